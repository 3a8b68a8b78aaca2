// Collections replaced from inside themselves (see test_engine_replace.h):
// a level a proxy loaded, replaced by the driver while one of the level's
// own scripts replaces it again from the final or init that replacement
// runs, or replaced by its own script, which goes on using its object and
// address. The last replacement made is the level that runs, alone: the
// frame shows it and the register holds the main collection and that one
// level, and nothing a sanitizer sees is freed under a user on the way.
#include "test_engine_replace.h"

#include "gameobject/gameobject_private.h"

namespace qeReplaceTest
{
    class CollectionReplaceTest : public EngineReplaceTest
    {
    protected:
        // Collections the register runs, and those it still has to delete.
        static std::string Collections(HEngine engine)
        {
            return std::to_string(engine->m_Register->m_Collections.Size()) + " registered, " +
                   std::to_string(engine->m_Register->m_RetiredCollections.Size()) + " retired";
        }
    };

    // The look of the start, then of each swap and way back in turn, ending
    // on a swap. Once a look is shown, one more frame lets the post-update
    // delete what was retired: then only the main collection and one level
    // are left.
    TEST_P(CollectionReplaceTest, TheLastReplacementRunsAlone)
    {
        const ReplaceRow& row = std::get<0>(GetParam());
        HEngine engine = StartCase(row, std::get<1>(GetParam()));
        if (!engine)
            return;
        EngineScope scope = {engine};
        qeTest::LogCapture log;
        for (int step = 0; step < 2 * BACK_AND_FORTH; ++step)
        {
            const char* message = step == 0 ? 0 : step % 2 == 1 ? "swap" : "back";
            std::string when = message ? std::string(message) + " " + std::to_string((step + 1) / 2) : std::string("the start");
            if (message)
                Tell(message);
            std::string last;
            ASSERT_TRUE(StepUntil(engine, step % 2 == 1 ? row.m_After : row.m_Before, &last))
                << "after " << when << ": " << last << "\n" << WarningsAndErrors(log);
            Step(engine);
            EXPECT_EQ("2 registered, 0 retired", Collections(engine)) << "after " << when;
        }
        EXPECT_EQ("", WarningsAndErrors(log));
        EXPECT_TRUE(engine->m_Alive);
    }

    // name, collection, kind, path, with, twin, before, after, settings.
    // The driver swaps the proxy's red level in the middle (levels/) for a
    // red one in the upper half; a script of the level replaces it with the
    // green one in the lower half from inside that swap. Going back puts
    // the first level back (the green one does not replace itself).
    const ReplaceRow COLLECTION_ROWS[] = {
        // The old level's final, run by the swap that takes it down; also
        // with a swap to a level of another name, and from a GUI script.
        {"coll_nested_in_final", "/cases/coll_final.collection", "set", "/levels/red.collectionc", "/levels/top.collectionc", "",
         Red(), Only(BOTTOM, GREEN), "coll.nest_with=/levels/bottom.collectionc"},
        {"coll_nested_in_final_renamed", "/cases/coll_final.collection", "set", "/levels/red.collectionc",
         "/levels/top_renamed.collectionc", "", Red(), Only(BOTTOM, GREEN), "coll.nest_with=/levels/bottom.collectionc"},
        {"coll_nested_in_gui_final", "/cases/coll_gui_final.collection", "set", "/levels/red_gui.collectionc", "/levels/top.collectionc",
         "", Red(), Only(BOTTOM, GREEN), "coll.nest_with=/levels/bottom.collectionc"},
        // The new level's init, run by the swap that builds it.
        {"coll_nested_in_init", "/cases/coll_plain.collection", "set", "/levels/plain.collectionc", "/levels/top_init.collectionc", "",
         Red(), Only(BOTTOM, GREEN), "coll.nest_with=/levels/bottom.collectionc"},
        // A level's own script replaces it, then moves its own object and
        // posts to "#" in the same callback, and posts to "#" from its final
        // when the old level goes: the new level's object (of the same id)
        // moves, and shows its colour once both messages reached it.
        {"coll_own_object_after_replacing", "/cases/coll_user.collection", "set", "/levels/user_red.collectionc",
         "/levels/user_green.collectionc", "", Red(), Only(BOTTOM, GREEN), "replace.forward=level:/user#script"},
        // The same from a GUI script: its relative posts from the callback
        // and from its final reach the new level's object, which they move
        // to the middle and then down to the lower half.
        {"coll_gui_posts_after_replacing", "/cases/coll_gui_user.collection", "set", "/levels/gui_user_red.collectionc",
         "/levels/gui_user_green.collectionc", "", Red(), Only(BOTTOM, GREEN), "replace.forward=level:/gui#gui"},
    };
    INSTANTIATE_TEST_SUITE_P(Collections, CollectionReplaceTest,
                             ::testing::Combine(::testing::ValuesIn(COLLECTION_ROWS), ::testing::Values(RELEASE, DEVELOPMENT)), RowName);
}
