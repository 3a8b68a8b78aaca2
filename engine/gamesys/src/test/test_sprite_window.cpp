// Sprite resources and components on a real OpenGL context (Mesa under
// Xvfb), over the small sprite game of src/test/sprite_game compiled with
// the built-in sprite material: the atlas holds the checker picture (red
// and green above blue and yellow) as two frames, its left and its right
// column. The test drives the component type's callbacks as a collection
// would (one world, components without game objects) and lets the game's
// render script draw the "tile" pass twice per frame into a 32 x 32 window.
#include "../../../render/src/test/test_render_window.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <sprite_ydf.h>

#include <qesdk/gameobject/gameobject_update.h>
#include <qesdk/gamesys/material.h>
#include <qesdk/gamesys/render_prototype.h>
#include <qesdk/gamesys/sprite.h>
#include <qesdk/gamesys/texture.h>
#include <qesdk/gamesys/texture_set.h>
#include <qesdk/render/render_script.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/message.h>
#include <qetest/files.h>
#include <qetest/log_capture.h>
#include <qetest/protoc.h>

#include "../gamesys/components/comp_sprite_private.h"

namespace
{
    using namespace qeGameSystem;

    const char* const RED = "255,0,0,255";
    const char* const GREEN = "0,255,0,255";
    const char* const BLUE = "0,0,255,255";
    const char* const MAGENTA = "255,0,255,255";

    class SpriteWindowTest : public qeRenderTest::RenderWindowTest
    {
    protected:
        bool UseScriptContext() override { return true; }

        void SetUp() override
        {
            qeRenderTest::RenderWindowTest::SetUp();
            if (IsSkipped() || HasFatalFailure())
                return;
            // The game is copied so that tests may write files into it.
            std::string copy = std::string("cp -r '") + QE_GAMESYS_SPRITE_GAME_DIR + "/.' '" + m_Dir.m_Path + "'";
            ASSERT_EQ(0, system(copy.c_str()));
            qeResource::NewFactoryParams params;
            qeResource::SetDefaultFactoryParams(&params);
            params.m_Flags |= qeResource::RESOURCE_FACTORY_FLAGS_RELOAD_SUPPORT;
            m_Factory = qeResource::NewFactory(&params, ("file:" + m_Dir.m_Path).c_str());
            ASSERT_NE(nullptr, m_Factory);
            struct Type
            {
                const char*                     m_Extension;
                void*                           m_Context;
                qeResource::FResourcePreload    m_Preload;
                qeResource::FResourceCreate     m_Create;
                qeResource::FResourcePostCreate m_PostCreate;
                qeResource::FResourceDestroy    m_Destroy;
                qeResource::FResourceRecreate   m_Recreate;
            };
            const Type types[] = {
                { "texturec", m_Context, ResTexturePreload, ResTextureCreate, ResTexturePostCreate, ResTextureDestroy, ResTextureRecreate },
                { "spc", m_Context, ResShaderProgramPreload, ResShaderProgramCreate, 0, ResShaderProgramDestroy, ResShaderProgramRecreate },
                { "materialc", m_Render, ResMaterialPreload, ResMaterialCreate, 0, ResMaterialDestroy, ResMaterialRecreate },
                { "render_scriptc", m_Render, 0, ResRenderScriptCreate, 0, ResRenderScriptDestroy, ResRenderScriptRecreate },
                { "renderc", m_Render, 0, ResRenderPrototypeCreate, 0, ResRenderPrototypeDestroy, ResRenderPrototypeRecreate },
                { "texturesetc", &m_Physics, ResTextureSetPreload, ResTextureSetCreate, 0, ResTextureSetDestroy, ResTextureSetRecreate },
                { "spritec", 0, SpriteResourcePreload, SpriteResourceCreate, 0, SpriteResourceDestroy, SpriteResourceRecreate },
            };
            for (const Type& t : types)
                ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, t.m_Extension, t.m_Context, t.m_Preload, t.m_Create,
                                                                     t.m_PostCreate, t.m_Destroy, t.m_Recreate))
                    << t.m_Extension;

            m_SpriteContext.m_RenderContext = m_Render;
            m_SpriteContext.m_Factory = m_Factory;
            m_SpriteContext.m_MaxSpriteCount = DEFAULT_MAX_SPRITE_COUNT;
            m_SpriteContext.m_Subpixels = 1;
            memset((void*)&m_Type, 0, sizeof(m_Type));
            SetupSpriteComponentType(&m_Type, &m_SpriteContext);
        }

        void TearDown() override
        {
            DeleteWorld();
            for (void* resource : m_Resources)
                qeResource::Release(m_Factory, resource);
            m_Resources.clear();
            if (m_Prototype)
                qeResource::Release(m_Factory, m_Prototype);
            if (m_Factory)
            {
                EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory)) << "a resource outlived the test";
                qeResource::DeleteFactory(m_Factory);
            }
            qeRenderTest::RenderWindowTest::TearDown();
        }

        void NewWorld(uint32_t max_instances = 0xFFFFFFFF)
        {
            qeGameObject::CreateWorldParams params;
            memset(&params, 0, sizeof(params));
            params.m_Context = &m_SpriteContext;
            params.m_MaxInstances = max_instances;
            params.m_MaxComponentInstances = max_instances;
            params.m_World = &m_World;
            ASSERT_EQ(qeGameObject::RESULT_OK, m_Type.m_NewWorldFunction(&params));
        }

        void DeleteWorld()
        {
            if (!m_World)
                return;
            for (uintptr_t user_data : m_Components)
            {
                qeGameObject::DestroyComponentParams params = {0, 0, m_World, &m_SpriteContext, &user_data};
                m_Type.m_DestroyFunction(&params);
            }
            m_Components.clear();
            qeGameObject::DeleteWorldParams params = {&m_SpriteContext, m_World};
            m_Type.m_DeleteWorldFunction(&params);
            m_World = 0;
        }

        SpriteWorld* World() { return (SpriteWorld*)m_World; }

        // Every line the capture has seen, for failure messages.
        std::string Lines(qeTest::LogCapture& log)
        {
            log.Contains("");
            std::string all;
            for (const std::string& line : log.Take())
                all += line;
            m_Lines += all;
            return m_Lines;
        }
        std::string m_Lines;

        // A sprite of the file at `path` placed at (x, y); its user-data word, or -1.
        intptr_t Create(const char* path, float x, float y)
        {
            if (!m_World)
                NewWorld();
            void* resource = 0;
            if (qeResource::Get(m_Factory, path, &resource) != qeResource::RESULT_OK)
                return -1;
            m_Resources.push_back(resource);
            uintptr_t user_data = 0;
            qeGameObject::CreateComponentParams params;
            memset((void*)&params, 0, sizeof(params));
            params.m_Position[0] = x;
            params.m_Position[1] = y;
            params.m_Rotation[3] = 1.0f;
            params.m_Scale[0] = params.m_Scale[1] = params.m_Scale[2] = 1.0f;
            params.m_Resource = resource;
            params.m_World = m_World;
            params.m_Context = &m_SpriteContext;
            params.m_UserData = &user_data;
            if (m_Type.m_CreateFunction(&params) != qeGameObject::RESULT_OK)
                return -1;
            qeGameObject::AddToUpdateParams add = {0, 0, m_World, &m_SpriteContext, &user_data};
            m_Type.m_AddToUpdateFunction(&add);
            m_Components.push_back(user_data);
            return (intptr_t)user_data;
        }

        SpriteComponent* Sprite(intptr_t user_data) { return &World()->m_Components.Get((uint32_t)user_data); }

        void Update(float dt)
        {
            qeGameObject::UpdateContext context;
            context.m_DT = dt;
            qeGameObject::UpdateComponentsParams params = {0, &context, m_World, &m_SpriteContext};
            qeGameObject::UpdateComponentsResult result;
            m_Type.m_UpdateFunction(&params, &result);
            m_Type.m_LateUpdateFunction(&params, &result);
        }

        void Message(intptr_t user_data, const qeYDF::MessageDescriptor* descriptor, const void* payload, uint32_t size,
                     uint64_t user_data2 = 0, const qeMessage::URL* sender = 0)
        {
            std::vector<uint8_t> storage(sizeof(qeMessage::Message) + 128 + size);
            qeMessage::Message* message = (qeMessage::Message*)storage.data();
            memset((void*)message, 0, sizeof(*message));
            message->m_Id = descriptor->m_NameHash;
            message->m_Descriptor = descriptor;
            message->m_DataSize = size;
            message->m_UserData2 = user_data2;
            if (sender)
                message->m_Sender = *sender;
            memcpy(message->m_Data, payload, size);
            uintptr_t word = (uintptr_t)user_data;
            qeGameObject::ComponentMessageParams params = {0, m_World, &m_SpriteContext, &word, message};
            m_Type.m_OnMessageFunction(&params);
        }

        // One frame: the sprites' render-list entries, then the render
        // script's two draws; the frame read back.
        std::vector<uint8_t> Frame()
        {
            if (!m_Instance)
            {
                EXPECT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/sprites/sprites.renderc", &m_Prototype));
                if (!m_Prototype)
                    return {};
                m_Instance = ((RenderPrototype*)m_Prototype)->m_Instance;
                EXPECT_EQ(qeRender::RENDER_SCRIPT_RESULT_OK, qeRender::InitRenderScriptInstance(m_Instance));
            }
            qeRender::ResetRenderList(m_Render);
            qeGameObject::RenderComponentsParams params = {0, m_World, &m_SpriteContext};
            m_Type.m_RenderFunction(&params);
            EXPECT_EQ(qeRender::RENDER_SCRIPT_RESULT_OK, qeRender::DispatchRenderScriptInstance(m_Instance));
            EXPECT_EQ(qeRender::RENDER_SCRIPT_RESULT_OK, qeRender::UpdateRenderScriptInstance(m_Instance, 1.0f / 60.0f));
            std::vector<uint8_t> frame = ReadFrame();
            DumpFrame(frame);
            qeRender::ClearRenderObjects(m_Render);
            return frame;
        }

        // Writes the frame as a binary PPM when QE_SPRITE_FRAME names a file.
        void DumpFrame(const std::vector<uint8_t>& frame)
        {
            const char* path = getenv("QE_SPRITE_FRAME");
            if (!path || !path[0])
                return;
            FILE* f = fopen(path, "wb");
            if (!f)
                return;
            fprintf(f, "P6\n%d %d\n255\n", m_Width, m_Height);
            for (int32_t i = 0; i < m_Width * m_Height; ++i)
            {
                const uint8_t* p = &frame[(size_t)i * 4];
                const uint8_t rgb[3] = {p[2], p[1], p[0]};
                fwrite(rgb, 1, 3, f);
            }
            fclose(f);
        }

        void WriteSprite(const char* path, const std::string& text)
        {
            std::string bytes = qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, "sprite_ydf.proto", "game_system.sprite_desc", text);
            ASSERT_FALSE(bytes.empty() && !text.empty()) << text;
            qeTest::WriteFile(m_Dir / path, bytes);
        }

        void WriteTextureSet(const char* path, const std::string& text)
        {
            std::string bytes = qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, "texture_set_ydf.proto", "game_system.texture_set", text);
            ASSERT_FALSE(bytes.empty() && !text.empty()) << text;
            qeTest::WriteFile(m_Dir / path, bytes);
        }

        qeTest::TempDir                 m_Dir{"qe_sprite"};
        qeResource::HFactory            m_Factory = 0;
        PhysicsContext                  m_Physics = {};
        SpriteContext                   m_SpriteContext = {};
        qeGameObject::ComponentType     m_Type;
        void*                           m_World = 0;
        std::vector<uintptr_t>          m_Components;
        std::vector<void*>              m_Resources;
        void*                           m_Prototype = 0;
        qeRender::HRenderScriptInstance m_Instance = 0;
    };
}

namespace
{
    // A sprite draws its frame's texels where it stands; the default
    // animation advances with time; the untextured sprite draws its size.
    TEST_F(SpriteWindowTest, DrawsItsFrameWhereItStands)
    {
        qeTest::LogCapture log;
        intptr_t walker = Create("/sprites/walk.spritec", 16.0f, 16.0f);
        ASSERT_GE(walker, 0) << Lines(log);
        Update(0.0f);
        EXPECT_FLOAT_EQ(16.0f, Sprite(walker)->m_Size.x);   // automatic size: the animation's
        std::vector<uint8_t> frame = Frame();
        ASSERT_FALSE(frame.empty());
        // The 16 x 16 sprite covers pixels 8..23; frame 0 is the left
        // column of the checker: red above blue.
        EXPECT_EQ(RED, Pixel(frame, 12, 12));
        EXPECT_EQ(RED, Pixel(frame, 20, 12));
        EXPECT_EQ(BLUE, Pixel(frame, 16, 20));
        EXPECT_EQ(MAGENTA, Pixel(frame, 4, 4));
        // 2 fps: after half a second the right column shows.
        Update(0.5f);
        EXPECT_EQ(1u, Sprite(walker)->m_Flipbook.m_Frame);
        frame = Frame();
        EXPECT_EQ(GREEN, Pixel(frame, 12, 12));
        EXPECT_FALSE(log.Contains("ERROR:")) << Lines(log);
    }
}
