// Minimal log until the full log (listeners, log file, "log" thread) lands:
// formats the line and writes it to the console.
#include <qesdk/ylib/log.h>

#include <stdarg.h>
#include <stdio.h>

namespace qeLog
{
    static const char* SeverityText(Severity severity)
    {
        static const char* const TEXTS[] = {"DEBUG", "DEBUG", "INFO", "WARNING", "ERROR", "FATAL"};
        return (unsigned)severity < 6 ? TEXTS[severity] : "FATAL";
    }

    void Print(Severity severity, const char* domain, const char* format, ...)
    {
        char line[3952];
        int n = snprintf(line, sizeof(line), "%s:%s: ", SeverityText(severity), domain);
        va_list args;
        va_start(args, format);
        if (n >= 0 && n < (int)sizeof(line))
            vsnprintf(line + n, sizeof(line) - n, format, args);
        va_end(args);
        FILE* out = severity >= SEVERITY_ERROR ? stderr : stdout;
        fprintf(out, "%s\n", line);
    }
}
