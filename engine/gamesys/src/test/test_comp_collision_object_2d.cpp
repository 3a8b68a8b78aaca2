// The collision-object component on the 2D world: tile grids filled from
// tile maps and changed by messages, flips, joints, shapes, properties,
// reloads and the object-deleted hook, in a collection.
#include "test_collision_component.h"

#include <box2d/box2d.h>

#include <cmath>

#include <vector>

#include <qesdk/gameobject/gameobject_properties.h>
#include <qesdk/physics/grid_2d.h>
#include <qesdk/ylib/ylib.h>
#include <qetest/log_capture.h>

#include "physics/physics_2d_private.h"
#include <tile_map_ydf.h>

namespace
{
    using namespace qeCollisionTest;

    // Tile source: 32 x 32 tiles; hull 0 (group "a") and hull 1 (group
    // "b") fill a cell, hull 2 has no points, hull 3 fills a cell without a group.
    const char* const HULLS =
        "texture: \"/tiles.texturec\" tile_width: 32 tile_height: 32 tile_count: 4 "
        "collision_hull_points: [0, 0, 31, 0, 31, 31, 0, 31] "
        "convex_hulls { index: 0 count: 4 collision_group: \"a\" } convex_hulls { index: 0 count: 4 collision_group: \"b\" } "
        "convex_hulls { index: 0 count: 0 collision_group: \"a\" } convex_hulls { index: 0 count: 4 collision_group: \"\" }";

    // Ends in a space so that cells can be joined with +. In HULLS tile n has entry n of
    // convex_hulls, so `tile` is also the hull number the tests expect in that cell.
    std::string Cell(int x, int y, int tile, int h_flip = 0)
    {
        return "cell { x: " + std::to_string(x) + " y: " + std::to_string(y) + " tile: " + std::to_string(tile) +
               " h_flip: " + std::to_string(h_flip) + " } ";
    }

    // Adds tile maps over the HULLS source to the shared fixture, and helpers that look past the
    // component into its grids, filters and Box2D fixtures.
    class CollisionComponent2DTest : public CollisionComponentTest
    {
    protected:
        CollisionComponent2DTest() : CollisionComponentTest(PHYSICS_TYPE_2D) {}

        void SetUp() override
        {
            CollisionComponentTest::SetUp();
            // A failed ASSERT in the base SetUp only returns from that function, so it has to be
            // looked for here before going on.
            if (HasFatalFailure())
                return;
            // Written once here because each map that WriteMap makes names this tile source.
            Write("/hulls.texturesetc", "texture_set_ydf.proto", "game_system.texture_set", HULLS);
        }

        // A map of one row: layer "ground" with `cells`, and a hidden
        // layer "roof" with one cell at (0, 0).
        void WriteMap(const std::string& cells)
        {
            // The order of the layers gives their shape indices: "ground" is 0 and "roof" is 1, as
            // passed to Grid() and in the grid messages. Writing the map again with other cells
            // prepares a reload.
            Write("/map.tilemapc", "tile_map_ydf.proto", "game_system.tile_grid",
                  "tile_set: \"/hulls.texturesetc\" material: \"/tile.materialc\" layers { id: \"ground\" z: 0 " + cells +
                      "} layers { id: \"roof\" z: 0 is_visible: 0 " + Cell(0, 0, 0) + "}");
        }

        // A static object over the map at the origin, group "wall", mask "ball".
        qeGameObject::HInstance SpawnMap(const std::string& cells)
        {
            // The three files refer to one another by name and have to exist before Spawn loads
            // the prototype. The caller still has to run Init.
            WriteMap(cells);
            WriteObject("/map.collisionobjectc", "STATIC", 0.0f, "wall", "mask: \"ball\" collision_shape: \"/map.tilemapc\"");
            WriteGameObject("/map.goc", "/map.collisionobjectc");
            return Spawn("/map.goc", "/map", 0.0f, 0.0f);
        }

        // Bits are looked up in the world of m_Collection, so compare them only with filters from
        // that world.
        uint16_t Bit(const char* group)
        {
            return LookUpGroupBit(World(), qeHashString64(group), true);
        }

        // Works only for an object built from a tile map, where each layer is one grid shape;
        // neither the kind nor the index is checked. Fetch the grid again after anything that may
        // re-make the object, since an old handle may then be stale.
        static qePhysics::HGrid2D Grid(CollisionComponent* component, uint32_t layer)
        {
            return ((qePhysics::CollisionObject2D*)component->m_Object2D)->m_Shapes[layer]->m_GridCells;
        }

        // Reads the filter stored for a cell, whether or not a fixture exists for it. A failed
        // read is reported but does not stop the test, which then goes on with a default filter.
        static b2Filter Filter(CollisionComponent* component, uint32_t layer, uint32_t cell)
        {
            b2Filter filter;
            EXPECT_TRUE(qePhysics::GetGridCellFilter2D(Grid(component, layer), cell, &filter));
            return filter;
        }

        // Box2D puts new fixtures at the head of a body's list, so this is the newest one, and the
        // only one for an object of a single shape.
        static b2Fixture* FirstFixture(CollisionComponent* component)
        {
            return GetBox2DBody(component)->GetFixtureList();
        }
    };

    // Each cell of a layer gets its tile's hull, flips and the filter of the
    // hull's group; a tile whose hull has no points is skipped without
    // stopping the layer; a hidden layer's grid is off.
    TEST_F(CollisionComponent2DTest, GridCellsTakeHullsFlagsAndFilters)
    {
        // The x values run from 0 to 4 in one row, so a cell's index equals its x. The tile
        // without hull points sits at x 1, so the cells after it show that the layer was filled to
        // its end.
        qeGameObject::HInstance map = SpawnMap(Cell(0, 0, 0) + Cell(1, 0, 2) + Cell(2, 0, 1, 1) + Cell(3, 0, 3) + Cell(4, 0, 0));
        ASSERT_TRUE(qeGameObject::Init(m_Collection));
        CollisionComponent* component = Body(map);
        qePhysics::HGrid2D ground = Grid(component, 0);
        const b2Filter untouched = Filter(component, 0, 1);
        struct Case
        {
            uint32_t    cell;
            uint32_t    hull;
            const char* group;   // null: the filter was left as made
        };
        // For example, {2, 1, "b"} says that cell 2 holds tile 1, so hull 1 and its group "b". In
        // {3, 3, ""} the hull has no group name, yet the cell still takes the hull.
        const Case cases[] = {
            {0, 0, "a"}, {1, qePhysics::GRID_CELL_EMPTY, 0}, {2, 1, "b"}, {3, 3, ""}, {4, 0, "a"},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.cell);
            EXPECT_EQ(c.hull, qePhysics::GetGridCellHull2D(ground, c.cell));
            b2Filter filter = Filter(component, 0, c.cell);
            if (!c.group)
            {
                EXPECT_EQ(untouched.categoryBits, filter.categoryBits);
                continue;
            }
            // The category comes from the hull's group and not from the object's own group "wall",
            // while the mask is the object's.
            EXPECT_EQ(Bit(c.group), filter.categoryBits);
            EXPECT_EQ(Bit("ball"), filter.maskBits);
        }
        // Guards the comparisons above, which would mean little if unknown groups gave 0 or if all
        // groups shared one bit.
        EXPECT_NE(0u, Bit("a"));
        EXPECT_NE(Bit("a"), Bit("b"));
        EXPECT_TRUE(qePhysics::IsGridEnabled2D(ground));
        EXPECT_FALSE(qePhysics::IsGridEnabled2D(Grid(component, 1)));
        // The hidden layer's cell was filled all the same, so showing the layer later needs no new
        // hulls.
        EXPECT_EQ(0u, qePhysics::GetGridCellHull2D(Grid(component, 1), 0));
    }

    // set_grid_shape_hull and enable_grid_shape_layer: each refusal logs
    // its line and changes nothing; an accepted hull takes the hull's group
    // and the object's mask, the empty hull clears both.
    TEST_F(CollisionComponent2DTest, GridMessagesChangeCellsOrAreRefused)
    {
        // The cells at x 0 and 2 make a map of one row and three columns, with cell 1 empty.
        qeGameObject::HInstance map = SpawnMap(Cell(0, 0, 0) + Cell(2, 0, 0));
        WriteObject("/ball.collisionobjectc", "DYNAMIC", 1.0f, "ball", Sphere(8.0f));
        WriteGameObject("/ball.goc", "/ball.collisionobjectc");
        qeGameObject::HInstance ball = Spawn("/ball.goc", "/ball", 0.0f, 200.0f);
        ASSERT_TRUE(qeGameObject::Init(m_Collection));
        CollisionComponent* component = Body(map);
        qePhysics::HGrid2D ground = Grid(component, 0);
        const uint32_t EMPTY = qePhysics::GRID_CELL_EMPTY;
        struct Case
        {
            qeGameObject::HInstance target;
            uint32_t    shape, row, column, hull;
            bool        ok;
            const char* log;
            uint32_t    cell;        // the cell to look at afterwards
            uint32_t    cell_hull;   // its hull then
        };
        // The rows run in order on one map. The refused ones look at cell 2, which has to keep
        // hull 0 throughout. Their numbers are the first ones out of range where that is the
        // point: row 1 of one row, column 3 of three columns, hull 4 of four hulls. Shape 5 comes
        // with a valid hull, so the refusal is due to the shape, and the empty hull is accepted
        // although it lies beyond the last hull.
        const Case cases[] = {
            {map, 0, 0, 1, 1, true, "", 1, 1},
            {map, 0, 0, 0, EMPTY, true, "", 0, EMPTY},
            {map, 0, 1, 0, 0, false, "SetGridShapeHull: <row,column> out of bounds", 2, 0},
            {map, 0, 0, 3, 0, false, "SetGridShapeHull: <row,column> out of bounds", 2, 0},
            {map, 0, 0, 2, 4, false, "SetGridShapHull: specified hull index is out of bounds.", 2, 0},
            {map, 5, 0, 2, 1, false, "SetGridShapeHull: unable to set hull 1 for shape 5", 2, 0},
            {ball, 0, 0, 0, 0, false, "Hulls can only be set for collision objects with tile grids as shape.", 2, 0},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.log);
            // A new capture for each row, so a line logged by an earlier row cannot satisfy this
            // one.
            qeTest::LogCapture log;
            qeGameSystemYDF::SetGridShapeHull message = {c.shape, c.row, c.column, c.hull, 1, 0, 0};
            EXPECT_EQ(c.ok, Post(c.target, message));
            if (!c.ok)
            {
                EXPECT_TRUE(log.Contains(std::string("ERROR:GAMESYS: ") + c.log));
            }
            // Looked at after refusals too, since an error that is logged but still changes the
            // cell would be wrong.
            EXPECT_EQ(c.cell_hull, qePhysics::GetGridCellHull2D(ground, c.cell));
        }
        // Cell 1 was empty in the map and got hull 1 from the first row, so both its category and
        // its mask must come from the message's handling.
        b2Filter filled = Filter(component, 0, 1);
        EXPECT_EQ(Bit("b"), filled.categoryBits);
        EXPECT_EQ(Bit("ball"), filled.maskBits);
        // The second row emptied cell 0. With both fields at 0 the cell matches nothing, even
        // where old bits would have let something collide.
        b2Filter emptied = Filter(component, 0, 0);
        EXPECT_EQ(0u, emptied.categoryBits);
        EXPECT_EQ(0u, emptied.maskBits);

        // Names layer 1, the hidden "roof", and switches it on.
        qeGameSystemYDF::EnableGridShapeLayer show = {1, 1};
        EXPECT_TRUE(Post(map, show));
        EXPECT_TRUE(qePhysics::IsGridEnabled2D(Grid(component, 1)));
        qeTest::LogCapture log;
        // The ball has a sphere for its shape, so the same message is refused there.
        EXPECT_FALSE(Post(ball, show));
        EXPECT_TRUE(log.Contains("ERROR:GAMESYS: Layer visibility can only be set on tile grids"));
    }

    // A reload of the tile source frees its content, but grids made from
    // its hulls keep reading them: they keep the hulls they were made with
    // (cells set and fixtures rebuilt afterwards: squares, not the new
    // content's triangle), while hull numbers are checked against the new.
    TEST_F(CollisionComponent2DTest, GridsKeepTheirHullsWhenTheTileSourceReloads)
    {
        // Cell 1 is left empty so that it can be filled after the reload, when the old and the new
        // hull 0 differ.
        qeGameObject::HInstance map = SpawnMap(Cell(0, 0, 0) + Cell(2, 0, 0));
        ASSERT_TRUE(qeGameObject::Init(m_Collection));
        CollisionComponent* component = Body(map);
        // The file is replaced before the reload reads it again. The new source has one hull of
        // three corners where the old one had four hulls of four corners.
        Write("/hulls.texturesetc", "texture_set_ydf.proto", "game_system.texture_set",
              "texture: \"/tiles.texturec\" tile_width: 32 tile_height: 32 tile_count: 4 collision_hull_points: [0, 0, 31, 0, 31, 31] "
              "convex_hulls { index: 0 count: 3 collision_group: \"b\" }");
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/hulls.texturesetc", 0));

        qeTest::LogCapture log;
        // Fills cell 1 with hull 0, a number that is valid in the new content as well, so the
        // check passes and the question is which shape the grid uses.
        qeGameSystemYDF::SetGridShapeHull message = {0, 0, 1, 0, 1, 0, 0};
        EXPECT_TRUE(Post(map, message));
        EXPECT_EQ(0u, qePhysics::GetGridCellHull2D(Grid(component, 0), 1));
        // Switching the object off and on makes its fixtures again, so what is counted below was
        // built after the reload and is not left over from before it.
        ASSERT_TRUE(Post(map, qeHashString64("disable")));
        ASSERT_TRUE(Post(map, qeHashString64("enable")));
        Step();
        uint32_t fixtures = 0;
        for (b2Fixture* f = FirstFixture(component); f; f = f->GetNext())
            ++fixtures;
        EXPECT_EQ(3u, fixtures);   // cells 0, 1 and 2
        // Four corners mean the old square; the new content's hull would give three.
        for (b2Fixture* f = FirstFixture(component); f; f = f->GetNext())
            EXPECT_EQ(4, ((b2PolygonShape*)f->GetShape())->m_count);
        // The capture began before the message, so it also covers the rebuild and the step.
        EXPECT_FALSE(log.Contains("ERROR:"));
    }

    // End to end: a ball whose mask holds "a" rests on the "a" cell, falls
    // through the "b" cell and through the empty one until a hull is set
    // there; switching the layer off drops the resting ball.
    TEST_F(CollisionComponent2DTest, BallsCollideWithCellsByGroup)
    {
        SpawnMap(Cell(0, 0, 0) + Cell(2, 0, 1));
        WriteObject("/ball.collisionobjectc", "DYNAMIC", 1.0f, "ball", "mask: \"a\" " + Sphere(8.0f));
        WriteGameObject("/ball.goc", "/ball.collisionobjectc");
        // Cells are 32 wide, so x 16, 48 and 80 are the centres of cells 0, 1 and 2, and each ball
        // falls on one cell without touching its neighbours.
        qeGameObject::HInstance on_a = Spawn("/ball.goc", "/on_a", 16.0f, 60.0f);
        qeGameObject::HInstance on_b = Spawn("/ball.goc", "/on_b", 80.0f, 60.0f);
        qeGameObject::HInstance on_empty = Spawn("/ball.goc", "/on_empty", 48.0f, 150.0f);
        ASSERT_TRUE(qeGameObject::Init(m_Collection));
        // Row 0, column 1, hull 0: the empty cell gets group "a" before the first step, so the
        // ball above it finds it filled.
        qeGameSystemYDF::SetGridShapeHull fill = {0, 0, 1, 0, 0, 0, 0};
        EXPECT_TRUE(Post(qeGameObject::FindInstanceById(m_Collection, qeHashString64("/map")), fill));
        Step(60);
        // Resting on a cell: its top (32) plus the radius, within the skins.
        EXPECT_NEAR(40.0f, qeGameObject::GetInstancePosition(on_a).y, 1.0f);
        EXPECT_NEAR(40.0f, qeGameObject::GetInstancePosition(on_empty).y, 1.0f);
        // The ball's mask holds "a" but the cell's category is "b". Box2D needs both sides to
        // accept each other, so the ball passes through and ends below the map's lower edge at 0.
        EXPECT_LT(qeGameObject::GetInstancePosition(on_b).y, 0.0f);

        // Layer 0 is the ground, and the second 0 switches it off.
        qeGameSystemYDF::EnableGridShapeLayer hide = {0, 0};
        EXPECT_TRUE(Post(qeGameObject::FindInstanceById(m_Collection, qeHashString64("/map")), hide));
        Step(30);
        // The ball had come to rest, so falling again also shows that it did not stay asleep once
        // its support was gone.
        EXPECT_LT(qeGameObject::GetInstancePosition(on_a).y, 0.0f);
    }

    // A flip mirrors the shapes only when the state changes.
    TEST_F(CollisionComponent2DTest, FlipsMirrorOncePerChange)
    {
        // The box sits 10 to the side of the object's origin, so that a horizontal mirror shows as
        // a change of sign.
        WriteObject("/box.collisionobjectc", "KINEMATIC", 0.0f, "box",
                    "embedded_collision_shape { shapes { shape_type: SHAPE_TYPE_BOX position { x: 10 } rotation { w: 1 } index: 0 "
                    "count: 3 } data: [1, 1, 1] }");
        WriteGameObject("/box.goc", "/box.collisionobjectc");
        qeGameObject::HInstance box = Spawn("/box.goc", "/box", 0.0f, 0.0f);
        ASSERT_TRUE(qeGameObject::Init(m_Collection));
        CollisionComponent* component = Body(box);
        // Fixtures are in Box2D's scale, where 10 units are 0.5, so dividing by 0.05 gives the
        // units of the file. The fixture is fetched at each call, so the reading holds even if a
        // flip replaces it.
        auto centre_x = [&] { return ((b2PolygonShape*)FirstFixture(component)->GetShape())->m_centroid.x / 0.05f; };
        EXPECT_NEAR(10.0f, centre_x(), 1e-3f);
        const struct
        {
            bool  horizontal, flipped;
            // The x expected after each step. The second step repeats the first and must stay at
            // -10, as mirroring twice would give 10. The vertical flip leaves x alone, and the
            // horizontal flip after it still gives -10.
            float x;
        } steps[] = {{true, true, -10.0f}, {true, true, -10.0f}, {true, false, 10.0f}, {false, true, 10.0f}, {true, true, -10.0f}};
        for (const auto& s : steps)
        {
            if (s.horizontal)
                FlipComponentHorizontally(World(), component, s.flipped);
            else
                FlipComponentVertically(World(), component, s.flipped);
            EXPECT_NEAR(s.x, centre_x(), 1e-3f);
        }
    }

    // Carries the world into ConnectDuringStep and the answer out of it, through the callback's
    // untyped context pointer.
    struct StepConnect
    {
        CollisionWorld* m_World;
        JointResult     m_Result;
    };

    // Tries to join the two colliding components from within the step. The user data of the bodies
    // are the components themselves. Each call overwrites m_Result, so with several touching pairs
    // the test sees the last answer.
    bool ConnectDuringStep(void* user_data_a, uint16_t, void* user_data_b, uint16_t, void* context)
    {
        StepConnect* connect = (StepConnect*)context;
        connect->m_Result = ConnectJoint(connect->m_World, (CollisionComponent*)user_data_a, qeHashString64("during"), qeVMath::Vector3(0, 0, 0),
                               (CollisionComponent*)user_data_b, qeVMath::Vector3(0, 0, 0), qePhysics::JOINT_TYPE_FIXED,
                               qePhysics::ConnectJointParams());
        return true;
    }

    // The joint operations' answers through a joint's life: made, read,
    // refused while the world steps, left disconnected when B goes.
    TEST_F(CollisionComponent2DTest, JointsAnswerThroughTheirLife)
    {
        // The mask names the boxes' own group; without it they would pass through each other and
        // the collision callback would not run.
        WriteObject("/box.collisionobjectc", "DYNAMIC", 1.0f, "box", "mask: \"box\" " + Box(1.0f, 1.0f, 1.0f));
        WriteGameObject("/box.goc", "/box.collisionobjectc");
        qeGameObject::HInstance a = Spawn("/box.goc", "/a", 0.0f, 0.0f);
        qeGameObject::HInstance b = Spawn("/box.goc", "/b", 0.5f, 0.0f);
        Spawn("/box.goc", "/d", 0.0f, 0.5f);   // touches A for the step below
        ASSERT_TRUE(qeGameObject::Init(m_Collection));
        CollisionWorld* world = World();
        CollisionComponent* ca = Body(a);
        CollisionComponent* cb = Body(b);
        const uint64_t id = qeHashString64("rope");
        const qeVMath::Vector3 origin(0.0f, 0.0f, 0.0f);
        qePhysics::ConnectJointParams params;
        params.m_SpringJointParams.m_Length = 2.0f;
        params.m_SpringJointParams.m_FrequencyHz = 3.0f;
        // Asked before the joint exists, so an unknown id gets its own answer and not a
        // disconnected one.
        EXPECT_EQ(JOINT_RESULT_ID_NOT_FOUND, DisconnectJoint(world, ca, id));
        ASSERT_EQ(JOINT_RESULT_OK, ConnectJoint(world, ca, id, origin, cb, origin, qePhysics::JOINT_TYPE_SPRING, params));
        // The id alone decides: another joint type does not make it free.
        EXPECT_EQ(JOINT_RESULT_ID_EXISTS, ConnectJoint(world, ca, id, origin, cb, origin, qePhysics::JOINT_TYPE_FIXED, params));
        qePhysics::JointType type = qePhysics::JOINT_TYPE_COUNT;
        EXPECT_EQ(JOINT_RESULT_OK, ReadJointType(world, ca, id, &type));
        EXPECT_EQ(qePhysics::JOINT_TYPE_SPRING, type);
        // A fresh object, so the 3 read back below must come from the joint and not from what the
        // test passed in.
        qePhysics::ConnectJointParams read;
        EXPECT_EQ(JOINT_RESULT_OK, ReadJointParams(world, ca, id, &type, &read));
        EXPECT_NEAR(3.0f, read.m_SpringJointParams.m_FrequencyHz, 1e-4f);
        EXPECT_EQ(JOINT_RESULT_ID_NOT_FOUND, ReadJointType(world, cb, id, &type));   // B's list holds only the end point

        // Before the first step there is no time step to divide by.
        qeVMath::Vector3 force(1.0f, 1.0f, 1.0f);
        // The force and the torque start at 1, so the zeros below must have been written by the
        // reads.
        float torque = 1.0f;
        EXPECT_EQ(JOINT_RESULT_OK, ReadJointReactionForce(world, ca, id, &force));
        EXPECT_EQ(0.0f, force.x);
        EXPECT_EQ(0.0f, force.y);
        EXPECT_EQ(JOINT_RESULT_OK, ReadJointReactionTorque(world, ca, id, &torque));
        EXPECT_EQ(0.0f, torque);
        Step();
        EXPECT_EQ(JOINT_RESULT_OK, ReadJointReactionForce(world, ca, id, &force));
        // The values depend on the solver, so only the division by the time step is checked: a
        // step of 0 would give infinity or NaN.
        EXPECT_TRUE(std::isfinite(force.x) && std::isfinite(force.y));

        // Inside the step the world is locked (the two boxes overlap, so
        // the collision callback runs within Box2D's step).
        StepConnect during = {world, JOINT_RESULT_UNKNOWN_ERROR};
        // Steps the physics world directly so that the test's own callback and context are used.
        // m_Result starts as an unknown error, so a callback that did not run cannot pass for a
        // locked world.
        qePhysics::StepCallbacks step;
        step.m_TimeStep = 1.0f / 60.0f;
        step.m_VelocityIterations = step.m_PositionIterations = 8;
        step.m_CollisionCallback = ConnectDuringStep;
        step.m_CollisionUserData = &during;
        qePhysics::StepWorld2D(world->m_World2D, step);
        EXPECT_EQ(JOINT_RESULT_PHYSICS_LOCKED, during.m_Result);

        // B goes: A keeps a disconnected entry whose id stays taken.
        qeGameObject::Delete(m_Collection, b, false);
        // Delete only marks the instance; the object and its end of the joint go in PostUpdate.
        qeGameObject::PostUpdate(m_Collection);
        EXPECT_EQ(JOINT_RESULT_NOT_CONNECTED, ReadJointType(world, ca, id, &type));
        EXPECT_EQ(JOINT_RESULT_NOT_CONNECTED, ReadJointParams(world, ca, id, &type, &read));
        EXPECT_EQ(JOINT_RESULT_NOT_CONNECTED, WriteJointParams(world, ca, id, params));
        EXPECT_EQ(JOINT_RESULT_NOT_CONNECTED, ReadJointReactionForce(world, ca, id, &force));
        EXPECT_EQ(JOINT_RESULT_NOT_CONNECTED, ReadJointReactionTorque(world, ca, id, &torque));
        // Disconnecting does not clear an entry that has lost its other end, so the id is still
        // refused for a new joint below.
        EXPECT_EQ(JOINT_RESULT_NOT_CONNECTED, DisconnectJoint(world, ca, id));
        qeGameObject::HInstance c = Spawn("/box.goc", "/c", 3.0f, 0.0f);
        Step();
        EXPECT_EQ(JOINT_RESULT_ID_EXISTS, ConnectJoint(world, ca, id, origin, Body(c), origin, qePhysics::JOINT_TYPE_FIXED, params));
        EXPECT_EQ(JOINT_RESULT_OK, ConnectJoint(world, ca, qeHashString64("other"), origin, Body(c), origin,
                                                qePhysics::JOINT_TYPE_FIXED, params));
        // With both ends alive the entry is removed, so a second call no longer finds the id,
        // unlike "rope" above.
        EXPECT_EQ(JOINT_RESULT_OK, DisconnectJoint(world, ca, qeHashString64("other")));
        EXPECT_EQ(JOINT_RESULT_ID_NOT_FOUND, DisconnectJoint(world, ca, qeHashString64("other")));
    }

    // Box2D takes a body's joints with it, so a re-made object leaves the
    // joints at both of its ends disconnected rather than dangling.
    TEST_F(CollisionComponent2DTest, ReloadDisconnectsJoints)
    {
        WriteObject("/box.collisionobjectc", "DYNAMIC", 1.0f, "box", Box(1.0f, 1.0f, 1.0f));
        WriteObject("/anchor.collisionobjectc", "STATIC", 0.0f, "wall", Box(1.0f, 1.0f, 1.0f));
        WriteGameObject("/box.goc", "/box.collisionobjectc");
        WriteGameObject("/anchor.goc", "/anchor.collisionobjectc");
        qeGameObject::HInstance a = Spawn("/box.goc", "/a", 0.0f, 0.0f);
        qeGameObject::HInstance b = Spawn("/anchor.goc", "/b", 4.0f, 0.0f);
        ASSERT_TRUE(qeGameObject::Init(m_Collection));
        CollisionWorld* world = World();
        const qeVMath::Vector3 origin(0.0f, 0.0f, 0.0f);
        qePhysics::ConnectJointParams params;
        // One joint is owned by each side: id 1 on A towards B, and id 2 on B towards A. Re-making
        // A must therefore disconnect an entry in its own list and one in the list of B, which is
        // not reloaded.
        ASSERT_EQ(JOINT_RESULT_OK, ConnectJoint(world, Body(a), 1, origin, Body(b), origin, qePhysics::JOINT_TYPE_FIXED, params));
        ASSERT_EQ(JOINT_RESULT_OK, ConnectJoint(world, Body(b), 2, origin, Body(a), origin, qePhysics::JOINT_TYPE_FIXED, params));
        // The file has not changed; the reload alone gives A a new body.
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/box.collisionobjectc", 0));
        qePhysics::JointType type;
        EXPECT_EQ(JOINT_RESULT_NOT_CONNECTED, ReadJointParams(world, Body(a), 1, &type, &params));
        EXPECT_EQ(JOINT_RESULT_NOT_CONNECTED, ReadJointParams(world, Body(b), 2, &type, &params));
        // The new body starts without joints, as Box2D destroyed the old ones along with the old
        // body.
        EXPECT_EQ(nullptr, GetBox2DBody(Body(a))->GetJointList());
        // A joint left pointing at the old body would be met by the solver here.
        Step();
    }

    // A joint to a component of another collection's world is refused and
    // leaves no entry behind.
    TEST_F(CollisionComponent2DTest, JointsStayInOneWorld)
    {
        WriteObject("/box.collisionobjectc", "DYNAMIC", 1.0f, "box", Box(1.0f, 1.0f, 1.0f));
        WriteGameObject("/box.goc", "/box.collisionobjectc");
        qeGameObject::HInstance a = Spawn("/box.goc", "/a", 0.0f, 0.0f);
        // Shares the factory and the register, and so the same prototype, but gets a collision
        // world of its own.
        qeGameObject::HCollection other = qeGameObject::NewCollection("other", m_Factory, m_Register, 8, 0, 0);
        ASSERT_NE(0u, other);
        qeGameObject::HInstance b = qeGameObject::CreateInstance(other, "/box.goc");
        ASSERT_NE(0u, b);
        qeTest::LogCapture log;
        const qeVMath::Vector3 origin(0.0f, 0.0f, 0.0f);
        // A's own world is passed, so the component at the other end is what does not belong.
        EXPECT_EQ(JOINT_RESULT_UNKNOWN_ERROR, ConnectJoint(World(), Body(a), 1, origin, Body(b), origin, qePhysics::JOINT_TYPE_FIXED,
                                                           qePhysics::ConnectJointParams()));
        EXPECT_TRUE(log.Contains("ERROR:"));
        qePhysics::JointType type;
        // Not found, as opposed to not connected, shows that the refused call left no entry and
        // the id can still be used.
        EXPECT_EQ(JOINT_RESULT_ID_NOT_FOUND, ReadJointType(World(), Body(a), 1, &type));
        // The fixture does not know this collection, so the test deletes it while the register and
        // the factory still exist.
        qeGameObject::DeleteCollection(other);
    }

    // Shape reads and writes: a box write changes the fixture but leaves its
    // broad-phase box until the body moves; a sphere write refreshes it.
    TEST_F(CollisionComponent2DTest, ShapeWrites)
    {
        WriteObject("/box.collisionobjectc", "STATIC", 0.0f, "wall", Box(2.0f, 1.0f, 1.0f));
        WriteObject("/ball.collisionobjectc", "STATIC", 0.0f, "wall", Sphere(1.0f));
        WriteGameObject("/box.goc", "/box.collisionobjectc");
        WriteGameObject("/ball.goc", "/ball.collisionobjectc");
        qeGameObject::HInstance box = Spawn("/box.goc", "/box", 0.0f, 0.0f);
        qeGameObject::HInstance ball = Spawn("/ball.goc", "/ball", 0.0f, 0.0f);
        ASSERT_TRUE(qeGameObject::Init(m_Collection));
        CollisionWorld* world = World();
        CollisionComponent* cbox = Body(box);
        CollisionComponent* cball = Body(ball);

        ShapeInfo shape = {};
        ASSERT_TRUE(ReadComponentShape(world, cbox, 0, &shape));
        EXPECT_EQ((uint32_t)qeGameSystemYDF::SHAPE_TYPE_BOX, shape.m_Type);
        // The file gives half extents and the shape reads back full sizes, so 2 by 1 becomes 4 by
        // 2.
        EXPECT_NEAR(4.0f, shape.m_Dimensions[0], 1e-3f);
        EXPECT_NEAR(2.0f, shape.m_Dimensions[1], 1e-3f);
        // Copied by value, because the fixture's own box is compared with it after the write.
        const b2AABB box_before = FirstFixture(cbox)->GetAABB(0);
        ShapeInfo wide = {{10.0f, 6.0f, 1.0f}, qeGameSystemYDF::SHAPE_TYPE_BOX};
        ASSERT_TRUE(WriteComponentShape(world, cbox, 0, &wide));
        ASSERT_TRUE(ReadComponentShape(world, cbox, 0, &shape));
        EXPECT_NEAR(10.0f, shape.m_Dimensions[0], 1e-3f);
        EXPECT_NEAR(6.0f, shape.m_Dimensions[1], 1e-3f);
        const b2AABB box_after = FirstFixture(cbox)->GetAABB(0);
        // Compared exactly because the value must be untouched. The body is static and nothing
        // steps in between, so nothing else could refresh it.
        EXPECT_EQ(box_before.upperBound.x, box_after.upperBound.x);

        ASSERT_TRUE(ReadComponentShape(world, cball, 0, &shape));
        EXPECT_EQ((uint32_t)qeGameSystemYDF::SHAPE_TYPE_SPHERE, shape.m_Type);
        // A sphere's size is its diameter, so the radius 1 of the file reads as 2.
        EXPECT_NEAR(2.0f, shape.m_Dimensions[0], 1e-3f);
        ShapeInfo big = {{6.0f, 0.0f, 0.0f}, qeGameSystemYDF::SHAPE_TYPE_SPHERE};
        ASSERT_TRUE(WriteComponentShape(world, cball, 0, &big));
        ASSERT_TRUE(ReadComponentShape(world, cball, 0, &shape));
        EXPECT_NEAR(6.0f, shape.m_Dimensions[0], 1e-3f);
        // A diameter of 6 is a radius of 3, or 0.15 in Box2D's scale. The old radius gives 0.05,
        // so the tolerance of 0.02 still tells a refreshed box from a stale one.
        EXPECT_NEAR(3.0f * 0.05f, FirstFixture(cball)->GetAABB(0).upperBound.x, 0.02f);

        // Another type than the resource's, or an index past its shapes.
        EXPECT_FALSE(WriteComponentShape(world, cball, 0, &wide));
        // The type matches here, so the refusal is due to the index: the object has one shape, at
        // index 0.
        EXPECT_FALSE(WriteComponentShape(world, cbox, 1, &wide));
        EXPECT_FALSE(ReadComponentShape(world, cbox, 1, &shape));
        // Starts at a number that cannot be right, so the 0 below must have been written by the
        // call.
        uint32_t index = 7;
        EXPECT_TRUE(FindComponentShape(world, cbox, qeHashString64("box"), &index));
        EXPECT_EQ(0u, index);
    }

    // The six physics properties with their results.
    TEST_F(CollisionComponent2DTest, Properties)
    {
        WriteObject("/box.collisionobjectc", "DYNAMIC", 2.0f, "box", Box(1.0f, 1.0f, 1.0f));
        WriteGameObject("/box.goc", "/box.collisionobjectc");
        qeGameObject::HInstance box = Spawn("/box.goc", "/box", 0.0f, 0.0f);
        ASSERT_TRUE(qeGameObject::Init(m_Collection));
        using qeGameObject::PropertyVariant;
        // A quarter has an exact binary form, so storing it in single precision loses nothing.
        const qeGameObject::PropertyVariant number = PropertyVariant::FromNumber(0.25);
        const qeGameObject::PropertyVariant vector = PropertyVariant::FromVector3(qeVMath::Vector3(1.0f, 2.0f, 3.0f));
        const qeGameObject::PropertyVariant flag = PropertyVariant::FromBoolean(true);
        struct Case
        {
            const char*                     name;
            // Points to one of the three values above. The loop compares these addresses to pick a
            // wrong type and the way to check what it reads.
            const qeGameObject::PropertyVariant* value;
            qeGameObject::PropertyResult    set;
            qeGameObject::PropertyResult    wrong_type;   // a set with a value of another type
            qeGameObject::PropertyResult    get;
        };
        // "mass" is read-only, and that answer comes before any check of the type. "friction" is
        // not a property here, so the set and the get both miss it.
        const Case cases[] = {
            {"linear_velocity", &vector, qeGameObject::PROPERTY_RESULT_OK, qeGameObject::PROPERTY_RESULT_TYPE_MISMATCH,
             qeGameObject::PROPERTY_RESULT_OK},
            {"angular_velocity", &vector, qeGameObject::PROPERTY_RESULT_OK, qeGameObject::PROPERTY_RESULT_TYPE_MISMATCH,
             qeGameObject::PROPERTY_RESULT_OK},
            {"linear_damping", &number, qeGameObject::PROPERTY_RESULT_OK, qeGameObject::PROPERTY_RESULT_TYPE_MISMATCH,
             qeGameObject::PROPERTY_RESULT_OK},
            {"angular_damping", &number, qeGameObject::PROPERTY_RESULT_OK, qeGameObject::PROPERTY_RESULT_TYPE_MISMATCH,
             qeGameObject::PROPERTY_RESULT_OK},
            {"bullet", &flag, qeGameObject::PROPERTY_RESULT_OK, qeGameObject::PROPERTY_RESULT_TYPE_MISMATCH,
             qeGameObject::PROPERTY_RESULT_OK},
            {"mass", &number, qeGameObject::PROPERTY_RESULT_READ_ONLY, qeGameObject::PROPERTY_RESULT_READ_ONLY,
             qeGameObject::PROPERTY_RESULT_OK},
            {"friction", &number, qeGameObject::PROPERTY_RESULT_NOT_FOUND, qeGameObject::PROPERTY_RESULT_NOT_FOUND,
             qeGameObject::PROPERTY_RESULT_NOT_FOUND},
        };
        const uint64_t body = qeHashString64("body");
        qeGameObject::PropertyOptions options;
        qeGameObject::InitPropertyOptions(&options);
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            uint64_t id = qeHashString64(c.name);
            // A number stands in as the wrong type for the flag, and the flag for the numbers and
            // vectors.
            const qeGameObject::PropertyVariant& other = c.value == &flag ? number : flag;
            EXPECT_EQ(c.wrong_type, qeGameObject::SetProperty(box, body, id, options, other));
            // Set after the refused value, so the read below shows that the right one was stored.
            EXPECT_EQ(c.set, qeGameObject::SetProperty(box, body, id, options, *c.value));
            qeGameObject::PropertyValue value;
            EXPECT_EQ(c.get, qeGameObject::GetProperty(box, body, id, options, value));
            // There is nothing of the test's own to read back for the two that refuse a set; the
            // mass is checked after the loop.
            if (c.set != qeGameObject::PROPERTY_RESULT_OK)
                continue;
            EXPECT_EQ(c.value->m_Type, value.m_Variant.m_Type);
            if (c.value == &number)
                EXPECT_NEAR(0.25, value.m_Variant.m_Number, 1e-6);
            else if (c.value == &flag)
            {
                EXPECT_TRUE(value.m_Variant.m_Bool);
            }
        }
        qeGameObject::PropertyValue value;
        ASSERT_EQ(qeGameObject::PROPERTY_RESULT_OK, qeGameObject::GetProperty(box, body, qeHashString64("linear_velocity"), options, value));
        // The vector was (1, 2, 3). A 2D body moves in x and y, so only these are compared, and
        // for the angular velocity below only z, the axis it turns about.
        EXPECT_NEAR(1.0f, value.m_Variant.m_V4[0], 1e-4f);
        EXPECT_NEAR(2.0f, value.m_Variant.m_V4[1], 1e-4f);
        ASSERT_EQ(qeGameObject::PROPERTY_RESULT_OK, qeGameObject::GetProperty(box, body, qeHashString64("angular_velocity"), options, value));
        EXPECT_NEAR(3.0f, value.m_Variant.m_V4[2], 1e-4f);
        ASSERT_EQ(qeGameObject::PROPERTY_RESULT_OK, qeGameObject::GetProperty(box, body, qeHashString64("mass"), options, value));
        // Still the mass of the file: the refused sets in the loop left it alone.
        EXPECT_NEAR(2.0f, value.m_Variant.m_Number, 1e-3);
    }

    // A reload keeps the component's state: a disabled object comes back
    // disabled and enable and disable messages still switch it; one not yet
    // added is enabled when it is added.
    TEST_F(CollisionComponent2DTest, ReloadKeepsTheEnabledState)
    {
        WriteObject("/box.collisionobjectc", "DYNAMIC", 1.0f, "box", Box(1.0f, 1.0f, 1.0f));
        WriteGameObject("/box.goc", "/box.collisionobjectc");
        qeGameObject::HInstance box = Spawn("/box.goc", "/box", 0.0f, 0.0f);
        ASSERT_TRUE(qeGameObject::Init(m_Collection));
        CollisionWorld* world = World();
        CollisionComponent* component = Body(box);
        ASSERT_TRUE(Post(box, qeHashString64("disable")));
        ASSERT_FALSE(world->m_Ops->m_IsComponentEnabled(world, component));

        // Made after Init and not stepped yet, so the component exists but has not been added to
        // the update when the reload comes.
        qeGameObject::HInstance late = SpawnLater("/box.goc", "/late", 5.0f, 0.0f);
        CollisionComponent* late_component = Body(late);
        // A larger box, so the reload has new content to take over for both components.
        WriteObject("/box.collisionobjectc", "DYNAMIC", 1.0f, "box", Box(2.0f, 2.0f, 1.0f));
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/box.collisionobjectc", 0));
        EXPECT_FALSE(world->m_Ops->m_IsComponentEnabled(world, component));
        EXPECT_TRUE(IsAddedToUpdate(component));
        // The component's own flag is checked beside the physics object, since the two could
        // disagree once the object has been re-made.
        EXPECT_FALSE(component->m_Flags & COLLISION_FLAG_ENABLED);
        // The reload re-makes this object too, but must neither add it nor enable it ahead of its
        // turn.
        EXPECT_FALSE(IsAddedToUpdate(late_component));
        EXPECT_FALSE(world->m_Ops->m_IsComponentEnabled(world, late_component));

        // Switching on and off again shows that the messages reach the new physics object and not
        // the one that was replaced.
        ASSERT_TRUE(Post(box, qeHashString64("enable")));
        EXPECT_TRUE(world->m_Ops->m_IsComponentEnabled(world, component));
        ASSERT_TRUE(Post(box, qeHashString64("disable")));
        EXPECT_FALSE(world->m_Ops->m_IsComponentEnabled(world, component));
        // The step adds the late component, which enables it. The first box is past that point, so
        // its last message still counts and it stays disabled.
        Step();
        EXPECT_TRUE(world->m_Ops->m_IsComponentEnabled(world, late_component));
        EXPECT_FALSE(world->m_Ops->m_IsComponentEnabled(world, component));
    }

    // Global because the hook is a plain function that receives the body and nothing else.
    std::vector<b2Body*> g_DeletedBodies;

    void RecordDeletedBody(b2Body* body)
    {
        // Keeps the address alone. The body is gone soon after, so the entries may be compared but
        // not dereferenced.
        g_DeletedBodies.push_back(body);
    }

    // The object-deleted hook sees every body once, just before it goes:
    // when an instance is deleted and when the collection goes with live
    // objects.
    TEST_F(CollisionComponent2DTest, ObjectDeletedHookSeesEveryBody)
    {
        WriteObject("/box.collisionobjectc", "DYNAMIC", 1.0f, "box", Box(1.0f, 1.0f, 1.0f));
        WriteGameObject("/box.goc", "/box.collisionobjectc");
        qeGameObject::HInstance a = Spawn("/box.goc", "/a", 0.0f, 0.0f);
        qeGameObject::HInstance b = Spawn("/box.goc", "/b", 5.0f, 0.0f);
        qeGameObject::HInstance c = Spawn("/box.goc", "/c", 9.0f, 0.0f);
        ASSERT_TRUE(qeGameObject::Init(m_Collection));
        EXPECT_EQ(qePhysics::GetWorld2D(World()->m_World2D), GetBox2DWorld(World()));
        // Taken while the components are alive, as they cannot be asked for their bodies after the
        // deletion.
        b2Body* bodies[] = {GetBox2DBody(Body(a)), GetBox2DBody(Body(b)), GetBox2DBody(Body(c))};
        // The list is global, so an earlier run in the same process could have left entries in it.
        g_DeletedBodies.clear();
        SetBox2DObjectDeletedHook(RecordDeletedBody);
        qeGameObject::Delete(m_Collection, a, false);
        qeGameObject::PostUpdate(m_Collection);
        // One entry after one deletion: the bodies still in use have not been reported.
        ASSERT_EQ(1u, g_DeletedBodies.size());
        EXPECT_EQ(bodies[0], g_DeletedBodies[0]);
        qeGameObject::DeleteCollection(m_Collection);
        // The handle is dead from here on, so it is cleared before the fixture can use it again.
        m_Collection = 0;
        // The hook is set without naming a world, so left in place it would go on recording bodies
        // after this test.
        SetBox2DObjectDeletedHook(0);
        ASSERT_EQ(3u, g_DeletedBodies.size());
        // The order in which a collection drops its objects is not promised, so both are accepted.
        EXPECT_TRUE((g_DeletedBodies[1] == bodies[1] && g_DeletedBodies[2] == bodies[2]) ||
                    (g_DeletedBodies[1] == bodies[2] && g_DeletedBodies[2] == bodies[1]));
    }

    // A tile map reloaded while the game runs re-makes the objects built on
    // it at the next step (every one of them, keeping their state), in debug
    // mode only.
    TEST_F(CollisionComponent2DTest, DebugModeRefreshesChangedTileMaps)
    {
        qeGameObject::HInstance map = SpawnMap(Cell(0, 0, 0) + Cell(1, 0, 0));
        // A second object on the same map resource, and so under the same reload mark.
        qeGameObject::HInstance twin = Spawn("/map.goc", "/twin", 100.0f, 0.0f);
        ASSERT_TRUE(qeGameObject::Init(m_Collection));
        CollisionComponent* component = Body(map);
        // Disabled before the change, so that the last check can tell a kept state from a fresh
        // one.
        ASSERT_TRUE(Post(map, qeHashString64("disable")));
        // Cell 0 goes from tile 0 to tile 1, so its hull changes from 0 to 1 and its group from
        // "a" to "b".
        WriteMap(Cell(0, 0, 1) + Cell(1, 0, 0));
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/map.tilemapc", 0));
        TileGridResource* tiles = component->m_Resource->m_TileGridResource;
        // The mark shares a field with the grid's height, so test the bit and not the whole value.
        ASSERT_TRUE(tiles->m_HeightAndFlags & TILE_GRID_RELOADED_BIT);

        Step();   // the flag is clear in tests, as in the engine
        // Outside debug mode the grid keeps its old hull and the mark stays set, so the change is
        // still waiting when debug mode is switched on.
        EXPECT_EQ(0u, qePhysics::GetGridCellHull2D(Grid(component, 0), 0));
        EXPECT_TRUE(tiles->m_HeightAndFlags & TILE_GRID_RELOADED_BIT);

        qeYlib::SetDebugFlag(true);
        Step();
        // The flag is global, so it is cleared straight after the step and before a check can end
        // the test.
        qeYlib::SetDebugFlag(false);
        EXPECT_EQ(1u, qePhysics::GetGridCellHull2D(Grid(component, 0), 0));
        // Clearing the mark as soon as the first object is re-made would leave this one with its
        // old hull.
        EXPECT_EQ(1u, qePhysics::GetGridCellHull2D(Grid(Body(twin), 0), 0));   // both objects of the map
        EXPECT_EQ(Bit("b"), Filter(component, 0, 0).categoryBits);
        EXPECT_FALSE(tiles->m_HeightAndFlags & TILE_GRID_RELOADED_BIT);
        // The object was made again, but it is still disabled as before the reload.
        EXPECT_FALSE(World()->m_Ops->m_IsComponentEnabled(World(), component));
    }
}
