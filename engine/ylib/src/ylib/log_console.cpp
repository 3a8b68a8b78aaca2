// The console writer that qeLog::Print uses while the library debug flag is
// set. Lines arrive formatted, newline included.
#include <qesdk/ylib/log.h>

#include <stdio.h>

namespace qeLog
{
    void WriteConsole(Severity severity, const char* line, uint32_t length)
    {
        FILE* out = severity >= SEVERITY_ERROR ? stderr : stdout;
        fwrite(line, 1, length, out);
        // Standard output is fully buffered when it is a pipe or a file: the
        // lines leading up to an assertion or a crash would die in the buffer
        // with the process, and they are the ones that explain it.
        fflush(out);
    }
}
