#pragma once
// The engine's one log function and its convenience macros. Each library
// compiles with QE_LOG_DOMAIN set to its upper-case domain ("YLIB", "YDF", ...).
#include <stdint.h>

namespace qeLog
{
    enum Severity
    {
        SEVERITY_DEBUG      = 0,
        SEVERITY_USER_DEBUG = 1,   // script output, printed as DEBUG
        SEVERITY_INFO       = 2,
        SEVERITY_WARNING    = 3,
        SEVERITY_ERROR      = 4,
        SEVERITY_FATAL      = 5,
    };

    // Writes one line "SEVERITY:DOMAIN: text\n" to the console (debug mode),
    // the log file and the listeners.
    void Print(Severity severity, const char* domain, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
}

#ifndef QE_LOG_DOMAIN
#define QE_LOG_DOMAIN "YLIB"
#endif

#define qeLogDebug(...)     qeLog::Print(qeLog::SEVERITY_DEBUG,      QE_LOG_DOMAIN, __VA_ARGS__)
#define qeLogUserDebug(...) qeLog::Print(qeLog::SEVERITY_USER_DEBUG, QE_LOG_DOMAIN, __VA_ARGS__)
#define qeLogInfo(...)      qeLog::Print(qeLog::SEVERITY_INFO,       QE_LOG_DOMAIN, __VA_ARGS__)
#define qeLogWarning(...)   qeLog::Print(qeLog::SEVERITY_WARNING,    QE_LOG_DOMAIN, __VA_ARGS__)
#define qeLogError(...)     qeLog::Print(qeLog::SEVERITY_ERROR,      QE_LOG_DOMAIN, __VA_ARGS__)
#define qeLogFatal(...)     qeLog::Print(qeLog::SEVERITY_FATAL,      QE_LOG_DOMAIN, __VA_ARGS__)
