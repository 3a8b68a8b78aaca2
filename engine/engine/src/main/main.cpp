// The engine executable. The build compiles it twice: as `qeengine` and, with
// QE_DEV_BUILD=1, as the development engine `qeengine_dev` (the CMake option
// QE_DEV_BUILD makes `qeengine` itself a development engine).
#include <qesdk/engine/engine.h>

#ifndef QE_DEV_BUILD
#define QE_DEV_BUILD 0
#endif

int main(int argc, char* argv[])
{
    return qeEngine::Main(argc, argv, QE_DEV_BUILD != 0);
}
