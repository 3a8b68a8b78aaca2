// Data description messages to Lua tables and back.
//
// Nothing here holds heap memory or a C++ object with a destructor while a Lua
// error can be raised: failures leave the caller's buffer partly written and
// the caller discards it.
#include <qesdk/script/script_ydf.h>

#include <float.h>
#include <math.h>
#include <string.h>

#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/hashtable.h>
#include <qesdk/ylib/vmath.h>
#include <qesdk/script/script_hash.h>
#include <qesdk/script/script_vmath.h>
#include "ylib/profile.h"

namespace qeScript
{
    static const uint32_t DECODER_GROWTH = 128;
    // Used as a mask in ReserveAligned, so it has to be a power of two.
    static const uintptr_t ARRAY_ALIGNMENT = 16;

    // Sub-message types converted as values rather than as tables.
    enum SpecialType
    {
        SPECIAL_NONE    = 0,
        SPECIAL_VECTOR3 = 1,   // "vector3" and "point3": the first three f32
        SPECIAL_VECTOR4 = 2,
        SPECIAL_QUAT    = 3,
        SPECIAL_MATRIX4 = 4,
        SPECIAL_LUA_REF = 5,   // pushed only; built from Lua as an ordinary sub-message
    };

    struct SpecialTypeName
    {
        const char* m_Name;
        SpecialType m_Type;
    };

    // Matched by the hash of the name, so the spelling has to be that of the message exactly.
    // Several names may share a type, as vector3 and point3 do.
    static const SpecialTypeName SPECIAL_TYPE_NAMES[] = {
        {"vector3", SPECIAL_VECTOR3},
        {"point3",  SPECIAL_VECTOR3},
        {"vector4", SPECIAL_VECTOR4},
        {"quat",    SPECIAL_QUAT},
        {"matrix4", SPECIAL_MATRIX4},
        {"lua_ref", SPECIAL_LUA_REF},
    };
    static const uint32_t SPECIAL_TYPE_COUNT = sizeof(SPECIAL_TYPE_NAMES) / sizeof(SPECIAL_TYPE_NAMES[0]);

    static SpecialType GetSpecialType(const qeYDF::MessageDescriptor* descriptor)
    {
        static uint64_t hashes[SPECIAL_TYPE_COUNT];
        // The names are hashed once, on the first call. C++ runs the initialiser of a local static
        // a single time even if several threads arrive together, so no caller sees a half-filled
        // table.
        static bool ready = []() {
            for (uint32_t i = 0; i < SPECIAL_TYPE_COUNT; ++i)
                hashes[i] = qeHashBufferNoReverse64(SPECIAL_TYPE_NAMES[i].m_Name, (uint32_t)strlen(SPECIAL_TYPE_NAMES[i].m_Name));
            return true;
        }();
        (void)ready;
        for (uint32_t i = 0; i < SPECIAL_TYPE_COUNT; ++i)
        {
            // m_NameHash has to come from the same hash function as the table, or no special type
            // would be recognised.
            if (hashes[i] == descriptor->m_NameHash)
                return SPECIAL_TYPE_NAMES[i].m_Type;
        }
        return SPECIAL_NONE;
    }

    // Bytes of one element of a repeated field; 0 for types that have none.
    static uint32_t ElementSize(const qeYDF::FieldDescriptor* field)
    {
        switch (field->m_Type)
        {
        case qeYDF::TYPE_FLOAT:
        case qeYDF::TYPE_INT32:
        case qeYDF::TYPE_UINT32:
        case qeYDF::TYPE_ENUM:
            return 4;
        // A string element is an 8-byte reference; its text lies elsewhere in the variable area.
        case qeYDF::TYPE_UINT64:
        case qeYDF::TYPE_STRING:
            return 8;
        case qeYDF::TYPE_BOOL:
            return 1;
        // Elements lie one after another in place, so the step is the whole record, also for a
        // vector3 message of which only 12 bytes are converted.
        case qeYDF::TYPE_MESSAGE:
            return field->m_MessageDescriptor->m_Size;
        default:
            return 0;
        }
    }

    // Makes an index independent of later pushes: with five values on the stack, -1 becomes 5.
    // Pseudo-indices, from LUA_REGISTRYINDEX down, are no stack positions and pass unchanged.
    static inline int AbsoluteIndex(lua_State* L, int index)
    {
        return (index < 0 && index > LUA_REGISTRYINDEX) ? lua_gettop(L) + index + 1 : index;
    }

    // A Lua number as f32 the way the hardware rounds it: numbers beyond the
    // f32 range become infinities (a plain conversion of those is undefined).
    static inline float ToFloat(double value)
    {
        // 1e39 becomes infinity here. NaN fails both comparisons and stays NaN, so a plain float
        // field accepts it.
        if (value > FLT_MAX)
            return HUGE_VALF;
        if (value < -FLT_MAX)
            return -HUGE_VALF;
        return (float)value;
    }

    // ---------------------------------------------------------------------
    // Lua table -> message

    struct YDFWriter
    {
        lua_State* m_L;
        char*      m_Start;    // the record's first byte; references are offsets from here
        char*      m_End;      // one past the buffer
        char*      m_Cursor;   // next free byte of the variable area
    };

    // Copied bytewise, so dst does not have to be aligned to 8.
    static void StoreReference(char* dst, uint64_t offset)
    {
        memcpy(dst, &offset, 8);
    }

    // Copies text and its zero byte to the cursor; dst receives its offset.
    static void WriteString(YDFWriter* writer, const char* text, size_t length, char* dst)
    {
        // The extra 1 is for the zero byte. CheckYDF and ReserveAligned never let m_Cursor pass
        // m_End, so the difference cannot be negative.
        if ((uint64_t)length + 1 > (uint64_t)(writer->m_End - writer->m_Cursor))
            RaiseError(writer->m_L, "Message data doesn't fit");
        memcpy(writer->m_Cursor, text, length);
        writer->m_Cursor[length] = 0;
        StoreReference(dst, (uint64_t)(writer->m_Cursor - writer->m_Start));
        writer->m_Cursor += length + 1;
    }

    // Reserves size bytes at the next 16-byte aligned address of the variable
    // area, zero-filled; raises "Message too large." when they do not fit.
    static char* ReserveAligned(YDFWriter* writer, uint64_t size)
    {
        // A cursor at 0x1003 moves to 0x1010, one at 0x1010 stays. The address is aligned and not
        // the offset, so offsets are multiples of 16 only if the buffer itself is aligned that
        // way.
        uintptr_t cursor = ((uintptr_t)writer->m_Cursor + ARRAY_ALIGNMENT - 1) & ~(ARRAY_ALIGNMENT - 1);
        uintptr_t end = (uintptr_t)writer->m_End;
        // Rounding up can step past the end, and end - cursor would then wrap to a huge number; so
        // the cursor is tested first.
        if (cursor > end || size > (uint64_t)(end - cursor))
            RaiseError(writer->m_L, "Message too large.");
        char* block = (char*)cursor;
        // WriteAbsent counts on these zeros for the fields it passes over.
        memset(block, 0, (size_t)size);
        writer->m_Cursor = block + size;
        return block;
    }

    static void WriteRecord(YDFWriter* writer, const qeYDF::MessageDescriptor* descriptor, char* record, int index);

    // The descriptor keeps a default as raw bytes of the field's type, or as zero-terminated text
    // for a string. Message fields have no case here and raise.
    static void WriteDefault(YDFWriter* writer, const qeYDF::FieldDescriptor* field, char* dst)
    {
        switch (field->m_Type)
        {
        case qeYDF::TYPE_FLOAT:
        case qeYDF::TYPE_INT32:
        case qeYDF::TYPE_UINT32:
        case qeYDF::TYPE_ENUM:
            memcpy(dst, field->m_DefaultValue, 4);
            break;
        case qeYDF::TYPE_UINT64:
            memcpy(dst, field->m_DefaultValue, 8);
            break;
        case qeYDF::TYPE_BOOL:
            memcpy(dst, field->m_DefaultValue, 1);
            break;
        case qeYDF::TYPE_STRING:
        {
            const char* text = (const char*)field->m_DefaultValue;
            WriteString(writer, text, strlen(text), dst);
            break;
        }
        default:
            RaiseError(writer->m_L, "Unsupported type %d for default value in field %s", (int)field->m_Type, field->m_Name);
        }
    }

    // An optional field the table does not name and that has no default.
    static void WriteAbsent(YDFWriter* writer, const qeYDF::FieldDescriptor* field, char* dst)
    {
        switch (field->m_Type)
        {
        case qeYDF::TYPE_FLOAT:
        case qeYDF::TYPE_UINT64:
        case qeYDF::TYPE_INT32:
        case qeYDF::TYPE_UINT32:
        case qeYDF::TYPE_ENUM:
        case qeYDF::TYPE_BOOL:
            break;   // the record starts zero-filled
        case qeYDF::TYPE_STRING:
            // Writes a single zero byte so that the reference is not 0: PushValue turns 0 into
            // nil, and the field would be missing from the table instead of reading "".
            WriteString(writer, "", 0, dst);
            break;
        case qeYDF::TYPE_MESSAGE:
        {
            // A sub-message held by pointer stays null; an inline one gets
            // the defaults of its own fields.
            if (!field->m_Inline)
                break;
            // Goes one level deep. Sub-fields that have no default or are not optional keep their
            // zero bytes, and no error is raised for them.
            const qeYDF::MessageDescriptor* sub = field->m_MessageDescriptor;
            for (uint32_t i = 0; i < sub->m_FieldCount; ++i)
            {
                const qeYDF::FieldDescriptor* sub_field = &sub->m_Fields[i];
                if (sub_field->m_DefaultValue && sub_field->m_Label == qeYDF::LABEL_OPTIONAL)
                    WriteDefault(writer, sub_field, dst + sub_field->m_Offset);
            }
            break;
        }
        default:
            RaiseError(writer->m_L, "Unsupported type %d for unity value in field %s", (int)field->m_Type, field->m_Name);
        }
    }

    // Converts the value at index into one value (or array element) of the field at dst.
    static void WriteValue(YDFWriter* writer, const qeYDF::FieldDescriptor* field, char* dst, int index, bool element)
    {
        lua_State* L = writer->m_L;
        switch (field->m_Type)
        {
        case qeYDF::TYPE_FLOAT:
        {
            float value = ToFloat(luaL_checknumber(L, index));
            memcpy(dst, &value, 4);
            break;
        }
        case qeYDF::TYPE_UINT64:
        {
            // Lua sees these fields as hash values, because a double cannot hold every 64-bit
            // number exactly.
            qeHash64 value = CheckHash(L, index);
            memcpy(dst, &value, 8);
            break;
        }
        case qeYDF::TYPE_INT32:
        case qeYDF::TYPE_UINT32:
        case qeYDF::TYPE_ENUM:
        {
            // The casts keep the low 32 bits in a defined way: -1 becomes 0xFFFFFFFF. An enum
            // number is not compared with the enum's values.
            uint32_t value = (uint32_t)(uint64_t)(int64_t)luaL_checkinteger(L, index);
            memcpy(dst, &value, 4);
            break;
        }
        // Follows Lua's idea of truth without a type check: 0 and "" count as true, only false and
        // nil give 0.
        case qeYDF::TYPE_BOOL:
            *(uint8_t*)dst = lua_toboolean(L, index) ? 1 : 0;
            break;
        case qeYDF::TYPE_STRING:
        {
            size_t length;
            // A number is turned into text in its stack slot. The slot is a copy made by the
            // caller, so the script's table keeps its number.
            const char* text = luaL_checklstring(L, index, &length);
            WriteString(writer, text, length, dst);
            break;
        }
        case qeYDF::TYPE_MESSAGE:
        {
            const qeYDF::MessageDescriptor* sub = field->m_MessageDescriptor;
            // These types come from vmath userdata and not from tables, and their Check functions
            // also refuse NaN.
            switch (GetSpecialType(sub))
            {
            case SPECIAL_VECTOR3:
                // Copies x, y and z only; any bytes the message has after them keep their zero
                // fill.
                memcpy(dst, &CheckVector3(L, index)->x, 12);
                break;
            case SPECIAL_VECTOR4:
                memcpy(dst, &CheckVector4(L, index)->x, 16);
                break;
            case SPECIAL_QUAT:
                memcpy(dst, &CheckQuat(L, index)->x, 16);
                break;
            case SPECIAL_MATRIX4:
                memcpy(dst, &CheckMatrix4(L, index)->m_Col[0].x, 64);
                break;
            default:
                // Inline fields and array elements already have their room in the parent or in the
                // element block. PushValue tests the same condition, and the two must agree.
                if (field->m_Inline || element)
                {
                    WriteRecord(writer, sub, dst, index);
                }
                else
                {
                    // Held by pointer: the sub-record goes to the variable area,
                    // like an array of one, so it never spills over its parent.
                    luaL_checktype(L, index, LUA_TTABLE);
                    // Moves the cursor behind the sub-record first, so the texts and arrays
                    // written for its fields land after it.
                    char* record = ReserveAligned(writer, sub->m_Size);
                    StoreReference(dst, (uint64_t)(record - writer->m_Start));
                    WriteRecord(writer, sub, record, index);
                }
                break;
            }
            break;
        }
        default:
            RaiseError(L, "Unsupported type %d in field %s", (int)field->m_Type, field->m_Name);
        }
    }

    static void WriteRepeated(YDFWriter* writer, const qeYDF::FieldDescriptor* field, char* dst, int index)
    {
        lua_State* L = writer->m_L;
        luaL_checktype(L, index, LUA_TTABLE);
        // A hole in the list raises where WriteValue checks the element's type; in a list of bools
        // it is stored as false.
        uint32_t count = (uint32_t)lua_objlen(L, index);
        uint32_t element_size = ElementSize(field);
        if (element_size == 0 && count > 0)
            RaiseError(L, "Unsupported type %d in field %s", (int)field->m_Type, field->m_Name);
        // Multiplied in 64 bits, so a large count cannot wrap to a small block. The array is
        // reserved before its contents: for "ab" and "c" at offset 32, the references lie at 32
        // and 40 and the texts at 48 and 51.
        char* elements = ReserveAligned(writer, (uint64_t)element_size * count);
        StoreReference(dst, (uint64_t)(elements - writer->m_Start));
        // A repeated field is an 8-byte reference followed by a 4-byte count; PushField reads the
        // same layout.
        memcpy(dst + 8, &count, 4);
        for (uint32_t i = 0; i < count; ++i)
        {
            lua_rawgeti(L, index, (int)(i + 1));
            WriteValue(writer, field, elements + (size_t)i * element_size, lua_gettop(L), true);
            lua_pop(L, 1);
        }
    }

    // Follows the descriptor and not the table, so keys that belong to no field are ignored
    // without an error. The record has to be zero-filled beforehand.
    static void WriteRecord(YDFWriter* writer, const qeYDF::MessageDescriptor* descriptor, char* record, int index)
    {
        lua_State* L = writer->m_L;
        index = AbsoluteIndex(L, index);
        luaL_checktype(L, index, LUA_TTABLE);
        // Asked for at each nesting level, so that a very deep message ends in a Lua error instead
        // of overrunning the stack.
        luaL_checkstack(L, 3, "message nesting");
        for (uint32_t i = 0; i < descriptor->m_FieldCount; ++i)
        {
            const qeYDF::FieldDescriptor* field = &descriptor->m_Fields[i];
            char* dst = record + field->m_Offset;
            lua_pushstring(L, field->m_Name);
            // A raw read: __index is not consulted, so the fields have to be in the table itself.
            lua_rawget(L, index);
            if (!lua_isnil(L, -1))
            {
                if (field->m_Label == qeYDF::LABEL_REPEATED)
                    WriteRepeated(writer, field, dst, lua_gettop(L));
                else
                    WriteValue(writer, field, dst, lua_gettop(L), false);
            }
            else if (field->m_Label != qeYDF::LABEL_OPTIONAL)
            {
                // Repeated fields end up here too: the table has to name them, if only with an
                // empty list.
                RaiseError(L, "Field %s not specified in table", field->m_Name);
            }
            else if (field->m_DefaultValue)
            {
                WriteDefault(writer, field, dst);
            }
            else
            {
                WriteAbsent(writer, field, dst);
            }
            lua_pop(L, 1);
        }
    }

    // Returns the bytes used by the record and the variable area together. A 24-byte record whose
    // only text has 5 letters gives 24 + 6 = 30, and the text's reference is 24.
    uint32_t CheckYDF(lua_State* L, const qeYDF::MessageDescriptor* descriptor, char* buffer, uint32_t buffer_size, int index)
    {
        if (buffer_size < descriptor->m_Size)
            RaiseError(L, "sizeof(%s) > %d", descriptor->m_Name, (int)buffer_size);
        index = AbsoluteIndex(L, index);
        // Clears the record only; blocks in the variable area are cleared by ReserveAligned as
        // they are taken.
        memset(buffer, 0, descriptor->m_Size);
        YDFWriter writer;
        writer.m_L = L;
        writer.m_Start = buffer;
        writer.m_End = buffer + buffer_size;
        // The variable area starts behind the record, so no reference into it is 0, the value that
        // reads back as nil.
        writer.m_Cursor = buffer + descriptor->m_Size;
        WriteRecord(&writer, descriptor, buffer, index);
        return (uint32_t)(writer.m_Cursor - buffer);
    }

    // ---------------------------------------------------------------------
    // Message -> Lua value

    // Where references lead. In offsets mode m_Base is the message's first
    // byte; a posted payload may come from any poster, so when m_End is set
    // every reference must lie inside [m_Base, m_End) with the bytes read
    // there (a Lua error otherwise). With pointers m_Base is null.
    struct Payload
    {
        const char* m_Base;
        // Null when the caller gives no size; offsets are then followed without a bounds test.
        const char* m_End;
    };

    // The address of `size` bytes at `reference`.
    static const char* Resolve(lua_State* L, const Payload& payload, uint64_t reference, uint64_t size)
    {
        if (!payload.m_Base)
            return (const char*)(uintptr_t)reference;
        if (payload.m_End)
        {
            uint64_t length = (uint64_t)(payload.m_End - payload.m_Base);
            // Two comparisons, because reference + size could wrap. In a message of 100 bytes, 8
            // bytes at offset 92 pass, while 8 at offset 96 raise since only 4 are left.
            if (reference > length || size > length - reference)
                RaiseError(L, "The message refers to %llu bytes at offset %llu, outside its %llu bytes",
                           (unsigned long long)size, (unsigned long long)reference, (unsigned long long)length);
        }
        return payload.m_Base + reference;
    }

    static const char* ResolveString(lua_State* L, const Payload& payload, uint64_t reference)
    {
        // Asks for 0 bytes because the length is not known yet. An offset equal to the message's
        // length gets through, which is why the next test compares with m_End.
        const char* text = Resolve(L, payload, reference, 0);
        if (payload.m_Base && payload.m_End && (text == payload.m_End || !memchr(text, 0, (size_t)(payload.m_End - text))))
            RaiseError(L, "The message's text at offset %llu does not end inside the message", (unsigned long long)reference);
        return text;
    }

    static void PushRecord(lua_State* L, const qeYDF::MessageDescriptor* descriptor, const char* record, const Payload& payload);

    // Leaves exactly one value on the stack in every case, nil included; PushField and PushRecord
    // store the top of the stack right after the call.
    static void PushValue(lua_State* L, const qeYDF::FieldDescriptor* field, const char* src, const Payload& payload, bool element)
    {
        switch (field->m_Type)
        {
        case qeYDF::TYPE_FLOAT:
        {
            float value;
            memcpy(&value, src, 4);
            lua_pushnumber(L, value);
            break;
        }
        case qeYDF::TYPE_UINT64:
        {
            uint64_t value;
            memcpy(&value, src, 8);
            PushHash(L, value);
            break;
        }
        case qeYDF::TYPE_INT32:
        case qeYDF::TYPE_UINT32:
        case qeYDF::TYPE_ENUM:
        {
            // Read as signed for all three types: a uint32 of 0xFFFFFFFF reaches Lua as -1, and
            // WriteValue turns -1 back into the same bits.
            int32_t value;
            memcpy(&value, src, 4);
            lua_pushinteger(L, value);
            break;
        }
        case qeYDF::TYPE_BOOL:
            lua_pushboolean(L, *(const uint8_t*)src != 0);
            break;
        case qeYDF::TYPE_STRING:
        {
            uint64_t reference;
            memcpy(&reference, src, 8);
            if (reference == 0)
                lua_pushnil(L);
            else
                lua_pushstring(L, ResolveString(L, payload, reference));
            break;
        }
        case qeYDF::TYPE_MESSAGE:
        {
            const qeYDF::MessageDescriptor* sub = field->m_MessageDescriptor;
            switch (GetSpecialType(sub))
            {
            case SPECIAL_VECTOR3:
            {
                float v[3];
                memcpy(v, src, sizeof(v));
                PushVector3(L, qeVMath::Vector3(v[0], v[1], v[2]));
                break;
            }
            case SPECIAL_VECTOR4:
            {
                float v[4];
                memcpy(v, src, sizeof(v));
                PushVector4(L, qeVMath::Vector4(v[0], v[1], v[2], v[3]));
                break;
            }
            case SPECIAL_QUAT:
            {
                float v[4];
                memcpy(v, src, sizeof(v));
                PushQuat(L, qeVMath::Quat(v[0], v[1], v[2], v[3]));
                break;
            }
            case SPECIAL_MATRIX4:
            {
                qeVMath::Matrix4 m;
                memcpy(&m.m_Col[0].x, src, 64);
                PushMatrix4(L, m);
                break;
            }
            case SPECIAL_LUA_REF:
            {
                // The key, then the registry reference of the table that holds the value.
                int32_t key;
                int32_t table_ref;
                memcpy(&key, src, 4);
                memcpy(&table_ref, src + 4, 4);
                // Key 0 means no value, and the registry is not consulted for it.
                if (key == 0)
                {
                    lua_pushnil(L);
                    break;
                }
                lua_rawgeti(L, LUA_REGISTRYINDEX, table_ref);
                // The reference may lead to something that is no table, for instance after it was
                // released; a raw read from that would be invalid, so the answer is nil.
                if (lua_type(L, -1) == LUA_TTABLE)
                {
                    lua_rawgeti(L, -1, key);
                    lua_remove(L, -2);
                }
                else
                {
                    lua_pop(L, 1);
                    lua_pushnil(L);
                }
                break;
            }
            default:
                if (field->m_Inline || element)
                {
                    PushRecord(L, sub, src, payload);
                }
                else
                {
                    // Resolve tests the whole sub-record, m_Size bytes, because PushRecord then
                    // reads the fields at their offsets without a test for each.
                    uint64_t reference;
                    memcpy(&reference, src, 8);
                    if (reference == 0)
                        lua_pushnil(L);
                    else
                        PushRecord(L, sub, Resolve(L, payload, reference, sub->m_Size), payload);
                }
                break;
            }
            break;
        }
        default:
            RaiseError(L, "Unsupported type %d in field %s", (int)field->m_Type, field->m_Name);
        }
    }

    static void PushField(lua_State* L, const qeYDF::FieldDescriptor* field, const char* src, const Payload& payload)
    {
        if (field->m_Label != qeYDF::LABEL_REPEATED)
        {
            PushValue(L, field, src, payload, false);
            return;
        }
        uint32_t element_size = ElementSize(field);
        // Raises for an empty array as well, where WriteRepeated lets an empty table pass.
        if (element_size == 0)
            RaiseError(L, "Unsupported type %d in field %s", (int)field->m_Type, field->m_Name);
        uint64_t reference;
        uint32_t count;
        memcpy(&reference, src, 8);
        memcpy(&count, src + 8, 4);
        // Checked before the table is sized by the count the payload claims.
        const char* elements = count ? Resolve(L, payload, reference, (uint64_t)count * element_size) : 0;
        // With count 0 the reference is not followed at all, and the result is an empty table
        // rather than nil.
        lua_createtable(L, (int)count, 0);
        for (uint32_t i = 0; i < count; ++i)
        {
            // Passing true makes a sub-message be read in place, the way WriteRepeated laid it
            // out, and not through a reference.
            PushValue(L, field, elements + (size_t)i * element_size, payload, true);
            lua_rawseti(L, -2, (int)(i + 1));
        }
    }

    static void PushRecord(lua_State* L, const qeYDF::MessageDescriptor* descriptor, const char* record, const Payload& payload)
    {
        luaL_checkstack(L, 4, "message nesting");
        lua_createtable(L, 0, descriptor->m_FieldCount);
        for (uint32_t i = 0; i < descriptor->m_FieldCount; ++i)
        {
            const qeYDF::FieldDescriptor* field = &descriptor->m_Fields[i];
            static uint32_t scope_hash = 0;
            qeProfile::EnterScope("YDFToLuaValue", &scope_hash);
            PushField(L, field, record + field->m_Offset, payload);
            qeProfile::LeaveScope("YDFToLuaValue", &scope_hash);
            // Pops the value. Assigning nil creates no key, so a null string or sub-message is
            // simply missing from the table.
            lua_setfield(L, -2, field->m_Name);
        }
    }

    // Passes over the registered decoders, so a decoder can call it for the plain table without
    // being called again itself.
    void PushYDFNoDecoder(lua_State* L, const qeYDF::MessageDescriptor* descriptor, const char* data, bool pointers_are_offsets)
    {
        static uint32_t scope_hash = 0;
        qeProfile::EnterScope("PushYDFNoDecoder", &scope_hash);
        // Offsets count from data, which therefore has to be the message's first byte. A null base
        // tells Resolve to take references as addresses.
        Payload payload = {pointers_are_offsets ? data : 0, 0};
        PushRecord(L, descriptor, data, payload);
        qeProfile::LeaveScope("PushYDFNoDecoder", &scope_hash);
    }

    // ---------------------------------------------------------------------
    // Decoders

    // Descriptor -> decoder; freed with the program.
    static qeHashTable<uintptr_t, YDFDecoder> g_Decoders;

    // The key is the descriptor's address and not its name, so a decoder is found only for
    // messages pushed with this same descriptor object.
    void RegisterYDFDecoder(const qeYDF::MessageDescriptor* descriptor, YDFDecoder decoder)
    {
        uintptr_t key = (uintptr_t)descriptor;
        // A known descriptor gets its new decoder and returns before the growth step, as it needs
        // no further entry.
        if (g_Decoders.Capacity() > 0 && g_Decoders.Get(key))
        {
            g_Decoders.Put(key, decoder);
            return;
        }
        if (g_Decoders.Full())
        {
            uint32_t capacity = g_Decoders.Capacity() + DECODER_GROWTH;
            // Keeps the second number at 80 percent of the first: starting from an empty table,
            // the first growth gives 160 and 128, the next 320 and 256.
            g_Decoders.SetCapacity(capacity * 100 / 80, capacity);
        }
        g_Decoders.Put(key, decoder);
    }

    void PushYDF(lua_State* L, const qeYDF::MessageDescriptor* descriptor, const char* data, bool pointers_are_offsets)
    {
        static uint32_t scope_hash = 0;
        qeProfile::EnterScope("PushYDF", &scope_hash);
        YDFDecoder* decoder = g_Decoders.Capacity() > 0 ? g_Decoders.Get((uintptr_t)descriptor) : 0;
        if (decoder)
        {
            // 0 means success, and the decoder then has to have left its value on the stack. It is
            // not told whether the references are offsets.
            int result = (*decoder)(L, descriptor, data);
            // Closed before the error is raised, because RaiseError does not come back here.
            qeProfile::LeaveScope("PushYDF", &scope_hash);
            if (result != 0)
                RaiseError(L, "Failed to decode %s message (%d)", descriptor->m_Name, result);
            return;
        }
        PushYDFNoDecoder(L, descriptor, data, pointers_are_offsets);
        qeProfile::LeaveScope("PushYDF", &scope_hash);
    }

    void PushYDFPayload(lua_State* L, const qeYDF::MessageDescriptor* descriptor, const char* data, uint32_t size)
    {
        YDFDecoder* decoder = g_Decoders.Capacity() > 0 ? g_Decoders.Get((uintptr_t)descriptor) : 0;
        if (decoder)
        {
            PushYDF(L, descriptor, data, true);
            return;
        }
        // The outermost record is not reached through Resolve, so its size is tested here, before
        // PushRecord reads the fields.
        if (size < descriptor->m_Size)
            RaiseError(L, "The %s message holds %u bytes, its record needs %u", descriptor->m_Name, size, descriptor->m_Size);
        Payload payload = {data, data + size};
        PushRecord(L, descriptor, data, payload);
    }
}
