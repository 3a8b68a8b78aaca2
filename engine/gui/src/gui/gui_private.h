#pragma once
// The records behind the GUI handles. Shared by the GUI core's files and its
// tests; the GUI component and the "gui" module go through gui.h.
#include <qesdk/gui/gui.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/hashtable.h>

namespace qeGui
{
    // One entry of the per-render traversal cache.
    struct TraversalCacheEntry
    {
        qeVMath::Matrix4 m_Transform;
        float            m_Opacity;
    };

    struct Context
    {
        lua_State*             m_LuaState;
        GetURLCallback         m_GetURLCallback;
        GetUserDataCallback    m_GetUserDataCallback;
        ResolvePathCallback    m_ResolvePathCallback;
        GetTextMetricsCallback m_GetTextMetricsCallback;
        uint32_t               m_PhysicalWidth;
        uint32_t               m_PhysicalHeight;
        uint32_t               m_SafeAreaWidth;
        uint32_t               m_SafeAreaHeight;
        uint32_t               m_DefaultProjectWidth;
        uint32_t               m_DefaultProjectHeight;
        uint32_t               m_Dpi;
        float                  m_SafeAreaOffsetX;
        float                  m_SafeAreaOffsetY;
        uint8_t                m_SafeAreaEnabled;
        uint32_t               m_SafeAreaMode;
        uint32_t               m_SafeAreaWindowWidth;   // the window size the safe area was computed from
        uint32_t               m_SafeAreaWindowHeight;
        uint32_t               m_SafeAreaInsets[4];     // left, top, right, bottom
        // A scene deleted while a walk over the scenes runs callbacks (which
        // may run scripts) leaves a null entry, gone when the walk ends.
        qeArray<HScene>        m_Scenes;
        uint32_t               m_SceneWalks;
        qeHID::Context*        m_HidContext;
        void*                  m_DisplayProfiles;
        qeArray<TraversalCacheEntry> m_ParentCache;
        uint16_t               m_ParentCacheUsed;
        uint16_t               m_ParentCacheStamp;
        uint32_t               m_MaxTextureSize;
        qeScript::Context*     m_ScriptContext;
        // Render buffers, reused by every scene of the context one render at a time.
        qeArray<RenderEntry>       m_RenderEntries;
        qeArray<qeVMath::Matrix4>  m_RenderTransforms;
        qeArray<float>             m_RenderOpacities;
        qeArray<ClippingNode>      m_StencilClippingNodes;
        qeArray<StencilScope*>     m_StencilScopes;
    };

    // A scene-wide running animation of one float inside a node record. The
    // scene's array is kept sorted by m_Value, so a float has at most one.
    struct Animation
    {
        HNode             m_Node;
        float*            m_Value;
        float             m_From;              // taken at the first step
        float             m_To;
        float             m_Delay;             // seconds still to wait
        float             m_Elapsed;
        float             m_Duration;
        float             m_PlaybackRate;
        EasingCurve       m_Easing;
        uint32_t          m_Playback;          // a Playback
        AnimationComplete m_AnimationComplete;
        void*             m_Userdata1;
        void*             m_Userdata2;
        AnimationDropped  m_AnimationDropped;  // releases what the user data holds when no completion will run
        uint16_t          m_FirstUpdate : 1;
        uint16_t          m_AnimationCompleteCalled : 1;
        uint16_t          m_Cancelled : 1;
        uint16_t          m_Backwards : 1;     // a looping ping-pong on its way back
    };

    struct TextureInfo
    {
        void*    m_Texture;
        uint8_t  m_TextureType;     // a NodeTextureType
        int32_t  m_Format;          // a TextureFormat for pixel data, -1 for a texture handed in whole
        uint16_t m_Width;
        uint16_t m_Height;
    };

    // A particle instance still alive on a particle-effect node.
    struct ParticleInstance
    {
        uint32_t m_Instance;
        void*    m_Prototype;
        HNode    m_Node;      // 0 once the node is gone
    };

    struct Scene
    {
        int32_t              m_InstanceReference;
        int32_t              m_DataReference;
        int32_t              m_ContextTableReference;
        uint32_t             m_UniqueScriptId;
        Context*             m_Context;
        Script*              m_Script;
        qeArray<uint16_t>    m_NodePool;          // free slot indices, the next one handed out last
        qeArray<Node>        m_Nodes;
        qeArray<Animation>   m_Animations;
        qeHashTable<uint64_t, uint64_t>     m_FontResources;   // font object -> resource path hash
        qeHashTable<uint64_t, qeFont::Font*> m_Fonts;
        qeHashTable<uint64_t, TextureInfo>  m_Textures;
        qeHashTable<uint64_t, TextureInfo>  m_DynamicTextures;
        qeHashTable<uint64_t, void*>        m_Materials;
        qeParticle::Context*                m_ParticlefxContext;
        qeHashTable<uint64_t, void*>        m_Particlefxs;
        qeArray<ParticleInstance>           m_AliveParticleInstances;
        qeHashTable<uint64_t, uint16_t>     m_Layers;
        qeArray<uint64_t>                   m_Layouts;
        qeArray<const void*>                m_LayoutNodeDescTable;
        uint64_t             m_LayoutId;
        uint32_t             m_AdjustReference;
        qeFont::Font*        m_DefaultFont;
        void*                m_UserData;
        uint16_t             m_FirstRoot;
        uint16_t             m_LastRoot;
        uint16_t             m_NextVersionNumber;
        uint16_t             m_RenderOrder;
        uint16_t             m_NextLayerIndex;
        uint16_t             m_ResolutionChanged;
        uint32_t             m_Width;
        uint32_t             m_Height;
        uint32_t             m_SafeAreaWidth;
        uint32_t             m_SafeAreaHeight;
        float                m_SafeAreaOffsetX;
        float                m_SafeAreaOffsetY;
        uint32_t             m_SafeAreaMode;
        uint8_t              m_HasSafeAreaMode;
        uint8_t              m_SafeAreaEnabled;
        uint8_t              m_IsLuaUserData;     // the record lives in the Lua state's memory
        qeScript::ScriptWorld* m_ScriptWorld;
        NewSceneParams       m_Callbacks;         // the callbacks and contexts of the parameters
    };

    struct Node
    {
        qeVMath::Matrix4 m_LocalTransform;
        qeVMath::Vector4 m_Properties[PROPERTY_COUNT];
        qeVMath::Vector4 m_AdjustScale;
        uint64_t         m_TextureHash;
        uint64_t         m_FlipbookAnimHash;
        uint64_t         m_FontHash;
        uint64_t         m_StyleHash;
        uint64_t         m_ParticlefxHash;
        uint64_t         m_LayerHash;
        uint64_t         m_MaterialHash;
        void*            m_Texture;
        qeFont::Font*    m_Font;
        void*            m_Material;
        void*            m_RenderConstants;
        void*            m_CustomData;
        CustomProperty*  m_CustomProperties;
        void*            m_Particlefx;
        uint32_t         m_ParticleInstance;
        qeVMath::Vector4* m_SavedState;
        uint32_t         m_SavedFlags;
        uint32_t         m_RenderConstantsHash;
        uint32_t         m_CustomType;
        uint8_t          m_CustomPropertyCount;
        uint32_t         m_PerimeterVertices : 31;
        uint32_t         m_HasSavedState : 1;
        union
        {
            struct
            {
                uint32_t m_BlendMode : 4;
                uint32_t m_NodeType : 4;
                uint32_t m_XAnchor : 2;
                uint32_t m_YAnchor : 2;
                uint32_t m_Pivot : 4;
                uint32_t m_AdjustMode : 2;
                uint32_t m_SizeMode : 1;
                uint32_t m_LineBreak : 1;
                uint32_t m_Enabled : 1;
                uint32_t m_Visible : 1;
                uint32_t m_DirtyLocal : 1;
                uint32_t m_InheritAlpha : 1;
                uint32_t m_ClippingMode : 2;
                uint32_t m_ClippingVisible : 1;
                uint32_t m_ClippingInverted : 1;
                uint32_t m_IsBone : 1;
                uint32_t m_DeleteWhenParticlesDone : 1;
                uint32_t m_Padding : 2;
            };
            uint32_t m_Flags;
        };
        char*            m_Text;
        void*            m_TextLayout;
        uint64_t         m_TextLayoutHash;
        const void**     m_LayoutDescs;
        float            m_FlipbookCursor;
        FlipbookAnimDesc m_FlipbookAnim;
        uint16_t         m_LayerIndex;
        uint8_t          m_OuterBounds;
        uint8_t          m_TextureType;
        uint64_t         m_NodeId;
        uint16_t         m_Version;
        uint16_t         m_Index;
        uint16_t         m_PrevIndex;
        uint16_t         m_NextIndex;
        uint16_t         m_ParentIndex;
        uint16_t         m_FirstChild;
        uint16_t         m_LastChild;
        uint16_t         m_ParentCacheSlot;
        uint16_t         m_ParentCacheSlotStamp;
        uint16_t         m_ClippingEntry;
        uint16_t         m_Deleted : 1;
    };

    // A GUI script: the six callbacks of a chunk, kept by registry references.
    // The record is a Lua userdata ("GuiScript") kept alive by its own reference.
    struct Script
    {
        int32_t  m_FunctionReferences[MAX_SCRIPT_FUNCTION_COUNT];   // -2: not defined
        Context* m_Context;
        char*    m_SourceFileName;
        int32_t  m_InstanceReference;
    };

    // A table sized 0 (a capacity of 0 in the parameters) has no buckets to search.
    template <typename T>
    inline T* Find(qeHashTable<uint64_t, T>& table, uint64_t key)
    {
        return table.Capacity() ? table.Get(key) : 0;
    }

    // Replaces the value of a present key (the table's own put refuses a full
    // table even then); false when the key is new and the table is full.
    template <typename T>
    inline bool Store(qeHashTable<uint64_t, T>& table, uint64_t key, const T& value)
    {
        if (T* present = Find(table, key))
        {
            *present = value;
            return true;
        }
        if (table.Full())
            return false;
        table.Put(key, value);
        return true;
    }

    // Shared by the core's files.
    Node* GetNodeUnchecked(HScene scene, HNode node);                // null for a stale or foreign handle
    void  ReleaseNodeResources(HScene scene, Node* node);            // custom data, constants, layout, text, properties, saved state
    void  ResetNodeTextures(HScene scene, uint64_t name);            // nodes of the name lose their texture object
    void  MarkSceneResolutionChanged(HScene scene);
    void  RegisterScriptTypes(HContext context);                     // hook for the "gui" module's types
    void  FreeNodeSlot(HScene scene, uint16_t index);                // back to the pool, zeroed
    void  UnlinkNode(HScene scene, Node* node);                      // out of its sibling list
    // Drops every animation without completion callbacks: curves are
    // released and the callbacks' own references let go.
    void  DropAnimations(HScene scene);
    // Logs a refused dynamic texture size. The sides are texts so that the
    // "gui" module can show a script's value as it was given (2^31 would
    // show as a negative side once it is an int32_t).
    void  LogInvalidImageSize(HScene scene, const char* width, const char* height);

}
