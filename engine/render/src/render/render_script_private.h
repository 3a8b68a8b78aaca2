#pragma once
// Records of render scripts and render script instances, shared by the files
// of the render script (render_script.cpp), its render targets, predicates
// and constant buffers (render_script_target.cpp) and the "render" module
// (render_script_module.cpp).
//
// Lua values the render context registers (all full userdata):
//   "RenderScript"                    a RenderScript
//   "RenderScriptInstance"            a RenderScriptInstance (the script's self)
//   "RenderScriptPredicate"           a RenderScriptPredicate
//   "RenderScriptConstantBuffer"      a RenderScriptConstantBuffer
//   "RenderScriptConstantBufferArray" a RenderScriptConstantBufferArray (an array view)
#include <stdint.h>

#include <qesdk/graphics/graphics.h>
#include <qesdk/render/material.h>
#include <qesdk/render/render.h>
#include <qesdk/render/render_command.h>
#include <qesdk/render/render_script.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/hashtable.h>

struct lua_State;

namespace qeScript
{
    struct ScriptWorld;
    typedef ScriptWorld* HScriptWorld;
}

namespace qeRender
{
    struct RenderContext;
    struct RenderScriptContext;

    // ------------------------------------------------------------------
    // Records

    struct RenderScript
    {
        int32_t        m_FunctionReferences[MAX_RENDER_SCRIPT_FUNCTION_COUNT]; // LUA_NOREF when undefined
        RenderContext* m_RenderContext;
        char*          m_SourceFileName;          // owned copy; null until a load succeeded
        int32_t        m_InstanceReference;       // keeps the userdata alive until DeleteRenderScript
    };

    // One named render resource of an instance.
    struct RenderResource
    {
        uint64_t m_Resource;                      // Material*, HRenderTarget or ComputeProgram* by kind
        uint32_t m_Kind;                          // RenderResourceType
    };

    // Zero-filled at creation. The three references are LUA_NOREF once released.
    struct RenderScriptInstance
    {
        qeArray<Command>                       m_CommandBuffer;   // capacity fixed at creation
        qeHashTable<uint64_t, RenderResource>  m_RenderResources; // by name hash
        RenderContext*                         m_RenderContext;
        RenderScript*                          m_RenderScript;
        qeScript::HScriptWorld                 m_ScriptWorld;
        int32_t                                m_UniqueScriptId;
        int32_t                                m_InstanceReference;
        int32_t                                m_RenderScriptDataReference; // the fields a script stores on self
        int32_t                                m_ContextTableReference;
    };

    // The payload of a "RenderScriptPredicate": the predicate it owns.
    struct RenderScriptPredicate
    {
        Predicate* m_Predicate;
    };

    // The payload of a "RenderScriptConstantBuffer": the buffer it owns. Its
    // array views live in the userdata's environment table, keyed by the
    // name hash as an 8-byte string, and each view's environment holds the
    // buffer userdata: a plain Lua cycle the collector can free, so a view
    // keeps its buffer alive without pinning either of them forever.
    struct RenderScriptConstantBuffer
    {
        HNamedConstantBuffer m_ConstantBuffer;
    };

    // The payload of a "RenderScriptConstantBufferArray": one named constant of
    // a buffer seen as an array of vector4 or matrix4 values.
    struct RenderScriptConstantBufferArray
    {
        HNamedConstantBuffer m_ConstantBuffer;
        uint64_t             m_NameHash;
    };

    // ------------------------------------------------------------------
    // Lua errors of the render script types (texts other modules raise too)

    static const char* const RENDER_SCRIPT_INSTANCE_ERROR = "You can only access render.* functions and values from a render script instance (.render_script file)";
    static const char* const CONSTANT_BUFFER_EXPECTED_ERROR = "Expected a constant buffer (acquired from a render.* function)";
    static const char* const PREDICATE_EXPECTED_ERROR = "Expected a render predicate (acquired from the render.predicate function)";

    // ------------------------------------------------------------------
    // The render script context (render_script.cpp)

    // Stores the Lua state and the command buffer size, registers the five
    // user types and the "render" module (RegisterRenderModule, then
    // RegisterRenderScriptTargetFunctions). Stack-neutral.
    void InitializeRenderScriptContext(RenderScriptContext& context, qeGraphics::HContext graphics_context, qeScript::HContext script_context, uint32_t command_buffer_size);
    // Frees the predicates whose deletion waited for a command run, deletes the
    // render targets scripts made and never deleted, and forgets the Lua state.
    void FinalizeRenderScriptContext(RenderScriptContext& context, qeGraphics::HContext graphics_context, qeScript::HContext script_context);

    // Registers "RenderScriptPredicate", "RenderScriptConstantBuffer" and
    // "RenderScriptConstantBufferArray". Stack-neutral (render_script_target.cpp).
    void RegisterRenderScriptTargetTypes(lua_State* L);

    // The "render" module's own functions and constants (render_script_module.cpp):
    // creates the global table "render" and fills it. Stack-neutral.
    void RegisterRenderModule(lua_State* L);
    // Adds "render_target", "delete_render_target", "set_render_target_size",
    // "get_render_target_width", "get_render_target_height", "predicate" and
    // "constant_buffer" to the global table "render" (made when missing).
    // Stack-neutral (render_script_target.cpp).
    void RegisterRenderScriptTargetFunctions(lua_State* L);

    // User type hashes (qeScript::RegisterUserType) of the five types.
    uint32_t GetRenderScriptTypeHash();
    uint32_t GetRenderScriptInstanceTypeHash();
    uint32_t GetRenderScriptPredicateTypeHash();
    uint32_t GetRenderScriptConstantBufferTypeHash();
    uint32_t GetRenderScriptConstantBufferArrayTypeHash();

    // ------------------------------------------------------------------
    // Helpers of the "render" functions

    // The current script instance when it is a render script instance whose
    // render context still exists, else null.
    RenderScriptInstance* ToRenderScriptInstance(lua_State* L);
    // As ToRenderScriptInstance; raises RENDER_SCRIPT_INSTANCE_ERROR when there is none.
    RenderScriptInstance* CheckRenderScriptInstance(lua_State* L);
    // Appends to the instance's buffer; raises "Command buffer is full (%d)."
    // (freeing the copies the command owns) when it is full.
    void QueueRenderCommand(lua_State* L, RenderScriptInstance* instance, const Command& command);
    // Draw and compute dispatch: as QueueRenderCommand, with the per-frame copy
    // of the constant buffer (qeRender::AppendCommandWithConstantBuffer).
    void QueueRenderCommandWithConstantBuffer(lua_State* L, RenderScriptInstance* instance, const Command& command, const NamedConstantBuffer* constant_buffer);
    // The named render resource; false when the name hash is unknown.
    bool GetRenderResource(RenderScriptInstance* instance, uint64_t name_hash, RenderResource* out_resource);

    // The predicate of a "RenderScriptPredicate" at index, or null.
    Predicate*           ToRenderScriptPredicate(lua_State* L, int index);
    // As ToRenderScriptPredicate; raises PREDICATE_EXPECTED_ERROR otherwise.
    Predicate*           CheckRenderScriptPredicate(lua_State* L, int index);
    // The buffer of a "RenderScriptConstantBuffer" at index, or null.
    HNamedConstantBuffer ToRenderScriptConstantBuffer(lua_State* L, int index);
    // As ToRenderScriptConstantBuffer; raises CONSTANT_BUFFER_EXPECTED_ERROR otherwise.
    HNamedConstantBuffer CheckRenderScriptConstantBuffer(lua_State* L, int index);

    // A render target reference of a "render" function: a number (a live
    // render target handle), or a hash or text naming a render resource of
    // kind RENDER_RESOURCE_TYPE_RENDER_TARGET. Raises the module's errors.
    qeGraphics::HRenderTarget CheckRenderTarget(lua_State* L, int index, RenderScriptInstance* instance);
    // "(asset %d type=%s)" for a handle: its low 32 bits and asset type name.
    const char* DescribeAssetHandle(qeGraphics::HAssetHandle handle, char* buffer, uint32_t buffer_size);

    // Predicates collected by Lua are not deleted at once: a queued draw
    // command may still point at one. Their deletion waits until the
    // instance's commands have run (or the context ends).
    void DeferPredicateDeletion(lua_State* L, Predicate* predicate);
    void FlushDeferredPredicates(RenderScriptContext& context);
}
