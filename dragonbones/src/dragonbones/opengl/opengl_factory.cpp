/*
 * Supplies the runtime with armatures, slots and atlas records borrowed through BaseObject, and
 * passes armature events on to one listener function. A built armature gets the factory as its
 * proxy, so its Animation asks hasDBEventListener before queuing an event, and dispatchDBEvent
 * later hands events over. The _onClear methods put the ids back to 0 for the next use of a
 * record.
 */
#include "dragonbones/opengl/opengl_factory.h"

#include "dragonbones/opengl/opengl_slot.h"

namespace dragonBones
{
    namespace opengl
    {
        void OpenGLTextureData::_onClear()
        {
            TextureData::_onClear();
            texture = 0;
        }

        TextureData* OpenGLTextureAtlasData::createTexture() const
        {
            return BaseObject::borrowObject<OpenGLTextureData>();
        }

        void OpenGLTextureAtlasData::_onClear()
        {
            TextureAtlasData::_onClear();
            textureId = 0;
        }

        OpenGLFactory::OpenGLFactory()
        {
        }

        OpenGLFactory::~OpenGLFactory()
        {
            // Drop the listener before clearing, so an event dispatched during the teardown stops
            // at the check in dispatchDBEvent.
            eventFunction = nullptr;
            clear(true);
        }

        bool OpenGLFactory::hasDBEventListener(const std::string&) const
        {
            return eventsEnabled;
        }

        void OpenGLFactory::dispatchDBEvent(const std::string& type, EventObject* value)
        {
            // Checked again here because events may have been switched off after this one was
            // queued.
            if (!eventsEnabled || !eventFunction)
                return;
            // A copy: the listener may replace the stored function while it runs.
            EventFunction function = eventFunction;
            function(type, value);
        }

        TextureAtlasData* OpenGLFactory::_buildTextureAtlasData(TextureAtlasData* data, void*) const
        {
            // A record passed in is kept and returned; a new one is borrowed only for null.
            return data ? data : BaseObject::borrowObject<OpenGLTextureAtlasData>();
        }

        Armature* OpenGLFactory::_buildArmature(const BuildArmaturePackage& package) const
        {
            Armature* armature = BaseObject::borrowObject<Armature>();
            if (armature)
                armature->init(package.armature, const_cast<OpenGLFactory*>(this), nullptr, _dragonBones);
            return armature;
        }

        Slot* OpenGLFactory::_buildSlot(const BuildArmaturePackage&, const SlotData* slot_data, Armature* armature) const
        {
            OpenGLSlot* slot = BaseObject::borrowObject<OpenGLSlot>();
            if (slot)
                slot->init(slot_data, armature, slot, slot);
            return slot;
        }
    }
}
