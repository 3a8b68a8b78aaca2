/*
 * Supplies the fixtures and fakes that game-object tests stand on. A component type built by
 * MakeType carries a TestType as its context, and its callbacks append lines to one process-wide
 * event list, which a test compares with the order it expects; log output goes to a temporary file
 * and is parsed back. Prototypes come either from PrototypeBuilder in memory, turned into
 * instances by Spawn, or from files that FactoryTest writes and loads through a resource factory.
 * Tear-down deletes the register first, while the types, the log and the factory that its
 * collections use still exist.
 */
#pragma once
// Shared by the game-object tests: a fixture with a register and a captured
// log, component types whose callbacks record what they were called with,
// prototypes built in memory, and a resource factory over a temporary folder
// with a small text prototype type ("goc": one "id path" line per component)
// and a component resource type ("tcomp").
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <unistd.h>

#include <deque>

#include <string>
#include <vector>

#include <qesdk/gameobject/component.h>
#include <qesdk/gameobject/gameobject.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/message.h>
#include <qesdk/ylib/sys.h>
#include <qesdk/ylib/ylib.h>

#include "gameobject/gameobject_private.h"

namespace qeGameObjectTest
{
    using namespace qeGameObject;

    // ------------------------------------------------------------------ log

    struct LogLine
    {
        qeLog::Severity m_Severity;
        std::string     m_Text;   // without "SEVERITY:DOMAIN: " and the newline
    };

    // Lines go to a log file of the test (listeners only hear them while the
    // log thread runs); the checks read it back.
    inline std::string& LogPath()
    {
        // One path for the whole process; SetUp fills it for each test and TearDown removes the
        // file.
        static std::string path;
        return path;
    }

    inline void ClearLog()
    {
        qeLog::OpenLogFile(LogPath().c_str());
    }

    // A line has the form SEVERITY:GAMEOBJECT: text. In "WARNING:GAMEOBJECT: x" the domain mark is
    // found at 7 and is 13 characters long, so the severity is the first 7 characters and the text
    // starts at 20. Lines of other domains are skipped, and a missing file gives an empty list.
    inline std::vector<LogLine> Lines()
    {
        static const char* const severities[] = {"DEBUG", "DEBUG", "INFO", "WARNING", "ERROR", "FATAL"};
        std::vector<LogLine> lines;
        FILE* file = fopen(LogPath().c_str(), "rb");
        if (!file)
            return lines;
        char buffer[4096];
        // fgets stops after 4095 characters or at a newline. The rest of a longer line, or the
        // second line of a message, has no domain mark of its own and is dropped.
        while (fgets(buffer, sizeof(buffer), file))
        {
            std::string text = buffer;
            while (!text.empty() && text.back() == '\n')
                text.pop_back();
            const std::string domain = ":GAMEOBJECT: ";
            size_t at = text.find(domain);
            if (at == std::string::npos)
                continue;
            std::string severity = text.substr(0, at);
            for (int i = qeLog::SEVERITY_USER_DEBUG; i <= qeLog::SEVERITY_FATAL; ++i)
            {
                if (severity == severities[i])
                    lines.push_back({i == qeLog::SEVERITY_USER_DEBUG ? qeLog::SEVERITY_DEBUG : (qeLog::Severity)i,
                                     text.substr(at + domain.size())});
            }
        }
        fclose(file);
        return lines;
    }

    // True when a captured line at `severity` holds `text`.
    inline bool Logged(qeLog::Severity severity, const std::string& text)
    {
        // Reads the file anew on each call, so lines written since the last check count. The
        // severity must match exactly; the text may stand anywhere in the line.
        for (const LogLine& line : Lines())
        {
            if (line.m_Severity == severity && line.m_Text.find(text) != std::string::npos)
                return true;
        }
        return false;
    }

    inline std::string AllLines()
    {
        std::string out;
        for (const LogLine& line : Lines())
            out += line.m_Text + "\n";
        return out;
    }

    // A hash whose text is never recorded (as on the release engine, which
    // keeps none), and how a log line names it: its 16 hex digits.
    struct Unnamed
    {
        uint64_t    m_Hash;
        std::string m_Hex;
    };

    inline Unnamed Unrecorded(const char* text)
    {
        Unnamed unnamed;
        unnamed.m_Hash = qeHashBufferNoReverse64(text, (uint32_t)strlen(text));
        // Sixteen digits and the terminator. The zero padding keeps the width, so a hash of 0xab
        // becomes fourteen zeros and ab.
        char hex[17];
        snprintf(hex, sizeof(hex), "%016llx", (unsigned long long)unnamed.m_Hash);
        unnamed.m_Hex = hex;
        return unnamed;
    }

    // ------------------------------------------------------------------ recording component types

    // What a test type does; its address is the type's context.
    struct TestType
    {
        std::string m_Name;
        int         m_FailCreateAt = -1;        // component index whose create fails (-1: none)
        Result      m_FailResult = RESULT_UNKNOWN_ERROR;
        bool        m_FailFinal = false;
        bool        m_FailDestroyType = false;
        int         m_WorldsAlive = 0;
    };

    inline std::vector<std::string>& Events()
    {
        // Lives as long as the process and is shared by the callbacks, so a test clears it before
        // the step it wants to compare.
        static std::vector<std::string> events;
        return events;
    }

    // User-data words hold (component index + 1) << 4 | 1 after creation.
    inline std::string Describe(const char* what, const TestType* type, const uintptr_t* user_data)
    {
        // Component 0 holds (0 + 1) << 4 | 1 = 17 and component 1 holds 33, so a line reads "init
        // A 17". Without stored user data the pointer is null and the line ends in "-".
        std::string event = std::string(what) + " " + type->m_Name;
        if (!user_data)
            event += " -";
        else
            event += " " + std::to_string((unsigned long long)*user_data);
        return event;
    }

    // The world is the type itself, which lets later callbacks check that they are given the right
    // one. The line also carries the two limits, instances first.
    inline Result TestNewWorld(const CreateWorldParams* params)
    {
        TestType* type = (TestType*)params->m_Context;
        ++type->m_WorldsAlive;
        *params->m_World = type;
        Events().push_back("new_world " + type->m_Name + " " + std::to_string(params->m_MaxInstances) + " " +
                           std::to_string(params->m_MaxComponentInstances));
        return RESULT_OK;
    }

    inline Result TestDeleteWorld(const DeleteWorldParams* params)
    {
        TestType* type = (TestType*)params->m_Context;
        EXPECT_EQ(type, params->m_World);
        --type->m_WorldsAlive;
        Events().push_back("delete_world " + type->m_Name);
        return RESULT_OK;
    }

    // The line is recorded before the failure is decided, so a failed create shows in the events
    // too. The instance must already be reachable by its handle at this point.
    inline Result TestCreate(const CreateComponentParams* params)
    {
        TestType* type = (TestType*)params->m_Context;
        EXPECT_EQ(type, params->m_World);
        EXPECT_TRUE(IsInstanceAlive(params->m_Instance));
        Events().push_back("create " + type->m_Name + " " + std::to_string(params->m_ComponentIndex) +
                           (params->m_UserData ? "" : " -"));
        if (type->m_FailCreateAt == (int)params->m_ComponentIndex)
            return type->m_FailResult;
        // The word is never 0 and differs for each component index, so a word handed to the wrong
        // component shows in later lines.
        if (params->m_UserData)
            *params->m_UserData = ((uintptr_t)params->m_ComponentIndex + 1) << 4 | 1;
        return RESULT_OK;
    }

    inline Result TestDestroy(const DestroyComponentParams* params)
    {
        Events().push_back(Describe("destroy", (TestType*)params->m_Context, params->m_UserData));
        return RESULT_OK;
    }

    inline Result TestInit(const InitComponentParams* params)
    {
        Events().push_back(Describe("init", (TestType*)params->m_Context, params->m_UserData));
        return RESULT_OK;
    }

    inline Result TestFinal(const FinalComponentParams* params)
    {
        TestType* type = (TestType*)params->m_Context;
        Events().push_back(Describe("final", type, params->m_UserData));
        return type->m_FailFinal ? RESULT_UNKNOWN_ERROR : RESULT_OK;
    }

    inline Result TestAddToUpdate(const AddToUpdateParams* params)
    {
        Events().push_back(Describe("add", (TestType*)params->m_Context, params->m_UserData));
        return RESULT_OK;
    }

    inline void TestOnReload(const ComponentOnReloadParams* params)
    {
        Events().push_back(Describe("on_reload", (TestType*)params->m_Context, params->m_UserData));
    }

    inline Result TestUpdate(const UpdateComponentsParams*, UpdateComponentsResult*)
    {
        return RESULT_OK;
    }

    // A type record with every recording callback; `resource_type` only has
    // to be distinct per type (a fake address is fine without a factory).
    inline ComponentType MakeType(TestType* test_type, const char* name, uintptr_t resource_type, bool stores_user_data = true)
    {
        ComponentType type;
        // Has to come before the setters: callbacks that are not set below stay zero, and the
        // update passes are among them.
        memset(&type, 0, sizeof(type));
        type.m_ResourceType = (qeResource::HResourceType)resource_type;
        // Only the pointers to the name and the test type are stored, so both must live as long as
        // the record is used.
        type.m_Name = name;
        type.SetContext(test_type);
        type.SetNewWorldFunction(TestNewWorld);
        type.SetDeleteWorldFunction(TestDeleteWorld);
        type.SetCreateFunction(TestCreate);
        type.SetDestroyFunction(TestDestroy);
        type.SetInitFunction(TestInit);
        type.SetFinalFunction(TestFinal);
        type.SetAddToUpdateFunction(TestAddToUpdate);
        type.SetOnReloadFunction(TestOnReload);
        type.SetStoresComponentUserData(stores_user_data);
        return type;
    }

    // ------------------------------------------------------------------ prototypes in memory

    // A prototype record whose components name registered types; ids are the
    // hashes of "c0", "c1", ...
    struct PrototypeBuilder
    {
        Prototype                       m_Prototype;
        std::vector<PrototypeComponent> m_Components;

        // Zeroed whole, so fields that Add does not set start at 0; the cast tells the compiler
        // that writing over the object is meant.
        PrototypeBuilder() { memset((void*)&m_Prototype, 0, sizeof(m_Prototype)); }

        PrototypeBuilder& Add(HRegister regist, uint32_t type_index, const char* id = 0)
        {
            PrototypeComponent component;
            memset(&component, 0, sizeof(component));
            // The default id comes from the position, so an unnamed component after a named one is
            // c1.
            std::string name = id ? id : "c" + std::to_string(m_Components.size());
            component.m_Id = qeHashString64(name.c_str());
            component.m_Type = GetComponentTypeAt(regist, type_index);
            component.m_TypeIndex = type_index;
            // With the memset this gives the quaternion (0, 0, 0, 1) and a scale of 1, which
            // neither turns nor resizes.
            component.m_Rotation[3] = 1.0f;
            component.m_Scale[0] = component.m_Scale[1] = component.m_Scale[2] = 1.0f;
            m_Components.push_back(component);
            // push_back can move the array, so pointer and count are taken again after each add. A
            // copied builder would still point at the components of the one it was copied from.
            m_Prototype.m_Components = m_Components.data();
            m_Prototype.m_ComponentCount = (uint32_t)m_Components.size();
            return *this;
        }

        Prototype* Get() { return &m_Prototype; }
    };

    // An instance made from an in-memory prototype, with its components.
    inline HInstance Spawn(HCollection handle, Prototype* prototype)
    {
        // Answers 0 both when no instance can be made and when a component fails to be created; in
        // the second case the half-made instance is released first. The result is a checked
        // handle, not a pointer.
        Collection* collection = GetCollectionByHandle(handle);
        Instance* instance = NewInstance(collection, prototype, "test");
        if (!instance)
            return 0;
        if (CreateComponents(collection, instance) != RESULT_OK)
        {
            // Never released through the factory: detach the prototype first.
            instance->m_Prototype = &g_EmptyPrototype;
            ReleaseInstance(collection, instance);
            return 0;
        }
        return MakeCheckedInstanceHandle(collection, instance);
    }

    // Deletes an instance at once (what the deletion cycles end with).
    inline void DeleteNow(HInstance handle)
    {
        // Goes straight to the deletion, without a mark or a post-update. A stale handle fails the
        // assertion, which returns from this function only; the test goes on.
        Collection* collection = 0;
        Instance* instance = GetInstanceFromHandle(handle, &collection);
        ASSERT_TRUE(instance != 0);
        DoDeleteInstance(collection, instance);
    }

    // ------------------------------------------------------------------ fixture

    class GameObjectTest : public ::testing::Test
    {
    protected:
        HRegister m_Register = 0;
        bool      m_DebugFlag = false;
        std::deque<TestType> m_TestTypes;   // outlive the collections, whose worlds name them

        TestType& Type(const char* name)
        {
            m_TestTypes.emplace_back();
            m_TestTypes.back().m_Name = name;
            return m_TestTypes.back();
        }

        void SetUp() override
        {
            m_DebugFlag = qeYlib::GetDebugFlag();
            qeYlib::SetDebugFlag(false);
            // Comes before the names of the test are hashed: only text hashed while this is on can
            // be turned back for events and log lines.
            qeHashEnableReverseHash(true);
            qeLog::SetMinimumSeverity(qeLog::SEVERITY_DEBUG);
            // mkstemp writes the final name into the array, so it cannot be a literal. Only the
            // created file is needed; the log opens it by path.
            char pattern[] = "/tmp/qe_gameobject_log_XXXXXX";
            int fd = mkstemp(pattern);
            ASSERT_GE(fd, 0);
            close(fd);
            LogPath() = pattern;
            ClearLog();
            Events().clear();
            m_Register = NewRegister();
            ASSERT_TRUE(m_Register != 0);
        }

        void TearDown() override
        {
            // Deleting the register runs the callbacks of whatever is still alive, so it comes
            // while the test types exist and the log is open.
            if (m_Register)
                DeleteRegister(m_Register);
            qeLog::CloseLogFile();
            remove(LogPath().c_str());
            // Severity and reverse hashing go to fixed values; the debug flag alone is restored to
            // what it was.
            qeLog::SetMinimumSeverity(qeLog::SEVERITY_USER_DEBUG);
            qeHashEnableReverseHash(false);
            qeYlib::SetDebugFlag(m_DebugFlag);
        }

        HCollection MakeCollection(const char* name, uint32_t max_instances = 1024)
        {
            return NewCollection(name, 0, m_Register, max_instances, 0, 0);
        }

        uint32_t AddType(TestType* test_type, const char* name, bool stores_user_data = true)
        {
            uint32_t index = GetComponentTypeCount(m_Register);
            ComponentType type = MakeType(test_type, name, 0x1000 + index * 16, stores_user_data);
            EXPECT_EQ(RESULT_OK, RegisterComponentType(m_Register, &type));
            return index;
        }
    };

    // ------------------------------------------------------------------ factory with prototypes

    // The test "goc" type: each line "id path" names a component resource;
    // the component's type is the registered type of the resource's type.
    struct PrototypeTypeContext
    {
        HRegister m_Register;
    };

    // Also cleans up a list that failed halfway, because the count covers only entries that hold a
    // resource. The record itself is left to the caller, empty, so a second call would release
    // nothing.
    inline void ReleaseTestPrototypeParts(qeResource::HFactory factory, Prototype* prototype)
    {
        for (uint32_t i = 0; i < prototype->m_ComponentCount; ++i)
            qeResource::Release(factory, prototype->m_Components[i].m_Resource);
        free(prototype->m_Components);
        prototype->m_Components = 0;
        prototype->m_ComponentCount = 0;
    }

    inline qeResource::Result LoadTestPrototype(qeResource::HFactory factory, HRegister regist, const void* buffer, uint32_t size,
                                                Prototype* prototype)
    {
        std::string text((const char*)buffer, size);
        std::vector<std::pair<std::string, std::string>> entries;
        size_t start = 0;
        while (start < text.size())
        {
            size_t end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            std::string line = text.substr(start, end - start);
            start = end + 1;
            // Split at the first space: "body /a.tcomp" gives the id "body" and the path
            // "/a.tcomp". A line without a space, such as an empty one, is skipped.
            size_t space = line.find(' ');
            if (space != std::string::npos)
                entries.push_back({line.substr(0, space), line.substr(space + 1)});
        }
        // One entry more than needed, so an empty list still asks for a real allocation. The loop
        // relies on the zeroed memory for fields it does not set.
        prototype->m_Components = (PrototypeComponent*)calloc(entries.size() + 1, sizeof(PrototypeComponent));
        for (const auto& entry : entries)
        {
            PrototypeComponent& component = prototype->m_Components[prototype->m_ComponentCount];
            void* resource = 0;
            // The count is not raised yet, so the cleanup does not release a resource that was
            // never obtained.
            if (qeResource::Get(factory, entry.second.c_str(), &resource) != qeResource::RESULT_OK)
                return qeResource::RESULT_FORMAT_ERROR;
            qeResource::HResourceType resource_type = 0;
            qeResource::GetType(factory, resource, &resource_type);
            uint32_t type_index = 0;
            component.m_Type = FindComponentType(regist, resource_type, &type_index);
            component.m_Resource = resource;
            // Raised before the type check: the resource is held by now, and an unknown type must
            // not leak it.
            ++prototype->m_ComponentCount;
            if (!component.m_Type)
                return qeResource::RESULT_FORMAT_ERROR;
            component.m_Id = qeHashString64(entry.first.c_str());
            component.m_ResourceId = qeHashString64(entry.second.c_str());
            component.m_TypeIndex = type_index;
            component.m_Rotation[3] = 1.0f;
            component.m_Scale[0] = component.m_Scale[1] = component.m_Scale[2] = 1.0f;
        }
        return qeResource::RESULT_OK;
    }

    // On success the factory gets the record; on failure the components loaded so far are released
    // here and the loader's result is passed on.
    inline qeResource::Result PrototypeCreate(const qeResource::CreateParams* params)
    {
        PrototypeTypeContext* context = (PrototypeTypeContext*)params->m_Context;
        Prototype* prototype = new Prototype();
        qeResource::Result result = LoadTestPrototype(params->m_Factory, context->m_Register, params->m_Buffer, params->m_BufferSize, prototype);
        if (result != qeResource::RESULT_OK)
        {
            ReleaseTestPrototypeParts(params->m_Factory, prototype);
            delete prototype;
            return result;
        }
        params->m_Resource->m_Resource = prototype;
        return qeResource::RESULT_OK;
    }

    // As the engine's type: a previous list that records still stand on is
    // only marked; the last record's release deletes it.
    inline qeResource::Result PrototypeDestroy(const qeResource::DestroyParams* params)
    {
        Prototype* prototype = (Prototype*)params->m_Resource->m_Resource;
        if (prototype->m_Users > 0)
        {
            prototype->m_Released = 1;
            return qeResource::RESULT_OK;
        }
        ReleaseTestPrototypeParts(params->m_Factory, prototype);
        delete prototype;
        return qeResource::RESULT_OK;
    }

    // Builds the new components in a second record and swaps the arrays, so
    // the live record holds the new components and the factory destroys the
    // old ones (in the second record) after the reload callbacks ran, or the
    // last record standing on them does.
    inline qeResource::Result PrototypeRecreate(const qeResource::RecreateParams* params)
    {
        PrototypeTypeContext* context = (PrototypeTypeContext*)params->m_Context;
        Prototype* fresh = new Prototype();
        // Everything new is loaded before the live record is touched, so a failed reload leaves
        // the old components in use.
        qeResource::Result result = LoadTestPrototype(params->m_Factory, context->m_Register, params->m_Buffer, params->m_BufferSize, fresh);
        if (result != qeResource::RESULT_OK)
        {
            ReleaseTestPrototypeParts(params->m_Factory, fresh);
            delete fresh;
            return result;
        }
        // The live record keeps its address, so instances that point at it need no change.
        SwapPrototypeComponents(context->m_Register, (Prototype*)params->m_Resource->m_Resource, fresh);
        params->m_Resource->m_PrevResource = fresh;
        return qeResource::RESULT_OK;
    }

    // Component resources: a heap copy of the text.
    inline qeResource::Result TextCreate(const qeResource::CreateParams* params)
    {
        params->m_Resource->m_Resource = new std::string((const char*)params->m_Buffer, params->m_BufferSize);
        return qeResource::RESULT_OK;
    }

    inline qeResource::Result TextDestroy(const qeResource::DestroyParams* params)
    {
        delete (std::string*)params->m_Resource->m_Resource;
        return qeResource::RESULT_OK;
    }

    // Assigns into the existing string, so the resource pointer held by components stays the same
    // across a reload.
    inline qeResource::Result TextRecreate(const qeResource::RecreateParams* params)
    {
        *(std::string*)params->m_Resource->m_Resource = std::string((const char*)params->m_Buffer, params->m_BufferSize);
        return qeResource::RESULT_OK;
    }

    class FactoryTest : public GameObjectTest
    {
    protected:
        std::string          m_Dir;
        qeResource::HFactory m_Factory = 0;
        PrototypeTypeContext m_PrototypeContext;

        void SetUp() override
        {
            GameObjectTest::SetUp();
            char pattern[] = "/tmp/qe_gameobject_XXXXXX";
            ASSERT_TRUE(mkdtemp(pattern) != 0);
            m_Dir = pattern;
            qeResource::NewFactoryParams params;
            qeResource::SetDefaultFactoryParams(&params);
            params.m_Flags = qeResource::RESOURCE_FACTORY_FLAGS_RELOAD_SUPPORT;
            m_Factory = qeResource::NewFactory(&params, ("file:" + m_Dir).c_str());
            ASSERT_TRUE(m_Factory != 0);
            // Set before a prototype can be loaded, as the loader looks up component types in this
            // register.
            m_PrototypeContext.m_Register = m_Register;
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "goc", &m_PrototypeContext, 0, PrototypeCreate, 0,
                                                                 PrototypeDestroy, PrototypeRecreate));
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "tcomp", 0, 0, TextCreate, 0, TextDestroy, TextRecreate));
            // The same text functions under a second extension, which gives a test two distinct
            // resource types and so two component types.
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "ucomp", 0, 0, TextCreate, 0, TextDestroy, TextRecreate));
        }

        void TearDown() override
        {
            // Collections hold resources: they go before the factory.
            if (m_Register)
                DeleteRegister(m_Register);
            // The base TearDown would otherwise delete the register a second time.
            m_Register = 0;
            if (m_Factory)
                qeResource::DeleteFactory(m_Factory);
            qeSys::RmTree(m_Dir.c_str());
            GameObjectTest::TearDown();
        }

        // The path is appended to the folder as it is, so it starts with a slash. An existing file
        // is replaced, so a second write to a path changes the resource for a reload.
        void Write(const std::string& path, const std::string& text)
        {
            FILE* file = fopen((m_Dir + path).c_str(), "wb");
            ASSERT_TRUE(file != 0);
            fwrite(text.data(), 1, text.size(), file);
            fclose(file);
        }

        // A component type for the factory's resource type of `extension`.
        uint32_t AddFactoryType(TestType* test_type, const char* extension, bool stores_user_data = true)
        {
            uint32_t index = GetComponentTypeCount(m_Register);
            // Starts with 0 as the resource type and gets the factory's own on the next line; the
            // prototype loader finds the component type through it.
            ComponentType type = MakeType(test_type, extension, 0, stores_user_data);
            type.m_ResourceType = qeResource::FindTypeByExtension(m_Factory, extension);
            EXPECT_EQ(RESULT_OK, RegisterComponentType(m_Register, &type));
            return index;
        }

        HCollection MakeFactoryCollection(const char* name, uint32_t max_instances = 1024)
        {
            return NewCollection(name, m_Factory, m_Register, max_instances, 0, 0);
        }
    };
}
