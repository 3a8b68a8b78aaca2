// GUI script ("gui_scriptc") and GUI scene ("guic") resources loaded through
// a resource factory from files encoded from protobuf text while the test
// runs. The resources a scene names are stood in for by types of the test's
// own that only count, except Lua modules, which are the real records the
// script loader reads.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gui_ydf.h>
#include <lua_ydf.h>

#include <qesdk/gamesys/gui_resources.h>
#include <qesdk/gamesys/material.h>
#include <qesdk/gui/gui.h>
#include <qesdk/resource/preloader.h>
#include <qesdk/resource/resource.h>
#include <qesdk/script/script.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/hash.h>
#include <qetest/files.h>
#include <qetest/log_capture.h>
#include <qetest/protoc.h>

#include "gameobject/gameobject_script_private.h"
#include "test_lua_module_type.h"
#include "render/render_material_private.h"

namespace
{
    using namespace qeGameSystem;

    // Matches part of a line, not the whole. An empty part is found in any line, but an empty list
    // still gives false, so Contains(lines, "") asks whether anything was logged at all.
    bool Contains(const std::vector<std::string>& lines, const std::string& part)
    {
        for (const std::string& line : lines)
            if (line.find(part) != std::string::npos)
                return true;
        return false;
    }

    // What the counting types made, by path.
    struct Made
    {
        // Only grows: a path stays listed after its resource is destroyed, in the order the
        // callbacks ran.
        std::vector<std::string> m_Created;
        // Goes up in CountedCreate and down in CountedDestroy, so 0 means that everything created
        // has been destroyed.
        int                      m_Live = 0;
    };

    // One record per resource, allocated in CountedCreate and freed in CountedDestroy. It keeps a
    // pointer to the counters so that the destroy callback can find them from the resource alone.
    struct Counted
    {
        MaterialResource m_Material;   // first: the scene reads a material resource as this record
        Made*            m_Made;
    };

    qeResource::Result CountedCreate(const qeResource::CreateParams* params)
    {
        Made* made = (Made*)params->m_Context;
        // The parentheses zero the record, so the inner material pointer stays null for files
        // other than "local" and the delete in CountedDestroy then does nothing.
        Counted* counted = new Counted();
        counted->m_Made = made;
        // A material file saying "local" is drawn in local vertex space.
        if (params->m_BufferSize == 5 && memcmp(params->m_Buffer, "local", 5) == 0)
        {
            // Owned by the record and deleted in CountedDestroy. The size is compared before the
            // bytes, so the empty fixture files never reach memcmp.
            counted->m_Material.m_Material = new qeRender::Material();
            counted->m_Material.m_Material->m_VertexSpace = 1;
        }
        made->m_Created.push_back(params->m_Filename);
        ++made->m_Live;
        qeResource::DescriptorSetResource(params->m_Resource, counted);
        return qeResource::RESULT_OK;
    }

    qeResource::Result CountedDestroy(const qeResource::DestroyParams* params)
    {
        Counted* counted = (Counted*)qeResource::DescriptorGetResource(params->m_Resource);
        // Has to come before the delete below, because the counter is reached through the record.
        --counted->m_Made->m_Live;
        delete counted->m_Material.m_Material;
        delete counted;
        return qeResource::RESULT_OK;
    }

    // Lua modules: the record the script loader reads, their files' preload
    // order noted. The preloader reads a parent's hinted children newest
    // first: the files come in the reverse of the hint order.
    qeResource::Result ModulePreload(const qeResource::PreloadParams* params)
    {
        ((Made*)params->m_Context)->m_Created.push_back(params->m_Filename);
        // Gives no hints for the module's own requirements; the record itself is made later by
        // LuaModuleCreate.
        return qeResource::RESULT_OK;
    }

    // Each test writes protobuf text through WriteModule or WriteScene, which encode it into a
    // file in m_Dir, and then brings it in through the factory with Load, Preload or Reload. Files
    // can be rewritten between steps, which is how the reload tests work. Whatever Load returns
    // carries a reference that the test must release, because TearDown checks that no resource is
    // left.
    class GuiResourcesTest : public ::testing::Test
    {
    protected:
        // Declared first, so it exists before the other members and is destroyed after them. The
        // factory reads from this directory.
        qeTest::TempDir      m_Dir{"qe_gui_resources"};
        qeScript::HContext   m_ScriptContext = 0;
        qeGui::HContext      m_GuiContext = 0;
        qeResource::HFactory m_Factory = 0;
        // Registered by address as the type context of "gui_scriptc", so it has to live as long as
        // the factory does.
        GuiScriptTypeContext m_ScriptTypeContext = {};
        Made                 m_Made;
        // Kept apart from m_Made so that the module load order can be compared without the counted
        // resources' paths mixed in.
        Made                 m_Modules;

        void SetUp() override
        {
            qeResource::NewFactoryParams params;
            qeResource::SetDefaultFactoryParams(&params);
            // Added to the default flags because the Reload helper needs a factory that supports
            // reloading.
            params.m_Flags |= qeResource::RESOURCE_FACTORY_FLAGS_RELOAD_SUPPORT;
            m_Factory = qeResource::NewFactory(&params, ("file:" + m_Dir.m_Path).c_str());
            ASSERT_NE(nullptr, m_Factory);

            // The script context holds the modules scripts require, through the factory.
            qeScript::ContextParams script_params = {};
            // This ties the order down: the factory must exist before the script context, and the
            // script context before the GUI context that is given it below.
            script_params.m_ResourceFactory = m_Factory;
            m_ScriptContext = qeScript::NewContext(script_params);
            qeScript::InitializeContext(m_ScriptContext);
            qeGui::NewContextParams gui_params;
            qeGui::InitNewContextParams(&gui_params);
            gui_params.m_ScriptContext = m_ScriptContext;
            m_GuiContext = qeGui::NewContext(&gui_params);
            // Filled in before the first load reads it, GUI context first and script context
            // second.
            m_ScriptTypeContext = {m_GuiContext, m_ScriptContext};

            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "gui_scriptc", &m_ScriptTypeContext,
                                                                 GuiScriptResourcePreload, GuiScriptResourceCreate, 0,
                                                                 GuiScriptResourceDestroy, GuiScriptResourceRecreate));
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "guic", m_GuiContext, GuiSceneResourcePreload,
                                                                 GuiSceneResourceCreate, 0, GuiSceneResourceDestroy,
                                                                 GuiSceneResourceRecreate));
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "luac", &m_Modules, ModulePreload,
                                                                 qeGameSystemTest::LuaModuleCreate, 0,
                                                                 qeGameSystemTest::LuaModuleDestroy, 0));
            // These types have no preload or recreate callback: the tests create and destroy them
            // but reload only scenes and scripts.
            for (const char* ext : {"materialc", "fontc", "texturec", "texturesetc", "particlefxc", "bufferc"})
                ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, ext, &m_Made, 0, CountedCreate, 0,
                                                                     CountedDestroy, 0));
            // mkdir makes one level at a time, so the parent directory comes first.
            mkdir((m_Dir / "/builtins").c_str(), 0700);
            mkdir((m_Dir / "/builtins/materials").c_str(), 0700);
            // Empty files are enough, since CountedCreate looks at the content only to recognise
            // "local". The built-in material has to be there because a scene that names no
            // material falls back to that path.
            for (const char* path : {"/builtins/materials/gui.materialc", "/other.materialc", "/a.fontc", "/b.fontc",
                                     "/t.texturec", "/atlas.texturesetc", "/fx.particlefxc", "/data.bufferc",
                                     "/more.texturesetc"})
                qeTest::WriteFile(m_Dir / path, "");
            // Exactly five bytes with no newline; CountedCreate compares the size as well as the
            // text.
            qeTest::WriteFile(m_Dir / "/local.materialc", "local");
        }

        void TearDown() override
        {
            // Reverse order of SetUp: the GUI context goes while the script context passed to it
            // still exists, and the script context goes before the factory through which it holds
            // modules. Only then can the resource count be expected to be 0.
            qeGui::DeleteContext(m_GuiContext, m_ScriptContext);
            qeScript::FinalizeContext(m_ScriptContext);
            qeScript::DeleteContext(m_ScriptContext);
            if (m_Factory)
            {
                EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory)) << "a resource outlived the test";
                qeResource::DeleteFactory(m_Factory);
            }
            EXPECT_EQ(0, m_Made.m_Live);
        }

        void Write(const std::string& path, const char* schema, const char* type, const std::string& text)
        {
            std::string bytes = qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, schema, type, text);
            // No bytes is a failure only when there was text: an empty message properly encodes to
            // nothing, as for the scene with 0 resources in NamedResourceBuckets.
            ASSERT_FALSE(bytes.empty() && !text.empty()) << text;
            qeTest::WriteFile(m_Dir / path, bytes);
        }

        // A Lua module message with the source text and its required modules ("name=path").
        void WriteModule(const std::string& path, const std::string& lua, const std::vector<std::string>& requires = {})
        {
            // Only the Lua source is escaped; paths and names go into the text as they are, so
            // they must not contain quotes or backslashes.
            std::string text = "source { script: \"" + Escape(lua) + "\" filename: \"" + path + "\" }\n";
            for (const std::string& r : requires)
                text += "modules: \"" + r.substr(0, r.find('=')) + "\"\n";
            // The two lists are parallel: the n-th path belongs to the n-th name, so both loops
            // must run in the same order. For example "b=/b.luac" adds "b" to modules and
            // "/b.luac" to resources.
            for (const std::string& r : requires)
                text += "resources: \"" + r.substr(r.find('=') + 1) + "\"\n";
            // GUI scripts are stored as the same message as Lua modules, which is why tests use
            // this helper for ".gui_scriptc" files too.
            Write(path, "lua_ydf.proto", "game_object.lua_module", text);
        }

        void WriteScene(const std::string& path, const std::string& text) { Write(path, "gui_ydf.proto", "gui.scene_desc", text); }

        // Makes Lua source fit inside a quoted protobuf text string, where a raw line break is not
        // allowed. Quotes and backslashes get a backslash in front and a newline becomes the two
        // characters \n; for example say("x") becomes say(\"x\"). Other control characters pass
        // through unchanged.
        static std::string Escape(const std::string& lua)
        {
            std::string out;
            for (char c : lua)
            {
                if (c == '"' || c == '\\')
                    out += '\\';
                if (c == '\n')
                {
                    out += "\\n";
                    // Skips the append below, which would otherwise add the raw newline after its
                    // escaped form.
                    continue;
                }
                out += c;
            }
            return out;
        }

        // T must be the type that the path's extension produces, as the cast is unchecked. EXPECT
        // is used because gtest's ASSERT macros cannot be used in a function that returns a value,
        // so callers check the pointer for null themselves.
        template <typename T>
        T* Load(const char* path, qeResource::Result expected = qeResource::RESULT_OK)
        {
            void* resource = 0;
            EXPECT_EQ(expected, qeResource::Get(m_Factory, path, &resource)) << path;
            return (T*)resource;
        }

        qeResource::Result Reload(const char* path)
        {
            // The path must already be loaded. Tests rewrite the file first and go on using the
            // pointer they got from Load.
            return qeResource::ReloadResource(m_Factory, path, 0);
        }

        // Runs a preloader over `path` to the end; its result.
        qeResource::Result Preload(const char* path)
        {
            qeResource::HPreloader preloader = qeResource::NewPreloader(m_Factory, path);
            qeResource::Result r = qeResource::RESULT_PENDING;
            // The limit keeps a stuck preload from hanging the test; if it is reached,
            // RESULT_PENDING is returned and the caller's comparison with RESULT_OK fails.
            for (int i = 0; i < 10000 && r == qeResource::RESULT_PENDING; ++i)
                r = qeResource::UpdatePreloader(preloader, 0, 0, 10000);
            // Also gives up what the preloader holds, so a test that only preloads has nothing to
            // release.
            qeResource::DeletePreloader(preloader);
            return r;
        }

        // The caller owns the scene and must pass it to DeleteScene before TearDown deletes the
        // GUI context.
        qeGui::HScene NewScene()
        {
            qeGui::NewSceneParams params;
            qeGui::InitNewSceneParams(&params);
            return qeGui::NewScene(m_GuiContext, &params);
        }

        // Evaluates a Lua expression in the state the GUI scripts run in and returns it as text,
        // so an unset global reads "nil" and the number 1 reads "1".
        std::string Global(const char* expression)
        {
            lua_State* L = qeScript::GetLuaState(m_ScriptContext);
            std::string code = std::string("return tostring(") + expression + ")";
            EXPECT_EQ(0, luaL_dostring(L, code.c_str()));
            // Copied before the pop, since Lua guarantees the string only while its value is on
            // the stack. If the chunk failed, the error message is what gets returned and popped.
            std::string out = lua_tostring(L, -1) ? lua_tostring(L, -1) : "";
            lua_pop(L, 1);
            return out;
        }
    };

    TEST_F(GuiResourcesTest, ScriptLoadsRunsWithSelfAndReloadsInPlace)
    {
        WriteModule("/menu.gui_scriptc", "calls = 0\n"
                                         "function init(self) seen = type(self) end\n"
                                         "function update(self, dt) calls = calls + 1 end");
        // Loading runs the file's top level, which sets calls to 0; init and update run later,
        // when the scene calls them.
        qeGui::HScript script = Load<qeGui::Script>("/menu.gui_scriptc");
        ASSERT_NE(nullptr, script);
        qeGui::HScene scene = NewScene();
        qeGui::SetSceneScript(scene, script);
        EXPECT_EQ(qeGui::RESULT_OK, qeGui::InitScene(scene));
        float dt = 0.1f;
        EXPECT_EQ(qeGui::RESULT_OK, qeGui::RunScript(scene, qeGui::SCRIPT_FUNCTION_UPDATE, -2, &dt, 0));
        // Written by init, so this shows both that InitScene ran it and that self is a userdata
        // rather than a table.
        EXPECT_EQ("userdata", Global("seen"));
        EXPECT_EQ("1", Global("calls"));

        // The new source has no "update": the same script stops calling one.
        WriteModule("/menu.gui_scriptc", "function init(self) end");
        EXPECT_EQ(qeResource::RESULT_OK, Reload("/menu.gui_scriptc"));
        EXPECT_FALSE(qeGui::HasScriptFunction(script, qeGui::SCRIPT_FUNCTION_UPDATE));
        EXPECT_EQ(qeGui::RESULT_OK, qeGui::RunScript(scene, qeGui::SCRIPT_FUNCTION_UPDATE, -2, &dt, 0));
        // Still 1 from the first run: the new source neither sets calls again nor has an update to
        // raise it, and running the absent function counts as success.
        EXPECT_EQ("1", Global("calls"));

        // A reload that does not compile keeps the callbacks the script has.
        WriteModule("/menu.gui_scriptc", "function init(self");
        EXPECT_EQ(qeResource::RESULT_FORMAT_ERROR, Reload("/menu.gui_scriptc"));
        EXPECT_TRUE(qeGui::HasScriptFunction(script, qeGui::SCRIPT_FUNCTION_INIT));

        // The scene goes before the script it uses is released.
        qeGui::DeleteScene(scene);
        qeResource::Release(m_Factory, script);
    }

    // Three orders meet here: the hints are b then a, the files are preloaded a then b, and the
    // script's own require calls run b then a, which gives "ba".
    TEST_F(GuiResourcesTest, RequiredModulesAreHintedInOrder)
    {
        WriteModule("/b.luac", "return {name = 'b'}");
        WriteModule("/a.luac", "return {name = 'a'}");
        WriteModule("/menu.gui_scriptc", "local b = require('b') local a = require('a') order = b.name .. a.name",
                    {"b=/b.luac", "a=/a.luac"});
        EXPECT_EQ(qeResource::RESULT_OK, Preload("/menu.gui_scriptc"));
        EXPECT_EQ((std::vector<std::string>{"/a.luac", "/b.luac"}), m_Modules.m_Created);
        // The preloader is already deleted at this point; the global remains because it lives in
        // the script context's Lua state.
        EXPECT_EQ("ba", Global("order"));
    }

    TEST_F(GuiResourcesTest, BrokenScriptsDoNotBecomeResources)
    {
        // Baseline taken before any broken script is loaded; each failed load must bring the count
        // of Lua references back to it.
        int32_t references = qeScript::GetLuaRefCount();
        struct Case { const char* path; std::string bytes; };
        // Compiles, but raises an error while its top level runs, after init has been defined. The
        // next file fails already at compilation, and the one after names a module file that is
        // never written.
        WriteModule("/raises.gui_scriptc", "function init(self) end error('no')");
        WriteModule("/syntax.gui_scriptc", "function init(self");
        WriteModule("/missing.gui_scriptc", "", {"gone=/gone.luac"});
        qeTest::WriteFile(m_Dir / "/garbage.gui_scriptc", std::string("\x0a\xff\xff", 3));
        for (const char* path : {"/raises.gui_scriptc", "/syntax.gui_scriptc", "/missing.gui_scriptc", "/garbage.gui_scriptc"})
        {
            qeTest::LogCapture log;
            EXPECT_EQ(nullptr, Load<qeGui::Script>(path, qeResource::RESULT_FORMAT_ERROR));
            // Checked inside the loop so that a leaked reference is reported with the path that
            // caused it.
            EXPECT_EQ(references, qeScript::GetLuaRefCount()) << path;
        }
        // The raising script had defined init before its error, so "nil" shows that the callback
        // does not stay behind as a global when loading fails.
        EXPECT_EQ("nil", Global("init"));
    }

    TEST_F(GuiResourcesTest, ScriptTypeNeedsBothContexts)
    {
        // Each row supplies one context and leaves the other out; the log has to name the absent
        // one by its key.
        struct Case { bool script; bool gui; const char* log; };
        const Case cases[] = {
            {false, true, "Missing resource context 'gui_scriptc' when registering resource type 'gui_scriptc'"},
            {true, false, "Missing resource context 'guic' when registering resource type 'gui_scriptc'"},
        };
        for (const Case& c : cases)
        {
            qeHashTable<uint64_t, void*> contexts;
            contexts.SetCapacity(3, 3);
            if (c.script)
                contexts.Put(qeHashString64("gui_scriptc"), m_ScriptContext);
            if (c.gui)
                contexts.Put(qeHashString64("guic"), m_GuiContext);
            qeResource::TypeRegisterContext context = {m_Factory, &contexts};
            qeTest::LogCapture log;
            // The type handle is 0 because registration is expected to be refused over the missing
            // context, before a type is needed.
            EXPECT_EQ(qeResource::RESULT_INVAL, GuiScriptResourceTypeRegister(&context, 0));
            EXPECT_TRUE(Contains(log.Take(), std::string("ERROR:GAMESYS: ") + c.log)) << c.log;
        }
    }

    TEST_F(GuiResourcesTest, SceneAcquiresWhatItNames)
    {
        WriteModule("/menu.gui_scriptc", "function init(self) end");
        WriteScene("/plain.guic", "nodes { size_mode: SIZE_MODE_AUTO }");
        WriteScene("/full.guic", R"(
            script: "/menu.gui_scriptc"
            material: "/other.materialc"
            fonts { name: "big" font: "/a.fontc" }
            textures { name: "tex" texture: "/t.texturec" }
            textures { name: "atlas" texture: "/atlas.texturesetc" }
            particlefxs { name: "fx" particlefx: "/fx.particlefxc" }
            materials { name: "m" material: "/builtins/materials/gui.materialc" }
            resources { name: "r1" path: "/data.bufferc" }
            resources { name: "r2" path: "/more.texturesetc" }
            nodes { size_mode: SIZE_MODE_AUTO size { x: 0 y: 5 } }
            nodes { size_mode: SIZE_MODE_MANUAL }
            layouts { name: "wide" nodes { size_mode: SIZE_MODE_AUTO } })");

        // Defaults: no script, the built-in material, auto-size sides of 0 become 1.
        GuiSceneResource* plain = Load<GuiSceneResource>("/plain.guic");
        ASSERT_NE(nullptr, plain);
        EXPECT_EQ(nullptr, plain->m_Content->m_Script);
        EXPECT_STREQ("", plain->m_Content->m_ScriptPath);
        EXPECT_STREQ("/builtins/materials/gui.materialc", plain->m_Content->m_SceneDesc->m_Material);
        // With no named resources the table still has one bucket.
        EXPECT_EQ(1u, plain->m_Content->m_ResourceByName.m_HashTableSize);
        EXPECT_EQ(1.0f, plain->m_Content->m_SceneDesc->m_Nodes[0].m_Size.m_X);
        EXPECT_EQ(1.0f, plain->m_Content->m_SceneDesc->m_Nodes[0].m_Size.m_Y);
        EXPECT_EQ(m_GuiContext, plain->m_Content->m_GuiContext);

        GuiSceneResource* full = Load<GuiSceneResource>("/full.guic");
        ASSERT_NE(nullptr, full);
        EXPECT_NE(nullptr, full->m_Content->m_Script);
        EXPECT_STREQ("/menu.gui_scriptc", full->m_Content->m_ScriptPath);
        ASSERT_EQ(2u, full->m_Content->m_GuiTextures.Size());
        // The file extension decides: "/t.texturec" is a plain texture, "/atlas.texturesetc" a
        // texture set.
        EXPECT_FALSE(full->m_Content->m_GuiTextures[0].m_IsTextureSet);
        EXPECT_TRUE(full->m_Content->m_GuiTextures[1].m_IsTextureSet);
        ASSERT_EQ(1u, full->m_Content->m_FontResources.Size());
        EXPECT_EQ(qeHashString64("/a.fontc"), full->m_Content->m_FontPaths[0]);
        EXPECT_EQ(1u, full->m_Content->m_ParticlefxResources.Size());
        EXPECT_EQ(1u, full->m_Content->m_MaterialResources.Size());
        ASSERT_NE(nullptr, full->m_Content->m_ResourceByName.Get(qeHashString64("r2")));
        // The stored extension hash includes the dot, so it is made from ".texturesetc" and not
        // "texturesetc".
        EXPECT_EQ(qeHashString64(".texturesetc"), *full->m_Content->m_ResourceExtensionByName.Get(qeHashString64("r2")));
        EXPECT_EQ(qeHashString64(".bufferc"), *full->m_Content->m_ResourceExtensionByName.Get(qeHashString64("r1")));
        const qeGuiYDF::SceneDesc* desc = full->m_Content->m_SceneDesc;
        // Each side is treated on its own: the automatic node's size 0 by 5 becomes 1 by 5. The
        // manual node keeps its 0, and nodes inside a layout get the same default as the scene's
        // own.
        EXPECT_EQ(1.0f, desc->m_Nodes[0].m_Size.m_X);
        EXPECT_EQ(5.0f, desc->m_Nodes[0].m_Size.m_Y);
        EXPECT_EQ(0.0f, desc->m_Nodes[1].m_Size.m_X);
        EXPECT_EQ(1.0f, desc->m_Layouts[0].m_Nodes[0].m_Size.m_X);

        qeResource::Release(m_Factory, full);
        qeResource::Release(m_Factory, plain);
    }

    TEST_F(GuiResourcesTest, NamedResourceBuckets)
    {
        struct Case { uint32_t count; uint32_t buckets; };
        // The rows fit one bucket for every three full names, with a minimum of one: 2 / 3 gives 0
        // and is raised to 1, 7 / 3 gives 2, and 9 / 3 gives 3.
        const Case cases[] = {{0, 1}, {2, 1}, {7, 2}, {9, 3}};
        for (const Case& c : cases)
        {
            std::string text;
            // Names differ while the path stays the same, so the table gets one entry per name
            // although a single file serves them all.
            for (uint32_t i = 0; i < c.count; ++i)
                text += "resources { name: \"n" + std::to_string(i) + "\" path: \"/data.bufferc\" }\n";
            std::string path = "/scene" + std::to_string(c.count) + ".guic";
            WriteScene(path, text);
            GuiSceneResource* scene = Load<GuiSceneResource>(path.c_str());
            ASSERT_NE(nullptr, scene);
            EXPECT_EQ(c.buckets, scene->m_Content->m_ResourceByName.m_HashTableSize) << c.count;
            EXPECT_EQ(c.count, scene->m_Content->m_ResourceByName.Size());
            qeResource::Release(m_Factory, scene);
        }
    }

    TEST_F(GuiResourcesTest, ReloadSwapsOnlyWhenEverythingLoads)
    {
        WriteScene("/hud.guic", "fonts { name: \"f\" font: \"/a.fontc\" } nodes { size_mode: SIZE_MODE_AUTO }");
        GuiSceneResource* scene = Load<GuiSceneResource>("/hud.guic");
        ASSERT_NE(nullptr, scene);
        // The scene holds the only reference, so the 0 expected after the font is replaced means
        // that the reload let go of it.
        EXPECT_EQ(1u, qeResource::GetRefCountByHash(m_Factory, qeHashString64("/a.fontc")));

        // A missing font fails the reload; the old fonts stay.
        WriteScene("/hud.guic", "fonts { name: \"f\" font: \"/missing.fontc\" }");
        {
            qeTest::LogCapture log;
            EXPECT_NE(qeResource::RESULT_OK, Reload("/hud.guic"));
        }
        // The same GuiSceneResource is read after the failed reload, so its content must still be
        // the old one.
        EXPECT_EQ(qeHashString64("/a.fontc"), scene->m_Content->m_FontPaths[0]);

        // Renaming the font releases the old one; auto-size defaults are a preload matter.
        WriteScene("/hud.guic", "fonts { name: \"f\" font: \"/b.fontc\" } nodes { size_mode: SIZE_MODE_AUTO }");
        EXPECT_EQ(qeResource::RESULT_OK, Reload("/hud.guic"));
        ASSERT_EQ(1u, scene->m_Content->m_FontPaths.Size());
        EXPECT_EQ(qeHashString64("/b.fontc"), scene->m_Content->m_FontPaths[0]);
        EXPECT_EQ(0u, qeResource::GetRefCountByHash(m_Factory, qeHashString64("/a.fontc")));
        EXPECT_EQ(0.0f, scene->m_Content->m_SceneDesc->m_Nodes[0].m_Size.m_X);
        qeResource::Release(m_Factory, scene);
    }

    TEST_F(GuiResourcesTest, BadScenesLeaveNothingAcquired)
    {
        // Fails only after its material has loaded, since the vertex space is known from the
        // loaded record; the font gives the scene a second resource that has to be given back.
        WriteScene("/local.guic", "material: \"/local.materialc\" fonts { name: \"f\" font: \"/a.fontc\" }");
        // The font exists and the texture does not, so the load fails with a font possibly already
        // held.
        WriteScene("/missing.guic", "fonts { name: \"f\" font: \"/a.fontc\" } textures { name: \"t\" texture: \"/gone.texturec\" }");
        WriteScene("/no_script.guic", "script: \"/gone.gui_scriptc\"");
        qeTest::WriteFile(m_Dir / "/garbage.guic", std::string("\x0a\xff\xff\x01", 4));
        struct Case { const char* path; qeResource::Result result; const char* log; };
        // An empty log text accepts any message but still requires at least one logged line,
        // because Contains finds nothing in an empty list.
        const Case cases[] = {
            {"/local.guic", qeResource::RESULT_NOT_SUPPORTED,
             "ERROR:GAMESYS: Failed to create Gui component. This component only supports materials with the Vertex Space "
             "property set to 'vertex-space-world'"},
            {"/missing.guic", qeResource::RESULT_RESOURCE_NOT_FOUND, ""},
            {"/no_script.guic", qeResource::RESULT_RESOURCE_NOT_FOUND, ""},
            {"/garbage.guic", qeResource::RESULT_FORMAT_ERROR, "Failed to load the GUI scene"},
        };
        for (const Case& c : cases)
        {
            qeTest::LogCapture log;
            EXPECT_EQ(nullptr, Load<GuiSceneResource>(c.path, c.result));
            EXPECT_TRUE(Contains(log.Take(), c.log)) << c.path;
            // Checked after each case rather than only in TearDown, so a resource left alive is
            // reported with the scene that acquired it.
            EXPECT_EQ(0, m_Made.m_Live) << c.path;
        }
    }
}
