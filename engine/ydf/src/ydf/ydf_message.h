#pragma once
// The record readers: one record from one input buffer, recursing into
// sub-messages. The counting pass validates and measures; the load pass
// fills the block with exactly the allocations the counting pass measured.
#include <stdint.h>
#include <qesdk/ydf/ydf.h>
#include "ydf/ydf_inputbuffer.h"
#include "ydf/ydf_loadcontext.h"

namespace qeYDF
{
    // Counting pass: checks the wire data and the required fields, counts the
    // elements of every repeated field of every record, reserves the pointer
    // regions and sums the sizes of the array and text areas. Every failure
    // of a load is found here.
    Result CountRecord(LoadContext* context, const MessageDescriptor* desc, InputBuffer* input);
    // The same with the type's record info at hand (`desc` has at most YDF_MAX_FIELDS fields).
    Result CountRecord(LoadContext* context, const MessageDescriptor* desc, const RecordInfo* info, InputBuffer* input);

    // Load pass: loads the record at `record_offset` of the block from the whole of `input`.
    Result LoadRecord(LoadContext* context, const MessageDescriptor* desc, uint64_t record_offset, InputBuffer* input);
}
