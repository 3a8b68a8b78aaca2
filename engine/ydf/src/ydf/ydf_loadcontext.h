#pragma once
// State of one load call. Variable-size messages load in two passes over the
// input: the counting pass validates the input, counts the elements of every
// repeated field of every record, reserves the pointer regions and measures
// the block; the load pass fills the block. Both passes meet the records in
// the same order (depth first, input order), so the counts are kept as a
// stream: each record that has repeated fields takes one slot per field.
//
// Block layout: the top record, then at a 16-byte boundary the array area
// (arrays of repeated fields and bytes values, each at a 16-byte boundary),
// then the text area (strings, packed), then at a 16-byte boundary the
// pointer regions (sub-messages held by pointer, each at a 16-byte boundary).
#include <stdint.h>
#include <string.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ydf/ydf.h>

namespace qeYDF
{
    // The array of one repeated field of the record being loaded.
    struct FieldState
    {
        uint64_t m_ArrayOffset;   // first element, from the block start
        uint32_t m_Capacity;      // elements the counting pass found
        uint32_t m_Count;         // elements loaded so far
    };

    // How the readers treat a field: the high nibble of its kind.
    enum FieldClass
    {
        CLASS_UNSUPPORTED = 0,   // a type no descriptor may carry
        CLASS_VARINT32    = 1,   // INT32, UINT32, ENUM: the low 32 bits of a varint
        CLASS_VARINT64    = 2,   // INT64, UINT64
        CLASS_BOOL        = 3,
        CLASS_FIXED64     = 4,   // DOUBLE
        CLASS_FIXED32     = 5,   // FLOAT
        CLASS_STRING      = 6,
        CLASS_BYTES       = 7,
        CLASS_MESSAGE     = 8,
    };

    // A field's kind: class << 4 | repeated << 3 | expected wire type.
    inline uint32_t KindClass(uint32_t kind)      { return kind >> 4; }
    inline bool     KindRepeated(uint32_t kind)   { return (kind & 8) != 0; }
    inline uint32_t KindWireType(uint32_t kind)   { return kind & 7; }

    // What the readers need to know of a message type at every record of it,
    // gathered once per load: each field's kind, which numbers sit at their
    // index, which fields are repeated, and which need work when absent
    // (required ones, and optional ones that take a default).
    struct RecordInfo
    {
        const MessageDescriptor* m_Descriptor;
        uint32_t                 m_Direct[YDF_MAX_FIELDS / 32];     // field i has number i + 1
        uint32_t                 m_Repeated[YDF_MAX_FIELDS / 32];
        uint32_t                 m_Finish[YDF_MAX_FIELDS / 32];
        uint32_t                 m_Words;          // words of the masks in use
        bool                     m_HasRepeated;
        bool                     m_HasOneOfs;      // a field belongs to a oneof group
        uint8_t                  m_Kinds[YDF_MAX_FIELDS];
        // By field number (the tag byte >> 3): the one-byte tag of the field
        // with that number at its index, else 0 (no tag byte is 0 there);
        // number 0 holds 0xFF, which no tag byte of number 0 equals.
        uint8_t                  m_TagByNumber[32];
        // The record info of the sub-message type this type's fields met
        // last: a hint, right only while its descriptor matches.
        const RecordInfo*        m_SubHint;
    };

    static const uint32_t RECORD_INFO_CACHE_SIZE = 16;

    struct LoadContext
    {
        uint8_t*  m_Memory;         // the block; null while counting
        bool      m_Counting;       // the counting pass: nothing is written
        bool      m_UseOffsets;     // references are stored as offsets from the block start

        // Areas of the block (offsets from m_Memory) while loading; their sizes while counting.
        uint64_t  m_ArrayCurrent;
        uint64_t  m_ArrayEnd;
        uint64_t  m_TextCurrent;
        uint64_t  m_TextEnd;
        uint64_t  m_ArrayTotal;
        uint64_t  m_TextTotal;

        // Element counts, one slot per field of each record that has repeated fields.
        uint32_t* m_Counts;
        uint32_t  m_CountsUsed;
        uint32_t  m_CountsCapacity;
        uint32_t  m_CountsCursor;   // next slot the load pass reads

        // Pointer regions, in the order the load meets the fields that take them.
        qeArray<uint32_t> m_Regions;        // offsets in the region area
        uint32_t          m_RegionCursor;   // next region to take
        uint64_t          m_RegionTotal;    // size of the region area
        uint64_t          m_RegionBase;     // region area's offset in the block

        // Array states of the records being loaded, innermost last.
        FieldState* m_FieldStates;
        uint32_t    m_FieldStatesUsed;
        uint32_t    m_FieldStatesCapacity;

        uint32_t    m_Depth;                // nesting of the input's record being read
        uint32_t    m_DefaultsDepth;        // nesting of absent inline records taking defaults

        RecordInfo  m_RecordInfos[RECORD_INFO_CACHE_SIZE];   // in the order their types were met
        uint32_t    m_RecordInfoCount;
        uint32_t    m_RecordInfoVictim;                       // next slot to reuse once all are taken
    };

    static const uint64_t YDF_MAX_BLOCK_SIZE = 0xFFFFFFFFull;

    void     InitLoadContext(LoadContext* context, bool use_offsets);
    void     FreeLoadContext(LoadContext* context);                 // frees the tables, not the block

    // Takes a 16-byte aligned piece of the array area (counting: adds to its size).
    inline bool AllocateArray(LoadContext* context, uint64_t size, uint64_t* out_offset)
    {
        size = (size + 15) & ~(uint64_t)15;
        if (context->m_Counting)
        {
            context->m_ArrayTotal += size;
            return context->m_ArrayTotal <= YDF_MAX_BLOCK_SIZE;
        }
        if (size > context->m_ArrayEnd - context->m_ArrayCurrent)
            return false;
        *out_offset = context->m_ArrayCurrent;
        context->m_ArrayCurrent += size;
        return true;
    }

    // Takes bytes of the text area (counting: adds to its size).
    inline bool AllocateText(LoadContext* context, uint64_t size, uint64_t* out_offset)
    {
        if (context->m_Counting)
        {
            context->m_TextTotal += size;
            return context->m_TextTotal <= YDF_MAX_BLOCK_SIZE;
        }
        if (size > context->m_TextEnd - context->m_TextCurrent)
            return false;
        *out_offset = context->m_TextCurrent;
        context->m_TextCurrent += size;
        return true;
    }

    // Stores a reference to the block offset at `at`: an address, or the offset itself in offsets mode.
    inline void WriteReference(LoadContext* context, uint8_t* at, uint64_t target_offset)
    {
        uint64_t value = context->m_UseOffsets ? target_offset : (uint64_t)(uintptr_t)(context->m_Memory + target_offset);
        memcpy(at, &value, sizeof(value));
    }

    void     BuildRecordInfo(RecordInfo* info, const MessageDescriptor* desc);

    // Refills a cache slot that a sub-record's type may have taken meanwhile.
    inline void RefreshRecordInfo(const RecordInfo* info, const MessageDescriptor* desc)
    {
        if (info->m_Descriptor != desc)
            BuildRecordInfo((RecordInfo*)info, desc);
    }

    // The record info of a type: the types of one message are few, so a short
    // search in the order they were met finds it; past the cache's size, slots
    // are reused in turn (RefreshRecordInfo puts a reused slot back).
    inline const RecordInfo* GetRecordInfo(LoadContext* context, const MessageDescriptor* desc)
    {
        for (uint32_t i = 0; i < context->m_RecordInfoCount; ++i)
        {
            if (context->m_RecordInfos[i].m_Descriptor == desc)
                return &context->m_RecordInfos[i];
        }
        RecordInfo* info;
        if (context->m_RecordInfoCount < RECORD_INFO_CACHE_SIZE)
            info = &context->m_RecordInfos[context->m_RecordInfoCount++];
        else
            info = &context->m_RecordInfos[context->m_RecordInfoVictim++ % RECORD_INFO_CACHE_SIZE];
        BuildRecordInfo(info, desc);
        return info;
    }

    bool     GrowCounts(LoadContext* context, uint64_t needed);
    bool     GrowFieldStates(LoadContext* context, uint64_t needed);
    bool     ReserveRegion(LoadContext* context, uint32_t size);     // the next region, at a 16-byte boundary
    bool     TakeRegion(LoadContext* context, uint64_t* out_offset); // block offset of the next region

    // Count slots for one record; the caller clears those it uses.
    inline bool ReserveCounts(LoadContext* context, uint32_t count, uint32_t* out_base)
    {
        const uint64_t needed = (uint64_t)context->m_CountsUsed + count;
        if (needed > context->m_CountsCapacity && !GrowCounts(context, needed))
            return false;
        *out_base = context->m_CountsUsed;
        context->m_CountsUsed = (uint32_t)needed;
        return true;
    }

    // Uninitialised array states for one record.
    inline bool PushFieldStates(LoadContext* context, uint32_t count, uint32_t* out_base)
    {
        const uint64_t needed = (uint64_t)context->m_FieldStatesUsed + count;
        if (needed > context->m_FieldStatesCapacity && !GrowFieldStates(context, needed))
            return false;
        *out_base = context->m_FieldStatesUsed;
        context->m_FieldStatesUsed = (uint32_t)needed;
        return true;
    }

    inline void PopFieldStates(LoadContext* context, uint32_t count)
    {
        context->m_FieldStatesUsed -= count;
    }
}
