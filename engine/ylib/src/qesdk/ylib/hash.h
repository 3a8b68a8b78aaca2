#pragma once
// 32- and 64-bit string hashes, their incremental forms and the reverse table
// that remembers the text behind a hash for log lines. Exported from the
// executable with C linkage (the two *Alloc forms taking a qeAllocator are C++).
#include <stdint.h>
#include <qesdk/ylib/memory.h>

typedef uint32_t qeHash32;
typedef uint64_t qeHash64;

// Incremental 32-bit state; a plain record owned by the caller.
struct qeHashState32
{
    uint32_t m_Hash;
    uint32_t m_Tail;
    uint32_t m_TailCount;
    uint32_t m_Size;
    uint32_t m_ReverseSlot;
};

// Incremental 64-bit state; a plain record owned by the caller.
struct qeHashState64
{
    uint64_t m_Hash;
    uint64_t m_Tail;
    uint32_t m_TailCount;
    uint32_t m_Size;
    uint32_t m_ReverseSlot;
};

extern "C"
{
    // One-shot hashes; the Buffer/String forms record the text when recording is on.
    uint32_t qeHashBuffer32(const void* buffer, uint32_t length);
    uint32_t qeHashString32(const char* text);
    uint64_t qeHashBuffer64(const void* buffer, uint32_t length);
    uint64_t qeHashString64(const char* text);
    uint32_t qeHashBufferNoReverse32(const void* buffer, uint32_t length);   // never records
    uint64_t qeHashBufferNoReverse64(const void* buffer, uint32_t length);   // never records

    // Incremental hashes: Init, UpdateBuffer..., Final equals the one-shot hash of the bytes.
    void     qeHashInit32(qeHashState32* state, bool reverse);
    void     qeHashUpdateBuffer32(qeHashState32* state, const void* buffer, uint32_t length);
    uint32_t qeHashFinal32(qeHashState32* state);
    void     qeHashClone32(qeHashState32* dst, const qeHashState32* src, bool reverse);
    void     qeHashRelease32(qeHashState32* state);
    void     qeHashInit64(qeHashState64* state, bool reverse);
    void     qeHashUpdateBuffer64(qeHashState64* state, const void* buffer, uint32_t length);
    uint64_t qeHashFinal64(qeHashState64* state);
    void     qeHashClone64(qeHashState64* dst, const qeHashState64* src, bool reverse);
    void     qeHashRelease64(qeHashState64* state);

    // Reverse table.
    void        qeHashEnableReverseHash(bool enable);                   // switches recording on or off
    const char* qeHashReverse32(uint32_t hash, uint32_t* length);       // recorded text or null
    const char* qeHashReverse64(uint64_t hash, uint32_t* length);       // recorded text or null
    const char* qeHashReverseSafe32(uint32_t hash);                     // recorded text or "<unknown>"
    const char* qeHashReverseSafe64(uint64_t hash);                     // recorded text or "<unknown>"
    const char* qeHashReverseSafe32Alloc(qeAllocator* allocator, uint32_t hash); // copy, or "<unknown:%u>"
    const char* qeHashReverseSafe64Alloc(qeAllocator* allocator, uint64_t hash); // copy, or "<unknown:%llu>"
    void        qeHashReverseErase32(uint32_t hash);                    // forgets a recorded text
    void        qeHashReverseErase64(uint64_t hash);                    // forgets a recorded text
}

// Copies of a recorded text in allocator memory, or null (C++ linkage).
const void* qeHashReverse32Alloc(qeAllocator* allocator, uint32_t hash, uint32_t* length);
const void* qeHashReverse64Alloc(qeAllocator* allocator, uint64_t hash, uint32_t* length);

// A hash in a log line or an error: its recorded text, or where none is
// kept (the release engine keeps none) its 16 hex digits, as the script
// function hash_to_hex writes them, in `hex` (C++ linkage).
const char* qeHashReverseOrHex64(uint64_t hash, char (&hex)[17]);
