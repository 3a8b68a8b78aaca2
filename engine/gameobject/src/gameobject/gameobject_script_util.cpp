// Script services of the game-object system: what script modules (the "go"
// module, component modules, the GUI) use from inside their Lua calls.
//
// Functions that raise build their texts in stack buffers before calling
// luaL_error, so that no object with a destructor is alive when Lua unwinds.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <qesdk/gameobject/gameobject_properties.h>
#include <qesdk/gameobject/gameobject_props_lua.h>
#include <qesdk/gameobject/gameobject_script.h>
#include <qesdk/resource/resource.h>
#include <qesdk/script/script.h>
#include <qesdk/script/script_hash.h>
#include <qesdk/script/script_instance.h>
#include <qesdk/script/script_module.h>
#include <qesdk/script/script_pcall.h>
#include <qesdk/script/script_url.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/message.h>

#include "gameobject/gameobject_private.h"
#include "gameobject/gameobject_script_private.h"
#include "gameobject_message_ydf.h"

namespace qeGameObject
{
    // This text reaches Lua through both CheckScriptInstance overloads: the one without an index
    // falls back on the indexed one to raise it.
    static const char NOT_A_SCRIPT_INSTANCE[] = "You can only access go.* functions and values from a script instance (.script file)";

    // ------------------------------------------------------------------ owners

    HInstance GetScriptOwnerInstanceOfType(lua_State* L, uint32_t user_type_hash)
    {
        // Scripts of this module are read directly from their record, while other user types
        // answer through their metatable. A user_type_hash of 0 accepts either kind. With a wrong
        // type, or a current instance that is no userdata, result stays 0.
        int top = lua_gettop(L);
        HInstance result = 0;
        qeScript::GetInstance(L);
        if (lua_type(L, -1) == LUA_TUSERDATA)
        {
            uint32_t type = qeScript::GetUserType(L, -1);
            if (user_type_hash == 0 || type == user_type_hash)
            {
                if (type == GetScriptInstanceUserTypeHash())
                {
                    result = ((ScriptInstance*)lua_touserdata(L, -1))->m_Instance;
                }
                else if (lua_getmetatable(L, -1))
                {
                    // The metatable field holds the address of a function pointer variable, not
                    // the function itself, hence the two dereferences below. The raw read keeps a
                    // metamethod of the metatable from answering in its place.
                    lua_pushstring(L, "__get_game_object");
                    lua_rawget(L, -2);
                    if (lua_type(L, -1) == LUA_TLIGHTUSERDATA)
                    {
                        GetGameObjectFunction* fn = (GetGameObjectFunction*)lua_touserdata(L, -1);
                        // At this point the field is at -1, the metatable at -2 and the instance
                        // userdata at -3, which is what the function receives.
                        if (fn && *fn)
                            result = (*fn)(L, lua_touserdata(L, -3));
                    }
                    lua_pop(L, 2);
                }
            }
        }
        // Restoring the saved top drops the pushed instance on every path, whatever the branches
        // above left behind.
        lua_settop(L, top);
        // The caller's own object, as a script of a replaced collection reaches it.
        Collection* collection = 0;
        // A handle without a record skips the redirection and is returned as it was read. A new
        // handle is made only when the addressed record differs from the one found.
        Instance* instance = GetInstanceFromHandle(result, &collection);
        if (instance)
        {
            Instance* addressed = GetAddressedInstance(&collection, instance);
            if (addressed != instance)
                result = MakeCheckedInstanceHandle(collection, addressed);
        }
        return result;
    }

    HInstance GetScriptOwnerInstance(lua_State* L)
    {
        return GetScriptOwnerInstanceOfType(L, 0);
    }

    // Reads the current instance as a Script. The pop removes only the stack's reference: the
    // userdata stays alive through the registry reference in m_InstanceReference until the script
    // is deleted.
    Script* GetScriptFromLua(lua_State* L)
    {
        qeScript::GetInstance(L);
        Script* script = (Script*)qeScript::ToUserType(L, -1, GetScriptUserTypeHash());
        lua_pop(L, 1);
        return script;
    }

    // A null script instance and one whose game object is gone give the same answer, 0.
    // out_collection is optional and, when given, is written in either case, so a caller can test
    // the collection or the instance.
    HInstance GetInstanceFromScriptInstance(ScriptInstance* script_instance, HCollection* out_collection)
    {
        HInstance instance = script_instance && IsInstanceAlive(script_instance->m_Instance) ? script_instance->m_Instance : 0;
        if (out_collection)
            *out_collection = instance ? GetInstanceCollection(instance) : 0;
        return instance;
    }

    ScriptInstance* CheckScriptInstance(lua_State* L, int index)
    {
        return (ScriptInstance*)qeScript::CheckUserType(L, index, GetScriptInstanceUserTypeHash(), NOT_A_SCRIPT_INSTANCE);
    }

    // Tries the direct lookup first, which needs no stack work here. Only when it yields null is
    // the current instance pushed and handed to the indexed overload, which raises the error text
    // for a wrong type.
    ScriptInstance* CheckScriptInstance(lua_State* L)
    {
        if (void* block = qeScript::GetInstanceOfType(L, GetScriptInstanceUserTypeHash()))
            return (ScriptInstance*)block;
        qeScript::GetInstance(L);
        ScriptInstance* si = CheckScriptInstance(L, -1);
        lua_pop(L, 1);
        return si;
    }

    // ------------------------------------------------------------------ component lookup

    // The tostring form of a Lua value into buffer (for error texts).
    static const char* ValueText(lua_State* L, int index, char* buffer, uint32_t size)
    {
        // Strings and numbers are printed as they are, then a __tostring metamethod gets its
        // chance, and what remains is shown as nil or as type name and address. For a number,
        // lua_tostring turns the stack slot itself into a string, so a caller must not rely on the
        // argument still being a number. Long texts are cut to size.
        int type = lua_type(L, index);
        if (type == LUA_TSTRING || type == LUA_TNUMBER)
        {
            snprintf(buffer, size, "%s", lua_tostring(L, index));
        }
        else if (luaL_callmeta(L, index, "__tostring"))
        {
            // The text is copied before the pop, because Lua may collect the string once the stack
            // no longer holds it. A metamethod that returns something other than a string or
            // number gives "?".
            const char* text = lua_tostring(L, -1);
            snprintf(buffer, size, "%s", text ? text : "?");
            lua_pop(L, 1);
        }
        else if (type == LUA_TNIL || type == LUA_TNONE)
        {
            snprintf(buffer, size, "nil");
        }
        else
        {
            snprintf(buffer, size, "%s: %p", lua_typename(L, type), lua_topointer(L, index));
        }
        return buffer;
    }

    // Turns a Lua url argument into a component's user data, world and url, raising a Lua error at
    // the first step that fails. Each output is optional. luaL_error unwinds out of the function,
    // so the code after it is not reached; the locals here are plain values and buffers because of
    // that.
    void LookupComponentFromLua(lua_State* L, int index, HCollection collection, const char* component_ext,
                                void** out_user_data, qeMessage::URL* out_url, void** out_world)
    {
        qeMessage::URL sender;
        if (!qeScript::GetURL(L, &sender))
        {
            luaL_error(L, "function called is not available from this script-type.");
            return;
        }
        qeMessage::URL receiver;
        // The argument is resolved against the calling script's own url, so a relative url means
        // something near the caller.
        qeScript::ResolveURLAgainst(L, index, &receiver, sender);
        // Two conditions in one: the target must share the caller's socket, and the collection
        // passed in must own that socket. The lookup below uses only the path hash, so without
        // this a url into another collection could find an object with the same id in this one.
        if (receiver.m_Socket != sender.m_Socket || GetCollectionSocket(collection) != sender.m_Socket)
        {
            luaL_error(L, "function called can only access instances within the same collection.");
            return;
        }
        HInstance instance = FindInstanceById(collection, receiver.m_Path);
        if (instance == 0)
        {
            char buffer[256];
            luaL_error(L, "Instance %s not found", ValueText(L, index, buffer, sizeof(buffer)));
            return;
        }
        uint32_t type_index = 0;
        void* user_data = 0;
        void* world = 0;
        if (GetComponent(instance, receiver.m_Fragment, &type_index, &user_data, &world) != RESULT_OK)
        {
            char buffer[128];
            luaL_error(L, "The component could not be found: '%s'", qeScript::UrlToString(&receiver, buffer, sizeof(buffer)));
            return;
        }
        if (out_world)
            *out_world = world;
        // The user data is an untyped pointer, so a caller that casts it should pass the extension
        // it expects. The extension is mapped to a resource type, which is compared with that of
        // the component found; a null extension skips the check and accepts any component type.
        if (component_ext)
        {
            qeResource::HResourceType resource_type = 0;
            if (qeResource::GetTypeFromExtension(GetCollectionFactory(collection), component_ext, &resource_type) != qeResource::RESULT_OK)
            {
                luaL_error(L, "Component type '%s' not found", component_ext);
                return;
            }
            ComponentType* type = GetComponentTypeAt(GetCollectionRegister(collection), type_index);
            if (type == 0 || type->m_ResourceType != resource_type)
            {
                luaL_error(L, "Component expected to be of type '%s' but was '%s'", component_ext,
                           type && type->m_Name ? type->m_Name : "<unknown>");
                return;
            }
        }
        if (out_user_data)
            *out_user_data = user_data;
        if (out_url)
            *out_url = receiver;
    }

    // ------------------------------------------------------------------ envelopes

    static void LogFailedPost(const qeYDF::MessageDescriptor* descriptor, const qeMessage::URL* receiver)
    {
        // The schema's own name: generated names are not in the reverse hash table.
        const char* socket = qeMessage::GetSocketName(receiver->m_Socket);
        qeLogError("Failed to send message %s to %s:%s/%s", descriptor->m_Name, socket ? socket : "<unknown>",
                   qeHashReverseSafe64(receiver->m_Path), qeHashReverseSafe64(receiver->m_Fragment));
    }

    // The payload is copied directly behind the record, so this size is also the payload's offset
    // in the posted block. A payload of 40 bytes makes a block of 64, with the payload starting at
    // byte 24.
    static_assert(sizeof(qeGameObjectYDF::ScriptMessage) == 24, "the envelope record is 24 bytes in front of its payload");

    // Packs record and payload into one block and posts it under the envelope's own name hash. The
    // payload's type travels inside, as m_DescriptorHash, which is 0 without a descriptor.
    // function_ref and unref_function are only carried along for the receiving side. Both a failed
    // allocation and a failed post are logged and reported as RESULT_UNKNOWN_ERROR.
    Result SendScriptMessageEnvelope(const qeYDF::MessageDescriptor* payload_descriptor, const void* payload, uint32_t payload_size,
                                     const qeMessage::URL* sender, const qeMessage::URL* receiver, uint32_t function_ref, bool unref_function)
    {
        const qeYDF::MessageDescriptor* envelope = qeGameObjectYDF::ScriptMessage::m_YDFDescriptor;
        uint32_t size = payload_size + (uint32_t)sizeof(qeGameObjectYDF::ScriptMessage);
        uint8_t* buffer = (uint8_t*)malloc(size);
        if (buffer == 0)
        {
            LogFailedPost(envelope, receiver);
            return RESULT_UNKNOWN_ERROR;
        }
        qeGameObjectYDF::ScriptMessage* record = (qeGameObjectYDF::ScriptMessage*)buffer;
        // malloc leaves the memory undefined; clearing it first keeps leftover bytes out of the
        // message wherever the assignments below do not write, such as padding.
        memset((void*)record, 0, sizeof(*record));
        record->m_DescriptorHash = payload_descriptor ? payload_descriptor->m_NameHash : 0;
        record->m_PayloadSize = payload_size;
        record->m_Function = function_ref;
        record->m_UnrefFunction = unref_function;
        // Skips the copy for an empty payload, whose pointer may be null; memcpy does not permit a
        // null pointer even for zero bytes.
        if (payload_size)
            memcpy(buffer + sizeof(*record), payload, payload_size);
        qeMessage::Result r = qeMessage::Post(sender, receiver, envelope->m_NameHash, 0, 0, envelope, buffer, size, 0);
        // Freed before the result is examined, so that success and failure share one release.
        free(buffer);
        if (r != qeMessage::RESULT_OK)
        {
            LogFailedPost(envelope, receiver);
            return RESULT_UNKNOWN_ERROR;
        }
        return RESULT_OK;
    }

    Result SendScriptUnrefMessage(const qeMessage::URL* sender, const qeMessage::URL* receiver, uint32_t reference)
    {
        const qeYDF::MessageDescriptor* descriptor = qeGameObjectYDF::ScriptUnrefMessage::m_YDFDescriptor;
        qeGameObjectYDF::ScriptUnrefMessage message;
        message.m_Reference = reference;
        qeMessage::Result r = qeMessage::Post(sender, receiver, descriptor->m_NameHash, 0, 0, descriptor, &message, sizeof(message), 0);
        if (r != qeMessage::RESULT_OK)
        {
            LogFailedPost(descriptor, receiver);
            return RESULT_UNKNOWN_ERROR;
        }
        return RESULT_OK;
    }

    // Sends a reference that a request carried back to the script that made the request. The user
    // data has 64 bits while a reference has 32, so larger values are refused: 4294967297 would
    // otherwise be cut to 1 and release somebody else's reference. 0 stands for no reference.
    static void ReleaseRequestReference(const qeMessage::Message* message, uint64_t reference)
    {
        if (reference == 0 || reference > UINT32_MAX)
            return;
        // A sender gone with its socket took its references with it.
        if (!qeMessage::SocketExists(message->m_Sender.m_Socket))
            return;
        // The addresses are swapped on purpose: the message's receiver now speaks, and its sender,
        // which holds the reference, is told to drop it.
        SendScriptUnrefMessage(&message->m_Receiver, &message->m_Sender, (uint32_t)reference);
    }

    // For requests that keep the reference in m_UserData2. Those that keep it in m_UserData1 need
    // the variant below, as the wrong one would read an unrelated value as a reference.
    void ReleaseRequestCallback(qeMessage::Message* message)
    {
        ReleaseRequestReference(message, message->m_UserData2);
    }

    void ReleaseRequestCallbackInUserData1(qeMessage::Message* message)
    {
        ReleaseRequestReference(message, message->m_UserData1);
    }

    // Clears the message's destroy callback, so that destroying the message no longer triggers it.
    // Whoever calls this takes over the duty to release the reference. The const is cast away
    // because the message itself has to change.
    void TakeRequestCallback(const qeMessage::Message* message)
    {
        ((qeMessage::Message*)message)->m_DestroyCallback = 0;
    }

    // Besides disarming the destroy callback, this overwrites m_UserData2 with the given value, so
    // code that looks at the message later no longer finds the reference there.
    void TakeRequestCallbackAlone(const qeMessage::Message* message, uint64_t none)
    {
        TakeRequestCallback(message);
        ((qeMessage::Message*)message)->m_UserData2 = none;
    }

    // The PostName temporaries live until the end of the whole logging expression, which is why
    // their m_Text can be passed on without being stored.
    void LogMessageAfterFinal(const qeMessage::Message* message)
    {
        const qeMessage::URL& sender = message->m_Sender;
        qeLogError("Instance '%s' ran its final: the message '%s' sent from %s:%s#%s is dropped",
                   PostName(message->m_Receiver.m_Path).m_Text, PostName(message->m_Id).m_Text,
                   SocketNameOf(sender.m_Socket, PostName(sender.m_Socket)), PostName(sender.m_Path).m_Text,
                   PostName(sender.m_Fragment).m_Text);
    }

    // Only SCRIPT_LIFE_NEW is worded as too early; any other life is reported as after the final,
    // so this is meant for calls already found to be refused. If the instance has no record any
    // more, the id 0 is named instead.
    void LogCallbackOutsideLife(HInstance instance, const char* callback, ScriptLife life)
    {
        Instance* record = GetInstanceFromHandle(instance, 0);
        qeLogError("Internal error: the engine called '%s' of instance '%s' %s; the call is refused.", callback,
                   PostName(record ? record->m_Identifier : 0).m_Text, life == SCRIPT_LIFE_NEW ? "before its init" : "after its final");
    }

    // ------------------------------------------------------------------ property options and results

    void ReadPropertyOptionsFromLua(lua_State* L, int index, PropertyOptions* out_options, uint8_t* out_flags)
    {
        // Reads at most one of the entries 'key', 'index' and 'keys'. A table with none of them
        // gives empty options and no flags. The result is gathered in a local and handed out at
        // the end, so a Lua error on the way leaves the caller's outputs untouched.
        int top = lua_gettop(L);
        // The reads below push values, which would shift a relative index. With three values on
        // the stack, -1 becomes 3 + (-1) + 1 = 3. Pseudo-indices such as the registry's do not
        // depend on the top and stay as they are.
        if (index < 0 && index > LUA_REGISTRYINDEX)
            index = top + index + 1;
        luaL_checktype(L, index, LUA_TTABLE);
        PropertyOptions options;
        InitPropertyOptions(&options);
        uint8_t flags = 0;
        int entries = 0;

        lua_getfield(L, index, "key");
        if (!lua_isnil(L, -1))
        {
            ++entries;
            // A single key sets no flag; flags of 0 therefore mean either 'key' or an empty table.
            uint64_t key = qeScript::CheckHashOrString(L, -1);
            if (!AddPropertyOptionsKey(&options, key))
                luaL_error(L, "Too many options supplied to options table (max=%d).", (int)MAX_PROPERTY_OPTIONS);
        }
        lua_pop(L, 1);

        lua_getfield(L, index, "index");
        if (!lua_isnil(L, -1))
        {
            ++entries;
            if (!lua_isnumber(L, -1))
                luaL_error(L, "Invalid number passed as index argument in options table.");
            // Checked as a number: a cast first would wrap (2^32 + 1 to 1).
            lua_Number number = lua_tonumber(L, -1);
            // NaN is the only number unequal to itself. It would pass both range checks below,
            // since each comparison with it is false, and the cast to an integer would then be
            // undefined.
            if (number != number)
                luaL_error(L, "Invalid number passed as index argument in options table.");
            if (number < 1)
            {
                // The %d form needs a cast to int, which is defined only within int's range, so
                // numbers from -2147483648 downwards are printed as floating point. Fractions
                // below 1 are rejected too: 0.5 is reported as 0.
                if (number > -2147483648.0)
                    luaL_error(L, "Negative or zero number passed as index argument in options table (%d).", (int)number);
                luaL_error(L, "Negative or zero number passed as index argument in options table (%f).", number);
            }
            // 2147483648 is the first value that does not fit an int32_t; 2147483647 still passes.
            if (number >= 2147483648.0)
                luaL_error(L, "Too large number passed as index argument in options table (%f, max=%d).", number, (int)INT32_MAX);
            int32_t value = (int32_t)number;
            // Lua counts from 1 and the options from 0: index 3 is stored as 2. A fraction is cut
            // first, so 2.7 is stored as 1. The error texts further down add the 1 back.
            if (!AddPropertyOptionsIndex(&options, value - 1))
                luaL_error(L, "Too many options supplied to options table (max=%d).", (int)MAX_PROPERTY_OPTIONS);
            flags |= LUA_PROPERTY_OPTIONS_INDEX;
        }
        lua_pop(L, 1);

        lua_getfield(L, index, "keys");
        if (!lua_isnil(L, -1))
        {
            ++entries;
            if (!lua_istable(L, -1))
                luaL_error(L, "'keys' must be a table when passed in as options table.");
            // The count is checked before any element is read, so an oversized table fails with
            // its real length in the text. Keys are added in table order, the first one landing at
            // position 0. An empty table still counts as an entry and sets the flag.
            int count = (int)lua_objlen(L, -1);
            if (count > (int)MAX_PROPERTY_OPTIONS)
                luaL_error(L, "Too many keys passed in to the 'keys' table: %d (max=%d).", count, (int)MAX_PROPERTY_OPTIONS);
            for (int i = 1; i <= count; ++i)
            {
                lua_rawgeti(L, -1, i);
                uint64_t key = qeScript::CheckHashOrString(L, -1);
                lua_pop(L, 1);
                if (!AddPropertyOptionsKey(&options, key))
                    luaL_error(L, "Too many options supplied to options table (max=%d).", (int)MAX_PROPERTY_OPTIONS);
            }
            flags |= LUA_PROPERTY_OPTIONS_KEYS;
        }
        lua_pop(L, 1);

        // Checked last, so a malformed entry is reported before the complaint about several
        // entries.
        if (entries > 1)
            luaL_error(L, "Options table can only contain a single entry of either 'key', 'index' or 'keys', not multiple.");

        *out_options = options;
        if (out_flags)
            *out_flags = flags;
        // Each field read above is paired with a pop, so the stack must be back at its starting
        // height.
        QE_ASSERT(top == lua_gettop(L));
    }

    // Indexed by the value of PropertyType, so the order must match that enum. When a type is
    // added, its name has to be added here at the same position; a missing trailing entry would be
    // a null pointer.
    static const char* const PROPERTY_TYPE_LUA_NAMES[PROPERTY_TYPE_COUNT] = {
        "number", "hash", "msg.url", "vmath.vector3", "vmath.vector4", "vmath.quat", "boolean", "vmath.matrix4", "string",
    };

    const char* GetPropertyTypeLuaName(PropertyType type)
    {
        // The unsigned cast turns a negative value into a very large one, so a single comparison
        // covers both ends of the range.
        return (uint32_t)type < PROPERTY_TYPE_COUNT ? PROPERTY_TYPE_LUA_NAMES[type] : "unknown";
    }

    // Reverse hashes for error texts, copied into caller buffers so that the
    // texts stay valid while the error is raised.
    static const char* HashText(uint64_t hash, char* buffer, uint32_t size)
    {
        snprintf(buffer, size, "%s", qeHashReverseSafe64(hash));
        return buffer;
    }

    // Turns the outcome of a property read into the Lua result: on success it pushes the value and
    // returns 1, the number of results; every other outcome raises. index_given selects which
    // option the error texts refer to. With a list of keys, the key named is the one at position
    // 0.
    int PushPropertyResult(lua_State* L, const char* module_name, PropertyResult result, const PropertyValue& value,
                           uint64_t property_id, const qeMessage::URL& url, int url_index, const PropertyOptions& options,
                           bool index_given, bool keys_given)
    {
        (void)keys_given;
        int32_t index = 0;
        uint64_t key = 0;
        bool key_given = false;
        if (index_given)
            GetPropertyOptionsIndex(&options, 0, &index);
        else
            key_given = GetPropertyOptionsKey(&options, 0, &key) == PROPERTY_RESULT_OK;

        char property[256];
        char other[256];
        HashText(property_id, property, sizeof(property));
        switch (result)
        {
        case PROPERTY_RESULT_OK:
            // Whether a property is an array or a hashtable is the component's
            // business: one that accepted the option answered for its element.
            PushPropertyVariant(L, value.m_Variant);
            return 1;
        // The component only says that the key was invalid. If the caller gave no key, the real
        // mistake is the kind of option, so the text says that the property is a hashtable. The
        // index case below mirrors this for arrays.
        case PROPERTY_RESULT_INVALID_KEY:
            if (key_given)
                return luaL_error(L, "Invalid key '%s' for property '%s'", HashText(key, other, sizeof(other)), property);
            return luaL_error(L, "Property '%s' is a hashtable, but in options table specified index instead of key.", property);
        case PROPERTY_RESULT_INVALID_INDEX:
            if (key_given)
                return luaL_error(L, "Property '%s' is an array, but in options table specified key instead of index.", property);
            return luaL_error(L, "Invalid index %d for property '%s'", (int)index + 1, property);
        case PROPERTY_RESULT_RESOURCE_NOT_FOUND:
            if (key_given)
                return luaL_error(L, "Resource `%s` for property '%s' not found!", HashText(key, other, sizeof(other)), property);
            return luaL_error(L, "Property '%s' not found!", property);
        case PROPERTY_RESULT_COMP_NOT_FOUND:
        {
            // The error names two texts at once, so the url argument needs a buffer of its own
            // beside the one for the component's name.
            char argument[256];
            return luaL_error(L, "Could not find component '%s' when resolving '%s'", HashText(url.m_Fragment, other, sizeof(other)),
                              ValueText(L, url_index, argument, sizeof(argument)));
        }
        case PROPERTY_RESULT_NOT_FOUND:
        {
            char path[256];
            HashText(url.m_Path, path, sizeof(path));
            // A fragment of 0 means that the url names the game object itself, so the text leaves
            // out the part after '#'.
            if (url.m_Fragment)
                return luaL_error(L, "'%s#%s' does not have any property called '%s'", path,
                                  HashText(url.m_Fragment, other, sizeof(other)), property);
            return luaL_error(L, "'%s' does not have any property called '%s'", path, property);
        }
        default:
            return luaL_error(L, "%s.get failed with error code %d", module_name, (int)result);
        }
    }

    // The counterpart for writes: success pushes nothing and returns 0. No flag tells which option
    // was used, so a key is looked for first and the index is read only if there is none.
    int CheckSetPropertyResult(lua_State* L, PropertyResult result, uint64_t property_id, HInstance instance,
                               const qeMessage::URL& url, int url_index, const PropertyOptions& options)
    {
        int32_t index = 0;
        uint64_t key = 0;
        bool key_given = GetPropertyOptionsKey(&options, 0, &key) == PROPERTY_RESULT_OK;
        if (!key_given)
            GetPropertyOptionsIndex(&options, 0, &index);

        char property[256];
        char other[256];
        char argument[256];
        HashText(property_id, property, sizeof(property));
        switch (result)
        {
        case PROPERTY_RESULT_OK:
            return 0;
        case PROPERTY_RESULT_READ_ONLY:
            return luaL_error(L, "Unable to set the property '%s' since it is read only", property);
        case PROPERTY_RESULT_INVALID_KEY:
            if (!key_given)
                return luaL_error(L, "Property '%s' is a hashtable, but in options table specified index instead of key.", property);
            return luaL_error(L, "Invalid key '%s' for property '%s'", HashText(key, other, sizeof(other)), property);
        case PROPERTY_RESULT_INVALID_INDEX:
            if (key_given)
                return luaL_error(L, "Property '%s' is an array, but in options table specified key instead of index.", property);
            return luaL_error(L, "Invalid index %d for property '%s'", (int)index + 1, property);
        case PROPERTY_RESULT_UNSUPPORTED_OPERATION:
            return luaL_error(L, "could not perform unsupported operation on '%s'", property);
        case PROPERTY_RESULT_UNSUPPORTED_VALUE:
            return luaL_error(L, "go.set failed because the value is unsupported");
        case PROPERTY_RESULT_COMP_NOT_FOUND:
            return luaL_error(L, "could not find component '%s' when resolving '%s'", HashText(url.m_Fragment, other, sizeof(other)),
                              ValueText(L, url_index, argument, sizeof(argument)));
        case PROPERTY_RESULT_TYPE_MISMATCH:
        case PROPERTY_RESULT_UNSUPPORTED_TYPE:
        {
            // The result does not say which type was wanted, so the property is read back to name
            // it: assigning a number to a vector3 property gives "must be a vmath.vector3". If
            // that read fails too, the text says "unknown".
            PropertyValue current;
            const char* expected = "unknown";
            if (GetProperty(instance, url.m_Fragment, property_id, options, current) == PROPERTY_RESULT_OK)
                expected = GetPropertyTypeLuaName(current.m_Variant.m_Type);
            return luaL_error(L, "the property '%s' of '%s' must be a %s", property, ValueText(L, url_index, argument, sizeof(argument)),
                              expected);
        }
        case PROPERTY_RESULT_NOT_FOUND:
            return luaL_error(L, "'%s' does not have any property called '%s'", ValueText(L, url_index, argument, sizeof(argument)),
                              property);
        default:
            return luaL_error(L, "go.set failed with error code %d", (int)result);
        }
    }

    // ------------------------------------------------------------------ Lua modules

    // A module whose own dependencies are being registered, and the one
    // whose dependencies reached it.
    struct LoadingModule
    {
        // The nodes form a chain through the stack frames of LoadDependencies, innermost first.
        // Each lives in the frame that registers its module, so it is valid exactly while the
        // nested calls can reach it.
        uint64_t             m_PathHash;
        const LoadingModule* m_Outer;
    };

    // Walks outwards from the innermost module; a null chain, as at the top level, gives false.
    static bool IsLoading(const LoadingModule* loading, uint64_t path_hash)
    {
        for (; loading; loading = loading->m_Outer)
        {
            if (loading->m_PathHash == path_hash)
                return true;
        }
        return false;
    }

    // Modules that require each other are registered once each: a module
    // reached again while its own dependencies are registered is left to the
    // frame that registers it. Whether the cycle is an error is Lua's to say
    // when the chunks run: require raises "loop or previous error loading
    // module" for a module that requires one still loading, while a require
    // made later (inside a function) finds the module loaded.
    static bool LoadDependencies(qeResource::HFactory factory, qeScript::HContext context, const qeGameObjectYDF::LuaModule* module,
                                 const LoadingModule* loading)
    {
        // m_Modules and m_Resources run in parallel: entry i of one is the required name, entry i
        // of the other the path to load it from. Surplus resources are accepted, missing ones
        // would be read past the end.
        uint32_t count = module->m_Modules.m_Count;
        if (module->m_Resources.m_Count < count)
        {
            qeLogError("The module %s names %u required modules but only %u resources.", module->m_Source.m_Filename,
                       count, module->m_Resources.m_Count);
            return false;
        }
        for (uint32_t i = 0; i < count; ++i)
        {
            const char* name = module->m_Modules[i];
            const char* path = module->m_Resources[i];
            void* resource = 0;
            // Get takes a reference to the resource. From here on, each path either releases it or
            // leaves it with the module registered by AddModule.
            if (qeResource::Get(factory, path, &resource) != qeResource::RESULT_OK)
                return false;
            uint64_t path_hash = 0;
            qeResource::Result r = qeResource::GetPath(factory, resource, &path_hash);
            QE_ASSERT(r == qeResource::RESULT_OK);
            (void)r;
            // Modules are recognised by the hash of their resource path, not by the required name.
            // If A requires B and C, and both require D, D is registered under B, and C finds it
            // loaded and releases its extra reference.
            if (qeScript::ModuleLoadedByPathHash(context, path_hash) || IsLoading(loading, path_hash))
            {
                qeResource::Release(factory, resource);
                continue;
            }
            LuaModuleResource* holder = (LuaModuleResource*)resource;
            LoadingModule inner = {path_hash, loading};
            // Depth first: a module's dependencies are registered before the module itself. A
            // failure further down ends the whole walk, but modules registered until then stay
            // registered.
            if (!LoadDependencies(factory, context, holder->m_Module, &inner))
            {
                qeResource::Release(factory, resource);
                return false;
            }
            if (qeScript::AddModule(context, &holder->m_Module->m_Source, name, resource, path_hash) != qeScript::RESULT_OK)
            {
                qeResource::Release(factory, resource);
                return false;
            }
        }
        return true;
    }

    bool LoadLuaModuleDependencies(qeResource::HFactory factory, qeScript::HContext context, const qeGameObjectYDF::LuaModule* module)
    {
        // The starting module is not on the chain, as its path is not known here. If A requires B
        // and B requires A, the walk goes to B, then to A as a dependency, finds B still loading,
        // registers A and then B.
        return LoadDependencies(factory, context, module, 0);
    }

    // Dependencies come first, because the chunk's require calls expect their modules to be
    // registered when it runs. RESULT_OK means that the chunk was loaded and called; the outcome
    // of the call itself is not part of the result.
    Result RunLuaModule(qeResource::HFactory factory, qeScript::HContext context, const qeGameObjectYDF::LuaModule* module)
    {
        if (!LoadLuaModuleDependencies(factory, context, module))
        {
            qeLogError("Failed to load sub modules to module %s", module->m_Source.m_Filename);
            return RESULT_COMPONENT_NOT_FOUND;
        }
        lua_State* L = qeScript::GetLuaState(context);
        if (qeScript::LuaLoad(L, &module->m_Source) != 0)
        {
            qeLogError("Error running script: %s", lua_tostring(L, -1));
            lua_pop(L, 1);
            return RESULT_UNKNOWN_ERROR;
        }
        qeScript::PCall(L, 0, 0);
        return RESULT_OK;
    }

    // Falls back on the 64-bit bytecode only when the source has neither plain bytecode nor a
    // delta. A source with a delta is left alone even if its m_Bytecode is empty.
    void UseLuaBytecode64(qeGameObjectYDF::LuaModule* module)
    {
        qeScriptYDF::LuaSource& source = module->m_Source;
        if (source.m_Bytecode.m_Count == 0 && source.m_Delta.m_Count == 0)
            source.m_Bytecode = source.m_Bytecode64;
    }

    // Loads a module straight from its file data. Any failure leaves out_module null and is
    // returned as RESULT_FORMAT_ERROR, even when the file could not be read; the underlying code
    // appears only in the log.
    qeResource::Result LoadLuaModule(qeResource::HFactory factory, const char* path, qeGameObjectYDF::LuaModule** out_module)
    {
        *out_module = 0;
        void* data = 0;
        uint32_t size = 0;
        qeResource::Result r = qeResource::GetRaw(factory, path, &data, &size);
        if (r != qeResource::RESULT_OK)
        {
            qeLogWarning("Failed to load LuaModule message from: %s (%d)", path, (int)r);
            return qeResource::RESULT_FORMAT_ERROR;
        }
        qeYDF::Result yr = qeYDF::LoadMessage(data, size, out_module);
        // The raw data belongs to this function and is released whether or not parsing succeeded.
        free(data);
        if (yr != qeYDF::RESULT_OK)
        {
            qeLogWarning("Failed to load LuaModule message from: %s (%d)", path, (int)yr);
            *out_module = 0;
            return qeResource::RESULT_FORMAT_ERROR;
        }
        // Done before the module is handed out, so callers can read m_Bytecode without knowing
        // about the 64-bit field.
        UseLuaBytecode64(*out_module);
        return qeResource::RESULT_OK;
    }
}
