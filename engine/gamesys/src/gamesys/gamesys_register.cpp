// The fixed lists of game-system resource types, component types and Lua
// modules that engine initialisation registers.
#include <qesdk/gamesys/gamesys_register.h>

#include <qesdk/gamesys/buffer.h>
#include <qesdk/gamesys/camera.h>
#include <qesdk/gamesys/collection_factory.h>
#include <qesdk/gamesys/compute.h>
#include <qesdk/gamesys/display_profiles.h>
#include <qesdk/gamesys/material.h>
#include <qesdk/gamesys/mesh.h>
#include <qesdk/gamesys/collection_proxy.h>
#include <qesdk/gamesys/factory.h>
#include <qesdk/gamesys/render_prototype.h>
#include <qesdk/gamesys/render_target.h>
#include <qesdk/gamesys/script_buffer.h>
#include <qesdk/gamesys/script_load_buffer.h>
#include <qesdk/gamesys/script_resource.h>
#include <qesdk/gamesys/script_window.h>
#include <qesdk/gamesys/texture.h>
#include <qesdk/gamesys/sound_resources.h>
#include <qesdk/gamesys/sprite.h>
#include <qesdk/gamesys/texture_set.h>

namespace qeGameSystem
{
    void RegisterGameSystemResourceTypes()
    {
        // --- resource types, in registration order: add new game-system types here ---
        RegisterCollectionProxyResourceType();
        RegisterTextureResourceType();
        RegisterShaderProgramResourceType();
        RegisterBufferResourceType();
        RegisterMeshResourceType();
        RegisterMaterialResourceType();
        RegisterComputeProgramResourceType();
        RegisterCameraResourceType();
        RegisterFactoryResourceType();
        RegisterCollectionFactoryResourceType();
        RegisterRenderScriptResourceType();
        RegisterRenderTargetResourceType();
        RegisterRenderPrototypeResourceType();
        RegisterSpriteResourceType();
        RegisterTextureSetResourceType();
        RegisterDisplayProfilesResourceType();
        RegisterSoundResourceType();
    }

    void RegisterGameSystemComponentTypes()
    {
        // --- component types, in registration order: add new game-system types here ---
        RegisterCollectionProxyComponentType();
        RegisterCameraComponentType();
        RegisterFactoryComponentType();
        RegisterCollectionFactoryComponentType();
        RegisterSpriteComponentType();
    }

    void RegisterGameSystemScriptModules(const ScriptModuleContext& context)
    {
        lua_State* L = context.m_LuaState;
        // --- Lua modules: add new game-system modules here ---
        // "buffer" first: later modules hand buffers to scripts through it.
        ScriptBufferRegister(context);
        ScriptFactoryRegister(L);
        ScriptCollectionProxyRegister(L);
        ScriptCollectionFactoryRegister(L);
        ScriptResourceRegister(context);
        ScriptSysGameSysRegister(context);
        ScriptSpriteRegister(L);
    }
}
