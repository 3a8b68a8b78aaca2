// Dynamic vertex attributes: the per-world pool of attribute values that
// scripts set on components, their property get and set, and the merge of
// material defaults, resource overrides and dynamic values for a draw.
#include <qesdk/gamesys/dynamic_attributes.h>

#include <stdlib.h>
#include <string.h>

#include <graphics_ydf.h>

#include <qesdk/ylib/log.h>

namespace qeGameSystem
{
    using namespace qeGameObject;
    using qeGraphics::VertexAttribute;

    // n of an n x n matrix vector type, 0 for the others.
    static uint32_t MatrixDimension(uint32_t vector_type)
    {
        // The result doubles as a test elsewhere: zero means "not a matrix", and it also keeps the
        // loops of ExpandAttributeMatrix and PackAttributeMatrix from running.
        switch (vector_type)
        {
            case VertexAttribute::VECTOR_TYPE_MAT2: return 2;
            case VertexAttribute::VECTOR_TYPE_MAT3: return 3;
            case VertexAttribute::VECTOR_TYPE_MAT4: return 4;
            default: return 0;
        }
    }

    // Converts a run of stored elements to floats. The count is cut to the whole elements that the
    // bytes hold and then to 16, and the slots not read stay 0. For 10 bytes of a 4-byte type and
    // a count of 4, available is 2, so two values are read and fourteen are 0.
    void ReadAttributeFloats(const uint8_t* bytes, uint32_t size, uint32_t data_type, uint32_t count, float out_values[16])
    {
        // Cleared before the early return, so missing bytes or an unknown data type still give
        // defined output.
        memset(out_values, 0, 16 * sizeof(float));
        uint32_t element_size = qeGraphics::GetDataTypeSize(data_type);
        // The zero size test also guards the division below.
        if (!bytes || element_size == 0)
            return;
        uint32_t available = size / element_size;
        if (count > available)
            count = available;
        if (count > 16)
            count = 16;
        for (uint32_t i = 0; i < count; ++i)
            out_values[i] = qeGraphics::LoadDataTypeAsFloat(data_type, bytes + i * element_size);
    }

    // Spreads n * n tightly packed values over the top left corner of a 4 x 4 matrix. The values
    // 1, 2, 3, 4 of a MAT2 land at 0, 1, 4 and 5. A type that is no matrix gives the plain
    // identity.
    void ExpandAttributeMatrix(uint32_t vector_type, const float* values, float out_matrix[16])
    {
        uint32_t n = MatrixDimension(vector_type);
        // Starting from identity gives the rows and columns beyond n a 1 on the diagonal and 0
        // elsewhere.
        float matrix[16] = { 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1 };
        for (uint32_t row = 0; row < n; ++row)
        {
            for (uint32_t column = 0; column < n; ++column)
                matrix[row * 4 + column] = values[row * n + column];
        }
        // The result is built in a local array and copied last, so values and out_matrix may be
        // the same memory.
        memcpy(out_matrix, matrix, sizeof(matrix));
    }

    // The reverse of ExpandAttributeMatrix: keeps the top left n x n cells and closes the gaps
    // between rows. For a MAT3, matrix[4] moves to out_values[3] and matrix[8] to out_values[6].
    // All 16 output values are written, with 0 after the first n * n.
    void PackAttributeMatrix(uint32_t vector_type, const float matrix[16], float out_values[16])
    {
        uint32_t n = MatrixDimension(vector_type);
        float values[16] = {};
        for (uint32_t row = 0; row < n; ++row)
        {
            for (uint32_t column = 0; column < n; ++column)
                values[row * n + column] = matrix[row * 4 + column];
        }
        memcpy(out_values, values, sizeof(values));
    }

    // The values an attribute starts from: the resource's override when
    // there is one, else the material's defaults.
    static void ReadStartValues(const qeRender::MaterialAttributeInfo& info, FindResourceAttributeFn find_resource_attribute, void* user_data,
                                float out_values[16])
    {
        // Both branches leave out_values in the attribute's own shape, whatever shape the override
        // has, because items and property reads index it by the attribute's layout.
        const VertexAttribute& attribute = *info.m_Attribute;
        const qeGraphicsYDF::VertexAttribute* override_attribute = 0;
        // An override counts when the callback both returns true and sets the pointer. Without a
        // callback the material's defaults are used.
        if (find_resource_attribute && find_resource_attribute(user_data, info.m_NameHash, &override_attribute) && override_attribute)
        {
            uint32_t override_vector_type = (uint32_t)override_attribute->m_VectorType;
            // Shapes are converted only between two matrix types. Every other pair is read
            // component by component in the attribute's data type.
            bool matrices = MatrixDimension(attribute.m_VectorType) && MatrixDimension(override_vector_type);
            // Matrices are read in the override's own data type.
            uint32_t data_type = matrices ? (uint32_t)override_attribute->m_DataType : attribute.m_DataType;
            // Room for values that must be converted. The bytes may point into it, so they are
            // used up before this block ends.
            uint8_t scratch[qeGraphics::MAX_ATTRIBUTE_VALUE_BYTES];
            const uint8_t* bytes = 0;
            uint32_t size = 0;
            qeGraphics::GetAttributeInfoValues(*override_attribute, data_type, scratch, &bytes, &size);
            if (matrices)
            {
                float read[16];
                float matrix[16];
                // The count is the override's, not the attribute's, because its rows are split by
                // its own dimension. A MAT2 override of a MAT4 attribute reads 4 values, expands
                // them over the identity and packs 16.
                ReadAttributeFloats(bytes, size, data_type, qeGraphics::GetVectorTypeComponentCount(override_vector_type), read);
                ExpandAttributeMatrix(override_vector_type, read, matrix);
                PackAttributeMatrix(attribute.m_VectorType, matrix, out_values);
            }
            else
            {
                // A shorter override is not filled up from the material: with two stored values
                // for a four component attribute, the last two become 0.
                ReadAttributeFloats(bytes, size, data_type, attribute.m_ElementCount, out_values);
            }
            return;
        }
        const uint8_t* defaults = 0;
        uint32_t size = 0;
        qeGraphics::GetAttributeValues(attribute, &defaults, &size);
        ReadAttributeFloats(defaults, size, attribute.m_DataType, attribute.m_ElementCount, out_values);
    }

    // Linear search by the hash of the whole attribute, not of one element. The pointer goes into
    // the entry's item array, which SetDynamicAttributeProperty may move when it adds an item, so
    // don't keep it across a set.
    static DynamicAttributeItem* FindItem(const DynamicAttributeEntry& entry, uint64_t name_hash)
    {
        for (uint32_t i = 0; i < entry.m_Count; ++i)
        {
            if (entry.m_Items[i].m_NameHash == name_hash)
                return &entry.m_Items[i];
        }
        return 0;
    }

    // Null means that the component has no dynamic values. Any index other than the invalid one
    // must still be allocated in this pool. The pointer goes into the pool's storage, so don't
    // keep it across a call that can grow the pool.
    static const DynamicAttributeEntry* FindEntry(const DynamicAttributePool* pool, uint16_t index)
    {
        if (!pool || index == INVALID_DYNAMIC_ATTRIBUTE_INDEX)
            return 0;
        return &pool->m_Entries.Get(index);
    }

    // Decides which variants a property takes. A matrix is set whole, from a MATRIX4, and its
    // single elements are refused. An element of any other attribute takes a number.
    static bool CheckVariant(const VertexAttribute& attribute, bool element, const PropertyVariant& variant)
    {
        if (MatrixDimension(attribute.m_VectorType))
            return !element && variant.m_Type == PROPERTY_TYPE_MATRIX4;
        if (element)
            return variant.m_Type == PROPERTY_TYPE_NUMBER;
        // The variant need not match the attribute's component count: a VECTOR4 is accepted for a
        // scalar, and a number for a VEC4.
        return variant.m_Type == PROPERTY_TYPE_NUMBER || variant.m_Type == PROPERTY_TYPE_VECTOR3 || variant.m_Type == PROPERTY_TYPE_VECTOR4;
    }

    // ------------------------------------------------------------------ pool

    void InitDynamicAttributePool(DynamicAttributePool* pool, uint32_t capacity)
    {
        // Capacity stays below MAX_DYNAMIC_ATTRIBUTE_ENTRIES, the same bound that
        // SetDynamicAttributeProperty keeps when it grows the pool.
        if (capacity >= MAX_DYNAMIC_ATTRIBUTE_ENTRIES)
            capacity = MAX_DYNAMIC_ATTRIBUTE_ENTRIES - 1;
        pool->m_Entries.SetCapacity(capacity);
    }

    // Frees the item arrays, which the pool owns through raw pointers. It walks the raw storage
    // instead of known indices, so a released slot must not keep a stale pointer, or its block
    // would be freed twice.
    void DestroyDynamicAttributePool(DynamicAttributePool* pool)
    {
        qeArray<DynamicAttributeEntry>& entries = pool->m_Entries.GetRawObjects();
        for (uint32_t i = 0; i < entries.Size(); ++i)
        {
            free(entries[i].m_Items);
            // Clearing the pointer and the count leaves an entry without items, and a second pass
            // over it would free null, which does nothing.
            entries[i].m_Items = 0;
            entries[i].m_Count = 0;
        }
    }

    // Gives back all dynamic values of one component. The index is passed by value, so the caller
    // must set its own copy to INVALID_DYNAMIC_ATTRIBUTE_INDEX before it sets a property again.
    void FreeDynamicAttributeInfo(DynamicAttributePool* pool, uint16_t index)
    {
        if (index == INVALID_DYNAMIC_ATTRIBUTE_INDEX)
            return;
        // The items go first, since the entry holds the pointer needed to free them.
        free(pool->m_Entries.Get(index).m_Items);
        pool->m_Entries.Free(index, true);
    }

    // ------------------------------------------------------------------ properties

    PropertyResult SetDynamicAttributeProperty(DynamicAttributePool* pool, uint16_t* in_out_index, qeRender::HMaterial material,
                                               uint64_t property_id, const PropertyVariant& variant,
                                               FindResourceAttributeFn find_resource_attribute, void* user_data,
                                               const VertexAttribute** out_attribute)
    {
        // Resolves the property against the material, finds or creates the item for the whole
        // attribute, then writes the new value over it. The caller's index changes only when the
        // first entry is created. Later attributes of the same component join that entry.
        qeRender::MaterialAttributeInfo info;
        if (!material || !qeRender::GetMaterialAttributeInfo(material, property_id, &info))
            return PROPERTY_RESULT_NOT_FOUND;
        const VertexAttribute& attribute = *info.m_Attribute;
        // An id that differs from the attribute's own hash names a single element, whose position
        // is m_ElementIndex.
        bool element = property_id != info.m_NameHash;
        // Checked before anything is allocated, so a refused type leaves the pool and the index as
        // they were.
        if (!CheckVariant(attribute, element, variant))
            return PROPERTY_RESULT_UNSUPPORTED_TYPE;

        DynamicAttributeItem* item = 0;
        if (*in_out_index == INVALID_DYNAMIC_ATTRIBUTE_INDEX)
        {
            if (pool->m_Entries.Full())
            {
                // The pool grows by whole steps, and a step that would reach the limit is refused.
                // Capacity therefore never gets to MAX_DYNAMIC_ATTRIBUTE_ENTRIES.
                if (pool->m_Entries.Capacity() + DYNAMIC_ATTRIBUTE_GROW >= MAX_DYNAMIC_ATTRIBUTE_ENTRIES)
                {
                    qeLogError("Unable to allocate dynamic attributes, max dynamic attribute limit reached (%d).",
                               (int)MAX_DYNAMIC_ATTRIBUTE_ENTRIES);
                    return PROPERTY_RESULT_UNSUPPORTED_VALUE;
                }
                // Growing may move the entries, so the entry reference is taken after this.
                pool->m_Entries.OffsetCapacity(DYNAMIC_ATTRIBUTE_GROW);
            }
            // Allocated before the pool slot: if memory runs out, there is no slot to give back
            // and the index is still invalid.
            DynamicAttributeItem* items = (DynamicAttributeItem*)calloc(1, sizeof(DynamicAttributeItem));
            if (!items)
                return PROPERTY_RESULT_UNSUPPORTED_VALUE;
            uint32_t index = pool->m_Entries.Alloc();
            DynamicAttributeEntry& entry = pool->m_Entries.Get(index);
            entry.m_Items = items;
            entry.m_Count = 1;
            *in_out_index = (uint16_t)index;
            item = &items[0];
            item->m_NameHash = info.m_NameHash;
            // The item starts from the values in effect so far, so setting one element keeps the
            // others. With defaults 1, 1, 1, 1 and the second element set to 0.5, the item holds
            // 1, 0.5, 1, 1.
            ReadStartValues(info, find_resource_attribute, user_data, item->m_Values);
        }
        else
        {
            DynamicAttributeEntry& entry = pool->m_Entries.Get(*in_out_index);
            item = FindItem(entry, info.m_NameHash);
            if (!item)
            {
                // Refused before the array is touched, so the 255 items already there stay usable.
                if (entry.m_Count == 255)
                {
                    qeLogError("Unable to set the vertex attribute: a component holds at most 255 dynamic attributes.");
                    return PROPERTY_RESULT_UNSUPPORTED_VALUE;
                }
                // The result goes to a separate pointer because a failed realloc leaves the old
                // block alive and still owned by the entry. A successful one may move the items,
                // which ends the value pointers that ApplyAttributeOverrides gave out.
                DynamicAttributeItem* items =
                    (DynamicAttributeItem*)realloc(entry.m_Items, sizeof(DynamicAttributeItem) * (entry.m_Count + 1));
                if (!items)
                    return PROPERTY_RESULT_UNSUPPORTED_VALUE;
                entry.m_Items = items;
                // The count rises only once the larger array is in place. With 2 items the new one
                // is items[2] and the count becomes 3.
                item = &items[entry.m_Count++];
                // realloc does not clear the added bytes.
                memset(item, 0, sizeof(*item));
                item->m_NameHash = info.m_NameHash;
                ReadStartValues(info, find_resource_attribute, user_data, item->m_Values);
            }
        }

        // A number given for the whole attribute changes the first component and keeps the rest. A
        // matrix replaces all 16 values, and a vector the first four. An element write never meets
        // a matrix, as CheckVariant has refused it.
        if (element)
            item->m_Values[info.m_ElementIndex] = (float)variant.m_Number;
        else if (variant.m_Type == PROPERTY_TYPE_NUMBER)
            item->m_Values[0] = (float)variant.m_Number;
        else if (variant.m_Type == PROPERTY_TYPE_MATRIX4)
            PackAttributeMatrix(attribute.m_VectorType, variant.m_M4, item->m_Values);
        else
            memcpy(item->m_Values, variant.m_V4, 4 * sizeof(float));

        // Points at the attribute that the material lookup returned, not at a copy.
        if (out_attribute)
            *out_attribute = &attribute;
        return PROPERTY_RESULT_OK;
    }

    PropertyResult GetDynamicAttributeProperty(const DynamicAttributePool* pool, uint16_t index, qeRender::HMaterial material,
                                               uint64_t property_id, PropertyValue& out_value,
                                               FindResourceAttributeFn find_resource_attribute, void* user_data)
    {
        // Reads without allocating. A dynamic item wins, then the resource's override, then the
        // material's default, the same order that ApplyAttributeOverrides uses for drawing.
        qeRender::MaterialAttributeInfo info;
        if (!material || !qeRender::GetMaterialAttributeInfo(material, property_id, &info))
            return PROPERTY_RESULT_NOT_FOUND;
        const VertexAttribute& attribute = *info.m_Attribute;
        memcpy(out_value.m_ElementIds, info.m_ElementIds, sizeof(out_value.m_ElementIds));

        float values[16];
        // With no pool, an invalid index or no matching item, the lookup falls through to the
        // start values.
        const DynamicAttributeEntry* entry = FindEntry(pool, index);
        const DynamicAttributeItem* item = entry ? FindItem(*entry, info.m_NameHash) : 0;
        if (item)
            memcpy(values, item->m_Values, sizeof(values));
        else
            ReadStartValues(info, find_resource_attribute, user_data, values);

        PropertyVariant& variant = out_value.m_Variant;
        if (property_id != info.m_NameHash)
        {
            variant = PropertyVariant::FromNumber(values[info.m_ElementIndex]);
            return PROPERTY_RESULT_OK;
        }
        switch (attribute.m_VectorType)
        {
            case VertexAttribute::VECTOR_TYPE_SCALAR:
                variant = PropertyVariant::FromNumber(values[0]);
                break;
            case VertexAttribute::VECTOR_TYPE_VEC2:
                // A VEC2 is returned as a Vector3 with z set to 0.
                variant = PropertyVariant::FromVector3(qeVMath::Vector3(values[0], values[1], 0.0f));
                break;
            case VertexAttribute::VECTOR_TYPE_VEC3:
                variant = PropertyVariant::FromVector3(qeVMath::Vector3(values[0], values[1], values[2]));
                break;
            case VertexAttribute::VECTOR_TYPE_VEC4:
                variant = PropertyVariant::FromVector4(qeVMath::Vector4(values[0], values[1], values[2], values[3]));
                break;
            case VertexAttribute::VECTOR_TYPE_MAT2:
            case VertexAttribute::VECTOR_TYPE_MAT3:
            case VertexAttribute::VECTOR_TYPE_MAT4:
                // The matrix is expanded straight into the variant. A MAT2 of 1, 2, 3, 4 reads
                // back with rows 1 2 0 0, 3 4 0 0, 0 0 1 0 and 0 0 0 1.
                variant = PropertyVariant();
                variant.m_Type = PROPERTY_TYPE_MATRIX4;
                ExpandAttributeMatrix(attribute.m_VectorType, values, variant.m_M4);
                break;
            default:
                // An unknown vector type yields false, yet the call still reports OK.
                variant = PropertyVariant::FromBoolean(false);
                break;
        }
        return PROPERTY_RESULT_OK;
    }

    // ------------------------------------------------------------------ attribute lists

    void GetMaterialAttributeInfos(qeRender::HMaterial material, qeGraphics::HVertexDeclaration vertex_declaration,
                                   qeGraphics::VertexAttributeInfos* in_out_infos)
    {
        // m_Infos is an input too and must be set before the call. Null, or the material's own
        // array, means "point at the material's attributes". Any other pointer is a buffer that
        // receives a copy and must have room for all of them.
        const VertexAttribute* attributes = 0;
        uint32_t count = 0;
        qeRender::GetMaterialAttributes(material, &attributes, &count);
        if (in_out_infos->m_Infos && in_out_infos->m_Infos != attributes)
        {
            // An empty material may give a null array, which memcpy must not be handed even for 0
            // bytes.
            if (count > 0)
                memcpy((void*)in_out_infos->m_Infos, attributes, count * sizeof(VertexAttribute));
        }
        else
        {
            // This array is shared with the material. Don't pass the infos as the destination of
            // CopyAttributeInfos, which writes into it.
            in_out_infos->m_Infos = attributes;
        }
        in_out_infos->m_NumInfos = count;
        in_out_infos->m_VertexStride = qeGraphics::GetVertexDeclarationStride(vertex_declaration);
        in_out_infos->m_StructSize = (uint32_t)sizeof(qeGraphics::VertexAttributeInfos);
    }

    // The destination must already point at writable room for source.m_NumInfos attributes, since
    // the const of m_Infos is cast away here. GetAttributeInfoScratch provides such room.
    void CopyAttributeInfos(qeGraphics::VertexAttributeInfos* destination, const qeGraphics::VertexAttributeInfos& source,
                            uint32_t default_coordinate_space)
    {
        VertexAttribute* infos = (VertexAttribute*)destination->m_Infos;
        // Source and destination may share one array. It is then edited in place, without a memcpy
        // onto itself.
        if (source.m_NumInfos > 0 && infos != source.m_Infos)
            memcpy(infos, source.m_Infos, source.m_NumInfos * sizeof(VertexAttribute));
        destination->m_NumInfos = source.m_NumInfos;
        destination->m_VertexStride = source.m_VertexStride;
        destination->m_StructSize = source.m_StructSize;
        for (uint32_t i = 0; i < source.m_NumInfos; ++i)
        {
            // Resolves the default marker in the copy, so later readers find a concrete space
            // unless the caller passed the marker itself.
            if (infos[i].m_CoordinateSpace == qeGraphics::COORDINATE_SPACE_DEFAULT)
                infos[i].m_CoordinateSpace = default_coordinate_space;
        }
    }

    // Room for the overrides given as numbers, converted to the data type
    // of the attribute they override: a value per info, kept until the
    // next call like the infos they go with (GetAttributeInfoScratch).
    static uint8_t* OverrideValueScratch(uint32_t count)
    {
        // One buffer serves every call, so the values of two merges cannot be kept side by side.
        static qeArray<uint8_t> storage;
        uint32_t size = count * qeGraphics::MAX_ATTRIBUTE_VALUE_BYTES;
        if (storage.Capacity() < size)
            storage.SetCapacity(size);
        return storage.Begin();
    }

    // Starts from the material's infos and redirects value pointers where an override exists. The
    // results point into the pool's items, the shared number buffer or the resource, so they hold
    // only until one of these changes. The pool is not const because the items' m_Packed is
    // rewritten here.
    void ApplyAttributeOverrides(DynamicAttributePool* pool, uint16_t index, const qeGraphicsYDF::VertexAttribute* resource_attributes,
                                 uint32_t resource_attribute_count, const qeGraphics::VertexAttributeInfos& material_infos,
                                 qeGraphics::VertexAttributeInfos* out_infos, uint32_t default_coordinate_space)
    {
        CopyAttributeInfos(out_infos, material_infos, default_coordinate_space);
        VertexAttribute* infos = (VertexAttribute*)out_infos->m_Infos;
        // Info i owns the bytes from i * MAX_ATTRIBUTE_VALUE_BYTES on, so converted overrides
        // don't overwrite each other.
        uint8_t* numbers = OverrideValueScratch(out_infos->m_NumInfos);
        const DynamicAttributeEntry* entry = FindEntry(pool, index);
        for (uint32_t i = 0; i < out_infos->m_NumInfos; ++i)
        {
            VertexAttribute& info = infos[i];
            DynamicAttributeItem* item = entry ? FindItem(*entry, info.m_NameHash) : 0;
            if (item)
            {
                // The writer reads and writes in the info's data type: an
                // attribute not stored as floats takes a converted copy, so
                // the vertex keeps the layout its declaration has.
                if (info.m_DataType == VertexAttribute::DATA_TYPE_FLOAT || qeGraphics::GetDataTypeSize(info.m_DataType) == 0)
                {
                    // Floats need no conversion, so the info reads the item directly. A data type
                    // without a size is treated as float too.
                    info.m_Values = item->m_Values;
                    info.m_DataType = VertexAttribute::DATA_TYPE_FLOAT;
                }
                else
                {
                    // The converted copy lives in the item because the pointer must outlast this
                    // call. It is rebuilt on each merge, so it follows the latest m_Values.
                    uint8_t* write = item->m_Packed;
                    for (uint32_t v = 0; v < 16; ++v)
                        write = qeGraphics::StoreFloatAsDataType(write, item->m_Values[v], info.m_DataType);
                    info.m_Values = item->m_Packed;
                }
                // Items are stored in the attribute's own shape, so no conversion between vector
                // types is wanted.
                info.m_ValueVectorType = info.m_VectorType;
                continue;
            }
            int32_t r = FindVertexAttributeIndex(resource_attributes, resource_attribute_count, info.m_NameHash);
            if (r < 0)
                continue;
            const qeGraphicsYDF::VertexAttribute& resource_attribute = resource_attributes[r];
            const uint8_t* bytes = 0;
            uint32_t size = 0;
            qeGraphics::GetAttributeInfoValues(resource_attribute, info.m_DataType, numbers + i * qeGraphics::MAX_ATTRIBUTE_VALUE_BYTES,
                                               &bytes, &size);
            // The override may have another vector type than the attribute. It is passed on in
            // m_ValueVectorType, so the values are read with their real component count.
            uint32_t vector_type = (uint32_t)resource_attribute.m_VectorType;
            // A VEC3 of 4-byte elements needs 12 bytes. If the override has only 8, it is skipped
            // and the material's values stay.
            uint32_t needed = qeGraphics::GetVectorTypeComponentCount(vector_type) * qeGraphics::GetDataTypeSize(info.m_DataType);
            if (!bytes || needed == 0 || size < needed)
                continue;   // the writer would read past the override's bytes
            // Pointer and vector type change together, after the check, so a skipped override
            // leaves a matching pair.
            info.m_Values = bytes;
            info.m_ValueVectorType = vector_type;
        }
    }

    // Returns the first match if a hash occurs twice, or -1. With a count of 0 the array is not
    // read and may be null.
    int32_t FindVertexAttributeIndex(const qeGraphicsYDF::VertexAttribute* attributes, uint32_t count, uint64_t name_hash)
    {
        for (uint32_t i = 0; i < count; ++i)
        {
            if (attributes[i].m_NameHash == name_hash)
                return (int32_t)i;
        }
        return -1;
    }

    // Hands out one shared list with room for count attributes. Each call returns the same object,
    // so finish with one result before asking for the next. The attribute count and stride are not
    // reset and keep earlier values until a fill function writes them.
    qeGraphics::VertexAttributeInfos* GetAttributeInfoScratch(uint32_t count)
    {
        static qeArray<VertexAttribute> storage;
        static qeGraphics::VertexAttributeInfos scratch;
        if (storage.Capacity() < count)
            storage.SetCapacity(count);
        // Set on every call, as growth may have moved the storage and a caller may have redirected
        // the pointer.
        scratch.m_Infos = storage.Begin();
        scratch.m_StructSize = (uint32_t)sizeof(qeGraphics::VertexAttributeInfos);
        return &scratch;
    }
}
