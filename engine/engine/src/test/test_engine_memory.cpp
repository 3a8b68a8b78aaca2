// Bytes in use over a long run of the replace test game
// (src/test/projects/replace/memory/): a script that replaces the prototype
// of twelve squares with sprites once a frame, and a camera that moves in
// every frame under the built-in render script, whose draws cull with the
// camera's view. The game prints the allocator's bytes in use
// (sys.get_allocated_bytes) every 500 replacements or frames; between the
// first such line and the sixth the count must stay flat, as the release
// engine starts and as the development engine does, which keeps the text
// of the hashes it records.
#include "test_engine_replace.h"

#include <stdlib.h>

namespace qeReplaceTest
{
    // Longer than a sanitized engine on a loaded machine takes for the
    // frames a row runs.
    const uint64_t MEMORY_DEADLINE_US = 240 * 1000000ull;
    const int MEMORY_EVERY = 500;      // the game's memory.every
    const int MEMORY_LINES = 6;        // lines to the last measure
    // About half of what a text of 69 bytes kept for each of 2,500 frames
    // comes to; a flat run moves by a few hundred bytes.
    const long long MEMORY_GROWTH_LIMIT = 96 * 1024;

    // name, collection, kind, path, with, twin, before, after, settings
    const ReplaceRow MEMORY_ROWS[] = {
        {"prototype_every_frame", "/cases/memory_prototype.collection", "set", "", "", "", In(WHOLE, INK), In(WHOLE, INK),
         "memory.every=500"},
        {"moving_camera", "/cases/memory_camera.collection", "set", "", "", "", Red(), Red(), "memory.every=500"},
    };

    class MemoryTest : public EngineReplaceTest
    {
    protected:
        // Steps until the game prints its line for `count` replacements or
        // frames and reads its bytes in use; false when no such line is
        // logged within MEMORY_DEADLINE_US or the engine stops.
        bool StepUntilMeasured(HEngine engine, qeTest::LogCapture& log, int count, long long* out_bytes)
        {
            const std::string marker = "memory: " + std::to_string(count) + " ";
            uint64_t start = qeTime::GetMonotonicMicros();
            while (engine->m_Alive && qeTime::GetMonotonicMicros() - start < MEMORY_DEADLINE_US)
            {
                Step(engine);
                for (const std::string& line : log.Take())
                {
                    size_t at = line.find(marker);
                    size_t comma = at == std::string::npos ? at : line.find(", ", at);
                    if (comma != std::string::npos)
                    {
                        *out_bytes = atoll(line.c_str() + comma + 2);
                        return true;
                    }
                }
            }
            return false;
        }
    };

    TEST_P(MemoryTest, BytesInUseStayFlat)
    {
        const ReplaceRow& row = std::get<0>(GetParam());
        HEngine engine = StartCase(row, std::get<1>(GetParam()));
        if (!engine)
            return;
        EngineScope scope = {engine};
        qeTest::LogCapture log;
        std::string last;
        ASSERT_TRUE(StepUntil(engine, row.m_Before, &last)) << "the first frames: " << last << "\n" << WarningsAndErrors(log);
        long long early = 0, late = 0;
        ASSERT_TRUE(StepUntilMeasured(engine, log, MEMORY_EVERY, &early))
            << "no \"memory: " << MEMORY_EVERY << " ...\" line within " << MEMORY_DEADLINE_US / 1000000 << " s";
        const int last_count = MEMORY_EVERY * MEMORY_LINES;
        ASSERT_TRUE(StepUntilMeasured(engine, log, last_count, &late))
            << "no \"memory: " << last_count << " ...\" line within " << MEMORY_DEADLINE_US / 1000000 << " s";
        EXPECT_GT(early, 0);
        EXPECT_LT(late - early, MEMORY_GROWTH_LIMIT)
            << early << " bytes in use after " << MEMORY_EVERY << ", " << late << " after " << last_count;
        EXPECT_TRUE(engine->m_Alive);
    }

    INSTANTIATE_TEST_SUITE_P(Memory, MemoryTest,
                             ::testing::Combine(::testing::ValuesIn(MEMORY_ROWS), ::testing::Values(RELEASE, DEVELOPMENT)),
                             RowName);
}
