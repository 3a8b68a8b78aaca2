#pragma once
// The script component type "scriptc": its callbacks, for the registration
// and for tests that register the type by hand.
#include <stdint.h>
#include <qesdk/gameobject/component.h>
#include <qesdk/gameobject/gameobject_script.h>

#include "gameobject/gameobject_script_private.h"

namespace qeGameObject
{
    // What RunScript answers.
    enum ScriptResult
    {
        SCRIPT_RESULT_FAILED = -1,
        SCRIPT_RESULT_OK     = 1,   // also when the script has no such function
    };

    // Arguments of RunScript beyond the instance.
    struct RunScriptParams
    {
        const UpdateContext* m_UpdateContext;   // the time step of the update functions
    };

    Result CompScriptCreateType(const ComponentTypeCreateContext* context, ComponentType* type);

    // Runs one callback of one instance with the instance current (and none afterwards).
    ScriptResult RunScript(lua_State* L, Script* script, ScriptFunction function, ScriptInstance* instance, const RunScriptParams& params);
    // Releases an instance-context reference of the instance, as a "script_unref_message" does.
    void         ReleaseScriptReference(qeScript::HContext context, ScriptInstance* instance, int reference);

    Result         CompScriptNewWorld(const CreateWorldParams* params);
    Result         CompScriptDeleteWorld(const DeleteWorldParams* params);
    Result         CompScriptCreate(const CreateComponentParams* params);
    Result         CompScriptDestroy(const DestroyComponentParams* params);
    Result         CompScriptInit(const InitComponentParams* params);
    Result         CompScriptFinal(const FinalComponentParams* params);
    Result         CompScriptAddToUpdate(const AddToUpdateParams* params);
    Result         CompScriptUpdate(const UpdateComponentsParams* params, UpdateComponentsResult* result);
    Result         CompScriptFixedUpdate(const UpdateComponentsParams* params, UpdateComponentsResult* result);
    Result         CompScriptLateUpdate(const UpdateComponentsParams* params, UpdateComponentsResult* result);
    Result         CompScriptOnMessage(const ComponentMessageParams* params);
    InputResult    CompScriptOnInput(const ComponentInputParams* params);
    void           CompScriptOnReload(const ComponentOnReloadParams* params);
    Result         CompScriptSetProperties(const SetPropertiesParams* params);
    PropertyResult CompScriptGetProperty(const GetPropertyParams* params, PropertyValue* out_value);
    PropertyResult CompScriptSetProperty(const SetPropertyParams* params);
}
