// A replacement or reload holds the resource it replaces until it is over:
// a reloaded callback that lets the resource go (a script that unloads what
// held it) destroys neither the object nor the descriptor that the walk and
// the replacement still read. The resource goes when the replacement ends,
// and a replacement of it queued meanwhile is dropped.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <qesdk/resource/resource.h>

#include "test_factory_helpers.h"

namespace
{
    using namespace qeResource;
    using namespace qeFactoryTest;

    typedef std::function<void(const ResourceReloadedParams*)> Listener;

    static void OnReloaded(const ResourceReloadedParams* params)
    {
        (*(Listener*)params->m_UserData)(params);
    }

    class ReloadHeld : public FactoryFixture
    {
    protected:
        const uint64_t m_Hash = qeHashString64("/a.tres");

        void SetUp() override
        {
            FactoryFixture::SetUp();
            WriteData("/a.tres", "alpha");
            m_Factory = MakeFactory(DataUri());
            ASSERT_TRUE(m_Factory != 0);
            g_State.m_RecreateSwaps = true;
        }
    };

    // The first callback lets the last reference but the replacement's go,
    // and replaces the resource again (which would wait for this
    // replacement); the second one reads the object the replacement made.
    TEST_F(ReloadHeld, ACallbackLetsTheResourceGo)
    {
        const bool reloads[] = {false, true};
        for (bool reload : reloads)
        {
            const char* how = reload ? "reloaded" : "replaced";
            void* object = 0;
            ASSERT_EQ(RESULT_OK, Get(m_Factory, "/a.tres", &object)) << how;
            bool held_before = false;
            bool held_after = true;
            Result queued = RESULT_UNKNOWN_ERROR;
            Listener first = [&](const ResourceReloadedParams* params) {
                held_before = IsHeldBeyondReplacement(m_Factory, m_Hash);
                Release(m_Factory, params->m_Resource->m_Resource);
                held_after = IsHeldBeyondReplacement(m_Factory, m_Hash);
                queued = SetResource(m_Factory, m_Hash, "queued", 6);
            };
            Listener second = [&](const ResourceReloadedParams* params) {
                g_State.m_Events.push_back("second sees " + TextOf(params->m_Resource->m_Resource));
            };
            RegisterResourceReloadedCallback(m_Factory, OnReloaded, &first);
            RegisterResourceReloadedCallback(m_Factory, OnReloaded, &second);
            g_State.m_Events.clear();
            if (reload)
            {
                WriteData("/a.tres", "outer");
                EXPECT_EQ(RESULT_OK, ReloadResource(m_Factory, "/a.tres", 0)) << how;
            }
            else
            {
                EXPECT_EQ(RESULT_OK, SetResource(m_Factory, m_Hash, "outer", 5)) << how;
            }
            EXPECT_TRUE(held_before) << how;
            EXPECT_FALSE(held_after) << how;
            EXPECT_EQ(RESULT_OK, queued) << how;
            EXPECT_EQ((std::vector<std::string>{"recreate outer", "second sees outer", "destroy alpha", "destroy outer"}), g_State.m_Events)
                << how;
            EXPECT_EQ(0u, GetResourceCount(m_Factory)) << how;
            EXPECT_FALSE(IsHeldBeyondReplacement(m_Factory, m_Hash)) << how;
            EXPECT_TRUE(g_State.m_Live.empty()) << how;
            UnregisterResourceReloadedCallback(m_Factory, OnReloaded, &first);
            UnregisterResourceReloadedCallback(m_Factory, OnReloaded, &second);
            WriteData("/a.tres", "alpha");
        }
    }
}
