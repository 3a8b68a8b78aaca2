/*
 * Reports a failed assertion on stderr and then aborts the process, so Fail never returns.
 */
#include <qesdk/ylib/assert.h>

#include <stdio.h>
#include <stdlib.h>

namespace qeAssert
{
    void Fail(const char* expression, const char* file, int line)
    {
        fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", expression, file, line);
        fflush(stderr);
        abort();
    }
}
