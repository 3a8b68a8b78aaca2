// The numeric project settings the engine reads, each with its default and
// the range it accepts. A value outside the range (a typing mistake, a
// negative count, a size the window system or an allocation cannot take)
// logs a warning naming the key and falls back to the default, or to the
// nearest bound where the row says so; start-up never aborts on it.
#include "engine/engine_private.h"

#include <qesdk/gamesys/gamesys_util.h>
#include <qesdk/ylib/assert.h>

#include <float.h>
#include <string.h>

namespace qeEngine
{
    // Upper bounds of the counts that size per-collection or per-frame arrays:
    // far above what a game uses, far below what makes an allocation fail.
    static const double MAX_COMPONENT_COUNT = qeGameSystem::LARGEST_COMPONENT_MAX_COUNT;
    static const double MAX_WINDOW_SIZE = 16384;   // the largest render target size graphics drivers commonly take
    static const double MAX_FREQUENCY = 1000;      // frames or fixed steps per second

#define QE_INT(key, def, min, max) {key, SETTING_INT, false, def, min, max}
#define QE_CLAMPED_INT(key, def, min, max) {key, SETTING_INT, true, def, min, max}
#define QE_BOOL(key, def) {key, SETTING_BOOL, false, def, 0, 1}
#define QE_FLOAT(key, def, min, max) {key, SETTING_FLOAT, false, def, min, max}
#define QE_CLAMPED_FLOAT(key, def, min, max) {key, SETTING_FLOAT, true, def, min, max}

    // In the order Init reads them.
    static const SettingRow SETTINGS[] = {
        QE_INT("project.minimum_log_level", 2, 0, 4),   // DEBUG to FATAL
        QE_BOOL("graphics.verify_graphics_calls", 1),
        QE_BOOL("input.use_accelerometer", 0),
        QE_BOOL("network.http_cache_enabled", 1),
        QE_INT("project.write_log_file", 0, 0, 2),
        QE_INT("project.write_log", 0, 0, 2),
        // Colour channels saturate, as a colour picker would.
        QE_CLAMPED_FLOAT("render.clear_color_red", 0, 0, 1),
        QE_CLAMPED_FLOAT("render.clear_color_green", 0, 0, 1),
        QE_CLAMPED_FLOAT("render.clear_color_blue", 0, 0, 1),
        QE_CLAMPED_FLOAT("render.clear_color_alpha", 0, 0, 1),
        QE_INT("display.width", 960, 1, MAX_WINDOW_SIZE),
        QE_INT("display.height", 640, 1, MAX_WINDOW_SIZE),
        QE_INT("display.samples", 0, 0, 16),
        QE_BOOL("display.fullscreen", 0),
        QE_BOOL("display.high_dpi", 0),
        QE_BOOL("display.focus_on_show", 1),
        QE_INT("graphics.opengl_version_hint", 33, 0, 49),   // 0: the library's default; 33, 40 to 49
        QE_BOOL("graphics.opengl_core_profile_hint", 1),
        QE_BOOL("display.vsync", 1),
        // A negative swap interval counts as 0 (no wait for the display).
        QE_CLAMPED_INT("display.swap_interval", 1, 0, 8),
        QE_INT("graphics.memory_size", 0, 0, 4095),   // MiB; the bytes fit 32 bits
        QE_INT("graphics.vulkan_version_major", 1, 1, 9),
        QE_INT("graphics.vulkan_version_minor", 0, 0, 99),
        QE_BOOL("display.display_device_info", 0),
        QE_BOOL("graphics.use_validationlayers", 0),
        QE_BOOL("engine.run_while_iconified", 0),
        QE_INT("engine.fixed_update_frequency", 60, 0, MAX_FREQUENCY),   // 0: no fixed steps
        QE_FLOAT("engine.max_time_step", 0.033333335f, 0.001, 10),      // seconds
        QE_BOOL("sound.use_thread", 1),
        QE_INT("collection.max_input_stack_entries", 16, 1, 16384),
        QE_INT("graphics.max_draw_calls", 1024, 1, 1 << 17),
        QE_INT("graphics.max_characters", 8192, 0, 1 << 20),
        QE_INT("graphics.max_font_batches", 128, 1, MAX_COMPONENT_COUNT),
        QE_FLOAT("input.repeat_delay", 0.5, 0, 3600),      // seconds
        QE_FLOAT("input.repeat_interval", 0.2, 0, 3600),   // seconds
        QE_FLOAT("input.gamepad_deadzone", 0.2, 0, 1),
        QE_INT("physics.world_count", 4, 1, 255),
        QE_FLOAT("physics.gravity_x", 0, -FLT_MAX, FLT_MAX),
        QE_FLOAT("physics.gravity_y", -10, -FLT_MAX, FLT_MAX),
        QE_FLOAT("physics.gravity_z", 0, -FLT_MAX, FLT_MAX),
        // Clamped to 0.01 to 1 by Init with a line of its own; here only
        // what cannot be clamped (NaN, infinities) is refused.
        QE_FLOAT("physics.scale", 1, -FLT_MAX, FLT_MAX),
        QE_INT("physics.ray_cast_limit_2d", 64, 0, MAX_COMPONENT_COUNT),
        QE_INT("physics.ray_cast_limit_3d", 128, 0, MAX_COMPONENT_COUNT),
        QE_INT("physics.trigger_overlap_capacity", 16, 0, MAX_COMPONENT_COUNT),
        QE_FLOAT("physics.velocity_threshold", 1, 0, FLT_MAX),
        QE_FLOAT("physics.contact_impulse_limit", 0, 0, FLT_MAX),
        QE_BOOL("physics.allow_dynamic_transforms", 1),
        QE_INT("physics.max_collisions", 64, 0, MAX_COMPONENT_COUNT),
        QE_INT("physics.max_collision_object_count", 128, 0, MAX_COMPONENT_COUNT),
        QE_INT("physics.max_contacts", 128, 0, MAX_COMPONENT_COUNT),
        QE_BOOL("physics.debug", 0),
        QE_BOOL("physics.use_fixed_timestep", 1),
        QE_INT("physics.max_fixed_timesteps", 2, 1, 64),
        QE_INT("box2d.velocity_iterations", 10, 1, 1000),
        QE_INT("box2d.position_iterations", 10, 1, 1000),
        QE_INT("box2d.sub_step_count", 4, 1, 64),
        QE_INT("sprite.max_count", 128, 0, MAX_COMPONENT_COUNT),
        QE_BOOL("sprite.subpixels", 1),
        // The component types read these too, with the same range.
        QE_INT("collection_proxy.max_count", qeGameSystem::DEFAULT_COLLECTION_PROXY_MAX_COUNT, 0, MAX_COMPONENT_COUNT),
        QE_INT("factory.max_count", qeGameSystem::DEFAULT_FACTORY_MAX_COUNT, 0, MAX_COMPONENT_COUNT),
        QE_INT("collectionfactory.max_count", qeGameSystem::DEFAULT_COLLECTION_FACTORY_MAX_COUNT, 0, MAX_COMPONENT_COUNT),
        QE_INT("model.max_count", 128, 0, MAX_COMPONENT_COUNT),
        QE_INT("model.max_bone_matrix_texture_width", 1024, 1, MAX_WINDOW_SIZE),
        QE_INT("model.max_bone_matrix_texture_height", 1024, 1, MAX_WINDOW_SIZE),
        QE_INT("label.max_count", 64, 0, MAX_COMPONENT_COUNT),
        QE_BOOL("label.subpixels", 1),
        QE_BOOL("qeengine.unload_builtins", 1),
        QE_BOOL("sound.stream_enabled", 0),
        QE_INT("sound.stream_preload_size", 0, 0, 1 << 26),   // bytes
        QE_INT("display.update_frequency", 0, 0, MAX_FREQUENCY),   // 0: follow the display
    };

#undef QE_INT
#undef QE_CLAMPED_INT
#undef QE_BOOL
#undef QE_FLOAT
#undef QE_CLAMPED_FLOAT

    static const SettingRow* FindRow(const char* key)
    {
        for (const SettingRow& row : SETTINGS)
        {
            if (strcmp(row.m_Key, key) == 0)
                return &row;
        }
        // Every key the engine reads has its row: a missing one is a mistake
        // in the engine, not in the game.
        QE_ASSERT(!"setting without a row in SETTINGS");
        return 0;
    }

    int32_t GetIntSetting(qeConfigFile::HConfig config, const char* key)
    {
        const SettingRow* row = FindRow(key);
        QE_ASSERT(row->m_Kind != SETTING_FLOAT);
        return qeConfigFile::GetIntInRange(config, key, (int32_t)row->m_Default, (int32_t)row->m_Min, (int32_t)row->m_Max,
                                           row->m_Clamp);
    }

    bool GetBoolSetting(qeConfigFile::HConfig config, const char* key)
    {
        return GetIntSetting(config, key) != 0;
    }

    float GetFloatSetting(qeConfigFile::HConfig config, const char* key)
    {
        const SettingRow* row = FindRow(key);
        QE_ASSERT(row->m_Kind == SETTING_FLOAT);
        return qeConfigFile::GetFloatInRange(config, key, (float)row->m_Default, (float)row->m_Min, (float)row->m_Max,
                                             row->m_Clamp);
    }

    const SettingRow* GetSettingRows(uint32_t* count)
    {
        *count = (uint32_t)(sizeof(SETTINGS) / sizeof(SETTINGS[0]));
        return SETTINGS;
    }
}
