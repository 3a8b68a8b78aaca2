// The "font" Lua module (see script_font.h). Every function takes the font
// resource by path (hash or string), holds one reference while it works and
// releases it before it raises an error.
#include <qesdk/gamesys/script_font.h>

#include <string.h>

#include <qesdk/extension/extension.h>
#include <qesdk/font/font_collection.h>
#include <qesdk/font/font_system.h>
#include <qesdk/gamesys/font.h>
#include <qesdk/gamesys/fontgen.h>
#include <qesdk/script/script.h>
#include <qesdk/script/script_hash.h>
#include <qesdk/script/script_instance.h>
#include <qesdk/script/script_pcall.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <ylib/intrusive_list.h>

namespace qeGameSystem
{
    // Null while the module is not registered. GetFontResource then reports RESULT_NOT_LOADED, and
    // the font functions raise instead of searching.
    static qeResource::HFactory g_Factory = 0;
    // Ids restart at 1 with each registration. A prewarm_text call that fails later still uses one
    // up, so the ids a script sees may have gaps.
    static int32_t              g_NextRequestId = 1;
    static const uint64_t       FONTC_EXT_HASH = qeHashString64("fontc");

    // One font.prewarm_text call with a callback.
    struct PrewarmCallback
    {
        qeIntrusiveList::ListNode m_Node;   // first: in g_Records
        // Null after ScriptFontFinalize has destroyed it; the record itself then still waits for
        // its request to end.
        qeScript::ScriptCallback* m_Callback;
        int32_t                   m_RequestId;
        bool                      m_Success;
        // Borrowed from the caller of OnPrewarmDone and not copied, so it is only good while that
        // call runs.
        const char*               m_ErrorText;
    };

    // Records whose request has not ended: their callbacks belong to the
    // Lua state, so they go when the module is finalized, before the state.
    // A list, so that a record comes and goes at the same cost however many
    // requests one frame starts.
    static qeIntrusiveList::List g_Records = {{0, &g_Records.m_Tail}, {&g_Records.m_Head, 0}};

    // On success the caller holds a reference and must give it back with qeResource::Release. On
    // failure the result is null, out_result tells why, and there is nothing to release.
    static FontResource* GetFontResource(uint64_t path_hash, int32_t* out_result)
    {
        void* resource = 0;
        *out_result = g_Factory ? qeResource::GetByHashAndExt(g_Factory, path_hash, FONTC_EXT_HASH, &resource)
                                : qeResource::RESULT_NOT_LOADED;
        return *out_result == qeResource::RESULT_OK ? (FontResource*)resource : 0;
    }

    // luaL_error does not return, so callers must have let go of everything they hold before they
    // come here. The int result only lets them write "return RaiseNoFont(...)".
    static int RaiseNoFont(lua_State* L, uint64_t path_hash, int32_t result)
    {
        return luaL_error(L, "Failed to get font %s: %d", qeHashReverseSafe64(path_hash), (int)result);
    }

    static int Font_AddFont(lua_State* L)
    {
        uint64_t collection = qeScript::CheckHashOrString(L, 1);
        const char* path = 0;
        uint64_t font_hash = 0;
        // A number counts as a path as well, since Lua can turn it into text; any other type must
        // be a hash. Both arguments are read before the resource is fetched, because a failing
        // check raises and would leave the reference held.
        if (lua_type(L, 2) == LUA_TSTRING || lua_type(L, 2) == LUA_TNUMBER)
            path = lua_tostring(L, 2);
        else
            font_hash = qeScript::CheckHash(L, 2);
        int32_t result;
        FontResource* resource = GetFontResource(collection, &result);
        if (!resource)
            return RaiseNoFont(L, collection, result);
        result = path ? AddFontByPath(g_Factory, resource, path) : AddFontByHash(g_Factory, resource, font_hash);
        // Released before the result is tested, so that the error path gives up its reference too.
        // The texts in the message come from Lua and the hashes, not from the resource.
        qeResource::Release(g_Factory, resource);
        if (result != 0)
            return luaL_error(L, "Failed to add font '%s' to font collection '%s'", path ? path : qeHashReverseSafe64(font_hash),
                              qeHashReverseSafe64(collection));
        return 0;
    }

    static int Font_RemoveFont(lua_State* L)
    {
        uint64_t collection = qeScript::CheckHashOrString(L, 1);
        // Removal works by hash alone, so a string is hashed at once, whereas add_font has to keep
        // the text for AddFontByPath.
        uint64_t font_hash = qeScript::CheckHashOrString(L, 2);
        int32_t result;
        FontResource* resource = GetFontResource(collection, &result);
        if (!resource)
            return RaiseNoFont(L, collection, result);
        result = RemoveFontByHash(g_Factory, resource, font_hash);
        qeResource::Release(g_Factory, resource);
        if (result != 0)
            return luaL_error(L, "Failed to add font '%s' to font collection '%s'", qeHashReverseSafe64(font_hash),
                              qeHashReverseSafe64(collection));
        return 0;
    }

    // Pushes the values in the order in which the script's function receives them. The id is the
    // one prewarm_text returned, so one function can tell several requests apart.
    static void PushPrewarmResult(lua_State* L, void* user_data)
    {
        PrewarmCallback* record = (PrewarmCallback*)user_data;
        lua_pushinteger(L, record->m_RequestId);
        lua_pushboolean(L, record->m_Success);
        if (record->m_ErrorText)
            lua_pushstring(L, record->m_ErrorText);
        else
            lua_pushnil(L);
    }

    static PrewarmCallback* NewPrewarmCallback(qeScript::ScriptCallback* callback, int32_t id)
    {
        // The parentheses zero the record, so m_Success and m_ErrorText start as false and null.
        PrewarmCallback* record = new PrewarmCallback();
        record->m_Callback = callback;
        record->m_RequestId = id;
        qeIntrusiveList::InsertAfter(&g_Records.m_Head, &record->m_Node);
        return record;
    }

    static void DestroyPrewarmCallback(PrewarmCallback* record)
    {
        // Unlinked first, because the list node lies inside the memory that is deleted below. The
        // callback may be null already, when the module was finalized before the request ended.
        qeIntrusiveList::Remove(&record->m_Node);
        if (record->m_Callback)
            qeScript::DestroyCallback(record->m_Callback);
        delete record;
    }

    // A null error text: the request was cancelled, and the script is not called.
    static void OnPrewarmDone(void* user_data, bool success, const char* error_text)
    {
        PrewarmCallback* record = (PrewarmCallback*)user_data;
        // The script is called only if the request was not cancelled, the module still holds the
        // callback, and the callback is still valid. The null test has to come before
        // IsCallbackValid, since ScriptFontFinalize leaves null pointers behind.
        if (error_text && record->m_Callback && qeScript::IsCallbackValid(record->m_Callback))
        {
            record->m_Success = success;
            record->m_ErrorText = error_text;
            qeScript::InvokeCallback(record->m_Callback, PushPrewarmResult, record);
        }
        // The record ends here whether or not the script was called. This function may therefore
        // run only once per request, and user_data is dead afterwards.
        DestroyPrewarmCallback(record);
    }

    static int Font_PrewarmText(lua_State* L)
    {
        uint64_t collection = qeScript::CheckHashOrString(L, 1);
        const char* text = luaL_checkstring(L, 2);
        int32_t id = g_NextRequestId++;
        PrewarmCallback* record = 0;
        if (lua_gettop(L) >= 3 && lua_isfunction(L, 3))
        {
            // The record is made before the font is looked up, so both failure branches below have
            // to destroy it. If no callback could be created, the call goes on as one without a
            // function.
            qeScript::ScriptCallback* callback = qeScript::CreateCallback(L, 3);
            if (callback)
                record = NewPrewarmCallback(callback, id);
        }
        int32_t result;
        FontResource* resource = GetFontResource(collection, &result);
        if (!resource)
        {
            if (record)
                DestroyPrewarmCallback(record);
            return RaiseNoFont(L, collection, result);
        }
        // After success the record belongs to the request, and OnPrewarmDone may already have
        // deleted it: only the local id is used from then on. A nonzero result must mean that
        // OnPrewarmDone has not run and will not, since the record is destroyed here.
        result = PrewarmFontText(resource, text, record ? OnPrewarmDone : 0, record);
        qeResource::Release(g_Factory, resource);
        if (result != 0)
        {
            if (record)
                DestroyPrewarmCallback(record);
            return luaL_error(L, "Failed to add glyphs to font %s", qeHashReverseSafe64(collection));
        }
        lua_pushinteger(L, id);
        return 1;
    }

    static int Font_GetInfo(lua_State* L)
    {
        uint64_t collection = qeScript::CheckHashOrString(L, 1);
        int32_t result;
        FontResource* resource = GetFontResource(collection, &result);
        if (!resource)
            return RaiseNoFont(L, collection, result);
        lua_newtable(L);
        qeScript::PushHash(L, collection);
        lua_setfield(L, -2, "path");
        // The "fonts" array stays below each entry while that is built on top, and rawseti then
        // stores the entry and pops it. Font 0 ends up at index 1.
        lua_newtable(L);
        qeFont::FontCollection* fonts = GetFontResourceCollection(resource);
        // A resource without a collection gives an empty array, not an error.
        uint32_t count = fonts ? qeFont::GetFontCount(fonts) : 0;
        for (uint32_t i = 0; i < count; ++i)
        {
            qeFont::HFont font = qeFont::GetFont(fonts, i);
            lua_newtable(L);
            lua_pushstring(L, qeFont::GetPath(font));
            lua_setfield(L, -2, "path");
            qeScript::PushHash(L, GetFontPathHash(resource, font));
            lua_setfield(L, -2, "path_hash");
            lua_rawseti(L, -2, (int)i + 1);
        }
        lua_setfield(L, -2, "fonts");
        // Released only after the loop, since the fonts and their paths are read through the
        // resource.
        qeResource::Release(g_Factory, resource);
        return 1;
    }

    static int Font_SetStyle(lua_State* L)
    {
        size_t name_length = 0;
        // The length is kept so that a zero byte inside the name counts in the hash. A null name
        // means the argument was neither a string nor a number; it gets the same error as an empty
        // one.
        const char* name = lua_tolstring(L, 2, &name_length);
        if (!name || name_length == 0)
            return luaL_error(L, "font.set_style() style name must not be empty");
        uint64_t collection = qeScript::CheckHashOrString(L, 1);
        size_t markup_length = 0;
        const char* markup = luaL_checklstring(L, 3, &markup_length);
        int32_t result;
        FontResource* resource = GetFontResource(collection, &result);
        if (!resource)
            return RaiseNoFont(L, collection, result);
        // Kept in a local, so the message can still name the position after the resource has been
        // released.
        uint32_t error_offset = 0;
        bool ok = qeFont::SetStyleFromMarkup(GetFontResourceCollection(resource), qeHashBuffer64(name, (uint32_t)name_length), markup,
                                             (uint32_t)markup_length, &error_offset);
        qeResource::Release(g_Factory, resource);
        if (!ok)
            return luaL_error(L, "font.set_style() invalid markup at byte %u", error_offset);
        return 0;
    }

    static const luaL_Reg FONT_FUNCTIONS[] = {
        {"add_font", Font_AddFont},
        {"remove_font", Font_RemoveFont},
        {"prewarm_text", Font_PrewarmText},
        {"get_info", Font_GetInfo},
        {"set_style", Font_SetStyle},
        {0, 0},
    };

    void ScriptFontRegister(lua_State* L, qeResource::HFactory factory)
    {
        g_Factory = factory;
        g_NextRequestId = 1;
        int top = lua_gettop(L);
        luaL_register(L, "font", FONT_FUNCTIONS);
        // Removes whatever luaL_register left on the stack, so the caller finds it unchanged.
        lua_settop(L, top);
    }

    void ScriptFontFinalize()
    {
        g_Factory = 0;
        // The requests may outlive the Lua state; their records stay for them.
        for (qeIntrusiveList::ListNode* node = qeIntrusiveList::First(&g_Records); node; node = qeIntrusiveList::Next(&g_Records, node))
        {
            // The cast works because m_Node is the first member. Only the callback goes, and the
            // record stays linked, so the walk can step on from it. The null pointer is what
            // OnPrewarmDone and DestroyPrewarmCallback test later.
            PrewarmCallback* record = (PrewarmCallback*)node;
            qeScript::DestroyCallback(record->m_Callback);
            record->m_Callback = 0;
        }
    }

    static int32_t InitializeScriptFont(qeExtension::InitParams* params)
    {
        if (!params->m_L)
            return -1;
        ScriptFontRegister(params->m_L, params->m_Factory);
        // The font generator starts after the module is registered, and its result becomes the
        // result of the whole extension.
        return qeFontGen::Initialize(params->m_Config, (qeJobSystem::JobContext*)params->GetContext("jobs"));
    }

    static int32_t FinalizeScriptFont(qeExtension::InitParams*)
    {
        // The callbacks must go before the generator is shut down: a request that ends during
        // qeFontGen::Finalize then finds a null callback and does not call into Lua.
        ScriptFontFinalize();
        return qeFontGen::Finalize();
    }

    // Static for the same reason as the other extension descriptors: its address is handed out and
    // has to outlast the registering call.
    static qeExtension::DescriptorStorage g_ScriptFontExtension;

    void RegisterScriptFontExtension()
    {
        qeExtension::AddExtensionDescriptor(&g_ScriptFontExtension.m_Descriptor, sizeof(g_ScriptFontExtension), "ScriptFont", 0, 0,
                                            InitializeScriptFont, FinalizeScriptFont, 0, 0);
    }
}
