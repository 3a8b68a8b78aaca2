#pragma once
// Factories: a component that spawns game objects from one prototype while the
// game runs. Made of the resource type "factoryc" (which prototype, loaded
// with the factory or on demand), the component type "factoryc" (one record
// per component, asynchronous prototype loads, the "create" message) and the
// Lua module "factory" (create, load, unload, get_status, set_prototype).
// Main thread only.
#include <stdint.h>
#include <qesdk/gameobject/component.h>
#include <qesdk/gameobject/gameobject_props.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ylib/vmath.h>

struct lua_State;

namespace qeScript
{
    struct Context;
    typedef Context* HContext;
}

namespace qeResource
{
    struct Preloader;
    typedef Preloader* HPreloader;
}

namespace qeMessage
{
    struct URL;
}

namespace qeGameSystem
{
    const uint32_t DEFAULT_FACTORY_MAX_COUNT = 128;          // "factory.max_count"
    const uint32_t FACTORY_CREATE_MESSAGE_SIZE = 64;        // the fixed part of a "create" payload
    const uint32_t FACTORY_MAX_PROPERTIES_SIZE = 448;       // container bytes a "create" payload may carry

    // Load states (also the module's constants).
    enum FactoryStatus
    {
        FACTORY_STATUS_UNLOADED = 0,
        FACTORY_STATUS_LOADING  = 1,
        FACTORY_STATUS_LOADED   = 2,
    };

    const uint8_t FACTORY_RESOURCE_LOAD_DYNAMICALLY  = 1 << 0;
    const uint8_t FACTORY_RESOURCE_DYNAMIC_PROTOTYPE = 1 << 1;

    // The resource: the prototype (null until it is got), the owned path.
    struct FactoryResource
    {
        qeGameObject::Prototype* m_Prototype;
        char*                    m_PrototypePath;
        uint8_t                  m_Flags;
    };

    // The component type's context, filled from the project settings.
    struct FactoryContext
    {
        qeResource::HFactory m_Factory;
        qeScript::HContext   m_ScriptContext;
        uint32_t             m_MaxFactoryCount;   // per collection
    };

    const uint8_t FACTORY_COMPONENT_LOADING         = 1 << 0;
    const uint8_t FACTORY_COMPONENT_ADDED_TO_UPDATE = 1 << 1;

    struct FactoryComponent
    {
        FactoryResource*       m_Resource;            // the description's
        FactoryResource*       m_DynamicResource;     // owned; null unless set_prototype set one
        qeResource::HPreloader m_Preloader;           // of a running factory.load
        int                    m_CallbackRef;         // registry references of a running load; -2 when unset
        int                    m_InstanceRef;
        int                    m_URLRef;
        uint8_t                m_Flags;
    };

    struct FactoryWorld;

    // Registration: link the static descriptors of the resource type and of
    // the component type (before the factory and the register are made).
    void RegisterFactoryResourceType();
    void RegisterFactoryComponentType();

    // Resource callbacks ("factoryc")
    qeResource::Result ResFactoryPreload(const qeResource::PreloadParams* params);
    qeResource::Result ResFactoryCreate(const qeResource::CreateParams* params);
    qeResource::Result ResFactoryDestroy(const qeResource::DestroyParams* params);
    qeResource::Result ResFactoryRecreate(const qeResource::RecreateParams* params);
    void               DestroyFactoryResource(qeResource::HFactory factory, FactoryResource* resource); // releases its prototype

    // Fills a component type record with the factory callbacks; the context
    // stays the caller's.
    void SetupFactoryComponentType(qeGameObject::ComponentType* type, FactoryContext* context);

    // Native interface
    int32_t CompFactorySpawn(FactoryWorld* world, FactoryComponent* component, qeGameObject::HCollection collection, uint64_t id,
                             const qeVMath::Vector3& position, const qeVMath::Quat& rotation, const qeVMath::Vector3& scale,
                             const qeGameObject::PropertyContainer* properties, qeGameObject::HInstance* out_instance);
    FactoryStatus            CompFactoryGetStatus(FactoryWorld* world, FactoryComponent* component);
    bool                     IsFactoryLoading(const FactoryComponent* component);
    bool                     CompFactoryIsDynamicPrototype(FactoryWorld* world, FactoryComponent* component);
    bool                     CompFactoryLoad(FactoryWorld* world, FactoryComponent* component, int callback_ref, int instance_ref, int url_ref);
    bool                     CompFactoryUnload(FactoryWorld* world, FactoryComponent* component);
    qeGameObject::Prototype* CompFactoryGetPrototype(FactoryWorld* world, FactoryComponent* component);
    const char*              CompFactoryGetPrototypePath(FactoryWorld* world, FactoryComponent* component);
    void                     CompFactorySetResource(FactoryWorld* world, FactoryComponent* component, FactoryResource* resource); // null clears
    FactoryResource*         CompFactoryGetDefaultResource(FactoryWorld* world, FactoryComponent* component);
    FactoryResource*         CompFactoryGetCustomResource(FactoryWorld* world, FactoryComponent* component);
    qeResource::HFactory     CompFactoryGetResourceFactory(FactoryWorld* world);
    // Releases the finished load's references and preloader, then calls its completion function (which may load again).
    void                     CompFactoryRunLoadCompleteCallback(FactoryWorld* world, FactoryComponent* component, int32_t result);
    void                     ReleaseFactoryLoadCallback(FactoryWorld* world, FactoryComponent* component);

    // Posts a "create" message (the 64 bytes, then the serialized container)
    // from the calling script to `receiver`; raises the Lua errors of an
    // oversized container or a caller without an address.
    void PostFactoryCreateMessage(lua_State* L, const qeMessage::URL* receiver, uint64_t id, const qeGameObject::PropertyContainer* properties,
                                  const qeVMath::Vector3& position, const qeVMath::Quat& rotation, const qeVMath::Vector3& scale);

    // The Lua module "factory".
    void ScriptFactoryRegister(lua_State* L);
}
