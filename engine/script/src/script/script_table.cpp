// Lua tables to table blobs and back.
//
// No function here holds heap memory while a Lua error can be raised, except
// the writer's visited-table stack, which is released explicitly before every
// error the writer raises itself; nothing the writer calls into Lua while
// holding it can raise.
#include <qesdk/script/script_table.h>
#include "script/script_table_private.h"

#include <stddef.h>
#include <string.h>

#include <qesdk/ylib/array.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/message.h>
#include <qesdk/ylib/vmath.h>
#include <qesdk/script/script_hash.h>
#include <qesdk/script/script_url.h>
#include <qesdk/script/script_vmath.h>

// Counts, keys and doubles are copied with memcpy and no byte swapping, and SizeHints looks for
// the number 1 as the bytes 1 0 0 0, so both sides depend on this order.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "table blobs are read and written in the machine's byte order");
// The first record starts right after the header, and padding is computed from offsets that
// include it. Another header size would move every field of the blobs already written.
static_assert(sizeof(qeScript::TableHeader) == 8, "the table header is 8 bytes");

namespace qeScript
{
    // Also the offset of the root record in both the size pass and the write, which is what gives
    // them the same padding.
    static const uint32_t HEADER_SIZE         = sizeof(TableHeader);
    // Version written unless a hash key turns up. The reader takes a 32-bit entry count from
    // version 4 on, a 16-bit one up to 3, variable-length number keys up to 2 and zero-terminated
    // strings in 1.
    static const uint32_t WRITER_VERSION      = 4;
    // Put into the header by the first hash key written. Hash values do not change the version,
    // only hash keys do.
    static const uint32_t WRITER_HASH_VERSION = 5;
    static const uint32_t VISITED_GROWTH      = 8;
    static const uint32_t MAX_ENTRIES         = 0xFFFFFFFFu;
    // The largest uint32_t, which a double holds exactly. Keys are compared with it before the
    // cast to uint32_t, because casting a larger double, or infinity, is undefined.
    static const double   MAX_KEY_MAGNITUDE   = 4294967295.0;
    // The longest text built in it is "{4294967295|", 13 bytes with the final zero.
    static const uint32_t SCRATCH_SIZE        = 128;

    // Data bytes of each userdata subtype.
    static const uint32_t SUBTYPE_DATA_SIZE[] = {12, 16, 16, 64, 8, 32};
    // Sizes the other per-subtype arrays, which must keep the same order. A size added without a
    // name leaves a null in SUBTYPE_TYPE_NAMES, which strlen would then read. A new subtype also
    // needs its own case in the reader, whose default case builds a url.
    static const uint32_t SUBTYPE_COUNT = sizeof(SUBTYPE_DATA_SIZE) / sizeof(SUBTYPE_DATA_SIZE[0]);

    // Type hashes of the userdata a blob can hold, as their metatables carry them.
    struct TableUserTypes
    {
        uint32_t m_Subtype[SUBTYPE_COUNT];   // by TableSubtype
    };

    // Type names of the subtypes, as their metatables are registered.
    static const char* const SUBTYPE_TYPE_NAMES[SUBTYPE_COUNT] = {"vector3", "vector4", "quat", "matrix4", "hash", "url"};

    // Hashes the names on the first call and keeps the result for the life of the process. This is
    // the slower way to find a subtype, reached from GetWriterSubtype when no metatable pointer
    // matches.
    static const TableUserTypes& GetTableUserTypes()
    {
        static TableUserTypes types = []() {
            TableUserTypes t;
            for (uint32_t i = 0; i < SUBTYPE_COUNT; ++i)
                t.m_Subtype[i] = qeHashBufferNoReverse32(SUBTYPE_TYPE_NAMES[i], (uint32_t)strlen(SUBTYPE_TYPE_NAMES[i]));
            return t;
        }();
        return types;
    }

    // The subtype of a userdata value, or -1 when it is of no type a blob holds.
    static int GetTableSubtype(lua_State* L, int index)
    {
        // A type hash of 0 stands for no known type here, so it is turned away before the compare.
        uint32_t type_hash = GetUserType(L, index);
        if (type_hash == 0)
            return -1;
        const TableUserTypes& types = GetTableUserTypes();
        for (uint32_t i = 0; i < SUBTYPE_COUNT; ++i)
        {
            if (types.m_Subtype[i] == type_hash)
                return (int)i;
        }
        return -1;
    }

    // Bytes needed to reach the next multiple of 4. Offset 18 gives (4 - 2) & 3 = 2; offset 20
    // gives 4 & 3 = 0, the outer mask turning a full step of 4 into none.
    static inline uint32_t PaddingAt(uint64_t offset)
    {
        return (uint32_t)((4 - (offset & 3)) & 3);
    }

    // Turns a relative index into one that stays valid while values are pushed: with five values
    // on the stack, -1 becomes 5. Pseudo-indices, at or below LUA_REGISTRYINDEX, pass through
    // unchanged.
    static inline int AbsoluteIndex(lua_State* L, int index)
    {
        return (index < 0 && index > LUA_REGISTRYINDEX) ? lua_gettop(L) + index + 1 : index;
    }

    // ---------------------------------------------------------------------
    // Writing and the size pass

    struct TableWriter
    {
        lua_State*           m_L;
        // Holds the current path only, since each table is popped when its record is done. A table
        // reached twice through different parents is therefore written twice, and only a table
        // inside itself is an error.
        qeArray<const void*> m_Visited;                     // tables being written, outermost first
        // Null in the size pass. Needed besides the record's own output pointer because a hash key
        // at any depth patches the version in the header.
        char*                m_BlobStart;                   // the header's first byte (writer only)
        // Null where no metatable is registered under the name; such an entry matches no value, as
        // a value's metatable pointer is not null.
        const void*          m_Metatables[SUBTYPE_COUNT];   // registry metatables by subtype, once a userdata was met
        bool                 m_HaveMetatables;
    };

    static void InitWriter(TableWriter* writer, lua_State* L, char* blob_start)
    {
        writer->m_L = L;
        writer->m_BlobStart = blob_start;
        writer->m_HaveMetatables = false;
    }

    // The subtype of a userdata, or -1. Compares the value's metatable with
    // the registered ones (a few pointer compares per value); a metatable
    // that is none of them is asked for its type hash.
    static int GetWriterSubtype(TableWriter* writer, int index)
    {
        // A userdata without a metatable has no type and gives -1. The metatable is popped before
        // anything else happens, so a relative index still points at the same value in the
        // fallback at the end.
        lua_State* L = writer->m_L;
        if (!lua_getmetatable(L, index))
            return -1;
        const void* metatable = lua_topointer(L, -1);
        lua_pop(L, 1);
        // Looked up once per writer, not once per process, so the pointers belong to the Lua state
        // being written and are not kept beyond one call.
        if (!writer->m_HaveMetatables)
        {
            for (uint32_t i = 0; i < SUBTYPE_COUNT; ++i)
            {
                luaL_getmetatable(L, SUBTYPE_TYPE_NAMES[i]);
                writer->m_Metatables[i] = lua_istable(L, -1) ? lua_topointer(L, -1) : 0;
                lua_pop(L, 1);
            }
            writer->m_HaveMetatables = true;
        }
        for (uint32_t i = 0; i < SUBTYPE_COUNT; ++i)
        {
            if (writer->m_Metatables[i] == metatable)
                return (int)i;
        }
        return GetTableSubtype(L, index);
    }

    // Call this immediately before RaiseError. A Lua error may leave by longjmp, which skips
    // destructors, so the array's memory would leak if it were still held.
    static void ReleaseVisited(TableWriter* writer)
    {
        writer->m_Visited.SetCapacity(0);
    }

    // Writes (WRITE) or measures one table record. offset is the record's
    // offset from the blob's first byte; space the bytes it may use (WRITE).
    // Returns the record's size.
    template <bool WRITE>
    static uint32_t WriteTableRecord(TableWriter* writer, int index, uint32_t offset, uint32_t space, uint32_t depth)
    {
        lua_State* L = writer->m_L;
        // The index must be absolute because lua_next below keeps a key and a value on the stack,
        // which would shift a relative one.
        index = AbsoluteIndex(L, index);
        // Can raise only for the outermost table, when the visited stack holds no memory yet.
        // Nested calls are made only after the value was seen to be a table.
        luaL_checktype(L, index, LUA_TTABLE);
        int top = lua_gettop(L);
        const void* table_data = lua_topointer(L, index);

        // Searches the tables that enclose this one. Without it a table containing itself would
        // recurse until the depth limit and give a misleading message.
        for (uint32_t i = 0; i < writer->m_Visited.Size(); ++i)
        {
            if (writer->m_Visited[i] == table_data)
            {
                ReleaseVisited(writer);
                RaiseError(L, "Save table is recursive!");
            }
        }
        // Limits the C++ recursion as well as the nesting. The reader applies the same limit, so
        // what is written here is not refused there for its depth.
        if (depth >= TABLE_MAX_DEPTH)
        {
            ReleaseVisited(writer);
            RaiseError(L, "Save table is nested too deeply (max depth is %u)", TABLE_MAX_DEPTH);
        }
        // Three slots for each level: the key, the value, and the metatable that GetWriterSubtype
        // pushes for a moment.
        if (!lua_checkstack(L, 3))
        {
            ReleaseVisited(writer);
            RaiseError(L, "stack overflow (%s)", "table nesting");
        }
        // Room is made before the push, eight entries at a time, so shallow tables allocate once.
        if (writer->m_Visited.Full())
            writer->m_Visited.OffsetCapacity(VISITED_GROWTH);
        writer->m_Visited.Push(table_data);

        // Null in the size pass, so every use of out has to stay under WRITE.
        char* out = WRITE ? writer->m_BlobStart + offset : 0;
        if (WRITE && space < 4)
        {
            ReleaseVisited(writer);
            RaiseError(L, "table too large");
        }
        // Leaves 4 bytes for the entry count, which is known only after the walk and filled in at
        // the end. From here on used never exceeds space when writing, which keeps the unsigned
        // "space - used" in the checks from wrapping.
        uint32_t used = 4;
        uint32_t count = 0;

        lua_pushnil(L);
        while (lua_next(L, index) != 0)
        {
            // Tested before the increment, so count cannot wrap back to 0.
            if (count == MAX_ENTRIES)
            {
                ReleaseVisited(writer);
                RaiseError(L, "too many values in table, %u is max", MAX_ENTRIES);
            }
            ++count;

            int key_type = lua_type(L, -2);
            uint8_t key_tag;
            double key_number = 0.0;
            if (key_type == LUA_TSTRING)
            {
                key_tag = LUA_TSTRING;
            }
            else if (key_type == LUA_TNUMBER)
            {
                // lua_tonumber leaves the key as it is. The key must not be converted in place,
                // since lua_next needs it unchanged to find the next entry.
                key_number = lua_tonumber(L, -2);
                // The sign goes into the tag and the magnitude into the data: -3 is stored as the
                // negative tag followed by 3.
                key_tag = key_number >= 0.0 ? LUA_TNUMBER : TABLE_KEY_NEGATIVE_NUMBER;
            }
            else if (key_type == LUA_TUSERDATA && GetWriterSubtype(writer, -2) == TABLE_SUBTYPE_HASH)
            {
                key_tag = TABLE_KEY_HASH;
            }
            else
            {
                ReleaseVisited(writer);
                RaiseError(L, "keys in table must be of type number, string or hash (found %s)", lua_typename(L, key_type));
                return 0;
            }

            if (WRITE && space - used < 2)
            {
                ReleaseVisited(writer);
                RaiseError(L, "buffer (%u bytes) too small for table, exceeded at key for element #%u", space, count);
            }
            int value_type = lua_type(L, -1);
            if (WRITE)
            {
                out[used] = (char)key_tag;
                out[used + 1] = (char)value_type;
            }
            used += 2;

            // Key data
            if (key_tag == LUA_TSTRING)
            {
                size_t length;
                // Called only when the key already is a string. On a number key lua_tolstring
                // would change the key on the stack and confuse lua_next.
                const char* text = lua_tolstring(L, -2, &length);
                if (WRITE)
                {
                    // Added in 64 bits, so a huge length cannot wrap and pass the check. The text
                    // may contain zero bytes, which is why its length is stored.
                    if ((uint64_t)length + 4 > (uint64_t)(space - used))
                    {
                        ReleaseVisited(writer);
                        RaiseError(L, "buffer (%u bytes) too small for table, exceeded at '%s' for element #%u", space, text, count);
                    }
                    uint32_t length32 = (uint32_t)length;
                    memcpy(out + used, &length32, 4);
                    memcpy(out + used + 4, text, length);
                }
                used += 4 + (uint32_t)length;
            }
            else if (key_tag == TABLE_KEY_HASH)
            {
                if (WRITE)
                {
                    // Raises the version that CheckTable put in the header. Repeating it for each
                    // hash key is harmless, as the same value is written again.
                    uint32_t version = WRITER_HASH_VERSION;
                    memcpy(writer->m_BlobStart + offsetof(TableHeader, m_Version), &version, 4);
                    if (space - used < 8)
                    {
                        ReleaseVisited(writer);
                        RaiseError(L, "buffer (%u bytes) too small for table, exceeded at key (hash) for element #%u", space, count);
                    }
                    memcpy(out + used, lua_touserdata(L, -2), 8);
                }
                used += 8;
            }
            else
            {
                if (WRITE && space - used < 4)
                {
                    ReleaseVisited(writer);
                    RaiseError(L, "table too large");
                }
                double magnitude = key_number >= 0.0 ? key_number : -key_number;
                // Checked in the size pass too, so CheckTableSize already raises for a key that
                // cannot be stored.
                if (magnitude > MAX_KEY_MAGNITUDE)
                {
                    ReleaseVisited(writer);
                    RaiseError(L, "index out of bounds, max is %u", MAX_ENTRIES);
                }
                if (WRITE)
                {
                    uint32_t stored = (uint32_t)magnitude;
                    memcpy(out + used, &stored, 4);
                }
                used += 4;
            }

            // Value data
            switch (value_type)
            {
            case LUA_TBOOLEAN:
            {
                if (WRITE)
                {
                    if (space - used < 1)
                    {
                        ReleaseVisited(writer);
                        RaiseError(L, "buffer (%u bytes) too small for table, exceeded at value (%s) for element #%u", space, lua_typename(L, value_type), count);
                    }
                    out[used] = (char)(lua_toboolean(L, -1) ? 1 : 0);
                }
                used += 1;
                break;
            }
            case LUA_TNUMBER:
            {
                // Padding follows the offset in the blob, not the memory address. For {[1] = 2.5}
                // at offset 8, the count, tags and key take 10 bytes, so the value would start at
                // 18; 2 bytes of padding put it at 20, and the record is 4 + 2 + 4 + 2 + 8 = 20
                // bytes long.
                uint32_t padding = PaddingAt((uint64_t)offset + used);
                if (WRITE)
                {
                    if (space - used < padding + 8)
                    {
                        ReleaseVisited(writer);
                        RaiseError(L, "buffer (%u bytes) too small for table, exceeded at value (%s) for element #%u", space, lua_typename(L, value_type), count);
                    }
                    double value = lua_tonumber(L, -1);
                    // Padding is zeroed so that no old buffer contents end up in the blob.
                    memset(out + used, 0, padding);
                    memcpy(out + used + padding, &value, 8);
                }
                used += padding + 8;
                break;
            }
            case LUA_TSTRING:
            {
                size_t length;
                const char* text = lua_tolstring(L, -1, &length);
                if (WRITE)
                {
                    if ((uint64_t)length + 4 > (uint64_t)(space - used))
                    {
                        ReleaseVisited(writer);
                        RaiseError(L, "buffer (%u bytes) too small for table, exceeded at '%s' for element #%u", space, text, count);
                    }
                    uint32_t length32 = (uint32_t)length;
                    memcpy(out + used, &length32, 4);
                    memcpy(out + used + 4, text, length);
                }
                used += 4 + (uint32_t)length;
                break;
            }
            case LUA_TTABLE:
            {
                // The value is on top of the stack, so the top is its absolute index. The nested
                // record follows the tags directly, without padding, and gets only the space its
                // parent has left.
                used += WriteTableRecord<WRITE>(writer, lua_gettop(L), offset + used, WRITE ? space - used : 0, depth + 1);
                break;
            }
            case LUA_TUSERDATA:
            {
                // Checked in both passes, so a userdata of a foreign type is refused before any
                // buffer is needed.
                int subtype = GetWriterSubtype(writer, -1);
                if (subtype < 0)
                {
                    ReleaseVisited(writer);
                    RaiseError(L, "unsupported value type in table: %s", lua_typename(L, value_type));
                }
                // The extra 1 is the subtype byte, which comes before the padding. With used at 10
                // in a record at offset 8, the subtype is at 18, one padding byte at 19 and the
                // data at 20.
                uint32_t padding = PaddingAt((uint64_t)offset + used + 1);
                uint32_t data_size = SUBTYPE_DATA_SIZE[subtype];
                if (WRITE)
                {
                    if ((uint64_t)space - used < (uint64_t)1 + padding + data_size)
                    {
                        ReleaseVisited(writer);
                        RaiseError(L, "buffer (%u bytes) too small for table, exceeded at value (%s) for element #%u", space, lua_typename(L, value_type), count);
                    }
                    char* data = out + used + 1 + padding;
                    out[used] = (char)subtype;
                    memset(out + used + 1, 0, padding);
                    switch (subtype)
                    {
                    case TABLE_SUBTYPE_VECTOR3:
                    {
                        // Copies 12 bytes starting at x, that is x, y and z and nothing after
                        // them.
                        const qeVMath::Vector3* v = ToVector3(L, -1);
                        memcpy(data, &v->x, 12);
                        break;
                    }
                    case TABLE_SUBTYPE_VECTOR4:
                        memcpy(data, &ToVector4(L, -1)->x, 16);
                        break;
                    case TABLE_SUBTYPE_QUAT:
                        memcpy(data, &ToQuat(L, -1)->x, 16);
                        break;
                    case TABLE_SUBTYPE_MATRIX4:
                        // Copies the four columns in one go, which relies on their 16 floats lying
                        // next to each other. The reader fills a matrix in the same way.
                        memcpy(data, &ToMatrix4(L, -1)->m_Col[0].x, 64);
                        break;
                    default:
                        // hash (8 bytes) and url (32 bytes) userdata hold exactly their value
                        memcpy(data, lua_touserdata(L, -1), data_size);
                        break;
                    }
                }
                used += 1 + padding + data_size;
                break;
            }
            // Functions, threads and light userdata end here. The check does not depend on WRITE,
            // so the size pass raises the same error.
            default:
                ReleaseVisited(writer);
                RaiseError(L, "unsupported value type in table: %s", lua_typename(L, value_type));
            }
            // Drops the value and keeps the key, from which lua_next continues.
            lua_pop(L, 1);
        }

        // Nested calls have removed their own entries by now, so the last one must be this table.
        const void* p = writer->m_Visited.Back();
        QE_ASSERT(p == table_data);
        writer->m_Visited.Pop();
        // Fills in the 4 bytes kept free at the start of the record. An empty table is just this
        // count of 0.
        if (WRITE)
            memcpy(out, &count, 4);
        QE_ASSERT(top == lua_gettop(L));
        return used;
    }

    // Returns the blob's size, header included, by the same walk as CheckTable but with no output.
    // Starting at the same offset gives the same padding, so a buffer of this size fits as long as
    // the table is not changed in between. Unsupported, recursive or too deeply nested tables
    // raise an error here already.
    uint32_t CheckTableSize(lua_State* L, int index)
    {
        TableWriter writer;
        InitWriter(&writer, L, 0);
        uint32_t size = WriteTableRecord<false>(&writer, index, HEADER_SIZE, 0, 0);
        return size + HEADER_SIZE;
    }

    // Writes the header and then the root record, and returns the bytes used, header included. An
    // error can leave the buffer partly written, so its contents count only when the function
    // returns.
    uint32_t CheckTable(lua_State* L, char* buffer, uint32_t buffer_size, int index)
    {
        QE_ASSERT((intptr_t)buffer % 16 == 0);
        // A size equal to the header is refused as well; this also keeps the subtraction below
        // from wrapping.
        if (buffer_size <= HEADER_SIZE)
            RaiseError(L, "buffer (%u bytes) too small for header (%zu bytes)", buffer_size, sizeof(TableHeader));
        // The version is provisional: a hash key anywhere in the table replaces it during the
        // walk.
        TableHeader header = {TABLE_MAGIC, WRITER_VERSION};
        memcpy(buffer, &header, sizeof(header));
        TableWriter writer;
        InitWriter(&writer, L, buffer);
        uint32_t size = WriteTableRecord<true>(&writer, index, HEADER_SIZE, buffer_size - HEADER_SIZE, 0);
        return size + HEADER_SIZE;
    }

    // ---------------------------------------------------------------------
    // Reading

    struct TableReader
    {
        lua_State*       m_L;
        const char*      m_Blob;      // the header's first byte
        // 64 bits wide, like the positions compared with it, so sums such as a position plus 8
        // cannot wrap for a blob whose size is a uint32_t.
        uint64_t         m_Size;      // blob bytes
        uint32_t         m_Version;
        uint64_t         m_HintBudget;   // table slots the size hints may still reserve, for the whole blob
        // Start and size of the data after the header, and the trail of what was read so far, all
        // for error messages.
        TableReadContext m_Context;
    };

    // Adds to a ring: m_TrailPos is the next slot to write and m_TrailFill stops at the ring's
    // size, after which new characters replace the oldest. A table with one string key and a
    // number value leaves "{1|KSVN}".
    static void AppendTrail(TableReadContext* context, const char* text)
    {
        for (; *text; ++text)
        {
            context->m_Trail[context->m_TrailPos] = *text;
            context->m_TrailPos = (context->m_TrailPos + 1) % TABLE_TRAIL_SIZE;
            if (context->m_TrailFill < TABLE_TRAIL_SIZE)
                ++context->m_TrailFill;
        }
    }

    // "{count|" (one per record, so kept off the formatted-output path).
    static const char* FormatCountTrail(char scratch[SCRATCH_SIZE], uint32_t count)
    {
        // A 32-bit count has at most 10 decimal digits. They come out last digit first, so 205 is
        // held as "502" and copied backwards below.
        char digits[10];
        uint32_t length = 0;
        // Testing at the end of the loop gives a count of 0 its one digit.
        do
        {
            digits[length++] = (char)('0' + count % 10);
            count /= 10;
        } while (count != 0);
        char* out = scratch;
        *out++ = '{';
        while (length > 0)
            *out++ = digits[--length];
        *out++ = '|';
        *out = 0;
        return scratch;
    }

    // The trail, oldest character first.
    static const char* TrailText(const TableReadContext* context, char out[TABLE_TRAIL_SIZE + 1])
    {
        // Adding the size before subtracting keeps the unsigned value from going below zero.
        // Before the ring has filled, position and fill are equal and this gives 0; once full, it
        // gives m_TrailPos, where the oldest character is.
        uint32_t first = (context->m_TrailPos + TABLE_TRAIL_SIZE - context->m_TrailFill) % TABLE_TRAIL_SIZE;
        for (uint32_t i = 0; i < context->m_TrailFill; ++i)
            out[i] = context->m_Trail[(first + i) % TABLE_TRAIL_SIZE];
        out[context->m_TrailFill] = 0;
        return out;
    }

    // An address inside or past the blob, for messages only (never dereferenced).
    static const void* BlobAddress(const TableReader* reader, uint64_t offset)
    {
        // Computed on integers because forming a pointer beyond the end of the blob is undefined,
        // even if it is not read.
        return (const void*)((uintptr_t)reader->m_Blob + (uintptr_t)offset);
    }

    // cursor: the blob offset just past the field that did not fit.
    static int RaiseOutOfBuffer(TableReader* reader, const char* field, uint32_t entry, uint32_t depth, uint64_t cursor)
    {
        // "Bytes OOB" is size minus cursor and so comes out negative: a blob of 20 bytes with the
        // cursor at 24 reports -4. The trail is built on the stack, so the error leaves nothing to
        // free.
        char trail[TABLE_TRAIL_SIZE + 1];
        return RaiseError(reader->m_L,
                          "Reading outside of buffer after %s element #%u (depth: #%u) [BufStart: %p, Cursor: %p, End: %p, BufSize: %u, Bytes OOB: %lld].\n'%s'",
                          field, entry, depth, (const void*)reader->m_Context.m_BufferStart, BlobAddress(reader, cursor),
                          BlobAddress(reader, reader->m_Size), reader->m_Context.m_BufferSize,
                          (long long)reader->m_Size - (long long)cursor, TrailText(&reader->m_Context, trail));
    }

    // Pushes the blob's bytes from offset up to the first zero byte or the end.
    static const char* PushTextAt(TableReader* reader, uint64_t offset)
    {
        // The offset can equal the size when the blob ends right after a tag or subtype; the text
        // is then empty.
        if (offset >= reader->m_Size)
        {
            lua_pushliteral(reader->m_L, "");
        }
        else
        {
            const char* start = reader->m_Blob + offset;
            size_t left = (size_t)(reader->m_Size - offset);
            const char* zero = (const char*)memchr(start, 0, left);
            lua_pushlstring(reader->m_L, start, zero ? (size_t)(zero - start) : left);
        }
        // The text belongs to the Lua string left on the stack and is valid while that stays
        // there. The callers use it at once in an error message.
        return lua_tostring(reader->m_L, -1);
    }

    // Pushes the string at *pos and moves *pos past it, or raises. The caller guarantees that *pos
    // is not beyond the blob, otherwise the subtraction for left would wrap.
    static void ReadString(TableReader* reader, uint64_t* pos, uint32_t entry)
    {
        lua_State* L = reader->m_L;
        uint64_t left = reader->m_Size - *pos;
        const char* start = reader->m_Blob + *pos;
        char trail[TABLE_TRAIL_SIZE + 1];
        if (reader->m_Version == 1)
        {
            // Version 1 stores no length, so the string runs to the first zero byte. The search is
            // limited to the blob; with no zero found, or no bytes left, it is an error.
            const char* zero = (const char*)memchr(start, 0, (size_t)left);
            if (zero == 0)
            {
                RaiseError(L, "Reading outside of buffer at element #%u (string): wanted to read: %lld bytes left: %lld [BufStart: %p, BufSize: %zu]\n'%s'",
                           entry, (long long)left + 1, (long long)left, (const void*)reader->m_Context.m_BufferStart,
                           (size_t)reader->m_Context.m_BufferSize, TrailText(&reader->m_Context, trail));
            }
            size_t length = (size_t)(zero - start);
            lua_pushlstring(L, start, length);
            *pos += length + 1;
            return;
        }

        // Stays 0 when fewer than 4 bytes are left, so the message below has a defined value to
        // print.
        uint32_t length = 0;
        if (left >= 4)
            memcpy(&length, start, 4);
        // The sum is in 64 bits: a stored length of 0xFFFFFFFF plus 4 would wrap to 3 in 32 bits
        // and pass.
        if (left < 4 || (uint64_t)length + 4 > left)
        {
            RaiseError(L, "Reading outside of buffer at element #%u (string) [value_len=%zu]: wanted to read: %lld bytes left: %lld [BufStart: %p, BufSize: %zu]\n'%s'",
                       entry, (size_t)length, (long long)length + 4, (long long)left, (const void*)reader->m_Context.m_BufferStart,
                       (size_t)reader->m_Context.m_BufferSize, TrailText(&reader->m_Context, trail));
        }
        lua_pushlstring(L, start + 4, length);
        *pos += 4 + (uint64_t)length;
    }

    // Reads the f32 values of a vector-like userdata into out.
    static void ReadFloats(TableReader* reader, uint64_t pos, float* out, uint32_t count)
    {
        // Does no check of its own, so the caller must have made sure the bytes are there. memcpy
        // works for a blob at any address, aligned or not.
        memcpy(out, reader->m_Blob + pos, (size_t)count * 4);
    }

    // Room for the entries of a new table, so that reading does not grow it
    // step by step: array slots when the first key is the number 1, else hash
    // slots. The count is outside data, so the room is bounded twice: by what
    // the bytes left could hold (an entry takes at least 4 bytes), and by one
    // budget of that size for the whole blob. Nested records lie inside the
    // same bytes, so a per-table bound alone would let every level of a deep
    // blob reserve room for the whole rest of it again. Entries of different
    // tables never share bytes, so a well-formed blob never runs out of budget.
    static void SizeHints(TableReader* reader, uint64_t pos, uint32_t count, int* out_array, int* out_hash)
    {
        uint64_t left = reader->m_Size - pos;
        // A count of 4294967295 with 40 bytes left reserves at most 10 slots. As the blob's size
        // is 32 bits, room stays below 2^30 and fits the int casts below.
        uint64_t room = count < left / 4 ? count : left / 4;
        if (room > reader->m_HintBudget)
            room = reader->m_HintBudget;
        reader->m_HintBudget -= room;
        const uint8_t* entry = (const uint8_t*)reader->m_Blob + pos;
        // Only the first entry is looked at, and the length tests come first so that nothing past
        // the blob is read. The key begins after the two tags: up to version 2 the number 1 is a
        // single byte, later it is four. A wrong guess costs speed, not correctness, since the
        // table still grows as needed.
        bool array_like = room > 0 && left >= 3 && entry[0] == LUA_TNUMBER &&
                          (reader->m_Version <= 2 ? entry[2] == 1 : (left >= 6 && entry[2] == 1 && entry[3] == 0 && entry[4] == 0 && entry[5] == 0));
        *out_array = array_like ? (int)room : 0;
        *out_hash = array_like ? 0 : (int)room;
    }

    // Reads the record at *pos, leaves the new table on the stack and moves *pos past the record.
    // Each read is checked against the blob's size before *pos moves, so *pos never passes the end
    // and "size - *pos" cannot wrap. Nested tables call back here with depth + 1; parent_entry is
    // used only in the depth message.
    static uint32_t ReadTableRecord(TableReader* reader, uint64_t* pos, uint32_t depth, uint32_t parent_entry)
    {
        lua_State* L = reader->m_L;
        TableReadContext* context = &reader->m_Context;
        char trail[TABLE_TRAIL_SIZE + 1];

        // Outside data decides the nesting: bound it before recursing further.
        if (depth >= TABLE_MAX_DEPTH)
        {
            RaiseError(L, "Table nested too deeply at element #%u (depth: #%u, max depth is %u).\n'%s'",
                       parent_entry, depth, TABLE_MAX_DEPTH, TrailText(context, trail));
        }
        // The table, the key and the value, with one slot to spare.
        if (!lua_checkstack(L, 4))
            RaiseError(L, "stack overflow (%s)", "table nesting");

        int top = lua_gettop(L);
        uint64_t start = *pos;
        const uint64_t size = reader->m_Size;

        // Done for every version, so a blob with fewer than 2 bytes left fails here, and one of
        // version 4 or later with 2 or 3 bytes left fails at the next check with another message.
        if (size - *pos < 2)
            RaiseOutOfBuffer(reader, "table header", 0, depth, *pos + 2);
        uint32_t count;
        if (reader->m_Version <= 3)
        {
            uint16_t count16;
            memcpy(&count16, reader->m_Blob + *pos, 2);
            count = count16;
            *pos += 2;
        }
        else
        {
            if (size - *pos < 4)
            {
                RaiseError(L, "Reading outside of buffer at before element [BufStart: %p, Cursor: %p, End: %p, BufSize: %zu, Bytes OOB: %lld].\n'%s'",
                           (const void*)context->m_BufferStart, BlobAddress(reader, *pos + 4), BlobAddress(reader, size),
                           (size_t)context->m_BufferSize, (long long)size - (long long)(*pos + 4), TrailText(context, trail));
            }
            memcpy(&count, reader->m_Blob + *pos, 4);
            *pos += 4;
        }

        char scratch[SCRATCH_SIZE];
        AppendTrail(context, FormatCountTrail(scratch, count));
        int array_hint, hash_hint;
        SizeHints(reader, *pos, count, &array_hint, &hash_hint);
        lua_createtable(L, array_hint, hash_hint);

        // The count is not trusted: each round needs at least the two tag bytes, so a count that
        // is too large ends in an error at the end of the blob. Entry numbers in the reader's
        // messages start at 0, while the writer's start at 1.
        for (uint32_t entry = 0; entry < count; ++entry)
        {
            if (size - *pos < 2)
                RaiseOutOfBuffer(reader, "key-value tags", entry, depth, *pos + 2);
            uint8_t key_tag = (uint8_t)reader->m_Blob[*pos];
            uint8_t value_tag = (uint8_t)reader->m_Blob[*pos + 1];
            *pos += 2;

            // Key
            if (key_tag == LUA_TSTRING)
            {
                AppendTrail(context, "KS");
                ReadString(reader, pos, entry);
            }
            else if (key_tag == LUA_TNUMBER || key_tag == TABLE_KEY_NEGATIVE_NUMBER)
            {
                AppendTrail(context, "KN");
                if (reader->m_Version <= 2)
                {
                    // Negative keys are accepted only from version 3 on, where the key is a fixed
                    // 4-byte magnitude.
                    if (key_tag != LUA_TNUMBER)
                        RaiseError(L, "Unknown key type %d", (int)key_tag);
                    // Unsigned LEB128 of a 32-bit value: at most 5 bytes.
                    uint64_t value = 0;
                    for (uint32_t i = 0;; ++i)
                    {
                        if (*pos >= size)
                            RaiseOutOfBuffer(reader, "key number", entry, depth, *pos + 1);
                        uint8_t byte = (uint8_t)reader->m_Blob[*pos];
                        *pos += 1;
                        // Seven bits per byte, lowest first: the bytes 0xAC 0x02 give 44 + (2 <<
                        // 7) = 300. The shift is done in 64 bits because the fifth byte moves up
                        // by 28 and can go past bit 31.
                        value |= (uint64_t)(byte & 0x7f) << (7 * i);
                        if ((byte & 0x80) == 0)
                            break;
                        // A fifth byte that still announces another one is refused, which bounds
                        // the loop and the shift.
                        if (i == 4)
                            RaiseError(L, "Invalid number encoding");
                    }
                    lua_pushnumber(L, (lua_Number)(uint32_t)value);
                }
                else
                {
                    if (size - *pos < 4)
                        RaiseOutOfBuffer(reader, "key number", entry, depth, *pos + 4);
                    uint32_t magnitude;
                    memcpy(&magnitude, reader->m_Blob + *pos, 4);
                    *pos += 4;
                    // Converted to a double before the minus sign is applied; negating the
                    // unsigned 3 would give 4294967293 instead of -3.
                    lua_pushnumber(L, key_tag == TABLE_KEY_NEGATIVE_NUMBER ? -(lua_Number)magnitude : (lua_Number)magnitude);
                }
            }
            else if (key_tag == TABLE_KEY_HASH)
            {
                // Taken in any version, as the tag alone decides.
                AppendTrail(context, "KH");
                if (size - *pos < 8)
                    RaiseOutOfBuffer(reader, "key hash", entry, depth, *pos + 8);
                uint64_t hash;
                memcpy(&hash, reader->m_Blob + *pos, 8);
                *pos += 8;
                PushHash(L, hash);
            }
            else
            {
                RaiseError(L, "Unknown key type %d", (int)key_tag);
            }

            // Value
            switch (value_tag)
            {
            case LUA_TBOOLEAN:
            {
                AppendTrail(context, "VB");
                if (size - *pos < 1)
                    RaiseOutOfBuffer(reader, "value bool", entry, depth, *pos + 1);
                // Any byte other than 0 reads as true; the writer stores 1.
                lua_pushboolean(L, reader->m_Blob[*pos] != 0);
                *pos += 1;
                break;
            }
            case LUA_TNUMBER:
            {
                AppendTrail(context, "VN");
                // Uses the position counted from the header's first byte, as the writer did, so
                // the result does not depend on where the blob lies in memory. The padding's
                // contents are not checked.
                uint32_t padding = PaddingAt(*pos);
                if (size - *pos < (uint64_t)padding + 8)
                    RaiseOutOfBuffer(reader, "value number", entry, depth, *pos + padding + 8);
                double value;
                memcpy(&value, reader->m_Blob + *pos + padding, 8);
                *pos += padding + 8;
                lua_pushnumber(L, value);
                break;
            }
            case LUA_TSTRING:
            {
                AppendTrail(context, "VS");
                ReadString(reader, pos, entry);
                break;
            }
            case LUA_TTABLE:
            {
                // Leaves the nested table on top of the stack, where the other cases leave their
                // value.
                ReadTableRecord(reader, pos, depth + 1, entry);
                if (*pos > size)
                    RaiseOutOfBuffer(reader, "table", entry, depth, *pos);
                break;
            }
            case LUA_TUSERDATA:
            {
                AppendTrail(context, "VU");
                // A missing subtype byte is reported like missing padding:
                // at the padded position where the data would start.
                if (size - *pos < 1)
                    RaiseOutOfBuffer(reader, "descriptor for udata", entry, depth, *pos + 1 + PaddingAt(*pos + 1));
                uint8_t subtype = (uint8_t)reader->m_Blob[*pos];
                *pos += 1;
                // Taken after stepping over the subtype byte, which matches the extra 1 in the
                // writer's calculation.
                uint32_t padding = PaddingAt(*pos);
                if (size - *pos < padding)
                    RaiseOutOfBuffer(reader, "descriptor for udata", entry, depth, *pos + padding);
                *pos += padding;

                static const char* const codes[SUBTYPE_COUNT] = {"V3", "V4", "Q4", "M4", "H", "URL"};
                static const char* const fields[SUBTYPE_COUNT] = {"udata vec3", "udata vec4", "udata quat", "udata mat4", "udata hash", "udata url"};
                // Has to come before the subtype is used as an index into codes, SUBTYPE_DATA_SIZE
                // and fields.
                if (subtype >= SUBTYPE_COUNT)
                {
                    const char* text = PushTextAt(reader, *pos);
                    RaiseError(L, "Table contains invalid UserData subtype (%d) at element #%u: %s", (int)subtype, entry, text);
                }
                AppendTrail(context, codes[subtype]);
                uint32_t data_size = SUBTYPE_DATA_SIZE[subtype];
                // One check covers the reads of all cases below, so a case must not read more than
                // SUBTYPE_DATA_SIZE states for it.
                if (size - *pos < data_size)
                    RaiseOutOfBuffer(reader, fields[subtype], entry, depth, *pos + data_size);
                switch (subtype)
                {
                case TABLE_SUBTYPE_VECTOR3:
                {
                    float v[3];
                    ReadFloats(reader, *pos, v, 3);
                    PushVector3(L, qeVMath::Vector3(v[0], v[1], v[2]));
                    break;
                }
                case TABLE_SUBTYPE_VECTOR4:
                {
                    float v[4];
                    ReadFloats(reader, *pos, v, 4);
                    PushVector4(L, qeVMath::Vector4(v[0], v[1], v[2], v[3]));
                    break;
                }
                case TABLE_SUBTYPE_QUAT:
                {
                    float v[4];
                    ReadFloats(reader, *pos, v, 4);
                    PushQuat(L, qeVMath::Quat(v[0], v[1], v[2], v[3]));
                    break;
                }
                case TABLE_SUBTYPE_MATRIX4:
                {
                    qeVMath::Matrix4 m;
                    ReadFloats(reader, *pos, &m.m_Col[0].x, 16);
                    PushMatrix4(L, m);
                    break;
                }
                case TABLE_SUBTYPE_HASH:
                {
                    uint64_t hash;
                    memcpy(&hash, reader->m_Blob + *pos, 8);
                    PushHash(L, hash);
                    break;
                }
                // Only url is left at this point. The copy takes sizeof(url) bytes while the check
                // above covered 32, so the two must stay equal.
                default:
                {
                    qeMessage::URL url;
                    memcpy(&url, reader->m_Blob + *pos, sizeof(url));
                    PushURL(L, url);
                    break;
                }
                }
                *pos += data_size;
                break;
            }
            default:
            {
                // Tags 0-10 name Lua types (LuaJIT's own included); others name nothing.
                const char* type_name = value_tag <= 10 ? lua_typename(L, value_tag) : "unknown";
                const char* text = PushTextAt(reader, *pos);
                RaiseError(L, "Table contains invalid value type (%s) at element #%u: %s", type_name, entry, text);
            }
            }

            // The table is new and has no metatable: a raw set is what a plain set would do.
            lua_rawset(L, -3);
            if (*pos > size)
                RaiseOutOfBuffer(reader, "loop end", entry, depth, *pos);
        }

        AppendTrail(context, "}");
        QE_ASSERT(top + 1 == lua_gettop(L));
        // The record's own length, nested records included.
        return (uint32_t)(*pos - start);
    }

    // Checks the header, then reads the root record and leaves one table on the stack. The
    // returned size leaves out the header, unlike that of CheckTable, and bytes after the root
    // record are ignored.
    uint32_t PushTable(lua_State* L, const char* blob, uint32_t blob_size)
    {
        if (blob_size < HEADER_SIZE)
            RaiseError(L, "Not enough data to read table header (buffer size: %u, header size: %u)", blob_size, HEADER_SIZE);
        TableHeader header;
        // Copied out rather than read through a cast pointer, so the blob needs no particular
        // alignment.
        memcpy(&header, blob, sizeof(header));
        // A wrong magic number becomes version 0 and fails the range check below, so both kinds of
        // bad header share one message.
        uint32_t version = header.m_Magic == TABLE_MAGIC ? header.m_Version : 0;
        if (version < 1 || version > TABLE_VERSION_CURRENT)
            RaiseError(L, "Unsupported serialized table data: version = 0x%x (current = 0x%x)", version, TABLE_VERSION_CURRENT);

        TableReader reader;
        reader.m_L = L;
        reader.m_Blob = blob;
        reader.m_Size = blob_size;
        reader.m_Version = version;
        // Cannot wrap, as the blob was found to hold at least the header. A blob of 48 bytes gets
        // (48 - 8) / 4 = 10 slots for all its tables together.
        reader.m_HintBudget = (blob_size - HEADER_SIZE) / 4;
        reader.m_Context.m_Trail[0] = 0;
        // The messages describe the data after the header, while m_Blob and m_Size include it.
        // Start plus size still gives the blob's end either way.
        reader.m_Context.m_BufferStart = blob + HEADER_SIZE;
        reader.m_Context.m_BufferSize = blob_size - HEADER_SIZE;
        reader.m_Context.m_TrailFill = 0;
        reader.m_Context.m_TrailPos = 0;
        uint64_t pos = HEADER_SIZE;
        return ReadTableRecord(&reader, &pos, 0, 0);
    }
}
