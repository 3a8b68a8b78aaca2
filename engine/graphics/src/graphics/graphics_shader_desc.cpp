// Shader descriptions and program reflection, independent of the back end:
// stage selection, the program's copy of the reflection, the resource table
// by set and binding, uniform-buffer layouts and their hashes, and the walks
// over a program's resources.
//
// Reflections come from compiled files, so ValidateShaderReflection checks
// everything the later steps rely on (type indices, acyclic and shallow
// structures, table ranges, sizes that fit their fields) before a back end
// copies one; the copy and the layouts then only assert.
#include <graphics/graphics_private.h>
#include <graphics/graphics_shader_private.h>

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <ylib/dstrings.h>

namespace qeGraphics
{
    // Nesting of structures that a layout follows; deeper reflections are refused.
    static const uint32_t MAX_TYPE_DEPTH = 16;
    // Largest type layout and most leaf members per uniform buffer accepted
    // from a reflection: far beyond any real uniform block, small enough that
    // every offset fits 32 bits and the walks stay short.
    static const uint64_t MAX_TYPE_SIZE = 1u << 24;
    static const uint64_t MAX_LEAF_MEMBERS = 4096;
    // Longest member path the resource walk builds ("block.member.sub").
    static const uint32_t MAX_MEMBER_PATH = 512;

    // Stands in for a missing string wherever text is printed with %s or copied with strdup, since
    // neither accepts null.
    static const char* NonNull(const char* text)
    {
        return text ? text : "";
    }

    // Unlike strdup(NonNull(text)), this keeps null as null, so a resource without an instance
    // name stays distinguishable from one with a name. Freeing the result is harmless in both
    // cases.
    static char* CopyName(const char* text)
    {
        return text ? strdup(text) : 0;
    }

    // ------------------------------------------------------------------
    // Languages and data types

    const char* ShaderLanguageToString(ShaderLanguage language)
    {
        // Indexed by the language's numeric value, so the order of the rows matters. Slot 0 holds
        // no name, which is why the range check below starts at 1.
        static const char* const names[] = {
            0,
            "LANGUAGE_GLSL_SM120",
            "LANGUAGE_GLES_SM100",
            "LANGUAGE_GLES_SM300",
            "LANGUAGE_SPIRV",
            "LANGUAGE_PSSL",
            "LANGUAGE_GLSL_SM430",
            "LANGUAGE_GLSL_SM330",
            "LANGUAGE_WGSL",
        };
        if (language >= 1 && language < sizeof(names) / sizeof(names[0]))
            return names[language];
        return "<unknown ShaderDesc::Language>";
    }

    // Per shader data type: bytes in a buffer layout and the engine Type it
    // stands for (-1 none). Types past the table have size 0 and no Type.
    struct ShaderDataTypeInfo
    {
        uint32_t m_Size;
        int32_t  m_Type;
    };

    // Indexed directly by ShaderDataType: a row's position is its type number, so rows can't be
    // reordered or left out. Rows 15 to 17 have a size but no engine Type, so they take part in
    // layouts while their Type lookup yields -1.
    static const ShaderDataTypeInfo SHADER_DATA_TYPES[] = {
        {  0, -1 },                          // 0
        {  4, TYPE_INT },                    // 1 int
        {  4, TYPE_UNSIGNED_INT },           // 2 uint
        {  4, TYPE_FLOAT },                  // 3 float
        {  8, TYPE_FLOAT_VEC2 },             // 4 vec2
        { 12, TYPE_FLOAT_VEC3 },             // 5 vec3
        { 16, TYPE_FLOAT_VEC4 },             // 6 vec4
        { 16, TYPE_FLOAT_MAT2 },             // 7 mat2
        { 36, TYPE_FLOAT_MAT3 },             // 8 mat3
        { 64, TYPE_FLOAT_MAT4 },             // 9 mat4
        {  0, TYPE_SAMPLER_2D },             // 10
        {  0, TYPE_SAMPLER_3D },             // 11
        {  0, TYPE_SAMPLER_CUBE },           // 12
        {  0, TYPE_SAMPLER_2D_ARRAY },       // 13
        {  0, -1 },                          // 14
        { 16, -1 },                          // 15
        { 36, -1 },                          // 16
        { 64, -1 },                          // 17
        {  0, TYPE_TEXTURE_2D },             // 18
        {  0, -1 },                          // 19
        {  0, -1 },                          // 20
        {  0, -1 },                          // 21
        {  0, TYPE_IMAGE_2D },               // 22
        {  0, TYPE_SAMPLER },                // 23
        {  0, -1 },                          // 24
        {  0, TYPE_TEXTURE_2D_ARRAY },       // 25
        {  0, TYPE_TEXTURE_CUBE },           // 26
        {  0, TYPE_TEXTURE_3D },             // 27
        {  0, -1 },                          // 28
        {  0, -1 },                          // 29
        {  0, TYPE_IMAGE_3D },               // 30
        {  0, TYPE_SAMPLER_3D_ARRAY },       // 31
        {  0, TYPE_TEXTURE_3D_ARRAY },       // 32
    };
    static const uint32_t SHADER_DATA_TYPE_COUNT = sizeof(SHADER_DATA_TYPES) / sizeof(SHADER_DATA_TYPES[0]);

    // Gives -1 both for numbers past the table and for rows without an engine Type, so a caller
    // can't tell the two apart and has to expect -1.
    Type GetGraphicsTypeFromShaderDataType(ShaderDataType shader_type)
    {
        if (shader_type >= SHADER_DATA_TYPE_COUNT)
            return (Type) -1;
        return (Type) SHADER_DATA_TYPES[shader_type].m_Type;
    }

    // A narrower lookup than GetGraphicsTypeFromShaderDataType: it accepts 1 to 10, 12 and 13 and
    // answers -1 for the rest, even where the table holds a Type. Type 11, for instance, gives
    // TYPE_SAMPLER_3D there and -1 here.
    Type GetGraphicsTypeFromBasicShaderDataType(ShaderDataType shader_type)
    {
        if ((shader_type >= 1 && shader_type <= 10) || shader_type == 12 || shader_type == 13)
            return (Type) SHADER_DATA_TYPES[shader_type].m_Type;
        return (Type) -1;
    }

    // Searches the table backwards, from Type to row number. Row 0 is left out of the search
    // because 0 is the answer for a Type that no row holds.
    ShaderDataType GetShaderDataTypeFromGraphicsType(Type type)
    {
        for (uint32_t i = 1; i < SHADER_DATA_TYPE_COUNT; ++i)
        {
            if (SHADER_DATA_TYPES[i].m_Type == (int32_t) type)
                return i;
        }
        return 0;
    }

    // Samplers, textures, images and unknown numbers have size 0, so as members they add no bytes
    // to a layout, though their alignment may still move the offset.
    uint32_t GetShaderDataTypeSize(ShaderDataType shader_type)
    {
        return shader_type < SHADER_DATA_TYPE_COUNT ? SHADER_DATA_TYPES[shader_type].m_Size : 0;
    }

    // Numbers 1 to 3 align to 4 bytes and type 4 to 8. Everything else gets 16, including vec3,
    // the matrices and numbers past the table. A vec3 after a single float therefore starts at 16,
    // not 4, while a float after that vec3 starts at 28, directly behind its 12 bytes.
    static uint32_t GetShaderDataTypeAlignment(ShaderDataType shader_type)
    {
        if (shader_type >= 1 && shader_type <= 3)
            return 4;
        if (shader_type == 4)
            return 8;
        return 16;
    }

    // Division rather than bit masking, so the alignment need not be a power of two. RoundUp(20,
    // 16) is 35 / 16 * 16 = 32. Alignment 0 means no rounding, which FillProgramResourceBindings
    // relies on when it passes 0.
    static inline uint64_t RoundUp(uint64_t value, uint64_t alignment)
    {
        return alignment ? (value + alignment - 1) / alignment * alignment : value;
    }

    // ------------------------------------------------------------------
    // Stage selection

    static bool IsLanguageSupported(HContext context, uint32_t language, uint32_t stage)
    {
        // A device table without this function counts as supporting no language, so stage
        // selection finds nothing instead of calling through null.
        return g_functions.m_IsShaderLanguageSupported && g_functions.m_IsShaderLanguageSupported(context, language, stage);
    }

    // Picks one shader of a stage among those whose language the device accepts. Among ordinary
    // entries the last one wins; a texture-array variant is considered only on a context without
    // texture arrays, and there the first one wins over every ordinary entry. The result points
    // into `desc`, which has to outlive its use; null means that nothing fits.
    const qeGraphicsYDF::Shader* GetShaderForStage(HContext context, const ShaderDesc* desc, ShaderStage stage)
    {
        const bool texture_arrays = (context->m_ContextFeatures & (1u << CONTEXT_FEATURE_TEXTURE_ARRAY)) != 0;
        const qeGraphicsYDF::Shader* selected = 0;
        for (uint32_t i = 0; i < desc->m_Shaders.m_Count; ++i)
        {
            const qeGraphicsYDF::Shader* shader = &desc->m_Shaders[i];
            // Stage and language are tested before the variant flag, so an unsupported variant
            // can't displace a supported ordinary shader.
            if ((uint32_t) shader->m_ShaderType != stage || !IsLanguageSupported(context, (uint32_t) shader->m_Language, stage))
                continue;
            if (shader->m_VariantTextureArray)
            {
                // The fallback exists for contexts without texture arrays; it wins there.
                if (!texture_arrays)
                    return shader;
                // With texture arrays available the variant is not needed, even when it is the
                // only supported entry for the stage.
                continue;
            }
            // No return here: a later ordinary entry replaces this one, and on a context without
            // texture arrays a variant further down the list must still get its chance.
            selected = shader;
        }
        return selected;
    }

    // Looks at the stage alone and ignores language support and variants. That lets
    // GetShaderProgram tell a description with an unusable compute shader from one with no compute
    // shader.
    const qeGraphicsYDF::Shader* GetFirstShaderForStage(const ShaderDesc* desc, ShaderStage stage)
    {
        for (uint32_t i = 0; i < desc->m_Shaders.m_Count; ++i)
        {
            if ((uint32_t) desc->m_Shaders[i].m_ShaderType == stage)
                return &desc->m_Shaders[i];
        }
        return 0;
    }

    // A complete vertex and fragment pair is preferred over a compute shader; half a pair is
    // treated as no pair. On success either the two graphics outputs or the compute output are
    // set, and on failure all three are null. The outputs point into `desc`.
    bool GetShaderProgram(HContext context, const ShaderDesc* desc, const qeGraphicsYDF::Shader** out_vertex, const qeGraphicsYDF::Shader** out_fragment, const qeGraphicsYDF::Shader** out_compute)
    {
        QE_ASSERT(desc && "shader_desc");
        *out_vertex = 0;
        *out_fragment = 0;
        *out_compute = 0;
        const qeGraphicsYDF::Shader* vertex = GetShaderForStage(context, desc, qeGraphicsYDF::SHADER_TYPE_VERTEX);
        const qeGraphicsYDF::Shader* fragment = GetShaderForStage(context, desc, qeGraphicsYDF::SHADER_TYPE_FRAGMENT);
        if (vertex && fragment)
        {
            *out_vertex = vertex;
            *out_fragment = fragment;
            return true;
        }
        // Reached only without a full pair, so a description that holds both kinds yields its
        // compute shader only when the graphics stages can't be used.
        const qeGraphicsYDF::Shader* compute = GetShaderForStage(context, desc, qeGraphicsYDF::SHADER_TYPE_COMPUTE);
        if (compute)
        {
            *out_compute = compute;
            return true;
        }
        // Only refines the log message: the reason is added when the description does hold a
        // compute shader and the context lacks the compute feature bit. In other cases the text
        // after the first sentence stays empty.
        const bool no_compute = GetFirstShaderForStage(desc, qeGraphicsYDF::SHADER_TYPE_COMPUTE) != 0
                             && (context->m_ContextFeatures & (1u << CONTEXT_FEATURE_COMPUTE_SHADER)) == 0;
        qeLogError("Unable to get a valid shader from a ShaderDesc for this context. %s",
                   no_compute ? "Reason: Compute shaders are not supported." : "");
        return false;
    }

    // ------------------------------------------------------------------
    // Validation of a reflection from a file

    static bool Fail(char* buffer, uint32_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // Formats the message and returns false, so a check can report and leave in one statement. A
    // null or zero-sized buffer is accepted and the message is dropped. The attribute sits on the
    // separate declaration above because GCC does not take it on a function definition; it makes
    // the compiler check the arguments against the format.
    static bool Fail(char* buffer, uint32_t size, const char* format, ...)
    {
        if (buffer && size)
        {
            va_list args;
            va_start(args, format);
            qeFormatStringV(buffer, size, format, args);
            va_end(args);
        }
        return false;
    }

    // Only indices into the type list are checked. A basic type number passes whatever its value,
    // since the size and alignment lookups handle numbers past the table. The sign is tested
    // before the cast, because -1 cast to unsigned would otherwise be compared as a huge number.
    static bool ValidateResourceType(const qeGraphicsYDF::ResourceType& type, uint32_t type_count)
    {
        if (!type.m_UseTypeIndex)
            return true;
        return type.m_Type.m_TypeIndex >= 0 && (uint32_t) type.m_Type.m_TypeIndex < type_count;
    }

    // Works in stages that build on each other: type indices are checked first, then the types are
    // ordered, then sizes, depths and leaf counts are computed in that order, and finally the
    // resource lists are checked. Stops at the first problem with false and a message.
    // CreateShaderMeta, LayoutType and WalkMembers index and recurse without such checks, so this
    // has to succeed first.
    bool ValidateShaderReflection(const qeGraphicsYDF::ShaderReflection* reflection, char* error_buffer, uint32_t error_buffer_size)
    {
        const uint32_t type_count = reflection->m_Types.m_Count;

        // Member types in range; then a topological order (members before the
        // types that hold them), which exists exactly when no structure
        // contains itself. Sizes, depths and leaf counts follow that order.
        qeArray<uint32_t> pending;     // per type: members of a structure type not yet ordered
        // Serves as both the work queue and the resulting order. A type enters it once, when its
        // pending count is or becomes 0, so room for type_count entries is enough.
        qeArray<uint32_t> order;
        qeArray<uint64_t> sizes;
        qeArray<uint32_t> depths;
        qeArray<uint64_t> leaves;
        pending.SetCapacity(type_count);
        pending.SetSize(type_count);
        order.SetCapacity(type_count);
        sizes.SetCapacity(type_count);
        // No starting values are relied on in sizes, depths and leaves: the order guarantees that
        // a type's entries are written before a type holding it reads them.
        sizes.SetSize(type_count);
        depths.SetCapacity(type_count);
        depths.SetSize(type_count);
        leaves.SetCapacity(type_count);
        leaves.SetSize(type_count);
        for (uint32_t t = 0; t < type_count; ++t)
        {
            const qeGraphicsYDF::ResourceTypeInfo& info = reflection->m_Types[t];
            pending[t] = 0;
            for (uint32_t m = 0; m < info.m_Members.m_Count; ++m)
            {
                const qeGraphicsYDF::ResourceMember& member = info.m_Members[m];
                // Has to precede the ordering pass, which compares these indices with type
                // numbers, and the size pass, which uses them as array subscripts.
                if (!ValidateResourceType(member.m_Type, type_count))
                    return Fail(error_buffer, error_buffer_size, "Shader reflection type '%s' has a member '%s' with an invalid type index.", NonNull(info.m_Name), NonNull(member.m_Name));
                // Counts members, not distinct types: a structure with two members of type B and
                // one of type C starts at 3. The ordering loop takes off one per matching member,
                // so B lowers it to 1 and C to 0.
                if (member.m_Type.m_UseTypeIndex)
                    pending[t]++;
            }
            // Types built of basic members only, and types without members, depend on nothing and
            // start the order.
            if (pending[t] == 0)
                order.Push(t);
        }
        // Kahn's algorithm with an O(types x members) scan: reflections hold a handful of types.
        for (uint32_t next = 0; next < order.Size(); ++next)
        {
            const uint32_t done = order[next];
            for (uint32_t t = 0; t < type_count; ++t)
            {
                // Already ordered, or queued from the start. Skipping it here keeps a type from
                // being pushed a second time.
                if (pending[t] == 0)
                    continue;
                const qeGraphicsYDF::ResourceTypeInfo& info = reflection->m_Types[t];
                for (uint32_t m = 0; m < info.m_Members.m_Count; ++m)
                {
                    const qeGraphicsYDF::ResourceType& type = info.m_Members[m].m_Type;
                    if (type.m_UseTypeIndex && (uint32_t) type.m_Type.m_TypeIndex == done)
                        pending[t]--;
                }
                if (pending[t] == 0)
                    order.Push(t);
            }
        }
        // A type left out still waits for a member type that never got ordered, so it lies on a
        // cycle or holds a type that does. Recursion over such types in LayoutType or WalkMembers
        // would not end.
        if (order.Size() != type_count)
            return Fail(error_buffer, error_buffer_size, "Shader reflection types contain themselves.");

        for (uint32_t i = 0; i < type_count; ++i)
        {
            const uint32_t t = order[i];
            const qeGraphicsYDF::ResourceTypeInfo& info = reflection->m_Types[t];
            // Kept in 64 bits so that a large element count is caught by the limit below instead
            // of wrapping around. LayoutType later narrows the same sum to 32 bits.
            uint64_t offset = 0;
            uint32_t depth = 1;
            uint64_t leaf_count = 0;
            for (uint32_t m = 0; m < info.m_Members.m_Count; ++m)
            {
                const qeGraphicsYDF::ResourceMember& member = info.m_Members[m];
                uint64_t size;
                if (member.m_Type.m_UseTypeIndex)
                {
                    const uint32_t sub = (uint32_t) member.m_Type.m_Type.m_TypeIndex;
                    size = RoundUp(sizes[sub], 16);
                    // A type with only basic members has depth 1, and a structure is one deeper
                    // than its deepest member: A holding B holding C gives C 1, B 2 and A 3.
                    depth = depths[sub] + 1 > depth ? depths[sub] + 1 : depth;
                    // An array of structures adds its leaves once, whatever its element count,
                    // because WalkMembers also visits such a member once.
                    leaf_count += leaves[sub];
                }
                else
                {
                    size = GetShaderDataTypeSize((uint32_t) member.m_Type.m_Type.m_ShaderType);
                    leaf_count += 1;
                }
                // The same placement rules as in LayoutType. The two must change together: this
                // pass is what establishes that the offsets written there stay within
                // MAX_TYPE_SIZE.
                offset = RoundUp(offset, member.m_Type.m_UseTypeIndex ? 16 : GetShaderDataTypeAlignment((uint32_t) member.m_Type.m_Type.m_ShaderType));
                offset += member.m_ElementCount <= 1 ? size : RoundUp(size, 16) * member.m_ElementCount;
                // Tested after every member, so the running offset is back under the limit before
                // the next member is added to it.
                if (offset > MAX_TYPE_SIZE)
                    return Fail(error_buffer, error_buffer_size, "Shader reflection type '%s' is larger than %u bytes.", NonNull(info.m_Name), (uint32_t) MAX_TYPE_SIZE);
            }
            if (depth > MAX_TYPE_DEPTH)
                return Fail(error_buffer, error_buffer_size, "Shader reflection type '%s' nests more than %u structures.", NonNull(info.m_Name), MAX_TYPE_DEPTH);
            if (leaf_count > MAX_LEAF_MEMBERS)
                return Fail(error_buffer, error_buffer_size, "Shader reflection type '%s' has more than %u members.", NonNull(info.m_Name), (uint32_t) MAX_LEAF_MEMBERS);
            // Rounded to 16 so that a structure holding this type sees the size LayoutType would
            // return.
            sizes[t] = RoundUp(offset, 16);
            depths[t] = depth;
            leaves[t] = leaf_count;
        }

        // The position in this array carries meaning: list_names runs parallel to it, 3 stands for
        // the inputs and 0 for the uniform buffers in the tests below.
        const qeYDF::Repeated<qeGraphicsYDF::ResourceBinding>* lists[] = {
            &reflection->m_UniformBuffers, &reflection->m_StorageBuffers, &reflection->m_Textures, &reflection->m_Inputs,
        };
        const char* list_names[] = { "uniform buffer", "storage buffer", "texture", "input" };
        for (uint32_t l = 0; l < 4; ++l)
        {
            for (uint32_t i = 0; i < lists[l]->m_Count; ++i)
            {
                const qeGraphicsYDF::ResourceBinding& res = (*lists[l])[i];
                if (!ValidateResourceType(res.m_Type, type_count))
                    return Fail(error_buffer, error_buffer_size, "Shader reflection %s '%s' has an invalid type index.", list_names[l], NonNull(res.m_Name));
                // CopyBindings stores the count in 16 bits, so 65536 would become 0 there. A count
                // of 0 passes this check and is copied as 1.
                if (res.m_ElementCount > 0xFFFF)
                    return Fail(error_buffer, error_buffer_size, "Shader reflection %s '%s' has %u elements (at most 65535).", list_names[l], NonNull(res.m_Name), res.m_ElementCount);
                if (l == 3)
                    continue;   // inputs are located by the driver, not by the table
                // Set and binding become subscripts of the program's fixed-size resource table,
                // and FillResourceBindings only asserts their range.
                if (res.m_Set >= MAX_SET_COUNT || res.m_Binding >= MAX_BINDINGS_PER_SET_COUNT)
                    return Fail(error_buffer, error_buffer_size, "Shader reflection %s '%s' uses set %u, binding %u (sets below %u, bindings below %u).",
                                list_names[l], NonNull(res.m_Name), res.m_Set, res.m_Binding, MAX_SET_COUNT, MAX_BINDINGS_PER_SET_COUNT);
                // Uniform buffers are hashed and walked through their structure type, so a basic
                // type number would be taken for a type index there.
                if (l == 0 && !res.m_Type.m_UseTypeIndex)
                    return Fail(error_buffer, error_buffer_size, "Shader reflection uniform buffer '%s' has no structure type.", NonNull(res.m_Name));
            }
        }
        return true;
    }

    // ------------------------------------------------------------------
    // The program's copy of the reflection

    static ShaderResourceType CopyResourceType(const qeGraphicsYDF::ResourceType& type)
    {
        ShaderResourceType result;
        memset(&result, 0, sizeof(result));
        // Normalised to 0 or 1, because HashType feeds this value into the layout hash as a byte.
        result.m_UseTypeIndex = type.m_UseTypeIndex ? 1 : 0;
        // A basic type number is stored through m_TypeIndex too, and LayoutType and HashType read
        // it back as m_ShaderType. This depends on both names referring to the same storage.
        result.m_TypeIndex = type.m_UseTypeIndex ? (uint32_t) type.m_Type.m_TypeIndex : (uint32_t) type.m_Type.m_ShaderType;
        return result;
    }

    // Makes deep copies: the names are duplicated and belong to the copy until FreeBindings
    // releases them. The casts to narrower fields depend on the ranges ValidateShaderReflection
    // has checked.
    static void CopyBindings(const qeYDF::Repeated<qeGraphicsYDF::ResourceBinding>& from, BindingFamily family, qeArray<ShaderResourceBinding>& to)
    {
        to.SetCapacity(from.m_Count);
        for (uint32_t i = 0; i < from.m_Count; ++i)
        {
            const qeGraphicsYDF::ResourceBinding& res = from[i];
            ShaderResourceBinding binding;
            memset(&binding, 0, sizeof(binding));
            binding.m_Name = strdup(NonNull(res.m_Name));
            binding.m_NameHash = res.m_NameHash;
            // May stay null, unlike the name above, which becomes an empty string when missing.
            binding.m_InstanceName = CopyName(res.m_InstanceName);
            binding.m_InstanceNameHash = res.m_InstanceNameHash;
            binding.m_Type = CopyResourceType(res.m_Type);
            binding.m_BindingFamily = family;
            binding.m_BlockSize = res.m_Bindinginfo.m_BlockSize;   // or the sampler texture index: one place
            binding.m_Set = (uint16_t) res.m_Set;
            binding.m_Binding = (uint16_t) res.m_Binding;
            // A resource without an element count is a single one, so the copy never holds 0.
            binding.m_ElementCount = (uint16_t) (res.m_ElementCount ? res.m_ElementCount : 1);
            binding.m_StageFlags = (uint8_t) res.m_StageFlags;
            binding.m_ResourceAccessFlags = (uint8_t) res.m_ResourceAccessFlags;
            to.Push(binding);
        }
    }

    // Expects a validated reflection and a program whose meta data is still empty. Names and
    // members are duplicated, so the copy doesn't point into the reflection. Afterwards the meta
    // data is ready for FillProgramResourceBindings, which needs the member offsets computed here.
    void CreateShaderMeta(const qeGraphicsYDF::ShaderReflection* reflection, Program* program)
    {
        ShaderMeta& meta = program->m_ShaderMeta;
        // Filling meta data that still holds entries would mix two programs' resources;
        // DestroyProgramReflection brings it back to this empty state.
        QE_ASSERT(meta.m_UniformBuffers.Capacity() == 0 && meta.m_TypeInfos.Capacity() == 0);
        CopyBindings(reflection->m_UniformBuffers, BINDING_FAMILY_UNIFORM_BUFFER, meta.m_UniformBuffers);
        CopyBindings(reflection->m_StorageBuffers, BINDING_FAMILY_STORAGE_BUFFER, meta.m_StorageBuffers);
        CopyBindings(reflection->m_Textures, BINDING_FAMILY_TEXTURE, meta.m_Textures);
        CopyBindings(reflection->m_Inputs, BINDING_FAMILY_GENERIC, meta.m_Inputs);

        meta.m_TypeInfos.SetCapacity(reflection->m_Types.m_Count);
        for (uint32_t t = 0; t < reflection->m_Types.m_Count; ++t)
        {
            const qeGraphicsYDF::ResourceTypeInfo& from = reflection->m_Types[t];
            ShaderResourceTypeInfo info;
            info.m_Name = strdup(NonNull(from.m_Name));
            info.m_NameHash = from.m_NameHash;
            info.m_MemberCount = from.m_Members.m_Count;
            // A type without members gets a null array. The loops over members are bounded by
            // m_MemberCount and don't touch it, and free accepts it.
            info.m_Members = info.m_MemberCount ? (ShaderResourceMember*) calloc(info.m_MemberCount, sizeof(ShaderResourceMember)) : 0;
            for (uint32_t m = 0; m < info.m_MemberCount; ++m)
            {
                const qeGraphicsYDF::ResourceMember& member = from.m_Members[m];
                info.m_Members[m].m_Name = strdup(NonNull(member.m_Name));
                info.m_Members[m].m_NameHash = member.m_NameHash;
                info.m_Members[m].m_Type = CopyResourceType(member.m_Type);
                info.m_Members[m].m_ElementCount = member.m_ElementCount;
                // Provisional: CalculateShaderTypeOffsets below replaces the offset from the file
                // with the one its own layout rules give.
                info.m_Members[m].m_Offset = member.m_Offset;
            }
            meta.m_TypeInfos.Push(info);
        }
        // Has to wait until every type is copied, since a member may refer to a type further down
        // the list. It also has to come before any hashing, because GetShaderTypeHash includes the
        // offsets.
        CalculateShaderTypeOffsets(meta.m_TypeInfos.Begin(), meta.m_TypeInfos.Size());

        program->m_WritesStorageBuffers = 0;
        for (const ShaderResourceBinding& res : meta.m_StorageBuffers)
        {
            // Missing access flags count as writing, the cautious reading. Flags 0, 2 and 3
            // therefore mark the program as a writer, while 1 alone does not.
            if (res.m_ResourceAccessFlags == 0 || (res.m_ResourceAccessFlags & 2) != 0)
                program->m_WritesStorageBuffers = 1;
        }
    }

    // Dropping the capacity to 0, not just the size, restores the state that the assertion in
    // CreateShaderMeta asks for.
    static void FreeBindings(qeArray<ShaderResourceBinding>& bindings)
    {
        for (ShaderResourceBinding& res : bindings)
        {
            free(res.m_Name);
            free(res.m_InstanceName);
        }
        bindings.SetCapacity(0);
    }

    // Entries of a program's resource table point into these arrays and dangle after this call.
    // DestroyProgramReflection therefore clears the table before it comes here.
    void DestroyShaderMeta(ShaderMeta& meta)
    {
        FreeBindings(meta.m_UniformBuffers);
        FreeBindings(meta.m_StorageBuffers);
        FreeBindings(meta.m_Textures);
        FreeBindings(meta.m_Inputs);
        for (ShaderResourceTypeInfo& info : meta.m_TypeInfos)
        {
            for (uint32_t m = 0; m < info.m_MemberCount; ++m)
                free(info.m_Members[m].m_Name);
            // The member names have to be freed first, since they are reached through this array.
            free(info.m_Members);
            free(info.m_Name);
        }
        meta.m_TypeInfos.SetCapacity(0);
    }

    // Releases what CreateShaderMeta, FillProgramResourceBindings and BuildUniformsFromReflection
    // have set up and leaves the program empty, so that it can be filled again or be the target of
    // MoveProgramReflection.
    void DestroyProgramReflection(Program* program)
    {
        for (Uniform& uniform : program->m_Uniforms)
            free(uniform.m_Name);
        program->m_Uniforms.SetCapacity(0);
        program->m_UniformBufferLayouts.SetCapacity(0);
        // The entries point at bindings, type infos and layout hashes whose storage goes away in
        // this function, so none may remain.
        memset(program->m_ResourceBindings, 0, sizeof(program->m_ResourceBindings));
        program->m_MaxSet = 0;
        program->m_MaxBinding = 0;
        program->m_WritesStorageBuffers = 0;
        DestroyShaderMeta(program->m_ShaderMeta);
    }

    // Hands the whole reflection over without copying strings or arrays, and leaves `from` empty
    // but still valid to destroy. `to` must be empty beforehand.
    void MoveProgramReflection(Program* from, Program* to)
    {
        // The swaps would otherwise push the target's old contents into `from`, whose table has
        // just been cleared.
        QE_ASSERT(to->m_Uniforms.Capacity() == 0 && to->m_ShaderMeta.m_TypeInfos.Capacity() == 0);
        // A plain copy is enough: the pointers inside refer to array storage, and that storage
        // moves to `to` with the swaps below.
        memcpy(to->m_ResourceBindings, from->m_ResourceBindings, sizeof(to->m_ResourceBindings));
        // Without this, `from` would keep pointers to storage that `to` now owns and may free.
        memset(from->m_ResourceBindings, 0, sizeof(from->m_ResourceBindings));
        to->m_ShaderMeta.m_UniformBuffers.Swap(from->m_ShaderMeta.m_UniformBuffers);
        to->m_ShaderMeta.m_StorageBuffers.Swap(from->m_ShaderMeta.m_StorageBuffers);
        to->m_ShaderMeta.m_Textures.Swap(from->m_ShaderMeta.m_Textures);
        to->m_ShaderMeta.m_Inputs.Swap(from->m_ShaderMeta.m_Inputs);
        to->m_ShaderMeta.m_TypeInfos.Swap(from->m_ShaderMeta.m_TypeInfos);
        to->m_Uniforms.Swap(from->m_Uniforms);
        // Swapping keeps the storage, so the table's layout-hash pointers stay valid.
        to->m_UniformBufferLayouts.Swap(from->m_UniformBufferLayouts);
        to->m_MaxSet = from->m_MaxSet;
        to->m_MaxBinding = from->m_MaxBinding;
        to->m_WritesStorageBuffers = from->m_WritesStorageBuffers;
        from->m_MaxSet = 0;
        from->m_MaxBinding = 0;
        from->m_WritesStorageBuffers = 0;
    }

    // ------------------------------------------------------------------
    // Resource table

    void FillResourceBindings(Program* program, ProgramResourceBindingSeen seen[MAX_SET_COUNT][MAX_BINDINGS_PER_SET_COUNT], uint32_t alignment, ShaderResourceStats& stats)
    {
        ShaderMeta& meta = program->m_ShaderMeta;
        // The order of the lists settles who gets a contested slot: uniform buffers come before
        // storage buffers, and those before textures. Inputs are left out because they have no set
        // and binding in the table.
        qeArray<ShaderResourceBinding>* lists[] = { &meta.m_UniformBuffers, &meta.m_StorageBuffers, &meta.m_Textures };
        for (qeArray<ShaderResourceBinding>* list : lists)
        {
            for (ShaderResourceBinding& res : *list)
            {
                QE_ASSERT(res.m_Set < MAX_SET_COUNT && res.m_Binding < MAX_BINDINGS_PER_SET_COUNT);
                ProgramResourceBindingSeen& mark = seen[res.m_Set][res.m_Binding];
                ProgramResourceBinding& entry = program->m_ResourceBindings[res.m_Set][res.m_Binding];
                // The first resource reflected at a slot keeps it; later ones
                // (the same block seen by another stage) only add their stages.
                entry.m_StageFlags |= res.m_StageFlags;
                // A further call with the same `seen` marks ends here for every resource, so
                // offsets, indices and totals are counted once, however many stages are run.
                if (mark.m_Seen)
                    continue;
                mark.m_Seen = 1;
                mark.m_Binding = res.m_Binding;
                // Points into the list's storage, so the list must not grow or be reallocated
                // while the table is in use.
                entry.m_Res = &res;
                entry.m_TypeInfos = meta.m_TypeInfos.Begin();

                switch (res.m_BindingFamily)
                {
                case BINDING_FAMILY_UNIFORM_BUFFER:
                {
                    QE_ASSERT(res.m_Type.m_UseTypeIndex && "res.m_Type.m_UseTypeIndex");
                    // Room must have been reserved beforehand: growing the array here could move
                    // it and leave the layout-hash pointers of earlier entries dangling.
                    QE_ASSERT(program->m_UniformBufferLayouts.Remaining() > 0);
                    // Offsets are packed without alignment, and the aligned total is kept apart.
                    // With blocks of 20 and 64 bytes and an alignment of 256, the offsets are 0
                    // and 20, the plain total is 84 and the aligned total is 256 + 256 = 512.
                    entry.m_DataOffset = stats.m_UniformDataSize;
                    program->m_UniformBufferLayouts.Push(GetShaderTypeHash(res.m_Type.m_TypeIndex, meta.m_TypeInfos.Begin(), meta.m_TypeInfos.Size()));
                    entry.m_LayoutHash = program->m_UniformBufferLayouts.End() - 1;
                    stats.m_UniformBufferCount++;
                    stats.m_UniformDataSize += res.m_BlockSize;
                    stats.m_UniformDataSizeAligned += (uint32_t) RoundUp(res.m_BlockSize, alignment);
                    break;
                }
                case BINDING_FAMILY_STORAGE_BUFFER:
                    // Numbered without gaps in the order of reflection, independently of the set
                    // and binding; textures get a numbering of their own below.
                    entry.m_StorageBufferIndex = stats.m_StorageBufferCount++;
                    break;
                default:
                    entry.m_TextureIndex = stats.m_TextureCount++;
                    break;
                }
                // Holds the highest used number plus one, not how many sets are used: a program
                // with resources only in set 2 gets 3. The walks use this as an exclusive upper
                // bound.
                if (res.m_Set + 1u > stats.m_SetCount)
                    stats.m_SetCount = res.m_Set + 1u;
                if (res.m_Binding + 1u > stats.m_BindingCount)
                    stats.m_BindingCount = res.m_Binding + 1u;
            }
        }
    }

    // Builds the table anew from the program's meta data, so CreateShaderMeta has to run first.
    // Each pass goes over the same merged lists; the first fills the slots and later ones change
    // nothing. With a stage count of 0 the table stays empty.
    void FillProgramResourceBindings(Program* program, uint32_t stage_count)
    {
        ProgramResourceBindingSeen seen[MAX_SET_COUNT][MAX_BINDINGS_PER_SET_COUNT];
        memset(seen, 0, sizeof(seen));
        ShaderResourceStats stats;
        memset(&stats, 0, sizeof(stats));
        memset(program->m_ResourceBindings, 0, sizeof(program->m_ResourceBindings));
        // Going through 0 drops hashes from an earlier run. The second call reserves one place per
        // uniform buffer, the most that can be pushed, so the pointers into the array stay put.
        program->m_UniformBufferLayouts.SetCapacity(0);
        program->m_UniformBufferLayouts.SetCapacity(program->m_ShaderMeta.m_UniformBuffers.Size());
        // Alignment 0 turns the rounding off. The aligned total isn't used here; only the set and
        // binding counts are kept.
        for (uint32_t stage = 0; stage < stage_count; ++stage)
            FillResourceBindings(program, seen, 0, stats);
        program->m_MaxSet = (uint8_t) stats.m_SetCount;
        program->m_MaxBinding = (uint8_t) stats.m_BindingCount;
    }

    // ------------------------------------------------------------------
    // Type layouts and hashes

    static uint32_t LayoutType(uint32_t type_index, ShaderResourceTypeInfo* type_infos, uint32_t type_count, bool write, uint32_t depth)
    {
        // Returns the size of a type and, with `write`, also stores the offsets of its members and
        // of the types nested in it. There is no other stop for the recursion than these
        // assertions, so it relies on ValidateShaderReflection having refused cycles and deep
        // nesting.
        QE_ASSERT(type_index < type_count && depth <= MAX_TYPE_DEPTH);
        ShaderResourceTypeInfo& info = type_infos[type_index];
        uint64_t offset = 0;
        // Starting at 16 makes the returned size a multiple of 16 even for a structure that holds
        // a single float.
        uint64_t largest_alignment = 16;
        for (uint32_t m = 0; m < info.m_MemberCount; ++m)
        {
            ShaderResourceMember& member = info.m_Members[m];
            uint64_t alignment;
            uint64_t size;
            if (member.m_Type.m_UseTypeIndex)
            {
                alignment = 16;
                // With `write` set, a type shared by several structures is laid out repeatedly,
                // with the same offsets as before, since they are relative to the start of that
                // type.
                size = RoundUp(LayoutType(member.m_Type.m_TypeIndex, type_infos, type_count, write, depth + 1), 16);
            }
            else
            {
                alignment = GetShaderDataTypeAlignment(member.m_Type.m_ShaderType);
                size = GetShaderDataTypeSize(member.m_Type.m_ShaderType);
            }
            largest_alignment = alignment > largest_alignment ? alignment : largest_alignment;
            offset = RoundUp(offset, alignment);
            if (write)
                member.m_Offset = (uint32_t) offset;
            // Array elements are spaced in steps of 16, single members take their bare size. For
            // float, vec3, float[3], the float sits at 0, the vec3 at 16 and the array at 28; it
            // takes 3 * 16 = 48 bytes, the offset ends at 76, and the size returned is 80.
            offset += member.m_ElementCount <= 1 ? size : RoundUp(size, 16) * member.m_ElementCount;
        }
        return (uint32_t) RoundUp(offset, largest_alignment);
    }

    void CalculateShaderTypeOffsets(ShaderResourceTypeInfo* type_infos, uint32_t type_count)
    {
        // Every type, not only the first: a program may hold several
        // uniform buffers of unrelated types, and a layout does not depend on
        // which buffer reaches a type.
        for (uint32_t t = 0; t < type_count; ++t)
            LayoutType(t, type_infos, type_count, true, 0);
    }

    // The cast only serves to share LayoutType, which modifies no member when `write` is false.
    uint32_t GetShaderTypeSize(uint32_t type_index, const ShaderResourceTypeInfo* type_infos, uint32_t type_count)
    {
        QE_ASSERT(type_index < type_count && "root_type_index < num_type_infos");
        return (uint32_t) RoundUp(LayoutType(type_index, (ShaderResourceTypeInfo*) type_infos, type_count, false, 0), 16);
    }

    // Feeds a type's members into the hash in declaration order. A nested structure adds its name
    // hash at every use but its members only at the first one: for { Light a; Light b; } the
    // fields of Light go in once, after a. `expanded` holds one flag per type and is shared by the
    // whole recursion. Member names are not hashed, so renaming a member leaves the hash
    // unchanged.
    static void HashType(qeHashState32* state, uint32_t type_index, const ShaderResourceTypeInfo* type_infos, uint8_t* expanded)
    {
        const ShaderResourceTypeInfo& info = type_infos[type_index];
        for (uint32_t m = 0; m < info.m_MemberCount; ++m)
        {
            const ShaderResourceMember& member = info.m_Members[m];
            const uint8_t use_type_index = member.m_Type.m_UseTypeIndex;
            // Depends on CalculateShaderTypeOffsets having run; hashes taken before and after it
            // would not match.
            qeHashUpdateBuffer32(state, &member.m_Offset, 4);
            qeHashUpdateBuffer32(state, &member.m_ElementCount, 4);
            qeHashUpdateBuffer32(state, &use_type_index, 1);
            if (use_type_index)
            {
                const uint32_t sub = member.m_Type.m_TypeIndex;
                qeHashUpdateBuffer32(state, &type_infos[sub].m_NameHash, 8);
                if (!expanded[sub])
                {
                    expanded[sub] = 1;
                    HashType(state, sub, type_infos, expanded);
                }
            }
            else
            {
                const uint32_t shader_type = member.m_Type.m_ShaderType;
                qeHashUpdateBuffer32(state, &shader_type, 4);
            }
        }
    }

    // Identifies a layout by offsets, element counts and types. The name of the root type is not
    // part of it, so equally built blocks with different names can share a hash. The caller
    // compares hashes with IsUniformBufferLayoutCompatible.
    uint32_t GetShaderTypeHash(uint32_t type_index, const ShaderResourceTypeInfo* type_infos, uint32_t type_count)
    {
        QE_ASSERT(type_index < type_count && "root_type_index < num_types");
        // Zeroed, since 0 means that the type's members have not been hashed yet.
        uint8_t* expanded = (uint8_t*) calloc(type_count, 1);
        qeHashState32 state;
        qeHashInit32(&state, false);
        expanded[type_index] = 1;
        HashType(&state, type_index, type_infos, expanded);
        free(expanded);
        return qeHashFinal32(&state);
    }

    // The layouts must match exactly, but the buffer may be larger than the block. With equal
    // hashes, a buffer of 256 bytes serves a block of 240, and one of 240 does not serve a block
    // of 256.
    bool IsUniformBufferLayoutCompatible(uint32_t buffer_layout_hash, uint32_t buffer_size, uint32_t binding_layout_hash, uint32_t binding_block_size)
    {
        return buffer_layout_hash == binding_layout_hash && buffer_size >= binding_block_size;
    }

    // ------------------------------------------------------------------
    // Accessors and walks

    const ShaderMeta* GetShaderMeta(HProgram program)
    {
        // The data stays the program's: the pointer is of use only until the reflection is
        // destroyed or moved to another program.
        return &program->m_ShaderMeta;
    }

    uint32_t GetUniformCount(HProgram program)
    {
        return program->m_Uniforms.Size();
    }

    // Copies the record but not the string, so m_Name still belongs to the program and must be
    // neither freed nor kept beyond it.
    void GetUniform(HProgram program, uint32_t index, Uniform* out_uniform)
    {
        QE_ASSERT(index < program->m_Uniforms.Size());
        *out_uniform = program->m_Uniforms[index];
    }

    // A linear search in which the first match wins; an unknown name gives
    // INVALID_UNIFORM_LOCATION, not an error.
    HUniformLocation GetUniformLocationByHash(HProgram program, uint64_t name_hash)
    {
        for (const Uniform& uniform : program->m_Uniforms)
        {
            if (uniform.m_NameHash == name_hash)
                return uniform.m_Location;
        }
        return INVALID_UNIFORM_LOCATION;
    }

    // The name has to be the full path as stored. For uniforms from BuildUniformsFromReflection
    // that is "instance.member.sub", or just the member path when the block has no instance name.
    HUniformLocation GetUniformLocation(HProgram program, const char* name)
    {
        return GetUniformLocationByHash(program, qeHashString64(name));
    }

    // Visits the filled slots of one family in ascending order of set, then binding. The type
    // infos and the layout hash passed to the callback are pointers into the program's own data.
    void ForEachProgramResource(HProgram program, BindingFamily family, ProgramResourceCallback callback, void* user_data)
    {
        const uint32_t type_count = program->m_ShaderMeta.m_TypeInfos.Size();
        for (uint32_t set = 0; set < program->m_MaxSet; ++set)
        {
            for (uint32_t binding = 0; binding < program->m_MaxBinding; ++binding)
            {
                ProgramResourceBinding& entry = program->m_ResourceBindings[set][binding];
                if (!entry.m_Res || entry.m_Res->m_BindingFamily != family || entry.m_Res->m_Type.m_TypeIndex >= type_count)
                    continue;
                callback(set, binding, entry.m_TypeInfos, type_count, entry.m_Res->m_Type.m_TypeIndex, entry.m_LayoutHash, user_data);
            }
        }
    }

    // State shared by all levels of one walk. There is a single path buffer, which every level
    // extends and cuts back, so a callback that wants to keep the path must copy it.
    struct MemberWalk
    {
        const ShaderResourceTypeInfo* m_TypeInfos;
        const ShaderResourceBinding*  m_Binding;
        ShaderResourceMemberCallback  m_Callback;
        void*                         m_UserData;
        char                          m_Path[MAX_MEMBER_PATH];
    };

    // Goes depth first through a structure and reports only basic members. `base_offset` is where
    // this structure starts within the block and `path_length` how much of the path belongs to its
    // parents. From the prefix "light", a member "color" holding "rgb" is reported as
    // "light.color.rgb".
    static void WalkMembers(MemberWalk& walk, uint32_t type_index, uint32_t base_offset, size_t path_length)
    {
        const ShaderResourceTypeInfo& info = walk.m_TypeInfos[type_index];
        for (uint32_t m = 0; m < info.m_MemberCount; ++m)
        {
            const ShaderResourceMember& member = info.m_Members[m];
            // Append ".name" (or "name" at the start); a path past the buffer is cut.
            size_t length = path_length;
            // The dot is written only when a terminator still fits behind it, so the length passed
            // to the formatting below leaves at least one byte.
            if (length > 0 && length + 1 < sizeof(walk.m_Path))
                walk.m_Path[length++] = '.';
            qeFormatString(walk.m_Path + length, sizeof(walk.m_Path) - length, "%s", member.m_Name);
            // Measured from the buffer, because the name may have been cut and the true length is
            // what the next level has to append to.
            size_t new_length = strlen(walk.m_Path);
            // Offsets add up along the path: a structure at 32 with a member at 16 places that
            // member at 48 in the block. An array of structures is entered once, at its first
            // element.
            if (member.m_Type.m_UseTypeIndex)
                WalkMembers(walk, member.m_Type.m_TypeIndex, base_offset + member.m_Offset, new_length);
            else
                walk.m_Callback(walk.m_Path, walk.m_Binding, &member, base_offset + member.m_Offset, walk.m_UserData);
            // Cuts the path back so that the next member, or the caller's next one, starts from
            // the parent's prefix.
            walk.m_Path[path_length] = 0;
        }
    }

    // Uniform buffers are broken down into their basic members, while other resources are reported
    // once, under their own name. The walk reads the resource table, so it finds nothing before
    // FillProgramResourceBindings has run, and a resource that lost its slot to another isn't
    // visited.
    void ForEachShaderResourceMember(HProgram program, bool with_instance_names, ShaderResourceMemberCallback callback, void* user_data)
    {
        MemberWalk walk;
        walk.m_TypeInfos = program->m_ShaderMeta.m_TypeInfos.Begin();
        walk.m_Callback = callback;
        walk.m_UserData = user_data;
        for (uint32_t set = 0; set < program->m_MaxSet; ++set)
        {
            for (uint32_t binding = 0; binding < program->m_MaxBinding; ++binding)
            {
                const ShaderResourceBinding* res = program->m_ResourceBindings[set][binding].m_Res;
                if (!res)
                    continue;
                if (res->m_BindingFamily != BINDING_FAMILY_UNIFORM_BUFFER)
                {
                    // A null member is how the callback recognises a whole resource; AppendUniform
                    // branches on it.
                    callback(res->m_Name, res, 0, 0, user_data);
                    continue;
                }
                walk.m_Binding = res;
                // Clears what the previous block left behind. Without an instance name the path
                // stays empty and members are reported without a leading dot.
                walk.m_Path[0] = 0;
                if (with_instance_names && res->m_InstanceName && res->m_InstanceName[0])
                    qeFormatString(walk.m_Path, sizeof(walk.m_Path), "%s", res->m_InstanceName);
                WalkMembers(walk, res->m_Type.m_TypeIndex, 0, strlen(walk.m_Path));
            }
        }
    }

    // First pass of BuildUniformsFromReflection: only counts the calls, so that the second pass
    // has the exact room.
    static void CountLeaf(const char*, const ShaderResourceBinding*, const ShaderResourceMember*, uint32_t, void* user_data)
    {
        ++*(uint32_t*) user_data;
    }

    // Turns one reported leaf into a Uniform owned by the program. The path must be duplicated,
    // because the walk reuses its buffer for the next member.
    static void AppendUniform(const char* path, const ShaderResourceBinding* res, const ShaderResourceMember* member, uint32_t offset, void* user_data)
    {
        Program* program = (Program*) user_data;
        Uniform uniform;
        uniform.m_Name = strdup(path);
        uniform.m_NameHash = qeHashString64(path);
        // Set in bits 0 to 15, binding in bits 16 to 31, and for block members the byte offset
        // from bit 32 up. Set 1, binding 2, offset 48 gives 0x0000003000020001.
        uniform.m_Location = (HUniformLocation) res->m_Set | ((HUniformLocation) res->m_Binding << 16);
        if (member)
        {
            uniform.m_Location |= (HUniformLocation) offset << 32;
            uniform.m_Type = GetGraphicsTypeFromShaderDataType(member->m_Type.m_ShaderType);
            uniform.m_Count = member->m_ElementCount ? member->m_ElementCount : 1;
        }
        else
        {
            // A resource described by a structure, such as a storage buffer, has no single engine
            // Type and gets -1.
            uniform.m_Type = res->m_Type.m_UseTypeIndex ? (Type) -1 : GetGraphicsTypeFromShaderDataType(res->m_Type.m_ShaderType);
            uniform.m_Count = 1;
        }
        program->m_Uniforms.Push(uniform);
    }

    // Needs the resource table filled and m_Uniforms empty, since the names of earlier entries
    // would not be freed here.
    void BuildUniformsFromReflection(Program* program)
    {
        uint32_t count = 0;
        ForEachShaderResourceMember(program, true, CountLeaf, &count);
        program->m_Uniforms.SetCapacity(count);
        // Must walk with the same arguments as the counting pass; otherwise the number of uniforms
        // pushed could differ from the capacity reserved.
        ForEachShaderResourceMember(program, true, AppendUniform, program);
    }
}
