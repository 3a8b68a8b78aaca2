#pragma once
// Lua tables as compact, self-describing binary blobs: the payload of script
// messages that name no data description type, the content of save files and
// of serialised strings.
//
// A blob is an 8-byte header (TableHeader, little-endian) followed by one
// table record:
//     record = count (u16 in versions 1-3, u32 in 4-5), then count entries
//     entry  = key tag (1 byte), value tag (1 byte), key data, value data
// Keys are numbers (tag 3 for >= 0, 64 for < 0, stored as the u32 magnitude;
// LEB128 in versions 1-2), strings (tag 4; zero-terminated in version 1,
// u32 length + bytes from version 2) or hashes (tag 65, u64). Values are
// booleans (1 byte), numbers (binary64), strings, nested records and the
// engine's userdata (vector3, vector4, quat, matrix4, hash, url) behind a
// subtype byte. Numbers and userdata data start at an offset that is a
// multiple of 4 counted from the blob's first byte; the gap is zero bytes.
//
// The writer produces version 4, or 5 when any key anywhere is a hash; the
// reader accepts versions 1 to 5. All three functions raise Lua errors (they
// do not return) on failure, so callers run them inside a Lua call.
//
// Neither side follows nesting without bound: tables nested more than
// TABLE_MAX_DEPTH levels are refused by the writer and by the reader, which
// keeps outside data (save files, deserialised strings) from exhausting the
// native or the Lua stack.
#include <stdint.h>
#include <qesdk/script/script.h>

namespace qeScript
{
    static const uint32_t TABLE_MAGIC           = 0x42544448;   // "HDTB" in file order
    static const uint32_t TABLE_VERSION_CURRENT = 5;            // newest version the reader knows
    static const uint32_t TABLE_MAX_DEPTH       = 1000;         // most nested table levels, the root included

    // Key tags that are not Lua type numbers.
    enum TableKeyType
    {
        TABLE_KEY_NEGATIVE_NUMBER = 64,   // u32 magnitude of a key < 0 (versions 3-5)
        TABLE_KEY_HASH            = 65,   // u64 of a hash key
    };

    // Subtype byte of a userdata value.
    enum TableSubtype
    {
        TABLE_SUBTYPE_VECTOR3 = 0,   // 3 f32
        TABLE_SUBTYPE_VECTOR4 = 1,   // 4 f32
        TABLE_SUBTYPE_QUAT    = 2,   // 4 f32
        TABLE_SUBTYPE_MATRIX4 = 3,   // 16 f32, column-major
        TABLE_SUBTYPE_HASH    = 4,   // u64
        TABLE_SUBTYPE_URL     = 5,   // the 32 bytes of a qeMessage::URL
    };

    // The first 8 bytes of every blob.
    struct TableHeader
    {
        uint32_t m_Magic;     // TABLE_MAGIC
        uint32_t m_Version;   // 1 to TABLE_VERSION_CURRENT
    };

    // Writing
    uint32_t CheckTableSize(lua_State* L, int index);                    // bytes the blob of the table at index takes, header included; stack unchanged
    uint32_t CheckTable(lua_State* L, char* buffer, uint32_t buffer_size, int index); // writes the blob (buffer 16-byte aligned); bytes written; stack unchanged

    // Reading
    uint32_t PushTable(lua_State* L, const char* blob, uint32_t blob_size); // pushes a new table with the blob's content; bytes of the root record
}
