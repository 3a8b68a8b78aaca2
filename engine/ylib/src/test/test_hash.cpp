/*
 * Checks the 32-bit and 64-bit hash functions and the optional reverse tables that map a hash back
 * to its text. One part compares one-shot hashing with incremental states: init, any number of
 * updates, then final. The other part switches recording on and follows a text from a state's slot
 * into the table, through lookup, copying and erasing. Recording and its tables belong to the
 * whole process, so a fixture switches them on before each of those tests and off afterwards.
 */
#include <gtest/gtest.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/memory.h>

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <thread>
#include <vector>

namespace
{
    // Feeds the text to one state in pieces. The cuts are ascending offsets: "abc" with {1} is
    // hashed as "a" and then "bc". Equal neighbours give an empty piece, which must change
    // nothing. A cut lower than the one before would make the unsigned difference wrap to a huge
    // length.
    uint32_t Incremental32(const std::string& text, const std::vector<size_t>& cuts, bool reverse)
    {
        qeHashState32 state;
        qeHashInit32(&state, reverse);
        size_t start = 0;
        for (size_t cut : cuts)
        {
            qeHashUpdateBuffer32(&state, text.data() + start, (uint32_t)(cut - start));
            start = cut;
        }
        qeHashUpdateBuffer32(&state, text.data() + start, (uint32_t)(text.size() - start));
        uint32_t hash = qeHashFinal32(&state);
        // Final also leaves its result in the state and must have given up the slot, 0 meaning
        // that none is held.
        EXPECT_EQ(hash, state.m_Hash);
        EXPECT_EQ(0u, state.m_ReverseSlot);
        return hash;
    }

    // The 64-bit twin of Incremental32, with the same rules for the cuts.
    uint64_t Incremental64(const std::string& text, const std::vector<size_t>& cuts, bool reverse)
    {
        qeHashState64 state;
        qeHashInit64(&state, reverse);
        size_t start = 0;
        for (size_t cut : cuts)
        {
            qeHashUpdateBuffer64(&state, text.data() + start, (uint32_t)(cut - start));
            start = cut;
        }
        qeHashUpdateBuffer64(&state, text.data() + start, (uint32_t)(text.size() - start));
        uint64_t hash = qeHashFinal64(&state);
        EXPECT_EQ(hash, state.m_Hash);
        EXPECT_EQ(0u, state.m_ReverseSlot);
        return hash;
    }

    // Lowercase letters in steps of seven: a, h, o, v, c and so on. 7 and 26 share no factor, so
    // all 26 letters appear before the pattern repeats, and a byte dropped or moved between
    // neighbours changes the text.
    std::string Pattern(size_t length)
    {
        std::string s;
        for (size_t i = 0; i < length; ++i)
            s += (char)('a' + (i * 7) % 26);
        return s;
    }
}

TEST(Hash, KnownValues)
{
    struct Case
    {
        const char* m_Text;
        uint32_t    m_Hash32;
        uint64_t    m_Hash64;
    };
    // The values are fixed because stored hashes depend on them: a change to the algorithm must
    // fail here even if all forms still agree with one another.
    const Case cases[] = {
        {"",    0,          0},
        {"abc", 0x11589f67, 0xa6a0c9c608477507ull},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Text);
        uint32_t n = (uint32_t)strlen(c.m_Text);
        // The string, buffer and unrecorded forms and the incremental state must give one value
        // for the same bytes.
        EXPECT_EQ(c.m_Hash32, qeHashString32(c.m_Text));
        EXPECT_EQ(c.m_Hash32, qeHashBuffer32(c.m_Text, n));
        EXPECT_EQ(c.m_Hash32, qeHashBufferNoReverse32(c.m_Text, n));
        EXPECT_EQ(c.m_Hash64, qeHashString64(c.m_Text));
        EXPECT_EQ(c.m_Hash64, qeHashBuffer64(c.m_Text, n));
        EXPECT_EQ(c.m_Hash64, qeHashBufferNoReverse64(c.m_Text, n));
        EXPECT_EQ(c.m_Hash32, Incremental32(c.m_Text, {}, false));
        EXPECT_EQ(c.m_Hash64, Incremental64(c.m_Text, {}, false));
    }
    // The cut leaves a partial block after the first update, so the state has to carry that byte
    // over to the next.
    EXPECT_EQ(0x11589f67u, Incremental32("abc", {1}, false));
    EXPECT_EQ(0xa6a0c9c608477507ull, Incremental64("abc", {1}, false));
}

// Every way of cutting a text into three pieces gives the one-shot hash; the
// lengths cover every tail size of both block widths.
TEST(Hash, IncrementalEqualsOneShotForAllSplits)
{
    for (size_t length : {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 23, 33})
    {
        std::string text = Pattern(length);
        uint32_t expected32 = qeHashBufferNoReverse32(text.data(), (uint32_t)length);
        uint64_t expected64 = qeHashBufferNoReverse64(text.data(), (uint32_t)length);
        for (size_t i = 0; i <= length; ++i)
        {
            // Starting j at i keeps the cuts ascending and includes an empty middle piece. Length
            // 33 alone gives 595 pairs.
            for (size_t j = i; j <= length; ++j)
            {
                ASSERT_EQ(expected32, Incremental32(text, {i, j}, false)) << length << " " << i << " " << j;
                ASSERT_EQ(expected64, Incremental64(text, {i, j}, false)) << length << " " << i << " " << j;
            }
        }
        // One byte per update, so a block is only ever completed from carried bytes. Lengths 0 and
        // 1 have no inner cuts and use a single update.
        std::vector<size_t> every_byte;
        for (size_t i = 1; i < length; ++i)
            every_byte.push_back(i);
        EXPECT_EQ(expected32, Incremental32(text, every_byte, false));
        EXPECT_EQ(expected64, Incremental64(text, every_byte, false));
    }
    // Different texts of one length differ (a cheap guard against ignoring bytes).
    EXPECT_NE(qeHashString64("abcdefgh1"), qeHashString64("abcdefgh2"));
    // The texts differ only in the byte after the first 4, or after the first 8 in the line above,
    // so a hash that skipped the tail would be caught.
    EXPECT_NE(qeHashString32("abcd1"), qeHashString32("abcd2"));
    EXPECT_NE(qeHashString64("a"), qeHashString64("b"));
}

// Native extensions find the family in the executable by name.
TEST(Hash, FamilyIsExported)
{
    // Most names are plain C symbols. The last two are C++ names that spell out parameter types,
    // with j for a 32-bit and m for a 64-bit unsigned value, so changing a parameter's type
    // changes the symbol and breaks whoever looks it up.
    const char* names[] = {
        "qeHashBuffer32", "qeHashString32", "qeHashBuffer64", "qeHashString64",
        "qeHashBufferNoReverse32", "qeHashBufferNoReverse64",
        "qeHashInit32", "qeHashUpdateBuffer32", "qeHashFinal32", "qeHashClone32", "qeHashRelease32",
        "qeHashInit64", "qeHashUpdateBuffer64", "qeHashFinal64", "qeHashClone64", "qeHashRelease64",
        "qeHashEnableReverseHash", "qeHashReverse32", "qeHashReverse64",
        "qeHashReverseSafe32", "qeHashReverseSafe64", "qeHashReverseSafe32Alloc", "qeHashReverseSafe64Alloc",
        "qeHashReverseErase32", "qeHashReverseErase64",
        // The two that take a qeAllocator keep their parameter types in the name.
        "_Z20qeHashReverse32AllocP11qeAllocatorjPj", "_Z20qeHashReverse64AllocP11qeAllocatormPj",
    };
    for (const char* name : names)
        EXPECT_NE(nullptr, dlsym(RTLD_DEFAULT, name)) << name;

    typedef uint64_t (*HashString64Fn)(const char*);
    // Calling through the found address shows that the symbol is the working function and not just
    // a name that exists.
    HashString64Fn fn = (HashString64Fn)dlsym(RTLD_DEFAULT, "qeHashString64");
    ASSERT_NE(nullptr, fn);
    EXPECT_EQ(0xa6a0c9c608477507ull, fn("abc"));
}

TEST(Hash, RecordingOffGivesUnknownForms)
{
    // Set explicitly, so the result does not depend on which tests ran before.
    qeHashEnableReverseHash(false);
    uint64_t h64 = qeHashString64("not recorded");
    uint32_t h32 = qeHashString32("not recorded");
    EXPECT_EQ(nullptr, qeHashReverse64(h64, nullptr));
    EXPECT_EQ(nullptr, qeHashReverse32(h32, nullptr));
    EXPECT_STREQ("<unknown>", qeHashReverseSafe64(h64));
    EXPECT_STREQ("<unknown>", qeHashReverseSafe32(h32));

    char buffer[256];
    qeAllocator allocator;
    // Linear allocation takes its memory from the local buffer, so the strings below need no
    // freeing.
    qeMemory::InitLinearAllocator(&allocator, sizeof(buffer), buffer);
    // With an allocator the unknown form carries the hash in decimal. The largest values below
    // check that the text has room for all 20 digits of a 64-bit number.
    EXPECT_STREQ("<unknown:42>", qeHashReverseSafe64Alloc(&allocator, 42));
    EXPECT_STREQ("<unknown:42>", qeHashReverseSafe32Alloc(&allocator, 42));
    EXPECT_STREQ("<unknown:18446744073709551615>", qeHashReverseSafe64Alloc(&allocator, ~0ull));
    EXPECT_STREQ("<unknown:4294967295>", qeHashReverseSafe32Alloc(&allocator, ~0u));
    uint32_t length = 77;
    EXPECT_EQ(nullptr, qeHashReverse64Alloc(&allocator, h64, &length));
    EXPECT_EQ(nullptr, qeHashReverse32Alloc(&allocator, h32, &length));
    // A failed lookup leaves the caller's length untouched, so the 77 set above is still there.
    EXPECT_EQ(77u, length);

    // Not even room for the unknown form: the static text.
    char tiny[8];
    qeMemory::InitLinearAllocator(&allocator, sizeof(tiny), tiny);
    EXPECT_STREQ("<unknown>", qeHashReverseSafe64Alloc(&allocator, 42));

    qeHashState64 state;
    qeHashInit64(&state, true);
    // Asking for reverse has no effect while recording is off: the state gets no slot.
    EXPECT_EQ(0u, state.m_ReverseSlot);
}

// Recording is process-wide: every test switches it on and restores it off.
class HashReverse : public ::testing::Test
{
protected:
    void SetUp() override    { qeHashEnableReverseHash(true); }
    void TearDown() override { qeHashEnableReverseHash(false); }
};

TEST_F(HashReverse, RecordsLooksUpAndErases)
{
    uint64_t h64 = qeHashString64("/main/main.collectionc");
    uint32_t h32 = qeHashString32("material_tag");
    uint32_t length = 0;
    EXPECT_STREQ("/main/main.collectionc", qeHashReverse64(h64, &length));
    // The length leaves out the closing zero byte.
    EXPECT_EQ(22u, length);
    EXPECT_STREQ("material_tag", qeHashReverse32(h32, &length));
    EXPECT_EQ(12u, length);
    EXPECT_STREQ("/main/main.collectionc", qeHashReverseSafe64(h64));
    EXPECT_STREQ("material_tag", qeHashReverseSafe32(h32));
    // The widths keep separate tables.
    EXPECT_EQ(nullptr, qeHashReverse32((uint32_t)h64, nullptr));

    // Recording the same text again keeps the one entry.
    const char* first = qeHashReverse64(h64, nullptr);
    qeHashBuffer64("/main/main.collectionc", 22);
    // The same pointer, not just equal text: a repeated recording neither replaces nor moves the
    // entry.
    EXPECT_EQ(first, qeHashReverse64(h64, nullptr));

    qeHashReverseErase64(h64);
    qeHashReverseErase32(h32);
    qeHashReverseErase64(h64); // unknown hashes are ignored
    // Null means not recorded, while the safe form gives a fixed text that can be printed without
    // a check.
    EXPECT_EQ(nullptr, qeHashReverse64(h64, nullptr));
    EXPECT_STREQ("<unknown>", qeHashReverseSafe32(h32));

    qeHashString64("/main/main.collectionc");
    EXPECT_STREQ("/main/main.collectionc", qeHashReverse64(h64, nullptr));

    // Texts are recorded byte for byte, including the empty one.
    EXPECT_STREQ("", qeHashReverse64(qeHashString64(""), nullptr));
    // The zero byte in the middle shows that the length comes from the record and not from a
    // string scan, which would stop at 1. For the same reason the bytes are compared with memcmp.
    const char with_nul[] = {'a', 0, 'b'};
    uint64_t h = qeHashBuffer64(with_nul, 3);
    ASSERT_NE(nullptr, qeHashReverse64(h, &length));
    EXPECT_EQ(3u, length);
    EXPECT_EQ(0, memcmp(with_nul, qeHashReverse64(h, nullptr), 3));
}

TEST_F(HashReverse, OnlyTextsUpTo1024BytesAreRecorded)
{
    struct Case
    {
        size_t m_Length;
        bool   m_Recorded;
    };
    // 1024 is the last size that is kept. Longer texts still hash normally and are only left out
    // of the table.
    const Case cases[] = {{1023, true}, {1024, true}, {1025, false}, {5000, false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Length);
        std::string text = Pattern(c.m_Length) + std::to_string(c.m_Length);
        text.resize(c.m_Length);
        uint64_t h64 = qeHashBuffer64(text.data(), (uint32_t)text.size());
        uint32_t h32 = qeHashBuffer32(text.data(), (uint32_t)text.size());
        EXPECT_EQ(c.m_Recorded, qeHashReverse64(h64, nullptr) != nullptr);
        EXPECT_EQ(c.m_Recorded, qeHashReverse32(h32, nullptr) != nullptr);

        // The same through incremental states fed in pieces of 100 bytes.
        std::string other = text;
        // Pattern never produces a capital letter, so this text can't already be in the table from
        // the one-shot calls above. Otherwise the lookups below would succeed even if the
        // incremental state recorded nothing.
        other[0] = 'Z';
        std::vector<size_t> cuts;
        // For 1025 bytes the cuts run from 100 to 1000 and the last piece has 25 bytes, so the
        // limit is crossed by the running total and not by one large update.
        for (size_t cut = 100; cut < other.size(); cut += 100)
            cuts.push_back(cut);
        uint64_t i64 = Incremental64(other, cuts, true);
        uint32_t i32 = Incremental32(other, cuts, true);
        // Uses the form that does not record, so the lookup that follows depends on the
        // incremental state alone.
        EXPECT_EQ(qeHashBufferNoReverse64(other.data(), (uint32_t)other.size()), i64);
        const char* recorded = qeHashReverse64(i64, nullptr);
        EXPECT_EQ(c.m_Recorded, recorded != nullptr);
        if (recorded)
        {
            EXPECT_EQ(other, std::string(recorded));
        }
        EXPECT_EQ(c.m_Recorded, qeHashReverse32(i32, nullptr) != nullptr);
    }

    // A state whose total passes 1024 bytes gives its slot up at once.
    std::string text = Pattern(1025);
    qeHashState64 state;
    qeHashInit64(&state, true);
    EXPECT_NE(0u, state.m_ReverseSlot);
    qeHashUpdateBuffer64(&state, text.data(), 1024);
    // Exactly 1024 bytes still fit. One more byte drops the slot during the update, without
    // waiting for final.
    EXPECT_NE(0u, state.m_ReverseSlot);
    qeHashUpdateBuffer64(&state, text.data() + 1024, 1);
    EXPECT_EQ(0u, state.m_ReverseSlot);
    // The state still hashes after losing its slot, but final then has no text to record.
    EXPECT_EQ(nullptr, qeHashReverse64(qeHashFinal64(&state), nullptr));
}

TEST_F(HashReverse, IncrementalStatesRecordTheirText)
{
    EXPECT_EQ(0xa6a0c9c608477507ull, Incremental64("abc", {1}, true));
    EXPECT_EQ(0x11589f67u, Incremental32("abc", {1}, true));
    EXPECT_STREQ("abc", qeHashReverse64(0xa6a0c9c608477507ull, nullptr));
    EXPECT_STREQ("abc", qeHashReverse32(0x11589f67u, nullptr));

    // Without reverse requested nothing is recorded.
    uint64_t h = Incremental64("no reverse", {2}, false);
    EXPECT_EQ(nullptr, qeHashReverse64(h, nullptr));

    // A state that is released records nothing.
    qeHashState32 released;
    qeHashInit32(&released, true);
    qeHashUpdateBuffer32(&released, "dropped", 7);
    qeHashRelease32(&released);
    EXPECT_EQ(0u, released.m_ReverseSlot);
    // Release gives up only the pending text; final may still be called and simply records
    // nothing.
    EXPECT_EQ(nullptr, qeHashReverse32(qeHashFinal32(&released), nullptr));
    qeHashRelease32(&released); // nothing left to release
}

TEST_F(HashReverse, CloneCopiesThePendingText)
{
    struct Case
    {
        bool m_Reverse;
    };
    // Each round uses its own prefix because recorded texts stay until the fixture switches off.
    // With a shared prefix, the text ending in "second" from the first round would still be found
    // in the round that expects null.
    for (Case c : {Case{true}, Case{false}})
    {
        SCOPED_TRACE(c.m_Reverse);
        std::string prefix = c.m_Reverse ? "clone/with/" : "clone/without/";
        qeHashState64 a;
        qeHashInit64(&a, true);
        qeHashUpdateBuffer64(&a, prefix.data(), (uint32_t)prefix.size());
        qeHashState64 b;
        // The last argument decides whether the copy gets a slot. The hash progress is copied
        // either way, so both states can go on independently.
        qeHashClone64(&b, &a, c.m_Reverse);
        EXPECT_EQ(a.m_Hash, b.m_Hash);
        EXPECT_EQ(a.m_Size, b.m_Size);
        if (c.m_Reverse)
        {
            EXPECT_NE(0u, b.m_ReverseSlot);
            // Two states on one slot would append "first" and "second" to the same text.
            EXPECT_NE(a.m_ReverseSlot, b.m_ReverseSlot);
        }
        else
        {
            EXPECT_EQ(0u, b.m_ReverseSlot);
        }
        qeHashUpdateBuffer64(&a, "first", 5);
        qeHashUpdateBuffer64(&b, "second", 6);
        uint64_t ha = qeHashFinal64(&a);
        uint64_t hb = qeHashFinal64(&b);
        // Feeding one state must not disturb the other, so each result is compared with a one-shot
        // hash of its own full text.
        EXPECT_EQ(qeHashBufferNoReverse64((prefix + "first").data(), (uint32_t)prefix.size() + 5), ha);
        EXPECT_EQ(qeHashBufferNoReverse64((prefix + "second").data(), (uint32_t)prefix.size() + 6), hb);
        EXPECT_STREQ((prefix + "first").c_str(), qeHashReverse64(ha, nullptr));
        if (c.m_Reverse)
            EXPECT_STREQ((prefix + "second").c_str(), qeHashReverse64(hb, nullptr));
        else
            EXPECT_EQ(nullptr, qeHashReverse64(hb, nullptr));
    }

    qeHashState32 a;
    qeHashInit32(&a, true);
    qeHashUpdateBuffer32(&a, "ab", 2);
    qeHashState32 b;
    qeHashClone32(&b, &a, true);
    qeHashUpdateBuffer32(&b, "c", 1);
    EXPECT_STREQ("abc", qeHashReverse32(qeHashFinal32(&b), nullptr));
    // This state is never finished, so releasing it is what returns its slot.
    qeHashRelease32(&a);
}

// More live states than the first 512 slots: the slot pool grows.
TEST_F(HashReverse, SlotsGrowBeyondTheFirstBatch)
{
    // All 700 states are alive at once, which no pool of 512 slots could hold.
    const size_t count = 700;
    std::vector<qeHashState64> states(count);
    for (size_t i = 0; i < count; ++i)
    {
        qeHashInit64(&states[i], true);
        ASSERT_NE(0u, states[i].m_ReverseSlot);
        if (i > 0)
        {
            ASSERT_NE(states[i - 1].m_ReverseSlot, states[i].m_ReverseSlot);
        }
        std::string text = "slot/" + std::to_string(i);
        qeHashUpdateBuffer64(&states[i], text.data(), (uint32_t)text.size());
    }
    // Finishing starts only after every slot has been handed out, so texts written before the pool
    // grew must have survived the growth. A slot shared by two states would also show here as a
    // wrong text.
    for (size_t i = 0; i < count; ++i)
    {
        uint64_t h = qeHashFinal64(&states[i]);
        EXPECT_STREQ(("slot/" + std::to_string(i)).c_str(), qeHashReverse64(h, nullptr));
    }
}

TEST_F(HashReverse, SwitchingOffAndOnEmptiesTheTables)
{
    uint64_t h64 = qeHashString64("forgotten");
    uint32_t h32 = qeHashString32("forgotten");
    ASSERT_NE(nullptr, qeHashReverse64(h64, nullptr));

    // Left unfinished on purpose, so that it holds a slot while recording is switched off.
    qeHashState64 pending;
    qeHashInit64(&pending, true);
    qeHashUpdateBuffer64(&pending, "pend", 4);

    qeHashEnableReverseHash(false);
    EXPECT_EQ(nullptr, qeHashReverse64(h64, nullptr));
    // A state still holding a slot gives it back on its next update.
    qeHashUpdateBuffer64(&pending, "ing", 3);
    // The update goes on hashing and drops only the text, so the state can cross the switch in the
    // middle of its input.
    EXPECT_EQ(0u, pending.m_ReverseSlot);

    qeHashEnableReverseHash(true);
    // A second call with the same setting must not start the tables again or fail.
    qeHashEnableReverseHash(true); // no change
    EXPECT_EQ(nullptr, qeHashReverse64(h64, nullptr));
    EXPECT_EQ(nullptr, qeHashReverse32(h32, nullptr));
    // Recording is on again, but the state has no slot any more, so a partial text such as "pend"
    // can't end up under this hash.
    EXPECT_EQ(nullptr, qeHashReverse64(qeHashFinal64(&pending), nullptr));
    EXPECT_EQ(qeHashBufferNoReverse64("pending", 7), pending.m_Hash);

    qeHashString64("forgotten");
    // The tables are usable after the restart, not merely empty.
    EXPECT_STREQ("forgotten", qeHashReverse64(h64, nullptr));
}

TEST_F(HashReverse, AllocFormsCopyIntoTheCallersAllocator)
{
    uint64_t h64 = qeHashString64("go/sprite");
    uint32_t h32 = qeHashString32("go/sprite");
    // The budget is counted out: four copies of 10 bytes make 40, the unknown form takes 31, and
    // the 9 left are one too few for another copy.
    char buffer[80];
    qeAllocator allocator;
    qeMemory::InitLinearAllocator(&allocator, sizeof(buffer), buffer);

    const char* a = qeHashReverseSafe64Alloc(&allocator, h64);
    EXPECT_EQ(buffer, a);
    EXPECT_STREQ("go/sprite", a);
    const char* b = qeHashReverseSafe32Alloc(&allocator, h32);
    // "go/sprite" has 9 characters, and the closing zero byte makes 10.
    EXPECT_EQ(buffer + 10, b);
    EXPECT_STREQ("go/sprite", b);

    uint32_t length = 0;
    const char* c = (const char*)qeHashReverse64Alloc(&allocator, h64, &length);
    EXPECT_EQ(9u, length);
    EXPECT_STREQ("go/sprite", c);
    c = (const char*)qeHashReverse32Alloc(&allocator, h32, &length);
    EXPECT_STREQ("go/sprite", c);
    // All four copies are closely packed, so each took exactly 10 bytes.
    EXPECT_EQ(40u, allocator.m_Used);

    EXPECT_STREQ("<unknown:7>", qeHashReverseSafe64Alloc(&allocator, 7)); // 31 bytes
    // "<unknown:7>" needs only 12 bytes, yet 31 are taken: 9 for "<unknown:", 20 for the longest
    // 64-bit number, and one each for ">" and the zero byte.
    EXPECT_EQ(71u, allocator.m_Used);

    // 9 bytes left: neither the copy nor the unknown form fits.
    EXPECT_EQ(nullptr, qeHashReverse64Alloc(&allocator, h64, &length));
    // The hash is recorded this time, but a failed copy falls back to the static text in the same
    // way as a failed lookup.
    EXPECT_STREQ("<unknown>", qeHashReverseSafe64Alloc(&allocator, h64));

    // No allocator callback: the process heap.
    qeAllocator heap = {};
    // The length pointer may be null. The memory comes from malloc and belongs to the caller, who
    // has to free it.
    char* copy = (char*)qeHashReverse64Alloc(&heap, h64, nullptr);
    EXPECT_STREQ("go/sprite", copy);
    free(copy);
}

// An allocator is the caller's code and may hash with recording on while a
// copy is being made: erase the very text being copied, or record so many new
// texts that the table grows and moves its entries. The copy must not read
// the table after handing control to the allocator.
namespace
{
    // Each value picks one change that would leave a pointer into the table stale while the copy
    // is made.
    enum AllocatorMischief
    {
        MISCHIEF_ERASE,   // forgets the hash being copied
        MISCHIEF_GROW,    // records enough new texts to grow both tables
    };

    struct MischiefAllocator
    {
        AllocatorMischief m_Mischief;
        uint64_t          m_Hash64;
        uint32_t          m_Hash32;
        uint32_t          m_Calls;
    };

    // Runs inside the alloc call of the hash functions and calls back into them. They therefore
    // can't hold an ordinary lock while allocating, or this would never return.
    void* MischiefAlloc(size_t size, void* user_data)
    {
        MischiefAllocator* mischief = (MischiefAllocator*)user_data;
        ++mischief->m_Calls;
        if (mischief->m_Mischief == MISCHIEF_ERASE)
        {
            // Both widths are erased, so one allocator serves the 64-bit and the 32-bit forms.
            qeHashReverseErase64(mischief->m_Hash64);
            qeHashReverseErase32(mischief->m_Hash32);
        }
        else
        {
            // More new texts than one growth step adds: each table grows at least once.
            static uint32_t serial = 0;
            char text[32];
            // Counts from 0 to 0x4000 inclusive, which makes 16385 new texts per call.
            for (uint32_t i = 0; i <= 0x4000; ++i)
            {
                snprintf(text, sizeof(text), "mischief/%u", serial++);
                qeHashString64(text);
                qeHashString32(text);
            }
        }
        // From the heap, because the test frees each copy itself.
        return malloc(size);
    }
}

TEST_F(HashReverse, AllocFormsSurviveAnAllocatorThatHashes)
{
    enum Form { REVERSE64, REVERSE32, SAFE64, SAFE32 };
    for (AllocatorMischief what : {MISCHIEF_ERASE, MISCHIEF_GROW})
    {
        // The four forms that allocate are run separately under each kind of mischief.
        for (Form form : {REVERSE64, REVERSE32, SAFE64, SAFE32})
        {
            SCOPED_TRACE(testing::Message() << "mischief " << what << " form " << form);
            const char* name = "/level/boss.goc";
            // Hashing here records the name again for every round, which is needed because the
            // erasing round before it removed it.
            MischiefAllocator mischief = {what, qeHashString64(name), qeHashString32(name), 0};
            qeAllocator allocator = {};
            allocator.m_Alloc = MischiefAlloc;
            allocator.m_UserData = &mischief;

            uint32_t length = 0;
            const char* copy = 0;
            switch (form)
            {
                case REVERSE64: copy = (const char*)qeHashReverse64Alloc(&allocator, mischief.m_Hash64, &length); break;
                case REVERSE32: copy = (const char*)qeHashReverse32Alloc(&allocator, mischief.m_Hash32, &length); break;
                // The safe forms don't report a length, so it is set to the 15 characters of the
                // name and the shared check below holds for all forms.
                case SAFE64:    copy = qeHashReverseSafe64Alloc(&allocator, mischief.m_Hash64); length = 15; break;
                case SAFE32:    copy = qeHashReverseSafe32Alloc(&allocator, mischief.m_Hash32); length = 15; break;
            }
            // The text as recorded when the lookup ran.
            EXPECT_EQ(1u, mischief.m_Calls);
            // A single allocation also means that the size was settled before the allocator ran.
            // Length and text must match the name even though its entry may be gone or moved by
            // now.
            EXPECT_EQ(15u, length);
            EXPECT_STREQ(name, copy);
            free((void*)copy);
        }
    }
}

TEST_F(HashReverse, ThreadsRecordConcurrently)
{
    const int thread_count = 4;
    const int per_thread = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t)
    {
        // The thread number is captured by value because the loop changes it while earlier threads
        // are running.
        threads.emplace_back([t] {
            for (int i = 0; i < per_thread; ++i)
            {
                std::string text = "thread/" + std::to_string(t) + "/" + std::to_string(i);
                // Odd numbers go through the one-shot path and even ones through a state with a
                // slot, so the tables and the slot pool are both used by several threads at once.
                if (i % 2)
                    qeHashString64(text.c_str());
                else
                    Incremental64(text, {3}, true);
                // Looks up while other threads insert. The hash comes from the form that does not
                // record, so this adds only a read to the mix.
                qeHashReverseSafe64(qeHashBufferNoReverse64(text.data(), (uint32_t)text.size()));
            }
        });
    }
    // Joining first means that the checks below run with no other thread recording.
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < thread_count; ++t)
    {
        for (int i = 0; i < per_thread; ++i)
        {
            std::string text = "thread/" + std::to_string(t) + "/" + std::to_string(i);
            EXPECT_STREQ(text.c_str(), qeHashReverse64(qeHashString64(text.c_str()), nullptr));
        }
    }
}
