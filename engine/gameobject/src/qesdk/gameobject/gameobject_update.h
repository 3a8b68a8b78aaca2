#pragma once
// Running a collection: initialization of its instances, the update passes of
// each frame, rendering, the post-update with the deletion of the instances
// marked for deletion, and the dispatch of the collection's message sockets.
//
// A frame of a collection: Update (fixed passes, update, late update, with
// the component socket dispatched after every component type), Render, then
// PostUpdate (post-update callbacks, then the deletion cycles). Instances are
// never deleted on the spot during a frame: Delete marks them and PostUpdate
// finalizes and deletes them, delivering in between the messages their final
// callbacks sent. Everything here runs on the main thread.
#include <stdint.h>
#include <qesdk/gameobject/gameobject.h>

namespace qeGameObject
{
    // The time step of one update of a collection.
    struct UpdateContext
    {
        float    m_TimeScale = 1.0f;            // fixed passes run only while it is above 0.001
        float    m_DT = 0.0f;                   // seconds, already multiplied by the time scale
        float    m_AccumFrameTime = 0.0f;       // fixed-step time carried by the caller; read on the first update with fixed steps
        uint32_t m_FixedUpdateFrequency = 0;    // fixed passes per second; 0: none
    };

    // Init and final
    bool Init(HCollection collection);                       // world transforms, init callbacks, add to update, messages; false on any failure or when stale
    bool Final(HCollection collection);                      // final callbacks of the initialized instances; false on any failure or when stale
    // What holds the collection (a collection proxy whose game object goes)
    // ran its final: until that owner comes back, a replacement of the
    // collection's resource that does not initialize what it builds builds
    // a collection that goes with that owner, without the name, and an init
    // that what holds it asks for (HolderInit) waits for that return:
    // nothing of it runs, and posts to the name find no socket or wait for
    // its init. Nothing when stale.
    void LeaveWithOwner(HCollection collection);
    // That owner came back: a collection that a replacement built meanwhile
    // takes the name (where no other collection holds it), and an init that
    // waited for that return runs. Nothing for one whose owner did not go,
    // and when stale.
    void ReturnWithOwner(HCollection collection);

    // What became of an init that what holds the collection asked for.
    enum HolderInitResult
    {
        HOLDER_INIT_RAN,       // it ran, and every callback succeeded
        HOLDER_INIT_FAILED,    // it ran, and a callback failed
        HOLDER_INIT_WAITS,     // it owes that init, which runs once what it waits for is over (the final of a
                               // retired collection it replaced, its owner's return); posts to it wait for it
        HOLDER_INIT_NONE,      // nothing to initialize: initialized already, under its own init or final, taken
                               // down by a replacement, or stale
    };
    // What holds the collection (a collection proxy: "init", "enable", its
    // owner's init after the owner's final finalized it) initializes it: at
    // once where nothing is in the way, else once that is over, never
    // before (its objects run no callback until then).
    HolderInitResult HolderInit(HCollection collection);
    // A collection under its own init whose final was asked for meanwhile
    // (it runs once that init is over) is wanted initialized again before
    // then (what holds it came back): the final is called off, the init
    // under way stands, and true is returned; false where no such final
    // waits, and when stale.
    bool CallOffFinalAfterInit(HCollection collection);
    // A collection of the register whose objects ran their init and were not
    // finalized since (also one that a replacement built and initialized in
    // place of the one a proxy loaded); false when stale.
    bool IsInitialized(HCollection collection);

    // A frame
    bool Update(HCollection collection, const UpdateContext* context); // fixed passes, update, late update; true when every callback and message succeeded
    bool Render(HCollection collection);                     // render callbacks in update order
    bool PostUpdate(HCollection collection);                 // post-update callbacks, then the deletion cycles

    // Deletion (marks only; the next PostUpdate deletes)
    void     Delete(HCollection collection, HInstance instance, bool recursive); // recursive: the subtree too, children first
    void     DeleteAll(HCollection collection);              // every instance, non-recursively, in index order
    void     DeleteBoneInstances(HInstance instance);        // the bone children, depth first, each non-recursively; other children stay
    uint32_t GetInstancesToAddCount(HCollection collection); // instances waiting to join the update (0 when stale)
    uint32_t GetInstancesToDeleteCount(HCollection collection); // instances marked for deletion (0 when stale)

    // Delivers the messages queued on the given sockets (in list order) to the
    // collection's instances, for at most 10 rounds; false when a delivery
    // failed or the handle is stale.
    bool DispatchCollectionMessages(HCollection collection, const uint64_t* sockets, uint32_t socket_count);
}
