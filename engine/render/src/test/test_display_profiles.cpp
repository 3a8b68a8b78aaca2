// Display profiles: filling the record from a message and the choice of the
// best fitting profile (orientation slots, device models, allowed ids).
#include <gtest/gtest.h>

#include <vector>

#include <render_ydf.h>

#include <qesdk/render/display_profiles.h>
#include <qesdk/ylib/hash.h>

using namespace qeRender;

namespace
{
    struct ProfileSpec
    {
        const char*                       m_Name;
        std::vector<std::pair<uint32_t, uint32_t>> m_Sizes;
        std::vector<const char*>          m_DeviceModels;   // given to every qualifier of the profile
    };

    // Builds the message in memory the way the loader would hand it over.
    class Message
    {
    public:
        explicit Message(const std::vector<ProfileSpec>& specs, bool auto_layout = false)
        {
            m_Profiles.resize(specs.size());
            m_Qualifiers.resize(specs.size());
            m_Models.resize(specs.size());
            for (size_t i = 0; i < specs.size(); ++i)
            {
                m_Models[i] = specs[i].m_DeviceModels;
                for (auto size : specs[i].m_Sizes)
                {
                    qeRenderYDF::DisplayProfileQualifier q = {};
                    q.m_Width = size.first;
                    q.m_Height = size.second;
                    q.m_DeviceModels.m_Elements = m_Models[i].data();
                    q.m_DeviceModels.m_Count = (uint32_t) m_Models[i].size();
                    m_Qualifiers[i].push_back(q);
                }
                m_Profiles[i].m_Name = specs[i].m_Name;
                m_Profiles[i].m_Qualifiers.m_Elements = m_Qualifiers[i].data();
                m_Profiles[i].m_Qualifiers.m_Count = (uint32_t) m_Qualifiers[i].size();
            }
            m_Message.m_Profiles.m_Elements = m_Profiles.data();
            m_Message.m_Profiles.m_Count = (uint32_t) m_Profiles.size();
            m_Message.m_AutoLayoutSelection = auto_layout;
        }
        const qeRenderYDF::DisplayProfiles* Get() const { return &m_Message; }

    private:
        std::vector<std::vector<const char*>> m_Models;
        std::vector<std::vector<qeRenderYDF::DisplayProfileQualifier>> m_Qualifiers;
        std::vector<qeRenderYDF::DisplayProfile> m_Profiles;
        qeRenderYDF::DisplayProfiles m_Message = {};
    };

    HDisplayProfiles Load(const Message& message)
    {
        HDisplayProfiles profiles = NewDisplayProfiles();
        DisplayProfilesParams params = { message.Get(), qeHashString64("/test.display_profilesc") };
        SetDisplayProfiles(profiles, params);
        return profiles;
    }
}

TEST(DisplayProfiles, FillsTheRecordAndDescribesProfiles)
{
    HDisplayProfiles profiles = NewDisplayProfiles();
    EXPECT_TRUE(GetDisplayProfilesAutoLayoutSelection(profiles));
    EXPECT_EQ(0u, GetDisplayProfileCount(profiles));

    Message message({{"Landscape", {{1280, 720}, {1920, 1080}}, {}},
                     {"Empty", {}, {}},
                     {"Portrait", {{720, 1280}}, {"phone", "tablet"}}});
    DisplayProfilesParams params = { message.Get(), qeHashString64("/a.display_profilesc") };
    EXPECT_EQ(3u, SetDisplayProfiles(profiles, params));
    EXPECT_FALSE(GetDisplayProfilesAutoLayoutSelection(profiles));
    EXPECT_EQ(qeHashString64("/a.display_profilesc"), GetDisplayProfilesName(profiles));
    ASSERT_EQ(3u, profiles->m_Qualifiers.Size());
    EXPECT_EQ(qeHashString64("Landscape"), profiles->m_Profiles[0].m_Id);
    EXPECT_EQ(&profiles->m_Qualifiers[2], profiles->m_Profiles[2].m_Qualifiers);
    EXPECT_STREQ("tablet", profiles->m_Profiles[2].m_Qualifiers[0].m_DeviceModels[1]);

    uint32_t w = 7, h = 7, dpi = 7;
    EXPECT_EQ(0, GetDisplayProfileDesc(profiles, qeHashString64("Landscape"), &w, &h, &dpi));
    EXPECT_EQ(1280u, w);
    EXPECT_EQ(720u, h);
    EXPECT_EQ(0u, dpi);
    // No qualifiers, or no such profile: -4 and the outputs stay.
    w = h = dpi = 7;
    EXPECT_EQ(-4, GetDisplayProfileDesc(profiles, qeHashString64("Empty"), &w, &h, &dpi));
    EXPECT_EQ(-4, GetDisplayProfileDesc(profiles, qeHashString64("Missing"), &w, &h, &dpi));
    EXPECT_EQ(7u, w);

    // Setting again replaces everything (the old strings are freed: ASan).
    Message smaller({{"Only", {{640, 480}}, {"x"}}}, true);
    DisplayProfilesParams again = { smaller.Get(), 5 };
    EXPECT_EQ(1u, SetDisplayProfiles(profiles, again));
    EXPECT_TRUE(GetDisplayProfilesAutoLayoutSelection(profiles));
    DisplayProfilesParams none = { 0, 6 };
    EXPECT_EQ(0u, SetDisplayProfiles(profiles, none));
    EXPECT_EQ(0u, GetDisplayProfileCount(profiles));
    EXPECT_EQ(6u, GetDisplayProfilesName(profiles));
    DeleteDisplayProfiles(profiles);
}

TEST(DisplayProfiles, OptimalChoice)
{
    const uint64_t LANDSCAPE = qeHashString64("Landscape");
    const uint64_t PORTRAIT = qeHashString64("Portrait");
    Message both({{"Landscape", {{1280, 720}}, {}}, {"Portrait", {{720, 1280}}, {}}});
    Message landscape_only({{"Landscape", {{1280, 720}}, {}}});
    Message models({{"Landscape", {{1280, 720}}, {"phone"}}, {"Portrait", {{720, 1280}}, {""}}});
    Message unusable({{"Empty", {}, {}}, {"Zero", {{0, 0}}, {}}});

    qeArray<uint64_t> portrait_only;
    portrait_only.SetCapacity(1);
    portrait_only.Push(PORTRAIT);
    qeArray<uint64_t> nobody;
    nobody.SetCapacity(1);
    nobody.Push(qeHashString64("Nobody"));

    struct Case
    {
        const Message*           m_Message;
        uint32_t                 m_Width, m_Height, m_Dpi;
        const qeArray<uint64_t>* m_Allowed;
        const char*              m_Device;
        uint64_t                 m_Expected;
    };
    const Case cases[] = {
        // Both area terms 1.25; aspect terms 0 and 2.16: the landscape screen takes landscape.
        {&both, 1920, 1080, 0, 0, "", LANDSCAPE},
        {&both, 1080, 1920, 0, 0, "", PORTRAIT},
        // A square screen counts as portrait.
        {&both, 1000, 1000, 0, 0, "", PORTRAIT},
        // A dpi only adds the same 1 to every score.
        {&both, 1920, 1080, 160, 0, "", LANDSCAPE},
        // The screen's orientation has no candidate: the other one is used.
        {&landscape_only, 1080, 1920, 0, 0, "", LANDSCAPE},
        {&both, 1920, 1080, 0, &portrait_only, "", PORTRAIT},
        {&both, 1920, 1080, 0, &nobody, "", 0},
        // A named model never matches an empty device model; "" matches all.
        {&models, 1920, 1080, 0, 0, "", PORTRAIT},
        {&models, 1920, 1080, 0, 0, "phone-x2", LANDSCAPE},
        {&models, 1920, 1080, 0, 0, "pho", PORTRAIT},
        // Profiles without qualifiers or without a size are never chosen.
        {&unusable, 1920, 1080, 0, 0, "", 0},
        // A zero height screen does not divide by zero.
        {&both, 1920, 0, 0, 0, "", LANDSCAPE},
    };
    for (const Case& c : cases)
    {
        HDisplayProfiles profiles = Load(*c.m_Message);
        EXPECT_EQ(c.m_Expected, GetOptimalDisplayProfileForDevice(profiles, c.m_Width, c.m_Height, c.m_Dpi, c.m_Allowed, c.m_Device))
            << c.m_Width << "x" << c.m_Height << " device '" << c.m_Device << "'";
        DeleteDisplayProfiles(profiles);
    }

    // The running system's model is empty here.
    HDisplayProfiles profiles = Load(both);
    EXPECT_EQ(LANDSCAPE, GetOptimalDisplayProfile(profiles, 1920, 1080, 0, 0));
    DeleteDisplayProfiles(profiles);
}
