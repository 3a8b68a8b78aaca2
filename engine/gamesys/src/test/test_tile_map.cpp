// Tile map resources ("tilemapc") loaded through a resource factory from
// files encoded from protobuf text while the test runs. Textures and
// materials are stand-in types of the test's own: a tile map only holds
// references on them (a stand-in material has no render material, so it
// counts as one in world space).
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <string.h>

#include <string>
#include <vector>

#include <qesdk/gamesys/collision_object.h>
#include <qesdk/gamesys/material.h>
#include <qesdk/gamesys/physics_sound.h>
#include <qesdk/gamesys/texture.h>
#include <qesdk/gamesys/texture_set.h>
#include <qesdk/gamesys/tile_map.h>
#include <qesdk/physics/physics.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ylib/hash.h>
#include <qetest/files.h>
#include <qetest/log_capture.h>
#include <qetest/protoc.h>

#include "test_float_bytes.h"
#include "test_lua_run.h"

namespace
{
    using namespace qeGameSystem;

    // Sets only the two size fields; calloc leaves the rest of the record zero. 64 by 64 pixels is
    // room for two rows of two 32 pixel tiles, which agrees with the tile_count of 4 in TILES and
    // HULLS.
    qeResource::Result FakeTextureCreate(const qeResource::CreateParams* params)
    {
        TextureResource* texture = (TextureResource*)calloc(1, sizeof(TextureResource));
        texture->m_OriginalWidth = 64;
        texture->m_OriginalHeight = 64;
        params->m_Resource->m_Resource = texture;
        return qeResource::RESULT_OK;
    }

    // The record stays all zero, so code that reads a material loaded here has to cope with null
    // members.
    qeResource::Result FakeMaterialCreate(const qeResource::CreateParams* params)
    {
        params->m_Resource->m_Resource = calloc(1, sizeof(MaterialResource));
        return qeResource::RESULT_OK;
    }

    // Serves both the texture and the material type. It hands the record to free(), so the create
    // functions above must keep allocating with calloc or malloc; no destructor of the record
    // runs.
    qeResource::Result FakeDestroy(const qeResource::DestroyParams* params)
    {
        free(params->m_Resource->m_Resource);
        return qeResource::RESULT_OK;
    }

    // A tile source without hulls, used where a map must come out without grid shapes. UvTiles()
    // appends texture coordinates to this same text.
    const char* TILES = "texture: \"/tiles.texturec\" tile_width: 32 tile_height: 32 tile_count: 4";
    // The same four tiles plus one hull, the triangle (0, 0), (31, 0), (31, 31). The six numbers
    // are three x, y pairs, and count: 3 counts points, not numbers.
    const char* HULLS = "texture: \"/tiles.texturec\" tile_width: 32 tile_height: 32 tile_count: 4 "
                        "collision_hull_points: [0, 0, 31, 0, 31, 31] convex_hulls { index: 0 count: 3 }";
    // The start of a map text that names both dependencies. It ends in a newline so that layers
    // can be appended directly, and it is a std::string so that + works with the literals that
    // follow it.
    const std::string HEAD = "tile_set: \"/tiles.texturesetc\" material: \"/tile.materialc\"\n";

    // Coordinates are long long so that the extremes of int32_t can be passed without a cast. The
    // trailing space lets calls be chained with +. Even three numbers of full length stay well
    // under the 128 characters of the buffer.
    std::string Cell(long long x, long long y, int tile = 0)
    {
        char text[128];
        snprintf(text, sizeof(text), "cell { x: %lld y: %lld tile: %d } ", x, y, tile);
        return text;
    }

    // Gives each test its own directory, 2D physics context and resource factory, with the four
    // resource types registered and the files that the maps refer to written. A test writes a map
    // with WriteMap or Load and must release what it got, because TearDown counts the resources
    // that are left.
    class TileMapTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            qePhysics::ContextParams physics_params;
            // A scale other than 1 makes a missing conversion from pixels to physics units show
            // up: a 32 pixel tile has to become a 16 unit cell.
            physics_params.m_Scale = 0.5f;
            m_Physics.m_PhysicsType = PHYSICS_TYPE_2D;
            m_Physics.m_Context2D = qePhysics::NewContext2D(physics_params);
            qeResource::NewFactoryParams params;
            qeResource::SetDefaultFactoryParams(&params);
            // Some tests rewrite the map file and call ReloadResource while they hold the map, so
            // the factory is made with reload support.
            params.m_Flags |= qeResource::RESOURCE_FACTORY_FLAGS_RELOAD_SUPPORT;
            // The temporary directory becomes the root of resource paths, so "/map.tilemapc" is
            // the file of that name in m_Dir.
            m_Factory = qeResource::NewFactory(&params, ("file:" + m_Dir.m_Path).c_str());
            ASSERT_NE(m_Factory, nullptr);
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "texturec", 0, 0, FakeTextureCreate, 0, FakeDestroy, 0));
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "materialc", 0, 0, FakeMaterialCreate, 0, FakeDestroy, 0));
            // The callbacks get the address of m_Physics, not a copy. A test can therefore change
            // m_Context2D between two loads and the next create sees the change.
            ASSERT_EQ(qeResource::RESULT_OK,
                      qeResource::AddType(m_Factory, "texturesetc", &m_Physics, ResTextureSetPreload, ResTextureSetCreate, 0,
                                          ResTextureSetDestroy, ResTextureSetRecreate));
            ASSERT_EQ(qeResource::RESULT_OK,
                      qeResource::AddType(m_Factory, "tilemapc", &m_Physics, ResTileGridPreload, ResTileGridCreate, 0,
                                          ResTileGridDestroy, ResTileGridRecreate));
            // The create functions of these two types never look at the content, so empty files
            // will do. The files still have to exist, since a missing one makes the load of the
            // map fail with RESULT_RESOURCE_NOT_FOUND.
            qeTest::WriteFile(m_Dir / "/tiles.texturec", "");
            qeTest::WriteFile(m_Dir / "/tile.materialc", "");
            WriteSet("/tiles.texturesetc", TILES);
            WriteSet("/hulls.texturesetc", HULLS);
        }

        void TearDown() override
        {
            // gtest runs TearDown even when an ASSERT ended SetUp early, so the factory may be
            // null here.
            if (m_Factory)
            {
                // The count has to be taken while the factory still exists. It catches a map that
                // a test forgot to release as well as a dependency that a failed load or reload
                // kept.
                EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory)) << "a resource outlived the test";
                qeResource::DeleteFactory(m_Factory);
            }
            // Deleted after the factory, because the grid shapes of loaded maps are made with this
            // context.
            qePhysics::DeleteContext2D(m_Physics.m_Context2D);
        }

        void WriteSet(const std::string& path, const std::string& text)
        {
            qeTest::WriteFile(m_Dir / path, qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, "texture_set_ydf.proto",
                                                                     "game_system.texture_set", text));
        }

        // Every test uses the one path /map.tilemapc, so each call replaces the content written
        // before. A map that is already loaded does not change until ReloadResource is called.
        // Even a map without layers encodes to some bytes, because its text names a tile set and a
        // material, so an empty result means that the text was not encoded.
        void WriteMap(const std::string& text)
        {
            std::string bytes = qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, "tile_map_ydf.proto", "game_system.tile_grid", text);
            ASSERT_FALSE(bytes.empty()) << text;
            qeTest::WriteFile(m_Dir / "/map.tilemapc", bytes);
        }

        // Returns the factory's result unchecked, so that tests can expect failures. On success
        // the caller owns one reference and has to release it before loading other content,
        // because the path is the same each time.
        qeResource::Result Load(const std::string& text, TileGridResource** out)
        {
            WriteMap(text);
            *out = 0;
            return qeResource::Get(m_Factory, "/map.tilemapc", (void**)out);
        }

        qeTest::TempDir      m_Dir{ "qe_tile_map" };
        qeResource::HFactory m_Factory = 0;
        // The factory holds this member's address from SetUp on, so it has to live at least until
        // TearDown has deleted the factory.
        PhysicsContext       m_Physics = {};
    };

    // The extent over all layers, and the maps whose extent the tile grid
    // component could not hold: far-apart cells once wrapped the 32-bit
    // width into a small number and the cell array came out too short.
    TEST_F(TileMapTest, DerivesTheExtentOrRefusesIt)
    {
        // One map text with the outcome expected from it. The extent fields are compared only when
        // m_Result is RESULT_OK; the refused cases fill them with zeros.
        struct Case
        {
            const char*        m_Name;
            std::string        m_Layers;
            qeResource::Result m_Result;
            int32_t            m_MinX, m_MinY;
            uint32_t           m_Width, m_Height;
        };
        // Each of -2^30 and 2^30 fits an int32_t, but a row reaching from one to the other has
        // 2147483649 columns, which does not.
        const long long G = 1ll << 30;
        // An extent counts both end cells: columns -3 to 4 make a width of 8 and rows 0 to 9 a
        // height of 10. A far position alone is accepted, as width and height are then 1.
        // Cell(4095, 4096) needs 4096 * 4097 cells in one layer. Cell(4095, 4095) needs 4096 *
        // 4096 per layer, and the empty second layer doubles that, so the limit applies to the
        // layers together. A single cell in the last int32_t column or the first row is refused
        // although its extent would be 1 by 1.
        const Case cases[] = {
            { "one cell", "layers { z: 0 id: \"a\" " + Cell(-3, 5) + "}", qeResource::RESULT_OK, -3, 5, 1, 1 },
            { "two layers", "layers { z: 0 id: \"a\" " + Cell(-3, 0) + Cell(4, 2) + "} layers { z: 0 id: \"b\" " + Cell(0, 9) + "}",
              qeResource::RESULT_OK, -3, 0, 8, 10 },
            { "a layer without cells", "layers { z: 0 id: \"a\" } layers { z: 0 id: \"b\" " + Cell(2, 3) + "}", qeResource::RESULT_OK, 2, 3,
              1, 1 },
            { "no cells at all", "layers { z: 0 id: \"a\" }", qeResource::RESULT_OK, 0, 0, 0, 0 },
            { "no layers", "", qeResource::RESULT_OK, 0, 0, 0, 0 },
            { "far corner alone", "layers { z: 0 id: \"a\" " + Cell(G, -G) + "}", qeResource::RESULT_OK, (int32_t)G, (int32_t)-G, 1, 1 },
            { "widest row", "layers { z: 0 id: \"a\" " + Cell(0, 0) + Cell(MAX_TILE_MAP_SIDE - 1, 0) + "}", qeResource::RESULT_OK, 0, 0,
              MAX_TILE_MAP_SIDE, 1 },
            { "cells at -2^30 and 2^30", "layers { z: 0 id: \"a\" " + Cell(-G, 0) + Cell(G, 0) + "}", qeResource::RESULT_FORMAT_ERROR, 0, 0, 0, 0 },
            { "rows at -2^30 and 2^30", "layers { z: 0 id: \"a\" " + Cell(0, -G) + Cell(0, G) + "}", qeResource::RESULT_FORMAT_ERROR, 0, 0, 0, 0 },
            { "one column too wide", "layers { z: 0 id: \"a\" " + Cell(0, 0) + Cell(MAX_TILE_MAP_SIDE, 0) + "}",
              qeResource::RESULT_FORMAT_ERROR, 0, 0, 0, 0 },
            { "too many cells", "layers { z: 0 id: \"a\" " + Cell(0, 0) + Cell(4095, 4096) + "}", qeResource::RESULT_FORMAT_ERROR, 0, 0, 0, 0 },
            { "too many cells over layers",
              "layers { z: 0 id: \"a\" " + Cell(0, 0) + Cell(4095, 4095) + "} layers { z: 0 id: \"b\" }", qeResource::RESULT_FORMAT_ERROR, 0, 0, 0, 0 },
            { "largest column", "layers { z: 0 id: \"a\" " + Cell(2147483647ll, 0) + "}", qeResource::RESULT_FORMAT_ERROR, 0, 0, 0, 0 },
            { "smallest row", "layers { z: 0 id: \"a\" " + Cell(0, -2147483648ll) + "}", qeResource::RESULT_FORMAT_ERROR, 0, 0, 0, 0 },
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Name);
            // A new capture for each case, so that a message logged by an earlier refusal cannot
            // satisfy the check of a later one.
            qeTest::LogCapture log;
            TileGridResource* map = 0;
            ASSERT_EQ(c.m_Result, Load(HEAD + c.m_Layers, &map));
            // A refused load leaves no map to inspect or release. The log text is checked as well,
            // because RESULT_FORMAT_ERROR is also what unreadable bytes give.
            if (c.m_Result != qeResource::RESULT_OK)
            {
                EXPECT_TRUE(log.Contains("too many")) << c.m_Name;
                continue;
            }
            EXPECT_EQ(c.m_MinX, map->m_MinX);
            EXPECT_EQ(c.m_MinY, map->m_MinY);
            EXPECT_EQ(c.m_Width, map->m_Width);
            // The height shares the field m_HeightAndFlags with the reloaded bit, so it is read
            // through TileGridHeight and not directly.
            EXPECT_EQ(c.m_Height, TileGridHeight(map));
            // Released inside the loop, so that the next case loads its own content from the same
            // path.
            qeResource::Release(m_Factory, map);
        }
    }

    // The map text gives only layer ids and the blend mode ADD_ALPHA. The hashes of the ids are
    // filled in during the load, and the stored blend mode becomes ADD, so code that reads the map
    // never meets the ADD_ALPHA it was written with.
    TEST_F(TileMapTest, FillsLayerHashesAndLoadsAddAlphaAsAdd)
    {
        TileGridResource* map = 0;
        ASSERT_EQ(qeResource::RESULT_OK,
                  Load(HEAD + "blend_mode: BLEND_MODE_ADD_ALPHA layers { z: 0 id: \"ground\" " + Cell(0, 0) + "} layers { z: 0 id: \"sky\" }",
                       &map));
        ASSERT_EQ(2u, map->m_TileGrid->m_Layers.m_Count);
        EXPECT_EQ(qeHashString64("ground"), map->m_TileGrid->m_Layers[0].m_IdHash);
        EXPECT_EQ(qeHashString64("sky"), map->m_TileGrid->m_Layers[1].m_IdHash);
        EXPECT_EQ(qeGameSystemYDF::BLEND_MODE_ADD, map->m_TileGrid->m_BlendMode);
        // The map is the only user of the material, so one reference is right; a second would be a
        // leak from the load.
        EXPECT_EQ(1u, qeResource::GetRefCountByHash(m_Factory, qeHashString64("/tile.materialc")));
        EXPECT_TRUE(map->m_GridShapes.Empty());   // the tile source has no hulls
        qeResource::Release(m_Factory, map);
    }

    // A 2D collision object whose collision_shape is a tile map of three
    // layers borrows the three grid shapes in front of its own; destroying
    // it deletes only its own shape and releases the tile map. Anything
    // else named there is let go and ignored.
    TEST_F(TileMapTest, CollisionObjectBorrowsGridShapes)
    {
        // Registered in this test only, as no other test in the fixture loads a collision object.
        // It has no preload function, and it gets the same physics context as the tile map, whose
        // shapes it takes over.
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "collisionobjectc", &m_Physics, 0, ResCollisionObjectCreate, 0,
                                                             ResCollisionObjectDestroy, ResCollisionObjectRecreate));
        // Only the first layer has a cell. Layers b and c still get a grid shape each, which is
        // why three are expected below.
        WriteMap("tile_set: \"/hulls.texturesetc\" material: \"/tile.materialc\" layers { z: 0 id: \"a\" " + Cell(0, 0) +
                 "} layers { z: 0 id: \"b\" } layers { z: 0 id: \"c\" }");
        // Rewrites the one object file. collision_shape is the path put between the quotes, and
        // embedded is appended as protobuf text after it, so an empty string gives an object
        // without shapes of its own.
        auto write_object = [&](const char* collision_shape, const char* embedded) {
            qeTest::WriteFile(m_Dir / "/o.collisionobjectc",
                              qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, "physics_ydf.proto", "game_system.collision_object_desc",
                                                      std::string("type: COLLISION_OBJECT_TYPE_STATIC mass: 0 friction: 0 restitution: 0 "
                                                                  "group: \"wall\" collision_shape: \"") +
                                                          collision_shape + "\" " + embedded));
        };
        const uint64_t map_hash = qeHashString64("/map.tilemapc");
        // The object's own shape is a sphere whose single data value is 2. Under 2D physics it has
        // to turn up as a circle, in slot 3 behind the borrowed shapes 0 to 2.
        write_object("/map.tilemapc",
                     "embedded_collision_shape { shapes { shape_type: SHAPE_TYPE_SPHERE position { } rotation { w: 1 } index: 0 count: 1 }"
                     " data: [2] }");
        void* resource = 0;
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/o.collisionobjectc", &resource));
        CollisionObjectResource* object = (CollisionObjectResource*)resource;
        // No reference of the test's own is taken here. The map lives only as long as the object,
        // so this pointer must not be used once the object is released.
        TileGridResource* map = object->m_TileGridResource;
        ASSERT_NE(nullptr, map);
        ASSERT_EQ(3u, map->m_GridShapes.Size());
        EXPECT_EQ(4u, object->m_ShapeCount);
        // m_TileGrid packs two things: a bit saying that the shapes start with those of a tile
        // map, and the number of borrowed shapes. With it a destroy can tell shapes 0 to 2, which
        // belong to the map, from shape 3, which is the object's own.
        EXPECT_EQ(COLLISION_OBJECT_TILE_GRID_BIT | 3u, object->m_TileGrid);
        for (uint32_t i = 0; i < 3; ++i)
            EXPECT_EQ(map->m_GridShapes[i], object->m_Shapes[i]);
        EXPECT_EQ(qePhysics::SHAPE_TYPE_2D_CIRCLE, qePhysics::GetShapeType2D(object->m_Shapes[3]));
        EXPECT_EQ(1u, qeResource::GetRefCountByHash(m_Factory, map_hash));
        qeResource::Release(m_Factory, resource);
        // The object held the only reference, so releasing it also unloads the map, which then
        // deletes its own grid shapes. Had the object deleted them too, they would be freed twice.
        EXPECT_EQ(0u, qeResource::GetRefCountByHash(m_Factory, map_hash));

        // Only the map's shapes, then a texture set where a tile map belongs.
        write_object("/map.tilemapc", "");
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/o.collisionobjectc", &resource));
        // The three borrowed shapes are enough for a valid object; embedded shapes are not
        // required.
        EXPECT_EQ(3u, ((CollisionObjectResource*)resource)->m_ShapeCount);
        qeResource::Release(m_Factory, resource);
        write_object("/hulls.texturesetc", "");
        qeTest::LogCapture log;
        // The texture set loads, but it is not a tile map and so adds no shapes. With no embedded
        // shapes either the object has none at all, and that is the error reported, not the wrong
        // type.
        EXPECT_EQ(qeResource::RESULT_FORMAT_ERROR, qeResource::Get(m_Factory, "/o.collisionobjectc", &resource));
        EXPECT_TRUE(log.Contains("No shapes found in collision object"));
        EXPECT_EQ(0u, qeResource::GetRefCountByHash(m_Factory, qeHashString64("/hulls.texturesetc")));
    }

    // One grid shape per layer, only with 2D physics and a tile source with hulls.
    TEST_F(TileMapTest, MakesGridShapesWith2DPhysicsAndHulls)
    {
        // The cells span columns -2 to 1 and rows 1 to 2. Both are in layer a; layer b is empty
        // but is expected to share the extent.
        const std::string layers = "layers { z: 0 id: \"a\" " + Cell(-2, 1) + Cell(1, 2) + "} layers { z: 0 id: \"b\" }";
        TileGridResource* map = 0;
        ASSERT_EQ(qeResource::RESULT_OK, Load("tile_set: \"/hulls.texturesetc\" material: \"/tile.materialc\" " + layers, &map));
        ASSERT_EQ(2u, map->m_GridShapes.Size());
        qePhysics::GridShapeLayout2D layout;
        // Index 1 is the empty layer: its shape has the full rows and columns of the map, not an
        // extent of its own.
        ASSERT_TRUE(qePhysics::GetGridShapeLayout2D(map->m_GridShapes[1], &layout));
        const qePhysics::GridShapeLayout2D* shape = &layout;
        // Columns -2..1 and rows 1..2 of 32 pixel tiles, at physics scale 0.5.
        EXPECT_FLOAT_EQ(0.0f, shape->m_Centre[0]);
        // Rows 1 and 2 cover 32 to 96 pixels, so the middle is at 64 pixels, or 32 after scaling.
        // Columns -2 to 1 cover -64 to 64 pixels, which puts the other coordinate at 0.
        EXPECT_FLOAT_EQ(64.0f * 0.5f, shape->m_Centre[1]);
        EXPECT_FLOAT_EQ(16.0f, shape->m_CellWidth);
        EXPECT_EQ(2u, shape->m_RowCount);
        EXPECT_EQ(4u, shape->m_ColumnCount);
        qeResource::Release(m_Factory, map);

        // Under 3D physics the 2D context is absent.
        qePhysics::HContext2D context = m_Physics.m_Context2D;
        // The tile set and the map are registered with the address of m_Physics, so clearing the
        // member is enough for the next load to find no 2D context. Both resources were released
        // above and are therefore created afresh.
        m_Physics.m_Context2D = 0;
        ASSERT_EQ(qeResource::RESULT_OK, Load("tile_set: \"/hulls.texturesetc\" material: \"/tile.materialc\" " + layers, &map));
        EXPECT_TRUE(map->m_GridShapes.Empty());
        qeResource::Release(m_Factory, map);
        // Put back because TearDown deletes the context through this member.
        m_Physics.m_Context2D = context;
    }

    // Covers a load that fails at either dependency and one that fails on the bytes of the map
    // itself. In each case nothing may stay loaded, which TearDown checks once more.
    TEST_F(TileMapTest, RefusesMissingDependenciesAndBadBytes)
    {
        TileGridResource* map = 0;
        EXPECT_EQ(qeResource::RESULT_RESOURCE_NOT_FOUND, Load("tile_set: \"/none.texturesetc\" material: \"/tile.materialc\"", &map));
        EXPECT_EQ(qeResource::RESULT_RESOURCE_NOT_FOUND, Load("tile_set: \"/tiles.texturesetc\" material: \"/none.materialc\"", &map));
        // In the load just above the tile set exists and only the material is missing. The tile
        // set must not keep a reference from that failed attempt.
        EXPECT_EQ(0u, qeResource::GetRefCountByHash(m_Factory, qeHashString64("/tiles.texturesetc")));
        // Written directly, since WriteMap can only store text that encodes properly. The length
        // is passed so that exactly these three bytes form the content.
        qeTest::WriteFile(m_Dir / "/map.tilemapc", std::string("\x12\xff\xff", 3));
        EXPECT_EQ(qeResource::RESULT_FORMAT_ERROR, qeResource::Get(m_Factory, "/map.tilemapc", (void**)&map));
    }

    // A reload moves the new content into the same record and sets the
    // reloaded flag; a failed one keeps the old content.
    TEST_F(TileMapTest, ReloadsInPlaceOrKeepsTheOldMap)
    {
        TileGridResource* map = 0;
        ASSERT_EQ(qeResource::RESULT_OK, Load(HEAD + "layers { z: 0 id: \"a\" " + Cell(0, 0) + "}", &map));
        EXPECT_EQ(0u, map->m_HeightAndFlags & TILE_GRID_RELOADED_BIT);

        // Changes everything that is compared afterwards: the tile source now has hulls, columns 5
        // to 6 give a width of 2, and rows 6 to 8 give a height of 3.
        WriteMap("tile_set: \"/hulls.texturesetc\" material: \"/tile.materialc\" layers { z: 0 id: \"b\" " + Cell(5, 6) + Cell(6, 8) + "}");
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/map.tilemapc", 0));
        // The map is read through the pointer from the first load. Holders of a map rely on this:
        // the record keeps its address while its content is replaced.
        EXPECT_EQ(5, map->m_MinX);
        EXPECT_EQ(2u, map->m_Width);
        EXPECT_EQ(3u, TileGridHeight(map));
        EXPECT_NE(0u, map->m_HeightAndFlags & TILE_GRID_RELOADED_BIT);
        EXPECT_EQ(1u, map->m_GridShapes.Size());
        // The reload has to let go of the old tile source, which nothing else uses.
        EXPECT_EQ(0u, qeResource::GetRefCountByHash(m_Factory, qeHashString64("/tiles.texturesetc")));

        // The first text fails on its extent and the second on a missing material, so the two stop
        // at different points of the load. In both cases whatever was acquired for the new content
        // has to be given back and the old content kept.
        const std::string bad[] = {
            HEAD + "layers { z: 0 id: \"c\" " + Cell(-(1ll << 30), 0) + Cell(1ll << 30, 0) + "}",
            "tile_set: \"/hulls.texturesetc\" material: \"/none.materialc\"",
        };
        for (const std::string& text : bad)
        {
            SCOPED_TRACE(text);
            qeTest::LogCapture log;
            WriteMap(text);
            // Only "not OK" is expected, because the two causes do not share one result: loaded
            // directly, they give a format error and a missing resource.
            EXPECT_NE(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/map.tilemapc", 0));
            EXPECT_TRUE(log.Contains("Failed AcquireResources, result: "));
            EXPECT_EQ(5, map->m_MinX);
            EXPECT_EQ(qeHashString64("b"), map->m_TileGrid->m_Layers[0].m_IdHash);
            EXPECT_EQ(1u, map->m_GridShapes.Size());
        }
        qeResource::Release(m_Factory, map);
    }

    // Tile t's corner k has texture coordinates (10 t + k, 0.5).
    std::string UvTiles()
    {
        // Holds 4 tiles * 4 corners * 2 values = 32 floats in the end.
        std::vector<float> uvs;
        for (int t = 0; t < 4; ++t)
            for (int k = 0; k < 4; ++k)
            {
                // The first coordinate names its origin: 23 is corner 3 of tile 2. A test can read
                // from a written vertex which tile and which corner it came from.
                uvs.push_back(10.0f * t + k);
                uvs.push_back(0.5f);
            }
        return std::string(TILES) + " tex_coords: " + qeGameSystemTest::FloatBytesText(uvs);
    }

    // Owns a component and frees its cells at the end of the scope, also when an ASSERT leaves the
    // test early. The tests release the map before the scope ends, so freeing the cells must not
    // depend on the map still being loaded.
    struct Component
    {
        TileGridComponent m_C = {};
        ~Component() { TileGridFreeCells(&m_C); }
    };

    // The component's copy of the cells, its regions and the vertices it
    // writes per region.
    TEST_F(TileMapTest, ComponentCellsRegionsAndVertices)
    {
        WriteSet("/uv.texturesetc", UvTiles());
        TileGridResource* map = 0;
        // 33 columns (-1..31) and 2 rows (0..1); the hidden layer holds one tile.
        ASSERT_EQ(qeResource::RESULT_OK,
                  Load("tile_set: \"/uv.texturesetc\" material: \"/tile.materialc\" layers { z: 0.25 id: \"a\" " + Cell(-1, 0, 1) +
                           "cell { x: 31 y: 1 tile: 2 h_flip: 1 } cell { x: 0 y: 1 tile: 3 v_flip: 1 rotate90: 1 } } "
                           "layers { z: 0 id: \"b\" is_visible: 0 " + Cell(5, 0, 0) + "}",
                       &map));
        Component holder;
        TileGridComponent* c = &holder.m_C;
        c->m_World = qeVMath::Matrix4();
        ASSERT_EQ(2u, TileGridBuildCells(c, map));
        // 33 columns do not fit one region: the first takes 32 and the second the one that
        // remains. Two rows need only one region in height.
        EXPECT_EQ(2u, c->m_RegionsX);
        EXPECT_EQ(1u, c->m_RegionsY);
        // The first region holds the tiles of columns -1 and 0, the second the tile of column 31.
        EXPECT_EQ(2u, c->m_OccupiedRegions);
        EXPECT_EQ(1, TileGridFindLayer(c, qeHashString64("b")));
        EXPECT_EQ(-1, TileGridFindLayer(c, qeHashString64("c")));
        EXPECT_EQ(4u, TileGridGetTileCount(c));

        int32_t x, y;
        // Converts from map coordinates to cells counted from the map's own corner: 31 - (-1) =
        // 32, and 1 - 0 = 1. The get and set calls below take these counted coordinates.
        TileGridToCellCoords(c, 31, 1, &x, &y);
        EXPECT_EQ(32, x);
        EXPECT_EQ(1, y);
        EXPECT_EQ(3, TileGridGetTile(c, 0, 32, 1));   // tile 2, + 1
        EXPECT_EQ(1, TileGridGetTileFlags(c, 0, 32, 1));
        // A cell inside the map that was never filled reads as 0. This is why filled cells read as
        // their tile plus 1: tile 0 would otherwise look like an empty cell.
        EXPECT_EQ(0, TileGridGetTile(c, 0, 2, 0));
        TileGridToCellCoords(c, INT32_MIN, INT32_MAX, &x, &y);   // clamped, never wrapped into the map
        // With the map starting at column -1 and row 0, the subtraction gives INT32_MIN + 1 for x
        // and leaves INT32_MAX as it is for y.
        EXPECT_EQ(INT32_MIN + 1, x);
        EXPECT_EQ(INT32_MAX, y);

        // Room for eight tiles, each of 6 vertices with 5 floats: the position x, y, z and the two
        // texture coordinates.
        float data[6 * 5 * 8];
        bool full = false;
        // The second region holds only the map's last column.
        ASSERT_EQ(6u, TileGridWriteRegion(c, map->m_TextureSet, 0, 1, 0, data, data + 6 * 5 * 8, &full));
        EXPECT_FALSE(full);
        // Column 31 and row 1 of 32 pixel tiles give the corners 992 to 1024 and 32 to 64, and
        // 0.25 is the z of the layer. The tile is number 2 with h_flip, so the corners come in the
        // order 3, 0, 1, 1, 2, 3, as 23, 20, 21, 21, 22, 23.
        const float first[6][5] = { { 31 * 32, 32, 0.25f, 23, 0.5f }, { 32 * 32, 32, 0.25f, 20, 0.5f },
                                    { 32 * 32, 64, 0.25f, 21, 0.5f }, { 32 * 32, 64, 0.25f, 21, 0.5f },
                                    { 31 * 32, 64, 0.25f, 22, 0.5f }, { 31 * 32, 32, 0.25f, 23, 0.5f } };
        for (int v = 0; v < 6; ++v)
            for (int k = 0; k < 5; ++k)
                EXPECT_FLOAT_EQ(first[v][k], data[v * 5 + k]) << "vertex " << v << " value " << k;

        // Corners of vertex 0..5 for every flag combination.
        const char* orders[8] = { "032210", "301123", "123301", "210032", "321103", "012230", "230012", "103321" };
        for (uint8_t flags = 0; flags < 8; ++flags)
        {
            // Tile 0 is used because its first texture coordinate equals the corner number, so the
            // digits can be compared without subtracting anything.
            TileGridSetTile(c, 0, 0, 0, 0, flags);
            // Two tiles of this layer lie in the region, hence 12 vertices. The changed cell is in
            // row 0 and is written first, so the first six vertices are its own.
            ASSERT_EQ(12u, TileGridWriteRegion(c, map->m_TextureSet, 0, 0, 0, data, data + 6 * 5 * 8, &full));
            std::string got;
            for (int v = 0; v < 6; ++v)
                got += (char)('0' + (int)data[v * 5 + 3]);
            EXPECT_EQ(orders[flags], got) << "flags " << (int)flags;
        }

        // Room for one tile: it is written and the region reports it is full.
        EXPECT_EQ(6u, TileGridWriteRegion(c, map->m_TextureSet, 0, 0, 0, data, data + 6 * 5 + 4, &full));
        // The buffer has 34 floats. The first tile takes 30, and the 4 left over cannot hold the
        // second tile, so writing stops after a whole tile.
        EXPECT_TRUE(full);

        // 0xFFFF empties a cell; the region goes empty at the next check.
        TileGridSetTile(c, 0, 32, 1, TILE_GRID_EMPTY, 0);
        EXPECT_EQ(0, TileGridGetTile(c, 0, 32, 1));
        // The second region lost its only tile, while the first still has two in the visible
        // layer.
        EXPECT_EQ(1u, TileGridUpdateOccupancy(c));
        TileGridSetTile(c, 0, 0, 0, TILE_GRID_EMPTY, 0);
        TileGridSetTile(c, 0, 1, 1, TILE_GRID_EMPTY, 0);
        // The hidden layer still has a tile in the first region, but a hidden layer does not make
        // a region count as occupied.
        EXPECT_EQ(0u, TileGridUpdateOccupancy(c));
        // Showing the layer with a tile in the first region fills it again.
        TileGridSetLayerVisible(c, 1, true);
        EXPECT_EQ(1u, TileGridUpdateOccupancy(c));
        // A tile past the tile source's texture coordinates writes nothing.
        TileGridSetTile(c, 1, 7, 0, 9, 0);
        // The layer now has tile 0 in cell 6 and tile 9 in cell 7. The tile source has four tiles,
        // so only the first of the two yields its six vertices and the other is skipped without
        // reading past the coordinates.
        EXPECT_EQ(6u, TileGridWriteRegion(c, map->m_TextureSet, 1, 0, 0, data, data + 6 * 5 * 8, &full));
        qeResource::Release(m_Factory, map);
    }

    // A map without layers loads without error, so it is the component that has to refuse it: the
    // build returns 0 and allocates no cells. Callers have to check for that 0.
    TEST_F(TileMapTest, ComponentRefusesAMapWithoutLayers)
    {
        TileGridResource* map = 0;
        ASSERT_EQ(qeResource::RESULT_OK, Load(HEAD, &map));
        Component holder;
        EXPECT_EQ(0u, TileGridBuildCells(&holder.m_C, map));
        EXPECT_EQ(nullptr, holder.m_C.m_Cells);
        qeResource::Release(m_Factory, map);
    }

    // A map reloaded in place with content the component cannot lay out (no
    // layers): it keeps no cells of the old content, which the new
    // dimensions would read past, and draws and answers nothing. Content
    // with layers brings the cells back.
    TEST_F(TileMapTest, AReloadWithoutLayersLeavesTheComponentNoCells)
    {
        TileGridResource* map = 0;
        ASSERT_EQ(qeResource::RESULT_OK, Load(HEAD + "layers { z: 0 id: \"a\" " + Cell(0, 0) + Cell(40, 3) + "} "
                                                     "layers { z: 0.5 id: \"b\" " + Cell(2, 2) + "}",
                                          &map));
        Component holder;
        TileGridComponent* c = &holder.m_C;
        c->m_World = qeVMath::Matrix4();
        ASSERT_EQ(2u, TileGridBuildCells(c, map));

        WriteMap(HEAD);
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/map.tilemapc", 0));
        // The capture starts after the reload, so the message found below can only come from
        // TileGridRebuildCells.
        qeTest::LogCapture log;
        // The reload changes the map alone and leaves the component's cells as they were.
        // TileGridRebuildCells has to follow before the component is used with the new dimensions.
        EXPECT_EQ(0u, TileGridRebuildCells(c, map));
        EXPECT_TRUE(log.Contains("Could not recreate tile grid component, not reloaded."));
        EXPECT_EQ(nullptr, c->m_Cells);
        EXPECT_EQ(0u, c->m_LayerCount);
        EXPECT_EQ(0u, TileGridUpdateOccupancy(c));
        EXPECT_EQ(-1, TileGridFindLayer(c, qeHashString64("a")));
        float data[6 * 5 * 4];
        bool full = false;
        // Both layer indices of the old content are tried, since a caller may still hold one.
        // Neither may write a vertex now that the layer count is 0.
        for (uint32_t layer = 0; layer < 2; ++layer)
            EXPECT_EQ(0u, TileGridWriteRegion(c, map->m_TextureSet, layer, 0, 0, data, data + 6 * 5 * 4, &full));

        WriteMap(HEAD + "layers { z: 0 id: \"c\" " + Cell(1, 1) + "}");
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/map.tilemapc", 0));
        // The same component is used again without being cleared in between, so a refused rebuild
        // has to leave it in a state from which the next one can start.
        EXPECT_EQ(1u, TileGridRebuildCells(c, map));
        EXPECT_EQ(0, TileGridFindLayer(c, qeHashString64("c")));
        EXPECT_EQ(1u, TileGridUpdateOccupancy(c));
        qeResource::Release(m_Factory, map);
    }

    // The module's table and constants; the transform constants combine the
    // way set_tile reads them (absolute value of the sum).
    TEST(TileMapModule, RegistersFunctionsAndConstants)
    {
        lua_State* L = luaL_newstate();
        luaL_openlibs(L);
        // Registering must leave the stack as it found it, or the pushed values would pile up in
        // the caller's stack.
        int top = lua_gettop(L);
        ScriptTileMapRegister(L);
        EXPECT_EQ(top, lua_gettop(L));
        // RunLua gives the error text, so an empty string means that every assert held. By the
        // numbers, ROTATE_180 + H_FLIP is -3 + 1 = -2, whose absolute value 2 is V_FLIP: adding a
        // flip cancels that flip in the rotation. ROTATE_270 is -7, whose absolute value sets all
        // three bits.
        EXPECT_EQ("", qeGameSystemTest::RunLua(L,
            "assert(tilemap.H_FLIP == 1 and tilemap.V_FLIP == 2 and tilemap.ROTATE_90 == 4)\n"
            "assert(tilemap.ROTATE_180 == -3 and tilemap.ROTATE_270 == -7)\n"
            "assert(math.abs(tilemap.ROTATE_180) == tilemap.H_FLIP + tilemap.V_FLIP)\n"
            "assert(math.abs(tilemap.ROTATE_180 + tilemap.H_FLIP) == tilemap.V_FLIP)\n"
            "for _, name in ipairs({'reset_constant', 'set_tile', 'get_tile', 'get_tiles', 'get_tile_info', 'get_bounds', 'set_visible'}) do\n"
            "  assert(type(tilemap[name]) == 'function', name)\n"
            "end\n"));
        // Outside a game object script the url cannot be resolved: a Lua error, no crash.
        EXPECT_NE("", qeGameSystemTest::RunLua(L, "tilemap.get_bounds('#map')"));
        lua_close(L);
    }
}

// The "tilemap" module and the tile grid's properties from a real
// game-object script: /tm_main.collectionc holds /map with a tile map and
// a script (fixtures/tile_map.scriptc.txt) whose init calls the module and
// keeps the results in globals, and whose on_message collects what the
// module posts to the map's game object.
#include "test_gamesys_script.h"

#include <qesdk/gameobject/scene_node.h>

namespace
{
    // Adds the tile map module, its resource types and its component type to the script fixture.
    // The order in SetUp matters: resource types first, then the component type that looks one up
    // by extension, and only then anything that loads a collection.
    class TileMapScriptTest : public qeGameSystemTest::GameSystemScriptTest
    {
    protected:
        void SetUp() override
        {
            GameSystemScriptTest::SetUp();
            // An ASSERT in the base SetUp ends only that function, so its failure has to be
            // checked for here before its members are used.
            if (HasFatalFailure())
                return;
            // Done before a collection is loaded, because the script already calls the module from
            // its init.
            ScriptTileMapRegister(L);
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "texturec", 0, 0, FakeTextureCreate, 0, FakeDestroy, 0));
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "materialc", 0, 0, FakeMaterialCreate, 0, FakeDestroy, 0));
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "texturesetc", 0, ResTextureSetPreload, ResTextureSetCreate, 0,
                                                                 ResTextureSetDestroy, ResTextureSetRecreate));
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "tilemapc", 0, ResTileGridPreload, ResTileGridCreate, 0,
                                                                 ResTileGridDestroy, ResTileGridRecreate));
            m_TileContext.m_MaxTileMapCount = DEFAULT_MAX_TILE_MAP_COUNT;
            m_TileContext.m_MaxTileCount = DEFAULT_MAX_TILE_COUNT;
            qeGameObject::ComponentType type;
            memset((void*)&type, 0, sizeof(type));
            type.m_Name = "tilemapc";
            // Needs the AddType call for tilemapc above; the component type is tied to its
            // resource through this value.
            type.m_ResourceType = qeResource::FindTypeByExtension(m_Factory, "tilemapc");
            // Fills in the rest of the cleared record and keeps the address of m_TileContext, so
            // the context is a member that lives as long as the fixture.
            SetupTileGridComponentType(&type, &m_TileContext);
            EXPECT_EQ(TILE_GRID_UPDATE_ORDER, type.m_UpdateOrder);
            ASSERT_EQ(qeGameObject::RESULT_OK, qeGameObject::RegisterComponentType(m_Register, &type));
            // go.set names resources that are loaded already.
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/two_tiles.texturesetc", &m_TwoTiles));
        }

        void TearDown() override
        {
            // This reference belongs to the fixture and has to be returned before the base class
            // takes down the factory. The pointer is still null if SetUp stopped early.
            if (m_TwoTiles)
                qeResource::Release(m_Factory, m_TwoTiles);
            GameSystemScriptTest::TearDown();
        }

        // Looks the component up afresh and returns null, with a failed expectation, if it is not
        // found; callers check for null before they use it. The pointer belongs to the collection.
        TileGridComponent* Map()
        {
            void* component = 0;
            uint32_t type_index = 0;
            EXPECT_EQ(qeGameObject::RESULT_OK, qeGameObject::GetComponent(Find("/map"), qeHashString64("map"), &type_index, &component, 0));
            return (TileGridComponent*)component;
        }

        // Runs one update and one post-update of the collection, which gives a message posted
        // before it the chance to reach its component.
        void Frame()
        {
            qeGameObject::UpdateContext context;
            context.m_DT = 1.0f / 60.0f;
            qeGameObject::Update(m_Collection, &context);
            qeGameObject::PostUpdate(m_Collection);
        }

        TileGridContext m_TileContext = {};
        void*           m_TwoTiles = 0;
    };

    TEST_F(TileMapScriptTest, ModuleReadsAndChangesTheCells)
    {
        // Started before the collection is loaded, because the messages checked at the end are
        // logged while the script's init runs.
        qeTest::LogCapture log;
        LoadAndInit("/tm_main.collectionc");
        struct Case
        {
            const char* m_Name;
            const char* m_Condition;
        };
        // Scripts count cells and tiles from 1: column -3 of the file is x = -2, and tile 0 of the
        // file is tile 1. With four tiles, 4 is the highest number allowed and 5 is refused.
        // 4294967297 is 2^32 + 1, which would turn into tile 1 if it were cut to 32 bits before
        // the range check. A tile outside the range raises an error, while a cell outside the
        // bounds or an unknown layer in set_tile only returns false.
        const Case cases[] = {
            { "bounds of cells x -3..4, y 0..9", "bounds[1] == -2 and bounds[2] == 1 and bounds[3] == 8 and bounds[4] == 10" },
            { "tile numbers are 1-based", "corner == 1 and far == 2" },
            { "flags of the file", "flipped.index == 3 and flipped.h_flip and not flipped.v_flip and not flipped.rotate_90" },
            { "the tile count is a tile", "at_count == true and tiles[2][2] == 4" },
            { "one more is not", "not over_ok and over_error:find('tilemap.set_tile called with out-of-range tile index (5)', 1, true)" },
            { "nor below 0", "not below_ok and below_error:find('out-of-range tile index (-1)', 1, true)" },
            { "NaN shows as given", "not nan_ok and nan_error:find('out-of-range tile index (nan)', 1, true)" },
            { "nor is 2^32 + 1 tile 1", "not huge_ok and huge_error:find('out-of-range tile index (4294967297)', 1, true)" },
            { "ROTATE_180 flips both ways", "rot180.index == 1 and rot180.h_flip and rot180.v_flip and not rot180.rotate_90" },
            { "H_FLIP + ROTATE_90", "h90.h_flip and not h90.v_flip and h90.rotate_90" },
            { "ROTATE_180 + H_FLIP by its absolute value", "not mixed.h_flip and mixed.v_flip and not mixed.rotate_90" },
            { "seven arguments take the boolean form", "seven.index == 2 and seven.h_flip and seven.v_flip and not seven.rotate_90" },
            { "a mask past 7", "not mask_ok and mask_error:find('wrong tranformation bitmask (tile: 2)', 1, true)" },
            { "tile 0 empties", "emptied == true and empty_tile == 0 and empty_info.index == 0 and not empty_info.h_flip "
                                "and not empty_info.v_flip and not empty_info.rotate_90" },
            { "cells outside the bounds", "outside_set == false and outside_get == nil" },
            { "unknown layers", "unknown_set == false and unknown_get == nil and unknown_tiles == nil" },
            { "set_visible of an unknown layer raises", "not visible_ok and visible_error:find(\"Could not find layer 'nope'.\", 1, true)" },
            { "another component type", "not not_map_ok" },
        };
        // Uses EXPECT, so a failing condition is reported by name and the others are still
        // checked. They only read globals that init has left behind, so their order does not
        // matter.
        for (const Case& c : cases)
            EXPECT_EQ("", Run(std::string("assert(") + c.m_Condition + ")")) << c.m_Name;

        // get_tiles: rows 1..10, each with columns -2..5, as the component holds them now.
        EXPECT_EQ("", Run("local rows = 0\n"
                          "for y, row in pairs(tiles) do\n"
                          "  rows = rows + 1\n"
                          "  assert(y >= 1 and y <= 10, y)\n"
                          "  local columns = 0\n"
                          "  for x, tile in pairs(row) do columns = columns + 1 assert(x >= -2 and x <= 5, x) end\n"
                          "  assert(columns == 8, columns)\n"
                          "end\n"
                          "assert(rows == 10, rows)\n"
                          "assert(tiles[1][-2] == 0 and tiles[2][3] == 1 and tiles[10][5] == 2 and tiles[6][1] == 3)"));
        EXPECT_TRUE(log.Contains("Could not find layer 'nope'."));
        EXPECT_TRUE(log.Contains("Could not set the tile since the supplied tile was out of range."));
        EXPECT_TRUE(log.Contains("Could not get the tile since the supplied tile was out of range."));

        TileGridComponent* map = Map();
        ASSERT_NE(nullptr, map);
        // Bit 0 of a layer's flags is its visibility.
        EXPECT_EQ(0, map->m_LayerFlags[1] & 1);   // "top" hidden
        EXPECT_EQ(1, map->m_LayerFlags[0] & 1);
        // The first cell of layer 0 is the map's lowest column and row. Tile 0 given by a script
        // is stored as TILE_GRID_EMPTY, not as the tile with number 0.
        EXPECT_EQ(TILE_GRID_EMPTY, map->m_Cells[0]);   // (-3, 0) emptied by tile 0
    }

    // Every change reaches the map's game object, so a collision object made
    // from the same map can follow it.
    TEST_F(TileMapScriptTest, ChangesArePostedToTheGameObject)
    {
        LoadAndInit("/tm_main.collectionc");
        // The messages are posted during init and handled by the script later, so frames are run
        // until they are there. The assert below then reports the actual number if it is not
        // seven.
        FramesUntil("received and #received == 7");
        ASSERT_EQ("", Run("assert(received and #received == 7, received and #received)"));
        // Columns, rows and hulls count from 0. The first message belongs to set_tile at x = 2, y
        // = 2 with tile 4: column 2 - (-2) = 4, row 2 - 1 = 1, hull 4 - 1 = 3. The fifth is tile 2
        // from the boolean form, with hull 1. The calls that init saw refused post nothing, so
        // they do not show up among the seven.
        const char* checks =
            "local function hull(i, column, row, tile, h, v, r)\n"
            "  local m = received[i]\n"
            "  assert(m.id == hash('set_grid_shape_hull'), i)\n"
            "  assert(m.message.shape == 0 and m.message.column == column and m.message.row == row, i)\n"
            "  assert(m.message.hull == tile, i .. ': ' .. tostring(m.message.hull))\n"
            "  assert(m.message.flip_horizontal == h and m.message.flip_vertical == v and m.message.rotate90 == r, i)\n"
            "end\n"
            "hull(1, 4, 1, 3, 0, 0, 0)\n"
            "hull(2, 5, 1, 0, 1, 1, 0)\n"
            "hull(3, 6, 1, 0, 1, 0, 1)\n"
            "hull(4, 7, 1, 0, 0, 1, 0)\n"
            "hull(5, 1, 1, 1, 1, 1, 0)\n"
            "hull(6, 0, 0, -1, 0, 0, 0)\n"   // no tile: 0xFFFFFFFF, which scripts read as -1
            "assert(received[7].id == hash('enable_grid_shape_layer'))\n"
            "assert(received[7].message.shape == 1 and received[7].message.enable == 0)\n";
        EXPECT_EQ("", Run(checks));
    }

    // "material" and "tile_source" read the resource in use and take loaded
    // resources of their own type; "enabled" shows in the scene graph.
    TEST_F(TileMapScriptTest, PropertiesAndSceneNode)
    {
        LoadAndInit("/tm_main.collectionc");
        // Init leaves the values read before and after the change of tile_source. Once the source
        // with two tiles is in use, tile 3 is out of range, so the limit follows the source that
        // was set and not the one in the map.
        EXPECT_EQ("", Run("assert(source == hash('/tiles.texturesetc'))"
                          "assert(material == hash('/tile.materialc'))"
                          "assert(wrong_type_ok == false)"
                          "assert(source_after == hash('/two_tiles.texturesetc'))"
                          "assert(not fewer_ok and fewer_error:find('out-of-range tile index (3)', 1, true))"
                          "assert(constant_ok == false)"));
        TileGridComponent* map = Map();
        ASSERT_NE(nullptr, map);
        // The component keeps its own tile source beside that of the map, and its tile count
        // follows from it.
        EXPECT_EQ(m_TwoTiles, (void*)map->m_TextureSet);
        EXPECT_EQ(2u, TileGridGetTileCount(map));
        EXPECT_NE(nullptr, map->m_Material);
        // One reference is the fixture's m_TwoTiles and the other is held by the component.
        // Without its own, the component would be left with a dangling pointer once the fixture
        // released the resource.
        EXPECT_EQ(2u, qeResource::GetRefCountByHash(m_Factory, qeHashString64("/two_tiles.texturesetc")));

        // Reads the property the way a scene graph walk would: set up the iterator for the
        // component, then step through it. The result goes out through a pointer because ASSERT
        // needs a function that returns void.
        auto enabled = [&](bool* out) {
            qeGameObject::SceneNode node = {};
            node.m_Type = qeGameObject::SCENE_NODE_TYPE_COMPONENT;
            node.m_Collection = m_Collection;
            node.m_Instance = Find("/map");
            node.m_Component = map;
            node.m_ComponentType = 0;
            qeGameObject::SceneNodePropertyIterator it;
            memset((void*)&it, 0, sizeof(it));
            qeGameObject::ComponentType type;
            memset((void*)&type, 0, sizeof(type));
            // A local record is filled just to get at the scene node function; it is not
            // registered.
            SetupTileGridComponentType(&type, &m_TileContext);
            ASSERT_TRUE(type.m_SceneNodePropertiesFunction(&it, &node));
            ASSERT_TRUE(qeGameObject::IterateNextSceneNodeProperty(&it));
            EXPECT_EQ(qeHashString64("enabled"), it.m_Property.m_NameHash);
            EXPECT_EQ(qeGameObject::SCENE_NODE_PROPERTY_TYPE_BOOLEAN, it.m_Property.m_Type);
            *out = it.m_Property.m_Value.m_Bool;
            // "enabled" is the only property listed, so a second step must end the walk.
            EXPECT_FALSE(qeGameObject::IterateNextSceneNodeProperty(&it));
        };
        bool on = false;
        enabled(&on);
        EXPECT_TRUE(on);
        // The address has three parts: the socket of the collection, the game object's path and
        // the component's id as the fragment. Without the fragment the message would be meant for
        // the game object and not for its tile map.
        qeMessage::URL url;
        qeMessage::ClearURL(&url);
        url.m_Socket = qeGameObject::GetCollectionSocket(m_Collection);
        url.m_Path = qeHashString64("/map");
        url.m_Fragment = qeHashString64("map");
        ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::Post(0, &url, qeHashString64("disable"), 0, 0, 0, 0, 0, 0));
        // Posting only queues the message; the component is disabled when the frame delivers it.
        Frame();
        enabled(&on);
        EXPECT_FALSE(on);
    }
}
