// Vertex stream declarations, the adapter-independent side of vertex
// declarations, and the vertex attribute writer.
//
// The writer's values may sit at any byte position of a vertex (a ubyte
// colour followed by a float), so every load and store goes through memcpy.
#include <graphics/graphics_vertices_private.h>

#include <stdlib.h>
#include <string.h>

#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/hash.h>

#include <graphics_ydf.h>

namespace qeGraphics
{
    // ------------------------------------------------------------------
    // Stream names

    static VertexStreamNames MakeVertexStreamNames()
    {
        // Each field holds the hash of the literal beside it, and the literal need not match the
        // field name: m_WorldMatrix is "mtx_world". AddVertexStream hashes its name with the same
        // function, so a stream added as "position" compares equal to m_Position. Changing a
        // literal here breaks that match for streams still declared under the old name.
        VertexStreamNames names;
        names.m_Position            = qeHashString64("position");
        names.m_Normal              = qeHashString64("normal");
        names.m_Tangent             = qeHashString64("tangent");
        names.m_Color               = qeHashString64("color");
        names.m_TexCoord0           = qeHashString64("texcoord0");
        names.m_TexCoord1           = qeHashString64("texcoord1");
        names.m_PageIndex           = qeHashString64("page_index");
        names.m_WorldMatrix         = qeHashString64("mtx_world");
        names.m_NormalMatrix        = qeHashString64("mtx_normal");
        names.m_BoneWeights         = qeHashString64("bone_weights");
        names.m_BoneIndices         = qeHashString64("bone_indices");
        names.m_AnimationData       = qeHashString64("animation_data");
        names.m_TextureTransform2D  = qeHashString64("texture_transform_2d");
        names.m_MorphTargetsWeights = qeHashString64("morph_targets_weights");
        names.m_PoseMatrixCache     = qeHashString64("pose_matrix_cache");
        names.m_MorphTargets        = qeHashString64("morph_targets");
        return names;
    }

    const VertexStreamNames& GetVertexStreamNames()
    {
        // A function-local static is built on the first call, so a static initializer in another
        // translation unit may call this before g_VertexStreamNames has been set up and still get
        // filled-in hashes.
        static const VertexStreamNames names = MakeVertexStreamNames();
        return names;
    }

    // Hashed at program start, so that the reverse table knows the names
    // before any renderer looks one up.
    [[maybe_unused]] static const VertexStreamNames& g_VertexStreamNames = GetVertexStreamNames();

    // ------------------------------------------------------------------
    // Types

    Type GetTypeFromDataType(VertexAttribute::DataType data_type)
    {
        // There is no default case, so a compiler that checks enum switches can point out a data
        // type added without a mapping. A value outside the list reaches the assert and, if
        // execution goes on, is treated as float.
        switch (data_type)
        {
        case VertexAttribute::DATA_TYPE_BYTE:           return TYPE_BYTE;
        case VertexAttribute::DATA_TYPE_UNSIGNED_BYTE:  return TYPE_UNSIGNED_BYTE;
        case VertexAttribute::DATA_TYPE_SHORT:          return TYPE_SHORT;
        case VertexAttribute::DATA_TYPE_UNSIGNED_SHORT: return TYPE_UNSIGNED_SHORT;
        case VertexAttribute::DATA_TYPE_INT:            return TYPE_INT;
        case VertexAttribute::DATA_TYPE_UNSIGNED_INT:   return TYPE_UNSIGNED_INT;
        case VertexAttribute::DATA_TYPE_FLOAT:          return TYPE_FLOAT;
        }
        QE_ASSERT(0 && "Unsupported qeGraphics::VertexAttribute::DataType");
        return TYPE_FLOAT;
    }

    uint32_t GetDataTypeSize(uint32_t data_type)
    {
        // Indexed by the numeric value of VertexAttribute::DataType, so the entries must stay in
        // the order of that enum. Entry 0 and anything past the end give 0, which callers use as
        // the mark of an unknown type: WriteAttribute then writes nothing and
        // GetAttributeInfoValues returns no values.
        static const uint8_t sizes[] = { 0, 1, 1, 2, 2, 4, 4, 4 };
        return data_type < sizeof(sizes) ? sizes[data_type] : 0;
    }

    uint32_t GetVectorTypeComponentCount(uint32_t vector_type)
    {
        // Indexed by the numeric value of VertexAttribute::VectorType, in the order scalar, vec2,
        // vec3, vec4, mat2, mat3, mat4. A vec4 and a mat2 both have 4 components, so the count
        // alone can't tell a vector from a matrix; GetMatrixDimension does that.
        static const uint8_t counts[] = { 0, 1, 2, 3, 4, 4, 9, 16 };
        return vector_type < sizeof(counts) ? counts[vector_type] : 0;
    }

    // Column length of a matrix shape; 0 for vectors and scalars.
    static uint32_t GetMatrixDimension(uint32_t vector_type)
    {
        switch (vector_type)
        {
        case VertexAttribute::VECTOR_TYPE_MAT2: return 2;
        case VertexAttribute::VECTOR_TYPE_MAT3: return 3;
        case VertexAttribute::VECTOR_TYPE_MAT4: return 4;
        default:                                return 0;
        }
    }

    // ------------------------------------------------------------------
    // Stream declarations

    HVertexStreamDeclaration NewVertexStreamDeclaration()
    {
        // The caller owns the declaration and releases it with DeleteVertexStreamDeclaration. Room
        // for the first VERTEX_STREAM_GROW streams is set aside here, and AddVertexStreamByHash
        // adds more in the same step.
        VertexStreamDeclaration* declaration = new VertexStreamDeclaration();
        declaration->m_Streams.SetCapacity(VERTEX_STREAM_GROW);
        declaration->m_StepFunction = VERTEX_STEP_FUNCTION_VERTEX;
        return declaration;
    }

    HVertexStreamDeclaration NewVertexStreamDeclarationForStep(HContext, VertexStepFunction step_function)
    {
        // The context parameter is unnamed because nothing here depends on the adapter. Only the
        // step function differs from a plain declaration, so it is overwritten after the default
        // of one step per vertex has been set.
        HVertexStreamDeclaration declaration = NewVertexStreamDeclaration();
        declaration->m_StepFunction = step_function;
        return declaration;
    }

    void AddVertexStreamByHash(HVertexStreamDeclaration declaration, uint64_t name_hash, uint32_t element_count, Type type, bool normalize)
    {
        // Room is made before the push, so the array has a free entry by the time Push runs.
        // Growth can move the stored streams, so a pointer to an earlier stream must not be kept
        // across this call.
        if (declaration->m_Streams.Full())
            declaration->m_Streams.OffsetCapacity(VERTEX_STREAM_GROW);
        VertexStream stream;
        // Clears padding and any field not set below, so that two streams declared with the same
        // arguments at the same index hold the same bytes.
        memset(&stream, 0, sizeof(stream));
        stream.m_NameHash = name_hash;
        // Taken before the push, so the size is the index the new stream is about to get: the
        // third stream added gets 2. Duplicate names are not looked for; each call appends.
        stream.m_Stream = declaration->m_Streams.Size();
        stream.m_Size = element_count;
        stream.m_Type = type;
        stream.m_Normalize = normalize ? 1 : 0;
        declaration->m_Streams.Push(stream);
    }

    void AddVertexStream(HVertexStreamDeclaration declaration, const char* name, uint32_t element_count, Type type, bool normalize)
    {
        AddVertexStreamByHash(declaration, qeHashString64(name), element_count, type, normalize);
    }

    void DeleteVertexStreamDeclaration(HVertexStreamDeclaration declaration)
    {
        // Stream declarations come from new and must go back through delete, unlike vertex
        // declarations, which DeleteVertexDeclaration returns with free. The two kinds of handle
        // can't be swapped.
        delete declaration;
    }

    // ------------------------------------------------------------------
    // Vertex declarations

    void DeleteVertexDeclaration(HVertexDeclaration declaration)
    {
        if (!declaration)
            return;
        // The stream array is a separate allocation and is reached through the declaration, so it
        // has to go first. Both blocks are given to free, so whoever creates a vertex declaration
        // must get both from malloc or its relatives, not from new.
        free(declaration->m_Streams);
        free(declaration);
    }

    uint32_t GetVertexDeclarationStride(HVertexDeclaration declaration)
    {
        return declaration ? declaration->m_Stride : 0;
    }

    uint32_t GetVertexDeclarationStreamCount(HVertexDeclaration declaration)
    {
        return declaration ? declaration->m_StreamCount : 0;
    }

    bool SetStreamOffset(HVertexDeclaration declaration, uint32_t stream_index, uint32_t offset)
    {
        // A null declaration or an index past the last stream changes nothing and returns false.
        if (!declaration || stream_index >= declaration->m_StreamCount)
            return false;
        // Only this stream's offset changes. The stride and the offsets of the other streams stay
        // as they were, so a caller that rearranges a layout has to set each stream it moves.
        declaration->m_Streams[stream_index].m_Offset = (uint16_t) offset;
        return true;
    }

    uint32_t GetVertexStreamOffset(HVertexDeclaration declaration, uint64_t name_hash)
    {
        if (declaration)
        {
            // A linear search in stream order: if two streams share a name hash, the first one's
            // offset is returned.
            for (uint32_t i = 0; i < declaration->m_StreamCount; ++i)
            {
                if (declaration->m_Streams[i].m_NameHash == name_hash)
                    return declaration->m_Streams[i].m_Offset;
            }
        }
        // Stands for "no such stream" and also covers a null declaration. It can't be 0, since 0
        // is a valid offset for a stream at the start of the vertex.
        return 0xffffffffu;
    }

    void HashVertexDeclaration(qeHashState32* state, HVertexDeclaration declaration)
    {
        if (!declaration)
            return;
        // The elements are hashed as raw bytes, so every field of VertexElement counts, and so
        // does the order of the streams. Padding counts too, so elements must be built from zeroed
        // memory if equal layouts are to hash equally. A null declaration leaves the state
        // untouched, and the stride is not part of the hash.
        qeHashUpdateBuffer32(state, declaration->m_Streams, (uint32_t) (sizeof(VertexElement) * declaration->m_StreamCount));
    }

    // ------------------------------------------------------------------
    // Values

    float LoadDataTypeAsFloat(uint32_t data_type, const void* value)
    {
        // Integers keep their numeric value and are not scaled to 0..1: an unsigned byte 255
        // becomes 255.0. A 32-bit integer above 16777216 may be rounded, since a float has 24 bits
        // of precision; WriteComponent avoids this by copying bytes when the types agree. An
        // unknown type reads nothing and gives 0.
        switch (data_type)
        {
        case VertexAttribute::DATA_TYPE_BYTE:           { int8_t v;   memcpy(&v, value, sizeof(v)); return (float) v; }
        case VertexAttribute::DATA_TYPE_UNSIGNED_BYTE:  { uint8_t v;  memcpy(&v, value, sizeof(v)); return (float) v; }
        case VertexAttribute::DATA_TYPE_SHORT:          { int16_t v;  memcpy(&v, value, sizeof(v)); return (float) v; }
        case VertexAttribute::DATA_TYPE_UNSIGNED_SHORT: { uint16_t v; memcpy(&v, value, sizeof(v)); return (float) v; }
        case VertexAttribute::DATA_TYPE_INT:            { int32_t v;  memcpy(&v, value, sizeof(v)); return (float) v; }
        case VertexAttribute::DATA_TYPE_UNSIGNED_INT:   { uint32_t v; memcpy(&v, value, sizeof(v)); return (float) v; }
        case VertexAttribute::DATA_TYPE_FLOAT:          { float v;    memcpy(&v, value, sizeof(v)); return v; }
        default:                                        return 0.0f;
        }
    }

    // Clamps to [low, high] and truncates toward zero. Done in double so
    // that the integer limits (and 64-bit integers from content) are exact;
    // NaN (from script data) becomes 0 instead of an undefined conversion.
    template <typename T>
    static uint8_t* StoreClamped(void* write_ptr, double value, double low, double high)
    {
        double v = value;
        // NaN is the only value that differs from itself. It has to be caught before the clamp,
        // because both comparisons there are false for NaN and it would pass through to the cast.
        if (v != v)
            v = 0.0;
        // The clamp must come before the cast, since converting an out-of-range floating-point
        // value to an integer is undefined. For an unsigned byte, 300.7 becomes 255, -3.0 becomes
        // 0 and 12.9 becomes 12. In float the upper limit 2147483647 would round up to 2147483648
        // and no longer fit an int32_t; a double holds it exactly.
        v = v < low ? low : (v > high ? high : v);
        T out = (T) v;
        memcpy(write_ptr, &out, sizeof(out));
        return (uint8_t*) write_ptr + sizeof(out);
    }

    static uint8_t* StoreDoubleAsDataType(void* write_ptr, double value, uint32_t data_type)
    {
        // On success the result points just past the stored value, so calls can be chained. An
        // unknown data type stores nothing and returns null, so check the type before going on
        // from the result.
        switch (data_type)
        {
        case VertexAttribute::DATA_TYPE_BYTE:           return StoreClamped<int8_t>(write_ptr, value, -128.0, 127.0);
        case VertexAttribute::DATA_TYPE_UNSIGNED_BYTE:  return StoreClamped<uint8_t>(write_ptr, value, 0.0, 255.0);
        case VertexAttribute::DATA_TYPE_SHORT:          return StoreClamped<int16_t>(write_ptr, value, -32768.0, 32767.0);
        case VertexAttribute::DATA_TYPE_UNSIGNED_SHORT: return StoreClamped<uint16_t>(write_ptr, value, 0.0, 65535.0);
        case VertexAttribute::DATA_TYPE_INT:            return StoreClamped<int32_t>(write_ptr, value, -2147483648.0, 2147483647.0);
        case VertexAttribute::DATA_TYPE_UNSIGNED_INT:   return StoreClamped<uint32_t>(write_ptr, value, 0.0, 4294967295.0);
        case VertexAttribute::DATA_TYPE_FLOAT:
        {
            // Floats are not clamped, and a NaN is stored as it is; the replacement by 0 applies
            // to the integer types only.
            float f = (float) value;
            memcpy(write_ptr, &f, sizeof(f));
            return (uint8_t*) write_ptr + sizeof(f);
        }
        default:
            return 0;
        }
    }

    uint8_t* StoreFloatAsDataType(void* write_ptr, float value, uint32_t data_type)
    {
        // Widening a float to double is exact, so the clamping limits apply to the value the
        // caller passed in.
        return StoreDoubleAsDataType(write_ptr, value, data_type);
    }

    void GetAttributeValues(const VertexAttribute& attribute, const uint8_t** out_values, uint32_t* out_size)
    {
        *out_values = (const uint8_t*) attribute.m_Values;
        *out_size = attribute.m_Values ? attribute.m_ElementCount * GetDataTypeSize(attribute.m_DataType) : 0;
    }

    // Raw bytes are already in the data type the reader expects and are
    // handed out where they lie. Numbers carry no data type of their own, so
    // they are converted to the reader's.
    void GetAttributeInfoValues(const qeGraphicsYDF::VertexAttribute& attribute, uint32_t data_type,
                                uint8_t scratch[MAX_ATTRIBUTE_VALUE_BYTES], const uint8_t** out_values, uint32_t* out_size)
    {
        *out_values = 0;
        *out_size = 0;
        // m_Selected tells which member of the value union is in use, by field number: 8 for
        // integers, 9 for doubles and 10 for raw bytes. The members share storage in effect, so
        // none may be read before this check.
        const auto& values = attribute.m_Values;
        if (values.m_Selected == 10)   // binary_values
        {
            // The result points into the attribute's own data, so it is valid only as long as that
            // data is. Scratch is not used and the size is not limited by
            // MAX_ATTRIBUTE_VALUE_BYTES. An empty value leaves the outputs at null and 0.
            if (values.m_BinaryValues.m_Data && values.m_BinaryValues.m_Count > 0)
            {
                *out_values = values.m_BinaryValues.m_Data;
                *out_size = values.m_BinaryValues.m_Count;
            }
            return;
        }
        const uint32_t element_size = GetDataTypeSize(data_type);
        // With no scratch buffer, an unknown data type or no value selected, the outputs stay null
        // and 0. The size test also protects the division below from a zero divisor.
        if (!scratch || element_size == 0 || (values.m_Selected != 8 && values.m_Selected != 9))
            return;
        // The number of whole elements that fit in scratch. Values beyond it are dropped without
        // an error, so out_size can cover fewer numbers than the content holds.
        const uint32_t room = MAX_ATTRIBUTE_VALUE_BYTES / element_size;
        uint32_t count = 0;
        if (values.m_Selected == 8)   // long_values
        {
            // Each integer goes through double to the clamping store, so 70000 written as an
            // unsigned short becomes 65535.
            const qeYDF::Repeated<int64_t>& v = values.m_LongValues.m_V;
            for (; count < v.m_Count && count < room; ++count)
                StoreDoubleAsDataType(scratch + count * element_size, (double) v[count], data_type);
        }
        else   // double_values
        {
            const qeYDF::Repeated<double>& v = values.m_DoubleValues.m_V;
            for (; count < v.m_Count && count < room; ++count)
                StoreDoubleAsDataType(scratch + count * element_size, v[count], data_type);
        }
        // An empty list reports null rather than a pointer to an unwritten scratch. Otherwise the
        // result points into the caller's buffer, which must outlive its use; three shorts give a
        // size of 6.
        if (count > 0)
        {
            *out_values = scratch;
            *out_size = count * element_size;
        }
    }

    // ------------------------------------------------------------------
    // Attribute writing

    enum SourceSlot
    {
        // The order is shared with the sources array in GetSource, and a new slot has to be added
        // at the same position in both. SLOT_COUNT must follow the last real slot, as it sizes
        // that array and the occurrence counters.
        SLOT_WORLD_MATRIX,
        SLOT_NORMAL_MATRIX,
        SLOT_LOCAL_POSITION,
        SLOT_WORLD_POSITION,
        SLOT_NORMAL,
        SLOT_TANGENT,
        SLOT_COLOR,
        SLOT_TEXCOORD,
        SLOT_PAGE_INDEX,
        SLOT_TEXTURE_TRANSFORM_2D,
        SLOT_MORPH_TARGET_WEIGHTS,
        SLOT_COUNT,
        SLOT_NONE = -1,
    };

    static int32_t GetSourceSlot(const VertexAttribute& attribute)
    {
        switch (attribute.m_SemanticType)
        {
        case SEMANTIC_TYPE_POSITION:
            // World space has to be asked for explicitly; a position in any other coordinate space
            // reads the local positions.
            return attribute.m_CoordinateSpace == COORDINATE_SPACE_WORLD ? SLOT_WORLD_POSITION : SLOT_LOCAL_POSITION;
        case SEMANTIC_TYPE_TEXCOORD:             return SLOT_TEXCOORD;
        case SEMANTIC_TYPE_PAGE_INDEX:           return SLOT_PAGE_INDEX;
        case SEMANTIC_TYPE_COLOR:                return SLOT_COLOR;
        case SEMANTIC_TYPE_NORMAL:               return SLOT_NORMAL;
        case SEMANTIC_TYPE_TANGENT:              return SLOT_TANGENT;
        case SEMANTIC_TYPE_WORLD_MATRIX:         return SLOT_WORLD_MATRIX;
        case SEMANTIC_TYPE_NORMAL_MATRIX:        return SLOT_NORMAL_MATRIX;
        case SEMANTIC_TYPE_TEXTURE_TRANSFORM_2D: return SLOT_TEXTURE_TRANSFORM_2D;
        case SEMANTIC_TYPE_MORPH_TARGET_WEIGHTS: return SLOT_MORPH_TARGET_WEIGHTS;
        default:
            // NONE, BONE_WEIGHTS and BONE_INDICES have no source. Semantic
            // types come from material resources, so an unknown one is
            // written like NONE rather than asserted.
            return SLOT_NONE;
        }
    }

    static const VertexAttributeSource& GetSource(const WriteAttributeParams& params, int32_t slot)
    {
        // One entry per SourceSlot, in enum order. The index isn't checked, so SLOT_NONE must be
        // filtered out first, as ResolveSource does.
        const VertexAttributeSource* sources[SLOT_COUNT] = {
            &params.m_WorldMatrix, &params.m_NormalMatrix, &params.m_LocalPosition, &params.m_WorldPosition,
            &params.m_Normal, &params.m_Tangent, &params.m_Color, &params.m_TexCoords, &params.m_PageIndex,
            &params.m_TextureTransform2D, &params.m_MorphTargetWeights,
        };
        return *sources[slot];
    }

    // Where the values of one attribute of one vertex come from.
    struct ValueSource
    {
        // Untyped bytes, perhaps unaligned, to be read by way of m_DataType and m_VectorType.
        // Nothing is owned: the pointer leads to the caller's arrays, to the attribute's defaults
        // or to the constants below.
        const uint8_t* m_Values;
        uint32_t       m_DataType;
        uint32_t       m_VectorType;
    };

    // The neutral constants are floats, and the vector ones have four components, so that one
    // array serves every smaller shape: WriteAttribute reads only as many components as the
    // attribute has. POINT_4 gives a vec3 position 0, 0, 0 and a vec4 position 0, 0, 0, 1.
    static const float IDENTITY_4X4[16] = { 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1 };
    static const float ONES_4[4] = { 1, 1, 1, 1 };
    static const float POINT_4[4] = { 0, 0, 0, 1 };
    static const float ZEROS_4[4] = { 0, 0, 0, 0 };
    static const float ONE = 1.0f;

    // The neutral value of an attribute that has neither a source nor defaults.
    static ValueSource GetNeutralSource(const VertexAttribute& attribute)
    {
        ValueSource source;
        source.m_DataType = VertexAttribute::DATA_TYPE_FLOAT;
        source.m_VectorType = VertexAttribute::VECTOR_TYPE_VEC4;
        // The shape is tested before the semantic type, so a matrix attribute gets the identity
        // whatever it means. A mat3 then takes the upper-left block of the 4x4 identity in
        // WriteAttribute.
        if (GetMatrixDimension(attribute.m_VectorType))
        {
            source.m_Values = (const uint8_t*) IDENTITY_4X4;
            source.m_VectorType = VertexAttribute::VECTOR_TYPE_MAT4;
        }
        else if (attribute.m_SemanticType == SEMANTIC_TYPE_COLOR)
            source.m_Values = (const uint8_t*) ONES_4;
        else if (attribute.m_SemanticType == SEMANTIC_TYPE_POSITION || attribute.m_SemanticType == SEMANTIC_TYPE_TANGENT)
            source.m_Values = (const uint8_t*) POINT_4;
        else
            source.m_Values = (const uint8_t*) ZEROS_4;
        return source;
    }

    // One component: a byte copy when the types agree (exact for large
    // integers), otherwise through a float, which clamps.
    static void WriteComponent(uint8_t* write_ptr, const uint8_t* value, uint32_t value_type, uint32_t data_type)
    {
        // On a mismatch the value is converted, not reinterpreted: a float 2.7 written to a short
        // becomes 2. data_type must be known by now, which WriteAttribute makes sure of.
        if (value_type == data_type)
            memcpy(write_ptr, value, GetDataTypeSize(data_type));
        else
            StoreFloatAsDataType(write_ptr, LoadDataTypeAsFloat(value_type, value), data_type);
    }

    static void WriteAttribute(uint8_t* write_ptr, const VertexAttribute& attribute, const ValueSource& source)
    {
        // Writes exactly n * e bytes, the amount by which FillVertexAttributeData moves its write
        // pointer, whatever the shape of the source. Components the source lacks are filled in and
        // surplus ones ignored. An unknown data type on either side writes nothing.
        const uint32_t n = GetVectorTypeComponentCount(attribute.m_VectorType);
        const uint32_t e = GetDataTypeSize(attribute.m_DataType);
        const uint32_t source_e = GetDataTypeSize(source.m_DataType);
        const uint32_t dim = GetMatrixDimension(attribute.m_VectorType);
        const uint32_t source_dim = GetMatrixDimension(source.m_VectorType);
        const uint32_t source_n = GetVectorTypeComponentCount(source.m_VectorType);
        if (e == 0 || source_e == 0)
            return;
        // The common case (a float source of the attribute's own shape): the
        // bytes as they are, which is what the component loop below writes.
        if (source.m_VectorType == attribute.m_VectorType && source.m_DataType == attribute.m_DataType)
        {
            // Shape and type agree, so n and e describe the source as well and the copy can't read
            // past its values.
            memcpy(write_ptr, source.m_Values, (size_t)n * e);
            return;
        }

        if (source.m_VectorType == VertexAttribute::VECTOR_TYPE_SCALAR)
        {
            // A scalar is spread over every component of a vector, so 2 becomes 2, 2, 2, 2 for a
            // vec4. For a matrix it fills the diagonal only and the rest is 0. Diagonal elements
            // lie dim + 1 apart: in a mat3 those are indices 0, 4 and 8.
            for (uint32_t i = 0; i < n; ++i)
            {
                if (dim && i % (dim + 1) != 0)
                    memset(write_ptr + i * e, 0, e);
                else
                    WriteComponent(write_ptr + i * e, source.m_Values, source.m_DataType, attribute.m_DataType);
            }
            return;
        }

        if (dim && source_dim)
        {
            // The shared upper-left block, the identity elsewhere.
            for (uint32_t column = 0; column < dim; ++column)
            {
                // Source and target have their own column lengths, so the same element has a
                // different index in each. Going from a mat4 to a mat3, column 1, row 2 is read at
                // 1 * 4 + 2 = 6 and written at 1 * 3 + 2 = 5. Going from a mat3 to a mat4, the
                // last column and row come from the identity.
                for (uint32_t row = 0; row < dim; ++row)
                {
                    uint8_t* out = write_ptr + (column * dim + row) * e;
                    if (column < source_dim && row < source_dim)
                        WriteComponent(out, source.m_Values + (column * source_dim + row) * source_e, source.m_DataType, attribute.m_DataType);
                    else
                        WriteComponent(out, (const uint8_t*) (column == row ? &ONE : &ZEROS_4[0]), VertexAttribute::DATA_TYPE_FLOAT, attribute.m_DataType);
                }
            }
            return;
        }

        // Points and colours given with fewer components get w = 1.
        uint32_t available = source_n;
        // The fourth component exists only when n is above 3, so a vec2 given for a vec3 is padded
        // with 0. For a float vec4 position, the vec2 source 5, 6 gives 5, 6, 0, 1; a vec4 of
        // another semantic type, such as a texture coordinate, gets 5, 6, 0, 0.
        bool extend = source_n < n && n > 3 &&
                      (attribute.m_SemanticType == SEMANTIC_TYPE_POSITION || attribute.m_SemanticType == SEMANTIC_TYPE_COLOR ||
                       attribute.m_SemanticType == SEMANTIC_TYPE_TANGENT);
        if (extend)
            available = 4;
        // Three ranges: below source_n the source's components, from there to available the
        // extension with 1 at index 3, and from available on plain zeros. Without extend the
        // middle range is empty.
        for (uint32_t i = 0; i < n; ++i)
        {
            uint8_t* out = write_ptr + i * e;
            if (i >= available)
                memset(out, 0, e);
            else if (i < source_n)
                WriteComponent(out, source.m_Values + i * source_e, source.m_DataType, attribute.m_DataType);
            else
                WriteComponent(out, (const uint8_t*) (i == 3 ? &ONE : &ZEROS_4[0]), VertexAttribute::DATA_TYPE_FLOAT, attribute.m_DataType);
        }
    }

    // Where one attribute takes its values from: the source of vertex 0 and
    // the bytes to step per vertex (0 for one value for all vertices).
    struct ResolvedSource
    {
        // Stays at vertex 0; users add vertex * m_Step to a copy, so one resolved source serves
        // the whole range.
        ValueSource m_Source;
        size_t      m_Step;
    };

    static ResolvedSource ResolveSource(const WriteAttributeParams& params, const VertexAttribute& attribute, uint32_t occurrences[SLOT_COUNT])
    {
        // Cleared so that m_Values starts null, which marks "not found yet" for the fallbacks
        // below, and m_Step starts at 0, which defaults and neutral values rely on because they
        // hold a single value for all vertices.
        ResolvedSource resolved = {};
        int32_t slot = GetSourceSlot(attribute);
        if (slot != SLOT_NONE)
        {
            // The n-th attribute of a semantic type takes the n-th array of its source. With two
            // texture coordinate attributes and one offered array, the first reads array 0 and the
            // second falls back to its defaults. The counter moves even when nothing is offered,
            // so attributes must be resolved once each, in declaration order, with counters that
            // start at zero.
            uint32_t occurrence = occurrences[slot]++;
            const VertexAttributeSource& offered = GetSource(params, slot);
            // m_Count packs the number of arrays together with the constant flag, so it has to be
            // masked before the comparison.
            uint32_t count = offered.m_Count & VERTEX_ATTRIBUTE_SOURCE_COUNT_MASK;
            if (offered.m_Values && occurrence < count && offered.m_Values[occurrence])
            {
                bool constant = (offered.m_Count & VERTEX_ATTRIBUTE_SOURCE_CONSTANT) != 0;
                resolved.m_Source.m_Values = (const uint8_t*) offered.m_Values[occurrence];
                resolved.m_Source.m_DataType = VertexAttribute::DATA_TYPE_FLOAT;
                resolved.m_Source.m_VectorType = offered.m_VectorType;
                // Offered arrays are tightly packed floats: a vec3 source steps 3 * 4 = 12 bytes
                // per vertex. A constant source is read at the same place for each vertex.
                resolved.m_Step = constant ? 0 : GetVectorTypeComponentCount(offered.m_VectorType) * sizeof(float);
            }
        }
        // Defaults come second, after the offered source. They carry their own shape, which may
        // differ from the attribute's; the memory must hold as many components as
        // m_ValueVectorType states, since WriteAttribute trusts it.
        if (!resolved.m_Source.m_Values && attribute.m_Values)
        {
            resolved.m_Source.m_Values = (const uint8_t*) attribute.m_Values;
            resolved.m_Source.m_DataType = attribute.m_DataType;
            resolved.m_Source.m_VectorType = attribute.m_ValueVectorType;
        }
        if (!resolved.m_Source.m_Values)
            resolved.m_Source = GetNeutralSource(attribute);
        return resolved;
    }

    // Sources are resolved once per call, not per vertex; lists longer than
    // the resolved table take them one vertex at a time.
    static const uint32_t MAX_RESOLVED_ATTRIBUTES = 32;

    uint8_t* FillVertexAttributeData(uint8_t* write_ptr, uint32_t first_vertex, uint32_t vertex_count, const WriteAttributeParams& params)
    {
        // Writes the attributes of one step function for vertices first_vertex up to first_vertex
        // + vertex_count, tightly packed in declaration order. first_vertex moves only the reading
        // position in the sources; write_ptr must already point at the output for that vertex. The
        // result points just past the last byte written, so a following range can go on from
        // there.
        const VertexAttributeInfos& infos = *params.m_VertexAttributeInfos;
        if (infos.m_NumInfos > MAX_RESOLVED_ATTRIBUTES)
        {
            for (uint32_t v = first_vertex; v < first_vertex + vertex_count; ++v)
            {
                // Reset for each vertex, because this path resolves the sources again every time.
                // Carried over, the counters would make the second vertex ask for the second array
                // of each source.
                uint32_t occurrences[SLOT_COUNT] = {};
                for (uint32_t a = 0; a < infos.m_NumInfos; ++a)
                {
                    const VertexAttribute& attribute = infos.m_Infos[a];
                    // Skipped before ResolveSource, so an attribute of another step function takes
                    // no output space and doesn't use up an array of its source.
                    if (attribute.m_StepFunction != params.m_StepFunction)
                        continue;
                    ResolvedSource resolved = ResolveSource(params, attribute, occurrences);
                    resolved.m_Source.m_Values += (size_t) v * resolved.m_Step;
                    WriteAttribute(write_ptr, attribute, resolved.m_Source);
                    write_ptr += GetVectorTypeComponentCount(attribute.m_VectorType) * GetDataTypeSize(attribute.m_DataType);
                }
            }
            return write_ptr;
        }

        // Fixed-size tables on the stack, filled up to count; the branch above makes sure that no
        // more than MAX_RESOLVED_ATTRIBUTES entries are needed.
        ResolvedSource resolved[MAX_RESOLVED_ATTRIBUTES];
        const VertexAttribute* attributes[MAX_RESOLVED_ATTRIBUTES];
        uint32_t sizes[MAX_RESOLVED_ATTRIBUTES];
        bool copies[MAX_RESOLVED_ATTRIBUTES];   // the source has the attribute's type and shape
        uint32_t count = 0;
        uint32_t occurrences[SLOT_COUNT] = {};
        for (uint32_t a = 0; a < infos.m_NumInfos; ++a)
        {
            const VertexAttribute& attribute = infos.m_Infos[a];
            if (attribute.m_StepFunction != params.m_StepFunction)
                continue;
            resolved[count] = ResolveSource(params, attribute, occurrences);
            attributes[count] = &attribute;
            // The bytes the attribute takes in each vertex. A float vec3 and an unsigned byte vec4
            // give 12 and 4, so the vertex is 16 bytes. An unknown type or shape gives 0, and the
            // attribute then takes no space.
            sizes[count] = GetVectorTypeComponentCount(attribute.m_VectorType) * GetDataTypeSize(attribute.m_DataType);
            copies[count] = resolved[count].m_Source.m_VectorType == attribute.m_VectorType &&
                            resolved[count].m_Source.m_DataType == attribute.m_DataType && sizes[count] > 0;
            ++count;
        }
        for (uint32_t v = first_vertex; v < first_vertex + vertex_count; ++v)
        {
            for (uint32_t a = 0; a < count; ++a)
            {
                // A copy, because the offset below is counted from vertex 0 each time; stepping
                // the table entry itself would add the offsets up.
                ValueSource source = resolved[a].m_Source;
                source.m_Values += (size_t) v * resolved[a].m_Step;
                if (copies[a])
                    memcpy(write_ptr, source.m_Values, sizes[a]);
                else
                    WriteAttribute(write_ptr, *attributes[a], source);
                write_ptr += sizes[a];
            }
        }
        // If no attribute matched the step function or vertex_count is 0, this is the pointer that
        // was passed in.
        return write_ptr;
    }
}
