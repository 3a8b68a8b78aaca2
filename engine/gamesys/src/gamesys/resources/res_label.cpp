// Label resources ("labelc"): the loaded label file with a reference on its
// material and its font. A reload acquires the new file's dependencies
// beside the live ones and swaps the contents into the same record only
// when all of them loaded, so components keep their pointer to it.
#include <qesdk/gamesys/label.h>

#include <stdlib.h>
#include <string.h>

#include <label_ydf.h>

#include <qesdk/gamesys/material.h>
#include <qesdk/render/material.h>
#include <qesdk/resource/preloader.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

#include "res_type_private.h"

namespace qeGameSystem
{
    // Every decoding failure comes back as the one code RESULT_FORMAT_ERROR. The file name serves
    // the log line alone and may be null.
    static qeResource::Result LoadLabelDesc(const void* buffer, uint32_t size, const char* filename, qeGameSystemYDF::LabelDesc** out_desc)
    {
        if (!DecodeResourceDesc(buffer, size, out_desc))
        {
            qeLogError("Label %s: the file could not be decoded.", filename ? filename : "<unknown>");
            return qeResource::RESULT_FORMAT_ERROR;
        }
        return qeResource::RESULT_OK;
    }

    // Undoes AcquireLabel whether it finished or stopped halfway: a field still 0 is skipped, so
    // after a failed font just the material is released. Clearing both fields keeps a second call
    // from releasing the same reference twice.
    static void ReleaseAcquired(qeResource::HFactory factory, LabelResource* resource)
    {
        if (resource->m_Material)
            qeResource::Release(factory, resource->m_Material);
        if (resource->m_Font)
            qeResource::Release(factory, resource->m_Font);
        resource->m_Material = 0;
        resource->m_Font = 0;
    }

    // Takes the material, then the font, of resource->m_Desc. On failure the
    // caller releases what was taken (ReleaseAcquired).
    static qeResource::Result AcquireLabel(qeResource::HFactory factory, const char* filename, LabelResource* resource)
    {
        // The hash computed below is written back into the description, so later readers of
        // m_StyleHash need not know whether the file carried it. A hash already there is kept, and
        // a missing or empty style leaves 0.
        qeGameSystemYDF::LabelDesc* desc = resource->m_Desc;
        // The content tool copies the style's name only: hash it here.
        if (desc->m_StyleHash == 0 && desc->m_Style && desc->m_Style[0])
            desc->m_StyleHash = qeHashString64(desc->m_Style);
        // A missing path is passed on as an empty string: the factory's result then decides, and
        // the log line still has text to print.
        const char* material_path = desc->m_Material ? desc->m_Material : "";
        void* material = 0;
        qeResource::Result result = qeResource::GetWithExt(factory, material_path, "materialc", &material);
        if (result != qeResource::RESULT_OK)
        {
            qeLogError("Label %s: the material '%s' could not be loaded (%d).", filename, material_path, (int)result);
            return result;
        }
        // Stored before the checks that follow, so the error returns below can leave the release
        // to ReleaseAcquired, which looks in the record.
        resource->m_Material = (MaterialResource*)material;
        qeRender::HMaterial render_material = resource->m_Material->m_Material;
        // A nonzero vertex space refuses the whole label. A material record that holds no render
        // material skips this test.
        if (render_material && qeRender::GetMaterialVertexSpace(render_material) != 0)
        {
            qeLogError("Failed to create Label component. This component only supports materials with the Vertex Space property set to 'vertex-space-world'");
            return qeResource::RESULT_NOT_SUPPORTED;
        }
        const char* font_path = desc->m_Font ? desc->m_Font : "";
        void* font = 0;
        result = qeResource::GetWithExt(factory, font_path, "fontc", &font);
        if (result != qeResource::RESULT_OK)
        {
            qeLogError("Label %s: the font '%s' could not be loaded (%d).", filename, font_path, (int)result);
            return result;
        }
        resource->m_Font = (FontResource*)font;
        return qeResource::RESULT_OK;
    }

    // Decodes the file once and hands the description on through m_PreloadData. The material and
    // font are merely hinted at here; their references are taken later, by AcquireLabel.
    qeResource::Result ResLabelPreload(const qeResource::PreloadParams* params)
    {
        qeGameSystemYDF::LabelDesc* desc = 0;
        qeResource::Result result = LoadLabelDesc(params->m_Buffer, params->m_BufferSize, params->m_Filename, &desc);
        if (result != qeResource::RESULT_OK)
            return result;
        if (params->m_HintInfo)
        {
            if (desc->m_Material)
                qeResource::PreloadHint(params->m_HintInfo, desc->m_Material);
            if (desc->m_Font)
                qeResource::PreloadHint(params->m_HintInfo, desc->m_Font);
        }
        *params->m_PreloadData = desc;
        return qeResource::RESULT_OK;
    }

    // Counts the record alone; the material and the font are resources of their own.
    static uint32_t LabelResourceSize(const LabelResource*)
    {
        return (uint32_t)sizeof(LabelResource);
    }

    // The steps that differ between description resources, given by position: decode, acquire,
    // release, size. Create, destroy and recreate below pass this same table, so a dependency
    // added to AcquireLabel must also be added to ReleaseAcquired.
    static const DescResourceOps<LabelResource, qeGameSystemYDF::LabelDesc> LABEL_OPS = {
        LoadLabelDesc, AcquireLabel, ReleaseAcquired, LabelResourceSize,
    };

    qeResource::Result ResLabelCreate(const qeResource::CreateParams* params)
    {
        return CreateDescResource(params, LABEL_OPS);
    }

    qeResource::Result ResLabelDestroy(const qeResource::DestroyParams* params)
    {
        return DestroyDescResource(params, LABEL_OPS);
    }

    qeResource::Result ResLabelRecreate(const qeResource::RecreateParams* params)
    {
        return RecreateDescResource(params, LABEL_OPS);
    }

    static qeResource::Result RegisterLabelType(qeResource::TypeRegisterContext* context, qeResource::HResourceType type)
    {
        // The 0 after the type is the context: no label function here reads one.
        return qeResource::SetupType(context, type, 0, ResLabelPreload, ResLabelCreate, 0, ResLabelDestroy, ResLabelRecreate);
    }

    void RegisterLabelResourceType()
    {
        // Static because its address is handed over and the same record must be seen by a repeated
        // call.
        static ResourceTypeRegistration registration;
        RegisterResourceTypeOnce(&registration, "labelc", RegisterLabelType);
    }
}
