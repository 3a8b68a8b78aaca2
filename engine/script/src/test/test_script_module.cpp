// The Lua module registry: require through the single loader, registration,
// bytecode preferred over text (bytecode made by `luajit -b` when the test
// runs), reloading, and the failures of each.
#include "test_script.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <qesdk/script/script_module.h>
#include "script/script_private.h"
#include "lua_source_ydf.h"

using namespace qeScriptTest;

namespace
{
    // A lua_source record over strings this object owns.
    struct Source
    {
        // m_Record points into these strings, so a Source must stay alive and unchanged while its
        // record is in use. It is passed by reference because the record in a copy would still
        // point into the original.
        std::string            m_Script;
        std::string            m_Bytecode;
        std::string            m_Filename;
        qeScriptYDF::LuaSource m_Record;

        Source(const std::string& script, const std::string& bytecode, const std::string& filename)
        : m_Script(script), m_Bytecode(bytecode), m_Filename(filename)
        {
            // Clears the whole record first, so fields not set below are zero. An empty string
            // then gives a count of 0, which is how a source without text or without bytecode is
            // expressed.
            memset(&m_Record, 0, sizeof(m_Record));
            m_Record.m_Script.m_Data = (uint8_t*)m_Script.data();
            m_Record.m_Script.m_Count = (uint32_t)m_Script.size();
            m_Record.m_Bytecode.m_Data = (uint8_t*)m_Bytecode.data();
            m_Record.m_Bytecode.m_Count = (uint32_t)m_Bytecode.size();
            m_Record.m_Filename = m_Filename.c_str();
        }

        const qeScriptYDF::LuaSource* Get() const { return &m_Record; }
    };

    // Compiles Lua source to bytecode with the LuaJIT command-line compiler.
    std::string CompileBytecode(const std::string& source)
    {
        // mkstemp writes the chosen name over the six X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char input[] = "/tmp/qe_module_XXXXXX";
        int fd = mkstemp(input);
        EXPECT_GE(fd, 0);
        if (fd < 0)
            return std::string();
        EXPECT_EQ((ssize_t)source.size(), write(fd, source.data(), source.size()));
        // Closed before the compiler starts, which opens the file by its name.
        close(fd);
        std::string output = std::string(input) + ".out";
        // The raw type asks for plain bytecode bytes, not source code that embeds them. The luajit
        // found by the shell must produce bytecode that the linked library accepts.
        std::string command = "luajit -b -t raw " + std::string(input) + " " + output;
        int status = system(command.c_str());
        EXPECT_EQ(0, status) << command;
        std::string bytecode;
        // If the compiler failed there may be no output file. The string then stays empty and the
        // check before the return reports it, after both temporary files have been removed.
        if (FILE* file = fopen(output.c_str(), "rb"))
        {
            char chunk[4096];
            size_t n;
            while ((n = fread(chunk, 1, sizeof(chunk), file)) > 0)
                bytecode.append(chunk, n);
            fclose(file);
        }
        unlink(input);
        unlink(output.c_str());
        EXPECT_FALSE(bytecode.empty());
        return bytecode;
    }

    // Fixture that adds the module registry to the Lua state. Add and PathHash derive the path key
    // from the module name in the same way, so a test can register a module and later find or
    // reload it by name alone.
    class ScriptModuleTest : public ScriptTest
    {
    protected:
        void SetUp() override
        {
            ScriptTest::SetUp();
            qeScript::InitializeModule(L);
        }

        void TearDown() override
        {
            // The modules are released while the context still exists, so this comes before the
            // base tear-down. The check is needed because gtest calls TearDown even when SetUp has
            // failed.
            if (m_Context)
                qeScript::ClearModules(m_Context);
            ScriptTest::TearDown();
        }

        qeScript::Result Add(const Source& source, const char* name)
        {
            return qeScript::AddModule(m_Context, source.Get(), name, 0, PathHash(name));
        }

        static qeHash64 PathHash(const char* name)
        {
            // Only has to be consistent within these tests. The dots are kept, so "game.util"
            // hashes the text "/game.util.luac".
            return qeHashString64((std::string("/") + name + ".luac").c_str());
        }

        std::string ErrorOf(const std::string& source)
        {
            // Cuts off the stack traceback but keeps the position, so an expected message still
            // starts with a prefix such as "test:1:".
            std::string body = RunError(source.c_str());
            size_t traceback = body.find("\nstack traceback:");
            return traceback == std::string::npos ? body : body.substr(0, traceback);
        }
    };
}

TEST_F(ScriptModuleTest, ResultTexts)
{
    const qeScript::Result results[] = {qeScript::RESULT_OK, qeScript::RESULT_LUA_ERROR, qeScript::RESULT_MODULE_NOT_LOADED,
                                        qeScript::RESULT_MODULE_NAME_COLLISION};
    const char* texts[] = {"RESULT_OK", "RESULT_LUA_ERROR", "RESULT_MODULE_NOT_LOADED", "RESULT_MODULE_NAME_COLLISION"};
    for (size_t i = 0; i < sizeof(results) / sizeof(results[0]); ++i)
        EXPECT_STREQ(texts[i], qeScript::ResultToString(results[i]));
    // A value that is none of the listed results still has to give a text, not a null pointer.
    EXPECT_STREQ("RESULT_UNKNOWN", qeScript::ResultToString((qeScript::Result)-2));
}

TEST_F(ScriptModuleTest, RequireFindsOnlyRegisteredModules)
{
    // With a single loader left, a name is found either in package.loaded or in the registry. The
    // libraries here count as loaded already, so require returns them without asking that loader.
    ExpectRun("assert(#package.loaders == 1 and type(package.loaders[1]) == 'function')\n"
              "assert(require('string') == string, 'loaded libraries stay reachable')\n"
              "assert(require('socket') == socket and type(socket.gettime) == 'function', 'the socket library is loaded')\n"
              "assert(require('bit') == bit)\n");
    EXPECT_EQ("test:1: module 'missing' not found:\n\tno file 'missing'", ErrorOf("require('missing')"));
    // The preload table is no longer consulted.
    EXPECT_EQ("test:1: module 'ffi' not found:\n\tno file 'ffi'", ErrorOf("require('ffi')"));

    // The global counter shows how often the chunk was executed, and the three dots receive the
    // argument that require passes to it.
    Source util("runs = (runs or 0) + 1\nreturn {value = 'text', name = ...}", "", "game/util.lua");
    EXPECT_EQ(qeScript::RESULT_OK, Add(util, "game.util"));
    EXPECT_TRUE(qeScript::ModuleLoaded(m_Context, "game.util"));
    EXPECT_FALSE(qeScript::ModuleLoaded(m_Context, "game.other"));
    EXPECT_TRUE(qeScript::ModuleLoadedByPathHash(m_Context, PathHash("game.util")));
    EXPECT_FALSE(qeScript::ModuleLoadedByPathHash(m_Context, PathHash("game.other")));

    ExpectRun("local m = require('game.util')\n"
              "assert(m.value == 'text' and m.name == 'game.util', 'the chunk gets the module name')\n"
              "assert(require('game.util') == m and runs == 1, 'a second require reuses package.loaded')\n");

    // Clearing releases the code; the path table keeps its entries until the context goes.
    qeScript::ClearModules(m_Context);
    EXPECT_FALSE(qeScript::ModuleLoaded(m_Context, "game.util"));
    EXPECT_TRUE(qeScript::ModuleLoadedByPathHash(m_Context, PathHash("game.util")));
}

TEST_F(ScriptModuleTest, BytecodeIsPreferredOverText)
{
    // The chunk reports its origin in the field "from", so the result tells which of the two forms
    // was executed when a source has both.
    std::string bytecode = CompileBytecode("return {from = 'bytecode', name = ...}\n");
    Source both("return {from = 'text'}", bytecode, "both.lua");
    Source only_bytecode("", bytecode, "only.lua");
    ASSERT_EQ(qeScript::RESULT_OK, Add(both, "both"));
    ASSERT_EQ(qeScript::RESULT_OK, Add(only_bytecode, "only"));
    ExpectRun("assert(require('both').from == 'bytecode' and require('both').name == 'both')\n"
              "assert(require('only').from == 'bytecode')\n");

    const char* code = 0;
    uint32_t size = 0;
    qeScript::GetLuaSourceData(both.Get(), &code, &size);
    EXPECT_EQ(bytecode.size(), size);
    // Bytecode may contain zero bytes, so it is compared by size and memory and not as a C string.
    EXPECT_EQ(0, memcmp(bytecode.data(), code, size));
    Source text_only("return 1", "", "text.lua");
    qeScript::GetLuaSourceData(text_only.Get(), &code, &size);
    // With an empty bytecode field the text is returned: "return 1" has 8 characters, and the
    // terminator is not counted.
    EXPECT_EQ(8u, size);

    // LuaLoad leaves the chunk (or the error) on the stack.
    ASSERT_EQ(0, qeScript::LuaLoad(L, both.Get()));
    ASSERT_EQ(0, lua_pcall(L, 0, 1, 0));
    lua_getfield(L, -1, "from");
    EXPECT_STREQ("bytecode", lua_tostring(L, -1));
    // Removes the field's text and the table that the chunk returned.
    lua_pop(L, 2);
    Source broken("return (", "", "@broken.lua");
    EXPECT_NE(0, qeScript::LuaLoad(L, broken.Get()));
    // The @ marks the rest of the chunk name as a file name, so Lua starts its message with
    // broken.lua:1: and leaves the sign out.
    EXPECT_EQ(0u, std::string(lua_tostring(L, -1)).find("broken.lua:1:"));
    lua_pop(L, 1);
}

// Bytecode cannot be checked, so it only loads from the bytecode field (the
// content tool's output): bytecode in the text field is refused everywhere.
TEST_F(ScriptModuleTest, TheTextFieldNeverLoadsAsBytecode)
{
    // The chunk sets a global as its first act. As long as loaded_as_bytecode is nil, none of the
    // refused attempts has executed it.
    std::string bytecode = CompileBytecode("loaded_as_bytecode = true return 1\n");
    const char* const wrong_mode = "attempt to load chunk with wrong mode";
    Source disguised(bytecode, "", "@disguised.lua");

    EXPECT_NE(0, qeScript::LuaLoad(L, disguised.Get()));
    const char* error = lua_tostring(L, -1);
    // lua_tostring gives null if no string is on the stack, and building a std::string from null
    // is undefined, so an empty text stands in and the check simply fails.
    EXPECT_NE(std::string::npos, std::string(error ? error : "").find(wrong_mode));
    lua_pop(L, 1);
    TakeLines();
    EXPECT_FALSE(qeScript::LoadChunk(L, bytecode.data(), (uint32_t)bytecode.size(), "=chunk"));

    // Registering succeeds because the code is not compiled at this point. The refusal comes when
    // require loads it.
    ASSERT_EQ(qeScript::RESULT_OK, Add(disguised, "disguised"));
    EXPECT_NE(std::string::npos, ErrorOf("require('disguised')").find(wrong_mode));
    Source text("return 2", "", "@text.lua");
    ASSERT_EQ(qeScript::RESULT_OK, Add(text, "text"));
    // Reloading is another way in: the module "text" was registered with valid text, and the path
    // hash selects it as the target for the disguised bytes.
    EXPECT_EQ(qeScript::RESULT_LUA_ERROR, qeScript::ReloadModule(m_Context, disguised.Get(), PathHash("text")));
    ExpectRun("assert(loaded_as_bytecode == nil)");
    for (const CapturedLine& line : TakeLines(qeLog::SEVERITY_ERROR))
        EXPECT_NE(std::string::npos, Body(line).find(wrong_mode)) << Body(line);

    // The same bytecode in its own field runs.
    Source proper("", bytecode, "@proper.lua");
    ASSERT_EQ(qeScript::RESULT_OK, Add(proper, "proper"));
    ExpectRun("assert(require('proper') == 1 and loaded_as_bytecode)");
}

TEST_F(ScriptModuleTest, LoadFailures)
{
    // LoadChunk logs and leaves nothing behind.
    EXPECT_FALSE(qeScript::LoadChunk(L, "return (", 8, "=chunk"));
    std::vector<CapturedLine> lines = TakeLines(qeLog::SEVERITY_ERROR);
    ASSERT_EQ(1u, lines.size());
    // The = in front of the chunk name makes Lua show the rest of it as it is, hence chunk:1: in
    // the message.
    EXPECT_EQ(0u, Body(lines[0]).find("Error running script: chunk:1:")) << Body(lines[0]);
    EXPECT_TRUE(qeScript::LoadChunk(L, "return 1", 8, "=chunk"));
    EXPECT_TRUE(lua_isfunction(L, -1));
    // A successful LoadChunk leaves the compiled function on the stack, and the caller has to call
    // it or remove it.
    lua_pop(L, 1);

    // A module that does not compile: logged, and require raises the loader's error.
    Source bad("return (", "", "@bad.lua");
    ASSERT_EQ(qeScript::RESULT_OK, Add(bad, "bad"));
    TakeLines();
    EXPECT_EQ(LUA_ERRRUN, Run("require('bad')"));
    lines = TakeLines(qeLog::SEVERITY_ERROR);
    // One line comes from the failed compilation and the second from the protected call that
    // catches the error raised by require, in that order.
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(0u, Body(lines[0]).find("Error running script: bad.lua:1:")) << Body(lines[0]);
    EXPECT_EQ(0u, Body(lines[1]).find("error loading module 'bad'from file 'bad':\n\tbad.lua:1:")) << Body(lines[1]);
    // A module that raises when run fails inside require like any error.
    Source raising("error('module failed', 0)", "", "@raising.lua");
    ASSERT_EQ(qeScript::RESULT_OK, Add(raising, "raising"));
    // The level 0 given to error suppresses the position, so the message arrives exactly as
    // written.
    EXPECT_EQ("module failed", ErrorOf("require('raising')"));
}

TEST_F(ScriptModuleTest, ReloadRunsTheNewCodeOnce)
{
    // Together with the second source this counts executions across the reload: require brings
    // runs to 1, and one run of the new code brings it to 2.
    Source first("runs = (runs or 0) + 1\nreturn {version = 1}", "", "@reloadable.lua");
    ASSERT_EQ(qeScript::RESULT_OK, Add(first, "reloadable"));
    ExpectRun("first = require('reloadable') assert(runs == 1)");

    Source second("runs = runs + 1\nreloaded_with = ...\nreturn {version = 2}", "", "@ignored.lua");
    EXPECT_EQ(qeScript::RESULT_OK, qeScript::ReloadModule(m_Context, second.Get(), PathHash("reloadable")));
    ExpectRun("assert(runs == 2 and reloaded_with == 'reloadable', 'ran once with the module name')\n"
              "assert(require('reloadable') == first and first.version == 1, 'package.loaded is not replaced')\n");
    // The reloaded code is what the registry now holds.
    qeScript::Module* module = m_Context->m_Modules.Get(qeHashString64("reloadable"));
    ASSERT_NE(nullptr, module);
    // The stored text is read with its own size, so the check does not depend on a terminator.
    EXPECT_EQ(second.m_Script, std::string(module->m_Script, module->m_ScriptSize));
    // A reload replaces the code but not the file name: the record passed in says @ignored.lua,
    // and the name from the registration stays.
    EXPECT_STREQ("@reloadable.lua", module->m_Filename);

    // The path hash was never registered, so the call returns before any code runs.
    EXPECT_EQ(qeScript::RESULT_MODULE_NOT_LOADED, qeScript::ReloadModule(m_Context, second.Get(), PathHash("unknown")));

    // A failing load is named by the module name; a failing run is reported by the protected call.
    TakeLines();
    Source syntax("return (", "", "@x.lua");
    EXPECT_EQ(qeScript::RESULT_LUA_ERROR, qeScript::ReloadModule(m_Context, syntax.Get(), PathHash("reloadable")));
    std::vector<CapturedLine> lines = TakeLines(qeLog::SEVERITY_ERROR);
    ASSERT_EQ(1u, lines.size());
    // The module name carries neither @ nor = here, so Lua treats it as source text and shows it
    // as [string "reloadable"].
    EXPECT_EQ(0u, Body(lines[0]).find("Error running script: [string \"reloadable\"]:1:")) << Body(lines[0]);
    Source failing("error('reload failed')", "", "@x.lua");
    EXPECT_EQ(qeScript::RESULT_LUA_ERROR, qeScript::ReloadModule(m_Context, failing.Get(), PathHash("reloadable")));
    lines = TakeLines(qeLog::SEVERITY_ERROR);
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, Body(lines[0]).find("reload failed"));
}

TEST_F(ScriptModuleTest, RegisteringNames)
{
    // The same name again replaces the code.
    Source one("return 1", "", "one.lua");
    Source two("return 2", "", "two.lua");
    ASSERT_EQ(qeScript::RESULT_OK, Add(one, "same"));
    ASSERT_EQ(qeScript::RESULT_OK, Add(two, "same"));
    // The module is first required after both registrations, so nothing is cached in
    // package.loaded and the result 2 shows the replaced code.
    ExpectRun("assert(require('same') == 2)");

    // Two names with one hash: the first stays, the second is refused and logged.
    qeScript::Module other;
    // Two real names with one 64-bit hash are impractical to find, so the collision is staged: an
    // entry named first.name is stored under the hash of second.name. Its strings are allocated on
    // the heap and handed over to the table, so the test does not free them. The code is 8 bytes
    // without a terminator, matching m_ScriptSize.
    other.m_Script = (char*)malloc(8);
    memcpy(other.m_Script, "return 3", 8);
    other.m_ScriptSize = 8;
    other.m_Name = strdup("first.name");
    other.m_Resource = 0;
    other.m_Filename = strdup("first.lua");
    other.m_Bytecode = false;
    m_Context->m_Modules.Put(qeHashString64("second.name"), other);
    TakeLines();
    EXPECT_EQ(qeScript::RESULT_MODULE_NAME_COLLISION, Add(one, "second.name"));
    std::vector<CapturedLine> lines = TakeLines(qeLog::SEVERITY_ERROR);
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("Lua module name hash collision between 'first.name' and 'second.name'", Body(lines[0]));
    EXPECT_STREQ("first.name", m_Context->m_Modules.Get(qeHashString64("second.name"))->m_Name);
    // The refused registration must not leave its path behind, or a later reload by that path
    // would reach a module that was not added.
    EXPECT_FALSE(qeScript::ModuleLoadedByPathHash(m_Context, PathHash("second.name")));

    // Growth past the first capacity of the tables.
    for (int i = 0; i < 300; ++i)
    {
        // Both the name and the source are destroyed at the end of each round, yet the modules are
        // required after the loop. AddModule therefore has to keep its own copies.
        std::string name = "generated." + std::to_string(i);
        Source source("return " + std::to_string(i), "", name + ".lua");
        ASSERT_EQ(qeScript::RESULT_OK, Add(source, name.c_str()));
    }
    // The first module shows that early entries survive the growth, and the last that new ones are
    // still found after it.
    ExpectRun("assert(require('generated.0') == 0 and require('generated.299') == 299)");
}
