#pragma once
// Property values of the game-object system: the property types, the tagged
// value (PropertyVariant) every property read and write passes around, and
// the property results that getters, setters and property sets answer.
//
// A variant never owns memory: a text variant points at text that someone
// else keeps alive (a property container, a Lua string) for as long as the
// variant is used.
#include <stdint.h>
#include <string.h>
#include <qesdk/ylib/message.h>
#include <qesdk/ylib/vmath.h>

namespace qeGameObject
{
    // Type tags of a PropertyVariant. The numbers are stored in compiled data
    // and shown to scripts; PROPERTY_TYPE_COUNT stands for "not a property".
    enum PropertyType : uint32_t
    {
        PROPERTY_TYPE_NUMBER  = 0,   // f64
        PROPERTY_TYPE_HASH    = 1,   // u64 hash
        PROPERTY_TYPE_URL     = 2,   // message address
        PROPERTY_TYPE_VECTOR3 = 3,   // 3 f32
        PROPERTY_TYPE_VECTOR4 = 4,   // 4 f32
        PROPERTY_TYPE_QUAT    = 5,   // 4 f32 (x, y, z, w)
        PROPERTY_TYPE_BOOLEAN = 6,   // one byte
        PROPERTY_TYPE_MATRIX4 = 7,   // 16 f32, column-major
        PROPERTY_TYPE_TEXT    = 8,   // pointer to text, not owned
        PROPERTY_TYPE_COUNT   = 9,
    };

    // Results of property operations. 0 is success; every failure is negative.
    enum PropertyResult : int32_t
    {
        PROPERTY_RESULT_OK                    = 0,
        PROPERTY_RESULT_NOT_FOUND             = -1,    // no such property (a layered lookup tries the next layer)
        PROPERTY_RESULT_INVALID_FORMAT        = -2,    // a stored value could not be read (e.g. a URL text that does not resolve)
        PROPERTY_RESULT_UNSUPPORTED_TYPE      = -3,    // the value is no property type
        PROPERTY_RESULT_TYPE_MISMATCH         = -4,    // the value has another type than the property
        PROPERTY_RESULT_COMP_NOT_FOUND        = -5,    // the instance has no component with that id
        PROPERTY_RESULT_INVALID_INSTANCE      = -6,    // the instance handle does not resolve
        PROPERTY_RESULT_BUFFER_OVERFLOW       = -7,    // the value does not fit where it must go
        PROPERTY_RESULT_UNSUPPORTED_VALUE     = -8,    // a value of the right type that cannot be taken
        PROPERTY_RESULT_UNSUPPORTED_OPERATION = -9,    // the property cannot be written (or animated)
        PROPERTY_RESULT_RESOURCE_NOT_FOUND    = -10,   // a named resource is unknown
        PROPERTY_RESULT_INVALID_INDEX         = -11,   // an option index past the end
        PROPERTY_RESULT_INVALID_KEY           = -12,   // an option key that is not there
        PROPERTY_RESULT_READ_ONLY             = -13,   // the property is read-only
    };

    // A type tag followed by the value. The tag is 32 bits; the value starts at
    // the next 8-byte boundary and has room for the largest kind, the matrix.
    // A default variant is all zero, i.e. the number 0.
    struct PropertyVariant
    {
        PropertyType m_Type;
        union
        {
            double         m_Number;
            uint64_t       m_Hash;
            qeMessage::URL m_URL;
            float          m_V4[4];     // vector3 (x, y, z), vector4 and quat (x, y, z, w)
            bool           m_Bool;
            float          m_M4[16];    // column-major
            const char*    m_Text;
        };

        PropertyVariant() : m_Type(PROPERTY_TYPE_NUMBER) { memset(m_M4, 0, sizeof(m_M4)); }

        static PropertyVariant FromNumber(double value)                  { PropertyVariant v; v.m_Number = value; return v; }
        static PropertyVariant FromNumber(float value)                   { return FromNumber((double)value); }
        static PropertyVariant FromHash(uint64_t value)                  { PropertyVariant v; v.m_Type = PROPERTY_TYPE_HASH; v.m_Hash = value; return v; }
        static PropertyVariant FromURL(const qeMessage::URL& value)      { PropertyVariant v; v.m_Type = PROPERTY_TYPE_URL; v.m_URL = value; return v; }
        static PropertyVariant FromVector3(const qeVMath::Vector3& value){ return FromFloats(PROPERTY_TYPE_VECTOR3, &value.x, 3); }
        static PropertyVariant FromVector4(const qeVMath::Vector4& value){ return FromFloats(PROPERTY_TYPE_VECTOR4, &value.x, 4); }
        static PropertyVariant FromQuat(const qeVMath::Quat& value)      { return FromFloats(PROPERTY_TYPE_QUAT, &value.x, 4); }
        static PropertyVariant FromBoolean(bool value)                   { PropertyVariant v; v.m_Type = PROPERTY_TYPE_BOOLEAN; v.m_Bool = value; return v; }
        static PropertyVariant FromMatrix4(const qeVMath::Matrix4& value)
        {
            PropertyVariant v;
            v.m_Type = PROPERTY_TYPE_MATRIX4;
            for (uint32_t c = 0; c < 4; ++c)
                memcpy(&v.m_M4[c * 4], &value.m_Col[c].x, 4 * sizeof(float));
            return v;
        }
        static PropertyVariant FromText(const char* value)               { PropertyVariant v; v.m_Type = PROPERTY_TYPE_TEXT; v.m_Text = value; return v; }

        // The value as the vmath types (meaningful for the matching tags only).
        qeVMath::Vector3 GetVector3() const { return qeVMath::Vector3(m_V4[0], m_V4[1], m_V4[2]); }
        qeVMath::Vector4 GetVector4() const { return qeVMath::Vector4(m_V4[0], m_V4[1], m_V4[2], m_V4[3]); }
        qeVMath::Quat    GetQuat() const    { return qeVMath::Quat(m_V4[0], m_V4[1], m_V4[2], m_V4[3]); }
        qeVMath::Matrix4 GetMatrix4() const
        {
            qeVMath::Matrix4 m;
            for (uint32_t c = 0; c < 4; ++c)
                m.m_Col[c] = qeVMath::Vector4(m_M4[c * 4], m_M4[c * 4 + 1], m_M4[c * 4 + 2], m_M4[c * 4 + 3]);
            return m;
        }

    private:
        static PropertyVariant FromFloats(PropertyType type, const float* values, uint32_t count)
        {
            PropertyVariant v;
            v.m_Type = type;
            memcpy(v.m_M4, values, count * sizeof(float));
            return v;
        }
    };

    static_assert(sizeof(PropertyVariant) == 8 + 16 * sizeof(float), "a variant is its tag and the room of a matrix");

    // Options select an element inside a property that is an array or a map,
    // one option per level (at most four): an index or a key hash.
    const uint32_t MAX_PROPERTY_OPTIONS     = 4;
    const uint8_t  PROPERTY_OPTION_FLAG_KEY = 1;   // bit 0 of m_Flags: m_Value is a key hash

    struct PropertyOption
    {
        uint64_t m_Value;    // an index in the low 32 bits, or a key hash
        uint8_t  m_Flags;    // PROPERTY_OPTION_FLAG_KEY
    };

    // Filled through InitPropertyOptions and the Add functions (gameobject_properties.h).
    struct PropertyOptions
    {
        PropertyOption m_Options[MAX_PROPERTY_OPTIONS];
        uint8_t        m_OptionsCount;   // options in use, 0..4
    };

    // What a property read answers. Composite values (vectors, quaternions)
    // name the ids of their element properties, e.g. "position.x"; animations
    // write through m_ValuePtr while the owner keeps the storage alive.
    struct PropertyValue
    {
        uint64_t        m_ElementIds[4];   // 0 where unused
        PropertyVariant m_Variant;
        float*          m_ValuePtr;        // live storage of the value, or null
        bool            m_ReadOnly;

        PropertyValue() : m_ElementIds{0, 0, 0, 0}, m_ValuePtr(0), m_ReadOnly(false) {}
    };
}
