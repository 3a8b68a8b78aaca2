#pragma once
// The readers of DragonBones data and texture atlases. JSON data is read as
// the subset the runtime draws: armatures with bones, slots, skins and
// image and mesh displays, animation names. Anything malformed refuses the
// whole input, with the cause in *error; keys not read are ignored. The
// binary form (data beginning with "DBDT") is recognised and refused.
#include <stddef.h>

#include <string>

namespace dragonBones
{
    class DragonBonesData;
    class TextureAtlasData;

    bool isBinaryData(const char* raw, size_t size);      // begins with "DBDT"

    // A new DragonBonesData (dispose with returnToPool), or null with the cause in *error.
    DragonBonesData* parseJSONDragonBonesData(const char* raw, size_t size, float scale, std::string* error);
    DragonBonesData* parseBinaryDragonBonesData(const char* raw, size_t size, float scale, std::string* error);

    // Fills `atlas` (name, size, regions); false with the cause in *error.
    bool parseJSONTextureAtlasData(const char* raw, size_t size, TextureAtlasData* atlas, float scale, std::string* error);
}
