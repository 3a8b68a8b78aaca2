// Texture set resources ("texturesetc") loaded through a resource factory
// from files encoded from protobuf text while the test runs. Textures are
// stood in for by a "texturec" type of the test's own whose file is the text
// "<width> <height>": a texture set only reads a texture's original size.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include <qesdk/gamesys/texture.h>
#include <qesdk/gamesys/texture_set.h>
#include <qesdk/physics/physics.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ylib/hash.h>
#include <qetest/files.h>
#include <qetest/log_capture.h>
#include <qetest/protoc.h>

namespace
{
    using namespace qeGameSystem;

    // Accepts a file only when both numbers parse, so "64" alone is a format error. The record
    // comes from calloc, which leaves every field but the two sizes at zero, and it belongs to the
    // resource descriptor until FakeTextureDestroy frees it.
    qeResource::Result FakeTextureCreate(const qeResource::CreateParams* params)
    {
        // sscanf needs a terminating zero, and the buffer is described only by a pointer and a
        // size, so the text is copied into a string first.
        std::string text((const char*)params->m_Buffer, params->m_BufferSize);
        unsigned width = 0, height = 0;
        if (sscanf(text.c_str(), "%u %u", &width, &height) != 2)
            return qeResource::RESULT_FORMAT_ERROR;
        TextureResource* texture = (TextureResource*)calloc(1, sizeof(TextureResource));
        // The size fields take 16 bits, so the cast would wrap a size above 65535; the files
        // written in SetUp stay far below that.
        texture->m_OriginalWidth = (uint16_t)width;
        texture->m_OriginalHeight = (uint16_t)height;
        params->m_Resource->m_Resource = texture;
        return qeResource::RESULT_OK;
    }

    // Pairs with the calloc in both create functions. It does not look at what the record holds,
    // so "texturec" and "otherc" can share it.
    qeResource::Result FakeTextureDestroy(const qeResource::DestroyParams* params)
    {
        free(params->m_Resource->m_Resource);
        return qeResource::RESULT_OK;
    }

    // Another type, for a texture_hash that names something else.
    qeResource::Result FakeOtherCreate(const qeResource::CreateParams* params)
    {
        // The content of the file is ignored, so the empty /thing.otherc loads and yields a
        // pointer that is not null. Only the type it is registered under matters to the test.
        params->m_Resource->m_Resource = calloc(1, 8);
        return qeResource::RESULT_OK;
    }

    // Gives the 64-bit path hash as decimal digits, the form in which protobuf text takes a
    // number, so that it can be appended directly to "texture_hash: ".
    std::string Hash(const char* path)
    {
        return std::to_string((unsigned long long)qeHashString64(path));
    }

    // A tile source of 32 x 32 tiles over /tiles.texturec (64 x 64).
    const std::string TILES = "texture: \"/tiles.texturec\" tile_width: 32 tile_height: 32 tile_count: 4\n";

    // GoogleTest builds a new fixture for each test, so every test starts with its own directory
    // and an empty factory. The factory keeps the address of m_Physics as a type context; it is
    // deleted in TearDown, before the members are destroyed.
    class TextureSetTest : public ::testing::Test
    {
    protected:
        // The types are registered before anything is loaded, and the texture files are written
        // before a texture set names them. A failed ASSERT here ends SetUp and the test body is
        // not run, but TearDown still is, which is why that checks m_Factory.
        void SetUp() override
        {
            qeResource::NewFactoryParams params;
            qeResource::SetDefaultFactoryParams(&params);
            // The flag is added to the defaults rather than assigned, so the default flags remain.
            // ReloadsInPlaceWithAVersion calls ReloadResource on this factory.
            params.m_Flags |= qeResource::RESOURCE_FACTORY_FLAGS_RELOAD_SUPPORT;
            m_Factory = qeResource::NewFactory(&params, ("file:" + m_Dir.m_Path).c_str());
            ASSERT_NE(m_Factory, nullptr);
            ASSERT_EQ(qeResource::RESULT_OK,
                      qeResource::AddType(m_Factory, "texturec", 0, 0, FakeTextureCreate, 0, FakeTextureDestroy, 0));
            ASSERT_EQ(qeResource::RESULT_OK,
                      qeResource::AddType(m_Factory, "otherc", 0, 0, FakeOtherCreate, 0, FakeTextureDestroy, 0));
            // Set before any texture set can load, since the type gets this context by address.
            // The tests read the hulls back as a HullSet2D, which fits the 2D type chosen here.
            m_Physics.m_PhysicsType = PHYSICS_TYPE_2D;
            ASSERT_EQ(qeResource::RESULT_OK,
                      qeResource::AddType(m_Factory, "texturesetc", &m_Physics, ResTextureSetPreload, ResTextureSetCreate, 0,
                                          ResTextureSetDestroy, ResTextureSetRecreate));
            // At 32 x 32 pixels a tile, 64 x 64 holds 2 x 2 = 4 tiles, the tile_count in TILES.
            // The second file is only 16 wide, less than one such tile, and the third has a size
            // of its own.
            qeTest::WriteFile(m_Dir / "/tiles.texturec", "64 64");
            qeTest::WriteFile(m_Dir / "/narrow.texturec", "16 64");
            qeTest::WriteFile(m_Dir / "/other.texturec", "128 128");
            qeTest::WriteFile(m_Dir / "/thing.otherc", "");
        }

        // Each test must release what it got, including the textures it held only for counting.
        // The check is an EXPECT, so the factory is deleted even when something is still loaded.
        void TearDown() override
        {
            if (m_Factory)
            {
                EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory)) << "a resource outlived the test";
                qeResource::DeleteFactory(m_Factory);
            }
        }

        // Empty bytes from a text that is not empty mean that the encoding failed. An empty text
        // rightly encodes to no bytes, which the "no texture" case and the last reload step depend
        // on. ASSERT needs a function returning void, so the bytes are written here rather than
        // returned.
        void Write(const std::string& path, const std::string& text)
        {
            std::string bytes =
                qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, "texture_set_ydf.proto", "game_system.texture_set", text);
            ASSERT_FALSE(bytes.empty() && !text.empty()) << text;
            qeTest::WriteFile(m_Dir / path, bytes);
        }

        // Each call overwrites the same path, so a test releases the set it got before it loads
        // the next one. *out is cleared first, which lets the caller take null as "nothing to
        // release" after a refusal.
        qeResource::Result Load(const std::string& text, TextureSetResource** out)
        {
            Write("/set.texturesetc", text);
            *out = 0;
            return qeResource::Get(m_Factory, "/set.texturesetc", (void**)out);
        }

        // Looks the count up by hash without loading anything. The tests read 0 as "not loaded",
        // for a texture never asked for as well as for one given back.
        uint32_t Refs(const char* path) { return qeResource::GetRefCountByHash(m_Factory, qeHashString64(path)); }

        qeTest::TempDir      m_Dir{ "qe_texture_set" };
        qeResource::HFactory m_Factory = 0;
        PhysicsContext       m_Physics = {};
    };

    // What loads and what is refused, with the result the factory reports.
    TEST_F(TextureSetTest, LoadsOrRefusesWithItsResult)
    {
        // m_Log is searched for as a part of the captured log. Null means that the log is not
        // looked at, not that it must be empty.
        struct Case
        {
            const char*        m_Name;
            std::string        m_Text;
            qeResource::Result m_Result;
            const char*        m_Log;   // a text of the error line, or null
        };
        // Six numbers make 3 points, so a hull at index 1 with count 3 would end at 1 + 3 = 4 and
        // is refused. Index 70000 is refused even with count 0, and is more than 16 bits can hold.
        // Hull points need tiles of 2 x 2 or more, because pixels 0 to width - 1 are spread over
        // -0.5 to 0.5 and a width of 1 has no span.
        const Case cases[] = {
            { "tile source with hulls", TILES + "collision_hull_points: [0, 0, 31, 0, 31, 31] convex_hulls { index: 0 count: 3 }",
              qeResource::RESULT_OK, 0 },
            // Atlases (also those that scripts build) have tile size 0 and no hull points.
            { "atlas", "texture: \"/tiles.texturec\" image_name_hashes: 7 frame_indices: 0", qeResource::RESULT_OK, 0 },
            { "atlas by hash", "texture_hash: " + Hash("/tiles.texturec"), qeResource::RESULT_OK, 0 },
            { "texture smaller than a tile", "texture: \"/narrow.texturec\" tile_width: 32 tile_height: 32",
              qeResource::RESULT_INVALID_DATA, "smaller than one tile" },
            { "hull past the points", TILES + "collision_hull_points: [0, 0, 31, 0, 31, 31] convex_hulls { index: 1 count: 3 }",
              qeResource::RESULT_INVALID_DATA, "uses points 1 to 4, but there are 3 points" },
            { "hull starting past the points", TILES + "collision_hull_points: [0, 0] convex_hulls { index: 70000 count: 0 }",
              qeResource::RESULT_INVALID_DATA, "there are 1 points" },
            { "hull without points", TILES + "convex_hulls { index: 0 count: 1 }", qeResource::RESULT_INVALID_DATA,
              "there are 0 points" },
            { "hull points on 1 pixel wide tiles", "texture: \"/tiles.texturec\" tile_width: 1 tile_height: 32 "
              "collision_hull_points: [0, 0] convex_hulls { index: 0 count: 1 }",
              qeResource::RESULT_INVALID_DATA, "at least 2 x 2 pixels, not 1 x 32" },
            { "hull points without tiles", "texture: \"/tiles.texturec\" collision_hull_points: [0, 0]",
              qeResource::RESULT_INVALID_DATA, "at least 2 x 2 pixels, not 0 x 0" },
            { "fewer frame indices than names", "texture: \"/tiles.texturec\" image_name_hashes: [1, 2] frame_indices: 0",
              qeResource::RESULT_INVALID_DATA, "names 2 images but has only 1 frame indices" },
            { "missing texture", "texture: \"/missing.texturec\"", qeResource::RESULT_RESOURCE_NOT_FOUND, 0 },
            { "no texture", "", qeResource::RESULT_FORMAT_ERROR, "names no texture" },
            { "texture hash of a texture not loaded", "texture_hash: " + Hash("/other.texturec"),
              qeResource::RESULT_RESOURCE_NOT_FOUND, 0 },
            { "texture hash of another type", "texture_hash: " + Hash("/thing.otherc"), qeResource::RESULT_INVALID_FILE_EXTENSION,
              0 },
        };
        void* tiles = 0;
        void* thing = 0;
        // Held through all cases for two reasons: a texture_hash can only name a texture that is
        // already loaded, and the count of /tiles.texturec then has a base of 1 to return to.
        // /thing.otherc is loaded so that its case fails on the type, while /other.texturec stays
        // unloaded to give "not found".
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/tiles.texturec", &tiles));
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/thing.otherc", &thing));
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Name);
            // A new capture for each case, so a line logged by an earlier case can not satisfy
            // this one.
            qeTest::LogCapture log;
            TextureSetResource* set = 0;
            EXPECT_EQ(c.m_Result, Load(c.m_Text, &set));
            if (c.m_Log)
            {
                EXPECT_TRUE(log.Contains(c.m_Log));
            }
            if (set)
                qeResource::Release(m_Factory, set);
            // A refused set gives its texture back; a loaded one on release.
            EXPECT_EQ(1u, Refs("/tiles.texturec"));
            // Only the "smaller than a tile" case names this texture. It must have been loaded for
            // its size to be compared, so 0 shows that the refusal released it.
            EXPECT_EQ(0u, Refs("/narrow.texturec"));
        }
        qeResource::Release(m_Factory, thing);
        qeResource::Release(m_Factory, tiles);

        // Written directly, since Write can only produce well-formed messages. These bytes do not
        // parse, which must be reported as a format error.
        qeTest::WriteFile(m_Dir / "/garbage.texturesetc", std::string("\xff\xff\xff", 3));
        void* garbage = 0;
        EXPECT_EQ(qeResource::RESULT_FORMAT_ERROR, qeResource::Get(m_Factory, "/garbage.texturesetc", &garbage));
    }

    // The lookups components use: the texture (by hash before path), the
    // animation ids, the frame names and the hull set with its groups.
    TEST_F(TextureSetTest, BuildsTheTablesAndTheHullSet)
    {
        // Loaded by the test first, because the set below names it by hash and a hash finds only
        // loaded textures.
        void* other = 0;
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/other.texturec", &other));
        TextureSetResource* set = 0;
        // Names and frame indices pair up by position: 11 with 5, 12 with 6, 13 with 7. The fourth
        // index has no name, which is allowed; only fewer indices than names are refused. The
        // eight hull numbers are four x, y pairs.
        ASSERT_EQ(qeResource::RESULT_OK,
                  Load("texture: \"/tiles.texturec\" texture_hash: " + Hash("/other.texturec") +
                           " tile_width: 32 tile_height: 32\n"
                           "animations { id: \"walk\" width: 1 height: 1 start: 0 end: 1 }\n"
                           "animations { id: \"run\" width: 1 height: 1 start: 1 end: 2 }\n"
                           "animations { id: \"walk\" width: 1 height: 1 start: 2 end: 3 }\n"
                           "image_name_hashes: [11, 12, 13] frame_indices: [5, 6, 7, 8]\n"
                           "collision_hull_points: [0, 0, 31, 31, 15.5, 0, 0, 31]\n"
                           "convex_hulls { index: 0 count: 2 collision_group: \"ground\" }\n"
                           "convex_hulls { index: 2 count: 2 }\n",
                       &set));
        ASSERT_NE(nullptr, set);

        // texture_hash wins over texture.
        EXPECT_EQ(other, (void*)set->m_Texture);
        EXPECT_EQ(qeHashString64("/other.texturec"), set->m_TexturePath);
        // The path is not even loaded when a hash is given. The other texture counts 2: one
        // reference of the test and one of the set.
        EXPECT_EQ(0u, Refs("/tiles.texturec"));
        EXPECT_EQ(2u, Refs("/other.texturec"));

        struct Lookup
        {
            qeHashTable<uint64_t, uint32_t>* m_Table;
            uint64_t                         m_Key;
            // Signed and 64 bits wide, so -1 can not be mistaken for any uint32_t found in a
            // table.
            int64_t                          m_Value;   // -1: absent
        };
        const Lookup lookups[] = {
            { &set->m_AnimationIds, qeHashString64("walk"), 2 },   // the second "walk"
            { &set->m_AnimationIds, qeHashString64("run"), 1 },
            { &set->m_AnimationIds, qeHashString64("jump"), -1 },
            { &set->m_FrameIds, 11, 5 },
            { &set->m_FrameIds, 13, 7 },
            { &set->m_FrameIds, 14, -1 },
        };
        for (const Lookup& l : lookups)
        {
            const uint32_t* value = l.m_Table->Get(l.m_Key);
            EXPECT_EQ(l.m_Value, value ? (int64_t)*value : -1) << l.m_Key;
        }
        // n is the number of animations, 3, not of the 2 different ids: 2 * 3 / 3 = 2 buckets,
        // with room for 3 entries.
        EXPECT_EQ(2u, set->m_AnimationIds.m_HashTableSize);   // max(1, 2n / 3) buckets
        EXPECT_EQ(3u, set->m_AnimationIds.Capacity());

        // Tile pixels 0 to 31 span -0.5 to 0.5.
        ASSERT_NE(nullptr, set->m_HullSet);
        const qePhysics::HullSet2D* hulls = set->m_HullSet;
        ASSERT_EQ(4u, hulls->m_PointCount);
        // Each coordinate becomes v / 31 - 0.5: 0 gives -0.5, 15.5 gives 0 and 31 gives 0.5. The y
        // axis is not flipped, as the last point 0, 31 shows with -0.5, 0.5.
        const float expected[8] = { -0.5f, -0.5f, 0.5f, 0.5f, 0.0f, -0.5f, -0.5f, 0.5f };
        for (uint32_t i = 0; i < 8; ++i)
            EXPECT_FLOAT_EQ(expected[i], hulls->m_Points[i]) << i;
        ASSERT_EQ(2u, hulls->m_HullCount);
        // A hull's index counts points, not floats: the second hull starts at point 2, whose x is
        // element 4 of m_Points.
        EXPECT_EQ(2, hulls->m_Hulls[1].m_Index);
        EXPECT_EQ(2, hulls->m_Hulls[1].m_Count);
        ASSERT_EQ(2u, set->m_HullCollisionGroups.Size());
        EXPECT_EQ(qeHashString64("ground"), set->m_HullCollisionGroups[0]);
        // The second hull names no group and still takes an entry, so entry i of the groups
        // belongs to hull i.
        EXPECT_EQ(qeHashString64(""), set->m_HullCollisionGroups[1]);

        qeResource::Release(m_Factory, set);
        EXPECT_EQ(1u, Refs("/other.texturec"));
        qeResource::Release(m_Factory, other);
    }

    // A reload swaps the content into the same object and counts a version;
    // a failed reload keeps the old content, texture and version.
    TEST_F(TextureSetTest, ReloadsInPlaceWithAVersion)
    {
        // The same pointer is used through all reloads below and never fetched again, which is
        // what a component holding the set does.
        TextureSetResource* set = 0;
        ASSERT_EQ(qeResource::RESULT_OK, Load(TILES + "animations { id: \"a\" width: 1 height: 1 start: 0 end: 1 }", &set));
        ASSERT_NE(nullptr, set);
        EXPECT_EQ(0, set->m_Version);
        EXPECT_EQ(nullptr, set->m_HullSet);

        struct Step
        {
            std::string        m_Text;
            qeResource::Result m_Result;
            uint8_t            m_Version;
            const char*        m_Texture;     // what the set holds afterwards
            const char*        m_Animation;   // an id it knows afterwards
            const char*        m_Log;         // the reload's outcome line
        };
        // The order matters. Step one moves from tiles to other, step two back to tiles with a
        // hull set, and the four refused steps after it must all leave the state of step two:
        // version 2, /tiles.texturec and animation "c".
        const Step steps[] = {
            { "texture: \"/other.texturec\" animations { id: \"b\" width: 1 height: 1 start: 0 end: 1 }", qeResource::RESULT_OK,
              1, "/other.texturec", "b", "/set.texturesetc was successfully reloaded." },
            { TILES + "collision_hull_points: [0, 0] convex_hulls { index: 0 count: 1 }"
              "animations { id: \"c\" width: 1 height: 1 start: 0 end: 1 }",
              qeResource::RESULT_OK, 2, "/tiles.texturec", "c", "/set.texturesetc was successfully reloaded." },
            { TILES + "collision_hull_points: [0, 0] convex_hulls { index: 0 count: 2 }", qeResource::RESULT_INVALID_DATA, 2,
              "/tiles.texturec", "c", "could not be reloaded, unknown error" },
            { "texture: \"/narrow.texturec\" tile_width: 32", qeResource::RESULT_INVALID_DATA, 2, "/tiles.texturec", "c",
              "could not be reloaded, unknown error" },
            { "texture: \"/missing.texturec\"", qeResource::RESULT_RESOURCE_NOT_FOUND, 2, "/tiles.texturec", "c",
              "could not be reloaded since it was never loaded before." },
            // An empty file is a set without a texture: a format error, not a missing resource.
            { "", qeResource::RESULT_FORMAT_ERROR, 2, "/tiles.texturec", "c",
              "ERROR:RESOURCE: /set.texturesetc has invalid format and could not be reloaded." },
        };
        uint64_t generation = set->m_Generation;
        for (const Step& step : steps)
        {
            SCOPED_TRACE(step.m_Text);
            // Written before the capture starts, so that the log holds only what the reload itself
            // reports.
            Write("/set.texturesetc", step.m_Text);
            qeTest::LogCapture log;
            EXPECT_EQ(step.m_Result, qeResource::ReloadResource(m_Factory, "/set.texturesetc", 0));
            EXPECT_TRUE(log.Contains(step.m_Log));
            if (step.m_Text.empty())
            {
                // The texture's absence must be noticed before an empty path is handed to the
                // factory, which would log this line.
                EXPECT_FALSE(log.Contains("Empty resource path"));
            }
            // Holders of pointers into the content tell a new content by its generation.
            EXPECT_EQ(step.m_Result == qeResource::RESULT_OK, set->m_Generation != generation);
            // Compared with the value after the previous step, not with a fixed number: it must
            // change on success and stay on failure.
            generation = set->m_Generation;
            EXPECT_EQ(step.m_Version, set->m_Version);
            EXPECT_EQ(qeHashString64(step.m_Texture), set->m_TexturePath);
            // One reference is the set's own. After a success this shows that the new texture was
            // taken once, and after a failure that the old one was not given up.
            EXPECT_EQ(1u, Refs(step.m_Texture));
            EXPECT_NE(nullptr, set->m_AnimationIds.Get(qeHashString64(step.m_Animation)));
            // Each text defines one animation, so a size of 1 shows that a reload replaces the
            // table instead of adding to it.
            EXPECT_EQ(1u, set->m_AnimationIds.Size());
        }
        // The refused step with the narrow texture had to load it to compare 16 with 32, and step
        // two replaced the other one. Neither may keep a reference.
        EXPECT_EQ(0u, Refs("/narrow.texturec"));
        EXPECT_EQ(0u, Refs("/other.texturec"));
        // The hull set came with step two and has outlived the refused step that asked for 2
        // points where there was 1.
        ASSERT_NE(nullptr, set->m_HullSet);
        EXPECT_EQ(1u, set->m_HullSet->m_HullCount);
        qeResource::Release(m_Factory, set);
        EXPECT_EQ(0u, Refs("/tiles.texturec"));
    }
}
