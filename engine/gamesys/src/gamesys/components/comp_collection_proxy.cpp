// The collection proxy component. Each proxy record lives in a fixed array of
// its collection's world; the component's user-data word points at it, so a
// record never moves while its component exists.
//
// A proxy owns at most one reference to its collection resource; the
// collection behind it is deleted by the register once that reference goes
// (the collection resource's destroy marks it). Replies go out as messages
// from the address the request named to the address that sent it.
#include "comp_collection_proxy_private.h"
#include "gamesys/resources/res_type_private.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <collection_proxy_ydf.h>

#include <qesdk/gameobject/gameobject_input.h>
#include <qesdk/gameobject/gameobject_res.h>
#include <qesdk/gameobject/gameobject_script.h>
#include <qesdk/gameobject/gameobject_update.h>
#include <qesdk/gamesys/gamesys_util.h>
#include <qesdk/resource/provider.h>
#include <qesdk/ylib/configfile.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ydf/ydf.h>

namespace qeGameSystem
{
    using namespace qeGameObject;

    static const char*    PROXY_TYPE_NAME       = "collectionproxyc";
    static const int16_t  PROXY_UPDATE_ORDER    = 100;
    static const uint32_t PRELOADER_TIME_BUDGET = 10000;   // microseconds per update

    // The message ids the proxy answers to or sends, hashed once.
    struct ProxyMessageIds
    {
        uint64_t m_Load, m_AsyncLoad, m_AsyncLoadAndInit, m_Unload, m_Init, m_Final, m_Enable, m_Disable, m_ResetTimeStep;
        uint64_t m_ProxyLoaded, m_ProxyUnloaded;

        ProxyMessageIds()
        {
            m_Load = qeHashString64("load");
            m_AsyncLoad = qeHashString64("async_load");
            m_AsyncLoadAndInit = qeHashString64("async_load_and_init");
            m_Unload = qeHashString64("unload");
            m_Init = qeHashString64("init");
            m_Final = qeHashString64("final");
            m_Enable = qeHashString64("enable");
            m_Disable = qeHashString64("disable");
            m_ResetTimeStep = qeHashString64("reset_time_step");
            m_ProxyLoaded = qeHashString64("proxy_loaded");
            m_ProxyUnloaded = qeHashString64("proxy_unloaded");
        }
    };

    static const ProxyMessageIds& Ids()
    {
        static const ProxyMessageIds ids;
        return ids;
    }

    // m_IndexAndState packs two things in one word: the component index under
    // PROXY_COMPONENT_INDEX_MASK and the PROXY_ state bits. Given several bits at once, this
    // answers true if at least one of them is set.
    static bool HasState(const CollectionProxyComponent* proxy, uint32_t bit) { return (proxy->m_IndexAndState & bit) != 0; }
    // Changes the given bits and leaves the others, including the component index, as they were.
    // Several bits may be passed together, as CollectionProxyUnload does to clear four states in
    // one call.
    static void SetState(CollectionProxyComponent* proxy, uint32_t bit, bool on)
    {
        proxy->m_IndexAndState = on ? (proxy->m_IndexAndState | bit) : (proxy->m_IndexAndState & ~bit);
    }

    // A level rebuilt by a replacement (a reload of its `.collectionc`) is
    // initialized by that replacement where the old one ran its init, also
    // when the proxy's own init of it gave way to the replacement (the
    // owner's collection came back while the level was under that
    // replacement's final): the proxy takes it as initialized, so that the
    // owner's final finalizes it and "init" does not initialize it twice.
    static void FollowReplacedLevel(CollectionProxyComponent* proxy)
    {
        HCollection collection = CollectionProxyGetCollection(proxy);
        if (collection && !HasState(proxy, PROXY_INITIALIZED) && IsInitialized(collection))
            SetState(proxy, PROXY_INITIALIZED, true);
    }

    // A path set at run time by CollectionProxySetCollection wins over the one in the resource.
    // The answer is not null, so it can be printed and hashed directly. The text belongs to the
    // proxy or its resource and goes when either is replaced, so a caller that runs scripts in
    // between must copy it.
    const char* CollectionProxyGetPath(const CollectionProxyComponent* proxy)
    {
        if (proxy->m_PathOverride)
            return proxy->m_PathOverride;
        const char* path = proxy->m_Resource && proxy->m_Resource->m_Desc ? proxy->m_Resource->m_Desc->m_Collection : 0;
        return path ? path : "";
    }

    // Asks the resource each time and keeps no collection pointer in the proxy, because a reload
    // can put another collection behind the same resource. Answers 0 while nothing is loaded.
    HCollection CollectionProxyGetCollection(const CollectionProxyComponent* proxy)
    {
        return proxy->m_CollectionResource ? GetResourceCollection(proxy->m_CollectionResource) : 0;
    }

    // Loaded, initialized and enabled are separate states. Loaded means that the proxy holds a
    // resource reference. Enabled means that the last update ran with the enable request on, so it
    // lags behind CollectionProxyEnable and CollectionProxyDisable until the next update.
    bool CollectionProxyIsLoaded(const CollectionProxyComponent* proxy)      { return proxy->m_CollectionResource != 0; }
    bool CollectionProxyIsInitialized(const CollectionProxyComponent* proxy) { return HasState(proxy, PROXY_INITIALIZED); }
    bool CollectionProxyIsEnabled(const CollectionProxyComponent* proxy)     { return HasState(proxy, PROXY_ENABLED); }

    // ------------------------------------------------------------------ replies

    // Posts a reply to a script's completion function: an envelope naming the
    // function, carrying the reply encoded as the script runtime decodes it.
    static void SendScriptReply(const qeYDF::MessageDescriptor* descriptor, const void* reply, const qeMessage::URL* from,
                                const qeMessage::URL* to, uint32_t function_ref, const char* what)
    {
        qeArray<uint8_t> encoded;
        // Starts as a failure, so that a reply that cannot be encoded is logged by the same line
        // as one that cannot be posted. A lost reply is a warning and does not change the outcome
        // of the load.
        Result result = RESULT_UNKNOWN_ERROR;
        if (qeYDF::SaveMessageToArray(reply, descriptor, encoded) == qeYDF::RESULT_OK)
            result = SendScriptMessageEnvelope(descriptor, encoded.Begin(), encoded.Size(), from, to, function_ref, false);
        if (result != RESULT_OK)
            qeLogWarning("%s could not be posted: %d", what, (int)result);
    }

    // Replies about the proxy's own pending load, with the addresses and the function kept by
    // StartCollectionProxyLoad. It needs m_FunctionRef to be still set, so it must come before
    // ReleaseFunctionRef. A refused request replies through SendScriptReply with its own
    // addresses.
    static void PostScriptReply(CollectionProxyComponent* proxy, const qeYDF::MessageDescriptor* descriptor, const void* payload,
                                const char* what)
    {
        SendScriptReply(descriptor, payload, &proxy->m_LoadReceiver, &proxy->m_LoadSender, proxy->m_FunctionRef, what);
    }

    static void PostProxyLoading(CollectionProxyComponent* proxy, float progress)
    {
        qeGameSystemYDF::ProxyLoading message;
        message.m_Progress = progress;
        PostScriptReply(proxy, qeGameSystemYDF::ProxyLoading::m_YDFDescriptor, &message, "proxy_loading");
    }

    static void PostProxyReady(CollectionProxyComponent* proxy)
    {
        qeGameSystemYDF::ProxyReady message;
        PostScriptReply(proxy, qeGameSystemYDF::ProxyReady::m_YDFDescriptor, &message, "proxy_ready");
    }

    static void PostProxyError(CollectionProxyComponent* proxy, int32_t code)
    {
        qeGameSystemYDF::ProxyError message;
        message.m_Code = code;
        PostScriptReply(proxy, qeGameSystemYDF::ProxyError::m_YDFDescriptor, &message, "proxy_error");
    }

    // Gives the pending completion function back to its script.
    static void ReleaseFunctionRef(CollectionProxyComponent* proxy)
    {
        if (proxy->m_FunctionRef)
            SendScriptUnrefMessage(&proxy->m_LoadReceiver, &proxy->m_LoadSender, proxy->m_FunctionRef);
        proxy->m_FunctionRef = 0;
    }

    // The proxy's own address: its owner's collection socket, the owner's id
    // and the proxy component's id.
    static void GetProxyURL(const CollectionProxyComponent* proxy, qeMessage::URL* out)
    {
        qeMessage::ClearURL(out);
        out->m_Socket = GetCollectionSocket(GetInstanceCollection(proxy->m_Owner));
        out->m_Path = GetInstanceId(proxy->m_Owner);
        uint64_t component_id = 0;
        GetComponentIdAt(proxy->m_Owner, proxy->m_IndexAndState & PROXY_COMPONENT_INDEX_MASK, &component_id);
        out->m_Fragment = component_id;
    }

    // ------------------------------------------------------------------ loading

    static int32_t GetCollectionResource(CollectionProxyComponent* proxy)
    {
        // A copy: the load runs scripts, which may replace the proxy's file
        // and so free the text its path is read from.
        char path[qeResource::RESOURCE_PATH_MAX];
        // A path of RESOURCE_PATH_MAX characters or more is cut to fit, terminator included.
        snprintf(path, sizeof(path), "%s", CollectionProxyGetPath(proxy));
        void* resource = 0;
        qeResource::Result result = GetResourceOfType(proxy->m_Context->m_Factory, path, {"collectionc"}, &resource);
        if (result != qeResource::RESULT_OK)
        {
            qeLogError("The collection %s could not be loaded.", path);
            return RESULT_UNKNOWN_ERROR;
        }
        proxy->m_CollectionResource = resource;
        return 0;
    }

    // Run by UpdatePreloader once the collection's resources are there. It takes the proxy's own
    // reference while the preloader still holds its own, so deleting the preloader afterwards does
    // not unload what was just loaded.
    static bool PreloadComplete(void* user_data)
    {
        return GetCollectionResource((CollectionProxyComponent*)user_data) == 0;
    }

    // Ends a load in one of three ways. A native caller gets its callback and nothing else. A
    // request with a function gets the collection initialized for it, then proxy_ready or
    // proxy_error, and its function released. A plain message gets proxy_loaded on success and no
    // message on failure. The collection is not enabled in any of these.
    static void LoadComplete(CollectionProxyComponent* proxy, int32_t result)
    {
        // Cleared before anyone is told, because a native callback may act on the proxy at once,
        // and CollectionProxySetCollection refuses while this bit is set.
        SetState(proxy, PROXY_LOADING, false);
        if (proxy->m_NativeCallback)
        {
            proxy->m_NativeCallback(CollectionProxyGetPath(proxy), result, proxy->m_NativeUserData);
            return;
        }
        if (result == 0 && proxy->m_FunctionRef)
        {
            // Completes the progress that StartCollectionProxyLoad opened with 0.0. These two
            // values are the progress reported; nothing is sent in between.
            PostProxyLoading(proxy, 1.0f);
            if (!proxy->m_CollectionResource)
            {
                qeLogError("The collection %s could not be initialized since it has not been loaded.", CollectionProxyGetPath(proxy));
                PostProxyError(proxy, RESULT_UNKNOWN_ERROR);
            }
            else if (HasState(proxy, PROXY_INITIALIZED))
            {
                qeLogError("The collection %s is already initialized.", CollectionProxyGetPath(proxy));
                PostProxyError(proxy, RESULT_UNKNOWN_ERROR);
            }
            else
            {
                // Runs the init of the loaded collection's objects before proxy_ready is posted,
                // so a script that receives proxy_ready can address objects that have been
                // initialized.
                HolderInit(CollectionProxyGetCollection(proxy));
                SetState(proxy, PROXY_INITIALIZED, true);
                PostProxyReady(proxy);
            }
            ReleaseFunctionRef(proxy);
            return;
        }
        if (result == 0)
        {
            // The sender's collection may have been deleted while the load was running. Its socket
            // is then gone, and the reply is dropped without a warning.
            if (qeMessage::SocketExists(proxy->m_LoadSender.m_Socket))
            {
                // Sent from the address the request named, which the proxy kept as m_LoadReceiver,
                // so the script can tell its proxies apart by the sender. The message has no
                // descriptor and no data.
                qeMessage::Result post = qeMessage::Post(&proxy->m_LoadReceiver, &proxy->m_LoadSender, Ids().m_ProxyLoaded, 0, 0, 0, 0, 0, 0);
                if (post != qeMessage::RESULT_OK)
                    qeLogWarning("proxy_loaded could not be posted: %d", (int)post);
            }
            return;
        }
        if (proxy->m_FunctionRef)
        {
            PostProxyError(proxy, result);
            ReleaseFunctionRef(proxy);
        }
    }

    // A refused request: the log line, and the completion function (if any)
    // told and released. Answers 0 for a request by message, else `code`.
    static int32_t RefuseLoad(CollectionProxyComponent* proxy, const qeMessage::Message* message, uint32_t function_ref,
                              const qeMessage::URL* sender, const qeMessage::URL* receiver, const char* why, int32_t code,
                              int32_t script_code)
    {
        LogMessageError(message, "Collection proxy %s: '%s'", why, CollectionProxyGetPath(proxy));
        if (function_ref)
        {
            // Reply on behalf of this request; the pending load (if any) keeps its own function.
            qeMessage::URL from, to;
            qeMessage::ClearURL(&from);
            qeMessage::ClearURL(&to);
            if (receiver)
                from = *receiver;
            if (sender)
                to = *sender;
            qeGameSystemYDF::ProxyError error;
            error.m_Code = script_code;
            // The reply goes out before the release of the function, as for a completed load,
            // since the function is needed to deliver it.
            SendScriptReply(qeGameSystemYDF::ProxyError::m_YDFDescriptor, &error, &from, &to, function_ref, "proxy_error");
            SendScriptUnrefMessage(&from, &to, function_ref);
        }
        return message ? 0 : code;
    }

    // Starts a load for both native callers and messages. A synchronous load has reported through
    // LoadComplete before it returns. An asynchronous one returns 0 once the preloader exists and
    // is finished by CompCollectionProxyUpdate. The refusals come first and leave the proxy's
    // fields as they were, so an earlier request keeps its addresses and its function.
    int32_t StartCollectionProxyLoad(CollectionProxyContext* context, CollectionProxyComponent* proxy, CollectionProxyCallback callback,
                                     void* user_data, const qeMessage::URL* sender, const qeMessage::URL* receiver,
                                     const qeMessage::Message* message, uint32_t function_ref, bool async)
    {
        if (proxy->m_CollectionResource)
            return RefuseLoad(proxy, message, function_ref, sender, receiver, "already loaded", RESULT_UNKNOWN_ERROR, RESULT_UNKNOWN_ERROR);
        if (proxy->m_Preloader)
            return RefuseLoad(proxy, message, function_ref, sender, receiver, "already being loaded", RESULT_UNKNOWN_ERROR,
                              RESULT_UNKNOWN_ERROR);

        // Resources are registered under the hash of their canonical path, so the path is brought
        // to that form before the lookup.
        char canonical[1024];
        qeResource::GetCanonicalPath(CollectionProxyGetPath(proxy), canonical, sizeof(canonical));
        // Finds a collection that is in the factory through somebody else, such as a second proxy
        // naming the same file. Sharing it would let two proxies drive one collection, so the load
        // is refused. A native caller gets -2 here, which tells this case from the others, and a
        // message gets 0.
        if (qeResource::FindByHash(context->m_Factory, qeHashString64(canonical)))
            return RefuseLoad(proxy, message, function_ref, sender, receiver, "already loaded", -2, -2);

        // A new load overtakes an unload that has not been announced yet: the pending
        // proxy_unloaded or native unload callback is dropped, because the callback fields are
        // about to be overwritten.
        SetState(proxy, PROXY_UNLOAD_NOTIFY_PENDING, false);
        // Cleared first, because a native call may come without addresses. Addresses left from an
        // earlier message would otherwise receive the replies to this load.
        qeMessage::ClearURL(&proxy->m_LoadSender);
        qeMessage::ClearURL(&proxy->m_LoadReceiver);
        if (sender)
            proxy->m_LoadSender = *sender;
        if (receiver)
            proxy->m_LoadReceiver = *receiver;
        // Set before the load itself, which runs scripts, so that a path change attempted from
        // there is refused.
        SetState(proxy, PROXY_LOADING, true);
        proxy->m_NativeCallback = callback;
        proxy->m_NativeUserData = user_data;
        proxy->m_FunctionRef = function_ref;

        if (!async)
        {
            // The result reaches a native caller twice: through its callback inside LoadComplete,
            // and as the return value.
            int32_t result = GetCollectionResource(proxy);
            LoadComplete(proxy, result);
            return result;
        }
        if (function_ref)
            PostProxyLoading(proxy, 0.0f);
        proxy->m_Preloader = qeResource::NewPreloader(context->m_Factory, CollectionProxyGetPath(proxy));
        if (!proxy->m_Preloader)
        {
            qeLogError("The collection %s could not be loaded.", CollectionProxyGetPath(proxy));
            // Goes through the ordinary completion, so the loading bit is cleared and the
            // requester is told and its function released, even though the load did not begin.
            LoadComplete(proxy, RESULT_UNKNOWN_ERROR);
            return RESULT_UNKNOWN_ERROR;
        }
        return 0;
    }

    // ------------------------------------------------------------------ state changes

    int32_t CollectionProxyUnload(CollectionProxyContext* context, CollectionProxyComponent* proxy, CollectionProxyCallback callback,
                                  void* user_data, const qeMessage::Message* message)
    {
        // A load still under way is stopped first. Its function is given back without a
        // proxy_ready or proxy_error.
        if (proxy->m_Preloader)
        {
            qeResource::DeletePreloader(proxy->m_Preloader);
            proxy->m_Preloader = 0;
            SetState(proxy, PROXY_LOADING, false);
            ReleaseFunctionRef(proxy);
        }
        if (!proxy->m_CollectionResource)
        {
            LogMessageError(message, "The collection %s could not be unloaded since it was never loaded.", CollectionProxyGetPath(proxy));
            return RESULT_UNKNOWN_ERROR;
        }
        qeResource::Release(context->m_Factory, proxy->m_CollectionResource);
        // Cleared together with the state bits below, because the update, render and input
        // callbacks use the collection whenever this field and the enabled bit allow it.
        proxy->m_CollectionResource = 0;
        // The finalized-with-owner bit goes too. If it stayed, the owner's next init would try to
        // initialize a collection that the proxy no longer has.
        SetState(proxy, PROXY_INITIALIZED | PROXY_ENABLED | PROXY_ENABLE_REQUESTED | PROXY_FINALIZED_WITH_OWNER, false);
        SetState(proxy, PROXY_UNLOAD_NOTIFY_PENDING, true);
        // A native unload has no message, and the cleared address then keeps an earlier sender
        // from being notified in its place.
        qeMessage::ClearURL(&proxy->m_UnloadNotifyURL);
        if (message)
            proxy->m_UnloadNotifyURL = message->m_Sender;
        // Load and unload share these two fields. Storing 0 for a request by message is what makes
        // NotifyUnloaded post a message instead of calling the callback of an earlier native load.
        proxy->m_NativeCallback = callback;
        proxy->m_NativeUserData = user_data;
        return 0;
    }

    // Initializes without enabling: the objects run their init, but the collection is neither
    // updated nor rendered until CollectionProxyEnable. Calling it twice is refused with an error,
    // so the objects do not run their init a second time.
    int32_t CollectionProxyInit(CollectionProxyComponent* proxy, const qeMessage::Message* message)
    {
        // Done before the checks, so that a collection initialized by its replacement is refused
        // as already initialized.
        FollowReplacedLevel(proxy);
        if (!proxy->m_CollectionResource)
        {
            LogMessageError(message, "The collection %s could not be initialized since it has not been loaded.", CollectionProxyGetPath(proxy));
            return RESULT_UNKNOWN_ERROR;
        }
        if (HasState(proxy, PROXY_INITIALIZED))
        {
            LogMessageError(message, "The collection %s is already initialized.", CollectionProxyGetPath(proxy));
            return RESULT_UNKNOWN_ERROR;
        }
        HolderInit(CollectionProxyGetCollection(proxy));
        SetState(proxy, PROXY_INITIALIZED, true);
        return 0;
    }

    // The counterpart of CollectionProxyInit. The collection stays loaded and can be initialized
    // again. The enable bits are left as they are.
    int32_t CollectionProxyFinal(CollectionProxyComponent* proxy, const qeMessage::Message* message)
    {
        // Without this a collection initialized by its replacement would look uninitialized here,
        // and its objects would miss their final.
        FollowReplacedLevel(proxy);
        if (!HasState(proxy, PROXY_INITIALIZED) || !proxy->m_CollectionResource)
        {
            LogMessageError(message, "The collection %s could not be finalized since it was never initialized.", CollectionProxyGetPath(proxy));
            return RESULT_UNKNOWN_ERROR;
        }
        Final(CollectionProxyGetCollection(proxy));
        SetState(proxy, PROXY_INITIALIZED, false);
        return 0;
    }

    // Asks for the collection to run and initializes it if that has not been done, so "enable"
    // alone is enough after a load. The enabled bit itself follows in CompCollectionProxyUpdate,
    // which keeps the change from taking effect in the middle of a frame.
    int32_t CollectionProxyEnable(CollectionProxyComponent* proxy, const qeMessage::Message* message)
    {
        if (!proxy->m_CollectionResource)
        {
            LogMessageError(message, "The collection %s could not be initialized since it has not been loaded.", CollectionProxyGetPath(proxy));
            return RESULT_UNKNOWN_ERROR;
        }
        // Either bit refuses the call. The request bit catches a second enable before the next
        // update, and the enabled bit catches one after a disable that the update has not carried
        // out yet.
        if (HasState(proxy, PROXY_ENABLED) || HasState(proxy, PROXY_ENABLE_REQUESTED))
        {
            LogMessageError(message, "The collection %s is already enabled", CollectionProxyGetPath(proxy));
            return RESULT_UNKNOWN_ERROR;
        }
        SetState(proxy, PROXY_ENABLE_REQUESTED, true);
        if (!HasState(proxy, PROXY_INITIALIZED))
        {
            HolderInit(CollectionProxyGetCollection(proxy));
            SetState(proxy, PROXY_INITIALIZED, true);
        }
        return 0;
    }

    // Withdraws the request and leaves the enabled bit for the next update to clear. Until then
    // rendering, post-update and input still reach the collection, so it finishes the frame it was
    // updated in. Both bits must be on, so a proxy that was enabled since the last update is not
    // yet accepted here.
    int32_t CollectionProxyDisable(CollectionProxyComponent* proxy, const qeMessage::Message* message)
    {
        if (!HasState(proxy, PROXY_ENABLED) || !HasState(proxy, PROXY_ENABLE_REQUESTED))
        {
            LogMessageError(message, "The collection %s could not be disabled since it is not enabled.", CollectionProxyGetPath(proxy));
            return RESULT_UNKNOWN_ERROR;
        }
        SetState(proxy, PROXY_ENABLE_REQUESTED, false);
        return 0;
    }

    // Modes other than discrete are stored as continuous, so the update has two cases to deal
    // with. A negative factor becomes 0, which pauses the collection: -1 is stored as 0, while 0.5
    // is stored as given.
    void CollectionProxySetTimeStep(CollectionProxyComponent* proxy, TimeStepMode mode, float factor)
    {
        proxy->m_TimeStepMode = mode == TIME_STEP_MODE_DISCRETE ? TIME_STEP_MODE_DISCRETE : TIME_STEP_MODE_CONTINUOUS;
        // NaN fails the comparison too and becomes 0: a step must be a number.
        proxy->m_TimeStepFactor = factor >= 0.0f ? factor : 0.0f;
    }

    // Changes which collection the next load takes. It is refused while a load is running or a
    // collection is held, because CollectionProxyGetPath must go on naming what is loaded. It is
    // also refused unless the proxy's resource is marked as excluded. A null path removes the
    // override and brings back the resource's own path.
    int32_t CollectionProxySetCollection(CollectionProxyComponent* proxy, const char* path)
    {
        if (HasState(proxy, PROXY_LOADING) || proxy->m_Preloader)
            return SET_COLLECTION_RESULT_LOADING;
        if (proxy->m_CollectionResource)
            return SET_COLLECTION_RESULT_ALREADY_LOADED;
        if (!proxy->m_Resource || !proxy->m_Resource->m_Desc || !proxy->m_Resource->m_Desc->m_Exclude)
            return SET_COLLECTION_RESULT_NOT_EXCLUDED;
        free(proxy->m_PathOverride);
        // The proxy keeps its own copy, allocated by strdup and released with free here, in
        // CompCollectionProxyDestroy or in CompCollectionProxyDeleteWorld.
        proxy->m_PathOverride = path ? strdup(path) : 0;
        return SET_COLLECTION_RESULT_OK;
    }

    // Searches the slots one by one and answers the hash of the path as CollectionProxyGetPath
    // gives it, override included and not canonicalized. The in-use test must come first, because
    // a free slot is all zeros and has no owner to ask. Zero means that no such proxy exists.
    uint64_t CollectionProxyFindPathHash(CollectionProxyWorld* world, uint64_t owner_id, uint16_t component_index)
    {
        for (uint32_t i = 0; i < world->m_Capacity; ++i)
        {
            CollectionProxyComponent* proxy = &world->m_Components[i];
            if (!HasState(proxy, PROXY_IN_USE) || GetInstanceId(proxy->m_Owner) != owner_id ||
                (proxy->m_IndexAndState & PROXY_COMPONENT_INDEX_MASK) != component_index)
                continue;
            return qeHashString64(CollectionProxyGetPath(proxy));
        }
        return 0;
    }

    // ------------------------------------------------------------------ component callbacks

    static Result CompCollectionProxyNewWorld(const CreateWorldParams* params)
    {
        CollectionProxyContext* context = (CollectionProxyContext*)params->m_Context;
        // The smaller limit decides: with 1024 possible instances and a configured maximum of 8,
        // the world gets 8 records.
        uint32_t capacity = params->m_MaxComponentInstances < context->m_MaxCollectionProxyCount ? params->m_MaxComponentInstances
                                                                                                 : context->m_MaxCollectionProxyCount;
        CollectionProxyWorld* world = new CollectionProxyWorld();
        world->m_Context = context;
        world->m_Capacity = capacity;
        // Zeroed memory matters: a slot without PROXY_IN_USE is what the loops over this array
        // take as free.
        world->m_Components = capacity ? (CollectionProxyComponent*)calloc(capacity, sizeof(CollectionProxyComponent)) : 0;
        world->m_FreeSlots.SetCapacity(capacity);
        // Slots are handed out from the low end first.
        for (uint32_t i = capacity; i > 0; --i)
            world->m_FreeSlots.Push(i - 1);
        *params->m_World = world;
        return RESULT_OK;
    }

    // Takes care of proxies that still exist when their world goes. An initialized collection gets
    // its final before its reference is released, since the objects must still be there to run it.
    static Result CompCollectionProxyDeleteWorld(const DeleteWorldParams* params)
    {
        CollectionProxyWorld* world = (CollectionProxyWorld*)params->m_World;
        for (uint32_t i = 0; i < world->m_Capacity; ++i)
        {
            CollectionProxyComponent* proxy = &world->m_Components[i];
            if (!HasState(proxy, PROXY_IN_USE))
                continue;
            free(proxy->m_PathOverride);
            if (proxy->m_Preloader)
                qeResource::DeletePreloader(proxy->m_Preloader);
            if (proxy->m_CollectionResource)
            {
                if (HasState(proxy, PROXY_INITIALIZED))
                    Final(CollectionProxyGetCollection(proxy));
                qeResource::Release(world->m_Context->m_Factory, proxy->m_CollectionResource);
            }
        }
        free(world->m_Components);
        delete world;
        return RESULT_OK;
    }

    static Result CompCollectionProxyCreate(const CreateComponentParams* params)
    {
        CollectionProxyWorld* world = (CollectionProxyWorld*)params->m_World;
        if (world->m_FreeSlots.Size() == 0)
        {
            LogBufferFullError("Collection proxy", "collection_proxy.max_count", world->m_Capacity);
            return RESULT_OUT_OF_RESOURCES;
        }
        // The free list is a stack, so the slot freed last is reused first.
        uint32_t slot = world->m_FreeSlots.Back();
        world->m_FreeSlots.Pop();
        CollectionProxyComponent* proxy = &world->m_Components[slot];
        // The slot may have been used before, and the zeros mean no resource, no preloader, no
        // override, no function and no state. The time step factor is the exception: 0 would
        // freeze the collection, so it starts at 1.
        memset(proxy, 0, sizeof(*proxy));
        proxy->m_TimeStepFactor = 1.0f;
        proxy->m_Resource = (CollectionProxyResource*)params->m_Resource;
        proxy->m_Owner = params->m_Instance;
        // The index is masked so that it cannot spill into the state bits that share the word.
        // Assigning the whole word also clears any other state.
        proxy->m_IndexAndState = ((uint32_t)params->m_ComponentIndex & PROXY_COMPONENT_INDEX_MASK) | PROXY_IN_USE;
        proxy->m_Context = world->m_Context;
        proxy->m_World = world;
        *params->m_UserData = (uintptr_t)proxy;
        return RESULT_OK;
    }

    // Ends whatever the proxy still has going and returns the slot. There is no final here; that
    // is the work of CompCollectionProxyFinal. A pending load is dropped without a reply, and its
    // function is given back to the script.
    static Result CompCollectionProxyDestroy(const DestroyComponentParams* params)
    {
        CollectionProxyWorld* world = (CollectionProxyWorld*)params->m_World;
        CollectionProxyComponent* proxy = (CollectionProxyComponent*)*params->m_UserData;
        if (proxy->m_Preloader)
            qeResource::DeletePreloader(proxy->m_Preloader);
        // Must come before the memset, which wipes the reference and the addresses it is returned
        // to.
        ReleaseFunctionRef(proxy);
        if (proxy->m_CollectionResource)
            qeResource::Release(world->m_Context->m_Factory, proxy->m_CollectionResource);
        free(proxy->m_PathOverride);
        uint32_t slot = (uint32_t)(proxy - world->m_Components);
        memset(proxy, 0, sizeof(*proxy));
        world->m_FreeSlots.Push(slot);
        *params->m_UserData = 0;
        return RESULT_OK;
    }

    // The owner's init: a collection that the owner's final finalized (a
    // collection that comes back after its replacement's init failed runs
    // its init again) is initialized again with it, before anything else of
    // it runs: its objects run their init before any update, input, reload
    // or message reaches them.
    static Result CompCollectionProxyInit(const InitComponentParams* params)
    {
        CollectionProxyComponent* proxy = (CollectionProxyComponent*)*params->m_UserData;
        // A level that a replacement built while the owner was going went
        // with it, without the name: it takes the name now, and an init the
        // proxy was asked for meanwhile ("init", "enable") runs.
        HCollection collection = CollectionProxyGetCollection(proxy);
        ReturnWithOwner(collection);
        if (!HasState(proxy, PROXY_FINALIZED_WITH_OWNER))
            return RESULT_OK;
        // Cleared before the checks below, so that whichever way this init ends, the request to
        // initialize again is used up.
        SetState(proxy, PROXY_FINALIZED_WITH_OWNER, false);
        // Not one that a replacement took down or that is under its own
        // final meanwhile (a final of its own replaced the owner's
        // collection): that replacement decides what runs.
        if (!proxy->m_CollectionResource || HasState(proxy, PROXY_INITIALIZED))
            return RESULT_OK;
        // One under its own init (a script of that init replaced the owner's
        // collection, and the owner came back when the replacement failed):
        // the final that the owner's final asked of it waits for that init,
        // and is called off. It runs on from that init, initialized.
        if (CallOffFinalAfterInit(collection))
        {
            SetState(proxy, PROXY_INITIALIZED, true);
            return RESULT_OK;
        }
        const HolderInitResult init = HolderInit(collection);
        // Nothing was initialized by this call, so the proxy must not claim it. A failed init is
        // different: the bit is set there as well, so that a final still follows, and the failure
        // is passed on to the owner's init.
        if (init == HOLDER_INIT_NONE)
            return RESULT_OK;
        SetState(proxy, PROXY_INITIALIZED, true);
        return init == HOLDER_INIT_FAILED ? RESULT_UNKNOWN_ERROR : RESULT_OK;
    }

    // Finalizes the collection along with its owner. The finalized-with-owner bit separates this
    // from a final asked for by message: CompCollectionProxyInit initializes again what was
    // finalized here, and leaves alone what a script finalized on purpose.
    static Result CompCollectionProxyFinal(const FinalComponentParams* params)
    {
        CollectionProxyComponent* proxy = (CollectionProxyComponent*)*params->m_UserData;
        FollowReplacedLevel(proxy);
        if (HasState(proxy, PROXY_INITIALIZED))
        {
            // Both bits are changed before Final, which runs scripts. If one of them asks this
            // proxy for a final, it is refused as not initialized and the objects are not
            // finalized twice.
            SetState(proxy, PROXY_INITIALIZED, false);
            SetState(proxy, PROXY_FINALIZED_WITH_OWNER, true);
            Final(CollectionProxyGetCollection(proxy));
        }
        // Until the owner's init comes again, a level that a replacement
        // builds goes with the owner, without the name.
        LeaveWithOwner(CollectionProxyGetCollection(proxy));
        return RESULT_OK;
    }

    // Until this bit is set the update skips the proxy, so an asynchronous load makes no progress
    // and an unload is not announced.
    static Result CompCollectionProxyAddToUpdate(const AddToUpdateParams* params)
    {
        SetState((CollectionProxyComponent*)*params->m_UserData, PROXY_ADDED_TO_UPDATE, true);
        return RESULT_OK;
    }

    // Announces a finished unload to whoever asked for it: a native callback if there is one,
    // otherwise proxy_unloaded to the sender of the request. With neither, for example after a
    // native unload without a callback, nothing is sent.
    static void NotifyUnloaded(CollectionProxyComponent* proxy)
    {
        // Cleared before the callback, which may load or unload again. A new unload sets the bit
        // once more and is announced by a later update.
        SetState(proxy, PROXY_UNLOAD_NOTIFY_PENDING, false);
        if (proxy->m_NativeCallback)
        {
            proxy->m_NativeCallback(CollectionProxyGetPath(proxy), 0, proxy->m_NativeUserData);
            return;
        }
        if (!qeMessage::SocketExists(proxy->m_UnloadNotifyURL.m_Socket))
            return;
        qeMessage::URL self;
        // The sender is worked out now from the owner, since the unload request's own receiver
        // address was not kept.
        GetProxyURL(proxy, &self);
        qeMessage::Result post = qeMessage::Post(&self, &proxy->m_UnloadNotifyURL, Ids().m_ProxyUnloaded, 0, 0, 0, 0, 0, 0);
        if (post != qeMessage::RESULT_OK)
            qeLogWarning("proxy_unloaded could not be posted: %d", (int)post);
    }

    // Takes each proxy through up to three steps in order: finish a pending load, update the
    // collection if it is enabled, announce an unload. A collection that fails its update turns
    // the result into an error, but the remaining proxies still run.
    static Result CompCollectionProxyUpdate(const UpdateComponentsParams* params, UpdateComponentsResult*)
    {
        CollectionProxyWorld* world = (CollectionProxyWorld*)params->m_World;
        Result result = RESULT_OK;
        for (uint32_t i = 0; i < world->m_Capacity; ++i)
        {
            CollectionProxyComponent* proxy = &world->m_Components[i];
            if (!HasState(proxy, PROXY_IN_USE) || !HasState(proxy, PROXY_ADDED_TO_UPDATE))
                continue;

            if (proxy->m_Preloader)
            {
                qeResource::Result load = qeResource::UpdatePreloader(proxy->m_Preloader, PreloadComplete, proxy, PRELOADER_TIME_BUDGET);
                if (load != qeResource::RESULT_PENDING)
                {
                    // The preloader is deleted and its field cleared before LoadComplete, because
                    // a native callback may start another load there, which would be refused as
                    // already being loaded while the field is set.
                    qeResource::DeletePreloader(proxy->m_Preloader);
                    proxy->m_Preloader = 0;
                    // A root that never loaded did not reach the completion
                    // function, which logs a failed get itself.
                    if (load != qeResource::RESULT_OK && !proxy->m_CollectionResource)
                        qeLogError("The collection %s could not be loaded.", CollectionProxyGetPath(proxy));
                    // Both parts are needed: the preloader must have succeeded and the proxy must
                    // hold its reference. Any other outcome is reported as the one general error
                    // code.
                    LoadComplete(proxy, load == qeResource::RESULT_OK && proxy->m_CollectionResource ? 0 : RESULT_UNKNOWN_ERROR);
                }
            }

            if (proxy->m_CollectionResource)
            {
                bool requested = HasState(proxy, PROXY_ENABLE_REQUESTED);
                // The point where a request takes effect. The copy is made before the collection's
                // update, so the update, post-update and render of one frame see the same value.
                SetState(proxy, PROXY_ENABLED, requested);
                if (requested)
                {
                    // A copy, because the time values are changed for this collection alone. The
                    // owner's context must stay as it is for the other proxies. The scale is
                    // multiplied, so nested proxies add up: 0.5 inside 0.5 runs at 0.25.
                    UpdateContext context = *params->m_UpdateContext;
                    const float frame_dt = params->m_UpdateContext->m_DT;
                    const float factor = proxy->m_TimeStepFactor;
                    context.m_TimeScale *= factor;
                    if (proxy->m_TimeStepMode == TIME_STEP_MODE_CONTINUOUS)
                    {
                        // The step itself is scaled: at a factor of 0.5 and a frame of 16 ms the
                        // collection steps 8 ms each frame. The accumulator is emptied so that a
                        // later switch to discrete mode starts from nothing.
                        context.m_DT = factor * frame_dt;
                        proxy->m_AccumulatedTime = 0.0f;
                    }
                    else
                    {
                        // Whole frame steps are handed out as soon as enough time has been saved
                        // up. At a factor of 0.25 and a frame of 16 ms, the sum goes 4, 8, 12, 16:
                        // three updates get a step of 0, and the fourth gets 16 and leaves 0.
                        proxy->m_AccumulatedTime += factor * frame_dt;
                        if (proxy->m_AccumulatedTime >= frame_dt)
                        {
                            context.m_DT = frame_dt;
                            // The remainder is kept, so uneven factors average out: at 0.75 and 16
                            // ms the sums are 12, then 24 with 8 left, then 20 with 4 left, then
                            // 16 with 0 left, which makes three steps in four frames.
                            proxy->m_AccumulatedTime -= frame_dt;
                        }
                        else
                        {
                            // The collection is still updated, with a step of zero, so the frames
                            // in between are not skipped altogether.
                            context.m_DT = 0.0f;
                        }
                    }
                    if (!Update(CollectionProxyGetCollection(proxy), &context))
                        result = RESULT_UNKNOWN_ERROR;
                }
                else
                {
                    // A disabled collection forgets its saved time, so enabling it again does not
                    // begin with a step left over from before.
                    proxy->m_AccumulatedTime = 0.0f;
                }
            }

            // Outside the block above on purpose, since the resource is already gone when an
            // unload has to be announced.
            if (HasState(proxy, PROXY_UNLOAD_NOTIFY_PENDING))
                NotifyUnloaded(proxy);
        }
        return result;
    }

    static Result CompCollectionProxyRender(const RenderComponentsParams* params)
    {
        CollectionProxyWorld* world = (CollectionProxyWorld*)params->m_World;
        Result result = RESULT_OK;
        for (uint32_t i = 0; i < world->m_Capacity; ++i)
        {
            CollectionProxyComponent* proxy = &world->m_Components[i];
            // Tests the enabled bit and not the request, so a collection enabled since the last
            // update is not drawn before it has been updated once. A failure is remembered and the
            // loop goes on to the other proxies.
            if (HasState(proxy, PROXY_IN_USE) && proxy->m_CollectionResource && HasState(proxy, PROXY_ENABLED) &&
                !Render(CollectionProxyGetCollection(proxy)))
                result = RESULT_UNKNOWN_ERROR;
        }
        return result;
    }

    static Result CompCollectionProxyPostUpdate(const PostUpdateComponentsParams* params)
    {
        CollectionProxyWorld* world = (CollectionProxyWorld*)params->m_World;
        Result result = RESULT_OK;
        for (uint32_t i = 0; i < world->m_Capacity; ++i)
        {
            CollectionProxyComponent* proxy = &world->m_Components[i];
            // Uses the same condition as rendering, so post-update runs for the collections that
            // the preceding update found enabled.
            if (HasState(proxy, PROXY_IN_USE) && proxy->m_CollectionResource && HasState(proxy, PROXY_ENABLED) &&
                !PostUpdate(CollectionProxyGetCollection(proxy)))
                result = RESULT_UNKNOWN_ERROR;
        }
        return result;
    }

    // Turns messages into the calls above. Unload, init, final, enable and disable answer
    // RESULT_OK even when they are refused, because the refusal has been logged there. A load
    // passes its failure on as an error. Ids that the proxy does not know are ignored.
    static Result CompCollectionProxyOnMessage(const ComponentMessageParams* params)
    {
        CollectionProxyWorld* world = (CollectionProxyWorld*)params->m_World;
        CollectionProxyComponent* proxy = (CollectionProxyComponent*)*params->m_UserData;
        qeMessage::Message* message = params->m_Message;
        const ProxyMessageIds& ids = Ids();
        const uint64_t id = message->m_Id;

        // Recognized by its descriptor and not by its id, since the data is read as that struct.
        // The size is checked before the cast so that a short message is not read past its end.
        if (message->m_Descriptor == qeGameSystemYDF::SetTimeStep::m_YDFDescriptor)
        {
            if (message->m_DataSize < sizeof(qeGameSystemYDF::SetTimeStep))
            {
                LogMessageError(message, "The set_time_step message is too small (%u bytes).", message->m_DataSize);
                return RESULT_OK;
            }
            const qeGameSystemYDF::SetTimeStep* step = (const qeGameSystemYDF::SetTimeStep*)message->m_Data;
            CollectionProxySetTimeStep(proxy, step->m_Mode != 0 ? TIME_STEP_MODE_DISCRETE : TIME_STEP_MODE_CONTINUOUS, step->m_Factor);
            return RESULT_OK;
        }
        if (id == ids.m_Load || id == ids.m_AsyncLoad || id == ids.m_AsyncLoadAndInit)
        {
            const bool with_function = id == ids.m_AsyncLoadAndInit;
            // The request carries its function as context reference + 2.
            uint32_t function_ref = with_function ? (uint32_t)message->m_UserData1 : 0;
            if (function_ref)
            {
                // The function is this proxy's alone: further proxies of a
                // game object the request was addressed to load without it.
                qeGameObject::TakeRequestCallback(message);
                ((qeMessage::Message*)message)->m_UserData1 = 0;
            }
            // This request's own function is refused and released, while the function of the load
            // already running stays with the proxy and is answered when that load ends.
            if (proxy->m_FunctionRef && proxy->m_Preloader)
            {
                RefuseLoad(proxy, message, function_ref, &message->m_Sender, &message->m_Receiver, "already being loaded", 0,
                           RESULT_UNKNOWN_ERROR);
                return RESULT_OK;
            }
            // The null callback and user data mark the load as requested by message, so
            // LoadComplete answers by message. "load" finishes within this call; the two async ids
            // differ in whether a function came along, which decides between proxy_loaded and
            // initializing at once.
            int32_t result = StartCollectionProxyLoad(world->m_Context, proxy, 0, 0, &message->m_Sender, &message->m_Receiver, message,
                                                      function_ref, id != ids.m_Load);
            return result == 0 ? RESULT_OK : RESULT_UNKNOWN_ERROR;
        }
        if (id == ids.m_Unload)
            CollectionProxyUnload(world->m_Context, proxy, 0, 0, message);
        else if (id == ids.m_Init)
            CollectionProxyInit(proxy, message);
        else if (id == ids.m_Final)
            CollectionProxyFinal(proxy, message);
        else if (id == ids.m_Enable)
            CollectionProxyEnable(proxy, message);
        else if (id == ids.m_Disable)
            CollectionProxyDisable(proxy, message);
        else if (id == ids.m_ResetTimeStep)
            CollectionProxySetTimeStep(proxy, TIME_STEP_MODE_CONTINUOUS, 1.0f);
        return RESULT_OK;
    }

    // Passes input down to an enabled collection, one action at a time. Failure to dispatch counts
    // as ignored, so the action goes on to others in the parent.
    static InputResult CompCollectionProxyOnInput(const ComponentInputParams* params)
    {
        CollectionProxyComponent* proxy = (CollectionProxyComponent*)*params->m_UserData;
        if (!proxy->m_CollectionResource || !HasState(proxy, PROXY_ENABLED))
            return INPUT_RESULT_IGNORED;
        // The child's dispatch clears a consumed record; it works on a copy so
        // that the parent's dispatch decides what happens to its own.
        ScriptInputAction action = *params->m_InputAction;
        if (DispatchInput(CollectionProxyGetCollection(proxy), &action, 1) != RESULT_OK)
            return INPUT_RESULT_IGNORED;
        // The flag is read from the copy, where the child's dispatch left it. This is how a script
        // in the child collection stops the parent from passing the action further.
        return (action.m_Flags & INPUT_ACTION_CONSUMED) ? INPUT_RESULT_CONSUMED : INPUT_RESULT_IGNORED;
    }

    // Besides the callbacks, the type is set to keep a user-data word per component. The callbacks
    // depend on it, because that word is their way from a component to its record.
    void SetupCollectionProxyComponentType(ComponentType* type, CollectionProxyContext* context)
    {
        type->SetContext(context);
        type->SetUpdateOrder(PROXY_UPDATE_ORDER);
        type->SetStoresComponentUserData(true);
        type->SetRequiresWorldTransforms(false);
        type->SetNewWorldFunction(CompCollectionProxyNewWorld);
        type->SetDeleteWorldFunction(CompCollectionProxyDeleteWorld);
        type->SetCreateFunction(CompCollectionProxyCreate);
        type->SetDestroyFunction(CompCollectionProxyDestroy);
        type->SetInitFunction(CompCollectionProxyInit);
        type->SetFinalFunction(CompCollectionProxyFinal);
        type->SetAddToUpdateFunction(CompCollectionProxyAddToUpdate);
        type->SetUpdateFunction(CompCollectionProxyUpdate);
        type->SetRenderFunction(CompCollectionProxyRender);
        type->SetPostUpdateFunction(CompCollectionProxyPostUpdate);
        type->SetOnMessageFunction(CompCollectionProxyOnMessage);
        type->SetOnInputFunction(CompCollectionProxyOnInput);
    }

    // ------------------------------------------------------------------ registration

    static Result CompCollectionProxyCreateType(const ComponentTypeCreateContext* context, ComponentType* type)
    {
        // Owned by the component type and deleted in CompCollectionProxyDestroyType. The worlds
        // and the proxies keep plain pointers to it, so they have to be gone before the type is.
        CollectionProxyContext* proxy_context = new CollectionProxyContext();
        proxy_context->m_Factory = context->m_Factory;
        proxy_context->m_MaxCollectionProxyCount =
            GetComponentMaxCount(context->m_Config, "collection_proxy.max_count", DEFAULT_COLLECTION_PROXY_MAX_COUNT);
        SetupCollectionProxyComponentType(type, proxy_context);
        return RESULT_OK;
    }

    static Result CompCollectionProxyDestroyType(const ComponentTypeCreateContext*, ComponentType* type)
    {
        delete (CollectionProxyContext*)type->GetContext();
        type->SetContext(0);
        return RESULT_OK;
    }

    static ComponentTypeDescriptor g_CollectionProxyComponentTypeDescriptor;

    void RegisterCollectionProxyComponentType()
    {
        // Linking the descriptor twice would make the list a loop.
        static bool registered = false;
        if (registered)
            return;
        registered = true;
        AddComponentTypeDescriptor(&g_CollectionProxyComponentTypeDescriptor, PROXY_TYPE_NAME, CompCollectionProxyCreateType,
                                   CompCollectionProxyDestroyType);
    }
}
