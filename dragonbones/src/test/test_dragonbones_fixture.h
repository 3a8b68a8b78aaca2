#pragma once
// Shared by the DragonBones tests: the hand-written fixture texts and a
// script context as the engine builds it, with the "buffer" module and the
// extension registered through the extension registry.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include <qesdk/dragonbones/dragonbones.h>
#include <qesdk/extension/extension.h>
#include <qesdk/gamesys/script_buffer.h>
#include <qesdk/gamesys/script_window.h>
#include <qesdk/script/script.h>
#include <qesdk/ylib/buffer.h>
#include <qesdk/ylib/hash.h>
#include <qetest/log_capture.h>

#include "dragonbones/runtime/armature.h"
#include "dragonbones/script_dragonbones.h"

namespace qeDragonBonesTest
{
    inline std::string ReadFixture(const char* name)
    {
        std::string text;
        FILE* file = fopen((std::string("fixtures/") + name).c_str(), "rb");
        EXPECT_TRUE(file != 0) << name;
        if (!file)
            return text;
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof(chunk), file)) > 0)
            text.append(chunk, n);
        fclose(file);
        return text;
    }

    // A Lua global holding a script-owned "buffer" of the bytes.
    inline void SetBufferGlobal(lua_State* L, const char* global, const std::string& bytes)
    {
        qeBuffer::StreamDeclaration stream = {qeHashString64("data"), qeBuffer::VALUE_TYPE_UINT8, 1, 0};
        qeBuffer::HBuffer buffer = 0;
        ASSERT_EQ(qeBuffer::RESULT_OK, qeBuffer::Create((uint32_t)bytes.size(), &stream, 1, &buffer));
        void* data = 0;
        uint32_t size = 0;
        ASSERT_EQ(qeBuffer::RESULT_OK, qeBuffer::GetBytes(buffer, &data, &size));
        memcpy(data, bytes.data(), bytes.size());
        qeScript::PushLuaBuffer(L, qeScript::LuaHBuffer(buffer, qeScript::BUFFER_OWNER_SCRIPT));
        lua_setglobal(L, global);
    }

    class DragonBonesScriptTest : public ::testing::Test
    {
    protected:
        qeScript::HContext       m_Script = 0;
        lua_State*               L = 0;
        qeExtension::InitParams  m_Params;
        std::string              m_Skeleton = ReadFixture("hero_ske.json");
        std::string              m_Atlas = ReadFixture("hero_tex.json");
        qeTest::LogCapture*      m_Log = 0;
        int                      m_InitTop = 0;       // stack top around the extension's init
        int                      m_TopAfterInit = 0;

        void SetUp() override
        {
            dragonBones::DragonBones::yDown = true;
            qeBuffer::NewContext();
            qeScript::ContextParams script_params = {};
            m_Script = qeScript::NewContext(script_params);
            qeScript::InitializeContext(m_Script);
            L = qeScript::GetLuaState(m_Script);
            qeGameSystem::ScriptModuleContext modules;
            modules.m_LuaState = L;
            qeGameSystem::ScriptBufferRegister(modules);
            m_Log = new qeTest::LogCapture();
            qeExtension::ClearExtensions();
            qeDragonBones::RegisterDragonBonesExtension();
            m_Params.m_L = L;
            m_InitTop = lua_gettop(L);
            qeExtension::Initialize(&m_Params);
            m_TopAfterInit = lua_gettop(L);
            SetBytes("SKELETON", m_Skeleton);
            SetBytes("ATLAS", m_Atlas);
        }

        void TearDown() override
        {
            Run("collectgarbage() collectgarbage()");
            qeExtension::Finalize(&m_Params);
            qeExtension::ClearExtensions();
            delete m_Log;
            qeScript::FinalizeContext(m_Script);
            qeScript::DeleteContext(m_Script);
            qeBuffer::DeleteContext();
        }

        void SetBytes(const char* global, const std::string& bytes)
        {
            SetBufferGlobal(L, global, bytes);
        }

        // Runs Lua; the error text, or "" when it ran.
        std::string Run(const std::string& code)
        {
            int top = lua_gettop(L);
            std::string error;
            if (luaL_loadstring(L, code.c_str()) != 0 || lua_pcall(L, 0, 0, 0) != 0)
            {
                error = lua_tostring(L, -1) ? lua_tostring(L, -1) : "?";
                lua_pop(L, 1);
            }
            lua_settop(L, top);
            return error;
        }

        // The value of a Lua global that is a light userdata (an instance's handle).
        void* Global(const char* name)
        {
            lua_getglobal(L, name);
            void* pointer = lua_touserdata(L, -1);
            lua_pop(L, 1);
            return pointer;
        }

        // The live instance whose handle a Lua global holds, or null.
        qeDragonBones::ArmatureInstance* InstanceIn(const char* name)
        {
            return qeDragonBones::FindInstance(Global(name));
        }

        // The value of a Lua expression as a number (NaN when it is not one).
        double Number(const std::string& expression)
        {
            int top = lua_gettop(L);
            double value = NAN;
            if (luaL_loadstring(L, ("return " + expression).c_str()) == 0 && lua_pcall(L, 0, 1, 0) == 0 && lua_isnumber(L, -1))
                value = lua_tonumber(L, -1);
            lua_settop(L, top);
            return value;
        }
    };
}
