// String hashes (32- and 64-bit MurmurHash2A, seed 0, length mixed in last),
// their incremental forms, and the process-wide reverse table that remembers
// the text behind a hash so that log lines can print names.
//
// The hash computation touches no shared state. Everything about the reverse
// table runs under the context's mutex; the enabled flag is read once without
// the lock as a fast path and read again under the lock before anything is
// recorded, so that no text is ever stored while recording is off (switching
// on empties the tables without freeing, which relies on that).
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/hashtable.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/mutex.h>
#include <qesdk/ylib/assert.h>
#include "ylib/index_pool.h"
#include "ylib/dstrings.h"

#include <atomic>
#include <stdlib.h>
#include <string.h>

#define QE_HASH_EXPORT __attribute__((visibility("default")))

namespace
{
    const uint32_t MAX_REVERSE_LENGTH     = 1024;     // longest text recorded
    const uint32_t REVERSE_TABLE_GROWTH   = 0x4000;   // entries added when a table is full
    const uint32_t INITIAL_SLOT_CAPACITY  = 512;      // incremental slots at the first switch-on
    const uint32_t SLOT_GROWTH            = 256;      // slots added when none is free

    const uint32_t M32 = 0x5bd1e995;
    const int      R32 = 24;
    const uint64_t M64 = 0xc6a4a7935bd1e995ULL;
    const int      R64 = 47;
}

// One record shape serves as a table value and as an incremental buffer.
struct qeHashReverseEntry
{
    char*    m_Text;     // heap copy, NUL-terminated (may be null in an empty slot)
    uint16_t m_Length;   // bytes without the terminator
    uint8_t  m_InUse;    // slot records: held by a live incremental state
};

struct qeHashReverseContext
{
    qeMutex::Mutex                             m_Mutex;     // null once the context is torn down at exit
    qeHashTable<uint32_t, qeHashReverseEntry>  m_Reverse32;
    qeHashTable<uint64_t, qeHashReverseEntry>  m_Reverse64;
    qeArray<qeHashReverseEntry>                m_Buffers;   // incremental texts by slot
    qeIndexPool<uint32_t>                      m_Slots;     // free slots; slot 0 is taken and means none

    qeHashReverseContext() : m_Mutex(0) {}
};

// Recording on. Kept beside the context rather than inside it so that the
// one-shot hashes test it with a single load (no lazy-initialisation guard)
// on their fast path; it is only written under the context's mutex.
static std::atomic<bool> g_ReverseEnabled(false);

static void DestroyContext();

static qeHashReverseContext* CreateContext()
{
    qeHashReverseContext* context = new qeHashReverseContext();
    context->m_Mutex = qeMutex::Create();
    atexit(DestroyContext);
    return context;
}

// Created on first use (thread-safe through the function-local static) and
// torn down at exit. The record itself stays, marked by a null mutex and
// recording off, so that code running later in the exit sequence still gets
// hashes and the unknown forms instead of touching freed memory.
static qeHashReverseContext* GetContext()
{
    static qeHashReverseContext* const context = CreateContext();
    return context;
}

static inline bool IsEnabled()
{
    return g_ReverseEnabled.load(std::memory_order_relaxed);
}

namespace
{
    // Holds the context's mutex for a scope. Locks nothing once the context
    // is gone (Held() is then false and callers skip their work).
    struct ContextLock
    {
        explicit ContextLock(qeHashReverseContext* context) : m_Mutex(context->m_Mutex)
        {
            if (m_Mutex)
                qeMutex::Lock(m_Mutex);
        }
        ~ContextLock()
        {
            if (m_Mutex)
                qeMutex::Unlock(m_Mutex);
        }
        bool Held() const { return m_Mutex != 0; }
        qeMutex::Mutex m_Mutex;
    };
}

// ---------------------------------------------------------------------------
// Hash computation

static inline void Mix(uint32_t& h, uint32_t k)
{
    k *= M32;
    k ^= k >> R32;
    k *= M32;
    h *= M32;
    h ^= k;
}

static inline void Mix(uint64_t& h, uint64_t k)
{
    k *= M64;
    k ^= k >> R64;
    k *= M64;
    h *= M64;
    h ^= k;
}

static inline uint32_t Finish(uint32_t h, uint32_t tail, uint32_t length)
{
    Mix(h, tail);
    Mix(h, length);
    h ^= h >> 13;
    h *= M32;
    h ^= h >> 15;
    return h;
}

static inline uint64_t Finish(uint64_t h, uint64_t tail, uint64_t length)
{
    Mix(h, tail);
    Mix(h, length);
    h ^= h >> R64;
    h *= M64;
    h ^= h >> R64;
    return h;
}

// WORD is uint32_t or uint64_t: the hash width and the size of a mixed word.
template <typename WORD>
static inline __attribute__((always_inline)) WORD Hash(const void* buffer, uint32_t length)
{
    const uint32_t word_size = sizeof(WORD);
    const uint8_t* data = (const uint8_t*)buffer;
    WORD h = 0;
    uint32_t remaining = length;
    while (remaining >= word_size)
    {
        WORD k;
        memcpy(&k, data, word_size);
        Mix(h, k);
        data += word_size;
        remaining -= word_size;
    }
    WORD t = 0;
    if (remaining != 0)
    {
        if (length >= word_size)
        {
            // The last whole word of the text ends with the tail bytes: one
            // load and a shift instead of a branch per byte count.
            WORD w;
            memcpy(&w, data + remaining - word_size, word_size);
            t = w >> (8 * word_size - 8 * remaining);
        }
        else
        {
            for (uint32_t i = 0; i < remaining; ++i)
                t |= (WORD)data[i] << (8 * i);
        }
    }
    return Finish(h, t, (WORD)length);
}

// ---------------------------------------------------------------------------
// Reverse tables (callers hold the lock)

template <typename KEY>
static void GrowIfFull(qeHashTable<KEY, qeHashReverseEntry>* table)
{
    if (table->Full())
    {
        uint32_t capacity = table->Capacity() + REVERSE_TABLE_GROWTH;
        table->SetCapacity((5 * capacity) / 7, capacity);
    }
}

template <typename KEY>
static void FreeTextCallback(void* context, const KEY* key, qeHashReverseEntry* entry)
{
    free(entry->m_Text);
    entry->m_Text = 0;
}

template <typename KEY>
static void FreeAndClear(qeHashTable<KEY, qeHashReverseEntry>* table)
{
    table->Iterate(FreeTextCallback<KEY>, (void*)0);
    table->Clear();
}

// Kept out of line so that the one-shot hashes stay small leaf functions
// while recording is off.
template <typename KEY>
static __attribute__((noinline)) void RecordText(qeHashReverseContext* context, qeHashTable<KEY, qeHashReverseEntry>* table,
                                                 KEY hash, const void* buffer, uint32_t length)
{
    ContextLock lock(context);
    if (!lock.Held() || !IsEnabled())
        return;
    // The first text recorded under a hash stays.
    if (table->Get(hash) != 0)
        return;
    char* text = (char*)malloc((size_t)length + 1);
    if (text == 0)
        return;
    if (length > 0)
        memcpy(text, buffer, length);
    text[length] = 0;
    GrowIfFull(table);
    qeHashReverseEntry entry = { text, (uint16_t)length, 0 };
    table->Put(hash, entry);
}

// ---------------------------------------------------------------------------
// Incremental slots (callers hold the lock)

static bool IsValidSlot(qeHashReverseContext* context, uint32_t slot)
{
    return slot != 0 && slot < context->m_Buffers.Size() && context->m_Buffers[slot].m_InUse;
}

static uint32_t TakeSlot(qeHashReverseContext* context)
{
    if (context->m_Slots.Remaining() == 0)
    {
        uint32_t old_capacity = context->m_Slots.Capacity();
        context->m_Slots.SetCapacity(old_capacity + SLOT_GROWTH);
        context->m_Buffers.SetCapacity(old_capacity + SLOT_GROWTH);
        context->m_Buffers.SetSize(old_capacity + SLOT_GROWTH);
        memset(&context->m_Buffers[old_capacity], 0, sizeof(qeHashReverseEntry) * SLOT_GROWTH);
    }
    uint32_t slot = context->m_Slots.Pop();
    qeHashReverseEntry* entry = &context->m_Buffers[slot];
    free(entry->m_Text);
    entry->m_Text = 0;
    entry->m_Length = 0;
    entry->m_InUse = 1;
    return slot;
}

static void GiveSlotBack(qeHashReverseContext* context, uint32_t slot_index)
{
    QE_ASSERT(slot_index != 0);
    qeHashReverseEntry* entry = &context->m_Buffers[slot_index];
    free(entry->m_Text);
    entry->m_Text = 0;
    entry->m_Length = 0;
    entry->m_InUse = 0;
    context->m_Slots.Push(slot_index);
}

// Frees the slot of a state that will record nothing; leaves no slot behind.
static void DropSlot(qeHashReverseContext* context, uint32_t* reverse_slot)
{
    ContextLock lock(context);
    if (lock.Held() && IsValidSlot(context, *reverse_slot))
        GiveSlotBack(context, *reverse_slot);
    *reverse_slot = 0;
}

// Appends to a slot's text; a failed reallocation drops the slot, since a
// text with a gap must not be recorded.
static void AppendToSlot(qeHashReverseContext* context, uint32_t* reverse_slot, const void* buffer, uint32_t length)
{
    uint32_t state_index = *reverse_slot;
    QE_ASSERT(state_index != 0);
    qeHashReverseEntry* entry = &context->m_Buffers[state_index];
    uint32_t new_length = (uint32_t)entry->m_Length + length;
    // Room for the terminator and some slack, in 16-byte steps.
    char* text = (char*)realloc(entry->m_Text, (size_t)(new_length / 16) * 16 + 32);
    if (text == 0)
    {
        GiveSlotBack(context, state_index);
        *reverse_slot = 0;
        return;
    }
    if (length > 0)
        memcpy(text + entry->m_Length, buffer, length);
    text[new_length] = 0;
    entry->m_Text = text;
    entry->m_Length = (uint16_t)new_length;
}

// Gives the slot state_index its own copy of source's text; false when out of memory.
static bool CopyToSlot(qeHashReverseContext* context, uint32_t state_index, uint32_t source_index)
{
    QE_ASSERT(state_index != 0);
    const qeHashReverseEntry* source = &context->m_Buffers[source_index];
    qeHashReverseEntry* target = &context->m_Buffers[state_index];
    if (source->m_Text == 0)
        return true;
    char* text = (char*)malloc(((size_t)source->m_Length + 16) & ~(size_t)15);
    if (text == 0)
        return false;
    memcpy(text, source->m_Text, source->m_Length);
    text[source->m_Length] = 0;
    target->m_Text = text;
    target->m_Length = source->m_Length;
    return true;
}

static void UpdateReverse(uint32_t* reverse_slot, uint32_t size, const void* buffer, uint32_t length)
{
    if (*reverse_slot == 0)
        return;
    qeHashReverseContext* context = GetContext();
    ContextLock lock(context);
    if (lock.Held() && IsEnabled() && size <= MAX_REVERSE_LENGTH)
    {
        if (IsValidSlot(context, *reverse_slot))
            AppendToSlot(context, reverse_slot, buffer, length);
        else
            *reverse_slot = 0;
        return;
    }
    DropSlot(context, reverse_slot);
}

template <typename KEY>
static void FinalReverse(qeHashTable<KEY, qeHashReverseEntry>* table, uint32_t* reverse_slot, uint32_t size, KEY hash)
{
    if (*reverse_slot == 0)
        return;
    qeHashReverseContext* context = GetContext();
    ContextLock lock(context);
    if (lock.Held() && IsEnabled() && size <= MAX_REVERSE_LENGTH && IsValidSlot(context, *reverse_slot))
    {
        qeHashReverseEntry* slot = &context->m_Buffers[*reverse_slot];
        if (table->Get(hash) == 0)
        {
            // Nothing fed: record the empty text as the one-shot form does.
            if (slot->m_Text == 0)
                slot->m_Text = (char*)calloc(1, 1);
            if (slot->m_Text != 0)
            {
                GrowIfFull(table);
                qeHashReverseEntry entry = { slot->m_Text, slot->m_Length, 0 };
                table->Put(hash, entry);
                slot->m_Text = 0; // the table owns it now
            }
        }
        GiveSlotBack(context, *reverse_slot);
        *reverse_slot = 0;
        return;
    }
    DropSlot(context, reverse_slot);
}

static uint32_t InitReverse()
{
    qeHashReverseContext* context = GetContext();
    if (!IsEnabled())
        return 0;
    ContextLock lock(context);
    if (!lock.Held() || !IsEnabled())
        return 0;
    return TakeSlot(context);
}

static uint32_t CloneReverse(uint32_t source_slot, bool reverse)
{
    if (source_slot == 0 || !reverse)
        return 0;
    qeHashReverseContext* context = GetContext();
    if (!IsEnabled())
        return 0;
    ContextLock lock(context);
    if (!lock.Held() || !IsEnabled() || !IsValidSlot(context, source_slot))
        return 0;
    uint32_t slot = TakeSlot(context);
    if (!CopyToSlot(context, slot, source_slot))
    {
        GiveSlotBack(context, slot);
        return 0;
    }
    return slot;
}

// ---------------------------------------------------------------------------
// Context teardown at exit

static void DestroyContext()
{
    qeHashReverseContext* context = GetContext();
    qeHashEnableReverseHash(false);

    qeMutex::Mutex mutex = context->m_Mutex;
    qeMutex::Lock(mutex);
    for (uint32_t i = 0; i < context->m_Buffers.Size(); ++i)
        free(context->m_Buffers[i].m_Text);
    {
        qeHashTable<uint32_t, qeHashReverseEntry> empty32;
        context->m_Reverse32.Swap(empty32);
        qeHashTable<uint64_t, qeHashReverseEntry> empty64;
        context->m_Reverse64.Swap(empty64);
        qeArray<qeHashReverseEntry> empty_buffers;
        context->m_Buffers.Swap(empty_buffers);
        qeIndexPool<uint32_t> empty_slots;
        context->m_Slots.Swap(empty_slots);
    }
    context->m_Mutex = 0;
    qeMutex::Unlock(mutex);
    qeMutex::Destroy(mutex);
}

// ---------------------------------------------------------------------------
// Width-generic bodies of the exported functions. KEY and WORD are uint32_t or
// uint64_t; STATE is qeHashState32 or qeHashState64.

static qeHashTable<uint32_t, qeHashReverseEntry>* ReverseTable(qeHashReverseContext* context, uint32_t)
{
    return &context->m_Reverse32;
}

static qeHashTable<uint64_t, qeHashReverseEntry>* ReverseTable(qeHashReverseContext* context, uint64_t)
{
    return &context->m_Reverse64;
}

template <typename KEY>
static inline __attribute__((always_inline)) KEY HashAndRecord(const void* buffer, uint32_t length)
{
    KEY hash = Hash<KEY>(buffer, length);
    if (IsEnabled() && length <= MAX_REVERSE_LENGTH)
    {
        qeHashReverseContext* context = GetContext();
        RecordText(context, ReverseTable(context, hash), hash, buffer, length);
    }
    return hash;
}

template <typename STATE>
static void InitState(STATE* state, bool reverse)
{
    memset(state, 0, sizeof(*state));
    if (reverse)
        state->m_ReverseSlot = InitReverse();
}

template <typename STATE>
static void UpdateState(STATE* state, const void* buffer, uint32_t length)
{
    typedef decltype(STATE::m_Hash) WORD;
    const uint32_t word_size = sizeof(WORD);
    const uint8_t* data = (const uint8_t*)buffer;
    uint32_t remaining = length;
    state->m_Size += length;

    while (remaining > 0 && (state->m_TailCount != 0 || remaining < word_size))
    {
        state->m_Tail |= (WORD)*data++ << (8 * state->m_TailCount);
        --remaining;
        if (++state->m_TailCount == word_size)
        {
            Mix(state->m_Hash, state->m_Tail);
            state->m_Tail = 0;
            state->m_TailCount = 0;
        }
    }
    WORD h = state->m_Hash;
    while (remaining >= word_size)
    {
        WORD k;
        memcpy(&k, data, word_size);
        Mix(h, k);
        data += word_size;
        remaining -= word_size;
    }
    state->m_Hash = h;
    while (remaining > 0)
    {
        state->m_Tail |= (WORD)*data++ << (8 * state->m_TailCount);
        ++state->m_TailCount;
        --remaining;
    }

    UpdateReverse(&state->m_ReverseSlot, state->m_Size, buffer, length);
}

template <typename STATE>
static decltype(STATE::m_Hash) FinalState(STATE* state)
{
    typedef decltype(STATE::m_Hash) WORD;
    state->m_Hash = Finish(state->m_Hash, state->m_Tail, (WORD)state->m_Size);
    FinalReverse(ReverseTable(GetContext(), state->m_Hash), &state->m_ReverseSlot, state->m_Size, state->m_Hash);
    return state->m_Hash;
}

template <typename STATE>
static void CloneState(STATE* dst, const STATE* src, bool reverse)
{
    uint32_t source_slot = src->m_ReverseSlot;
    memcpy(dst, src, sizeof(*dst));
    dst->m_ReverseSlot = CloneReverse(source_slot, reverse);
}

template <typename STATE>
static void ReleaseState(STATE* state)
{
    if (state->m_ReverseSlot != 0)
        DropSlot(GetContext(), &state->m_ReverseSlot);
}

template <typename KEY>
static const char* Reverse(KEY hash, uint32_t* length)
{
    qeHashReverseContext* context = GetContext();
    if (!IsEnabled())
        return 0;
    ContextLock lock(context);
    if (!lock.Held() || !IsEnabled())
        return 0;
    const qeHashReverseEntry* entry = ReverseTable(context, hash)->Get(hash);
    if (entry == 0)
        return 0;
    if (length)
        *length = entry->m_Length;
    return entry->m_Text;
}

// A copy of the recorded text from the allocator, or null when there is none
// (length, when given, is set whenever a text is recorded).
//
// The allocator is the caller's code and may itself hash with recording on:
// that can grow the table (moving the entry) or erase the hash (freeing the
// text). So the text is copied to the stack under the lock and the allocator
// runs only after the lock is released. Recorded texts never exceed
// MAX_REVERSE_LENGTH bytes, so the local copy always fits.
template <typename KEY>
static char* CopyRecorded(qeAllocator* allocator, KEY hash, uint32_t* length)
{
    qeHashReverseContext* context = GetContext();
    if (!IsEnabled())
        return 0;
    char text[MAX_REVERSE_LENGTH + 1];
    uint32_t text_length = 0;
    {
        ContextLock lock(context);
        if (!lock.Held() || !IsEnabled())
            return 0;
        const qeHashReverseEntry* entry = ReverseTable(context, hash)->Get(hash);
        if (entry == 0 || entry->m_Text == 0)
            return 0;
        QE_ASSERT(entry->m_Length <= MAX_REVERSE_LENGTH);
        text_length = entry->m_Length;
        memcpy(text, entry->m_Text, text_length);
    }
    if (length)
        *length = text_length;
    char* copy = (char*)qeMemory::AllocatorAlloc(allocator, (size_t)text_length + 1);
    if (copy == 0)
        return 0;
    memcpy(copy, text, text_length);
    copy[text_length] = 0;
    return copy;
}

template <typename KEY>
static void ReverseErase(KEY hash)
{
    qeHashReverseContext* context = GetContext();
    if (!IsEnabled())
        return;
    ContextLock lock(context);
    if (!lock.Held() || !IsEnabled())
        return;
    qeHashTable<KEY, qeHashReverseEntry>* table = ReverseTable(context, hash);
    qeHashReverseEntry* entry = table->Get(hash);
    if (entry == 0)
        return;
    free(entry->m_Text);
    table->Erase(hash);
}

// ---------------------------------------------------------------------------
// Exported interface

extern "C" {

QE_HASH_EXPORT uint32_t qeHashBuffer32(const void* buffer, uint32_t length)
{
    return HashAndRecord<uint32_t>(buffer, length);
}

QE_HASH_EXPORT uint32_t qeHashString32(const char* text)
{
    return qeHashBuffer32(text, (uint32_t)strlen(text));
}

QE_HASH_EXPORT uint64_t qeHashBuffer64(const void* buffer, uint32_t length)
{
    return HashAndRecord<uint64_t>(buffer, length);
}

QE_HASH_EXPORT uint64_t qeHashString64(const char* text)
{
    return qeHashBuffer64(text, (uint32_t)strlen(text));
}

QE_HASH_EXPORT uint32_t qeHashBufferNoReverse32(const void* buffer, uint32_t length)
{
    return Hash<uint32_t>(buffer, length);
}

QE_HASH_EXPORT uint64_t qeHashBufferNoReverse64(const void* buffer, uint32_t length)
{
    return Hash<uint64_t>(buffer, length);
}

QE_HASH_EXPORT void qeHashInit32(qeHashState32* state, bool reverse) { InitState(state, reverse); }
QE_HASH_EXPORT void qeHashUpdateBuffer32(qeHashState32* state, const void* buffer, uint32_t length) { UpdateState(state, buffer, length); }
QE_HASH_EXPORT uint32_t qeHashFinal32(qeHashState32* state) { return FinalState(state); }
QE_HASH_EXPORT void qeHashClone32(qeHashState32* dst, const qeHashState32* src, bool reverse) { CloneState(dst, src, reverse); }
QE_HASH_EXPORT void qeHashRelease32(qeHashState32* state) { ReleaseState(state); }

QE_HASH_EXPORT void qeHashInit64(qeHashState64* state, bool reverse) { InitState(state, reverse); }
QE_HASH_EXPORT void qeHashUpdateBuffer64(qeHashState64* state, const void* buffer, uint32_t length) { UpdateState(state, buffer, length); }
QE_HASH_EXPORT uint64_t qeHashFinal64(qeHashState64* state) { return FinalState(state); }
QE_HASH_EXPORT void qeHashClone64(qeHashState64* dst, const qeHashState64* src, bool reverse) { CloneState(dst, src, reverse); }
QE_HASH_EXPORT void qeHashRelease64(qeHashState64* state) { ReleaseState(state); }

QE_HASH_EXPORT void qeHashEnableReverseHash(bool enable)
{
    qeHashReverseContext* context = GetContext();
    ContextLock lock(context);
    if (!lock.Held() || IsEnabled() == enable)
        return;
    g_ReverseEnabled.store(enable, std::memory_order_relaxed);
    if (enable)
    {
        GrowIfFull(&context->m_Reverse32);
        GrowIfFull(&context->m_Reverse64);
        context->m_Reverse32.Clear();
        context->m_Reverse64.Clear();
        if (context->m_Slots.Capacity() == 0)
        {
            context->m_Buffers.SetCapacity(INITIAL_SLOT_CAPACITY);
            context->m_Buffers.SetSize(INITIAL_SLOT_CAPACITY);
            memset(context->m_Buffers.Begin(), 0, sizeof(qeHashReverseEntry) * INITIAL_SLOT_CAPACITY);
            context->m_Slots.SetCapacity(INITIAL_SLOT_CAPACITY);
            uint32_t invalid_slot = context->m_Slots.Pop();
            QE_ASSERT(invalid_slot == 0);
        }
    }
    else
    {
        FreeAndClear(&context->m_Reverse32);
        FreeAndClear(&context->m_Reverse64);
    }
}

QE_HASH_EXPORT const char* qeHashReverse32(uint32_t hash, uint32_t* length)
{
    return Reverse(hash, length);
}

QE_HASH_EXPORT const char* qeHashReverse64(uint64_t hash, uint32_t* length)
{
    return Reverse(hash, length);
}

QE_HASH_EXPORT const char* qeHashReverseSafe32(uint32_t hash)
{
    const char* text = qeHashReverse32(hash, 0);
    return text ? text : "<unknown>";
}

QE_HASH_EXPORT const char* qeHashReverseSafe64(uint64_t hash)
{
    const char* text = qeHashReverse64(hash, 0);
    return text ? text : "<unknown>";
}

QE_HASH_EXPORT const char* qeHashReverseSafe32Alloc(qeAllocator* allocator, uint32_t hash)
{
    char* copy = CopyRecorded(allocator, hash, 0);
    if (copy)
        return copy;
    const size_t size = 21; // "<unknown:" + 10 digits + ">" + NUL
    char* text = (char*)qeMemory::AllocatorAlloc(allocator, size);
    if (text == 0)
        return "<unknown>";
    qeFormatString(text, size, "<unknown:%u>", hash);
    return text;
}

QE_HASH_EXPORT const char* qeHashReverseSafe64Alloc(qeAllocator* allocator, uint64_t hash)
{
    char* copy = CopyRecorded(allocator, hash, 0);
    if (copy)
        return copy;
    const size_t size = 31; // "<unknown:" + 20 digits + ">" + NUL
    char* text = (char*)qeMemory::AllocatorAlloc(allocator, size);
    if (text == 0)
        return "<unknown>";
    qeFormatString(text, size, "<unknown:%llu>", (unsigned long long)hash);
    return text;
}

QE_HASH_EXPORT void qeHashReverseErase32(uint32_t hash)
{
    ReverseErase(hash);
}

QE_HASH_EXPORT void qeHashReverseErase64(uint64_t hash)
{
    ReverseErase(hash);
}

} // extern "C"

QE_HASH_EXPORT const void* qeHashReverse32Alloc(qeAllocator* allocator, uint32_t hash, uint32_t* length)
{
    return CopyRecorded(allocator, hash, length);
}

QE_HASH_EXPORT const void* qeHashReverse64Alloc(qeAllocator* allocator, uint64_t hash, uint32_t* length)
{
    return CopyRecorded(allocator, hash, length);
}

const char* qeHashReverseOrHex64(uint64_t hash, char (&hex)[17])
{
    const char* text = qeHashReverse64(hash, 0);
    if (text)
        return text;
    qeFormatString(hex, sizeof(hex), "%016llx", (unsigned long long)hash);
    return hex;
}
