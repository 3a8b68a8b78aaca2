#pragma once
// What the material ("materialc") and compute program ("computec") resource
// types share: decoding their descriptions, preload hints, acquiring the
// shader program and the sampler textures a description names, applying the
// description's constants and samplers.
#include <stdint.h>

#include <qesdk/gamesys/material.h>
#include <qesdk/graphics/graphics.h>
#include <qesdk/render/render_constants.h>
#include <qesdk/resource/preloader.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ydf/ydf.h>

#include <material_ydf.h>

#include "res_type_private.h"

namespace qeGameSystem
{
    // The references a description's resources take, indexed by the
    // description's sampler order (not yet by texture unit). Every non-null
    // pointer holds one reference.
    struct AcquiredResources
    {
        qeGraphics::HProgram m_Program;
        TextureResource*     m_Textures[MAX_MATERIAL_TEXTURE_COUNT];
        uint64_t             m_TexturePaths[MAX_MATERIAL_TEXTURE_COUNT];
        uint64_t             m_SamplerNames[MAX_MATERIAL_TEXTURE_COUNT];
        uint32_t             m_SamplerCount;   // samplers taken from the description (at most 16)
    };

    // Decodes file bytes as a message of type T; false (nothing allocated) when they do not decode.
    template <typename T>
    bool DecodeDescription(const void* buffer, uint32_t size, T** out_desc)
    {
        *out_desc = 0;
        static const uint8_t empty = 0;
        if (!buffer && size > 0)
            return false;
        if (qeYDF::LoadMessage(buffer ? buffer : &empty, size, out_desc) != qeYDF::RESULT_OK)
        {
            *out_desc = 0;
            return false;
        }
        return true;
    }

    // Hints the program and every sampler texture a description names.
    void HintDescriptionResources(qeResource::PreloadHintInfo* hint_info, const char* program_path,
                                  const qeYDF::Repeated<qeGameSystemYDF::MaterialSampler>& samplers);

    // Gets the program (which must be an "spc") and, for the first 16
    // samplers, their name hashes and their textures (which must be
    // "texturec"). More than 16 samplers log an error naming `kind` and
    // `filename`; the rest are ignored. The first failure releases everything
    // got so far, logs it and is returned.
    qeResource::Result AcquireResources(qeResource::HFactory factory, const char* kind, const char* filename,
                                        const char* program_path,
                                        const qeYDF::Repeated<qeGameSystemYDF::MaterialSampler>& samplers,
                                        AcquiredResources* out);
    // Releases every reference the record holds and clears it.
    void ReleaseAcquired(qeResource::HFactory factory, AcquiredResources* acquired);

    // The name hash a sampler is known by: its name_hash, or the hash of its
    // name when the description leaves name_hash out.
    uint64_t SamplerNameHash(const qeGameSystemYDF::MaterialSampler& sampler);

    // A sampler's settings as the graphics device's.
    struct SamplerSettings
    {
        qeGraphics::TextureWrap   m_WrapU;
        qeGraphics::TextureWrap   m_WrapV;
        qeGraphics::TextureWrap   m_WrapW;
        qeGraphics::TextureFilter m_MinFilter;
        qeGraphics::TextureFilter m_MagFilter;
        float                     m_MaxAnisotropy;
    };

    // How the shared code reaches the object a description is made into (a
    // render material or a compute program), passed as `owner`.
    struct DescriptionTarget
    {
        bool    (*m_HasConstant)(void* owner, uint64_t name_hash);
        void    (*m_SetConstantType)(void* owner, uint64_t name_hash, qeRender::ConstantType type);
        void    (*m_SetConstant)(void* owner, uint64_t name_hash, const qeVMath::Vector4* values, uint32_t count);
        bool    (*m_SetSampler)(void* owner, uint64_t name_hash, uint32_t unit, const SamplerSettings& settings); // false: name unused
        int32_t (*m_FindSamplerUnit)(void* owner, uint64_t name_hash);                                          // -1 for none
    };

    // Gives the owner's constant of that name the description's type (when
    // it is a known one) and values. False, with nothing set, when the owner
    // has no such constant: the caller warns in its own words.
    bool ApplyConstant(const DescriptionTarget& target, void* owner, const qeGameSystemYDF::MaterialConstant& constant);

    // Binds the sampler's own name, then each name it also serves, to
    // consecutive units from *unit (advanced past the names the owner uses).
    // False when the owner uses none of them: the caller warns.
    bool ApplySampler(const DescriptionTarget& target, void* owner, const qeGameSystemYDF::MaterialSampler& sampler,
                      uint32_t* unit);

    // Moves the acquired textures into the slots of a record by texture unit,
    // the unit a sampler name is bound to in the owner. A texture whose
    // sampler is bound to no unit below 16, or whose unit is already taken,
    // has no slot to be released from later: it is released here. Returns the
    // number of slot entries made.
    uint32_t StoreAcquiredTextures(qeResource::HFactory factory, AcquiredResources* acquired, const DescriptionTarget& target,
                                   void* owner, TextureResource** textures, uint64_t* texture_paths, uint64_t* sampler_names);
    // Releases the textures of a record's slots and clears the slots.
    void ReleaseSlotTextures(qeResource::HFactory factory, TextureResource** textures, uint64_t* texture_paths,
                             uint64_t* sampler_names, uint32_t* texture_count);
}
