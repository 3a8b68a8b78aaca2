// Collection factories driven from a real game-object script: the caller's
// "init" uses the "collectionfactory" module, and the test checks what it
// spawned and what the module returned.
#include "test_gamesys_script.h"

namespace
{
    using namespace qeGameSystemTest;

    typedef GameSystemScriptTest CollectionFactoryTest;

    // Two creates without arguments spawn under /collection0 and /collection1
    // of the caller's collection, with the parent links of the description,
    // and answer tables indexed by the hash and by the text of each id.
    TEST_F(CollectionFactoryTest, CreateSpawnsUnderGeneratedPrefixes)
    {
        qeTest::LogCapture capture;
        LoadAndInit();
        for (const char* id : {"/collection0/go", "/collection0/child", "/collection1/go", "/collection1/child"})
            EXPECT_NE(0u, Find(id)) << id;
        EXPECT_EQ(Find("/collection0/go"), GetParent(Find("/collection0/child")));
        EXPECT_EQ(Find("/collection1/go"), GetParent(Find("/collection1/child")));
        EXPECT_EQ("", Run("assert(first[hash('/go')] == hash('/collection0/go'))"
                          "assert(first['/go'] == first[hash('/go')])"
                          "assert(first['/child'] == hash('/collection0/child'))"
                          "assert(second[hash('/go')] == hash('/collection1/go'))"
                          "assert(second['/go'] ~= first['/go'])"
                          "assert(first['/nothing'] == nil)"));
        // The second create: root at (5, 0, 0), scale 2 applied to the root's (1, 0, 0).
        UpdateCollectionTransforms(m_Collection);
        qeVMath::Vector3 position = GetInstanceWorldPosition(Find("/collection1/go"));
        EXPECT_FLOAT_EQ(7.0f, position.x);
        EXPECT_FLOAT_EQ(2.0f, GetInstanceWorldScale(Find("/collection1/go")).x);
        EXPECT_EQ("", Run("assert(status == collectionfactory.STATUS_LOADED)"
                          "assert(lazy_status == collectionfactory.STATUS_UNLOADED)"));
    }

    // A properties table with more entries than the old fixed map of 32: the
    // map is sized from the table, every entry is taken, and the spawn works.
    TEST_F(CollectionFactoryTest, PropertiesTableLargerThan32)
    {
        LoadAndInit();
        EXPECT_EQ("", Run("assert(third[hash('/go')] == hash('/collection2/go'))"));
        EXPECT_NE(0u, Find("/collection2/go"));
    }

    // Bad input: a property table keyed by text raises the hash argument
    // error; a description with a missing child spawns nothing and answers
    // an empty table.
    TEST_F(CollectionFactoryTest, BadInput)
    {
        qeTest::LogCapture capture;
        LoadAndInit();
        EXPECT_EQ("", Run("assert(text_ok == false) assert(string.find(text_error, 'hash'))")) << capture.Take().size();
        EXPECT_EQ("", Run("assert(next(broken) == nil)"));
        bool logged = false;
        for (const std::string& line : capture.Take())
            logged = logged || line.find("Child not found: nobody") != std::string::npos;
        EXPECT_TRUE(logged);
        // Three spawns of two objects each, plus the caller and /lazy: the broken spawn left nothing.
        EXPECT_EQ(8u, GetInstanceCount(m_Collection));
    }

    // "collectionfactory.max_count" limits the factories of one collection.
    TEST_F(CollectionFactoryTest, MaxCountLimitsFactories)
    {
        m_Context.m_MaxCollectionFactoryCount = 1;
        qeTest::LogCapture capture;
        void* resource = 0;
        EXPECT_NE(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/cf_main.collectionc", &resource));
        bool logged = false;
        for (const std::string& line : capture.Take())
            logged = logged || line.find("Collection factory could not be created since the buffer is full (1). Increase the "
                                         "'collectionfactory.max_count' value in [game.project]") != std::string::npos;
        EXPECT_TRUE(logged);
    }

    // Loading on demand through the module, from the caller's on_message:
    // loading until the update that finds the preloader done, which calls
    // the completion function with true; a second load while loading and an
    // unload while loading raise; unload makes it unloaded again.
    TEST_F(CollectionFactoryTest, LoadAndUnloadDynamically)
    {
        qeTest::LogCapture capture;
        LoadAndInit();
        qeMessage::URL caller;
        qeMessage::ClearURL(&caller);
        caller.m_Socket = GetCollectionSocket(m_Collection);
        caller.m_Path = qeHashString64("/caller");
        caller.m_Fragment = qeHashString64("script");
        ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::Post(0, &caller, qeHashString64("load_lazy"), 0, 0, 0, 0, 0, 0));
        for (int frame = 0; frame < 200 && Run("assert(loaded_ok ~= nil)") != ""; ++frame)
        {
            UpdateContext context;
            context.m_DT = 1.0f / 60.0f;
            Update(m_Collection, &context);
        }
        EXPECT_EQ("", Run("assert(lazy_during == collectionfactory.STATUS_LOADING)"
                          "assert(loaded_ok == true)"
                          "assert(loaded_url == msg.url('cfmain:/lazy#cf'))"
                          "assert(lazy_after == collectionfactory.STATUS_LOADED)"
                          "assert(again_ok == false and string.find(again_error, 'Error loading collection factory resources'))"
                          "assert(unload_ok == false and string.find(unload_error, 'Error unloading collection factory resources'))"));
        ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::Post(0, &caller, qeHashString64("unload_lazy"), 0, 0, 0, 0, 0, 0));
        UpdateContext context;
        Update(m_Collection, &context);
        EXPECT_EQ("", Run("assert(lazy_unloaded == collectionfactory.STATUS_UNLOADED)"));
        // set_prototype on a factory without a dynamic prototype raises.
        EXPECT_EQ("", Run("assert(prototype_ok == false and string.find(prototype_error, \"doesn't have dynamic prototype set\"))"));
    }

    // collectionfactory.load called inside its own completion function
    // (after an unload, so the nested load has a preloader of its own): the
    // finished load's references are released before the function runs, so
    // the nested load keeps its own and completes once, without a false error.
    TEST_F(CollectionFactoryTest, LoadAgainInsideItsCompletion)
    {
        qeTest::LogCapture capture;
        LoadAndInit();
        int32_t references = qeScript::GetLuaRefCount();
        SendToCaller("reload_lazy_in_completion");
        FramesUntil("completions == 2");
        for (int frame = 0; frame < 3; ++frame)
        {
            UpdateContext context;
            Update(m_Collection, &context);
        }
        EXPECT_EQ("", Run("assert(first_ok == true and second_ok == true and completions == 2)"
                          "assert(second_status == collectionfactory.STATUS_LOADED)"));
        EXPECT_FALSE(capture.Contains("No callback set"));
        EXPECT_FALSE(capture.Contains("because the instance has been deleted"));
        EXPECT_EQ(references, qeScript::GetLuaRefCount());
    }
}
