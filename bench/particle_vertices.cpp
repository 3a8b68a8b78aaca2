// Vertex generation of 10,000 live particles: 60,000 vertices written by
// qeParticle::GenerateVertexData through the material's attribute list,
// against a plain loop that writes the same six vertices per particle
// straight into the buffer. Per particle time, for each layout (the argument):
//   0  world position as 3 floats, texture coordinates as 2 floats, colour as
//      4 normalised bytes (24 bytes);
//   1  world position as 4 floats, texture coordinates as 2 floats, colour as
//      4 floats (40 bytes): the particle materials of the demo and of the
//      particle scene (bench/engine_particles_game), whose shaders declare
//      vec4 position, vec2 texcoord0 and vec4 color;
//   2  world position as 3 floats, texture coordinates and a colour of 4
//      floats (36 bytes): the same shader with vec3 position.
#include <benchmark/benchmark.h>

#include <string.h>

#include <vector>

#include <qesdk/graphics/graphics_vertices.h>
#include <qesdk/particle/particle.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/array.h>

#include <particle_ydf.h>

#include "../engine/particle/src/particle/particle_private.h"
#include "../engine/particle/src/test/particle_vertex_layout.h"

namespace
{
    // Sizes the emitter, the context, the fill loop and the vertex buffer together, so they stay
    // in step when it changes.
    const uint32_t PARTICLES = 10000;

    using namespace qeParticleTest;

    // The benchmark argument indexes both tables, and BM_Particle_PlainVertexLoop picks its vertex
    // type from the same number. A new layout needs an entry in each table, a branch there and a
    // wider DenseRange.
    const AttributeSpec* const LAYOUTS[] = {WORLD3_UV_BYTE4, WORLD4_UV_FLOAT4, WORLD3_UV_FLOAT4};
    const char* const LAYOUT_NAMES[] = {"world3_uv_byte4", "world4_uv_float4", "world3_uv_float4"};

    // Builds one instance with one emitter and pushes the particles straight into it, without a
    // simulation step, so both benchmarks read identical particles. The destructor releases its
    // handles, so pass it by reference, not by value.
    struct Fixture
    {
        qeArray<uint8_t>                 m_Bytes;
        qeParticle::HPrototype           m_Prototype;
        qeParticle::HParticleContext     m_Context;
        qeParticle::HInstance            m_Instance;
        qeParticleTest::VertexLayout     m_Layout;
        std::vector<uint8_t>             m_Buffer;

        explicit Fixture(int layout) : m_Layout(LAYOUTS[layout], 3)
        {
            qeParticleYDF::Emitter emitter;
            // Zeroing comes first so that the fields not set below hold zero.
            memset((void*)&emitter, 0, sizeof(emitter));
            emitter.m_Id = "bench";
            emitter.m_TileSource = "";
            emitter.m_Animation = "";
            emitter.m_Material = "";
            emitter.m_MaxParticleCount = PARTICLES;
            emitter.m_Rotation.m_W = 1.0f;
            qeParticleYDF::ParticleFx fx;
            memset((void*)&fx, 0, sizeof(fx));
            // The message only points at the local emitter, so it has to be serialised while that
            // is in scope.
            fx.m_Emitters = {&emitter, 1};
            qeYDF::SaveMessageToArray(&fx, m_Bytes);
            m_Prototype = qeParticle::NewPrototype(m_Bytes.Begin(), m_Bytes.Size());
            m_Context = qeParticle::CreateContext(1, PARTICLES);
            m_Instance = qeParticle::CreateInstance(m_Context, m_Prototype, 0);
            qeParticle::StartInstance(m_Context, m_Instance);
            qeParticle::Emitter& e = qeParticle::LookupInstance(m_Context, m_Instance)->m_Emitters[0];
            for (uint32_t i = 0; i < PARTICLES; ++i)
            {
                qeParticle::Particle p;
                memset((void*)&p, 0, sizeof(p));
                // Spreads the particles over a 100 x 100 grid: particle 1234 sits at (34, 12,
                // 0.5).
                p.m_RenderPosition = qeVMath::Vector3((float)(i % 100), (float)(i / 100), 0.5f);
                p.m_RenderRotation = qeVMath::MakeQuatRotationZ(0.001f * (float)i);
                p.m_RenderScale = 1.0f;
                p.m_RenderHalfWidth = 2.0f;
                p.m_RenderHalfHeight = 1.0f;
                p.m_Color = qeVMath::Vector4(1.0f, 0.5f, 0.25f, 1.0f);
                e.m_Particles.Push(p);
            }

            // One pass of vertices at the layout's stride: 60,000 x 24 = 1,440,000 bytes for
            // layout 0.
            m_Buffer.resize(PARTICLES * 6 * m_Layout.m_Infos.m_VertexStride);
        }
        ~Fixture()
        {
            // The instance goes before the context it was created in and the prototype it was made
            // from.
            qeParticle::DestroyInstance(m_Context, m_Instance);
            qeParticle::DestroyContext(m_Context);
            qeParticle::DeletePrototype(m_Prototype);
        }
    };

    // The plain loop's vertex: POSITION floats of position, the texture
    // coordinates and a colour of type Color.
    template <int POSITION, typename Color>
    struct PlainVertex
    {
        float m_Position[POSITION];
        float m_UV[2];
        Color m_Color[4];
    };
    // The buffer is sized by the layout's stride while PlainLoop advances by sizeof(PlainVertex),
    // so the two must agree: 12 + 8 + 4 = 24 here. A larger vertex would run past the end of the
    // buffer.
    static_assert(sizeof(PlainVertex<3, uint8_t>) == 24, "24-byte vertices");
    static_assert(sizeof(PlainVertex<4, float>) == 40, "40-byte vertices");
    static_assert(sizeof(PlainVertex<3, float>) == 36, "36-byte vertices");

    // The unnamed second parameter only selects the overload. The clamp precedes the cast because
    // converting a float outside the byte's range is undefined.
    uint8_t ToColor(float v, uint8_t)
    {
        return (uint8_t)(v < 0.0f ? 0.0f : (v > 255.0f ? 255.0f : v));
    }

    float ToColor(float v, float)
    {
        return v;
    }

    void SetPerParticle(benchmark::State& state, int layout)
    {
        state.SetLabel(LAYOUT_NAMES[layout]);
        // kIsRate divides the particle count by the elapsed time and kInvert turns that into
        // seconds per particle: a pass of 1 ms gives 100 ns. Call this after the timing loop, when
        // iterations() has its final value.
        state.counters["per_particle"] = benchmark::Counter((double)state.iterations() * PARTICLES,
                                                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    }

    template <int POSITION, typename Color>
    void PlainLoop(benchmark::State& state, const Fixture& f)
    {
        typedef PlainVertex<POSITION, Color> Vertex;
        // Two triangles share the diagonal from (-1, -1) to (1, 1), so two corners appear twice.
        // UVS follows the same order, with v = 1 at the lower edge.
        static const float CORNERS[6][2] = {{-1, -1}, {1, -1}, {1, 1}, {1, 1}, {-1, 1}, {-1, -1}};
        static const float UVS[6][2] = {{0, 1}, {1, 1}, {1, 0}, {1, 0}, {0, 0}, {0, 1}};
        const qeParticle::Emitter& e = qeParticle::LookupInstance(f.m_Context, f.m_Instance)->m_Emitters[0];
        qeVMath::Vector4 tint(1.0f);
        for (auto _ : state)
        {
            // Each pass overwrites the buffer from its start. The cast also drops the const that
            // comes with f, which is allowed because the callers' Fixture objects are not const.
            Vertex* out = (Vertex*)f.m_Buffer.data();
            for (const qeParticle::Particle& p : e.m_Particles)
            {
                // The scale multiplies the translation column too, so that column is set
                // afterwards; the other way round, the position would be scaled as well.
                qeVMath::Matrix4 world = qeVMath::MakeMatrix4FromQuat(p.m_RenderRotation) * p.m_RenderScale;
                world.m_Col[3] = qeVMath::Vector4(p.m_RenderPosition, 1.0f);
                qeVMath::Vector4 c = qeVMath::MulPerElem(p.m_Color, tint);
                Color color[4] = {ToColor(c.x, Color()), ToColor(c.y, Color()), ToColor(c.z, Color()), ToColor(c.w, Color())};
                for (int v = 0; v < 6; ++v)
                {
                    // Particle 0 has no rotation and sits at (0, 0, 0.5), so its first corner (-2,
                    // -1, 0) lands at (-2, -1, 0.5).
                    qeVMath::Vector4 w = world * qeVMath::Vector4(CORNERS[v][0] * p.m_RenderHalfWidth,
                                                                  CORNERS[v][1] * p.m_RenderHalfHeight, 0.0f, 1.0f);
                    out->m_Position[0] = w.x;
                    out->m_Position[1] = w.y;
                    out->m_Position[2] = w.z;
                    // This branch is compiled for three-float positions too, where a literal index
                    // 3 would lie outside the array; POSITION - 1 stays within it.
                    if (POSITION == 4)
                        out->m_Position[POSITION - 1] = w.w;
                    out->m_UV[0] = UVS[v][0];
                    out->m_UV[1] = UVS[v][1];
                    memcpy(out->m_Color, color, sizeof(color));
                    ++out;
                }
            }
            benchmark::DoNotOptimize(f.m_Buffer.data());
        }
    }
}

static void BM_Particle_GenerateVertexData(benchmark::State& state)
{
    const int layout = (int)state.range(0);
    Fixture f(layout);
    qeVMath::Vector4 tint(1.0f);
    for (auto _ : state)
    {
        // Passed by address, so it is set back to zero each pass: the buffer has room for just
        // one.
        uint32_t offset = 0;
        qeParticle::GenerateVertexData(f.m_Context, f.m_Instance, 0, &f.m_Layout.m_Infos, tint, f.m_Buffer.data(),
                                       (uint32_t)f.m_Buffer.size(), &offset);
        benchmark::DoNotOptimize(f.m_Buffer.data());
    }
    SetPerParticle(state, layout);
}
BENCHMARK(BM_Particle_GenerateVertexData)->DenseRange(0, 2);

static void BM_Particle_PlainVertexLoop(benchmark::State& state)
{
    const int layout = (int)state.range(0);
    Fixture f(layout);
    if (layout == 0)
        PlainLoop<3, uint8_t>(state, f);
    else if (layout == 1)
        PlainLoop<4, float>(state, f);
    else
        PlainLoop<3, float>(state, f);
    SetPerParticle(state, layout);
}
BENCHMARK(BM_Particle_PlainVertexLoop)->DenseRange(0, 2);
