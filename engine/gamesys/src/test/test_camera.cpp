// Cameras: the "camerac" resource and the camera component over a render
// context on a fake graphics device: the focus stack, the 136-byte
// "set_view_projection" posted to "@render" (newest focus first), the
// messages, the properties and the fixed limit of 64 cameras.
#include "../../../render/src/test/test_render.h"
#include "test_camera_world.h"

#include <math.h>

#include <camera_ydf.h>

#include <qesdk/gameobject/gameobject_properties.h>
#include <qesdk/gameobject/gameobject_update.h>
#include <qesdk/gamesys/camera.h>
#include <qesdk/render/camera.h>

namespace qeGameObjectTest
{
    using namespace qeGameSystem;

    // What a test keeps of one message sent to "@render". It is a copy, so it can be examined
    // after the dispatch that delivered the message has returned.
    struct PostedView
    {
        qeMessage::URL m_Sender;
        uint32_t       m_Size;
        const qeYDF::MessageDescriptor* m_Descriptor;
        uint64_t       m_Id;
        // Stays all zero unless the message had exactly this size, so check m_Size before trusting
        // the fields.
        qeGameSystemYDF::SetViewProjection m_Payload;
    };

    // Dispatch callback that appends one PostedView per message. The vector keeps the order of
    // delivery, which the focus tests read as the order of posting. user_ptr must point to a
    // std::vector<PostedView>; the cast does not check it.
    static void CollectViews(qeMessage::Message* message, void* user_ptr)
    {
        PostedView view;
        memset(&view, 0, sizeof(view));
        view.m_Sender = message->m_Sender;
        view.m_Size = message->m_DataSize;
        view.m_Descriptor = message->m_Descriptor;
        view.m_Id = message->m_Id;
        // The size is compared first so that a shorter message is not read past its end and a
        // longer one does not overrun the payload.
        if (message->m_DataSize == sizeof(view.m_Payload))
            memcpy(&view.m_Payload, message->m_Data, sizeof(view.m_Payload));
        ((std::vector<PostedView>*)user_ptr)->push_back(view);
    }

    // Builds a collection with the camera component over a fake graphics device. Tests spawn
    // objects from prototypes, queue messages with Send, run Frame and compare the views that
    // arrive at "@render" with the state of the render cameras.
    class CameraTest : public GameObjectTest
    {
    protected:
        qeGraphics::Context      m_Graphics;      // sizes only; the fake device ignores it
        qeRender::HRenderContext m_Render = 0;
        // A member rather than a constant because CameraReloadTest points it at its own folder
        // before it calls this SetUp.
        std::string              m_Root = "file:" QE_GAMESYS_FIXTURE_DIR;
        qeResource::HFactory     m_Factory = 0;
        // The factory setup is given this object's address, so it is a member and lives beyond the
        // factory's deletion in TearDown.
        PrototypeTypeContext     m_PrototypeContext;
        HCollection              m_Collection = 0;

        void SetUp() override
        {
            // Runs first because the component register used further down belongs to the base
            // fixture.
            GameObjectTest::SetUp();
            // No window: the camera reads zero window sizes (and scale 1).
            qeRenderTest::InstallFakeDevice(qeGraphics::ADAPTER_FAMILY_OPENGL, qeRenderTest::FillWindowlessFakeTable);
            // A fatal failure inside a called function returns from that function alone, so it has
            // to be asked for here before going on.
            if (HasFatalFailure())
                return;
            qeRender::RenderContextParams render_params;
            render_params.m_MaxCharacters = 8192;
            render_params.m_MaxBatches = 128;
            m_Graphics.m_Width = 960;
            m_Graphics.m_Height = 640;
            // The render context must exist before the camera component is registered, because the
            // registration is given the context in which render cameras are made.
            m_Render = qeRender::NewRenderContext(&m_Graphics, render_params);
            ASSERT_NE(nullptr, m_Render);

            m_Factory = NewCameraFactory(m_Root.c_str(), &m_PrototypeContext, m_Register);
            ASSERT_TRUE(m_Factory != 0);
            ASSERT_EQ(RESULT_OK, RegisterCameraComponent(m_Register, m_Factory, m_Render));
            m_Collection = NewCollection("main", m_Factory, m_Register, 1000, 0, 0);
            ASSERT_NE(0u, m_Collection);
        }

        // Takes things down in reverse order of creation. The collection goes first, since
        // deleting its objects destroys the camera components, which must give up their render
        // cameras and resources while the render context and factory still exist. Each handle is
        // checked because SetUp may have stopped halfway.
        void TearDown() override
        {
            if (m_Collection)
                DeleteCollection(m_Collection);
            if (m_Factory)
                qeResource::DeleteFactory(m_Factory);
            if (m_Render)
            {
                EXPECT_EQ(0u, qeRender::GetRenderCameraCount(m_Render)) << "a render camera outlived its component";
                qeRender::DeleteRenderContext(m_Render, 0);
            }
            qeGraphics::ResetAdapterRegistryForTesting();
            GameObjectTest::TearDown();
        }

        // Creates an object and names it, so that a view can be traced to its object by the
        // sender's path. It does not initialise the object: tests that expect views call Init on
        // the collection afterwards. Returns 0 when creation fails, which the caller has to check.
        HInstance Spawn(const char* prototype, const char* id)
        {
            HInstance instance = CreateInstance(m_Collection, prototype);
            if (instance)
            {
                EXPECT_EQ(RESULT_OK, SetIdentifier(m_Collection, instance, id));
            }
            return instance;
        }

        // One frame; what reached "@render".
        std::vector<PostedView> Frame()
        {
            UpdateContext context;
            context.m_DT = 0.016f;
            // Messages queued with Send are handled in this update before the views are posted, so
            // their effect shows in the same frame's result.
            EXPECT_TRUE(Update(m_Collection, &context)) << AllLines();
            EXPECT_TRUE(PostUpdate(m_Collection));
            std::vector<PostedView> views;
            qeMessage::HSocket socket = 0;
            EXPECT_EQ(qeMessage::RESULT_OK, qeMessage::GetSocket("@render", &socket));
            // Dispatching also empties the socket, so the next call returns the views of its own
            // frame and no older ones.
            qeMessage::Dispatch(socket, CollectViews, &views);
            return views;
        }

        // Addresses one component by socket, object path and component name, and posts without a
        // sender. The message is just queued here; it takes effect in the next Frame. Messages
        // without data pass a null pointer and size 0, and the descriptor may be null as well.
        void Send(HInstance instance, const char* component, const char* name, const qeYDF::MessageDescriptor* descriptor,
                  const void* data, uint32_t size)
        {
            qeMessage::URL receiver;
            qeMessage::ClearURL(&receiver);
            qeMessage::SetSocket(&receiver, GetCollectionSocket(m_Collection));
            qeMessage::SetPath(&receiver, GetInstanceId(instance));
            qeMessage::SetFragment(&receiver, qeHashString64(component));
            ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::Post(0, &receiver, qeHashString64(name), 0, 0, descriptor, data, size, 0));
        }

        // Gives direct access to the component's record. Nothing compares type_index, so
        // `component` must be the name of a camera component or the cast is wrong.
        CameraComponent* Camera(HInstance instance, const char* component)
        {
            uint32_t type_index = 0;
            void* camera = 0;
            EXPECT_EQ(RESULT_OK, GetComponent(instance, qeHashString64(component), &type_index, &camera, 0));
            return (CameraComponent*)camera;
        }

        // Copies the variant out even when the lookup fails, so look at the result before using
        // the value.
        PropertyResult GetProp(HInstance instance, const char* component, const char* name, PropertyVariant* out)
        {
            PropertyValue value;
            PropertyResult result = GetProperty(instance, qeHashString64(component), qeHashString64(name), PropertyOptions(), value);
            *out = value.m_Variant;
            return result;
        }

        PropertyResult SetProp(HInstance instance, const char* component, const char* name, const PropertyVariant& value)
        {
            return SetProperty(instance, qeHashString64(component), qeHashString64(name), PropertyOptions(), value);
        }
    };

    // The first half checks that fields of the file reach the description, the second that a file
    // which cannot be parsed gives an error and no resource.
    TEST_F(CameraTest, ResourceLoadsAndRefusesBrokenFiles)
    {
        void* resource = 0;
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/ortho.camerac", &resource));
        const qeGameSystemYDF::CameraDesc* desc = ((CameraResource*)resource)->m_Desc;
        EXPECT_EQ(2.0f, desc->m_OrthographicZoom);
        EXPECT_EQ(1u, desc->m_AutoAspectRatio);
        EXPECT_EQ(qeGameSystemYDF::ORTHO_MODE_AUTO_FIT, desc->m_OrthographicMode);
        qeResource::Release(m_Factory, resource);

        void* broken = 0;
        EXPECT_EQ(qeResource::RESULT_FORMAT_ERROR, qeResource::Get(m_Factory, "/broken.camerac", &broken));
        EXPECT_EQ(nullptr, broken);
    }

    // Follows the focus stack through each way of changing it, written newest first: second, first
    // at the start; first after the release; second, first after "enable"; first, second after
    // first acquires the focus again; second after "disable". Second is then deleted and first
    // enabled, which leaves first alone.
    TEST_F(CameraTest, TwoCamerasPostNewestFirstAndFocusMessagesReorder)
    {
        HInstance first = Spawn("/cam.goc", "/first");
        HInstance second = Spawn("/cam.goc", "/second");
        ASSERT_NE(0u, first);
        ASSERT_NE(0u, second);
        SetInstancePosition(second, qeVMath::Vector3(1.0f, 2.0f, 3.0f));
        ASSERT_TRUE(Init(m_Collection));

        // Both have the focus at creation; the newest posts first.
        std::vector<PostedView> views = Frame();
        // An ASSERT, because the lines after it index both entries.
        ASSERT_EQ(2u, views.size());
        EXPECT_EQ(GetInstanceId(second), views[0].m_Sender.m_Path);
        EXPECT_EQ(GetInstanceId(first), views[1].m_Sender.m_Path);
        for (const PostedView& view : views)
        {
            EXPECT_EQ(SET_VIEW_PROJECTION_MESSAGE_SIZE, view.m_Size);
            EXPECT_EQ(qeGameSystemYDF::SetViewProjection::m_YDFDescriptor, view.m_Descriptor);
            EXPECT_EQ(qeHashString64("set_view_projection"), view.m_Id);
            // The payload's id is the hash of the component's name, the same value as the sender's
            // fragment. Both objects use the same name, so the sender's path is what tells them
            // apart.
            EXPECT_EQ(qeHashString64("camera"), view.m_Payload.m_Id);
            EXPECT_EQ(qeHashString64("camera"), view.m_Sender.m_Fragment);
            EXPECT_EQ(GetCollectionSocket(m_Collection), view.m_Sender.m_Socket);
        }
        // The view undoes the camera's translation (no rotation).
        EXPECT_FLOAT_EQ(-1.0f, views[0].m_Payload.m_View.m_M30);
        EXPECT_FLOAT_EQ(-2.0f, views[0].m_Payload.m_View.m_M31);
        EXPECT_FLOAT_EQ(-3.0f, views[0].m_Payload.m_View.m_M32);
        // Compared byte by byte: the message must carry the very matrix that the component stores,
        // not one computed a second time.
        EXPECT_EQ(0, memcmp(&views[0].m_Payload.m_View, &Camera(second, "camera")->m_View, sizeof(qeVMath::Matrix4)));

        // Releasing the top camera leaves the other one posting alone.
        Send(second, "camera", "release_camera_focus", qeGameSystemYDF::ReleaseCameraFocus::m_YDFDescriptor, 0, 0);
        views = Frame();
        ASSERT_EQ(1u, views.size());
        EXPECT_EQ(GetInstanceId(first), views[0].m_Sender.m_Path);
        // Losing the focus disables the render camera but does not delete it; the handle still
        // finds it.
        EXPECT_FALSE(qeRender::GetRenderCamera(m_Render, Camera(second, "camera")->m_Camera)->m_Enabled);

        // "enable" takes the focus like "acquire_camera_focus"; "acquire" moves to the top.
        Send(second, "camera", "enable", 0, 0, 0);
        views = Frame();
        ASSERT_EQ(2u, views.size());
        EXPECT_EQ(GetInstanceId(second), views[0].m_Sender.m_Path);
        Send(first, "camera", "acquire_camera_focus", qeGameSystemYDF::AcquireCameraFocus::m_YDFDescriptor, 0, 0);
        views = Frame();
        // Still two: acquiring the focus moves a camera that already has it to the top instead of
        // entering it twice.
        ASSERT_EQ(2u, views.size());
        EXPECT_EQ(GetInstanceId(first), views[0].m_Sender.m_Path);
        Send(first, "camera", "disable", 0, 0, 0);
        views = Frame();
        ASSERT_EQ(1u, views.size());
        EXPECT_EQ(GetInstanceId(second), views[0].m_Sender.m_Path);

        // Deleting the focused camera leaves the other's records intact.
        Delete(m_Collection, second, false);
        EXPECT_TRUE(PostUpdate(m_Collection));
        // First lost its focus to "disable" above, so it has to be enabled again before it can
        // post. That it does so after second's removal shows that its messages still reach the
        // right record.
        Send(first, "camera", "enable", 0, 0, 0);
        views = Frame();
        ASSERT_EQ(1u, views.size());
        EXPECT_EQ(GetInstanceId(first), views[0].m_Sender.m_Path);
        EXPECT_EQ(1u, qeRender::GetRenderCameraCount(m_Render));
    }

    // Two cameras on one game object: deleting the object destroys both
    // records and render cameras; the other object's camera goes on posting.
    TEST_F(CameraTest, TwoCamerasOnOneObject)
    {
        // This prototype carries two camera components, so with the single camera of the other
        // object three views are expected per frame.
        HInstance both = Spawn("/twocams.goc", "/both");
        HInstance other = Spawn("/cam.goc", "/other");
        ASSERT_NE(0u, both);
        ASSERT_TRUE(Init(m_Collection));
        EXPECT_EQ(3u, Frame().size());
        EXPECT_EQ(3u, qeRender::GetRenderCameraCount(m_Render));
        Delete(m_Collection, both, false);
        // The object and its components are gone once the post-update has run, so the render
        // cameras are counted after it: 3 - 2 = 1.
        EXPECT_TRUE(PostUpdate(m_Collection));
        EXPECT_EQ(1u, qeRender::GetRenderCameraCount(m_Render));
        std::vector<PostedView> views = Frame();
        ASSERT_EQ(1u, views.size());
        EXPECT_EQ(GetInstanceId(other), views[0].m_Sender.m_Path);
    }

    // Property writes go to component "a" and set_camera goes to "b", so the two halves do not
    // disturb each other's expected values.
    TEST_F(CameraTest, PropertiesAndSetCamera)
    {
        HInstance instance = Spawn("/twocams.goc", "/cam");
        ASSERT_NE(0u, instance);
        ASSERT_TRUE(Init(m_Collection));

        struct Case { const char* m_Component; const char* m_Name; double m_Value; };
        const Case reads[] = {
            {"a", "fov", 0.8}, {"a", "near_z", 0.1}, {"a", "far_z", 100.0}, {"a", "orthographic_zoom", 1.0},
            {"a", "aspect_ratio", 1.5}, {"b", "orthographic_zoom", 2.0}, {"b", "orthographic_auto_zoom", 1.0},
        };
        for (const Case& c : reads)
        {
            PropertyVariant value;
            EXPECT_EQ(PROPERTY_RESULT_OK, GetProp(instance, c.m_Component, c.m_Name, &value)) << c.m_Name;
            EXPECT_EQ(PROPERTY_TYPE_NUMBER, value.m_Type) << c.m_Name;
            // Both sides are narrowed to float. The camera stores 0.8 as a float, which widened to
            // double is about 0.800000012 and would not equal the table's 0.8.
            EXPECT_FLOAT_EQ((float)c.m_Value, (float)value.m_Number) << c.m_Component << "." << c.m_Name;
        }
        PropertyVariant matrix;
        EXPECT_EQ(PROPERTY_RESULT_OK, GetProp(instance, "a", "projection", &matrix));
        EXPECT_EQ(PROPERTY_TYPE_MATRIX4, matrix.m_Type);
        // A matrix property must be the component's current projection, bit for bit.
        EXPECT_EQ(0, memcmp(matrix.m_M4, &Camera(instance, "a")->m_Projection, sizeof(matrix.m_M4)));
        PropertyVariant unknown;
        EXPECT_EQ(PROPERTY_RESULT_NOT_FOUND, GetProp(instance, "a", "zoom", &unknown));

        struct WriteCase { const char* m_Name; double m_Value; PropertyResult m_Result; };
        // The rows run in order on one camera. The zooms of 0 and -1 follow the accepted 3.0, so
        // finding 3.0 in the render camera afterwards shows that refused writes change nothing.
        // The two matrices are written with a number and still answer READ_ONLY.
        const WriteCase writes[] = {
            {"fov", 1.25, PROPERTY_RESULT_OK},
            {"near_z", 0.5, PROPERTY_RESULT_OK},
            {"far_z", 50.0, PROPERTY_RESULT_OK},
            {"aspect_ratio", 2.0, PROPERTY_RESULT_OK},
            {"orthographic_zoom", 3.0, PROPERTY_RESULT_OK},
            {"orthographic_zoom", 0.0, PROPERTY_RESULT_UNSUPPORTED_VALUE},
            {"orthographic_zoom", -1.0, PROPERTY_RESULT_UNSUPPORTED_VALUE},
            {"view", 1.0, PROPERTY_RESULT_READ_ONLY},
            {"projection", 1.0, PROPERTY_RESULT_READ_ONLY},
            {"orthographic_auto_zoom", 1.0, PROPERTY_RESULT_READ_ONLY},
            {"zoom", 1.0, PROPERTY_RESULT_NOT_FOUND},
        };
        for (const WriteCase& c : writes)
        {
            EXPECT_EQ(c.m_Result, SetProp(instance, "a", c.m_Name, PropertyVariant::FromNumber(c.m_Value))) << c.m_Name << " " << c.m_Value;
        }
        qeRender::RenderCameraData data;
        // No frame runs between the writes and this read, so a property write must reach the
        // render camera at once.
        qeRender::GetRenderCameraData(m_Render, Camera(instance, "a")->m_Camera, &data);
        EXPECT_FLOAT_EQ(1.25f, data.m_Fov);
        EXPECT_FLOAT_EQ(0.5f, data.m_NearZ);
        EXPECT_FLOAT_EQ(50.0f, data.m_FarZ);
        EXPECT_FLOAT_EQ(2.0f, data.m_AspectRatio);
        EXPECT_FLOAT_EQ(3.0f, data.m_OrthographicZoom);

        // set_camera replaces the projection, keeps the automatic aspect
        // ratio; a zoom not above 0 is stored as 1.
        qeGameSystemYDF::SetCamera set_camera;
        // Clears the whole struct, so a field that is not set below is sent as 0 rather than as
        // stack contents.
        memset(&set_camera, 0, sizeof(set_camera));
        set_camera.m_AspectRatio = 0.75f;
        set_camera.m_Fov = 0.3f;
        set_camera.m_NearZ = 1.0f;
        set_camera.m_FarZ = 10.0f;
        set_camera.m_OrthographicProjection = 0;
        set_camera.m_OrthographicZoom = 0.0f;
        set_camera.m_OrthographicMode = qeGameSystemYDF::ORTHO_MODE_AUTO_COVER;
        Send(instance, "b", "set_camera", qeGameSystemYDF::SetCamera::m_YDFDescriptor, &set_camera, sizeof(set_camera));
        // A short payload is dropped, not read past its end.
        qeTest::LogCapture capture;
        Send(instance, "b", "set_camera", qeGameSystemYDF::SetCamera::m_YDFDescriptor, &set_camera, 4);
        // Both messages are handled here, not in Send, so the log capture has to be alive by now.
        // The complete one was queued first.
        Frame();
        qeRender::GetRenderCameraData(m_Render, Camera(instance, "b")->m_Camera, &data);
        EXPECT_FLOAT_EQ(0.75f, data.m_AspectRatio);
        EXPECT_FLOAT_EQ(0.3f, data.m_Fov);
        EXPECT_FLOAT_EQ(1.0f, data.m_NearZ);
        EXPECT_FLOAT_EQ(10.0f, data.m_FarZ);
        // Component "b" started with a zoom of 2.0 and the message carried 0, so 1.0 can come from
        // neither of them.
        EXPECT_FLOAT_EQ(1.0f, data.m_OrthographicZoom);
        EXPECT_EQ(0, data.m_OrthographicProjection);
        EXPECT_EQ(qeRender::ORTHO_MODE_AUTO_COVER, data.m_OrthographicMode);
        EXPECT_EQ(1, data.m_AutoAspectRatio);
        EXPECT_TRUE(capture.Contains("The set_camera message has an invalid size of 4 bytes."));
    }

    // Before its game object is added to the update a camera posts nothing,
    // yet its render camera exists, has the focus and can be selected.
    TEST_F(CameraTest, CameraNotAddedToUpdatePostsNothing)
    {
        // Init is not called on the collection, and that is what keeps the object out of the
        // update.
        HInstance instance = Spawn("/cam.goc", "/idle");
        ASSERT_NE(0u, instance);
        std::vector<PostedView> views;
        qeMessage::HSocket socket = 0;
        ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::GetSocket("@render", &socket));
        UpdateContext context;
        context.m_DT = 0.016f;
        Update(m_Collection, &context);
        qeMessage::Dispatch(socket, CollectViews, &views);
        EXPECT_TRUE(views.empty());
        CameraComponent* camera = Camera(instance, "camera");
        EXPECT_EQ(0, camera->m_AddedToUpdate);
        const qeRender::RenderCamera* render_camera = qeRender::GetRenderCamera(m_Render, camera->m_Camera);
        ASSERT_NE(nullptr, render_camera);
        // The focus is taken when the component is created, not when it joins the update.
        EXPECT_TRUE(render_camera->m_Enabled);
        EXPECT_EQ(GetCollectionSocket(m_Collection), render_camera->m_URL.m_Socket);
        EXPECT_EQ(qeHashString64("camera"), render_camera->m_URL.m_Fragment);
        // Looking the camera up by its own URL must lead back to the same handle, which is how it
        // can be selected before it has posted anything.
        EXPECT_EQ(camera->m_Camera, qeRender::GetRenderCameraByUrl(m_Render, render_camera->m_URL));
    }

    // Fills the component's fixed storage with one camera per object, then checks that the next
    // object as a whole cannot be created and that the reason is logged.
    TEST_F(CameraTest, SixtyFifthCameraIsRefused)
    {
        for (uint32_t i = 0; i < MAX_CAMERA_COUNT; ++i)
        {
            // Stops at the first failure and prints its index with the log, instead of repeating
            // the error for each object that follows.
            ASSERT_NE(0u, CreateInstance(m_Collection, "/cam.goc")) << i << AllLines();
        }
        qeTest::LogCapture capture;
        EXPECT_EQ(0u, CreateInstance(m_Collection, "/cam.goc"));
        EXPECT_TRUE(capture.Contains("Camera could not be created since the buffer is full (64). This value cannot be changed"));
        // Still at the limit: the refused object must not leave a render camera behind.
        EXPECT_EQ(MAX_CAMERA_COUNT, qeRender::GetRenderCameraCount(m_Render));
    }

    // A "camera_desc" in its wire form: the four required floats.
    static std::string CameraDescBytes(float aspect, float fov, float near_z, float far_z)
    {
        std::string bytes;
        const float values[4] = {aspect, fov, near_z, far_z};
        for (uint32_t i = 0; i < 4; ++i)
        {
            // A protobuf tag is the field number shifted left by 3 plus the wire type, and type 5
            // is a 32-bit value. Field 1 gives 8 + 5 = 13 and field 4 gives 32 + 5 = 37. With four
            // bytes for each float the description takes 20 bytes.
            bytes += (char)(((i + 1) << 3) | 5);
            // Copies the float as it lies in memory. Protobuf stores it little-endian, so this
            // relies on a little-endian host.
            bytes.append((const char*)&values[i], 4);
        }
        return bytes;
    }

    // Over a folder of its own, whose camera file the test rewrites.
    class CameraReloadTest : public CameraTest
    {
    protected:
        std::string m_Dir;

        void Write(const std::string& name, const std::string& bytes)
        {
            // Opening with "wb" empties an existing file, so a shorter new version leaves no bytes
            // of the old one at its end.
            FILE* file = fopen((m_Dir + "/" + name).c_str(), "wb");
            ASSERT_NE(nullptr, file);
            fwrite(bytes.data(), 1, bytes.size(), file);
            fclose(file);
        }

        // The folder and both files are made and m_Root is set before the base SetUp runs, because
        // that is where the factory is opened on m_Root.
        void SetUp() override
        {
            char pattern[] = "/tmp/qe_camera_XXXXXX";
            // mkdtemp writes the final name over the X characters, so the pattern has to be a
            // writable array and not a pointer to a literal.
            ASSERT_NE(nullptr, mkdtemp(pattern));
            m_Dir = pattern;
            Write("r.camerac", CameraDescBytes(1.5f, 0.8f, 0.1f, 100.0f));
            Write("r.goc", "camera /r.camerac\n");
            m_Root = "file:" + m_Dir;
            CameraTest::SetUp();
        }

        void TearDown() override
        {
            // The base fixture closes the collection and the factory first, so the folder is
            // removed when nothing uses it any more.
            CameraTest::TearDown();
            std::string command = "rm -rf '" + m_Dir + "'";
            if (system(command.c_str()) != 0)
                ADD_FAILURE() << command;
        }
    };

    TEST_F(CameraReloadTest, ReloadReachesComponentsAndKeepsTheViewport)
    {
        HInstance instance = Spawn("/r.goc", "/r");
        ASSERT_NE(0u, instance);
        ASSERT_TRUE(Init(m_Collection));
        CameraComponent* camera = Camera(instance, "camera");
        qeRender::RenderCameraData data;
        qeRender::GetRenderCameraData(m_Render, camera->m_Camera, &data);
        // Changes the viewport straight in the render camera. The value is not in the camera file,
        // so a reload that rebuilt the data from the file alone would lose it.
        data.m_Viewport[2] = 0.5f;
        qeRender::SetRenderCameraData(m_Render, camera->m_Camera, data);

        // Each of the four numbers differs from the one loaded first, so a field the reload missed
        // would show.
        Write("r.camerac", CameraDescBytes(2.0f, 1.0f, 0.5f, 20.0f));
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/r.camerac", 0));
        // Read right after the reload without running a frame: the new description has to reach
        // components that already exist during the reload itself.
        qeRender::GetRenderCameraData(m_Render, camera->m_Camera, &data);
        EXPECT_FLOAT_EQ(2.0f, data.m_AspectRatio);
        EXPECT_FLOAT_EQ(1.0f, data.m_Fov);
        EXPECT_FLOAT_EQ(0.5f, data.m_NearZ);
        EXPECT_FLOAT_EQ(20.0f, data.m_FarZ);
        EXPECT_FLOAT_EQ(0.5f, data.m_Viewport[2]);

        // A broken file keeps the old description.
        Write("r.camerac", "broken");
        EXPECT_NE(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/r.camerac", 0));
        // The component still holds the resource, so this Get returns the loaded record rather
        // than parsing the broken file. It adds a reference, which is released at the end.
        void* resource = 0;
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/r.camerac", &resource));
        // 2.0 is from the last good reload; the file loaded first had 1.5.
        EXPECT_FLOAT_EQ(2.0f, ((CameraResource*)resource)->m_Desc->m_AspectRatio);
        qeResource::Release(m_Factory, resource);
    }
}
