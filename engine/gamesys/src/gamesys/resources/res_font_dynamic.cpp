// The run-time side of dynamic font resources: glyph requests handed to the
// generator, the font map's glyph callback, generated glyphs arriving in the
// cache, and font files added to and removed from the collection.
//
// A request holds a reference on the font file of every font that was in the
// collection when it started, and marks the file as in use, so neither the
// file nor a font replaced by its reload goes away under a running glyph job
// or a glyph its generator still holds.
#include <qesdk/gamesys/font.h>

#include <string.h>
#include <unistd.h>

#include <qesdk/font/font_system.h>
#include <qesdk/font/text_layout.h>
#include <qesdk/gamesys/fontgen.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

#include "res_font_private.h"

namespace qeGameSystem
{
    struct GlyphRequest
    {
        qeArray<FontFileResource*> m_FontFiles;   // one extra reference each
        qeFontGen::GlyphGenerator* m_Generator;
        FontResource*              m_Resource;
        qeJobSystem::HJob          m_Batch;
        FontGlyphsCallback         m_Callback;
        void*                      m_CallbackUserData;
        uint32_t                   m_Index;        // place in the resource's requests; NOT_ADDED before
    };

    // Any number of requests may wait in one frame (a script can prewarm in a
    // loop): adding and deleting one costs the same whatever their count.
    static const uint32_t NOT_ADDED = 0xFFFFFFFFu;

    static FontFileResource* FindFontFile(FontResource* r, qeFont::HFont font)
    {
        uint64_t* path_hash = r->m_PathsByFont.Get(qeFont::GetPathHash(font));
        if (!path_hash)
            return 0;
        FontFileResource** file = r->m_FontFiles.Get(*path_hash);
        return file ? *file : 0;
    }

    // The collection's font of the same path as `font` (a collection holds
    // one font a path), or null. A layout made before a font file was
    // replaced or removed still names the old font while its text waits
    // for the frame's draw; a glyph job started before a replacement
    // finishes with the old font. Neither is the collection's any more: the
    // old font lives only until the frame's draw or its last request ends,
    // and its glyphs' cache keys are those of the font that replaced it.
    static qeFont::HFont CollectionFontOfPath(FontResource* r, qeFont::HFont font)
    {
        qeFont::FontCollection* collection = GetFontResourceCollection(r);
        uint32_t count = collection ? qeFont::GetFontCount(collection) : 0;
        uint32_t path_hash = qeFont::GetPathHash(font);
        for (uint32_t i = 0; i < count; ++i)
            if (qeFont::GetPathHash(qeFont::GetFont(collection, i)) == path_hash)
                return qeFont::GetFont(collection, i);
        return 0;
    }

    GlyphRequest* NewGlyphRequest(FontResource* r, uint32_t glyph_count, FontGlyphsCallback callback, void* user_data)
    {
        GlyphRequest* request = new GlyphRequest();
        request->m_Resource = r;
        request->m_Callback = callback;
        request->m_CallbackUserData = user_data;
        request->m_Index = NOT_ADDED;
        qeFont::FontCollection* collection = GetFontResourceCollection(r);
        uint32_t count = collection ? qeFont::GetFontCount(collection) : 0;
        request->m_FontFiles.SetCapacity(count);
        for (uint32_t i = 0; i < count; ++i)
        {
            FontFileResource* file = FindFontFile(r, qeFont::GetFont(collection, i));
            if (!file)
                continue;
            qeResource::IncRef(r->m_Factory, file);
            AcquireFontFileUse(file);
            request->m_FontFiles.Push(file);
        }
        request->m_Generator = qeFontGen::NewGlyphGenerator(r, glyph_count);
        return request;
    }

    qeFontGen::GlyphGenerator* GetGlyphRequestGenerator(GlyphRequest* request) { return request->m_Generator; }

    void AddGlyphRequest(FontResource* r, GlyphRequest* request, qeJobSystem::HJob batch)
    {
        request->m_Batch = batch;
        r->m_Requests.GrowFor(1, 4, NOT_ADDED);
        request->m_Index = r->m_Requests.Size();
        r->m_Requests.Push(request);
        qeJobSystem::PushJob(request->m_Generator->m_JobContext, batch);
    }

    // The generator goes first: glyphs its jobs finished but whose
    // completions did not run (a cancel) are freed through the fonts they
    // were made from, and letting the files go may destroy those fonts (a
    // font retired by a reload, or the file's own when this is its last
    // reference).
    static void FreeGlyphRequest(GlyphRequest* request)
    {
        FontResource* r = request->m_Resource;
        qeFontGen::DeleteGlyphGenerator(request->m_Generator);
        request->m_Generator = 0;
        for (uint32_t i = 0; i < request->m_FontFiles.Size(); ++i)
        {
            ReleaseFontFileUse(request->m_FontFiles[i]);
            qeResource::Release(r->m_Factory, request->m_FontFiles[i]);
        }
        delete request;
    }

    void DeleteGlyphRequest(GlyphRequest* request)
    {
        FontResource* r = request->m_Resource;
        uint32_t index = request->m_Index;
        if (index < r->m_Requests.Size() && r->m_Requests[index] == request)
        {
            r->m_Requests.EraseSwap(index);
            if (index < r->m_Requests.Size())
                r->m_Requests[index]->m_Index = index;
        }
        FreeGlyphRequest(request);
    }

    void CancelGlyphRequests(FontResource* r)
    {
        r->m_PrewarmFlags |= FONT_PREWARM_CANCELLING;
        for (uint32_t i = 0; i < r->m_Requests.Size(); ++i)
        {
            GlyphRequest* request = r->m_Requests[i];
            qeJobSystem::JobContext* jobs = request->m_Generator->m_JobContext;
            // A job running on the worker cannot be stopped: wait until it is done.
            while (jobs && qeJobSystem::CancelJob(jobs, request->m_Batch) == qeJobSystem::JOBSYSTEM_RESULT_PENDING)
                usleep(1000);
            // Its owner only releases what it gave the request.
            if (request->m_Callback)
                request->m_Callback(request->m_CallbackUserData, false, 0);
            FreeGlyphRequest(request);
        }
        r->m_Requests.SetSize(0);
        r->m_PrewarmFlags &= ~FONT_PREWARM_CANCELLING;
    }

    static void RequestDone(void* user_data, bool success, const char* error_text)
    {
        GlyphRequest* request = (GlyphRequest*)user_data;
        char text[qeFontGen::MAX_ERROR_TEXT];
        strncpy(text, error_text ? error_text : "", sizeof(text) - 1);
        text[sizeof(text) - 1] = 0;
        FontGlyphsCallback callback = request->m_Callback;
        void* callback_user_data = request->m_CallbackUserData;
        DeleteGlyphRequest(request);
        if (callback)
            callback(callback_user_data, success, text);
    }

    int32_t RequestGlyph(void* user_data, qeRender::FontMap* font_map, qeFont::HFont font, uint32_t glyph_index, qeFont::Glyph* out)
    {
        FontResource* r = (FontResource*)user_data;
        // A request holds the files of the collection's fonts only.
        if (r->m_PrewarmFlags & FONT_PREWARM_CANCELLING || CollectionFontOfPath(r, font) != font)
            return 2;
        (void)font_map;
        GlyphRequest* request = NewGlyphRequest(r, 1, 0, 0);
        qeJobSystem::HJob batch = qeFontGen::GenerateGlyph(request->m_Generator, font, glyph_index, RequestDone, request);
        if (batch == qeJobSystem::INVALID_JOB)
        {
            DeleteGlyphRequest(request);
            return 2;
        }
        AddGlyphRequest(r, request, batch);
        memset(out, 0, sizeof(*out));
        out->m_GlyphIndex = glyph_index & 0xFFFF;
        return 0;
    }

    int32_t OnGlyphGenerated(FontResource* r, qeFont::HFont font, qeFont::Glyph* glyph)
    {
        if (!font)
            font = r->m_DefaultFontFile->m_Font;
        // Made from a font replaced since its job started (its request kept
        // the font alive until now): it would stand for the new font's glyph
        // of that index. A removed font's glyphs stay, as the ones it had.
        qeFont::HFont current = CollectionFontOfPath(r, font);
        if (current && current != font)
        {
            qeFont::FreeGlyph(font, glyph);
            delete glyph;
            return 0;
        }
        qeRender::AddGlyphToCache(r->m_FontMap, font, glyph->m_GlyphIndex, glyph);
        qeResource::ResourceDescriptor* descriptor = qeResource::FindByHash(r->m_Factory, r->m_PathHash);
        if (descriptor && descriptor->m_Resource == r)
            descriptor->m_ResourceSize = qeRender::GetFontMapMemorySize(r->m_FontMap) + 352;
        return 0;
    }

    int32_t PrewarmFontText(FontResource* r, const char* text, FontGlyphsCallback callback, void* user_data)
    {
        if (!r->m_Dynamic)
            return qeResource::RESULT_NOT_SUPPORTED;
        if (r->m_PrewarmFlags & FONT_PREWARM_CANCELLING)
            return qeResource::RESULT_INVAL;
        qeArray<uint32_t> code_points;
        uint32_t count = qeFont::DecodeUtf8ToCodePoints(text ? text : "", &code_points);
        qeFont::LayoutSettings settings;
        memset(&settings, 0, sizeof(settings));
        qeFont::TextLayout* layout = 0;
        if (qeFont::LayoutText(GetFontResourceCollection(r), code_points.Begin(), count, &settings, &layout) != 0 || !layout)
            return qeResource::RESULT_UNKNOWN_ERROR;
        uint32_t glyph_count = qeFont::GetTextLayoutGlyphCount(layout);
        GlyphRequest* request = NewGlyphRequest(r, glyph_count, callback, user_data);
        qeJobSystem::HJob batch = qeFontGen::GenerateGlyphs(request->m_Generator, qeFont::GetTextLayoutGlyphs(layout), glyph_count,
                                                            RequestDone, request);
        qeFont::ReleaseTextLayout(layout);
        if (batch == qeJobSystem::INVALID_JOB)
        {
            DeleteGlyphRequest(request);
            return -1;
        }
        AddGlyphRequest(r, request, batch);
        return 0;
    }

    // ------------------------------------------------------------------ collections

    uint64_t GetFontPathHash(FontResource* r, qeFont::HFont font)
    {
        uint64_t* path_hash = r->m_PathsByFont.Get(qeFont::GetPathHash(font));
        return path_hash ? *path_hash : 0;
    }

    // Takes over the caller's reference on the file.
    static int32_t AddFontFile(qeResource::HFactory factory, FontResource* r, FontFileResource* file, uint64_t path_hash)
    {
        if (file == r->m_DefaultFontFile)
        {
            qeLogError("The default font is already added to the font collection: '%s'", qeHashReverseSafe64(path_hash));
            qeResource::Release(factory, file);
            return -1;
        }
        qeFont::FontCollection* collection = GetFontResourceCollection(r);
        for (uint32_t i = 0; i < qeFont::GetFontCount(collection); ++i)
        {
            if (qeFont::GetFont(collection, i) == file->m_Font)
            {
                qeLogError("The font is already added to the font collection: '%s'", qeHashReverseSafe64(path_hash));
                qeResource::Release(factory, file);
                return -1;
            }
        }
        qeFont::AddFont(collection, file->m_Font);
        GrowFontTables(r);
        r->m_FontFiles.Put(path_hash, file);
        r->m_PathsByFont.Put(qeFont::GetPathHash(file->m_Font), path_hash);
        AdvanceFontVersion(r);
        return 0;
    }

    int32_t AddFontByPath(qeResource::HFactory factory, FontResource* r, const char* path)
    {
        if (!r->m_Dynamic)
        {
            qeLogError("Cannot only add font to a dynamic font collection!");
            return qeResource::RESULT_NOT_SUPPORTED;
        }
        void* file = 0;
        qeResource::Result result = qeResource::GetWithExt(factory, path, "ttf", &file);
        if (result == qeResource::RESULT_INVALID_FILE_EXTENSION)
            result = qeResource::GetWithExt(factory, path, "otf", &file);
        if (result != qeResource::RESULT_OK)
        {
            qeLogError("Failed to get font '%s': %d", path, (int)result);
            return qeResource::RESULT_RESOURCE_NOT_FOUND;
        }
        uint64_t path_hash = 0;
        qeResource::GetPath(factory, file, &path_hash);
        return AddFontFile(factory, r, (FontFileResource*)file, path_hash);
    }

    int32_t AddFontByHash(qeResource::HFactory factory, FontResource* r, uint64_t path_hash)
    {
        if (!r->m_Dynamic)
        {
            qeLogError("Cannot only add font to a dynamic font collection!");
            return qeResource::RESULT_NOT_SUPPORTED;
        }
        void* file = 0;
        qeResource::Result result = qeResource::GetByHashAndExt(factory, path_hash, qeHashString64("ttf"), &file);
        if (result == qeResource::RESULT_INVALID_FILE_EXTENSION)
            result = qeResource::GetByHashAndExt(factory, path_hash, qeHashString64("otf"), &file);
        if (result != qeResource::RESULT_OK)
        {
            qeLogError("Failed to get font '%s': %d", qeHashReverseSafe64(path_hash), (int)result);
            return qeResource::RESULT_RESOURCE_NOT_FOUND;
        }
        return AddFontFile(factory, r, (FontFileResource*)file, path_hash);
    }

    int32_t RemoveFontByHash(qeResource::HFactory factory, FontResource* r, uint64_t path_hash)
    {
        FontFileResource** found = r->m_FontFiles.Get(path_hash);
        if (!found)
            return qeResource::RESULT_RESOURCE_NOT_FOUND;
        FontFileResource* file = *found;
        if (file == r->m_DefaultFontFile)
        {
            qeLogError("You cannot remove the default font from the font collection: '%s'", qeHashReverseSafe64(path_hash));
            return -1;
        }
        r->m_FontFiles.Erase(path_hash);
        uint32_t font_hash = qeFont::GetPathHash(file->m_Font);
        if (r->m_PathsByFont.Get(font_hash))
            r->m_PathsByFont.Erase(font_hash);
        qeFont::RemoveFont(GetFontResourceCollection(r), file->m_Font);
        qeResource::Release(factory, file);
        AdvanceFontVersion(r);
        return 0;
    }
}
