#pragma once
// Shared by the DragonBones fuzz targets: loads a skeleton and an atlas into
// a fresh instance as load_data does, builds the first armature, fades in
// each of its animations in turn with events listened to, advances it
// through a few seconds and makes both kinds of buffers from its slots.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include <qesdk/ylib/buffer.h>

#include "dragonbones/opengl/opengl_factory.h"
#include "dragonbones/opengl/opengl_slot.h"
#include "dragonbones/runtime/animation.h"
#include "dragonbones/runtime/armature.h"
#include "dragonbones/script_dragonbones.h"
#include "dragonbones/slot_buffers.h"

namespace qeFuzz
{
    // A companion input for the side a target does not fuzz: one armature
    // with an image slot, a weighted mesh, a mesh on a rotated region and a
    // slot without display.
    static const char DRAGONBONES_SKELETON[] =
        "{\"name\": \"hero\", \"frameRate\": 30, \"armature\": [{\"name\": \"hero\", \"aabb\": {\"x\": -5, \"y\": -5, \"width\": 10,"
        " \"height\": 10}, \"bone\": [{\"name\": \"root\"}, {\"name\": \"arm\", \"parent\": \"root\", \"transform\": {\"y\": 10,"
        " \"skX\": 30, \"skY\": 30}}], \"slot\": [{\"name\": \"body\", \"parent\": \"root\"}, {\"name\": \"hand\", \"parent\": \"arm\","
        " \"displayIndex\": -1}, {\"name\": \"skin\", \"parent\": \"root\"}, {\"name\": \"flag\", \"parent\": \"arm\"}], \"skin\": [{\"slot\": ["
        "{\"name\": \"body\", \"display\": [{\"name\": \"body\"}]}, {\"name\": \"skin\", \"display\": [{\"type\": \"mesh\", \"name\": \"skin\","
        " \"vertices\": [0, 0, 10, 10, 20, 0], \"uvs\": [0, 0, 1, 1, 1, 0], \"triangles\": [0, 1, 2], \"weights\": [1, 0, 1, 1, 1, 1, 2, 0,"
        " 0.5, 1, 0.5], \"bonePose\": [0, 1, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 10]}]}, {\"name\": \"flag\", \"display\": [{\"type\": \"mesh\","
        " \"name\": \"flag\", \"vertices\": [0, 0, 4, 0, 0, 8], \"uvs\": [0, 0, 1, 0, 0, 1], \"triangles\": [0, 1, 2]}]}]}]}]}";
    static const char DRAGONBONES_ATLAS[] =
        "{\"name\": \"hero\", \"width\": 256, \"height\": 128, \"SubTexture\": [{\"name\": \"body\", \"x\": 10, \"y\": 20, \"width\": 30,"
        " \"height\": 40}, {\"name\": \"skin\", \"x\": 100, \"y\": 0, \"width\": 50, \"height\": 50}, {\"name\": \"flag\", \"x\": 200,"
        " \"y\": 10, \"width\": 20, \"height\": 40, \"rotated\": true}]}";

    inline void RunDragonBones(const uint8_t* skeleton, size_t skeleton_size, const uint8_t* atlas, size_t atlas_size)
    {
        qeBuffer::NewContext();
        qeDragonBones::ArmatureInstance* instance = qeDragonBones::NewInstance();
        qeDragonBones::LoadData(instance, skeleton, skeleton_size, atlas, atlas_size, 0);
        // Every queued event is read field by field on its way out.
        size_t event_bytes = 0;
        instance->m_Factory->eventsEnabled = true;
        instance->m_Factory->eventFunction = [&event_bytes](const std::string& type, dragonBones::EventObject* event) {
            event_bytes += type.size() + event->name.size() + event->ints.size() + event->floats.size();
            for (const std::string& text : event->strings)
                event_bytes += text.size();
        };
        qeDragonBones::UpdateInstance(instance, 1.0f / 60.0f);
        if (instance->m_Armature && instance->m_Armature->getAnimation())
        {
            dragonBones::Animation* animation = instance->m_Armature->getAnimation();
            std::vector<std::string> names = animation->getAnimationNames();
            for (size_t i = 0; i < names.size() && i < 8; ++i)
            {
                dragonBones::AnimationState* state = animation->fadeIn(names[i], 0.2f * (float)(i % 3), (int)(i % 3), (int)(i % 2));
                if (state)
                    state->timeScale = 1.0f + 0.5f * (float)i;
                for (int step = 0; step < 8; ++step)
                    qeDragonBones::UpdateInstance(instance, 0.1f + 0.05f * (float)step);
            }
            animation->stop("");
            qeDragonBones::UpdateInstance(instance, 0.5f);
        }
        if (instance->m_Armature)
        {
            uint32_t count = 0;
            qeBuffer::Destroy(qeDragonBones::NewBatchBuffer(instance->m_Armature, &count));
            for (dragonBones::Slot* slot : instance->m_Armature->getSlots())
            {
                const dragonBones::opengl::OpenGLSlot* gl_slot = static_cast<const dragonBones::opengl::OpenGLSlot*>(slot);
                if (qeDragonBones::IsDrawable(gl_slot))
                    qeBuffer::Destroy(qeDragonBones::NewSlotBuffer(instance->m_Armature, gl_slot, &count));
            }
        }
        qeDragonBones::DeleteInstance(instance);
    }
}
