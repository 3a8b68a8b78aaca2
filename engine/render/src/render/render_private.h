#pragma once
// Records of the render context shared by the files of the renderer.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <qesdk/render/render.h>
#include <qesdk/render/camera.h>
#include <qesdk/render/render_constants.h>
#include <qesdk/render/material.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/hashtable.h>
#include <qesdk/ylib/message.h>
#include <qesdk/ylib/vmath.h>

#include "font/font_renderer_private.h"

struct lua_State;

namespace qeScript
{
    struct ScriptWorld;
    typedef ScriptWorld* HScriptWorld;
    struct ScriptCallback;
}

namespace qeRender
{
    // ------------------------------------------------------------------
    // Small containers

    // Items behind 32-bit handles (version << 16 | slot). Versions run from 1
    // to 0xFFFE, so neither 0 nor ~0 is ever a valid handle.
    template <typename T>
    struct OpaqueHandleContainer
    {
        T**       m_Items     = 0;
        uint16_t* m_Versions  = 0;
        uint32_t  m_Capacity  = 0;
        uint32_t  m_Count     = 0;      // items held
        uint32_t  m_FirstFree = 0;      // every slot below it is in use
        uint16_t  m_Version   = 0;

        ~OpaqueHandleContainer() { free(m_Items); free(m_Versions); }

        // Constant time, so that filling a large registry stays linear.
        bool Full() const { return m_Count == m_Capacity; }
        void Allocate(uint32_t count)
        {
            uint32_t new_capacity = m_Capacity + count;
            QE_ASSERT(new_capacity <= 0xFFFF);
            m_Items    = (T**) realloc(m_Items, sizeof(T*) * new_capacity);
            m_Versions = (uint16_t*) realloc(m_Versions, sizeof(uint16_t) * new_capacity);
            memset(m_Items + m_Capacity, 0, sizeof(T*) * count);
            memset(m_Versions + m_Capacity, 0, sizeof(uint16_t) * count);
            m_Capacity = new_capacity;
        }
        uint32_t Put(T* item)
        {
            uint32_t index = 0xFFFFFFFF;
            for (uint32_t i = m_FirstFree; i < m_Capacity; ++i)
                if (!m_Items[i]) { index = i; break; }
            QE_ASSERT(index != 0xFFFFFFFF);
            m_FirstFree = index + 1;
            m_Count++;
            if (m_Version >= 0xFFFE)
                m_Version = 0;
            uint16_t version = ++m_Version;
            m_Items[index] = item;
            m_Versions[index] = version;
            return ((uint32_t) version << 16) | index;
        }
        T* Get(uint32_t handle) const
        {
            uint32_t index = handle & 0xFFFF;
            if (handle == 0 || index >= m_Capacity)
                return 0;
            if (!m_Items[index] || m_Versions[index] != (handle >> 16))
                return 0;
            return m_Items[index];
        }
        void Release(uint32_t handle)
        {
            uint32_t index = handle & 0xFFFF;
            if (index < m_Capacity)
            {
                if (m_Items[index])
                    m_Count--;
                m_Items[index] = 0;
                m_Versions[index] = 0;
                if (index < m_FirstFree)
                    m_FirstFree = index;
            }
        }
    };

    // Free slot indices: entries below m_Size are in use, the rest free.
    struct IndexPool16
    {
        uint16_t* m_Pool     = 0;
        uint32_t  m_Capacity = 0;
        uint32_t  m_Size     = 0;

        ~IndexPool16() { free(m_Pool); }
        uint32_t Size() const      { return m_Size; }
        uint32_t Capacity() const  { return m_Capacity; }
        uint32_t Remaining() const { return m_Capacity - m_Size; }
        void SetCapacity(uint32_t capacity)
        {
            QE_ASSERT(capacity >= m_Capacity);
            m_Pool = (uint16_t*) realloc(m_Pool, sizeof(uint16_t) * (capacity ? capacity : 1));
            m_Capacity = capacity;
        }
        void Clear()
        {
            for (uint32_t i = 0; i < m_Capacity; ++i)
                m_Pool[i] = (uint16_t) i;
            m_Size = 0;
        }
        uint16_t Pop()
        {
            QE_ASSERT(m_Size < m_Capacity);
            return m_Pool[m_Size++];
        }
        void Push(uint16_t index)
        {
            QE_ASSERT(m_Size != 0 && m_Size <= m_Capacity);
            m_Pool[--m_Size] = index;
        }
    };

    // ------------------------------------------------------------------
    // Constants (render_constants.cpp)

    struct Constant
    {
        qeVMath::Vector4* m_Values;
        uint64_t          m_NameHash;
        int32_t           m_Type;            // ConstantType
        int64_t           m_Location;        // -1 while unset
        uint16_t          m_NumValues : 15;  // in Vector4
        uint16_t          m_AllocatedValues : 1; // the constant owns m_Values
    };

    struct NamedConstantBuffer
    {
        struct Entry
        {
            uint64_t m_NameHash;
            uint32_t m_ValueIndex;           // in Vector4 units into m_Values
            uint32_t m_NumValues;
            uint32_t m_ConstantType;
        };
        qeArray<Entry>            m_Constants;
        qeArray<qeVMath::Vector4> m_Values;
    };

    // ------------------------------------------------------------------
    // Material tag lists (keyed by the 32-bit hash of the sorted tags):
    // qeRender::MaterialTagList of qesdk/render/material.h

    // ------------------------------------------------------------------
    // Render list

    struct RenderListDispatch
    {
        RenderListDispatchFn   m_DispatchFn;
        RenderListVisibilityFn m_VisibilityFn;
        void*                  m_UserData;
    };

    struct RenderListRange                    // a run of equal tag list key in m_RenderListSortIndices
    {
        uint32_t m_TagListKey;
        uint32_t m_Start;
        uint32_t m_Count : 31;
        uint32_t m_Skip  : 1;
    };

    // Key and entry index of one radix-sort item (render_draw.cpp).
    struct RenderListSortPair
    {
        uint64_t m_Key;
        uint32_t m_Index;
    };

    struct TextureBinding                     // a texture bound by the render script
    {
        qeGraphics::HTexture m_Texture;
        uint64_t             m_SamplerHash;    // 0: bound by unit
        int32_t              m_Unit;
    };

    // ------------------------------------------------------------------
    // Neighbours built later; these hold only what the context needs now.

    // One debug vertex: position (x, y, z, w) then colour (r, g, b, a).
    struct DebugVertex
    {
        float m_Position[4];
        float m_Color[4];
    };

    struct DebugRenderBatch
    {
        DrawObject   m_DrawObject;             // m_VertexCount: the vertices collected
        DebugVertex* m_Vertices;               // room for the renderer's max vertex count
    };

    enum DebugRenderBatchIndex
    {
        DEBUG_RENDER_BATCH_TRIANGLES = 0,
        DEBUG_RENDER_BATCH_LINES     = 1,
    };

    // Owner null while uninitialised: every debug call then does nothing.
    // Invariant: each batch's vertex count stays below m_MaxVertexCount.
    struct DebugRenderer
    {
        DebugRenderBatch               m_Batches[2];
        Predicate                      m_Predicate = {};
        HRenderContext                 m_RenderContext = 0;
        qeGraphics::HVertexBuffer      m_VertexBuffer = 0;
        qeGraphics::HVertexDeclaration m_VertexDeclaration = 0;
        uint32_t                       m_MaxVertexCount = 0;
        uint32_t                       m_FlushCount = 0;
    };

    // The render scripts' share of the context (render_script.cpp).
    struct RenderScriptContext
    {
        lua_State*          m_LuaState;
        uint32_t            m_CommandBufferSize;
        qeArray<Predicate*> m_DeferredPredicates;  // collected by Lua, deleted after the next command run
        // Made by render.render_target and not yet deleted by
        // render.delete_render_target: they live until the render context
        // (and with it the graphics context) ends, which deletes them.
        qeArray<qeGraphics::HRenderTarget> m_ScriptRenderTargets;
    };

    // ------------------------------------------------------------------
    // Lights (render_light.cpp)

    struct LightInstance
    {
        HLight   m_Prototype;                  // 0: the slot is free
        uint16_t m_Index;
        uint16_t m_Version;
    };

    // One "Light" of the "LightBuffer" block (64 bytes).
    struct LightSTD140
    {
        qeVMath::Vector4 m_Position;
        qeVMath::Vector4 m_Color;
        qeVMath::Vector4 m_DirectionRange;
        qeVMath::Vector4 m_Params;
    };

    // Something a replacement or release took out of use while a frame's
    // draw may still stand on it.
    struct Retired
    {
        RetiredFn m_Release;
        void*     m_UserData;
    };

    // ------------------------------------------------------------------
    // The render context

    enum ListVisibility : uint8_t
    {
        LIST_VISIBILITY_UNKNOWN = 0,
        LIST_VISIBILITY_CULLED  = 1,
        LIST_VISIBILITY_ALL     = 2,
    };

    struct RenderContext
    {
        DebugRenderer                       m_DebugRenderer;
        TextContext                         m_TextContext;
        qeScript::HContext                  m_ScriptContext;
        RenderScriptContext                 m_RenderScriptContext;
        qeArray<DrawObject*>                m_RenderObjects;       // the draw list; capacity max draw calls
        qeScript::HScriptWorld              m_ScriptWorld;
        qeScript::ScriptCallback*           m_RenderListener;
        ContextEventHandler                 m_ContextEventHandler;

        qeArray<RenderListEntry>            m_RenderList;
        qeArray<RenderListDispatch>         m_RenderListDispatch;  // capacity 255
        qeArray<uint64_t>                   m_RenderListSortValues;
        qeArray<uint32_t>                   m_RenderListSortBuffer; // draw order
        qeArray<uint32_t>                   m_RenderListSortIndices;
        qeArray<RenderListRange>            m_RenderListRanges;
        qeArray<TextureBinding>             m_TextureBindings;
        qeArray<RenderListSortPair>         m_RenderListSortPairs;  // scratch of the sorts: two halves
        // What the list's visibility bits say as a whole, so that the draws
        // of a frame after the first do not walk every entry again:
        // LIST_VISIBILITY_CULLED, every entry culled against the frustum of
        // m_CulledFrustumHash; LIST_VISIBILITY_ALL, every entry visible with
        // key 0. Any allocation, submission or reset makes it unknown.
        uint32_t                            m_CulledFrustumHash;
        uint8_t                             m_ListVisibility;       // ListVisibility

        qeArray<NamedConstantBuffer*>       m_ConstantBufferPool;
        uint32_t                            m_ConstantBufferPoolPosition;

        qeHashTable<uint32_t, MaterialTagList> m_MaterialTagLists;
        OpaqueHandleContainer<RenderCamera> m_RenderCameras;       // records allocated one by one (render_camera.cpp)
        uint32_t                            m_CurrentRenderCamera;

        // Lights
        OpaqueHandleContainer<LightParams>  m_RenderLights;        // prototypes
        qeArray<LightInstance>              m_RenderLightInstances;
        IndexPool16                         m_RenderLightsIndices;
        qeArray<LightSTD140>                m_LightData;           // per slot
        qeArray<LightSTD140>                m_PackedLights;        // the last upload
        qeArray<uint8_t>                    m_LightInUse;
        qeGraphics::HUniformBuffer          m_LightBuffer;
        float                               m_AmbientColor[3];

        FontMap*                            m_SystemFontMap;
        qeVMath::Matrix4                    m_View;
        qeVMath::Matrix4                    m_Projection;
        qeVMath::Matrix4                    m_ViewProj;
        qeVMath::Matrix4                    m_ProjectionZeroToOne;
        qeVMath::Matrix4                    m_ViewProjZeroToOne;
        float                               m_Time;
        float                               m_FrameTime;
        qeGraphics::HContext                m_GraphicsContext;
        Material*                           m_Material;            // enabled by the render script
        ComputeProgram*                     m_ComputeProgram;
        qeMessage::HSocket                  m_Socket;
        uint32_t                            m_LightBufferMemberOffsets[2]; // "light_info", "lights"
        uint16_t                            m_MaxLightCount;
        uint16_t                            m_Flags;               // RenderContextFlags
        // Causes already warned of by WarnConstantMismatch.
        qeArray<uint64_t>                   m_ConstantMismatchWarnings;
        // What the frame being drawn may still stand on (RetireAfterFrame):
        // run, in order, once the frame's draw is done.
        qeArray<Retired>                    m_Retired;
    };

    // The pair of projection matrices the installed device expects.
    static inline const qeVMath::Matrix4& GetCurrentProjection(const RenderContext* c)
    {
        return (c->m_Flags & RENDER_CONTEXT_FLAG_DEPTH_ZERO_TO_ONE) ? c->m_ProjectionZeroToOne : c->m_Projection;
    }
    static inline const qeVMath::Matrix4& GetCurrentViewProjection(const RenderContext* c)
    {
        return (c->m_Flags & RENDER_CONTEXT_FLAG_DEPTH_ZERO_TO_ONE) ? c->m_ViewProjZeroToOne : c->m_ViewProj;
    }

    // The render script context (render_script.cpp).
    void InitializeRenderScriptContext(RenderScriptContext& context, qeGraphics::HContext graphics_context, qeScript::HContext script_context, uint32_t command_buffer_size);
    void FinalizeRenderScriptContext(RenderScriptContext& context, qeGraphics::HContext graphics_context, qeScript::HContext script_context);

    // Render cameras (render_camera.cpp): deletes every camera left at context deletion.
    void FinalizeRenderCameras(HRenderContext render_context);

    // The "camera" Lua module (render_script_camera.cpp): registered in the
    // script context's Lua state (when there is one) at context creation;
    // one render context at a time.
    void InitializeRenderScriptCameraModule(HRenderContext render_context, qeScript::HContext script_context);
    void FinalizeRenderScriptCameraModule();
    // The camera a Lua argument names: a handle (a number) or the address of
    // its owner, relative to the current script instance. Raises "Invalid
    // handle.", "Could not resolve URL." or "Camera '%s' not found.".
    HRenderCamera CheckRenderCamera(lua_State* L, int index, HRenderContext render_context);

    // Lights (render_light.cpp)
    void InitializeLightState(HRenderContext render_context);      // at creation, before InitializeLights(0)
    // Packs the instances in use into m_PackedLights and m_AmbientColor; the light count.
    uint32_t PackLights(HRenderContext render_context);
    // Layout of the built-in block for a lights array of that length: size,
    // member offsets and hash.
    void GetLightBufferLayout(uint32_t light_count, uint32_t* out_size, uint32_t out_offsets[2], uint32_t* out_hash);
    // The light-buffer warnings are given once per process; tests start over.
    void ResetLightWarningsForTesting();

    // Both ApplyNamedConstantBuffer and ApplyComputeNamedConstantBuffer upload
    // through this, each with its own location lookup (-1: not a uniform)
    // and shape lookup: the type and array count of the vector or matrix
    // uniform of a name (false: the name is no such uniform). Entries whose
    // kind (matrix for CONSTANT_TYPE_USER_MATRIX4, vector for any other) is
    // not the uniform's are skipped with a warning, and no upload takes more
    // values than the uniform holds. Without a shape lookup nothing is checked.
    typedef int64_t (*UniformLocationFn)(void* user_data, uint64_t name_hash);
    typedef bool (*UniformShapeFn)(void* user_data, uint64_t name_hash, qeGraphics::Type* out_type, uint32_t* out_count);
    void    ApplyNamedConstantBufferWithLookup(HRenderContext render_context, UniformLocationFn lookup, void* user_data, HNamedConstantBuffer buffer,
                                               UniformShapeFn shape = 0, qeGraphics::HProgram program = 0);
    // Warns, once per name, kind of value and uniform type, that a value
    // (matrix or vector) was skipped because its uniform has another type;
    // the name as the program (when given) declares it.
    void    WarnConstantMismatch(HRenderContext render_context, qeGraphics::HProgram program, uint64_t name_hash, bool matrix_value,
                                 qeGraphics::Type uniform_type);

    // Drawing (render_draw.cpp)
    void     SortRenderList(HRenderContext render_context);               // tag sort and tag ranges
    void     FrustumCulling(HRenderContext render_context, const qeGameSystem::Frustum& frustum, uint32_t frustum_hash);
    void     MakeSortBuffer(HRenderContext render_context, uint32_t predicate_tag_count, const Predicate* predicate, int32_t sort_order);
    Result   DrawRenderObjects(HRenderContext render_context, const Predicate* predicate, HNamedConstantBuffer constant_buffer);
    // Resolves the render-script texture bindings into a 16-slot table for a
    // sampler table (slots the bindings leave empty stay 0).
    void     ApplyTextureBindings(HRenderContext render_context, const qeArray<Sampler>& samplers, qeGraphics::HTexture out_table[MAX_TEXTURE_COUNT]);
    void     TrimTextureBindings(HRenderContext render_context);
    // The texture-unit warning is given once per process; tests start over.
    void     ResetDrawWarningsForTesting();

    // Material side (render_material.cpp): BindLightBufferForMaterial binds
    // through BindLightBuffer or UnbindLightBuffer by the material's light
    // fields; ApplyNamedConstantBuffer looks names up with
    // GetMaterialUniformLocation.
}
