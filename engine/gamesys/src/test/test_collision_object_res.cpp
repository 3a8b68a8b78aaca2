// Collision object and convex shape resources on the 2D and the 3D world,
// through a resource factory over a temporary folder.
#include <gtest/gtest.h>

#include <string>

#include <qesdk/gamesys/collision_object.h>
#include <qesdk/gamesys/physics_sound.h>
#include <qesdk/physics/physics_2d.h>
#include <qesdk/physics/physics_3d.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ylib/hash.h>
#include <qetest/files.h>
#include <qetest/log_capture.h>
#include <qetest/protoc.h>

namespace
{
    using namespace qeGameSystem;

    // Each test turns a protobuf text into a binary file in a temporary folder, loads it by path
    // through the factory, and checks the result code, the logged line and the fields of the
    // loaded record. The test parameter decides which physics context exists, and the resource
    // callbacks make their shapes from it. Reload tests overwrite the file at the same path and
    // then look through the pointer they already hold. Whatever a test gets it must also release,
    // because TearDown expects the factory to be empty.
    class CollisionObjectResourceTest : public ::testing::TestWithParam<int32_t>
    {
    protected:
        // The callbacks receive the address of m_Context, so the context for the chosen world has
        // to be in place before the first load.
        void SetUp() override
        {
            qeResource::NewFactoryParams params;
            qeResource::SetDefaultFactoryParams(&params);
            // Added to the default flags for the tests that call ReloadResource.
            params.m_Flags |= qeResource::RESOURCE_FACTORY_FLAGS_RELOAD_SUPPORT;
            m_Factory = qeResource::NewFactory(&params, ("file:" + m_Dir.m_Path).c_str());
            ASSERT_NE(nullptr, m_Factory);
            m_Context.m_PhysicsType = GetParam();
            qePhysics::ContextParams context_params;
            if (Is2D())
                m_Context.m_Context2D = qePhysics::NewContext2D(context_params);
            else
                m_Context.m_Context3D = qePhysics::NewContext3D(context_params);
            // Files are matched to their callbacks by extension, written without the dot. The
            // recreate function is what a reload runs.
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "collisionobjectc", &m_Context, 0, ResCollisionObjectCreate, 0,
                                                                 ResCollisionObjectDestroy, ResCollisionObjectRecreate));
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "convexshapec", &m_Context, 0, ResConvexShapeCreate, 0,
                                                                 ResConvexShapeDestroy, ResConvexShapeRecreate));
        }
        // The count shows a resource that a test forgot to release, as well as a refused load that
        // stayed registered. The factory goes before the context because its destroy callbacks
        // were registered with that context.
        void TearDown() override
        {
            EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory));
            qeResource::DeleteFactory(m_Factory);
            if (Is2D())
                qePhysics::DeleteContext2D(m_Context.m_Context2D);
            else
                qePhysics::DeleteContext3D(m_Context.m_Context3D);
        }
        bool Is2D() const { return GetParam() == PHYSICS_TYPE_2D; }

        // The fixed fields come first and the given text is appended. The text must not set type,
        // mass, friction, restitution or group again, since protobuf's text format refuses a
        // singular field given twice.
        void WriteObject(const char* path, const std::string& text)
        {
            qeTest::WriteFile(m_Dir / path, qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, "physics_ydf.proto",
                                                                    "game_system.collision_object_desc",
                                                                    "type: COLLISION_OBJECT_TYPE_DYNAMIC mass: 1 friction: 0.1 "
                                                                    "restitution: 0.5 group: \"player\" " + text));
        }
        // Nothing is filled in here: the text is the whole message, so each case names its own
        // shape type and data.
        void WriteConvex(const char* path, const std::string& text)
        {
            qeTest::WriteFile(m_Dir / path,
                              qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, "physics_ydf.proto", "game_system.convex_shape", text));
        }

        // Paths in the tests start with a slash, so one string serves both as the file's place
        // under this folder and as the resource name given to the factory.
        qeTest::TempDir        m_Dir{"qe_collision_object"};
        qeResource::HFactory   m_Factory = 0;
        // Cleared to zero, so the context pointer of the world not under test stays null.
        CollisionObjectContext m_Context = {};
    };

    // Writes one entry of the shape list. index and count select a run of numbers in the data
    // array, which belongs to the enclosing message and is shared by its shapes. The position is
    // always (1, 2, 3) and the rotation is the identity, since the x, y and z left out default to
    // 0; extra takes the triangle fields of a mesh.
    std::string Shape(const char* type, uint32_t index, uint32_t count, const char* extra = "")
    {
        return std::string("shapes { shape_type: ") + type + " position { x: 1 y: 2 z: 3 } rotation { w: 1 } index: " +
               std::to_string(index) + " count: " + std::to_string(count) + " " + extra + " }";
    }

    // Which objects load and what is logged for the rest; a failed load
    // deletes the shapes it had made (ASan's leak check sees the rest).
    TEST_P(CollisionObjectResourceTest, LoadsOrRefusesObjects)
    {
        // Holds separate expectations for the two worlds, since some shapes load in just one of
        // them. An empty log text means that no line is checked, not that nothing may be logged.
        struct Case
        {
            const char* name;
            std::string shapes;
            bool        ok_2d, ok_3d;
            const char* log_2d;
            const char* log_3d;
        };
        // A valid mesh of one triangle: nine numbers make three vertices, and the indices 0, 1 and
        // 2 use each of them once.
        const std::string mesh = "embedded_collision_shape { " + Shape("SHAPE_TYPE_TRIANGLE_MESH", 0, 9, "triangle_count: 1") +
                                 " data: [0, 0, 0, 1, 0, 0, 0, 1, 0] indices: [0, 1, 2] }";
        // The range cases turn on small sums. With four data values, a box at index 1 ends at 1 +
        // 3 = 4 and fits, while one at index 2 would end at 5. Nine mesh values give vertices 0 to
        // 2, so an index of 3 is out of range, and a triangle_index of 1 leaves too few of the
        // three indices for a triangle. The last hull has 51 / 3 = 17 vertices, one more than the
        // 16 allowed in 2D. Capsules and meshes are refused in 2D even when their data is valid.
        const Case cases[] = {
            {"sphere and box", "embedded_collision_shape { " + Shape("SHAPE_TYPE_SPHERE", 0, 1) + Shape("SHAPE_TYPE_BOX", 1, 3) +
                                   " data: [1, 2, 3, 4] }",
             true, true, "", ""},
            // The box needs three values from N - 2; the sphere made first is deleted.
            {"box past data", "embedded_collision_shape { " + Shape("SHAPE_TYPE_SPHERE", 0, 1) + Shape("SHAPE_TYPE_BOX", 2, 3) +
                                  " data: [1, 2, 3, 4] }",
             false, false, "Index out of range to shape data for shape index 1", "Index out of range to shape data for shape index 1"},
            {"no shapes", "embedded_collision_shape { }", false, false, "No shapes found in collision object",
             "No shapes found in collision object"},
            {"no shape list", "", false, false, "No shapes found in collision object", "No shapes found in collision object"},
            {"capsule", "embedded_collision_shape { " + Shape("SHAPE_TYPE_CAPSULE", 0, 2) + " data: [1, 2] }", false, true,
             "Capsules are not supported in 2D.", ""},
            {"mesh", mesh, false, true, "Mesh collision shapes are not supported by the Box2D backend.", ""},
            {"mesh index past its vertices",
             "embedded_collision_shape { " + Shape("SHAPE_TYPE_TRIANGLE_MESH", 0, 9, "triangle_count: 1") +
                 " data: [0, 0, 0, 1, 0, 0, 0, 1, 0] indices: [0, 1, 3] }",
             false, false, "Mesh collision shapes are not supported", "Index out of range to shape data for shape index 0"},
            {"mesh triangles past indices",
             "embedded_collision_shape { " + Shape("SHAPE_TYPE_TRIANGLE_MESH", 0, 9, "triangle_index: 1 triangle_count: 1") +
                 " data: [0, 0, 0, 1, 0, 0, 0, 1, 0] indices: [0, 1, 2] }",
             false, false, "Mesh collision shapes are not supported", "Index out of range to shape data for shape index 0"},
            {"hull of 9 values", "embedded_collision_shape { " + Shape("SHAPE_TYPE_HULL", 0, 9) + " data: [0, 0, 0, 1, 0, 0, 0, 1, 0] }",
             true, true, "", ""},
            // 17 vertices: more than a 2D polygon holds.
            {"hull of 17 vertices", "embedded_collision_shape { " + Shape("SHAPE_TYPE_HULL", 0, 51) + " data: [" +
                                        [] { std::string s; for (int i = 0; i < 51; ++i) s += (i ? ", " : "") + std::to_string(i % 7); return s; }() + "] }",
             false, true, "Hull shape 0 has 17 vertices; a 2D hull needs 3 to 16", ""},
        };
        // Each case overwrites the same path, so a resource that loaded is released before the
        // next turn and nothing of it is left under that name.
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            WriteObject("/a.collisionobjectc", c.shapes);
            // Made anew for each case, so a line logged by an earlier case cannot satisfy this
            // one.
            qeTest::LogCapture log;
            void* resource = 0;
            qeResource::Result result = qeResource::Get(m_Factory, "/a.collisionobjectc", &resource);
            bool ok = Is2D() ? c.ok_2d : c.ok_3d;
            const char* line = Is2D() ? c.log_2d : c.log_3d;
            // A refusal has to be a format error; a missing file or another failure would not
            // pass.
            EXPECT_EQ(ok ? qeResource::RESULT_OK : qeResource::RESULT_FORMAT_ERROR, result);
            if (*line)
            {
                EXPECT_TRUE(log.Contains(line));
            }
            // EXPECT does not stop the test, so resource is tested too before it is read, in case
            // a load that should have worked did not.
            if (ok && resource)
            {
                CollisionObjectResource* object = (CollisionObjectResource*)resource;
                EXPECT_NE(0u, object->m_ShapeCount);
                // The 2 is the y written by Shape. y is kept in both worlds, so one check serves
                // them both.
                EXPECT_FLOAT_EQ(2.0f, object->m_ShapeTranslations[0].y);
                EXPECT_EQ(qeHashString64("player"), object->m_Group);
                qeResource::Release(m_Factory, resource);
            }
        }
    }

    // The object's numbers go to its body as they stand: NaN or an infinity
    // in any of them refuses the file.
    TEST_P(CollisionObjectResourceTest, RefusesNumbersThatAreNotFinite)
    {
        // Five fields and three values make fifteen files, each with a single bad number.
        const char* const fields[] = {"mass", "friction", "restitution", "linear_damping", "angular_damping"};
        const char* const values[] = {"nan", "inf", "-inf"};
        for (const char* field : fields)
        {
            for (const char* value : values)
            {
                // Written out in full instead of through WriteObject, which already sets mass,
                // friction and restitution and would give those fields twice.
                std::string text = "type: COLLISION_OBJECT_TYPE_DYNAMIC group: \"player\" embedded_collision_shape { " +
                                   Shape("SHAPE_TYPE_SPHERE", 0, 1) + " data: [1] }";
                // The other four fields get 0.5, so only the field under test can cause the
                // refusal.
                for (const char* f : fields)
                    text += std::string(" ") + f + ": " + (f == field ? value : "0.5");
                SCOPED_TRACE(text);
                qeTest::WriteFile(m_Dir / "/n.collisionobjectc",
                                  qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, "physics_ydf.proto", "game_system.collision_object_desc", text));
                qeTest::LogCapture log;
                void* resource = 0;
                EXPECT_EQ(qeResource::RESULT_FORMAT_ERROR, qeResource::Get(m_Factory, "/n.collisionobjectc", &resource));
                // The line must name both the file and the field, so the error has to come from
                // the field that was spoiled.
                EXPECT_TRUE(log.Contains((std::string("The collision object '/n.collisionobjectc' has the ") + field).c_str()));
                // Reached only if a bad file loaded after all; releasing it keeps TearDown from
                // reporting a second failure.
                if (resource)
                    qeResource::Release(m_Factory, resource);
            }
        }
    }

    // 17 mask names: one warning with the file name, the first 16 kept.
    TEST_P(CollisionObjectResourceTest, MaskKeepsSixteenGroups)
    {
        // Names run from g0 to g16, so g16 is the one beyond the limit.
        std::string masks;
        for (int i = 0; i < 17; ++i)
            masks += " mask: \"g" + std::to_string(i) + "\"";
        WriteObject("/m.collisionobjectc", masks + " embedded_collision_shape { " + Shape("SHAPE_TYPE_SPHERE", 0, 1) + " data: [1] }");
        qeTest::LogCapture log;
        void* resource = 0;
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/m.collisionobjectc", &resource));
        CollisionObjectResource* object = (CollisionObjectResource*)resource;
        // The first and the last slot together show that the names are kept in file order and that
        // the surplus one is dropped from the end.
        EXPECT_EQ(qeHashString64("g0"), object->m_Mask[0]);
        EXPECT_EQ(qeHashString64("g15"), object->m_Mask[15]);
        // The lines are counted one by one, because a plain Contains could not tell one warning
        // from several.
        std::vector<std::string> lines = log.Take();
        size_t warnings = 0;
        for (const std::string& line : lines)
            warnings += line.find("The collision object '/m.collisionobjectc' has a collision mask containing more than 16 groups") !=
                        std::string::npos;
        EXPECT_EQ(1u, warnings);
        qeResource::Release(m_Factory, resource);
    }

    // A 2D hull takes the x and y of each triple: z values far outside
    // the square must not show up among its vertices.
    TEST_P(CollisionObjectResourceTest, HullTakesXAndYOfEachTriple)
    {
        // The skip ends the test before anything is loaded, and TearDown still runs and finds the
        // factory empty.
        if (!Is2D())
            GTEST_SKIP() << "2D only";
        // Index 1 steps over the 77, and the 12 values after it make four triples. Their x and y
        // are (0, 0), (1, 0), (1, 1) and (0, 1), a unit square; their z values are 90 to 93. A
        // wrong start or stride would bring 77 or a number from 90 up into the result.
        WriteObject("/h.collisionobjectc", "embedded_collision_shape { " + Shape("SHAPE_TYPE_HULL", 1, 12) +
                                               " data: [77, 0, 0, 90, 1, 0, 91, 1, 1, 92, 0, 1, 93] }");
        void* resource = 0;
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/h.collisionobjectc", &resource));
        CollisionObjectResource* object = (CollisionObjectResource*)resource;
        // Room for 16 vertices of two floats each, matching the maximum passed to the call below.
        float xy[32];
        uint32_t count = qePhysics::GetPolygonVertices2D(object->m_Shapes[0], xy, 16);
        ASSERT_EQ(4u, count);
        // Exact comparison works because 0 and 1 are stored without rounding. The shape's position
        // (1, 2, 3) does not show in these vertices, so it is kept apart from them in the record.
        for (uint32_t i = 0; i < 2 * count; ++i)
            EXPECT_TRUE(xy[i] == 0.0f || xy[i] == 1.0f) << xy[i];
        qeResource::Release(m_Factory, resource);
    }

    // A refused reload keeps the old shapes and the resource pointer; an
    // accepted one keeps the pointer with the new contents.
    TEST_P(CollisionObjectResourceTest, ReloadKeepsTheRecord)
    {
        WriteObject("/r.collisionobjectc", "embedded_collision_shape { " + Shape("SHAPE_TYPE_SPHERE", 0, 1) + " data: [1] }");
        void* resource = 0;
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/r.collisionobjectc", &resource));
        CollisionObjectResource* object = (CollisionObjectResource*)resource;
        // Kept only to compare addresses after the refused reload.
        void* shape = object->m_Shapes[0];
        // The sphere is valid here, but the box needs values 1 to 3 and the data ends after two.
        // One bad shape refuses the whole file, so the new sphere must not replace the old one
        // either.
        WriteObject("/r.collisionobjectc", "embedded_collision_shape { " + Shape("SHAPE_TYPE_SPHERE", 0, 1) + Shape("SHAPE_TYPE_BOX", 1, 3) + " data: [1, 2] }");
        EXPECT_EQ(qeResource::RESULT_FORMAT_ERROR, qeResource::ReloadResource(m_Factory, "/r.collisionobjectc", 0));
        // Read through the pointer from the first load, which other holders of the resource would
        // be using as well.
        EXPECT_EQ(1u, object->m_ShapeCount);
        EXPECT_EQ(shape, object->m_Shapes[0]);
        // The same two shapes with enough data: the box now ends at 1 + 3 = 4, the number of
        // values given.
        WriteObject("/r.collisionobjectc", "embedded_collision_shape { " + Shape("SHAPE_TYPE_SPHERE", 0, 1) + Shape("SHAPE_TYPE_BOX", 1, 3) + " data: [1, 2, 3, 4] }");
        EXPECT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/r.collisionobjectc", 0));
        // Still the old pointer: the record was filled again in place, so its holders see the new
        // shapes without another Get.
        EXPECT_EQ(2u, object->m_ShapeCount);
        EXPECT_EQ(qeGameSystemYDF::SHAPE_TYPE_BOX, (int)object->m_ShapeTypes[1]);
        qeResource::Release(m_Factory, resource);
    }

    // Convex shapes: which load, and the reload that would leave objects
    // without a shape is refused with the old shape kept.
    TEST_P(CollisionObjectResourceTest, ConvexShapes)
    {
        // Laid out like the table for collision objects, except that the text is the complete
        // message.
        struct Case
        {
            const char* text;
            bool        ok_2d, ok_3d;
            const char* log_2d;
            const char* log_3d;
        };
        // Sphere, box and capsule need exactly 1, 3 and 2 values here: a sphere with 2 or a box
        // with 4 is refused. Six hull values make only two points and are refused, while nine make
        // three and load. In 2D a capsule is turned down for its type before its values are
        // counted, so the capsule with one value logs a different line in each world. A triangle
        // mesh loads in both worlds but leaves the resource without a shape.
        const Case cases[] = {
            {"shape_type: SHAPE_TYPE_SPHERE data: [1]", true, true, "", ""},
            {"shape_type: SHAPE_TYPE_SPHERE data: [1, 2]", false, false, "Invalid sphere shape", "Invalid sphere shape"},
            {"shape_type: SHAPE_TYPE_BOX data: [1, 2, 3, 4]", false, false, "Invalid box shape", "Invalid box shape"},
            {"shape_type: SHAPE_TYPE_CAPSULE data: [1, 2]", false, true, "Capsules are not supported in 2D.", ""},
            {"shape_type: SHAPE_TYPE_CAPSULE data: [1]", false, false, "Capsules are not supported in 2D.", "Invalid capsule shape"},
            {"shape_type: SHAPE_TYPE_HULL data: [0, 0, 0, 1, 0, 0]", false, false, "Invalid hull shape", "Invalid hull shape"},
            {"shape_type: SHAPE_TYPE_HULL data: [0, 0, 0, 1, 0, 0, 0, 1, 0]", true, true, "", ""},
            {"shape_type: SHAPE_TYPE_TRIANGLE_MESH data: [1]", true, true, "", ""},   // no shape
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.text);
            WriteConvex("/c.convexshapec", c.text);
            qeTest::LogCapture log;
            void* resource = 0;
            qeResource::Result result = qeResource::Get(m_Factory, "/c.convexshapec", &resource);
            EXPECT_EQ((Is2D() ? c.ok_2d : c.ok_3d) ? qeResource::RESULT_OK : qeResource::RESULT_FORMAT_ERROR, result);
            const char* line = Is2D() ? c.log_2d : c.log_3d;
            if (*line)
            {
                EXPECT_TRUE(log.Contains(line));
            }
            // Releases whatever was loaded, even where the case expected a refusal, so that the
            // next case starts with nothing held.
            if (resource)
                qeResource::Release(m_Factory, resource);
        }

        WriteConvex("/k.convexshapec", "shape_type: SHAPE_TYPE_SPHERE data: [1]");
        void* resource = 0;
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/k.convexshapec", &resource));
        ConvexShapeResource* convex = (ConvexShapeResource*)resource;
        // The sphere's address, needed to show that the refused reload left this very shape in
        // place.
        void* old_shape = convex->m_Shape;
        ASSERT_NE(nullptr, old_shape);
        // The same type is accepted on a first load, as the table above shows. On a reload it
        // would take the shape away from objects already using it, so there it is a format error.
        WriteConvex("/k.convexshapec", "shape_type: SHAPE_TYPE_TRIANGLE_MESH");
        EXPECT_EQ(qeResource::RESULT_FORMAT_ERROR, qeResource::ReloadResource(m_Factory, "/k.convexshapec", 0));
        EXPECT_EQ(old_shape, convex->m_Shape);
        WriteConvex("/k.convexshapec", "shape_type: SHAPE_TYPE_BOX data: [1, 1, 1]");
        EXPECT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/k.convexshapec", 0));
        // Compared with null and not with old_shape, because the allocator may give the new box
        // the address of the freed sphere.
        EXPECT_NE(nullptr, convex->m_Shape);
        qeResource::Release(m_Factory, resource);
    }

    // The names 2D and 3D become the suffixes of the test names, so a failure tells which world it
    // came from.
    INSTANTIATE_TEST_SUITE_P(BothWorlds, CollisionObjectResourceTest, ::testing::Values(PHYSICS_TYPE_2D, PHYSICS_TYPE_3D),
                             [](const ::testing::TestParamInfo<int32_t>& info) { return info.param == PHYSICS_TYPE_2D ? "2D" : "3D"; });
}
