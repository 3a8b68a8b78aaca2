// The engine executable.
#include <qesdk/engine/engine.h>

int main(int argc, char* argv[])
{
    return qeEngine::Main(argc, argv);
}
