// The "factory" Lua module: spawns instances through a factory component of
// the calling script's collection, loads and unloads its prototype on demand
// and swaps the prototype of factories that allow it.
//
// The functions raise Lua errors, which unwind through native frames: they
// keep no stack checks and hold nothing that needs freeing while they may
// still raise.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <factory_ydf.h>

#include "../components/comp_factory_private.h"

#include <qesdk/gameobject/gameobject_props_lua.h>
#include <qesdk/gameobject/gameobject_script.h>
#include <qesdk/gamesys/script_helpers.h>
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

    // What CheckFactory finds for one call: the calling instance, the factory component with its
    // world, and the component's full URL. It owns nothing, so a Lua error may unwind past it
    // without any cleanup.
    struct ResolvedFactory
    {
        HInstance         m_Owner;
        FactoryWorld*     m_World;
        FactoryComponent* m_Component;
        qeMessage::URL    m_URL;
    };

    // The factory named by the argument at index, in the caller's collection;
    // raises on every failure.
    static ResolvedFactory CheckFactory(lua_State* L, int index)
    {
        ResolvedFactory factory;
        memset(&factory, 0, sizeof(factory));
        factory.m_Owner = CheckScriptInstance(L);
        void* user_data = 0;
        void* world = 0;
        // The lookup writes through untyped pointers, which are cast only afterwards. Asking for
        // "factoryc" is what makes the casts to FactoryWorld and FactoryComponent right.
        LookupComponentFromLua(L, index, GetInstanceCollection(factory.m_Owner), "factoryc", &user_data, &factory.m_URL, &world);
        factory.m_World = (FactoryWorld*)world;
        factory.m_Component = (FactoryComponent*)user_data;
        return factory;
    }

    // factory.create(url, [position], [rotation], [properties], [scale]) -> id or nil
    static int Factory_Create(lua_State* L)
    {
        ResolvedFactory factory = CheckFactory(L, 1);
        HCollection collection = GetInstanceCollection(factory.m_Owner);
        // Counted before this function pushes anything of its own, so that missing arguments can
        // be told apart. A missing argument and an explicit nil both select the owner's world
        // transform: create(url, nil, rotation) spawns at the owner's position with the given
        // rotation.
        const int top = lua_gettop(L);

        qeVMath::Vector3 position = top >= 2 && !lua_isnil(L, 2) ? *qeScript::CheckVector3(L, 2) : GetInstanceWorldPosition(factory.m_Owner);
        qeVMath::Quat rotation = top >= 3 && !lua_isnil(L, 3) ? *qeScript::CheckQuat(L, 3) : GetInstanceWorldRotation(factory.m_Owner);
        qeVMath::Vector3 scale;
        if (top >= 5 && !lua_isnil(L, 5))
        {
            // A vector3 gives the scale per axis. Anything else has to be a number, or
            // luaL_checknumber raises here, while there is still no property container to free.
            if (qeScript::IsVector3(L, 5))
                scale = *qeScript::ToVector3(L, 5);
            else
                scale = qeVMath::Vector3((float)luaL_checknumber(L, 5));
        }
        else
        {
            scale = GetInstanceWorldScale(factory.m_Owner);
        }
        // Last of the arguments: nothing below raises while it is held.
        PropertyContainer* properties = top >= 4 && lua_istable(L, 4) ? CreatePropertyContainerFromLua(L, 4) : 0;

        // The spawn takes the id as input, so it is generated first. The script gets to see it
        // only when the spawn returns 0.
        uint64_t id = GenerateUniqueInstanceId();

        // Init callbacks of the spawned objects change the current instance.
        qeScript::GetInstance(L);
        // The current instance is parked in the registry and leaves the stack, so the spawn starts
        // with the stack as it was. The reference also keeps the instance from being collected
        // while other scripts run.
        int previous = qeScript::Ref(L, LUA_REGISTRYINDEX);
        HInstance instance = 0;
        int32_t result = CompFactorySpawn(factory.m_World, factory.m_Component, collection, id, position, rotation, scale, properties, &instance);
        // The instance is restored before the result is looked at, so a failed spawn also leaves
        // the caller's own instance current. The value has to be fetched before Unref gives up its
        // registry slot.
        lua_rawgeti(L, LUA_REGISTRYINDEX, previous);
        qeScript::SetInstance(L);
        qeScript::Unref(L, LUA_REGISTRYINDEX, previous);
        // Destroyed whether the spawn worked or not, and before the result is pushed, so that the
        // container is no longer held when Lua may allocate again.
        DestroyPropertyContainer((uintptr_t)properties);

        if (result == 0)
            qeScript::PushHash(L, id);
        else
            lua_pushnil(L);
        return 1;
    }

    // factory.load(url, function(self, url, result))
    static int Factory_Load(lua_State* L)
    {
        // The function is checked before the factory, so a call in which both arguments are bad
        // complains about argument 2.
        if (lua_gettop(L) < 2 || !lua_isfunction(L, 2))
            return luaL_error(L, "Argument #2 is expected to be completion function.");
        ResolvedFactory factory = CheckFactory(L, 1);
        // A second load is refused before any reference is made, so this path has nothing to undo.
        // The log holds the reason; the Lua error has only the general text.
        if (IsFactoryLoading(factory.m_Component))
        {
            qeLogError("Trying to load factory prototype resource when already loading.");
            return luaL_error(L, "Error loading factory resources");
        }
        lua_pushvalue(L, 2);
        // Three registry references go with the request: the function, the script instance that
        // becomes its self, and the factory's URL. They keep these values alive after this call
        // has returned. Once CompFactoryLoad has accepted them, they are no longer released here.
        int callback_ref = qeScript::Ref(L, LUA_REGISTRYINDEX);
        qeScript::GetInstance(L);
        int instance_ref = qeScript::Ref(L, LUA_REGISTRYINDEX);
        qeScript::PushURL(L, factory.m_URL);
        int url_ref = qeScript::Ref(L, LUA_REGISTRYINDEX);
        if (!CompFactoryLoad(factory.m_World, factory.m_Component, callback_ref, instance_ref, url_ref))
        {
            // A refused load leaves the references with this function. All three must go before
            // luaL_error, which does not return.
            qeScript::Unref(L, LUA_REGISTRYINDEX, callback_ref);
            qeScript::Unref(L, LUA_REGISTRYINDEX, instance_ref);
            qeScript::Unref(L, LUA_REGISTRYINDEX, url_ref);
            return luaL_error(L, "Error loading factory resources");
        }
        return 0;
    }

    // factory.unload(url)
    static int Factory_Unload(lua_State* L)
    {
        ResolvedFactory factory = CheckFactory(L, 1);
        if (!CompFactoryUnload(factory.m_World, factory.m_Component))
            return luaL_error(L, "Error unloading factory resources");
        return 0;
    }

    // factory.get_status(url) -> STATUS_*
    static int Factory_GetStatus(lua_State* L)
    {
        ResolvedFactory factory = CheckFactory(L, 1);
        // The value is one of the constants that ScriptFactoryRegister publishes in the module
        // table, so scripts can compare it with those.
        lua_pushinteger(L, CompFactoryGetStatus(factory.m_World, factory.m_Component));
        return 1;
    }

    // factory.set_prototype(url, [path])
    static int Factory_SetPrototype(lua_State* L)
    {
        ResolvedFactory factory = CheckFactory(L, 1);
        const char* socket = qeMessage::GetSocketName(factory.m_URL.m_Socket);
        // The socket name serves the error texts only. It may be null, which %s cannot take, hence
        // the empty string.
        if (!socket)
            socket = "";
        // This check and the next come before the path is read: a factory that cannot be changed
        // now raises the same error whatever path was given.
        if (!CompFactoryIsDynamicPrototype(factory.m_World, factory.m_Component))
            return luaL_error(L, "Cannot set prototype to a factory that doesn't have dynamic prototype set: '%s:%s#%s'", socket,
                              qeHashReverseSafe64(factory.m_URL.m_Path), qeHashReverseSafe64(factory.m_URL.m_Fragment));
        if (IsFactoryLoading(factory.m_Component))
            return luaL_error(L, "Cannot set prototype while factory is loading");

        // Stays null when the argument is missing or nil, which further down means a return to the
        // default prototype.
        const char* path = 0;
        if (lua_gettop(L) >= 2 && !lua_isnil(L, 2))
        {
            // Testing lua_type leaves out numbers, which lua_isstring would accept. A value that
            // is not a string yields a null path, hence a null ext, and is refused with its type
            // name in the message, such as 'number'.
            path = lua_type(L, 2) == LUA_TSTRING ? lua_tostring(L, 2) : 0;
            const char* ext = path ? qeResource::GetExtFromPath(path) : 0;
            if (!ext || strcmp(ext, "goc") != 0)
                return luaL_error(L, "Trying to set '%s' as prototype to '%s:%s#%s'. Only .goc resources are allowed",
                                  path ? path : luaL_typename(L, 2), socket, qeHashReverseSafe64(factory.m_URL.m_Path),
                                  qeHashReverseSafe64(factory.m_URL.m_Fragment));
        }

        FactoryResource* default_resource = CompFactoryGetDefaultResource(factory.m_World, factory.m_Component);
        FactoryResource* custom = CompFactoryGetCustomResource(factory.m_World, factory.m_Component);
        // No path and the default's own path mean the same: a null resource is set. Naming the
        // default explicitly therefore creates no custom resource with an equal path.
        if (!path || (default_resource && default_resource->m_PrototypePath && strcmp(path, default_resource->m_PrototypePath) == 0))
        {
            CompFactorySetResource(factory.m_World, factory.m_Component, 0);
            return 0;
        }
        // Setting the custom prototype that is already in place changes nothing, so the present
        // resource is kept.
        if (custom && custom->m_PrototypePath && strcmp(path, custom->m_PrototypePath) == 0)
            return 0;
        // Both allocations are tested together, and free accepts null, so one branch serves
        // whichever of them failed. The path has to be copied because Lua owns the argument's text
        // and may free it after the call.
        FactoryResource* resource = (FactoryResource*)calloc(1, sizeof(FactoryResource));
        char* copy = strdup(path);
        if (!resource || !copy)
        {
            free(resource);
            free(copy);
            return luaL_error(L, "Out of memory setting the factory prototype");
        }
        resource->m_PrototypePath = copy;
        resource->m_Flags = FACTORY_RESOURCE_LOAD_DYNAMICALLY | FACTORY_RESOURCE_DYNAMIC_PROTOTYPE;
        // The resource and its path copy are handed over here; this function does not free them
        // afterwards.
        CompFactorySetResource(factory.m_World, factory.m_Component, resource);
        return 0;
    }

    // Asks for a spawn by message instead of spawning at once. The payload is a fixed Create block
    // followed by the serialized properties. The caller chooses the id, so it knows the id before
    // the receiver has handled the message. The property container stays the caller's.
    void PostFactoryCreateMessage(lua_State* L, const qeMessage::URL* receiver, uint64_t id, const PropertyContainer* properties,
                                  const qeVMath::Vector3& position, const qeVMath::Quat& rotation, const qeVMath::Vector3& scale)
    {
        uint8_t payload[FACTORY_CREATE_MESSAGE_SIZE + FACTORY_MAX_PROPERTIES_SIZE];
        uint32_t properties_size = properties ? GetPropertyContainerMemSize(properties) : 0;
        // Tested before anything is written, since the payload is a stack buffer with this much
        // room for properties. A size equal to the limit still fits.
        if (properties_size > FACTORY_MAX_PROPERTIES_SIZE)
        {
            luaL_error(L, "Properties of size %u bytes won't fit in the buffer of size %u", properties_size, FACTORY_MAX_PROPERTIES_SIZE);
            return;
        }
        qeMessage::URL sender;
        if (!qeScript::GetURL(L, &sender))
        {
            luaL_error(L, "factory.create can not be called from this script type");
            return;
        }
        qeGameSystemYDF::Create create;
        // Clears padding and unset members too, so that no stray stack bytes are copied into the
        // message.
        memset(&create, 0, sizeof(create));
        create.m_Position.m_X = position.x;
        create.m_Position.m_Y = position.y;
        create.m_Position.m_Z = position.z;
        create.m_Rotation.m_X = rotation.x;
        create.m_Rotation.m_Y = rotation.y;
        create.m_Rotation.m_Z = rotation.z;
        create.m_Rotation.m_W = rotation.w;
        create.m_Id = id;
        // The uniform scale is fixed at 1; the scale that was asked for travels per axis in
        // m_Scale3.
        create.m_Scale = 1.0f;
        create.m_Scale3.m_X = scale.x;
        create.m_Scale3.m_Y = scale.y;
        create.m_Scale3.m_Z = scale.z;
        memcpy(payload, &create, sizeof(create));
        // The properties begin at FACTORY_CREATE_MESSAGE_SIZE, so the receiver must read them from
        // that same offset. Without properties nothing follows the fixed block.
        if (properties_size)
            PropertyContainerSerialize(properties, payload + FACTORY_CREATE_MESSAGE_SIZE, properties_size);
        const qeYDF::MessageDescriptor* descriptor = qeGameSystemYDF::Create::m_YDFDescriptor;
        // The descriptor's name hash serves as the message id. The posted size covers the bytes in
        // use, not the whole buffer.
        qeMessage::Post(&sender, receiver, descriptor->m_NameHash, 0, 0, descriptor, payload, FACTORY_CREATE_MESSAGE_SIZE + properties_size, 0);
    }

    static const luaL_Reg FACTORY_FUNCTIONS[] = {
        {"create", Factory_Create},
        {"load", Factory_Load},
        {"unload", Factory_Unload},
        {"get_status", Factory_GetStatus},
        {"set_prototype", Factory_SetPrototype},
        {0, 0},
    };

    void ScriptFactoryRegister(lua_State* L)
    {
        QE_LUA_STACK_CHECK(L, 0);
        luaL_register(L, "factory", FACTORY_FUNCTIONS);
        // Each setfield pops its number and stores it in the module table below, which stays on
        // the stack until the last pop.
        lua_pushinteger(L, FACTORY_STATUS_UNLOADED);
        lua_setfield(L, -2, "STATUS_UNLOADED");
        lua_pushinteger(L, FACTORY_STATUS_LOADING);
        lua_setfield(L, -2, "STATUS_LOADING");
        lua_pushinteger(L, FACTORY_STATUS_LOADED);
        lua_setfield(L, -2, "STATUS_LOADED");
        lua_pop(L, 1);
    }
}
