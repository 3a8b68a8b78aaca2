// The "gui" module's text, resource and layout functions: node text and its
// settings, the node's font, texture, material and layer among the scene's
// resources, dynamic textures, flipbooks and the scene's layouts.
#include <string.h>

#include <qesdk/font/text_layout.h>
#include <qesdk/gui/gui_script.h>

#include "gui/gui_private.h"

#include <qesdk/script/script.h>
#include <qesdk/script/script_hash.h>
#include <qesdk/script/script_vmath.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

#include "gui_script_private.h"

namespace qeGui
{
    // A node whose text pointer is null gives nil, which a script can tell apart from an empty
    // string.
    static int GetText(lua_State* L)
    {
        const Node* node = CheckNode(L, 1, 0);
        if (node->m_Text)
            lua_pushstring(L, node->m_Text);
        else
            lua_pushnil(L);
        return 1;
    }

    static int SetText(lua_State* L)
    {
        HNode handle = 0;
        CheckNode(L, 1, &handle);
        // A number is accepted as well and becomes its text; nil or a table raises before the
        // scene is changed.
        SetNodeText(GetScene(L), handle, luaL_checkstring(L, 2));
        return 0;
    }

    static int GetLineBreak(lua_State* L)
    {
        lua_pushboolean(L, CheckNode(L, 1, 0)->m_LineBreak);
        return 1;
    }

    static int SetLineBreak(lua_State* L)
    {
        CheckNode(L, 1, 0)->m_LineBreak = lua_toboolean(L, 2) ? 1 : 0;
        return 0;
    }

    // Shared by the text settings here and by get_alpha in gui_script_properties.cpp, hence not
    // static. The scene function to call comes in as a pointer, and the node is checked before it
    // runs.
    int GetNodeNumber(lua_State* L, float (*get)(HScene, HNode))
    {
        HNode handle = 0;
        CheckNode(L, 1, &handle);
        lua_pushnumber(L, get(GetScene(L), handle));
        return 1;
    }

    // The counterpart for setters. The number is checked while the arguments of the call are
    // evaluated, so a wrong type raises before the setter runs.
    int SetNodeNumber(lua_State* L, void (*set)(HScene, HNode, float))
    {
        HNode handle = 0;
        CheckNode(L, 1, &handle);
        set(GetScene(L), handle, (float)luaL_checknumber(L, 2));
        return 0;
    }

    static int GetLeading(lua_State* L)  { return GetNodeNumber(L, GetNodeTextLeading); }
    static int SetLeading(lua_State* L)  { return SetNodeNumber(L, SetNodeTextLeading); }
    static int GetTracking(lua_State* L) { return GetNodeNumber(L, GetNodeTextTracking); }
    static int SetTracking(lua_State* L) { return SetNodeNumber(L, SetNodeTextTracking); }

    // Leaves exactly one new table on the stack: an array with an entry for each tag of the
    // layout, in tag order. A null layout and one without tags both give an empty table, since the
    // table is made before the early return.
    void PushTextLayoutObjects(lua_State* L, qeFont::TextLayout* layout, float width, float pivot_x, float pivot_y)
    {
        static const uint64_t KIND_SPRITE = qeHashString64("sprite");
        uint32_t count = layout ? qeFont::GetTextLayoutTagCount(layout) : 0;
        lua_createtable(L, (int)count, 0);
        if (!count)
            return;
        const qeFont::TextTag* tags = qeFont::GetTextLayoutTags(layout);
        const qeFont::TextTagAttribute* attributes = qeFont::GetTextLayoutTagAttributes(layout);
        const char* pool = qeFont::GetTextLayoutStringPool(layout);
        for (uint32_t i = 0; i < count; ++i)
        {
            const qeFont::TextTag& tag = tags[i];
            lua_createtable(L, 0, 9);
            // Two kinds are told apart: whatever is not a sprite is reported as a link.
            lua_pushstring(L, tag.m_Kind == KIND_SPRITE ? "sprite" : "link");
            lua_setfield(L, -2, "type");
            qeScript::PushHash(L, tag.m_Id);
            lua_setfield(L, -2, "id");
            // Offset and length count code points, not bytes, so a script cannot use them directly
            // as string.sub positions once the text holds characters outside ASCII.
            lua_pushnumber(L, tag.m_FirstCodePoint);
            lua_setfield(L, -2, "text_offset");
            lua_pushnumber(L, tag.m_CodePointCount);
            lua_setfield(L, -2, "text_length");
            lua_pushnumber(L, tag.m_Width);
            lua_setfield(L, -2, "width");
            lua_pushnumber(L, tag.m_Height);
            lua_setfield(L, -2, "height");
            float x = 0.0f, y = 0.0f;
            // A tag without a position is still listed, at (0, 0); resetting both also discards
            // anything written before the failure.
            if (!qeFont::GetTextLayoutTagPosition(layout, i, width, pivot_x, pivot_y, &x, &y))
                x = y = 0.0f;
            lua_pushnumber(L, x);
            lua_setfield(L, -2, "x");
            lua_pushnumber(L, y);
            lua_setfield(L, -2, "y");
            lua_createtable(L, 0, tag.m_AttributeCount);
            for (uint32_t a = 0; a < tag.m_AttributeCount; ++a)
            {
                // The tags share one attribute array, and each has a run in it: with a first index
                // of 3 and a count of 2, the tag owns entries 3 and 4.
                const qeFont::TextTagAttribute& attribute = attributes[tag.m_FirstAttribute + a];
                // An attribute written as a bare value has no name.
                if (attribute.m_NameLength)
                    lua_pushlstring(L, pool + attribute.m_NameOffset, attribute.m_NameLength);
                else
                    lua_pushstring(L, "value");
                // Names and values are slices of one string pool, given by offset and length, so
                // they are pushed with their length and need no terminating zero.
                lua_pushlstring(L, pool + attribute.m_ValueOffset, attribute.m_ValueLength);
                // A later attribute with the same name replaces the earlier one. Bare values share
                // the key "value", so of several the last remains.
                lua_rawset(L, -3);
            }
            lua_setfield(L, -2, "attributes");
            // Lua arrays start at 1, so tag 0 becomes entry 1. This also pops the entry, which
            // leaves the outer table on top for the next round.
            lua_rawseti(L, -2, (int)i + 1);
        }
    }

    // The node's text layout as the scene's owner lays it out for drawing.
    static int GetLayoutObjects(lua_State* L)
    {
        HNode handle = 0;
        Node* node = CheckNode(L, 1, &handle);
        HScene scene = CheckScene(L);
        // Must come before the layout is fetched, or the tags could describe the text and settings
        // from before the script's latest changes.
        UpdateNodeTextLayout(scene, handle);
        qeFont::TextLayout* layout = (qeFont::TextLayout*)GetNodeTextLayout(scene, handle, 0);
        // Asked for a box of 1 by 1, the pivot offset comes out as a fraction of the size. It is
        // passed on with its sign turned, and the width separately as the node's own.
        qeVMath::Vector4 pivot = GetPivotOffset(node->m_Pivot, 1.0f, 1.0f);
        PushTextLayoutObjects(L, layout, node->m_Properties[PROPERTY_SIZE].x, -pivot.x, -pivot.y);
        return 1;
    }

    // A path hash of 0 means the scene has no such font resource, and raises with the name as the
    // script gave it.
    static int GetFontResource_(lua_State* L)
    {
        HScene scene = CheckScene(L);
        const char* text = 0;
        uint64_t name = CheckName(L, 1, &text);
        uint64_t path_hash = GetFontResource(scene, name);
        if (!path_hash)
            return qeScript::RaiseError(L, "Failed to get path hash for resource %s", text);
        qeScript::PushHash(L, path_hash);
        return 1;
    }

    // For a string or number the hash is taken of its text, so 7 and "7" name the same thing. The
    // text points at the Lua string, and is good while the argument stays on the stack.
    // lua_tostring also turns a number argument into a string in place.
    uint64_t CheckName(lua_State* L, int index, const char** out_text)
    {
        int type = lua_type(L, index);
        if (type == LUA_TSTRING || type == LUA_TNUMBER)
        {
            *out_text = lua_tostring(L, index);
            return qeHashString64(*out_text);
        }
        uint64_t hash = qeScript::CheckHash(L, index);
        *out_text = qeHashReverseSafe64(hash);
        return hash;
    }

    // (node, name) into a scene setter by name hash; `message` (with the
    // name) when the scene refuses it.
    static int SetNamed(lua_State* L, Result (*set)(HScene, HNode, uint64_t), const char* message)
    {
        // The message must hold one %s, which receives the name from CheckName. The scene setter
        // decides whether the name exists; this function turns any result but RESULT_OK into a Lua
        // error.
        HNode handle = 0;
        CheckNode(L, 1, &handle);
        const char* text = 0;
        uint64_t name = CheckName(L, 2, &text);
        if (set(GetScene(L), handle, name) != RESULT_OK)
            return qeScript::RaiseError(L, message, text);
        return 0;
    }

    // The common part of the hash getters below: check the node, call the scene getter it was
    // given, and push the result as a hash rather than as text.
    static int PushNodeHash(lua_State* L, uint64_t (*get)(HScene, HNode))
    {
        HNode handle = 0;
        CheckNode(L, 1, &handle);
        qeScript::PushHash(L, get(GetScene(L), handle));
        return 1;
    }

    static int GetFont(lua_State* L)     { return PushNodeHash(L, GetNodeFont); }
    static int GetTexture(lua_State* L)  { return PushNodeHash(L, GetNodeTexture); }
    static int GetMaterial(lua_State* L) { return PushNodeHash(L, GetNodeMaterial); }
    static int GetLayer(lua_State* L)    { return PushNodeHash(L, GetNodeLayer); }
    static int GetFlipbook(lua_State* L) { return PushNodeHash(L, GetNodeFlipbookAnimId); }

    static int SetFont(lua_State* L)     { return SetNamed(L, SetNodeFont, "Font '%s' is not specified in scene"); }
    static int SetTexture(lua_State* L)  { return SetNamed(L, SetNodeTexture, "Texture '%s' is not specified in scene"); }
    static int SetLayer(lua_State* L)    { return SetNamed(L, SetNodeLayer, "Layer '%s' is not specified in scene"); }

    // Does the work of SetNamed by itself, with one difference: the name is read by
    // CheckHashOrString, so the message shows the text looked up from the hash.
    static int SetMaterial(lua_State* L)
    {
        HNode handle = 0;
        CheckNode(L, 1, &handle);
        uint64_t name = qeScript::CheckHashOrString(L, 2);
        if (SetNodeMaterial(GetScene(L), handle, name) != RESULT_OK)
            return qeScript::RaiseError(L, "Material '%s' is not specified in scene", qeHashReverseSafe64(name));
        return 0;
    }

    static int ResetMaterial(lua_State* L)
    {
        HNode handle = 0;
        CheckNode(L, 1, &handle);
        // The cast makes clear that a name hash is meant, as a plain 0 is also a null pointer
        // constant in C++.
        SetNodeMaterial(GetScene(L), handle, (uint64_t)0);
        return 0;
    }

    // The checked arguments that NewTexture and SetTextureData have in common. m_IdText and m_Data
    // can point straight into Lua strings, so the structure must not outlive the call whose
    // arguments it describes.
    struct TextureArguments
    {
        uint64_t    m_Id;
        const char* m_IdText;
        int32_t     m_Width;
        int32_t     m_Height;
        int32_t     m_Format;
        int32_t     m_Compression;
        bool        m_Flip;
        const char* m_Data;
        size_t      m_Size;
        bool        m_SidesFit;     // false: a side has no 32-bit integer form (NaN, 2^31), refused before the scene sees it
    };

    // Reads id, width, height, type, data and an optional flag in that order, raising at the first
    // bad one, and returns the scene. When it returns, all fields are filled, but the sides may be
    // used only if m_SidesFit is true.
    static HScene CheckTextureArguments(lua_State* L, TextureArguments* out)
    {
        out->m_Id = CheckName(L, 1, &out->m_IdText);
        lua_Number width = luaL_checknumber(L, 2);
        lua_Number height = luaL_checknumber(L, 3);
        const char* type = luaL_checkstring(L, 4);
        // lua_tolstring would also accept a number and convert it, so the type is checked strictly
        // first. The length comes from Lua, so zero bytes inside the data are kept.
        luaL_checktype(L, 5, LUA_TSTRING);
        out->m_Data = lua_tolstring(L, 5, &out->m_Size);
        HScene scene = CheckScene(L);
        // Image rows arrive top first: they are flipped unless asked not to.
        out->m_Flip = true;
        if (lua_gettop(L) >= 6)
        {
            // Once a sixth argument is present it has to be a boolean; an explicit nil raises. The
            // value is inverted: true switches the flipping off, false leaves it on.
            luaL_checktype(L, 6, LUA_TBOOLEAN);
            out->m_Flip = !lua_toboolean(L, 6);
        }
        // Names are compared exactly, so "RGB" in capitals is not supported.
        static const struct { const char* m_Name; int32_t m_Format; int32_t m_Compression; } TYPES[] = {
            {"rgb", TEXTURE_FORMAT_RGB, TEXTURE_COMPRESSION_NONE},
            {"rgba", TEXTURE_FORMAT_RGBA, TEXTURE_COMPRESSION_NONE},
            {"l", TEXTURE_FORMAT_LUMINANCE, TEXTURE_COMPRESSION_NONE},
            {"astc", TEXTURE_FORMAT_RGBA, TEXTURE_COMPRESSION_ASTC},
        };
        for (const auto& t : TYPES)
        {
            if (strcmp(t.m_Name, type) == 0)
            {
                out->m_Format = t.m_Format;
                out->m_Compression = t.m_Compression;
                // Compressed data brings its own size: the sides given are not read.
                int64_t w = 0, h = 0;
                // For compressed data the conversions are skipped and the sides stay 0 by 0,
                // though both arguments still had to be numbers. For the other types both must
                // convert; the casts below lose nothing then, as the bounds are those of int32_t.
                out->m_SidesFit = t.m_Compression != TEXTURE_COMPRESSION_NONE ||
                                  (qeScript::NumberToInteger(width, INT32_MIN, INT32_MAX, &w) &&
                                   qeScript::NumberToInteger(height, INT32_MIN, INT32_MAX, &h));
                out->m_Width = (int32_t)w;
                out->m_Height = (int32_t)h;
                return scene;
            }
        }
        qeScript::RaiseError(L, "unsupported texture format '%s'", type);
        return 0;
    }

    // The result the scene gives a size it refuses, logged with the sides as the script wrote them.
    static Result RefuseSides(lua_State* L, HScene scene)
    {
        // Copies are pushed because lua_tostring changes a number in place, which would turn the
        // script's arguments into strings. The texts are used before the copies are popped, while
        // they are still on the stack.
        lua_pushvalue(L, 2);
        lua_pushvalue(L, 3);
        LogInvalidImageSize(scene, lua_tostring(L, -2), lua_tostring(L, -1));
        lua_pop(L, 2);
        return RESULT_INVAL_ERROR;
    }

    // Does not raise when the scene refuses the texture: the script gets two values, true and nil
    // on success, or false and the result number. Malformed arguments still raise in
    // CheckTextureArguments.
    static int NewTexture(lua_State* L)
    {
        TextureArguments a;
        HScene scene = CheckTextureArguments(L, &a);
        Result r = !a.m_SidesFit ? RefuseSides(L, scene)
                                 : NewDynamicTexture(scene, a.m_Id, a.m_Width, a.m_Height, a.m_Format, a.m_Compression,
                                                     a.m_Flip, a.m_Data, (uint32_t)a.m_Size);
        if (r == RESULT_OK)
        {
            lua_pushboolean(L, 1);
            lua_pushnil(L);
        }
        else
        {
            lua_pushboolean(L, 0);
            lua_pushinteger(L, r);
        }
        return 2;
    }

    // Takes the same arguments as new_texture but returns a single boolean; the result number goes
    // to the log instead of to the script.
    static int SetTextureData(lua_State* L)
    {
        TextureArguments a;
        HScene scene = CheckTextureArguments(L, &a);
        Result r = !a.m_SidesFit ? RefuseSides(L, scene)
                                 : SetDynamicTextureData(scene, a.m_Id, a.m_Width, a.m_Height, a.m_Format, a.m_Compression,
                                                         a.m_Flip, a.m_Data, (uint32_t)a.m_Size);
        if (r != RESULT_OK)
            qeLogWarning("Failed to set texture data (%d)", (int)r);
        lua_pushboolean(L, r == RESULT_OK);
        return 1;
    }

    // Here a failure is a Lua error, unlike in the two functions above, which report it through
    // their return values.
    static int DeleteTexture(lua_State* L)
    {
        const char* text = 0;
        uint64_t id = CheckName(L, 1, &text);
        Result r = DeleteDynamicTexture(CheckScene(L), id);
        if (r != RESULT_OK)
            return qeScript::RaiseError(L, "failed to delete texture '%s' (result = %d)", text, (int)r);
        return 0;
    }

    // Arguments are the node, the animation, an optional completion function and an optional table
    // with offset and playback_rate. What can raise over a bad argument is read before the
    // completion is prepared, so such an error leaves no callback references behind.
    static int PlayFlipbook(lua_State* L)
    {
        int top = lua_gettop(L);
        HScene scene = CheckScene(L);
        HNode handle = 0;
        Node* node = CheckNode(L, 1, &handle);
        float offset = 0.0f;
        float rate = 1.0f;
        if (top >= 4)
        {
            // The table is optional by count alone: a fourth argument that is nil raises. Fields
            // missing from it keep the defaults, offset 0 and rate 1.
            luaL_checktype(L, 4, LUA_TTABLE);
            lua_getfield(L, 4, "offset");
            if (!lua_isnil(L, -1))
                offset = (float)luaL_checknumber(L, -1);
            lua_getfield(L, 4, "playback_rate");
            if (!lua_isnil(L, -1))
                rate = (float)luaL_checknumber(L, -1);
            lua_pop(L, 2);
        }
        uint64_t anim = qeScript::CheckHashOrString(L, 2);
        void* userdata1 = 0;
        void* userdata2 = 0;
        // Something other than a function is ignored. Both pointers then stay null, and the scene
        // gets no callback.
        bool has_completion = lua_isfunction(L, 3) && PrepareNodeCompletion(L, 3, 1, &userdata1, &userdata2);
        Result r = PlayNodeFlipbookAnim(scene, handle, anim, offset, rate, has_completion ? NodeCompletion : 0, userdata1, userdata2);
        if (r != RESULT_OK)
        {
            // The callback will never run: let its references go now.
            if (has_completion)
                NodeCompletionDropped(scene, handle, userdata1, userdata2);
            char anim_text[128];
            // The message needs two reverse lookups, so the first text is copied before the second
            // is made. Names longer than 127 characters are cut, and strncpy writes no terminator
            // in that case, hence the line after it.
            strncpy(anim_text, qeHashReverseSafe64(anim), sizeof(anim_text) - 1);
            anim_text[sizeof(anim_text) - 1] = 0;
            return qeScript::RaiseError(L, "Animation '%s' invalid for node '%s' (no animation set)", anim_text,
                                        qeHashReverseSafe64(node->m_NodeId));
        }
        lua_settop(L, top);
        return 0;
    }

    static int CancelFlipbook(lua_State* L)
    {
        HNode handle = 0;
        CheckNode(L, 1, &handle);
        CancelNodeFlipbookAnim(CheckScene(L), handle);
        return 0;
    }

    // The flipbook number functions refuse bones before reading anything else.
    static HNode CheckNonBone(lua_State* L, const char* message)
    {
        // The message goes through "%s" so that it is not itself read as a format. As RaiseError
        // does not return, the handle comes back for ordinary nodes only.
        HNode handle = 0;
        if (CheckNode(L, 1, &handle)->m_IsBone)
            qeScript::RaiseError(L, "%s", message);
        return handle;
    }

    static int GetFlipbookCursor(lua_State* L)
    {
        HNode handle = CheckNonBone(L, "cannot get cursor for bone");
        lua_pushnumber(L, GetNodeFlipbookCursor(GetScene(L), handle));
        return 1;
    }

    static int SetFlipbookCursor(lua_State* L)
    {
        // The bone test stands on a line of its own so that it runs before the number is checked:
        // a bone with a wrong number gives the bone message.
        HNode handle = CheckNonBone(L, "cannot set cursor for bone");
        SetNodeFlipbookCursor(GetScene(L), handle, (float)luaL_checknumber(L, 2));
        return 0;
    }

    static int GetFlipbookPlaybackRate(lua_State* L)
    {
        HNode handle = CheckNonBone(L, "cannot get playback rate for bone");
        lua_pushnumber(L, GetNodeFlipbookPlaybackRate(GetScene(L), handle));
        return 1;
    }

    static int SetFlipbookPlaybackRate(lua_State* L)
    {
        HNode handle = CheckNonBone(L, "cannot set playback rate for bone");
        SetNodeFlipbookPlaybackRate(GetScene(L), handle, (float)luaL_checknumber(L, 2));
        return 0;
    }

    static int GetLayout(lua_State* L)
    {
        qeScript::PushHash(L, CheckScene(L)->m_LayoutId);
        return 1;
    }

    // Looks for the id among the scene's layouts. An unknown layout gives false, not an error,
    // while a known one raises if the scene has no callback to apply it. True means that the
    // layout was handed to the callback.
    static int SetLayout_(lua_State* L)
    {
        uint64_t id = qeScript::CheckHashOrString(L, 1);
        Scene* scene = CheckScene(L);
        for (uint64_t layout : scene->m_Layouts)
        {
            if (layout != id)
                continue;
            if (!scene->m_Callbacks.m_ApplyLayoutCallback)
                return qeScript::RaiseError(L, "gui.set_layout is unavailable in this context");
            scene->m_Callbacks.m_ApplyLayoutCallback(scene, id);
            lua_pushboolean(L, 1);
            return 1;
        }
        lua_pushboolean(L, 0);
        return 1;
    }

    // Returns a table keyed by layout hash, not an array, so it has to be walked with pairs. Each
    // value is a vector3 of width, height and 0.
    static int GetLayouts(lua_State* L)
    {
        Scene* scene = CheckScene(L);
        lua_newtable(L);
        const uint64_t default_layout = qeHashString64("");
        for (uint64_t layout : scene->m_Layouts)
        {
            uint32_t width = 0, height = 0;
            // This layout takes the scene's own size without asking the callback. For the others
            // the size is 0 by 0 when there is no callback or when it fails; the reset covers a
            // callback that wrote one side before failing.
            if (layout == default_layout)
            {
                width = scene->m_Width;
                height = scene->m_Height;
            }
            else if (scene->m_Callbacks.m_GetLayoutSizeCallback &&
                     !scene->m_Callbacks.m_GetLayoutSizeCallback(scene, layout, &width, &height))
                width = height = 0;
            qeScript::PushHash(L, layout);
            qeScript::PushVector3(L, qeVMath::Vector3((float)width, (float)height, 0.0f));
            lua_rawset(L, -3);
        }
        return 1;
    }

    // The script names of the functions above. The closing pair of zeros has to stay last, since a
    // reader of the table finds its end by it.
    static const luaL_Reg RESOURCE_FUNCTIONS[] = {
        {"get_text", GetText},
        {"set_text", SetText},
        {"get_line_break", GetLineBreak},
        {"set_line_break", SetLineBreak},
        {"get_leading", GetLeading},
        {"set_leading", SetLeading},
        {"get_tracking", GetTracking},
        {"set_tracking", SetTracking},
        {"get_layout_objects", GetLayoutObjects},
        {"get_font", GetFont},
        {"get_font_resource", GetFontResource_},
        {"set_font", SetFont},
        {"get_texture", GetTexture},
        {"set_texture", SetTexture},
        {"get_material", GetMaterial},
        {"set_material", SetMaterial},
        {"reset_material", ResetMaterial},
        {"get_layer", GetLayer},
        {"set_layer", SetLayer},
        {"new_texture", NewTexture},
        {"delete_texture", DeleteTexture},
        {"set_texture_data", SetTextureData},
        {"get_flipbook", GetFlipbook},
        {"play_flipbook", PlayFlipbook},
        {"cancel_flipbook", CancelFlipbook},
        {"get_flipbook_cursor", GetFlipbookCursor},
        {"set_flipbook_cursor", SetFlipbookCursor},
        {"get_flipbook_playback_rate", GetFlipbookPlaybackRate},
        {"set_flipbook_playback_rate", SetFlipbookPlaybackRate},
        {"get_layout", GetLayout},
        {"set_layout", SetLayout_},
        {"get_layouts", GetLayouts},
        {0, 0},
    };

    // The table is static, so the pointer stays valid for the life of the program and the caller
    // has nothing to free.
    const luaL_Reg* GetResourceFunctions()
    {
        return RESOURCE_FUNCTIONS;
    }
}
