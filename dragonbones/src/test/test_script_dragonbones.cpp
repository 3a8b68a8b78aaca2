// The "dragonbones" module through real scripts: the extension as the engine
// registers it, instances and loading with their failures, and the buffers
// of the hand-written armature after one update.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dragonbones/opengl/opengl_factory.h"
#include "dragonbones/opengl/opengl_slot.h"
#include "dragonbones/script_dragonbones.h"
#include "dragonbones/slot_buffers.h"
#include "test_dragonbones_fixture.h"

using namespace qeDragonBonesTest;

namespace
{
    // Leaves the handle in the Lua global `inst`, which later chunks of the same test use. The
    // trailing space lets a test append more Lua directly.
    static const char* const LOAD = "inst = dragonbones.create() dragonbones.load_data(inst, SKELETON, ATLAS) ";
    static const char* const LOAD_AND_UPDATE =
        "inst = dragonbones.create() dragonbones.load_data(inst, SKELETON, ATLAS) dragonbones.update(inst, 1/60) ";

    TEST_F(DragonBonesScriptTest, ExtensionRegistersTheModuleAtInit)
    {
        // The fixture starts capturing before it initialises the extensions, so the line logged
        // during init is caught.
        EXPECT_TRUE(m_Log->Contains("INFO:DRAGONBONESEXT: Registered DragonBones extension"));
        const char* functions[] = {"create", "update", "destroy", "load_data", "get_frame_rate", "get_batch_buffer", "get_buffers"};
        for (const char* function : functions)
            EXPECT_EQ("", Run(std::string("assert(type(dragonbones.") + function + ") == 'function')")) << function;
        // The module registration leaves its table on the Lua stack, so init has to drop it again;
        // otherwise the two heights would differ by one.
        EXPECT_EQ(m_InitTop, m_TopAfterInit);
        // The fixture clears the registry before registering, so the first entry must be this
        // extension.
        const qeExtension::ExtensionDescriptor* descriptor = qeExtension::GetFirstExtension();
        ASSERT_TRUE(descriptor != 0);
        EXPECT_STREQ("DragonBonesExt", descriptor->m_Name);
    }

    TEST_F(DragonBonesScriptTest, LoadedInstanceReportsTheDataFrameRate)
    {
        // select('#', ...) counts the returned values, which tells returning nothing apart from
        // returning nil.
        EXPECT_EQ("", Run("fresh = dragonbones.create() assert(select('#', dragonbones.get_frame_rate(fresh)) == 0)"));
        EXPECT_EQ("", Run(std::string(LOAD) + "rate = dragonbones.get_frame_rate(inst)"));
        // The rate was stored in a Lua global, so a separate chunk can read it back here.
        EXPECT_EQ(30, Number("rate"));
        EXPECT_EQ("", Run("dragonbones.destroy(inst) dragonbones.destroy(fresh)"));
    }

    struct LoadFailure
    {
        const char* m_Skeleton;   // null: the fixture
        const char* m_Atlas;      // null: the fixture
        // Kept as Lua source so that a value such as 0/0, which is not a number, can be passed as
        // the armature index.
        const char* m_Index;      // Lua expression
        const char* m_Log;
    };

    TEST_F(DragonBonesScriptTest, FailedLoadsLeaveNoArmature)
    {
        // The first three rows use good data with an index that names no armature: past the end,
        // negative and not a number. The fourth starts with the binary mark DBDT and is refused
        // even though JSON follows. The fifth parses but has an armature without a name, which is
        // reported as none found. The sixth atlas is valid JSON without a height.
        const LoadFailure cases[] = {
            {0, 0, "2", "ERROR:DRAGONBONESEXT: No armatures found in DragonBones data."},
            {0, 0, "-1", "ERROR:DRAGONBONESEXT: No armatures found in DragonBones data."},
            {0, 0, "0/0", "ERROR:DRAGONBONESEXT: No armatures found in DragonBones data."},
            {"DBDT\x05\x06\x07\x08{\"armature\": []}", 0, "0", "ERROR:DRAGONBONESEXT: Failed to parse DragonBones data."},
            {"{\"armature\": [{\"name\": \"\"}]}", 0, "0", "ERROR:DRAGONBONESEXT: No armatures found in DragonBones data."},
            {0, "{\"name\": \"hero\", \"width\": 256}", "0", "ERROR:DRAGONBONESEXT: Failed to parse texture atlas data."},
            {0, "not json", "0", "ERROR:DRAGONBONESEXT: Failed to parse texture atlas data."},
        };
        for (const LoadFailure& c : cases)
        {
            SetBytes("BAD_SKELETON", c.m_Skeleton ? c.m_Skeleton : m_Skeleton);
            SetBytes("BAD_ATLAS", c.m_Atlas ? c.m_Atlas : m_Atlas);
            // After the failed load the same instance is still queried, updated and destroyed.
            // None of these may raise a Lua error, so a failed load has to leave the instance
            // usable but without an armature.
            EXPECT_EQ("", Run(std::string("inst = dragonbones.create() dragonbones.load_data(inst, BAD_SKELETON, BAD_ATLAS, ") + c.m_Index +
                              ") assert(select('#', dragonbones.get_frame_rate(inst)) == 0)"
                              " dragonbones.update(inst, 0.1) dragonbones.destroy(inst)"))
                << c.m_Log;
            EXPECT_TRUE(m_Log->Contains(c.m_Log)) << c.m_Log;
        }
    }

    // Takes the place of the factory's build step. Data and atlas still parse, so the load gets as
    // far as building before it fails.
    static dragonBones::Armature* FailingBuild(dragonBones::opengl::OpenGLFactory*, const std::string&, const std::string&)
    {
        return nullptr;
    }

    TEST_F(DragonBonesScriptTest, ArmatureTheFactoryCannotBuildIsReported)
    {
        // The replacement is set globally and not per instance, so it is taken out again below
        // before other tests load armatures.
        qeDragonBones::SetBuildArmatureFunction(FailingBuild);
        EXPECT_EQ("", Run(std::string(LOAD) + "assert(select('#', dragonbones.get_frame_rate(inst)) == 0) dragonbones.destroy(inst)"));
        qeDragonBones::SetBuildArmatureFunction(nullptr);
        // The message names the armature that was asked for, the fixture's first one, since LOAD
        // passes no index.
        EXPECT_TRUE(m_Log->Contains("ERROR:DRAGONBONESEXT: Failed to build armature 'hero'."));
    }

    TEST_F(DragonBonesScriptTest, SecondLoadCleansUpFirst)
    {
        EXPECT_EQ("", Run(LOAD));
        // Drops what the first load logged, so lines[0] below is the first line of the second
        // load.
        m_Log->Take();
        // Index 1 picks the second armature, so the reload also changes which armature is built.
        EXPECT_EQ("", Run("dragonbones.load_data(inst, SKELETON, ATLAS, 1) rate = dragonbones.get_frame_rate(inst)"));
        std::vector<std::string> lines = m_Log->Take();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ("INFO:DRAGONBONESEXT: Cleaning up previous armature and factory data.\n", lines[0]);
        // The data's frame rate, not the armature's.
        EXPECT_EQ(30, Number("rate"));

        // The disposed armature goes back to the pool at the next advance.
        size_t pooled = dragonBones::BaseObject::getPoolSize(dragonBones::Armature::getTypeIndex());
        EXPECT_EQ("", Run("dragonbones.update(inst, 0)"));
        // Exactly one more pooled armature: the replaced one comes back, while the current one
        // stays in use.
        EXPECT_EQ(pooled + 1, dragonBones::BaseObject::getPoolSize(dragonBones::Armature::getTypeIndex()));
        // A failed reload leaves the instance without an armature.
        SetBytes("BAD_ATLAS", "{");
        // The skeleton is good and only the atlas is broken, so the old armature has to be gone
        // even though half of the new data was usable.
        EXPECT_EQ("", Run("dragonbones.load_data(inst, SKELETON, BAD_ATLAS) assert(select('#', dragonbones.get_frame_rate(inst)) == 0)"));
        // The copies of the last call stay, each with its trailing zero.
        const qeDragonBones::ArmatureInstance* instance = InstanceIn("inst");
        ASSERT_NE(nullptr, instance);
        EXPECT_EQ(1, instance->m_Loaded);
        // The text "{" is a single byte, so the stored copy has two.
        EXPECT_EQ(std::vector<uint8_t>({'{', 0}), instance->m_AtlasBytes);
        ASSERT_EQ(m_Skeleton.size() + 1, instance->m_SkeletonBytes.size());
        EXPECT_EQ(0, instance->m_SkeletonBytes.back());
        // No load in this test passes a texture, so there is nothing to copy.
        EXPECT_TRUE(instance->m_TextureBytes.empty());
        EXPECT_EQ("", Run("dragonbones.destroy(inst)"));
    }

    // With nil, update and load_data log and return, while get_frame_rate and destroy simply
    // return nothing.
    TEST_F(DragonBonesScriptTest, NilInstanceTakesTheLoggedPaths)
    {
        EXPECT_EQ("", Run("dragonbones.update(nil, 0.5)"));
        EXPECT_TRUE(m_Log->Contains("INFO:DRAGONBONESEXT: Cannot advance time."));
        EXPECT_EQ("", Run("dragonbones.load_data(nil, SKELETON, ATLAS)"));
        EXPECT_TRUE(m_Log->Contains("INFO:DRAGONBONESEXT: No instance, called create."));
        EXPECT_EQ("", Run("assert(select('#', dragonbones.get_frame_rate(nil)) == 0) dragonbones.destroy(nil)"));
        // Argument checks still raise.
        EXPECT_NE("", Run("dragonbones.update(nil, 'soon')"));
        EXPECT_NE("", Run("dragonbones.load_data(nil, 'text', ATLAS)"));
    }

    TEST_F(DragonBonesScriptTest, AnythingButALiveInstanceIsRefused)
    {
        // Sets up three kinds of handle: `inst` is loaded, `dead` is destroyed and `bare` is live
        // but never loaded. Destroying `dead` twice must not raise.
        EXPECT_EQ("", Run(std::string(LOAD) + "dead = dragonbones.create() dragonbones.destroy(dead) dragonbones.destroy(dead)"
                                              " bare = dragonbones.create()"));
        const char* calls[] = {
            "dragonbones.update(%s, 0.1)",  "dragonbones.load_data(%s, SKELETON, ATLAS)", "dragonbones.get_frame_rate(%s)",
            "dragonbones.get_batch_buffer(%s)", "dragonbones.get_buffers(%s)",
        };
        // A destroyed handle, a number, a table and a userdata of another kind. With the five
        // calls above this makes 20 combinations.
        const char* values[] = {"dead", "12", "{}", "SKELETON"};
        for (const char* call : calls)
        {
            for (const char* value : values)
            {
                // The value's name replaces %s in the call, so each pair becomes a small chunk of
                // its own.
                char code[256];
                snprintf(code, sizeof(code), call, value);
                // Run returns the Lua error text, which can carry a position in front, so the
                // message is searched for and not compared whole.
                EXPECT_NE(std::string::npos, Run(code).find("Invalid DragonBones instance.")) << code;
            }
        }
        // Functions that need an armature have no nil path.
        EXPECT_NE(std::string::npos, Run("dragonbones.get_buffers(nil)").find("Invalid DragonBones instance."));
        EXPECT_NE(std::string::npos, Run("dragonbones.get_batch_buffer(nil)").find("Invalid DragonBones instance."));
        // A live instance without an armature.
        EXPECT_EQ("", Run("assert(select('#', dragonbones.get_buffers(bare)) == 0)"
                          " assert(select('#', dragonbones.get_batch_buffer(bare)) == 0)"));
        EXPECT_TRUE(m_Log->Contains("INFO:DRAGONBONESEXT: No armature loaded."));
        // Unlike the functions above, destroy accepts a dead handle or a plain number without an
        // error.
        EXPECT_EQ("", Run("dragonbones.destroy(dead) dragonbones.destroy(12) dragonbones.destroy(inst) dragonbones.destroy(bare)"));
    }

    // A handle kept after destroy names no later instance, however often the
    // allocator hands the freed memory out again.
    TEST_F(DragonBonesScriptTest, DestroyedHandlesNeverComeBack)
    {
        // Fifty instances are created and destroyed before fifty more are made, so the second
        // batch can easily land on freed memory. Each dead handle is compared with each live one,
        // 2500 pairs in all. The failing pcall shows that a dead handle is still refused while the
        // live instances exist, and the last loop destroys dead handles again without harm.
        EXPECT_EQ("", Run("dead = {} for i = 1, 50 do dead[i] = dragonbones.create() dragonbones.destroy(dead[i]) end"
                          " live = {} for i = 1, 50 do live[i] = dragonbones.create() end"
                          " for i = 1, 50 do"
                          "   for j = 1, 50 do assert(dead[i] ~= live[j], i .. ' ' .. j) end"
                          "   assert(not pcall(dragonbones.get_frame_rate, dead[i]), i)"
                          " end"
                          " for i = 1, 50 do dragonbones.destroy(dead[i]) dragonbones.destroy(live[i]) end"));
        // `dead` holds a table and not a handle, so it yields a null pointer, and the lookup must
        // find no instance for null.
        EXPECT_EQ(nullptr, InstanceIn("dead"));
    }

    TEST_F(DragonBonesScriptTest, AddEventCallbackIsAddEventListener)
    {
        lua_getglobal(L, "dragonbones");
        lua_getfield(L, -1, "add_event_callback");
        // Both sides are C function pointers, so the module entry must be this very function and
        // not a wrapper around it.
        EXPECT_EQ(&qeDragonBones::addEventListener, lua_tocfunction(L, -1));
        // Two values are on the stack, the module table and the field read from it.
        lua_pop(L, 2);
    }

    // The fixture's slots: 1 body (image), 2 hand (no display), 3 skin (weighted mesh), 4 flag (mesh on a rotated region).
    TEST_F(DragonBonesScriptTest, ImageSlotQuadAndItsBuffer)
    {
        EXPECT_EQ("", Run(std::string(LOAD_AND_UPDATE) + "t = dragonbones.get_buffers(inst) body = t[1]"
                                                         " pos = buffer.get_stream(body.buffer_trilist, hash('a_position'))"
                                                         " uv = buffer.get_stream(body.buffer_trilist, hash('a_texCoord'))"
                                                         " normal = buffer.get_stream(body.buffer_trilist, hash('a_normal'))"));
        // A quad has four corners but is drawn as two triangles, so the buffer holds one element
        // for each of the 6 indices.
        EXPECT_EQ("", Run("assert(body.name == 'body') assert(body.trilist_count == 6) assert(#body.buffer_trilist == 6)"));
        // The slot's own arrays: vertex 0 from the region (10, 20, 30, 40) in the 256 x 128 atlas.
        qeDragonBones::ArmatureInstance* instance = InstanceIn("inst");
        // Slots count from 0 here and from 1 in the Lua table, so getSlots()[0] is the slot behind
        // t[1].
        ASSERT_TRUE(instance && instance->m_Armature);
        const dragonBones::opengl::OpenGLSlot* body =
            static_cast<const dragonBones::opengl::OpenGLSlot*>(instance->m_Armature->getSlots()[0]);
        // Four vertices of x, y, u and v.
        ASSERT_EQ(16u, body->vertices.size());
        EXPECT_EQ(6u, body->indices.size());
        const float vertex0[] = {-15.0f, 20.0f, 10.0f / 256.0f, 60.0f / 128.0f};
        // The position is half the region's size, 30 / 2 and 40 / 2, with x negative. The texture
        // coordinates are the region's left edge, 10 of 256, and its lower edge, 20 + 40 = 60 of
        // 128. The slot's own v is not flipped yet.
        for (int i = 0; i < 4; ++i)
            EXPECT_FLOAT_EQ(vertex0[i], body->vertices[i]) << i;
        // Element 1 is vertex 0: v flipped in the buffer.
        EXPECT_FLOAT_EQ(-15.0f, Number("pos[1]"));
        EXPECT_FLOAT_EQ(20.0f, Number("pos[2]"));
        EXPECT_FLOAT_EQ(0.0f, Number("pos[3]"));
        EXPECT_FLOAT_EQ(10.0f / 256.0f, Number("uv[1]"));
        // 60 / 128 is 0.46875, so the buffer holds 0.53125.
        EXPECT_FLOAT_EQ(1.0f - 60.0f / 128.0f, Number("uv[2]"));
        EXPECT_FLOAT_EQ(1.0f, Number("normal[3]"));
        EXPECT_EQ("", Run("dragonbones.destroy(inst)"));
    }

    TEST_F(DragonBonesScriptTest, SlotsWithoutDisplayKeepTheOthersKeys)
    {
        EXPECT_EQ("", Run(std::string(LOAD_AND_UPDATE) + "t = dragonbones.get_buffers(inst)"));
        // A key is the slot's position in the armature, so the slot without a display leaves a gap
        // at 2 and the later ones do not move up. Because of that gap, ipairs over the table would
        // stop after the first entry.
        EXPECT_EQ("", Run("assert(t[1].name == 'body') assert(t[2] == nil) assert(t[3].name == 'skin') assert(t[4].name == 'flag')"
                          " assert(t[3].trilist_count == 3 and t[4].trilist_count == 3)"));
        EXPECT_TRUE(m_Log->Contains("INFO:DRAGONBONESEXT: onDrawFrame: Slot 'hand' has no display object."));
        EXPECT_EQ("", Run("dragonbones.destroy(inst)"));
    }

    TEST_F(DragonBonesScriptTest, MatricesOfWeightedAndUnweightedSlots)
    {
        // Checks the per-slot matrix that a script receives beside each buffer.
        EXPECT_EQ("", Run(std::string(LOAD_AND_UPDATE) + "t = dragonbones.get_buffers(inst)"));
        struct MatrixCase
        {
            const char* m_Slot;
            float       m_A, m_B, m_C, m_D, m_Tx, m_Ty;
        };
        // y-down data in y-up space: mirrored in y. "flag" hangs on "arm",
        // 10 below the root in the data, so 10 below it here too.
        const MatrixCase cases[] = {
            {"t[1]", 1, 0, 0, -1, 5, -6},
            {"t[3]", 1, 0, 0, 1, 0, 0},
            {"t[4]", 1, 0, 0, -1, 0, -10},
        };
        // The weighted mesh in t[3] has the identity because its vertices are already in armature
        // space; applying a bone matrix as well would move them twice. The other two keep local
        // vertices and carry the mirrored matrix of their slot.
        for (const MatrixCase& c : cases)
        {
            std::string m = std::string(c.m_Slot) + ".mtx_mvp.";
            EXPECT_FLOAT_EQ(c.m_A, Number(m + "m00")) << c.m_Slot;
            // The row comes first in a component's name: m10 is the second row of the first
            // column, and the translation is in the fourth column, m03 and m13.
            EXPECT_FLOAT_EQ(c.m_B, Number(m + "m10")) << c.m_Slot;
            EXPECT_FLOAT_EQ(c.m_C, Number(m + "m01")) << c.m_Slot;
            EXPECT_FLOAT_EQ(c.m_D, Number(m + "m11")) << c.m_Slot;
            EXPECT_FLOAT_EQ(c.m_Tx, Number(m + "m03")) << c.m_Slot;
            EXPECT_FLOAT_EQ(c.m_Ty, Number(m + "m13")) << c.m_Slot;
            EXPECT_FLOAT_EQ(1.0f, Number(m + "m22")) << c.m_Slot;
            EXPECT_FLOAT_EQ(1.0f, Number(m + "m33")) << c.m_Slot;
        }
        EXPECT_EQ("", Run("dragonbones.destroy(inst)"));
    }

    TEST_F(DragonBonesScriptTest, MeshVerticesAndTextureCoordinates)
    {
        EXPECT_EQ("", Run(std::string(LOAD_AND_UPDATE) + "t = dragonbones.get_buffers(inst)"
                                                         " skin = buffer.get_stream(t[3].buffer_trilist, hash('a_position'))"
                                                         " skin_uv = buffer.get_stream(t[3].buffer_trilist, hash('a_texCoord'))"
                                                         " flag = buffer.get_stream(t[4].buffer_trilist, hash('a_texCoord'))"));
        // The weighted mesh follows its bones into armature space: its setup
        // positions mirrored, the third vertex half on each bone.
        const float skin[] = {0, 0, 0, 10, -10, 0, 20, 0, 0};
        // Nine floats are the three elements of the triangle, x, y and z each. A tolerance is used
        // because weighted positions are sums of products and need not come out exact.
        for (int i = 0; i < 9; ++i)
            EXPECT_NEAR(skin[i], Number("skin[" + std::to_string(i + 1) + "]"), 1e-4) << i;
        // Region (100, 0, 50, 50): (u', v') = (1, 1) of vertex 1.
        EXPECT_FLOAT_EQ(150.0f / 256.0f, Number("skin_uv[3]"));
        EXPECT_FLOAT_EQ(1.0f - 50.0f / 128.0f, Number("skin_uv[4]"));
        // Rotated region (200, 10, 20, 40): u = ((1 - v') w + x) / W, v = (u' h + y) / H.
        const float flag[] = {
            220.0f / 256.0f, 1.0f - 10.0f / 128.0f,   // (0, 0)
            220.0f / 256.0f, 1.0f - 50.0f / 128.0f,   // (1, 0)
            200.0f / 256.0f, 1.0f - 10.0f / 128.0f,   // (0, 1)
        };
        // On the rotated region the mesh's v' drives u and its u' drives v. For (0, 0), u = (1 *
        // 20 + 200) / 256 and v = (0 * 40 + 10) / 128; for (1, 0), v rises to 50 / 128; for (0,
        // 1), u falls to 200 / 256.
        for (int i = 0; i < 6; ++i)
            EXPECT_FLOAT_EQ(flag[i], Number("flag[" + std::to_string(i + 1) + "]")) << i;
        EXPECT_EQ("", Run("dragonbones.destroy(inst)"));
    }

    TEST_F(DragonBonesScriptTest, BatchBufferHoldsEveryDrawableSlotWithItsMatrix)
    {
        EXPECT_EQ("", Run(std::string(LOAD_AND_UPDATE) + "b = dragonbones.get_batch_buffer(inst)"
                                                         " mat = buffer.get_stream(b.batch_buffer, hash('a_mat'))"
                                                         " pos = buffer.get_stream(b.batch_buffer, hash('a_position'))"
                                                         " uv = buffer.get_stream(b.batch_buffer, hash('a_texCoord'))"));
        // 6 indices of the image, 3 of each mesh.
        EXPECT_EQ(12, Number("b.batch_buffer_count"));
        // The count reported to the script has to agree with the buffer's own length.
        EXPECT_EQ(12, Number("#b.batch_buffer"));
        EXPECT_FLOAT_EQ(-15.0f, Number("pos[1]"));
        EXPECT_FLOAT_EQ(1.0f - 60.0f / 128.0f, Number("uv[2]"));
        // Element 1 carries the image slot's matrix, element 7 (the weighted mesh) the identity.
        const float body[] = {1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1, 0, 5, -6, 0, 1};
        // The 16 floats run column by column, so the translation 5, -6 is at positions 12 and 13
        // counted from 0.
        for (int i = 0; i < 16; ++i)
        {
            EXPECT_FLOAT_EQ(body[i], Number("mat[" + std::to_string(i + 1) + "]")) << i;
            // Six image elements of 16 floats come before the mesh, hence the offset. The
            // multiples of 5, which are 0, 5, 10 and 15, are the diagonal of the identity.
            EXPECT_FLOAT_EQ(i % 5 == 0 ? 1.0f : 0.0f, Number("mat[" + std::to_string(6 * 16 + i + 1) + "]")) << i;
        }
        // Skips seven elements of three floats to the eighth, the weighted mesh's second vertex,
        // which must match its position in the single-slot buffer.
        EXPECT_NEAR(10.0f, Number("pos[7 * 3 + 1]"), 1e-4);
        EXPECT_NEAR(-10.0f, Number("pos[7 * 3 + 2]"), 1e-4);
        EXPECT_EQ("", Run("dragonbones.destroy(inst)"));
    }

    TEST_F(DragonBonesScriptTest, ArmatureWithoutDrawableSlots)
    {
        // Having nothing to draw is not a failure: the batch is a real buffer with zero elements,
        // and the slot table exists but is empty, which next(t) == nil proves.
        EXPECT_EQ("", Run("inst = dragonbones.create() dragonbones.load_data(inst, SKELETON, ATLAS, 1) dragonbones.update(inst, 0)"
                          " b = dragonbones.get_batch_buffer(inst) t = dragonbones.get_buffers(inst)"
                          " assert(b.batch_buffer_count == 0) assert(#b.batch_buffer == 0) assert(next(t) == nil)"
                          " dragonbones.destroy(inst)"));
        // Its one slot shows a region the atlas lacks: kept, but it draws nothing.
        EXPECT_TRUE(m_Log->Contains("INFO:DRAGONBONESEXT: onDrawFrame: Skipping slot 'ghost' due to empty buffers or texture ID 0"
                                    " (vertices: 0, indices: 0)"));
    }

    TEST_F(DragonBonesScriptTest, EveryBufferCarriesTheArmatureBounds)
    {
        // The batch buffer and the three slot buffers are collected in one list without gaps, so
        // the loop here and the ipairs below both reach all four.
        EXPECT_EQ("", Run(std::string(LOAD_AND_UPDATE) + "t = dragonbones.get_buffers(inst) b = dragonbones.get_batch_buffer(inst)"
                                                         " all = {b.batch_buffer, t[1].buffer_trilist, t[3].buffer_trilist,"
                                                         " t[4].buffer_trilist}"));
        lua_getglobal(L, "all");
        for (int i = 1; i <= 4; ++i)
        {
            lua_rawgeti(L, -1, i);
            qeBuffer::HBuffer buffer = qeScript::GetBufferHandle(L, -1);
            // The handle stays valid after the pop because the table `all` still refers to the
            // buffer and keeps it from being collected.
            lua_pop(L, 1);
            // Under the 32-bit name hash, and under the 64-bit one that buffer.get_metadata reads.
            for (uint64_t name : {(uint64_t)qeHashString32("AABB"), qeHashString64("AABB")})
            {
                void* values = 0;
                uint32_t count = 0;
                qeBuffer::ValueType type;
                // A failed lookup ends the test at once, since `values` would have nothing to read
                // below.
                ASSERT_EQ(qeBuffer::RESULT_OK, qeBuffer::GetMetadata(buffer, name, &values, &count, &type)) << i << " " << name;
                ASSERT_EQ(6u, count);
                EXPECT_EQ(qeBuffer::VALUE_TYPE_FLOAT32, type);
                const float expected[] = {-50, -100, -1, 50, 20, 1};
                for (int v = 0; v < 6; ++v)
                    EXPECT_FLOAT_EQ(expected[v], ((const float*)values)[v]) << i << " " << v;
            }
        }
        lua_pop(L, 1);
        // Reads the same bounds the way a script would, by name, so the record must be stored
        // under the hash that the module computes. Index 5 is the maximum y, since Lua counts from
        // 1.
        EXPECT_EQ("", Run("for i, b in ipairs(all) do"
                          "   local values, type = buffer.get_metadata(b, 'AABB')"
                          "   assert(values and #values == 6 and values[1] == -50 and values[5] == 20, i)"
                          "   assert(type == buffer.VALUE_TYPE_FLOAT32)"
                          " end"));
        EXPECT_EQ("", Run("dragonbones.destroy(inst)"));
    }
}
