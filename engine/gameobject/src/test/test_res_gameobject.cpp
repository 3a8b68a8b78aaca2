// Prototype resources: the components read from "goc" files, the failures
// that refuse a prototype without leaving references behind, the reload of a
// prototype under its instances, and the static type registration.
#include "test_res_helpers.h"

namespace qeGameObjectTest
{
    // Loads a prototype with two components and compares the built structure field by field, then
    // checks that dropping the one reference to it also drops the component resources it holds.
    TEST_F(ResourceTest, PrototypeHoldsItsComponents)
    {
        void* resource = 0;
        // ASSERT, not EXPECT: the pointer is cast and read right after, so a failed load has to
        // end the test here.
        ASSERT_EQ(qeResource::RESULT_OK, Get("/plain.goc", &resource));
        Prototype* prototype = (Prototype*)resource;
        // Entries 0 and 1 are indexed below, so a wrong count must stop the test before it reads
        // past the array.
        ASSERT_EQ(2u, prototype->m_ComponentCount);

        const PrototypeComponent& sprite = prototype->m_Components[0];
        EXPECT_EQ(qeHashString64("sprite"), sprite.m_Id);
        EXPECT_EQ(qeHashString64("/one.acomp"), sprite.m_ResourceId);
        EXPECT_EQ(0u, sprite.m_TypeIndex);
        EXPECT_EQ(GetComponentTypeAt(m_Register, 0), sprite.m_Type);
        EXPECT_EQ(1.0f, sprite.m_Position[0]);
        EXPECT_EQ(2.0f, sprite.m_Position[1]);
        EXPECT_EQ(3.0f, sprite.m_Position[2]);
        // A quarter turn about z: for 90 degrees the quaternion has z = sin(45) and w = cos(45),
        // both about 0.7071068. The value is rounded, hence the float comparison with a tolerance,
        // while the positions and scales compare exactly.
        EXPECT_FLOAT_EQ(0.7071068f, sprite.m_Rotation[2]);
        EXPECT_FLOAT_EQ(0.7071068f, sprite.m_Rotation[3]);
        // Scale axes that the file leaves out are 1.
        EXPECT_EQ(2.0f, sprite.m_Scale[0]);
        EXPECT_EQ(1.0f, sprite.m_Scale[1]);
        EXPECT_EQ(1.0f, sprite.m_Scale[2]);
        // The set points at its data through m_UserData but has no free callback, so the data
        // cannot be freed through the set itself.
        EXPECT_TRUE(sprite.m_PropertySet.m_GetPropertyCallback == PropertyContainerGetProperty);
        EXPECT_TRUE(sprite.m_PropertySet.m_FreeUserDataCallback == 0);
        EXPECT_NE(0u, sprite.m_PropertySet.m_UserData);

        const PrototypeComponent& shape = prototype->m_Components[1];
        EXPECT_EQ(qeHashString64("shape"), shape.m_Id);
        EXPECT_EQ(1u, shape.m_TypeIndex);
        // The second component has no offset, and a w of 1 in a unit quaternion means no rotation.
        EXPECT_EQ(0.0f, shape.m_Position[0]);
        EXPECT_EQ(1.0f, shape.m_Rotation[3]);
        EXPECT_EQ(1.0f, shape.m_Scale[2]);

        qeResource::Release(m_Factory, resource);
        EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory));
    }

    TEST_F(ResourceTest, PrototypeKeepsDeclaredPropertiesAndPropertyResources)
    {
        void* resource = 0;
        ASSERT_EQ(qeResource::RESULT_OK, Get("/script.goc", &resource));
        Prototype* prototype = (Prototype*)resource;
        ASSERT_EQ(1u, prototype->m_ComponentCount);
        PropertyVariant value;
        const PropertySet& set = prototype->m_Components[0].m_PropertySet;
        // The first argument is 0, so the lookup has to find the value from m_UserData alone.
        ASSERT_EQ(PROPERTY_RESULT_OK, set.m_GetPropertyCallback(0, set.m_UserData, qeHashString64("speed"), &value));
        EXPECT_EQ(2.0, value.m_Number);
        ASSERT_EQ(1u, prototype->m_PropertyResources.Size());
        // The test never gets /two.bcomp itself, so the single reference is the one taken for the
        // prototype's property. The count of 0 at the end shows that it is given back.
        EXPECT_EQ(1u, qeResource::GetRefCountByHash(m_Factory, qeHashString64("/two.bcomp")));

        // An empty prototype file is a prototype without components.
        void* empty = 0;
        ASSERT_EQ(qeResource::RESULT_OK, Get("/empty.goc", &empty));
        EXPECT_EQ(0u, ((Prototype*)empty)->m_ComponentCount);

        qeResource::Release(m_Factory, resource);
        qeResource::Release(m_Factory, empty);
        EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory));
    }

    TEST_F(ResourceTest, BadPrototypesAreRefusedAndReleaseWhatTheyGot)
    {
        struct Case
        {
            const char*        m_Path;
            qeResource::Result m_Result;
            // Text expected among the logged errors; null skips the check.
            const char*        m_Log;
        };
        // A prototype that can be read but not accepted gives a format error, while a component
        // file that is not there keeps its own result code, so a caller can tell the two apart.
        const Case cases[] = {
            {"/dup.goc", qeResource::RESULT_FORMAT_ERROR, "The id 'sprite' has already been used in the prototype /dup.goc."},
            {"/notype.goc", qeResource::RESULT_FORMAT_ERROR, "Failed to find component type for 'thing'/'/x.zcomp'"},
            {"/badprops.goc", qeResource::RESULT_FORMAT_ERROR, "refers to value 3"},
            {"/missingcomp.goc", qeResource::RESULT_RESOURCE_NOT_FOUND, 0},   // the factory logs the missing file
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Path);
            // Without this, a message logged by an earlier case could satisfy the check of a later
            // one.
            ClearLog();
            void* resource = 0;
            EXPECT_EQ(c.m_Result, Get(c.m_Path, &resource));
            EXPECT_TRUE(resource == 0);
            if (c.m_Log)
            {
                EXPECT_TRUE(Logged(qeLog::SEVERITY_ERROR, c.m_Log)) << AllLines();
            }
            // The component resources loaded before the failure are gone again.
            EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory));
        }

        // Bytes that are no prototype description at all.
        const char garbage[] = "\xff\xff\xff\xff not a message";
        void* resource = 0;
        // The bytes are handed over directly, so no fixture file is involved. sizeof counts the
        // closing zero of the literal too: 4 + 14 + 1 = 19 bytes.
        EXPECT_EQ(qeResource::RESULT_FORMAT_ERROR, qeResource::CreateResource(m_Factory, "/garbage.goc", garbage, sizeof(garbage), &resource));
        EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory));
    }

    // Replaces the prototype under a live instance twice, first with a good version and then with
    // a bad one, and follows the same instance handle through both.
    TEST_F(ResourceTest, ReloadedPrototypeRebuildsItsInstances)
    {
        void* resource = 0;
        ASSERT_EQ(qeResource::RESULT_OK, Get("/main.collectionc", &resource));
        HCollection collection = GetResourceCollection(resource);
        HInstance b = Find(collection, "/b");
        ASSERT_NE(0u, b);
        uint64_t sprite = qeHashString64("sprite");
        uint16_t index = 0;
        // Shows that the sprite is there before the reload; otherwise its absence afterwards would
        // prove nothing.
        EXPECT_EQ(RESULT_OK, GetComponentIndex(b, sprite, &index));

        // /plain.goc now holds what /script.goc holds.
        std::string bytes = ReadFixture("script.goc");
        // No update runs between this call and the checks, so the instances have to be rebuilt by
        // the time SetResource returns.
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::SetResource(m_Factory, PathHash("/plain.goc"), bytes.data(), (uint32_t)bytes.size()));
        EXPECT_TRUE(IsInstanceAlive(b));
        EXPECT_EQ(RESULT_COMPONENT_NOT_FOUND, GetComponentIndex(b, sprite, &index));
        EXPECT_EQ(RESULT_OK, GetComponentIndex(b, qeHashString64("script"), &index));
        // The old components (sprite and shape) were destroyed.
        EXPECT_EQ(1u, CountEvents("destroy acomp"));
        // One destroy of each type: shape has type index 1, which is bcomp. The events are counted
        // from the start of the test, so this also shows that nothing was destroyed before the
        // reload.
        EXPECT_EQ(1u, CountEvents("destroy bcomp"));

        // A broken new version leaves the prototype as it was.
        std::string dup = ReadFixture("dup.goc");
        // This version repeats the id 'sprite'. The script component is still found afterwards, so
        // the refusal must come before the instance loses its components.
        EXPECT_EQ(qeResource::RESULT_FORMAT_ERROR, qeResource::SetResource(m_Factory, PathHash("/plain.goc"), dup.data(), (uint32_t)dup.size()));
        EXPECT_EQ(RESULT_OK, GetComponentIndex(b, qeHashString64("script"), &index));

        ReleaseCollection(resource);
        EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory));
    }

    // The register functions take the game-object register from the
    // registration context under the type's extension and set the callbacks.
    TEST_F(ResourceTest, RegisterFunctionsSetTheTypes)
    {
        // Both types already exist in the factory; the test strips them and lets the register
        // functions fill them in again.
        qeResource::HResourceType goc = qeResource::FindTypeByExtension(m_Factory, "goc");
        qeResource::HResourceType collectionc = qeResource::FindTypeByExtension(m_Factory, "collectionc");
        // Start from types that know nothing.
        for (qeResource::HResourceType type : {goc, collectionc})
        {
            qeResource::SetTypeContext(type, 0);
            qeResource::SetTypePreloadFunction(type, 0);
            // Create and destroy get plain text functions instead of null. The collection load at
            // the end depends on the register functions having replaced them.
            qeResource::SetTypeCreateFunction(type, TextCreate);
            qeResource::SetTypeDestroyFunction(type, TextDestroy);
            qeResource::SetTypeRecreateFunction(type, 0);
        }

        qeHashTable<uint64_t, void*> contexts;
        contexts.SetCapacity(4, 4);
        // The key is the hash of the extension without a dot, and both extensions lead to the same
        // register.
        contexts.Put(qeHashString64("goc"), m_Register);
        contexts.Put(qeHashString64("collectionc"), m_Register);
        qeResource::TypeRegisterContext context;
        context.m_Factory = m_Factory;
        // The context keeps only a pointer, so the table has to outlive both register calls.
        context.m_Contexts = &contexts;
        EXPECT_EQ(qeResource::RESULT_OK, RegisterGameObjectResourceType(&context, goc));
        EXPECT_EQ(qeResource::RESULT_OK, RegisterCollectionResourceType(&context, collectionc));
        // The loop above set both contexts to 0, so a match here can only come from the register
        // functions.
        EXPECT_EQ((void*)m_Register, qeResource::GetTypeContext(goc));
        EXPECT_EQ((void*)m_Register, qeResource::GetTypeContext(collectionc));

        // The types load real files again.
        void* resource = 0;
        // Loading a collection uses both types, since its instances are built from prototypes.
        ASSERT_EQ(qeResource::RESULT_OK, Get("/main.collectionc", &resource));
        EXPECT_NE(0u, Find(GetResourceCollection(resource), "/b"));
        ReleaseCollection(resource);
        EXPECT_EQ(0u, CollectionCount());
        EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory));
    }
}
