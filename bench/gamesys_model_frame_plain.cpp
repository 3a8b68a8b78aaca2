// The model frame benchmark's reference (see gamesys_model_frame.cpp): the
// same 1,000 swaying ribbons drawn by a plain OpenGL 3.3 program in a GLFW
// window of the same size with swap interval 0. Each frame it samples every
// instance's animation (the same keys, spherically interpolated, each
// instance a thousandth of the loop after the one before), multiplies each
// bone down the chain and by its inverse bind pose, writes the bone matrix
// texture in the engine's layout (three RGBA32F texels per bone: the columns
// of the rotation-scale part, each with one translation component), uploads
// it with one glTexSubImage2D, uploads the 1,000 per-instance records the
// engine's instanced batch uploads (world matrix, normal matrix, animation
// data), clears as the default render script does and draws everything with
// one glDrawElementsInstanced, compiled from the game's own shader files.
#include <benchmark/benchmark.h>

// Draws the whole scene with one instanced call per frame, fed by two CPU-written streams: bone
// matrices that go into a float texture and per-instance records that go into a vertex buffer.
// BM_PlainModelFrame builds the program, buffers and texture once, then its frame lambda refills
// both streams, uploads them and draws. WriteBones and WriteInstances must agree on instance order
// and on three texels per bone, because a record holds only the position of its instance's first
// texel. The frame binds nothing itself: it relies on the vertex array, instance buffer, texture
// and program that the setup leaves bound.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <qesdk/ylib/time.h>
#include <qesdk/ylib/vmath.h>

#include "engine_child.h"
#include "model_frame_data.h"

namespace
{
    using namespace qeBenchModelFrame;

    const int WIDTH = 960;
    const int HEIGHT = 640;
    const uint32_t TEXTURE_WIDTH = 1024;   // the engine's default model.max_bone_matrix_texture_width
    const uint32_t SETTLE_FRAMES = 60;

    // The world matrix, the normal matrix and the animation data of one
    // instance, as the engine's skinned instance stream holds them.
    struct InstanceRecord
    {
        // The fields are plain floats without padding, 36 of them or 144 bytes; the struct's size
        // is the attribute stride and its offsets are the attribute offsets.
        float m_World[16];
        float m_Normal[16];
        float m_AnimationData[4];
    };

    // Appends to out without clearing it, and fails only when the file can't be opened; an empty
    // file gives true and no text.
    bool ReadText(const char* path, std::string* out)
    {
        FILE* f = fopen(path, "rb");
        if (!f)
            return false;
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0)
            out->append(buffer, n);
        fclose(f);
        return true;
    }

    GLuint CompileStage(GLenum stage, const char* path)
    {
        std::string text;
        if (!ReadText(path, &text))
            return 0;
        GLuint shader = glCreateShader(stage);
        const char* source = text.c_str();
        // The null length array makes GL read the source up to its terminating zero.
        glShaderSource(shader, 1, &source, 0);
        glCompileShader(shader);
        GLint ok = 0;
        glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
        if (!ok)
        {
            char log[1024];
            glGetShaderInfoLog(shader, sizeof(log), 0, log);
            fprintf(stderr, "%s: %s\n", path, log);
            glDeleteShader(shader);
            return 0;
        }
        return shader;
    }

    GLuint LinkProgram()
    {
        // Both stages compile before either is checked, so one run prints the errors of both.
        GLuint vs = CompileStage(GL_VERTEX_SHADER, QE_BENCH_MODEL_FRAME_SHADERS "/skin.vp");
        GLuint fs = CompileStage(GL_FRAGMENT_SHADER, QE_BENCH_MODEL_FRAME_SHADERS "/skin.fp");
        if (!vs || !fs)
            return 0;
        GLuint program = glCreateProgram();
        glAttachShader(program, vs);
        glAttachShader(program, fs);
        glLinkProgram(program);
        // A shader attached to a program is only marked here and goes away with the program, so
        // this is right whether or not the link succeeded.
        glDeleteShader(vs);
        glDeleteShader(fs);
        GLint ok = 0;
        glGetProgramiv(program, GL_LINK_STATUS, &ok);
        if (!ok)
        {
            glDeleteProgram(program);
            return 0;
        }
        return program;
    }

    // Writes column after column, the order GL expects without transposing; a translation lands in
    // out[12] to out[14].
    void StoreMatrix(float out[16], const qeVMath::Matrix4& m)
    {
        for (int c = 0; c < 4; ++c)
        {
            out[c * 4 + 0] = m.m_Col[c].x;
            out[c * 4 + 1] = m.m_Col[c].y;
            out[c * 4 + 2] = m.m_Col[c].z;
            out[c * 4 + 3] = m.m_Col[c].w;
        }
    }

    // Keys lie bone by bone, four floats (x, y, z, w) each: key 3 of bone 2 starts at float (2 *
    // KEY_COUNT + 3) * 4. Neither argument is range-checked.
    qeVMath::Quat Key(uint32_t bone, uint32_t key)
    {
        const float* q = &ROTATIONS[(bone * KEY_COUNT + key) * 4];
        return qeVMath::Quat(q[0], q[1], q[2], q[3]);
    }

    // Every instance's bones at `time` seconds into the shared clock.
    void WriteBones(float time, float* texels)
    {
        for (uint32_t i = 0; i < INSTANCE_COUNT; ++i)
        {
            // The phase offset is added before wrapping, so t stays below DURATION; of 1,000
            // instances, number 250 runs a quarter of the loop ahead.
            float t = fmodf(time + DURATION * (float)i / (float)INSTANCE_COUNT, DURATION);
            float at = t * SAMPLE_RATE;
            uint32_t key = (uint32_t)at;
            // Key key + 1 is read below, so key may be at most the last but one. When at is
            // exactly KEY_COUNT - 1, key steps back by one and frac becomes 1, which gives the
            // last key itself. This needs at least two keys.
            if (key >= KEY_COUNT - 1)
                key = KEY_COUNT - 2;
            float frac = at - (float)key;
            qeVMath::Matrix4 parent;
            for (uint32_t b = 0; b < BONE_COUNT; ++b)
            {
                // Normalizing keeps rounding in the interpolation from adding scale to the matrix.
                qeVMath::Quat q = qeVMath::Normalize(qeVMath::Slerp(frac, Key(b, key), Key(b, key + 1)));
                qeVMath::Matrix4 local = qeVMath::MakeMatrix4FromQuat(q);
                if (b > 0)
                    local.m_Col[3] = qeVMath::Vector4(0.0f, BONE_STEP, 0.0f, 1.0f);
                // Each bone's parent is the one before it, so the bones must be visited in order;
                // bone 0 has no parent and never reads the still unset matrix.
                qeVMath::Matrix4 world = b > 0 ? parent * local : local;
                parent = world;
                // In the bind pose bone b stands b steps up the y axis, and this moves vertices
                // back to the bone's origin first. With no rotation, bone 3 goes 3 steps down and
                // 3 up, so its skin matrix is the identity.
                qeVMath::Matrix4 skin = world * qeVMath::MakeTranslation(qeVMath::Vector3(0.0f, -BONE_STEP * (float)b, 0.0f));
                // The pointer runs on across bones and instances, 12 floats per bone, with no
                // regard for texture rows: at a width of 1024, bone 341 starts at texel 1023 and
                // its other two texels open the next row. The constant bottom row of the matrix is
                // not stored.
                for (int col = 0; col < 3; ++col, texels += 4)
                {
                    texels[0] = skin.m_Col[col].x;
                    texels[1] = skin.m_Col[col].y;
                    texels[2] = skin.m_Col[col].z;
                    texels[3] = skin.m_Col[3][col];
                }
            }
        }
    }

    void WriteInstances(uint32_t texture_height, InstanceRecord* records)
    {
        for (uint32_t i = 0; i < INSTANCE_COUNT; ++i)
        {
            qeVMath::Matrix4 world = qeVMath::MakeTranslation(qeVMath::Vector3(INSTANCE_POSITIONS[i * 2], INSTANCE_POSITIONS[i * 2 + 1], 0.0f));
            // The world matrix is a pure translation, so the upper 3x3 part of its inverse
            // transpose stays the identity and normals keep their direction.
            qeVMath::Matrix4 normal = qeVMath::TransposeMatrix4(qeVMath::InvertMatrix4(world));
            normal.m_Col[3] = qeVMath::Vector4(0.0f, 0.0f, 0.0f, 1.0f);
            StoreMatrix(records[i].m_World, world);
            StoreMatrix(records[i].m_Normal, normal);
            // Index of the instance's first texel, counted through all rows: with 32 bones,
            // instance 10 starts at 960. Floats hold whole numbers exactly up to 2^24, far above
            // the largest index here.
            records[i].m_AnimationData[0] = (float)(i * BONE_COUNT * 3);
            records[i].m_AnimationData[1] = (float)BONE_COUNT;
            records[i].m_AnimationData[2] = (float)TEXTURE_WIDTH;
            records[i].m_AnimationData[3] = (float)texture_height;
        }
    }

    // A float attribute of `count` components (a mat4 takes four slots).
    void Attribute(GLuint program, const char* name, GLint count, GLsizei stride, size_t offset, GLuint divisor)
    {
        // The location is negative when the linked program has no such active attribute, for
        // example because the shader doesn't use it; there is nothing to set up then.
        GLint location = glGetAttribLocation(program, name);
        if (location < 0)
            return;
        // Rounds up to whole slots of four: 3 or 4 components take one slot, 16 take four.
        for (GLint slot = 0; slot < (count + 3) / 4; ++slot)
        {
            GLint components = count < 4 ? count : 4;
            glEnableVertexAttribArray((GLuint)(location + slot));
            // Records the buffer bound to GL_ARRAY_BUFFER at this moment, so the caller must bind
            // the right one first; the last argument is a byte offset into it. The indices and
            // weights alike reach the shader as unnormalized floats.
            glVertexAttribPointer((GLuint)(location + slot), components, GL_FLOAT, GL_FALSE, stride,
                                  (const void*)(offset + (size_t)slot * 4 * sizeof(float)));
            glVertexAttribDivisor((GLuint)(location + slot), divisor);
        }
    }

    void BM_PlainModelFrame(benchmark::State& state)
    {
        if (!qeBenchChild::HasDisplay(state))
            return;
        GLFWwindow* window = qeBenchChild::OpenPlainWindow(state, WIDTH, HEIGHT);
        if (!window)
            return;
        GLuint program = LinkProgram();
        if (!program)
        {
            qeBenchChild::ClosePlainWindow(window);
            state.SkipWithError("the game's shaders did not compile (see stderr)");
            return;
        }

        // The ribbon: position, weights and bone indices side by side.
        std::vector<float> vertices;
        // Eleven floats per vertex: 3 of position, 4 weights and 4 indices, matching the stride
        // and the offsets 0, 3 and 7 below.
        vertices.reserve(VERTEX_COUNT * 11);
        for (uint32_t v = 0; v < VERTEX_COUNT; ++v)
        {
            vertices.insert(vertices.end(), &POSITIONS[v * 3], &POSITIONS[v * 3 + 3]);
            vertices.insert(vertices.end(), &BONE_WEIGHTS[v * 4], &BONE_WEIGHTS[v * 4 + 4]);
            vertices.insert(vertices.end(), &BONE_INDICES[v * 4], &BONE_INDICES[v * 4 + 4]);
        }
        GLuint vao = 0, buffers[3] = {0, 0, 0}, texture = 0;
        glGenVertexArrays(1, &vao);
        glBindVertexArray(vao);
        glGenBuffers(3, buffers);
        glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
        glBufferData(GL_ARRAY_BUFFER, (GLsizeiptr)(vertices.size() * sizeof(float)), vertices.data(), GL_STATIC_DRAW);
        const GLsizei vertex_stride = 11 * sizeof(float);
        Attribute(program, "position", 3, vertex_stride, 0, 0);
        Attribute(program, "bone_weights", 4, vertex_stride, 3 * sizeof(float), 0);
        Attribute(program, "bone_indices", 4, vertex_stride, 7 * sizeof(float), 0);
        // The element buffer binding is stored in the vertex array, so that must already be bound.
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers[1]);
        glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof(INDICES), INDICES, GL_STATIC_DRAW);
        // This buffer stays bound after the setup, and the frame's glBufferData writes to whatever
        // is bound here.
        glBindBuffer(GL_ARRAY_BUFFER, buffers[2]);
        glBufferData(GL_ARRAY_BUFFER, INSTANCE_COUNT * sizeof(InstanceRecord), 0, GL_DYNAMIC_DRAW);
        Attribute(program, "mtx_world", 16, sizeof(InstanceRecord), offsetof(InstanceRecord, m_World), 1);
        Attribute(program, "mtx_normal", 16, sizeof(InstanceRecord), offsetof(InstanceRecord, m_Normal), 1);
        Attribute(program, "animation_data", 4, sizeof(InstanceRecord), offsetof(InstanceRecord, m_AnimationData), 1);

        const uint32_t pixels = INSTANCE_COUNT * BONE_COUNT * 3;
        // With 1,000 instances of 32 bones, 96,000 texels / 1024 gives 93, plus one for the partly
        // filled last row: 94.
        const uint32_t texture_height = pixels / TEXTURE_WIDTH + 1;
        // Sized for the full texture, since each upload reads every row; the tail past the last
        // bone stays zero.
        std::vector<float> texels((size_t)TEXTURE_WIDTH * texture_height * 4, 0.0f);
        std::vector<InstanceRecord> records(INSTANCE_COUNT);
        glGenTextures(1, &texture);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, texture);
        // Filtering would blend neighbouring matrix columns, and the default minifying filter
        // needs mipmaps, which this texture doesn't have.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, TEXTURE_WIDTH, (GLsizei)texture_height, 0, GL_RGBA, GL_FLOAT, 0);

        glUseProgram(program);
        float view_proj[16];
        // One world unit is one pixel, with the origin at the bottom left.
        StoreMatrix(view_proj, qeVMath::MakeOrthographic(0.0f, (float)WIDTH, 0.0f, (float)HEIGHT, -1.0f, 1.0f));
        glUniformMatrix4fv(glGetUniformLocation(program, "view_proj"), 1, GL_FALSE, view_proj);
        glUniform1i(glGetUniformLocation(program, "pose_matrix_cache"), 0);
        // The default render script's state for models.
        glEnable(GL_CULL_FACE);
        glEnable(GL_DEPTH_TEST);
        glEnable(GL_BLEND);
        glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
        glViewport(0, 0, WIDTH, HEIGHT);

        double start = glfwGetTime();
        auto frame = [&]() {
            glfwPollEvents();
            // Animation time is wall time since the setup, settling frames included, so the pose
            // doesn't depend on the frame rate.
            WriteBones((float)(glfwGetTime() - start), texels.data());
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, TEXTURE_WIDTH, (GLsizei)texture_height, GL_RGBA, GL_FLOAT, texels.data());
            WriteInstances(texture_height, records.data());
            // Replacing the whole store lets the driver hand out new memory instead of waiting for
            // a draw that still reads the old one.
            glBufferData(GL_ARRAY_BUFFER, INSTANCE_COUNT * sizeof(InstanceRecord), records.data(), GL_DYNAMIC_DRAW);
            // glClear obeys the write masks, so depth and stencil are cleared only where writing
            // is enabled.
            glDepthMask(GL_TRUE);
            glStencilMask(0xFF);
            glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
            glDrawElementsInstanced(GL_TRIANGLES, INDEX_COUNT, GL_UNSIGNED_SHORT, 0, INSTANCE_COUNT);
            glfwSwapBuffers(window);
        };
        // These frames run before the benchmark loop starts its timer.
        for (uint32_t i = 0; i < SETTLE_FRAMES; ++i)
            frame();
        for (auto _ : state)
            frame();
        state.counters["draw_calls"] = 1;
        // GL objects are deleted while the window and its context still exist.
        glDeleteTextures(1, &texture);
        glDeleteBuffers(3, buffers);
        glDeleteVertexArrays(1, &vao);
        glDeleteProgram(program);
        qeBenchChild::ClosePlainWindow(window);
    }
    // Real time counts waiting for the GPU and the swap, which CPU time could miss.
    BENCHMARK(BM_PlainModelFrame)->Iterations(500)->Unit(benchmark::kMillisecond)->UseRealTime();
}
