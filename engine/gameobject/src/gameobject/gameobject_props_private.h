#pragma once
// The records behind property containers, their builder and the layered
// lookup. Used inside engine/gameobject (and by its tests) only.
//
// Layout of a container block for N entries, H hashes, F floats, U URLs and
// a byte area of Z bytes (the header is 72 bytes):
//   ids           at 72             N x u64
//   value indices at 72 + 8N        N x u32
//   text lengths  at 72 + 12N       N x u32 (text entries only)
//   types         at 72 + 16N       N x u32
//   hash area     at A = align8(72 + 20N)      H x u64
//   float area    at A + 8H                    F x f32
//   URL area      at B = align8(A + 8H + 4F)   U x 32 bytes
//   byte area     at B + 32U                   Z bytes (booleans, NUL-terminated texts)
//   m_MemSize     =  B + 32U + Z (no padding at the end)
// The eight pointers of the header point into the same block; a serialised
// block holds their offsets from the block start instead.
#include <stdint.h>
#include <qesdk/gameobject/component.h>
#include <qesdk/gameobject/gameobject_props.h>

namespace qeGameObject
{
    // Entry types of a container: the variant numbering for 0-6 and 8; 7 is a
    // URL kept as text (containers hold no matrices).
    enum PropertyContainerType : uint32_t
    {
        PROPERTY_CONTAINER_TYPE_NUMBER     = 0,   // value index: float index
        PROPERTY_CONTAINER_TYPE_HASH       = 1,   // value index: hash index
        PROPERTY_CONTAINER_TYPE_URL        = 2,   // value index: byte offset into the URL area
        PROPERTY_CONTAINER_TYPE_VECTOR3    = 3,   // value index: float index of x
        PROPERTY_CONTAINER_TYPE_VECTOR4    = 4,   // value index: float index of x
        PROPERTY_CONTAINER_TYPE_QUAT       = 5,   // value index: float index of x
        PROPERTY_CONTAINER_TYPE_BOOLEAN    = 6,   // value index: byte offset into the byte area
        PROPERTY_CONTAINER_TYPE_URL_STRING = 7,   // value index: byte offset of a NUL-terminated text
        PROPERTY_CONTAINER_TYPE_TEXT       = 8,   // value index: byte offset; length in the text lengths
        PROPERTY_CONTAINER_TYPE_COUNT      = 9,
    };

    struct PropertyContainer
    {
        uint32_t  m_MemSize;
        uint32_t  m_Count;
        uint64_t* m_Ids;
        uint32_t* m_ValueIndices;
        uint32_t* m_TextLengths;
        uint32_t* m_Types;
        uint64_t* m_HashValues;
        float*    m_FloatValues;
        uint8_t*  m_URLArea;        // 32-byte qeMessage::URL records, not necessarily aligned for reads
        uint8_t*  m_ByteArea;
    };
    static_assert(sizeof(PropertyContainer) == PROPERTY_CONTAINER_HEADER_SIZE, "the header is 72 bytes");

    const uint32_t PROPERTY_CONTAINER_URL_SIZE = 32;
    static_assert(sizeof(qeMessage::URL) == PROPERTY_CONTAINER_URL_SIZE, "a stored URL is 32 bytes");

    struct PropertyContainerBuilder
    {
        PropertyContainer* m_PropertyContainer;
        uint32_t           m_EntryOffset;    // next entry
        uint32_t           m_FloatOffset;    // next float index
        uint32_t           m_HashOffset;     // next hash index
        uint32_t           m_ByteOffset;     // next byte offset in the byte area
        uint32_t           m_URLOffset;      // next byte offset in the URL area
        // The sizes of the areas, so that a push past its area is caught.
        uint32_t           m_FloatCount;
        uint32_t           m_HashCount;
        uint32_t           m_ByteCount;
        uint32_t           m_URLBytes;
    };

    struct Properties
    {
        PropertySet         m_PropertySets[3];
        NewPropertiesParams m_Params;
    };
}
