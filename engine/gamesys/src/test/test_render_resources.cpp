// Render resources over a render context with a real script context: render
// scripts ("render_scriptc"), render prototypes ("renderc") with their named
// render resources, display profiles ("display_profilesc"), and camera
// components whose "set_view_projection" reaches the render script.
#include "../../../render/src/test/test_render.h"
#include "test_camera_world.h"

#include <deque>

#include <lua_ydf.h>
#include <render_ydf.h>

#include <qesdk/gameobject/gameobject_update.h>
#include <qesdk/gamesys/camera.h>
#include <qesdk/gamesys/display_profiles.h>
#include <qesdk/gamesys/material.h>
#include <qesdk/gamesys/render_prototype.h>
#include <qesdk/render/render_script.h>
#include <qesdk/script/script.h>
#include <qesdk/script/script_hash.h>
#include <qesdk/ydf/ydf.h>

#include <qetest/log_capture.h>

namespace qeGameObjectTest
{
    using namespace qeGameSystem;

    // Stand-ins of the material and texture types: records with a
    // recognisable value, so that the prototype's lookups can be checked.
    static int g_FakeMaterial;
    // Ignores the file's bytes and makes a zeroed record whose material handle is the address of
    // g_FakeMaterial. The handle is there to be compared, not rendered with: no material lies
    // behind it.
    static qeResource::Result FakeMaterialCreate(const qeResource::CreateParams* params)
    {
        MaterialResource* resource = (MaterialResource*) calloc(1, sizeof(MaterialResource));
        resource->m_Material = (qeRender::HMaterial) &g_FakeMaterial;
        params->m_Resource->m_Resource = resource;
        return qeResource::RESULT_OK;
    }
    // Serves both fake types. Their creates use calloc and take no references to other resources,
    // so free is all that is needed.
    static qeResource::Result FakeFree(const qeResource::DestroyParams* params)
    {
        free(params->m_Resource->m_Resource);
        return qeResource::RESULT_OK;
    }
    // Sixteen zero bytes with no texture behind them. The type exists so that a texture loads
    // without trouble and a prototype naming it is refused for its extension, not for a failed
    // load.
    static qeResource::Result FakeTextureCreate(const qeResource::CreateParams* params)
    {
        params->m_Resource->m_Resource = calloc(1, 16);
        return qeResource::RESULT_OK;
    }

    // What the render script's on_message and on_reload reported.
    struct Received
    {
        uint64_t m_MessageId;
        uint64_t m_Id;          // the message's "id" field (0 when absent)
        double   m_ViewZ;       // the view's translation z
    };
    // The Lua functions below are plain C callbacks with no way to reach the fixture, so what they
    // report goes into globals, which SetUp clears for each test.
    static std::vector<Received> g_Received;
    static int g_Reloads;

    // Bound in Lua as test_record(message_id, id, view_z). ToHash gives null for an argument that
    // is no hash, such as a nil message.id, and the field then keeps the 0 from the initialiser.
    // It returns 0 because it pushes no Lua results.
    static int TestRecord(lua_State* L)
    {
        Received r = {};
        if (qeHash64* id = qeScript::ToHash(L, 1))
            r.m_MessageId = *id;
        if (qeHash64* id = qeScript::ToHash(L, 2))
            r.m_Id = *id;
        r.m_ViewZ = lua_tonumber(L, 3);
        g_Received.push_back(r);
        return 0;
    }

    static int TestReloaded(lua_State*)
    {
        ++g_Reloads;
        return 0;
    }

    // on_message hands test_record the message's id and m23 of its view matrix. The "and ... or 0"
    // chain gives 0 for a message without a view; a real 0 also comes through unchanged, because 0
    // counts as true in Lua. init must run before update, which adds to self.frames.
    static const char* RENDER_SCRIPT =
        "function init(self) self.frames = 0 end\n"
        "function update(self, dt) self.frames = self.frames + 1 end\n"
        "function on_message(self, message_id, message, sender)\n"
        "    test_record(message_id, message.id, message.view and message.view.m23 or 0)\n"
        "end\n";
    // Has on_reload but no update, the opposite of RENDER_SCRIPT, so after swapping one for the
    // other the set of functions tells which source is in force.
    static const char* RELOADED_SCRIPT =
        "function init(self) end\n"
        "function on_message(self, message_id, message, sender) end\n"
        "function on_reload(self) test_reloaded() end\n";

    // Builds a script context, a render context over a fake graphics device, and a factory whose
    // render types all work on that render context, then a collection with camera components. Most
    // test files live in memory: AddFile registers them and Replace feeds new bytes to a loaded
    // resource to run its reload. Each layer uses the ones made before it, so the order in SetUp
    // matters and TearDown has to undo it from the top.
    class RenderResourcesTest : public GameObjectTest
    {
    protected:
        qeGraphics::Context      m_Graphics;
        qeScript::HContext       m_Script = 0;
        qeRender::HRenderContext m_Render = 0;
        qeResource::HFactory     m_Factory = 0;
        // Passed by address to NewCameraFactory, so it is a member and stays alive until after the
        // factory is deleted in TearDown.
        PrototypeTypeContext     m_PrototypeContext;
        HCollection              m_Collection = 0;
        // Adding to the end of a deque leaves references to earlier elements valid, which the
        // reference returned by AddFile depends on. Entries must not be removed while the factory
        // lives.
        std::deque<std::vector<uint8_t>> m_Files;   // in-memory files are not copied by the factory

        void SetUp() override
        {
            GameObjectTest::SetUp();
            // These are globals and would otherwise carry over what an earlier test in the same
            // process recorded.
            g_Received.clear();
            g_Reloads = 0;
            qeScript::ContextParams script_params = {};
            m_Script = qeScript::NewContext(script_params);
            qeScript::InitializeContext(m_Script);
            lua_State* L = qeScript::GetLuaState(m_Script);
            // Scripts find these functions by name in the globals of this Lua state when they call
            // them, so they must be registered before a script that uses them runs.
            lua_register(L, "test_record", TestRecord);
            lua_register(L, "test_reloaded", TestReloaded);

            qeRenderTest::InstallFakeDevice(qeGraphics::ADAPTER_FAMILY_OPENGL, qeRenderTest::FillWindowlessFakeTable);
            // A fatal assertion inside InstallFakeDevice only returns from that helper, so SetUp
            // has to check for it and stop. TearDown still runs after that, with the later members
            // null.
            if (HasFatalFailure())
                return;
            m_Graphics.m_Width = 960;
            m_Graphics.m_Height = 640;
            qeRender::RenderContextParams render_params;
            // Render scripts run in this script context, so it must be made first and deleted
            // after the render context.
            render_params.m_ScriptContext = m_Script;
            render_params.m_MaxDrawCalls = 16;
            render_params.m_MaxCharacters = 8192;
            render_params.m_MaxBatches = 128;
            m_Render = qeRender::NewRenderContext(&m_Graphics, render_params);
            ASSERT_NE(nullptr, m_Render);

            m_Factory = NewCameraFactory("file:" QE_GAMESYS_FIXTURE_DIR, &m_PrototypeContext, m_Register);
            ASSERT_TRUE(m_Factory != 0);
            // m_Render is the context pointer that the type's callbacks receive. It must exist
            // before the types are added and stay valid until the factory has destroyed its last
            // render resource.
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "render_scriptc", m_Render, 0, ResRenderScriptCreate, 0,
                                                                 ResRenderScriptDestroy, ResRenderScriptRecreate));
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "renderc", m_Render, 0, ResRenderPrototypeCreate, 0,
                                                                 ResRenderPrototypeDestroy, ResRenderPrototypeRecreate));
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "display_profilesc", m_Render, 0, ResDisplayProfilesCreate,
                                                                 0, ResDisplayProfilesDestroy, ResDisplayProfilesRecreate));
            // The fakes are registered under the real extensions, which is how a prototype's
            // render resources find them. The last argument is 0: they have no recreate, and no
            // test reloads a material or texture.
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "materialc", m_Render, 0, FakeMaterialCreate, 0, FakeFree, 0));
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "texturec", 0, 0, FakeTextureCreate, 0, FakeFree, 0));

            ASSERT_EQ(RESULT_OK, RegisterCameraComponent(m_Register, m_Factory, m_Render));
            // Cameras and render scripts are given the same render context; that is the link by
            // which a camera's message can arrive in a script.
            m_Collection = NewCollection("main", m_Factory, m_Register, 1000, 0, 0);
            ASSERT_NE(0u, m_Collection);

            AddScript("/render/main.render_scriptc", RENDER_SCRIPT);
            AddScript("/render/reloaded.render_scriptc", RELOADED_SCRIPT);
            // This file decodes as a Lua module and fails only when its source is compiled,
            // whereas the garbage file below already fails to decode. The two take different error
            // paths.
            AddScript("/render/broken.render_scriptc", "function update(self) this is not lua end");
            AddFile("/render/garbage.render_scriptc", "\xff\xff\xff\xff");
            AddFile("/render/garbage.renderc", "\x0a\xff\xff");
            AddFile("/render/garbage.display_profilesc", "\x0a\x05\x0a\x03");
            // The fake creates never read these bytes; the files only have to exist under these
            // names. "/render/missing.materialc" is named by a test but deliberately not added.
            AddFile("/render/main.materialc", "m");
            AddFile("/render/other.materialc", "m");
            AddFile("/render/tex.texturec", "t");
        }

        // Each step is guarded because SetUp can stop halfway, and TearDown runs even then.
        void TearDown() override
        {
            // The collection goes before the factory because its instances hold resources that the
            // factory loaded.
            if (m_Collection)
                DeleteCollection(m_Collection);
            // The factory goes first: render resources need the render and
            // script contexts to be torn down.
            if (m_Factory)
                qeResource::DeleteFactory(m_Factory);
            // The render context needs the script context to delete itself, so the script context
            // is finalized only afterwards.
            if (m_Render)
                qeRender::DeleteRenderContext(m_Render, m_Script);
            if (m_Script)
            {
                qeScript::FinalizeContext(m_Script);
                qeScript::DeleteContext(m_Script);
            }
            // The fake device was installed in a registry shared by the whole process; resetting
            // it keeps the device out of later tests.
            qeGraphics::ResetAdapterRegistryForTesting();
            GameObjectTest::TearDown();
        }

        // Stores the bytes in m_Files, registers that stored buffer with the factory and returns
        // it. Tests that only need bytes for Replace use a throwaway path such as "/x1". A plain
        // string literal is cut at its first zero byte on conversion to std::string, so data
        // containing zeros must come as a string with an explicit length.
        const std::vector<uint8_t>& AddFile(const char* path, const std::string& bytes)
        {
            m_Files.emplace_back(bytes.begin(), bytes.end());
            EXPECT_EQ(qeResource::RESULT_OK, qeResource::AddFile(m_Factory, path, (uint32_t) m_Files.back().size(), m_Files.back().data()));
            return m_Files.back();
        }

        // Serialises a message to a string that owns its bytes, so the locals a message points
        // into need to live only until this returns. The length is passed explicitly because
        // encoded data may contain zero bytes.
        template <typename T>
        std::string Encode(const T& message)
        {
            qeArray<uint8_t> bytes;
            EXPECT_EQ(qeYDF::RESULT_OK, qeYDF::SaveMessageToArray(&message, bytes));
            return std::string((const char*) bytes.Begin(), bytes.Size());
        }

        // Wraps Lua source in an encoded LuaModule, the form a render script file has. The module
        // only points at `source`; the cast drops const because the field is not const, and
        // encoding merely reads it. The count leaves out the terminator.
        std::string ScriptBytes(const char* name, const char* source)
        {
            qeGameObjectYDF::LuaModule module;
            // The members not set below must be zero: a pointer or count left with stack garbage
            // would be followed by the encoder.
            memset((void*) &module, 0, sizeof(module));
            module.m_Source.m_Script.m_Data = (uint8_t*) source;
            module.m_Source.m_Script.m_Count = (uint32_t) strlen(source);
            module.m_Source.m_Filename = name;
            return Encode(module);
        }

        void AddScript(const char* path, const char* source)
        {
            AddFile(path, ScriptBytes(path, source));
        }

        // A render prototype of a script and (name, path) render resources.
        std::string PrototypeBytes(const char* script, const std::vector<std::pair<const char*, const char*>>& resources)
        {
            std::vector<qeRenderYDF::RenderResourceDesc> entries;
            for (auto& r : resources)
                entries.push_back({r.first, r.second});
            qeRenderYDF::RenderPrototypeDesc desc;
            memset((void*) &desc, 0, sizeof(desc));
            desc.m_Script = script;
            // The pointer is taken only after the loop, since a growing vector moves its elements.
            // `entries` must then stay untouched until Encode has returned.
            desc.m_RenderResources.m_Elements = entries.data();
            desc.m_RenderResources.m_Count = (uint32_t) entries.size();
            return Encode(desc);
        }

        // Encodes one profile with a single width and height qualifier, plus the layout flag. A
        // null name means no profile at all: ProfilesBytes(0, 0, 0, true) gives a count of 0 with
        // the flag still set.
        std::string ProfilesBytes(const char* name, uint32_t width, uint32_t height, bool auto_layout)
        {
            qeRenderYDF::DisplayProfileQualifier qualifier;
            memset((void*) &qualifier, 0, sizeof(qualifier));
            qualifier.m_Width = width;
            qualifier.m_Height = height;
            qeRenderYDF::DisplayProfile profile;
            memset((void*) &profile, 0, sizeof(profile));
            profile.m_Name = name;
            profile.m_Qualifiers.m_Elements = &qualifier;
            profile.m_Qualifiers.m_Count = 1;
            qeRenderYDF::DisplayProfiles profiles;
            memset((void*) &profiles, 0, sizeof(profiles));
            profiles.m_Profiles.m_Elements = &profile;
            profiles.m_Profiles.m_Count = name ? 1 : 0;
            profiles.m_AutoLayoutSelection = auto_layout;
            return Encode(profiles);
        }

        // Gives a resource that is already loaded new content, found by the hash of its path, and
        // returns the outcome of its type's recreate. The file registered under that path is not
        // changed.
        qeResource::Result Replace(const char* path, const std::vector<uint8_t>& bytes)
        {
            return qeResource::SetResource(m_Factory, qeHashString64(path), bytes.data(), (uint32_t) bytes.size());
        }

        // Gives 0 once a path's resource is no longer loaded, which is how the tests see that a
        // failed load or reload left no reference.
        uint32_t Refs(const char* path) { return qeResource::GetRefCountByHash(m_Factory, qeHashString64(path)); }

        // Asks the script instance rather than the prototype's own list, so it sees the names a
        // script would see. `value` starts at 0, so an unknown name does not hand out an
        // uninitialised number. Callers that only want the type can leave out out_value.
        qeRender::RenderResourceType Lookup(RenderPrototype* prototype, const char* name, uint64_t* out_value = 0)
        {
            uint64_t value = 0;
            qeRender::RenderResourceType type =
                qeRender::GetRenderScriptInstanceRenderResource(prototype->m_Instance, qeHashString64(name), &value);
            if (out_value)
                *out_value = value;
            return type;
        }
    };

    // The `script` pointer from the first Get is used throughout, also after the reloads, so the
    // test depends on a reload changing the script object in place instead of making a new one.
    TEST_F(RenderResourcesTest, RenderScriptsLoadReloadAndRefuseBrokenSources)
    {
        qeTest::LogCapture log;
        void* script = 0;
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/render/main.render_scriptc", &script));
        EXPECT_TRUE(qeRender::HasRenderScriptFunction((qeRender::HRenderScript) script, qeRender::RENDER_SCRIPT_FUNCTION_ON_MESSAGE));

        // Syntax errors and undecodable files fail with a format error; nothing stays loaded.
        void* broken = 0;
        EXPECT_EQ(qeResource::RESULT_FORMAT_ERROR, qeResource::Get(m_Factory, "/render/broken.render_scriptc", &broken));
        EXPECT_EQ(qeResource::RESULT_FORMAT_ERROR, qeResource::Get(m_Factory, "/render/garbage.render_scriptc", &broken));
        // Both failed Gets were given the same pointer, so it is still null only if neither of
        // them wrote to it.
        EXPECT_EQ(nullptr, broken);
        EXPECT_EQ(0u, Refs("/render/broken.render_scriptc"));
        EXPECT_TRUE(log.Contains("Failed to load the render script /render/garbage.render_scriptc."));

        // A reload with a syntax error keeps the functions; a good one replaces them in place.
        EXPECT_EQ(qeResource::RESULT_FORMAT_ERROR, Replace("/render/main.render_scriptc",
                                                           AddFile("/x1", ScriptBytes("/main", "function on_message(self) syntax error"))));
        EXPECT_TRUE(qeRender::HasRenderScriptFunction((qeRender::HRenderScript) script, qeRender::RENDER_SCRIPT_FUNCTION_ON_MESSAGE));
        EXPECT_EQ(qeResource::RESULT_OK, Replace("/render/main.render_scriptc", AddFile("/x2", ScriptBytes("/main", RELOADED_SCRIPT))));
        EXPECT_TRUE(qeRender::HasRenderScriptFunction((qeRender::HRenderScript) script, qeRender::RENDER_SCRIPT_FUNCTION_ON_RELOAD));
        // RELOADED_SCRIPT has no update, so one left over from the old source would show here.
        EXPECT_FALSE(qeRender::HasRenderScriptFunction((qeRender::HRenderScript) script, qeRender::RENDER_SCRIPT_FUNCTION_UPDATE));
        qeResource::Release(m_Factory, script);
    }

    // Goes from a prototype without render resources to one with a material, then reloads the
    // second with a good list and with four bad ones. Reference counts are checked at each stage,
    // because the prototype holds its script and every listed resource.
    TEST_F(RenderResourcesTest, PrototypeHoldsItsInstanceAndNamedRenderResources)
    {
        qeTest::LogCapture log;
        AddFile("/render/empty.renderc", PrototypeBytes("/render/main.render_scriptc", {}));
        AddFile("/render/main.renderc", PrototypeBytes("/render/main.render_scriptc", {{"main", "/render/main.materialc"}}));

        void* empty = 0;
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/render/empty.renderc", &empty));
        RenderPrototype* prototype = (RenderPrototype*) empty;
        ASSERT_NE(nullptr, prototype->m_Instance);
        EXPECT_EQ(qeHashString64("/render/main.render_scriptc"), prototype->m_ScriptPathHash);
        EXPECT_EQ(0u, prototype->m_RenderResources.Size());
        EXPECT_EQ(qeRender::RENDER_RESOURCE_TYPE_INVALID, Lookup(prototype, "main"));
        qeResource::Release(m_Factory, empty);

        void* loaded = 0;
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/render/main.renderc", &loaded));
        prototype = (RenderPrototype*) loaded;
        uint64_t value = 0;
        EXPECT_EQ(qeRender::RENDER_RESOURCE_TYPE_MATERIAL, Lookup(prototype, "main", &value));
        // The instance is given the material handle inside the MaterialResource, not the address
        // of the resource record.
        EXPECT_EQ((uint64_t) (uintptr_t) &g_FakeMaterial, value);
        EXPECT_EQ(1u, Refs("/render/main.materialc"));
        // Kept so that later checks can tell whether a reload made a new instance. This one has
        // been initialised, and a replacement would lose the script's state.
        qeRender::HRenderScriptInstance instance = prototype->m_Instance;
        EXPECT_EQ(qeRender::RENDER_SCRIPT_RESULT_OK, qeRender::InitRenderScriptInstance(instance));

        // A new list of render resources: the old name is gone, the instance stays.
        EXPECT_EQ(qeResource::RESULT_OK,
                  Replace("/render/main.renderc", AddFile("/p1", PrototypeBytes("/render/main.render_scriptc",
                                                                                 {{"other", "/render/other.materialc"}}))));
        EXPECT_EQ(instance, prototype->m_Instance);
        EXPECT_EQ(qeRender::RENDER_RESOURCE_TYPE_INVALID, Lookup(prototype, "main"));
        EXPECT_EQ(qeRender::RENDER_RESOURCE_TYPE_MATERIAL, Lookup(prototype, "other"));
        // The swap must release the old material and hold the new one exactly once.
        EXPECT_EQ(0u, Refs("/render/main.materialc"));
        EXPECT_EQ(1u, Refs("/render/other.materialc"));

        // Failed reloads keep the instance on its old script and resources,
        // and leave no reference behind.
        struct Case { std::string m_Bytes; qeResource::Result m_Result; };
        // Each row fails at a different point: a texture is refused after a material that loads; a
        // material is missing beside a different script that loads; the script does not compile;
        // the prototype itself does not decode. The first two matter most, because resources
        // already acquired for the new version have to be given back.
        const Case failures[] = {
            {PrototypeBytes("/render/main.render_scriptc", {{"a", "/render/main.materialc"}, {"t", "/render/tex.texturec"}}),
             qeResource::RESULT_NOT_SUPPORTED},
            {PrototypeBytes("/render/reloaded.render_scriptc", {{"a", "/render/missing.materialc"}}), qeResource::RESULT_RESOURCE_NOT_FOUND},
            {PrototypeBytes("/render/broken.render_scriptc", {}), qeResource::RESULT_FORMAT_ERROR},
            {std::string("\x0a\xff\xff", 3), qeResource::RESULT_FORMAT_ERROR},
        };
        for (const Case& c : failures)
        {
            // `c` must stay a reference into `failures`, because subtracting the array's start
            // from its address gives the row's index. Row 0 is stored as "/p2" and row 3 as "/p5";
            // "/p1" was used above.
            EXPECT_EQ(c.m_Result, Replace("/render/main.renderc", AddFile(("/p" + std::to_string(&c - failures + 2)).c_str(), c.m_Bytes)));
            EXPECT_EQ(qeRender::RENDER_RESOURCE_TYPE_MATERIAL, Lookup(prototype, "other"));
            EXPECT_EQ(qeRender::RENDER_RESOURCE_TYPE_INVALID, Lookup(prototype, "a"));
            // The prototype and the instance each keep track of the script, and after a failure
            // the two must still agree.
            EXPECT_EQ(prototype->m_Script, qeRender::GetRenderScriptInstanceRenderScript(instance));
            EXPECT_EQ(0u, Refs("/render/main.materialc"));
            EXPECT_EQ(0u, Refs("/render/tex.texturec"));
            EXPECT_EQ(0u, Refs("/render/reloaded.render_scriptc"));
            // Exactly one: 2 would mean that a failed reload naming this script again kept its
            // extra reference, 0 that the prototype lost the script it still runs.
            EXPECT_EQ(1u, Refs("/render/main.render_scriptc"));
        }
        EXPECT_TRUE(log.Contains("Resource extension 'texturec' not supported."));
        // One Release of the prototype has to let go of its script and its remaining material,
        // which the two checks below confirm.
        qeResource::Release(m_Factory, loaded);
        EXPECT_EQ(0u, Refs("/render/other.materialc"));
        EXPECT_EQ(0u, Refs("/render/main.render_scriptc"));
    }

    // Here the failures happen at creation, where there is no earlier version to fall back on, so
    // everything acquired on the way has to be released.
    TEST_F(RenderResourcesTest, PrototypeCreationFailuresReleaseEverything)
    {
        qeTest::LogCapture log;
        // The material is listed before the texture, so a loadable resource comes ahead of the one
        // that is refused and must be released again.
        AddFile("/render/texture.renderc", PrototypeBytes("/render/main.render_scriptc",
                                                          {{"m", "/render/main.materialc"}, {"t", "/render/tex.texturec"}}));
        AddFile("/render/noscript.renderc", PrototypeBytes("/render/missing.render_scriptc", {}));
        void* prototype = 0;
        EXPECT_EQ(qeResource::RESULT_NOT_SUPPORTED, qeResource::Get(m_Factory, "/render/texture.renderc", &prototype));
        EXPECT_TRUE(log.Contains("Resource extension 'texturec' not supported."));
        EXPECT_EQ(qeResource::RESULT_RESOURCE_NOT_FOUND, qeResource::Get(m_Factory, "/render/noscript.renderc", &prototype));
        EXPECT_EQ(qeResource::RESULT_FORMAT_ERROR, qeResource::Get(m_Factory, "/render/garbage.renderc", &prototype));
        // All three Gets share this pointer, and none may leave a half-built prototype in it.
        EXPECT_EQ(nullptr, prototype);
        EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory)) << "a failed prototype kept a resource";
    }

    // Only the script resource is replaced here, never the prototype. The reload must still find
    // the instance built on that script and run its on_reload, which calls test_reloaded and
    // raises g_Reloads.
    TEST_F(RenderResourcesTest, ReloadingTheScriptRunsOnReloadOfTheInstance)
    {
        AddFile("/render/reload.renderc", PrototypeBytes("/render/reloaded.render_scriptc", {}));
        void* prototype = 0;
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/render/reload.renderc", &prototype));
        EXPECT_EQ(qeRender::RENDER_SCRIPT_RESULT_OK, qeRender::InitRenderScriptInstance(((RenderPrototype*) prototype)->m_Instance));
        // Loading and initialising must not count as a reload.
        EXPECT_EQ(0, g_Reloads);
        // Another resource's reload does not reach the instance.
        void* other = 0;
        // This script is loaded on its own, with no prototype around it, because Replace needs a
        // loaded resource to work on.
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/render/main.render_scriptc", &other));
        EXPECT_EQ(qeResource::RESULT_OK, Replace("/render/main.render_scriptc", AddFile("/s0", ScriptBytes("/m", RENDER_SCRIPT))));
        EXPECT_EQ(0, g_Reloads);
        EXPECT_EQ(qeResource::RESULT_OK, Replace("/render/reloaded.render_scriptc", AddFile("/s1", ScriptBytes("/r", RELOADED_SCRIPT))));
        EXPECT_EQ(1, g_Reloads);
        // A broken reload changes nothing and runs nothing.
        EXPECT_EQ(qeResource::RESULT_FORMAT_ERROR, Replace("/render/reloaded.render_scriptc", AddFile("/s2", ScriptBytes("/r", "end end"))));
        EXPECT_EQ(1, g_Reloads);
        qeResource::Release(m_Factory, other);
        qeResource::Release(m_Factory, prototype);
    }

    // The handle from the first Get is used to the end without being fetched again, which works
    // only because a reload keeps the object's address, whether it succeeds or fails.
    TEST_F(RenderResourcesTest, DisplayProfilesLoadAndKeepTheOldOnABrokenReload)
    {
        qeTest::LogCapture log;
        AddFile("/render/default.display_profilesc", ProfilesBytes("Landscape", 1280, 720, true));
        AddFile("/render/none.display_profilesc", ProfilesBytes(0, 0, 0, true));
        void* resource = 0;
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/render/default.display_profilesc", &resource));
        qeRender::HDisplayProfiles profiles = (qeRender::HDisplayProfiles) resource;
        EXPECT_EQ(1u, qeRender::GetDisplayProfileCount(profiles));
        EXPECT_EQ(qeHashString64("/render/default.display_profilesc"), qeRender::GetDisplayProfilesName(profiles));
        // With a single profile in the file, that profile is the best match for whatever size is
        // asked, so the lookup simply tells which content is in force. After the later reload the
        // same 1920 by 1080 gives "Portrait", although that profile is 720 by 1280.
        EXPECT_EQ(qeHashString64("Landscape"), qeRender::GetOptimalDisplayProfile(profiles, 1920, 1080, 0, 0));

        // A file with no profiles loads; its layout flag is the file's.
        void* none = 0;
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/render/none.display_profilesc", &none));
        EXPECT_EQ(0u, qeRender::GetDisplayProfileCount((qeRender::HDisplayProfiles) none));
        EXPECT_TRUE(qeRender::GetDisplayProfilesAutoLayoutSelection((qeRender::HDisplayProfiles) none));
        qeResource::Release(m_Factory, none);

        void* garbage = 0;
        EXPECT_EQ(qeResource::RESULT_FORMAT_ERROR, qeResource::Get(m_Factory, "/render/garbage.display_profilesc", &garbage));
        EXPECT_TRUE(log.Contains("Unable to decode the display profiles '/render/garbage.display_profilesc'."));

        // A broken reload keeps the old record in force.
        EXPECT_EQ(qeResource::RESULT_FORMAT_ERROR, Replace("/render/default.display_profilesc", AddFile("/d1", "\x0a\x05\x0a\x03")));
        // The descriptor shows which object the factory holds for this path. Looking it up adds no
        // reference: the single Release at the end still brings the count to zero.
        qeResource::ResourceDescriptor* descriptor = qeResource::FindByHash(m_Factory, qeHashString64("/render/default.display_profilesc"));
        ASSERT_NE(nullptr, descriptor);
        EXPECT_EQ(resource, descriptor->m_Resource);
        EXPECT_EQ(qeHashString64("Landscape"), qeRender::GetOptimalDisplayProfile(profiles, 1920, 1080, 0, 0));

        // A good reload rebuilds the record in place: whoever holds it (the
        // engine, GUI scenes) sees the new profiles; the old contents go (ASan).
        EXPECT_EQ(qeResource::RESULT_OK, Replace("/render/default.display_profilesc", AddFile("/d2", ProfilesBytes("Portrait", 720, 1280, false))));
        EXPECT_EQ(resource, descriptor->m_Resource);
        EXPECT_EQ(nullptr, descriptor->m_PrevResource);
        EXPECT_EQ(qeHashString64("Portrait"), qeRender::GetOptimalDisplayProfile(profiles, 1920, 1080, 0, 0));
        EXPECT_FALSE(qeRender::GetDisplayProfilesAutoLayoutSelection(profiles));
        // The name is the hash of the resource's path, not of anything in the file, so the rebuilt
        // record must be given it again.
        EXPECT_EQ(qeHashString64("/render/default.display_profilesc"), qeRender::GetDisplayProfilesName(profiles));
        qeResource::Release(m_Factory, resource);
        EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory));
    }

    // The camera component's "set_view_projection" reaches the render
    // script's on_message, the most recently focused camera first.
    TEST_F(RenderResourcesTest, CameraViewProjectionReachesTheRenderScript)
    {
        AddFile("/render/main.renderc", PrototypeBytes("/render/main.render_scriptc", {}));
        void* resource = 0;
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/render/main.renderc", &resource));
        // The instance must exist and be initialised before the cameras update, so that there is a
        // script to receive what they send.
        qeRender::HRenderScriptInstance instance = ((RenderPrototype*) resource)->m_Instance;
        ASSERT_EQ(qeRender::RENDER_SCRIPT_RESULT_OK, qeRender::InitRenderScriptInstance(instance));

        // Both come from the same prototype, so their messages carry the same "camera" id. Only
        // their positions can tell them apart.
        HInstance first = CreateInstance(m_Collection, "/cam.goc");
        HInstance second = CreateInstance(m_Collection, "/cam.goc");
        ASSERT_NE(0u, first);
        ASSERT_NE(0u, second);
        ASSERT_EQ(RESULT_OK, SetIdentifier(m_Collection, first, "/first"));
        ASSERT_EQ(RESULT_OK, SetIdentifier(m_Collection, second, "/second"));
        // Distinct z values make the order of arrival visible: z = 1 gives a view translation of
        // -1, and z = 2 gives -2.
        SetInstancePosition(first, qeVMath::Vector3(0.0f, 0.0f, 1.0f));
        SetInstancePosition(second, qeVMath::Vector3(0.0f, 0.0f, 2.0f));
        ASSERT_TRUE(Init(m_Collection));

        UpdateContext context;
        context.m_DT = 0.016f;
        // The order matters: the cameras send their messages during the collection's update, and
        // DispatchRenderScriptInstance then runs on_message for each waiting message.
        ASSERT_TRUE(Update(m_Collection, &context)) << AllLines();
        ASSERT_TRUE(PostUpdate(m_Collection));
        EXPECT_EQ(qeRender::RENDER_SCRIPT_RESULT_OK, qeRender::DispatchRenderScriptInstance(instance));

        // This has to be a fatal check, because the code below indexes the first two entries.
        ASSERT_EQ(2u, g_Received.size()) << AllLines();
        for (const Received& r : g_Received)
        {
            EXPECT_EQ(qeHashString64("set_view_projection"), r.m_MessageId);
            EXPECT_EQ(qeHashString64("camera"), r.m_Id);
        }
        // The view undoes each camera's translation; the newer camera first.
        EXPECT_FLOAT_EQ(-2.0f, (float) g_Received[0].m_ViewZ);
        EXPECT_FLOAT_EQ(-1.0f, (float) g_Received[1].m_ViewZ);

        // The script's update adds 1 to self.frames, which init set to 0. Without the
        // InitRenderScriptInstance call above, it would do arithmetic on nil and fail.
        EXPECT_EQ(qeRender::RENDER_SCRIPT_RESULT_OK, qeRender::UpdateRenderScriptInstance(instance, 0.016f));
        Delete(m_Collection, first, false);
        Delete(m_Collection, second, false);
        EXPECT_TRUE(PostUpdate(m_Collection));
        qeResource::Release(m_Factory, resource);
    }
}
