#pragma once
// The crash record as it is laid out in memory and in the crash file, the
// process-wide state of the handler, and the internal steps that the tests
// and the crash-file fuzzer reach directly.
#include <qesdk/crash/crash.h>

#include <stddef.h>
#include <stdint.h>

namespace qeCrash
{
    // Written to the file byte for byte: little-endian, no gaps but the
    // padding at the end.
    struct AppState
    {
        char     m_EngineVersion[32];
        char     m_EngineHash[128];
        char     m_DeviceModel[32];
        char     m_Manufacturer[32];
        char     m_SystemName[32];
        char     m_SystemVersion[32];
        char     m_Language[8];
        char     m_DeviceLanguage[16];
        char     m_Territory[8];
        char     m_AndroidBuildFingerprint[128];
        char     m_UserData[USERFIELD_MAX][USERFIELD_SIZE + 1];
        char     m_ModuleName[MODULES_MAX][64];
        uint64_t m_ModuleAddr[MODULES_MAX];
        int32_t  m_Signum;
        int32_t  m_BacktraceCount;
        uint64_t m_Backtrace[BACKTRACE_MAX];
        char     m_Extra[EXTRA_SIZE];
        // Version 2 records end here.
        uint32_t m_ModuleSize[MODULES_MAX];
        uint8_t  m_BacktraceModuleIndex[BACKTRACE_MAX];
        int32_t  m_ModuleCount;
        uint32_t _pad;
    };

    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the crash file is written as the record lies in memory");
    static_assert(sizeof(AppState) == 51728, "crash record size of file version 3");
    static_assert(offsetof(AppState, m_UserData) == 448, "crash record layout");
    static_assert(offsetof(AppState, m_ModuleName) == 8640, "crash record layout");
    static_assert(offsetof(AppState, m_ModuleAddr) == 16832, "crash record layout");
    static_assert(offsetof(AppState, m_Signum) == 17856, "crash record layout");
    static_assert(offsetof(AppState, m_Backtrace) == 17864, "crash record layout");
    static_assert(offsetof(AppState, m_Extra) == 18376, "crash record layout");
    static_assert(offsetof(AppState, m_ModuleSize) == 51144, "crash record layout");
    static_assert(offsetof(AppState, m_BacktraceModuleIndex) == 51656, "crash record layout");
    static_assert(offsetof(AppState, m_ModuleCount) == 51720, "crash record layout");

    const uint32_t RECORD_SIZE_V3 = sizeof(AppState);
    const uint32_t RECORD_SIZE_V2 = offsetof(AppState, m_ModuleSize);
    const uint32_t HEADER_SIZE = 8;
    // Frames captured for a report: the room of the system's capture call on
    // the other platform, kept so reports look alike.
    const uint32_t BACKTRACE_CAPTURE_MAX = 62;

    struct FileHeader
    {
        uint32_t m_Version;
        uint32_t m_StructSize;
    };
    static_assert(sizeof(FileHeader) == HEADER_SIZE, "crash file header");

    // Results of reading a crash file (each failure is logged).
    enum LoadResult
    {
        LOAD_RESULT_OK         = 0,
        LOAD_RESULT_NOT_FOUND  = 1,   // no file (not logged: the usual case)
        LOAD_RESULT_BAD_HEADER = 2,   // shorter than the header
        LOAD_RESULT_VERSION    = 3,   // unknown version or record size
        LOAD_RESULT_INCOMPLETE = 4,   // the record is cut short
    };

    // Process-wide state. Only the main thread writes it, before any crash;
    // the signal handler reads it.
    struct State
    {
        AppState           m_AppState;                       // the live record
        AppState           m_LoadedState;                    // the loaded previous report
        char               m_FilePath[FILE_PATH_SIZE];
        char               m_DefaultFilePath[FILE_PATH_SIZE];
        char               m_DumpFilePath[FILE_PATH_SIZE + 4]; // crash file path + ".dmp"
        FExtraInfoCallback m_ExtraInfoCallback;
        void*              m_ExtraInfoContext;
        bool               m_Enabled;
        bool               m_Active;
    };
    State& GetState();

    // Init without the signal handlers (tests, and the first part of Init).
    void InitRecord(const char* engine_version, const char* engine_hash);
    // Module list of the process into the live record (dl_iterate_phdr).
    void RecordModules(AppState* state);
    // The index of the recorded module holding an address, MODULE_INDEX_NONE when none.
    uint8_t FindModuleIndex(const AppState* state, uint64_t address);

    // Back-trace text of the captured frames into m_Extra, then the
    // extra-data callback; async-signal-safe.
    void FillBacktrace(AppState* state, void* const* frames, uint32_t count);
    // Writes header and record to a path with open/write; async-signal-safe.
    // Returns 0, or 1 (cannot create), 2 (header), 3 (content).
    int  WriteCrashFile(const char* path, const AppState* state);

    // Signal handlers (the handled flag is cleared on install, for tests).
    void InstallHandlers();
    void UninstallHandlers();    // restores the actions found by InstallHandlers

    // Reads a crash file image (header and record) into a record.
    LoadResult LoadDumpFromBuffer(const void* data, uint32_t size, AppState* state);
    LoadResult LoadDumpFromFile(const char* path, AppState* state);
    // Loads an image as the previous report: 1, or 0 when it does not read.
    HDump      LoadPreviousFromBuffer(const void* data, uint32_t size);
}
