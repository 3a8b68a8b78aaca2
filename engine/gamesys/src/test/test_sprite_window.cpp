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

#include <functional>
#include <string>
#include <vector>

#include <sprite_ydf.h>

#include <qesdk/gameobject/gameobject_update.h>
#include <qesdk/gamesys/material.h>
#include <qesdk/gamesys/render_prototype.h>
#include <qesdk/gamesys/sprite.h>
#include <qesdk/gamesys/texture.h>
#include <qesdk/gamesys/texture_set.h>
#include <qesdk/gamesys/tile_map.h>
#include <qesdk/render/render_script.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/message.h>
#include <qetest/files.h>
#include <qetest/log_capture.h>
#include <qetest/protoc.h>

#include <gameobject_message_ydf.h>
#include <qesdk/gameobject/gameobject.h>
#include <qesdk/gameobject/gameobject_properties.h>
#include <qesdk/gameobject/gameobject_script.h>
#include <qesdk/gameobject/scene_node.h>

#include "../../../gameobject/src/test/test_gameobject.h"
#include "../gamesys/components/comp_sprite_private.h"
#include "../gamesys/components/comp_sprite_shapes.h"
#include "test_float_bytes.h"
#include "test_component_world.h"
#include "test_resource_types.h"

namespace
{
    using namespace qeGameSystem;

    // The colours are spelled the way Pixel gives them, as decimal red, green, blue and alpha, so
    // a failed check prints readable text. MAGENTA is what the tests expect where neither a sprite
    // nor a tile covers the pixel.
    const char* const RED = "255,0,0,255";
    const char* const GREEN = "0,255,0,255";
    const char* const BLUE = "0,0,255,255";
    const char* const MAGENTA = "255,0,255,255";

    // The fixture keeps the component type's callback table in m_Type and calls it by hand. SetUp
    // fills the table but makes no world: Create makes one on first use and Frame loads the render
    // script on first use, so a test can still change m_SpriteContext after SetUp. What the
    // helpers take is noted in m_Components, m_Resources and m_Prototype, and TearDown gives it
    // back.
    class SpriteWindowTest : public qeRenderTest::RenderWindowTest
    {
    protected:
        bool UseScriptContext() override { return true; }

        void SetUp() override
        {
            qeRenderTest::RenderWindowTest::SetUp();
            // A fatal failure or a skip in the base's SetUp returns from that function alone, so
            // it has to be asked for here. Going on would register resource types with a renderer
            // that may not exist.
            if (IsSkipped() || HasFatalFailure())
                return;
            // The factory reads from m_Dir, a temporary directory that holds a copy of the sprite
            // game, so tests can write and overwrite files under /sprites without touching the
            // source tree. m_ReloadSupport is read here, so a subclass has to set it before SetUp
            // runs.
            m_Factory = qeGameSystemTest::NewFactoryOverCopy(QE_GAMESYS_SPRITE_GAME_DIR, m_Dir.m_Path, m_ReloadSupport);
            ASSERT_NE(nullptr, m_Factory);
            ASSERT_TRUE(qeGameSystemTest::AddMaterialResourceTypes(m_Factory, m_Context, m_Render));
            // A row gives the extension, the context, then the callbacks, with 0 for one the type
            // does without. Render scripts and prototypes get the renderer as context, texture
            // sets and tile maps the empty m_Physics, which is a member so that it outlives the
            // factory.
            const qeGameSystemTest::ResourceType types[] = {
                { "render_scriptc", m_Render, 0, ResRenderScriptCreate, 0, ResRenderScriptDestroy, ResRenderScriptRecreate },
                { "renderc", m_Render, 0, ResRenderPrototypeCreate, 0, ResRenderPrototypeDestroy, ResRenderPrototypeRecreate },
                { "texturesetc", &m_Physics, ResTextureSetPreload, ResTextureSetCreate, 0, ResTextureSetDestroy, ResTextureSetRecreate },
                { "spritec", 0, SpriteResourcePreload, SpriteResourceCreate, 0, SpriteResourceDestroy, SpriteResourceRecreate },
                { "tilemapc", &m_Physics, ResTileGridPreload, ResTileGridCreate, 0, ResTileGridDestroy, ResTileGridRecreate },
            };
            ASSERT_TRUE(qeGameSystemTest::AddResourceTypes(m_Factory, types));

            m_SpriteContext.m_RenderContext = m_Render;
            m_SpriteContext.m_Factory = m_Factory;
            // Tests that need another limit or placement mode change these fields after SetUp and
            // before their first Create, because the world is made there. The default limit lets
            // 128 sprites exist.
            m_SpriteContext.m_MaxSpriteCount = DEFAULT_MAX_SPRITE_COUNT;
            m_SpriteContext.m_Subpixels = 1;
            // m_Type has no initialiser, so it is cleared before the setup function fills in the
            // callbacks. The name and the resource type are added in NewSpriteRegister, for the
            // tests that go through a collection.
            memset((void*)&m_Type, 0, sizeof(m_Type));
            SetupSpriteComponentType(&m_Type, &m_SpriteContext);
        }

        void TearDown() override
        {
            // The order matters. Components use the loaded resources, resources are released
            // through the factory, and the factory's types were registered with the base's
            // renderer; hence world, resources, factory, and the base last.
            DeleteWorld();
            // Create notes a resource once for each successful Get, so a file shared by many
            // sprites stands here many times and is released just as often.
            for (void* resource : m_Resources)
                qeResource::Release(m_Factory, resource);
            m_Resources.clear();
            if (m_Prototype)
                qeResource::Release(m_Factory, m_Prototype);
            if (m_Factory)
            {
                // With the world gone and the references returned, the factory must be empty. This
                // catches a component or a loader that keeps a reference. It is an EXPECT, so the
                // factory is still deleted when the count is wrong.
                EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory)) << "a resource outlived the test";
                qeResource::DeleteFactory(m_Factory);
            }
            qeRenderTest::RenderWindowTest::TearDown();
        }

        // The default of 0xFFFFFFFF puts no practical bound on the instances, which leaves the
        // context's m_MaxSpriteCount as the limit: TheSpriteAfterTheLastFails runs into 128 that
        // way.
        void NewWorld(uint32_t max_instances = 0xFFFFFFFF)
        {
            ASSERT_TRUE(qeGameSystemTest::NewComponentWorld(m_Type, &m_SpriteContext, max_instances, &m_World));
        }

        void DeleteWorld()
        {
            qeGameSystemTest::DeleteComponentWorld(m_Type, &m_SpriteContext, m_World, m_Components);
        }

        // Gives tests the private layout of the world, for checks on its buffers and its frame
        // cache. It follows m_World, so it is null before NewWorld or the first Create.
        SpriteWorld* World() { return (SpriteWorld*)m_World; }

        // A register with the sprite type, whose prototypes ".goc" load from text.
        void NewSpriteRegister(qeGameObject::HRegister* out_register)
        {
            // The register is put into m_Prototypes before the "goc" type is added, because that
            // record is the context the prototype callbacks run with. The caller owns the register
            // and deletes it after the collection built over it.
            qeGameObject::HRegister reg = qeGameObject::NewRegister();
            ASSERT_NE(nullptr, reg);
            m_Prototypes.m_Register = reg;
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "goc", &m_Prototypes, 0, qeGameObjectTest::PrototypeCreate, 0,
                                                                 qeGameObjectTest::PrototypeDestroy, 0));
            // Direct calls through m_Type work without these two fields. A register needs them to
            // tie the sprite type to its files, and the lookup by extension relies on SetUp having
            // added "spritec" to the factory.
            m_Type.m_Name = "spritec";
            m_Type.m_ResourceType = qeResource::FindTypeByExtension(m_Factory, "spritec");
            ASSERT_EQ(qeGameObject::RESULT_OK, qeGameObject::RegisterComponentType(reg, &m_Type));
            *out_register = reg;
        }

        // A collection over a new sprite register holding "/hero", whose
        // sprite plays the atlas's once-animation (2 frames at 4 fps); not
        // initialised yet.
        void NewHeroCollection(qeTest::LogCapture& log, qeGameObject::HRegister* out_register, qeGameObject::HCollection* out_collection)
        {
            // An ASSERT inside a helper returns from the helper alone. The wrapper makes the
            // caller stop too, so nothing below runs on a half-made register.
            ASSERT_NO_FATAL_FAILURE(NewSpriteRegister(out_register));
            WriteSprite("/sprites/once.spritec", "default_animation: \"once\" "
                                                 "textures { sampler: \"texture_sampler\" texture: \"/sprites/atlas.texturesetc\" }\n");
            // The line names the component's id, "sprite", and its file. Messages and property
            // calls address the component by that id. Both files have to be written before
            // CreateInstance loads the prototype.
            qeTest::WriteFile(m_Dir / "/sprites/hero.goc", "sprite /sprites/once.spritec\n");
            qeGameObject::HCollection collection = qeGameObject::NewCollection("main", m_Factory, *out_register, 64, 0, 0);
            ASSERT_NE(0u, collection);
            *out_collection = collection;
            qeGameObject::HInstance hero = qeGameObject::CreateInstance(collection, "/sprites/hero.goc");
            ASSERT_NE(0u, hero) << Lines(log);
            ASSERT_EQ(qeGameObject::RESULT_OK, qeGameObject::SetIdentifier(collection, hero, "/hero"));
        }

        // Every line the capture has seen, for failure messages.
        std::string Lines(qeTest::LogCapture& log)
        {
            log.Contains("");
            std::string all;
            for (const std::string& line : log.Take())
                all += line;
            // m_Lines outlives the call, so a second failed check in the same test still prints
            // the lines an earlier one showed. gtest evaluates a streamed message only when its
            // check fails, so passing checks do not come here.
            m_Lines += all;
            return m_Lines;
        }
        std::string m_Lines;

        // A sprite of the file at `path` placed at (x, y); its user-data word, or -1.
        intptr_t Create(const char* path, float x, float y)
        {
            // The world is made as late as this so that a test can first change the sprite limit
            // or the subpixel setting, or call NewWorld itself.
            if (!m_World)
                NewWorld();
            void* resource = 0;
            if (qeResource::Get(m_Factory, path, &resource) != qeResource::RESULT_OK)
                return -1;
            // The reference is noted before the component is made, so a sprite that the create
            // function refuses still has its resource released in TearDown.
            m_Resources.push_back(resource);
            uintptr_t user_data = 0;
            qeGameObject::CreateComponentParams params;
            memset((void*)&params, 0, sizeof(params));
            params.m_Position[0] = x;
            params.m_Position[1] = y;
            // The record was just cleared, and four zeros are not a rotation: the identity
            // quaternion has w = 1. The scale needs its ones for the same reason, or the sprite
            // would shrink to nothing.
            params.m_Rotation[3] = 1.0f;
            params.m_Scale[0] = params.m_Scale[1] = params.m_Scale[2] = 1.0f;
            params.m_Resource = resource;
            params.m_World = m_World;
            params.m_Context = &m_SpriteContext;
            params.m_UserData = &user_data;
            if (m_Type.m_CreateFunction(&params) != qeGameObject::RESULT_OK)
                return -1;
            // By now the create function has written the component's word into user_data. Adding
            // the sprite to the update takes that word, so it has to come second.
            qeGameObject::AddToUpdateParams add = {0, 0, m_World, &m_SpriteContext, &user_data};
            m_Type.m_AddToUpdateFunction(&add);
            m_Components.push_back(user_data);
            // The word is an index into the world's component pool, so a good one is 0 or more and
            // -1 is free to mean failure. Callers check for that before they use it.
            return (intptr_t)user_data;
        }

        // The index is looked up in the current m_World. With two worlds the same number can name
        // a different sprite in each, so the lookup has to happen while the right world is in
        // place.
        SpriteComponent* Sprite(intptr_t user_data) { return &World()->m_Components.Get((uint32_t)user_data); }

        void Update(float dt)
        {
            qeGameObject::UpdateContext context;
            context.m_DT = dt;
            qeGameObject::UpdateComponentsParams params = {0, &context, m_World, &m_SpriteContext};
            qeGameObject::UpdateComponentsResult result;
            // Both passes run on one record, so after a call the tests find sizes, frames, world
            // matrices and batch keys up to date. Update(0.0f) is the way to get that without
            // moving the animation on.
            m_Type.m_UpdateFunction(&params, &result);
            m_Type.m_LateUpdateFunction(&params, &result);
        }

        void Message(intptr_t user_data, const qeYDF::MessageDescriptor* descriptor, const void* payload, uint32_t size,
                     uint64_t user_data2 = 0, const qeMessage::URL* sender = 0)
        {
            // One buffer holds the header and the payload behind it, with 128 bytes to spare. The
            // message goes straight to the component's callback and not through a socket, so it
            // takes effect before Message returns. The size may be smaller than the described
            // record, which is how a test sends a truncated payload.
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
            // The prototype is loaded and its script initialised on the first frame of a test;
            // later frames reuse the instance. It is taken from the prototype and not counted
            // separately, so releasing m_Prototype in TearDown is enough.
            if (!m_Instance)
            {
                EXPECT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/sprites/sprites.renderc", &m_Prototype));
                // ASSERT cannot be used in a function that returns a value, so a failed load ends
                // in an empty frame. Tests check for an empty frame before they read pixels from
                // it.
                if (!m_Prototype)
                    return {};
                m_Instance = ((RenderPrototype*)m_Prototype)->m_Instance;
                EXPECT_EQ(qeRender::RENDER_SCRIPT_RESULT_OK, qeRender::InitRenderScriptInstance(m_Instance));
            }
            // The list is emptied first, then the sprites and m_ExtraRender add their entries to
            // it, and the script draws from the one list they share. A reset further down would
            // drop what was just added.
            qeRender::ResetRenderList(m_Render);
            qeGameObject::RenderComponentsParams params = {0, m_World, &m_SpriteContext};
            m_Type.m_RenderFunction(&params);
            if (m_ExtraRender)
                m_ExtraRender();
            // The script handles its messages, then its update issues the draws, so the pixels are
            // read after both. The render objects have to stay until the script has drawn them and
            // are cleared last, which leaves none for the next frame.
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
            qeTest::WriteFramePpm(path, frame, m_Width, m_Height);
        }

        void WriteSprite(const char* path, const std::string& text)
        {
            std::string bytes = qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, "sprite_ydf.proto", "game_system.sprite_desc", text);
            // No bytes for a given text means that it could not be encoded. An empty text, though,
            // properly encodes to zero bytes, as a protobuf message without fields does, so that
            // pair is let through.
            ASSERT_FALSE(bytes.empty() && !text.empty()) << text;
            qeTest::WriteFile(m_Dir / path, bytes);
        }

        void WriteTextureSet(const char* path, const std::string& text)
        {
            std::string bytes = qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, "texture_set_ydf.proto", "game_system.texture_set", text);
            // Encoding checks the text against the schema and nothing more. A set that is well
            // formed but useless, such as one whose animation has no frames, is written all the
            // same and left for the loader to refuse.
            ASSERT_FALSE(bytes.empty() && !text.empty()) << text;
            qeTest::WriteFile(m_Dir / path, bytes);
        }

        bool                            m_ReloadSupport = true;   // false: no reload callbacks, as in a release engine
        qeTest::TempDir                 m_Dir{"qe_sprite"};
        // Context of the "goc" resource type. It stays empty in tests that call the sprite
        // callbacks directly.
        qeGameObjectTest::PrototypeTypeContext m_Prototypes = {};
        qeResource::HFactory            m_Factory = 0;
        PhysicsContext                  m_Physics = {};
        SpriteContext                   m_SpriteContext = {};
        qeGameObject::ComponentType     m_Type;
        void*                           m_World = 0;
        // The words of the components made through Create, in order of creation. DeleteWorld hands
        // them over with the world they index, so whoever exchanges m_World has to exchange this
        // list with it.
        std::vector<uintptr_t>          m_Components;
        std::vector<void*>              m_Resources;
        void*                           m_Prototype = 0;
        qeRender::HRenderScriptInstance m_Instance = 0;
        // Frame calls this after the sprites' render callback and before the script runs. It is
        // empty unless a subclass sets it, as the tile map tests do.
        std::function<void()>           m_ExtraRender;   // more components' render callbacks, in Frame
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
        // A zero step settles the size, the frame and the world matrix before anything is checked
        // or drawn.
        Update(0.0f);
        EXPECT_FLOAT_EQ(16.0f, Sprite(walker)->m_Size.x);   // automatic size: the animation's
        std::vector<uint8_t> frame = Frame();
        ASSERT_FALSE(frame.empty());
        // The 16 x 16 sprite covers pixels 8..23; frame 0 is the left
        // column of the checker: red above blue.
        EXPECT_EQ(RED, Pixel(frame, 12, 12));
        // One frame is a single texel column stretched over 16 pixels, so x = 12 and x = 20 show
        // the same colour. Rows 8..15 take the upper texel and rows 16..23 the lower one, which is
        // why row 20 is blue.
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

namespace
{
    // The texture slot shared by the sprite files written below. It ends in a line break, so it
    // can be repeated or followed by further fields.
    const std::string ATLAS_SLOT = "textures { sampler: \"texture_sampler\" texture: \"/sprites/atlas.texturesetc\" }\n";

    // What loads and what is refused, with the factory's result and the log line.
    TEST_F(SpriteWindowTest, LoadsOrRefusesSpriteFiles)
    {
        // A material in local vertex space, and texture sets the sprite cannot draw.
        qeTest::WriteFile(m_Dir / "/sprites/local.materialc",
                          qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, "material_ydf.proto", "game_system.material_desc",
                                                  "name: \"local\" vertex_program: \"/builtins/materials/sprite.vp\" "
                                                  "fragment_program: \"/builtins/materials/sprite.fp\" "
                                                  "program: \"/builtins/materials/sprite.spc\" vertex_space: VERTEX_SPACE_LOCAL"));
        // These 32 bytes hold the 8 floats of one frame, so each set below has coordinates for
        // frame 0 and no other. Their values do not matter here, since the sets are to be refused
        // for their ranges.
        const std::string corners = "tex_coords: \"\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000"
                                    "\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\"\n";
        // The end of an animation is exclusive, so start 1 and end 1 make a range of zero frames.
        WriteTextureSet("/sprites/empty_anim.texturesetc", "texture: \"/sprites/checker.texturec\" frame_indices: 0 " + corners +
                                                               "animations { id: \"walk\" width: 1 height: 1 start: 1 end: 1 }");
        // The range 0..3 covers the frames 0, 1 and 2, while the list has a single entry; the
        // expected log line names both numbers.
        WriteTextureSet("/sprites/past_frames.texturesetc", "texture: \"/sprites/checker.texturec\" frame_indices: 0 " + corners +
                                                                "animations { id: \"walk\" width: 1 height: 1 start: 0 end: 3 }");
        // The list has an entry for the animation, but that entry points at frame 5, whose floats
        // would begin at 5 * 8 = 40 in an array of 8.
        WriteTextureSet("/sprites/no_coords.texturesetc", "texture: \"/sprites/checker.texturec\" frame_indices: 5 " + corners +
                                                              "animations { id: \"walk\" width: 1 height: 1 start: 0 end: 1 }");
        std::string seventeen;
        for (int i = 0; i < 17; ++i)
            seventeen += ATLAS_SLOT;
        struct Case
        {
            // The name goes into the trace, so a failure says which file it was. A null m_Log
            // means that the load must leave no "ERROR" in the log.
            const char*        m_Name;
            std::string        m_Text;
            qeResource::Result m_Result;
            const char*        m_Log;
        };
        // A sprite without texture slots has no set to look its default animation up in, so a name
        // that exists nowhere still loads. With a slot the default must be found. The last row
        // loads as well, though it logs a line about its tile set.
        const Case cases[] = {
            {"atlas", "default_animation: \"walk\" " + ATLAS_SLOT, qeResource::RESULT_OK, 0},
            {"no slot, any animation", "default_animation: \"nothing\"", qeResource::RESULT_OK, 0},
            {"missing default animation", "default_animation: \"run\" " + ATLAS_SLOT, qeResource::RESULT_FORMAT_ERROR,
             "Default animation 'run' not found"},
            {"empty default animation", "default_animation: \"\" " + ATLAS_SLOT, qeResource::RESULT_FORMAT_ERROR,
             "No default animation specified"},
            {"missing texture set", "default_animation: \"walk\" textures { sampler: \"s\" texture: \"/sprites/gone.texturesetc\" }",
             qeResource::RESULT_RESOURCE_NOT_FOUND, "could not be loaded"},
            {"texture slot naming a texture", "default_animation: \"walk\" textures { sampler: \"s\" texture: \"/sprites/checker.texturec\" }",
             qeResource::RESULT_INVALID_FILE_EXTENSION, "could not be loaded"},
            {"missing material", "default_animation: \"walk\" material: \"/sprites/gone.materialc\" " + ATLAS_SLOT,
             qeResource::RESULT_RESOURCE_NOT_FOUND, "material '/sprites/gone.materialc' could not be loaded"},
            {"local vertex space", "default_animation: \"walk\" material: \"/sprites/local.materialc\" " + ATLAS_SLOT,
             qeResource::RESULT_NOT_SUPPORTED, "only supports materials with the Vertex Space property set to 'vertex-space-world'"},
            {"17 texture slots", "default_animation: \"walk\" " + seventeen, qeResource::RESULT_FORMAT_ERROR, "17 texture slots"},
            {"animation without frames", "default_animation: \"walk\" textures { sampler: \"s\" texture: \"/sprites/empty_anim.texturesetc\" }",
             qeResource::RESULT_FORMAT_ERROR, "an animation has no frames"},
            {"animation past the frames", "default_animation: \"walk\" textures { sampler: \"s\" texture: \"/sprites/past_frames.texturesetc\" }",
             qeResource::RESULT_FORMAT_ERROR, "the animation 'walk' runs past the frame list (to frame 2; the set has 1 frame)"},
            {"frame without coordinates", "default_animation: \"walk\" textures { sampler: \"s\" texture: \"/sprites/no_coords.texturesetc\" }",
             qeResource::RESULT_FORMAT_ERROR, "a frame has no texture coordinates"},
            {"tile set", "default_animation: \"walk\" tile_set: \"/old.tilesource\" " + ATLAS_SLOT, qeResource::RESULT_OK,
             "Using tilesets for sprites is deprecated. '/old.tilesource' will not be loaded or used."},
        };
        // A number in the path gives each case a file of its own, so no case can be answered with
        // a resource that an earlier one loaded.
        int n = 0;
        for (const Case& tc : cases)
        {
            SCOPED_TRACE(tc.m_Name);
            qeTest::LogCapture log;
            std::string path = "/sprites/case" + std::to_string(n++) + ".spritec";
            WriteSprite(path.c_str(), tc.m_Text);
            void* resource = 0;
            EXPECT_EQ(tc.m_Result, qeResource::Get(m_Factory, path.c_str(), &resource));
            // A case that loads has to give its reference back, or the count checked after the
            // loop could not be zero.
            if (resource)
                qeResource::Release(m_Factory, resource);
            if (tc.m_Log)
                EXPECT_TRUE(log.Contains(tc.m_Log)) << Lines(log);
            else
                EXPECT_FALSE(log.Contains("ERROR")) << Lines(log);
        }
        // Whatever failed released what it had taken.
        EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory));

        // An unknown blend mode (not expressible as text: appended as field 4 = 9).
        qeTest::LogCapture log;
        std::string bytes = qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, "sprite_ydf.proto", "game_system.sprite_desc",
                                                    "default_animation: \"walk\" " + ATLAS_SLOT);
        // In protobuf's encoding the first byte is the field's key, 4 << 3 with wire type 0, and
        // the second is the value. The length is given explicitly because the bytes are data and
        // not text. Appending works since a message is a plain sequence of fields.
        qeTest::WriteFile(m_Dir / "/sprites/blend9.spritec", bytes + std::string("\x20\x09", 2));
        void* resource = 0;
        qeResource::Result result = qeResource::Get(m_Factory, "/sprites/blend9.spritec", &resource);
        // The load has to fail, whatever the result code is.
        EXPECT_NE(qeResource::RESULT_OK, result);
        if (resource)
            qeResource::Release(m_Factory, resource);
    }

    // Covers both halves of the mode: loading rewrites the description's ADD_ALPHA to ADD, and the
    // factor table gives modes 1 and 2 the same pair, so the picture would be the same either way.
    TEST_F(SpriteWindowTest, AddAlphaLoadsAsAddAndDrawsLikeIt)
    {
        WriteSprite("/sprites/add.spritec", "default_animation: \"walk\" blend_mode: BLEND_MODE_ADD_ALPHA " + ATLAS_SLOT);
        void* resource = 0;
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/sprites/add.spritec", &resource));
        EXPECT_EQ(qeGameSystemYDF::BLEND_MODE_ADD, ((SpriteResource*)resource)->m_Desc->m_BlendMode);
        qeResource::Release(m_Factory, resource);
        // Rows are indexed by the mode's number and hold the source and the destination factor.
        // Row 0 leaves the source as it is and weakens what lies behind by the source's alpha,
        // which suits colours already multiplied by their alpha.
        const uint32_t expected[5][2] = {
            {qeGraphics::BLEND_FACTOR_ONE, qeGraphics::BLEND_FACTOR_ONE_MINUS_SRC_ALPHA},
            {qeGraphics::BLEND_FACTOR_ONE, qeGraphics::BLEND_FACTOR_ONE},
            {qeGraphics::BLEND_FACTOR_ONE, qeGraphics::BLEND_FACTOR_ONE},
            {qeGraphics::BLEND_FACTOR_DST_COLOR, qeGraphics::BLEND_FACTOR_ONE_MINUS_SRC_ALPHA},
            {qeGraphics::BLEND_FACTOR_ONE_MINUS_DST_COLOR, qeGraphics::BLEND_FACTOR_ONE},
        };
        for (uint32_t mode = 0; mode < 5; ++mode)
        {
            uint32_t source = 0, destination = 0;
            EXPECT_TRUE(SpriteGetBlendFactors(mode, &source, &destination));
            EXPECT_EQ(expected[mode][0], source) << mode;
            EXPECT_EQ(expected[mode][1], destination) << mode;
        }
        uint32_t source = 0, destination = 0;
        // An unknown mode is reported by the return value, yet the outputs are still written: the
        // destination factor is that of mode 0, so a caller that goes on has a usable pair.
        EXPECT_FALSE(SpriteGetBlendFactors(9, &source, &destination));
        EXPECT_EQ(expected[0][1], destination);
    }

    // A reload naming a missing texture set keeps the old resource; a
    // reload that works swaps the new content into the same record.
    TEST_F(SpriteWindowTest, ReloadKeepsTheOldSpriteOnFailure)
    {
        WriteSprite("/sprites/reload.spritec", "default_animation: \"walk\" " + ATLAS_SLOT);
        void* resource = 0;
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/sprites/reload.spritec", &resource));
        // A reload changes the record in place, so this pointer stays good through both reloads
        // and shows whatever content the record holds at the time.
        SpriteResource* sprite = (SpriteResource*)resource;
        TextureSetResource* set = sprite->m_Textures[0].m_TextureSet;

        qeTest::LogCapture log;
        // The file is valid in itself but names a texture set that does not exist, so the reload
        // fails while it loads what the sprite depends on. By then the old content must not have
        // been given up.
        WriteSprite("/sprites/reload.spritec", "default_animation: \"walk\" textures { sampler: \"s\" texture: \"/sprites/gone.texturesetc\" }");
        EXPECT_NE(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/sprites/reload.spritec", 0));
        ASSERT_EQ(1u, sprite->m_NumTextures);
        // The pointer is the same as before, so the record still holds its first texture set and
        // not a reloaded or emptied slot.
        EXPECT_EQ(set, sprite->m_Textures[0].m_TextureSet);
        EXPECT_EQ(qeHashString64("walk"), sprite->m_DefaultAnimation);

        // Two fields differ from the first file, the default animation and the size mode, so the
        // checks can tell that the new description was swapped in and not just one value.
        WriteSprite("/sprites/reload.spritec", "default_animation: \"right\" size_mode: SIZE_MODE_MANUAL " + ATLAS_SLOT);
        EXPECT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/sprites/reload.spritec", 0)) << Lines(log);
        EXPECT_EQ(qeHashString64("right"), sprite->m_DefaultAnimation);
        EXPECT_EQ(qeGameSystemYDF::SIZE_MODE_MANUAL, sprite->m_Desc->m_SizeMode);
        qeResource::Release(m_Factory, resource);
    }

    TEST_F(SpriteWindowTest, TheSpriteAfterTheLastFails)
    {
        qeTest::LogCapture log;
        // Fills the world to its limit. The sprites need no texture, so the limit is the one thing
        // that can stop a Create.
        for (uint32_t i = 0; i < DEFAULT_MAX_SPRITE_COUNT; ++i)
            ASSERT_GE(Create("/sprites/plain.spritec", 0.0f, 0.0f), 0) << i;
        // The resource loads and the create function refuses the component; Create has noted the
        // reference by then, so TearDown still balances the count.
        EXPECT_EQ(-1, Create("/sprites/plain.spritec", 0.0f, 0.0f));
        EXPECT_TRUE(log.Contains("Sprite could not be created since the buffer is full (128). Increase the 'sprite.max_count' value"))
            << Lines(log);
    }

    // Placement: whole units without subpixels (toward zero, z kept), the
    // slice-9 choice by the sum of the borders, flips by any non-zero value.
    TEST_F(SpriteWindowTest, PlacementSlicesAndFlips)
    {
        // Has to stand before the first Create, which makes the world with this context.
        m_SpriteContext.m_Subpixels = 0;
        intptr_t left = Create("/sprites/plain.spritec", -2.7f, 1.5f);
        intptr_t right = Create("/sprites/plain.spritec", 2.7f, -1.5f);
        // The borders are 5 + 0 - 5 + 0 = 0, so this sprite counts as having none although two of
        // them are not zero. The next file has 5 + 0 + 5 + 0 = 10 and is sliced.
        WriteSprite("/sprites/borders.spritec", "default_animation: \"\" size_mode: SIZE_MODE_MANUAL "
                                                "size { x: 20 y: 20 z: 0 w: 0 } slice9 { x: 5 y: 0 z: -5 w: 0 }");
        WriteSprite("/sprites/sliced.spritec", "default_animation: \"\" size_mode: SIZE_MODE_MANUAL "
                                               "size { x: 20 y: 20 z: 0 w: 0 } slice9 { x: 5 y: 0 z: 5 w: 0 }");
        intptr_t cancelled = Create("/sprites/borders.spritec", 0.0f, 0.0f);
        intptr_t sliced = Create("/sprites/sliced.spritec", 0.0f, 0.0f);
        ASSERT_GE(sliced, 0);
        Update(0.0f);
        // Cutting toward zero takes -2.7 to -2, where rounding down would give -3. The pair of
        // sprites has both signs on both axes, so the two rules cannot be confused.
        EXPECT_EQ(-2.0f, Sprite(left)->m_World.m_Col[3].x);
        EXPECT_EQ(1.0f, Sprite(left)->m_World.m_Col[3].y);
        EXPECT_EQ(2.0f, Sprite(right)->m_World.m_Col[3].x);
        EXPECT_EQ(-1.0f, Sprite(right)->m_World.m_Col[3].y);
        // A plain quad: 4 corners and two triangles of 3 indices.
        EXPECT_EQ(4u, Sprite(cancelled)->m_VertexCount);
        EXPECT_EQ(6u, Sprite(cancelled)->m_IndexCount);
        // Three columns and three rows of cells need 4 * 4 = 16 vertices, and 9 cells of 6 indices
        // make 54.
        EXPECT_EQ(16u, Sprite(sliced)->m_VertexCount);
        EXPECT_EQ(54u, Sprite(sliced)->m_IndexCount);

        qeGameSystemYDF::SetFlipHorizontal flip = {7};
        Message(left, qeGameSystemYDF::SetFlipHorizontal::m_YDFDescriptor, &flip, sizeof(flip));
        // The flag is stored as 0 or 1 whatever number came in. ExpectedQuad depends on that when
        // it compares the flag with a bool.
        EXPECT_EQ(1u, Sprite(left)->m_FlipHorizontal);
        flip.m_Flip = 0;
        Message(left, qeGameSystemYDF::SetFlipHorizontal::m_YDFDescriptor, &flip, sizeof(flip));
        EXPECT_EQ(0u, Sprite(left)->m_FlipHorizontal);
        // A payload shorter than its record is ignored.
        Message(left, qeGameSystemYDF::SetFlipHorizontal::m_YDFDescriptor, &flip, 2);
        qeGameSystemYDF::SetScale scale = {};
        scale.m_Scale.m_X = 2.0f;
        scale.m_Scale.m_Y = 3.0f;
        scale.m_Scale.m_Z = 1.0f;
        Message(left, qeGameSystemYDF::SetScale::m_YDFDescriptor, &scale, sizeof(scale));
        EXPECT_EQ(3.0f, Sprite(left)->m_Scale.y);

        // Tools inspect the sprite through its component node.
        qeGameObject::SceneNode node;
        memset(&node, 0, sizeof(node));
        // The node is put together by hand, as a tool walking the scene would get it: the kind of
        // node, the world, the component and the type whose callbacks answer for it.
        node.m_Type = qeGameObject::SCENE_NODE_TYPE_COMPONENT;
        node.m_World = m_World;
        node.m_Component = Sprite(sliced);
        node.m_ComponentType = &m_Type;
        qeGameObject::SceneNodePropertyIterator it;
        ASSERT_TRUE(qeGameObject::StartSceneNodeProperties(&it, &node));
        std::vector<std::pair<uint64_t, uint32_t>> seen;
        // The iterator holds one property at a time, so name and type are copied out on each step
        // and the order can be checked afterwards.
        while (qeGameObject::IterateNextSceneNodeProperty(&it))
        {
            seen.push_back({it.m_Property.m_NameHash, (uint32_t)it.m_Property.m_Type});
            if (it.m_Property.m_NameHash == qeHashString64("world_size"))
            {
                // The sprite is 20 units wide and neither it nor an object scales it, so the size
                // in the world is the same 20.
                EXPECT_EQ(20.0f, it.m_Property.m_Value.m_V4[0]);
            }
        }
        const char* names[] = {"position", "rotation", "scale", "size", "world_position", "world_rotation", "world_scale", "world_size", "enabled"};
        // Count and order are both part of what is checked. The types are sampled below: index 3
        // is "size", index 5 the quaternion "world_rotation" and index 8 "enabled".
        ASSERT_EQ(9u, seen.size());
        for (uint32_t i = 0; i < 9; ++i)
            EXPECT_EQ(qeHashString64(names[i]), seen[i].first) << names[i];
        EXPECT_EQ((uint32_t)qeGameObject::SCENE_NODE_PROPERTY_TYPE_VECTOR3, seen[3].second);
        EXPECT_EQ((uint32_t)qeGameObject::SCENE_NODE_PROPERTY_TYPE_VECTOR4, seen[5].second);
        EXPECT_EQ((uint32_t)qeGameObject::SCENE_NODE_PROPERTY_TYPE_BOOLEAN, seen[8].second);
        // The same record, now labelled as a game object, must not be read as a component.
        node.m_Type = qeGameObject::SCENE_NODE_TYPE_GAMEOBJECT;
        EXPECT_FALSE(qeGameObject::StartSceneNodeProperties(&it, &node));
    }

    // Dispatch writes exactly the slice-9 grid of an untextured sprite of
    // size (100, 50) with borders of 10 at the origin (pivot 0): the
    // built-in material's vertex is a world position (4 floats) and a
    // texture coordinate (2 floats).
    TEST_F(SpriteWindowTest, DispatchWritesTheExactGrid)
    {
        // Without a texture set the size has to come from the file, hence the manual mode. All
        // four borders are 10 while the sides are 100 and 50, so the two axes get different
        // texture fractions.
        WriteSprite("/sprites/grid.spritec", "default_animation: \"\" size_mode: SIZE_MODE_MANUAL "
                                             "size { x: 100 y: 50 z: 0 w: 0 } slice9 { x: 10 y: 10 z: 10 w: 10 }");
        intptr_t grid = Create("/sprites/grid.spritec", 0.0f, 0.0f);
        ASSERT_GE(grid, 0);
        Update(0.0f);
        Frame();
        SpriteWorld* world = World();
        // 6 floats make a vertex of 24 bytes, and an index takes 2 bytes. The frame draws twice,
        // yet the offsets show a single grid, so a draw's upload does not pile up on the one
        // before.
        ASSERT_EQ(16u * 24u, world->m_VertexWrite);
        ASSERT_EQ(54u * 2u, world->m_IndexWrite);
        EXPECT_TRUE(world->m_Use16BitIndices);
        // With the origin in the middle the sprite reaches from -50 to 50 and from -25 to 25, and
        // the inner lines lie 10 inside. As texture coordinates the same border is 10 / 100 = 0.1
        // across and 10 / 50 = 0.2 up.
        const float xs[4] = {-50, -40, 40, 50}, ys[4] = {-25, -15, 15, 25};
        const float us[4] = {0, 0.1f, 0.9f, 1}, vs[4] = {0, 0.2f, 0.8f, 1};
        for (uint32_t v = 0; v < 16; ++v)
        {
            float vertex[6];
            // Vertices run along a row and then to the next higher row: v % 4 picks the column and
            // v / 4 the row. Vertex 6 is column 2, row 1, at (40, -15).
            memcpy(vertex, world->m_VertexData.Begin() + v * 24, sizeof(vertex));
            EXPECT_FLOAT_EQ(xs[v % 4], vertex[0]) << v;
            EXPECT_FLOAT_EQ(ys[v / 4], vertex[1]) << v;
            EXPECT_FLOAT_EQ(0.0f, vertex[2]) << v;
            EXPECT_FLOAT_EQ(1.0f, vertex[3]) << v;
            // The inner coordinates come from a division and a subtraction, so they get a small
            // tolerance where the positions do not need one.
            EXPECT_NEAR(us[v % 4], vertex[4], 1e-6f) << v;
            EXPECT_NEAR(vs[v / 4], vertex[5], 1e-6f) << v;
        }
        uint16_t indices[54];
        memcpy(indices, world->m_IndexData.Begin(), sizeof(indices));
        for (uint32_t r = 0; r < 3; ++r)
            for (uint32_t c = 0; c < 3; ++c)
            {
                // k is the cell's first corner; k + 4 is the vertex above it in the next row. For
                // r = 1, c = 2 it is 6, the cell is {6, 7, 10, 10, 7, 11} and its indices start at
                // 6 * 5 = 30.
                const uint16_t k = (uint16_t)(4 * r + c);
                const uint16_t cell[6] = {k, (uint16_t)(k + 1), (uint16_t)(k + 4), (uint16_t)(k + 4), (uint16_t)(k + 1), (uint16_t)(k + 5)};
                EXPECT_EQ(0, memcmp(cell, indices + 6 * (3 * r + c), sizeof(cell))) << r << "," << c;
            }
    }

    // One float attribute of the vertex step for the lists of the test below.
    qeGraphics::VertexAttribute FloatAttribute(const char* name, uint32_t semantic, uint32_t vector_type,
                                               uint32_t space = qeGraphics::COORDINATE_SPACE_WORLD)
    {
        // The value's vector type is set to the attribute's own, so what differs from case to case
        // is the conversion between the sprite's source and the attribute. The record is cleared
        // first, which leaves the fields not set here at zero.
        qeGraphics::VertexAttribute attribute;
        memset((void*)&attribute, 0, sizeof(attribute));
        attribute.m_NameHash = qeHashString64(name);
        attribute.m_SemanticType = semantic;
        attribute.m_DataType = qeGraphics::VertexAttribute::DATA_TYPE_FLOAT;
        attribute.m_VectorType = vector_type;
        attribute.m_StepFunction = qeGraphics::VERTEX_STEP_FUNCTION_VERTEX;
        attribute.m_CoordinateSpace = space;
        attribute.m_ValueVectorType = vector_type;
        attribute.m_ElementCount = qeGraphics::GetVectorTypeComponentCount(vector_type);
        return attribute;
    }

    // The vertices of a quad as one writer call with every source a sprite
    // offers writes them: world and local corners, the frame's texture
    // coordinates, page index and texture transform, the world matrix.
    std::vector<uint8_t> ExpectedQuad(SpriteWorld* world, SpriteComponent* c, const qeGraphics::VertexAttributeInfos& infos)
    {
        // Works from the component's size, pivot and matrix and not from the world's buffers, so
        // the result is independent of the batch writer it is compared with. The sprite has to
        // have been updated first, or those values are stale.
        SpriteShapeParams params;
        memset(&params, 0, sizeof(params));
        params.m_Size[0] = c->m_Size.x;
        params.m_Size[1] = c->m_Size.y;
        params.m_Pivot[0] = c->m_Pivot[0];
        params.m_Pivot[1] = c->m_Pivot[1];
        float corners2[8];
        SpriteQuadPositions(params, corners2);
        float local[16], world_positions[16];
        for (uint32_t k = 0; k < 4; ++k)
        {
            // w = 1 makes the matrix's translation count; with 0 the corner would stay around the
            // origin.
            qeVMath::Vector4 corner(corners2[2 * k], corners2[2 * k + 1], 0.0f, 1.0f);
            qeVMath::Vector4 p = c->m_World * corner;
            memcpy(local + 4 * k, &corner, sizeof(corner));
            memcpy(world_positions + 4 * k, &p, sizeof(p));
        }
        float uvs[8];
        const float* texcoords[1] = {uvs};
        float page = 0.0f;
        // A null entry means that the sprite has no such source. An untextured sprite keeps these
        // nulls for the page and the transform, but still gets texture coordinates.
        const float* pages[1] = {0};
        const float* transforms[1] = {0};
        // This looks the frame up in the world's cache by the component's key. The result is read
        // for textured sprites alone.
        SpriteAnimationData* data = SpriteGetAnimationData(world, c);
        if (c->m_TextureCount == 0)
            SpriteUntexturedQuadTexCoords(uvs);
        else
        {
            const qeGameSystemYDF::TextureSetAnimation* a = data->m_Animation[0];
            const float* frames = (const float*)GetSpriteTextureSet(c, 0)->m_TextureSet->m_TexCoords.m_Data;
            // The sprite's flip and the animation's flip cancel each other, so they are joined
            // with !=, an exclusive or. A frame takes 8 floats, two for each corner, hence the
            // step of 8.
            SpriteQuadTexCoords(frames + 8 * data->m_FrameIndex[0], c->m_FlipHorizontal != (a->m_FlipHorizontal != 0),
                                c->m_FlipVertical != (a->m_FlipVertical != 0), uvs);
            page = (float)data->m_PageIndex[0];
            pages[0] = &page;
            transforms[0] = data->m_TextureTransform[0];
        }
        const float* world_list[1] = {world_positions};
        const float* local_list[1] = {local};
        // The matrix's columns lie one after the other, so the address of the first float serves
        // for all 16.
        const float* matrix_list[1] = {&c->m_World.m_Col[0].x};
        qeGraphics::WriteAttributeParams write;
        memset(&write, 0, sizeof(write));
        write.m_VertexAttributeInfos = &infos;
        write.m_StepFunction = qeGraphics::VERTEX_STEP_FUNCTION_VERTEX;
        write.m_WorldPosition = {world_list, qeGraphics::VertexAttribute::VECTOR_TYPE_VEC4, 1};
        write.m_LocalPosition = {local_list, qeGraphics::VertexAttribute::VECTOR_TYPE_VEC4, 1};
        // The constant flag is added to the count of 1 and says that one value serves all four
        // vertices. Positions and texture coordinates lack it because they change from corner to
        // corner.
        write.m_WorldMatrix = {matrix_list, qeGraphics::VertexAttribute::VECTOR_TYPE_MAT4, (uint8_t)(1 | qeGraphics::VERTEX_ATTRIBUTE_SOURCE_CONSTANT)};
        write.m_TexCoords = {texcoords, qeGraphics::VertexAttribute::VECTOR_TYPE_VEC2, 1};
        write.m_PageIndex = {pages, qeGraphics::VertexAttribute::VECTOR_TYPE_SCALAR, (uint8_t)(1 | qeGraphics::VERTEX_ATTRIBUTE_SOURCE_CONSTANT)};
        write.m_TextureTransform2D = {transforms, qeGraphics::VertexAttribute::VECTOR_TYPE_MAT3, (uint8_t)(1 | qeGraphics::VERTEX_ATTRIBUTE_SOURCE_CONSTANT)};
        // Zeroed so that bytes no attribute fills, as in the padded case, have a known value. The
        // buffer is then cut to where the writer stopped, and that length is what the test
        // compares.
        std::vector<uint8_t> bytes(4 * infos.m_VertexStride, 0);
        uint8_t* end = qeGraphics::FillVertexAttributeData(bytes.data(), 0, 4, write);
        bytes.resize((size_t)(end - bytes.data()));
        return bytes;
    }

    // A batch writes each quad as a writer call of its own with every
    // source the sprite offers would, whatever the attribute list, however
    // long the run of quads and whatever stands between them (an untextured
    // sprite, a slice-9 grid, other frames, flips, a stride the attributes
    // do not fill); its indices count the vertices in order.
    TEST_F(SpriteWindowTest, BatchesWriteTheVerticesOfOneWriterCallPerQuad)
    {
        WriteSprite("/sprites/grid.spritec", "default_animation: \"\" size_mode: SIZE_MODE_MANUAL "
                                             "size { x: 100 y: 50 z: 0 w: 0 } slice9 { x: 10 y: 10 z: 10 w: 10 }");
        // 150 sprites are more than the default of 128, so the limit is raised before the first
        // Create makes the world.
        m_SpriteContext.m_MaxSpriteCount = 150;
        std::vector<intptr_t> sprites;
        for (int i = 0; i < 150; ++i)
        {
            // The three odd sprites break the textured quads into runs of 20, 69, 39 and 19, so
            // the batch writer has to end a run and start another at different lengths. Sprite 90
            // is the one with 16 vertices.
            const char* path = i == 20 || i == 130 ? "/sprites/plain.spritec" : i == 90 ? "/sprites/grid.spritec" : "/sprites/walk.spritec";
            intptr_t sprite = Create(path, 3.5f * (float)i - 100.0f, 1.25f * (float)i);
            ASSERT_GE(sprite, 0) << i;
            sprites.push_back(sprite);
            // The periods 3, 5 and 7 share no factor, so within 105 sprites each mix of flips and
            // animation turns up. Sprite 52 has them together: 52 % 3 = 1, 52 % 5 = 2 and 52 % 7 =
            // 3.
            qeGameSystemYDF::SetFlipHorizontal flip_h = {(uint32_t)(i % 3 == 1)};
            Message(sprite, qeGameSystemYDF::SetFlipHorizontal::m_YDFDescriptor, &flip_h, sizeof(flip_h));
            qeGameSystemYDF::SetFlipVertical flip_v = {(uint32_t)(i % 5 == 2)};
            Message(sprite, qeGameSystemYDF::SetFlipVertical::m_YDFDescriptor, &flip_v, sizeof(flip_v));
            if (i % 7 == 3)
            {
                qeGameSystemYDF::PlayAnimation play = {qeHashString64("right"), 0.0f, 1.0f};
                Message(sprite, qeGameSystemYDF::PlayAnimation::m_YDFDescriptor, &play, sizeof(play));
            }
        }
        Update(0.0f);
        SpriteWorld* world = World();
        // The entries are made by hand, with the sprite's word as the one field set, and the order
        // is simply 0 to 149. No sorting takes part, so the vertices must come out in the order
        // the sprites were created.
        std::vector<qeRender::RenderListEntry> entries(sprites.size());
        std::vector<uint32_t> order;
        for (uint32_t i = 0; i < sprites.size(); ++i)
        {
            memset((void*)&entries[i], 0, sizeof(entries[i]));
            entries[i].m_UserData = (uint64_t)sprites[i];
            order.push_back(i);
        }

        using qeGraphics::VertexAttribute;
        // The variants differ in width, space or meaning. They make the writer convert: a position
        // of 4 floats dropped to 3 or 2, a texture coordinate widened to 4 or cut to 1.
        const VertexAttribute world4 = FloatAttribute("position", qeGraphics::SEMANTIC_TYPE_POSITION, VertexAttribute::VECTOR_TYPE_VEC4);
        const VertexAttribute world3 = FloatAttribute("position", qeGraphics::SEMANTIC_TYPE_POSITION, VertexAttribute::VECTOR_TYPE_VEC3);
        const VertexAttribute local4 = FloatAttribute("position", qeGraphics::SEMANTIC_TYPE_POSITION, VertexAttribute::VECTOR_TYPE_VEC4,
                                                      qeGraphics::COORDINATE_SPACE_LOCAL);
        const VertexAttribute world2 = FloatAttribute("position", qeGraphics::SEMANTIC_TYPE_POSITION, VertexAttribute::VECTOR_TYPE_VEC2);
        const VertexAttribute uv0 = FloatAttribute("texcoord0", qeGraphics::SEMANTIC_TYPE_TEXCOORD, VertexAttribute::VECTOR_TYPE_VEC2);
        const VertexAttribute uv0x4 = FloatAttribute("texcoord0", qeGraphics::SEMANTIC_TYPE_TEXCOORD, VertexAttribute::VECTOR_TYPE_VEC4);
        const VertexAttribute uv0x1 = FloatAttribute("texcoord0", qeGraphics::SEMANTIC_TYPE_TEXCOORD, VertexAttribute::VECTOR_TYPE_SCALAR);
        const VertexAttribute uv1 = FloatAttribute("texcoord1", qeGraphics::SEMANTIC_TYPE_TEXCOORD, VertexAttribute::VECTOR_TYPE_VEC2);
        const VertexAttribute color = FloatAttribute("color", qeGraphics::SEMANTIC_TYPE_COLOR, VertexAttribute::VECTOR_TYPE_VEC4);
        const VertexAttribute page = FloatAttribute("page_index", qeGraphics::SEMANTIC_TYPE_PAGE_INDEX, VertexAttribute::VECTOR_TYPE_SCALAR);
        const VertexAttribute matrix = FloatAttribute("mtx_world", qeGraphics::SEMANTIC_TYPE_WORLD_MATRIX, VertexAttribute::VECTOR_TYPE_MAT4);
        const VertexAttribute transform = FloatAttribute("transform", qeGraphics::SEMANTIC_TYPE_TEXTURE_TRANSFORM_2D, VertexAttribute::VECTOR_TYPE_MAT3);
        struct Case
        {
            const char*                  m_Name;
            std::vector<VertexAttribute> m_Attributes;
            uint32_t                     m_Padding;   // stride beyond the attributes' bytes
        };
        // Some rows ask for what a sprite has no source for, such as a colour or a second texture
        // coordinate. Others change the order of the attributes or ask for per-sprite values such
        // as the page, the matrix or the texture transform.
        const Case cases[] = {
            {"built-in", {world4, uv0}, 0},
            {"local position, one texcoord", {local4, uv0}, 0},
            {"local with a colour", {local4, uv0, color}, 0},
            {"converted position, a second texcoord", {world3, uv0, uv1}, 0},
            {"three-float position", {world3, uv0}, 0},
            {"texcoord first, local position", {uv0, local4}, 0},
            {"world and local positions", {world4, local4, uv0}, 0},
            {"narrowed position, widened texcoord", {world2, uv0x4}, 0},
            {"one texcoord component", {world4, uv0x1}, 0},
            {"page index", {world4, uv0, page}, 0},
            {"world matrix", {matrix, local4}, 0},
            {"texture transform", {world4, transform}, 0},
            {"padded stride", {world4, uv0}, 8},
        };
        for (const Case& tc : cases)
        {
            SCOPED_TRACE(tc.m_Name);
            qeGraphics::VertexAttributeInfos infos;
            memset(&infos, 0, sizeof(infos));
            infos.m_Infos = tc.m_Attributes.data();
            infos.m_NumInfos = (uint32_t)tc.m_Attributes.size();
            infos.m_StructSize = sizeof(infos);
            // 4 bytes for each float: position and texture coordinate make (4 + 2) * 4 = 24, and
            // the padded case steps by 32 although its attributes fill just 24.
            for (const VertexAttribute& a : tc.m_Attributes)
                infos.m_VertexStride += qeGraphics::GetVectorTypeComponentCount(a.m_VectorType) * 4;
            infos.m_VertexStride += tc.m_Padding;
            // Vertices are appended at these offsets, so they go back to zero or a case would
            // write behind the one before. The index width is set by hand too, because no render
            // pass runs here to choose it; 612 vertices fit in 16 bits easily.
            world->m_VertexWrite = 0;
            world->m_IndexWrite = 0;
            world->m_Use16BitIndices = 1;
            SpriteCreateVertexData(world, infos, entries.data(), order.data(), order.data() + order.size());

            uint32_t offset = 0, first_vertex = 0, index = 0;
            const uint16_t* indices = (const uint16_t*)world->m_IndexData.Begin();
            for (uint32_t i = 0; i < sprites.size(); ++i)
            {
                SpriteComponent* c = Sprite(sprites[i]);
                uint32_t n = c->m_VertexCount;
                // The slice-9 sprite is not compared here, as its exact grid has a test of its
                // own. Its vertices and indices still move the offsets, so a wrong size would
                // spoil the comparison of every quad after it.
                if (n == 4)
                {
                    std::vector<uint8_t> expected = ExpectedQuad(world, c, infos);
                    EXPECT_EQ(0, memcmp(expected.data(), world->m_VertexData.Begin() + offset, expected.size())) << "sprite " << i;
                    // Two triangles that share the diagonal from corner 0 to corner 2. The indices
                    // count from the start of the batch, so the second quad has 4, 7, 6, 4, 6, 5.
                    const uint16_t local[6] = {0, 3, 2, 0, 2, 1};
                    for (uint32_t k = 0; k < 6; ++k)
                        EXPECT_EQ(first_vertex + local[k], indices[index + k]) << "sprite " << i;
                }
                offset += n * infos.m_VertexStride;
                first_vertex += n;
                index += c->m_IndexCount;
            }
            // The ends must agree as well: 149 quads and one grid make 149 * 4 + 16 = 612 vertices
            // and 149 * 6 + 54 = 948 indices.
            EXPECT_EQ(offset, world->m_VertexWrite);
            EXPECT_EQ(index * 2, world->m_IndexWrite);
        }
    }

    // Two adjacent sprites of one file on different frames share a batch
    // key and draw in one draw object, each draw of the render script with
    // its own upload; their frame data sit in two cache entries.
    TEST_F(SpriteWindowTest, EqualBatchKeysDrawOnce)
    {
        // At 16 pixels wide the two cover x 0..15 and 16..31, side by side without overlap, so a
        // pixel from either half belongs to one sprite for certain.
        intptr_t a = Create("/sprites/walk.spritec", 8.0f, 16.0f);
        intptr_t b = Create("/sprites/walk.spritec", 24.0f, 16.0f);
        ASSERT_GE(b, 0);
        qeGameSystemYDF::PlayAnimation play = {qeHashString64("right"), 0.0f, 1.0f};
        Message(b, qeGameSystemYDF::PlayAnimation::m_YDFDescriptor, &play, sizeof(play));
        Update(0.0f);
        // The batch key leaves out the frame, so sprites on different frames can share a draw. The
        // cache key does depend on it, which is why there are two entries.
        EXPECT_EQ(Sprite(a)->m_BatchKey, Sprite(b)->m_BatchKey);
        EXPECT_NE(Sprite(a)->m_AnimationCacheKey, Sprite(b)->m_AnimationCacheKey);
        EXPECT_EQ(2u, World()->m_AnimationCache.Size());
        std::vector<uint8_t> frame = Frame();
        EXPECT_EQ(1u, World()->m_DrawObjectCount);
        EXPECT_EQ(1u, World()->m_DrawObjects.Size());
        EXPECT_EQ(2u, World()->m_DispatchCount);   // two draws, two uploads
        // The draw object counts indices here: 2 quads of 6.
        EXPECT_EQ(12u, World()->m_DrawObjects[0]->m_VertexCount);
        EXPECT_EQ(RED, Pixel(frame, 4, 12));     // a: left column
        EXPECT_EQ(GREEN, Pixel(frame, 28, 12));  // b: right column
        // The next update starts over.
        Update(0.0f);
        EXPECT_EQ(0u, World()->m_DispatchCount);
    }

    // The frame cache: eviction after 10 updates unused, growth by 30.
    TEST_F(SpriteWindowTest, FrameCacheEvictsAndGrows)
    {
        NewWorld();
        SpriteWorld* world = World();
        // This component is in no pool. The cache works from the key and the entry the component
        // remembers, so a cleared record with a key is enough to drive it.
        SpriteComponent component;
        memset((void*)&component, 0, sizeof(component));
        component.m_AnimationCacheKey = 1;
        SpriteUpdateAnimationDataCache(world);   // update k
        SpriteAnimationData* entry = SpriteGetAnimationData(world, &component);
        ASSERT_NE(nullptr, entry);
        EXPECT_EQ(1u, entry->m_Quad);
        // The entry was last asked for in update k. Nine further updates leave it 9 old and alive,
        // and the tenth removes it.
        for (uint32_t i = 1; i <= 9; ++i)
        {
            SpriteUpdateAnimationDataCache(world);   // k + i
            EXPECT_EQ(1u, world->m_AnimationCache.Size()) << i;
        }
        SpriteUpdateAnimationDataCache(world);   // k + 10
        EXPECT_EQ(0u, world->m_AnimationCache.Size());
        // Entries are held both in the table and in a linked list, and an eviction has to take
        // them out of both.
        EXPECT_EQ(nullptr, world->m_CacheFirst);

        // No update is counted in this loop, so nothing can be evicted and the table has to grow.
        // Key 100 still fits the first 100 places; key 101 makes it 130.
        for (uint32_t key = 1; key <= 101; ++key)
        {
            component.m_AnimationCacheKey = key;
            ASSERT_NE(nullptr, SpriteGetAnimationData(world, &component));
            EXPECT_EQ(key <= 100 ? 100u : 130u, world->m_AnimationCache.Capacity()) << key;
        }
        EXPECT_EQ(86u, world->m_AnimationCache.m_HashTableSize);
        EXPECT_EQ(101u, world->m_AnimationCache.Size());
    }

    // A sprite's world matrix is its object's (here none: the identity)
    // times its placement; only the exact identity placement is taken as
    // the object's matrix itself, whatever part of it differs.
    TEST_F(SpriteWindowTest, WorldMatricesFollowEveryPartOfThePlacement)
    {
        // Whole-unit placement would cut positions, so subpixels are kept on and the matrix can be
        // compared with the placement exactly.
        m_SpriteContext.m_Subpixels = 1;
        struct Case
        {
            const char*      m_Name;
            qeVMath::Vector3 m_Position;
            qeVMath::Quat    m_Rotation;
            qeVMath::Vector3 m_Scale;
        };
        // The negated quaternion turns by nothing, like the identity, but its numbers are not
        // those of the identity, so it must go the long way. The other rows change one part each,
        // so a test for identity that forgot that part would show up here.
        const Case cases[] = {
            {"identity", qeVMath::Vector3(0, 0, 0), qeVMath::Quat(0, 0, 0, 1), qeVMath::Vector3(1, 1, 1)},
            {"moved in x", qeVMath::Vector3(3, 0, 0), qeVMath::Quat(0, 0, 0, 1), qeVMath::Vector3(1, 1, 1)},
            {"moved in z", qeVMath::Vector3(0, 0, -2), qeVMath::Quat(0, 0, 0, 1), qeVMath::Vector3(1, 1, 1)},
            {"turned", qeVMath::Vector3(0, 0, 0), qeVMath::MakeQuatRotationZ(0.5f), qeVMath::Vector3(1, 1, 1)},
            {"opposite unit rotation", qeVMath::Vector3(0, 0, 0), qeVMath::Quat(0, 0, 0, -1), qeVMath::Vector3(1, 1, 1)},
            {"scaled in y", qeVMath::Vector3(0, 0, 0), qeVMath::Quat(0, 0, 0, 1), qeVMath::Vector3(1, 2, 1)},
            {"scaled in z", qeVMath::Vector3(0, 0, 0), qeVMath::Quat(0, 0, 0, 1), qeVMath::Vector3(1, 1, -1)},
        };
        std::vector<intptr_t> sprites;
        for (const Case& c : cases)
        {
            intptr_t sprite = Create("/sprites/plain.spritec", 0.0f, 0.0f);
            ASSERT_GE(sprite, 0) << c.m_Name;
            sprites.push_back(sprite);
        }
        for (size_t i = 0; i < sprites.size(); ++i)
        {
            SpriteComponent* component = Sprite(sprites[i]);
            // Create takes a file and x and y alone, so rotation, z and scale are written into the
            // component. That has to come before Update, which builds the world matrix from them.
            component->m_Position = cases[i].m_Position;
            component->m_Rotation = cases[i].m_Rotation;
            component->m_Scale = cases[i].m_Scale;
        }
        Update(0.0f);
        for (size_t i = 0; i < sprites.size(); ++i)
        {
            SCOPED_TRACE(cases[i].m_Name);
            const Case& c = cases[i];
            // The scale is applied first, then the rotation, then the translation, then the
            // object's matrix. The product has the same shape as the one expected of the
            // component, so the comparison can be exact.
            qeVMath::Matrix4 expected = qeVMath::Matrix4() * (qeVMath::MakeTranslation(c.m_Position) * qeVMath::MakeMatrix4FromQuat(c.m_Rotation) *
                                                              qeVMath::MakeScale(c.m_Scale));
            const qeVMath::Matrix4& world = Sprite(sprites[i])->m_World;
            for (int col = 0; col < 4; ++col)
                for (int row = 0; row < 4; ++row)
                    EXPECT_EQ(expected.m_Col[col][row], world.m_Col[col][row]) << col << ", " << row;
        }
    }

    // A sprite remembers the entry it was given: while it asks every update
    // the entry is the one its key finds, a key changed and changed back
    // finds its entry again, and after an eviction (the sprite idle for ten
    // updates) it gets a new entry, never the freed one.
    TEST_F(SpriteWindowTest, FrameCacheEntriesAreRememberedWhileAlive)
    {
        NewWorld();
        SpriteWorld* world = World();
        SpriteComponent component;
        memset((void*)&component, 0, sizeof(component));
        struct Step
        {
            const char* m_Name;
            uint32_t    m_Updates;   // updates counted before the lookup
            uint32_t    m_Key;
            uint32_t    m_Entries;   // in the cache after the lookup
        };
        // Traced in updates, key 2 is last used at 2 and key 1 at 5. Ten more make it 15, where
        // their ages are 13 and 10, so both are evicted and the lookup of key 1 makes a fresh
        // entry; hence one entry and not two.
        const Step steps[] = {
            {"first", 1, 1, 1},
            {"the same update", 0, 1, 1},
            {"the next update", 1, 1, 1},
            {"another key", 0, 2, 2},
            {"back", 1, 1, 2},
            {"two updates later", 2, 1, 2},
            {"after the eviction of both", 10, 1, 1},
            {"again", 1, 1, 1},
        };
        for (const Step& step : steps)
        {
            SCOPED_TRACE(step.m_Name);
            for (uint32_t i = 0; i < step.m_Updates; ++i)
                SpriteUpdateAnimationDataCache(world);
            component.m_AnimationCacheKey = step.m_Key;
            SpriteAnimationData* entry = SpriteGetAnimationData(world, &component);
            ASSERT_NE(nullptr, entry);
            // The table is asked directly, past whatever entry the component remembers, so a
            // remembered entry that no longer belongs to the key cannot pass.
            SpriteAnimationData** found = world->m_AnimationCache.Get(step.m_Key);
            ASSERT_NE(nullptr, found);
            EXPECT_EQ(*found, entry);
            EXPECT_EQ(step.m_Key, entry->m_Key);
            EXPECT_EQ(world->m_CacheFrame, entry->m_Stamp);
            // A lookup stamps the entry with the current update and moves it to the front, so the
            // list runs from the most recently used entry to the oldest.
            EXPECT_EQ(entry, world->m_CacheFirst);
            EXPECT_EQ(step.m_Entries, world->m_AnimationCache.Size());
        }
    }

    // Indices are 16-bit while the frame's sprites have at most 65536 vertices.
    TEST_F(SpriteWindowTest, IndexWidthFollowsTheVertexCount)
    {
        // One sprite past the boundary: 16384 quads have 65536 vertices, whose highest index 65535
        // is the last that 16 bits can hold.
        m_SpriteContext.m_MaxSpriteCount = 16385;
        for (uint32_t i = 0; i < 16384; ++i)
            ASSERT_GE(Create("/sprites/plain.spritec", 16.0f, 16.0f), 0);
        Update(0.0f);
        Frame();
        EXPECT_EQ(65536u, World()->m_TotalVertexCount);
        EXPECT_TRUE(World()->m_Use16BitIndices);
        // The world already has drawn a frame with narrow indices; this quad brings it to 65540
        // vertices and must switch it to wide ones.
        ASSERT_GE(Create("/sprites/plain.spritec", 16.0f, 16.0f), 0);
        Update(0.0f);
        Frame();
        EXPECT_FALSE(World()->m_Use16BitIndices);
        // 6 indices a quad at 4 bytes each. A width changed in the flag but not in the writing
        // would give half of that.
        EXPECT_EQ(16385u * 6u * 4u, World()->m_IndexWrite);
    }

    // A reloaded texture set makes its sprites recompute their batch keys.
    TEST_F(SpriteWindowTest, TextureSetReloadRecomputesBatchKeys)
    {
        intptr_t walker = Create("/sprites/walk.spritec", 16.0f, 16.0f);
        intptr_t plain = Create("/sprites/plain.spritec", 16.0f, 16.0f);
        ASSERT_GE(plain, 0);
        Update(0.0f);
        uint32_t before = Sprite(walker)->m_BatchKey;
        // The file was not changed, so the reload brings equal content. The sprite that uses the
        // set is marked at once, the untextured one is left alone, and the key itself is computed
        // in the next update.
        EXPECT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/sprites/atlas.texturesetc", 0));
        EXPECT_EQ(1u, Sprite(walker)->m_BatchKeyDirty);
        EXPECT_EQ(0u, Sprite(plain)->m_BatchKeyDirty);
        Update(0.0f);
        // The key differs although the set's file is the same, so it must depend on the loaded
        // content and not just on the names.
        EXPECT_NE(before, Sprite(walker)->m_BatchKey);
    }

    // A factory that calls no reload callbacks, as in a release engine.
    class SpriteReleaseWindowTest : public SpriteWindowTest
    {
    public:
        // The constructor runs before SetUp, which passes the flag on when it makes the factory;
        // setting it in a test body would be too late.
        SpriteReleaseWindowTest() { m_ReloadSupport = false; }
    };

    // The atlas of the sprite game (walk: the left column, then the
    // right one) with other animations.
    std::string CheckerAtlas(const std::string& animations)
    {
        // Each frame has 8 floats, four corners of u and v. The first frame spans u from 0 to 0.5,
        // the second from 0.5 to 1, and both take the full height, so frame 0 is red above blue
        // and frame 1 green above yellow.
        return "texture: \"/sprites/checker.texturec\" width: 2 height: 2 frame_indices: [0, 1] page_indices: [0, 0] tex_coords: " +
               qeGameSystemTest::FloatBytesText({0, 0, 0, 1, 0.5f, 1, 0.5f, 0, 0.5f, 0, 0.5f, 1, 1, 1, 1, 0}) + " " + animations;
    }

    // A texture set replaced under a live sprite (what resource.set_atlas
    // does), or the sprite's file reloaded to name another set, frees the
    // content the sprite's frame data pointed into. Without reload
    // callbacks the sprite still follows: it draws from the new content,
    // finds its animation again by id (or loses it, logged) and keeps its
    // place in it.
    TEST_F(SpriteReleaseWindowTest, FollowsTheContentThatReplacedItsFrames)
    {
        const std::string walk = "animations { id: \"walk\" width: 16 height: 16 start: 0 end: 2 fps: 2 playback: PLAYBACK_LOOP_FORWARD }";
        // "walk" keeps its name but now covers frame 1 alone, and another animation stands beside
        // it. A sprite that kept an old pointer or frame range would go on showing red, where the
        // new range shows green.
        const std::string walk_back = "animations { id: \"walk\" width: 16 height: 16 start: 1 end: 2 fps: 2 playback: PLAYBACK_LOOP_FORWARD }"
                                      "animations { id: \"left\" width: 16 height: 16 start: 0 end: 1 }";
        const std::string walk_one = "animations { id: \"walk\" width: 16 height: 16 start: 0 end: 1 fps: 2 playback: PLAYBACK_LOOP_FORWARD }";
        const std::string right_only = "animations { id: \"right\" width: 16 height: 16 start: 1 end: 2 playback: PLAYBACK_NONE }";
        // Each case plays a sprite for m_Before seconds, changes what it draws from, and checks
        // the pixel, the animation id and the frame after a zero step. A null m_Log asks for a log
        // without errors.
        struct Case
        {
            const char* m_Name;
            bool        m_ReloadSprite;   // else the set is replaced
            float       m_Before;         // played before the change
            std::string m_NewAnimations;
            const char* m_Pixel;          // at (12, 12) afterwards: the frame's top
            uint64_t    m_Animation;
            uint32_t    m_Frame;
            const char* m_Log;
        };
        // In the third case half a second at 2 fps has brought the sprite to frame 1; the new
        // range has one frame, so it must come back to frame 0 and red. Where the animation is
        // lost, the id becomes 0 and the picture comes from the new set.
        const Case cases[] = {
            {"set replaced", false, 0.0f, walk_back, GREEN, qeHashString64("walk"), 0, 0},
            {"sprite names another set", true, 0.0f, walk_back, GREEN, qeHashString64("walk"), 0, 0},
            {"set loses frames under the cursor", false, 0.5f, walk_one, RED, qeHashString64("walk"), 0, 0},
            {"set loses the animation", false, 0.0f, right_only, GREEN, 0, 0, "since it could not be found"},
            {"sprite names a set without the animation", true, 0.0f, right_only, GREEN, 0, 0, "since it could not be found"},
        };
        intptr_t previous = -1;
        int n = 0;
        for (const Case& tc : cases)
        {
            SCOPED_TRACE(tc.m_Name);
            qeTest::LogCapture log;
            // File names carry the case's number, so a case starts from content that no other case
            // has loaded or replaced.
            std::string set = "/sprites/set" + std::to_string(n) + ".texturesetc";
            std::string other = "/sprites/other" + std::to_string(n) + ".texturesetc";
            std::string sprite = "/sprites/hero" + std::to_string(n++) + ".spritec";
            auto sprite_text = [](const std::string& set_path, const char* animation) {
                return std::string("default_animation: \"") + animation + "\" material: \"/sprites/nearest.materialc\" "
                       "textures { sampler: \"texture_sampler\" texture: \"" + set_path + "\" }";
            };
            WriteTextureSet(set.c_str(), CheckerAtlas(walk));
            WriteSprite(sprite.c_str(), sprite_text(set, "walk"));
            // The sprites of earlier cases stay in the world at the same place. Disabling the last
            // one keeps it from being drawn over the sprite under test.
            if (previous >= 0)
                Sprite(previous)->m_Enabled = 0;
            intptr_t hero = Create(sprite.c_str(), 16.0f, 16.0f);
            ASSERT_GE(hero, 0) << Lines(log);
            previous = hero;
            Update(tc.m_Before);
            std::vector<uint8_t> frame = Frame();
            // Shows that the old content was really drawn before the change. In each case the
            // pixel expected afterwards is the other colour, so a sprite that did not follow
            // fails.
            EXPECT_EQ(tc.m_Before > 0.0f ? GREEN : RED, Pixel(frame, 12, 12));

            if (tc.m_ReloadSprite)
            {
                WriteTextureSet(other.c_str(), CheckerAtlas(tc.m_NewAnimations));
                // The file's default must be in its set; the sprite plays on.
                WriteSprite(sprite.c_str(), sprite_text(other, tc.m_Animation ? "walk" : "right"));
                // The first set is released with the old content: nothing else holds it.
                EXPECT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, sprite.c_str(), 0)) << Lines(log);
                // A count of 0 means that the old set is gone from the factory, so the sprite's
                // next update cannot rely on anything it had pointed to there.
                EXPECT_EQ(0u, qeResource::GetRefCountByHash(m_Factory, qeHashString64(set.c_str())));
            }
            else
            {
                std::string bytes = qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, "texture_set_ydf.proto", "game_system.texture_set",
                                                            CheckerAtlas(tc.m_NewAnimations));
                // The set is replaced from memory; its file keeps the old text.
                EXPECT_EQ(qeResource::RESULT_OK, qeResource::SetResource(m_Factory, qeHashString64(set.c_str()), bytes.data(),
                                                                        (uint32_t)bytes.size()));
            }
            // A zero step makes the sprite follow its content without moving the animation on, so
            // the frame checked is the place it kept.
            Update(0.0f);
            frame = Frame();
            EXPECT_EQ(tc.m_Pixel, Pixel(frame, 12, 12)) << Lines(log);
            EXPECT_EQ(tc.m_Animation, Sprite(hero)->m_AnimationId);
            EXPECT_EQ(tc.m_Frame, Sprite(hero)->m_Flipbook.m_Frame);
            if (tc.m_Log)
                EXPECT_TRUE(log.Contains(tc.m_Log)) << Lines(log);
            else
                EXPECT_FALSE(log.Contains("ERROR:")) << Lines(log);
        }
    }
}

namespace
{
    // Sprites skip following their content while nothing changed, and
    // still follow every change: in each world that holds them, also when
    // they were disabled while it happened.
    TEST_F(SpriteReleaseWindowTest, FollowsChangesInEveryWorldAfterSkippingTheUnchanged)
    {
        qeTest::LogCapture log;
        const std::string walk = "animations { id: \"walk\" width: 16 height: 16 start: 0 end: 2 fps: 2 playback: PLAYBACK_LOOP_FORWARD }";
        const std::string right_only = "animations { id: \"right\" width: 16 height: 16 start: 1 end: 2 playback: PLAYBACK_NONE }";
        WriteTextureSet("/sprites/shared.texturesetc", CheckerAtlas(walk));
        WriteSprite("/sprites/shared.spritec", "default_animation: \"walk\" material: \"/sprites/nearest.materialc\" "
                                               "textures { sampler: \"texture_sampler\" texture: \"/sprites/shared.texturesetc\" }");
        intptr_t active = Create("/sprites/shared.spritec", 16.0f, 16.0f);
        intptr_t idle = Create("/sprites/shared.spritec", 16.0f, 16.0f);
        ASSERT_GE(idle, 0) << Lines(log);
        // A second world with a sprite of the same file.
        void* other_world = 0;
        std::vector<uintptr_t> other_components;
        ASSERT_TRUE(qeGameSystemTest::NewComponentWorld(m_Type, &m_SpriteContext, 0xFFFFFFFF, &other_world));
        // Create, Update and Sprite work on m_World and m_Components, so exchanging the two points
        // all of them at the other world. The second exchange puts the first world back.
        // m_Resources is not exchanged, so TearDown releases the references of both worlds.
        auto in_other_world = [&](const std::function<void()>& action) {
            std::swap(m_World, other_world);
            std::swap(m_Components, other_components);
            action();
            std::swap(m_World, other_world);
            std::swap(m_Components, other_components);
        };
        intptr_t other = -1;
        in_other_world([&] { other = Create("/sprites/shared.spritec", 16.0f, 16.0f); });
        ASSERT_GE(other, 0) << Lines(log);
        const uint64_t walk_id = qeHashString64("walk");
        // Not a plain read: it runs an update in the second world first. That world therefore
        // notices a change when this is called and not before.
        auto other_animation = [&] {
            uint64_t id = 0;
            in_other_world([&] {
                Update(0.0f);
                id = Sprite(other)->m_AnimationId;
            });
            return id;
        };

        Update(0.0f);
        EXPECT_EQ(walk_id, other_animation());
        uint64_t stamp = Sprite(active)->m_ContentStamp;
        EXPECT_EQ(1u, Sprite(active)->m_ContentFollowed);
        // Nothing changed between the two updates, so the stamp must stay as it was and the sprite
        // still count as following its content.
        Update(0.0f);
        EXPECT_EQ(stamp, Sprite(active)->m_ContentStamp);
        EXPECT_EQ(1u, Sprite(active)->m_ContentFollowed);

        // The set loses the animation while one sprite is disabled.
        Sprite(idle)->m_Enabled = 0;
        std::string bytes = qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, "texture_set_ydf.proto", "game_system.texture_set", CheckerAtlas(right_only));
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::SetResource(m_Factory, qeHashString64("/sprites/shared.texturesetc"), bytes.data(),
                                                                 (uint32_t)bytes.size()));
        // Updates the first world alone; the second learns of the change in the last step.
        Update(0.0f);
        EXPECT_NE(stamp, Sprite(active)->m_ContentStamp);
        EXPECT_EQ(0u, Sprite(active)->m_AnimationId);
        EXPECT_EQ(walk_id, Sprite(idle)->m_AnimationId);   // not updated while disabled
        Sprite(idle)->m_Enabled = 1;
        // The first world has already followed the change once for its active sprite. Following
        // has to be tracked for each sprite, or this one would be skipped after it comes back.
        Update(0.0f);
        EXPECT_EQ(0u, Sprite(idle)->m_AnimationId);
        // The second world had no update since the set was replaced, and the update inside this
        // call must still notice it: one world's following does not use the change up for the
        // other.
        EXPECT_EQ(0u, other_animation());
        EXPECT_TRUE(log.Contains("since it could not be found")) << Lines(log);
        // TearDown knows m_World alone, so this world is deleted here, while the resources its
        // sprite uses are still held.
        qeGameSystemTest::DeleteComponentWorld(m_Type, &m_SpriteContext, other_world, other_components);
    }
}

namespace
{
    // A message kept after its dispatch: the id and the payload bytes as they arrived.
    struct Received
    {
        uint64_t             m_Id;
        std::vector<uint8_t> m_Data;
    };

    // The dispatch callback. It copies the payload, because the tests look at it after Dispatch
    // has returned and the message itself is then no longer theirs to read.
    void Collect(qeMessage::Message* message, void* user_ptr)
    {
        Received received;
        received.m_Id = message->m_Id;
        received.m_Data.assign(message->m_Data, message->m_Data + message->m_DataSize);
        ((std::vector<Received>*)user_ptr)->push_back(received);
    }

    // A collection with a once-animation sprite (2 frames at 4 fps) and a
    // listener whose messages arrive at a socket of the test's own. The
    // sprite advances by each update's dt and posts "animation_done" to
    // the listener of the last "play_animation"; a listener replaced while
    // its callback was pending is told to release it.
    TEST_F(SpriteWindowTest, CollectionPlaysAndReportsTheEnd)
    {
        qeTest::LogCapture log;
        qeGameObject::HRegister reg = 0;
        qeGameObject::HCollection collection = 0;
        ASSERT_NO_FATAL_FAILURE(NewHeroCollection(log, &reg, &collection));
        // An object without a prototype, so it has no components. It gives the listener's path a
        // real object, while the answers go to the inbox below.
        qeGameObject::HInstance listener = qeGameObject::CreateInstance(collection, 0);
        ASSERT_EQ(qeGameObject::RESULT_OK, qeGameObject::SetIdentifier(collection, listener, "/listener"));
        EXPECT_TRUE(qeGameObject::Init(collection));

        qeMessage::HSocket inbox = 0;
        ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::CreateSocket("sprite_test_inbox", &inbox));
        // The sender's socket is the test's inbox and not the collection's, so whatever the sprite
        // sends back to its listener lands where the test can read it.
        qeMessage::URL listener_url = {inbox, 0, qeHashString64("/listener"), qeHashString64("script")};
        qeMessage::URL sprite_url = {qeGameObject::GetCollectionSocket(collection), 0, qeHashString64("/hero"), qeHashString64("sprite")};
        // The reference is a plain number to the sprite, which stores it and sends it back.
        // Different numbers let the test tell which request an answer belongs to.
        auto play = [&](uint32_t function_ref) {
            qeGameSystemYDF::PlayAnimation message = {qeHashString64("once"), 0.0f, 1.0f};
            ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::Post(&listener_url, &sprite_url, qeGameSystemYDF::PlayAnimation::m_YDFDescriptor->m_NameHash,
                                                            0, function_ref, qeGameSystemYDF::PlayAnimation::m_YDFDescriptor, &message,
                                                            sizeof(message), 0));
        };
        auto update = [&](float dt) {
            qeGameObject::UpdateContext context;
            context.m_DT = dt;
            EXPECT_TRUE(qeGameObject::Update(collection, &context)) << Lines(log);
        };
        std::vector<Received> received;

        play(7);
        update(0.0f);
        play(8);   // replaces listener reference 7 before the end
        update(0.0f);
        // After the two plays one message has arrived, and it concerns the first: reference 7 is
        // to be released without having been called, while 8 is now pending.
        qeMessage::Dispatch(inbox, Collect, &received);
        ASSERT_EQ(1u, received.size());
        EXPECT_EQ(qeGameObjectYDF::ScriptUnrefMessage::m_YDFDescriptor->m_NameHash, received[0].m_Id);
        qeGameObjectYDF::ScriptUnrefMessage unref;
        ASSERT_GE(received[0].m_Data.size(), sizeof(unref));
        // The payload is a byte vector, so the record is copied out of it after the size has been
        // checked, and not read through a cast pointer.
        memcpy(&unref, received[0].m_Data.data(), sizeof(unref));
        EXPECT_EQ(7u, unref.m_Reference);
        received.clear();

        update(0.25f);   // frame 1 of 2, not done
        qeMessage::Dispatch(inbox, Collect, &received);
        EXPECT_TRUE(received.empty());
        update(0.25f);   // the end: the last frame stays, "animation_done" with current_tile 2
        qeMessage::Dispatch(inbox, Collect, &received);
        ASSERT_EQ(1u, received.size());
        EXPECT_EQ(qeGameObjectYDF::ScriptMessage::m_YDFDescriptor->m_NameHash, received[0].m_Id);
        // The answer to a callback is wrapped: the message is a ScriptMessage whose hash names the
        // real type, and the AnimationDone bytes follow right behind the envelope.
        qeGameObjectYDF::ScriptMessage envelope;
        ASSERT_GE(received[0].m_Data.size(), sizeof(envelope));
        memcpy(&envelope, received[0].m_Data.data(), sizeof(envelope));
        EXPECT_EQ(qeGameSystemYDF::AnimationDone::m_YDFDescriptor->m_NameHash, envelope.m_DescriptorHash);
        EXPECT_EQ(8u, envelope.m_Function);
        // The callback is used once, so the listener is told to release it with the call. No
        // separate release message follows, as the count of 1 shows.
        EXPECT_TRUE(envelope.m_UnrefFunction);
        qeGameSystemYDF::AnimationDone* done = 0;
        // LoadMessage makes its own copy, which FreeMessage has to give back further down.
        ASSERT_EQ(qeYDF::RESULT_OK, qeYDF::LoadMessage(received[0].m_Data.data() + sizeof(envelope), envelope.m_PayloadSize, &done));
        EXPECT_EQ(2u, done->m_CurrentTile);
        EXPECT_EQ(qeHashString64("once"), done->m_Id);
        qeYDF::FreeMessage(done);
        received.clear();
        update(0.25f);   // once only
        qeMessage::Dispatch(inbox, Collect, &received);
        EXPECT_TRUE(received.empty());
        EXPECT_FALSE(log.Contains("ERROR:")) << Lines(log);

        qeMessage::DestroySocket(inbox);
        // The collection was built over the register, so it goes first. Deleting it also drops the
        // prototypes and sprites it loaded, which TearDown's count depends on.
        qeGameObject::DeleteCollection(collection);
        qeGameObject::DeleteRegister(reg);
    }

    // Requests that carry a callback (as sprite.play_flipbook and sound.play
    // post them): one the sprite plays keeps its callback until
    // "animation_done", one it refuses (an animation its texture set lacks)
    // or does not know gives it back to the listener at once.
    TEST_F(SpriteWindowTest, RefusedRequestsGiveTheirCallbacksBack)
    {
        qeTest::LogCapture log;
        qeGameObject::HRegister reg = 0;
        qeGameObject::HCollection collection = 0;
        ASSERT_NO_FATAL_FAILURE(NewHeroCollection(log, &reg, &collection));
        EXPECT_TRUE(qeGameObject::Init(collection));
        qeMessage::HSocket inbox = 0;
        ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::CreateSocket("sprite_test_inbox", &inbox));
        qeMessage::URL listener_url = {inbox, 0, qeHashString64("/listener"), qeHashString64("script")};
        qeMessage::URL sprite_url = {qeGameObject::GetCollectionSocket(collection), 0, qeHashString64("/hero"), qeHashString64("sprite")};

        // The case that plays comes last, since its callback stays pending and a later play would
        // have it released.
        struct Case
        {
            const char* m_Name;
            uint64_t    m_MessageId;   // play_animation of m_Animation, or another message
            const char* m_Animation;
            bool        m_GivenBack;
        } cases[] = {
            {"an animation the texture set lacks", qeGameSystemYDF::PlayAnimation::m_YDFDescriptor->m_NameHash, "missing", true},
            {"a message sprites do not know", qeHashString64("play_sound"), "once", true},
            {"an animation it plays", qeGameSystemYDF::PlayAnimation::m_YDFDescriptor->m_NameHash, "once", false},
        };
        uint32_t reference = 7;
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Name);
            qeGameSystemYDF::PlayAnimation message = {qeHashString64(c.m_Animation), 0.0f, 1.0f};
            const qeYDF::MessageDescriptor* descriptor = qeGameSystemYDF::PlayAnimation::m_YDFDescriptor;
            // A message the sprite does not know travels without a descriptor. Its bytes are still
            // laid out as a PlayAnimation, which does not matter, as the sprite goes by the id.
            if (c.m_MessageId != descriptor->m_NameHash)
                descriptor = 0;
            // The last argument is what the playing test above left at 0: a function tied to the
            // message that gives the callback back when the request was not taken on.
            ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::Post(&listener_url, &sprite_url, c.m_MessageId, 0, reference, descriptor, &message,
                                                            sizeof(message), qeGameObject::ReleaseRequestCallback));
            qeGameObject::UpdateContext context;
            context.m_DT = 0.0f;
            EXPECT_TRUE(qeGameObject::Update(collection, &context)) << Lines(log);
            std::vector<Received> received;
            qeMessage::Dispatch(inbox, Collect, &received);
            // A step of 0 seconds cannot end an animation, so the accepted request has nothing to
            // report yet. A message here would mean that its callback was released too early.
            ASSERT_EQ(c.m_GivenBack ? 1u : 0u, received.size());
            if (c.m_GivenBack)
            {
                EXPECT_EQ(qeGameObjectYDF::ScriptUnrefMessage::m_YDFDescriptor->m_NameHash, received[0].m_Id);
                qeGameObjectYDF::ScriptUnrefMessage unref;
                ASSERT_GE(received[0].m_Data.size(), sizeof(unref));
                memcpy(&unref, received[0].m_Data.data(), sizeof(unref));
                EXPECT_EQ(reference, unref.m_Reference);
            }
            // A fresh reference for each case, so a release that belongs to an earlier request
            // cannot pass for this one's.
            ++reference;
        }
        qeMessage::DestroySocket(inbox);
        qeGameObject::DeleteCollection(collection);
        qeGameObject::DeleteRegister(reg);
    }
}

namespace
{
    using qeGameObject::PropertyResult;
    using qeGameObject::PropertyVariant;

    // Property access as the game-object system makes it (the "go" module's get and set).
    class SpritePropertyTest : public SpriteWindowTest
    {
    protected:
        // No option, or the key of a sampler.
        static qeGameObject::PropertyOptions KeyOptions(uint64_t key)
        {
            // A key of 0 is taken as "no key" and leaves the options empty.
            qeGameObject::PropertyOptions options = {};
            if (key)
            {
                options.m_Options[0].m_Value = key;
                options.m_Options[0].m_Flags = qeGameObject::PROPERTY_OPTION_FLAG_KEY;
                options.m_OptionsCount = 1;
            }
            return options;
        }

        // Calls the type's setter directly, for the sprite in the current world. The params point
        // at locals, which is enough because the value is taken within the call.
        PropertyResult Set(intptr_t sprite, const char* name, const PropertyVariant& value, uint64_t key = 0)
        {
            qeGameObject::PropertyOptions options = KeyOptions(key);
            uintptr_t word = (uintptr_t)sprite;
            qeGameObject::SetPropertyParams params;
            memset((void*)&params, 0, sizeof(params));
            params.m_Context = &m_SpriteContext;
            params.m_World = m_World;
            params.m_PropertyId = qeHashString64(name);
            params.m_UserData = &word;
            params.m_Value = value;
            params.m_Options = &options;
            return m_Type.m_SetPropertyFunction(&params);
        }

        // The counterpart of Set. The value is meaningful when the result is OK, so the tests
        // check the result first.
        PropertyResult Get(intptr_t sprite, const char* name, PropertyVariant* out_value, uint64_t key = 0)
        {
            qeGameObject::PropertyOptions options = KeyOptions(key);
            uintptr_t word = (uintptr_t)sprite;
            qeGameObject::GetPropertyParams params;
            memset((void*)&params, 0, sizeof(params));
            params.m_Context = &m_SpriteContext;
            params.m_World = m_World;
            params.m_PropertyId = qeHashString64(name);
            params.m_UserData = &word;
            params.m_Options = &options;
            qeGameObject::PropertyValue value;
            PropertyResult result = m_Type.m_GetPropertyFunction(&params, &value);
            *out_value = value.m_Variant;
            return result;
        }
    };

    // Setting an image or a material follows the content they choose at
    // the next update, however long ago the sprite last followed it.
    TEST_F(SpritePropertyTest, OverridesAreFollowedAtTheNextUpdate)
    {
        qeTest::LogCapture log;
        intptr_t walker = Create("/sprites/walk.spritec", 16.0f, 16.0f);
        ASSERT_GE(walker, 0) << Lines(log);
        // The set has a "walk" like the atlas, so the sprite keeps its animation, but with one
        // frame and a size of 8, so it is clearly different content.
        WriteTextureSet("/sprites/other.texturesetc", "texture: \"/sprites/checker.texturec\" width: 2 height: 2 "
                                                      "animations { id: \"walk\" width: 8 height: 8 start: 0 end: 1 } "
                                                      "frame_indices: [1] page_indices: [0] tex_coords: " +
                                                          qeGameSystemTest::FloatBytesText({0, 0, 0, 1, 0.5f, 1, 0.5f, 0, 0.5f, 0, 0.5f, 1, 1, 1, 1, 0}));
        void* loaded = 0;
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/sprites/other.texturesetc", &loaded)) << Lines(log);
        m_Resources.push_back(loaded);
        // The first update follows the content; the second is one in which nothing changed. The
        // overrides below must get through to a sprite in that settled state.
        Update(0.0f);
        Update(0.0f);
        struct Step
        {
            const char* m_Property;
            const char* m_Value;
        };
        // The material is the one the sprite already has, so this step changes no texture set,
        // while the two image steps do.
        const Step steps[] = {
            {"image", "/sprites/other.texturesetc"},
            {"material", "/sprites/nearest.materialc"},
            {"image", "/sprites/atlas.texturesetc"},
        };
        for (const Step& step : steps)
        {
            SCOPED_TRACE(step.m_Property);
            SCOPED_TRACE(step.m_Value);
            uint64_t stamp = Sprite(walker)->m_ContentStamp;
            // Kept as a number because it is compared and not followed; the set it names may no
            // longer be in use after the property is set.
            uint64_t set_before = (uint64_t)(uintptr_t)GetSpriteTextureSet(Sprite(walker), 0);
            ASSERT_EQ(qeGameObject::PROPERTY_RESULT_OK, Set(walker, step.m_Property, PropertyVariant::FromHash(qeHashString64(step.m_Value))));
            // Setting a property clears the mark at once, and the next update does the following.
            EXPECT_EQ(0u, Sprite(walker)->m_ContentFollowed);
            Update(0.0f);
            EXPECT_EQ(1u, Sprite(walker)->m_ContentFollowed);
            bool set_changed = (uint64_t)(uintptr_t)GetSpriteTextureSet(Sprite(walker), 0) != set_before;
            // Checks both directions: a new set must bring a new stamp, and a step that leaves the
            // set alone must not.
            EXPECT_EQ(set_changed, stamp != Sprite(walker)->m_ContentStamp);
        }
        EXPECT_FALSE(log.Contains("ERROR:")) << Lines(log);
    }

    // What each property takes and refuses, on a sprite sized by its
    // frames and on one sized by hand.
    TEST_F(SpritePropertyTest, SetsAndRefusals)
    {
        qeTest::LogCapture log;
        // The second sprite has a size of its own and borders of 4 on each side, so the cases can
        // set what an automatic size refuses.
        WriteSprite("/sprites/manual.spritec", "default_animation: \"walk\" size_mode: SIZE_MODE_MANUAL size { x: 20 y: 20 z: 0 w: 0 } "
                                               "slice9 { x: 4 y: 4 z: 4 w: 4 } " + ATLAS_SLOT);
        intptr_t walker = Create("/sprites/walk.spritec", 16.0f, 16.0f);
        intptr_t manual = Create("/sprites/manual.spritec", 16.0f, 16.0f);
        ASSERT_GE(walker, 0) << Lines(log);
        ASSERT_GE(manual, 0) << Lines(log);
        Update(0.0f);

        const PropertyVariant v3 = PropertyVariant::FromVector3(qeVMath::Vector3(30.0f, 40.0f, 1.0f));
        // 8 + 0 - 8 + 0 = 0, a set of borders that adds up to none.
        const PropertyVariant v4 = PropertyVariant::FromVector4(qeVMath::Vector4(8.0f, 0.0f, -8.0f, 0.0f));
        const PropertyVariant hash = PropertyVariant::FromHash(qeHashString64("walk"));
        const PropertyVariant two = PropertyVariant::FromNumber(2.0);
        struct Case
        {
            const char*     m_Name;
            bool            m_Manual;
            PropertyVariant m_Value;
            PropertyResult  m_Result;
        };
        // The rows share two sprites and run in order, so accepted values stay for the checks
        // after the loop. Refusals come in different kinds: an automatic size cannot be set, a
        // hash is not a number or a vector, some values can just be read, and a resource or name
        // may not exist.
        const Case cases[] = {
            {"size", false, v3, qeGameObject::PROPERTY_RESULT_UNSUPPORTED_OPERATION},
            {"size.x", false, two, qeGameObject::PROPERTY_RESULT_UNSUPPORTED_OPERATION},
            {"slice", false, v4, qeGameObject::PROPERTY_RESULT_UNSUPPORTED_OPERATION},
            {"size", true, v3, qeGameObject::PROPERTY_RESULT_OK},
            {"scale.y", false, two, qeGameObject::PROPERTY_RESULT_OK},
            {"cursor", false, hash, qeGameObject::PROPERTY_RESULT_TYPE_MISMATCH},
            {"playback_rate", false, hash, qeGameObject::PROPERTY_RESULT_TYPE_MISMATCH},
            {"scale", false, hash, qeGameObject::PROPERTY_RESULT_TYPE_MISMATCH},
            {"animation", false, hash, qeGameObject::PROPERTY_RESULT_READ_ONLY},
            {"frame_count", false, two, qeGameObject::PROPERTY_RESULT_READ_ONLY},
            {"material", false, PropertyVariant::FromHash(qeHashString64("/sprites/none.materialc")),
             qeGameObject::PROPERTY_RESULT_RESOURCE_NOT_FOUND},
            {"image", false, PropertyVariant::FromHash(qeHashString64("/sprites/none.texturesetc")),
             qeGameObject::PROPERTY_RESULT_RESOURCE_NOT_FOUND},
            {"no_such_property", false, two, qeGameObject::PROPERTY_RESULT_NOT_FOUND},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Name);
            EXPECT_EQ(c.m_Result, Set(c.m_Manual ? manual : walker, c.m_Name, c.m_Value));
        }
        // The refused rows must have left no trace: the size is still 16 and the animation still
        // "walk", while the two accepted rows show 30 and 2.
        EXPECT_EQ(16.0f, Sprite(walker)->m_Size.x);
        EXPECT_EQ(30.0f, Sprite(manual)->m_Size.x);
        EXPECT_EQ(2.0f, Sprite(walker)->m_Scale.y);
        EXPECT_EQ(qeHashString64("walk"), Sprite(walker)->m_AnimationId);

        // Borders that sum to 0 stop slice-9 drawing.
        EXPECT_EQ(1u, Sprite(manual)->m_UseSlice9);
        EXPECT_EQ(qeGameObject::PROPERTY_RESULT_OK, Set(manual, "slice", v4));
        EXPECT_EQ(0u, Sprite(manual)->m_UseSlice9);
        PropertyVariant value;
        EXPECT_EQ(qeGameObject::PROPERTY_RESULT_OK, Get(manual, "slice.z", &value));
        // The borders are kept as they were given even though they no longer slice the sprite, so
        // a script reads back what it set.
        EXPECT_EQ(-8.0, value.m_Number);

        // A negative rate reads back as set and holds the frame.
        EXPECT_EQ(qeGameObject::PROPERTY_RESULT_OK, Set(walker, "playback_rate", PropertyVariant::FromNumber(-1.0)));
        EXPECT_EQ(qeGameObject::PROPERTY_RESULT_OK, Get(walker, "playback_rate", &value));
        EXPECT_EQ(-1.0, value.m_Number);
        // At the normal rate half a second at 2 fps would reach frame 1.
        Update(0.5f);
        EXPECT_EQ(0u, Sprite(walker)->m_Flipbook.m_Frame);
        EXPECT_EQ(qeGameObject::PROPERTY_RESULT_OK, Set(walker, "playback_rate", two));
        // 0.25 s * 2 fps * 2 = 1 frame, so the hold ends as soon as the rate is positive again.
        Update(0.25f);   // 2 fps at rate 2: one frame
        EXPECT_EQ(1u, Sprite(walker)->m_Flipbook.m_Frame);

        EXPECT_EQ(qeGameObject::PROPERTY_RESULT_OK, Set(walker, "cursor", PropertyVariant::FromNumber(0.25)));
        EXPECT_EQ(qeGameObject::PROPERTY_RESULT_OK, Get(walker, "cursor", &value));
        EXPECT_FLOAT_EQ(0.25f, (float)value.m_Number);
        EXPECT_EQ(qeGameObject::PROPERTY_RESULT_OK, Get(walker, "frame_count", &value));
        EXPECT_EQ(2.0, value.m_Number);
        EXPECT_EQ(qeGameObject::PROPERTY_RESULT_OK, Get(walker, "animation", &value));
        EXPECT_EQ(qeGameObject::PROPERTY_TYPE_HASH, value.m_Type);
        EXPECT_EQ(qeHashString64("walk"), value.m_Hash);
        // This is the picture inside the texture set; the set itself is read as "image".
        EXPECT_EQ(qeGameObject::PROPERTY_RESULT_OK, Get(walker, "texture0", &value));
        EXPECT_EQ(qeHashString64("/sprites/checker.texturec"), value.m_Hash);
        EXPECT_FALSE(log.Contains("ERROR:")) << Lines(log);
    }

    // Material and image overrides: the wrong type of resource is refused,
    // a texture set without the current animation plays its first one
    // from the current cursor, and a sampler key the material lacks fails.
    TEST_F(SpritePropertyTest, MaterialAndImageOverrides)
    {
        qeTest::LogCapture log;
        // Lacks "walk" and has "jump" with the same number of frames but a size of 8, so the
        // switch shows in the id and in the size.
        WriteTextureSet("/sprites/other.texturesetc",
                        "texture: \"/sprites/checker.texturec\" width: 2 height: 2 "
                        "animations { id: \"jump\" width: 8 height: 8 start: 0 end: 2 fps: 2 playback: PLAYBACK_LOOP_FORWARD } "
                        "frame_indices: [0, 1] page_indices: [0, 0] "
                        "tex_coords: " + qeGameSystemTest::FloatBytesText({0, 0, 0, 1, 0.5f, 1, 0.5f, 0, 0.5f, 0, 0.5f, 1, 1, 1, 1, 0}));
        // Scripts name resources their collection loaded already.
        void* loaded = 0;
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/sprites/other.texturesetc", &loaded)) << Lines(log);
        m_Resources.push_back(loaded);
        // Two sprites of one file: the first is set without a key, the second by sampler key, so
        // neither sees the overrides of the other.
        intptr_t walker = Create("/sprites/walk.spritec", 16.0f, 16.0f);
        intptr_t keyed = Create("/sprites/walk.spritec", 16.0f, 16.0f);
        ASSERT_GE(keyed, 0) << Lines(log);
        Update(0.0f);
        const uint64_t atlas = qeHashString64("/sprites/atlas.texturesetc");
        const uint64_t other = qeHashString64("/sprites/other.texturesetc");
        const uint64_t material = qeHashString64("/sprites/nearest.materialc");

        PropertyVariant value;
        EXPECT_EQ(qeGameObject::PROPERTY_RESULT_OK, Get(walker, "material", &value));
        EXPECT_EQ(material, value.m_Hash);
        // A texture set is no material, a number names no resource: nothing changes.
        EXPECT_NE(qeGameObject::PROPERTY_RESULT_OK, Set(walker, "material", PropertyVariant::FromHash(atlas)));
        EXPECT_NE(qeGameObject::PROPERTY_RESULT_OK, Set(walker, "image", PropertyVariant::FromHash(material)));
        EXPECT_NE(qeGameObject::PROPERTY_RESULT_OK, Set(walker, "image", PropertyVariant::FromNumber(3.0)));
        EXPECT_EQ(qeGameObject::PROPERTY_RESULT_OK, Get(walker, "image", &value));
        EXPECT_EQ(atlas, value.m_Hash);
        EXPECT_EQ(qeGameObject::PROPERTY_RESULT_OK, Set(walker, "material", PropertyVariant::FromHash(material)));
        EXPECT_EQ(qeGameObject::PROPERTY_RESULT_OK, Get(walker, "material", &value));
        EXPECT_EQ(material, value.m_Hash);

        // Halfway through an animation of 2 frames is 0.5 * 2 = 1, so "jump" has to begin at frame
        // 1. The checks follow without an update: id, frame and size change with the property
        // itself.
        EXPECT_EQ(qeGameObject::PROPERTY_RESULT_OK, Set(walker, "cursor", PropertyVariant::FromNumber(0.5)));
        EXPECT_EQ(qeGameObject::PROPERTY_RESULT_OK, Set(walker, "image", PropertyVariant::FromHash(other)));
        EXPECT_EQ(qeHashString64("jump"), Sprite(walker)->m_AnimationId);
        EXPECT_EQ(1u, Sprite(walker)->m_Flipbook.m_Frame);   // from the middle
        EXPECT_EQ(8.0f, Sprite(walker)->m_Size.x);
        EXPECT_EQ(qeGameObject::PROPERTY_RESULT_OK, Get(walker, "image", &value));
        EXPECT_EQ(other, value.m_Hash);
        EXPECT_EQ(qeGameObject::PROPERTY_RESULT_OK, Get(walker, "image", &value, qeHashString64("texture_sampler")));
        EXPECT_EQ(other, value.m_Hash);
        // Back to a set that has the animation again: it goes on from the cursor.
        EXPECT_EQ(qeGameObject::PROPERTY_RESULT_OK, Set(walker, "image", PropertyVariant::FromHash(atlas)));
        EXPECT_EQ(qeHashString64("walk"), Sprite(walker)->m_AnimationId);
        EXPECT_EQ(16.0f, Sprite(walker)->m_Size.x);

        // An unknown key reads the first texture set, and cannot be set.
        EXPECT_EQ(qeGameObject::PROPERTY_RESULT_OK, Get(keyed, "image", &value, qeHashString64("nope")));
        EXPECT_EQ(atlas, value.m_Hash);
        EXPECT_EQ(qeGameObject::PROPERTY_RESULT_NOT_FOUND, Set(keyed, "image", PropertyVariant::FromHash(other), qeHashString64("nope")));
        // Even the refused set has made the sprite's override record. It has one slot, named after
        // the material's sampler, and the null texture set in it means that nothing is overridden,
        // so the file's set still applies.
        ASSERT_NE(nullptr, Sprite(keyed)->m_Overrides);
        ASSERT_EQ(1u, Sprite(keyed)->m_Overrides->m_NumTextures);
        EXPECT_EQ(qeHashString64("texture_sampler"), Sprite(keyed)->m_Overrides->m_Textures[0].m_SamplerNameHash);
        EXPECT_EQ(nullptr, Sprite(keyed)->m_Overrides->m_Textures[0].m_TextureSet);
        // With a sampler the material does have, the same value is accepted and fills that slot.
        EXPECT_EQ(qeGameObject::PROPERTY_RESULT_OK, Set(keyed, "image", PropertyVariant::FromHash(other), qeHashString64("texture_sampler")));
        EXPECT_EQ(qeHashString64("jump"), Sprite(keyed)->m_AnimationId);
        std::vector<uint8_t> frame = Frame();
        EXPECT_FALSE(frame.empty());
        EXPECT_FALSE(log.Contains("ERROR:")) << Lines(log);
    }
}

namespace
{
    // The game-object system's property path (what "go.get" and "go.set"
    // call) reaches the sprite by its component id.
    TEST_F(SpriteWindowTest, PropertiesThroughTheGameObject)
    {
        qeTest::LogCapture log;
        qeGameObject::HRegister reg = 0;
        ASSERT_NO_FATAL_FAILURE(NewSpriteRegister(&reg));
        qeTest::WriteFile(m_Dir / "/sprites/walker.goc", "sprite /sprites/walk.spritec\n");
        qeGameObject::HCollection collection = qeGameObject::NewCollection("main", m_Factory, reg, 64, 0, 0);
        ASSERT_NE(0u, collection);
        qeGameObject::HInstance walker = qeGameObject::CreateInstance(collection, "/sprites/walker.goc");
        ASSERT_NE(0u, walker) << Lines(log);
        EXPECT_TRUE(qeGameObject::Init(collection));

        const uint64_t sprite = qeHashString64("sprite");
        // No options, which is what a script call without a key amounts to.
        qeGameObject::PropertyOptions none = {};
        struct Case
        {
            const char*                   m_Name;
            qeGameObject::PropertyVariant m_Value;
            qeGameObject::PropertyResult  m_Result;
        };
        // The results match those of direct calls to the sprite's callbacks, so the path through
        // the game object must pass them on unchanged and not turn them into a general failure.
        const Case cases[] = {
            {"size", qeGameObject::PropertyVariant::FromVector3(qeVMath::Vector3(1.0f)), qeGameObject::PROPERTY_RESULT_UNSUPPORTED_OPERATION},
            {"animation", qeGameObject::PropertyVariant::FromHash(qeHashString64("right")), qeGameObject::PROPERTY_RESULT_READ_ONLY},
            {"frame_count", qeGameObject::PropertyVariant::FromNumber(1.0), qeGameObject::PROPERTY_RESULT_READ_ONLY},
            {"cursor", qeGameObject::PropertyVariant::FromHash(qeHashString64("walk")), qeGameObject::PROPERTY_RESULT_TYPE_MISMATCH},
            {"playback_rate", qeGameObject::PropertyVariant::FromNumber(-1.0), qeGameObject::PROPERTY_RESULT_OK},
            {"scale.x", qeGameObject::PropertyVariant::FromNumber(3.0), qeGameObject::PROPERTY_RESULT_OK},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Name);
            EXPECT_EQ(c.m_Result, qeGameObject::SetProperty(walker, sprite, qeHashString64(c.m_Name), none, c.m_Value));
        }
        qeGameObject::PropertyValue value;
        EXPECT_EQ(qeGameObject::PROPERTY_RESULT_OK, qeGameObject::GetProperty(walker, sprite, qeHashString64("playback_rate"), none, value));
        EXPECT_EQ(-1.0, value.m_Variant.m_Number);
        EXPECT_EQ(qeGameObject::PROPERTY_RESULT_OK, qeGameObject::GetProperty(walker, sprite, qeHashString64("scale"), none, value));
        // "scale.x" was set as a single number and is read back here as part of the whole vector.
        EXPECT_EQ(3.0f, value.m_Variant.m_V4[0]);
        EXPECT_EQ(qeGameObject::PROPERTY_RESULT_OK, qeGameObject::GetProperty(walker, sprite, qeHashString64("animation"), none, value));
        EXPECT_EQ(qeHashString64("walk"), value.m_Variant.m_Hash);
        EXPECT_FALSE(log.Contains("ERROR:")) << Lines(log);

        qeGameObject::DeleteCollection(collection);
        qeGameObject::DeleteRegister(reg);
    }
}

namespace
{
    // Tile maps drawn through the same render script: 1 x 1 tiles over the
    // checker, each tile sampling one texel's centre.
    class TileMapWindowTest : public SpriteWindowTest
    {
    protected:
        // Writes a tile set and a tile map into the temporary game and hooks the tile world into
        // Frame. The tile world itself is left to the tests, since they choose its tile limit.
        void SetUp() override
        {
            SpriteWindowTest::SetUp();
            if (IsSkipped() || HasFatalFailure())
                return;
            std::vector<float> uvs;
            // The middles of the four texels of a 2 x 2 picture. A tile's four corners get the
            // same point, so the whole tile has one colour and no neighbouring texel can bleed in.
            const float centres[4][2] = { { 0.25f, 0.25f }, { 0.75f, 0.25f }, { 0.25f, 0.75f }, { 0.75f, 0.75f } };
            for (const auto& centre : centres)
                for (int corner = 0; corner < 4; ++corner)
                    uvs.insert(uvs.end(), centre, centre + 2);
            WriteTextureSet("/sprites/tiles.texturesetc", "texture: \"/sprites/checker.texturec\" tile_width: 1 tile_height: 1 "
                                                          "tile_count: 4 tex_coords: " + qeGameSystemTest::FloatBytesText(uvs));
            // Cells 4..27 x 4..27 of tile 0, and one far off screen at x 40
            // (a second region column, culled).
            std::string cells;
            // 24 * 24 = 576 cells of one unit, each a pixel in the 32 x 32 window, with a margin
            // of 4 pixels around them.
            for (int y = 4; y < 28; ++y)
                for (int x = 4; x < 28; ++x)
                    cells += "cell { x: " + std::to_string(x) + " y: " + std::to_string(y) + " tile: 0 } ";
            std::string text = "tile_set: \"/sprites/tiles.texturesetc\" material: \"/builtins/materials/tile_map.materialc\" "
                               "layers { id: \"a\" z: 0 " + cells + "cell { x: 40 y: 4 tile: 1 } }";
            qeTest::WriteFile(m_Dir / "/sprites/map.tilemapc",
                              qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, "tile_map_ydf.proto", "game_system.tile_grid", text));
            NewWorld();   // an empty sprite world: Frame renders it too
            // Runs inside Frame, so the tiles are drawn by the same script as the sprites. A test
            // may call Frame before it makes a tile world, hence the check.
            m_ExtraRender = [this]() {
                if (!m_TileWorld)
                    return;
                qeGameObject::RenderComponentsParams params = {0, m_TileWorld, &m_TileContext};
                m_TileType.m_RenderFunction(&params);
            };
        }

        void TearDown() override
        {
            // The base releases the tile map's resource and deletes the factory, so the tile world
            // has to go before it.
            qeGameSystemTest::DeleteComponentWorld(m_TileType, &m_TileContext, m_TileWorld, m_Tiles);
            SpriteWindowTest::TearDown();
        }

        // Makes the component type and a world for at most max_tiles tiles. The limit goes into
        // the context first, because the world is made from it, so it cannot be changed for a
        // world that exists.
        void NewTileWorld(uint32_t max_tiles)
        {
            m_TileContext.m_RenderContext = m_Render;
            m_TileContext.m_MaxTileMapCount = DEFAULT_MAX_TILE_MAP_COUNT;
            m_TileContext.m_MaxTileCount = max_tiles;
            memset((void*)&m_TileType, 0, sizeof(m_TileType));
            SetupTileGridComponentType(&m_TileType, &m_TileContext);
            ASSERT_TRUE(qeGameSystemTest::NewComponentWorld(m_TileType, &m_TileContext, 16, &m_TileWorld));
        }

        // Takes one tile map through its whole start: load, create, add to the update and one late
        // update. The fixture's Update drives sprites alone, so without that last call the map
        // would not have been brought up to date before a frame.
        void AddMap()
        {
            void* resource = 0;
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/sprites/map.tilemapc", &resource));
            m_Resources.push_back(resource);
            uintptr_t user_data = 0;
            qeGameObject::CreateComponentParams params;
            memset((void*)&params, 0, sizeof(params));
            params.m_Rotation[3] = 1.0f;
            params.m_Resource = resource;
            params.m_World = m_TileWorld;
            params.m_Context = &m_TileContext;
            params.m_UserData = &user_data;
            ASSERT_EQ(qeGameObject::RESULT_OK, m_TileType.m_CreateFunction(&params));
            qeGameObject::AddToUpdateParams add = {0, 0, m_TileWorld, &m_TileContext, &user_data};
            m_TileType.m_AddToUpdateFunction(&add);
            m_Tiles.push_back(user_data);
            qeGameObject::UpdateContext context;
            context.m_DT = 0.0f;
            qeGameObject::UpdateComponentsParams update = {0, &context, m_TileWorld, &m_TileContext};
            m_TileType.m_LateUpdateFunction(&update, 0);
        }

        // Counts the pixels that differ from the background and reports the colour of the last one
        // found. With tiles of one pixel, the count is the number of cells drawn in view.
        uint32_t Covered(const std::vector<uint8_t>& frame, std::string* colour)
        {
            uint32_t count = 0;
            for (int y = 0; y < 32; ++y)
                for (int x = 0; x < 32; ++x)
                    if (Pixel(frame, x, y) != MAGENTA)
                    {
                        *colour = Pixel(frame, x, y);
                        ++count;
                    }
            return count;
        }

        TileGridContext             m_TileContext = {};
        qeGameObject::ComponentType m_TileType;
        void*                       m_TileWorld = 0;
        std::vector<uintptr_t>      m_Tiles;
    };

    // Two maps of one resource share a batch key and take one draw call;
    // every cell in view is drawn, one texel each.
    TEST_F(TileMapWindowTest, DrawsMapsInOneBatch)
    {
        qeTest::LogCapture log;
        NewTileWorld(DEFAULT_MAX_TILE_COUNT);
        // Both maps lie at the same place, so together they cover the same pixels as one and the
        // count below stays at 576.
        AddMap();
        AddMap();
        std::vector<uint8_t> frame = Frame();
        ASSERT_FALSE(frame.empty());
        std::string colour;
        // The cell at x = 40 lies outside the 32 pixels and adds nothing.
        EXPECT_EQ(24u * 24u, Covered(frame, &colour));
        EXPECT_NE(MAGENTA, Pixel(frame, 16, 16));
        EXPECT_EQ(MAGENTA, Pixel(frame, 2, 2));
        EXPECT_EQ(1u, TileGridDrawCount(m_TileWorld));
        EXPECT_FALSE(log.Contains("ERROR:")) << Lines(log);
    }

    // With room for one tile the world draws one and reports the rest.
    TEST_F(TileMapWindowTest, ReportsOutOfTiles)
    {
        qeTest::LogCapture log;
        // The map has far more cells in view than this limit, so the world has to stop in the
        // middle of a map.
        NewTileWorld(1);
        AddMap();
        std::vector<uint8_t> frame = Frame();
        ASSERT_FALSE(frame.empty());
        std::string colour;
        EXPECT_EQ(1u, Covered(frame, &colour));
        EXPECT_TRUE(log.Contains("Out of tiles to render (1). You can change this with the game.project setting "
                                 "tilemap.max_tile_count")) << Lines(log);
    }
}

namespace
{
    // A material constant set through a property overrides the material's
    // for that map only (its batch key changes, so it draws apart);
    // "reset_constant_tile_map" gives the material's value back.
    TEST_F(TileMapWindowTest, ConstantPropertyAndReset)
    {
        qeTest::LogCapture log;
        NewTileWorld(DEFAULT_MAX_TILE_COUNT);
        AddMap();
        // A tile map's word is the address of its component, where a sprite's is an index, so it
        // can be cast without asking the world.
        uintptr_t word = m_Tiles[0];
        TileGridComponent* map = (TileGridComponent*)word;
        const uint32_t key = map->m_BatchKey;
        qeGameObject::PropertyOptions options = {};
        qeGameObject::SetPropertyParams set;
        memset((void*)&set, 0, sizeof(set));
        set.m_World = m_TileWorld;
        set.m_Context = &m_TileContext;
        set.m_PropertyId = qeHashString64("tint");
        set.m_UserData = &word;
        // Black and opaque: multiplied into any texel it gives 0,0,0,255, which no tile of the
        // checker has by itself.
        set.m_Value = qeGameObject::PropertyVariant::FromVector4(qeVMath::Vector4(0.0f, 0.0f, 0.0f, 1.0f));
        set.m_Options = &options;
        ASSERT_EQ(qeGameObject::PROPERTY_RESULT_OK, m_TileType.m_SetPropertyFunction(&set));
        // The key changes with the set itself, before any update. That is what keeps a tinted map
        // out of the batch of an untinted one.
        EXPECT_NE(key, map->m_BatchKey);
        set.m_PropertyId = qeHashString64("no_such_constant");
        EXPECT_EQ(qeGameObject::PROPERTY_RESULT_NOT_FOUND, m_TileType.m_SetPropertyFunction(&set));

        qeGameObject::GetPropertyParams get;
        memset((void*)&get, 0, sizeof(get));
        get.m_World = m_TileWorld;
        get.m_Context = &m_TileContext;
        get.m_PropertyId = qeHashString64("tint");
        get.m_UserData = &word;
        get.m_Options = &options;
        qeGameObject::PropertyValue value;
        ASSERT_EQ(qeGameObject::PROPERTY_RESULT_OK, m_TileType.m_GetPropertyFunction(&get, &value));
        EXPECT_EQ(0.0f, value.m_Variant.m_V4[0]);
        EXPECT_EQ(1.0f, value.m_Variant.m_V4[3]);

        std::vector<uint8_t> frame = Frame();
        ASSERT_FALSE(frame.empty());
        EXPECT_EQ("0,0,0,255", Pixel(frame, 16, 16));
        // A second map of the same file no longer shares the first one's batch.
        AddMap();
        Frame();
        // The second map has the material's own tint, so the two need a draw each, where
        // DrawsMapsInOneBatch gets by with one.
        EXPECT_EQ(2u, TileGridDrawCount(m_TileWorld));

        // A name never set changes nothing; the set one goes back to the material's.
        auto reset = [&](const char* name) {
            // Builds the message by hand as Message does, since that helper is bound to the sprite
            // type and its world.
            qeGameSystemYDF::ResetConstantTileMap message = { qeHashString64(name) };
            std::vector<uint8_t> storage(sizeof(qeMessage::Message) + sizeof(message));
            qeMessage::Message* m = (qeMessage::Message*)storage.data();
            memset((void*)m, 0, sizeof(*m));
            m->m_Id = qeGameSystemYDF::ResetConstantTileMap::m_YDFDescriptor->m_NameHash;
            m->m_Descriptor = qeGameSystemYDF::ResetConstantTileMap::m_YDFDescriptor;
            m->m_DataSize = sizeof(message);
            memcpy(m->m_Data, &message, sizeof(message));
            qeGameObject::ComponentMessageParams params = {0, m_TileWorld, &m_TileContext, &word, m};
            m_TileType.m_OnMessageFunction(&params);
        };
        const uint32_t tinted_key = map->m_BatchKey;
        reset("no_such_constant");
        // Resetting a constant without an override must leave the key alone, or the map would
        // change batches for no reason.
        EXPECT_EQ(tinted_key, map->m_BatchKey);
        reset("tint");
        frame = Frame();
        // With the override gone both maps have the same key again and fall back into one draw,
        // which shows that the key returned to its old value and not just to a new one.
        EXPECT_EQ(1u, TileGridDrawCount(m_TileWorld));
        EXPECT_NE("0,0,0,255", Pixel(frame, 16, 16));
        EXPECT_FALSE(log.Contains("ERROR:")) << Lines(log);
    }
}
