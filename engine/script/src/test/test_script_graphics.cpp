// The "graphics" module: its two functions and its constants, with and
// without a graphics context (a base context and a small device table stand
// in for a device here; the real device is tested by the graphics library).
#include "test_script.h"

#include <string.h>

#include <qesdk/graphics/graphics.h>
#include <qesdk/script/script_graphics.h>
#include "graphics/graphics_private.h"

using namespace qeScriptTest;

namespace
{
    // The null in the middle plays a device that has no name for one of its extensions; scripts
    // must get an empty string there, so that the list keeps its length of 3.
    const char* const EXTENSIONS[] = {"GL_ARB_one", 0, "GL_EXT_three"};

    // Has to match the number of entries in EXTENSIONS.
    uint32_t FakeNumExtensions(qeGraphics::HContext) { return 3; }
    const char* FakeExtension(qeGraphics::HContext, uint32_t index) { return index < 3 ? EXTENSIONS[index] : 0; }
    // The adapter's callbacks are plain functions without a user pointer, so the context they
    // return has to be a global. It stays null until UseDevice sets it, which is what the tests
    // without a context rely on.
    qeGraphics::HContext g_FakeContext = 0;
    qeGraphics::HContext FakeGetContext() { return g_FakeContext; }
    bool FakeSupported() { return true; }
    // Receives the table by value, replaces the two extension queries and returns the copy with
    // its other entries as they came in.
    qeGraphics::DeviceTable FakeFill(qeGraphics::DeviceTable table)
    {
        table.m_GetNumSupportedExtensions = FakeNumExtensions;
        table.m_GetSupportedExtension = FakeExtension;
        return table;
    }

    class ScriptGraphicsTest : public ScriptTest
    {
    protected:
        void SetUp() override
        {
            // The registry outlives a single test, so it is emptied before the fake adapter goes
            // in and again in TearDown. The adapter is added before the script side starts but is
            // not installed here: scripts can list it while there is no context yet.
            qeGraphics::ResetAdapterRegistryForTesting();
            qeGraphics::AddAdapter(&m_Adapter, FakeSupported, FakeFill, FakeGetContext, 2);
            ScriptTest::SetUp();
        }

        void TearDown() override
        {
            // The script state closes first, while the device handed to its module still exists.
            // The registry is emptied before the fixture, and with it the m_Adapter it was given
            // by address, goes away.
            ScriptTest::TearDown();
            qeGraphics::ResetAdapterRegistryForTesting();
            qeGraphics::FinalizeBaseContext(&m_Device);
            // Resets the global so that the next test starts without a context.
            g_FakeContext = 0;
        }

        // Registers the module again, over the device this time.
        void UseDevice()
        {
            qeGraphics::ContextParams params;
            qeGraphics::InitializeBaseContext(&m_Device, params);
            // A failed ASSERT leaves only this function, and the test that called it goes on. The
            // context is initialised before the adapter is installed, and the global is set before
            // the module registers again.
            ASSERT_TRUE(qeGraphics::InstallAdapter(qeGraphics::ADAPTER_FAMILY_OPENGL));
            g_FakeContext = &m_Device;
            Reregister();
        }

        // A module registers once per Lua state: forget the first one.
        void Reregister()
        {
            // Both references to the old module table have to go, so that constants checked
            // afterwards come from the new registration alone and none are left over from an
            // earlier one.
            ExpectRun("package.loaded.graphics = nil; graphics = nil");
            qeScript::InitializeGraphics(L, &m_Device);
        }

        // The registry is given the address of this member, so it must not be used after the
        // fixture is destroyed.
        qeGraphics::GraphicsAdapter m_Adapter{qeGraphics::ADAPTER_FAMILY_OPENGL};
        // Tests change its fields directly after UseDevice to play devices with other formats,
        // features and limits.
        qeGraphics::Context         m_Device;
    };

    // Counts the module's numeric fields.
    const char* COUNT_CONSTANTS =
        "function count_constants()\n"
        "    local n = 0\n"
        "    for k, v in pairs(graphics) do if type(v) == 'number' then n = n + 1 end end\n"
        "    return n\n"
        "end\n";

    TEST_F(ScriptGraphicsTest, UnconditionalConstantsWithoutAContext)
    {
        // The function looks up the global graphics on each call, so one definition also counts a
        // module that is registered later.
        ExpectRun(COUNT_CONSTANTS);
        // The gaps in the numbering belong to conditional constants: buffer bits 2, 4 and 8 are
        // colours 1 to 3, and texture types 2 and 5 are the 3D ones. Of the texture formats only
        // depth and stencil are here. The first count guards the list itself, since a name written
        // twice would collapse into one key, and the second fails when the module holds a number
        // that the list does not name.
        ExpectRun(
            "local expected = {\n"
            "    BUFFER_TYPE_COLOR0_BIT = 1, BUFFER_TYPE_DEPTH_BIT = 16, BUFFER_TYPE_STENCIL_BIT = 32,\n"
            "    STATE_DEPTH_TEST = 0, STATE_SCISSOR_TEST = 1, STATE_STENCIL_TEST = 2, STATE_ALPHA_TEST = 3,\n"
            "    STATE_BLEND = 4, STATE_CULL_FACE = 5, STATE_POLYGON_OFFSET_FILL = 6, STATE_ALPHA_TEST_SUPPORTED = 7,\n"
            "    BLEND_FACTOR_ZERO = 0, BLEND_FACTOR_ONE = 1, BLEND_FACTOR_SRC_COLOR = 2, BLEND_FACTOR_ONE_MINUS_SRC_COLOR = 3,\n"
            "    BLEND_FACTOR_DST_COLOR = 4, BLEND_FACTOR_ONE_MINUS_DST_COLOR = 5, BLEND_FACTOR_SRC_ALPHA = 6,\n"
            "    BLEND_FACTOR_ONE_MINUS_SRC_ALPHA = 7, BLEND_FACTOR_DST_ALPHA = 8, BLEND_FACTOR_ONE_MINUS_DST_ALPHA = 9,\n"
            "    BLEND_FACTOR_SRC_ALPHA_SATURATE = 10, BLEND_FACTOR_CONSTANT_COLOR = 11, BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR = 12,\n"
            "    BLEND_FACTOR_CONSTANT_ALPHA = 13, BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA = 14,\n"
            "    BLEND_EQUATION_ADD = 0, BLEND_EQUATION_SUBTRACT = 1, BLEND_EQUATION_REVERSE_SUBTRACT = 2,\n"
            "    BLEND_EQUATION_MIN = 3, BLEND_EQUATION_MAX = 4,\n"
            "    COMPARE_FUNC_NEVER = 0, COMPARE_FUNC_LESS = 1, COMPARE_FUNC_LEQUAL = 2, COMPARE_FUNC_GREATER = 3,\n"
            "    COMPARE_FUNC_GEQUAL = 4, COMPARE_FUNC_EQUAL = 5, COMPARE_FUNC_NOTEQUAL = 6, COMPARE_FUNC_ALWAYS = 7,\n"
            "    STENCIL_OP_KEEP = 0, STENCIL_OP_ZERO = 1, STENCIL_OP_REPLACE = 2, STENCIL_OP_INCR = 3,\n"
            "    STENCIL_OP_INCR_WRAP = 4, STENCIL_OP_DECR = 5, STENCIL_OP_DECR_WRAP = 6, STENCIL_OP_INVERT = 7,\n"
            "    FACE_TYPE_FRONT = 0, FACE_TYPE_BACK = 1, FACE_TYPE_FRONT_AND_BACK = 2,\n"
            "    TEXTURE_TYPE_2D = 0, TEXTURE_TYPE_2D_ARRAY = 1, TEXTURE_TYPE_IMAGE_2D = 4, TEXTURE_TYPE_CUBE_MAP = 3,\n"
            "    CUBEMAP_FACE_POSITIVE_X = 0, CUBEMAP_FACE_NEGATIVE_X = 1, CUBEMAP_FACE_POSITIVE_Y = 2,\n"
            "    CUBEMAP_FACE_NEGATIVE_Y = 3, CUBEMAP_FACE_POSITIVE_Z = 4, CUBEMAP_FACE_NEGATIVE_Z = 5,\n"
            "    TEXTURE_FILTER_DEFAULT = 0, TEXTURE_FILTER_NEAREST = 1, TEXTURE_FILTER_LINEAR = 2,\n"
            "    TEXTURE_FILTER_NEAREST_MIPMAP_NEAREST = 3, TEXTURE_FILTER_NEAREST_MIPMAP_LINEAR = 4,\n"
            "    TEXTURE_FILTER_LINEAR_MIPMAP_NEAREST = 5, TEXTURE_FILTER_LINEAR_MIPMAP_LINEAR = 6,\n"
            "    TEXTURE_USAGE_FLAG_SAMPLE = 1, TEXTURE_USAGE_FLAG_MEMORYLESS = 2, TEXTURE_USAGE_FLAG_STORAGE = 4,\n"
            "    TEXTURE_USAGE_FLAG_INPUT = 8, TEXTURE_USAGE_FLAG_COLOR = 16,\n"
            "    TEXTURE_WRAP_CLAMP_TO_BORDER = 0, TEXTURE_WRAP_CLAMP_TO_EDGE = 1, TEXTURE_WRAP_MIRRORED_REPEAT = 2,\n"
            "    TEXTURE_WRAP_REPEAT = 3,\n"
            "    COMPRESSION_TYPE_DEFAULT = 0, COMPRESSION_TYPE_WEBP = 1, COMPRESSION_TYPE_WEBP_LOSSY = 2,\n"
            "    COMPRESSION_TYPE_BASIS_UASTC = 3, COMPRESSION_TYPE_BASIS_ETC1S = 4,\n"
            "    TEXTURE_FORMAT_DEPTH = 6, TEXTURE_FORMAT_STENCIL = 7,\n"
            "    DATA_TYPE_BYTE = 1, DATA_TYPE_UNSIGNED_BYTE = 2, DATA_TYPE_SHORT = 3, DATA_TYPE_UNSIGNED_SHORT = 4,\n"
            "    DATA_TYPE_INT = 5, DATA_TYPE_UNSIGNED_INT = 6, DATA_TYPE_FLOAT = 7,\n"
            "    SEMANTIC_TYPE_NONE = 1, SEMANTIC_TYPE_POSITION = 2, SEMANTIC_TYPE_TEXCOORD = 3, SEMANTIC_TYPE_PAGE_INDEX = 4,\n"
            "    SEMANTIC_TYPE_COLOR = 5, SEMANTIC_TYPE_NORMAL = 6, SEMANTIC_TYPE_TANGENT = 7, SEMANTIC_TYPE_WORLD_MATRIX = 8,\n"
            "    SEMANTIC_TYPE_NORMAL_MATRIX = 9, SEMANTIC_TYPE_BONE_WEIGHTS = 10, SEMANTIC_TYPE_BONE_INDICES = 11,\n"
            "    SEMANTIC_TYPE_TEXTURE_TRANSFORM_2D = 12, SEMANTIC_TYPE_MORPH_TARGET_WEIGHTS = 13,\n"
            "    COORDINATE_SPACE_DEFAULT = 0, COORDINATE_SPACE_WORLD = 1, COORDINATE_SPACE_LOCAL = 2,\n"
            "    CONTEXT_FEATURE_MULTI_TARGET_RENDERING = 0, CONTEXT_FEATURE_TEXTURE_ARRAY = 1,\n"
            "    CONTEXT_FEATURE_COMPUTE_SHADER = 2, CONTEXT_FEATURE_STORAGE_BUFFER = 3, CONTEXT_FEATURE_VSYNC = 4,\n"
            "    CONTEXT_FEATURE_INSTANCING = 5, CONTEXT_FEATURE_3D_TEXTURES = 6, CONTEXT_FEATURE_ASTC_ARRAY_TEXTURES = 7,\n"
            "    CONTEXT_FEATURE_BLEND_EQUATION_MIN_MAX = 8, CONTEXT_FEATURE_BC_ARRAY_TEXTURES = 9,\n"
            "}\n"
            "local n = 0\n"
            "for name, value in pairs(expected) do\n"
            "    assert(graphics[name] == value, name .. ' = ' .. tostring(graphics[name]))\n"
            "    n = n + 1\n"
            "end\n"
            "assert(n == 116, n)\n"
            "assert(count_constants() == 116, count_constants())\n"
            // Conditional ones are absent without a context.
            "assert(graphics.TEXTURE_FORMAT_RGBA == nil)\n"
            "assert(graphics.BUFFER_TYPE_COLOR1_BIT == nil)\n"
            "assert(graphics.TEXTURE_TYPE_3D == nil and graphics.TEXTURE_TYPE_IMAGE_3D == nil)\n"
            "assert(graphics.TEXTURE_FORMAT_RGBA_ASTC_5X5 == nil)\n");
    }

    TEST_F(ScriptGraphicsTest, AdapterInfoWithoutAContext)
    {
        // The adapter list shows what is registered, so it names opengl although no adapter is
        // installed, while the info falls back to the family 'none'. All 19 limits are still
        // present and zero, so scripts can read them without testing for nil.
        ExpectRun(
            "local adapters = graphics.get_engine_adapters()\n"
            "assert(#adapters == 1 and adapters[1] == 'opengl')\n"
            "local info = graphics.get_adapter_info()\n"
            "assert(info.family == 'none')\n"
            "assert(info.version_major == 0 and info.version_minor == 0)\n"
            "assert(next(info.extensions) == nil and next(info.features) == nil)\n"
            "local n = 0\n"
            "for k, v in pairs(info.limits) do assert(v == 0, k); n = n + 1 end\n"
            "assert(n == 19, n)\n"
            "assert(info.limits.max_compute_shared_memory_size == 0)\n");
    }

    TEST_F(ScriptGraphicsTest, ConditionalConstantsFollowTheContext)
    {
        UseDevice();
        // Defined once for both halves of the test, since Reregister replaces the graphics table
        // and not this global.
        ExpectRun(COUNT_CONSTANTS);
        // Plain formats only, no features: colour attachments 1-3 and 3D types stay absent.
        ExpectRun(
            "assert(graphics.TEXTURE_FORMAT_RGBA == 3 and graphics.TEXTURE_FORMAT_RGBA_16BPP == 5)\n"
            "assert(graphics.TEXTURE_FORMAT_RGB_ETC1 == nil)\n"
            "assert(graphics.BUFFER_TYPE_COLOR1_BIT == nil and graphics.TEXTURE_TYPE_3D == nil)\n"
            "assert(count_constants() == 122, count_constants())\n");

        // Everything supported: all 152, formats 33 and above never.
        m_Device.m_TextureFormatSupport = ~0ull;
        // Features are bits numbered by their enum value: multi-target rendering is 0 and 3D
        // textures is 6, so the mask is 1 + 64 = 65.
        m_Device.m_ContextFeatures = (1u << qeGraphics::CONTEXT_FEATURE_MULTI_TARGET_RENDERING) |
                                     (1u << qeGraphics::CONTEXT_FEATURE_3D_TEXTURES);
        // The constants are chosen when the module registers, so the changed masks have no effect
        // on the existing table.
        Reregister();
        // Formats 0 to 32 without depth and stencil make 31, and the features add three colour
        // bits and two 3D types: 116 + 31 + 5 = 152. The format mask has all 64 bits set, so the
        // absence of the ASTC format shows that the upper end of the range is fixed and does not
        // follow the mask.
        ExpectRun(
            "assert(graphics.BUFFER_TYPE_COLOR1_BIT == 2 and graphics.BUFFER_TYPE_COLOR2_BIT == 4 and graphics.BUFFER_TYPE_COLOR3_BIT == 8)\n"
            "assert(graphics.TEXTURE_TYPE_3D == 2 and graphics.TEXTURE_TYPE_IMAGE_3D == 5)\n"
            "assert(graphics.TEXTURE_FORMAT_R32UI == 32 and graphics.TEXTURE_FORMAT_RGBA_BC7 == 21)\n"
            "assert(graphics.TEXTURE_FORMAT_RGBA_ASTC_5X5 == nil)\n"
            "assert(count_constants() == 152, count_constants())\n");
    }

    TEST_F(ScriptGraphicsTest, AdapterInfoFromTheContext)
    {
        UseDevice();
        // Set after registration and without Reregister: unlike the constants, the adapter
        // information is read from the context when the script asks for it.
        m_Device.m_ApiVersionMajor = 4;
        m_Device.m_ApiVersionMinor = 5;
        m_Device.m_DeviceLimits.m_MaxTextureSize2D = 16384;
        // 2^40 does not fit into 32 bits but is exact as a Lua number, so a limit narrowed on its
        // way to the script would show.
        m_Device.m_DeviceLimits.m_MaxStorageBufferRange = 1ull << 40;
        m_Device.m_DeviceLimits.m_MaxComputeWorkGroupSizeZ = 64;
        // Compute is feature 2 and BC array textures is feature 9, so the mask is 4 + 512 = 516.
        // Together with VSYNC the script must see 2, 4 and 9.
        m_Device.m_ContextFeatures = (1u << qeGraphics::CONTEXT_FEATURE_COMPUTE_SHADER) |
                                     (1u << qeGraphics::CONTEXT_FEATURE_BC_ARRAY_TEXTURES);
        ExpectRun(
            "local info = graphics.get_adapter_info()\n"
            "assert(info.family == 'opengl')\n"
            "assert(info.version_major == 4 and info.version_minor == 5)\n"
            "assert(info.limits.max_texture_size_2d == 16384)\n"
            "assert(info.limits.max_storage_buffer_range == 2^40)\n"
            "assert(info.limits.max_compute_workgroup_size_z == 64)\n"
            "assert(#info.extensions == 3)\n"
            "assert(info.extensions[1] == 'GL_ARB_one' and info.extensions[2] == '' and info.extensions[3] == 'GL_EXT_three')\n"
            // VSYNC (4) comes with any real adapter, the others from the context's bits, ascending.
            "assert(#info.features == 3, #info.features)\n"
            "assert(info.features[1] == 2 and info.features[2] == 4 and info.features[3] == 9)\n");
    }
}
