// The "material" Lua module and the "ScriptMaterial" extension, and the
// steps it shares with the "compute" module: sampler, constant and texture
// tables of a program and its resource record, read and changed by scripts.
#include "script_program_private.h"

#include <qesdk/extension/extension.h>
#include <qesdk/gamesys/script_helpers.h>
#include <qesdk/gamesys/script_material.h>
#include <qesdk/gamesys/texture.h>
#include <qesdk/graphics/graphics_vertices.h>
#include <qesdk/script/script.h>
#include <qesdk/script/script_hash.h>
#include <qesdk/script/script_vmath.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/hash.h>

#include <string.h>

namespace qeGameSystem
{
    using qeGraphics::VertexAttribute;

    // Reused by set_constants of both modules (scripts run on one thread);
    // freed with the program.
    static qeArray<qeVMath::Vector4> g_ConstantScratch;

    // ------------------------------------------------------------------ shared getters

    void PushProgramSamplers(lua_State* L, const ScriptProgramOps& ops, void* program, bool consecutive)
    {
        // Asks for every unit below the limit and leaves out those without a sampler. With
        // samplers at units 0 and 2 the keys are 1 and 3, or 1 and 2 when consecutive is set,
        // which gives Lua a list without holes.
        lua_newtable(L);
        int key = 1;
        for (uint32_t unit = 0; unit < MAX_MATERIAL_TEXTURE_COUNT; ++unit)
        {
            qeRender::SamplerInfo info;
            if (!ops.m_GetSampler(program, unit, &info))
                continue;
            lua_newtable(L);
            PushSamplerInfo(L, info);
            // lua_rawseti pops the inner table, so the result table is back on top for the next
            // unit.
            lua_rawseti(L, -2, consecutive ? key++ : (int)unit + 1);
        }
    }

    // Goes from index to name hash and from hash to constant. An index that fails either step is
    // left out and leaves a gap in the keys unless consecutive is set.
    void PushProgramConstants(lua_State* L, const ScriptProgramOps& ops, void* program, bool consecutive)
    {
        lua_newtable(L);
        int key = 1;
        uint32_t count = ops.m_ConstantCount(program);
        for (uint32_t i = 0; i < count; ++i)
        {
            uint64_t name_hash = 0;
            qeRender::HConstant constant = 0;
            if (!ops.m_ConstantNameHash(program, i, &name_hash) || !ops.m_GetConstant(program, name_hash, &constant))
                continue;
            lua_newtable(L);
            PushConstant(L, constant);
            lua_rawseti(L, -2, consecutive ? key++ : (int)i + 1);
        }
    }

    void PushProgramTextures(lua_State* L, const TextureSlots& slots, qeGraphics::HContext context, bool consecutive)
    {
        lua_newtable(L);
        int key = 1;
        uint32_t count = *slots.m_TextureCount;
        for (uint32_t unit = 0; unit < count && unit < MAX_MATERIAL_TEXTURE_COUNT; ++unit)
        {
            TextureResource* texture = slots.m_Textures[unit];
            // A slot can be empty, and a texture resource can lack its graphics texture; neither
            // has anything to describe.
            if (!texture || !texture->m_Texture)
                continue;
            lua_newtable(L);
            // The path comes from the slot, where SetProgramTextures stores it when a script binds
            // a texture.
            PushTextureInfo(L, context, texture->m_Texture, slots.m_TexturePaths[unit]);
            lua_rawseti(L, -2, consecutive ? key++ : (int)unit + 1);
        }
    }

    // ------------------------------------------------------------------ shared setters

    static const int SETTINGS = 2;   // the settings table of every setter

    // The unit of the named sampler, below `unit_limit`; raises the module's
    // "not found" error otherwise.
    static uint32_t CheckSampler(lua_State* L, const ScriptProgramOps& ops, void* program, uint64_t name_hash, uint32_t unit_limit,
                                 qeRender::SamplerInfo* out_info)
    {
        // A negative unit means the program has no sampler of that name. The limit protects
        // callers that use the unit as an array index: SetProgramTextures passes the slot count,
        // while SetProgramSamplers indexes nothing and passes the largest uint32_t.
        int32_t unit = ops.m_FindSampler(program, name_hash);
        if (unit < 0 || (uint32_t)unit >= unit_limit || !ops.m_GetSampler(program, (uint32_t)unit, out_info))
            qeScript::RaiseError(L, ops.m_SamplerNotFound, qeHashReverseSafe64(name_hash));
        return (uint32_t)unit;
    }

    // Changes the samplers named by the keys of the settings table. Entries take effect one at a
    // time, so an error in one leaves those visited before it applied, and lua_next promises no
    // particular order.
    void SetProgramSamplers(lua_State* L, const ScriptProgramOps& ops, void* program, ProgramSettings* settings)
    {
        luaL_checktype(L, SETTINGS, LUA_TTABLE);
        lua_pushnil(L);
        while (lua_next(L, SETTINGS) != 0)
        {
            // The key sits at -2 and its settings at -1. lua_next needs the unchanged key back on
            // top, which is why each turn pops the value alone.
            uint64_t name_hash = qeScript::CheckHashOrString(L, -2);
            qeRender::SamplerInfo info;
            uint32_t unit = CheckSampler(L, ops, program, name_hash, 0xFFFFFFFF, &info);
            luaL_checktype(L, -1, LUA_TTABLE);
            // Starting from the sampler's current state means that whatever ReadSamplerSettings
            // does not write keeps its value when the whole set is applied.
            int32_t u = info.m_UWrap, v = info.m_VWrap, w = info.m_WWrap, min = info.m_MinFilter, mag = info.m_MagFilter;
            float anisotropy = info.m_MaxAnisotropy;
            ReadSamplerSettings(L, &u, &v, &w, &min, &mag, &anisotropy);
            SamplerSettings sampler = { (qeGraphics::TextureWrap)u, (qeGraphics::TextureWrap)v, (qeGraphics::TextureWrap)w,
                                        (qeGraphics::TextureFilter)min, (qeGraphics::TextureFilter)mag, anisotropy };
            ops.m_SetSampler(program, name_hash, unit, sampler.m_WrapU, sampler.m_WrapV, sampler.m_WrapW, sampler.m_MinFilter,
                             sampler.m_MagFilter, sampler.m_MaxAnisotropy);
            // The live program has the change by now; this also notes it in the resource's
            // settings.
            RememberScriptSampler(settings, name_hash, sampler);
            lua_pop(L, 1);
        }
    }

    // Changes values, type or both for each named constant. As with samplers, an error part way
    // through leaves earlier entries applied.
    void SetProgramConstants(lua_State* L, const ScriptProgramOps& ops, void* program, ProgramSettings* settings)
    {
        luaL_checktype(L, SETTINGS, LUA_TTABLE);
        lua_pushnil(L);
        while (lua_next(L, SETTINGS) != 0)
        {
            uint64_t name_hash = qeScript::CheckHashOrString(L, -2);
            qeRender::HConstant constant = 0;
            if (!ops.m_GetConstant(program, name_hash, &constant))
                qeScript::RaiseError(L, ops.m_ConstantNotFound, qeHashReverseSafe64(name_hash));
            luaL_checktype(L, -1, LUA_TTABLE);
            int32_t current = (int32_t)qeRender::GetConstantType(constant);
            // Starts as the current type, so the comparison below sees a difference only if
            // ReadConstant changed it.
            int32_t type = current;
            // Empties the scratch array for this constant, so values of the previous one are not
            // sent again.
            g_ConstantScratch.SetSize(0);
            ReadConstant(L, &type, g_ConstantScratch);
            // Values and type are applied separately: an entry that yields no values leaves the
            // present ones in place and can still change the type.
            if (!g_ConstantScratch.Empty())
                ops.m_SetConstant(program, name_hash, g_ConstantScratch.Begin(), g_ConstantScratch.Size());
            if (type != current)
                ops.m_SetConstantType(program, name_hash, (uint32_t)type);
            RememberScriptConstant(settings, *ops.m_Target, program, name_hash, constant);
            lua_pop(L, 1);
        }
    }

    // Sampler records keep the device's own texture kinds 7 to 10 beside the
    // plain ones; a texture resource is always of a plain kind.
    static qeGraphics::TextureType PlainSamplerType(qeGraphics::TextureType type)
    {
        // Maps both kinds onto one so they can be compared: a sampler recorded as 9 accepts a 3D
        // texture, and one recorded as 8 a 2D array. Other types pass through unchanged.
        switch ((uint32_t)type)
        {
        case 7:  return qeGraphics::TEXTURE_TYPE_2D;
        case 8:  return qeGraphics::TEXTURE_TYPE_2D_ARRAY;
        case 9:  return qeGraphics::TEXTURE_TYPE_3D;
        case 10: return qeGraphics::TEXTURE_TYPE_CUBE_MAP;
        default: return type;
        }
    }

    // Binds a texture resource to each named sampler. Sampler, path and type are checked before
    // the slot is written, so a failing entry leaves its own slot as it was, while entries handled
    // earlier stay bound.
    void SetProgramTextures(lua_State* L, const ScriptProgramOps& ops, void* program, const TextureSlots& slots,
                            qeResource::HFactory factory)
    {
        luaL_checktype(L, SETTINGS, LUA_TTABLE);
        lua_pushnil(L);
        while (lua_next(L, SETTINGS) != 0)
        {
            uint64_t name_hash = qeScript::CheckHashOrString(L, -2);
            qeRender::SamplerInfo info;
            // The unit indexes the slot arrays below, hence the limit.
            uint32_t unit = CheckSampler(L, ops, program, name_hash, MAX_MATERIAL_TEXTURE_COUNT, &info);
            uint64_t path_hash = qeScript::CheckHashOrString(L, -1);
            TextureResource* texture = (TextureResource*)CheckResourceOfType(L, factory, path_hash, "texturec");
            qeGraphics::TextureType texture_type = (qeGraphics::TextureType)texture->m_TextureType;
            // Both names in the mismatch error come from plain types, so the message shows the
            // kind of texture the sampler would accept.
            qeGraphics::TextureType sampler_type = PlainSamplerType(info.m_Type);
            if (texture_type != sampler_type)
                qeScript::RaiseError(L, "Texture type mismatch. Can't bind a %s texture to a %s sampler",
                                     qeGraphics::TextureTypeToString(texture_type), qeGraphics::TextureTypeToString(sampler_type));

            slots.m_TexturePaths[unit] = path_hash;
            slots.m_SamplerNames[unit] = name_hash;
            // Binding the same texture again leaves its reference count alone; the slot holds one
            // reference however often it is set.
            if (slots.m_Textures[unit] != texture)
            {
                // The new reference first: the old one may be the last.
                qeResource::IncRef(factory, texture);
                if (slots.m_Textures[unit])
                    qeResource::Release(factory, slots.m_Textures[unit]);
                slots.m_Textures[unit] = texture;
            }

            uint32_t count = 0;
            for (uint32_t i = 0; i < MAX_MATERIAL_TEXTURE_COUNT; ++i)
            {
                if (slots.m_SamplerNames[i] != 0 && ops.m_FindSampler(program, slots.m_SamplerNames[i]) >= 0)
                    ++count;
            }
            *slots.m_TextureCount = count;
            lua_pop(L, 1);
        }
    }

    // ------------------------------------------------------------------ "material"

    static qeResource::HFactory g_MaterialFactory = 0;

    // This and the wrappers after it give the render calls the void* signatures of
    // ScriptProgramOps, so the shared functions work without knowing HMaterial. The casts are
    // unchecked: the program passed along with MATERIAL_OPS must be an HMaterial.
    static int32_t FindMaterialSampler(void* program, uint64_t name_hash)
    {
        return qeRender::GetMaterialSamplerUnit((qeRender::HMaterial)program, name_hash);
    }
    static bool GetMaterialSampler(void* program, uint32_t unit, qeRender::SamplerInfo* out_info)
    {
        return qeRender::GetMaterialSamplerInfo((qeRender::HMaterial)program, unit, out_info);
    }
    static bool SetMaterialSampler(void* program, uint64_t name_hash, uint32_t unit, qeGraphics::TextureWrap u, qeGraphics::TextureWrap v,
                                   qeGraphics::TextureWrap w, qeGraphics::TextureFilter min, qeGraphics::TextureFilter mag, float anisotropy)
    {
        return qeRender::SetMaterialSampler((qeRender::HMaterial)program, name_hash, unit, u, v, w, min, mag, anisotropy);
    }
    static uint32_t MaterialConstantCount(void* program)
    {
        return qeRender::GetMaterialConstantCount((qeRender::HMaterial)program);
    }
    static bool MaterialConstantNameHash(void* program, uint32_t index, uint64_t* out_name_hash)
    {
        return qeRender::GetMaterialConstantNameHash((qeRender::HMaterial)program, index, out_name_hash);
    }
    static bool GetMaterialConstant(void* program, uint64_t name_hash, qeRender::HConstant* out_constant)
    {
        return qeRender::GetMaterialConstant((qeRender::HMaterial)program, name_hash, out_constant);
    }
    static void SetMaterialConstant(void* program, uint64_t name_hash, const qeVMath::Vector4* values, uint32_t count)
    {
        qeRender::SetMaterialConstant((qeRender::HMaterial)program, name_hash, values, count);
    }
    static void SetMaterialConstantType(void* program, uint64_t name_hash, uint32_t type)
    {
        qeRender::SetMaterialConstantType((qeRender::HMaterial)program, name_hash, type);
    }

    // Filled by position, so the order has to follow the members of ScriptProgramOps. The two
    // messages are formats that take the sampler or constant name.
    static const ScriptProgramOps MATERIAL_OPS = {
        "Material sampler '%s' not found", "Material constant '%s' not found",
        FindMaterialSampler, GetMaterialSampler, SetMaterialSampler, MaterialConstantCount, MaterialConstantNameHash,
        GetMaterialConstant, SetMaterialConstant, SetMaterialConstantType, &MATERIAL_TARGET,
    };

    // Finds the material resource named by the first argument. The factory is 0 before
    // registration and after finalization, and a call at such a time raises an error instead of
    // searching.
    static MaterialResource* CheckMaterial(lua_State* L)
    {
        if (!g_MaterialFactory)
            qeScript::RaiseError(L, "The material module is not initialised");
        uint64_t path_hash = qeScript::CheckHashOrString(L, 1);
        return (MaterialResource*)CheckResourceOfType(L, g_MaterialFactory, path_hash, "materialc");
    }


    // Builds a list with one table per attribute, keyed from 1 in the material's order. The field
    // names are those Material_SetVertexAttributes reads, so an entry has the shape that function
    // expects.
    static int Material_GetVertexAttributes(lua_State* L)
    {
        qeRender::HMaterial material = CheckMaterial(L)->m_Material;
        const VertexAttribute* attributes = 0;
        uint32_t count = 0;
        qeRender::GetMaterialAttributes(material, &attributes, &count);
        bool local = qeRender::GetMaterialVertexSpace(material) == 1;
        // Reserves the list part at once, since the number of entries is known.
        lua_createtable(L, (int)count, 0);
        for (uint32_t i = 0; i < count; ++i)
        {
            const VertexAttribute& attribute = attributes[i];
            lua_newtable(L);
            qeScript::PushHash(L, attribute.m_NameHash);
            lua_setfield(L, -2, "name");
            PushVertexAttributeValue(L, attribute, 0, 0);
            lua_setfield(L, -2, "value");
            lua_pushboolean(L, attribute.m_Normalize != 0);
            lua_setfield(L, -2, "normalize");
            lua_pushinteger(L, attribute.m_DataType);
            lua_setfield(L, -2, "data_type");
            uint32_t space = attribute.m_CoordinateSpace;
            // Scripts get the space that applies, not the default marker: an attribute left at
            // default reports local or world according to the material's vertex space.
            if (space == qeGraphics::COORDINATE_SPACE_DEFAULT)
                space = local ? qeGraphics::COORDINATE_SPACE_LOCAL : qeGraphics::COORDINATE_SPACE_WORLD;
            lua_pushinteger(L, space);
            lua_setfield(L, -2, "coordinate_space");
            lua_pushinteger(L, attribute.m_SemanticType);
            lua_setfield(L, -2, "semantic_type");
            lua_rawseti(L, -2, (int)i + 1);
        }
        return 1;
    }

    // Keys are unit + 1 and not a running count, so a material whose one sampler sits at unit 2
    // returns a table with just key 3. Scripts should walk it with pairs.
    static int Material_GetSamplers(lua_State* L)
    {
        PushProgramSamplers(L, MATERIAL_OPS, CheckMaterial(L)->m_Material, false);
        return 1;
    }

    // Keys are the constant's index + 1, with a gap where a constant could not be read.
    static int Material_GetConstants(lua_State* L)
    {
        PushProgramConstants(L, MATERIAL_OPS, CheckMaterial(L)->m_Material, false);
        return 1;
    }

    static int Material_GetTextures(lua_State* L)
    {
        MaterialResource* resource = CheckMaterial(L);
        // Describing a texture takes the graphics context, which is reached through the material's
        // render context.
        qeGraphics::HContext context = qeRender::GetGraphicsContext(qeRender::GetMaterialRenderContext(resource->m_Material));
        PushProgramTextures(L, SlotsOf(resource), context, false);
        return 1;
    }

    // Passes both the live material, which takes the change, and the resource's settings, where it
    // is noted.
    static int Material_SetSamplers(lua_State* L)
    {
        MaterialResource* resource = CheckMaterial(L);
        SetProgramSamplers(L, MATERIAL_OPS, resource->m_Material, resource->m_Settings);
        return 0;
    }

    static int Material_SetConstants(lua_State* L)
    {
        MaterialResource* resource = CheckMaterial(L);
        SetProgramConstants(L, MATERIAL_OPS, resource->m_Material, resource->m_Settings);
        return 0;
    }

    // The factory that looks up the textures also has to count their references, so the one stored
    // at registration is handed on.
    static int Material_SetTextures(lua_State* L)
    {
        MaterialResource* resource = CheckMaterial(L);
        SetProgramTextures(L, MATERIAL_OPS, resource->m_Material, SlotsOf(resource), g_MaterialFactory);
        return 0;
    }

    // Enough for a 4x4 matrix, the largest value accepted.
    static const uint32_t MAX_ATTRIBUTE_VALUES = 16;

    // The "value" of an attribute's settings (on top of the stack) as floats;
    // the count of values, 0 when "value" is absent.
    static uint32_t ReadAttributeValue(lua_State* L, uint64_t name_hash, uint32_t current_vector_type, float values[MAX_ATTRIBUTE_VALUES],
                                       uint32_t* out_vector_type)
    {
        // An absent "value" returns 0, which tells the caller to keep the current values; this
        // differs from a number 0, which returns a count of 1.
        lua_getfield(L, -1, "value");
        uint32_t count = 0;
        if (lua_isnil(L, -1))
        {
            lua_pop(L, 1);
            return 0;
        }
        // The vector and matrix tests come before the plain-number branch, which would otherwise
        // take these userdata values and turn them into 0.
        if (qeScript::IsVector4(L, -1))
        {
            const qeVMath::Vector4* v = qeScript::ToVector4(L, -1);
            values[0] = v->x; values[1] = v->y; values[2] = v->z; values[3] = v->w;
            count = 4;
            *out_vector_type = VertexAttribute::VECTOR_TYPE_VEC4;
        }
        else if (qeScript::IsVector3(L, -1))
        {
            const qeVMath::Vector3* v = qeScript::ToVector3(L, -1);
            values[0] = v->x; values[1] = v->y; values[2] = v->z;
            count = 3;
            *out_vector_type = VertexAttribute::VECTOR_TYPE_VEC3;
        }
        else if (qeScript::IsMatrix4(L, -1))
        {
            const qeVMath::Matrix4* m = qeScript::ToMatrix4(L, -1);
            for (uint32_t c = 0; c < 4; ++c)
            {
                const qeVMath::Vector4& col = m->m_Col[c];
                // Stores the matrix column by column: the y of column 1 lands in values[5].
                values[c * 4 + 0] = col.x; values[c * 4 + 1] = col.y; values[c * 4 + 2] = col.z; values[c * 4 + 3] = col.w;
            }
            count = 16;
            *out_vector_type = VertexAttribute::VECTOR_TYPE_MAT4;
        }
        else if (!lua_istable(L, -1))
        {
            // lua_tonumber gives 0 for what it cannot convert, so a boolean becomes the scalar 0
            // and raises no error.
            values[0] = (float)lua_tonumber(L, -1);
            count = 1;
            *out_vector_type = VertexAttribute::VECTOR_TYPE_SCALAR;
        }
        else
        {
            size_t length = lua_objlen(L, -1);
            // Tested before any element is copied, because values has room for no more than this.
            if (length > MAX_ATTRIBUTE_VALUES)
                qeScript::RaiseError(L, "Too many values in vertex attribute '%s'", qeHashReverseSafe64(name_hash));
            // The number of elements picks the shape: 3 gives a VEC3 and 9 a MAT3. An empty table,
            // or a length such as 5, matches no shape and raises an error.
            switch (length)
            {
            case 1:  *out_vector_type = VertexAttribute::VECTOR_TYPE_SCALAR; break;
            case 2:  *out_vector_type = VertexAttribute::VECTOR_TYPE_VEC2; break;
            case 3:  *out_vector_type = VertexAttribute::VECTOR_TYPE_VEC3; break;
            // Four numbers fit both a VEC4 and a 2x2 matrix, so the attribute's current type
            // decides. The Vector4 branch above makes no such choice and reports VEC4.
            case 4:
                *out_vector_type = current_vector_type == VertexAttribute::VECTOR_TYPE_MAT2 ? VertexAttribute::VECTOR_TYPE_MAT2
                                                                                           : VertexAttribute::VECTOR_TYPE_VEC4;
                break;
            case 9:  *out_vector_type = VertexAttribute::VECTOR_TYPE_MAT3; break;
            case 16: *out_vector_type = VertexAttribute::VECTOR_TYPE_MAT4; break;
            default:
                qeScript::RaiseError(L, "Unsupported number of values in vertex attribute '%s'", qeHashReverseSafe64(name_hash));
            }
            for (uint32_t i = 0; i < length; ++i)
            {
                // Lua lists start at 1, so element i + 1 goes to values[i].
                lua_rawgeti(L, -1, (int)i + 1);
                values[i] = (float)lua_tonumber(L, -1);
                lua_pop(L, 1);
            }
            count = (uint32_t)length;
        }
        lua_pop(L, 1);
        return count;
    }

    // Replaces *out with the settings' number at `key` when present (0 for a
    // value that is not a number).
    static void ReadOptionalNumber(lua_State* L, const char* key, uint32_t* out)
    {
        // The lookup pushes nil for a missing key, so the pop is needed on both paths to bring the
        // settings table back to the top.
        lua_getfield(L, -1, key);
        if (!lua_isnil(L, -1))
            *out = (uint32_t)lua_tointeger(L, -1);
        lua_pop(L, 1);
    }

    // Accepts a map from attribute name to settings, or a list whose entries carry a "name". Each
    // attribute is described in full, starting from its present state, so settings left out keep
    // their values. Attributes are applied one by one, and an error leaves earlier ones changed.
    static int Material_SetVertexAttributes(lua_State* L)
    {
        qeRender::HMaterial material = CheckMaterial(L)->m_Material;
        luaL_checktype(L, SETTINGS, LUA_TTABLE);
        lua_pushnil(L);
        while (lua_next(L, SETTINGS) != 0)
        {
            uint64_t name_hash;
            // Tests the actual type of the key, since lua_isnumber would also accept a name made
            // of digits and take it for a list position.
            if (lua_type(L, -2) == LUA_TNUMBER)
            {
                // The list form indexes the entry for its name right away and cannot wait for the
                // table check further down.
                luaL_checktype(L, -1, LUA_TTABLE);
                lua_getfield(L, -1, "name");
                name_hash = qeScript::CheckHashOrString(L, -1);
                // Puts the settings table back on top, where the reads below expect it at -1.
                lua_pop(L, 1);
            }
            else
            {
                name_hash = qeScript::CheckHashOrString(L, -2);
            }
            qeRender::MaterialAttributeInfo info;
            if (!qeRender::GetMaterialAttributeInfo(material, name_hash, &info) || !info.m_Attribute)
                qeScript::RaiseError(L, "Material attribute '%s' not found", qeHashReverseSafe64(name_hash));
            const VertexAttribute& attribute = *info.m_Attribute;

            qeRender::MaterialAttributeDesc desc;
            memset(&desc, 0, sizeof(desc));
            // The description replaces the whole attribute, so fields no setting can change, such
            // as the step function, are copied as well.
            desc.m_NameHash = attribute.m_NameHash;
            desc.m_SemanticType = attribute.m_SemanticType;
            desc.m_DataType = attribute.m_DataType;
            desc.m_VectorType = attribute.m_VectorType;
            desc.m_StepFunction = attribute.m_StepFunction;
            desc.m_CoordinateSpace = attribute.m_CoordinateSpace;
            desc.m_ElementCount = attribute.m_ElementCount;
            desc.m_Normalize = attribute.m_Normalize != 0;

            luaL_checktype(L, -1, LUA_TTABLE);
            float values[MAX_ATTRIBUTE_VALUES] = {};
            // Starts as the current shape and is used further down only when new values were
            // given.
            uint32_t vector_type = attribute.m_VectorType;
            uint32_t value_count = ReadAttributeValue(L, name_hash, attribute.m_VectorType, values, &vector_type);

            lua_getfield(L, -1, "normalize");
            if (!lua_isnil(L, -1))
                desc.m_Normalize = lua_toboolean(L, -1) != 0;
            lua_pop(L, 1);
            // Saved before the next line can overwrite it, because the current bytes must be read
            // in the type they were stored in.
            uint32_t old_data_type = desc.m_DataType;
            ReadOptionalNumber(L, "data_type", &desc.m_DataType);
            ReadOptionalNumber(L, "coordinate_space", &desc.m_CoordinateSpace);
            ReadOptionalNumber(L, "semantic_type", &desc.m_SemanticType);

            // Without new values the current ones are kept, converted when the
            // data type changed, so the attribute never reads bytes of another type.
            if (value_count == 0)
            {
                // Values held by the material take precedence over those in the attribute itself.
                const uint8_t* current = info.m_Values ? info.m_Values : (const uint8_t*)attribute.m_Values;
                uint32_t element_size = qeGraphics::GetDataTypeSize(old_data_type);
                value_count = desc.m_ElementCount <= MAX_ATTRIBUTE_VALUES ? desc.m_ElementCount : MAX_ATTRIBUTE_VALUES;
                // Decodes with the old type; the loop below encodes with the new one. Going from a
                // 1-byte type to float, element 2 is read at offset 2 and written at offset 8.
                // Without stored values, or with a type of size 0, the result is 0.
                for (uint32_t i = 0; i < value_count; ++i)
                    values[i] = current && element_size ? qeGraphics::LoadDataTypeAsFloat(old_data_type, current + i * element_size) : 0.0f;
            }
            else
            {
                // New values bring their own shape: three numbers given to a VEC4 attribute make
                // it a VEC3 with three elements.
                desc.m_VectorType = vector_type;
            }
            desc.m_ElementCount = value_count;

            // Room for 16 values of up to 4 bytes each, 64 bytes in all.
            uint8_t bytes[MAX_ATTRIBUTE_VALUES * 4];
            uint8_t* write = bytes;
            // Each store returns the place for the next value, so three values of a 2-byte type
            // move write on by 6. A null return ends the loop, and the size below is then 0.
            for (uint32_t i = 0; i < value_count && write; ++i)
                write = qeGraphics::StoreFloatAsDataType(write, values[i], desc.m_DataType);
            // Points into this turn's stack array, so the description is usable only until the end
            // of the loop body.
            desc.m_Values = bytes;
            desc.m_ValuesSize = write ? (uint32_t)(write - bytes) : 0;
            qeRender::SetMaterialAttributes(material, &desc, 1);
            lua_pop(L, 1);
        }
        return 0;
    }

    static const luaL_Reg MATERIAL_FUNCTIONS[] = {
        { "get_vertex_attributes", Material_GetVertexAttributes },
        { "get_samplers", Material_GetSamplers },
        { "get_constants", Material_GetConstants },
        { "get_textures", Material_GetTextures },
        { "set_vertex_attributes", Material_SetVertexAttributes },
        { "set_samplers", Material_SetSamplers },
        { "set_constants", Material_SetConstants },
        { "set_textures", Material_SetTextures },
        { 0, 0 },
    };

    // Stores the factory that CheckMaterial depends on, then builds the module table.
    // luaL_register leaves that table on the stack so the constants can be added, and the final
    // pop restores the balance the stack check demands.
    void ScriptMaterialRegister(lua_State* L, qeResource::HFactory factory)
    {
        QE_LUA_STACK_CHECK(L, 0);
        g_MaterialFactory = factory;
        luaL_register(L, "material", MATERIAL_FUNCTIONS);
        // "CONSTANT_TYPE_USER" ... from the render layer's own names.
        for (uint32_t type = 0; type < qeRender::CONSTANT_TYPE_COUNT; ++type)
        {
            lua_pushinteger(L, (lua_Integer)type);
            // Field names come from ConstantTypeToString, so the loop follows CONSTANT_TYPE_COUNT
            // and needs no list of its own here.
            lua_setfield(L, -2, qeRender::ConstantTypeToString((qeRender::ConstantType)type));
        }
        lua_pop(L, 1);
    }

    // Clearing the factory makes later "material" calls raise the "not initialised" error instead
    // of using a factory that may be gone.
    void ScriptMaterialFinalize()
    {
        g_MaterialFactory = 0;
    }

    // Without a Lua state there is nowhere to register the module, so it returns -1 and leaves the
    // factory unset.
    static int32_t InitializeMaterial(qeExtension::InitParams* params)
    {
        if (!params->m_L)
            return -1;
        ScriptMaterialRegister(params->m_L, params->m_Factory);
        return 0;
    }

    static int32_t FinalizeMaterial(qeExtension::InitParams*)
    {
        ScriptMaterialFinalize();
        return 0;
    }

    // Static, so the descriptor handed to AddExtensionDescriptor stays valid for the whole run.
    static qeExtension::DescriptorStorage g_ScriptMaterialExtension;

    void RegisterScriptMaterialExtension()
    {
        // Hooks up the initialize and finalize functions alone; the other callback slots are 0, as
        // this module has no work to do between them.
        qeExtension::AddExtensionDescriptor(&g_ScriptMaterialExtension.m_Descriptor, sizeof(g_ScriptMaterialExtension), "ScriptMaterial",
                                            0, 0, InitializeMaterial, FinalizeMaterial, 0, 0);
    }
}
