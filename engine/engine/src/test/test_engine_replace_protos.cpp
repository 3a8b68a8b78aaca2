// Objects whose prototype a script replaces while a collection made from it
// is not reached by the replacement's rebuild (src/test/projects/replace/
// protos/): the main collection is replaced by one whose init fails after
// one of its inits replaced the prototype of a red box both collections
// hold; the collection it replaced comes back, initialized again, and its
// box, made from the old components, is rebuilt green from the new ones.
// Under the sanitizers a walk over a record that reads a component list
// its words were not made for fails the row.
#include "test_engine_replace.h"

namespace qeReplaceTest
{
    class ProtoReplaceTest : public EngineReplaceTest
    {
    };

    // name, collection, kind, path, with, twin, before, after, settings
    const ReplaceRow PROTO_ROWS[] = {
        {"failed_init_of_a_new_main", "/cases/protos_main.collection", "set", "/cases/protos_main.collectionc",
         "/cases/protos_main_failing.collectionc", "", Red(), Green(), ""},
    };

    // Red, then green once the failed replacement brought the first
    // collection back; the only complaints are those of the failed init.
    TEST_P(ProtoReplaceTest, TheCollectionThatComesBackStandsOnTheNewPrototype)
    {
        const ReplaceRow& row = std::get<0>(GetParam());
        HEngine engine = StartCase(row, std::get<1>(GetParam()));
        if (!engine)
            return;
        EngineScope scope = {engine};
        qeTest::LogCapture log;
        std::string last;
        ASSERT_TRUE(StepUntil(engine, row.m_Before, &last)) << "before the swap: " << last << "\n" << WarningsAndErrors(log);
        Tell("swap");
        ASSERT_TRUE(StepUntil(engine, row.m_After, &last)) << "after the swap: " << last << "\n" << WarningsAndErrors(log);
        Step(engine);
        EXPECT_TRUE(engine->m_Alive);
        scope.m_Engine = 0;
        Delete(engine);
        const char* expected[] = {"this collection does not start", "Failed to initialize collection: main",
                                  "could not be initialized; the collection it replaced runs on"};
        std::string unexpected;
        bool failed_init_seen = false;
        for (const std::string& line : log.Take())
        {
            if (line.find("ERROR:") == std::string::npos && line.find("WARNING:") == std::string::npos)
                continue;
            bool known = false;
            for (const char* e : expected)
                known = known || line.find(e) != std::string::npos;
            failed_init_seen = failed_init_seen || line.find(expected[1]) != std::string::npos;
            if (!known)
                unexpected += line;
        }
        EXPECT_TRUE(failed_init_seen);
        EXPECT_EQ("", unexpected);
    }

    INSTANTIATE_TEST_SUITE_P(Protos, ProtoReplaceTest,
                             ::testing::Combine(::testing::ValuesIn(PROTO_ROWS), ::testing::Values(RELEASE, DEVELOPMENT)), RowName);
}
