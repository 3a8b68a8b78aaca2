// The fixed lists of game-system resource types, component types and Lua
// modules that engine initialisation registers.
#include <qesdk/gamesys/gamesys_register.h>

#include <qesdk/gamesys/camera.h>
#include <qesdk/gamesys/collection_factory.h>
#include <qesdk/gamesys/collection_proxy.h>
#include <qesdk/gamesys/factory.h>

namespace qeGameSystem
{
    void RegisterGameSystemResourceTypes()
    {
        // --- resource types: add new game-system types here ---
        RegisterFactoryResourceType();
        RegisterCollectionProxyResourceType();
        RegisterCollectionFactoryResourceType();
        RegisterCameraResourceType();
    }

    void RegisterGameSystemComponentTypes()
    {
        // --- component types: add new game-system types here ---
        RegisterFactoryComponentType();
        RegisterCollectionProxyComponentType();
        RegisterCollectionFactoryComponentType();
        RegisterCameraComponentType();
    }

    void RegisterGameSystemScriptModules(lua_State* L)
    {
        // --- Lua modules: add new game-system modules here ---
        ScriptFactoryRegister(L);
        ScriptCollectionProxyRegister(L);
        ScriptCollectionFactoryRegister(L);
    }
}
