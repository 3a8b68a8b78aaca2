#pragma once
// Shared by the prototype and collection resource tests: a factory over the
// fixture folder that the build encodes from protobuf text (see
// src/test/fixtures), with the real "goc" and "collectionc" types and three
// component types:
// - "acomp": stores user data and takes properties (it records the "speed"
//   it is given and refuses a speed that is not a number);
// - "bcomp": stores no user data and takes no properties;
// - "ccomp": stores no user data but takes properties (cannot keep them).
// "zcomp" files are resources without a component type.
#include "test_gameobject.h"

#include <string>

#include <qesdk/gameobject/gameobject_props.h>
#include <qesdk/gameobject/gameobject_update.h>

#include "gameobject/res_gameobject.h"

namespace qeGameObjectTest
{
    inline Result RecordingSetProperties(const SetPropertiesParams* params)
    {
        std::string who = qeHashReverseSafe64(GetInstanceId(params->m_Instance));
        if (!params->m_PropertySet.m_GetPropertyCallback)
        {
            Events().push_back("props " + who + " none");
            return RESULT_OK;
        }
        PropertyVariant value;
        int32_t result = params->m_PropertySet.m_GetPropertyCallback(0, params->m_PropertySet.m_UserData, qeHashString64("speed"), &value);
        if (result == PROPERTY_RESULT_OK && value.m_Type != PROPERTY_TYPE_NUMBER)
            return RESULT_INVALID_OPERATION;   // the set stays the caller's
        Events().push_back("props " + who + (result == PROPERTY_RESULT_OK ? " speed=" + std::to_string((int)value.m_Number) : " -"));
        if (params->m_PropertySet.m_FreeUserDataCallback)
            params->m_PropertySet.m_FreeUserDataCallback(params->m_PropertySet.m_UserData);
        return RESULT_OK;
    }

    inline std::string ReadFixture(const char* name)
    {
        std::string bytes;
        FILE* file = fopen((std::string(QE_GAMEOBJECT_FIXTURE_DIR) + "/" + name).c_str(), "rb");
        if (!file)
            return bytes;
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof(chunk), file)) > 0)
            bytes.append(chunk, n);
        fclose(file);
        return bytes;
    }

    inline uint32_t CountEvents(const std::string& prefix)
    {
        uint32_t count = 0;
        for (const std::string& event : Events())
        {
            if (event.compare(0, prefix.size(), prefix) == 0)
                ++count;
        }
        return count;
    }

    class ResourceTest : public GameObjectTest
    {
    protected:
        qeResource::HFactory m_Factory = 0;
        TestType*            m_A = 0;
        TestType*            m_B = 0;
        TestType*            m_C = 0;

        void SetUp() override
        {
            GameObjectTest::SetUp();
            qeResource::NewFactoryParams params;
            qeResource::SetDefaultFactoryParams(&params);
            params.m_Flags = qeResource::RESOURCE_FACTORY_FLAGS_RELOAD_SUPPORT;
            m_Factory = qeResource::NewFactory(&params, "file:" QE_GAMEOBJECT_FIXTURE_DIR);
            ASSERT_TRUE(m_Factory != 0);
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "goc", m_Register, ResPrototypePreload, ResPrototypeCreate, 0,
                                                                 ResPrototypeDestroy, ResPrototypeRecreate));
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "collectionc", m_Register, ResCollectionPreload,
                                                                 ResCollectionCreate, 0, ResCollectionDestroy, ResCollectionRecreate));
            for (const char* extension : {"acomp", "bcomp", "ccomp", "zcomp"})
                ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, extension, 0, 0, TextCreate, 0, TextDestroy, TextRecreate));
            m_A = &Type("acomp");
            m_B = &Type("bcomp");
            m_C = &Type("ccomp");
            AddComponentType(m_A, "acomp", true, true);
            AddComponentType(m_B, "bcomp", false, false);
            AddComponentType(m_C, "ccomp", false, true);
        }

        void TearDown() override
        {
            // Collections hold resources: they go before the factory.
            if (m_Register)
                DeleteRegister(m_Register);
            m_Register = 0;
            if (m_Factory)
                qeResource::DeleteFactory(m_Factory);
            GameObjectTest::TearDown();
        }

        void AddComponentType(TestType* test_type, const char* extension, bool stores_user_data, bool takes_properties)
        {
            ComponentType type = MakeType(test_type, extension, 0, stores_user_data);
            type.m_ResourceType = qeResource::FindTypeByExtension(m_Factory, extension);
            if (takes_properties)
                type.SetSetPropertiesFunction(RecordingSetProperties);
            ASSERT_EQ(RESULT_OK, RegisterComponentType(m_Register, &type));
        }

        qeResource::Result Get(const char* path, void** out_resource)
        {
            *out_resource = 0;
            return qeResource::Get(m_Factory, path, out_resource);
        }

        HInstance Find(HCollection collection, const char* id)
        {
            return FindInstanceById(collection, qeHashString64(id));
        }

        uint32_t CollectionCount()
        {
            return m_Register->m_Collections.Size();
        }

        // Releases a collection resource and lets the register delete the
        // collection it marked.
        void ReleaseCollection(void* resource)
        {
            qeResource::Release(m_Factory, resource);
            PostUpdateRegister(m_Register);
        }

        uint64_t PathHash(const char* path)
        {
            qeResource::ResourceDescriptor* descriptor = 0;
            EXPECT_EQ(qeResource::RESULT_OK, qeResource::GetDescriptor(m_Factory, path, &descriptor));
            return descriptor ? descriptor->m_NameHash : 0;
        }
    };

    // The collection of /main.collectionc got and initialized, with an
    // update context of one 60 Hz frame: what the replacement tests of a
    // running collection start from.
    class RunningCollectionTest : public ResourceTest
    {
    protected:
        void*         m_Resource = 0;
        HCollection   m_First = 0;
        UpdateContext m_Context;

        void SetUp() override
        {
            ResourceTest::SetUp();
            ASSERT_EQ(qeResource::RESULT_OK, Get("/main.collectionc", &m_Resource));
            m_First = GetResourceCollection(m_Resource);
            ASSERT_TRUE(Init(m_First));
            m_Context = UpdateContext();
            m_Context.m_TimeScale = 1.0f;
            m_Context.m_DT = 1.0f / 60.0f;
        }
    };
}
