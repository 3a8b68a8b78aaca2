/*
 * Runs the live armature tree: clock, armatures, bones and slots, and the event and object queues
 * of the runtime object. One advance flows downwards: queued events go out, buffered objects
 * return to the pool, and the clock then has each armature update its animation, bones and slots
 * in that order. Bones read their parent's matrix and slots read their bone's, so both depend on
 * the step before. Setters on a slot mostly store a value and raise a dirty flag, and the display
 * work waits for the slot's next update. An armature owns its bones, slots and animation, and
 * gives them back when it is cleared itself.
 */
#include "dragonbones/runtime/armature.h"

#include <algorithm>

#include "dragonbones/runtime/animation.h"

namespace dragonBones
{
    bool DragonBones::yDown = true;

    // The name getters return references, so an object without data needs a string that outlives
    // the call.
    static const std::string EMPTY_NAME;

    // ------------------------------------------------------------------ EventObject

    void EventObject::_onClear()
    {
        type.clear();
        name.clear();
        time = 0.0f;
        armature = nullptr;
        hasUserData = false;
        ints.clear();
        floats.clear();
        strings.clear();
    }

    // ------------------------------------------------------------------ Bone

    void Bone::init(const BoneData* bone_data, Armature* armature)
    {
        _boneData = bone_data;
        _armature = armature;
        // Bones are added in the data's order, parents first, so the parent's index is its place.
        const std::vector<Bone*>& bones = armature->getBones();
        // The index is checked against the bones added so far. A bone whose parent is absent from
        // the data, or not yet in the list, gets a null parent and hangs from the armature's root
        // matrix.
        _parent = bone_data->parent && bone_data->parent->index < bones.size() ? bones[bone_data->parent->index] : nullptr;
        _transformDirty = true;
    }

    const std::string& Bone::getName() const
    {
        return _boneData ? _boneData->name : EMPTY_NAME;
    }

    // Starts from a copy of the setup pose, so nothing accumulates from one advance to the next.
    // With a setup x of 10, an animated 3 and a script offset of 5, mode 0 gives 13, mode 1 gives
    // 18 and mode 2 gives 15. The parent must have been updated in this advance already, or its
    // old matrix is used.
    void Bone::update(const Matrix& root)
    {
        Transform local = _boneData->transform;
        if (offsetMode != 2)
            local.add(animationPose);
        if (offsetMode != 0)
            local.add(offset);
        local.toMatrix(&globalTransformMatrix);
        globalTransformMatrix.concat(_parent ? _parent->globalTransformMatrix : root);
        _transformDirty = false;
    }

    void Bone::_onClear()
    {
        offset = Transform();
        offsetMode = 1;
        animationPose = Transform();
        globalTransformMatrix = Matrix();
        _transformDirty = true;
        _boneData = nullptr;
        _parent = nullptr;
        _armature = nullptr;
    }

    // ------------------------------------------------------------------ Slot

    void Slot::init(const SlotData* slot_data, Armature* armature, void* raw_display, void* mesh_display)
    {
        _slotData = slot_data;
        _armature = armature;
        const std::vector<Bone*>& bones = armature->getBones();
        // The bones must be in the armature before its slots are initialised, since the parent is
        // looked up by index here and not searched for again.
        _parent = slot_data->parent && slot_data->parent->index < bones.size() ? bones[slot_data->parent->index] : nullptr;
        _rawDisplay = raw_display;
        _meshDisplay = mesh_display;
        _displayIndex = slot_data->displayIndex;
        _displayDirty = true;
        _transformDirty = true;
    }

    // Replaces both lists but keeps the display index, which then selects from the new list at the
    // next update.
    void Slot::setDisplayDatas(const std::vector<DisplayData*>& displays, const std::vector<TextureData*>& textures)
    {
        _displayDatas = displays;
        _textureDatas = textures;
        // Keeps the two lists equally long, because update checks the index against the displays
        // only. Three displays with one texture become one texture and two nulls.
        _textureDatas.resize(_displayDatas.size(), nullptr);
        _displayDirty = true;
    }

    const DisplayData* Slot::getDisplayDataAt(int index) const
    {
        return index >= 0 && (size_t)index < _displayDatas.size() ? _displayDatas[index] : nullptr;
    }

    const std::string& Slot::getName() const
    {
        return _slotData ? _slotData->name : EMPTY_NAME;
    }

    void Slot::setVisible(bool value)
    {
        _visible = value;
    }

    // Takes any number: the range is checked in update, where -1 or an index past the end shows
    // nothing.
    void Slot::setDisplayIndex(int value)
    {
        if (_displayIndex == value)
            return;
        _displayIndex = value;
        _displayDirty = true;
    }

    // Settles which display is shown, lets the adapter redraw what changed, then places the slot.
    // The bones must be up to date, as a weighted mesh and the slot's own matrix both read them.
    void Slot::update()
    {
        if (_displayDirty)
        {
            _displayDirty = false;
            bool in_range = _displayIndex >= 0 && (size_t)_displayIndex < _displayDatas.size();
            _displayData = in_range ? _displayDatas[_displayIndex] : nullptr;
            _textureData = in_range ? _textureDatas[_displayIndex] : nullptr;
            bool mesh = _displayData && _displayData->type == DisplayType::Mesh;
            // The slot has two display objects, one for meshes and one for everything else. Null
            // means there is nothing to show at this index.
            _display = _displayData ? (mesh ? _meshDisplay : _rawDisplay) : nullptr;

            // Offsets the animation wrote this advance are already for the new display.
            if (!deformVertices.verticesDirty)
                deformVertices.vertices.clear();
            // Emptied for every kind of display, so that the bones of a previous mesh do not
            // linger. An empty list also tells the branch below that the mesh moves only when its
            // deform changes.
            deformVertices.bones.clear();
            const WeightData* weight = mesh ? static_cast<const MeshDisplayData*>(_displayData)->weight : nullptr;
            if (weight)
            {
                // A bone missing from the armature is entered as null rather than skipped, so that
                // places in this list still match those in the weight data.
                const std::vector<Bone*>& bones = _armature->getBones();
                for (const BoneData* bone_data : weight->bones)
                    deformVertices.bones.push_back(bone_data->index < bones.size() ? bones[bone_data->index] : nullptr);
            }
            _onUpdateDisplay();
            deformVertices.verticesDirty = false;
            _transformDirty = true;
        }
        else if (_displayData && _displayData->type == DisplayType::Mesh &&
                 (deformVertices.verticesDirty || !deformVertices.bones.empty()))
        {
            // Weighted vertices follow their bones, which may move every advance.
            _updateMesh();
            deformVertices.verticesDirty = false;
        }

        // Also reached by slots that show an image or nothing, which neither branch above handles.
        // A flag left set there would make a later display change keep outdated offsets.
        deformVertices.verticesDirty = false;

        // The display's own transform from the skin comes first and the script offset is added to
        // it. The matrix is worked out after the adapter calls above, so during those calls it
        // still holds the previous update's value.
        Transform local = _displayData ? _displayData->transform : Transform();
        local.add(offset);
        local.toMatrix(&globalTransformMatrix);
        if (_parent)
            globalTransformMatrix.concat(_parent->globalTransformMatrix);
        _transformDirty = false;
    }

    void Slot::_onClear()
    {
        offset = Transform();
        globalTransformMatrix = Matrix();
        deformVertices = DeformVertices();
        displayController.clear();
        _deformByAnimation = false;
        _displayDirty = true;
        _transformDirty = true;
        _slotData = nullptr;
        _armature = nullptr;
        _parent = nullptr;
        _visible = true;
        _displayIndex = -1;
        _rawDisplay = _meshDisplay = _display = nullptr;
        _displayDatas.clear();
        _textureDatas.clear();
        _displayData = nullptr;
        _textureData = nullptr;
    }

    // ------------------------------------------------------------------ WorldClock

    void WorldClock::advanceTime(float passed_time)
    {
        // The scaled time is what the clock adds up and what the armatures receive: 0.1 at a time
        // scale of 2 counts as 0.2 for both.
        passed_time *= timeScale;
        time += passed_time;
        // A copy: an armature may leave the clock while it advances.
        std::vector<Armature*> armatures = _armatures;
        // The membership test comes before the pointer is followed, so an armature removed by an
        // earlier one in the loop is skipped. One added during the loop waits for the next
        // advance.
        for (Armature* armature : armatures)
            if (contains(armature))
                armature->advanceTime(passed_time);
    }

    void WorldClock::add(Armature* armature)
    {
        if (!contains(armature))
            _armatures.push_back(armature);
    }

    void WorldClock::remove(Armature* armature)
    {
        _armatures.erase(std::remove(_armatures.begin(), _armatures.end(), armature), _armatures.end());
    }

    bool WorldClock::contains(const Armature* armature) const
    {
        return std::find(_armatures.begin(), _armatures.end(), armature) != _armatures.end();
    }

    // ------------------------------------------------------------------ Armature

    void Armature::init(ArmatureData* armature_data, IArmatureProxy* proxy, void* display, DragonBones* dragon_bones)
    {
        _armatureData = armature_data;
        _proxy = proxy;
        _display = display;
        _dragonBones = dragon_bones;
        // The back pointer is set here because the animation reaches bones, slots and proxy
        // through its armature.
        _animation = BaseObject::borrowObject<Animation>();
        if (_animation)
            _animation->_armature = this;
        _disposed = false;
    }

    void Armature::addBone(Bone* bone)
    {
        _bones.push_back(bone);
    }

    void Armature::addSlot(Slot* slot)
    {
        _slots.push_back(slot);
    }

    Bone* Armature::getBone(const std::string& bone_name) const
    {
        for (Bone* bone : _bones)
            if (bone->getName() == bone_name)
                return bone;
        return nullptr;
    }

    Slot* Armature::getSlot(const std::string& slot_name) const
    {
        for (Slot* slot : _slots)
            if (slot->getName() == slot_name)
                return slot;
        return nullptr;
    }

    const std::string& Armature::getName() const
    {
        return _armatureData ? _armatureData->name : EMPTY_NAME;
    }

    // An empty name marks every bone. The name does not narrow the slots: with update_slot set,
    // all of them are marked.
    void Armature::invalidUpdate(const std::string& bone_name, bool update_slot)
    {
        for (Bone* bone : _bones)
            if (bone_name.empty() || bone->getName() == bone_name)
                bone->invalidUpdate();
        if (update_slot)
            for (Slot* slot : _slots)
                slot->_transformDirty = true;
    }

    // The animation goes first because it writes the poses and deforms that the bones and slots
    // then read.
    void Armature::advanceTime(float passed_time)
    {
        if (_disposed || !_armatureData)
            return;
        if (_animation)
            _animation->advanceTime(passed_time);
        Matrix root;
        if (_flipX)
            root.a = -1.0f;
        // With yDown set, an unflipped armature keeps its y axis and a flipped one is mirrored.
        // With yDown cleared it is the other way round.
        if (_flipY == DragonBones::yDown)
            root.d = -1.0f;
        for (Bone* bone : _bones)
            bone->update(root);
        for (Slot* slot : _slots)
            slot->update();
    }

    // Leaves the clock at once, but the object stays intact until the runtime object empties its
    // queue, so code still running on it in this advance can finish. Without a runtime object it
    // goes back immediately and must not be touched after the call. A repeated call does nothing.
    void Armature::dispose()
    {
        if (_disposed)
            return;
        _disposed = true;
        if (_dragonBones)
        {
            _dragonBones->getClock()->remove(this);
            _dragonBones->bufferObject(this);
        }
        else
        {
            returnToPool();
        }
    }

    void Armature::_onClear()
    {
        // The parts go back before the lists are emptied, since these lists are how the armature
        // reaches them. The proxy and the display are only forgotten, not released.
        for (Slot* slot : _slots)
            slot->returnToPool();
        for (Bone* bone : _bones)
            bone->returnToPool();
        if (_animation)
            _animation->returnToPool();
        _slots.clear();
        _bones.clear();
        _animation = nullptr;
        _armatureData = nullptr;
        _proxy = nullptr;
        _display = nullptr;
        _dragonBones = nullptr;
        _flipX = _flipY = false;
        _disposed = false;
    }

    // ------------------------------------------------------------------ DragonBones

    DragonBones::DragonBones(IEventDispatcher* event_manager) : _eventManager(event_manager)
    {
    }

    // Events still queued are released without being dispatched. Disposing of an armature takes it
    // off the clock before it is buffered, so it is found in one of the two lists below and not in
    // both.
    DragonBones::~DragonBones()
    {
        for (EventObject* event : _events)
            event->returnToPool();
        // A copy, because removing an armature changes the clock's own list during the loop.
        std::vector<Armature*> armatures = _clock.getArmatures();
        for (Armature* armature : armatures)
        {
            _clock.remove(armature);
            armature->returnToPool();
        }
        for (BaseObject* object : _objects)
            object->returnToPool();
    }

    void DragonBones::advanceTime(float passed_time)
    {
        // Swapped out first: a listener may queue new events or objects.
        std::vector<EventObject*> events;
        events.swap(_events);
        for (EventObject* event : events)
        {
            if (_eventManager)
                _eventManager->dispatchDBEvent(event->type, event);
            // The event is recycled right after its dispatch, so a listener must copy what it
            // wants to keep.
            event->returnToPool();
        }
        // Taken only after the dispatch, so an armature that a listener disposes of goes back in
        // this same advance, while an event it queues waits for the next one.
        std::vector<BaseObject*> objects;
        objects.swap(_objects);
        for (BaseObject* object : objects)
            object->returnToPool();
        _clock.advanceTime(passed_time);
    }

    void DragonBones::bufferEvent(EventObject* value)
    {
        _events.push_back(value);
    }

    void DragonBones::bufferObject(BaseObject* object)
    {
        // Buffering an object twice would return it to the pool twice.
        if (std::find(_objects.begin(), _objects.end(), object) == _objects.end())
            _objects.push_back(object);
    }
}
