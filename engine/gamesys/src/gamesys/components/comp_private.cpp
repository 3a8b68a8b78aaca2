// Render-constant overrides, material-constant and vector properties shared
// by the drawing components.
#include "comp_private.h"

#include <qesdk/gameobject/component.h>
#include <qesdk/gameobject/gameobject.h>
#include <qesdk/gameobject/scene_node.h>
#include <qesdk/extension/extension.h>

#include <string.h>

#include <qesdk/ylib/log.h>

namespace qeGameSystem
{
    using namespace qeVMath;
    using namespace qeGameObject;
    using qeRender::HConstant;

    // ------------------------------------------------------------------
    // Shared name hashes

    const uint64_t PROP_MATERIAL    = qeHashString64("material");
    const uint64_t PROP_MATERIALS   = qeHashString64("materials");
    const uint64_t PROP_TEXTURES    = qeHashString64("textures");
    const uint64_t PROP_IMAGE       = qeHashString64("image");
    const uint64_t PROP_FONT        = qeHashString64("font");
    const uint64_t PROP_FONTS       = qeHashString64("fonts");
    const uint64_t PROP_TILE_SOURCE = qeHashString64("tile_source");
    const uint64_t PROP_ANIMATION   = qeHashString64("animation");
    const uint64_t PROP_SPRITE      = qeHashString64("sprite");
    // Entry i is the hash of "texture" followed by i, so a slot number can be used directly as the
    // index.
    const uint64_t PROP_TEXTURE[16] = {
        qeHashString64("texture0"),  qeHashString64("texture1"),  qeHashString64("texture2"),  qeHashString64("texture3"),
        qeHashString64("texture4"),  qeHashString64("texture5"),  qeHashString64("texture6"),  qeHashString64("texture7"),
        qeHashString64("texture8"),  qeHashString64("texture9"),  qeHashString64("texture10"), qeHashString64("texture11"),
        qeHashString64("texture12"), qeHashString64("texture13"), qeHashString64("texture14"), qeHashString64("texture15"),
    };
    // Extensions are hashed without a leading dot. They are matched as hashes, so the spelling
    // must be exact, such as the underscore in "render_targetc".
    const uint64_t EXT_HASH_COLLECTIONFACTORYC = qeHashString64("collectionfactoryc");
    const uint64_t EXT_HASH_COLLISIONOBJECTC   = qeHashString64("collisionobjectc");
    const uint64_t EXT_HASH_FACTORYC           = qeHashString64("factoryc");
    const uint64_t EXT_HASH_FONTC              = qeHashString64("fontc");
    const uint64_t EXT_HASH_MATERIALC          = qeHashString64("materialc");
    const uint64_t EXT_HASH_BUFFERC            = qeHashString64("bufferc");
    const uint64_t EXT_HASH_MODELC             = qeHashString64("modelc");
    const uint64_t EXT_HASH_TEXTUREC           = qeHashString64("texturec");
    const uint64_t EXT_HASH_TEXTURESETC        = qeHashString64("texturesetc");
    const uint64_t EXT_HASH_TILEMAPC           = qeHashString64("tilemapc");
    const uint64_t EXT_HASH_RENDERTARGETC      = qeHashString64("render_targetc");
    const uint64_t EXT_HASH_COLLECTIONPROXYC   = qeHashString64("collectionproxyc");

    // ------------------------------------------------------------------
    // Resource slots

    PropertyResult GetResourcePathProperty(qeResource::HFactory factory, void* resource, PropertyValue& out_value)
    {
        uint64_t path_hash = 0;
        // The null test comes first, so the factory is never asked about an empty slot. On failure
        // out_value is left as it was.
        if (!resource || qeResource::GetPath(factory, resource, &path_hash) != qeResource::RESULT_OK)
            return PROPERTY_RESULT_RESOURCE_NOT_FOUND;
        out_value.m_Variant = PropertyVariant::FromHash(path_hash);
        return PROPERTY_RESULT_OK;
    }

    // Tries the accepted types in order and puts the first match into the slot. The slot owns one
    // reference to what it holds; on any error both the slot and its reference stay unchanged.
    PropertyResult SetResourceFromPropertyOfTypes(qeResource::HFactory factory, const PropertyVariant& variant, const uint64_t* ext_hashes,
                                                  uint32_t ext_count, void** in_out_resource)
    {
        if (variant.m_Type != PROPERTY_TYPE_HASH)
            return PROPERTY_RESULT_TYPE_MISMATCH;
        void* resource = 0;
        // Also the answer when the list of extensions is empty.
        PropertyResult result = PROPERTY_RESULT_RESOURCE_NOT_FOUND;
        for (uint32_t i = 0; i < ext_count; ++i)
        {
            // Takes a reference on success.
            qeResource::Result r = qeResource::GetByHashAndExt(factory, variant.m_Hash, ext_hashes[i], &resource);
            if (r == qeResource::RESULT_OK)
            {
                result = PROPERTY_RESULT_OK;
                break;
            }
            // A wrong extension only rules out this type, so the next one is tried; any other
            // failure ends the search. For a render target and the list texture, render target,
            // the first try sets UNSUPPORTED_VALUE and the second one turns it into OK.
            if (r == qeResource::RESULT_INVALID_FILE_EXTENSION)
                result = PROPERTY_RESULT_UNSUPPORTED_VALUE;
            else
                return PROPERTY_RESULT_RESOURCE_NOT_FOUND;
        }
        if (result != PROPERTY_RESULT_OK)
            return result;
        // Writing the resource that is already there would otherwise leave two references for one
        // slot.
        if (resource == *in_out_resource)
        {
            qeResource::Release(factory, resource);   // the slot keeps its own reference
            return PROPERTY_RESULT_OK;
        }
        // The new reference is already held at this point, so the old resource is given up only
        // once its replacement is certain.
        if (*in_out_resource)
            qeResource::Release(factory, *in_out_resource);
        *in_out_resource = resource;
        return PROPERTY_RESULT_OK;
    }

    PropertyResult SetResourceFromProperty(qeResource::HFactory factory, const PropertyVariant& variant, uint64_t ext_hash, void** in_out_resource)
    {
        return SetResourceFromPropertyOfTypes(factory, variant, &ext_hash, 1, in_out_resource);
    }

    // ------------------------------------------------------------------
    // Render constant sets

    RenderConstantSet* NewRenderConstantSet()
    {
        RenderConstantSet* set = new RenderConstantSet;
        set->m_Constants.SetCapacity(4);
        set->m_ValueHashes.SetCapacity(5, 8);
        // Created once and owned by the set. ApplyRenderConstantSet refills it and lends it to
        // draw objects.
        set->m_ConstantBuffer = qeRender::NewNamedConstantBuffer();
        set->m_Dirty = false;
        return set;
    }

    void DeleteRenderConstantSet(RenderConstantSet* set)
    {
        // Accepts null, so an owner that never made a set needs no test of its own. Draw objects
        // that were given the set's constant buffer must not be used after this call.
        if (!set)
            return;
        for (HConstant c : set->m_Constants)
            qeRender::DeleteConstant(c);
        qeRender::DeleteNamedConstantBuffer(set->m_ConstantBuffer);
        delete set;
    }

    // Linear search by name. The index holds only until the next RemoveRenderConstant, which moves
    // the last constant into the gap.
    static int32_t FindIndex(const RenderConstantSet* set, uint64_t name_hash)
    {
        for (uint32_t i = 0; i < set->m_Constants.Size(); ++i)
            if (qeRender::GetConstantName(set->m_Constants[i]) == name_hash)
                return (int32_t) i;
        return -1;
    }

    bool FindRenderConstant(RenderConstantSet* set, uint64_t name_hash, HConstant* out_constant)
    {
        int32_t i = FindIndex(set, name_hash);
        // When the name is missing, *out_constant keeps its old value.
        if (i < 0)
            return false;
        *out_constant = set->m_Constants[(uint32_t) i];
        return true;
    }

    uint32_t GetRenderConstantCount(RenderConstantSet* set)                  { return set->m_Constants.Size(); }
    // The index must be below GetRenderConstantCount. Removing a constant can change which one
    // sits at a given index.
    HConstant GetRenderConstantAt(RenderConstantSet* set, uint32_t index)     { return set->m_Constants[index]; }
    bool     IsRenderConstantSetDirty(RenderConstantSet* set)                 { return set->m_Dirty; }

    // Adds a constant without looking for the name, so callers search first; a duplicate would be
    // hidden behind the first match in FindIndex. The value hash is left to the caller, which runs
    // UpdateValueHash once the values are in.
    static HConstant AppendConstant(RenderConstantSet* set, uint64_t name_hash)
    {
        if (set->m_Constants.Full())
            set->m_Constants.OffsetCapacity(4);
        HConstant c = qeRender::NewConstant(name_hash);
        set->m_Constants.Push(c);
        return c;
    }

    // Remembers the hash of the constant's values; a new name or other
    // values make the set dirty.
    static void UpdateValueHash(RenderConstantSet* set, HConstant constant)
    {
        uint32_t count = 0;
        const Vector4* values = qeRender::GetConstantValues(constant, &count);
        uint64_t name_hash = qeRender::GetConstantName(constant);
        qeHashState32 state;
        qeHashInit32(&state, false);
        qeHashUpdateBuffer32(&state, &name_hash, sizeof(name_hash));
        // A constant without values is hashed by its name alone, and the values pointer is not
        // touched.
        if (count)
            qeHashUpdateBuffer32(&state, values, count * sizeof(Vector4));
        uint32_t hash = qeHashFinal32(&state);

        uint32_t* stored = set->m_ValueHashes.Get(name_hash);
        // Equal values leave the dirty flag as it is. Setting the same colour each frame marks the
        // set dirty the first time only, so it stays unmarked after HashRenderConstantSet has
        // cleared the flag.
        if (stored && *stored == hash)
            return;
        set->m_Dirty = true;
        if (stored)
        {
            *stored = hash;
            return;
        }
        // The table has to grow before a new name is put into a full one. Names already stored
        // were updated in place above and never get here.
        if (set->m_ValueHashes.Full())
        {
            uint32_t capacity = set->m_ValueHashes.Capacity();
            set->m_ValueHashes.SetCapacity(capacity + 8, 2 * capacity + 16);
        }
        set->m_ValueHashes.Put(name_hash, hash);
    }

    // Replaces the whole value array of the constant, creating it when the name is new. The hash
    // update comes last because it reads the values back from the constant.
    void SetRenderConstantValues(RenderConstantSet* set, uint64_t name_hash, const Vector4* values, uint32_t count)
    {
        HConstant c = 0;
        if (!FindRenderConstant(set, name_hash, &c))
            c = AppendConstant(set, name_hash);
        qeRender::SetConstantValues(c, values, count);
        UpdateValueHash(set, c);
    }

    // Writes one vector, one matrix or one number within a constant. The first write to a name
    // starts from the material's values, so the parts that are not written keep what the material
    // had.
    void SetRenderConstantElement(RenderConstantSet* set, qeRender::HMaterial material, uint64_t name_hash, uint32_t array_index,
                                  uint32_t element_index, const PropertyVariant& variant)
    {
        HConstant c = 0;
        if (!FindRenderConstant(set, name_hash, &c))
        {
            c = AppendConstant(set, name_hash);
            qeRender::HConstant material_constant = 0;
            if (material && qeRender::GetMaterialConstant(material, name_hash, &material_constant))
            {
                uint32_t count = 0;
                const Vector4* values = qeRender::GetConstantValues(material_constant, &count);
                qeRender::ConstantType type = qeRender::GetConstantType(material_constant);
                if (count)
                {
                    // Copies the full array: writing only x of a material constant leaves y, z, w
                    // and the other array entries at the material's values.
                    qeRender::SetConstantValues(c, values, count);
                }
                else
                {
                    Vector4 zero[4];
                    // The constant still needs storage of the right length for the write below:
                    // four vectors for a matrix, one otherwise.
                    qeRender::SetConstantValues(c, zero, type == qeRender::CONSTANT_TYPE_USER_MATRIX4 ? 4 : 1);
                }
                // The type has to be carried over as well, since the index computation below
                // depends on it.
                qeRender::SetConstantType(c, type);
            }
            else
            {
                Vector4 zero;
                // With no material constant to copy, the new one has a single vector, so for a
                // plain vector constant only array index 0 passes the bounds test.
                qeRender::SetConstantValues(c, &zero, 1);
            }
        }

        bool matrix = qeRender::GetConstantType(c) == qeRender::CONSTANT_TYPE_USER_MATRIX4;
        // Values are stored as Vector4, so matrix number 2 starts at vector 8.
        uint32_t index = matrix ? array_index * 4 : array_index;
        uint32_t count = 0;
        // Casts away const to write straight into the constant's own storage. SetConstantValues is
        // bypassed that way, so the hash must be refreshed at the end for the change to be
        // noticed.
        Vector4* values = (Vector4*) qeRender::GetConstantValues(c, &count);
        // A matrix takes four Vector4 from the index on.
        if (index >= count || (matrix && element_index == NO_ELEMENT_INDEX && index + 4 > count))
        {
            qeLogError("Tried to set index outside of bounds for property %s[%u]: %u", qeHashReverseSafe64(name_hash), count, index);
            return;
        }
        if (matrix)
        {
            if (element_index != NO_ELEMENT_INDEX)
            {
                qeLogError("Setting a specific element in a matrix constant for the property %s[%u] is not supported.", qeHashReverseSafe64(name_hash), index);
                return;
            }
            // Copies all sixteen floats, filling the four vectors from index on.
            memcpy(&values[index], variant.m_M4, sizeof(float) * 16);
        }
        else if (element_index != NO_ELEMENT_INDEX)
        {
            // A vector has elements 0 to 3; a higher element is ignored without a message.
            if (element_index > 3)
                return;
            values[index][(int) element_index] = (float) variant.m_Number;
        }
        else
        {
            values[index] = Vector4(variant.m_V4[0], variant.m_V4[1], variant.m_V4[2], variant.m_V4[3]);
        }
        UpdateValueHash(set, c);
    }

    // Deletes the constant and forgets its value hash, so that setting the same values again later
    // counts as a change. A name that was never set returns false and leaves the dirty flag alone.
    bool RemoveRenderConstant(RenderConstantSet* set, uint64_t name_hash)
    {
        int32_t i = FindIndex(set, name_hash);
        if (i >= 0)
        {
            qeRender::DeleteConstant(set->m_Constants[(uint32_t) i]);
            // Fills the gap with the last constant instead of shifting the rest, so the order
            // changes: removing the first of a, b, c leaves c, b. If the removed one was last, it
            // is copied onto itself and popped.
            set->m_Constants[(uint32_t) i] = set->m_Constants.Back();
            set->m_Constants.Pop();
        }
        if (!set->m_ValueHashes.Get(name_hash))
            return false;
        set->m_ValueHashes.Erase(name_hash);
        set->m_Dirty = true;
        return true;
    }

    // Merges source into destination: shared names are overwritten, new ones appended, and names
    // that only destination has are kept. Values are copied into destination's own constants, so
    // source keeps ownership of its handles.
    void CopyRenderConstantSet(RenderConstantSet* destination, const RenderConstantSet* source)
    {
        if (!destination || !source)
            return;
        for (HConstant s : source->m_Constants)
        {
            uint32_t count = 0;
            const Vector4* values = qeRender::GetConstantValues(s, &count);
            uint64_t name = qeRender::GetConstantName(s);
            HConstant d = 0;
            if (!FindRenderConstant(destination, name, &d))
                d = AppendConstant(destination, name);
            qeRender::SetConstantValues(d, values, count);
            qeRender::SetConstantType(d, qeRender::GetConstantType(s));
            UpdateValueHash(destination, d);
        }
        // Set regardless of what the value hashes found, so a copy counts as a change even when
        // every value was equal or source is empty.
        destination->m_Dirty = true;
    }

    // Feeds names and values into the caller's running hash, so a set can be one part of a larger
    // key. Constants go in by array position, which makes the result depend on their order.
    void HashRenderConstantSet(RenderConstantSet* set, qeHashState32* state)
    {
        for (HConstant c : set->m_Constants)
        {
            uint32_t count = 0;
            const Vector4* values = qeRender::GetConstantValues(c, &count);
            uint64_t name = qeRender::GetConstantName(c);
            qeHashUpdateBuffer32(state, &name, sizeof(name));
            if (count)
                qeHashUpdateBuffer32(state, values, count * sizeof(Vector4));
        }
        // Hashing acknowledges the changes. A caller that needs to know whether anything changed
        // has to ask IsRenderConstantSetDirty before this call.
        set->m_Dirty = false;
    }

    void ApplyRenderConstantSet(qeRender::DrawObject* draw_object, RenderConstantSet* set)
    {
        // The draw object borrows the set's single buffer. Draw objects filled from the same set
        // share it, so applying the set again also changes what the earlier ones refer to.
        draw_object->m_ConstantBuffer = set->m_ConstantBuffer;
        // Drops the previous contents first, otherwise a constant removed from the set would still
        // reach the draw.
        qeRender::ClearNamedConstantBuffer(set->m_ConstantBuffer);
        for (HConstant c : set->m_Constants)
        {
            uint32_t count = 0;
            const Vector4* values = qeRender::GetConstantValues(c, &count);
            qeRender::SetNamedConstantWithType(set->m_ConstantBuffer, qeRender::GetConstantName(c), values, count, qeRender::GetConstantType(c));
        }
    }

    // ------------------------------------------------------------------
    // Material constants as properties

    PropertyResult GetConstantProperty(qeRender::HMaterial material, uint64_t property_id, uint32_t array_index, PropertyValue& out_value,
                                       bool want_live_pointer, FindOverrideConstantFn find_override, void* user_data)
    {
        // The lookup resolves the property id to the constant's name, and to an element when the
        // id names just one component. A negative element_index means the whole constant is
        // wanted.
        uint64_t name_hash = 0;
        uint64_t element_ids[4] = { 0, 0, 0, 0 };
        int32_t element_index = -1;
        uint16_t value_count = 0;
        if (!qeRender::GetMaterialConstantInfo(material, property_id, &name_hash, element_ids, &element_index, &value_count))
            return PROPERTY_RESULT_NOT_FOUND;

        HConstant source = 0;
        // The component's own value is asked for first, and the callback may be null. The
        // material's constant is read only when there is no override.
        bool from_override = find_override && find_override(user_data, name_hash, &source);
        if (!from_override && !qeRender::GetMaterialConstant(material, name_hash, &source))
            return PROPERTY_RESULT_NOT_FOUND;
        uint32_t count = 0;
        Vector4* values = (Vector4*) qeRender::GetConstantValues(source, &count);
        bool matrix = qeRender::GetConstantType(source) == qeRender::CONSTANT_TYPE_USER_MATRIX4;

        if (element_index < 0)
        {
            // For matrices the array index counts in steps of four vectors, and all four must
            // exist. Index 1 reads vectors 4 to 7, so the constant must have at least eight.
            uint32_t index = matrix ? array_index * 4 : array_index;
            if (index >= count || (matrix && index + 4 > count))
                return PROPERTY_RESULT_INVALID_INDEX;
            memcpy(out_value.m_ElementIds, element_ids, sizeof(element_ids));
            if (matrix)
            {
                out_value.m_Variant.m_Type = PROPERTY_TYPE_MATRIX4;
                memcpy(out_value.m_Variant.m_M4, &values[index], sizeof(float) * 16);
            }
            else
            {
                out_value.m_Variant = PropertyVariant::FromVector4(values[index]);
            }
            // A live pointer is handed out for overrides only. One into the material's constant
            // would let a write through it change the material itself instead of one component's
            // value.
            if (from_override && want_live_pointer)
                out_value.m_ValuePtr = &values[index].x;
        }
        else
        {
            uint32_t index = (from_override && matrix) ? array_index * 4 : array_index;
            if (index >= count)
                return PROPERTY_RESULT_INVALID_INDEX;
            out_value.m_Variant = PropertyVariant::FromNumber(values[index][element_index]);
            if (from_override && want_live_pointer)
                out_value.m_ValuePtr = &values[index][element_index];
        }
        return PROPERTY_RESULT_OK;
    }

    // Checks that the property exists and that the value has a fitting type, then leaves the
    // storing to the setter. Every refusal returns before the setter runs, so a failed call
    // changes nothing.
    PropertyResult SetConstantProperty(qeRender::HMaterial material, uint64_t property_id, const PropertyVariant& variant, uint32_t array_index,
                                       SetOverrideConstantFn setter, void* user_data)
    {
        uint64_t name_hash = 0;
        uint64_t element_ids[4] = { 0, 0, 0, 0 };
        int32_t element_index = -1;
        uint16_t value_count = 0;
        if (!qeRender::GetMaterialConstantInfo(material, property_id, &name_hash, element_ids, &element_index, &value_count))
            return PROPERTY_RESULT_NOT_FOUND;
        // A constant the material has no uniform location for is reported as not found, just like
        // an unknown name.
        if (qeRender::GetMaterialUniformLocation(material, name_hash) == qeGraphics::INVALID_UNIFORM_LOCATION)
            return PROPERTY_RESULT_NOT_FOUND;
        if (element_index < 0)
        {
            // A whole constant takes any of the types that carry at least four floats; a single
            // element, in the branch below, takes a plain number.
            if (variant.m_Type != PROPERTY_TYPE_VECTOR4 && variant.m_Type != PROPERTY_TYPE_QUAT && variant.m_Type != PROPERTY_TYPE_MATRIX4)
                return PROPERTY_RESULT_TYPE_MISMATCH;
        }
        else if (variant.m_Type != PROPERTY_TYPE_NUMBER)
        {
            return PROPERTY_RESULT_TYPE_MISMATCH;
        }
        // The setter receives the constant's name, not the property id. For a whole constant the
        // negative index becomes NO_ELEMENT_INDEX, which SetRenderConstantElement tests for.
        setter(user_data, name_hash, array_index, element_index < 0 ? NO_ELEMENT_INDEX : (uint32_t) element_index, variant);
        return PROPERTY_RESULT_OK;
    }

    // ------------------------------------------------------------------
    // Vector properties

    template <int N, typename V>
    static PropertyResult GetVectorProperty(PropertyValue& out, uint64_t id, const V& value, const VectorPropertyNames& names)
    {
        // Cleared because the value is returned as a copy in the variant, with no live pointer to
        // it.
        out.m_ValuePtr = 0;
        out.m_ReadOnly = names.m_ReadOnly != 0;
        // m_Fourth has two roles. With four components it names the last one; with three it is a
        // second name for the pair x and y, and reading it returns the whole vector.
        if (id == names.m_Whole || (N == 3 && id == names.m_Fourth))
        {
            out.m_ElementIds[0] = names.m_X;
            out.m_ElementIds[1] = names.m_Y;
            out.m_ElementIds[2] = names.m_Z;
            out.m_ElementIds[3] = N == 4 ? names.m_Fourth : 0;
            // Both sides of the conditional are compiled for N == 3 as well, so the inner index
            // falls back to 0 to stay inside a three-component vector.
            float v[4] = { value[0], value[1], value[2], N == 4 ? value[N == 4 ? 3 : 0] : 0.0f };
            out.m_Variant.m_Type = N == 4 ? PROPERTY_TYPE_VECTOR4 : PROPERTY_TYPE_VECTOR3;
            memcpy(out.m_Variant.m_V4, v, sizeof(v));
            return PROPERTY_RESULT_OK;
        }
        const uint64_t elements[4] = { names.m_X, names.m_Y, names.m_Z, N == 4 ? names.m_Fourth : 0 };
        // Stops at N, so the filler in elements[3] is never compared for a three-component vector.
        for (int i = 0; i < N; ++i)
        {
            if (id == elements[i])
            {
                out.m_Variant = PropertyVariant::FromNumber(value[i]);
                return PROPERTY_RESULT_OK;
            }
        }
        return PROPERTY_RESULT_NOT_FOUND;
    }

    // Sorts the id into whole vector, x and y pair, or single element, then requires the matching
    // variant type. Each type test precedes the assignment, so a mismatch leaves the value as it
    // was.
    template <int N, typename V>
    static PropertyResult SetVectorProperty(uint64_t id, const PropertyVariant& variant, V* value, const VectorPropertyNames& names)
    {
        const uint64_t elements[4] = { names.m_X, names.m_Y, names.m_Z, N == 4 ? names.m_Fourth : 0 };
        int element = -1;
        for (int i = 0; i < N; ++i)
            if (id == elements[i])
                element = i;
        bool whole = id == names.m_Whole;
        bool xy = N == 3 && id == names.m_Fourth;
        // Unknown names leave before the read-only test, so they are reported as not found and not
        // as a refused write.
        if (!whole && !xy && element < 0)
            return PROPERTY_RESULT_NOT_FOUND;
        // Read-only names refuse before anything is written.
        if (names.m_ReadOnly)
            return PROPERTY_RESULT_UNSUPPORTED_OPERATION;
        if (whole)
        {
            // The type must match the component count exactly: a vector3 is not widened to four
            // components, nor a vector4 cut to three.
            if (variant.m_Type != (N == 4 ? PROPERTY_TYPE_VECTOR4 : PROPERTY_TYPE_VECTOR3))
                return PROPERTY_RESULT_TYPE_MISMATCH;
            for (int i = 0; i < N; ++i)
                (*value)[i] = variant.m_V4[i];
            return PROPERTY_RESULT_OK;
        }
        // A number goes to both x and y, a vector3 supplies its first two components, and z is
        // kept. From (1, 2, 3), writing 5 gives (5, 5, 3), and writing (7, 8, 9) gives (7, 8, 3).
        if (xy)
        {
            if (variant.m_Type == PROPERTY_TYPE_NUMBER)
            {
                (*value)[0] = (float) variant.m_Number;
                (*value)[1] = (float) variant.m_Number;
            }
            else if (variant.m_Type == PROPERTY_TYPE_VECTOR3)
            {
                (*value)[0] = variant.m_V4[0];
                (*value)[1] = variant.m_V4[1];
            }
            else
            {
                return PROPERTY_RESULT_TYPE_MISMATCH;
            }
            return PROPERTY_RESULT_OK;
        }
        if (variant.m_Type != PROPERTY_TYPE_NUMBER)
            return PROPERTY_RESULT_TYPE_MISMATCH;
        (*value)[element] = (float) variant.m_Number;
        // Reached for a single element only, where element was found to be in 0 to N - 1.
        return PROPERTY_RESULT_OK;
    }

    // These four functions fix N for the templates above; the vector type is deduced from the
    // argument.
    PropertyResult GetVector3Property(PropertyValue& out, uint64_t id, const Vector3& value, const VectorPropertyNames& names)
    {
        return GetVectorProperty<3>(out, id, value, names);
    }
    PropertyResult SetVector3Property(uint64_t id, const PropertyVariant& variant, Vector3* value, const VectorPropertyNames& names)
    {
        return SetVectorProperty<3>(id, variant, value, names);
    }
    PropertyResult GetVector4Property(PropertyValue& out, uint64_t id, const Vector4& value, const VectorPropertyNames& names)
    {
        return GetVectorProperty<4>(out, id, value, names);
    }
    PropertyResult SetVector4Property(uint64_t id, const PropertyVariant& variant, Vector4* value, const VectorPropertyNames& names)
    {
        return SetVectorProperty<4>(id, variant, value, names);
    }

    // Asks the extension context table first and falls back to the create context's own table of
    // contexts. The result is null when neither has a render context, so callers must be ready for
    // that.
    qeRender::HRenderContext GetTypeRenderContext(const qeGameObject::ComponentTypeCreateContext* create_context)
    {
        qeExtension::ContextTable* table = create_context->GetContextTable();
        qeRender::HRenderContext render_context = table ? (qeRender::HRenderContext)qeExtension::GetContext(table, "render") : 0;
        if (!render_context)
        {
            void* const* render = create_context->m_Contexts.Get(qeHashString64("render"));
            // The lookup returns a pointer to the stored handle, or null when the name is missing,
            // hence the test before it is dereferenced.
            render_context = render ? (qeRender::HRenderContext)*render : 0;
        }
        return render_context;
    }

    // Prepares a scene-node iterator for one component's properties. The caller passes the
    // function that yields them, so each component type can bring its own list. For any other node
    // it returns false and the iterator is not touched.
    bool StartComponentPropertyWalk(void* iterator, void* node, bool (*next)(qeGameObject::SceneNodePropertyIterator* iterator))
    {
        qeGameObject::SceneNodePropertyIterator* it = (qeGameObject::SceneNodePropertyIterator*)iterator;
        const qeGameObject::SceneNode* n = (const qeGameObject::SceneNode*)node;
        if (n->m_Type != qeGameObject::SCENE_NODE_TYPE_COMPONENT || !n->m_Component)
            return false;
        it->m_Node = n;
        // The supplied function starts counting from here, so its first call sees index 0.
        it->m_Index = 0;
        it->m_Next = next;
        return true;
    }

    // Builds the address of a component from its collection's socket, the instance's id and the
    // component's id.
    bool GetComponentURL(qeGameObject::HInstance instance, uint32_t component_index, qeMessage::URL* out)
    {
        // Cleared up front, so a false return leaves an empty URL and not the caller's old one.
        qeMessage::ClearURL(out);
        // Each lookup runs only if the one before gave a handle, so a null instance ends as a null
        // socket and is refused below.
        qeGameObject::HCollection collection = instance ? qeGameObject::GetInstanceCollection(instance) : 0;
        qeMessage::HSocket socket = collection ? qeGameObject::GetCollectionSocket(collection) : 0;
        uint64_t component_id = 0;
        // The order matters: a nonzero socket implies a nonzero instance, so the component id is
        // asked for only with an instance at hand. The call fails when the index has no component.
        if (!socket || !qeMessage::SocketExists(socket) ||
            qeGameObject::GetComponentIdAt(instance, component_index, &component_id) != qeGameObject::RESULT_OK)
            return false;
        qeMessage::SetSocket(out, socket);
        qeMessage::SetPath(out, qeGameObject::GetInstanceId(instance));
        qeMessage::SetFragment(out, component_id);
        return true;
    }

    void SetSceneNodeVector(qeGameObject::SceneNodeProperty& property, const char* name, const float* values, uint32_t count)
    {
        property.m_NameHash = qeHashString64(name);
        // Any count other than 4 is labelled a vector3, so callers should pass 3 or 4.
        property.m_Type = count == 4 ? qeGameObject::SCENE_NODE_PROPERTY_TYPE_VECTOR4 : qeGameObject::SCENE_NODE_PROPERTY_TYPE_VECTOR3;
        // Copies exactly count floats, so values must hold that many. With 3, the fourth float of
        // the property is not written.
        memcpy(property.m_Value.m_V4, values, count * sizeof(float));
    }

    void SetSceneNodeBoolean(qeGameObject::SceneNodeProperty& property, const char* name, bool value)
    {
        // The property carries the hash of the name, not the string, so name need not outlive the
        // call.
        property.m_NameHash = qeHashString64(name);
        property.m_Type = qeGameObject::SCENE_NODE_PROPERTY_TYPE_BOOLEAN;
        property.m_Value.m_Bool = value;
    }
}
