// Material tag lists in the render context and predicate matching.
#include <gtest/gtest.h>

#include <vector>

#include <qesdk/render/material.h>
#include <qesdk/ylib/hash.h>
#include <qetest/log_capture.h>

#include "render/render_private.h"

using namespace qeRender;

namespace
{
    // Tag lists only need the context's table.
    struct TagContext
    {
        // A bare context made with new, without NewRenderContext or a graphics device, so each
        // test begins with an empty table.
        RenderContext* m_Context = new RenderContext();
        ~TagContext() { delete m_Context; }
    };

    TEST(RenderMaterialTags, KeysDependOnTheOrderAndListsAreStoredOnce)
    {
        TagContext c;
        const uint64_t a = qeHashString64("a"), b = qeHashString64("b");
        const uint64_t ab[] = { a, b };
        const uint64_t ba[] = { b, a };
        const uint32_t key_ab = RegisterMaterialTagList(c.m_Context, 2, ab);
        // The key is the 32-bit hash of the array's raw bytes, 16 for two tags, which is why the
        // order of the tags changes it.
        EXPECT_EQ(key_ab, qeHashBuffer32(ab, sizeof(ab)));
        // Registering the same tags again gives the same key and adds no entry, so three calls
        // leave two lists.
        EXPECT_EQ(RegisterMaterialTagList(c.m_Context, 2, ab), key_ab);
        EXPECT_NE(RegisterMaterialTagList(c.m_Context, 2, ba), key_ab);
        EXPECT_EQ(c.m_Context->m_MaterialTagLists.Size(), 2u);
        EXPECT_EQ(c.m_Context->m_MaterialTagLists.Capacity(), 8u) << "the first list makes room for 8";

        MaterialTagList list;
        GetMaterialTagList(c.m_Context, key_ab, &list);
        ASSERT_EQ(list.m_Count, 2u);
        EXPECT_EQ(list.m_Tags[0], a);
        EXPECT_EQ(list.m_Tags[1], b);

        // Growing keeps every list: 8 entries, then 16.
        for (uint64_t i = 0; i < 20; ++i)
        {
            const uint64_t tag = 1000 + i;
            RegisterMaterialTagList(c.m_Context, 1, &tag);
        }
        // Two lists plus the 20 single tags make 22. The capacity went from 8 to 16 to 24, in
        // steps of 8.
        EXPECT_EQ(c.m_Context->m_MaterialTagLists.Size(), 22u);
        EXPECT_EQ(c.m_Context->m_MaterialTagLists.Capacity(), 24u);
        GetMaterialTagList(c.m_Context, key_ab, &list);
        EXPECT_EQ(list.m_Count, 2u);

        qeTest::LogCapture log;
        // The count is set to 7 beforehand so that the 0 below proves a failed lookup writes to
        // the list.
        list.m_Count = 7;
        GetMaterialTagList(c.m_Context, 0x1234abcd, &list);
        EXPECT_EQ(list.m_Count, 0u);
        EXPECT_TRUE(log.Contains("Failed to get material tag list with hash 0x1234abcd")) << testing::PrintToString(log.Take());
    }

    TEST(RenderMaterialTags, PredicateMatching)
    {
        const uint64_t a = 1, b = 2, c = 3, d = 4;
        struct Case { const char* m_What; std::vector<uint64_t> m_Material; std::vector<uint64_t> m_Predicate; bool m_Match; };
        // Both lists are expected in the same ascending order: { c, a } holds both tags of { a, c
        // } and still fails. An empty predicate matches nothing, rather than everything.
        const Case cases[] = {
            { "subset",                      { a, b, c }, { a, c }, true },
            { "equal",                       { a, c },    { a, c }, true },
            { "unsorted material tags",      { c, a },    { a, c }, false },
            { "missing tag",                 { a, b, c }, { a, d }, false },
            { "empty predicate",             { a, b },    {},       false },
            { "empty material",              {},          { a },    false },
            { "predicate longer than tags",  { a },       { a, b }, false },
        };
        for (const Case& t : cases)
        {
            // Adds the case's name to a failure message, as the cases share one expectation.
            SCOPED_TRACE(t.m_What);
            Predicate predicate;
            // The predicate's tags live in a fixed array, so the count tells how many of them are
            // set.
            predicate.m_TagCount = (uint32_t) t.m_Predicate.size();
            for (size_t i = 0; i < t.m_Predicate.size(); ++i)
                predicate.m_Tags[i] = t.m_Predicate[i];
            EXPECT_EQ(MatchMaterialTags((uint32_t) t.m_Material.size(), t.m_Material.data(), predicate), t.m_Match);
        }
    }
}
