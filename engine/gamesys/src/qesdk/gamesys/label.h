#pragma once
// Labels: the "labelc" resource (a text box with colours, layout settings,
// text, font and material) and the label component, which lays its text
// out once (plain or rich-text markup) and hands one draw-text request per
// frame to the font renderer. Links of the markup react to the pointer:
// hovering, leaving and clicking one switches its look ("link:hover",
// "link:active") and tells the game object's scripts with the messages
// "text_object_hovered", "text_object_unhovered" and "text_object_clicked".
//
// The component type's context is a LabelContext that the engine fills from
// the project settings ("label.max_count", "label.subpixels") and names
// under "labelc".
#include <stdint.h>

#include <qesdk/gameobject/gameobject.h>
#include <qesdk/render/font_map.h>
#include <qesdk/render/render.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ylib/vmath.h>

struct lua_State;

namespace qeFont
{
    struct TextLayout;
    struct TextTagAttribute;
}

namespace qeGameObject
{
    struct ComponentType;
}

namespace qeGameSystemYDF
{
    struct LabelDesc;
}


namespace qeGameSystem
{
    struct MaterialResource;
    struct FontResource;
    struct RenderConstantSet;

    // Update order of the label component type.
    const int16_t LABEL_UPDATE_ORDER = 1400;
    // Defaults of "label.max_count" and "label.subpixels".
    const uint32_t DEFAULT_MAX_LABEL_COUNT = 64;
    // The largest set_text payload: the message size of the message system.
    const uint32_t MAX_LABEL_TEXT_MESSAGE_SIZE = 3968;

    // The component type's settings, one per engine.
    struct LabelContext
    {
        qeRender::HRenderContext m_RenderContext;
        uint32_t                 m_MaxLabelCount;    // "label.max_count" (64)
        uint32_t                 m_ComponentIndex;   // the type's index in the register, written by each new world
        uint32_t                 m_Subpixels : 1;    // "label.subpixels" (1); 0 truncates world x and y
    };

    // The "labelc" resource. The record keeps its address across reloads;
    // a reload that fails keeps the old content.
    struct LabelResource
    {
        qeGameSystemYDF::LabelDesc* m_Desc;       // owned
        MaterialResource*           m_Material;   // one reference
        FontResource*               m_Font;       // one reference
    };

    // Resource callbacks of "labelc".
    qeResource::Result ResLabelPreload(const qeResource::PreloadParams* params);
    qeResource::Result ResLabelCreate(const qeResource::CreateParams* params);
    qeResource::Result ResLabelDestroy(const qeResource::DestroyParams* params);
    qeResource::Result ResLabelRecreate(const qeResource::RecreateParams* params);

    // One label. Records move inside their world's pool; only the slot
    // index (the component's user data) is stable.
    struct LabelComponent
    {
        qeGameObject::HInstance m_Instance;
        qeVMath::Vector3        m_Position;
        qeVMath::Quat           m_Rotation;
        qeVMath::Vector3        m_Size;            // x: box and layout width, y: box height
        qeVMath::Vector3        m_Scale;
        qeVMath::Vector4        m_Color;
        qeVMath::Vector4        m_Outline;
        qeVMath::Vector4        m_Shadow;
        qeVMath::Matrix4        m_WorldTransform;  // without the size: the renderer gets the box apart
        uint32_t                m_Pivot;
        uint32_t                m_BatchKey;
        LabelResource*          m_Resource;
        RenderConstantSet*      m_RenderConstants; // or null
        MaterialResource*       m_Material;        // override ("material" property), one reference, or null
        FontResource*           m_Font;            // override ("font" property), one reference, or null
        float                   m_Leading;
        float                   m_Tracking;
        char*                   m_Text;            // an owned copy (m_UserAllocatedText), or 0 for the desc's text
        qeFont::TextLayout*     m_TextLayout;      // one reference, or null
        int32_t                 m_FontVersion;     // of the font when the layout was made; 0 after an invalidation
        FontResource*           m_LayoutFont;      // the font the layout was made with
        FontResource*           m_KeyFont;         // the font and material the batch key was computed with: a label
        MaterialResource*       m_KeyMaterial;     // file replaced unseen (its collection withdrawn) may name others
        int32_t                 m_HoveredTag;      // -1: none
        int32_t                 m_PressedTag;      // -1: none
        uint16_t                m_ComponentIndex;  // in its game object
        uint16_t                m_Enabled : 1;
        uint16_t                m_AddedToUpdate : 1;
        uint16_t                m_UserAllocatedText : 1;
        uint16_t                m_BatchKeyDirty : 1;
        uint16_t                m_LineBreak : 1;
        uint16_t                m_LayoutDirty : 1;
    };

    // Alignments and tag-position fractions of a pivot (PIVOT_CENTER 0 ..
    // PIVOT_NW 8).
    struct LabelPivotInfo
    {
        float    m_OffsetX, m_OffsetY;     // times the box size: origin to lower left corner
        uint32_t m_HorizontalAlign;        // 0 left, 1 centre, 2 right
        uint32_t m_VerticalAlign;          // 0 top, 1 middle, 2 bottom
    };
    // The row of a pivot; a value above 8 gives no offset, left and top.
    LabelPivotInfo GetLabelPivotInfo(uint32_t pivot);
    // The offset from the pivot point to the lower left corner of a box of `size` (z 0).
    qeVMath::Vector3 CalcPivotOffset(uint32_t pivot, const qeVMath::Vector3& size);

    // How a text is laid out in a font map: box width, line spacing, style.
    struct FontMapTextSettings
    {
        float    m_Width = 0.0f;
        float    m_Leading = 1.0f;
        float    m_Tracking = 0.0f;
        uint64_t m_StyleHash = 0;
        bool     m_LineBreak = false;
    };
    // A new layout of `text` (markup, or the plain text when it is no valid
    // markup), released with qeFont::ReleaseTextLayout; null without map or text.
    qeFont::TextLayout* NewFontMapTextLayout(qeRender::HFontMap map, const char* text, const FontMapTextSettings& settings);

    // Links of laid-out texts, shared by labels and GUI text nodes: a tag of
    // kind "link" takes the value "link:hover" under the pointer and
    // "link:active" while pressed (0 otherwise), which its styles may follow.
    extern const uint64_t TEXT_LINK_KIND, TEXT_LINK_HOVER, TEXT_LINK_ACTIVE;
    // The link tag under (x, y) of a text box of `width` x `height` (origin
    // at its lower left corner, y up) aligned by `pivot`; UINT32_MAX for none.
    uint32_t PickTextLink(qeRender::HFontMap map, qeFont::TextLayout* layout, float x, float y, float width, float height, uint32_t pivot);
    // Sets the value of the link tag with `id`; other kinds are left alone.
    void     SetTextLinkState(qeFont::TextLayout* layout, uint64_t id, uint64_t state);
    // The index of the tag with `id`, or UINT32_MAX.
    uint32_t FindTextTag(const qeFont::TextLayout* layout, uint64_t id);
    // What "text_object_hovered", "text_object_unhovered" and
    // "text_object_clicked" say of a tag: its id, its kind and its "src"
    // attribute (in the layout's string pool, not terminated; empty without one).
    struct TextObjectInfo
    {
        uint64_t    m_Id;
        uint64_t    m_Kind;
        const char* m_Src;
        uint32_t    m_SrcLength;
    };
    bool     GetTextObjectInfo(const qeFont::TextLayout* layout, uint32_t tag, TextObjectInfo* out);   // false for no such tag

    // Operations of the "label" module.
    const char*         GetLabelText(const LabelComponent* component);
    // The current layout, made or remade as needed; null without font map or text.
    qeFont::TextLayout* GetLabelTextLayout(LabelComponent* component);
    bool                GetLabelTagPosition(LabelComponent* component, qeFont::TextLayout* layout, uint32_t tag, float* out_x, float* out_y);
    void                GetLabelTextMetrics(LabelComponent* component, qeRender::TextMetrics* out_metrics);   // zeros without a layout
    // The first attribute of the tag whose name is `name`, or null.
    const qeFont::TextTagAttribute* FindLabelTagAttribute(const qeFont::TextLayout* layout, uint32_t tag, const char* name);
    // Replaces the text with an owned copy and invalidates the layout.
    void                SetLabelText(LabelComponent* component, const char* text);

    // Installs the component type's callbacks with `context` (kept by the type).
    void SetupLabelComponentType(qeGameObject::ComponentType* type, LabelContext* context);

    // The "label" Lua module: set_text, get_text and get_layout_objects.
    void ScriptLabelRegister(lua_State* L);

    // Link the types into the engine's registration lists (once).
    void RegisterLabelResourceType();
    void RegisterLabelComponentType();
}
