#pragma once
// The record loader: one record from one input buffer, recursing into
// sub-messages. The same code sizes a block (dry run, nothing written) and
// fills it, so both passes take exactly the same allocations.
#include <stdint.h>
#include <qesdk/ydf/ydf.h>
#include "ydf/ydf_inputbuffer.h"
#include "ydf/ydf_loadcontext.h"

namespace qeYDF
{
    // A record being loaded: its bytes (null during the dry run) and its offset in the block.
    struct Message
    {
        const MessageDescriptor* m_Descriptor;
        uint8_t*                 m_Start;
        uint8_t*                 m_End;
        uint64_t                 m_Offset;
        bool                     m_DryRun;
    };

    // Counting pass: adds the element count of every repeated field of every
    // record to the count table and reserves the pointer regions.
    Result CountRecord(LoadContext* context, const MessageDescriptor* desc, InputBuffer* input);

    // Loads the record at `record_offset` of the block from the whole of `input`.
    Result LoadRecord(LoadContext* context, const MessageDescriptor* desc, uint64_t record_offset, InputBuffer* input);
}
