// The runtime subset under the extension: what the parsers refuse, and the
// global matrices under the y-down flag and the flips.
#include <gtest/gtest.h>

#include <string>

#include "dragonbones/opengl/opengl_factory.h"
#include "dragonbones/runtime/data_parser.h"
#include "test_dragonbones_fixture.h"

using namespace qeDragonBonesTest;

namespace
{
    // An armature of two bones and one slot; `display` is the slot's display.
    static std::string Skeleton(const std::string& display, const std::string& bones = "", const std::string& slot = "")
    {
        return "{\"name\": \"d\", \"armature\": [{\"name\": \"a\", \"bone\": [{\"name\": \"root\"}, {\"name\": \"b\", \"parent\": \"root\"}" +
               bones + "], \"slot\": [" + (slot.empty() ? "{\"name\": \"s\", \"parent\": \"b\"}" : slot) +
               "], \"skin\": [{\"slot\": [{\"name\": \"s\", \"display\": [" + display + "]}]}]}]}";
    }

    static std::string Mesh(const std::string& vertices, const std::string& uvs, const std::string& triangles, const std::string& extra = "")
    {
        return "{\"type\": \"mesh\", \"name\": \"m\", \"vertices\": [" + vertices + "], \"uvs\": [" + uvs + "], \"triangles\": [" +
               triangles + "]" + extra + "}";
    }

    // A mesh of n vertices (one triangle) whose float table entries take 4n floats.
    static std::string LargeMesh(int n)
    {
        std::string values;
        for (int i = 0; i < 2 * n; ++i)
            values += i ? ",0" : "0";
        return Mesh(values, values, "0,1,2");
    }

    struct TextCase
    {
        std::string m_Name;
        std::string m_Text;
    };

    TEST(DragonBonesParser, WellFormedDataIsRead)
    {
        const std::string texts[] = {
            ReadFixture("hero_ske.json"),
            Skeleton("{\"name\": \"i\"}"),
            Skeleton(Mesh("0,0,1,0,0,1", "0,0,1,0,0,1", "0,1,2", ", \"weights\": [1,0,1, 2,0,0.5,1,0.5, 1,1,1]")),
            Skeleton("{\"type\": \"boundingBox\", \"name\": \"box\"}"),
            // One mesh fills the float table up to the last offset 16 bits can hold.
            Skeleton(LargeMesh(16383) + "," + Mesh("0,0,1,0,0,1", "0,0,1,0,0,1", "0,1,2")),
        };
        for (const std::string& text : texts)
        {
            std::string error;
            dragonBones::DragonBonesData* data = dragonBones::parseJSONDragonBonesData(text.data(), text.size(), 1.0f, &error);
            EXPECT_TRUE(data != nullptr) << error << "\n" << text.substr(0, 300);
            if (data)
                data->returnToPool();
        }
    }

    TEST(DragonBonesParser, MalformedDataIsRefusedWhole)
    {
        std::string fixture = ReadFixture("hero_ske.json");
        const TextCase cases[] = {
            {"not JSON", "armature: hero"},
            {"truncated", fixture.substr(0, fixture.size() / 2)},
            {"array root", "[]"},
            {"name of the wrong type", "{\"name\": 5}"},
            {"armature list of the wrong type", "{\"armature\": {}}"},
            {"frame rate of the wrong type", "{\"frameRate\": \"30\"}"},
            {"bone transform of the wrong type", Skeleton("{}", ", {\"name\": \"c\", \"transform\": {\"x\": \"1\"}}")},
            {"repeated bone", Skeleton("{}", ", {\"name\": \"b\"}")},
            {"unknown parent bone", Skeleton("{}", ", {\"name\": \"c\", \"parent\": \"nobody\"}")},
            {"parent after its child", Skeleton("{}", ", {\"name\": \"c\", \"parent\": \"d\"}, {\"name\": \"d\"}")},
            {"unknown slot bone", Skeleton("{}", "", "{\"name\": \"s\", \"parent\": \"nobody\"}")},
            {"display index of the wrong type", Skeleton("{}", "", "{\"name\": \"s\", \"parent\": \"b\", \"displayIndex\": \"0\"}")},
            {"display of the wrong type", Skeleton("7")},
            {"slot listed twice in a skin",
             "{\"armature\": [{\"name\": \"a\", \"bone\": [{\"name\": \"r\"}], \"slot\": [{\"name\": \"s\", \"parent\": \"r\"}],"
             " \"skin\": [{\"slot\": [{\"name\": \"s\", \"display\": [{}]}, {\"name\": \"s\", \"display\": [{}]}]}]}]}"},
            {"index at the vertex count", Skeleton(Mesh("0,0,1,0,0,1", "0,0,1,0,0,1", "0,1,3"))},
            {"negative index", Skeleton(Mesh("0,0,1,0,0,1", "0,0,1,0,0,1", "0,-1,2"))},
            {"partial triangle", Skeleton(Mesh("0,0,1,0,0,1", "0,0,1,0,0,1", "0,1"))},
            {"uvs shorter than vertices", Skeleton(Mesh("0,0,1,0,0,1", "0,0,1,0", "0,1,2"))},
            {"odd vertex values", Skeleton(Mesh("0,0,1,0,0", "0,0,1,0,0,1", "0,1,2"))},
            {"weight naming a bone past the armature's",
             Skeleton(Mesh("0,0,1,0,0,1", "0,0,1,0,0,1", "0,1,2", ", \"weights\": [1,0,1, 1,2,1, 1,1,1]"))},
            {"weights shorter than the vertices", Skeleton(Mesh("0,0,1,0,0,1", "0,0,1,0,0,1", "0,1,2", ", \"weights\": [1,0,1, 1,1,1]"))},
            {"weights longer than the vertices",
             Skeleton(Mesh("0,0,1,0,0,1", "0,0,1,0,0,1", "0,1,2", ", \"weights\": [1,0,1, 1,1,1, 1,1,1, 1]"))},
            {"bone pose of a missing bone",
             Skeleton(Mesh("0,0,1,0,0,1", "0,0,1,0,0,1", "0,1,2", ", \"weights\": [1,0,1, 1,1,1, 1,1,1], \"bonePose\": [9,1,0,0,1,0,0]"))},
            {"bone pose without an inverse",
             Skeleton(Mesh("0,0,1,0,0,1", "0,0,1,0,0,1", "0,1,2", ", \"weights\": [1,0,1, 1,1,1, 1,1,1], \"bonePose\": [0,0,0,0,0,0,0]"))},
            {"float table past 16-bit offsets", Skeleton(LargeMesh(16384) + "," + Mesh("0,0,1,0,0,1", "0,0,1,0,0,1", "0,1,2"))},
            {"number out of single range", Skeleton("{\"name\": \"i\", \"transform\": {\"x\": 1e39}}")},
        };
        for (const TextCase& c : cases)
        {
            std::string error;
            dragonBones::DragonBonesData* data = dragonBones::parseJSONDragonBonesData(c.m_Text.data(), c.m_Text.size(), 1.0f, &error);
            EXPECT_TRUE(data == nullptr) << c.m_Name;
            EXPECT_FALSE(error.empty()) << c.m_Name;
            if (data)
                data->returnToPool();
        }
    }

    TEST(DragonBonesParser, MalformedAtlasIsRefused)
    {
        const TextCase cases[] = {
            {"not JSON", "{\"width\": 4,"},
            {"no size", "{\"name\": \"t\", \"SubTexture\": []}"},
            {"size of the wrong type", "{\"width\": \"256\", \"height\": 128}"},
            {"fractional size", "{\"width\": 25.5, \"height\": 128}"},
            {"regions of the wrong type", "{\"width\": 4, \"height\": 4, \"SubTexture\": {}}"},
            {"region position of the wrong type", "{\"width\": 4, \"height\": 4, \"SubTexture\": [{\"name\": \"r\", \"x\": \"1\"}]}"},
            {"rotated of the wrong type", "{\"width\": 4, \"height\": 4, \"SubTexture\": [{\"name\": \"r\", \"rotated\": 1}]}"},
            {"negative region size", "{\"width\": 4, \"height\": 4, \"SubTexture\": [{\"name\": \"r\", \"width\": -1}]}"},
        };
        dragonBones::opengl::OpenGLFactory factory;
        for (const TextCase& c : cases)
            EXPECT_TRUE(factory.parseTextureAtlasData(c.m_Text.data(), c.m_Text.size(), nullptr) == nullptr) << c.m_Name;
        std::string good = ReadFixture("hero_tex.json");
        dragonBones::TextureAtlasData* atlas = factory.parseTextureAtlasData(good.data(), good.size(), nullptr);
        ASSERT_TRUE(atlas != nullptr);
        EXPECT_EQ(256u, atlas->width);
        EXPECT_EQ(128u, atlas->height);
        ASSERT_TRUE(atlas->getTexture("flag") != nullptr);
        EXPECT_TRUE(atlas->getTexture("flag")->rotated);
    }

    struct FlipCase
    {
        bool  m_YDown;
        bool  m_FlipX;
        bool  m_FlipY;
        float m_A, m_D, m_Ty;   // of the bone "arm", 10 below the root in the data
    };

    TEST(DragonBonesRuntime, GlobalMatricesFollowTheYDownFlagAndFlips)
    {
        const FlipCase cases[] = {
            {true, false, false, 1, 1, 10},     // flag set, no flip: the data's y-down matrices
            {false, false, false, 1, -1, -10},  // flag clear, no flip: mirrored in y, upright in y-up space
            {false, false, true, 1, 1, 10},     // the vertical flip undoes the mirror
            {true, false, true, 1, -1, -10},
            {false, true, false, -1, -1, -10},  // the horizontal flip mirrors x
        };
        std::string skeleton = ReadFixture("hero_ske.json");
        std::string atlas = ReadFixture("hero_tex.json");
        for (const FlipCase& c : cases)
        {
            dragonBones::opengl::OpenGLFactory* factory = new dragonBones::opengl::OpenGLFactory();
            dragonBones::DragonBones* runtime = new dragonBones::DragonBones(factory);
            factory->_dragonBones = runtime;
            ASSERT_TRUE(factory->parseTextureAtlasData(atlas.data(), atlas.size(), nullptr) != nullptr);
            ASSERT_TRUE(factory->parseDragonBonesData(skeleton.data(), skeleton.size()) != nullptr);
            dragonBones::Armature* armature = factory->buildArmature("hero");
            ASSERT_TRUE(armature != nullptr);
            runtime->getClock()->add(armature);
            dragonBones::DragonBones::yDown = c.m_YDown;
            armature->setFlipX(c.m_FlipX);
            armature->setFlipY(c.m_FlipY);
            runtime->advanceTime(0.0f);
            const dragonBones::Matrix& arm = armature->getBone("arm")->globalTransformMatrix;
            EXPECT_FLOAT_EQ(c.m_A, arm.a) << &c - cases;
            EXPECT_FLOAT_EQ(c.m_D, arm.d) << &c - cases;
            EXPECT_FLOAT_EQ(c.m_Ty, arm.ty) << &c - cases;
            EXPECT_FLOAT_EQ(0.0f, armature->getBone("root")->globalTransformMatrix.ty);
            // The slot on the bone follows it.
            EXPECT_FLOAT_EQ(c.m_Ty, armature->getSlot("flag")->globalTransformMatrix.ty) << &c - cases;
            delete runtime;
            delete factory;
        }
        dragonBones::DragonBones::yDown = true;
    }

    TEST(DragonBonesRuntime, BinaryDataIsRecognisedAndRefused)
    {
        EXPECT_TRUE(dragonBones::isBinaryData("DBDT\x01", 5));
        EXPECT_FALSE(dragonBones::isBinaryData("DBD", 3));
        EXPECT_FALSE(dragonBones::isBinaryData("{\"DBDT\": 1}", 11));
        dragonBones::opengl::OpenGLFactory factory;
        EXPECT_TRUE(factory.parseDragonBonesData("DBDT\x01\x02", 6) == nullptr);
    }
}
