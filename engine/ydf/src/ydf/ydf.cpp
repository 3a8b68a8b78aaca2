// Registration list and the registry of message types by name hash.
#include <qesdk/ydf/ydf.h>

#include <string.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/hashtable.h>
#include "ydf/ydf_util.h"

namespace qeYDF
{
    // Links message descriptors into a list that needs no allocation, then indexes them in a hash
    // table for lookup by name or name hash. Descriptors are linked first, RegisterAllTypes builds
    // the table from the list, and only then do GetDescriptor and GetDescriptorFromHash find them;
    // one linked later stays unknown until the table is rebuilt. The remaining functions are plain
    // searches over fields, enum values and result codes.
    static const uint32_t REGISTRY_TABLE_SIZE = 587;
    static const uint32_t REGISTRY_GROWTH = 128;

    // Constant-initialised, so registration from any static initialiser may use it.
    static MessageDescriptor* g_DescriptorList = 0;

    // Built by RegisterAllTypes, read-only afterwards; freed at exit.
    static qeHashTable<uint64_t, const MessageDescriptor*>& Registry()
    {
        static qeHashTable<uint64_t, const MessageDescriptor*> table;
        return table;
    }

    // Pushes at the front and returns the former head. The list runs through m_Next of the
    // descriptors themselves, so they must stay alive, and each may be linked only once: a second
    // link would close the list into a loop.
    MessageDescriptor* InternalLinkDescriptor(MessageDescriptor* descriptor)
    {
        MessageDescriptor* previous = g_DescriptorList;
        descriptor->m_Next = previous;
        g_DescriptorList = descriptor;
        return previous;
    }

    void* InternalRegisterDescriptor(void* registrar, MessageDescriptor* descriptor)
    {
        InternalLinkDescriptor(descriptor);
        return registrar;
    }

    // Links in array order, so the last entry becomes the head and wins over earlier ones of the
    // same name.
    void* InternalRegisterDescriptors(void* registrar, MessageDescriptor* const* descriptors, uint32_t count)
    {
        for (uint32_t i = 0; i < count; ++i)
            InternalLinkDescriptor(descriptors[i]);
        return registrar;
    }

    MessageDescriptor* InternalGetDescriptorList()
    {
        return g_DescriptorList;
    }

    void RegisterAllTypes()
    {
        qeHashTable<uint64_t, const MessageDescriptor*>& table = Registry();
        // Makes a repeated call rebuild the table from the current list.
        table.Clear();
        // Newest first: of several descriptors with one name, the last registered wins.
        for (const MessageDescriptor* d = g_DescriptorList; d; d = d->m_Next)
        {
            if (table.Full())
                table.SetCapacity(REGISTRY_TABLE_SIZE, table.Capacity() + REGISTRY_GROWTH);
            uint64_t key = qeHashString64(d->m_Name);
            // Compares hashes only, so a key already taken belongs to a newer descriptor.
            if (table.Get(key))
                continue;
            table.Put(key, d);
        }
    }

    const MessageDescriptor* GetDescriptorFromHash(uint64_t name_hash)
    {
        const MessageDescriptor* const* d = Registry().Get(name_hash);
        return d ? *d : 0;
    }

    const MessageDescriptor* GetDescriptor(const char* name)
    {
        return GetDescriptorFromHash(qeHashString64(name));
    }

    // Writes out_index only when the field is found; it may be null.
    const FieldDescriptor* FindFieldByNumber(const MessageDescriptor* desc, uint32_t number, uint32_t* out_index)
    {
        uint32_t index;
        const FieldDescriptor* field = FindField(desc, number, &index);
        if (field && out_index)
            *out_index = index;
        return field;
    }

    int32_t GetEnumValue(const EnumDescriptor* desc, const char* name)
    {
        for (uint32_t i = 0; i < desc->m_EnumValueCount; ++i)
        {
            if (strcmp(desc->m_EnumValues[i].m_Name, name) == 0)
                return desc->m_EnumValues[i].m_Value;
        }
        return YDF_INVALID_ENUM_VALUE;
    }

    // When several names share a value, the first in the table is returned; an unknown value gives
    // null.
    const char* GetEnumName(const EnumDescriptor* desc, int32_t value)
    {
        for (uint32_t i = 0; i < desc->m_EnumValueCount; ++i)
        {
            if (desc->m_EnumValues[i].m_Value == value)
                return desc->m_EnumValues[i].m_Name;
        }
        return 0;
    }

    struct ResultText
    {
        Result      m_Result;
        const char* m_Text;
    };

    static const ResultText RESULT_TEXTS[] =
    {
        {RESULT_OK,                     "RESULT_OK"},
        {RESULT_DECODE_ERROR,           "RESULT_DECODE_ERROR"},
        {RESULT_IO_ERROR,               "RESULT_IO_ERROR"},
        {RESULT_VERSION_MISMATCH,       "RESULT_VERSION_MISMATCH"},
        {RESULT_MISSING_REQUIRED_FIELD, "RESULT_MISSING_REQUIRED_FIELD"},
        {RESULT_INTERNAL_ERROR,         "RESULT_INTERNAL_ERROR"},
    };

    // Returns a string literal in each case, so the caller neither frees it nor checks for null.
    const char* ResultToString(Result result)
    {
        for (const ResultText& entry : RESULT_TEXTS)
        {
            if (entry.m_Result == result)
                return entry.m_Text;
        }
        return "RESULT_UNKNOWN";
    }
}
