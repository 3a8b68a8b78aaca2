// The child process of the save fault test: loads the save file, then saves a
// growing table to it again and again until it is killed.
//
// Usage: sys_save_child SAVE_FILE
//
// Writes "ready\n" to standard output once the previous save is loaded and
// the first new save is about to start. Exits 2 when a script error stops it
// (a load or save that failed), which the test reports.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>

#include <qesdk/script/script.h>
#include <qesdk/script/script_sys.h>

// Generation g holds min(g, 400) items of about 2 KB each, so the blob grows
// past the module's static buffer (512 KiB) after some 260 generations. The
// test checks every load against the same rule.
static const char SAVE_LOOP[] =
    "local path = ...\n"
    "local t = sys.load(path)\n"
    "local generation = t.generation or 0\n"
    "t.items = t.items or {}\n"
    "io.stdout:write('ready\\n')\n"
    "io.stdout:flush()\n"
    "for _ = 1, 100000 do\n"
    "    generation = generation + 1\n"
    "    local count = math.min(generation, 400)\n"
    "    for i = #t.items + 1, count do\n"
    "        t.items[i] = string.rep(string.char(65 + i % 26), 2000) .. i\n"
    "    end\n"
    "    t.generation = generation\n"
    "    t.check = generation * 7 + count\n"
    "    sys.save(path, t)\n"
    "end\n";

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        fprintf(stderr, "usage: %s SAVE_FILE\n", argv[0]);
        return 1;
    }
    // Never outlive the test that started us.
    prctl(PR_SET_PDEATHSIG, SIGKILL);

    qeScript::ContextParams params;
    memset(&params, 0, sizeof(params));
    qeScript::HContext context = qeScript::NewContext(params);
    qeScript::InitializeContext(context);
    lua_State* L = qeScript::GetLuaState(context);
    qeScript::InitializeSys(L);

    int status = luaL_loadbuffer(L, SAVE_LOOP, sizeof(SAVE_LOOP) - 1, "=sys_save_child");
    if (status == 0)
    {
        lua_pushstring(L, argv[1]);
        status = lua_pcall(L, 1, 0, 0);
    }
    int exit_code = 0;
    if (status != 0)
    {
        fprintf(stderr, "sys_save_child: %s\n", lua_tostring(L, -1));
        lua_pop(L, 1);
        exit_code = 2;
    }
    qeScript::FinalizeContext(context);
    qeScript::DeleteContext(context);
    return exit_code;
}
