// Component callbacks that do nothing, for component types whose subsystem
// is not built yet: worlds and components exist, nothing is drawn, updated
// or read.
#include <stdlib.h>

#include <qesdk/gameobject/component.h>

namespace qeGameObject
{
    // Worlds are one byte each, so that every world has an address of its own.
    static Result InertNewWorld(const CreateWorldParams* params)
    {
        *params->m_World = calloc(1, 1);
        // When calloc fails, m_World has already been set to null and the caller gets the
        // out-of-resources result.
        return *params->m_World ? RESULT_OK : RESULT_OUT_OF_RESOURCES;
    }

    static Result InertDeleteWorld(const DeleteWorldParams* params)
    {
        // Pairs with the calloc in InertNewWorld, so both must change together; a null world is
        // harmless, as free ignores it.
        free(params->m_World);
        return RESULT_OK;
    }

    // A component has no state beyond this zero, which is why InertDestroy has nothing to release.
    static Result InertCreate(const CreateComponentParams* params)
    {
        *params->m_UserData = 0;
        return RESULT_OK;
    }

    static Result InertDestroy(const DestroyComponentParams*) { return RESULT_OK; }
    static Result InertFinal(const FinalComponentParams*) { return RESULT_OK; }
    static Result InertAddToUpdate(const AddToUpdateParams*) { return RESULT_OK; }
    static void* InertGet(const GetComponentParams*) { return 0; }
    // Serves the fixed, normal and late passes alike. The result record is left untouched, so
    // m_TransformsUpdated keeps whatever value the caller gave it.
    static Result InertUpdate(const UpdateComponentsParams*, UpdateComponentsResult*) { return RESULT_OK; }
    static Result InertRender(const RenderComponentsParams*) { return RESULT_OK; }
    static Result InertPostUpdate(const PostUpdateComponentsParams*) { return RESULT_OK; }
    static Result InertOnMessage(const ComponentMessageParams*) { return RESULT_OK; }
    // The same answer a script component gives when its on_input returns false or nothing.
    static InputResult InertOnInput(const ComponentInputParams*) { return INPUT_RESULT_IGNORED; }
    static void InertOnReload(const ComponentOnReloadParams*) {}
    // The output value is not written, so a caller must check the result before reading it.
    static PropertyResult InertGetProperty(const GetPropertyParams*, PropertyValue*) { return PROPERTY_RESULT_NOT_FOUND; }
    static PropertyResult InertSetProperty(const SetPropertyParams*) { return PROPERTY_RESULT_NOT_FOUND; }
    static bool InertSceneNodes(void*, void*) { return false; }

    // Sets no update order and no init or set-properties callback; for those the type keeps what
    // it held before the call.
    void SetupInertComponentType(ComponentType* type, void* context)
    {
        type->SetContext(context);
        // InertCreate writes through m_UserData without a null check, so it relies on each
        // component having a slot.
        type->SetStoresComponentUserData(true);
        type->SetNewWorldFunction(InertNewWorld);
        type->SetDeleteWorldFunction(InertDeleteWorld);
        type->SetCreateFunction(InertCreate);
        type->SetDestroyFunction(InertDestroy);
        type->SetFinalFunction(InertFinal);
        type->SetAddToUpdateFunction(InertAddToUpdate);
        type->SetGetComponentFunction(InertGet);
        type->SetFixedUpdateFunction(InertUpdate);
        type->SetUpdateFunction(InertUpdate);
        type->SetLateUpdateFunction(InertUpdate);
        type->SetRenderFunction(InertRender);
        type->SetPostUpdateFunction(InertPostUpdate);
        type->SetOnMessageFunction(InertOnMessage);
        type->SetOnInputFunction(InertOnInput);
        type->SetOnReloadFunction(InertOnReload);
        type->SetGetPropertyFunction(InertGetProperty);
        type->SetSetPropertyFunction(InertSetProperty);
        // Both hooks can share one function because it reads neither argument and just answers
        // false.
        type->m_SceneNodeChildrenFunction = InertSceneNodes;
        type->m_SceneNodePropertiesFunction = InertSceneNodes;
    }
}
