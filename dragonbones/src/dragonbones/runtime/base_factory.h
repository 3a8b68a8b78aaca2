#pragma once
// The factory base: parses data and atlases, keeps them by name, and builds
// armatures from them through the adapter's three builders (atlas record,
// armature, slot). Clearing with disposal frees every data and atlas it
// holds; armatures built from them must be disposed of first.
#include <stddef.h>

#include <map>
#include <string>
#include <vector>

#include "dragonbones/runtime/armature.h"
#include "dragonbones/runtime/data.h"

namespace dragonBones
{
    struct BuildArmaturePackage
    {
        std::string      dataName;
        std::string      textureAtlasName;
        DragonBonesData* data = nullptr;
        ArmatureData*    armature = nullptr;
        SkinData*        skin = nullptr;
    };

    class BaseFactory
    {
    public:
        BaseFactory();
        virtual ~BaseFactory();

        // The data (registered under `name`, or its own name when empty), or null.
        // Data beginning with "DBDT" goes to the binary reader, anything else to the JSON one.
        DragonBonesData* parseDragonBonesData(const char* raw, size_t size, const std::string& name = "", float scale = 1.0f);
        // The atlas (registered under `name`, or its own name when empty), or null.
        TextureAtlasData* parseTextureAtlasData(const char* raw, size_t size, void* texture, const std::string& name = "",
                                                float scale = 1.0f);

        void addDragonBonesData(DragonBonesData* data, const std::string& name = "");     // replaces (and frees) another of the name
        void addTextureAtlasData(TextureAtlasData* data, const std::string& name = "");   // once per name
        DragonBonesData* getDragonBonesData(const std::string& name) const;
        const std::vector<TextureAtlasData*>* getTextureAtlasData(const std::string& name) const;
        void clear(bool dispose_data = true);

        // Null when the data, armature or skin is unknown. Empty names mean
        // any data, the data's own name for atlases, the default skin.
        Armature* buildArmature(const std::string& armature_name, const std::string& dragon_bones_name = "",
                                const std::string& skin_name = "", const std::string& texture_atlas_name = "");

        // Gives the armature's slots the skin's displays. Slots the skin does
        // not name keep theirs, or lose them all when `is_override`; slots in
        // `exclude` are left alone. False without an armature or skin.
        bool replaceSkin(Armature* armature, const SkinData* skin, bool is_override = false,
                         const std::vector<std::string>* exclude = nullptr);

        DragonBones* _dragonBones = nullptr;

    protected:
        virtual TextureAtlasData* _buildTextureAtlasData(TextureAtlasData* data, void* texture) const = 0;
        virtual Armature*         _buildArmature(const BuildArmaturePackage& package) const = 0;
        virtual Slot*             _buildSlot(const BuildArmaturePackage& package, const SlotData* slot_data, Armature* armature) const = 0;

    private:
        TextureData* _getTextureData(const std::string& atlas_name, const std::string& texture_name) const;

        std::map<std::string, DragonBonesData*>               _dragonBonesDataMap;
        std::map<std::string, std::vector<TextureAtlasData*>> _textureAtlasDataMap;

        BaseFactory(const BaseFactory&) = delete;
        BaseFactory& operator=(const BaseFactory&) = delete;
    };
}
