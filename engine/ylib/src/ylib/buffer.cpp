// Typed buffers and their process-wide handle registry.
//
// Block layout (one AlignedMalloc of 16-byte alignment):
//   Buffer header      sizeof(Buffer), a multiple of 16
//   Stream records     16 bytes each, in declaration order
//   Element data       element count x element size bytes (not initialised)
//   Guard              16 bytes: D3 F0 1D FF, four times
// The header and the records fill whole multiples of 16 bytes, so the data
// starts on a 16-byte boundary and every value in it is naturally aligned.
#include <qesdk/ylib/buffer.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/memory.h>
#include "ylib/opaque_handle_container.h"

#include <new>
#include <stdlib.h>
#include <string.h>

namespace qeBuffer
{
    static const uint32_t INITIAL_SLOT_COUNT = 128;
    // The registry grows by this many slots whenever the live count reaches its capacity; the last
    // step is cut short to stay within MAX_SLOT_COUNT.
    static const uint32_t SLOT_GROW_STEP = 64;
    static const uint32_t MAX_SLOT_COUNT = 0xFFFF;      // the handle container's limit
    static const uint32_t METADATA_GROW_STEP = 2;
    static const uint32_t MAX_METADATA_VALUES = 0xFF;   // the entry's count is one byte
    // Buffer and Stream are declared alignas(16), so the block has to start on such a boundary
    // before a header can be constructed in it.
    static const uint32_t BLOCK_ALIGNMENT = 16;
    static const uint32_t GUARD_SIZE = 16;
    // 0xFF1DF0D3 four times, little endian, independent of the host's order.
    static const uint8_t GUARD_BYTES[GUARD_SIZE] = {
        0xD3, 0xF0, 0x1D, 0xFF, 0xD3, 0xF0, 0x1D, 0xFF,
        0xD3, 0xF0, 0x1D, 0xFF, 0xD3, 0xF0, 0x1D, 0xFF,
    };

    // One record per declared stream, stored right behind the header. The fields take 14 bytes and
    // alignas pads them to 16, which keeps the element data behind the records aligned.
    struct alignas(16) Stream
    {
        uint64_t m_Name;
        uint32_t m_Offset;       // byte offset inside an element
        uint8_t  m_ValueType;
        uint8_t  m_ValueCount;
    };

    // A named metadata array; its values live in a heap copy of their own.
    struct MetaData
    {
        uint64_t m_Name;
        uint8_t  m_ValueType;
        uint8_t  m_ValueCount;
        void*    m_Data;         // m_ValueCount x value size bytes
    };

    // Header at the start of each block. m_Streams and m_Data point into the same block, so a
    // buffer cannot be moved or copied bytewise to another address. Metadata lives outside the
    // block, in allocations that Destroy frees separately.
    struct alignas(16) Buffer
    {
        void*               m_Data;
        Stream*             m_Streams;
        qeArray<MetaData*>  m_MetaDataList;
        uint32_t            m_Stride;       // element size in bytes, after alignment
        uint32_t            m_NumElements;
        uint16_t            m_Version;      // data version, wraps
        uint8_t             m_NumStreams;
    };

    static_assert(sizeof(Stream) == 16, "a stream record fills 16 bytes");
    static_assert(sizeof(Buffer) % 16 == 0, "the header fills whole multiples of 16 bytes");

    // The registry stores pointers to blocks, not the blocks themselves, so growing it leaves
    // every Buffer where it is. Create and Destroy must keep m_Count in step with the slots,
    // because the count alone decides when to grow.
    struct Context
    {
        qeOpaqueHandleContainer<Buffer> m_Buffers;
        uint32_t                        m_Count;    // live buffers; full when equal to the capacity
    };

    // Null before NewContext and after DeleteContext. In that state GetBuffer finds nothing, and
    // Create asserts.
    static Context* g_BufferContext = 0;

    // One table per enum: texts and sizes of the value types, texts of the results.
    struct ValueTypeInfo
    {
        const char* m_Text;
        uint32_t    m_Size;
    };

    // Indexed directly by the enum value, so the rows must follow the enum's order. A type added
    // to the enum without a row here would get size 0 and a null text, and would be refused as
    // unknown.
    static const ValueTypeInfo VALUE_TYPE_INFO[MAX_VALUE_TYPE_COUNT] = {
        {"VALUE_TYPE_UINT8",   1},
        {"VALUE_TYPE_UINT16",  2},
        {"VALUE_TYPE_UINT32",  4},
        {"VALUE_TYPE_UINT64",  8},
        {"VALUE_TYPE_INT8",    1},
        {"VALUE_TYPE_INT16",   2},
        {"VALUE_TYPE_INT32",   4},
        {"VALUE_TYPE_INT64",   8},
        {"VALUE_TYPE_FLOAT32", 4},
    };

    // RESULT_STREAM_LAYOUT_MISMATCH has no text of its own: it reads as an
    // unknown result, as documented.
    static const char* const RESULT_TEXTS[] = {
        "RESULT_OK",
        "RESULT_GUARD_INVALID",
        "RESULT_ALLOCATION_ERROR",
        "RESULT_BUFFER_INVALID",
        "RESULT_BUFFER_SIZE_ERROR",
        "RESULT_STREAM_SIZE_ERROR",
        "RESULT_STREAM_MISSING",
        "RESULT_STREAM_TYPE_MISMATCH",
        "RESULT_STREAM_COUNT_MISMATCH",
        0,
        "RESULT_METADATA_INVALID",
        "RESULT_METADATA_MISSING",
    };

    // Size of a value type, 0 for codes outside the table. Used wherever the
    // type came from a caller, so a bad code is refused rather than asserted.
    static uint32_t ValueTypeSize(uint32_t type)
    {
        return type < MAX_VALUE_TYPE_COUNT ? VALUE_TYPE_INFO[type].m_Size : 0;
    }

    // Rounds up to the next multiple by integer division, so the alignment need not be a power of
    // two but must not be 0. For example, 13 with alignment 4 gives 16 / 4 * 4 = 16, while 16
    // gives 19 / 4 * 4 = 16 and stays put.
    static uint64_t AlignUp(uint64_t value, uint32_t alignment)
    {
        return (value + alignment - 1) / alignment * alignment;
    }

    // The guard starts directly behind the last element, with no padding. Five elements of 3 bytes
    // put it at data offset 15, so it has to be written and compared bytewise. With no elements it
    // starts at m_Data itself.
    static uint8_t* GuardOf(const Buffer* buffer)
    {
        return (uint8_t*)buffer->m_Data + (size_t)buffer->m_Stride * buffer->m_NumElements;
    }

    // Detects writes that ran past the end of the element data. A stray write inside the data,
    // such as from one stream into its neighbour, goes unnoticed.
    static bool GuardIntact(const Buffer* buffer)
    {
        return memcmp(GuardOf(buffer), GUARD_BYTES, GUARD_SIZE) == 0;
    }

    // The live buffer a handle names, or null. Handles come from scripts and
    // resources, so a slot index past the registry is a dead handle, not a
    // container precondition.
    static Buffer* GetBuffer(HBuffer handle)
    {
        Context* ctx = g_BufferContext;
        if (ctx == 0 || handle == 0)
            return 0;
        // The low 16 bits of a handle are its slot index. The check must come before Get, whose
        // precondition is an index within the capacity.
        if ((handle & 0xFFFF) >= ctx->m_Buffers.Capacity())
            return 0;
        return ctx->m_Buffers.Get(handle);
    }

    // Linear search in declaration order. Create does not reject duplicate names, so if two
    // streams share one, the first declared is found and the second can be reached by index alone.
    static const Stream* FindStream(const Buffer* buffer, uint64_t name)
    {
        for (uint32_t i = 0; i < buffer->m_NumStreams; ++i)
        {
            if (buffer->m_Streams[i].m_Name == name)
                return &buffer->m_Streams[i];
        }
        return 0;
    }

    static MetaData* FindMetaData(Buffer* buffer, uint64_t name)
    {
        for (uint32_t i = 0; i < buffer->m_MetaDataList.Size(); ++i)
        {
            if (buffer->m_MetaDataList[i]->m_Name == name)
                return buffer->m_MetaDataList[i];
        }
        return 0;
    }

    // Each entry owns two allocations, and the values must go first because their pointer is read
    // from the entry. SetSize(0) drops the dangling pointers; the list's own storage remains until
    // the Buffer destructor runs.
    static void FreeMetaData(Buffer* buffer)
    {
        for (uint32_t i = 0; i < buffer->m_MetaDataList.Size(); ++i)
        {
            free(buffer->m_MetaDataList[i]->m_Data);
            free(buffer->m_MetaDataList[i]);
        }
        buffer->m_MetaDataList.SetSize(0);
    }

    // ---------------------------------------------------------------------
    // Registry

    void NewContext()
    {
        // A repeated call keeps the existing registry, so handles already given out stay valid.
        if (g_BufferContext)
            return;
        Context* ctx = new Context();
        ctx->m_Count = 0;
        // A registry that could not get its first slots still works: the
        // first creation grows it like any full registry.
        ctx->m_Buffers.Allocate(INITIAL_SLOT_COUNT);
        g_BufferContext = ctx;
    }

    // Destroy the buffers before calling this: afterwards GetBuffer returns null for every handle,
    // so Destroy can no longer reach their blocks. Calling it without a context does nothing, and
    // NewContext may be called again later.
    void DeleteContext()
    {
        delete g_BufferContext;
        g_BufferContext = 0;
    }

    // ---------------------------------------------------------------------
    // Layout

    Result ComputeElementLayout(uint32_t stream_count, const StreamDeclaration* streams, uint32_t* out_element_size, uint32_t* out_offsets)
    {
        // Places each stream at the next multiple of its own value size, then rounds the element
        // up to the largest value size so that the following element is aligned too. Three UINT8
        // and then three FLOAT32 get offsets 0 and 4 (3 rounded up) and end at 16, which is the
        // element size. In the reverse order the offsets are 0 and 12, and the end at 15 is
        // rounded up to 16.
        if (streams == 0 || out_element_size == 0)
            return RESULT_ALLOCATION_ERROR;

        // Kept in 64 bits so that the sum cannot wrap before it is checked: one stream adds at
        // most 8 x 255 = 2040 bytes to an offset that has just been held to 32 bits.
        uint64_t offset = 0;
        uint32_t largest = 1;
        for (uint32_t i = 0; i < stream_count; ++i)
        {
            const StreamDeclaration& decl = streams[i];
            uint32_t size = ValueTypeSize(decl.m_Type);
            // A value count of 0 and an unknown type alike give a stream of
            // no bytes, which no element can hold.
            if (decl.m_Count == 0 || size == 0)
                return RESULT_STREAM_SIZE_ERROR;
            offset = AlignUp(offset, size);
            if (offset > 0xFFFFFFFFu)
                return RESULT_BUFFER_SIZE_ERROR;
            // The offsets are optional, for callers that want the size alone. If a later stream is
            // refused, those written so far remain in the array, while out_element_size is written
            // on success only.
            if (out_offsets)
                out_offsets[i] = (uint32_t)offset;
            offset += (uint64_t)size * decl.m_Count;
            if (size > largest)
                largest = size;
        }

        // Value sizes are 1, 2, 4 or 8, so a multiple of the largest is a multiple of each of
        // them. GetStream relies on this when it divides the stride by a value size.
        uint64_t element_size = AlignUp(offset, largest);
        // Reached with 0 when there are no streams, since every accepted stream adds at least one
        // byte.
        if (element_size == 0)
            return RESULT_STREAM_SIZE_ERROR;
        if (element_size > 0xFFFFFFFFu)
            return RESULT_BUFFER_SIZE_ERROR;
        *out_element_size = (uint32_t)element_size;
        return RESULT_OK;
    }

    // For callers that pass a type they know to be valid: unlike ValueTypeSize, an unknown code
    // trips an assertion here.
    uint32_t GetValueTypeSize(ValueType type)
    {
        uint32_t size = ValueTypeSize(type);
        if (size == 0)
        {
            QE_ASSERT(0 && "Unknown value type!");
        }
        return size;
    }

    const char* GetResultText(Result result)
    {
        uint32_t index = (uint32_t)result;
        // The null test catches the gap in the table, which would otherwise hand a null pointer to
        // a caller about to print it.
        if (index < sizeof(RESULT_TEXTS) / sizeof(RESULT_TEXTS[0]) && RESULT_TEXTS[index])
            return RESULT_TEXTS[index];
        return "buffer: Unknown result";
    }

    const char* GetValueTypeText(ValueType type)
    {
        if ((uint32_t)type < MAX_VALUE_TYPE_COUNT)
            return VALUE_TYPE_INFO[type].m_Text;
        return "buffer: Unknown value type";
    }

    // ---------------------------------------------------------------------
    // Creating and freeing

    Result Create(uint32_t element_count, const StreamDeclaration* streams, uint8_t stream_count, HBuffer* out_buffer)
    {
        // A missing registry is a programming error and asserts, while bad arguments and exhausted
        // memory come back as results. The handle is written on success only, and every failure
        // that returns a result leaves no block behind.
        Context* ctx = g_BufferContext;
        QE_ASSERT(ctx && "Buffer context not initialized");

        if (streams == 0 || out_buffer == 0)
            return RESULT_ALLOCATION_ERROR;
        if (stream_count == 0)
            return RESULT_STREAM_SIZE_ERROR;

        // A uint8_t stream count reaches at most 255, so a fixed array on the stack holds every
        // possible layout.
        uint32_t offsets[256];
        uint32_t element_size = 0;
        Result r = ComputeElementLayout(stream_count, streams, &element_size, offsets);
        if (r != RESULT_OK)
            return r;

        // Summed in 64 bits and refused above 32 bits, because AlignedMalloc takes a 32-bit size.
        // The same limit lets GetBytes compute the data size in 32 bits. An element count of 0
        // passes and gives a block with just header, records and guard.
        uint64_t header_size = sizeof(Buffer) + (uint64_t)sizeof(Stream) * stream_count;
        uint64_t data_size = (uint64_t)element_size * element_count;
        uint64_t block_size = header_size + data_size + GUARD_SIZE;
        if (block_size > 0xFFFFFFFFu)
            return RESULT_BUFFER_SIZE_ERROR;

        // Growing comes before the block is allocated, so a failure here has nothing to undo. From
        // 128 slots in steps of 64 the registry reaches 65472, and the next step is cut to the
        // remaining 63. At 65535 grow is 0 and creation is refused.
        if (ctx->m_Count >= ctx->m_Buffers.Capacity())
        {
            uint32_t capacity = ctx->m_Buffers.Capacity();
            uint32_t grow = MAX_SLOT_COUNT - capacity < SLOT_GROW_STEP ? MAX_SLOT_COUNT - capacity : SLOT_GROW_STEP;
            if (grow == 0 || !ctx->m_Buffers.Allocate(grow))
                return RESULT_ALLOCATION_ERROR;
        }

        void* block = 0;
        if (qeMemory::AlignedMalloc(&block, BLOCK_ALIGNMENT, (uint32_t)block_size) != qeMemory::RESULT_OK || block == 0)
            return RESULT_ALLOCATION_ERROR;

        // Placement new runs the constructor of the metadata list inside the raw block. Destroy
        // must therefore call the destructor by hand before it frees the block.
        Buffer* buffer = new (block) Buffer();
        buffer->m_Streams = (Stream*)((uint8_t*)block + sizeof(Buffer));
        buffer->m_Data = (uint8_t*)block + header_size;
        buffer->m_Stride = element_size;
        buffer->m_NumElements = element_count;
        buffer->m_Version = 0;
        buffer->m_NumStreams = stream_count;

        for (uint32_t i = 0; i < stream_count; ++i)
        {
            Stream& stream = buffer->m_Streams[i];
            // Clears the padding as well as the fields, so no uninitialised bytes remain in the
            // record.
            memset((void*)&stream, 0, sizeof(Stream));
            stream.m_Name = streams[i].m_Name;
            stream.m_Offset = offsets[i];
            stream.m_ValueType = (uint8_t)streams[i].m_Type;
            stream.m_ValueCount = streams[i].m_Count;
        }
        // Must follow the assignments to m_Data, m_Stride and m_NumElements, from which GuardOf
        // computes the address.
        memcpy(GuardOf(buffer), GUARD_BYTES, GUARD_SIZE);

        // Put must find a free slot: the growth step above ensured that fewer buffers are live
        // than there are slots.
        HOpaqueHandle new_handle = ctx->m_Buffers.Put(buffer);
        QE_ASSERT(new_handle != INVALID_OPAQUE_HANDLE);
        ctx->m_Count++;
        *out_buffer = new_handle;
        QE_ASSERT(*out_buffer != INVALID_OPAQUE_HANDLE);
        return RESULT_OK;
    }

    // Handle 0 is accepted silently, like free on null. A dead handle or a damaged guard is logged
    // and nothing is released, so a buffer with a damaged guard keeps its slot, its memory and its
    // place in m_Count.
    void Destroy(HBuffer handle)
    {
        if (handle == 0)
            return;
        Buffer* buffer = GetBuffer(handle);
        if (buffer == 0 || !GuardIntact(buffer))
        {
            qeLogError("Invalid buffer when freeing buffer");
            return;
        }
        Context* ctx = g_BufferContext;
        // The handle is retired before the memory goes. The context cannot be null here, since
        // GetBuffer found a buffer through it.
        ctx->m_Buffers.Release(handle);
        ctx->m_Count--;
        // Has to run before the destructor, which frees the list's array of pointers but not the
        // entries they point to.
        FreeMetaData(buffer);
        buffer->~Buffer();   // frees the metadata list's storage
        qeMemory::AlignedFree(buffer);
    }

    // Called by Copy for the first pair that differs, just before it gives up, so later
    // differences are not reported.
    static void LogStreamMismatch(const Stream& src, const Stream& dst)
    {
        qeLogError("Stream mismatch: src(name: %s, offset: %u, type: %s, count: %u) != dst(name: %s, offset: %u, type: %s, count: %u)",
                   qeHashReverseSafe64(src.m_Name), src.m_Offset, GetValueTypeText((ValueType)src.m_ValueType), (uint32_t)src.m_ValueCount,
                   qeHashReverseSafe64(dst.m_Name), dst.m_Offset, GetValueTypeText((ValueType)dst.m_ValueType), (uint32_t)dst.m_ValueCount);
    }

    // Copies element data only: the destination keeps its own metadata and its data version, so a
    // caller that tracks changes must call IncreaseDataVersion itself. Nothing is written unless
    // every check passes.
    Result Copy(HBuffer dst_handle, HBuffer src_handle)
    {
        Buffer* dst = GetBuffer(dst_handle);
        Buffer* src = GetBuffer(src_handle);
        if (dst == 0 || src == 0)
            return RESULT_BUFFER_INVALID;
        if (dst->m_NumStreams != src->m_NumStreams)
            return RESULT_STREAM_COUNT_MISMATCH;
        // Streams are compared by position, so the same streams declared in another order do not
        // match. Equal records also mean equal strides, which is why the source's stride serves
        // for both buffers below.
        for (uint32_t i = 0; i < src->m_NumStreams; ++i)
        {
            const Stream& s = src->m_Streams[i];
            const Stream& d = dst->m_Streams[i];
            if (s.m_Name != d.m_Name || s.m_Offset != d.m_Offset || s.m_ValueType != d.m_ValueType || s.m_ValueCount != d.m_ValueCount)
            {
                LogStreamMismatch(s, d);
                return RESULT_STREAM_LAYOUT_MISMATCH;
            }
        }
        // A larger destination is fine, and its tail stays as it was: copying 10 elements into a
        // buffer of 12 leaves the last two untouched.
        if (dst->m_NumElements < src->m_NumElements)
            return RESULT_BUFFER_SIZE_ERROR;
        if (!GuardIntact(dst) || !GuardIntact(src))
            return RESULT_GUARD_INVALID;
        // memmove: a buffer copied onto itself is the same range.
        memmove(dst->m_Data, src->m_Data, (size_t)src->m_Stride * src->m_NumElements);
        return RESULT_OK;
    }

    // Builds an independent buffer with the same streams, data and metadata. The data version is
    // not carried over and starts at 0. The caller owns the new handle and must destroy it.
    Result Clone(HBuffer src_handle, HBuffer* out_buffer)
    {
        if (out_buffer == 0)
            return RESULT_ALLOCATION_ERROR;
        Buffer* src = GetBuffer(src_handle);
        if (src == 0)
            return RESULT_BUFFER_INVALID;
        if (!GuardIntact(src))
            return RESULT_GUARD_INVALID;

        // The declarations are rebuilt from the stored records, which hold no flags, hence the 0
        // for each. Offsets need not be passed on, as Create derives them again.
        StreamDeclaration decls[256];
        for (uint32_t i = 0; i < src->m_NumStreams; ++i)
        {
            decls[i].m_Name = src->m_Streams[i].m_Name;
            decls[i].m_Type = (ValueType)src->m_Streams[i].m_ValueType;
            decls[i].m_Count = src->m_Streams[i].m_ValueCount;
            decls[i].m_Flags = 0;
        }
        HBuffer handle = 0;
        // May grow the registry, but src stays valid because its block is not moved by that.
        Result r = Create(src->m_NumElements, decls, src->m_NumStreams, &handle);
        if (r != RESULT_OK)
            return r;
        // Same streams from the same declarations: same layout and size.
        Buffer* dst = GetBuffer(handle);
        memcpy(dst->m_Data, src->m_Data, (size_t)src->m_Stride * src->m_NumElements);

        // SetMetadata copies the values into new allocations, so the two buffers share no metadata
        // and can be destroyed in either order.
        for (uint32_t i = 0; i < src->m_MetaDataList.Size(); ++i)
        {
            const MetaData* entry = src->m_MetaDataList[i];
            Result res = SetMetadata(handle, entry->m_Name, entry->m_Data, entry->m_ValueCount, (ValueType)entry->m_ValueType);
            QE_ASSERT(res == RESULT_OK);
        }
        *out_buffer = handle;
        return RESULT_OK;
    }

    // ---------------------------------------------------------------------
    // Validation

    bool IsIntact(HBuffer handle)
    {
        // Gives false for a dead handle as well as for a damaged guard; ValidateBuffer tells the
        // two apart.
        Buffer* buffer = GetBuffer(handle);
        return buffer != 0 && GuardIntact(buffer);
    }

    Result ValidateBuffer(HBuffer handle)
    {
        Buffer* buffer = GetBuffer(handle);
        if (buffer == 0)
            return RESULT_BUFFER_INVALID;
        if (!GuardIntact(buffer))
            return RESULT_GUARD_INVALID;
        return RESULT_OK;
    }

    // ---------------------------------------------------------------------
    // Data and layout

    Result GetStream(HBuffer handle, uint64_t stream_name, void** out_stream, uint32_t* out_count, uint32_t* out_components, uint32_t* out_stride)
    {
        // Just the data pointer is required; the other three outputs may be null. On an error none
        // of them is written. The pointer leads into the block itself and is valid until the
        // buffer is destroyed.
        if (out_stream == 0)
            return RESULT_ALLOCATION_ERROR;
        Buffer* buffer = GetBuffer(handle);
        if (buffer == 0)
            return RESULT_BUFFER_INVALID;
        const Stream* stream = FindStream(buffer, stream_name);
        if (stream == 0)
            return RESULT_STREAM_MISSING;
        if (!GuardIntact(buffer))
            return RESULT_GUARD_INVALID;

        *out_stream = (uint8_t*)buffer->m_Data + stream->m_Offset;
        // Counts elements, not single values: a stream of 3 components in a buffer of 10 elements
        // reports 10 here and 3 as components.
        if (out_count)
            *out_count = buffer->m_NumElements;
        if (out_components)
            *out_components = stream->m_ValueCount;
        // The stride is given in values of the stream's type, so that it can be added to a typed
        // pointer. With 16-byte elements a FLOAT32 stream gets 4 and a UINT8 stream gets 16. The
        // division leaves no remainder because of the rounding in ComputeElementLayout.
        if (out_stride)
            *out_stride = buffer->m_Stride / ValueTypeSize(stream->m_ValueType);
        return RESULT_OK;
    }

    // Exposes all streams interleaved, including the padding between them. The size leaves out the
    // guard, so writing past it damages the guard and later guarded calls are refused.
    Result GetBytes(HBuffer handle, void** out_bytes, uint32_t* out_size)
    {
        if (out_bytes == 0 || out_size == 0)
            return RESULT_ALLOCATION_ERROR;
        Buffer* buffer = GetBuffer(handle);
        if (buffer == 0)
            return RESULT_BUFFER_INVALID;
        if (!GuardIntact(buffer))
            return RESULT_GUARD_INVALID;
        *out_bytes = buffer->m_Data;
        *out_size = buffer->m_Stride * buffer->m_NumElements;
        return RESULT_OK;
    }

    // Reads the header and leaves the guard unchecked, as do the other layout queries below, so
    // they still answer for a buffer whose guard is damaged.
    Result GetCount(HBuffer handle, uint32_t* out_count)
    {
        if (out_count == 0)
            return RESULT_ALLOCATION_ERROR;
        Buffer* buffer = GetBuffer(handle);
        if (buffer == 0)
            return RESULT_BUFFER_INVALID;
        *out_count = buffer->m_NumElements;
        return RESULT_OK;
    }

    Result GetStreamType(HBuffer handle, uint64_t stream_name, ValueType* out_type, uint32_t* out_components)
    {
        if (out_type == 0 || out_components == 0)
            return RESULT_ALLOCATION_ERROR;
        Buffer* buffer = GetBuffer(handle);
        if (buffer == 0)
            return RESULT_BUFFER_INVALID;
        const Stream* stream = FindStream(buffer, stream_name);
        if (stream == 0)
            return RESULT_STREAM_MISSING;
        *out_type = (ValueType)stream->m_ValueType;
        *out_components = stream->m_ValueCount;
        return RESULT_OK;
    }

    Result GetStreamCount(HBuffer handle, uint32_t* out_count)
    {
        if (out_count == 0)
            return RESULT_ALLOCATION_ERROR;
        Buffer* buffer = GetBuffer(handle);
        if (buffer == 0)
            return RESULT_BUFFER_INVALID;
        *out_count = buffer->m_NumStreams;
        return RESULT_OK;
    }

    // The index follows declaration order and runs from 0 to the value of GetStreamCount minus
    // one. Names are returned as 64-bit hashes.
    Result GetStreamName(HBuffer handle, uint32_t index, uint64_t* out_name)
    {
        if (out_name == 0)
            return RESULT_ALLOCATION_ERROR;
        Buffer* buffer = GetBuffer(handle);
        if (buffer == 0)
            return RESULT_BUFFER_INVALID;
        if (index >= buffer->m_NumStreams)
            return RESULT_STREAM_MISSING;
        *out_name = buffer->m_Streams[index].m_Name;
        return RESULT_OK;
    }

    Result GetStreamOffset(HBuffer handle, uint32_t index, uint32_t* out_offset)
    {
        if (out_offset == 0)
            return RESULT_ALLOCATION_ERROR;
        Buffer* buffer = GetBuffer(handle);
        if (buffer == 0)
            return RESULT_BUFFER_INVALID;
        if (index >= buffer->m_NumStreams)
            return RESULT_STREAM_MISSING;
        *out_offset = buffer->m_Streams[index].m_Offset;
        return RESULT_OK;
    }

    // Returns 0 for a dead handle, which cannot be mistaken for a real size because Create refuses
    // empty elements.
    uint32_t GetElementSize(HBuffer handle)
    {
        Buffer* buffer = GetBuffer(handle);
        return buffer ? buffer->m_Stride : 0;
    }

    // The stored 16 bits are widened for the caller. Since the counter wraps, compare two versions
    // for equality and not for order.
    Result GetDataVersion(HBuffer handle, uint32_t* out_version)
    {
        if (out_version == 0)
            return RESULT_ALLOCATION_ERROR;
        Buffer* buffer = GetBuffer(handle);
        if (buffer == 0)
            return RESULT_BUFFER_INVALID;
        *out_version = buffer->m_Version;
        return RESULT_OK;
    }

    Result IncreaseDataVersion(HBuffer handle)
    {
        Buffer* buffer = GetBuffer(handle);
        if (buffer == 0)
            return RESULT_BUFFER_INVALID;
        // Wraps from 65535 to 0. No other function here advances the version, so whoever writes to
        // the data has to call this.
        buffer->m_Version = (uint16_t)(buffer->m_Version + 1);
        return RESULT_OK;
    }

    // ---------------------------------------------------------------------
    // Metadata

    Result SetMetadata(HBuffer handle, uint64_t name, const void* values, uint32_t count, ValueType type)
    {
        // Adds a named array or overwrites the values of an existing one. The values are copied,
        // so the caller's array may go away after the call.
        Buffer* buffer = GetBuffer(handle);
        if (buffer == 0)
            return RESULT_BUFFER_INVALID;
        // The entry keeps its count in one byte: a longer array is refused
        // rather than stored under a wrapped count.
        if (count == 0 || count > MAX_METADATA_VALUES)
            return RESULT_METADATA_INVALID;
        // The type is checked before it is narrowed to a byte below; otherwise an out-of-range
        // code could turn into a valid one, as 256 would become 0.
        uint32_t value_size = ValueTypeSize(type);
        if (value_size == 0)
            return RESULT_METADATA_INVALID;
        if (values == 0)
            return RESULT_ALLOCATION_ERROR;
        // Cannot overflow: at most 8 x 255 = 2040 bytes.
        uint32_t bytes = value_size * count;

        MetaData* entry = FindMetaData(buffer, name);
        if (entry)
        {
            // An entry's type and count are fixed by the first call. Overwriting in place keeps
            // pointers from GetMetadata valid, and they then show the new values.
            if (entry->m_ValueCount != count || entry->m_ValueType != (uint8_t)type)
                return RESULT_METADATA_INVALID;
            // memmove: the values may be this entry's own copy.
            memmove(entry->m_Data, values, bytes);
            return RESULT_OK;
        }

        entry = (MetaData*)malloc(sizeof(MetaData));
        void* data = malloc(bytes);
        // Either allocation may have failed alone. Freeing both covers each case, since free
        // ignores null, and the list has not been touched yet.
        if (entry == 0 || data == 0)
        {
            free(entry);
            free(data);
            return RESULT_ALLOCATION_ERROR;
        }
        entry->m_Name = name;
        entry->m_ValueType = (uint8_t)type;
        entry->m_ValueCount = (uint8_t)count;
        entry->m_Data = data;
        memcpy(data, values, bytes);

        // The capacity grows in small exact steps, 0 to 2 to 4. The list holds pointers, so moving
        // its storage does not move the entries.
        if (buffer->m_MetaDataList.Full())
            buffer->m_MetaDataList.OffsetCapacity(METADATA_GROW_STEP);
        // From here the list owns the entry and its values, and FreeMetaData releases both.
        buffer->m_MetaDataList.Push(entry);
        return RESULT_OK;
    }

    // Returns the entry's own storage rather than a copy. The caller must not free it, and the
    // pointer dies with the buffer.
    Result GetMetadata(HBuffer handle, uint64_t name, void** out_values, uint32_t* out_count, ValueType* out_type)
    {
        if (out_values == 0 || out_count == 0 || out_type == 0)
            return RESULT_ALLOCATION_ERROR;
        Buffer* buffer = GetBuffer(handle);
        if (buffer == 0)
            return RESULT_BUFFER_INVALID;
        MetaData* entry = FindMetaData(buffer, name);
        if (entry == 0)
            return RESULT_METADATA_MISSING;
        *out_values = entry->m_Data;
        *out_count = entry->m_ValueCount;
        *out_type = (ValueType)entry->m_ValueType;
        return RESULT_OK;
    }
}
