// The scene update and teardown run the script's callbacks through these.
// Stand-ins until scene scripts exist: a scene without a script has nothing
// to run.
#include "gui_private.h"

namespace qeGui
{
    Result RunUpdateCallback(HScene scene, float dt)
    {
        (void)scene;
        (void)dt;
        return RESULT_OK;
    }

    Result RunFinalCallback(HScene scene)
    {
        (void)scene;
        return RESULT_OK;
    }
}
