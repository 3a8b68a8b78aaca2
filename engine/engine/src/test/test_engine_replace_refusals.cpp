// Replacements the engine refuses or cuts short (src/test/projects/replace/
// refuse/), and what their errors name. The driver replaces the row's
// resource once (or posts a reload of it), catching what resource.set
// raises and printing it ("replace: refused: ..."). A prototype replaced
// with one whose factory names that prototype, or a loaded prototype whose
// factory names it, is refused as a fresh load of the same shape is, and
// the old content stays: also where game code that the replacement runs (a
// script's top-level code, a level's init) closes the cycle through what
// the new content got before, and where the replacement waited for another
// (made from the init of an object that a reload of its prototype rebuilt).
// A collection whose new init gets resources (a factory that loads its
// prototype on demand) is not refused. A glyph bank no font can draw with
// is refused, and replacements that ask for another from every new init are
// cut after a bound. Each error names the path the script gave, on the
// release engine too (which keeps no names of hashes), and the factory
// lists no leaked resource when the engine is deleted.
#include "test_engine_replace.h"

#include <stdio.h>

namespace qeReplaceTest
{
    // A row, and the warnings, errors and driver prints it must log, in
    // this order, with no other warning or error (what resource.set raised
    // is printed after the driver's "replace: refused: " and the position
    // Lua gives it).
    struct RefusalRow
    {
        ReplaceRow               m_Row;
        std::vector<std::string> m_Lines;
    };

    static std::string HexOf(const char* path)
    {
        char text[17];
        snprintf(text, sizeof(text), "%016llx", (unsigned long long)qeHashString64(path));
        return text;
    }

    // The chain of a self-referring prototype: the one replaced, its
    // factory, and the prototype the factory names again.
    static const std::vector<std::string> PROTOTYPE_CHAIN = {
        "ERROR:RESOURCE: Self referring resource detected",
        "ERROR:RESOURCE: Reference chain:",
        "ERROR:RESOURCE: 0: /refuse/box.goc",
        "ERROR:RESOURCE: 1: /refuse/box.factoryc",
        "ERROR:RESOURCE: 2: /refuse/box.goc",
        "WARNING:RESOURCE: Unable to create resource: /refuse/box.factoryc: RESOURCE_LOOP_ERROR",
        "The resource was not updated (-16): " + HexOf("/refuse/box.goc") + ", /refuse/box.goc",
        "replace: swapped",
    };

    // The same through a loaded prototype: the new factory names /holder's
    // prototype, whose factory names the one replaced. The names of the
    // loaded ones are their paths on the release engine too.
    static const std::vector<std::string> THROUGH_LOADED_CHAIN = {
        "ERROR:RESOURCE: Self referring resource detected",
        "ERROR:RESOURCE: Reference chain:",
        "ERROR:RESOURCE: 0: /refuse/box.goc",
        "ERROR:RESOURCE: 1: /refuse/holder.factoryc",
        "ERROR:RESOURCE: 2: /refuse/holder.goc",
        "ERROR:RESOURCE: 3: /refuse/box.factoryc",
        "ERROR:RESOURCE: 4: /refuse/box.goc",
        "WARNING:RESOURCE: Unable to create resource: /refuse/holder.factoryc: RESOURCE_LOOP_ERROR",
        "The resource was not updated (-16): " + HexOf("/refuse/box.goc") + ", /refuse/box.goc",
        "replace: swapped",
    };

    // The square's prototype whose new content closes a cycle through
    // what game code under its replacement replaced: its factory gets the
    // prototype of /a, then its script's top-level code replaces the level,
    // whose new init gives /a's prototype a factory of the square's.
    static const std::vector<std::string> GAME_CODE_LOOP_CHAIN = {
        "ERROR:RESOURCE: Self referring resource detected",
        "ERROR:RESOURCE: Reference chain:",
        "ERROR:RESOURCE: 0: /refuse/loop_t.goc",
        "ERROR:RESOURCE: 1: /refuse/loop_a.factoryc",
        "ERROR:RESOURCE: 2: /refuse/loop_a.goc",
        "ERROR:RESOURCE: 3: /refuse/loop_t.factoryc",
        "ERROR:RESOURCE: 4: /refuse/loop_t.goc",
        "The resource was not updated (-16): " + HexOf("/refuse/loop_t.goc") + ", /refuse/loop_t.goc",
        "replace: swapped",
    };

    // A prototype that the init of its object, rebuilt by a reload of it,
    // sets to one naming it by its path: the replacement waits for the
    // reload and is refused then, named by that path on every engine.
    static const std::vector<std::string> DEFERRED_CHAIN = {
        "replace: swapped",
        "ERROR:RESOURCE: Self referring resource detected",
        "ERROR:RESOURCE: Reference chain:",
        "ERROR:RESOURCE: 0: /refuse/defer.goc",
        "ERROR:RESOURCE: 1: /refuse/defer_self.factoryc",
        "ERROR:RESOURCE: 2: /refuse/defer.goc",
        "WARNING:RESOURCE: Unable to create resource: /refuse/defer_self.factoryc: RESOURCE_LOOP_ERROR",
        "ERROR:RESOURCE: The replacement of /refuse/defer.goc made during its own replacement failed: RESOURCE_LOOP_ERROR.",
    };

    // name, collection, kind, path, with, twin, before, after, settings
    const RefusalRow REFUSAL_ROWS[] = {
        {{"prototype_naming_itself", "/cases/refuse_prototype.collection", "set", "/refuse/box.goc", "/refuse/box_self.goc", "", Red(),
          Red(), "replace.protect=1"},
         PROTOTYPE_CHAIN},
        {{"prototype_reaching_itself_through_a_loaded_one", "/cases/refuse_through_loaded.collection", "set", "/refuse/box.goc",
          "/refuse/box_through.goc", "", Red(), Red(), "replace.protect=1"},
         THROUGH_LOADED_CHAIN},
        {{"prototype_closing_a_cycle_through_game_code", "/cases/refuse_game_code_loop.collection", "set", "/refuse/loop_t.goc",
          "/refuse/loop_t_new.goc", "", In(WHOLE, GREEN), Red(), "replace.protect=1"},
         GAME_CODE_LOOP_CHAIN},
        {{"prototype_set_again_from_its_rebuild_during_a_reload", "/cases/refuse_deferred.collection", "reload", "/refuse/defer.goc", "",
          "", Red(), In(WHOLE, GREEN), "replace.protect=1"},
         DEFERRED_CHAIN},
        {{"level_with_a_collection_factory_of_itself", "/cases/refuse_level.collection", "set", "/refuse/level.collectionc",
          "/refuse/level_self.collectionc", "", Red(), Green(), "replace.protect=1"},
         {"replace: swapped"}},
        {{"level_whose_init_loads_a_prototype", "/cases/refuse_level.collection", "set", "/refuse/level.collectionc",
          "/refuse/level_spawn.collectionc", "", Red(), {GREEN, 2 * SHOWN, ANY, RED, WHOLE}, "replace.protect=1"},
         {"replace: swapped"}},
        {{"glyph_bank_of_two_channels", "/cases/bank_texts.collection", "set", "/fonts/bank.glyph_bankc", "/refuse/two_channels.glyph_bankc",
          "", Red(), Red(), "replace.protect=1"},
         {"ERROR:GAMESYS: Glyph bank '/fonts/bank.glyph_bankc' has 2 channels a glyph; the fonts that draw with it take 1, 3 or 4",
          "The resource was not updated (-13): " + HexOf("/fonts/bank.glyph_bankc") + ", /fonts/bank.glyph_bankc",
          "replace: swapped"}},
        {{"prototype_replaced_from_every_new_init", "/cases/refuse_prototype.collection", "set", "/refuse/box.goc", "/refuse/again.goc",
          "", Red(), Green(), "replace.protect=1"},
         {"ERROR:RESOURCE: /refuse/box.goc was replaced from inside its own replacement more than 8 times in a row; the rest is dropped.",
          "replace: swapped"}},
        {{"level_replaced_from_every_new_init", "/cases/refuse_level.collection", "set", "/refuse/level.collectionc",
          "/refuse/level_again.collectionc", "", Red(), Green(), "replace.protect=1"},
         {"ERROR:GAMEOBJECT: The collection resource /refuse/level.collectionc was replaced again from inside each of 16 replacements of "
          "it in a row: the last one is dropped.",
          "replace: swapped"}},
    };

    class RefusalReplaceTest : public EngineReplaceTest
    {
    };

    // The case before, one swap, the case after, the engine deleted: the
    // row's lines in order, and no other warning or error.
    TEST_P(RefusalReplaceTest, RefusedOrCutWithTheirPaths)
    {
        const RefusalRow& row = CaseOf(REFUSAL_ROWS, std::get<0>(GetParam()));
        HEngine engine = StartCase(row.m_Row, std::get<1>(GetParam()));
        if (!engine)
            return;
        EngineScope scope = {engine};
        qeTest::LogCapture log;
        std::string last;
        ASSERT_TRUE(StepUntil(engine, row.m_Row.m_Before, &last)) << "before the swap: " << last << "\n" << WarningsAndErrors(log);
        std::vector<std::string> lines = log.Take();
        Tell("swap");
        ASSERT_TRUE(StepUntilLogged(engine, log, "replace: swapped", &lines)) << "the driver did not swap";
        bool shown = StepUntil(engine, row.m_Row.m_After, &last);
        for (const std::string& line : log.Take())
            lines.push_back(line);
        EXPECT_TRUE(shown) << "after the swap: " << last;
        EXPECT_TRUE(engine->m_Alive);
        scope.m_Engine = 0;
        Delete(engine);
        for (const std::string& line : log.Take())
            lines.push_back(line);

        // Each expected line in turn; every warning and error is one of them.
        size_t next = 0;
        std::string unexpected;
        for (const std::string& line : lines)
        {
            if (next < row.m_Lines.size() && line.find(row.m_Lines[next]) != std::string::npos)
            {
                ++next;
                continue;
            }
            if (line.find("ERROR:") != std::string::npos || line.find("WARNING:") != std::string::npos)
                unexpected += line;
        }
        EXPECT_EQ(row.m_Lines.size(), next) << "not logged in turn: " << (next < row.m_Lines.size() ? row.m_Lines[next] : "");
        EXPECT_EQ("", unexpected);
    }

    INSTANTIATE_TEST_SUITE_P(Refusals, RefusalReplaceTest,
                             ::testing::Combine(::testing::ValuesIn(RowsOf(REFUSAL_ROWS)), ::testing::Values(RELEASE, DEVELOPMENT)),
                             RowName);
}
