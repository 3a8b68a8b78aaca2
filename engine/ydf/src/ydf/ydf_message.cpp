/*
 * Reads the wire format of a message in two walks that must mirror each other. CountRecord
 * validates the input and adds up the space that strings, bytes, arrays, pointer sub-messages and
 * default texts need; LoadRecord walks the same input and places the values in the block. Both
 * take their fields from NextField, recurse into sub-messages, and end a record in FinishRecord,
 * which checks required fields and applies defaults. They meet through the LoadContext, so a
 * change to what one pass allocates, or to the order of counts and regions, has to be made in the
 * other too.
 */
#include "ydf/ydf_message.h"

#include <string.h>
#include <qesdk/ylib/log.h>
#include "ydf/ydf_util.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "records hold scalars little-endian, as the wire does");

namespace qeYDF
{
    // Element size of a repeated field; 0 for a type that cannot be repeated.
    static inline uint32_t ElementSize(const FieldDescriptor* f)
    {
        // The result is the stride of the array as well as the factor for its size, so both passes
        // must get it from here.
        switch (f->m_Type)
        {
        case TYPE_MESSAGE: return f->m_MessageDescriptor->m_Size;
        // WriteReference stores 8 bytes whether references are addresses or offsets.
        case TYPE_STRING:  return 8;
        // CountRecord and TakeArrays turn a zero size into an internal error, even when the input
        // holds no element of the field.
        case TYPE_BYTES:   return 0;
        default:           return IsSupportedType(f->m_Type) ? (uint32_t)SCALAR_SIZES[f->m_Type] : 0;
        }
    }

    // For use while loading: m_Memory is null in the counting pass, so code shared by both passes
    // tests for that before writing.
    static inline uint8_t* At(LoadContext* context, uint64_t offset)
    {
        return context->m_Memory + offset;
    }

    // ---------------------------------------------------------------------
    // Defaults, shared by both passes: the counting pass measures the texts
    // they take, the load pass writes them and logs the warnings.

    // Whether `from` reaches `target` through message fields of any label.
    // Descriptors are few and shallow; a walk that outgrows its fixed stack
    // answers true, which only costs a default.
    static bool Reaches(const MessageDescriptor* from, const MessageDescriptor* target)
    {
        // A depth-first walk with an explicit stack. A type is marked as visited when it is
        // pushed, so it enters the stack once and cycles in the schema still end.
        enum { MAX_VISITED = 256 };
        const MessageDescriptor* visited[MAX_VISITED];
        const MessageDescriptor* stack[MAX_VISITED];
        uint32_t visited_count = 0;
        uint32_t top = 0;
        stack[top++] = from;
        visited[visited_count++] = from;
        while (top > 0)
        {
            const MessageDescriptor* m = stack[--top];
            // The start itself counts: Reaches(A, A) is true at once, which catches a type that
            // holds itself. If B has a field of type A, Reaches(B, A) pops B, pushes A and answers
            // true on the next pop.
            if (m == target)
                return true;
            for (uint32_t i = 0; i < m->m_FieldCount; ++i)
            {
                const FieldDescriptor* f = &m->m_Fields[i];
                if (f->m_Type != TYPE_MESSAGE)
                    continue;
                const MessageDescriptor* next = f->m_MessageDescriptor;
                bool seen = false;
                for (uint32_t v = 0; v < visited_count && !seen; ++v)
                    seen = visited[v] == next;
                if (seen)
                    continue;
                if (visited_count == MAX_VISITED || top == MAX_VISITED)
                    return true;
                visited[visited_count++] = next;
                stack[top++] = next;
            }
        }
        return false;
    }

    // Declared ahead because this and ApplyFieldDefault call each other, going one level down for
    // each inline record.
    static Result ApplyMessageDefaults(LoadContext* context, const MessageDescriptor* desc, uint64_t record_offset);

    // Default of an optional field that was not seen.
    static Result ApplyFieldDefault(LoadContext* context, const FieldDescriptor* f, uint64_t record_offset)
    {
        // For a string this points to zero-terminated text; for a scalar, to a value already in
        // the form the record stores.
        const void* value = f->m_DefaultValue;
        const bool write = !context->m_Counting;
        switch (f->m_Type)
        {
        case TYPE_MESSAGE:
            if (!f->m_Inline)
                return RESULT_OK;   // the pointer stays null
            // Inline storage is part of the holder: a record at 32 with this field at offset 16
            // puts the sub-record at 48.
            return ApplyMessageDefaults(context, f->m_MessageDescriptor, record_offset + f->m_Offset);

        case TYPE_STRING:
        {
            if (!value)
                return RESULT_OK;
            size_t length = strlen((const char*)value);
            uint64_t text = 0;
            // Runs in both passes with the same length, terminator included. While counting it
            // only adds to the text size and leaves `text` at 0, which is then not used.
            if (!AllocateText(context, (uint64_t)length + 1, &text))
                return RESULT_INTERNAL_ERROR;
            if (write)
            {
                memcpy(At(context, text), value, length + 1);
                WriteReference(context, At(context, record_offset + f->m_Offset), text);
            }
            return RESULT_OK;
        }

        case TYPE_BYTES:
            // Tied to the load pass so that a load which runs both passes warns once.
            if (value && write)
                qeLogWarning("Default values for 'bytes' is not supported");
            return RESULT_OK;

        default:
            if (!IsSupportedType(f->m_Type))
                return RESULT_INTERNAL_ERROR;
            // Without a default the scalar keeps the zero of the cleared block.
            if (value && write)
                memcpy(At(context, record_offset + f->m_Offset), value, (size_t)ScalarTypeSize(f->m_Type));
            return RESULT_OK;
        }
    }

    // Defaults inside an absent sub-message stored inline. The walk follows
    // the schema, not the input: below the first level each type is one that
    // cannot reach the type holding it, so no type comes twice and the chain
    // is no longer than the schema's chains of inline records. Its own counter
    // bounds it (a chain past the nesting limit, which only a hand-made
    // descriptor has, fails as an internal error); the input's nesting keeps
    // its whole limit whatever defaults hang below its records.
    static Result ApplyMessageDefaults(LoadContext* context, const MessageDescriptor* desc, uint64_t record_offset)
    {
        // Tested before the increment, so this early return leaves the counter balanced. The loop
        // below has a single way out, past the decrement, even when a field fails.
        if (context->m_DefaultsDepth >= YDF_MAX_NESTING)
            return RESULT_INTERNAL_ERROR;
        ++context->m_DefaultsDepth;
        Result result = RESULT_OK;
        const bool log = !context->m_Counting;
        for (uint32_t i = 0; i < desc->m_FieldCount && result == RESULT_OK; ++i)
        {
            const FieldDescriptor* f = &desc->m_Fields[i];
            // The order of these tests matters: oneof members and cyclic types are turned away
            // before the label is looked at, so neither gets to ApplyFieldDefault. Repeated fields
            // match no branch and stay empty.
            if (f->m_OneOfIndex != 0)
            {
                if (log)
                    qeLogWarning("Default values for 'oneof' fields are not supported for field %s.%s", desc->m_Name, f->m_Name);
            }
            else if (f->m_Type == TYPE_MESSAGE && Reaches(f->m_MessageDescriptor, desc))
            {
                if (log)
                    qeLogWarning("Default values for field %s.%s is not supported, cyclic dependencies found", desc->m_Name, f->m_Name);
            }
            else if (f->m_Label == LABEL_OPTIONAL)
            {
                result = ApplyFieldDefault(context, f, record_offset);
            }
            else if (f->m_Label == LABEL_REQUIRED)
            {
                // Only a warning here, since the holding message is itself absent; in a record
                // that is present, FinishAbsentFields fails the load for the same label.
                if (log)
                    qeLogWarning("Invalid message type. Required field (%s) in an optional message.", f->m_Name);
            }
        }
        --context->m_DefaultsDepth;
        return result;
    }

    // After the fields of a record: required fields must have been seen,
    // optional ones that were not take their defaults. Repeated fields and
    // oneof members are left as they are.
    static Result FinishAbsentFields(LoadContext* context, const MessageDescriptor* desc, const RecordInfo* info,
                                     uint64_t record_offset, const uint32_t* seen)
    {
        // Visits the set bits from lowest to highest: `absent & (absent - 1)` drops the lowest
        // one. Bit 3 of word 1 is field 35. The loop condition also keeps zero away from
        // __builtin_ctz, whose result is undefined for it.
        for (uint32_t w = 0; w < info->m_Words; ++w)
        {
            for (uint32_t absent = info->m_Finish[w] & ~seen[w]; absent; absent &= absent - 1)
            {
                const FieldDescriptor* f = &desc->m_Fields[w * 32 + __builtin_ctz(absent)];
                if (f->m_Label == LABEL_REQUIRED)
                {
                    // Stops at the first missing field in descriptor order, so further ones go
                    // unreported. Nothing ties this warning to one pass, but a failure in the
                    // counting pass ends the walk there.
                    qeLogWarning("Missing required field %s.%s", desc->m_Name, f->m_Name);
                    return RESULT_MISSING_REQUIRED_FIELD;
                }
                Result result = ApplyFieldDefault(context, f, record_offset);
                if (result != RESULT_OK)
                    return result;
            }
        }
        return RESULT_OK;
    }

    // Merges the absent bits of the mask words first, so the slower walk over single fields runs
    // only when there is something to do.
    static inline Result FinishRecord(LoadContext* context, const MessageDescriptor* desc, const RecordInfo* info,
                                      uint64_t record_offset, const uint32_t* seen)
    {
        // Most records carry every field that matters.
        uint32_t absent = 0;
        for (uint32_t w = 0; w < info->m_Words; ++w)
            absent |= info->m_Finish[w] & ~seen[w];
        return absent ? FinishAbsentFields(context, desc, info, record_offset, seen) : RESULT_OK;
    }

    // Reads a tag and finds its field; unknown fields are skipped. At the end
    // of the input answers true with the index YDF_MAX_FIELDS; on failure
    // answers false with `*result` set.
    static __attribute__((always_inline)) inline bool NextField(const MessageDescriptor* desc, const RecordInfo* info,
                                 uint32_t field_count, const uint32_t* direct, const uint8_t* kinds, InputBuffer* input,
                                 uint32_t* out_index, uint32_t* out_kind, Result* result)
    {
        // Most tags are one byte naming the field at its index with the right wire type.
        if (!AtEnd(input))
        {
            // The byte is only peeked at; the position moves once the table confirms it, so the
            // general path below can read the same tag from its start.
            const uint32_t tag = *input->m_Current;
            // Byte 0x12 looks up slot 2; if field number 2 sits at index 1 with wire type 2, the
            // slot holds 2 << 3 | 2 = 0x12 and the index is 1. A byte of 0x80 or more starts a
            // longer tag and lands in slots 16 to 31, which stay 0, so it cannot match.
            if (info->m_TagByNumber[tag >> 3] == tag)
            {
                const uint32_t index = (tag >> 3) - 1;
                input->m_Current += 1;
                *out_index = index;
                *out_kind = kinds[index];
                return true;
            }
        }
        *result = RESULT_DECODE_ERROR;
        // The result is preset to a decode error, so a plain `return false` below means malformed
        // input. Skipping an unknown field comes back here for the next tag.
        while (!AtEnd(input))
        {
            uint32_t tag;
            if (!ReadVarint32(input, &tag))
                return false;
            const uint32_t number = tag >> 3;
            const uint32_t wire_type = tag & 7;
            // Number 0 wraps to 0xFFFFFFFF, fails the range test and is refused just below. The
            // range test must come first, as it also bounds the read of `direct`.
            uint32_t index = number - 1;
            if (index >= field_count || !(direct[index >> 5] & (1u << (index & 31))))
            {
                if (number == 0)
                    return false;
                // Reached for numbers that do not sit at their own index, such as number 100 in a
                // message of three fields.
                if (!FindField(desc, number, &index))
                {
                    if (!SkipValue(input, wire_type))
                        return false;
                    continue;
                }
            }
            const uint32_t kind = kinds[index];
            // The one-byte path needs no such test, because BuildRecordInfo leaves unsupported
            // types out of the tag table.
            if (KindClass(kind) == CLASS_UNSUPPORTED)
            {
                *result = RESULT_INTERNAL_ERROR;
                return false;
            }
            // A known field with another wire type fails the load; it is not skipped like an
            // unknown one.
            if (KindWireType(kind) != wire_type)
                return false;
            *out_index = index;
            *out_kind = kind;
            return true;
        }
        *out_index = YDF_MAX_FIELDS;
        // YDF_MAX_FIELDS cannot be a real index, since descriptors with more fields than that are
        // refused before a record is read.
        return true;
    }

    // ---------------------------------------------------------------------
    // Counting pass

    // The record info of a sub-message type met from `holder`'s records.
    static inline const RecordInfo* GetSubRecordInfo(LoadContext* context, const RecordInfo* holder,
                                                     const MessageDescriptor* desc)
    {
        // Spares the search when records of one type keep meeting the same sub-message type. The
        // pointer aims at a cache slot inside the context, so it stays readable after the slot is
        // reused, and comparing the descriptor shows whether it still fits.
        const RecordInfo* hint = holder->m_SubHint;
        if (hint && hint->m_Descriptor == desc)
            return hint;
        const RecordInfo* info = GetRecordInfo(context, desc);
        // The holder's slot may have gone to `desc` just now; the hint is checked before use either way.
        ((RecordInfo*)holder)->m_SubHint = info;
        return info;
    }

    // Entry for a record whose info is not known yet. The field count is checked before the info
    // is built; for nested records the recursive call site makes the same check.
    Result CountRecord(LoadContext* context, const MessageDescriptor* desc, InputBuffer* input)
    {
        if (desc->m_FieldCount > YDF_MAX_FIELDS)
            return RESULT_INTERNAL_ERROR;
        return CountRecord(context, desc, GetRecordInfo(context, desc), input);
    }

    // Measures one record and what hangs below it, adding to the totals in the context. The
    // sub-records add theirs during the walk, this record's arrays are added after it, and default
    // texts come last.
    Result CountRecord(LoadContext* context, const MessageDescriptor* desc, const RecordInfo* info, InputBuffer* input)
    {
        const uint32_t field_count = desc->m_FieldCount;
        const bool has_repeated = info->m_HasRepeated;
        uint32_t counts = 0;
        if (has_repeated)
        {
            // One slot per field, repeated or not, so that the slot is simply base plus index:
            // with base 10, field 3 counts in slot 13. Reserved before the fields are read, so a
            // record's slots precede those of its sub-records, as TakeArrays expects.
            if (!ReserveCounts(context, field_count, &counts))
                return RESULT_INTERNAL_ERROR;
            for (uint32_t w = 0; w < info->m_Words; ++w)
            {
                // The table comes from realloc and holds garbage. Slots of fields that are not
                // repeated stay that way and are not read.
                for (uint32_t bits = info->m_Repeated[w]; bits; bits &= bits - 1)
                    context->m_Counts[counts + w * 32 + __builtin_ctz(bits)] = 0;
            }
        }

        // The cache slot keeps its address: after a sub-record took it, RefreshRecordInfo refills it.
        const uint32_t* direct = info->m_Direct;
        const uint8_t* kinds = info->m_Kinds;
        uint32_t seen[YDF_MAX_FIELDS / 32] = {0};
        for (;;)
        {
            uint32_t index, kind;
            Result result;
            if (!NextField(desc, info, field_count, direct, kinds, input, &index, &kind, &result))
                return result;
            if (index == YDF_MAX_FIELDS)
                break;
            // Index 37 sets bit 5 of word 1, the same layout as m_Finish, so FinishRecord can
            // compare whole words.
            seen[index >> 5] |= 1u << (index & 31);
            if (KindRepeated(kind))
                ++context->m_Counts[counts + index];   // the stream may have moved: index it afresh

            // Scalars need no space of their own here: a single one lives in the record, and
            // repeated ones are covered by the element count.
            if (KindWireType(kind) != 2)
            {
                bool skipped;
                switch (KindClass(kind))
                {
                case CLASS_FIXED64: skipped = SkipValue(input, 1); break;
                case CLASS_FIXED32: skipped = SkipValue(input, 5); break;
                default:            skipped = SkipValue(input, 0); break;
                }
                if (!skipped)
                    return RESULT_DECODE_ERROR;
                continue;
            }
            InputBuffer value;
            // `value` spans just the payload of the field, so a nested CountRecord meets its end
            // of input where the sub-message ends.
            if (!ReadLengthDelimited(input, &value))
                return RESULT_DECODE_ERROR;
            uint64_t unused = 0;
            switch (KindClass(kind))
            {
            case CLASS_STRING:
                // One byte extra for the terminator LoadString writes. A string field that occurs
                // twice without being repeated is counted twice, because the load pass also takes
                // text for both.
                if (!AllocateText(context, (uint64_t)Remaining(&value) + 1, &unused))
                    return RESULT_INTERNAL_ERROR;
                break;
            case CLASS_BYTES:
                // Bytes live in the array area, where sizes round up to 16: 20 bytes take 32, and
                // an empty value takes none.
                if (!AllocateArray(context, Remaining(&value), &unused))
                    return RESULT_INTERNAL_ERROR;
                break;
            default:   // CLASS_MESSAGE
            {
                const FieldDescriptor* f = &desc->m_Fields[index];
                // Reserved before the recursion, because LoadSubMessage takes its region before it
                // loads the sub-record. Elements of repeated fields and inline records have their
                // place elsewhere and must not reserve one.
                if (!KindRepeated(kind) && !f->m_Inline && !ReserveRegion(context, f->m_MessageDescriptor->m_Size))
                    return RESULT_INTERNAL_ERROR;
                // The depth follows the input, so going too deep counts as a decode error and also
                // bounds the recursion.
                if (context->m_Depth >= YDF_MAX_NESTING)
                    return RESULT_DECODE_ERROR;
                const MessageDescriptor* sub_desc = f->m_MessageDescriptor;
                if (sub_desc->m_FieldCount > YDF_MAX_FIELDS)
                    return RESULT_INTERNAL_ERROR;
                ++context->m_Depth;
                result = CountRecord(context, sub_desc, GetSubRecordInfo(context, info, sub_desc), &value);
                --context->m_Depth;
                if (result != RESULT_OK)
                    return result;
                RefreshRecordInfo(info, desc);   // the sub-record may have taken its cache slot
                break;
            }
            }
        }

        // The arrays the load pass will take for this record.
        for (uint32_t w = 0; has_repeated && w < info->m_Words; ++w)
        {
            for (uint32_t bits = info->m_Repeated[w]; bits; bits &= bits - 1)
            {
                const uint32_t i = w * 32 + __builtin_ctz(bits);
                const uint32_t element_size = ElementSize(&desc->m_Fields[i]);
                uint64_t unused = 0;
                // The product is taken in 64 bits, so a large count cannot wrap before
                // AllocateArray compares the total with the limit.
                if (element_size == 0 ||
                    !AllocateArray(context, (uint64_t)context->m_Counts[counts + i] * element_size, &unused))
                    return RESULT_INTERNAL_ERROR;
            }
        }
        // Offset 0 is a filler, as defaults write nothing while counting. The call still matters:
        // it finds missing required fields and adds the default texts to the text size.
        return FinishRecord(context, desc, info, 0, seen);
    }

    // ---------------------------------------------------------------------
    // Load pass

    // Where the next element of a repeated field goes; false when the
    // counting pass found no room (the passes disagree: never for sound code).
    static inline bool NextElement(FieldState* state, uint32_t element_size, uint64_t* out_offset)
    {
        // With the array at 64, elements of 8 bytes and two already loaded, the next one goes to
        // 64 + 2 * 8 = 80.
        if (state->m_Count >= state->m_Capacity)
            return false;
        *out_offset = state->m_ArrayOffset + (uint64_t)state->m_Count * element_size;
        ++state->m_Count;
        return true;
    }

    static inline void WriteCount(uint8_t* record, const FieldDescriptor* f, uint32_t count)
    {
        // The count follows the 8-byte reference of the field. Callers rewrite it after taking an
        // element, so the record's count matches the state's.
        memcpy(record + f->m_Offset + 8, &count, 4);
    }

    // Stores the low `width` bytes of a value; fixed sizes keep the copies inline.
    static inline void StoreScalar(uint8_t* to, uint64_t value, uint32_t width)
    {
        // `width` is 1, 4 or 8; the last case takes whatever is not 1 or 4.
        switch (width)
        {
        case 1:  *to = (uint8_t)value; break;
        case 4:  { uint32_t v = (uint32_t)value; memcpy(to, &v, 4); break; }
        default: memcpy(to, &value, 8); break;
        }
    }

    // Decodes into a 64-bit value and a width, then stores both kinds of field the same way.
    // `state` is null for a field that is not repeated.
    static __attribute__((always_inline)) inline Result LoadScalar(LoadContext* context, const FieldDescriptor* f, uint32_t kind, uint8_t* record,
                                    FieldState* state, InputBuffer* input)
    {
        uint64_t value = 0;
        uint32_t width;
        switch (KindClass(kind))
        {
        case CLASS_FIXED64:
            if (!ReadFixed64(input, &value))
                return RESULT_DECODE_ERROR;
            width = 8;
            break;
        case CLASS_FIXED32:
        {
            uint32_t bits;
            if (!ReadFixed32(input, &bits))
                return RESULT_DECODE_ERROR;
            // The bit pattern is carried as an integer and not converted: 1.0f arrives as
            // 0x3F800000 and is stored as those four bytes.
            value = bits;
            width = 4;
            break;
        }
        case CLASS_VARINT64:
            if (!ReadVarint64(input, &value))
                return RESULT_DECODE_ERROR;
            width = 8;
            break;
        case CLASS_BOOL:
            if (!ReadVarint64(input, &value))
                return RESULT_DECODE_ERROR;
            value = (uint32_t)value != 0 ? 1 : 0;
            width = 1;
            break;
        default:   // CLASS_VARINT32: the low 32 bits
            // Read at full width because a negative INT32 is sent sign-extended to 64 bits: -1
            // comes as ten bytes of varint, and its low half, 0xFFFFFFFF, is stored.
            if (!ReadVarint64(input, &value))
                return RESULT_DECODE_ERROR;
            width = 4;
            break;
        }
        if (state)
        {
            uint64_t element;
            // The width doubles as the stride, so it must equal what ElementSize gave for the type
            // when the array was sized.
            if (!NextElement(state, width, &element))
                return RESULT_INTERNAL_ERROR;
            StoreScalar(At(context, element), value, width);
            WriteCount(record, f, state->m_Count);
        }
        else
        {
            // When the field occurs more than once, the last value wins.
            StoreScalar(record + f->m_Offset, value, width);
        }
        return RESULT_OK;
    }

    static inline Result LoadString(LoadContext* context, const FieldDescriptor* f, uint8_t* record, FieldState* state,
                                    const InputBuffer* value)
    {
        // Copies the text into the block, so the record does not point into the input buffer. The
        // allocation has to match the one in CountRecord byte for byte, or the text area runs
        // short.
        const uint32_t length = Remaining(value);
        uint64_t text = 0;
        if (!AllocateText(context, (uint64_t)length + 1, &text))
            return RESULT_INTERNAL_ERROR;
        uint8_t* to = At(context, text);
        memcpy(to, value->m_Current, length);
        to[length] = 0;
        if (state)
        {
            uint64_t element;
            if (!NextElement(state, 8, &element))
                return RESULT_INTERNAL_ERROR;
            WriteReference(context, At(context, element), text);
            WriteCount(record, f, state->m_Count);
        }
        else
        {
            // A second occurrence redirects the reference to the newer text; the earlier text
            // stays in the block without a reference from this field.
            WriteReference(context, record + f->m_Offset, text);
        }
        return RESULT_OK;
    }

    static inline Result LoadBytes(LoadContext* context, const FieldDescriptor* f, uint8_t* record, const InputBuffer* value)
    {
        // Takes no array state, because TakeArrays has already refused a record type with repeated
        // bytes.
        const uint32_t length = Remaining(value);
        uint64_t data = 0;
        if (!AllocateArray(context, length, &data))
            return RESULT_INTERNAL_ERROR;
        if (length)
            memcpy(At(context, data), value->m_Current, length);
        // Written for an empty value too: the reference then names the current position in the
        // array area and the length is 0. Readers have to go by the length.
        WriteReference(context, record + f->m_Offset, data);
        memcpy(record + f->m_Offset + 8, &length, 4);
        return RESULT_OK;
    }

    static Result LoadRecord(LoadContext* context, const MessageDescriptor* desc, const RecordInfo* info,
                             uint64_t record_offset, InputBuffer* input);

    // Picks the place of the sub-record, then loads into it: the next element of an array, the
    // holder's own storage when inline, or the next pointer region.
    static Result LoadSubMessage(LoadContext* context, const MessageDescriptor* desc, const RecordInfo* info,
                                 const FieldDescriptor* f, uint8_t* record, uint64_t record_offset, FieldState* state,
                                 InputBuffer* value)
    {
        const MessageDescriptor* sub_desc = f->m_MessageDescriptor;
        uint64_t sub_offset;
        if (state)
        {
            // Elements of a new array are zero already: the block is cleared.
            if (!NextElement(state, sub_desc->m_Size, &sub_offset))
                return RESULT_INTERNAL_ERROR;
            // `state` must not be used after the LoadRecord call below: a nested record may grow
            // m_FieldStates and move it.
            WriteCount(record, f, state->m_Count);
        }
        else if (f->m_Inline)
        {
            // A further occurrence of an inline field lands on the same storage, so fields it does
            // not carry can keep their earlier values.
            sub_offset = record_offset + f->m_Offset;
            // A oneof member taking over the shared storage from another member
            // starts from zero: stale bytes of a number must never read as a
            // text pointer of the sub-record.
            if (f->m_OneOfIndex != 0 && record[desc->m_OneOfDataOffsets[f->m_OneOfIndex - 1]] != (uint8_t)f->m_Number)
                memset(record + f->m_Offset, 0, sub_desc->m_Size);
        }
        else
        {
            // Regions are handed out in the order CountRecord reserved them. A further occurrence
            // of the field takes a region of its own, and the reference moves to it.
            if (!TakeRegion(context, &sub_offset))
                return RESULT_INTERNAL_ERROR;
            WriteReference(context, record + f->m_Offset, sub_offset);
        }
        // The same limit, tested at the same point of the nesting, as in CountRecord, so both
        // passes accept the same depth.
        if (context->m_Depth >= YDF_MAX_NESTING)
            return RESULT_DECODE_ERROR;
        if (sub_desc->m_FieldCount > YDF_MAX_FIELDS)
            return RESULT_INTERNAL_ERROR;
        ++context->m_Depth;
        Result result = LoadRecord(context, sub_desc, GetSubRecordInfo(context, info, sub_desc), sub_offset, value);
        --context->m_Depth;
        return result;
    }

    // Takes the arrays of a record's repeated fields, sized by the counting pass.
    static Result TakeArrays(LoadContext* context, const MessageDescriptor* desc, const RecordInfo* info,
                             uint8_t* record, uint32_t states)
    {
        // Steps over one slot per field, as ReserveCounts did: a type of 5 fields at cursor 10
        // owns slots 10 to 14, and the next record with repeated fields starts at 15.
        const uint32_t counts = context->m_CountsCursor;
        context->m_CountsCursor += desc->m_FieldCount;
        // Checked before a slot is read, so a walk that differs from the counting pass stops here
        // and does not read past the stream.
        if (context->m_CountsCursor > context->m_CountsUsed)
            return RESULT_INTERNAL_ERROR;
        for (uint32_t w = 0; w < info->m_Words; ++w)
        {
            for (uint32_t bits = info->m_Repeated[w]; bits; bits &= bits - 1)
            {
                const uint32_t i = w * 32 + __builtin_ctz(bits);
                const FieldDescriptor* f = &desc->m_Fields[i];
                const uint32_t count = context->m_Counts[counts + i];
                const uint32_t element_size = ElementSize(f);
                uint64_t array = 0;
                if (element_size == 0 || !AllocateArray(context, (uint64_t)count * element_size, &array))
                    return RESULT_INTERNAL_ERROR;
                // States are indexed by field like the counts. Entries of fields that are not
                // repeated stay uninitialised, and LoadFields does not touch them.
                FieldState* state = &context->m_FieldStates[states + i];
                state->m_ArrayOffset = array;
                state->m_Capacity = count;
                state->m_Count = 0;
                // Done for a count of 0 as well, so an empty array still has a reference; the
                // count beside it says there is nothing to read.
                WriteReference(context, record + f->m_Offset, array);
                WriteCount(record, f, 0);
            }
        }
        return RESULT_OK;
    }

    // Loads the fields of one record; `states` indexes its array states.
    static Result LoadFields(LoadContext* context, const MessageDescriptor* desc, const RecordInfo* info,
                             uint64_t record_offset, uint8_t* record, uint32_t states, InputBuffer* input)
    {
        // Has to come before the first field is read. A sub-record moves the shared counts cursor,
        // so taking the arrays later would read the slots of another record.
        if (info->m_HasRepeated)
        {
            Result result = TakeArrays(context, desc, info, record, states);
            if (result != RESULT_OK)
                return result;
        }

        // The cache slot keeps its address: after a sub-record took it, RefreshRecordInfo refills it.
        const uint32_t field_count = desc->m_FieldCount;
        const FieldDescriptor* fields = desc->m_Fields;
        const uint32_t* direct = info->m_Direct;
        const uint8_t* kinds = info->m_Kinds;
        const bool has_oneofs = info->m_HasOneOfs;
        uint32_t seen[YDF_MAX_FIELDS / 32] = {0};
        for (;;)
        {
            uint32_t index, kind;
            Result result;
            if (!NextField(desc, info, field_count, direct, kinds, input, &index, &kind, &result))
                return result;
            if (index == YDF_MAX_FIELDS)
                break;
            // Set before the value is loaded; if loading fails, the function returns and the mask
            // is not used.
            seen[index >> 5] |= 1u << (index & 31);

            const FieldDescriptor* f = &fields[index];
            // Array states live in a growable stack: taken afresh for each field.
            FieldState* state = KindRepeated(kind) ? &context->m_FieldStates[states + index] : 0;
            if (KindWireType(kind) != 2)
            {
                result = LoadScalar(context, f, kind, record, state, input);
            }
            else
            {
                InputBuffer value;
                // The payload gets its own buffer, so a nested record cannot read on into the
                // fields that follow it here.
                if (!ReadLengthDelimited(input, &value))
                    return RESULT_DECODE_ERROR;
                switch (KindClass(kind))
                {
                case CLASS_STRING: result = LoadString(context, f, record, state, &value); break;
                case CLASS_BYTES:  result = LoadBytes(context, f, record, &value); break;
                default:
                    result = LoadSubMessage(context, desc, info, f, record, record_offset, state, &value);
                    RefreshRecordInfo(info, desc);   // the sub-record may have taken its cache slot
                    break;
                }
            }
            if (result != RESULT_OK)
                return result;
            // Written after the value, because LoadSubMessage compares the old number with the new
            // one to see whether the storage changes hands. m_OneOfIndex counts from 1, hence the
            // - 1. The last member in the input ends up as the current one.
            if (has_oneofs && f->m_OneOfIndex != 0)
                record[desc->m_OneOfDataOffsets[f->m_OneOfIndex - 1]] = (uint8_t)f->m_Number;
        }
        // Unlike in the counting pass, the offset is real here: default scalars, texts and
        // references are written relative to it.
        return FinishRecord(context, desc, info, record_offset, seen);
    }

    // Entry for a record whose info is not known yet. The context must already hold the block, its
    // area bounds and the counts and regions from a counting pass over the same input.
    Result LoadRecord(LoadContext* context, const MessageDescriptor* desc, uint64_t record_offset, InputBuffer* input)
    {
        if (desc->m_FieldCount > YDF_MAX_FIELDS)
            return RESULT_INTERNAL_ERROR;
        return LoadRecord(context, desc, GetRecordInfo(context, desc), record_offset, input);
    }

    static Result LoadRecord(LoadContext* context, const MessageDescriptor* desc, const RecordInfo* info,
                             uint64_t record_offset, InputBuffer* input)
    {
        const uint32_t field_count = desc->m_FieldCount;
        const bool has_repeated = info->m_HasRepeated;
        uint32_t states = 0;
        // Reserves a state per field so the field index can be used directly. A type without
        // repeated fields skips the stack, and `states` then stays 0 and unread.
        if (has_repeated && !PushFieldStates(context, field_count, &states))
            return RESULT_INTERNAL_ERROR;
        // The record goes down as a pointer because the block does not move during the load; the
        // states go down as an index because their table can.
        Result result = LoadFields(context, desc, info, record_offset, context->m_Memory + record_offset, states, input);
        // Runs on failure too, so the stack is back at the holder's level whatever the result.
        if (has_repeated)
            PopFieldStates(context, field_count);
        return result;
    }
}
