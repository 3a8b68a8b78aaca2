#pragma once
// Shared by the script tests: a fixture with the engine's script context, the
// "go" module, the script component type registered by hand, and scripts
// made from Lua source held in memory.
#include "test_gameobject.h"

#include <memory>

#include <qesdk/gameobject/gameobject_script.h>
#include <qesdk/gameobject/gameobject_update.h>
#include <qesdk/script/script.h>
#include <qesdk/script/script_instance.h>

#include "gameobject/comp_script.h"
#include "gameobject/gameobject_script_go.h"
#include "gameobject/gameobject_script_private.h"
#include "lua_ydf.h"

namespace qeGameObjectTest
{
    // A "lua_module" record built in memory; the strings live in the record.
    struct TestModule
    {
        qeGameObjectYDF::LuaModule m_Module;
        std::string                m_Source;
        std::string                m_Filename;

        TestModule(const std::string& source, const std::string& filename)
            : m_Source(source), m_Filename(filename)
        {
            memset((void*)&m_Module, 0, sizeof(m_Module));
            m_Module.m_Source.m_Script.m_Data = (uint8_t*)m_Source.data();
            m_Module.m_Source.m_Script.m_Count = (uint32_t)m_Source.size();
            m_Module.m_Source.m_Filename = m_Filename.c_str();
        }
    };

    // True when a captured line of any domain holds `text` (Lua errors are
    // reported by the script runtime, in its own domain).
    inline bool LoggedAnywhere(const std::string& text)
    {
        FILE* file = fopen(LogPath().c_str(), "rb");
        if (!file)
            return false;
        std::string all;
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), file)) > 0)
            all.append(buffer, n);
        fclose(file);
        return all.find(text) != std::string::npos;
    }

    class ScriptTest : public GameObjectTest
    {
    protected:
        qeScript::HContext m_Context = 0;
        lua_State*         L = 0;
        uint32_t           m_ScriptType = 0;
        HCollection        m_Collection = 0;
        int                m_Top = 0;
        std::vector<std::unique_ptr<TestModule>> m_Modules;
        std::vector<Script*>                     m_Scripts;
        std::deque<PrototypeBuilder>             m_Prototypes;

        void SetUp() override
        {
            GameObjectTest::SetUp();
            SetUpAfterRegister();
        }

        // The script context, the script type and the collection "main" (for
        // fixtures that register further types first).
        void SetUpAfterRegister()
        {
            qeScript::ContextParams params = {};
            m_Context = qeScript::NewContext(params);
            qeScript::InitializeContext(m_Context);
            L = qeScript::GetLuaState(m_Context);
            // Registers the "go" module and the script user types as well.
            InitializeScriptModule(m_Context);

            ComponentTypeCreateContext create_context;
            memset((void*)&create_context, 0, sizeof(create_context));
            create_context.m_Script = m_Context;
            create_context.m_Register = m_Register;
            ComponentType type;
            memset((void*)&type, 0, sizeof(type));
            type.m_ResourceType = (qeResource::HResourceType)0x9000;
            type.m_Name = "scriptc";
            ASSERT_EQ(RESULT_OK, CompScriptCreateType(&create_context, &type));
            m_ScriptType = GetComponentTypeCount(m_Register);
            ASSERT_EQ(RESULT_OK, RegisterComponentType(m_Register, &type));
            m_Collection = MakeCollection("main");
            ASSERT_NE(0u, m_Collection);
            m_Top = lua_gettop(L);
        }

        void TearDown() override
        {
            EXPECT_EQ(m_Top, lua_gettop(L));
            qeScript::GetInstance(L);
            EXPECT_TRUE(lua_isnil(L, -1)) << "an instance was left current";
            lua_pop(L, 1);
            if (m_Collection)
                DeleteCollection(m_Collection);
            for (Script* script : m_Scripts)
                DeleteScript(script);
            qeScript::FinalizeContext(m_Context);
            qeScript::DeleteContext(m_Context);
            GameObjectTest::TearDown();
        }

        TestModule* Module(const std::string& source, const std::string& filename = "/test.script")
        {
            m_Modules.emplace_back(new TestModule(source, filename));
            return m_Modules.back().get();
        }

        // A loaded script (null when it does not load); deleted by TearDown.
        Script* Load(const std::string& source, const std::string& filename = "/test.script")
        {
            Script* script = NewScript(L, &Module(source, filename)->m_Module);
            if (script)
                m_Scripts.push_back(script);
            return script;
        }

        // An instance with one script component "script" (and an
        // identifier). Its script takes callbacks as after its init, which
        // does not run (`live`; else it takes none before its init).
        HInstance SpawnScript(Script* script, const char* id, bool live = true)
        {
            m_Prototypes.emplace_back();
            PrototypeBuilder& builder = m_Prototypes.back();
            builder.Add(m_Register, m_ScriptType, "script");
            builder.m_Components[0].m_Resource = script;
            HInstance instance = Spawn(m_Collection, builder.Get());
            if (instance && id)
            {
                EXPECT_EQ(RESULT_OK, SetIdentifier(m_Collection, instance, id));
            }
            if (instance && live)
                InstanceOf(instance)->m_Life = SCRIPT_LIFE_LIVE;
            return instance;
        }

        ScriptInstance* InstanceOf(HInstance instance)
        {
            uint32_t type_index = 0;
            void* component = 0;
            if (GetComponent(instance, qeHashString64("script"), &type_index, &component, 0) != RESULT_OK)
                return 0;
            return (ScriptInstance*)component;
        }

        ScriptComponentWorld* World()
        {
            return (ScriptComponentWorld*)GetCollectionWorld(m_Collection, m_ScriptType);
        }

        // Runs Lua code in the global environment; "" when it ran, else the error.
        std::string Run(const std::string& code)
        {
            int top = lua_gettop(L);
            std::string error;
            if (luaL_loadstring(L, code.c_str()) != 0 || lua_pcall(L, 0, 0, 0) != 0)
            {
                error = lua_tostring(L, -1) ? lua_tostring(L, -1) : "?";
                lua_pop(L, 1);
            }
            EXPECT_EQ(top, lua_gettop(L)) << code;
            return error;
        }

        double GlobalNumber(const char* name)
        {
            lua_getglobal(L, name);
            double value = lua_tonumber(L, -1);
            lua_pop(L, 1);
            return value;
        }

        UpdateComponentsParams PassParams(const UpdateContext* context)
        {
            UpdateComponentsParams params;
            memset((void*)&params, 0, sizeof(params));
            params.m_Collection = m_Collection;
            params.m_UpdateContext = (UpdateContext*)context;
            params.m_World = World();
            params.m_Context = m_Context;
            return params;
        }
    };
}
