#pragma once
// The extension's instance record and loading path, shared by the Lua
// module, the buffer functions, the tests and the fuzz targets.
#include <stdint.h>
#include <stddef.h>

#include <string>
#include <vector>

#include <qesdk/dragonbones/dragonbones.h>

namespace dragonBones
{
    class Armature;
    class DragonBones;
    namespace opengl
    {
        class OpenGLFactory;
    }
}

namespace qeScript
{
    struct ScriptCallback;
}

namespace qeDragonBones
{
    // One per "create". Lua holds its handle, not its address: a light
    // userdata whose value is a serial number no other instance of the
    // process ever gets, looked up among the live instances on every call. A
    // copy kept after "destroy" thus names nothing, whatever address a later
    // "create" is given.
    struct ArmatureInstance
    {
        uintptr_t                           m_Handle;          // the serial number Lua holds
        dragonBones::DragonBones*           m_DragonBones;     // runtime object with the world clock
        dragonBones::Armature*              m_Armature;        // null until data is loaded
        dragonBones::opengl::OpenGLFactory* m_Factory;
        qeScript::ScriptCallback*           m_EventCallback;   // null until a script adds one
        std::vector<uint8_t>                m_SkeletonBytes;   // copy of the skeleton buffer and a zero byte
        std::vector<uint8_t>                m_AtlasBytes;      // copy of the atlas buffer and a zero byte
        std::vector<uint8_t>                m_TextureBytes;    // handed to the factory as the atlas texture; always empty
        uint8_t                             m_Loaded;          // 1 once both copies are in place
        int32_t                             m_FrameRate;       // 1, then the loaded data's frame rate
        // A script may destroy the instance from its event callback, while the
        // runtime object is still dispatching: the deletion then waits until
        // the outermost update returns.
        int32_t                             m_UpdateDepth;
        bool                                m_DestroyPending;
    };

    ArmatureInstance* NewInstance();                               // empty instance with its factory and runtime object
    void              DeleteInstance(ArmatureInstance* instance);  // frees everything; null, and an instance whose deletion waits for its update, are ignored
    ArmatureInstance* FindInstance(const void* handle);            // the live instance of a handle (m_Handle as a pointer), or null
    // Advances the runtime object (dispatching the queued events first); a
    // deletion asked for meanwhile happens on the way out.
    void              UpdateInstance(ArmatureInstance* instance, float dt);

    // Drops a loaded armature and data, keeps copies of the two inputs and
    // loads the armature at `armature_index` from them (see LoadArmature).
    void LoadData(ArmatureInstance* instance, const void* skeleton, size_t skeleton_size, const void* atlas, size_t atlas_size,
                  int32_t armature_index);
    // Parses the kept copies and builds the armature at `armature_index` of
    // the data's list; logs the cause when it cannot. Does nothing unless
    // the copies are in place and no armature is loaded.
    void LoadArmature(ArmatureInstance* instance, int32_t armature_index);

    // The armature builder LoadArmature calls (the factory's own by
    // default); tests replace it to make a build fail. Null restores it.
    typedef dragonBones::Armature* (*FBuildArmature)(dragonBones::opengl::OpenGLFactory* factory, const std::string& armature_name,
                                                     const std::string& texture_atlas_name);
    void SetBuildArmatureFunction(FBuildArmature function);

    // dragonbones.add_event_callback(instance, function): stores the script's
    // event callback and switches events on.
    int addEventListener(lua_State* L);
}
