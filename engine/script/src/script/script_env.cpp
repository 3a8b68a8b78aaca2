// The globals the context replaces or adds: print and pprint (through the
// log, severity USER_DEBUG), math.random and math.randomseed (one 32-bit
// linear congruential generator per context).
#include <qesdk/script/script.h>
#include "script/script_private.h"

#include <math.h>
#include <new>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <qesdk/ylib/hashtable.h>
#include <qesdk/ylib/log.h>
#include "ylib/dstrings.h"
#include "ylib/pprint.h"

namespace qeScript
{
    // One log line: the log's own line limit plus the terminator.
    static const uint32_t PRINT_BUFFER_SIZE = 3952;

    static const char PPRINT_SET_METATABLE[] = "__qe_pprint_set";

    // Native stack kept free under a tostring call of print or pprint: room
    // for the error that refuses the call, the message handler (which runs
    // where the error is raised) and its log line.
    static const size_t NATIVE_STACK_RESERVE = 256 * 1024;

    // ---------------------------------------------------------------------
    // print

    // The lowest frame address from which this thread may still call
    // tostring; 0 when its stack is unknown (then nothing is refused).
    static uintptr_t NativeStackFloor()
    {
        static thread_local bool known = false;
        static thread_local uintptr_t floor = 0;
        if (!known)
        {
            known = true;
            pthread_attr_t attributes;
            if (pthread_getattr_np(pthread_self(), &attributes) == 0)
            {
                void* low = 0;
                size_t size = 0;
                if (pthread_attr_getstack(&attributes, &low, &size) == 0 && low != 0)
                {
                    size_t reserve = size / 4 < NATIVE_STACK_RESERVE ? size / 4 : NATIVE_STACK_RESERVE;
                    floor = (uintptr_t)low + reserve;
                }
                pthread_attr_destroy(&attributes);
            }
        }
        return floor;
    }

    // Pushes tostring(value at index) through the tostring function at
    // tostring_index and returns its text; raises when it is not a string.
    //
    // A __tostring may call print or pprint again, and so on without end:
    // each round costs native stack that Lua does not count. The rounds are
    // bounded by the native stack itself rather than by a counter, because
    // an error unwinds them (through an unprotected call) without telling
    // anyone, and a counter would drift with each such error.
    static const char* PushToString(lua_State* L, int tostring_index, int index)
    {
        if ((uintptr_t)__builtin_frame_address(0) <= NativeStackFloor())
            RaiseError(L, "'tostring' nests too deeply in 'print'");
        lua_pushvalue(L, tostring_index);
        lua_pushvalue(L, index);
        lua_call(L, 1, 1);
        const char* text = lua_tostring(L, -1);
        if (text == 0)
            RaiseError(L, "'tostring' must return a string to 'print'");
        return text;
    }

    static int Script_Print(lua_State* L)
    {
        int n = lua_gettop(L);
        lua_getfield(L, LUA_GLOBALSINDEX, "tostring");
        int tostring_index = n + 1;
        char buffer[PRINT_BUFFER_SIZE];
        buffer[0] = 0;
        for (int i = 1; i <= n; ++i)
        {
            const char* text = PushToString(L, tostring_index, i);
            if (i > 1)
                qeStrAppend(buffer, "\t", sizeof(buffer));
            qeStrAppend(buffer, text, sizeof(buffer));
            lua_pop(L, 1);
        }
        qeLogUserDebug("%s", buffer);
        return 0;
    }

    // ---------------------------------------------------------------------
    // pprint

    // The tables being printed, keyed by their identity. The set lives inside
    // a Lua userdata whose finalizer frees its storage, so an error raised by a
    // tostring call half-way leaves nothing behind on the C heap or stack.
    typedef qeHashTable<uintptr_t, bool> PrintSet;

    static int PrintSet_gc(lua_State* L)
    {
        PrintSet* set = (PrintSet*)lua_touserdata(L, 1);
        set->~PrintSet();
        new (set) PrintSet();
        return 0;
    }

    static PrintSet* PushPrintSet(lua_State* L)
    {
        PrintSet* set = new (lua_newuserdata(L, sizeof(PrintSet))) PrintSet();
        luaL_getmetatable(L, PPRINT_SET_METATABLE);
        lua_setmetatable(L, -2);
        return set;
    }

    static void AddToPrintSet(PrintSet* set, uintptr_t table)
    {
        if (set->Full())
        {
            uint32_t capacity = 2 * set->Capacity() + 20;
            set->SetCapacity(capacity / 3, capacity);
        }
        set->Put(table, true);
    }

    static void PrintValue(lua_State* L, qePPrint::Printer* printer, PrintSet* set, int tostring_index, int index);

    // Once the text fills the buffer, whatever follows would be cut: the walk
    // stops there, which also bounds the recursion for deeply nested tables.
    static inline bool PrinterFull(const qePPrint::Printer* printer)
    {
        return printer->m_Cursor >= printer->m_BufferSize - 1;
    }

    static void PrintTable(lua_State* L, qePPrint::Printer* printer, PrintSet* set, int tostring_index, int index)
    {
        if (PrinterFull(printer))
            return;
        // Each nesting level keeps a key, a value and a text on the stack.
        luaL_checkstack(L, 4, "pprint");
        uintptr_t table = (uintptr_t)lua_topointer(L, index);
        if (set->Get(table))
        {
            printer->Print("{ ... } --[[%p]]", (const void*)table);
            return;
        }
        AddToPrintSet(set, table);
        lua_pushnil(L);
        if (lua_next(L, index) == 0)
        {
            printer->Print("{ } --[[%p]]", (const void*)table);
            set->Erase(table);
            return;
        }
        lua_pop(L, 2);

        printer->Print("{ --[[%p]]", (const void*)table);
        printer->Indent(2);
        bool first = true;
        lua_pushnil(L);
        while (lua_next(L, index) != 0)
        {
            if (PrinterFull(printer))
            {
                lua_pop(L, 2);
                break;
            }
            int top = lua_gettop(L);
            printer->Print("%s\n", first ? "" : ",");
            first = false;
            const char* key = PushToString(L, tostring_index, top - 1);
            printer->Print("%s = ", key);
            lua_pop(L, 1);
            PrintValue(L, printer, set, tostring_index, top);
            lua_pop(L, 1);
        }
        printer->Indent(-2);
        printer->Print("\n");
        printer->Print("}");
        set->Erase(table);
    }

    static void PrintValue(lua_State* L, qePPrint::Printer* printer, PrintSet* set, int tostring_index, int index)
    {
        int type = lua_type(L, index);
        if (type == LUA_TTABLE)
        {
            PrintTable(L, printer, set, tostring_index, index);
        }
        else if (type == LUA_TSTRING)
        {
            printer->Print("\"%s\"", lua_tostring(L, index));
        }
        else
        {
            printer->Print("%s", PushToString(L, tostring_index, index));
            lua_pop(L, 1);
        }
    }

    static int Script_PPrint(lua_State* L)
    {
        int n = lua_gettop(L);
        lua_getfield(L, LUA_GLOBALSINDEX, "tostring");
        int tostring_index = n + 1;
        PrintSet* set = PushPrintSet(L);
        char buffer[PRINT_BUFFER_SIZE];
        qePPrint::Printer printer;
        printer.Init(buffer, (int32_t)sizeof(buffer));
        for (int i = 1; i <= n; ++i)
        {
            const char* separator = i < n ? ",\n" : "";
            set->Clear();
            if (lua_type(L, i) == LUA_TTABLE)
            {
                if (i == 1)
                    printer.Print("\n");
                PrintTable(L, &printer, set, tostring_index, i);
                printer.Print("%s", separator);
            }
            else
            {
                printer.Print("%s%s", PushToString(L, tostring_index, i), separator);
                lua_pop(L, 1);
            }
        }
        qeLogUserDebug("%s", buffer);
        // Free the set's storage now rather than at the next collection.
        set->~PrintSet();
        new (set) PrintSet();
        return 0;
    }

    void InitializePrint(lua_State* L)
    {
        QE_LUA_STACK_CHECK(L, 0);
        luaL_newmetatable(L, PPRINT_SET_METATABLE);
        lua_pushcfunction(L, PrintSet_gc);
        lua_setfield(L, -2, "__gc");
        lua_pop(L, 1);

        lua_pushcfunction(L, Script_Print);
        lua_setfield(L, LUA_GLOBALSINDEX, "print");
        lua_pushcfunction(L, Script_PPrint);
        lua_setfield(L, LUA_GLOBALSINDEX, "pprint");
    }

    // ---------------------------------------------------------------------
    // math.random, math.randomseed

    // Used only if a script calls math.random after its context was finalized.
    static uint32_t g_DetachedRandomState = 2531011;

    static inline uint32_t* GetRandomState(lua_State* L)
    {
        HContext context = (HContext)lua_touserdata(L, lua_upvalueindex(1));
        return context->m_RandomState ? context->m_RandomState : &g_DetachedRandomState;
    }

    static int Script_Random(lua_State* L)
    {
        // The draw comes first: a call that fails still advances the state.
        uint32_t* state = GetRandomState(L);
        *state = *state * 214013u + 2531011u;
        double r = (double)((*state >> 16) & 0x7fff) / 32768.0;
        switch (lua_gettop(L))
        {
            case 0:
                lua_pushnumber(L, r);
                return 1;
            case 1:
            {
                lua_Integer m = luaL_checkinteger(L, 1);
                luaL_argcheck(L, m >= 1, 1, "interval is empty");
                lua_pushnumber(L, floor(r * (double)m) + 1.0);
                return 1;
            }
            case 2:
            {
                lua_Integer m = luaL_checkinteger(L, 1);
                lua_Integer n = luaL_checkinteger(L, 2);
                luaL_argcheck(L, m <= n, 2, "interval is empty");
                lua_pushnumber(L, floor(r * ((double)n - (double)m + 1.0)) + (double)m);
                return 1;
            }
            default:
            {
                LuaStackCheck check(L, __FILE__, __LINE__, 0);
                return check.Error("wrong number of arguments");
            }
        }
    }

    static int Script_RandomSeed(lua_State* L)
    {
        uint32_t* state = GetRandomState(L);
        uint32_t seed = (uint32_t)luaL_checkinteger(L, 1);
        *state = seed * 214013u + 2531011u;
        return 0;
    }

    void InitializeRandom(HContext context)
    {
        lua_State* L = context->m_LuaState;
        QE_LUA_STACK_CHECK(L, 0);
        uint32_t* state = (uint32_t*)malloc(sizeof(uint32_t));
        QE_ASSERT(state != 0);
        // One step from 0: the same state as after math.randomseed(0).
        *state = 0u * 214013u + 2531011u;
        context->m_RandomState = state;
        lua_pushlightuserdata(L, state);
        lua_setfield(L, LUA_GLOBALSINDEX, "__random_seed");

        lua_getfield(L, LUA_GLOBALSINDEX, "math");
        lua_pushlightuserdata(L, context);
        lua_pushcclosure(L, Script_Random, 1);
        lua_setfield(L, -2, "random");
        lua_pushlightuserdata(L, context);
        lua_pushcclosure(L, Script_RandomSeed, 1);
        lua_setfield(L, -2, "randomseed");
        lua_pop(L, 1);
    }
}
