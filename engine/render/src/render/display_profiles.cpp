// Display profiles: the in-memory record of a `display_profiles` message and
// the choice of the best fitting profile for a screen size.
//
// The choice keeps one best candidate per orientation (landscape and
// portrait), so that a portrait layout is preferred on a portrait screen
// even when a landscape one scores better, and falls back to the other
// orientation when a screen's own has no candidate.
#include <qesdk/render/display_profiles.h>

#include <float.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <render_ydf.h>

#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/sys.h>

namespace qeRender
{
    static void FreeQualifiers(HDisplayProfiles profiles)
    {
        for (uint32_t i = 0; i < profiles->m_Qualifiers.Size(); ++i)
        {
            DisplayProfileQualifier& q = profiles->m_Qualifiers[i];
            for (uint32_t m = 0; m < q.m_NumDeviceModels; ++m)
                free(q.m_DeviceModels[m]);
            free(q.m_DeviceModels);
            q.m_DeviceModels = 0;
            q.m_NumDeviceModels = 0;
        }
    }

    HDisplayProfiles NewDisplayProfiles()
    {
        DisplayProfiles* profiles = new DisplayProfiles;
        profiles->m_Name = 0;
        profiles->m_AutoLayoutSelection = true;
        return profiles;
    }

    void DeleteDisplayProfiles(HDisplayProfiles profiles)
    {
        if (!profiles)
            return;
        FreeQualifiers(profiles);
        delete profiles;
    }

    uint32_t SetDisplayProfiles(HDisplayProfiles profiles, const DisplayProfilesParams& params)
    {
        // Setting again replaces the contents; the old strings go first.
        FreeQualifiers(profiles);
        profiles->m_Name = params.m_NameHash;
        const qeRenderYDF::DisplayProfiles* message = params.m_DisplayProfiles;
        if (!message)
        {
            profiles->m_Profiles.SetCapacity(0);
            profiles->m_Qualifiers.SetCapacity(0);
            return 0;
        }
        profiles->m_AutoLayoutSelection = message->m_AutoLayoutSelection;

        uint32_t profile_count = message->m_Profiles.m_Count;
        uint32_t qualifier_count = 0;
        for (uint32_t i = 0; i < profile_count; ++i)
            qualifier_count += message->m_Profiles[i].m_Qualifiers.m_Count;

        // Profiles point into the qualifier array: it is sized once, here.
        profiles->m_Profiles.SetCapacity(profile_count);
        profiles->m_Profiles.SetSize(profile_count);
        profiles->m_Qualifiers.SetCapacity(qualifier_count);
        profiles->m_Qualifiers.SetSize(qualifier_count);

        uint32_t next = 0;
        for (uint32_t i = 0; i < profile_count; ++i)
        {
            const qeRenderYDF::DisplayProfile& source = message->m_Profiles[i];
            DisplayProfile& profile = profiles->m_Profiles[i];
            profile.m_Id = qeHashString64(source.m_Name ? source.m_Name : "");
            profile.m_QualifierCount = source.m_Qualifiers.m_Count;
            // A profile without qualifiers is kept; it can never be chosen.
            profile.m_Qualifiers = profile.m_QualifierCount ? &profiles->m_Qualifiers[next] : 0;
            for (uint32_t j = 0; j < source.m_Qualifiers.m_Count; ++j)
            {
                const qeRenderYDF::DisplayProfileQualifier& sq = source.m_Qualifiers[j];
                DisplayProfileQualifier& q = profiles->m_Qualifiers[next++];
                q.m_Width = (float) sq.m_Width;
                q.m_Height = (float) sq.m_Height;
                q.m_Dpi = 0.0f;
                q.m_NumDeviceModels = sq.m_DeviceModels.m_Count;
                q.m_DeviceModels = 0;
                if (q.m_NumDeviceModels)
                {
                    q.m_DeviceModels = (char**) malloc(sizeof(char*) * q.m_NumDeviceModels);
                    for (uint32_t m = 0; m < q.m_NumDeviceModels; ++m)
                        q.m_DeviceModels[m] = strdup(sq.m_DeviceModels[m] ? sq.m_DeviceModels[m] : "");
                }
            }
        }
        return profile_count;
    }

    static bool IsAllowed(uint64_t id, const qeArray<uint64_t>* allowed_ids)
    {
        if (!allowed_ids)
            return true;
        for (uint32_t i = 0; i < allowed_ids->Size(); ++i)
            if ((*allowed_ids)[i] == id)
                return true;
        return false;
    }

    // A qualifier without device models fits every device; otherwise one of
    // its models must be a prefix of the device's model.
    static bool MatchesDevice(const DisplayProfileQualifier& q, const char* device_model)
    {
        if (q.m_NumDeviceModels == 0)
            return true;
        size_t device_length = strlen(device_model);
        for (uint32_t m = 0; m < q.m_NumDeviceModels; ++m)
        {
            size_t length = strlen(q.m_DeviceModels[m]);
            if (length <= device_length && memcmp(q.m_DeviceModels[m], device_model, length) == 0)
                return true;
        }
        return false;
    }

    uint64_t GetOptimalDisplayProfileForDevice(HDisplayProfiles profiles, uint32_t width, uint32_t height, uint32_t dpi,
                                               const qeArray<uint64_t>* allowed_ids, const char* device_model)
    {
        const float screen_area = (float) width * (float) height;
        const float screen_aspect = height ? (float) width / (float) height : 0.0f;

        struct Best { uint64_t m_Id; double m_Score; };
        Best landscape = { 0, DBL_MAX };
        Best portrait = { 0, DBL_MAX };

        for (uint32_t i = 0; i < profiles->m_Profiles.Size(); ++i)
        {
            const DisplayProfile& profile = profiles->m_Profiles[i];
            if (!IsAllowed(profile.m_Id, allowed_ids))
                continue;
            for (uint32_t j = 0; j < profile.m_QualifierCount; ++j)
            {
                const DisplayProfileQualifier& q = profile.m_Qualifiers[j];
                if (!MatchesDevice(q, device_model))
                    continue;
                // A qualifier without a size has no finite score; leaving it
                // out is what the comparison below would do anyway.
                if (!(q.m_Width > 0.0f) || !(q.m_Height > 0.0f))
                    continue;
                const float qualifier_area = q.m_Width * q.m_Height;
                double area_term = fabs(1.0 - (double) (screen_area / qualifier_area));
                double aspect_term = fabs(1.0 - (double) (screen_aspect / (q.m_Width / q.m_Height)));
                double dpi_term = dpi ? fabs(1.0 - (double) (q.m_Dpi / (float) dpi)) : 0.0;
                double score = aspect_term + area_term + dpi_term;

                // Widths come from u32 fields, so they truncate safely into 64 bits.
                Best& best = (int64_t) q.m_Width <= (int64_t) q.m_Height ? portrait : landscape;
                if (score < best.m_Score)
                {
                    best.m_Id = profile.m_Id;
                    best.m_Score = score;
                }
            }
        }

        if (width <= height)
            return portrait.m_Id ? portrait.m_Id : landscape.m_Id;
        return landscape.m_Id ? landscape.m_Id : portrait.m_Id;
    }

    uint64_t GetOptimalDisplayProfile(HDisplayProfiles profiles, uint32_t width, uint32_t height, uint32_t dpi,
                                      const qeArray<uint64_t>* allowed_ids)
    {
        qeSys::SystemInfo info;
        memset(&info, 0, sizeof(info));
        qeSys::CollectSystemInfo(&info);
        info.m_DeviceModel[sizeof(info.m_DeviceModel) - 1] = 0;
        return GetOptimalDisplayProfileForDevice(profiles, width, height, dpi, allowed_ids, info.m_DeviceModel);
    }

    // A u32 read back from a float may have rounded up to 2^32.
    static uint32_t TruncateToU32(float value)
    {
        int64_t v = (int64_t) value;
        return v < 0 ? 0 : v > (int64_t) UINT32_MAX ? UINT32_MAX : (uint32_t) v;
    }

    int32_t GetDisplayProfileDesc(HDisplayProfiles profiles, uint64_t id, uint32_t* out_width, uint32_t* out_height, uint32_t* out_dpi)
    {
        for (uint32_t i = 0; i < profiles->m_Profiles.Size(); ++i)
        {
            const DisplayProfile& profile = profiles->m_Profiles[i];
            if (profile.m_Id != id)
                continue;
            if (profile.m_QualifierCount == 0)
                return DISPLAY_PROFILES_RESULT_NOT_FOUND;
            const DisplayProfileQualifier& q = profile.m_Qualifiers[0];
            *out_width = TruncateToU32(q.m_Width);
            *out_height = TruncateToU32(q.m_Height);
            *out_dpi = TruncateToU32(q.m_Dpi);
            return 0;
        }
        return DISPLAY_PROFILES_RESULT_NOT_FOUND;
    }

    bool     GetDisplayProfilesAutoLayoutSelection(HDisplayProfiles profiles) { return profiles->m_AutoLayoutSelection; }
    uint64_t GetDisplayProfilesName(HDisplayProfiles profiles)                { return profiles->m_Name; }
    uint32_t GetDisplayProfileCount(HDisplayProfiles profiles)                { return profiles->m_Profiles.Size(); }
}
