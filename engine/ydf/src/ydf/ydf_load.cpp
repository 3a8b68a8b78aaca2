// Entry points of loading: one heap block per message, and the resolution of
// blocks loaded (or built) in offsets mode.
#include <qesdk/ydf/ydf.h>

#include <stdio.h>
#include <string.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/memory.h>
#include <ylib/profile.h>
#include "ydf/ydf_inputbuffer.h"
#include "ydf/ydf_loadcontext.h"
#include "ydf/ydf_message.h"
#include "ydf/ydf_util.h"

namespace qeYDF
{
    // A 16-byte aligned block, cleared except for [keep_begin, keep_end).
    static uint8_t* NewBlock(uint64_t size, uint64_t keep_begin = 0, uint64_t keep_end = 0)
    {
        void* block = 0;
        // Checked on the 64-bit size, before the cast below could cut an oversized total down to a
        // small one.
        if (size == 0 || size > YDF_MAX_BLOCK_SIZE)
            return 0;
        if (qeMemory::AlignedMalloc(&block, 16, (uint32_t)size) != qeMemory::RESULT_OK)
            return 0;
        // Clears on both sides of the kept range: for size 96 and a range of 48 to 70, bytes 0 to
        // 47 here and 70 to 95 below. With the default range this clears nothing and the next line
        // clears the whole block.
        memset(block, 0, (size_t)keep_begin);
        memset((uint8_t*)block + keep_end, 0, (size_t)(size - keep_end));
        return (uint8_t*)block;
    }

    // A message whose record is all it has: one pass straight into the block.
    static Result LoadFixedSize(LoadContext* context, const MessageDescriptor* desc, const void* buffer, uint32_t size,
                                void** out_message, uint32_t* out_size)
    {
        // NewBlock refuses size 0, so a message without fields still gets one byte and a valid
        // address.
        uint32_t block_size = desc->m_Size ? desc->m_Size : 1;
        uint8_t* block = NewBlock(block_size);
        if (!block)
            return RESULT_INTERNAL_ERROR;
        context->m_Memory = block;
        InputBuffer input;
        InitInputBuffer(&input, buffer, size);
        Result result = LoadRecord(context, desc, 0, &input);
        if (result != RESULT_OK)
        {
            // The caller's pointer is still null at this point, so a failed load leaves nothing
            // for the caller to free.
            qeMemory::AlignedFree(block);
            return result;
        }
        *out_message = block;
        if (out_size)
            *out_size = block_size;
        return RESULT_OK;
    }

    // The counting pass measures the block; the load pass fills it.
    static Result LoadVariableSize(LoadContext* context, const MessageDescriptor* desc, const void* buffer, uint32_t size,
                                   void** out_message, uint32_t* out_size)
    {
        InputBuffer input;
        InitInputBuffer(&input, buffer, size);
        context->m_Counting = true;
        // Fills the totals in the context that the layout below is computed from. Malformed input
        // found here fails before any block is allocated.
        Result result = CountRecord(context, desc, &input);
        if (result != RESULT_OK)
            return result;

        // The block holds the top record, arrays, texts and then the region, with arrays and
        // region starting on multiples of 16. A record of 40 bytes with totals of 24, 10 and 32
        // gives array_base 48, text_base 72, main_size 82, region_base 96 and block_size 128.
        const uint64_t record_size = desc->m_Size ? desc->m_Size : 1;
        const uint64_t array_base = (record_size + 15) & ~(uint64_t)15;
        const uint64_t text_base = array_base + context->m_ArrayTotal;
        const uint64_t main_size = text_base + context->m_TextTotal;
        const uint64_t region_base = (main_size + 15) & ~(uint64_t)15;
        const uint64_t block_size = region_base + context->m_RegionTotal;
        // The text area is written whole (each text and its NUL, back to back): no need to clear it.
        uint8_t* block = NewBlock(block_size, text_base, main_size);
        if (!block)
            return RESULT_INTERNAL_ERROR;

        context->m_Counting = false;
        context->m_Memory = block;
        // From here the cursors are offsets into the block. Each area ends where the totals of the
        // counting pass put it, so both passes have to agree on what they take from it.
        context->m_ArrayCurrent = array_base;
        context->m_ArrayEnd = text_base;
        context->m_TextCurrent = text_base;
        context->m_TextEnd = main_size;
        context->m_RegionBase = region_base;
        context->m_RegionCursor = 0;
        // Rewound, like the region cursor, so that the load pass starts from the beginning.
        context->m_CountsCursor = 0;
        // The counting pass has moved the read position, so the second pass needs a fresh one.
        InitInputBuffer(&input, buffer, size);
        result = LoadRecord(context, desc, 0, &input);
        if (result != RESULT_OK)
        {
            qeMemory::AlignedFree(block);
            return result;
        }
        *out_message = block;
        if (out_size)
            *out_size = (uint32_t)block_size;
        return RESULT_OK;
    }

    Result LoadMessage(const void* buffer, uint32_t size, const MessageDescriptor* desc, void** out_message)
    {
        return LoadMessageEx(buffer, size, desc, out_message, false, 0);
    }

    Result LoadMessageEx(const void* buffer, uint32_t size, const MessageDescriptor* desc, void** out_message,
                         bool use_offsets, uint32_t* out_size)
    {
        static uint32_t scope_hash = 0;
        qeProfile::ScopedScope scope("YdfLoadMessage", &scope_hash);
        QE_ASSERT(desc);
        QE_ASSERT(out_message);
        *out_message = 0;
        if (out_size)
            *out_size = 0;
        // Checked before any other part of the descriptor is used.
        if (desc->m_MajorVersion != 1)
            return RESULT_VERSION_MISMATCH;
        // An empty file may come without a buffer at all: it is the empty
        // message (defaults, or a missing required field), like any other
        // empty input. Bytes claimed without a buffer are malformed input.
        static const uint8_t EMPTY = 0;
        if (!buffer)
        {
            // A claimed size with no data behind it must not reach the readers, which would
            // dereference null.
            if (size != 0)
                return RESULT_DECODE_ERROR;
            buffer = &EMPTY;
        }

        LoadContext context;
        InitLoadContext(&context, use_offsets);
        // A fixed-size message needs no counting pass, since its block size is known from the
        // descriptor alone.
        Result result = IsFixedSize(desc)
            ? LoadFixedSize(&context, desc, buffer, size, out_message, out_size)
            : LoadVariableSize(&context, desc, buffer, size, out_message, out_size);
        // Reached on success and failure alike, as both loaders return their result instead of
        // leaving early.
        FreeLoadContext(&context);
        return result;
    }

    Result LoadMessageFromFile(const char* path, const MessageDescriptor* desc, void** out_message)
    {
        QE_ASSERT(out_message);
        *out_message = 0;
        FILE* file = fopen(path, "rb");
        if (!file)
            return RESULT_IO_ERROR;
        // Stands for failures to seek, measure or read, and for a file over the size limit; only a
        // failed allocation or the load itself replaces it.
        Result result = RESULT_IO_ERROR;
        long length = -1;
        if (fseek(file, 0, SEEK_END) == 0)
            length = ftell(file);
        // The sign is tested first: a length of -1 cast to unsigned would be a huge number. The
        // limit comes before the 32-bit casts below.
        if (length >= 0 && (uint64_t)length <= YDF_MAX_BLOCK_SIZE && fseek(file, 0, SEEK_SET) == 0)
        {
            void* data = 0;
            // One spare byte: an empty file still gets a buffer to point at.
            if (qeMemory::AlignedMalloc(&data, 16, (uint32_t)length + ((uint64_t)length < YDF_MAX_BLOCK_SIZE ? 1 : 0)) != qeMemory::RESULT_OK)
            {
                result = RESULT_INTERNAL_ERROR;
            }
            else
            {
                // A short read keeps the I/O error and never reaches the loader.
                if (fread(data, 1, (size_t)length, file) == (size_t)length)
                    result = LoadMessage(data, (uint32_t)length, desc, out_message);
                // The file data goes away while the message lives on, so a loaded message must not
                // point into its input buffer.
                qeMemory::AlignedFree(data);
            }
        }
        fclose(file);
        return result;
    }

    // One free releases everything, because the strings, arrays and sub-messages lie in the same
    // block as the top record. Pointers taken from the message end with it.
    void FreeMessage(void* message)
    {
        QE_ASSERT(message);
        qeMemory::AlignedFree(message);
    }

    // ---------------------------------------------------------------------
    // Offsets mode

    // Turns the offset stored at `at` into an address. Offsets below the top
    // record's size mean "not set": every real reference lies past it.
    static uint8_t* ResolveReference(uint8_t* block, uint64_t top_size, uint8_t* at)
    {
        uint64_t offset;
        // Copied bytewise, so the same eight bytes can be read as an offset and rewritten as an
        // address without aliasing trouble.
        memcpy(&offset, at, sizeof(offset));
        // With a top record of 40 bytes, an offset of 0 becomes null and an offset of 48 becomes
        // block + 48.
        uint8_t* address = offset < top_size ? 0 : block + offset;
        memcpy(at, &address, sizeof(address));
        return address;
    }

    // Walks the record by its descriptor and rewrites each reference in place, parents before
    // children, since a child is found through the address just resolved. Offsets count from the
    // block, not from the record that holds them, so block and top_size pass unchanged through the
    // recursion.
    static void ResolveRecord(const MessageDescriptor* desc, uint8_t* record, uint8_t* block, uint64_t top_size, uint32_t depth)
    {
        // Bounds the recursion, which follows the data and could otherwise use up the stack.
        if (depth > YDF_MAX_NESTING)
            return;
        for (uint32_t i = 0; i < desc->m_FieldCount; ++i)
        {
            const FieldDescriptor* f = &desc->m_Fields[i];
            // Members of a oneof share storage: only the one that is set holds a reference.
            if (f->m_OneOfIndex != 0 && record[desc->m_OneOfDataOffsets[f->m_OneOfIndex - 1]] != (uint8_t)f->m_Number)
                continue;
            uint8_t* at = record + f->m_Offset;
            if (f->m_Label == LABEL_REPEATED)
            {
                uint8_t* elements = ResolveReference(block, top_size, at);
                uint32_t count;
                // A repeated field is an eight-byte reference followed by its 32-bit element
                // count.
                memcpy(&count, at + 8, sizeof(count));
                if (!elements)
                    continue;
                // Each string element is itself a reference of eight bytes, so the array needs a
                // second round of resolving.
                if (f->m_Type == TYPE_STRING)
                {
                    for (uint32_t e = 0; e < count; ++e)
                        ResolveReference(block, top_size, elements + (size_t)e * 8);
                }
                else if (f->m_Type == TYPE_MESSAGE)
                {
                    const MessageDescriptor* sub = f->m_MessageDescriptor;
                    // Message elements lie back to back, m_Size bytes apart, and are resolved
                    // where they stand.
                    for (uint32_t e = 0; e < count; ++e)
                        ResolveRecord(sub, elements + (size_t)e * sub->m_Size, block, top_size, depth + 1);
                }
                // Arrays of other types end here too: their elements hold plain values and need no
                // change.
                continue;
            }
            switch (f->m_Type)
            {
            case TYPE_STRING:
            case TYPE_BYTES:
                // Only the reference changes; the length stored with a bytes value stays as it is.
                ResolveReference(block, top_size, at);
                break;
            case TYPE_MESSAGE:
                if (f->m_Inline)
                {
                    // An inline sub-message is part of the parent record, so there is no reference
                    // to it, only those inside it.
                    ResolveRecord(f->m_MessageDescriptor, at, block, top_size, depth + 1);
                }
                else
                {
                    uint8_t* sub = ResolveReference(block, top_size, at);
                    if (sub)
                        ResolveRecord(f->m_MessageDescriptor, sub, block, top_size, depth + 1);
                }
                break;
            default:
                break;
            }
        }
    }

    // Call once per block: a second pass would take the addresses already written for offsets. The
    // message must be the start of its block, as it serves as both top record and base.
    void ResolvePointers(const MessageDescriptor* desc, void* message)
    {
        QE_ASSERT(desc);
        QE_ASSERT(message);
        ResolveRecord(desc, (uint8_t*)message, (uint8_t*)message, desc->m_Size ? desc->m_Size : 1, 0);
    }
}
