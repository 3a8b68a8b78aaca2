/*
 * Lets tests run the back end against recorded GL calls and scripted answers. The fixture makes
 * its FakeDriver the current one and hands FakeLookup to the loader, which receives addresses of
 * the fake functions in this header. Each fake function finds its state through Driver(), so a
 * driver must be current before a lookup or GL call is made and must stay so until the last one.
 * Tests set the driver's fields to shape the answers, then read the recorded text back through
 * Count, Take or the fixture's Calls.
 */
#pragma once
// A stand-in OpenGL driver for the back end's tests: every entry point of
// the back end's GL table is a function that notes its call ("glName(args)")
// and answers queries from a configurable driver description (version,
// extensions, integer values, errors). The loader reaches it through the
// lookup the back end takes, so initialisation itself runs against it; no
// window or GPU is needed.
#include <gtest/gtest.h>

#include <stdio.h>
#include <algorithm>
#include <string.h>

#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "graphics/opengl/graphics_opengl_private.h"

namespace qeOpenGLTest
{
    // Argument texts of a recorded call.
    inline std::string ArgText(float v) { char b[32]; snprintf(b, sizeof(b), "%g", v); return b; }
    // %g keeps six significant digits and drops trailing zeros, so 16.0 is recorded as "16" and
    // 0.5 as "0.5". Expected strings in tests must use that form.
    inline std::string ArgText(double v) { char b[32]; snprintf(b, sizeof(b), "%g", v); return b; }
    // Integers and enums are recorded in decimal, so GL_INVALID_ENUM (0x0500) appears as "1280" in
    // the log.
    template <typename T>
    inline std::string ArgText(T v) { return std::to_string((long long) v); }
    // Overload resolution prefers this more specialised template for pointers. Addresses differ
    // between runs, so only whether the pointer is null goes into the text.
    template <typename T>
    inline std::string ArgText(T* p) { return p ? "ptr" : "null"; }

    // CallText("glViewport", 0, 0, 64, 32) gives "glViewport(0, 0, 64, 32)", and a call without
    // arguments gives "glFlush()".
    template <typename... A>
    std::string CallText(const char* name, A... args)
    {
        std::string text = std::string(name) + "(";
        bool first = true;
        // The empty first element keeps the array from having zero length when there are no
        // arguments; the loop below therefore starts at 1.
        std::string parts[] = { std::string(), ArgText(args)... };
        for (size_t i = 1; i < sizeof...(A) + 1; ++i)
        {
            if (!first)
                text += ", ";
            text += parts[i];
            first = false;
        }
        return text + ")";
    }

    struct FakeDriver
    {
        int m_Major = 4;
        int m_Minor = 5;
        std::vector<std::string> m_Extensions;
        std::vector<GLint> m_CompressedFormats;
        // A list per query, because some queries return several values. FakeGetIntegeri_vAnswer
        // picks one element of the same list by index.
        std::map<GLenum, std::vector<GLint>> m_Integers;   // glGetIntegerv answers
        std::map<GLenum, GLfloat> m_Floats;
        // Tested before the answers in FakeGetIntegervAnswer, so an entry here wins even over the
        // version queries. The other query functions do not consult it.
        std::set<GLenum> m_InvalidEnums;                   // queries answered with GL_INVALID_ENUM
        // Takes precedence over both the entry table and m_AnswerEveryName.
        std::set<std::string> m_Missing;                   // names the lookup does not know
        bool m_AnswerEveryName = true;                     // like Mesa: unknown names get a stub
        // Keys are full names with the "gl" prefix. The entry stays in place, so the error is
        // raised again on every noted call of that name, not just the first.
        std::map<std::string, GLenum> m_ErrorAfter;        // call name -> error it raises
        std::vector<GLenum> m_Errors;                      // pending, oldest first
        std::vector<std::string> m_Calls;                  // recorded calls, "glName(args)"
        std::vector<std::string> m_Lookups;                // names the loader asked for
        // One counter serves buffers, vertex arrays, textures and framebuffers, so a name
        // identifies one object across all kinds. It starts at 1 because GL reserves name 0.
        GLuint m_NextName = 1;
        uint8_t m_ReadPixelsRowBase = 0;                   // glReadPixels fills row r with bytes base + r

        // Returns a reference to the pointer so that the fixture can assign through it. As a
        // static inside an inline member function, it is one variable shared by all source files
        // that include this header.
        static FakeDriver*& Current()
        {
            static FakeDriver* driver = 0;
            return driver;
        }

        template <typename... A>
        void Note(const char* name, A... args)
        {
            // The call is logged first and its error queued afterwards, so a following glGetError
            // reports it as a real driver would.
            m_Calls.push_back(CallText(name, args...));
            auto it = m_ErrorAfter.find(name);
            if (it != m_ErrorAfter.end())
                m_Errors.push_back(it->second);
        }

        // The calls since the last Take, then forgets them.
        std::vector<std::string> Take()
        {
            std::vector<std::string> calls;
            calls.swap(m_Calls);
            return calls;
        }

        // Matches by prefix and leaves the log intact, unlike Take. "glBindBuffer" also counts
        // glBindBufferBase; "glBindBuffer(" with the parenthesis counts that one function only.
        int Count(const std::string& prefix) const
        {
            int n = 0;
            for (const std::string& call : m_Calls)
                n += call.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
            return n;
        }
    };

    // Dereferences without a check, so it may be used only while a driver is current.
    inline FakeDriver& Driver() { return *FakeDriver::Current(); }

    template <typename R, typename Tuple, size_t... I>
    R RecordTuple(const char* name, const Tuple& args, std::index_sequence<I...>)
    {
        // Unpacks the tuple back into separate arguments, which CallText needs in order to pick an
        // ArgText overload for each.
        Driver().Note(name, std::get<I>(args)...);
        // Value-initialises the result: zero for numbers, null for pointers, and valid for void
        // functions as well.
        return R();
    }

    // The arguments travel as a tuple because the macro below receives them as one parenthesised
    // list, which it can place directly after std::make_tuple. R has to be named by the caller; A
    // is deduced.
    template <typename R, typename... A>
    R Record(const char* name, const std::tuple<A...>& args)
    {
        return RecordTuple<R>(name, args, std::index_sequence_for<A...>());
    }

    // Every entry point: notes the call, answers zero.
#define QE_FAKE_GL(kind, ret, name, params, args) \
    inline ret Fake##name params { return Record<ret>("gl" #name, std::make_tuple args); }
    // Defines one recorder per table entry, such as FakeFlush. The functions further down carry
    // the suffix Answer so that they do not clash with the recorders of the same entry points.
    QE_GL_FUNCTIONS(QE_FAKE_GL)
#undef QE_FAKE_GL

    // Entry points with answers.
    inline GLenum FakeGetErrorAnswer()
    {
        // Hands out one pending error per call, oldest first, then GL_NO_ERROR, so a loop that
        // drains errors ends. The query itself is not noted and leaves the call log unchanged.
        FakeDriver& d = Driver();
        if (d.m_Errors.empty())
            return GL_NO_ERROR;
        GLenum error = d.m_Errors.front();
        d.m_Errors.erase(d.m_Errors.begin());
        return error;
    }

    inline void FakeGetIntegervAnswer(GLenum pname, GLint* data)
    {
        FakeDriver& d = Driver();
        d.Note("glGetIntegerv", pname);
        // An invalid query leaves *data untouched and queues the error for the next glGetError.
        if (d.m_InvalidEnums.count(pname))
        {
            d.m_Errors.push_back(GL_INVALID_ENUM);
            return;
        }
        // These answers come from dedicated fields, so an entry in m_Integers for one of these
        // names has no effect.
        switch (pname)
        {
        case GL_MAJOR_VERSION:                  *data = d.m_Major; return;
        case GL_MINOR_VERSION:                  *data = d.m_Minor; return;
        case GL_NUM_EXTENSIONS:                 *data = (GLint) d.m_Extensions.size(); return;
        case GL_NUM_COMPRESSED_TEXTURE_FORMATS: *data = (GLint) d.m_CompressedFormats.size(); return;
        case GL_COMPRESSED_TEXTURE_FORMATS:
            // Writes the whole list, so the caller must have sized its buffer from
            // GL_NUM_COMPRESSED_TEXTURE_FORMATS.
            for (size_t i = 0; i < d.m_CompressedFormats.size(); ++i)
                data[i] = d.m_CompressedFormats[i];
            return;
        default: break;
        }
        auto it = d.m_Integers.find(pname);
        if (it == d.m_Integers.end())
            return;   // unset, as a driver leaves an unknown query
        // Every stored value is written: GL_MAX_VIEWPORT_DIMS fills two integers. The caller's
        // buffer must hold as many values as the entry has.
        for (size_t i = 0; i < it->second.size(); ++i)
            data[i] = it->second[i];
    }

    inline void FakeGetIntegeri_vAnswer(GLenum target, GLuint index, GLint* data)
    {
        FakeDriver& d = Driver();
        d.Note("glGetIntegeri_v", target, index);
        auto it = d.m_Integers.find(target);
        // With the desktop description, GL_MAX_COMPUTE_WORK_GROUP_SIZE at index 2 gives 64. An
        // unknown target or an index past the end leaves *data unset and raises no error.
        if (it != d.m_Integers.end() && index < it->second.size())
            *data = it->second[index];
    }

    inline void FakeGetFloatvAnswer(GLenum pname, GLfloat* data)
    {
        FakeDriver& d = Driver();
        d.Note("glGetFloatv", pname);
        auto it = d.m_Floats.find(pname);
        if (it != d.m_Floats.end())
            *data = it->second;
    }

    inline const GLubyte* FakeGetStringAnswer(GLenum name)
    {
        Driver().Note("glGetString", name);
        // The version text is fixed and does not follow m_Major and m_Minor. GL_EXTENSIONS falls
        // to the null default; extensions are listed through glGetStringi.
        switch (name)
        {
        case GL_RENDERER: return (const GLubyte*) "fake renderer";
        case GL_VERSION:  return (const GLubyte*) "4.5 fake";
        case GL_VENDOR:   return (const GLubyte*) "fake vendor";
        default:          return 0;
        }
    }

    inline const GLubyte* FakeGetStringiAnswer(GLenum name, GLuint index)
    {
        FakeDriver& d = Driver();
        // The query is not noted. The pointer returned below belongs to m_Extensions and is valid
        // only until that list changes.
        if (name != GL_EXTENSIONS || index >= d.m_Extensions.size())
            return 0;
        return (const GLubyte*) d.m_Extensions[index].c_str();
    }

    // On a fresh driver, generating two textures gives names 1 and 2, and one buffer after that
    // gives 3. Only the count is recorded, not the array pointer.
    inline void FakeGenNames(const char* call, GLsizei n, GLuint* names)
    {
        FakeDriver& d = Driver();
        d.Note(call, n);
        for (GLsizei i = 0; i < n; ++i)
            names[i] = d.m_NextName++;
    }
    inline void FakeGenBuffersAnswer(GLsizei n, GLuint* names) { FakeGenNames("glGenBuffers", n, names); }
    inline void FakeGenVertexArraysAnswer(GLsizei n, GLuint* names) { FakeGenNames("glGenVertexArrays", n, names); }
    inline void FakeGenTexturesAnswer(GLsizei n, GLuint* names) { FakeGenNames("glGenTextures", n, names); }
    inline void FakeGenFramebuffersAnswer(GLsizei n, GLuint* names) { FakeGenNames("glGenFramebuffers", n, names); }

    inline void FakeReadPixelsAnswer(GLint x, GLint y, GLsizei width, GLsizei height, GLenum format, GLenum type, void* pixels)
    {
        FakeDriver& d = Driver();
        d.Note("glReadPixels", x, y, width, height, format, type);
        uint8_t* bytes = (uint8_t*) pixels;
        // Rows are tightly packed at four bytes per pixel whatever format and type say, so pixels
        // must hold width * height * 4 bytes. With base 10 and width 64, bytes 0 to 255 are 10 and
        // bytes 256 to 511 are 11. memset keeps the low eight bits, so values wrap after 255.
        for (GLsizei row = 0; row < height; ++row)
            memset(bytes + (size_t) row * (size_t) width * 4, d.m_ReadPixelsRowBase + row, (size_t) width * 4);
    }

    // The lookup the back end's loader uses while a fake driver is current.
    inline void* FakeLookup(const char* name)
    {
        FakeDriver& d = Driver();
        // Recorded before the missing check, so names that were refused appear in m_Lookups too.
        d.m_Lookups.push_back(name);
        if (d.m_Missing.count(name))
            return 0;
        // Built on the first lookup and kept for the whole run. That works across tests because it
        // holds only function addresses; driver state is reached through Driver() at call time.
        static const std::map<std::string, void*> entries = [] {
            std::map<std::string, void*> map;
#define QE_FAKE_ENTRY(kind, ret, name, params, args) map["gl" #name] = (void*) &Fake##name;
            // Fills the map with the plain recorders first. The assignments that follow replace
            // some of them, so they must stay after this expansion.
            QE_GL_FUNCTIONS(QE_FAKE_ENTRY)
#undef QE_FAKE_ENTRY
            map["glGetError"] = (void*) &FakeGetErrorAnswer;
            map["glGetIntegerv"] = (void*) &FakeGetIntegervAnswer;
            map["glGetIntegeri_v"] = (void*) &FakeGetIntegeri_vAnswer;
            map["glGetFloatv"] = (void*) &FakeGetFloatvAnswer;
            map["glGetString"] = (void*) &FakeGetStringAnswer;
            map["glGetStringi"] = (void*) &FakeGetStringiAnswer;
            map["glGenBuffers"] = (void*) &FakeGenBuffersAnswer;
            map["glGenVertexArrays"] = (void*) &FakeGenVertexArraysAnswer;
            map["glGenTextures"] = (void*) &FakeGenTexturesAnswer;
            map["glGenFramebuffers"] = (void*) &FakeGenFramebuffersAnswer;
            map["glReadPixels"] = (void*) &FakeReadPixelsAnswer;
            // Core names of the extension-qualified entry points.
            map["glInvalidateFramebuffer"] = (void*) &FakeDiscardFramebuffer;
            // A call made through the glInvalidateFramebuffer address is logged as
            // "glDiscardFramebuffer(...)", since a recorder's text comes from its table entry.
            return map;
        }();
        auto it = entries.find(name);
        if (it != entries.end())
            return it->second;
        // Mesa answers any name with a stub; so does the fake unless told not to.
        return d.m_AnswerEveryName ? (void*) &FakeFlush : 0;
    }

    // A driver that looks like Mesa's llvmpipe under Xvfb: 4.5, a few
    // extensions, the limits the back end reads.
    inline void DescribeDesktopDriver(FakeDriver& d)
    {
        // Sets only the fields named here. m_CompressedFormats is not touched, so on a fresh
        // driver the compressed format count is 0.
        d.m_Major = 4;
        d.m_Minor = 5;
        d.m_Extensions = { "GL_ARB_ES3_compatibility", "GL_EXT_texture_compression_s3tc", "GL_ARB_texture_compression_rgtc",
                           "GL_ARB_texture_compression_bptc", "GL_EXT_texture_filter_anisotropic", "GL_ARB_compute_shader" };
        d.m_Integers[GL_MAX_TEXTURE_SIZE] = { 16384 };
        d.m_Integers[GL_MAX_ELEMENTS_VERTICES] = { 3000 };
        d.m_Integers[GL_MAX_TEXTURE_IMAGE_UNITS] = { 32 };
        d.m_Integers[GL_MAX_VERTEX_ATTRIBS] = { 32 };
        d.m_Integers[GL_MAX_3D_TEXTURE_SIZE] = { 2048 };
        d.m_Integers[GL_MAX_CUBE_MAP_TEXTURE_SIZE] = { 16384 };
        d.m_Integers[GL_MAX_ARRAY_TEXTURE_LAYERS] = { 2048 };
        d.m_Integers[GL_MAX_VIEWPORT_DIMS] = { 16384, 16384 };
        d.m_Integers[GL_MAX_COLOR_ATTACHMENTS] = { 8 };
        d.m_Integers[GL_MAX_VERTEX_ATTRIB_BINDINGS] = { 32 };
        // The x, y and z limits, in the order that indexed queries expect.
        d.m_Integers[GL_MAX_COMPUTE_WORK_GROUP_SIZE] = { 1024, 1024, 64 };
        d.m_Integers[GL_MAX_COMPUTE_WORK_GROUP_INVOCATIONS] = { 1024 };
        d.m_Integers[GL_MAX_COMPUTE_SHARED_MEMORY_SIZE] = { 32768 };
        d.m_Integers[GL_MAX_UNIFORM_BLOCK_SIZE] = { 65536 };
        d.m_Integers[GL_MAX_SHADER_STORAGE_BLOCK_SIZE] = { 134217728 };
        d.m_Integers[GL_MAX_SHADER_STORAGE_BUFFER_BINDINGS] = { 16 };
        d.m_Integers[GL_DEPTH_BITS] = { 24 };
        d.m_Floats[GL_MAX_TEXTURE_MAX_ANISOTROPY_EXT] = 16.0f;
    }
}

namespace qeOpenGLTest
{
    // Installs the OpenGL adapter over a fake driver; each test makes its
    // context with NewFakeContext. The GL table is emptied before and after,
    // so no stand-in outlives the test.
    class FakeGLTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            memset(&qeGraphics::g_GL, 0, sizeof(qeGraphics::g_GL));
            // A fresh driver clears the log, pending errors and overrides of an earlier use, and
            // object names start at 1 again.
            m_Driver = FakeDriver();
            // Must come before the lookup is installed and used, because FakeLookup reads the
            // current driver.
            FakeDriver::Current() = &m_Driver;
            DescribeDesktopDriver(m_Driver);
            qeGraphics::SetGLProcAddressLookup(FakeLookup);
            qeGraphics::ResetAdapterRegistryForTesting();
            qeGraphics::RegisterOpenGLAdapter();
            // If this fails, SetUp returns here and GoogleTest skips the test body but still runs
            // TearDown, which therefore has to cope with a null m_Context.
            ASSERT_TRUE(qeGraphics::InstallAdapter(qeGraphics::ADAPTER_FAMILY_OPENGL));
            qeGraphics::ResetAlphaTestWarningsForTesting();
        }

        void TearDown() override
        {
            // The context goes first, while the GL table and the current driver are still in place
            // for any GL call its deletion makes.
            if (m_Context)
                qeGraphics::OpenGLDeleteContext(m_Context);
            m_Context = 0;
            qeGraphics::SetGLProcAddressLookup(0);
            memset(&qeGraphics::g_GL, 0, sizeof(qeGraphics::g_GL));
            // The driver is a member of this fixture, so the shared pointer must not outlive it.
            FakeDriver::Current() = 0;
            qeGraphics::ResetAdapterRegistryForTesting();
        }

        // The handle is kept for TearDown, which deletes only the latest one; a test that makes a
        // second context must delete the first itself. The result is not checked here.
        qeGraphics::HContext NewFakeContext(bool verify = false)
        {
            qeGraphics::ContextParams params;
            params.m_Width = 64;
            params.m_Height = 32;
            params.m_VerifyGraphicsCalls = verify ? 1 : 0;
            m_Context = qeGraphics::OpenGLNewContextForTesting(params);
            return m_Context;
        }

        // Null until NewFakeContext has run.
        qeGraphics::OpenGLContext* GL() { return (qeGraphics::OpenGLContext*) m_Context; }

        // The calls since the last Take whose text begins with one of the prefixes.
        std::vector<std::string> Calls(std::initializer_list<const char*> prefixes)
        {
            // Takes the whole log, so calls that match no prefix are discarded as well. Ask for
            // all the prefixes of interest at once, since a second Calls sees only what was
            // recorded after the first.
            std::vector<std::string> kept;
            for (const std::string& call : m_Driver.Take())
            {
                for (const char* prefix : prefixes)
                {
                    if (call.compare(0, strlen(prefix), prefix) == 0)
                    {
                        kept.push_back(call);
                        // Keeps a call once even when several prefixes match it, as "glBind" and
                        // "glBindTexture" both would.
                        break;
                    }
                }
            }
            return kept;
        }

        FakeDriver           m_Driver;
        qeGraphics::HContext m_Context = 0;
    };
}
