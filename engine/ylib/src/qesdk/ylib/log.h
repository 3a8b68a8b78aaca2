#pragma once
// The engine's one log function and its convenience macros. Each library
// compiles with QE_LOG_DOMAIN set to its upper-case domain ("YLIB", "YDF", ...).
//
// A line reads "SEVERITY:DOMAIN: text\n" and holds at most 3951 characters
// (a longer one ends with "...\n[Output truncated]\n"). It goes to the console
// while the library debug flag is set (qeYlib::SetDebugFlag), to the log file
// (at most 32 MiB), and, between Setup and Shutdown, to the listeners from the
// "log" thread, which receives the lines on the message socket "@log".
//
// With the debug flag set at Setup, the log also serves development tools on
// TCP: each client is greeted with "0 OK\n" (at most 16; the next gets
// "1 Too many log connections opened\n" and is closed) and then receives every
// line. The server listens on 127.0.0.1, or on the address in the environment
// variable "QE_LOG_ADDRESS", at the port in "QE_LOG_PORT" (1-65534; otherwise
// the system picks one, reported by GetPort and by Setup's INFO line).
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

    // Receives each line on the "log" thread (or on the printing thread while
    // no log thread runs). `domain` is cut to 14 characters; `line` ends with
    // its newline. Must not block for long.
    typedef void (*LogListener)(Severity severity, const char* domain, const char* line);

    // Writing lines.
    void     Print(Severity severity, const char* domain, const char* format, ...)
        __attribute__((format(printf, 3, 4)));                // one line; severities above FATAL assert
    void     SetMinimumSeverity(Severity severity);           // lines below it are dropped (initially USER_DEBUG)
    Severity GetMinimumSeverity();                            // the current minimum
    void     WriteConsole(Severity severity, const char* line, uint32_t length); // stderr for ERROR/FATAL, else stdout; no newline added

    // Life cycle of the "@log" socket and the "log" thread.
    void     Setup();                                         // creates "@log" and starts the "log" thread
    void     Shutdown();                                      // stops the thread, frees the socket, closes the log file
    bool     IsInitialized();                                 // true between Setup and Shutdown
    int32_t  GetPendingCount();                               // lines posted to "@log" and not yet handled
    uint16_t GetPort();                                       // the log server's port, 0 when none

    // Log file.
    bool     OpenLogFile(const char* path);                   // closes any open file, then opens path for writing
    void     CloseLogFile();                                  // closes the file if one is open

    // Listeners (at most 32).
    void     RegisterListener(LogListener listener);          // appends; warns when 32 are registered
    void     UnregisterListener(LogListener listener);        // removes; warns when unknown

    // Platform services.
    void     RedirectOutputToDebugger();                      // no debugger output channel on this platform: nothing
    bool     GetSystemErrorText(int32_t code, char* buffer, uint32_t size); // the system's text for an errno value, "" on failure
    void     LogSystemError(int32_t code, const char* text);  // logs ERROR with the code and its system text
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
