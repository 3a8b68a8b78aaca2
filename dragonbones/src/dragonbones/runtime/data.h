#pragma once
// What the data parser makes of DragonBones data and texture atlases. All
// records are pooled; clearing a record returns the records it owns, so
// disposing of a DragonBonesData or TextureAtlasData frees the whole tree.
//
// Meshes live in their DragonBonesData's two tables. For a mesh at integer
// offset o: intArray[o] = vertex count n, [o+1] = triangle count t,
// [o+2] = float offset f (read as unsigned 16 bits), [o+3] unused,
// [o+4 ...] = the 3t vertex indices. floatArray[f + 2i, f + 2i + 1] is the
// position of vertex i, floatArray[f + 2n + 2i, ...] its (u, v) within the
// texture region. Weights at integer offset w: intArray[w] = number of
// (vertex, bone) pairs, [w+1] = float offset g (unsigned 16 bits),
// [w+2 ... w+2+B) = the B armature bone indices of the mesh's bone list,
// then per vertex a count k and k indices into that bone list; floats from g
// hold (weight, x, y) per pair, x and y in the bone's own space.
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "dragonbones/runtime/base_object.h"
#include "dragonbones/runtime/geom.h"

namespace dragonBones
{
    class DragonBonesData;
    class TextureAtlasData;

    enum class DisplayType
    {
        Image = 0,
        Armature = 1,
        Mesh = 2,
        BoundingBox = 3,
    };

    class TextureData : public BaseObject
    {
    public:
        std::string       name;
        Rectangle         region;             // atlas pixels
        bool              rotated = false;
        TextureAtlasData* parent = nullptr;

    protected:
        void _onClear() override;
    };

    class TextureAtlasData : public BaseObject
    {
    public:
        std::string                         name;
        std::string                         imagePath;
        unsigned                            width = 0, height = 0;   // atlas pixels
        float                               scale = 1.0f;
        std::map<std::string, TextureData*> textures;

        virtual TextureData* createTexture() const = 0;    // a pooled texture record of the adapter's class
        void                 addTexture(TextureData* texture); // replaces (and frees) one of the same name
        TextureData*         getTexture(const std::string& texture_name) const;

    protected:
        void _onClear() override;
    };

    class BoneData : public BaseObject
    {
        DRAGONBONES_CLASS_TYPE(BoneData)
    public:
        std::string name;
        float       length = 0.0f;
        Transform   transform;                // relative to the parent, y down
        BoneData*   parent = nullptr;
        unsigned    index = 0;                // position in the armature's bone list

    protected:
        void _onClear() override;
    };

    class SlotData : public BaseObject
    {
        DRAGONBONES_CLASS_TYPE(SlotData)
    public:
        std::string name;
        int         displayIndex = 0;         // -1: no display
        BoneData*   parent = nullptr;
        unsigned    index = 0;                // draw order

    protected:
        void _onClear() override;
    };

    struct WeightData
    {
        unsigned               count = 0;     // (vertex, bone) pairs
        unsigned               offset = 0;    // into intArray
        std::vector<BoneData*> bones;         // the mesh's bone list
    };

    class DisplayData : public BaseObject
    {
    public:
        DisplayType type = DisplayType::Image;
        std::string name;
        std::string path;                     // the atlas region's name
        Transform   transform;                // relative to the slot

    protected:
        void _onClear() override;
    };

    class ImageDisplayData : public DisplayData
    {
        DRAGONBONES_CLASS_TYPE(ImageDisplayData)
    protected:
        void _onClear() override;
    };

    class MeshDisplayData : public DisplayData
    {
        DRAGONBONES_CLASS_TYPE(MeshDisplayData)
    public:
        MeshDisplayData() { type = DisplayType::Mesh; }
        DragonBonesData* data = nullptr;      // the tables the mesh lives in
        unsigned         offset = 0;          // into intArray
        WeightData*      weight = nullptr;    // null for an unweighted mesh

    protected:
        void _onClear() override;
    };

    class SkinData : public BaseObject
    {
        DRAGONBONES_CLASS_TYPE(SkinData)
    public:
        std::string                                       name;
        std::map<std::string, std::vector<DisplayData*>> displays;   // slot name -> displays (null for kinds not read)

        const std::vector<DisplayData*>* getDisplays(const std::string& slot_name) const;

    protected:
        void _onClear() override;
    };

    // One keyframe of a timeline; `position` and `duration` count the
    // armature's frames. A tweened frame moves linearly towards the next
    // frame's values, any other holds its own until the next frame.
    struct TimelineFrame
    {
        unsigned           position = 0;
        unsigned           duration = 0;
        bool               tween = false;
        std::vector<float> values;            // the same count in every frame of a timeline
    };

    struct EventData
    {
        std::string              name;
        bool                     hasUserData = false;   // any of the three lists was given
        std::vector<int>         ints;
        std::vector<float>       floats;
        std::vector<std::string> strings;
    };

    struct EventFrame
    {
        unsigned               position = 0;  // frames
        std::vector<EventData> events;
    };

    // Values are added to the setup transform (translation, rotation in
    // radians) or multiply it (scale); positions are already scaled.
    struct BoneTimeline
    {
        unsigned                   bone = 0;  // index in the armature's bone list
        std::vector<TimelineFrame> translate; // x, y
        std::vector<TimelineFrame> rotate;    // rotation
        std::vector<TimelineFrame> scale;     // x, y
    };

    struct SlotTimeline
    {
        unsigned                   slot = 0;  // index in the draw order
        std::vector<TimelineFrame> display;   // display index
    };

    // Offsets of a mesh's vertex floats (per (vertex, bone) pair for a
    // weighted mesh), `count` values in every frame.
    struct DeformTimeline
    {
        unsigned                   slot = 0;
        const MeshDisplayData*     mesh = nullptr;
        unsigned                   count = 0;
        std::vector<TimelineFrame> frames;
    };

    struct AnimationData
    {
        std::string                 name;
        unsigned                    duration = 0;    // frames
        unsigned                    playTimes = 1;   // 0: forever
        std::vector<EventFrame>     events;
        std::vector<BoneTimeline>   bones;
        std::vector<SlotTimeline>   slots;
        std::vector<DeformTimeline> deforms;
    };

    class ArmatureData : public BaseObject
    {
        DRAGONBONES_CLASS_TYPE(ArmatureData)
    public:
        std::string                      name;
        unsigned                         frameRate = 0;
        float                            scale = 1.0f;
        Rectangle                        aabb;
        std::vector<BoneData*>           sortedBones;    // parents before children
        std::vector<SlotData*>           sortedSlots;    // draw order
        std::map<std::string, SkinData*> skins;
        SkinData*                        defaultSkin = nullptr;
        std::vector<std::string>         animationNames;
        std::vector<AnimationData>       animations;     // in the order of animationNames
        DragonBonesData*                 parent = nullptr;

        BoneData* getBone(const std::string& bone_name) const;
        SlotData* getSlot(const std::string& slot_name) const;
        SkinData* getSkin(const std::string& skin_name) const;  // "" and "default": the default skin
        const AnimationData* getAnimation(const std::string& animation_name) const;
        unsigned  getFrameRate() const;       // its own, else the data's, never 0

    protected:
        void _onClear() override;
    };

    class DragonBonesData : public BaseObject
    {
        DRAGONBONES_CLASS_TYPE(DragonBonesData)
    public:
        std::string                          name;
        unsigned                             frameRate = 24;
        std::vector<std::string>             armatureNames;
        std::map<std::string, ArmatureData*> armatures;
        std::vector<int16_t>                 intArray;
        std::vector<float>                   floatArray;

        ArmatureData* getArmature(const std::string& armature_name) const;

    protected:
        void _onClear() override;
    };
}
