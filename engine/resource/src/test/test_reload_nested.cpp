// Reloaded callbacks that change the list they are walked from,
// replacements made from the callbacks that a replacement of the same
// resource runs (a script that replaces its object's prototype again from
// the object's final, say), and callbacks that let the resource go.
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

    // A callback whose user data is one of these: it records its name and
    // the object the descriptor names as the previous one, then does what
    // the test gives it.
    struct Listener
    {
        std::string                                            m_Name;
        std::function<void(const ResourceReloadedParams*)> m_Then;
    };

    static void OnReloaded(const ResourceReloadedParams* params)
    {
        Listener* listener = (Listener*)params->m_UserData;
        g_State.m_Events.push_back(listener->m_Name + " sees " + TextOf(params->m_Resource->m_Resource) + " after " +
                                   TextOf(params->m_Resource->m_PrevResource));
        if (listener->m_Then)
            listener->m_Then(params);
    }

    class ReloadNested : public FactoryFixture
    {
    protected:
        void* m_Object = 0;
        const uint64_t m_Hash = qeHashString64("/a.tres");

        void SetUp() override
        {
            FactoryFixture::SetUp();
            WriteData("/a.tres", "alpha");
            m_Factory = MakeFactory(DataUri());
            ASSERT_TRUE(m_Factory != 0);
            ASSERT_EQ(RESULT_OK, Get(m_Factory, "/a.tres", &m_Object));
            g_State.m_RecreateSwaps = true;
            g_State.m_Events.clear();
        }

        void TearDown() override
        {
            void* current = 0;
            if (GetByHash(m_Factory, m_Hash, &current) == RESULT_OK)
            {
                Release(m_Factory, current);
                Release(m_Factory, current);
            }
            EXPECT_EQ(0u, GetResourceCount(m_Factory));
            EXPECT_TRUE(g_State.m_Live.empty()) << "objects left: " << g_State.m_Live.size();
            FactoryFixture::TearDown();
        }

        Result Replace(const std::string& text)
        {
            return SetResource(m_Factory, m_Hash, text.data(), (uint32_t)text.size());
        }

        // The callbacks called, in order.
        static std::vector<std::string> Called()
        {
            std::vector<std::string> called;
            for (const std::string& event : g_State.m_Events)
            {
                if (event.find(" sees ") != std::string::npos)
                    called.push_back(event.substr(0, event.find(' ')));
            }
            return called;
        }
    };

    // A callback that unregisters itself or another must not make the walk
    // skip one that is still registered; one unregistered before its turn
    // is not called.
    TEST_F(ReloadNested, CallbacksUnregisteredDuringTheWalk)
    {
        struct Case
        {
            const char*              m_Name;
            int                      m_Who;    // the callback that unregisters
            int                      m_Whom;   // the one it unregisters
            std::vector<std::string> m_Called;
        };
        const Case cases[] = {
            {"itself", 0, 0, {"first", "second", "third"}},
            {"an earlier one", 1, 0, {"first", "second", "third"}},
            {"the next one", 0, 1, {"first", "third"}},
            {"the last one", 0, 2, {"first", "second"}},
        };
        for (const Case& c : cases)
        {
            Listener listeners[3] = {{"first", 0}, {"second", 0}, {"third", 0}};
            for (Listener& listener : listeners)
                RegisterResourceReloadedCallback(m_Factory, OnReloaded, &listener);
            Listener* gone = &listeners[c.m_Whom];
            listeners[c.m_Who].m_Then = [this, gone](const ResourceReloadedParams*) {
                UnregisterResourceReloadedCallback(m_Factory, OnReloaded, gone);
            };
            g_State.m_Events.clear();
            ASSERT_EQ(RESULT_OK, Replace(c.m_Name));
            EXPECT_EQ(c.m_Called, Called()) << c.m_Name;

            // The list is whole again after the walk: the next replacement
            // calls the two left, once each.
            for (Listener& listener : listeners)
                listener.m_Then = 0;
            g_State.m_Events.clear();
            ASSERT_EQ(RESULT_OK, Replace(std::string(c.m_Name) + " again"));
            EXPECT_EQ(2u, Called().size()) << c.m_Name;
            for (Listener& listener : listeners)
                UnregisterResourceReloadedCallback(m_Factory, OnReloaded, &listener);
        }
    }

    // What registers during a walk was made with the new content: it hears
    // of the next replacement, not of this one.
    TEST_F(ReloadNested, CallbacksRegisteredDuringTheWalkHearTheNextReplacement)
    {
        Listener late = {"late", 0};
        Listener first = {"first", [&](const ResourceReloadedParams*) { RegisterResourceReloadedCallback(m_Factory, OnReloaded, &late); }};
        RegisterResourceReloadedCallback(m_Factory, OnReloaded, &first);
        ASSERT_EQ(RESULT_OK, Replace("one"));
        first.m_Then = 0;
        ASSERT_EQ(RESULT_OK, Replace("two"));
        EXPECT_EQ((std::vector<std::string>{"recreate one", "first sees one after alpha", "destroy alpha", "recreate two",
                                            "first sees two after one", "late sees two after one", "destroy one"}),
                  g_State.m_Events);
        UnregisterResourceReloadedCallback(m_Factory, OnReloaded, &first);
        UnregisterResourceReloadedCallback(m_Factory, OnReloaded, &late);
    }

    // A replacement of the resource made from its own replacement's
    // callbacks waits for that one to end: every callback of the outer one
    // sees the object it replaced, each replaced object is destroyed once,
    // and the last replacement made is the one that stays.
    TEST_F(ReloadNested, AReplacementFromItsOwnReplacementWaitsForItToEnd)
    {
        struct Case
        {
            const char*              m_Name;
            bool                     m_FromAReload;   // the outer one reloads the file
            std::vector<std::string> m_Events;
        };
        const Case cases[] = {
            {"replaced", false,
             {"recreate outer", "first sees outer after alpha", "second sees outer after alpha", "destroy alpha", "recreate inner",
              "first sees inner after outer", "second sees inner after outer", "destroy outer"}},
            {"reloaded", true,
             {"recreate outer", "first sees outer after alpha", "second sees outer after alpha", "destroy alpha", "recreate inner",
              "first sees inner after outer", "second sees inner after outer", "destroy outer"}},
        };
        for (const Case& c : cases)
        {
            bool armed = true;
            Listener first = {"first", [&](const ResourceReloadedParams*) {
                                  if (!armed)
                                      return;
                                  armed = false;
                                  EXPECT_EQ(RESULT_OK, Replace("inner"));
                              }};
            Listener second = {"second", 0};
            ASSERT_EQ(RESULT_OK, Replace("alpha"));
            RegisterResourceReloadedCallback(m_Factory, OnReloaded, &first);
            RegisterResourceReloadedCallback(m_Factory, OnReloaded, &second);
            g_State.m_Events.clear();
            if (c.m_FromAReload)
            {
                WriteData("/a.tres", "outer");
                ASSERT_EQ(RESULT_OK, ReloadResource(m_Factory, "/a.tres", 0)) << c.m_Name;
            }
            else
            {
                ASSERT_EQ(RESULT_OK, Replace("outer")) << c.m_Name;
            }
            EXPECT_EQ(c.m_Events, g_State.m_Events) << c.m_Name;
            void* current = 0;
            ASSERT_EQ(RESULT_OK, GetByHash(m_Factory, m_Hash, &current));
            EXPECT_EQ("inner", TextOf(current));
            ResourceDescriptor* descriptor = 0;
            ASSERT_EQ(RESULT_OK, GetDescriptor(m_Factory, "/a.tres", &descriptor));
            EXPECT_EQ(nullptr, descriptor->m_PrevResource);
            Release(m_Factory, current);
            UnregisterResourceReloadedCallback(m_Factory, OnReloaded, &first);
            UnregisterResourceReloadedCallback(m_Factory, OnReloaded, &second);
        }
    }

    // Callbacks that replace the resource every time they hear of it end
    // after a bound, with an error naming it; a replacement from a decoded
    // message or a reload from the file inside the replacement is refused,
    // with an error naming the resource.
    TEST_F(ReloadNested, WhatCanNotWaitIsRefused)
    {
        int replacements = 0;
        Listener again = {"again", [&](const ResourceReloadedParams*) {
                              ++replacements;
                              EXPECT_EQ(RESULT_OK, Replace("again " + std::to_string(replacements)));
                          }};
        RegisterResourceReloadedCallback(m_Factory, OnReloaded, &again);
        ClearLog();
        ASSERT_EQ(RESULT_OK, Replace("start"));
        EXPECT_EQ(9, replacements);   // the outer one and eight queued
        EXPECT_NE(std::string::npos, Log().find("ERROR:RESOURCE: /a.tres was replaced from inside its own replacement more than 8 times"))
            << Log();
        UnregisterResourceReloadedCallback(m_Factory, OnReloaded, &again);

        int decoded = 7;
        Result from_message = RESULT_OK;
        Result from_file = RESULT_OK;
        Listener refused = {"refused", [&](const ResourceReloadedParams*) {
                                from_message = SetResourceFromMessage(m_Factory, m_Hash, &decoded);
                                from_file = ReloadResource(m_Factory, "/a.tres", 0);
                            }};
        RegisterResourceReloadedCallback(m_Factory, OnReloaded, &refused);
        ClearLog();
        ASSERT_EQ(RESULT_OK, Replace("kept"));
        EXPECT_EQ(RESULT_NOT_SUPPORTED, from_message);
        EXPECT_EQ(RESULT_PENDING, from_file);
        EXPECT_NE(std::string::npos,
                  Log().find("ERROR:RESOURCE: /a.tres is being replaced: it can not be replaced from a message inside that replacement."))
            << Log();
        EXPECT_NE(std::string::npos,
                  Log().find("ERROR:RESOURCE: /a.tres is being replaced: it can not be reloaded from inside that replacement."))
            << Log();
        void* current = 0;
        ASSERT_EQ(RESULT_OK, GetByHash(m_Factory, m_Hash, &current));
        EXPECT_EQ("kept", TextOf(current));
        Release(m_Factory, current);
        UnregisterResourceReloadedCallback(m_Factory, OnReloaded, &refused);
    }

    // A replacement or reload holds the resource until it is over: the
    // first callback lets the last reference but the replacement's go (a
    // script that unloads what held it) and replaces the resource again,
    // which would wait for this replacement; the second still sees the
    // object the replacement made. The resource goes when the replacement
    // ends, the replacement queued meanwhile dropped.
    TEST_F(ReloadNested, ACallbackLetsTheResourceGo)
    {
        const bool reloads[] = {false, true};
        for (bool reload : reloads)
        {
            const char* how = reload ? "reloaded" : "replaced";
            if (reload)
            {
                WriteData("/a.tres", "alpha");
                ASSERT_EQ(RESULT_OK, Get(m_Factory, "/a.tres", &m_Object)) << how;
            }
            bool held_before = false;
            bool held_after = true;
            Result queued = RESULT_UNKNOWN_ERROR;
            Listener first = {"first", [&](const ResourceReloadedParams* params) {
                                  held_before = IsHeldBeyondReplacement(m_Factory, m_Hash);
                                  qeResource::Release(m_Factory, params->m_Resource->m_Resource);
                                  held_after = IsHeldBeyondReplacement(m_Factory, m_Hash);
                                  queued = Replace("queued");
                              }};
            Listener second = {"second", 0};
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
                EXPECT_EQ(RESULT_OK, Replace("outer")) << how;
            }
            EXPECT_TRUE(held_before) << how;
            EXPECT_FALSE(held_after) << how;
            EXPECT_EQ(RESULT_OK, queued) << how;
            EXPECT_EQ((std::vector<std::string>{"recreate outer", "first sees outer after alpha", "second sees outer after alpha",
                                                "destroy alpha", "destroy outer"}),
                      g_State.m_Events)
                << how;
            EXPECT_EQ(0u, GetResourceCount(m_Factory)) << how;
            EXPECT_FALSE(IsHeldBeyondReplacement(m_Factory, m_Hash)) << how;
            EXPECT_TRUE(g_State.m_Live.empty()) << how;
            UnregisterResourceReloadedCallback(m_Factory, OnReloaded, &first);
            UnregisterResourceReloadedCallback(m_Factory, OnReloaded, &second);
        }
    }
}
