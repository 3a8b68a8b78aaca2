#pragma once
// The engine record and the engine's internal steps. One record owns every
// subsystem of one running game; a reboot makes a new record. Every field is
// either a valid object or null at every moment, so Delete can tear down an
// engine whose initialisation stopped part-way.
#include <qesdk/engine/engine.h>
#include <qesdk/extension/extension.h>
#include <qesdk/gameobject/component.h>
#include <qesdk/gameobject/gameobject.h>
#include <qesdk/gameobject/gameobject_input.h>
#include <qesdk/gamesys/collection_factory.h>
#include <qesdk/gamesys/collection_proxy.h>
#include <qesdk/gamesys/factory.h>
#include <qesdk/gamesys/label.h>
#include <qesdk/gamesys/model.h>
#include <qesdk/gamesys/sprite.h>
#include <qesdk/rig/rig.h>
#include <qesdk/graphics/graphics.h>
#include <qesdk/gui/gui.h>
#include <qesdk/hid/hid.h>
#include <qesdk/input/input.h>
#include <qesdk/physics/physics.h>
#include <qesdk/platform/window.h>
#include <qesdk/render/render.h>
#include <qesdk/resource/resource.h>
#include <qesdk/script/script.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/configfile.h>
#include <qesdk/ylib/hashtable.h>
#include <qesdk/ylib/http_cache.h>
#include <qesdk/ylib/job_system.h>
#include <qesdk/ylib/message.h>

#include "script/script_engine.h"

#include <stdint.h>

struct lua_State;

namespace qeEngine
{
    static const uint32_t MAX_REBOOT_ARGS = 32;       // entries of m_RebootArgs
    static const uint32_t MAX_REBOOT_USER_ARGS = 6;   // arguments a reboot request carries after "qeengine"
    static const uint32_t MAX_INPUT_ACTIONS = 64;     // records of m_InputActions

    // Run results of the engine record.
    enum RunResult
    {
        RUN_RESULT_NONE   = 0,
        RUN_RESULT_REBOOT = 1,
        RUN_RESULT_EXIT   = -1,
    };

    // Frame recording ("start_record", "stop_record").
    struct RecordData
    {
        void*    m_Recorder;      // null while not recording
        uint8_t* m_Buffer;        // width x height x 4 bytes while recording
        uint32_t m_BufferSize;    // bytes of m_Buffer
        uint32_t m_FrameCount;
        uint32_t m_FramePeriod;
    };

    // Key presses scripts queued (sys.queue_key_press), as HID codes: each is
    // pressed in the frame after the call and released in the frame after
    // that (the window's poll of that frame overwrites it). A key queued
    // while its queued press is down waits for the frame after its release,
    // so that every queued press is seen as a press.
    static const uint32_t MAX_QUEUED_KEYS = 32;
    struct KeyQueue
    {
        uint16_t m_Queued[MAX_QUEUED_KEYS];   // waiting for their frame, in the order queued
        uint16_t m_Pressed[MAX_QUEUED_KEYS];  // pressed by the last PressQueuedKeys
        uint32_t m_QueuedCount;
        uint32_t m_PressedCount;
    };

    struct Engine
    {
        void*                            m_EngineService;      // development engine service; always null here
        qeConfigFile::HConfig            m_Config;             // the loaded project settings
        qePlatform::HWindow              m_Window;
        int32_t                          m_RebootArgCount;     // entries of m_RebootArgs in use
        char*                            m_RebootArgs[MAX_REBOOT_ARGS]; // heap copies; null past the count
        int32_t                          m_ExitCode;           // reported to the run loop
        int32_t                          m_RunResult;          // a RunResult
        bool                             m_Alive;              // keep stepping
        qeGameObject::HRegister          m_Register;           // made by New, configured by Init
        void*                            m_MainCollection;     // the "collectionc" resource
        qeArray<qeGameObject::ScriptInputAction> m_InputActions; // capacity MAX_INPUT_ACTIONS
        bool                             m_InputActionsOverflowLogged; // more than MAX_INPUT_ACTIONS were logged once
        qeHashTable<uint64_t, void*>     m_ResourceTypeContexts; // extension hash -> type context
        int32_t                          m_LastReloadMTime;    // of "build/default/content/reload"
        qeJobSystem::JobContext*         m_JobContext;
        qeGraphics::HContext             m_GraphicsContext;
        qeRender::HRenderContext         m_RenderContext;
        qeGameSystem::PhysicsContext     m_PhysicsContext2D;
        qeGameSystem::PhysicsContext     m_PhysicsContext3D;
        qeScript::HContext               m_ScriptContext;      // game objects, GUI and modules
        qeResource::HFactory             m_Factory;
        qeGui::HContext                  m_GuiContext;
        qeMessage::HSocket               m_SystemSocket;       // "@system"; 0 until created
        qeGameSystem::SpriteContext      m_SpriteContext;
        qeGameSystem::CollectionProxyContext   m_CollectionProxyContext;
        qeGameSystem::FactoryContext           m_FactoryContext;
        qeGameSystem::CollectionFactoryContext m_CollectionFactoryContext;
        qeGameSystem::ModelContext       m_ModelContext;
        qeGameSystem::LabelContext       m_LabelContext;
        qeArray<qeScript::HContext>      m_ScriptContexts;     // the "luac" type's context
        qeHID::Context*                  m_HidContext;
        qeInput::HContext                m_InputContext;
        qeInput::HBinding                m_GameInputBinding;   // the "input_bindingc" resource
        void*                            m_DisplayProfiles;    // the display profiles resource
        qeHttpCache::Cache*              m_HttpCache;
        qeExtension::ContextTable*       m_Contexts;           // named contexts; made by New
        void*                            m_RenderScriptPrototype; // the render prototype resource
        uint32_t                         m_FrameCount;         // frames run
        float                            m_TotalTime;          // sum of the steps of the frames run, seconds
        bool                             m_WasIconified;       // sound paused for an iconified window
        bool                             m_QuitOnEsc;          // "QE_QUIT_ON_ESC" starts with '1'
        bool                             m_RunWhileIconified;
        int32_t                          m_SwapInterval;       // configured
        int32_t                          m_LastSwapInterval;   // last applied to the graphics context; -1 none
        uint64_t                         m_PreviousFrameTime;  // monotonic microseconds of the last step
        uint64_t                         m_FlipTime;           // next software pacing deadline, microseconds
        uint32_t                         m_PacingFrequency;    // frequency m_FlipTime was computed for
        uint32_t                         m_PacingRemainder;    // carried remainder of the period
        float                            m_StepAccumulator;
        float                            m_LeftoverFrameTime;
        uint32_t                         m_UpdateFrequency;    // "display.update_frequency"; 0 variable step
        uint32_t                         m_FixedUpdateFrequency; // "engine.fixed_update_frequency"
        uint32_t                         m_Width;              // project size
        uint32_t                         m_Height;
        uint32_t                         m_ClearColor;         // red in the lowest byte, alpha in the highest
        float                            m_InvPhysicalWidth;   // 1 / window width in pixels
        float                            m_InvPhysicalHeight;
        float                            m_MaxTimeStep;        // "engine.max_time_step"
        float                            m_ThrottleCooldownMax;
        float                            m_ThrottleCooldown;
        bool                             m_ThrottleEnabled;
        RecordData                       m_RecordData;
        void*                            m_Dependencies;       // raw "/.internal/dependencies.json"; malloc'd
        uint32_t                         m_DependenciesSize;
        uint8_t                          m_GuiSafeAreaMode;    // a qeGui::SafeAreaMode
        const char*                      m_UpdateOrder;        // "gameobject.update_order", owned by m_Config
        KeyQueue                         m_KeyQueue;           // sys.queue_key_press
    };

    // Life of a record.
    HEngine New(void* engine_service);                    // defaults, the register and the named context table
    bool    Init(HEngine engine, int argc, char* argv[]); // false after the failing step's log line
    void    Step(HEngine engine);                         // one engine step
    void    Delete(HEngine engine);                       // tears down whatever exists, then frees the record

    // Project search: the last argument when it names a ".projectc" file and
    // is not an option (argv[0] never counts), else "game.projectc" and
    // "build/default/game.projectc" under "QE_HOSTFS" (the working folder
    // when unset), else "game.projectc" in app_path (skipped when empty).
    // `tried` (optional) receives the searched paths, quoted and
    // comma-separated, for the message when none is found.
    bool    FindProjectFile(int argc, const char* const* argv, const char* app_path, char* out, uint32_t out_size,
                            char* tried = 0, uint32_t tried_size = 0);

    // The numeric settings the engine reads, with their ranges
    // (engine_settings.cpp). The getters take a key of the table; a value out
    // of range logs a warning and gives the row's default (or nearest bound).
    enum SettingKind : uint8_t
    {
        SETTING_INT,
        SETTING_BOOL,    // 0 or 1
        SETTING_FLOAT,
    };

    struct SettingRow
    {
        const char* m_Key;
        SettingKind m_Kind;
        bool        m_Clamp;   // out of range: the nearest bound instead of the default
        double      m_Default;
        double      m_Min;
        double      m_Max;
    };

    int32_t GetIntSetting(qeConfigFile::HConfig config, const char* key);
    bool    GetBoolSetting(qeConfigFile::HConfig config, const char* key);
    float   GetFloatSetting(qeConfigFile::HConfig config, const char* key);
    const SettingRow* GetSettingRows(uint32_t* count);    // the whole table, in the order Init reads it

    // A reload of the display profiles replaces their record: the engine and
    // the GUI context take the new one before the factory destroys the old
    // (a resource-reloaded callback, registered once they are loaded).
    void    OnDisplayProfilesReloaded(const qeResource::ResourceReloadedParams* params);

    // Helpers of Init, Step and Delete.
    void    SetNamedContexts(HEngine engine);             // subsystem pointers into the named context table
    void    FillExtensionParams(qeExtension::InitParams* params, HEngine engine); // also refreshes "script" and "lua"
    void    FillAppInitParams(qeExtension::AppInitParams* params, HEngine engine);
    void    FillComponentTypeCreateContext(HEngine engine, qeGameObject::ComponentTypeCreateContext* context,
                                           qeExtension::ContextTable** table_cell);
    void    ReadPhysicsSettings(qeGameSystem::PhysicsContext* context, qeConfigFile::HConfig config);
    void    UpdateGuiSafeArea(HEngine engine, uint32_t width, uint32_t height);
    void    SetUpdateFrequency(HEngine engine, int32_t frequency);
    bool    InitRenderScript(HEngine engine);             // the render prototype's script "init"; true without a prototype

    // Window callbacks (user data: the engine).
    void    OnWindowResize(void* user_data, uint32_t width, uint32_t height);
    bool    OnWindowClose(void* user_data);
    void    OnWindowFocus(void* user_data, uint32_t focused);
    void    OnWindowIconify(void* user_data, uint32_t iconified);

    // Run requests, as the "@system" messages make them.
    void    RequestExit(HEngine engine, int32_t exit_code);    // stop after this step with the code
    void    RequestReboot(HEngine engine, const char* const args[MAX_REBOOT_USER_ARGS]); // "qeengine" then the
                                                               // arguments up to the first null or empty one
    int32_t MapRunResult(int32_t run_result);                  // -1 and 1 as they are, anything else 0
}
