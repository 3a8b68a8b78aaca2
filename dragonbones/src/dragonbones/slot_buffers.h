#pragma once
// Slot geometry as engine buffers. A slot is drawable when it is visible,
// has a display and non-empty vertex and index arrays. Every buffer made
// here carries the armature's bounding rectangle as the metadata "AABB"
// (under both the 32-bit and the 64-bit hash of the name): x, y, -1,
// x + width, y + height, 1.
#include <stdint.h>

#include <qesdk/ylib/buffer.h>

namespace dragonBones
{
    class Armature;
    namespace opengl
    {
        class OpenGLSlot;
    }
}

namespace qeDragonBones
{
    static const uint32_t BATCH_RECORD_FLOATS = 20;   // x, y, u, v and the slot's matrix4

    bool IsDrawable(const dragonBones::opengl::OpenGLSlot* slot);

    // One element per index of every drawable slot, with the streams
    // "a_position" (3), "a_texCoord" (2, v flipped), "a_normal" (3) and
    // "a_mat" (16). 0 (logged) when the buffer cannot be made.
    qeBuffer::HBuffer NewBatchBuffer(const dragonBones::Armature* armature, uint32_t* out_count);
    // One element per index of the slot (a triangle list), with the first
    // three streams. 0 (logged) when the buffer cannot be made.
    qeBuffer::HBuffer NewSlotBuffer(const dragonBones::Armature* armature, const dragonBones::opengl::OpenGLSlot* slot,
                                    uint32_t* out_count);
}
