#pragma once
// The live side of the runtime: the runtime object with its world clock,
// armatures with their bones and slots, event objects, and the interfaces
// through which an adapter hears of events and draws slots.
//
// An advance of the runtime object first hands the events queued since the
// previous advance to the event manager, then returns the armatures disposed
// of since then to the pool, then advances the world clock, which updates
// each armature: bones take their global matrices parent first, then every
// slot whose display changed calls the adapter's display change, a mesh slot
// whose bones or deform may have moved calls the mesh update, and the slot's
// global matrix follows its bone.
//
// y-down: data is authored with y growing downward. While an armature's
// vertical flip equals the process-wide flag `DragonBones::yDown`, every
// global matrix is the y-down one mirrored in y, which puts the armature
// upright in a y-up space; the horizontal flip mirrors in x.
#include <string>
#include <vector>

#include "dragonbones/runtime/base_object.h"
#include "dragonbones/runtime/data.h"
#include "dragonbones/runtime/geom.h"

namespace dragonBones
{
    class Animation;
    class Armature;
    class Bone;
    class DragonBones;
    class Slot;

    class EventObject : public BaseObject
    {
        DRAGONBONES_CLASS_TYPE(EventObject)
    public:
        std::string type;
        std::string name;
        float       time = 0.0f;              // the animation state's time in seconds at the event
        Armature*   armature = nullptr;       // never followed: it may be gone by the dispatch
        // A frame event's user data, copied: the data may be freed before the dispatch.
        bool                     hasUserData = false;
        std::vector<int>         ints;
        std::vector<float>       floats;
        std::vector<std::string> strings;

    protected:
        void _onClear() override;
    };

    class IEventDispatcher
    {
    public:
        virtual ~IEventDispatcher() {}
        virtual bool hasDBEventListener(const std::string& type) const = 0;
        virtual void dispatchDBEvent(const std::string& type, EventObject* value) = 0;
    };

    class IArmatureProxy : public IEventDispatcher
    {
    public:
        virtual void       dbInit(Armature* armature) = 0;
        virtual void       dbClear() = 0;
        virtual void       dbUpdate() = 0;
        virtual void       dispose(bool dispose_proxy) = 0;
        virtual Armature*  getArmature() const = 0;
        virtual Animation* getAnimation() const = 0;
    };

    class Bone : public BaseObject
    {
        DRAGONBONES_CLASS_TYPE(Bone)
    public:
        void init(const BoneData* bone_data, Armature* armature);

        Transform       offset;               // script offset
        int             offsetMode = 1;       // 0 none, 1 added to the pose, 2 replacing it
        Transform       animationPose;        // what animations add to the setup pose
        Matrix          globalTransformMatrix;
        bool            _transformDirty = true;

        const BoneData* getBoneData() const { return _boneData; }
        const std::string& getName() const;
        Bone*           getParent() const { return _parent; }
        void            invalidUpdate() { _transformDirty = true; }

        // Recomputes the global matrix from the parent's (or the armature's root matrix).
        void update(const Matrix& root);

        const BoneData* _boneData = nullptr;
        Bone*           _parent = nullptr;
        Armature*       _armature = nullptr;

    protected:
        void _onClear() override;
    };

    struct DeformVertices
    {
        std::vector<float> vertices;          // offsets added to the mesh's positions (x, y per value pair)
        std::vector<Bone*> bones;             // the bones that weight the mesh, in the weight data's order
        bool               verticesDirty = false;
    };

    class Slot : public BaseObject
    {
    public:
        void init(const SlotData* slot_data, Armature* armature, void* raw_display, void* mesh_display);
        // The slot's displays from the skin and their texture regions (null where the atlas lacks one).
        void setDisplayDatas(const std::vector<DisplayData*>& displays, const std::vector<TextureData*>& textures);

        void        update();                 // called by the armature every advance, after the bones
        void        setVisible(bool value);
        bool        getVisible() const { return _visible; }
        void        setDisplayIndex(int value);
        int         getDisplayIndex() const { return _displayIndex; }
        void*       getDisplay() const { return _display; }
        const std::string& getName() const;
        const SlotData* getSlotData() const { return _slotData; }
        Armature*   getArmature() const { return _armature; }
        Bone*       getParent() const { return _parent; }
        const DisplayData* getDisplayData() const { return _displayData; }
        const TextureData* getTextureData() const { return _textureData; }
        const DisplayData* getDisplayDataAt(int index) const;   // null out of range
        const std::vector<DisplayData*>& getDisplayDatas() const { return _displayDatas; }
        // Whether the armature-space point lies on what the slot shows now.
        virtual bool containsPoint(float x, float y) const { (void)x; (void)y; return false; }
        bool _deformByAnimation = false;      // the animation wrote deformVertices last advance

        Transform        offset;              // script offset of the slot
        Matrix           globalTransformMatrix;
        DeformVertices   deformVertices;
        std::string      displayController;   // animations of another name leave the display alone
        bool             _displayDirty = true;
        bool             _transformDirty = true;

    protected:
        // The adapter's three operations.
        virtual void _onUpdateDisplay() = 0;  // the display (or its texture) changed
        virtual void _updateFrame() = 0;      // an image's quad
        virtual void _updateMesh() = 0;       // a mesh's vertices
        void _onClear() override;

        const SlotData*           _slotData = nullptr;
        Armature*                 _armature = nullptr;
        Bone*                     _parent = nullptr;
        bool                      _visible = true;
        int                       _displayIndex = -1;
        void*                     _rawDisplay = nullptr;
        void*                     _meshDisplay = nullptr;
        void*                     _display = nullptr;
        std::vector<DisplayData*> _displayDatas;
        std::vector<TextureData*> _textureDatas;
        const DisplayData*        _displayData = nullptr;
        const TextureData*        _textureData = nullptr;
    };

    class WorldClock
    {
    public:
        void advanceTime(float passed_time);
        void add(Armature* armature);         // once; the clock advances it from then on
        void remove(Armature* armature);
        bool contains(const Armature* armature) const;
        const std::vector<Armature*>& getArmatures() const { return _armatures; }

        float time = 0.0f;
        float timeScale = 1.0f;

    private:
        std::vector<Armature*> _armatures;
    };

    class Armature : public BaseObject
    {
        DRAGONBONES_CLASS_TYPE(Armature)
    public:
        void init(ArmatureData* armature_data, IArmatureProxy* proxy, void* display, DragonBones* dragon_bones);
        void advanceTime(float passed_time);
        void dispose();                       // back to the pool at the runtime object's next advance
        void invalidUpdate(const std::string& bone_name = "", bool update_slot = false);

        void addBone(Bone* bone);
        void addSlot(Slot* slot);
        const std::vector<Bone*>& getBones() const { return _bones; }
        const std::vector<Slot*>& getSlots() const { return _slots; }
        Bone* getBone(const std::string& bone_name) const;
        Slot* getSlot(const std::string& slot_name) const;
        const std::string& getName() const;
        const ArmatureData* getArmatureData() const { return _armatureData; }
        Animation*  getAnimation() const { return _animation; }
        IArmatureProxy* getProxy() const { return _proxy; }
        DragonBones* getDragonBones() const { return _dragonBones; }
        bool        isDisposed() const { return _disposed; }

        bool getFlipX() const { return _flipX; }
        bool getFlipY() const { return _flipY; }
        void setFlipX(bool value) { _flipX = value; }
        void setFlipY(bool value) { _flipY = value; }

    protected:
        void _onClear() override;

    private:
        ArmatureData*      _armatureData = nullptr;
        IArmatureProxy*    _proxy = nullptr;
        void*              _display = nullptr;
        DragonBones*       _dragonBones = nullptr;
        Animation*         _animation = nullptr;
        std::vector<Bone*> _bones;
        std::vector<Slot*> _slots;
        bool               _flipX = false;
        bool               _flipY = false;
        bool               _disposed = false;
    };

    class DragonBones
    {
    public:
        static bool yDown;                    // starts set; see the header comment

        explicit DragonBones(IEventDispatcher* event_manager);
        ~DragonBones();                       // returns every armature still held to the pool

        void advanceTime(float passed_time);
        void bufferEvent(EventObject* value); // dispatched at the next advance
        void bufferObject(BaseObject* object); // returned to the pool at the next advance
        WorldClock* getClock() { return &_clock; }
        IEventDispatcher* getEventManager() const { return _eventManager; }

    private:
        IEventDispatcher*         _eventManager;
        WorldClock                _clock;
        std::vector<EventObject*> _events;
        std::vector<BaseObject*>  _objects;

        DragonBones(const DragonBones&) = delete;
        DragonBones& operator=(const DragonBones&) = delete;
    };
}
