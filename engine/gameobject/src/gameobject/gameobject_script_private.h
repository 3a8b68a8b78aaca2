#pragma once
// The records behind game-object scripts, script instances and the script
// component world, shared by gameobject_script.cpp, gameobject_script_util.cpp,
// comp_script.cpp and the script resources.
//
// Scripts and script instances are full Lua userdata: Lua owns their memory
// and frees it once nothing refers to it. A registry reference to the
// userdata itself (m_InstanceReference) keeps it alive until it is deleted.
#include <stdint.h>
#include <qesdk/gameobject/component.h>
#include <qesdk/gameobject/gameobject_props.h>
#include <qesdk/gameobject/gameobject_script.h>
#include <qesdk/script/script.h>
#include <qesdk/script/script_instance.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/hashtable.h>

#include "lua_ydf.h"

namespace qeGameObject
{
    struct Collection;

    struct Script
    {
        lua_State*                  m_LuaState;
        int32_t                     m_FunctionReferences[MAX_SCRIPT_FUNCTION_COUNT]; // LUA_NOREF where the script defines none
        PropertySet                 m_PropertySet;          // the declared defaults (layer 2 of every instance)
        qeGameObjectYDF::LuaModule* m_LuaModule;            // owned by the script's resource
        int32_t                     m_InstanceReference;    // keeps the userdata alive
        qeArray<void*>              m_PropertyResources;    // resources named by property values
    };

    struct ScriptInstance
    {
        Script*               m_Script;
        HInstance             m_Instance;
        ScriptComponentWorld* m_ScriptWorld;
        Properties*           m_Properties;              // 0: set-properties, 1: creation, 2: script defaults
        int32_t               m_InstanceReference;
        int32_t               m_ScriptDataReference;     // the table behind self.<field>
        int32_t               m_ContextTableReference;   // references owned by the instance (callbacks)
        int32_t               m_UniqueScriptId;
        uint32_t              m_WorldIndex;              // position in m_ScriptWorld->m_Instances
        uint64_t              m_ComponentId;             // its id in the prototype it was made from ("#"); 0: unknown
        uint16_t              m_ComponentIndex;          // position of the component in the prototype
        uint8_t               m_Update : 1;              // takes part in the update passes
        uint8_t               m_Initialized : 1;         // "init" ran successfully (it joins the update)
        ScriptLife            m_Life;                    // no callback outside its life (ScriptMayRun)
        // Completion callbacks of go.animate that are still pending, keyed by
        // their address (a completion finds its own at once, however many
        // are pending). Their animations are filed under this instance as
        // listener, so deleting the instance detaches them; it then destroys
        // these callbacks.
        qeHashTable<uint64_t, qeScript::ScriptCallback*> m_AnimationCallbacks;
    };

    struct ScriptComponentWorld
    {
        qeArray<ScriptInstance*> m_Instances;    // capacity fixed at creation; each knows its position
        qeScript::HScriptWorld   m_ScriptWorld;
        HCollection              m_Collection;   // set by the first component creation
    };

    // The resource of a "luac" file: the loaded module, replaced on reload.
    struct LuaModuleResource
    {
        qeGameObjectYDF::LuaModule* m_Module;
    };

    // How PropertiesToLuaTable and the component read declared properties.
    PropertyResult PropertiesToLuaTable(HInstance instance, Script* script, const Properties* properties, lua_State* L, int table_index);
    int32_t        GetScriptPropertyDefault(const Properties* properties, uintptr_t user_data, uint64_t id, PropertyVariant* out);
    void           GetScriptInstanceURL(uintptr_t user_data, qeMessage::URL* out_url);
    uint64_t       ResolveScriptInstancePath(uintptr_t user_data, const char* path, uint32_t path_size);
    void           GetScriptInstanceComponentURL(ScriptInstance* script_instance, qeMessage::URL* out_url); // socket, path, fragment of its component
    bool           LoadScript(lua_State* L, qeGameObjectYDF::LuaModule* module, Script* script);
}
