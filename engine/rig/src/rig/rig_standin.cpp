// Stand-in of the model component (see rig.h).
#include <qesdk/rig/rig.h>

namespace qeGameSystem
{
    // Starts from the inert component type, then clears the final, update, input, reload and
    // node-children callbacks and sets the update order, so these settings come last.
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
