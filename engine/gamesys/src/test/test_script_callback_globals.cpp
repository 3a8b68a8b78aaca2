// Game-object, GUI and render scripts run their chunks in one Lua state and
// take their callbacks from the globals a chunk defines. A name a script
// defines that its own type never calls (a render script's "late_update")
// must not become the callback of the next script, of another type, that
// does not define it; nor may a global a running script sets later.
#include "../../../render/src/test/test_render.h"

#include <string.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include <lua_source_ydf.h>
#include <lua_ydf.h>

#include <qesdk/gameobject/gameobject_script.h>
#include <qesdk/gui/gui.h>
#include <qesdk/render/render.h>
#include <qesdk/render/render_script.h>
#include <qesdk/script/script.h>
#include <qesdk/script/script_instance.h>

#include "test_lua_run.h"

namespace qeCallbackGlobalsTest
{
    // RUNNING stands for a callback of a script already running, which sets
    // a global of a callback's name at run time.
    enum ScriptType
    {
        GAME_OBJECT,
        GUI,
        RENDER,
        RUNNING,
    };

    const char* TypeName(ScriptType type)
    {
        switch (type)
        {
        case GAME_OBJECT: return "game-object script";
        case GUI:         return "GUI script";
        case RENDER:      return "render script";
        case RUNNING:     return "running script";
        }
        return "?";
    }

    // The names each loader reads, from the loaders' own tables.
    std::vector<std::string> OwnCallbackNames(ScriptType type)
    {
        std::vector<std::string> names;
        for (uint32_t i = 0;; ++i)
        {
            const char* name = 0;
            if (type == GAME_OBJECT)
                name = qeGameObject::GetScriptFunctionName((qeGameObject::ScriptFunction)i);
            else if (type == GUI)
                name = qeGui::GetScriptFunctionName((qeGui::ScriptFunction)i);
            else if (type == RENDER)
                name = qeRender::RenderScriptFunctionToString((qeRender::RenderScriptFunction)i);
            if (!name)
                return names;
            names.push_back(name);
        }
    }

    // One loaded script of any type.
    struct Loaded
    {
        ScriptType m_Type;
        void*      m_Script;
    };

    class CallbackGlobalsTest : public ::testing::Test
    {
    protected:
        qeGraphics::Context      m_Graphics;
        qeScript::HContext       m_Script = 0;
        lua_State*               L = 0;
        qeGui::HContext          m_Gui = 0;
        qeRender::HRenderContext m_Render = 0;
        // Loaders keep pointers into these: deques do not move their elements.
        std::deque<std::string>                   m_Texts;
        std::deque<qeGameObjectYDF::LuaModule>    m_Modules;

        void SetUp() override
        {
            qeScript::ContextParams script_params = {};
            m_Script = qeScript::NewContext(script_params);
            qeScript::InitializeContext(m_Script);
            L = qeScript::GetLuaState(m_Script);

            qeGui::NewContextParams gui_params;
            qeGui::InitNewContextParams(&gui_params);
            gui_params.m_ScriptContext = m_Script;
            m_Gui = qeGui::NewContext(&gui_params);
            ASSERT_NE(nullptr, m_Gui);

            qeRenderTest::InstallFakeDevice(qeGraphics::ADAPTER_FAMILY_OPENGL, qeRenderTest::FillWindowlessFakeTable);
            if (HasFatalFailure())
                return;
            qeRender::RenderContextParams render_params;
            render_params.m_ScriptContext = m_Script;
            render_params.m_MaxDrawCalls = 16;
            render_params.m_MaxCharacters = 256;
            render_params.m_MaxBatches = 1;
            m_Render = qeRender::NewRenderContext(&m_Graphics, render_params);
            ASSERT_NE(nullptr, m_Render);
        }

        void TearDown() override
        {
            if (m_Render)
                qeRender::DeleteRenderContext(m_Render, m_Script);
            qeGui::DeleteContext(m_Gui, m_Script);
            qeScript::FinalizeContext(m_Script);
            qeScript::DeleteContext(m_Script);
            qeGraphics::ResetAdapterRegistryForTesting();
        }

        // A source of `text` named after the type's file extension; its
        // bytes live as long as the fixture.
        qeScriptYDF::LuaSource* Source(ScriptType type, const std::string& text)
        {
            static const char* const FILE_NAMES[] = {"/main/a.script", "/main/a.gui_script", "/main/a.render_script", "/main/a.lua"};
            m_Texts.push_back(text);
            m_Modules.emplace_back();
            qeGameObjectYDF::LuaModule* module = &m_Modules.back();
            memset((void*)module, 0, sizeof(*module));
            module->m_Source.m_Script.m_Data = (uint8_t*)m_Texts.back().data();
            module->m_Source.m_Script.m_Count = (uint32_t)m_Texts.back().size();
            module->m_Source.m_Filename = FILE_NAMES[type];
            return &module->m_Source;
        }

        // Loads `text` as a script of the type (RUNNING runs it as a
        // running script's code would); m_Script is null when it failed.
        Loaded Load(ScriptType type, const std::string& text)
        {
            Loaded loaded = {type, 0};
            qeScriptYDF::LuaSource* source = Source(type, text);
            switch (type)
            {
            case GAME_OBJECT:
                // The source is the first field of its module record.
                loaded.m_Script = qeGameObject::NewScript(L, &m_Modules.back());
                break;
            case GUI:
            {
                qeGui::HScript script = qeGui::NewScript(m_Gui);
                if (qeGui::SetScript(script, source) == qeGui::RESULT_OK)
                    loaded.m_Script = script;
                else
                    qeGui::DeleteScript(script);
                break;
            }
            case RENDER:
                loaded.m_Script = qeRender::NewRenderScript(m_Render, source);
                break;
            case RUNNING:
            {
                std::string error = qeGameSystemTest::RunLua(L, text);
                EXPECT_EQ("", error);
                loaded.m_Script = error.empty() ? (void*)this : 0;
                break;
            }
            }
            return loaded;
        }

        void Delete(const Loaded& loaded)
        {
            if (!loaded.m_Script)
                return;
            if (loaded.m_Type == GAME_OBJECT)
                qeGameObject::DeleteScript((qeGameObject::Script*)loaded.m_Script);
            else if (loaded.m_Type == GUI)
                qeGui::DeleteScript((qeGui::HScript)loaded.m_Script);
            else if (loaded.m_Type == RENDER)
                qeRender::DeleteRenderScript(m_Render, (qeRender::HRenderScript)loaded.m_Script);
        }

        // The loaded script holds a callback of that name: the engine would
        // call it (a name its type does not call, it never holds).
        static bool Holds(const Loaded& loaded, const std::string& name)
        {
            std::vector<std::string> names = OwnCallbackNames(loaded.m_Type);
            for (uint32_t i = 0; i < names.size(); ++i)
            {
                if (names[i] != name)
                    continue;
                if (loaded.m_Type == GAME_OBJECT)
                    return qeGameObject::HasScriptFunction((qeGameObject::Script*)loaded.m_Script, (qeGameObject::ScriptFunction)i);
                if (loaded.m_Type == GUI)
                    return qeGui::HasScriptFunction((qeGui::HScript)loaded.m_Script, (qeGui::ScriptFunction)i);
                if (loaded.m_Type == RENDER)
                    return qeRender::HasRenderScriptFunction((qeRender::HRenderScript)loaded.m_Script, (qeRender::RenderScriptFunction)i);
            }
            return false;
        }

        // The callback names of every type that are still set as globals.
        std::string CallbackGlobalsLeft()
        {
            std::string left;
            for (uint32_t i = 0; i < qeScript::GetCallbackGlobalCount(); ++i)
            {
                lua_getglobal(L, qeScript::GetCallbackGlobalName(i));
                if (!lua_isnil(L, -1))
                    left += std::string(left.empty() ? "" : ", ") + qeScript::GetCallbackGlobalName(i);
                lua_pop(L, 1);
            }
            return left;
        }
    };

    TEST_F(CallbackGlobalsTest, ANameTheFirstScriptDefinedIsNoCallbackOfTheNextScript)
    {
        struct Case
        {
            ScriptType  m_First;
            const char* m_Name;
            ScriptType  m_Second;
        };
        const Case cases[] = {
            // Names a render script's type never calls.
            {RENDER, "final", GAME_OBJECT},
            {RENDER, "late_update", GAME_OBJECT},
            {RENDER, "fixed_update", GAME_OBJECT},
            {RENDER, "on_input", GAME_OBJECT},
            {RENDER, "final", GUI},
            {RENDER, "on_input", GUI},
            // Names a GUI script's type never calls.
            {GUI, "fixed_update", GAME_OBJECT},
            {GUI, "late_update", GAME_OBJECT},
            // A global a running script set, of any callback's name.
            {RUNNING, "late_update", GAME_OBJECT},
            {RUNNING, "on_input", GUI},
            {RUNNING, "on_message", RENDER},
            {RUNNING, "init", GAME_OBJECT},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::string(TypeName(c.m_First)) + " defining " + c.m_Name + ", then a " + TypeName(c.m_Second));
            Loaded first = Load(c.m_First, "function init(self) end\nfunction " + std::string(c.m_Name) + "(self) ran = true end\n");
            ASSERT_NE(nullptr, first.m_Script);
            if (c.m_First != RUNNING)
            {
                EXPECT_EQ("", CallbackGlobalsLeft()) << "after the first";
            }

            // "update" is a callback of every type: the second script does
            // define something.
            Loaded second = Load(c.m_Second, "function update(self) end\n");
            ASSERT_NE(nullptr, second.m_Script);
            EXPECT_TRUE(Holds(second, "update"));
            EXPECT_FALSE(Holds(second, c.m_Name));
            EXPECT_EQ("", CallbackGlobalsLeft()) << "after the second";
            Delete(second);
            Delete(first);
        }
    }

    // What every loader clears covers what each of them reads, so a name
    // added to one type is cleared for the others too.
    TEST(CallbackGlobalNames, CoverTheCallbacksOfEveryScriptType)
    {
        std::vector<std::string> all;
        for (uint32_t i = 0; qeScript::GetCallbackGlobalName(i); ++i)
            all.push_back(qeScript::GetCallbackGlobalName(i));
        EXPECT_EQ(qeScript::GetCallbackGlobalCount(), all.size());
        for (ScriptType type : {GAME_OBJECT, GUI, RENDER})
        {
            std::vector<std::string> own = OwnCallbackNames(type);
            EXPECT_FALSE(own.empty()) << TypeName(type);
            for (const std::string& name : own)
            {
                EXPECT_NE(all.end(), std::find(all.begin(), all.end(), name)) << TypeName(type) << ": " << name;
            }
        }
    }
}
