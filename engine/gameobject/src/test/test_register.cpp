// The register and its collections: limits, slots and versions, sockets
// named after the collection, deletion, and runtime resources.
#include "test_gameobject.h"

namespace
{
    using namespace qeGameObject;
    using namespace qeGameObjectTest;

    // Inside this namespace the alias hides qeGameObject::Register, so the engine's own type has
    // to be written with its full qualification. The factory tests need a second alias because
    // gtest wants one fixture class per suite name.
    typedef GameObjectTest Register;
    typedef FactoryTest RegisterFactory;

    // The fixture already holds the live register in m_Register, so a further NewRegister has to
    // give null.
    TEST_F(Register, OnlyOneRegisterAndOnlyTheLiveOneIsDeleted)
    {
        EXPECT_EQ(nullptr, NewRegister());
        EXPECT_TRUE(Logged(qeLog::SEVERITY_ERROR, "The game object register has already been created."));

        ClearLog();
        // A register that was never made by NewRegister. DeleteRegister has to refuse it and leave
        // the live one alone, which the two capacity reads through m_Register confirm.
        qeGameObject::Register other;
        DeleteRegister(&other);
        EXPECT_TRUE(Logged(qeLog::SEVERITY_ERROR, "Invalid game object register passed to DeleteRegister."));
        EXPECT_EQ(1024u, GetCollectionDefaultCapacity(m_Register));
        EXPECT_EQ(16u, GetInputStackDefaultCapacity(m_Register));
    }

    TEST_F(Register, DefaultCapacityAndCollectionLimitsRange)
    {
        struct Case { uint32_t m_Value; bool m_Accepted; };
        // Both ends of the accepted range 1 to 1048576, each with its nearest refused neighbour.
        const Case cases[] = {{0, false}, {1, true}, {1048576, true}, {1048577, false}};
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Value);
            // The register is kept from case to case, so a refused value must leave the previous
            // one: 1048577 is refused and the default stays at 1048576 from the case before.
            uint32_t before = GetCollectionDefaultCapacity(m_Register);
            Result result = SetCollectionDefaultCapacity(m_Register, c.m_Value);
            EXPECT_EQ(c.m_Accepted ? RESULT_OK : RESULT_INVALID_OPERATION, result);
            EXPECT_EQ(c.m_Accepted ? c.m_Value : before, GetCollectionDefaultCapacity(m_Register));

            // Accepted cases expect the message to be absent, so the text left by the refused 0
            // has to go before the value 1 is tried.
            ClearLog();
            HCollection collection = MakeCollection("limits", c.m_Value);
            EXPECT_EQ(c.m_Accepted, collection != 0);
            EXPECT_EQ(!c.m_Accepted, Logged(qeLog::SEVERITY_ERROR, "max_instances must be between 1 and 1048576"));
            if (collection)
            {
                EXPECT_EQ(c.m_Value, GetCollectionCapacity(collection));
                // The name "limits" is used in every round; a collection still holding it would
                // make the next accepted case fail.
                DeleteCollection(collection);
            }
        }
    }

    TEST_F(Register, CapacityAndWorldLimitsFromComponentTypeCounts)
    {
        TestType& sprite = Type("spritec");
        AddType(&sprite, "spritec");
        const uint64_t goc = qeHashString64("goc");
        const uint64_t spritec = qeHashString64("spritec");
        // A type that is never registered here. Its entry makes the list non-empty without giving
        // a count for "goc" or "spritec".
        const uint64_t other = qeHashString64("labelc");

        struct Case
        {
            std::vector<ComponentTypeCount> m_Counts;
            // The smaller of the "goc" count and max_instances, or max_instances when that count
            // is 0 or absent: 5 gives 5, while 4096 against 1024 gives 1024.
            uint32_t                        m_Capacity;
            // The count listed for "spritec". Without a list there is no limit (0xFFFFFFFF), but a
            // list that leaves the type out gives 0, so {labelc, 3} allows no sprites at all.
            uint32_t                        m_WorldLimit;
        };
        const Case cases[] = {
            {{}, 1024, 0xFFFFFFFF},                       // no list
            {{{goc, 5}}, 5, 0},                           // "goc" listed, the type is not
            {{{goc, 0}, {spritec, 7}}, 1024, 7},          // a 0 count leaves max_instances
            {{{other, 3}}, 1024, 0},                      // "goc" unlisted
            {{{goc, 4096}}, 1024, 0},                     // never above max_instances
        };
        for (const Case& c : cases)
        {
            // Drops the events of the previous round, including its world deletion, so that the
            // single event expected below is this collection's new_world.
            Events().clear();
            HCollection collection = NewCollection("counts", 0, m_Register, 1024, c.m_Counts.data(), (uint32_t)c.m_Counts.size());
            ASSERT_NE(0u, collection);
            EXPECT_EQ(c.m_Capacity, GetCollectionCapacity(collection));
            ASSERT_EQ(1u, Events().size());
            // The world sees the requested max_instances, not the capacity.
            EXPECT_EQ("new_world spritec 1024 " + std::to_string(c.m_WorldLimit), Events()[0]);
            EXPECT_EQ(&sprite, GetCollectionWorld(collection, 0));
            DeleteCollection(collection);
            EXPECT_EQ(0, sprite.m_WorldsAlive);
        }
    }

    TEST_F(Register, SlotsAreReusedWithNewVersionsUpToTheLimit)
    {
        // Slots are filled directly: the message system has room for far
        // fewer sockets than there are collection slots.
        std::vector<HCollection> handles;
        // Only the address matters: the register stores and returns the pointer, and it must not
        // be used as a collection. It points at the vector object itself, so it stays the same
        // while the vector grows.
        Collection* dummy = (Collection*)&handles;
        for (uint32_t i = 0; i < MAX_COLLECTIONS; ++i)
        {
            HCollection handle = RegisterCollection(m_Register, dummy);
            ASSERT_NE(0u, handle) << i;
            // The low 16 bits of a handle are the slot and the high 16 bits its version. Slots
            // fill from the lowest up, so the entry with i = 17 gets 0x00010011.
            EXPECT_EQ(i, handle & 0xFFFF);
            EXPECT_EQ(1u, handle >> 16);
            handles.push_back(handle);
        }
        // With every slot taken, registration returns the null handle.
        EXPECT_EQ(0u, RegisterCollection(m_Register, dummy));

        UnregisterCollection(m_Register, handles[17]);
        EXPECT_EQ(nullptr, GetCollectionByHandle(handles[17]));
        // Slot 17 is the only free one, so it must be chosen. Its version is now 2, which makes
        // the handle 0x00020011 and keeps the old 0x00010011 from resolving to the new occupant.
        HCollection reused = RegisterCollection(m_Register, dummy);
        EXPECT_EQ(17u, reused & 0xFFFF);
        EXPECT_EQ(2u, reused >> 16);
        EXPECT_EQ(dummy, GetCollectionByHandle(reused));
        EXPECT_EQ(nullptr, GetCollectionByHandle(handles[17]));
        // The clean-up loop needs the current handle; the old one would be ignored and slot 17
        // would stay filled.
        handles[17] = reused;

        for (HCollection handle : handles)
            UnregisterCollection(m_Register, handle);
        // Stale and malformed handles change nothing.
        UnregisterCollection(m_Register, handles[3]);
        UnregisterCollection(m_Register, 0);
        UnregisterCollection(m_Register, 0x0001FFFF);
    }

    TEST_F(Register, SlotVersionsWrapToOneNeverZero)
    {
        Collection* dummy = (Collection*)this;
        HCollection first = RegisterCollection(m_Register, dummy);
        ASSERT_EQ(0u, first & 0xFFFF);
        // Sets the version near its top directly instead of reusing the slot tens of thousands of
        // times. The handle in `first` stops matching with this, so the slot is released through
        // 0xFFFE0000, built by hand.
        m_Register->m_CollectionRegistry[0].m_Version = 0xFFFE;
        UnregisterCollection(m_Register, 0xFFFE0000);
        HCollection at_top = RegisterCollection(m_Register, dummy);
        EXPECT_EQ(0xFFFF0000u, at_top);
        UnregisterCollection(m_Register, at_top);
        // After 0xFFFF the 16-bit version would be 0, and version 0 in slot 0 would make the
        // handle 0, which means "no collection". The version therefore skips to 1, giving the same
        // value as `first`.
        EXPECT_EQ(0x00010000u, RegisterCollection(m_Register, dummy));
        UnregisterCollection(m_Register, 0x00010000u);
    }

    TEST_F(Register, CollectionSocketsAreNamedAfterTheCollection)
    {
        HCollection collection = MakeCollection("level");
        ASSERT_NE(0u, collection);
        EXPECT_EQ(qeHashString64("level"), GetCollectionSocket(collection));
        EXPECT_EQ(qeHashString64("level_frame"), GetCollectionFrameSocket(collection));
        EXPECT_TRUE(qeMessage::SocketExists(GetCollectionSocket(collection)));
        EXPECT_EQ(collection, FindCollectionByNameHash(m_Register, qeHashString64("level")));
        EXPECT_EQ(m_Register, GetCollectionRegister(collection));

        // Takes effect at once, without a PostUpdateRegister: both sockets and the name are gone
        // when the call returns.
        DeleteCollection(collection);
        EXPECT_FALSE(qeMessage::SocketExists(qeHashString64("level")));
        EXPECT_FALSE(qeMessage::SocketExists(qeHashString64("level_frame")));
        EXPECT_EQ(0u, FindCollectionByNameHash(m_Register, qeHashString64("level")));
    }

    TEST_F(Register, ANameInUseIsRefusedUnlessItsCollectionIsMarkedForDeletion)
    {
        TestType& type = Type("t");
        AddType(&type, "t");
        HCollection first = MakeCollection("main");
        ASSERT_NE(0u, first);

        // Forgets the world made for the first collection, so the list compared below holds only
        // what the refused attempt did.
        Events().clear();
        EXPECT_EQ(0u, MakeCollection("main"));
        EXPECT_TRUE(Logged(qeLog::SEVERITY_ERROR,
                           "The collection 'main' could not be created since there is already a socket with the same name."));
        // The worlds made for the refused collection are gone again.
        EXPECT_EQ((std::vector<std::string>{"new_world t 1024 4294967295", "delete_world t"}), Events());
        EXPECT_EQ(1, type.m_WorldsAlive);
        EXPECT_EQ(first, FindCollectionByNameHash(m_Register, qeHashString64("main")));

        // Marking alone frees nothing yet. The next creation under the same name deletes the
        // marked collection on the spot, so its handle is dead and only one world is alive without
        // any PostUpdateRegister.
        MarkCollectionForDeletion(first);
        HCollection second = MakeCollection("main");
        ASSERT_NE(0u, second);
        EXPECT_EQ(nullptr, GetCollectionByHandle(first));
        EXPECT_EQ(second, FindCollectionByNameHash(m_Register, qeHashString64("main")));
        EXPECT_EQ(1, type.m_WorldsAlive);
    }

    TEST_F(Register, NamesTheMessageSystemRejectsAreRefused)
    {
        const char* names[] = {"a:b", "a#b", ""};
        for (const char* name : names)
        {
            // Each name expects the same message, so without this a later name could pass on the
            // text logged for an earlier one.
            ClearLog();
            EXPECT_EQ(0u, MakeCollection(name)) << name;
            EXPECT_TRUE(Logged(qeLog::SEVERITY_ERROR, "could not be created since the name is invalid for sockets.")) << AllLines();
        }
        // A refused frame socket takes the component socket with it.
        HCollection blocker = MakeCollection("hud_frame");
        ASSERT_NE(0u, blocker);
        ClearLog();
        EXPECT_EQ(0u, MakeCollection("hud"));
        EXPECT_TRUE(Logged(qeLog::SEVERITY_ERROR, "The collection 'hud_frame' could not be created since there is already a socket"));
        EXPECT_FALSE(qeMessage::SocketExists(qeHashString64("hud")));
    }

    // Removing b moves c into the place just visited, so the sweep must not step over it. a and d,
    // on either side, have to survive.
    TEST_F(Register, PostUpdateDeletesAdjacentMarkedCollections)
    {
        HCollection a = MakeCollection("a");
        HCollection b = MakeCollection("b");
        HCollection c = MakeCollection("c");
        HCollection d = MakeCollection("d");
        MarkCollectionForDeletion(b);
        MarkCollectionForDeletion(c);
        EXPECT_TRUE(PostUpdateRegister(m_Register));
        EXPECT_NE(nullptr, GetCollectionByHandle(a));
        EXPECT_EQ(nullptr, GetCollectionByHandle(b));
        EXPECT_EQ(nullptr, GetCollectionByHandle(c));
        EXPECT_NE(nullptr, GetCollectionByHandle(d));
        ASSERT_EQ(2u, m_Register->m_Collections.Size());
        EXPECT_EQ(GetCollectionByHandle(a), m_Register->m_Collections[0]);
        EXPECT_EQ(GetCollectionByHandle(d), m_Register->m_Collections[1]);

        // Unlike the sweep, this needs no marks: a and d were never marked and still go.
        DeleteAllCollections(m_Register);
        EXPECT_EQ(0u, m_Register->m_Collections.Size());
        EXPECT_EQ(nullptr, GetCollectionByHandle(a));
    }

    TEST_F(Register, StaleCollectionHandlesGiveNeutralValues)
    {
        TestType& type = Type("t");
        AddType(&type, "t");
        HCollection collection = MakeCollection("gone");
        DeleteCollection(collection);
        // The null handle, a deleted one, all bits set, and the same version in the next slot,
        // which has held nothing in this test.
        const HCollection stale[] = {0, collection, 0xFFFFFFFF, collection + 1};
        for (HCollection handle : stale)
        {
            EXPECT_EQ(0u, GetCollectionSocket(handle));
            EXPECT_EQ(0u, GetCollectionFrameSocket(handle));
            EXPECT_EQ(nullptr, GetCollectionFactory(handle));
            EXPECT_EQ(nullptr, GetCollectionRegister(handle));
            EXPECT_EQ(nullptr, GetCollectionWorld(handle, 0));
            EXPECT_EQ(nullptr, GetComponentTypeContext(handle, 0));
            EXPECT_EQ(-1, FindComponentTypeIndex(handle, qeHashString64("t")));
            EXPECT_EQ(0u, CreateInstance(handle, 0));
            EXPECT_EQ(INVALID_INSTANCE_INDEX, AcquireInstanceIndex(handle));
            // These four return nothing to check; with a handle that does not resolve they must do
            // nothing.
            TrackRuntimeResource(handle, 1);
            UntrackRuntimeResource(handle, 1);
            MarkCollectionForDeletion(handle);
            DeleteCollection(handle);
        }
        // The type is still registered, so the -1 and null results above came from the handles.
        // Index 1 is past the only registered type and gives null even for a live collection.
        HCollection live = MakeCollection("live");
        EXPECT_EQ(0, FindComponentTypeIndex(live, qeHashString64("t")));
        EXPECT_EQ(&type, GetComponentTypeContext(live, 0));
        EXPECT_EQ(nullptr, GetComponentTypeContext(live, 1));
        EXPECT_EQ(nullptr, GetCollectionWorld(live, 1));
    }

    TEST_F(Register, DeletingTheRegisterDeletesItsCollections)
    {
        TestType& type = Type("t");
        AddType(&type, "t");
        HCollection a = MakeCollection("a");
        MakeCollection("b");
        EXPECT_EQ(2, type.m_WorldsAlive);
        DeleteRegister(m_Register);
        // The fixture member would otherwise keep pointing at the deleted register. The handle
        // lookup below therefore runs with no register alive and must still answer null.
        m_Register = 0;
        EXPECT_EQ(0, type.m_WorldsAlive);
        EXPECT_EQ(nullptr, GetCollectionByHandle(a));
        EXPECT_FALSE(qeMessage::SocketExists(qeHashString64("a")));
        // A new register can be made once the old one is gone.
        m_Register = NewRegister();
        EXPECT_NE(nullptr, m_Register);
    }

    TEST_F(RegisterFactory, RuntimeResourcesAreListedOnceAndReleasedWithTheCollection)
    {
        Write("/one.tcomp", "one");
        Write("/two.tcomp", "two");
        HCollection a = MakeFactoryCollection("a");
        HCollection b = MakeFactoryCollection("b");
        void* one = 0;
        void* two = 0;
        // Each Get takes one reference. Tracking hands that reference to the collection, which
        // releases it when it is deleted.
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/one.tcomp", &one));
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/two.tcomp", &two));
        const uint64_t one_hash = qeHashString64("/one.tcomp");
        const uint64_t two_hash = qeHashString64("/two.tcomp");
        const uint64_t missing_hash = qeHashString64("/never/loaded.tcomp");

        TrackRuntimeResource(a, one_hash);
        TrackRuntimeResource(a, one_hash);
        // Tracking does not check that the resource exists; the unknown hash only shows up as a
        // logged error on release.
        TrackRuntimeResource(a, missing_hash);
        TrackRuntimeResource(b, two_hash);
        TrackRuntimeResource(b, one_hash);
        // The second entry for one_hash was dropped, leaving one_hash and missing_hash.
        EXPECT_EQ(2u, GetCollectionByHandle(a)->m_DynamicResources.Size());

        // Untracking through either collection removes it from both.
        UntrackRuntimeResource(a, two_hash);
        EXPECT_EQ(1u, GetCollectionByHandle(b)->m_DynamicResources.Size());
        // There is a single reference to /one.tcomp but both collections list it, so deleting both
        // would release it twice. It is taken off both lists and then given back to a alone.
        UntrackRuntimeResource(b, one_hash);
        TrackRuntimeResource(a, one_hash);

        DeleteCollection(a);
        EXPECT_EQ(0u, qeResource::GetRefCount(m_Factory, one));
        EXPECT_TRUE(Logged(qeLog::SEVERITY_ERROR, "Unable to find '/never/loaded.tcomp' when releasing dynamic resources"));
        // Untracking drops the list entry without releasing, so the reference from Get is still
        // held until b tracks it again and is deleted.
        EXPECT_EQ(1u, qeResource::GetRefCount(m_Factory, two));

        TrackRuntimeResource(b, two_hash);
        DeleteCollection(b);
        EXPECT_EQ(0u, qeResource::GetRefCount(m_Factory, two));
    }
}
