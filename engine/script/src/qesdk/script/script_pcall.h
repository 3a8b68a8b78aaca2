#pragma once
// Protected calls into Lua and error reporting. Every call from engine code
// into Lua goes through PCall: a Lua error never escapes into native code; it
// is logged with a stack traceback, handed to the script's optional
// debug.__error_handler, and returned as the call's status.
//
// Traceback text: "stack traceback:\n" followed by one line per frame; deep
// stacks show the first 11 levels, "  ...\n" and the last 10 levels; a text
// that does not fit its buffer ends with "  ... (traceback truncated)\n".
#include <stdint.h>
#include <qesdk/script/script.h>

namespace qeScript
{
    // The state of one traceback text being written into a caller buffer.
    struct TracebackWriter
    {
        bool        m_PendingHeader;   // the header has not been written yet
        bool        m_Truncated;       // the text was cut; later lines are ignored
        const char* m_Header;          // first line ("stack traceback:\n" for errors)
        char*       m_Cursor;          // where the next line goes
        uint32_t    m_Remaining;       // bytes left from m_Cursor
    };

    // Where a Lua function was defined.
    struct LuaFunctionInfo
    {
        const char* m_FileName;        // chunk name without its leading '@' or '=' marker
        int32_t     m_LineNumber;      // line of the definition
        const char* m_OptionalName;    // name, or null when none is known
    };

    // Called for every printed level of a stack walk; frame is null for the skipped-levels marker.
    typedef void (*StackFrameCallback)(lua_State* thread, lua_Debug* frame, void* user_data);

    // Protected calls
    int  PCall(lua_State* L, int nargs, int nresults);                   // status 0 or LUA_ERR*; on failure function and arguments are gone
    int  PCallInternal(lua_State* L, int nargs, int nresults, bool in_error_handler); // PCall; in_error_handler only for debug.__error_handler itself
    int  BacktraceErrorHandler(lua_State* L);                            // message handler: returns {error = text, traceback = text}

    // Stack walking and traceback text
    void    ForEachStackFrame(lua_State* L, const char* options, StackFrameCallback callback, void* user_data); // walks with debug.traceback's argument conventions
    void    TracebackWriterCallback(lua_State* thread, lua_Debug* frame, void* writer); // appends a frame line (or the marker) to a TracebackWriter
    int32_t FormatStackFrame(const lua_Debug* frame, char* buffer, uint32_t size);      // one frame line; its length, or -1 when it does not fit
    void    GetLuaTraceback(lua_State* L, const char* header, char* buffer, uint32_t size); // header + call stack into buffer (nothing for size 0)

    // Function and thread information
    bool       GetLuaFunctionInfo(lua_State* L, int index, LuaFunctionInfo* out); // where the function at index was defined; false when unknown
    lua_State* GetThread(lua_State* L, int* out_offset);                 // the coroutine in slot 1 (offset 1), else L (offset 0)
}
