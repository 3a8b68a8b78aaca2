// The platform hooks of the sound system on Linux, where the desktop has no
// audio session to set up and reports neither other players' music nor
// phone calls.
#include "sound/sound_private.h"

namespace qeSound
{
    Result PlatformInitialize() { return RESULT_OK; }                        // no audio session to join
    void   PlatformFinalize() {}                                             // nothing was set up
    bool   PlatformIsMusicPlaying(bool, bool) { return false; }              // no query for other players
    bool   PlatformIsPhoneCallActive() { return false; }                     // no telephony
}
