// A GUI component's scene built from its "guic" resource: resources,
// layers, layouts, nodes with their settings and parents, and the layout
// the display profiles choose; layout changes later on and the
// "layout_changed" message that reports them.
#include <stdlib.h>
#include <string.h>

#include <gui_ydf.h>

#include <qesdk/gamesys/texture.h>
#include <qesdk/gamesys/texture_set.h>
#include <qesdk/render/display_profiles.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/message.h>
#include <qesdk/ylib/vmath.h>

#include "comp_gui_private.h"

namespace qeGameSystem
{
    // Longest texture text a node description may give ("texture/animation").
    static const size_t MAX_TEXTURE_NAME = 511;
    // Property lists shorter than this are converted in an array on the stack, longer ones on the
    // heap. The test in ApplyCustomPropertyList is a strict less-than, so 19 properties stay on
    // the stack and 20 already take a heap block.
    static const uint32_t STACK_CUSTOM_PROPERTIES = 20;

    // Gives log messages something to print for a node whose id is null or empty. The result
    // points into the description or at a literal, so the caller must not free it.
    static const char* NodeName(const qeGuiYDF::NodeDesc* desc)
    {
        return desc->m_Id && desc->m_Id[0] ? desc->m_Id : "unnamed";
    }

    static qeVMath::Vector4 V4(const qeVmathYDF::Vector4& v) { return qeVMath::Vector4(v.m_X, v.m_Y, v.m_Z, v.m_W); }

    // Frees the strings that ConvertCustomProperty duplicated, for the first count entries, and
    // leaves the array itself alone. It goes by the type tag, so the entries passed in must
    // already have been converted; other types own no memory.
    static void FreeCustomTexts(qeGui::CustomProperty* entries, uint32_t count)
    {
        for (uint32_t i = 0; i < count; ++i)
        {
            if (entries[i].m_Value.m_Type == qeGui::CustomPropertyValue::TYPE_TEXT)
                free(entries[i].m_Value.m_Text);
        }
    }

    // One entry from a description's property; false for a type nodes cannot hold.
    static bool ConvertCustomProperty(const qeGuiYDF::Property& in, qeGui::CustomProperty* out)
    {
        // Zeroing first matters to the cases below that fill in just part of the value: a vector3
        // is stored as a vector4 and its fourth component stays 0.
        memset((void*)out, 0, sizeof(*out));
        // A hash already present in the description wins; the id text is hashed when the stored
        // hash is 0, and a null id counts as an empty string.
        out->m_Id = in.m_IdHash ? in.m_IdHash : qeHashString64(in.m_Id ? in.m_Id : "");
        qeGui::CustomPropertyValue& value = out->m_Value;
        switch (in.m_Type)
        {
        case qeGuiYDF::PROPERTY_TYPE_NUMBER:
            value.m_Type = qeGui::CustomPropertyValue::TYPE_NUMBER;
            value.m_Number = in.m_Number;
            return true;
        case qeGuiYDF::PROPERTY_TYPE_BOOLEAN:
            value.m_Type = qeGui::CustomPropertyValue::TYPE_BOOLEAN;
            value.m_Boolean = in.m_Boolean;
            return true;
        case qeGuiYDF::PROPERTY_TYPE_HASH:
            value.m_Type = qeGui::CustomPropertyValue::TYPE_HASH;
            value.m_Hash = in.m_Hash;
            return true;
        case qeGuiYDF::PROPERTY_TYPE_TEXT:
            value.m_Type = qeGui::CustomPropertyValue::TYPE_TEXT;
            // The entry gets its own copy, separate from the description's memory. That copy has
            // to be released with free, which is what FreeCustomTexts does when the list cannot be
            // handed to the node.
            value.m_Text = strdup(in.m_String ? in.m_String : "");
            return true;
        case qeGuiYDF::PROPERTY_TYPE_VECTOR3:
            value.m_Type = qeGui::CustomPropertyValue::TYPE_VECTOR4;
            value.m_Vector4[0] = in.m_Vector3.m_X;
            value.m_Vector4[1] = in.m_Vector3.m_Y;
            value.m_Vector4[2] = in.m_Vector3.m_Z;
            return true;
        case qeGuiYDF::PROPERTY_TYPE_VECTOR4:
            value.m_Type = qeGui::CustomPropertyValue::TYPE_VECTOR4;
            value.m_Vector4[0] = in.m_Vector4.m_X;
            value.m_Vector4[1] = in.m_Vector4.m_Y;
            value.m_Vector4[2] = in.m_Vector4.m_Z;
            value.m_Vector4[3] = in.m_Vector4.m_W;
            return true;
        // Quaternions share the vector4 type, so once stored a node property no longer tells
        // whether it came from a quat or from a vector4.
        case qeGuiYDF::PROPERTY_TYPE_QUAT:
            value.m_Type = qeGui::CustomPropertyValue::TYPE_VECTOR4;
            value.m_Vector4[0] = in.m_Quat.m_X;
            value.m_Vector4[1] = in.m_Quat.m_Y;
            value.m_Vector4[2] = in.m_Quat.m_Z;
            value.m_Vector4[3] = in.m_Quat.m_W;
            return true;
        // Nothing was allocated for this entry, so the caller has just the entries before it to
        // clean up. The caller also writes the log line, since it knows which node is concerned.
        default:
            return false;
        }
    }

    // Converts a whole list and hands it to the node in one call, so that one bad entry leaves the
    // node's properties unset by this call rather than half set. The description serves just to
    // name the node in the log; the list may come from another description, as ApplyLayoutNodeDesc
    // does. An empty list is still passed on, with a count of 0.
    static bool ApplyCustomPropertyList(qeGui::HScene scene, qeGui::HNode node, const qeGuiYDF::NodeDesc* desc,
                                        const qeYDF::Repeated<qeGuiYDF::Property>& list)
    {
        uint32_t count = list.m_Count;
        qeGui::CustomProperty stack_entries[STACK_CUSTOM_PROPERTIES] = {};
        // For short lists the pointer refers to the stack array, for longer ones to a zeroed heap
        // block. The comparison with stack_entries at the end decides whether there is a block to
        // free, so the pointer must not be moved in between.
        qeGui::CustomProperty* entries = count < STACK_CUSTOM_PROPERTIES ? stack_entries
                                                                         : (qeGui::CustomProperty*)calloc(count, sizeof(qeGui::CustomProperty));
        if (!entries)
            return false;
        bool ok = true;
        for (uint32_t i = 0; i < count; ++i)
        {
            if (!ConvertCustomProperty(list[i], &entries[i]))
            {
                // Entries 0 to i - 1 were converted and may own text; entry i failed. If the
                // fourth property has a bad type, i is 3 and the first three are released.
                FreeCustomTexts(entries, i);
                qeLogError("The custom property for '%s' has an invalid type: %d.", NodeName(desc), (int)list[i].m_Type);
                ok = false;
                break;
            }
        }
        // Ownership of the texts turns on this result: after a failure they are freed here, after
        // RESULT_OK they are left to the node and just the array goes. Freeing them on both paths
        // would pull the strings from under the scene.
        if (ok && qeGui::SetNodeCustomProperties(scene, node, entries, count) != qeGui::RESULT_OK)
        {
            FreeCustomTexts(entries, count);
            qeLogError("The custom properties could not be set for '%s'.", NodeName(desc));
            ok = false;
        }
        if (entries != stack_entries)
            free(entries);
        return ok;
    }

    // Applies the description's own list with no fallback, which suits set-up, where the
    // description is the node's default one. A change of layout goes through ApplyLayoutNodeDesc
    // instead, which can take the list from elsewhere.
    bool ApplyNodeCustomProperties(qeGui::HScene scene, qeGui::HNode node, const qeGuiYDF::NodeDesc* desc)
    {
        return ApplyCustomPropertyList(scene, node, desc, desc->m_CustomProperties);
    }

    // Splits the description's texture text at the first slash into a texture name and an optional
    // animation name, sets the texture and then starts the animation. "ui/button/idle" gives the
    // texture "ui" and the animation "button/idle". Returns false, after logging, when the text is
    // too long or the scene refuses either name.
    static bool ApplyNodeTexture(qeGui::HScene scene, qeGui::HNode node, const qeGuiYDF::NodeDesc* desc)
    {
        const char* text = desc->m_Texture ? desc->m_Texture : "";
        size_t length = strlen(text);
        if (length == 0)
        {
            // An empty text is set explicitly rather than skipped, because the node may still
            // carry the texture of the layout applied before.
            qeGui::SetNodeTexture(scene, node, "");
            return true;
        }
        // The limit counts characters without the terminator: 511 characters fill the 512 byte
        // buffer below exactly, 512 are refused. Without this test the memcpy would write past the
        // buffer.
        if (length > MAX_TEXTURE_NAME)
        {
            qeLogError("The texture/animation '%s' could not be set for '%s', name too long by %zu characters (max %zu).", text,
                       NodeName(desc), length - MAX_TEXTURE_NAME, MAX_TEXTURE_NAME + 1);
            return false;
        }
        // A private copy is needed because the split writes a terminator over the slash, and the
        // description's own text must stay intact for the next time it is applied.
        char texture[MAX_TEXTURE_NAME + 1];
        memcpy(texture, text, length + 1);
        char* animation = strchr(texture, '/');
        if (animation)
            *animation++ = 0;
        qeGui::Result result = qeGui::SetNodeTexture(scene, node, texture);
        if (result != qeGui::RESULT_OK)
        {
            qeLogError("The texture '%s' could not be set for '%s', result: %d.", texture, NodeName(desc), (int)result);
            return false;
        }
        if (animation)
        {
            // The texture has to be set before this call, as the animation is looked up in the
            // texture the node has now. On failure the texture that was just set stays on the
            // node.
            result = qeGui::PlayNodeFlipbookAnim(scene, node, animation, 0.0f, 1.0f, 0, 0, 0);
            if (result != qeGui::RESULT_OK)
            {
                qeLogError("The texture animation '%s' in texture '%s' could not be set for '%s', result: %d.", animation,
                           texture, NodeName(desc), (int)result);
                return false;
            }
            // An animation of a single frame has nothing to advance to, so it is cancelled as soon
            // as it has been started, instead of staying active for a picture that does not
            // change.
            if (qeGui::GetNodeAnimationFrameCount(scene, node) == 1)
                qeGui::CancelNodeFlipbookAnim(scene, node, true);
        }
        return true;
    }

    // Writes a description's settings to a node, at set-up and again on each change of layout.
    // Since the node may hold values from another layout, empty names are written too instead of
    // being skipped. Custom properties and the parent are not touched here. A texture failure or a
    // template node makes the result false, yet the remaining settings are still applied; an
    // unknown layer is logged without affecting the result.
    bool ApplyNodeDesc(qeGui::HScene scene, qeGui::HNode node, const qeGuiYDF::NodeDesc* desc)
    {
        bool ok = true;
        qeGui::SetNodeStyle(scene, node, desc->m_Style && desc->m_Style[0] ? qeHashString64(desc->m_Style) : 0);
        qeGui::SetNodeProperty(scene, node, qeGui::PROPERTY_POSITION,
                               qeVMath::Vector4(desc->m_Position.m_X, desc->m_Position.m_Y, desc->m_Position.m_Z, 1.0f));
        qeVMath::Vector4 euler = V4(desc->m_Rotation);
        qeGui::SetNodeProperty(scene, node, qeGui::PROPERTY_EULER, euler);
        qeGui::SetNodeProperty(scene, node, qeGui::PROPERTY_SCALE,
                               qeVMath::Vector4(desc->m_Scale.m_X, desc->m_Scale.m_Y, desc->m_Scale.m_Z, desc->m_Scale.m_W));
        // Alpha comes from a field of its own, as it does for the outline and the shadow below;
        // the fourth component of the colour vectors in the description is ignored.
        qeGui::SetNodeProperty(scene, node, qeGui::PROPERTY_COLOR,
                               qeVMath::Vector4(desc->m_Color.m_X, desc->m_Color.m_Y, desc->m_Color.m_Z, desc->m_Alpha));
        qeGui::SetNodeProperty(scene, node, qeGui::PROPERTY_SIZE, V4(desc->m_Size));
        qeGui::SetNodeProperty(scene, node, qeGui::PROPERTY_OUTLINE,
                               qeVMath::Vector4(desc->m_Outline.m_X, desc->m_Outline.m_Y, desc->m_Outline.m_Z, desc->m_OutlineAlpha));
        qeGui::SetNodeProperty(scene, node, qeGui::PROPERTY_SHADOW,
                               qeVMath::Vector4(desc->m_Shadow.m_X, desc->m_Shadow.m_Y, desc->m_Shadow.m_Z, desc->m_ShadowAlpha));
        qeGui::SetNodeProperty(scene, node, qeGui::PROPERTY_SLICE9, V4(desc->m_Slice9));
        // Before the texture, so that an automatic size takes the texture's.
        qeGui::SetNodeSizeMode(scene, node, (qeGui::SizeMode)desc->m_SizeMode);
        if (!ApplyNodeTexture(scene, node, desc))
            ok = false;

        const char* layer = desc->m_Layer ? desc->m_Layer : "";
        if (layer[0])
        {
            qeGui::Result result = qeGui::SetNodeLayer(scene, node, layer);
            if (result != qeGui::RESULT_OK)
            {
                qeLogError("The layer '%s' could not be set for the '%s', result: %d.", layer, NodeName(desc), (int)result);
                // The node falls back to no layer, so that after a failed name it does not keep
                // the layer an earlier layout gave it.
                qeGui::SetNodeLayer(scene, node, "");
            }
        }
        else
        {
            qeGui::SetNodeLayer(scene, node, "");
        }

        // The description's ADD_ALPHA has no counterpart of its own here and is drawn as ADD. The
        // other modes are cast by number, as are the pivot, anchors, adjust and clipping modes
        // below, so the values of the two sets of enumerations must be kept in step.
        uint32_t blend = desc->m_BlendMode == qeGuiYDF::BLEND_MODE_ADD_ALPHA ? (uint32_t)qeGui::BLEND_MODE_ADD : (uint32_t)desc->m_BlendMode;
        qeGui::SetNodeBlendMode(scene, node, (qeGui::BlendMode)blend);
        qeGui::SetNodePivot(scene, node, (qeGui::Pivot)desc->m_Pivot);
        qeGui::SetNodeXAnchor(scene, node, (qeGui::XAnchor)desc->m_Xanchor);
        qeGui::SetNodeYAnchor(scene, node, (qeGui::YAnchor)desc->m_Yanchor);
        qeGui::SetNodeAdjustMode(scene, node, (qeGui::AdjustMode)desc->m_AdjustMode);
        qeGui::SetNodeInheritAlpha(scene, node, desc->m_InheritAlpha);
        qeGui::SetNodeClippingMode(scene, node, (qeGui::ClippingMode)desc->m_ClippingMode);
        qeGui::SetNodeClippingVisible(scene, node, desc->m_ClippingVisible);
        qeGui::SetNodeClippingInverted(scene, node, desc->m_ClippingInverted);
        if (desc->m_SpineNodeChild)
            qeGui::SetNodeIsBone(scene, node, true);
        qeGui::SetNodeEnabled(scene, node, desc->m_Enabled);
        qeGui::SetNodeVisible(scene, node, desc->m_Visible);
        qeGui::SetNodeMaterial(scene, node, desc->m_Material ? desc->m_Material : "");

        switch (desc->m_Type)
        {
        case qeGuiYDF::TYPE_TEXT:
            qeGui::SetNodeText(scene, node, desc->m_Text ? desc->m_Text : "");
            qeGui::SetNodeFont(scene, node, desc->m_Font ? desc->m_Font : "");
            qeGui::SetNodeLineBreak(scene, node, desc->m_LineBreak);
            qeGui::SetNodeTextLeading(scene, node, desc->m_TextLeading);
            qeGui::SetNodeTextTracking(scene, node, desc->m_TextTracking);
            break;
        case qeGuiYDF::TYPE_PIE:
            // A negative count becomes 0 before the cast; converted directly, -1 would turn into
            // 4294967295 vertices.
            qeGui::SetNodePerimeterVertices(scene, node, desc->m_PerimeterVertices > 0 ? (uint32_t)desc->m_PerimeterVertices : 0);
            qeGui::SetNodeOuterBounds(scene, node, (qeGui::PieBounds)desc->m_OuterBounds);
            qeGui::SetNodeInnerRadius(scene, node, desc->m_InnerRadius);
            qeGui::SetNodePieFillAngle(scene, node, desc->m_PieFillAngle);
            break;
        // Templates have to be expanded before a scene gets here. One that remains is logged and
        // turns the result false, which makes SetupSceneFrom stop at this node.
        case qeGuiYDF::TYPE_TEMPLATE:
            qeLogError("Template nodes are not supported in run-time '%s', result: %d.", NodeName(desc), (int)qeGui::RESULT_INVAL_ERROR);
            ok = false;
            break;
        case qeGuiYDF::TYPE_PARTICLEFX:
            qeGui::SetNodeParticlefx(scene, node, qeHashString64(desc->m_Particlefx ? desc->m_Particlefx : ""));
            break;
        case qeGuiYDF::TYPE_CUSTOM:
        {
            GuiComponent* component = (GuiComponent*)qeGui::GetSceneUserData(scene);
            // The type is found through the component's world, so a scene without user data has no
            // lookup to make. A custom type that is not found is passed over without a log line
            // and without changing the result; the node keeps the common settings from above.
            GuiNodeType* type = component ? FindGuiNodeType(component->m_World->m_Context, desc->m_CustomType) : 0;
            if (type)
                CallGuiNodeTypeNodeDesc(type, scene, node, desc);
            break;
        }
        default:
            break;
        }
        // Comes last so that the saved state holds the settings applied above, including those of
        // the node's type. A setting added after this call would be missing from it.
        qeGui::SaveNodeState(scene, node);
        return ok;
    }

    // Finds the description a node has outside the layouts, by the hash of its id. The table
    // filled in SetupSceneFrom answers first; the linear search over the scene's nodes covers ids
    // that are not in it. Returns 0 for a node the resource does not describe, such as one created
    // later under an id of its own.
    static const qeGuiYDF::NodeDesc* FindDefaultDesc(GuiComponent* component, uint64_t id)
    {
        // The table gets its room only when a scene has layouts, so a table without capacity is
        // not queried at all.
        const qeGuiYDF::NodeDesc* const* found = component->m_NodeDescs.Capacity() ? component->m_NodeDescs.Get(id) : 0;
        if (found)
            return *found;
        const qeGuiYDF::SceneDesc* scene_desc = component->m_Content->m_SceneDesc;
        for (uint32_t i = 0; i < scene_desc->m_Nodes.m_Count; ++i)
        {
            const char* node_id = scene_desc->m_Nodes[i].m_Id;
            if (node_id && qeHashString64(node_id) == id)
                return &scene_desc->m_Nodes[i];
        }
        return 0;
    }

    // The callback SetLayout is given to apply a layout's description to a node, which is why the
    // description arrives as an untyped pointer: it must be one of those registered through
    // SetNodeLayoutDesc. The results are dropped, as the callback has no way to report them; the
    // functions called do their own logging.
    void ApplyLayoutNodeDesc(qeGui::HScene scene, qeGui::HNode node, const void* description)
    {
        const qeGuiYDF::NodeDesc* desc = (const qeGuiYDF::NodeDesc*)description;
        const qeGuiYDF::NodeDesc* properties = desc;
        // A layout's description without custom properties means "same as the default", not
        // "none", so the list of the node's default description is used. One with even a single
        // property replaces the list as a whole; the two are not merged.
        if (desc->m_CustomProperties.m_Count == 0)
        {
            GuiComponent* component = (GuiComponent*)qeGui::GetSceneUserData(scene);
            const qeGuiYDF::NodeDesc* fallback = component ? FindDefaultDesc(component, qeGui::GetNodeId(scene, node)) : 0;
            if (fallback)
                properties = fallback;
        }
        // Properties go in before the other settings, in the same order as at set-up, so a custom
        // node type called from ApplyNodeDesc finds the new ones in place.
        ApplyCustomPropertyList(scene, node, desc, properties->m_CustomProperties);
        ApplyNodeDesc(scene, node, desc);
    }

    // The scene's layout ids, default first; false without display
    // profiles that choose layouts themselves.
    static bool CollectLayoutIds(qeGui::HScene scene, qeArray<uint64_t>* out_ids, qeRender::HDisplayProfiles* out_profiles)
    {
        qeRender::HDisplayProfiles profiles = (qeRender::HDisplayProfiles)qeGui::GetDisplayProfiles(scene);
        if (!profiles || !qeRender::GetDisplayProfilesAutoLayoutSelection(profiles))
            return false;
        uint16_t count = qeGui::GetLayoutCount(scene);
        // Push needs room reserved beforehand; with no layouts the array still gets room for one
        // entry.
        out_ids->SetCapacity(count ? count : 1);
        for (uint16_t i = 0; i < count; ++i)
        {
            uint64_t id = 0;
            qeGui::Result result = qeGui::GetLayoutId(scene, i, &id);
            if (result != qeGui::RESULT_OK)
            {
                qeLogError("GetLayoutId failed(%d). Index out of range", (int)result);
                // The ids gathered so far are kept and the function still succeeds, so the choice
                // is then made among a shorter list.
                break;
            }
            out_ids->Push(id);
        }
        *out_profiles = profiles;
        return true;
    }

    // Switches the scene to a layout, first taking the resolution of the display profile with the
    // same id, so that the nodes are applied at the new size. A layout without a matching profile,
    // or a scene without profiles, keeps the resolution it has. Neither checks the id nor reports
    // the change; both are up to the caller.
    static void ApplyLayout(qeGui::HScene scene, qeRender::HDisplayProfiles profiles, uint64_t id)
    {
        uint32_t width = 0, height = 0, dpi = 0;
        if (profiles && qeRender::GetDisplayProfileDesc(profiles, id, &width, &height, &dpi) == 0)
            qeGui::SetSceneResolution(scene, width, height);
        qeGui::SetLayout(scene, id, ApplyLayoutNodeDesc);
    }

    // Picks the layout whose profile suits the given size best, for set-up and for a resize. With
    // report set, the choice is compared with the current layout and the change is announced;
    // without it, the scene is being set up and nothing is sent. Does nothing when the profiles
    // leave the choice to others.
    static void ChooseLayout(qeGui::HScene scene, uint32_t width, uint32_t height, uint32_t dpi, bool report)
    {
        qeArray<uint64_t> ids;
        qeRender::HDisplayProfiles profiles = 0;
        if (!CollectLayoutIds(scene, &ids, &profiles))
            return;
        uint64_t best = qeRender::GetOptimalDisplayProfile(profiles, width, height, dpi, &ids);
        uint64_t current = qeGui::GetLayout(scene);
        // On a resize there is nothing to do if the best layout is already in place. At set-up the
        // nodes were just created from their default descriptions, so choosing the default layout
        // would apply the same values a second time.
        if (report ? best == current : best == qeHashString64(""))
            return;
        // 0 means that no profile fits; the scene then keeps the layout and resolution it has.
        if (best == 0)
            return;
        ApplyLayout(scene, profiles, best);
        if (report)
            SendLayoutChanged(scene, best, current);
    }

    // Unlike set-up, which passes a dpi of 0, a resize lets the display's dpi take part in the
    // choice.
    void CompGuiOnWindowResize(qeGui::HScene scene, uint32_t width, uint32_t height)
    {
        ChooseLayout(scene, width, height, qeGui::GetDisplayDpi(scene), true);
    }

    // A resize keeps the layout when no profile fits, but replaced profiles
    // may no longer know it at all: the scene chooses as its set-up does,
    // its own nodes at the project's size where no profile fits or the
    // profiles choose none.
    void CompGuiChooseLayoutAgain(qeGui::HScene scene)
    {
        const uint64_t default_layout = qeHashString64("");
        // Stays the default unless a fitting profile is found below, which covers three cases at
        // once: no profiles, profiles that do not choose, and no profile that fits.
        uint64_t chosen = default_layout;
        qeArray<uint64_t> ids;
        qeRender::HDisplayProfiles profiles = 0;
        if (CollectLayoutIds(scene, &ids, &profiles))
        {
            uint32_t width = 0, height = 0;
            qeGui::GetPhysicalResolution(scene, &width, &height);
            // The dpi of 0 matches the call at the end of SetupSceneFrom, so the same size and
            // profiles lead to the same layout here as in a freshly built scene.
            uint64_t best = qeRender::GetOptimalDisplayProfile(profiles, width, height, 0, &ids);
            if (best != 0)
                chosen = best;
        }
        uint64_t current = qeGui::GetLayout(scene);
        if (chosen == current)
            return;
        // The resolution must be put back explicitly, since the layout being left may have set
        // that of its profile. It comes from the context's default and not from a profile, so
        // ApplyLayout is not used here.
        if (chosen == default_layout)
        {
            uint32_t width = 0, height = 0;
            qeGui::GetDefaultResolution(qeGui::GetSceneContext(scene), &width, &height);
            qeGui::SetSceneResolution(scene, width, height);
            qeGui::SetLayout(scene, chosen, ApplyLayoutNodeDesc);
        }
        else
        {
            ApplyLayout(scene, profiles, chosen);
        }
        SendLayoutChanged(scene, chosen, current);
    }

    // Applies a layout asked for by id, whether or not the profiles choose layouts themselves. The
    // id is checked against the scene's own layouts first; an unknown one is logged and leaves the
    // layout and the resolution as they were. Asking for the current layout does nothing and sends
    // no message.
    void CompGuiSetLayout(qeGui::HScene scene, uint64_t id)
    {
        uint64_t current = qeGui::GetLayout(scene);
        if (id == current)
            return;
        uint16_t count = qeGui::GetLayoutCount(scene);
        for (uint16_t i = 0; i < count; ++i)
        {
            uint64_t layout = 0;
            if (qeGui::GetLayoutId(scene, i, &layout) == qeGui::RESULT_OK && layout == id)
            {
                ApplyLayout(scene, (qeRender::HDisplayProfiles)qeGui::GetDisplayProfiles(scene), id);
                SendLayoutChanged(scene, id, current);
                return;
            }
        }
        qeLogError("Attempting to apply non-existent layout '%s'", qeHashReverseSafe64(id));
    }

    // Looks up the size of the profile that shares its id with a layout. The sizes may be used
    // only when this returns true; the profile's dpi is read because the call demands it and then
    // dropped.
    bool CompGuiGetLayoutDisplayProfile(qeGui::HScene scene, uint64_t id, uint32_t* out_width, uint32_t* out_height)
    {
        qeRender::HDisplayProfiles profiles = (qeRender::HDisplayProfiles)qeGui::GetDisplayProfiles(scene);
        uint32_t dpi = 0;
        return profiles && qeRender::GetDisplayProfileDesc(profiles, id, out_width, out_height, &dpi) == 0;
    }

    void SendLayoutChanged(qeGui::HScene scene, uint64_t id, uint64_t previous_id)
    {
        // Only a scene between its init and its final hears of it: one whose
        // init has not run (its object waits for its init, or the layout
        // was chosen as it was set up) finds the layout chosen when its
        // init runs, and one whose final ran (its object is going, or its
        // collection was finalized) hears of nothing until its next init.
        // The layout is applied either way, the report left out.
        GuiComponent* component = (GuiComponent*)qeGui::GetSceneUserData(scene);
        // A scene without a component as user data is not held back by this test and gets the
        // message.
        if (component && !component->m_ScriptLive)
            return;
        // The payload lies directly behind the header, where a receiver reads m_DataSize bytes,
        // here 2 * 8 = 16. The two ids stand in for a LayoutChanged structure, so their order, new
        // layout first and previous one second, must match the descriptor set below.
        struct
        {
            qeMessage::Message m_Header;
            uint64_t           m_Payload[2];
        } message;
        static_assert(sizeof(qeMessage::Message) == QE_MESSAGE_HEADER_SIZE, "the payload follows the header");
        memset((void*)&message, 0, sizeof(message));
        message.m_Header.m_Id = qeHashString64("layout_changed");
        message.m_Header.m_Descriptor = qeGuiYDF::LayoutChanged::m_YDFDescriptor;
        message.m_Header.m_DataSize = sizeof(message.m_Payload);
        message.m_Payload[0] = id;
        message.m_Payload[1] = previous_id;
        qeGui::DispatchMessage(scene, &message.m_Header);
    }

    // ------------------------------------------------------------------ set-up

    qeGui::Result AddGuiFont(qeResource::HFactory factory, qeGui::HScene scene, uint64_t name, FontResource* font)
    {
        // The path hash stays 0 when there is no font or no factory to ask.
        uint64_t path_hash = 0;
        if (font && factory)
            qeResource::GetPath(factory, font, &path_hash);
        return qeGui::AddFont(scene, name, GuiFontObject(font), path_hash);
    }

    // Registers under their names what the nodes will refer to, so it must run before the first
    // node is made. Names come from the description and objects from the loaded arrays, matched by
    // index; the loops stop at the shorter of the two. The first failure is logged and ends the
    // function, leaving what was added so far in the scene for the caller to deal with.
    static bool AddResources(GuiComponent* component, qeGui::HScene scene, const GuiSceneContent* resource)
    {
        const qeGuiYDF::SceneDesc* desc = resource->m_SceneDesc;
        qeResource::HFactory factory = component->m_World->m_Context->m_Factory;
        for (uint32_t i = 0; i < desc->m_Fonts.m_Count && i < resource->m_FontResources.Size(); ++i)
        {
            qeGui::Result result = AddGuiFont(factory, scene, qeHashString64(desc->m_Fonts[i].m_Name),
                                              (FontResource*)resource->m_FontResources[i]);
            if (result != qeGui::RESULT_OK)
            {
                qeLogError("Unable to add font '%s' to scene (%d)", desc->m_Fonts[i].m_Name, (int)result);
                return false;
            }
        }
        for (uint32_t i = 0; i < desc->m_Particlefxs.m_Count && i < resource->m_ParticlefxResources.Size(); ++i)
        {
            qeGui::Result result = qeGui::AddParticlefx(scene, desc->m_Particlefxs[i].m_Name, resource->m_ParticlefxResources[i]);
            if (result != qeGui::RESULT_OK)
            {
                qeLogError("Unable to add particlefx '%s' to GUI scene (%d)", desc->m_Particlefxs[i].m_Name, (int)result);
                return false;
            }
        }
        for (uint32_t i = 0; i < desc->m_Materials.m_Count && i < resource->m_MaterialResources.Size(); ++i)
        {
            qeGui::Result result = qeGui::AddMaterial(scene, qeHashString64(desc->m_Materials[i].m_Name), resource->m_MaterialResources[i]);
            if (result != qeGui::RESULT_OK)
            {
                qeLogError("Unable to add material '%s' to GUI scene (%d)", desc->m_Materials[i].m_Name, (int)result);
                return false;
            }
        }
        // Has to follow the loop above, since materials can be resolved by name only once they are
        // in the scene.
        qeGui::ResolveNodeMaterials(scene);
        for (uint32_t i = 0; i < desc->m_Textures.m_Count && i < resource->m_GuiTextures.Size(); ++i)
        {
            const GuiSceneTexture& entry = resource->m_GuiTextures[i];
            // A texture set is registered as itself, but its size is taken from the texture inside
            // it. The flag picks both the cast here and the type passed to AddTexture, so it must
            // agree with what the resource pointer really is.
            const TextureResource* texture = entry.m_IsTextureSet ? ((const TextureSetResource*)entry.m_Resource)->m_Texture
                                                                  : (const TextureResource*)entry.m_Resource;
            // This value remains when a set has no texture, so that case takes the same error path
            // as a refused AddTexture.
            qeGui::Result result = qeGui::RESULT_RESOURCE_NOT_FOUND;
            if (texture)
            {
                result = qeGui::AddTexture(scene, qeHashString64(desc->m_Textures[i].m_Name), entry.m_Resource,
                                           entry.m_IsTextureSet ? qeGui::NODE_TEXTURE_TYPE_TEXTURE_SET : qeGui::NODE_TEXTURE_TYPE_TEXTURE,
                                           texture->m_OriginalWidth, texture->m_OriginalHeight);
            }
            if (result != qeGui::RESULT_OK)
            {
                qeLogError("Unable to add texture '%s' to scene (%d)", desc->m_Textures[i].m_Name, (int)result);
                return false;
            }
        }
        for (uint32_t i = 0; i < desc->m_Layers.m_Count; ++i)
        {
            qeGui::Result result = qeGui::AddLayer(scene, desc->m_Layers[i].m_Name);
            if (result != qeGui::RESULT_OK)
            {
                qeLogError("Unable to add layer '%s' to scene (%d)", desc->m_Layers[i].m_Name, (int)result);
                return false;
            }
        }
        uint32_t layouts = desc->m_Layouts.m_Count;
        // The table points into the description a reload has replaced.
        component->m_NodeDescs.Clear();
        if (layouts > 0)
        {
            uint32_t count = desc->m_Nodes.m_Count;
            // Two buckets for three nodes, at least one: 12 nodes give 8 buckets, while a single
            // node gives 2 / 3 = 0 and is raised to 1.
            uint32_t buckets = 2 * count / 3 > 1 ? 2 * count / 3 : 1;
            // A reload to fewer nodes keeps the room the old content took.
            uint32_t capacity = count > 0 ? count : 1;
            if (capacity > component->m_NodeDescs.Capacity())
                component->m_NodeDescs.SetCapacity(buckets, capacity);
            // Room is made for the number of nodes and layouts before the layouts are added one by
            // one.
            qeGui::AllocateLayouts(scene, count, layouts);
            for (uint32_t i = 0; i < layouts; ++i)
            {
                qeGui::Result result = qeGui::AddLayout(scene, desc->m_Layouts[i].m_Name);
                if (result != qeGui::RESULT_OK)
                {
                    qeLogError("Unable to add layout '%s' to scene (%d)", desc->m_Layouts[i].m_Name, (int)result);
                    return false;
                }
            }
        }
        return true;
    }

    // Builds the scene in passes that depend on each other: resources, then nodes with their
    // settings, then parents, then the layouts' descriptions, and last the choice of a layout. A
    // failed resource or node setting ends it at once; a node that cannot be created or a missing
    // parent turns the result false while the work goes on.
    static bool SetupSceneFrom(GuiComponent* component, qeGui::HScene scene, const GuiSceneContent* resource)
    {
        const qeGuiYDF::SceneDesc* desc = resource->m_SceneDesc;
        // Set before the steps that can fail, so that even a scene left half built no longer
        // refers to the script of the content SetupGuiScene is about to let go.
        qeGui::SetSceneScript(scene, resource->m_Script);
        qeGui::SetSceneAdjustReference(scene, (qeGui::AdjustReference)desc->m_AdjustReference);
        if (!AddResources(component, scene, resource))
            return false;

        uint32_t layouts = desc->m_Layouts.m_Count;
        bool result = true;
        for (uint32_t i = 0; i < desc->m_Nodes.m_Count; ++i)
        {
            const qeGuiYDF::NodeDesc* node_desc = &desc->m_Nodes[i];
            qeVMath::Vector3 position(node_desc->m_Position.m_X, node_desc->m_Position.m_Y, node_desc->m_Position.m_Z);
            qeVMath::Vector3 size(node_desc->m_Size.m_X, node_desc->m_Size.m_Y, node_desc->m_Size.m_Z);
            qeGui::HNode node = qeGui::NewNode(scene, position, size, (qeGui::NodeType)node_desc->m_Type, node_desc->m_CustomType);
            if (!node)
            {
                result = false;
                continue;
            }
            if (node_desc->m_Id && node_desc->m_Id[0])
            {
                qeGui::SetNodeId(scene, node, node_desc->m_Id);
                // The table holds pointers into the description rather than copies, for
                // FindDefaultDesc to use when layouts change. It is needed only with layouts, and
                // the Full test keeps Put from running past its capacity; an id left out is still
                // found by the linear search.
                if (layouts > 0 && !component->m_NodeDescs.Full())
                    component->m_NodeDescs.Put(qeHashString64(node_desc->m_Id), node_desc);
            }
            if (!ApplyNodeCustomProperties(scene, node, node_desc) || !ApplyNodeDesc(scene, node, node_desc))
                return false;
            // The range of indices includes both ends: with 2 layouts the default description is
            // registered for 0, 1 and 2. A node that a layout does not mention therefore returns
            // to its default settings there, and the last pass replaces just the entries a layout
            // does describe.
            if (layouts > 0)
                qeGui::SetNodeLayoutDesc(scene, node, node_desc, 0, (uint16_t)layouts);
        }

        if (result)
        {
            // Parents wait for a second pass because a node may be listed before its parent, which
            // can be found by id only once it exists. If a node could not be created the pass is
            // skipped, as its children would report a missing parent as well.
            for (uint32_t i = 0; i < desc->m_Nodes.m_Count; ++i)
            {
                const qeGuiYDF::NodeDesc* node_desc = &desc->m_Nodes[i];
                qeGui::HNode node = qeGui::GetNodeById(scene, node_desc->m_Id ? node_desc->m_Id : "");
                if (!node)
                    continue;
                qeGui::HNode parent = 0;
                if (node_desc->m_Parent && node_desc->m_Parent[0])
                {
                    parent = qeGui::GetNodeById(scene, node_desc->m_Parent);
                    if (!parent)
                    {
                        qeLogError("The parent '%s' could not be found in the scene.", node_desc->m_Parent);
                        result = false;
                    }
                }
                // Also called with a parent of 0, for nodes that name none and for those whose
                // parent was not found; these end up at the root.
                qeGui::SetNodeParent(scene, node, parent, false);
            }
        }
        if (layouts == 0)
            return result;

        for (uint32_t l = 0; l < layouts; ++l)
        {
            const qeGuiYDF::LayoutDesc& layout = desc->m_Layouts[l];
            // The index is asked from the scene rather than derived from l, because index 0
            // belongs to the default layout.
            uint16_t index = qeGui::GetLayoutIndex(scene, qeHashString64(layout.m_Name));
            for (uint32_t i = 0; i < layout.m_Nodes.m_Count; ++i)
            {
                const qeGuiYDF::NodeDesc* node_desc = &layout.m_Nodes[i];
                qeGui::HNode node = qeGui::GetNodeById(scene, node_desc->m_Id ? node_desc->m_Id : "");
                if (!node)
                {
                    // A layout can only change nodes the scene already has. One it describes on
                    // its own is logged and skipped, and the result of the set-up is not affected.
                    qeLogError("The default node for '%s' could not be found in the scene.", NodeName(node_desc));
                    continue;
                }
                qeGui::SetNodeLayoutDesc(scene, node, node_desc, index, index);
            }
        }
        uint32_t width = 0, height = 0;
        qeGui::GetPhysicalResolution(scene, &width, &height);
        // Runs after the descriptions are registered, since SetLayout applies them to the nodes.
        // No report is sent, as the script has seen no earlier layout to compare with.
        ChooseLayout(scene, width, height, 0, false);
        return result;
    }

    // Builds or rebuilds a component's scene from a resource whose content is counted, so that the
    // old and the new content can exist side by side during a reload. The scene must have been
    // cleared by the caller. Returns false when the set-up failed, in which case the component
    // holds the new content all the same.
    bool SetupGuiScene(GuiWorld*, GuiComponent* component, qeGui::HScene scene, GuiSceneResource* resource)
    {
        // Held before anything of it is added: the scene points into it from
        // here on, and the content held before goes only once nothing of it
        // is in the scene (the caller cleared the scene, the script too is
        // the new content's now).
        GuiSceneContent* previous = component->m_Content;
        component->m_Content = HoldGuiSceneContent(resource->m_Content);
        bool result = SetupSceneFrom(component, scene, component->m_Content);
        // Let go after a failed set-up too, since the component's pointer has already moved on and
        // nothing else here would release it. On a first set-up there is no earlier content.
        if (previous)
            LetGoGuiSceneContent(component->m_World->m_Context->m_Factory, previous);
        return result;
    }
}
