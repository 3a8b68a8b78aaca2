// The Lua module "graphics".
#include <qesdk/script/script_graphics.h>

#include <qesdk/graphics/graphics.h>

namespace qeScript
{
    // The graphics context of the last initialised script context (may be
    // null); written only while a context initialises, on the main thread.
    static qeGraphics::HContext g_GraphicsContext = 0;

    // The switch has no default, so the compiler can point out an adapter family added to the enum
    // but not named here; a value that matches no case falls through to the last return. The
    // results are string literals, so a caller may hold them without freeing anything. These texts
    // are what scripts compare against, so changing one changes the Lua interface.
    static const char* AdapterFamilyName(qeGraphics::AdapterFamily family)
    {
        switch (family)
        {
            case qeGraphics::ADAPTER_FAMILY_NONE:     return "none";
            case qeGraphics::ADAPTER_FAMILY_NULL:     return "null";
            case qeGraphics::ADAPTER_FAMILY_OPENGL:   return "opengl";
            case qeGraphics::ADAPTER_FAMILY_OPENGLES: return "opengles";
            case qeGraphics::ADAPTER_FAMILY_VULKAN:   return "vulkan";
            case qeGraphics::ADAPTER_FAMILY_VENDOR:   return "vendor";
            case qeGraphics::ADAPTER_FAMILY_WEBGPU:   return "webgpu";
            // The one name here that is not simply the enumerator's suffix in lower case: scripts
            // have to test for "dx12", not "directx".
            case qeGraphics::ADAPTER_FAMILY_DIRECTX:  return "dx12";
            case qeGraphics::ADAPTER_FAMILY_METAL:    return "metal";
        }
        return "<unsupported>";
    }

    // Returns an array of family names, one for each adapter the graphics library reports. It
    // needs no graphics context, so unlike get_adapter_info it gives the same kind of answer when
    // the engine runs without one. Two adapters of the same family give the same name twice, and
    // no adapters give an empty table.
    static int Graphics_GetEngineAdapters(lua_State* L)
    {
        uint32_t count = qeGraphics::GetNumAdapters();
        lua_createtable(L, (int)count, 0);
        for (uint32_t i = 0; i < count; ++i)
        {
            lua_pushstring(L, AdapterFamilyName(qeGraphics::GetAdapterFamily(qeGraphics::GetAdapter(i))));
            // Lua arrays start at 1, so adapter 0 goes to slot 1. lua_rawseti pops the name, which
            // leaves the table on top again for the next round.
            lua_rawseti(L, -2, (int)i + 1);
        }
        return 1;
    }

    // Builds one table with the keys family, version_major, version_minor, limits, extensions and
    // features. All six are present even without a graphics context: the family is then "none",
    // the numbers come from the initial values below, and the last two are empty tables, so a
    // script can index the result without testing for nil. Each call queries the context again and
    // returns a fresh table.
    static int Graphics_GetAdapterInfo(lua_State* L)
    {
        qeGraphics::HContext context = g_GraphicsContext;
        // Six is the number of keys set below; it only sizes the table in advance, so a seventh
        // key would still work.
        lua_createtable(L, 0, 6);

        // Without a context the installed family is not asked for. "none" is also the text for
        // ADAPTER_FAMILY_NONE, so a script cannot tell the two cases apart by this field.
        lua_pushstring(L, context ? AdapterFamilyName(qeGraphics::GetInstalledAdapterFamily()) : "none");
        lua_setfield(L, -2, "family");

        // The initial values matter: with no context nothing writes to these variables or to
        // limits, yet all of them are still read below.
        uint16_t major = 0, minor = 0;
        qeGraphics::DeviceLimits limits = {};
        if (context)
        {
            qeGraphics::GetApiVersion(context, &major, &minor);
            qeGraphics::GetDeviceLimits(context, &limits);
        }
        lua_pushnumber(L, major);
        lua_setfield(L, -2, "version_major");
        lua_pushnumber(L, minor);
        lua_setfield(L, -2, "version_minor");

        // Pairs a Lua key with its value, so that limits of different integer types can be
        // converted to lua_Number and set by one loop.
        struct Limit
        {
            const char* m_Key;
            lua_Number  m_Value;
        };
        // Deliberately not static: the values come from this call's limits. A static array would
        // keep the numbers of the first call, for instance those of a call made while there was no
        // context. A new limit needs only a new row here, because the table size and the loop
        // follow the array.
        const Limit LIMITS[] = {
            {"max_uniform_buffer_range", (lua_Number)limits.m_MaxUniformBufferRange},
            {"max_storage_buffer_range", (lua_Number)limits.m_MaxStorageBufferRange},
            {"max_texture_size_2d", (lua_Number)limits.m_MaxTextureSize2D},
            {"max_texture_size_3d", (lua_Number)limits.m_MaxTextureSize3D},
            {"max_texture_size_cube", (lua_Number)limits.m_MaxTextureSizeCube},
            {"max_texture_array_layers", (lua_Number)limits.m_MaxTextureArrayLayers},
            {"max_framebuffer_width", (lua_Number)limits.m_MaxFramebufferWidth},
            {"max_framebuffer_height", (lua_Number)limits.m_MaxFramebufferHeight},
            {"max_color_attachments", (lua_Number)limits.m_MaxColorAttachments},
            {"max_samplers_per_stage", (lua_Number)limits.m_MaxSamplersPerStage},
            {"max_textures_per_stage", (lua_Number)limits.m_MaxTexturesPerStage},
            {"max_storage_buffers_per_stage", (lua_Number)limits.m_MaxStorageBuffersPerStage},
            {"max_vertex_attributes", (lua_Number)limits.m_MaxVertexAttributes},
            {"max_vertex_buffers", (lua_Number)limits.m_MaxVertexBuffers},
            {"max_compute_workgroup_size_x", (lua_Number)limits.m_MaxComputeWorkGroupSizeX},
            {"max_compute_workgroup_size_y", (lua_Number)limits.m_MaxComputeWorkGroupSizeY},
            {"max_compute_workgroup_size_z", (lua_Number)limits.m_MaxComputeWorkGroupSizeZ},
            {"max_compute_workgroup_invocations", (lua_Number)limits.m_MaxComputeWorkGroupInvocations},
            {"max_compute_shared_memory_size", (lua_Number)limits.m_MaxComputeSharedMemorySize},
        };
        // The division gives the number of rows, 19 at present, as the size hint for the nested
        // table.
        lua_createtable(L, 0, (int)(sizeof(LIMITS) / sizeof(LIMITS[0])));
        for (const Limit& limit : LIMITS)
        {
            lua_pushnumber(L, limit.m_Value);
            lua_setfield(L, -2, limit.m_Key);
        }
        // Stores the finished nested table in the result and pops it, so the result is on top
        // again. The extensions and features tables below follow the same pattern.
        lua_setfield(L, -2, "limits");

        // With a count of 0 for a missing context the loop does not run, so GetSupportedExtension
        // is not reached with a null context.
        uint32_t extension_count = context ? qeGraphics::GetNumSupportedExtensions(context) : 0;
        lua_createtable(L, (int)extension_count, 0);
        for (uint32_t i = 0; i < extension_count; ++i)
        {
            const char* name = qeGraphics::GetSupportedExtension(context, i);
            // lua_pushstring turns a null pointer into nil, and storing nil would leave a hole in
            // the array, which makes # and ipairs unreliable. A null name therefore becomes a
            // string and keeps its slot.
            lua_pushstring(L, name ? name : "");
            lua_rawseti(L, -2, (int)i + 1);
        }
        lua_setfield(L, -2, "extensions");

        // Created without a size hint, since the number of supported features is known only after
        // the loop.
        lua_newtable(L);
        if (context)
        {
            // Counts the supported features separately from the feature number, so the array has
            // no gaps. If features 0, 2 and 3 are supported, slots 1, 2 and 3 hold 0, 2 and 3.
            int n = 0;
            for (uint32_t feature = 0; feature < qeGraphics::MAX_CONTEXT_FEATURE_COUNT; ++feature)
            {
                if (qeGraphics::IsContextFeatureSupported(context, (qeGraphics::ContextFeature)feature))
                {
                    // The entry is the enumerator's number, the same value the CONTEXT_FEATURE_
                    // constants of this module carry, so scripts can compare the two directly.
                    lua_pushnumber(L, feature);
                    lua_rawseti(L, -2, ++n);
                }
            }
        }
        lua_setfield(L, -2, "features");
        return 1;
    }

    // luaL_register walks this list until it meets a null name, so the {0, 0} entry has to stay
    // last.
    static const luaL_Reg GRAPHICS_FUNCTIONS[] = {
        {"get_engine_adapters", Graphics_GetEngineAdapters},
        {"get_adapter_info", Graphics_GetAdapterInfo},
        {0, 0}};

    // When a constant is set.
    enum ConstantCondition
    {
        // Holds with a null graphics context too; the three conditions below all need a context to
        // ask.
        ALWAYS,
        IF_MULTI_TARGET,    // CONTEXT_FEATURE_MULTI_TARGET_RENDERING
        IF_3D_TEXTURES,     // CONTEXT_FEATURE_3D_TEXTURES
        IF_FORMAT,          // the value, a texture format, is supported
    };

    // One row of the constant table. m_Value is the number the script sees, and for IF_FORMAT it
    // is also the texture format whose support is tested, so that condition suits only rows whose
    // value is a texture format.
    struct Constant
    {
        const char*       m_Name;
        // A common type for enumerators of different enums. A double holds each 32-bit integer
        // exactly, so nothing is lost when the value becomes a Lua number.
        uint32_t          m_Value;
        ConstantCondition m_Condition;
    };

    // The Lua name is made from the enumerator's own token, so the two cannot drift apart:
    // STATE_BLEND with ALWAYS becomes {"STATE_BLEND", (uint32_t)qeGraphics::STATE_BLEND, ALWAYS}.
    // Renaming an enumerator in the graphics library therefore means renaming it for scripts as
    // well.
    #define QE_GFX_CONSTANT(name, condition) {#name, (uint32_t)qeGraphics::name, condition}
    // For constants whose number is written in the table instead of being taken from qeGraphics:
    // DATA_TYPE_FLOAT with 7 becomes {"DATA_TYPE_FLOAT", 7, ALWAYS}. Such numbers do not follow
    // changes in the graphics library.
    #define QE_GFX_NUMBER(name, value) {#name, value, ALWAYS}

    // In the order they are set.
    static const Constant GRAPHICS_CONSTANTS[] = {
        QE_GFX_CONSTANT(BUFFER_TYPE_COLOR0_BIT, ALWAYS),
        QE_GFX_CONSTANT(BUFFER_TYPE_DEPTH_BIT, ALWAYS),
        QE_GFX_CONSTANT(BUFFER_TYPE_STENCIL_BIT, ALWAYS),
        QE_GFX_CONSTANT(BUFFER_TYPE_COLOR1_BIT, IF_MULTI_TARGET),
        QE_GFX_CONSTANT(BUFFER_TYPE_COLOR2_BIT, IF_MULTI_TARGET),
        QE_GFX_CONSTANT(BUFFER_TYPE_COLOR3_BIT, IF_MULTI_TARGET),

        QE_GFX_CONSTANT(STATE_DEPTH_TEST, ALWAYS),
        QE_GFX_CONSTANT(STATE_SCISSOR_TEST, ALWAYS),
        QE_GFX_CONSTANT(STATE_STENCIL_TEST, ALWAYS),
        QE_GFX_CONSTANT(STATE_ALPHA_TEST, ALWAYS),
        QE_GFX_CONSTANT(STATE_BLEND, ALWAYS),
        QE_GFX_CONSTANT(STATE_CULL_FACE, ALWAYS),
        QE_GFX_CONSTANT(STATE_POLYGON_OFFSET_FILL, ALWAYS),
        QE_GFX_NUMBER(STATE_ALPHA_TEST_SUPPORTED, 7),

        QE_GFX_CONSTANT(BLEND_FACTOR_ZERO, ALWAYS),
        QE_GFX_CONSTANT(BLEND_FACTOR_ONE, ALWAYS),
        QE_GFX_CONSTANT(BLEND_FACTOR_SRC_COLOR, ALWAYS),
        QE_GFX_CONSTANT(BLEND_FACTOR_ONE_MINUS_SRC_COLOR, ALWAYS),
        QE_GFX_CONSTANT(BLEND_FACTOR_DST_COLOR, ALWAYS),
        QE_GFX_CONSTANT(BLEND_FACTOR_ONE_MINUS_DST_COLOR, ALWAYS),
        QE_GFX_CONSTANT(BLEND_FACTOR_SRC_ALPHA, ALWAYS),
        QE_GFX_CONSTANT(BLEND_FACTOR_ONE_MINUS_SRC_ALPHA, ALWAYS),
        QE_GFX_CONSTANT(BLEND_FACTOR_DST_ALPHA, ALWAYS),
        QE_GFX_CONSTANT(BLEND_FACTOR_ONE_MINUS_DST_ALPHA, ALWAYS),
        QE_GFX_CONSTANT(BLEND_FACTOR_SRC_ALPHA_SATURATE, ALWAYS),
        QE_GFX_CONSTANT(BLEND_FACTOR_CONSTANT_COLOR, ALWAYS),
        QE_GFX_CONSTANT(BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR, ALWAYS),
        QE_GFX_CONSTANT(BLEND_FACTOR_CONSTANT_ALPHA, ALWAYS),
        QE_GFX_CONSTANT(BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA, ALWAYS),

        QE_GFX_CONSTANT(BLEND_EQUATION_ADD, ALWAYS),
        QE_GFX_CONSTANT(BLEND_EQUATION_SUBTRACT, ALWAYS),
        QE_GFX_CONSTANT(BLEND_EQUATION_REVERSE_SUBTRACT, ALWAYS),
        QE_GFX_CONSTANT(BLEND_EQUATION_MIN, ALWAYS),
        QE_GFX_CONSTANT(BLEND_EQUATION_MAX, ALWAYS),

        QE_GFX_CONSTANT(COMPARE_FUNC_NEVER, ALWAYS),
        QE_GFX_CONSTANT(COMPARE_FUNC_LESS, ALWAYS),
        QE_GFX_CONSTANT(COMPARE_FUNC_LEQUAL, ALWAYS),
        QE_GFX_CONSTANT(COMPARE_FUNC_GREATER, ALWAYS),
        QE_GFX_CONSTANT(COMPARE_FUNC_GEQUAL, ALWAYS),
        QE_GFX_CONSTANT(COMPARE_FUNC_EQUAL, ALWAYS),
        QE_GFX_CONSTANT(COMPARE_FUNC_NOTEQUAL, ALWAYS),
        QE_GFX_CONSTANT(COMPARE_FUNC_ALWAYS, ALWAYS),

        QE_GFX_CONSTANT(STENCIL_OP_KEEP, ALWAYS),
        QE_GFX_CONSTANT(STENCIL_OP_ZERO, ALWAYS),
        QE_GFX_CONSTANT(STENCIL_OP_REPLACE, ALWAYS),
        QE_GFX_CONSTANT(STENCIL_OP_INCR, ALWAYS),
        QE_GFX_CONSTANT(STENCIL_OP_INCR_WRAP, ALWAYS),
        QE_GFX_CONSTANT(STENCIL_OP_DECR, ALWAYS),
        QE_GFX_CONSTANT(STENCIL_OP_DECR_WRAP, ALWAYS),
        QE_GFX_CONSTANT(STENCIL_OP_INVERT, ALWAYS),

        QE_GFX_CONSTANT(FACE_TYPE_FRONT, ALWAYS),
        QE_GFX_CONSTANT(FACE_TYPE_BACK, ALWAYS),
        QE_GFX_CONSTANT(FACE_TYPE_FRONT_AND_BACK, ALWAYS),

        QE_GFX_CONSTANT(TEXTURE_TYPE_2D, ALWAYS),
        QE_GFX_CONSTANT(TEXTURE_TYPE_2D_ARRAY, ALWAYS),
        QE_GFX_CONSTANT(TEXTURE_TYPE_IMAGE_2D, ALWAYS),
        QE_GFX_CONSTANT(TEXTURE_TYPE_CUBE_MAP, ALWAYS),
        QE_GFX_CONSTANT(TEXTURE_TYPE_3D, IF_3D_TEXTURES),
        QE_GFX_CONSTANT(TEXTURE_TYPE_IMAGE_3D, IF_3D_TEXTURES),

        QE_GFX_CONSTANT(CUBEMAP_FACE_POSITIVE_X, ALWAYS),
        QE_GFX_CONSTANT(CUBEMAP_FACE_NEGATIVE_X, ALWAYS),
        QE_GFX_CONSTANT(CUBEMAP_FACE_POSITIVE_Y, ALWAYS),
        QE_GFX_CONSTANT(CUBEMAP_FACE_NEGATIVE_Y, ALWAYS),
        QE_GFX_CONSTANT(CUBEMAP_FACE_POSITIVE_Z, ALWAYS),
        QE_GFX_CONSTANT(CUBEMAP_FACE_NEGATIVE_Z, ALWAYS),

        QE_GFX_CONSTANT(TEXTURE_FILTER_DEFAULT, ALWAYS),
        QE_GFX_CONSTANT(TEXTURE_FILTER_NEAREST, ALWAYS),
        QE_GFX_CONSTANT(TEXTURE_FILTER_LINEAR, ALWAYS),
        QE_GFX_CONSTANT(TEXTURE_FILTER_NEAREST_MIPMAP_NEAREST, ALWAYS),
        QE_GFX_CONSTANT(TEXTURE_FILTER_NEAREST_MIPMAP_LINEAR, ALWAYS),
        QE_GFX_CONSTANT(TEXTURE_FILTER_LINEAR_MIPMAP_NEAREST, ALWAYS),
        QE_GFX_CONSTANT(TEXTURE_FILTER_LINEAR_MIPMAP_LINEAR, ALWAYS),

        QE_GFX_CONSTANT(TEXTURE_USAGE_FLAG_SAMPLE, ALWAYS),
        QE_GFX_CONSTANT(TEXTURE_USAGE_FLAG_MEMORYLESS, ALWAYS),
        QE_GFX_CONSTANT(TEXTURE_USAGE_FLAG_STORAGE, ALWAYS),
        QE_GFX_CONSTANT(TEXTURE_USAGE_FLAG_INPUT, ALWAYS),
        QE_GFX_CONSTANT(TEXTURE_USAGE_FLAG_COLOR, ALWAYS),

        QE_GFX_CONSTANT(TEXTURE_WRAP_CLAMP_TO_BORDER, ALWAYS),
        QE_GFX_CONSTANT(TEXTURE_WRAP_CLAMP_TO_EDGE, ALWAYS),
        QE_GFX_CONSTANT(TEXTURE_WRAP_MIRRORED_REPEAT, ALWAYS),
        QE_GFX_CONSTANT(TEXTURE_WRAP_REPEAT, ALWAYS),

        QE_GFX_CONSTANT(COMPRESSION_TYPE_DEFAULT, ALWAYS),
        QE_GFX_CONSTANT(COMPRESSION_TYPE_WEBP, ALWAYS),
        QE_GFX_CONSTANT(COMPRESSION_TYPE_WEBP_LOSSY, ALWAYS),
        QE_GFX_CONSTANT(COMPRESSION_TYPE_BASIS_UASTC, ALWAYS),
        QE_GFX_CONSTANT(COMPRESSION_TYPE_BASIS_ETC1S, ALWAYS),

        QE_GFX_CONSTANT(TEXTURE_FORMAT_DEPTH, ALWAYS),
        QE_GFX_CONSTANT(TEXTURE_FORMAT_STENCIL, ALWAYS),
        QE_GFX_CONSTANT(TEXTURE_FORMAT_LUMINANCE, IF_FORMAT),
        QE_GFX_CONSTANT(TEXTURE_FORMAT_LUMINANCE_ALPHA, IF_FORMAT),
        QE_GFX_CONSTANT(TEXTURE_FORMAT_RGB, IF_FORMAT),
        QE_GFX_CONSTANT(TEXTURE_FORMAT_RGBA, IF_FORMAT),
        QE_GFX_CONSTANT(TEXTURE_FORMAT_RGB_16BPP, IF_FORMAT),
        QE_GFX_CONSTANT(TEXTURE_FORMAT_RGBA_16BPP, IF_FORMAT),
        QE_GFX_CONSTANT(TEXTURE_FORMAT_RGB_PVRTC_2BPPV1, IF_FORMAT),
        QE_GFX_CONSTANT(TEXTURE_FORMAT_RGB_PVRTC_4BPPV1, IF_FORMAT),
        QE_GFX_CONSTANT(TEXTURE_FORMAT_RGBA_PVRTC_2BPPV1, IF_FORMAT),
        QE_GFX_CONSTANT(TEXTURE_FORMAT_RGBA_PVRTC_4BPPV1, IF_FORMAT),
        QE_GFX_CONSTANT(TEXTURE_FORMAT_RGB_ETC1, IF_FORMAT),
        QE_GFX_CONSTANT(TEXTURE_FORMAT_R_ETC2, IF_FORMAT),
        QE_GFX_CONSTANT(TEXTURE_FORMAT_RG_ETC2, IF_FORMAT),
        QE_GFX_CONSTANT(TEXTURE_FORMAT_RGBA_ETC2, IF_FORMAT),
        QE_GFX_CONSTANT(TEXTURE_FORMAT_RGBA_ASTC_4X4, IF_FORMAT),
        QE_GFX_CONSTANT(TEXTURE_FORMAT_RGB_BC1, IF_FORMAT),
        QE_GFX_CONSTANT(TEXTURE_FORMAT_RGBA_BC3, IF_FORMAT),
        QE_GFX_CONSTANT(TEXTURE_FORMAT_R_BC4, IF_FORMAT),
        QE_GFX_CONSTANT(TEXTURE_FORMAT_RG_BC5, IF_FORMAT),
        QE_GFX_CONSTANT(TEXTURE_FORMAT_RGBA_BC7, IF_FORMAT),
        QE_GFX_CONSTANT(TEXTURE_FORMAT_RGB16F, IF_FORMAT),
        QE_GFX_CONSTANT(TEXTURE_FORMAT_RGB32F, IF_FORMAT),
        QE_GFX_CONSTANT(TEXTURE_FORMAT_RGBA16F, IF_FORMAT),
        QE_GFX_CONSTANT(TEXTURE_FORMAT_RGBA32F, IF_FORMAT),
        QE_GFX_CONSTANT(TEXTURE_FORMAT_R16F, IF_FORMAT),
        QE_GFX_CONSTANT(TEXTURE_FORMAT_RG16F, IF_FORMAT),
        QE_GFX_CONSTANT(TEXTURE_FORMAT_R32F, IF_FORMAT),
        QE_GFX_CONSTANT(TEXTURE_FORMAT_RG32F, IF_FORMAT),
        QE_GFX_CONSTANT(TEXTURE_FORMAT_RGBA32UI, IF_FORMAT),
        QE_GFX_CONSTANT(TEXTURE_FORMAT_BGRA8U, IF_FORMAT),
        QE_GFX_CONSTANT(TEXTURE_FORMAT_R32UI, IF_FORMAT),

        // The element types of material vertex attributes.
        QE_GFX_NUMBER(DATA_TYPE_BYTE, 1),
        QE_GFX_NUMBER(DATA_TYPE_UNSIGNED_BYTE, 2),
        QE_GFX_NUMBER(DATA_TYPE_SHORT, 3),
        QE_GFX_NUMBER(DATA_TYPE_UNSIGNED_SHORT, 4),
        QE_GFX_NUMBER(DATA_TYPE_INT, 5),
        QE_GFX_NUMBER(DATA_TYPE_UNSIGNED_INT, 6),
        QE_GFX_NUMBER(DATA_TYPE_FLOAT, 7),

        QE_GFX_CONSTANT(SEMANTIC_TYPE_NONE, ALWAYS),
        QE_GFX_CONSTANT(SEMANTIC_TYPE_POSITION, ALWAYS),
        QE_GFX_CONSTANT(SEMANTIC_TYPE_TEXCOORD, ALWAYS),
        QE_GFX_CONSTANT(SEMANTIC_TYPE_PAGE_INDEX, ALWAYS),
        QE_GFX_CONSTANT(SEMANTIC_TYPE_COLOR, ALWAYS),
        QE_GFX_CONSTANT(SEMANTIC_TYPE_NORMAL, ALWAYS),
        QE_GFX_CONSTANT(SEMANTIC_TYPE_TANGENT, ALWAYS),
        QE_GFX_CONSTANT(SEMANTIC_TYPE_WORLD_MATRIX, ALWAYS),
        QE_GFX_CONSTANT(SEMANTIC_TYPE_NORMAL_MATRIX, ALWAYS),
        QE_GFX_CONSTANT(SEMANTIC_TYPE_BONE_WEIGHTS, ALWAYS),
        QE_GFX_CONSTANT(SEMANTIC_TYPE_BONE_INDICES, ALWAYS),
        QE_GFX_CONSTANT(SEMANTIC_TYPE_TEXTURE_TRANSFORM_2D, ALWAYS),
        QE_GFX_CONSTANT(SEMANTIC_TYPE_MORPH_TARGET_WEIGHTS, ALWAYS),

        QE_GFX_CONSTANT(COORDINATE_SPACE_DEFAULT, ALWAYS),
        QE_GFX_CONSTANT(COORDINATE_SPACE_WORLD, ALWAYS),
        QE_GFX_CONSTANT(COORDINATE_SPACE_LOCAL, ALWAYS),

        QE_GFX_CONSTANT(CONTEXT_FEATURE_MULTI_TARGET_RENDERING, ALWAYS),
        QE_GFX_CONSTANT(CONTEXT_FEATURE_TEXTURE_ARRAY, ALWAYS),
        QE_GFX_CONSTANT(CONTEXT_FEATURE_COMPUTE_SHADER, ALWAYS),
        QE_GFX_CONSTANT(CONTEXT_FEATURE_STORAGE_BUFFER, ALWAYS),
        QE_GFX_CONSTANT(CONTEXT_FEATURE_VSYNC, ALWAYS),
        QE_GFX_CONSTANT(CONTEXT_FEATURE_INSTANCING, ALWAYS),
        QE_GFX_CONSTANT(CONTEXT_FEATURE_3D_TEXTURES, ALWAYS),
        QE_GFX_CONSTANT(CONTEXT_FEATURE_ASTC_ARRAY_TEXTURES, ALWAYS),
        QE_GFX_CONSTANT(CONTEXT_FEATURE_BLEND_EQUATION_MIN_MAX, ALWAYS),
        QE_GFX_CONSTANT(CONTEXT_FEATURE_BC_ARRAY_TEXTURES, ALWAYS),
    };

    #undef QE_GFX_CONSTANT
    #undef QE_GFX_NUMBER

    // Adding or removing a row stops the build until this number is changed too. It counts the
    // rows of the table; a given context may get fewer constants, since conditional ones can be
    // left out.
    static_assert(sizeof(GRAPHICS_CONSTANTS) / sizeof(GRAPHICS_CONSTANTS[0]) == 152, "the module carries 152 constants");

    // Decides whether a row is set for this context. Each conditional case tests the context
    // first, so a null one yields false before any graphics call is made.
    static bool ConditionHolds(qeGraphics::HContext context, const Constant& constant)
    {
        switch (constant.m_Condition)
        {
            case ALWAYS:
                return true;
            case IF_MULTI_TARGET:
                return context && qeGraphics::IsContextFeatureSupported(context, qeGraphics::CONTEXT_FEATURE_MULTI_TARGET_RENDERING);
            case IF_3D_TEXTURES:
                return context && qeGraphics::IsContextFeatureSupported(context, qeGraphics::CONTEXT_FEATURE_3D_TEXTURES);
            case IF_FORMAT:
                // The row's value is cast back to the enum it came from. TEXTURE_FORMAT_DEPTH and
                // TEXTURE_FORMAT_STENCIL are marked ALWAYS, so their support is not asked for
                // here.
                return context && qeGraphics::IsTextureFormatSupported(context, (qeGraphics::TextureFormat)constant.m_Value);
        }
        // Reached only by a condition value that has no case above; such a constant would be left
        // out.
        return false;
    }

    // Registers the functions, then sets each constant whose condition holds at this moment;
    // support is not checked again later. A constant that is left out reads as nil, so a script
    // can test graphics.TEXTURE_FORMAT_RGBA_BC7 before using that format. With a null
    // graphics_context only the ALWAYS rows are set.
    void InitializeGraphics(lua_State* L, qeGraphics::HContext graphics_context)
    {
        QE_LUA_STACK_CHECK(L, 0);
        // Only the pointer is kept, for get_adapter_info, so the graphics context has to stay
        // valid while scripts can call that function. The variable is shared by all Lua states:
        // after a second initialisation, scripts of the first state also get the answers of the
        // second context.
        g_GraphicsContext = graphics_context;
        // Creates the global table "graphics", or reuses one already registered in this state, and
        // leaves it on the stack, where the loop finds it at index -2 below each pushed value.
        luaL_register(L, "graphics", GRAPHICS_FUNCTIONS);
        for (const Constant& constant : GRAPHICS_CONSTANTS)
        {
            if (!ConditionHolds(graphics_context, constant))
                continue;
            lua_pushnumber(L, constant.m_Value);
            lua_setfield(L, -2, constant.m_Name);
        }
        // Removes the module table that luaL_register left behind, which brings the stack back to
        // the net change of 0 declared at the top.
        lua_pop(L, 1);
    }
}
