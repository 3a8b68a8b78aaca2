#pragma once
// The crash handler: one fixed-size record per process (engine version and
// build, system information, 32 user fields, the loaded modules and, once a
// crash happens, the back-trace with its symbol text and the engine's extra
// data), written to the crash file "_crash" in the application-support folder
// "Morvel" when the process dies of a crash signal or when a script asks for a
// report. On the next run the "crash" Lua module loads that file and reads it
// field by field.
//
// Linux: SIGSEGV, SIGABRT, SIGBUS, SIGFPE and SIGILL are caught (on an
// alternate stack on the thread that called Init, so a stack overflow there
// is reported too). The handler uses only async-signal-safe calls: the path
// is prepared beforehand, the file is written with open/write, nothing is
// allocated. After writing it hands the signal back to the action found at
// Init (the default action, unless a handler was installed before, such as
// a sanitizer's) and raises it again, so the process still ends with that
// signal.
// Back-trace symbols are the names the dynamic linker knows (dladdr), not
// demangled, and without source lines: executables must export their
// symbols (-rdynamic) for their own functions to be named. No minidump is
// written on this platform; the minidump path (crash file path + ".dmp") is
// still kept and Purge still removes a file there.
//
// The crash file: two little-endian u32, the format version (3) and the
// record size (51,728), then the record. Version 2 files (record size
// 51,144, without the module sizes, the frames' module indices and the
// module count) are still read.
#include <stdint.h>

namespace qeCrash
{
    // Fields of GetSysField (the numbers are shown to scripts).
    enum SysField
    {
        SYSFIELD_ENGINE_VERSION            = 0,
        SYSFIELD_ENGINE_HASH               = 1,
        SYSFIELD_DEVICE_MODEL              = 2,
        SYSFIELD_MANUFACTURER              = 3,
        SYSFIELD_SYSTEM_NAME               = 4,
        SYSFIELD_SYSTEM_VERSION            = 5,
        SYSFIELD_LANGUAGE                  = 6,
        SYSFIELD_DEVICE_LANGUAGE           = 7,
        SYSFIELD_TERRITORY                 = 8,
        SYSFIELD_ANDROID_BUILD_FINGERPRINT = 9,   // empty on this platform
        SYSFIELD_MAX                       = 10,
    };

    const uint32_t USERFIELD_MAX      = 32;      // user fields 0 ... 31
    const uint32_t USERFIELD_SIZE     = 255;     // longest user field text
    const uint32_t MODULES_MAX        = 128;     // modules the record holds
    const uint32_t BACKTRACE_MAX      = 64;      // frames the record holds
    const uint32_t EXTRA_SIZE         = 32768;   // back-trace text and extra data, terminator included
    const uint32_t FILE_PATH_SIZE     = 1024;    // longest crash file path, terminator included
    const uint32_t FILE_VERSION       = 3;       // version written to the crash file
    const uint32_t FILE_VERSION_V2    = 2;       // older version still read
    const int32_t  SIGNUM_DUMP        = 0xDEAD;  // m_Signum of a report written by WriteDump
    const uint32_t MODULE_INDEX_NONE  = 255;     // frame whose module is not in the list

    // Handle of a loaded report: LoadPrevious gives 1; every non-zero handle
    // reads the one loaded report, 0 is invalid.
    typedef uint64_t HDump;

    // Appends the engine's extra data to a report: `buffer` is the end of the
    // back-trace text, with room for `capacity` characters plus a terminator.
    // On a crash it runs inside the signal handler, so it must keep to
    // async-signal-safe work (no allocation, no locks).
    typedef void (*FExtraInfoCallback)(void* context, char* buffer, uint32_t capacity);

    // Set-up (main thread)
    void Init(const char* engine_version, const char* engine_hash);  // fills the record, prepares the paths, installs the handlers; stays uninitialised when the application-support folder is not found
    bool IsInitialized();                                             // the record's engine version is not empty
    bool SetFilePath(const char* path);                               // the crash file path (and the minidump path beside it); false (logged, nothing changed) when too long
    void SetExtraInfoCallback(FExtraInfoCallback callback, void* context); // the engine's extra-data writer (null: none)
    int  SetUserField(uint32_t index, const char* value);             // 0; 1 (nothing changed) for an index of 32 or more. Texts are cut to 255 characters

    // Reports
    void WriteDump();                                                 // writes a report now (m_Signum 0xDEAD) to the crash file path

    // The previous report
    HDump LoadPrevious();                                             // the default crash path, else the crash file path; 1, or 0 when neither loads
    void  Release(HDump handle);                                      // clears the loaded report
    void  Purge();                                                    // deletes the crash file, the default crash file and the minidump file
    bool  IsValidHandle(HDump handle);                                // any non-zero handle

    // Reading the loaded report (a handle of 0 reads nothing: null or 0)
    const char* GetSysField(HDump handle, SysField field);            // the text; null above SYSFIELD_ANDROID_BUILD_FINGERPRINT
    const char* GetUserField(HDump handle, uint32_t index);           // the text; null for an index of 32 or more
    uint32_t    GetBacktraceAddrCount(HDump handle);                  // frames stored, at most 64
    uint64_t    GetBacktraceAddr(HDump handle, uint32_t i);           // frame address; 0 for i >= 64
    uint32_t    GetBacktraceModuleIndex(HDump handle, uint32_t i);    // the frame's module index, 255 when none (or i >= 64)
    const char* GetExtraData(HDump handle);                           // back-trace text, then the extra data
    int32_t     GetSignum(HDump handle);                              // the signal that ended the process, 0xDEAD for WriteDump
    const char* GetModuleName(HDump handle, uint32_t i);              // module file name; null for i >= 128 or an empty name
    uint64_t    GetModuleAddr(HDump handle, uint32_t i);              // module base address; 0 for i >= 128
    uint32_t    GetModuleSize(HDump handle, uint32_t i);              // module image size; 0 for i >= 128

    // The "crash" Lua module, as the extension "Crash"
    void RegisterCrashExtension();                                    // links the extension's descriptor (registration table)
}

struct lua_State;

namespace qeCrash
{
    bool ScriptRegister(lua_State* L);                                // the table "crash"; false (nothing registered) while the handler is uninitialised
}
