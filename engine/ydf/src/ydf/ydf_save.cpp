// Saving records as wire data, field by field in descriptor order.
#include <qesdk/ydf/ydf.h>

#include <stdio.h>
#include <string.h>
#include <qesdk/ylib/assert.h>
#include "ydf/ydf_util.h"

namespace qeYDF
{
    // Turns a record in memory into wire data, walking the descriptor's fields in order.
    // RecordSize and ValueSize measure, SaveRecord and SaveValue write, and each pair recurses
    // into sub-messages. The two sides must agree byte for byte, because a sub-message's measured
    // size is written as its length prefix before its body. Output goes through a Writer to a
    // callback, which appends to a file, an array or the caller's own sink. CopyMessage saves to a
    // temporary array and loads the result as a new record.
    static const uint64_t MAX_SIZE = 0xFFFFFFFFull;

    // Collects small writes so the callback sees few, larger ones.
    struct Writer
    {
        WriteCallback m_Write;
        void*         m_Context;
        // Bytes waiting in m_Buffer, at most 1024; they have not reached the callback yet.
        uint32_t      m_Used;
        // Set by the first failed write and not cleared afterwards, so later writes return false
        // without calling the callback again.
        bool          m_Failed;
        uint8_t       m_Buffer[1024];
    };

    // Hands the buffered bytes to the callback in one call and empties the buffer even on failure.
    // With nothing buffered the callback is not called, and the result only reports whether an
    // earlier write failed.
    static bool Flush(Writer* writer)
    {
        if (writer->m_Used && !writer->m_Failed)
            writer->m_Failed = !writer->m_Write(writer->m_Context, writer->m_Buffer, writer->m_Used);
        writer->m_Used = 0;
        return !writer->m_Failed;
    }

    // Small data gathers in the buffer; data larger than the whole buffer goes straight to the
    // callback. With 1000 bytes waiting, 24 more fit exactly, 100 more first flush the 1000 and
    // then wait in the buffer, and 3000 more flush and are passed on directly.
    static bool WriteBytes(Writer* writer, const void* data, uint64_t size)
    {
        if (writer->m_Failed)
            return false;
        if (writer->m_Used + size <= sizeof(writer->m_Buffer))
        {
            // A null string or empty bytes field arrives here with size 0 and possibly a null
            // pointer, which memcpy must not be given.
            if (size)
                memcpy(writer->m_Buffer + writer->m_Used, data, (size_t)size);
            writer->m_Used += (uint32_t)size;
            return true;
        }
        // The waiting bytes must go out before the new data, or a direct write below would
        // overtake them.
        if (!Flush(writer))
            return false;
        if (size <= sizeof(writer->m_Buffer))
        {
            memcpy(writer->m_Buffer, data, (size_t)size);
            writer->m_Used = (uint32_t)size;
            return true;
        }
        // The callback takes a 32-bit size, so a larger block is refused rather than cut short by
        // the cast.
        if (size > MAX_SIZE)
            return !(writer->m_Failed = true);
        writer->m_Failed = !writer->m_Write(writer->m_Context, data, (uint32_t)size);
        return !writer->m_Failed;
    }

    // Writes seven bits per byte, lowest first, with the top bit set on all but the last byte. 300
    // becomes 0xAC 0x02: the low seven bits with the top bit set, then 300 >> 7 = 2.
    static bool WriteVarint(Writer* writer, uint64_t value)
    {
        // A 64-bit value needs at most ten groups of seven bits.
        uint8_t bytes[10];
        uint32_t n = 0;
        while (value >= 0x80)
        {
            bytes[n++] = (uint8_t)(value | 0x80);
            value >>= 7;
        }
        bytes[n++] = (uint8_t)value;
        return WriteBytes(writer, bytes, n);
    }

    // Counts the bytes WriteVarint would produce, using the same loop condition, so the two must
    // change together. 0 to 127 give 1, 128 to 16383 give 2.
    static uint32_t VarintSize(uint64_t value)
    {
        uint32_t n = 1;
        while (value >= 0x80)
        {
            value >>= 7;
            ++n;
        }
        return n;
    }

    // These loaders copy through memcpy, so the address in the record need not be aligned and no
    // aliasing rule is broken.
    static inline uint64_t Load64(const uint8_t* at) { uint64_t v; memcpy(&v, at, 8); return v; }
    static inline uint32_t Load32(const uint8_t* at) { uint32_t v; memcpy(&v, at, 4); return v; }
    static inline const uint8_t* LoadPointer(const uint8_t* at) { const uint8_t* p; memcpy(&p, at, sizeof(p)); return p; }

    // Whether a oneof member is the one its group's selector names.
    static inline bool IsSelected(const MessageDescriptor* desc, const FieldDescriptor* f, const uint8_t* record)
    {
        return f->m_OneOfIndex == 0 || record[desc->m_OneOfDataOffsets[f->m_OneOfIndex - 1]] == (uint8_t)f->m_Number;
    }

    // Distance between neighbouring elements of a repeated field. Strings take an 8-byte pointer
    // slot, messages lie inline one after another, and 0 tells the callers that the type cannot be
    // repeated.
    static uint32_t ElementSize(const FieldDescriptor* f)
    {
        switch (f->m_Type)
        {
        case TYPE_MESSAGE: return f->m_MessageDescriptor->m_Size;
        case TYPE_STRING:  return 8;
        case TYPE_BYTES:   return 0;
        default:           return (uint32_t)ScalarTypeSize(f->m_Type);
        }
    }

    // Declared ahead because ValueSize and RecordSize call each other for sub-messages.
    static Result RecordSize(const MessageDescriptor* desc, const uint8_t* record, uint64_t* out_size, uint32_t depth);

    // Encoded size of one element without its tag.
    static Result ValueSize(const FieldDescriptor* f, const uint8_t* value, uint64_t* out_size, uint32_t depth)
    {
        switch (f->m_Type)
        {
        case TYPE_DOUBLE: *out_size = 8; return RESULT_OK;
        case TYPE_FLOAT:  *out_size = 4; return RESULT_OK;
        case TYPE_BOOL:   *out_size = 1; return RESULT_OK;
        case TYPE_INT64:
        case TYPE_UINT64: *out_size = VarintSize(Load64(value)); return RESULT_OK;
        case TYPE_INT32:
        {
            // The sign decides the length: a negative value is written sign-extended to 64 bits
            // and so takes ten bytes, while 5 takes one.
            int32_t v = (int32_t)Load32(value);
            *out_size = v < 0 ? 10 : VarintSize((uint32_t)v);
            return RESULT_OK;
        }
        case TYPE_UINT32:
        case TYPE_ENUM:   *out_size = VarintSize(Load32(value)); return RESULT_OK;
        case TYPE_STRING:
        {
            // A null pointer counts as an empty string: no text, but still one byte for the length
            // 0.
            const char* text = (const char*)LoadPointer(value);
            uint64_t length = text ? strlen(text) : 0;
            *out_size = length + VarintSize(length);
            return RESULT_OK;
        }
        case TYPE_BYTES:
        {
            // The count lies behind the 8-byte pointer slot, as it does for repeated fields.
            uint32_t count = Load32(value + 8);
            *out_size = (uint64_t)count + VarintSize(count);
            return RESULT_OK;
        }
        case TYPE_MESSAGE:
        {
            uint64_t size;
            Result result = RecordSize(f->m_MessageDescriptor, value, &size, depth + 1);
            if (result != RESULT_OK)
                return result;
            *out_size = size + VarintSize(size);
            return RESULT_OK;
        }
        default:
            return RESULT_INTERNAL_ERROR;
        }
    }

    // Sums the encoded sizes of a record's present fields, without a length prefix for the record
    // itself. `out_size` is written only on success, and a result never exceeds MAX_SIZE.
    static Result RecordSize(const MessageDescriptor* desc, const uint8_t* record, uint64_t* out_size, uint32_t depth)
    {
        // The outermost record has depth 0 and each sub-message adds one, which bounds the
        // recursion.
        if (depth > YDF_MAX_NESTING)
            return RESULT_INTERNAL_ERROR;
        uint64_t total = 0;
        for (uint32_t i = 0; i < desc->m_FieldCount; ++i)
        {
            const FieldDescriptor* f = &desc->m_Fields[i];
            if (!IsSupportedType(f->m_Type))
                return RESULT_INTERNAL_ERROR;
            if (!IsSelected(desc, f, record))
                continue;
            const uint8_t* at = record + f->m_Offset;
            // The wire type fills the low three bits and cannot change the tag's length. Field 15
            // gives at most (15 << 3) | 7 = 127, one byte; field 16 starts at 128, two bytes.
            uint64_t tag_size = f->m_Number < 16 ? 1 : VarintSize((uint64_t)f->m_Number << 3);
            if (f->m_Label == LABEL_REPEATED)
            {
                uint32_t element_size = ElementSize(f);
                if (element_size == 0)
                    return RESULT_INTERNAL_ERROR;
                const uint8_t* elements = LoadPointer(at);
                uint32_t count = Load32(at + 8);
                for (uint32_t e = 0; e < count; ++e)
                {
                    uint64_t size;
                    // Widening before the multiplication keeps large offsets from wrapping at 32
                    // bits where size_t is 64 bits wide.
                    Result result = ValueSize(f, elements + (size_t)e * element_size, &size, depth);
                    if (result != RESULT_OK)
                        return result;
                    // Elements are not packed: each one carries its own tag, so three one-byte
                    // values of field 1 take six bytes.
                    total += tag_size + size;
                    if (total > MAX_SIZE)
                        return RESULT_INTERNAL_ERROR;
                }
                continue;
            }
            // A message field that is not inline holds a pointer to its record; null means absent
            // and adds nothing. An inline one starts at the field's own offset and is always
            // present.
            if (f->m_Type == TYPE_MESSAGE && !f->m_Inline)
            {
                at = LoadPointer(at);
                if (!at)
                    continue;
            }
            uint64_t size;
            Result result = ValueSize(f, at, &size, depth);
            if (result != RESULT_OK)
                return result;
            total += tag_size + size;
            if (total > MAX_SIZE)
                return RESULT_INTERNAL_ERROR;
        }
        *out_size = total;
        return RESULT_OK;
    }

    static Result SaveRecord(Writer* writer, const MessageDescriptor* desc, const uint8_t* record, uint32_t depth);

    // Writes one tagged value. The tag joins field number and wire type, so a string in field 2
    // starts with (2 << 3) | 2 = 0x12.
    static Result SaveValue(Writer* writer, const FieldDescriptor* f, const uint8_t* value, uint32_t depth)
    {
        if (!WriteVarint(writer, ((uint64_t)f->m_Number << 3) | WireTypeOf(f->m_Type)))
            return RESULT_IO_ERROR;
        bool ok;
        switch (f->m_Type)
        {
        case TYPE_DOUBLE: ok = WriteBytes(writer, value, 8); break;
        case TYPE_FLOAT:  ok = WriteBytes(writer, value, 4); break;
        case TYPE_INT64:
        case TYPE_UINT64: ok = WriteVarint(writer, Load64(value)); break;
        // The casts sign-extend before widening: -1 becomes nine 0xFF bytes and a 0x01, the ten
        // bytes ValueSize counted.
        case TYPE_INT32:  ok = WriteVarint(writer, (uint64_t)(int64_t)(int32_t)Load32(value)); break;
        case TYPE_UINT32:
        case TYPE_ENUM:   ok = WriteVarint(writer, Load32(value)); break;
        case TYPE_BOOL:   ok = WriteVarint(writer, *value); break;
        case TYPE_STRING:
        {
            const char* text = (const char*)LoadPointer(value);
            uint64_t length = text ? strlen(text) : 0;
            ok = WriteVarint(writer, length) && WriteBytes(writer, text, length);
            break;
        }
        case TYPE_BYTES:
        {
            uint32_t count = Load32(value + 8);
            ok = WriteVarint(writer, count) && WriteBytes(writer, LoadPointer(value), count);
            break;
        }
        case TYPE_MESSAGE:
        {
            uint64_t size;
            // The length precedes the body, so the sub-message is measured first. This repeats at
            // each level: a record nested three deep is measured three times.
            Result result = RecordSize(f->m_MessageDescriptor, value, &size, depth + 1);
            if (result != RESULT_OK)
                return result;
            if (!WriteVarint(writer, size))
                return RESULT_IO_ERROR;
            return SaveRecord(writer, f->m_MessageDescriptor, value, depth + 1);
        }
        default:
            return RESULT_INTERNAL_ERROR;
        }
        return ok ? RESULT_OK : RESULT_IO_ERROR;
    }

    // Must select and visit fields just as RecordSize does, or a length prefix would not match the
    // bytes after it. Scalars are written even when zero; only unselected oneof members, null
    // messages and empty arrays leave no trace.
    static Result SaveRecord(Writer* writer, const MessageDescriptor* desc, const uint8_t* record, uint32_t depth)
    {
        if (depth > YDF_MAX_NESTING)
            return RESULT_INTERNAL_ERROR;
        for (uint32_t i = 0; i < desc->m_FieldCount; ++i)
        {
            const FieldDescriptor* f = &desc->m_Fields[i];
            if (!IsSupportedType(f->m_Type) || !IsSelected(desc, f, record))
                continue;
            const uint8_t* at = record + f->m_Offset;
            if (f->m_Label == LABEL_REPEATED)
            {
                uint32_t element_size = ElementSize(f);
                if (element_size == 0)
                    return RESULT_INTERNAL_ERROR;
                const uint8_t* elements = LoadPointer(at);
                uint32_t count = Load32(at + 8);
                for (uint32_t e = 0; e < count; ++e)
                {
                    Result result = SaveValue(writer, f, elements + (size_t)e * element_size, depth);
                    if (result != RESULT_OK)
                        return result;
                }
                continue;
            }
            if (f->m_Type == TYPE_MESSAGE && !f->m_Inline)
            {
                at = LoadPointer(at);
                if (!at)
                    continue;   // absent: not even the tag
            }
            Result result = SaveValue(writer, f, at, depth);
            if (result != RESULT_OK)
                return result;
        }
        return RESULT_OK;
    }

    // On an error the callback may already have received part of the data, since the buffer is
    // flushed whenever it fills up.
    Result SaveMessage(const void* message, const MessageDescriptor* desc, void* context, WriteCallback write)
    {
        QE_ASSERT(message);
        QE_ASSERT(desc);
        Writer writer;
        writer.m_Write = write;
        writer.m_Context = context;
        writer.m_Used = 0;
        writer.m_Failed = false;
        Result result = SaveRecord(&writer, desc, (const uint8_t*)message, 0);
        // The last bytes are still in the buffer here; without this flush a short message would
        // never reach the callback.
        if (result == RESULT_OK && !Flush(&writer))
            result = RESULT_IO_ERROR;
        if (writer.m_Failed)
            result = RESULT_IO_ERROR;
        return result;
    }

    static bool WriteFile(void* context, const void* data, uint32_t size)
    {
        // With an item size of 1, fwrite returns the number of bytes written, so a short write
        // counts as a failure.
        return fwrite(data, 1, size, (FILE*)context) == size;
    }

    Result SaveMessageToFile(const void* message, const MessageDescriptor* desc, const char* path)
    {
        // Opening with "wb" empties an existing file at once, so a failed save leaves it with
        // partial content or none.
        FILE* file = fopen(path, "wb");
        if (!file)
            return RESULT_IO_ERROR;
        Result result = SaveMessage(message, desc, file, WriteFile);
        // A failed close may have lost buffered bytes.
        if (fclose(file) != 0 && result == RESULT_OK)
            result = RESULT_IO_ERROR;
        return result;
    }

    // Appends to the array, growing it first because PushArray does not. Capacity goes from 0 to
    // 1024, then 1536, then 2304, or directly to the needed size if that is larger.
    static bool WriteArray(void* context, const void* data, uint32_t size)
    {
        qeArray<uint8_t>* array = (qeArray<uint8_t>*)context;
        uint64_t needed = (uint64_t)array->Size() + size;
        if (needed > MAX_SIZE)
            return false;
        if (needed > array->Capacity())
        {
            // Storage supplied by the caller cannot be reallocated, so running out of it ends the
            // save with RESULT_IO_ERROR.
            if (array->m_UserAllocated)
                return false;
            uint64_t capacity = array->Capacity();
            capacity = capacity < 1024 ? 1024 : capacity + capacity / 2;
            if (capacity < needed)
                capacity = needed;
            // Cutting back to the limit still leaves enough room, as `needed` was checked against
            // it above.
            if (capacity > MAX_SIZE)
                capacity = MAX_SIZE;
            array->SetCapacity((uint32_t)capacity);
        }
        array->PushArray((const uint8_t*)data, size);
        return true;
    }

    Result SaveMessageToArray(const void* message, const MessageDescriptor* desc, qeArray<uint8_t>& array)
    {
        // Drops the old content but keeps the storage, so an array reused for several saves rarely
        // has to grow.
        array.SetSize(0);
        return SaveMessage(message, desc, &array, WriteArray);
    }

    Result SaveMessageSize(const void* message, const MessageDescriptor* desc, uint32_t* out_size)
    {
        QE_ASSERT(message);
        QE_ASSERT(desc);
        QE_ASSERT(out_size);
        *out_size = 0;
        uint64_t size;
        Result result = RecordSize(desc, (const uint8_t*)message, &size, 0);
        // The cast loses nothing, as RecordSize fails above 32 bits. On failure the caller sees 0.
        if (result == RESULT_OK)
            *out_size = (uint32_t)size;
        return result;
    }

    // Copies by a round trip through wire data, so the copy holds what saving and loading
    // preserve. `out_copy` is null when saving fails or `message` is null.
    Result CopyMessage(const void* message, const MessageDescriptor* desc, void** out_copy)
    {
        QE_ASSERT(out_copy);
        *out_copy = 0;
        if (!message)
            return RESULT_INTERNAL_ERROR;
        qeArray<uint8_t> bytes;
        Result result = SaveMessageToArray(message, desc, bytes);
        if (result != RESULT_OK)
            return result;
        // A record with nothing to write leaves the array without storage and Begin() null; this
        // byte gives the loader a valid address to go with size 0.
        static const uint8_t empty = 0;
        const void* data = bytes.Size() ? (const void*)bytes.Begin() : (const void*)&empty;
        return LoadMessageEx(data, bytes.Size(), desc, out_copy, false, 0);
    }
}
