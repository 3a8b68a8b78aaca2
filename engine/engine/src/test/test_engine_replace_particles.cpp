// Stopped particle effects whose file is replaced (see test_engine_replace.h):
// the driver replaces the effect's .particlefxc every frame, back and forth,
// while one effect stays stopped and another is stopped and played again
// every third frame. The stopped effects end: the upper half goes dark once
// the first one's particles die, and the lower half, whose stopped effects
// would pile up past the world's emitters if they played on, is still drawn.
// The engine paces itself to 60 frames a second: unpaced, a fast machine's
// frames are so short that an effect played and stopped again three frames
// later has spawned no particle yet, and the lower half shows nothing.
#include "test_engine_replace.h"

#include <utility>

namespace qeReplaceTest
{
    class EngineStoppedEffectTest : public EngineReplaceTest
    {
    protected:
        // The warnings and errors logged since the last look, each distinct
        // line once with how many times it came (stopped effects that play
        // on repeat theirs every frame).
        static std::string DistinctWarnings(qeTest::LogCapture& log)
        {
            std::vector<std::pair<std::string, int>> seen;
            std::string lines = WarningsAndErrors(log);
            for (size_t begin = 0; begin < lines.size();)
            {
                size_t end = lines.find('\n', begin);
                end = end == std::string::npos ? lines.size() : end + 1;
                std::string line = lines.substr(begin, end - begin);
                begin = end;
                bool found = false;
                for (auto& s : seen)
                    if (s.first == line)
                    {
                        ++s.second;
                        found = true;
                    }
                if (!found)
                    seen.push_back({line, 1});
            }
            std::string out;
            for (const auto& s : seen)
                out += std::to_string(s.second) + "x " + s.first;
            return out;
        }

        void PostTo(const char* path, const char* fragment, const char* message_id)
        {
            qeMessage::URL url;
            qeMessage::ClearURL(&url);
            ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::GetSocket("main", &url.m_Socket));
            url.m_Path = qeHashString64(path);
            url.m_Fragment = qeHashString64(fragment);
            ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::Post(0, &url, qeHashString64(message_id), 0, 0, 0, 0, 0, 0));
        }
    };

    TEST_P(EngineStoppedEffectTest, StoppedEffectsEndWhileTheirFileIsReplaced)
    {
        HEngine engine = StartCase(std::get<0>(GetParam()), std::get<1>(GetParam()));
        if (!engine)
            return;
        EngineScope scope = {engine};
        qeTest::LogCapture log;
        std::string last;
        const Look both[] = {In(TOP, RED), In(BOTTOM, RED)};
        for (const Look& look : both)
            ASSERT_TRUE(StepUntil(engine, look, &last)) << "before the stop: " << last << "\n" << WarningsAndErrors(log);
        PostTo("/stopped", "stop", "stop");

        // Replaced every frame: far more stops than the world has emitters
        // (64) before the upper half is judged.
        const int FRAMES = 300;
        uint64_t start = 0;
        bool ended = false;
        for (int frame = 1; !ended; ++frame)
        {
            Tell(frame % 2 ? "swap" : "back");
            Step(engine);
            ASSERT_TRUE(engine->m_Alive);
            if (frame < FRAMES)
                continue;
            if (frame == FRAMES)
                start = qeTime::GetMonotonicMicros();
            Frame shown = ReadFrame(engine);
            ended = shown.Count(INK, TOP) == 0 && shown.Count(INK, BOTTOM) >= SHOWN;
            // QE_REPLACE_SCREENSHOT=<file.ppm>: the frame that ended the wait.
            if (ended && getenv("QE_REPLACE_SCREENSHOT"))
                qeTest::WriteFramePpm(getenv("QE_REPLACE_SCREENSHOT"), shown.m_Bgra, shown.m_Width, shown.m_Height);
            if (!ended && qeTime::GetMonotonicMicros() - start > WAIT_US)
                FAIL() << "after " << frame << " frames the stopped effect should be gone and the other drawn: "
                       << shown.Describe() << "\n" << DistinctWarnings(log);
        }
        EXPECT_EQ("", DistinctWarnings(log));
    }

    const ReplaceRow STOPPED_ROWS[] = {
        {"particlefx_stopped", "/cases/particles_stop.collection", "set", "/particles/red.particlefxc", "/particles/green.particlefxc",
         "", Red(), Green(), "display.update_frequency=60"},
    };
    INSTANTIATE_TEST_SUITE_P(StoppedEffects, EngineStoppedEffectTest,
                             ::testing::Combine(::testing::ValuesIn(STOPPED_ROWS), ::testing::Values(RELEASE, DEVELOPMENT)),
                             RowName);
}
