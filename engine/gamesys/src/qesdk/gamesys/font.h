#pragma once
// Font resources: glyph banks ("glyph_bankc"), TrueType and OpenType files
// ("ttf", "otf") and font descriptions ("fontc").
//
// A "fontc" resource is a FontResource: a font map (what labels and GUI text
// draw and measure with) over a collection whose font 0 is either a glyph
// bank's font or a font file's font. With a font file the font is dynamic:
// its glyphs are generated at run time as distance fields on the job system
// (fontgen.h), the description's characters are generated before the
// resource counts as loaded, and font files can be added to and removed from
// its collection while the game runs.
//
// Every record here stays at the same address across reloads: a reload
// builds the new contents beside the live ones and swaps them in only on
// success. Text users compare the font resource's version with the one they
// laid out with; any reload, added or removed font raises it.
//
// Texts queued for the frame being drawn hold layouts that point at a font
// map's collection and at the fonts they were laid out with, and are drawn
// when the render script's commands run: a font map, font or glyph bank
// that a replacement or release takes out while a frame is drawn goes once
// that frame's draw is done (qeRender::RetireAfterFrame).
//
// Everything runs on the main thread: resource callbacks, script calls and
// the job completions of qeJobSystem::Update. Only glyph generation runs on
// the worker, and it reads fonts only.
#include <stdint.h>

#include <qesdk/font/font.h>
#include <qesdk/font/font_collection.h>
#include <qesdk/font/glyph_bank_font.h>
#include <qesdk/render/font_map.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/hashtable.h>
#include <qesdk/ylib/job_system.h>

namespace qeGameSystemYDF
{
    struct GlyphBank;
    struct FontMap;
}

namespace qeFontGen
{
    struct GlyphGenerator;
}

namespace qeGameSystem
{
    struct MaterialResource;

    // ------------------------------------------------------------------ glyph banks

    // The "glyph_bankc" resource. The font points at m_Params, which points
    // at the message: a reload refills both in place.
    struct GlyphBankResource
    {
        qeGameSystemYDF::GlyphBank* m_Message;   // owned
        qeFont::HFont               m_Font;      // kind FONT_TYPE_GLYPHBANK, owned
        qeFont::GlyphBankFontParams m_Params;
        qeRender::RenderContext*    m_RenderContext; // whose frame a destroyed bank outlives; may be null
    };

    qeFont::HFont               GetGlyphBankFont(GlyphBankResource* resource);
    qeGameSystemYDF::GlyphBank* GetGlyphBankMessage(GlyphBankResource* resource);

    // The glyph-bank font's callbacks over a decoded message.
    uint32_t GlyphBankGetCodePoint(void* message, uint32_t position);                               // the glyph's character
    bool     GlyphBankGetGlyphData(void* message, uint32_t position, qeFont::GlyphBankGlyphInfo* out); // false: data outside the blob

    qeResource::Result ResGlyphBankPreload(const qeResource::PreloadParams* params);    // FORMAT_ERROR when it does not decode
    qeResource::Result ResGlyphBankCreate(const qeResource::CreateParams* params);      // OUT_OF_MEMORY when the font is refused
    qeResource::Result ResGlyphBankDestroy(const qeResource::DestroyParams* params);
    qeResource::Result ResGlyphBankRecreate(const qeResource::RecreateParams* params);  // FORMAT_ERROR keeps the old bank

    // ------------------------------------------------------------------ font files

    // The "ttf"/"otf" resource. A reload replaces the font inside the same
    // record; the font resources that hold the file switch to the new font,
    // and the old one lives on while glyph requests still use it.
    struct FontFileResource
    {
        qeFont::HFont          m_Font;            // owned
        qeArray<qeFont::HFont> m_RetiredFonts;    // replaced fonts still read by running glyph jobs
        uint32_t               m_RequestCount;    // glyph requests holding the file now
        qeRender::RenderContext* m_RenderContext; // whose frame its replaced and released fonts outlive; may be null
    };

    qeFont::HFont GetFontFileFont(FontFileResource* resource);

    qeResource::Result ResFontFileCreate(const qeResource::CreateParams* params);      // INVALID_DATA for bytes that are no font
    qeResource::Result ResFontFileDestroy(const qeResource::DestroyParams* params);
    qeResource::Result ResFontFileRecreate(const qeResource::RecreateParams* params);  // INVALID_DATA keeps the old font

    // ------------------------------------------------------------------ font resources

    struct GlyphRequest;

    enum FontPrewarmFlags
    {
        FONT_PREWARM_RUNNING    = 1 << 0,
        FONT_PREWARM_DONE       = 1 << 1,
        FONT_PREWARM_CANCELLING = 1 << 2,   // the requests are being cancelled
    };

    // The "fontc" resource.
    struct FontResource
    {
        qeGameSystemYDF::FontMap*                  m_Description;   // owned
        qeRender::HFontMap                         m_FontMap;       // owned; owns the collection
        MaterialResource*                          m_Material;      // one reference
        GlyphBankResource*                         m_GlyphBank;     // one reference, or null for a dynamic font
        FontFileResource*                          m_DefaultFontFile; // dynamic fonts: held through m_FontFiles
        qeJobSystem::JobContext*                   m_JobContext;    // dynamic fonts
        qeResource::HFactory                       m_Factory;
        uint32_t                                   m_GlyphPadding;
        int32_t                                    m_Version;       // new when made or changed; no other font resource had it
        uint8_t                                    m_Dynamic;
        uint8_t                                    m_Padding;
        uint8_t                                    m_PrewarmFlags;  // FontPrewarmFlags
        qeHashTable<uint64_t, FontFileResource*>   m_FontFiles;     // font file path hash -> resource (one reference each)
        qeHashTable<uint32_t, uint64_t>            m_PathsByFont;   // font path hash -> font file path hash
        uint64_t                                   m_PathHash;      // this resource's own path hash
        qeArray<GlyphRequest*>                     m_Requests;
        qeRender::RenderContext*                   m_RenderContext; // whose frame a replaced font map outlives; may be null
    };

    qeRender::HFontMap      GetFontResourceFontMap(FontResource* resource);
    int32_t                 GetFontResourceVersion(FontResource* resource);
    qeFont::FontCollection* GetFontResourceCollection(FontResource* resource);

    qeResource::Result ResFontPreload(const qeResource::PreloadParams* params);       // FORMAT_ERROR when it does not decode
    qeResource::Result ResFontCreate(const qeResource::CreateParams* params);         // the dependency's result, NOT_SUPPORTED, or -1
    qeResource::Result ResFontPostCreate(const qeResource::PostCreateParams* params); // PENDING while the prewarm runs
    qeResource::Result ResFontDestroy(const qeResource::DestroyParams* params);
    qeResource::Result ResFontRecreate(const qeResource::RecreateParams* params);     // a failed reload keeps the live font

    // ------------------------------------------------------------------ dynamic fonts

    // Called once on the main thread when a request's glyphs are cached or
    // failed (error text "" when none), or with a null error text when the
    // request is cancelled (a destroy or reload): then it only releases what
    // its user data holds.
    typedef void (*FontGlyphsCallback)(void* user_data, bool success, const char* error_text);

    // Collections (dynamic fonts only): 0, or a negative resource result.
    int32_t  AddFontByPath(qeResource::HFactory factory, FontResource* resource, const char* path);
    int32_t  AddFontByHash(qeResource::HFactory factory, FontResource* resource, uint64_t path_hash);
    int32_t  RemoveFontByHash(qeResource::HFactory factory, FontResource* resource, uint64_t path_hash);
    uint64_t GetFontPathHash(FontResource* resource, qeFont::HFont font);   // the font file's path hash, 0 when none

    // Generates the uncached glyphs of a UTF-8 text; the callback (optional)
    // is called once when they are in the cache. 0; NOT_SUPPORTED for a font
    // that is not dynamic, INVAL while requests are being cancelled,
    // UNKNOWN_ERROR when the text cannot be laid out, -1 when nothing started.
    int32_t PrewarmFontText(FontResource* resource, const char* text, FontGlyphsCallback callback, void* user_data);

    // The glyph callback of a dynamic font map: starts the glyph's generation
    // and gives the map an empty placeholder (0), or 2 for no glyph.
    int32_t RequestGlyph(void* resource, qeRender::FontMap* font_map, qeFont::HFont font, uint32_t glyph_index,
                         qeFont::Glyph* out);
    // A generated glyph arrives (font null: the default font); takes the glyph.
    int32_t OnGlyphGenerated(FontResource* resource, qeFont::HFont font, qeFont::Glyph* glyph);

    // Requests of a font resource.
    GlyphRequest*       NewGlyphRequest(FontResource* resource, uint32_t glyph_count, FontGlyphsCallback callback, void* user_data);
    qeFontGen::GlyphGenerator* GetGlyphRequestGenerator(GlyphRequest* request);
    void                AddGlyphRequest(FontResource* resource, GlyphRequest* request, qeJobSystem::HJob batch); // pushes the batch
    void                DeleteGlyphRequest(GlyphRequest* request);
    void                CancelGlyphRequests(FontResource* resource);   // waits for running glyph jobs; no callbacks

    // Link the types into the engine's registration lists (once).
    void RegisterGlyphBankResourceType();
    void RegisterFontFileResourceTypes();
    void RegisterFontResourceType();
}
