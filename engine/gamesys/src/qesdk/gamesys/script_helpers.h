#pragma once
// What the game-system Lua modules share: the calling script's game object,
// loaded resources of an expected type with uniform error texts, and
// textures, samplers, constants and vertex attributes to and from Lua
// tables. Every function runs inside a Lua C function on the main thread
// and reports misuse by raising a Lua error, which does not return; nothing
// is changed before an error is raised.
#include <stdint.h>

#include <qesdk/gameobject/gameobject.h>
#include <qesdk/graphics/graphics_types.h>
#include <qesdk/graphics/graphics_vertices.h>
#include <qesdk/render/material.h>
#include <qesdk/render/render_constants.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/message.h>
#include <qesdk/ylib/vmath.h>

struct lua_State;

namespace qeGameSystem
{
    // The calling script
    qeGameObject::HInstance   CheckScriptInstance(lua_State* L);     // raises "no instance could be found in the current script environment"
    qeGameObject::HCollection GetScriptCollection(lua_State* L);     // of that instance; the same error
    // The calling script's address and the receiver the url at `index`
    // names, resolved from it; raises without a calling instance first.
    void CheckSenderAndReceiver(lua_State* L, int index, qeMessage::URL* out_sender, qeMessage::URL* out_receiver);
    // Posts a generated message record to a component (user data 1 is 0). A
    // request that carries a callback reference in user data 2 passes
    // qeGameObject::ReleaseRequestCallback as its destroy callback.
    template <typename T>
    void PostComponentMessage(const qeMessage::URL& sender, const qeMessage::URL& receiver, const T& payload, uint64_t user_data2,
                              qeMessage::MessageDestroyCallback destroy_callback = 0)
    {
        const qeYDF::MessageDescriptor* descriptor = T::m_YDFDescriptor;
        qeMessage::Post(&sender, &receiver, descriptor->m_NameHash, 0, user_data2, descriptor, &payload, sizeof(payload),
                        destroy_callback);
    }
    // module.reset_constant(url, constant): posts "reset_constant" with the
    // constant's name (hash or string) to the component at argument 1.
    int PostResetConstant(lua_State* L);

    // The component of type `component_ext` ("factoryc", ...) the url at
    // `index` names in the caller's collection; raises without a calling
    // instance first, then as the component lookup does. Out pointers may be null.
    void ResolveComponentFromLua(lua_State* L, int index, const char* component_ext, void** out_world, void** out_component,
                                 qeMessage::URL* out_url);

    // Resources (no reference taken). Raises "Could not get %s type resource
    // from zero path hash", "Could not get %s type resource: %s" when
    // nothing is loaded at the path, the uniform resource error when the
    // factory has no type `extension`, and "Resource %s is not of type %s."
    void* CheckResourceOfType(lua_State* L, qeResource::HFactory factory, uint64_t path_hash, const char* extension);
    // "%s (%d): %s, %s": "The resource type does not support this operation"
    // (NOT_SUPPORTED), "The resource was not found" (RESOURCE_NOT_FOUND) or
    // "The resource was not updated", the result, the path hash in 16 hex
    // digits and the path: the one the script gave as a string (`path`, or
    // null), else the hash's recorded text, else the hash again.
    int RaiseResourceError(lua_State* L, qeResource::Result result, uint64_t path_hash, const char* path);
    // The resource path at `index`, a string or a hash: its hash, and the
    // string where the script gave one (null otherwise) for the messages.
    uint64_t CheckResourcePath(lua_State* L, int index, const char** out_path);

    // Tables out: each fills the table on top of the stack.
    // "path" (hash, when not 0), "handle", "width", "height", "mipmaps",
    // "type", "flags", "page_count", "depth" (6 for a cube map).
    void PushTextureInfo(lua_State* L, qeGraphics::HContext context, qeGraphics::HTexture texture, uint64_t path_hash);
    // "name", "type", "u_wrap", "v_wrap", "w_wrap", "min_filter", "mag_filter", "max_anisotropy".
    void PushSamplerInfo(lua_State* L, const qeRender::SamplerInfo& sampler);
    // "name", "type" and, for user constants, "value": one vector4 (or
    // matrix4) or an array of them when the constant has several.
    void PushConstant(lua_State* L, qeRender::HConstant constant);

    // Values: a number, vector3 (two components with z 0), vector4, an
    // array of 4 or 9 numbers (2x2, 3x3 matrices) or a matrix4, by the
    // vector type; nil for a vector type outside 1 to 7.
    void PushAttributeFloats(lua_State* L, uint32_t vector_type, const float values[16]);
    // The attribute's values read from `values` (`size` bytes in its data
    // type), or from its defaults when `values` is null.
    void PushVertexAttributeValue(lua_State* L, const qeGraphics::VertexAttribute& attribute, const uint8_t* values, uint32_t size);

    // Tables in: each reads the table on top of the stack; absent or nil
    // fields keep the caller's values; a field of the wrong type raises
    // "Wrong type for table attribute '%s'. Expected %s, got %s".
    // The number on top of the stack (field `key`) truncated to an integer
    // within [min, max]; NaN, infinities and numbers outside raise that
    // error with "integer" and the number as Lua prints it.
    int64_t CheckIntegerField(lua_State* L, const char* key, int64_t min, int64_t max);
    void ReadSamplerSettings(lua_State* L, int32_t* u_wrap, int32_t* v_wrap, int32_t* w_wrap, int32_t* min_filter, int32_t* mag_filter,
                             float* max_anisotropy);
    // "type" sets the constant type; "value" (a vector4, vector3, matrix4,
    // number, or a table of them) sets the values in Vector4 slots: a
    // matrix4 takes four (its columns), a vector3 has w 0, a number n is
    // (n, 0, 0, 0).
    void ReadConstant(lua_State* L, int32_t* in_out_type, qeArray<qeVMath::Vector4>& out_values);
}
