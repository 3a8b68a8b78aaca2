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
#include <qesdk/gui/gui_script.h>
#include <qesdk/script/script.h>
#include <qesdk/script/script_hash.h>
#include <qesdk/script/script_instance.h>
#include <qesdk/script/script_url.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/message.h>

// The Lua headers declare plain C functions and carry no linkage guard of their own. Without this
// block the linker would look for C++ names.
extern "C"
{
#include <lauxlib.h>
#include <lua.h>
}

namespace qeGameSystem
{
    // The flag belongs to the caller, one static per Lua function, so each function warns once per
    // run however many scripts call it. For "set_text" and "set" the log reads: Function
    // 'label.set_text' is deprecated. Please use 'go.set' instead.
    static void WarnDeprecated(bool* warned, const char* function, const char* replacement)
    {
        if (*warned)
            return;
        *warned = true;
        qeLogWarning("Function '%s.%s' is deprecated. Please use '%s.%s' instead.", "label", function, "go", replacement);
    }

    // Turns the script's first argument into the label it addresses. The world is resolved along
    // with it but dropped, since the callers work on the component alone.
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
        // Tests the exact type because lua_isstring would also accept numbers.
        if (lua_type(L, 2) != LUA_TSTRING)
            return luaL_error(L, "Expected string as second argument");
        size_t length = 0;
        const char* text = lua_tolstring(L, 2, &length);
        // The payload: the text's offset (8), then its bytes and zero.
        size_t size = length + sizeof(uint64_t) + 1;
        // The bound covers the offset and the closing zero as well as the text: "abc" needs 8 + 3
        // + 1 = 12 bytes. It has to come before the copy, since payload holds exactly this
        // maximum.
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
        // Posts the first size bytes, not the whole array; the descriptor's name hash serves as
        // the message id.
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
        // Lua makes its own copy, so the script's string does not change with the label.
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
        LabelPivotInfo pivot = GetLabelPivotInfo(label->m_Pivot);
        // The pivot offsets go in negated, and the call has to leave exactly one value to satisfy
        // the stack check.
        qeGui::PushTextLayoutObjects(L, layout, label->m_Size.x, -pivot.m_OffsetX, -pivot.m_OffsetY);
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
        // luaL_register leaves the module table on the stack, hence the pop that follows.
        luaL_register(L, "label", LABEL_FUNCTIONS);
        lua_pop(L, 1);
    }
}
