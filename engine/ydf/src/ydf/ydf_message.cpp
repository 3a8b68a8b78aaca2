#include "ydf/ydf_message.h"

#include <string.h>
#include <qesdk/ylib/log.h>
#include "ydf/ydf_util.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "records hold scalars little-endian, as the wire does");

namespace qeYDF
{
    static inline bool WireTypeFits(uint32_t type, uint32_t wire_type)
    {
        return WireTypeOf(type) == wire_type;
    }

    // Element size of a repeated field; 0 for a type that cannot be repeated.
    static uint32_t ElementSize(const FieldDescriptor* f)
    {
        switch (f->m_Type)
        {
        case TYPE_MESSAGE: return f->m_MessageDescriptor->m_Size;
        case TYPE_STRING:  return 8;
        case TYPE_BYTES:   return 0;
        default:           return IsSupportedType(f->m_Type) ? (uint32_t)ScalarTypeSize(f->m_Type) : 0;
        }
    }

    static inline uint8_t* At(LoadContext* context, uint64_t offset)
    {
        return context->m_Memory + offset;
    }

    // ---------------------------------------------------------------------
    // Counting pass

    static Result CountMessageField(LoadContext* context, const FieldDescriptor* f, InputBuffer* input)
    {
        InputBuffer sub;
        if (!ReadLengthDelimited(input, &sub))
            return RESULT_DECODE_ERROR;
        if (!f->m_Inline && !ReserveRegion(context, f->m_MessageDescriptor->m_Size))
            return RESULT_INTERNAL_ERROR;
        if (context->m_Depth >= YDF_MAX_NESTING)
            return RESULT_DECODE_ERROR;
        ++context->m_Depth;
        Result result = CountRecord(context, f->m_MessageDescriptor, &sub);
        --context->m_Depth;
        return result;
    }

    Result CountRecord(LoadContext* context, const MessageDescriptor* desc, InputBuffer* input)
    {
        const uint32_t record_position = Position(input);
        uint32_t run_index = 0xFFFFFFFF;
        uint32_t run_number = 0;
        uint32_t run = 0;
        while (!AtEnd(input))
        {
            uint32_t tag;
            if (!ReadVarint32(input, &tag))
                return RESULT_DECODE_ERROR;
            uint32_t number = tag >> 3;
            uint32_t wire_type = tag & 7;
            if (number == 0)
                return RESULT_DECODE_ERROR;
            uint32_t index;
            const FieldDescriptor* f = FindFieldByNumber(desc, number, &index);
            if (!f)
            {
                if (!SkipValue(input, wire_type))
                    return RESULT_DECODE_ERROR;
                continue;
            }
            if (!IsSupportedType(f->m_Type))
                return RESULT_INTERNAL_ERROR;
            if (!WireTypeFits(f->m_Type, wire_type))
                return RESULT_DECODE_ERROR;
            if (f->m_Label == LABEL_REPEATED)
            {
                if (index != run_index)
                {
                    if (run && !AddCount(context, CountKey(run_number, record_position), run))
                        return RESULT_INTERNAL_ERROR;
                    run_index = index;
                    run_number = number;
                    run = 0;
                }
                ++run;
            }
            if (f->m_Type == TYPE_MESSAGE)
            {
                Result result = CountMessageField(context, f, input);
                if (result != RESULT_OK)
                    return result;
            }
            else if (!SkipValue(input, wire_type))
            {
                return RESULT_DECODE_ERROR;
            }
        }
        if (run && !AddCount(context, CountKey(run_number, record_position), run))
            return RESULT_INTERNAL_ERROR;
        return RESULT_OK;
    }

    // ---------------------------------------------------------------------
    // Defaults

    // Whether `from` reaches `target` through message fields of any label.
    // Descriptors are few and shallow; a walk that outgrows its fixed stack
    // answers true, which only costs a default.
    static bool Reaches(const MessageDescriptor* from, const MessageDescriptor* target)
    {
        enum { MAX_VISITED = 256 };
        const MessageDescriptor* visited[MAX_VISITED];
        uint32_t visited_count = 0;
        const MessageDescriptor* stack[MAX_VISITED];
        uint32_t top = 0;
        stack[top++] = from;
        visited[visited_count++] = from;
        while (top > 0)
        {
            const MessageDescriptor* m = stack[--top];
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

    static Result ApplyMessageDefaults(LoadContext* context, const MessageDescriptor* desc, uint64_t record_offset);

    // Default of an optional field that was not seen.
    static Result ApplyFieldDefault(LoadContext* context, const FieldDescriptor* f, uint64_t record_offset)
    {
        const void* value = f->m_DefaultValue;
        switch (f->m_Type)
        {
        case TYPE_MESSAGE:
            if (!f->m_Inline)
                return RESULT_OK;   // the pointer stays null
            return ApplyMessageDefaults(context, f->m_MessageDescriptor, record_offset + f->m_Offset);

        case TYPE_STRING:
        {
            if (!value)
                return RESULT_OK;
            size_t length = strlen((const char*)value);
            uint64_t text;
            if (!Allocate(context, (uint64_t)length + 1, 1, &text))
                return RESULT_INTERNAL_ERROR;
            if (!context->m_DryRun)
            {
                memcpy(At(context, text), value, length + 1);
                WriteReference(context, At(context, record_offset + f->m_Offset), text);
            }
            return RESULT_OK;
        }

        case TYPE_BYTES:
            if (value && !context->m_DryRun)
                qeLogWarning("Default values for 'bytes' is not supported");
            return RESULT_OK;

        default:
            if (!IsSupportedType(f->m_Type))
                return RESULT_INTERNAL_ERROR;
            if (value && !context->m_DryRun)
                memcpy(At(context, record_offset + f->m_Offset), value, (size_t)ScalarTypeSize(f->m_Type));
            return RESULT_OK;
        }
    }

    // Defaults inside an absent sub-message stored inline. Warnings are
    // logged once, by the pass that writes.
    static Result ApplyMessageDefaults(LoadContext* context, const MessageDescriptor* desc, uint64_t record_offset)
    {
        if (context->m_Depth >= YDF_MAX_NESTING)
            return RESULT_INTERNAL_ERROR;
        ++context->m_Depth;
        Result result = RESULT_OK;
        const bool log = !context->m_DryRun;
        for (uint32_t i = 0; i < desc->m_FieldCount && result == RESULT_OK; ++i)
        {
            const FieldDescriptor* f = &desc->m_Fields[i];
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
                if (log)
                    qeLogWarning("Invalid message type. Required field (%s) in an optional message.", f->m_Name);
            }
        }
        --context->m_Depth;
        return result;
    }

    // ---------------------------------------------------------------------
    // Loading

    // Where element `state->m_Count` of a repeated field goes; false when the
    // counting pass left no room (the passes disagree: never for sound code).
    static inline bool NextElement(FieldState* state, uint32_t element_size, uint64_t* out_offset)
    {
        if (state->m_Count >= state->m_Capacity)
            return false;
        *out_offset = state->m_ArrayOffset + (uint64_t)state->m_Count * element_size;
        ++state->m_Count;
        return true;
    }

    static inline void WriteCount(uint8_t* record, const FieldDescriptor* f, uint32_t count)
    {
        memcpy(record + f->m_Offset + 8, &count, 4);
    }

    static Result LoadScalar(LoadContext* context, const FieldDescriptor* f, uint8_t* record, FieldState* state,
                             InputBuffer* input)
    {
        uint64_t value = 0;
        uint32_t width;
        switch (f->m_Type)
        {
        case TYPE_DOUBLE:
            if (!ReadFixed64(input, &value))
                return RESULT_DECODE_ERROR;
            width = 8;
            break;
        case TYPE_FLOAT:
        {
            uint32_t bits;
            if (!ReadFixed32(input, &bits))
                return RESULT_DECODE_ERROR;
            value = bits;
            width = 4;
            break;
        }
        case TYPE_INT64:
        case TYPE_UINT64:
            if (!ReadVarint64(input, &value))
                return RESULT_DECODE_ERROR;
            width = 8;
            break;
        case TYPE_BOOL:
            if (!ReadVarint64(input, &value))
                return RESULT_DECODE_ERROR;
            value = (uint32_t)value != 0 ? 1 : 0;
            width = 1;
            break;
        default:   // INT32, UINT32, ENUM: the low 32 bits
            if (!ReadVarint64(input, &value))
                return RESULT_DECODE_ERROR;
            value = (uint32_t)value;
            width = 4;
            break;
        }
        if (state)
        {
            uint64_t element;
            if (!NextElement(state, width, &element))
                return RESULT_INTERNAL_ERROR;
            if (record)
            {
                memcpy(At(context, element), &value, width);
                WriteCount(record, f, state->m_Count);
            }
        }
        else if (record)
        {
            memcpy(record + f->m_Offset, &value, width);
        }
        return RESULT_OK;
    }

    static Result LoadString(LoadContext* context, const FieldDescriptor* f, uint8_t* record, FieldState* state,
                             InputBuffer* input)
    {
        uint32_t length;
        if (!ReadVarint32(input, &length) || length > Remaining(input))
            return RESULT_DECODE_ERROR;
        uint64_t text;
        if (!Allocate(context, (uint64_t)length + 1, 1, &text))
            return RESULT_INTERNAL_ERROR;
        uint64_t element = 0;
        if (state && !NextElement(state, 8, &element))
            return RESULT_INTERNAL_ERROR;
        if (record)
        {
            uint8_t* to = At(context, text);
            memcpy(to, input->m_Current, length);
            to[length] = 0;
            if (state)
            {
                WriteReference(context, At(context, element), text);
                WriteCount(record, f, state->m_Count);
            }
            else
            {
                WriteReference(context, record + f->m_Offset, text);
            }
        }
        input->m_Current += length;
        return RESULT_OK;
    }

    static Result LoadBytes(LoadContext* context, const FieldDescriptor* f, uint8_t* record, InputBuffer* input)
    {
        uint32_t length;
        if (!ReadVarint32(input, &length) || length > Remaining(input))
            return RESULT_DECODE_ERROR;
        uint64_t data;
        if (!Allocate(context, length, 16, &data))
            return RESULT_INTERNAL_ERROR;
        if (record)
        {
            memcpy(At(context, data), input->m_Current, length);
            WriteReference(context, record + f->m_Offset, data);
            memcpy(record + f->m_Offset + 8, &length, 4);
        }
        input->m_Current += length;
        return RESULT_OK;
    }

    static Result LoadSubMessage(LoadContext* context, const FieldDescriptor* f, uint8_t* record, uint64_t record_offset,
                                 FieldState* state, InputBuffer* input)
    {
        InputBuffer sub;
        if (!ReadLengthDelimited(input, &sub))
            return RESULT_DECODE_ERROR;
        const MessageDescriptor* sub_desc = f->m_MessageDescriptor;
        uint64_t sub_offset;
        if (state)
        {
            // Elements of a new array are zero already: the block is cleared.
            if (!NextElement(state, sub_desc->m_Size, &sub_offset))
                return RESULT_INTERNAL_ERROR;
            if (record)
                WriteCount(record, f, state->m_Count);
        }
        else if (f->m_Inline)
        {
            sub_offset = record_offset + f->m_Offset;
        }
        else
        {
            if (!TakeRegion(context, &sub_offset))
                return RESULT_INTERNAL_ERROR;
            if (record)
                WriteReference(context, record + f->m_Offset, sub_offset);
        }
        if (context->m_Depth >= YDF_MAX_NESTING)
            return RESULT_DECODE_ERROR;
        ++context->m_Depth;
        Result result = LoadRecord(context, sub_desc, sub_offset, &sub);
        --context->m_Depth;
        return result;
    }

    // Loads the fields of one record; `base` indexes its array states.
    static Result LoadFields(LoadContext* context, const MessageDescriptor* desc, uint64_t record_offset,
                             uint8_t* record, uint32_t base, InputBuffer* input)
    {
        const uint32_t record_position = Position(input);

        // Arrays first, sized by the counting pass.
        for (uint32_t i = 0; i < desc->m_FieldCount; ++i)
        {
            const FieldDescriptor* f = &desc->m_Fields[i];
            if (f->m_Label != LABEL_REPEATED)
                continue;
            uint32_t element_size = ElementSize(f);
            if (element_size == 0)
                return RESULT_INTERNAL_ERROR;
            uint32_t count = GetCount(context, CountKey(f->m_Number, record_position));
            uint64_t array;
            if (!Allocate(context, (uint64_t)count * element_size, 16, &array))
                return RESULT_INTERNAL_ERROR;
            FieldState* state = &context->m_FieldStates[base + i];
            state->m_ArrayOffset = array;
            state->m_Capacity = count;
            state->m_Count = 0;
            if (record)
            {
                WriteReference(context, record + f->m_Offset, array);
                WriteCount(record, f, 0);
            }
        }

        uint32_t seen[YDF_MAX_FIELDS / 32] = {0};
        while (!AtEnd(input))
        {
            uint32_t tag;
            if (!ReadVarint32(input, &tag))
                return RESULT_DECODE_ERROR;
            uint32_t number = tag >> 3;
            uint32_t wire_type = tag & 7;
            if (number == 0)
                return RESULT_DECODE_ERROR;
            uint32_t index;
            const FieldDescriptor* f = FindFieldByNumber(desc, number, &index);
            if (!f)
            {
                if (!SkipValue(input, wire_type))
                    return RESULT_DECODE_ERROR;
                continue;
            }
            if (index < YDF_MAX_FIELDS)
                seen[index >> 5] |= 1u << (index & 31);
            if (!IsSupportedType(f->m_Type))
                return RESULT_INTERNAL_ERROR;
            if (!WireTypeFits(f->m_Type, wire_type))
                return RESULT_DECODE_ERROR;

            // Array states live in a growable stack: re-read after any recursion.
            FieldState* state = f->m_Label == LABEL_REPEATED ? &context->m_FieldStates[base + index] : 0;
            Result result;
            switch (f->m_Type)
            {
            case TYPE_STRING:  result = LoadString(context, f, record, state, input); break;
            case TYPE_BYTES:   result = LoadBytes(context, f, record, input); break;
            case TYPE_MESSAGE: result = LoadSubMessage(context, f, record, record_offset, state, input); break;
            default:           result = LoadScalar(context, f, record, state, input); break;
            }
            if (result != RESULT_OK)
                return result;
            if (f->m_OneOfIndex != 0 && record)
                record[desc->m_OneOfDataOffsets[f->m_OneOfIndex - 1]] = (uint8_t)number;
        }

        for (uint32_t i = 0; i < desc->m_FieldCount; ++i)
        {
            const FieldDescriptor* f = &desc->m_Fields[i];
            if (f->m_OneOfIndex != 0 || (i < YDF_MAX_FIELDS && (seen[i >> 5] & (1u << (i & 31)))))
                continue;
            if (f->m_Label == LABEL_REQUIRED)
            {
                qeLogWarning("Missing required field %s.%s", desc->m_Name, f->m_Name);
                return RESULT_MISSING_REQUIRED_FIELD;
            }
            if (f->m_Label == LABEL_OPTIONAL)
            {
                Result result = ApplyFieldDefault(context, f, record_offset);
                if (result != RESULT_OK)
                    return result;
            }
        }
        return RESULT_OK;
    }

    Result LoadRecord(LoadContext* context, const MessageDescriptor* desc, uint64_t record_offset, InputBuffer* input)
    {
        if (desc->m_FieldCount > YDF_MAX_FIELDS)
            return RESULT_INTERNAL_ERROR;
        uint8_t* record = context->m_DryRun ? 0 : At(context, record_offset);
        uint32_t base;
        if (!PushFieldStates(context, desc->m_FieldCount, &base))
            return RESULT_INTERNAL_ERROR;
        Result result = LoadFields(context, desc, record_offset, record, base, input);
        PopFieldStates(context, desc->m_FieldCount);
        return result;
    }
}
