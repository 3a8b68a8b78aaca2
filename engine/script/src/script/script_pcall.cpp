// Protected calls into Lua, the message handler that captures the traceback,
// and the stack walker shared with the crash handler.
#include <qesdk/script/script_pcall.h>
#include "script/script_private.h"

#include <string.h>

#include <qesdk/ylib/log.h>
#include "ylib/dstrings.h"

namespace qeScript
{
    static const char TRACEBACK_HEADER[]    = "stack traceback:\n";
    static const char TRACEBACK_MARKER[]    = "  ...\n";
    static const char TRACEBACK_TRUNCATED[] = "  ... (traceback truncated)\n";
    static const uint32_t TRUNCATED_LENGTH  = sizeof(TRACEBACK_TRUNCATED) - 1;   // 28
    static const uint32_t TRACEBACK_BUFFER_SIZE = 8192;

    // Levels written before the marker, and after it.
    static const int FIRST_LEVELS = 11;
    static const int LAST_LEVELS  = 10;

    // The message handler is kept in the registry, so that a protected call
    // does not create a new C closure every time: under this address for any
    // state, and under an integer reference (the fastest lookup) for the main
    // thread of the initialised context.
    static const char g_ErrorHandlerKey = 0;
    static lua_State* g_ErrorHandlerState = 0;
    static int        g_ErrorHandlerRef = LUA_NOREF;

    // The context also keeps the same handler in the first stack slot of its
    // main thread for the state's whole life, so that a call made at the base
    // level (every engine callback: init, update, on_message, timers) passes
    // that index to lua_pcall instead of fetching the handler and shifting it
    // under the function each time. The slot is trusted only while it holds
    // that very closure (the registry keeps it alive, so its address cannot
    // be taken by another object): a coroutine, a C function's own frame or
    // a stack that was emptied take the general path.
    static const int   ERROR_HANDLER_SLOT = 1;
    static const void* g_ErrorHandlerSlot = 0;   // the closure in the slot of g_ErrorHandlerState, or null

    // Asking the Lua API whether the slot still holds the handler costs about
    // as much as everything else a protected call adds (two calls through an
    // index lookup that is not inlined). The check reads the slot directly
    // instead: the frame base and top of the running state, and the slot's
    // 64-bit value compared bit for bit with the handler's (type tag and
    // address, so only that very closure matches). The offsets are those of
    // LuaJIT's state record with 64-bit values; RegisterErrorHandler checks
    // them against the API on the live state, and a build where they differ
    // keeps the API check.
    static const size_t STATE_BASE_OFFSET = 0x20;            // TValue* base: slot 1 of the running frame
    static const size_t STATE_TOP_OFFSET  = 0x28;            // TValue* top: the first free slot
    static const uint64_t VALUE_POINTER_MASK = (1ull << 47) - 1;   // the object address in a 64-bit value
    static bool     g_DirectSlotCheck = false;
    static uint64_t g_ErrorHandlerValue = 0;   // the slot's value while it holds the handler

    static inline const uint64_t* ReadStateSlotPointer(lua_State* L, size_t offset)
    {
        const uint64_t* pointer;
        memcpy(&pointer, (const char*)L + offset, sizeof(pointer));
        return pointer;
    }

    // The stack holds exactly the handler, at base level: the record must
    // show it there, and follow a push and a pop.
    static bool StateLayoutMatches(lua_State* L)
    {
        const uint64_t* base = ReadStateSlotPointer(L, STATE_BASE_OFFSET);
        const uint64_t* top = ReadStateSlotPointer(L, STATE_TOP_OFFSET);
        if (base == 0 || top != base + 1 || (base[0] & VALUE_POINTER_MASK) != (uintptr_t)lua_topointer(L, ERROR_HANDLER_SLOT))
            return false;
        lua_pushnil(L);
        bool pushed = ReadStateSlotPointer(L, STATE_BASE_OFFSET) == base && ReadStateSlotPointer(L, STATE_TOP_OFFSET) == base + 2;
        lua_pop(L, 1);
        return pushed && ReadStateSlotPointer(L, STATE_TOP_OFFSET) == base + 1;
    }

    static inline bool SlotHoldsHandler(lua_State* L)
    {
        if (!g_DirectSlotCheck)
            return lua_topointer(L, ERROR_HANDLER_SLOT) == g_ErrorHandlerSlot;
        const uint64_t* base = ReadStateSlotPointer(L, STATE_BASE_OFFSET);
        return base < ReadStateSlotPointer(L, STATE_TOP_OFFSET) && *base == g_ErrorHandlerValue;
    }

    // ---------------------------------------------------------------------
    // Traceback text

    int32_t FormatStackFrame(const lua_Debug* frame, char* buffer, uint32_t size)
    {
        if (frame->namewhat && *frame->namewhat)
            return qeFormatString(buffer, size, "  %s:%d: in function %s\n", frame->short_src, frame->currentline, frame->name);
        if (frame->what && (frame->what[0] == 'C' || frame->what[0] == 't'))
            return qeFormatString(buffer, size, "  %s:%d: ?\n", frame->short_src, frame->currentline);
        if (frame->what && frame->what[0] == 'm')
            return qeFormatString(buffer, size, "  %s:%d: in main chunk\n", frame->short_src, frame->currentline);
        return qeFormatString(buffer, size, "  %s:%d: in function <%s:%d>\n", frame->short_src, frame->currentline,
                              frame->short_src, frame->linedefined);
    }

    // Writes one line (a frame, or the text when frame is null) under the
    // truncation rule: a line must leave room for the truncation line.
    static void WriteTracebackLine(TracebackWriter* writer, const lua_Debug* frame, const char* text)
    {
        if (writer->m_Remaining > TRUNCATED_LENGTH)
        {
            uint32_t room = writer->m_Remaining - TRUNCATED_LENGTH;
            int32_t length = frame ? FormatStackFrame(frame, writer->m_Cursor, room)
                                   : qeFormatString(writer->m_Cursor, room, "%s", text);
            if (length >= 0)
            {
                writer->m_Cursor += length;
                writer->m_Remaining -= (uint32_t)length;
                return;
            }
        }
        if (writer->m_Remaining > 0)
        {
            size_t length = qeStrCopy(writer->m_Cursor, TRACEBACK_TRUNCATED, writer->m_Remaining);
            uint32_t written = length < writer->m_Remaining ? (uint32_t)length : writer->m_Remaining - 1;
            writer->m_Cursor += written;
            writer->m_Remaining -= written;
        }
        writer->m_Truncated = true;
    }

    void TracebackWriterCallback(lua_State* thread, lua_Debug* frame, void* user_data)
    {
        TracebackWriter* writer = (TracebackWriter*)user_data;
        if (writer->m_Truncated)
            return;
        if (writer->m_PendingHeader)
        {
            writer->m_PendingHeader = false;
            WriteTracebackLine(writer, 0, writer->m_Header);
            if (writer->m_Truncated)
                return;
        }
        WriteTracebackLine(writer, frame, TRACEBACK_MARKER);
    }

    static void InitWriter(TracebackWriter* writer, const char* header, char* buffer, uint32_t size)
    {
        writer->m_PendingHeader = true;
        writer->m_Truncated = false;
        writer->m_Header = header;
        writer->m_Cursor = buffer;
        writer->m_Remaining = size;
        buffer[0] = 0;
    }

    // ---------------------------------------------------------------------
    // Stack walking

    lua_State* GetThread(lua_State* L, int* out_offset)
    {
        if (lua_isthread(L, 1))
        {
            *out_offset = 1;
            return lua_tothread(L, 1);
        }
        *out_offset = 0;
        return L;
    }

    void ForEachStackFrame(lua_State* L, const char* options, StackFrameCallback callback, void* user_data)
    {
        int arg;
        lua_State* thread = GetThread(L, &arg);
        int level;
        if (lua_isnumber(L, arg + 2))
        {
            level = (int)lua_tointeger(L, arg + 2);
            lua_pop(L, 1);
        }
        else
        {
            level = thread == L ? 1 : 0;
        }
        if (lua_gettop(L) > arg && !lua_isstring(L, arg + 1))
            return;

        lua_Debug frame;
        lua_Debug probe;
        bool first_part = true;
        while (lua_getstack(thread, level, &frame))
        {
            if (first_part && level + 1 > FIRST_LEVELS + 1)
            {
                first_part = false;
                if (lua_getstack(thread, level + FIRST_LEVELS, &probe))
                {
                    callback(thread, 0, user_data);
                    ++level;
                    while (lua_getstack(thread, level + LAST_LEVELS, &probe))
                        ++level;
                    continue;
                }
            }
            if (lua_getinfo(thread, options, &frame))
                callback(thread, &frame, user_data);
            ++level;
        }
    }

    void GetLuaTraceback(lua_State* L, const char* header, char* buffer, uint32_t size)
    {
        if (size == 0)
            return;
        TracebackWriter writer;
        InitWriter(&writer, header, buffer, size);
        ForEachStackFrame(L, "Sln", TracebackWriterCallback, &writer);
    }

    bool GetLuaFunctionInfo(lua_State* L, int index, LuaFunctionInfo* out)
    {
        lua_Debug frame;
        lua_pushvalue(L, index);
        if (!lua_getinfo(L, ">Sn", &frame))
            return false;
        out->m_FileName = frame.source && frame.source[0] ? frame.source + 1 : "";
        out->m_LineNumber = frame.linedefined;
        out->m_OptionalName = frame.name;
        return true;
    }

    // ---------------------------------------------------------------------
    // The message handler

    int BacktraceErrorHandler(lua_State* L)
    {
        lua_createtable(L, 0, 2);

        // An error value that is not text reads as its type name in
        // parentheses, unless it defines its own text through __tostring.
        int type = lua_type(L, 1);
        if (type != LUA_TSTRING && type != LUA_TNUMBER)
        {
            int base = lua_gettop(L);
            bool converted = false;
            if (luaL_getmetafield(L, 1, "__tostring"))
            {
                lua_pop(L, 1);
                lua_pushliteral(L, "tostring");
                lua_rawget(L, LUA_GLOBALSINDEX);
                if (lua_isfunction(L, -1))
                {
                    lua_pushvalue(L, 1);
                    if (lua_pcall(L, 1, 1, 0) == 0)
                    {
                        int result = lua_type(L, -1);
                        converted = result == LUA_TSTRING || result == LUA_TNUMBER;
                    }
                }
            }
            if (!converted)
            {
                lua_settop(L, base);
                lua_pushfstring(L, "(%s)", luaL_typename(L, 1));
            }
            lua_replace(L, 1);
            lua_settop(L, base);
        }

        char buffer[TRACEBACK_BUFFER_SIZE];
        TracebackWriter writer;
        InitWriter(&writer, TRACEBACK_HEADER, buffer, sizeof(buffer));
        ForEachStackFrame(L, "Sln", TracebackWriterCallback, &writer);

        lua_pushvalue(L, 1);
        lua_setfield(L, 2, "error");
        lua_pushstring(L, buffer);
        lua_setfield(L, 2, "traceback");
        lua_pushvalue(L, 2);
        return 1;
    }

    void RegisterErrorHandler(lua_State* L)
    {
        bool keep_in_slot = lua_gettop(L) == 0;
        lua_pushcfunction(L, BacktraceErrorHandler);
        lua_pushlightuserdata(L, (void*)&g_ErrorHandlerKey);
        lua_pushvalue(L, -2);
        lua_rawset(L, LUA_REGISTRYINDEX);
        lua_pushvalue(L, -1);
        g_ErrorHandlerRef = luaL_ref(L, LUA_REGISTRYINDEX);
        g_ErrorHandlerState = L;
        g_ErrorHandlerSlot = keep_in_slot ? lua_topointer(L, ERROR_HANDLER_SLOT) : 0;
        g_DirectSlotCheck = keep_in_slot && StateLayoutMatches(L);
        g_ErrorHandlerValue = g_DirectSlotCheck ? *ReadStateSlotPointer(L, STATE_BASE_OFFSET) : 0;
        if (!keep_in_slot)
            lua_pop(L, 1);
    }

    bool HandlerSlotIsReadDirectly()
    {
        return g_DirectSlotCheck;
    }

    void UnregisterErrorHandler(lua_State* L)
    {
        if (g_ErrorHandlerState != L)
            return;
        luaL_unref(L, LUA_REGISTRYINDEX, g_ErrorHandlerRef);
        g_ErrorHandlerState = 0;
        g_ErrorHandlerRef = LUA_NOREF;
        g_ErrorHandlerSlot = 0;
        g_DirectSlotCheck = false;
        g_ErrorHandlerValue = 0;
    }

    static inline void PushErrorHandler(lua_State* L)
    {
        if (L == g_ErrorHandlerState)
        {
            lua_rawgeti(L, LUA_REGISTRYINDEX, g_ErrorHandlerRef);
            return;
        }
        lua_pushlightuserdata(L, (void*)&g_ErrorHandlerKey);
        lua_rawget(L, LUA_REGISTRYINDEX);
        if (lua_type(L, -1) == LUA_TFUNCTION)
            return;
        lua_pop(L, 1);
        lua_pushcfunction(L, BacktraceErrorHandler);
        lua_pushlightuserdata(L, (void*)&g_ErrorHandlerKey);
        lua_pushvalue(L, -2);
        lua_rawset(L, LUA_REGISTRYINDEX);
    }

    // Reads a field of the handler's result as text; null when it is not a
    // string or number (also when the result is not a table at all).
    static const char* GetResultField(lua_State* L, int result, const char* name)
    {
        if (lua_type(L, result) != LUA_TTABLE)
        {
            lua_pushnil(L);
            return 0;
        }
        lua_pushstring(L, name);
        lua_rawget(L, result);
        int type = lua_type(L, -1);
        if (type != LUA_TSTRING && type != LUA_TNUMBER)
            return 0;
        return lua_tostring(L, -1);
    }

    // ---------------------------------------------------------------------
    // Protected calls

    // Logs a failed call and hands it to debug.__error_handler. The error value
    // is on top; it is popped together with everything pushed here.
    __attribute__((noinline, cold)) static void ReportError(lua_State* L, int status, bool in_error_handler)
    {
        int result = lua_gettop(L);
        if (status == LUA_ERRMEM)
        {
            qeLogError("Lua memory allocation error.");
            lua_settop(L, result - 1);
            return;
        }

        const char* error = GetResultField(L, result, "error");
        const char* traceback = GetResultField(L, result, "traceback");
        const char* error_text = error ? error : "(error value could not be converted to string)";
        const char* traceback_text = traceback ? traceback : "(traceback unavailable)";
        if (in_error_handler)
        {
            qeLogError("In error handler: %s%s", error_text, traceback_text);
            lua_settop(L, result - 1);
            return;
        }

        qeLogError("%s\n%s", error_text, traceback_text);
        lua_pushliteral(L, "debug");
        lua_rawget(L, LUA_GLOBALSINDEX);
        if (lua_type(L, -1) == LUA_TTABLE)
        {
            lua_pushliteral(L, "__error_handler");
            lua_rawget(L, -2);
            if (lua_type(L, -1) == LUA_TFUNCTION)
            {
                lua_pushliteral(L, "lua");
                lua_pushvalue(L, result + 1);
                lua_pushvalue(L, result + 2);
                PCallInternal(L, 3, 0, true);
            }
            else if (!lua_isnil(L, -1))
            {
                qeLogError("Registered error handler is not a function");
            }
        }
        lua_settop(L, result - 1);
    }

    // The handler is not in slot 1 (or L is not the context's main thread):
    // it is pushed under the function for this call.
    __attribute__((noinline)) static int PCallPushingHandler(lua_State* L, int nargs, int nresults, bool in_error_handler)
    {
        PushErrorHandler(L);
        if (nargs == 0 && nresults == 0)
        {
            // [function, handler]: calling a copy of the function above the
            // handler is cheaper than shifting the stack to put it below.
            lua_pushvalue(L, -2);
            int status = lua_pcall(L, 0, 0, -2);
            if (status != 0)
                ReportError(L, status, in_error_handler);
            lua_settop(L, -3);
            return status;
        }

        // [handler, function, arguments...]
        lua_insert(L, -(nargs + 2));
        int handler = lua_gettop(L) - nargs - 1;
        int status = lua_pcall(L, nargs, nresults, handler);
        if (status != 0)
        {
            ReportError(L, status, in_error_handler);
            lua_pop(L, 1);
        }
        else if (nresults == 0)
        {
            lua_pop(L, 1);
        }
        else
        {
            lua_remove(L, handler);
        }
        return status;
    }

    // The slot check decides (it needs the slot to exist, nothing more: when
    // the function to call were in the slot itself, it would be the handler,
    // which may serve as its own message handler). Everything else stays out
    // of line, so that this path is the check and the call into Lua's API.
    static inline int PCallFromSlotOrPushing(lua_State* L, int nargs, int nresults, bool in_error_handler)
    {
        if (L == g_ErrorHandlerState && g_ErrorHandlerSlot != 0 && SlotHoldsHandler(L))
        {
            int status = lua_pcall(L, nargs, nresults, ERROR_HANDLER_SLOT);
            if (__builtin_expect(status != 0, 0))
                ReportError(L, status, in_error_handler);
            return status;
        }
        return PCallPushingHandler(L, nargs, nresults, in_error_handler);
    }

    int PCallInternal(lua_State* L, int nargs, int nresults, bool in_error_handler)
    {
        return PCallFromSlotOrPushing(L, nargs, nresults, in_error_handler);
    }

    int PCall(lua_State* L, int nargs, int nresults)
    {
        return PCallFromSlotOrPushing(L, nargs, nresults, false);
    }
}
