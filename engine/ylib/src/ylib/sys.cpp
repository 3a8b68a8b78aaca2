// System services: results, folders, environment and opening URLs.
// Files and directories live in sys_files.cpp, engine and system information
// in sys_info.cpp.
#include <qesdk/ylib/sys.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/log.h>

#include "ylib/dstrings.h"
#include "ylib/path.h"

#include <errno.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qeSys
{
    // One row per result: its text and the C error it is mapped from
    // (0: no C error maps to it).
    struct ResultEntry
    {
        Result      m_Result;
        const char* m_Text;
        int         m_Errno;
    };

    static const ResultEntry RESULT_TABLE[] = {
        {RESULT_OK,       "OK",       0},
        {RESULT_PERM,     "PERM",     EPERM},
        {RESULT_NOENT,    "NOENT",    ENOENT},
        {RESULT_SRCH,     "SRCH",     ESRCH},
        {RESULT_INTR,     "INTR",     EINTR},
        {RESULT_IO,       "IO",       EIO},
        {RESULT_NXIO,     "NXIO",     ENXIO},
        {RESULT_2BIG,     "2BIG",     E2BIG},
        {RESULT_NOEXEC,   "NOEXEC",   ENOEXEC},
        {RESULT_BADF,     "BADF",     EBADF},
        {RESULT_CHILD,    "CHILD",    ECHILD},
        {RESULT_DEADLK,   "DEADLK",   EDEADLK},
        {RESULT_NOMEM,    "NOMEM",    ENOMEM},
        {RESULT_ACCES,    "ACCES",    EACCES},
        {RESULT_FAULT,    "FAULT",    EFAULT},
        {RESULT_BUSY,     "BUSY",     EBUSY},
        {RESULT_EXIST,    "EXIST",    EEXIST},
        {RESULT_XDEV,     "XDEV",     EXDEV},
        {RESULT_NODEV,    "NODEV",    ENODEV},
        {RESULT_NOTDIR,   "NOTDIR",   ENOTDIR},
        {RESULT_ISDIR,    "ISDIR",    EISDIR},
        {RESULT_INVAL,    "INVAL",    EINVAL},
        {RESULT_NFILE,    "NFILE",    ENFILE},
        {RESULT_MFILE,    "MFILE",    EMFILE},
        {RESULT_NOTTY,    "NOTTY",    ENOTTY},
        {RESULT_TXTBSY,   "TXTBSY",   ETXTBSY},
        {RESULT_FBIG,     "FBIG",     EFBIG},
        {RESULT_NOSPC,    "NOSPC",    ENOSPC},
        {RESULT_SPIPE,    "SPIPE",    ESPIPE},
        {RESULT_ROFS,     "ROFS",     EROFS},
        {RESULT_MLINK,    "MLINK",    EMLINK},
        {RESULT_PIPE,     "PIPE",     EPIPE},
        {RESULT_NOTEMPTY, "NOTEMPTY", ENOTEMPTY},
        {RESULT_UNKNOWN,  "UNKNOWN",  0},
    };

    Result ErrnoToResult(int error)
    {
        if (error != 0)
        {
            for (const ResultEntry& entry : RESULT_TABLE)
            {
                if (entry.m_Errno == error)
                    return entry.m_Result;
            }
        }
        qeLogError("Unknown result code %d\n", error);
        return RESULT_UNKNOWN;
    }

    const char* ResultToString(Result result)
    {
        for (const ResultEntry& entry : RESULT_TABLE)
        {
            if (entry.m_Result == result)
                return entry.m_Text;
        }
        return "RESULT_UNDEFINED";
    }

    // ---------------------------------------------------------------- folders

    // Path of the running executable into out (which holds 1024 bytes).
    // False when the path is empty or does not fit.
    static bool GetExecutablePath(char (&out)[1024])
    {
        ssize_t n = readlink("/proc/self/exe", out, sizeof(out));
        if (n <= 0 || n >= (ssize_t)sizeof(out))
        {
            out[0] = 0;
            return false;
        }
        out[n] = 0;
        return true;
    }

    // Cuts the file name off an absolute path in place ("/a/b" -> "/a", "/b" -> "/").
    static void CutFileName(char* path)
    {
        char* slash = strrchr(path, '/');
        if (slash == path)
            path[1] = 0;
        else if (slash)
            *slash = 0;
    }

    Result GetApplicationPath(char* out, uint32_t path_len)
    {
        QE_ASSERT(path_len > 0);
        out[0] = 0;
        char exe[1024];
        if (!GetExecutablePath(exe))
            return RESULT_INVAL;
        CutFileName(exe);
        if (qeStrCopy(out, exe, path_len) >= path_len)
        {
            out[0] = 0;
            return RESULT_INVAL;
        }
        return RESULT_OK;
    }

    Result GetResourcesPath(int argc, char* argv[], char* out, uint32_t path_len)
    {
        QE_ASSERT(path_len > 0);
        out[0] = 0;
        char exe[1024];
        if (!GetExecutablePath(exe))
        {
            qeLogFatal("Unable to get module file name");
            return RESULT_UNKNOWN;
        }
        CutFileName(exe);
        if (qeStrCopy(out, exe, path_len) >= path_len)
        {
            out[0] = 0;
            return RESULT_INVAL;
        }
        return RESULT_OK;
    }

    static bool IsAbsoluteSetting(const char* value)
    {
        return value && value[0] == '/';
    }

    // Creates every missing folder of an absolute path, like `mkdir -p`,
    // private to the user as the per-user data folders should be.
    static Result MakeDirectories(const char* path)
    {
        char scratch[1024];
        if (qeStrCopy(scratch, path, sizeof(scratch)) >= sizeof(scratch))
            return RESULT_INVAL;
        for (char* p = scratch + 1;; ++p)
        {
            if (*p != '/' && *p != 0)
                continue;
            char saved = *p;
            *p = 0;
            if (mkdir(scratch, 0700) != 0 && errno != EEXIST)
                return ErrnoToResult(errno);
            if (saved == 0)
                return RESULT_OK;
            *p = saved;
        }
    }

    // The per-user data folder: $XDG_DATA_HOME, else $HOME/.local/share, else
    // the password database's home folder + "/.local/share". Relative
    // settings are ignored, as the folder rules require absolute paths.
    static Result GetUserDataFolder(char* out, uint32_t out_size)
    {
        const char* xdg = getenv("XDG_DATA_HOME");
        if (IsAbsoluteSetting(xdg))
            return qeStrCopy(out, xdg, out_size) < out_size ? RESULT_OK : RESULT_INVAL;

        const char* home = getenv("HOME");
        char pwd_buffer[4096];
        if (!IsAbsoluteSetting(home))
        {
            struct passwd pwd;
            struct passwd* found = nullptr;
            if (getpwuid_r(getuid(), &pwd, pwd_buffer, sizeof(pwd_buffer), &found) != 0 || !found ||
                !IsAbsoluteSetting(found->pw_dir))
                return RESULT_UNKNOWN;
            home = found->pw_dir;
        }
        if (qeStrCopy(out, home, out_size) >= out_size ||
            qeStrAppend(out, "/.local/share", out_size) >= out_size)
            return RESULT_INVAL;
        return RESULT_OK;
    }

    Result GetAppSupportFolder(const char* name, char* out, uint32_t out_size)
    {
        if (!name || !name[0] || !out || out_size == 0)
            return RESULT_INVAL;
        out[0] = 0;

        char base[1024];
        Result r = GetUserDataFolder(base, sizeof(base));
        if (r != RESULT_OK)
            return r;
        r = MakeDirectories(base);
        if (r != RESULT_OK)
            return r;

        // The base may end in '/' ($XDG_DATA_HOME set so); keep exactly one.
        size_t base_len = strlen(base);
        const char* separator = base_len > 0 && base[base_len - 1] == '/' ? "" : "/";
        if (qeStrCopy(out, base, out_size) >= out_size ||
            qeStrAppend(out, separator, out_size) >= out_size ||
            qeStrAppend(out, name, out_size) >= out_size)
        {
            out[0] = 0;
            return RESULT_INVAL;
        }

        if (mkdir(out, 0700) != 0 && errno != EEXIST)
            return ErrnoToResult(errno);
        return RESULT_OK;
    }

    Result GetApplicationSavePath(const char* name, char* out, uint32_t out_size)
    {
        return GetAppSupportFolder(name, out, out_size);
    }

    Result GetSaveFolder(const char* name, char* out, uint32_t out_size)
    {
        Result result = GetApplicationSavePath(name, out, out_size);
        if (result != RESULT_OK)
            return result;
        const char* save_home = GetEnv("QE_SAVE_HOME");
        // A cut folder would name another one: refuse it instead.
        if (save_home && qeStrCopy(out, save_home, out_size) >= out_size)
        {
            out[0] = 0;
            return RESULT_2BIG;
        }
        return RESULT_OK;
    }

    Result GetHostPath(char* out, uint32_t out_size, const char* path)
    {
        if (!out || out_size == 0 || !path)
            return RESULT_INVAL;
        qePath::Normalize(path, out, out_size);
        return RESULT_OK;
    }

    Result GetLogPath(char* out, uint32_t out_size)
    {
        if (!out || out_size < 2)
            return RESULT_INVAL;
        qeStrCopy(out, ".", out_size);
        return RESULT_OK;
    }

    // ------------------------------------------------------------ environment

    const char* GetEnv(const char* name)
    {
        return name ? getenv(name) : nullptr;
    }

    // Blocks until the opener started by OpenURL ends and collects it, so that
    // it never lingers as a zombie. Its exit status is of no use any more:
    // the caller was told RESULT_OK when it started.
    static void* ReapOpener(void* arg)
    {
        pid_t pid = (pid_t)(intptr_t)arg;
        pthread_setname_np(pthread_self(), "url opener");
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
        {
        }
        return nullptr;
    }

    // Collects the opener on a detached thread of its own. The thread starts
    // with every signal blocked so that none meant for the host program's
    // threads lands on it; no SIGCHLD handler is installed, which would take
    // the host's children too. False when no thread could be started.
    static bool StartOpenerReaper(pid_t pid)
    {
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) != 0)
            return false;
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_attr_setstacksize(&attr, 64 * 1024);
        sigset_t all, previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        pthread_t thread;
        int created = pthread_create(&thread, &attr, ReapOpener, (void*)(intptr_t)pid);
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        pthread_attr_destroy(&attr);
        return created == 0;
    }

    // Hands the url to the desktop's opener, xdg-open, found through PATH and
    // started without a shell so that no character of the url is interpreted.
    // Returns as soon as the opener runs: depending on the desktop it may keep
    // running for as long as the browser it starts, and the caller must not
    // freeze meanwhile. So only a failure to start it is reported.
    Result OpenURL(const char* url, const char* target)
    {
        (void)target;
        // A leading '-' would be read as one of the opener's options.
        if (!url || !url[0] || url[0] == '-')
            return RESULT_INVAL;

        posix_spawnattr_t attr;
        if (posix_spawnattr_init(&attr) != 0)
            return RESULT_UNKNOWN;
        // The opener must not inherit our blocked or ignored signals.
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        char opener[] = "xdg-open";
        char* argv[] = {opener, const_cast<char*>(url), nullptr};
        pid_t pid = 0;
        // Also fails when the opener cannot be executed (not found, not
        // executable): the C library reports the exec failure here.
        int spawned = posix_spawnp(&pid, opener, nullptr, &attr, argv, environ);
        posix_spawnattr_destroy(&attr);
        if (spawned != 0)
            return RESULT_UNKNOWN;

        if (!StartOpenerReaper(pid))
        {
            // Out of threads: waiting here is better than leaving a zombie.
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
            {
            }
        }
        return RESULT_OK;
    }

    void SetNetworkConnectivityHost(const char* host)
    {
        (void)host;
    }

    int32_t GetNetworkConnectivity()
    {
        return NETWORK_CONNECTED;
    }
}
