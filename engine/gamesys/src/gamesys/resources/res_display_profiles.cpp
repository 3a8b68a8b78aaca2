// Display profile resources ("display_profilesc"). The file is decoded in
// create (there is no preload). A recreate builds a complete new record
// before it touches the old one, so a file that fails to decode leaves the
// profiles in force.
#include <utility>

#include <qesdk/gamesys/display_profiles.h>

#include <render_ydf.h>

#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

#include "res_type_private.h"

namespace qeGameSystem
{
    static qeResource::Result LoadProfiles(const void* buffer, uint32_t size, qeRender::HDisplayProfiles profiles,
                                           uint64_t name_hash, const char* name)
    {
        qeRenderYDF::DisplayProfiles* message = 0;
        if (!DecodeResourceDesc(buffer, size, &message))
        {
            qeLogError("Unable to decode the display profiles '%s'.", name);
            return qeResource::RESULT_FORMAT_ERROR;
        }
        qeRender::DisplayProfilesParams params = { message, name_hash };
        qeRender::SetDisplayProfiles(profiles, params);
        qeYDF::FreeMessage(message);
        return qeResource::RESULT_OK;
    }

    qeResource::Result LoadDisplayProfilesFromBuffer(qeResource::HFactory, const void* buffer, uint32_t size,
                                                     qeRender::HDisplayProfiles profiles, const char* path)
    {
        const char* name = path ? path : "";
        return LoadProfiles(buffer, size, profiles, qeHashString64(name), name);
    }

    qeResource::Result ResDisplayProfilesCreate(const qeResource::CreateParams* params)
    {
        qeRender::HDisplayProfiles profiles = qeRender::NewDisplayProfiles();
        qeResource::Result result = LoadDisplayProfilesFromBuffer(params->m_Factory, params->m_Buffer, params->m_BufferSize,
                                                                  profiles, params->m_Filename);
        if (result != qeResource::RESULT_OK)
        {
            qeRender::DeleteDisplayProfiles(profiles);
            return result;
        }
        params->m_Resource->m_Resource = profiles;
        params->m_Resource->m_ResourceSize = (uint32_t) sizeof(qeRender::DisplayProfiles);
        return qeResource::RESULT_OK;
    }

    qeResource::Result ResDisplayProfilesDestroy(const qeResource::DestroyParams* params)
    {
        qeRender::DeleteDisplayProfiles((qeRender::HDisplayProfiles) params->m_Resource->m_Resource);
        return qeResource::RESULT_OK;
    }

    qeResource::Result ResDisplayProfilesRecreate(const qeResource::RecreateParams* params)
    {
        qeRender::HDisplayProfiles profiles = qeRender::NewDisplayProfiles();
        qeResource::Result result;
        if (params->m_Message && !params->m_Buffer)
        {
            // A replacement from a decoded message (owned by the caller).
            qeRender::DisplayProfilesParams set = { (const qeRenderYDF::DisplayProfiles*) params->m_Message, params->m_NameHash };
            qeRender::SetDisplayProfiles(profiles, set);
            result = qeResource::RESULT_OK;
        }
        else
        {
            qeResource::HashText text;   // a replacement has no path of its own: name it as the factory does
            result = LoadProfiles(params->m_Buffer, params->m_BufferSize, profiles, params->m_NameHash,
                                  qeResource::GetRecreateName(params, &text));
        }
        if (result != qeResource::RESULT_OK)
        {
            qeRender::DeleteDisplayProfiles(profiles);
            return result;
        }
        // The new contents move into the live record: the engine, the GUI
        // context and every GUI scene that names the profiles keep the
        // record they hold; the old contents go with the fresh record.
        qeRender::HDisplayProfiles live = (qeRender::HDisplayProfiles) params->m_Resource->m_Resource;
        live->m_Profiles.Swap(profiles->m_Profiles);
        live->m_Qualifiers.Swap(profiles->m_Qualifiers);
        std::swap(live->m_Name, profiles->m_Name);
        std::swap(live->m_AutoLayoutSelection, profiles->m_AutoLayoutSelection);
        qeRender::DeleteDisplayProfiles(profiles);
        return qeResource::RESULT_OK;
    }

    static qeResource::Result RegisterDisplayProfilesType(qeResource::TypeRegisterContext* context, qeResource::HResourceType type)
    {
        // The type context is the render context; the callbacks do not use it.
        void* render_context = context->FindContext(qeHashString64("render"));
        return qeResource::SetupType(context, type, render_context, 0, ResDisplayProfilesCreate, 0,
                                     ResDisplayProfilesDestroy, ResDisplayProfilesRecreate);
    }

    void RegisterDisplayProfilesResourceType()
    {
        static ResourceTypeRegistration registration;
        RegisterResourceTypeOnce(&registration, "display_profilesc", RegisterDisplayProfilesType);
    }
}
