// The "collectionfactory" Lua module: spawns collection descriptions through
// a collection factory of the caller's collection and manages the loading of
// their prototypes.
//
// The functions raise through the argument checkers of the script runtime,
// so they hold no scoped stack check (a raise would trip it); each one pushes
// exactly its results.
#include <string.h>

#include <gameobject_ydf.h>

#include <qesdk/gameobject/gameobject_props_lua.h>
#include <qesdk/gameobject/gameobject_script.h>
#include <qesdk/gamesys/script_helpers.h>
#include <qesdk/gamesys/collection_factory.h>
#include <qesdk/script/script.h>
#include <qesdk/script/script_hash.h>
#include <qesdk/script/script_instance.h>
#include <qesdk/script/script_url.h>
#include <qesdk/script/script_vmath.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/message.h>

namespace qeGameSystem
{
    using namespace qeGameObject;

    // Lets Lua scripts spawn a collection through a collection factory, load or unload its
    // prototype, query its status and swap the prototype. Each function first resolves the
    // caller's instance, its collection and the component named by argument 1 into one struct,
    // then hands the component and its world to the Comp functions that do the work. Values that
    // must outlive a call, such as the load callback, are kept as registry references. The
    // registration at the end publishes the functions together with the status constants.
    static const char* COLLECTION_FACTORY_EXT = "collectionfactoryc";

    struct Resolved
    {
        HInstance                   m_Owner;
        HCollection                 m_Collection;
        CollectionFactoryComponent* m_Component;
        CollectionFactoryWorld*     m_World;
        qeMessage::URL              m_URL;
    };

    // The caller's game object and the collection factory named by argument 1; raises otherwise.
    static Resolved CheckCollectionFactory(lua_State* L)
    {
        // Cleared first so that no field holds garbage while the lookup below fills in the URL,
        // component and world.
        Resolved resolved;
        memset(&resolved, 0, sizeof(resolved));
        resolved.m_Owner = CheckScriptInstance(L);
        resolved.m_Collection = GetInstanceCollection(resolved.m_Owner);
        void* user_data = 0;
        void* world = 0;
        // The lookup is given the collection of the calling script's object, so argument 1 is
        // resolved against that collection and the extension above.
        LookupComponentFromLua(L, 1, resolved.m_Collection, COLLECTION_FACTORY_EXT, &user_data, &resolved.m_URL, &world);
        resolved.m_Component = (CollectionFactoryComponent*)user_data;
        resolved.m_World = (CollectionFactoryWorld*)world;
        return resolved;
    }

    // Map iteration callback that frees one property container. The map entry still holds the old
    // pointer afterwards, so the map may not be read again once this has run over it.
    static void DestroyContainer(void*, const uint64_t*, PropertyContainer** container)
    {
        DestroyPropertyContainer((uintptr_t)*container);
    }

    // Map iteration callback that stores one id pair in the table on top of the stack. The two
    // pushes move that table to index -3, and lua_rawset pops both, so the stack is level again
    // for the next pair.
    static void PushIdPair(lua_State* L, const uint64_t* key, uint64_t* value)
    {
        qeScript::PushHash(L, *key);
        qeScript::PushHash(L, *value);
        lua_rawset(L, -3);
    }

    // collectionfactory.create(url, [position], [rotation], [properties], [scale]) -> { hash(id) = hash(new id) }
    static int CollectionFactory_Create(lua_State* L)
    {
        // Read before anything is pushed, so that later stack use cannot pass for an optional
        // argument.
        const int top = lua_gettop(L);
        Resolved resolved = CheckCollectionFactory(L);

        // A missing or nil argument falls back to the caller's world transform, so create(url,
        // nil, rotation) spawns at the caller's position with the given rotation. A value of
        // another type raises in the checker.
        qeVMath::Vector3 position = top >= 2 && !lua_isnil(L, 2) ? *qeScript::CheckVector3(L, 2)
                                                                 : GetInstanceWorldPosition(resolved.m_Owner);
        qeVMath::Quat rotation = top >= 3 && !lua_isnil(L, 3) ? *qeScript::CheckQuat(L, 3) : GetInstanceWorldRotation(resolved.m_Owner);
        qeVMath::Vector3 scale;
        if (top >= 5 && !lua_isnil(L, 5))
        {
            // A vector gives a scale per axis, a number one scale for all axes. The lua_type test
            // accepts real numbers only, so the string "2" is refused although Lua could convert
            // it.
            if (qeScript::IsVector3(L, 5))
                scale = *qeScript::ToVector3(L, 5);
            else if (lua_type(L, 5) == LUA_TNUMBER)
                scale = qeVMath::Vector3((float)lua_tonumber(L, 5));
            else
                return luaL_argerror(L, 5, "expected number or vector3");
        }
        else
        {
            scale = GetInstanceWorldScale(resolved.m_Owner);
        }

        // Every key and value is checked before any container exists, so a
        // raised error leaves nothing behind. The map is sized from the table:
        // it holds as many entries as the table has, never a fixed 32.
        uint32_t entry_count = 0;
        const bool has_properties = top >= 4 && !lua_isnil(L, 4);
        if (has_properties)
        {
            if (!lua_istable(L, 4))
                return luaL_error(L, "expected table at argument #4 to collectionfactory.create");
            // First pass, which validates and counts. Only the value is popped in each round
            // because lua_next needs the key to find the next entry; after the last one it leaves
            // nothing on the stack.
            lua_pushnil(L);
            while (lua_next(L, 4))
            {
                qeScript::CheckHash(L, -2);
                luaL_checktype(L, -1, LUA_TTABLE);
                lua_pop(L, 1);
                ++entry_count;
            }
        }
        InstancePropertyContainers properties;
        const uint32_t capacity = entry_count > COLLECTION_FACTORY_MAX_PROPERTY_TABLES ? entry_count : COLLECTION_FACTORY_MAX_PROPERTY_TABLES;
        // The first argument is a quarter of the capacity but at least 8. With 200 entries, and a
        // table constant below that, the map gets 50 and 200.
        properties.SetCapacity(capacity / 4 > 8 ? capacity / 4 : 8, capacity);
        if (has_properties)
        {
            lua_pushnil(L);
            while (lua_next(L, 4))
            {
                uint64_t id = qeScript::CheckHash(L, -2);
                // lua_gettop gives the absolute index of the value just pushed by lua_next, which
                // stays correct while the container is built.
                PropertyContainer* container = CreatePropertyContainerFromLua(L, lua_gettop(L));
                PropertyContainer** previous = properties.Get(id);
                // When two keys yield the same id, the later one wins, and the earlier container
                // must be freed here because Put drops the last pointer to it.
                if (previous)
                    DestroyPropertyContainer((uintptr_t)*previous);
                properties.Put(id, container);
                lua_pop(L, 1);
            }
        }

        // The spawned objects' init functions change the current instance.
        qeScript::GetInstance(L);
        // The registry reference keeps the current instance reachable during the spawn. It is
        // fetched and set again before the reference is released.
        const int previous = qeScript::Ref(L, LUA_REGISTRYINDEX);
        InstanceIdMap id_map;
        Result result = CompCollectionFactorySpawn(resolved.m_World, resolved.m_Component, resolved.m_Collection, 0, position, rotation,
                                                   scale, &properties, &id_map);
        lua_rawgeti(L, LUA_REGISTRYINDEX, previous);
        qeScript::SetInstance(L);
        qeScript::Unref(L, LUA_REGISTRYINDEX, previous);

        // A failed spawn raises no error: the caller gets an empty table.
        lua_newtable(L);
        if (result == RESULT_OK)
        {
            id_map.Iterate(PushIdPair, L);
            // A text key is looked up by its hash.
            qeScript::SetHashKeyedIndex(L);
        }
        // The containers must live until the spawn has returned, and they are freed on success and
        // failure alike.
        properties.Iterate(DestroyContainer, (void*)0);
        return 1;
    }

    // collectionfactory.load(url, function(self, url, ok))
    static int CollectionFactory_Load(lua_State* L)
    {
        // Checked before any reference is taken, so a wrong argument leaves nothing to release.
        if (lua_gettop(L) < 2 || !lua_isfunction(L, 2))
            return luaL_error(L, "Argument #2 is expected to be completion function.");
        Resolved resolved = CheckCollectionFactory(L);
        if (resolved.m_Component->m_Flags & COLLECTION_FACTORY_COMPONENT_LOADING)
        {
            qeLogError("Trying to load collection factory resource when already loading.");
            return luaL_error(L, "Error loading collection factory resources");
        }
        // Ref pops the value it stores, so a copy of the function is pushed and argument 2 stays
        // in place.
        lua_pushvalue(L, 2);
        int callback_ref = qeScript::Ref(L, LUA_REGISTRYINDEX);
        qeScript::GetInstance(L);
        int instance_ref = qeScript::Ref(L, LUA_REGISTRYINDEX);
        qeScript::PushURL(L, resolved.m_URL);
        int url_ref = qeScript::Ref(L, LUA_REGISTRYINDEX);
        // On success the three references stay alive for the pending completion call. On failure
        // they are released here, before luaL_error, which does not return.
        if (!CompCollectionFactoryLoad(resolved.m_World, resolved.m_Component, callback_ref, instance_ref, url_ref))
        {
            qeScript::Unref(L, LUA_REGISTRYINDEX, callback_ref);
            qeScript::Unref(L, LUA_REGISTRYINDEX, instance_ref);
            qeScript::Unref(L, LUA_REGISTRYINDEX, url_ref);
            return luaL_error(L, "Error loading collection factory resources");
        }
        return 0;
    }

    // A refused unload is raised as a Lua error; success returns nothing to the script.
    static int CollectionFactory_Unload(lua_State* L)
    {
        Resolved resolved = CheckCollectionFactory(L);
        if (!CompCollectionFactoryUnload(resolved.m_World, resolved.m_Component))
            return luaL_error(L, "Error unloading collection factory resources");
        return 0;
    }

    static int CollectionFactory_GetStatus(lua_State* L)
    {
        Resolved resolved = CheckCollectionFactory(L);
        lua_pushinteger(L, CompCollectionFactoryGetStatus(resolved.m_World, resolved.m_Component));
        return 1;
    }

    // Replaces the prototype with the one at the given path, or goes back to the factory's own
    // resource when the path is nil or left out. The override lives in m_DynamicResource, and null
    // there means that no override is in use.
    static int CollectionFactory_SetPrototype(lua_State* L)
    {
        Resolved resolved = CheckCollectionFactory(L);
        CollectionFactoryComponent* component = resolved.m_Component;
        const char* socket = qeMessage::GetSocketName(resolved.m_URL.m_Socket);
        // The socket name may be null, and the error formats below print it with %s.
        socket = socket ? socket : "";
        if (!(component->m_Resource->m_Flags & COLLECTION_FACTORY_RESOURCE_DYNAMIC_PROTOTYPE))
            return luaL_error(L, "Cannot set prototype to a collection factory that doesn't have dynamic prototype set: '%s:%s#%s'", socket,
                              qeHashReverseSafe64(resolved.m_URL.m_Path), qeHashReverseSafe64(resolved.m_URL.m_Fragment));
        if (component->m_Flags & COLLECTION_FACTORY_COMPONENT_LOADING)
            return luaL_error(L, "Cannot set prototype while factory is loading");
        const char* path = 0;
        if (!lua_isnoneornil(L, 2))
        {
            // The type is tested first because lua_tostring would turn a number into a string in
            // place. strrchr finds the last dot, so "/a.b/level.collectionc" passes and
            // "/level.collection" is refused.
            const char* ext = lua_type(L, 2) == LUA_TSTRING ? strrchr(lua_tostring(L, 2), '.') : 0;
            if (!ext || strcmp(ext, ".collectionc") != 0)
                return luaL_error(L, "Trying to set '%s' as prototype to '%s:%s#%s'. Only .collectionc resources are allowed",
                                  lua_tostring(L, 2) ? lua_tostring(L, 2) : luaL_typename(L, 2), socket,
                                  qeHashReverseSafe64(resolved.m_URL.m_Path), qeHashReverseSafe64(resolved.m_URL.m_Fragment));
            path = lua_tostring(L, 2);
        }
        qeResource::HFactory factory = CompCollectionFactoryGetResourceFactory(resolved.m_World);
        CollectionFactoryResource* selected = 0;
        // The path of the factory's own resource needs no override: selected stays null and the
        // code below only drops the current one.
        if (path && qeHashString64(path) != component->m_Resource->m_CollectionPathHash)
        {
            // The wanted override is already in place, so it is kept rather than destroyed and
            // created again.
            if (component->m_DynamicResource && component->m_DynamicResource->m_CollectionPathHash == qeHashString64(path))
                return 0;
            // The new resource is created before the old one is destroyed, so a failed load leaves
            // the current prototype untouched.
            if (CreateCollectionFactoryResource(factory, path, true, true, &selected) != 0)
                return luaL_error(L, "Failed to load collection factory prototype %s", path);
        }
        if (component->m_DynamicResource)
            DestroyCollectionFactoryResource(factory, component->m_DynamicResource);
        component->m_DynamicResource = selected;
        return 0;
    }

    // The null pair ends the list for luaL_register.
    static const luaL_Reg COLLECTIONFACTORY_FUNCTIONS[] = {
        {"create", CollectionFactory_Create},
        {"load", CollectionFactory_Load},
        {"unload", CollectionFactory_Unload},
        {"get_status", CollectionFactory_GetStatus},
        {"set_prototype", CollectionFactory_SetPrototype},
        {0, 0},
    };

    void ScriptCollectionFactoryRegister(lua_State* L)
    {
        if (!L)
            return;
        // luaL_register leaves the module table on the stack, where the lua_setfield calls find it
        // at -2. The saved top lets the function remove it at the end.
        const int top = lua_gettop(L);
        luaL_register(L, "collectionfactory", COLLECTIONFACTORY_FUNCTIONS);
        lua_pushinteger(L, COLLECTION_FACTORY_STATUS_UNLOADED);
        lua_setfield(L, -2, "STATUS_UNLOADED");
        lua_pushinteger(L, COLLECTION_FACTORY_STATUS_LOADING);
        lua_setfield(L, -2, "STATUS_LOADING");
        lua_pushinteger(L, COLLECTION_FACTORY_STATUS_LOADED);
        lua_setfield(L, -2, "STATUS_LOADED");
        lua_settop(L, top);
    }
}
