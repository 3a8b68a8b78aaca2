/*
 * Keeps parsed skeleton data and texture atlases under names, and builds armatures from them.
 * Parsing registers its result, so data and atlases have to be added before an armature that uses
 * them is built. Building picks the armature data and skin, creates the bones and then the slots,
 * and pairs each display with a texture region found by its path. Making atlases, armatures and
 * slots is left to the _build methods, while the registry and the order of assembly are kept here.
 * Data in the maps belongs to the factory until it is cleared.
 */
#include "dragonbones/runtime/base_factory.h"

#include <algorithm>

#include <qesdk/ylib/log.h>

#include "dragonbones/runtime/data_parser.h"

namespace dragonBones
{
    BaseFactory::BaseFactory()
    {
    }

    BaseFactory::~BaseFactory()
    {
        clear(true);
    }

    // The bytes themselves decide between the binary and the JSON parser. Refused data is logged
    // and returns null, leaving the registry as it was.
    DragonBonesData* BaseFactory::parseDragonBonesData(const char* raw, size_t size, const std::string& name, float scale)
    {
        std::string error;
        DragonBonesData* data = isBinaryData(raw, size) ? parseBinaryDragonBonesData(raw, size, scale, &error)
                                                        : parseJSONDragonBonesData(raw, size, scale, &error);
        if (!data)
        {
            qeLogWarning("DragonBones data refused: %s", error.c_str());
            return nullptr;
        }
        addDragonBonesData(data, name);
        return data;
    }

    TextureAtlasData* BaseFactory::parseTextureAtlasData(const char* raw, size_t size, void* texture, const std::string& name,
                                                         float scale)
    {
        // The first call, without an atlas, asks for a new empty one to parse into. The second
        // call below hands the filled atlas back together with its texture.
        TextureAtlasData* atlas = _buildTextureAtlasData(nullptr, nullptr);
        if (!atlas)
            return nullptr;
        std::string error;
        if (!parseJSONTextureAtlasData(raw, size, atlas, scale, &error))
        {
            qeLogWarning("Texture atlas data refused: %s", error.c_str());
            // Not registered yet, so nobody else would release it.
            atlas->returnToPool();
            return nullptr;
        }
        _buildTextureAtlasData(atlas, texture);
        addTextureAtlasData(atlas, name);
        return atlas;
    }

    // An empty name falls back to the name inside the data. Data already held under that name goes
    // back to the pool, so no armature built from it may still be in use. Adding the same object
    // again under its name changes nothing.
    void BaseFactory::addDragonBonesData(DragonBonesData* data, const std::string& name)
    {
        const std::string& key = name.empty() ? data->name : name;
        // A reference into the map: a new name starts out as null and is filled below.
        DragonBonesData*& slot = _dragonBonesDataMap[key];
        if (slot && slot != data)
            slot->returnToPool();
        slot = data;
    }

    void BaseFactory::addTextureAtlasData(TextureAtlasData* data, const std::string& name)
    {
        // One name can hold several atlases. Their order here is the order in which textures are
        // searched for.
        std::vector<TextureAtlasData*>& list = _textureAtlasDataMap[name.empty() ? data->name : name];
        if (std::find(list.begin(), list.end(), data) == list.end())
            list.push_back(data);
    }

    DragonBonesData* BaseFactory::getDragonBonesData(const std::string& name) const
    {
        std::map<std::string, DragonBonesData*>::const_iterator it = _dragonBonesDataMap.find(name);
        return it == _dragonBonesDataMap.end() ? nullptr : it->second;
    }

    // Points to the factory's own list, not a copy. It sees atlases added later and is gone once
    // the factory is cleared.
    const std::vector<TextureAtlasData*>* BaseFactory::getTextureAtlasData(const std::string& name) const
    {
        std::map<std::string, std::vector<TextureAtlasData*>>::const_iterator it = _textureAtlasDataMap.find(name);
        return it == _textureAtlasDataMap.end() ? nullptr : &it->second;
    }

    // With dispose_data false the factory merely forgets its data, and whoever still holds the
    // pointers has to release them.
    void BaseFactory::clear(bool dispose_data)
    {
        if (dispose_data)
        {
            for (std::map<std::string, DragonBonesData*>::value_type& entry : _dragonBonesDataMap)
                entry.second->returnToPool();
            // One atlas may stand under several names: free each once.
            std::vector<TextureAtlasData*> atlases;
            for (std::map<std::string, std::vector<TextureAtlasData*>>::value_type& entry : _textureAtlasDataMap)
                for (TextureAtlasData* atlas : entry.second)
                    if (std::find(atlases.begin(), atlases.end(), atlas) == atlases.end())
                        atlases.push_back(atlas);
            for (TextureAtlasData* atlas : atlases)
                atlas->returnToPool();
        }
        _dragonBonesDataMap.clear();
        _textureAtlasDataMap.clear();
    }

    // A region "head" missing from the atlases called "hero" is still found in one called
    // "common". Among the other atlases the map's name order decides, so a region name used in
    // several of them gives the first match. Null if none has it.
    TextureData* BaseFactory::_getTextureData(const std::string& atlas_name, const std::string& texture_name) const
    {
        // The named atlases first, then any other.
        const std::vector<TextureAtlasData*>* named = getTextureAtlasData(atlas_name);
        if (named)
            for (TextureAtlasData* atlas : *named)
                if (TextureData* texture = atlas->getTexture(texture_name))
                    return texture;
        for (const std::map<std::string, std::vector<TextureAtlasData*>>::value_type& entry : _textureAtlasDataMap)
            for (TextureAtlasData* atlas : entry.second)
                if (TextureData* texture = atlas->getTexture(texture_name))
                    return texture;
        return nullptr;
    }

    // Changes the displays of an existing armature, slot by slot, and keeps each slot's display
    // index. The change shows at the slot's next update. True means the arguments were usable,
    // even if no slot was affected.
    bool BaseFactory::replaceSkin(Armature* armature, const SkinData* skin, bool is_override, const std::vector<std::string>* exclude)
    {
        if (!armature || !skin)
            return false;
        const ArmatureData* armature_data = armature->getArmatureData();
        // The name comes from the data, not from the atlas name given when the armature was built.
        // Atlases under a different name are still reached through the wider search in
        // _getTextureData.
        const std::string atlas_name = armature_data && armature_data->parent ? armature_data->parent->name : std::string();
        for (Slot* slot : armature->getSlots())
        {
            if (exclude && std::find(exclude->begin(), exclude->end(), slot->getName()) != exclude->end())
                continue;
            const std::vector<DisplayData*>* displays = skin->getDisplays(slot->getName());
            if (!displays)
            {
                // A slot the skin does not mention keeps its displays, unless the skin is to
                // override everything, in which case the slot is emptied.
                if (is_override)
                    slot->setDisplayDatas(std::vector<DisplayData*>(), std::vector<TextureData*>());
                continue;
            }
            std::vector<TextureData*> textures;
            // A null display still adds a null texture, so that both lists keep the same
            // positions.
            for (DisplayData* display : *displays)
                textures.push_back(display ? _getTextureData(atlas_name, display->path) : nullptr);
            slot->setDisplayDatas(*displays, textures);
        }
        return true;
    }

    Armature* BaseFactory::buildArmature(const std::string& armature_name, const std::string& dragon_bones_name,
                                         const std::string& skin_name, const std::string& texture_atlas_name)
    {
        BuildArmaturePackage package;
        if (!dragon_bones_name.empty())
        {
            package.data = getDragonBonesData(dragon_bones_name);
            package.armature = package.data ? package.data->getArmature(armature_name) : nullptr;
        }
        else
        {
            // Without a data name, the first entry in name order that has the armature wins: with
            // "a" and "b" both holding it, "a" is used.
            for (const std::map<std::string, DragonBonesData*>::value_type& entry : _dragonBonesDataMap)
            {
                if (ArmatureData* armature = entry.second->getArmature(armature_name))
                {
                    package.data = entry.second;
                    package.armature = armature;
                    break;
                }
            }
        }
        if (!package.armature)
            return nullptr;
        package.dataName = package.data->name;
        package.textureAtlasName = texture_atlas_name.empty() ? package.data->name : texture_atlas_name;
        package.skin = package.armature->getSkin(skin_name);
        // A skin asked for by name must exist. With an empty name the build goes on even if no
        // skin is found, and the slots then start without displays.
        if (!package.skin && !skin_name.empty())
            return nullptr;

        Armature* armature = _buildArmature(package);
        if (!armature)
            return nullptr;
        // Relies on sortedBones listing parents before their children, because each bone looks up
        // its parent among those already added.
        for (BoneData* bone_data : package.armature->sortedBones)
        {
            Bone* bone = BaseObject::borrowObject<Bone>();
            if (!bone)
            {
                // Clearing the armature also returns the bones and slots added so far, so a build
                // that fails halfway leaves nothing behind.
                armature->returnToPool();
                return nullptr;
            }
            armature->addBone(bone);
            bone->init(bone_data, armature);
        }
        // Slots come after all bones, as each finds its parent bone by index. The order they are
        // added in is also the order they are updated in.
        for (SlotData* slot_data : package.armature->sortedSlots)
        {
            Slot* slot = _buildSlot(package, slot_data, armature);
            if (!slot)
            {
                armature->returnToPool();
                return nullptr;
            }
            armature->addSlot(slot);
            std::vector<DisplayData*> displays;
            const std::vector<DisplayData*>* skin_displays = package.skin ? package.skin->getDisplays(slot_data->name) : nullptr;
            if (skin_displays)
                displays = *skin_displays;
            std::vector<TextureData*> textures;
            for (DisplayData* display : displays)
                textures.push_back(display ? _getTextureData(package.textureAtlasName, display->path) : nullptr);
            slot->setDisplayDatas(displays, textures);
        }
        // Marks everything, so that the first advance starts from a full update.
        armature->invalidUpdate("", true);
        return armature;
    }
}
