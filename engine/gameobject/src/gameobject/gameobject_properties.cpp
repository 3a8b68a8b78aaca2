// Instance properties: the instance's own transform properties, component
// properties forwarded to the component's type, property options, and the
// typed forms over both.
#include "gameobject/gameobject_private.h"

#include <stdio.h>
#include <string.h>

#include <qesdk/gameobject/gameobject_properties.h>
#include <qesdk/ylib/hash.h>

namespace qeGameObject
{
    // ------------------------------------------------------------------ options

    void InitPropertyOptions(PropertyOptions* options)
    {
        // A zeroed count means HasOption finds no slot, so a cleared set reads as empty. Null is
        // accepted and does nothing.
        if (options)
            memset(options, 0, sizeof(*options));
    }

    // Appends a copy of the option in the next free slot. It returns false, with nothing changed,
    // when the set is null or already holds MAX_PROPERTY_OPTIONS entries. The other two Add
    // functions rely on this for their null and overflow checks.
    bool AddPropertyOption(PropertyOptions* options, const PropertyOption& option)
    {
        if (!options || options->m_OptionsCount >= MAX_PROPERTY_OPTIONS)
            return false;
        options->m_Options[options->m_OptionsCount++] = option;
        return true;
    }

    // Stores the 64-bit key whole and marks the slot with the KEY flag. That flag is the only
    // thing that tells a key from an index when the slot is read back.
    bool AddPropertyOptionsKey(PropertyOptions* options, uint64_t key)
    {
        PropertyOption option;
        option.m_Value = key;
        option.m_Flags = PROPERTY_OPTION_FLAG_KEY;
        return AddPropertyOption(options, option);
    }

    bool AddPropertyOptionsIndex(PropertyOptions* options, int32_t index)
    {
        PropertyOption option;
        // Going through uint32_t keeps a negative index from being sign-extended into the wide
        // value: -1 is stored as 0xFFFFFFFF, and GetPropertyOptionsIndex casts it back to -1.
        option.m_Value = (uint32_t)index;
        option.m_Flags = 0;
        return AddPropertyOption(options, option);
    }

    // The options' count is public data; one past the slots is never trusted.
    static bool HasOption(const PropertyOptions* options, uint32_t i)
    {
        return options && i < options->m_OptionsCount && i < MAX_PROPERTY_OPTIONS;
    }

    // Overwrites a slot that is already in use and never grows the set; an index at or past the
    // count returns false. Clearing the flags turns a slot that held a key into an index slot.
    bool SetPropertyOptionsIndex(PropertyOptions* options, uint32_t i, int32_t index)
    {
        if (!HasOption(options, i))
            return false;
        options->m_Options[i].m_Value = (uint32_t)index;
        options->m_Options[i].m_Flags = 0;
        return true;
    }

    // A missing slot gives INVALID_INDEX and a slot holding a key gives TYPE_MISMATCH. In both
    // cases out_index is left as it was, so callers must check the result before using it.
    PropertyResult GetPropertyOptionsIndex(const PropertyOptions* options, uint32_t i, int32_t* out_index)
    {
        if (!HasOption(options, i))
            return PROPERTY_RESULT_INVALID_INDEX;
        const PropertyOption& option = options->m_Options[i];
        if (option.m_Flags & PROPERTY_OPTION_FLAG_KEY)
            return PROPERTY_RESULT_TYPE_MISMATCH;
        *out_index = (int32_t)(uint32_t)option.m_Value;
        return PROPERTY_RESULT_OK;
    }

    // Mirror of GetPropertyOptionsIndex: the slot must carry the KEY flag, and out_key is written
    // only on OK.
    PropertyResult GetPropertyOptionsKey(const PropertyOptions* options, uint32_t i, uint64_t* out_key)
    {
        if (!HasOption(options, i))
            return PROPERTY_RESULT_INVALID_INDEX;
        const PropertyOption& option = options->m_Options[i];
        if (!(option.m_Flags & PROPERTY_OPTION_FLAG_KEY))
            return PROPERTY_RESULT_TYPE_MISMATCH;
        *out_key = option.m_Value;
        return PROPERTY_RESULT_OK;
    }

    // Returns the stored count without limiting it to MAX_PROPERTY_OPTIONS; the bound is applied
    // for each slot in HasOption. A null set counts as empty.
    uint32_t GetPropertyOptionsCount(const PropertyOptions* options)
    {
        return options ? options->m_OptionsCount : 0;
    }

    // ------------------------------------------------------------------ the instance's own properties

    enum TransformField
    {
        FIELD_POSITION,
        FIELD_ROTATION,
        FIELD_EULER,
        FIELD_SCALE,
        FIELD_SCALE_XY,   // x and y of the scale together
    };

    // One addressable transform property: either a whole value such as "position" or a single
    // element such as "position.x". Rows for a value and its elements share m_Field and so the
    // same storage; m_Element picks the float within it.
    struct TransformProperty
    {
        uint64_t       m_Id;
        TransformField m_Field;
        int32_t        m_Element;         // component index; -1 for the whole value
        uint32_t       m_ElementCount;    // element ids a whole value names
        // Ids of the element rows in storage order, with unused entries zero. Four entries are
        // enough for the widest value, the rotation with x, y, z and w.
        uint64_t       m_ElementIds[4];
    };

    // One row per transform property: whole values first, then their elements.
    struct TransformPropertyTable
    {
        // Must equal the number of rows the constructor writes: position 1+3, rotation 1+4, euler
        // 1+3, scale 1+3 and one for "scale.xy", so 4+5+4+4+1 = 18. Adding a field without raising
        // this writes past the array, and a count too high leaves uninitialised rows for the
        // lookup to scan.
        static const uint32_t COUNT = 18;
        TransformProperty     m_Rows[COUNT];

        TransformPropertyTable()
        {
            // Next free row, passed through each AddField call so the groups sit back to back:
            // position at 0, rotation at 4, euler at 9, scale at 13 and "scale.xy" at 17.
            uint32_t n = 0;
            AddField(&n, "position", FIELD_POSITION, "xyz");
            AddField(&n, "rotation", FIELD_ROTATION, "xyzw");
            AddField(&n, "euler", FIELD_EULER, "xyz");
            AddField(&n, "scale", FIELD_SCALE, "xyz");
            // "scale.xy" names the elements of "scale".
            TransformProperty& xy = m_Rows[n++];
            xy.m_Id = qeHashString64("scale.xy");
            xy.m_Field = FIELD_SCALE_XY;
            xy.m_Element = -1;
            xy.m_ElementCount = 2;
            xy.m_ElementIds[0] = qeHashString64("scale.x");
            xy.m_ElementIds[1] = qeHashString64("scale.y");
            xy.m_ElementIds[2] = xy.m_ElementIds[3] = 0;
        }

        // Writes one row for the whole value and then one for each character in elements, moving n
        // past them. The order of the characters must match the order of the floats in memory,
        // because the character's position becomes the index into the storage.
        void AddField(uint32_t* n, const char* name, TransformField field, const char* elements)
        {
            TransformProperty& whole = m_Rows[(*n)++];
            whole.m_Id = qeHashString64(name);
            whole.m_Field = field;
            whole.m_Element = -1;
            whole.m_ElementCount = (uint32_t)strlen(elements);
            memset(whole.m_ElementIds, 0, sizeof(whole.m_ElementIds));
            // Holds the name, a dot, one letter and the terminator. The longest names used,
            // "position" and "rotation", need 11 bytes; a name of more than 13 characters would be
            // truncated and hash to the wrong id.
            char element_name[16];
            for (uint32_t i = 0; i < whole.m_ElementCount; ++i)
            {
                snprintf(element_name, sizeof(element_name), "%s.%c", name, elements[i]);
                whole.m_ElementIds[i] = qeHashString64(element_name);
                TransformProperty& element = m_Rows[(*n)++];
                element.m_Id = whole.m_ElementIds[i];
                element.m_Field = field;
                element.m_Element = (int32_t)i;
                element.m_ElementCount = 0;
                memset(element.m_ElementIds, 0, sizeof(element.m_ElementIds));
            }
        }
    };

    // Finds the row for a hashed name, or null if the id names no transform property. The table is
    // built once, on the first call, and lives until the program ends, so callers may keep the
    // returned pointer. A linear scan is enough for 18 rows.
    static const TransformProperty* FindTransformProperty(uint64_t id)
    {
        static const TransformPropertyTable table;
        for (uint32_t i = 0; i < TransformPropertyTable::COUNT; ++i)
        {
            if (table.m_Rows[i].m_Id == id)
                return &table.m_Rows[i];
        }
        return 0;
    }

    bool IsTransformProperty(uint64_t property_id)
    {
        return FindTransformProperty(property_id) != 0;
    }

    // Gives the address of the field's first float. Callers index from it, which relies on x, y, z
    // and, for the rotation, w lying next to each other as floats. "scale" and "scale.xy" share
    // one address and differ only in how many floats are used.
    static float* FieldStorage(Instance* instance, TransformField field)
    {
        switch (field)
        {
            case FIELD_POSITION: return &instance->m_Transform.m_Translation.x;
            case FIELD_ROTATION: return &instance->m_Transform.m_Rotation.x;
            case FIELD_EULER:    return &instance->m_EulerRotation.x;
            case FIELD_SCALE:
            case FIELD_SCALE_XY: return &instance->m_Transform.m_Scale.x;
        }
        return 0;
    }

    // Written Euler angles take effect at once, even when a written angle
    // equals the one it replaces (the rotation may have moved since).
    static void ApplyEuler(Instance* instance)
    {
        const qeVMath::Vector3& euler = instance->m_EulerRotation;
        // The previous angles are set to the ones just applied, so the stored pair agrees with the
        // rotation computed on the next line.
        instance->m_PrevEulerRotation = euler;
        instance->m_Transform.m_Rotation = qeVMath::MakeQuatFromEulerDegrees(euler.x, euler.y, euler.z);
    }

    // Reads straight from the instance's storage and always returns OK, since the row has already
    // been found. m_ValuePtr points at the live floats inside the instance, not at a copy, so it
    // is valid only as long as the instance's storage is.
    static PropertyResult GetTransformProperty(Instance* instance, const TransformProperty* property, PropertyValue& out_value)
    {
        // The orientation is kept twice, as a quaternion and as Euler angles, and either may have
        // changed last. The form about to be read is brought up to date from the other first; this
        // must come before the floats are loaded below.
        if (property->m_Field == FIELD_ROTATION)
            UpdateRotationFromEuler(instance);
        else if (property->m_Field == FIELD_EULER)
            UpdateEulerFromRotation(instance);

        float* storage = FieldStorage(instance, property->m_Field);
        if (property->m_Element >= 0)
        {
            // For "rotation.w" the element is 3, so this reads the fourth float from the
            // quaternion's x. The pointer is moved by the same amount, so value and address
            // describe the same float.
            out_value.m_Variant = PropertyVariant::FromNumber((double)storage[property->m_Element]);
            out_value.m_ValuePtr = storage + property->m_Element;
        }
        else
        {
            switch (property->m_Field)
            {
                case FIELD_ROTATION:
                    out_value.m_Variant = PropertyVariant::FromQuat(qeVMath::Quat(storage[0], storage[1], storage[2], storage[3]));
                    break;
                case FIELD_SCALE_XY:
                    // There is no two-component variant, so z is filled with 1 instead of the real
                    // z scale: a scale of (2, 3, 4) reads through "scale.xy" as (2, 3, 1).
                    out_value.m_Variant = PropertyVariant::FromVector3(qeVMath::Vector3(storage[0], storage[1], 1.0f));
                    break;
                default:
                    out_value.m_Variant = PropertyVariant::FromVector3(qeVMath::Vector3(storage[0], storage[1], storage[2]));
                    break;
            }
            out_value.m_ValuePtr = storage;
            // The size is that of the destination, so the row's id array must be at least as large
            // as the one in PropertyValue.
            memcpy(out_value.m_ElementIds, property->m_ElementIds, sizeof(out_value.m_ElementIds));
        }
        out_value.m_ReadOnly = false;
        return PROPERTY_RESULT_OK;
    }

    // Writes a transform property in place. Each type check comes before the write it guards, so a
    // TYPE_MISMATCH leaves the transform, and the dirty flag, untouched.
    static PropertyResult SetTransformProperty(Collection* collection, Instance* instance, const TransformProperty* property,
                                               const PropertyVariant& value)
    {
        float* storage = FieldStorage(instance, property->m_Field);
        if (property->m_Element >= 0)
        {
            if (value.m_Type != PROPERTY_TYPE_NUMBER)
                return PROPERTY_RESULT_TYPE_MISMATCH;
            // Numbers travel as double but are stored as float, so a value such as 0.1 reads back
            // as the nearest float rather than the exact double written.
            storage[property->m_Element] = (float)value.m_Number;
        }
        else
        {
            switch (property->m_Field)
            {
                case FIELD_POSITION:
                case FIELD_EULER:
                    if (value.m_Type != PROPERTY_TYPE_VECTOR3)
                        return PROPERTY_RESULT_TYPE_MISMATCH;
                    // Only three floats are copied, because the storage is a Vector3; the
                    // variant's fourth float is ignored.
                    memcpy(storage, value.m_V4, 3 * sizeof(float));
                    break;
                case FIELD_ROTATION:
                    if (value.m_Type != PROPERTY_TYPE_QUAT)
                        return PROPERTY_RESULT_TYPE_MISMATCH;
                    memcpy(storage, value.m_V4, 4 * sizeof(float));
                    break;
                case FIELD_SCALE:
                case FIELD_SCALE_XY:
                {
                    // A number scales uniformly and a vector sets each axis, in both cases over
                    // the first count floats only. With a scale of (1, 1, 4), writing 2 to
                    // "scale.xy" gives (2, 2, 4), while writing 2 to "scale" gives (2, 2, 2). The
                    // z of a vector written to "scale.xy" is dropped, so the 1 that a read puts
                    // there never reaches the instance.
                    uint32_t count = property->m_Field == FIELD_SCALE ? 3 : 2;
                    if (value.m_Type == PROPERTY_TYPE_NUMBER)
                    {
                        for (uint32_t i = 0; i < count; ++i)
                            storage[i] = (float)value.m_Number;
                    }
                    else if (value.m_Type == PROPERTY_TYPE_VECTOR3)
                    {
                        memcpy(storage, value.m_V4, count * sizeof(float));
                    }
                    else
                    {
                        return PROPERTY_RESULT_TYPE_MISMATCH;
                    }
                    break;
                }
            }
        }
        // Applies to single angles as well as the whole vector. Writing 90 to "euler.z" over
        // angles (0, 0, 0) stores (0, 0, 90) and then rebuilds the quaternion from all three
        // angles.
        if (property->m_Field == FIELD_EULER)
            ApplyEuler(instance);
        // Marks the collection as a whole, not the single instance, as having changed transforms.
        // It is set on every successful write, even if the new value equals the old one.
        collection->m_DirtyTransforms = 1;
        return PROPERTY_RESULT_OK;
    }

    // ------------------------------------------------------------------ component properties

    // The first component of the instance with the id, with its user-data
    // word (null when its type stores none).
    static const PrototypeComponent* FindComponent(Instance* instance, uint64_t component_id, uintptr_t** out_user_data)
    {
        const Prototype* prototype = instance->m_Prototype;
        // Counts only the components seen so far whose type stores user data, because the
        // instance's user-data array has no entry for the others. With components A (stores), B
        // (does not) and C (stores), C is at index 2 in the prototype but owns word 1.
        uint32_t word = 0;
        for (uint32_t i = 0; i < prototype->m_ComponentCount; ++i)
        {
            const PrototypeComponent& component = prototype->m_Components[i];
            bool stores = component.m_Type->StoresComponentUserData();
            // Tested before the word is advanced, so word still names this component's own entry.
            // If two components share an id, the earlier one is returned.
            if (component.m_Id == component_id)
            {
                *out_user_data = stores ? &GetUserData(instance)[word] : 0;
                return &component;
            }
            if (stores)
                ++word;
        }
        *out_user_data = 0;
        return 0;
    }

    // Component id 0 addresses the instance itself and goes to the transform table; other ids go
    // to the component type's getter. COMP_NOT_FOUND means the instance has no such component,
    // while NOT_FOUND means the property is unknown or the type has no getter. Options are not
    // used for transform properties.
    PropertyResult GetProperty(Collection* collection, Instance* instance, uint64_t component_id, uint64_t property_id,
                               PropertyOptions options, PropertyValue& out_value)
    {
        if (component_id == 0)
        {
            const TransformProperty* property = FindTransformProperty(property_id);
            return property ? GetTransformProperty(instance, property, out_value) : PROPERTY_RESULT_NOT_FOUND;
        }

        uintptr_t* user_data = 0;
        const PrototypeComponent* component = FindComponent(instance, component_id, &user_data);
        if (!component)
            return PROPERTY_RESULT_COMP_NOT_FOUND;
        const ComponentType* type = component->m_Type;
        if (!type->m_GetPropertyFunction)
            return PROPERTY_RESULT_NOT_FOUND;
        GetPropertyParams params;
        params.m_Context = type->m_Context;
        // Each component type has its own world in the collection, found by the type's index.
        params.m_World = collection->m_ComponentWorlds[type->GetTypeIndex()];
        params.m_Instance = MakeCheckedInstanceHandle(collection, instance);
        params.m_PropertyId = property_id;
        params.m_UserData = user_data;
        // Points at this function's own by-value copy of the options, so the callback may use it
        // only during the call.
        params.m_Options = &options;
        // The callback fills a local value, so a getter that fails halfway cannot leave a partly
        // written result in out_value.
        PropertyValue value;
        PropertyResult result = type->m_GetPropertyFunction(&params, &value);
        if (result == PROPERTY_RESULT_OK)
            out_value = value;
        return result;
    }

    // Follows the same routing as GetProperty. For a component, the type's setter decides which
    // value types it accepts, and its result is returned unchanged.
    PropertyResult SetProperty(Collection* collection, Instance* instance, uint64_t component_id, uint64_t property_id,
                               PropertyOptions options, const PropertyVariant& value)
    {
        if (component_id == 0)
        {
            const TransformProperty* property = FindTransformProperty(property_id);
            return property ? SetTransformProperty(collection, instance, property, value) : PROPERTY_RESULT_NOT_FOUND;
        }

        uintptr_t* user_data = 0;
        const PrototypeComponent* component = FindComponent(instance, component_id, &user_data);
        if (!component)
            return PROPERTY_RESULT_COMP_NOT_FOUND;
        const ComponentType* type = component->m_Type;
        if (!type->m_SetPropertyFunction)
            return PROPERTY_RESULT_NOT_FOUND;
        SetPropertyParams params;
        params.m_Context = type->m_Context;
        params.m_World = collection->m_ComponentWorlds[type->GetTypeIndex()];
        params.m_Instance = MakeCheckedInstanceHandle(collection, instance);
        params.m_PropertyId = property_id;
        params.m_UserData = user_data;
        params.m_Value = value;
        params.m_Options = &options;
        return type->m_SetPropertyFunction(&params);
    }

    // Handle form of the call above: the lookup yields both the instance and its collection, and a
    // handle that no longer resolves gives INVALID_INSTANCE before anything is read.
    PropertyResult GetProperty(HInstance handle, uint64_t component_id, uint64_t property_id, PropertyOptions options,
                               PropertyValue& out_value)
    {
        Collection* collection = 0;
        Instance* instance = GetInstanceFromHandle(handle, &collection);
        if (!instance)
            return PROPERTY_RESULT_INVALID_INSTANCE;
        return GetProperty(collection, instance, component_id, property_id, options, out_value);
    }

    PropertyResult SetProperty(HInstance handle, uint64_t component_id, uint64_t property_id, PropertyOptions options,
                               const PropertyVariant& value)
    {
        Collection* collection = 0;
        Instance* instance = GetInstanceFromHandle(handle, &collection);
        if (!instance)
            return PROPERTY_RESULT_INVALID_INSTANCE;
        return SetProperty(collection, instance, component_id, property_id, options, value);
    }

    // ------------------------------------------------------------------ typed forms

    // Reads a property without options and checks its type.
    static PropertyResult GetTyped(HInstance instance, uint64_t component_id, uint64_t property_id, PropertyType type,
                                   PropertyVariant* out_variant)
    {
        PropertyOptions options;
        // The options must be cleared before they are passed on, so that the receiver sees a count
        // of zero.
        InitPropertyOptions(&options);
        PropertyValue value;
        PropertyResult result = GetProperty(instance, component_id, property_id, options, value);
        if (result != PROPERTY_RESULT_OK)
            return result;
        // The type must match exactly; nothing is converted. "position" can be read as a vector3
        // but not as a vector4, and "rotation" only as a quaternion.
        if (value.m_Variant.m_Type != type)
            return PROPERTY_RESULT_TYPE_MISMATCH;
        *out_variant = value.m_Variant;
        return PROPERTY_RESULT_OK;
    }

    // Does no type check of its own; a wrong type is reported by whatever receives the value.
    // Setting a vector3 on "rotation", for example, comes back as TYPE_MISMATCH from
    // SetTransformProperty.
    static PropertyResult SetTyped(HInstance instance, uint64_t component_id, uint64_t property_id, const PropertyVariant& value)
    {
        PropertyOptions options;
        InitPropertyOptions(&options);
        return SetProperty(instance, component_id, property_id, options, value);
    }

    // Like the other typed getters below, it writes out only on OK, so a caller's default survives
    // a failed read. The number is narrowed from double to float.
    PropertyResult GetPropertyNumber(HInstance instance, uint64_t component_id, uint64_t property_id, float* out)
    {
        PropertyVariant v;
        PropertyResult result = GetTyped(instance, component_id, property_id, PROPERTY_TYPE_NUMBER, &v);
        if (result == PROPERTY_RESULT_OK)
            *out = (float)v.m_Number;
        return result;
    }

    PropertyResult GetPropertyHash(HInstance instance, uint64_t component_id, uint64_t property_id, uint64_t* out)
    {
        PropertyVariant v;
        PropertyResult result = GetTyped(instance, component_id, property_id, PROPERTY_TYPE_HASH, &v);
        if (result == PROPERTY_RESULT_OK)
            *out = v.m_Hash;
        return result;
    }

    PropertyResult GetPropertyURL(HInstance instance, uint64_t component_id, uint64_t property_id, qeMessage::URL* out)
    {
        PropertyVariant v;
        PropertyResult result = GetTyped(instance, component_id, property_id, PROPERTY_TYPE_URL, &v);
        if (result == PROPERTY_RESULT_OK)
            *out = v.m_URL;
        return result;
    }

    PropertyResult GetPropertyVector3(HInstance instance, uint64_t component_id, uint64_t property_id, qeVMath::Vector3* out)
    {
        PropertyVariant v;
        PropertyResult result = GetTyped(instance, component_id, property_id, PROPERTY_TYPE_VECTOR3, &v);
        if (result == PROPERTY_RESULT_OK)
            *out = v.GetVector3();
        return result;
    }

    PropertyResult GetPropertyVector4(HInstance instance, uint64_t component_id, uint64_t property_id, qeVMath::Vector4* out)
    {
        PropertyVariant v;
        PropertyResult result = GetTyped(instance, component_id, property_id, PROPERTY_TYPE_VECTOR4, &v);
        if (result == PROPERTY_RESULT_OK)
            *out = v.GetVector4();
        return result;
    }

    PropertyResult GetPropertyQuat(HInstance instance, uint64_t component_id, uint64_t property_id, qeVMath::Quat* out)
    {
        PropertyVariant v;
        PropertyResult result = GetTyped(instance, component_id, property_id, PROPERTY_TYPE_QUAT, &v);
        if (result == PROPERTY_RESULT_OK)
            *out = v.GetQuat();
        return result;
    }

    PropertyResult GetPropertyBool(HInstance instance, uint64_t component_id, uint64_t property_id, bool* out)
    {
        PropertyVariant v;
        PropertyResult result = GetTyped(instance, component_id, property_id, PROPERTY_TYPE_BOOLEAN, &v);
        if (result == PROPERTY_RESULT_OK)
            *out = v.m_Bool;
        return result;
    }

    PropertyResult GetPropertyMatrix4(HInstance instance, uint64_t component_id, uint64_t property_id, qeVMath::Matrix4* out)
    {
        PropertyVariant v;
        PropertyResult result = GetTyped(instance, component_id, property_id, PROPERTY_TYPE_MATRIX4, &v);
        if (result == PROPERTY_RESULT_OK)
            *out = v.GetMatrix4();
        return result;
    }

    // Hands out the text pointer held in the variant without copying the characters, so the caller
    // does not own them and must not free them.
    PropertyResult GetPropertyText(HInstance instance, uint64_t component_id, uint64_t property_id, const char** out)
    {
        PropertyVariant v;
        PropertyResult result = GetTyped(instance, component_id, property_id, PROPERTY_TYPE_TEXT, &v);
        if (result == PROPERTY_RESULT_OK)
            *out = v.m_Text;
        return result;
    }

    // Setting is wider than getting for the scale: a number written to "scale" sets all three
    // axes, yet GetPropertyNumber on "scale" gives TYPE_MISMATCH because it reads as a vector3.
    PropertyResult SetPropertyNumber(HInstance instance, uint64_t component_id, uint64_t property_id, float value)
    {
        return SetTyped(instance, component_id, property_id, PropertyVariant::FromNumber(value));
    }

    PropertyResult SetPropertyHash(HInstance instance, uint64_t component_id, uint64_t property_id, uint64_t value)
    {
        return SetTyped(instance, component_id, property_id, PropertyVariant::FromHash(value));
    }

    PropertyResult SetPropertyURL(HInstance instance, uint64_t component_id, uint64_t property_id, const qeMessage::URL& value)
    {
        return SetTyped(instance, component_id, property_id, PropertyVariant::FromURL(value));
    }

    // With component id 0 this fits "position", "euler", "scale" and "scale.xy"; the single
    // elements take a number instead.
    PropertyResult SetPropertyVector3(HInstance instance, uint64_t component_id, uint64_t property_id, const qeVMath::Vector3& value)
    {
        return SetTyped(instance, component_id, property_id, PropertyVariant::FromVector3(value));
    }

    // No transform property accepts a vector4, so with component id 0 a known property gives
    // TYPE_MISMATCH and an unknown one NOT_FOUND. The same goes for hash, URL, boolean, matrix and
    // text values.
    PropertyResult SetPropertyVector4(HInstance instance, uint64_t component_id, uint64_t property_id, const qeVMath::Vector4& value)
    {
        return SetTyped(instance, component_id, property_id, PropertyVariant::FromVector4(value));
    }

    // The four floats are stored as given, with no normalisation here, so for "rotation" the
    // caller should pass a unit quaternion.
    PropertyResult SetPropertyQuat(HInstance instance, uint64_t component_id, uint64_t property_id, const qeVMath::Quat& value)
    {
        return SetTyped(instance, component_id, property_id, PropertyVariant::FromQuat(value));
    }

    PropertyResult SetPropertyBool(HInstance instance, uint64_t component_id, uint64_t property_id, bool value)
    {
        return SetTyped(instance, component_id, property_id, PropertyVariant::FromBoolean(value));
    }

    PropertyResult SetPropertyMatrix4(HInstance instance, uint64_t component_id, uint64_t property_id, const qeVMath::Matrix4& value)
    {
        return SetTyped(instance, component_id, property_id, PropertyVariant::FromMatrix4(value));
    }

    PropertyResult SetPropertyText(HInstance instance, uint64_t component_id, uint64_t property_id, const char* value)
    {
        return SetTyped(instance, component_id, property_id, PropertyVariant::FromText(value));
    }
}
