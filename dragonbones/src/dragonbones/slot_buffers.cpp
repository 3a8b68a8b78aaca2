/*
 * Turns the posed geometry of an armature's slots into engine buffers. A slot's indexed vertices
 * are first expanded into a flat list of float records, one per index, and one shared builder then
 * declares the streams, attaches the bounds and spreads the records over the streams. The batch
 * path joins the records of the drawable slots and asks for four streams, matrix included; the
 * single-slot path converts the slot it is given and asks for three. Records have the same width
 * on both paths, so the element count is always the float count divided by BATCH_RECORD_FLOATS.
 */
#include "dragonbones/slot_buffers.h"

#include <vector>

#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

#include "dragonbones/opengl/opengl_slot.h"

namespace qeDragonBones
{
    using dragonBones::opengl::OpenGLSlot;

    struct StreamInfo
    {
        const char* m_Name;
        uint8_t     m_Count;
    };

    // In record order: a record holds x, y, u, v then the 16 matrix floats.
    static const StreamInfo STREAMS[] = {
        {"a_position", 3},
        {"a_texCoord", 2},
        {"a_normal", 3},
        {"a_mat", 16},
    };
    static const uint32_t SLOT_STREAM_COUNT = 3;
    static const uint32_t BATCH_STREAM_COUNT = 4;

    bool IsDrawable(const OpenGLSlot* slot)
    {
        return slot->getVisible() && slot->getDisplay() && !slot->vertices.empty() && !slot->indices.empty();
    }

    // The bounds under both names of "AABB": its 32-bit hash, and its 64-bit
    // hash, the one buffer.get_metadata looks names up by.
    static bool SetBounds(qeBuffer::HBuffer buffer, const float* bounds)
    {
        const uint64_t names[] = {qeHashString32("AABB"), qeHashString64("AABB")};
        for (uint64_t name : names)
        {
            if (qeBuffer::SetMetadata(buffer, name, bounds, 6, qeBuffer::VALUE_TYPE_FLOAT32) != qeBuffer::RESULT_OK)
                return false;
        }
        return true;
    }

    // Appends one record per index; an index past the vertices (never
    // written by the runtime) gives a vertex at the origin.
    static void AppendRecords(const OpenGLSlot* slot, std::vector<float>* records)
    {
        float matrix[16];
        slot->getGlobalMatrix4(matrix);
        // Four floats make a vertex, so 16 floats give 4 vertices and valid indices 0 to 3.
        size_t vertex_count = slot->vertices.size() / 4;
        for (uint16_t index : slot->indices)
        {
            const float* vertex = index < vertex_count ? &slot->vertices[4 * (size_t)index] : nullptr;
            for (int i = 0; i < 4; ++i)
                records->push_back(vertex ? vertex[i] : 0.0f);
            // The matrix is repeated in each record because a batch mixes slots with different
            // transforms in one buffer.
            records->insert(records->end(), matrix, matrix + 16);
        }
    }

    // A buffer of the records, with the first `stream_count` streams and
    // the bounds record. `slot_name` picks the slot's wording of the AABB failure.
    static qeBuffer::HBuffer MakeBuffer(const dragonBones::Armature* armature, const std::vector<float>& records, uint32_t stream_count,
                                        const char* slot_name)
    {
        // 240 floats make 12 elements. An empty list gives 0, and a buffer is still requested for
        // it.
        uint32_t count = (uint32_t)(records.size() / BATCH_RECORD_FLOATS);
        qeBuffer::StreamDeclaration declarations[BATCH_STREAM_COUNT];
        // stream_count must be 3 or 4: the arrays hold BATCH_STREAM_COUNT entries, and the copy
        // loop below writes the first three streams unconditionally.
        for (uint32_t i = 0; i < stream_count; ++i)
            declarations[i] = {qeHashString64(STREAMS[i].m_Name), qeBuffer::VALUE_TYPE_FLOAT32, STREAMS[i].m_Count, 0};
        qeBuffer::HBuffer buffer = 0;
        if (qeBuffer::Create(count, declarations, (uint8_t)stream_count, &buffer) != qeBuffer::RESULT_OK)
        {
            qeLogInfo("Cannot copy trilist vertices");
            return 0;
        }

        const dragonBones::Rectangle& aabb = armature->getArmatureData()->aabb;
        // The rectangle stores a size but the metadata holds corners: x -50 with width 100 gives a
        // maximum x of 50.
        float bounds[6] = {aabb.x, aabb.y, -1.0f, aabb.x + aabb.width, aabb.y + aabb.height, 1.0f};
        // Failing to set the bounds is only logged; the buffer is still filled and returned.
        if (!SetBounds(buffer, bounds))
        {
            if (slot_name)
                qeLogInfo("Cannot set %s AABB", slot_name);
            else
                qeLogInfo("Cannot set AABB");
        }

        float* streams[BATCH_STREAM_COUNT] = {};
        // Strides are added to float pointers below, so they count floats and not bytes.
        uint32_t strides[BATCH_STREAM_COUNT] = {};
        for (uint32_t i = 0; i < stream_count; ++i)
        {
            void* data = 0;
            if (qeBuffer::GetStream(buffer, qeHashString64(STREAMS[i].m_Name), &data, 0, 0, &strides[i]) != qeBuffer::RESULT_OK)
            {
                qeLogInfo("Cannot get trilist vertices' streams. ");
                // The caller receives 0 and no handle, so the buffer has to be released here.
                qeBuffer::Destroy(buffer);
                return 0;
            }
            streams[i] = (float*)data;
        }
        for (uint32_t e = 0; e < count; ++e)
        {
            const float* record = &records[(size_t)e * BATCH_RECORD_FLOATS];
            float* position = streams[0] + (size_t)e * strides[0];
            float* uv = streams[1] + (size_t)e * strides[1];
            float* normal = streams[2] + (size_t)e * strides[2];
            position[0] = record[0];
            position[1] = record[1];
            position[2] = 0.0f;
            uv[0] = record[2];
            uv[1] = 1.0f - record[3];   // the atlas's v grows downward, the engine's textures upward
            normal[0] = 0.0f;
            normal[1] = 0.0f;
            normal[2] = 1.0f;
            if (stream_count > 3)
            {
                float* matrix = streams[3] + (size_t)e * strides[3];
                for (int i = 0; i < 16; ++i)
                    matrix[i] = record[4 + i];
            }
        }
        return buffer;
    }

    qeBuffer::HBuffer NewBatchBuffer(const dragonBones::Armature* armature, uint32_t* out_count)
    {
        std::vector<float> records;
        for (const dragonBones::Slot* slot : armature->getSlots())
        {
            // The cast is unchecked, so the armature's slots must have been created as OpenGLSlot.
            const OpenGLSlot* gl_slot = static_cast<const OpenGLSlot*>(slot);
            if (IsDrawable(gl_slot))
                AppendRecords(gl_slot, &records);
        }
        // The null name selects the failure message without a slot. A count of 0 can mean failure
        // or an armature with nothing to draw; the returned handle tells them apart.
        qeBuffer::HBuffer buffer = MakeBuffer(armature, records, BATCH_STREAM_COUNT, nullptr);
        *out_count = buffer ? (uint32_t)(records.size() / BATCH_RECORD_FLOATS) : 0;
        return buffer;
    }

    qeBuffer::HBuffer NewSlotBuffer(const dragonBones::Armature* armature, const OpenGLSlot* slot, uint32_t* out_count)
    {
        std::vector<float> records;
        AppendRecords(slot, &records);
        // IsDrawable is not consulted on this path, so leaving out a hidden slot is up to the
        // caller.
        qeBuffer::HBuffer buffer = MakeBuffer(armature, records, SLOT_STREAM_COUNT, slot->getName().c_str());
        *out_count = buffer ? (uint32_t)(records.size() / BATCH_RECORD_FLOATS) : 0;
        return buffer;
    }
}
