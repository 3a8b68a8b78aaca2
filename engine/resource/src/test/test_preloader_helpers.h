/*
 * Lets a test script how resource loads behave through small text files and then check what the
 * callbacks did. AsyncFixture points g_State at its own TypeState before it registers the
 * callbacks, which reach the test only through that pointer. Preload gives hints, create runs the
 * lines in order and takes references to children, post-create counts down its pending answers,
 * and destroy gives the references back. The mutex in TypeState is held for bookkeeping but not
 * across Get or Release, which can enter these callbacks again.
 */
#pragma once
// Shared by the load queue and preloader tests: a factory over a temporary
// folder, the log of a test, and a test resource type ("ptres") whose files
// name their children.
//
// A "ptres" file is text, one instruction per line:
//   child PATH       hinted by the preload callback and got by the create callback (which fails without it)
//   hint PATH        hinted only
//   get PATH         got by the create callback only (a load the preloader does not know of)
//   try PATH         as get, but the create callback carries on when that load fails
//   bad              the create callback fails with RESULT_FORMAT_ERROR
//   preload-fail     the preload callback fails with RESULT_FORMAT_ERROR
//   post-pending N   the post-create callback answers RESULT_PENDING N times first
//   post-fail        the post-create callback fails with RESULT_FORMAT_ERROR
//   gate             the preload callback waits until the test opens the gate
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <qesdk/resource/preloader.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/sys.h>
#include <qesdk/ylib/ylib.h>

#include "resource/preloader_private.h"
#include "test_resource_helpers.h"

namespace qePreloaderTest
{
    using namespace qeResource;

    // Splits at '\n' and drops the separators. A last line without a newline is kept and a final
    // newline adds no empty line, so "a\n\nb\n" gives "a", "" and "b"; a '\r' would stay in its
    // line and spoil the exact matches below.
    inline std::vector<std::string> Lines(const void* data, uint32_t size)
    {
        std::vector<std::string> lines;
        std::string text((const char*)data, size);
        size_t start = 0;
        while (start < text.size())
        {
            size_t end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }

    inline bool StartsWith(const std::string& text, const char* prefix)
    {
        return text.compare(0, strlen(prefix), prefix) == 0;
    }

    struct TestObject
    {
        std::string        m_Path;
        std::vector<void*> m_Children;   // references taken by the create callback
        // RESULT_PENDING answers still to give; each post-create call takes one off.
        int                m_PostPending = 0;
        bool               m_PostFail = false;
    };

    // Everything the callbacks saw. Preload callbacks run on the load thread.
    struct TypeState
    {
        std::mutex                 m_Mutex;
        std::map<std::string, int> m_Preloads;             // canonical path -> preload calls
        std::set<std::string>      m_PreloadThreadNames;
        size_t                     m_SmallestPreloadStack = 0;
        int                        m_FailedHints = 0;      // PreloadHint answered false

        std::vector<std::string>   m_Creates;              // create calls in order (path as given)
        // Counts "child" lines whose resource the factory did not have yet when the parent was
        // created, so the hint had not brought it in first.
        int                        m_ChildrenMissingAtCreate = 0;
        std::vector<std::string>   m_PostCreates;          // post-create calls in order
        int                        m_Destroys = 0;
        // Objects created successfully and not yet destroyed, which exposes a second destroy as
        // well as a leak.
        std::set<void*>            m_Live;

        HPreloader                 m_Watched = 0;         // when set: requests in use at each create
        std::map<std::string, int> m_RequestsAtCreate;

        // The gate of "gate" files.
        std::condition_variable    m_GateChanged;
        // Open by default, so a "gate" line holds nothing up unless the test closes the gate
        // before the load.
        bool                       m_GateOpen = true;
        // Stays true once set, so WaitForGate tells only the first gated preload of a test.
        bool                       m_GateReached = false;
    };

    // Set between SetUp and TearDown; the callbacks use it without a null check, so no factory may
    // outlive it.
    inline TypeState* g_State = 0;

    inline size_t CurrentStackSize()
    {
        pthread_attr_t attr;
        size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attr) == 0)
        {
            pthread_attr_getstacksize(&attr, &size);
            pthread_attr_destroy(&attr);
        }
        return size;
    }

    // Works in two passes: the first records the call and waits at the gate, the second gives the
    // hints. While the gate is closed, this file has therefore hinted none of its children.
    inline Result PtresPreload(const PreloadParams* params)
    {
        char name[32] = {0};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        size_t stack = CurrentStackSize();
        std::vector<std::string> lines = Lines(params->m_Buffer, params->m_BufferSize);
        {
            std::unique_lock<std::mutex> lock(g_State->m_Mutex);
            ++g_State->m_Preloads[params->m_Filename];
            g_State->m_PreloadThreadNames.insert(name);
            if (g_State->m_SmallestPreloadStack == 0 || stack < g_State->m_SmallestPreloadStack)
                g_State->m_SmallestPreloadStack = stack;
            for (const std::string& line : lines)
            {
                if (line == "gate")
                {
                    g_State->m_GateReached = true;
                    g_State->m_GateChanged.notify_all();
                    // The wait gives up the mutex while it sleeps; otherwise OpenGate could not
                    // take it to change the flag.
                    g_State->m_GateChanged.wait(lock, [] { return g_State->m_GateOpen; });
                }
            }
        }
        for (const std::string& line : lines)
        {
            if (line == "preload-fail")
                return RESULT_FORMAT_ERROR;
            std::string path;
            if (StartsWith(line, "child "))
                path = line.substr(6);
            else if (StartsWith(line, "hint "))
                path = line.substr(5);
            else
                continue;
            if (!PreloadHint(params->m_HintInfo, path.c_str()))
            {
                std::lock_guard<std::mutex> lock(g_State->m_Mutex);
                ++g_State->m_FailedHints;
            }
        }
        return RESULT_OK;
    }

    // Call without m_Mutex held: releasing the last reference to a ptres child can run
    // PtresDestroy, which locks that mutex. The list is cleared so that no reference is given back
    // twice.
    inline void ReleaseChildren(HFactory factory, TestObject* object)
    {
        for (void* child : object->m_Children)
            Release(factory, child);
        object->m_Children.clear();
    }

    inline Result PtresCreate(const CreateParams* params)
    {
        std::vector<std::string> lines = Lines(params->m_Buffer, params->m_BufferSize);
        {
            std::lock_guard<std::mutex> lock(g_State->m_Mutex);
            g_State->m_Creates.push_back(params->m_Filename);
            // Requests in use are derived from the free list: a size of MAX_PRELOADER_REQUESTS - 1
            // gives 0, and three entries fewer gives 3. A later create of the same path overwrites
            // the count.
            if (g_State->m_Watched)
                g_State->m_RequestsAtCreate[params->m_Filename] =
                    (int)(MAX_PRELOADER_REQUESTS - 1 - g_State->m_Watched->m_FreelistSize);
        }
        TestObject* object = new TestObject();
        object->m_Path = params->m_Filename;
        for (const std::string& line : lines)
        {
            Result result = RESULT_OK;
            if (line == "bad")
                result = RESULT_FORMAT_ERROR;
            else if (line == "post-fail")
                object->m_PostFail = true;
            else if (StartsWith(line, "post-pending "))
                object->m_PostPending = atoi(line.c_str() + 13);
            else if (StartsWith(line, "child ") || StartsWith(line, "get ") || StartsWith(line, "try "))
            {
                bool hinted = StartsWith(line, "child ");
                bool tolerant = StartsWith(line, "try ");
                // "child " is 6 characters long, "get " and "try " are 4: "try /a.ptres" leaves
                // "/a.ptres".
                std::string path = line.substr(hinted ? 6 : 4);
                ResourceDescriptor* descriptor = 0;
                // Looked up before Get, because Get would load the child itself and hide that it
                // was not there.
                if (hinted && GetDescriptor(params->m_Factory, path.c_str(), &descriptor) != RESULT_OK)
                {
                    std::lock_guard<std::mutex> lock(g_State->m_Mutex);
                    ++g_State->m_ChildrenMissingAtCreate;
                }
                void* child = 0;
                result = Get(params->m_Factory, path.c_str(), &child);
                if (result == RESULT_OK)
                    object->m_Children.push_back(child);
                else if (tolerant)
                    result = RESULT_OK;
            }
            if (result != RESULT_OK)
            {
                // Children taken by earlier lines go back before the object is deleted. It was not
                // yet in m_Live, so m_Destroys does not count it.
                ReleaseChildren(params->m_Factory, object);
                delete object;
                return result;
            }
        }
        std::lock_guard<std::mutex> lock(g_State->m_Mutex);
        g_State->m_Live.insert(object);
        params->m_Resource->m_Resource = object;
        // A size that depends on the path, such as 1008 for "/a.ptres", and differs from the 5000
        // that post-create sets, so a test can tell which callback set it last.
        params->m_Resource->m_ResourceSize = 1000 + (uint32_t)object->m_Path.size();
        return RESULT_OK;
    }

    // Each call is logged, the pending ones too: "post-pending 2" leaves three entries in
    // m_PostCreates once the load has finished.
    inline Result PtresPostCreate(const PostCreateParams* params)
    {
        TestObject* object = (TestObject*)params->m_Resource->m_Resource;
        {
            std::lock_guard<std::mutex> lock(g_State->m_Mutex);
            EXPECT_TRUE(g_State->m_Live.count(object)) << "post-create of a destroyed object";
            g_State->m_PostCreates.push_back(params->m_Filename);
        }
        if (object->m_PostPending > 0)
        {
            --object->m_PostPending;
            return RESULT_PENDING;
        }
        params->m_Resource->m_ResourceSize = 5000;
        return object->m_PostFail ? RESULT_FORMAT_ERROR : RESULT_OK;
    }

    inline Result PtresDestroy(const DestroyParams* params)
    {
        TestObject* object = (TestObject*)params->m_Resource->m_Resource;
        ReleaseChildren(params->m_Factory, object);
        {
            std::lock_guard<std::mutex> lock(g_State->m_Mutex);
            ++g_State->m_Destroys;
            EXPECT_EQ(1u, g_State->m_Live.erase(object)) << "destroy of an unknown object";
        }
        delete object;
        return RESULT_OK;
    }

    // A factory over <temp>/data with the "ptres" type; the test's log in <temp>/log.txt.
    class AsyncFixture : public testing::Test
    {
    protected:
        qeResourceTest::TempDir m_Dir;
        HFactory                m_Factory = 0;
        TypeState               m_State;
        bool                    m_DebugFlag = true;

        void SetUp() override
        {
            m_DebugFlag = qeYlib::GetDebugFlag();
            qeYlib::SetDebugFlag(false);   // lines go to the log file only
            qeLog::SetMinimumSeverity(qeLog::SEVERITY_DEBUG);
            g_State = &m_State;
            ASSERT_TRUE(qeSys::MakeDirectory((m_Dir / "data").c_str()) == qeSys::RESULT_OK);
            qeLog::OpenLogFile((m_Dir / "log.txt").c_str());

            NewFactoryParams params;
            SetDefaultFactoryParams(&params);
            // Makes the data folder the root, so resource "/a.ptres" is the file data/a.ptres
            // inside it.
            std::string uri = "file:" + (m_Dir / "data");
            m_Factory = NewFactory(&params, uri.c_str());
            ASSERT_TRUE(m_Factory != 0);
            ASSERT_EQ(RESULT_OK, AddType(m_Factory, "ptres", 0, PtresPreload, PtresCreate, PtresPostCreate, PtresDestroy, 0));
        }

        // The factory goes before g_State is cleared, as destroy callbacks may still run while it
        // is deleted; the check for live objects comes after that.
        void TearDown() override
        {
            if (m_Factory)
            {
                EXPECT_EQ(0u, GetResourceCount(m_Factory)) << "resources left loaded";
            }
            DeleteFactory(m_Factory);
            m_Factory = 0;
            qeLog::CloseLogFile();
            qeLog::SetMinimumSeverity(qeLog::SEVERITY_USER_DEBUG);
            qeYlib::SetDebugFlag(m_DebugFlag);
            EXPECT_TRUE(m_State.m_Live.empty()) << m_State.m_Live.size() << " test objects were never destroyed";
            g_State = 0;
        }

        // path needs its leading '/', since it is joined to "data" as it is: "/a.ptres" becomes
        // "data/a.ptres". A failed ASSERT leaves only this helper, and the test goes on.
        void WriteData(const std::string& path, const std::string& text)
        {
            ASSERT_TRUE(qeResourceTest::WriteFile(m_Dir / ("data" + path), std::vector<uint8_t>(text.begin(), text.end()))) << path;
        }

        void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
        {
            ASSERT_TRUE(qeResourceTest::WriteFile(m_Dir / ("data" + path), bytes)) << path;
        }

        void MakeFolder(const std::string& path)
        {
            ASSERT_TRUE(qeSys::MakeDirectory((m_Dir / ("data" + path)).c_str()) == qeSys::RESULT_OK) << path;
        }

        std::string Log() const
        {
            std::vector<uint8_t> bytes = qeResourceTest::ReadFile(m_Dir / "log.txt");
            return std::string(bytes.begin(), bytes.end());
        }

        // Waiters wake on closing too and go back to sleep after checking the flag. A test that
        // closed the gate must open it again before TearDown, or the waiting preload cannot
        // return.
        void OpenGate(bool open)
        {
            std::lock_guard<std::mutex> lock(m_State.m_Mutex);
            m_State.m_GateOpen = open;
            m_State.m_GateChanged.notify_all();
        }

        // Has no time limit: it returns only once a preload has read a "gate" line, even if the
        // gate was open.
        void WaitForGate()
        {
            std::unique_lock<std::mutex> lock(m_State.m_Mutex);
            m_State.m_GateChanged.wait(lock, [this] { return m_State.m_GateReached; });
        }

        bool GateReached()
        {
            std::lock_guard<std::mutex> lock(m_State.m_Mutex);
            return m_State.m_GateReached;
        }

        int Preloads(const std::string& path)
        {
            std::lock_guard<std::mutex> lock(m_State.m_Mutex);
            auto it = m_State.m_Preloads.find(path);
            return it == m_State.m_Preloads.end() ? 0 : it->second;
        }

        // Compares with the path as the create callback got it, which need not be the canonical
        // one.
        int Creates(const std::string& path)
        {
            int count = 0;
            for (const std::string& created : m_State.m_Creates)
                count += created == path;
            return count;
        }

        // Position of the first create of `path`, or -1.
        int CreateOrder(const std::string& path)
        {
            for (size_t i = 0; i < m_State.m_Creates.size(); ++i)
                if (m_State.m_Creates[i] == path)
                    return (int)i;
            return -1;
        }
    };

    // Number of times `needle` occurs in `text`.
    inline int Count(const std::string& text, const std::string& needle)
    {
        // Matches do not overlap: "aa" occurs twice in "aaaa". needle must not be empty, or the
        // search would not advance.
        int count = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
            ++count;
        return count;
    }
}
