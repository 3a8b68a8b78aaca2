// Replacements made from inside replacements (src/test/projects/replace/
// nested/): a game object's script that replaces the prototype its object
// is made from inside a callback that the engine delivers component by
// component, or from a callback that a replacement of the same prototype
// runs (the old record's final, the new record's init, a retired record's
// final at the post-update); an object with input focus, one that moves
// and one whose new init spawns another of it, rebuilt. The case's driver
// (nested/driver.script) asks for green on the test's "swap" and red on
// "back" and sets off what the row's kind names; the objects' scripts
// replace their prototype in the callback that nested.callback names
// (nested/flip.lua). Each row runs on both engines, like the rows of
// test_engine_replace.cpp, and the factory lists no leaked resource when
// the engine is deleted.
#include "test_engine_replace.h"

namespace qeReplaceTest
{
    class NestedReplaceTest : public EngineReplaceTest
    {
    protected:
        // One step of a row's check: the message told to the driver first
        // (null: none), and the look the frame then comes to show.
        struct Step
        {
            const char* m_Tell;
            Look        m_Look;
        };

        // Runs the steps, then deletes the engine. No warning or error may be
        // logged on the way but those holding one of `expected` (the first of
        // which must be), and none at the engine's deletion: a factory that
        // still holds a resource then lists it.
        void RunSteps(const std::vector<Step>& steps, const std::vector<std::string>& expected = {})
        {
            const ReplaceRow& row = std::get<0>(GetParam());
            HEngine engine = StartCase(row, std::get<1>(GetParam()));
            if (!engine)
                return;
            EngineScope scope = {engine};
            qeTest::LogCapture log;
            std::string unexpected;
            bool expected_seen = false;
            auto take = [&]() {
                for (const std::string& line : log.Take())
                {
                    if (line.find("ERROR:") == std::string::npos && line.find("WARNING:") == std::string::npos)
                        continue;
                    bool known = false;
                    for (size_t e = 0; e < expected.size() && !known; ++e)
                    {
                        known = line.find(expected[e]) != std::string::npos;
                        expected_seen = expected_seen || (known && e == 0);
                    }
                    if (!known)
                        unexpected += line;
                }
            };
            for (size_t i = 0; i < steps.size(); ++i)
            {
                if (steps[i].m_Tell)
                    Tell(steps[i].m_Tell);
                std::string last;
                bool shown = StepUntil(engine, steps[i].m_Look, &last);
                take();
                ASSERT_TRUE(shown) << "step " << i << (steps[i].m_Tell ? std::string(" (after ") + steps[i].m_Tell + ")" : "")
                                   << ": " << last << "\n" << unexpected;
            }
            EXPECT_TRUE(engine->m_Alive);
            scope.m_Engine = 0;
            Delete(engine);
            take();
            EXPECT_EQ("", unexpected);
            if (!expected.empty())
            {
                EXPECT_TRUE(expected_seen) << "no line holds: " << expected[0];
            }
        }

        // Red before any swap, green after each, red after each way back.
        std::vector<Step> BackAndForth(const Look& before, const Look& after)
        {
            std::vector<Step> steps = {{0, before}};
            for (int i = 1; i <= BACK_AND_FORTH; ++i)
            {
                steps.push_back({"swap", after});
                if (i < BACK_AND_FORTH)
                    steps.push_back({"back", before});
            }
            return steps;
        }
    };

    // name, collection, kind, path, with, twin, before, after, settings, typed
    //
    // An object's script replaces its object's prototype with one of more
    // components inside a callback that the engine delivers component by
    // component: the delivery goes on over the components of the record it
    // started with. Then replacements made from the callbacks that a
    // replacement of the same prototype runs reach the rebuilt record:
    // the old record's final (run inside the driver's replacement: it waits
    // for that one to end), a retired record's final at the post-update, and
    // the new record's init. Then what a rebuilt object keeps: input focus
    // taken in its init (the old final runs first), and a rebuild walk
    // whose new init spawns another object of the prototype.
    const ReplaceRow NESTED_ROWS[] = {
        {"message_to_the_object", "/cases/nested_message.collection", "message", "/nested/red.goc", "/nested/green.goc", "", Red(),
         Green(), "nested.callback=on_message"},
        {"input", "/cases/nested_message.collection", "input", "/nested/red.goc", "/nested/green.goc", "", Red(), Green(),
         "nested.callback=on_input input.game_binding=/nested/type.input_bindingc", "x"},
        {"script_reloaded", "/cases/nested_message.collection", "reload", "/nested/red.goc", "/nested/green.goc", "", Red(), Green(),
         "nested.callback=on_reload"},
        {"init_of_a_loaded_level", "/cases/nested_level.collection", "proxy", "/nested/red.goc", "/nested/green.goc", "", Red(), Green(),
         "nested.callback=init"},
        {"final_of_an_unloaded_level", "/cases/nested_level.collection", "proxy", "/nested/red.goc", "/nested/green.goc", "", Red(),
         Green(), "nested.callback=final"},
        {"final_of_a_deleted_object", "/cases/nested_delete.collection", "delete", "/nested/red.goc", "/nested/green.goc", "", Red(),
         Green(), "nested.callback=final"},
        {"gui_message_to_the_object", "/cases/nested_gui.collection", "message", "/nested/gui_red.goc", "/nested/gui_green.goc", "",
         Red(), Green(), "nested.callback=on_message"},
        {"gui_input", "/cases/nested_gui.collection", "input", "/nested/gui_red.goc", "/nested/gui_green.goc", "", Red(), Green(),
         "nested.callback=on_input input.game_binding=/nested/type.input_bindingc", "x"},
        {"gui_final_of_an_unloaded_level", "/cases/nested_gui_level.collection", "proxy", "/nested/gui_red.goc", "/nested/gui_green.goc",
         "", Red(), Green(), "nested.callback=final"},
        {"old_final_replaces_again", "/cases/nested_final.collection", "set", "/nested/two_red.goc", "/nested/two_more.goc", "", Red(),
         Green(), ""},
        {"retired_final_replaces_again", "/cases/nested_step.collection", "forward", "/nested/step_red.goc", "/nested/green.goc", "",
         Red(), Green(), "nested.callback=on_message"},
        {"new_init_replaces_again", "/cases/nested_init.collection", "set", "/nested/init_red.goc", "/nested/init_more.goc", "", Red(),
         Green(), ""},
        {"input_focus_taken_in_init", "/cases/nested_focus.collection", "set", "/nested/focus_red.goc", "/nested/focus_green.goc", "",
         Red(), Green(), "input.game_binding=/nested/type.input_bindingc", "x"},
        {"new_init_spawns", "/cases/nested_spawn.collection", "set", "/nested/spawn_red.goc", "/nested/spawn_green.goc", "", Red(),
         Green(), ""},
    };

    TEST_P(NestedReplaceTest, ReplacementsFromInsideReplacements)
    {
        const ReplaceRow& row = std::get<0>(GetParam());
        RunSteps(BackAndForth(row.m_Before, row.m_After));
    }

    INSTANTIATE_TEST_SUITE_P(Nested, NestedReplaceTest,
                             ::testing::Combine(::testing::ValuesIn(NESTED_ROWS), ::testing::Values(RELEASE, DEVELOPMENT)), RowName);

    // A moving object rebuilt: its animation moves the new record (a green
    // square without a script), up and down, and the red one again going
    // back.
    class NestedMovingTest : public NestedReplaceTest
    {
    };

    const ReplaceRow MOVING_ROWS[] = {
        {"animated_position", "/cases/nested_anim.collection", "set", "/nested/anim_red.goc", "/nested/anim_green.goc", "",
         Only(TOP, RED), Only(BOTTOM, RED), ""},
    };

    TEST_P(NestedMovingTest, AnimationsMoveTheRebuiltObject)
    {
        std::vector<Step> steps;
        for (int i = 0; i < BACK_AND_FORTH; ++i)
        {
            steps.push_back({i == 0 ? 0 : "back", Only(TOP, RED)});
            steps.push_back({0, Only(BOTTOM, RED)});
            steps.push_back({"swap", Only(TOP, GREEN)});
            steps.push_back({0, Only(BOTTOM, GREEN)});
        }
        RunSteps(steps);
    }

    INSTANTIATE_TEST_SUITE_P(Nested, NestedMovingTest,
                             ::testing::Combine(::testing::ValuesIn(MOVING_ROWS), ::testing::Values(RELEASE, DEVELOPMENT)), RowName);

    // The object's script replaces its prototype with one of more sprites
    // than the collection may have, from on_message for a message to the
    // whole object: the rebuild fails, logged, and the object goes on
    // without components (nothing drawn).
    class NestedFailedRebuildTest : public NestedReplaceTest
    {
    };

    const ReplaceRow FAILED_ROWS[] = {
        {"more_sprites_than_allowed", "/cases/nested_message.collection", "message", "/nested/red.goc", "/nested/nine.goc", "", Red(),
         {INK, 0, 0, NONE, WHOLE}, "nested.callback=on_message sprite.max_count=8"},
    };

    TEST_P(NestedFailedRebuildTest, TheObjectGoesOnWithoutComponents)
    {
        const ReplaceRow& row = std::get<0>(GetParam());
        RunSteps({{0, row.m_Before}, {"swap", row.m_After}},
                 {"could not be rebuilt from the reloaded prototype", "sprite.max_count"});
    }

    INSTANTIATE_TEST_SUITE_P(Nested, NestedFailedRebuildTest,
                             ::testing::Combine(::testing::ValuesIn(FAILED_ROWS), ::testing::Values(RELEASE, DEVELOPMENT)), RowName);
}
