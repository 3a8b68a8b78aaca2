// A collection resource replaced again from inside its replacement: from a
// component's final that the replacement runs on the old collection, or
// from an init it runs on the new one. The later replacement is the one that
// runs, alone; the old collection is deleted once; a chain of replacements
// made from every new collection's init is cut with a logged error.
#include "test_res_helpers.h"

namespace qeGameObjectTest
{
    // What the hooked init or final does: replaces "/main.collectionc" with
    // m_Bytes, m_Times times at most (-1: every time).
    struct NestedReplacement
    {
        qeResource::HFactory m_Factory = 0;
        uint64_t             m_Path = 0;
        std::string          m_Bytes;
        int                  m_Times = 0;
        uint32_t             m_Made = 0;
    };

    static NestedReplacement g_Nested;

    static void ReplaceFromInside()
    {
        if (g_Nested.m_Times == 0)
            return;
        if (g_Nested.m_Times > 0)
            --g_Nested.m_Times;
        ++g_Nested.m_Made;
        EXPECT_EQ(qeResource::RESULT_OK, qeResource::SetResource(g_Nested.m_Factory, g_Nested.m_Path, g_Nested.m_Bytes.data(),
                                                                 (uint32_t)g_Nested.m_Bytes.size()));
    }

    static Result ReplacingFinal(const FinalComponentParams* params)
    {
        ReplaceFromInside();
        return TestFinal(params);
    }

    static Result ReplacingInit(const InitComponentParams* params)
    {
        ReplaceFromInside();
        return TestInit(params);
    }

    struct NestedCase
    {
        const char* m_Name;
        uint32_t    m_Type;       // the hooked type: 0 acomp (in both versions), 1 bcomp (/b of main, /e of v2)
        bool        m_InInit;     // the init is hooked (else the final)
        const char* m_Outer;      // what the test replaces the resource with
        const char* m_Inner;      // what the hooked callback replaces it with
        int         m_Times;
        const char* m_Runs;       // an instance the collection that runs at the end has
        const char* m_NotRuns;    // one it does not have
        const char* m_Error;      // an error logged, or null
    };

    class CollectionNestedReplaceTest : public ResourceTest, public ::testing::WithParamInterface<NestedCase>
    {
    };

    TEST_P(CollectionNestedReplaceTest, TheLaterReplacementRunsAlone)
    {
        const NestedCase& c = GetParam();
        void* resource = 0;
        ASSERT_EQ(qeResource::RESULT_OK, Get("/main.collectionc", &resource));
        HCollection first = GetResourceCollection(resource);
        ASSERT_TRUE(Init(first));
        HInstance first_b = Find(first, "/b");

        g_Nested = NestedReplacement();
        g_Nested.m_Factory = m_Factory;
        g_Nested.m_Path = PathHash("/main.collectionc");
        g_Nested.m_Bytes = ReadFixture(c.m_Inner);
        g_Nested.m_Times = c.m_Times;
        ComponentType* type = GetComponentTypeAt(m_Register, c.m_Type);
        if (c.m_InInit)
            type->m_InitFunction = ReplacingInit;
        else
            type->m_FinalFunction = ReplacingFinal;

        std::string outer = ReadFixture(c.m_Outer);
        ClearLog();
        EXPECT_EQ(qeResource::RESULT_OK, qeResource::SetResource(m_Factory, g_Nested.m_Path, outer.data(), (uint32_t)outer.size()));
        type->m_InitFunction = TestInit;
        type->m_FinalFunction = TestFinal;
        PostUpdateRegister(m_Register);

        EXPECT_GT(g_Nested.m_Made, 0u);
        HCollection collection = GetResourceCollection(resource);
        ASSERT_TRUE(GetCollectionByHandle(collection) != 0);
        EXPECT_EQ(1u, CollectionCount());
        EXPECT_EQ(0u, m_Register->m_RetiredCollections.Size());
        EXPECT_EQ(collection, FindCollectionByNameHash(m_Register, qeHashString64("main")));
        EXPECT_TRUE(IsCollectionInitialized(GetCollectionByHandle(collection)));
        EXPECT_NE(0u, Find(collection, c.m_Runs));
        EXPECT_EQ(0u, Find(collection, c.m_NotRuns));
        EXPECT_FALSE(IsInstanceAlive(first_b));
        if (c.m_Error)
        {
            EXPECT_TRUE(Logged(qeLog::SEVERITY_ERROR, c.m_Error)) << AllLines();
        }
        else
        {
            EXPECT_EQ("", AllLines());
        }

        ReleaseCollection(resource);
        EXPECT_EQ(0u, CollectionCount());
        EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory));
    }

    const NestedCase NESTED_CASES[] = {
        // The old collection's final asks for main again: v2 is never built.
        {"FromTheOldFinal", 0, false, "reload_v2.collectionc", "main.collectionc", 1, "/b", "/e", 0},
        // The new collection's init asks for main again: applied after v2.
        {"FromTheNewInit", 1, true, "reload_v2.collectionc", "main.collectionc", 1, "/b", "/e", 0},
        // Every init of a new collection asks again: cut after a number of rounds.
        {"FromEveryNewInit", 1, true, "reload_v2.collectionc", "reload_v2.collectionc", -1, "/e", "/b",
         "was replaced again from inside each of 16 replacements of it in a row: the last one is dropped."},
    };
    INSTANTIATE_TEST_SUITE_P(Nested, CollectionNestedReplaceTest, ::testing::ValuesIn(NESTED_CASES),
                             [](const ::testing::TestParamInfo<NestedCase>& info) { return std::string(info.param.m_Name); });
}
