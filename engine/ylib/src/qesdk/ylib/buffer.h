#pragma once
// Typed buffers: blocks of N elements, each element holding the same set of
// named streams laid out interleaved (a position of three floats followed by
// a colour of four bytes, and so on).
//
// A buffer is one 16-byte aligned heap block: header, one record per stream,
// the element data, then 16 guard bytes (0xFF1DF0D3 four times, little
// endian) that reveal writes past the last element. Buffers are named by
// HBuffer handles into one process-wide registry, so a holder of a handle to
// a destroyed buffer gets RESULT_BUFFER_INVALID instead of a dangling block.
//
// Every stream value sits at an offset that is a multiple of its own size
// (the element size is a multiple of the largest value size), so typed
// pointers into the data are always naturally aligned.
//
// The registry takes no lock: create, destroy and every look-up by handle
// happen on one thread at a time (the engine's main thread). The element data
// may be touched by whoever holds its address, under their own locking.
#include <stdint.h>

namespace qeBuffer
{
    // A versioned registry handle: slot index in the low 16 bits, a version
    // that is never 0 in the high 16 bits. 0 names no buffer.
    typedef uint32_t HBuffer;

    // Types of stream and metadata values. Codes are stable (scripts and
    // resources store them).
    enum ValueType : uint32_t
    {
        VALUE_TYPE_UINT8   = 0,
        VALUE_TYPE_UINT16  = 1,
        VALUE_TYPE_UINT32  = 2,
        VALUE_TYPE_UINT64  = 3,
        VALUE_TYPE_INT8    = 4,
        VALUE_TYPE_INT16   = 5,
        VALUE_TYPE_INT32   = 6,
        VALUE_TYPE_INT64   = 7,
        VALUE_TYPE_FLOAT32 = 8,
        MAX_VALUE_TYPE_COUNT = 9,
    };

    enum Result : int32_t
    {
        RESULT_OK                     = 0,
        RESULT_GUARD_INVALID          = 1,   // the guard bytes after the data were overwritten
        RESULT_ALLOCATION_ERROR       = 2,   // no memory or registry slot, or a required pointer argument was null
        RESULT_BUFFER_INVALID         = 3,   // the handle names no live buffer
        RESULT_BUFFER_SIZE_ERROR      = 4,   // the data does not fit (32-bit size limit, or a smaller copy destination)
        RESULT_STREAM_SIZE_ERROR      = 5,   // no streams, a stream with 0 values, or a stream of an unknown value type
        RESULT_STREAM_MISSING         = 6,   // no stream of that name, or a stream index past the last
        RESULT_STREAM_TYPE_MISMATCH   = 7,   // (no operation returns it)
        RESULT_STREAM_COUNT_MISMATCH  = 8,   // the buffers of a copy have different numbers of streams
        RESULT_STREAM_LAYOUT_MISMATCH = 9,   // the buffers of a copy differ in a stream's name, offset, type or count
        RESULT_METADATA_INVALID       = 10,  // 0 or more than 255 values, unknown type, or an overwrite with another type/count
        RESULT_METADATA_MISSING       = 11,  // no metadata array of that name
    };

    // One stream of a buffer to create.
    struct StreamDeclaration
    {
        uint64_t  m_Name;    // 64-bit hash of the stream's name
        ValueType m_Type;    // type of each value
        uint8_t   m_Count;   // values per element, 1..255
        uint64_t  m_Flags;   // not read by this library
    };

    // Registry (engine start-up and shutdown).
    void        NewContext();                                   // creates the registry with 128 slots (grows by 64 when full); keeps an existing one
    void        DeleteContext();                                // frees the registry itself; buffers still registered are not freed

    // Creating and freeing buffers.
    Result      Create(uint32_t element_count, const StreamDeclaration* streams, uint8_t stream_count, HBuffer* out_buffer); // data not initialised; 0 elements allowed
    void        Destroy(HBuffer buffer);                        // frees buffer, metadata and slot; 0 ignored; a dead or broken buffer is logged and kept
    Result      Copy(HBuffer dst, HBuffer src);                 // source elements over the first destination elements; same streams required
    Result      Clone(HBuffer src, HBuffer* out_buffer);        // new buffer with the source's streams, elements, data and metadata

    // Validation.
    bool        IsIntact(HBuffer buffer);                       // live and guard unchanged
    Result      ValidateBuffer(HBuffer buffer);                 // RESULT_OK, RESULT_BUFFER_INVALID or RESULT_GUARD_INVALID

    // Data and layout.
    Result      GetStream(HBuffer buffer, uint64_t stream_name, void** out_stream, uint32_t* out_count, uint32_t* out_components, uint32_t* out_stride); // first value of element 0; counts optional, stride in values
    Result      GetBytes(HBuffer buffer, void** out_bytes, uint32_t* out_size); // element data and its size in bytes
    Result      GetCount(HBuffer buffer, uint32_t* out_count);  // element count
    Result      GetStreamType(HBuffer buffer, uint64_t stream_name, ValueType* out_type, uint32_t* out_components); // a stream's value type and values per element
    Result      GetStreamCount(HBuffer buffer, uint32_t* out_count); // number of streams
    Result      GetStreamName(HBuffer buffer, uint32_t index, uint64_t* out_name); // name hash of the stream at index
    Result      GetStreamOffset(HBuffer buffer, uint32_t index, uint32_t* out_offset); // byte offset of the stream at index inside an element
    uint32_t    GetElementSize(HBuffer buffer);                 // element size in bytes, 0 for a dead handle

    // Data version: writers bump it after changing the data, users compare it.
    Result      GetDataVersion(HBuffer buffer, uint32_t* out_version); // 0 at creation, wraps at 16 bits
    Result      IncreaseDataVersion(HBuffer buffer);            // adds one

    // Metadata: small named arrays of at most 255 values each.
    Result      SetMetadata(HBuffer buffer, uint64_t name, const void* values, uint32_t count, ValueType type); // stores a copy; an overwrite must keep type and count
    Result      GetMetadata(HBuffer buffer, uint64_t name, void** out_values, uint32_t* out_count, ValueType* out_type); // the buffer's own copy

    // Layout and types without a buffer.
    Result      ComputeElementLayout(uint32_t stream_count, const StreamDeclaration* streams, uint32_t* out_element_size, uint32_t* out_offsets); // what Create would use; offsets optional
    uint32_t    GetValueTypeSize(ValueType type);               // size in bytes; an unknown type is an assertion
    const char* GetResultText(Result result);                   // "RESULT_..." or "buffer: Unknown result"
    const char* GetValueTypeText(ValueType type);               // "VALUE_TYPE_..." or "buffer: Unknown value type"
}
