// The engine's log: line formatting, the console, the log file, listeners and
// the "log" thread that feeds listeners (and log server clients) from the
// "@log" message socket, so that slow receivers never block the caller.
#include <qesdk/ylib/log.h>

#include <atomic>
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <qesdk/ylib/array.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/message.h>
#include <qesdk/ylib/spinlock.h>
#include <qesdk/ylib/thread.h>
#include <qesdk/ylib/time.h>
#include <qesdk/ylib/ylib.h>
#include "ylib/log_server.h"
#include "ylib/profile.h"

namespace qeLog
{
    static const uint32_t LINE_BUFFER_SIZE      = 3952;               // a line holds at most 3951 characters
    static const uint32_t MAX_LISTENERS         = 32;
    static const uint32_t MAX_LOG_FILE_SIZE     = 32 * 1024 * 1024;   // lines stop after the first that reaches it
    static const uint32_t LOG_THREAD_STACK_SIZE = 0x80000;
    static const uint32_t LOG_THREAD_PASS       = 30000;              // microseconds between passes
    static const uint32_t SYSTEM_ERROR_TEXT_SIZE = 256;
    static const uint32_t SYSTEM_ERROR_LINE_SIZE = 1024;

    static const char TRUNCATION_TAIL[] = "...\n[Output truncated]\n";
    static const uint32_t TRUNCATION_TAIL_LENGTH = sizeof(TRUNCATION_TAIL) - 1;

    // Payload of a message on "@log":
    //   byte 0       bits 0-1 kind, bits 2-7 severity
    //   bytes 1-15   domain, NUL-terminated, at most 14 characters
    //   bytes 16...  the line with its newline, NUL-terminated
    enum MessageKind
    {
        MESSAGE_KIND_LINE = 0,
        MESSAGE_KIND_STOP = 1,
    };
    static const uint32_t MESSAGE_DOMAIN_OFFSET     = 1;
    static const uint32_t MESSAGE_MAX_DOMAIN_LENGTH = 14;
    static const uint32_t MESSAGE_LINE_OFFSET       = 16;
    static const uint32_t MESSAGE_BUFFER_SIZE       = MESSAGE_LINE_OFFSET + LINE_BUFFER_SIZE;
    static_assert(MESSAGE_BUFFER_SIZE <= QE_MESSAGE_MAX_DATA_SIZE, "a log line always fits one message");

    struct LogContext
    {
        LogServer          m_Server;         // clients, listening socket and port (log_server.h)
        qeMessage::HSocket m_MessageSocket;  // "@log"
        qeThread::Thread   m_Thread;         // the "log" thread, 0 when none
    };

    static const char* const SEVERITY_TEXTS[] = {
        "DEBUG",     // SEVERITY_DEBUG
        "DEBUG",     // SEVERITY_USER_DEBUG
        "INFO",      // SEVERITY_INFO
        "WARNING",   // SEVERITY_WARNING
        "ERROR",     // SEVERITY_ERROR
        "FATAL",     // SEVERITY_FATAL
    };
    static_assert(sizeof(SEVERITY_TEXTS) / sizeof(SEVERITY_TEXTS[0]) == SEVERITY_FATAL + 1, "one text per severity");

    static std::atomic<int32_t> g_MinimumSeverity(SEVERITY_USER_DEBUG);

    // The file pointer is read without the lock only to skip work; writes,
    // the byte count and closing happen under the mutex, so a file closed
    // on one thread is never written on another.
    static pthread_mutex_t      g_FileMutex = PTHREAD_MUTEX_INITIALIZER;
    static std::atomic<FILE*>   g_LogFile(0);
    static uint32_t             g_LogFileBytes = 0;

    static qeSpinLock::SpinLock g_ListenerLock = 0;    // guards the listener table
    static LogListener          g_Listeners[MAX_LISTENERS];
    static std::atomic<int32_t> g_ListenerCount(0);

    static qeSpinLock::SpinLock g_LogLock = 0;         // guards the running flag's transitions and the context
    static std::atomic<int32_t> g_Running(0);
    static LogContext*          g_Context = 0;
    static std::atomic<int32_t> g_PendingCount(0);
    static std::atomic<bool>    g_StopThread(false);   // fallback when the stop message cannot be posted
    static qeTime::HSleeper     g_LogThreadSleeper = 0; // woken by Shutdown, so that its join does not wait out a pass

    // Lines printed on the log thread, or by a listener, are neither posted
    // nor passed to listeners again: that would loop or deadlock.
    static thread_local bool    t_IsLogThread = false;
    static thread_local bool    t_InListenerCall = false;

    static const LogServerLock  g_ServerLock = {&g_LogLock, &g_Running};

    static const char* SeverityText(Severity severity)
    {
        if ((uint32_t)severity > SEVERITY_FATAL)
        {
            QE_ASSERT(0);
        }
        return SEVERITY_TEXTS[severity];
    }

    // Formats "SEVERITY:DOMAIN: message\n" into line (LINE_BUFFER_SIZE bytes)
    // and returns its length, at most LINE_BUFFER_SIZE - 1.
    static uint32_t FormatLine(char* line, Severity severity, const char* domain, const char* format, va_list args)
    {
        const uint32_t last = LINE_BUFFER_SIZE - 1;   // the terminator's last possible position
        int n = snprintf(line, LINE_BUFFER_SIZE, "%s:%s: ", SeverityText(severity), domain);
        if (n < 0)
        {
            n = 0;
            line[0] = '\0';
        }
        uint64_t pos = (uint64_t)n;
        if (pos < last)
        {
            n = vsnprintf(line + pos, LINE_BUFFER_SIZE - pos, format, args);
            if (n < 0)
            {
                n = 0;
                line[pos] = '\0';
            }
            pos += (uint64_t)n;
        }
        if (pos < last)
        {
            line[pos++] = '\n';
            line[pos] = '\0';
            return (uint32_t)pos;
        }

        memcpy(line + last - TRUNCATION_TAIL_LENGTH, TRUNCATION_TAIL, TRUNCATION_TAIL_LENGTH);
        line[last] = '\0';
        return last;
    }

    static void WriteLogFile(const char* line, uint32_t length)
    {
        if (!g_LogFile.load(std::memory_order_relaxed))
            return;
        pthread_mutex_lock(&g_FileMutex);
        FILE* file = g_LogFile.load();
        if (file && g_LogFileBytes < MAX_LOG_FILE_SIZE)
        {
            g_LogFileBytes += length;
            fwrite(line, 1, length, file);
            fflush(file);
        }
        pthread_mutex_unlock(&g_FileMutex);
    }

    static void ResetLogFileBytes()
    {
        pthread_mutex_lock(&g_FileMutex);
        g_LogFileBytes = 0;
        pthread_mutex_unlock(&g_FileMutex);
    }

    static void CallListeners(Severity severity, const char* domain, const char* line)
    {
        {
            qeSpinLock::ScopedLock lock(&g_ListenerLock);
            t_InListenerCall = true;
            for (int32_t i = g_ListenerCount.load() - 1; i >= 0; --i)
                g_Listeners[i](severity, domain, line);
            t_InListenerCall = false;
        }
        qeProfile::LogText("%s", line);
    }

    static qeMessage::Result PostLogMessage(qeMessage::HSocket socket, const char* payload, uint32_t size)
    {
        qeMessage::URL receiver;
        qeMessage::ClearURL(&receiver);
        qeMessage::SetSocket(&receiver, socket);
        return qeMessage::PostSingleUserData(0, &receiver, 0, 0, 0, payload, size, 0);
    }

    // Hands a formatted line (at message + MESSAGE_LINE_OFFSET) to the
    // listeners: through "@log" while the log thread runs, else directly.
    static void DeliverLine(char* message, Severity severity, const char* domain, uint32_t length)
    {
        if (t_IsLogThread || t_InListenerCall)
            return;
        const char* line = message + MESSAGE_LINE_OFFSET;

        qeSpinLock::ScopedLock lock(&g_LogLock);
        if (g_Running.load() <= 0 || !g_Context)
            return;
        if (!g_Context->m_Thread)
        {
            CallListeners(severity, domain, line);
            return;
        }

        memset(message, 0, MESSAGE_LINE_OFFSET);
        message[0] = (char)(MESSAGE_KIND_LINE | (severity << 2));
        size_t domain_length = strnlen(domain, MESSAGE_MAX_DOMAIN_LENGTH);
        memcpy(message + MESSAGE_DOMAIN_OFFSET, domain, domain_length);

        g_PendingCount++;
        if (PostLogMessage(g_Context->m_MessageSocket, message, length + MESSAGE_LINE_OFFSET + 1) != qeMessage::RESULT_OK)
            g_PendingCount--;
    }

    void Print(Severity severity, const char* domain, const char* format, ...)
    {
        if ((int32_t)severity < g_MinimumSeverity.load(std::memory_order_relaxed))
            return;
        bool debug = qeYlib::GetDebugFlag();
        if (!debug && !g_LogFile.load(std::memory_order_relaxed) && g_ListenerCount.load(std::memory_order_relaxed) == 0)
            return;
        if (!domain)
            domain = "";
        if (!format)
            format = "";

        // One stack buffer: the "@log" message header, then the line.
        char message[MESSAGE_BUFFER_SIZE];
        char* line = message + MESSAGE_LINE_OFFSET;
        va_list args;
        va_start(args, format);
        uint32_t length = FormatLine(line, severity, domain, format, args);
        va_end(args);

        if (debug)
            WriteConsole(severity, line, length);
        WriteLogFile(line, length);
        if (g_Running.load() > 0)
            DeliverLine(message, severity, domain, length);
    }

    void SetMinimumSeverity(Severity severity)
    {
        g_MinimumSeverity.store((int32_t)severity);
    }

    Severity GetMinimumSeverity()
    {
        return (Severity)g_MinimumSeverity.load();
    }

    // ---------------------------------------------------------------------
    // The "log" thread

    struct LogThreadState
    {
        LogContext* m_Context;
        bool        m_Stop;
    };

    static void OnLogMessage(qeMessage::Message* message, void* user_ptr)
    {
        LogThreadState* state = (LogThreadState*)user_ptr;
        if (message->m_DataSize < MESSAGE_LINE_OFFSET)
            return;
        const char* data = (const char*)message->m_Data;
        if ((data[0] & 3) == MESSAGE_KIND_STOP)
        {
            state->m_Stop = true;
            return;
        }
        Severity severity = (Severity)((uint8_t)data[0] >> 2);
        const char* domain = data + MESSAGE_DOMAIN_OFFSET;
        const char* line = data + MESSAGE_LINE_OFFSET;
        CallListeners(severity, domain, line);
        // The clients get the line's text without the header and terminator.
        if (message->m_DataSize > MESSAGE_LINE_OFFSET)
            SendToLogClients(&state->m_Context->m_Server, g_ServerLock, line, message->m_DataSize - MESSAGE_LINE_OFFSET - 1);
        g_PendingCount--;
    }

    static void LogThread(void* arg)
    {
        LogThreadState state = {(LogContext*)arg, false};
        t_IsLogThread = true;
        while (!state.m_Stop)
        {
            qeTime::SleepUnlessWoken(g_LogThreadSleeper, LOG_THREAD_PASS);
            AcceptLogClient(&state.m_Context->m_Server, g_ServerLock);
            qeMessage::Dispatch(state.m_Context->m_MessageSocket, OnLogMessage, &state);
            if (g_StopThread.load())
                state.m_Stop = true;
        }
    }

    void Setup()
    {
        ResetLogFileBytes();
        if (g_Running.load() > 0)
        {
            fputs("ERROR:YLIB: qeLog already initialized\n", stderr);
            return;
        }

        qeSocket::Socket server_socket = qeSocket::INVALID_SOCKET_HANDLE;
        uint16_t port = 0;
        if (qeYlib::GetDebugFlag() && qeYlib::IsFeatureEnabled(qeYlib::FEATURE_SOCKETS))
        {
            server_socket = OpenLogServerSocket();
            port = GetLogServerSocketPort(server_socket);
        }

        qeMessage::HSocket socket = 0;
        if (qeMessage::CreateSocket("@log", &socket) != qeMessage::RESULT_OK)
        {
            // Nothing was registered, so there is no half-made socket to
            // destroy (a failure never takes over someone else's "@log").
            fputs("ERROR:YLIB: Unable to create @log message socket\n", stderr);
            CloseLogServerSocket(server_socket);
            return;
        }

        LogContext* context = new LogContext();
        context->m_Server.m_Clients.SetCapacity(MAX_LOG_CLIENTS);
        context->m_Server.m_ServerSocket = server_socket;
        context->m_Server.m_Port = port;
        context->m_MessageSocket = socket;
        context->m_Thread = 0;
        g_StopThread.store(false);
        if (qeYlib::IsFeatureEnabled(qeYlib::FEATURE_SOCKETS))
        {
            g_LogThreadSleeper = qeTime::NewSleeper();
            context->m_Thread = qeThread::Create(LogThread, LOG_THREAD_STACK_SIZE, context, "log");
        }

        {
            qeSpinLock::ScopedLock lock(&g_ListenerLock);
            g_ListenerCount.store(0);
        }
        g_PendingCount.store(0);
        {
            qeSpinLock::ScopedLock lock(&g_LogLock);
            g_Context = context;
            g_Running.store(1);
        }
        qeLogInfo("Log server started on port %u", (uint32_t)port);
    }

    void Shutdown()
    {
        LogContext* context;
        {
            qeSpinLock::ScopedLock lock(&g_LogLock);
            if (g_Running.load() <= 0)
            {
                context = 0;
            }
            else
            {
                // Lowered before the stop message goes out: every line posted
                // under the lock before this point is queued ahead of the stop
                // and still reaches the listeners.
                g_Running.store(0);
                context = g_Context;
            }
        }
        if (!context)
        {
            CloseLogFile();
            return;
        }

        if (context->m_Thread)
        {
            char stop[MESSAGE_LINE_OFFSET] = {(char)MESSAGE_KIND_STOP};
            if (PostLogMessage(context->m_MessageSocket, stop, sizeof(stop)) != qeMessage::RESULT_OK)
                g_StopThread.store(true);
            // The thread's last pass delivers what is queued ahead of the
            // stop, without waiting for the pass to end.
            qeTime::Wake(g_LogThreadSleeper);
            qeThread::Join(context->m_Thread);
            qeTime::DeleteSleeper(g_LogThreadSleeper);
            g_LogThreadSleeper = 0;
        }

        {
            qeSpinLock::ScopedLock lock(&g_LogLock);
            CloseLogServer(&context->m_Server);
            g_Context = 0;
        }
        qeMessage::DestroySocket(context->m_MessageSocket);
        delete context;
        CloseLogFile();
    }

    bool IsInitialized()
    {
        return g_Running.load() > 0;
    }

    int32_t GetPendingCount()
    {
        int32_t count = g_PendingCount.load();
        QE_ASSERT(count >= 0);
        return count;
    }

    uint16_t GetPort()
    {
        qeSpinLock::ScopedLock lock(&g_LogLock);
        return g_Context ? g_Context->m_Server.m_Port : 0;
    }

    // ---------------------------------------------------------------------
    // Log file

    bool OpenLogFile(const char* path)
    {
        CloseLogFile();
        FILE* file = path ? fopen(path, "wb") : 0;
        if (!file)
        {
            qeLogFatal("Failed to open log-file '%s'", path ? path : "");
            return false;
        }
        pthread_mutex_lock(&g_FileMutex);
        // The cap counts the bytes of this file.
        g_LogFileBytes = 0;
        g_LogFile.store(file);
        pthread_mutex_unlock(&g_FileMutex);
        qeLogInfo("Writing log to: %s", path);
        return true;
    }

    void CloseLogFile()
    {
        pthread_mutex_lock(&g_FileMutex);
        FILE* file = g_LogFile.exchange(0);
        if (file)
            fclose(file);
        pthread_mutex_unlock(&g_FileMutex);
    }

    // ---------------------------------------------------------------------
    // Listeners

    // A listener runs under the listener lock, so changing the table from
    // inside one would deadlock; such calls are refused.
    static bool RefuseFromListener()
    {
        if (!t_InListenerCall)
            return false;
        qeLogError("qeLog listeners cannot be registered or unregistered from a listener");
        return true;
    }

    void RegisterListener(LogListener listener)
    {
        if (!listener || RefuseFromListener())
            return;
        bool full;
        {
            qeSpinLock::ScopedLock lock(&g_ListenerLock);
            int32_t count = g_ListenerCount.load();
            full = count >= (int32_t)MAX_LISTENERS;
            if (!full)
            {
                g_Listeners[count] = listener;
                g_ListenerCount.store(count + 1);
            }
        }
        if (full)
            qeLogWarning("Max qeLog listeners reached (%d)", (int)MAX_LISTENERS);
    }

    void UnregisterListener(LogListener listener)
    {
        if (RefuseFromListener())
            return;
        bool found = false;
        {
            qeSpinLock::ScopedLock lock(&g_ListenerLock);
            int32_t count = g_ListenerCount.load();
            for (int32_t i = 0; i < count; ++i)
            {
                if (g_Listeners[i] == listener)
                {
                    g_Listeners[i] = g_Listeners[count - 1];
                    g_ListenerCount.store(count - 1);
                    found = true;
                    break;
                }
            }
        }
        if (!found)
            qeLogWarning("qeLog listener not found");
    }

    // ---------------------------------------------------------------------
    // Platform services

    void RedirectOutputToDebugger()
    {
        // Standard output and error already reach the terminal or whatever
        // the process was started under; there is no separate debugger
        // output channel to copy them to.
    }

    bool GetSystemErrorText(int32_t code, char* buffer, uint32_t size)
    {
        if (!buffer || size == 0)
            return false;
        buffer[0] = '\0';
        int saved_errno = errno;
        char scratch[SYSTEM_ERROR_TEXT_SIZE];
        // The GNU form: returns the text, which may or may not be in scratch.
        const char* text = strerror_r(code, scratch, sizeof(scratch));
        errno = saved_errno;
        if (!text || strncmp(text, "Unknown error", 13) == 0)
            return false;
        size_t length = strnlen(text, size - 1);
        memcpy(buffer, text, length);
        buffer[length] = '\0';
        return true;
    }

    void LogSystemError(int32_t code, const char* text)
    {
        char system_text[SYSTEM_ERROR_TEXT_SIZE];
        GetSystemErrorText(code, system_text, sizeof(system_text));
        char line[SYSTEM_ERROR_LINE_SIZE];
        snprintf(line, sizeof(line), "%s (hr: 0x%08x code: %d : '%s')\n", text ? text : "", (uint32_t)code,
                 (int32_t)(code & 0xFFFF), system_text);
        qeLog::Print(SEVERITY_ERROR, "YLIB", "%s", line);
    }
}
