// Replacements and reloads whose new content names the resource replaced:
// the recreate's own gets are refused as the gets of a fresh load of the
// same shape are, and nothing is left holding anything; the game code a
// recreate runs may get the resource. New content that gets a loaded
// resource holding the one replaced is refused too, as a fresh load of the
// same files is. And the names the messages give a resource when the
// factory keeps no paths.
#include <gtest/gtest.h>

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <qesdk/resource/preloader.h>
#include <qesdk/resource/resource.h>

#include "test_factory_helpers.h"

namespace
{
    using namespace qeResource;
    using namespace qeFactoryTest;

    std::string HexOf(uint64_t hash)
    {
        char text[17];
        snprintf(text, sizeof(text), "%016llx", (unsigned long long)hash);
        return text;
    }

    // /a.tres is loaded ("alpha"); /b.tres includes it, /c.tres includes /b.tres.
    class ReplaceSelfReference : public FactoryFixture
    {
    protected:
        const uint64_t m_Hash = qeHashString64("/a.tres");
        void*          m_Object = 0;

        void Start(uint32_t flags)
        {
            WriteData("/a.tres", "alpha");
            WriteData("/b.tres", "include /a.tres");
            WriteData("/c.tres", "include /b.tres");
            m_Factory = MakeFactory(DataUri(), 1024, flags);
            ASSERT_TRUE(m_Factory != 0);
            ASSERT_EQ(RESULT_OK, Get(m_Factory, "/a.tres", &m_Object));
            g_State.m_RecreateIncludes = true;
        }

        // Lets /a.tres go and deletes the factory: nothing may be left.
        void Finish()
        {
            if (m_Object)
                Release(m_Factory, m_Object);
            m_Object = 0;
            EXPECT_EQ(0u, GetResourceCount(m_Factory));
            DeleteFactory(m_Factory);
            m_Factory = 0;
            EXPECT_TRUE(g_State.m_Live.empty()) << g_State.m_Live.size() << " test objects were never destroyed";
            g_State = TestTypeState();
        }

        void TearDown() override
        {
            if (m_Factory)
                Finish();
            qeHashEnableReverseHash(true);
            FactoryFixture::TearDown();
        }

        // The lines of the log from "Self referring resource detected" on
        // that start with "ERROR:RESOURCE: " and a digit, without that start.
        std::vector<std::string> Chain()
        {
            std::vector<std::string> chain;
            std::string log = Log();
            size_t at = log.find("Self referring resource detected");
            if (at == std::string::npos)
                return chain;
            for (const std::string& line : Lines(log.substr(at)))
            {
                const std::string start = "ERROR:RESOURCE: ";
                if (line.compare(0, start.size(), start) == 0 && isdigit((unsigned char)line[start.size()]))
                    chain.push_back(line.substr(start.size()));
            }
            return chain;
        }
    };

    // The new content of /a.tres includes /b.tres, which includes /a.tres
    // (or /c.tres, one step further): refused, whether the replacement comes
    // from the file (a path) or from memory (a hash, named by the path the
    // factory keeps, by the one the caller gave, or by the hash itself on a
    // factory that keeps no paths and records no hash texts). The old
    // content stays; the includes made on the way are let go.
    TEST_F(ReplaceSelfReference, RecreateGettingTheReplacedResourceIsRefused)
    {
        struct Case
        {
            const char*              m_Name;
            uint32_t                 m_Flags;
            bool                     m_FromFile;
            const char*              m_Given;       // the path given for the hash, or null
            const char*              m_Content;
            std::vector<std::string> m_Chain;
        };
        const std::string hex = HexOf(m_Hash);
        const uint32_t KEEPS_PATHS = RESOURCE_FACTORY_FLAGS_RELOAD_SUPPORT;
        const Case cases[] = {
            {"reloaded from its file", KEEPS_PATHS, true, 0, "include /b.tres", {"0: /a.tres", "1: /b.tres", "2: /a.tres"}},
            {"replaced, the path kept", KEEPS_PATHS, false, 0, "include /b.tres", {"0: /a.tres", "1: /b.tres", "2: /a.tres"}},
            {"replaced, two steps", KEEPS_PATHS, false, 0, "include /c.tres",
             {"0: /a.tres", "1: /c.tres", "2: /b.tres", "3: /a.tres"}},
            {"replaced, the path given", 0, false, "/a.tres", "include /b.tres", {"0: /a.tres", "1: /b.tres", "2: /a.tres"}},
            {"replaced, no path", 0, false, 0, "include /b.tres", {"0: " + hex, "1: /b.tres", "2: /a.tres"}},
            {"replaced, directly", 0, false, 0, "include /a.tres", {"0: " + hex, "1: /a.tres"}},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Name);
            Start(c.m_Flags);
            qeHashEnableReverseHash(c.m_Flags == KEEPS_PATHS);
            ClearLog();
            Result result;
            if (c.m_FromFile)
            {
                WriteData("/a.tres", c.m_Content);
                result = ReloadResource(m_Factory, "/a.tres", 0);
            }
            else
            {
                PushResourceName(m_Factory, m_Hash, c.m_Given);
                result = SetResource(m_Factory, m_Hash, c.m_Content, (uint32_t)strlen(c.m_Content));
                PopResourceName(m_Factory);
            }
            EXPECT_EQ(RESULT_RESOURCE_LOOP_ERROR, result);
            EXPECT_EQ(c.m_Chain, Chain()) << Log();
            EXPECT_EQ("alpha", TextOf(m_Object));
            EXPECT_EQ(1u, GetResourceCount(m_Factory));
            EXPECT_EQ(1u, g_State.m_Live.size());
            EXPECT_EQ(1u, GetRefCount(m_Factory, m_Object));
            EXPECT_EQ(0u, m_Factory->m_LoadingStack.Size());
            Finish();
        }
    }

    // The same get made by the game code the recreate runs takes the
    // resource as it is (its old content; the reference is the game
    // code's to let go), and the replacement goes through.
    TEST_F(ReplaceSelfReference, GameCodeARecreateRunsMayGetTheReplacedResource)
    {
        Start(RESOURCE_FACTORY_FLAGS_RELOAD_SUPPORT);
        Result from_game_code = RESULT_INVAL;
        std::string seen;
        g_State.m_DuringRecreate = [&](const RecreateParams* params) {
            GameCodeScope game_code(params->m_Factory);
            void* c = 0;
            from_game_code = Get(params->m_Factory, "/c.tres", &c);
            if (from_game_code == RESULT_OK)
            {
                TestObject* b = (TestObject*)((TestObject*)c)->m_Includes[0];
                seen = TextOf(b->m_Includes[0]);
                Release(params->m_Factory, c);
            }
        };
        const char content[] = "omega";
        EXPECT_EQ(RESULT_OK, SetResource(m_Factory, m_Hash, content, sizeof(content) - 1));
        EXPECT_EQ(RESULT_OK, from_game_code);
        EXPECT_EQ("alpha", seen);
        EXPECT_EQ("omega", TextOf(m_Object));
        EXPECT_EQ(1u, GetRefCount(m_Factory, m_Object));
        EXPECT_EQ(1u, GetResourceCount(m_Factory));
        EXPECT_EQ(0u, m_Factory->m_LoadingStack.Size());
    }

    // A recreate that replaces another resource on the way (a scene whose
    // parts are reloaded with it): the holders that the inner
    // replacement's callbacks refresh may get the outer resource again.
    static void GetTheOuterResource(const ResourceReloadedParams* params)
    {
        HFactory factory = (HFactory)params->m_UserData;
        void* a = 0;
        Result result = Get(factory, "/a.tres", &a);
        g_State.m_Events.push_back(std::string("holder gets /a.tres: ") + ResultToString(result));
        if (result == RESULT_OK)
            Release(factory, a);
    }

    TEST_F(ReplaceSelfReference, HoldersRefreshedInsideARecreateMayGetItsResource)
    {
        Start(RESOURCE_FACTORY_FLAGS_RELOAD_SUPPORT);
        void* b = 0;
        ASSERT_EQ(RESULT_OK, Get(m_Factory, "/b.tres", &b));
        const uint64_t b_hash = qeHashString64("/b.tres");
        g_State.m_DuringRecreate = [&](const RecreateParams* params) {
            if (params->m_NameHash != m_Hash)
                return;
            const char inner[] = "beta two";
            EXPECT_EQ(RESULT_OK, SetResource(params->m_Factory, b_hash, inner, sizeof(inner) - 1));
        };
        RegisterResourceReloadedCallback(m_Factory, GetTheOuterResource, m_Factory);
        g_State.m_Events.clear();
        const char content[] = "omega";
        EXPECT_EQ(RESULT_OK, SetResource(m_Factory, m_Hash, content, sizeof(content) - 1));
        UnregisterResourceReloadedCallback(m_Factory, GetTheOuterResource, m_Factory);
        EXPECT_EQ((std::vector<std::string>{"recreate omega", "recreate beta two", "holder gets /a.tres: OK",
                                            "holder gets /a.tres: OK"}),
                  g_State.m_Events);
        EXPECT_EQ("omega", TextOf(m_Object));
        Release(m_Factory, b);
        EXPECT_EQ(1u, GetRefCount(m_Factory, m_Object));
    }

    // A resource still being created has no object to hand out: a get of
    // it is refused whoever makes it, game code too (or the second get
    // would create it again, without end).
    TEST_F(ReplaceSelfReference, GameCodeMayNotGetAResourceBeingCreated)
    {
        Start(RESOURCE_FACTORY_FLAGS_RELOAD_SUPPORT);
        WriteData("/x.tres", "x");
        int depth = 0;
        Result inner = RESULT_OK;
        g_State.m_DuringCreate = [&](const CreateParams* params) {
            if (++depth > 2)   // a factory that let it through would go on
                return;
            GameCodeScope game_code(params->m_Factory);
            void* x = 0;
            inner = Get(params->m_Factory, "/x.tres", &x);
            if (inner == RESULT_OK)
                Release(params->m_Factory, x);
        };
        void* x = 0;
        ASSERT_EQ(RESULT_OK, Get(m_Factory, "/x.tres", &x));
        EXPECT_EQ(RESULT_RESOURCE_LOOP_ERROR, inner);
        EXPECT_EQ(1, depth);
        Release(m_Factory, x);
    }

    // The text a get's path came from may go while the load runs (game code
    // that a create runs replaces the resource whose description held the
    // path): the load, its nested gets' checks against the loading stack and
    // its post-create go on with the factory's own copy. Under the address
    // sanitizer a read of the caller's text stops the test.
    TEST_F(ReplaceSelfReference, AGetOutlivesTheTextOfItsPath)
    {
        Start(RESOURCE_FACTORY_FLAGS_RELOAD_SUPPORT);
        WriteData("/outer.tres", "include /inner.tres");
        WriteData("/inner.tres", "include /t.tres");
        WriteData("/t.tres", "tee");
        char* text = strdup("/outer.tres");
        std::string filename;
        g_State.m_DuringCreate = [&](const CreateParams* params) {
            if (text && params->m_Filename == text)
                ADD_FAILURE() << "the create was handed the caller's text";
            if (text)
            {
                memset(text, 'x', strlen(text));
                free(text);
                text = 0;
            }
            filename = params->m_Filename ? params->m_Filename : "";
        };
        void* outer = 0;
        ASSERT_EQ(RESULT_OK, Get(m_Factory, text, &outer));
        EXPECT_EQ(nullptr, text);
        EXPECT_EQ("/t.tres", filename) << "the innermost create ran last";
        Release(m_Factory, outer);
    }

    // Loaded with /a.tres ("alpha"): /b.tres, which holds /fa.tres, which
    // holds /a.tres; /s.tres, a sibling holding /t.tres; /d1.tres and
    // /d2.tres, which both hold /x.tres; /rt.tres, whose create runs game
    // code that gets /a.tres and keeps it (a script's load, not content).
    // Not loaded: /fb.tres (holds /b.tres), /cf.tres (holds /col.tres,
    // which holds /s.tres), /fs.tres (holds /s.tres).
    class ReplaceThroughLoaded : public ReplaceSelfReference
    {
    protected:
        std::vector<void*> m_Held;       // the loaded ones above
        std::vector<void*> m_ByGameCode; // what /rt.tres's game code got

        void StartLoaded(uint32_t flags)
        {
            Start(flags);
            WriteData("/fa.tres", "include /a.tres");
            WriteData("/b.tres", "include /fa.tres");
            WriteData("/fb.tres", "include /b.tres");
            WriteData("/t.tres", "tee");
            WriteData("/s.tres", "include /t.tres");
            WriteData("/fs.tres", "include /s.tres");
            WriteData("/x.tres", "include /t.tres");
            WriteData("/d1.tres", "include /x.tres");
            WriteData("/d2.tres", "include /x.tres");
            WriteData("/col.tres", "include /s.tres");
            WriteData("/cf.tres", "include /col.tres");
            WriteData("/rt.tres", "runtime");
            g_State.m_DuringCreate = [this](const CreateParams* params) {
                if (strcmp(params->m_Filename, "/rt.tres") != 0)
                    return;
                GameCodeScope game_code(params->m_Factory);
                void* a = 0;
                ASSERT_EQ(RESULT_OK, Get(params->m_Factory, "/a.tres", &a));
                m_ByGameCode.push_back(a);
            };
            for (const char* path : {"/b.tres", "/s.tres", "/d1.tres", "/d2.tres", "/rt.tres"})
            {
                void* held = 0;
                ASSERT_EQ(RESULT_OK, Get(m_Factory, path, &held)) << path;
                m_Held.push_back(held);
            }
        }

        // Lets everything go: nothing may be left (a cycle accepted would
        // keep its resources loaded).
        void FinishLoaded()
        {
            for (void* held : m_Held)
                Release(m_Factory, held);
            for (void* held : m_ByGameCode)
                Release(m_Factory, held);
            m_Held.clear();
            m_ByGameCode.clear();
            Finish();
        }

        void TearDown() override
        {
            if (m_Factory)
                FinishLoaded();
            ReplaceSelfReference::TearDown();
        }
    };

    // Each case replaces /a.tres (after another replacement, for some): the
    // refused ones leave the old content, the resources and their counts as
    // they were and log the chain through the loaded resources; the
    // accepted ones take the new content. Either way everything goes once
    // let go.
    TEST_F(ReplaceThroughLoaded, ReplacementsReachingTheReplacedResourceThroughLoadedOnes)
    {
        struct Case
        {
            const char*              m_Name;
            uint32_t                 m_Flags;
            const char*              m_BeforePath;     // replaced first, or null
            const char*              m_BeforeContent;
            const char*              m_Content;        // of /a.tres
            std::vector<std::string> m_Chain;          // empty: accepted
        };
        const uint32_t KEEPS_PATHS = RESOURCE_FACTORY_FLAGS_RELOAD_SUPPORT;
        const std::string hex = HexOf(m_Hash);
        const Case cases[] = {
            {"a new factory of a loaded prototype holding a factory of it", KEEPS_PATHS, 0, 0, "include /fb.tres",
             {"0: /a.tres", "1: /fb.tres", "2: /b.tres", "3: /fa.tres", "4: /a.tres"}},
            {"the loaded prototype itself", KEEPS_PATHS, 0, 0, "include /b.tres", {"0: /a.tres", "1: /b.tres", "2: /fa.tres", "3: /a.tres"}},
            {"the loaded factory itself", KEEPS_PATHS, 0, 0, "include /fa.tres", {"0: /a.tres", "1: /fa.tres", "2: /a.tres"}},
            {"after a sibling and before the cycle", KEEPS_PATHS, 0, 0, "include /s.tres\ninclude /fb.tres",
             {"0: /a.tres", "1: /fb.tres", "2: /b.tres", "3: /fa.tres", "4: /a.tres"}},
            {"a factory that keeps no paths, the path given", 0, 0, 0, "include /fb.tres",
             {"0: /a.tres", "1: /fb.tres", "2: /b.tres", "3: /fa.tres", "4: /a.tres"}},
            {"the loaded prototype gained the factory in a replacement", KEEPS_PATHS, "/s.tres", "include /fa.tres", "include /s.tres",
             {"0: /a.tres", "1: /s.tres", "2: /fa.tres", "3: /a.tres"}},
            {"directly", KEEPS_PATHS, 0, 0, "include /a.tres", {"0: /a.tres", "1: /a.tres"}},
            {"two factories of one prototype", KEEPS_PATHS, 0, 0, "include /fs.tres\ninclude /fs.tres\ninclude /s.tres", {}},
            {"a diamond", KEEPS_PATHS, 0, 0, "include /d1.tres\ninclude /d2.tres", {}},
            {"a collection factory whose collection holds a sibling", KEEPS_PATHS, 0, 0, "include /cf.tres", {}},
            {"a resource whose game code got the replaced one", KEEPS_PATHS, 0, 0, "include /rt.tres", {}},
            {"the loaded prototype let its factory go in a replacement", KEEPS_PATHS, "/b.tres", "beta", "include /b.tres", {}},
            {"its own bytes", KEEPS_PATHS, 0, 0, "alpha", {}},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Name);
            StartLoaded(c.m_Flags);
            qeHashEnableReverseHash(c.m_Flags == KEEPS_PATHS);
            if (c.m_BeforePath)
            {
                ASSERT_EQ(RESULT_OK, SetResource(m_Factory, qeHashString64(c.m_BeforePath), c.m_BeforeContent,
                                                 (uint32_t)strlen(c.m_BeforeContent)));
            }
            const uint32_t resources = GetResourceCount(m_Factory);
            const size_t live = g_State.m_Live.size();
            const uint32_t references = GetRefCount(m_Factory, m_Object);
            ClearLog();
            PushResourceName(m_Factory, m_Hash, "/a.tres");
            Result result = SetResource(m_Factory, m_Hash, c.m_Content, (uint32_t)strlen(c.m_Content));
            PopResourceName(m_Factory);
            if (c.m_Chain.empty())
            {
                EXPECT_EQ(RESULT_OK, result) << Log();
                EXPECT_EQ(c.m_Content, TextOf(m_Object));
            }
            else
            {
                EXPECT_EQ(RESULT_RESOURCE_LOOP_ERROR, result);
                EXPECT_EQ(c.m_Chain, Chain()) << Log();
                EXPECT_EQ("alpha", TextOf(m_Object));
                EXPECT_EQ(resources, GetResourceCount(m_Factory));
                EXPECT_EQ(live, g_State.m_Live.size());
                EXPECT_EQ(references, GetRefCount(m_Factory, m_Object));
            }
            EXPECT_EQ(0u, m_Factory->m_LoadingStack.Size());
            EXPECT_EQ(0u, m_Factory->m_Gotten.Size());
            FinishLoaded();
        }
    }

    // The loaded resource reached through may have come from the preloader:
    // what its create got is its content too. The reload from the file is
    // refused as the replacement is.
    TEST_F(ReplaceThroughLoaded, ThroughAResourceThePreloaderLoaded)
    {
        Start(RESOURCE_FACTORY_FLAGS_RELOAD_SUPPORT);
        WriteData("/fa.tres", "include /a.tres");
        WriteData("/b.tres", "include /fa.tres");
        HPreloader preloader = NewPreloader(m_Factory, "/b.tres");
        ASSERT_TRUE(preloader != 0);
        Result loaded = RESULT_PENDING;
        for (int i = 0; i < 100000 && loaded == RESULT_PENDING; ++i)
            loaded = UpdatePreloader(preloader, 0, 0, 5000);
        ASSERT_EQ(RESULT_OK, loaded);
        void* b = 0;
        ASSERT_EQ(RESULT_OK, Get(m_Factory, "/b.tres", &b));
        m_Held.push_back(b);
        DeletePreloader(preloader);

        ClearLog();
        const char content[] = "include /b.tres";
        EXPECT_EQ(RESULT_RESOURCE_LOOP_ERROR, SetResource(m_Factory, m_Hash, content, sizeof(content) - 1));
        std::vector<std::string> chain = {"0: /a.tres", "1: /b.tres", "2: /fa.tres", "3: /a.tres"};
        EXPECT_EQ(chain, Chain()) << Log();
        ClearLog();
        WriteData("/a.tres", content);
        EXPECT_EQ(RESULT_RESOURCE_LOOP_ERROR, ReloadResource(m_Factory, "/a.tres", 0));
        EXPECT_EQ(chain, Chain()) << Log();
        EXPECT_EQ("alpha", TextOf(m_Object));
        EXPECT_EQ(2u, GetRefCount(m_Factory, m_Object));
        EXPECT_EQ(3u, GetResourceCount(m_Factory));
    }

    // One replacement's gets share what its checks found: a level of 1,000
    // objects over a loaded prototype that holds a factory of a tree visits
    // the tree once, not once an object. What they found stops answering
    // where the references change unchecked by them (game code the recreate
    // runs replaces a resource the tree holds, or lets one go and loads it
    // again holding the replaced resource), and does not answer for a
    // replacement the recreate makes of another resource: the cycles that
    // leaves are refused as a fresh search refuses them (at the get under
    // which the references changed, where what the recreate got before
    // reaches the replaced resource now), and nothing is left once let go.
    TEST_F(ReplaceThroughLoaded, ReplacementChecksAreSharedByItsGets)
    {
        struct Case
        {
            const char*              m_Name;
            std::string              m_Content;      // of /a.tres
            std::function<void(HFactory)> m_Hook;    // what /hook.tres's create runs
            Result                   m_Result;
            std::vector<std::string> m_Chain;        // empty: none
            uint64_t                 m_Visits;       // at most
        };
        std::string level;
        for (int i = 0; i < 1000; ++i)
            level += "include /proto.tres\n";
        std::vector<void*> by_hook;
        Result inner = RESULT_OK;
        const Case cases[] = {
            {"a level of 1,000 objects over a tree", level, 0, RESULT_OK, {}, 6},
            {"game code replaces what a known resource holds", "include /held.tres\ninclude /hook.tres\ninclude /held.tres",
             [](HFactory factory) {
                 GameCodeScope game_code(factory);
                 const char content[] = "include /a.tres";
                 EXPECT_EQ(RESULT_OK, SetResource(factory, qeHashString64("/under.tres"), content, sizeof(content) - 1));
             },
             RESULT_RESOURCE_LOOP_ERROR, {"0: /a.tres", "1: /held.tres", "2: /under.tres", "3: /a.tres"}, 4},
            {"game code lets a known resource go and loads it again holding the replaced one",
             "include /hook.tres\ninclude /held.tres",
             [&](HFactory factory) {
                 void* x = 0;
                 ASSERT_EQ(RESULT_OK, Get(factory, "/held.tres", &x));   // known from here
                 Release(factory, x);
                 Release(factory, m_Held.back());                     // the last hold: it goes
                 m_Held.pop_back();
                 ASSERT_EQ(0u, GetRefCountByHash(factory, qeHashString64("/held.tres")));
                 WriteData("/held.tres", "include /a.tres");
                 GameCodeScope game_code(factory);
                 ASSERT_EQ(RESULT_OK, Get(factory, "/held.tres", &x));
                 by_hook.push_back(x);
             },
             RESULT_RESOURCE_LOOP_ERROR, {"0: /a.tres", "1: /hook.tres", "2: /held.tres", "3: /a.tres"}, 4},
            {"the recreate replaces another resource", "include /held.tres\ninclude /hook.tres",
             [&](HFactory factory) {
                 const char content[] = "include /held.tres";
                 inner = SetResource(factory, qeHashString64("/under.tres"), content, sizeof(content) - 1);
             },
             RESULT_OK, {"0: /a.tres", "1: /hook.tres", "2: /under.tres", "3: /held.tres", "4: /under.tres"}, 4},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Name);
            StartLoaded(RESOURCE_FACTORY_FLAGS_RELOAD_SUPPORT);
            WriteData("/proto.tres", "include /factory.tres");
            WriteData("/factory.tres", "include /tree0.tres");
            for (int i = 0; i < 13; ++i)
            {
                std::string held;
                for (int child = 3 * i + 1; child <= 3 * i + 3 && child < 13; ++child)
                    held += "include /tree" + std::to_string(child) + ".tres\n";
                WriteData("/tree" + std::to_string(i) + ".tres", held.empty() ? "leaf" : held);
            }
            WriteData("/under.tres", "en");
            WriteData("/held.tres", "include /under.tres");
            WriteData("/hook.tres", "hook");
            for (const char* path : {"/proto.tres", "/held.tres"})
            {
                void* held = 0;
                ASSERT_EQ(RESULT_OK, Get(m_Factory, path, &held)) << path;
                m_Held.push_back(held);
            }
            g_State.m_DuringCreate = [&](const CreateParams* params) {
                if (strcmp(params->m_Filename, "/hook.tres") == 0 && c.m_Hook)
                    c.m_Hook(params->m_Factory);
            };
            inner = RESULT_OK;
            ClearLog();
            const uint64_t visits = m_Factory->m_ReachVisits;
            PushResourceName(m_Factory, m_Hash, "/a.tres");
            Result result = SetResource(m_Factory, m_Hash, c.m_Content.data(), (uint32_t)c.m_Content.size());
            PopResourceName(m_Factory);
            EXPECT_EQ(c.m_Result, result) << Log();
            EXPECT_EQ(c.m_Result == RESULT_OK ? c.m_Content : "alpha", TextOf(m_Object));
            EXPECT_EQ(c.m_Chain, Chain()) << Log();
            EXPECT_EQ(c.m_Chain.empty() ? RESULT_OK : RESULT_RESOURCE_LOOP_ERROR, c.m_Result == RESULT_OK ? inner : result);
            EXPECT_LE(m_Factory->m_ReachVisits - visits, c.m_Visits) << "resources the check visited";
            EXPECT_EQ(0u, m_Factory->m_LoadingStack.Size());
            for (void* held : by_hook)
                Release(m_Factory, held);
            by_hook.clear();
            FinishLoaded();
        }
    }

    // Game code that runs under a replacement of /t.tres (a level's init,
    // run by the replacement of the level that a script's load makes)
    // replaces /a.tres, which a get the recreate made before holds, with
    // content holding /t.tres: what the recreate got reaches /t.tres now,
    // though every get was checked as it was made. The replacement of
    // /t.tres is refused with the chain, where the script's load was the
    // recreate's last get as where it came first, and where the recreate
    // runs the game code after its gets and asks before its content goes
    // live; the old content stays and everything goes once let go. Game
    // code that replaces /a.tres with content that does not reach /t.tres
    // refuses nothing.
    TEST_F(ReplaceSelfReference, GameCodeUnderARecreateMayNotCloseACycleThroughWhatItGot)
    {
        struct Case
        {
            const char*              m_Name;
            const char*              m_Content;        // of /t.tres
            const char*              m_A;              // what the game code makes /a.tres
            bool                     m_GameCodeLast;   // the game code runs after the includes, then the check
            std::vector<std::string> m_Chain;          // empty: accepted
        };
        const std::vector<std::string> chain = {"0: /t.tres", "1: /fa.tres", "2: /a.tres", "3: /ft.tres", "4: /t.tres"};
        const Case cases[] = {
            {"the script's load is the last get", "include /fa.tres\ninclude /s.tres", "include /ft.tres", false, chain},
            {"the script's load comes first", "include /s.tres\ninclude /fa.tres", "include /ft.tres", false, chain},
            {"the recreate runs the game code after its gets", "include /fa.tres", "include /ft.tres", true, chain},
            {"the game code's content does not reach it", "include /fa.tres\ninclude /s.tres", "omega", false, {}},
        };
        const uint64_t t_hash = qeHashString64("/t.tres");
        const uint64_t level_hash = qeHashString64("/level.tres");
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Name);
            Start(RESOURCE_FACTORY_FLAGS_RELOAD_SUPPORT);
            WriteData("/t.tres", "tee");
            WriteData("/level.tres", "level");
            WriteData("/fa.tres", "include /a.tres");
            WriteData("/ft.tres", "include /t.tres");
            WriteData("/s.tres", "script");
            void* t = 0;
            void* level = 0;
            ASSERT_EQ(RESULT_OK, Get(m_Factory, "/t.tres", &t));
            ASSERT_EQ(RESULT_OK, Get(m_Factory, "/level.tres", &level));
            Result a_replaced = RESULT_UNKNOWN_ERROR;
            auto replace_a = [&](HFactory factory) {
                GameCodeScope game_code(factory);
                a_replaced = SetResource(factory, m_Hash, c.m_A, (uint32_t)strlen(c.m_A));
            };
            // The script's top-level code replaces the level; the level's
            // recreate runs its init, the game code.
            g_State.m_DuringCreate = [&](const CreateParams* params) {
                if (strcmp(params->m_Filename, "/s.tres") == 0)
                {
                    const char content[] = "level two";
                    EXPECT_EQ(RESULT_OK, SetResource(params->m_Factory, level_hash, content, sizeof(content) - 1));
                }
            };
            g_State.m_DuringRecreate = [&](const RecreateParams* params) {
                if (params->m_NameHash == level_hash)
                    replace_a(params->m_Factory);
            };
            if (c.m_GameCodeLast)
            {
                g_State.m_BeforeCommit = [&](const RecreateParams* params) {
                    if (params->m_NameHash != t_hash)
                        return RESULT_OK;
                    replace_a(params->m_Factory);
                    return CheckReplacementContent(params->m_Factory);
                };
            }
            ClearLog();
            Result result = SetResource(m_Factory, t_hash, c.m_Content, (uint32_t)strlen(c.m_Content));
            EXPECT_EQ(RESULT_OK, a_replaced) << Log();
            EXPECT_EQ(c.m_A, TextOf(m_Object));
            if (c.m_Chain.empty())
            {
                EXPECT_EQ(RESULT_OK, result) << Log();
                EXPECT_EQ(c.m_Content, TextOf(t));
            }
            else
            {
                EXPECT_EQ(RESULT_RESOURCE_LOOP_ERROR, result);
                EXPECT_EQ(c.m_Chain, Chain()) << Log();
                EXPECT_EQ("tee", TextOf(t));
                EXPECT_EQ(2u, GetRefCount(m_Factory, t)) << "the test's and /ft.tres's, which /a.tres holds now";
            }
            EXPECT_EQ(0u, m_Factory->m_LoadingStack.Size());
            EXPECT_EQ(0u, m_Factory->m_Gotten.Size());
            g_State.m_DuringCreate = nullptr;
            g_State.m_DuringRecreate = nullptr;
            g_State.m_BeforeCommit = nullptr;
            Release(m_Factory, t);
            Release(m_Factory, level);
            Finish();   // nothing may be left: an accepted cycle keeps its resources loaded
        }
    }

    // A holder's refresh that sets the resource replaced again, once, with
    // content naming it, by a path it gives (a script's on_reload calling
    // resource.set with a string).
    struct SetAgain
    {
        HFactory m_Factory;
        bool     m_Armed;
        Result   m_Result;
    };

    static void SetAgainOnReload(const ResourceReloadedParams* params)
    {
        SetAgain* again = (SetAgain*)params->m_UserData;
        if (!again->m_Armed)
            return;
        again->m_Armed = false;
        const char content[] = "include /a.tres";
        PushResourceName(again->m_Factory, params->m_NameHash, "/a.tres");
        again->m_Result = SetResource(again->m_Factory, params->m_NameHash, content, sizeof(content) - 1);
        PopResourceName(again->m_Factory);
    }

    // That replacement waits for the reload under way to end and is
    // refused then: its chain and its error name the resource by the path
    // its caller gave, which the call no longer holds, on a factory that
    // keeps no paths and records no hash texts (the release engine) as on
    // one that does.
    TEST_F(ReplaceSelfReference, ADeferredReplacementRefusedNamesThePathItWasGiven)
    {
        const uint32_t flags[] = {0, RESOURCE_FACTORY_FLAGS_RELOAD_SUPPORT};
        for (uint32_t f : flags)
        {
            SCOPED_TRACE(f ? "keeps paths" : "keeps none");
            Start(f);
            qeHashEnableReverseHash(f != 0);
            SetAgain again = {m_Factory, true, RESULT_UNKNOWN_ERROR};
            RegisterResourceReloadedCallback(m_Factory, SetAgainOnReload, &again);
            WriteData("/a.tres", "omega");
            ClearLog();
            EXPECT_EQ(RESULT_OK, ReloadResource(m_Factory, "/a.tres", 0));
            UnregisterResourceReloadedCallback(m_Factory, SetAgainOnReload, &again);
            EXPECT_EQ(RESULT_OK, again.m_Result) << "waits for the reload";
            EXPECT_EQ((std::vector<std::string>{"0: /a.tres", "1: /a.tres"}), Chain()) << Log();
            EXPECT_EQ(1, Count(Log(), "ERROR:RESOURCE: The replacement of /a.tres made during its own replacement failed: "
                                      "RESOURCE_LOOP_ERROR."))
                << Log();
            EXPECT_EQ("omega", TextOf(m_Object));
            Finish();
        }
    }

    // What names a resource in the factory's messages, best first: the path
    // the factory keeps, the innermost path a caller gave for its hash, the
    // hash's recorded text, the hash in hex.
    TEST_F(ReplaceSelfReference, ResourceNames)
    {
        Start(RESOURCE_FACTORY_FLAGS_RELOAD_SUPPORT);
        HashText text;
        const uint64_t other = qeHashString64("/other.tres");
        EXPECT_STREQ("/a.tres", GetResourceName(m_Factory, m_Hash, &text));
        EXPECT_STREQ("/other.tres", GetResourceName(m_Factory, other, &text));   // recorded
        qeHashEnableReverseHash(false);
        EXPECT_EQ(HexOf(other), GetResourceName(m_Factory, other, &text));
        PushResourceName(m_Factory, other, "/outer.tres");
        PushResourceName(m_Factory, m_Hash, "/given.tres");
        PushResourceName(m_Factory, other, "/inner.tres");
        PushResourceName(m_Factory, other, 0);
        EXPECT_STREQ("/inner.tres", GetResourceName(m_Factory, other, &text));
        EXPECT_STREQ("/a.tres", GetResourceName(m_Factory, m_Hash, &text));
        PopResourceName(m_Factory);
        PopResourceName(m_Factory);
        EXPECT_STREQ("/outer.tres", GetResourceName(m_Factory, other, &text));
        PopResourceName(m_Factory);
        PopResourceName(m_Factory);
        EXPECT_EQ(HexOf(other), GetResourceName(m_Factory, other, &text));
    }
}
