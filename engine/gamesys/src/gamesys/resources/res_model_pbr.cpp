// The physically based material constants of a model's mesh-set materials
// (see model.h). A constant is set only for the groups the render
// material's program declares; a texture row whose views are all absent is
// left as the set had it, so a shader keeps whatever a script put there.
#include <qesdk/gamesys/model.h>

#include <rig_ydf.h>

#include <qesdk/gamesys/rig_resources.h>
#include <qesdk/render/material.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/vmath.h>

#include "../components/comp_private.h"
#include "res_type_private.h"

namespace qeRig
{
    // Turns the PBR fields of a mesh-set material into shader constants in a render constant set.
    // SetPBRMaterialConstants asks the render material which groups are in use, picks the source
    // material by index or falls back to DefaultMaterial, then writes group by group: factors
    // through Set, texture presence mostly through SetTextures, which ends in Set as well. The
    // values of this enum index both the name table and the hash table built from it, so a new
    // entry needs its name at the same position.
    enum PBRConstant
    {
        PBR_BASE_COLOR_FACTOR,
        PBR_METALLIC_AND_ROUGHNESS_FACTOR,
        PBR_METALLIC_ROUGHNESS_TEXTURES,
        PBR_DIFFUSE_FACTOR,
        PBR_SPECULAR_AND_GLOSSINESS_FACTOR,
        PBR_SPECULAR_GLOSSINESS_TEXTURES,
        PBR_CLEARCOAT_FACTOR,
        PBR_CLEARCOAT_TEXTURES,
        PBR_TRANSMISSION_FACTOR,
        PBR_TRANSMISSION_TEXTURES,
        PBR_IOR,
        PBR_SPECULAR_COLOR_AND_FACTOR,
        PBR_SPECULAR_TEXTURES,
        PBR_VOLUME_THICKNESS_AND_ATTENUATION_COLOR,
        PBR_VOLUME_ATTENUATION_DISTANCE,
        PBR_VOLUME_TEXTURES,
        PBR_SHEEN_COLOR_AND_ROUGHNESS,
        PBR_SHEEN_TEXTURES,
        PBR_EMISSIVE_STRENGTH,
        PBR_IRIDESCENCE_FACTORS,
        PBR_IRIDESCENCE_TEXTURES,
        PBR_ALPHA_CUTOFF_DOUBLE_SIDED_UNLIT,
        PBR_COMMON_TEXTURES,
        // Sizes both tables and ends the hashing loop, so it has to stay last.
        PBR_CONSTANT_COUNT,
    };

    // Entries are matched to the enum by position alone: PBR_IOR is 10, and the string at index 10
    // is "pbrIor.ior". A swapped pair would still compile but send values to the wrong constant,
    // and a missing string would leave a null pointer to be hashed.
    static const char* const PBR_CONSTANT_NAMES[PBR_CONSTANT_COUNT] = {
        "pbrMetallicRoughness.baseColorFactor",
        "pbrMetallicRoughness.metallicAndRoughnessFactor",
        "pbrMetallicRoughness.metallicRoughnessTextures",
        "pbrSpecularGlossiness.diffuseFactor",
        "pbrSpecularGlossiness.specularAndSpecularGlossinessFactor",
        "pbrSpecularGlossiness.specularGlossinessTextures",
        "pbrClearCoat.clearCoatAndClearCoatRoughnessFactor",
        "pbrClearCoat.clearCoatTextures",
        "pbrTransmission.transmissionFactor",
        "pbrTransmission.transmissionTextures",
        "pbrIor.ior",
        "pbrSpecular.specularColorAndSpecularFactor",
        "pbrSpecular.specularTextures",
        "pbrVolume.thicknessFactorAndAttenuationColor",
        "pbrVolume.attenuationDistance",
        "pbrVolume.volumeTextures",
        "pbrSheen.sheenColorAndRoughnessFactor",
        "pbrSheen.sheenTextures",
        "pbrEmissiveStrength.emissiveStrength",
        "pbrIridescence.iridescenceFactorAndIorAndThicknessMinMax",
        "pbrIridescence.iridescenceTextures",
        "pbrAlphaCutoffAndDoubleSidedAndIsUnlit",
        "pbrCommonTextures",
    };

    // Hashes the names once, in the constructor, so that setting a constant costs an array lookup
    // instead of a string hash.
    struct PBRConstantHashes
    {
        uint64_t m_Hashes[PBR_CONSTANT_COUNT];

        PBRConstantHashes()
        {
            for (uint32_t i = 0; i < PBR_CONSTANT_COUNT; ++i)
                m_Hashes[i] = qeHashString64(PBR_CONSTANT_NAMES[i]);
        }
    };
    // Filled during static initialization, so Set must not be reached from the static constructors
    // of other source files.
    static const PBRConstantHashes g_PBRConstantHashes;

    // A material with every field at its default, for indices past the mesh
    // set's list; made on first use and kept for the process.
    static const qeRigYDF::Material* DefaultMaterial()
    {
        static qeRigYDF::Material* material = 0;
        // Decoding zero bytes leaves every field at its default. While the pointer is still null
        // the next call tries again, and the caller has to check for null.
        if (!material)
            qeGameSystem::DecodeResourceDesc((const void*)0, 0, &material);
        return material;
    }

    // The metallic-roughness texture row counts every index but -1 as a
    // texture; the other rows only indices of 0 and more.
    static bool Absent(const qeRigYDF::TextureView& view)
    {
        return view.m_Texture.m_Index == -1;
    }

    static float Flag(const qeRigYDF::TextureView& view)
    {
        // Index 0 is a real texture, so 0 gives 1.0 and -1 gives 0.0.
        return view.m_Texture.m_Index >= 0 ? 1.0f : 0.0f;
    }

    // Writes a single four-component vector under the constant's hash. It does not check whether
    // the program declares the constant; the group flags tested by the caller do that.
    static void Set(qeGameSystem::RenderConstantSet* set, PBRConstant constant, float x, float y, float z, float w)
    {
        qeVMath::Vector4 value(x, y, z, w);
        qeGameSystem::SetRenderConstantValues(set, g_PBRConstantHashes.m_Hashes[constant], &value, 1);
    }

    // A texture row: one flag per view (up to three), skipped when every view is absent.
    static void SetTextures(qeGameSystem::RenderConstantSet* set, PBRConstant constant, const qeRigYDF::TextureView* a,
                            const qeRigYDF::TextureView* b = 0, const qeRigYDF::TextureView* c = 0)
    {
        // Skipping differs from writing zeros, which would overwrite a value already in the set.
        // The test uses Absent and not Flag, so a row holding -2 and -1 is not skipped and is
        // written as all zeros.
        if (Absent(*a) && (!b || Absent(*b)) && (!c || Absent(*c)))
            return;
        // Views that were not passed count as 0.0, and w is unused.
        Set(set, constant, Flag(*a), b ? Flag(*b) : 0.0f, c ? Flag(*c) : 0.0f, 0.0f);
    }

    // Returns false, with the caller's set untouched, when the material has no PBR parameters or
    // no source material can be had. On true, *constants holds the set that was written, which may
    // have been created here and is then the caller's to keep.
    bool SetPBRMaterialConstants(const qeGameSystem::ModelResource* model, qeGameSystem::RenderConstantSet** constants,
                                 qeRender::HMaterial material, uint32_t material_index)
    {
        qeRender::MaterialPBRParameters flags;
        qeRender::GetMaterialPBRParameters(material, &flags);
        if (!flags.m_HasParameters)
            return false;
        const qeRigYDF::MeshSet* mesh_set = model->m_RigScene->m_MeshSetRes->m_MeshSet;
        // An index equal to the count is already out of range: with two materials, 0 and 1 come
        // from the list and 2 takes the defaults.
        const qeRigYDF::Material* source =
            material_index < mesh_set->m_Materials.m_Count ? &mesh_set->m_Materials[material_index] : DefaultMaterial();
        if (!source)
            return false;
        // Created only after both early returns, so a material without PBR parameters never causes
        // an allocation. An existing set is reused, which keeps the other constants in it.
        if (!*constants)
            *constants = qeGameSystem::NewRenderConstantSet();
        qeGameSystem::RenderConstantSet* set = *constants;
        const qeRigYDF::Material& m = *source;

        if (flags.m_HasMetallicRoughness)
        {
            const qeRigYDF::PbrMetallicRoughness& g = m.m_PbrMetallicRoughness;
            Set(set, PBR_BASE_COLOR_FACTOR, g.m_BaseColorFactor.m_X, g.m_BaseColorFactor.m_Y, g.m_BaseColorFactor.m_Z, g.m_BaseColorFactor.m_W);
            Set(set, PBR_METALLIC_AND_ROUGHNESS_FACTOR, g.m_MetallicFactor, g.m_RoughnessFactor, 0.0f, 0.0f);
            // Tests Absent directly because Flag would turn an index such as -2 into 0.0, while
            // this row reports it as 1.0. A base color texture of 0 with no metallic-roughness
            // texture gives (1, 0, 0, 0).
            if (!Absent(g.m_BaseColorTexture) || !Absent(g.m_MetallicRoughnessTexture))
                Set(set, PBR_METALLIC_ROUGHNESS_TEXTURES, Absent(g.m_BaseColorTexture) ? 0.0f : 1.0f,
                    Absent(g.m_MetallicRoughnessTexture) ? 0.0f : 1.0f, 0.0f, 0.0f);
        }
        if (flags.m_HasSpecularGlossiness)
        {
            const qeRigYDF::PbrSpecularGlossiness& g = m.m_PbrSpecularGlossiness;
            Set(set, PBR_DIFFUSE_FACTOR, g.m_DiffuseFactor.m_X, g.m_DiffuseFactor.m_Y, g.m_DiffuseFactor.m_Z, g.m_DiffuseFactor.m_W);
            // The color fills x, y and z, which leaves w for glossiness; the specular and sheen
            // groups pack their scalar the same way.
            Set(set, PBR_SPECULAR_AND_GLOSSINESS_FACTOR, g.m_SpecularFactor.m_X, g.m_SpecularFactor.m_Y, g.m_SpecularFactor.m_Z,
                g.m_GlossinessFactor);
            SetTextures(set, PBR_SPECULAR_GLOSSINESS_TEXTURES, &g.m_DiffuseTexture, &g.m_SpecularGlossinessTexture);
        }
        if (flags.m_HasClearcoat)
        {
            const qeRigYDF::Clearcoat& g = m.m_Clearcoat;
            Set(set, PBR_CLEARCOAT_FACTOR, g.m_ClearcoatFactor, g.m_ClearcoatRoughnessFactor, 0.0f, 0.0f);
            // The argument order fixes the component the shader reads: textures 3, -1 and 5 give
            // (1, 0, 1, 0).
            SetTextures(set, PBR_CLEARCOAT_TEXTURES, &g.m_ClearcoatTexture, &g.m_ClearcoatRoughnessTexture, &g.m_ClearcoatNormalTexture);
        }
        if (flags.m_HasTransmission)
        {
            Set(set, PBR_TRANSMISSION_FACTOR, m.m_Transmission.m_TransmissionFactor, 0.0f, 0.0f, 0.0f);
            SetTextures(set, PBR_TRANSMISSION_TEXTURES, &m.m_Transmission.m_TransmissionTexture);
        }
        if (flags.m_HasIor)
            Set(set, PBR_IOR, m.m_Ior.m_Ior, 0.0f, 0.0f, 0.0f);
        if (flags.m_HasSpecular)
        {
            const qeRigYDF::Specular& g = m.m_Specular;
            Set(set, PBR_SPECULAR_COLOR_AND_FACTOR, g.m_SpecularColorFactor.m_X, g.m_SpecularColorFactor.m_Y, g.m_SpecularColorFactor.m_Z,
                g.m_SpecularFactor);
            SetTextures(set, PBR_SPECULAR_TEXTURES, &g.m_SpecularTexture, &g.m_SpecularColorTexture);
        }
        if (flags.m_HasVolume)
        {
            const qeRigYDF::Volume& g = m.m_Volume;
            // Here the scalar comes first, unlike the other color groups: thickness 0.5 with color
            // (1, 0.8, 0.6) is sent as (0.5, 1, 0.8, 0.6). That fills the vector, so the
            // attenuation distance needs a constant of its own.
            Set(set, PBR_VOLUME_THICKNESS_AND_ATTENUATION_COLOR, g.m_ThicknessFactor, g.m_AttenuationColor.m_X, g.m_AttenuationColor.m_Y,
                g.m_AttenuationColor.m_Z);
            Set(set, PBR_VOLUME_ATTENUATION_DISTANCE, g.m_AttenuationDistance, 0.0f, 0.0f, 0.0f);
            SetTextures(set, PBR_VOLUME_TEXTURES, &g.m_ThicknessTexture);
        }
        if (flags.m_HasSheen)
        {
            const qeRigYDF::Sheen& g = m.m_Sheen;
            Set(set, PBR_SHEEN_COLOR_AND_ROUGHNESS, g.m_SheenColorFactor.m_X, g.m_SheenColorFactor.m_Y, g.m_SheenColorFactor.m_Z,
                g.m_SheenRoughnessFactor);
            SetTextures(set, PBR_SHEEN_TEXTURES, &g.m_SheenColorTexture, &g.m_SheenRoughnessTexture);
        }
        if (flags.m_HasEmissiveStrength)
            Set(set, PBR_EMISSIVE_STRENGTH, m.m_EmissiveStrength.m_EmissiveStrength, 0.0f, 0.0f, 0.0f);
        if (flags.m_HasIridescence)
        {
            const qeRigYDF::Iridescence& g = m.m_Iridescence;
            // All four components are taken, in the order factor, index of refraction, minimum and
            // maximum thickness.
            Set(set, PBR_IRIDESCENCE_FACTORS, g.m_IridescenceFactor, g.m_IridescenceIor, g.m_IridescenceThicknessMin, g.m_IridescenceThicknessMax);
            SetTextures(set, PBR_IRIDESCENCE_TEXTURES, &g.m_IridescenceTexture, &g.m_IridescenceThicknessTexture);
        }
        // This and the common textures belong to no group flag, so they are handled for every
        // material that has PBR parameters. A double-sided, lit material with cutoff 0.5 gives
        // (0.5, 1, 0, 0).
        Set(set, PBR_ALPHA_CUTOFF_DOUBLE_SIDED_UNLIT, m.m_AlphaCutoff, m.m_DoubleSided ? 1.0f : 0.0f, m.m_Unlit ? 1.0f : 0.0f, 0.0f);
        SetTextures(set, PBR_COMMON_TEXTURES, &m.m_NormalTexture, &m.m_OcclusionTexture, &m.m_EmissiveTexture);
        return true;
    }
}
