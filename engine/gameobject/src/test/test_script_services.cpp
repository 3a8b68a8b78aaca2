// Script services and declared script properties: option tables, property
// defaults reaching the instance's data table, property reads and writes of
// the component, and scripts compiled to LuaJIT bytecode.
#include "test_script.h"

#include <stdio.h>

#include <fstream>
#include <sstream>
#include <vector>

#include <qetest/files.h>

#include <qesdk/gameobject/gameobject_properties.h>
#include <qesdk/script/script_module.h>
#include <qesdk/ydf/ydf.h>

namespace
{
    using namespace qeGameObject;
    using namespace qeGameObjectTest;

    // Lets the Lua snippets below call ReadPropertyOptionsFromLua on their first argument. It
    // returns the option count and then the flags, so a snippet can assert on both. When the
    // reader raises a Lua error, the two pushes are not reached and the error text comes back
    // through Run.
    int ReadOptions(lua_State* L)
    {
        PropertyOptions options;
        uint8_t flags = 0;
        ReadPropertyOptionsFromLua(L, 1, &options, &flags);
        lua_pushinteger(L, options.m_OptionsCount);
        lua_pushinteger(L, flags);
        return 2;
    }

    TEST_F(ScriptTest, OptionsTables)
    {
        lua_register(L, "read_options", ReadOptions);
        // One snippet and the outcome expected of it. m_Error is a fragment of the message, not
        // the whole of it.
        struct Case
        {
            const char* m_Code;
            const char* m_Error;   // "" when it reads
        };
        // The rows that read show the flags for each form: 0 for 'key', 1 for 'index' and 2 for
        // 'keys'. The limits are probed from both sides: 2^31 - 1 is the last index accepted and
        // 2^31 the first refused. 2^32 + 1 matters because its low 32 bits are 1, which would look
        // like a valid index after truncation.
        const Case cases[] = {
            {"local n, f = read_options({key = 'a'}) assert(n == 1 and f == 0)", ""},
            {"local n, f = read_options({index = 2}) assert(n == 1 and f == 1)", ""},
            {"local n, f = read_options({keys = {'a', hash('b')}}) assert(n == 2 and f == 2)", ""},
            {"read_options({key = 'a', index = 1})", "Options table can only contain a single entry of either 'key', 'index' or 'keys', not multiple."},
            {"read_options({index = 0})", "Negative or zero number passed as index argument in options table (0)."},
            {"read_options({index = 'x'})", "Invalid number passed as index argument in options table."},
            // Out-of-range numbers are refused, not truncated to 32 bits.
            {"local n, f = read_options({index = 2^31 - 1}) assert(n == 1 and f == 1)", ""},
            {"read_options({index = 2^32 + 1})", "Too large number passed as index argument in options table (4294967297, max=2147483647)."},
            {"read_options({index = 2^31})", "Too large number passed as index argument in options table (2147483648, max=2147483647)."},
            {"read_options({index = 1/0})", "Too large number passed as index argument in options table (inf, max=2147483647)."},
            {"read_options({index = -2^32})", "Negative or zero number passed as index argument in options table (-4294967296)."},
            {"read_options({index = 0/0})", "Invalid number passed as index argument in options table."},
            {"read_options({keys = 5})", "'keys' must be a table when passed in as options table."},
            {"read_options({keys = {'a', 'b', 'c', 'd', 'e'}})", "Too many keys passed in to the 'keys' table: 5 (max=4)."},
            {"read_options(5)", "table expected"},
        };
        for (const Case& c : cases)
        {
            std::string error = Run(c.m_Code);
            // An empty m_Error has to be handled apart, because searching for an empty string
            // succeeds in any text and a failing snippet would then pass.
            if (c.m_Error[0] == 0)
            {
                EXPECT_EQ("", error) << c.m_Code;
            }
            else
            {
                // A substring search leaves room for whatever Lua puts around the message, such as
                // the chunk name and line in front of it.
                EXPECT_NE(std::string::npos, error.find(c.m_Error)) << c.m_Code << " -> " << error;
            }
        }
    }

    // Declarations of one number, one vector3 and one url property.
    struct Declarations
    {
        qeGameObjectYDF::PropertyDeclarationEntry m_Number;
        qeGameObjectYDF::PropertyDeclarationEntry m_Vector3;
        qeGameObjectYDF::PropertyDeclarationEntry m_Url;
        // Hashes of the three component names, which let one element of the vector be addressed as
        // a property of its own.
        uint64_t    m_ElementIds[3];
        // One pool shared by the number and the vector, each finding its values by m_Index: slot 0
        // is speed = 4, slots 1 to 3 are dir = (1, 2, 3).
        float       m_Floats[4] = {4.0f, 1.0f, 2.0f, 3.0f};
        const char* m_Strings[1] = {"#other"};

        // Points d at the members of this object instead of copying them, so the Declarations must
        // stay alive and in place for as long as d is read.
        void Fill(qeGameObjectYDF::PropertyDeclarations* d)
        {
            // Clears the entries first, so that fields not assigned below are zero instead of
            // whatever was on the stack.
            memset((void*)&m_Number, 0, sizeof(m_Number));
            memset((void*)&m_Vector3, 0, sizeof(m_Vector3));
            memset((void*)&m_Url, 0, sizeof(m_Url));
            m_Number.m_Key = "speed";
            m_Number.m_Id = qeHashString64("speed");
            m_Number.m_Index = 0;
            m_Vector3.m_Key = "dir";
            m_Vector3.m_Id = qeHashString64("dir");
            // Index of the first of three consecutive floats. dir.y is therefore m_Floats[1 + 1] =
            // 2.
            m_Vector3.m_Index = 1;
            m_ElementIds[0] = qeHashString64("dir.x");
            m_ElementIds[1] = qeHashString64("dir.y");
            m_ElementIds[2] = qeHashString64("dir.z");
            m_Vector3.m_ElementIds.m_Elements = m_ElementIds;
            m_Vector3.m_ElementIds.m_Count = 3;
            m_Url.m_Key = "target";
            m_Url.m_Id = qeHashString64("target");
            // Counts into m_StringValues, not into the floats, so it can be 0 although speed uses
            // 0 as well.
            m_Url.m_Index = 0;
            d->m_NumberEntries.m_Elements = &m_Number;
            d->m_NumberEntries.m_Count = 1;
            d->m_Vector3Entries.m_Elements = &m_Vector3;
            d->m_Vector3Entries.m_Count = 1;
            d->m_UrlEntries.m_Elements = &m_Url;
            d->m_UrlEntries.m_Count = 1;
            d->m_FloatValues.m_Elements = m_Floats;
            d->m_FloatValues.m_Count = 4;
            d->m_StringValues.m_Elements = m_Strings;
            d->m_StringValues.m_Count = 1;
        }
    };

    // Follows declared values from the module description through NewScript and
    // CompScriptSetProperties into self, then reads and changes them through the component
    // functions.
    TEST_F(ScriptTest, DeclaredPropertiesReachTheDataTable)
    {
        Declarations decls;
        // The script copies what init sees into globals, since those can be checked from C++ after
        // the run.
        TestModule* module = Module("function init(self) seen_speed = self.speed; seen_dir_y = self.dir.y; seen_target = self.target end\n");
        // Has to come before NewScript, which is given the module with its declarations in place.
        decls.Fill(&module->m_Module.m_Properties);
        Script* script = NewScript(L, &module->m_Module);
        ASSERT_TRUE(script != 0);
        m_Scripts.push_back(script);
        HInstance instance = SpawnScript(script, "/a");
        ScriptInstance* si = InstanceOf(instance);
        // Stands in for the component's user data: the component functions get the address of this
        // word, and the word holds the ScriptInstance pointer.
        uintptr_t word = (uintptr_t)si;

        // Writing the properties (no overrides: the script's defaults).
        SetPropertiesParams set;
        memset((void*)&set, 0, sizeof(set));
        set.m_Instance = instance;
        set.m_UserData = &word;
        // Must run before Init, because the script's init function already reads self.speed,
        // self.dir and self.target.
        ASSERT_EQ(RESULT_OK, CompScriptSetProperties(&set)) << AllLines();
        ASSERT_TRUE(Init(m_Collection));
        EXPECT_DOUBLE_EQ(4, GlobalNumber("seen_speed"));
        EXPECT_DOUBLE_EQ(2, GlobalNumber("seen_dir_y"));
        // A relative url resolves against the instance's own address.
        EXPECT_EQ("", Run("assert(seen_target.path == hash('/a') and seen_target.fragment == hash('other'))"));

        // Reading and writing through the component, one element of a vector at a time.
        GetPropertyParams get;
        memset((void*)&get, 0, sizeof(get));
        get.m_Instance = instance;
        get.m_UserData = &word;
        // An element id yields a plain number, here m_Floats[3] = 3, although the declared
        // property is a vector3.
        get.m_PropertyId = qeHashString64("dir.z");
        PropertyValue value;
        ASSERT_EQ(PROPERTY_RESULT_OK, CompScriptGetProperty(&get, &value));
        EXPECT_EQ(PROPERTY_TYPE_NUMBER, value.m_Variant.m_Type);
        EXPECT_DOUBLE_EQ(3.0, value.m_Variant.m_Number);

        SetPropertyParams put;
        memset((void*)&put, 0, sizeof(put));
        put.m_Instance = instance;
        put.m_UserData = &word;
        // Writes one element. Reading the whole vector afterwards must give 9 in x and still 2 in
        // y, which shows that the neighbours are kept.
        put.m_PropertyId = qeHashString64("dir.x");
        put.m_Value = PropertyVariant::FromNumber(9.0);
        ASSERT_EQ(PROPERTY_RESULT_OK, CompScriptSetProperty(&put));
        get.m_PropertyId = qeHashString64("dir");
        ASSERT_EQ(PROPERTY_RESULT_OK, CompScriptGetProperty(&get, &value));
        EXPECT_EQ(PROPERTY_TYPE_VECTOR3, value.m_Variant.m_Type);
        EXPECT_FLOAT_EQ(9.0f, value.m_Variant.m_V4[0]);
        EXPECT_FLOAT_EQ(2.0f, value.m_Variant.m_V4[1]);
        // A vector value also reports the ids of its elements, in the order x, y, z.
        EXPECT_EQ(qeHashString64("dir.y"), value.m_ElementIds[1]);

        // A known name with a value of the wrong type and an unknown name are told apart: the
        // first gives a type mismatch, the second not found.
        put.m_PropertyId = qeHashString64("speed");
        put.m_Value = PropertyVariant::FromHash(1);
        EXPECT_EQ(PROPERTY_RESULT_TYPE_MISMATCH, CompScriptSetProperty(&put));
        put.m_PropertyId = qeHashString64("nothing");
        EXPECT_EQ(PROPERTY_RESULT_NOT_FOUND, CompScriptSetProperty(&put));
        get.m_PropertyId = qeHashString64("nothing");
        EXPECT_EQ(PROPERTY_RESULT_NOT_FOUND, CompScriptGetProperty(&get, &value));
    }

    // Compiled modules carry 64-bit LuaJIT bytecode; the fixture is made by
    // Debian's luajit when the test runs.
    TEST_F(ScriptTest, Bytecode64Runs)
    {
        // A writable array and not a pointer to a literal, because mkdtemp replaces the XXXXXX in
        // place.
        char dir[] = "/tmp/qe_script_bc_XXXXXX";
        ASSERT_TRUE(mkdtemp(dir) != 0);
        std::string source_path = std::string(dir) + "/s.lua";
        std::string bytecode_path = std::string(dir) + "/s.bc";
        {
            // The inner scope closes the stream, so the source is flushed to disk before luajit
            // reads it.
            std::ofstream out(source_path);
            out << "function update(self, dt) from_bytecode = 42 end\n";
        }
        std::string command = "luajit -b " + source_path + " " + bytecode_path;
        ASSERT_EQ(0, system(command.c_str())) << "luajit is needed (scripts/debian-packages.txt)";
        std::ifstream in(bytecode_path, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        std::string bytecode = bytes.str();
        // The bytecode is in memory by now. Both files have to go before rmdir, which removes
        // empty directories only.
        remove(source_path.c_str());
        remove(bytecode_path.c_str());
        rmdir(dir);
        ASSERT_FALSE(bytecode.empty());

        // No text at all: only "bytecode_64" can make this script run.
        TestModule* module = Module("", "/bc.script");
        module->m_Module.m_Source.m_Script.m_Count = 0;
        // Borrows the buffer of the local string, so bytecode must not be changed or destroyed
        // while the module is in use.
        module->m_Module.m_Source.m_Bytecode64.m_Data = (uint8_t*)bytecode.data();
        module->m_Module.m_Source.m_Bytecode64.m_Count = (uint32_t)bytecode.size();
        UseLuaBytecode64(&module->m_Module);
        // Equal pointers show that m_Bytecode is made to refer to the 64-bit data without a copy.
        EXPECT_EQ(module->m_Module.m_Source.m_Bytecode64.m_Data, module->m_Module.m_Source.m_Bytecode.m_Data);
        Script* script = NewScript(L, &module->m_Module);
        ASSERT_TRUE(script != 0) << AllLines();
        m_Scripts.push_back(script);
        SpawnScript(script, "/bc");
        ASSERT_TRUE(Init(m_Collection));
        UpdateContext context;
        context.m_DT = 0.1f;
        // The global is set inside the script's update function, so loading and Init alone would
        // not produce the 42.
        ASSERT_TRUE(Update(m_Collection, &context));
        EXPECT_DOUBLE_EQ(42, GlobalNumber("from_bytecode"));

        // A module with a delta keeps its own bytecode field.
        qeGameObjectYDF::LuaModule delta;
        memset((void*)&delta, 0, sizeof(delta));
        // One byte is enough to make the delta non-empty, and its value is not looked at by this
        // test.
        uint8_t d = 1;
        delta.m_Source.m_Delta.m_Data = &d;
        delta.m_Source.m_Delta.m_Count = 1;
        delta.m_Source.m_Bytecode64 = module->m_Module.m_Source.m_Bytecode64;
        UseLuaBytecode64(&delta);
        // m_Bytecode64 is filled here, so a count of 0 shows that the delta kept it from being
        // selected.
        EXPECT_EQ(0u, delta.m_Source.m_Bytecode.m_Count);
    }
}

namespace qeGameObject
{
    qeResource::Result RegisterLuaResourceType(qeResource::TypeRegisterContext* context, qeResource::HResourceType type);
}

namespace
{
    using namespace qeGameObject;
    using namespace qeGameObjectTest;

    // Fills the create slot that AddType is given before RegisterLuaResourceType sets the type up.
    // A load still going through it would report RESULT_NOT_SUPPORTED.
    qeResource::Result NotLoaded(const qeResource::CreateParams*)
    {
        return qeResource::RESULT_NOT_SUPPORTED;
    }

    qeResource::Result NothingToFree(const qeResource::DestroyParams*)
    {
        return qeResource::RESULT_OK;
    }

    // Modules that require each other, eagerly or from inside a function: each
    // is registered once, and running them is Lua's require as usual.
    TEST_F(ScriptTest, ModulesThatRequireEachOther)
    {
        // m_Requires repeats by hand the names that m_Source requires, since nothing in the test
        // scans the Lua text for them.
        struct File
        {
            const char*              m_Name;
            const char*              m_Source;
            std::vector<const char*> m_Requires;
        };
        // Four groups: a pair, a module requiring itself, a pair where one side waits until a
        // function is called, and a ring of three.
        const File files[] = {
            {"a", "local b = require('b') return {name = 'a'}", {"b"}},
            {"b", "local a = require('a') return {name = 'b'}", {"a"}},
            {"itself", "local m = require('itself') return m", {"itself"}},
            {"lazy_a", "local M = {name = 'lazy_a'} function M.other() return require('lazy_b').name end return M", {"lazy_b"}},
            {"lazy_b", "return {name = 'lazy_b', first = require('lazy_a').name}", {"lazy_a"}},
            {"ring_1", "local m = require('ring_2') return m", {"ring_2"}},
            {"ring_2", "local m = require('ring_3') return m", {"ring_3"}},
            {"ring_3", "local m = require('ring_1') return m", {"ring_1"}},
        };
        qeTest::TempDir dir("qe_lua_cycle");
        for (const File& file : files)
        {
            std::vector<const char*> resources;
            std::vector<std::string> required;
            for (const char* name : file.m_Requires)
                required.push_back(std::string("/") + name + ".luac");
            // A second loop on purpose: the pointers are taken once required has stopped growing,
            // because push_back may move the strings and leave earlier c_str() results dangling.
            for (const std::string& path : required)
                resources.push_back(path.c_str());
            std::string filename = std::string("/") + file.m_Name + ".lua";
            TestModule* module = Module(file.m_Source, filename);
            module->m_Module.m_Modules.m_Elements = (const char**)file.m_Requires.data();
            module->m_Module.m_Modules.m_Count = (uint32_t)file.m_Requires.size();
            module->m_Module.m_Resources.m_Elements = resources.data();
            module->m_Module.m_Resources.m_Count = (uint32_t)resources.size();
            // Saving has to happen inside this iteration, as the message points into the local
            // vectors resources and required.
            ASSERT_EQ(qeYDF::RESULT_OK, qeYDF::SaveMessageToFile(&module->m_Module, qeGameObjectYDF::LuaModule::m_YDFDescriptor,
                                                                 (dir / (std::string(file.m_Name) + ".luac")).c_str()));
        }

        qeResource::NewFactoryParams params;
        qeResource::SetDefaultFactoryParams(&params);
        // The temporary directory is the root of the factory, so the path "/a.luac" names the file
        // a.luac written above.
        qeResource::HFactory factory = qeResource::NewFactory(&params, ("file:" + dir.m_Path).c_str());
        ASSERT_TRUE(factory != 0);
        qeArray<qeScript::HContext> contexts;
        contexts.SetCapacity(1);
        contexts.Push(m_Context);
        qeHashTable<uint64_t, void*> type_contexts;
        type_contexts.SetCapacity(7, 4);
        // The script contexts are handed to the type registration under the hash of the extension,
        // so the key must match the "luac" added below.
        type_contexts.Put(qeHashString64("luac"), &contexts);
        // The type has to exist first, because the registration below looks it up by its
        // extension.
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(factory, "luac", 0, 0, NotLoaded, 0, NothingToFree, 0));
        qeResource::TypeRegisterContext register_context = {factory, &type_contexts};
        ASSERT_EQ(qeResource::RESULT_OK, RegisterLuaResourceType(&register_context, qeResource::FindTypeByExtension(factory, "luac")));

        // The script that requires the first module of each group.
        std::vector<const char*> top_modules = {"a", "itself", "lazy_a", "ring_1"};
        // Runs parallel to top_modules: entry i is the resource path of module i, so both lists
        // must keep the same order.
        std::vector<const char*> top_resources = {"/a.luac", "/itself.luac", "/lazy_a.luac", "/ring_1.luac"};
        TestModule* top = Module("", "/top.script");
        top->m_Module.m_Modules.m_Elements = top_modules.data();
        top->m_Module.m_Modules.m_Count = (uint32_t)top_modules.size();
        top->m_Module.m_Resources.m_Elements = top_resources.data();
        top->m_Module.m_Resources.m_Count = (uint32_t)top_resources.size();
        EXPECT_TRUE(LoadLuaModuleDependencies(factory, m_Context, &top->m_Module)) << AllLines();
        // All eight modules must be loaded although the top script names four, so the dependencies
        // of dependencies are followed and the cycles still come to an end.
        for (const File& file : files)
            EXPECT_TRUE(qeScript::ModuleLoaded(m_Context, file.m_Name)) << file.m_Name;

        struct Case
        {
            const char* m_Code;
            const char* m_Error;   // "" when the code runs
        };
        // For require('a'), a starts b, and b asks for a while it is still loading, so the error
        // is raised in /b.lua. Starting the ring at ring_2 goes on to ring_3 and ring_1, which
        // asks for ring_2 again. The lazy pair works because lazy_a has returned its table before
        // other() loads lazy_b.
        const Case cases[] = {
            {"require('a')", "[string \"/b.lua\"]:1: loop or previous error loading module 'a'"},
            {"require('itself')", "[string \"/itself.lua\"]:1: loop or previous error loading module 'itself'"},
            {"require('ring_2')", "[string \"/ring_1.lua\"]:1: loop or previous error loading module 'ring_2'"},
            {"assert(require('lazy_a').other() == 'lazy_b' and require('lazy_b').first == 'lazy_a')", ""},
        };
        for (const Case& c : cases)
            EXPECT_EQ(c.m_Error, Run(c.m_Code)) << c.m_Code;

        // This context has no factory to give its module references back to.
        for (const File& file : files)
        {
            void* resource = 0;
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(factory, (std::string("/") + file.m_Name + ".luac").c_str(), &resource));
            // Get added a reference of its own, which the first Release gives back. The second
            // drops the one held since the module was registered, and both must precede
            // DeleteFactory.
            qeResource::Release(factory, resource);
            qeResource::Release(factory, resource);
        }
        qeResource::DeleteFactory(factory);
    }
}
