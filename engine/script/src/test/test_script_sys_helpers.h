#pragma once
// Fixtures of the "sys" module tests: a script context with the module, a
// private temporary folder, files written from text and environment
// variables restored at scope exit.
#include "test_script.h"

#include <dirent.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <qesdk/script/script_sys.h>
#include <qetest/files.h>

namespace qeScriptSysTest
{
    struct TempDir : qeTest::TempDir
    {
        TempDir() : qeTest::TempDir("qe_script_sys") {}
    };
    using qeTest::ReadFile;
    using qeTest::ScopedEnv;
    using qeTest::WriteFile;

    // The names in a folder, "." and ".." left out, sorted.
    inline std::vector<std::string> ListFolder(const std::string& path)
    {
        std::vector<std::string> names;
        DIR* dir = opendir(path.c_str());
        if (!dir)
            return names;
        while (struct dirent* entry = readdir(dir))
        {
            std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(dir);
        std::sort(names.begin(), names.end());
        return names;
    }

    // Lua string literal of a text (for paths put into test scripts).
    inline std::string LuaQuote(const std::string& text)
    {
        std::string out = "\"";
        for (char c : text)
        {
            if (c == '\\' || c == '"')
                out += '\\';
            out += c;
        }
        return out + "\"";
    }

    class ScriptSysTest : public qeScriptTest::ScriptTest
    {
    protected:
        void SetUp() override
        {
            ScriptTest::SetUp();
            qeScript::InitializeSys(L);
            m_Top = lua_gettop(L);
            SetGlobalString("DIR", m_Dir.m_Path);
        }

        void SetGlobalString(const char* name, const std::string& value)
        {
            lua_pushlstring(L, value.data(), value.size());
            lua_setglobal(L, name);
        }

        // Replaces the fixture's context by one made with these parameters.
        void RecreateContext(const qeScript::ContextParams& params)
        {
            for (qeScriptTest::TestInstance* instance : m_Instances)
                DeleteInstance(instance);
            qeScript::FinalizeContext(m_Context);
            qeScript::DeleteContext(m_Context);
            m_Context = qeScript::NewContext(params);
            qeScript::InitializeContext(m_Context);
            L = qeScript::GetLuaState(m_Context);
            qeScriptTest::RegisterTestInstanceTypes(L, m_InstanceTypes);
            qeScript::InitializeSys(L);
            m_Top = lua_gettop(L);
            SetGlobalString("DIR", m_Dir.m_Path);
        }

        TempDir m_Dir;
    };
}
