// The helpers of the game-system Lua modules: the calling script, resources
// of an expected type, and texture, sampler, constant and vertex attribute
// tables.
#include <qesdk/gamesys/script_helpers.h>

#include <stdio.h>

#include <sprite_ydf.h>

#include <qesdk/gamesys/dynamic_attributes.h>
#include <qesdk/gameobject/gameobject_script.h>
#include <qesdk/graphics/graphics.h>
#include <qesdk/script/script.h>
#include <qesdk/script/script_instance.h>
#include <qesdk/script/script_url.h>
#include <qesdk/script/script_hash.h>
#include <qesdk/script/script_vmath.h>
#include <qesdk/ylib/hash.h>

namespace qeGameSystem
{
    using qeGraphics::VertexAttribute;

    // ------------------------------------------------------------------ the calling script

    qeGameObject::HInstance CheckScriptInstance(lua_State* L)
    {
        // The result is never null for the caller, because the error below unwinds instead of
        // returning. GetScriptCollection relies on this and passes it on unchecked.
        qeGameObject::HInstance instance = qeGameObject::GetScriptOwnerInstance(L);
        if (!instance)
            qeScript::RaiseError(L, "no instance could be found in the current script environment");
        return instance;
    }

    qeGameObject::HCollection GetScriptCollection(lua_State* L)
    {
        return qeGameObject::GetInstanceCollection(CheckScriptInstance(L));
    }

    void CheckSenderAndReceiver(lua_State* L, int index, qeMessage::URL* out_sender, qeMessage::URL* out_receiver)
    {
        // Called for its error alone: a script without an instance is told so before any URL is
        // worked out.
        CheckScriptInstance(L);
        qeScript::CheckInstanceURL(L, out_sender);
        // The URL is resolved relative to the sender, so out_sender has to be filled before this
        // step.
        qeScript::ResolveURL(L, index, out_receiver, out_sender);
    }

    // Takes the component's URL and the constant's name. It only posts the request: the constant
    // is reset when the receiver handles the message, not by the time this returns.
    int PostResetConstant(lua_State* L)
    {
        qeMessage::URL sender, receiver;
        CheckSenderAndReceiver(L, 1, &sender, &receiver);
        qeGameSystemYDF::ResetConstant payload;
        payload.m_NameHash = qeScript::CheckHashOrString(L, 2);
        PostComponentMessage(sender, receiver, payload, 0);
        return 0;
    }

    void ResolveComponentFromLua(lua_State* L, int index, const char* component_ext, void** out_world, void** out_component,
                                 qeMessage::URL* out_url)
    {
        qeGameObject::HCollection collection = GetScriptCollection(L);
        // Mind the order of the output pointers: the world comes first in this function's
        // parameters but last in the call. Both are void**, so the compiler would not notice a
        // swap.
        qeGameObject::LookupComponentFromLua(L, index, collection, component_ext, out_component, out_url, out_world);
    }

    // ------------------------------------------------------------------ resources

    int RaiseResourceError(lua_State* L, qeResource::Result result, uint64_t path_hash, const char* path)
    {
        // The text for every result other than the two singled out below.
        const char* text = "The resource was not updated";
        if (result == qeResource::RESULT_NOT_SUPPORTED)
            text = "The resource type does not support this operation";
        else if (result == qeResource::RESULT_RESOURCE_NOT_FOUND)
            text = "The resource was not found";
        // Sixteen digits and the terminator. Leading zeros are kept, so a hash of 0x1f prints as
        // 000000000000001f.
        char hex[17];
        snprintf(hex, sizeof(hex), "%016llx", (unsigned long long)path_hash);
        // The release engine records no hash texts: a path the script gave
        // is the only name it has.
        const char* name = path ? path : qeHashReverse64(path_hash, 0);
        // The name falls back in steps, from the script's own path to the text recorded for the
        // hash and then to the hex digits, so %s never meets a null pointer.
        return qeScript::RaiseError(L, "%s (%d): %s, %s", text, (int)result, hex, name ? name : hex);
    }

    // Gives the hash, and the text as well if the script passed a string; for a hash, out_path
    // becomes null. The text belongs to Lua and is valid only while the argument stays on the
    // stack.
    uint64_t CheckResourcePath(lua_State* L, int index, const char** out_path)
    {
        *out_path = lua_type(L, index) == LUA_TSTRING ? lua_tostring(L, index) : 0;
        return qeScript::CheckHashOrString(L, index);
    }

    void* CheckResourceOfType(lua_State* L, qeResource::HFactory factory, uint64_t path_hash, const char* extension)
    {
        // Zero is refused before the lookup, so that an unset path gets a message of its own.
        if (path_hash == 0)
        {
            qeScript::RaiseError(L, "Could not get %s type resource from zero path hash", extension);
            return 0;
        }
        // The resource is found by its path hash alone. Its type therefore needs the separate
        // check further down.
        qeResource::ResourceDescriptor* descriptor = qeResource::FindByHash(factory, path_hash);
        if (!descriptor)
        {
            qeScript::RaiseError(L, "Could not get %s type resource: %s", extension, qeHashReverseSafe64(path_hash));
            return 0;
        }
        qeResource::HResourceType type = 0;
        qeResource::Result result = qeResource::GetTypeFromExtension(factory, extension, &type);
        if (result != qeResource::RESULT_OK)
        {
            RaiseResourceError(L, result, path_hash, 0);
            return 0;
        }
        // Compares the resource's registered type with the one that belongs to the extension. This
        // is what entitles callers such as CheckCompute to cast the untyped result.
        if (descriptor->m_ResourceType != type)
        {
            qeScript::RaiseError(L, "Resource %s is not of type %s.", qeHashReverseSafe64(path_hash), extension);
            return 0;
        }
        // The pointer is lent: callers such as the compute functions use it during the call and do
        // not release it.
        return descriptor->m_Resource;
    }

    // ------------------------------------------------------------------ tables out

    static void SetNumber(lua_State* L, const char* key, double value)
    {
        // Expects the table on top of the stack. The push moves it to -2, and setfield pops the
        // value, so the table is on top again and fields can be set one after another.
        lua_pushnumber(L, value);
        lua_setfield(L, -2, key);
    }

    static void SetHash(lua_State* L, const char* key, uint64_t value)
    {
        qeScript::PushHash(L, value);
        lua_setfield(L, -2, key);
    }

    void PushTextureInfo(lua_State* L, qeGraphics::HContext context, qeGraphics::HTexture texture, uint64_t path_hash)
    {
        // A zero hash means that no path is known, and the field is then absent from the table.
        if (path_hash != 0)
            SetHash(L, "path", path_hash);
        qeGraphics::TextureType type = qeGraphics::GetTextureType(context, texture);
        SetNumber(L, "handle", (double)texture);
        SetNumber(L, "width", qeGraphics::GetTextureWidth(context, texture));
        SetNumber(L, "height", qeGraphics::GetTextureHeight(context, texture));
        SetNumber(L, "mipmaps", qeGraphics::GetTextureMipmapCount(context, texture));
        SetNumber(L, "type", (double)type);
        SetNumber(L, "flags", qeGraphics::GetTextureUsageHintFlags(context, texture));
        SetNumber(L, "page_count", qeGraphics::GetTexturePageCount(texture));
        // A cube map reports its six faces here, in place of the depth the graphics system gives.
        SetNumber(L, "depth", type == qeGraphics::TEXTURE_TYPE_CUBE_MAP ? 6 : qeGraphics::GetTextureDepth(context, texture));
    }

    // Fills the table on top of the stack. The keys from u_wrap to max_anisotropy are those that
    // ReadSamplerSettings looks for, so renaming one here would stop scripts from passing a result
    // back as settings.
    void PushSamplerInfo(lua_State* L, const qeRender::SamplerInfo& sampler)
    {
        SetHash(L, "name", sampler.m_NameHash);
        SetNumber(L, "type", (double)sampler.m_Type);
        SetNumber(L, "u_wrap", (double)sampler.m_UWrap);
        SetNumber(L, "v_wrap", (double)sampler.m_VWrap);
        SetNumber(L, "w_wrap", (double)sampler.m_WWrap);
        SetNumber(L, "min_filter", (double)sampler.m_MinFilter);
        SetNumber(L, "mag_filter", (double)sampler.m_MagFilter);
        SetNumber(L, "max_anisotropy", sampler.m_MaxAnisotropy);
    }

    // Reads four vectors without asking how many there are, so the caller must make sure that four
    // exist.
    static qeVMath::Matrix4 MatrixFromColumns(const qeVMath::Vector4* columns)
    {
        qeVMath::Matrix4 matrix;
        for (uint32_t c = 0; c < 4; ++c)
            matrix.m_Col[c] = columns[c];
        return matrix;
    }

    void PushConstant(lua_State* L, qeRender::HConstant constant)
    {
        qeRender::ConstantType type = qeRender::GetConstantType(constant);
        SetHash(L, "name", qeRender::GetConstantName(constant));
        SetNumber(L, "type", (double)type);
        uint32_t count = 0;
        const qeVMath::Vector4* values = qeRender::GetConstantValues(constant, &count);
        // No value or a single one becomes a plain vector4, all zero if there is none; two or more
        // become an array from index 1. A constant of a type that neither branch handles gets a
        // name and a type but no "value".
        if (type == qeRender::CONSTANT_TYPE_USER || type == qeRender::CONSTANT_TYPE_USER_COLOR)
        {
            if (count < 2)
            {
                qeScript::PushVector4(L, count ? values[0] : qeVMath::Vector4(0, 0, 0, 0));
            }
            else
            {
                lua_createtable(L, (int)count, 0);
                for (uint32_t i = 0; i < count; ++i)
                {
                    qeScript::PushVector4(L, values[i]);
                    lua_rawseti(L, -2, (int)i + 1);
                }
            }
            lua_setfield(L, -2, "value");
        }
        else if (type == qeRender::CONSTANT_TYPE_USER_MATRIX4)
        {
            // With fewer than 8 vectors there is at most one whole matrix, so a plain matrix4 is
            // pushed. A count of 3 gives three columns and a zero one; counts from 4 to 7 use the
            // first four vectors.
            if (count < 8)
            {
                // Columns a short constant lacks read as zero.
                qeVMath::Vector4 columns[4] = {};
                for (uint32_t c = 0; c < 4 && c < count; ++c)
                    columns[c] = values[c];
                qeScript::PushMatrix4(L, MatrixFromColumns(columns));
            }
            else
            {
                lua_createtable(L, (int)(count / 4), 0);
                // Goes through whole groups of four: a count of 8 gives i = 0 and i = 4, stored at
                // indices 1 and 2. The bound also keeps MatrixFromColumns inside the values, and a
                // last group of fewer than four is left out.
                for (uint32_t i = 0; i + 4 <= count; i += 4)
                {
                    qeScript::PushMatrix4(L, MatrixFromColumns(values + i));
                    lua_rawseti(L, -2, (int)(i / 4) + 1);
                }
            }
            lua_setfield(L, -2, "value");
        }
    }

    void PushAttributeFloats(lua_State* L, uint32_t vector_type, const float values[16])
    {
        // Every case pushes exactly one value, the default included, so a caller can store the
        // result without looking at the type.
        switch (vector_type)
        {
            case VertexAttribute::VECTOR_TYPE_SCALAR:
                lua_pushnumber(L, values[0]);
                break;
            case VertexAttribute::VECTOR_TYPE_VEC2:
                // Two components travel as a vector3 whose z is 0.
                qeScript::PushVector3(L, qeVMath::Vector3(values[0], values[1], 0.0f));
                break;
            case VertexAttribute::VECTOR_TYPE_VEC3:
                qeScript::PushVector3(L, qeVMath::Vector3(values[0], values[1], values[2]));
                break;
            case VertexAttribute::VECTOR_TYPE_VEC4:
                qeScript::PushVector4(L, qeVMath::Vector4(values[0], values[1], values[2], values[3]));
                break;
            case VertexAttribute::VECTOR_TYPE_MAT2:
            case VertexAttribute::VECTOR_TYPE_MAT3:
            {
                // The small matrices go out as a flat array of 4 or 9 numbers in the order they
                // are stored: values[3] is found at index 4.
                int count = vector_type == VertexAttribute::VECTOR_TYPE_MAT2 ? 4 : 9;
                lua_createtable(L, count, 0);
                for (int i = 0; i < count; ++i)
                {
                    lua_pushnumber(L, values[i]);
                    lua_rawseti(L, -2, i + 1);
                }
                break;
            }
            case VertexAttribute::VECTOR_TYPE_MAT4:
            {
                qeVMath::Vector4 columns[4];
                // Four consecutive floats form one column, so column 1 is made of values[4] to
                // values[7].
                for (uint32_t c = 0; c < 4; ++c)
                    columns[c] = qeVMath::Vector4(values[c * 4], values[c * 4 + 1], values[c * 4 + 2], values[c * 4 + 3]);
                qeScript::PushMatrix4(L, MatrixFromColumns(columns));
                break;
            }
            default:
                // A shape read from a file that no attribute has.
                lua_pushnil(L);
                break;
        }
    }

    void PushVertexAttributeValue(lua_State* L, const VertexAttribute& attribute, const uint8_t* values, uint32_t size)
    {
        // Null selects the values held by the attribute itself, and size is then replaced along
        // with the pointer.
        if (!values)
            qeGraphics::GetAttributeValues(attribute, &values, &size);
        // Sixteen floats are what the largest shape, a mat4, needs in PushAttributeFloats.
        float floats[16];
        ReadAttributeFloats(values, size, attribute.m_DataType, attribute.m_ElementCount, floats);
        PushAttributeFloats(L, attribute.m_VectorType, floats);
    }

    // ------------------------------------------------------------------ tables in

    static int RaiseWrongType(lua_State* L, const char* key, const char* expected, int index)
    {
        return qeScript::RaiseError(L, "Wrong type for table attribute '%s'. Expected %s, got %s", key, expected, luaL_typename(L, index));
    }

    // Reads the number on top of the stack and leaves it there for the caller to pop; the key
    // serves the error text only. A number that does not fit between min and max raises and is not
    // clamped.
    int64_t CheckIntegerField(lua_State* L, const char* key, int64_t min, int64_t max)
    {
        int64_t value = 0;
        if (!qeScript::NumberToInteger(lua_tonumber(L, -1), min, max, &value))
            qeScript::RaiseError(L, "Wrong type for table attribute '%s'. Expected %s, got %s", key, "integer", lua_tostring(L, -1));
        return value;
    }

    // table[key] on top of the stack; false (nothing pushed) when absent or nil.
    static bool PushField(lua_State* L, const char* key)
    {
        // Reads from the table at index -1, so that table must be on top. After a true result the
        // caller has to pop the value before it asks for the next field.
        lua_getfield(L, -1, key);
        if (lua_isnil(L, -1))
        {
            lua_pop(L, 1);
            return false;
        }
        return true;
    }

    // Reads every field before writing any, so a bad one changes nothing.
    void ReadSamplerSettings(lua_State* L, int32_t* u_wrap, int32_t* v_wrap, int32_t* w_wrap, int32_t* min_filter, int32_t* mag_filter,
                             float* max_anisotropy)
    {
        // The positions matter: keys 0 to 4 match the order of the integers array below, and key 5
        // is the one setting kept as a float.
        const char* const keys[6] = { "u_wrap", "v_wrap", "w_wrap", "min_filter", "mag_filter", "max_anisotropy" };
        int32_t read[5] = {};
        double anisotropy = 0.0;
        bool present[6] = {};
        for (uint32_t i = 0; i < 6; ++i)
        {
            present[i] = PushField(L, keys[i]);
            if (!present[i])
                continue;
            // The type is compared exactly, so a string such as "1" is refused although Lua could
            // convert it.
            if (lua_type(L, -1) != LUA_TNUMBER)
                RaiseWrongType(L, keys[i], "number", -1);
            if (i < 5)
                read[i] = (int32_t)CheckIntegerField(L, keys[i], INT32_MIN, INT32_MAX);
            else
                anisotropy = lua_tonumber(L, -1);
            lua_pop(L, 1);
        }
        int32_t* integers[5] = { u_wrap, v_wrap, w_wrap, min_filter, mag_filter };
        for (uint32_t i = 0; i < 5; ++i)
        {
            // A setting that is absent keeps what the caller put in. For { min_filter = 1 } only
            // present[3] is true, and only *min_filter is written.
            if (present[i])
                *integers[i] = read[i];
        }
        if (present[5])
            *max_anisotropy = (float)anisotropy;
    }

    // Vector4 slots one value takes: 4 for a matrix4, else 1; 0 for a
    // value that is none of the four kinds.
    static uint32_t ConstantSlots(lua_State* L, int index)
    {
        // The counts given here must match what WriteConstantValue writes, because ReadConstant
        // sizes its array by them and the writing has no bounds check.
        if (qeScript::IsMatrix4(L, index))
            return 4;
        if (qeScript::IsVector4(L, index) || qeScript::IsVector3(L, index) || lua_type(L, index) == LUA_TNUMBER)
            return 1;
        return 0;
    }

    // Writes one value at out and returns the next free slot, 4 further for a matrix4 and 1 for
    // the others. A vector3 gets a w of 0, and the number 2.5 becomes (2.5, 0, 0, 0). The last
    // branch can assume a number because ConstantSlots has refused all other kinds.
    static qeVMath::Vector4* WriteConstantValue(lua_State* L, int index, qeVMath::Vector4* out)
    {
        if (qeScript::IsVector4(L, index))
        {
            *out++ = *qeScript::ToVector4(L, index);
        }
        else if (qeScript::IsVector3(L, index))
        {
            const qeVMath::Vector3* v = qeScript::ToVector3(L, index);
            *out++ = qeVMath::Vector4(v->x, v->y, v->z, 0.0f);
        }
        else if (qeScript::IsMatrix4(L, index))
        {
            const qeVMath::Matrix4* m = qeScript::ToMatrix4(L, index);
            for (uint32_t c = 0; c < 4; ++c)
                *out++ = m->m_Col[c];
        }
        else
        {
            *out++ = qeVMath::Vector4((float)lua_tonumber(L, index), 0.0f, 0.0f, 0.0f);
        }
        return out;
    }

    void ReadConstant(lua_State* L, int32_t* in_out_type, qeArray<qeVMath::Vector4>& out_values)
    {
        // The type is kept in a local until all of the table has been read. If a field is bad, the
        // error leaves both the caller's type and its values as they were.
        int32_t type = *in_out_type;
        bool has_type = PushField(L, "type");
        if (has_type)
        {
            if (lua_type(L, -1) != LUA_TNUMBER)
                RaiseWrongType(L, "type", "number", -1);
            type = (int32_t)CheckIntegerField(L, "type", INT32_MIN, INT32_MAX);
            lua_pop(L, 1);
        }
        // A table without "value" changes the type at most. The array is not touched, so it keeps
        // what the caller had in it.
        if (!PushField(L, "value"))
        {
            *in_out_type = type;
            return;
        }

        // First every entry is checked and counted, then the values written.
        uint32_t count = 0;
        bool table = lua_istable(L, -1);
        if (table)
        {
            lua_pushnil(L);
            // Visits every key of the table, not just 1 to n. lua_next needs the last key on top
            // to go on, so each turn pops the value alone.
            while (lua_next(L, -2) != 0)
            {
                uint32_t slots = ConstantSlots(L, -1);
                if (slots == 0)
                    RaiseWrongType(L, "value", "number", -1);
                // A list of a vector4 and a matrix4 counts 1 + 4 = 5 slots.
                count += slots;
                lua_pop(L, 1);
            }
        }
        else
        {
            count = ConstantSlots(L, -1);
            if (count == 0)
                RaiseWrongType(L, "value", "number", -1);
        }

        // Sized once, before Begin is called: out is a plain pointer into the array, and a later
        // growth could leave it dangling.
        out_values.EnsureSize(count);
        qeVMath::Vector4* out = out_values.Begin();
        if (table)
        {
            lua_pushnil(L);
            // The table has not changed since the first walk, so this one meets the same entries
            // and fills just the slots that were counted.
            while (lua_next(L, -2) != 0)
            {
                out = WriteConstantValue(L, -1, out);
                lua_pop(L, 1);
            }
        }
        else
        {
            WriteConstantValue(L, -1, out);
        }
        // Takes the "value" field off again, so the caller's table is on top as it was on entry.
        lua_pop(L, 1);
        *in_out_type = type;
    }
}
