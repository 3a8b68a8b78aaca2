// Particles: one effect keeping 10,000 white 16-pixel particles alive (5,000
// a second, each living 2 s, added to what is below them) over a 960 x 640
// window, vsync off (bench/engine_particles_game). Each run is a child
// process (this executable with --particles-child): it runs 3 s so that the
// effect is full, then measures 300 frames and reports, beside what the
// side-by-side probe gives (engine_child.h: frame time, main-thread and
// process CPU time, page faults, draw calls, indices, peak resident size),
// the time per frame of the particle update (qeParticle::Update), of the
// vertex generation (qeParticle::GenerateVertexDataPartial) and of the
// upload (the GL table's buffer data and sub-data entries, all of them
// particle vertices here).
//
// The update and the vertex generation are timed without touching the
// engine: the linker sends the particle component's calls to those two
// functions through the timers below (--wrap, bench/CMakeLists.txt).
//
// Against it, right after it: the same scene in LÖVE 11
// (bench/peers/particles, a ParticleSystem of the same rate, life, size and
// blend), started as `love bench/peers/particles 3 300` under the same probe.
// Its benchmark reports an error when `love` is not installed
// (bench/particles.sh installs it).
//
// Needs an X display (run under scripts/xvfb.sh).
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <time.h>

#include <chrono>
#include <string>

#include <qesdk/engine/engine.h>
#include <qesdk/particle/particle.h>
#include <qesdk/ylib/time.h>

#include "engine_child.h"
#include "graphics/opengl/graphics_opengl_functions.h"

// The particle library's own definitions, under the names the linker gives
// them once their callers are wrapped.
void RealParticleUpdate(qeParticle::HParticleContext context, float dt, qeParticle::FetchFunction fetch) __asm__(
    "__real__ZN10qeParticle6UpdateEPNS_7ContextEfPFiPKNS_11FetchParamsEPNS_11FetchOutputEE");
qeParticle::VertexDataResult RealGenerateVertexDataPartial(qeParticle::HParticleContext context, qeParticle::HInstance instance,
                                                           uint32_t emitter, uint32_t first_particle, uint32_t particle_count,
                                                           const void* attribute_infos, const qeVMath::Vector4& tint, void* buffer,
                                                           uint32_t buffer_size, uint32_t* in_out_offset) __asm__(
    "__real__ZN10qeParticle25GenerateVertexDataPartialEPNS_7ContextEjjjjPKvRKN7qeVMath7Vector4EPvjPj");

namespace
{
    const int SETTLE_SECONDS = 3;
    const int MEASURED_FRAMES = 300;

    typedef std::chrono::steady_clock Clock;

    // Nanoseconds spent in each timed part while g_Timing is set.
    bool     g_Timing = false;
    uint64_t g_UpdateNs = 0;
    uint64_t g_VerticesNs = 0;
    uint64_t g_UploadNs = 0;

    uint64_t Since(Clock::time_point start)
    {
        return (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    }

    qeGraphics::GLFunctions g_Original;

    void TimedBufferData(GLenum target, GLsizeiptr size, const void* data, GLenum usage)
    {
        Clock::time_point start = Clock::now();
        g_Original.m_BufferData(target, size, data, usage);
        g_UploadNs += Since(start);
    }

    void TimedBufferSubData(GLenum target, GLintptr offset, GLsizeiptr size, const void* data)
    {
        Clock::time_point start = Clock::now();
        g_Original.m_BufferSubData(target, offset, size, data);
        g_UploadNs += Since(start);
    }

    void BM_EngineParticles(benchmark::State& state)
    {
        qeBenchChild::Report(state, qeBenchChild::SelfPath() + " --particles-child");
    }

    void BM_LoveParticles(benchmark::State& state)
    {
        qeBenchChild::Report(state, "love " QE_BENCH_LOVE_PARTICLES_DIR " " + std::to_string(SETTLE_SECONDS) + " " +
                                        std::to_string(MEASURED_FRAMES));
    }

    const int g_Registered =
        qeBenchChild::RegisterSideBySide("BM_EngineParticles", BM_EngineParticles, "BM_LoveParticles", BM_LoveParticles, {});
}

void TimedParticleUpdate(qeParticle::HParticleContext context, float dt, qeParticle::FetchFunction fetch) __asm__(
    "__wrap__ZN10qeParticle6UpdateEPNS_7ContextEfPFiPKNS_11FetchParamsEPNS_11FetchOutputEE");
void TimedParticleUpdate(qeParticle::HParticleContext context, float dt, qeParticle::FetchFunction fetch)
{
    if (!g_Timing)
        return RealParticleUpdate(context, dt, fetch);
    Clock::time_point start = Clock::now();
    RealParticleUpdate(context, dt, fetch);
    g_UpdateNs += Since(start);
}

qeParticle::VertexDataResult TimedGenerateVertexDataPartial(qeParticle::HParticleContext context, qeParticle::HInstance instance,
                                                            uint32_t emitter, uint32_t first_particle, uint32_t particle_count,
                                                            const void* attribute_infos, const qeVMath::Vector4& tint, void* buffer,
                                                            uint32_t buffer_size, uint32_t* in_out_offset) __asm__(
    "__wrap__ZN10qeParticle25GenerateVertexDataPartialEPNS_7ContextEjjjjPKvRKN7qeVMath7Vector4EPvjPj");
qeParticle::VertexDataResult TimedGenerateVertexDataPartial(qeParticle::HParticleContext context, qeParticle::HInstance instance,
                                                            uint32_t emitter, uint32_t first_particle, uint32_t particle_count,
                                                            const void* attribute_infos, const qeVMath::Vector4& tint, void* buffer,
                                                            uint32_t buffer_size, uint32_t* in_out_offset)
{
    if (!g_Timing)
        return RealGenerateVertexDataPartial(context, instance, emitter, first_particle, particle_count, attribute_infos, tint, buffer,
                                             buffer_size, in_out_offset);
    Clock::time_point start = Clock::now();
    qeParticle::VertexDataResult result = RealGenerateVertexDataPartial(context, instance, emitter, first_particle, particle_count,
                                                                        attribute_infos, tint, buffer, buffer_size, in_out_offset);
    g_VerticesNs += Since(start);
    return result;
}

// The engine side of one run.
int RunParticlesChild()
{
    qeEngine::RegisterAll();
    qeEngine::PlatformInitialize();
    char arg0[] = "qeengine";
    char project[] = QE_BENCH_PARTICLES_PROJECT;
    char* argv[] = {arg0, project, 0};
    qeEngine::HEngine engine = qeEngine::Create(2, argv);
    if (!engine)
        return 1;
    int result = 0;
    uint64_t settle_end = qeTime::GetMonotonicMicros() + SETTLE_SECONDS * 1000000ull;
    while (result == 0 && qeTime::GetMonotonicMicros() < settle_end)
        if (qeEngine::Update(engine) != qeEngine::UPDATE_RESULT_RUNNING)
            result = 1;
    // The GL table is filled by now.
    g_Original = qeGraphics::g_GL;
    qeGraphics::g_GL.m_BufferData = TimedBufferData;
    qeGraphics::g_GL.m_BufferSubData = TimedBufferSubData;
    g_Timing = true;
    qeBenchChild::BeginProbe();
    uint64_t start = qeTime::GetMonotonicMicros();
    for (int i = 0; i < MEASURED_FRAMES && result == 0; ++i)
        if (qeEngine::Update(engine) != qeEngine::UPDATE_RESULT_RUNNING)
            result = 1;
    uint64_t elapsed = qeTime::GetMonotonicMicros() - start;
    qeBenchChild::EndProbe();
    g_Timing = false;
    qeGraphics::g_GL.m_BufferData = g_Original.m_BufferData;
    qeGraphics::g_GL.m_BufferSubData = g_Original.m_BufferSubData;
    if (result == 0)
    {
        double frames = MEASURED_FRAMES;
        printf("frame_ms %.3f update_ms %.4f vertices_ms %.4f upload_ms %.4f\n", (double)elapsed / 1000.0 / frames,
               (double)g_UpdateNs / 1e6 / frames, (double)g_VerticesNs / 1e6 / frames, (double)g_UploadNs / 1e6 / frames);
    }
    qeEngine::Destroy(engine);
    qeEngine::PlatformFinalize();
    return result;
}
