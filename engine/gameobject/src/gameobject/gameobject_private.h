#pragma once
// The records behind the game-object handles and the internal operations that
// the rest of the game-object library (resources, scripts, spawning) uses on
// them. Nothing outside engine/gameobject includes this header, except the
// benchmark.
#include <stdint.h>
#include <qesdk/gameobject/component.h>
#include <qesdk/gameobject/gameobject.h>
#include <qesdk/gameobject/gameobject_update.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/hashtable.h>
#include <qesdk/ylib/message.h>
#include <qesdk/ylib/mutex.h>
#include <qesdk/ylib/vmath.h>
#include <ylib/index_pool.h>

namespace qeResource
{
    struct ResourceReloadedParams;
}

namespace qeGameObject
{
    // One component entry of a prototype ("goc" resource).
    struct PrototypeComponent
    {
        uint64_t       m_Id;            // hash of the component id
        uint64_t       m_ResourceId;    // path hash of the component resource
        ComponentType* m_Type;          // the registered type of the resource's type
        uint32_t       m_TypeIndex;
        void*          m_Resource;      // one reference held by the prototype
        float          m_Position[3];
        float          m_Rotation[4];
        float          m_Scale[3];
        PropertySet    m_PropertySet;
    };

    // A game-object prototype: the components every instance made from it gets.
    struct Prototype
    {
        PrototypeComponent* m_Components;
        uint32_t            m_ComponentCount;
        qeArray<void*>      m_PropertyResources;
        // A previous list: the components that a recreate swapped out of the
        // live prototype m_Live, which kept its address and took the new ones
        // (SwapPrototypeComponents). Null for a live prototype. Every record
        // made from these components stands on this list from the swap on
        // (so that its user-data words and its m_Prototype always agree) until
        // it is rebuilt or freed: m_Users counts them, and the factory's
        // destroy leaves the list to the last of them (res_gameobject.cpp).
        // m_Live is read only for records in a slot, which hold a reference
        // to the live prototype.
        Prototype*          m_Live;
        uint32_t            m_Users;
        uint32_t            m_Released;             // the factory destroyed it while records stood on it
    };

    // The prototype of instances made without one: no components. Never
    // released through the factory.
    extern Prototype g_EmptyPrototype;

    // One game-object instance. The user-data words follow the record in the
    // same allocation (see GetUserData).
    struct alignas(16) Instance
    {
        qeVMath::Transform m_Transform;
        qeVMath::Vector3   m_EulerRotation;
        qeVMath::Vector3   m_PrevEulerRotation;
        // The component list that the user-data words were made for: the
        // live prototype, or a previous list of it (StandRecordOn).
        Prototype*         m_Prototype;
        // A record of no components that a failed rebuild left (it stands on
        // g_EmptyPrototype): the live prototype it was to be rebuilt from,
        // whose reference its collection keeps until it goes
        // (KeepPrototypeReference). The next replacement of that prototype
        // rebuilds it as it does the prototype's other objects.
        Prototype*         m_EmptiedFrom;
        uint32_t           m_ReservedIndex;
        uint32_t           m_Version;
        uint64_t           m_Identifier;
        qeHashState64      m_PathHashState;
        uint32_t           m_Depth : 8;
        uint32_t           m_Initialized : 1;
        uint32_t           m_Bone : 1;
        uint32_t           m_Generated : 1;
        uint32_t           m_ToBeDeleted : 1;
        uint32_t           m_ToBeAdded : 1;
        uint32_t           m_ToBeInitialized : 1;
        // Rebuilt while the record it replaced had a script running: its
        // init waits until that record's final ran (DestroyRetiredInstances).
        uint32_t           m_InitPending : 1;
        // Its final ran and no init since (its collection was finalized, and
        // may come back): no callback reaches it until that init.
        uint32_t           m_Finalized : 1;
        uint32_t           m_Pad : 16;
        uint32_t           m_Parent;
        uint32_t           m_Index;
        uint32_t           m_LevelIndex;
        uint32_t           m_NextToDelete;
        uint32_t           m_NextToAdd;
        uint32_t           m_SiblingIndex;
        uint32_t           m_FirstChildIndex;
        uint32_t           m_ComponentInstanceUserDataCount;
        // Script callbacks of the instance's components, and walks that call
        // its components (ComponentWalk), on the stack (EnterInstanceScript):
        // a record that has any is never freed, only retired (see
        // ReloadInstance).
        uint32_t           m_RunningScripts;
        // The walk of its components' inits on the stack (InitComponents),
        // or null: a final meanwhile reaches only the components whose init
        // was called, and ends that walk.
        struct InitWalk*   m_InitWalk = nullptr;
    };

    // One walk of an object's component inits: how many of its components
    // (in prototype order) had their init called, and whether a final of the
    // object (or a new walk of its inits) came meanwhile, which ends it.
    struct InitWalk
    {
        uint32_t m_Called = 0;
        bool     m_Ended = false;
    };

    inline uintptr_t* GetUserData(Instance* instance)
    {
        return (uintptr_t*)(instance + 1);
    }

    // One entry of the register's slot table.
    struct CollectionSlot
    {
        Collection* m_Collection;       // null while free
        uint32_t    m_InstanceVersion;  // last instance version handed out in this slot
        uint16_t    m_Version;          // slot version, new each time the slot is taken
        uint16_t    m_NextFree;         // next free slot; 0xFFFF at the end or while taken
    };

    const uint16_t INVALID_SLOT = 0xFFFF;

    struct Register
    {
        uint32_t                   m_ComponentTypeCount;
        ComponentType              m_ComponentTypes[MAX_COMPONENT_TYPES];
        uint16_t                   m_ComponentTypesOrder[MAX_COMPONENT_TYPES];
        qeMutex::Mutex             m_Mutex;                 // collection list and slot table; recursive
        qeArray<Collection*>       m_Collections;           // creation order
        qeArray<CollectionSlot>    m_CollectionRegistry;
        uint16_t                   m_FreeCollectionSlot;
        uint32_t                   m_DefaultCapacity;
        uint32_t                   m_DefaultInputStackCapacity;
        qeExtension::ContextTable* m_ContextTable;
        // Collections in LIFE_RETIRED and LIFE_FINALIZING, and only those
        // (collection_life.cpp): withdrawn, finalized and deleted by
        // PostUpdateRegister once idle.
        qeArray<Collection*>       m_RetiredCollections;
    };

    // A collection's life across replacements of its resource; each change
    // is one function of collection_life.cpp, which says what runs in each
    // state, where posts go and what is freed (docs/engine.md has the table).
    enum CollectionLife : uint8_t
    {
        LIFE_RUNNING,      // in the register under its name (initialized or not)
        LIFE_WAITING,      // in the register; its init waits for the final of a retired collection
        LIFE_WITHDRAWN,    // out of the register while a replacement runs, or built for an owner on its way out; comes back or goes
        LIFE_RETIRED,      // withdrawn and in use: on the register's retired list until the post-update finds it idle
        LIFE_FINALIZING,   // retired, its final under way at the post-update (still on the list)
        LIFE_DELETING,     // DeleteCollection under way: that deletion frees it
    };

    // Instance records with fewer user-data words than this are recycled.
    const uint32_t RECYCLED_RECORD_SIZES = 8;

    struct Collection
    {
        qeResource::HFactory           m_Factory;
        HRegister                      m_Register;
        HCollection                    m_HCollection;
        void*                          m_ComponentWorlds[MAX_COMPONENT_TYPES];
        qeArray<Instance*>             m_Instances;          // size = capacity
        qeIndexPool<uint32_t>          m_InstanceIndices;
        qeArray<uint32_t>              m_LevelIndices[MAX_HIERARCHICAL_DEPTH];
        qeArray<qeVMath::Matrix4>      m_WorldTransforms;    // size = capacity
        qeHashTable<uint64_t, HInstance> m_IDToInstance;
        qeArray<HInstance>             m_InputFocusStack;
        qeArray<uint64_t>              m_DynamicResources;   // guarded by m_Mutex
        uint64_t                       m_NameHash;
        uint64_t                       m_ComponentSocket;
        uint64_t                       m_FrameSocket;
        qeMutex::Mutex                 m_Mutex;              // m_DynamicResources, m_ReservedIndexPool, m_GenCollectionCounter
        int32_t                        m_GenCollectionCounter;
        qeIndexPool<uint32_t>          m_ReservedIndexPool;
        uint32_t                       m_InstancesToDeleteHead;
        uint32_t                       m_InstancesToDeleteTail;
        uint32_t                       m_InstancesToAddHead;
        uint32_t                       m_InstancesToAddTail;
        float                          m_FixedAccumTime;
        uint32_t                       m_InUpdate : 1;
        uint32_t                       m_ToBeDeleted : 1;
        uint32_t                       m_DirtyTransforms : 1;
        uint32_t                       m_Initialized : 1;
        uint32_t                       m_FirstUpdate : 1;
        // Rendered this frame: the render list reads its component worlds
        // until the frame is drawn, so it is deleted no sooner than the
        // register's post-update, which clears the mark.
        uint32_t                       m_Drawn : 1;
        // Its OnResourceReloaded is registered with the factory: from
        // InitCollection until DetachCollection, also while it is withdrawn.
        uint32_t                       m_ReloadCallback : 1;
        // Its property resources are its own to unload when it is deleted
        // (its resource let it go: DropCollection).
        uint32_t                       m_UnloadProperties : 1;
        // Its Init is on the stack: a Final asked for meanwhile waits for it
        // (m_FinalAsked), and runs once the init is over.
        uint32_t                       m_InInit : 1;
        uint32_t                       m_FinalAsked : 1;
        // Its held posts were taken out of its sockets while it ran (not
        // while it waited): kept only for it to come back to (a replacement
        // that failed), and let go without a report otherwise, as what a
        // replaced running collection's sockets held always went with it.
        uint32_t                       m_HeldWhileRunning : 1;
        // Its Final is on the stack (a final callback may take down or bring
        // back the collection that holds it): nothing initializes it again
        // under that walk (HolderInit).
        uint32_t                       m_InFinal : 1;
        // What holds it (a collection proxy's game object) ran its final
        // and has not come back (LeaveWithOwner, ReturnWithOwner): a
        // replacement that does not initialize the collection it builds
        // builds one that goes with that owner, without the name
        // (GoWithOwner).
        uint32_t                       m_OwnerGoing : 1;
        // Its final ran (what holds it finalized it: a collection proxy's
        // final, its owner's) and no init since, or it was built in place of
        // such a collection: only what holds it initializes it (HolderInit),
        // not the final of a retired collection it replaced, and a
        // replacement of it builds one that waits for that init
        // (WaitForInit), so that nothing of it runs before.
        uint32_t                       m_AwaitsHolderInit : 1;
        // Where the collection is in its life across replacements
        // (collection_life.cpp).
        CollectionLife                 m_Life;
        CollectionLife                 m_LifeBeforeWithdrawal;   // RUNNING or WAITING: what it comes back as
        // Walks of the collection on the stack (CollectionWalk,
        // ComponentWalk): the collection is not deleted under them
        // (IsCollectionBusy), and no record that leaves its slot meanwhile
        // is freed before the last of them ends (m_LeftRecords).
        uint32_t                       m_Walks;

        // Records of deleted instances kept for the next instances of the
        // same size, by user-data word count (gameobject_instance.cpp).
        Instance*                      m_RecycledRecords[RECYCLED_RECORD_SIZES];

        // Collection resources ("collectionc", res_collection.cpp): the
        // resource's holder of this collection's handle, null when no
        // resource owns the collection (or once it let the collection go),
        // and the resources that its property values name.
        HCollection*                   m_ResourceHolder;
        qeArray<void*>                 m_PropertyResources;
        // A collection that a replacement withdrew: its name (to come back
        // under when the replacement fails) and the collection that took its
        // place behind the resource, which its scripts' addresses reach
        // (0: none; a stale handle once that one is gone).
        char*                          m_WithdrawnName;
        HCollection                    m_ReplacedBy;
        // What was posted to the collection and not dispatched yet, taken
        // out of its sockets when it was withdrawn (component socket, then
        // frame socket). Held while it waited for its init: they go to the
        // collection that takes its place, back to it when it comes back,
        // and are reported when it is deleted with them. Held while it ran
        // (m_HeldWhileRunning): back to it when it comes back, else let go
        // (collection_life.cpp).
        qeArray<qeMessage::Message*>   m_HeldPosts[2];
        // What was posted to objects of the collection that have not run
        // their init while the collection dispatched (a record rebuilt while
        // its old script ran waits for that script's final): taken out of
        // the dispatch, posted again once the object's init ran, reported
        // where the object goes first (collection_life.cpp).
        qeArray<qeMessage::Message*>   m_PostsAwaitingInit;

        // Records that a prototype reload replaced while a script of theirs
        // ran: finalized and destroyed at the next post-update (or with the
        // collection), with the previous prototype they were made from.
        qeArray<Instance*>             m_RetiredInstances;

        // Records that left their slot (rebuilt or deleted, components
        // gone) while a walk of the collection ran: kept as they were until
        // the last walk ends (LeaveWalk), so that a walk that took one finds
        // it out of its slot instead of reading freed memory, and no new
        // instance is given its memory meanwhile (a kept record of a deleted
        // instance could otherwise stand in the same slot again).
        qeArray<Instance*>             m_LeftRecords;
    };

    void FreeLeftRecords(Collection* collection);   // frees (or recycles) m_LeftRecords

    inline void EnterWalk(Collection* collection)
    {
        ++collection->m_Walks;
    }

    inline void LeaveWalk(Collection* collection)
    {
        if (--collection->m_Walks == 0 && !collection->m_LeftRecords.Empty())
            FreeLeftRecords(collection);
    }

    // Counts a walk over the collection (init, update, post-update, input,
    // a reload) for as long as the scope lasts. A walk that holds records
    // across callbacks checks that each is still in its slot before it uses
    // it: a callback may rebuild or delete any instance of the collection.
    struct CollectionWalk
    {
        Collection* m_Collection;
        explicit CollectionWalk(Collection* collection) : m_Collection(collection) { EnterWalk(collection); }
        ~CollectionWalk() { LeaveWalk(m_Collection); }
        CollectionWalk(const CollectionWalk&) = delete;
        CollectionWalk& operator=(const CollectionWalk&) = delete;
    };

    // A walk over the components of one record that calls into them (init,
    // final, messages, input, reloads), counted as a walk of its collection
    // too (message dispatch and finals also run outside the collection's
    // walks). A callback may rebuild the instance (a script that replaces
    // its object's prototype): the walk keeps the record it started on,
    // which the rebuild then retires rather than frees, and the component
    // list and count that record was made from, which its retired prototype
    // keeps.
    struct ComponentWalk
    {
        Collection*               m_Collection;
        Instance*                 m_Instance;
        const PrototypeComponent* m_Components;
        uint32_t                  m_Count;
        ComponentWalk(Collection* collection, Instance* instance)
            : m_Collection(collection), m_Instance(instance), m_Components(instance->m_Prototype->m_Components),
              m_Count(instance->m_Prototype->m_ComponentCount)
        {
            ++instance->m_RunningScripts;
            EnterWalk(collection);
        }
        ~ComponentWalk()
        {
            --m_Instance->m_RunningScripts;
            LeaveWalk(m_Collection);
        }
        ComponentWalk(const ComponentWalk&) = delete;
        ComponentWalk& operator=(const ComponentWalk&) = delete;
    };

    extern HRegister g_Register;
    extern qeScript::HContext g_ScriptContext;
    extern const uint64_t UNNAMED_IDENTIFIER;   // hash of "__unnamed__"

    // Register and collections (gameobject.cpp)
    HCollection RegisterCollection(HRegister regist, Collection* collection);   // takes a slot; 0 when all are taken
    void        UnregisterCollection(HRegister regist, HCollection handle);     // frees the slot of a live handle
    Collection* GetCollectionByHandle(HCollection handle);                      // null when stale
    uint32_t    GetCollectionSlotIndex(const Collection* collection);           // low 16 bits of its handle
    Result      InitCollection(Collection* collection, const char* name);       // sockets, reload callback, collection list
    // Finalizes, empties and frees the collection; one that is busy is
    // marked and deleted by the post-update instead (PostponeDeletion).
    void        DeleteCollection(Collection* collection);
    void        DestroyCollection(Collection* collection);                     // the same at once, busy or not (teardown)
    void        DetachCollection(Collection* collection);                       // withdrawn (below), and its slot freed

    void        DeleteWorlds(Collection* collection);
    void        ReleaseRuntimeResources(Collection* collection);
    bool        IsCollectionInitialized(Collection* collection);
    // Something of the collection is on the stack: one of its walks (init,
    // update, post-update, input) or a script of one of its instances.
    bool        IsCollectionBusy(Collection* collection);
    // Busy, or rendered in the frame being drawn: deleting it now would free
    // what a step under way reads, so it is retired instead.
    bool        IsCollectionInUse(Collection* collection);

    // A collection's life across replacements (collection_life.cpp): one
    // function per change of its CollectionLife, and the questions that
    // every entry point asks before it calls into a collection's objects.
    //
    // Whether the engine may call into the collection's objects now (its
    // update and post-update, the dispatch of its sockets, input): only a
    // running one; what a running one's objects take then depends on each
    // (ObjectRanInit).
    bool        MayCallObjects(const Collection* collection);
    // Whether the object ran its init (and maybe its final since): one that
    // has not is given no callback; posts to it wait for its init
    // (HoldPostForObjectInit), input passes it by.
    inline bool ObjectRanInit(const Instance* instance) { return instance->m_Initialized || instance->m_Finalized; }
    // Whether it owes its init: waiting, or withdrawn from waiting (gone
    // with its owner), to come back waiting.
    inline bool OwesInit(const Collection* collection)
    {
        return collection->m_Life == LIFE_WAITING ||
               (collection->m_Life == LIFE_WITHDRAWN && collection->m_LifeBeforeWithdrawal == LIFE_WAITING);
    }
    // RUNNING -> WAITING: it owes its init. Built by a replacement of a busy
    // collection, or of one that awaits the init of what holds it
    // (`holder_init`: that init is the one it waits for); or asked to init
    // by what holds it while that init cannot run (HolderInit).
    void        WaitForInit(Collection* collection, bool holder_init);
    // WAITING -> RUNNING: its init starts (Init calls it). Ends any wait for
    // what holds it.
    void        StartInit(Collection* collection);
    // Its final ran (Final calls it): only what holds it initializes it
    // again (m_AwaitsHolderInit). A waiting one stays waiting: it still owes
    // its init, and what is posted to it waits for that init.
    void        FinishFinal(Collection* collection);
    // Whether a waiting collection's init may run now: nothing it waits for
    // is left (the final of a retired collection it replaced other than
    // `finished`, the init of what holds it, its owner's return).
    bool        IsInitDue(Collection* collection, Collection* finished);
    // What holds the collection (a collection proxy: its "init", "enable",
    // its owner's init after that owner's final) initializes it: at once, or
    // where its init cannot run yet (it waits for the final of a retired
    // collection it replaced, or its owner is away) it waits for that
    // (WAITING, or WITHDRAWN to come back WAITING), and runs once it is over.
    HolderInitResult HolderInit(Collection* collection);
    // Posts to an object that has not run its init, taken out of the
    // dispatch of its collection: posted again once it ran its init
    // (ReleasePostsForObjectInit, after InitComponents), reported where it
    // goes first (DropPostsForObjectInit).
    void        HoldPostForObjectInit(Collection* collection, qeMessage::Message* message);
    void        ReleasePostsForObjectInit(Collection* collection, Instance* instance);
    void        DropPostsForObjectInit(Collection* collection, Instance* instance);   // null: every one
    // RUNNING or WAITING -> WITHDRAWN: out of the register's list, its
    // sockets gone, so that another collection can take its name; it keeps
    // its slot, so that the handles of its instances stay valid until it is
    // deleted, and its reload callback, so that its components are told of
    // what is replaced until they go (its objects are not rebuilt
    // meanwhile: OnResourceReloaded). What waited in the sockets of a
    // waiting collection (or of one finalized while it waited) is held
    // (m_HeldPosts), not dropped.
    void        WithdrawCollection(Collection* collection);
    // RUNNING (or WAITING, built in place of one finalized) -> WITHDRAWN at
    // once, for a collection that a replacement of one whose owner is going
    // built, not initialized (m_OwnerGoing): it never takes the name, so
    // nothing reaches it or runs in it, and it goes with its resource
    // (retired when that lets it go), unless its owner comes back
    // (ComeBackWithOwner).
    void        GoWithOwner(Collection* collection);
    // Its owner came back (ReturnWithOwner): one that GoWithOwner withdrew
    // takes its name (WITHDRAWN -> RUNNING, or WAITING where it waited) and
    // its objects whose prototype was replaced meanwhile are rebuilt; its
    // owner no longer goes. One whose name another collection took stays
    // withdrawn, with that owner.
    void        ComeBackWithOwner(Collection* collection);
    // The withdrawn collection's scripts, and those of the retired
    // collections that reached it, reach `replacement` from now on; what it
    // held for its init goes to `replacement`'s sockets.
    void        SetReplacement(Collection* withdrawn, HCollection replacement);
    // WITHDRAWN or FINALIZING -> RUNNING: back in the register under `name`
    // (InitCollection), off the retired list, its held posts back in its
    // sockets. False when its sockets cannot be made (it stays withdrawn).
    bool        BringCollectionBack(Collection* collection, const char* name);
    // WITHDRAWN (or RUNNING, withdrawn first) -> RETIRED: on the retired
    // list until the first PostUpdateRegister that finds it idle finalizes
    // it (FinalizeRetiredCollection) and deletes it with its property
    // resources. One whose deletion is under way is left to it.
    void        RetireCollection(Collection* collection);
    // A collection that its resource let go (res_collection.cpp): deleted
    // with its property resources, or retired while it is in use.
    void        DropCollection(Collection* collection);
    // A deletion asked for while the collection is busy: marked for the
    // post-update (a withdrawn one retired).
    void        PostponeDeletion(Collection* collection);
    // RETIRED -> FINALIZING: taken by the post-update for its final.
    void        BeginFinalizing(Collection* collection);
    // Any -> DELETING: off the retired list; what it held for its init, and
    // what its sockets hold for an init it never ran, is reported and
    // dropped (DeleteCollection calls it).
    void        BeginDeleting(Collection* collection);
    // Finalizes and deletes the idle retired collections (every one with
    // `even_busy`, when everything goes).
    void        DeleteRetiredCollections(HRegister regist, bool even_busy);
    // Finalizes an idle retired collection and runs the init that the
    // collection which replaced it waits for (res_collection.cpp). False
    // when that init failed and the retired collection came back in its
    // place: it is not to be deleted then.
    bool        FinalizeRetiredCollection(Collection* collection);

    // Addresses made in a collection that a replacement withdrew (its
    // scripts still running, or finalized when it is deleted) name the
    // collection that took its place behind its resource, whatever its
    // name, as its absolute addresses do (gameobject.cpp).
    // The collection addresses made in `collection` reach: itself, or for a
    // withdrawn one the collection that replaced it (itself when none is
    // left: its addresses then name its own socket, which is gone).
    Collection* GetAddressedCollection(Collection* collection);
    // The object a script of `instance` reaches as its own: the one of the
    // same id in the addressed collection when it has one (and
    // *inout_collection becomes that collection), else `instance`.
    Instance*   GetAddressedInstance(Collection** inout_collection, Instance* instance);

    // Instances and hierarchy (gameobject_instance.cpp)
    Instance* NewInstance(Collection* collection, Prototype* prototype, const char* prototype_name);
    void      ReleaseInstance(Collection* collection, Instance* instance);      // undoes NewInstance (no components)
    // Frees a record out of its slot, its components and path hash gone:
    // kept in m_LeftRecords while a walk of the collection runs.
    void      DiscardRecord(Collection* collection, Instance* instance);
    // Memory for a record of that many user-data words: one that
    // DiscardRecord kept (no walk holds those) when there is one, else a new
    // block. Spawns and rebuilds both take from here, so a record that a
    // rebuild replaces serves the next one instead of piling up.
    void*     TakeRecord(Collection* collection, uint32_t user_data_count);
    void      ReleaseInstanceWithoutComponents(Collection* collection, Instance* instance); // children move to its parent, identifier too
    HInstance MakeCheckedInstanceHandle(Collection* collection, Instance* instance);
    inline Instance* GetInstanceFromHandle(HInstance handle, Collection** out_collection); // null (and null collection) for a stale or foreign handle
    Instance* GetInstanceInCollection(Collection* collection, HInstance handle);
    Instance* FindInstanceById(Collection* collection, uint64_t id);
    // The same, first trying the handle in *lookup_word (when given) and
    // leaving the found instance's handle there: an instance of this
    // collection that still carries the identifier is the one the table
    // names, since an identifier names one instance of a collection at a
    // time (set only with its table entry, dropped with it).
    Instance* FindInstanceById(Collection* collection, uint64_t id, uint64_t* lookup_word);
    Prototype* GetPrototype(Instance* instance);                                // null for the empty prototype
    void      ReleaseIdentifier(Collection* collection, Instance* instance);
    Result    SetParent(Collection* collection, Instance* child, Instance* parent);
    uint32_t  GetInstanceIndexEnd(Collection* collection);                      // one past the highest live index
    void      UpdateWorldTransform(Collection* collection, Instance* instance); // local (times the parent's stored world)
    void      FreeRecycledRecords(Collection* collection);                    // the kept records, left ones too
    static const uint32_t GENERATED_ID_SIZE = 24;                                // "/instance" and a signed 32-bit number
    uint32_t  FormatGeneratedId(int32_t number, char out[GENERATED_ID_SIZE]);    // "/instance%d" of number; -> its length
    void      ReleasePrototype(qeResource::HFactory factory, Prototype* prototype); // except the empty prototype

    // The least of initialization and deletion that collection deletion needs.
    bool      Final(Collection* collection);
    bool      FinalInstance(Collection* collection, Instance* instance);
    void      DoDeleteInstance(Collection* collection, Instance* instance);
    // The records of `instance` that a rebuild retired (the old components,
    // waiting for the post-update to run their final) go with it when it is
    // deleted at once (a spawn whose init failed): destroyed now, while the
    // handle they were made for still names the object, with no final, as
    // the deleted record gets none. One whose script runs now stays retired
    // for the post-update, which destroys it without a final.
    void      DropRetiredRecordsOf(Collection* collection, Instance* instance);
    void      DeleteAllInstances(Collection* collection);
    void      UnlinkFromAddList(Collection* collection, Instance* instance);   // off the add-to-update list; clears m_ToBeAdded

    // Init, deletion marks and the update passes (gameobject_delete.cpp,
    // gameobject_update.cpp), message dispatch (gameobject_message.cpp) and
    // input focus (gameobject_input.cpp).
    bool      Init(Collection* collection);
    bool      InitInstance(Collection* collection, Instance* instance);
    void      Delete(Collection* collection, Instance* instance, bool recursive); // marks (the subtree first when recursive)
    bool      DeleteMarkedInstances(Collection* collection);                     // the deletion cycles of PostUpdate
    void      AddToUpdate(Collection* collection, Instance* instance);          // appends a created instance to the add-to-update list
    bool      ProcessInstancesToAdd(Collection* collection);                    // false during the update or when an instance failed
    bool      PostUpdate(Collection* collection);
    bool      DispatchMessages(Collection* collection);                         // both sockets, at most 10 rounds
    bool      DispatchSocketMessages(Collection* collection, const uint64_t* sockets, uint32_t count); // the given sockets, at most 10 rounds
    void      DispatchMessage(qeMessage::Message* message, void* dispatch_context); // delivers one message (qeMessage::Dispatch callback)
    void      AcquireInputFocus(Collection* collection, Instance* instance);
    void      ReleaseInputFocus(Collection* collection, Instance* instance);

    // The errors of a post's delivery name its hashes as the other message
    // errors do (qeMessage): recorded text, else hex digits.
    using qeMessage::PostName;
    using qeMessage::SocketNameOf;

    // Replaces the static descriptor list (tests build lists of their own).
    void      SetComponentTypeDescriptors(ComponentTypeDescriptor* head);

    // Components of an instance (gameobject_components.cpp)
    Result    CreateComponents(Collection* collection, Instance* instance);
    void      DestroyComponents(Collection* collection, Instance* instance);
    bool      InitComponents(Collection* collection, Instance* instance);
    bool      FinalComponents(Collection* collection, Instance* instance);
    bool      AddComponentsToUpdate(Collection* collection, Instance* instance);
    Result    GetComponent(Collection* collection, Instance* instance, uint64_t component_id, uint32_t* out_type_index,
                           void** out_component, void** out_world);
    void      OnResourceReloaded(const qeResource::ResourceReloadedParams* params);
    // The live prototype takes the components of `fresh`, which becomes the
    // previous list of the live one's old components; every record made
    // from those (in a slot, retired or left, in any collection) stands on
    // the previous list from here on, before anything else runs.
    void      SwapPrototypeComponents(HRegister regist, Prototype* live, Prototype* fresh);
    // Puts the record on `prototype` (its live prototype, a previous list of
    // it, or the empty prototype), counted on a previous list for as long as
    // it stands there; the last record to leave a previous list that the
    // factory destroyed deletes it. A record leaves its list when it is
    // freed.
    void      StandRecordOn(qeResource::HFactory factory, Instance* instance, Prototype* prototype);
    // Rebuilds the collection's objects that stand on a previous list (a
    // prototype replaced while the collection was withdrawn) from their live
    // prototypes.
    void      RebuildRecordsOnPreviousLists(Collection* collection);
    // Finalizes and destroys the retired records (those running a script
    // only with `even_running`, when the collection goes).
    void      DestroyRetiredInstances(Collection* collection, bool even_running);
    void      ReloadInstance(Collection* collection, uint32_t index, Prototype* previous, Prototype* reloaded, const char* name);

    // Transforms (gameobject_transform.cpp). The record forms serve the "go"
    // module; they behave as the handle forms of gameobject.h.
    void      UpdateTransforms(Collection* collection);                          // every world matrix, level by level; clears m_DirtyTransforms
    void      UpdateTransformsForInstance(Collection* collection, Instance* instance); // the instance and its ancestors only
    uint32_t  SetBoneTransforms(Collection* collection, const qeVMath::Transform* component_transform, uint32_t first_index,
                                const qeVMath::Transform* transforms, uint32_t count);
    void      UpdateRotationFromEuler(Instance* instance);   // when the Euler angles changed since they last agreed
    void      UpdateEulerFromRotation(Instance* instance);   // when they did not
    void      SetInstancePosition(Collection* collection, Instance* instance, const qeVMath::Vector3& position);
    void      SetInstanceRotation(Collection* collection, Instance* instance, const qeVMath::Quat& rotation);
    void      SetInstanceScale(Collection* collection, Instance* instance, float scale);
    void      SetInstanceScaleXY(Collection* collection, Instance* instance, float x, float y);
    void      SetInstanceScale3(Collection* collection, Instance* instance, const qeVMath::Vector3& scale);
    float     GetInstanceUniformScale(Instance* instance);
    qeVMath::Vector3        GetInstanceWorldPosition(Collection* collection, Instance* instance);
    qeVMath::Quat           GetInstanceWorldRotation(Collection* collection, Instance* instance);
    qeVMath::Vector3        GetInstanceWorldScale(Collection* collection, Instance* instance);
    float                   GetInstanceWorldUniformScale(Collection* collection, Instance* instance);
    const qeVMath::Matrix4* GetInstanceWorldMatrix(Collection* collection, Instance* instance);
    qeVMath::Transform      GetInstanceWorldTransform(Collection* collection, Instance* instance);

    // Properties (gameobject_properties.cpp)
    PropertyResult GetProperty(Collection* collection, Instance* instance, uint64_t component_id, uint64_t property_id,
                               PropertyOptions options, PropertyValue& out_value);
    PropertyResult SetProperty(Collection* collection, Instance* instance, uint64_t component_id, uint64_t property_id,
                               PropertyOptions options, const PropertyVariant& value);
}

namespace qeGameObject
{
    // Inline: every call that names an object by handle starts here (the
    // components' world matrices, the calling script's object).
    inline Instance* GetInstanceFromHandle(HInstance handle, Collection** out_collection)
    {
        if (out_collection)
            *out_collection = 0;
        Register* regist = g_Register;
        if (!regist || handle <= 0xFFFFFFFFull)
            return 0;
        uint32_t slot = (uint32_t)(handle >> 20) & 0xFFF;
        uint32_t index = (uint32_t)handle & 0xFFFFF;
        if (slot >= regist->m_CollectionRegistry.Size())
            return 0;
        Collection* collection = regist->m_CollectionRegistry[slot].m_Collection;
        if (!collection || index >= collection->m_Instances.Size())
            return 0;
        Instance* instance = collection->m_Instances[index];
        if (!instance || instance->m_Version != (uint32_t)(handle >> 32))
            return 0;
        if (out_collection)
            *out_collection = collection;
        return instance;
    }
}
