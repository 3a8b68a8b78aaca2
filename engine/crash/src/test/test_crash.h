#pragma once
// Shared fixture of the crash tests: a private application-support folder
// (through XDG_DATA_HOME) and a crash record initialised there without the
// signal handlers, which only the tests that ask for them install.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include <qesdk/crash/crash.h>
#include <qetest/display.h>
#include <qetest/files.h>

#include "crash/crash_private.h"

namespace qeCrashTest
{
    // A crash file image: the header, then the record's first `record_size` bytes.
    inline std::string Image(uint32_t version, uint32_t struct_size, const qeCrash::AppState& state, uint32_t record_size)
    {
        std::string image(8, '\0');
        memcpy(&image[0], &version, 4);
        memcpy(&image[4], &struct_size, 4);
        image.append((const char*)&state, record_size);
        return image;
    }

    class CrashTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            qeCrash::InitRecord("1.2.3", "feedc0de");
            ASSERT_TRUE(qeCrash::IsInitialized());
            ASSERT_EQ(DefaultPath(), qeCrash::GetState().m_FilePath);
        }

        void TearDown() override
        {
            qeCrash::SetExtraInfoCallback(0, 0);
            qeCrash::Release(1);
        }

        std::string DefaultPath() const
        {
            return m_Dir / "Morvel/_crash";
        }

        qeTest::TempDir   m_Dir{"qe_crash"};
        qeTest::ScopedEnv m_DataHome{"XDG_DATA_HOME", m_Dir.m_Path.c_str()};
        qeTest::ScopedEnv m_SaveHome{"QE_SAVE_HOME", 0};   // the crash file follows it
    };
}
