// The game-object script set-up shared by the script benchmarks: one register,
// script context and script component type per process (the register is a
// process-wide singleton), and collections of instances that each carry one
// script component running a given source.
#pragma once

#include <stdint.h>
#include <string.h>

#include <qesdk/gameobject/component.h>
#include <qesdk/gameobject/gameobject.h>
#include <qesdk/gameobject/gameobject_script.h>
#include <qesdk/gameobject/gameobject_update.h>
#include <qesdk/script/script.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/ylib.h>

#include "gameobject/comp_script.h"
#include "gameobject/gameobject_private.h"
#include "gameobject/gameobject_script_private.h"

namespace qeBench
{
    // Builds the process-wide state the script benchmarks run on: a register, a script context
    // with its Lua state, and one script component type registered under a remembered index. The
    // order matters, as the context must be initialised before its Lua state is used and the
    // script module set up, and the component type is filled in from both context and register.
    // ScriptCollection then takes the register, Lua state and type index from here to build its
    // instances, and World() uses the same index to find their component world. Nothing here tears
    // the state down.
    struct ScriptWorld
    {
        qeGameObject::HRegister m_Register;
        qeScript::HContext      m_Context;
        lua_State*              L;
        uint32_t                m_TypeIndex;

        ScriptWorld()
        {
            qeYlib::SetDebugFlag(false);
            qeLog::SetMinimumSeverity(qeLog::SEVERITY_ERROR);
            m_Register = qeGameObject::NewRegister();
            qeScript::ContextParams params = {};
            m_Context = qeScript::NewContext(params);
            qeScript::InitializeContext(m_Context);
            L = qeScript::GetLuaState(m_Context);
            qeGameObject::InitializeScriptModule(m_Context);

            qeGameObject::ComponentTypeCreateContext create_context;
            memset((void*)&create_context, 0, sizeof(create_context));
            create_context.m_Script = m_Context;
            create_context.m_Register = m_Register;
            qeGameObject::ComponentType type;
            memset((void*)&type, 0, sizeof(type));
            type.m_ResourceType = (qeResource::HResourceType)0x9000;
            type.m_Name = "scriptc";
            qeGameObject::CompScriptCreateType(&create_context, &type);
            // Read before registering: the count of types so far is the index the new one gets.
            // With two types present, it becomes index 2. Reading it afterwards would give one too
            // many.
            m_TypeIndex = qeGameObject::GetComponentTypeCount(m_Register);
            qeGameObject::RegisterComponentType(m_Register, &type);
        }
    };

    // The static is built on the first call and reused after that. Because the function is inline
    // with external linkage, all source files including this header share one object, and with it
    // one register.
    inline ScriptWorld& GetScriptWorld()
    {
        static ScriptWorld world;
        return world;
    }

    // An initialised collection named `name` of `count` instances, each with
    // one script component running `source`. Lives for the process.
    struct ScriptCollection
    {
        qeGameObjectYDF::LuaModule       m_Module;
        qeGameObject::Script*            m_Script;
        qeGameObject::HCollection        m_Collection;
        // The prototype below points at this member, and the instances are created from the
        // address of that prototype. Both must therefore stay where they are, so a
        // ScriptCollection must not be copied or moved once built.
        qeGameObject::PrototypeComponent m_Component;
        qeGameObject::Prototype          m_Prototype;

        ScriptCollection(const char* name, const char* source, const char* filename, uint32_t count)
        {
            ScriptWorld& world = GetScriptWorld();
            memset((void*)&m_Module, 0, sizeof(m_Module));
            // The module holds the caller's pointer, not a copy. The length leaves out the
            // terminator: "function update(self, dt) end\n" counts as 30 bytes.
            m_Module.m_Source.m_Script.m_Data = (uint8_t*)source;
            m_Module.m_Source.m_Script.m_Count = (uint32_t)strlen(source);
            m_Module.m_Source.m_Filename = filename;
            m_Script = qeGameObject::NewScript(world.L, &m_Module);

            memset((void*)&m_Component, 0, sizeof(m_Component));
            m_Component.m_Id = qeHashString64("script");
            m_Component.m_Type = qeGameObject::GetComponentTypeAt(world.m_Register, world.m_TypeIndex);
            m_Component.m_TypeIndex = world.m_TypeIndex;
            m_Component.m_Resource = m_Script;
            // The memset left an all-zero rotation and scale. Setting the fourth rotation element
            // and the three scales to 1 makes them the identity.
            m_Component.m_Rotation[3] = 1.0f;
            m_Component.m_Scale[0] = m_Component.m_Scale[1] = m_Component.m_Scale[2] = 1.0f;
            memset((void*)&m_Prototype, 0, sizeof(m_Prototype));
            m_Prototype.m_Components = &m_Component;
            m_Prototype.m_ComponentCount = 1;

            // The collection gets room for eight more than asked for, so 1,000 instances give a
            // size of 1,008.
            m_Collection = qeGameObject::NewCollection(name, 0, world.m_Register, count + 8, 0, 0);
            qeGameObject::Collection* collection = qeGameObject::GetCollectionByHandle(m_Collection);
            for (uint32_t i = 0; i < count; ++i)
            {
                qeGameObject::Instance* instance = qeGameObject::NewInstance(collection, &m_Prototype, "bench");
                qeGameObject::CreateComponents(collection, instance);
            }
            // Runs once, after all instances have their components, so that the whole collection
            // is initialised together.
            qeGameObject::Init(m_Collection);
        }

        qeGameObject::ScriptComponentWorld* World() const
        {
            // The cast holds only because the index is that of the script component type; another
            // type's world would have a different layout.
            return (qeGameObject::ScriptComponentWorld*)qeGameObject::GetCollectionWorld(m_Collection, GetScriptWorld().m_TypeIndex);
        }
    };
}
