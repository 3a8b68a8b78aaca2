// Glyph bank resources ("glyph_bankc"): the decoded bank message behind a
// glyph-bank font. The font reads the message through the params record at
// every call, so a reload refills the record in place and the font handle,
// its path and path hash stay the same.
#include <qesdk/gamesys/font.h>

#include <stdlib.h>

#include <font_ydf.h>

#include <qesdk/font/font_system.h>
#include <qesdk/render/font_map.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

#include "res_font_private.h"
#include "res_type_private.h"

namespace qeGameSystem
{
    // Installed in the params record as m_GetCodePoint, with `message` being the bank that
    // FillParams stored in m_UserData. The position must be below the bank's glyph count.
    uint32_t GlyphBankGetCodePoint(void* message, uint32_t position)
    {
        qeGameSystemYDF::GlyphBank* bank = (qeGameSystemYDF::GlyphBank*)message;
        return bank->m_Glyphs[position].m_Character;
    }

    // Copies the metrics of one glyph, but leaves its image bytes in the bank's blob and hands out
    // a pointer to them. What `out` points at therefore lives as long as the message does. On
    // false, `out` has not been touched.
    bool GlyphBankGetGlyphData(void* message, uint32_t position, qeFont::GlyphBankGlyphInfo* out)
    {
        qeGameSystemYDF::GlyphBank* bank = (qeGameSystemYDF::GlyphBank*)message;
        QE_ASSERT(position < bank->m_Glyphs.m_Count && "i < m_Count");
        const qeGameSystemYDF::Glyph& g = bank->m_Glyphs[position];
        uint64_t blob = bank->m_GlyphData.m_Count;
        // The range is tested by subtraction, which cannot wrap because an offset past the blob is
        // refused first. With a blob of 100 bytes and an offset of 90, a size of 10 passes and 11
        // is refused. A glyph of size 0 has no bytes, so its offset is not looked at.
        if (g.m_GlyphDataSize != 0 && (g.m_GlyphDataOffset > blob || g.m_GlyphDataSize > blob - g.m_GlyphDataOffset))
            return false;
        *out = qeFont::GlyphBankGlyphInfo();
        out->m_CodePoint = g.m_Character;
        out->m_Width = g.m_Width;
        out->m_Advance = g.m_Advance;
        out->m_LeftBearing = g.m_LeftBearing;
        out->m_Ascent = (float)g.m_Ascent;
        out->m_Descent = (float)g.m_Descent;
        out->m_LayoutWidth = g.m_LayoutWidth;
        out->m_LayoutLeftBearing = g.m_LayoutLeftBearing;
        // The first byte of a glyph's range holds its flags and the image follows, so a stored
        // size of 65 gives 64 data bytes starting one past the offset. The size must be nonzero
        // here, or the subtraction would wrap. A glyph without bytes keeps the values the reset
        // above gave it.
        if (g.m_GlyphDataSize != 0)
        {
            const uint8_t* data = bank->m_GlyphData.m_Data + g.m_GlyphDataOffset;
            out->m_Data = data + 1;
            out->m_DataSize = (uint32_t)(g.m_GlyphDataSize - 1);
            out->m_DataFlags = data[0];
        }
        return true;
    }

    // Create and Recreate both come through here, and each field is written again, so nothing from
    // an earlier bank stays in the record. The message is borrowed, and must stay alive until the
    // record is refilled or the font is gone.
    static void FillParams(GlyphBankResource* resource, qeGameSystemYDF::GlyphBank* message)
    {
        qeFont::GlyphBankFontParams& p = resource->m_Params;
        p.m_UserData = message;
        p.m_GetCodePoint = GlyphBankGetCodePoint;
        p.m_GetGlyphData = GlyphBankGetGlyphData;
        // No release callback, because the message belongs to the GlyphBankResource and is freed
        // by DeleteGlyphBank or by a reload.
        p.m_Release = 0;
        // The cast makes the product of glyph size and glyph count 64 bits wide, so a large count
        // does not wrap it.
        p.m_ResourceSize = sizeof(qeGameSystemYDF::GlyphBank) +
                           (uint64_t)sizeof(qeGameSystemYDF::Glyph) * message->m_Glyphs.m_Count + message->m_GlyphData.m_Count;
        // A count past the signed range is refused by the font (and is no real bank).
        p.m_GlyphCount = message->m_Glyphs.m_Count > 0x7FFFFFFFu ? -1 : (int32_t)message->m_Glyphs.m_Count;
        p.m_GlyphPadding = (uint32_t)message->m_GlyphPadding;
        p.m_GlyphChannels = (uint8_t)message->m_GlyphChannels;
        p.m_MaxAscent = message->m_MaxAscent;
        p.m_MaxDescent = message->m_MaxDescent;
        p.m_HasLayoutMetrics = message->m_HasLayoutMetrics ? 1 : 0;
    }

    qeFont::HFont GetGlyphBankFont(GlyphBankResource* resource) { return resource->m_Font; }
    qeGameSystemYDF::GlyphBank* GetGlyphBankMessage(GlyphBankResource* resource) { return resource->m_Message; }

    // Decodes the message and makes no font yet. Ownership passes through the preload data to
    // ResGlyphBankCreate, which uses the message instead of decoding again.
    qeResource::Result ResGlyphBankPreload(const qeResource::PreloadParams* params)
    {
        qeGameSystemYDF::GlyphBank* message = 0;
        if (!DecodeResourceDesc(params->m_Buffer, params->m_BufferSize, &message))
            return qeResource::RESULT_FORMAT_ERROR;
        *params->m_PreloadData = message;
        return qeResource::RESULT_OK;
    }

    qeResource::Result ResGlyphBankCreate(const qeResource::CreateParams* params)
    {
        qeGameSystemYDF::GlyphBank* message = (qeGameSystemYDF::GlyphBank*)params->m_PreloadData;
        // Without a preloaded message the buffer is decoded here. Either way this function owns
        // the message from now on.
        if (!message && !DecodeResourceDesc(params->m_Buffer, params->m_BufferSize, &message))
            return qeResource::RESULT_FORMAT_ERROR;
        GlyphBankResource* resource = new GlyphBankResource();
        resource->m_Message = message;
        resource->m_RenderContext = (qeRender::RenderContext*)params->m_Context;
        // The record has to be complete before the font is made, since the font is given its
        // address. That address lies inside the resource, so the resource must not move while the
        // font lives.
        FillParams(resource, message);
        resource->m_Font = qeFont::NewGlyphBankFont(params->m_Filename, &resource->m_Params);
        if (!resource->m_Font)
        {
            // Nothing has been stored in the descriptor yet, so the message and the resource are
            // both released here.
            qeYDF::FreeMessage(message);
            delete resource;
            return qeResource::RESULT_OUT_OF_MEMORY;
        }
        params->m_Resource->m_Resource = resource;
        return qeResource::RESULT_OK;
    }

    // The font reads the bank through the record, and glyphs cached from it
    // point into its message: all three go together.
    static void DeleteGlyphBank(void* user_data)
    {
        GlyphBankResource* resource = (GlyphBankResource*)user_data;
        if (resource->m_Font)
            qeFont::DestroyFont(resource->m_Font);
        qeYDF::FreeMessage(resource->m_Message);
        delete resource;
    }

    qeResource::Result ResGlyphBankDestroy(const qeResource::DestroyParams* params)
    {
        GlyphBankResource* resource = (GlyphBankResource*)params->m_Resource->m_Resource;
        // Deletion is handed on instead of done here, so the font, its record and the message stay
        // whole until DeleteGlyphBank runs.
        ReleaseAfterFrame(resource->m_RenderContext, DeleteGlyphBank, resource);
        return qeResource::RESULT_OK;
    }

    // The new message is decoded and checked before the resource is changed, so a refused reload
    // leaves the font drawing from the old bank.
    qeResource::Result ResGlyphBankRecreate(const qeResource::RecreateParams* params)
    {
        GlyphBankResource* resource = (GlyphBankResource*)params->m_Resource->m_Resource;
        qeGameSystemYDF::GlyphBank* message = 0;
        if (!DecodeResourceDesc(params->m_Buffer, params->m_BufferSize, &message))
            return qeResource::RESULT_FORMAT_ERROR;
        // The fonts that draw with the bank take it as a fresh load would,
        // and a glyph cache takes only some channel counts.
        if (!qeRender::ValidGlyphChannels(message->m_GlyphChannels) && GlyphBankHasFonts(resource))
        {
            qeResource::HashText text;
            qeLogError("Glyph bank '%s' has %u channels a glyph; the fonts that draw with it take 1, 3 or 4",
                       qeResource::GetRecreateName(params, &text), message->m_GlyphChannels);
            // This frees the refused message; the resource still holds its earlier one.
            qeYDF::FreeMessage(message);
            return qeResource::RESULT_FORMAT_ERROR;
        }
        // The old message is kept aside while the record is pointed at the new one, because the
        // reset of the fonts has to come between the refill and the free.
        qeGameSystemYDF::GlyphBank* old = resource->m_Message;
        resource->m_Message = message;
        FillParams(resource, message);
        // Before the old blob goes: glyphs cached from it point into it.
        ResetGlyphBankFonts(resource);
        qeYDF::FreeMessage(old);
        return qeResource::RESULT_OK;
    }

    static qeResource::Result RegisterGlyphBankType(qeResource::TypeRegisterContext* context, qeResource::HResourceType type)
    {
        // The context found under "render" is the one ResGlyphBankCreate reads back from its
        // params as the render context.
        return qeResource::SetupType(context, type, FindResourceTypeContext(context, type, "render"), ResGlyphBankPreload,
                                     ResGlyphBankCreate, 0, ResGlyphBankDestroy, ResGlyphBankRecreate);
    }

    void RegisterGlyphBankResourceType()
    {
        static ResourceTypeRegistration registration;
        RegisterResourceTypeOnce(&registration, "glyph_bankc", RegisterGlyphBankType);
    }
}
