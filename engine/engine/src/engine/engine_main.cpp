// Program entry and the one list of static registrations.
#include <qesdk/crash/crash.h>
#include <qesdk/dragonbones/dragonbones.h>
#include <qesdk/engine/engine.h>
#include <qesdk/gamesys/font.h>
#include <qesdk/gamesys/light.h>
#include <qesdk/gamesys/particlefx.h>
#include <qesdk/gamesys/gui.h>
#include <qesdk/gamesys/mesh.h>
#include <qesdk/gamesys/model.h>
#include <qesdk/gamesys/rig_resources.h>
#include <qesdk/gamesys/gui_resources.h>
#include <qesdk/gamesys/script_box2d.h>
#include <qesdk/gamesys/script_bullet3d.h>
#include <qesdk/gamesys/script_font.h>
#include <qesdk/gamesys/script_http.h>
#include <qesdk/gamesys/script_material.h>
#include <qesdk/gamesys/sound_component.h>
#include <qesdk/gamesys/sound_resources.h>
#include <qesdk/gamesys/tile_map.h>
#include <qesdk/gameobject/gameobject_anim.h>
#include <qesdk/gameobject/gameobject_res.h>
#include <qesdk/gameobject/gameobject_script.h>
#include <qesdk/graphics/graphics_adapter.h>
#include <qesdk/resource/provider.h>
#include <qesdk/sound/sound_alsa.h>
#include <qesdk/sound/sound_codec.h>

namespace qeEngine
{
    typedef void (*FRegistration)();

    // Ogg files hold Vorbis or Opus whatever their extension says.
    static void RegisterOggResourceTypes()
    {
        qeGameSystem::RegisterOggResourceType();
        qeGameSystem::RegisterOpusResourceType();
    }

    // Every pluggable piece linked into the executable, in the order they are
    // registered. Each registration links its descriptor at the head of its
    // list, so lists are walked newest first (extensions: "DragonBonesExt",
    // "ScriptCompute", ... "Crash"). Subsystems not in this build yet stand
    // as comments at their place; each joins when its subsystem is built.
    static const FRegistration REGISTRATIONS[] = {
        qeSoundCodec::RegisterStbVorbisDecoder,               //  1 sound: Ogg Vorbis decoder
        qeSoundCodec::RegisterWavDecoder,                     //  2 sound: WAV decoder
        qeGameObject::RegisterAnimComponentType,              //  3 game objects: component "animc"
        qeGameSystem::RegisterGuiComponentType,               //  4 GUI: component "guic"
        qeGameSystem::RegisterMeshComponentType,              //  5 meshes: component "meshc"
        qeGameObject::RegisterScriptComponentType,            //  6 game objects: component "scriptc"
        qeGameSystem::RegisterSoundComponentType,             //  7 sound: component "soundc"
        qeGameSystem::RegisterLightComponentType,             //  8 game system: component "lightc"
        qeGameSystem::RegisterParticleFxComponentType,        //  9 particles: component "particlefxc"
        qeGameSystem::RegisterTileMapComponentType,           // 10 tile maps: component "tilemapc"
        qeCrash::RegisterCrashExtension,                      // 11 extension "Crash": the "crash" Lua module
        qeSound::RegisterAlsaDevice,                          // 12 sound: output device "default" (ALSA)
        RegisterEmptyModule,                                  // 13
        qeResource::RegisterArchiveProvider,                  // 14 resource provider "archive"
        qeResource::RegisterFileProvider,                     // 15 resource provider "file"
        qeResource::RegisterHttpProvider,                     // 16 resource provider "http"
        qeResource::RegisterZipProvider,                      // 17 resource provider "zip"
        qeGameObject::RegisterAnimResourceType,               // 18 resource type "animc"
        qeGameSystem::RegisterAnimationSetResourceType,       // 19 resource type "animationsetc"
        qeGameObject::RegisterCollectionResourceType,         // 20 resource type "collectionc"
        qeGameSystem::RegisterFontResourceType,               // 21 resource type "fontc"
        qeGameObject::RegisterGameObjectResourceType,         // 22 resource type "goc"
        qeGameSystem::RegisterGuiResourceType,                // 23 resource type "guic"
        qeGameSystem::RegisterGuiScriptResourceType,          // 24 resource type "gui_scriptc"
        qeGameObject::RegisterLuaResourceType,                // 25 resource type "luac"
        RegisterOggResourceTypes,                             // 26 resource types "oggc" and "opusc"
        qeGameObject::RegisterScriptResourceType,             // 27 resource type "scriptc"
        qeGameSystem::RegisterFontFileResourceTypes,          // 28 resource types "ttf" and "otf"
        qeGameSystem::RegisterWavResourceType,                // 29 resource type "wavc"
        qeGameSystem::RegisterLightResourceType,              // 30 resource type "lightc"
        qeGameSystem::RegisterParticleFxResourceType,         // 31 resource type "particlefxc"
        qeGameSystem::RegisterTileMapResourceType,            // 32 resource type "tilemapc"
        qeGameSystem::RegisterScriptBox2dExtension,           // 33 extension "ScriptBox2d"
        qeGameSystem::RegisterScriptBullet3DExtension,        // 34 extension "ScriptBullet3D"
        qeGameSystem::RegisterScriptFontExtension,            // 35 extension "ScriptFont"
        qeGameSystem::RegisterScriptHttpExtension,            // 36 extension "ScriptHttp"
        qeGameSystem::RegisterScriptModelExtension,           // 37 extension "ScriptModel"
        qeGameSystem::RegisterScriptMaterialExtension,        // 38 extension "ScriptMaterial"
        qeGameSystem::RegisterScriptParticleFXExtension,      // 39 extension "ScriptParticleFX"
        qeGameSystem::RegisterScriptTileMapExtension,         // 40 extension "ScriptTileMap"
        qeGraphics::RegisterOpenGLAdapter,                    // 41 graphics adapter of family OpenGL
        qeGameSystem::RegisterScriptComputeExtension,         // 42 extension "ScriptCompute"
        qeDragonBones::RegisterDragonBonesExtension,          // 43 extension "DragonBonesExt": skeletal animation
    };

    void RegisterEmptyModule()
    {
    }

    void RegisterAll()
    {
        for (FRegistration registration : REGISTRATIONS)
            registration();
    }

    static int32_t AppCreate(void* ctx)
    {
        PlatformInitialize(*(const bool*)ctx);
        return 0;
    }

    static int32_t AppDestroy(void*)
    {
        PlatformFinalize();
        return 0;
    }

    int32_t Main(int argc, char* argv[], bool development)
    {
        RegisterAll();
        RunLoopParams params;
        params.m_Argc = argc;
        params.m_Argv = argv;
        params.m_AppCtx = &development;
        params.m_AppCreate = AppCreate;
        params.m_AppDestroy = AppDestroy;
        params.m_EngineCreate = Create;
        params.m_EngineDestroy = Destroy;
        params.m_EngineUpdate = Update;
        params.m_EngineGetResult = GetResult;
        return RunLoop(&params);
    }
}
