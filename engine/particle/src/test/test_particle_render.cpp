// Render state, vertex data, render hashes and the render services of
// emitters. Particles are placed by hand where a test needs exact numbers.
#include <string.h>

#include <vector>

#include <graphics_ydf.h>

#include <qesdk/ylib/hash.h>

#include "particle_test_util.h"
#include "particle_vertex_layout.h"

using namespace qeParticle;
using namespace qeParticleTest;

namespace
{
    typedef VertexLayout Layout;

    // The tests overlay this on raw vertex buffers, so its members must match the test layout's
    // attributes in order and size: 12 bytes of position, 8 of texture coordinates and 4 of
    // colour, with no padding between them.
    struct Vertex
    {
        float   m_Position[3];
        float   m_UV[2];
        uint8_t m_Color[4];
    };
    // Buffer sizes and offsets below are written with a literal 24, so a member added to Vertex
    // has to stop the build here rather than shift the expected numbers.
    static_assert(sizeof(Vertex) == 24, "the test layout is 24 bytes");

    // Stand for textures and materials by address alone. The tests compare the pointers and never
    // read the ints, so all that matters is that the addresses differ.
    int s_Texture = 0;
    int s_OtherTexture = 0;
    // Shared by FetchTexture and FetchOwned, and it outlives a test. A test that sets it must
    // clear it again before any ASSERT that could leave the body, or the fetches of later tests
    // fail too.
    bool s_FetchFails = false;
    int  s_Material = 0;

    // Returns 0 for success and 1 for failure, leaving the output untouched on failure. Emitter 0
    // gets one texture and every other emitter the second, so two emitters of one prototype differ
    // in texture while the material is passed through from the prototype.
    int FetchTexture(const FetchParams* params, FetchOutput* out)
    {
        if (s_FetchFails)
            return 1;
        out->m_AnimationData.m_Texture = params->m_EmitterIndex == 0 ? &s_Texture : &s_OtherTexture;
        out->m_AnimationData.m_StructSize = sizeof(AnimationData);
        out->m_Material = params->m_Material;
        return 0;
    }

    class ParticleRenderTest : public ParticleTest
    {
    protected:
        // A started instance of one emitter holding `count` particles at
        // (i, 2, 3), half size 2 x 1, white.
        HInstance WithParticles(uint32_t count, const std::string& fields = "id: \"e\"")
        {
            // The particles are pushed straight into the emitter, with no Update that would spawn,
            // move or age them. The exact numbers hold only as long as a test does not update the
            // instance.
            HPrototype prototype = Build(EmitterText(fields));
            HInstance handle = CreateInstance(m_Context, prototype, 0);
            StartInstance(m_Context, handle);
            Emitter& emitter = EmitterOf(handle);
            for (uint32_t i = 0; i < count; ++i)
            {
                Particle particle;
                // Fields not set below, such as the frame, start at zero. The cast to void* tells
                // the compiler that clearing a class type bytewise is intended.
                memset((void*)&particle, 0, sizeof(particle));
                particle.m_RenderPosition = qeVMath::Vector3((float)i, 2.0f, 3.0f);
                // An all-zero quaternion is no rotation, so the one left by memset has to be
                // replaced for the corners to come out unturned.
                particle.m_RenderRotation = qeVMath::Quat();
                particle.m_RenderScale = 1.0f;
                particle.m_RenderHalfWidth = 2.0f;
                particle.m_RenderHalfHeight = 1.0f;
                particle.m_Color = qeVMath::Vector4(1.0f);
                emitter.m_Particles.Push(particle);
            }
            return handle;
        }
    };

    // Placement of one particle (source size 10, scale 1) for an animation.
    struct PlacementCase
    {
        const char* m_Name;
        uint32_t    m_Playback;
        uint32_t    m_Start, m_End, m_FPS;
        uint32_t    m_TileWidth, m_TileHeight;
        bool        m_AutoSize;
        float       m_Life;
        std::vector<float>    m_Ages;
        std::vector<uint32_t> m_Frames;
        float       m_HalfWidth, m_HalfHeight;
    };
}

// Needs no particle context: MakeRenderParams and PlaceParticle are called directly on an emitter
// description, an instance and particles made by hand.
TEST(ParticleRender, PlacementFollowsTheAnimation)
{
    // Room for 8 frames of 8 floats, which covers the highest end tile in the cases, 8.
    static const float TEXCOORDS[8 * 8] = {};
    static const float DIMS[2] = {40.0f, 20.0f};
    // Source size 10 gives a half size of 5, and the 64 x 32 tile halves the height to 2.5.
    // Playing once spreads the tiles over the life: 4 + floor(0.6 * 4) = 6, with the 30 fps
    // playing no part. Ping-pong over 4 tiles has 6 steps, 0 1 2 3 2 1, so at 6 fps age 0.68 is
    // step 4, tile 2, and age 1.01 wraps to tile 0. Backward at 8 fps, age 0.51 is step 4 and
    // wraps to tile 3.
    const PlacementCase cases[] = {
        {"aspect of a 64 x 32 tile", PLAYBACK_NONE, 0, 1, 0, 64, 32, false, 1.0f, {0.5f}, {0}, 5.0f, 2.5f},
        {"once forward, 60 % of a life", PLAYBACK_ONCE_FORWARD, 4, 8, 30, 0, 0, false, 1.0f, {0.6f}, {6}, 5.0f, 5.0f},
        {"loop ping-pong", PLAYBACK_LOOP_PINGPONG, 0, 4, 6, 0, 0, false, 10.0f,
         {0.01f, 0.18f, 0.35f, 0.51f, 0.68f, 0.85f, 1.01f}, {0, 1, 2, 3, 2, 1, 0}, 5.0f, 5.0f},
        {"loop backward at 8 fps", PLAYBACK_LOOP_BACKWARD, 0, 4, 8, 0, 0, false, 10.0f,
         {0.01f, 0.135f, 0.26f, 0.385f, 0.51f}, {3, 2, 1, 0, 3}, 5.0f, 5.0f},
        {"auto size on one frame", PLAYBACK_LOOP_FORWARD, 0, 1, 8, 0, 0, true, 1.0f, {0.5f}, {0}, 5.0f, 5.0f},
    };
    qeParticleYDF::Emitter desc;
    memset((void*)&desc, 0, sizeof(desc));
    desc.m_Space = qeParticleYDF::EMISSION_SPACE_WORLD;
    Instance instance;
    memset((void*)&instance, 0, sizeof(instance));
    // Zeroed memory would mean a scale of 0 and no valid rotation, and the expected sizes assume
    // scale 1 and no turn.
    instance.m_Scale = 1.0f;
    instance.m_Rotation = qeVMath::Quat();
    for (const PlacementCase& c : cases)
    {
        AnimationData animation;
        memset(&animation, 0, sizeof(animation));
        animation.m_TexCoords = TEXCOORDS;
        animation.m_TexDims = DIMS;
        animation.m_Playback = c.m_Playback;
        animation.m_StartTile = c.m_Start;
        animation.m_EndTile = c.m_End;
        animation.m_FPS = c.m_FPS;
        animation.m_TileWidth = c.m_TileWidth;
        animation.m_TileHeight = c.m_TileHeight;
        desc.m_SizeMode = c.m_AutoSize ? qeParticleYDF::SIZE_MODE_AUTO : qeParticleYDF::SIZE_MODE_MANUAL;
        RenderParams params;
        // The parameters depend on the instance, animation and description but not on a particle,
        // so one set serves all ages of the case.
        MakeRenderParams(&instance, animation, desc, 0.0f, &params);
        for (size_t i = 0; i < c.m_Ages.size(); ++i)
        {
            Particle particle;
            memset((void*)&particle, 0, sizeof(particle));
            particle.m_Rotation = qeVMath::Quat();
            particle.m_Scale = qeVMath::Vector3(1.0f);
            particle.m_SourceSize = 10.0f;
            particle.m_MaxLifeTime = c.m_Life;
            // The reciprocal is stored beside the life time and has to agree with it, since no
            // spawning code fills in the pair here.
            particle.m_OOMaxLifeTime = 1.0f / c.m_Life;
            // A particle counts down, so its age is life minus time left: with a life of 10, age
            // 0.18 is stored as 9.82.
            particle.m_TimeLeft = c.m_Life - c.m_Ages[i];
            PlaceParticle(params, animation, &particle);
            EXPECT_EQ(c.m_Frames[i], particle.m_Frame) << c.m_Name << " at " << c.m_Ages[i];
            EXPECT_FLOAT_EQ(c.m_HalfWidth, particle.m_RenderHalfWidth) << c.m_Name;
            EXPECT_FLOAT_EQ(c.m_HalfHeight, particle.m_RenderHalfHeight) << c.m_Name;
        }
    }
}

// Goes from exact values for one quad to the rules for placing quads in a buffer. The same emitter
// is used throughout, so the vertex index and count checked at the end are those of the latest
// call.
TEST_F(ParticleRenderTest, VerticesAreWrittenQuadByQuad)
{
    Layout layout;
    HInstance handle = WithParticles(2);
    qeVMath::Vector4 tint(1.0f);

    // One particle's six vertices, corners and texture coordinates in order.
    std::vector<Vertex> vertices(12);
    uint32_t offset = 0;
    // The emitter holds two particles and the buffer has room for both, but only one is asked for,
    // so the offset moves by one quad, 144 bytes.
    ASSERT_EQ(VERTEX_DATA_RESULT_OK, GenerateVertexDataPartial(m_Context, handle, 0, 0, 1, &layout.m_Infos, tint,
                                                               vertices.data(), 12 * 24, &offset));
    EXPECT_EQ(6u * 24u, offset);
    // Particle 0 sits at (0, 2, 3) with half size 2 x 1, so x runs from -2 to 2 and y from 1 to 3.
    // Two triangles share the diagonal from bottom left to top right, and v is 1 at the bottom
    // edge.
    const float positions[6][3] = {{-2, 1, 3}, {2, 1, 3}, {2, 3, 3}, {2, 3, 3}, {-2, 3, 3}, {-2, 1, 3}};
    const float uvs[6][2] = {{0, 1}, {1, 1}, {1, 0}, {1, 0}, {0, 0}, {0, 1}};
    for (int v = 0; v < 6; ++v)
    {
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(positions[v][k], vertices[v].m_Position[k]) << "vertex " << v;
        EXPECT_EQ(uvs[v][0], vertices[v].m_UV[0]) << "vertex " << v;
        EXPECT_EQ(uvs[v][1], vertices[v].m_UV[1]) << "vertex " << v;
        // A colour component goes into a byte attribute unscaled: 1.0 becomes 1, not 255.
        EXPECT_EQ(1, vertices[v].m_Color[3]);
    }
    // A layout the general attribute writer takes (an attribute stepped per
    // instance is not written per vertex) gives the same bytes.
    qeGraphics::VertexAttribute general[4];
    memcpy(general, layout.m_Attributes, 3 * sizeof(qeGraphics::VertexAttribute));
    // The extra attribute is a copy of the colour, stepped per instance. It is enough to rule out
    // the direct writer, and since it takes no room in a vertex the stride stays 24.
    general[3] = general[2];
    general[3].m_StepFunction = qeGraphics::VERTEX_STEP_FUNCTION_INSTANCE;
    qeGraphics::VertexAttributeInfos general_infos = {general, 4, 24, sizeof(qeGraphics::VertexAttributeInfos)};
    std::vector<Vertex> again(12);
    offset = 0;
    GenerateVertexDataPartial(m_Context, handle, 0, 0, 1, &general_infos, tint, again.data(), 12 * 24, &offset);
    EXPECT_EQ(0, memcmp(vertices.data(), again.data(), 6 * 24));

    Stats stats = {0, 0, sizeof(Stats)};
    GetStats(m_Context, &stats);
    // Two particles are alive and two calls have each written one; the expected count is neither
    // the number alive nor the sum over the calls.
    EXPECT_EQ(1u, stats.m_Particles);

    // The flips reorder the corners.
    struct Flip
    {
        uint32_t m_H, m_V;
        float    m_First[2];
        float    m_Third[2];
    };
    const Flip flips[] = {{1, 0, {1, 1}, {0, 0}}, {0, 1, {0, 0}, {1, 1}}, {1, 1, {1, 0}, {0, 1}}};
    // The last case leaves both flips set on the emitter. The checks after the loop look at
    // offsets, counts and guard bytes, which do not depend on them.
    for (const Flip& f : flips)
    {
        EmitterOf(handle).m_AnimationData.m_HFlip = f.m_H;
        EmitterOf(handle).m_AnimationData.m_VFlip = f.m_V;
        offset = 0;
        GenerateVertexDataPartial(m_Context, handle, 0, 0, 1, &layout.m_Infos, tint, vertices.data(), 12 * 24, &offset);
        EXPECT_EQ(f.m_First[0], vertices[0].m_UV[0]) << f.m_H << f.m_V;
        EXPECT_EQ(f.m_First[1], vertices[0].m_UV[1]) << f.m_H << f.m_V;
        EXPECT_EQ(f.m_Third[0], vertices[2].m_UV[0]) << f.m_H << f.m_V;
        EXPECT_EQ(f.m_Third[1], vertices[2].m_UV[1]) << f.m_H << f.m_V;
    }

    // An offset of 100 bytes at stride 24 starts at vertex 5.
    std::vector<uint8_t> bytes(24 * 11 + 8, 0xAB);
    offset = 100;
    EXPECT_EQ(VERTEX_DATA_RESULT_BUFFER_FULL,
              GenerateVertexData(m_Context, handle, 0, &layout.m_Infos, tint, bytes.data(), 24 * 11, &offset));
    // Quads start on a whole vertex, so 100 / 24 = 4.17 is rounded up to 5. The offset grows by
    // the bytes written alone, 100 + 144 = 244, without the 20 bytes skipped to reach vertex 5.
    EXPECT_EQ(100u + 6u * 24u, offset);   // vertices 5 .. 10; the second quad does not fit
    EXPECT_EQ(5u, EmitterOf(handle).m_VertexIndex);
    offset = 0;
    EXPECT_EQ(VERTEX_DATA_RESULT_BUFFER_FULL,
              GenerateVertexData(m_Context, handle, 0, &layout.m_Infos, tint, bytes.data(), 24 * 11, &offset));
    // After the first quad 5 of the 11 vertices are free. A quad is written whole or not at all,
    // so the offset stops at 144.
    EXPECT_EQ(6u * 24u, offset);
    // Covers both calls above, as they wrote into the same buffer.
    for (size_t i = 24 * 11; i < bytes.size(); ++i)
        EXPECT_EQ(0xAB, bytes[i]) << "written past the buffer at " << i;
    // The count is that of the latest call, 6, and does not add up over the two.
    EXPECT_EQ(6u, EmitterOf(handle).m_VertexCount);

    offset = 100;
    std::vector<uint8_t> big(24 * 20);
    // With 20 vertices both quads fit behind the rounded start: 5 + 12 = 17.
    EXPECT_EQ(VERTEX_DATA_RESULT_OK,
              GenerateVertexData(m_Context, handle, 0, &layout.m_Infos, tint, big.data(), 24 * 20, &offset));
    EXPECT_EQ(5u, EmitterOf(handle).m_VertexIndex);
    EXPECT_EQ(100u + 12u * 24u, offset);
    EXPECT_EQ(12u, CountEmitterVertices(m_Context, handle, 0));
}

namespace
{
    // Short names that keep the table of layouts below readable.
    const uint32_t V = qeGraphics::VERTEX_STEP_FUNCTION_VERTEX;
    const uint32_t WORLD = qeGraphics::COORDINATE_SPACE_WORLD;
    const uint32_t LOCAL = qeGraphics::COORDINATE_SPACE_LOCAL;
    const uint32_t DEFAULT = qeGraphics::COORDINATE_SPACE_DEFAULT;
    const uint32_t POSITION = qeGraphics::SEMANTIC_TYPE_POSITION;
    const uint32_t TEXCOORD = qeGraphics::SEMANTIC_TYPE_TEXCOORD;
    const uint32_t COLOR = qeGraphics::SEMANTIC_TYPE_COLOR;
    const uint32_t FLOAT = VA::DATA_TYPE_FLOAT;
    const uint32_t UBYTE = VA::DATA_TYPE_UNSIGNED_BYTE;

    // A layout and whether the direct writer takes it.
    struct LayoutCase
    {
        const char*                m_Name;
        std::vector<AttributeSpec> m_Attributes;
        // The answer expected from IsDirectVertexLayout. The bytes of both writers are compared
        // whatever it says.
        bool                       m_Direct;
    };
}

// Every plain layout (positions, texture coordinates and a colour, in any
// order and shape the direct writer takes) is written to the same bytes by
// the direct writer and by the general attribute writer, for particles of
// any rotation, scale, size, frame, flip and colour; the layouts it does not
// take go to the general writer.
TEST_F(ParticleRenderTest, DirectLayoutsWriteWhatTheGeneralWriterWrites)
{
    const AttributeSpec world3 = WORLD3, world4 = WORLD4, uv = UV, float4 = FLOAT4, byte4 = BYTE4;
    // The first group varies order, element counts and coordinate spaces within what the direct
    // writer takes. Each layout in the second group breaks one of its conditions, such as a
    // repeated semantic, an unsupported type or a per-instance step.
    const LayoutCase cases[] = {
        {"the tests' layout", {world3, uv, byte4}, true},
        {"vec4 position, texcoord0, color (demo, particle scene)", {world4, uv, float4}, true},
        {"vec3 position, texcoord0, color", {world3, uv, float4}, true},
        {"vec4 position, byte colour", {world4, uv, byte4}, true},
        {"as reflected: color, position, texcoord0", {float4, world4, uv}, true},
        {"texcoord0, byte colour, vec3 position", {uv, byte4, world3}, true},
        {"position alone", {world3}, true},
        {"scalar world position", {{POSITION, WORLD, FLOAT, VA::VECTOR_TYPE_SCALAR, V}, uv}, true},
        {"vec2 world position", {{POSITION, WORLD, FLOAT, VA::VECTOR_TYPE_VEC2, V}, float4}, true},
        {"local vec3 and world vec2 positions",
         {{POSITION, LOCAL, FLOAT, VA::VECTOR_TYPE_VEC3, V}, {POSITION, WORLD, FLOAT, VA::VECTOR_TYPE_VEC2, V}, uv, byte4},
         true},
        {"local vec4 position", {{POSITION, DEFAULT, FLOAT, VA::VECTOR_TYPE_VEC4, V}, uv}, true},
        {"local scalar position", {{POSITION, LOCAL, FLOAT, VA::VECTOR_TYPE_SCALAR, V}, byte4}, true},
        {"vec3 colours", {world3, {COLOR, DEFAULT, FLOAT, VA::VECTOR_TYPE_VEC3, V}}, true},
        {"vec3 byte colour", {world4, uv, {COLOR, DEFAULT, UBYTE, VA::VECTOR_TYPE_VEC3, V}}, true},
        {"colour and texture coordinates alone", {float4, uv}, true},
        // Left to the general writer.
        {"a second texcoord", {world3, uv, uv, byte4}, false},
        {"a second colour", {world3, byte4, float4}, false},
        {"a vec3 texcoord", {world3, {TEXCOORD, DEFAULT, FLOAT, VA::VECTOR_TYPE_VEC3, V}}, false},
        {"a vec2 colour", {world3, {COLOR, DEFAULT, FLOAT, VA::VECTOR_TYPE_VEC2, V}}, false},
        {"a short colour", {world3, {COLOR, DEFAULT, VA::DATA_TYPE_UNSIGNED_SHORT, VA::VECTOR_TYPE_VEC4, V}}, false},
        {"a byte position", {{POSITION, WORLD, UBYTE, VA::VECTOR_TYPE_VEC4, V}, uv}, false},
        {"a normal", {world3, {qeGraphics::SEMANTIC_TYPE_NORMAL, DEFAULT, FLOAT, VA::VECTOR_TYPE_VEC3, V}}, false},
        {"a page index", {world3, uv, {qeGraphics::SEMANTIC_TYPE_PAGE_INDEX, DEFAULT, FLOAT, VA::VECTOR_TYPE_SCALAR, V}}, false},
        {"a texture transform", {world3, {qeGraphics::SEMANTIC_TYPE_TEXTURE_TRANSFORM_2D, DEFAULT, FLOAT, VA::VECTOR_TYPE_MAT3, V}},
         false},
        {"a colour per instance",
         {world3, uv, {COLOR, DEFAULT, FLOAT, VA::VECTOR_TYPE_VEC4, qeGraphics::VERTEX_STEP_FUNCTION_INSTANCE}}, false},
    };

    // Particles of every kind: turned about z and about a skew axis,
    // mirrored, scaled, of zero and negative-zero size, huge, with colours
    // outside the byte range and NaN, on frames of a three-frame animation.
    const uint32_t COUNT = 9;
    HInstance handle = WithParticles(COUNT);
    Emitter& emitter = EmitterOf(handle);
    const qeVMath::Quat turns[] = {qeVMath::Quat(), qeVMath::MakeQuatRotationZ(0.7f),
                                   qeVMath::Normalize(qeVMath::Quat(0.3f, -0.5f, 0.2f, 0.8f))};
    const float scales[] = {1.0f, 0.5f, -2.0f};
    // The comparison is bytewise, so 0.0 and -0.0 count as different: both writers have to do the
    // arithmetic in a way that gives the same sign of zero.
    const float halves[][2] = {{2.0f, 1.0f}, {0.0f, -0.0f}, {1.0e30f, 3.5f}};
    const qeVMath::Vector4 colors[] = {qeVMath::Vector4(1.0f, 0.5f, 0.25f, 1.0f), qeVMath::Vector4(300.0f, -4.0f, 254.9f, 0.0f),
                                       qeVMath::Vector4(NAN, 1.0f, -0.0f, 2.5f)};
    for (uint32_t i = 0; i < COUNT; ++i)
    {
        // Turn and frame follow i % 3, the scale changes every third particle, and size and colour
        // are shifted by one and two. Particle 4, for example, is turned about z, scaled by 0.5,
        // has the huge half size, the plain colour and frame 1.
        Particle& p = emitter.m_Particles[i];
        p.m_RenderPosition = qeVMath::Vector3(-1.25f * (float)i, 0.1f * (float)i, i % 2 ? -0.0f : 7.0f);
        p.m_RenderRotation = turns[i % 3];
        p.m_RenderScale = scales[(i / 3) % 3];
        p.m_RenderHalfWidth = halves[(i + 1) % 3][0];
        p.m_RenderHalfHeight = halves[(i + 1) % 3][1];
        p.m_Color = colors[(i + 2) % 3];
        p.m_Frame = i % 3;
    }
    float frames[3 * 8];
    for (uint32_t i = 0; i < 3 * 8; ++i)
        frames[i] = 0.03125f * (float)(i * 7 % 32);
    const qeVMath::Vector4 tint(1.0f, 0.5f, 2.0f, 1.0f);

    for (const LayoutCase& c : cases)
    {
        VertexLayout layout(c.m_Attributes.data(), (uint32_t)c.m_Attributes.size());
        const qeGraphics::VertexAttributeInfos& infos = layout.m_Infos;
        EXPECT_EQ(c.m_Direct, IsDirectVertexLayout(infos)) << c.m_Name;
        for (uint32_t animated = 0; animated < 2; ++animated)
        {
            // Null coordinates cover particles without animation frames; otherwise each particle's
            // m_Frame selects its 8 floats in the table.
            emitter.m_AnimationData.m_TexCoords = animated ? frames : 0;
            for (uint32_t flip = 0; flip < 4; ++flip)
            {
                // The two bits of the counter are the two flips: 0 is none, 1 horizontal, 2
                // vertical and 3 both.
                emitter.m_AnimationData.m_HFlip = flip & 1;
                emitter.m_AnimationData.m_VFlip = flip >> 1;
                // From vertex 1, with room for all but the last particle.
                const uint32_t size = (1 + 6 * (COUNT - 1)) * infos.m_VertexStride + 5;
                // Both buffers start with the same fill and are compared over their full length.
                // That includes vertex 0 before the start, the spare bytes and 16 guard bytes, so
                // a stray write by one of the writers shows up as a difference.
                std::vector<uint8_t> direct(size + 16, 0xCD), general(size + 16, 0xCD);
                uint32_t direct_bytes = 0, general_bytes = 0;
                VertexDataResult direct_result =
                    WriteVertexData(&emitter, infos, tint, direct.data(), size, 1, 0, COUNT, &direct_bytes, true);
                VertexDataResult general_result =
                    WriteVertexData(&emitter, infos, tint, general.data(), size, 1, 0, COUNT, &general_bytes, false);
                EXPECT_EQ(VERTEX_DATA_RESULT_BUFFER_FULL, direct_result) << c.m_Name;
                EXPECT_EQ(general_result, direct_result) << c.m_Name;
                EXPECT_EQ(6u * (COUNT - 1) * infos.m_VertexStride, direct_bytes) << c.m_Name;
                EXPECT_EQ(general_bytes, direct_bytes) << c.m_Name;
                for (uint32_t b = 0; b < direct.size(); ++b)
                {
                    if (direct[b] != general[b])
                    {
                        ADD_FAILURE() << c.m_Name << ", animated " << animated << ", flip " << flip << ": byte " << b
                                      << " of vertex " << b / infos.m_VertexStride << " is " << (int)direct[b]
                                      << ", the general writer's " << (int)general[b];
                        // One differing byte is usually followed by many more, so only the first
                        // in each buffer is reported.
                        break;
                    }
                }
                // The drawing components index four of each particle's six
                // vertices: 3 and 5 must repeat 2 and 0 byte for byte.
                const uint32_t stride = infos.m_VertexStride;
                // Visits the eight quads that fit. They begin at vertex 1, so at stride 24 quad 2
                // starts at vertex 13, byte 312.
                for (uint32_t q = 0; q + 1 < COUNT; ++q)
                {
                    const uint8_t* quad = direct.data() + (1 + 6 * q) * stride;
                    EXPECT_EQ(0, memcmp(quad + 3 * stride, quad + 2 * stride, stride)) << c.m_Name << ", flip " << flip << ", particle " << q;
                    EXPECT_EQ(0, memcmp(quad + 5 * stride, quad, stride)) << c.m_Name << ", flip " << flip << ", particle " << q;
                }
            }
        }
    }
}

TEST_F(ParticleRenderTest, BoundsAndFetchWarnings)
{
    HPrototype prototype = Build(EmitterText("id: \"e\" duration: 10 " + Constant("EMITTER_KEY_SPAWN_RATE", 10) +
                                             Constant("EMITTER_KEY_PARTICLE_LIFE_TIME", 5) +
                                             Constant("EMITTER_KEY_PARTICLE_SIZE", 1) +
                                             "particle_properties { key: PARTICLE_KEY_SCALE points { y: 1 } }"));
    // The id is set by hand on the prototype; it is the hash whose name the fetch warning has to
    // print.
    prototype->m_Emitters[0].m_AnimationId = qeHashString64("spin");
    HInstance handle = CreateInstance(m_Context, prototype, 0);
    SetPosition(m_Context, handle, qeVMath::Vector3(4.0f, 5.0f, 6.0f));
    RefreshEmitterRenderState(m_Context, handle, 0, 0.0f);
    EmitterRenderData* data = 0;
    // The render data is returned and also stored through the last argument, which other tests
    // pass as 0. The pointer is kept over the updates below, which refresh the same data in place.
    ASSERT_EQ(FindEmitterRenderData(m_Context, handle, 0, &data), data);
    ASSERT_NE(nullptr, data);
    EXPECT_EQ(4.0f, data->m_BoundingCenter.x);
    EXPECT_EQ(6.0f, data->m_BoundingCenter.z);
    // Without particles the bounds are a point at the instance's position.
    EXPECT_EQ(0.0f, data->m_RadiusSq);

    qeHashEnableReverseHash(true);
    // The result is not used. Hashing the string once reverse lookup is on records its text, so
    // that the log can show 'spin' for the hash.
    qeHashString64("spin");
    StartInstance(m_Context, handle);
    s_FetchFails = true;
    qeTest::LogCapture log;
    for (int i = 0; i < 3; ++i)
        Update(m_Context, 0.1f, FetchTexture);
    // Three updates in a row fail to fetch, yet the warning is expected once, not once per frame.
    EXPECT_EQ(1, CountLines(log, "The animation 'spin' could not be found"));
    s_FetchFails = false;
    Update(m_Context, 0.1f, FetchTexture);
    // The first fetch that succeeds must reach the render data within the same update.
    EXPECT_EQ(&s_Texture, data->m_Texture);
    ASSERT_GT(GetParticleCount(m_Context, handle, 0), 0u);
    EXPECT_GT(data->m_RadiusSq, 0.0f);
    s_FetchFails = true;
    Update(m_Context, 0.1f, FetchTexture);
    EXPECT_EQ(1, CountLines(log, "The animation 'spin' could not be found"));
    s_FetchFails = false;
    qeHashEnableReverseHash(false);
}

TEST_F(ParticleRenderTest, RenderHashesBatchEqualEmitters)
{
    HPrototype prototype = Build(EmitterText("id: \"a\"") + EmitterText("id: \"b\""));
    SetMaterial(prototype, 0, &s_Material);
    SetMaterial(prototype, 1, &s_Material);
    HInstance one = CreateInstance(m_Context, prototype, 0);
    HInstance two = CreateInstance(m_Context, prototype, 0);
    // The order matters: the fetch puts texture and material into the emitter, the refresh carries
    // them into the render data, and the hashes are then computed from that.
    auto refresh = [&](HInstance handle) {
        for (uint32_t i = 0; i < 2; ++i)
        {
            FetchResources(m_Context, handle, Get(handle), i, FetchTexture);
            RefreshEmitterRenderState(m_Context, handle, i, 0.0f);
        }
        RecomputeRenderHashes(m_Context, handle);
    };
    refresh(one);
    refresh(two);
    EmitterRenderData* a = FindEmitterRenderData(m_Context, one, 0, 0);
    EmitterRenderData* b = FindEmitterRenderData(m_Context, two, 0, 0);
    EXPECT_EQ(a->m_MixedHash, b->m_MixedHash);
    EXPECT_NE(a->m_MixedHash, FindEmitterRenderData(m_Context, one, 1, 0)->m_MixedHash);   // other texture

    uint64_t tint = qeHashString64("tint");
    qeVMath::Matrix4 m1, m2;
    m2.m_Col[2].x = 9.0f;   // differs only after the fourth float
    SetRenderConstantMatrix(m_Context, one, qeHashString64("a"), tint, m1);
    SetRenderConstantMatrix(m_Context, two, qeHashString64("a"), tint, m2);
    RecomputeRenderHashes(m_Context, one);
    RecomputeRenderHashes(m_Context, two);
    EXPECT_EQ(a->m_MixedHash, b->m_MixedHash);

    // Two hashes are kept, one with and one without the material. Both are saved here so that a
    // change of material alone can be shown to alter only the first.
    uint32_t without = b->m_MixedHashNoMaterial;
    uint32_t with = b->m_MixedHash;
    int other_material = 0;
    // Written where a fetch would leave it; the refresh that follows moves it into the render data
    // before the hash is taken.
    EmitterOf(two).m_FetchedMaterial = &other_material;
    RefreshEmitterRenderState(m_Context, two, 0, 0.0f);
    RecomputeRenderHashes(m_Context, two);
    EXPECT_NE(with, b->m_MixedHash);
    EXPECT_EQ(without, b->m_MixedHashNoMaterial);
}

namespace
{
    // What FetchSwitching hands out: the owner's texture and material of the
    // moment (an atlas or material replaced between two updates).
    void* s_FetchedTexture = 0;
    void* s_FetchedMaterial = 0;

    // Ignores its parameters, so it suits a single emitter. A test sets both pointers before each
    // Update.
    int FetchSwitching(const FetchParams*, FetchOutput* out)
    {
        out->m_AnimationData.m_Texture = s_FetchedTexture;
        out->m_AnimationData.m_StructSize = sizeof(AnimationData);
        out->m_Material = s_FetchedMaterial;
        return 0;
    }
}

// An update whose fetch hands an emitter another texture or material gives
// it the batch key of what it now draws with, as a fresh computation does.
TEST_F(ParticleRenderTest, AnotherFetchedTextureOrMaterialGivesAnotherBatchKey)
{
    int other_material = 0;
    struct Case
    {
        const char* m_Name;
        void*       m_Texture;
        void*       m_Material;
    };
    // Each case changes exactly one of the two pointers, so a new key can only come from that one.
    const Case cases[] = {{"texture", &s_OtherTexture, &s_Material}, {"material", &s_Texture, &other_material}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        HPrototype prototype = Build(EmitterText("id: \"e\" duration: 10 " + Constant("EMITTER_KEY_SPAWN_RATE", 10) +
                                                 Constant("EMITTER_KEY_PARTICLE_LIFE_TIME", 5)));
        HInstance handle = CreateInstance(m_Context, prototype, 0);
        StartInstance(m_Context, handle);
        s_FetchedTexture = &s_Texture;
        s_FetchedMaterial = &s_Material;
        Update(m_Context, 0.1f, FetchSwitching);
        EmitterRenderData* data = FindEmitterRenderData(m_Context, handle, 0, 0);
        uint32_t before = data->m_MixedHash;

        s_FetchedTexture = c.m_Texture;
        s_FetchedMaterial = c.m_Material;
        Update(m_Context, 0.1f, FetchSwitching);
        EXPECT_EQ(c.m_Texture, data->m_Texture);
        EXPECT_EQ(c.m_Material, data->m_Material);
        // Taken before the explicit recomputation below, which must then change nothing: the
        // update alone has to leave the key current.
        uint32_t after = data->m_MixedHash;
        EXPECT_NE(before, after);
        RecomputeRenderHashes(m_Context, handle);
        EXPECT_EQ(data->m_MixedHash, after);
        DestroyInstance(m_Context, handle);
    }
}

TEST_F(ParticleRenderTest, RenderConstantsGrowAndReset)
{
    HInstance handle = WithParticles(0);
    uint64_t e = qeHashString64("e");
    for (uint64_t name = 1; name <= 4; ++name)
        SetRenderConstant(m_Context, handle, e, name, qeVMath::Vector4(1.0f));
    // Setting a name that is already there overwrites its value, so the size stays at 4.
    SetRenderConstant(m_Context, handle, e, 1, qeVMath::Vector4(2.0f));
    EXPECT_EQ(4u, EmitterOf(handle).m_RenderConstants.Size());
    EXPECT_EQ(4u, EmitterOf(handle).m_RenderConstants.Capacity());
    SetRenderConstant(m_Context, handle, e, 5, qeVMath::Vector4(1.0f));
    // The fifth name no longer fits and the capacity goes from 4 to 8. Growing can move the array,
    // so the render data's pointer is checked against its present start.
    EXPECT_EQ(8u, EmitterOf(handle).m_RenderConstants.Capacity());
    EXPECT_EQ(EmitterOf(handle).m_RenderConstants.Begin(), FindEmitterRenderData(m_Context, handle, 0, 0)->m_RenderConstants);

    // Cleared by hand, so that a flag found set afterwards could only come from the reset. Name 99
    // was never set; resetting it must remove nothing and must not ask for new hashes. The cast
    // narrows the mask back after ~ has widened it to int.
    EmitterOf(handle).m_Flags &= (uint16_t)~EMITTER_FLAG_RENDER_HASH_DIRTY;
    ResetRenderConstant(m_Context, handle, e, 99);
    EXPECT_EQ(5u, EmitterOf(handle).m_RenderConstants.Size());
    EXPECT_EQ(0, EmitterOf(handle).m_Flags & EMITTER_FLAG_RENDER_HASH_DIRTY);
}

TEST_F(ParticleRenderTest, ScratchBlocksAreReusedAfterARewind)
{
    uint8_t data[64];
    for (int i = 0; i < 64; ++i)
        data[i] = (uint8_t)i;
    // Nothing to write gives no block: a size of 0 returns null.
    EXPECT_EQ(nullptr, WriteAttributeToScratchBuffer(m_Context, data, 0));
    qeTest::LogCapture log;
    void* first = WriteAttributeToScratchBuffer(m_Context, data, 64);
    void* second = WriteAttributeToScratchBuffer(m_Context, data, 64);
    // Read after the second write has overflowed: the overflow must leave the first block where it
    // is, since pointers already handed out are still in use.
    EXPECT_EQ(0, memcmp(first, data, 64));
    EXPECT_EQ(1, CountLines(log, "Overflow when writing scratch buffer data for particles."));
    ResetAttributeScratchBuffer(m_Context);
    EXPECT_EQ(first, WriteAttributeToScratchBuffer(m_Context, data, 4));
    // The second write after the rewind gets the block of the second write before it, even though
    // the first took only 4 of its 64 bytes. Neither write may overflow again.
    EXPECT_EQ(second, WriteAttributeToScratchBuffer(m_Context, data, 4));
    EXPECT_EQ(0, CountLines(log, "Overflow"));
}

namespace
{
    int s_RenderCalls = 0;
    int CountRender(void*, void*, void*, const qeVMath::Matrix4*, uint32_t, uint32_t index, uint32_t count,
                    RenderConstant*, uint32_t)
    {
        ++s_RenderCalls;
        // Packs the vertex range into the result, which RenderEmitter hands back: index 6 and
        // count 6 come out as 6006.
        return (int)(index * 1000 + count);
    }

    int s_Lines = 0;
    void CountLine(void*, const qeVMath::Vector3&, const qeVMath::Vector3&, const qeVMath::Vector4&)
    {
        ++s_Lines;
    }
}

TEST_F(ParticleRenderTest, RenderEmitterCallsBackForWrittenVertices)
{
    // The counter is static, so it is reset before use.
    s_RenderCalls = 0;
    HInstance handle = WithParticles(1);
    // The emitter has a particle but no vertices have been generated for it, so the callback is
    // not called and the result is 0.
    EXPECT_EQ(0, RenderEmitter(m_Context, handle, 0, 0, CountRender));
    EXPECT_EQ(0, s_RenderCalls);

    Layout layout;
    std::vector<uint8_t> bytes(24 * 12);
    // Byte 144 is vertex 6, which leaves room in the 12 vertices for exactly one quad.
    uint32_t offset = 24 * 6;
    GenerateVertexData(m_Context, handle, 0, &layout.m_Infos, qeVMath::Vector4(1.0f), bytes.data(), 24 * 12, &offset);
    EXPECT_EQ(6006, RenderEmitter(m_Context, handle, 0, 0, CountRender));
    EXPECT_EQ(1, s_RenderCalls);

    qeTest::LogCapture log;
    // The prototype has one emitter, so index 1 is out of range. That must end in a log line and
    // 0, not in a callback.
    EXPECT_EQ(0, RenderEmitter(m_Context, handle, 1, 0, CountRender));
    EXPECT_TRUE(log.Contains("The particlefx emitter could not be found when rendering."));
    DestroyInstance(m_Context, handle);
    // The handle is stale by now. The lookup has to notice this and report the instance, not the
    // emitter, as missing.
    EXPECT_EQ(0, RenderEmitter(m_Context, handle, 0, 0, CountRender));
    EXPECT_TRUE(log.Contains("The particlefx instance could not be found when rendering."));
}

// The instances are neither started nor updated: an outline needs only the emitter's type and
// sizes.
TEST_F(ParticleRenderTest, EmitterShapesAreOutlined)
{
    struct Case
    {
        const char* m_Type;
        std::string m_Sizes;
        int         m_Lines;
    };
    // A box is drawn as its 12 edges. A shape with a size missing draws nothing at all rather than
    // a partial outline, and a circle has no outline either.
    const Case cases[] = {
        {"EMITTER_TYPE_BOX", Constant("EMITTER_KEY_SIZE_X", 2) + Constant("EMITTER_KEY_SIZE_Y", 2) +
                                 Constant("EMITTER_KEY_SIZE_Z", 2), 12},
        {"EMITTER_TYPE_SPHERE", Constant("EMITTER_KEY_SIZE_X", 2), 48},
        {"EMITTER_TYPE_CONE", Constant("EMITTER_KEY_SIZE_X", 2) + Constant("EMITTER_KEY_SIZE_Y", 2), 20},
        {"EMITTER_TYPE_BOX", Constant("EMITTER_KEY_SIZE_X", 2), 0},   // too few sizes
        {"EMITTER_TYPE_CIRCLE", Constant("EMITTER_KEY_SIZE_X", 2), 0},
    };
    for (const Case& c : cases)
    {
        // Replaces the helper's default required fields, since the emitter type is one of them.
        std::string required = std::string("mode: PLAY_MODE_LOOP space: EMISSION_SPACE_WORLD type: ") + c.m_Type +
                               " max_particle_count: 4";
        HPrototype prototype = Build(EmitterText(c.m_Sizes, required));
        HInstance handle = CreateInstance(m_Context, prototype, 0);
        s_Lines = 0;
        DrawEmitterShapes(m_Context, 0, CountLine);
        EXPECT_EQ(c.m_Lines, s_Lines) << c.m_Type;
        // DrawEmitterShapes is given no instance, so one left over from an earlier case would add
        // its lines to the count.
        DestroyInstance(m_Context, handle);
    }
}

namespace
{
    // What a particle-effect resource fetches: its own tile source and
    // material, on the heap and freed when the effect is replaced.
    int FetchOwned(const FetchParams* params, FetchOutput* out)
    {
        if (s_FetchFails)
            return 1;
        out->m_AnimationData.m_Texture = params->m_TileSource;
        out->m_AnimationData.m_StructSize = sizeof(AnimationData);
        out->m_Material = params->m_Material;
        return 0;
    }
}

// A replacement of the prototype after the update (a script's later in the
// frame, or while the owner is not updated) frees the old description,
// materials and tile sources before the draw reads the emitters' render
// data: what is handed out then is made from the prototype as it is now.
TEST_F(ParticleRenderTest, RenderDataFollowsAReplacedPrototype)
{
    struct Case
    {
        const char* m_Name;
        bool        m_FetchFails; // the next fetch fails: nothing fetched before is kept
    };
    const Case cases[] = {{"fetched again", false}, {"fetch fails", true}};
    const std::string spawning = "duration: 10 " + Constant("EMITTER_KEY_SPAWN_RATE", 10) +
                                 Constant("EMITTER_KEY_PARTICLE_LIFE_TIME", 5);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        HPrototype prototype =
            Build(EmitterText("id: \"e\" " + spawning + " attributes { name: \"old\" element_count: 4 }"));
        int* material = new int(1);
        int* tile_source = new int(2);
        SetMaterial(prototype, 0, material);
        SetTileSource(prototype, 0, tile_source);
        HInstance handle = CreateInstance(m_Context, prototype, 0);
        StartInstance(m_Context, handle);
        Update(m_Context, 0.1f, FetchOwned);
        EmitterRenderData* data = FindEmitterRenderData(m_Context, handle, 0, 0);
        ASSERT_NE(nullptr, data);
        ASSERT_EQ(material, data->m_Material);
        ASSERT_EQ(tile_source, data->m_Texture);

        // The replacement, as the resource does it: the old resources go at
        // once, then the description, then the new resources are taken.
        SetMaterial(prototype, 0, 0);
        SetTileSource(prototype, 0, 0);
        delete material;
        delete tile_source;
        // The new description differs in two ways that can be seen from outside: the attribute's
        // name, and a second emitter that the running instance does not have.
        std::string next = Encode(EmitterText("id: \"e\" " + spawning + " attributes { name: \"new\" element_count: 4 }") +
                                  EmitterText("id: \"f\""));
        ASSERT_TRUE(ReloadPrototype(prototype, next.data(), (uint32_t)next.size()));
        int* next_material = new int(3);
        int* next_tile_source = new int(4);
        SetMaterial(prototype, 0, next_material);
        SetTileSource(prototype, 0, next_tile_source);

        // The flag is set around this one call because the lookup itself fetches again, with the
        // callback of the last Update; there is no update between the replacement and the read.
        s_FetchFails = c.m_FetchFails;
        data = FindEmitterRenderData(m_Context, handle, 0, 0);
        s_FetchFails = false;
        ASSERT_NE(nullptr, data);
        EXPECT_EQ(next_material, data->m_Material);
        // The material comes from the prototype even when the fetch fails, but the texture is
        // known only from a fetch, so it must be null rather than the freed one.
        EXPECT_EQ(c.m_FetchFails ? nullptr : next_tile_source, data->m_Texture);
        ASSERT_EQ(1u, data->m_AttributeCount);
        // The attributes point into the prototype's description, so the name shows whether they
        // were taken from the new one.
        EXPECT_STREQ("new", ((const qeGraphicsYDF::VertexAttribute*)data->m_Attributes)->m_Name);
        // The instance has not taken the new emitter yet.
        EXPECT_EQ(nullptr, FindEmitterRenderData(m_Context, handle, 1, 0));

        DestroyInstance(m_Context, handle);
        // The prototype is not destroyed here, so it has to let go of both resources before they
        // are deleted.
        SetMaterial(prototype, 0, 0);
        SetTileSource(prototype, 0, 0);
        delete next_material;
        delete next_tile_source;
    }
}
