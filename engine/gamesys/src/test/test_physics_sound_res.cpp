// The physics resource types' dispatch to their back ends and the preload of
// sound descriptions, through a resource factory over a temporary folder.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include <qesdk/gamesys/script_box2d.h>
#include <qesdk/gamesys/physics_sound.h>
#include <qesdk/physics/physics.h>
#include <qesdk/resource/preloader.h>
#include <qesdk/resource/resource.h>
#include <qetest/files.h>
#include <qetest/protoc.h>

#include "test_silent_sound.h"

namespace
{
    using namespace qeGameSystem;

    // Each test gets its own folder, a factory rooted there and a running silent sound system, and
    // must release all it loads, since TearDown expects a resource count of zero. No resource type
    // is registered here; a test adds the ones it needs.
    class PhysicsSoundResourceTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            qeResource::NewFactoryParams params;
            qeResource::SetDefaultFactoryParams(&params);
            // The flag is OR-ed in after the defaults are filled, so the default flags stay and
            // are not written over it.
            params.m_Flags |= qeResource::RESOURCE_FACTORY_FLAGS_RELOAD_SUPPORT;
            // The factory's root is the folder itself, so a file written to m_Dir / "/beep.wavc"
            // is loaded as "/beep.wavc".
            m_Factory = qeResource::NewFactory(&params, ("file:" + m_Dir.m_Path).c_str());
            ASSERT_NE(nullptr, m_Factory);
            qeGameSystemTest::StartSilentSoundSystem();
        }
        void TearDown() override
        {
            // The count has to be read before the factory is deleted; a missing Release in a test
            // body shows up here.
            EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory));
            qeResource::DeleteFactory(m_Factory);
            // Stopped last, the reverse of SetUp, so that sound resources never outlive the sound
            // system.
            qeGameSystemTest::StopSilentSoundSystem();
        }

        void AddPhysicsTypes(PhysicsContext* context)
        {
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "collisionobjectc", context, 0, ResCollisionObjectCreate, 0,
                                                                 ResCollisionObjectDestroy, ResCollisionObjectRecreate));
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "convexshapec", context, 0, ResConvexShapeCreate, 0,
                                                                 ResConvexShapeDestroy, ResConvexShapeRecreate));
        }

        qeTest::TempDir      m_Dir{"qe_physics_sound"};
        qeResource::HFactory m_Factory = 0;
    };

    // A type context of another physics type: every callback gives
    // YDF_ERROR at once and builds or frees nothing.
    TEST_F(PhysicsSoundResourceTest, UnknownPhysicsTypesCallNeitherBackEnd)
    {
        // 0 is also what a zero-filled context holds when its type was never set.
        for (int32_t type : {0, 3})
        {
            SCOPED_TRACE(type);
            PhysicsContext context = {};
            context.m_PhysicsType = type;
            qeResource::ResourceDescriptor descriptor;
            memset((void*)&descriptor, 0, sizeof(descriptor));
            // The address of this local plays a live resource. Its value is compared at the end as
            // well, to catch a write through the pointer.
            int sentinel = 0;
            const char bytes[] = "data";
            qeResource::CreateParams create;
            memset((void*)&create, 0, sizeof(create));
            create.m_Factory = m_Factory;
            create.m_Context = &context;
            create.m_Buffer = bytes;
            // The array is five bytes with its terminator; the size leaves the terminator out.
            create.m_BufferSize = 4;
            create.m_Resource = &descriptor;
            qeResource::RecreateParams recreate;
            memset((void*)&recreate, 0, sizeof(recreate));
            recreate.m_Factory = m_Factory;
            recreate.m_Context = &context;
            recreate.m_Buffer = bytes;
            recreate.m_BufferSize = 4;
            recreate.m_Resource = &descriptor;
            qeResource::DestroyParams destroy;
            memset((void*)&destroy, 0, sizeof(destroy));
            destroy.m_Factory = m_Factory;
            destroy.m_Context = &context;
            destroy.m_Resource = &descriptor;
            // The callbacks are called directly, not through the factory, so their own result
            // codes and the descriptor can be checked. The creates run while m_Resource is still
            // null, so a stray result would be seen.
            EXPECT_EQ(qeResource::RESULT_YDF_ERROR, ResCollisionObjectCreate(&create));
            EXPECT_EQ(qeResource::RESULT_YDF_ERROR, ResConvexShapeCreate(&create));
            EXPECT_EQ(nullptr, descriptor.m_Resource);
            descriptor.m_Resource = &sentinel;   // a back end would free or rewrite it
            EXPECT_EQ(qeResource::RESULT_YDF_ERROR, ResCollisionObjectRecreate(&recreate));
            EXPECT_EQ(qeResource::RESULT_YDF_ERROR, ResConvexShapeRecreate(&recreate));
            EXPECT_EQ(qeResource::RESULT_YDF_ERROR, ResCollisionObjectDestroy(&destroy));
            EXPECT_EQ(qeResource::RESULT_YDF_ERROR, ResConvexShapeDestroy(&destroy));
            EXPECT_EQ(&sentinel, descriptor.m_Resource);
            EXPECT_EQ(0, sentinel);
        }
    }

    // Sound data loads counted, to see the preloader's hints.
    int g_SoundDataCreates = 0;
    // Stands in for ResSoundDataCreate in the "wavc" type. It counts before it forwards, so a load
    // that fails is counted too.
    qeResource::Result CountedSoundDataCreate(const qeResource::CreateParams* params)
    {
        ++g_SoundDataCreates;
        return qeGameSystem::ResSoundDataCreate(params);
    }

    // Polls the preloader until it leaves RESULT_PENDING. The loop is capped at 10000 passes, so a
    // preload that never finishes returns RESULT_PENDING and fails the caller's comparison instead
    // of hanging the test.
    qeResource::Result Preload(qeResource::HFactory factory, const char* path)
    {
        qeResource::HPreloader preloader = qeResource::NewPreloader(factory, path);
        qeResource::Result result = qeResource::RESULT_PENDING;
        for (int i = 0; i < 10000 && result == qeResource::RESULT_PENDING; ++i)
            result = qeResource::UpdatePreloader(preloader, 0, 0, 1000);
        // Deleting the preloader also lets go of what it loaded; the caller relies on this when it
        // expects a resource count of zero straight afterwards.
        qeResource::DeletePreloader(preloader);
        return result;
    }

    // A valid description hints its sound data exactly once and hands the
    // message to create; bytes that are no sound_desc fail with
    // FORMAT_ERROR, and nothing is hinted.
    TEST_F(PhysicsSoundResourceTest, SoundPreloadHintsItsSoundData)
    {
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "wavc", 0, 0, CountedSoundDataCreate, 0, qeGameSystem::ResSoundDataDestroy,
                                                             qeGameSystem::ResSoundDataRecreate));
        // Unlike "wavc", this type fills the preload slot. Its create must therefore cope both
        // with a message decoded by the preload and with none.
        ASSERT_EQ(qeResource::RESULT_OK,
                  qeResource::AddType(m_Factory, "soundc", 0, ResSoundPreload, ResSoundCreate, 0, ResSoundDestroy, ResSoundRecreate));
        qeTest::WriteFile(m_Dir / "/beep.wavc", "RIFF1234WAVE");
        qeTest::WriteFile(m_Dir / "/beep.soundc",
                          qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, "sound_ydf.proto", "sound.sound_desc",
                                                  "sound: \"/beep.wavc\" gain: 0.5 group: \"fx\""));
        qeTest::WriteFile(m_Dir / "/junk.soundc", std::string("\xff\xff\xff", 3));

        // The counter is a global, so it is reset here. The junk file goes first: it must leave 0,
        // so the later 1 belongs to beep.soundc alone.
        g_SoundDataCreates = 0;
        EXPECT_EQ(qeResource::RESULT_FORMAT_ERROR, Preload(m_Factory, "/junk.soundc"));
        EXPECT_EQ(0, g_SoundDataCreates);

        EXPECT_EQ(qeResource::RESULT_OK, Preload(m_Factory, "/beep.soundc"));
        EXPECT_EQ(1, g_SoundDataCreates);
        EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory));

        // The same through the synchronous path, where create decodes.
        void* resource = 0;
        // Nothing is cached at this point, as the count above was zero, so this Get loads both the
        // description and its sound data anew.
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/beep.soundc", &resource));
        SoundResource* sound = (SoundResource*)resource;
        EXPECT_NE(nullptr, sound->m_SoundData);
        EXPECT_FLOAT_EQ(0.5f, sound->m_Gain);
        // This one Release must free the sound and, through it, its sound data, or TearDown finds
        // a resource left.
        qeResource::Release(m_Factory, resource);
    }

    // The Box2D scale's inverse is 1 from before main until a scale is stored.
    TEST(PhysicsScale, InverseStartsAtOne)
    {
        // This holds only while tests that ran earlier in the process put the scale back to 1, as
        // the last line here does. In between, a scale of 4 gives 1 / 4 = 0.25.
        EXPECT_FLOAT_EQ(1.0f, GetBox2DInversePhysicsScale());
        SetBox2DPhysicsScale(4.0f);
        EXPECT_FLOAT_EQ(0.25f, GetBox2DInversePhysicsScale());
        SetBox2DPhysicsScale(1.0f);
    }
}
