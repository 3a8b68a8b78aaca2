/*
 * Implements the lookups in the parsed records and the clearing that takes the record tree apart.
 * Returning a DragonBonesData to the pool clears it, which returns its armatures, and these in
 * turn return their bones, slots and skins, and skins their displays. Links that point back up or
 * sideways, such as `parent`, are only set to null, so each record goes back once, through its
 * owner.
 */
#include "dragonbones/runtime/data.h"

namespace dragonBones
{
    void TextureData::_onClear()
    {
        name.clear();
        region = Rectangle();
        rotated = false;
        parent = nullptr;
    }

    void TextureAtlasData::addTexture(TextureData* texture)
    {
        texture->parent = this;
        TextureData*& slot = textures[texture->name];
        // Adding the same record a second time must not pool it while the map still points to it,
        // so only a different record of that name is returned.
        if (slot && slot != texture)
            slot->returnToPool();
        slot = texture;
    }

    TextureData* TextureAtlasData::getTexture(const std::string& texture_name) const
    {
        std::map<std::string, TextureData*>::const_iterator it = textures.find(texture_name);
        return it == textures.end() ? nullptr : it->second;
    }

    void TextureAtlasData::_onClear()
    {
        // The atlas owns its textures, so pointers to them must not be used after this.
        for (std::map<std::string, TextureData*>::value_type& entry : textures)
            entry.second->returnToPool();
        textures.clear();
        name.clear();
        imagePath.clear();
        width = height = 0;
        scale = 1.0f;
    }

    void BoneData::_onClear()
    {
        name.clear();
        length = 0.0f;
        transform = Transform();
        parent = nullptr;
        index = 0;
    }

    void SlotData::_onClear()
    {
        name.clear();
        displayIndex = 0;
        parent = nullptr;
        index = 0;
    }

    void DisplayData::_onClear()
    {
        type = DisplayType::Image;
        name.clear();
        path.clear();
        transform = Transform();
    }

    void ImageDisplayData::_onClear()
    {
        DisplayData::_onClear();
    }

    void MeshDisplayData::_onClear()
    {
        DisplayData::_onClear();
        // The base class has just set the type to Image; a reused mesh record must report Mesh
        // again, because ParseDisplay and the deform lookup go by this field.
        type = DisplayType::Mesh;
        data = nullptr;
        offset = 0;
        // The weight record is owned and not pooled, hence the delete. The bones it lists belong
        // to the armature.
        delete weight;
        weight = nullptr;
    }

    const std::vector<DisplayData*>* SkinData::getDisplays(const std::string& slot_name) const
    {
        std::map<std::string, std::vector<DisplayData*>>::const_iterator it = displays.find(slot_name);
        return it == displays.end() ? nullptr : &it->second;
    }

    void SkinData::_onClear()
    {
        // Entries may be null, standing for display kinds that are not read.
        for (std::map<std::string, std::vector<DisplayData*>>::value_type& entry : displays)
            for (DisplayData* display : entry.second)
                if (display)
                    display->returnToPool();
        displays.clear();
        name.clear();
    }

    BoneData* ArmatureData::getBone(const std::string& bone_name) const
    {
        for (BoneData* bone : sortedBones)
            if (bone->name == bone_name)
                return bone;
        return nullptr;
    }

    SlotData* ArmatureData::getSlot(const std::string& slot_name) const
    {
        for (SlotData* slot : sortedSlots)
            if (slot->name == slot_name)
                return slot;
        return nullptr;
    }

    SkinData* ArmatureData::getSkin(const std::string& skin_name) const
    {
        // The default skin need not be called "default": the parser takes the first skin when none
        // has that name.
        if (skin_name.empty() || skin_name == "default")
            return defaultSkin;
        std::map<std::string, SkinData*>::const_iterator it = skins.find(skin_name);
        return it == skins.end() ? nullptr : it->second;
    }

    const AnimationData* ArmatureData::getAnimation(const std::string& animation_name) const
    {
        // The result points into the vector, so it is valid only until `animations` is changed or
        // cleared.
        for (const AnimationData& animation : animations)
            if (animation.name == animation_name)
                return &animation;
        return nullptr;
    }

    unsigned ArmatureData::getFrameRate() const
    {
        if (frameRate)
            return frameRate;
        // An own rate of 0 with a data rate of 30 gives 30; with both 0, or no parent, it gives
        // 24.
        return parent && parent->frameRate ? parent->frameRate : 24;
    }

    void ArmatureData::_onClear()
    {
        for (BoneData* bone : sortedBones)
            bone->returnToPool();
        for (SlotData* slot : sortedSlots)
            slot->returnToPool();
        for (std::map<std::string, SkinData*>::value_type& entry : skins)
            entry.second->returnToPool();
        sortedBones.clear();
        sortedSlots.clear();
        skins.clear();
        // This is a second pointer to one of the skins returned above, so it is dropped without
        // being returned again.
        defaultSkin = nullptr;
        animationNames.clear();
        animations.clear();
        name.clear();
        frameRate = 0;
        scale = 1.0f;
        aabb = Rectangle();
        parent = nullptr;
    }

    ArmatureData* DragonBonesData::getArmature(const std::string& armature_name) const
    {
        std::map<std::string, ArmatureData*>::const_iterator it = armatures.find(armature_name);
        return it == armatures.end() ? nullptr : it->second;
    }

    void DragonBonesData::_onClear()
    {
        for (std::map<std::string, ArmatureData*>::value_type& entry : armatures)
            entry.second->returnToPool();
        armatures.clear();
        armatureNames.clear();
        intArray.clear();
        floatArray.clear();
        name.clear();
        frameRate = 24;
    }
}
