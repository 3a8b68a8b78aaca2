#pragma once
// Collection proxies: a component that loads a whole collection as a child
// world of its game object's collection and drives it from there. It is made
// of the resource type "collectionproxyc" (which collection), the component
// type "collectionproxyc" (driven by the messages "load", "async_load",
// "async_load_and_init", "init", "enable", "disable", "final", "unload",
// "set_time_step" and "reset_time_step"), the Lua module "collectionproxy",
// and the native functions below for engine code.
//
// A proxy goes unloaded -> loading -> loaded -> initialised -> enabled and
// back through disabled, finalised and unloaded. Enabling and disabling take
// effect at the proxy's next update. Main thread only.
#include <stdint.h>
#include <qesdk/gameobject/component.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ylib/message.h>

struct lua_State;

namespace qeGameSystemYDF
{
    struct CollectionProxyDesc;
}

namespace qeGameSystem
{
    const uint32_t DEFAULT_COLLECTION_PROXY_MAX_COUNT = 8;   // "collection_proxy.max_count"

    // Time-step modes of a proxy's collection.
    enum TimeStepMode
    {
        TIME_STEP_MODE_CONTINUOUS = 0,   // each update steps by factor x the frame step
        TIME_STEP_MODE_DISCRETE   = 1,   // whole frame steps once enough scaled time accumulated, else 0
    };

    // Results of CollectionProxySetCollection (also the module's constants).
    enum SetCollectionResult
    {
        SET_COLLECTION_RESULT_OK             = 0,
        SET_COLLECTION_RESULT_LOADING        = -1,
        SET_COLLECTION_RESULT_ALREADY_LOADED = -2,
        SET_COLLECTION_RESULT_NOT_EXCLUDED   = -3,
    };

    // The resource: the decoded description and the hash of its own path.
    struct CollectionProxyResource
    {
        qeGameSystemYDF::CollectionProxyDesc* m_Desc;
        uint64_t                              m_PathHash;
    };

    // The component type's context.
    struct CollectionProxyContext
    {
        qeResource::HFactory m_Factory;
        uint32_t             m_MaxCollectionProxyCount;   // per collection
    };

    struct CollectionProxyWorld;
    struct CollectionProxyComponent;

    // Called by native loads and unloads in place of the reply messages.
    typedef void (*CollectionProxyCallback)(const char* path, int32_t result, void* user_data);

    // Registration: the resource type and the component type (their static
    // descriptors are linked once; the component type's context is made from
    // the project settings when the engine creates the types).
    void RegisterCollectionProxyResourceType();
    void RegisterCollectionProxyComponentType();

    // Resource callbacks ("collectionproxyc": create, destroy, recreate)
    qeResource::Result ResCollectionProxyCreate(const qeResource::CreateParams* params);
    qeResource::Result ResCollectionProxyDestroy(const qeResource::DestroyParams* params);
    qeResource::Result ResCollectionProxyRecreate(const qeResource::RecreateParams* params);

    // Fills a component type record with the proxy callbacks; context is the
    // CollectionProxyContext (kept by the caller).
    void SetupCollectionProxyComponentType(qeGameObject::ComponentType* type, CollectionProxyContext* context);

    // Native interface. Each returns 0, or -1000 after logging when the state
    // does not allow the step; loads return -2 for a collection that the
    // resource factory already holds.
    int32_t StartCollectionProxyLoad(CollectionProxyContext* context, CollectionProxyComponent* proxy, CollectionProxyCallback callback,
                                     void* user_data, const qeMessage::URL* sender, const qeMessage::URL* receiver,
                                     const qeMessage::Message* message, uint32_t function_ref, bool async);
    int32_t CollectionProxyUnload(CollectionProxyContext* context, CollectionProxyComponent* proxy, CollectionProxyCallback callback,
                                  void* user_data, const qeMessage::Message* message);
    int32_t CollectionProxyInit(CollectionProxyComponent* proxy, const qeMessage::Message* message);
    int32_t CollectionProxyFinal(CollectionProxyComponent* proxy, const qeMessage::Message* message);
    int32_t CollectionProxyEnable(CollectionProxyComponent* proxy, const qeMessage::Message* message);
    int32_t CollectionProxyDisable(CollectionProxyComponent* proxy, const qeMessage::Message* message);
    void    CollectionProxySetTimeStep(CollectionProxyComponent* proxy, TimeStepMode mode, float factor); // negative factor: 0
    const char*               CollectionProxyGetPath(const CollectionProxyComponent* proxy);          // override, else the description's
    qeGameObject::HCollection CollectionProxyGetCollection(const CollectionProxyComponent* proxy);    // 0 when none is loaded
    int32_t  CollectionProxySetCollection(CollectionProxyComponent* proxy, const char* path);         // a SetCollectionResult
    uint64_t CollectionProxyFindPathHash(CollectionProxyWorld* world, uint64_t owner_id, uint16_t component_index); // 0 when none
    bool     CollectionProxyIsLoaded(const CollectionProxyComponent* proxy);
    bool     CollectionProxyIsInitialized(const CollectionProxyComponent* proxy);
    bool     CollectionProxyIsEnabled(const CollectionProxyComponent* proxy);   // as of the last update

    // The Lua module "collectionproxy".
    void ScriptCollectionProxyRegister(lua_State* L);
}
