#pragma once
// What the material ("materialc") and compute program ("computec") resource
// types share: decoding their descriptions, preload hints, acquiring the
// shader program and the sampler textures a description names, applying the
// description's constants and samplers.
#include <stdint.h>

#include <qesdk/gamesys/compute.h>
#include <qesdk/gamesys/material.h>
#include <qesdk/graphics/graphics.h>
#include <qesdk/render/material.h>
#include <qesdk/render/render_constants.h>
#include <qesdk/ylib/array.h>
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
        bool    (*m_ConstantUniformType)(void* owner, uint64_t name_hash, qeGraphics::Type* out_type);           // false: no such constant
        qeGraphics::HProgram (*m_Program)(void* owner);
        void    (*m_Delete)(qeRender::HRenderContext render_context, void* owner);
    };
    extern const DescriptionTarget MATERIAL_TARGET;
    extern const DescriptionTarget COMPUTE_TARGET;

    // The texture slots of a material or compute program resource record, by
    // texture unit; each texture held by one reference.
    struct TextureSlots
    {
        TextureResource** m_Textures;
        uint64_t*         m_TexturePaths;
        uint64_t*         m_SamplerNames;
        uint32_t*         m_TextureCount;
    };

    inline TextureSlots SlotsOf(MaterialResource* resource)
    {
        TextureSlots slots = { resource->m_Textures, resource->m_TexturePaths, resource->m_SamplerNames, &resource->m_TextureCount };
        return slots;
    }

    inline TextureSlots SlotsOf(ComputeProgramResource* resource)
    {
        TextureSlots slots = { resource->m_Textures, resource->m_TexturePaths, resource->m_SamplerNames, &resource->m_TextureCount };
        return slots;
    }

    // A constant as a script left it: its values and type, and the type of
    // the uniform it was set on (a later program may declare the name as
    // another type, for which the values were never meant).
    struct ScriptConstant
    {
        uint64_t          m_NameHash;
        qeGraphics::Type  m_UniformType;
        int32_t           m_Type;         // qeRender::ConstantType
        uint32_t          m_Count;
        qeVMath::Vector4* m_Values;       // owned
    };

    struct ScriptSampler
    {
        uint64_t        m_NameHash;
        SamplerSettings m_Settings;
    };

    // A texture reference whose sampler the program has no unit for now
    // (kept so that a later program that reads the sampler gets it back).
    struct ParkedTexture
    {
        TextureResource* m_Texture;
        uint64_t         m_TexturePath;
        uint64_t         m_SamplerName;
    };

    // What a material or compute program is given again when its shader
    // program is rebuilt in place, so that it draws as a fresh load of the
    // same description under the new program would, with what scripts set
    // since on top (see ReapplySettings). Owned by the resource record.
    struct ProgramSettings
    {
        qeResource::HFactory                                    m_Factory;
        void*                                                   m_Desc;              // the decoded description, freed with the record
        const qeYDF::Repeated<qeGameSystemYDF::MaterialConstant>* m_ConstantLists[2];  // in the order the description is applied
        uint32_t                                                m_ConstantListCount;
        const qeYDF::Repeated<qeGameSystemYDF::MaterialSampler>* m_Samplers;
        uint32_t                                                m_SamplerCount;      // at most 16
        qeArray<ScriptConstant>                                 m_ScriptConstants;   // by name, the last set
        qeArray<ScriptSampler>                                  m_ScriptSamplers;
        qeArray<ParkedTexture>                                  m_Parked;
    };

    // Takes the description; the lists point into it.
    ProgramSettings* NewProgramSettings(qeResource::HFactory factory, void* desc,
                                        const qeYDF::Repeated<qeGameSystemYDF::MaterialConstant>* first_constants,
                                        const qeYDF::Repeated<qeGameSystemYDF::MaterialConstant>* second_constants,
                                        const qeYDF::Repeated<qeGameSystemYDF::MaterialSampler>* samplers, uint32_t sampler_count);
    // Frees the description and releases the parked textures; null: nothing.
    void DeleteProgramSettings(ProgramSettings* settings);

    // What the "material" and "compute" modules set, kept for later
    // programs: the constant as it now stands in the owner, a sampler's settings.
    void RememberScriptConstant(ProgramSettings* settings, const DescriptionTarget& target, void* owner, uint64_t name_hash,
                                qeRender::HConstant constant);
    void RememberScriptSampler(ProgramSettings* settings, uint64_t name_hash, const SamplerSettings& sampler);

    // After the owner's program was rebuilt in place and reflected again:
    // the description's constants and samplers as a fresh load applies
    // them (samplers at consecutive units from 0), then each constant a
    // script set whose uniform is still of the type it was set on and each
    // sampler setting a script made; the texture slots as a fresh load
    // makes them, each sampler keeping the texture a script gave it (a
    // texture whose sampler has no unit now is parked; one the description
    // names that nothing holds any more is loaded again).
    void ReapplySettings(const DescriptionTarget& target, void* owner, ProgramSettings* settings, const TextureSlots& slots);

    // Takes the owner its record let go of, its program's reference, the
    // slots' textures and the settings out of the record (clearing the
    // slots and *settings) and releases them once no frame being drawn (the
    // render script may have made the owner current, a draw object may point
    // at it) can stand on them.
    void RetireProgramContents(qeResource::HFactory factory, qeRender::HRenderContext render_context, const DescriptionTarget& target,
                               void* owner, const TextureSlots& slots, ProgramSettings** settings);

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
    // the unit a sampler name is bound to in the owner, and sets the slot
    // count. A texture whose sampler is bound to no unit below 16, or whose
    // unit is already taken, has no slot to be released from later: it is
    // released here.
    void StoreAcquiredTextures(qeResource::HFactory factory, AcquiredResources* acquired, const DescriptionTarget& target,
                               void* owner, const TextureSlots& slots);
}
