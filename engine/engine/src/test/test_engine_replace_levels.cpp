// Levels replaced while they run (src/test/projects/replace/lvl/): a level
// that a proxy of the main collection loaded is replaced
// - from outside any walk of a collection (the render script's update, a
//   "reload" of its file), while its final replaces the main collection,
//   whose proxy held it: nothing is left holding the level when its
//   replacement goes on;
// - from inside itself (an object's update, the init of an object a
//   collection factory spawns, the init of an object rebuilt by a
//   replacement of its prototype), its /player taking input focus in init
//   and giving it back in final: the old level's final runs before the new
//   level's init, so the key typed after the replacement reaches the new
//   /player; and where that init fails, the old level comes back; where
//   the new level goes before its init, what was posted to it is
//   reported, once;
// - from outside any walk once the main collection holding its proxy was
//   replaced in the same frame: the new level goes with the old main
//   collection without taking the level's name, and none of its objects
//   runs a callback;
// - by its own script with a level of another name, the script going on
//   addressing its own object and "#" in that callback and in its final:
//   they reach the level that replaced it, and where nothing did, the
//   error names the level and the object.
// Each row runs as the release engine starts and as the development one
// does (test_engine_replace.h); no sanitizer report, no other warning or
// error than the row's, and no leaked resource when the engine is deleted.
#include "test_engine_replace.h"

#include "gameobject/gameobject_private.h"

#include <stdio.h>
#include <string.h>

#include <set>

namespace qeReplaceTest
{
    class LevelReplaceTest : public EngineReplaceTest
    {
    protected:
        // What a row does and sees: the message told to the driver first
        // (null: none), then the look the frame comes to show, once every
        // text of m_Awaited has been logged (the row types only from then
        // on).
        struct Step
        {
            const char*              m_Tell;
            Look                     m_Look;
            std::vector<std::string> m_Awaited = {};
        };

        // Runs the steps, each followed by a frame that lets the register's
        // post-update delete what was retired: then none is retired, and
        // after the last step `collections` are registered. Warnings and
        // errors are those that the steps await, and the engine's deletion
        // lists no leaked resource.
        void RunSteps(const std::vector<Step>& steps, uint32_t collections)
        {
            const ReplaceRow& row = std::get<0>(GetParam());
            HEngine engine = StartCase(row, std::get<1>(GetParam()));
            if (!engine)
                return;
            EngineScope scope = {engine};
            qeTest::LogCapture log;
            std::vector<std::string> lines;
            auto take = [&]() {
                for (const std::string& line : log.Take())
                    lines.push_back(line);
            };
            auto logged = [&](const std::string& text) {
                for (const std::string& line : lines)
                    if (line.find(text) != std::string::npos)
                        return true;
                return false;
            };
            std::vector<std::string> awaited;
            for (size_t i = 0; i < steps.size(); ++i)
            {
                const Step& step = steps[i];
                if (step.m_Tell)
                    Tell(step.m_Tell);
                awaited.insert(awaited.end(), step.m_Awaited.begin(), step.m_Awaited.end());
                uint64_t start = qeTime::GetMonotonicMicros();
                std::string missing = "?";
                bool heard = step.m_Awaited.empty();
                while (!missing.empty() && engine->m_Alive && qeTime::GetMonotonicMicros() - start < WAIT_US)
                {
                    for (const char* c = heard ? m_Typed : 0; c && *c && engine->m_HidContext; ++c)
                        qeHID::AddKeyboardChar(engine->m_HidContext, (uint8_t)*c);
                    qeEngine::Step(engine);
                    take();
                    Frame frame = ReadFrame(engine);
                    missing = frame.Shows(step.m_Look) ? "" : "the look (the frame shows " + frame.Describe() + ")";
                    heard = true;
                    for (const std::string& text : step.m_Awaited)
                        if (!logged(text))
                        {
                            missing += " '" + text + "'";
                            heard = false;
                        }
                }
                std::string all;
                for (const std::string& line : lines)
                    if (line.find("ERROR:") != std::string::npos || line.find("WARNING:") != std::string::npos)
                        all += line;
                ASSERT_TRUE(engine->m_Alive) << "step " << i << ": the engine stopped\n" << all;
                ASSERT_EQ("", missing) << "step " << i << (step.m_Tell ? std::string(" (after ") + step.m_Tell + ")" : "")
                                       << " never came\n" << all;
                qeEngine::Step(engine);
                take();
                EXPECT_EQ(0u, engine->m_Register->m_RetiredCollections.Size()) << "step " << i;
            }
            EXPECT_EQ(collections, engine->m_Register->m_Collections.Size()) << "after the last step";
            scope.m_Engine = 0;
            Delete(engine);
            take();
            // A post that went without being received is reported once.
            std::string unexpected;
            std::set<std::string> dropped;
            for (const std::string& line : lines)
            {
                if (line.find("ERROR:") == std::string::npos && line.find("WARNING:") == std::string::npos)
                    continue;
                bool known = line.find("<unknown") == std::string::npos;
                bool awaited_line = false;
                for (const std::string& text : awaited)
                    awaited_line = awaited_line || line.find(text) != std::string::npos;
                bool again = line.find("which went before it ran") != std::string::npos && !dropped.insert(line).second;
                if (!known || !awaited_line || again)
                    unexpected += line;
            }
            EXPECT_EQ("", unexpected);
        }

        // The steps of the row's kind (see LEVEL_ROWS) and the collections
        // the register runs after each.
        std::vector<Step> StepsOf(const ReplaceRow& row, uint32_t* out_collections)
        {
            std::string kind = row.m_Kind;
            *out_collections = 2;
            // A level's replacer says "hello" from its init, and the driver
            // prints the n-th "pong", which the replacer answers from its
            // next update, once what the old level's final posted has been
            // delivered: where a row types, it types from then on, so that
            // the key reaches what holds the focus once the replacement is
            // over.
            bool pongs = kind == "focus" || kind == "failed_init" || kind == "ghost" || kind == "gone" || kind == "owes" ||
                         kind == "finalized_input";
            int level = 1;
            auto settled = [&]() { return pongs ? std::vector<std::string>{"replace: pong " + std::to_string(level++)} : std::vector<std::string>{}; };
            std::vector<Step> steps = {{0, row.m_Before, settled()}};
            if (kind == "let_go")
            {
                // A reload names the file it reads on either engine.
                std::vector<std::string> awaited = {};
                if (strstr(row.m_Settings, "lvl.kind=reload"))
                    awaited = {"The collection resource " + std::string(row.m_Path) + " was let go while it was being replaced",
                               std::string(row.m_Path) + " was let go while it was reloaded"};
                steps.push_back({"swap", row.m_After, awaited});
                *out_collections = 1;
            }
            else if (kind == "failed_init")
            {
                // The old level's init again says "hello".
                std::vector<std::string> awaited = settled();
                awaited.insert(awaited.end(),
                               {"Failed to initialize collection: level", "this level does not start",
                                "The collection resource " + Named(row.m_Path) +
                                    " was replaced by a collection that could not be initialized; the collection it replaced runs on."});
                steps.push_back({"swap", row.m_After, awaited});
            }
            else if (kind == "ghost")
            {
                // The post to an object the new level lacks fails alone:
                // the new level runs.
                std::vector<std::string> awaited = settled();
                awaited.push_back("Instance '" + Named("/ghost") + "' could not be found when dispatching message '" + Named("hello") + "'");
                steps.push_back({"swap", row.m_After, awaited});
            }
            else if (kind == "gone")
            {
                // The posts that waited for the new level's init are
                // reported, each once; the old /player's final then finds
                // nothing in its level's place.
                std::vector<std::string> awaited;
                for (const char* post : {"hello:/player", "hi:/replacer"})
                {
                    std::string id(post, strchr(post, ':'));
                    awaited.push_back("The message '" + Named(id.c_str()) + "' posted to 'level:" + Named(strchr(post, ':') + 1) +
                                      "' waited for the init of the collection 'level', which went before it ran: the message is "
                                      "dropped.");
                }
                std::string address = Named("level") + ":" + Named("/player") + "#" + Named("script");
                awaited.push_back("Could not find socket '" + Named("level") + "' when sending message '" + Named("release_input_focus") +
                                  "' from '" + address + "' to '" + Named("level") + ":" + Named("/player") + "'.");
                steps.push_back({"swap", row.m_After, awaited});
                *out_collections = 1;
            }
            else if (kind == "owes")
            {
                // The new level owes its init through the proxy's final:
                // nothing reaches its objects (nested/focus.lua raises
                // otherwise), and the init the proxy gives it, in that
                // update or on the test's "init", runs after the old
                // level's final; then the post reaches /player, and the key
                // typed the new /player.
                if (strstr(row.m_Settings, "lvl.after=final_init"))
                {
                    steps.push_back({"swap", row.m_After, settled()});
                }
                else
                {
                    steps.push_back({"swap", Anything(), {"replace: the new level owes its init"}});
                    steps.push_back({"init", row.m_After, settled()});
                }
            }
            else if (kind == "finalized_input")
            {
                // The proxy's final (no disable) leaves the level enabled,
                // its /player holding the focus: the key typed from then on
                // reaches the proxy, which passes it on, and nothing of the
                // level takes it (nested/focus.lua raises otherwise); the
                // driver hears it.
                steps.push_back({"swap", row.m_After, {"replace: focus final"}});
                steps.push_back({0, row.m_After});
                steps.push_back({0, row.m_After, {"replace: typed"}});
            }
            else if (kind == "retired_owner")
            {
                // The old level's /player runs its final with the main
                // collection; the level built for the old main collection's
                // proxy never runs and has no name.
                steps.push_back({"swap", row.m_After,
                                 {"replace: /player final", "replace: the post to the level failed: Could not find socket '" + Named("level") +
                                                                "' when sending message '" + Named("hello") + "'"}});
                *out_collections = 1;
            }
            else if (kind == "renamed_once")
            {
                steps.push_back({"swap", row.m_After});
            }
            else if (kind == "unreachable")
            {
                // What the script posted to "#" waited for the init of the
                // level that replaced it, which went before it ran.
                std::string address = Named("level") + ":" + Named("/user") + "#" + Named("script");
                steps.push_back({"swap", row.m_After,
                                 {"Could not find socket '" + Named("level") + "' when sending message '" + Named("finalized") +
                                      "' from '" + address + "' to '" + address + "'.",
                                  "The message '" + Named("moved") + "' posted to 'other:" + Named("/user") +
                                      "' waited for the init of the collection 'other', which went before it ran: the message is "
                                      "dropped."}});
                *out_collections = 1;
            }
            else
            {
                // Back and forth: the row's look after each swap, and going
                // back the look before (where the level moves down, the
                // look before in the lower half).
                Look back = row.m_Before;
                if (back.m_Region == TOP)
                    back.m_Region = BOTTOM;
                for (int i = 1; i <= BACK_AND_FORTH; ++i)
                {
                    steps.push_back({"swap", row.m_After, settled()});
                    if (i < BACK_AND_FORTH)
                        steps.push_back({"back", back, settled()});
                }
            }
            return steps;
        }
    };

    // name, collection, kind, path, with, twin, before, after, settings, typed
    //
    // The kind (which the level scripts do not read) says what the row
    // checks:
    // - let_go: the level (lvl/doomed.collection) is replaced with its own
    //   contents from outside any walk, armed so that its final replaces
    //   the main collection with a green one (lvl/green_main.collection),
    //   whose proxy held the level: the green main collection runs alone.
    //   Replaced by a reload of its file at the start of a frame, the old
    //   main collection goes at once, which leaves the level held by its
    //   replacement alone: the replacement stops there, builds nothing and
    //   unloads it. Replaced from the render script's update, the old main
    //   collection was drawn in the frame: it goes (and lets the level go)
    //   after the frame is drawn.
    // - focus: the level replaces itself with the one of the other colour
    //   (of the same name) from the callback that lvl.shape names; the row
    //   types once the replacement is over, and /player shows its colour
    //   once input reaches it.
    // - failed_init: the level replaces itself from its update with one
    //   whose init fails (lvl/broken.collection): after the old level's
    //   final, once resource.set has returned. The old level comes back,
    //   initialized again: its /player takes the focus again and the key
    //   reaches it.
    // - ghost: as focus from update, once, the replacing update then
    //   posting to "/ghost", which neither level has: that post waits for
    //   the new level's init and fails there, alone; the new level runs.
    // - gone: as focus from update, once, the replacing update then posting
    //   to "level:/player#script" and "#" and having the new level go
    //   before its init (lvl.after, lvl/replacer.script): the proxy unloads
    //   it, its owner is deleted, or it is replaced again and unloaded.
    //   Each post is reported, once, and nothing is left of the level.
    // - owes: as gone, the update having the proxy finalize the new level
    //   before its init (lvl.after=final), and initialize it in that update
    //   too (final_init) or on the test's "init" (lvl/driver.script).
    // - finalized_input: the level's replacer has its proxy finalize it (no
    //   disable: it stays enabled), its /player keeping the focus
    //   (lvl.keep_focus); keys typed after reach nothing of the level.
    // - retired_owner: the render script replaces the main collection,
    //   whose proxy holds the level (drawn in that frame, the old main
    //   collection goes once it is drawn), then the level, then posts to
    //   the level's /player (lvl/watched.script fails any callback before
    //   its init): the level built for the old proxy goes with it without
    //   the level's name, so the post finds no socket; nothing of it runs.
    // - renamed: the level's script replaces it with one of another name
    //   ("level" and "other", levels/user.lua), then moves its own object down
    //   and posts to "#", and its final posts to "#": the new level's object
    //   moves, and shows its colour once both messages reached it.
    // - renamed_once: the same from a GUI script (levels/gui_user.gui_script:
    //   its posts to "/user" move the new level's square down), once: the
    //   test's driver forwards to the old level's name.
    // - unreachable: the same script also has the proxy unload the level in
    //   that callback: what it posted to "#" there is reported, the new
    //   level having gone before its init, and when its final posts to "#",
    //   nothing is left in the level's place: the error names the level and
    //   the object.
    const ReplaceRow LEVEL_ROWS[] = {
        {"let_go_from_the_render_script", "/cases/lvl_doomed.collection", "let_go", "/lvl/doomed.collectionc", "/lvl/doomed.collectionc",
         "", Red(), Green(), "lvl.kind=render bootstrap.render=/lvl/render.renderc"},
        {"let_go_from_a_reload", "/cases/lvl_doomed.collection", "let_go", "/lvl/doomed.collectionc", "/lvl/doomed.collectionc", "",
         Red(), Green(), "lvl.kind=reload bootstrap.render=/lvl/render.renderc"},
        {"focus_from_update", "/cases/lvl_focus.collection", "focus", "/lvl/focus_red.collectionc", "/lvl/focus_green.collectionc", "",
         Red(), Green(), "lvl.shape=update input.game_binding=/nested/type.input_bindingc", "x"},
        {"focus_from_a_spawned_init", "/cases/lvl_focus.collection", "focus", "/lvl/focus_red.collectionc",
         "/lvl/focus_green.collectionc", "", Red(), Green(), "lvl.shape=spawn input.game_binding=/nested/type.input_bindingc", "x"},
        {"focus_from_a_rebuilt_init", "/cases/lvl_focus.collection", "focus", "/lvl/focus_red.collectionc",
         "/lvl/focus_green.collectionc", "", Red(), Green(), "lvl.shape=rebuilt input.game_binding=/nested/type.input_bindingc", "x"},
        {"new_init_fails", "/cases/lvl_focus.collection", "failed_init", "/lvl/focus_red.collectionc", "/lvl/broken.collectionc", "",
         Red(), Red(), "lvl.shape=update input.game_binding=/nested/type.input_bindingc", "x"},
        {"post_to_a_missing_object_after_the_replacement", "/cases/lvl_focus.collection", "ghost", "/lvl/focus_red.collectionc",
         "/lvl/focus_green.collectionc", "", Red(), Green(), "lvl.shape=update lvl.after=ghost input.game_binding=/nested/type.input_bindingc",
         "x"},
        {"unloaded_before_its_init", "/cases/lvl_focus.collection", "gone", "/lvl/focus_red.collectionc", "/lvl/focus_green.collectionc",
         "", Red(), {INK, 0, 0, NONE, WHOLE}, "lvl.shape=update lvl.after=unload input.game_binding=/nested/type.input_bindingc", "x"},
        {"its_owner_deleted_before_its_init", "/cases/lvl_focus.collection", "gone", "/lvl/focus_red.collectionc",
         "/lvl/focus_green.collectionc", "", Red(), {INK, 0, 0, NONE, WHOLE},
         "lvl.shape=update lvl.after=delete_owner input.game_binding=/nested/type.input_bindingc", "x"},
        {"replaced_again_and_unloaded_before_its_init", "/cases/lvl_focus.collection", "gone", "/lvl/focus_red.collectionc",
         "/lvl/focus_green.collectionc", "", Red(), {INK, 0, 0, NONE, WHOLE},
         "lvl.shape=update lvl.after=replace_unload input.game_binding=/nested/type.input_bindingc", "x"},
        {"finalized_before_its_init_then_initialized", "/cases/lvl_focus.collection", "owes", "/lvl/focus_red.collectionc",
         "/lvl/focus_green.collectionc", "", Red(), Green(), "lvl.shape=update lvl.after=final input.game_binding=/nested/type.input_bindingc",
         "x"},
        {"finalized_and_initialized_before_its_init", "/cases/lvl_focus.collection", "owes", "/lvl/focus_red.collectionc",
         "/lvl/focus_green.collectionc", "", Red(), Green(),
         "lvl.shape=update lvl.after=final_init input.game_binding=/nested/type.input_bindingc", "x"},
        {"input_after_the_proxys_final", "/cases/lvl_focus.collection", "finalized_input", "/lvl/focus_red.collectionc",
         "/lvl/focus_red.collectionc", "", Red(), Red(),
         "lvl.after=finalize lvl.keep_focus=1 lvl.hear_keys=1 input.game_binding=/nested/type.input_bindingc", "x"},
        {"owner_replaced_then_the_level_from_the_render_script", "/cases/lvl_retired.collection", "retired_owner",
         "/lvl/watched.collectionc", "/lvl/watched.collectionc", "", Red(), Green(), "lvl.kind=retire bootstrap.render=/lvl/render.renderc"},
        {"renamed", "/cases/lvl_named.collection", "renamed", "/lvl/named_red.collectionc", "/lvl/named_green.collectionc", "",
         Only(TOP, RED), Only(BOTTOM, GREEN), ""},
        {"renamed_from_a_gui_script", "/cases/coll_gui_user.collection", "renamed_once", "/levels/gui_user_red.collectionc",
         "/lvl/gui_user_other.collectionc", "", Red(), Only(BOTTOM, GREEN), "replace.forward=level:/gui#gui"},
        {"renamed_and_unloaded", "/cases/lvl_named.collection", "unreachable", "/lvl/named_red.collectionc",
         "/lvl/named_green.collectionc", "", Only(TOP, RED), {INK, 0, 0, NONE, WHOLE}, "lvl.unload=1"},
    };

    TEST_P(LevelReplaceTest, LevelsReplacedWhileTheyRun)
    {
        const ReplaceRow& row = std::get<0>(GetParam());
        uint32_t collections = 0;
        std::vector<Step> steps = StepsOf(row, &collections);
        RunSteps(steps, collections);
    }

    INSTANTIATE_TEST_SUITE_P(Levels, LevelReplaceTest,
                             ::testing::Combine(::testing::ValuesIn(LEVEL_ROWS), ::testing::Values(RELEASE, DEVELOPMENT)), RowName);
}
