// Lights: "lightc" descriptions parsed into light parameters, the resource
// through the factory (reloads change the prototype under its handle), and
// the light component over a render context on the fake graphics device,
// read back from the "LightBuffer" block it uploads.
#include "../../../render/src/test/test_render.h"
#include "test_camera_world.h"
#include "test_light_world.h"

#include <string>
#include <vector>

#include <data_ydf.h>

#include <qesdk/gameobject/gameobject_update.h>
#include <qesdk/gamesys/light.h>
#include <qesdk/render/render.h>
#include <qesdk/ydf/ydf.h>
#include <qetest/files.h>
#include <qetest/log_capture.h>
#include <qetest/protoc.h>

using namespace qeGameSystem;

namespace
{
    // A "lightc" file from its tags and the fields of its struct, each
    // written as protobuf text ("fields { key: ... value { ... } }").
    std::string LightText(const std::vector<const char*>& tags, const std::string& fields)
    {
        // Tags are written in the order given, which matters because the parser lets the last
        // recognised one decide the type.
        std::string text;
        for (const char* tag : tags)
            text += std::string("tags: \"") + tag + "\"\n";
        return text + "data { struct { " + fields + " } }\n";
    }

    // std::to_string writes six decimals, so 0.1 becomes "0.100000". The trailing space lets the
    // results of several calls be joined with +.
    std::string Number(const char* key, double value)
    {
        return std::string("fields { key: \"") + key + "\" value { number: " + std::to_string(value) + " } } ";
    }

    // Writes as many numbers as it is given and checks nothing, so the same helper makes a colour
    // with alpha (four), one without (three) and the malformed one with two.
    std::string Color(const std::vector<double>& values)
    {
        std::string list;
        for (double v : values)
            list += "values { number: " + std::to_string(v) + " } ";
        return "fields { key: \"color\" value { list { " + list + "} } } ";
    }

    using qeLightTest::LightFile;

    // Three numbers and no alpha, so cases using it expect the parser's default alpha of 1.
    const std::string WHITE = Color({1, 1, 1});
    const std::string INTENSITY = Number("intensity", 2);

    TEST(LightData, ParsesTypesKeysAndDefaults)
    {
        // One parse with its expected outcome. Type, range and alpha are compared for failing
        // cases too, so they also pin down what the parameters hold when parsing stops.
        struct Case
        {
            const char*              m_Name;
            std::vector<const char*> m_Tags;
            std::string              m_Fields;
            LightParseResult         m_Result;
            const char*              m_Line;       // part of the error line, "" for none
            uint32_t                 m_Type;
            float                    m_Range;
            float                    m_Alpha;
        };
        // The failing rows show the order of parsing. The type is known first, as "no colour"
        // still reports its own type. Colour comes before range: "two colour numbers" gives range
        // 1 but ends with the default 10. Range comes before the outer cone: "spot without outer
        // cone" ends with range 4.
        const Case cases[] = {
            {"last recognised tag wins", {"spot_light", "point_light"}, WHITE + INTENSITY + Number("range", 5), LIGHT_PARSE_RESULT_OK, "",
             qeRender::LIGHT_TYPE_POINT, 5, 1},
            {"unknown tags are ignored", {"ambient_light", "glow"}, Color({1, 1, 1, 0.5}) + INTENSITY, LIGHT_PARSE_RESULT_OK, "",
             qeRender::LIGHT_TYPE_AMBIENT, 10, 0.5f},
            {"no tag: point", {}, WHITE + INTENSITY + Number("range", 3), LIGHT_PARSE_RESULT_OK, "", qeRender::LIGHT_TYPE_POINT, 3, 1},
            {"directional keeps range 10", {"directional_light"}, WHITE + INTENSITY, LIGHT_PARSE_RESULT_OK, "",
             qeRender::LIGHT_TYPE_DIRECTIONAL, 10, 1},
            {"two colour numbers", {"point_light"}, Color({1, 1}) + INTENSITY + Number("range", 1), LIGHT_PARSE_RESULT_INVALID_TYPE,
             "Error parsing light data for color: error=LIGHT_PARSE_RESULT_INVALID_TYPE", qeRender::LIGHT_TYPE_POINT, 10, 1},
            {"colour as a number", {"point_light"}, Number("color", 1) + INTENSITY, LIGHT_PARSE_RESULT_INVALID_TYPE,
             "for color: error=LIGHT_PARSE_RESULT_INVALID_TYPE", qeRender::LIGHT_TYPE_POINT, 10, 1},
            {"no colour", {"point_light"}, INTENSITY, LIGHT_PARSE_RESULT_KEY_NOT_FOUND,
             "Error parsing light data for color: error=LIGHT_PARSE_RESULT_KEY_NOT_FOUND", qeRender::LIGHT_TYPE_POINT, 10, 1},
            {"no intensity", {"ambient_light"}, WHITE, LIGHT_PARSE_RESULT_KEY_NOT_FOUND, "for intensity: error=LIGHT_PARSE_RESULT_KEY_NOT_FOUND",
             qeRender::LIGHT_TYPE_AMBIENT, 10, 1},
            {"point without range", {"point_light"}, WHITE + INTENSITY, LIGHT_PARSE_RESULT_KEY_NOT_FOUND, "for point.range:",
             qeRender::LIGHT_TYPE_POINT, 10, 1},
            {"spot without range", {"spot_light"}, WHITE + INTENSITY, LIGHT_PARSE_RESULT_KEY_NOT_FOUND, "for spot.range:",
             qeRender::LIGHT_TYPE_SPOT, 10, 1},
            {"spot without outer cone", {"spot_light"}, WHITE + INTENSITY + Number("range", 4) + Number("inner_cone_angle", 0.1),
             LIGHT_PARSE_RESULT_KEY_NOT_FOUND, "for spot.outer_cone_angle: error=LIGHT_PARSE_RESULT_KEY_NOT_FOUND", qeRender::LIGHT_TYPE_SPOT,
             4, 1},
        };
        for (const Case& c : cases)
        {
            // Adds the case's name to failure messages, as the assertions below share their lines
            // across the whole table.
            SCOPED_TRACE(c.m_Name);
            std::string bytes = LightFile(LightText(c.m_Tags, c.m_Fields));
            qeScriptYDF::Data* data = 0;
            ASSERT_EQ(qeYDF::RESULT_OK, qeYDF::LoadMessage(bytes.data(), (uint32_t)bytes.size(), &data));
            // Declared inside the loop, so no value from the previous case can satisfy this one.
            qeRender::LightParams params;
            // Starts after the decoding, so the log holds what ParseLightData writes and nothing
            // earlier.
            qeTest::LogCapture log;
            EXPECT_EQ(c.m_Result, ParseLightData(data, &params));
            // An empty expected text is a strict check: the log must then hold nothing at all. The
            // case with the tag "glow" thereby shows that an unknown tag passes without a warning.
            if (*c.m_Line)
                EXPECT_TRUE(log.Contains(c.m_Line)) << testing::PrintToString(log.Take());
            else
                EXPECT_TRUE(log.Take().empty());
            EXPECT_EQ(params.m_Type, c.m_Type);
            EXPECT_EQ(params.m_Range, c.m_Range);
            EXPECT_EQ(params.m_Color[3], c.m_Alpha);
            qeYDF::FreeMessage(data);
        }
        // A value outside the enum must still give a printable text, because the result goes
        // straight into log lines.
        EXPECT_STREQ("<unknown error>", LightParseResultToString((LightParseResult)-9));
    }
}

namespace qeGameObjectTest
{
    // The light resource and component over a render context on the fake
    // device, with game objects made from "goc" text files in a folder.
    class LightTest : public GameObjectTest
    {
    protected:
        // Handed by address to the render context, so it has to outlive it; as a member it lasts
        // until after TearDown.
        qeGraphics::Context      m_Graphics;
        qeRender::HRenderContext m_Render = 0;
        qeTest::TempDir          m_Dir{"qe_light"};
        qeResource::HFactory     m_Factory = 0;
        PrototypeTypeContext     m_PrototypeContext;
        LightContext             m_LightContext;
        HCollection              m_Collection = 0;

        void SetUp() override
        {
            GameObjectTest::SetUp();
            // The device table must be in place before the render context is made, since that
            // already works through the graphics device.
            qeRenderTest::InstallFakeDevice(qeGraphics::ADAPTER_FAMILY_OPENGL, qeRenderTest::FillWindowlessFakeTable);
            if (HasFatalFailure())
                return;
            qeRender::RenderContextParams render_params;
            render_params.m_MaxCharacters = 64;
            render_params.m_MaxBatches = 4;
            m_Render = qeRender::NewRenderContext(&m_Graphics, render_params);
            ASSERT_NE(nullptr, m_Render);

            qeResource::NewFactoryParams params;
            qeResource::SetDefaultFactoryParams(&params);
            // The tests call ReloadResource, which needs a factory made with reload support.
            params.m_Flags |= qeResource::RESOURCE_FACTORY_FLAGS_RELOAD_SUPPORT;
            // The factory's root is the temporary folder, so a file written as "point.lightc" is
            // loaded as "/point.lightc".
            m_Factory = qeResource::NewFactory(&params, ("file:" + m_Dir.m_Path).c_str());
            ASSERT_NE(nullptr, m_Factory);
            m_PrototypeContext.m_Register = m_Register;
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "goc", &m_PrototypeContext, 0, PrototypeCreate, 0,
                                                                 PrototypeDestroy, 0));
            // The type takes the render context because light prototypes live there; the resource
            // itself is a handle to one.
            ASSERT_EQ(qeResource::RESULT_OK, qeLightTest::AddLightResourceType(m_Factory, m_Render));
            // The three channels differ, so a swapped or repeated channel would show up in the
            // uploaded block.
            Write("point.lightc", LightFile(LightText({"point_light"}, Color({0.25, 0.5, 0.75}) + INTENSITY + Number("range", 5))));
            // Names the component type and then its resource, so creating this object also loads
            // the light file.
            Write("lamp.goc", "light /point.lightc\n");
        }

        // The component type with `max_count` lights, and the collection.
        void SetUpComponents(uint32_t max_count)
        {
            // Kept out of SetUp so that each test can choose its own limit. The context must be
            // filled in before the collection is made, as that creates the component world. A test
            // of the resource alone skips this and m_Collection stays 0.
            m_LightContext.m_RenderContext = m_Render;
            m_LightContext.m_MaxLightCount = max_count;
            ASSERT_EQ(RESULT_OK, qeLightTest::RegisterLightComponent(m_Register, m_Factory, &m_LightContext));
            m_Collection = NewCollection("main", m_Factory, m_Register, 16, 0, 0);
            ASSERT_NE(0u, m_Collection);
        }

        void TearDown() override
        {
            // Goes from user to used: the collection's objects hold light resources of the
            // factory, and those hold prototypes in the render context. Deleting the render
            // context sooner would leave the resources with nothing to release into.
            if (m_Collection)
                DeleteCollection(m_Collection);
            if (m_Factory)
                qeResource::DeleteFactory(m_Factory);
            if (m_Render)
                qeRender::DeleteRenderContext(m_Render, 0);
            // The registry is shared by the whole process, so the fake device must be taken out
            // before another test installs its own.
            qeGraphics::ResetAdapterRegistryForTesting();
            GameObjectTest::TearDown();
        }

        void Write(const char* name, const std::string& bytes) { qeTest::WriteFile(m_Dir / name, bytes); }

        // Searches the log file from its beginning, so a line written earlier in the same test
        // matches too; look for text that only the expected failure can produce.
        bool LoggedText(const std::string& text) { return qeTest::ReadFile(LogPath()).find(text) != std::string::npos; }

        // One frame as the engine runs it (update with the late update, the
        // frame start that clears the marks, the render pass), then the
        // "LightBuffer" block as uploaded: light_info, then 16 floats per light.
        std::vector<float> Frame()
        {
            UpdateContext context;
            context.m_DT = 0.016f;
            EXPECT_TRUE(Update(m_Collection, &context)) << AllLines();
            // Has to stand between update and render: the render pass marks the lights anew, and
            // clearing later would wipe those marks before the upload.
            qeRender::SetFrameTime(m_Render, 0.0f, 0.016f);
            EXPECT_TRUE(Render(m_Collection));
            // Brings the block on the fake device up to date, so it must come before the bytes are
            // read.
            EXPECT_TRUE(qeRender::BindLightBuffer(m_Render, 1, 2));
            // Takes the most recently made uniform buffer of the fake device, so the light buffer
            // must be the last one created when this runs.
            const std::vector<uint8_t>& bytes = qeRenderTest::Device().m_UniformBuffers.back()->m_Bytes;
            const float* f = (const float*)bytes.data();
            // Returns a copy, so a test can keep one frame's values while the next is uploaded.
            // Index 3 is the number of lights, and light i starts at 4 + 16 * i.
            return std::vector<float>(f, f + bytes.size() / 4);
        }
    };

    TEST_F(LightTest, ResourceReloadChangesThePrototypeInPlace)
    {
        // The resource is a pointer to the prototype's handle. The handle is copied next, so that
        // the reload can be shown to change neither the pointed-to value nor its meaning.
        uint32_t* light = 0;
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/point.lightc", (void**)&light));
        const uint32_t handle = *light;
        EXPECT_EQ(qeRender::LIGHT_TYPE_POINT, qeRender::GetLightType(m_Render, handle));
        EXPECT_EQ(0.5f, qeRender::GetLightColor(m_Render, handle).y);

        // Type and colour both change, so the checks below cannot pass on values left from the
        // point light.
        Write("point.lightc", LightFile(LightText({"spot_light"}, Color({1, 0, 0}) + INTENSITY + Number("range", 2) +
                                                                          Number("inner_cone_angle", 0.1) + Number("outer_cone_angle", 0.2))));
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/point.lightc", 0));
        EXPECT_EQ(*light, handle);
        EXPECT_EQ(qeRender::LIGHT_TYPE_SPOT, qeRender::GetLightType(m_Render, handle));
        EXPECT_EQ(0.0f, qeRender::GetLightColor(m_Render, handle).y);

        // A description that does not parse, or does not decode, keeps the prototype.
        const std::string broken[] = {LightFile(LightText({"spot_light"}, Color({0, 1, 0}) + INTENSITY + Number("range", 2))),
                                      std::string("\x0a\x05", 2)};
        // The first entry decodes but lacks the cone angles, the second does not decode at all. On
        // a reload both give RESULT_FORMAT_ERROR, unlike the first load at the end of this test.
        for (const std::string& bytes : broken)
        {
            Write("point.lightc", bytes);
            EXPECT_EQ(qeResource::RESULT_FORMAT_ERROR, qeResource::ReloadResource(m_Factory, "/point.lightc", 0));
            // The rejected description has red 0 and green 1, so a red of 1 proves that the colour
            // was not written before the missing angle was noticed.
            EXPECT_EQ(1.0f, qeRender::GetLightColor(m_Render, handle).x);
            EXPECT_EQ(qeRender::LIGHT_TYPE_SPOT, qeRender::GetLightType(m_Render, handle));
        }
        qeResource::Release(m_Factory, light);

        // Files that fail their load.
        Write("bad.lightc", LightFile(LightText({"point_light"}, WHITE)));
        void* resource = 0;
        EXPECT_EQ(qeResource::RESULT_FORMAT_ERROR, qeResource::Get(m_Factory, "/bad.lightc", &resource));
        EXPECT_TRUE(LoggedText("Error parsing light data for intensity: error=LIGHT_PARSE_RESULT_KEY_NOT_FOUND"));
        // The failed load left nothing under this name, so the file can be replaced and fetched
        // again. Bytes that cannot be decoded give RESULT_YDF_ERROR here, while a decoded but
        // incomplete description gives RESULT_FORMAT_ERROR.
        Write("bad.lightc", std::string("\x12\x09", 2));
        EXPECT_EQ(qeResource::RESULT_YDF_ERROR, qeResource::Get(m_Factory, "/bad.lightc", &resource));
    }

    // The light follows its object: position, and the smallest absolute
    // scale of the three axes as the light's scale.
    TEST_F(LightTest, ComponentUploadsItsLightFromTheObjectsTransform)
    {
        SetUpComponents(4);
        HInstance lamp = CreateInstance(m_Collection, "/lamp.goc");
        ASSERT_NE(0u, lamp) << AllLines();
        SetInstancePosition(lamp, qeVMath::Vector3(1, 2, 3));
        // The absolute values are 2, 3 and 0.5, so the light's scale is 0.5. The negative axis
        // makes sure signs are dropped: a plain minimum would pick -3.
        SetInstanceScale3(lamp, qeVMath::Vector3(2, -3, 0.5f));

        // Not in the update yet: never positioned nor marked.
        std::vector<float> f = Frame();
        ASSERT_GE(f.size(), 4u);
        EXPECT_EQ(0.0f, f[3]) << "no light uploaded";

        // Adds the object's components to the update; from the next frame on the light is
        // positioned and marked for upload.
        ASSERT_TRUE(Init(m_Collection));
        f = Frame();
        // Four floats of light_info plus sixteen for one light, so the reads below stay within the
        // vector.
        ASSERT_GE(f.size(), 20u);
        EXPECT_EQ(1.0f, f[3]);
        // Position, then colour with the default alpha 1, then three zeros and the range, then
        // type and intensity. The range is the file's 5 times the scale 0.5, which gives 2.5.
        const float expected[16] = {1, 2, 3, 1, 0.25f, 0.5f, 0.75f, 1, 0, 0, 0, 2.5f, qeRender::LIGHT_TYPE_POINT, 2, 0, 0};
        for (int i = 0; i < 16; ++i)
            EXPECT_NEAR(expected[i], f[4 + i], 1e-5f) << "float " << i;

        // Moving the object moves the light at the next frame.
        SetInstancePosition(lamp, qeVMath::Vector3(4, 5, 6));
        f = Frame();
        // Index 4 is the light's x and index 6 its z, as the light begins after the four floats of
        // light_info.
        EXPECT_EQ(4.0f, f[4]);
        EXPECT_EQ(6.0f, f[6]);
    }

    // "light.max_count" 1: the second light is refused with the setting
    // named; deleting the first frees its slot for a new one.
    TEST_F(LightTest, TheMaximumBoundsTheLightsAndDeletionFreesASlot)
    {
        SetUpComponents(1);
        HInstance first = CreateInstance(m_Collection, "/lamp.goc");
        ASSERT_NE(0u, first);
        // A component that cannot be created fails the whole object, so the caller gets 0 and not
        // an object without its light.
        EXPECT_EQ(0u, CreateInstance(m_Collection, "/lamp.goc"));
        EXPECT_TRUE(LoggedText("Light could not be created since the buffer is full (1). Increase the 'light.max_count' value"))
            << qeTest::ReadFile(LogPath());
        // Deletes at once and not at the end of a frame, so the slot is already free for the next
        // create.
        DeleteNow(first);
        HInstance second = CreateInstance(m_Collection, "/lamp.goc");
        EXPECT_NE(0u, second) << AllLines();
        // Only the second lamp is left to enter the update, so the count of 1 below is its light
        // and not a remnant of the deleted one.
        ASSERT_TRUE(Init(m_Collection));
        std::vector<float> f = Frame();
        EXPECT_EQ(1.0f, f[3]);
    }

    // Files made by the content tool (src/test/content_game): two lights
    // load, a spot light without its outer cone is refused, and reloading
    // one file with another's bytes changes the prototype in place.
    TEST_F(LightTest, ContentToolFilesLoadReloadAndFail)
    {
        // Copied into the factory's folder, where the test can overwrite them without touching the
        // tool's output.
        for (const char* name : {"sun.lightc", "spot.lightc", "coneless.lightc"})
            Write(name, qeTest::ReadFile(std::string(QE_GAMESYS_CONTENT_GAME_DIR "/data/") + name));
        uint32_t* sun = 0;
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/sun.lightc", (void**)&sun));
        const qeRender::LightParams* params = qeRender::GetLight(m_Render, *sun);
        ASSERT_NE(nullptr, params);
        EXPECT_EQ(qeRender::LIGHT_TYPE_DIRECTIONAL, params->m_Type);
        // The default range, which a directional light keeps because it is not read from the file.
        EXPECT_EQ(10.0f, params->m_Range);
        EXPECT_EQ(1.5f, params->m_Intensity);
        EXPECT_FLOAT_EQ(0.9f, params->m_Color[1]);

        void* refused = 0;
        EXPECT_EQ(qeResource::RESULT_FORMAT_ERROR, qeResource::Get(m_Factory, "/coneless.lightc", &refused));
        EXPECT_TRUE(LoggedText("Error parsing light data for spot.outer_cone_angle: error=LIGHT_PARSE_RESULT_KEY_NOT_FOUND"));

        const uint32_t handle = *sun;
        // Puts the spot light's bytes under the sun's name, so the reload changes the type as well
        // as the values.
        Write("sun.lightc", qeTest::ReadFile(QE_GAMESYS_CONTENT_GAME_DIR "/data/spot.lightc"));
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/sun.lightc", 0));
        EXPECT_EQ(*sun, handle);
        // Fetched again through the unchanged handle, so the checks do not rely on a pointer taken
        // before the reload.
        params = qeRender::GetLight(m_Render, handle);
        EXPECT_EQ(qeRender::LIGHT_TYPE_SPOT, params->m_Type);
        EXPECT_EQ(12.0f, params->m_Range);
        EXPECT_FLOAT_EQ(0.5f, params->m_Color[3]);
        EXPECT_FLOAT_EQ(0.6f, params->m_OuterConeAngle);
        // Returned while the factory and the render context still exist, since releasing the light
        // reaches both.
        qeResource::Release(m_Factory, sun);
    }
}
