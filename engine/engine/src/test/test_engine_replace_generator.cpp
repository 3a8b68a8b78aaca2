// The replacement generator inside the test process (see
// test_engine_replace.h for the two start-up states): the replace test
// game's generator (projects/replace/gen) runs each fixed seed to its end,
// replacing, deleting, spawning, loading and unloading from every kind of
// callback as its plan says, pressing its keys itself in the frames the
// seed fixes (a game that does not say "gen: types itself" gets "x" typed
// before every frame). A seed passes when the game ends by itself with
// exit code 0 after "gen: done", with no fault the game saw ("gen: FAULT"),
// no error raised in the generator's own scripts other than those its steps
// raise on purpose, no resource named "<unknown>" in the development state
// (the release state keeps hashes without their text) and no resource left
// at the engine's deletion; a sanitizer report or an assertion (a GL error
// on the development engine is one) stops the whole process. Together the
// seeds of a group run the last step of every shape the generator knows.
// engine/engine/src/test/replace_generator.py runs more seeds, and these,
// on the executables.
#include "test_engine_replace.h"

#include <set>
#include <sstream>

namespace qeReplaceTest
{
    // Longer than a sanitized engine on a loaded machine takes for a seed.
    const uint64_t GENERATOR_DEADLINE_US = 120 * 1000000ull;

    class GeneratorTest : public EngineReplaceTest
    {
    protected:
        // What a run left in the log: the shapes it ran, the known ones, and
        // its failures (empty when it passed).
        struct Outcome
        {
            std::set<std::string>    m_Shapes;
            std::vector<std::string> m_Known;
            std::string              m_Failures;
        };

        static std::string After(const std::string& line, const char* marker)
        {
            std::string rest = line.substr(line.find(marker) + strlen(marker));
            while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r'))
                rest.pop_back();
            return rest;
        }

        Outcome RunSeed(int seed, EngineKind kind)
        {
            Outcome outcome;
            std::string settings = "bootstrap.render=/gen/gen.renderc input.game_binding=/gen/gen.input_bindingc "
                                   "display.display_profiles=/gui/wide.display_profilesc gen.seed=" + std::to_string(seed);
            ReplaceRow row = {"generator", "/cases/gen.collection", "gen", "", "", "", Red(), Red(), settings.c_str(), "x"};
            // From before the start: the driver prints the plan in its first init.
            qeTest::LogCapture log;
            HEngine engine = StartCase(row, kind);
            if (!engine)
            {
                outcome.m_Failures = "the engine did not start";
                return outcome;
            }
            EngineScope scope = {engine};
            uint64_t start = qeTime::GetMonotonicMicros();
            std::vector<std::string> lines;
            bool types_itself = false;
            while (engine->m_Alive && qeTime::GetMonotonicMicros() - start < GENERATOR_DEADLINE_US)
            {
                if (!types_itself)
                {
                    for (const std::string& line : log.Take())
                    {
                        types_itself = types_itself || line.find("gen: types itself") != std::string::npos;
                        lines.push_back(line);
                    }
                }
                for (const char* c = types_itself ? 0 : m_Typed; c && *c && engine->m_HidContext; ++c)
                    qeHID::AddKeyboardChar(engine->m_HidContext, (uint8_t)*c);
                Step(engine);
            }
            bool alive = engine->m_Alive;
            int32_t exit_code = engine->m_ExitCode;
            scope.m_Engine = 0;
            Delete(engine);

            std::ostringstream failures;
            if (alive)
                failures << "the game did not end within " << GENERATOR_DEADLINE_US / 1000000 << " s\n";
            else if (exit_code != 0)
                failures << "exit code " << exit_code << "\n";
            bool done = false;
            int raised = 0, unknown = 0;
            for (const std::string& line : log.Take())
                lines.push_back(line);
            for (size_t i = 0; i < lines.size(); ++i)
            {
                const std::string& line = lines[i];
                // The first line of each kind (one error may repeat every frame).
                if (line.find("ERROR:SCRIPT") != std::string::npos && RaisedByTheGenerator(lines, i) && raised++ == 0)
                    failures << "the generator's own script raised: " << line;
                if (kind == DEVELOPMENT && NamesUnknown(line) && unknown++ == 0)
                    failures << "a resource named <unknown>: " << line;
                if (line.find("gen: done") != std::string::npos)
                    done = true;
                else if (line.find("gen: shape ") != std::string::npos)
                    outcome.m_Shapes.insert(After(line, "gen: shape "));
                else if (line.find("gen: shapes known: ") != std::string::npos)
                {
                    std::istringstream names(After(line, "gen: shapes known: "));
                    for (std::string name; names >> name;)
                        outcome.m_Known.push_back(name);
                }
                if (line.find("gen: FAULT") != std::string::npos || line.find("Leaked resources") != std::string::npos ||
                    line.find("Resource: ") != std::string::npos)
                    failures << line;
            }
            if (!done)
                failures << "no \"gen: done\": the generator did not get through its steps\n";
            if (raised > 1 || unknown > 1)
                failures << "(" << raised << " errors of the generator's scripts, " << unknown << " lines naming <unknown>)\n";
            outcome.m_Failures = failures.str();
            return outcome;
        }

        // An error line and the traceback lines after it name a /gen/ script,
        // and it is no error a step raises on purpose ("gen: step N raises").
        static bool RaisedByTheGenerator(const std::vector<std::string>& lines, size_t at)
        {
            bool gen = false;
            for (size_t i = at; i < lines.size() && i < at + 12; ++i)
            {
                const std::string& line = lines[i];
                if (i > at && line.size() > 2 && isupper((unsigned char)line[0]) && line.find(':') != std::string::npos &&
                    line.find(':') < 12 && isupper((unsigned char)line[line.find(':') + 1]))
                    break;   // the next log line
                if (line.find(" raises") != std::string::npos && line.find("gen: step ") != std::string::npos)
                    return false;
                gen = gen || line.find("/gen/") != std::string::npos;
            }
            return gen;
        }

        // "<unknown>" or "<unknown ... resource>", not the "<unknown:N>" of a
        // hash without text.
        static bool NamesUnknown(const std::string& line)
        {
            for (size_t at = line.find("<unknown"); at != std::string::npos; at = line.find("<unknown", at + 1))
            {
                char next = at + 8 < line.size() ? line[at + 8] : 0;
                if (next == '>' || next == ' ')
                    return true;
            }
            return false;
        }

        // Every seed of the list passes, and together they run every shape.
        void RunSeeds(const std::vector<int>& seeds)
        {
            EngineKind kind = std::get<1>(GetParam());
            std::set<std::string> shapes;
            std::vector<std::string> known;
            for (int seed : seeds)
            {
                m_Typed = "x";
                Outcome outcome = RunSeed(seed, kind);
                EXPECT_EQ("", outcome.m_Failures) << "seed " << seed << " (again on the executables: bash scripts/xvfb.sh python3 "
                                                  << "engine/engine/src/test/replace_generator.py --seed " << seed << " --engine "
                                                  << "build/test/" << (kind == RELEASE ? "qeengine" : "qeengine_dev") << " --steps)";
                shapes.insert(outcome.m_Shapes.begin(), outcome.m_Shapes.end());
                if (known.empty())
                    known = outcome.m_Known;
            }
            ASSERT_FALSE(known.empty()) << "no \"gen: shapes known\" line";
            std::string missing;
            for (const std::string& name : known)
                if (!shapes.count(name))
                    missing += " " + name;
            EXPECT_EQ("", missing) << "shapes whose last step no seed ran";
        }
    };

    std::vector<int> FixedSeeds()
    {
        std::vector<int> seeds;
        std::istringstream list(QE_REPLACE_GENERATOR_SEEDS);
        for (std::string seed; std::getline(list, seed, ',');)
            seeds.push_back(std::stoi(seed));
        return seeds;
    }

    TEST_P(GeneratorTest, FixedSeedsRunCleanAndRunEveryShape)
    {
        RunSeeds(FixedSeeds());
    }

    const ReplaceRow GENERATOR_ROWS[] = {
        {"seeds", "/cases/gen.collection", "gen", "", "", "", Red(), Red(), ""},
    };

    // One ctest entry a start-up state, side by side.
    INSTANTIATE_TEST_SUITE_P(GeneratorRelease, GeneratorTest,
                             ::testing::Combine(::testing::ValuesIn(GENERATOR_ROWS), ::testing::Values(RELEASE)), RowName);
    INSTANTIATE_TEST_SUITE_P(GeneratorDevelopment, GeneratorTest,
                             ::testing::Combine(::testing::ValuesIn(GENERATOR_ROWS), ::testing::Values(DEVELOPMENT)), RowName);
}
