#pragma once
// The GUI component's records, shared by its files and its tests.
#include <stdint.h>

#include <qesdk/gamesys/gui.h>
#include <qesdk/gamesys/gui_resources.h>
#include <qesdk/graphics/graphics.h>
#include <qesdk/graphics/graphics_vertices.h>
#include <qesdk/render/material.h>
#include <qesdk/render/render.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/hashtable.h>

#include "comp_particle_quads.h"

namespace qeFont     { struct Font; struct TextLayout; }
namespace qeParticle { struct Context; }
namespace qeGuiYDF   { struct NodeDesc; }
namespace qeGameObject { struct ScriptInputAction; }

namespace qeGameSystem
{
    struct RenderConstantSet;
    struct GuiWorld;
    struct FontResource;
    struct MaterialResource;

    // A scene's font object is the font resource itself: the GUI library
    // only hands it back to the component (text metrics, drawing) and
    // never reads it, and a reload keeps the resource at its address.
    inline qeFont::Font* GuiFontObject(FontResource* font)   { return (qeFont::Font*)(void*)font; }
    inline FontResource* GuiFontResource(qeFont::Font* font) { return (FontResource*)(void*)font; }
    // Adds `font` to the scene under `name`, with its resource path hash.
    qeGui::Result AddGuiFont(qeResource::HFactory factory, qeGui::HScene scene, uint64_t name, FontResource* font);
    // The material the node names (a scene's material objects are material
    // resources), or null when it draws with the scene's.
    qeRender::HMaterial GuiNodeMaterial(qeGui::HScene scene, qeGui::HNode node);

    // The built-in text material and its GUI variant.
    const char* const BUILTIN_TEXT_MATERIAL_PATH = "/builtins/fonts/text.materialc";
    const char* const GUI_TEXT_MATERIAL_PATH     = "/builtins/fonts/gui_text.materialc";

    struct GuiComponentContext
    {
        qeArray<GuiWorld*>                  m_Worlds;
        qeHashTable<uint32_t, GuiNodeType*> m_CustomNodeTypes;
        qeResource::HFactory                m_Factory;
        qeRender::HRenderContext            m_RenderContext;
        qeGui::HContext                     m_GuiContext;
        qeScript::HContext                  m_ScriptContext;
        qeConfigFile::HConfig               m_Config;
        qeExtension::ContextTable*          m_ContextTable;
        // Text nodes over the built-in text material as the engine ships it
        // draw with its GUI variant: see TextNodeMaterial in
        // comp_gui_render.cpp. The hash of the engine's own compiled text
        // material (as MaterialResource::m_DataHash has it), read from the
        // built-in archive when the type is made, 0 without one; the
        // material type; the GUI variant, got on first need from what the
        // factory serves at its path (one reference; null when nothing is
        // there) and kept until the type goes.
        uint64_t                            m_BuiltinTextDataHash;
        qeResource::HResourceType           m_MaterialType;
        MaterialResource*                   m_GuiTextMaterial;
        bool                                m_GuiTextMaterialTried;
        uint32_t                            m_MaxGuiComponents;
        uint32_t                            m_MaxParticleFXCount;
        uint32_t                            m_MaxParticleCount;
        uint32_t                            m_MaxParticleBufferCount;
        uint32_t                            m_MaxAnimationCount;
    };

    struct GuiRenderObject
    {
        qeRender::DrawObject m_RenderObject;
        uint32_t             m_SortOrder;    // the draw's number within the world's pass
    };

    // One vertex: position, texture coordinates, colour, page index.
    struct GuiVertex
    {
        float m_Position[3];
        float m_UV[2];
        float m_Color[4];
        float m_PageIndex;
    };

    // A text node's layout, kept while its cache key (text, font map and
    // version, box width, spacing, style) stays the same.
    struct GuiTextLayout
    {
        void*    m_Layout;     // qeFont::TextLayout
        uint64_t m_Key;
        uint32_t m_Frame;      // the last frame that drew it
    };

    // A link of a text node the pointer is over or pressed: the layout (one
    // reference held), its font and the font's version then, the tag's id.
    // It is styled only while the font keeps that version.
    struct GuiTextObject
    {
        qeFont::TextLayout* m_Layout;
        FontResource*       m_Font;
        uint64_t            m_TagId;
        int32_t             m_FontVersion;
    };

    struct GuiComponent
    {
        GuiWorld*                 m_World;
        GuiSceneResource*         m_Resource;
        GuiSceneContent*          m_Content;           // held: what the scene was set up from (SetupGuiScene)
        qeGui::HScene             m_Scene;
        qeGameObject::HInstance   m_Instance;
        void*                     m_Material;          // the "material" override, or null
        qeArray<void*>            m_Resources;         // set through "fonts", "textures", "materials"
        qeHashTable<uint64_t, const qeGuiYDF::NodeDesc*> m_NodeDescs;   // by id hash; only with layouts
        qeHashTable<uint32_t, GuiTextLayout> m_TextLayouts;             // by node handle
        uint32_t                  m_TextFrame;
        GuiTextObject             m_HoverTextObject;
        GuiTextObject             m_PressedTextObject;
        uint16_t                  m_ComponentIndex;
        uint8_t                   m_Enabled : 1;
        uint8_t                   m_AddedToUpdate : 1;
        uint8_t                   m_Initialized : 1;       // its init succeeded (it may join the update)
        // Between the object's init and final: a reload sets the scene up
        // again and runs the new script's init only then.
        uint8_t                   m_ObjectLive : 1;
        // The scene's script ran init and not yet final: final runs only
        // then, once, and no script callback runs while it is clear after a
        // final (a going scene, or one whose reload could not set it up).
        uint8_t                   m_ScriptLive : 1;
        uint8_t                   m_ScriptFinalized : 1;
    };

    struct GuiWorld
    {
        GuiComponentContext*               m_Context;
        qeArray<GuiRenderObject>           m_GuiRenderObjects;
        qeArray<RenderConstantSet*>        m_RenderConstants;
        // Null where a component was destroyed while a walk ran (below).
        qeArray<GuiComponent*>             m_Components;
        // Walks over m_Components on the stack (GuiWorldWalk). A component
        // destroyed meanwhile leaves its entry null and goes on whole, scene
        // and resources, in m_LeftComponents until the last walk ends: a
        // walk's callbacks (scripts) may destroy any component of the world,
        // the one a walk stands on too, and the entries keep their places.
        uint32_t                           m_Walks;
        qeArray<GuiComponent*>             m_LeftComponents;
        qeGraphics::HVertexDeclaration     m_VertexDeclaration;
        qeGraphics::HVertexBuffer          m_VertexBuffer;
        qeArray<GuiVertex>                 m_ClientVertexBuffer;
        ParticleQuadIndices                m_ParticleQuadIndices;  // what particle-effect nodes' draws index their vertices with
        qeGraphics::HTexture               m_WhiteTexture;
        qeParticle::Context*               m_ParticleContext;
        qeScript::ScriptWorld*             m_ScriptWorld;
        uint32_t                           m_VertexSize;
        uint32_t                           m_MaxParticleFXCount;
        uint32_t                           m_MaxParticleCount;
        uint32_t                           m_MaxParticleBufferCount;
        uint32_t                           m_MaxAnimationCount;
        uint32_t                           m_ParticleVertexBytesUsed;
        uint32_t                           m_WorldIndex;
        float                              m_DT;
        uint32_t                           m_DrawCount;          // draws handed to the render context this frame
        uint64_t                           m_FetchedRecreates;   // texture-set reloads in the process when every emitter last fetched
    };

    // Every particle emitter of the world fetches its texture set animation
    // again when a texture set was reloaded or replaced since they last all
    // did: what they took from the old content is never read.
    void GuiFollowTextureSets(GuiWorld* world);

    // What the render pass hands the draw builder.
    struct GuiRenderContext
    {
        qeRender::HRenderContext m_RenderContext;
        void*                    m_Material;
        GuiWorld*                m_World;
        bool                     m_FirstClippingDraw;
        GuiComponent*            m_Component;
    };

    // The node records of one component; the scene callbacks of its
    // resources, layouts, texture sets, custom nodes and dynamic textures.
    // SetupGuiScene sets a new or cleared scene up from the resource's
    // current content, which the component holds from then on, letting go
    // of the content it held before.
    bool SetupGuiScene(GuiWorld* world, GuiComponent* component, qeGui::HScene scene, GuiSceneResource* resource);
    bool ApplyNodeDesc(qeGui::HScene scene, qeGui::HNode node, const qeGuiYDF::NodeDesc* description);
    bool ApplyNodeCustomProperties(qeGui::HScene scene, qeGui::HNode node, const qeGuiYDF::NodeDesc* description);
    void ApplyLayoutNodeDesc(qeGui::HScene scene, qeGui::HNode node, const void* description);
    void SendLayoutChanged(qeGui::HScene scene, uint64_t id, uint64_t previous_id);
    void CompGuiOnWindowResize(qeGui::HScene scene, uint32_t width, uint32_t height);
    void CompGuiChooseLayoutAgain(qeGui::HScene scene);   // after the display profiles were replaced, as the scene's set-up chooses
    void CompGuiSetLayout(qeGui::HScene scene, uint64_t id);
    bool CompGuiGetLayoutDisplayProfile(qeGui::HScene scene, uint64_t id, uint32_t* out_width, uint32_t* out_height);

    void  InstallGuiSceneCallbacks(GuiComponent* component, qeGui::NewSceneParams* params);
    void  InstallGuiContextCallbacks(qeGui::HContext context);   // null callbacks for a null argument: see ResetGuiContextCallbacks
    void  ResetGuiContextCallbacks(qeGui::HContext context);
    void  PublishGuiGameObjectFunction(qeScript::HContext script_context);
    void* CompGuiGetResource(void* component, qeGui::HScene scene, uint64_t name_hash, uint64_t extension_hash);
    int   CompGuiFetchTextureSetAnim(void* texture_set, uint64_t animation, void* out_description);
    int   CompGuiGetMaterialProperty(void* component, qeGui::HScene scene, qeGui::HNode node, uint64_t property_id, uint32_t array_index,
                                     void* out_value);
    int   CompGuiSetMaterialProperty(void* component, qeGui::HScene scene, qeGui::HNode node, uint64_t property_id, uint32_t array_index,
                                     const void* value);
    void  CompGuiDeleteRenderConstants(void* constants);
    void* CompGuiCloneRenderConstants(void* constants);
    void* CompGuiNewTexture(qeGui::HScene scene, uint64_t name_hash, uint32_t width, uint32_t height, int32_t format,
                            int32_t compression, const void* data, uint32_t data_size);
    void  CompGuiSetTextureData(qeGui::HScene scene, uint64_t name_hash, uint32_t width, uint32_t height, int32_t format,
                                int32_t compression, const void* data, uint32_t data_size);
    void  CompGuiDeleteTexture(qeGui::HScene scene, uint64_t name_hash, void* texture);
    // The graphics format of a dynamic texture; false (logged with `path`)
    // for an ASTC header the graphics layer does not know. `data` and
    // `size` skip the header of compressed data.
    bool  GetDynamicTextureFormat(int32_t format, int32_t compression, const char* path, const void** data, uint32_t* size,
                                  qeGraphics::TextureFormat* out_format, uint32_t* out_compression_type);

    // Custom node types.
    int32_t      CreateGuiNodeTypes(const GuiNodeTypeCreateParams* params, GuiComponentContext* context);
    int32_t      DestroyGuiNodeTypes(const GuiNodeTypeCreateParams* params, GuiComponentContext* context);
    GuiNodeType* FindGuiNodeType(GuiComponentContext* context, uint32_t custom_type);
    void         CallGuiNodeTypeNodeDesc(GuiNodeType* type, qeGui::HScene scene, qeGui::HNode node, const qeGuiYDF::NodeDesc* description);
    void*        CompGuiCreateCustomNode(void* component, qeGui::HScene scene, qeGui::HNode node, uint32_t custom_type);
    void*        CompGuiCloneCustomNode(void* component, qeGui::HScene scene, qeGui::HNode node, uint32_t custom_type, void* data);
    void         CompGuiDestroyCustomNode(void* component, qeGui::HScene scene, qeGui::HNode node, uint32_t custom_type, void* data);
    void         CompGuiUpdateCustomNode(void* component, qeGui::HScene scene, qeGui::HNode node, uint32_t custom_type, void* data, float dt);
    // Appends the vertices of a custom node (GuiVertex records in the node's
    // unit square) that its type's vertex callback gives; nothing without one.
    void         CallGuiNodeTypeVertices(GuiNodeType* type, qeGui::HScene scene, qeGui::HNode node, qeArray<uint8_t>* out_bytes);
    GuiGetPropertyHandler FindGuiGetPropertyHandler(uint64_t name_hash);
    GuiSetPropertyHandler FindGuiSetPropertyHandler(uint64_t name_hash);
    void         PrepareGuiPropertyHandlers();  // table size 4, capacity 8 unless already sized
    void         ClearGuiPropertyHandlers();
    uint32_t     GetGuiSetPropertyHandlerCapacity();

    struct GuiNodeTypeCreateParams
    {
        qeConfigFile::HConfig      m_Config;
        qeResource::HFactory       m_Factory;
        qeRender::HRenderContext   m_RenderContext;
        qeGui::HContext            m_GuiContext;
        qeScript::HContext         m_ScriptContext;
        qeExtension::ContextTable* m_ContextTable;
    };

    // The draws of one scene's render pass: runs of entries that share node
    // type, blend mode, texture, material, font, stencil scope and constants
    // become one render object each; the render callback turns what it adds
    // into render-list entries.
    // The render list order of a scene's draw: scene order, world, draw number.
    uint32_t GuiEntryOrder(qeGui::HScene scene, const GuiWorld* world, uint32_t sort_order);
    // A text node's layout from the component's cache (made or remade when
    // its text, font, width or spacing changed), also stored in the node;
    // null without font, font map or text.
    qeFont::TextLayout* GetGuiNodeTextLayout(GuiComponent* component, qeGui::HScene scene, qeGui::HNode node);
    void CompGuiUpdateNodeTextLayout(qeGui::HScene scene, qeGui::HNode node);   // the scene's text layout callback
    // Links of text nodes under the pointer of an input action: their states
    // and the text_object messages to the script. ClearTextObjects puts
    // both links back to normal and forgets them.
    void ProcessTextObjectInput(GuiComponent* component, const qeGameObject::ScriptInputAction* action);
    void ClearTextObjects(GuiComponent* component);
    // Releases the text layouts that the last frame did not draw (all of them with `all`).
    void ReleaseGuiTextLayouts(GuiComponent* component, bool all);
    void CompGuiRenderNodes(qeGui::HScene scene, const qeGui::RenderEntry* entries, const qeVMath::Matrix4* transforms,
                            const float* opacities, const qeGui::StencilScope** scopes, uint32_t count, void* context);
    void RenderBoxNodes(qeGui::HScene scene, const qeGui::RenderEntry* entries, const qeVMath::Matrix4* transforms, const float* opacities,
                        const qeGui::StencilScope** scopes, uint32_t count, GuiRenderContext* context);
    void RenderPieNodes(qeGui::HScene scene, const qeGui::RenderEntry* entries, const qeVMath::Matrix4* transforms, const float* opacities,
                        const qeGui::StencilScope** scopes, uint32_t count, GuiRenderContext* context);
    // The GuiVertex layout as vertex attributes (position, texcoord0, color,
    // page_index): how particles are written, and what custom node types are told.
    const qeGraphics::VertexAttributeInfos& GetGuiVertexAttributeInfos();
    // Vertices a box batch needs, and the most one pie node may emit.
    uint32_t CalcVertexCount(qeGui::HScene scene, bool textured, const qeGui::RenderEntry* entries, uint32_t count);
    uint32_t ComputeRequiredVertices(uint32_t perimeter_vertices);

    // Scene-node inspection: children (qeGameObject::SceneNodeIterator) and
    // properties (qeGameObject::SceneNodePropertyIterator) of a component
    // node or of one of its GUI nodes.
    bool CompGuiIterChildren(void* iterator, void* node);
    bool CompGuiIterProperties(void* iterator, void* node);
    void     SetGuiBlendMode(qeRender::DrawObject* draw, qeGui::BlendMode mode);
}
