#pragma once
// System services: the engine's thin layer over the file system and the
// process environment. Every operation reports through a qeSys::Result;
// nothing throws. Paths are narrow byte strings with '/' as separator.
#include <stdint.h>
#include <stdio.h>

namespace qeSys
{
    // 0 or a negative error. The values are fixed (they travel to scripts and
    // log lines); C library errors are mapped to them by name.
    enum Result
    {
        RESULT_OK       = 0,
        RESULT_PERM     = -1,
        RESULT_NOENT    = -2,
        RESULT_SRCH     = -3,
        RESULT_INTR     = -4,
        RESULT_IO       = -5,
        RESULT_NXIO     = -6,
        RESULT_2BIG     = -7,
        RESULT_NOEXEC   = -8,
        RESULT_BADF     = -9,
        RESULT_CHILD    = -10,
        RESULT_DEADLK   = -11,
        RESULT_NOMEM    = -12,
        RESULT_ACCES    = -13,
        RESULT_FAULT    = -14,
        RESULT_BUSY     = -15,
        RESULT_EXIST    = -16,
        RESULT_XDEV     = -17,
        RESULT_NODEV    = -18,
        RESULT_NOTDIR   = -19,
        RESULT_ISDIR    = -20,
        RESULT_INVAL    = -21,
        RESULT_NFILE    = -22,
        RESULT_MFILE    = -23,
        RESULT_NOTTY    = -24,
        RESULT_TXTBSY   = -25,
        RESULT_FBIG     = -26,
        RESULT_NOSPC    = -27,
        RESULT_SPIPE    = -28,
        RESULT_ROFS     = -29,
        RESULT_MLINK    = -30,
        RESULT_PIPE     = -31,
        RESULT_NOTEMPTY = -32,
        RESULT_UNKNOWN  = -1000,
    };

    // What Stat reports. m_Mode holds the C library's mode bits: the type
    // field (0xF000) is 0x4000 for a directory and 0x8000 for a regular file.
    struct StatInfo
    {
        uint64_t m_Size;
        uint32_t m_Mode;
        uint32_t m_AccessTime;    // seconds since 1970, low 32 bits
        uint32_t m_ModifiedTime;  // seconds since 1970, low 32 bits
    };

    // The process-wide engine information, zero until SetEngineInfo.
    struct EngineInfo
    {
        char m_Platform[24];      // e.g. "x86_64-linux"
        char m_Version[16];       // engine version, e.g. "0.1.0"
        char m_VersionSHA1[41];   // the build's 40-hex-digit commit identifier
        bool m_IsDebug;
    };

    // The values SetEngineInfo copies; each text must fit its EngineInfo field.
    struct EngineInfoParam
    {
        const char* m_Platform;
        const char* m_Version;
        const char* m_VersionSHA1;
        bool        m_IsDebug;
    };

    // Filled by CollectSystemInfo; every text is NUL-terminated.
    struct SystemInfo
    {
        char     m_DeviceModel[32];    // empty on this platform
        char     m_Manufacturer[32];   // empty on this platform
        char     m_SystemName[32];     // "Linux"
        char     m_SystemVersion[32];  // kernel "major.minor", empty when unknown
        char     m_ApiVersion[32];     // the distribution's name and version (os-release), may be empty
        char     m_Language[8];        // language subtag of the user's locale, e.g. "zh"
        char     m_DeviceLanguage[16]; // language plus "-Script" when there is one, e.g. "zh-Hans"
        char     m_Territory[8];       // region subtag ("US", "419"), empty when none
        int32_t  m_GmtOffset;          // minutes east of UTC
        char     m_DeviceIdent[64];    // only GetSecureInfo fills it; empty on this platform
        char*    m_UserAgent;          // only GetSecureInfo fills it (owned by the caller, free()); null here
    };

    struct ApplicationInfo
    {
        bool m_Installed;
    };

    // Network connectivity answers of GetNetworkConnectivity.
    enum NetworkConnectivity
    {
        NETWORK_DISCONNECTED       = 0,
        NETWORK_CONNECTED          = 1,
        NETWORK_CONNECTED_CELLULAR = 2,
    };

    // Called by IterateTree for every entry (and the root).
    typedef void (*IterateTreeCallback)(void* context, const char* path, bool is_dir);

    // Results
    Result      ErrnoToResult(int error);                          // maps a C error number; others log ERROR and give RESULT_UNKNOWN
    const char* ResultToString(Result result);                     // "OK", "NOENT", ...; "RESULT_UNDEFINED" outside the table

    // Files and directories
    bool        PathExists(const char* path);                      // true when the path (file or directory) can be stat'ed
    bool        ResourcePathExists(const char* path);              // same as PathExists
    Result      Stat(const char* path, StatInfo* stat);            // RESULT_NOENT when stat fails
    bool        StatIsDir(const StatInfo* stat);                   // type field is 0x4000
    bool        StatIsFile(const StatInfo* stat);                  // type field is 0x8000
    Result      IsDir(const char* path);                           // RESULT_OK for a directory, RESULT_UNKNOWN for anything else, mapped error when stat fails
    Result      RemoveFile(const char* path);                      // deletes a file
    Result      RemoveDirectory(const char* path);                 // removes an empty directory
    Result      MakeDirectory(const char* path);                   // creates one directory (not its parents); RESULT_EXIST when present
    Result      RenameFile(const char* dst_path, const char* src_path); // moves src over dst in one step, durable on disk before returning
    FILE*       OpenFile(const char* path);                        // opens for binary reading; null on failure
    int         SeekFile(FILE* file, uint64_t offset);             // seeks from the start; 0 on success
    Result      IterateTree(const char* path, bool recursive, bool call_before, void* context, IterateTreeCallback callback); // walks a directory
    Result      RmTree(const char* path);                          // removes a directory tree, the directory included

    // Resource files (file and archive providers)
    Result      ResolveResourcePath(char* out, uint32_t out_size, const char* path); // the path as given, else normalised, when it exists; else RESULT_NOENT
    Result      GetResourceFileSize(const char* path, uint32_t* size); // size of a regular file below 4 GiB
    Result      LoadResourceFile(const char* path, void* buffer, uint32_t capacity, uint32_t* size); // reads a whole regular file
    Result      LoadResourcePartial(const char* path, uint32_t offset, uint32_t size, void* buffer, uint32_t* nread); // reads up to size bytes from offset

    // Folders
    Result      GetApplicationPath(char* out, uint32_t path_len);  // folder of the running executable
    Result      GetResourcesPath(int argc, char* argv[], char* out, uint32_t path_len); // folder the resources lie in (the executable's)
    Result      GetAppSupportFolder(const char* name, char* out, uint32_t out_size); // per-user data folder + "/" + name, created when missing
    Result      GetApplicationSavePath(const char* name, char* out, uint32_t out_size); // same folder as GetAppSupportFolder
    Result      GetSaveFolder(const char* name, char* out, uint32_t out_size); // saves' and crash files' folder: "QE_SAVE_HOME"
                                                                   // when set (not made; RESULT_2BIG when it does not fit), else
                                                                   // GetApplicationSavePath, which is made in either case
    Result      GetHostPath(char* out, uint32_t out_size, const char* path); // the path normalised; always RESULT_OK
    Result      GetLogPath(char* out, uint32_t out_size);          // "." (the working folder); RESULT_INVAL when out_size < 2

    // Engine and system information
    void        InitEngineInfoParam(EngineInfoParam* param);       // this build's platform, version, commit and debug flag
    void        SetEngineInfo(const EngineInfoParam& param);       // copies the values into the process-wide record (asserts each fits)
    void        GetEngineInfo(EngineInfo* info);                   // copies the process-wide record
    void        CollectSystemInfo(SystemInfo* info);               // fills the record from the kernel, os-release, the locale and the time zone
    void        FillLanguageTerritory(const char* locale, SystemInfo* info); // parses language[-Script][-TERRITORY] into the language fields
    void        GetSecureInfo(SystemInfo* info);                   // no effect on this platform
    int32_t     RefreshGmtOffset(SystemInfo* info);                // re-reads m_GmtOffset and returns it
    void        GetApplicationInfo(const char* application_id, ApplicationInfo* info); // m_Installed is false on this platform
    bool        GetOsVersion(uint32_t* major, uint32_t* minor);    // kernel version; false when unavailable

    // Environment
    const char* GetEnv(const char* name);                          // the variable's value, or null
    Result      OpenURL(const char* url, const char* target);      // opens the url with the desktop's default handler (target ignored); returns once it started
    void        SetNetworkConnectivityHost(const char* host);      // no effect on this platform
    int32_t     GetNetworkConnectivity();                          // NETWORK_CONNECTED on this platform
}
