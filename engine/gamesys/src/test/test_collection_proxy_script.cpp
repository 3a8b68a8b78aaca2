// collectionproxy.load from a real game-object script: the completion
// function receives proxy_loading (0), proxy_loading (1) and proxy_ready for
// a collection that loads, and proxy_loading (0) then proxy_error otherwise.
#include "test_gamesys_script.h"

namespace
{
    using namespace qeGameSystemTest;

    typedef GameSystemScriptTest CollectionProxyScriptTest;

    TEST_F(CollectionProxyScriptTest, LoadCallsCompletionFunction)
    {
        LoadAndInit();
        SendToCaller("load_level");
        FramesUntil("replies and #replies == 3");
        EXPECT_EQ("", Run("assert(#replies == 3, #replies)"
                          "assert(replies[1].id == hash('proxy_loading') and replies[1].progress == 0)"
                          "assert(replies[2].id == hash('proxy_loading') and replies[2].progress == 1)"
                          "assert(replies[3].id == hash('proxy_ready'))"
                          "assert(replies[3].sender == msg.url('cfmain:/caller#proxy'))"));
        // The load also initialised the child collection.
        void* component = 0;
        uint32_t type_index = 0;
        ASSERT_EQ(RESULT_OK, GetComponent(Find("/caller"), qeHashString64("proxy"), &type_index, &component, 0));
        CollectionProxyComponent* proxy = (CollectionProxyComponent*)component;
        EXPECT_TRUE(CollectionProxyIsLoaded(proxy));
        EXPECT_TRUE(CollectionProxyIsInitialized(proxy));
        EXPECT_NE(0u, FindInstanceById(CollectionProxyGetCollection(proxy), qeHashString64("/counter")));

        // A second load of a loaded proxy answers proxy_error -1000 at once.
        SendToCaller("load_level");
        FramesUntil("replies and #replies == 1");
        EXPECT_EQ("", Run("assert(#replies == 1 and replies[1].id == hash('proxy_error') and replies[1].code == -1000)"));
    }

    TEST_F(CollectionProxyScriptTest, LoadOfMissingCollectionReportsError)
    {
        qeTest::LogCapture capture;
        LoadAndInit();
        SendToCaller("load_missing");
        FramesUntil("replies and #replies == 2");
        EXPECT_EQ("", Run("assert(#replies == 2, #replies)"
                          "assert(replies[1].id == hash('proxy_loading') and replies[1].progress == 0)"
                          "assert(replies[2].id == hash('proxy_error') and replies[2].code == -1000)"));
        bool logged = false;
        for (const std::string& line : capture.Take())
            logged = logged || line.find("The collection /missing.collectionc could not be loaded.") != std::string::npos;
        EXPECT_TRUE(logged);
    }

    // A load's completion function belongs to one proxy: a load that no
    // proxy takes (another component, a missing game object) releases it
    // uncalled, and a load addressed to a whole game object with two proxies
    // gives it to the first one only (the other loads as without a function,
    // and its failure does not reach the function), so it is answered by
    // that proxy alone and released once.
    TEST_F(CollectionProxyScriptTest, LoadFunctionsAreReleasedOnceByOneProxy)
    {
        struct Case
        {
            const char* m_Target;
            const char* m_Replies;   // the ids the function is called with
        } cases[] = {
            {"#cf", ""},
            {"/nobody#proxy", ""},
            {"/caller", "proxy_loading proxy_loading proxy_ready "},
        };
        LoadAndInit();
        EXPECT_EQ("", Run("function reply_ids() local ids = '' for _, r in ipairs(replies) do ids = ids .. tostring(r.id):match('%[(.*)%]') .. ' ' end return ids end"));
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Target);
            qeTest::LogCapture capture;
            // replies is set again when the script has made its request.
            EXPECT_EQ("", Run(std::string("held, replies = setmetatable({}, {__mode = 'k'}), nil load_target = '") + c.m_Target + "'"));
            SendToCaller("load_target");
            const std::string released = "(function() collectgarbage() collectgarbage() return next(held) == nil end)()";
            const std::string replied = std::string("reply_ids() == '") + c.m_Replies + "'";
            FramesUntil("replies and " + released + " and " + replied);
            EXPECT_EQ("", Run("assert(replies, 'no request made')"
                              "assert(" + released + ", 'the function is still held')"
                              "assert(" + replied + ", reply_ids())"));
            for (const std::string& line : capture.Take())
            {
                EXPECT_EQ(std::string::npos, line.find("Failed to call message response callback")) << line;
                EXPECT_EQ(std::string::npos, line.find("does not hold as a callback")) << line;
            }
        }
    }

    // set_collection on a proxy that is not excluded answers false and
    // RESULT_NOT_EXCLUDED; a path that is not a collection raises.
    TEST_F(CollectionProxyScriptTest, SetCollectionFromLua)
    {
        qeTest::LogCapture capture;
        LoadAndInit();
        EXPECT_EQ("", Run("assert(set_ok == false and set_code == collectionproxy.RESULT_NOT_EXCLUDED and set_code == -3)"
                          "assert(collectionproxy.RESULT_LOADING == -1 and collectionproxy.RESULT_ALREADY_LOADED == -2)"
                          "assert(set_goc_ok == false and string.find(set_goc_error, 'Only .collectionc resources are allowed'))"));
        bool logged = false;
        for (const std::string& line : capture.Take())
            logged = logged || line.find("Cannot set collection `/other.collectionc` for a collectionproxy 'cfmain:/caller#proxy' which isn't excluded") !=
                                   std::string::npos;
        EXPECT_TRUE(logged);
    }
}
