// The "label" Lua module: set_text posts the new text to a label (applied
// when the message is dispatched), get_text reads the current text and
// get_layout_objects lists the links and inline images of the laid-out
// text. Only game-object scripts may call them.
#include <stdlib.h>
#include <string.h>

#include <label_ydf.h>

#include <qesdk/font/text_layout.h>
#include <qesdk/gamesys/label.h>
#include <qesdk/gamesys/script_helpers.h>
#include <qesdk/script/script.h>
#include <qesdk/script/script_hash.h>
#include <qesdk/script/script_instance.h>
#include <qesdk/script/script_url.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/message.h>

extern "C"
{
#include <lauxlib.h>
#include <lua.h>
}

namespace qeGameSystem
{
    static const uint64_t KIND_SPRITE = qeHashString64("sprite");

    static void WarnDeprecated(bool* warned, const char* function, const char* replacement)
    {
        if (*warned)
            return;
        *warned = true;
        qeLogWarning("Function '%s.%s' is deprecated. Please use '%s.%s' instead.", "label", function, "go", replacement);
    }

    static LabelComponent* CheckLabel(lua_State* L)
    {
        void* world = 0;
        void* component = 0;
        ResolveComponentFromLua(L, 1, "labelc", &world, &component, 0);
        return (LabelComponent*)component;
    }

    // label.set_text(url, text)
    static int Label_SetText(lua_State* L)
    {
        static bool warned = false;
        CheckScriptInstance(L);
        WarnDeprecated(&warned, "set_text", "set");
        if (lua_type(L, 2) != LUA_TSTRING)
            return luaL_error(L, "Expected string as second argument");
        size_t length = 0;
        const char* text = lua_tolstring(L, 2, &length);
        // The payload: the text's offset (8), then its bytes and zero.
        size_t size = length + sizeof(uint64_t) + 1;
        if (size > MAX_LABEL_TEXT_MESSAGE_SIZE)
            return luaL_error(L, "The label string is too long: %u (max is message size %u)", (unsigned)size, MAX_LABEL_TEXT_MESSAGE_SIZE);
        qeMessage::URL sender, receiver;
        qeScript::GetURL(L, &sender);
        qeScript::ResolveURL(L, 1, &receiver, &sender);
        uint8_t payload[MAX_LABEL_TEXT_MESSAGE_SIZE];
        uint64_t offset = sizeof(uint64_t);
        memcpy(payload, &offset, sizeof(offset));
        memcpy(payload + sizeof(offset), text, length);
        payload[sizeof(offset) + length] = 0;
        const qeYDF::MessageDescriptor* descriptor = qeGameSystemYDF::SetText::m_YDFDescriptor;
        if (qeMessage::PostSingleUserData(&sender, &receiver, descriptor->m_NameHash, 0, descriptor, payload, (uint32_t)size, 0) !=
            qeMessage::RESULT_OK)
            return luaL_error(L, "Failed to send label string as message!");
        return 0;
    }

    // label.get_text(url)
    static int Label_GetText(lua_State* L)
    {
        static bool warned = false;
        CheckScriptInstance(L);
        WarnDeprecated(&warned, "get_text", "get");
        LabelComponent* label = CheckLabel(L);
        lua_pushstring(L, GetLabelText(label));
        return 1;
    }

    // label.get_layout_objects(url)
    static int Label_GetLayoutObjects(lua_State* L)
    {
        CheckScriptInstance(L);
        LabelComponent* label = CheckLabel(L);
        QE_LUA_STACK_CHECK(L, 1);
        qeFont::TextLayout* layout = GetLabelTextLayout(label);
        uint32_t count = layout ? qeFont::GetTextLayoutTagCount(layout) : 0;
        lua_createtable(L, (int)count, 0);
        const qeFont::TextTag* tags = qeFont::GetTextLayoutTags(layout);
        const qeFont::TextTagAttribute* attributes = qeFont::GetTextLayoutTagAttributes(layout);
        const char* pool = qeFont::GetTextLayoutStringPool(layout);
        for (uint32_t i = 0; i < count; ++i)
        {
            const qeFont::TextTag& tag = tags[i];
            lua_createtable(L, 0, 9);
            lua_pushstring(L, tag.m_Kind == KIND_SPRITE ? "sprite" : "link");
            lua_setfield(L, -2, "type");
            qeScript::PushHash(L, tag.m_Id);
            lua_setfield(L, -2, "id");
            lua_pushnumber(L, tag.m_FirstCodePoint);
            lua_setfield(L, -2, "text_offset");
            lua_pushnumber(L, tag.m_CodePointCount);
            lua_setfield(L, -2, "text_length");
            lua_pushnumber(L, tag.m_Width);
            lua_setfield(L, -2, "width");
            lua_pushnumber(L, tag.m_Height);
            lua_setfield(L, -2, "height");
            float x = 0.0f, y = 0.0f;
            GetLabelTagPosition(label, layout, i, &x, &y);
            lua_pushnumber(L, x);
            lua_setfield(L, -2, "x");
            lua_pushnumber(L, y);
            lua_setfield(L, -2, "y");
            lua_createtable(L, 0, tag.m_AttributeCount);
            for (uint32_t a = 0; a < tag.m_AttributeCount; ++a)
            {
                const qeFont::TextTagAttribute& attribute = attributes[tag.m_FirstAttribute + a];
                // An attribute written as a bare value has no name.
                if (attribute.m_NameLength)
                    lua_pushlstring(L, pool + attribute.m_NameOffset, attribute.m_NameLength);
                else
                    lua_pushstring(L, "value");
                lua_pushlstring(L, pool + attribute.m_ValueOffset, attribute.m_ValueLength);
                lua_rawset(L, -3);
            }
            lua_setfield(L, -2, "attributes");
            lua_rawseti(L, -2, (int)i + 1);
        }
        return 1;
    }

    static const luaL_Reg LABEL_FUNCTIONS[] = {
        { "set_text", Label_SetText },
        { "get_text", Label_GetText },
        { "get_layout_objects", Label_GetLayoutObjects },
        { 0, 0 },
    };

    void ScriptLabelRegister(lua_State* L)
    {
        QE_LUA_STACK_CHECK(L, 0);
        luaL_register(L, "label", LABEL_FUNCTIONS);
        lua_pop(L, 1);
    }
}
