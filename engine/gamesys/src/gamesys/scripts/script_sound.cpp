#include <qesdk/gamesys/script_sound.h>

#include <qesdk/sound/sound.h>

namespace qeGameSystem
{
    void ScriptSoundRegister(const ScriptModuleContext&)
    {
    }

    void ScriptSoundOnWindowFocus(bool focused)
    {
        qeSound::OnWindowFocus(focused);
    }
}
