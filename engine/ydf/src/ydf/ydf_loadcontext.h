#pragma once
// State of one load call: the block being filled (or measured), the counts of
// repeated fields found by the counting pass, the pointer regions reserved for
// sub-messages stored by pointer, and a stack of per-record array states.
#include <stdint.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/hashtable.h>
#include <qesdk/ydf/ydf.h>

namespace qeYDF
{
    // The array of one repeated field of the record being loaded.
    struct FieldState
    {
        uint64_t m_ArrayOffset;   // first element, from the block start
        uint32_t m_Capacity;      // elements the counting pass found room for
        uint32_t m_Count;         // elements loaded so far
    };

    struct LoadContext
    {
        // Block: all positions are offsets from m_Memory, which is null during the dry run.
        uint8_t*  m_Memory;
        uint64_t  m_End;            // end of the main area
        uint64_t  m_Current;        // next free byte of the main area
        bool      m_DryRun;         // measuring only: nothing is written
        bool      m_UseOffsets;     // references are stored as offsets from the block start

        // Repeated-field counts: CountKey(number, record position) -> elements.
        qeHashTable<uint32_t, uint32_t> m_CountTable;

        // Pointer regions, in the order the load meets the fields that take them.
        qeArray<uint32_t> m_Regions;        // offsets in the region area
        uint32_t          m_RegionCursor;   // next region to take
        uint64_t          m_RegionTotal;    // size of the region area
        uint64_t          m_RegionBase;     // region area's offset in the block

        // Array states of the records being loaded, innermost last.
        FieldState* m_FieldStates;
        uint32_t    m_FieldStatesUsed;
        uint32_t    m_FieldStatesCapacity;

        uint32_t    m_Depth;                // nesting of the record being read
    };

    void     InitLoadContext(LoadContext* context, bool use_offsets);
    void     FreeLoadContext(LoadContext* context);                 // frees the tables, not the block

    // Takes size bytes of the main area at the alignment (1 or 16); false when it passes m_End.
    bool     Allocate(LoadContext* context, uint64_t size, uint32_t alignment, uint64_t* out_offset);
    // Stores a reference to the block offset at `at`: an address, or the offset itself in offsets mode.
    void     WriteReference(LoadContext* context, uint8_t* at, uint64_t target_offset);

    uint32_t CountKey(uint32_t field_number, uint32_t record_position);
    bool     AddCount(LoadContext* context, uint32_t key, uint32_t count);
    uint32_t GetCount(LoadContext* context, uint32_t key);

    bool     ReserveRegion(LoadContext* context, uint32_t size);     // the next region, at a 16-byte boundary
    bool     TakeRegion(LoadContext* context, uint64_t* out_offset); // block offset of the next region

    bool     PushFieldStates(LoadContext* context, uint32_t count, uint32_t* out_base); // zeroed states
    void     PopFieldStates(LoadContext* context, uint32_t count);
}
