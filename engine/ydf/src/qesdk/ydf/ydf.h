#pragma once
// Data description (YDF) runtime: static message descriptors, the type
// registry, and loading and saving of protobuf-wire messages as plain records.
//
// A descriptor fixes the in-memory layout of its record: scalars in place,
// strings as pointers to NUL-terminated text, bytes as {m_Data, m_Count},
// repeated fields as {m_Elements, m_Count}, sub-messages inline or (to break a
// cycle of types) by pointer, oneof members sharing one place followed by a
// selector byte. A loaded message is one 16-byte aligned heap block holding
// the record and everything it points to; free it with FreeMessage.
// Descriptors and records are generated from schemas by tools/ydfgen.
#include <stdint.h>
#include <stddef.h>
#include <qesdk/ylib/array.h>

namespace qeYDF
{
    // Most fields a message type may have: the loader tracks seen fields in a table this large.
    static const uint32_t YDF_MAX_FIELDS = 128;
    // Deepest nesting of sub-messages the loader accepts; deeper input is a decode error.
    static const uint32_t YDF_MAX_NESTING = 100;
    // GetEnumValue's answer for a name that is no enumerator.
    static const int32_t  YDF_INVALID_ENUM_VALUE = (int32_t)0x80000000;

    // Field types, numbered as the wire format's schema compiler numbers them.
    // FIXED32/64, SFIXED32/64, SINT32/64 and GROUP are not supported.
    enum Type
    {
        TYPE_DOUBLE   = 1,
        TYPE_FLOAT    = 2,
        TYPE_INT64    = 3,
        TYPE_UINT64   = 4,
        TYPE_INT32    = 5,
        TYPE_FIXED64  = 6,
        TYPE_FIXED32  = 7,
        TYPE_BOOL     = 8,
        TYPE_STRING   = 9,
        TYPE_GROUP    = 10,
        TYPE_MESSAGE  = 11,
        TYPE_BYTES    = 12,
        TYPE_UINT32   = 13,
        TYPE_ENUM     = 14,
        TYPE_SFIXED32 = 15,
        TYPE_SFIXED64 = 16,
        TYPE_SINT32   = 17,
        TYPE_SINT64   = 18,
    };

    enum Label
    {
        LABEL_OPTIONAL = 1,
        LABEL_REQUIRED = 2,
        LABEL_REPEATED = 3,
    };

    enum Result
    {
        RESULT_OK                     = 0,
        RESULT_DECODE_ERROR           = 2,      // malformed wire data
        RESULT_IO_ERROR               = 3,      // file not opened/read, or a write callback refused
        RESULT_VERSION_MISMATCH       = 4,      // descriptor major version is not 1
        RESULT_MISSING_REQUIRED_FIELD = 5,
        RESULT_INTERNAL_ERROR         = 1000,   // out of memory, unsupported type, size past 32 bits
    };

    struct MessageDescriptor;

    struct FieldDescriptor
    {
        const char*              m_Name;
        uint32_t                 m_Number : 22;         // 1 ... 4194303
        uint32_t                 m_Type   : 6;          // a Type
        uint32_t                 m_Label  : 4;          // a Label
        const MessageDescriptor* m_MessageDescriptor;   // TYPE_MESSAGE only
        uint32_t                 m_Offset;              // storage in the record
        const void*              m_DefaultValue;        // scalar bytes or NUL-terminated text; null: none
        uint8_t                  m_OneOfIndex : 7;      // 1-based oneof group, 0: none
        uint8_t                  m_Inline     : 1;      // 0: a non-repeated sub-message held by pointer
    };

    struct MessageDescriptor
    {
        uint16_t                 m_MajorVersion;        // always 1
        uint16_t                 m_MinorVersion;        // 0
        const char*              m_Name;                // short name as the schema writes it
        uint64_t                 m_NameHash;            // 64-bit string hash of m_Name: the message id
        uint32_t                 m_Size;                // size of the record
        const FieldDescriptor*   m_Fields;              // schema order
        uint8_t                  m_FieldCount;          // at most YDF_MAX_FIELDS
        const uint32_t*          m_OneOfDataOffsets;    // selector byte offset per oneof group
        uint8_t                  m_OneOfDataOffsetsCount : 7;
        uint8_t                  m_HasPointerFields      : 1;
        MessageDescriptor*       m_Next;                // registration list; written only by registration
    };

    struct EnumValueDescriptor
    {
        const char* m_Name;
        int32_t     m_Value;
    };

    struct EnumDescriptor
    {
        uint16_t                   m_MajorVersion;
        uint16_t                   m_MinorVersion;
        const char*                m_Name;
        const EnumValueDescriptor* m_EnumValues;
        uint8_t                    m_EnumValueCount;
    };

    // Storage of a repeated field in a record.
    template <typename T>
    struct Repeated
    {
        T*       m_Elements;
        uint32_t m_Count;

        T&       operator[](uint32_t i)       { return m_Elements[i]; }
        const T& operator[](uint32_t i) const { return m_Elements[i]; }
    };

    // Storage of a bytes field in a record.
    struct Bytes
    {
        uint8_t* m_Data;
        uint32_t m_Count;
    };

    // Receives saved bytes; answers true when it took all of them.
    typedef bool (*WriteCallback)(void* context, const void* data, uint32_t size);

    // Where a save writes.
    struct OutputStream
    {
        WriteCallback m_Write;
        void*         m_Context;
    };

    // Registration (static initialisation of generated schemas) and the registry.
    void*              InternalRegisterDescriptors(void* registrar, MessageDescriptor* const* descriptors, uint32_t count); // links each, in order, at the head; returns registrar
    void*              InternalRegisterDescriptor(void* registrar, MessageDescriptor* descriptor); // links one at the head; returns registrar
    MessageDescriptor* InternalLinkDescriptor(MessageDescriptor* descriptor);           // links one at the head; returns the previous head
    MessageDescriptor* InternalGetDescriptorList();                                     // head of the list, newest first
    void               RegisterAllTypes();                                              // (re)builds the name table from the list; the last registered of a name wins
    const MessageDescriptor* GetDescriptor(const char* name);                           // by short name, or null
    const MessageDescriptor* GetDescriptorFromHash(uint64_t name_hash);                 // by message id, or null

    // Descriptor queries.
    const FieldDescriptor* FindFieldByNumber(const MessageDescriptor* desc, uint32_t number, uint32_t* out_index); // out_index may be null
    int32_t            GetEnumValue(const EnumDescriptor* desc, const char* name);      // exact name, else YDF_INVALID_ENUM_VALUE
    const char*        GetEnumName(const EnumDescriptor* desc, int32_t value);          // first enumerator with the value, or null

    // Loading. On failure the out pointer is null and the out size 0.
    Result LoadMessage(const void* buffer, uint32_t size, const MessageDescriptor* desc, void** out_message);
    Result LoadMessageEx(const void* buffer, uint32_t size, const MessageDescriptor* desc, void** out_message,
                         bool use_offsets, uint32_t* out_size);                         // offsets mode: every reference is an offset from the block start
    Result LoadMessageFromFile(const char* path, const MessageDescriptor* desc, void** out_message);
    void   FreeMessage(void* message);                                                  // frees a loaded block
    void   ResolvePointers(const MessageDescriptor* desc, void* message);               // offsets of a block (or a copy of it) -> pointers

    // Saving, field by field in descriptor order.
    Result SaveMessage(const void* message, const MessageDescriptor* desc, void* context, WriteCallback write);
    Result SaveMessageToFile(const void* message, const MessageDescriptor* desc, const char* path);
    Result SaveMessageToArray(const void* message, const MessageDescriptor* desc, qeArray<uint8_t>& array); // replaces the array's bytes
    Result SaveMessageSize(const void* message, const MessageDescriptor* desc, uint32_t* out_size);     // 0 on failure
    Result CopyMessage(const void* message, const MessageDescriptor* desc, void** out_copy);           // save, then load a new block

    // Texts.
    const char* ResultToString(Result result);                                          // "RESULT_OK", ...; "RESULT_UNKNOWN" otherwise

    // Typed forms for generated records.
    template <typename T>
    Result LoadMessage(const void* buffer, uint32_t size, T** out_message)
    {
        return LoadMessage(buffer, size, T::m_YDFDescriptor, (void**)out_message);
    }

    template <typename T>
    Result SaveMessageToArray(const T* message, qeArray<uint8_t>& array)
    {
        return SaveMessageToArray(message, T::m_YDFDescriptor, array);
    }
}
