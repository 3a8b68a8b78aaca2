// Material resources ("materialc"). A description names a shader program
// resource and the textures of its samplers; the material is reflected from
// the program and then given the description's settings.
//
// References: the record holds one reference to the program (the material
// never owns it) and one per texture slot. A texture whose sampler ends up
// bound to no unit of the material gets no slot, so it is released at once
// (after a program rebuilt in place: kept aside, parked, for a later program
// that reads the sampler). A reload takes the new description's references first, then
// builds the new material, and only then lets go of the old one: resources
// both versions use stay loaded, and a reload that fails anywhere leaves
// the old material, textures and program in the record untouched. What is
// let go of waits for the draw of a frame in progress (RetireAfterFrame).
//
// A program rebuilt in place (its own reload or replacement) keeps its
// handle: the material reflects its uniforms again and gives them what a
// fresh load of its description would, then what scripts set since where
// the uniform is still of the type it was set on. For that the record keeps
// the description (ProgramSettings).
#include <qesdk/gamesys/material.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include <graphics_ydf.h>
#include <material_ydf.h>

#include <qesdk/graphics/graphics_vertices.h>
#include <qesdk/render/material.h>
#include <qesdk/render/render_constants.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ydf/ydf.h>

#include "res_material_private.h"

namespace qeGameSystem
{
    // ------------------------------------------------------------------ shared with "computec"

    uint64_t SamplerNameHash(const qeGameSystemYDF::MaterialSampler& sampler)
    {
        // A hash stored in the file takes precedence over the name, even when both are present.
        if (sampler.m_NameHash != 0)
            return sampler.m_NameHash;
        // 0 stands for a sampler without a name. StoreAcquiredTextures and SlotTextures test for
        // it and give such a sampler no unit.
        return sampler.m_Name && sampler.m_Name[0] ? qeHashString64(sampler.m_Name) : 0;
    }

    // Anything but the two named modes, unknown numbers included, wraps by repeating.
    static qeGraphics::TextureWrap SamplerWrap(int32_t wrap)
    {
        switch (wrap)
        {
        case qeGameSystemYDF::WRAP_MODE_MIRRORED_REPEAT: return qeGraphics::TEXTURE_WRAP_MIRRORED_REPEAT;
        case qeGameSystemYDF::WRAP_MODE_CLAMP_TO_EDGE:   return qeGraphics::TEXTURE_WRAP_CLAMP_TO_EDGE;
        default:                                         return qeGraphics::TEXTURE_WRAP_REPEAT;
        }
    }

    // Minification can name a mipmap mode as well. An unknown number gives the default filter
    // instead of failing the load.
    static qeGraphics::TextureFilter SamplerMinFilter(int32_t filter)
    {
        switch (filter)
        {
        case qeGameSystemYDF::FILTER_MODE_MIN_NEAREST:                return qeGraphics::TEXTURE_FILTER_NEAREST;
        case qeGameSystemYDF::FILTER_MODE_MIN_LINEAR:                 return qeGraphics::TEXTURE_FILTER_LINEAR;
        case qeGameSystemYDF::FILTER_MODE_MIN_NEAREST_MIPMAP_NEAREST: return qeGraphics::TEXTURE_FILTER_NEAREST_MIPMAP_NEAREST;
        case qeGameSystemYDF::FILTER_MODE_MIN_NEAREST_MIPMAP_LINEAR:  return qeGraphics::TEXTURE_FILTER_NEAREST_MIPMAP_LINEAR;
        case qeGameSystemYDF::FILTER_MODE_MIN_LINEAR_MIPMAP_NEAREST:  return qeGraphics::TEXTURE_FILTER_LINEAR_MIPMAP_NEAREST;
        case qeGameSystemYDF::FILTER_MODE_MIN_LINEAR_MIPMAP_LINEAR:   return qeGraphics::TEXTURE_FILTER_LINEAR_MIPMAP_LINEAR;
        default:                                                      return qeGraphics::TEXTURE_FILTER_DEFAULT;
        }
    }

    // Magnification knows just nearest and linear; a mipmap mode or an unknown number here becomes
    // the default filter.
    static qeGraphics::TextureFilter SamplerMagFilter(int32_t filter)
    {
        switch (filter)
        {
        case qeGameSystemYDF::FILTER_MODE_MAG_NEAREST: return qeGraphics::TEXTURE_FILTER_NEAREST;
        case qeGameSystemYDF::FILTER_MODE_MAG_LINEAR:  return qeGraphics::TEXTURE_FILTER_LINEAR;
        default:                                       return qeGraphics::TEXTURE_FILTER_DEFAULT;
        }
    }

    // Announces what AcquireResources will ask for later. A sampler may come without a texture, so
    // empty paths are skipped.
    void HintDescriptionResources(qeResource::PreloadHintInfo* hint_info, const char* program_path,
                                  const qeYDF::Repeated<qeGameSystemYDF::MaterialSampler>& samplers)
    {
        if (program_path && program_path[0])
            qeResource::PreloadHint(hint_info, program_path);
        for (uint32_t i = 0; i < samplers.m_Count; ++i)
        {
            const char* texture = samplers[i].m_Texture;
            if (texture && texture[0])
                qeResource::PreloadHint(hint_info, texture);
        }
    }

    // Works on a partly filled record too, since empty entries are skipped. The final clearing
    // also wipes names, paths and the count, so calling it again releases nothing.
    void ReleaseAcquired(qeResource::HFactory factory, AcquiredResources* acquired)
    {
        for (uint32_t i = 0; i < MAX_MATERIAL_TEXTURE_COUNT; ++i)
        {
            if (acquired->m_Textures[i])
                qeResource::Release(factory, acquired->m_Textures[i]);
        }
        if (acquired->m_Program)
            qeResource::Release(factory, acquired->m_Program);
        memset(acquired, 0, sizeof(*acquired));
    }

    qeResource::Result AcquireResources(qeResource::HFactory factory, const char* kind, const char* filename,
                                        const char* program_path,
                                        const qeYDF::Repeated<qeGameSystemYDF::MaterialSampler>& samplers,
                                        AcquiredResources* out)
    {
        // Cleared before anything can fail: a failed program load then leaves an empty record, and
        // a failed texture load leaves zeros from the failing entry onwards, which is what
        // ReleaseAcquired relies on.
        memset(out, 0, sizeof(*out));
        // The program is used as a graphics program at once: only an "spc"
        // resource may stand there.
        void* program = 0;
        qeResource::Result result = qeResource::GetWithExt(factory, program_path ? program_path : "", "spc", &program);
        if (result != qeResource::RESULT_OK)
        {
            qeLogError("%s %s: unable to load its shader program '%s': %s", kind, filename,
                       program_path ? program_path : "", qeResource::ResultToString(result));
            return result;
        }
        out->m_Program = (qeGraphics::HProgram)program;

        uint32_t count = samplers.m_Count;
        // Too many samplers do not fail the load. A list two longer than the limit loses its last
        // two, with one error in the log.
        if (count > MAX_MATERIAL_TEXTURE_COUNT)
        {
            qeLogError("%s %s has more than %d samplers; the last ones are skipped", kind, filename,
                       (int)MAX_MATERIAL_TEXTURE_COUNT);
            count = MAX_MATERIAL_TEXTURE_COUNT;
        }
        // The capped count, not the description's, is what later loops over the samplers use, so a
        // skipped sampler is neither applied nor indexed past these arrays.
        out->m_SamplerCount = count;
        for (uint32_t i = 0; i < count; ++i)
        {
            const qeGameSystemYDF::MaterialSampler& sampler = samplers[i];
            // The name is recorded before the texture is looked at: a sampler without a texture
            // still gets its slot in StoreAcquiredTextures, with a null texture in it.
            out->m_SamplerNames[i] = SamplerNameHash(sampler);
            if (!sampler.m_Texture || !sampler.m_Texture[0])
                continue;
            void* texture = 0;
            result = qeResource::GetWithExt(factory, sampler.m_Texture, "texturec", &texture);
            if (result != qeResource::RESULT_OK)
            {
                qeLogError("%s %s: unable to load the texture '%s' of sampler '%s': %s", kind, filename, sampler.m_Texture,
                           sampler.m_Name ? sampler.m_Name : "", qeResource::ResultToString(result));
                // Gives back the program and the textures of the earlier samplers. The entry of
                // the failing one is still 0.
                ReleaseAcquired(factory, out);
                return result;
            }
            out->m_Textures[i] = (TextureResource*)texture;
            // The path's hash travels with the texture from here into the slot, and from there
            // into the parked list.
            out->m_TexturePaths[i] = qeHashString64(sampler.m_Texture);
        }
        return qeResource::RESULT_OK;
    }

    // Returns whether the constant exists in the program, not whether a value was set;
    // SetConstants turns false into its warning. The owner is reached through `target` alone, so
    // the same code serves any owner that fills in that table.
    bool ApplyConstant(const DescriptionTarget& target, void* owner, const qeGameSystemYDF::MaterialConstant& constant)
    {
        const uint64_t name_hash = qeHashString64(constant.m_Name ? constant.m_Name : "");
        if (!target.m_HasConstant(owner, name_hash))
            return false;
        const int32_t type = (int32_t)constant.m_Type;
        // A type number outside the enum is ignored and the constant keeps the type it has. The
        // type is set before the values.
        if (type >= 0 && type < (int32_t)qeRender::CONSTANT_TYPE_COUNT)
            target.m_SetConstantType(owner, name_hash, (qeRender::ConstantType)type);
        const uint32_t count = constant.m_Value.m_Count;
        // A constant may give a type and no values; the values in place then stay.
        if (count == 0)
            return true;
        qeVMath::Vector4* values = (qeVMath::Vector4*)malloc(sizeof(qeVMath::Vector4) * count);
        // Still true, because the name does exist and the caller's warning would say otherwise.
        if (!values)
            return true;
        for (uint32_t v = 0; v < count; ++v)
        {
            const qeVmathYDF::Vector4& value = constant.m_Value[v];
            // The file's vectors and the engine's are different types, so the values are converted
            // one by one into a temporary array.
            values[v] = qeVMath::Vector4(value.m_X, value.m_Y, value.m_Z, value.m_W);
        }
        target.m_SetConstant(owner, name_hash, values, count);
        free(values);
        return true;
    }

    bool ApplySampler(const DescriptionTarget& target, void* owner, const qeGameSystemYDF::MaterialSampler& sampler,
                      uint32_t* unit)
    {
        SamplerSettings settings;
        settings.m_WrapU = SamplerWrap(sampler.m_WrapU);
        settings.m_WrapV = SamplerWrap(sampler.m_WrapV);
        settings.m_WrapW = SamplerWrap(sampler.m_WrapW);
        settings.m_MinFilter = SamplerMinFilter(sampler.m_FilterMin);
        settings.m_MagFilter = SamplerMagFilter(sampler.m_FilterMag);
        settings.m_MaxAnisotropy = sampler.m_MaxAnisotropy;
        bool named = false;
        // A unit is used up only by a name the target accepts. With samplers A, B and C, where the
        // program lacks B, A gets unit 0 and C gets unit 1.
        if (target.m_SetSampler(owner, qeHashString64(sampler.m_Name ? sampler.m_Name : ""), *unit, settings))
        {
            named = true;
            ++*unit;
        }
        // Further names served by the same sampler share its settings but get units of their own:
        // if all are accepted from unit 0, the sampler takes 0 and its two extra names take 1 and
        // 2.
        for (uint32_t n = 0; n < sampler.m_NameIndirections.m_Count; ++n)
        {
            if (target.m_SetSampler(owner, sampler.m_NameIndirections[n], *unit, settings))
            {
                named = true;
                ++*unit;
            }
        }
        // One accepted name is enough, so a sampler known merely by an extra name is not warned
        // about.
        return named;
    }

    // Moves the acquired textures into slots indexed by texture unit, not by sampler order. It
    // must run after the samplers were applied, since the units come from the target. Slots it
    // does not fill are left alone, so they have to be empty beforehand.
    void StoreAcquiredTextures(qeResource::HFactory factory, AcquiredResources* acquired, const DescriptionTarget& target,
                               void* owner, const TextureSlots& slots)
    {
        uint32_t count = 0;
        bool taken[MAX_MATERIAL_TEXTURE_COUNT] = {};
        // Runs over the full array: entries past the sampler count have name 0 and no texture, so
        // they pass through the branch below without effect.
        for (uint32_t k = 0; k < MAX_MATERIAL_TEXTURE_COUNT; ++k)
        {
            TextureResource* texture = acquired->m_Textures[k];
            // The entry is emptied as soon as the reference is picked up, so a later
            // ReleaseAcquired cannot release it a second time.
            acquired->m_Textures[k] = 0;
            const uint64_t name = acquired->m_SamplerNames[k];
            const int32_t unit = name != 0 ? target.m_FindSamplerUnit(owner, name) : -1;
            // Of two samplers that resolve to the same unit the first keeps it, and the second's
            // texture is released.
            if (unit < 0 || unit >= (int32_t)MAX_MATERIAL_TEXTURE_COUNT || taken[unit])
            {
                // No slot would remember this reference.
                if (texture)
                    qeResource::Release(factory, texture);
                continue;
            }
            taken[unit] = true;
            slots.m_Textures[unit] = texture;
            slots.m_TexturePaths[unit] = acquired->m_TexturePaths[k];
            slots.m_SamplerNames[unit] = name;
            // Counts the slots with a sampler, including those whose texture is null.
            ++count;
        }
        *slots.m_TextureCount = count;
    }

    // ------------------------------------------------------------------ a program rebuilt in place

    ProgramSettings* NewProgramSettings(qeResource::HFactory factory, void* desc,
                                        const qeYDF::Repeated<qeGameSystemYDF::MaterialConstant>* first_constants,
                                        const qeYDF::Repeated<qeGameSystemYDF::MaterialConstant>* second_constants,
                                        const qeYDF::Repeated<qeGameSystemYDF::MaterialSampler>* samplers, uint32_t sampler_count)
    {
        // The settings take over `desc` and free it in DeleteProgramSettings. The constant and
        // sampler lists are pointers, not copies, so they must lie inside that description or live
        // at least as long.
        ProgramSettings* settings = new ProgramSettings;
        settings->m_Factory = factory;
        settings->m_Desc = desc;
        settings->m_ConstantLists[0] = first_constants;
        settings->m_ConstantLists[1] = second_constants;
        // The second list may be null, for an owner with a single list of constants.
        // ReapplySettings goes by this count and never reads the null entry.
        settings->m_ConstantListCount = second_constants ? 2 : 1;
        settings->m_Samplers = samplers;
        settings->m_SamplerCount = sampler_count;
        return settings;
    }

    // Gives back what the settings own: the copied script values, the references of parked
    // textures and the description. Null is accepted, because a retired record may have had no
    // settings.
    void DeleteProgramSettings(ProgramSettings* settings)
    {
        if (!settings)
            return;
        for (ScriptConstant& constant : settings->m_ScriptConstants)
            free(constant.m_Values);
        for (ParkedTexture& parked : settings->m_Parked)
            qeResource::Release(settings->m_Factory, parked.m_Texture);
        qeYDF::FreeMessage(settings->m_Desc);
        delete settings;
    }

    // Keeps a copy of what a script set, so that ReapplySettings can set it again after the
    // program was rebuilt. The uniform's type is stored with it as the condition for doing so; a
    // name the owner has no uniform for is not remembered.
    void RememberScriptConstant(ProgramSettings* settings, const DescriptionTarget& target, void* owner, uint64_t name_hash,
                                qeRender::HConstant constant)
    {
        qeGraphics::Type uniform_type = qeGraphics::TYPE_FLOAT_VEC4;
        if (!settings || !target.m_ConstantUniformType(owner, name_hash, &uniform_type))
            return;
        uint32_t count = 0;
        const qeVMath::Vector4* values = qeRender::GetConstantValues(constant, &count);
        // The values are copied since the settings outlive this call. A constant without values is
        // remembered with its type alone, and a failed copy leaves an earlier entry in place.
        qeVMath::Vector4* copy = count ? (qeVMath::Vector4*)malloc(sizeof(qeVMath::Vector4) * count) : 0;
        if (count && !copy)
            return;
        if (count)
            memcpy((void*)copy, values, sizeof(qeVMath::Vector4) * count);
        ScriptConstant remembered = { name_hash, uniform_type, (int32_t)qeRender::GetConstantType(constant), count, copy };
        qeArray<ScriptConstant>& list = settings->m_ScriptConstants;
        for (ScriptConstant& entry : list)
        {
            // One entry per name: a second set replaces the first and frees its values, so a
            // script that sets a constant each frame does not make the list grow.
            if (entry.m_NameHash == name_hash)
            {
                free(entry.m_Values);
                entry = remembered;
                return;
            }
        }
        // Room is made by hand, four entries at a time, before the push.
        if (list.Full())
            list.OffsetCapacity(4);
        list.Push(remembered);
    }

    // The counterpart for sampler settings, again with one entry per name and the latest settings
    // winning. It holds no unit, because a rebuilt program may give the sampler another one.
    void RememberScriptSampler(ProgramSettings* settings, uint64_t name_hash, const SamplerSettings& sampler)
    {
        if (!settings)
            return;
        qeArray<ScriptSampler>& list = settings->m_ScriptSamplers;
        for (ScriptSampler& entry : list)
        {
            if (entry.m_NameHash == name_hash)
            {
                entry.m_Settings = sampler;
                return;
            }
        }
        if (list.Full())
            list.OffsetCapacity(4);
        ScriptSampler remembered = { name_hash, sampler };
        list.Push(remembered);
    }

    // Takes the texture of a sampler name out of `pool`; false when it has none.
    static bool TakeTexture(qeArray<ParkedTexture>& pool, uint64_t sampler_name, ParkedTexture* out)
    {
        for (uint32_t i = 0; i < pool.Size(); ++i)
        {
            if (pool[i].m_SamplerName == sampler_name)
            {
                *out = pool[i];
                // The last entry moves into the gap, so the pool's order changes. That is harmless
                // here because the loop ends at once.
                pool.EraseSwap(i);
                return true;
            }
        }
        return false;
    }

    // The slots as a fresh load of the description makes them, each sampler
    // with the texture it had (a script's, say) where it had one.
    static void SlotTextures(const DescriptionTarget& target, void* owner, ProgramSettings* settings, const TextureSlots& slots)
    {
        qeArray<ParkedTexture> pool;
        // Sized for full slots plus the parked textures, so the pushes below need no check for
        // room.
        pool.SetCapacity(MAX_MATERIAL_TEXTURE_COUNT + settings->m_Parked.Size());
        for (uint32_t unit = 0; unit < MAX_MATERIAL_TEXTURE_COUNT; ++unit)
        {
            // References move from the slots to the pool without being taken or released. Slots
            // that hold no texture add nothing to the pool.
            if (slots.m_Textures[unit])
            {
                ParkedTexture entry = { slots.m_Textures[unit], slots.m_TexturePaths[unit], slots.m_SamplerNames[unit] };
                pool.Push(entry);
            }
            slots.m_Textures[unit] = 0;
            slots.m_TexturePaths[unit] = 0;
            slots.m_SamplerNames[unit] = 0;
        }
        for (const ParkedTexture& entry : settings->m_Parked)
            pool.Push(entry);
        // The entries now live in the pool, so the list is emptied without releasing them. What
        // still finds no unit is parked again at the end.
        settings->m_Parked.SetSize(0);

        uint32_t count = 0;
        for (uint32_t k = 0; k < settings->m_SamplerCount; ++k)
        {
            const qeGameSystemYDF::MaterialSampler& sampler = (*settings->m_Samplers)[k];
            const uint64_t name = SamplerNameHash(sampler);
            const int32_t unit = name != 0 ? target.m_FindSamplerUnit(owner, name) : -1;
            // A nonzero sampler name marks a slot as taken; the texture cannot serve for that, as
            // it may be null. A sampler skipped here leaves its texture in the pool for the last
            // loop.
            if (unit < 0 || unit >= (int32_t)MAX_MATERIAL_TEXTURE_COUNT || slots.m_SamplerNames[unit] != 0)
                continue;
            ParkedTexture entry = { 0, 0, name };
            // TakeTexture leaves the entry untouched when it finds nothing, so the slot starts
            // with no texture and the description's path is tried next.
            if (!TakeTexture(pool, name, &entry) && sampler.m_Texture && sampler.m_Texture[0])
            {
                // Let go of while no program read the sampler.
                void* texture = 0;
                // If loading fails, the slot still belongs to the sampler but holds no texture;
                // the rebuild goes on.
                if (qeResource::GetWithExt(settings->m_Factory, sampler.m_Texture, "texturec", &texture) == qeResource::RESULT_OK)
                {
                    entry.m_Texture = (TextureResource*)texture;
                    entry.m_TexturePath = qeHashString64(sampler.m_Texture);
                }
            }
            slots.m_Textures[unit] = entry.m_Texture;
            slots.m_TexturePaths[unit] = entry.m_TexturePath;
            slots.m_SamplerNames[unit] = name;
            ++count;
        }
        // Textures a script gave to a name the description lacks (a name a
        // sampler also serves), and those of samplers without a unit now.
        for (const ParkedTexture& entry : pool)
        {
            const int32_t unit = target.m_FindSamplerUnit(owner, entry.m_SamplerName);
            // A texture without a free unit of its own is kept with its reference, not released.
            // If the next rebuild reads the sampler again, it is taken back from the parked list.
            if (unit < 0 || unit >= (int32_t)MAX_MATERIAL_TEXTURE_COUNT || slots.m_SamplerNames[unit] != 0)
            {
                qeArray<ParkedTexture>& parked = settings->m_Parked;
                if (parked.Full())
                    parked.OffsetCapacity(4);
                parked.Push(entry);
                continue;
            }
            slots.m_Textures[unit] = entry.m_Texture;
            slots.m_TexturePaths[unit] = entry.m_TexturePath;
            slots.m_SamplerNames[unit] = entry.m_SamplerName;
            ++count;
        }
        *slots.m_TextureCount = count;
    }

    // Replays the settings in layers: description constants, script constants, description
    // samplers, script samplers. Each script layer follows the description's, so that it wins.
    // Textures come last because their slots depend on the units the samplers have just received.
    void ReapplySettings(const DescriptionTarget& target, void* owner, ProgramSettings* settings, const TextureSlots& slots)
    {
        if (!settings)
            return;
        // Names the program lacks were warned of when the description was
        // loaded; they are skipped without a word here.
        for (uint32_t l = 0; l < settings->m_ConstantListCount; ++l)
        {
            const qeYDF::Repeated<qeGameSystemYDF::MaterialConstant>& constants = *settings->m_ConstantLists[l];
            for (uint32_t i = 0; i < constants.m_Count; ++i)
                ApplyConstant(target, owner, constants[i]);
        }
        for (const ScriptConstant& constant : settings->m_ScriptConstants)
        {
            qeGraphics::Type uniform_type = qeGraphics::TYPE_FLOAT_VEC4;
            // A remembered value is applied only to a uniform of the type it was set on: one set
            // on a vec4 is skipped if the name is now a matrix. The entry stays in the list, so it
            // applies again if a later rebuild restores the type.
            if (!target.m_ConstantUniformType(owner, constant.m_NameHash, &uniform_type) || uniform_type != constant.m_UniformType)
                continue;
            target.m_SetConstantType(owner, constant.m_NameHash, (qeRender::ConstantType)constant.m_Type);
            // An entry remembered without values restores just the constant's type.
            if (constant.m_Count)
                target.m_SetConstant(owner, constant.m_NameHash, constant.m_Values, constant.m_Count);
        }

        // Units are dealt afresh from 0, in the same order as at load, so samplers the rebuilt
        // program lacks no longer take one up.
        uint32_t unit = 0;
        for (uint32_t i = 0; i < settings->m_SamplerCount; ++i)
            ApplySampler(target, owner, (*settings->m_Samplers)[i], &unit);
        for (const ScriptSampler& sampler : settings->m_ScriptSamplers)
        {
            // The script's settings go onto the unit the sampler already has, so the numbering
            // just made stays intact. A sampler the program no longer reads is skipped.
            const int32_t at = target.m_FindSamplerUnit(owner, sampler.m_NameHash);
            if (at >= 0)
                target.m_SetSampler(owner, sampler.m_NameHash, (uint32_t)at, sampler.m_Settings);
        }

        SlotTextures(target, owner, settings, slots);
    }

    // What a record let go of while a frame may still draw with it.
    struct RetiredContents
    {
        qeResource::HFactory     m_Factory;
        qeRender::HRenderContext m_RenderContext;
        // Points at the caller's table instead of copying it, so the table must still exist when
        // the frame is done; MATERIAL_TARGET does, being a constant at namespace scope.
        const DescriptionTarget* m_Target;
        void*                    m_Owner;
        qeGraphics::HProgram     m_Program;
        TextureResource*         m_Textures[MAX_MATERIAL_TEXTURE_COUNT];
        // Carries the description, the script's values and the parked textures, which are let go
        // of with the rest.
        ProgramSettings*         m_Settings;
    };

    // Frees everything a RetiredContents holds and then the record itself. It runs either as the
    // callback after the frame or directly from RetireProgramContents.
    static void ReleaseRetiredContents(void* user_data)
    {
        RetiredContents* retired = (RetiredContents*)user_data;
        if (retired->m_Owner)
            retired->m_Target->m_Delete(retired->m_RenderContext, retired->m_Owner);
        // The program after its owner, which points at it.
        if (retired->m_Program)
            qeResource::Release(retired->m_Factory, retired->m_Program);
        for (uint32_t i = 0; i < MAX_MATERIAL_TEXTURE_COUNT; ++i)
        {
            if (retired->m_Textures[i])
                qeResource::Release(retired->m_Factory, retired->m_Textures[i]);
        }
        DeleteProgramSettings(retired->m_Settings);
        delete retired;
    }

    // Moves everything out of a record into a separate one that can wait for the frame, leaving
    // the slots, the count and the settings pointer empty. The caller's record can therefore be
    // freed or filled again as soon as this returns.
    void RetireProgramContents(qeResource::HFactory factory, qeRender::HRenderContext render_context, const DescriptionTarget& target,
                               void* owner, const TextureSlots& slots, ProgramSettings** settings)
    {
        RetiredContents* retired = new RetiredContents;
        retired->m_Factory = factory;
        retired->m_RenderContext = render_context;
        retired->m_Target = &target;
        retired->m_Owner = owner;
        // The program's reference has no field in the slots: it is found through the owner, so it
        // must be read before the owner is deleted.
        retired->m_Program = owner ? target.m_Program(owner) : 0;
        for (uint32_t i = 0; i < MAX_MATERIAL_TEXTURE_COUNT; ++i)
        {
            retired->m_Textures[i] = slots.m_Textures[i];
            slots.m_Textures[i] = 0;
            slots.m_TexturePaths[i] = 0;
            slots.m_SamplerNames[i] = 0;
        }
        *slots.m_TextureCount = 0;
        retired->m_Settings = *settings;
        *settings = 0;
        // Without a render context there is no frame to wait for, so the contents go at once.
        if (render_context)
            qeRender::RetireAfterFrame(render_context, ReleaseRetiredContents, retired);
        else
            ReleaseRetiredContents(retired);
    }

    // ------------------------------------------------------------------ materials

    static qeResource::Result LoadMaterialDesc(const void* buffer, uint32_t size, const char* filename,
                                               qeGameSystemYDF::MaterialDesc** out_desc)
    {
        if (!DecodeDescription(buffer, size, out_desc))
        {
            qeLogError("Unable to decode the material %s", filename);
            return qeResource::RESULT_YDF_ERROR;
        }
        // A material without a name counts as malformed. The description is freed and the pointer
        // cleared here, so after any error the caller has nothing to free.
        if (!(*out_desc)->m_Name || !(*out_desc)->m_Name[0])
        {
            qeLogError("The material %s has no name", filename);
            qeYDF::FreeMessage(*out_desc);
            *out_desc = 0;
            return qeResource::RESULT_FORMAT_ERROR;
        }
        return qeResource::RESULT_OK;
    }

    static bool MaterialHasConstant(void* owner, uint64_t name_hash)
    {
        // The lookup insists on an output, but just its true or false result matters here.
        qeRender::Constant* found = 0;
        return qeRender::GetMaterialConstant((qeRender::HMaterial)owner, name_hash, &found);
    }

    static void MaterialSetConstantType(void* owner, uint64_t name_hash, qeRender::ConstantType type)
    {
        qeRender::SetMaterialConstantType((qeRender::HMaterial)owner, name_hash, (uint32_t)type);
    }

    static void MaterialSetConstant(void* owner, uint64_t name_hash, const qeVMath::Vector4* values, uint32_t count)
    {
        qeRender::SetMaterialConstant((qeRender::HMaterial)owner, name_hash, values, count);
    }

    static bool MaterialSetSampler(void* owner, uint64_t name_hash, uint32_t unit, const SamplerSettings& settings)
    {
        return qeRender::SetMaterialSampler((qeRender::HMaterial)owner, name_hash, unit, settings.m_WrapU, settings.m_WrapV,
                                            settings.m_WrapW, settings.m_MinFilter, settings.m_MagFilter,
                                            settings.m_MaxAnisotropy);
    }

    // Callers read a negative result as a sampler without a unit.
    static int32_t FindMaterialSamplerUnit(void* owner, uint64_t name_hash)
    {
        return qeRender::GetMaterialSamplerUnit((qeRender::HMaterial)owner, name_hash);
    }

    static bool MaterialConstantUniformType(void* owner, uint64_t name_hash, qeGraphics::Type* out_type)
    {
        return qeRender::GetMaterialConstantUniformType((qeRender::HMaterial)owner, name_hash, out_type);
    }

    static qeGraphics::HProgram MaterialProgram(void* owner)
    {
        return qeRender::GetMaterialProgram((qeRender::HMaterial)owner);
    }

    static void DeleteMaterial(qeRender::HRenderContext render_context, void* owner)
    {
        qeRender::DeleteMaterial(render_context, (qeRender::HMaterial)owner);
    }

    // Lets the shared functions above work on a material through an untyped owner pointer. The
    // entries are matched by position, so their order has to follow DescriptionTarget.
    const DescriptionTarget MATERIAL_TARGET = {
        MaterialHasConstant, MaterialSetConstantType, MaterialSetConstant, MaterialSetSampler, FindMaterialSamplerUnit,
        MaterialConstantUniformType, MaterialProgram, DeleteMaterial,
    };

    // A constant the program lacks earns a warning and not a failure, so a material still loads
    // when its shader dropped a uniform. `stage` is used in the message alone; both stages are set
    // the same way.
    static void SetConstants(qeRender::HMaterial material, const char* filename, const char* stage,
                             const qeYDF::Repeated<qeGameSystemYDF::MaterialConstant>& constants)
    {
        for (uint32_t i = 0; i < constants.m_Count; ++i)
        {
            const qeGameSystemYDF::MaterialConstant& constant = constants[i];
            if (!ApplyConstant(MATERIAL_TARGET, material, constant))
            {
                qeLogWarning("Material %s has specified a %s constant named '%s', but it does not exist or isn't used in any of the shaders.",
                             filename, stage, constant.m_Name ? constant.m_Name : "");
            }
        }
    }

    // Builds one temporary record per attribute and passes them on in a single call. An empty list
    // returns early and leaves the material's attributes as they are.
    static void SetAttributes(qeRender::HMaterial material, const char* filename,
                              const qeYDF::Repeated<qeGraphicsYDF::VertexAttribute>& attributes)
    {
        if (attributes.m_Count == 0)
            return;
        qeRender::MaterialAttributeDesc* descs =
            (qeRender::MaterialAttributeDesc*)calloc(attributes.m_Count, sizeof(qeRender::MaterialAttributeDesc));
        if (!descs)
            return;
        // One block of scratch space with a fixed share per attribute: attribute 2 starts at twice
        // MAX_ATTRIBUTE_VALUE_BYTES. It is freed only after SetMaterialAttributes, because a
        // record's m_Values may point into it.
        uint8_t* numbers = (uint8_t*)calloc(attributes.m_Count, qeGraphics::MAX_ATTRIBUTE_VALUE_BYTES);
        for (uint32_t i = 0; i < attributes.m_Count; ++i)
        {
            const qeGraphicsYDF::VertexAttribute& attribute = attributes[i];
            const char* name = attribute.m_Name ? attribute.m_Name : "";
            qeRender::MaterialAttributeDesc& desc = descs[i];
            desc.m_Name = name;
            desc.m_NameHash = attribute.m_NameHash != 0 ? attribute.m_NameHash : qeHashString64(name);
            // 255 is the index of an attribute that was not found. It is warned about but still
            // passed on with the others.
            if (qeRender::GetMaterialAttributeIndex(material, desc.m_NameHash) == 255)
            {
                qeLogWarning("Material %s has specified a vertex attribute named '%s', but it does not exist or isn't used in any of the shaders.",
                             filename, name);
            }
            desc.m_SemanticType = (uint32_t)attribute.m_SemanticType;
            // A negative count becomes 0; cast directly, -1 would turn into 4294967295.
            desc.m_ElementCount = attribute.m_ElementCount > 0 ? (uint32_t)attribute.m_ElementCount : 0;
            desc.m_Normalize = attribute.m_Normalize;
            desc.m_DataType = (uint32_t)attribute.m_DataType;
            desc.m_CoordinateSpace = (uint32_t)attribute.m_CoordinateSpace;
            desc.m_StepFunction = (uint32_t)attribute.m_StepFunction;
            desc.m_VectorType = (uint32_t)attribute.m_VectorType;
            uint8_t* scratch = numbers ? numbers + i * qeGraphics::MAX_ATTRIBUTE_VALUE_BYTES : 0;
            qeGraphics::GetAttributeInfoValues(attribute, desc.m_DataType, scratch, &desc.m_Values, &desc.m_ValuesSize);
        }
        qeRender::SetMaterialAttributes(material, descs, attributes.m_Count);
        free(numbers);
        free(descs);
    }

    // Applies a description to a freshly made material and moves the acquired
    // textures into the record's slots; the record keeps the description.
    static void SetupMaterialResource(qeResource::HFactory factory, MaterialResource* resource, const char* filename,
                                      qeGameSystemYDF::MaterialDesc* desc, AcquiredResources* acquired)
    {
        qeRender::HMaterial material = resource->m_Material;

        uint32_t tag_count = desc->m_Tags.m_Count;
        // The tags go into a fixed array on the stack, so the count is cut before anything is
        // written to it.
        if (tag_count > MAX_MATERIAL_TAG_COUNT)
        {
            qeLogError("The maximum number of tags per material is %d. Skipping the last ones for %s",
                       (int)MAX_MATERIAL_TAG_COUNT, filename);
            tag_count = MAX_MATERIAL_TAG_COUNT;
        }
        uint64_t tags[MAX_MATERIAL_TAG_COUNT];
        for (uint32_t i = 0; i < tag_count; ++i)
            tags[i] = qeHashString64(desc->m_Tags[i] ? desc->m_Tags[i] : "");
        // Sorted by hash, so two files listing the same tags in a different order give the
        // material the same list.
        std::sort(tags, tags + tag_count);
        qeRender::SetMaterialTags(material, tag_count, tags);

        qeRender::SetMaterialVertexSpace(material, (uint32_t)desc->m_VertexSpace);

        SetConstants(material, filename, "fragment", desc->m_FragmentConstants);
        SetConstants(material, filename, "vertex", desc->m_VertexConstants);
        SetAttributes(material, filename, desc->m_Attributes);

        // An absent pbr_parameters message reads as all flags off.
        const qeGameSystemYDF::PbrParameters& p = desc->m_PbrParameters;
        qeRender::MaterialPBRParameters pbr;
        pbr.m_HasParameters = p.m_HasParameters;
        pbr.m_HasMetallicRoughness = p.m_HasMetallicRoughness;
        pbr.m_HasSpecularGlossiness = p.m_HasSpecularGlossiness;
        pbr.m_HasClearcoat = p.m_HasClearcoat;
        pbr.m_HasTransmission = p.m_HasTransmission;
        pbr.m_HasIor = p.m_HasIor;
        pbr.m_HasSpecular = p.m_HasSpecular;
        pbr.m_HasVolume = p.m_HasVolume;
        pbr.m_HasSheen = p.m_HasSheen;
        pbr.m_HasEmissiveStrength = p.m_HasEmissiveStrength;
        pbr.m_HasIridescence = p.m_HasIridescence;
        qeRender::SetMaterialPBRParameters(material, pbr);

        // Samplers take consecutive units from 0 in description order: the
        // sampler's own name first, then each name it also serves.
        uint32_t unit = 0;
        for (uint32_t i = 0; i < acquired->m_SamplerCount; ++i)
        {
            // The acquired count never exceeds the description's own, so this index stays within
            // m_Samplers even after the list was cut.
            const qeGameSystemYDF::MaterialSampler& sampler = desc->m_Samplers[i];
            if (!ApplySampler(MATERIAL_TARGET, material, sampler, &unit))
            {
                qeLogWarning("Material %s has specified a sampler named '%s', but it does not exist or isn't used in any of the shaders.",
                             filename, sampler.m_Name ? sampler.m_Name : "");
            }
        }

        // From here on the record owns the description, and the caller must not free it. The
        // capped sampler count is passed along so that a rebuild deals out units to the same
        // samplers as this load.
        resource->m_Settings = NewProgramSettings(factory, desc, &desc->m_FragmentConstants, &desc->m_VertexConstants, &desc->m_Samplers,
                                                  acquired->m_SamplerCount);
        // Has to follow the sampler loop, which assigned the units looked up here. The slots are
        // empty at this point: a new record is zeroed, and a reload has just retired the old
        // contents.
        StoreAcquiredTextures(factory, acquired, MATERIAL_TARGET, material, SlotsOf(resource));
        // The program's reference now belongs to the record.
        acquired->m_Program = 0;
    }

    static uint64_t MaterialDataHash(const void* buffer, uint32_t size)
    {
        // A missing buffer hashes to 0.
        return buffer ? qeHashBufferNoReverse64(buffer, size) : 0;
    }

    static void RetireMaterialContents(qeResource::HFactory factory, qeRender::HRenderContext render_context,
                                       MaterialResource* resource)
    {
        // The record's material is cleared at once, so nothing reaches the old one through the
        // record while it waits for the frame to end.
        qeRender::HMaterial material = resource->m_Material;
        resource->m_Material = 0;
        RetireProgramContents(factory, render_context, MATERIAL_TARGET, material, SlotsOf(resource), &resource->m_Settings);
    }

    // Takes the description's references and makes the material from its
    // program. On failure nothing is held; the description stays the
    // caller's. `failure_note` ends the log line of a material not made.
    static qeResource::Result MakeMaterial(qeResource::HFactory factory, qeRender::HRenderContext render_context,
                                           const char* filename, const qeGameSystemYDF::MaterialDesc* desc,
                                           const char* failure_note, AcquiredResources* acquired,
                                           qeRender::HMaterial* out_material)
    {
        // AcquireResources cleans up after itself when it fails, so the first return has nothing
        // to release. After a failed NewMaterial the references are complete and must be given
        // back here.
        qeResource::Result result = AcquireResources(factory, "Material", filename, desc->m_Program, desc->m_Samplers, acquired);
        if (result != qeResource::RESULT_OK)
            return result;
        *out_material = qeRender::NewMaterial(render_context, acquired->m_Program);
        if (!*out_material)
        {
            qeLogError("Material %s: unable to make the material from its program%s", filename, failure_note);
            ReleaseAcquired(factory, acquired);
            return qeResource::RESULT_YDF_ERROR;
        }
        return qeResource::RESULT_OK;
    }

    // A shader program is rebuilt in place: the material keeps drawing with
    // the same program, whose uniforms may now lie elsewhere, be new or be
    // gone. Each gets what a fresh load of the description would give it.
    static void OnMaterialProgramReloaded(const qeResource::ResourceReloadedParams* params)
    {
        MaterialResource* resource = (MaterialResource*)params->m_UserData;
        // The callback can be told of other resources too, so the reloaded one is compared with
        // this material's program first. A match means the program kept its handle while its
        // contents changed.
        if (!resource->m_Material || !params->m_Resource ||
            params->m_Resource->m_Resource != (void*)qeRender::GetMaterialProgram(resource->m_Material))
            return;
        // The material must know the new uniforms before the settings are replayed, since every
        // lookup in ReapplySettings goes through it.
        qeRender::RefreshMaterialProgram(resource->m_Material, false);
        ReapplySettings(MATERIAL_TARGET, resource->m_Material, resource->m_Settings, SlotsOf(resource));
    }

    // The description travels on in m_PreloadData and becomes ResMaterialCreate's to free or to
    // keep.
    qeResource::Result ResMaterialPreload(const qeResource::PreloadParams* params)
    {
        qeGameSystemYDF::MaterialDesc* desc = 0;
        qeResource::Result result = LoadMaterialDesc(params->m_Buffer, params->m_BufferSize, params->m_Filename, &desc);
        if (result != qeResource::RESULT_OK)
            return result;
        HintDescriptionResources(params->m_HintInfo, desc->m_Program, desc->m_Samplers);
        *params->m_PreloadData = desc;
        return qeResource::RESULT_OK;
    }

    qeResource::Result ResMaterialCreate(const qeResource::CreateParams* params)
    {
        qeGameSystemYDF::MaterialDesc* desc = (qeGameSystemYDF::MaterialDesc*)params->m_PreloadData;
        // The preloaded description is used when there is one; otherwise the buffer is decoded
        // here. Either way this function owns it until SetupMaterialResource, so each error return
        // in between frees it.
        if (!desc)
        {
            qeResource::Result result = LoadMaterialDesc(params->m_Buffer, params->m_BufferSize, params->m_Filename, &desc);
            if (result != qeResource::RESULT_OK)
                return result;
        }
        qeRender::HRenderContext render_context = (qeRender::HRenderContext)params->m_Context;
        if (!render_context)
        {
            qeLogError("Material %s: no render context to make it in", params->m_Filename);
            qeYDF::FreeMessage(desc);
            return qeResource::RESULT_INVAL;
        }

        AcquiredResources acquired;
        qeRender::HMaterial material = 0;
        qeResource::Result result = MakeMaterial(params->m_Factory, render_context, params->m_Filename, desc, "",
                                                 &acquired, &material);
        if (result != qeResource::RESULT_OK)
        {
            qeYDF::FreeMessage(desc);
            return result;
        }
        MaterialResource* resource = (MaterialResource*)calloc(1, sizeof(MaterialResource));
        if (!resource)
        {
            // Undone in reverse: the material points at the program, so it is deleted before the
            // program's reference goes.
            qeRender::DeleteMaterial(render_context, material);
            ReleaseAcquired(params->m_Factory, &acquired);
            qeYDF::FreeMessage(desc);
            return qeResource::RESULT_OUT_OF_MEMORY;
        }
        resource->m_Material = material;
        SetupMaterialResource(params->m_Factory, resource, params->m_Filename, desc, &acquired);
        resource->m_DataHash = MaterialDataHash(params->m_Buffer, params->m_BufferSize);
        // Registered once per record, with the record as user data. The record's address survives
        // reloads, so ResMaterialRecreate needs no registration of its own.
        qeResource::RegisterResourceReloadedCallback(params->m_Factory, OnMaterialProgramReloaded, resource);

        params->m_Resource->m_Resource = resource;
        // The size of the record alone; textures and program are resources of their own.
        params->m_Resource->m_ResourceSize = (uint32_t)sizeof(MaterialResource);
        return qeResource::RESULT_OK;
    }

    qeResource::Result ResMaterialDestroy(const qeResource::DestroyParams* params)
    {
        MaterialResource* resource = (MaterialResource*)params->m_Resource->m_Resource;
        if (!resource)
            return qeResource::RESULT_OK;
        // Unregistered first, so that no program reload can reach the record once it is emptied
        // and freed.
        qeResource::UnregisterResourceReloadedCallback(params->m_Factory, OnMaterialProgramReloaded, resource);
        RetireMaterialContents(params->m_Factory, (qeRender::HRenderContext)params->m_Context, resource);
        // Free to go at once, though a frame may still be drawing: what the frame uses was moved
        // into a separate record by the line above.
        free(resource);
        return qeResource::RESULT_OK;
    }

    // Keeps the record and replaces its contents, so pointers to it stay valid. Script constants
    // and sampler settings do not carry over: they leave with the old settings, and the new ones
    // start empty.
    qeResource::Result ResMaterialRecreate(const qeResource::RecreateParams* params)
    {
        MaterialResource* resource = (MaterialResource*)params->m_Resource->m_Resource;
        qeResource::HashText text;   // a replacement has no path of its own: name it as the factory does
        const char* filename = qeResource::GetRecreateName(params, &text);
        qeRender::HRenderContext render_context = (qeRender::HRenderContext)params->m_Context;
        // Checked before decoding, so this return has nothing to free.
        if (!resource || !render_context)
            return qeResource::RESULT_INVAL;

        qeGameSystemYDF::MaterialDesc* desc = 0;
        qeResource::Result result = LoadMaterialDesc(params->m_Buffer, params->m_BufferSize, filename, &desc);
        if (result != qeResource::RESULT_OK)
            return result;

        // New references and the new material before the old ones go: what
        // both versions use stays loaded, and until the new material exists
        // the old one stays in service.
        AcquiredResources acquired;
        qeRender::HMaterial material = 0;
        result = MakeMaterial(params->m_Factory, render_context, filename, desc, "; the old one stays", &acquired, &material);
        if (result != qeResource::RESULT_OK)
        {
            qeYDF::FreeMessage(desc);
            return result;
        }

        // Nothing after this point can fail, which is what makes it right to let go of the old
        // contents now. Retiring them also empties the slots that SetupMaterialResource is about
        // to fill.
        RetireMaterialContents(params->m_Factory, render_context, resource);
        resource->m_Material = material;
        SetupMaterialResource(params->m_Factory, resource, filename, desc, &acquired);
        // Follows the contents, so the hash describes the file the record now holds.
        resource->m_DataHash = MaterialDataHash(params->m_Buffer, params->m_BufferSize);
        return qeResource::RESULT_OK;
    }

    static qeResource::Result RegisterMaterialType(qeResource::TypeRegisterContext* context, qeResource::HResourceType type)
    {
        // The context found here is the render context the material functions work in. Create and
        // recreate test it for null and return RESULT_INVAL, so a missing one shows up when a
        // material is loaded.
        return qeResource::SetupType(context, type, FindResourceTypeContext(context, type, "render"), ResMaterialPreload,
                                     ResMaterialCreate, 0, ResMaterialDestroy, ResMaterialRecreate);
    }

    void RegisterMaterialResourceType()
    {
        // Static so that repeated calls share the same registration record.
        static ResourceTypeRegistration registration;
        RegisterResourceTypeOnce(&registration, "materialc", RegisterMaterialType);
    }
}
