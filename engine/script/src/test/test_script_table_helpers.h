#pragma once
// Helpers of the table-blob tests (and of the msg tests, which check payloads):
// Lua functions over CheckTableSize/CheckTable/PushTable, raw reads of byte
// blobs in exactly sized allocations, and the independent blob writer
// tools/tableblob.py, run with Debian's interpreter.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <qesdk/script/script.h>
#include <qesdk/script/script_table.h>

namespace qeScriptTableTest
{
    inline char* Align16(void* block)
    {
        return (char*)(((uintptr_t)block + 15) & ~(uintptr_t)15);
    }

    // serialize(t) -> blob; the size pass must give exactly what the writer writes.
    inline int Lua_Serialize(lua_State* L)
    {
        uint32_t size = qeScript::CheckTableSize(L, 1);
        // Lua-owned memory: a writer error leaves nothing to free.
        char* buffer = Align16(lua_newuserdata(L, (size_t)size + 16));
        uint32_t written = qeScript::CheckTable(L, buffer, size, 1);
        if (written != size)
            return luaL_error(L, "size pass said %d bytes, the writer wrote %d", (int)size, (int)written);
        lua_pushlstring(L, buffer, written);
        return 1;
    }

    // serialize_into(t, buffer_size) -> blob written by the writer alone.
    inline int Lua_SerializeInto(lua_State* L)
    {
        uint32_t size = (uint32_t)luaL_checkinteger(L, 2);
        char* buffer = Align16(lua_newuserdata(L, (size_t)size + 16));
        uint32_t written = qeScript::CheckTable(L, buffer, size, 1);
        lua_pushlstring(L, buffer, written);
        return 1;
    }

    // size_of(t) -> the size pass alone.
    inline int Lua_SizeOf(lua_State* L)
    {
        lua_pushinteger(L, qeScript::CheckTableSize(L, 1));
        return 1;
    }

    // deserialize(blob) -> table, bytes of the root record.
    inline int Lua_Deserialize(lua_State* L)
    {
        size_t length;
        const char* blob = luaL_checklstring(L, 1, &length);
        uint32_t record = qeScript::PushTable(L, blob, (uint32_t)length);
        lua_pushinteger(L, record);
        return 2;
    }

    inline void RegisterTableFunctions(lua_State* L)
    {
        lua_register(L, "serialize", Lua_Serialize);
        lua_register(L, "serialize_into", Lua_SerializeInto);
        lua_register(L, "size_of", Lua_SizeOf);
        lua_register(L, "deserialize", Lua_Deserialize);
    }

    inline int Lua_PushTableRaw(lua_State* L)
    {
        const char* blob = (const char*)lua_touserdata(L, 1);
        uint32_t size = (uint32_t)lua_tointeger(L, 2);
        qeScript::PushTable(L, blob, size);
        return 1;
    }

    // Reads bytes from an allocation of exactly their size (so that the
    // address sanitizer sees any read past the end). On success the table
    // is left on the stack and "" returned; otherwise the error text.
    // out_address receives the address the blob was read from.
    inline std::string ReadBlob(lua_State* L, const std::string& bytes, bool keep_table = false, uintptr_t* out_address = 0)
    {
        size_t size = bytes.size();
        // A 4-aligned, exactly sized block (malloc keeps 16-byte alignment).
        char* blob = (char*)malloc(size ? size : 1);
        memcpy(blob, bytes.data(), size);
        if (out_address)
            *out_address = (uintptr_t)blob;
        lua_pushcfunction(L, Lua_PushTableRaw);
        lua_pushlightuserdata(L, blob);
        lua_pushinteger(L, (lua_Integer)size);
        std::string error;
        if (lua_pcall(L, 2, 1, 0) != 0)
        {
            error = lua_isstring(L, -1) ? lua_tostring(L, -1) : "<error is not a string>";
            lua_pop(L, 1);
        }
        else if (!keep_table)
        {
            lua_pop(L, 1);
        }
        free(blob);
        return error;
    }

    // The repository root: $QE_SOURCE_DIR, else the nearest folder above the
    // working directory that holds tools/tableblob.py.
    inline std::string SourceRoot()
    {
        const char* env = getenv("QE_SOURCE_DIR");
        if (env && *env)
            return env;
        char cwd[4096];
        if (getcwd(cwd, sizeof(cwd)) == 0)
            return ".";
        std::string dir = cwd;
        while (!dir.empty())
        {
            if (access((dir + "/tools/tableblob.py").c_str(), R_OK) == 0)
                return dir;
            size_t slash = dir.rfind('/');
            if (slash == std::string::npos || slash == 0)
                break;
            dir.resize(slash);
        }
        return ".";
    }

    // Runs a command and returns its standard output (binary safe).
    inline std::string RunCommand(const std::string& command, int* out_status)
    {
        std::string output;
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == 0)
        {
            *out_status = -1;
            return output;
        }
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0)
            output.append(chunk, n);
        *out_status = pclose(pipe);
        return output;
    }

    // The blob tools/tableblob.py writes for a JSON table description;
    // version 0 lets the tool choose (4, or 5 with a hash key).
    inline std::string ToolBlob(const std::string& json, int version = 0)
    {
        char path[] = "/tmp/qe_tableblob_XXXXXX";
        int fd = mkstemp(path);
        EXPECT_GE(fd, 0);
        if (fd < 0)
            return std::string();
        EXPECT_EQ((ssize_t)json.size(), write(fd, json.data(), json.size()));
        close(fd);
        std::string command = "/usr/bin/python3 '" + SourceRoot() + "/tools/tableblob.py'";
        if (version)
            command += " --version " + std::to_string(version);
        command += std::string(" @") + path;
        int status = 0;
        std::string blob = RunCommand(command, &status);
        unlink(path);
        EXPECT_EQ(0, status) << command << "\n" << json;
        return blob;
    }

    inline std::string Hex(const std::string& bytes)
    {
        static const char digits[] = "0123456789abcdef";
        std::string text;
        for (unsigned char c : bytes)
        {
            text += digits[c >> 4];
            text += digits[c & 15];
        }
        return text;
    }

    inline std::string FromHex(const char* hex)
    {
        std::string bytes;
        auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
        for (const char* p = hex; *p; )
        {
            if (*p == ' ')
            {
                ++p;
                continue;
            }
            bytes += (char)(value(p[0]) * 16 + value(p[1]));
            p += 2;
        }
        return bytes;
    }

    inline void AppendU16(std::string* bytes, uint16_t value) { bytes->append((const char*)&value, 2); }
    inline void AppendU32(std::string* bytes, uint32_t value) { bytes->append((const char*)&value, 4); }
    inline void AppendU64(std::string* bytes, uint64_t value) { bytes->append((const char*)&value, 8); }

    inline std::string Header(uint32_t version)
    {
        std::string bytes;
        AppendU32(&bytes, qeScript::TABLE_MAGIC);
        AppendU32(&bytes, version);
        return bytes;
    }
}
