#pragma once
// Fixtures of the system-services tests: the shared file and environment
// fixtures under the names these tests use.
#include <qetest/files.h>

namespace qeSysTest
{
    struct TempDir : qeTest::TempDir
    {
        TempDir() : qeTest::TempDir("qe_sys_test") {}
    };
    using qeTest::ReadFile;
    using qeTest::ScopedEnv;
    using qeTest::WriteFile;
}
