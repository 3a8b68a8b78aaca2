// The exported C interface, looked up as a native extension does.
#include "particle_test_util.h"

#include <dlfcn.h>

#include <qesdk/ylib/hash.h>

using namespace qeParticle;
using namespace qeParticleTest;

namespace
{
    // Looks the C functions up by name in the running process, then takes one effect through its
    // whole life by calling those pointers. All lookups come first, and the test goes on only if
    // every one succeeded. The calls then follow the order ownership needs: context, prototype and
    // instance are created in turn and given up in reverse. Some results are read back through the
    // C++ functions and the instance's own fields, so an export that forwards its arguments
    // wrongly shows up as a wrong value.
    class ParticleExportTest : public ParticleTest
    {
    protected:
        // F cannot be deduced and has to be written out at each call. Nothing checks it against
        // the function behind the name, so it must match the exported signature exactly.
        template <typename F>
        F Find(const char* name)
        {
            // RTLD_DEFAULT searches the program and the libraries loaded with it, so a symbol is
            // found only if it is visible to the dynamic linker.
            void* symbol = dlsym(RTLD_DEFAULT, name);
            // ASSERT_NE cannot be used in a function that returns a value. With EXPECT_NE the
            // lookup goes on, so one run names every missing symbol.
            EXPECT_NE(nullptr, symbol) << name;
            return (F)symbol;
        }
    };
}

TEST_F(ParticleExportTest, EveryExportResolvesAndForwards)
{
    // 60 particles a second for 0.5 s, each living 1 s. The state checks further down depend on
    // these times.
    std::string bytes = Encode("emitters { tile_source: \"/t\" animation: \"\" material: \"/m\" mode: PLAY_MODE_ONCE "
                               "space: EMISSION_SPACE_WORLD type: EMITTER_TYPE_BOX max_particle_count: 64 duration: 0.5 " +
                               Constant("EMITTER_KEY_SPAWN_RATE", 60) + Constant("EMITTER_KEY_PARTICLE_LIFE_TIME", 1) + "}");

    auto create_context = Find<HParticleContext (*)(uint32_t, uint32_t)>("Particle_CreateContext");
    auto destroy_context = Find<void (*)(HParticleContext)>("Particle_DestroyContext");
    auto get_max = Find<uint32_t (*)(HParticleContext)>("Particle_GetContextMaxParticleCount");
    auto set_max = Find<void (*)(HParticleContext, uint32_t)>("Particle_SetContextMaxParticleCount");
    auto new_prototype = Find<HPrototype (*)(const void*, uint32_t)>("Particle_NewPrototype");
    auto new_prototype_ydf = Find<HPrototype (*)(qeParticleYDF::ParticleFx*)>("Particle_NewPrototypeFromYDF");
    auto reload_prototype = Find<bool (*)(HPrototype, const void*, uint32_t)>("Particle_ReloadPrototype");
    auto delete_prototype = Find<void (*)(HPrototype)>("Particle_DeletePrototype");
    auto emitter_count = Find<uint32_t (*)(HPrototype)>("Particle_GetEmitterCount");
    auto material_path = Find<const char* (*)(HPrototype, uint32_t)>("Particle_GetMaterialPath");
    auto tile_source_path = Find<const char* (*)(HPrototype, uint32_t)>("Particle_GetTileSourcePath");
    auto get_material = Find<void* (*)(HPrototype, uint32_t)>("Particle_GetMaterial");
    auto set_material = Find<void (*)(HPrototype, uint32_t, void*)>("Particle_SetMaterial");
    auto get_tile_source = Find<void* (*)(HPrototype, uint32_t)>("Particle_GetTileSource");
    auto set_tile_source = Find<void (*)(HPrototype, uint32_t, void*)>("Particle_SetTileSource");
    auto create_instance = Find<HInstance (*)(HParticleContext, HPrototype, const StateListener*)>("Particle_CreateInstance");
    auto destroy_instance = Find<void (*)(HParticleContext, HInstance)>("Particle_DestroyInstance");
    auto reload_instance = Find<void (*)(HParticleContext, HInstance, bool)>("Particle_ReloadInstance");
    auto start_instance = Find<void (*)(HParticleContext, HInstance)>("Particle_StartInstance");
    auto stop_instance = Find<void (*)(HParticleContext, HInstance, bool)>("Particle_StopInstance");
    auto reset_instance = Find<void (*)(HParticleContext, HInstance)>("Particle_ResetInstance");
    auto set_position = Find<void (*)(HParticleContext, HInstance, const qeVMath::Vector3*)>("Particle_SetPosition");
    auto set_rotation = Find<void (*)(HParticleContext, HInstance, const qeVMath::Quat*)>("Particle_SetRotation");
    auto set_scale = Find<void (*)(HParticleContext, HInstance, float)>("Particle_SetScale");
    auto is_sleeping = Find<bool (*)(HParticleContext, HInstance)>("Particle_IsSleeping");
    auto update = Find<void (*)(HParticleContext, float, FetchResourcesCallback)>("Particle_Update");
    auto get_stats = Find<void (*)(HParticleContext, Stats*)>("Particle_GetStats");
    auto get_instance_stats = Find<void (*)(HParticleContext, HInstance, InstanceStats*)>("Particle_GetInstanceStats");
    auto hash = Find<uint64_t (*)(const char*)>("Particle_Hash");
    // Find returns null for a missing symbol, so the test has to stop here, before the first
    // pointer is called.
    ASSERT_FALSE(HasFailure());

    HParticleContext context = create_context(4, 100);
    EXPECT_EQ(100u, get_max(context));
    set_max(context, 200);
    // The caller fills in the size of the struct before the call, here and for InstanceStats.
    Stats stats = {0, 0, sizeof(Stats)};
    get_stats(context, &stats);
    EXPECT_EQ(200u, stats.m_MaxParticles);

    HPrototype prototype = new_prototype(bytes.data(), (uint32_t)bytes.size());
    ASSERT_NE(nullptr, prototype);
    EXPECT_TRUE(reload_prototype(prototype, bytes.data(), (uint32_t)bytes.size()));
    EXPECT_EQ(1u, emitter_count(prototype));
    EXPECT_STREQ("/m", material_path(prototype, 0));
    EXPECT_STREQ("/t", tile_source_path(prototype, 0));
    // Only the addresses matter: the resources pass through as void pointers and must come back
    // unchanged.
    int material = 0, tile_source = 0;
    set_material(prototype, 0, &material);
    set_tile_source(prototype, 0, &tile_source);
    EXPECT_EQ(&material, get_material(prototype, 0));
    EXPECT_EQ(&tile_source, get_tile_source(prototype, 0));

    HInstance handle = create_instance(context, prototype, 0);
    // Version 1 in the upper 16 bits and slot 0 in the lower 16.
    EXPECT_EQ(0x10000u, handle);
    qeVMath::Vector3 position(1, 2, 3);
    qeVMath::Quat rotation(0, 0, 0, 1);
    set_position(context, handle, &position);
    set_rotation(context, handle, &rotation);
    set_scale(context, handle, 2.0f);
    EXPECT_EQ(2.0f, GetPosition(context, handle).y);
    EXPECT_EQ(2.0f, LookupInstance(context, handle)->m_Scale);
    start_instance(context, handle);
    EXPECT_FALSE(is_sleeping(context, handle));
    // Ten steps of 0.1 s reach 1.0 s. Spawning ended at 0.5 s, but the last particles live until
    // about 1.5 s, so the emitter is in POSTSPAWN and not yet asleep.
    for (int i = 0; i < 10; ++i)
        update(context, 0.1f, 0);
    InstanceStats instance_stats = {0.0f, sizeof(InstanceStats)};
    get_instance_stats(context, handle, &instance_stats);
    EXPECT_NEAR(1.0f, instance_stats.m_Time, 1e-5f);
    EXPECT_EQ(EMITTER_STATE_POSTSPAWN, LookupInstance(context, handle)->m_Emitters[0].m_State);
    stop_instance(context, handle, true);
    update(context, 0.1f, 0);
    EXPECT_TRUE(is_sleeping(context, handle));
    // Reset puts a started instance to sleep at once, with no update in between.
    start_instance(context, handle);
    reset_instance(context, handle);
    EXPECT_TRUE(is_sleeping(context, handle));
    reload_instance(context, handle, false);
    destroy_instance(context, handle);
    // The handle is stale by now. A stale handle counts as sleeping, so code that waits for an
    // effect to sleep does not wait forever.
    EXPECT_TRUE(is_sleeping(context, handle));
    delete_prototype(prototype);

    qeParticleYDF::ParticleFx* message = 0;
    ASSERT_EQ(qeYDF::RESULT_OK, qeYDF::LoadMessage(bytes.data(), (uint32_t)bytes.size(), &message));
    prototype = new_prototype_ydf(message);
    EXPECT_EQ(1u, emitter_count(prototype));
    delete_prototype(prototype);
    destroy_context(context);
    // Hashing takes no context, so it still works after the context is destroyed.
    EXPECT_EQ(qeHashString64("smoke"), hash("smoke"));
}
