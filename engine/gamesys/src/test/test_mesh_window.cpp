// Mesh resources and components on a real OpenGL context (Mesa under
// Xvfb), over the small mesh game of src/test/mesh_game: an 8 x 8 red
// square ("quad.buffer") drawn by a world-space and a local-space material
// that show the vertex colours. The test drives the component type's
// callbacks as a collection would (one world, components without game
// objects) and lets the game's render script draw a 32 x 32 window culled
// by its frustum.
#include "../../../render/src/test/test_render_window.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <mesh_ydf.h>

#include <qesdk/gameobject/gameobject_props_types.h>
#include <qesdk/gamesys/buffer.h>
#include <qesdk/gamesys/material.h>
#include <qesdk/gamesys/mesh.h>
#include <qesdk/gamesys/render_prototype.h>
#include <qesdk/gamesys/render_target.h>
#include <qesdk/gamesys/texture.h>
#include <qesdk/render/render_script.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ylib/hash.h>
#include <qetest/files.h>
#include <qetest/log_capture.h>
#include <qetest/protoc.h>

#include "../gamesys/components/comp_mesh_private.h"
#include "test_component_world.h"
#include "test_resource_types.h"

namespace
{
    using namespace qeGameSystem;

    // Square returns Pixel's text, so these are compared as strings in the form
    // "red,green,blue,alpha" and must match it to the character.
    const char* const RED = "255,0,0,255";
    const char* const GREEN = "0,255,0,255";
    // What the tests expect to read wherever no mesh covers the pixel.
    const char* const MAGENTA = "255,0,255,255";

    // Stands in for the collection that would own the components. A test calls Create to get a
    // component's user data, then changes it through SetResource or the files, calls Frame to
    // draw, and reads one pixel with Square. Whatever Create and Load take is recorded in
    // m_Components and m_Resources, so a test may return early from a failed ASSERT and TearDown
    // still gives it back.
    class MeshWindowTest : public qeRenderTest::RenderWindowTest
    {
    protected:
        bool UseScriptContext() override { return true; }

        void SetUp() override
        {
            // The base goes first because the resource types and the mesh context below need its
            // m_Context and m_Render. When it skips or fails there is nothing to build on, so the
            // rest of the members keep their initial values.
            qeRenderTest::RenderWindowTest::SetUp();
            if (IsSkipped() || HasFatalFailure())
                return;
            // Buffer resources keep their data in this context, so it has to exist before the
            // first load and is deleted only after the factory in TearDown.
            qeBuffer::NewContext();
            // The factory reads from a copy in the temporary directory, so tests can overwrite or
            // add files under m_Dir and have the next load or reload see them, while the game's
            // own directory stays as it is.
            m_Factory = qeGameSystemTest::NewFactoryOverCopy(QE_GAMESYS_MESH_GAME_DIR, m_Dir.m_Path);
            ASSERT_NE(nullptr, m_Factory);
            // Each row gives the extension, the context handed to the callbacks, then preload,
            // create, post-create, destroy and recreate, with 0 for a stage the type does not
            // have. The first four types take m_Context and the last four m_Render. A mesh pulls
            // in its material, buffer and textures by path, so their types have to be registered
            // along with its own.
            const qeGameSystemTest::ResourceType types[] = {
                { "texturec", m_Context, ResTexturePreload, ResTextureCreate, ResTexturePostCreate, ResTextureDestroy, ResTextureRecreate },
                { "spc", m_Context, ResShaderProgramPreload, ResShaderProgramCreate, 0, ResShaderProgramDestroy, ResShaderProgramRecreate },
                { "bufferc", m_Context, ResBufferPreload, ResBufferCreate, 0, ResBufferDestroy, ResBufferRecreate },
                { "meshc", m_Context, ResMeshPreload, ResMeshCreate, 0, ResMeshDestroy, ResMeshRecreate },
                { "materialc", m_Render, ResMaterialPreload, ResMaterialCreate, 0, ResMaterialDestroy, ResMaterialRecreate },
                { "render_scriptc", m_Render, 0, ResRenderScriptCreate, 0, ResRenderScriptDestroy, ResRenderScriptRecreate },
                { "render_targetc", m_Render, ResRenderTargetPreload, ResRenderTargetCreate, 0, ResRenderTargetDestroy, ResRenderTargetRecreate },
                { "renderc", m_Render, 0, ResRenderPrototypeCreate, 0, ResRenderPrototypeDestroy, ResRenderPrototypeRecreate },
            };
            ASSERT_TRUE(qeGameSystemTest::AddResourceTypes(m_Factory, types));
            // The context is filled in before SetupMeshComponentType and the world see it. The
            // same object is passed in the parameters of the later callbacks, so it has to outlive
            // the world.
            m_MeshContext.m_RenderContext = m_Render;
            m_MeshContext.m_Factory = m_Factory;
            m_MeshContext.m_MaxMeshCount = DEFAULT_MAX_MESH_COUNT;
            // m_Type has no initialiser, so clearing it leaves a null in every callback that the
            // setup does not fill in.
            memset((void*)&m_Type, 0, sizeof(m_Type));
            SetupMeshComponentType(&m_Type, &m_MeshContext);
            ASSERT_TRUE(qeGameSystemTest::NewComponentWorld(m_Type, &m_MeshContext, 0xFFFFFFFF, &m_World));
        }

        void TearDown() override
        {
            // Teardown runs from user to used: the components and their world hold resources,
            // resources belong to the factory, and buffer resources hold buffers of the buffer
            // context. The base, which owns the device side, comes last.
            qeGameSystemTest::DeleteComponentWorld(m_Type, &m_MeshContext, m_World, m_Components);
            // One release for each successful Load, so a path that was loaded twice has two
            // entries here and is released twice.
            for (void* resource : m_Resources)
                qeResource::Release(m_Factory, resource);
            // Null unless the test drew a frame. m_Instance came out of this resource and goes
            // with it.
            if (m_Prototype)
                qeResource::Release(m_Factory, m_Prototype);
            if (m_Factory)
            {
                // By now the components, the loads and the prototype have given back what they
                // held, so a count above 0 means that some code under test took a resource and did
                // not release it. The count must be read before the factory is deleted.
                EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory)) << "a resource outlived the test";
                qeResource::DeleteFactory(m_Factory);
            }
            qeBuffer::DeleteContext();
            qeRenderTest::RenderWindowTest::TearDown();
        }

        MeshWorld* World() { return (MeshWorld*)m_World; }
        // A component's user data is its index into the world's component pool, so the component
        // is looked up afresh on each call instead of being kept as a pointer.
        MeshComponent* Mesh(uintptr_t user_data) { return World()->m_Components.Get((uint32_t)user_data); }

        // A failure is recorded with EXPECT and returned as null, since gtest's ASSERT macros can
        // only be used in functions that return void. A null result is not added to m_Resources,
        // so TearDown has nothing to release for it.
        void* Load(const char* path)
        {
            void* resource = 0;
            EXPECT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, path, &resource)) << path;
            if (resource)
                m_Resources.push_back(resource);
            return resource;
        }

        // A mesh of the file at `path` with its origin at (x, y).
        uintptr_t Create(const char* path, float x, float y)
        {
            // The resource is owned by the fixture through Load, not by the component, so
            // destroying the component leaves the mesh loaded until TearDown.
            void* resource = Load(path);
            uintptr_t user_data = 0;
            qeGameObject::CreateComponentParams params;
            // Clearing everything leaves the collection and instance fields null, which is how the
            // component is made without a game object. It must come before the fields below are
            // set.
            memset((void*)&params, 0, sizeof(params));
            params.m_Position[0] = x;
            params.m_Position[1] = y;
            // With x, y and z cleared, w = 1 makes the identity quaternion. All four at zero would
            // not be a rotation.
            params.m_Rotation[3] = 1.0f;
            params.m_Resource = resource;
            params.m_World = m_World;
            params.m_Context = &m_MeshContext;
            // The create callback writes the new component's user data through this pointer, so
            // user_data is only meaningful after the call.
            params.m_UserData = &user_data;
            EXPECT_EQ(qeGameObject::RESULT_OK, m_Type.m_CreateFunction(&params));
            qeGameObject::AddToUpdateParams add = {0, 0, m_World, &m_MeshContext, &user_data};
            // Creation and joining the update are separate steps, as in a collection. The
            // component is recorded for TearDown only after both.
            m_Type.m_AddToUpdateFunction(&add);
            m_Components.push_back(user_data);
            return user_data;
        }

        // With `forget` the user data also leaves m_Components, so TearDown does not destroy the
        // same component a second time. Passing false leaves the entry in the list.
        void Destroy(uintptr_t user_data, bool forget = true)
        {
            qeGameSystemTest::DestroyComponent(m_Type, &m_MeshContext, m_World, user_data);
            if (forget)
                for (size_t i = 0; i < m_Components.size(); ++i)
                    if (m_Components[i] == user_data)
                        m_Components.erase(m_Components.begin() + (long)i);
        }

        // Sets a resource property the way a script would, by the hash of a path. The hash alone
        // cannot be turned into a file to load, so the resource must already be in the factory,
        // held by a mesh or by Load. Otherwise the result is PROPERTY_RESULT_RESOURCE_NOT_FOUND.
        qeGameObject::PropertyResult SetResource(uintptr_t user_data, const char* property, const char* path)
        {
            qeGameObject::SetPropertyParams params;
            memset((void*)&params, 0, sizeof(params));
            params.m_World = m_World;
            params.m_Context = &m_MeshContext;
            params.m_PropertyId = qeHashString64(property);
            params.m_UserData = &user_data;
            params.m_Value = qeGameObject::PropertyVariant::FromHash(qeHashString64(path));
            return m_Type.m_SetPropertyFunction(&params);
        }

        // Reads the property back as a path hash, to be compared with qeHashString64 of the
        // expected path.
        uint64_t GetResource(uintptr_t user_data, const char* property)
        {
            qeGameObject::GetPropertyParams params;
            memset((void*)&params, 0, sizeof(params));
            params.m_World = m_World;
            params.m_Context = &m_MeshContext;
            params.m_PropertyId = qeHashString64(property);
            params.m_UserData = &user_data;
            qeGameObject::PropertyValue value;
            EXPECT_EQ(qeGameObject::PROPERTY_RESULT_OK, m_Type.m_GetPropertyFunction(&params, &value));
            return value.m_Variant.m_Hash;
        }

        // One frame: update, late update, the render-list entries and the
        // render script's draw; the frame read back.
        std::vector<uint8_t> Frame()
        {
            // The render prototype is loaded by the first frame and not in SetUp. Tests that only
            // load files therefore start from an empty factory and can compare its resource count
            // with 0. Tests that compare counts around a change take the first count after a
            // frame, when this load is already included.
            if (!m_Instance)
            {
                EXPECT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/meshes/meshes.renderc", &m_Prototype));
                // The empty vector tells the caller that nothing was drawn, so a test should check
                // it before reading pixels.
                if (!m_Prototype)
                    return {};
                // The instance is borrowed from the prototype and initialised once. Later frames
                // reuse it, so state kept by the script carries over from frame to frame.
                m_Instance = ((RenderPrototype*)m_Prototype)->m_Instance;
                EXPECT_EQ(qeRender::RENDER_SCRIPT_RESULT_OK, qeRender::InitRenderScriptInstance(m_Instance));
            }
            qeGameObject::UpdateComponentsParams update = {0, 0, m_World, &m_MeshContext};
            qeGameObject::UpdateComponentsResult result;
            // The order matters from here on. The update is where new buffer data reaches the
            // device buffers, so it comes before the render callback, which adds the draw entries
            // that the script then draws.
            m_Type.m_UpdateFunction(&update, &result);
            m_Type.m_LateUpdateFunction(&update, &result);
            // Entries are collected afresh for each frame, so the list is emptied before the
            // render callback adds to it.
            qeRender::ResetRenderList(m_Render);
            qeGameObject::RenderComponentsParams params = {0, m_World, &m_MeshContext};
            m_Type.m_RenderFunction(&params);
            // The script gets its pending messages first and then its update, which does the
            // drawing. The time step is fixed at 1/60 s, so frames do not depend on the clock.
            EXPECT_EQ(qeRender::RENDER_SCRIPT_RESULT_OK, qeRender::DispatchRenderScriptInstance(m_Instance));
            EXPECT_EQ(qeRender::RENDER_SCRIPT_RESULT_OK, qeRender::UpdateRenderScriptInstance(m_Instance, 1.0f / 60.0f));
            std::vector<uint8_t> frame = ReadFrame();
            // Done after the read back, when the draw is finished. The mesh world's own
            // m_RenderObjects stay filled, and tests inspect them after Frame returns.
            qeRender::ClearRenderObjects(m_Render);
            return frame;
        }

        // The pixel at the centre of the 8 x 8 square whose origin is (x, y)
        // in window units (y up; frames are read top row first).
        std::string Square(const std::vector<uint8_t>& frame, float x, float y)
        {
            // For a square at (2, 2) in the window of height 32 this reads column 2 + 4 = 6 and
            // row 32 - (2 + 4) = 26. One at (20, 20) is read at column 24, row 8. Reading the
            // middle keeps the result clear of the square's edges.
            return Pixel(frame, (int32_t)x + 4, m_Height - ((int32_t)y + 4));
        }

        void WriteMesh(const char* path, const std::string& text)
        {
            // Writes over any file already at the path. A mesh that is loaded from it does not
            // change until the test calls ReloadResource.
            std::string bytes = qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, "mesh_ydf.proto", "game_system.mesh_desc", text);
            // No bytes from a text that has fields means the encoding failed. An empty text may
            // give no bytes, because a message without fields encodes to nothing.
            ASSERT_FALSE(bytes.empty() && !text.empty()) << text;
            qeTest::WriteFile(m_Dir / path, bytes);
        }

        // A buffer of `count` vertices: "position" (float x 3) along x and
        // "color" (float x 4) red, plus the streams of `extra`.
        void WriteBuffer(const char* path, uint32_t count, const std::string& extra = "")
        {
            // Both stream texts are left open here so that the loop can append the values. The
            // closing braces are added when the parts are joined. The name hash has to be written
            // out because the encoder only turns the given fields into bytes.
            std::string position = "streams { name: \"position\" value_type: VALUE_TYPE_FLOAT32 value_count: 3 name_hash: " +
                                   std::to_string(qeHashString64("position"));
            std::string color = "streams { name: \"color\" value_type: VALUE_TYPE_FLOAT32 value_count: 4 name_hash: " +
                                std::to_string(qeHashString64("color"));
            for (uint32_t i = 0; i < count; ++i)
            {
                // For count = 3 the positions are (0,0,0), (1,0,0) and (2,0,0). All vertices lie
                // on one line, so their triangles have no area and colour no pixels. Tests that
                // use these buffers check counts, bytes and log lines instead of the colour of the
                // mesh.
                position += " f: " + std::to_string(i) + " f: 0 f: 0";
                color += " f: 1 f: 0 f: 0 f: 1";
            }
            // `extra` is pasted in as complete streams, closing braces included, and should carry
            // values for the same `count` vertices.
            std::string text = position + " }\n" + color + " }\n" + extra;
            std::string bytes = qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, "buffer_ydf.proto", "game_system.buffer_desc", text);
            ASSERT_FALSE(bytes.empty()) << text;
            qeTest::WriteFile(m_Dir / path, bytes);
        }

        // Fills the "color" stream of a buffer resource and marks new data.
        void Paint(BufferResource* buffer, float r, float g, float b)
        {
            float* color = 0;
            uint32_t count = 0, components = 0, stride = 0;
            ASSERT_EQ(qeBuffer::RESULT_OK, qeBuffer::GetStream(buffer->m_Buffer, qeHashString64("color"), (void**)&color, &count,
                                                               &components, &stride));
            // The stride is counted in floats, not bytes, so it can be added to the float pointer
            // directly. With position and colour interleaved it is 3 + 4 = 7. Alpha is left as it
            // was.
            for (uint32_t i = 0; i < count; ++i, color += stride)
            {
                color[0] = r;
                color[1] = g;
                color[2] = b;
            }
            // Writing the floats does not change the version by itself. Without this call the
            // update has no sign that the device copy is out of date.
            ASSERT_EQ(qeBuffer::RESULT_OK, qeBuffer::IncreaseDataVersion(buffer->m_Buffer));
        }

        qeTest::TempDir                 m_Dir{"qe_mesh"};
        qeResource::HFactory            m_Factory = 0;
        MeshContext                     m_MeshContext = {};
        // The callbacks under test. The fixture calls them directly, with no collection in
        // between.
        qeGameObject::ComponentType     m_Type;
        void*                           m_World = 0;
        // User data of the components that TearDown still has to destroy.
        std::vector<uintptr_t>          m_Components;
        // One entry for each successful Load, duplicates included.
        std::vector<void*>              m_Resources;
        void*                           m_Prototype = 0;
        // Belongs to m_Prototype and is not released on its own. Null until the first Frame.
        qeRender::HRenderScriptInstance m_Instance = 0;
    };

    // A world-space mesh is moved by its component on the CPU, a local-space
    // one by its world matrix; switching the material between the spaces
    // and back keeps the mesh drawing.
    TEST_F(MeshWindowTest, DrawsInBothVertexSpaces)
    {
        // Opened before the meshes are created, so the check at the end covers creation, every
        // material switch and every frame.
        qeTest::LogCapture log;
        uintptr_t world = Create("/meshes/world.meshc", 2.0f, 2.0f);
        uintptr_t local = Create("/meshes/local.meshc", 20.0f, 20.0f);
        std::vector<uint8_t> frame = Frame();
        ASSERT_FALSE(frame.empty());
        EXPECT_EQ(RED, Square(frame, 2.0f, 2.0f));
        EXPECT_EQ(RED, Square(frame, 20.0f, 20.0f));
        // The squares cover 2 to 10 and 20 to 28 on both axes, so the pixel read here, at (16,
        // 16), lies in the gap. It shows that each mesh was moved to its own place and not
        // stretched or drawn over the whole window.
        EXPECT_EQ(MAGENTA, Square(frame, 12.0f, 12.0f));
        EXPECT_EQ(2u, World()->m_RenderObjects.Size());

        // Both meshes get each material in turn: both local, then both world, then the same world
        // material once more, which checks that setting the current value again does no harm.
        const char* materials[] = {"/meshes/local.materialc", "/meshes/world.materialc", "/meshes/world.materialc"};
        for (const char* material : materials)
        {
            SCOPED_TRACE(material);
            ASSERT_EQ(qeGameObject::PROPERTY_RESULT_OK, SetResource(world, "material", material));
            ASSERT_EQ(qeGameObject::PROPERTY_RESULT_OK, SetResource(local, "material", material));
            EXPECT_EQ(qeHashString64(material), GetResource(world, "material"));
            bool is_local = strstr(material, "local") != 0;
            // In local space both meshes use quad.bufferc and so share one entry, not two. In
            // world space the vertices go through the world's common block and no entry may be
            // left over from the turn before.
            EXPECT_EQ(is_local ? 1u : 0u, World()->m_SharedVertexBuffers.Size());
            frame = Frame();
            EXPECT_EQ(RED, Square(frame, 2.0f, 2.0f));
            EXPECT_EQ(RED, Square(frame, 20.0f, 20.0f));
        }
        EXPECT_FALSE(log.Contains("ERROR:"));
    }

    // Two local-space meshes over one buffer share one device vertex buffer;
    // new data in the buffer reaches both at the next update; the buffer
    // goes to the free list only when the last mesh goes.
    TEST_F(MeshWindowTest, LocalMeshesShareOneVertexBuffer)
    {
        uintptr_t a = Create("/meshes/local.meshc", 2.0f, 2.0f);
        uintptr_t b = Create("/meshes/local.meshc", 20.0f, 20.0f);
        ASSERT_EQ(1u, World()->m_SharedVertexBuffers.Size());
        // The map is keyed by the hash of the compiled buffer's path, not by mesh or component.
        // The pointer is used further down only while the entry still has a user.
        MeshSharedVertexBuffer* shared = World()->m_SharedVertexBuffers.Get(qeHashString64("/meshes/quad.bufferc"));
        ASSERT_NE(nullptr, shared);
        EXPECT_EQ(2u, shared->m_RefCount);
        uint32_t hash = shared->m_DataHash;

        // Both components come from the same mesh file and so from one buffer resource. Painting
        // through `a` therefore changes what `b` draws too.
        Paint(MeshGetBuffer(Mesh(a)), 0.0f, 1.0f, 0.0f);
        std::vector<uint8_t> frame = Frame();
        EXPECT_NE(hash, shared->m_DataHash);
        EXPECT_EQ(GREEN, Square(frame, 2.0f, 2.0f));
        EXPECT_EQ(GREEN, Square(frame, 20.0f, 20.0f));

        Destroy(a);
        // The first mesh gives back only its reference: the count falls from 2 to 1, the entry
        // stays, and `b` keeps drawing from it.
        EXPECT_EQ(1u, shared->m_RefCount);
        frame = Frame();
        EXPECT_EQ(MAGENTA, Square(frame, 2.0f, 2.0f));
        EXPECT_EQ(GREEN, Square(frame, 20.0f, 20.0f));
        Destroy(b);
        // The last reference removes the entry from the map, and its device buffer moves to the
        // free list for reuse. `shared` must not be read after this point.
        EXPECT_EQ(0u, World()->m_SharedVertexBuffers.Size());
        EXPECT_EQ(1u, World()->m_FreeVertexBuffers.Size());
    }

    // "AABB" metadata of 6 floats culls by the transformed box; without it a
    // mesh is always drawn, and metadata of another shape is logged and drawn.
    TEST_F(MeshWindowTest, CullsByTheBufferBox)
    {
        uintptr_t mesh = Create("/meshes/local.meshc", 2.0f, 2.0f);
        BufferResource* buffer = MeshGetBuffer(Mesh(mesh));
        struct Case
        {
            const char*         m_Name;
            float               m_Box[6];
            uint32_t            m_Count;
            qeBuffer::ValueType m_Type;
            const char*         m_Expected;
            const char*         m_Log;
        };
        // The order of the cases matters. Metadata stays on the buffer once set, so the case
        // without it has to come first. A box is the minimum corner followed by the maximum. With
        // the mesh at (2, 2) the second box covers 2 to 10, inside the 32-wide window, and the
        // third covers 102 to 110, beyond its edge.
        const Case cases[] = {
            {"no metadata", {}, 0, qeBuffer::VALUE_TYPE_FLOAT32, RED, 0},
            {"box on screen", {0, 0, 0, 8, 8, 0}, 6, qeBuffer::VALUE_TYPE_FLOAT32, RED, 0},
            {"box off screen", {100, 100, 0, 108, 108, 0}, 6, qeBuffer::VALUE_TYPE_FLOAT32, MAGENTA, 0},
        };
        for (const Case& tc : cases)
        {
            SCOPED_TRACE(tc.m_Name);
            qeTest::LogCapture log;
            // A count of 0 means that no metadata is set for the case.
            if (tc.m_Count)
            {
                ASSERT_EQ(qeBuffer::RESULT_OK, qeBuffer::SetMetadata(buffer->m_Buffer, qeHashString64("AABB"), tc.m_Box, tc.m_Count, tc.m_Type));
            }
            EXPECT_EQ(tc.m_Expected, Square(Frame(), 2.0f, 2.0f));
            EXPECT_FALSE(log.Contains("ERROR:"));
        }
        // Another shape under the name: logged, drawn. (An overwrite must keep
        // type and count, so a fresh name on a clone is not needed: a new
        // buffer file carries it.)
        WriteBuffer("/meshes/odd.bufferc", 6);
        WriteMesh("/meshes/odd.meshc", "material: \"/meshes/local.materialc\" vertices: \"/meshes/odd.bufferc\"");
        uintptr_t odd = Create("/meshes/odd.meshc", 20.0f, 20.0f);
        const uint8_t four[4] = {1, 2, 3, 4};
        // Four bytes instead of six floats differ in both type and count. This buffer belongs to
        // the second mesh only, so the first one keeps the off-screen box from the last case and
        // stays hidden in the frame below.
        ASSERT_EQ(qeBuffer::RESULT_OK, qeBuffer::SetMetadata(MeshGetBuffer(Mesh(odd))->m_Buffer, qeHashString64("AABB"), four, 4,
                                                             qeBuffer::VALUE_TYPE_UINT8));
        qeTest::LogCapture log;
        std::vector<uint8_t> frame = Frame();
        EXPECT_TRUE(log.Contains("Invalid AABB metadata. Expected array of 6 floats."));
        EXPECT_EQ(MAGENTA, Square(frame, 2.0f, 2.0f));
    }
}

namespace
{
    using namespace qeGameSystem;

    // What loads and what is refused, with the factory's result and the log.
    TEST_F(MeshWindowTest, LoadsOrRefusesMeshFiles)
    {
        // The file is a valid buffer with one 64-bit value for each of its 3 vertices, but a
        // vertex declaration cannot describe that type. It loads as a buffer and fails only when a
        // mesh tries to use it.
        WriteBuffer("/meshes/wide.bufferc", 3,
                    "streams { name: \"id\" value_type: VALUE_TYPE_INT64 value_count: 1 i64: 1 i64: 2 i64: 3 name_hash: " +
                        std::to_string(qeHashString64("id")) + " }");
        // The first 16 paths exist and the 17th does not. The case can only load if the 17th is
        // never looked up, since a missing texture among the first 16 gives
        // RESULT_RESOURCE_NOT_FOUND, as the last case shows.
        std::string seventeen;
        for (int i = 0; i < 16; ++i)
            seventeen += "textures: \"/meshes/checker.texturec\" ";
        seventeen += "textures: \"/meshes/gone.texturec\" ";
        const std::string square = "material: \"/meshes/world.materialc\" vertices: \"/meshes/quad.bufferc\" ";
        struct Case
        {
            const char*        m_Name;
            std::string        m_Text;
            qeResource::Result m_Result;
            // Null means that the mesh must come out with a vertex declaration. Otherwise the mesh
            // still loads, with neither declaration nor vertex buffer, and this line must be in
            // the log.
            const char*        m_Log;
        };
        const Case cases[] = {
            {"plain", square, qeResource::RESULT_OK, 0},
            {"17 textures: the 17th is not loaded", square + seventeen, qeResource::RESULT_OK, 0},
            {"a free unit", square + "textures: \"\" textures: \"/meshes/checker.texturec\"", qeResource::RESULT_OK, 0},
            {"64-bit stream", "material: \"/meshes/world.materialc\" vertices: \"/meshes/wide.bufferc\"", qeResource::RESULT_OK,
             "Could not create vertex declaration from buffer resource."},
            {"missing material", "material: \"/meshes/gone.materialc\" vertices: \"/meshes/quad.bufferc\"",
             qeResource::RESULT_RESOURCE_NOT_FOUND, 0},
            {"missing buffer", "material: \"/meshes/world.materialc\" vertices: \"/meshes/gone.bufferc\"",
             qeResource::RESULT_RESOURCE_NOT_FOUND, 0},
            {"buffer of another type", "material: \"/meshes/world.materialc\" vertices: \"/meshes/world.meshc\"",
             qeResource::RESULT_INVALID_FILE_EXTENSION, 0},
            {"missing texture", square + "textures: \"/meshes/checker.texturec\" textures: \"/meshes/gone.texturec\"",
             qeResource::RESULT_RESOURCE_NOT_FOUND, 0},
        };
        int n = 0;
        for (const Case& tc : cases)
        {
            SCOPED_TRACE(tc.m_Name);
            qeTest::LogCapture log;
            // A path of its own for each case makes every Get a first load from the file just
            // written.
            std::string path = "/meshes/case" + std::to_string(n++) + ".meshc";
            WriteMesh(path.c_str(), tc.m_Text);
            void* resource = 0;
            // A refused file leaves `resource` null, so the checks on the mesh are skipped and
            // there is nothing to release.
            EXPECT_EQ(tc.m_Result, qeResource::Get(m_Factory, path.c_str(), &resource));
            if (resource)
            {
                MeshResource* mesh = (MeshResource*)resource;
                EXPECT_EQ(0u, mesh->m_PositionStreamId);   // no stream names: copied untransformed
                EXPECT_EQ(0u, mesh->m_NormalStreamId);
                EXPECT_EQ(qeGraphics::PRIMITIVE_TRIANGLES, mesh->m_PrimitiveType);
                if (tc.m_Log)
                {
                    EXPECT_EQ(nullptr, mesh->m_VertexDeclaration);
                    EXPECT_EQ(nullptr, mesh->m_VertexBuffer);
                }
                else
                {
                    EXPECT_NE(nullptr, mesh->m_VertexDeclaration);
                }
                qeResource::Release(m_Factory, resource);
            }
            if (tc.m_Log)
            {
                EXPECT_TRUE(log.Contains("Value type for stream"));
                EXPECT_TRUE(log.Contains(tc.m_Log));
            }
        }
        // Whatever failed released what it had taken.
        EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory));

        // Primitive types: lines, triangles and strips map to the device's
        // numbering; another value (not expressible as text: field 4 = 2) is refused.
        const char* primitive_types[] = {"PRIMITIVE_LINES", "PRIMITIVE_TRIANGLES", "PRIMITIVE_TRIANGLE_STRIP"};
        // The index doubles as the expected device value, 0 for lines, 1 for triangles and 2 for
        // strips, so the names above must stay in that order.
        for (uint32_t i = 0; i < 3; ++i)
        {
            WriteMesh("/meshes/kind.meshc", square + "primitive_type: " + primitive_types[i]);
            void* resource = 0;
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/meshes/kind.meshc", &resource));
            EXPECT_EQ(i, ((MeshResource*)resource)->m_PrimitiveType);
            // Released in each turn so that the next Get reads the rewritten file instead of
            // finding the mesh of the turn before still loaded.
            qeResource::Release(m_Factory, resource);
        }
        qeTest::LogCapture log;
        std::string bytes = qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, "mesh_ydf.proto", "game_system.mesh_desc", square);
        // Protobuf fields simply follow one another, so a field can be appended to an encoded
        // message. The tag byte is the field number shifted left by 3 plus the wire type: 4 x 8 +
        // 0 = 0x20, a varint, and the next byte is its value, 2.
        qeTest::WriteFile(m_Dir / "/meshes/points.meshc", bytes + std::string("\x20\x02", 2));
        void* resource = 0;
        EXPECT_EQ(qeResource::RESULT_FORMAT_ERROR, qeResource::Get(m_Factory, "/meshes/points.meshc", &resource));
        EXPECT_TRUE(log.Contains("Unsupported primitive_type"));
        EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory));
        // Bytes that are no mesh_desc.
        qeTest::WriteFile(m_Dir / "/meshes/junk.meshc", std::string("\xff\xff\xff", 3));
        // In a protobuf varint a set top bit says that another byte follows. All three bytes have
        // it set, so not even the first field tag is complete. The decoder fails, which is a
        // different result from the well-formed message with a bad value above.
        EXPECT_EQ(qeResource::RESULT_YDF_ERROR, qeResource::Get(m_Factory, "/meshes/junk.meshc", &resource));
    }

    // Texture units: the first 16 paths, a render target binding its
    // texture while the mesh holds the render target, the stream names.
    TEST_F(MeshWindowTest, BindsTexturesAndRenderTargets)
    {
        // Unit 0 gets a plain texture and unit 1 a render target, so the two kinds can be
        // compared. The colour stream serves as the normal stream only because it is a second name
        // that exists in the buffer.
        WriteMesh("/meshes/textured.meshc", "material: \"/meshes/world.materialc\" vertices: \"/meshes/quad.bufferc\" "
                                            "textures: \"/meshes/checker.texturec\" textures: \"/meshes/target.render_targetc\" "
                                            "position_stream: \"position\" normal_stream: \"color\"");
        MeshResource* mesh = (MeshResource*)Load("/meshes/textured.meshc");
        ASSERT_NE(nullptr, mesh);
        EXPECT_EQ(qeHashString64("/meshes/checker.texturec"), mesh->m_TexturePaths[0]);
        EXPECT_EQ(nullptr, mesh->m_RenderTargets[0]);
        // The unit keeps two pointers: the render target, which the mesh holds, and in m_Textures
        // that target's first colour attachment, which is what gets bound. A plain texture has no
        // render target entry.
        RenderTargetResource* target = mesh->m_RenderTargets[1];
        ASSERT_NE(nullptr, target);
        EXPECT_EQ(target->m_ColorAttachmentResources[0], mesh->m_Textures[1]);
        // The mesh remembers the path as the file wrote it, while the component property further
        // down reports the path of the attachment that is bound.
        EXPECT_EQ(qeHashString64("/meshes/target.render_targetc"), mesh->m_TexturePaths[1]);
        EXPECT_EQ(qeHashString64("position"), mesh->m_PositionStreamId);
        EXPECT_EQ(qeHashString64("color"), mesh->m_NormalStreamId);
        // The type is not in the mesh file. It is taken from the buffer's stream of that name.
        EXPECT_EQ((uint32_t)qeBuffer::VALUE_TYPE_FLOAT32, mesh->m_PositionStreamType);
        // Mesh, material with its program, buffer, texture, render target
        // with its attachment.
        EXPECT_LE(6u, qeResource::GetResourceCount(m_Factory));
        uintptr_t c = Create("/meshes/textured.meshc", 2.0f, 2.0f);
        // The unit's texture is the render target's attachment.
        uint64_t attachment = 0;
        EXPECT_EQ(qeResource::RESULT_OK, qeResource::GetPath(m_Factory, target->m_ColorAttachmentResources[0], &attachment));
        EXPECT_EQ(attachment, GetResource(c, "texture1"));
        // The override belongs to the component, and reading the property now gives the new path
        // instead of the attachment's.
        EXPECT_EQ(qeGameObject::PROPERTY_RESULT_OK, SetResource(c, "texture1", "/meshes/checker.texturec"));
        EXPECT_EQ(qeHashString64("/meshes/checker.texturec"), GetResource(c, "texture1"));
    }

    // A reload that cannot load keeps the old material, buffer and textures,
    // so the mesh keeps drawing; a good reload swaps them in place. A
    // local-space mesh moves its share of the vertex buffers to the new
    // buffer.
    TEST_F(MeshWindowTest, FailedReloadKeepsTheMeshDrawing)
    {
        struct Case
        {
            const char* m_Mesh;
            const char* m_Material;
            float       m_X;
        };
        const Case cases[] = {{"/meshes/world.meshc", "/meshes/world.materialc", 2.0f},
                              {"/meshes/local.meshc", "/meshes/local.materialc", 20.0f}};
        // Both meshes run through the same world, one after the other. Each is destroyed at the
        // end of its turn, so the checks on the shared buffers start from an empty map.
        for (const Case& k : cases)
        {
            SCOPED_TRACE(k.m_Mesh);
            uintptr_t c = Create(k.m_Mesh, k.m_X, 2.0f);
            // The resource pointer is kept across both reloads on purpose: a reload has to fill
            // the same object, because components go on pointing at it.
            MeshResource* mesh = Mesh(c)->m_Resource;
            ASSERT_EQ(RED, Square(Frame(), k.m_X, 2.0f));
            // The buffer named here exists and only the material is missing, so the load fails
            // part of the way through. The mesh must not be left with some of the new parts and
            // without the old ones.
            WriteMesh(k.m_Mesh, "material: \"/meshes/gone.materialc\" vertices: \"/meshes/quad.bufferc\"");
            EXPECT_EQ(qeResource::RESULT_RESOURCE_NOT_FOUND, qeResource::ReloadResource(m_Factory, k.m_Mesh, 0));
            ASSERT_NE(nullptr, mesh->m_Material);
            ASSERT_NE(nullptr, mesh->m_BufferResource);
            EXPECT_EQ(RED, Square(Frame(), k.m_X, 2.0f));

            WriteMesh(k.m_Mesh, std::string("material: \"") + k.m_Material + "\" vertices: \"/meshes/green.bufferc\" "
                                "position_stream: \"position\"");
            EXPECT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, k.m_Mesh, 0));
            EXPECT_EQ(mesh, Mesh(c)->m_Resource);
            EXPECT_EQ(GREEN, Square(Frame(), k.m_X, 2.0f));
            // Comparing pointers is enough, since `k` refers to an element of `cases` and its
            // literal is the very pointer stored there.
            bool local = k.m_Material == cases[1].m_Material;
            // For the local mesh a size of 1 also shows that the entry for quad.bufferc is gone.
            // Had the reload only added the green one, there would be 2.
            EXPECT_EQ(local ? 1u : 0u, World()->m_SharedVertexBuffers.Size());
            MeshSharedVertexBuffer* shared = World()->m_SharedVertexBuffers.Get(qeHashString64("/meshes/green.bufferc"));
            // A world-space mesh has no entry, so the lookup gives null and counts as 0.
            EXPECT_EQ(local ? 1u : 0u, shared ? shared->m_RefCount : 0u);
            Destroy(c);
            EXPECT_EQ(0u, World()->m_SharedVertexBuffers.Size());
        }
    }

    // A world-space batch merges its meshes into one draw of all their
    // vertices; a mesh whose bytes cannot be read is left out of the count
    // instead of drawing the unwritten end of the block.
    TEST_F(MeshWindowTest, WorldBatchesDrawOnceWithTheVerticesWritten)
    {
        // Different sizes make the sum, 3 + 5 = 8, and the place where the second mesh starts tell
        // the two meshes apart.
        WriteBuffer("/meshes/three.bufferc", 3);
        WriteBuffer("/meshes/five.bufferc", 5);
        WriteMesh("/meshes/three.meshc", "material: \"/meshes/world.materialc\" vertices: \"/meshes/three.bufferc\" position_stream: \"position\"");
        WriteMesh("/meshes/five.meshc", "material: \"/meshes/world.materialc\" vertices: \"/meshes/five.bufferc\" position_stream: \"position\"");
        uintptr_t three = Create("/meshes/three.meshc", 1.0f, 2.0f);
        uintptr_t five = Create("/meshes/five.meshc", 1.0f, 2.0f);
        const qeVMath::Matrix4 IDENTITY;
        // Only meshes with equal keys are merged, so the single draw expected below depends on
        // this.
        ASSERT_EQ(Mesh(three)->m_BatchKey, Mesh(five)->m_BatchKey) << "same material, declaration and textures";
        Frame();
        ASSERT_EQ(1u, World()->m_RenderObjects.Size());
        // A reference into the world's array, valid for this frame only. After the next Frame the
        // element is read again.
        const qeRender::DrawObject& draw = World()->m_RenderObjects[0];
        EXPECT_EQ(8u, draw.m_VertexCount);
        EXPECT_EQ(0u, draw.m_VertexStart);
        EXPECT_EQ(0, memcmp(&IDENTITY, &draw.m_WorldTransform, sizeof(IDENTITY))) << "identity world transform";
        // The block holds both meshes moved by (1, 2), the second from byte
        // 3 x element size on.
        const float* block = (const float*)World()->m_WorldVertexData;
        // Three floats of position and four of colour, so an element is 28 bytes and the second
        // mesh starts at float 3 x 7 = 21, byte 84.
        const uint32_t floats = 7;   // position and colour
        // Each x is the vertex index within its own mesh plus the mesh's x of 1: 0, 1, 2 give 1,
        // 2, 3, and then 0 to 4 give 1 to 5. The y was 0 in the file, so it becomes 2 throughout.
        const float expected_x[8] = {1, 2, 3, 1, 2, 3, 4, 5};
        for (uint32_t v = 0; v < 8; ++v)
        {
            EXPECT_EQ(expected_x[v], block[v * floats]) << v;
            EXPECT_EQ(2.0f, block[v * floats + 1]) << v;
        }

        // The three-vertex mesh's buffer guard is broken: its bytes cannot
        // be read, the five are drawn alone.
        BufferResource* buffer = MeshGetBuffer(Mesh(three));
        void* bytes = 0;
        uint32_t size = 0;
        ASSERT_EQ(qeBuffer::RESULT_OK, qeBuffer::GetBytes(buffer->m_Buffer, &bytes, &size));
        // The guard lies directly behind the data, so its first byte is at offset `size`. The
        // pointer has to be fetched while the guard is still whole, because GetBytes refuses the
        // buffer afterwards.
        uint8_t* guard = (uint8_t*)bytes + size;
        uint8_t saved = guard[0];
        // The complement differs from the saved value whatever that is, so the guard is certain to
        // be broken.
        guard[0] = (uint8_t)~saved;
        qeTest::LogCapture log;
        Frame();
        // Put back straight after the frame and before the checks. A failed ASSERT returns from
        // the test, and the buffer must be whole again by the time TearDown destroys it.
        guard[0] = saved;
        EXPECT_TRUE(log.Contains("Could not get bytes from buffer when rendering mesh in world space"));
        ASSERT_EQ(1u, World()->m_RenderObjects.Size());
        // Still one draw, but with 5 vertices instead of 8: the count follows what was written to
        // the block and not the sum of the batch.
        EXPECT_EQ(5u, World()->m_RenderObjects[0].m_VertexCount);
    }

    // "vertices": the same buffer again changes nothing; a buffer whose
    // streams cannot be declared is refused and the old one keeps drawing.
    TEST_F(MeshWindowTest, VerticesOverride)
    {
        WriteBuffer("/meshes/wide.bufferc", 3,
                    "streams { name: \"id\" value_type: VALUE_TYPE_INT64 value_count: 1 i64: 1 i64: 2 i64: 3 name_hash: " +
                        std::to_string(qeHashString64("id")) + " }");
        uintptr_t c = Create("/meshes/local.meshc", 2.0f, 2.0f);
        // Scripts name resources that are loaded.
        Load("/meshes/green.bufferc");
        Load("/meshes/wide.bufferc");
        // Loaded so that it can be found by its hash. The refusal further down is then about its
        // type and not about a missing resource.
        Load("/meshes/world.materialc");
        // Without an override the property reports the buffer that the mesh file names.
        EXPECT_EQ(qeHashString64("/meshes/quad.bufferc"), GetResource(c, "vertices"));
        ASSERT_EQ(qeGameObject::PROPERTY_RESULT_OK, SetResource(c, "vertices", "/meshes/green.bufferc"));
        EXPECT_EQ(qeHashString64("/meshes/green.bufferc"), GetResource(c, "vertices"));
        EXPECT_EQ(GREEN, Square(Frame(), 2.0f, 2.0f));
        // With an override the component has a vertex declaration of its own. The handle is kept
        // to show that the calls below neither rebuild nor drop it.
        qeGraphics::HVertexDeclaration declaration = Mesh(c)->m_VertexDeclaration;
        ASSERT_NE(nullptr, declaration);
        // Taken after the first frame, so the render prototype and what it loads are already
        // counted.
        uint32_t resources = qeResource::GetResourceCount(m_Factory);
        MeshSharedVertexBuffer* shared = World()->m_SharedVertexBuffers.Get(qeHashString64("/meshes/green.bufferc"));
        ASSERT_NE(nullptr, shared);

        ASSERT_EQ(qeGameObject::PROPERTY_RESULT_OK, SetResource(c, "vertices", "/meshes/green.bufferc"));
        EXPECT_EQ(declaration, Mesh(c)->m_VertexDeclaration);
        // A second reference for the same component would make this 2, and the entry would then
        // outlive the mesh.
        EXPECT_EQ(1u, shared->m_RefCount);
        EXPECT_EQ(1u, World()->m_SharedVertexBuffers.Size());
        EXPECT_EQ(resources, qeResource::GetResourceCount(m_Factory));

        qeTest::LogCapture log;
        // The buffer is found and has the right type, but its 64-bit stream cannot be declared.
        // The checks after this show that the component was not changed before the refusal.
        EXPECT_EQ(qeGameObject::PROPERTY_RESULT_UNSUPPORTED_VALUE, SetResource(c, "vertices", "/meshes/wide.bufferc"));
        EXPECT_TRUE(log.Contains("Error while building vertex declaration from new resource."));
        EXPECT_EQ(qeHashString64("/meshes/green.bufferc"), GetResource(c, "vertices"));
        EXPECT_EQ(declaration, Mesh(c)->m_VertexDeclaration);
        EXPECT_EQ(GREEN, Square(Frame(), 2.0f, 2.0f));
        // Two different refusals: the first path is not loaded at all, the second is loaded but is
        // not a buffer. Neither may change the number of loaded resources.
        EXPECT_EQ(qeGameObject::PROPERTY_RESULT_RESOURCE_NOT_FOUND, SetResource(c, "vertices", "/meshes/gone.bufferc"));
        EXPECT_EQ(qeGameObject::PROPERTY_RESULT_UNSUPPORTED_VALUE, SetResource(c, "vertices", "/meshes/world.materialc"));
        EXPECT_EQ(resources, qeResource::GetResourceCount(m_Factory));
    }
}

namespace
{
    using namespace qeGameSystem;

    // A reload of the buffer a mesh names rebuilds the mesh's device data
    // from the new bytes; local-space meshes over it upload the new data.
    TEST_F(MeshWindowTest, BufferReloadRebuildsTheDeviceData)
    {
        uintptr_t c = Create("/meshes/local.meshc", 2.0f, 2.0f);
        MeshResource* mesh = Mesh(c)->m_Resource;
        // Kept to compare after the reload, since a changed version is how the mesh shows that it
        // took over the new bytes.
        uint32_t version = mesh->m_BufferVersion;
        ASSERT_EQ(RED, Square(Frame(), 2.0f, 2.0f));
        // The green file's bytes replace the red ones under the old name, so the mesh's path and
        // the key of its shared buffer stay the same and only the content differs. The quotes keep
        // a directory name with spaces in one piece.
        std::string copy = "cp '" + (m_Dir / "/meshes/green.bufferc") + "' '" + (m_Dir / "/meshes/quad.bufferc") + "'";
        ASSERT_EQ(0, system(copy.c_str()));
        // Only the buffer is reloaded. The mesh file is not touched, so the mesh has to learn of
        // the change from the buffer it names.
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/meshes/quad.bufferc", 0));
        EXPECT_NE(version, mesh->m_BufferVersion);
        EXPECT_NE(nullptr, mesh->m_VertexBuffer);
        EXPECT_NE(nullptr, mesh->m_VertexDeclaration);
        // The frame's update has to upload the new data to the shared vertex buffer before the
        // draw, or the square would still be red.
        EXPECT_EQ(GREEN, Square(Frame(), 2.0f, 2.0f));
    }
}
