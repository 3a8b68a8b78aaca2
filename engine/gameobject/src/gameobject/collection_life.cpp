// A collection's life across replacements of its resource, in one place.
//
// Every collection is in one CollectionLife state, changed only by the
// functions below. Every entry point that calls into a collection's objects
// (its update and post-update, the dispatch of its sockets, input) asks
// MayCallObjects first, and then each object ObjectRanInit; a collection's
// init and final are the only callbacks that reach objects that are not
// asked so. Per state:
//
//   state       in the register  may its objects be called?     posts to it            on the retired list
//   RUNNING     yes, its name    yes: each object as below      dispatched             no
//   WAITING     yes, its name    no: it owes its init           wait in its sockets    no
//   WITHDRAWN   no               no (what is on the stack       reach its replacement  no
//                                goes on)
//               (built for an owner on its way out: nothing; posts to its name find no socket)
//   RETIRED     no               no (what is on the stack       reach its replacement  yes
//                                goes on; the frame drawn
//                                reads its components)
//   FINALIZING  no               its final, then the late init  reach its replacement  yes
//   DELETING    no               its final in DeleteCollection  dropped with it        no
//
// A running collection is initialized (m_Initialized), finalized by what
// holds it (m_AwaitsHolderInit: a collection proxy's final, its owner's;
// still updated where its proxy stays enabled), or loaded and never
// initialized (nothing updates or dispatches it: its proxy's "enable"
// initializes it first). Its objects:
//   ran their init                 every callback
//   finalized (Instance::m_Finalized, and no init since)
//                                  no script callback: the scripts refuse
//                                  them (a post is dropped with "ran its
//                                  final"), other components still take
//                                  messages and input focus messages act
//   not initialized yet (a record rebuilt while its old script ran, whose
//   init waits for that script's final)
//                                  nothing: posts to it wait for its init
//                                  (m_PostsAwaitingInit), input passes it by
//
// A WAITING collection owes its init, however it came to: built by a
// replacement of a busy collection (its init waits for the old one's
// final), or in place of a collection that what holds it finalized
// (m_AwaitsHolderInit: its init is the one that holder gives), or asked by
// what holds it to initialize while that could not run (HolderInit: its
// owner is away, m_OwnerGoing, or a retired collection it replaced has not
// run its final). A final leaves it waiting, for what holds it. Its init
// runs once nothing it waits for is left (IsInitDue): at that retired
// collection's final (FinalizeRetiredCollection), in its holder's init
// (HolderInit), at its owner's return (ReturnWithOwner). Where it goes
// without that init, what waited in its sockets is reported.
//
// RUNNING -> WAITING        WaitForInit: built by a replacement of a busy collection (or of one
//                           that waits itself); its init waits for the old one's final. Or
//                           built in place of one finalized by what holds it (a proxy's final,
//                           its owner's) and not initialized since (m_AwaitsHolderInit): its
//                           init is the one that holder gives it, not a retired one's final.
//                           Or HolderInit, where that init cannot run yet.
// WAITING -> RUNNING        StartInit: its init starts (Init).
// RUNNING/WAITING -> WITHDRAWN
//                           WithdrawCollection: a replacement takes its name; it keeps its slot.
//                           A waiting one holds what waited in its sockets (m_HeldPosts); a
//                           running one holds what was not dispatched yet, only for its return.
// RUNNING/WAITING -> WITHDRAWN
//                           GoWithOwner: built, not initialized, by a replacement of a collection
//                           whose owner (a proxy's game object) ran its final and did not come
//                           back; it goes with that owner without the name, its resource
//                           retiring it when it lets it go. An init its holder asks for
//                           meanwhile makes it come back WAITING (HolderInit).
// WITHDRAWN -> RUNNING (or WAITING, where it waited)
//                           ComeBackWithOwner: that owner came back; it takes the name, and an
//                           init that is due runs (ReturnWithOwner).
// WITHDRAWN                 SetReplacement: its scripts (and those of the retired collections
//                           that reached it) reach the replacement; held posts move there.
// WITHDRAWN/FINALIZING -> RUNNING (or WAITING, where it waited before)
//                           BringCollectionBack: the replacement failed; back under its name,
//                           off the retired list, its held posts back in its sockets.
// WITHDRAWN -> RETIRED      RetireCollection (through DropCollection): let go while in use; or,
//                           gone with its owner, let go by its resource.
// RETIRED -> FINALIZING     BeginFinalizing: the post-update found it idle
//                           (DeleteRetiredCollections, then FinalizeRetiredCollection, which
//                           starts the init of the collection waiting for that final).
// any -> DELETING           BeginDeleting (DeleteCollection): off the retired list; held posts
//                           are reported, and so are the posts in the sockets of a waiting one,
//                           and those that waited for an object's init. A collection that is
//                           busy is not deleted under what runs: DeleteCollection marks it
//                           (m_ToBeDeleted) and, withdrawn, retires it; the post-update deletes it.
//
// The retired list holds exactly the RETIRED and FINALIZING collections, so
// that nothing freed is ever on it; walks of it go by handle, since a final
// may retire, bring back or delete any collection.
#include "gameobject/gameobject_private.h"

#include <stdlib.h>
#include <string.h>

#include <qesdk/resource/resource.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/message.h>

namespace qeGameObject
{
    static const uint32_t RETIRED_GROWTH = 4;
    static const uint32_t HELD_POSTS_GROWTH = 8;

    // ------------------------------------------------------------------ held posts

    // Takes a message out of a withdrawn socket: the copy carries its destroy
    // callback from here on.
    static void HoldPost(qeMessage::Message* message, void* context)
    {
        qeArray<qeMessage::Message*>* held = (qeArray<qeMessage::Message*>*)context;
        uint32_t size = (uint32_t)sizeof(qeMessage::Message) + message->m_DataSize;
        qeMessage::Message* copy = (qeMessage::Message*)malloc(size);
        if (!copy)
        {
            char id_hex[17];
            char path_hex[17];
            qeLogError("The message '%s' to '%s' could not be kept for the collection that replaces its receiver's.",
                       qeHashReverseOrHex64(message->m_Id, id_hex), qeHashReverseOrHex64(message->m_Receiver.m_Path, path_hex));
            return;
        }
        memcpy((void*)copy, message, size);
        copy->m_Next = 0;
        message->m_DestroyCallback = 0;
        if (held->Full())
            held->OffsetCapacity(HELD_POSTS_GROWTH);
        held->Push(copy);
    }

    static void FreeHeldPost(qeMessage::Message* copy)
    {
        if (copy->m_DestroyCallback)
            copy->m_DestroyCallback(copy);
        free(copy);
    }

    // Lets go of what a running collection held without a report: the
    // collection that took its place does not get it, as the posts a
    // replaced collection's sockets held go with them.
    static void ForgetHeldPosts(Collection* collection)
    {
        for (uint32_t s = 0; s < 2; ++s)
        {
            qeArray<qeMessage::Message*>& held = collection->m_HeldPosts[s];
            for (uint32_t i = 0; i < held.Size(); ++i)
                FreeHeldPost(held[i]);
            held.SetSize(0);
            if (held.Capacity() > 0)
                held.SetCapacity(0);
        }
        collection->m_HeldWhileRunning = 0;
    }

    // Reports and drops what a collection held for its init: nothing is
    // left to receive it. What a running one held goes without a report.
    static void DropHeldPosts(Collection* collection)
    {
        if (!collection->m_HeldWhileRunning)
        {
            char name_hex[17];
            const char* socket_name = collection->m_ComponentSocket ? qeMessage::GetSocketName(collection->m_ComponentSocket) : 0;
            const char* name = socket_name         ? socket_name
                               : collection->m_WithdrawnName ? collection->m_WithdrawnName
                                                             : qeHashReverseOrHex64(collection->m_NameHash, name_hex);
            for (uint32_t s = 0; s < 2; ++s)
            {
                const qeArray<qeMessage::Message*>& held = collection->m_HeldPosts[s];
                for (uint32_t i = 0; i < held.Size(); ++i)
                {
                    char id_hex[17];
                    char path_hex[17];
                    qeLogError("The message '%s' posted to '%s:%s' waited for the init of the collection '%s', which went before it ran: "
                               "the message is dropped.",
                               qeHashReverseOrHex64(held[i]->m_Id, id_hex), name,
                               qeHashReverseOrHex64(held[i]->m_Receiver.m_Path, path_hex), name);
                }
            }
        }
        ForgetHeldPosts(collection);
    }

    // Posts what `from` held to `to`'s sockets, in the order it was posted
    // (`to` may be `from`, come back); a `to` without sockets (withdrawn in
    // turn) holds it on.
    static void PassHeldPosts(Collection* from, Collection* to)
    {
        const uint64_t sockets[2] = {to->m_ComponentSocket, to->m_FrameSocket};
        for (uint32_t s = 0; s < 2; ++s)
        {
            qeArray<qeMessage::Message*>& held = from->m_HeldPosts[s];
            if (held.Empty())
                continue;
            if (!sockets[s] && to != from)
            {
                qeArray<qeMessage::Message*>& target = to->m_HeldPosts[s];
                for (uint32_t i = 0; i < held.Size(); ++i)
                {
                    if (target.Full())
                        target.OffsetCapacity(HELD_POSTS_GROWTH);
                    target.Push(held[i]);
                }
            }
            else
            {
                for (uint32_t i = 0; i < held.Size(); ++i)
                {
                    qeMessage::Message* copy = held[i];
                    qeMessage::URL receiver = copy->m_Receiver;
                    qeMessage::SetSocket(&receiver, sockets[s]);
                    qeMessage::Result result =
                        sockets[s] ? qeMessage::Post(&copy->m_Sender, &receiver, copy->m_Id, copy->m_UserData1, copy->m_UserData2,
                                                     copy->m_Descriptor, copy->m_Data, copy->m_DataSize, copy->m_DestroyCallback)
                                   : qeMessage::RESULT_UNKNOWN_SOCKET;
                    if (result == qeMessage::RESULT_OK)
                    {
                        free(copy);
                        continue;
                    }
                    char id_hex[17];
                    char path_hex[17];
                    qeLogError("The message '%s' to '%s' that waited for a collection's init could not be posted to the collection that "
                               "took its place (%s).",
                               qeHashReverseOrHex64(copy->m_Id, id_hex), qeHashReverseOrHex64(copy->m_Receiver.m_Path, path_hex),
                               qeMessage::ResultToString(result));
                    FreeHeldPost(copy);
                }
            }
            held.SetSize(0);
            held.SetCapacity(0);
        }
    }

    // ------------------------------------------------------------------ posts for an object's init

    void HoldPostForObjectInit(Collection* collection, qeMessage::Message* message)
    {
        HoldPost(message, &collection->m_PostsAwaitingInit);
    }

    // Posts the held copies that `take` picks back to the sockets they were
    // posted to (in the order they were posted), or, with `report`, reports
    // and drops them. Null `take`: every one.
    template <typename Take>
    static void ReturnPostsForObjectInit(Collection* collection, Take take, bool report)
    {
        qeArray<qeMessage::Message*>& held = collection->m_PostsAwaitingInit;
        if (held.Empty())
            return;
        const char* socket_name = collection->m_ComponentSocket ? qeMessage::GetSocketName(collection->m_ComponentSocket) : 0;
        char name_hex[17];
        const char* name = socket_name ? socket_name : qeHashReverseOrHex64(collection->m_NameHash, name_hex);
        // Taken out first: a post made meanwhile is held anew behind them.
        qeArray<qeMessage::Message*> taken;
        taken.SetCapacity(held.Size());
        for (uint32_t i = 0; i < held.Size();)
        {
            if (take(held[i]))
            {
                taken.Push(held[i]);
                held.Erase(i);
            }
            else
            {
                ++i;
            }
        }
        if (held.Empty() && held.Capacity() > 0)
            held.SetCapacity(0);
        for (uint32_t i = 0; i < taken.Size(); ++i)
        {
            qeMessage::Message* copy = taken[i];
            if (!report)
            {
                qeMessage::Result result =
                    qeMessage::Post(&copy->m_Sender, &copy->m_Receiver, copy->m_Id, copy->m_UserData1, copy->m_UserData2,
                                    copy->m_Descriptor, copy->m_Data, copy->m_DataSize, copy->m_DestroyCallback);
                if (result == qeMessage::RESULT_OK)
                {
                    free(copy);
                    continue;
                }
            }
            char id_hex[17];
            char path_hex[17];
            qeLogError("The message '%s' posted to '%s:%s' waited for the init of that object, which went before it ran: the message "
                       "is dropped.",
                       qeHashReverseOrHex64(copy->m_Id, id_hex), name, qeHashReverseOrHex64(copy->m_Receiver.m_Path, path_hex));
            FreeHeldPost(copy);
        }
    }

    void ReleasePostsForObjectInit(Collection* collection, Instance* instance)
    {
        const uint64_t id = instance->m_Identifier;
        ReturnPostsForObjectInit(collection, [id](const qeMessage::Message* m) { return m->m_Receiver.m_Path == id; }, false);
    }

    void DropPostsForObjectInit(Collection* collection, Instance* instance)
    {
        const uint64_t id = instance ? instance->m_Identifier : 0;
        ReturnPostsForObjectInit(collection, [id, instance](const qeMessage::Message* m) { return !instance || m->m_Receiver.m_Path == id; },
                                 true);
    }

    static void TakeOffRetiredList(Collection* collection)
    {
        qeArray<Collection*>& retired = collection->m_Register->m_RetiredCollections;
        for (uint32_t i = 0; i < retired.Size(); ++i)
        {
            if (retired[i] == collection)
            {
                retired.Erase(i);   // keeps the order of the others
                break;
            }
        }
    }

    // ------------------------------------------------------------------ changes of state

    bool MayCallObjects(const Collection* collection)
    {
        return collection->m_Life == LIFE_RUNNING;
    }

    // RUNNING -> WAITING. Not updated, no input, its sockets not dispatched
    // (what is posted to it waits); spawns into it wait for its init with
    // its other objects. Frees nothing.
    void WaitForInit(Collection* collection, bool holder_init)
    {
        collection->m_Life = LIFE_WAITING;
        collection->m_AwaitsHolderInit = holder_init;
    }

    void StartInit(Collection* collection)
    {
        if (collection->m_Life == LIFE_WAITING)
            collection->m_Life = LIFE_RUNNING;
        collection->m_AwaitsHolderInit = 0;
    }

    // A waiting collection's final (its holder's, or its owner's) runs no
    // object's final (none ran its init) and does not end the wait: it owes
    // that init still, now to what holds it.
    void FinishFinal(Collection* collection)
    {
        collection->m_AwaitsHolderInit = 1;
    }

    // Whether a retired collection other than `finished` that ran its init
    // waits for its final before `collection`, which took its place, may
    // run its own.
    static bool AwaitsRetiredFinal(const Collection* collection, const Collection* finished)
    {
        const qeArray<Collection*>& retired = collection->m_Register->m_RetiredCollections;
        for (uint32_t i = 0; i < retired.Size(); ++i)
        {
            if (retired[i] != finished && retired[i]->m_ReplacedBy == collection->m_HCollection && IsCollectionInitialized(retired[i]))
                return true;
        }
        return false;
    }

    bool IsInitDue(Collection* collection, Collection* finished)
    {
        return collection->m_Life == LIFE_WAITING && !collection->m_AwaitsHolderInit && !collection->m_OwnerGoing &&
               !collection->m_ToBeDeleted && !collection->m_InInit && !collection->m_InFinal &&
               !AwaitsRetiredFinal(collection, finished);
    }

    HolderInitResult HolderInit(Collection* collection)
    {
        if (collection->m_Initialized || collection->m_InInit || collection->m_InFinal)
            return HOLDER_INIT_NONE;
        switch (collection->m_Life)
        {
            case LIFE_RUNNING:
            case LIFE_WAITING:
                break;
            case LIFE_WITHDRAWN:
                // Gone with its owner, without the name: it comes back
                // owing this init, which runs once the owner is back.
                if (!collection->m_OwnerGoing)
                    return HOLDER_INIT_NONE;
                if (collection->m_LifeBeforeWithdrawal == LIFE_RUNNING)
                {
                    collection->m_LifeBeforeWithdrawal = LIFE_WAITING;
                    collection->m_HeldWhileRunning = 0;
                }
                collection->m_AwaitsHolderInit = 0;
                return HOLDER_INIT_WAITS;
            default:
                return HOLDER_INIT_NONE;
        }
        if (collection->m_Life == LIFE_RUNNING)
            WaitForInit(collection, false);
        collection->m_AwaitsHolderInit = 0;
        if (!IsInitDue(collection, 0))
            return HOLDER_INIT_WAITS;
        return Init(collection) ? HOLDER_INIT_RAN : HOLDER_INIT_FAILED;
    }

    // RUNNING or WAITING -> WITHDRAWN. Out of the register's list and its
    // sockets destroyed, under its kept name; what a waiting collection's
    // sockets hold is held for whoever takes its place. What the sockets of
    // a running one hold is kept only for its return (it was for the
    // collection going, as for any collection deleted). Posts that waited
    // for an object's init go the way of the sockets' posts. Also the first
    // step of a deletion (the state then stays DELETING).
    void WithdrawCollection(Collection* collection)
    {
        HRegister regist = collection->m_Register;
        QE_MUTEX_SCOPED_LOCK(regist->m_Mutex);
        qeArray<Collection*>& list = regist->m_Collections;
        for (uint32_t i = 0; i < list.Size(); ++i)
        {
            if (list[i] == collection)
            {
                list.Erase(i);   // keeps the creation order of the others
                break;
            }
        }
        const bool waiting = collection->m_Life == LIFE_WAITING;
        const bool running = collection->m_Life == LIFE_RUNNING;
        if (running || waiting)
        {
            collection->m_LifeBeforeWithdrawal = collection->m_Life;
            collection->m_Life = LIFE_WITHDRAWN;
        }
        // What waited for an object's init is the collection's again, in
        // its sockets: held with the rest, or dropped with the rest.
        ReturnPostsForObjectInit(collection, [](const qeMessage::Message*) { return true; }, false);
        uint64_t* sockets[2] = {&collection->m_ComponentSocket, &collection->m_FrameSocket};
        for (uint32_t s = 0; s < 2; ++s)
        {
            uint64_t socket = *sockets[s];
            if (!socket)
                continue;
            if (s == 0)
            {
                const char* name = qeMessage::GetSocketName(socket);
                free(collection->m_WithdrawnName);
                collection->m_WithdrawnName = strdup(name ? name : "");
            }
            // A running one keeps what it was not dispatched yet (what its
            // init posted: input focus taken) for when it comes back.
            if (waiting || running)
                qeMessage::Dispatch(socket, HoldPost, &collection->m_HeldPosts[s]);
            qeMessage::Consume(socket);
            qeMessage::DestroySocket(socket);
            *sockets[s] = 0;
        }
        if (running)
            collection->m_HeldWhileRunning = 1;
    }

    // RUNNING (or WAITING: WaitForInit) -> WITHDRAWN, for a collection just
    // built, not initialized, in place of one whose owner ran its final
    // (m_OwnerGoing): the owner is on its way out (replaced, retired,
    // deleted), and what it holds goes with it. Under the name, posts would
    // wait for an init that never comes, or reach objects that never ran it
    // (the owner's proxy may still be updated in the frame it went).
    void GoWithOwner(Collection* collection)
    {
        WithdrawCollection(collection);
        collection->m_OwnerGoing = 1;
    }

    // WITHDRAWN -> RUNNING (WAITING, where it waited for its owner's init)
    // for one that GoWithOwner withdrew: its owner came back. Where a
    // collection of its name runs meanwhile, InitCollection says so and it
    // stays withdrawn, with its owner. One that owes an init that nothing
    // else holds up any more (asked for while the owner was away) runs it.
    void ComeBackWithOwner(Collection* collection)
    {
        if (collection->m_Life == LIFE_WITHDRAWN)
        {
            if (!BringCollectionBack(collection, collection->m_WithdrawnName ? collection->m_WithdrawnName : ""))
                return;
            RebuildRecordsOnPreviousLists(collection);
        }
        collection->m_OwnerGoing = 0;
        // An init asked for while the owner was away.
        if (IsInitDue(collection, 0))
            Init(collection);
    }

    // Links a withdrawn collection to the one that took its place: its
    // scripts' addresses, and those of every retired or finalizing
    // collection that reached it, lead there; what it held for its init is
    // posted there (where that one waits for its own init, it waits on).
    void SetReplacement(Collection* withdrawn, HCollection replacement)
    {
        HRegister regist = withdrawn->m_Register;
        QE_MUTEX_SCOPED_LOCK(regist->m_Mutex);
        qeArray<Collection*>& retired = regist->m_RetiredCollections;
        for (uint32_t i = 0; i < retired.Size(); ++i)
        {
            if (retired[i]->m_ReplacedBy == withdrawn->m_HCollection)
                retired[i]->m_ReplacedBy = replacement;
        }
        withdrawn->m_ReplacedBy = replacement;
        Collection* next = GetCollectionByHandle(replacement);
        if (next && next != withdrawn)
        {
            if (withdrawn->m_HeldWhileRunning)
                ForgetHeldPosts(withdrawn);
            else
                PassHeldPosts(withdrawn, next);
        }
    }

    // WITHDRAWN or FINALIZING -> RUNNING (WAITING again where it waited
    // when it was withdrawn: its init still waits for the same final). Its
    // sockets are made again under `name` and get what it held.
    bool BringCollectionBack(Collection* collection, const char* name)
    {
        HRegister regist = collection->m_Register;
        QE_MUTEX_SCOPED_LOCK(regist->m_Mutex);
        if (InitCollection(collection, name) != RESULT_OK)
            return false;
        TakeOffRetiredList(collection);
        collection->m_Life = collection->m_Life == LIFE_WITHDRAWN && collection->m_LifeBeforeWithdrawal == LIFE_WAITING ? LIFE_WAITING
                                                                                                                      : LIFE_RUNNING;
        collection->m_UnloadProperties = 0;
        PassHeldPosts(collection, collection);
        collection->m_HeldWhileRunning = 0;
        return true;
    }

    // WITHDRAWN (a running one is withdrawn first) -> RETIRED: on the
    // retired list, its property resources its own to unload. Its scripts
    // on the stack go on; its components are read by the frame being
    // drawn. Freed by the first post-update that finds it idle. Also one
    // that went with its owner, once its resource lets it go.
    void RetireCollection(Collection* collection)
    {
        HRegister regist = collection->m_Register;
        QE_MUTEX_SCOPED_LOCK(regist->m_Mutex);
        // One whose deletion is under way gives its name up, and that
        // deletion frees it.
        WithdrawCollection(collection);
        if (collection->m_Life == LIFE_DELETING)
            return;
        collection->m_UnloadProperties = 1;
        if (collection->m_Life == LIFE_RETIRED || collection->m_Life == LIFE_FINALIZING)
            return;
        collection->m_Life = LIFE_RETIRED;
        qeArray<Collection*>& retired = regist->m_RetiredCollections;
        if (retired.Full())
            retired.OffsetCapacity(RETIRED_GROWTH);
        retired.Push(collection);
    }

    // A collection that its resource let go: deleted now (with its property
    // resources), or retired while it is in use. One being deleted,
    // retired or finalized already is left to what frees it.
    void DropCollection(Collection* collection)
    {
        collection->m_ResourceHolder = 0;
        collection->m_UnloadProperties = 1;
        CollectionLife life = collection->m_Life;
        if (life == LIFE_DELETING || life == LIFE_RETIRED || life == LIFE_FINALIZING)
            return;
        if (IsCollectionInUse(collection))
            RetireCollection(collection);
        else
            DeleteCollection(collection);
    }

    // A deletion asked for while something of the collection is on the
    // stack (its init, a script of it, a walk): marked, and deleted by the
    // post-update (PostUpdateRegister for one in the register, the retired
    // list for one withdrawn), so that nothing under way reads freed memory.
    void PostponeDeletion(Collection* collection)
    {
        collection->m_ToBeDeleted = 1;
        switch (collection->m_Life)
        {
            case LIFE_WITHDRAWN:
                RetireCollection(collection);
                break;
            case LIFE_FINALIZING:
                collection->m_Life = LIFE_RETIRED;   // finalized again (a no-op) and deleted next time
                break;
            default:
                break;
        }
    }

    // RETIRED -> FINALIZING: its final runs now, then the init of the
    // collection that waits for it. It stays on the list, so that a
    // replacement made from that final links it to the newest collection
    // (SetReplacement).
    void BeginFinalizing(Collection* collection)
    {
        collection->m_Life = LIFE_FINALIZING;
    }

    // Any -> DELETING: DeleteCollection finalizes, empties and frees it.
    // Nothing on the retired list may point at it from here on; what it
    // held (withdrawn while it waited, and nothing took its place) is
    // reported. So is what its own sockets hold where it still owes its
    // init (a waiting level unloaded through its proxy, or finalized and
    // deleted with its proxy's owner, or left at the end), and what waited
    // for the init of one of its objects. What the sockets of any other
    // collection hold goes with them.
    void BeginDeleting(Collection* collection)
    {
        HRegister regist = collection->m_Register;
        QE_MUTEX_SCOPED_LOCK(regist->m_Mutex);
        TakeOffRetiredList(collection);
        DropPostsForObjectInit(collection, 0);
        if (collection->m_Life == LIFE_WAITING)
        {
            const uint64_t sockets[2] = {collection->m_ComponentSocket, collection->m_FrameSocket};
            for (uint32_t s = 0; s < 2; ++s)
            {
                if (sockets[s])
                    qeMessage::Dispatch(sockets[s], HoldPost, &collection->m_HeldPosts[s]);
            }
        }
        DropHeldPosts(collection);
        collection->m_Life = LIFE_DELETING;
    }

    // Deletes the retired collections that nothing of is on the stack any
    // more (all of them with `even_busy`, when everything goes). Each idle
    // one is finalized first, then the collection that replaced it runs its
    // init where it waits for that final (FinalizeRetiredCollection). Those
    // retired meanwhile (an init that replaces its collection again) wait
    // for the next post-update, so a chain of them ends.
    void DeleteRetiredCollections(HRegister regist, bool even_busy)
    {
        QE_MUTEX_SCOPED_LOCK(regist->m_Mutex);
        qeArray<Collection*>& retired = regist->m_RetiredCollections;
        if (retired.Empty())
        {
            if (retired.Capacity() > 0)
                retired.SetCapacity(0);
            return;
        }
        qeArray<HCollection> taken;
        taken.SetCapacity(retired.Size());
        for (uint32_t i = 0; i < retired.Size(); ++i)
            taken.Push(retired[i]->m_HCollection);
        for (uint32_t i = 0; i < taken.Size(); ++i)
        {
            Collection* collection = GetCollectionByHandle(taken[i]);
            if (!collection || collection->m_Life != LIFE_RETIRED)
                continue;
            if (even_busy)
            {
                DestroyCollection(collection);
                continue;
            }
            if (IsCollectionInUse(collection))
                continue;
            BeginFinalizing(collection);
            if (!FinalizeRetiredCollection(collection))
                continue;   // it came back
            collection = GetCollectionByHandle(taken[i]);
            if (collection && collection->m_Life == LIFE_FINALIZING)
                DeleteCollection(collection);
        }
        if (even_busy)
        {
            // Retired by the deletions above.
            while (!retired.Empty())
                DestroyCollection(retired[0]);
        }
        if (retired.Empty() && retired.Capacity() > 0)
            retired.SetCapacity(0);
    }
}
