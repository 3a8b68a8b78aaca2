#pragma once
// Collection factories: a component that spawns all game objects of a
// collection description inside the collection of its own game object, with
// their parent links, under a fresh id prefix ("/collection0", ...). Made of
// the resource type "collectionfactoryc" (which collection; its description
// is read into the resource and its prototypes are got with the resource or
// on demand), the component type "collectionfactoryc" and the Lua module
// "collectionfactory" (create, load, unload, get_status, set_prototype).
// Main thread only.
#include <stdint.h>
#include <qesdk/gameobject/component.h>
#include <qesdk/gameobject/gameobject_spawn.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ylib/array.h>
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

namespace qeGameObjectYDF
{
    struct CollectionDesc;
}

namespace qeGameSystem
{
    const uint32_t DEFAULT_COLLECTION_FACTORY_MAX_COUNT = 128;   // "collectionfactory.max_count"
    // Entries a collectionfactory.create properties table may have.
    const uint32_t COLLECTION_FACTORY_MAX_PROPERTY_TABLES = 32;

    // Load states (also the module's constants).
    enum CollectionFactoryStatus
    {
        COLLECTION_FACTORY_STATUS_UNLOADED = 0,
        COLLECTION_FACTORY_STATUS_LOADING  = 1,
        COLLECTION_FACTORY_STATUS_LOADED   = 2,
    };

    const uint8_t COLLECTION_FACTORY_RESOURCE_LOAD_DYNAMICALLY  = 1 << 0;
    const uint8_t COLLECTION_FACTORY_RESOURCE_DYNAMIC_PROTOTYPE = 1 << 1;

    // The resource: the collection's path hash, its decoded description and
    // the prototypes got for it (empty while not loaded).
    struct CollectionFactoryResource
    {
        uint64_t                         m_CollectionPathHash;
        qeGameObjectYDF::CollectionDesc* m_CollectionDesc;
        qeArray<void*>                   m_Prototypes;
        uint8_t                          m_Flags;
    };

    // The component type's context, filled from the project settings.
    struct CollectionFactoryContext
    {
        qeResource::HFactory m_Factory;
        qeScript::HContext   m_ScriptContext;
        uint32_t             m_MaxCollectionFactoryCount;   // per collection
    };

    const uint8_t COLLECTION_FACTORY_COMPONENT_LOADING         = 1 << 0;
    const uint8_t COLLECTION_FACTORY_COMPONENT_ADDED_TO_UPDATE = 1 << 1;
    const uint8_t COLLECTION_FACTORY_COMPONENT_IN_USE          = 1 << 2;

    struct CollectionFactoryComponent
    {
        CollectionFactoryResource* m_Resource;          // the description's
        CollectionFactoryResource* m_DynamicResource;   // owned; null unless set_prototype set one
        qeResource::HPreloader     m_Preloader;         // of a running collectionfactory.load
        int                        m_CallbackRef;       // registry references of a running load; -2 when unset
        int                        m_InstanceRef;
        int                        m_URLRef;
        uint8_t                    m_Flags;
    };

    struct CollectionFactoryWorld;

    // Registration: link the static descriptors of the resource type and of
    // the component type (before the factory and the register are made).
    void RegisterCollectionFactoryResourceType();
    void RegisterCollectionFactoryComponentType();

    // Resource callbacks ("collectionfactoryc")
    qeResource::Result ResCollectionFactoryPreload(const qeResource::PreloadParams* params);
    qeResource::Result ResCollectionFactoryCreate(const qeResource::CreateParams* params);
    qeResource::Result ResCollectionFactoryDestroy(const qeResource::DestroyParams* params);
    qeResource::Result ResCollectionFactoryRecreate(const qeResource::RecreateParams* params);

    // A record read from a "collectionc" file, without its prototypes: 0,
    // -3 (the file cannot be read) or -2 (it cannot be decoded).
    int32_t CreateCollectionFactoryResource(qeResource::HFactory factory, const char* path, bool load_dynamically, bool dynamic_prototype,
                                            CollectionFactoryResource** out_resource);
    void    DestroyCollectionFactoryResource(qeResource::HFactory factory, CollectionFactoryResource* resource); // releases its prototypes
    qeResource::Result LoadCollectionFactoryPrototypes(qeResource::HFactory factory, CollectionFactoryResource* resource); // all or none
    void               UnloadCollectionFactoryPrototypes(qeResource::HFactory factory, CollectionFactoryResource* resource);

    // Fills a component type record with the callbacks; the context stays the caller's.
    void SetupCollectionFactoryComponentType(qeGameObject::ComponentType* type, CollectionFactoryContext* context);

    // Native interface
    qeGameObject::Result CompCollectionFactorySpawn(CollectionFactoryWorld* world, CollectionFactoryComponent* component,
                                                    qeGameObject::HCollection collection, const char* id_prefix,
                                                    const qeVMath::Vector3& position, const qeVMath::Quat& rotation,
                                                    const qeVMath::Vector3& scale, qeGameObject::InstancePropertyContainers* properties,
                                                    qeGameObject::InstanceIdMap* out_id_map);
    CollectionFactoryStatus    CompCollectionFactoryGetStatus(CollectionFactoryWorld* world, CollectionFactoryComponent* component);
    bool                       CompCollectionFactoryLoad(CollectionFactoryWorld* world, CollectionFactoryComponent* component,
                                                         int callback_ref, int instance_ref, int url_ref);
    bool                       CompCollectionFactoryUnload(CollectionFactoryWorld* world, CollectionFactoryComponent* component); // false while loading
    qeResource::Result         CompCollectionFactoryLoadPrototypes(CollectionFactoryWorld* world, CollectionFactoryComponent* component);
    CollectionFactoryResource* CompCollectionFactoryGetResource(CollectionFactoryComponent* component);   // the one in use
    qeResource::HFactory       CompCollectionFactoryGetResourceFactory(CollectionFactoryWorld* world);
    // Releases the finished load's references and preloader, then calls its completion function (which may load again).
    void CompCollectionFactoryRunLoadCompleteCallback(CollectionFactoryWorld* world, CollectionFactoryComponent* component, int32_t result);
    void ReleaseCollectionFactoryLoadCallback(CollectionFactoryWorld* world, CollectionFactoryComponent* component);

    // The Lua module "collectionfactory".
    void ScriptCollectionFactoryRegister(lua_State* L);
}
