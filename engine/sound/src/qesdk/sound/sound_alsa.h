#pragma once
// The Linux output device: plays the mixer's interleaved 16-bit stereo
// through ALSA's PCM "default" (and so through the desktop's sound server,
// reached by ALSA's own plugins). Its device-type name is "default".

namespace qeSound
{
    void RegisterAlsaDevice();   // before start-up, among the static registrations
}
