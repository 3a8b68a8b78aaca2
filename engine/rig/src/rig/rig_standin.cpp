// Stand-ins of the model resources and the model component (see rig.h).
#include <qesdk/rig/rig.h>

#include <stdlib.h>

namespace qeGameSystem
{
    // A stand-in resource: one byte, so that it has an address of its own.
    struct RigStandIn
    {
        uint8_t m_Unused;
    };

    qeResource::Result ResRigStandInPreload(const qeResource::PreloadParams*)
    {
        return qeResource::RESULT_OK;
    }

    qeResource::Result ResRigStandInCreate(const qeResource::CreateParams* params)
    {
        params->m_Resource->m_Resource = calloc(1, sizeof(RigStandIn));
        return params->m_Resource->m_Resource ? qeResource::RESULT_OK : qeResource::RESULT_OUT_OF_MEMORY;
    }

    qeResource::Result ResRigStandInDestroy(const qeResource::DestroyParams* params)
    {
        free(params->m_Resource->m_Resource);
        return qeResource::RESULT_OK;
    }

    qeResource::Result ResRigStandInRecreate(const qeResource::RecreateParams*)
    {
        return qeResource::RESULT_OK;
    }

    void SetupModelComponentType(qeGameObject::ComponentType* type, ModelContext* context)
    {
        qeGameObject::SetupInertComponentType(type, context);
        type->m_FinalFunction = 0;
        type->m_FixedUpdateFunction = 0;
        type->m_PostUpdateFunction = 0;
        type->m_OnInputFunction = 0;
        type->m_OnReloadFunction = 0;
        type->m_SceneNodeChildrenFunction = 0;
        type->m_UpdateOrder = MODEL_UPDATE_ORDER;
    }
}
