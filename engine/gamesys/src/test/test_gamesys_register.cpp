// The game system's fixed lists: resource types with their contexts, the
// component types with their flags and update order, and the failures of
// registering into a factory or register that refuses.
#include "../../../render/src/test/test_render.h"

#include <string.h>

#include <string>
#include <vector>

#include <qesdk/gameobject/component.h>
#include <qesdk/gameobject/gameobject.h>
#include <qesdk/gamesys/collection_factory.h>
#include <qesdk/gamesys/collection_proxy.h>
#include <qesdk/gamesys/factory.h>
#include <qesdk/gamesys/gamesys_register.h>
#include <qesdk/gamesys/label.h>
#include <qesdk/gamesys/model.h>
#include <qesdk/gamesys/sprite.h>
#include <qesdk/physics/physics.h>
#include <qesdk/resource/resource.h>
#include <qesdk/rig/rig.h>
#include <qetest/log_capture.h>

namespace
{
    using namespace qeGameSystem;

    // Holds an empty factory and an empty register for each test, plus one context object per
    // subsystem. The tests compare the addresses of these contexts with what the registration
    // stored, so their contents hardly matter.
    class GameSystemRegistration : public qeRenderTest::RenderTest
    {
    protected:
        void SetUp() override
        {
            qeRenderTest::RenderTest::SetUp();
            qeResource::NewFactoryParams params;
            qeResource::SetDefaultFactoryParams(&params);
            // The root directory need not exist, because these tests register types and look them
            // up but load no file.
            m_Factory = qeResource::NewFactory(&params, "file:/nonexistent");
            ASSERT_NE(nullptr, m_Factory);
            m_Register = qeGameObject::NewRegister();
            ASSERT_NE(nullptr, m_Register);
            m_Physics.m_PhysicsType = PHYSICS_TYPE_2D;
        }
        void TearDown() override
        {
            // The register goes first: its component types point at resource types that belong to
            // the factory.
            qeGameObject::DeleteRegister(m_Register);
            qeResource::DeleteFactory(m_Factory);
            qeRenderTest::RenderTest::TearDown();
        }

        // Returns the result instead of asserting on it, so that tests can also expect a failure.
        qeResource::Result Resources()
        {
            return RegisterResourceTypes(m_Factory, m_Context, m_Input, &m_Physics, &m_Model);
        }

        // The result is a plain integer because failures come from more than one enum: the tests
        // expect a game system code in one case and a game object code in another. Zero means
        // success.
        int32_t Components()
        {
            return RegisterComponentTypes(m_Factory, m_Register, m_Context, &m_Physics, &m_Sprite, &m_Proxy, &m_FactoryContext,
                                          &m_CollectionFactory, &m_Model, &m_Label);
        }

        // Lists names by index, which is the order of registration and not the sorted update
        // order.
        std::vector<std::string> ComponentNames()
        {
            std::vector<std::string> names;
            for (uint32_t i = 0; i < qeGameObject::GetComponentTypeCount(m_Register); ++i)
                names.push_back(qeGameObject::GetComponentTypeAt(m_Register, i)->m_Name);
            return names;
        }

        qeResource::HFactory     m_Factory = 0;
        qeGameObject::HRegister  m_Register = 0;
        // The address of the int below serves as a non-null handle that can be recognized in the
        // "input_bindingc" row. Taking it before that member is initialized is fine, as the value
        // isn't read here.
        qeInput::HContext        m_Input = (qeInput::HContext)&m_InputStandIn;
        int                      m_InputStandIn = 0;
        PhysicsContext           m_Physics = {};
        ModelContext             m_Model = {};
        SpriteContext            m_Sprite = {};
        CollectionProxyContext   m_Proxy = {};
        FactoryContext           m_FactoryContext = {};
        CollectionFactoryContext m_CollectionFactory = {};
        LabelContext             m_Label = {};
    };

    // Every resource type with its context; the component types in their
    // order, with their contexts, world-transform flags and update orders.
    TEST_F(GameSystemRegistration, RegistersEveryTypeWithItsContext)
    {
        ASSERT_EQ(qeResource::RESULT_OK, Resources());
        void* graphics = GraphicsContext();
        struct Row
        {
            const char* m_Extension;
            void*       m_Context;
        };
        // The order of these rows doesn't matter, since types are looked up by extension. A type
        // added to the registration needs a row here, or the count below no longer matches.
        const Row rows[] = {
            {"convexshapec", &m_Physics}, {"collisionobjectc", &m_Physics}, {"collectionproxyc", 0}, {"texturec", graphics},
            {"spc", graphics}, {"bufferc", graphics}, {"meshc", graphics}, {"modelc", m_Context}, {"materialc", m_Context},
            {"computec", m_Context}, {"glyph_bankc", 0}, {"soundc", 0}, {"camerac", 0}, {"input_bindingc", m_Input},
            {"gamepadsc", 0}, {"factoryc", 0}, {"collectionfactoryc", 0}, {"labelc", 0}, {"render_scriptc", m_Context}, {"render_targetc", m_Context}, {"renderc", m_Context},
            {"spritec", 0}, {"texturesetc", &m_Physics}, {"meshsetc", 0}, {"skeletonc", 0}, {"rigscenec", 0},
            {"display_profilesc", m_Context},
        };
        // Together with the lookups this makes the match exact: 27 different extensions found
        // among 27 types leave no room for an unlisted one. A wrong count doesn't end the test, so
        // the loop can still name the type that is absent.
        EXPECT_EQ(sizeof(rows) / sizeof(rows[0]), qeResource::GetTypeCount(m_Factory));
        for (const Row& row : rows)
        {
            SCOPED_TRACE(row.m_Extension);
            qeResource::HResourceType type = qeResource::FindTypeByExtension(m_Factory, row.m_Extension);
            // Fatal, because the next line passes the type on to read its context.
            ASSERT_NE(nullptr, type);
            EXPECT_EQ(row.m_Context, qeResource::GetTypeContext(type));
        }

        // Must follow Resources(), since component types look up their resource types in the
        // factory.
        ASSERT_EQ(0, Components());
        // The four lists run in parallel by index. Index 3, for example, is "modelc" with
        // &m_Model, no world transform and order 700. Its component context differs from its
        // resource context, which is m_Context in the rows above.
        const std::vector<std::string> expected = {"collectionproxyc", "collisionobjectc", "camerac", "modelc", "factoryc",
                                                   "collectionfactoryc", "spritec", "labelc"};
        EXPECT_EQ(expected, ComponentNames());
        const void* contexts[] = {&m_Proxy, &m_Physics, m_Context, &m_Model, &m_FactoryContext, &m_CollectionFactory, &m_Sprite, &m_Label};
        const bool world_transforms[] = {false, true, true, false, false, false, true, true};
        const int16_t orders[] = {100, 400, 500, 700, 900, 950, 1100, 1400};
        for (uint32_t i = 0; i < expected.size(); ++i)
        {
            SCOPED_TRACE(expected[i]);
            const qeGameObject::ComponentType* type = qeGameObject::GetComponentTypeAt(m_Register, i);
            EXPECT_EQ(contexts[i], type->m_Context);
            // Compares pointers: the component type must refer to the very resource type that the
            // factory holds for that extension.
            EXPECT_EQ(qeResource::FindTypeByExtension(m_Factory, expected[i].c_str()), type->m_ResourceType);
            // The mask reduces the flags to one bit, so other flags don't disturb the comparison
            // with the bool.
            EXPECT_EQ(world_transforms[i], (type->m_Flags & qeGameObject::COMPONENT_TYPE_REQUIRES_WORLD_TRANSFORM) != 0);
            EXPECT_NE(0u, type->m_Flags & qeGameObject::COMPONENT_TYPE_STORES_USER_DATA);
            EXPECT_EQ(orders[i], type->m_UpdateOrder);
            EXPECT_NE(nullptr, type->m_NewWorldFunction);
            EXPECT_NE(nullptr, type->m_AddToUpdateFunction);
            // Only the proxy's owner init does something: it initializes
            // again a level that the owner's final finalized.
            EXPECT_EQ(expected[i] == "collectionproxyc", type->m_InitFunction != nullptr);
        }
        // Sorted among themselves by update order: the order of the list.
        qeGameObject::SortComponentTypes(m_Register);
        // The inner call turns a sorted position into a registration index, the outer one turns
        // that index into a type. The expected orders rise from 100 to 1400, so both sequences
        // agree.
        for (uint32_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ(expected[i], qeGameObject::GetComponentTypeAt(m_Register, qeGameObject::GetComponentTypeOrderAt(m_Register, i))->m_Name);
    }

    // A factory that already holds "texturec" stops the list at that row;
    // the rows before stay registered.
    TEST_F(GameSystemRegistration, StopsAtTheFirstTypeTheFactoryRefuses)
    {
        // Occupies the extension before the real registration runs. The callbacks are mere
        // fillers, as no resource gets created in this test.
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "texturec", 0, 0, qeGameSystem::ResModelCreate, 0,
                                                             qeGameSystem::ResModelDestroy, 0));
        // The capture has to exist before the call whose log line is checked.
        qeTest::LogCapture log;
        EXPECT_EQ(qeResource::RESULT_ALREADY_REGISTERED, Resources());
        EXPECT_TRUE(log.Contains("Unable to register resource type: texturec (ALREADY_REGISTERED)"));
        // Three rows registered before the refusal plus the "texturec" added by hand make four.
        EXPECT_EQ(4u, qeResource::GetTypeCount(m_Factory));
        for (const char* extension : {"convexshapec", "collisionobjectc", "collectionproxyc"})
            EXPECT_NE(nullptr, qeResource::FindTypeByExtension(m_Factory, extension)) << extension;
        // "spc" comes right after "texturec" in the list, so its absence shows that the
        // registration stopped there and didn't just skip one row.
        EXPECT_EQ(nullptr, qeResource::FindTypeByExtension(m_Factory, "spc"));
    }

    // Component types need their resource types first.
    TEST_F(GameSystemRegistration, ComponentTypesNeedTheirResourceTypes)
    {
        qeTest::LogCapture log;
        // The factory is still empty, so the first component type of the list already fails and
        // the register stays empty.
        EXPECT_EQ(RESULT_COMPONENT_RESOURCE_TYPE_MISSING, Components());
        EXPECT_TRUE(log.Contains("Unable to get resource type for 'collectionproxyc' (-7)"));
        EXPECT_EQ(0u, qeGameObject::GetComponentTypeCount(m_Register));
    }

    // With 250 types in the register the sixth type of the list is refused
    // and the rest are not attempted.
    TEST_F(GameSystemRegistration, AFullRegisterRefusesTheRest)
    {
        ASSERT_EQ(qeResource::RESULT_OK, Resources());
        for (uintptr_t i = 0; i < 250; ++i)
        {
            qeGameObject::ComponentType type;
            // Clears the callbacks, context and flags, so that a filler carries just a name and a
            // resource type. The cast to void* keeps compilers from warning about memset on a
            // class type.
            memset((void*)&type, 0, sizeof(type));
            type.m_Name = "filler";
            // Counting from 1 makes the handles non-null and distinct, while the fillers all share
            // one name.
            type.m_ResourceType = (qeResource::HResourceType)(i + 1);   // compared, never read
            ASSERT_EQ(qeGameObject::RESULT_OK, qeGameObject::RegisterComponentType(m_Register, &type));
        }
        // The register's own error code comes back through Components() unchanged.
        EXPECT_EQ(qeGameObject::RESULT_OUT_OF_RESOURCES, Components());
        std::vector<std::string> names = ComponentNames();
        // 250 fillers plus the first five types of the list give 255. The fifth is "factoryc", so
        // it is the last name, and "collectionfactoryc" is the one refused.
        ASSERT_EQ(255u, names.size());
        EXPECT_EQ("factoryc", names.back());
    }
}
