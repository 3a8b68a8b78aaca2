#pragma once
// The "buffer" Lua module and the two userdata types through which typed
// buffers (qeBuffer::HBuffer) cross into scripts:
//
// - "buffer" wraps a qeScript::LuaHBuffer, which records who owns the buffer:
//   native code (collecting the userdata does nothing), the script (the
//   userdata destroys the buffer when collected) or a buffer resource (the
//   userdata holds one reference of the resource, released when collected
//   unless the resource was reloaded or re-registered since);
// - "bufferstream" is a live view of one stream: stream[i] reads and writes
//   the i-th value (1-based), converting to the stream's type; writes bump
//   the buffer's data version.
//
// Other modules and native extensions exchange buffers with Lua through the
// qeScript functions below. Everything runs on the main thread inside Lua
// calls; functions that "raise" do so as Lua errors in the calling script.
#include <stdint.h>

#include <qesdk/resource/resource.h>
#include <qesdk/script/script.h>
#include <qesdk/ylib/buffer.h>

namespace qeGameSystem
{
    struct BufferResource;
    struct ScriptModuleContext;

    // Registers the user types "buffer" and "bufferstream" and the module
    // "buffer" (functions and VALUE_TYPE_* constants) in the context's Lua
    // state, and keeps the context's resource factory for the wrappers of
    // buffer resources. The Lua stack is left as found.
    void ScriptBufferRegister(const ScriptModuleContext& context);

    // Copies `count` values, one after the other in increasing order (so an
    // overlapping range of one stream is copied front to back), from value
    // index `src_offset` of one stream to `dst_offset` of another. Value
    // index v is element v / value_count, component v % value_count;
    // strides are in values. Both streams have the same value type and count.
    void CopyStreamValues(void* dst, uint32_t dst_stride, uint32_t dst_offset, const void* src, uint32_t src_stride, uint32_t src_offset,
                          uint32_t value_count, uint32_t value_size, uint32_t count);
}

namespace qeScript
{
    // Who owns the buffer of a "buffer" userdata.
    enum LuaBufferOwner : uint32_t
    {
        BUFFER_OWNER_NATIVE   = 0,   // native code that pushed it; collecting does nothing
        BUFFER_OWNER_SCRIPT   = 1,   // the userdata; collecting destroys the buffer if intact
        BUFFER_OWNER_RESOURCE = 2,   // a buffer resource; the userdata holds one reference
    };

    bool IsValidOwner(uint32_t owner);                                   // 0, 1 or 2

    // The payload of a "buffer" userdata.
    struct LuaHBuffer
    {
        union
        {
            qeBuffer::HBuffer              m_Buffer;      // owners 0 and 1
            qeGameSystem::BufferResource*  m_BufferRes;   // owner 2: its m_Buffer is the buffer, read at every use
        };
        uint32_t m_Owner;              // LuaBufferOwner
        uint64_t m_ResourcePathHash;   // owner 2: path hash when wrapped
        uint16_t m_ResourceVersion;    // owner 2: resource version when wrapped; 0xFFFF none (no reference of the wrapper's own)

        LuaHBuffer();                                                    // no buffer, native owner
        LuaHBuffer(qeBuffer::HBuffer buffer, LuaBufferOwner owner);      // owners 0 and 1
        // Owner 2. With a factory, records the resource's current version and
        // path hash, so that collecting the userdata releases the reference
        // the caller handed over (see the "buffer" userdata's collection),
        // also after the resource was reloaded.
        LuaHBuffer(qeResource::HFactory factory, qeGameSystem::BufferResource* resource);
        // The old (handle, "the script owns it") form is refused at compile time.
        LuaHBuffer(qeBuffer::HBuffer buffer, bool use_lua_gc) = delete;

        qeBuffer::HBuffer GetHandle() const;                             // the wrapped buffer (the resource's current one for owner 2)
        bool              IsResourceAlive() const;                       // false only for owner 2 once the factory no longer knows the resource
    };

    // The payload of a "bufferstream" userdata: what an index operation needs
    // without looking the stream up again.
    struct LuaBufferStream
    {
        qeBuffer::HBuffer m_Buffer;                                      // the stream's buffer
        uint64_t          m_Name;                                        // stream name hash
        void*             m_Data;                                        // first value of element 0
        void            (*m_Set)(void* data, uint32_t position, double value);
        double          (*m_Get)(const void* data, uint32_t position);
        uint32_t          m_Count;                                       // elements
        uint32_t          m_Stride;                                      // values between elements
        uint32_t          m_ValueCount;                                  // values per element
        uint32_t          m_Type;                                        // qeBuffer::ValueType
        int32_t           m_BufferRef;                                   // registry reference of the "buffer" userdata
    };

    // Pushing and reading "buffer" values
    void              PushLuaBuffer(lua_State* L, const LuaHBuffer& wrapper); // new "buffer" userdata with a copy of the wrapper
    bool              IsLuaBuffer(lua_State* L, int index);              // a "buffer" userdata
    LuaHBuffer*       GetLuaBuffer(lua_State* L, int index);             // null unless a "buffer" whose resource is known and whose buffer is intact
    LuaHBuffer*       RequireLuaBuffer(lua_State* L, int index);         // as GetLuaBuffer, raises the type error, "The buffer handle was stale" or "The buffer handle is invalid"
    qeBuffer::HBuffer GetBufferHandle(lua_State* L, int index);          // GetLuaBuffer's buffer, 0 for none
    qeBuffer::HBuffer RequireBufferHandle(lua_State* L, int index);      // RequireLuaBuffer's buffer
    // The one routine behind the four above: `raise` picks the Require
    // behaviour; *out_wrapper (optional) receives the wrapper or null.
    qeBuffer::HBuffer ResolveBufferArgument(lua_State* L, int index, bool raise, LuaHBuffer** out_wrapper);

    // Reading "bufferstream" values (the stream's buffer must be intact)
    bool              IsLuaBufferStream(lua_State* L, int index);
    LuaBufferStream*  GetLuaBufferStream(lua_State* L, int index);       // null unless a stream of an intact buffer
    LuaBufferStream*  RequireLuaBufferStream(lua_State* L, int index);   // raises the type error or "The buffer handle is invalid"
}
