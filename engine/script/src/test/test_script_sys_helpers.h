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

namespace qeScriptSysTest
{
    // A fresh folder under /tmp, removed with everything in it (links are
    // removed, not followed) when the scope ends.
    struct TempDir
    {
        std::string m_Path;

        TempDir()
        {
            char name[] = "/tmp/qe_script_sys_XXXXXX";
            const char* made = mkdtemp(name);
            EXPECT_NE(made, nullptr);
            m_Path = made ? made : "";
        }

        ~TempDir()
        {
            if (!m_Path.empty())
                nftw(m_Path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
        }

        std::string operator/(const std::string& relative) const
        {
            return m_Path + "/" + relative;
        }

        static int RemoveEntry(const char* path, const struct stat*, int, struct FTW*)
        {
            remove(path);
            return 0;
        }
    };

    inline void WriteFile(const std::string& path, const std::string& content)
    {
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr) << path;
        if (!content.empty())
            ASSERT_EQ(fwrite(content.data(), 1, content.size(), f), content.size());
        fclose(f);
    }

    inline std::string ReadFile(const std::string& path)
    {
        std::string out;
        FILE* f = fopen(path.c_str(), "rb");
        if (!f)
            return "<missing>";
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0)
            out.append(buffer, n);
        fclose(f);
        return out;
    }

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

    // Sets (or, for null, unsets) an environment variable until scope exit.
    struct ScopedEnv
    {
        std::string m_Name;
        std::string m_Old;
        bool        m_HadOld;

        ScopedEnv(const char* name, const char* value) : m_Name(name)
        {
            const char* old = getenv(name);
            m_HadOld = old != nullptr;
            if (old)
                m_Old = old;
            if (value)
                setenv(name, value, 1);
            else
                unsetenv(name);
        }

        ~ScopedEnv()
        {
            if (m_HadOld)
                setenv(m_Name.c_str(), m_Old.c_str(), 1);
            else
                unsetenv(m_Name.c_str());
        }
    };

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
