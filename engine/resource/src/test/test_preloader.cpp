// The preloader over real files: trees created bottom-up, deduplication,
// loops, failures halfway down, post-create steps, completion, the limits of
// one preloader, chains nested as deep as a get nests them, and deletion
// while its thread reads.
//
// Every test drives UpdatePreloader in a bounded loop until it stops answering
// RESULT_PENDING; nothing depends on how long a step takes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "test_preloader_helpers.h"

namespace
{
    using namespace qeResource;
    using qePreloaderTest::AsyncFixture;
    using qePreloaderTest::Count;

    struct Completion
    {
        int  m_Calls = 0;
        bool m_Answer = true;
    };

    bool OnComplete(void* user_data)
    {
        Completion* completion = (Completion*)user_data;
        ++completion->m_Calls;
        return completion->m_Answer;
    }

    class PreloaderTest : public AsyncFixture
    {
    protected:
        // Updates until the preloader stops answering RESULT_PENDING (bounded).
        Result Run(HPreloader preloader, Completion* completion = 0, uint32_t budget = 5000)
        {
            Result result = RESULT_PENDING;
            for (int i = 0; i < 100000 && result == RESULT_PENDING; ++i)
            {
                result = UpdatePreloader(preloader, completion ? OnComplete : 0, completion, budget);
                if (result == RESULT_PENDING && budget < 1000)
                    usleep(100);
            }
            EXPECT_NE(RESULT_PENDING, result) << "the preloader never finished";
            return result;
        }

        uint32_t RefCount(const char* path)
        {
            char canonical[RESOURCE_PATH_MAX];
            GetCanonicalPath(path, canonical, sizeof(canonical));
            return GetRefCountByHash(m_Factory, qeHashString64(canonical));
        }

        ResourceDescriptor* Descriptor(const char* path)
        {
            ResourceDescriptor* descriptor = 0;
            GetDescriptor(m_Factory, path, &descriptor);
            return descriptor;
        }
    };

    TEST_F(PreloaderTest, LoadsATreeBottomUpOnTheLoadThread)
    {
        // root -> a -> c, root -> b -> c: c is hinted by two parents.
        WriteData("/root.ptres", "child /a.ptres\nchild /b.ptres");
        WriteData("/a.ptres", "child /c.ptres");
        WriteData("/b.ptres", "child /c.ptres");
        WriteData("/c.ptres", "leaf");

        for (uint32_t budget : {0u, 5000u})
        {
            SCOPED_TRACE(budget);
            m_State.m_Creates.clear();
            m_State.m_Preloads.clear();
            m_State.m_PostCreates.clear();
            Completion completion;
            HPreloader preloader = NewPreloader(m_Factory, "/root.ptres");
            ASSERT_EQ(RESULT_OK, Run(preloader, &completion, budget));
            EXPECT_EQ(1, completion.m_Calls);

            // Every resource was read and created once, children first, each
            // finding its children already in the factory.
            for (const char* path : {"/root.ptres", "/a.ptres", "/b.ptres", "/c.ptres"})
            {
                EXPECT_EQ(1, Preloads(path)) << path;
                EXPECT_EQ(1, Creates(path)) << path;
            }
            EXPECT_EQ(0, m_State.m_ChildrenMissingAtCreate);
            EXPECT_LT(CreateOrder("/c.ptres"), CreateOrder("/a.ptres"));
            EXPECT_LT(CreateOrder("/c.ptres"), CreateOrder("/b.ptres"));
            EXPECT_LT(CreateOrder("/a.ptres"), CreateOrder("/root.ptres"));
            EXPECT_LT(CreateOrder("/b.ptres"), CreateOrder("/root.ptres"));
            EXPECT_EQ(std::set<std::string>{"AsyncLoad"}, m_State.m_PreloadThreadNames);
            EXPECT_GE(m_State.m_SmallestPreloadStack, (size_t)131072);

            // The preloader holds the root; the parents hold their children.
            EXPECT_EQ(1u, RefCount("/root.ptres"));
            EXPECT_EQ(1u, RefCount("/a.ptres"));
            EXPECT_EQ(1u, RefCount("/b.ptres"));
            EXPECT_EQ(2u, RefCount("/c.ptres"));
            // Post-create steps ran and their sizes reached the factory.
            ASSERT_TRUE(Descriptor("/c.ptres") != 0);
            EXPECT_EQ(5000u, Descriptor("/c.ptres")->m_ResourceSize);
            EXPECT_EQ(4u, (uint32_t)m_State.m_PostCreates.size());

            // Later updates repeat the result without calling back again.
            EXPECT_EQ(RESULT_OK, UpdatePreloader(preloader, OnComplete, &completion, 1000));
            EXPECT_EQ(1, completion.m_Calls);
            DeletePreloader(preloader);
            EXPECT_EQ(0u, GetResourceCount(m_Factory));
            EXPECT_TRUE(m_State.m_Live.empty());
        }
    }

    TEST_F(PreloaderTest, RootThatCannotLoad)
    {
        std::string long_path = "/" + std::string(1100, 'x') + ".ptres";
        struct Case
        {
            const char* m_Path;
            Result      m_Result;
            const char* m_Log;
            bool        m_FirstUpdate;   // known from the first update
        };
        const Case CASES[] = {
            {"/noext", RESULT_UNKNOWN_RESOURCE_TYPE, "WARNING:RESOURCE: Unknown resource type: '/noext'. Missing file extension.", true},
            {"/file.unknown", RESULT_UNKNOWN_RESOURCE_TYPE,
             "ERROR:RESOURCE: Unknown resource type: '/file.unknown'. Unknown resource type: unknown", true},
            {"", RESULT_RESOURCE_NOT_FOUND, "ERROR:RESOURCE: Empty resource path", true},
            {"relative.ptres", RESULT_RESOURCE_NOT_FOUND, "ERROR:RESOURCE: Resource path is not absolute (relative.ptres)", true},
            {long_path.c_str(), RESULT_INVALID_DATA, "ERROR:RESOURCE: Resource path is to long: (/xxxx", true},
            {0, RESULT_INVALID_DATA, "", true},
            {"/missing.ptres", RESULT_RESOURCE_NOT_FOUND, "WARNING:RESOURCE: Unable to create resource: /missing.ptres: RESOURCE_NOT_FOUND", false},
        };
        WriteData("/other.ptres", "leaf");
        for (const Case& c : CASES)
        {
            SCOPED_TRACE(c.m_Path ? c.m_Path : "(null)");
            Completion completion;
            // The other given path must not keep the failed root from being deleted.
            const char* paths[] = {c.m_Path, "/other.ptres"};
            HPreloader preloader = NewPreloaderForPaths(m_Factory, paths, 2);
            Result first = UpdatePreloader(preloader, OnComplete, &completion, 1000000);
            if (c.m_FirstUpdate)
            {
                EXPECT_EQ(c.m_Result, first);
            }
            EXPECT_EQ(c.m_Result, Run(preloader, &completion));
            EXPECT_EQ(0, completion.m_Calls);
            EXPECT_NE(std::string::npos, Log().find(c.m_Log)) << Log();
            DeletePreloader(preloader);
            EXPECT_EQ(0u, GetResourceCount(m_Factory));
        }
    }

    TEST_F(PreloaderTest, ResourceHintingItselfIsRefusedAndStillCreated)
    {
        WriteData("/self.ptres", "hint /self.ptres\nhint //self.ptres\nchild /leaf.ptres");
        WriteData("/leaf.ptres", "leaf");
        HPreloader preloader = NewPreloader(m_Factory, "/self.ptres");
        EXPECT_EQ(RESULT_OK, Run(preloader));
        EXPECT_EQ(1, Preloads("/self.ptres"));
        EXPECT_EQ(1, Creates("/self.ptres"));
        EXPECT_EQ(1, Creates("/leaf.ptres"));
        EXPECT_EQ(0, m_State.m_ChildrenMissingAtCreate);
        DeletePreloader(preloader);
    }

    // The create callback loads its own path under another spelling and
    // tolerates the loop error of the innermost request: the nested load
    // registers the resource first, and the preloader's object is the
    // duplicate. It holds the only other reference to the registered one,
    // which must survive its destruction.
    TEST_F(PreloaderTest, DuplicateFromANestedLoadKeepsTheRegisteredObject)
    {
        WriteData("/s.ptres", "try //s.ptres");
        HPreloader preloader = NewPreloader(m_Factory, "/s.ptres");
        EXPECT_EQ(RESULT_OK, Run(preloader));
        EXPECT_EQ(1u, RefCount("/s.ptres"));
        ASSERT_TRUE(Descriptor("/s.ptres") != 0);
        {
            std::lock_guard<std::mutex> lock(m_State.m_Mutex);
            EXPECT_EQ(1u, m_State.m_Live.size());
            EXPECT_EQ(1u, m_State.m_Live.count(Descriptor("/s.ptres")->m_Resource));
        }
        DeletePreloader(preloader);
        EXPECT_EQ(0u, GetResourceCount(m_Factory));
    }

    TEST_F(PreloaderTest, SamePathTwiceUnderOneParentIsOneChild)
    {
        WriteData("/dup.ptres", "child /leaf.ptres\nchild /leaf.ptres\nhint /leaf.ptres\nhint //leaf.ptres");
        WriteData("/leaf.ptres", "leaf");
        WriteData("/x.ptres", "leaf");
        m_State.m_Watched = 0;

        // Given paths follow the same rule: "/x.ptres" once, "//x.ptres" is another spelling.
        const char* paths[] = {"/dup.ptres", "/x.ptres", "/x.ptres", "//x.ptres"};
        HPreloader preloader = NewPreloaderForPaths(m_Factory, paths, 4);
        EXPECT_EQ(3, preloader->m_TopLevelCount);
        m_State.m_Watched = preloader;
        EXPECT_EQ(RESULT_OK, Run(preloader));

        // At the root's create: the two given paths and two spellings of the leaf.
        EXPECT_EQ(4, m_State.m_RequestsAtCreate["/dup.ptres"]);
        EXPECT_EQ(1, Preloads("/leaf.ptres"));
        // Whichever spelling is read first creates the resource; the other only references it.
        EXPECT_EQ(1, Creates("/leaf.ptres") + Creates("//leaf.ptres"));
        EXPECT_EQ(1, Creates("/x.ptres") + Creates("//x.ptres"));
        // Both top-level spellings of x are kept until the preloader goes.
        EXPECT_EQ(2u, RefCount("/x.ptres"));
        m_State.m_Watched = 0;
        DeletePreloader(preloader);
        EXPECT_EQ(0u, RefCount("/x.ptres"));
    }

    TEST_F(PreloaderTest, CompletionCallbackDecidesTheResult)
    {
        WriteData("/root.ptres", "child /a.ptres");
        WriteData("/a.ptres", "leaf");
        WriteData("/bad.ptres", "bad");
        struct Case
        {
            const char* m_Path;
            bool        m_Answer;
            Result      m_Result;
            int         m_Calls;
        };
        static const Case CASES[] = {
            {"/root.ptres", true, RESULT_OK, 1},
            {"/root.ptres", false, RESULT_NOT_LOADED, 1},
            {"/bad.ptres", true, RESULT_FORMAT_ERROR, 0},
        };
        for (const Case& c : CASES)
        {
            Completion completion;
            completion.m_Answer = c.m_Answer;
            HPreloader preloader = NewPreloader(m_Factory, c.m_Path);
            EXPECT_EQ(c.m_Result, Run(preloader, &completion));
            EXPECT_EQ(c.m_Calls, completion.m_Calls);
            DeletePreloader(preloader);
        }
    }

    TEST_F(PreloaderTest, FailureHalfwayDownTheTree)
    {
        struct Case
        {
            const char* m_Leaf;          // text of /a/leaf.ptres, or null for no file
            const char* m_ChildLine;     // how /a.ptres names the leaf
            Result      m_Result;
            const char* m_Log;
        };
        static const Case CASES[] = {
            {0, "child", RESULT_RESOURCE_NOT_FOUND, "Unable to create resource: /a/leaf.ptres: RESOURCE_NOT_FOUND"},
            {"bad", "child", RESULT_FORMAT_ERROR, "Unable to create resource: /a/leaf.ptres: FORMAT_ERROR"},
            {"preload-fail", "child", RESULT_FORMAT_ERROR, "Unable to create resource: /a/leaf.ptres: FORMAT_ERROR"},
            {0, "hint", RESULT_OK, "Unable to create resource: /a/leaf.ptres: RESOURCE_NOT_FOUND"},
        };
        MakeFolder("/a");
        WriteData("/root.ptres", "child /a.ptres\nchild /sibling.ptres");
        WriteData("/sibling.ptres", "leaf");
        for (const Case& c : CASES)
        {
            SCOPED_TRACE(std::string(c.m_Leaf ? c.m_Leaf : "(missing)") + " " + c.m_ChildLine);
            std::string leaf = m_Dir / "data/a/leaf.ptres";
            unlink(leaf.c_str());
            if (c.m_Leaf)
                WriteData("/a/leaf.ptres", c.m_Leaf);
            WriteData("/a.ptres", std::string(c.m_ChildLine) + " /a/leaf.ptres");
            HPreloader preloader = NewPreloader(m_Factory, "/root.ptres");
            EXPECT_EQ(c.m_Result, Run(preloader));
            EXPECT_NE(std::string::npos, Log().find(c.m_Log));
            DeletePreloader(preloader);
            EXPECT_EQ(0u, GetResourceCount(m_Factory));
            EXPECT_TRUE(m_State.m_Live.empty());
        }
    }

    TEST_F(PreloaderTest, PostCreateStepsRunInOrderAndCanFailTheRoot)
    {
        struct Case
        {
            const char*              m_Root;
            const char*              m_Child;
            Result                   m_Result;
            std::vector<std::string> m_Calls;
        };
        const Case CASES[] = {
            {"child /a.ptres\npost-pending 1", "post-pending 2", RESULT_OK,
             {"/a.ptres", "/a.ptres", "/a.ptres", "/root.ptres", "/root.ptres"}},
            {"child /a.ptres\npost-pending 1", "post-fail", RESULT_FORMAT_ERROR, {"/a.ptres", "/root.ptres", "/root.ptres"}},
            // Nobody keeps a: its pending step still runs on a live object.
            {"hint /a.ptres", "post-pending 2", RESULT_OK, {"/a.ptres", "/a.ptres", "/a.ptres", "/root.ptres"}},
        };
        for (const Case& c : CASES)
        {
            SCOPED_TRACE(std::string(c.m_Root) + " / " + c.m_Child);
            WriteData("/root.ptres", c.m_Root);
            WriteData("/a.ptres", c.m_Child);
            m_State.m_PostCreates.clear();
            HPreloader preloader = NewPreloader(m_Factory, "/root.ptres");
            EXPECT_EQ(c.m_Result, Run(preloader));
            EXPECT_EQ(c.m_Calls, m_State.m_PostCreates);
            DeletePreloader(preloader);
        }
    }

    TEST_F(PreloaderTest, ManyLargeChildrenPassTheQueueLimits)
    {
        // 40 children of 300 KiB: more than the 16 slots and the 4 MiB of loaded bytes.
        MakeFolder("/many");
        std::string root;
        std::string padding(300 * 1024, 'x');
        for (int i = 0; i < 40; ++i)
        {
            std::string path = "/many/" + std::to_string(i) + ".ptres";
            WriteData(path, (i % 2 ? "child /many/shared.ptres\n" : "leaf\n") + padding);
            root += "child " + path + "\n";
        }
        WriteData("/many/shared.ptres", "leaf");
        WriteData("/root.ptres", root);
        HPreloader preloader = NewPreloader(m_Factory, "/root.ptres");
        EXPECT_EQ(RESULT_OK, Run(preloader));
        EXPECT_EQ(42u, (uint32_t)m_State.m_Creates.size());
        EXPECT_EQ(1, Creates("/many/shared.ptres"));
        EXPECT_EQ(20u, RefCount("/many/shared.ptres"));
        EXPECT_EQ(0, m_State.m_ChildrenMissingAtCreate);
        DeletePreloader(preloader);
    }

    TEST_F(PreloaderTest, DuplicateCreatedMeanwhileIsDestroyedAfterItsPostCreate)
    {
        // y's create loads x on its own while the preloader's x waits for z.
        //
        // Children are visited newest first, so x (hinted last) is read
        // before y: the preloader has begun its own x before y can be
        // created, and never finds y's x in the factory instead. y is read
        // before z, whose preload holds the load thread at the gate.
        WriteData("/root.ptres", "child /y.ptres\nhint /x.ptres");
        WriteData("/y.ptres", "get /x.ptres");
        WriteData("/x.ptres", "hint /z.ptres");
        WriteData("/z.ptres", "gate");
        OpenGate(false);
        HPreloader preloader = NewPreloader(m_Factory, "/root.ptres");
        for (int i = 0; i < 100000 && !(GateReached() && Creates("/y.ptres") == 1); ++i)
        {
            ASSERT_EQ(RESULT_PENDING, UpdatePreloader(preloader, 0, 0, 1000));
            usleep(100);
        }
        ASSERT_TRUE(GateReached());
        EXPECT_EQ(1, Creates("/y.ptres"));
        EXPECT_EQ(1, Creates("/x.ptres"));
        OpenGate(true);
        EXPECT_EQ(RESULT_OK, Run(preloader));

        // The preloader's own x was made, post-created and destroyed; y's stays.
        EXPECT_EQ(2, Creates("/x.ptres"));
        EXPECT_EQ(2, (int)std::count(m_State.m_PostCreates.begin(), m_State.m_PostCreates.end(), "/x.ptres"));
        EXPECT_EQ(1u, RefCount("/x.ptres"));
        EXPECT_EQ(3u, (uint32_t)m_State.m_Live.size());   // root, y and y's x
        DeletePreloader(preloader);
    }

    TEST_F(PreloaderTest, LimitsOfOnePreloader)
    {
        // 1100 hints: the request table holds 1023 besides the root; the rest are dropped.
        MakeFolder("/h");
        std::string many;
        for (int i = 0; i < 1100; ++i)
            many += "hint /h/" + std::to_string(i) + ".ptres\n";
        WriteData("/many.ptres", many);
        HPreloader preloader = NewPreloader(m_Factory, "/many.ptres");
        EXPECT_EQ(RESULT_OK, Run(preloader));
        EXPECT_EQ(77, Count(Log(), "a preloader loads at most 1024 resources at a time"));
        EXPECT_EQ(0, m_State.m_FailedHints);
        DeletePreloader(preloader);

        // Long paths fill the 61,440-byte string pool: later hints are refused.
        std::string long_hints;
        for (int i = 0; i < 80; ++i)
            long_hints += "hint /" + std::string(900, 'a' + i % 26) + std::to_string(i) + ".ptres\n";
        WriteData("/long.ptres", long_hints);
        preloader = NewPreloader(m_Factory, "/long.ptres");
        EXPECT_EQ(RESULT_OK, Run(preloader));
        EXPECT_GT(m_State.m_FailedHints, 0);
        EXPECT_LT(m_State.m_FailedHints, 80);
        EXPECT_NE(std::string::npos, Log().find("string pool (61440 bytes) is full"));
        DeletePreloader(preloader);
    }

    // A chain of resources each hinting and getting the next (a prototype
    // holding a factory of the next prototype): preloaded from its first,
    // it loads where a get of that first loads it and is refused where
    // that get is, with the one error the get gives (naming the link and
    // where the chain starts), however long the chain (past the requests
    // one preloader tracks too). Links a create gets without hinting them
    // count on from the depth of the request whose create gets them.
    // Nothing is left once let go.
    TEST_F(PreloaderTest, ChainsNestAsDeepAsTheGetOfTheirFirstWould)
    {
        const uint32_t limit = MAX_NESTED_LOADS;
        struct Case
        {
            const char* m_Name;
            uint32_t    m_Length;
            uint32_t    m_Hinted;   // links hinted by the one before; the rest it only gets
        };
        const Case cases[] = {
            {"as long as loads nest", limit, limit},
            {"one link longer", limit + 1, limit + 1},
            {"longer than a preloader's requests", 3000, 3000},
            {"hinted halfway, then only got", limit + 1, limit / 2},
        };
        for (uint32_t k = 0; k < sizeof(cases) / sizeof(cases[0]); ++k)
        {
            const Case& c = cases[k];
            const std::string folder = "/c" + std::to_string(k);
            MakeFolder(folder);
            for (uint32_t i = 0; i < c.m_Length; ++i)
            {
                std::string next = folder + "/" + std::to_string(i + 1) + ".ptres";
                WriteData(folder + "/" + std::to_string(i) + ".ptres",
                          i + 1 == c.m_Length ? "leaf" : (i + 1 <= c.m_Hinted ? "child " : "get ") + next);
            }
            const std::string first = folder + "/0.ptres";
            for (bool preloaded : {false, true})
            {
                SCOPED_TRACE(std::string(c.m_Name) + (preloaded ? ", preloaded" : ", got"));
                qeLog::OpenLogFile((m_Dir / "log.txt").c_str());
                Result result;
                void* resource = 0;
                if (preloaded)
                {
                    HPreloader preloader = NewPreloader(m_Factory, first.c_str());
                    result = Run(preloader);
                    DeletePreloader(preloader);
                }
                else
                {
                    result = Get(m_Factory, first.c_str(), &resource);
                    if (resource)
                        Release(m_Factory, resource);
                }
                EXPECT_EQ(0u, GetResourceCount(m_Factory)) << "let go";
                const std::string log = Log();
                if (c.m_Length <= limit)
                {
                    EXPECT_EQ(RESULT_OK, result) << log.substr(0, 2000);
                    EXPECT_EQ(0, Count(log, "loads nest at most"));
                    continue;
                }
                EXPECT_EQ(RESULT_RESOURCE_NOT_FOUND, result);
                const std::string refused = "ERROR:RESOURCE: Unable to load " + folder + "/" + std::to_string(limit) +
                                            ".ptres: it is nested " + std::to_string(limit + 1) + " loads deep under " + first +
                                            ", and loads nest at most " + std::to_string(limit) + " deep";
                EXPECT_EQ(1, Count(log, refused)) << log.substr(0, 2000);
                EXPECT_EQ(1, Count(log, "loads nest at most"));
                EXPECT_EQ(0, Count(log, "a preloader loads at most"));
            }
        }
    }

    TEST_F(PreloaderTest, FilesThatNeedEachOtherFromTwoBranchesDoNotHang)
    {
        // a waits for b's read to finish and b for a's: one of them is refused as a loop.
        WriteData("/root.ptres", "hint /a.ptres\nhint /b.ptres");
        WriteData("/a.ptres", "hint /b.ptres");
        WriteData("/b.ptres", "hint /a.ptres");
        HPreloader preloader = NewPreloader(m_Factory, "/root.ptres");
        EXPECT_EQ(RESULT_OK, Run(preloader));
        EXPECT_NE(std::string::npos, Log().find("ERROR:RESOURCE: Self referring resource detected"));
        EXPECT_NE(std::string::npos, Log().find("ERROR:RESOURCE: 0: /root.ptres"));
        EXPECT_EQ(1, Creates("/a.ptres"));
        EXPECT_EQ(1, Creates("/b.ptres"));
        DeletePreloader(preloader);
    }

    TEST_F(PreloaderTest, LoadedResourceIsOnlyReferenced)
    {
        WriteData("/a.ptres", "leaf");
        void* resource = 0;
        ASSERT_EQ(RESULT_OK, Get(m_Factory, "/a.ptres", &resource));
        int preloads = Preloads("/a.ptres");
        HPreloader preloader = NewPreloader(m_Factory, "/a.ptres");
        EXPECT_EQ(RESULT_OK, Run(preloader));
        EXPECT_EQ(preloads, Preloads("/a.ptres"));
        EXPECT_EQ(1, Creates("/a.ptres"));
        EXPECT_EQ(2u, RefCount("/a.ptres"));
        DeletePreloader(preloader);
        EXPECT_EQ(1u, RefCount("/a.ptres"));
        Release(m_Factory, resource);
    }

    TEST_F(PreloaderTest, HintNeedsInfoAndPath)
    {
        HPreloader preloader = NewPreloader(m_Factory, "/none.ptres");
        PreloadHintInfo info = {preloader, 0};
        PreloadHintInfo empty = {0, 0};
        EXPECT_FALSE(PreloadHint(0, "/a.ptres"));
        EXPECT_FALSE(PreloadHint(&info, 0));
        EXPECT_FALSE(PreloadHint(&empty, "/a.ptres"));
        EXPECT_FALSE(PreloadHint(&info, "relative.ptres"));
        EXPECT_EQ(RESULT_RESOURCE_NOT_FOUND, Run(preloader));
        DeletePreloader(preloader);
    }

    TEST_F(PreloaderTest, DeletedWhileItsThreadReads)
    {
        WriteData("/root.ptres", "child /slow.ptres\nchild /a.ptres");
        WriteData("/slow.ptres", "gate");
        WriteData("/a.ptres", "leaf");
        OpenGate(false);
        HPreloader preloader = NewPreloader(m_Factory, "/root.ptres");
        for (int i = 0; i < 100000 && !GateReached(); ++i)
        {
            ASSERT_EQ(RESULT_PENDING, UpdatePreloader(preloader, 0, 0, 1000));
            usleep(100);
        }

        // The gate opens once the deletion has said that it waits.
        std::thread opener([this] {
            for (int i = 0; i < 20000 && Log().find("Waiting for preloader to complete.") == std::string::npos; ++i)
                usleep(1000);
            OpenGate(true);
        });
        DeletePreloader(preloader);
        opener.join();
        EXPECT_NE(std::string::npos, Log().find("WARNING:RESOURCE: Waiting for preloader to complete."));
        EXPECT_EQ(1, Creates("/slow.ptres"));
        EXPECT_EQ(0u, GetResourceCount(m_Factory));
    }
}
