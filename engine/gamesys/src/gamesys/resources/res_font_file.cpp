// TrueType and OpenType file resources ("ttf", "otf"): one font read from
// the whole file, kept behind a record whose address survives reloads.
#include <qesdk/gamesys/font.h>

#include <qesdk/font/font_system.h>
#include <qesdk/ylib/log.h>

#include "res_font_private.h"
#include "res_type_private.h"

namespace qeGameSystem
{
    // Turns the bytes of a font file into a font and keeps it in a record that other resources
    // point at, so a reload swaps the font inside the record and leaves the record's address
    // alone. Create fills the record, recreate replaces its font, and destroy gives up everything
    // it holds. A replaced font is released at once if no glyph request uses the file; otherwise
    // it waits in the retired list until the use count falls to zero. Both ways end in a release
    // deferred past the frame's draw, since queued texts may still read the font.
    qeFont::HFont GetFontFileFont(FontFileResource* resource) { return resource->m_Font; }

    static qeFont::HFont LoadFont(const char* name, const void* buffer, uint32_t size)
    {
        return qeFont::LoadFontFromMemory(name, buffer, size, true);
    }

    static void DestroyFontAfterFrame(void* font) { qeFont::DestroyFont((qeFont::HFont)font); }

    static void ReleaseFont(FontFileResource* resource, qeFont::HFont font)
    {
        ReleaseAfterFrame(resource->m_RenderContext, DestroyFontAfterFrame, font);
    }

    qeResource::Result ResFontFileCreate(const qeResource::CreateParams* params)
    {
        qeFont::HFont font = LoadFont(params->m_Filename, params->m_Buffer, params->m_BufferSize);
        if (!font)
        {
            qeLogError("Failed to load font from '%s'", params->m_Filename);
            return qeResource::RESULT_INVALID_DATA;
        }
        FontFileResource* resource = new FontFileResource();
        resource->m_Font = font;
        resource->m_RenderContext = (qeRender::RenderContext*)params->m_Context;
        params->m_Resource->m_Resource = resource;
        params->m_Resource->m_ResourceSize = qeFont::GetResourceSize(font);
        return qeResource::RESULT_OK;
    }

    // Emptying the list matters: the record lives on after the last request ends, and a later call
    // would otherwise release the same fonts again.
    static void DestroyRetiredFonts(FontFileResource* resource)
    {
        for (uint32_t i = 0; i < resource->m_RetiredFonts.Size(); ++i)
            ReleaseFont(resource, resource->m_RetiredFonts[i]);
        resource->m_RetiredFonts.SetSize(0);
    }

    qeResource::Result ResFontFileDestroy(const qeResource::DestroyParams* params)
    {
        FontFileResource* resource = (FontFileResource*)params->m_Resource->m_Resource;
        // Each glyph request holds a reference on the file and gives back its use before that
        // reference.
        DestroyRetiredFonts(resource);
        ReleaseFont(resource, resource->m_Font);
        delete resource;
        return qeResource::RESULT_OK;
    }

    qeResource::Result ResFontFileRecreate(const qeResource::RecreateParams* params)
    {
        FontFileResource* resource = (FontFileResource*)params->m_Resource->m_Resource;
        // A replacement from a script names no file: the live font's path
        // tells the kind of font file the bytes must be.
        const char* name = params->m_Filename ? params->m_Filename : qeFont::GetPath(resource->m_Font);
        // The new font is loaded before the record is touched, so bytes that fail to load leave
        // the old font in use.
        qeFont::HFont font = LoadFont(name, params->m_Buffer, params->m_BufferSize);
        if (!font)
        {
            qeLogError("Failed to reload font from '%s'", name ? name : "");
            return qeResource::RESULT_INVALID_DATA;
        }
        qeFont::HFont old = resource->m_Font;
        resource->m_Font = font;
        // Runs while the old font is still alive, because collections and cached glyphs refer to
        // it until this call swaps it out.
        ReplaceFontFileFont(resource, old, font);
        // Glyph jobs of running requests may still read the old font.
        if (resource->m_RequestCount > 0)
        {
            if (resource->m_RetiredFonts.Full())
                resource->m_RetiredFonts.OffsetCapacity(2);
            // Two reloads during one request, A to B to C, leave A and B here and C live; the
            // request's end releases both.
            resource->m_RetiredFonts.Push(old);
        }
        else
        {
            ReleaseFont(resource, old);
        }
        params->m_Resource->m_ResourceSize = qeFont::GetResourceSize(font);
        return qeResource::RESULT_OK;
    }

    void AcquireFontFileUse(FontFileResource* file) { ++file->m_RequestCount; }

    void ReleaseFontFileUse(FontFileResource* file)
    {
        // Only the step from 1 to 0 releases retired fonts; a count already at 0 stays there.
        if (file->m_RequestCount > 0 && --file->m_RequestCount == 0)
            DestroyRetiredFonts(file);
    }

    static qeResource::Result RegisterFontFileType(qeResource::TypeRegisterContext* context, qeResource::HResourceType type)
    {
        // The context found under "render" is what create stores as the record's render context.
        return qeResource::SetupType(context, type, FindResourceTypeContext(context, type, "render"), 0, ResFontFileCreate, 0,
                                     ResFontFileDestroy, ResFontFileRecreate);
    }

    static qeResource::Result DeregisterFontFileType(qeResource::TypeRegisterContext*, qeResource::HResourceType)
    {
        return qeResource::RESULT_OK;
    }

    void RegisterFontFileResourceTypes()
    {
        static ResourceTypeRegistration ttf, otf;
        RegisterResourceTypeOnce(&ttf, "ttf", RegisterFontFileType, DeregisterFontFileType);
        RegisterResourceTypeOnce(&otf, "otf", RegisterFontFileType, DeregisterFontFileType);
    }
}
