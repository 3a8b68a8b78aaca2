// The crash record: set-up, user fields, explicit reports, and reading the
// previous crash file. The signal side lives in crash_posix.cpp.
#include <qesdk/crash/crash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/sys.h>
#include <qesdk/ylib/ylib.h>

#include <ylib/dstrings.h>

#include <execinfo.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "crash/crash_private.h"

namespace qeCrash
{
    // Keeps one global state with two records: the record of this process, filled at Init and
    // completed when a report is written, and the record loaded from an earlier crash file.
    // InitRecord prepares paths, system texts and the module list ahead of time, because the
    // signal handler works from this same state and must not allocate. WriteDump is the explicit
    // way to a report. The Load functions check a file image and copy it into the loaded record,
    // and the getters then read from that record under a handle that is 1 or 0.
    static const char APP_SUPPORT_FOLDER[] = "Morvel";
    static const char CRASH_FILE_NAME[] = "_crash";
    static const char DUMP_SUFFIX[] = ".dmp";

    // Reports are enabled and active from the start; Init keeps them so.
    static State g_State = {{}, {}, {}, {}, {}, 0, 0, true, true};

    // Returns a reference, so the signal handler and FillBacktrace work on the same paths, record
    // and callback as the functions here.
    State& GetState()
    {
        return g_State;
    }

    // The minidump path follows the crash file path; both fit by construction
    // (the dump buffer is 4 bytes longer).
    static void SetPaths(const char* path)
    {
        qeStrCopy(g_State.m_FilePath, path, sizeof(g_State.m_FilePath));
        qeStrCopy(g_State.m_DumpFilePath, path, sizeof(g_State.m_DumpFilePath));
        // With the path "/tmp/a" the dump path becomes "/tmp/a.dmp".
        qeStrAppend(g_State.m_DumpFilePath, DUMP_SUFFIX, sizeof(g_State.m_DumpFilePath));
    }

    void InitRecord(const char* engine_version, const char* engine_hash)
    {
        // The paths are emptied before anything can fail. An early return below thus leaves
        // m_DefaultFilePath empty, which Init takes as failure.
        g_State.m_FilePath[0] = 0;
        g_State.m_DefaultFilePath[0] = 0;
        g_State.m_DumpFilePath[0] = 0;
        // This also wipes the user fields, so values given to SetUserField before Init are lost.
        memset(&g_State.m_AppState, 0, sizeof(g_State.m_AppState));

        // The crash file lies where the saves do, so that "QE_SAVE_HOME"
        // moves both.
        char folder[FILE_PATH_SIZE];
        if (qeSys::GetSaveFolder(APP_SUPPORT_FOLDER, folder, sizeof(folder)) != qeSys::RESULT_OK)
        {
            qeLogWarning("Unable to locate the save folder: crash reports are off");
            return;
        }
        char path[FILE_PATH_SIZE];
        // A result that reaches the buffer size means the text was cut. The path is then given up,
        // since a cut path would name another file.
        if (qeStrCopy(path, folder, sizeof(path)) >= sizeof(path) ||
            qeStrAppend(path, "/", sizeof(path)) >= sizeof(path) ||
            qeStrAppend(path, CRASH_FILE_NAME, sizeof(path)) >= sizeof(path))
        {
            qeLogWarning("The crash file path is too long: crash reports are off");
            return;
        }
        // Stored after the whole path is known to fit. SetFilePath leaves this copy alone, so
        // LoadPrevious and Purge can still find the file at its default place.
        qeStrCopy(g_State.m_DefaultFilePath, path, sizeof(g_State.m_DefaultFilePath));
        SetPaths(path);

        AppState* state = &g_State.m_AppState;
        qeSys::SystemInfo info;
        memset(&info, 0, sizeof(info));
        qeSys::CollectSystemInfo(&info);
        qeStrCopy(state->m_DeviceModel, info.m_DeviceModel, sizeof(state->m_DeviceModel));
        qeStrCopy(state->m_Manufacturer, info.m_Manufacturer, sizeof(state->m_Manufacturer));
        qeStrCopy(state->m_SystemName, info.m_SystemName, sizeof(state->m_SystemName));
        qeStrCopy(state->m_SystemVersion, info.m_SystemVersion, sizeof(state->m_SystemVersion));
        qeStrCopy(state->m_Language, info.m_Language, sizeof(state->m_Language));
        qeStrCopy(state->m_DeviceLanguage, info.m_DeviceLanguage, sizeof(state->m_DeviceLanguage));
        qeStrCopy(state->m_Territory, info.m_Territory, sizeof(state->m_Territory));
        // The user agent is heap memory that this caller has to free; the record does not keep it.
        free(info.m_UserAgent);
        qeStrCopy(state->m_EngineVersion, engine_version ? engine_version : "", sizeof(state->m_EngineVersion));
        qeStrCopy(state->m_EngineHash, engine_hash ? engine_hash : "", sizeof(state->m_EngineHash));

        // Lists the modules loaded at this moment. FindModuleIndex later searches this list, so a
        // frame in a module loaded afterwards finds no entry of its own.
        RecordModules(state);

        // The first back-trace of a process loads the unwinder library
        // (allocating); do it now, so that the handler never has to.
        void* frames[4];
        backtrace(frames, 4);
    }

    void Init(const char* engine_version, const char* engine_hash)
    {
        // The record comes before the handlers, because a crash right after InstallHandlers
        // already needs the file path and the module list.
        InitRecord(engine_version, engine_hash);
        if (g_State.m_DefaultFilePath[0] == 0)
            return;
        InstallHandlers();
        g_State.m_Enabled = true;
        g_State.m_Active = g_State.m_Enabled;
    }

    bool IsInitialized()
    {
        // The first character of the engine version doubles as the mark, so Init needs a non-empty
        // version for this to become true.
        return g_State.m_AppState.m_EngineVersion[0] != 0;
    }

    bool SetFilePath(const char* path)
    {
        // A cut path would name another file: keep the old one instead.
        if (!path || strlen(path) >= sizeof(g_State.m_FilePath))
        {
            qeLogError("Crash file path is too long (at most %u characters)", FILE_PATH_SIZE - 1);
            return false;
        }
        SetPaths(path);
        return true;
    }

    void SetExtraInfoCallback(FExtraInfoCallback callback, void* context)
    {
        // FillBacktrace calls this with the free rest of the extra text, also from inside the
        // signal handler. The callback must therefore keep to what a handler may do: no
        // allocation, no stdio, no locks.
        g_State.m_ExtraInfoCallback = callback;
        g_State.m_ExtraInfoContext = context;
    }

    int SetUserField(uint32_t index, const char* value)
    {
        if (index >= USERFIELD_MAX)
            return 1;
        // The extra byte holds the terminator, so USERFIELD_SIZE characters fit and longer text is
        // cut. Null clears the field.
        qeStrCopy(g_State.m_AppState.m_UserData[index], value ? value : "", USERFIELD_SIZE + 1);
        return 0;
    }

    // Logs the back-trace text line by line (each line as its own log line).
    static void LogCallStack(const char* text)
    {
        qeLogError("CALL STACK:\n\n");
        const char* line = text;
        while (*line)
        {
            const char* end = strchr(line, '\n');
            size_t length = end ? (size_t)(end - line) : strlen(line);
            // The line is not terminated at its own end, so the precision limits what is printed.
            qeLogError("%.*s", (int)length, line);
            // Steps over the newline if there is one. For "a\nbc" the steps are 2 and 2, and the
            // second lands on the terminator, which ends the loop.
            line += length + (end ? 1 : 0);
        }
        qeLogError("\n");
    }

    void WriteDump()
    {
        AppState* state = &g_State.m_AppState;
        // Set before the check for m_Active, so the record changes even when no file is written.
        state->m_Signum = SIGNUM_DUMP;
        if (!g_State.m_Active)
            return;

        fflush(stdout);
        fflush(stderr);
        void* frames[BACKTRACE_CAPTURE_MAX];
        int count = backtrace(frames, (int)BACKTRACE_CAPTURE_MAX);
        // A failed back-trace counts as no frames; FillBacktrace cuts a longer one to
        // BACKTRACE_MAX.
        FillBacktrace(state, frames, count > 0 ? (uint32_t)count : 0);

        bool debug = qeYlib::GetDebugFlag();
        // The flag stays on for all log lines below and is put back at the end, so a return added
        // in between would have to restore it too.
        qeYlib::SetDebugFlag(true);
        switch (WriteCrashFile(g_State.m_FilePath, state))
        {
        case 0:
            qeLogInfo("Successfully wrote Crashdump to file: %s", g_State.m_FilePath);
            break;
        case 1:
            qeLogError("Failed to write Crashdump file.");
            break;
        case 2:
            qeLogError("Failed to write Crashdump header.");
            break;
        default:
            qeLogError("Failed to write Crashdump content.");
            break;
        }
        // FillBacktrace has filled this text already, so the call stack is logged even if the file
        // could not be written.
        LogCallStack(state->m_Extra);
        qeYlib::SetDebugFlag(debug);
    }

    // ------------------------------------------------------------------
    // The previous report

    LoadResult LoadDumpFromBuffer(const void* data, uint32_t size, AppState* state)
    {
        if (size < HEADER_SIZE)
        {
            qeLogError("Crashdump does not contain a valid header.");
            return LOAD_RESULT_BAD_HEADER;
        }
        FileHeader header;
        memcpy(&header, data, sizeof(header));
        // Bytes that a V2 record does not cover thus read as zero. A buffer too short for a header
        // has returned above and leaves the state as it was.
        memset(state, 0, sizeof(*state));

        const char* function;
        uint32_t record_size;
        // Version and size must match as a pair: a V3 version with the V2 size is refused.
        if (header.m_Version == FILE_VERSION && header.m_StructSize == RECORD_SIZE_V3)
        {
            function = "qeCrash::LoadDumpV3";
            record_size = RECORD_SIZE_V3;
        }
        else if (header.m_Version == FILE_VERSION_V2 && header.m_StructSize == RECORD_SIZE_V2)
        {
            function = "qeCrash::LoadDumpV2";
            record_size = RECORD_SIZE_V2;
        }
        else
        {
            qeLogError("Crashdump version or format does not match: Crash version: %d.%d  Tool Version: %d.%d",
                       (int)header.m_Version, (int)header.m_StructSize, (int)FILE_VERSION, (int)RECORD_SIZE_V3);
            return LOAD_RESULT_VERSION;
        }
        // The check for HEADER_SIZE above keeps this subtraction from wrapping around. Bytes after
        // the record are accepted and ignored.
        if (size - HEADER_SIZE < record_size)
        {
            qeLogError("%s: Crashdump is incomplete", function);
            memset(state, 0, sizeof(*state));
            return LOAD_RESULT_INCOMPLETE;
        }
        memcpy(state, (const uint8_t*)data + HEADER_SIZE, record_size);
        return LOAD_RESULT_OK;
    }

    LoadResult LoadDumpFromFile(const char* path, AppState* state)
    {
        // The default path is empty when InitRecord failed, and that counts as no file.
        if (!path || !path[0])
            return LOAD_RESULT_NOT_FOUND;
        FILE* file = qeSys::OpenFile(path);
        if (!file)
            return LOAD_RESULT_NOT_FOUND;
        // The image is read whole (at most one record past the header; a
        // longer file keeps its tail unread, as the format allows).
        const uint32_t capacity = HEADER_SIZE + RECORD_SIZE_V3;
        uint8_t* image = (uint8_t*)malloc(capacity);
        if (!image)
        {
            fclose(file);
            qeLogError("Out of memory reading the crash file %s", path);
            return LOAD_RESULT_NOT_FOUND;
        }
        // A short read needs no check here: LoadDumpFromBuffer reports it as a bad header or an
        // incomplete record.
        size_t size = fread(image, 1, capacity, file);
        fclose(file);
        LoadResult result = LoadDumpFromBuffer(image, (uint32_t)size, state);
        free(image);
        return result;
    }

    HDump LoadPreviousFromBuffer(const void* data, uint32_t size)
    {
        // There is one loaded record, so the next load overwrites it, and the handle just says
        // whether this load succeeded.
        return LoadDumpFromBuffer(data, size, &g_State.m_LoadedState) == LOAD_RESULT_OK ? 1 : 0;
    }

    HDump LoadPrevious()
    {
        // The default place comes first, so a report there wins over one at a path given to
        // SetFilePath.
        if (LoadDumpFromFile(g_State.m_DefaultFilePath, &g_State.m_LoadedState) == LOAD_RESULT_OK)
            return 1;
        // The same file is not read (and complained about) twice.
        if (strcmp(g_State.m_FilePath, g_State.m_DefaultFilePath) != 0 &&
            LoadDumpFromFile(g_State.m_FilePath, &g_State.m_LoadedState) == LOAD_RESULT_OK)
            return 1;
        return 0;
    }

    void Release(HDump handle)
    {
        // Texts handed out by the getters point into this record and turn empty here.
        if (handle == 1)
            memset(&g_State.m_LoadedState, 0, sizeof(g_State.m_LoadedState));
    }

    void Purge()
    {
        const char* paths[] = {g_State.m_FilePath, g_State.m_DefaultFilePath, g_State.m_DumpFilePath};
        for (const char* path : paths)
        {
            // An empty path was never set. Without a SetFilePath call the first two paths are
            // equal, so the second removal finds the file already gone.
            if (path[0])
                qeSys::RemoveFile(path);
        }
    }

    bool IsValidHandle(HDump handle)
    {
        // Tests the handle's value and not whether a report is loaded; after Release a handle of 1
        // still passes and the getters read zeros.
        return handle != 0;
    }

    // ------------------------------------------------------------------
    // Reading the loaded report. A file may hold anything: every text is
    // terminated at its last byte before it is handed out, every count and
    // index is bounded here.

    template <size_t N>
    static const char* Terminated(char (&text)[N])
    {
        // Writes into the loaded record itself. Taking the array by reference gives N its real
        // size, which a plain pointer would lose.
        text[N - 1] = 0;
        return text;
    }

    const char* GetSysField(HDump handle, SysField field)
    {
        if (!IsValidHandle(handle))
            return 0;
        AppState* state = &g_State.m_LoadedState;
        switch (field)
        {
        case SYSFIELD_ENGINE_VERSION:            return Terminated(state->m_EngineVersion);
        case SYSFIELD_ENGINE_HASH:               return Terminated(state->m_EngineHash);
        case SYSFIELD_DEVICE_MODEL:              return Terminated(state->m_DeviceModel);
        case SYSFIELD_MANUFACTURER:              return Terminated(state->m_Manufacturer);
        case SYSFIELD_SYSTEM_NAME:               return Terminated(state->m_SystemName);
        case SYSFIELD_SYSTEM_VERSION:            return Terminated(state->m_SystemVersion);
        case SYSFIELD_LANGUAGE:                  return Terminated(state->m_Language);
        case SYSFIELD_DEVICE_LANGUAGE:           return Terminated(state->m_DeviceLanguage);
        case SYSFIELD_TERRITORY:                 return Terminated(state->m_Territory);
        case SYSFIELD_ANDROID_BUILD_FINGERPRINT: return Terminated(state->m_AndroidBuildFingerprint);
        default:                                 return 0;
        }
    }

    const char* GetUserField(HDump handle, uint32_t index)
    {
        if (!IsValidHandle(handle) || index >= USERFIELD_MAX)
            return 0;
        return Terminated(g_State.m_LoadedState.m_UserData[index]);
    }

    uint32_t GetBacktraceAddrCount(HDump handle)
    {
        if (!IsValidHandle(handle))
            return 0;
        int32_t count = g_State.m_LoadedState.m_BacktraceCount;
        if (count < 0)
            return 0;
        // A damaged count stays within the arrays: -1 gives 0 above, and a count over
        // BACKTRACE_MAX gives BACKTRACE_MAX.
        return (uint32_t)count < BACKTRACE_MAX ? (uint32_t)count : BACKTRACE_MAX;
    }

    uint64_t GetBacktraceAddr(HDump handle, uint32_t i)
    {
        // The bound is the array size, not the stored count. FillBacktrace sets the entries past
        // its count to 0.
        if (!IsValidHandle(handle) || i >= BACKTRACE_MAX)
            return 0;
        return g_State.m_LoadedState.m_Backtrace[i];
    }

    uint32_t GetBacktraceModuleIndex(HDump handle, uint32_t i)
    {
        if (!IsValidHandle(handle) || i >= BACKTRACE_MAX)
            return MODULE_INDEX_NONE;
        // A frame that lies in no recorded module holds the same value as the one returned for a
        // bad index.
        return g_State.m_LoadedState.m_BacktraceModuleIndex[i];
    }

    const char* GetExtraData(HDump handle)
    {
        if (!IsValidHandle(handle))
            return 0;
        return Terminated(g_State.m_LoadedState.m_Extra);
    }

    int32_t GetSignum(HDump handle)
    {
        if (!IsValidHandle(handle))
            return 0;
        // Reports from WriteDump carry SIGNUM_DUMP, those from the handler the signal's number.
        return g_State.m_LoadedState.m_Signum;
    }

    const char* GetModuleName(HDump handle, uint32_t i)
    {
        if (!IsValidHandle(handle) || i >= MODULES_MAX)
            return 0;
        const char* name = Terminated(g_State.m_LoadedState.m_ModuleName[i]);
        // An unused slot and a module recorded without a name both give null; the latter still has
        // its address and size.
        return name[0] ? name : 0;
    }

    uint64_t GetModuleAddr(HDump handle, uint32_t i)
    {
        if (!IsValidHandle(handle) || i >= MODULES_MAX)
            return 0;
        return g_State.m_LoadedState.m_ModuleAddr[i];
    }

    uint32_t GetModuleSize(HDump handle, uint32_t i)
    {
        if (!IsValidHandle(handle) || i >= MODULES_MAX)
            return 0;
        // RecordModule caps the size at UINT32_MAX, so that value can stand for a larger module.
        return g_State.m_LoadedState.m_ModuleSize[i];
    }
}
