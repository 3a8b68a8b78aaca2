// Glyph generation for dynamic fonts (see fontgen.h). The worker side
// (GlyphJobProcess) reads its font and writes only its own slot and glyph;
// everything that touches the font map or the generator's error fields runs
// in completions on the main thread.
#include <qesdk/gamesys/fontgen.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include <qesdk/font/font_system.h>
#include <qesdk/font/glyph_gen.h>
#include <qesdk/gamesys/font.h>
#include <qesdk/render/font_map.h>
#include <qesdk/ylib/configfile.h>
#include <qesdk/ylib/log.h>

#include <font_ydf.h>

namespace qeFontGen
{
    // Module-wide settings shared by every generator. Both SDF values are held as bytes and
    // widened to float by the getters below, so their range is 0 to 255.
    struct Context
    {
        // Borrowed from the caller of Initialize. Finalize drops the pointer without destroying
        // the job context itself.
        qeJobSystem::JobContext* m_JobContext;
        uint8_t                  m_BasePadding;
        uint8_t                  m_EdgeValue;
    };

    // Null before Initialize and after Finalize. Update, the getters and StartBatch test for that,
    // so they can be called in either state.
    static Context* g_Context = 0;

    static const uint8_t DEFAULT_BASE_PADDING = 3;
    static const uint8_t DEFAULT_EDGE_VALUE = 191;

    int32_t Initialize(qeConfigFile::Config* config, qeJobSystem::JobContext* jobs)
    {
        // A repeated call keeps the existing object and overwrites its job context and settings,
        // so nothing leaks.
        if (!g_Context)
            g_Context = new Context();
        g_Context->m_JobContext = jobs;
        // Stored as bytes: a larger setting keeps its low byte.
        g_Context->m_BasePadding = (uint8_t)qeConfigFile::GetInt(config, "fontgen.stbtt_sdf_base_padding", DEFAULT_BASE_PADDING);
        g_Context->m_EdgeValue = (uint8_t)qeConfigFile::GetInt(config, "fontgen.stbtt_sdf_edge_value", DEFAULT_EDGE_VALUE);
        return 0;
    }

    int32_t Finalize()
    {
        // Deleting null does nothing, so a second call is harmless. Clearing the pointer is what
        // sends the getters back to their defaults and makes StartBatch refuse new work.
        delete g_Context;
        g_Context = 0;
        return 0;
    }

    bool  IsInitialized() { return g_Context != 0; }
    float GetBasePadding() { return g_Context ? (float)g_Context->m_BasePadding : (float)DEFAULT_BASE_PADDING; }
    float GetEdgeValue() { return g_Context ? (float)g_Context->m_EdgeValue : (float)DEFAULT_EDGE_VALUE; }

    // Sums the margin a glyph needs around its outline. With a base of 3, an outline of 2 and a
    // blur of 4, render mode 1 gives 9, while other modes ignore the blur and give 5.
    float GetGlyphPadding(float outline_width, uint32_t shadow_blur, uint32_t render_mode)
    {
        float padding = GetBasePadding() + outline_width;
        if (render_mode == 1 && shadow_blur > 0)
            padding += (float)shadow_blur;
        return padding;
    }

    // Drives the job system from the calling thread. Does nothing until Initialize has supplied a
    // job context.
    void Update(uint64_t budget_us)
    {
        if (g_Context && g_Context->m_JobContext)
            qeJobSystem::Update(g_Context->m_JobContext, budget_us);
    }

    // The resource and its description must be non-null, as both are read here without a check.
    // glyph_count fixes the number of slots and so the most jobs one batch can hold.
    GlyphGenerator* NewGlyphGenerator(qeGameSystem::FontResource* resource, uint32_t glyph_count)
    {
        GlyphGenerator* g = new GlyphGenerator();
        // The array gets its full size once. Jobs carry raw pointers to its slots, so it must not
        // be reallocated while any of them is outstanding.
        g->m_Jobs.SetCapacity(glyph_count);
        g->m_Jobs.SetSize(glyph_count);
        if (glyph_count)
            memset(g->m_Jobs.Begin(), 0, sizeof(GlyphJob) * glyph_count);
        g->m_ErrorText[0] = 0;
        g->m_FontResource = resource;
        // The font settings are copied by value, so IsSdf and PushGlyphJob work from the values as
        // they were when the generator was made.
        const qeGameSystemYDF::FontMap* d = resource->m_Description;
        FontDescription& out = g->m_Description;
        out.m_Size = d->m_Size;
        out.m_ShadowX = d->m_ShadowX;
        out.m_ShadowY = d->m_ShadowY;
        out.m_ShadowBlur = d->m_ShadowBlur;
        out.m_ShadowAlpha = d->m_ShadowAlpha;
        out.m_Alpha = d->m_Alpha;
        out.m_OutlineAlpha = d->m_OutlineAlpha;
        out.m_OutlineWidth = d->m_OutlineWidth;
        out.m_OutputFormat = (uint32_t)d->m_OutputFormat;
        out.m_RenderMode = (uint32_t)d->m_RenderMode;
        return g;
    }

    // Releases what the glyph holds through its font, then the Glyph object that GlyphJobProcess
    // allocated. The pointer is cleared so that a second call on the same slot does nothing.
    static void FreeSlotGlyph(GlyphJob* slot)
    {
        if (!slot->m_Glyph)
            return;
        qeFont::FreeGlyph(slot->m_Font, slot->m_Glyph);
        delete slot->m_Glyph;
        slot->m_Glyph = 0;
    }

    // No job of this generator may still be running, since jobs write into the slots freed here.
    // Slots that never got a job were zeroed at creation and are passed over.
    void DeleteGlyphGenerator(GlyphGenerator* generator)
    {
        if (!generator)
            return;
        for (uint32_t i = 0; i < generator->m_Jobs.Size(); ++i)
            FreeSlotGlyph(&generator->m_Jobs[i]);
        delete generator;
    }

    // Runs on a worker. The slot already holds a copy of each setting it needs, so the generator
    // is not touched here. The result is 1 for success and 0 for failure.
    static int32_t GlyphJobProcess(qeJobSystem::JobContext*, qeJobSystem::HJob, void*, void* data)
    {
        GlyphJob* slot = (GlyphJob*)data;
        // Stored in the slot before generation starts, so a failed attempt still leaves the glyph
        // where GlyphJobComplete or DeleteGlyphGenerator will free it.
        slot->m_Glyph = new qeFont::Glyph();
        qeFont::SdfGlyphOptions options;
        qeFont::InitGlyphGenOptions(&options);
        options.m_Scale = slot->m_Scale;
        options.m_Spread = slot->m_Padding;
        options.m_OutlineWidth = slot->m_OutlineWidth;
        options.m_ShadowBlur = slot->m_ShadowBlur;
        options.m_EdgeValue = (uint8_t)slot->m_EdgeValue;
        uint32_t r = qeFont::GenerateSdfGlyph(slot->m_Font, slot->m_GlyphIndex, &options, slot->m_Glyph);
        if (r != 0)
        {
            qeLogError("Glyph index %u not found in font '%s'", slot->m_GlyphIndex, qeFont::GetPath(slot->m_Font));
            return 0;
        }
        return 1;
    }

    // Hands a finished glyph to the font resource or records the failure. The status test comes
    // before context and data are used.
    static void GlyphJobComplete(qeJobSystem::JobContext*, qeJobSystem::HJob, qeJobSystem::JobStatus status, void* context,
                                 void* data, int32_t result)
    {
        // A cancelled job's glyph is freed with the generator.
        if (status != qeJobSystem::JOBSYSTEM_STATUS_FINISHED)
            return;
        GlyphGenerator* generator = (GlyphGenerator*)context;
        GlyphJob* slot = (GlyphJob*)data;
        if (result == 0)
        {
            char text[256];
            snprintf(text, sizeof(text), "Failed to generate glyph index %u for font '%s'", slot->m_GlyphIndex,
                     qeFont::GetPath(slot->m_Font));
            ++generator->m_ErrorCount;
            // The first failure's text is kept: it is the one that explains the rest.
            if (!generator->m_ErrorText[0])
                snprintf(generator->m_ErrorText, sizeof(generator->m_ErrorText), "FONTGEN: %.*s", (int)sizeof(generator->m_ErrorText) - 10, text);
            qeLogError("%s", text);
        }
        else if (slot->m_Glyph)
        {
            // The slot lets go of the glyph after handing it over. Without the reset,
            // FreeSlotGlyph below would free a glyph the font resource has just been given.
            qeGameSystem::OnGlyphGenerated(generator->m_FontResource, slot->m_Font, slot->m_Glyph);
            slot->m_Glyph = 0;
        }
        FreeSlotGlyph(slot);
    }

    // The batch job has no work of its own. It exists as the parent of the glyph jobs, so that
    // BatchComplete can report on them together.
    static int32_t BatchProcess(qeJobSystem::JobContext*, qeJobSystem::HJob, void*, void*) { return 0; }

    static void BatchComplete(qeJobSystem::JobContext*, qeJobSystem::HJob, qeJobSystem::JobStatus status, void* context, void*,
                              int32_t)
    {
        // A cancelled batch's generator may already be gone.
        if (status != qeJobSystem::JOBSYSTEM_STATUS_FINISHED)
            return;
        GlyphGenerator* generator = (GlyphGenerator*)context;
        if (generator->m_Callback)
            generator->m_Callback(generator->m_CallbackUserData, generator->m_ErrorCount == 0, generator->m_ErrorText);
    }

    static bool IsSdf(const GlyphGenerator* generator)
    {
        if (generator->m_Description.m_OutputFormat == 1)
            return true;
        qeLogError("Only SDF fonts are supported");
        return false;
    }

    // Records the callback and creates the parent job. When it returns 0 for a missing job context
    // or a non-SDF font, the callback is not called, so callers must check the result.
    static qeJobSystem::HJob StartBatch(GlyphGenerator* generator, GlyphsDoneFn callback, void* user_data)
    {
        generator->m_Callback = callback;
        generator->m_CallbackUserData = user_data;
        generator->m_JobContext = g_Context ? g_Context->m_JobContext : 0;
        if (!generator->m_JobContext || !IsSdf(generator))
            return 0;
        qeJobSystem::JobDescription batch = {BatchProcess, BatchComplete, generator, 0};
        return qeJobSystem::CreateJob(generator->m_JobContext, &batch);
    }

    // Fills the slot completely before the job is created, because the worker reads its input from
    // there. On false no job was queued, and the slot holds no glyph and can be reused.
    static bool PushGlyphJob(GlyphGenerator* generator, qeFont::HFont font, GlyphJob* slot, uint32_t glyph_index, float scale,
                             qeJobSystem::HJob batch)
    {
        if (!IsSdf(generator))
            return false;
        const FontDescription& d = generator->m_Description;
        float blur = d.m_ShadowBlur > 0 ? (float)d.m_ShadowBlur : 0.0f;
        slot->m_Font = font;
        slot->m_GlyphIndex = glyph_index;
        slot->m_Padding = GetGlyphPadding(d.m_OutlineWidth, d.m_ShadowBlur, d.m_RenderMode);
        slot->m_EdgeValue = (uint32_t)GetEdgeValue();
        slot->m_Scale = scale;
        slot->m_OutlineWidth = d.m_OutlineWidth;
        slot->m_ShadowBlur = blur;
        slot->m_Glyph = 0;
        qeJobSystem::JobDescription job = {GlyphJobProcess, GlyphJobComplete, generator, slot};
        qeJobSystem::HJob h = qeJobSystem::CreateJob(generator->m_JobContext, &job);
        if (h == qeJobSystem::INVALID_JOB)
            return false;
        // Linked to the batch before being pushed, since a pushed job can be picked up by a worker
        // at once.
        qeJobSystem::SetParent(generator->m_JobContext, h, batch);
        qeJobSystem::PushJob(generator->m_JobContext, h);
        return true;
    }

    // Queues one job for each distinct glyph index that the font map lacks, up to the number of
    // slots. The glyph jobs are pushed here, but the batch is returned unpushed.
    qeJobSystem::HJob GenerateGlyphs(GlyphGenerator* generator, const qeFont::LayoutGlyph* glyphs, uint32_t count,
                                     GlyphsDoneFn callback, void* user_data)
    {
        qeJobSystem::HJob batch = StartBatch(generator, callback, user_data);
        if (batch == qeJobSystem::INVALID_JOB)
            return 0;
        qeRender::HFontMap font_map = generator->m_FontResource->m_FontMap;
        qeArray<uint32_t> taken;   // sorted glyph indices already given a job or skipped
        // Each glyph adds at most one entry, so this capacity is enough for the whole loop.
        taken.SetCapacity(count);
        uint32_t jobs = 0;
        qeFont::HFont previous = 0;
        float scale = 1.0f;
        // A failed push does not advance jobs, so the next glyph takes the same slot.
        for (uint32_t i = 0; i < count && jobs < generator->m_Jobs.Size(); ++i)
        {
            const qeFont::LayoutGlyph& g = glyphs[i];
            if (g.m_Flags & qeFont::LAYOUT_GLYPH_INLINE_OBJECT || !g.m_Font)
                continue;
            uint32_t index = g.m_GlyphIndex;
            // Binary search keeps the list sorted and finds repeats. For indices 7, 3, 7 the list
            // becomes 7, then 3 7 after one element is moved up, and the last 7 is found and
            // skipped.
            uint32_t* at = std::lower_bound(taken.Begin(), taken.End(), index);
            if (at != taken.End() && *at == index)
                continue;
            uint32_t position = (uint32_t)(at - taken.Begin());
            taken.SetSize(taken.Size() + 1);
            memmove(taken.Begin() + position + 1, taken.Begin() + position, (taken.Size() - 1 - position) * sizeof(uint32_t));
            taken[position] = index;
            // A placeholder counts as held: its glyph is on its way.
            if (font_map && qeRender::HasFontMapGlyph(font_map, g.m_Font, index))
                continue;
            // The scale depends on the font and the fixed size, so it is recomputed just when the
            // font changes. Null fonts were skipped above, so the first glyph to get here always
            // computes it.
            if (g.m_Font != previous)
            {
                scale = qeFont::GetScaleFromSize(g.m_Font, (float)generator->m_Description.m_Size);
                previous = g.m_Font;
            }
            if (PushGlyphJob(generator, g.m_Font, &generator->m_Jobs[jobs], index, scale, batch))
                ++jobs;
        }
        // Drops the slots that got no job. The slots in use stay at the front, where their jobs
        // point.
        generator->m_Jobs.SetSize(jobs);
        return batch;
    }

    // Single-glyph form that uses slot 0. Unlike GenerateGlyphs, it does not look in the font map
    // first, so a glyph already held there is generated again.
    qeJobSystem::HJob GenerateGlyph(GlyphGenerator* generator, qeFont::HFont font, uint32_t glyph_index, GlyphsDoneFn callback,
                                    void* user_data)
    {
        qeJobSystem::HJob batch = StartBatch(generator, callback, user_data);
        // With no slots the batch is still returned, without any child job.
        if (batch == qeJobSystem::INVALID_JOB || generator->m_Jobs.Size() == 0)
            return batch;
        float scale = qeFont::GetScaleFromSize(font, (float)generator->m_Description.m_Size);
        if (!PushGlyphJob(generator, font, &generator->m_Jobs[0], glyph_index, scale, batch))
            generator->m_Jobs.SetSize(0);
        return batch;
    }
}
