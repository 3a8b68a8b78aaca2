// The OpenGL context: creation and deletion, loading the entry points,
// reading the driver's version, extensions and limits, the GL name table
// and the GL error check.
//
// Entry points come from the window layer's lookup. Mesa's lookup answers
// with a working stub for any name that begins with "gl", so a non-null
// pointer proves nothing: what exists is decided from the context's version
// and extension list (the oldest context accepted is 3.3, where every
// required entry point is core).
#include <graphics/opengl/graphics_opengl_private.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <qesdk/platform/window.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/spinlock.h>
#include <ylib/profile.h>

namespace qeGraphics
{
    // Creates and tears down the one OpenGL context that may exist at a time, and fills g_GL, the
    // table of function pointers its GL calls go through. NewContextInternal publishes the context
    // in g_OpenGLContext and runs OpenGLInitialize, where the steps feed one another: pointers,
    // version, extensions, qualified pointers, formats, limits, and last the feature bits. GL
    // object names sit in a table addressed by index, locked when the context has a mutex.
    // OpenGLReleaseWindowResources does its work while the window is still open;
    // OpenGLDeleteContext then clears the global, so that another context can be made.
    GLFunctions    g_GL;
    OpenGLContext* g_OpenGLContext = 0;

    // Null selects the window layer's lookup; see GetGLProcAddressLookup.
    static GLProcAddressLookup g_GLProcAddressLookup = 0;

    // Takes effect at the next context creation, because the pointers are fetched in
    // OpenGLInitialize and then stay in g_GL. Passing null goes back to the window layer's lookup.
    void SetGLProcAddressLookup(GLProcAddressLookup lookup)
    {
        g_GLProcAddressLookup = lookup;
    }

    GLProcAddressLookup GetGLProcAddressLookup()
    {
        return g_GLProcAddressLookup ? g_GLProcAddressLookup : qePlatform::GetProcAddress;
    }

    // ------------------------------------------------------------------
    // GL errors

    const char* GLErrorToString(int32_t error)
    {
        // A code without a case here, such as GL_CONTEXT_LOST, comes back as the unknown text. The
        // result is never null, so LogGLError can pass it straight to %s.
        switch (error)
        {
        case GL_NO_ERROR:                      return "GL_NO_ERROR";
        case GL_INVALID_ENUM:                  return "GL_INVALID_ENUM";
        case GL_INVALID_VALUE:                 return "GL_INVALID_VALUE";
        case GL_INVALID_OPERATION:             return "GL_INVALID_OPERATION";
        case GL_OUT_OF_MEMORY:                 return "GL_OUT_OF_MEMORY";
        case GL_INVALID_FRAMEBUFFER_OPERATION: return "GL_INVALID_FRAMEBUFFER_OPERATION";
        default:                               return "<unknown-gl-error>";
        }
    }

    void LogGLError(int32_t error, const char* operation, int32_t call_site)
    {
        // Logged before the assert, so that the operation and its call site are already in the log
        // if the assert stops the program.
        qeLogError("%s(%d): gl error %d: %s", operation, call_site, error, GLErrorToString(error));
        QE_ASSERT(0 && "GL error with graphics-call verification on");
    }

    void CheckGLErrorSlow(const char* operation, int32_t call_site)
    {
        // glGetError hands out one recorded error and clears it. If several are recorded, this
        // call reports one and the others remain for a later check, which would then name the
        // wrong operation.
        GLenum error = g_GL.m_GetError();
        if (error != GL_NO_ERROR)
            LogGLError((int32_t) error, operation, call_site);
    }

    // Drops errors left by earlier calls, so that the next glGetError speaks for the call just
    // made. ReadDepthBufferBits depends on this.
    void ClearGLErrors()
    {
        // Bounded: a lost context may answer GL_CONTEXT_LOST for ever.
        for (int i = 0; i < 64 && g_GL.m_GetError() != GL_NO_ERROR; ++i)
        {
        }
    }

    // Returns null for an unknown status, unlike GLErrorToString. LogFramebufferError uses the
    // null to switch to printing the raw value in hexadecimal.
    const char* FramebufferStatusToString(int32_t status)
    {
        switch (status)
        {
        case GL_FRAMEBUFFER_COMPLETE:                      return "GL_FRAMEBUFFER_COMPLETE";
        case GL_FRAMEBUFFER_UNDEFINED:                     return "GL_FRAMEBUFFER_UNDEFINED";
        case GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT:         return "GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT";
        case GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT: return "GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT";
        case GL_FRAMEBUFFER_INCOMPLETE_DRAW_BUFFER:        return "GL_FRAMEBUFFER_INCOMPLETE_DRAW_BUFFER";
        case GL_FRAMEBUFFER_INCOMPLETE_READ_BUFFER:        return "GL_FRAMEBUFFER_INCOMPLETE_READ_BUFFER";
        case GL_FRAMEBUFFER_UNSUPPORTED:                   return "GL_FRAMEBUFFER_UNSUPPORTED";
        case GL_FRAMEBUFFER_INCOMPLETE_MULTISAMPLE:        return "GL_FRAMEBUFFER_INCOMPLETE_MULTISAMPLE";
        case GL_FRAMEBUFFER_INCOMPLETE_LAYER_TARGETS_EXT:  return "GL_FRAMEBUFFER_INCOMPLETE_LAYER_TARGETS_EXT";
        default:                                           return 0;
        }
    }

    void LogFramebufferError(int32_t status)
    {
        const char* name = FramebufferStatusToString(status);
        if (name)
            qeLogError("gl error %d: %s", status, name);
        else
            qeLogError("gl error 0x%08x: <unknown>", (uint32_t) status);
    }

    int32_t OpenGLGetInteger(GLenum pname)
    {
        // GL writes nothing for a query it rejects, so the zero set here is what the caller gets.
        // The callers use that: a limit the context does not know reads as 0.
        GLint value = 0;
        g_GL.m_GetIntegerv(pname, &value);
        QE_GL_CHECK_QUIET();
        return value;
    }

    int32_t OpenGLGetIntegerIndexed(GLenum pname, uint32_t index)
    {
        GLint value = 0;
        g_GL.m_GetIntegeri_v(pname, index, &value);
        QE_GL_CHECK_QUIET();
        return value;
    }

    // ------------------------------------------------------------------
    // GL name table

    struct GLNamesLock
    {
        // The mutex is null while the context has none, and then the lock does nothing. The handle
        // is copied into the object, so the destructor unlocks the same mutex that was locked,
        // whatever happens to the context's field in between.
        explicit GLNamesLock(OpenGLContext* context) : m_Mutex(context->m_GLNamesMutex) { if (m_Mutex) qeMutex::Lock(m_Mutex); }
        ~GLNamesLock() { if (m_Mutex) qeMutex::Unlock(m_Mutex); }
        // A copy would unlock the same mutex a second time when it is destroyed.
        GLNamesLock(const GLNamesLock&) = delete;
        GLNamesLock& operator=(const GLNamesLock&) = delete;
        qeMutex::Mutex m_Mutex;
    };

    // Puts a GL name into the table and returns its index, which stays the same while the table
    // grows. Released indices are reused first, the latest one first. In an empty table two names
    // get 0 and 1; after index 0 is released, the next name gets 0 again. Index 0 is therefore a
    // valid result and cannot stand for "none".
    uint32_t OpenGLRegisterGLName(OpenGLContext* context, uint32_t name)
    {
        GLNamesLock lock(context);
        if (!context->m_GLNamesFreeList.Empty())
        {
            uint32_t index = context->m_GLNamesFreeList.Back();
            context->m_GLNamesFreeList.Pop();
            context->m_GLNames[index] = name;
            return index;
        }
        if (context->m_GLNames.Full())
            context->m_GLNames.OffsetCapacity(GL_NAMES_GROW);
        context->m_GLNames.Push(name);
        return context->m_GLNames.Size() - 1;
    }

    // The index must come from OpenGLRegisterGLName. A released index reads as 0 until it is
    // handed out again, and then yields the new owner's name.
    uint32_t OpenGLGetGLName(OpenGLContext* context, uint32_t index)
    {
        GLNamesLock lock(context);
        return context->m_GLNames[index];
    }

    uint32_t* OpenGLGetGLNameRef(OpenGLContext* context, uint32_t index)
    {
        GLNamesLock lock(context);
        return &context->m_GLNames[index];
    }

    // Frees the table entry alone; deleting the GL object is up to the caller. Release an index
    // exactly once: a second release would put it on the free list twice, and two later
    // registrations would share one entry.
    void OpenGLReleaseGLName(OpenGLContext* context, uint32_t index)
    {
        GLNamesLock lock(context);
        context->m_GLNames[index] = 0;
        if (context->m_GLNamesFreeList.Full())
            context->m_GLNamesFreeList.OffsetCapacity(GL_NAMES_GROW);
        context->m_GLNamesFreeList.Push(index);
    }

    // ------------------------------------------------------------------
    // Extensions

    void OpenGLStoreExtensions(OpenGLContext* context, const char* extensions)
    {
        // The old copy goes before the new one is made, so the argument must not point into the
        // context's own string.
        free(context->m_ExtensionsString);
        context->m_ExtensionsString = strdup(extensions ? extensions : "");
        context->m_Extensions.SetSize(0);

        // Splits the copy in place. The entries of m_Extensions point into m_ExtensionsString, so
        // the string must live as long as the list. For "A  B" the first pass pushes "A" and stops
        // at the space; the second turns both spaces into terminators and pushes "B".
        char* cursor = context->m_ExtensionsString;
        while (*cursor)
        {
            while (*cursor == ' ')
                *cursor++ = '\0';
            // Trailing spaces end here; without the test an empty name would be pushed.
            if (!*cursor)
                break;
            if (context->m_Extensions.Full())
                context->m_Extensions.OffsetCapacity(EXTENSIONS_GROW);
            context->m_Extensions.Push(cursor);
            while (*cursor && *cursor != ' ')
                ++cursor;
        }
    }

    // Compares whole names, so a name that is merely the beginning of a longer one does not match.
    // Null, empty and names with a space are refused. The answer is false for every name before
    // OpenGLStoreExtensions has run and after OpenGLReleaseWindowResources has emptied the list.
    bool OpenGLIsExtensionSupported(HContext _context, const char* extension)
    {
        OpenGLContext* context = (OpenGLContext*) _context;
        if (!extension || !extension[0] || strchr(extension, ' '))
            return false;
        for (const char* name : context->m_Extensions)
        {
            if (strcmp(name, extension) == 0)
                return true;
        }
        return false;
    }

    uint32_t OpenGLGetNumSupportedExtensions(HContext context)
    {
        return ((OpenGLContext*) context)->m_Extensions.Size();
    }

    // The returned text belongs to the context. It is gone once the list is stored anew, the
    // window resources are released or the context is deleted.
    const char* OpenGLGetSupportedExtension(HContext _context, uint32_t index)
    {
        OpenGLContext* context = (OpenGLContext*) _context;
        // A script may ask for any index; past the end there is no name.
        if (index >= context->m_Extensions.Size())
            return 0;
        return context->m_Extensions[index];
    }

    // Packs the version into one comparable number: 4.3 becomes 43 and 3.3 becomes 33. The order
    // holds as long as the minor version is a single digit.
    static uint32_t GetContextVersion(OpenGLContext* context)
    {
        return (uint32_t) context->m_BaseContext.m_ApiVersionMajor * 10 + context->m_BaseContext.m_ApiVersionMinor;
    }

    // Tries the extension forms first and the core name last, and returns null when neither is
    // available. With "discard_framebuffer" and GL_EXT_discard_framebuffer in the list,
    // "glDiscardFramebuffer" is looked up as "glDiscardFramebufferEXT". Without the extension, a
    // 4.3 context gets the core name and a 4.1 context gets null, since 41 < 43. The version and
    // extension list must have been read before this is called.
    void* OpenGLGetProcAddressExt(const char* name, const char* extension_name, const char* core_name, uint32_t core_version, OpenGLContext* context)
    {
        GLProcAddressLookup lookup = GetGLProcAddressLookup();
        // Parallel to SUFFIXES: the prefix at index i belongs to the suffix at index i, and the
        // order is the order of preference.
        static const char* const PREFIXES[] = { "GL_ARB_", "GL_EXT_", "GL_OES_" };
        static const char* const SUFFIXES[] = { "ARB", "EXT", "OES" };
        if (extension_name)
        {
            for (uint32_t i = 0; i < 3; ++i)
            {
                char qualified[256];
                snprintf(qualified, sizeof(qualified), "%s%s", PREFIXES[i], extension_name);
                // An empty extension name skips all three prefixes, which leaves the core name as
                // the one candidate. The entry for glReadBuffer uses this.
                if (!extension_name[0] || strchr(qualified, ' ') || !OpenGLIsExtensionSupported((HContext) context, qualified))
                    continue;
                char entry_point[256];
                snprintf(entry_point, sizeof(entry_point), "%s%s", name, SUFFIXES[i]);
                void* function = lookup(entry_point);
                if (function)
                    return function;
            }
        }
        // Mesa answers every name, so the core name counts only where the
        // context's version has it.
        if (core_name && GetContextVersion(context) >= core_version)
            return lookup(core_name);
        return 0;
    }

    // ------------------------------------------------------------------
    // Loading entry points

    struct GLEntry
    {
        GLEntryKind m_Kind;
        const char* m_Name;       // with the "gl" prefix
        void*       m_Slot;       // member of g_GL
    };

    // One row for each function in QE_GL_FUNCTIONS, holding the address of its member in g_GL. The
    // names and the members come from the same list, so they cannot drift apart.
    static const GLEntry GL_ENTRIES[] = {
#define QE_GL_ENTRY(kind, ret, name, params, args) { kind, "gl" #name, (void*) &g_GL.m_##name },
        QE_GL_FUNCTIONS(QE_GL_ENTRY)
#undef QE_GL_ENTRY
    };

    static void StoreEntry(void* slot, void* function)
    {
        // The slot is a function pointer of some specific type, seen here as void*. Copying the
        // bytes avoids writing it through an lvalue of another type; it relies on function
        // pointers having the size of a data pointer.
        memcpy(slot, &function, sizeof(function));
    }

    // Loads every entry point but the qualified ones; false (logged) when a
    // base or required one is missing under all of its names.
    static bool LoadGLFunctions()
    {
        GLProcAddressLookup lookup = GetGLProcAddressLookup();
        for (const GLEntry& entry : GL_ENTRIES)
        {
            // These need the version and the extension list, which can be read only with the
            // pointers loaded here. LoadQualifiedFunctions fills them later.
            if (entry.m_Kind == GL_ENTRY_QUALIFIED)
                continue;
            void* function = lookup(entry.m_Name);
            // Base entries get no second try under a suffix. For the others "glFoo" is followed by
            // "glFooARB" and then "glFooEXT", and the first hit wins.
            if (!function && entry.m_Kind != GL_ENTRY_BASE)
            {
                static const char* const SUFFIXES[] = { "ARB", "EXT" };
                for (const char* suffix : SUFFIXES)
                {
                    char name[128];
                    snprintf(name, sizeof(name), "%s%s", entry.m_Name, suffix);
                    function = lookup(name);
                    if (function)
                        break;
                }
            }
            // Stored even when null, so that a missing optional function reads as null and no
            // pointer from an earlier context remains in the slot.
            StoreEntry(entry.m_Slot, function);
            if (!function && entry.m_Kind != GL_ENTRY_OPTIONAL)
            {
                qeLogError("Could not find gl function '%s'.", entry.m_Name);
                return false;
            }
        }
        return true;
    }

    static bool HasAnyExtension(OpenGLContext* context, const char* const* names, uint32_t count)
    {
        for (uint32_t i = 0; i < count; ++i)
        {
            if (OpenGLIsExtensionSupported((HContext) context, names[i]))
                return true;
        }
        return false;
    }

    static void SetTextureFormatSupported(OpenGLContext* context, TextureFormat format)
    {
        // Shifting a 64-bit one gives formats numbered 32 and above a bit of their own; with a
        // plain int the shift would be undefined there.
        context->m_BaseContext.m_TextureFormatSupport |= 1ULL << format;
    }

    // Writes the bit either way, so an unsupported feature is cleared and not left as it was.
    static void SetContextFeature(OpenGLContext* context, ContextFeature feature, bool supported)
    {
        if (supported)
            context->m_BaseContext.m_ContextFeatures |= 1u << feature;
        else
            context->m_BaseContext.m_ContextFeatures &= ~(1u << feature);
    }

    // Leaves 0.0 when the driver does not answer, which OpenGLInitialize then rejects as below the
    // minimum. Negative answers are turned into 0 because the fields are unsigned.
    static void ReadVersion(OpenGLContext* context)
    {
        int32_t major = OpenGLGetInteger(GL_MAJOR_VERSION);
        int32_t minor = OpenGLGetInteger(GL_MINOR_VERSION);
        // GL_MAJOR_VERSION is a 3.0 query; older contexts leave it unset.
        context->m_BaseContext.m_ApiVersionMajor = (uint16_t) (major > 0 ? major : 0);
        context->m_BaseContext.m_ApiVersionMinor = (uint16_t) (minor > 0 ? minor : 0);
    }

    // Core profiles list extensions one by one, so the names are joined into a single string for
    // OpenGLStoreExtensions. The first pass measures, the second copies.
    static void ReadExtensions(OpenGLContext* context)
    {
        GLint count = 0;
        g_GL.m_GetIntegerv(GL_NUM_EXTENSIONS, &count);
        QE_GL_CHECK("qeGraphics::OpenGLInitialize");
        if (count <= 0)
        {
            OpenGLStoreExtensions(context, "");
            return;
        }

        size_t length = 0;
        for (GLint i = 0; i < count; ++i)
        {
            const char* name = (const char*) g_GL.m_GetStringi(GL_EXTENSIONS, (GLuint) i);
            // The extra character of each name pays for the space before it or the final
            // terminator. "A" and "BC" give 2 + 3 = 5.
            length += (name ? strlen(name) : 0) + 1;
        }
        // One byte beyond the measured length, so the terminator fits wherever the copy loop
        // stops.
        char* joined = (char*) malloc(length + 1);
        char* cursor = joined;
        for (GLint i = 0; i < count; ++i)
        {
            const char* name = (const char*) g_GL.m_GetStringi(GL_EXTENSIONS, (GLuint) i);
            if (!name || !name[0])
                continue;
            size_t n = strlen(name);
            // The sum covers the name and a possible separator. Continuing "A" and "BC" with
            // length 5: at offset 0 the test sees 2, at offset 1 it sees 4, and the text "A BC"
            // ends at offset 4.
            if (cursor + n + 1 > joined + length)
                break;   // the driver changed its answer between the two passes
            if (cursor != joined)
                *cursor++ = ' ';
            memcpy(cursor, name, n);
            cursor += n;
        }
        *cursor = '\0';
        OpenGLStoreExtensions(context, joined);
        free(joined);
    }

    // The extension-qualified entry points, looked up again for every
    // context as the others are: an address from an earlier context of the
    // process may have gone with that context's display (a reboot, or a
    // second engine), and this context's version and extensions decide.
    static void LoadQualifiedFunctions(OpenGLContext* context)
    {
        struct Qualified
        {
            void*       m_Slot;
            const char* m_Name;
            const char* m_Extension;
            const char* m_CoreName;
            uint32_t    m_CoreVersion;
        };
        // Core versions use the form of GetContextVersion, so 43 means 4.3. The core name may
        // differ from the extension's name, as for glDiscardFramebuffer, whose core counterpart is
        // glInvalidateFramebuffer.
        const Qualified QUALIFIED[] = {
            { (void*) &g_GL.m_DiscardFramebuffer,             "glDiscardFramebuffer",             "discard_framebuffer",     "glInvalidateFramebuffer",          43 },
            { (void*) &g_GL.m_DrawBuffersExt,                 "glDrawBuffers",                    "draw_buffers",            "glDrawBuffers",                    20 },
            { (void*) &g_GL.m_RenderbufferStorageMultisample, "glRenderbufferStorageMultisample", "framebuffer_multisample", "glRenderbufferStorageMultisample", 30 },
            { (void*) &g_GL.m_BlitFramebuffer,                "glBlitFramebuffer",                "framebuffer_blit",        "glBlitFramebuffer",                30 },
            { (void*) &g_GL.m_ReadBuffer,                     "glReadBuffer",                     "",                        "glReadBuffer",                     10 },
        };
        // A function that is not available is stored as null, which replaces whatever an earlier
        // context left in the slot.
        for (const Qualified& q : QUALIFIED)
            StoreEntry(q.m_Slot, OpenGLGetProcAddressExt(q.m_Name, q.m_Extension, q.m_CoreName, q.m_CoreVersion, context));
    }

    // Collects formats from two sources, extension names and the driver's own list of compressed
    // formats. m_ETC2Support and astc gather evidence from both, so the formats that depend on
    // them are set after the list has been read. m_IsVersion3 and the extension list must be set
    // beforehand.
    static void ReadTextureFormats(OpenGLContext* context)
    {
        HContext handle = (HContext) context;

        static const char* const PVRTC[] = { "GL_IMG_texture_compression_pvrtc", "WEBGL_compressed_texture_pvrtc" };
        if (HasAnyExtension(context, PVRTC, 2))
        {
            SetTextureFormatSupported(context, TEXTURE_FORMAT_RGB_PVRTC_2BPPV1);
            SetTextureFormatSupported(context, TEXTURE_FORMAT_RGB_PVRTC_4BPPV1);
            SetTextureFormatSupported(context, TEXTURE_FORMAT_RGBA_PVRTC_2BPPV1);
            SetTextureFormatSupported(context, TEXTURE_FORMAT_RGBA_PVRTC_4BPPV1);
        }
        static const char* const ETC1[] = { "GL_OES_compressed_ETC1_RGB8_texture", "WEBGL_compressed_texture_etc", "WEBGL_compressed_texture_etc1" };
        if (HasAnyExtension(context, ETC1, 3))
            SetTextureFormatSupported(context, TEXTURE_FORMAT_RGB_ETC1);

        bool es3_compatibility = OpenGLIsExtensionSupported(handle, "GL_ARB_ES3_compatibility");
        context->m_ETC2Support = es3_compatibility;

        static const char* const S3TC[] = { "GL_EXT_texture_compression_s3tc", "WEBGL_compressed_texture_s3tc" };
        if (HasAnyExtension(context, S3TC, 2))
        {
            SetTextureFormatSupported(context, TEXTURE_FORMAT_RGB_BC1);
            SetTextureFormatSupported(context, TEXTURE_FORMAT_RGBA_BC3);
        }
        static const char* const RGTC[] = { "GL_ARB_texture_compression_rgtc", "GL_EXT_texture_compression_rgtc", "EXT_texture_compression_rgtc" };
        if (HasAnyExtension(context, RGTC, 3))
        {
            SetTextureFormatSupported(context, TEXTURE_FORMAT_R_BC4);
            SetTextureFormatSupported(context, TEXTURE_FORMAT_RG_BC5);
        }
        static const char* const BPTC[] = { "GL_ARB_texture_compression_bptc", "GL_EXT_texture_compression_bptc", "EXT_texture_compression_bptc" };
        if (HasAnyExtension(context, BPTC, 3))
            SetTextureFormatSupported(context, TEXTURE_FORMAT_RGBA_BC7);
        if (es3_compatibility)
            SetTextureFormatSupported(context, TEXTURE_FORMAT_RGBA_ETC2);

        // Only noted here: the driver's list below may still report ASTC without one of these
        // extensions, and the formats are set once for both cases.
        static const char* const ASTC[] = { "GL_KHR_texture_compression_astc_ldr", "GL_OES_texture_compression_astc", "OES_texture_compression_astc", "WEBGL_compressed_texture_astc" };
        bool astc = HasAnyExtension(context, ASTC, 4);

        if (context->m_IsVersion3)
        {
            static const TextureFormat FLOAT_FORMATS[] = {
                TEXTURE_FORMAT_RGB16F, TEXTURE_FORMAT_RGB32F, TEXTURE_FORMAT_RGBA16F, TEXTURE_FORMAT_RGBA32F,
                TEXTURE_FORMAT_R16F, TEXTURE_FORMAT_RG16F, TEXTURE_FORMAT_R32F, TEXTURE_FORMAT_RG32F,
            };
            for (TextureFormat format : FLOAT_FORMATS)
                SetTextureFormatSupported(context, format);
            context->m_InstancingSupport = 1;
        }
        else
        {
            if (OpenGLIsExtensionSupported(handle, "EXT_color_buffer_half_float"))
            {
                SetTextureFormatSupported(context, TEXTURE_FORMAT_RGB16F);
                SetTextureFormatSupported(context, TEXTURE_FORMAT_RGBA16F);
            }
            if (OpenGLIsExtensionSupported(handle, "WEBGL_color_buffer_float"))
            {
                SetTextureFormatSupported(context, TEXTURE_FORMAT_RGB32F);
                SetTextureFormatSupported(context, TEXTURE_FORMAT_RGBA32F);
            }
            if (OpenGLIsExtensionSupported(handle, "ANGLE_instanced_arrays"))
                context->m_InstancingSupport = 1;
        }

        // The driver's own list of compressed formats. The count comes from
        // the driver; a value beyond any real list is not trusted.
        int32_t count = OpenGLGetInteger(GL_NUM_COMPRESSED_TEXTURE_FORMATS);
        if (count > 0 && count <= 4096)
        {
            // GL writes as many values as it reported, so the buffer must hold the full count. It
            // is zeroed so that a failed query leaves entries that match no case below.
            GLint* formats = (GLint*) calloc((size_t) count, sizeof(GLint));
            g_GL.m_GetIntegerv(GL_COMPRESSED_TEXTURE_FORMATS, formats);
            QE_GL_CHECK_QUIET();
            for (int32_t i = 0; i < count; ++i)
            {
                switch (formats[i])
                {
                case GL_COMPRESSED_R11_EAC:            SetTextureFormatSupported(context, TEXTURE_FORMAT_R_ETC2); break;
                case GL_COMPRESSED_RG11_EAC:           SetTextureFormatSupported(context, TEXTURE_FORMAT_RG_ETC2); break;
                case GL_COMPRESSED_RGB8_ETC2:          context->m_ETC2Support = 1; break;
                case GL_COMPRESSED_RGBA8_ETC2_EAC:     SetTextureFormatSupported(context, TEXTURE_FORMAT_RGBA_ETC2); break;
                case GL_COMPRESSED_RGBA_ASTC_4x4_KHR:  astc = true; break;
                default: break;
                }
            }
            free(formats);
        }

        // An ETC2 decoder also reads ETC1 data, so ETC2 support is enough for this format. The
        // test has to follow the loop above, which may have just set the flag.
        if (context->m_ETC2Support)
            SetTextureFormatSupported(context, TEXTURE_FORMAT_RGB_ETC1);

        if (astc)
        {
            context->m_ASTCSupport = 1;
            context->m_ASTCArrayTextureSupport = 1;
            SetTextureFormatSupported(context, TEXTURE_FORMAT_RGBA_ASTC_4X4);
            // Relies on the enumerators from 5X4 to 12X12 being consecutive and all ASTC. A format
            // inserted between them would be reported as supported too.
            for (uint32_t format = TEXTURE_FORMAT_RGBA_ASTC_5X4; format <= TEXTURE_FORMAT_RGBA_ASTC_12X12; ++format)
                SetTextureFormatSupported(context, (TextureFormat) format);
        }

        context->m_PackedDepthStencilSupport = context->m_IsVersion3
            || OpenGLIsExtensionSupported(handle, "GL_OES_packed_depth_stencil")
            || OpenGLIsExtensionSupported(handle, "GL_EXT_packed_depth_stencil");
    }

    // GL_DEPTH_BITS is gone from core profiles; such a context answers
    // GL_INVALID_ENUM, and 24 bits are assumed.
    static uint32_t ReadDepthBufferBits()
    {
        // An older GL_INVALID_ENUM still recorded would be taken for the answer to this query and
        // turn a real depth into 24.
        ClearGLErrors();
        GLint bits = 0;
        g_GL.m_GetIntegerv(GL_DEPTH_BITS, &bits);
        GLenum error = g_GL.m_GetError();
        if (error == GL_INVALID_ENUM)
            return 24;
        ClearGLErrors();
        return bits > 0 ? (uint32_t) bits : 0;
    }

    // Reads the support flags for 3D textures, texture arrays, compute and storage buffers as well
    // as m_MaxTextureSize, so it has to run after OpenGLInitialize has set them. Limits of
    // unsupported features stay 0 from the memset.
    static void ReadDeviceLimits(OpenGLContext* context)
    {
        DeviceLimits& limits = context->m_BaseContext.m_DeviceLimits;
        memset(&limits, 0, sizeof(limits));
        limits.m_MaxTextureSize2D = context->m_MaxTextureSize;
        limits.m_MaxFramebufferWidth = context->m_MaxTextureSize;
        limits.m_MaxFramebufferHeight = context->m_MaxTextureSize;
        limits.m_MaxColorAttachments = 1;
        limits.m_MaxSamplersPerStage = (uint32_t) OpenGLGetInteger(GL_MAX_TEXTURE_IMAGE_UNITS);
        limits.m_MaxTexturesPerStage = (uint32_t) OpenGLGetInteger(GL_MAX_TEXTURE_IMAGE_UNITS);
        limits.m_MaxVertexAttributes = (uint32_t) OpenGLGetInteger(GL_MAX_VERTEX_ATTRIBS);
        limits.m_MaxVertexBuffers = limits.m_MaxVertexAttributes;
        if (context->m_3DTextureSupport)
            limits.m_MaxTextureSize3D = (uint32_t) OpenGLGetInteger(GL_MAX_3D_TEXTURE_SIZE);
        limits.m_MaxTextureSizeCube = (uint32_t) OpenGLGetInteger(GL_MAX_CUBE_MAP_TEXTURE_SIZE);
        if (context->m_TextureArraySupport)
            limits.m_MaxTextureArrayLayers = (uint32_t) OpenGLGetInteger(GL_MAX_ARRAY_TEXTURE_LAYERS);

        GLint viewport_dims[2] = { 0, 0 };
        g_GL.m_GetIntegerv(GL_MAX_VIEWPORT_DIMS, viewport_dims);
        QE_GL_CHECK_QUIET();
        // The viewport limit replaces the texture size set above, because width and height may
        // have different maximums.
        limits.m_MaxFramebufferWidth = (uint32_t) viewport_dims[0];
        limits.m_MaxFramebufferHeight = (uint32_t) viewport_dims[1];
        limits.m_MaxColorAttachments = (uint32_t) OpenGLGetInteger(GL_MAX_COLOR_ATTACHMENTS);

        // A 4.3 query; older contexts leave it 0 and keep the attribute count.
        int32_t bindings = OpenGLGetInteger(GL_MAX_VERTEX_ATTRIB_BINDINGS);
        if (bindings > 0)
            limits.m_MaxVertexBuffers = (uint32_t) bindings;

        if (context->m_ComputeSupport)
        {
            // The work group size is an indexed query: 0, 1 and 2 select x, y and z.
            limits.m_MaxComputeWorkGroupSizeX = (uint32_t) OpenGLGetIntegerIndexed(GL_MAX_COMPUTE_WORK_GROUP_SIZE, 0);
            limits.m_MaxComputeWorkGroupSizeY = (uint32_t) OpenGLGetIntegerIndexed(GL_MAX_COMPUTE_WORK_GROUP_SIZE, 1);
            limits.m_MaxComputeWorkGroupSizeZ = (uint32_t) OpenGLGetIntegerIndexed(GL_MAX_COMPUTE_WORK_GROUP_SIZE, 2);
            limits.m_MaxComputeWorkGroupInvocations = (uint32_t) OpenGLGetInteger(GL_MAX_COMPUTE_WORK_GROUP_INVOCATIONS);
            limits.m_MaxComputeSharedMemorySize = (uint32_t) OpenGLGetInteger(GL_MAX_COMPUTE_SHARED_MEMORY_SIZE);
        }
        limits.m_MaxUniformBufferRange = (int64_t) OpenGLGetInteger(GL_MAX_UNIFORM_BLOCK_SIZE);
        if (context->m_StorageBufferSupport)
        {
            // The block size is a signed 32-bit answer; a negative one is no size.
            int32_t storage_range = OpenGLGetInteger(GL_MAX_SHADER_STORAGE_BLOCK_SIZE);
            limits.m_MaxStorageBufferRange = storage_range > 0 ? (uint64_t) storage_range : 0;
            limits.m_MaxStorageBuffersPerStage = (uint32_t) OpenGLGetInteger(GL_MAX_SHADER_STORAGE_BUFFER_BINDINGS);
        }
    }

    // Fails only while loading the entry points or on too old a version, both before this function
    // creates a GL object. The caller then deletes the context. The order of the steps matters:
    // every later decision uses the version and the extension list, and the device limits and
    // feature bits use the flags set in between.
    bool OpenGLInitialize(HContext _context, const ContextParams& params)
    {
        QE_PROFILE_SCOPE("qeGraphics::OpenGLInitialize");
        OpenGLContext* context = (OpenGLContext*) _context;

        // 1. Entry points.
        if (!LoadGLFunctions())
            return false;

        // The version decides what exists (see the top of this file).
        ReadVersion(context);
        uint32_t version = GetContextVersion(context);
        if (version < MIN_GL_VERSION)
        {
            qeLogError("OpenGL %u.%u is not supported: the graphics device needs OpenGL 3.3 or later.",
                       context->m_BaseContext.m_ApiVersionMajor, context->m_BaseContext.m_ApiVersionMinor);
            return false;
        }

        // 2. State.
        context->m_IsVersion3 = 1;
        context->m_IsShaderLanguageGles = 0;
        GetDefaultPipelineState(&context->m_PipelineState);
        context->m_PipelineStateApplied = context->m_PipelineState;

        // 3. Extensions.
        ReadExtensions(context);

        // Optional entry points that the context's version and extensions
        // do not provide count as missing.
        if (version < 43 && !OpenGLIsExtensionSupported(_context, "GL_ARB_compute_shader"))
            g_GL.m_DispatchCompute = 0;
        // Clearing the pointers is what makes the lookup's stubs harmless: the compute and storage
        // buffer flags below test them for null. Without glMemoryBarrier both features are off.
        if (version < 42 && !OpenGLIsExtensionSupported(_context, "GL_ARB_shader_image_load_store"))
        {
            g_GL.m_MemoryBarrier = 0;
            g_GL.m_BindImageTexture = 0;
        }

        // 4. Extension-qualified entry points.
        LoadQualifiedFunctions(context);

        // 5. Texture formats and features.
        ReadTextureFormats(context);

        // 6. - 8.
        context->m_DepthBufferBits = ReadDepthBufferBits();
        int32_t max_texture_size = OpenGLGetInteger(GL_MAX_TEXTURE_SIZE);
        // Falls back to 1024 when the driver gives no usable answer, so the limits derived from it
        // are not 0.
        context->m_MaxTextureSize = max_texture_size > 0 ? (uint32_t) max_texture_size : 1024;
        int32_t max_element_vertices = context->m_IsVersion3 ? OpenGLGetInteger(GL_MAX_ELEMENTS_VERTICES) : 0;
        // MIN_MAX_ELEMENT_VERTICES is the floor, so a failed query, which reads as 0, gives that
        // value too.
        context->m_MaxElementVertices = max_element_vertices > (int32_t) MIN_MAX_ELEMENT_VERTICES ? (uint32_t) max_element_vertices : MIN_MAX_ELEMENT_VERTICES;

        // 9. Anisotropy.
        if (OpenGLIsExtensionSupported(_context, "GL_EXT_texture_filter_anisotropic"))
        {
            context->m_AnisotropySupport = 1;
            GLfloat max_anisotropy = 1.0f;
            g_GL.m_GetFloatv(GL_MAX_TEXTURE_MAX_ANISOTROPY_EXT, &max_anisotropy);
            QE_GL_CHECK_QUIET();
            context->m_MaxAnisotropy = max_anisotropy;
        }

        // 10.
        if (context->m_IsVersion3 || OpenGLIsExtensionSupported(_context, "GL_EXT_texture_array"))
        {
            context->m_TextureArraySupport = 1;
            context->m_MultiTargetRenderingSupport = 1;
            context->m_3DTextureSupport = 1;
        }

        // 11.
        context->m_IndexBufferFormatSupport |= 1u << INDEXBUFFER_FORMAT_32;
        // This is context-wide state: from here on, filtering at a cube map edge also samples the
        // neighbouring faces.
        g_GL.m_Enable(GL_TEXTURE_CUBE_MAP_SEAMLESS);
        QE_GL_CHECK("qeGraphics::OpenGLInitialize");

        // 12. Compute and storage buffers.
        context->m_ComputeSupport = version >= COMPUTE_GL_VERSION && g_GL.m_DispatchCompute && g_GL.m_MemoryBarrier && g_GL.m_BindImageTexture;
        // Needs the version as well as the pointers, so a context that offers the pointers through
        // extensions alone, below COMPUTE_GL_VERSION, reports no storage buffers.
        context->m_StorageBufferSupport = version >= COMPUTE_GL_VERSION && g_GL.m_BindBufferBase && g_GL.m_MemoryBarrier;

        // 13.
        context->m_BlendMinMaxSupport = context->m_IsVersion3
            || OpenGLIsExtensionSupported(_context, "GL_EXT_blend_minmax")
            || OpenGLIsExtensionSupported(_context, "EXT_blend_minmax");

        // 14. Device limits.
        ReadDeviceLimits(context);

        // 15. Context features (VSYNC is answered by the public interface).
        SetContextFeature(context, CONTEXT_FEATURE_MULTI_TARGET_RENDERING, context->m_MultiTargetRenderingSupport);
        SetContextFeature(context, CONTEXT_FEATURE_TEXTURE_ARRAY, context->m_TextureArraySupport);
        SetContextFeature(context, CONTEXT_FEATURE_COMPUTE_SHADER, context->m_ComputeSupport);
        SetContextFeature(context, CONTEXT_FEATURE_STORAGE_BUFFER, context->m_StorageBufferSupport);
        SetContextFeature(context, CONTEXT_FEATURE_INSTANCING, context->m_InstancingSupport);
        SetContextFeature(context, CONTEXT_FEATURE_3D_TEXTURES, context->m_3DTextureSupport);
        SetContextFeature(context, CONTEXT_FEATURE_ASTC_ARRAY_TEXTURES, context->m_ASTCArrayTextureSupport);
        SetContextFeature(context, CONTEXT_FEATURE_BLEND_EQUATION_MIN_MAX, context->m_BlendMinMaxSupport);
        SetContextFeature(context, CONTEXT_FEATURE_BC_ARRAY_TEXTURES, true);

        // 16.
        ReadVersion(context);

        // 17.
        if (context->m_BaseContext.m_PrintDeviceInfo)
            OpenGLLogDeviceInfo(context);

        // 18. Asynchronous uploads: the job worker takes the window's
        // auxiliary context (graphics_opengl_worker.cpp); without one every
        // upload runs here, with no mutexes.
        OpenGLInitializeAsync(context);

        // 19. The vertex array object every draw binds.
        if (g_GL.m_GenVertexArrays)
        {
            GLuint vertex_array = 0;
            g_GL.m_GenVertexArrays(1, &vertex_array);
            QE_GL_CHECK("qeGraphics::OpenGLInitialize");
            // The context keeps the index in the name table, not the GL name itself;
            // OpenGLGetGLName turns it back into the name.
            context->m_DefaultVertexArray = OpenGLRegisterGLName(context, vertex_array);
        }

        // 20.
        SetSwapInterval(_context, params.m_SwapInterval);
        return true;
    }

    void OpenGLLogDeviceInfo(OpenGLContext* context)
    {
        // glGetString can return null on failure, and null must not reach %s; hence the empty
        // strings below.
        const char* renderer = (const char*) g_GL.m_GetString(GL_RENDERER);
        const char* version = (const char*) g_GL.m_GetString(GL_VERSION);
        const char* vendor = (const char*) g_GL.m_GetString(GL_VENDOR);
        qeLogInfo("Device: OpenGL");
        qeLogInfo("Renderer: %s", renderer ? renderer : "");
        qeLogInfo("Version: %s", version ? version : "");
        qeLogInfo("Vendor: %s", vendor ? vendor : "");
        qeLogInfo("Extensions:");
        for (const char* name : context->m_Extensions)
            qeLogInfo("  %s", name);
        qeLogInfo("Context features:");
        if (context->m_MultiTargetRenderingSupport)
            qeLogInfo("  %s", "CONTEXT_FEATURE_MULTI_TARGET_RENDERING");
        if (context->m_TextureArraySupport)
            qeLogInfo("  %s", "CONTEXT_FEATURE_TEXTURE_ARRAY");
        if (context->m_ComputeSupport)
            qeLogInfo("  %s", "CONTEXT_FEATURE_COMPUTE_SHADER");
    }

    // ------------------------------------------------------------------
    // Creation and deletion

    static HContext NewContextInternal(const ContextParams& params)
    {
        // g_GL and g_OpenGLContext are shared by the whole process, so a second context would
        // overwrite the pointers the first one is using. Creation works again after
        // OpenGLDeleteContext.
        if (g_OpenGLContext)
            return 0;

        OpenGLContext* context = new OpenGLContext();
        InitializeBaseContext(&context->m_BaseContext, params);
        context->m_ModificationVersion = 1;
        // Assigned before OpenGLInitialize, which adds the 32-bit format with |=; assigned
        // afterwards, it would wipe that bit.
        context->m_IndexBufferFormatSupport = 1u << INDEXBUFFER_FORMAT_16;
        context->m_GLNames.SetCapacity(GL_NAMES_INITIAL_CAPACITY);
        context->m_GLNamesFreeList.SetCapacity(GL_NAMES_FREE_INITIAL_CAPACITY);

        OpenGLRect whole = { 0, 0, (int32_t) params.m_Width, (int32_t) params.m_Height };
        context->m_Viewport = whole;
        context->m_ScissorApplied = whole;
        context->m_Scissor = whole;

        g_OpenGLContext = context;
        if (!OpenGLInitialize((HContext) context, params))
        {
            // Also resets g_OpenGLContext, so a failed attempt does not block the next one.
            OpenGLDeleteContext((HContext) context);
            return 0;
        }
        return (HContext) context;
    }

    HContext OpenGLNewContext(const ContextParams& params)
    {
        QE_ASSERT(qePlatform::GetWindowStateParam(params.m_Window, qePlatform::WINDOW_STATE_OPENED) != 0);
        return NewContextInternal(params);
    }

    // The same creation path without the assertion that the window is open.
    HContext OpenGLNewContextForTesting(const ContextParams& params)
    {
        return NewContextInternal(params);
    }

    // Accepts null. It must also cope with a context that OpenGLInitialize left half done, since
    // NewContextInternal calls it after a failure; the mutex is therefore tested before it is
    // destroyed.
    void OpenGLDeleteContext(HContext _context)
    {
        OpenGLContext* context = (OpenGLContext*) _context;
        if (!context)
            return;
        // First, so that no queued upload starts work on a context that is
        // going away.
        RequestDeleteContext(&context->m_BaseContext);
        // The worker gives the auxiliary context back before the window closes.
        OpenGLSetAuxContext(context, false);

        // Comes after the worker has given up its context, because work running there could still
        // hold or want this lock.
        if (context->m_GLNamesMutex)
        {
            qeMutex::Destroy(context->m_GLNamesMutex);
            context->m_GLNamesMutex = 0;
        }
        FinalizeBaseContext(&context->m_BaseContext);
        // Normally freed by ReleaseWindowResources; a context deleted without
        // it must not leak the copy.
        free(context->m_ExtensionsString);
        context->m_ExtensionsString = 0;

        // The global is cleared only if it names this context.
        if (g_OpenGLContext == context)
            g_OpenGLContext = 0;
        delete context;
    }

    // Deletes the textures whose deletion was put off. Without force, those with a pending upload
    // stay in the list for a later call. With force they are deleted regardless, so the caller
    // must first make sure that no upload is still running.
    void OpenGLPostDeleteTextures(OpenGLContext* context, bool force)
    {
        QE_PROFILE_SCOPE("OpenGLPostDeleteTextures");
        SetTextureAsyncState& state = context->m_BaseContext.m_SetTextureAsyncState;
        qeMutex::Mutex mutex = state.m_Mutex;
        // The mutex is null when there are no asynchronous uploads, and the list then needs no
        // lock.
        if (mutex)
            qeMutex::Lock(mutex);
        qeArray<HTexture>& textures = state.m_PostDeleteTextures;
        if (force)
        {
            for (HTexture texture : textures)
                DoDeleteTexture(context, texture);
            textures.SetSize(0);
        }
        else
        {
            uint32_t i = 0;
            while (i < textures.Size())
            {
                HTexture texture = textures[i];
                if (IsTextureUploadPending((HContext) context, texture))
                {
                    ++i;
                    continue;
                }
                DoDeleteTexture(context, texture);
                // The last element moves into slot i, so i is not advanced and the moved texture
                // is examined next. With A, B, C and B removed, slot 1 holds C on the next round.
                textures.EraseSwap(i);
            }
        }
        if (mutex)
            qeMutex::Unlock(mutex);
    }

    // Does nothing once the window is closed. The extension string is then left for
    // OpenGLDeleteContext to free.
    void OpenGLReleaseWindowResources(HContext _context)
    {
        OpenGLContext* context = (OpenGLContext*) _context;
        if (!qePlatform::GetWindowStateParam(context->m_BaseContext.m_Window, qePlatform::WINDOW_STATE_OPENED))
            return;

        // The public ReleaseWindowResources has stopped the queued uploads
        // and waited for the worker to pass them, so no upload meets a
        // texture deleted here.
        OpenGLPostDeleteTextures(context, true);

        context->m_BaseContext.m_Width = 0;
        context->m_BaseContext.m_Height = 0;
        // Emptied together with the string, because its entries point into it. Afterwards
        // extension queries find nothing, and the null pointer makes the later free in
        // OpenGLDeleteContext harmless.
        context->m_Extensions.SetSize(0);
        free(context->m_ExtensionsString);
        context->m_ExtensionsString = 0;
    }
}
