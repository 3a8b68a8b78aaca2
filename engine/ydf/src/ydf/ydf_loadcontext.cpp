#include "ydf/ydf_loadcontext.h"

#include <stdlib.h>
#include <string.h>
#include <qesdk/ylib/hash.h>

namespace qeYDF
{
    static const uint32_t COUNT_TABLE_INITIAL = 16;
    static const uint32_t REGION_GROWTH_MIN = 32;
    static const uint64_t MAX_BLOCK_SIZE = 0xFFFFFFFFull;

    void InitLoadContext(LoadContext* context, bool use_offsets)
    {
        context->m_Memory = 0;
        context->m_End = 0;
        context->m_Current = 0;
        context->m_DryRun = false;
        context->m_UseOffsets = use_offsets;
        context->m_RegionCursor = 0;
        context->m_RegionTotal = 0;
        context->m_RegionBase = 0;
        context->m_FieldStates = 0;
        context->m_FieldStatesUsed = 0;
        context->m_FieldStatesCapacity = 0;
        context->m_Depth = 0;
    }

    void FreeLoadContext(LoadContext* context)
    {
        free(context->m_FieldStates);
        context->m_FieldStates = 0;
        context->m_FieldStatesUsed = 0;
        context->m_FieldStatesCapacity = 0;
    }

    bool Allocate(LoadContext* context, uint64_t size, uint32_t alignment, uint64_t* out_offset)
    {
        uint64_t offset = (context->m_Current + alignment - 1) & ~(uint64_t)(alignment - 1);
        if (size > context->m_End || offset > context->m_End - size)
            return false;
        context->m_Current = offset + size;
        *out_offset = offset;
        return true;
    }

    void WriteReference(LoadContext* context, uint8_t* at, uint64_t target_offset)
    {
        uint64_t value = context->m_UseOffsets ? target_offset : (uint64_t)(uintptr_t)(context->m_Memory + target_offset);
        memcpy(at, &value, sizeof(value));
    }

    uint32_t CountKey(uint32_t field_number, uint32_t record_position)
    {
        uint8_t key[8];
        memcpy(key, &field_number, 4);
        memcpy(key + 4, &record_position, 4);
        return qeHashBufferNoReverse32(key, sizeof(key));
    }

    bool AddCount(LoadContext* context, uint32_t key, uint32_t count)
    {
        qeHashTable<uint32_t, uint32_t>& table = context->m_CountTable;
        uint32_t* existing = table.Get(key);
        if (existing)
        {
            // Keys that hash alike share one count: large enough for both.
            uint64_t sum = (uint64_t)*existing + count;
            if (sum > 0xFFFFFFFFull)
                return false;
            *existing = (uint32_t)sum;
            return true;
        }
        if (table.Full())
        {
            uint32_t capacity = table.Capacity();
            if (capacity == 0)
                table.SetCapacity(COUNT_TABLE_INITIAL, COUNT_TABLE_INITIAL);
            else if (capacity >= 0x7FFFFFFF)
                return false;
            else
                table.SetCapacity(table.m_HashTableSize * 2, capacity * 2);
        }
        table.Put(key, count);
        return true;
    }

    uint32_t GetCount(LoadContext* context, uint32_t key)
    {
        uint32_t* count = context->m_CountTable.Get(key);
        return count ? *count : 0;
    }

    bool ReserveRegion(LoadContext* context, uint32_t size)
    {
        uint64_t offset = (context->m_RegionTotal + 15) & ~(uint64_t)15;
        if (offset + size > MAX_BLOCK_SIZE)
            return false;
        qeArray<uint32_t>& regions = context->m_Regions;
        if (regions.Full())
        {
            // Geometric growth keeps long lists of pointer sub-messages linear.
            uint32_t grow = regions.Capacity() / 2;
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
        if (context->m_RegionCursor >= context->m_Regions.Size())
            return false;
        *out_offset = context->m_RegionBase + context->m_Regions[context->m_RegionCursor++];
        return true;
    }

    bool PushFieldStates(LoadContext* context, uint32_t count, uint32_t* out_base)
    {
        uint32_t needed = context->m_FieldStatesUsed + count;
        if (needed > context->m_FieldStatesCapacity)
        {
            uint32_t capacity = context->m_FieldStatesCapacity * 2;
            if (capacity < needed)
                capacity = needed < 64 ? 64 : needed;
            FieldState* states = (FieldState*)realloc(context->m_FieldStates, (size_t)capacity * sizeof(FieldState));
            if (!states)
                return false;
            context->m_FieldStates = states;
            context->m_FieldStatesCapacity = capacity;
        }
        *out_base = context->m_FieldStatesUsed;
        memset(context->m_FieldStates + context->m_FieldStatesUsed, 0, (size_t)count * sizeof(FieldState));
        context->m_FieldStatesUsed = needed;
        return true;
    }

    void PopFieldStates(LoadContext* context, uint32_t count)
    {
        context->m_FieldStatesUsed -= count;
    }
}
