// What render scripts make outside the command buffer: render targets
// described by Lua tables, material-tag predicates and constant buffers with
// their array views, and the "render" functions that create, check, resize,
// query and delete them.
#include <stdio.h>
#include <string.h>

#include <qesdk/graphics/graphics.h>
#include <qesdk/render/render_constants.h>
#include <qesdk/script/script.h>
#include <qesdk/script/script_hash.h>
#include <qesdk/script/script_vmath.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

#include "render_private.h"
#include "render_script_private.h"

namespace qeRender
{
    // Each of these three names serves twice: luaL_getmetatable finds the metatable by it, and the
    // matching Get...TypeHash function hashes it for qeScript::ToUserType. Registration, creation
    // and checks must therefore share the same constant.
    static const char PREDICATE_TYPE_NAME[]             = "RenderScriptPredicate";
    static const char CONSTANT_BUFFER_TYPE_NAME[]       = "RenderScriptConstantBuffer";
    static const char CONSTANT_BUFFER_ARRAY_TYPE_NAME[] = "RenderScriptConstantBufferArray";

    static const char MODULE_NAME[] = "render";

    // Flag of a render target attachment: make it a texture (render.TEXTURE_BIT).
    static const uint32_t TEXTURE_BIT = 1;

    uint32_t GetRenderScriptPredicateTypeHash()
    {
        // A function-local static, so the name is hashed on the first call and later calls return
        // the stored value; the two functions below do the same.
        static const uint32_t hash = qeHashString32(PREDICATE_TYPE_NAME);
        return hash;
    }

    uint32_t GetRenderScriptConstantBufferTypeHash()
    {
        static const uint32_t hash = qeHashString32(CONSTANT_BUFFER_TYPE_NAME);
        return hash;
    }

    uint32_t GetRenderScriptConstantBufferArrayTypeHash()
    {
        static const uint32_t hash = qeHashString32(CONSTANT_BUFFER_ARRAY_TYPE_NAME);
        return hash;
    }

    // Dereferences the instance and its render context without a check, so callers pass an
    // instance that came from CheckRenderScriptInstance.
    static qeGraphics::HContext GetGraphics(RenderScriptInstance* instance)
    {
        return instance->m_RenderContext->m_GraphicsContext;
    }

    // A number as an int32, saturated (NaN: 0), so that no conversion is undefined.
    static int32_t ClampToInt(lua_Number number)
    {
        // NaN is the one value that differs from itself. It has to be caught here, because both
        // range comparisons below are false for it and it would reach the cast.
        if (number != number)
            return 0;
        // The limits are tested on the floating-point value before the cast, since converting an
        // out-of-range number to int32_t is undefined in C++. 5e9 becomes 2147483647, while -3.9
        // passes both tests and is cut to -3.
        if (number >= 2147483647.0)
            return 0x7fffffff;
        if (number <= -2147483648.0)
            return (int32_t) 0x80000000;
        return (int32_t) number;
    }

    static bool IsValidBufferType(lua_Integer buffer_type)
    {
        // The range is tested first, so GetBufferTypeIndex only sees small positive values. A
        // number inside the range must still map to an attachment index to count as valid.
        return buffer_type > 0 && buffer_type <= 32 && qeGraphics::GetBufferTypeIndex((qeGraphics::BufferType) buffer_type) >= 0;
    }

    // An asset handle from a Lua number; 0 (never valid) for numbers that
    // cannot be one, so that no conversion is undefined.
    static qeGraphics::HAssetHandle NumberToAssetHandle(lua_Number number)
    {
        // The negated comparison also rejects NaN, for which both halves are false. A fraction is
        // cut off by the cast below, so 5.5 would name handle 5.
        if (!(number >= 1.0 && number <= (lua_Number) qeGraphics::MAX_ASSET_HANDLE_VALUE))
            return 0;
        return (qeGraphics::HAssetHandle) number;
    }

    const char* DescribeAssetHandle(qeGraphics::HAssetHandle handle, char* buffer, uint32_t buffer_size)
    {
        // snprintf cuts the text to buffer_size, terminator included, and the caller's own buffer
        // is returned so that the call can stand directly in an argument list.
        snprintf(buffer, buffer_size, "(asset %d type=%s)", (int) qeGraphics::GetOpaqueHandle(handle),
                 qeGraphics::AssetTypeToString(qeGraphics::GetAssetType(handle)));
        return buffer;
    }

    // ------------------------------------------------------------------
    // Render target references

    static qeGraphics::HRenderTarget CheckRenderTargetHandle(lua_State* L, qeGraphics::HContext graphics_context, lua_Number number)
    {
        // Three steps, each relying on the one before: the number must be convertible, the handle
        // must be live in this graphics context, and only then is its asset type compared.
        qeGraphics::HAssetHandle handle = NumberToAssetHandle(number);
        char description[96];
        if (handle == 0 || !qeGraphics::IsAssetHandleValid(graphics_context, handle))
            qeScript::RaiseError(L, "Asset handle '%s' is not valid.", DescribeAssetHandle(handle, description, sizeof(description)));
        if (qeGraphics::GetAssetType(handle) != qeGraphics::ASSET_TYPE_RENDER_TARGET)
            qeScript::RaiseError(L, "Asset handle '%s' does not have the correct type.", DescribeAssetHandle(handle, description, sizeof(description)));
        return handle;
    }

    qeGraphics::HRenderTarget CheckRenderTarget(lua_State* L, int index, RenderScriptInstance* instance)
    {
        // lua_type is used rather than lua_isnumber, which also accepts text that looks like a
        // number. The text "12" is therefore looked up as a resource name, and only a real number
        // is taken as a handle.
        if (lua_type(L, index) == LUA_TNUMBER)
            return CheckRenderTargetHandle(L, GetGraphics(instance), lua_tonumber(L, index));
        // Filters out nil, tables and other values first, so they get the render target message
        // instead of the one CheckHashOrString would raise.
        if (lua_type(L, index) != LUA_TSTRING && !qeScript::IsHash(L, index))
            qeScript::RaiseError(L, "Invalid render target.");
        uint64_t name_hash = qeScript::CheckHashOrString(L, index);
        RenderResource resource;
        if (!GetRenderResource(instance, name_hash, &resource))
            qeScript::RaiseError(L, "Could not find render target '%s'", qeHashReverseSafe64(name_hash));
        // Resource names of all kinds share one table, so a name that is found may belong to a
        // material or a compute program. The kind must be checked before m_Resource is read as a
        // render target handle.
        if (resource.m_Kind != RENDER_RESOURCE_TYPE_RENDER_TARGET)
            qeScript::RaiseError(L, "Render resource is not a render target");
        return (qeGraphics::HRenderTarget) resource.m_Resource;
    }

    // ------------------------------------------------------------------
    // Render targets from tables

    static const char* const ATTACHMENT_KEYS[] = {
        "format", "width", "height", "min_filter", "mag_filter", "u_wrap", "v_wrap", "w_wrap", "flags",
    };
    static const uint32_t ATTACHMENT_KEY_COUNT = sizeof(ATTACHMENT_KEYS) / sizeof(ATTACHMENT_KEYS[0]);

    // The values are indices into ATTACHMENT_KEYS: MatchAttachmentKey returns an array position
    // and ReadAttachment casts it to this enum. Both lists must keep the same order, with the
    // three required keys first.
    enum AttachmentKey
    {
        ATTACHMENT_KEY_FORMAT = 0,
        ATTACHMENT_KEY_WIDTH,
        ATTACHMENT_KEY_HEIGHT,
        ATTACHMENT_KEY_MIN_FILTER,
        ATTACHMENT_KEY_MAG_FILTER,
        ATTACHMENT_KEY_U_WRAP,
        ATTACHMENT_KEY_V_WRAP,
        ATTACHMENT_KEY_W_WRAP,
        ATTACHMENT_KEY_FLAGS,
    };

    // A key counts as the first accepted name it starts with ("formats" is
    // "format"); -1 for a key matching none, or one that is not text.
    static int32_t MatchAttachmentKey(lua_State* L, int key_index)
    {
        // Only real strings may go to lua_tostring: it converts a number in place, and changing a
        // key on the stack like that would confuse the lua_next loop of the caller.
        if (lua_type(L, key_index) != LUA_TSTRING)
            return -1;
        const char* key = lua_tostring(L, key_index);
        for (uint32_t i = 0; i < ATTACHMENT_KEY_COUNT; ++i)
        {
            // Compares only as many characters as the accepted name has, which is what makes this
            // a prefix test. No name in the list is a prefix of another, so the order of the list
            // does not affect the match.
            if (strncmp(key, ATTACHMENT_KEYS[i], strlen(ATTACHMENT_KEYS[i])) == 0)
                return (int32_t) i;
        }
        return -1;
    }

    static const char* LuaTypeName(lua_State* L, int index)
    {
        return lua_typename(L, lua_type(L, index));
    }

    // The integer value of a table field at the top of the stack.
    static int32_t CheckFieldInteger(lua_State* L, const char* name)
    {
        // Tests the actual type, so the text "256" is refused here although Lua could convert it.
        // CheckIntegerArgument is more lenient, because luaL_checknumber accepts such text.
        if (lua_type(L, -1) != LUA_TNUMBER)
            qeScript::RaiseError(L, "Wrong type for table attribute '%s'. Expected %s, got %s", name, "number", LuaTypeName(L, -1));
        return ClampToInt(lua_tonumber(L, -1));
    }

    static void CheckRenderTargetSize(lua_State* L, int32_t width, int32_t height, uint32_t max_size)
    {
        // Zero and negative sizes must go first: the comparison with max_size casts to unsigned,
        // where -1 would turn into a huge value and be reported as too large. A size equal to
        // max_size is accepted.
        if (width <= 0 || height <= 0)
            qeScript::RaiseError(L, "Invalid render target size: width %d and height %d. Width and height must be greater than 0.", (int) width, (int) height);
        if ((uint32_t) width > max_size || (uint32_t) height > max_size)
            qeScript::RaiseError(L, "Render target size %d x %d exceeds max supported texture size %u for this platform.", (int) width, (int) height, max_size);
    }

    // Reads the attachment table at table_index for the buffer type into params.
    static void ReadAttachment(lua_State* L, int table_index, qeGraphics::BufferType buffer_type, uint32_t max_size, qeGraphics::RenderTargetCreationParams& params)
    {
        // Presence first (by the same prefix rule), so that a missing key is
        // reported before anything else about the table.
        bool present[ATTACHMENT_KEY_COUNT] = {};
        // Pushing nil starts a table walk. lua_next replaces the key on the stack with the next
        // key and value, so each round pops only the value and leaves the key for the following
        // call.
        lua_pushnil(L);
        while (lua_next(L, table_index) != 0)
        {
            int32_t key = MatchAttachmentKey(L, -2);
            if (key >= 0)
                present[key] = true;
            lua_pop(L, 1);
        }
        // Relies on format, width and height being the first three enum values. They are tested in
        // that order, so an empty table is always reported as missing 'format'.
        for (uint32_t i = ATTACHMENT_KEY_FORMAT; i <= ATTACHMENT_KEY_HEIGHT; ++i)
        {
            if (!present[i])
                qeScript::RaiseError(L, "Required parameter key not found: '%s'", ATTACHMENT_KEYS[i]);
        }

        // Render_RenderTarget has already passed the buffer type through IsValidBufferType, so the
        // index is not negative here. The color branch below uses it directly as an array
        // position.
        int32_t attachment_index = qeGraphics::GetBufferTypeIndex(buffer_type);
        qeGraphics::TextureCreationParams* creation;
        qeGraphics::TextureParams* texture;
        if (buffer_type == qeGraphics::BUFFER_TYPE_DEPTH_BIT)
        {
            creation = &params.m_DepthBufferCreationParams;
            texture = &params.m_DepthBufferParams;
        }
        else if (buffer_type == qeGraphics::BUFFER_TYPE_STENCIL_BIT)
        {
            creation = &params.m_StencilBufferCreationParams;
            texture = &params.m_StencilBufferParams;
        }
        else
        {
            creation = &params.m_ColorBufferCreationParams[attachment_index];
            texture = &params.m_ColorBufferParams[attachment_index];
        }

        // Lua does not define the order in which lua_next visits keys, so the two sizes are
        // collected here and checked together after the loop, once both are known.
        int32_t width = 0;
        int32_t height = 0;
        lua_pushnil(L);
        while (lua_next(L, table_index) != 0)
        {
            int32_t key = MatchAttachmentKey(L, -2);
            // Unknown keys are an error rather than being skipped. The message spells out nine
            // names one by one, so adding a key means extending this format string and its
            // arguments along with the array and the enum.
            if (key < 0)
            {
                // A key that is not text has no name to show, so the message gives its Lua type
                // instead, for example "number" for an entry without a key.
                const char* text = lua_type(L, -2) == LUA_TSTRING ? lua_tostring(L, -2) : LuaTypeName(L, -2);
                qeScript::RaiseError(L, "Unknown key supplied to %s.rendertarget: %s. Available keys are: %s, %s, %s, %s, %s, %s, %s, %s, %s.",
                                     MODULE_NAME, text, ATTACHMENT_KEYS[0], ATTACHMENT_KEYS[1], ATTACHMENT_KEYS[2], ATTACHMENT_KEYS[3],
                                     ATTACHMENT_KEYS[4], ATTACHMENT_KEYS[5], ATTACHMENT_KEYS[6], ATTACHMENT_KEYS[7], ATTACHMENT_KEYS[8]);
                return;   // RaiseError does not return
            }
            // All accepted keys take numbers, so one conversion serves the whole switch. The
            // canonical name is passed, so an error about "formats" speaks of 'format'.
            int32_t value = CheckFieldInteger(L, ATTACHMENT_KEYS[key]);
            switch ((AttachmentKey) key)
            {
            case ATTACHMENT_KEY_FORMAT:
                // Depth and stencil attachments each allow one single format. Color formats are
                // stored as given, without a check at this point.
                if (buffer_type == qeGraphics::BUFFER_TYPE_DEPTH_BIT && value != qeGraphics::TEXTURE_FORMAT_DEPTH)
                    qeScript::RaiseError(L, "The only valid format for depth buffers is FORMAT_DEPTH.");
                if (buffer_type == qeGraphics::BUFFER_TYPE_STENCIL_BIT && value != qeGraphics::TEXTURE_FORMAT_STENCIL)
                    qeScript::RaiseError(L, "The only valid format for stencil buffers is FORMAT_STENCIL.");
                texture->m_Format = (qeGraphics::TextureFormat) value;
                break;
            case ATTACHMENT_KEY_WIDTH:      width = value; break;
            case ATTACHMENT_KEY_HEIGHT:     height = value; break;
            case ATTACHMENT_KEY_MIN_FILTER: texture->m_MinFilter = (qeGraphics::TextureFilter) value; break;
            case ATTACHMENT_KEY_MAG_FILTER: texture->m_MagFilter = (qeGraphics::TextureFilter) value; break;
            case ATTACHMENT_KEY_U_WRAP:     texture->m_UWrap = (qeGraphics::TextureWrap) value; break;
            case ATTACHMENT_KEY_V_WRAP:     texture->m_VWrap = (qeGraphics::TextureWrap) value; break;
            case ATTACHMENT_KEY_W_WRAP:     texture->m_WWrap = (qeGraphics::TextureWrap) value; break;
            case ATTACHMENT_KEY_FLAGS:
                // Only the texture bit is looked at, and other bits are ignored. It makes a depth
                // attachment a texture, gives a warning for stencil and changes nothing for color.
                if ((uint32_t) value & TEXTURE_BIT)
                {
                    if (buffer_type == qeGraphics::BUFFER_TYPE_DEPTH_BIT)
                        params.m_DepthTexture = 1;
                    else if (buffer_type == qeGraphics::BUFFER_TYPE_STENCIL_BIT)
                        qeLogWarning("Creating a render target with a stencil texture attachment is currently not supported, defaulting to render buffer.");
                }
                break;
            }
            lua_pop(L, 1);
        }

        // Must come before the casts below. They narrow to 16 bits, which keeps the value intact
        // as long as the maximum texture size is no more than 65535.
        CheckRenderTargetSize(L, width, height, max_size);
        creation->m_Width = (uint16_t) width;
        creation->m_Height = (uint16_t) height;
        texture->m_Width = (uint16_t) width;
        texture->m_Height = (uint16_t) height;
        // Keeps the two writes inside the color arrays: an attachment whose index lies outside
        // them gets no load and store operations here.
        if (attachment_index >= 0 && (uint32_t) attachment_index < qeGraphics::MAX_BUFFER_COLOR_ATTACHMENTS)
        {
            params.m_ColorBufferLoadOps[attachment_index] = 0;
            params.m_ColorBufferStoreOps[attachment_index] = 2;
        }
    }

    // render.render_target([name,] parameters) -> handle
    static int Render_RenderTarget(lua_State* L)
    {
        RenderScriptInstance* instance = CheckRenderScriptInstance(L);
        // The name is optional and is never read: when the first argument is not a table, the
        // parameters are expected in second place, and luaL_checktype raises the error if they are
        // not there.
        int table_index = lua_istable(L, 1) ? 1 : 2;
        luaL_checktype(L, table_index, LUA_TTABLE);
        qeGraphics::HContext graphics_context = GetGraphics(instance);
        uint32_t max_size = qeGraphics::GetMaxTextureSize(graphics_context);

        qeGraphics::RenderTargetCreationParams params;
        params.m_SampleCount = 1;
        params.m_TextureType = qeGraphics::TEXTURE_TYPE_2D;
        uint32_t buffer_type_flags = 0;

        lua_pushnil(L);
        // Three kinds of entry may appear, in whatever order Lua yields them: the text keys
        // "sample_count" and "type", and buffer type numbers whose value is an attachment table.
        // Anything else ends in the buffer type error.
        while (lua_next(L, table_index) != 0)
        {
            // The type is tested first because lua_tostring would turn a numeric buffer type key
            // into text on the stack, and the next lua_next call would then fail to find it.
            const char* key = lua_type(L, -2) == LUA_TSTRING ? lua_tostring(L, -2) : 0;
            if (key && strcmp(key, "sample_count") == 0)
            {
                int32_t count = CheckFieldInteger(L, key);
                if (count < 1)
                    qeScript::RaiseError(L, "Invalid render target sample count: %d. Sample count must be greater than 0.", (int) count);
                params.m_SampleCount = (uint32_t) count;
            }
            else if (key && strcmp(key, "type") == 0)
            {
                int32_t type = CheckFieldInteger(L, key);
                if (type != qeGraphics::TEXTURE_TYPE_2D && type != qeGraphics::TEXTURE_TYPE_CUBE_MAP)
                    qeScript::RaiseError(L, "Invalid render target texture type: %d. Expected graphics.TEXTURE_TYPE_2D or graphics.TEXTURE_TYPE_CUBE_MAP.", (int) type);
                params.m_TextureType = (qeGraphics::TextureType) type;
            }
            else
            {
                // A key that is not a number becomes 0, which IsValidBufferType refuses, so an
                // unknown text key is reported as "Unknown buffer type supplied (0)."
                lua_Integer buffer_type = lua_type(L, -2) == LUA_TNUMBER ? ClampToInt(lua_tonumber(L, -2)) : 0;
                if (!IsValidBufferType(buffer_type))
                    qeScript::RaiseError(L, "Unknown buffer type supplied (%d).", (int) buffer_type);
                if (!lua_istable(L, -1))
                    qeScript::RaiseError(L, "Wrong type for table attribute '%s'. Expected %s, got %s",
                                         qeGraphics::BufferTypeToString((qeGraphics::BufferType) buffer_type), "table", LuaTypeName(L, -1));
                // The attachment table is on top of the stack, and its absolute index is passed
                // because ReadAttachment pushes keys and values of its own, which would shift a
                // relative index.
                ReadAttachment(L, lua_gettop(L), (qeGraphics::BufferType) buffer_type, max_size, params);
                // Buffer types are combined as bits, so the flags end up naming each attachment
                // that was described, and NewRenderTarget receives them in one value.
                buffer_type_flags |= (uint32_t) buffer_type;
            }
            lua_pop(L, 1);
        }

        qeGraphics::HRenderTarget render_target = qeGraphics::NewRenderTarget(graphics_context, buffer_type_flags, params);
        if (render_target == 0)
            return qeScript::RaiseError(L, "Unable to create render target.");
        // The new handle is recorded in the context so that FinalizeRenderScriptContext can delete
        // the targets a script never deleted itself.
        qeArray<qeGraphics::HRenderTarget>& targets = instance->m_RenderContext->m_RenderScriptContext.m_ScriptRenderTargets;
        // Room is made before Push. The step is 16 or, for longer lists, the present capacity, so
        // growth becomes rarer as the list gets longer.
        if (targets.Full())
            targets.OffsetCapacity(targets.Capacity() < 16 ? 16 : targets.Capacity());
        targets.Push(render_target);
        // The script holds the handle as a plain number with no metatable, so the collector does
        // not free the target. CheckRenderTargetHandle turns the number back into a handle.
        lua_pushnumber(L, (lua_Number) render_target);
        return 1;
    }

    // render.delete_render_target(handle)
    static int Render_DeleteRenderTarget(lua_State* L)
    {
        RenderScriptInstance* instance = CheckRenderScriptInstance(L);
        // Only handles are accepted here. A hash or a name, which CheckRenderTarget would look up,
        // is refused, so a script cannot delete a named render resource by its name.
        if (lua_type(L, 1) != LUA_TNUMBER)
            return qeScript::RaiseError(L, "Invalid render target (nil) supplied to %s.delete_render_target.", MODULE_NAME);
        qeGraphics::HRenderTarget render_target = CheckRenderTargetHandle(L, GetGraphics(instance), lua_tonumber(L, 1));
        qeArray<qeGraphics::HRenderTarget>& targets = instance->m_RenderContext->m_RenderScriptContext.m_ScriptRenderTargets;
        // The entry has to leave the list before the target is deleted, or the cleanup at the end
        // of the context would delete the same handle again. A valid handle that is not in the
        // list is still deleted below.
        for (uint32_t i = 0; i < targets.Size(); ++i)
        {
            if (targets[i] == render_target)
            {
                // Nothing here depends on the order of the list, so the cheap erase is enough. The
                // loop stops at once because the index no longer stands for the entry just
                // examined.
                targets.EraseSwap(i);
                break;
            }
        }
        qeGraphics::DeleteRenderTarget(GetGraphics(instance), render_target);
        return 0;
    }

    // An integer argument; the Lua library's own text for other types.
    static int32_t CheckIntegerArgument(lua_State* L, int index)
    {
        return ClampToInt(luaL_checknumber(L, index));
    }

    // render.set_render_target_size(render_target, width, height)
    static int Render_SetRenderTargetSize(lua_State* L)
    {
        RenderScriptInstance* instance = CheckRenderScriptInstance(L);
        // Unlike deletion, resizing goes through CheckRenderTarget, so the target may be given as
        // a handle or by its resource name.
        qeGraphics::HRenderTarget render_target = CheckRenderTarget(L, 1, instance);
        int32_t width = CheckIntegerArgument(L, 2);
        int32_t height = CheckIntegerArgument(L, 3);
        qeGraphics::HContext graphics_context = GetGraphics(instance);
        // The sizes are known to be positive after this call, which is what makes the unsigned
        // casts in SetRenderTargetSize's arguments valid.
        CheckRenderTargetSize(L, width, height, qeGraphics::GetMaxTextureSize(graphics_context));
        // The faces of a cube map are square, so 256 x 128 is refused for one although a 2D target
        // accepts it.
        if (qeGraphics::GetRenderTargetTextureType(graphics_context, render_target) == qeGraphics::TEXTURE_TYPE_CUBE_MAP && width != height)
            return qeScript::RaiseError(L, "Cubemap render target dimensions must be square.");
        qeGraphics::SetRenderTargetSize(graphics_context, render_target, (uint32_t) width, (uint32_t) height);
        return 0;
    }

    // Shared body of the width and height getters: the size of one attachment is fetched whole and
    // the flag picks the half to return. The buffer type is checked first because the query needs
    // a valid attachment.
    static int GetRenderTargetDimension(lua_State* L, bool width)
    {
        RenderScriptInstance* instance = CheckRenderScriptInstance(L);
        qeGraphics::HRenderTarget render_target = CheckRenderTarget(L, 1, instance);
        int32_t buffer_type = CheckIntegerArgument(L, 2);
        if (!IsValidBufferType(buffer_type))
            return qeScript::RaiseError(L, "Unknown buffer type supplied (%d).", (int) buffer_type);
        uint32_t w = 0;
        uint32_t h = 0;
        qeGraphics::GetRenderTargetSize(GetGraphics(instance), render_target, (qeGraphics::BufferType) buffer_type, w, h);
        lua_pushnumber(L, (lua_Number) (width ? w : h));
        return 1;
    }

    static int Render_GetRenderTargetWidth(lua_State* L)  { return GetRenderTargetDimension(L, true); }
    static int Render_GetRenderTargetHeight(lua_State* L) { return GetRenderTargetDimension(L, false); }

    // ------------------------------------------------------------------
    // Predicates

    Predicate* ToRenderScriptPredicate(lua_State* L, int index)
    {
        // ToUserType compares the type hash and gives null for other values, so the payload is
        // only read when it really is a predicate. Null is also the result once Predicate_GC has
        // cleared the payload.
        RenderScriptPredicate* p = (RenderScriptPredicate*) qeScript::ToUserType(L, index, GetRenderScriptPredicateTypeHash());
        return p ? p->m_Predicate : 0;
    }

    Predicate* CheckRenderScriptPredicate(lua_State* L, int index)
    {
        Predicate* predicate = ToRenderScriptPredicate(L, index);
        if (!predicate)
            qeScript::RaiseError(L, "%s", PREDICATE_EXPECTED_ERROR);
        return predicate;
    }

    // render.predicate(tags) -> predicate
    static int Render_Predicate(lua_State* L)
    {
        // The returned instance is not needed; the call is made for the error it raises when there
        // is no render script instance.
        CheckRenderScriptInstance(L);
        luaL_checktype(L, 1, LUA_TTABLE);
        // The userdata owns the predicate from here on, so a bad tag below
        // (a Lua error) leaves it to the collector.
        RenderScriptPredicate* p = (RenderScriptPredicate*) lua_newuserdata(L, sizeof(RenderScriptPredicate));
        // The payload is filled before the metatable is attached. With the metatable set, the
        // collector may call Predicate_GC, which must not read an uninitialized pointer.
        p->m_Predicate = NewPredicate();
        luaL_getmetatable(L, PREDICATE_TYPE_NAME);
        lua_setmetatable(L, -2);

        lua_pushnil(L);
        while (lua_next(L, 1) != 0)
        {
            // Tags are the values of the table; the keys are not looked at, so lists and tables
            // with named entries work alike.
            uint64_t tag = qeScript::CheckHashOrString(L, -1);
            // A tag that cannot be added only gives a warning. The loop goes on and the script
            // receives a predicate without that tag.
            if (AddPredicateTag(p->m_Predicate, tag) != RESULT_OK)
                qeLogWarning("Unable to add predicate tag. Max number of tags (%i) reached?", (int) MAX_MATERIAL_TAG_COUNT);
            lua_pop(L, 1);
        }
        return 1;
    }

    // A draw command queued with this predicate may not have run yet: the
    // predicate's deletion waits for the instance's next command run.
    static int Predicate_GC(lua_State* L)
    {
        RenderScriptPredicate* p = (RenderScriptPredicate*) qeScript::ToUserType(L, 1, GetRenderScriptPredicateTypeHash());
        if (p && p->m_Predicate)
        {
            DeferPredicateDeletion(L, p->m_Predicate);
            // Cleared so that a second run of this function on the same userdata finds null and
            // does not queue the predicate for deletion twice.
            p->m_Predicate = 0;
        }
        return 0;
    }

    static int Predicate_ToString(lua_State* L)
    {
        lua_pushfstring(L, "Predicate: %p", lua_touserdata(L, 1));
        return 1;
    }

    static const luaL_Reg PREDICATE_META[] = {
        {"__gc", Predicate_GC},
        {"__tostring", Predicate_ToString},
        {0, 0},
    };

    // ------------------------------------------------------------------
    // Constant buffers

    HNamedConstantBuffer ToRenderScriptConstantBuffer(lua_State* L, int index)
    {
        RenderScriptConstantBuffer* cb = (RenderScriptConstantBuffer*) qeScript::ToUserType(L, index, GetRenderScriptConstantBufferTypeHash());
        return cb ? cb->m_ConstantBuffer : 0;
    }

    HNamedConstantBuffer CheckRenderScriptConstantBuffer(lua_State* L, int index)
    {
        HNamedConstantBuffer buffer = ToRenderScriptConstantBuffer(L, index);
        if (!buffer)
            qeScript::RaiseError(L, "%s", CONSTANT_BUFFER_EXPECTED_ERROR);
        return buffer;
    }

    // render.constant_buffer() -> constant buffer; works in any script.
    static int Render_ConstantBuffer(lua_State* L)
    {
        // No instance check here, unlike Render_Predicate. As there, the payload is set before the
        // metatable, so ConstantBuffer_GC never meets an uninitialized handle.
        RenderScriptConstantBuffer* cb = (RenderScriptConstantBuffer*) lua_newuserdata(L, sizeof(RenderScriptConstantBuffer));
        cb->m_ConstantBuffer = NewNamedConstantBuffer();
        luaL_getmetatable(L, CONSTANT_BUFFER_TYPE_NAME);
        lua_setmetatable(L, -2);
        // Environment tables belong to a single userdata and are invisible to scripts using the
        // buffer's fields, so views can be stored there without clashing with constant names.
        lua_newtable(L);              // the array views, by name hash
        lua_setfenv(L, -2);
        return 1;
    }

    // Returns the record rather than the handle inside it, because ConstantBuffer_GC has to clear
    // the field.
    static RenderScriptConstantBuffer* ToConstantBufferRecord(lua_State* L, int index)
    {
        return (RenderScriptConstantBuffer*) qeScript::ToUserType(L, index, GetRenderScriptConstantBufferTypeHash());
    }

    static void PushNameKey(lua_State* L, uint64_t name_hash)
    {
        // The eight raw bytes of the hash form the key, because a Lua number, a double by default,
        // cannot hold each 64-bit value exactly and two names could then collide. The explicit
        // length lets the key contain zero bytes.
        lua_pushlstring(L, (const char*) &name_hash, sizeof(name_hash));
    }

    static int ConstantBuffer_GC(lua_State* L)
    {
        RenderScriptConstantBuffer* cb = ToConstantBufferRecord(L, 1);
        if (cb && cb->m_ConstantBuffer)
        {
            // Deleted at once, where predicates wait: draw and dispatch commands are queued with a
            // copy of the constant buffer and do not depend on this one.
            DeleteNamedConstantBuffer(cb->m_ConstantBuffer);
            cb->m_ConstantBuffer = 0;
        }
        return 0;
    }

    static int ConstantBuffer_ToString(lua_State* L)
    {
        lua_pushfstring(L, "ConstantBuffer: %p", lua_touserdata(L, 1));
        return 1;
    }

    // Pushes count values from values as a vector4 or (matrix) a matrix4.
    static void PushConstantValue(lua_State* L, const qeVMath::Vector4* values, bool matrix)
    {
        // A matrix4 is stored as four consecutive vector4 columns, so the caller must make sure
        // that four values are available before asking for one.
        if (matrix)
        {
            qeVMath::Matrix4 m;
            for (uint32_t c = 0; c < 4; ++c)
                m.m_Col[c] = values[c];
            qeScript::PushMatrix4(L, m);
        }
        else
        {
            qeScript::PushVector4(L, values[0]);
        }
    }

    // Color constants are also plain vector4 values, so reading treats both types alike. Writing
    // from a script uses CONSTANT_TYPE_USER only.
    static bool IsVectorType(ConstantType type)
    {
        return type == CONSTANT_TYPE_USER || type == CONSTANT_TYPE_USER_COLOR;
    }

    // cb.name
    static int ConstantBuffer_Index(lua_State* L)
    {
        RenderScriptConstantBuffer* cb = ToConstantBufferRecord(L, 1);
        const char* name = luaL_checkstring(L, 2);
        uint64_t name_hash = qeHashString64(name);

        // Array views take precedence over stored values: once a table has been assigned to a
        // name, reading that name returns its view. The lookup is raw, so no metamethod can run.
        lua_getfenv(L, 1);
        if (lua_istable(L, -1))
        {
            PushNameKey(L, name_hash);
            lua_rawget(L, -2);
            // The view is on top of the stack and is the result. The environment table below it
            // needs no pop, since Lua discards what lies under the returned values.
            if (!lua_isnil(L, -1))
                return 1;
            lua_pop(L, 1);
        }
        lua_pop(L, 1);

        qeVMath::Vector4* values = 0;
        uint32_t count = 0;
        ConstantType type = CONSTANT_TYPE_USER;
        if (!cb || !cb->m_ConstantBuffer || !GetNamedConstant(cb->m_ConstantBuffer, name_hash, &values, &count, &type))
            return qeScript::RaiseError(L, "Constant %s not set.", name);
        // Returning no values makes the expression nil in Lua, so an existing but empty constant
        // reads as nil, whereas an unknown one raises the error above.
        if (count == 0)
            return 0;
        if (IsVectorType(type))
        {
            PushConstantValue(L, values, false);
            return 1;
        }
        // At least four values are needed for one matrix, and only the first matrix is returned. A
        // matrix constant with fewer values, or a constant of another type, reads as nil.
        if (type == CONSTANT_TYPE_USER_MATRIX4 && count >= 4)
        {
            PushConstantValue(L, values, true);
            return 1;
        }
        lua_pushnil(L);
        return 1;
    }

    // Writes the value at value_index into element (1-based) of the named
    // constant: a matrix4 as four vector4s of type USER_MATRIX4, anything
    // else must be a vector4 (type USER). False when the constant already
    // holds values of the other kind.
    static bool WriteConstantElement(lua_State* L, HNamedConstantBuffer buffer, uint64_t name_hash, int32_t element, int value_index)
    {
        // The type of the Lua value picks the kind and the step. Element 3 is written to position
        // 2 as a vector4, but to positions 8 to 11 as a matrix4, because each matrix takes four
        // places.
        if (qeScript::IsMatrix4(L, value_index))
        {
            qeVMath::Matrix4* m = qeScript::ToMatrix4(L, value_index);
            qeVMath::Vector4 columns[4] = {m->m_Col[0], m->m_Col[1], m->m_Col[2], m->m_Col[3]};
            return SetNamedConstantAtIndex(buffer, name_hash, columns, 4, (uint32_t) (element - 1) * 4, CONSTANT_TYPE_USER_MATRIX4) == RESULT_OK;
        }
        qeVMath::Vector4* v = qeScript::CheckVector4(L, value_index);
        return SetNamedConstantAtIndex(buffer, name_hash, v, 1, (uint32_t) (element - 1), CONSTANT_TYPE_USER) == RESULT_OK;
    }

    // Largest element index accepted: the buffer counts values in 15 bits.
    static const int32_t MAX_ARRAY_ELEMENT = 0x7fff / 4;

    // One "t[key] = value" of an array assignment or a view; raises the
    // texts of the constant buffer for bad keys and mixed kinds.
    static void WriteArrayElement(lua_State* L, HNamedConstantBuffer buffer, uint64_t name_hash, int key_index, int value_index)
    {
        const char* name = qeHashReverseSafe64(name_hash);
        // A text key is refused even if it looks like a number, because the actual Lua type is
        // tested.
        if (lua_type(L, key_index) != LUA_TNUMBER)
            qeScript::RaiseError(L, "Constant %s not set. Indices must be numbers", name);
        lua_Number number = lua_tonumber(L, key_index);
        // Saturated copy for the error texts only, so that a huge or NaN index can be printed with
        // %d without an undefined conversion.
        int32_t shown = ClampToInt(number);
        // Written as a negation so that NaN is refused as well. An index of 0.5 also fails and is
        // shown as 0.
        if (!(number >= 1.0))
            qeScript::RaiseError(L, "Constant %s[%d] not set. Indices must start from 1", name, (int) shown);
        if (number > (lua_Number) MAX_ARRAY_ELEMENT)
            qeScript::RaiseError(L, "Constant %s[%d] not set. Index is too large", name, (int) shown);
        // Both limits have been checked, so this cast is defined. Fractions are cut off, which
        // makes 2.7 write element 2.
        int32_t element = (int32_t) number;
        if (!WriteConstantElement(L, buffer, name_hash, element, value_index))
            qeScript::RaiseError(L, "Constant %s[%d] not set. Mixing types in array not allowed", name, (int) element);
    }

    static void PushArrayView(lua_State* L, int buffer_index, HNamedConstantBuffer buffer, uint64_t name_hash);

    // cb.name = value
    static int ConstantBuffer_NewIndex(lua_State* L)
    {
        RenderScriptConstantBuffer* cb = ToConstantBufferRecord(L, 1);
        const char* name = luaL_checkstring(L, 2);
        uint64_t name_hash = qeHashString64(name);
        if (!cb || !cb->m_ConstantBuffer)
            return qeScript::RaiseError(L, "%s", CONSTANT_BUFFER_EXPECTED_ERROR);
        HNamedConstantBuffer buffer = cb->m_ConstantBuffer;

        if (lua_istable(L, 3))
        {
            // A new view replaces the old one in the buffer's view table; a
            // script that kept the old view still reads the same constant.
            lua_getfenv(L, 1);
            // The absolute position of the view table is kept because the key and the new view are
            // pushed on top of it before lua_rawset, which then removes both.
            int views = lua_gettop(L);
            PushNameKey(L, name_hash);
            // The view is stored before any element is written. If an element below raises an
            // error, the view and the elements already written stay in place; an empty table just
            // creates the view.
            PushArrayView(L, 1, buffer, name_hash);
            lua_rawset(L, views);
            lua_pop(L, 1);

            lua_pushnil(L);
            // The order of the walk is Lua's own, so when a table mixes vectors and matrices, the
            // kind met first is stored and the other one raises the error.
            while (lua_next(L, 3) != 0)
            {
                // The key may be passed as a relative index because WriteArrayElement pushes
                // nothing before it reads the key.
                WriteArrayElement(L, buffer, name_hash, -2, lua_gettop(L));
                lua_pop(L, 1);
            }
            return 0;
        }

        // A single value goes to position 0; a value of the other kind than
        // the constant already holds is ignored.
        if (qeScript::IsMatrix4(L, 3))
        {
            qeVMath::Matrix4* m = qeScript::ToMatrix4(L, 3);
            qeVMath::Vector4 columns[4] = {m->m_Col[0], m->m_Col[1], m->m_Col[2], m->m_Col[3]};
            SetNamedConstantAtIndex(buffer, name_hash, columns, 4, 0, CONSTANT_TYPE_USER_MATRIX4);
        }
        else
        {
            // Raises a Lua error when the value is neither a matrix4 nor a vector4, so plain
            // numbers cannot be assigned to a constant.
            qeVMath::Vector4* v = qeScript::CheckVector4(L, 3);
            SetNamedConstantAtIndex(buffer, name_hash, v, 1, 0, CONSTANT_TYPE_USER);
        }
        return 0;
    }

    static const luaL_Reg CONSTANT_BUFFER_META[] = {
        {"__gc", ConstantBuffer_GC},
        {"__tostring", ConstantBuffer_ToString},
        {"__index", ConstantBuffer_Index},
        {"__newindex", ConstantBuffer_NewIndex},
        {0, 0},
    };

    // ------------------------------------------------------------------
    // Array views

    // The view's environment holds its buffer's userdata: while a script can
    // reach a view, the collector keeps the buffer (and its constants) alive.
    static void PushArrayView(lua_State* L, int buffer_index, HNamedConstantBuffer buffer, uint64_t name_hash)
    {
        // Made absolute before anything is pushed, as each push would shift a relative index. With
        // five values on the stack, -1 becomes 5.
        buffer_index = buffer_index < 0 ? lua_gettop(L) + buffer_index + 1 : buffer_index;
        RenderScriptConstantBufferArray* view = (RenderScriptConstantBufferArray*) lua_newuserdata(L, sizeof(RenderScriptConstantBufferArray));
        view->m_ConstantBuffer = buffer;
        view->m_NameHash = name_hash;
        luaL_getmetatable(L, CONSTANT_BUFFER_ARRAY_TYPE_NAME);
        lua_setmetatable(L, -2);
        // lua_setfenv needs a table, so the buffer's userdata is wrapped in one, at position 1.
        // The handle in the view is a bare pointer the collector does not see; this entry is the
        // reference it follows.
        lua_createtable(L, 1, 0);
        lua_pushvalue(L, buffer_index);
        lua_rawseti(L, -2, 1);
        lua_setfenv(L, -2);
    }

    static RenderScriptConstantBufferArray* CheckArrayView(lua_State* L)
    {
        // The view is always the first argument, as Lua passes the indexed object first to both
        // metamethods.
        RenderScriptConstantBufferArray* view = (RenderScriptConstantBufferArray*) qeScript::ToUserType(L, 1, GetRenderScriptConstantBufferArrayTypeHash());
        if (!view || !view->m_ConstantBuffer)
            qeScript::RaiseError(L, "%s", CONSTANT_BUFFER_EXPECTED_ERROR);
        return view;
    }

    // view[index]
    static int ConstantBufferArray_Index(lua_State* L)
    {
        RenderScriptConstantBufferArray* view = CheckArrayView(L);
        const char* name = qeHashReverseSafe64(view->m_NameHash);
        int32_t index = CheckIntegerArgument(L, 2);
        qeVMath::Vector4* values = 0;
        uint32_t count = 0;
        ConstantType type = CONSTANT_TYPE_USER;
        if (!GetNamedConstant(view->m_ConstantBuffer, view->m_NameHash, &values, &count, &type))
            return qeScript::RaiseError(L, "Constant %s not set.", name);
        bool matrix = type == CONSTANT_TYPE_USER_MATRIX4;
        // Indices start at 1, and zero or negative ones must be refused before the subtraction and
        // the unsigned cast below. They end in the same error as an index past the end.
        if (index >= 1 && (matrix || IsVectorType(type)))
        {
            // Computed in 64 bits: for a matrix constant and the largest index, 2147483647, the
            // position is 8589934584, which would wrap in 32 bits and could pass the test below.
            uint64_t position = (uint64_t) (index - 1) * (matrix ? 4 : 1);
            // The whole element must fit. Matrix 2 starts at position 4 and needs a count of at
            // least 8, while vector 2 starts at position 1 and needs only 2.
            if (position + (matrix ? 4 : 1) <= count)
            {
                PushConstantValue(L, values + position, matrix);
                return 1;
            }
        }
        return qeScript::RaiseError(L, "Constant %s[%d] not set.", name, (int) index);
    }

    // view[index] = value
    static int ConstantBufferArray_NewIndex(lua_State* L)
    {
        RenderScriptConstantBufferArray* view = CheckArrayView(L);
        // Arguments 2 and 3 are the key and the value, so writing through a view follows the same
        // rules and raises the same errors as an element of an assigned table.
        WriteArrayElement(L, view->m_ConstantBuffer, view->m_NameHash, 2, 3);
        return 0;
    }

    // There is no __gc entry because a view does not own the buffer; ConstantBuffer_GC frees it.
    static const luaL_Reg CONSTANT_BUFFER_ARRAY_META[] = {
        {"__index", ConstantBufferArray_Index},
        {"__newindex", ConstantBufferArray_NewIndex},
        {0, 0},
    };

    // ------------------------------------------------------------------
    // Registration

    void RegisterRenderScriptTargetTypes(lua_State* L)
    {
        // Has to run before a script can create any of these objects: for an unregistered name
        // luaL_getmetatable pushes nil, and the new userdata would be left without its
        // metamethods.
        qeScript::RegisterUserType(L, PREDICATE_TYPE_NAME, 0, PREDICATE_META);
        qeScript::RegisterUserType(L, CONSTANT_BUFFER_TYPE_NAME, 0, CONSTANT_BUFFER_META);
        qeScript::RegisterUserType(L, CONSTANT_BUFFER_ARRAY_TYPE_NAME, 0, CONSTANT_BUFFER_ARRAY_META);
    }

    static const luaL_Reg RENDER_TARGET_FUNCTIONS[] = {
        {"render_target", Render_RenderTarget},
        {"delete_render_target", Render_DeleteRenderTarget},
        {"set_render_target_size", Render_SetRenderTargetSize},
        {"get_render_target_width", Render_GetRenderTargetWidth},
        {"get_render_target_height", Render_GetRenderTargetHeight},
        {"predicate", Render_Predicate},
        {"constant_buffer", Render_ConstantBuffer},
        {0, 0},
    };

    void RegisterRenderScriptTargetFunctions(lua_State* L)
    {
        QE_LUA_STACK_CHECK(L, 0);
        // An existing table is extended in place, so the functions RegisterRenderModule has put
        // there are kept.
        lua_getglobal(L, MODULE_NAME);
        if (!lua_istable(L, -1))
        {
            lua_pop(L, 1);
            lua_newtable(L);
            // lua_setglobal pops the value it stores, so a second reference is pushed first to
            // leave the table on the stack for the loop.
            lua_pushvalue(L, -1);
            lua_setglobal(L, MODULE_NAME);
        }
        // Stops at the entry with a null name, so that entry must stay last in
        // RENDER_TARGET_FUNCTIONS. A function of the same name already in the table is replaced.
        for (const luaL_Reg* f = RENDER_TARGET_FUNCTIONS; f->name; ++f)
        {
            lua_pushcfunction(L, f->func);
            lua_setfield(L, -2, f->name);
        }
        lua_pop(L, 1);
    }
}
