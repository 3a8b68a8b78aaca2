#pragma once
// The sound system as the engine drives it: start-up from the project
// settings, the per-frame update, pausing while the window is iconified, and
// shutdown.
//
// This build has no output device and no mixer: InitializeSoundSystem
// reports RESULT_NO_DEVICE (the engine warns and runs silent), Update does
// nothing and SetPaused only records the request. Everything runs on the
// main thread.
#include <stdint.h>

namespace qeConfigFile
{
    struct Config;
}

namespace qeSound
{
    enum Result
    {
        RESULT_OK        = 0,
        RESULT_NO_DEVICE = -1,   // no output device could be opened
    };

    // Start-up parameters; InitSoundParams fills the defaults.
    struct InitializeParams
    {
        const char* m_OutputDevice;   // "default"
        float       m_MasterGain;     // 1.0
        uint32_t    m_MaxSoundData;   // 128
        uint32_t    m_MaxSources;     // 16
        bool        m_UseThread;      // true: mix on a thread of its own
    };

    void   InitSoundParams(InitializeParams* params);                                       // the defaults above
    Result InitializeSoundSystem(qeConfigFile::Config* config, const InitializeParams* params); // RESULT_OK, or RESULT_NO_DEVICE
    Result FinalizeSoundSystem();                                                           // safe after a failed or missing start-up
    Result Update();                                                                        // per frame
    void   SetPaused(bool paused);                                                          // mixing skipped while set
    bool   IsPaused();                                                                      // the last SetPaused
}
