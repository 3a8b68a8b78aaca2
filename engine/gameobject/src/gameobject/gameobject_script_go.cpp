// The "go" Lua module: transforms, parents, identifiers, animation and
// deletion of game objects, called from game-object scripts.
//
// Every function runs inside a Lua call of a script instance on the main
// thread. Errors are Lua errors raised with luaL_error; no C++ object with a
// destructor is alive where one is raised.
#include <stdio.h>
#include <string.h>

#include <qesdk/gameobject/gameobject_anim.h>
#include <qesdk/gameobject/gameobject_properties.h>
#include <qesdk/gameobject/gameobject_props_lua.h>
#include <qesdk/script/script.h>
#include <qesdk/script/script_vmath.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/message.h>

#include "gameobject/comp_anim.h"
#include "gameobject/gameobject_private.h"
#include "gameobject/gameobject_script_go.h"
#include "gameobject/gameobject_script_private.h"
#include "gameobject_message_ydf.h"

namespace qeGameObject
{
    // CheckCallingInstance passes this as an argument to a "%s" format rather than as the format
    // itself, so a percent sign added to the text later would print as it stands.
    static const char CALLER_ERROR[] = "You can only access go.* functions and values from a script instance (.script file)";

    // ------------------------------------------------------------------ the calling instance

    // The current instance must be a "GOScriptInstance" (raises otherwise);
    // its game object is read straight from the record, so no collection is
    // searched on the way (but for a script of a collection a replacement
    // withdrew, whose own object is the rebuilt one).
    bool GetCallingInstance(lua_State* L, Collection** out_collection, Instance** out_instance, qeMessage::URL* out_url)
    {
        // Raises when the current instance is of another kind, so everything below may read
        // script_instance without a null test. The false return covers a different case: the
        // script instance exists, but its handle no longer leads to a game object.
        ScriptInstance* script_instance = CheckScriptInstance(L);
        // A stale or null handle finds no instance.
        Collection* collection = 0;
        // Fills in the collection together with the instance. Both stay local until the lookups
        // are done, so a false return leaves the caller's out parameters as they were.
        Instance* instance = GetInstanceFromHandle(script_instance->m_Instance, &collection);
        if (!instance)
            return false;
        // The collection goes in by address because the call may exchange it along with the
        // instance. The out parameters are therefore written only afterwards, and always as a
        // matching pair; an instance used with another collection would index the wrong
        // m_Instances array.
        instance = GetAddressedInstance(&collection, instance);
        *out_collection = collection;
        *out_instance = instance;
        if (out_url)
            GetScriptInstanceComponentURL(script_instance, out_url);
        return true;
    }

    static Instance* CheckCallingInstance(lua_State* L, Collection** out_collection, qeMessage::URL* out_url = 0)
    {
        // luaL_error does not return, so an instance that comes back from here is non-null and
        // *out_collection has been set. The functions of this module rely on that and use both
        // without testing them.
        Instance* instance = 0;
        if (!GetCallingInstance(L, out_collection, &instance, out_url))
            luaL_error(L, "%s", CALLER_ERROR);
        return instance;
    }

    // The text of a Lua value for error messages (its tostring form).
    static const char* ArgumentText(lua_State* L, int index, char* buffer, uint32_t size)
    {
        // The type is tested first because lua_tostring changes a number in place into a string,
        // which would alter the caller's argument. Only real strings are returned directly, and
        // that pointer stays valid while the argument is on the stack.
        if (lua_type(L, index) == LUA_TSTRING)
            return lua_tostring(L, index);
        // luaL_callmeta pushes a result only when the metafield exists, so the pop belongs to this
        // branch alone. The text is copied into the buffer before the pop, since Lua may collect
        // the string once it has left the stack. Values without the metafield are described by
        // their type name, so a plain table gives "table".
        if (luaL_callmeta(L, index, "__tostring"))
        {
            const char* text = lua_tostring(L, -1);
            snprintf(buffer, size, "%s", text ? text : "?");
            lua_pop(L, 1);
            return buffer;
        }
        snprintf(buffer, size, "%s", luaL_typename(L, index));
        return buffer;
    }

    // The socket the caller's addresses resolve to. A script of a withdrawn
    // collection whose own object the replacement lacks keeps that old
    // object and collection: its addresses name the replacement's socket,
    // and the old collection's objects answer them until the post-update
    // deletes them.
    static uint64_t CallerSocket(const Collection* collection)
    {
        // The same-collection tests in this module compare against this value, and CallerURL
        // builds its base address from it. Both sides have to use the same choice, or an address
        // relative to the caller would resolve to one socket and be compared with the other.
        return collection->m_ComponentSocket ? collection->m_ComponentSocket : GetCollectionSocket(collection->m_HCollection);
    }

    // What the current script instance's url would resolve an instance
    // argument against, made here rather than asked of the instance (which
    // makes a url value each time): only its socket and path are read.
    static qeMessage::URL CallerURL(const Collection* collection, const Instance* caller)
    {
        // Clearing comes first because only two fields are assigned afterwards; the fragment would
        // otherwise hold whatever was on the C stack.
        qeMessage::URL url;
        qeMessage::ClearURL(&url);
        url.m_Socket = CallerSocket(collection);
        url.m_Path = caller->m_Identifier;
        return url;
    }

    static Instance* RaiseInstanceNotFound(lua_State* L, int index)
    {
        // snprintf cuts a longer text to fit the 256 bytes, so the message may be shortened but
        // never overruns. The return is not reached; it gives the function a value so that callers
        // can use it inside a conditional expression.
        char buffer[256];
        luaL_error(L, "Instance %s not found", ArgumentText(L, index, buffer, sizeof(buffer)));
        return 0;
    }

    Instance* ResolveInstanceArgument(lua_State* L, int index, Collection* collection, Instance* caller)
    {
        // The argument counts only when it is the topmost value on the stack. go.get_position()
        // has top 0 against index 1 and go.set_position(v) has top 1 against index 2, so both take
        // the caller. A function with further arguments behind the id must pop them before coming
        // here, as Go_Delete does with its boolean.
        if (lua_gettop(L) != index)
            return caller;
        // An id, the usual argument, names an object of the caller's own
        // collection: no url is made, and the instance the value found last
        // is taken when it still carries the id.
        qeHash64* id = (qeHash64*)qeScript::ToKeptUserType(L, index, qeScript::GetKeptHashMetatable());
        // Two attempts at the same thing: the first tests against the metatable handed in, and
        // ToHash runs only when that gives null. Either way id points at the hash itself, which is
        // what HashLookupWordOf needs to reach the word that goes with it.
        if (id || (id = qeScript::ToHash(L, index)) != 0)
        {
            // FindInstanceById gives null for an unknown id, and the raise then names the argument
            // as the script wrote it, because the text is taken from the stack index and not from
            // the hash.
            Instance* instance = FindInstanceById(collection, *id, qeScript::HashLookupWordOf(id));
            return instance ? instance : RaiseInstanceNotFound(L, index);
        }
        // An explicit nil means the caller, just like a missing argument. Go_Delete has to refuse
        // nil before it calls this function for that reason.
        if (lua_isnil(L, index))
            return caller;
        // Strings and urls end up here. The caller's url is the base, so a relative path is
        // resolved from the calling object. lookup_word stays null unless the resolver sets it,
        // and it is handed on to FindInstanceById in either case.
        qeMessage::URL receiver;
        uint64_t* lookup_word = 0;
        qeScript::ResolveURLAgainst(L, index, &receiver, CallerURL(collection, caller), &lookup_word);
        if (receiver.m_Socket != CallerSocket(collection))
            luaL_error(L, "function called can only access instances within the same collection.");
        Instance* instance = FindInstanceById(collection, receiver.m_Path, lookup_word);
        return instance ? instance : RaiseInstanceNotFound(L, index);
    }

    HInstance GetInstanceFromLua(lua_State* L, int index)
    {
        // For C++ code that wants a handle instead of a raw pointer. The lookup is the one the go
        // functions use, so the top-of-stack rule, the nil case and the raised errors apply here
        // too.
        Collection* collection = 0;
        Instance* caller = CheckCallingInstance(L, &collection);
        return MakeCheckedInstanceHandle(collection, ResolveInstanceArgument(L, index, collection, caller));
    }

    // The calling instance's collection and the instance named by the
    // optional argument at index.
    static Instance* TargetInstance(lua_State* L, int index, Collection** out_collection)
    {
        Instance* caller = CheckCallingInstance(L, out_collection);
        return ResolveInstanceArgument(L, index, *out_collection, caller);
    }

    // ------------------------------------------------------------------ transforms

    static int Go_GetPosition(lua_State* L)
    {
        // The local transform is read straight from the instance, so the position is relative to
        // the parent; go.get_world_position is the counterpart that takes the parents into
        // account. The other local getters follow the same pattern with TargetInstance at index 1.
        Collection* collection;
        Instance* instance = TargetInstance(L, 1, &collection);
        qeScript::PushVector3(L, instance->m_Transform.m_Translation);
        return 1;
    }

    static int Go_GetRotation(lua_State* L)
    {
        Collection* collection;
        Instance* instance = TargetInstance(L, 1, &collection);
        // This has to come before m_Rotation is read, so that whatever it brings up to date in the
        // instance is part of the quaternion that is pushed.
        UpdateRotationFromEuler(instance);
        qeScript::PushQuat(L, instance->m_Transform.m_Rotation);
        return 1;
    }

    static int Go_GetScale(lua_State* L)
    {
        Collection* collection;
        Instance* instance = TargetInstance(L, 1, &collection);
        qeScript::PushVector3(L, instance->m_Transform.m_Scale);
        return 1;
    }

    static int Go_GetScaleUniform(lua_State* L)
    {
        Collection* collection;
        Instance* instance = TargetInstance(L, 1, &collection);
        lua_pushnumber(L, GetInstanceUniformScale(instance));
        return 1;
    }

    static int Go_GetParent(lua_State* L)
    {
        Collection* collection;
        Instance* instance = TargetInstance(L, 1, &collection);
        // m_Parent is an index into the m_Instances of the same collection, not a pointer. An
        // object without a parent holds INVALID_INSTANCE_INDEX, which must be tested before it is
        // used as a subscript; Lua then gets nil.
        if (instance->m_Parent != INVALID_INSTANCE_INDEX)
            qeScript::PushHash(L, collection->m_Instances[instance->m_Parent]->m_Identifier);
        else
            lua_pushnil(L);
        return 1;
    }

    static int Go_SetPosition(lua_State* L)
    {
        // Taken by value before the target is looked up, so the setter works on its own copy and
        // not on memory that Lua owns. The target is the second argument here, hence index 2, and
        // go.set_position(v) alone moves the caller.
        qeVMath::Vector3 position = *qeScript::CheckVector3(L, 1);
        Collection* collection;
        Instance* instance = TargetInstance(L, 2, &collection);
        SetInstancePosition(collection, instance, position);
        return 0;
    }

    static int Go_SetRotation(lua_State* L)
    {
        qeVMath::Quat rotation = *qeScript::CheckQuat(L, 1);
        Collection* collection;
        Instance* instance = TargetInstance(L, 2, &collection);
        SetInstanceRotation(collection, instance, rotation);
        return 0;
    }

    // A scale argument: a positive number, or a vector3 whose first `checked`
    // components are positive.
    static bool CheckScale(lua_State* L, const char* function, uint32_t checked, qeVMath::Vector3* out_vector, float* out_number)
    {
        // Tells the caller which output was filled: false for out_number, true for out_vector. The
        // other one is left untouched. A string such as "2" is not of number type and goes on to
        // the vector check.
        if (lua_type(L, 1) == LUA_TNUMBER)
        {
            float scale = (float)lua_tonumber(L, 1);
            // Written as a negated comparison so that NaN is refused along with zero and negative
            // numbers; scale <= 0.0f would let NaN through. The test follows the conversion to
            // float, so 1e-60, positive as a Lua number, has become 0 and is refused as well.
            if (!(scale > 0.0f))
                luaL_error(L, "The scale supplied to %s must be greater than 0.", function);
            *out_number = scale;
            return false;
        }
        qeVMath::Vector3 scale = *qeScript::CheckVector3(L, 1);
        // Only the first components are tested. With checked at 2, the vector (2, 3, 0) passes for
        // go.set_scale_xy, which does not use z, while go.set_scale checks 3 and raises for it.
        for (uint32_t i = 0; i < checked; ++i)
        {
            // Indexing from the address of x relies on x, y and z lying next to each other as
            // floats in Vector3.
            if (!((&scale.x)[i] > 0.0f))
                luaL_error(L, "Vector passed to %s contains components that are below or equal to zero", function);
        }
        *out_vector = scale;
        return true;
    }

    static int Go_SetScale(lua_State* L)
    {
        qeVMath::Vector3 vector;
        float number = 1.0f;
        // The scale is validated before the target is resolved, so with a bad scale and a bad id
        // the script hears about the scale. Exactly one of vector and number holds the result, and
        // is_vector says which; the other must not be used.
        bool is_vector = CheckScale(L, "go.set_scale", 3, &vector, &number);
        Collection* collection;
        Instance* instance = TargetInstance(L, 2, &collection);
        if (is_vector)
            SetInstanceScale3(collection, instance, vector);
        else
            SetInstanceScale(collection, instance, number);
        return 0;
    }

    static int Go_SetScaleXY(lua_State* L)
    {
        qeVMath::Vector3 vector;
        float number = 1.0f;
        bool is_vector = CheckScale(L, "go.set_scale_xy", 2, &vector, &number);
        Collection* collection;
        Instance* instance = TargetInstance(L, 2, &collection);
        // The z of a vector argument is dropped here, and a single number is used for both axes:
        // (2, 3, 9) sets x to 2 and y to 3, and the number 2 sets both to 2.
        if (is_vector)
            SetInstanceScaleXY(collection, instance, vector.x, vector.y);
        else
            SetInstanceScaleXY(collection, instance, number, number);
        return 0;
    }

    static int Go_GetWorldPosition(lua_State* L)
    {
        Collection* collection;
        Instance* instance = TargetInstance(L, 1, &collection);
        qeScript::PushVector3(L, GetInstanceWorldPosition(collection, instance));
        return 1;
    }

    static int Go_GetWorldRotation(lua_State* L)
    {
        Collection* collection;
        Instance* instance = TargetInstance(L, 1, &collection);
        qeScript::PushQuat(L, GetInstanceWorldRotation(collection, instance));
        return 1;
    }

    static int Go_GetWorldScale(lua_State* L)
    {
        Collection* collection;
        Instance* instance = TargetInstance(L, 1, &collection);
        qeScript::PushVector3(L, GetInstanceWorldScale(collection, instance));
        return 1;
    }

    static int Go_GetWorldScaleUniform(lua_State* L)
    {
        Collection* collection;
        Instance* instance = TargetInstance(L, 1, &collection);
        lua_pushnumber(L, GetInstanceWorldUniformScale(collection, instance));
        return 1;
    }

    static int Go_GetWorldTransform(lua_State* L)
    {
        Collection* collection;
        Instance* instance = TargetInstance(L, 1, &collection);
        qeScript::PushMatrix4(L, *GetInstanceWorldMatrix(collection, instance));
        return 1;
    }

    static int Go_UpdateWorldTransform(lua_State* L)
    {
        Collection* collection;
        Instance* instance = TargetInstance(L, 1, &collection);
        UpdateTransformsForInstance(collection, instance);
        return 0;
    }

    static int Go_WorldToLocalPosition(lua_State* L)
    {
        qeVMath::Vector3 position = *qeScript::CheckVector3(L, 1);
        Collection* collection;
        Instance* instance = TargetInstance(L, 2, &collection);
        // The inverse of the world matrix takes world space to the object's own space. For an
        // unrotated, unscaled object at (10, 0, 0), the world position (12, 0, 0) becomes (2, 0,
        // 0).
        qeVMath::Matrix4 inverse = qeVMath::InvertMatrix4(*GetInstanceWorldMatrix(collection, instance));
        // w is 1 because this is a point: with 0 the translation part of the matrix would have no
        // effect, and only rotation and scale would be undone.
        qeVMath::Vector4 local = inverse * qeVMath::Vector4(position, 1.0f);
        qeScript::PushVector3(L, qeVMath::Vector3(local));
        return 1;
    }

    static int Go_WorldToLocalTransform(lua_State* L)
    {
        qeVMath::Matrix4 transform = *qeScript::CheckMatrix4(L, 1);
        Collection* collection;
        Instance* instance = TargetInstance(L, 2, &collection);
        // The inverse has to stand on the left of the product, since it is applied after the given
        // transform. Passing an object's own world transform therefore gives the identity, apart
        // from rounding.
        qeVMath::Matrix4 inverse = qeVMath::InvertMatrix4(*GetInstanceWorldMatrix(collection, instance));
        qeScript::PushMatrix4(L, inverse * transform);
        return 1;
    }

    // ------------------------------------------------------------------ properties

    // A property id argument: the hash of a string, or a hash value.
    static uint64_t CheckPropertyId(lua_State* L, int index)
    {
        // The exact type is tested, not whether the value can be read as a string. A number is
        // thus not hashed as its digits but goes to CheckHash like other non-strings.
        if (lua_type(L, index) == LUA_TSTRING)
            return qeHashString64(lua_tostring(L, index));
        return qeScript::CheckHash(L, index);
    }

    // The instance named by the url at argument 1 for go.get and go.set.
    static Instance* PropertyTarget(lua_State* L, Collection* collection, const char* same_collection_error,
                                    const char* not_found_error, qeMessage::URL* out_url)
    {
        // ResolveURL wants a place for the sender as well; it is not used here. The resolved url
        // is handed back because its fragment names the component whose property is meant, which
        // the instance alone does not tell.
        qeMessage::URL sender;
        qeScript::ResolveURL(L, 1, out_url, &sender);
        if (out_url->m_Socket != CallerSocket(collection))
            luaL_error(L, "%s", same_collection_error);
        Instance* instance = FindInstanceById(collection, out_url->m_Path);
        // not_found_error is itself the format string and must contain exactly one %s for the id.
        // same_collection_error is printed as plain text and may not expect any argument.
        if (!instance)
            luaL_error(L, not_found_error, qeHashReverseSafe64(out_url->m_Path));
        return instance;
    }

    static int Go_Get(lua_State* L)
    {
        Collection* collection;
        // Checks that a script instance is calling and fetches its collection; the instance
        // returned is not needed, since the target comes from the url in argument 1.
        CheckCallingInstance(L, &collection);
        qeMessage::URL url;
        Instance* instance = PropertyTarget(L, collection, "go.get can only access instances within the same collection.",
                                            "Could not find any instance with id '%s'.", &url);
        uint64_t property_id = CheckPropertyId(L, 2);
        PropertyOptions options;
        InitPropertyOptions(&options);
        // Records which kinds of options the table contained. It stays 0 without a third argument,
        // so both conditions passed to PushPropertyResult are then false.
        uint8_t flags = 0;
        if (lua_gettop(L) > 2)
            ReadPropertyOptionsFromLua(L, 3, &options, &flags);

        PropertyValue value;
        PropertyResult result = GetProperty(MakeCheckedInstanceHandle(collection, instance), url.m_Fragment, property_id, options, value);
        // The return value is the number of Lua results, so the helper decides what a failed read
        // gives the script. The 1 is the stack index of the url argument.
        return PushPropertyResult(L, "go", result, value, property_id, url, 1, options, (flags & LUA_PROPERTY_OPTIONS_INDEX) != 0,
                                  (flags & LUA_PROPERTY_OPTIONS_KEYS) != 0);
    }

    static int Go_Set(lua_State* L)
    {
        // Kept for two purposes: it tells whether an options table was passed as the fourth
        // argument, and the assertion at the end compares the stack with it after the table walk.
        const int top = lua_gettop(L);
        Collection* collection;
        CheckCallingInstance(L, &collection);
        qeMessage::URL url;
        Instance* instance = PropertyTarget(L, collection, "go.set can only access instances within the same collection.",
                                            "could not find any instance with id '%s'.", &url);
        uint64_t property_id = CheckPropertyId(L, 2);
        PropertyOptions options;
        InitPropertyOptions(&options);
        if (top > 3)
            ReadPropertyOptionsFromLua(L, 4, &options, 0);
        // Made once ahead of the loop, so that all elements of an array table go to the same
        // object and component.
        HInstance handle = MakeCheckedInstanceHandle(collection, instance);

        PropertyResult result = PROPERTY_RESULT_OK;
        if (lua_type(L, 3) == LUA_TTABLE)
        {
            // An array table sets elements: Lua key k is element k - 1, one
            // level below the options given.
            PropertyOptions failed = options;
            // lua_next needs a key on the stack to continue from, and nil starts the walk. Each
            // round leaves the key at -2 and the value at -1. An empty table ends at once with the
            // result still OK and nothing set.
            lua_pushnil(L);
            while (lua_next(L, 3) != 0)
            {
                if (lua_type(L, -2) != LUA_TNUMBER)
                    return luaL_error(L, "Trying to set property value '%s' as array with a non-integer key.",
                                      qeHashReverseSafe64(property_id));
                // The type was tested first, so this converts a real number and leaves the key
                // unchanged on the stack, as lua_next requires. Lua arrays start at 1: {5, 7} sets
                // element 0 to 5 and element 1 to 7, and a key below 1 has no element to map to.
                int32_t key = (int32_t)lua_tointeger(L, -2);
                if (key < 1)
                    return luaL_error(L, "Trying to set property value '%s' as array with a negative key (%d) is not permitted.",
                                      qeHashReverseSafe64(property_id), (int)key);
                PropertyVariant variant;
                if (LuaToPropertyVariant(L, -1, &variant) == PROPERTY_RESULT_OK)
                {
                    // A fresh copy per element, because the index is appended to the options.
                    // Reusing one object would pile up the indices of earlier rounds. The append
                    // fails when the script's own options already use up MAX_PROPERTY_OPTIONS.
                    PropertyOptions element = options;
                    if (!AddPropertyOptionsIndex(&element, key - 1))
                        return luaL_error(L, "Too many options supplied to options table (max=%d).", (int)MAX_PROPERTY_OPTIONS);
                    result = SetProperty(handle, url.m_Fragment, property_id, element, variant);
                    if (result != PROPERTY_RESULT_OK)
                    {
                        // Remembers the options including the index, so that the error raised at
                        // the end speaks of the element that failed. Both key and value are popped
                        // because the walk stops here. Elements set in earlier rounds keep their
                        // new values, and lua_next promises no order among them.
                        failed = element;
                        lua_pop(L, 2);
                        break;
                    }
                }
                // Removes the value only; the key must stay for the next lua_next call.
                lua_pop(L, 1);
            }
            options = failed;
        }
        else
        {
            // A value that does not convert is reported like a value of the
            // wrong type (with the type the property wants), never ignored.
            PropertyVariant variant;
            result = LuaToPropertyVariant(L, 3, &variant);
            if (result == PROPERTY_RESULT_OK)
                result = SetProperty(handle, url.m_Fragment, property_id, options, variant);
        }
        QE_ASSERT(top == lua_gettop(L));
        return CheckSetPropertyResult(L, result, property_id, handle, url, 1, options);
    }

    // ------------------------------------------------------------------ identifiers and parents

    static int Go_GetId(lua_State* L)
    {
        Collection* collection;
        Instance* caller = CheckCallingInstance(L, &collection);
        // Without an argument the id is the caller's own. With a path, the identifier is computed
        // relative to the caller, and no instance of that name is looked up here, so getting a
        // hash back is no proof that the object exists; go.exists answers that.
        if (lua_gettop(L) == 0)
        {
            qeScript::PushHash(L, caller->m_Identifier);
            return 1;
        }
        const char* path = luaL_checklstring(L, 1, 0);
        qeScript::PushHash(L, GetAbsoluteIdentifier(MakeCheckedInstanceHandle(collection, caller), path));
        return 1;
    }

    // The instance named by the url at index (nil: the caller) in the calling
    // collection; raises with `same_collection_error` for another collection.
    static Instance* FindUrlInstance(lua_State* L, int index, Collection* collection, const char* same_collection_error,
                                     qeMessage::URL* out_url)
    {
        qeMessage::URL url;
        qeMessage::URL sender;
        qeScript::ResolveURL(L, index, &url, &sender);
        if (url.m_Socket != CallerSocket(collection))
            luaL_error(L, "%s", same_collection_error);
        Instance* instance = FindInstanceById(collection, url.m_Path);
        if (!instance)
            luaL_error(L, "Could not find any instance with id '%s'.", qeHashReverseSafe64(url.m_Path));
        // Written only after the socket and the instance have been accepted. Callers that do not
        // need the component fragment pass null, as Go_SetParent does.
        if (out_url)
            *out_url = url;
        return instance;
    }

    static int Go_SetParent(lua_State* L)
    {
        const int top = lua_gettop(L);
        static const char same_collection[] = "go.set_parent can only access instances within the same collection.";
        Collection* collection;
        CheckCallingInstance(L, &collection);
        Instance* child = FindUrlInstance(L, 1, collection, same_collection, 0);
        Instance* parent = 0;
        // A missing or nil second argument leaves parent null, which detaches the child. The test
        // on top must come first, as there may be no value at index 2 at all.
        if (top > 1 && !lua_isnil(L, 2))
            parent = FindUrlInstance(L, 2, collection, same_collection, 0);
        // Reads as false when the third argument is missing, so the world transform is kept only
        // on request.
        bool keep_world_transform = lua_toboolean(L, 3) != 0;

        // The hierarchy is not changed in this function: the request is posted to the child and
        // takes effect when that message is handled. Nothing here writes m_Parent, so code that
        // follows in the same script should not count on the new parent yet.
        qeGameObjectYDF::SetParent message;
        message.m_ParentId = parent ? parent->m_Identifier : 0;
        message.m_KeepWorldTransform = keep_world_transform ? 1 : 0;
        qeMessage::URL receiver;
        // The fragment stays 0 after clearing, so the message is addressed to the game object
        // itself and not to one of its components.
        qeMessage::ClearURL(&receiver);
        receiver.m_Socket = CallerSocket(collection);
        receiver.m_Path = child->m_Identifier;
        const qeYDF::MessageDescriptor* descriptor = qeGameObjectYDF::SetParent::m_YDFDescriptor;
        // The message goes out by the descriptor's name hash, with the descriptor attached so that
        // the receiver can interpret the bytes. The structure holds only an id and a flag and is
        // passed with its plain size.
        if (qeMessage::Post(0, &receiver, descriptor->m_NameHash, 0, 0, descriptor, &message, sizeof(message), 0) !=
            qeMessage::RESULT_OK)
            luaL_error(L, "Could not send parenting message!");
        if (lua_gettop(L) != top)
            qeLogError("go.set_parent left the Lua stack unbalanced");
        return 0;
    }

    // ------------------------------------------------------------------ animation

    static void AddPendingCallback(ScriptInstance* owner, qeScript::ScriptCallback* callback)
    {
        qeHashTable<uint64_t, qeScript::ScriptCallback*>& pending = owner->m_AnimationCallbacks;
        // Room is made before the Put, as a full table cannot take another entry. Starting empty,
        // the table gets capacity 16 with 17 buckets; the 17th callback pending at once raises it
        // to 32 with 33 buckets.
        if (pending.Full())
        {
            // Doubled, so that many animations cost a constant per start; an
            // odd bucket count spreads the aligned addresses over all buckets.
            const uint32_t capacity = pending.Capacity() < 8 ? 16 : pending.Capacity() * 2;
            pending.SetCapacity(capacity + 1, capacity);
        }
        // The callback's address is the key, so AnimationCompleted can remove its entry knowing
        // nothing but the pointer it was given.
        pending.Put((uint64_t)(uintptr_t)callback, callback);
    }

    void AnimationCompleted(HInstance instance, uint64_t component_id, uint64_t property_id, bool finished, void* user_data1,
                            void* user_data2)
    {
        // The two user pointers are those Go_Animate passed to Animate: the script instance that
        // started the animation, and its callback. The instance parameter is the animated object,
        // which may be a different one from the owner's.
        ScriptInstance* owner = (ScriptInstance*)user_data1;
        qeScript::ScriptCallback* callback = (qeScript::ScriptCallback*)user_data2;
        if (!callback)
            return;
        // The owner is alive: deleting it detaches this function first.
        if (owner && owner->m_AnimationCallbacks.Get((uint64_t)(uintptr_t)callback))
            owner->m_AnimationCallbacks.Erase((uint64_t)(uintptr_t)callback);
        // The entry has left the owner's table by now. The order matters because the Lua function
        // can start animations, which may resize that table, and the owner's release of pending
        // callbacks must not meet one that is destroyed below. An animation that did not finish
        // skips the call but not the release.
        if (finished && qeScript::IsCallbackValid(callback))
        {
            qeMessage::URL url;
            qeMessage::ClearURL(&url);
            // The url is filled completely before Lua runs, so nothing has to be read from the
            // instance after the script function has had its turn.
            url.m_Socket = GetCollectionSocket(GetInstanceCollection(instance));
            url.m_Path = GetInstanceId(instance);
            url.m_Fragment = component_id;
            // Carried to the pusher only; the pushed url has it cleared.
            qeMessage::URL carried = url;
            // InvokeCallback hands the pusher a single pointer, and two values have to travel: the
            // url and the property id. The spare field of the url carries the second one.
            carried._reserved = property_id;
            struct Pusher
            {
                static void Push(lua_State* L, void* user_data)
                {
                    // Works on a copy, so clearing the field leaves the carried url alone. The two
                    // pushes become the arguments that follow those InvokeCallback supplies
                    // itself: first the url, then the property hash.
                    qeMessage::URL pushed = *(const qeMessage::URL*)user_data;
                    uint64_t property = pushed._reserved;
                    pushed._reserved = 0;
                    qeScript::PushURL(L, pushed);
                    qeScript::PushHash(L, property);
                }
            };
            qeScript::InvokeCallback(callback, Pusher::Push, &carried);
        }
        // The one place where a started animation's callback is released here, reached whether it
        // finished, was cut short or had become invalid. It comes after the call because
        // InvokeCallback still needs the callback.
        qeScript::DestroyCallback(callback);
    }

    static void ReleaseCurveReference(AnimationCurve* curve)
    {
        // Drops the registry reference that kept the easing vector from being collected while the
        // curve pointed to its data. The state stored in the curve is the main thread, because a
        // coroutine that started the animation may be gone when it ends.
        qeScript::Unref((lua_State*)curve->m_ReleaseContext, LUA_REGISTRYINDEX, curve->m_ReleaseReference);
    }

    static int Go_Animate(lua_State* L)
    {
        // The work runs in a fixed order: validate all arguments, create the curve reference and
        // the callback, then start the animation. Whoever adds an argument check should keep it
        // ahead of the creation step, since luaL_error jumps out and would leave both behind.
        const int top = lua_gettop(L);
        Collection* collection;
        CheckCallingInstance(L, &collection);
        ScriptInstance* owner = CheckScriptInstance(L);
        qeMessage::URL url;
        Instance* instance =
            FindUrlInstance(L, 1, collection, "go.animate can only animate instances within the same collection.", &url);
        uint64_t property_id = lua_type(L, 2) == LUA_TSTRING ? qeHashString64(lua_tostring(L, 2)) : qeScript::CheckHash(L, 2);

        lua_Integer playback = luaL_checkinteger(L, 3);
        // Guards the later cast to Playback: only values from PLAYBACK_NONE up to but excluding
        // PLAYBACK_COUNT get through.
        if (playback < PLAYBACK_NONE || playback >= PLAYBACK_COUNT)
            return luaL_error(L, "invalid playback mode when starting an animation");

        PropertyVariant to;
        if (LuaToPropertyVariant(L, 4, &to) != PROPERTY_RESULT_OK)
            return luaL_error(L, "only numerical values can be used as target values for animation");

        AnimationCurve curve;
        // Zeroing leaves m_ReleaseFunction null, which is how the failure path recognises a curve
        // that holds nothing to release. The reference is then set to LUA_NOREF, so that 0 is not
        // mistaken for one.
        memset(&curve, 0, sizeof(curve));
        curve.m_ReleaseReference = LUA_NOREF;
        if (lua_type(L, 5) == LUA_TNUMBER)
        {
            // The number is the curve type itself, as RegisterGoModuleFunctions publishes each
            // type under its script name. The range test keeps numbers outside the table from
            // being used as a type.
            lua_Integer easing = lua_tointeger(L, 5);
            if (easing < 0 || easing >= qeEasing::TYPE_COUNT)
                return luaL_error(L, "invalid easing constant");
            curve.m_Curve.m_Type = (int32_t)easing;
        }
        else if (qeScript::IsVector(L, 5))
        {
            // The curve stores a pointer to the vector owned by Lua, not its values. That is why a
            // reference is taken further down once the remaining arguments have been checked.
            curve.m_Curve.m_Type = qeEasing::TYPE_FLOAT_VECTOR;
            curve.m_Curve.m_Vector = qeScript::ToVector(L, 5);
        }
        else
        {
            return luaL_error(L, "easing must be either a easing constant or a vmath.vector");
        }

        float duration = (float)luaL_checknumber(L, 6);
        // Depends on the argument count and not on nil: a script that passes a callback in
        // position 8 must give a number for the delay too, 0 for none, because nil in position 7
        // raises.
        float delay = top >= 7 ? (float)luaL_checknumber(L, 7) : 0.0f;

        // Nothing that must be released exists before this point, so the
        // argument errors above leak nothing.
        if (curve.m_Curve.m_Type == qeEasing::TYPE_FLOAT_VECTOR)
        {
            // A copy is pushed because Ref consumes the top value; argument 5 stays where it is
            // and the stack returns to its former height.
            lua_pushvalue(L, 5);
            curve.m_ReleaseReference = qeScript::Ref(L, LUA_REGISTRYINDEX);
            curve.m_ReleaseContext = qeScript::GetMainThread(L);
            curve.m_ReleaseFunction = ReleaseCurveReference;
        }
        qeScript::ScriptCallback* callback = 0;
        // Anything but a function in position 8 is passed over without an error, and the animation
        // then runs without a completion.
        if (top >= 8 && lua_type(L, 8) == LUA_TFUNCTION)
            callback = qeScript::CreateCallback(L, 8);

        PropertyResult result =
            Animate(collection->m_HCollection, MakeCheckedInstanceHandle(collection, instance), url.m_Fragment, property_id,
                    (Playback)playback, to, &curve, duration, delay, callback ? AnimationCompleted : 0, owner, callback);
        if (result == PROPERTY_RESULT_OK)
        {
            // Filed under the calling script instance, whose deletion
            // detaches the completion and releases the callback.
            if (callback)
                AddPendingCallback(owner, callback);
            if (lua_gettop(L) != top)
                qeLogError("go.animate left the Lua stack unbalanced");
            return 0;
        }

        // A refused animation took neither the curve nor the callback.
        if (curve.m_ReleaseFunction)
            curve.m_ReleaseFunction(&curve);
        if (callback)
            qeScript::DestroyCallback(callback);

        // The url text ("" .. url) is made in C: going through the url's
        // __concat with lua_concat here would hand the values below the top
        // to Lua builds whose lua_concat takes them in.
        char url_text[256];
        char argument_text[256];
        // The curve and the callback have been released by this point, which has to happen first
        // because each branch leaves through luaL_error. Adding a case here needs no cleanup of
        // its own.
        switch (result)
        {
            case PROPERTY_RESULT_UNSUPPORTED_OPERATION:
                return luaL_error(L, "Animation of the property '%s' of '%s' is unsupported", qeHashReverseSafe64(property_id),
                                  qeScript::UrlToBracketedString(&url, url_text, sizeof(url_text)));
            case PROPERTY_RESULT_COMP_NOT_FOUND:
                return luaL_error(L, "could not find component '%s' when resolving '%s'", qeHashReverseSafe64(url.m_Fragment),
                                  ArgumentText(L, 1, argument_text, sizeof(argument_text)));
            case PROPERTY_RESULT_TYPE_MISMATCH:
            case PROPERTY_RESULT_UNSUPPORTED_TYPE:
                return luaL_error(L, "The property '%s' of '%s' has incorrect type %d (errcode: %d)", qeHashReverseSafe64(property_id),
                                  qeScript::UrlToBracketedString(&url, url_text, sizeof(url_text)), (int)to.m_Type, (int)result);
            case PROPERTY_RESULT_NOT_FOUND:
                return luaL_error(L, "'%s' does not have any property called '%s'", qeScript::UrlToBracketedString(&url, url_text, sizeof(url_text)),
                                  qeHashReverseSafe64(property_id));
            default:
                return luaL_error(L, "go.animate failed with error code %d", (int)result);
        }
    }

    static int Go_CancelAnimations(lua_State* L)
    {
        const int top = lua_gettop(L);
        Collection* collection;
        CheckCallingInstance(L, &collection);
        qeMessage::URL url;
        qeMessage::URL sender;
        qeScript::ResolveURL(L, 1, &url, &sender);
        if (url.m_Socket != CallerSocket(collection))
            return luaL_error(L, "go.animate can only animate instances within the same collection.");
        // A missing or nil property leaves the id at 0, so CancelAnimations is given no particular
        // property. A string is hashed, as in go.animate, so the same name reaches the same
        // animation.
        uint64_t property_id = 0;
        if (top > 1 && !lua_isnil(L, 2))
            property_id = lua_type(L, 2) == LUA_TSTRING ? qeHashString64(lua_tostring(L, 2)) : qeScript::CheckHash(L, 2);
        Instance* instance = FindInstanceById(collection, url.m_Path);
        if (!instance)
            return luaL_error(L, "Could not find any instance with id '%s'.", qeHashReverseSafe64(url.m_Path));

        PropertyResult result =
            CancelAnimations(collection->m_HCollection, MakeCheckedInstanceHandle(collection, instance), url.m_Fragment, property_id);
        // Both buffers are filled only in the branches that raise. luaL_error copies their
        // contents into the message, so they may live on the C stack.
        char url_text[256];
        char argument_text[256];
        switch (result)
        {
            case PROPERTY_RESULT_OK:
                if (lua_gettop(L) != top)
                    qeLogError("go.cancel_animations left the Lua stack unbalanced");
                return 0;
            case PROPERTY_RESULT_COMP_NOT_FOUND:
                return luaL_error(L, "could not find component '%s' when resolving '%s'", qeHashReverseSafe64(url.m_Fragment),
                                  ArgumentText(L, 1, argument_text, sizeof(argument_text)));
            case PROPERTY_RESULT_TYPE_MISMATCH:
            case PROPERTY_RESULT_UNSUPPORTED_TYPE:
                return luaL_error(L, "The property '%s' must be of a numerical type", qeHashReverseSafe64(property_id));
            case PROPERTY_RESULT_NOT_FOUND:
                return luaL_error(L, "'%s' does not have any property called '%s'", qeScript::UrlToBracketedString(&url, url_text, sizeof(url_text)),
                                  qeHashReverseSafe64(property_id));
            default:
                return luaL_error(L, "go.cancel_animations failed with error code %d", (int)result);
        }
    }

    // ------------------------------------------------------------------ deletion

    static void CheckNotBone(lua_State* L, Instance* instance)
    {
        // Called just before each Delete. It raises instead of skipping, so in a table of ids the
        // objects ahead of a bone have already been passed to Delete, while the bone and those
        // after it have not.
        if (instance->m_Bone)
            luaL_error(L, "Can not delete subinstances of spine or model components. '%s'", qeHashReverseSafe64(instance->m_Identifier));
    }

    static int Go_Delete(lua_State* L)
    {
        // Counts the arguments that remain to be read. The boolean is popped and the count
        // lowered, leaving the id or table as the only value. go.delete("a", true) goes from 2 to
        // 1 and resolves "a"; go.delete(true) goes from 1 to 0 and resolves to the caller, in both
        // cases with recursive set.
        int args = lua_gettop(L);
        if (args > 2)
            return luaL_error(L, "go.delete invoked with too many argumengs");
        bool recursive = false;
        if (args >= 1)
        {
            if (lua_type(L, 1) == LUA_TBOOLEAN)
            {
                if (args != 1)
                    return luaL_error(L, "go.delete expected one argument when argument #1 is boolean type");
                recursive = lua_toboolean(L, 1) != 0;
                // The pop is what lets ResolveInstanceArgument see an empty stack and pick the
                // caller. Left in place, the boolean would be taken for the id.
                lua_pop(L, 1);
                --args;
            }
            else if (args == 2)
            {
                if (lua_type(L, 2) != LUA_TBOOLEAN)
                    return luaL_error(L, "go.delete expected boolean as argument #2");
                recursive = lua_toboolean(L, 2) != 0;
                lua_pop(L, 1);
                --args;
            }
        }

        Collection* collection;
        Instance* caller = CheckCallingInstance(L, &collection);
        if (args == 1 && lua_type(L, 1) == LUA_TTABLE)
        {
            // The table's keys are not looked at, only its values, so arrays and other tables work
            // alike. Each value is resolved relative to the caller.
            lua_pushnil(L);
            while (lua_next(L, 1) != 0)
            {
                qeMessage::URL url;
                qeScript::ResolveURLAgainst(L, -1, &url, CallerURL(collection, caller));
                if (url.m_Socket != CallerSocket(collection))
                    return luaL_error(L, "Function called can only access instances within the same collection.");
                Instance* instance = FindInstanceById(collection, url.m_Path);
                if (!instance)
                {
                    // An id in a table that matches nothing is logged and passed over so that the
                    // rest is still deleted. A single id that matches nothing raises instead, from
                    // ResolveInstanceArgument.
                    qeLogWarning("go.delete(): instance could not be resolved");
                }
                else
                {
                    CheckNotBone(L, instance);
                    Delete(collection, instance, recursive);
                }
                // Takes off the value and leaves the key for lua_next. When the walk ends,
                // lua_next has removed the last key too, so the stack is back at the one remaining
                // argument.
                lua_pop(L, 1);
            }
            if (args != lua_gettop(L))
                qeLogError("go.delete left the Lua stack unbalanced");
            return 0;
        }
        // Must stay ahead of the resolve step, which reads nil as the caller: a script passing an
        // unset variable would delete its own object. Only go.delete() with no id at all means the
        // caller.
        if (args == 1 && lua_isnil(L, 1))
            return luaL_error(L, "go.delete() invoked with first argument 'id' set to 'nil'");
        Instance* instance = ResolveInstanceArgument(L, 1, collection, caller);
        CheckNotBone(L, instance);
        Delete(collection, instance, recursive);
        return 0;
    }

    // ------------------------------------------------------------------ property declarations and existence

    static int Go_Property(lua_State* L)
    {
        // Pushes the current instance, which is tested against the script type and then popped.
        // While a script's top-level code runs, that instance is the script itself; inside its
        // functions it is a script instance, which fails the test.
        qeScript::GetInstance(L);
        bool in_chunk = qeScript::ToUserType(L, -1, GetScriptUserTypeHash()) != 0;
        lua_pop(L, 1);
        if (!in_chunk)
            return luaL_error(L, "go.property can only be called outside the functions.");
        luaL_checklstring(L, 1, 0);
        int type = lua_type(L, 2);
        // Nothing is stored here. The call only checks that the name is a string and the default
        // has a supported type, and returns no value. The type comes from lua_type, so the string
        // "5" is refused and not taken for a number.
        bool valid = type == LUA_TNUMBER || type == LUA_TBOOLEAN || qeScript::IsURL(L, 2) || qeScript::IsHash(L, 2) ||
                     qeScript::IsVector3(L, 2) || qeScript::IsVector4(L, 2) || qeScript::IsQuat(L, 2);
        if (!valid)
            return luaL_error(L, "Invalid type (%s) supplied to go.property, must be either a number, boolean, hash, URL, vector3, vector4 or quaternion.",
                              luaL_typename(L, 2));
        return 0;
    }

    static int Go_Exists(lua_State* L)
    {
        if (lua_isnoneornil(L, 1))
            return luaL_error(L, "The url shouldn't be `nil`");
        Collection* collection;
        CheckCallingInstance(L, &collection);
        qeMessage::URL url;
        qeMessage::URL sender;
        qeScript::ResolveURL(L, 1, &url, &sender);
        // Stays null on each path that finds nothing, and the script then gets false. Unlike the
        // other functions, this one accepts a url into another collection instead of raising.
        Instance* instance = 0;
        if (url.m_Socket == CallerSocket(collection))
        {
            instance = FindInstanceById(collection, url.m_Path);
        }
        else if (qeMessage::FindSocket(url.m_Socket))
        {
            // The socket is known to exist here, so its name can be asked for. The hash of that
            // name is the key under which the collection is searched in the caller's register. A
            // socket without a name, or one that belongs to no collection, gives a null and so
            // false.
            const char* name = qeMessage::GetSocketName(url.m_Socket);
            Collection* other = name ? GetCollectionByHandle(FindCollectionByNameHash(collection->m_Register, qeHashString64(name))) : 0;
            instance = other ? FindInstanceById(other, url.m_Path) : 0;
        }
        lua_pushboolean(L, instance != 0);
        return 1;
    }

    // ------------------------------------------------------------------ registration

    static const luaL_Reg GO_FUNCTIONS[] = {
        {"get", Go_Get},
        {"set", Go_Set},
        {"get_position", Go_GetPosition},
        {"get_rotation", Go_GetRotation},
        {"get_scale", Go_GetScale},
        {"get_scale_uniform", Go_GetScaleUniform},
        {"get_parent", Go_GetParent},
        {"set_position", Go_SetPosition},
        {"set_rotation", Go_SetRotation},
        {"set_scale", Go_SetScale},
        {"set_scale_xy", Go_SetScaleXY},
        {"set_parent", Go_SetParent},
        {"get_world_position", Go_GetWorldPosition},
        {"get_world_rotation", Go_GetWorldRotation},
        {"get_world_scale", Go_GetWorldScale},
        {"get_world_scale_uniform", Go_GetWorldScaleUniform},
        {"get_world_transform", Go_GetWorldTransform},
        {"update_world_transform", Go_UpdateWorldTransform},
        {"get_id", Go_GetId},
        {"animate", Go_Animate},
        {"cancel_animations", Go_CancelAnimations},
        {"delete", Go_Delete},
        {"property", Go_Property},
        {"exists", Go_Exists},
        {"world_to_local_position", Go_WorldToLocalPosition},
        {"world_to_local_transform", Go_WorldToLocalTransform},
        {0, 0},
    };

    // Pairs a script-visible name with its value. The table built from it is walked by a range
    // loop, so it needs no closing null entry, unlike the function list above.
    struct GoConstant
    {
        const char* m_Name;
        int32_t     m_Value;
    };

    // The values are the Playback enumerators themselves, the same range Go_Animate checks. An
    // enumerator added later must be listed here to have a name in scripts.
    static const GoConstant PLAYBACK_CONSTANTS[] = {
        {"PLAYBACK_NONE", PLAYBACK_NONE},
        {"PLAYBACK_ONCE_FORWARD", PLAYBACK_ONCE_FORWARD},
        {"PLAYBACK_ONCE_BACKWARD", PLAYBACK_ONCE_BACKWARD},
        {"PLAYBACK_ONCE_PINGPONG", PLAYBACK_ONCE_PINGPONG},
        {"PLAYBACK_LOOP_FORWARD", PLAYBACK_LOOP_FORWARD},
        {"PLAYBACK_LOOP_BACKWARD", PLAYBACK_LOOP_BACKWARD},
        {"PLAYBACK_LOOP_PINGPONG", PLAYBACK_LOOP_PINGPONG},
    };

    void RegisterGoModuleFunctions(lua_State* L)
    {
        const int top = lua_gettop(L);
        // Leaves the module table on the stack. While a value lies on top of it the table is at
        // -2, and lua_setfield pops the value again, so both loops start each round with the table
        // on top.
        luaL_register(L, "go", GO_FUNCTIONS);
        for (const GoConstant& constant : PLAYBACK_CONSTANTS)
        {
            lua_pushnumber(L, constant.m_Value);
            lua_setfield(L, -2, constant.m_Name);
        }
        // The easing constants are the curve types, named by the easing table.
        for (int32_t type = 0; type < qeEasing::TYPE_COUNT; ++type)
        {
            // Each type number is published unchanged, starting at 0, so Go_Animate can use the
            // number from a script as the curve type without a translation table.
            lua_pushnumber(L, type);
            lua_setfield(L, -2, qeEasing::TypeToScriptName((qeEasing::Type)type));
        }
        // Removes the module table left by luaL_register; the assertion then holds, as the loops
        // themselves leave nothing behind.
        lua_pop(L, 1);
        QE_ASSERT(top == lua_gettop(L));
    }

    void RegisterGoModule(qeScript::HContext context)
    {
        lua_State* L = qeScript::GetLuaState(context);
        const int top = lua_gettop(L);
        // The script types come first, as the go functions identify their calling instance by
        // them. Both calls must leave the stack as they found it, which the assertion checks for
        // the pair.
        RegisterScriptUserTypes(L);
        RegisterGoModuleFunctions(L);
        QE_ASSERT(top == lua_gettop(L));
    }
}
