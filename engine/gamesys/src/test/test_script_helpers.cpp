// The helpers of the game-system Lua modules, called from Lua through small
// test functions in a real script context: resources of an expected type
// and their uniform errors, constant, sampler and attribute tables in and
// out, and (on a real OpenGL context) texture info tables.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include <qesdk/gamesys/script_helpers.h>
#include <qesdk/graphics/graphics.h>
#include <qesdk/render/render_constants.h>
#include <qesdk/resource/resource.h>
#include <qesdk/script/script.h>
#include <qesdk/script/script_hash.h>
#include <qesdk/script/script_vmath.h>
#include <qesdk/ylib/hash.h>

#include "../../../render/src/test/test_render_window.h"
#include "test_lua_run.h"

namespace
{
    using namespace qeGameSystem;
    using qeGraphics::VertexAttribute;
    using qeGameSystemTest::RunLua;

    // The block is 16 zeroed bytes whose content does not matter here: the file's bytes are
    // ignored, and the tests compare nothing but the address that ends up in m_Resource.
    qeResource::Result BlockCreate(const qeResource::CreateParams* params)
    {
        params->m_Resource->m_Resource = calloc(1, 16);
        return qeResource::RESULT_OK;
    }

    // Frees what BlockCreate took with calloc, so the two must stay a matching pair of allocator
    // calls.
    qeResource::Result BlockDestroy(const qeResource::DestroyParams* params)
    {
        free(params->m_Resource->m_Resource);
        return qeResource::RESULT_OK;
    }

    // Reads the factory from the first upvalue of the running C closure. It works only in
    // functions registered the way SetUp does it, with the factory pushed as a light userdata just
    // before lua_pushcclosure.
    qeResource::HFactory FactoryOf(lua_State* L)
    {
        return (qeResource::HFactory)lua_touserdata(L, lua_upvalueindex(1));
    }

    // check(path or "", extension): CheckResourceOfType; returns the resource as a light userdata.
    int Check(lua_State* L)
    {
        // An empty path becomes hash 0 instead of the hash of an empty string, which is how a
        // chunk reaches the "zero path hash" error.
        const char* path = luaL_checkstring(L, 1);
        uint64_t hash = path[0] ? qeHashString64(path) : 0;
        // On a mismatch CheckResourceOfType raises a Lua error, so the push is reached only with a
        // resource of the expected type.
        lua_pushlightuserdata(L, CheckResourceOfType(L, FactoryOf(L), hash, luaL_checkstring(L, 2)));
        return 1;
    }

    // raise(result, path or hash)
    int Raise(lua_State* L)
    {
        // Starts as null because argument 2 may be a hash, in which case there is no text from the
        // script to report. RaiseResourceError gets both the hash and the text and picks what to
        // print.
        const char* path = 0;
        uint64_t path_hash = CheckResourcePath(L, 2, &path);
        // The first argument is cast straight to a result code, so chunks can raise a code such as
        // -15 without having to provoke the failure behind it.
        return RaiseResourceError(L, (qeResource::Result)luaL_checkinteger(L, 1), path_hash, path);
    }

    // read_constant(table) -> type, a table of vector4 (-1 stands for "not given")
    int ReadConstantFromLua(lua_State* L)
    {
        luaL_checktype(L, 1, LUA_TTABLE);
        // ReadConstant takes no stack index, so extra arguments are dropped to leave the table as
        // the single entry on the stack.
        lua_settop(L, 1);
        int32_t type = -1;
        qeArray<qeVMath::Vector4> values;
        // Room for one vector only. The case that yields six vectors therefore also shows that
        // ReadConstant makes the array larger itself.
        values.SetCapacity(1);
        values.Push(qeVMath::Vector4(-1, -1, -1, -1));   // what an untouched array holds
        ReadConstant(L, &type, values);
        lua_pushinteger(L, type);
        // The table goes above the type, so Lua receives the type first and the vectors second.
        lua_createtable(L, (int)values.Size(), 0);
        for (uint32_t i = 0; i < values.Size(); ++i)
        {
            qeScript::PushVector4(L, values[i]);
            // The vector is on top and the table just below it, hence -2. Lua arrays start at 1,
            // so values[0] lands in slot 1.
            lua_rawseti(L, -2, (int)i + 1);
        }
        return 2;
    }

    // read_sampler(table) -> u, v, w, min, mag, anisotropy (each starts as 100 + its position)
    int ReadSamplerFromLua(lua_State* L)
    {
        luaL_checktype(L, 1, LUA_TTABLE);
        lua_settop(L, 1);
        // Each output starts with a different number, so a setting missing from the table can be
        // told from one that was read or mixed up. With v_wrap = 2, mag_filter = 1 and
        // max_anisotropy = 8 the results are 101, 2, 103, 104, 1 and 8.
        int32_t u = 101, v = 102, w = 103, min = 104, mag = 105;
        float anisotropy = 106.0f;
        ReadSamplerSettings(L, &u, &v, &w, &min, &mag, &anisotropy);
        lua_pushinteger(L, u);
        lua_pushinteger(L, v);
        lua_pushinteger(L, w);
        lua_pushinteger(L, min);
        lua_pushinteger(L, mag);
        lua_pushnumber(L, anisotropy);
        return 6;
    }

    // attribute(vector_type) -> what PushAttributeFloats pushes for the values 1, 2, ... 16
    int AttributeFromLua(lua_State* L)
    {
        // Sixteen floats fill the largest shape, a matrix4. As element i holds i + 1, a result
        // shows which floats it was made from: column c3 of a matrix4 must be 13, 14, 15, 16.
        float values[16];
        for (uint32_t i = 0; i < 16; ++i)
            values[i] = (float)(i + 1);
        // For a shape it does not know the helper must still push a value. If it pushed nothing,
        // returning one result would hand the argument back, and attribute(8) would be 8 instead
        // of nil.
        PushAttributeFloats(L, (uint32_t)luaL_checkinteger(L, 1), values);
        return 1;
    }

    // No script instance is set in this fixture, so the call raises its error and the return is
    // not reached in these tests.
    int InstanceFromLua(lua_State* L)
    {
        CheckScriptInstance(L);
        return 0;
    }

    // Holds a resource factory with two in-memory resources and a script context whose globals
    // call the helpers. The factory is made first because the registered closures carry its
    // pointer, and it is deleted last for the same reason. Test chunks run through Error, which
    // gives an empty string when a chunk succeeds, so most checks are Lua asserts compared with
    // "".
    class ScriptHelpersTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // Switched on before the first path is hashed. The check function passes just a hash
            // to the helper, yet the expected errors spell out the path, which needs the recorded
            // text.
            qeHashEnableReverseHash(true);
            qeResource::NewFactoryParams params;
            qeResource::SetDefaultFactoryParams(&params);
            // The location does not have to exist, because the resources used here come from
            // AddFile below.
            m_Factory = qeResource::NewFactory(&params, "file:/nonexistent/qe_script_helpers");
            ASSERT_NE(nullptr, m_Factory);
            // Only these two extensions are registered. The case that asks for 'fontc' relies on
            // that type being unknown and expects result -7, so adding it here would change that
            // case.
            for (const char* ext : { "texturec", "materialc" })
                ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, ext, 0, 0, BlockCreate, 0, BlockDestroy, 0));
            // Static, so the byte outlives SetUp whether or not the factory keeps the pointer.
            static const char bytes[1] = { 0 };
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddFile(m_Factory, "/hero.texturec", 1, bytes));
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddFile(m_Factory, "/hero.materialc", 1, bytes));
            // Each Get takes one reference, which TearDown gives back. The first test relies on
            // the texture's count being exactly 1 afterwards.
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/hero.texturec", &m_Texture));
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/hero.materialc", &m_Material));

            qeScript::ContextParams script_params = {};
            m_Script = qeScript::NewContext(script_params);
            qeScript::InitializeContext(m_Script);
            L = qeScript::GetLuaState(m_Script);
            // Drops whatever the initialization may have left, so the tests start from an empty
            // stack.
            lua_settop(L, 0);
            const struct { const char* m_Name; lua_CFunction m_Function; } functions[] = {
                { "check", Check }, { "raise", Raise }, { "read_constant", ReadConstantFromLua },
                { "read_sampler", ReadSamplerFromLua }, { "attribute", AttributeFromLua }, { "instance", InstanceFromLua },
            };
            // Each round leaves the stack as it was: the closure takes the factory pointer off as
            // its upvalue, and lua_setglobal takes the closure off.
            for (const auto& f : functions)
            {
                lua_pushlightuserdata(L, m_Factory);
                lua_pushcclosure(L, f.m_Function, 1);
                lua_setglobal(L, f.m_Name);
            }
        }

        // Also runs when an ASSERT ends SetUp early, so the handles start at 0 and are tested
        // before use. The script context goes first since its closures refer to the factory, and
        // the resources are released while their factory still exists.
        void TearDown() override
        {
            if (m_Script)
            {
                qeScript::FinalizeContext(m_Script);
                qeScript::DeleteContext(m_Script);
            }
            if (m_Factory)
            {
                qeResource::Release(m_Factory, m_Texture);
                qeResource::Release(m_Factory, m_Material);
                qeResource::DeleteFactory(m_Factory);
            }
        }

        // The error text of a chunk, without the position Lua puts in front.
        std::string Error(const std::string& code)
        {
            std::string error = RunLua(L, code);
            // The first ": " ends the position, and later ones belong to the message. From
            // "chunk:1: A (-3): b" the match is at index 7 and the text from index 9 on is kept,
            // "A (-3): b". An empty string, meaning success, has no match and is returned as it
            // is.
            size_t colon = error.find(": ");
            return colon == std::string::npos ? error : error.substr(colon + 2);
        }

        qeResource::HFactory m_Factory = 0;
        void*                m_Texture = 0;
        void*                m_Material = 0;
        qeScript::HContext   m_Script = 0;
        lua_State*           L = 0;
    };

    // Runs each failure through Lua and compares the whole message, then repeats the raise cases
    // without recorded hash texts, and finally checks the pointer and reference count of a
    // successful lookup.
    TEST_F(ScriptHelpersTest, ResourcesOfATypeAndTheirErrors)
    {
        const unsigned long long hero = (unsigned long long)qeHashString64("/hero.texturec");
        char hero_hex[17];
        // The messages show the hash as 16 hex digits with leading zeros, so the buffer needs 17
        // bytes with the terminator.
        snprintf(hero_hex, sizeof(hero_hex), "%016llx", hero);
        struct Case
        {
            const char* m_Code;
            // A std::string because several expected texts are put together at run time from the
            // computed hash.
            std::string m_Error;   // "" when it runs
        };
        // Results -15 and -3 have wording of their own, while -7 and -1 share the "was not
        // updated" text and differ in the number. Raising with a hash gives the same message as
        // with the string as long as hash texts are recorded.
        const Case cases[] = {
            { "assert(check('/hero.texturec', 'texturec'))", "" },
            { "assert(check('/hero.materialc', 'materialc'))", "" },
            { "check('/hero.texturec', 'materialc')", "Resource /hero.texturec is not of type materialc." },
            { "check('', 'materialc')", "Could not get materialc type resource from zero path hash" },
            { "check('/missing.texturec', 'texturec')", "Could not get texturec type resource: /missing.texturec" },
            { "check('/hero.texturec', 'fontc')", std::string("The resource was not updated (-7): ") + hero_hex + ", /hero.texturec" },
            { "raise(-15, '/hero.texturec')",
              std::string("The resource type does not support this operation (-15): ") + hero_hex + ", /hero.texturec" },
            { "raise(-3, '/hero.texturec')", std::string("The resource was not found (-3): ") + hero_hex + ", /hero.texturec" },
            { "raise(-1, '/hero.texturec')", std::string("The resource was not updated (-1): ") + hero_hex + ", /hero.texturec" },
            { "raise(-1, hash('/hero.texturec'))", std::string("The resource was not updated (-1): ") + hero_hex + ", /hero.texturec" },
            { "instance()", "no instance could be found in the current script environment" },
        };
        for (const Case& c : cases)
            EXPECT_EQ(c.m_Error, Error(c.m_Code)) << c.m_Code;

        // As the release engine runs, recording no hash texts: the path the
        // script gave as a string, else the hash itself, never "<unknown>".
        qeHashEnableReverseHash(false);
        // A path that was not hashed earlier in this test is needed here. '/hero.texturec' was
        // hashed while recording was on, so its text might still be found and the fallback to the
        // hash would not show.
        const unsigned long long gone = (unsigned long long)qeHashString64("/gone.goc");
        char gone_hex[17];
        snprintf(gone_hex, sizeof(gone_hex), "%016llx", gone);
        EXPECT_EQ(std::string("The resource was not updated (-16): ") + gone_hex + ", /gone.goc", Error("raise(-16, '/gone.goc')"));
        EXPECT_EQ(std::string("The resource was not updated (-16): ") + gone_hex + ", " + gone_hex, Error("raise(-16, hash('/gone.goc'))"));
        qeHashEnableReverseHash(true);
        // The resource itself, without a reference of its own.
        lua_getglobal(L, "check");
        // Called through lua_pcall because Error returns just the error text, and here the
        // returned pointer is wanted. The function is already on the stack, and its arguments must
        // follow in call order.
        lua_pushstring(L, "/hero.texturec");
        lua_pushstring(L, "texturec");
        ASSERT_EQ(0, lua_pcall(L, 2, 1, 0));
        EXPECT_EQ(m_Texture, lua_touserdata(L, -1));
        lua_pop(L, 1);
        // The one reference is the one SetUp took with Get, so the lookup added none.
        EXPECT_EQ(1u, qeResource::GetRefCount(m_Factory, m_Texture));
    }

    // Feeds Lua tables to the two readers. Successful chunks assert on what came back, and failing
    // ones must name the attribute, the expected type and the type found.
    TEST_F(ScriptHelpersTest, ConstantAndSamplerTablesIn)
    {
        struct Case
        {
            const char* m_Code;
            std::string m_Error;
        };
        // A matrix adds four vectors, a vector3 gets w = 0, and a plain number n becomes (n, 0, 0,
        // 0). With no 'value' key the array must stay untouched, so the (-1, -1, -1, -1) put in by
        // ReadConstantFromLua comes back. An absent 'type' likewise leaves -1.
        const Case cases[] = {
            // {vector4, matrix4, 1}: the vector, four columns, then (1, 0, 0, 0).
            { "local t, v = read_constant({ type = 9, value = { vmath.vector4(1, 2, 3, 4), vmath.matrix4(), 1 } })\n"
              "assert(t == 9 and #v == 6)\n"
              "assert(v[1] == vmath.vector4(1, 2, 3, 4))\n"
              "assert(v[2] == vmath.vector4(1, 0, 0, 0) and v[5] == vmath.vector4(0, 0, 0, 1))\n"
              "assert(v[6] == vmath.vector4(1, 0, 0, 0))", "" },
            { "local t, v = read_constant({ value = vmath.vector3(1, 2, 3) })\n"
              "assert(t == -1 and #v == 1 and v[1] == vmath.vector4(1, 2, 3, 0))", "" },
            { "local t, v = read_constant({ value = vmath.matrix4() })\n"
              "assert(#v == 4 and v[4] == vmath.vector4(0, 0, 0, 1))", "" },
            { "local t, v = read_constant({ type = 0 })\n"
              "assert(t == 0 and #v == 1 and v[1] == vmath.vector4(-1, -1, -1, -1))", "" },
            { "read_constant({ type = 1, value = { 1, 'two' } })", "Wrong type for table attribute 'value'. Expected number, got string" },
            { "read_constant({ value = true })", "Wrong type for table attribute 'value'. Expected number, got boolean" },
            { "read_constant({ type = 'user' })", "Wrong type for table attribute 'type'. Expected number, got string" },
            { "local u, v, w, min, mag, a = read_sampler({ v_wrap = 2, mag_filter = 1, max_anisotropy = 8 })\n"
              "assert(u == 101 and v == 2 and w == 103 and min == 104 and mag == 1 and a == 8)", "" },
            { "read_sampler({ u_wrap = 1, min_filter = 'linear' })",
              "Wrong type for table attribute 'min_filter'. Expected number, got string" },
        };
        for (const Case& c : cases)
            EXPECT_EQ(c.m_Error, Error(c.m_Code)) << c.m_Code;
    }

    // The values are pushed from C++, stored as Lua globals and then compared in a chunk, so
    // vector and matrix equality is judged by Lua, as a script would see it.
    TEST_F(ScriptHelpersTest, ConstantAndAttributeValuesOut)
    {
        // Attribute values by shape, from the values 1 to 16.
        EXPECT_EQ("", Error("assert(attribute(1) == 1)\n"
                            "assert(attribute(2) == vmath.vector3(1, 2, 0))\n"
                            "assert(attribute(3) == vmath.vector3(1, 2, 3))\n"
                            "assert(attribute(4) == vmath.vector4(1, 2, 3, 4))\n"
                            "local m2 = attribute(5) assert(#m2 == 4 and m2[4] == 4)\n"
                            "local m3 = attribute(6) assert(#m3 == 9 and m3[9] == 9)\n"
                            "assert(attribute(7).c3 == vmath.vector4(13, 14, 15, 16))\n"
                            "assert(attribute(8) == nil)"));

        // A vertex attribute from given bytes, else its defaults.
        const float defaults[2] = { 7, 8 };
        // Different from the defaults, so the result shows which source was read.
        const uint8_t bytes[2] = { 3, 4 };
        VertexAttribute attribute;
        memset((void*)&attribute, 0, sizeof(attribute));
        attribute.m_DataType = VertexAttribute::DATA_TYPE_FLOAT;
        attribute.m_VectorType = VertexAttribute::VECTOR_TYPE_VEC2;
        attribute.m_ElementCount = 2;
        attribute.m_Values = defaults;
        // Null bytes select m_Values. The two floats come out as a vector3 with z = 0, the form a
        // two-component attribute takes in Lua.
        PushVertexAttributeValue(L, attribute, 0, 0);
        lua_setglobal(L, "from_defaults");
        // The type must change with the data: the two bytes are read as one unsigned byte per
        // component and give 3 and 4. m_Values still points to 7 and 8, so this also shows that
        // given bytes come before the defaults.
        attribute.m_DataType = VertexAttribute::DATA_TYPE_UNSIGNED_BYTE;
        PushVertexAttributeValue(L, attribute, bytes, sizeof(bytes));
        lua_setglobal(L, "from_bytes");
        EXPECT_EQ("", Error("assert(from_defaults == vmath.vector3(7, 8, 0))\n"
                            "assert(from_bytes == vmath.vector3(3, 4, 0))"));

        // Constants: one user value is a vector4, several an array; a user
        // matrix is a matrix4 until it holds two; other types have no value.
        const qeVMath::Vector4 values[8] = { { 1, 0, 0, 0 }, { 2, 0, 0, 0 }, { 3, 0, 0, 0 }, { 4, 0, 0, 0 },
                                             { 5, 0, 0, 0 }, { 6, 0, 0, 0 }, { 7, 0, 0, 0 }, { 8, 0, 0, 0 } };
        // The global's name is also hashed as the constant's name. The count is in vectors, so one
        // matrix is 4 and two matrices are 8.
        struct Case
        {
            const char*            m_Global;
            qeRender::ConstantType m_Type;
            uint32_t               m_Count;
        };
        const Case cases[] = {
            { "one", qeRender::CONSTANT_TYPE_USER, 1 },
            { "three", qeRender::CONSTANT_TYPE_USER, 3 },
            { "colors", qeRender::CONSTANT_TYPE_USER_COLOR, 2 },
            { "matrix", qeRender::CONSTANT_TYPE_USER_MATRIX4, 4 },
            { "matrices", qeRender::CONSTANT_TYPE_USER_MATRIX4, 8 },
            { "view", qeRender::CONSTANT_TYPE_VIEWPROJ, 4 },
        };
        for (const Case& c : cases)
        {
            qeRender::HConstant constant = qeRender::NewConstant(qeHashString64(c.m_Global));
            qeRender::SetConstantType(constant, c.m_Type);
            qeRender::SetConstantValues(constant, values, c.m_Count);
            // PushConstant fills the table on top of the stack and does not make one, so an empty
            // table has to be there first.
            lua_newtable(L);
            PushConstant(L, constant);
            lua_setglobal(L, c.m_Global);
            // Deleted before the chunk below reads the tables, so they must hold values of their
            // own and not refer to the constant.
            qeRender::DeleteConstant(constant);
        }
        // Vector n starts with n, which makes positions readable: column c3 of the single matrix
        // is the fourth vector, and column c0 of the second matrix is the fifth.
        EXPECT_EQ("", Error("assert(one.name == hash('one') and one.type == 0 and one.value == vmath.vector4(1, 0, 0, 0))\n"
                            "assert(#three.value == 3 and three.value[3] == vmath.vector4(3, 0, 0, 0))\n"
                            "assert(colors.type == 17 and #colors.value == 2)\n"
                            "assert(matrix.value.c3 == vmath.vector4(4, 0, 0, 0))\n"
                            "assert(#matrices.value == 2 and matrices.value[2].c0 == vmath.vector4(5, 0, 0, 0))\n"
                            "assert(view.type == 1 and view.value == nil)"));

        qeRender::SamplerInfo sampler;
        // Zeroed because just the fields checked below are set, and PushSamplerInfo reads the
        // whole structure. The cast keeps compilers from warning about memset on a class type.
        memset((void*)&sampler, 0, sizeof(sampler));
        sampler.m_NameHash = qeHashString64("tex");
        sampler.m_Type = qeGraphics::TEXTURE_TYPE_2D_ARRAY;
        sampler.m_VWrap = qeGraphics::TEXTURE_WRAP_REPEAT;
        sampler.m_MagFilter = qeGraphics::TEXTURE_FILTER_NEAREST;
        sampler.m_MaxAnisotropy = 4.0f;
        lua_newtable(L);
        PushSamplerInfo(L, sampler);
        lua_setglobal(L, "sampler");
        // The enum values are written into the chunk as numbers, so the checks follow the headers
        // if the values change.
        EXPECT_EQ("", Error("assert(sampler.name == hash('tex') and sampler.max_anisotropy == 4)\n"
                            "assert(sampler.type == " + std::to_string((int)qeGraphics::TEXTURE_TYPE_2D_ARRAY) + ")\n"
                            "assert(sampler.v_wrap == " + std::to_string((int)qeGraphics::TEXTURE_WRAP_REPEAT) + ")\n"
                            "assert(sampler.mag_filter == " + std::to_string((int)qeGraphics::TEXTURE_FILTER_NEAREST) + ")"));
    }

    // Texture info tables read the device: a cube map reports depth 6.
    class ScriptTextureInfoTest : public qeRenderTest::RenderWindowTest
    {
    protected:
        // The test takes its Lua state from m_Script, which the base fixture has to provide.
        bool UseScriptContext() override { return true; }
    };

    TEST_F(ScriptTextureInfoTest, CubeMapsHaveDepthSix)
    {
        // A path hash of 0 means that no path is known, and then info.path must be nil.
        struct Case
        {
            qeGraphics::TextureType m_Type;
            uint16_t                m_Depth;
            uint8_t                 m_Layers;
            uint64_t                m_Path;
            const char*             m_Check;
        };
        // The cube map is created with depth 1 and 6 layers, yet must report depth 6. The 2D
        // texture has the same depth of 1 and must report it unchanged.
        const Case cases[] = {
            { qeGraphics::TEXTURE_TYPE_CUBE_MAP, 1, 6, qeHashString64("/sky.texturec"),
              "assert(info.depth == 6 and info.width == 8 and info.height == 8 and info.path == hash('/sky.texturec'))" },
            { qeGraphics::TEXTURE_TYPE_2D, 1, 1, 0, "assert(info.depth == 1 and info.path == nil)" },
        };
        lua_State* L = qeScript::GetLuaState(m_Script);
        for (const Case& c : cases)
        {
            qeGraphics::TextureCreationParams params;
            params.m_Type = c.m_Type;
            params.m_Width = 8;
            params.m_Height = 8;
            params.m_Depth = c.m_Depth;
            params.m_OriginalWidth = 8;
            params.m_OriginalHeight = 8;
            params.m_LayerCount = c.m_Layers;
            params.m_MipMapCount = 1;
            params.m_UsageHintBits = qeGraphics::TEXTURE_USAGE_FLAG_SAMPLE;
            qeGraphics::HTexture texture = qeGraphics::NewTexture(m_Context, params);
            ASSERT_NE(0u, texture);
            // As with PushConstant, the helper fills a table that the caller has pushed. The
            // global "info" is replaced in each round.
            lua_newtable(L);
            PushTextureInfo(L, m_Context, texture, c.m_Path);
            lua_setglobal(L, "info");
            // Mipmap and page counts are compared with what the graphics functions report for this
            // texture, so the check does not assume what a device makes of the parameters.
            std::string check = std::string(c.m_Check) + "\nassert(info.type == " + std::to_string((int)c.m_Type) +
                                " and info.handle == " + std::to_string((unsigned long long)texture) + ")" +
                                "\nassert(info.flags == " + std::to_string((int)qeGraphics::TEXTURE_USAGE_FLAG_SAMPLE) + ")" +
                                "\nassert(info.mipmaps == " + std::to_string((int)qeGraphics::GetTextureMipmapCount(m_Context, texture)) +
                                " and info.page_count == " + std::to_string((int)qeGraphics::GetTexturePageCount(texture)) + ")";
            EXPECT_EQ("", RunLua(L, check)) << check;
            // The handle must stay valid until the chunk has run, because the expected text is
            // built from queries on it.
            qeGraphics::DeleteTexture(m_Context, texture);
        }
    }
}
