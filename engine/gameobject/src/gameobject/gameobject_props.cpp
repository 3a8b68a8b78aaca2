// Property containers: building, reading, merging, cloning and the
// serialised form, the layered lookup, and the resources property values name.
#include "gameobject/gameobject_props_private.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <properties_ydf.h>

#include <qesdk/script/script.h>
#include <qesdk/script/script_url.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/memory.h>

namespace qeGameObject
{
    // ------------------------------------------------------------------ layout

    static inline uint64_t Align8(uint64_t offset)
    {
        // Adding 7 and then clearing the low three bits rounds up to the next multiple of 8 and
        // leaves exact multiples alone: 13 becomes 20, then 16, while 16 becomes 23, then 16
        // again.
        return (offset + 7) & ~(uint64_t)7;
    }

    // Offsets of the areas of a block; all in 64 bits so that no count can wrap.
    struct ContainerLayout
    {
        // The areas follow the header in the order of these fields: per-entry arrays, hashes,
        // floats, URLs, then bytes. The size of an area is the difference between two neighbouring
        // offsets, which both the builder and FindBadEntry rely on.
        uint64_t m_Count;
        uint64_t m_HashOffset;
        uint64_t m_FloatOffset;
        uint64_t m_URLOffset;
        uint64_t m_ByteOffset;
        uint64_t m_MemSize;
    };

    // Turns the counts per type into area offsets. The string and text sizes in the parameters
    // must already include one terminating zero per value, because PushBytes writes length + 1
    // bytes into the byte area.
    static void ComputeLayout(const PropertyContainerParameters& p, ContainerLayout* out)
    {
        // Widening the first operand makes the whole sum 64-bit. URL strings and resolved URLs are
        // separate kinds, but each takes one entry like the other types.
        uint64_t count = (uint64_t)p.m_NumberCount + p.m_HashCount + p.m_URLStringCount + p.m_URLCount + p.m_Vector3Count +
                         p.m_Vector4Count + p.m_QuatCount + p.m_BoolCount + p.m_TextCount;
        // Number, vector3, vector4 and quat values share one float area, taking 1, 3, 4 and 4
        // floats. Booleans and both kinds of string share the byte area instead.
        uint64_t floats = (uint64_t)p.m_NumberCount + 3ull * p.m_Vector3Count + 4ull * p.m_Vector4Count + 4ull * p.m_QuatCount;
        uint64_t bytes = (uint64_t)p.m_BoolCount + p.m_URLStringSize + p.m_TextSize;
        out->m_Count = count;
        // An entry costs 20 bytes over four parallel arrays: an 8-byte id and three 4-byte words
        // for value index, text length and type. An odd count leaves the 4-byte arrays off an
        // 8-byte boundary, so the 64-bit hash values need the rounding.
        out->m_HashOffset = Align8(PROPERTY_CONTAINER_HEADER_SIZE + 20 * count);
        out->m_FloatOffset = out->m_HashOffset + 8ull * p.m_HashCount;
        // Floats need only 4-byte alignment, but the area after them starts on 8. With one vector3
        // the floats take 12 bytes and the URL area begins 16 bytes after the float area.
        out->m_URLOffset = Align8(out->m_FloatOffset + 4 * floats);
        out->m_ByteOffset = out->m_URLOffset + (uint64_t)PROPERTY_CONTAINER_URL_SIZE * p.m_URLCount;
        out->m_MemSize = out->m_ByteOffset + bytes;
    }

    // Points the header's eight pointers at the areas of `block`, given their offsets.
    static void SetAreas(PropertyContainer* c, uint32_t count, uint64_t hash_offset, uint64_t float_offset,
                         uint64_t url_offset, uint64_t byte_offset)
    {
        // The areas are interior pointers into the same allocation as the header, so one free
        // releases everything and any move of the block needs the pointers rebased. The factors 8,
        // 12 and 16 are the running widths of the id, index and length arrays, and must agree with
        // the 20 bytes per entry in ComputeLayout.
        uint8_t* base = (uint8_t*)c;
        c->m_Count = count;
        c->m_Ids = (uint64_t*)(base + PROPERTY_CONTAINER_HEADER_SIZE);
        c->m_ValueIndices = (uint32_t*)(base + PROPERTY_CONTAINER_HEADER_SIZE + 8ull * count);
        c->m_TextLengths = (uint32_t*)(base + PROPERTY_CONTAINER_HEADER_SIZE + 12ull * count);
        c->m_Types = (uint32_t*)(base + PROPERTY_CONTAINER_HEADER_SIZE + 16ull * count);
        c->m_HashValues = (uint64_t*)(base + hash_offset);
        c->m_FloatValues = (float*)(base + float_offset);
        c->m_URLArea = base + url_offset;
        c->m_ByteArea = base + byte_offset;
    }

    // Returns a zeroed, 8-byte aligned block with only its size filled in, or null when the size
    // does not fit the 32-bit size field or memory runs out. The size must cover at least the
    // header, since that is written here.
    static PropertyContainer* AllocBlock(uint64_t size)
    {
        if (size > 0xFFFFFFFFull)
            return 0;
        void* memory = 0;
        if (qeMemory::AlignedMalloc(&memory, 8, (uint32_t)size) != qeMemory::RESULT_OK || memory == 0)
            return 0;
        // Zeroing gives defined contents to the padding between areas and to the text lengths of
        // entries that are not texts. Both are copied out when the container is serialised.
        memset(memory, 0, (size_t)size);
        PropertyContainer* c = (PropertyContainer*)memory;
        c->m_MemSize = (uint32_t)size;
        return c;
    }

    // The eight pointer slots, as addresses of pointer-sized words.
    static void RebasePointers(PropertyContainer* c, uintptr_t from, uintptr_t to)
    {
        // All area pointers of the header have to be listed here. One left out would keep pointing
        // into the source block after a clone, or put a raw address into the serialised form.
        uintptr_t* slots[] = {(uintptr_t*)&c->m_Ids,         (uintptr_t*)&c->m_ValueIndices, (uintptr_t*)&c->m_TextLengths,
                              (uintptr_t*)&c->m_Types,       (uintptr_t*)&c->m_HashValues,   (uintptr_t*)&c->m_FloatValues,
                              (uintptr_t*)&c->m_URLArea,     (uintptr_t*)&c->m_ByteArea};
        // Keeps the distance from the old base and applies it to the new one. A slot of 0x1040
        // with base 0x1000 becomes 0x5040 for base 0x5000, and the plain offset 0x40 for base 0.
        // Unsigned arithmetic makes this exact whether the block moves up or down.
        for (uintptr_t* slot : slots)
            *slot = *slot - from + to;
    }

    // ------------------------------------------------------------------ building

    PropertyContainerBuilder* CreatePropertyContainerBuilder(const PropertyContainerParameters& params)
    {
        // The size is checked before anything is allocated. A block within 32 bits also bounds the
        // entry count, as every entry costs 20 bytes, so the narrowing casts further down lose
        // nothing.
        ContainerLayout layout;
        ComputeLayout(params, &layout);
        if (layout.m_MemSize > 0xFFFFFFFFull)
            return 0;
        PropertyContainerBuilder* builder = (PropertyContainerBuilder*)calloc(1, sizeof(PropertyContainerBuilder));
        if (builder == 0)
            return 0;
        PropertyContainer* c = AllocBlock(layout.m_MemSize);
        if (c == 0)
        {
            // The builder does not yet refer to a block, so it is the one thing to release on this
            // path.
            free(builder);
            return 0;
        }
        SetAreas(c, (uint32_t)layout.m_Count, layout.m_HashOffset, layout.m_FloatOffset, layout.m_URLOffset, layout.m_ByteOffset);
        builder->m_PropertyContainer = c;
        // The capacities are taken from the offsets, so padding after the floats is counted as
        // well: one vector3 needs 3 floats, but its area spans 16 bytes and gives a capacity of 4.
        // The push functions compare their offsets with these limits before writing.
        builder->m_FloatCount = (uint32_t)((layout.m_URLOffset - layout.m_FloatOffset) / 4);
        builder->m_HashCount = params.m_HashCount;
        builder->m_URLBytes = (uint32_t)(layout.m_ByteOffset - layout.m_URLOffset);
        builder->m_ByteCount = (uint32_t)(layout.m_MemSize - layout.m_ByteOffset);
        return builder;
    }

    // Fills the next entry slot. The meaning of value_index depends on the type: an element index
    // for floats and hashes, a byte offset into the URL or byte area for the rest. The text length
    // is left at the zero from AllocBlock, and PushText sets it afterwards.
    static void AddEntry(PropertyContainerBuilder* builder, uint64_t id, PropertyContainerType type, uint32_t value_index)
    {
        QE_ASSERT(builder->m_EntryOffset < builder->m_PropertyContainer->m_Count);
        PropertyContainer* c = builder->m_PropertyContainer;
        uint32_t i = builder->m_EntryOffset++;
        c->m_Ids[i] = id;
        c->m_Types[i] = type;
        c->m_ValueIndices[i] = value_index;
    }

    // Shared by the four float types. The entry records the current float offset before it is
    // advanced, so a number pushed after one vector3 gets index 3, right behind the vector's
    // floats at 0 to 2.
    static void PushFloats(PropertyContainerBuilder* builder, uint64_t id, PropertyContainerType type, const float* values, uint32_t count)
    {
        // The offset never passes the capacity while this holds, so the unsigned subtraction
        // cannot wrap.
        QE_ASSERT(count <= builder->m_FloatCount - builder->m_FloatOffset);
        AddEntry(builder, id, type, builder->m_FloatOffset);
        memcpy(&builder->m_PropertyContainer->m_FloatValues[builder->m_FloatOffset], values, count * sizeof(float));
        builder->m_FloatOffset += count;
    }

    // A single value is passed on by address as an array of one float.
    void PushNumber(PropertyContainerBuilder* builder, uint64_t id, float value)
    {
        PushFloats(builder, id, PROPERTY_CONTAINER_TYPE_NUMBER, &value, 1);
    }

    // Reads three consecutive floats from the caller's array; they are copied, so the array need
    // not outlive the call.
    void PushVector3(PropertyContainerBuilder* builder, uint64_t id, const float* values)
    {
        PushFloats(builder, id, PROPERTY_CONTAINER_TYPE_VECTOR3, values, 3);
    }

    // Takes four consecutive floats, stored in the order given. The read side hands them to the
    // Vector4 constructor in that same order.
    void PushVector4(PropertyContainerBuilder* builder, uint64_t id, const float* values)
    {
        PushFloats(builder, id, PROPERTY_CONTAINER_TYPE_VECTOR4, values, 4);
    }

    // Takes the same four-float storage as a vector4; only the type of the entry tells the two
    // apart when it is read.
    void PushQuat(PropertyContainerBuilder* builder, uint64_t id, const float* values)
    {
        PushFloats(builder, id, PROPERTY_CONTAINER_TYPE_QUAT, values, 4);
    }

    // Hashes have their own 64-bit area and their own counter, so the entry stores an element
    // index rather than a byte offset.
    void PushHash(PropertyContainerBuilder* builder, uint64_t id, uint64_t value)
    {
        QE_ASSERT(builder->m_HashOffset < builder->m_HashCount);
        AddEntry(builder, id, PROPERTY_CONTAINER_TYPE_HASH, builder->m_HashOffset);
        builder->m_PropertyContainer->m_HashValues[builder->m_HashOffset++] = value;
    }

    // Stores an already resolved URL as raw bytes. The index is a byte offset that grows by the
    // URL size, so the second URL is stored at exactly that size and not at 1.
    void PushURL(PropertyContainerBuilder* builder, uint64_t id, const qeMessage::URL& value)
    {
        QE_ASSERT(PROPERTY_CONTAINER_URL_SIZE <= builder->m_URLBytes - builder->m_URLOffset);
        AddEntry(builder, id, PROPERTY_CONTAINER_TYPE_URL, builder->m_URLOffset);
        memcpy(builder->m_PropertyContainer->m_URLArea + builder->m_URLOffset, &value, PROPERTY_CONTAINER_URL_SIZE);
        builder->m_URLOffset += PROPERTY_CONTAINER_URL_SIZE;
    }

    // A boolean takes one byte with no terminator, sharing the byte area and its offset with the
    // strings. It is normalised to 0 or 1.
    void PushBool(PropertyContainerBuilder* builder, uint64_t id, bool value)
    {
        QE_ASSERT(builder->m_ByteOffset < builder->m_ByteCount);
        AddEntry(builder, id, PROPERTY_CONTAINER_TYPE_BOOLEAN, builder->m_ByteOffset);
        builder->m_PropertyContainer->m_ByteArea[builder->m_ByteOffset++] = value ? 1 : 0;
    }

    // Copies `length` bytes and a NUL into the byte area.
    static void PushBytes(PropertyContainerBuilder* builder, uint64_t id, PropertyContainerType type, const char* text, uint32_t length)
    {
        // The extra byte is for the terminator. The sum is made in 64 bits because a length of
        // 0xFFFFFFFF plus 1 would otherwise wrap to 0 and pass the check.
        QE_ASSERT((uint64_t)length + 1 <= (uint64_t)(builder->m_ByteCount - builder->m_ByteOffset));
        AddEntry(builder, id, type, builder->m_ByteOffset);
        uint8_t* to = builder->m_PropertyContainer->m_ByteArea + builder->m_ByteOffset;
        // An empty value writes only its terminator, and its text pointer is not read, so it may
        // be null when the length is 0.
        if (length > 0)
            memcpy(to, text, length);
        to[length] = 0;
        builder->m_ByteOffset += length + 1;
    }

    // Keeps the URL as text, so that it can be resolved against whichever Properties reads it
    // later. The text must not be null, as its length comes from strlen.
    void PushURLString(PropertyContainerBuilder* builder, uint64_t id, const char* text)
    {
        PushBytes(builder, id, PROPERTY_CONTAINER_TYPE_URL_STRING, text, (uint32_t)strlen(text));
    }

    // The length is stored beside the terminated bytes, so copying a text does not depend on
    // finding its first zero byte.
    void PushText(PropertyContainerBuilder* builder, uint64_t id, const char* text, uint32_t length)
    {
        // The slot number has to be taken before PushBytes, which advances the entry offset;
        // afterwards it would name the following entry.
        uint32_t entry = builder->m_EntryOffset;
        PushBytes(builder, id, PROPERTY_CONTAINER_TYPE_TEXT, text, length);
        builder->m_PropertyContainer->m_TextLengths[entry] = length;
    }

    // Ends the build: the builder is freed and must not be used again, while the block passes to
    // the caller, who releases it with DestroyPropertyContainer.
    PropertyContainer* CreatePropertyContainer(PropertyContainerBuilder* builder)
    {
        // Entries that were never pushed would read values outside their areas.
        QE_ASSERT(builder->m_EntryOffset == builder->m_PropertyContainer->m_Count);
        PropertyContainer* c = builder->m_PropertyContainer;
        free(builder);
        return c;
    }

    // ------------------------------------------------------------------ from declarations

    typedef qeYDF::Repeated<qeGameObjectYDF::PropertyDeclarationEntry> DeclarationEntries;

    // Compiled data is outside input: an index past its value list is refused here
    // rather than read.
    static bool CheckDeclarationIndices(const DeclarationEntries& entries, uint32_t width, uint32_t value_count, const char* kind)
    {
        for (uint32_t i = 0; i < entries.m_Count; ++i)
        {
            const qeGameObjectYDF::PropertyDeclarationEntry& entry = entries[i];
            // The width is the number of consecutive values one entry reads. With 6 declared
            // floats a vector3 at index 3 passes, since 3 + 3 is 6, and one at index 4 is refused.
            // The 64-bit sum stops an index near the 32-bit limit from wrapping to a small number.
            if ((uint64_t)entry.m_Index + width > value_count)
            {
                qeLogError("The %s property '%s' refers to value %u, but only %u values are declared.", kind,
                           entry.m_Key ? entry.m_Key : "", entry.m_Index, value_count);
                return false;
            }
        }
        return true;
    }

    // Adds the byte-area space of the given entries, terminators included, to *out_bytes. It must
    // run after CheckDeclarationIndices has accepted the same entries, because it uses their
    // indices on the string list unchecked. The total is incomplete when it returns false.
    static bool CheckDeclarationTexts(const qeGameObjectYDF::PropertyDeclarations* decls, const DeclarationEntries& entries,
                                      bool with_length, uint64_t* out_bytes)
    {
        for (uint32_t i = 0; i < entries.m_Count; ++i)
        {
            const qeGameObjectYDF::PropertyDeclarationEntry& entry = entries[i];
            const char* text = decls->m_StringValues[entry.m_Index];
            if (text == 0)
            {
                qeLogError("The property '%s' has no text.", entry.m_Key ? entry.m_Key : "");
                return false;
            }
            size_t length = strlen(text);
            // A declared length shorter than the string is accepted and cuts the text: "hello"
            // with length 3 is stored as "hel" and counts 4 bytes. A longer one would make the
            // later copy read past the string's end. URL strings ignore the declared length.
            if (with_length && entry.m_ValueLength > length)
            {
                qeLogError("The text property '%s' claims %u bytes, but its text has %u.", entry.m_Key ? entry.m_Key : "",
                           entry.m_ValueLength, (uint32_t)length);
                return false;
            }
            *out_bytes += (with_length ? entry.m_ValueLength : length) + 1;
        }
        return true;
    }

    // Validates everything first, then sizes the block, then pushes. Returns null after any
    // failure, and otherwise a container holding copies of the values, which the caller owns.
    PropertyContainer* CreatePropertyContainerFromYDF(const qeGameObjectYDF::PropertyDeclarations* decls)
    {
        const uint32_t floats = decls->m_FloatValues.m_Count;
        const uint32_t strings = decls->m_StringValues.m_Count;
        // Booleans are checked against the float list because their declared values are stored
        // there. The short-circuit stops at the first bad list, so one error is logged per call.
        if (!CheckDeclarationIndices(decls->m_NumberEntries, 1, floats, "number") ||
            !CheckDeclarationIndices(decls->m_Vector3Entries, 3, floats, "vector3") ||
            !CheckDeclarationIndices(decls->m_Vector4Entries, 4, floats, "vector4") ||
            !CheckDeclarationIndices(decls->m_QuatEntries, 4, floats, "quat") ||
            !CheckDeclarationIndices(decls->m_BoolEntries, 1, floats, "boolean") ||
            !CheckDeclarationIndices(decls->m_HashEntries, 1, decls->m_HashValues.m_Count, "hash") ||
            !CheckDeclarationIndices(decls->m_UrlEntries, 1, strings, "url") ||
            !CheckDeclarationIndices(decls->m_TextEntries, 1, strings, "text"))
            return 0;

        // Several entries may name the same string, and each one gets its own copy. The sums can
        // therefore exceed the size of the string list, and are kept in 64 bits until they are
        // known to fit the parameters.
        uint64_t url_bytes = 0;
        uint64_t text_bytes = 0;
        if (!CheckDeclarationTexts(decls, decls->m_UrlEntries, false, &url_bytes) ||
            !CheckDeclarationTexts(decls, decls->m_TextEntries, true, &text_bytes))
            return 0;
        if (url_bytes > 0xFFFFFFFFull || text_bytes > 0xFFFFFFFFull)
        {
            qeLogError("The texts of the property declarations are too large (%llu bytes).",
                       (unsigned long long)(url_bytes + text_bytes));
            return 0;
        }

        // The count of resolved URLs stays 0: declared URLs are stored as strings and resolved on
        // reading.
        PropertyContainerParameters params = {};
        params.m_NumberCount = decls->m_NumberEntries.m_Count;
        params.m_HashCount = decls->m_HashEntries.m_Count;
        params.m_URLStringCount = decls->m_UrlEntries.m_Count;
        params.m_URLStringSize = (uint32_t)url_bytes;
        params.m_Vector3Count = decls->m_Vector3Entries.m_Count;
        params.m_Vector4Count = decls->m_Vector4Entries.m_Count;
        params.m_QuatCount = decls->m_QuatEntries.m_Count;
        params.m_BoolCount = decls->m_BoolEntries.m_Count;
        params.m_TextCount = decls->m_TextEntries.m_Count;
        params.m_TextSize = (uint32_t)text_bytes;

        // No check after this point can return early, so the builder always reaches
        // CreatePropertyContainer, which frees it.
        PropertyContainerBuilder* builder = CreatePropertyContainerBuilder(params);
        if (builder == 0)
            return 0;

        const float* f = decls->m_FloatValues.m_Elements;
        // The loops must push exactly the entries counted above, or the assert on completeness in
        // CreatePropertyContainer fires. Their order also sets the order of entries, which decides
        // which value is found first should an id be declared under two types.
        for (uint32_t i = 0; i < decls->m_NumberEntries.m_Count; ++i)
            PushNumber(builder, decls->m_NumberEntries[i].m_Id, f[decls->m_NumberEntries[i].m_Index]);
        for (uint32_t i = 0; i < decls->m_Vector3Entries.m_Count; ++i)
            PushVector3(builder, decls->m_Vector3Entries[i].m_Id, &f[decls->m_Vector3Entries[i].m_Index]);
        for (uint32_t i = 0; i < decls->m_Vector4Entries.m_Count; ++i)
            PushVector4(builder, decls->m_Vector4Entries[i].m_Id, &f[decls->m_Vector4Entries[i].m_Index]);
        for (uint32_t i = 0; i < decls->m_QuatEntries.m_Count; ++i)
            PushQuat(builder, decls->m_QuatEntries[i].m_Id, &f[decls->m_QuatEntries[i].m_Index]);
        // NaN is not zero, so it counts as true.
        for (uint32_t i = 0; i < decls->m_BoolEntries.m_Count; ++i)
            PushBool(builder, decls->m_BoolEntries[i].m_Id, !(f[decls->m_BoolEntries[i].m_Index] == 0.0f));
        for (uint32_t i = 0; i < decls->m_HashEntries.m_Count; ++i)
            PushHash(builder, decls->m_HashEntries[i].m_Id, decls->m_HashValues[decls->m_HashEntries[i].m_Index]);
        for (uint32_t i = 0; i < decls->m_UrlEntries.m_Count; ++i)
            PushURLString(builder, decls->m_UrlEntries[i].m_Id, decls->m_StringValues[decls->m_UrlEntries[i].m_Index]);
        for (uint32_t i = 0; i < decls->m_TextEntries.m_Count; ++i)
        {
            const qeGameObjectYDF::PropertyDeclarationEntry& entry = decls->m_TextEntries[i];
            // The declared length is passed rather than the string's own, matching the bytes that
            // CheckDeclarationTexts counted.
            PushText(builder, entry.m_Id, decls->m_StringValues[entry.m_Index], entry.m_ValueLength);
        }
        return CreatePropertyContainer(builder);
    }

    // ------------------------------------------------------------------ freeing, cloning, merging

    void DestroyPropertyContainer(uintptr_t container)
    {
        // A zero handle is accepted and ignored. The areas lie inside the block, so this one call
        // releases the whole container.
        if (container)
            qeMemory::AlignedFree((void*)container);
    }

    // This is the full block size, header included, and so the smallest buffer
    // PropertyContainerSerialize accepts. For a deserialised container it is the size the block
    // was allocated with, which can exceed that of the payload.
    uint32_t GetPropertyContainerMemSize(const PropertyContainer* container)
    {
        return container->m_MemSize;
    }

    uint32_t GetPropertyContainerCount(const PropertyContainer* container)
    {
        return container->m_Count;
    }

    // Copies the block byte for byte and then moves its area pointers to the new address, so the
    // clone shares no storage with the source. Returns null when the allocation fails; the caller
    // owns the result.
    PropertyContainer* ClonePropertyContainer(const PropertyContainer* container)
    {
        PropertyContainer* copy = AllocBlock(container->m_MemSize);
        if (copy == 0)
            return 0;
        memcpy(copy, container, container->m_MemSize);
        // Until this runs the copied pointers still refer to the source, and the clone would read
        // freed memory once the source is destroyed.
        RebasePointers(copy, (uintptr_t)container, (uintptr_t)copy);
        return copy;
    }

    // Gives the byte-area space of a string entry, terminator included. Only text entries have a
    // stored length; a URL string is measured up to its zero byte. Call it for these two types
    // alone, as any other index would be misread as a byte offset.
    static uint32_t TextBytes(const PropertyContainer* c, uint32_t i)
    {
        if (c->m_Types[i] == PROPERTY_CONTAINER_TYPE_TEXT)
            return c->m_TextLengths[i] + 1;
        return (uint32_t)strlen((const char*)c->m_ByteArea + c->m_ValueIndices[i]) + 1;
    }

    // Adds one entry to the counts in *p. The string sizes there are 32-bit, which is why the
    // merge passes a fresh structure per entry and does the summing itself.
    static void CountEntry(const PropertyContainer* c, uint32_t i, PropertyContainerParameters* p)
    {
        switch (c->m_Types[i])
        {
            case PROPERTY_CONTAINER_TYPE_NUMBER:     ++p->m_NumberCount; break;
            case PROPERTY_CONTAINER_TYPE_HASH:       ++p->m_HashCount; break;
            case PROPERTY_CONTAINER_TYPE_URL:        ++p->m_URLCount; break;
            case PROPERTY_CONTAINER_TYPE_VECTOR3:    ++p->m_Vector3Count; break;
            case PROPERTY_CONTAINER_TYPE_VECTOR4:    ++p->m_Vector4Count; break;
            case PROPERTY_CONTAINER_TYPE_QUAT:       ++p->m_QuatCount; break;
            case PROPERTY_CONTAINER_TYPE_BOOLEAN:    ++p->m_BoolCount; break;
            case PROPERTY_CONTAINER_TYPE_URL_STRING: ++p->m_URLStringCount; p->m_URLStringSize += TextBytes(c, i); break;
            case PROPERTY_CONTAINER_TYPE_TEXT:       ++p->m_TextCount; p->m_TextSize += TextBytes(c, i); break;
            default: QE_ASSERT(c->m_Types[i] < PROPERTY_CONTAINER_TYPE_COUNT);
        }
    }

    // Pushes the value again through the builder instead of copying its index, because the
    // position of a value in the new block depends on what was pushed before it. It takes the same
    // room that CountEntry reported for the entry.
    static void CopyEntry(PropertyContainerBuilder* builder, const PropertyContainer* c, uint32_t i)
    {
        uint64_t id = c->m_Ids[i];
        uint32_t index = c->m_ValueIndices[i];
        switch (c->m_Types[i])
        {
            case PROPERTY_CONTAINER_TYPE_NUMBER:  PushNumber(builder, id, c->m_FloatValues[index]); break;
            case PROPERTY_CONTAINER_TYPE_HASH:    PushHash(builder, id, c->m_HashValues[index]); break;
            case PROPERTY_CONTAINER_TYPE_URL:
            {
                qeMessage::URL url;
                // The index is a byte offset, so the URL is copied out into a proper object before
                // being passed on.
                memcpy(&url, c->m_URLArea + index, sizeof(url));
                PushURL(builder, id, url);
                break;
            }
            case PROPERTY_CONTAINER_TYPE_VECTOR3: PushVector3(builder, id, &c->m_FloatValues[index]); break;
            case PROPERTY_CONTAINER_TYPE_VECTOR4: PushVector4(builder, id, &c->m_FloatValues[index]); break;
            case PROPERTY_CONTAINER_TYPE_QUAT:    PushQuat(builder, id, &c->m_FloatValues[index]); break;
            case PROPERTY_CONTAINER_TYPE_BOOLEAN: PushBool(builder, id, c->m_ByteArea[index] != 0); break;
            case PROPERTY_CONTAINER_TYPE_URL_STRING:
                PushURLString(builder, id, (const char*)c->m_ByteArea + index);
                break;
            case PROPERTY_CONTAINER_TYPE_TEXT:
                PushText(builder, id, (const char*)c->m_ByteArea + index, c->m_TextLengths[i]);
                break;
            default: QE_ASSERT(c->m_Types[i] < PROPERTY_CONTAINER_TYPE_COUNT);
        }
    }

    // A linear scan, as ids are not kept sorted. The merge calls it for each base entry, both when
    // counting and when copying, so its cost grows with the product of the two entry counts.
    static bool HasId(const PropertyContainer* c, uint64_t id)
    {
        for (uint32_t i = 0; i < c->m_Count; ++i)
        {
            if (c->m_Ids[i] == id)
                return true;
        }
        return false;
    }

    // Builds a new container with all entries of overrides followed by the base entries whose ids
    // overrides lacks. Base {a=1, b=2} with overrides {b=5, c=7} gives b=5, c=7, a=1. An override
    // replaces the whole entry, so its type may differ from the base one. Neither input is changed
    // or freed, and both must be non-null. Returns null when the result is too large or memory
    // runs out.
    PropertyContainer* MergePropertyContainer(const PropertyContainer* base, const PropertyContainer* overrides)
    {
        // The byte counts are summed in 64 bits: two containers of up to 4 GiB each
        // may not fit one block, which is a failed merge, not a wrapped size.
        PropertyContainerParameters params = {};
        uint64_t url_bytes = 0;
        uint64_t text_bytes = 0;
        for (int pass = 0; pass < 2; ++pass)
        {
            const PropertyContainer* c = pass == 0 ? overrides : base;
            for (uint32_t i = 0; i < c->m_Count; ++i)
            {
                // This test must stay the same as the one in the copy loop below. Counting and
                // copying different sets of entries would break the builder's size and
                // completeness checks.
                if (pass == 1 && HasId(overrides, c->m_Ids[i]))
                    continue;
                PropertyContainerParameters one = {};
                CountEntry(c, i, &one);
                params.m_NumberCount += one.m_NumberCount;
                params.m_HashCount += one.m_HashCount;
                params.m_URLStringCount += one.m_URLStringCount;
                params.m_URLCount += one.m_URLCount;
                params.m_Vector3Count += one.m_Vector3Count;
                params.m_Vector4Count += one.m_Vector4Count;
                params.m_QuatCount += one.m_QuatCount;
                params.m_BoolCount += one.m_BoolCount;
                params.m_TextCount += one.m_TextCount;
                url_bytes += one.m_URLStringSize;
                text_bytes += one.m_TextSize;
            }
        }
        if (url_bytes > 0xFFFFFFFFull || text_bytes > 0xFFFFFFFFull)
            return 0;
        params.m_URLStringSize = (uint32_t)url_bytes;
        params.m_TextSize = (uint32_t)text_bytes;

        PropertyContainerBuilder* builder = CreatePropertyContainerBuilder(params);
        if (builder == 0)
            return 0;
        // The overrides go first here too. Ids repeated within one container are all carried over
        // in their order, so a lookup still finds the same first value.
        for (uint32_t i = 0; i < overrides->m_Count; ++i)
            CopyEntry(builder, overrides, i);
        for (uint32_t i = 0; i < base->m_Count; ++i)
        {
            if (!HasId(overrides, base->m_Ids[i]))
                CopyEntry(builder, base, i);
        }
        return CreatePropertyContainer(builder);
    }

    // ------------------------------------------------------------------ serialised form

    void PropertyContainerSerialize(const PropertyContainer* container, uint8_t* buffer, uint32_t buffer_size)
    {
        // The whole block is written, including any unused tail, so the buffer must hold m_MemSize
        // bytes and not just those in use.
        QE_ASSERT(buffer_size >= container->m_MemSize);
        // The buffer may sit at any address (inside a message payload): the
        // header is made relative in a local copy and written with memcpy.
        PropertyContainer header = *container;
        // With a target base of 0 each pointer turns into its offset from the start of the block,
        // the form PropertyContainerDeserialize expects. The header keeps the pointer width and
        // byte order of the running build.
        RebasePointers(&header, (uintptr_t)container, 0);
        // The order matters: this copy also writes the header with its absolute pointers, and the
        // next one replaces it with the relative version.
        memcpy(buffer, container, container->m_MemSize);
        memcpy(buffer, &header, sizeof(header));
    }

    // Makes an empty block for PropertyContainerDeserialize to fill. Smaller sizes are raised to
    // the header size, so even a block for a payload that is too short has a complete header and
    // can be refused normally. Returns null on failure.
    PropertyContainer* AllocPropertyContainer(uint32_t size)
    {
        return AllocBlock(size < PROPERTY_CONTAINER_HEADER_SIZE ? PROPERTY_CONTAINER_HEADER_SIZE : size);
    }

    // Logs the reason and resets the block. The format must take exactly two unsigned long long
    // values. It returns false every time, so that a caller can refuse and return in one
    // statement.
    static bool RefusePayload(PropertyContainer* out, uint32_t block_size, const char* format, uint64_t a, uint64_t b)
    {
        char reason[128];
        snprintf(reason, sizeof(reason), format, (unsigned long long)a, (unsigned long long)b);
        qeLogError("Refused a serialized property container: %s.", reason);
        // The block stays a valid, empty container.
        memset(out, 0, sizeof(*out));
        // The real block size is put back after the clearing, so the block can still be passed to
        // another PropertyContainerDeserialize call.
        out->m_MemSize = block_size;
        return false;
    }

    // Checks every entry of a block that holds area offsets (not yet pointers).
    // Returns the index of the first bad entry, or the count when all are sound.
    static uint32_t FindBadEntry(const uint8_t* base, uint32_t count, uint64_t hash_offset, uint64_t float_offset,
                                 uint64_t url_offset, uint64_t byte_offset, uint64_t mem_size)
    {
        // The arrays are located from the count, not from the header's pointers, which still hold
        // offsets at this stage. The caller has already made sure that the arrays lie within the
        // block.
        const uint32_t* indices = (const uint32_t*)(base + PROPERTY_CONTAINER_HEADER_SIZE + 8ull * count);
        const uint32_t* lengths = (const uint32_t*)(base + PROPERTY_CONTAINER_HEADER_SIZE + 12ull * count);
        const uint32_t* types = (const uint32_t*)(base + PROPERTY_CONTAINER_HEADER_SIZE + 16ull * count);
        // Capacities come from the distance between areas, as in the builder, so the float count
        // can include padding.
        const uint64_t floats = (url_offset - float_offset) / 4;
        const uint64_t hashes = (float_offset - hash_offset) / 8;
        const uint64_t url_bytes = byte_offset - url_offset;
        const uint64_t bytes = mem_size - byte_offset;
        const uint8_t* byte_area = base + byte_offset;
        for (uint32_t i = 0; i < count; ++i)
        {
            // Widened to 64 bits, so that adding a width or a text length below cannot wrap back
            // into range.
            const uint64_t index = indices[i];
            bool ok = false;
            switch (types[i])
            {
                // The limit is on the last float read: with 4 floats in the area a vector4 must
                // have index 0, and a vector3 may have 0 or 1.
                case PROPERTY_CONTAINER_TYPE_NUMBER:  ok = index + 1 <= floats; break;
                case PROPERTY_CONTAINER_TYPE_VECTOR3: ok = index + 3 <= floats; break;
                case PROPERTY_CONTAINER_TYPE_VECTOR4:
                case PROPERTY_CONTAINER_TYPE_QUAT:    ok = index + 4 <= floats; break;
                case PROPERTY_CONTAINER_TYPE_HASH:    ok = index < hashes; break;
                case PROPERTY_CONTAINER_TYPE_URL:     ok = index + PROPERTY_CONTAINER_URL_SIZE <= url_bytes; break;
                case PROPERTY_CONTAINER_TYPE_BOOLEAN: ok = index < bytes; break;
                case PROPERTY_CONTAINER_TYPE_URL_STRING:
                    // A URL string has no stored length and is later read with string functions,
                    // so a zero byte must exist between its start and the end of the area. The
                    // range test comes first, which keeps the search length from wrapping.
                    ok = index < bytes && memchr(byte_area + index, 0, (size_t)(bytes - index)) != 0;
                    break;
                case PROPERTY_CONTAINER_TYPE_TEXT:
                    // The strict comparison puts the terminator inside the area too. In a byte
                    // area of 6, a text at index 2 with length 3 passes when byte 5 is zero; with
                    // length 4 it is refused before any byte is read.
                    ok = index + lengths[i] < bytes && byte_area[index + lengths[i]] == 0;
                    break;
                // An unknown type leaves ok false, so such an entry is reported as bad and never
                // reaches the readers, which only assert on it.
                default: break;
            }
            if (!ok)
                return i;
        }
        return count;
    }

    // Fills a block from AllocPropertyContainer with a serialised payload. The checks go from the
    // outside in: payload size, claimed size, entry count, area offsets, then single entries, each
    // relying on those before it. On failure the block is left empty and still belongs to the
    // caller.
    bool PropertyContainerDeserialize(const uint8_t* buffer, uint32_t buffer_size, PropertyContainer* out)
    {
        QE_ASSERT(out->m_MemSize >= buffer_size);
        // Saved now because copying the payload overwrites the header, size field included.
        const uint32_t block_size = out->m_MemSize;
        // The payload comes from a message: nothing in it is trusted until
        // checked against the payload's size, the block's size and the layout.
        if (buffer_size < PROPERTY_CONTAINER_HEADER_SIZE)
            return RefusePayload(out, block_size, "the payload of %llu bytes is shorter than the header of %llu bytes",
                                 buffer_size, PROPERTY_CONTAINER_HEADER_SIZE);
        // Copied to a local because the payload may be at an address unsuitable for reading the
        // structure in place.
        PropertyContainer header;
        memcpy(&header, buffer, sizeof(header));
        const uint64_t mem_size = header.m_MemSize;
        if (mem_size < PROPERTY_CONTAINER_HEADER_SIZE || mem_size > buffer_size)
            return RefusePayload(out, block_size, "it claims %llu bytes but the payload holds %llu", mem_size, buffer_size);

        const uint64_t count = header.m_Count;
        // In the serialised form these pointer fields hold offsets from the start of the block.
        // They are treated as plain numbers until SetAreas turns them into addresses.
        const uint64_t hash_offset = (uintptr_t)header.m_HashValues;
        const uint64_t float_offset = (uintptr_t)header.m_FloatValues;
        const uint64_t url_offset = (uintptr_t)header.m_URLArea;
        const uint64_t byte_offset = (uintptr_t)header.m_ByteArea;
        // Bounds the count first, so the entry arrays are known to fit in the payload before
        // FindBadEntry reads them.
        if (PROPERTY_CONTAINER_HEADER_SIZE + 20 * count > mem_size)
            return RefusePayload(out, block_size, "%llu entries do not fit in %llu bytes", count, mem_size);
        // The header gives no counts per type, so only the entry arrays and the start of the hash
        // area can be compared with exact offsets. The later areas are checked for order,
        // alignment and whole elements, and the byte area has to begin within the payload. Since
        // the offsets must ascend, the size subtractions in FindBadEntry cannot wrap.
        bool layout_ok = (uintptr_t)header.m_Ids == PROPERTY_CONTAINER_HEADER_SIZE &&
                         (uintptr_t)header.m_ValueIndices == PROPERTY_CONTAINER_HEADER_SIZE + 8 * count &&
                         (uintptr_t)header.m_TextLengths == PROPERTY_CONTAINER_HEADER_SIZE + 12 * count &&
                         (uintptr_t)header.m_Types == PROPERTY_CONTAINER_HEADER_SIZE + 16 * count &&
                         hash_offset == Align8(PROPERTY_CONTAINER_HEADER_SIZE + 20 * count) &&
                         float_offset >= hash_offset && (float_offset - hash_offset) % 8 == 0 &&
                         url_offset >= float_offset && url_offset % 8 == 0 &&
                         byte_offset >= url_offset && (byte_offset - url_offset) % PROPERTY_CONTAINER_URL_SIZE == 0 &&
                         byte_offset <= mem_size;
        if (!layout_ok)
            return RefusePayload(out, block_size, "its areas (%llu entries, byte area at %llu) do not match its layout", count,
                                 byte_offset);

        // The block is aligned, unlike the payload: entries are checked there.
        memcpy(out, buffer, (size_t)mem_size);
        // The block may be larger than the payload, and the rest is cleared so that no bytes from
        // earlier use remain. For a block of 256 and a payload of 200, the last 56 bytes are
        // zeroed.
        memset((uint8_t*)out + mem_size, 0, (size_t)(block_size - mem_size));
        uint32_t bad = FindBadEntry((const uint8_t*)out, (uint32_t)count, hash_offset, float_offset, url_offset, byte_offset, mem_size);
        // FindBadEntry returns the count when all entries pass, so any other value is the index to
        // report. An empty container returns 0, equals its count and is accepted.
        if (bad != count)
            return RefusePayload(out, block_size, "entry %llu of %llu lies outside its area or has an unknown type", bad, count);

        // The size goes back to that of the block, as cloning and serialising copy m_MemSize
        // bytes. Only now, with every entry checked, are the offsets replaced by real pointers.
        out->m_MemSize = block_size;
        SetAreas(out, (uint32_t)count, hash_offset, float_offset, url_offset, byte_offset);
        return true;
    }

    // ------------------------------------------------------------------ reading

    static inline bool IsFloatType(uint32_t type)
    {
        // Tells whether an entry's value index counts floats. A new type stored in the float area
        // must be added here, or readers would take its value from the start of the area.
        return type == PROPERTY_CONTAINER_TYPE_NUMBER || type == PROPERTY_CONTAINER_TYPE_VECTOR3 ||
               type == PROPERTY_CONTAINER_TYPE_VECTOR4 || type == PROPERTY_CONTAINER_TYPE_QUAT;
    }

    // Resolves a URL text against the owner of the given properties, which may be null. A false
    // result means the text is malformed or needs an instance that is not available.
    bool PropertyContainerResolveURL(const Properties* properties, const char* text, qeMessage::URL* out_url)
    {
        qeMessage::URL default_url;
        qeMessage::ClearURL(&default_url);
        lua_State* L = 0;
        if (properties)
        {
            // The callback supplies the URL that missing parts are taken from; without a callback
            // the default stays cleared.
            if (properties->m_Params.m_GetURLCallback)
                properties->m_Params.m_GetURLCallback(properties->m_Params.m_ResolvePathUserData, &default_url);
            // The same user data is both the argument of the callback and the Lua state handed to
            // ResolveURLString, so whoever sets it must supply a Lua state or null.
            L = (lua_State*)properties->m_Params.m_ResolvePathUserData;
        }
        if (L == 0)
        {
            // Without a Lua state only texts that need no instance resolve.
            qeMessage::StringURL parts;
            if (qeMessage::SplitURLString(text, &parts) != qeMessage::RESULT_OK)
                return false;
            // A path without a socket is relative and needs an instance to complete it, so it is
            // refused here. The lone text "." is let through, as is any text with a socket or
            // without a path. On this return out_url is left untouched.
            if (parts.m_SocketSize == 0 && parts.m_PathSize > 0 && !(text[0] == '.' && text[1] == 0))
                return false;
        }
        qeMessage::ClearURL(out_url);
        return qeScript::ResolveURLString(L, text, out_url, &default_url) == qeMessage::RESULT_OK;
    }

    // The layer callback for containers: user_data is the container, and the first entry with the
    // id wins. *out is written only on success.
    int32_t PropertyContainerGetProperty(const Properties* properties, uintptr_t user_data, uint64_t id, PropertyVariant* out)
    {
        const PropertyContainer* c = (const PropertyContainer*)user_data;
        // A layer without a container reports the property as not found, which lets
        // GetLayeredProperty go on to the next layer.
        if (c == 0)
            return PROPERTY_RESULT_NOT_FOUND;
        for (uint32_t i = 0; i < c->m_Count; ++i)
        {
            if (c->m_Ids[i] != id)
                continue;
            const uint32_t index = c->m_ValueIndices[i];
            // Only float entries index the float area; the others hold other offsets.
            const float* f = c->m_FloatValues + (IsFloatType(c->m_Types[i]) ? index : 0);
            PropertyVariant v;
            switch (c->m_Types[i])
            {
                case PROPERTY_CONTAINER_TYPE_NUMBER:  v = PropertyVariant::FromNumber(f[0]); break;
                case PROPERTY_CONTAINER_TYPE_HASH:    v = PropertyVariant::FromHash(c->m_HashValues[index]); break;
                case PROPERTY_CONTAINER_TYPE_URL:
                    v.m_Type = PROPERTY_TYPE_URL;
                    memcpy(&v.m_URL, c->m_URLArea + index, sizeof(v.m_URL));
                    break;
                case PROPERTY_CONTAINER_TYPE_VECTOR3: v = PropertyVariant::FromVector3(qeVMath::Vector3(f[0], f[1], f[2])); break;
                case PROPERTY_CONTAINER_TYPE_VECTOR4: v = PropertyVariant::FromVector4(qeVMath::Vector4(f[0], f[1], f[2], f[3])); break;
                case PROPERTY_CONTAINER_TYPE_QUAT:    v = PropertyVariant::FromQuat(qeVMath::Quat(f[0], f[1], f[2], f[3])); break;
                case PROPERTY_CONTAINER_TYPE_BOOLEAN: v = PropertyVariant::FromBoolean(c->m_ByteArea[index] != 0); break;
                case PROPERTY_CONTAINER_TYPE_TEXT:    v = PropertyVariant::FromText((const char*)c->m_ByteArea + index); break;
                case PROPERTY_CONTAINER_TYPE_URL_STRING:
                {
                    qeMessage::URL url;
                    // Resolved on every read, so one container can give different URLs for
                    // different properties. A failure is reported as a format error rather than as
                    // not found, and that stops the layered lookup instead of falling through to a
                    // lower layer.
                    if (!PropertyContainerResolveURL(properties, (const char*)c->m_ByteArea + index, &url))
                        return PROPERTY_RESULT_INVALID_FORMAT;
                    v = PropertyVariant::FromURL(url);
                    break;
                }
                default:
                    QE_ASSERT(c->m_Types[i] < PROPERTY_CONTAINER_TYPE_COUNT);
            }
            *out = v;
            return PROPERTY_RESULT_OK;
        }
        return PROPERTY_RESULT_NOT_FOUND;
    }

    // Writes the entries to standard output in stored order, one line each. Hashes are shown
    // through reverse lookup, and URL strings as stored, without being resolved.
    void PropertyContainerPrint(const PropertyContainer* c)
    {
        printf("container: %d properties\n", (int)c->m_Count);
        for (uint32_t i = 0; i < c->m_Count; ++i)
        {
            const uint32_t index = c->m_ValueIndices[i];
            // As in PropertyContainerGetProperty, the index is applied to the float area for float
            // types alone, since for the others it counts different units.
            const float* f = c->m_FloatValues + (IsFloatType(c->m_Types[i]) ? index : 0);
            printf("  %s:", qeHashReverseSafe64(c->m_Ids[i]));
            switch (c->m_Types[i])
            {
                case PROPERTY_CONTAINER_TYPE_NUMBER:  printf("  %.4f (number)\n", f[0]); break;
                case PROPERTY_CONTAINER_TYPE_HASH:    printf("  %s (hash)\n", qeHashReverseSafe64(c->m_HashValues[index])); break;
                case PROPERTY_CONTAINER_TYPE_URL:
                {
                    qeMessage::URL url;
                    memcpy(&url, c->m_URLArea + index, sizeof(url));
                    // Each reverse lookup is printed before the next one is made.
                    printf("  %s:", qeHashReverseSafe64(url.m_Socket));
                    printf("%s#", qeHashReverseSafe64(url.m_Path));
                    printf("%s (url)\n", qeHashReverseSafe64(url.m_Fragment));
                    break;
                }
                case PROPERTY_CONTAINER_TYPE_VECTOR3: printf("  %.4f, %.4f, %.4f (vector3)\n", f[0], f[1], f[2]); break;
                case PROPERTY_CONTAINER_TYPE_VECTOR4: printf("  %.4f, %.4f, %.4f, %.4f (vector4)\n", f[0], f[1], f[2], f[3]); break;
                case PROPERTY_CONTAINER_TYPE_QUAT:    printf("  %.4f, %.4f, %.4f, %.4f (quat)\n", f[0], f[1], f[2], f[3]); break;
                case PROPERTY_CONTAINER_TYPE_BOOLEAN: printf("  %d (bool)\n", (int)c->m_ByteArea[index]); break;
                case PROPERTY_CONTAINER_TYPE_URL_STRING: printf("  %s (url string)\n", (const char*)c->m_ByteArea + index); break;
                case PROPERTY_CONTAINER_TYPE_TEXT:    printf("  %s (text)\n", (const char*)c->m_ByteArea + index); break;
                default: QE_ASSERT(c->m_Types[i] < PROPERTY_CONTAINER_TYPE_COUNT);
            }
        }
    }

    // ------------------------------------------------------------------ layered lookup

    Properties* NewProperties(const NewPropertiesParams& params)
    {
        // Zeroed memory leaves all three layers without callbacks, so lookups skip them and
        // deletion frees nothing until SetPropertySet is called. Returns null when the allocation
        // fails.
        Properties* properties = (Properties*)calloc(1, sizeof(Properties));
        if (properties)
            properties->m_Params = params;
        return properties;
    }

    // Installs a layer; lower numbers are asked first, so layer 0 hides the same id in layers 1
    // and 2. The user data previously in the slot is not freed here. The new one is released by
    // DeleteProperties if a free callback is given.
    void SetPropertySet(Properties* properties, uint32_t layer, const PropertySet& set)
    {
        QE_ASSERT(layer < 3);
        properties->m_PropertySets[layer].m_GetPropertyCallback = set.m_GetPropertyCallback;
        properties->m_PropertySets[layer].m_FreeUserDataCallback = set.m_FreeUserDataCallback;
        properties->m_PropertySets[layer].m_UserData = set.m_UserData;
    }

    // Asks the layers in order and returns the first answer other than not found. Errors count as
    // answers: if layer 0 has the id but cannot resolve its URL, layer 1 is not asked.
    int32_t GetLayeredProperty(const Properties* properties, uint64_t id, PropertyVariant* out)
    {
        for (uint32_t layer = 0; layer < 3; ++layer)
        {
            const PropertySet& set = properties->m_PropertySets[layer];
            // A layer without a lookup callback is unused and skipped.
            if (set.m_GetPropertyCallback == 0)
                continue;
            int32_t result = set.m_GetPropertyCallback(properties, set.m_UserData, id, out);
            if (result != PROPERTY_RESULT_NOT_FOUND)
                return result;
        }
        // Reached only when no layer knew the id, so a miss in one layer is not logged while
        // another can still answer.
        qeLogError("The property with id '%s' could not be found.", qeHashReverseSafe64(id));
        return PROPERTY_RESULT_NOT_FOUND;
    }

    // Releases the user data of each layer that has a free callback, then the object itself.
    // Containers or other data installed with such a callback must not be freed by their provider
    // as well, nor shared between layers. Null is ignored.
    void DeleteProperties(Properties* properties)
    {
        if (properties == 0)
            return;
        for (uint32_t layer = 0; layer < 3; ++layer)
        {
            const PropertySet& set = properties->m_PropertySets[layer];
            if (set.m_FreeUserDataCallback)
                set.m_FreeUserDataCallback(set.m_UserData);
        }
        free(properties);
    }

    // ------------------------------------------------------------------ property resources

    qeResource::Result LoadPropertyResources(qeResource::HFactory factory, const char* const* paths, uint32_t count,
                                             qeArray<void*>& out_resources)
    {
        // The array has to start empty because a failure releases everything in it, which would
        // include resources the caller had put there earlier.
        QE_ASSERT(out_resources.Size() == 0);
        // Room for every path is reserved once, so the pushes below stay within the capacity.
        out_resources.SetCapacity(count);
        for (uint32_t i = 0; i < count; ++i)
        {
            void* resource = 0;
            qeResource::Result result = qeResource::Get(factory, paths[i], &resource);
            if (result != qeResource::RESULT_OK)
            {
                qeLogError("Could not load property resource '%s' (%d)", paths[i], (int)result);
                // All or nothing: if the third of five paths fails, the two resources already
                // acquired are released and the array is returned empty along with the error.
                UnloadPropertyResources(factory, out_resources);
                return result;
            }
            out_resources.Push(resource);
        }
        return qeResource::RESULT_OK;
    }

    // Releases each resource once, balancing the Get calls in LoadPropertyResources, so the
    // factory must be the same one.
    void UnloadPropertyResources(qeResource::HFactory factory, qeArray<void*>& resources)
    {
        for (uint32_t i = 0; i < resources.Size(); ++i)
            qeResource::Release(factory, resources[i]);
        // Emptying the array makes a second call harmless and leaves it in the state
        // LoadPropertyResources requires at its start.
        resources.SetSize(0);
        resources.SetCapacity(0);
    }
}
