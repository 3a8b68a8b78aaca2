// Arbitrary bytes read as a serialised Lua table (a save file or a message
// payload). Reading must end in a table or a Lua error, never read past the
// input; whatever reads must write again with a size pass that matches the
// writer exactly, and the written blob must read back.
#include <stdint.h>
#include <stdlib.h>

#include <qesdk/script/script.h>
#include <qesdk/script/script_table.h>
#include <qesdk/script/script_vmath.h>

#include "quiet_log.h"

namespace
{
    // Hash values read from the input are cached by the context for its
    // lifetime: a fresh context now and then keeps memory bounded.
    const uint32_t RUNS_PER_CONTEXT = 2048;

    qeScript::HContext g_Context = 0;
    uint32_t           g_Runs = 0;

    void Check(bool condition)
    {
        if (!condition)
            abort();
    }

    lua_State* GetState()
    {
        if (g_Context && g_Runs++ >= RUNS_PER_CONTEXT)
        {
            qeScript::FinalizeContext(g_Context);
            qeScript::DeleteContext(g_Context);
            g_Context = 0;
        }
        if (g_Context == 0)
        {
            qeScript::ContextParams params = {};
            g_Context = qeScript::NewContext(params);
            qeScript::InitializeContext(g_Context);
            qeScript::InitializeVmath(qeScript::GetLuaState(g_Context));
            g_Runs = 0;
        }
        return qeScript::GetLuaState(g_Context);
    }

    int Exercise(lua_State* L)
    {
        const char* data = (const char*)lua_touserdata(L, 1);
        uint32_t size = (uint32_t)lua_tointeger(L, 2);
        uint32_t record = qeScript::PushTable(L, data, size);
        Check((uint64_t)record + sizeof(qeScript::TableHeader) <= size);
        int table = lua_gettop(L);

        uint32_t blob_size = qeScript::CheckTableSize(L, table);
        char* buffer = (char*)(((uintptr_t)lua_newuserdata(L, (size_t)blob_size + 16) + 15) & ~(uintptr_t)15);
        uint32_t written = qeScript::CheckTable(L, buffer, blob_size, table);
        Check(written == blob_size);

        // The copy may walk in another order (and so pad differently); it must
        // read whole and write again.
        uint32_t again = qeScript::PushTable(L, buffer, written);
        Check(again + sizeof(qeScript::TableHeader) == written);
        uint32_t copy_size = qeScript::CheckTableSize(L, -1);
        char* copy = (char*)(((uintptr_t)lua_newuserdata(L, (size_t)copy_size + 16) + 15) & ~(uintptr_t)15);
        Check(qeScript::CheckTable(L, copy, copy_size, -2) == copy_size);
        return 0;
    }
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    (void)argc;
    (void)argv;
    qeFuzz::SilenceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    lua_State* L = GetState();
    int top = lua_gettop(L);   // the context's own slot stays
    static const uint8_t empty = 0;
    lua_pushcfunction(L, Exercise);
    lua_pushlightuserdata(L, (void*)(size ? data : &empty));
    lua_pushinteger(L, (lua_Integer)size);
    lua_pcall(L, 2, 0, 0);
    lua_settop(L, top);
    return 0;
}
