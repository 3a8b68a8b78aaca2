/*
 * Checks the qeSys system information calls: engine build values, locale parsing, the Linux system
 * record, os-release lookup and the GMT offset. Most tests run a table of inputs through one call,
 * and several fill the result with junk bytes first, so that a field the call forgets to write
 * shows up. The engine info is process-wide state, so the test that replaces it puts the build
 * values back. Locale and time zone cases steer CollectSystemInfo through environment variables
 * held by ScopedEnv for one loop pass.
 */
#include <gtest/gtest.h>
#include <qesdk/ylib/sys.h>
#include <qetest/assert_death.h>

#include "test_sys_helpers.h"
#include "ylib/sys_private.h"

#include <regex.h>
#include <stdio.h>
#include <string.h>
#include <sys/utsname.h>
#include <time.h>

#include <string>

using qeSysTest::ReadFile;
using qeSysTest::ScopedEnv;

namespace
{
    // A pattern that does not compile counts as no match, so a typo in it fails the calling
    // EXPECT_TRUE. The search is not anchored by itself: callers add ^ and $ to test the whole
    // text.
    bool Matches(const char* text, const char* pattern)
    {
        regex_t re;
        if (regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB) != 0)
            return false;
        bool ok = regexec(&re, text, 0, nullptr, 0) == 0;
        regfree(&re);
        return ok;
    }
}

TEST(SysEngineInfo, BuildValuesRoundTrip)
{
    qeSys::EngineInfoParam param;
    qeSys::InitEngineInfoParam(&param);
#if defined(__x86_64__)
    // The platform name is pinned for x86-64 builds alone; elsewhere the field is not compared
    // here.
    EXPECT_STREQ(param.m_Platform, "x86_64-linux");
#endif
    EXPECT_TRUE(Matches(param.m_Version, "^[0-9]+\\.[0-9]+\\.[0-9]+$")) << param.m_Version;
    EXPECT_TRUE(Matches(param.m_VersionSHA1, "^[0-9a-f]{40}$")) << param.m_VersionSHA1;
#ifdef NDEBUG
    EXPECT_FALSE(param.m_IsDebug);
#else
    EXPECT_TRUE(param.m_IsDebug);
#endif

    // Longest texts that fit their fields.
    qeSys::EngineInfoParam custom = {"platform-of-23-chars-xx", "version15chars!", "0123456789abcdef0123456789abcdef01234567",
                                     true};
    // The texts have 23, 15 and 40 characters, each one less than the length that
    // OverlongTextsAssert expects to be refused. An off-by-one in the copy would cut the last
    // character here.
    qeSys::SetEngineInfo(custom);
    qeSys::EngineInfo info;
    qeSys::GetEngineInfo(&info);
    EXPECT_STREQ(info.m_Platform, custom.m_Platform);
    EXPECT_STREQ(info.m_Version, custom.m_Version);
    EXPECT_STREQ(info.m_VersionSHA1, custom.m_VersionSHA1);
    EXPECT_TRUE(info.m_IsDebug);

    // Later tests in this process would otherwise see the custom texts, so the build values go
    // back in and are read once more.
    qeSys::SetEngineInfo(param);
    qeSys::GetEngineInfo(&info);
    EXPECT_STREQ(info.m_Version, param.m_Version);
    EXPECT_STREQ(info.m_VersionSHA1, param.m_VersionSHA1);
    EXPECT_EQ(info.m_IsDebug, param.m_IsDebug);
}

// Each case copies the valid parameters and makes one text a single character too long, so the
// assertion has to name that very field. The comparison is strict to leave a byte for the
// terminator: 16 version characters fail where 15 pass.
TEST(SysEngineInfo, OverlongTextsAssert)
{
    qeSys::EngineInfoParam param;
    qeSys::InitEngineInfoParam(&param);
    qeSys::EngineInfoParam version = param;
    version.m_Version = "version-16-chars";
    QE_EXPECT_ASSERT(qeSys::SetEngineInfo(version), "copied < sizeof(g_EngineInfo.m_Version)");
    qeSys::EngineInfoParam sha1 = param;
    sha1.m_VersionSHA1 = "0123456789abcdef0123456789abcdef012345678";
    QE_EXPECT_ASSERT(qeSys::SetEngineInfo(sha1), "copied < sizeof(g_EngineInfo.m_VersionSHA1)");
    qeSys::EngineInfoParam platform = param;
    platform.m_Platform = "platform-of-24-chars-xxx";
    QE_EXPECT_ASSERT(qeSys::SetEngineInfo(platform), "copied < sizeof(g_EngineInfo.m_Platform)");
}

// A tag splits at '-' or '_', and what follows '.' or '@' is dropped. The device language is the
// language plus a four-letter script if there is one: "zh_Hant_TW" gives "zh", "zh-Hant" and "TW".
TEST(SysLocale, FillLanguageTerritory)
{
    struct Case
    {
        const char* m_Locale;
        const char* m_Language;
        const char* m_DeviceLanguage;
        const char* m_Territory;
    };
    const Case cases[] = {
        {"en-US", "en", "en", "US"},
        {"zh-Hans-CN", "zh", "zh-Hans", "CN"},
        {"es-419", "es", "es", "419"},
        {"sr-Latn", "sr", "sr-Latn", ""},
        {"en", "en", "en", ""},
        {"pt_BR.UTF-8", "pt", "pt", "BR"},
        {"zh_Hant_TW", "zh", "zh-Hant", "TW"},
        {"de_DE@euro", "de", "de", "DE"},
        {"en-USA", "en", "en", ""},       // three letters are no territory
        {"en-41", "en", "en", ""},        // two digits neither
        {"en.UTF-8", "en", "en", ""},
        {"abcdefghij-Latn-GB", "abcdefg", "abcdefg-Latn", "GB"}, // language cut to 7 characters
    };
    for (const Case& c : cases)
    {
        qeSys::SystemInfo info;
        // With junk in every byte, the empty territory of "sr-Latn" passes only if the call writes
        // the terminator itself.
        memset(&info, 0x55, sizeof(info));
        qeSys::FillLanguageTerritory(c.m_Locale, &info);
        EXPECT_STREQ(info.m_Language, c.m_Language) << c.m_Locale;
        EXPECT_STREQ(info.m_DeviceLanguage, c.m_DeviceLanguage) << c.m_Locale;
        EXPECT_STREQ(info.m_Territory, c.m_Territory) << c.m_Locale;
    }

    // Null, empty and "-US" all lack a language, so they take the logged en_US default. The cast
    // gives the null the same type as the decayed literals, which the braced list needs to deduce
    // its element type.
    for (const char* empty : {"", "-US", (const char*)nullptr})
    {
        qeSys::SystemInfo info = {};
        testing::internal::CaptureStdout();
        qeSys::FillLanguageTerritory(empty, &info);
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find("Invalid language parameter (empty field), using default: \"en_US\""), std::string::npos)
            << log;
        EXPECT_STREQ(info.m_Language, "en");
        EXPECT_STREQ(info.m_DeviceLanguage, "en");
        EXPECT_STREQ(info.m_Territory, "US");
    }
}

// A modifier that names a script moves between language and territory, so "sr_RS@latin" becomes
// "sr-Latn-RS", while "@euro" is dropped. "C" and "POSIX" name no language and have to return
// false, as does a name that does not begin with letters.
TEST(SysLocale, PosixLocaleNames)
{
    struct Case
    {
        const char* m_Posix;
        const char* m_Tag; // null: no language
    };
    const Case cases[] = {
        {"en_US.UTF-8", "en-US"},
        {"pt_BR", "pt-BR"},
        {"fr", "fr"},
        {"de_DE@euro", "de-DE"},
        {"sr_RS@latin", "sr-Latn-RS"},
        {"uz_UZ.UTF-8@cyrillic", "uz-Cyrl-UZ"},
        {"ks_IN@devanagari", "ks-Deva-IN"},
        {"es_419.UTF-8", "es-419"},
        {"C", nullptr},
        {"C.UTF-8", nullptr},
        {"POSIX", nullptr},
        {"", nullptr},
        {"_US", nullptr},
        {"1a_US", nullptr},
        {nullptr, nullptr},
    };
    for (const Case& c : cases)
    {
        char out[32];
        bool ok = qeSys::PosixLocaleToTag(c.m_Posix, out, sizeof(out));
        EXPECT_EQ(ok, c.m_Tag != nullptr) << (c.m_Posix ? c.m_Posix : "(null)");
        if (c.m_Tag)
        {
            EXPECT_STREQ(out, c.m_Tag);
        }
    }
    // "en-US" needs six bytes with its terminator. Four are too few, and the call has to report
    // failure instead of success with a cut tag.
    char tiny[4];
    EXPECT_FALSE(qeSys::PosixLocaleToTag("en_US", tiny, sizeof(tiny)));
}

// The first variable that is set and not empty decides alone. With LC_ALL=C the pt_BR in LANG is
// not tried, and the result is the en_US default.
TEST(SysLocale, UserLocaleFromEnvironment)
{
    struct Case
    {
        const char* m_LcAll;
        const char* m_LcMessages;
        const char* m_Lang;
        const char* m_Language;
        const char* m_DeviceLanguage;
        const char* m_Territory;
    };
    const Case cases[] = {
        {nullptr, nullptr, "pt_BR.UTF-8", "pt", "pt", "BR"},
        {"sr_RS@latin", nullptr, "pt_BR.UTF-8", "sr", "sr-Latn", "RS"}, // LC_ALL first
        {"", "de_AT.UTF-8", "pt_BR.UTF-8", "de", "de", "AT"},           // empty counts as unset
        {nullptr, nullptr, "C.UTF-8", "en", "en", "US"},
        {"C", nullptr, "pt_BR.UTF-8", "en", "en", "US"},                // LC_ALL=C decides
        {nullptr, nullptr, nullptr, "en", "en", "US"},
    };
    for (const Case& c : cases)
    {
        // All three variables are pinned in each row, also those the row leaves null, so the
        // locale of the calling shell cannot decide the result. The guards have to live until
        // CollectSystemInfo has read them.
        ScopedEnv all("LC_ALL", c.m_LcAll);
        ScopedEnv messages("LC_MESSAGES", c.m_LcMessages);
        ScopedEnv lang("LANG", c.m_Lang);
        qeSys::SystemInfo info;
        qeSys::CollectSystemInfo(&info);
        EXPECT_STREQ(info.m_Language, c.m_Language) << (c.m_Lang ? c.m_Lang : "-");
        EXPECT_STREQ(info.m_DeviceLanguage, c.m_DeviceLanguage) << (c.m_Lang ? c.m_Lang : "-");
        EXPECT_STREQ(info.m_Territory, c.m_Territory) << (c.m_Lang ? c.m_Lang : "-");
    }
}

TEST(SysInfo, CollectsLinuxValues)
{
    qeSys::SystemInfo info;
    // The empty strings and the null user agent expected below have to be written by the call,
    // since the junk would fail them.
    memset(&info, 0x55, sizeof(info));
    qeSys::CollectSystemInfo(&info);
    EXPECT_STREQ(info.m_DeviceModel, "");
    EXPECT_STREQ(info.m_Manufacturer, "");
    EXPECT_STREQ(info.m_SystemName, "Linux");
    EXPECT_EQ(info.m_UserAgent, nullptr);
    EXPECT_STREQ(info.m_DeviceIdent, "");

    struct utsname name;
    ASSERT_EQ(uname(&name), 0);
    unsigned major = 0, minor = 0;
    // Only the first two numbers count: a release of "6.1.0-18-amd64" gives 6 and 1, and the
    // expected version is "6.1".
    ASSERT_EQ(sscanf(name.release, "%u.%u", &major, &minor), 2);
    EXPECT_EQ(std::string(info.m_SystemVersion), std::to_string(major) + "." + std::to_string(minor));
    uint32_t os_major = 0, os_minor = 0;
    EXPECT_TRUE(qeSys::GetOsVersion(&os_major, &os_minor));
    EXPECT_EQ(os_major, major);
    EXPECT_EQ(os_minor, minor);

    std::string os_release = ReadFile("/etc/os-release");
    if (os_release != "<missing>")
    {
        // A longer name is cut to 31 characters here, so the comparison holds for it only while
        // m_ApiVersion cuts at the same length.
        char pretty[32];
        if (qeSys::FindOsReleaseValue(os_release.c_str(), "PRETTY_NAME", pretty, sizeof(pretty)))
        {
            EXPECT_STREQ(info.m_ApiVersion, pretty);
        }
    }

    qeSys::GetSecureInfo(&info);
    EXPECT_STREQ(info.m_DeviceIdent, "");
    EXPECT_EQ(info.m_UserAgent, nullptr);

    // Starts as installed, so the false below has to come from the call.
    qeSys::ApplicationInfo app = {true};
    qeSys::GetApplicationInfo("com.example.game", &app);
    EXPECT_FALSE(app.m_Installed);
    EXPECT_EQ(qeSys::GetNetworkConnectivity(), qeSys::NETWORK_CONNECTED);
    qeSys::SetNetworkConnectivityHost("example.com");
    // The literal pins the number behind NETWORK_CONNECTED, and setting a host leaves the answer
    // as it was.
    EXPECT_EQ(qeSys::GetNetworkConnectivity(), 1);
}

TEST(SysInfo, OsReleaseValues)
{
    // The text gathers awkward lines: a key inside a comment, a carriage return before the
    // newline, leading blanks, escaped quotes, an empty value and a last line without a newline.
    const char* text =
        "# comment PRETTY_NAME=\"no\"\n"
        "NAME=\"Debian GNU/Linux\"\n"
        "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
        "VERSION_ID='12'\n"
        "ID=debian\r\n"
        "  QUOTED=\"say \\\"hi\\\" \\\\ now\"\n"
        "EMPTY=\n"
        "LAST=end";
    struct Case
    {
        const char* m_Key;
        uint32_t    m_Size;
        const char* m_Value; // null: not found
    };
    // Keys match as a whole: "VERSION" is not found although VERSION_ID begins with it. A size of
    // 7 holds "Debian" and the terminator.
    const Case cases[] = {
        {"NAME", 64, "Debian GNU/Linux"}, // not taken from PRETTY_NAME
        {"PRETTY_NAME", 64, "Debian GNU/Linux 12 (bookworm)"},
        {"PRETTY_NAME", 7, "Debian"},     // cut to fit
        {"VERSION_ID", 64, "12"},
        {"ID", 64, "debian"},
        {"QUOTED", 64, "say \"hi\" \\ now"},
        {"EMPTY", 64, ""},
        {"LAST", 64, "end"},
        {"VERSION", 64, nullptr},
        {"comment PRETTY_NAME", 64, nullptr},
    };
    for (const Case& c : cases)
    {
        char out[64];
        // The row's size is passed instead of sizeof(out), so no row may ask for more than 64.
        bool found = qeSys::FindOsReleaseValue(text, c.m_Key, out, c.m_Size);
        EXPECT_EQ(found, c.m_Value != nullptr) << c.m_Key;
        if (c.m_Value)
        {
            EXPECT_STREQ(out, c.m_Value) << c.m_Key;
        }
    }
}

// The offset is in minutes east of GMT: "XYZ-5:30" gives 5 * 60 + 30 = 330, and "ABC+3" gives
// -180. Such strings carry their own offset, so no time zone database is needed.
TEST(SysInfo, GmtOffsetFollowsTimeZone)
{
    const std::pair<const char*, int32_t> cases[] = {
        {"UTC0", 0},
        {"XYZ-5:30", 330}, // POSIX offsets are west-positive
        {"ABC+3", -180},
    };
    for (const auto& c : cases)
    {
        ScopedEnv tz("TZ", c.first);
        qeSys::SystemInfo info = {};
        EXPECT_EQ(qeSys::RefreshGmtOffset(&info), c.second) << c.first;
        EXPECT_EQ(info.m_GmtOffset, c.second);
        qeSys::CollectSystemInfo(&info);
        EXPECT_EQ(info.m_GmtOffset, c.second) << c.first;
    }
    // The last ScopedEnv is gone by now. Reading TZ again brings the C library's cached zone back
    // in line with the environment.
    tzset();
}
