// Materials: a program's vertex attributes, constants, samplers and tags.
//
// Everything is found by reflection when the material is made (its uniforms
// again when its program is rebuilt in place); the material resource and
// the "material" module then override settings by name. All
// lookups are linear scans over a handful of records, except uniform
// locations (hash table). Vertex declarations are rebuilt only when the
// attributes change, never per draw.
#include "render_material_private.h"
#include "render_private.h"

#include <stdlib.h>
#include <string.h>

#include <qesdk/render/render_constants.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <ylib/dstrings.h>

namespace qeRender
{
    using namespace qeGraphics;

    // Semantic bits of the vertex attribute mask.
    static const uint32_t SEMANTIC_BIT_POSITION_WORLD        = 0x1;
    // Position has one bit per coordinate space; GetSemanticBit() chooses between them.
    static const uint32_t SEMANTIC_BIT_POSITION_LOCAL        = 0x2;
    static const uint32_t SEMANTIC_BIT_NORMAL                = 0x4;
    static const uint32_t SEMANTIC_BIT_TANGENT               = 0x8;
    static const uint32_t SEMANTIC_BIT_COLOR                 = 0x10;
    static const uint32_t SEMANTIC_BIT_TEXCOORD              = 0x20;
    static const uint32_t SEMANTIC_BIT_PAGE_INDEX            = 0x40;
    static const uint32_t SEMANTIC_BIT_WORLD_MATRIX          = 0x80;
    static const uint32_t SEMANTIC_BIT_NORMAL_MATRIX         = 0x100;
    // A real bit for attributes without a known meaning. It keeps them apart from the 0 that
    // GetSemanticBit() returns for bone attributes, which leave no trace in the mask.
    static const uint32_t SEMANTIC_BIT_NONE                  = 0x200;
    static const uint32_t SEMANTIC_BIT_TEXTURE_TRANSFORM_2D  = 0x400;
    static const uint32_t SEMANTIC_BIT_MORPH_TARGET_WEIGHTS  = 0x800;

    // ------------------------------------------------------------------
    // Attributes

    // Vector type of a program attribute type; 0 for types a vertex
    // attribute cannot have.
    static uint32_t GetVectorTypeFromProgramType(Type type)
    {
        // Integer scalars count as scalars, while integer vectors fall through to 0.
        // ReflectAttributes() refuses the whole material on 0, so no VECTOR_TYPE value returned
        // here may itself be zero.
        switch (type)
        {
        case TYPE_BYTE:
        case TYPE_UNSIGNED_BYTE:
        case TYPE_SHORT:
        case TYPE_UNSIGNED_SHORT:
        case TYPE_INT:
        case TYPE_UNSIGNED_INT:
        case TYPE_FLOAT:       return VertexAttribute::VECTOR_TYPE_SCALAR;
        case TYPE_FLOAT_VEC2:  return VertexAttribute::VECTOR_TYPE_VEC2;
        case TYPE_FLOAT_VEC3:  return VertexAttribute::VECTOR_TYPE_VEC3;
        case TYPE_FLOAT_VEC4:  return VertexAttribute::VECTOR_TYPE_VEC4;
        case TYPE_FLOAT_MAT2:  return VertexAttribute::VECTOR_TYPE_MAT2;
        case TYPE_FLOAT_MAT3:  return VertexAttribute::VECTOR_TYPE_MAT3;
        case TYPE_FLOAT_MAT4:  return VertexAttribute::VECTOR_TYPE_MAT4;
        default:               return 0;
        }
    }

    // Semantic, coordinate space and whether the attribute is per instance
    // (when the context can draw instances), by the attribute's name.
    static void GetAttributeSemantics(uint64_t name_hash, bool instancing, uint32_t* semantic, uint32_t* space, uint32_t* step)
    {
        const VertexStreamNames& names = GetVertexStreamNames();
        struct Row { uint64_t m_Name; uint32_t m_Semantic; uint32_t m_Space; bool m_Instanced; };
        // Each row ties a stream name to its meaning, its space and whether it may advance per
        // instance. Position, normal and tangent start in the default space, which leaves the
        // choice of world or local to a later attribute description.
        const Row rows[] = {
            { names.m_Position,            SEMANTIC_TYPE_POSITION,             COORDINATE_SPACE_DEFAULT, false },
            { names.m_TexCoord0,           SEMANTIC_TYPE_TEXCOORD,             COORDINATE_SPACE_LOCAL,   false },
            { names.m_TexCoord1,           SEMANTIC_TYPE_TEXCOORD,             COORDINATE_SPACE_LOCAL,   false },
            { names.m_Color,               SEMANTIC_TYPE_COLOR,                COORDINATE_SPACE_LOCAL,   false },
            { names.m_PageIndex,           SEMANTIC_TYPE_PAGE_INDEX,           COORDINATE_SPACE_LOCAL,   false },
            { names.m_Normal,              SEMANTIC_TYPE_NORMAL,               COORDINATE_SPACE_DEFAULT, false },
            { names.m_Tangent,             SEMANTIC_TYPE_TANGENT,              COORDINATE_SPACE_DEFAULT, false },
            { names.m_BoneWeights,         SEMANTIC_TYPE_BONE_WEIGHTS,         COORDINATE_SPACE_WORLD,   false },
            { names.m_BoneIndices,         SEMANTIC_TYPE_BONE_INDICES,         COORDINATE_SPACE_WORLD,   false },
            { names.m_TextureTransform2D,  SEMANTIC_TYPE_TEXTURE_TRANSFORM_2D, COORDINATE_SPACE_LOCAL,   false },
            { names.m_WorldMatrix,         SEMANTIC_TYPE_WORLD_MATRIX,         COORDINATE_SPACE_WORLD,   true },
            { names.m_NormalMatrix,        SEMANTIC_TYPE_NORMAL_MATRIX,        COORDINATE_SPACE_WORLD,   true },
            { names.m_MorphTargetsWeights, SEMANTIC_TYPE_MORPH_TARGET_WEIGHTS, COORDINATE_SPACE_WORLD,   true },
            { names.m_AnimationData,       SEMANTIC_TYPE_NONE,                 COORDINATE_SPACE_WORLD,   true },
        };
        *semantic = SEMANTIC_TYPE_NONE;
        *space = COORDINATE_SPACE_WORLD;
        *step = VERTEX_STEP_FUNCTION_VERTEX;
        // The first matching row wins. A name found in no row keeps the values set above: no
        // semantic, world space, one value per vertex. The instance step needs both the row's flag
        // and a context that can draw instances, otherwise a world matrix is read per vertex too.
        for (const Row& row : rows)
        {
            if (row.m_Name == name_hash)
            {
                *semantic = row.m_Semantic;
                *space = row.m_Space;
                *step = (row.m_Instanced && instancing) ? VERTEX_STEP_FUNCTION_INSTANCE : VERTEX_STEP_FUNCTION_VERTEX;
                return;
            }
        }
    }

    static uint32_t GetSemanticBit(const VertexAttribute& attribute)
    {
        // Builds one attribute's share of m_VertexAttributeMask. Attributes with the same meaning
        // share a bit, so two texture coordinate sets still give just SEMANTIC_BIT_TEXCOORD.
        switch (attribute.m_SemanticType)
        {
        case SEMANTIC_TYPE_NONE:                 return SEMANTIC_BIT_NONE;
        case SEMANTIC_TYPE_POSITION:
            if (attribute.m_CoordinateSpace == COORDINATE_SPACE_WORLD)
                return SEMANTIC_BIT_POSITION_WORLD;
            if (attribute.m_CoordinateSpace == COORDINATE_SPACE_LOCAL)
                return SEMANTIC_BIT_POSITION_LOCAL;
            // Reached by a position still in the default space: it adds nothing to the mask until
            // SetMaterialAttributes() gives it world or local space.
            return 0;
        case SEMANTIC_TYPE_TEXCOORD:             return SEMANTIC_BIT_TEXCOORD;
        case SEMANTIC_TYPE_PAGE_INDEX:           return SEMANTIC_BIT_PAGE_INDEX;
        case SEMANTIC_TYPE_COLOR:                return SEMANTIC_BIT_COLOR;
        case SEMANTIC_TYPE_NORMAL:               return SEMANTIC_BIT_NORMAL;
        case SEMANTIC_TYPE_TANGENT:              return SEMANTIC_BIT_TANGENT;
        case SEMANTIC_TYPE_WORLD_MATRIX:         return SEMANTIC_BIT_WORLD_MATRIX;
        case SEMANTIC_TYPE_NORMAL_MATRIX:        return SEMANTIC_BIT_NORMAL_MATRIX;
        case SEMANTIC_TYPE_TEXTURE_TRANSFORM_2D: return SEMANTIC_BIT_TEXTURE_TRANSFORM_2D;
        case SEMANTIC_TYPE_MORPH_TARGET_WEIGHTS: return SEMANTIC_BIT_MORPH_TARGET_WEIGHTS;
        default:                                 return 0;   // bone semantics
        }
    }

    static bool InstancingSupported(const Material* material)
    {
        return (material->m_Flags & MATERIAL_FLAG_INSTANCING_SUPPORTED) != 0;
    }

    static void PointAttributeValues(Material* material)
    {
        // Attribute i and info i describe the same program attribute, and the two arrays have to
        // stay parallel. The pointers lead into the value buffer, so this must run again after
        // each resize or change of offsets; with no buffer they become null.
        uint8_t* base = material->m_MaterialAttributeValues.Begin();
        for (uint32_t i = 0; i < material->m_MaterialAttributes.Size(); ++i)
            material->m_MaterialAttributes[i].m_Values = base ? base + material->m_MaterialProgramAttributeInfos[i].m_ValueIndex : 0;
    }

    // Sizes the default-value buffer to `size` bytes; new bytes are zero.
    static void ResizeAttributeValues(Material* material, uint32_t size)
    {
        qeArray<uint8_t>& values = material->m_MaterialAttributeValues;
        const uint32_t old_size = values.Size();
        if (size > values.Capacity())
            values.SetCapacity(size);
        // The capacity has to be raised before the size, since the array does not grow through
        // SetSize(). Shrinking keeps the capacity, and a later growth clears the bytes it brings
        // back into use.
        values.SetSize(size);
        if (size > old_size)
            memset(values.Begin() + old_size, 0, size - old_size);
    }

    // False (logged) for an attribute of a type no vertex stream can carry.
    static bool ReflectAttributes(Material* material)
    {
        // Sets up both attribute arrays from the program, then the buffer with their default
        // values. On failure the arrays are left partly filled, which is why NewMaterial() deletes
        // the material when this returns false.
        HProgram program = material->m_Program;
        const uint32_t count = GetAttributeCount(program);
        material->m_MaterialAttributes.SetCapacity(count);
        material->m_MaterialAttributes.SetSize(count);
        material->m_MaterialProgramAttributeInfos.SetCapacity(count);
        material->m_MaterialProgramAttributeInfos.SetSize(count);
        if (count > 0)
        {
            // Cleared because the loop below does not write every field. The element ids in
            // particular have to start at zero, which GetMaterialAttributeInfo() takes to mean
            // that an element has no name.
            memset((void*) material->m_MaterialAttributes.Begin(), 0, sizeof(VertexAttribute) * count);
            memset((void*) material->m_MaterialProgramAttributeInfos.Begin(), 0, sizeof(MaterialAttribute) * count);
        }

        // Reads a flag that NewMaterial() sets from the context's features, so that flag has to be
        // in place before this function is called.
        const bool instancing = InstancingSupported(material);
        uint32_t offset = 0;
        for (uint32_t i = 0; i < count; ++i)
        {
            uint64_t name_hash = 0;
            Type type = TYPE_FLOAT;
            uint32_t element_count = 0;
            uint32_t value_count = 0;
            int32_t location = -1;
            GetAttribute(program, i, &name_hash, &type, &element_count, &value_count, &location);

            const uint32_t vector_type = GetVectorTypeFromProgramType(type);
            if (vector_type == 0)
            {
                // Integer vectors and the like come from the shader source:
                // refuse the material rather than describe the data wrongly.
                qeLogError("Vertex attribute %d of the program has a type that is not supported (%d).", (int) i, (int) type);
                return false;
            }

            MaterialAttribute& info = material->m_MaterialProgramAttributeInfos[i];
            info.m_Location = location;
            // Byte offset of this attribute's slot in the shared value buffer, not an index of a
            // value. It is held in 16 bits.
            info.m_ValueIndex = (uint16_t) offset;
            info.m_ValueCount = (uint16_t) value_count;

            VertexAttribute& attribute = material->m_MaterialAttributes[i];
            attribute.m_NameHash = name_hash;
            // Reflection describes all attributes as floats, even an integer scalar. A material
            // that stores its data in another form, such as bytes, says so through
            // SetMaterialAttributes().
            attribute.m_DataType = VertexAttribute::DATA_TYPE_FLOAT;
            attribute.m_VectorType = vector_type;
            attribute.m_ValueVectorType = vector_type;
            attribute.m_ElementCount = element_count;
            attribute.m_Normalize = 0;
            // The buffer has no final size yet, so there is no address to store.
            // PointAttributeValues() fills this in once the loop has added up all the slots.
            attribute.m_Values = 0;
            GetAttributeSemantics(name_hash, instancing, &attribute.m_SemanticType, &attribute.m_CoordinateSpace, &attribute.m_StepFunction);

            // Slots are packed without gaps. For a vec3, a vec2 and a vec4 the offsets are 0, 12
            // and 20, and the buffer takes 36 bytes.
            offset += element_count * (uint32_t) sizeof(float);
        }

        ResizeAttributeValues(material, offset);
        PointAttributeValues(material);
        return true;
    }

    // Derives the vertex declarations, the semantic mask and two of the flags from the attribute
    // array. It must run after any change to that array. The old declarations are deleted, so a
    // handle fetched earlier through the getters is no longer valid afterwards.
    void BuildMaterialVertexDeclarations(HMaterial material)
    {
        DeleteVertexDeclaration(material->m_VertexDeclaration);
        DeleteVertexDeclaration(material->m_VertexDeclarationPerVertex);
        DeleteVertexDeclaration(material->m_VertexDeclarationPerInstance);
        // The handles are cleared because the two split declarations are created again only if
        // some attribute is per instance. Otherwise they would go on naming deleted objects.
        material->m_VertexDeclaration = 0;
        material->m_VertexDeclarationPerVertex = 0;
        material->m_VertexDeclarationPerInstance = 0;

        const VertexStreamNames& names = GetVertexStreamNames();
        bool split = false;
        bool skinned = false;
        bool instanced_morph_weights = false;
        // This pass only gathers facts. Whether any attribute is per instance has to be known
        // before the split stream declarations can be created.
        for (const VertexAttribute& attribute : material->m_MaterialAttributes)
        {
            const bool per_instance = attribute.m_StepFunction == VERTEX_STEP_FUNCTION_INSTANCE;
            split |= per_instance;
            // Either bone stream is enough to mark the material as skinned.
            skinned |= attribute.m_NameHash == names.m_BoneWeights || attribute.m_NameHash == names.m_BoneIndices;
            instanced_morph_weights |= per_instance && attribute.m_NameHash == names.m_MorphTargetsWeights;
        }

        HContext graphics_context = material->m_RenderContext->m_GraphicsContext;
        // The full declaration is built whether or not there is a split, and it also holds the
        // per-instance attributes. With a split, each attribute is therefore added twice: here and
        // to the declaration for its own step.
        HVertexStreamDeclaration all = NewVertexStreamDeclaration();
        HVertexStreamDeclaration per_vertex = split ? NewVertexStreamDeclarationForStep(graphics_context, VERTEX_STEP_FUNCTION_VERTEX) : 0;
        HVertexStreamDeclaration per_instance = split ? NewVertexStreamDeclarationForStep(graphics_context, VERTEX_STEP_FUNCTION_INSTANCE) : 0;

        // Starts from zero, since the bits are only ever added below and a rebuild may find
        // different semantics or spaces.
        material->m_VertexAttributeMask = 0;
        for (const VertexAttribute& attribute : material->m_MaterialAttributes)
        {
            material->m_VertexAttributeMask |= GetSemanticBit(attribute);
            const Type type = GetTypeFromDataType((VertexAttribute::DataType) attribute.m_DataType);
            // Streams are added in attribute order, so a change in that order changes the layout
            // the declaration describes.
            AddVertexStreamByHash(all, attribute.m_NameHash, attribute.m_ElementCount, type, attribute.m_Normalize != 0);
            if (split)
            {
                HVertexStreamDeclaration target = attribute.m_StepFunction == VERTEX_STEP_FUNCTION_INSTANCE ? per_instance : per_vertex;
                AddVertexStreamByHash(target, attribute.m_NameHash, attribute.m_ElementCount, type, attribute.m_Normalize != 0);
            }
        }

        material->m_VertexDeclaration = NewVertexDeclaration(graphics_context, all);
        // The stream declarations are temporary input for NewVertexDeclaration() and belong to
        // this function. Each one created above is deleted once its vertex declaration exists.
        DeleteVertexStreamDeclaration(all);
        if (split)
        {
            material->m_VertexDeclarationPerVertex = NewVertexDeclaration(graphics_context, per_vertex);
            material->m_VertexDeclarationPerInstance = NewVertexDeclaration(graphics_context, per_instance);
            DeleteVertexStreamDeclaration(per_vertex);
            DeleteVertexStreamDeclaration(per_instance);
        }

        // Both flags are cleared first so that a rebuild can also turn them off, for instance when
        // the morph weights change from per instance to per vertex. The other flags, instancing
        // support among them, are left alone.
        material->m_Flags &= (uint8_t) ~(MATERIAL_FLAG_HAS_SKIN_ATTRIBUTES | MATERIAL_FLAG_INSTANCED_MORPH_WEIGHTS);
        if (skinned)
            material->m_Flags |= MATERIAL_FLAG_HAS_SKIN_ATTRIBUTES;
        if (instanced_morph_weights)
            material->m_Flags |= MATERIAL_FLAG_INSTANCED_MORPH_WEIGHTS;
    }

    // The flags and light buffer binding the program's uniforms give.
    static void ReflectUniformFlags(Material* material)
    {
        // Clearing first lets a rebuilt program lose a feature: a uniform that is gone must not
        // leave its flag behind. The lookups below use the location table, so the uniform tables
        // have to be up to date before this is called.
        material->m_Flags &= (uint8_t) ~(MATERIAL_FLAG_HAS_POSE_MATRIX_CACHE | MATERIAL_FLAG_HAS_MORPH_TARGETS | MATERIAL_FLAG_HAS_LIGHT_BUFFER);
        const VertexStreamNames& names = GetVertexStreamNames();
        if (material->m_NameHashToLocation.Get(names.m_PoseMatrixCache))
            material->m_Flags |= MATERIAL_FLAG_HAS_POSE_MATRIX_CACHE;
        if (material->m_NameHashToLocation.Get(names.m_MorphTargets))
            material->m_Flags |= MATERIAL_FLAG_HAS_MORPH_TARGETS;

        // The set, binding and light count have meaning only while the flag is set;
        // GetMaterialLightBuffer() and BindLightBufferForMaterial() check it before reading them.
        if (GetLightBufferBinding(material->m_RenderContext, material->m_Program, &material->m_LightBufferSet,
                                  &material->m_LightBufferBinding, &material->m_LightCount))
            material->m_Flags |= MATERIAL_FLAG_HAS_LIGHT_BUFFER;
    }

    // ------------------------------------------------------------------
    // Lifetime

    HMaterial NewMaterial(HRenderContext render_context, HProgram program)
    {
        if (!program)
            return 0;

        Material* material = new Material();
        material->m_RenderContext = render_context;
        // The program is stored but not taken over: DeleteMaterial() does not delete it, so it has
        // to stay alive as long as the material and be released by someone else.
        material->m_Program = program;
        material->m_VertexSpace = 1;
        HContext graphics_context = render_context->m_GraphicsContext;
        // Has to come before ReflectAttributes(), which uses the flag to decide between the vertex
        // and the instance step. Set later, all attributes would be described as per vertex.
        if (IsContextFeatureSupported(graphics_context, CONTEXT_FEATURE_INSTANCING))
            material->m_Flags |= MATERIAL_FLAG_INSTANCING_SUPPORTED;

        // An unsupported attribute type makes the whole creation fail. The caller gets 0, as it
        // does for a missing program, and the half-built material is freed here.
        if (!ReflectAttributes(material))
        {
            DeleteMaterial(render_context, material);
            return 0;
        }
        BuildMaterialVertexDeclarations(material);

        // The uniform tables are reserved for this count and then filled. ReflectUniformFlags()
        // comes last because it searches the location table they produce.
        const uint32_t uniform_count = GetUniformCount(program);
        ReserveProgramUniformTables(program, uniform_count, material->m_NameHashToLocation, material->m_Constants, material->m_Samplers);
        BuildProgramUniformTables(graphics_context, program, uniform_count, material->m_NameHashToLocation, material->m_Constants, material->m_Samplers);
        ReflectUniformFlags(material);
        return material;
    }

    void RefreshMaterialProgram(HMaterial material, bool keep_settings)
    {
        // The material keeps its handle to the program, so this suits a program whose contents
        // changed in place. Uniform tables come first and the flags after them, in the same order
        // as in NewMaterial().
        HProgram program = material->m_Program;
        RebuildProgramUniformTables(material->m_RenderContext->m_GraphicsContext, program, material->m_NameHashToLocation, material->m_Constants,
                                    material->m_Samplers, keep_settings);
        ReflectUniformFlags(material);

        // The attributes stay those the material's users laid their vertices
        // out for (the device binds vertex streams by name); only where the
        // program now reads each is looked up again.
        const uint32_t count = GetAttributeCount(program);
        for (uint32_t a = 0; a < material->m_MaterialAttributes.Size(); ++a)
        {
            MaterialAttribute& info = material->m_MaterialProgramAttributeInfos[a];
            // An attribute the rebuilt program no longer has keeps -1 as its location, but stays
            // in the material and in its vertex declaration. In the other direction, an attribute
            // that is new in the program is not added.
            info.m_Location = -1;
            // Matched by name, as the program may now list its attributes in another order or
            // number: index a here and index i there need not agree.
            for (uint32_t i = 0; i < count; ++i)
            {
                uint64_t name_hash = 0;
                Type type = TYPE_FLOAT;
                uint32_t element_count = 0, value_count = 0;
                int32_t location = -1;
                GetAttribute(program, i, &name_hash, &type, &element_count, &value_count, &location);
                if (name_hash == material->m_MaterialAttributes[a].m_NameHash)
                    info.m_Location = location;
            }
        }
    }

    // Accepts a null material. The render context may be null as well, in which case there is no
    // current material to clear.
    void DeleteMaterial(HRenderContext render_context, HMaterial material)
    {
        if (!material)
            return;
        // A material a render script enabled stays enabled across frames:
        // never draw with a freed record.
        if (render_context && render_context->m_Material == material)
            render_context->m_Material = 0;
        DeleteVertexDeclaration(material->m_VertexDeclaration);
        DeleteVertexDeclaration(material->m_VertexDeclarationPerVertex);
        DeleteVertexDeclaration(material->m_VertexDeclarationPerInstance);
        // The entries hold their constants by pointer and the array frees just its own storage, so
        // the constants have to be released before the material goes.
        DeleteConstantEntries(material->m_Constants);
        delete material;   // the arrays and the location table free their storage
    }

    // ------------------------------------------------------------------
    // Settings

    uint32_t SetMaterialTags(HMaterial material, uint32_t tag_count, const uint64_t* tags)
    {
        // The material holds just the key; the tags themselves are in the render context's table.
        // Tags have to arrive sorted, because the key depends on their order and
        // MatchMaterialTags() relies on it.
        material->m_TagListKey = RegisterMaterialTagList(material->m_RenderContext, tag_count, tags);
        return material->m_TagListKey;
    }

    void ClearMaterialTags(HMaterial material)
    {
        // Only this material's key is reset. The registered list stays in the render context,
        // where other materials with the same tags may use it.
        material->m_TagListKey = 0;
    }

    void SetMaterialVertexSpace(HMaterial material, uint32_t vertex_space)
    {
        material->m_VertexSpace = vertex_space;
    }

    uint32_t GetMaterialVertexSpace(HMaterial material)
    {
        return material->m_VertexSpace;
    }

    void SetMaterialPBRParameters(HMaterial material, const MaterialPBRParameters& parameters)
    {
        material->m_PBRParameters = parameters;
    }

    void GetMaterialPBRParameters(HMaterial material, MaterialPBRParameters* out_parameters)
    {
        *out_parameters = material->m_PBRParameters;
    }

    void SetMaterialConstant(HMaterial material, uint64_t name_hash, const qeVMath::Vector4* values, uint32_t count)
    {
        SetConstantEntryValues(material->m_Constants, name_hash, values, count);
    }

    void SetMaterialConstantType(HMaterial material, uint64_t name_hash, uint32_t constant_type)
    {
        SetConstantEntryType(material->m_Constants, name_hash, constant_type);
    }

    bool SetMaterialSampler(HMaterial material, uint64_t name_hash, uint32_t unit, TextureWrap u_wrap, TextureWrap v_wrap, TextureWrap w_wrap,
                            TextureFilter min_filter, TextureFilter mag_filter, float max_anisotropy)
    {
        return SetSamplerEntry(material->m_Samplers, material->m_NameHashToLocation, name_hash, unit, u_wrap, v_wrap, w_wrap, min_filter, mag_filter, max_anisotropy);
    }

    // For callers that give two wrap modes. The third axis takes u_wrap, so repeat for u and clamp
    // for v give repeat for w.
    bool SetMaterialSamplerSameWrap(HMaterial material, uint64_t name_hash, uint32_t unit, TextureWrap u_wrap, TextureWrap v_wrap,
                                    TextureFilter min_filter, TextureFilter mag_filter, float max_anisotropy)
    {
        return SetMaterialSampler(material, name_hash, unit, u_wrap, v_wrap, u_wrap, min_filter, mag_filter, max_anisotropy);
    }

    // Returns the position in both attribute arrays, or -1 for a name the program does not use.
    // The result is signed, so check it before using it as an index.
    static int32_t FindAttribute(const Material* material, uint64_t name_hash)
    {
        for (uint32_t i = 0; i < material->m_MaterialAttributes.Size(); ++i)
        {
            if (material->m_MaterialAttributes[i].m_NameHash == name_hash)
                return (int32_t) i;
        }
        return -1;
    }

    // The description's data and vector type come from a material file.
    static bool IsValidAttributeDesc(const MaterialAttributeDesc& desc)
    {
        // A size or component count of 0 marks a value the engine does not know. Such a
        // description has to be refused, as its slot would take no bytes in the value buffer.
        return GetDataTypeSize(desc.m_DataType) != 0 && GetVectorTypeComponentCount(desc.m_VectorType) != 0;
    }

    // Overwrites the shape and meaning that reflection gave the attribute. The offset and m_Values
    // are not touched, so after a change of size the caller has to lay out the buffer again.
    static void ApplyAttributeDesc(Material* material, VertexAttribute& attribute, const MaterialAttributeDesc& desc)
    {
        attribute.m_DataType = desc.m_DataType;
        attribute.m_Normalize = desc.m_Normalize ? 1 : 0;
        attribute.m_ElementCount = GetVectorTypeComponentCount(desc.m_VectorType);
        attribute.m_VectorType = desc.m_VectorType;
        attribute.m_ValueVectorType = desc.m_VectorType;
        attribute.m_SemanticType = desc.m_SemanticType;
        attribute.m_CoordinateSpace = desc.m_CoordinateSpace;
        // A request for the instance step is lowered to the vertex step without a message when the
        // context cannot draw instances. This keeps the split declarations from being made on such
        // a context.
        attribute.m_StepFunction = InstancingSupported(material) && desc.m_StepFunction == VERTEX_STEP_FUNCTION_INSTANCE
                                 ? VERTEX_STEP_FUNCTION_INSTANCE : VERTEX_STEP_FUNCTION_VERTEX;
    }

    // Works in two passes with a new buffer layout in between. The offset of each slot depends on
    // the sizes of those before it, so all shapes must be settled before a default value can be
    // copied. Descriptions for names the program lacks are ignored.
    void SetMaterialAttributes(HMaterial material, const MaterialAttributeDesc* attributes, uint32_t attribute_count)
    {
        if (!attributes || attribute_count == 0)
            return;

        bool matched = false;
        for (uint32_t d = 0; d < attribute_count; ++d)
        {
            const MaterialAttributeDesc& desc = attributes[d];
            const int32_t index = FindAttribute(material, desc.m_NameHash);
            if (index < 0)
                continue;
            if (!IsValidAttributeDesc(desc))
            {
                qeLogError("Vertex attribute %s has an unsupported data type (%u) or vector type (%u).",
                           desc.m_Name ? desc.m_Name : "<unnamed>", desc.m_DataType, desc.m_VectorType);
                // The bad description is skipped and the attribute keeps its current shape; the
                // remaining descriptions still apply.
                continue;
            }
            ApplyAttributeDesc(material, material->m_MaterialAttributes[index], desc);
            matched = true;
        }
        // With nothing applied the layout is unchanged, so the declarations and the handles others
        // hold to them are left as they are.
        if (!matched)
            return;

        // New slot sizes: offsets are running sums again.
        uint32_t offset = 0;
        // All attributes are walked, not just the described ones, because one changed size moves
        // every slot after it. A float vec3 followed by four unsigned bytes gives offsets 0 and 12
        // and a total of 16 bytes.
        for (uint32_t i = 0; i < material->m_MaterialAttributes.Size(); ++i)
        {
            const VertexAttribute& attribute = material->m_MaterialAttributes[i];
            material->m_MaterialProgramAttributeInfos[i].m_ValueIndex = (uint16_t) offset;
            offset += attribute.m_ElementCount * GetDataTypeSize(attribute.m_DataType);
        }
        // The resize has to come before the pointers are set, since it may move the buffer.
        ResizeAttributeValues(material, offset);
        PointAttributeValues(material);

        for (uint32_t d = 0; d < attribute_count; ++d)
        {
            const MaterialAttributeDesc& desc = attributes[d];
            const int32_t index = FindAttribute(material, desc.m_NameHash);
            // The same test as in the first pass, but silent, as the error has already been
            // logged.
            if (index < 0 || !IsValidAttributeDesc(desc))
                continue;
            VertexAttribute& attribute = material->m_MaterialAttributes[index];
            MaterialAttribute& info = material->m_MaterialProgramAttributeInfos[index];
            const uint32_t slot_size = attribute.m_ElementCount * GetDataTypeSize(attribute.m_DataType);
            if (desc.m_Values && desc.m_ValuesSize > 0)
            {
                // Takes the smaller of the two sizes, since the given data need not fit the slot.
                // With 12 bytes for a float vec4, the first three floats are written and the last
                // four bytes of the slot stay as they were.
                const uint32_t n = desc.m_ValuesSize < slot_size ? desc.m_ValuesSize : slot_size;
                memcpy(material->m_MaterialAttributeValues.Begin() + info.m_ValueIndex, desc.m_Values, n);
            }
            // Hashes of the element names are kept so that GetMaterialAttributeInfo() can find a
            // single element by name. Without a name the ids keep their earlier values, which are
            // zero after reflection.
            if (desc.m_Name)
            {
                char buffer[128];
                MakeElementNameHashes(desc.m_Name, buffer, sizeof(buffer), info.m_ElementIds);
            }
            ApplyAttributeDesc(material, attribute, desc);
            attribute.m_Values = material->m_MaterialAttributeValues.Begin() + info.m_ValueIndex;
        }

        // Sizes, data types and steps may all have changed, so the declarations, the mask and the
        // flags are derived again at the end.
        BuildMaterialVertexDeclarations(material);
    }

    // ------------------------------------------------------------------
    // Queries

    HProgram GetMaterialProgram(HMaterial material)             { return material->m_Program; }
    HRenderContext GetMaterialRenderContext(HMaterial material) { return material->m_RenderContext; }
    uint32_t GetMaterialTagListKey(HMaterial material)          { return material->m_TagListKey; }
    HVertexDeclaration GetMaterialVertexDeclaration(HMaterial material) { return material->m_VertexDeclaration; }
    uint32_t GetMaterialVertexAttributeMask(HMaterial material) { return material->m_VertexAttributeMask; }

    // Gives the declaration for the buffer that advances at the given step. For vertices this
    // falls back to the full declaration when there was no split, so a caller need not know
    // whether the material is instanced.
    HVertexDeclaration GetMaterialVertexDeclarationForStep(HMaterial material, uint32_t step_function)
    {
        if (step_function == VERTEX_STEP_FUNCTION_VERTEX)
        {
            if (InstancingSupported(material) && material->m_VertexDeclarationPerVertex)
                return material->m_VertexDeclarationPerVertex;
            return material->m_VertexDeclaration;
        }
        // Is 0 when the material has no per-instance attribute; callers have to handle that case.
        if (step_function == VERTEX_STEP_FUNCTION_INSTANCE)
            return material->m_VertexDeclarationPerInstance;
        QE_ASSERT(0 && "Step function not supported");
        return 0;
    }

    // Hands out the material's own array, not a copy. The pointer must not outlive the material,
    // and SetMaterialAttributes() changes the records it leads to.
    void GetMaterialAttributes(HMaterial material, const VertexAttribute** out_attributes, uint32_t* out_count)
    {
        *out_attributes = material->m_MaterialAttributes.Begin();
        *out_count = material->m_MaterialAttributes.Size();
    }

    // Gives the same list as GetMaterialAttributes(), including any changes made through
    // SetMaterialAttributes(), not the bare result of reflection.
    void GetMaterialProgramAttributes(HMaterial material, const VertexAttribute** out_attributes, uint32_t* out_count)
    {
        GetMaterialAttributes(material, out_attributes, out_count);
    }

    uint8_t GetMaterialAttributeIndex(HMaterial material, uint64_t name_hash)
    {
        const int32_t index = FindAttribute(material, name_hash);
        // 255 means not found, so the highest index that can be returned is 254. An attribute
        // beyond that is reported as missing instead of being cut down to a wrong 8-bit index.
        return index < 0 || index > 254 ? 255 : (uint8_t) index;
    }

    // Finds an attribute by its own name or by the name of one of its four elements. The first
    // attribute that matches either way wins, and out_info is left untouched when none does.
    bool GetMaterialAttributeInfo(HMaterial material, uint64_t name_hash, MaterialAttributeInfo* out_info)
    {
        for (uint32_t i = 0; i < material->m_MaterialAttributes.Size(); ++i)
        {
            const VertexAttribute& attribute = material->m_MaterialAttributes[i];
            const MaterialAttribute& info = material->m_MaterialProgramAttributeInfos[i];
            int32_t element = -1;
            if (attribute.m_NameHash == name_hash)
                element = 0;
            // Skipped when the attribute's own name matched. An id of zero means the element has
            // no name, so a zero hash cannot match one by accident.
            for (uint32_t e = 0; element < 0 && e < 4; ++e)
            {
                if (info.m_ElementIds[e] != 0 && info.m_ElementIds[e] == name_hash)
                    element = (int32_t) e;
            }
            if (element < 0)
                continue;
            out_info->m_NameHash = attribute.m_NameHash;
            // These pointers lead into the material and its value buffer, so they are good only
            // until the attributes are next set or the material is deleted.
            out_info->m_Attribute = &attribute;
            out_info->m_Values = (const uint8_t*) attribute.m_Values;
            memcpy(out_info->m_ElementIds, info.m_ElementIds, sizeof(info.m_ElementIds));
            // Is 0 both for the whole attribute and for its first element. To tell them apart,
            // compare m_NameHash with the name asked for: they differ when an element matched.
            out_info->m_ElementIndex = (uint32_t) element;
            return true;
        }
        return false;
    }

    void GetMaterialAttributeValues(HMaterial material, uint32_t index, const uint8_t** out_values, uint32_t* out_size)
    {
        QE_ASSERT(index < material->m_MaterialAttributes.Size());
        GetAttributeValues(material->m_MaterialAttributes[index], out_values, out_size);
    }

    bool MaterialHasSkinningAttributes(HMaterial material)    { return (material->m_Flags & MATERIAL_FLAG_HAS_SKIN_ATTRIBUTES) != 0; }
    bool MaterialHasPoseMatrixCache(HMaterial material)       { return (material->m_Flags & MATERIAL_FLAG_HAS_POSE_MATRIX_CACHE) != 0; }
    bool MaterialHasMorphTargetsSampler(HMaterial material)   { return (material->m_Flags & MATERIAL_FLAG_HAS_MORPH_TARGETS) != 0; }
    bool MaterialHasInstancedMorphWeights(HMaterial material) { return (material->m_Flags & MATERIAL_FLAG_INSTANCED_MORPH_WEIGHTS) != 0; }

    bool GetMaterialConstant(HMaterial material, uint64_t name_hash, Constant** out_constant)
    {
        return GetConstantEntry(material->m_Constants, name_hash, out_constant);
    }

    bool GetMaterialConstantUniformType(HMaterial material, uint64_t name_hash, Type* out_type)
    {
        // Required by the call, but not passed on; this query reports just the type.
        uint32_t count = 0;
        return GetConstantEntryShape(material->m_Constants, name_hash, out_type, &count);
    }

    uint32_t GetMaterialConstantCount(HMaterial material)
    {
        return material->m_Constants.Size();
    }

    bool GetMaterialConstantNameHash(HMaterial material, uint32_t index, uint64_t* out_name_hash)
    {
        if (index >= material->m_Constants.Size())
            return false;
        *out_name_hash = GetConstantName(material->m_Constants[index].m_Constant);
        return true;
    }

    // Looks up a constant by its own name or by the name of one element. An element index of -1
    // means the whole constant, 0 to 3 one of its elements. The element ids are written only for a
    // match on the whole constant.
    bool GetMaterialConstantInfo(HMaterial material, uint64_t name_hash, uint64_t* out_constant_id, uint64_t out_element_ids[4], int32_t* out_element_index, uint16_t* out_value_count)
    {
        // A zero hash would otherwise match the first element id that is zero.
        if (name_hash == 0)
            return false;
        for (const ConstantEntry& entry : material->m_Constants)
        {
            const Constant* constant = entry.m_Constant;
            if (constant->m_NameHash == name_hash)
            {
                *out_constant_id = constant->m_NameHash;
                *out_element_index = -1;
                memcpy(out_element_ids, entry.m_ElementIds, sizeof(entry.m_ElementIds));
                *out_value_count = constant->m_NumValues;
                return true;
            }
            for (int32_t e = 0; e < 4; ++e)
            {
                if (entry.m_ElementIds[e] == name_hash)
                {
                    *out_constant_id = constant->m_NameHash;
                    *out_element_index = e;
                    *out_value_count = constant->m_NumValues;
                    return true;
                }
            }
        }
        return false;
    }

    // An unknown name gives INVALID_UNIFORM_LOCATION, so a caller can ask for an optional uniform
    // without checking first that the program has it.
    HUniformLocation GetMaterialUniformLocation(HMaterial material, uint64_t name_hash)
    {
        const HUniformLocation* location = material->m_NameHashToLocation.Get(name_hash);
        return location ? *location : INVALID_UNIFORM_LOCATION;
    }

    Sampler* GetMaterialSampler(HMaterial material, uint32_t unit)
    {
        return GetSamplerEntry(material->m_Samplers, unit);
    }

    uint32_t GetMaterialSamplerCount(HMaterial material)
    {
        return material->m_Samplers.Size();
    }

    uint64_t GetMaterialSamplerNameHash(HMaterial material, uint32_t unit)
    {
        const Sampler* sampler = GetSamplerEntry(material->m_Samplers, unit);
        // Returns 0 for a unit without a sampler, so a loop over units needs no separate test.
        return sampler ? sampler->m_NameHash : 0;
    }

    int32_t GetMaterialSamplerUnit(HMaterial material, uint64_t name_hash)
    {
        return FindSamplerUnit(material->m_Samplers, name_hash);
    }

    bool GetMaterialSamplerInfo(HMaterial material, uint32_t unit, SamplerInfo* out_info)
    {
        return GetSamplerInfo(GetSamplerEntry(material->m_Samplers, unit), out_info);
    }

    // The outputs are written only when the program reads a light buffer; on false they keep what
    // the caller had in them.
    bool GetMaterialLightBuffer(HMaterial material, uint16_t* out_set, uint16_t* out_binding, uint16_t* out_light_count)
    {
        if ((material->m_Flags & MATERIAL_FLAG_HAS_LIGHT_BUFFER) == 0)
            return false;
        *out_set = material->m_LightBufferSet;
        *out_binding = material->m_LightBufferBinding;
        *out_light_count = material->m_LightCount;
        return true;
    }

    // ------------------------------------------------------------------
    // Drawing

    void ApplyMaterialConstants(HRenderContext render_context, HMaterial material, const DrawObject* draw_object)
    {
        // Both transforms come from the draw object and the values from the material, so this has
        // to be called for each object whose transforms differ, even if the material stays the
        // same.
        ApplyConstantEntries(render_context, material->m_Program, material->m_Constants, draw_object->m_WorldTransform, draw_object->m_TextureTransform);
    }

    void ApplyMaterialSampler(HRenderContext render_context, HMaterial material, uint32_t unit, HTexture texture)
    {
        ApplySampler(render_context, GetSamplerEntry(material->m_Samplers, unit), unit, texture);
    }

    void BindLightBufferForMaterial(HRenderContext render_context, Material* material)
    {
        // A material without a light buffer, or no material at all, unbinds it. Otherwise the
        // binding made for an earlier material would remain in place for this draw.
        if (material && (material->m_Flags & MATERIAL_FLAG_HAS_LIGHT_BUFFER))
            BindLightBuffer(render_context, material->m_LightBufferSet, material->m_LightBufferBinding);
        else
            UnbindLightBuffer(render_context);
    }

    // ------------------------------------------------------------------
    // Tag lists

    uint32_t RegisterMaterialTagList(HRenderContext render_context, uint32_t tag_count, const uint64_t* tags)
    {
        QE_ASSERT(tag_count <= qeRender::MAX_MATERIAL_TAG_COUNT && "tag_count <= qeRender::MAX_MATERIAL_TAG_COUNT");
        // Gives the hash a valid address when there are no tags. The length is then 0 bytes, so
        // the value is not read, and all empty lists share one key.
        static const uint64_t NO_TAGS = 0;
        // The key hashes the tags in the order given: callers sort first. A
        // key of hashes, no text: not recorded.
        const uint32_t key = qeHashBufferNoReverse32(tag_count ? (const void*) tags : (const void*) &NO_TAGS, tag_count * (uint32_t) sizeof(uint64_t));

        qeHashTable<uint32_t, MaterialTagList>& lists = render_context->m_MaterialTagLists;
        // Materials with the same tags in the same order share one record, and registering a list
        // again costs just the hash and this lookup.
        if (lists.Get(key))
            return key;
        // The table has to have room before Put(). It grows by 8 lists at a time, with the first
        // argument at twice the new capacity: from 8 the call is SetCapacity(32, 16), and from an
        // empty table SetCapacity(16, 8).
        if (lists.Full())
        {
            const uint32_t capacity = lists.Capacity();
            lists.SetCapacity(capacity * 2 + 16, capacity + 8);
        }
        MaterialTagList list;
        // Clears the tag slots beyond the count, because GetMaterialTagList() copies the whole
        // record out and not just the used part.
        memset(&list, 0, sizeof(list));
        list.m_Count = tag_count;
        if (tag_count)
            memcpy(list.m_Tags, tags, sizeof(uint64_t) * tag_count);
        lists.Put(key, list);
        return key;
    }

    // Copies the list for the caller, so the result stays usable when the table grows later.
    void GetMaterialTagList(HRenderContext render_context, uint32_t key, MaterialTagList* out_list)
    {
        const MaterialTagList* list = render_context->m_MaterialTagLists.Get(key);
        if (!list)
        {
            qeLogError("Failed to get material tag list with hash 0x%08x", key);
            // An unknown key yields an empty list, which matches no predicate in
            // MatchMaterialTags(). The tags in out_list are not cleared, so go by the count.
            out_list->m_Count = 0;
            return;
        }
        memcpy(out_list, list, sizeof(*out_list));
    }

    bool MatchMaterialTags(uint32_t material_tag_count, const uint64_t* material_tags, const Predicate& predicate)
    {
        // An empty predicate selects nothing, although by the subset test below it would match
        // every material.
        if (predicate.m_TagCount == 0)
            return false;
        // Both lists are sorted: one forward pass over the material's tags.
        uint32_t next = 0;
        // True when the material has all the predicate's tags; extra tags on the material do no
        // harm. For material tags 2, 5, 9 and predicate 2, 9, the first step stops at 2 and the
        // second skips 5 and finds 9. For predicate 3, 9 the search for 3 runs to the end and
        // fails.
        for (uint32_t p = 0; p < predicate.m_TagCount; ++p)
        {
            bool found = false;
            for (; next < material_tag_count; ++next)
            {
                if (material_tags[next] == predicate.m_Tags[p])
                {
                    found = true;
                    // Steps past the tag just used, so the search for the next one starts behind
                    // it. A tag listed twice in the predicate would also have to be there twice in
                    // the material.
                    ++next;
                    break;
                }
            }
            if (!found)
                return false;
        }
        return true;
    }

    bool ValidateTextureForSampler(HContext graphics_context, HTexture texture, const Sampler* sampler, uint32_t unit)
    {
        // Read before the sampler is checked, because the message for a missing sampler also names
        // the texture's type.
        const TextureType texture_type = GetTextureType(graphics_context, texture);
        if (!sampler)
        {
            qeLogError("Unable to bind texture with type %s to a null sampler (texture unit %d).", TextureTypeToString(texture_type), (int) unit);
            return false;
        }
        if (texture_type != sampler->m_Type)
        {
            qeLogError("Unable to bind texture with type %s to a sampler with type %s (texture unit %d).",
                       TextureTypeToString(texture_type), TextureTypeToString(sampler->m_Type), (int) unit);
            return false;
        }
        // A texture may consist of several handles, each needing a bind slot of its own. Fewer
        // handles than slots is accepted: 2 handles pass with 4 slots, 5 do not.
        const uint32_t handles = GetNumTextureHandles(graphics_context, texture);
        if (handles > sampler->m_BindSlots)
        {
            qeLogError("Unable to bind array texture with %d handles to a sampler with %d bind slots", (int) handles, (int) sampler->m_BindSlots);
            return false;
        }
        return true;
    }
}
