// Instances: capacity, versioned handles, identifiers, reserved indices and
// the hierarchy with its level arrays.
#include "test_gameobject.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

namespace
{
    using namespace qeGameObject;
    using namespace qeGameObjectTest;

    // Exercises instances through the engine calls, then reads the collection record to see that
    // handles, ids, indices and hierarchy still agree. A handle packs an index, a collection slot
    // and a version; the tests delete and recreate instances so that the first two repeat and only
    // the version tells old from new. CheckHierarchy runs after parent changes and deletions,
    // comparing the level arrays with the depth and parent held in each instance. Most tests
    // create instances without a prototype, while the factory test loads prototypes by path and
    // follows their reference counts.
    typedef GameObjectTest Instances;
    // Adds a resource factory and written files, for the test that creates instances from a
    // prototype path.
    typedef FactoryTest InstancesFactory;

    // Every live instance is in the level array of its depth, at its level
    // index, exactly once; children lists and depths agree.
    static void CheckHierarchy(HCollection handle)
    {
        Collection* collection = GetCollectionByHandle(handle);
        // Adds up the entries over the levels, for the comparison with the number of live
        // instances at the end.
        uint32_t listed = 0;
        for (uint32_t level = 0; level < MAX_HIERARCHICAL_DEPTH; ++level)
        {
            const qeArray<uint32_t>& indices = collection->m_LevelIndices[level];
            for (uint32_t i = 0; i < indices.Size(); ++i)
            {
                Instance* instance = collection->m_Instances[indices[i]];
                // A failed ASSERT leaves only this helper, not the test that called it, and it
                // needs a void function.
                ASSERT_NE(nullptr, instance);
                EXPECT_EQ(level, instance->m_Depth);
                // This also rules out duplicates: m_LevelIndex can match only one position, so an
                // instance listed twice in its level fails here.
                EXPECT_EQ(i, instance->m_LevelIndex);
                if (instance->m_Parent != INVALID_INSTANCE_INDEX)
                {
                    // Depth is stored, not computed from the parent, so moving a subtree has to
                    // update each instance in it. This catches one left behind.
                    EXPECT_EQ(level, collection->m_Instances[instance->m_Parent]->m_Depth + 1u);
                }
                else
                {
                    EXPECT_EQ(0u, level);
                }
                ++listed;
            }
        }
        // With duplicates ruled out above, equal counts mean that no live instance is missing from
        // the arrays.
        EXPECT_EQ(collection->m_InstanceIndices.Size(), listed);
    }

    // The capacity is per collection. Creation past it returns handle 0 and logs an error that
    // names the limit, and the count stays at 3.
    TEST_F(Instances, BufferFullAtCapacity)
    {
        HCollection collection = MakeCollection("small", 3);
        for (int i = 0; i < 3; ++i)
            EXPECT_NE(0u, CreateInstance(collection, 0));
        EXPECT_EQ(0u, CreateInstance(collection, 0));
        EXPECT_TRUE(Logged(qeLog::SEVERITY_ERROR,
                           "The game object instance could not be created since the buffer is full (3). "
                           "Increase the capacity with collection.max_instances"));
        EXPECT_EQ(3u, GetInstanceCount(collection));
    }

    // The low 20 bits of a handle are the index, the next 12 the collection slot and the upper 32
    // the version. A lookup needs the three to match, so a handle kept after deletion cannot reach
    // the next instance at the same index.
    TEST_F(Instances, HandlesLayoutAndStaleness)
    {
        HCollection collection = MakeCollection("main");
        HInstance a = CreateInstance(collection, 0);
        ASSERT_NE(0u, a);
        EXPECT_EQ(0u, a & 0xFFFFF);                               // first index
        EXPECT_EQ(collection & 0xFFFF, (a >> 20) & 0xFFF);       // slot
        EXPECT_EQ(1u, GetVersionFromHandle(a));
        EXPECT_TRUE(IsInstanceAlive(a));
        EXPECT_EQ(collection, GetInstanceCollection(a));
        EXPECT_EQ(qeHashString64("__unnamed__"), GetInstanceId(a));

        // Version 0 never resolves, whatever the low bits say.
        EXPECT_FALSE(IsInstanceAlive(a & 0xFFFFFFFF));
        EXPECT_FALSE(IsInstanceAlive(0));

        DeleteNow(a);
        HInstance b = CreateInstance(collection, 0);
        // The freed index is handed out again, so the low 32 bits repeat and the version alone
        // separates a from b.
        EXPECT_EQ(a & 0xFFFFFFFF, b & 0xFFFFFFFF);               // same index
        EXPECT_GT(GetVersionFromHandle(b), GetVersionFromHandle(a));
        EXPECT_FALSE(IsInstanceAlive(a));
        EXPECT_TRUE(IsInstanceAlive(b));

        // Four ways to be stale: a deleted instance, a slot number five higher, the highest index
        // the 20 bits can hold, and a handle with each bit set.
        const HInstance stale[] = {a, b + ((uint64_t)5 << 20), b | 0xFFFFF, 0xFFFFFFFFFFFFFFFFull};
        for (HInstance handle : stale)
        {
            // Queries on a stale handle answer with 0, null or false, and changes return
            // RESULT_INVALID_INSTANCE.
            EXPECT_FALSE(IsInstanceAlive(handle));
            EXPECT_EQ(0u, GetInstanceCollection(handle));
            EXPECT_EQ(nullptr, GetInstanceFactory(handle));
            EXPECT_EQ(0u, GetInstanceId(handle));
            EXPECT_EQ(0u, GetParent(handle));
            EXPECT_EQ(0u, GetDepth(handle));
            EXPECT_EQ(0u, GetChildCount(handle));
            EXPECT_FALSE(IsBone(handle));
            // Even an absolute path, which needs nothing from the instance, gives 0 when the
            // handle is stale.
            EXPECT_EQ(0u, GetAbsoluteIdentifier(handle, "/a"));
            EXPECT_EQ(RESULT_INVALID_INSTANCE, SetParent(handle, 0));
            // The parent is checked as well as the child. Only the exact value 0 means "no
            // parent"; a stale handle is not taken for it.
            EXPECT_EQ(RESULT_INVALID_INSTANCE, SetParent(b, handle));
            EXPECT_EQ(RESULT_INVALID_INSTANCE, SetIdentifier(collection, handle, "/x"));
        }
    }

    // The instance version counter must not start over with a new collection in the slot. If it
    // did, the first instance of the second collection would get the same handle as the first
    // instance of the deleted one.
    TEST_F(Instances, HandlesOfADeletedCollectionStayStaleWhenTheSlotIsReused)
    {
        HCollection first = MakeCollection("first");
        HInstance old_instance = CreateInstance(first, 0);
        DeleteCollection(first);
        EXPECT_FALSE(IsInstanceAlive(old_instance));

        HCollection second = MakeCollection("second");
        EXPECT_EQ(first & 0xFFFF, second & 0xFFFF);              // same slot, new version
        EXPECT_NE(first, second);
        HInstance fresh = CreateInstance(second, 0);
        EXPECT_EQ(old_instance & 0xFFFFFFFF, fresh & 0xFFFFFFFF);
        EXPECT_FALSE(IsInstanceAlive(old_instance));
        EXPECT_TRUE(IsInstanceAlive(fresh));
        // The instance is alive, but the collection handle is the old one with the same slot, so
        // the pair is refused.
        EXPECT_EQ(RESULT_INVALID_INSTANCE, SetIdentifier(first, fresh, "/x"));
    }

    // Version 0 marks a handle that never resolves, so the counter has to step over it when it
    // wraps. From 0xFFFFFFFE the first instance gets 0xFFFFFFFF, and the next gets 1 instead of 0.
    TEST_F(Instances, InstanceVersionsSkipZero)
    {
        HCollection collection = MakeCollection("main");
        // Sets the counter just before the wrap, as creating four billion instances is not
        // practical. It is kept in the registry entry of the collection's slot.
        m_Register->m_CollectionRegistry[collection & 0xFFFF].m_InstanceVersion = 0xFFFFFFFE;
        HInstance a = CreateInstance(collection, 0);
        HInstance b = CreateInstance(collection, 0);
        EXPECT_EQ(0xFFFFFFFFu, GetVersionFromHandle(a));
        EXPECT_EQ(1u, GetVersionFromHandle(b));
        EXPECT_TRUE(IsInstanceAlive(a));
        EXPECT_TRUE(IsInstanceAlive(b));
    }

    // An id is unique within its collection and can be set once for each instance. The failed
    // calls must leave the ids as they were.
    TEST_F(Instances, Identifiers)
    {
        HCollection collection = MakeCollection("main");
        HCollection other = MakeCollection("other");
        HInstance a = CreateInstance(collection, 0);
        HInstance b = CreateInstance(collection, 0);

        EXPECT_EQ(RESULT_OK, SetIdentifier(collection, a, "/player"));
        EXPECT_EQ(qeHashString64("/player"), GetInstanceId(a));
        EXPECT_EQ(a, FindInstanceById(collection, qeHashString64("/player")));
        // The lookup is per collection, so the same name in another collection finds nothing.
        EXPECT_EQ(0u, FindInstanceById(other, qeHashString64("/player")));
        EXPECT_EQ(0u, FindInstanceById(collection, qeHashString64("/nobody")));

        EXPECT_EQ(RESULT_IDENTIFIER_IN_USE, SetIdentifier(collection, b, "/player"));
        EXPECT_EQ(RESULT_IDENTIFIER_ALREADY_SET, SetIdentifier(collection, a, "/hero"));
        // Instance b is alive but belongs to the first collection, so naming it through the other
        // one is refused.
        EXPECT_EQ(RESULT_INVALID_INSTANCE, SetIdentifier(other, b, "/enemy"));
        // The id that unnamed instances share cannot be given as a name, since it stands for
        // having none.
        EXPECT_EQ(RESULT_INVALID_OPERATION, SetIdentifier(collection, b, qeHashString64("__unnamed__")));
        EXPECT_EQ(qeHashString64("/player"), GetInstanceId(a));

        // Deleting the instance frees its name.
        DeleteNow(a);
        EXPECT_EQ(0u, FindInstanceById(collection, qeHashString64("/player")));
        // This also shows that the refused calls above did not use up the single chance b has to
        // get an id.
        EXPECT_EQ(RESULT_OK, SetIdentifier(collection, b, "/player"));
        EXPECT_EQ(b, FindInstanceById(collection, qeHashString64("/player")));
    }

    TEST_F(Instances, AbsoluteAndGeneratedIdentifiers)
    {
        HCollection collection = MakeCollection("main");
        HInstance a = CreateInstance(collection, 0);
        Instance* instance = GetInstanceFromHandle(a, 0);
        // Prepares by hand the path prefix of the instance. Its reverse flag is on, and the 7
        // below is the length of "/level/" without the terminator.
        qeHashInit64(&instance->m_PathHashState, true);
        qeHashUpdateBuffer64(&instance->m_PathHashState, "/level/", 7);

        EXPECT_EQ(qeHashString64("/other/thing"), GetAbsoluteIdentifier(a, "/other/thing"));
        // A name without a leading slash is hashed on from the stored prefix: "/level/" and then
        // "door" gives the same hash as "/level/door" in one go.
        EXPECT_EQ(qeHashString64("/level/door"), GetAbsoluteIdentifier(a, "door"));
        EXPECT_EQ(qeHashString64("/level/door"), GetAbsoluteIdentifier(a, "door"));   // the state is not consumed
        EXPECT_EQ(0u, GetAbsoluteIdentifier(a, 0));

        uint64_t first = GenerateUniqueInstanceId();
        uint64_t second = GenerateUniqueInstanceId();
        EXPECT_NE(first, second);
        // The hash is turned back into its text to read the number, so this needs reverse hashing
        // to be on.
        const char* text = qeHashReverseSafe64(second);
        ASSERT_EQ(0, strncmp(text, "/instance", 9)) << text;
        int n = atoi(text + 9);
        // The ids come from a running number. If the second is "/instance8", the first must be the
        // hash of "/instance7". The test does not rely on where the counter stands.
        EXPECT_EQ(qeHashString64(("/instance" + std::to_string(n - 1)).c_str()), first);
    }

    // Generated ids are the text "/instance%d" would make, at every sign and width.
    TEST(GeneratedIds, AreFormattedAsPrintfWould)
    {
        // The values sit on both sides of a change in digit count, and at the limits. INT32_MIN is
        // the hard one, because its positive value does not fit in an int32_t.
        const int32_t numbers[] = {0, 7, 9, 10, 99, 100, 12345, 999999999, 1000000000, INT32_MAX, -1, -10, -123456, INT32_MIN};
        for (int32_t n : numbers)
        {
            char expected[GENERATED_ID_SIZE];
            snprintf(expected, sizeof(expected), "/instance%d", (int)n);
            // The buffer must hold the longest text, "/instance-2147483648": 9 + 11 = 20
            // characters and the terminator.
            char text[GENERATED_ID_SIZE];
            // The returned length leaves out the terminator, as strlen does.
            EXPECT_EQ(strlen(expected), FormatGeneratedId(n, text)) << n;
            EXPECT_STREQ(expected, text) << n;
        }
    }

    // A deleted instance's record is kept for the next instance with as many
    // user-data words, which starts from it as from a new one.
    TEST_F(Instances, RecordsOfDeletedInstancesServeNewOnesOfTheirSize)
    {
        uint32_t type = AddType(&Type("t"), "t");
        HCollection handle = MakeCollection("main");
        PrototypeBuilder one, two;
        one.Add(m_Register, type);
        two.Add(m_Register, type).Add(m_Register, type);
        // The three instances have 0, 1 and 2 user-data words, so each record belongs to a
        // different size.
        HInstance a = CreateInstance(handle, 0);
        HInstance b = Spawn(handle, one.Get());
        HInstance c = Spawn(handle, two.Get());
        // The record addresses are kept to recognize the records later, as the handles are stale
        // by then.
        Instance* records[3] = {GetInstanceFromHandle(a, 0), GetInstanceFromHandle(b, 0), GetInstanceFromHandle(c, 0)};
        ASSERT_EQ(RESULT_OK, SetIdentifier(handle, a, "/a"));
        ASSERT_EQ(RESULT_OK, SetParent(c, a));
        // The id, the parent link and this translation are leftovers on purpose: a reused record
        // must show none of them.
        records[0]->m_Transform.m_Translation = qeVMath::Vector3(1.0f, 2.0f, 3.0f);
        DeleteNow(c);
        DeleteNow(b);
        DeleteNow(a);

        // The order of creation differs from the order of deletion. Taking simply the last freed
        // record would give this instance the one of a, which has no room for two words.
        HInstance c2 = Spawn(handle, two.Get());
        HInstance a2 = CreateInstance(handle, 0);
        HInstance b2 = Spawn(handle, one.Get());
        EXPECT_EQ(records[0], GetInstanceFromHandle(a2, 0));
        EXPECT_EQ(records[1], GetInstanceFromHandle(b2, 0));
        EXPECT_EQ(records[2], GetInstanceFromHandle(c2, 0));
        for (HInstance stale : {a, b, c})
            EXPECT_FALSE(IsInstanceAlive(stale));
        EXPECT_EQ(qeHashString64("__unnamed__"), GetInstanceId(a2));
        EXPECT_EQ(0u, FindInstanceById(handle, qeHashString64("/a")));
        // The old a had c as its child and c had depth 1, so these checks show that the links were
        // reset on both sides.
        EXPECT_EQ(0u, GetChildCount(a2));
        EXPECT_EQ(0u, GetParent(c2));
        EXPECT_EQ(0u, GetDepth(c2));
        // Read through the old pointer, which is valid because the check above found the same
        // record in use for a2.
        EXPECT_EQ(0.0f, records[0]->m_Transform.m_Translation.x);
        EXPECT_EQ(1u, records[1]->m_ComponentInstanceUserDataCount);
        EXPECT_EQ(2u, records[2]->m_ComponentInstanceUserDataCount);
        // Deletes the instances while the two local builders that made their prototypes are still
        // in scope.
        DeleteCollection(handle);
    }

    // With a capacity of 2 the pool gives out 0 and 1, and then INVALID_INSTANCE_INDEX.
    TEST_F(Instances, ReservedIndices)
    {
        HCollection collection = MakeCollection("main", 2);
        uint32_t first = AcquireInstanceIndex(collection);
        uint32_t second = AcquireInstanceIndex(collection);
        EXPECT_EQ(0u, first);
        EXPECT_EQ(1u, second);
        EXPECT_EQ(INVALID_INSTANCE_INDEX, AcquireInstanceIndex(collection));

        ReleaseInstanceIndex(first, collection);
        // The other index is still out, so the one just released is the only one that can come
        // back.
        EXPECT_EQ(first, AcquireInstanceIndex(collection));

        // Deleting an instance gives its reserved index back.
        HInstance a = CreateInstance(collection, 0);
        // From here on the index belongs to the instance, and deleting the instance releases it.
        // Without that the next acquire would find the pool empty.
        AssignInstanceIndex(second, a);
        DeleteNow(a);
        EXPECT_EQ(second, AcquireInstanceIndex(collection));

        // Indices out of range, or given back while none is out, are ignored.
        ReleaseInstanceIndex(77, collection);
        ReleaseInstanceIndex(first, collection);
        // After this release both indices are back. The one that follows has none to return and
        // must not bring the count below zero or put index 0 in the pool twice.
        ReleaseInstanceIndex(second, collection);
        ReleaseInstanceIndex(first, collection);
        // Size() counts the indices that are out, so 0 means that both are back.
        EXPECT_EQ(0u, GetCollectionByHandle(collection)->m_ReservedIndexPool.Size());
    }

    TEST_F(Instances, ParentCyclesAndDepthLimit)
    {
        HCollection collection = MakeCollection("main");
        std::vector<HInstance> chain;
        for (uint32_t i = 0; i < MAX_HIERARCHICAL_DEPTH; ++i)
        {
            // Instance i hangs under instance i - 1 and so has depth i. The last one is at 127,
            // the deepest level allowed.
            chain.push_back(CreateInstance(collection, 0));
            if (i > 0)
            {
                ASSERT_EQ(RESULT_OK, SetParent(chain[i], chain[i - 1])) << i;
            }
        }
        EXPECT_EQ(127u, GetDepth(chain.back()));

        HInstance loose = CreateInstance(collection, 0);
        // The child would land at depth 128. The refusal leaves it a root at depth 0.
        EXPECT_EQ(RESULT_MAX_DEPTH_REACHED, SetParent(loose, chain[127]));
        EXPECT_TRUE(Logged(qeLog::SEVERITY_ERROR, "Unable to set parent to child. Parent at maximum depth 127"));
        EXPECT_EQ(0u, GetDepth(loose));

        ClearLog();
        EXPECT_EQ(RESULT_INVALID_OPERATION, SetParent(chain[3], chain[3]));
        // chain[10] is below chain[3], so this would close a loop, which a walk up the parents
        // would never leave. An instance as its own parent, above, is the shortest such loop.
        EXPECT_EQ(RESULT_INVALID_OPERATION, SetParent(chain[3], chain[10]));
        EXPECT_TRUE(Logged(qeLog::SEVERITY_ERROR, "Unable to set parent to child. Child is present in tree above parent. Unsupported"));
        EXPECT_EQ(chain[2], GetParent(chain[3]));

        // A subtree that would reach past the last level is refused whole:
        // the loose instance with one child under depth 126 would put the
        // child at 128.
        HInstance loose_child = CreateInstance(collection, 0);
        ASSERT_EQ(RESULT_OK, SetParent(loose_child, loose));
        EXPECT_EQ(RESULT_MAX_DEPTH_REACHED, SetParent(loose, chain[126]));
        EXPECT_EQ(0u, GetDepth(loose));
        // One level higher it fits: loose goes to 126 and its child to 127.
        EXPECT_EQ(RESULT_OK, SetParent(loose, chain[125]));
        EXPECT_EQ(127u, GetDepth(loose_child));
        CheckHierarchy(collection);
    }

    // Moving an instance shifts the depth of its descendants by the same amount, and each has to
    // change level array too.
    TEST_F(Instances, ReparentingMovesTheWholeSubtree)
    {
        HCollection collection = MakeCollection("main");
        HInstance root = CreateInstance(collection, 0);
        HInstance child = CreateInstance(collection, 0);
        HInstance grandchild = CreateInstance(collection, 0);
        HInstance sibling = CreateInstance(collection, 0);
        ASSERT_EQ(RESULT_OK, SetParent(child, root));
        ASSERT_EQ(RESULT_OK, SetParent(grandchild, child));
        ASSERT_EQ(RESULT_OK, SetParent(sibling, root));

        // Depth 0 -> 3 and back.
        HInstance a = CreateInstance(collection, 0);
        HInstance b = CreateInstance(collection, 0);
        HInstance c = CreateInstance(collection, 0);
        SetParent(b, a);
        SetParent(c, b);
        // The chain a, b, c has depths 0, 1 and 2, so root goes to 3, its two children to 4 and
        // the grandchild to 5.
        ASSERT_EQ(RESULT_OK, SetParent(root, c));
        EXPECT_EQ(3u, GetDepth(root));
        EXPECT_EQ(4u, GetDepth(child));
        EXPECT_EQ(5u, GetDepth(grandchild));
        EXPECT_EQ(4u, GetDepth(sibling));
        CheckHierarchy(collection);
        EXPECT_TRUE(IsChildOf(root, c));
        // IsChildOf looks at the direct parent only: a is an ancestor of root, but not its parent.
        EXPECT_FALSE(IsChildOf(root, a));
        EXPECT_EQ(2u, GetChildCount(root));

        // Parent 0 detaches the instance and its subtree comes along, each depth going down by 3.
        ASSERT_EQ(RESULT_OK, SetParent(root, 0));
        EXPECT_EQ(0u, GetDepth(root));
        EXPECT_EQ(1u, GetDepth(child));
        EXPECT_EQ(2u, GetDepth(grandchild));
        EXPECT_EQ(0u, GetParent(root));
        EXPECT_EQ(0u, GetChildCount(c));
        CheckHierarchy(collection);

        // Parent 0 on a root changes nothing, not even the level arrays.
        Collection* record = GetCollectionByHandle(collection);
        // The copy keeps the order of the array. Taking root out and adding it again could reorder
        // the level and still pass CheckHierarchy, so only this comparison would show it.
        std::vector<uint32_t> level0(record->m_LevelIndices[0].Begin(), record->m_LevelIndices[0].End());
        EXPECT_EQ(RESULT_OK, SetParent(root, 0));
        EXPECT_EQ(level0, std::vector<uint32_t>(record->m_LevelIndices[0].Begin(), record->m_LevelIndices[0].End()));

        // Children list newest first; moving one out keeps the other.
        EXPECT_EQ(RESULT_OK, SetParent(sibling, a));
        EXPECT_TRUE(IsChildOf(child, root));
        EXPECT_FALSE(IsChildOf(sibling, root));
        EXPECT_EQ(1u, GetChildCount(root));
        // The two children of a are b, from the chain above, and now sibling.
        EXPECT_EQ(2u, GetChildCount(a));

        // Parents from another collection are refused.
        HCollection other = MakeCollection("other");
        HInstance foreign = CreateInstance(other, 0);
        // A parent is stored as an index into the collection's own instances, so one from another
        // collection could not be represented.
        EXPECT_EQ(RESULT_INVALID_INSTANCE, SetParent(child, foreign));
        CheckHierarchy(collection);
    }

    TEST_F(Instances, DeletingAMiddleNodeLiftsItsChildren)
    {
        HCollection collection = MakeCollection("main");
        HInstance root = CreateInstance(collection, 0);
        HInstance older = CreateInstance(collection, 0);
        HInstance middle = CreateInstance(collection, 0);
        HInstance grandchild = CreateInstance(collection, 0);
        HInstance great = CreateInstance(collection, 0);
        SetParent(older, root);
        SetParent(middle, root);
        SetParent(grandchild, middle);
        SetParent(great, grandchild);

        // The grandchild takes the place of the deleted node under root and goes from depth 2 to
        // 1, and the one below it from 3 to 2. Root still has two children, older and the lifted
        // one.
        DeleteNow(middle);
        EXPECT_EQ(root, GetParent(grandchild));
        EXPECT_EQ(1u, GetDepth(grandchild));
        EXPECT_EQ(2u, GetDepth(great));
        EXPECT_EQ(2u, GetChildCount(root));
        EXPECT_TRUE(IsChildOf(grandchild, root));
        EXPECT_TRUE(IsChildOf(older, root));
        CheckHierarchy(collection);

        // Without a parent the children become roots.
        DeleteNow(root);
        EXPECT_EQ(0u, GetParent(grandchild));
        EXPECT_EQ(0u, GetDepth(grandchild));
        EXPECT_EQ(1u, GetDepth(great));
        EXPECT_EQ(0u, GetDepth(older));
        // Links two of the lifted instances to show that their child and sibling links still work.
        // The children of grandchild are then great and older.
        EXPECT_EQ(RESULT_OK, SetParent(older, grandchild));
        EXPECT_EQ(2u, GetChildCount(grandchild));
        CheckHierarchy(collection);
    }

    TEST_F(Instances, BonesAndInputFocusEntries)
    {
        HCollection collection = MakeCollection("main");
        HInstance bone = CreateInstance(collection, 0);
        EXPECT_FALSE(IsBone(bone));
        SetBone(bone, true);
        EXPECT_TRUE(IsBone(bone));
        // Marking a bone also marks the instance as generated, and clearing the bone flag below
        // does not take that back.
        EXPECT_TRUE(GetInstanceFromHandle(bone, 0)->m_Generated);
        SetBone(bone, false);
        EXPECT_FALSE(IsBone(bone));
        EXPECT_TRUE(GetInstanceFromHandle(bone, 0)->m_Generated);

        // A deleted instance leaves the input-focus stack, closing the gap.
        HInstance other = CreateInstance(collection, 0);
        // A reference into the collection record, so it shows what the deletion does to the stack.
        qeArray<HInstance>& stack = GetCollectionByHandle(collection)->m_InputFocusStack;
        // Pushing directly puts other on the stack twice, which AcquireInputFocus would not do, as
        // it moves a member instead. The bone is then between two entries that must both stay.
        stack.Push(other);
        stack.Push(bone);
        stack.Push(other);
        DeleteNow(bone);
        ASSERT_EQ(2u, stack.Size());
        EXPECT_EQ(other, stack[0]);
        EXPECT_EQ(other, stack[1]);
    }

    TEST_F(InstancesFactory, PrototypesComeFromTheFactory)
    {
        TestType& type = Type("tcomp");
        AddFactoryType(&type, "tcomp");
        Write("/a.tcomp", "a");
        Write("/hero.goc", "body /a.tcomp\n");
        // This file itself is found, but the component resource it names is not, so loading the
        // prototype has to fail.
        Write("/broken.goc", "body /missing.tcomp\n");
        HCollection collection = MakeFactoryCollection("main");

        HInstance hero = CreateInstance(collection, "/hero.goc");
        ASSERT_NE(0u, hero);
        EXPECT_EQ(collection, GetInstanceCollection(hero));
        EXPECT_EQ(m_Factory, GetInstanceFactory(hero));
        void* prototype = 0;
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/hero.goc", &prototype));
        EXPECT_EQ(prototype, GetPrototype(GetInstanceFromHandle(hero, 0)));
        // One reference is held by the instance and one by the Get above. The release that follows
        // gives back only the test's own.
        EXPECT_EQ(2u, qeResource::GetRefCount(m_Factory, prototype));
        qeResource::Release(m_Factory, prototype);

        // Missing, broken and non-prototype paths make no instance.
        EXPECT_EQ(0u, CreateInstance(collection, "/missing.goc"));
        EXPECT_EQ(0u, CreateInstance(collection, "/broken.goc"));
        // The file exists and loads as a component resource, but it is not a prototype, so the
        // type must be checked as well as the path.
        EXPECT_EQ(0u, CreateInstance(collection, "/a.tcomp"));
        EXPECT_TRUE(Logged(qeLog::SEVERITY_ERROR, "Unable to get the prototype '/a.tcomp'"));
        EXPECT_EQ(1u, GetInstanceCount(collection));

        // A prototype whose component fails to create releases everything.
        type.m_FailCreateAt = 0;
        EXPECT_EQ(0u, CreateInstance(collection, "/hero.goc"));
        EXPECT_EQ(1u, GetInstanceCount(collection));
        // The failed creation gave back its own reference, and the one of hero remains. A count of
        // 2 would mean a leak.
        EXPECT_EQ(1u, qeResource::GetRefCount(m_Factory, prototype));

        DeleteNow(hero);
        // The pointer serves only as a key for the count here. The prototype is gone once its last
        // instance is deleted, so it must not be read.
        EXPECT_EQ(0u, qeResource::GetRefCount(m_Factory, prototype));
        // An instance created without a path has no prototype, so code that asks for one must
        // allow for null.
        EXPECT_EQ(nullptr, GetPrototype(GetInstanceFromHandle(CreateInstance(collection, 0), 0)));
    }
}
