#pragma once
// The render context: the one object of the renderer. Components register a
// dispatch and submit sortable render list entries each frame; dispatch
// callbacks fill draw objects and hand them back with AddToRender. The
// context also keeps the view and projection, the lights, the per-frame
// constant buffer pool and the "@render" message socket.
//
// Everything here runs on the main thread; nothing locks.
#include <stdint.h>

#include <qesdk/graphics/graphics.h>
#include <qesdk/graphics/graphics_shader.h>
#include <qesdk/ylib/vmath.h>

namespace qeScript
{
    struct Context;
    typedef Context* HContext;
}

namespace qeGameSystem
{
    struct Frustum;
}

namespace qeRender
{
    struct RenderContext;
    typedef RenderContext* HRenderContext;
    struct Material;
    struct ComputeProgram;
    struct FontMap;
    struct NamedConstantBuffer;
    typedef NamedConstantBuffer* HNamedConstantBuffer;

    // Results of render-context operations.
    enum Result : int32_t
    {
        RESULT_OK                  = 0,
        RESULT_INVALID_CONTEXT     = -1,
        RESULT_OUT_OF_RESOURCES    = -2,
        RESULT_TYPE_MISMATCH       = -5,  // a named constant exists with another constant type
    };
    const char* ResultToString(Result result);  // "RESULT_OK", ...; "RESULT_UNKNOWN" outside the table

    // Dispatch index that names no dispatch.
    const uint8_t INVALID_DISPATCH_INDEX = 255;
    const uint32_t MAX_TEXTURE_COUNT     = 16;
    const uint32_t MAX_VERTEX_BUFFERS    = 3;
    const uint32_t MAX_MATERIAL_TAG_COUNT = 32;

    // ------------------------------------------------------------------
    // Creation parameters

    struct RenderContextParams
    {
        RenderContextParams();                     // zeroes up to m_MaxBatches, command buffer 1024, debug vertices 0

        qeScript::HContext m_ScriptContext;
        FontMap*           m_SystemFontMap;
        const void*        m_DebugShaderData;      // compiled shader description of the debug renderer
        uint32_t           m_MaxDrawCalls;         // "graphics.max_draw_calls"
        uint32_t           m_DebugShaderDataSize;
        uint32_t           m_MaxCharacters;        // "graphics.max_characters"
        uint32_t           m_MaxBatches;           // "graphics.max_font_batches"; the caller must set it
        uint32_t           m_CommandBufferSize;
        uint32_t           m_MaxDebugVertexCount;
    };

    // Bits of the context's flag word.
    enum RenderContextFlags : uint16_t
    {
        RENDER_CONTEXT_FLAG_LIGHTS_DIRTY              = 1 << 0,
        RENDER_CONTEXT_FLAG_DRAW_CALL_WARNING_GIVEN   = 1 << 1,
        RENDER_CONTEXT_FLAG_STENCIL_CLEARED           = 1 << 2,
        RENDER_CONTEXT_FLAG_MULTI_BUFFERING           = 1 << 3,
        RENDER_CONTEXT_FLAG_DEPTH_ZERO_TO_ONE         = 1 << 4,
        RENDER_CONTEXT_FLAG_USE_CAMERA_FRUSTUM        = 1 << 5,
        RENDER_CONTEXT_FLAG_RENDERING_PAUSED          = 1 << 6,
        RENDER_CONTEXT_FLAG_DRAWING_FRAME             = 1 << 7,  // from ResetRenderList to ClearRenderObjects
    };

    enum ContextEvent : int32_t
    {
        CONTEXT_EVENT_CONTEXT_LOST     = 0,
        CONTEXT_EVENT_CONTEXT_RESTORED = 1,
    };

    typedef void (*ContextEventHandler)(HRenderContext render_context, ContextEvent event);

    // ------------------------------------------------------------------
    // Draw objects

    // Stencil state of a draw object (flags: bit 0-3 colour write a, b, g, r;
    // bit 4 clear the stencil first; bit 5 the back face has its own state).
    struct StencilTestParams
    {
        StencilTestParams();
        void Init();                               // the defaults; leaves flag bits 6 and 7 as they were

        uint32_t m_FrontTestFunc;                  // qeGraphics::CompareFunc
        uint32_t m_FrontOpFail;                    // qeGraphics::StencilOp
        uint32_t m_FrontOpDepthFail;
        uint32_t m_FrontOpPass;
        uint32_t m_BackTestFunc;
        uint32_t m_BackOpFail;
        uint32_t m_BackOpDepthFail;
        uint32_t m_BackOpPass;
        uint8_t  m_Ref;
        uint8_t  m_RefMask;
        uint8_t  m_BufferMask;
        uint8_t  m_Flags;
    };

    enum StencilFlags : uint8_t
    {
        STENCIL_FLAG_COLOR_WRITE_A   = 1 << 0,
        STENCIL_FLAG_COLOR_WRITE_B   = 1 << 1,
        STENCIL_FLAG_COLOR_WRITE_G   = 1 << 2,
        STENCIL_FLAG_COLOR_WRITE_R   = 1 << 3,
        STENCIL_FLAG_CLEAR_BUFFER    = 1 << 4,
        STENCIL_FLAG_SEPARATE_FACES  = 1 << 5,
    };

    enum DrawObjectFlags : uint8_t
    {
        DRAW_OBJECT_FLAG_SET_BLEND_FACTORS = 1 << 0,
        DRAW_OBJECT_FLAG_SET_STENCIL_TEST  = 1 << 1,
        DRAW_OBJECT_FLAG_SET_FACE_WINDING  = 1 << 2,
    };

    // One draw call. Must stay alive and unchanged until the draw call that
    // dispatched it has returned.
    struct DrawObject
    {
        DrawObject();
        void Init();                               // identity transforms, everything else zero

        NamedConstantBuffer*          m_ConstantBuffer;
        qeVMath::Matrix4              m_WorldTransform;
        qeVMath::Matrix4              m_TextureTransform;
        qeGraphics::HVertexBuffer      m_VertexBuffers[MAX_VERTEX_BUFFERS];
        qeGraphics::HVertexDeclaration m_VertexDeclarations[MAX_VERTEX_BUFFERS];
        qeGraphics::HIndexBuffer       m_IndexBuffer;
        Material*                     m_Material;
        qeGraphics::HTexture          m_Textures[MAX_TEXTURE_COUNT];
        uint32_t                      m_PrimitiveType;     // qeGraphics::PrimitiveType
        uint32_t                      m_IndexType;         // qeGraphics::Type
        uint32_t                      m_SourceBlendFactor; // qeGraphics::BlendFactor
        uint32_t                      m_DestinationBlendFactor;
        uint32_t                      m_FaceWinding;
        StencilTestParams             m_StencilTestParams; // all zero after Init
        uint32_t                      m_VertexBufferOffsets[MAX_VERTEX_BUFFERS];
        uint32_t                      m_VertexStart;
        uint32_t                      m_VertexCount;       // 0: skipped
        uint32_t                      m_InstanceCount;
        uint8_t                       m_Flags;             // DrawObjectFlags
    };

    // ------------------------------------------------------------------
    // Render list entries

    // One sortable thing to draw. The last word holds the sort group
    // (bits 0-3), the major order (4-5; 1 sorts by depth), the dispatch
    // index (6-13) and the visible bit (14).
    struct RenderListEntry
    {
        float    m_WorldPosition[3];
        uint64_t m_UserData;
        uint32_t m_Order;                          // low 24 bits count
        uint32_t m_BatchKey;
        uint32_t m_TagListKey;
        uint32_t m_VisibilityFrustumKey;
        uint32_t m_SortGroup  : 4;
        uint32_t m_MajorOrder : 2;
        uint32_t m_Dispatch   : 8;
        uint32_t m_Visible    : 1;
        uint32_t              : 17;
    };

    enum RenderOrder : uint32_t
    {
        RENDER_ORDER_WORLD = 0,
        RENDER_ORDER_DEPTH = 1,                    // sorted by view depth
        RENDER_ORDER_AFTER_WORLD = 2,              // GUI and flushed text
    };

    enum RenderListOperation : int32_t
    {
        RENDER_LIST_OPERATION_BEGIN = 0,
        RENDER_LIST_OPERATION_BATCH = 1,
        RENDER_LIST_OPERATION_END   = 2,
    };

    struct DispatchParams
    {
        HRenderContext   m_Context;
        void*            m_UserData;
        int32_t          m_Operation;              // RenderListOperation
        RenderListEntry* m_Buf;                    // first entry of the render list; null for begin and end
        uint32_t*        m_Begin;                  // entry indices of the batch; null for begin and end
        uint32_t*        m_End;
    };

    struct VisibilityParams
    {
        const qeGameSystem::Frustum* m_Frustum;
        void*                        m_UserData;
        RenderListEntry*             m_Entries;
        uint32_t                     m_NumEntries;
    };

    typedef void (*RenderListDispatchFn)(const DispatchParams& params);
    typedef void (*RenderListVisibilityFn)(const VisibilityParams& params); // sets or clears m_Visible of each entry

    // ------------------------------------------------------------------
    // Lights

    enum LightType : uint32_t
    {
        LIGHT_TYPE_DIRECTIONAL = 0,
        LIGHT_TYPE_POINT       = 1,
        LIGHT_TYPE_SPOT        = 2,
        LIGHT_TYPE_AMBIENT     = 3,
    };

    struct LightParams
    {
        LightParams();                             // point, white, intensity 1, range 10, cones 0 and pi/4

        uint32_t m_Type;                           // LightType
        float    m_Color[4];
        float    m_Intensity;
        float    m_Range;
        float    m_InnerConeAngle;                 // radians
        float    m_OuterConeAngle;
    };

    typedef uint32_t HLight;                       // prototype handle: version << 16 | slot; 0 none
    typedef uint32_t HLightInstance;               // instance handle: version << 16 | slot; 0 none

    const uint32_t MAX_LIGHT_COUNT = 65535;
    const uint32_t LIGHT_RECORD_SIZE = 64;          // bytes of one "Light" in the "LightBuffer" block

    // ------------------------------------------------------------------
    // Creation and deletion

    HRenderContext NewRenderContext(qeGraphics::HContext graphics_context, const RenderContextParams& params); // never null short of allocation failure
    Result         DeleteRenderContext(HRenderContext render_context, qeScript::HContext script_context); // RESULT_INVALID_CONTEXT for null

    // Accessors
    qeGraphics::HContext GetGraphicsContext(HRenderContext render_context);
    qeScript::HContext   GetRenderScriptContext(HRenderContext render_context); // the script context of the params
    Material*            GetContextMaterial(HRenderContext render_context);     // the render script's enabled material, or null
    bool                 IsRenderingPaused(HRenderContext render_context);
    void                 SetRenderingPaused(HRenderContext render_context, bool paused);
    void                 SetSystemFontMap(HRenderContext render_context, FontMap* font_map);
    const qeVMath::Matrix4* GetViewMatrix(HRenderContext render_context);
    const qeVMath::Matrix4* GetViewProjectionMatrix(HRenderContext render_context);
    uint16_t             GetRenderContextFlags(HRenderContext render_context);
    void                 SetViewMatrix(HRenderContext render_context, const qeVMath::Matrix4& view);             // recomputes the products
    void                 SetProjectionMatrix(HRenderContext render_context, const qeVMath::Matrix4& projection); // recomputes the products

    // Per frame, in this order
    void    SetFrameTime(HRenderContext render_context, float time, float frame_time); // clears every light's in-use mark
    void    ResetRenderList(HRenderContext render_context);        // empties entries, indices, dispatches, tag ranges; pool position 0
    void    FlushPendingTexts(HRenderContext render_context);      // queued texts become entries of major order 2
    Result  ClearRenderObjects(HRenderContext render_context);     // empties the draw list, starts a new debug and text frame

    // What a replacement or a release takes out of use (a material, compute
    // program or render target) while the frame being drawn may still stand
    // on it: the render list, the draw objects and the render script's
    // commands hold it until the frame's draw is done. `release` runs at
    // once when no frame is being drawn, else from ClearRenderObjects (or
    // the next ResetRenderList, or the context's deletion), in call order.
    typedef void (*RetiredFn)(void* user_data);
    void    RetireAfterFrame(HRenderContext render_context, RetiredFn release, void* user_data);

    // A per-frame copy of a constant buffer that lives until the next
    // ResetRenderList; null for a null source.
    NamedConstantBuffer* CopyConstantBufferForFrame(HRenderContext render_context, const NamedConstantBuffer* source);

    // Graphics context events (the OpenGL layer here reports none)
    void    OnGraphicsContextEvent(HRenderContext render_context, ContextEvent event);
    void    SetGraphicsContextEventHandler(HRenderContext render_context, ContextEventHandler handler);

    // ------------------------------------------------------------------
    // Render list and draw objects

    uint8_t          RegisterRenderDispatch(HRenderContext render_context, RenderListDispatchFn dispatch_fn, RenderListVisibilityFn visibility_fn, void* user_data); // 255 when full
    uint8_t          RegisterRenderDispatchNoVisibility(HRenderContext render_context, RenderListDispatchFn dispatch_fn, void* user_data);
    RenderListEntry* AllocRenderListEntries(HRenderContext render_context, uint32_t count);   // zeroed; earlier pointers die on growth
    void             SubmitRenderListEntries(HRenderContext render_context, RenderListEntry* begin, RenderListEntry* end); // cuts the list back to end
    Result           AddToRender(HRenderContext render_context, DrawObject* draw_object); // RESULT_OUT_OF_RESOURCES when the draw list is full

    // ------------------------------------------------------------------
    // Lights

    void           InitializeLights(HRenderContext render_context, uint32_t max_light_count); // no live instances allowed; clamps to 65535
    void           FinalizeLights(HRenderContext render_context);
    HLight         NewLight(HRenderContext render_context, const LightParams& params);
    void           SetLightParams(HRenderContext render_context, HLight light, const LightParams& params);
    void           DeleteLight(HRenderContext render_context, HLight light);
    const LightParams* GetLight(HRenderContext render_context, HLight light);            // null when stale
    LightType      GetLightType(HRenderContext render_context, HLight light);            // 0 when stale
    qeVMath::Vector4 GetLightColor(HRenderContext render_context, HLight light);         // (0, 0, 0, 1) when stale
    float          GetLightIntensity(HRenderContext render_context, HLight light);       // 0 when stale
    HLightInstance NewLightInstance(HRenderContext render_context, HLight light);        // 0 when stale or full
    void           DeleteLightInstance(HRenderContext render_context, HLightInstance instance);
    void           SetLightInstance(HRenderContext render_context, HLightInstance instance, const qeVMath::Vector3& position, const qeVMath::Quat& rotation, float scale);
    void           EnableLightInstance(HRenderContext render_context, HLightInstance instance); // in use for this frame
    uint32_t       GetMaxLightCount(HRenderContext render_context);
    // Where a program declares the built-in "LightBuffer" block; false (with
    // a once-per-process warning for a wrong layout) when it does not.
    bool           GetLightBufferBinding(HRenderContext render_context, qeGraphics::HProgram program, uint16_t* out_set, uint16_t* out_binding, uint16_t* out_light_count);
    void           BindLightBufferForMaterial(HRenderContext render_context, Material* material);
    // The common part: packs and uploads when dirty, then binds; false when the buffer cannot be made.
    bool           BindLightBuffer(HRenderContext render_context, uint32_t set, uint32_t binding);
    void           UnbindLightBuffer(HRenderContext render_context);

    // ------------------------------------------------------------------
    // Drawing the render list (render_draw.cpp)

    struct Predicate;                              // qesdk/render/material.h

    // The frustum a draw culls against: a column-major matrix and the
    // number of its planes to test (qeGameSystem::FRUSTUM_PLANES_SIDES 4 or _ALL 6).
    struct FrustumOptions
    {
        qeVMath::Matrix4 m_Matrix;
        uint32_t         m_NumPlanes;
    };

    enum SortOrder : int32_t
    {
        SORT_BACK_TO_FRONT = 1,                    // 0 (not given) counts as this
        SORT_FRONT_TO_BACK = 2,
        SORT_NONE          = 3,                    // tag range order, then submission order
    };

    // Filters the render list by the predicate's tags (null: no filter), culls
    // against the frustum (null: everything visible), sorts, dispatches the
    // batches and draws the draw objects they add. Always RESULT_OK.
    Result         DrawRenderList(HRenderContext render_context, Predicate* predicate, HNamedConstantBuffer constant_buffer, const FrustumOptions* frustum_options, int32_t sort_order);

    Predicate*     NewPredicate();                 // no tags
    void           DeletePredicate(Predicate* predicate);
    Result         AddPredicateTag(Predicate* predicate, uint64_t tag); // RESULT_OUT_OF_RESOURCES at 32 tags; keeps the tags sorted

    // Render-script texture bindings, applied to the samplers of each draw.
    // A null texture frees the binding.
    void           SetTextureBindingByHash(HRenderContext render_context, uint64_t sampler_hash, qeGraphics::HTexture texture);
    void           SetTextureBindingByUnit(HRenderContext render_context, uint32_t unit, qeGraphics::HTexture texture);

    // Stores view and projection and recomputes P x V and the depth-remapped
    // (0..1) projection and view-projection.
    void           SetViewProjection(HRenderContext render_context, const qeVMath::Matrix4& view, const qeVMath::Matrix4& projection);
    // Transpose of the inverse of the affine part of view x world, with the
    // last column (0, 0, 0, 1).
    qeVMath::Matrix4 CalcViewNormalMatrix(HRenderContext render_context, const qeVMath::Matrix4& world);

    // Runs the current compute program over x by y by z work groups; nothing
    // without a current program.
    void           DispatchCompute(HRenderContext render_context, uint32_t group_count_x, uint32_t group_count_y, uint32_t group_count_z, HNamedConstantBuffer constant_buffer);
}
