// Prototypes built from effect descriptions: keys, curves, names and bad input.
#include "particle_test_util.h"

#include <string.h>

#include <qesdk/ylib/hash.h>

using namespace qeParticle;
using namespace qeParticleTest;

namespace
{
    // Turns short effect descriptions into prototypes and checks what the build makes of them,
    // mostly by reading the prototype's fields directly. Curves are turned into samples, each with
    // a value and a slope, and a bound on the particle life is worked out from them. Input that
    // cannot be used is either skipped with a warning or refused as a whole. The last tests also
    // create instances, to show how a rebuilt prototype or extreme values carry through to the
    // simulation.
    class ParticlePrototypeTest : public ParticleTest
    {
    };

    // True when all samples and the spread are zero, as for a curve that was never given. The
    // samples are compared byte by byte, so a negative zero or a NaN among them counts as not
    // zero.
    bool IsZero(const Curve& curve)
    {
        static const Curve zero = {};
        return memcmp(curve.m_Samples, zero.m_Samples, sizeof(zero.m_Samples)) == 0 && curve.m_Spread == 0.0f;
    }
}

// The blend mode is changed in the description the prototype keeps as well as in the built
// emitter, so both give the same answer. The second emitter shows that another mode is left as it
// is.
TEST_F(ParticlePrototypeTest, AddAlphaIsReadAsAdd)
{
    HPrototype prototype = Build(EmitterText("blend_mode: BLEND_MODE_ADD_ALPHA") + EmitterText("blend_mode: BLEND_MODE_SCREEN"));
    EXPECT_EQ((uint32_t)qeParticleYDF::BLEND_MODE_ADD, prototype->m_Emitters[0].m_BlendMode);
    EXPECT_EQ(qeParticleYDF::BLEND_MODE_ADD, prototype->m_Description->m_Emitters[0].m_BlendMode);
    EXPECT_EQ((uint32_t)qeParticleYDF::BLEND_MODE_SCREEN, prototype->m_Emitters[1].m_BlendMode);
}

// A key is used to pick a curve, so a number outside the enumeration must be caught before it is
// used as an index. The COUNT values, 15 and 9, are the first ones past the end.
TEST_F(ParticlePrototypeTest, KeysOutsideTheirEnumerationAreReportedAndSkipped)
{
    struct Case
    {
        const char* m_Fields;
        const char* m_Warning;
    } cases[] = {
        {"properties { key: EMITTER_KEY_COUNT points { y: 1 } }", "WARNING:PARTICLE: The key 15 is not a valid emitter key."},
        {"particle_properties { key: PARTICLE_KEY_COUNT points { y: 1 } }",
         "WARNING:PARTICLE: The key 9 is not a valid particle key."},
        {"modifiers { type: MODIFIER_TYPE_DRAG properties { key: 2 points { y: 1 } } }",
         "WARNING:PARTICLE: The key 2 is not a valid modifier key."},
    };
    for (const Case& c : cases)
    {
        qeTest::LogCapture log;
        HPrototype prototype = Build(EmitterText(c.m_Fields));
        EXPECT_TRUE(log.Contains(c.m_Warning)) << c.m_Fields;
        const EmitterPrototype& emitter = prototype->m_Emitters[0];
        // All curves are looked at, not just one, because a bad key could also have ended up in
        // the place of another.
        for (const Curve& curve : emitter.m_Curves)
            EXPECT_TRUE(IsZero(curve)) << c.m_Fields;
        for (const Curve& curve : emitter.m_ParticleCurves)
            EXPECT_TRUE(IsZero(curve)) << c.m_Fields;
        // Only the third description has a modifier, so this loop does nothing for the other two.
        for (const ModifierPrototype& modifier : emitter.m_Modifiers)
        {
            for (const Curve& curve : modifier.m_Curves)
                EXPECT_TRUE(IsZero(curve)) << c.m_Fields;
        }
    }
}

TEST_F(ParticlePrototypeTest, CurvesFromKeyframes)
{
    HPrototype prototype = Build(EmitterText(
        Constant("EMITTER_KEY_PARTICLE_LIFE_TIME", 2.0f) +
        // No tangent given: flat.
        "properties { key: EMITTER_KEY_PARTICLE_SIZE points { x: 0 y: 3 } spread: 0.5 }\n"
        // No keyframes: zero, as if absent.
        "properties { key: EMITTER_KEY_PARTICLE_SPEED }\n"
        // A later entry of the same key wins.
        "properties { key: EMITTER_KEY_SIZE_X points { y: 1 } }\n"
        "properties { key: EMITTER_KEY_SIZE_X points { y: 4 } }\n"));
    const EmitterPrototype& emitter = prototype->m_Emitters[0];
    // A constant curve has no slope to add, so the bound is the value itself.
    EXPECT_EQ(2.0f, emitter.m_MaxParticleLifeTime);
    const Curve& size = emitter.m_Curves[qeParticleYDF::EMITTER_KEY_PARTICLE_SIZE];
    // A single keyframe with a flat tangent gives the same value over the whole cycle, so each
    // sample is 3 with slope 0.
    for (const CurveSample& sample : size.m_Samples)
    {
        EXPECT_EQ(3.0f, sample.m_Value);
        EXPECT_EQ(0.0f, sample.m_Slope);
    }
    // The spread is kept beside the samples and is not added into them.
    EXPECT_EQ(0.5f, size.m_Spread);
    EXPECT_TRUE(IsZero(emitter.m_Curves[qeParticleYDF::EMITTER_KEY_PARTICLE_SPEED]));
    // 4 and not 1 or 5: the later entry replaces the earlier one and is not added to it. The curve
    // is constant, so the position 0.7 makes no difference.
    EXPECT_EQ(4.0f, SampleCurve(emitter.m_Curves[qeParticleYDF::EMITTER_KEY_SIZE_X], 0.7f));
}

TEST_F(ParticlePrototypeTest, MaximumLifeTimeReadsThePiecesEnds)
{
    // Rising from 1 to 3 over the cycle: the last sample's value, 3 - 2/64,
    // plus its whole slope of 2 per cycle, a bound no spawn can exceed.
    HPrototype prototype = Build(EmitterText(
        "properties { key: EMITTER_KEY_PARTICLE_LIFE_TIME points { x: 0 y: 1 t_x: 1 t_y: 2 } "
        "points { x: 1 y: 3 t_x: 1 t_y: 2 } }"));
    // 3 - 0.03125 + 2 = 4.96875. This is deliberately above 3, the highest value the curve itself
    // reaches.
    EXPECT_NEAR(3.0f - 2.0f / 64.0f + 2.0f, prototype->m_Emitters[0].m_MaxParticleLifeTime, 1e-4f);
    // A negative curve gives 0, never a negative life.
    prototype = Build(EmitterText(Constant("EMITTER_KEY_PARTICLE_LIFE_TIME", -2.0f)));
    EXPECT_EQ(0.0f, prototype->m_Emitters[0].m_MaxParticleLifeTime);
}

TEST_F(ParticlePrototypeTest, EmitterIdsAndLookup)
{
    // Written out in full because this emitter needs an animation and must have no id. Without one
    // it goes by the name "emitter".
    HPrototype prototype = Build("emitters { tile_source: \"\" animation: \"smoke\" material: \"\" mode: PLAY_MODE_ONCE "
                                 "space: EMISSION_SPACE_WORLD type: EMITTER_TYPE_BOX max_particle_count: 1 }" +
                                 EmitterText("id: \"twin\"") + EmitterText("id: \"twin\""));
    EXPECT_EQ(3u, GetEmitterCount(prototype));
    EXPECT_EQ(qeHashString64("emitter"), prototype->m_Emitters[0].m_IdHash);
    EXPECT_EQ(qeHashString64("smoke"), GetEmitterAnimationId(prototype, 0));
    EXPECT_EQ(0u, FindEmitterIndex(prototype, qeHashString64("emitter")));
    // Two emitters share this id, at 1 and 2, and the lookup returns the first.
    EXPECT_EQ(1u, FindEmitterIndex(prototype, qeHashString64("twin")));
    // Not found is the largest 32-bit number, since 0 is a valid index.
    EXPECT_EQ(0xFFFFFFFFu, FindEmitterIndex(prototype, qeHashString64("none")));

    int material = 0, tile_source = 0;
    // Resources are set by index, so the second twin can be reached although a lookup by id never
    // returns it.
    SetMaterial(prototype, 2, &material);
    SetTileSource(prototype, 2, &tile_source);
    EXPECT_EQ(&material, GetMaterial(prototype, 2));
    EXPECT_EQ(&tile_source, GetTileSource(prototype, 2));
    // A path left empty comes back as an empty string, not as null.
    EXPECT_STREQ("", GetMaterialPath(prototype, 0));
}

TEST_F(ParticlePrototypeTest, PathsComeFromTheDescription)
{
    // Each text field has a different value, so a getter that reads the wrong one is noticed.
    std::string text = "emitters { tile_source: \"/a.texturesetc\" animation: \"run\" material: \"/m.materialc\" "
                       "mode: PLAY_MODE_LOOP space: EMISSION_SPACE_EMITTER type: EMITTER_TYPE_CONE "
                       "max_particle_count: 4 }";
    HPrototype prototype = Build(text);
    EXPECT_STREQ("/m.materialc", GetMaterialPath(prototype, 0));
    EXPECT_STREQ("/a.texturesetc", GetTileSourcePath(prototype, 0));
}

// Starting an instance that has no emitters leaves it asleep. Code that destroys effects once they
// sleep can thus treat it like any other.
TEST_F(ParticlePrototypeTest, NoEmittersMeansAlwaysAsleep)
{
    HPrototype prototype = Build("");
    EXPECT_EQ(0u, GetEmitterCount(prototype));
    HInstance handle = CreateInstance(m_Context, prototype, 0);
    StartInstance(m_Context, handle);
    Run(5, 0.1f);
    EXPECT_TRUE(IsSleeping(m_Context, handle));
    EXPECT_EQ(0u, CountInstanceEmitters(m_Context, handle));
}

// Creating and reloading fail differently: NewPrototype logs an error and returns null, while
// ReloadPrototype returns false without a log line and leaves the reporting to its caller.
TEST_F(ParticlePrototypeTest, UndecodableDataIsRefused)
{
    const uint8_t garbage[] = {0x0a, 0x7f, 0x01};   // an emitter longer than the buffer
    {
        qeTest::LogCapture log;
        EXPECT_EQ(nullptr, NewPrototype(garbage, sizeof(garbage)));
        EXPECT_TRUE(log.Contains("ERROR:PARTICLE: Failed to load particle data"));
    }
    HPrototype prototype = Build(EmitterText(""));
    qeTest::LogCapture log;
    EXPECT_FALSE(ReloadPrototype(prototype, garbage, sizeof(garbage)));
    EXPECT_TRUE(log.Take().empty());
    // The old content survives a failed reload, so the prototype can still be used by its
    // instances.
    EXPECT_EQ(1u, GetEmitterCount(prototype));
}

TEST_F(ParticlePrototypeTest, ReloadRebuildsInPlaceAndInstancesFollow)
{
    HPrototype prototype = Build(EmitterText(""));
    StateListener listener = Listener();
    HInstance handle = CreateInstance(m_Context, prototype, &listener);
    std::string two = Encode(EmitterText("id: \"a\"") + EmitterText("id: \"b\""));
    // Changes the prototype only. The instance keeps its emitters until its own reload below.
    ASSERT_TRUE(ReloadPrototype(prototype, two.data(), (uint32_t)two.size()));
    EXPECT_EQ(2u, GetEmitterCount(prototype));
    ReloadInstance(m_Context, handle, false);
    ASSERT_EQ(2u, CountInstanceEmitters(m_Context, handle));
    EXPECT_EQ(qeHashString64("a"), EmitterOf(handle, 0).m_Id);
    EXPECT_EQ(qeHashString64("b"), EmitterOf(handle, 1).m_Id);
    // Seeds of the new emitter follow the context's counter.
    EXPECT_NE(EmitterOf(handle, 0).m_BaseSeed, EmitterOf(handle, 1).m_BaseSeed);

    StartInstance(m_Context, handle);
    std::string none = Encode("");
    // The prototype now has no emitters while the instance still has two. Everything up to the
    // next ReloadInstance runs in this mismatch.
    ASSERT_TRUE(ReloadPrototype(prototype, none.data(), (uint32_t)none.size()));
    // Not reloaded yet: its emitters are left alone, nothing reads past the prototype.
    StartInstance(m_Context, handle);
    Run(2, 0.1f);
    // The instance still has an emitter 0, but the prototype no longer describes it, so there is
    // nothing to draw it with.
    EXPECT_EQ(nullptr, GetEmitterRenderData(m_Context, handle, 0));
    ReloadInstance(m_Context, handle, true);
    EXPECT_EQ(0u, CountInstanceEmitters(m_Context, handle));
    // Starts at 1 so that the 0 expected below must have been written by the call.
    InstanceStats stats = {1.0f, sizeof(InstanceStats)};
    GetInstanceStats(m_Context, handle, &stats);
    // The reload asked for a replay, but with no emitters there is nothing to replay and the time
    // starts over.
    EXPECT_EQ(0.0f, stats.m_Time);
}

TEST_F(ParticlePrototypeTest, HostileDescriptionsSimulateWithoutFault)
{
    const char* texts[] = {
        // Points out of x order, tangents with t_x 0, non-finite values.
        "properties { key: EMITTER_KEY_SPAWN_RATE points { x: 1 y: 1000 } points { x: 0 y: 1 } }"
        "properties { key: EMITTER_KEY_PARTICLE_LIFE_TIME points { x: 0.5 y: 1 t_x: 0 t_y: 1 } points { x: 0.5 y: 2 } }"
        "duration: 1",
        "properties { key: EMITTER_KEY_SPAWN_RATE points { y: inf } }"
        "properties { key: EMITTER_KEY_PARTICLE_LIFE_TIME points { y: nan } }"
        "particle_properties { key: PARTICLE_KEY_SCALE points { y: -inf } } duration: nan start_delay: -inf",
        "properties { key: EMITTER_KEY_SPAWN_RATE points { y: 1e30 } }"
        "properties { key: EMITTER_KEY_PARTICLE_LIFE_TIME points { y: 1e30 } }"
        "modifiers { type: MODIFIER_TYPE_RADIAL properties { key: 0 points { y: nan } } properties { key: 1 points { y: inf } } }"
        "modifiers { type: MODIFIER_TYPE_VORTEX properties { key: 1 points { y: 1e30 } } }"
        "start_offset: 1e30 duration: 1e-30",
    };
    // The values reach the simulation as they are, so spawning, ageing and the modifiers must cope
    // with infinities and NaN. The check is that a second of updates finishes and the particle
    // limit holds.
    for (const char* fields : texts)
    {
        HPrototype prototype = Build(EmitterText(fields));
        HInstance handle = CreateInstance(m_Context, prototype, 0);
        StartInstance(m_Context, handle);
        Run(60, 1.0f / 60.0f);
        // However high the spawn rate, even infinite, the count may not pass the emitter's limit.
        EXPECT_LE(EmitterOf(handle).m_Particles.Size(), 64u) << fields;
        DestroyInstance(m_Context, handle);
    }
}

// The particle limit is the largest 32-bit number, too much to set aside storage for. The instance
// is still created and can be started, but it never holds a particle.
TEST_F(ParticlePrototypeTest, OversizedParticleStorageIsRefusedOnce)
{
    qeTest::LogCapture log;
    HPrototype prototype = Build(EmitterText(Constant("EMITTER_KEY_SPAWN_RATE", 600) +
                                                 Constant("EMITTER_KEY_PARTICLE_LIFE_TIME", 1) + "duration: 1",
                                             "mode: PLAY_MODE_ONCE space: EMISSION_SPACE_WORLD "
                                             "type: EMITTER_TYPE_CIRCLE max_particle_count: 4294967295"));
    HInstance handle = CreateInstance(m_Context, prototype, 0);
    StartInstance(m_Context, handle);
    // At 600 a second each step would like to spawn about 60 particles, so the missing storage
    // matters again and again.
    Run(10, 0.1f);
    EXPECT_EQ(0u, EmitterOf(handle).m_Particles.Capacity());
    EXPECT_EQ(0u, GetParticleCount(m_Context, handle, 0));
    // One line for all ten steps: the refusal is remembered and does not fill the log on each
    // update.
    EXPECT_EQ(1, CountLines(log, "ERROR:PARTICLE:"));
}
