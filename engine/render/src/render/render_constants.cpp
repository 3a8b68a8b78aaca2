// Constants and named constant buffers.
//
// A named constant buffer keeps its entries in one array and all their
// values back to back in another, so applying a buffer is one upload per
// entry. Invariant: the values array holds exactly the sum of the entries'
// value counts and no two entries share values.
#include "render_material_private.h"
#include "render_private.h"

#include <qesdk/render/material.h>
#include <qesdk/graphics/graphics_shader.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/memory.h>

namespace qeRender
{
    using namespace qeVMath;

    // Indexed directly by the enum value, so the order here has to follow ConstantType. A type
    // added to the enum without a name here would leave a null pointer in the last slot.
    static const char* CONSTANT_TYPE_NAMES[CONSTANT_TYPE_COUNT] =
    {
        "CONSTANT_TYPE_USER", "CONSTANT_TYPE_VIEWPROJ", "CONSTANT_TYPE_WORLD", "CONSTANT_TYPE_TEXTURE",
        "CONSTANT_TYPE_VIEW", "CONSTANT_TYPE_PROJECTION", "CONSTANT_TYPE_NORMAL", "CONSTANT_TYPE_WORLDVIEW",
        "CONSTANT_TYPE_WORLDVIEWPROJ", "CONSTANT_TYPE_USER_MATRIX4", "CONSTANT_TYPE_TIME", "CONSTANT_TYPE_WORLD_INVERSE",
        "CONSTANT_TYPE_VIEW_INVERSE", "CONSTANT_TYPE_PROJECTION_INVERSE", "CONSTANT_TYPE_VIEWPROJ_INVERSE",
        "CONSTANT_TYPE_WORLDVIEW_INVERSE", "CONSTANT_TYPE_WORLDVIEWPROJ_INVERSE", "CONSTANT_TYPE_USER_COLOR",
    };

    const char* ConstantTypeToString(ConstantType type)
    {
        // The unsigned cast lets one comparison reject both negative values and values past the
        // end.
        if ((uint32_t) type < CONSTANT_TYPE_COUNT)
            return CONSTANT_TYPE_NAMES[type];
        return "<unknown qeRender::ConstantType>";
    }

    // ------------------------------------------------------------------
    // Constants

    HConstant NewConstant(uint64_t name_hash)
    {
        // Nothing initialises the fields by itself here, so each is set by hand. Location -1 means
        // no uniform yet, and with no values and m_AllocatedValues at 0 there is nothing for
        // FreeOwnedValues to release.
        Constant* c = new Constant;
        c->m_Values = 0;
        c->m_NameHash = name_hash;
        c->m_Type = CONSTANT_TYPE_USER;
        c->m_Location = -1;
        c->m_NumValues = 0;
        c->m_AllocatedValues = 0;
        return c;
    }

    // Frees the values only when the constant allocated them; borrowed ones are merely forgotten.
    // Both fields are reset either way, so a second call does nothing. m_NumValues is left as it
    // was, and the callers that keep the constant set it afterwards.
    static void FreeOwnedValues(Constant* c)
    {
        if (c->m_AllocatedValues && c->m_Values)
            qeMemory::AlignedFree(c->m_Values);
        c->m_AllocatedValues = 0;
        c->m_Values = 0;
    }

    void DeleteConstant(HConstant constant)
    {
        if (!constant)
            return;
        FreeOwnedValues(constant);
        delete constant;
    }

    // Returns the constant's own storage, not a copy. The pointer may be null while the count is
    // 0, and it goes stale once SetConstantValues reallocates or the constant is deleted.
    const Vector4* GetConstantValues(HConstant constant, uint32_t* out_count)
    {
        *out_count = constant->m_NumValues;
        return constant->m_Values;
    }

    Result SetConstantValues(HConstant constant, const Vector4* values, uint32_t count)
    {
        // The count is kept in 15 bits; more cannot be represented.
        if (count > 0x7FFF)
            return RESULT_OUT_OF_RESOURCES;
        // New storage is needed only when the values do not fit the current count or there is no
        // storage yet. The comparison is with the count, not with the size once allocated: going
        // from 4 values to 3 reuses the block, and going back to 4 allocates again. Values that
        // fit are written in place, which for a constant set by SetConstantValuesRef means into
        // the borrowed memory.
        if (count > constant->m_NumValues || (count > 0 && !constant->m_Values))
        {
            void* storage = 0;
            // The new block is obtained before the old one is released, so a failed allocation
            // returns with the constant's previous values and count intact. The 16 byte alignment
            // matches the size of a four float vector.
            if (qeMemory::AlignedMalloc(&storage, 16, count * sizeof(Vector4)) != qeMemory::RESULT_OK || !storage)
                return RESULT_OUT_OF_RESOURCES;
            FreeOwnedValues(constant);
            constant->m_Values = (Vector4*) storage;
            constant->m_AllocatedValues = 1;
        }
        // A count of 0 is valid and may come with a null pointer, so the copy is skipped and the
        // constant simply becomes empty.
        if (count)
            memcpy(constant->m_Values, values, count * sizeof(Vector4));
        constant->m_NumValues = count;
        return RESULT_OK;
    }

    // Makes the constant point at memory someone else owns. That memory has to stay alive and in
    // place for as long as the constant refers to it, and FreeOwnedValues will not free it.
    void SetConstantValuesRef(HConstant constant, Vector4* values, uint32_t count)
    {
        // Has to come before the new pointer is stored, otherwise an owned block would be lost, or
        // the borrowed one freed. It also leaves m_AllocatedValues at 0, which is what marks the
        // values as borrowed.
        FreeOwnedValues(constant);
        constant->m_Values = values;
        // The count field holds 15 bits; reflection never borrows more.
        constant->m_NumValues = count > 0x7FFF ? 0x7FFF : count;
    }

    uint64_t     GetConstantName(HConstant constant)                          { return constant->m_NameHash; }
    void         SetConstantName(HConstant constant, uint64_t name_hash)      { constant->m_NameHash = name_hash; }
    ConstantType GetConstantType(HConstant constant)                          { return (ConstantType) constant->m_Type; }
    // Changes only how the values are read on upload. The stored values and their count stay, so a
    // switch to CONSTANT_TYPE_USER_MATRIX4 makes every four vectors count as one matrix.
    void         SetConstantType(HConstant constant, ConstantType type)       { constant->m_Type = type; }
    int64_t      GetConstantLocation(HConstant constant)                      { return constant->m_Location; }
    void         SetConstantLocation(HConstant constant, int64_t location)    { constant->m_Location = location; }
    bool         IsConstantValuesOwned(HConstant constant)                    { return constant->m_AllocatedValues != 0; }

    // Works out the matrix for types the engine fills in from the view, projection, time and the
    // two matrices passed in. For the user types it returns false and leaves *out unwritten,
    // because their values live in the constant. In the products the world matrix stands on the
    // right, so it is applied to a vector first.
    bool GetComputedConstantValue(HRenderContext rc, const Matrix4& world, const Matrix4& texture, ConstantType type, Matrix4* out)
    {
        switch (type)
        {
        case CONSTANT_TYPE_VIEWPROJ:           *out = GetCurrentViewProjection(rc); return true;
        case CONSTANT_TYPE_WORLD:              *out = world; return true;
        case CONSTANT_TYPE_TEXTURE:            *out = texture; return true;
        case CONSTANT_TYPE_VIEW:               *out = rc->m_View; return true;
        case CONSTANT_TYPE_PROJECTION:         *out = GetCurrentProjection(rc); return true;
        case CONSTANT_TYPE_NORMAL:
        {
            // Transpose of the affine inverse of view x world, taken as a
            // whole 4x4 matrix whose last column is (0, 0, 0, 1).
            Matrix4 inv;
            InvertAffineMatrix4(MultiplyMatrix4(rc->m_View, world), &inv);
            // The bottom row is written out exactly, so after the transpose the last column is
            // exactly (0, 0, 0, 1). The translation of the inverse is not cleared: it ends up in
            // the w components of the first three columns, which does not matter to a shader that
            // uses only the upper 3x3 part.
            inv.m_Col[0].w = 0.0f;
            inv.m_Col[1].w = 0.0f;
            inv.m_Col[2].w = 0.0f;
            inv.m_Col[3].w = 1.0f;
            *out = TransposeMatrix4(inv);
            return true;
        }
        case CONSTANT_TYPE_WORLDVIEW:             *out = MultiplyMatrix4(rc->m_View, world); return true;
        case CONSTANT_TYPE_WORLDVIEWPROJ:         *out = MultiplyMatrix4(GetCurrentViewProjection(rc), world); return true;
        case CONSTANT_TYPE_TIME:
            *out = Matrix4();
            // Time and frame time sit in x and y of the first column, the same layout
            // ApplyConstant uploads as a single vec4.
            out->m_Col[0] = Vector4(rc->m_Time, rc->m_FrameTime, 0.0f, 0.0f);
            return true;
        case CONSTANT_TYPE_WORLD_INVERSE:         *out = InvertMatrix4(world); return true;
        case CONSTANT_TYPE_VIEW_INVERSE:          *out = InvertMatrix4(rc->m_View); return true;
        case CONSTANT_TYPE_PROJECTION_INVERSE:    *out = InvertMatrix4(GetCurrentProjection(rc)); return true;
        case CONSTANT_TYPE_VIEWPROJ_INVERSE:      *out = InvertMatrix4(GetCurrentViewProjection(rc)); return true;
        case CONSTANT_TYPE_WORLDVIEW_INVERSE:     *out = InvertMatrix4(MultiplyMatrix4(rc->m_View, world)); return true;
        case CONSTANT_TYPE_WORLDVIEWPROJ_INVERSE: *out = InvertMatrix4(MultiplyMatrix4(GetCurrentViewProjection(rc), world)); return true;
        default:
            return false;
        }
    }

    // Uploads one constant in one of three ways: user values as they are stored, time as a vec4,
    // and the rest as one matrix computed on the spot. The constant's stored values are read only
    // for the user types.
    void ApplyConstant(HRenderContext rc, qeGraphics::HContext gc, const Matrix4& world, const Matrix4& texture,
                       ConstantType type, int64_t location, HConstant constant)
    {
        qeGraphics::HUniformLocation loc = (qeGraphics::HUniformLocation) location;
        switch (type)
        {
        case CONSTANT_TYPE_USER:
        case CONSTANT_TYPE_USER_COLOR:
            qeGraphics::SetConstantV4(gc, constant->m_Values, constant->m_NumValues, loc);
            return;
        case CONSTANT_TYPE_USER_MATRIX4:
            // The count is in vectors and the upload wants matrices, so 8 stored vectors give 2
            // matrices. A remainder of fewer than four vectors is dropped.
            qeGraphics::SetConstantM4(gc, (const Matrix4*) constant->m_Values, constant->m_NumValues / 4, loc);
            return;
        case CONSTANT_TYPE_TIME:
        {
            // Time needs its own case ahead of the default, which would send the mat4 form of
            // GetComputedConstantValue to a vec4 uniform.
            Vector4 t(rc->m_Time, rc->m_FrameTime, 0.0f, 0.0f);
            qeGraphics::SetConstantV4(gc, &t, 1, loc);
            return;
        }
        default:
        {
            Matrix4 m;
            if (GetComputedConstantValue(rc, world, texture, type, &m))
                qeGraphics::SetConstantM4(gc, &m, 1, loc);
            return;
        }
        }
    }

    // ------------------------------------------------------------------
    // Named constant buffers

    typedef NamedConstantBuffer::Entry Entry;

    HNamedConstantBuffer NewNamedConstantBuffer()
    {
        NamedConstantBuffer* buffer = new NamedConstantBuffer;
        buffer->m_Constants.SetCapacity(16);
        return buffer;
    }

    void DeleteNamedConstantBuffer(HNamedConstantBuffer buffer)
    {
        delete buffer;
    }

    // Sets the sizes to 0 and leaves the capacity alone, so a buffer refilled each frame does not
    // have to allocate again. Both arrays have to be emptied together to keep the entries and
    // their values in step.
    void ClearNamedConstantBuffer(HNamedConstantBuffer buffer)
    {
        buffer->m_Constants.SetSize(0);
        buffer->m_Values.SetSize(0);
    }

    // A linear search by name hash that returns the slot, or -1. A slot is good only until the
    // next removal, since RemoveEntryAt moves the last entry into the freed place.
    static int32_t FindEntry(const NamedConstantBuffer* buffer, uint64_t name_hash)
    {
        uint32_t n = buffer->m_Constants.Size();
        for (uint32_t i = 0; i < n; ++i)
            if (buffer->m_Constants[i].m_NameHash == name_hash)
                return (int32_t) i;
        return -1;
    }

    // Appends an entry with count values (uninitialised) at the end of the values.
    static Entry* AppendEntry(NamedConstantBuffer* buffer, uint64_t name_hash, uint32_t count, uint32_t type)
    {
        // There is no check for a duplicate name here; the callers run FindEntry first and append
        // only when the name is absent.
        if (buffer->m_Constants.Full())
            buffer->m_Constants.OffsetCapacity(8);
        // Grows by just the shortfall: with room for 2 more and a count of 5, the capacity rises
        // by 3.
        uint32_t remaining = buffer->m_Values.Remaining();
        if (remaining < count)
            buffer->m_Values.OffsetCapacity((int32_t) (count - remaining));
        Entry e;
        e.m_NameHash = name_hash;
        // The old size is the start of the new range, so it has to be read before the values array
        // is enlarged below.
        e.m_ValueIndex = buffer->m_Values.Size();
        e.m_NumValues = count;
        e.m_ConstantType = type;
        buffer->m_Constants.Push(e);
        buffer->m_Values.SetSize(buffer->m_Values.Size() + count);
        // The pointer leads into the entries array, so it must not be kept across another append,
        // which may move that array.
        return &buffer->m_Constants.Back();
    }

    // Closes the gap in the values and then corrects the offsets. With A at 0 (2 values), B at 2
    // (3 values) and C at 5 (1 value), removing B moves the value at 5 down to 2, shrinks the
    // array from 6 to 3 and changes C's offset from 5 to 2.
    static void RemoveEntryAt(NamedConstantBuffer* buffer, uint32_t index)
    {
        // A copy, not a reference: EraseSwap overwrites this slot, while the offset and count are
        // still needed afterwards.
        Entry removed = buffer->m_Constants[index];
        uint32_t value_count = buffer->m_Values.Size();
        uint32_t tail_start = removed.m_ValueIndex + removed.m_NumValues;
        Vector4* values = buffer->m_Values.Begin();
        if (tail_start < value_count)
            memmove(values + removed.m_ValueIndex, values + tail_start, (value_count - tail_start) * sizeof(Vector4));
        buffer->m_Constants.EraseSwap(index);
        buffer->m_Values.SetSize(value_count - removed.m_NumValues);
        uint32_t n = buffer->m_Constants.Size();
        for (uint32_t i = 0; i < n; ++i)
        {
            Entry& e = buffer->m_Constants[i];
            // Compares value offsets rather than slots. After earlier swaps the order of the
            // entries says nothing about the order of their values, so all entries have to be
            // looked at.
            if (e.m_ValueIndex > removed.m_ValueIndex)
                e.m_ValueIndex -= removed.m_NumValues;
        }
    }

    // Replaces the whole value of a name. With an unchanged count the values are overwritten in
    // place; with another count the entry is removed and appended afresh, so it may change its
    // slot and its offset.
    void SetNamedConstantWithType(HNamedConstantBuffer buffer, uint64_t name_hash, const Vector4* values, uint32_t count, ConstantType type)
    {
        int32_t index = FindEntry(buffer, name_hash);
        if (index >= 0 && buffer->m_Constants[index].m_NumValues != count)
        {
            RemoveEntryAt(buffer, (uint32_t) index);
            index = -1;
        }
        Entry* e = index >= 0 ? &buffer->m_Constants[index] : AppendEntry(buffer, name_hash, count, (uint32_t) type);
        // The address is taken only now, because appending may have moved the values array.
        if (count)
            memcpy(buffer->m_Values.Begin() + e->m_ValueIndex, values, count * sizeof(Vector4));
    }

    void SetNamedConstant(HNamedConstantBuffer buffer, uint64_t name_hash, const Vector4* values, uint32_t count)
    {
        SetNamedConstantWithType(buffer, name_hash, values, count, CONSTANT_TYPE_USER);
    }

    // Copies the values out of each constant, so the buffer does not depend on the constants
    // afterwards. When a name occurs twice in the list, the values of the later one remain.
    void SetNamedConstants(HNamedConstantBuffer buffer, HConstant* constants, uint32_t constant_count)
    {
        for (uint32_t i = 0; i < constant_count; ++i)
        {
            Constant* c = constants[i];
            SetNamedConstantWithType(buffer, c->m_NameHash, c->m_Values, c->m_NumValues, (ConstantType) c->m_Type);
        }
    }

    // Writes part of an array constant and enlarges the entry when the range ends past it. It
    // never shrinks an entry: writing 1 value at index 0 of a 4 value entry leaves the other 3 as
    // they were.
    Result SetNamedConstantAtIndex(HNamedConstantBuffer buffer, uint64_t name_hash, const Vector4* values, uint32_t count, uint32_t start_index, ConstantType type)
    {
        uint32_t needed = start_index + count;
        int32_t index = FindEntry(buffer, name_hash);
        if (index >= 0)
        {
            Entry& e = buffer->m_Constants[index];
            // An entry that already holds values cannot be written as another type. The check
            // comes before any change, so a mismatch leaves the buffer as it was.
            if (e.m_NumValues != 0 && e.m_ConstantType != (uint32_t) type)
                return RESULT_TYPE_MISMATCH;
            if (e.m_NumValues < needed)
            {
                // Say A has 2 values at 0 and B has 1 at 2, and one value is written to A at index
                // 3. Then needed is 4 and diff is 2, B's value moves from 2 to 4, slots 2 and 3
                // are zeroed and B's offset becomes 4. The new value then goes to slot 3, and slot
                // 2 stays zero.
                uint32_t diff = needed - e.m_NumValues;
                uint32_t old_size = buffer->m_Values.Size();
                if (buffer->m_Values.Remaining() < diff)
                    buffer->m_Values.OffsetCapacity((int32_t) (diff - buffer->m_Values.Remaining()));
                buffer->m_Values.SetSize(old_size + diff);
                // Fetched after the array has grown, since growing may move the storage. The
                // reference e stays good because only the values array changes in this branch.
                Vector4* v = buffer->m_Values.Begin();
                uint32_t entry_end = e.m_ValueIndex + e.m_NumValues;
                // The values behind the entry move up; the ranges overlap.
                memmove(v + entry_end + diff, v + entry_end, (old_size - entry_end) * sizeof(Vector4));
                memset((void*) (v + entry_end), 0, diff * sizeof(Vector4));
                uint32_t n = buffer->m_Constants.Size();
                for (uint32_t i = 0; i < n; ++i)
                {
                    // The entry's own offset is not greater than itself, so the loop leaves it
                    // alone while it shifts those behind.
                    Entry& other = buffer->m_Constants[i];
                    if (other.m_ValueIndex > e.m_ValueIndex)
                        other.m_ValueIndex += diff;
                }
                e.m_NumValues = needed;
            }
        }
        else
        {
            Entry* e = AppendEntry(buffer, name_hash, needed, (uint32_t) type);
            // AppendEntry leaves the values uninitialised, and the copy below fills only from
            // start_index on. Without this the slots before it would be uploaded as garbage.
            memset((void*) (buffer->m_Values.Begin() + e->m_ValueIndex), 0, needed * sizeof(Vector4));
            index = (int32_t) buffer->m_Constants.Size() - 1;
        }
        // Looked up again by slot so that both branches share the final copy, including the one
        // where the append may have moved the entries.
        Entry& e = buffer->m_Constants[index];
        if (count)
            memcpy(buffer->m_Values.Begin() + e.m_ValueIndex + start_index, values, count * sizeof(Vector4));
        return RESULT_OK;
    }

    void RemoveNamedConstant(HNamedConstantBuffer buffer, uint64_t name_hash)
    {
        int32_t index = FindEntry(buffer, name_hash);
        if (index >= 0)
            RemoveEntryAt(buffer, (uint32_t) index);
    }

    // Gives direct access to the stored values, so writing through the pointer changes the buffer.
    // It holds only until values are next added to or removed from the buffer. out_type may be
    // null; the other two outputs are required, and on false nothing is written.
    bool GetNamedConstant(HNamedConstantBuffer buffer, uint64_t name_hash, Vector4** out_values, uint32_t* out_count, ConstantType* out_type)
    {
        int32_t index = FindEntry(buffer, name_hash);
        if (index < 0)
            return false;
        const Entry& e = buffer->m_Constants[index];
        *out_values = buffer->m_Values.Begin() + e.m_ValueIndex;
        *out_count = e.m_NumValues;
        if (out_type)
            *out_type = (ConstantType) e.m_ConstantType;
        return true;
    }

    bool GetNamedConstantValues(HNamedConstantBuffer buffer, uint64_t name_hash, Vector4** out_values, uint32_t* out_count)
    {
        return GetNamedConstant(buffer, name_hash, out_values, out_count, 0);
    }

    uint32_t GetNamedConstantCount(HNamedConstantBuffer buffer)      { return buffer->m_Constants.Size(); }
    uint32_t GetNamedConstantValueCount(HNamedConstantBuffer buffer) { return buffer->m_Values.Size(); }

    // The callback must not add or remove entries: the count is taken once up front, and a removal
    // moves the last entry into the freed slot.
    void IterateNamedConstants(HNamedConstantBuffer buffer, IterateNamedConstantsFn callback, void* user_data)
    {
        uint32_t n = buffer->m_Constants.Size();
        for (uint32_t i = 0; i < n; ++i)
            callback(buffer->m_Constants[i].m_NameHash, user_data);
    }

    // Makes dst an exact copy and discards what it held. The entries can be copied as raw bytes
    // because they refer to their values by offset, not by pointer. Capacity is only ever raised,
    // so repeated copies into the same buffer stop allocating once it is large enough.
    void CopyNamedConstantBuffer(HNamedConstantBuffer dst, const NamedConstantBuffer* src)
    {
        if (dst == src)
            return;
        uint32_t entries = src->m_Constants.Size();
        uint32_t values = src->m_Values.Size();
        if (dst->m_Constants.Capacity() < entries)
            dst->m_Constants.SetCapacity(entries);
        if (dst->m_Values.Capacity() < values)
            dst->m_Values.SetCapacity(values);
        dst->m_Constants.SetSize(entries);
        dst->m_Values.SetSize(values);
        if (entries)
            memcpy(dst->m_Constants.Begin(), src->m_Constants.Begin(), entries * sizeof(Entry));
        if (values)
            memcpy((void*) dst->m_Values.Begin(), src->m_Values.Begin(), values * sizeof(Vector4));
    }

    // The warnings of values that do not fit their uniform: one line per
    // name, kind of value and uniform type, never one per frame. Past this
    // many causes the rest go unreported.
    static const uint32_t MAX_CONSTANT_MISMATCH_WARNINGS = 256;

    // The returned words complete the sentence logged by WarnConstantMismatch, so they have to
    // read well after "is".
    static const char* UniformKindText(qeGraphics::Type type)
    {
        switch (type)
        {
        case qeGraphics::TYPE_FLOAT_VEC4: return "a vec4";
        case qeGraphics::TYPE_FLOAT_MAT4: return "a mat4";
        default:                          return "no vec4 or mat4";
        }
    }

    // The uniform's name as the program has it: the release engine keeps no
    // names of hashes.
    static const char* UniformName(qeGraphics::HProgram program, uint64_t name_hash)
    {
        // Without a program the loop does not run and the name comes from the hash lookup at the
        // end, the same as for a name the program does not have.
        const uint32_t count = program ? qeGraphics::GetUniformCount(program) : 0;
        for (uint32_t i = 0; i < count; ++i)
        {
            qeGraphics::Uniform uniform;
            qeGraphics::GetUniform(program, i, &uniform);
            if (uniform.m_NameHash == name_hash && uniform.m_Name)
                return uniform.m_Name;
        }
        return qeHashReverseSafe64(name_hash);
    }

    void WarnConstantMismatch(HRenderContext render_context, qeGraphics::HProgram program, uint64_t name_hash, bool matrix_value,
                              qeGraphics::Type uniform_type)
    {
        // Packs name, uniform type and kind of value into one key. The type is shifted up by one
        // so that bit 0 is free for the kind: a matrix and a vector given to the same uniform
        // differ in that bit and are each reported once.
        const uint64_t cause = name_hash ^ ((uint64_t) uniform_type << 1) ^ (matrix_value ? 1u : 0u);
        qeArray<uint64_t>& warned = render_context->m_ConstantMismatchWarnings;
        for (uint32_t i = 0; i < warned.Size(); ++i)
        {
            if (warned[i] == cause)
                return;
        }
        // A full list silences new causes altogether. Logging without recording them would repeat
        // the line on each apply.
        if (warned.Size() >= MAX_CONSTANT_MISMATCH_WARNINGS)
            return;
        if (warned.Full())
            warned.OffsetCapacity(16);
        // Recorded on the render context before logging, so the next apply with the same cause
        // returns early in the loop above.
        warned.Push(cause);
        qeLogWarning("The constant '%s' is given %s, but the program's uniform of that name is %s: the value is skipped.",
                     UniformName(program, name_hash), matrix_value ? "a matrix4" : "a vector4", UniformKindText(uniform_type));
    }

    // Uploads the entries that the program has a uniform for. The two callbacks keep it
    // independent of where the tables live: lookup turns a name into a location, and shape, which
    // may be null, gives the uniform's type and size. Without shape there is no type check and no
    // limit on the count.
    void ApplyNamedConstantBufferWithLookup(HRenderContext render_context, UniformLocationFn lookup, void* user_data, HNamedConstantBuffer buffer,
                                            UniformShapeFn shape, qeGraphics::HProgram program)
    {
        qeGraphics::HContext gc = render_context->m_GraphicsContext;
        uint32_t n = buffer->m_Constants.Size();
        for (uint32_t i = 0; i < n; ++i)
        {
            const Entry& e = buffer->m_Constants[i];
            int64_t location = lookup(user_data, e.m_NameHash);
            // One buffer may serve several programs, so a name that this one lacks is skipped
            // quietly, without a warning.
            if (location == -1)
                continue;
            const bool matrix = e.m_ConstantType == CONSTANT_TYPE_USER_MATRIX4;
            // Vector4 units the upload may take: the entry's, or as many as
            // the uniform holds.
            uint32_t count = e.m_NumValues;
            if (shape)
            {
                // Starts as a type that is neither vec4 nor mat4, so if shape fails without
                // setting it, the warning says the uniform is no vec4 or mat4.
                qeGraphics::Type type = qeGraphics::TYPE_FLOAT;
                uint32_t uniform_count = 0;
                if (!shape(user_data, e.m_NameHash, &type, &uniform_count) || type != (matrix ? qeGraphics::TYPE_FLOAT_MAT4 : qeGraphics::TYPE_FLOAT_VEC4))
                {
                    // The device refuses a value of another type (an override
                    // made for the program before a replacement, say).
                    WarnConstantMismatch(render_context, program, e.m_NameHash, matrix, type);
                    continue;
                }
                // Converts the uniform's size to vectors, the unit of the entry's count. A mat4
                // array of 2 has room for 8, so an entry of 12 vectors is cut to 8 and uploaded as
                // 2 matrices. An entry shorter than the uniform uploads just what it has.
                const uint32_t room = matrix ? uniform_count * 4 : uniform_count;
                if (count > room)
                    count = room;
            }
            const Vector4* values = buffer->m_Values.Begin() + e.m_ValueIndex;
            if (matrix)
                qeGraphics::SetConstantM4(gc, (const Matrix4*) values, (int32_t) (count / 4), (qeGraphics::HUniformLocation) location);
            else
                qeGraphics::SetConstantV4(gc, values, (int32_t) count, (qeGraphics::HUniformLocation) location);
        }
    }

    // Location callback for materials; user_data has to be the Material that
    // ApplyNamedConstantBuffer passes in.
    static int64_t MaterialLocation(void* user_data, uint64_t name_hash)
    {
        return (int64_t) GetMaterialUniformLocation((Material*) user_data, name_hash);
    }

    // Finds the shape in the material's own constants, so a name without a constant entry there is
    // reported as a mismatch and not uploaded.
    static bool MaterialUniformShape(void* user_data, uint64_t name_hash, qeGraphics::Type* out_type, uint32_t* out_count)
    {
        return GetConstantEntryShape(((Material*) user_data)->m_Constants, name_hash, out_type, out_count);
    }

    // The material goes in as user_data for both callbacks, and its program serves only to name
    // the uniform in a warning.
    void ApplyNamedConstantBuffer(HRenderContext render_context, Material* material, HNamedConstantBuffer buffer)
    {
        ApplyNamedConstantBufferWithLookup(render_context, MaterialLocation, material, buffer, MaterialUniformShape, material->m_Program);
    }
}
