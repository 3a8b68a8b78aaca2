/*
 * Keeps the bookkeeping shared by the two passes of a load: growable tables of element counts and
 * array states, the list of pointer regions, and a summary of the fields of a message type. The
 * counting pass calls ReserveRegion and the load pass calls TakeRegion, so both must meet the
 * pointer fields in the same order. InitLoadContext comes first and FreeLoadContext last;
 * m_RegionBase must hold the region area's place in the block before TakeRegion gives usable
 * offsets.
 */
#include "ydf/ydf_loadcontext.h"

#include "ydf/ydf_util.h"

#include <stdlib.h>
#include <string.h>

namespace qeYDF
{
    static const uint32_t REGION_GROWTH_MIN = 32;

    // Overwrites the table pointers without freeing them, so a context with live tables must go
    // through FreeLoadContext first. m_Regions is not emptied, and the m_RecordInfos slots stay
    // unset because lookups stop at m_RecordInfoCount.
    void InitLoadContext(LoadContext* context, bool use_offsets)
    {
        context->m_Memory = 0;
        context->m_Counting = false;
        context->m_UseOffsets = use_offsets;
        context->m_ArrayCurrent = 0;
        context->m_ArrayEnd = 0;
        context->m_TextCurrent = 0;
        context->m_TextEnd = 0;
        context->m_ArrayTotal = 0;
        context->m_TextTotal = 0;
        context->m_Counts = 0;
        context->m_CountsUsed = 0;
        context->m_CountsCapacity = 0;
        context->m_CountsCursor = 0;
        context->m_RegionCursor = 0;
        context->m_RegionTotal = 0;
        context->m_RegionBase = 0;
        context->m_FieldStates = 0;
        context->m_FieldStatesUsed = 0;
        context->m_FieldStatesCapacity = 0;
        context->m_Depth = 0;
        context->m_DefaultsDepth = 0;
        context->m_RecordInfoCount = 0;
        context->m_RecordInfoVictim = 0;
    }

    // The pointers are nulled so that a second call frees nothing twice. The capacities keep their
    // old values, so the context needs InitLoadContext before its tables are used again.
    void FreeLoadContext(LoadContext* context)
    {
        free(context->m_Counts);
        free(context->m_FieldStates);
        context->m_Counts = 0;
        context->m_FieldStates = 0;
    }

    static uint32_t ClassOf(uint32_t type)
    {
        switch (type)
        {
        case TYPE_INT32:
        case TYPE_UINT32:
        case TYPE_ENUM:    return CLASS_VARINT32;
        case TYPE_INT64:
        case TYPE_UINT64:  return CLASS_VARINT64;
        case TYPE_BOOL:    return CLASS_BOOL;
        case TYPE_DOUBLE:  return CLASS_FIXED64;
        case TYPE_FLOAT:   return CLASS_FIXED32;
        case TYPE_STRING:  return CLASS_STRING;
        case TYPE_BYTES:   return CLASS_BYTES;
        case TYPE_MESSAGE: return CLASS_MESSAGE;
        default:           return CLASS_UNSUPPORTED;
        }
    }

    void BuildRecordInfo(RecordInfo* info, const MessageDescriptor* desc)
    {
        memset(info, 0, sizeof(*info));
        info->m_Descriptor = desc;
        // Keeps the writes inside the fixed arrays; the readers refuse a descriptor with more
        // fields before they come here.
        const uint32_t count = desc->m_FieldCount < YDF_MAX_FIELDS ? desc->m_FieldCount : YDF_MAX_FIELDS;
        info->m_Words = (count + 31) / 32;
        info->m_TagByNumber[0] = 0xFF;
        for (uint32_t i = 0; i < count; ++i)
        {
            const FieldDescriptor* f = &desc->m_Fields[i];
            const uint32_t bit = 1u << (i & 31);
            const bool repeated = f->m_Label == LABEL_REPEATED;
            // A repeated string, class 6 with wire type 2, gives 6 << 4 | 8 | 2 = 0x6A.
            info->m_Kinds[i] = (uint8_t)(ClassOf(f->m_Type) << 4 | (repeated ? 8 : 0) | WireTypeOf(f->m_Type));
            // Fields that fail this test keep a clear direct bit, which sends NextField to
            // FindField for them.
            if (f->m_Number == i + 1)
            {
                info->m_Direct[i >> 5] |= bit;
                // Numbers below 16 of a supported type: the tag is one byte, checked in one compare.
                if (f->m_Number < 16 && ClassOf(f->m_Type) != CLASS_UNSUPPORTED)
                    info->m_TagByNumber[f->m_Number] = (uint8_t)(f->m_Number << 3 | WireTypeOf(f->m_Type));
            }
            if (f->m_OneOfIndex != 0)
                info->m_HasOneOfs = true;
            if (repeated)
            {
                info->m_Repeated[i >> 5] |= bit;
                info->m_HasRepeated = true;
                continue;
            }
            // Oneof members get no finish bit, whatever their label or default, so an absent one
            // is left alone.
            if (f->m_OneOfIndex != 0)
                continue;
            // An optional scalar without a default, or a sub-message held by
            // pointer, stays as the cleared block has it.
            bool nothing_to_do = f->m_Label == LABEL_OPTIONAL && !f->m_DefaultValue &&
                                 (f->m_Type != TYPE_MESSAGE || !f->m_Inline);
            // An inline sub-message gets a bit even without a default of its own, because fields
            // inside it may have one.
            if (!nothing_to_do)
                info->m_Finish[i >> 5] |= bit;
        }
    }

    // Grows a heap array of elements to hold at least `needed`, doubling.
    static bool Grow(void** items, uint32_t* capacity, uint64_t needed, size_t item_size)
    {
        if (needed > 0xFFFFFFFFull)
            return false;
        if (needed <= *capacity)
            return true;
        // From capacity 0, a need of 5 gives 64; from 64, a need of 65 gives 128 and a need of 200
        // gives exactly 200.
        uint64_t grown = (uint64_t)*capacity * 2;
        if (grown < needed)
            grown = needed < 64 ? 64 : needed;
        if (grown > 0xFFFFFFFFull)
            grown = 0xFFFFFFFFull;
        // On failure realloc leaves the old array alive and *items still owns it, so
        // FreeLoadContext can release it.
        void* larger = realloc(*items, (size_t)grown * item_size);
        if (!larger)
            return false;
        *items = larger;
        *capacity = (uint32_t)grown;
        return true;
    }

    bool GrowCounts(LoadContext* context, uint64_t needed)
    {
        return Grow((void**)&context->m_Counts, &context->m_CountsCapacity, needed, sizeof(uint32_t));
    }

    bool GrowFieldStates(LoadContext* context, uint64_t needed)
    {
        return Grow((void**)&context->m_FieldStates, &context->m_FieldStatesCapacity, needed, sizeof(FieldState));
    }

    bool ReserveRegion(LoadContext* context, uint32_t size)
    {
        // With 20 bytes reserved so far, the next region starts at 32; a size of 40 then makes the
        // total 72.
        uint64_t offset = (context->m_RegionTotal + 15) & ~(uint64_t)15;
        if (offset + size > YDF_MAX_BLOCK_SIZE)
            return false;
        qeArray<uint32_t>& regions = context->m_Regions;
        if (regions.Full())
        {
            // Geometric growth keeps long lists of pointer sub-messages linear.
            uint32_t grow = regions.Capacity() / 2;
            // Capacities run 0, 32, 64, 96, 144: the minimum step rules until half the capacity
            // exceeds it.
            if (grow < REGION_GROWTH_MIN)
                grow = REGION_GROWTH_MIN;
            regions.SetCapacity(regions.Capacity() + grow);
        }
        regions.Push((uint32_t)offset);
        context->m_RegionTotal = offset + size;
        return true;
    }

    bool TakeRegion(LoadContext* context, uint64_t* out_offset)
    {
        // Running out means the load pass met more pointer fields than were reserved.
        if (context->m_RegionCursor >= context->m_Regions.Size())
            return false;
        *out_offset = context->m_RegionBase + context->m_Regions[context->m_RegionCursor++];
        return true;
    }
}
