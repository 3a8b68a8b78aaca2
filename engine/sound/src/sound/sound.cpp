// The sound system without an output device: start-up fails softly so that
// the engine runs silent, and every later call is harmless.
#include <qesdk/sound/sound.h>

namespace qeSound
{
    // Process-wide, as the sound system is: set by SetPaused, read by IsPaused.
    static bool g_Paused = false;

    void InitSoundParams(InitializeParams* params)
    {
        params->m_OutputDevice = "default";
        params->m_MasterGain = 1.0f;
        params->m_MaxSoundData = 128;
        params->m_MaxSources = 16;
        params->m_UseThread = true;
    }

    Result InitializeSoundSystem(qeConfigFile::Config*, const InitializeParams*)
    {
        g_Paused = false;
        return RESULT_NO_DEVICE;
    }

    Result FinalizeSoundSystem()
    {
        g_Paused = false;
        return RESULT_OK;
    }

    Result Update()
    {
        return RESULT_OK;
    }

    void SetPaused(bool paused)
    {
        g_Paused = paused;
    }

    bool IsPaused()
    {
        return g_Paused;
    }
}
