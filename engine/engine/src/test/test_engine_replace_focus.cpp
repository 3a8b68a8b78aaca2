// Input focus taken in the init of a level loaded while an older level of
// its name still waits for its final (src/test/projects/replace/focus/): a
// level that a proxy of the main collection loaded replaces itself from
// its own update, so that its objects' final waits for the frame's
// post-update, and in the same update has the proxy unload what replaced
// it and a level of its name (the same file, or another) loaded and
// enabled at once. The old level's final runs before the new level is
// built: the release_input_focus its /player posts to "." never reaches
// the new /player, which took the focus in its init, and the key typed
// from then on reaches it. What was posted to the level that replaced the
// first (which the unload takes before its init) is reported, once each.
// Each row runs as the release engine starts and as the development one
// does (test_engine_replace.h); no sanitizer report, no other warning or
// error, nothing retired left and no leaked resource when the engine is
// deleted.
#include "test_engine_replace.h"

#include "gameobject/gameobject_private.h"

#include <string.h>

#include <algorithm>

namespace qeReplaceTest
{
    class FocusReplaceTest : public EngineReplaceTest
    {
    protected:
        // Steps the engine, typing, until `text` is logged and the frame
        // shows the look; false (with what is missing) when that does not
        // come within WAIT_US.
        bool StepUntilLogged(HEngine engine, qeTest::LogCapture& log, std::vector<std::string>* lines, const std::string& text,
                             const Look& look, std::string* missing)
        {
            uint64_t start = qeTime::GetMonotonicMicros();
            for (;;)
            {
                for (const char* c = m_Typed; c && *c && engine->m_HidContext; ++c)
                    qeHID::AddKeyboardChar(engine->m_HidContext, (uint8_t)*c);
                Step(engine);
                bool logged = false;
                for (const std::string& line : log.Take())
                    lines->push_back(line);
                for (const std::string& line : *lines)
                    logged = logged || line.find(text) != std::string::npos;
                Frame frame = ReadFrame(engine);
                if (logged && frame.Shows(look))
                    return true;
                if (!engine->m_Alive || qeTime::GetMonotonicMicros() - start > WAIT_US)
                {
                    *missing = (logged ? "" : "'" + text + "' ") + "the frame shows " + frame.Describe() +
                               (engine->m_Alive ? "" : ", the engine stopped");
                    return false;
                }
            }
        }
    };

    // name, collection, kind, path, with, twin, before, after, settings, typed
    //
    // The level (focus/level.collection, named "level") is replaced with
    // one of the same name or of another, then loaded again from its file
    // through its proxy or another file of its name through another proxy
    // (focus.load).
    const ReplaceRow FOCUS_ROWS[] = {
        {"same_name_loaded_again", "/focus/main.collection", "set", "/focus/level.collectionc", "/focus/level_same.collectionc", "",
         Red(), Red(), "focus.load=proxy input.game_binding=/nested/type.input_bindingc", "x"},
        {"renamed_then_loaded_again", "/focus/main.collection", "set", "/focus/level.collectionc",
         "/focus/level_renamed.collectionc", "", Red(), Red(), "focus.load=proxy input.game_binding=/nested/type.input_bindingc", "x"},
        {"another_file_of_the_name", "/focus/main.collection", "set", "/focus/level.collectionc", "/focus/level_same.collectionc", "",
         Red(), Red(), "focus.load=other input.game_binding=/nested/type.input_bindingc", "x"},
    };

    TEST_P(FocusReplaceTest, FocusTakenBeforeAnOlderLevelsFinal)
    {
        const ReplaceRow& row = std::get<0>(GetParam());
        // What waited for the init of the level that replaced the first:
        // the old /player's release_input_focus from its final, and where
        // that level has another name, the proxy's proxy_loaded to the
        // replacer that asked for the load (under the same name, the level
        // loaded again gets it).
        const bool renamed = strcmp(row.m_With, "/focus/level_renamed.collectionc") == 0;
        const std::string level = renamed ? "level_other" : "level";
        std::vector<std::string> reported;
        for (const char* post : {"release_input_focus /player", "proxy_loaded /replacer"})
        {
            std::string id(post, strchr(post, ' '));
            if (id == "proxy_loaded" && !renamed)
                continue;
            reported.push_back("The message '" + Named(id.c_str()) + "' posted to '" + level + ":" + Named(strchr(post, ' ') + 1) +
                               "' waited for the init of the collection '" + level +
                               "', which went before it ran: the message is dropped.");
        }
        HEngine engine = StartCase(row, std::get<1>(GetParam()));
        if (!engine)
            return;
        EngineScope scope = {engine};
        qeTest::LogCapture log;
        std::vector<std::string> lines;
        // Warnings and errors other than one report of each post of `reported`.
        auto problems = [&]() {
            std::string all;
            std::vector<std::string> left = reported;
            for (const std::string& line : lines)
            {
                if (line.find("ERROR:") == std::string::npos && line.find("WARNING:") == std::string::npos)
                    continue;
                auto known = std::find_if(left.begin(), left.end(),
                                          [&](const std::string& text) { return line.find(text) != std::string::npos; });
                if (known != left.end())
                    left.erase(known);
                else
                    all += line;
            }
            return all;
        };
        auto reports = [&]() {
            uint32_t count = 0;
            for (const std::string& line : lines)
                for (const std::string& text : reported)
                    count += line.find(text) != std::string::npos;
            return count;
        };
        std::string missing;
        ASSERT_TRUE(StepUntilLogged(engine, log, &lines, "focus: input reached player 1", row.m_Before, &missing))
            << "before the swap: " << missing << "\n" << problems();
        Tell("swap");
        // The green level that replaced the first never starts: the second
        // /player to start is the one loaded again.
        ASSERT_TRUE(StepUntilLogged(engine, log, &lines, "focus: input reached player 2", row.m_After, &missing))
            << "after the swap: " << missing << "\n" << problems();
        Step(engine);
        EXPECT_EQ(0u, engine->m_Register->m_RetiredCollections.Size());
        EXPECT_EQ(2u, engine->m_Register->m_Collections.Size());
        scope.m_Engine = 0;
        Delete(engine);
        for (const std::string& line : log.Take())
            lines.push_back(line);
        EXPECT_EQ("", problems());
        EXPECT_EQ(reported.size(), reports()) << ::testing::PrintToString(reported);
    }

    INSTANTIATE_TEST_SUITE_P(Focus, FocusReplaceTest,
                             ::testing::Combine(::testing::ValuesIn(FOCUS_ROWS), ::testing::Values(RELEASE, DEVELOPMENT)), RowName);
}
