// Links in GUI text nodes: the pointer hovers and presses them, they take
// the link states their styles follow, and the scene's script hears
// "text_object_hovered", "text_object_unhovered" and "text_object_clicked"
// before the input action itself. Picking, link states and the messages'
// payloads are the label's; only the walk over the scene's nodes is the
// GUI's own.
#include <string.h>

#include <label_ydf.h>

#include <qesdk/font/text_layout.h>
#include <qesdk/gameobject/gameobject_input.h>
#include <qesdk/gamesys/font.h>
#include <qesdk/gamesys/label.h>
#include <qesdk/ylib/message.h>

#include "comp_gui_private.h"

namespace qeGameSystem
{
    // A stored link counts only while the font still has the version recorded when it was picked.
    // Once the version differs, SetState leaves the layout untouched. A zeroed object fails on the
    // null layout before the font is used.
    static bool IsValid(const GuiTextObject& object)
    {
        return object.m_Layout && object.m_Font && GetFontResourceVersion(object.m_Font) == object.m_FontVersion;
    }

    // The font version takes part, so the same tag picked after a version change counts as a new
    // link and hover runs again. Two zeroed objects are equal, so moving over empty space sends
    // nothing.
    static bool operator==(const GuiTextObject& a, const GuiTextObject& b)
    {
        return a.m_Layout == b.m_Layout && a.m_Font == b.m_Font && a.m_TagId == b.m_TagId && a.m_FontVersion == b.m_FontVersion;
    }

    static void Clear(GuiTextObject* object)
    {
        // A stored object owns one layout reference. Zeroing it afterwards makes a second Clear do
        // nothing.
        if (object->m_Layout)
            qeFont::ReleaseTextLayout(object->m_Layout);
        memset(object, 0, sizeof(*object));
    }

    static void Assign(GuiTextObject* object, const GuiTextObject& value)
    {
        // Retain comes before Clear because both objects may share one layout, and releasing first
        // could drop its last reference. `value` must not be `*object` itself, since Clear would
        // zero it before the copy.
        if (value.m_Layout)
            qeFont::RetainTextLayout(value.m_Layout);
        Clear(object);
        *object = value;
    }

    static void SetState(const GuiTextObject& object, uint64_t state)
    {
        if (IsValid(object) && object.m_TagId)
            SetTextLinkState(object.m_Layout, object.m_TagId, state);
    }

    // Straight to the scene's script, without a sender: the header, the
    // payload (id, kind, the text's offset from the payload) and the text.
    static void SendTextObjectMessage(qeGui::HScene scene, const GuiTextObject& object, const qeYDF::MessageDescriptor* descriptor)
    {
        TextObjectInfo info;
        // The tag is stored by id, so its index is looked up again here. If the lookup yields no
        // info, no message goes out.
        if (!GetTextObjectInfo(object.m_Layout, FindTextTag(object.m_Layout, object.m_TagId), &info))
            return;
        struct Payload
        {
            uint64_t m_Id;
            uint64_t m_Type;
            uint64_t m_SrcOffset;
        };
        static_assert(sizeof(Payload) == sizeof(qeGameSystemYDF::TextObjectClicked), "the payload is the message record");
        // The extra byte ends the text with a zero. A 5-byte text gives 24 + 5 + 1 = 30.
        uint32_t data_size = (uint32_t)sizeof(Payload) + info.m_SrcLength + 1;
        qeArray<uint8_t> buffer;
        buffer.SetCapacity((uint32_t)sizeof(qeMessage::Message) + data_size);
        buffer.SetSize(buffer.Capacity());
        // The zero fill supplies the text's terminator and clears the header fields not set below.
        memset(buffer.Begin(), 0, buffer.Size());
        qeMessage::Message* message = (qeMessage::Message*)buffer.Begin();
        message->m_Id = descriptor->m_NameHash;
        message->m_Descriptor = descriptor;
        message->m_DataSize = data_size;
        Payload payload = {info.m_Id, info.m_Kind, sizeof(Payload)};
        uint8_t* data = buffer.Begin() + sizeof(qeMessage::Message);
        memcpy(data, &payload, sizeof(payload));
        memcpy(data + sizeof(payload), info.m_Src, info.m_SrcLength);
        qeGui::DispatchMessage(scene, message);
    }

    // The link under (x, y) among `node` and its later siblings with their
    // subtrees; a higher layer wins, and of equal layers the later node.
    static void PickTextObject(GuiComponent* component, qeGui::HScene scene, qeGui::HNode node, float x, float y, GuiTextObject* best,
                               uint32_t* best_layer)
    {
        for (; node; node = qeGui::GetNextNode(scene, node))
        {
            // This skips the node's children too, so a descendant is reached only if each of its
            // ancestors passed the same test.
            if (!qeGui::IsNodeEnabled(scene, node, false))
                continue;
            FontResource* font = GuiFontResource(qeGui::GetNodeFontObject(scene, node));
            qeRender::HFontMap map = font ? GetFontResourceFontMap(font) : 0;
            qeVMath::Vector3 local;
            // These tests gate only the node's own text; its children are still walked below when
            // they fail.
            if (qeGui::GetNodeType(scene, node) == qeGui::NODE_TYPE_TEXT && qeGui::GetNodeVisible(scene, node) && map &&
                qeGui::PickNode(scene, node, x, y) && qeGui::PickNodePoint(scene, node, x, y, &local))
            {
                qeFont::TextLayout* layout = GetGuiNodeTextLayout(component, scene, node);
                qeVMath::Vector3 size = qeGui::GetNodeSize(scene, node);
                uint32_t tag = PickTextLink(map, layout, local.x, local.y, size.x, size.y, (uint32_t)qeGui::GetNodePivot(scene, node));
                uint32_t layer = qeGui::GetNodeLayerIndex(scene, node);
                // A hit outside any link leaves `best` alone, so text without a link here does not
                // hide a link found earlier. The first link is taken whatever its layer; after
                // layer 2, a later link on layer 1 loses and one on layer 2 wins.
                if (tag != UINT32_MAX && (!best->m_Layout || layer >= *best_layer))
                {
                    // The layout is borrowed here without a reference; Assign retains it when the
                    // caller stores the result.
                    best->m_Layout = layout;
                    best->m_Font = font;
                    best->m_TagId = qeFont::GetTextLayoutTags(layout)[tag].m_Id;
                    best->m_FontVersion = GetFontResourceVersion(font);
                    *best_layer = layer;
                }
            }
            // Children come after their parent, so they win over it on an equal layer.
            PickTextObject(component, scene, qeGui::GetFirstChildNode(scene, node), x, y, best, best_layer);
        }
    }

    void ProcessTextObjectInput(GuiComponent* component, const qeGameObject::ScriptInputAction* action)
    {
        if (!(action->m_Flags & qeGameObject::INPUT_ACTION_POINTER))
            return;
        qeGui::HScene scene = component->m_Scene;
        GuiTextObject result;
        memset(&result, 0, sizeof(result));
        uint32_t layer = 0;
        PickTextObject(component, scene, qeGui::GetFirstRootNode(scene), action->m_X, action->m_Y, &result, &layer);

        // While the pointer stays on one link this block is skipped, which keeps a pressed link's
        // active state from being overwritten with hover.
        if (!(result == component->m_HoverTextObject))
        {
            GuiTextObject old;
            memset(&old, 0, sizeof(old));
            // `old` takes its own reference because the next Assign releases the stored one, and
            // the unhover message still reads the layout's text.
            Assign(&old, component->m_HoverTextObject);
            SetState(old, 0);
            Assign(&component->m_HoverTextObject, result);
            SetState(result, TEXT_LINK_HOVER);
            if (old.m_Layout)
                SendTextObjectMessage(scene, old, qeGameSystemYDF::TextObjectUnhovered::m_YDFDescriptor);
            if (result.m_Layout)
                SendTextObjectMessage(scene, result, qeGameSystemYDF::TextObjectHovered::m_YDFDescriptor);
            Clear(&old);
        }
        GuiTextObject* pressed = &component->m_PressedTextObject;
        // This runs after the hover step so that active replaces hover. Any earlier pressed link
        // is reset first.
        if ((action->m_Flags & qeGameObject::INPUT_ACTION_PRESSED) && result.m_Layout)
        {
            SetState(*pressed, 0);
            Assign(pressed, result);
            SetState(*pressed, TEXT_LINK_ACTIVE);
        }
        bool released = (action->m_Flags & qeGameObject::INPUT_ACTION_RELEASED) != 0;
        // Once dropped, the press is not resumed by moving back; a click needs a new press.
        // Releases are left to the block below.
        if (pressed->m_Layout && !(*pressed == result) && !released)
        {
            // The pointer left the pressed link: no click.
            SetState(*pressed, 0);
            Clear(pressed);
        }
        if (pressed->m_Layout && released)
        {
            // A click needs the release on the same link as the press. The pointer is still over
            // it, so it returns to hover, and `pressed` keeps its reference until the message has
            // been sent.
            if (*pressed == result)
            {
                SetState(*pressed, TEXT_LINK_HOVER);
                SendTextObjectMessage(scene, *pressed, qeGameSystemYDF::TextObjectClicked::m_YDFDescriptor);
            }
            else
            {
                SetState(*pressed, 0);
            }
            Clear(pressed);
        }
    }

    void ClearTextObjects(GuiComponent* component)
    {
        // States are reset before Clear, which zeroes the layout and tag that SetState needs. No
        // unhover message is sent. Both objects may name the same layout, and each releases its
        // own reference.
        SetState(component->m_HoverTextObject, 0);
        SetState(component->m_PressedTextObject, 0);
        Clear(&component->m_HoverTextObject);
        Clear(&component->m_PressedTextObject);
    }
}
