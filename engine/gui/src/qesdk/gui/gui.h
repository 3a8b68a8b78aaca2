#pragma once
// The GUI core: one context per engine, scenes of nodes, node properties and
// settings, transforms and adjustment to the window, and the named resources,
// layers and layouts the nodes refer to. Everything runs on the main thread.
//
// Model
// - A scene owns a fixed number of node slots. A node handle (HNode) is
//   version << 16 | slot index; versions run 1 .. 65534 and never 0 or 65535,
//   so 0 is "no node". Lookups of a handle assert on a stale or foreign
//   handle: callers holding handles from scripts test IsNodeValid first.
// - Siblings are drawn in list order, head first: a node "above" another
//   comes later in its parent's (or the root's) list.
// - Nodes name their texture, font, material, particle effect and layer by
//   64-bit name hashes; the scene resolves them through its tables, and adding
//   or removing a name refreshes every node that uses it.
// - Scene functions that can fail answer a Result; texts by ResultToString.
#include <stdint.h>

#include <qesdk/font/font.h>
#include <qesdk/hid/hid.h>
#include <qesdk/script/script_input.h>
#include <qesdk/ylib/vmath.h>
#include <ylib/easing.h>

struct lua_State;
namespace qeScript { struct ScriptWorld; }
namespace qeHID    { struct Context; }
namespace qeParticle { struct Context; }
namespace qeMessage { struct Message; }
namespace qeScriptYDF { struct LuaSource; }

namespace qeGui
{
    struct Context;
    typedef Context* HContext;
    struct Scene;
    typedef Scene* HScene;
    struct Node;
    typedef uint32_t HNode;
    struct Animation;
    struct Script;
    typedef Script* HScript;

    const uint16_t INVALID_INDEX = 0xffff;
    const uint32_t MAX_CUSTOM_PROPERTIES = 255;

    enum Result
    {
        RESULT_OK                     = 0,
        RESULT_SYNTAX_ERROR           = -1,
        RESULT_SCRIPT_ERROR           = -2,
        RESULT_OUT_OF_RESOURCES       = -4,
        RESULT_RESOURCE_NOT_FOUND     = -5,
        RESULT_TEXTURE_ALREADY_EXISTS = -6,
        RESULT_INVAL_ERROR            = -7,
        RESULT_INF_RECURSION          = -8,
        RESULT_DATA_ERROR             = -9,
        RESULT_WRONG_TYPE             = -10,
    };

    enum NodeType
    {
        NODE_TYPE_BOX        = 0,
        NODE_TYPE_TEXT       = 1,
        NODE_TYPE_PIE        = 2,
        NODE_TYPE_TEMPLATE   = 3,   // scene descriptions only; never drawn
        NODE_TYPE_PARTICLEFX = 5,
        NODE_TYPE_CUSTOM     = 6,
    };

    enum Property : uint32_t
    {
        PROPERTY_POSITION       = 0,
        PROPERTY_ROTATION       = 1,   // quaternion
        PROPERTY_SCALE          = 2,
        PROPERTY_COLOR          = 3,
        PROPERTY_SIZE           = 4,
        PROPERTY_OUTLINE        = 5,
        PROPERTY_SHADOW         = 6,
        PROPERTY_SLICE9         = 7,
        PROPERTY_PIE_PARAMS     = 8,   // x inner radius, y fill angle in degrees
        PROPERTY_TEXT_PARAMS    = 9,   // x leading, y tracking
        PROPERTY_EULER          = 10,  // degrees
        PROPERTY_PREVIOUS_EULER = 11,  // the euler value the rotation was last derived from
        PROPERTY_COUNT          = 12,
    };

    enum BlendMode    { BLEND_MODE_ALPHA = 0, BLEND_MODE_ADD = 1, BLEND_MODE_ADD_ALPHA = 2, BLEND_MODE_MULT = 3, BLEND_MODE_SCREEN = 4 };
    enum XAnchor      { XANCHOR_NONE = 0, XANCHOR_LEFT = 1, XANCHOR_RIGHT = 2 };
    enum YAnchor      { YANCHOR_NONE = 0, YANCHOR_TOP = 1, YANCHOR_BOTTOM = 2 };
    enum Pivot        { PIVOT_CENTER = 0, PIVOT_N = 1, PIVOT_NE = 2, PIVOT_E = 3, PIVOT_SE = 4, PIVOT_S = 5, PIVOT_SW = 6, PIVOT_W = 7, PIVOT_NW = 8 };
    enum AdjustMode   { ADJUST_FIT = 0, ADJUST_ZOOM = 1, ADJUST_STRETCH = 2 };
    enum SizeMode     { SIZE_MODE_MANUAL = 0, SIZE_MODE_AUTO = 1 };
    enum ClippingMode { CLIPPING_MODE_NONE = 0, CLIPPING_MODE_STENCIL = 2 };
    enum PieBounds    { PIEBOUNDS_RECTANGLE = 0, PIEBOUNDS_ELLIPSE = 1 };

    // How a scene fits its nodes into the window.
    enum AdjustReference
    {
        ADJUST_REFERENCE_PARENT   = 0,  // only root-level nodes are adjusted; children follow their parent
        ADJUST_REFERENCE_LEGACY   = 1,  // children adjusted by the parent's scale, divided back out
        ADJUST_REFERENCE_DISABLED = 2,  // raw properties; the window size plays no part
    };

    // Flags of the world-transform operations.
    enum CalculateNodeFlags
    {
        CALCULATE_NODE_TEXT_SIZE = 1,   // text nodes are scaled by their size as well
        CALCULATE_NODE_SIZE      = 2,   // the unit quad takes the node's size
        CALCULATE_NODE_PIVOT     = 4,   // the origin moves from the pivot to the lower-left corner
    };

    // "gui.safe_area_mode". Other values apply no inset but count as a safe area.
    enum SafeAreaMode : uint32_t
    {
        SAFE_AREA_NONE  = 0,
        SAFE_AREA_LONG  = 1,
        SAFE_AREA_SHORT = 2,
        SAFE_AREA_BOTH  = 3,
    };

    // Dynamic texture pixel formats (bytes per pixel 3, 4, 1, 2) and compressions.
    enum TextureFormat
    {
        TEXTURE_FORMAT_RGB             = 0,
        TEXTURE_FORMAT_RGBA            = 1,
        TEXTURE_FORMAT_LUMINANCE       = 2,
        TEXTURE_FORMAT_LUMINANCE_ALPHA = 3,
    };
    enum TextureCompression { TEXTURE_COMPRESSION_NONE = 0, TEXTURE_COMPRESSION_ASTC = 1 };
    enum NodeTextureType    { NODE_TEXTURE_TYPE_NONE = 0, NODE_TEXTURE_TYPE_TEXTURE = 1, NODE_TEXTURE_TYPE_TEXTURE_SET = 2 };

    // The metrics of a text in a font, filled by the context's text metrics callback.
    struct TextMetrics
    {
        float    m_Width;
        float    m_Height;
        float    m_MaxAscent;
        float    m_MaxDescent;
        uint32_t m_LineCount;
    };

    // The global callbacks of a GUI script, in the order of its references.
    enum ScriptFunction
    {
        SCRIPT_FUNCTION_INIT      = 0,   // "init"
        SCRIPT_FUNCTION_FINAL     = 1,   // "final"
        SCRIPT_FUNCTION_UPDATE    = 2,   // "update"
        SCRIPT_FUNCTION_ONMESSAGE = 3,   // "on_message"
        SCRIPT_FUNCTION_ONINPUT   = 4,   // "on_input"
        SCRIPT_FUNCTION_ONRELOAD  = 5,   // "on_reload"
        MAX_SCRIPT_FUNCTION_COUNT = 6,
    };

    const uint32_t MAX_INPUT_TOUCH_COUNT  = 16;
    const uint32_t MAX_INPUT_TEXT_SIZE    = 256;

    // One touch point of an input action (phase 0 began, 3 ended, 4 cancelled).
    typedef qeScript::InputTouch InputActionTouch;

    // An input action as the GUI component hands it to the scene's "on_input".
    struct InputAction
    {
        uint64_t            m_ActionId;   // 0: no action id
        float               m_Value;
        float               m_X, m_Y, m_DX, m_DY;
        float               m_ScreenX, m_ScreenY, m_ScreenDX, m_ScreenDY;
        float               m_AccX, m_AccY, m_AccZ;
        InputActionTouch    m_Touch[MAX_INPUT_TOUCH_COUNT];
        int32_t             m_TouchCount;
        char                m_Text[MAX_INPUT_TEXT_SIZE];   // typed text, or the gamepad name
        uint32_t            m_TextCount;
        uint32_t            m_GamepadIndex;
        uint32_t            m_UserId;
        qeHID::GamepadState m_GamepadPacket;
        uint8_t             m_IsGamepad : 1;
        uint8_t             m_GamepadUnknown : 1;
        uint8_t             m_GamepadDisconnected : 1;   // not delivered to the script
        uint8_t             m_HasGamepadName : 1;
        uint8_t             m_HasGamepadPacket : 1;
        uint8_t             m_HasText : 1;
        uint8_t             m_Pressed : 1;
        uint8_t             m_Released : 1;
        uint8_t             m_Repeated : 1;
        uint8_t             m_PositionSet : 1;
        uint8_t             m_AccelerationSet : 1;
    };

    // A custom property of a node. Text values (TYPE_TEXT) are owned copies.
    struct CustomPropertyValue
    {
        enum Type { TYPE_NUMBER = 0, TYPE_HASH = 1, TYPE_BOOLEAN = 2, TYPE_TEXT = 3, TYPE_VECTOR4 = 4 };
        uint32_t m_Type;
        union
        {
            float             m_Number;
            uint64_t          m_Hash;
            bool              m_Boolean;
            char*             m_Text;
            float             m_Vector4[4];
        };
    };
    struct CustomProperty
    {
        uint64_t            m_Id;
        CustomPropertyValue m_Value;
    };

    // ------------------------------------------------------------------
    // Animation, flipbook and render records

    // Playback modes of animations and flipbooks.
    enum Playback
    {
        PLAYBACK_ONCE_FORWARD  = 0,
        PLAYBACK_ONCE_BACKWARD = 1,
        PLAYBACK_ONCE_PINGPONG = 2,
        PLAYBACK_LOOP_FORWARD  = 3,
        PLAYBACK_LOOP_BACKWARD = 4,
        PLAYBACK_LOOP_PINGPONG = 5,
        PLAYBACK_NONE          = 6,   // flipbooks only: a single still frame
    };

    // An easing curve with the callback that frees it once no animation needs it.
    struct EasingCurve;
    typedef void (*EasingRelease)(EasingCurve* curve);
    struct EasingCurve
    {
        qeEasing::Curve m_Curve;
        EasingRelease   m_Release;       // null: nothing to free
        void*           m_ReleaseUserdata1;
        void*           m_ReleaseUserdata2;
    };

    typedef void (*AnimationComplete)(HScene scene, HNode node, bool finished, void* userdata1, void* userdata2);
    // Called instead of the completion callback when an animation is dropped
    // by a reset or a clear: it frees what the user data holds, nothing more.
    typedef void (*AnimationDropped)(HScene scene, HNode node, void* userdata1, void* userdata2);

    // A flipbook animation of a texture set, filled by the scene's fetch
    // callback. m_TexCoords points into the set's content: when the fetch
    // also gives m_Generation, the scene compares it with m_FetchedGeneration
    // (and m_State with the node's texture) before each read, and fetches
    // the description again (or forgets it) once the content was replaced.
    struct FlipbookAnimDesc
    {
        uint32_t        m_Start;
        uint32_t        m_End;                // exclusive
        uint8_t         m_Playback;           // a Playback
        uint16_t        m_TextureWidth;
        uint16_t        m_TextureHeight;
        uint8_t         m_FPS;
        const float*    m_TexCoords;          // 8 floats per frame of the texture set
        const void*     m_State;              // the texture set it was fetched from
        const uint64_t* m_Generation;         // the set's current content generation, or null: not followed
        uint64_t        m_FetchedGeneration;  // *m_Generation when fetched
        uint8_t         m_FlipFlags;          // bit 0 horizontal, bit 1 vertical
    };

    struct RenderEntry
    {
        uint64_t m_RenderKey;           // layer << 24 | order; all ones: culled
        HNode    m_Node;
        void*    m_RenderData;          // the emitter of a particle-effect node's entry
    };

    struct StencilScope
    {
        uint8_t m_Reference;
        uint8_t m_TestMask;
        uint8_t m_WriteMask;
        uint8_t m_ColorMask : 4;
    };

    struct ClippingNode
    {
        StencilScope m_ShapeScope;      // drawing the node's shape into the stencil
        StencilScope m_ChildScope;      // drawing what the node clips
        uint64_t     m_VisibleRenderKey;
        uint16_t     m_ParentIndex;
        uint16_t     m_NextPlainClipper;
        uint16_t     m_NodeIndex;
    };

    typedef void (*RenderNodes)(HScene scene, const RenderEntry* entries, const qeVMath::Matrix4* transforms,
                                const float* opacities, const StencilScope** scopes, uint32_t count, void* context);
    struct RenderSceneParams
    {
        RenderNodes m_RenderNodes;
    };

    // The context's callbacks, installed by the GUI component.
    typedef bool (*GetURLCallback)(HScene scene, void* out_url);
    typedef uintptr_t (*GetUserDataCallback)(HScene scene);
    typedef uint64_t (*ResolvePathCallback)(HScene scene, const char* path, uint32_t length);
    typedef void (*GetTextMetricsCallback)(qeFont::Font* font, const char* text, float width, bool line_break,
                                           float leading, float tracking, TextMetrics* out_metrics);

    // The scene's callbacks (null: not called).
    typedef void* (*CreateCustomNodeCallback)(void* context, HScene scene, HNode node, uint32_t custom_type);
    typedef void  (*DestroyCustomNodeCallback)(void* context, HScene scene, HNode node, uint32_t custom_type, void* data);
    typedef void* (*CloneCustomNodeCallback)(void* context, HScene scene, HNode node, uint32_t custom_type, void* data);
    typedef void  (*UpdateCustomNodeCallback)(void* context, HScene scene, HNode node, uint32_t custom_type, void* data, float dt);
    typedef void  (*UpdateNodeTextLayoutCallback)(HScene scene, HNode node);
    typedef void* (*GetResourceCallback)(void* context, HScene scene, uint64_t path_hash, uint64_t type_hash);
    // A material constant of a node by name: `out_value` is a
    // qeGameObject::PropertyValue, `value` a qeGameObject::PropertyVariant;
    // 0 or a qeGameObject::PropertyResult.
    typedef int   (*GetMaterialPropertyCallback)(void* context, HScene scene, HNode node, uint64_t property_id, uint32_t array_index,
                                                 void* out_value);
    typedef int   (*SetMaterialPropertyCallback)(void* context, HScene scene, HNode node, uint64_t property_id, uint32_t array_index,
                                                 const void* value);
    typedef void  (*DestroyRenderConstantsCallback)(void* constants);
    typedef void* (*CloneRenderConstantsCallback)(void* constants);
    typedef int   (*FetchTextureSetAnimCallback)(void* texture_set, uint64_t animation, void* out_description);
    typedef void  (*OnWindowResizeCallback)(HScene scene, uint32_t width, uint32_t height);
    typedef void  (*ApplyLayoutCallback)(HScene scene, uint64_t layout_hash);
    typedef bool  (*GetLayoutSizeCallback)(HScene scene, uint64_t layout_hash, uint32_t* out_width, uint32_t* out_height);
    typedef void* (*NewTextureResourceCallback)(HScene scene, uint64_t name_hash, uint32_t width, uint32_t height,
                                                int32_t format, int32_t compression, const void* data, uint32_t data_size);
    typedef void  (*DeleteTextureResourceCallback)(HScene scene, uint64_t name_hash, void* texture);
    typedef void  (*SetTextureResourceCallback)(HScene scene, uint64_t name_hash, uint32_t width, uint32_t height,
                                                int32_t format, int32_t compression, const void* data, uint32_t data_size);
    // Called by SetLayout for every node with layout descriptions.
    typedef void  (*ApplyNodeLayoutCallback)(HScene scene, HNode node, const void* node_description);

    struct NewContextParams
    {
        qeScript::Context* m_ScriptContext;
        qeHID::Context*    m_HidContext;
        void*              m_Callbacks[4];          // the four context callbacks start from these (null)
        uint32_t           m_PhysicalWidth;         // window size in pixels
        uint32_t           m_PhysicalHeight;
        uint32_t           m_DefaultProjectWidth;   // "display.width" and "display.height"
        uint32_t           m_DefaultProjectHeight;
        uint32_t           m_Dpi;
        uint32_t           m_MaxTextureSize;        // the device's largest texture side; dynamic textures above it are refused
    };

    // The safe area the context was last given.
    struct SafeArea
    {
        SafeAreaMode m_Mode;
        uint32_t     m_Width;
        uint32_t     m_Height;
        int32_t      m_InsetLeft;
        int32_t      m_InsetTop;
        int32_t      m_InsetRight;
        int32_t      m_InsetBottom;
    };

    struct NewSceneParams
    {
        uint32_t m_MaxNodes;            // 512 node slots (at most 65535)
        uint32_t m_MaxAnimations;       // 128
        uint32_t m_MaxDynamicTextures;  // 32 (0: none)
        uint32_t m_MaxTextures;         // 32
        uint32_t m_MaxMaterials;        // 8
        uint32_t m_MaxFonts;            // 4
        uint32_t m_MaxParticlefxs;      // 128 named particle effects
        uint32_t m_MaxParticlefx;       // 0 alive particle instances
        uint32_t m_MaxLayers;           // 256
        qeParticle::Context*           m_ParticlefxContext;
        void*                          m_UserData;
        void*                          m_CustomNodeContext;
        CreateCustomNodeCallback       m_CreateCustomNodeCallback;
        DestroyCustomNodeCallback      m_DestroyCustomNodeCallback;
        CloneCustomNodeCallback        m_CloneCustomNodeCallback;
        UpdateCustomNodeCallback       m_UpdateCustomNodeCallback;
        UpdateNodeTextLayoutCallback   m_UpdateNodeTextLayoutCallback;
        void*                          m_GetResourceContext;
        GetResourceCallback            m_GetResourceCallback;
        void*                          m_GetMaterialPropertyContext;
        GetMaterialPropertyCallback    m_GetMaterialPropertyCallback;
        void*                          m_SetMaterialPropertyContext;
        SetMaterialPropertyCallback    m_SetMaterialPropertyCallback;
        DestroyRenderConstantsCallback m_DestroyRenderConstantsCallback;
        CloneRenderConstantsCallback   m_CloneRenderConstantsCallback;
        FetchTextureSetAnimCallback    m_FetchTextureSetAnimCallback;
        OnWindowResizeCallback         m_OnWindowResizeCallback;
        ApplyLayoutCallback            m_ApplyLayoutCallback;
        GetLayoutSizeCallback          m_GetLayoutSizeCallback;
        NewTextureResourceCallback     m_NewTextureResourceCallback;
        DeleteTextureResourceCallback  m_DeleteTextureResourceCallback;
        SetTextureResourceCallback     m_SetTextureResourceCallback;
        uint32_t                       m_AdjustReference;   // an AdjustReference
        qeScript::ScriptWorld*         m_ScriptWorld;
    };

    // ------------------------------------------------------------------
    // Context

    void         InitNewContextParams(NewContextParams* params);     // zeroed; physical 640 by 960, DPI 360, texture side 4096
    HContext     NewContext(const NewContextParams* params);         // null when out of memory
    void         DeleteContext(HContext context, qeScript::Context* script_context); // scenes are deleted first by their owners; null is accepted
    void         SetContextCallbacks(HContext context, GetURLCallback get_url, GetUserDataCallback get_user_data,
                                     ResolvePathCallback resolve_path, GetTextMetricsCallback get_text_metrics);
    lua_State*   GetLuaState(HContext context);                      // the state the GUI scripts run in (null without a script context)
    SafeAreaMode ParseSafeAreaMode(const char* text);                // "none" (and null), "long", "short", "both"; else warns, none

    void  SetPhysicalResolution(HContext context, uint32_t width, uint32_t height); // window resize; scenes lay out again
    void  GetPhysicalResolution(HContext context, uint32_t* width, uint32_t* height);
    void  SetDefaultResolution(HContext context, uint32_t width, uint32_t height);  // the project size
    void  GetDefaultResolution(HContext context, uint32_t* width, uint32_t* height);
    uint32_t GetDisplayDpi(HContext context);
    void  SetDisplayProfiles(HContext context, void* display_profiles); // the loaded display profiles resource
    void* GetDisplayProfiles(HContext context);
    void  SetSafeArea(HContext context, SafeAreaMode mode, uint32_t width, uint32_t height, int32_t inset_left,
                      int32_t inset_top, int32_t inset_right, int32_t inset_bottom); // negative insets read as 0; nothing for a null context
    void  GetSafeArea(HContext context, SafeArea* out);             // the mode, window size and insets last given
    void  GetSafeAreaRect(HContext context, uint32_t* width, uint32_t* height, float* offset_x, float* offset_y); // the usable area

    // The usable area of a window under a safe-area mode: the applicable
    // insets are cut off (sizes clamped at 0); the offset is the applicable
    // left and bottom inset. False for SAFE_AREA_NONE (no area applies).
    bool CalculateSafeArea(uint32_t mode, uint32_t width, uint32_t height, uint32_t left, uint32_t top, uint32_t right,
                           uint32_t bottom, uint32_t* out_width, uint32_t* out_height, float* out_offset_x, float* out_offset_y);

    // ------------------------------------------------------------------
    // Scenes

    void     InitNewSceneParams(NewSceneParams* params);
    HScene   NewScene(HContext context, const NewSceneParams* params);   // null when the sizes are out of range
    void     DeleteScene(HScene scene);                              // no script function or animation callback runs
    HContext GetSceneContext(HScene scene);
    void     SetSceneUserData(HScene scene, void* user_data);
    void*    GetSceneUserData(HScene scene);
    void*    GetResource(HScene scene, uint64_t path_hash, uint64_t type_hash); // the lookup callback's answer, null without one
    void     UpdateNodeTextLayout(HScene scene, HNode node);         // the text layout callback, when set
    void     SetSceneResolution(HScene scene, uint32_t width, uint32_t height); // the reference size
    void     GetSceneResolution(HScene scene, uint32_t* width, uint32_t* height);
    void     GetPhysicalResolution(HScene scene, uint32_t* width, uint32_t* height); // the context's
    uint32_t GetDisplayDpi(HScene scene);
    void*    GetDisplayProfiles(HScene scene);
    void     SetSceneAdjustReference(HScene scene, AdjustReference reference);
    AdjustReference GetSceneAdjustReference(HScene scene);
    void     SetSceneSafeAreaMode(HScene scene, SafeAreaMode mode);  // the scene's own mode over the context's
    void     SetSceneSafeArea(HScene scene, bool enabled, uint32_t width, uint32_t height, float offset_x, float offset_y);
    void     SetRenderOrder(HScene scene, uint16_t order);           // 0 .. 15
    uint16_t GetRenderOrder(HScene scene);
    uint32_t GetNodeCount(HScene scene);                             // slots in use, marked nodes included
    void     ClearNodes(HScene scene);                               // every node goes; no animation callback runs
    const char* ResultToString(Result result);                       // "RESULT_OK", ...; "<unknown qeGui::Result>"

    // ------------------------------------------------------------------
    // Scene scripts
    //
    // A script is a Lua chunk run once in the context's state; the six
    // globals it defines become its callbacks (and are cleared from the
    // globals again). Scenes bound to a script run its callbacks with their
    // own instance as self; SetScript on the same object (a reload) swaps
    // the callbacks of every such scene at once.

    HScript NewScript(HContext context);                             // no callbacks yet; null without a Lua state
    void    DeleteScript(HScript script);                            // the userdata is left to the collector; null is accepted
    Result  SetScript(HScript script, const qeScriptYDF::LuaSource* source); // RESULT_SYNTAX_ERROR / RESULT_SCRIPT_ERROR keep the old callbacks
    bool    HasScriptFunction(HScript script, ScriptFunction function);
    const char* GetScriptFunctionName(ScriptFunction function);      // "init", ...; null outside the enumeration
    Result  SetSceneScript(HScene scene, HScript script);            // a new unique script id for the scene
    HScript GetSceneScript(HScene scene);

    // Runs one callback with the scene as self. `custom_reference` is -2 for
    // the script's own function, else a message response callback of the
    // scene's instance (run at most once). `args`: the dt (float*) of
    // "update", the qeMessage::Message of "on_message", the InputAction of
    // "on_input" (its consumed flag goes to `out_consumed`).
    Result  RunScript(HScene scene, ScriptFunction function, int custom_reference, const void* args, bool* out_consumed);
    Result  InitScene(HScene scene);                                 // "init"
    Result  DispatchMessage(HScene scene, const qeMessage::Message* message); // "on_message", or the message's response callback
    bool    DropMessage(HScene scene, const qeMessage::Message* message);     // a message the script is not to get: a response callback it carries is released, not called; false for the engine's own release of such a callback, which is done
    Result  DispatchInput(HScene scene, const InputAction* actions, uint32_t count, bool* out_consumed); // stops at the first failure
    Result  ReloadScene(HScene scene);                               // "on_reload"

    // ------------------------------------------------------------------
    // Nodes: life cycle, hierarchy and order

    HNode  NewNode(HScene scene, const qeVMath::Vector3& position, const qeVMath::Vector3& size, NodeType type,
                   uint32_t custom_type);                            // the last root-level node; 0 (logged) when the scene is full
    Result CloneNode(HScene scene, HNode node, HNode* out);          // the copy is the last root-level node
    void   DeleteNode(HScene scene, HNode node, bool immediately);   // with its children; particle nodes may wait for their particles
    Node*  GetNode(HScene scene, HNode node);                        // the slot; asserts on a stale handle
    bool   IsNodeValid(HScene scene, HNode node);
    HNode  GetNodeHandle(const Node* node);
    void   SetNodeDeleted(HScene scene, HNode node, bool deleted);   // marks for deletion by the scene update
    bool   GetNodeDeleted(HScene scene, HNode node);
    Result SetNodeParent(HScene scene, HNode node, HNode parent, bool keep_scene_transform); // RESULT_INF_RECURSION for a loop
    HNode  GetNodeParent(HScene scene, HNode node);                  // 0 at root level
    HNode  GetFirstChildNode(HScene scene, HNode node);              // node 0: the root; marked nodes are skipped
    HNode  GetFirstRootNode(HScene scene);                           // the first unmarked root-level node in sibling order
    HNode  GetNextNode(HScene scene, HNode node);                    // the next unmarked sibling
    void   MoveNodeAbove(HScene scene, HNode node, HNode reference); // after the reference (0: the last root-level node)
    void   MoveNodeBelow(HScene scene, HNode node, HNode reference); // before the reference (0: the first root-level node)
    void   SetNodeId(HScene scene, HNode node, uint64_t id);
    void   SetNodeId(HScene scene, HNode node, const char* id);
    uint64_t GetNodeId(HScene scene, HNode node);
    HNode  GetNodeById(HScene scene, uint64_t id);                   // unmarked nodes first; 0 when none
    HNode  GetNodeById(HScene scene, const char* id);
    NodeType GetNodeType(HScene scene, HNode node);
    uint32_t GetNodeCustomType(HScene scene, HNode node);
    void*  GetNodeCustomData(HScene scene, HNode node);
    void   SetNodeIsBone(HScene scene, HNode node, bool is_bone);
    bool   GetNodeIsBone(HScene scene, HNode node);

    // ------------------------------------------------------------------
    // Node properties and settings

    qeVMath::Vector4 GetNodeProperty(HScene scene, HNode node, Property property); // (0, 0, 0, 0) and an error out of range
    void             SetNodeProperty(HScene scene, HNode node, Property property, const qeVMath::Vector4& value); // rotation and euler kept in step; nothing out of range
    qeVMath::Vector4 GetNodePropertyHash(HScene scene, HNode node, uint64_t name_hash); // (0, 0, 0, 0) and an error for an unknown name
    bool             IsNodePropertyHash(HScene scene, HNode node, uint64_t name_hash);
    bool             GetPropertyFromHash(uint64_t name_hash, Property* out_property, uint32_t* out_component); // component 255: the whole vector
    uint64_t         GetPropertyHash(Property property);             // hash of "position" .. "shadow"; 0 for the others

    void     SetNodePosition(HScene scene, HNode node, const qeVMath::Vector3& position);
    qeVMath::Vector3 GetNodePosition(HScene scene, HNode node);
    qeVMath::Vector3 GetNodeSize(HScene scene, HNode node);
    qeVMath::Vector4 GetNodeSlice9(HScene scene, HNode node);
    void     SetNodeAlpha(HScene scene, HNode node, float alpha);
    float    GetNodeAlpha(HScene scene, HNode node);
    void     SetNodeInnerRadius(HScene scene, HNode node, float radius);
    float    GetNodeInnerRadius(HScene scene, HNode node);
    void     SetNodePieFillAngle(HScene scene, HNode node, float angle);
    float    GetNodePieFillAngle(HScene scene, HNode node);
    void     SetNodeTextLeading(HScene scene, HNode node, float leading);
    float    GetNodeTextLeading(HScene scene, HNode node);
    void     SetNodeTextTracking(HScene scene, HNode node, float tracking);
    float    GetNodeTextTracking(HScene scene, HNode node);
    void     SetNodeOuterBounds(HScene scene, HNode node, PieBounds bounds);
    PieBounds GetNodeOuterBounds(HScene scene, HNode node);
    void     SetNodePerimeterVertices(HScene scene, HNode node, uint32_t vertices); // the low 31 bits
    uint32_t GetNodePerimeterVertices(HScene scene, HNode node);
    void     SetNodeText(HScene scene, HNode node, const char* text); // a copy; null clears
    const char* GetNodeText(HScene scene, HNode node);
    void     SetNodeStyle(HScene scene, HNode node, uint64_t style_hash);
    uint64_t GetNodeStyle(HScene scene, HNode node);
    void     SetNodeTextLayout(HScene scene, HNode node, void* layout, uint64_t key);
    void*    GetNodeTextLayout(HScene scene, HNode node, uint64_t* out_key);
    void     SetNodeRenderConstants(HScene scene, HNode node, void* constants);
    void*    GetNodeRenderConstants(HScene scene, HNode node);
    void     SetNodeRenderConstantsHash(HScene scene, HNode node, uint32_t hash);
    uint32_t GetNodeRenderConstantsHash(HScene scene, HNode node);

    void       SetNodeBlendMode(HScene scene, HNode node, BlendMode mode);
    BlendMode  GetNodeBlendMode(HScene scene, HNode node);
    void       SetNodeXAnchor(HScene scene, HNode node, XAnchor anchor);
    XAnchor    GetNodeXAnchor(HScene scene, HNode node);
    void       SetNodeYAnchor(HScene scene, HNode node, YAnchor anchor);
    YAnchor    GetNodeYAnchor(HScene scene, HNode node);
    void       SetNodePivot(HScene scene, HNode node, Pivot pivot);
    Pivot      GetNodePivot(HScene scene, HNode node);
    void       SetNodeAdjustMode(HScene scene, HNode node, AdjustMode mode);
    AdjustMode GetNodeAdjustMode(HScene scene, HNode node);
    void       SetNodeSizeMode(HScene scene, HNode node, SizeMode mode); // automatic takes a named texture's size
    SizeMode   GetNodeSizeMode(HScene scene, HNode node);
    void       SetNodeLineBreak(HScene scene, HNode node, bool line_break);
    bool       GetNodeLineBreak(HScene scene, HNode node);
    void       SetNodeEnabled(HScene scene, HNode node, bool enabled); // enabling marks the subtree dirty
    bool       IsNodeEnabled(HScene scene, HNode node, bool recursive); // recursive: false under any disabled ancestor
    void       SetNodeVisible(HScene scene, HNode node, bool visible);
    bool       GetNodeVisible(HScene scene, HNode node);
    void       SetNodeInheritAlpha(HScene scene, HNode node, bool inherit_alpha);
    bool       GetNodeInheritAlpha(HScene scene, HNode node);
    void       SetNodeClippingMode(HScene scene, HNode node, ClippingMode mode);
    ClippingMode GetNodeClippingMode(HScene scene, HNode node);
    void       SetNodeClippingVisible(HScene scene, HNode node, bool visible);
    bool       GetNodeClippingVisible(HScene scene, HNode node);
    void       SetNodeClippingInverted(HScene scene, HNode node, bool inverted);
    bool       GetNodeClippingInverted(HScene scene, HNode node);

    // Custom properties: at most 255 per node, found by id.
    Result SetNodeCustomProperties(HScene scene, HNode node, const CustomProperty* entries, uint32_t count); // takes over the text values
    Result GetNodeCustomProperty(HScene scene, HNode node, uint64_t id, CustomPropertyValue* out_value); // text stays owned by the node
    Result SetNodeCustomProperty(HScene scene, HNode node, uint64_t id, const CustomPropertyValue* value); // the type must match

    // The reset point: the state the scene description gave.
    void SaveNodeState(HScene scene, HNode node);
    void ResetNodes(HScene scene);                                   // every saved node back; animations dropped silently

    // ------------------------------------------------------------------
    // Transforms and adjustment

    void             UpdateLocalTransform(HScene scene, Node* node);
    void             AdjustPosScale(HScene scene, Node* node, const qeVMath::Vector4& reference_scale,
                                    qeVMath::Vector4* position, qeVMath::Vector4* adjust_scale);
    void             ApplyPivotAndSize(const Node* node, uint32_t flags, qeVMath::Matrix4* transform);
    qeVMath::Vector4 GetPivotOffset(uint32_t pivot, float width, float height);
    qeVMath::Vector4 GetReferenceScale(HScene scene, const Node* node);
    qeVMath::Vector4 ApplyAdjustMode(float scale_x, float scale_y, uint32_t adjust_mode);
    void             CalculateParentNodeTransform(HScene scene, Node* node, qeVMath::Matrix4* out);
    void             CalculateNodeTransform(HScene scene, Node* node, uint32_t flags, qeVMath::Matrix4* out);
    void             CalculateParentNodeTransformAndAlphaCached(HScene scene, Node* node, qeVMath::Matrix4* out, float* out_opacity);
    void             CalculateNodeTransformAndAlphaCached(HScene scene, Node* node, uint32_t flags, qeVMath::Matrix4* out, float* out_opacity);
    void             BeginTraversalCache(HContext context, uint32_t node_count); // sizes the cache and starts a new stamp
    qeVMath::Matrix4 GetNodeWorldTransform(HScene scene, HNode node);          // the scene transform with all ancestors
    qeVMath::Vector3 ScreenToLocalPosition(HScene scene, Node* node, Node* parent, const qeVMath::Vector3& screen);
    qeVMath::Vector3 ScreenToLocalPosition(HScene scene, HNode node, const qeVMath::Vector3& screen); // under the current parent
    void             SetScreenPosition(HScene scene, Node* node, Node* parent, const qeVMath::Vector3& screen);
    void             SetScreenPosition(HScene scene, HNode node, const qeVMath::Vector3& screen);
    void             SetDirtyLocalRecursive(HScene scene, HNode node);
    void             UpdateRotationFromEuler(Node* node);            // unconditionally
    void             UpdateRotationFromEulerIfChanged(Node* node);   // only when the euler angles moved

    // ------------------------------------------------------------------
    // Textures

    Result AddTexture(HScene scene, uint64_t name, void* texture, NodeTextureType type, uint32_t width, uint32_t height);
    void   RemoveTexture(HScene scene, uint64_t name);               // nodes keep the name and show nothing
    void   ClearTextures(HScene scene);
    void*  GetTexture(HScene scene, uint64_t name);                  // dynamic textures first
    Result SetNodeTexture(HScene scene, HNode node, uint64_t name);
    Result SetNodeTexture(HScene scene, HNode node, const char* name);
    uint64_t GetNodeTexture(HScene scene, HNode node);
    void*  GetNodeTextureObject(HScene scene, HNode node, NodeTextureType* out_type);
    void   SetNodeTextureObject(HScene scene, HNode node, NodeTextureType type, void* texture); // no lookup

    // Dynamic textures from pixel data. The data must be exactly width x
    // height x bytes per pixel; sides of 0 or less or above the device's
    // largest are refused (RESULT_INVAL_ERROR).
    Result NewDynamicTexture(HScene scene, uint64_t name, int32_t width, int32_t height, int32_t format,
                             int32_t compression, bool flip, const void* data, uint32_t data_size);
    Result SetDynamicTextureData(HScene scene, uint64_t name, int32_t width, int32_t height, int32_t format,
                                 int32_t compression, bool flip, const void* data, uint32_t data_size);
    Result DeleteDynamicTexture(HScene scene, uint64_t name);        // a named texture of the same name shows again
    Result SetDynamicTextureFromResource(HScene scene, uint64_t name, void* texture, NodeTextureType type,
                                         uint32_t width, uint32_t height);
    bool   GetDynamicTextureSize(HScene scene, uint64_t name, uint32_t* width, uint32_t* height, int32_t* format);

    // ------------------------------------------------------------------
    // Fonts

    // `font` is the caller's font object (passed back to the text-metrics
    // callback); `path_hash` names the resource it came from.
    Result AddFont(HScene scene, uint64_t name, qeFont::Font* font, uint64_t path_hash);
    void   RemoveFont(HScene scene, uint64_t name);
    void   ClearFonts(HScene scene);
    qeFont::Font* GetFont(HScene scene, uint64_t name);
    uint64_t GetFontResource(HScene scene, uint64_t name);          // the path hash the font was added with; 0 for none
    qeFont::Font* GetDefaultFont(HScene scene);                      // the first font ever added
    Result SetNodeFont(HScene scene, HNode node, uint64_t name);
    Result SetNodeFont(HScene scene, HNode node, const char* name);
    uint64_t GetNodeFont(HScene scene, HNode node);
    qeFont::Font* GetNodeFontObject(HScene scene, HNode node);
    Result GetTextMetrics(HScene scene, uint64_t font, const char* text, float width, bool line_break, float leading,
                          float tracking, TextMetrics* out_metrics);
    Result GetTextMetrics(HScene scene, const char* font, const char* text, float width, bool line_break, float leading,
                          float tracking, TextMetrics* out_metrics);

    // ------------------------------------------------------------------
    // Materials

    Result   AddMaterial(HScene scene, uint64_t name, void* material);
    void*    GetMaterial(HScene scene, uint64_t name);
    void     ResolveNodeMaterials(HScene scene);
    void     ClearMaterials(HScene scene);                            // nodes keep the names and have no material
    Result   SetNodeMaterial(HScene scene, HNode node, uint64_t name); // 0 resets the node's material
    Result   SetNodeMaterial(HScene scene, HNode node, const char* name);
    uint64_t GetNodeMaterial(HScene scene, HNode node);
    void*    GetNodeMaterialObject(HScene scene, HNode node);

    // ------------------------------------------------------------------
    // Particle effects

    Result AddParticlefx(HScene scene, const char* name, void* prototype);
    void   RemoveParticlefx(HScene scene, const char* name);
    void   ClearParticlefxs(HScene scene);                             // nodes keep the names and play nothing
    Result SetNodeParticlefx(HScene scene, HNode node, uint64_t name);
    Result GetNodeParticlefx(HScene scene, HNode node, uint64_t* out_name);

    // ------------------------------------------------------------------
    // Layers

    Result   AddLayer(HScene scene, const char* name);               // adding a name again gives it a new index
    Result   SetNodeLayer(HScene scene, HNode node, uint64_t name);  // "" takes the layer from the ancestors
    Result   SetNodeLayer(HScene scene, HNode node, const char* name);
    uint64_t GetNodeLayer(HScene scene, HNode node);
    uint16_t GetNodeLayerIndex(HScene scene, HNode node);            // the index that orders drawing

    // ------------------------------------------------------------------
    // Layouts

    void     ClearLayouts(HScene scene);
    void     AllocateLayouts(HScene scene, uint32_t node_count, uint32_t layout_count);
    Result   AddLayout(HScene scene, const char* name);
    uint64_t GetLayout(HScene scene);
    uint16_t GetLayoutCount(HScene scene);
    Result   GetLayoutId(HScene scene, uint16_t index, uint64_t* out_id);
    uint16_t GetLayoutIndex(HScene scene, uint64_t layout);          // 0 (logged) for an unknown layout
    Result   SetNodeLayoutDesc(HScene scene, HNode node, const void* description, uint16_t first, uint16_t last);
    void     SetLayout(HScene scene, uint64_t layout, ApplyNodeLayoutCallback apply); // unknown: the default layout
    // ------------------------------------------------------------------
    // Property animation. Only the w animation of a whole property reports
    // completion and releases the curve.

    void       AnimateNodeHash(HScene scene, HNode node, uint64_t property, const qeVMath::Vector4& to,
                               const EasingCurve& easing, Playback playback, float duration, float delay,
                               AnimationComplete complete, void* userdata1, void* userdata2,
                               AnimationDropped dropped = 0);
    void       CancelAnimationHash(HScene scene, HNode node, uint64_t property); // 0: every animation of the node
    Animation* AnimateValue(HScene scene, HNode node, float* value, float to, const EasingCurve& easing,
                            Playback playback, float duration, float delay, float playback_rate,
                            AnimationComplete complete, void* userdata1, void* userdata2,
                            AnimationDropped dropped = 0);                   // null (logged) when the array is full
    void       CancelAnimation(HScene scene, HNode node, float* value);
    Animation* FindAnimation(HScene scene, HNode node, float* value);
    void       UpdateAnimations(HScene scene, float dt);
    uint32_t   GetAnimationCount(HScene scene);

    // ------------------------------------------------------------------
    // Flipbooks

    Result   PlayNodeFlipbookAnim(HScene scene, HNode node, uint64_t anim, float offset, float playback_rate,
                                  AnimationComplete complete, void* userdata1, void* userdata2);
    Result   PlayNodeFlipbookAnim(HScene scene, HNode node, const char* anim, float offset, float playback_rate,
                                  AnimationComplete complete, void* userdata1, void* userdata2);
    void     CancelNodeFlipbookAnim(HScene scene, HNode node);
    void     CancelNodeFlipbookAnim(HScene scene, HNode node, bool keep_anim_hash);
    uint64_t GetNodeFlipbookAnimId(HScene scene, HNode node);
    float    GetNodeFlipbookCursor(HScene scene, HNode node);
    void     SetNodeFlipbookCursor(HScene scene, HNode node, float cursor);
    float    GetNodeFlipbookPlaybackRate(HScene scene, HNode node);
    void     SetNodeFlipbookPlaybackRate(HScene scene, HNode node, float rate);
    int32_t  GetNodeAnimationFrame(HScene scene, HNode node);       // -1 without a texture-set frame
    int32_t  GetNodeAnimationFrameCount(HScene scene, HNode node);  // -1 without a texture set
    const FlipbookAnimDesc* GetNodeAnimationDesc(HScene scene, HNode node);
    const float* GetNodeAnimationFrameCoords(HScene scene, HNode node);
    void     GetNodeFlipbookAnimFlip(HScene scene, HNode node, bool* horizontal, bool* vertical);
    void     RefreshNodeFlipbook(HScene scene, Node* node);
    void     UpdateNodeSizeFromFrame(HScene scene, Node* node);     // automatic size mode takes the frame's size

    // ------------------------------------------------------------------
    // Particle-effect nodes

    Result   PlayNodeParticlefx(HScene scene, HNode node, void* emitter_state_data); // a qeParticle::StateListener or null; the instance takes its user data
    Result   StopNodeParticlefx(HScene scene, HNode node, bool clear_particles);
    Result   SetNodeParticlefxConstant(HScene scene, HNode node, uint64_t emitter_id, uint64_t constant,
                                       const qeVMath::Vector4& value);
    Result   ResetNodeParticlefxConstant(HScene scene, HNode node, uint64_t emitter_id, uint64_t constant);
    uint32_t GetParticlefxCount(HScene scene);
    void     ReloadParticlefxInstances(HScene scene, void* prototype); // the alive instances of a rebuilt prototype, replayed
    void     UpdateParticlefx(HScene scene);
    // Puts a particle instance where a node transform stands: its translation,
    // the rotation of its scale-free axes and the smaller of its x and y scales.
    void     PlaceParticleInstance(qeParticle::Context* context, uint32_t instance, const qeVMath::Matrix4& transform);

    // ------------------------------------------------------------------
    // Picking; x and y in project coordinates.

    bool PickNode(HScene scene, HNode node, float x, float y);      // on the node's rectangle, edges included
    bool PickNodePoint(HScene scene, HNode node, float x, float y, qeVMath::Vector3* out); // 0..1 across the rectangle

    // ------------------------------------------------------------------
    // Update, teardown and rendering

    Result UpdateScene(HScene scene, float dt);                      // the update callback's result; the frame's work runs anyway
    Result FinalScene(HScene scene);                                 // the final callback's result, after the teardown
    void   TearDownScene(HScene scene);                              // FinalScene's teardown alone: marked nodes, particle instances, dynamic textures, layouts
    void   RenderScene(HScene scene, const RenderSceneParams& params, void* context);
    bool   IsNodeRendered(const Node* node, float opacity);
}

