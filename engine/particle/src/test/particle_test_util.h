/*
 * Turns short protobuf text into loaded effects and gives each test a context to run them in.
 * EmitterText and Constant write the text; ParticleTest::Build encodes and loads it and keeps the
 * prototype for TearDown to delete. A test then creates and starts an instance in m_Context, steps
 * it with Run and reads its emitters directly through EmitterOf. State changes arrive through
 * Record in the static list s_Events, which SetUp empties.
 */
#pragma once
// Effects written as protobuf text for the particle tests, a fixed clock and
// a recording state listener.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include <qesdk/particle/particle.h>
#include <qetest/log_capture.h>
#include <qetest/protoc.h>

#include "particle/particle_private.h"

namespace qeParticleTest
{
    // An emitter with the fields every emitter needs; `fields` adds the rest.
    inline std::string EmitterText(const std::string& fields,
                                   const std::string& required = "mode: PLAY_MODE_ONCE space: EMISSION_SPACE_WORLD "
                                                                 "type: EMITTER_TYPE_CIRCLE max_particle_count: 64")
    {
        return "emitters { tile_source: \"\" animation: \"\" material: \"\" " + required + " " + fields + " }\n";
    }

    // A curve property holding the constant `value`.
    inline std::string Constant(const char* key, float value, float spread = 0.0f)
    {
        // std::to_string prints six decimals, so 0.25 is written as 0.250000 and a value under
        // half a millionth becomes zero.
        return std::string("properties { key: ") + key + " points { y: " + std::to_string(value) +
               " } spread: " + std::to_string(spread) + " }\n";
    }

    inline std::string Encode(const std::string& text)
    {
        return qeTest::EncodeProtoText(QE_YDF_PROTO_PATH, "particle_ydf.proto", "particle.particle_fx", text);
    }

    // How many lines printed since the last look hold `text`.
    inline int CountLines(qeTest::LogCapture& log, const char* text)
    {
        // A line counts once, however often the text occurs in it.
        int count = 0;
        for (const std::string& line : log.Take())
            count += line.find(text) != std::string::npos;
        return count;
    }

    inline uint64_t FixedClock()
    {
        return 1234567;
    }

    struct ListenerEvent
    {
        uint32_t                 m_AwakeCount;
        uint64_t                 m_EmitterId;
        qeParticle::EmitterState m_State;
    };

    // Contexts, prototypes built from text and a listener whose calls are kept.
    class ParticleTest : public ::testing::Test
    {
    protected:
        qeParticle::HParticleContext         m_Context = 0;
        std::vector<qeParticle::HPrototype>  m_Prototypes;
        // Static because Record is called through a plain function pointer and has no fixture to
        // write to. The list therefore outlives a test.
        inline static std::vector<ListenerEvent> s_Events;

        void SetUp() override
        {
            qeParticle::SetClock(FixedClock);
            s_Events.clear();
            m_Context = qeParticle::CreateContext(8, 1024);
        }
        void TearDown() override
        {
            // The context goes first, taking along the instances a test left in it, so no
            // prototype is deleted while an instance built from it remains.
            if (m_Context)
                qeParticle::DestroyContext(m_Context);
            for (qeParticle::HPrototype prototype : m_Prototypes)
                qeParticle::DeletePrototype(prototype);
            qeParticle::SetClock(0);
        }

        qeParticle::HPrototype Build(const std::string& text)
        {
            // A failed load is reported with its text, but the test goes on with the null that is
            // returned.
            std::string bytes = Encode(text);
            qeParticle::HPrototype prototype = qeParticle::NewPrototype(bytes.data(), (uint32_t)bytes.size());
            EXPECT_NE(nullptr, prototype) << text;
            if (prototype)
                m_Prototypes.push_back(prototype);
            return prototype;
        }

        static void Record(uint32_t awake, uint64_t id, qeParticle::EmitterState state, void*)
        {
            s_Events.push_back({awake, id, state});
        }
        // A listener whose user data the instance frees.
        static qeParticle::StateListener Listener()
        {
            // Each call allocates its own byte, so a listener serves one instance; two would free
            // the same pointer.
            qeParticle::StateListener listener = {Record, malloc(1), 0};
            return listener;
        }

        qeParticle::Instance* Get(qeParticle::HInstance handle)
        {
            return qeParticle::LookupInstance(m_Context, handle);
        }
        // The handle must be live and the index in range, since nothing is checked here.
        qeParticle::Emitter& EmitterOf(qeParticle::HInstance handle, uint32_t index = 0)
        {
            return Get(handle)->m_Emitters[index];
        }
        void Run(uint32_t steps, float dt)
        {
            // Zero steps do nothing, which callers use; a negative count would wrap to a huge one.
            for (uint32_t i = 0; i < steps; ++i)
                qeParticle::Update(m_Context, dt, 0);
        }
    };
}
