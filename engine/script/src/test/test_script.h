#pragma once
// Shared fixture of the script runtime's tests: a real, initialised script
// context, captured log lines, and small script instances that answer the
// script-instance protocol the way the game-object, GUI and render scripts do.
#include <gtest/gtest.h>

#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include <qesdk/script/script.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/message.h>
#include <qesdk/ylib/time.h>

namespace qeScriptTest
{
    struct CapturedLine
    {
        qeLog::Severity m_Severity;
        std::string     m_Domain;
        std::string     m_Line;   // "SEVERITY:DOMAIN: text\n"
    };

    inline std::mutex& CapturedMutex()
    {
        static std::mutex mutex;
        return mutex;
    }

    inline std::vector<CapturedLine>& Captured()
    {
        static std::vector<CapturedLine> lines;
        return lines;
    }

    inline void CaptureListener(qeLog::Severity severity, const char* domain, const char* line)
    {
        std::lock_guard<std::mutex> lock(CapturedMutex());
        Captured().push_back({severity, domain, line});
    }

    // The body of a "SCRIPT" line: its text without the prefix and the log's newline.
    inline std::string Body(const CapturedLine& line)
    {
        std::string text = line.m_Line;
        size_t prefix = text.find("SCRIPT: ");
        if (prefix != std::string::npos)
            text = text.substr(prefix + 8);
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }

    // A script instance as the owning subsystems make them: a full userdata
    // holding a pointer to this record.
    struct TestInstance
    {
        qeMessage::URL m_URL;
        int32_t        m_ContextTableRef;   // LUA_NOREF when it has none
        int32_t        m_UniqueScriptId;
        bool           m_Valid;
    };

    // Which protocol functions an instance type answers.
    enum InstanceKind
    {
        KIND_SCRIPT = 0,       // all seven (game-object and GUI scripts)
        KIND_RENDER = 1,       // "__get_url", "__resolve_path", "__is_valid" only
        KIND_NO_UNIQUE_ID = 2, // the context table but no unique id
    };

    inline TestInstance* CheckTestInstance(lua_State* L)
    {
        return *(TestInstance**)lua_touserdata(L, 1);
    }

    inline int Instance_GetContextTableRef(lua_State* L)
    {
        lua_pushinteger(L, CheckTestInstance(L)->m_ContextTableRef);
        return 1;
    }

    inline int Instance_GetUniqueScriptId(lua_State* L)
    {
        lua_pushinteger(L, CheckTestInstance(L)->m_UniqueScriptId);
        return 1;
    }

    inline int Instance_GetDataTableRef(lua_State* L)
    {
        lua_pushinteger(L, LUA_NOREF);
        return 1;
    }

    inline int Instance_IsValid(lua_State* L)
    {
        lua_pushboolean(L, CheckTestInstance(L)->m_Valid);
        return 1;
    }

    inline int Instance_GetUserData(lua_State* L)
    {
        lua_pushlightuserdata(L, CheckTestInstance(L));
        return 1;
    }

    inline int Instance_GetURL(lua_State* L)
    {
        qeScript::PushURL(L, CheckTestInstance(L)->m_URL);
        return 1;
    }

    // "" is the instance's own path; "/x" is absolute; "x" becomes "/x".
    inline int Instance_ResolvePath(lua_State* L)
    {
        size_t length;
        const char* path = luaL_checklstring(L, 2, &length);
        if (length == 0)
        {
            qeScript::PushHash(L, CheckTestInstance(L)->m_URL.m_Path);
            return 1;
        }
        std::string absolute = path[0] == '/' ? std::string(path, length) : "/" + std::string(path, length);
        qeScript::PushHash(L, qeHashBuffer64(absolute.data(), (uint32_t)absolute.size()));
        return 1;
    }

    inline const char* InstanceTypeName(InstanceKind kind)
    {
        static const char* const names[] = {"TestScriptInstance", "TestRenderInstance", "TestNoIdInstance"};
        return names[kind];
    }

    inline uint32_t RegisterTestInstanceTypes(lua_State* L, uint32_t* out_type_hashes)
    {
        static const luaL_Reg script_meta[] = {
            {"__get_instance_context_table_ref", Instance_GetContextTableRef},
            {"__get_unique_script_id",           Instance_GetUniqueScriptId},
            {"__get_instance_data_table_ref",    Instance_GetDataTableRef},
            {"__is_valid",                       Instance_IsValid},
            {"__get_user_data",                  Instance_GetUserData},
            {"__get_url",                        Instance_GetURL},
            {"__resolve_path",                   Instance_ResolvePath},
            {0, 0}};
        static const luaL_Reg render_meta[] = {
            {"__is_valid",     Instance_IsValid},
            {"__get_url",      Instance_GetURL},
            {"__resolve_path", Instance_ResolvePath},
            {0, 0}};
        static const luaL_Reg no_id_meta[] = {
            {"__get_instance_context_table_ref", Instance_GetContextTableRef},
            {"__is_valid",                       Instance_IsValid},
            {"__get_url",                        Instance_GetURL},
            {0, 0}};
        out_type_hashes[KIND_SCRIPT] = qeScript::RegisterUserType(L, InstanceTypeName(KIND_SCRIPT), 0, script_meta);
        out_type_hashes[KIND_RENDER] = qeScript::RegisterUserType(L, InstanceTypeName(KIND_RENDER), 0, render_meta);
        out_type_hashes[KIND_NO_UNIQUE_ID] = qeScript::RegisterUserType(L, InstanceTypeName(KIND_NO_UNIQUE_ID), 0, no_id_meta);
        return 3;
    }

    class ScriptTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            qeHashEnableReverseHash(true);
            qeLog::Setup();
            WaitForLog();
            qeLog::RegisterListener(CaptureListener);
            ClearCaptured();
            qeScript::ClearLuaRefCount();
            qeScript::ContextParams params = {};
            m_Context = qeScript::NewContext(params);
            BeforeInitialize();
            qeScript::InitializeContext(m_Context);
            L = qeScript::GetLuaState(m_Context);
            RegisterTestInstanceTypes(L, m_InstanceTypes);
            m_Top = lua_gettop(L);
        }

        void TearDown() override
        {
            if (m_Context)
            {
                // Every test leaves the stack where it found it.
                EXPECT_EQ(m_Top, lua_gettop(L));
                for (TestInstance* instance : m_Instances)
                    DeleteInstance(instance);
                qeScript::FinalizeContext(m_Context);
                qeScript::DeleteContext(m_Context);
            }
            // The records outlive the state whose userdata point at them.
            for (TestInstance* instance : m_Instances)
                delete instance;
            m_Instances.clear();
            qeLog::UnregisterListener(CaptureListener);
            qeLog::Shutdown();
            qeHashEnableReverseHash(false);
        }

        // Runs before InitializeContext (extensions register here).
        virtual void BeforeInitialize() {}

        static void WaitForLog()
        {
            for (int i = 0; i < 4000 && qeLog::GetPendingCount() > 0; ++i)
                qeTime::Sleep(1000);
        }

        static void ClearCaptured()
        {
            std::lock_guard<std::mutex> lock(CapturedMutex());
            Captured().clear();
        }

        // The "SCRIPT" lines logged since the last call, at or above a severity.
        static std::vector<CapturedLine> TakeLines(qeLog::Severity minimum = qeLog::SEVERITY_DEBUG)
        {
            WaitForLog();
            std::lock_guard<std::mutex> lock(CapturedMutex());
            std::vector<CapturedLine> lines;
            for (const CapturedLine& line : Captured())
            {
                if (line.m_Domain == "SCRIPT" && line.m_Severity >= minimum)
                    lines.push_back(line);
            }
            Captured().clear();
            return lines;
        }

        static std::string Joined(const std::vector<CapturedLine>& lines)
        {
            std::string text;
            for (const CapturedLine& line : lines)
                text += line.m_Line;
            return text;
        }

        // Loads and runs a chunk through the engine's protected call; the status.
        int Run(const char* source, const char* chunk_name = "=test")
        {
            qeScript::LuaStackCheck check(L, __FILE__, __LINE__, 0);
            int status = luaL_loadbuffer(L, source, strlen(source), chunk_name);
            if (status != 0)
            {
                lua_pop(L, 1);
                return status;
            }
            return qeScript::PCall(L, 0, 0);
        }

        // Runs a chunk that must succeed; on failure the logged error is shown.
        void ExpectRun(const char* source)
        {
            int status = Run(source);
            EXPECT_EQ(0, status) << source << "\n" << Joined(TakeLines(qeLog::SEVERITY_ERROR));
        }

        // Runs a chunk that must fail; returns the body of the first ERROR line.
        std::string RunError(const char* source)
        {
            int status = Run(source);
            EXPECT_EQ(LUA_ERRRUN, status) << source;
            std::vector<CapturedLine> lines = TakeLines(qeLog::SEVERITY_ERROR);
            return lines.empty() ? std::string() : Body(lines[0]);
        }

        // Pushes a new script instance of a kind and returns its record; the
        // record lives until DeleteInstance (or the end of the test).
        TestInstance* PushInstance(InstanceKind kind, const char* socket, const char* path, const char* fragment)
        {
            TestInstance* instance = new TestInstance();
            instance->m_URL.m_Socket = qeHashString64(socket);
            instance->m_URL._reserved = 0;
            instance->m_URL.m_Path = qeHashString64(path);
            instance->m_URL.m_Fragment = qeHashString64(fragment);
            instance->m_Valid = true;
            instance->m_UniqueScriptId = qeScript::NewUniqueScriptId();
            instance->m_ContextTableRef = LUA_NOREF;
            if (kind != KIND_RENDER)
            {
                lua_newtable(L);
                instance->m_ContextTableRef = qeScript::Ref(L, LUA_REGISTRYINDEX);
            }
            *(TestInstance**)lua_newuserdata(L, sizeof(TestInstance*)) = instance;
            luaL_getmetatable(L, InstanceTypeName(kind));
            lua_setmetatable(L, -2);
            m_Instances.push_back(instance);
            return instance;
        }

        // Makes a new instance current (and leaves the stack as it was).
        TestInstance* SetCurrentInstance(InstanceKind kind = KIND_SCRIPT, const char* socket = "main",
                                         const char* path = "/instance", const char* fragment = "script")
        {
            TestInstance* instance = PushInstance(kind, socket, path, fragment);
            qeScript::SetInstance(L);
            return instance;
        }

        // What deleting the owner of a script does: its context table is
        // released and its record marked dead.
        void DeleteInstance(TestInstance* instance)
        {
            if (instance->m_ContextTableRef != LUA_NOREF)
                qeScript::Unref(L, LUA_REGISTRYINDEX, instance->m_ContextTableRef);
            instance->m_ContextTableRef = LUA_NOREF;
            instance->m_Valid = false;
        }

        // Registers a C function as a global for the scripts of a test.
        void Register(const char* name, lua_CFunction function)
        {
            lua_pushcfunction(L, function);
            lua_setglobal(L, name);
        }

        qeScript::HContext        m_Context = 0;
        lua_State*                L = 0;
        int                       m_Top = 0;
        uint32_t                  m_InstanceTypes[3] = {};
        std::vector<TestInstance*> m_Instances;
    };
}
