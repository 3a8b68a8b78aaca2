// The "render" Lua module: the functions through which a render script
// drives each frame. Almost every function validates its arguments and
// appends one command to the calling instance's command buffer; the commands
// run once the script's "update" has returned (render_command.cpp). The
// render targets, predicates and constant buffers that scripts create
// themselves join the same table from render_script_target.cpp.
//
// Every Lua error is raised before anything is allocated for the command, or
// the command's own copies are freed by the failed append, so a failing call
// never leaks and never leaves a half-queued command behind.
#include <stdio.h>
#include <string.h>

#include <qesdk/graphics/graphics.h>
#include <qesdk/render/camera.h>
#include <qesdk/render/frustum.h>
#include <qesdk/render/render.h>
#include <qesdk/render/render_command.h>
#include <qesdk/script/script.h>
#include <qesdk/script/script_hash.h>
#include <qesdk/script/script_instance.h>
#include <qesdk/script/script_vmath.h>
#include <qesdk/ylib/hash.h>

#include "render_private.h"
#include "render_script_private.h"

namespace qeRender
{
    // Turns a render script's calls into queued commands: a function fetches the calling instance,
    // converts its Lua arguments into plain operands and passes a Command to QueueRenderCommand.
    // The small converters at the top decide what happens to fractions, NaN and out-of-range
    // numbers, and the rest of the code builds on them. Names of render targets, materials and
    // compute programs are resolved to handles during the call, so the command carries the handle
    // and not the name. The size getters and set_listener bypass the queue: they read or change
    // the context at once. RegisterRenderModule publishes the functions and constants to Lua.
    static const char* const RENDER_MODULE_NAME = "render";

    // ------------------------------------------------------------------
    // Shared checks

    // A number shown in a message with %d: truncated and kept within int (NaN shows 0).
    static int DisplayInt(lua_Number value)
    {
        // NaN is the one value that differs from itself. It has to be caught here because both
        // range tests below are false for it, and it would reach the cast.
        if (!(value == value))
            return 0;
        // Converting a double outside the range of int is undefined, so both ends are clamped
        // first: -1e10 gives -2147483648 and 1e10 gives 2147483647. The lower limit is written as
        // a subtraction because the literal 2147483648 does not fit an int.
        if (value <= -2147483648.0)
            return (int) -2147483647 - 1;
        if (value >= 2147483647.0)
            return 2147483647;
        // Only values strictly between the two limits get here, and the cast drops their fraction:
        // 2.9 gives 2 and -2.9 gives -2.
        return (int) value;
    }

    // An enumeration read from a number: truncated towards zero, refused when
    // negative, NaN or above max.
    static bool ToEnum(lua_Number value, uint32_t max, uint32_t* out)
    {
        // The test is written as a negated range so that NaN, for which both comparisons are
        // false, is refused too. The upper bound is max + 1 so that fractions above max still
        // truncate to it: with max 5, 5.9 gives 5 and 6 is refused. -0.5 is refused although it
        // would truncate to 0. On refusal *out is left untouched.
        if (!(value >= 0.0 && value < (lua_Number) max + 1.0))
            return false;
        *out = (uint32_t) value;
        return true;
    }

    // A number truncated to its low 32 bits (masks and references: -1 is all bits).
    static uint32_t ToBits32(lua_Number value)
    {
        // The limits lie just inside the range of int64_t, about 9.22e18, because casting a double
        // beyond it is undefined. NaN and the infinities fail the test as well and give 0.
        if (!(value > -9.2e18 && value < 9.2e18))
            return 0;
        // The step through the signed type is what makes negative numbers work, since casting a
        // negative double straight to an unsigned type is undefined. -1 becomes 64 one-bits, of
        // which the low 32 stay: 0xFFFFFFFF. 4294967298, which is 2^32 + 2, becomes 2.
        return (uint32_t) (uint64_t) (int64_t) value;
    }

    // The argument's integer as a 32-bit value; integers beyond 32 bits keep their low bits.
    static int32_t CheckInt32(lua_State* L, int index)
    {
        // luaL_checknumber raises the usual argument error when the value is no number, but it
        // accepts numeric strings such as "12". A value such as 4294967295 comes out as -1, and
        // 2.7 as 2.
        return (int32_t) ToBits32(luaL_checknumber(L, index));
    }

    // A graphics asset handle read from a number (0 for values no handle has).
    static uint64_t ToAssetHandle(lua_Number value)
    {
        // The upper bound is 2^64, the first value that no longer fits uint64_t. Negative numbers,
        // NaN and infinity fail the test and give 0, which leaves the refusal to the caller's
        // validity check.
        if (!(value >= 0.0 && value < 18446744073709551616.0))
            return 0;
        return (uint64_t) value;
    }

    // The table field convention of the script modules.
    static void RaiseFieldType(lua_State* L, const char* key, const char* expected, int index)
    {
        // The value must still be on the stack at index, because its type name goes into the
        // message. Callers carry on after this call as if the type were right, so they depend on
        // the raised error not returning.
        qeScript::RaiseError(L, "Wrong type for table attribute '%s'. Expected %s, got %s", key, expected, luaL_typename(L, index));
    }

    // Accepts exactly one bit out of the lowest six. 0 is refused and so are combinations: 3,
    // being 1 and 2 together, names two buffers where the caller needs one texture.
    static bool IsValidBufferType(int type)
    {
        return type == 1 || type == 2 || type == 4 || type == 8 || type == 16 || type == 32;
    }

    // The frustum options of a draw or debug draw from an options table;
    // reads every field before anything is allocated. False without "frustum".
    static bool ReadFrustum(lua_State* L, int table, qeVMath::Matrix4* out_matrix, uint32_t* out_num_planes)
    {
        // The table index must be absolute, as in the callers' 1 and 2: the pushed fields would
        // shift what a negative index refers to. out_matrix is written only when the result is
        // true, so a caller may read it only then.
        bool has_frustum = false;
        lua_getfield(L, table, "frustum");
        if (!lua_isnil(L, -1))
        {
            *out_matrix = *qeScript::CheckMatrix4(L, -1);
            has_frustum = true;
        }
        lua_pop(L, 1);
        *out_num_planes = (uint32_t) qeGameSystem::FRUSTUM_PLANES_SIDES;
        // The plane setting is read and type-checked even when there is no "frustum" field, so a
        // wrong type raises an error either way. Without the field the default set just above
        // stays.
        lua_getfield(L, table, "frustum_planes");
        if (!lua_isnil(L, -1))
        {
            // lua_type is used rather than lua_isnumber, which would also accept a numeric string.
            // A field given as "1" is therefore an error, unlike an argument read with
            // luaL_checknumber.
            if (lua_type(L, -1) != LUA_TNUMBER)
                RaiseFieldType(L, "frustum_planes", "number", -1);
            *out_num_planes = ToBits32(lua_tonumber(L, -1));
        }
        lua_pop(L, 1);
        return has_frustum;
    }

    // The constant buffer of an options table field, or null when the field is nil.
    static HNamedConstantBuffer ReadConstantBuffer(lua_State* L, int table)
    {
        HNamedConstantBuffer buffer = 0;
        lua_getfield(L, table, "constants");
        if (!lua_isnil(L, -1))
        {
            // lua_gettop turns the position of the field just pushed into an absolute index, which
            // stays right if the check pushes values of its own.
            buffer = CheckRenderScriptConstantBuffer(L, lua_gettop(L));
        }
        lua_pop(L, 1);
        return buffer;
    }

    // ------------------------------------------------------------------
    // Render states

    static int EnableOrDisableState(lua_State* L, CommandType type, const char* function)
    {
        // Shared body of enable_state and disable_state. The two differ only in the command type
        // that is queued and in the function name shown in the error message.
        RenderScriptInstance* instance = CheckRenderScriptInstance(L);
        lua_Number value = luaL_checknumber(L, 1);
        // STATE_POLYGON_OFFSET_FILL serves as the largest accepted value. A state numbered above
        // it would be refused until this bound is raised.
        uint32_t state = 0;
        // The scissor test belongs to the viewport and is never switched by scripts.
        if (!ToEnum(value, qeGraphics::STATE_POLYGON_OFFSET_FILL, &state) || state == qeGraphics::STATE_SCISSOR_TEST)
            return qeScript::RaiseError(L, "Invalid state: %s.%s(%d).", RENDER_MODULE_NAME, function, DisplayInt(value));
        QueueRenderCommand(L, instance, Command(type, state));
        return 0;
    }

    static int Render_EnableState(lua_State* L)  { return EnableOrDisableState(L, COMMAND_TYPE_ENABLE_STATE, "enable_state"); }
    static int Render_DisableState(lua_State* L) { return EnableOrDisableState(L, COMMAND_TYPE_DISABLE_STATE, "disable_state"); }

    static int Render_SetBlendFunc(lua_State* L)
    {
        RenderScriptInstance* instance = CheckRenderScriptInstance(L);
        lua_Number source = luaL_checknumber(L, 1);
        // Both factors are read before either is checked, so the error message can show the pair
        // as the script passed it.
        lua_Number destination = luaL_checknumber(L, 2);
        uint32_t s = 0, d = 0;
        if (!ToEnum(source, qeGraphics::BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA, &s) || !ToEnum(destination, qeGraphics::BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA, &d))
            return qeScript::RaiseError(L, "Invalid blend types: %s.set_blend_func(self, %d, %d)", RENDER_MODULE_NAME, DisplayInt(source), DisplayInt(destination));
        QueueRenderCommand(L, instance, Command(COMMAND_TYPE_SET_BLEND_FUNC, s, d));
        return 0;
    }

    static int Render_SetBlendFuncSeparate(lua_State* L)
    {
        RenderScriptInstance* instance = CheckRenderScriptInstance(L);
        uint32_t factors[4] = {0, 0, 0, 0};
        // Factors are read and checked one at a time, in argument order. An invalid first factor
        // is therefore reported before a missing fourth one. Nothing is queued until the loop has
        // accepted all four.
        for (int i = 0; i < 4; ++i)
        {
            if (!ToEnum(luaL_checknumber(L, i + 1), qeGraphics::BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA, &factors[i]))
                return qeScript::RaiseError(L, "Invalid blend factor in %s.set_blend_func_separate", RENDER_MODULE_NAME);
        }
        QueueRenderCommand(L, instance, Command(COMMAND_TYPE_SET_BLEND_FUNC_SEPARATE, factors[0], factors[1], factors[2], factors[3]));
        return 0;
    }

    static int Render_SetBlendEquationSeparate(lua_State* L)
    {
        RenderScriptInstance* instance = CheckRenderScriptInstance(L);
        uint32_t equations[2] = {0, 0};
        for (int i = 0; i < 2; ++i)
        {
            if (!ToEnum(luaL_checknumber(L, i + 1), qeGraphics::BLEND_EQUATION_MAX, &equations[i]))
                return qeScript::RaiseError(L, "Invalid blend equation in %s.set_blend_equation_separate", RENDER_MODULE_NAME);
        }
        // Relies on the order of the enumeration: the loop above has limited both values to
        // BLEND_EQUATION_MAX, so a value of at least BLEND_EQUATION_MIN lies in the MIN to MAX
        // range. One such value in either place is enough to need the device feature.
        bool min_max = equations[0] >= qeGraphics::BLEND_EQUATION_MIN || equations[1] >= qeGraphics::BLEND_EQUATION_MIN;
        // The feature is queried only when the script asks for one of these equations, so the
        // others work on devices without it.
        if (min_max && !qeGraphics::IsContextFeatureSupported(instance->m_RenderContext->m_GraphicsContext, qeGraphics::CONTEXT_FEATURE_BLEND_EQUATION_MIN_MAX))
            return qeScript::RaiseError(L, "Blend equation MIN/MAX is not supported on this device in %s.set_blend_equation_separate", RENDER_MODULE_NAME);
        QueueRenderCommand(L, instance, Command(COMMAND_TYPE_SET_BLEND_EQUATION_SEPARATE, equations[0], equations[1]));
        return 0;
    }

    static int Render_SetColorMask(lua_State* L)
    {
        RenderScriptInstance* instance = CheckRenderScriptInstance(L);
        // Real booleans are demanded because lua_toboolean accepts anything: nil would count as
        // false and the number 0 as true. If one argument is wrong the message lists the types of
        // all four, with "no value" for a missing one.
        for (int i = 1; i <= 4; ++i)
        {
            if (lua_type(L, i) != LUA_TBOOLEAN)
                return qeScript::RaiseError(L, "Expected booleans but got %s, %s, %s, %s.", luaL_typename(L, 1), luaL_typename(L, 2), luaL_typename(L, 3), luaL_typename(L, 4));
        }
        QueueRenderCommand(L, instance, Command(COMMAND_TYPE_SET_COLOR_MASK, (uint64_t) lua_toboolean(L, 1), (uint64_t) lua_toboolean(L, 2),
                                   (uint64_t) lua_toboolean(L, 3), (uint64_t) lua_toboolean(L, 4)));
        return 0;
    }

    static int Render_SetDepthMask(lua_State* L)
    {
        RenderScriptInstance* instance = CheckRenderScriptInstance(L);
        // A missing argument is an error here and does not count as false, so calling the function
        // with no arguments cannot turn depth writing off by accident.
        if (lua_type(L, 1) != LUA_TBOOLEAN)
            return qeScript::RaiseError(L, "Expected boolean but got %s.", luaL_typename(L, 1));
        QueueRenderCommand(L, instance, Command(COMMAND_TYPE_SET_DEPTH_MASK, (uint64_t) lua_toboolean(L, 1)));
        return 0;
    }

    static int Render_SetDepthFunc(lua_State* L)
    {
        RenderScriptInstance* instance = CheckRenderScriptInstance(L);
        // The comparison functions are accepted from 0 up to COMPARE_FUNC_ALWAYS, the same bound
        // that set_stencil_func uses.
        lua_Number value = luaL_checknumber(L, 1);
        uint32_t func = 0;
        if (!ToEnum(value, qeGraphics::COMPARE_FUNC_ALWAYS, &func))
            return qeScript::RaiseError(L, "Invalid depth func: %s.set_depth_func(self, %d)", RENDER_MODULE_NAME, DisplayInt(value));
        QueueRenderCommand(L, instance, Command(COMMAND_TYPE_SET_DEPTH_FUNC, func));
        return 0;
    }

    static int Render_SetStencilMask(lua_State* L)
    {
        RenderScriptInstance* instance = CheckRenderScriptInstance(L);
        // The mask has no invalid values: 255 keeps the low eight bits, and -1 sets all 32.
        QueueRenderCommand(L, instance, Command(COMMAND_TYPE_SET_STENCIL_MASK, ToBits32(luaL_checknumber(L, 1))));
        return 0;
    }

    static int Render_SetStencilFunc(lua_State* L)
    {
        RenderScriptInstance* instance = CheckRenderScriptInstance(L);
        // All three arguments are read before the function is checked, so a reference or mask that
        // is no number is reported ahead of an invalid comparison function. Reference and mask are
        // taken as bit patterns and not range-checked.
        lua_Number value = luaL_checknumber(L, 1);
        uint32_t reference = ToBits32(luaL_checknumber(L, 2));
        uint32_t mask = ToBits32(luaL_checknumber(L, 3));
        uint32_t func = 0;
        if (!ToEnum(value, qeGraphics::COMPARE_FUNC_ALWAYS, &func))
            return qeScript::RaiseError(L, "Invalid stencil func: %s.set_stencil_func(self, %d)", RENDER_MODULE_NAME, DisplayInt(value));
        QueueRenderCommand(L, instance, Command(COMMAND_TYPE_SET_STENCIL_FUNC, func, reference, mask));
        return 0;
    }

    static int Render_SetStencilOp(lua_State* L)
    {
        RenderScriptInstance* instance = CheckRenderScriptInstance(L);
        lua_Number values[3];
        uint32_t ops[3] = {0, 0, 0};
        // Reading and checking are separate loops because the error message shows all three
        // values. In a single loop, a bad first operation would be reported with the other two
        // still uninitialized.
        for (int i = 0; i < 3; ++i)
            values[i] = luaL_checknumber(L, i + 1);
        for (int i = 0; i < 3; ++i)
        {
            if (!ToEnum(values[i], qeGraphics::STENCIL_OP_INVERT, &ops[i]))
                return qeScript::RaiseError(L, "Invalid stencil ops: %s.set_stencil_op(self, %d, %d, %d)", RENDER_MODULE_NAME,
                                            DisplayInt(values[0]), DisplayInt(values[1]), DisplayInt(values[2]));
        }
        QueueRenderCommand(L, instance, Command(COMMAND_TYPE_SET_STENCIL_OP, ops[0], ops[1], ops[2]));
        return 0;
    }

    static int Render_SetCullFace(lua_State* L)
    {
        RenderScriptInstance* instance = CheckRenderScriptInstance(L);
        lua_Number value = luaL_checknumber(L, 1);
        uint32_t face = 0;
        // FACE_TYPE_FRONT_AND_BACK is the upper bound, so it is itself a valid choice.
        if (!ToEnum(value, qeGraphics::FACE_TYPE_FRONT_AND_BACK, &face))
            return qeScript::RaiseError(L, "Invalid face types: %s.set_cull_face(self, %d)", RENDER_MODULE_NAME, DisplayInt(value));
        QueueRenderCommand(L, instance, Command(COMMAND_TYPE_SET_CULL_FACE, face));
        return 0;
    }

    static int Render_SetPolygonOffset(lua_State* L)
    {
        RenderScriptInstance* instance = CheckRenderScriptInstance(L);
        // Both values keep their fraction and sign: they are narrowed to float and handed over
        // through FloatOperand, not through one of the integer conversions above.
        float factor = (float) luaL_checknumber(L, 1);
        float units = (float) luaL_checknumber(L, 2);
        QueueRenderCommand(L, instance, Command(COMMAND_TYPE_SET_POLYGON_OFFSET, FloatOperand(factor), FloatOperand(units)));
        return 0;
    }

    // ------------------------------------------------------------------
    // Render targets, textures, clearing, viewport, view and projection

    static int Render_SetRenderTarget(lua_State* L)
    {
        RenderScriptInstance* instance = CheckRenderScriptInstance(L);
        // The argument count is kept because the second argument is tested by presence, not by
        // nil: an explicit nil there fails the table check. A missing or nil first argument leaves
        // target at 0.
        int top = lua_gettop(L);
        qeGraphics::HRenderTarget target = 0;
        if (top >= 1 && !lua_isnil(L, 1))
            target = CheckRenderTarget(L, 1, instance);

        uint32_t transient = 0;
        uint32_t face = 0;
        // Face 0 is a valid choice and also the default, so the value alone cannot tell whether
        // the script gave a face. This flag keeps the two cases apart for the cube map check
        // below.
        bool has_face = false;
        if (top >= 2)
        {
            luaL_checktype(L, 2, LUA_TTABLE);
            lua_getfield(L, 2, "transient");
            if (!lua_isnil(L, -1))
            {
                if (!lua_istable(L, -1))
                    RaiseFieldType(L, "transient", "table", -1);
                // The absolute position is needed because the loop pushes keys and values on top
                // of the table, after which -1 no longer refers to it.
                int transient_table = lua_gettop(L);
                lua_pushnil(L);
                while (lua_next(L, transient_table))
                {
                    if (lua_type(L, -1) != LUA_TNUMBER)
                        RaiseFieldType(L, "transient", "number", -1);
                    // Only the values count, not the keys, and they are merged bit by bit: {1, 16}
                    // gives 17, and listing the same bit twice changes nothing. An empty table
                    // leaves 0.
                    transient |= ToBits32(lua_tonumber(L, -1));
                    // Removes the value but leaves the key, which lua_next needs to find the
                    // following entry.
                    lua_pop(L, 1);
                }
            }
            lua_pop(L, 1);

            lua_getfield(L, 2, "face");
            if (!lua_isnil(L, -1))
            {
                if (lua_type(L, -1) != LUA_TNUMBER)
                    RaiseFieldType(L, "face", "number", -1);
                lua_Number value = lua_tonumber(L, -1);
                // A cube map has six faces, numbered 0 to 5.
                if (!ToEnum(value, 5, &face))
                    qeScript::RaiseError(L, "Invalid cubemap face: %d.", DisplayInt(value));
                has_face = true;
            }
            lua_pop(L, 1);
        }

        if (has_face)
        {
            qeGraphics::HContext context = instance->m_RenderContext->m_GraphicsContext;
            // The comparison with 0 comes first so that the texture type is never queried without
            // a render target. A face given together with a nil target is thus an error and not
            // ignored.
            if (target == 0 || qeGraphics::GetRenderTargetTextureType(context, target) != qeGraphics::TEXTURE_TYPE_CUBE_MAP)
                return qeScript::RaiseError(L, "The 'face' option can only be used with a cubemap render target.");
        }
        QueueRenderCommand(L, instance, Command(COMMAND_TYPE_SET_RENDER_TARGET, target, transient, face));
        return 0;
    }

    // Units beyond the texture slots of a draw would never be applied, and a
    // huge unit would size the binding table after it: refuse them.
    static uint32_t CheckTextureUnit(lua_State* L, int index, const char* function)
    {
        // Both callers have already established that the argument is a number, so lua_tonumber
        // cannot return 0 here for a value of another type.
        lua_Number value = lua_tonumber(L, index);
        uint32_t unit = 0;
        if (!ToEnum(value, MAX_TEXTURE_COUNT - 1, &unit))
            qeScript::RaiseError(L, "Invalid texture unit %d: %s.%s takes units 0 to %d.", DisplayInt(value), RENDER_MODULE_NAME, function, (int) MAX_TEXTURE_COUNT - 1);
        return unit;
    }

    static int Render_EnableTexture(lua_State* L)
    {
        RenderScriptInstance* instance = CheckRenderScriptInstance(L);
        qeGraphics::HContext context = instance->m_RenderContext->m_GraphicsContext;
        char description[128];

        uint64_t sampler_hash = 0;
        uint32_t unit = 0;
        // A number selects a texture unit, and a hash or string selects a sampler by name. As the
        // actual type is tested, the string "1" is a sampler name and not unit 1. The command
        // carries both operands, and the one not given stays 0.
        if (lua_type(L, 1) == LUA_TNUMBER)
            unit = CheckTextureUnit(L, 1, "enable_texture");
        else
            sampler_hash = qeScript::CheckHashOrString(L, 1);

        qeGraphics::HAssetHandle handle = 0;
        if (lua_type(L, 2) == LUA_TNUMBER)
        {
            // A number that cannot be a handle, such as -1, becomes 0 here and is then left to the
            // validity check below.
            handle = ToAssetHandle(lua_tonumber(L, 2));
        }
        else if (qeScript::IsHash(L, 2) || lua_type(L, 2) == LUA_TSTRING)
        {
            // A name is looked up among the calling instance's render resources, and only a render
            // target is accepted. A material or compute program registered under that name gives
            // the second error, not the "could not find" one.
            uint64_t name_hash = qeScript::CheckHashOrString(L, 2);
            RenderResource resource;
            if (!GetRenderResource(instance, name_hash, &resource))
                return qeScript::RaiseError(L, "Could not find render target '%s'", qeHashReverseSafe64(name_hash));
            if (resource.m_Kind != RENDER_RESOURCE_TYPE_RENDER_TARGET)
                return qeScript::RaiseError(L, "Render resource is not a render target");
            handle = (qeGraphics::HAssetHandle) resource.m_Resource;
        }
        else
        {
            return qeScript::RaiseError(L, "%s.enable_texture(unit, handle, buffer_type) for unit %d called with illegal parameters.", RENDER_MODULE_NAME, (int) unit);
        }

        // Covers both ways of giving the handle, since a number from the script may be arbitrary
        // or refer to something already deleted. It has to come before GetAssetType, whose answer
        // decides how the handle is used.
        if (!qeGraphics::IsAssetHandleValid(context, handle))
            return qeScript::RaiseError(L, "Texture handle '%s' is not valid.", DescribeAssetHandle(handle, description, sizeof(description)));

        qeGraphics::HTexture texture = 0;
        qeGraphics::AssetType asset_type = qeGraphics::GetAssetType(handle);
        if (asset_type == qeGraphics::ASSET_TYPE_RENDER_TARGET)
        {
            int buffer_type = qeGraphics::BUFFER_TYPE_COLOR0_BIT;
            // Only a real number replaces the default color buffer; nil or a value of another type
            // leaves it. DisplayInt serves as a clamping conversion here: 2.7 gives 2, while 1e10
            // gives 2147483647, which IsValidBufferType then refuses.
            if (lua_type(L, 3) == LUA_TNUMBER)
                buffer_type = DisplayInt(lua_tonumber(L, 3));
            if (!IsValidBufferType(buffer_type))
                return qeScript::RaiseError(L, "Unknown buffer type supplied (%d).", buffer_type);
            // A valid buffer type is not enough: the render target may have been created without
            // that buffer, and then there is no texture to bind.
            texture = qeGraphics::GetRenderTargetTexture(context, handle, (qeGraphics::BufferType) buffer_type);
            if (!texture)
                return qeScript::RaiseError(L, "Render target '%s' does not have a texture for the specified buffer type (type=%s).",
                                            DescribeAssetHandle(handle, description, sizeof(description)),
                                            qeGraphics::BufferTypeToString((qeGraphics::BufferType) buffer_type));
        }
        else if (asset_type == qeGraphics::ASSET_TYPE_TEXTURE)
        {
            // A plain texture is used as it is, and a third argument is ignored because it only
            // has meaning for a render target.
            texture = handle;
        }
        else
        {
            return qeScript::RaiseError(L, "Texture handle '%s' is not valid.", DescribeAssetHandle(handle, description, sizeof(description)));
        }
        // The command holds the texture found just now, not the render target it came from.
        // Running the command therefore needs no second lookup of the buffer type.
        QueueRenderCommand(L, instance, Command(COMMAND_TYPE_ENABLE_TEXTURE, sampler_hash, unit, texture));
        return 0;
    }

    static int Render_DisableTexture(lua_State* L)
    {
        RenderScriptInstance* instance = CheckRenderScriptInstance(L);
        uint64_t sampler_hash = 0;
        uint32_t unit = 0;
        // Follows the same rule as enable_texture, so a texture enabled by sampler name can be
        // disabled by that name and one enabled by unit by its number.
        if (lua_type(L, 1) == LUA_TNUMBER)
            unit = CheckTextureUnit(L, 1, "disable_texture");
        else
            sampler_hash = qeScript::CheckHashOrString(L, 1);
        QueueRenderCommand(L, instance, Command(COMMAND_TYPE_DISABLE_TEXTURE, sampler_hash, unit));
        return 0;
    }

    static int Render_Clear(lua_State* L)
    {
        RenderScriptInstance* instance = CheckRenderScriptInstance(L);
        luaL_checktype(L, 1, LUA_TTABLE);
        // Records which buffers the script listed. The values below start at 0, so without these
        // bits a depth of 0 given by the script would look the same as no depth at all. An empty
        // table queues a command with no bits set.
        uint32_t bits = 0;
        qeVMath::Vector4 color(0.0f, 0.0f, 0.0f, 0.0f);
        float depth = 0.0f;
        uint32_t stencil = 0;

        lua_pushnil(L);
        while (lua_next(L, 1))
        {
            // A key that is no number becomes -1, which matches none of the buffer bits and so
            // ends in the "Unknown buffer type" error. A string key such as "1" is refused in the
            // same way.
            lua_Number key = lua_type(L, -2) == LUA_TNUMBER ? lua_tonumber(L, -2) : -1.0;
            if (key == qeGraphics::BUFFER_TYPE_COLOR0_BIT)
            {
                color = *qeScript::CheckVector4(L, -1);
                bits |= qeGraphics::BUFFER_TYPE_COLOR0_BIT;
            }
            else if (key == qeGraphics::BUFFER_TYPE_DEPTH_BIT)
            {
                if (lua_type(L, -1) != LUA_TNUMBER)
                    qeScript::RaiseError(L, "Expected a number as the depth of %s.clear, got %s.", RENDER_MODULE_NAME, luaL_typename(L, -1));
                depth = (float) lua_tonumber(L, -1);
                bits |= qeGraphics::BUFFER_TYPE_DEPTH_BIT;
            }
            else if (key == qeGraphics::BUFFER_TYPE_STENCIL_BIT)
            {
                if (lua_type(L, -1) != LUA_TNUMBER)
                    qeScript::RaiseError(L, "Expected a number as the stencil value of %s.clear, got %s.", RENDER_MODULE_NAME, luaL_typename(L, -1));
                stencil = ToBits32(lua_tonumber(L, -1));
                bits |= qeGraphics::BUFFER_TYPE_STENCIL_BIT;
            }
            else
            {
                // A misspelled or nil constant in the script's table ends up here where it yields
                // an unexpected key. No partial clear is queued, because the command is built only
                // after the whole table has been read.
                qeScript::RaiseError(L, "Unknown buffer type supplied to %s.clear.", RENDER_MODULE_NAME);
            }
            lua_pop(L, 1);
        }
        QueueRenderCommand(L, instance, Command(COMMAND_TYPE_CLEAR, bits, PackClearColor(color.x, color.y, color.z, color.w), FloatOperand(depth), stencil));
        return 0;
    }

    static int Render_SetViewport(lua_State* L)
    {
        RenderScriptInstance* instance = CheckRenderScriptInstance(L);
        int32_t x = CheckInt32(L, 1);
        int32_t y = CheckInt32(L, 2);
        int32_t width = CheckInt32(L, 3);
        int32_t height = CheckInt32(L, 4);
        // Each value passes through uint32_t so that a negative one is not sign-extended to 64
        // bits: x = -10 is stored as 4294967286, whose low 32 bits read as an int32_t are -10
        // again.
        QueueRenderCommand(L, instance, Command(COMMAND_TYPE_SET_VIEWPORT, (uint64_t) (uint32_t) x, (uint64_t) (uint32_t) y, (uint64_t) (uint32_t) width, (uint64_t) (uint32_t) height));
        return 0;
    }

    static int SetMatrix(lua_State* L, CommandType type)
    {
        RenderScriptInstance* instance = CheckRenderScriptInstance(L);
        // Copies the matrix out of the script's value. Later changes to that value in the script
        // do not reach the queued command, whose operand is made from this local copy.
        qeVMath::Matrix4 matrix = *qeScript::CheckMatrix4(L, 1);
        QueueRenderCommand(L, instance, Command(type, CopyMatrixOperand(matrix)));
        return 0;
    }

    static int Render_SetView(lua_State* L)       { return SetMatrix(L, COMMAND_TYPE_SET_VIEW); }
    static int Render_SetProjection(lua_State* L) { return SetMatrix(L, COMMAND_TYPE_SET_PROJECTION); }

    // ------------------------------------------------------------------
    // Drawing

    static int Render_Draw(lua_State* L)
    {
        RenderScriptInstance* instance = CheckRenderScriptInstance(L);
        // Catches nil and a missing argument with a message of its own. Being userdata is not yet
        // proof of being a predicate, since vectors and matrices may be userdata too; the next
        // call checks that.
        if (lua_type(L, 1) != LUA_TUSERDATA)
            return qeScript::RaiseError(L, "No render predicate specified.");
        // A collected predicate's deletion waits until the queued commands have run.
        Predicate* predicate = CheckRenderScriptPredicate(L, 1);

        qeVMath::Matrix4 frustum;
        uint32_t num_planes = 0;
        bool has_frustum = false;
        HNamedConstantBuffer constant_buffer = 0;
        int32_t sort_order = 0;
        // Leaving out the options and passing nil mean the same. The defaults are then no frustum,
        // no constant buffer and a sort order of 0.
        if (!lua_isnoneornil(L, 2))
        {
            if (!lua_istable(L, 2))
                return qeScript::RaiseError(L, "Invalid argument #2 type. Should be table or nil");
            has_frustum = ReadFrustum(L, 2, &frustum, &num_planes);
            constant_buffer = ReadConstantBuffer(L, 2);
            lua_getfield(L, 2, "sort_order");
            if (!lua_isnil(L, -1))
            {
                if (lua_type(L, -1) != LUA_TNUMBER)
                    RaiseFieldType(L, "sort_order", "number", -1);
                // The order is a signed value, and it is queued through uint32_t for the same
                // reason as the viewport numbers.
                sort_order = (int32_t) ToBits32(lua_tonumber(L, -1));
            }
            lua_pop(L, 1);
        }

        // The copy is made last because it allocates: an error in one of the option fields above
        // would otherwise leave it without an owner. An operand of 0 means that no frustum was
        // given, and the plane count is then dropped.
        uint64_t frustum_operand = has_frustum ? CopyFrustumOperand(frustum, num_planes) : 0;
        // The predicate travels as a raw pointer, so it must stay alive until the command has run.
        // The constant buffer is passed beside the command and may be 0 when the script gave none.
        QueueRenderCommandWithConstantBuffer(L, instance, Command(COMMAND_TYPE_DRAW, (uint64_t) (uintptr_t) predicate, 0, frustum_operand, (uint64_t) (uint32_t) sort_order),
                                constant_buffer);
        return 0;
    }

    static int Render_DrawDebug3d(lua_State* L)
    {
        RenderScriptInstance* instance = CheckRenderScriptInstance(L);
        qeVMath::Matrix4 frustum;
        uint32_t num_planes = 0;
        bool has_frustum = false;
        // A first argument that is no table is ignored here, where draw would raise an error. The
        // uninitialized matrix is read only when has_frustum is true.
        if (lua_istable(L, 1))
            has_frustum = ReadFrustum(L, 1, &frustum, &num_planes);
        QueueRenderCommand(L, instance, Command(COMMAND_TYPE_DRAW_DEBUG3D, has_frustum ? CopyFrustumOperand(frustum, num_planes) : 0));
        return 0;
    }

    // ------------------------------------------------------------------
    // Sizes

    static int Render_GetWidth(lua_State* L)
    {
        RenderScriptInstance* instance = CheckRenderScriptInstance(L);
        // Answers straight from the graphics context at the time of the call, so commands that are
        // queued but have not run yet cannot affect the result. The three getters below work the
        // same way.
        lua_pushnumber(L, qeGraphics::GetWidth(instance->m_RenderContext->m_GraphicsContext));
        return 1;
    }

    static int Render_GetHeight(lua_State* L)
    {
        RenderScriptInstance* instance = CheckRenderScriptInstance(L);
        lua_pushnumber(L, qeGraphics::GetHeight(instance->m_RenderContext->m_GraphicsContext));
        return 1;
    }

    static int Render_GetWindowWidth(lua_State* L)
    {
        RenderScriptInstance* instance = CheckRenderScriptInstance(L);
        lua_pushnumber(L, qeGraphics::GetWindowWidth(instance->m_RenderContext->m_GraphicsContext));
        return 1;
    }

    static int Render_GetWindowHeight(lua_State* L)
    {
        RenderScriptInstance* instance = CheckRenderScriptInstance(L);
        lua_pushnumber(L, qeGraphics::GetWindowHeight(instance->m_RenderContext->m_GraphicsContext));
        return 1;
    }

    // ------------------------------------------------------------------
    // Materials and compute programs

    static int Render_EnableMaterial(lua_State* L)
    {
        RenderScriptInstance* instance = CheckRenderScriptInstance(L);
        // Tested before the name is read so that nil gets this message instead of a general type
        // error. A script that wants no material calls disable_material.
        if (lua_isnoneornil(L, 1))
            return qeScript::RaiseError(L, "%s.enable_material was supplied nil as material.", RENDER_MODULE_NAME);
        uint64_t name_hash = qeScript::CheckHashOrString(L, 1);
        RenderResource resource;
        if (!GetRenderResource(instance, name_hash, &resource))
            return qeScript::RaiseError(L, "Could not find material '%s'", qeHashReverseSafe64(name_hash));
        if (resource.m_Kind != RENDER_RESOURCE_TYPE_MATERIAL)
            return qeScript::RaiseError(L, "Render resource is not a material.");
        // The material itself is queued, so the name is not looked up again when the command runs.
        // The kind check above matters because the operand is a bare number that no longer tells
        // what it refers to.
        QueueRenderCommand(L, instance, Command(COMMAND_TYPE_ENABLE_MATERIAL, resource.m_Resource));
        return 0;
    }

    static int Render_DisableMaterial(lua_State* L)
    {
        RenderScriptInstance* instance = CheckRenderScriptInstance(L);
        QueueRenderCommand(L, instance, Command(COMMAND_TYPE_DISABLE_MATERIAL));
        return 0;
    }

    // Called before the other arguments are looked at, so on a device without compute shaders even
    // set_compute(nil) raises this error.
    static void CheckComputeSupport(lua_State* L, RenderScriptInstance* instance)
    {
        if (!qeGraphics::IsContextFeatureSupported(instance->m_RenderContext->m_GraphicsContext, qeGraphics::CONTEXT_FEATURE_COMPUTE_SHADER))
            qeScript::RaiseError(L, "Compute shaders are not supported on this device or platform.");
    }

    static int Render_SetCompute(lua_State* L)
    {
        RenderScriptInstance* instance = CheckRenderScriptInstance(L);
        CheckComputeSupport(L, instance);
        uint64_t program = 0;
        // With nil or no argument the program stays 0 and the command is queued all the same; this
        // is how a script removes the current program.
        if (!lua_isnoneornil(L, 1))
        {
            uint64_t name_hash = qeScript::CheckHashOrString(L, 1);
            RenderResource resource;
            if (!GetRenderResource(instance, name_hash, &resource))
                return qeScript::RaiseError(L, "Could not find compute program '%s'", qeHashReverseSafe64(name_hash));
            if (resource.m_Kind != RENDER_RESOURCE_TYPE_COMPUTE)
                return qeScript::RaiseError(L, "Render resource is not a compute program.");
            program = resource.m_Resource;
        }
        QueueRenderCommand(L, instance, Command(COMMAND_TYPE_SET_COMPUTE, program));
        return 0;
    }

    static int Render_DispatchCompute(lua_State* L)
    {
        RenderScriptInstance* instance = CheckRenderScriptInstance(L);
        CheckComputeSupport(L, instance);
        // Fractions are dropped, so 2.7 counts as 2. All three numbers are required, and a missing
        // one raises an argument error.
        uint32_t x = (uint32_t) CheckInt32(L, 1);
        uint32_t y = (uint32_t) CheckInt32(L, 2);
        uint32_t z = (uint32_t) CheckInt32(L, 3);
        HNamedConstantBuffer constant_buffer = 0;
        if (!lua_isnoneornil(L, 4))
        {
            // Of the options only "constants" is read, and other fields are ignored without an
            // error. A fourth argument that is neither nil nor a table is refused.
            luaL_checktype(L, 4, LUA_TTABLE);
            constant_buffer = ReadConstantBuffer(L, 4);
        }
        QueueRenderCommandWithConstantBuffer(L, instance, Command(COMMAND_TYPE_DISPATCH_COMPUTE, x, y, z, 0), constant_buffer);
        return 0;
    }

    // ------------------------------------------------------------------
    // Cameras and the context-event listener

    static int Render_SetCamera(lua_State* L)
    {
        RenderScriptInstance* instance = CheckRenderScriptInstance(L);
        HRenderCamera camera = 0;
        bool use_frustum = false;
        // With nil or no argument the camera is 0 and the options are not looked at, so
        // use_frustum stays false even if the script passed it.
        if (!lua_isnoneornil(L, 1))
        {
            camera = CheckRenderCamera(L, 1, instance->m_RenderContext);   // the camera module's lookup and errors
            if (lua_istable(L, 2))
            {
                lua_getfield(L, 2, "use_frustum");
                if (!lua_isnil(L, -1))
                {
                    // A real boolean is required, since lua_toboolean would take the number 0 as
                    // true.
                    if (lua_type(L, -1) != LUA_TBOOLEAN)
                        RaiseFieldType(L, "use_frustum", "boolean", -1);
                    use_frustum = lua_toboolean(L, -1) != 0;
                }
                lua_pop(L, 1);
            }
        }
        QueueRenderCommand(L, instance, Command(COMMAND_TYPE_SET_RENDER_CAMERA, camera, use_frustum ? 1 : 0));
        return 0;
    }

    static int Render_SetListener(lua_State* L)
    {
        RenderScriptInstance* instance = CheckRenderScriptInstance(L);
        int type = lua_type(L, 1);
        // The type is checked before the old listener is touched, so a call with a wrong argument
        // leaves the current one in place.
        if (type != LUA_TNONE && type != LUA_TNIL && type != LUA_TFUNCTION)
            return qeScript::RaiseError(L, "argument 1 to %s.set_listener() must be either nil or function", RENDER_MODULE_NAME);
        RenderContext* render_context = instance->m_RenderContext;
        // The listener is stored in the render context and not in the instance. There is one for
        // all instances that share the context, and the last call replaces it whichever script
        // made it.
        if (render_context->m_RenderListener)
            qeScript::DestroyCallback(render_context->m_RenderListener);
        // Cleared before the new callback is created: should that raise an error, the context
        // holds 0 and not a pointer to the callback just destroyed.
        render_context->m_RenderListener = 0;
        if (type == LUA_TFUNCTION)
            render_context->m_RenderListener = qeScript::CreateCallback(L, 1);
        return 0;
    }

    // ------------------------------------------------------------------
    // Registration

    static const luaL_Reg RENDER_FUNCTIONS[] = {
        {"enable_state",                Render_EnableState},
        {"disable_state",               Render_DisableState},
        {"set_render_target",           Render_SetRenderTarget},
        {"enable_texture",              Render_EnableTexture},
        {"disable_texture",             Render_DisableTexture},
        {"clear",                       Render_Clear},
        {"set_viewport",                Render_SetViewport},
        {"set_view",                    Render_SetView},
        {"set_projection",              Render_SetProjection},
        {"set_blend_func",              Render_SetBlendFunc},
        {"set_blend_func_separate",     Render_SetBlendFuncSeparate},
        {"set_blend_equation_separate", Render_SetBlendEquationSeparate},
        {"set_color_mask",              Render_SetColorMask},
        {"set_depth_mask",              Render_SetDepthMask},
        {"set_depth_func",              Render_SetDepthFunc},
        {"set_stencil_mask",            Render_SetStencilMask},
        {"set_stencil_func",            Render_SetStencilFunc},
        {"set_stencil_op",              Render_SetStencilOp},
        {"set_cull_face",               Render_SetCullFace},
        {"set_polygon_offset",          Render_SetPolygonOffset},
        {"draw",                        Render_Draw},
        {"draw_debug3d",                Render_DrawDebug3d},
        {"get_width",                   Render_GetWidth},
        {"get_height",                  Render_GetHeight},
        {"get_window_width",            Render_GetWindowWidth},
        {"get_window_height",           Render_GetWindowHeight},
        {"enable_material",             Render_EnableMaterial},
        {"disable_material",            Render_DisableMaterial},
        {"set_compute",                 Render_SetCompute},
        {"dispatch_compute",            Render_DispatchCompute},
        {"set_camera",                  Render_SetCamera},
        {"set_listener",                Render_SetListener},
        {0, 0},
    };

    // One named integer of the module table. The name becomes the field that scripts read, so
    // changing it breaks the scripts that use it.
    struct RenderModuleConstant
    {
        const char* m_Name;
        int32_t     m_Value;
    };

    // The values come from the engine's own enumerations where these exist, so scripts and engine
    // agree on them. The list needs no closing entry, unlike the function table, because its
    // length is computed.
    static const RenderModuleConstant RENDER_CONSTANTS[] = {
        {"FRUSTUM_PLANES_SIDES",           qeGameSystem::FRUSTUM_PLANES_SIDES},
        {"FRUSTUM_PLANES_ALL",             qeGameSystem::FRUSTUM_PLANES_ALL},
        {"SORT_BACK_TO_FRONT",             SORT_BACK_TO_FRONT},
        {"SORT_FRONT_TO_BACK",             SORT_FRONT_TO_BACK},
        {"SORT_NONE",                      SORT_NONE},
        {"TEXTURE_BIT",                    1},
        {"CONTEXT_EVENT_CONTEXT_LOST",     CONTEXT_EVENT_CONTEXT_LOST},
        {"CONTEXT_EVENT_CONTEXT_RESTORED", CONTEXT_EVENT_CONTEXT_RESTORED},
    };

    void RegisterRenderModule(lua_State* L)
    {
        int top = lua_gettop(L);
        // luaL_register adds the functions to the global table of that name, creating it if
        // needed, and leaves the table on top of the stack for the loop below.
        luaL_register(L, RENDER_MODULE_NAME, RENDER_FUNCTIONS);
        for (size_t i = 0; i < sizeof(RENDER_CONSTANTS) / sizeof(RENDER_CONSTANTS[0]); ++i)
        {
            // The value goes on top and the table moves to -2. lua_setfield pops the value again,
            // so the table is back on top for the next round.
            lua_pushinteger(L, RENDER_CONSTANTS[i].m_Value);
            lua_setfield(L, -2, RENDER_CONSTANTS[i].m_Name);
        }
        // Drops the module table, so the caller finds its stack as it was before the call.
        lua_settop(L, top);
    }
}
