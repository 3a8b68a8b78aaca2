// The Lua module "crash": user data for a future report, an explicit report,
// and reading the previous run's report. Registered as the native extension
// "Crash", whose engine-level initialiser adds the table to the script
// context's Lua state.
#include <qesdk/crash/crash.h>
#include <qesdk/extension/extension.h>
#include <qesdk/script/script.h>
#include <qesdk/ylib/log.h>

#include <stdio.h>
#include <string.h>

namespace qeCrash
{
    // The handle argument; raises for 0 (every other number reads the one
    // loaded report).
    static HDump CheckHandle(lua_State* L, int index)
    {
        // luaL_checkinteger raises for a value that is not a number. A negative one wraps to a
        // large unsigned handle, so -1 is non-zero and passes as valid.
        HDump handle = (HDump)luaL_checkinteger(L, index);
        if (!IsValidHandle(handle))
            qeScript::RaiseError(L, "Provided handle is invalid");
        // Callers use the handle unchecked, which relies on RaiseError not returning.
        return handle;
    }

    // A user-field index from a script: 0 ... 31.
    static uint32_t CheckUserFieldIndex(lua_State* L, int index)
    {
        lua_Integer value = luaL_checkinteger(L, index);
        // The range is tested on the signed value, before the cast: -1 cast first would become
        // 4294967295 and the message's cause would be lost.
        if (value < 0 || value >= (lua_Integer)USERFIELD_MAX)
            qeScript::RaiseError(L, "User data slot index out of range. Max elements is %d", (int)USERFIELD_MAX);
        return (uint32_t)value;
    }

    // Addresses reach scripts as text, because a Lua number is a double and holds whole numbers
    // exactly only up to 2^53.
    static void PushAddress(lua_State* L, uint64_t address)
    {
        char text[32];
        // The form is the C library's: glibc prints 0x7f00 as "0x7f00" but a null address as
        // "(nil)", so a script cannot count on hex digits. Sixteen digits, the prefix and the
        // terminator take 19 of the 32 characters.
        snprintf(text, sizeof(text), "%p", (void*)(uintptr_t)address);
        lua_pushstring(L, text);
    }

    // Gives the script no result; the process runs on, and the report carries 0xDEAD instead of a
    // signal number.
    static int Crash_WriteDump(lua_State* L)
    {
        WriteDump();
        return 0;
    }

    static int Crash_SetFilePath(lua_State* L)
    {
        SetFilePath(luaL_checkstring(L, 1));
        return 0;
    }

    static int Crash_LoadPrevious(lua_State* L)
    {
        HDump handle = LoadPrevious();
        if (handle == 0)
        {
            // Nil tells the script that neither path gave a readable report. Purge is not reached
            // here, so a file that failed to load stays on disk.
            lua_pushnil(L);
            return 1;
        }
        // Read once: the files go, so the next run does not report it again.
        lua_pushinteger(L, (lua_Integer)handle);
        // Must follow the load. Only the files are deleted; the report stays in memory and the
        // handle keeps reading it until release.
        Purge();
        return 1;
    }

    static int Crash_Release(lua_State* L)
    {
        // The handle is just a non-zero number, so it still passes CheckHandle afterwards and then
        // reads the cleared record.
        Release(CheckHandle(L, 1));
        return 0;
    }

    static int Crash_SetUserField(lua_State* L)
    {
        uint32_t index = CheckUserFieldIndex(L, 1);
        size_t length;
        const char* value = luaL_checklstring(L, 2, &length);
        // Only warns; SetUserField does the cutting. 255 characters fit, 256 lose one. The length
        // counts embedded zero bytes, yet the call below gets a bare pointer without it.
        if (length > USERFIELD_SIZE)
            qeLogWarning("Userdata value will be truncated to max length %d", (int)USERFIELD_SIZE);
        SetUserField(index, value);
        return 0;
    }

    static int Crash_GetUserField(lua_State* L)
    {
        HDump handle = CheckHandle(L, 1);
        uint32_t index = CheckUserFieldIndex(L, 2);
        // Handle and index are both checked by now, so a field that was never filled comes back as
        // an empty string, not nil.
        const char* value = GetUserField(handle, index);
        if (value)
            lua_pushstring(L, value);
        else
            lua_pushnil(L);
        return 1;
    }

    static int Crash_GetSysField(lua_State* L)
    {
        HDump handle = CheckHandle(L, 1);
        lua_Integer field = luaL_checkinteger(L, 2);
        // Accepts 0 to 9. SYSFIELD_MAX, which scripts also see, is the count and raises here.
        if (field < 0 || field >= SYSFIELD_MAX)
            return qeScript::RaiseError(L, "Unknown system field provided");
        const char* value = GetSysField(handle, (SysField)field);
        if (value)
            lua_pushstring(L, value);
        else
            lua_pushnil(L);
        return 1;
    }

    static int Crash_GetSignum(lua_State* L)
    {
        // A report from write_dump gives 57005 (0xDEAD); one from a segmentation fault on Linux
        // gives 11.
        lua_pushinteger(L, GetSignum(CheckHandle(L, 1)));
        return 1;
    }

    static int Crash_GetBacktrace(lua_State* L)
    {
        HDump handle = CheckHandle(L, 1);
        uint32_t count = GetBacktraceAddrCount(handle);
        lua_createtable(L, (int)count, 0);
        for (uint32_t i = 0; i < count; ++i)
        {
            PushAddress(L, GetBacktraceAddr(handle, i));
            // Frame 0 goes to key 1, as Lua arrays start there. The call pops the address text,
            // leaving the table on top for the next round.
            lua_rawseti(L, -2, (int)i + 1);
        }
        return 1;
    }

    static int Crash_GetExtraData(lua_State* L)
    {
        // Lua makes its own copy of the text, so the script's string outlives a later release.
        lua_pushstring(L, GetExtraData(CheckHandle(L, 1)));
        return 1;
    }

    // Entries up to the first that has neither a name nor an address. An
    // entry with only one of them is listed, with "" for a missing name and
    // the null address for a missing address, so that no module is hidden.
    static int Crash_GetModules(lua_State* L)
    {
        HDump handle = CheckHandle(L, 1);
        lua_newtable(L);
        for (uint32_t i = 0; i < MODULES_MAX; ++i)
        {
            const char* name = GetModuleName(handle, i);
            uint64_t address = GetModuleAddr(handle, i);
            if (!name && address == 0)
                break;
            lua_createtable(L, 0, 2);
            lua_pushstring(L, name ? name : "");
            lua_setfield(L, -2, "name");
            PushAddress(L, address);
            lua_setfield(L, -2, "address");
            // Stores the finished entry and pops it. Since the loop stops at the first empty slot,
            // the keys run from 1 without holes.
            lua_rawseti(L, -2, (int)i + 1);
        }
        return 1;
    }

    static const luaL_Reg CRASH_FUNCTIONS[] = {
        {"set_file_path",  Crash_SetFilePath},
        {"load_previous",  Crash_LoadPrevious},
        {"get_user_field", Crash_GetUserField},
        {"get_sys_field",  Crash_GetSysField},
        {"get_backtrace",  Crash_GetBacktrace},
        {"get_modules",    Crash_GetModules},
        {"get_extra_data", Crash_GetExtraData},
        {"get_signum",     Crash_GetSignum},
        {"release",        Crash_Release},
        {"set_user_field", Crash_SetUserField},
        {"write_dump",     Crash_WriteDump},
        {0, 0}};

    struct Constant
    {
        const char* m_Name;
        int32_t     m_Value;
    };

    // Walked by a range loop, so unlike the function list it needs no closing empty row. A new
    // SysField value reaches scripts only once it has a row here.
    static const Constant CRASH_CONSTANTS[] = {
        {"SYSFIELD_ENGINE_VERSION",            SYSFIELD_ENGINE_VERSION},
        {"SYSFIELD_ENGINE_HASH",               SYSFIELD_ENGINE_HASH},
        {"SYSFIELD_DEVICE_MODEL",              SYSFIELD_DEVICE_MODEL},
        {"SYSFIELD_MANUFACTURER",              SYSFIELD_MANUFACTURER},
        {"SYSFIELD_SYSTEM_NAME",               SYSFIELD_SYSTEM_NAME},
        {"SYSFIELD_SYSTEM_VERSION",            SYSFIELD_SYSTEM_VERSION},
        {"SYSFIELD_LANGUAGE",                  SYSFIELD_LANGUAGE},
        {"SYSFIELD_DEVICE_LANGUAGE",           SYSFIELD_DEVICE_LANGUAGE},
        {"SYSFIELD_TERRITORY",                 SYSFIELD_TERRITORY},
        {"SYSFIELD_ANDROID_BUILD_FINGERPRINT", SYSFIELD_ANDROID_BUILD_FINGERPRINT},
        {"SYSFIELD_MAX",                       SYSFIELD_MAX},
        {"USERFIELD_MAX",                      (int32_t)USERFIELD_MAX},
        {"USERFIELD_SIZE",                     (int32_t)USERFIELD_SIZE},
    };

    bool ScriptRegister(lua_State* L)
    {
        // Tested before the Lua stack is touched, so a refusal leaves the state as it was. Init
        // therefore has to run before the extension is initialised.
        if (!IsInitialized())
            return false;
        QE_LUA_STACK_CHECK(L, 0);
        luaL_register(L, "crash", CRASH_FUNCTIONS);
        for (const Constant& constant : CRASH_CONSTANTS)
        {
            lua_pushinteger(L, constant.m_Value);
            lua_setfield(L, -2, constant.m_Name);
        }
        // luaL_register left the module table on the stack for the constants to be set on; popping
        // it restores the starting height.
        lua_pop(L, 1);
        return true;
    }

    // ------------------------------------------------------------------
    // The extension

    static int32_t InitializeCrashExtension(qeExtension::InitParams* params)
    {
        if (!params->m_L)
            return 0;   // no script context in this engine: nothing to add
        if (!ScriptRegister(params->m_L))
        {
            qeLogWarning("The crash handler is not initialised: no \"crash\" module");
            return 1;
        }
        return 0;
    }

    static int32_t FinalizeCrashExtension(qeExtension::InitParams*)
    {
        return 0;
    }

    // Static because the descriptor is linked into the registration list and has to stay in place;
    // its address also identifies it when registering again.
    static qeExtension::DescriptorStorage g_CrashExtension;

    void RegisterCrashExtension()
    {
        // Running the registrations again keeps the one registration.
        for (const qeExtension::ExtensionDescriptor* e = qeExtension::GetFirstExtension(); e; e = qeExtension::GetNextExtension(e))
        {
            if (e == &g_CrashExtension.m_Descriptor)
                return;
        }
        // Only links the descriptor; the Lua table appears later, when InitializeCrashExtension
        // runs with a script context.
        qeExtension::AddExtensionDescriptor(&g_CrashExtension.m_Descriptor, sizeof(g_CrashExtension), "Crash",
                                            0, 0, InitializeCrashExtension, FinalizeCrashExtension, 0, 0);
    }
}
