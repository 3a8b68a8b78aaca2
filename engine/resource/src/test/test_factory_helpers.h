#pragma once
// Shared by the factory, type and reload tests: a test resource type over
// text files, a factory fixture over a temporary folder, the log of a test,
// and archives made by the archive tool.
//
// The test type ("tres") keeps a text copy of its file. A file starting with
// "bad" is rejected with RESULT_FORMAT_ERROR; each line "include PATH" makes
// the create callback get PATH as a nested load (released again by destroy),
// and "optional PATH" does the same but carries on when that load fails;
// a line "probe" checks from another thread whether the load mutex is held.
// Its recreate takes the new text, and with m_RecreateIncludes its includes.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <qesdk/resource/resource.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/job_system.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/message.h>
#include <qesdk/ylib/ylib.h>

#include "resource/factory_private.h"
#include "resource_ydf.h"
#include "test_resource_helpers.h"

namespace qeFactoryTest
{
    using namespace qeResource;

    struct TestObject
    {
        std::string        m_Text;
        std::vector<void*> m_Includes;   // nested resources held by this one
    };

    struct TestTypeState
    {
        int                      m_Preloads = 0;
        int                      m_Creates = 0;
        int                      m_PostCreates = 0;
        int                      m_Destroys = 0;
        int                      m_Recreates = 0;
        std::set<void*>          m_Live;                   // objects created and not destroyed
        std::vector<std::string> m_Events;                 // callback order, for tests that need it

        Result                   m_PostCreateResult = RESULT_OK;
        int                      m_PendingCalls = 0;       // post-create answers PENDING this many times first
        qeJobSystem::JobContext* m_Jobs = 0;               // a job is pushed on the first pending answer
        int                      m_JobsDone = 0;
        int                      m_JobsDoneAtLastPostCreate = -1;

        Result                   m_RecreateResult = RESULT_OK;
        bool                     m_RecreateSwaps = false;  // recreate makes a new object and names the old one for destruction
        bool                     m_RecreateIncludes = false; // recreate gets the new text's includes (and lets the old ones go)
        std::function<void(const RecreateParams*)> m_DuringRecreate; // run inside recreate, before its includes
        std::function<Result(const RecreateParams*)> m_BeforeCommit; // run inside recreate after its includes; not OK fails it
        std::function<void(const CreateParams*)>   m_DuringCreate;   // run inside create, before its includes
        void*                    m_LastMessage = 0;
        std::string              m_LastRecreateText;
        const char*              m_LastRecreateFilename = 0;

        uint32_t                 m_LastBufferSize = 0;
        uint32_t                 m_LastFileSize = 0;
        bool                     m_LastPartial = false;
        bool                     m_BufferClobbered = false; // a nested load changed the bytes of an outer create

        int                      m_ProbeHeld = -1;         // a "probe" file: 1 when another thread found the load mutex held
        uint32_t                 m_ProbeDepth = 0;         // the load depth during that create
    };

    inline TestTypeState g_State;

    inline uint64_t Checksum(const void* data, uint32_t size)
    {
        return qeHashBufferNoReverse64(data, size);
    }

    inline Result TestPreload(const PreloadParams* params)
    {
        ++g_State.m_Preloads;
        *params->m_PreloadData = (void*)(uintptr_t)0x1234;
        return RESULT_OK;
    }

    inline void DestroyObjectOf(HFactory factory, TestObject* object)
    {
        for (void* include : object->m_Includes)
            Release(factory, include);
        g_State.m_Live.erase(object);
        delete object;
    }

    inline std::vector<std::string> Lines(const std::string& text)
    {
        std::vector<std::string> lines;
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

    // Gets the resource of each line "include PATH" (and "optional PATH",
    // which may fail) in order; on a failure releases what it got and
    // returns the result.
    inline Result GetIncludes(HFactory factory, const std::string& text, std::vector<void*>* includes)
    {
        for (const std::string& line : Lines(text))
        {
            bool optional = line.compare(0, 9, "optional ") == 0;
            if (!optional && line.compare(0, 8, "include ") != 0)
                continue;
            void* include = 0;
            Result result = Get(factory, line.substr(optional ? 9 : 8).c_str(), &include);
            if (result != RESULT_OK && optional)
                continue;
            if (result != RESULT_OK)
            {
                for (void* held : *includes)
                    Release(factory, held);
                includes->clear();
                return result;
            }
            includes->push_back(include);
        }
        return RESULT_OK;
    }

    inline Result TestCreate(const CreateParams* params)
    {
        ++g_State.m_Creates;
        g_State.m_LastBufferSize = params->m_BufferSize;
        g_State.m_LastFileSize = params->m_FileSize;
        g_State.m_LastPartial = params->m_IsBufferPartial;
        std::string text((const char*)params->m_Buffer, params->m_BufferSize);
        g_State.m_Events.push_back("create " + std::string(params->m_Filename));
        if (text.compare(0, 3, "bad") == 0)
            return RESULT_FORMAT_ERROR;

        uint64_t before = Checksum(params->m_Buffer, params->m_BufferSize);
        TestObject* object = new TestObject();
        object->m_Text = text;
        for (const std::string& line : Lines(text))
        {
            if (line != "probe")
                continue;
            HFactory factory = params->m_Factory;
            std::thread other([factory] {
                bool taken = qeMutex::TryLock(GetLoadMutex(factory));
                if (taken)
                    qeMutex::Unlock(GetLoadMutex(factory));
                g_State.m_ProbeHeld = taken ? 0 : 1;
            });
            other.join();
            g_State.m_ProbeDepth = factory->m_LoadDepth;
        }
        if (g_State.m_DuringCreate)
            g_State.m_DuringCreate(params);
        Result result = GetIncludes(params->m_Factory, text, &object->m_Includes);
        if (result != RESULT_OK)
        {
            delete object;
            return result;
        }
        // Read the bytes again after the nested loads: they must be untouched.
        if (Checksum(params->m_Buffer, params->m_BufferSize) != before)
            g_State.m_BufferClobbered = true;

        g_State.m_Live.insert(object);
        params->m_Resource->m_Resource = object;
        params->m_Resource->m_ResourceSize = (uint32_t)(sizeof(TestObject) + text.size());
        return RESULT_OK;
    }

    static void CountJob(qeJobSystem::JobContext*, qeJobSystem::HJob, qeJobSystem::JobStatus status, void*, void*, int32_t)
    {
        if (status == qeJobSystem::JOBSYSTEM_STATUS_FINISHED)
            ++g_State.m_JobsDone;
    }

    static int32_t NoWork(qeJobSystem::JobContext*, qeJobSystem::HJob, void*, void*)
    {
        return 0;
    }

    inline Result TestPostCreate(const PostCreateParams* params)
    {
        (void)params;
        ++g_State.m_PostCreates;
        if (g_State.m_PendingCalls > 0)
        {
            if (g_State.m_Jobs && g_State.m_PostCreates == 1)
            {
                qeJobSystem::JobDescription description = {NoWork, CountJob, 0, 0};
                qeJobSystem::HJob job = qeJobSystem::CreateJob(g_State.m_Jobs, &description);
                qeJobSystem::PushJob(g_State.m_Jobs, job);
            }
            --g_State.m_PendingCalls;
            return RESULT_PENDING;
        }
        g_State.m_JobsDoneAtLastPostCreate = g_State.m_JobsDone;
        return g_State.m_PostCreateResult;
    }

    inline Result TestDestroy(const DestroyParams* params)
    {
        ++g_State.m_Destroys;
        TestObject* object = (TestObject*)params->m_Resource->m_Resource;
        g_State.m_Events.push_back("destroy " + object->m_Text);
        DestroyObjectOf(params->m_Factory, object);
        return RESULT_OK;
    }

    inline Result TestRecreate(const RecreateParams* params)
    {
        ++g_State.m_Recreates;
        g_State.m_LastMessage = params->m_Message;
        g_State.m_LastRecreateFilename = params->m_Filename;
        if (g_State.m_RecreateResult != RESULT_OK)
            return g_State.m_RecreateResult;
        std::string text = params->m_Buffer ? std::string((const char*)params->m_Buffer, params->m_BufferSize)
                                            : std::string("<message>");
        g_State.m_LastRecreateText = text;
        g_State.m_Events.push_back("recreate " + text);
        if (g_State.m_DuringRecreate)
            g_State.m_DuringRecreate(params);
        TestObject* object = (TestObject*)params->m_Resource->m_Resource;
        std::vector<void*> includes;
        if (g_State.m_RecreateIncludes)
        {
            Result result = GetIncludes(params->m_Factory, text, &includes);
            if (result != RESULT_OK)
                return result;
        }
        if (g_State.m_BeforeCommit)
        {
            Result result = g_State.m_BeforeCommit(params);
            if (result != RESULT_OK)
            {
                for (void* include : includes)
                    Release(params->m_Factory, include);
                return result;
            }
        }
        if (g_State.m_RecreateSwaps)
        {
            TestObject* replacement = new TestObject();
            replacement->m_Text = text;
            if (g_State.m_RecreateIncludes)
                replacement->m_Includes.swap(includes);   // the old ones go with the old object
            else
                replacement->m_Includes.swap(object->m_Includes);
            g_State.m_Live.insert(replacement);
            params->m_Resource->m_Resource = replacement;
            params->m_Resource->m_PrevResource = object;
        }
        else
        {
            object->m_Text = text;
            if (g_State.m_RecreateIncludes)
            {
                object->m_Includes.swap(includes);
                for (void* old : includes)
                    Release(params->m_Factory, old);
            }
        }
        return RESULT_OK;
    }

    inline std::string TextOf(void* resource)
    {
        return resource ? ((TestObject*)resource)->m_Text : std::string("<null>");
    }

    inline Result AddTestType(HFactory factory, const char* extension = "tres", bool with_recreate = true)
    {
        return AddType(factory, extension, 0, 0, TestCreate, TestPostCreate, TestDestroy, with_recreate ? TestRecreate : 0);
    }

    // Number of times `needle` occurs in `text`.
    inline int Count(const std::string& text, const std::string& needle)
    {
        int count = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
            ++count;
        return count;
    }

    // A flattened "reload" message (pointers as offsets from the block start),
    // as a poster hands it to the message system.
    inline std::vector<uint8_t> MakeReloadMessage(const std::vector<std::string>& paths)
    {
        std::vector<uint8_t> wire;
        for (const std::string& path : paths)
        {
            wire.push_back(0x0A);   // field 1, length-delimited
            uint32_t length = (uint32_t)path.size();
            while (length >= 0x80)
            {
                wire.push_back((uint8_t)(length | 0x80));
                length >>= 7;
            }
            wire.push_back((uint8_t)length);
            wire.insert(wire.end(), path.begin(), path.end());
        }
        void* message = 0;
        uint32_t size = 0;
        qeYDF::Result result = qeYDF::LoadMessageEx(wire.data(), (uint32_t)wire.size(), qeResourceYDF::Reload::m_YDFDescriptor,
                                                    &message, true, &size);
        EXPECT_EQ(qeYDF::RESULT_OK, result);
        std::vector<uint8_t> flat((uint8_t*)message, (uint8_t*)message + size);
        qeYDF::FreeMessage(message);
        return flat;
    }

    inline qeMessage::Result PostToResourceSocket(const qeYDF::MessageDescriptor* descriptor, uint64_t id, const void* data, uint32_t size)
    {
        qeMessage::HSocket socket = 0;
        qeMessage::GetSocket("@resource", &socket);
        qeMessage::URL receiver;
        qeMessage::ClearURL(&receiver);
        qeMessage::SetSocket(&receiver, socket);
        return qeMessage::Post(0, &receiver, id, 0, 0, descriptor, data, size, 0);
    }

    // A factory over the folder <temp>/data with the test type, and the log
    // of the test in <temp>/log.txt (every severity, in order).
    class FactoryFixture : public testing::Test
    {
    protected:
        qeResourceTest::TempDir m_Dir;
        HFactory                m_Factory = 0;
        bool                    m_DebugFlag = true;

        void SetUp() override
        {
            // Lines go to the test's log file only, not to the console.
            m_DebugFlag = qeYlib::GetDebugFlag();
            qeYlib::SetDebugFlag(false);
            g_State = TestTypeState();
            qeHashEnableReverseHash(true);
            qeLog::SetMinimumSeverity(qeLog::SEVERITY_DEBUG);
            ASSERT_TRUE(qeSys::MakeDirectory((m_Dir / "data").c_str()) == qeSys::RESULT_OK);
            ClearLog();
        }

        void TearDown() override
        {
            DeleteFactory(m_Factory);
            m_Factory = 0;
            qeLog::CloseLogFile();
            qeLog::SetMinimumSeverity(qeLog::SEVERITY_USER_DEBUG);
            qeYlib::SetDebugFlag(m_DebugFlag);
            EXPECT_TRUE(g_State.m_Live.empty()) << g_State.m_Live.size() << " test objects were never destroyed";
        }

        std::string DataUri() const { return "file:" + (m_Dir / "data"); }

        HFactory MakeFactory(const std::string& uri, uint32_t max_resources = 1024,
                             uint32_t flags = RESOURCE_FACTORY_FLAGS_RELOAD_SUPPORT)
        {
            NewFactoryParams params;
            SetDefaultFactoryParams(&params);
            params.m_MaxResources = max_resources;
            params.m_Flags = flags;
            HFactory factory = NewFactory(&params, uri.c_str());
            if (factory)
            {
                EXPECT_EQ(RESULT_OK, AddTestType(factory));
            }
            return factory;
        }

        void WriteData(const std::string& path, const std::string& text)
        {
            std::vector<uint8_t> bytes(text.begin(), text.end());
            ASSERT_TRUE(qeResourceTest::WriteFile(m_Dir / ("data" + path), bytes)) << path;
        }

        std::string Log() const
        {
            std::vector<uint8_t> bytes = qeResourceTest::ReadFile(m_Dir / "log.txt");
            return std::string(bytes.begin(), bytes.end());
        }

        void ClearLog()
        {
            qeLog::OpenLogFile((m_Dir / "log.txt").c_str());
        }
    };

    // One archive resource: its path, the tool's flags and its text.
    struct ArchiveFile
    {
        std::string m_Url;
        std::string m_Flags;
        std::string m_Text;
    };

    // Makes dir/game.{arci,arcd,qeanifest} with the archive tool; `extra`
    // passes further arguments (dependencies, exclusions).
    inline bool BuildTextArchive(const qeResourceTest::TempDir& dir, const std::vector<ArchiveFile>& files, const std::string& extra)
    {
        std::string arguments;
        for (size_t i = 0; i < files.size(); ++i)
        {
            std::string source = dir / ("src" + std::to_string(i));
            if (!qeResourceTest::WriteFile(source, std::vector<uint8_t>(files[i].m_Text.begin(), files[i].m_Text.end())))
                return false;
            arguments += " --add '" + files[i].m_Url + "' " + files[i].m_Flags + " 'file:" + source + "'";
        }
        return qeResourceTest::RunArchiveTool(dir.m_Path, arguments + " " + extra) == 0;
    }
}
