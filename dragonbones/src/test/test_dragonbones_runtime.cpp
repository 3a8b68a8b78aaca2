// The runtime subset under the extension: what the parsers refuse, and the
// global matrices under the y-down flag and the flips.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "dragonbones/opengl/opengl_factory.h"
#include "dragonbones/runtime/data_parser.h"
#include "test_dragonbones_fixture.h"

using namespace qeDragonBonesTest;

namespace
{
    // An armature of two bones and one slot; `display` is the slot's display.
    static std::string Skeleton(const std::string& display, const std::string& bones = "", const std::string& slot = "")
    {
        // The pieces are spliced in as text. `bones` follows the bone "b", so it must start with a
        // comma, while a non-empty `slot` replaces the default slot object. The root has bone
        // index 0 and "b" has index 1, which the weight lists in the cases rely on. The skin entry
        // stays tied to slot "s" whatever `slot` contains.
        return "{\"name\": \"d\", \"armature\": [{\"name\": \"a\", \"bone\": [{\"name\": \"root\"}, {\"name\": \"b\", \"parent\": \"root\"}" +
               bones + "], \"slot\": [" + (slot.empty() ? "{\"name\": \"s\", \"parent\": \"b\"}" : slot) +
               "], \"skin\": [{\"slot\": [{\"name\": \"s\", \"display\": [" + display + "]}]}]}]}";
    }

    static std::string Mesh(const std::string& vertices, const std::string& uvs, const std::string& triangles, const std::string& extra = "")
    {
        // `extra` lands directly after the triangle list, so it must start with a comma and bring
        // its own key.
        return "{\"type\": \"mesh\", \"name\": \"m\", \"vertices\": [" + vertices + "], \"uvs\": [" + uvs + "], \"triangles\": [" +
               triangles + "]" + extra + "}";
    }

    // A mesh of n vertices (one triangle) whose float table entries take 4n floats.
    static std::string LargeMesh(int n)
    {
        // The same 2n zeros serve as vertices and as uvs, which makes the 4n floats. With n =
        // 16383 that is 65532, so the next mesh can start at an offset that fits in 16 bits; with
        // n = 16384 it is 65536, one past the largest 16-bit value. n must be at least 3 for the
        // triangle 0,1,2 to be valid.
        std::string values;
        for (int i = 0; i < 2 * n; ++i)
            values += i ? ",0" : "0";
        return Mesh(values, values, "0,1,2");
    }

    // One refused input: the name is printed when a check fails, the text is what the parser is
    // given.
    struct TextCase
    {
        std::string m_Name;
        std::string m_Text;
    };

    // Each text is refused with a reason.
    static void ExpectRefused(const TextCase* cases, size_t count)
    {
        for (size_t i = 0; i < count; ++i)
        {
            const TextCase& c = cases[i];
            // A fresh string for each text, so a reason left by an earlier case cannot satisfy the
            // check below.
            std::string error;
            dragonBones::DragonBonesData* data = dragonBones::parseJSONDragonBonesData(c.m_Text.data(), c.m_Text.size(), 1.0f, &error);
            EXPECT_TRUE(data == nullptr) << c.m_Name;
            EXPECT_FALSE(error.empty()) << c.m_Name;
            // The checks above do not stop the loop, so data that was parsed against expectation
            // still has to go back to the pool.
            if (data)
                data->returnToPool();
        }
    }

    TEST(DragonBonesParser, WellFormedDataIsRead)
    {
        // In the weight list each vertex gives a bone count followed by pairs of bone index and
        // weight: 1,0,1 ties the first vertex to the root alone, and 2,0,0.5,1,0.5 splits the
        // second evenly between the root and "b".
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
            // The text is cut to 300 characters because the large mesh alone runs to more than
            // 100,000.
            EXPECT_TRUE(data != nullptr) << error << "\n" << text.substr(0, 300);
            if (data)
                data->returnToPool();
        }
    }

    TEST(DragonBonesParser, MalformedDataIsRefusedWhole)
    {
        std::string fixture = ReadFixture("hero_ske.json");
        // The mesh rows each alter one part of a mesh with three vertices, so index 3 is the first
        // invalid one. The helper's armature has two bones, so a weight on bone 2 points past
        // them. A bone pose is a bone index followed by six matrix values; with six zeros the
        // determinant is 0 and no inverse exists. The number 1e39 is legal JSON but exceeds the
        // largest single-precision value, about 3.4e38.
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
        ExpectRefused(cases, sizeof(cases) / sizeof(cases[0]));
    }

    // The knight fixture with one more animation in front of its own.
    static std::string WithAnimation(const std::string& animation)
    {
        std::string text = ReadFixture("knight_ske.json");
        // The search needs this exact spelling, spaces included, and takes the first match, so the
        // fixture's armature must write its animation list this way.
        size_t at = text.find("\"animation\": [");
        EXPECT_NE(std::string::npos, at);
        // Moves past the opening bracket, so the new animation becomes the first entry. The comma
        // added after it relies on the fixture listing at least one animation of its own.
        at += strlen("\"animation\": [");
        return text.substr(0, at) + animation + ", " + text.substr(at);
    }

    // Parses with a data scale of 2, so the checks separate values that are lengths from those
    // that are not.
    TEST(DragonBonesParser, AnimationTimelinesAreRead)
    {
        // The rotation frames last 2 and 4, which fills the animation's duration of 6. The play
        // count, the second frame's angle and the scale frame's y are left out, so defaults have
        // to supply them.
        std::string text = WithAnimation(
            "{\"name\": \"wave\", \"duration\": 6, \"bone\": [{\"name\": \"arm\","
            " \"rotateFrame\": [{\"duration\": 2, \"tweenEasing\": null, \"rotate\": 90}, {\"duration\": 4, \"tweenEasing\": 0}],"
            " \"scaleFrame\": [{\"duration\": 6, \"x\": 2}]}]}");
        std::string error;
        dragonBones::DragonBonesData* data = dragonBones::parseJSONDragonBonesData(text.data(), text.size(), 2.0f, &error);
        ASSERT_TRUE(data != nullptr) << error;
        const dragonBones::ArmatureData* armature = data->getArmature("knight");
        // The inserted animation plus three from the fixture.
        ASSERT_EQ(4u, armature->animations.size());
        const dragonBones::AnimationData* wave = armature->getAnimation("wave");
        ASSERT_TRUE(wave != nullptr);
        // An animation that gives no play count plays once.
        EXPECT_EQ(1u, wave->playTimes);
        ASSERT_EQ(1u, wave->bones.size());
        // Timelines refer to their bone by its index in the armature, not by name.
        EXPECT_EQ(1u, wave->bones[0].bone);
        ASSERT_EQ(2u, wave->bones[0].rotate.size());
        // A null easing means the frame holds its value without tweening, while an easing of 0
        // does tween.
        EXPECT_FALSE(wave->bones[0].rotate[0].tween);
        EXPECT_TRUE(wave->bones[0].rotate[1].tween);
        // A frame's position is the sum of the durations before it, here the 2 of the first frame.
        EXPECT_EQ(2u, wave->bones[0].rotate[1].position);
        // Angles are given in degrees and kept in radians: 90 becomes half of pi.
        EXPECT_NEAR(1.5707964f, wave->bones[0].rotate[0].values[0], 1e-6);
        // x stays 2 although the data scale is 2, because a scale factor is not a length. The
        // missing y becomes 1.
        EXPECT_EQ(std::vector<float>({2.0f, 1.0f}), wave->bones[0].scale[0].values);
        // A timeline kind that the text does not mention stays empty.
        EXPECT_TRUE(wave->bones[0].translate.empty());

        const dragonBones::AnimationData* walk = armature->getAnimation("walk");
        ASSERT_TRUE(walk != nullptr);
        EXPECT_EQ(0u, walk->playTimes);
        // Positions scale with the data; the event frame starts at frame 12.
        EXPECT_EQ(std::vector<float>({48.0f, 0.0f}), walk->bones[0].translate[1].values);
        ASSERT_EQ(1u, walk->events.size());
        EXPECT_EQ(12u, walk->events[0].position);
        EXPECT_TRUE(walk->events[0].events[0].hasUserData);
        ASSERT_EQ(1u, walk->deforms.size());
        // The comparison covers the whole vector, so a wrong length fails as well as a wrong
        // value.
        EXPECT_EQ(std::vector<float>({0, 0, 6, 8, 0, 0}), walk->deforms[0].frames[0].values);
        data->returnToPool();
    }

    TEST(DragonBonesParser, BadAnimationDataIsRefusedWhole)
    {
        // Each bad animation sits in front of the fixture's own ones, so a null result shows that
        // one bad entry rejects the whole data and is not just skipped. The -2 display row lies
        // just below -1, the lowest value its name allows. In the last row the two durations add
        // up to 16777216, which is 2 to the power 24.
        const TextCase cases[] = {
            {"unknown bone", WithAnimation("{\"name\": \"x\", \"bone\": [{\"name\": \"leg\"}]}")},
            {"unknown slot", WithAnimation("{\"name\": \"x\", \"slot\": [{\"name\": \"cape\"}]}")},
            {"deform of an unknown display", WithAnimation("{\"name\": \"x\", \"ffd\": [{\"slot\": \"flag\", \"name\": \"banner\"}]}")},
            {"deform of an image", WithAnimation("{\"name\": \"x\", \"ffd\": [{\"slot\": \"body\", \"name\": \"body\"}]}")},
            {"deform of an unknown skin",
             WithAnimation("{\"name\": \"x\", \"ffd\": [{\"slot\": \"flag\", \"name\": \"flag\", \"skin\": \"gold\"}]}")},
            {"deform offsets past the mesh",
             WithAnimation("{\"name\": \"x\", \"ffd\": [{\"slot\": \"flag\", \"name\": \"flag\", \"frame\": [{\"offset\": 5,"
                           " \"vertices\": [1, 2]}]}]}")},
            {"negative deform offset",
             WithAnimation("{\"name\": \"x\", \"ffd\": [{\"slot\": \"flag\", \"name\": \"flag\", \"frame\": [{\"offset\": -1}]}]}")},
            {"negative frame duration",
             WithAnimation("{\"name\": \"x\", \"bone\": [{\"name\": \"arm\", \"translateFrame\": [{\"duration\": -1}]}]}")},
            {"negative event frame duration", WithAnimation("{\"name\": \"x\", \"frame\": [{\"duration\": -2}]}")},
            {"negative animation duration", WithAnimation("{\"name\": \"x\", \"duration\": -24}")},
            {"easing of the wrong type",
             WithAnimation("{\"name\": \"x\", \"bone\": [{\"name\": \"arm\", \"rotateFrame\": [{\"tweenEasing\": \"in\"}]}]}")},
            {"display value below -1",
             WithAnimation("{\"name\": \"x\", \"slot\": [{\"name\": \"body\", \"displayFrame\": [{\"value\": -2}]}]}")},
            {"fractional event integer", WithAnimation("{\"name\": \"x\", \"frame\": [{\"events\": [{\"ints\": [1.5]}]}]}")},
            {"event text of the wrong type", WithAnimation("{\"name\": \"x\", \"frame\": [{\"events\": [{\"strings\": [1]}]}]}")},
            {"timeline too long",
             WithAnimation("{\"name\": \"x\", \"bone\": [{\"name\": \"arm\", \"rotateFrame\": [{\"duration\": 16777215},"
                           " {\"duration\": 1}]}]}")},
        };
        ExpectRefused(cases, sizeof(cases) / sizeof(cases[0]));
    }

    TEST(DragonBonesParser, MalformedAtlasIsRefused)
    {
        // The rows cover the root size, the region list and single regions. The 25.5 and the -1
        // are proper JSON numbers, so they have to be refused for their value and not for their
        // type.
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
        // One factory takes the refused texts and then the good one, so a failed parse must not
        // leave anything behind that spoils a later parse.
        dragonBones::opengl::OpenGLFactory factory;
        for (const TextCase& c : cases)
            EXPECT_TRUE(factory.parseTextureAtlasData(c.m_Text.data(), c.m_Text.size(), nullptr) == nullptr) << c.m_Name;
        std::string good = ReadFixture("hero_tex.json");
        dragonBones::TextureAtlasData* atlas = factory.parseTextureAtlasData(good.data(), good.size(), nullptr);
        ASSERT_TRUE(atlas != nullptr);
        EXPECT_EQ(256u, atlas->width);
        EXPECT_EQ(128u, atlas->height);
        ASSERT_TRUE(atlas->getTexture("flag") != nullptr);
        // "flag" is the region that the fixture stores rotated, so this shows that the optional
        // field is read.
        EXPECT_TRUE(atlas->getTexture("flag")->rotated);
    }

    // The first three fields are set on the runtime and the armature; the last three are expected
    // in the bone's global matrix.
    struct FlipCase
    {
        bool  m_YDown;
        bool  m_FlipX;
        bool  m_FlipY;
        float m_A, m_D, m_Ty;   // of the bone "arm", 10 below the root in the data
    };

    // The rows follow one rule. The y axis keeps its sign when the y-down flag and the vertical
    // flip differ and is mirrored when they are equal, so d is 1 or -1 and ty is 10 times d. The
    // horizontal flip only turns a into -1.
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
            // Each row gets its own factory and runtime, so no armature or flip carries over. The
            // runtime is constructed from the factory, and the factory then needs the pointer back
            // to the runtime, so this order is fixed.
            dragonBones::opengl::OpenGLFactory* factory = new dragonBones::opengl::OpenGLFactory();
            dragonBones::DragonBones* runtime = new dragonBones::DragonBones(factory);
            factory->_dragonBones = runtime;
            ASSERT_TRUE(factory->parseTextureAtlasData(atlas.data(), atlas.size(), nullptr) != nullptr);
            ASSERT_TRUE(factory->parseDragonBonesData(skeleton.data(), skeleton.size()) != nullptr);
            dragonBones::Armature* armature = factory->buildArmature("hero");
            ASSERT_TRUE(armature != nullptr);
            // Advancing the runtime reaches the armature through this clock.
            runtime->getClock()->add(armature);
            // The flag is static and shared by all armatures, so it is set before the advance that
            // computes the matrices and put back to true after the loop.
            dragonBones::DragonBones::yDown = c.m_YDown;
            armature->setFlipX(c.m_FlipX);
            armature->setFlipY(c.m_FlipY);
            // A step of zero moves no animation forward but still brings the global matrices up to
            // date with the flips.
            runtime->advanceTime(0.0f);
            const dragonBones::Matrix& arm = armature->getBone("arm")->globalTransformMatrix;
            // The pointer difference prints the row's index when a check fails.
            EXPECT_FLOAT_EQ(c.m_A, arm.a) << &c - cases;
            EXPECT_FLOAT_EQ(c.m_D, arm.d) << &c - cases;
            EXPECT_FLOAT_EQ(c.m_Ty, arm.ty) << &c - cases;
            // The root sits at 0, which mirroring leaves unchanged.
            EXPECT_FLOAT_EQ(0.0f, armature->getBone("root")->globalTransformMatrix.ty);
            // The slot on the bone follows it.
            EXPECT_FLOAT_EQ(c.m_Ty, armature->getSlot("flag")->globalTransformMatrix.ty) << &c - cases;
            // The runtime was built on the factory, so it goes first.
            delete runtime;
            delete factory;
        }
        dragonBones::DragonBones::yDown = true;
    }

    TEST(DragonBonesRuntime, BinaryDataIsRecognisedAndRefused)
    {
        // Recognition depends on the text starting with the four characters DBDT. Three bytes are
        // too few, and in the last text the letters come after a brace and a quote, so it counts
        // as JSON.
        EXPECT_TRUE(dragonBones::isBinaryData("DBDT\x01", 5));
        EXPECT_FALSE(dragonBones::isBinaryData("DBD", 3));
        EXPECT_FALSE(dragonBones::isBinaryData("{\"DBDT\": 1}", 11));
        dragonBones::opengl::OpenGLFactory factory;
        // The factory has no runtime attached here; the refusal comes before one would be needed.
        EXPECT_TRUE(factory.parseDragonBonesData("DBDT\x01\x02", 6) == nullptr);
    }
}
