#pragma once
// Display profiles: named screen layouts (for example a landscape and a
// portrait layout of a GUI), each qualified by reference resolutions and
// optionally by device models, and the choice of the profile that best fits
// a screen. Loaded from a compiled `display_profiles` message.
//
// Main thread only.
#include <stdint.h>

#include <qesdk/ylib/array.h>

namespace qeRenderYDF
{
    struct DisplayProfiles;
}

namespace qeRender
{
    // One reference resolution of a profile. Device models are owned strings.
    struct DisplayProfileQualifier
    {
        float    m_Width;
        float    m_Height;
        float    m_Dpi;                          // 0 for profiles from a file
        uint32_t m_NumDeviceModels;
        char**   m_DeviceModels;                 // null without models
    };

    struct DisplayProfile
    {
        uint64_t                 m_Id;           // hash of the profile's name
        uint32_t                 m_QualifierCount;
        DisplayProfileQualifier* m_Qualifiers;   // into the record's qualifier array; null without qualifiers
    };

    struct DisplayProfiles
    {
        qeArray<DisplayProfile>          m_Profiles;     // file order
        qeArray<DisplayProfileQualifier> m_Qualifiers;   // of all profiles, profile after profile; never grows once set
        uint64_t                         m_Name;         // hash of the resource path the profiles came from
        bool                             m_AutoLayoutSelection;
    };
    typedef DisplayProfiles* HDisplayProfiles;

    struct DisplayProfilesParams
    {
        const qeRenderYDF::DisplayProfiles* m_DisplayProfiles;   // null: no profiles
        uint64_t                            m_NameHash;
    };

    // Result of GetDisplayProfileDesc for an id that names no usable profile.
    const int32_t DISPLAY_PROFILES_RESULT_NOT_FOUND = -4;

    HDisplayProfiles NewDisplayProfiles();                                       // empty, automatic layout selection on
    void     DeleteDisplayProfiles(HDisplayProfiles profiles);                  // frees the strings, the arrays and the record
    uint32_t SetDisplayProfiles(HDisplayProfiles profiles, const DisplayProfilesParams& params); // replaces the contents; the number of profiles
    uint64_t GetOptimalDisplayProfile(HDisplayProfiles profiles, uint32_t width, uint32_t height, uint32_t dpi,
                                      const qeArray<uint64_t>* allowed_ids);  // best fitting profile id; 0 when none fits
    int32_t  GetDisplayProfileDesc(HDisplayProfiles profiles, uint64_t id, uint32_t* out_width, uint32_t* out_height,
                                   uint32_t* out_dpi);                         // 0, or -4 (outputs untouched)
    bool     GetDisplayProfilesAutoLayoutSelection(HDisplayProfiles profiles);
    uint64_t GetDisplayProfilesName(HDisplayProfiles profiles);
    uint32_t GetDisplayProfileCount(HDisplayProfiles profiles);

    // The choice against a given device model (what GetOptimalDisplayProfile
    // reads from the running system).
    uint64_t GetOptimalDisplayProfileForDevice(HDisplayProfiles profiles, uint32_t width, uint32_t height, uint32_t dpi,
                                               const qeArray<uint64_t>* allowed_ids, const char* device_model);
}
