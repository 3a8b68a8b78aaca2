// The GUI component in a real collection: a game object with a "guic"
// whose nodes come from its description and whose GUI script runs init,
// update, on_message, on_input and final; scene set-up from descriptions,
// the type's settings, custom node types, property handlers and the scene
// callbacks. Files are encoded from protobuf text while the tests run;
// materials are stood in for by a type of the test's own.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include <gameobject_message_ydf.h>
#include <gui_ydf.h>
#include <render_ydf.h>
#include <texture_set_ydf.h>

#include <qesdk/gameobject/component.h>
#include <qesdk/gameobject/gameobject.h>
#include <qesdk/gameobject/gameobject_input.h>
#include <qesdk/gameobject/gameobject_script.h>
#include <qesdk/gameobject/gameobject_update.h>
#include <qesdk/gamesys/gui.h>
#include <qesdk/gamesys/gui_resources.h>
#include <qesdk/gamesys/material.h>
#include <qesdk/gamesys/texture.h>
#include <qesdk/gamesys/texture_set.h>
#include <qesdk/gui/gui.h>
#include <qesdk/render/display_profiles.h>
#include <qesdk/resource/resource.h>
#include <qesdk/script/script.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/configfile.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/message.h>
#include <qetest/files.h>
#include <qetest/log_capture.h>
#include <qetest/protoc.h>

#include "../gamesys/components/comp_gui_private.h"
#include "gui/gui_private.h"
#include "gameobject/gameobject_script_private.h"
#include "test_lua_module_type.h"
#include "gameobject/res_gameobject.h"
#include "test_lua_run.h"
#include "test_layout_font_map.h"

#include <qesdk/font/text_layout.h>
#include "font/text_layout_private.h"
#include <qesdk/gamesys/font.h>
#include <qesdk/gamesys/label.h>
#include <qesdk/render/font_map.h>

namespace
{
    using namespace qeGameSystem;

    // Ignores the file's bytes, so an empty file is enough to load one of these. SetUp registers
    // the pair of functions for both "materialc" and "bufferc", and one test adds "fontc", so code
    // under test gets a default MaterialResource behind each of those extensions.
    qeResource::Result MaterialCreate(const qeResource::CreateParams* params)
    {
        qeResource::DescriptorSetResource(params->m_Resource, new MaterialResource());
        return qeResource::RESULT_OK;
    }

    // The descriptor hands the object back as a void pointer, so the cast has to name the very
    // type MaterialCreate made with new. Any extension registered with MaterialCreate must be
    // registered with this function too.
    qeResource::Result MaterialDestroy(const qeResource::DestroyParams* params)
    {
        delete (MaterialResource*)qeResource::DescriptorGetResource(params->m_Resource);
        return qeResource::RESULT_OK;
    }

    // Textures without pixels: records the scene can name.
    qeResource::Result TextureCreate(const qeResource::CreateParams* params)
    {
        // calloc leaves every field zero, including the texture handle, and the bytes of the file
        // are not looked at. Memory from calloc has to go back through free, which is what
        // TextureDestroy does.
        qeResource::DescriptorSetResource(params->m_Resource, calloc(1, sizeof(TextureResource)));
        return qeResource::RESULT_OK;
    }

    qeResource::Result TextureDestroy(const qeResource::DestroyParams* params)
    {
        free(qeResource::DescriptorGetResource(params->m_Resource));
        return qeResource::RESULT_OK;
    }

    // Texture sets decoded from their files over a texture without pixels,
    // with the animation map the flipbooks look ids up in.
    qeResource::Result TextureSetCreate(const qeResource::CreateParams* params)
    {
        // Parsing comes before any allocation, so a file that does not decode returns the format
        // error with nothing to release. On success the message belongs to the resource and is
        // freed in TextureSetDestroy.
        qeGameSystemYDF::TextureSet* message = 0;
        if (qeYDF::LoadMessage(params->m_Buffer, params->m_BufferSize, &message) != qeYDF::RESULT_OK)
            return qeResource::RESULT_FORMAT_ERROR;
        TextureSetResource* resource = new TextureSetResource();
        resource->m_TextureSet = message;
        // The texture is made on the spot and not fetched through the "texture" path of the
        // message. A loaded set therefore holds no reference on /t.texturec, and its original size
        // is 16x16 whatever the file says.
        resource->m_Texture = (TextureResource*)calloc(1, sizeof(TextureResource));
        resource->m_Texture->m_OriginalWidth = 16;
        resource->m_Texture->m_OriginalHeight = 16;
        uint32_t count = message->m_Animations.m_Count;
        // The extra slot keeps the table non-empty for a set without animations, such as the atlas
        // of the gui.set test, where count is 0.
        resource->m_AnimationIds.SetCapacity(count + 1, count + 1);
        // The map goes from the hash of an animation's id to its index in m_Animations. For a set
        // with "walk" and then "still" it holds walk to 0 and still to 1.
        for (uint32_t i = 0; i < count; ++i)
            resource->m_AnimationIds.Put(qeHashString64(message->m_Animations[i].m_Id), i);
        qeResource::DescriptorSetResource(params->m_Resource, resource);
        return qeResource::RESULT_OK;
    }

    qeResource::Result TextureSetDestroy(const qeResource::DestroyParams* params)
    {
        // The texture and the decoded message are owned by the resource alone and are reached
        // through it, so both are freed before the resource itself is deleted.
        TextureSetResource* resource = (TextureSetResource*)qeResource::DescriptorGetResource(params->m_Resource);
        free(resource->m_Texture);
        qeYDF::FreeMessage(resource->m_TextureSet);
        delete resource;
        return qeResource::RESULT_OK;
    }

    // The script of the test's scenes: every callback leaves a trace.
    const char* const TRACE_SCRIPT =
        "function init(self) trace[#trace + 1] = 'init' self.updates = 0 local url = msg.url()\n"
        "  hud_url = url root_text = tostring(gui.get_node('root')) end\n"
        "function update(self, dt) self.updates = self.updates + 1 updates = self.updates end\n"
        "function on_message(self, message_id, message, sender) trace[#trace + 1] = message_id end\n"
        "function on_input(self, action_id, action) trace[#trace + 1] = action_id return true end\n"
        "function final(self) trace[#trace + 1] = 'final' end\n";

    // Offers two ways to drive a component. LoadCollection, Frame, Send and Input go through a
    // real collection, with its message queue and input focus. NewWorld, Create, InitComponent and
    // DestroyAll call the function pointers of m_Type directly, which lets a test choose the order
    // of callbacks and leave some out. A test that uses the direct way has no game object behind
    // its component, and it must destroy what it made before TearDown counts the resources.
    class GuiComponentTest : public ::testing::Test
    {
    protected:
        // Root of all resource paths in a test: the name "/hud.goc" means the file hud.goc in this
        // directory. Being the first member, it is destroyed after the others.
        qeTest::TempDir                 m_Dir{"qe_comp_gui"};
        qeScript::HContext              m_ScriptContext = 0;
        lua_State*                      L = 0;
        qeGui::HContext                 m_GuiContext = 0;
        qeResource::HFactory            m_Factory = 0;
        qeGameObject::HRegister         m_Register = 0;
        // The factory is given the address of this struct as the context of "gui_scriptc", so it
        // has to be a member that outlives the factory and not a local of SetUp.
        GuiScriptTypeContext            m_ScriptTypeContext = {};
        qeGameObject::ComponentType     m_Type;
        // Kept between calls because CompGuiDeleteContext needs it again, both in TearDown and in
        // the tests that delete the type's context and make another.
        qeGameObject::ComponentTypeCreateContext m_CreateContext;
        // The loaded collection resource, which holds the reference that keeps m_Collection alive.
        // It stays null in tests that create their components directly.
        void*                           m_Main = 0;
        qeGameObject::HCollection       m_Collection = 0;

        void SetUp() override
        {
            // Many tests compare log lines that print names, such as the layout 'tall', while the
            // code passes hashes around. Reverse hashing has to be on before the names are hashed,
            // because a hash made earlier has no text recorded for it. It is a switch of the whole
            // process, so TearDown turns it off again.
            qeHashEnableReverseHash(true);
            qeYDF::RegisterAllTypes();
            qeResource::NewFactoryParams params;
            qeResource::SetDefaultFactoryParams(&params);
            // Added to the default flags so that ReloadResource works. The reload tests write a
            // file anew under the same name and ask the factory to read it again.
            params.m_Flags |= qeResource::RESOURCE_FACTORY_FLAGS_RELOAD_SUPPORT;
            m_Factory = qeResource::NewFactory(&params, ("file:" + m_Dir.m_Path).c_str());
            ASSERT_NE(nullptr, m_Factory);
            // The contexts are built on each other: the script context takes the factory, and the
            // GUI context takes the script context. TearDown takes the two contexts down in the
            // opposite order.
            qeScript::ContextParams script_params = {};
            script_params.m_ResourceFactory = m_Factory;
            m_ScriptContext = qeScript::NewContext(script_params);
            qeScript::InitializeContext(m_ScriptContext);
            L = qeScript::GetLuaState(m_ScriptContext);
            qeGui::NewContextParams gui_params;
            qeGui::InitNewContextParams(&gui_params);
            gui_params.m_ScriptContext = m_ScriptContext;
            m_GuiContext = qeGui::NewContext(&gui_params);
            m_ScriptTypeContext = {m_GuiContext, m_ScriptContext};
            m_Register = qeGameObject::NewRegister();

            // The resource types are added before CreateType runs, because that looks "guic" up by
            // its extension. Prototypes and collections take the register as their context. A
            // failed assertion ends SetUp at that point, which is why TearDown tests its pointers
            // before it uses them.
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "goc", m_Register, qeGameObject::ResPrototypePreload,
                                                                 qeGameObject::ResPrototypeCreate, 0, qeGameObject::ResPrototypeDestroy,
                                                                 qeGameObject::ResPrototypeRecreate));
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "collectionc", m_Register, qeGameObject::ResCollectionPreload,
                                                                 qeGameObject::ResCollectionCreate, 0, qeGameObject::ResCollectionDestroy,
                                                                 qeGameObject::ResCollectionRecreate));
            // The last function of this type and of "guic" is the recreate function. It is what
            // lets a test replace a script or a scene in place under the same resource, while the
            // simple types further down pass 0 there.
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "gui_scriptc", &m_ScriptTypeContext,
                                                                 GuiScriptResourcePreload, GuiScriptResourceCreate, 0,
                                                                 GuiScriptResourceDestroy, GuiScriptResourceRecreate));
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "guic", m_GuiContext, GuiSceneResourcePreload,
                                                                 GuiSceneResourceCreate, 0, GuiSceneResourceDestroy,
                                                                 GuiSceneResourceRecreate));
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "luac", 0, 0, qeGameSystemTest::LuaModuleCreate, 0,
                                                                 qeGameSystemTest::LuaModuleDestroy, 0));
            // Two extensions share one pair of functions. The test of named resources needs a
            // loadable file whose extension is neither a texture's nor a material's, to see that
            // the requested suffix is checked.
            for (const char* ext : {"materialc", "bufferc"})
                ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, ext, 0, 0, MaterialCreate, 0, MaterialDestroy, 0));
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "texturec", 0, 0, TextureCreate, 0, TextureDestroy, 0));
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "texturesetc", 0, 0, TextureSetCreate, 0, TextureSetDestroy, 0));
            // mkdir makes one level at a time, so the parent comes first. The files below are
            // empty because the create functions registered for them do not read the content.
            mkdir((m_Dir / "/builtins").c_str(), 0700);
            mkdir((m_Dir / "/builtins/materials").c_str(), 0700);
            qeTest::WriteFile(m_Dir / "/builtins/materials/gui.materialc", "");
            qeTest::WriteFile(m_Dir / "/t.texturec", "");
            qeTest::WriteFile(m_Dir / "/data.bufferc", "");
            WriteModule("/hud.gui_scriptc", TRACE_SCRIPT);
            // Needs the "guic" resource type added above. The null config leaves the type with its
            // default settings; the test of the instance count passes a config of its own.
            ASSERT_EQ(qeGameObject::RESULT_OK, CreateType(0));
            // The scene script appends to this global table in its init. It has to exist before
            // the first init, since indexing a nil value would raise an error there.
            RunLua("trace = {}");
        }

        // The order follows who uses what. The collection goes first, while the component type and
        // both contexts still exist for the callbacks its components get. The register follows,
        // then the type's context, and then the factory, once nothing should hold a resource any
        // more. The GUI context is deleted with the help of the script context, so the script
        // context goes last.
        void TearDown() override
        {
            if (m_Main)
                qeResource::Release(m_Factory, m_Main);
            if (m_Register)
            {
                qeGameObject::PostUpdateRegister(m_Register);
                qeGameObject::DeleteRegister(m_Register);
            }
            // CreateType clears m_Type before it fills it, so a null context means there is none
            // to delete. Tests that delete the context themselves make a new one before they end,
            // and this call takes that one.
            if (m_Type.m_Context)
                CompGuiDeleteContext(&m_CreateContext, &m_Type);
            if (m_Factory)
            {
                // By now the collection and the type's context are gone, so any resource still
                // counted is one the test fetched and did not release. This is why tests release
                // even the resources they load merely to have them present.
                EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory)) << "a resource outlived the test";
                qeResource::DeleteFactory(m_Factory);
            }
            qeGui::DeleteContext(m_GuiContext, m_ScriptContext);
            qeScript::FinalizeContext(m_ScriptContext);
            qeScript::DeleteContext(m_ScriptContext);
            qeHashEnableReverseHash(false);
        }

        // Makes the type over `config` and registers it (once).
        qeGameObject::Result CreateType(qeConfigFile::HConfig config)
        {
            // The same struct is used again when a test renews the context, so function pointers
            // and the context of the earlier type are wiped first. The cast to void pointer tells
            // the compiler that the raw clearing of a class object is meant.
            memset((void*)&m_Type, 0, sizeof(m_Type));
            // A capacity of 0 marks the first call. Later calls in the same test find both entries
            // in place and skip the filling.
            if (m_CreateContext.m_Contexts.Capacity() == 0)
            {
                m_CreateContext.m_Contexts.SetCapacity(2, 2);
                m_CreateContext.m_Contexts.Put(qeHashString64("guic"), m_GuiContext);
                m_CreateContext.m_Contexts.Put(qeHashString64("gui_scriptc"), m_ScriptContext);
            }
            m_CreateContext.m_ContextTable = 0;
            m_CreateContext.m_Config = config;
            m_CreateContext.m_Factory = m_Factory;
            m_CreateContext.m_Script = m_ScriptContext;
            m_CreateContext.m_Register = m_Register;
            m_Type.m_Name = "guic";
            // Gives an unusable type if it runs before AddType has been called for "guic", so
            // CreateType cannot move further up in SetUp.
            m_Type.m_ResourceType = qeResource::FindTypeByExtension(m_Factory, "guic");
            // Registration follows success alone, so the register is not given a type without a
            // context. The result goes back to the caller, which asserts on it.
            qeGameObject::Result result = CompGuiNewContext(&m_CreateContext, &m_Type);
            if (result == qeGameObject::RESULT_OK)
                qeGameObject::RegisterComponentType(m_Register, &m_Type);
            return result;
        }

        // Read from m_Type on each call and not stored, because several tests delete the context
        // and create another. A pointer taken before such a change must not be used after it.
        GuiComponentContext* Context() { return (GuiComponentContext*)m_Type.m_Context; }

        // Encodes protobuf text with the named schema and message type and writes the bytes below
        // m_Dir. The text has to be valid for that type. An assertion that fails here leaves this
        // helper but not the test that called it, so the test goes on without the file.
        void Write(const std::string& path, const char* schema, const char* type, const std::string& text)
        {
            std::string bytes = qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, schema, type, text);
            // An empty text properly encodes to no bytes. Empty bytes for a text that is not empty
            // mean that the encoding failed, and the text is printed to show which one.
            ASSERT_FALSE(bytes.empty() && !text.empty()) << text;
            qeTest::WriteFile(m_Dir / path, bytes);
        }

        // The Lua source travels inside a quoted string of protobuf text, so it has to be escaped
        // first. The path doubles as the file name stored in the module; it is inserted as it is
        // and must not contain quotes or backslashes.
        void WriteModule(const std::string& path, const std::string& lua)
        {
            std::string escaped;
            for (char c : lua)
            {
                // A line break may not stand in a quoted string of protobuf text, so it becomes a
                // backslash and an n. A double quote or a backslash gets a backslash in front. The
                // decoder turns them back, so Lua sees the source as the test wrote it, line
                // numbers included.
                if (c == '\n')
                    escaped += "\\n";
                else if (c == '"' || c == '\\')
                    escaped += std::string("\\") + c;
                else
                    escaped += c;
            }
            Write(path, "lua_ydf.proto", "game_object.lua_module",
                  "source { script: \"" + escaped + "\" filename: \"" + path + "\" }\n");
        }

        void WriteScene(const std::string& path, const std::string& text) { Write(path, "gui_ydf.proto", "gui.scene_desc", text); }

        // A collection "main" with /hud holding the GUI component "gui" of `scene`.
        void LoadCollection(const std::string& scene)
        {
            // The prototype refers to the scene by path, so the caller must have written `scene`
            // and its script before. The component id "gui" is the fragment that Send and
            // HudComponent use to address it.
            Write("/hud.goc", "gameobject_ydf.proto", "game_object.prototype_desc",
                  "components { id: \"gui\" component: \"" + scene + "\" }");
            Write("/main.collectionc", "gameobject_ydf.proto", "game_object.collection_desc",
                  "name: \"main\" instances { id: \"/hud\" prototype: \"/hud.goc\" }");
            // Loading the collection creates its objects and their components but does not run
            // init: tests call qeGameObject::Init themselves and can put things in place between
            // the two. The reference is kept in m_Main for TearDown.
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/main.collectionc", &m_Main));
            m_Collection = qeGameObject::GetResourceCollection(m_Main);
            ASSERT_NE(0u, m_Collection);
        }

        // One step of 1/60 second. An update and a post-update belong together here, and messages
        // posted with Send reach the script during this call. With an enabled component the
        // script's update runs once per call, so three frames leave `updates` at 3.
        void Frame()
        {
            qeGameObject::UpdateContext context;
            context.m_DT = 1.0f / 60.0f;
            qeGameObject::Update(m_Collection, &context);
            qeGameObject::PostUpdate(m_Collection);
        }

        // Gives back the error text, or an empty string when the code ran through. Tests therefore
        // compare with "" and put their checks into Lua asserts, whose second argument turns up in
        // the failure output.
        std::string RunLua(const std::string& code) { return qeGameSystemTest::RunLua(L, code); }

        qeGameObject::HInstance Hud() { return qeGameObject::FindInstanceById(m_Collection, qeHashString64("/hud")); }

        // For the GUI type the component data that the collection returns is the GuiComponent
        // itself. The result is null when the object has no component "gui", so tests assert on it
        // before use.
        GuiComponent* HudComponent()
        {
            void* component = 0;
            uint32_t type_index = 0;
            if (qeGameObject::GetComponent(Hud(), qeHashString64("gui"), &type_index, &component, 0) != qeGameObject::RESULT_OK)
                return 0;
            return (GuiComponent*)component;
        }

        // Posts to the socket of the collection with path and fragment filled in, so it is this
        // one component that is addressed. Nothing has been handled when it returns: the message
        // waits in the queue until the next Frame. It carries no data and no sender.
        void Send(const char* message_id)
        {
            qeMessage::URL url;
            qeMessage::ClearURL(&url);
            url.m_Socket = qeGameObject::GetCollectionSocket(m_Collection);
            url.m_Path = qeHashString64("/hud");
            url.m_Fragment = qeHashString64("gui");
            ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::Post(0, &url, qeHashString64(message_id), 0, 0, 0, 0, 0, 0));
        }

        // Dispatches a press at once, without a frame. It reaches the script if /hud has input
        // focus and the component is enabled. The result is about the dispatch and not about the
        // script, so it is RESULT_OK even for a disabled component that took no notice.
        qeGameObject::Result Input(const char* action)
        {
            qeGameObject::ScriptInputAction input;
            qeGameObject::ClearScriptInputAction(&input);
            input.m_ActionId = qeHashString64(action);
            input.m_Value = 1.0f;
            input.m_Flags = qeGameObject::INPUT_ACTION_PRESSED;
            return qeGameObject::DispatchInput(m_Collection, &input, 1);
        }

        // Direct calls of the type's world and component callbacks.
        void* NewWorld(uint32_t max_components)
        {
            void* world = 0;
            qeGameObject::CreateWorldParams params;
            memset(&params, 0, sizeof(params));
            params.m_Context = Context();
            params.m_MaxComponentInstances = max_components;
            params.m_World = &world;
            EXPECT_EQ(qeGameObject::RESULT_OK, m_Type.m_NewWorldFunction(&params));
            return world;
        }

        // On success user_data receives the component's pointer as an integer, and the later
        // callbacks take the address of such a variable. The cleared fields leave the component
        // without a collection and a game object, which suffices for tests that do not resolve
        // paths or addresses.
        qeGameObject::Result Create(void* world, void* resource, uintptr_t* user_data)
        {
            qeGameObject::CreateComponentParams params;
            memset((void*)&params, 0, sizeof(params));
            params.m_Resource = resource;
            params.m_World = world;
            params.m_Context = Context();
            params.m_UserData = user_data;
            return m_Type.m_CreateFunction(&params);
        }

        void DeleteWorld(void* world)
        {
            qeGameObject::DeleteWorldParams params = {Context(), world};
            m_Type.m_DeleteWorldFunction(&params);
        }

        // Loads `scene` (written from `text`) and creates its component in
        // a world of its own; the component or null (the world is deleted).
        GuiComponent* CreateFrom(const std::string& text, void** out_world, void** out_resource)
        {
            WriteScene("/scene.guic", text);
            *out_resource = 0;
            // When the scene does not load, out_world is left as it was. Callers set it to null
            // beforehand so that DestroyAll can tell that there is no world.
            if (qeResource::Get(m_Factory, "/scene.guic", out_resource) != qeResource::RESULT_OK)
                return 0;
            *out_world = NewWorld(16);
            uintptr_t user_data = 0;
            // When the component is refused, the world and the resource stay in the out
            // parameters. The caller still has to give both to DestroyAll, with a null component.
            if (Create(*out_world, *out_resource, &user_data) != qeGameObject::RESULT_OK)
                return 0;
            return (GuiComponent*)user_data;
        }

        // A component of `scene`, whose script is /layout.gui_scriptc
        // (`script`), set up in a window of 720x1280.
        GuiComponent* CreateInTallWindow(const char* scene, const char* script, void** out_world, void** out_resource)
        {
            // The resolution is set before the component is created because the layout is chosen
            // during set-up. Display profiles, if a test wants them, must also be in the GUI
            // context by then.
            WriteModule("/layout.gui_scriptc", script);
            qeGui::SetPhysicalResolution(m_GuiContext, 720, 1280);
            *out_world = 0;
            return CreateFrom(scene, out_world, out_resource);
        }

        // Runs the component's init (its scene script's init): a scene takes
        // callbacks from then on.
        void InitComponent(GuiComponent* component, void* world)
        {
            // The callbacks take the address of the user data and not its value, hence the local
            // copy of the pointer. The tests that call other callbacks directly do the same.
            uintptr_t user_data = (uintptr_t)component;
            qeGameObject::ComponentParams params = {0, 0, world, Context(), &user_data};
            ASSERT_EQ(qeGameObject::RESULT_OK, m_Type.m_InitFunction(&params));
        }

        // Each part may be null, so tests use it after a set-up that failed half way too. The
        // component goes before its world, as a world deleted with live components logs them as
        // left over. The resource is released last because the component was set up from it.
        void DestroyAll(void* world, void* resource, GuiComponent* component)
        {
            if (component)
            {
                uintptr_t user_data = (uintptr_t)component;
                qeGameObject::DestroyComponentParams params = {0, 0, world, Context(), &user_data};
                m_Type.m_DestroyFunction(&params);
            }
            if (world)
                DeleteWorld(world);
            if (resource)
                qeResource::Release(m_Factory, resource);
        }
    };

    // The position of "root" is what the script prints through tostring in its init. "child" names
    // a parent that stands before it in the list.
    const char* const HUD_SCENE = "script: \"/hud.gui_scriptc\"\n"
                                  "nodes { id: \"root\" type: TYPE_BOX position { x: 10 y: 20 } size { x: 4 y: 4 } }\n"
                                  "nodes { id: \"child\" parent: \"root\" type: TYPE_PIE }\n";

    // The road of a component's life: the script runs with node proxies,
    // knows its address, gets messages and input, and is updated; "disable"
    // stops update and input while the script still gets the message.
    TEST_F(GuiComponentTest, ScriptRunsWithNodesMessagesAndInputInACollection)
    {
        WriteScene("/hud.guic", HUD_SCENE);
        LoadCollection("/hud.guic");
        // Runs the script's init, which leaves 'init' as the first trace entry and stores the url
        // and the text of "root" for the checks below.
        ASSERT_TRUE(qeGameObject::Init(m_Collection));
        qeGameObject::AcquireInputFocus(m_Collection, Hud());
        // msg.url() without arguments gives the address of the running script: the object's path
        // and the component's id as fragment. The node text shows type and position, (10, 20, 0),
        // with z taken from its default.
        EXPECT_EQ("", RunLua("assert(trace[1] == 'init')\n"
                             "assert(hud_url.path == hash('/hud') and hud_url.fragment == hash('gui'), tostring(hud_url))\n"
                             "assert(root_text == 'box@(10.000000, 20.000000, 0.000000)', root_text)"));
        GuiComponent* component = HudComponent();
        ASSERT_NE(nullptr, component);
        EXPECT_EQ(qeGui::GetNodeById(component->m_Scene, "root"),
                  qeGui::GetNodeParent(component->m_Scene, qeGui::GetNodeById(component->m_Scene, "child")));
        // Paths resolve from the game object (the empty one to itself), and
        // the running GUI script's game object is the component's.
        EXPECT_EQ(qeHashString64("/hud"), m_GuiContext->m_ResolvePathCallback(component->m_Scene, "", 0));
        // The length is passed with the text: five characters for "other", none for the empty
        // path. The result is at the level of /hud in the collection, so "other" means "/other"
        // and not "/hud/other".
        EXPECT_EQ(qeHashString64("/other"), m_GuiContext->m_ResolvePathCallback(component->m_Scene, "other", 5));
        // Saves the current script instance on the Lua stack and makes the scene's instance
        // current, as it is while one of its callbacks runs. GetScriptOwnerInstance reads that
        // current instance. The last SetInstance takes the saved one off the stack again, so the
        // pair must stay balanced.
        qeScript::GetInstance(L);
        lua_rawgeti(L, LUA_REGISTRYINDEX, component->m_Scene->m_InstanceReference);
        qeScript::SetInstance(L);
        EXPECT_EQ(Hud(), qeGameObject::GetScriptOwnerInstance(L));
        qeScript::SetInstance(L);

        // Two frames here and one that delivers "hello" make the three updates that are checked.
        // The input is dispatched straight away and needs no frame of its own.
        Frame();
        Frame();
        Send("hello");
        Frame();
        ASSERT_EQ(qeGameObject::RESULT_OK, Input("jump"));
        EXPECT_EQ("", RunLua("assert(updates == 3, updates)\n"
                             "assert(trace[2] == hash('hello') and trace[3] == hash('jump'), tostring(trace[2]))"));

        // The script may or may not be updated in the frame that delivers "disable", so the count
        // is noted after that frame and compared after two more. The message itself is trace entry
        // 4. Entry 5 staying nil shows that "fire" did not arrive.
        Send("disable");
        Frame();
        RunLua("disabled_at = updates");
        Frame();
        Frame();
        ASSERT_EQ(qeGameObject::RESULT_OK, Input("fire"));
        EXPECT_EQ("", RunLua("assert(updates == disabled_at, updates)\n"
                             "assert(trace[4] == hash('disable') and trace[5] == nil)"));
        // The first frame delivers "enable" and the second is sure to find the component enabled,
        // so the count must have grown by then.
        Send("enable");
        Frame();
        Frame();
        EXPECT_EQ("", RunLua("assert(trace[5] == hash('enable') and updates > disabled_at, updates)"));

        // Called here and not left to TearDown, because the trace has to be read while the Lua
        // state is still in use by the test.
        EXPECT_TRUE(qeGameObject::Final(m_Collection));
        EXPECT_EQ("", RunLua("assert(trace[#trace] == 'final')"));
    }

    // Each refused call stands in a pcall, so its error is kept in a global and init goes on. The
    // two calls that must work have no pcall: an error there would end init, and the test would
    // see the collection fail to initialise. The texture name 'atlas' is not in the scene file; it
    // exists for the node from the moment gui.set gives it.
    const char* const URL_SCRIPT =
        "function init(self)\n"
        "  local ok, err = pcall(gui.set, msg.url('main:/other#gui'), 'textures', hash('/atlas.texturesetc'), {key = 'atlas'})\n"
        "  other_error = err\n"
        "  ok, err = pcall(gui.set, msg.url(), 'textures', nil)\n"
        "  no_key_error = err\n"
        "  ok, err = pcall(gui.set, msg.url(), 'textures', nil, {key = 'none'})\n"
        "  delete_error = err\n"
        "  ok, err = pcall(gui.set, msg.url(), 'textures', hash('/missing.texturesetc'), {key = 'atlas'})\n"
        "  missing_error = err\n"
        "  gui.set(msg.url(), 'textures', hash('/atlas.texturesetc'), {key = 'atlas'})\n"
        "  gui.set(msg.url(), 'fonts', hash('/sans.fontc'), {key = 'sans'})\n"
        "  gui.set_texture(gui.get_node('a'), 'atlas')\n"
        "  sans_path = gui.get_font_resource('sans')\n"
        "end\n";

    // gui.set with the component's own url sets the component's properties
    // through the game-object system; other urls and other nil forms are refused.
    TEST_F(GuiComponentTest, SetWithTheOwnUrlReachesTheComponent)
    {
        // A set without animations, enough for a node that names the texture alone. Since "fontc"
        // is not among the types of the common set-up, the test adds it, with the material
        // functions, and checks the path of the font alone.
        Write("/atlas.texturesetc", "texture_set_ydf.proto", "game_system.texture_set", "texture: \"/t.texturec\"");
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "fontc", 0, 0, MaterialCreate, 0, MaterialDestroy, 0));
        qeTest::WriteFile(m_Dir / "/sans.fontc", "");
        WriteModule("/urls.gui_scriptc", URL_SCRIPT);
        WriteScene("/urls.guic", "script: \"/urls.gui_scriptc\"\nnodes { id: \"a\" }");
        LoadCollection("/urls.guic");
        // Properties name resources the game has loaded already.
        void* atlas = 0;
        void* sans = 0;
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/atlas.texturesetc", &atlas));
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/sans.fontc", &sans));
        // Captures from here on, so the check for "ERROR:" covers the init and not the loading
        // before it. The last captured line is read when the check fails, and in that case there
        // is at least one.
        qeTest::LogCapture log;
        ASSERT_TRUE(qeGameObject::Init(m_Collection));
        EXPECT_FALSE(log.Contains("ERROR:")) << log.Take().back();
        // The fourth argument of find turns Lua patterns off. The messages contain parentheses and
        // dots, which would otherwise be taken as pattern characters and not match themselves.
        EXPECT_EQ("", RunLua(
            "assert(other_error:find(\"'gui.set()' can only be used to change a property of the GUI component itself, use 'msg.url()'\", 1, true), other_error)\n"
            "assert(no_key_error:find('is a hashtable, but in options table specified index instead of key.', 1, true), no_key_error)\n"
            "assert(delete_error:find('failed to delete texture', 1, true), delete_error)\n"
            "assert(missing_error ~= nil)\n"
            "assert(sans_path == hash('/sans.fontc'), tostring(sans_path))"));
        GuiComponent* component = HudComponent();
        ASSERT_NE(nullptr, component);
        qeGui::HScene scene = component->m_Scene;
        // The key given to gui.set is the name by which nodes refer to the texture, so the node
        // reports the hash of "atlas" and not that of the resource path.
        EXPECT_EQ(qeHashString64("atlas"), qeGui::GetNodeTexture(scene, qeGui::GetNodeById(scene, "a")));
        EXPECT_TRUE(qeGameObject::Final(m_Collection));
        // These are the references the test took itself to have the resources loaded. The
        // component holds its own for what it was given, and they go with the collection in
        // TearDown.
        qeResource::Release(m_Factory, atlas);
        qeResource::Release(m_Factory, sans);
    }

    // Display profiles that choose layouts by the window: wide and tall.
    struct Profiles
    {
        // Must be constructed before the component, which asks the context for profiles while it
        // is set up. Its destructor runs at the end of the test body, so before TearDown deletes
        // the GUI context. The two profiles have width and height exchanged: a window of 720x1280
        // fits "tall", one of 1280x720 fits "wide".
        Profiles(qeGui::HContext context) : m_Context(context)
        {
            std::string bytes = qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, "render_ydf.proto", "render.display_profiles",
                                                        "profiles { name: \"wide\" qualifiers { width: 1280 height: 720 } }\n"
                                                        "profiles { name: \"tall\" qualifiers { width: 720 height: 1280 } }\n"
                                                        "auto_layout_selection: true");
            // The decoded message is kept for the life of the profiles made from it and freed
            // after them, and it is not released once SetDisplayProfiles has read it.
            EXPECT_EQ(qeYDF::RESULT_OK, qeYDF::LoadMessage(bytes.data(), (uint32_t)bytes.size(), &m_Message));
            m_Profiles = qeRender::NewDisplayProfiles();
            qeRender::DisplayProfilesParams params = {m_Message, qeHashString64("/profiles")};
            qeRender::SetDisplayProfiles(m_Profiles, params);
            qeGui::SetDisplayProfiles(context, m_Profiles);
        }
        ~Profiles()
        {
            // The context lets go of the profiles before they are deleted, so that a later change
            // of the window cannot look into freed memory.
            qeGui::SetDisplayProfiles(m_Context, 0);
            qeRender::DeleteDisplayProfiles(m_Profiles);
            qeYDF::FreeMessage(m_Message);
        }
        qeGui::HContext               m_Context;
        qeRenderYDF::DisplayProfiles* m_Message = 0;
        qeRender::HDisplayProfiles    m_Profiles = 0;
    };

    // The node's x tells which description is in force: 1 for the base, 100 for "wide" and 200 for
    // "tall".
    const char* const PROFILED_SCENE = "script: \"/layout.gui_scriptc\"\n"
                                       "nodes { id: \"a\" position { x: 1 } }\n"
                                       "layouts { name: \"wide\" nodes { id: \"a\" position { x: 100 } } }\n"
                                       "layouts { name: \"tall\" nodes { id: \"a\" position { x: 200 } } }";
    // `changes` stays nil until the first message arrives, so a test can tell no message from
    // some. It counts any message, which is enough as these tests send none of their own.
    const char* const LAYOUT_SCRIPT = "function on_message(self, id, message) changes = (changes or 0) + 1\n"
                                      "  changed_to = message.id end";

    // The display profiles pick the layout for the window at set-up and on
    // every resize; a change of layout reaches the script.
    TEST_F(GuiComponentTest, DisplayProfilesChooseTheLayoutOfTheWindow)
    {
        Profiles profiles(m_GuiContext);
        void* world = 0;
        void* resource = 0;
        GuiComponent* component = CreateInTallWindow(PROFILED_SCENE, LAYOUT_SCRIPT, &world, &resource);
        ASSERT_NE(nullptr, component);
        qeGui::HScene scene = component->m_Scene;
        qeGui::HNode a = qeGui::GetNodeById(scene, "a");
        // The choice was made during set-up, from the window of 720x1280 that was set before the
        // component was created.
        EXPECT_EQ(qeHashString64("tall"), qeGui::GetLayout(scene));
        EXPECT_EQ(200.0f, qeGui::GetNodePosition(scene, a).x);
        InitComponent(component, world);
        // The layout chosen before the init is part of what the script starts with and is not
        // reported as a change.
        EXPECT_EQ("", RunLua("assert(changes == nil)"));
        // The resize is handled inside this call: layout, node position and the script's message
        // can be checked right after it, without a frame.
        qeGui::SetPhysicalResolution(m_GuiContext, 1280, 720);
        EXPECT_EQ(qeHashString64("wide"), qeGui::GetLayout(scene));
        EXPECT_EQ(100.0f, qeGui::GetNodePosition(scene, a).x);
        EXPECT_EQ("", RunLua("assert(changes == 1 and changed_to == hash('wide'))"));
        DestroyAll(world, resource, component);
    }

    // Left-over components go with their world, scenes included: a resize of
    // the GUI context afterwards, which applies a layout, must not reach them
    // (ASan sees the freed component otherwise).
    TEST_F(GuiComponentTest, DeletingAWorldWithLiveComponentsDeletesTheirScenes)
    {
        Profiles profiles(m_GuiContext);
        qeTest::LogCapture log;
        void* world = 0;
        void* resource = 0;
        GuiComponent* component = CreateInTallWindow(PROFILED_SCENE, LAYOUT_SCRIPT, &world, &resource);
        ASSERT_NE(nullptr, component);
        // The component is deliberately not destroyed before its world. From here on `component`
        // points to freed memory and must not be used.
        DeleteWorld(world);
        EXPECT_TRUE(log.Contains("1 gui component(s) were not destroyed at gui context destruction."));
        // With profiles in the context this resize would pick "wide" for any scene still
        // registered there. A scene that survived its world would be reached by it, and its script
        // would count a change.
        qeGui::SetPhysicalResolution(m_GuiContext, 1280, 720);
        EXPECT_EQ("", RunLua("assert(changes == nil)"));
        // The world is gone already, so the resource is all that is left to give back and
        // DestroyAll is not used.
        qeResource::Release(m_Factory, resource);
    }

    // The limit is the world's and not the resource's: both components would come from the same
    // scene. The second is refused with its own result code and a log line that names the setting
    // to raise, and there is nothing of it to destroy.
    TEST_F(GuiComponentTest, WorldRefusesComponentsPastItsLimit)
    {
        qeTest::LogCapture log;
        WriteScene("/scene.guic", "nodes { id: \"a\" }");
        void* resource = 0;
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/scene.guic", &resource));
        void* world = NewWorld(1);
        uintptr_t first = 0, second = 0;
        EXPECT_EQ(qeGameObject::RESULT_OK, Create(world, resource, &first));
        EXPECT_EQ(qeGameObject::RESULT_OUT_OF_RESOURCES, Create(world, resource, &second));
        EXPECT_TRUE(log.Contains("Increase the 'gui.max_count' value"));
        DestroyAll(world, resource, (GuiComponent*)first);
    }

    TEST_F(GuiComponentTest, InstanceCountSettingIsCappedAt128)
    {
        // SetUp has made a context with the default settings. It is deleted before another is
        // created in the same m_Type, as the loop would overwrite the pointer to it.
        CompGuiDeleteContext(&m_CreateContext, &m_Type);
        // The refused value comes first, so that the last pass leaves a working context for
        // TearDown to delete.
        for (int count : {129, 128})
        {
            std::string text = "[gui]\nmax_instance_count = " + std::to_string(count) + "\n";
            qeConfigFile::HConfig config = 0;
            ASSERT_EQ(qeConfigFile::RESULT_OK, qeConfigFile::LoadFromBuffer(text.data(), (uint32_t)text.size(), 0, 0, &config));
            qeTest::LogCapture log;
            // The function is called directly and not through CreateType, so the test clears the
            // type itself. A refused pass then leaves no context from an earlier one behind.
            memset((void*)&m_Type, 0, sizeof(m_Type));
            m_CreateContext.m_Config = config;
            qeGameObject::Result result = CompGuiNewContext(&m_CreateContext, &m_Type);
            // The config is deleted at the end of the pass, while m_CreateContext lives on until
            // TearDown. The pointer is taken out before it can dangle.
            m_CreateContext.m_Config = 0;
            if (count == 129)
            {
                EXPECT_EQ(qeGameObject::RESULT_UNKNOWN_ERROR, result);
                EXPECT_TRUE(log.Contains("`gui.max_instance_count` has a maximum value of 128, but it is set to 129."));
            }
            else
            {
                ASSERT_EQ(qeGameObject::RESULT_OK, result);
                // The setting becomes the room for worlds in the type's context, which shows that
                // the value was read from the config and not merely accepted.
                EXPECT_EQ(128u, Context()->m_Worlds.Capacity());
            }
            qeConfigFile::Delete(config);
        }
    }

    // Node descriptions that fail the component, and ones that set up.
    TEST_F(GuiComponentTest, SetUpRefusesBrokenNodeDescriptions)
    {
        // Chosen for the limit of 512 characters with the closing zero included. 511 characters
        // just fit; with the "x" added the name has 512 and is too long by 1.
        std::string long_name(511, 't');
        // An empty m_Line means that no log line is checked. A case may be created and still log
        // something: an unknown layer is reported but does not fail the component, while an
        // unknown texture does.
        struct Case
        {
            std::string m_Scene;
            bool        m_Created;
            std::string m_Line;
        } cases[] = {
            {"nodes { id: \"t\" type: TYPE_TEMPLATE }", false, "Template nodes are not supported in run-time 't', result: -7."},
            {"nodes { id: \"a\" parent: \"nowhere\" }", false, "The parent 'nowhere' could not be found in the scene."},
            {"nodes { id: \"a\" texture: \"" + long_name + "x\" }", false, "name too long by 1 characters (max 512)."},
            {"textures { name: \"" + long_name + "\" texture: \"/t.texturec\" }\n"
             "nodes { id: \"a\" texture: \"" + long_name + "\" }", true, ""},
            {"nodes { id: \"a\" texture: \"missing\" }", false, "The texture 'missing' could not be set for 'a', result: -5."},
            {"nodes { id: \"a\" blend_mode: BLEND_MODE_ADD_ALPHA }", true, ""},
            {"nodes { id: \"a\" layer: \"missing\" }", true, "The layer 'missing' could not be set for the 'a'"},
        };
        // Each pass has its own log capture, so a line written for an earlier description cannot
        // satisfy a later check.
        for (const Case& c : cases)
        {
            qeTest::LogCapture log;
            void* world = 0;
            void* resource = 0;
            GuiComponent* component = CreateFrom(c.m_Scene, &world, &resource);
            // The text is cut to 60 characters because some of these scenes contain the name of
            // 511 letters once or twice.
            EXPECT_EQ(c.m_Created, component != nullptr) << c.m_Scene.substr(0, 60);
            if (!c.m_Line.empty())
            {
                EXPECT_TRUE(log.Contains(c.m_Line)) << c.m_Line;
            }
            if (component)
            {
                qeGui::HNode node = qeGui::GetNodeById(component->m_Scene, "a");
                // The description's ADD_ALPHA has no mode of its own on the node: it is expected
                // to be set up as plain ADD.
                if (c.m_Scene.find("BLEND") != std::string::npos)
                {
                    EXPECT_EQ(qeGui::BLEND_MODE_ADD, qeGui::GetNodeBlendMode(component->m_Scene, node));
                }
            }
            // Also runs for the refused descriptions. They have a world and a loaded resource but
            // no component, and DestroyAll skips what is null.
            DestroyAll(world, resource, component);
        }
    }

    // These faults are found when the resource is loaded, before there is a world or a component.
    // The node limit is tested from both sides: 8193 is refused and 8192 loads.
    TEST_F(GuiComponentTest, SceneResourceRefusesTooManyNodesAndUnknownTypes)
    {
        // Node types outside the enumeration cannot be written as text: the
        // wire bytes of a node (field 6) whose type (field 6) is 4, and of a
        // layout (field 9) "l" with a node of type 7.
        struct Case
        {
            std::string m_Bytes;
            const char* m_Line;
        } cases[] = {
            {qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, "gui_ydf.proto", "gui.scene_desc", "max_nodes: 8193"), "asks for 8193 nodes"},
            {std::string("\x32\x02\x30\x04", 4), "Unknown gui node type: 4"},
            {std::string("\x4a\x07\x0a\x01l\x12\x02\x30\x07", 9), "Unknown gui node type: 7"},
        };
        for (const Case& c : cases)
        {
            qeTest::LogCapture log;
            qeTest::WriteFile(m_Dir / "/bad.guic", c.m_Bytes);
            void* resource = 0;
            // A load that fails hands out no resource, so the passes of this loop have nothing to
            // release. The same file name can be written again for the next case.
            EXPECT_EQ(qeResource::RESULT_FORMAT_ERROR, qeResource::Get(m_Factory, "/bad.guic", &resource)) << c.m_Line;
            EXPECT_TRUE(log.Contains(c.m_Line)) << c.m_Line;
        }
        WriteScene("/ok.guic", "max_nodes: 8192");
        void* resource = 0;
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/ok.guic", &resource));
        qeResource::Release(m_Factory, resource);
    }

    // "texture/animation" plays that flipbook; the texture alone plays none;
    // an animation of one frame shows it without playing.
    TEST_F(GuiComponentTest, TextureTextsNameTexturesAndFlipbooks)
    {
        // Three frames of eight zero floats.
        std::string coords;
        // A frame is eight floats of four bytes, so 32 bytes, and three frames need 96. Each is
        // written as an octal escape for a zero byte, since the coordinates are a bytes field and
        // the file is made from text.
        for (int i = 0; i < 32 * 3; ++i)
            coords += "\\000";
        // Start is the first frame and end the one after the last. "walk" covers frames 0 and 1,
        // and "still" covers frame 2 alone. All three lie within the coordinates given.
        Write("/atlas.texturesetc", "texture_set_ydf.proto", "game_system.texture_set",
              "texture: \"/t.texturec\" tex_coords: \"" + coords + "\"\n"
              "animations { id: \"walk\" width: 8 height: 8 start: 0 end: 2 fps: 10 playback: PLAYBACK_LOOP_FORWARD }\n"
              "animations { id: \"still\" width: 8 height: 8 start: 2 end: 3 playback: PLAYBACK_LOOP_FORWARD }");
        void* world = 0;
        void* resource = 0;
        GuiComponent* component = CreateFrom("textures { name: \"atlas\" texture: \"/atlas.texturesetc\" }\n"
                                             "nodes { id: \"walking\" texture: \"atlas/walk\" }\n"
                                             "nodes { id: \"plain\" texture: \"atlas\" }\n"
                                             "nodes { id: \"still\" texture: \"atlas/still\" }",
                                             &world, &resource);
        ASSERT_NE(nullptr, component);
        qeGui::HScene scene = component->m_Scene;
        qeGui::HNode walking = qeGui::GetNodeById(scene, "walking");
        qeGui::HNode plain = qeGui::GetNodeById(scene, "plain");
        qeGui::HNode still = qeGui::GetNodeById(scene, "still");
        EXPECT_EQ(qeHashString64("atlas"), qeGui::GetNodeTexture(scene, plain));
        // The text "atlas/walk" is split at the slash: the part before it is set as the node's
        // texture and the part after it as the flipbook.
        EXPECT_EQ(qeHashString64("atlas"), qeGui::GetNodeTexture(scene, walking));
        EXPECT_EQ(qeHashString64("walk"), qeGui::GetNodeFlipbookAnimId(scene, walking));
        EXPECT_EQ(0u, qeGui::GetNodeFlipbookAnimId(scene, plain));
        EXPECT_EQ(qeHashString64("still"), qeGui::GetNodeFlipbookAnimId(scene, still));
        // The still animation starts at frame 2, and the node stands on that frame of the set
        // although nothing plays.
        EXPECT_EQ(2, qeGui::GetNodeAnimationFrame(scene, still));
        // Only the walking node's cursor is animated (cancelled ones go at the update).
        qeGui::UpdateScene(scene, 0.0f);
        // The step of 0 seconds lets the scene drop cancelled animations without moving the cursor
        // of the one that runs. Counting before the update could include the cancelled ones.
        EXPECT_EQ(1u, qeGui::GetAnimationCount(scene));
        DestroyAll(world, resource, component);
    }

    // Layouts: the layout's description sets every field of its node, the
    // others return to their defaults; the current layout sends nothing.
    TEST_F(GuiComponentTest, LayoutsApplyPerNodeDescriptionsAndReportChanges)
    {
        WriteModule("/layout.gui_scriptc", LAYOUT_SCRIPT);
        void* world = 0;
        void* resource = 0;
        GuiComponent* component =
            CreateFrom("script: \"/layout.gui_scriptc\"\n"
                       "nodes { id: \"a\" position { x: 1 } custom_properties { id: \"p\" type: PROPERTY_TYPE_NUMBER number: 5 } }\n"
                       "nodes { id: \"b\" position { x: 2 } }\n"
                       "layouts { name: \"wide\" nodes { id: \"a\" position { x: 100 } } }",
                       &world, &resource);
        ASSERT_NE(nullptr, component);
        qeGui::HScene scene = component->m_Scene;
        qeGui::HNode a = qeGui::GetNodeById(scene, "a");
        qeGui::HNode b = qeGui::GetNodeById(scene, "b");
        InitComponent(component, world);
        // "wide" describes "a" alone. "a" moves to 100, and "b" keeps the 2 of its base
        // description. No display profiles are set in this test, so the layout changes by these
        // direct calls alone.
        CompGuiSetLayout(scene, qeHashString64("wide"));
        EXPECT_EQ(100.0f, qeGui::GetNodePosition(scene, a).x);
        EXPECT_EQ(2.0f, qeGui::GetNodePosition(scene, b).x);
        qeGui::CustomPropertyValue value;
        ASSERT_EQ(qeGui::RESULT_OK, qeGui::GetNodeCustomProperty(scene, a, qeHashString64("p"), &value));
        // The custom property stands in the base description and not in the layout's. It is still
        // 5 after the change, so a layout need not repeat the custom properties of a node.
        EXPECT_EQ(5.0f, value.m_Number);
        EXPECT_EQ("", RunLua("assert(changes == 1 and changed_to == hash('wide'), tostring(changed_to))"));
        // Applying the layout that is already current leaves the count at 1, so a script does not
        // have to filter out repeated messages.
        CompGuiSetLayout(scene, qeHashString64("wide"));
        EXPECT_EQ("", RunLua("assert(changes == 1)"));
        qeTest::LogCapture log;
        // A name without a layout in the scene is logged. The component stays usable, as the next
        // call shows.
        CompGuiSetLayout(scene, qeHashString64("tall"));
        EXPECT_TRUE(log.Contains("Attempting to apply non-existent layout 'tall'"));
        CompGuiSetLayout(scene, qeHashString64(""));
        EXPECT_EQ(1.0f, qeGui::GetNodePosition(scene, a).x);
        DestroyAll(world, resource, component);
    }

    // Named resources of the scene resource and per-node material constants.
    TEST_F(GuiComponentTest, NamedResourcesCheckTheirExtension)
    {
        void* world = 0;
        void* resource = 0;
        GuiComponent* component =
            CreateFrom("resources { name: \"data\" path: \"/data.bufferc\" }\nnodes { id: \"a\" }", &world, &resource);
        ASSERT_NE(nullptr, component);
        qeGui::HScene scene = component->m_Scene;
        // A resource is found by its name and the suffix of its path together, and the suffix
        // includes the dot. The two failures differ in the log: a wrong suffix names the type the
        // resource has, an unknown name says that it was not found.
        EXPECT_NE(nullptr, qeGui::GetResource(scene, qeHashString64("data"), qeHashString64(".bufferc")));
        qeTest::LogCapture log;
        EXPECT_EQ(nullptr, qeGui::GetResource(scene, qeHashString64("data"), qeHashString64(".texturec")));
        EXPECT_TRUE(log.Contains("The resource data was of type .bufferc, but you requested type .texturec"));
        EXPECT_EQ(nullptr, qeGui::GetResource(scene, qeHashString64("other"), qeHashString64(".bufferc")));
        EXPECT_TRUE(log.Contains("Failed to find resource other with suffix .bufferc"));

        // Keyed properties need a key.
        qeGameObject::PropertyValue out;
        uintptr_t user_data = (uintptr_t)component;
        // The options are left at zero, so no key is given. "textures" is a name the component
        // knows and it asks for the key, while a name it does not know is reported as not found,
        // so the name is looked at before the key.
        qeGameObject::GetPropertyParams get = {Context(), world, 0, qeHashString64("textures"), &user_data, 0};
        EXPECT_EQ(qeGameObject::PROPERTY_RESULT_INVALID_KEY, m_Type.m_GetPropertyFunction(&get, &out));
        get.m_PropertyId = qeHashString64("unknown");
        EXPECT_EQ(qeGameObject::PROPERTY_RESULT_NOT_FOUND, m_Type.m_GetPropertyFunction(&get, &out));
        DestroyAll(world, resource, component);
    }

    // The fetch maps the playback and refuses animations whose frames the
    // set does not hold (nodes read their coordinates unchecked).
    TEST_F(GuiComponentTest, TextureSetFlipbooksMapTheirPlayback)
    {
        qeGameSystemYDF::TextureSetAnimation animations[5];
        // Cleared first, so each entry states just what its case is about and starts at frame 0
        // unless it says otherwise.
        memset((void*)animations, 0, sizeof(animations));
        animations[0].m_Playback = qeGameSystemYDF::PLAYBACK_NONE;
        animations[0].m_End = 1;
        animations[1].m_Playback = qeGameSystemYDF::PLAYBACK_ONCE_PINGPONG;
        animations[1].m_End = 2;
        animations[2].m_Playback = qeGameSystemYDF::PLAYBACK_LOOP_BACKWARD;
        animations[2].m_Start = 2;
        animations[2].m_End = 5;
        animations[2].m_FlipVertical = 1;
        animations[3].m_Start = 3;   // past the 5 frames
        animations[3].m_End = 6;
        animations[4].m_Start = 2;   // no frames
        animations[4].m_End = 2;
        // Room for five frames of eight floats, numbered 0 to 4. An end of 5 is the largest that
        // fits, which "back" uses with its frames 2 to 4, and an end of 6 is one too many.
        float coords[5 * 8] = {};
        qeGameSystemYDF::TextureSet set;
        memset((void*)&set, 0, sizeof(set));
        set.m_Animations.m_Elements = animations;
        set.m_Animations.m_Count = 5;
        set.m_TexCoords.m_Data = (uint8_t*)coords;
        // The count is in bytes and not in floats or frames: 5 frames of 32 bytes make 160.
        set.m_TexCoords.m_Count = sizeof(coords);
        TextureSetResource resource;
        resource.m_Texture = 0;
        resource.m_TextureSet = &set;
        resource.m_Generation = 1;
        resource.m_AnimationIds.SetCapacity(4, 8);
        const char* names[] = {"none", "pingpong", "back", "past", "empty"};
        // The position of a name in the list is the index of its animation, so both arrays have to
        // stay in the same order.
        for (uint32_t i = 0; i < 5; ++i)
            resource.m_AnimationIds.Put(qeHashString64(names[i]), i);
        struct Case
        {
            const char* m_Name;
            int         m_Result;
            uint8_t     m_Playback;
        } cases[] = {
            {"none", 0, qeGui::PLAYBACK_NONE},
            {"pingpong", 0, qeGui::PLAYBACK_ONCE_PINGPONG},
            {"back", 0, qeGui::PLAYBACK_LOOP_BACKWARD},
            {"missing", -1, 0},
            {"past", -4, 0},
            {"empty", -4, 0},
        };
        // The results tell two failures apart: -1 for an id that is not in the map and -4 for an
        // animation whose range is empty or leaves the coordinates. The playback is compared on
        // success alone.
        for (const Case& c : cases)
        {
            qeGui::FlipbookAnimDesc desc;
            memset((void*)&desc, 0, sizeof(desc));
            EXPECT_EQ(c.m_Result, CompGuiFetchTextureSetAnim(&resource, qeHashString64(c.m_Name), &desc)) << c.m_Name;
            if (c.m_Result == 0)
            {
                EXPECT_EQ(c.m_Playback, desc.m_Playback) << c.m_Name;
            }
        }
        qeGui::FlipbookAnimDesc desc;
        CompGuiFetchTextureSetAnim(&resource, qeHashString64("back"), &desc);
        EXPECT_EQ(2u, desc.m_Start);
        EXPECT_EQ(5u, desc.m_End);
        // The vertical flip of the animation arrives as the value 2 in the two lowest bits. The
        // mask leaves out any other flag that may be set.
        EXPECT_EQ(2u, desc.m_FlipFlags & 3u);
    }

    // Custom node types: two descriptors registered A, B (once per process).
    struct NodeTypes
    {
        // Record of the calls in the order they came. It is a static of the process and not of one
        // test, so a test has to clear it before it compares the whole list.
        static std::vector<std::string>& Created()
        {
            static std::vector<std::string> created;
            return created;
        }
        // Switch that makes CreateB report failure. Whoever sets it has to set it back, because
        // later type contexts in the same process call CreateB too.
        static bool& FailB()
        {
            static bool fail = false;
            return fail;
        }
        // Returns the type's context as the node's data. That needs no allocation and lets tests
        // recognise the pointer: the data of a node must equal the context of its type.
        static void* NewNode(const GuiNodeTypeCallContext*, void* type_context, qeGui::HScene, qeGui::HNode, uint32_t)
        {
            return type_context;
        }
        static void DestroyNode(const GuiNodeTypeCallContext*, const GuiCustomNodeContext* node)
        {
            Created().push_back("destroyed");
            EXPECT_EQ(node->m_TypeContext, node->m_NodeData);
        }
        // The address of the static int serves as a context that is unique and lives as long as
        // the process; its value is not used. Returning 0 reports success.
        static int32_t CreateA(const GuiNodeTypeCreateParams*, GuiNodeType* type)
        {
            static int context;
            Created().push_back("A");
            SetGuiNodeTypeContext(type, &context);
            SetGuiNodeTypeCreateCallback(type, NewNode);
            SetGuiNodeTypeDestroyCallback(type, DestroyNode);
            return 0;
        }
        // Sets neither a context nor callbacks, so a type without them is covered as well. Any
        // result other than 0 counts as failure.
        static int32_t CreateB(const GuiNodeTypeCreateParams*, GuiNodeType*)
        {
            Created().push_back("B");
            return FailB() ? 1 : 0;
        }
        // The descriptors are registered for the whole process and are called again by each type
        // context made later, in other tests too. They are static for that reason, and the flag
        // stops a second registration of the same two.
        static void Register()
        {
            static GuiNodeTypeDescriptor a, b;
            static bool registered = false;
            if (registered)
                return;
            registered = true;
            RegisterGuiNodeTypeDescriptor(&a, "test_a", CreateA, 0);
            RegisterGuiNodeTypeDescriptor(&b, "test_b", CreateB, 0);
        }
    };

    TEST_F(GuiComponentTest, CustomNodeTypesRegisterInReverseOrderAndMakeNodeData)
    {
        // The context SetUp made may date from before the registration. It is replaced so that a
        // fresh one goes through the descriptors, and the record is cleared because SetUp's own
        // context may have added to it.
        CompGuiDeleteContext(&m_CreateContext, &m_Type);
        NodeTypes::Register();
        NodeTypes::Created().clear();
        ASSERT_EQ(qeGameObject::RESULT_OK, CreateType(0));
        // The descriptor registered last is called first: "test_a" was registered before "test_b",
        // so B comes before A.
        EXPECT_EQ((std::vector<std::string>{"B", "A"}), NodeTypes::Created());
        ASSERT_NE(nullptr, FindGuiNodeType(Context(), qeHashString32("test_a")));

        // A node of the type gets the type's data; an unknown type is logged once.
        qeTest::LogCapture log;
        void* world = 0;
        void* resource = 0;
        // A scene names a custom type by the 32-bit hash of its name, written as a decimal number.
        // The test computes it so that the text follows the name.
        std::string type_a = std::to_string(qeHashString32("test_a"));
        GuiComponent* component = CreateFrom("nodes { id: \"a\" type: TYPE_CUSTOM custom_type: " + type_a + " }\n"
                                             "nodes { id: \"u\" type: TYPE_CUSTOM custom_type: 12345 }\n"
                                             "nodes { id: \"v\" type: TYPE_CUSTOM custom_type: 12345 }",
                                             &world, &resource);
        ASSERT_NE(nullptr, component);
        qeGui::HScene scene = component->m_Scene;
        EXPECT_EQ(GetGuiNodeTypeContext(FindGuiNodeType(Context(), qeHashString32("test_a"))),
                  qeGui::GetNodeCustomData(scene, qeGui::GetNodeById(scene, "a")));
        EXPECT_EQ(nullptr, qeGui::GetNodeCustomData(scene, qeGui::GetNodeById(scene, "u")));
        uint32_t logged = 0;
        // The comparison with npos yields true or false and adds 1 or 0. Two nodes have the type
        // 12345 and one line is expected for both, while the component is set up all the same.
        for (const std::string& line : log.Take())
            logged += line.find("Couldn't find gui node type: 12345") != std::string::npos;
        EXPECT_EQ(1u, logged);
        DestroyAll(world, resource, component);
        // The node's destroy callback ran as part of destroying the component, and it was the last
        // thing recorded.
        EXPECT_EQ("destroyed", NodeTypes::Created().back());

        // A failing create-type function stops the pass; the type is made all the same.
        CompGuiDeleteContext(&m_CreateContext, &m_Type);
        // B comes first in the pass, so its failure ends it before A is reached. That is why the
        // table of custom types has no entry at all, although CreateA would have succeeded.
        NodeTypes::FailB() = true;
        ASSERT_EQ(qeGameObject::RESULT_OK, CreateType(0));
        // Put back straight after the one call that needs it, so that a failing check further down
        // cannot leave it set for other tests.
        NodeTypes::FailB() = false;
        EXPECT_TRUE(log.Contains("Failed to register custom gui node type: test_b"));
        EXPECT_TRUE(log.Contains("Failed to initialize gui component custom node types: 1"));
        EXPECT_EQ(0u, Context()->m_CustomNodeTypes.Size());
    }

    // A triangle in the node's unit square, coloured (1, 1, 1, 0.5); the
    // page index names the type that made it.
    template <int PAGE>
    void TriangleVertices(const GuiCustomNodeContext*, uint32_t stream_count, const void* streams, uint32_t vertex_size, void* out)
    {
        // The streams describe the vertex layout the caller expects. The callback relies on it
        // being the one of GuiVertex, with the page index as the fourth stream, so it checks both
        // before it writes vertices of that struct.
        EXPECT_EQ(4u, stream_count);
        EXPECT_EQ(qeHashString64("page_index"), ((const qeGraphics::VertexAttribute*)streams)[3].m_NameHash);
        ASSERT_EQ(sizeof(GuiVertex), vertex_size);
        const GuiVertex triangle[3] = {{{0, 0, 0}, {0, 0}, {1, 1, 1, 0.5f}, PAGE},
                                       {{1, 0, 0}, {1, 0}, {1, 1, 1, 0.5f}, PAGE},
                                       {{0, 1, 0}, {0, 1}, {1, 1, 1, 0.5f}, PAGE}};
        // The output is a growing array of bytes that the callback has to enlarge itself.
        // PushArray needs the capacity to be there beforehand, and three vertices are what it is
        // set to. The callback is a template because a plain function pointer cannot carry the
        // page number otherwise.
        qeArray<uint8_t>* bytes = (qeArray<uint8_t>*)out;
        bytes->SetCapacity(sizeof(triangle));
        bytes->PushArray((const uint8_t*)triangle, sizeof(triangle));
    }

    // Custom nodes draw what their type's callback gives, placed by the
    // node's transform and tinted by its colour; two types never share a draw.
    TEST_F(GuiComponentTest, CustomNodesDrawTheirTypesVertices)
    {
        // The vertices callbacks belong to the types inside one context, so the context is renewed
        // after the registration and the callbacks are set on the types found in the new one.
        CompGuiDeleteContext(&m_CreateContext, &m_Type);
        NodeTypes::Register();
        ASSERT_EQ(qeGameObject::RESULT_OK, CreateType(0));
        SetGuiNodeTypeVerticesCallback(FindGuiNodeType(Context(), qeHashString32("test_a")), TriangleVertices<1>);
        SetGuiNodeTypeVerticesCallback(FindGuiNodeType(Context(), qeHashString32("test_b")), TriangleVertices<2>);
        void* world = 0;
        void* resource = 0;
        std::string type_a = std::to_string(qeHashString32("test_a"));
        std::string type_b = std::to_string(qeHashString32("test_b"));
        GuiComponent* component = CreateFrom(
            "nodes { id: \"a\" type: TYPE_CUSTOM custom_type: " + type_a + " position { x: 10 y: 20 } size { x: 4 y: 8 } "
            "color { x: 1 y: 0 z: 1 w: 1 } pivot: PIVOT_SW }\n"
            "nodes { id: \"a2\" type: TYPE_CUSTOM custom_type: " + type_a + " position { x: 50 } size { x: 1 y: 1 } }\n"
            "nodes { id: \"b\" type: TYPE_CUSTOM custom_type: " + type_b + " size { x: 1 y: 1 } }",
            &world, &resource);
        ASSERT_NE(nullptr, component);
        GuiWorld* gui_world = component->m_World;
        // The render objects are appended to an array that must have room beforehand. RenderScene
        // is called here outside the component type's render step, so the test provides the room.
        gui_world->m_GuiRenderObjects.SetCapacity(8);
        GuiRenderContext context = {0, 0, gui_world, true, component};
        qeGui::RenderSceneParams params = {CompGuiRenderNodes};
        qeGui::RenderScene(component->m_Scene, params, &context);

        // "a" and "a2" have the same type and share the first render object: two triangles, 6
        // vertices. "b" has another type and gets the second, with 3. All nine lie one after
        // another in the vertex buffer, in the order of the nodes.
        ASSERT_EQ(2u, gui_world->m_GuiRenderObjects.Size());
        EXPECT_EQ(6u, gui_world->m_GuiRenderObjects[0].m_RenderObject.m_VertexCount);
        EXPECT_EQ(3u, gui_world->m_GuiRenderObjects[1].m_RenderObject.m_VertexCount);
        ASSERT_EQ(9u, gui_world->m_ClientVertexBuffer.Size());
        const GuiVertex* v = gui_world->m_ClientVertexBuffer.Begin();
        // The scene's adjustment moves the whole node; its size spans the triangle.
        EXPECT_FLOAT_EQ(4.0f, v[1].m_Position[0] - v[0].m_Position[0]);
        EXPECT_FLOAT_EQ(0.0f, v[1].m_Position[1] - v[0].m_Position[1]);
        // Height of the node: the third corner of the triangle is one unit up in the unit square,
        // times the size of 8.
        EXPECT_FLOAT_EQ(8.0f, v[2].m_Position[1] - v[0].m_Position[1]);
        // With the pivot in its lower left corner "a" begins at x 10. "a2" is 1 wide around x 50
        // and begins at 49.5, so the difference is 39.5. Comparing differences keeps the scene's
        // own offset out of the check.
        EXPECT_FLOAT_EQ(39.5f, v[3].m_Position[0] - v[0].m_Position[0]);   // "a2" is centred on x 50
        // The node's colour is multiplied into the vertex colour: green is 1 times 0, and alpha
        // stays 0.5 because the node's is 1.
        EXPECT_EQ(0.0f, v[0].m_Color[1]);
        EXPECT_EQ(0.5f, v[0].m_Color[3]);
        // The page index shows which callback made a vertex: number 3 is the first one of "a2" and
        // number 6 the first one of "b".
        EXPECT_EQ(1.0f, v[3].m_PageIndex);
        EXPECT_EQ(2.0f, v[6].m_PageIndex);
        DestroyAll(world, resource, component);
    }

    // The component is created although its init will fail, since init is a step of its own.
    // Afterwards it refuses to join the update, yet it can and must be destroyed like any other.
    TEST_F(GuiComponentTest, FailedInitKeepsTheComponentOutOfTheUpdate)
    {
        WriteModule("/broken.gui_scriptc", "function init(self) error('boom') end");
        qeTest::LogCapture log;
        void* world = 0;
        void* resource = 0;
        GuiComponent* component = CreateFrom("script: \"/broken.gui_scriptc\"", &world, &resource);
        ASSERT_NE(nullptr, component);
        uintptr_t user_data = (uintptr_t)component;
        qeGameObject::ComponentParams params = {0, 0, world, Context(), &user_data};
        EXPECT_EQ(qeGameObject::RESULT_UNKNOWN_ERROR, m_Type.m_InitFunction(&params));
        EXPECT_TRUE(log.Contains("Error when initializing gui component: RESULT_SCRIPT_ERROR."));
        EXPECT_EQ(qeGameObject::RESULT_UNKNOWN_ERROR, m_Type.m_AddToUpdateFunction(&params));
        DestroyAll(world, resource, component);
    }

    // A reload of an initialized scene runs final, rebuilds the scene's
    // content from the reloaded resource and runs init; a description the
    // set-up refuses is logged.
    TEST_F(GuiComponentTest, ReloadRebuildsTheSceneInPlace)
    {
        WriteModule("/reload.gui_scriptc", "function init(self) inits = (inits or 0) + 1 end\n"
                                           "function final(self) finals = (finals or 0) + 1 end");
        void* world = 0;
        void* resource = 0;
        GuiComponent* component = CreateFrom("script: \"/reload.gui_scriptc\" nodes { id: \"a\" }", &world, &resource);
        ASSERT_NE(nullptr, component);
        uintptr_t user_data = (uintptr_t)component;
        qeGameObject::ComponentParams init_params = {0, 0, world, Context(), &user_data};
        ASSERT_EQ(qeGameObject::RESULT_OK, m_Type.m_InitFunction(&init_params));
        // The first init has counted already. Setting the counter back makes the numbers below
        // those of the reloads alone.
        RunLua("inits = 0");
        qeGameObject::ComponentOnReloadParams params = {0, resource, world, Context(), &user_data};

        WriteScene("/scene.guic", "script: \"/reload.gui_scriptc\" nodes { id: \"b\" }");
        // This replaces the content of the resource. The component takes it over when its own
        // reload callback is called, so both steps are needed, in this order.
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/scene.guic", 0));
        m_Type.m_OnReloadFunction(&params);
        qeGui::HScene scene = component->m_Scene;
        // The old node is gone and the new one is there, found through the same component pointer.
        // Node handles taken before a reload must be looked up again.
        EXPECT_EQ(0u, qeGui::GetNodeById(scene, "a"));
        EXPECT_NE(0u, qeGui::GetNodeById(scene, "b"));
        EXPECT_EQ("", RunLua("assert(finals == 1 and inits == 1)"));

        qeTest::LogCapture log;
        WriteScene("/scene.guic", "script: \"/reload.gui_scriptc\" nodes { id: \"t\" type: TYPE_TEMPLATE }");
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/scene.guic", 0));
        m_Type.m_OnReloadFunction(&params);
        EXPECT_TRUE(log.Contains("Could not reload scene '/reload.gui_scriptc' because of errors in the resource."));
        // The final had run before the set-up was refused, so it counts 2. The init did not follow
        // and stays at 1: a script does not start on a scene that could not be built.
        EXPECT_EQ("", RunLua("assert(finals == 2 and inits == 1)"));
        DestroyAll(world, resource, component);
    }

    // A scene with layouts reloaded from content of fewer nodes, then of
    // more: each sets up the scene and its layouts.
    TEST_F(GuiComponentTest, AReloadWithLayoutsMayShrinkOrGrowTheScene)
    {
        void* world = 0;
        void* resource = 0;
        GuiComponent* component = CreateFrom("nodes { id: \"a\" } nodes { id: \"b\" } nodes { id: \"c\" } "
                                             "layouts { name: \"wide\" nodes { id: \"a\" position { x: 100 } } }",
                                             &world, &resource);
        ASSERT_NE(nullptr, component);
        uintptr_t user_data = (uintptr_t)component;
        // The component was not initialised here, so the reloads rebuild the content of a scene
        // whose callbacks have not begun.
        qeGameObject::ComponentOnReloadParams params = {0, resource, world, Context(), &user_data};
        const char* contents[] = {"nodes { id: \"a\" } layouts { name: \"wide\" nodes { id: \"a\" position { x: 100 } } }",
                                  "nodes { id: \"a\" } nodes { id: \"b\" } nodes { id: \"c\" } nodes { id: \"d\" } "
                                  "layouts { name: \"wide\" nodes { id: \"d\" position { x: 100 } } }"};
        // The node count goes from three to one and then to four. In the last step the layout also
        // describes the newly added "d" and no longer "a".
        for (const char* content : contents)
        {
            SCOPED_TRACE(content);
            WriteScene("/scene.guic", content);
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/scene.guic", 0));
            m_Type.m_OnReloadFunction(&params);
            EXPECT_NE(0u, qeGui::GetNodeById(component->m_Scene, "a"));
        }
        EXPECT_NE(0u, qeGui::GetNodeById(component->m_Scene, "d"));
        DestroyAll(world, resource, component);
    }

    // A reload whose scene names its material otherwise ("paint" became
    // "paInt", as damaged bytes may): the node that named "paint" has no
    // material of its own any more, and the scene keeps nothing of the old
    // content's material, which the reload let go.
    TEST_F(GuiComponentTest, AReloadKeepsNoMaterialTheNewSceneLacks)
    {
        qeTest::WriteFile(m_Dir / "/old.materialc", "");
        qeTest::WriteFile(m_Dir / "/new.materialc", "");
        void* world = 0;
        void* resource = 0;
        GuiComponent* component = CreateFrom("materials { name: \"paint\" material: \"/old.materialc\" } "
                                             "nodes { id: \"box\" material: \"paint\" }",
                                             &world, &resource);
        ASSERT_NE(nullptr, component);
        qeGui::HScene scene = component->m_Scene;
        // Makes sure that the node had a material from the first content; without this the null
        // checks after the reload would prove nothing.
        ASSERT_NE(nullptr, qeGui::GetNodeMaterialObject(scene, qeGui::GetNodeById(scene, "box")));
        uintptr_t user_data = (uintptr_t)component;
        qeGameObject::ComponentOnReloadParams params = {0, resource, world, Context(), &user_data};

        WriteScene("/scene.guic", "materials { name: \"paInt\" material: \"/new.materialc\" } "
                                  "nodes { id: \"box\" material: \"paint\" }");
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/scene.guic", 0));
        m_Type.m_OnReloadFunction(&params);
        // Asked after the component has been told of the reload. A count of 0 means that neither
        // the resource nor the scene holds on to the old material.
        EXPECT_EQ(0u, qeResource::GetRefCountByHash(m_Factory, qeHashString64("/old.materialc"))) << "the old material was let go";
        qeGui::HNode box = qeGui::GetNodeById(scene, "box");
        ASSERT_NE(0u, box);
        EXPECT_EQ(nullptr, qeGui::GetMaterial(scene, qeHashString64("paint")));
        // The node is set up even though its material is unknown, and it keeps nothing of its own.
        // Names are compared by hash, so the one differing letter makes "paInt" a different
        // material.
        EXPECT_EQ(nullptr, qeGui::GetNodeMaterialObject(scene, box));
        EXPECT_EQ(0u, (uintptr_t)GuiNodeMaterial(scene, box));
        EXPECT_NE(nullptr, qeGui::GetMaterial(scene, qeHashString64("paInt")));
        DestroyAll(world, resource, component);
    }

    // The scene script's callbacks through the life of its component and the
    // replacements of its scene (R: the .guic, told to the component) and of
    // its script (S: the .gui_scriptc): init once, final once and only after
    // init, and nothing after final. A scene replaced before its init runs
    // the new script's init at the component's init (not the old final);
    // one replaced after its final (its object is going) runs nothing; one
    // whose set-up the replacement refused runs init when a later one sets
    // it up. Steps: I init, U add to update and update, F final, X a
    // replacement with a node description the set-up refuses.
    TEST_F(GuiComponentTest, ReplacementsRunInitAndFinalOnceEachInTheirOrder)
    {
        struct Case
        {
            const char* m_Steps;
            const char* m_Calls;   // i init, f final, u update, r on_reload
        };
        const Case cases[] = {
            {"IURUF", "iufiuf"},   // live: the old final, then the new init
            {"ISUF", "iruf"},
            {"RSIUF", "iuf"},      // not initialized yet: init comes from the component's init
            {"IFRSU", "if"},       // going: final ran, nothing after it
            {"IXRUF", "ifiuf"},    // a refused set-up: final ran, init with the next one
            {"IXF", "if"},
        };
        // The callbacks add one letter each to a global string, so the order of the calls is
        // checked along with their number.
        const char* script = "local function add(c) calls = (calls or '') .. c end\n"
                             "function init(self) add('i') end\n"
                             "function final(self) add('f') end\n"
                             "function update(self, dt) add('u') end\n"
                             "function on_reload(self) add('r') end";
        const std::string good = "script: \"/states.gui_scriptc\" nodes { id: \"a\" }";
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Steps);
            // Written again for each case, since the S step writes the same file and each case is
            // to start from the same script.
            WriteModule("/states.gui_scriptc", script);
            void* world = 0;
            void* resource = 0;
            GuiComponent* component = CreateFrom(good, &world, &resource);
            ASSERT_NE(nullptr, component);
            void* script_resource = 0;
            // A reference of the test's own, which keeps the script resource loaded whatever the
            // replacements do to the scene that names it. It has to be released at the end of each
            // case.
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/states.gui_scriptc", &script_resource));
            // Set after the component was created and before the first step, so a case starts from
            // an empty record.
            RunLua("calls = ''");
            uintptr_t user_data = (uintptr_t)component;
            qeGameObject::ComponentParams params = {0, 0, world, Context(), &user_data};
            qeGameObject::ComponentOnReloadParams reload = {0, resource, world, Context(), &user_data};
            qeGameObject::UpdateContext context;
            context.m_DT = 1.0f / 60.0f;
            qeGameObject::UpdateComponentsParams update = {0, &context, world, Context()};
            qeGameObject::UpdateComponentsResult result;
            qeTest::LogCapture log;
            for (const char* step = c.m_Steps; *step; ++step)
            {
                switch (*step)
                {
                case 'I': m_Type.m_InitFunction(&params); break;
                case 'F': m_Type.m_FinalFunction(&params); break;
                case 'U':
                    // The result is not checked, because some cases add a component that is not
                    // live, as after the F in "IFRSU". What counts there is that the update itself
                    // succeeds and calls nothing.
                    m_Type.m_AddToUpdateFunction(&params);
                    EXPECT_EQ(qeGameObject::RESULT_OK, m_Type.m_UpdateFunction(&update, &result));
                    break;
                case 'S':
                    // The component is not told of this one. The script resource's recreate
                    // function reaches the scene by itself, which shows as the r in "iruf".
                    WriteModule("/states.gui_scriptc", script);
                    ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/states.gui_scriptc", 0));
                    break;
                case 'R':
                case 'X':
                    // R and X write the same file and take the same way. They differ in the node
                    // alone: X has a template node, which loads as a resource and is refused when
                    // the component sets its scene up.
                    WriteScene("/scene.guic", *step == 'R' ? good : "script: \"/states.gui_scriptc\" nodes { id: \"t\" type: TYPE_TEMPLATE }");
                    ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/scene.guic", 0));
                    m_Type.m_OnReloadFunction(&reload);
                    break;
                }
            }
            EXPECT_EQ("", RunLua(std::string("assert(calls == '") + c.m_Calls + "', calls)"));
            qeResource::Release(m_Factory, script_resource);
            DestroyAll(world, resource, component);
        }
    }

    // A scene whose final ran gets no on_message until its next init, as a
    // game-object script: the message is dropped with an error, a response
    // callback it carries is released without being called, the engine's
    // release of such a callback still acts, and so do enable and disable.
    TEST_F(GuiComponentTest, AFinalizedSceneGetsNoMessageUntilItsNextInit)
    {
        // on_message records five letters of the id. tostring gives a hash as "hash: [first]", and
        // sub(-6, -2) leaves out the closing bracket and takes "first". The ids whose delivery is
        // checked have five letters for this reason.
        WriteModule("/late.gui_scriptc", "function init(self) inits = (inits or 0) + 1 end\n"
                                         "function final(self) finals = (finals or 0) + 1 end\n"
                                         "function on_message(self, id) got = (got or '') .. tostring(id):sub(-6, -2) .. ' ' end");
        void* world = 0;
        void* resource = 0;
        GuiComponent* component = CreateFrom("script: \"/late.gui_scriptc\" nodes { id: \"a\" }", &world, &resource);
        ASSERT_NE(nullptr, component);
        uintptr_t user_data = (uintptr_t)component;
        qeGameObject::ComponentParams params = {0, 0, world, Context(), &user_data};
        // Space for a message header and up to 64 bytes of data, aligned for the structs laid over
        // it. The test builds its messages in place and gives them to the callback directly, so
        // there is no queue and no frame involved.
        alignas(16) uint8_t storage[QE_MESSAGE_HEADER_SIZE + 64] = {0};
        qeMessage::Message* message = (qeMessage::Message*)storage;
        qeGameObject::ComponentMessageParams message_params = {0, world, Context(), &user_data, message};
        // Clears the whole buffer first, so nothing of an earlier message is left. The second user
        // data carries a reply reference, or 0 for none. Each call must return RESULT_OK, also
        // when the script does not get the message.
        auto send = [&](const char* id, uint64_t user_data2) {
            memset(storage, 0, sizeof(storage));
            message->m_Id = qeHashString64(id);
            message->m_Receiver.m_Path = qeHashString64("/hud");
            message->m_UserData2 = user_data2;
            EXPECT_EQ(qeGameObject::RESULT_OK, m_Type.m_OnMessageFunction(&message_params));
        };
        // A reply function the scene handed out (as a post with a callback).
        auto hand_out = [&]() {
            // Makes the scene's instance current, because the reference is stored in the instance
            // that is current at that time. The loaded chunk returns the function, which
            // RefMessageCallbackInInstance takes from the stack. The last call puts the earlier
            // instance back.
            qeScript::GetInstance(L);
            lua_rawgeti(L, LUA_REGISTRYINDEX, component->m_Scene->m_InstanceReference);
            qeScript::SetInstance(L);
            EXPECT_EQ(0, luaL_loadstring(L, "return function(self, id) replies = (replies or 0) + 1 end"));
            EXPECT_EQ(0, lua_pcall(L, 0, 1, 0));
            int reference = qeScript::RefMessageCallbackInInstance(L);
            qeScript::SetInstance(L);
            return reference;
        };
        // Tells whether the scene's instance still has the function behind a reference. Resolving
        // leaves one value on the stack, which is popped before the saved instance below it is
        // restored.
        auto held = [&](int reference) {
            qeScript::GetInstance(L);
            lua_rawgeti(L, LUA_REGISTRYINDEX, component->m_Scene->m_InstanceReference);
            qeScript::SetInstance(L);
            bool found = qeScript::ResolveMessageCallbackInInstance(L, reference);
            lua_pop(L, 1);
            qeScript::SetInstance(L);
            return found;
        };

        ASSERT_EQ(qeGameObject::RESULT_OK, m_Type.m_InitFunction(&params));
        send("first", 0);
        // Two references are taken while the scene is live. One will arrive with a message that is
        // dropped, the other will be released by the engine, and each must go without touching the
        // other.
        int kept = hand_out();
        int dropped = hand_out();
        ASSERT_EQ(qeGameObject::RESULT_OK, m_Type.m_FinalFunction(&params));
        {
            qeTest::LogCapture log;
            send("after", 0);
            EXPECT_TRUE(log.Contains("Instance '/hud' ran its final: the message 'after' sent from :# is dropped"));
            // A message carries the reference plus 2. Lua's LUA_NOREF is -2, so a message without
            // a callback carries 0, which is what the other calls pass. The dropped message must
            // still give the function back, or it would stay in the instance.
            send("reply", (uint64_t)dropped + 2);
            EXPECT_FALSE(held(dropped));
            EXPECT_TRUE(held(kept));
            // nor of a layout the profiles or the window choose
            SendLayoutChanged(component->m_Scene, qeHashString64("Landscape"), 0);
            send("disable", 0);
            // Enabling and disabling concern the component and not its script, so they act
            // although the script is not told.
            EXPECT_EQ(0u, component->m_Enabled);
            send("enable", 0);
            EXPECT_EQ(1u, component->m_Enabled);
        }
        // The engine's release of a reference the sender no longer needs.
        memset(storage, 0, sizeof(storage));
        // This message is recognised by its descriptor and carries data, which `send` does not
        // provide, so it is filled in by hand. The reference has the same offset of 2 as in the
        // user data.
        message->m_Id = qeGameObjectYDF::ScriptUnrefMessage::m_YDFDescriptor->m_NameHash;
        message->m_Descriptor = qeGameObjectYDF::ScriptUnrefMessage::m_YDFDescriptor;
        message->m_DataSize = sizeof(qeGameObjectYDF::ScriptUnrefMessage);
        ((qeGameObjectYDF::ScriptUnrefMessage*)message->m_Data)->m_Reference = (uint32_t)kept + 2;
        {
            qeTest::LogCapture log;
            EXPECT_EQ(qeGameObject::RESULT_OK, m_Type.m_OnMessageFunction(&message_params));
            // The release is meant for the engine's bookkeeping and not for the script, so it is
            // carried out after the final without the line about a dropped message.
            EXPECT_FALSE(log.Contains("ran its final"));
        }
        EXPECT_FALSE(held(kept));

        // Initialized again (its collection came back), it takes messages.
        ASSERT_EQ(qeGameObject::RESULT_OK, m_Type.m_InitFunction(&params));
        send("again", 0);
        // Of the messages sent, the script has seen the one before the final and the one after the
        // second init. Neither reply function was called, as `replies` would be 1 or more
        // otherwise.
        EXPECT_EQ("", RunLua("assert(got == 'first again ', got)\n"
                             "assert(replies == nil and inits == 2 and finals == 1)"));
        ASSERT_EQ(qeGameObject::RESULT_OK, m_Type.m_FinalFunction(&params));
        DestroyAll(world, resource, component);
    }

    // Before its init a scene takes no callback: the engine holds posts and
    // input back from an object until its init, so one that comes anyway is
    // refused and logged as the internal error it is; enable and disable
    // still act on the component, and a layout chosen meanwhile is not
    // reported.
    TEST_F(GuiComponentTest, ASceneRefusesCallbacksBeforeItsInit)
    {
        // Both callbacks would leave a mark in `got`, and on_input would return true. A nil `got`
        // and an ignored input at the end show that neither ran.
        WriteModule("/early.gui_scriptc", "function on_message(self, id) got = (got or '') .. 'on_message ' end\n"
                                          "function on_input(self) got = (got or '') .. 'on_input ' return true end\n");
        void* world = 0;
        void* resource = 0;
        GuiComponent* component = CreateFrom("script: \"/early.gui_scriptc\" nodes { id: \"a\" }", &world, &resource);
        ASSERT_NE(nullptr, component);
        uintptr_t user_data = (uintptr_t)component;
        alignas(16) uint8_t storage[QE_MESSAGE_HEADER_SIZE + 64] = {0};
        qeMessage::Message* message = (qeMessage::Message*)storage;
        qeGameObject::ComponentMessageParams message_params = {0, world, Context(), &user_data, message};
        {
            qeTest::LogCapture log;
            message->m_Id = qeHashString64("ping");
            // The refusal is logged but not returned: the callback reports RESULT_OK, so a caller
            // has to look at the log.
            EXPECT_EQ(qeGameObject::RESULT_OK, m_Type.m_OnMessageFunction(&message_params));
            EXPECT_TRUE(log.Contains("Internal error: the engine called 'on_message' of instance '' before its init; the call is refused."));
            message->m_Id = qeHashString64("disable");
            // The same message struct is used again with another id. Disabling takes effect before
            // the init, and the flag is put back by "enable" so that the input below is not
            // ignored merely because the component is disabled.
            EXPECT_EQ(qeGameObject::RESULT_OK, m_Type.m_OnMessageFunction(&message_params));
            EXPECT_EQ(0u, component->m_Enabled);
            message->m_Id = qeHashString64("enable");
            EXPECT_EQ(qeGameObject::RESULT_OK, m_Type.m_OnMessageFunction(&message_params));
            EXPECT_EQ(1u, component->m_Enabled);

            qeGameObject::ScriptInputAction action;
            qeGameObject::ClearScriptInputAction(&action);
            action.m_ActionId = qeHashString64("jump");
            qeGameObject::ComponentInputParams input_params;
            memset((void*)&input_params, 0, sizeof(input_params));
            input_params.m_InputAction = &action;
            input_params.m_Context = Context();
            input_params.m_UserData = &user_data;
            // INPUT_RESULT_IGNORED means that the action stays available to others, although the
            // script's on_input would have consumed it.
            EXPECT_EQ(qeGameObject::INPUT_RESULT_IGNORED, m_Type.m_OnInputFunction(&input_params));
            EXPECT_TRUE(log.Contains("Internal error: the engine called 'on_input' of instance '' before its init; the call is refused."));
            // A layout chosen before the init is what the init finds: no
            // "layout_changed" reaches the scene.
            SendLayoutChanged(component->m_Scene, qeHashString64("Landscape"), 0);
        }
        EXPECT_EQ("", RunLua("assert(got == nil, got)"));
        DestroyAll(world, resource, component);
    }

    // A component that the replacement of its scene file has not reached
    // (the reload walk has not come to it yet, or never will: its object is
    // going) keeps the scene it was set up from whole: choosing the layout
    // again reads its own layouts, not the description the replacement freed
    // (ASan); told of the reload, it takes the new file's.
    TEST_F(GuiComponentTest, AComponentNotToldOfItsScenesReplacementKeepsWhatItWasSetUpFrom)
    {
        Profiles profiles(m_GuiContext);
        void* world = 0;
        void* resource = 0;
        GuiComponent* component = CreateInTallWindow(PROFILED_SCENE, LAYOUT_SCRIPT, &world, &resource);
        ASSERT_NE(nullptr, component);
        // The new file has another node and a "wide" layout with another position, and no "tall".
        // Any of its values found in the scene before the reload callback would show that the
        // component had read the new description.
        WriteScene("/scene.guic", "script: \"/layout.gui_scriptc\"\n"
                                  "nodes { id: \"b\" position { x: 1 } }\n"
                                  "layouts { name: \"wide\" nodes { id: \"b\" position { x: 7 } } }");
        // Replaces the resource and deliberately stops there; the component's reload callback
        // follows further down.
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/scene.guic", 0));

        // Makes the component apply a layout while the resource holds the new content. It has to
        // come from the description of the set-up: "a" moves to 100, and the 7 of the new file
        // belongs to a node that does not exist yet.
        qeGui::SetPhysicalResolution(m_GuiContext, 1280, 720);
        qeGui::HScene scene = component->m_Scene;
        EXPECT_EQ(qeHashString64("wide"), qeGui::GetLayout(scene));
        ASSERT_NE(0u, qeGui::GetNodeById(scene, "a"));
        EXPECT_EQ(100.0f, qeGui::GetNodePosition(scene, qeGui::GetNodeById(scene, "a")).x);

        uintptr_t user_data = (uintptr_t)component;
        qeGameObject::ComponentOnReloadParams params = {0, resource, world, Context(), &user_data};
        // From here on the component has the new file's nodes. The window is still 1280x720, so
        // "wide" is applied to them at once and "b" stands at 7, not at its base position of 1.
        m_Type.m_OnReloadFunction(&params);
        EXPECT_EQ(0u, qeGui::GetNodeById(scene, "a"));
        ASSERT_NE(0u, qeGui::GetNodeById(scene, "b"));
        EXPECT_EQ(7.0f, qeGui::GetNodePosition(scene, qeGui::GetNodeById(scene, "b")).x);
        DestroyAll(world, resource, component);
    }

    // A script run by a walk over the world's components (the update here)
    // may destroy any component of the world, the one the walk stands on too
    // (a replacement its script makes rebuilds its object): the walk reaches
    // each component still alive once and none that went (ASan), and the
    // components go whole when the walk ends.
    TEST_F(GuiComponentTest, ComponentsDestroyedDuringTheUpdateGoWhenItEnds)
    {
        // `destroy` is a function the test sets below. The script clears the global before it
        // calls it, so the first component updated does the destroying and the others do not
        // repeat it.
        WriteModule("/walk.gui_scriptc", "function update(self, dt)\n"
                                         "  updates = (updates or 0) + 1\n"
                                         "  if destroy then local f = destroy; destroy = nil; f() end\n"
                                         "end");
        WriteScene("/scene.guic", "script: \"/walk.gui_scriptc\" nodes { id: \"a\" }");
        void* resource = 0;
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/scene.guic", &resource));
        void* world = NewWorld(8);
        uintptr_t made[3] = {};
        // By reference, because Create writes the component into the array and the later callbacks
        // get the address of that same entry.
        for (uintptr_t& user_data : made)
        {
            ASSERT_EQ(qeGameObject::RESULT_OK, Create(world, resource, &user_data));
            qeGameObject::ComponentParams params = {0, 0, world, Context(), &user_data};
            ASSERT_EQ(qeGameObject::RESULT_OK, m_Type.m_InitFunction(&params));
            ASSERT_EQ(qeGameObject::RESULT_OK, m_Type.m_AddToUpdateFunction(&params));
        }
        // The first one updated destroys itself and the last one.
        struct Doomed
        {
            qeGameObject::ComponentType* m_Type;
            void*                        m_World;
            uintptr_t                    m_Components[2];
        } doomed = {&m_Type, world, {made[0], made[2]}};
        lua_pushlightuserdata(L, &doomed);
        lua_pushcclosure(
            L,
            [](lua_State* L) -> int {
                Doomed* d = (Doomed*)lua_touserdata(L, lua_upvalueindex(1));
                // The components are destroyed from within the update of one of them, the first in
                // the list here. What follows in the walk must therefore not rely on the entries
                // it has not reached yet.
                for (uintptr_t user_data : d->m_Components)
                {
                    qeGameObject::DestroyComponentParams params = {0, 0, d->m_World, d->m_Type->m_Context, &user_data};
                    d->m_Type->m_DestroyFunction(&params);
                }
                return 0;
            },
            1);
        lua_setglobal(L, "destroy");

        qeGameObject::UpdateContext context;
        context.m_DT = 1.0f / 60.0f;
        qeGameObject::UpdateComponentsParams update = {0, &context, world, Context()};
        qeGameObject::UpdateComponentsResult result;
        EXPECT_EQ(qeGameObject::RESULT_OK, m_Type.m_UpdateFunction(&update, &result));
        // Of three components two are updated: the first, which destroys itself and the third, and
        // then the second. The third is gone before its turn.
        EXPECT_EQ("", RunLua("assert(updates == 2, tostring(updates))"));
        GuiWorld* gui_world = (GuiWorld*)world;
        // Checked after the update has returned: one component is in the world's list, and the
        // list of those that left during the walk has been emptied.
        ASSERT_EQ(1u, gui_world->m_Components.Size());
        EXPECT_EQ((GuiComponent*)made[1], gui_world->m_Components[0]);
        EXPECT_EQ(0u, gui_world->m_LeftComponents.Size());
        // One more update reaches the one component left, so the count rises from 2 to 3.
        EXPECT_EQ(qeGameObject::RESULT_OK, m_Type.m_UpdateFunction(&update, &result));
        EXPECT_EQ("", RunLua("assert(updates == 3, tostring(updates))"));
        DestroyAll(world, resource, (GuiComponent*)made[1]);
    }

    // Property handlers for names the component does not handle: the
    // tables grow past their first eight entries; absent names are refused.
    TEST_F(GuiComponentTest, PropertyHandlerTablesGrowAndRefuseUnknownNames)
    {
        struct Handlers
        {
            // Serves as an address to find again; the test does not call it.
            static qeGameObject::PropertyResult Set(qeGui::HScene, const qeGameObject::SetPropertyParams&)
            {
                return qeGameObject::PROPERTY_RESULT_OK;
            }
        };
        // Nine entries are one more than the first size of eight, so the table grows to 16 during
        // the last registration. The small numbers stand where hashes of names are used otherwise.
        // The tables belong to the process, so the entries 1 to 8 stay after the test.
        for (uint64_t i = 1; i <= 9; ++i)
            EXPECT_EQ(0, RegisterGuiSetPropertyHandler(i, Handlers::Set));
        EXPECT_EQ(16u, GetGuiSetPropertyHandlerCapacity());
        // The entry that caused the growth is found afterwards. It is also the one unregistered at
        // the end, after which a search gives null.
        EXPECT_EQ(Handlers::Set, FindGuiSetPropertyHandler(9));
        EXPECT_EQ(-7, UnregisterGuiGetPropertyHandler(qeHashString64("nothing")));
        EXPECT_EQ(-2, UnregisterGuiSetPropertyHandler(qeHashString64("nothing")));
        EXPECT_EQ(0, UnregisterGuiSetPropertyHandler(9));
        EXPECT_EQ(nullptr, FindGuiSetPropertyHandler(9));
    }

    // Needs no fixture, as the function works on its arguments alone. Data pointer and size are
    // changed by the call: of 32 bytes the first 16 are the header, so 16 are left and the pointer
    // moves on by as many. The two headers differ in two bytes, and that makes the second one
    // unknown.
    TEST(GuiDynamicTextures, AstcHeadersAreCheckedAndSkipped)
    {
        uint8_t known[32] = {0x13, 0xAB, 0xA1, 0x5C, 4, 4, 1, 8, 0, 0, 8, 0, 0, 1, 0, 0};
        uint8_t unknown[32] = {0x13, 0xAB, 0xA1, 0x5C, 7, 3, 1, 8, 0, 0, 8, 0, 0, 1, 0, 0};
        const void* data = known;
        uint32_t size = sizeof(known);
        qeGraphics::TextureFormat format;
        uint32_t compression = 0;
        EXPECT_TRUE(GetDynamicTextureFormat(qeGui::TEXTURE_FORMAT_RGBA, qeGui::TEXTURE_COMPRESSION_ASTC, "/a.texturec", &data, &size,
                                            &format, &compression));
        EXPECT_EQ(16u, size);
        EXPECT_EQ((const void*)(known + 16), data);
        EXPECT_EQ(5u, compression);
        qeTest::LogCapture log;
        // The first call has moved both variables past a header, so they are set again for the
        // second array. Its failure is logged with the path given to the function.
        data = unknown;
        size = sizeof(unknown);
        EXPECT_FALSE(GetDynamicTextureFormat(qeGui::TEXTURE_FORMAT_RGBA, qeGui::TEXTURE_COMPRESSION_ASTC, "/b.texturec", &data, &size,
                                             &format, &compression));
        EXPECT_TRUE(log.Contains("Failed to create texture resource /b.texturec"));
    }
}

namespace
{
    // The font map the stand-in font resources carry.
    qeRender::HFontMap g_TextObjectFontMap = 0;

    // The font resource borrows the map from the global, which has to be set before a scene loads
    // a font. TextObjectFontDestroy therefore frees the struct alone and leaves the map to the
    // fixture that made it.
    qeResource::Result TextObjectFontCreate(const qeResource::CreateParams* params)
    {
        FontResource* font = (FontResource*)calloc(1, sizeof(FontResource));
        font->m_FontMap = g_TextObjectFontMap;
        font->m_Version = 1;
        qeResource::DescriptorSetResource(params->m_Resource, font);
        return qeResource::RESULT_OK;
    }

    qeResource::Result TextObjectFontDestroy(const qeResource::DestroyParams* params)
    {
        free(qeResource::DescriptorGetResource(params->m_Resource));
        return qeResource::RESULT_OK;
    }

    // The state value of the layout's tag `id` (what its styles follow).
    uint64_t LinkState(const qeFont::TextLayout* layout, const char* id)
    {
        // The tags and their values are two arrays with the same index. A missing tag gives all
        // bits set and not 0, because 0 is the normal state of a link and would hide that the tag
        // was not found.
        for (uint32_t i = 0; i < layout->m_Tags.Size(); ++i)
        {
            if (layout->m_Tags[i].m_Id == qeHashString64(id))
                return layout->m_TagValues[i];
        }
        return ~0ull;
    }

    // Each message becomes one entry with the fields a link message may carry; fields it lacks are
    // nil. on_input returns nothing and counts its calls, which shows that the script gets pointer
    // input besides the link messages.
    const char* const TEXT_OBJECT_SCRIPT =
        "function init(self) events = {} end\n"
        "function on_message(self, message_id, message)\n"
        "  events[#events + 1] = {id = message_id, link = message.id, type = message.type, src = message.src}\n"
        "end\n"
        "function on_input(self, action_id, action) inputs = (inputs or 0) + 1 end\n";

    // Links of GUI text nodes over a real layout of DejaVu Sans (the font
    // map stands on the fake graphics device; nothing is drawn).
    class GuiTextObjectTest : public GuiComponentTest
    {
    protected:
        // The map has to exist before any font is loaded, and the font type can be added only
        // after the base class has made the factory, so the base SetUp stands between the two.
        void SetUp() override
        {
            m_Map = qeGameSystemTest::NewLayoutFontMap(&m_Font);
            ASSERT_NE(nullptr, m_Font);
            ASSERT_NE(nullptr, m_Map);
            g_TextObjectFontMap = m_Map;
            GuiComponentTest::SetUp();
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "fontc", 0, 0, TextObjectFontCreate, 0, TextObjectFontDestroy, 0));
            qeTest::WriteFile(m_Dir / "/f.fontc", "");
            WriteModule("/links.gui_scriptc", TEXT_OBJECT_SCRIPT);
        }

        // The base class goes first, since it releases the collection whose font resource refers
        // to the map. Then the map is deleted, and after it the font it was built from. The
        // pointers are tested in case SetUp stopped early.
        void TearDown() override
        {
            GuiComponentTest::TearDown();
            g_TextObjectFontMap = 0;
            if (m_Map)
                qeRender::DeleteFontMap(m_Map);
            if (m_Font)
                qeFont::DestroyFont(m_Font);
            qeGraphics::ResetAdapterRegistryForTesting();
        }

        // The scene's text nodes (`nodes`) in /hud of a collection, initialised with input focus.
        void Load(const std::string& nodes)
        {
            // The nodes can use the font "f" and the layer "top", which are declared here. Input
            // focus is needed as well, because Pointer goes through the collection's input
            // dispatch.
            WriteScene("/links.guic", "script: \"/links.gui_scriptc\"\nfonts { name: \"f\" font: \"/f.fontc\" }\n"
                                      "layers { name: \"top\" }\n" + nodes);
            LoadCollection("/links.guic");
            ASSERT_TRUE(qeGameObject::Init(m_Collection));
            qeGameObject::AcquireInputFocus(m_Collection, Hud());
        }

        // Without flags it is a move of the pointer; tests add PRESSED or RELEASED. The POINTER
        // flag is what tells these actions from a key such as the one Input sends. It is
        // dispatched at once, so the hover state can be read right after.
        void Pointer(float x, float y, uint16_t flags = 0)
        {
            qeGameObject::ScriptInputAction action;
            qeGameObject::ClearScriptInputAction(&action);
            action.m_ActionId = qeHashString64("touch");
            action.m_X = x;
            action.m_Y = y;
            action.m_Flags = (uint16_t)(qeGameObject::INPUT_ACTION_POINTER | flags);
            ASSERT_EQ(qeGameObject::RESULT_OK, qeGameObject::DispatchInput(m_Collection, &action, 1));
        }

        // Hash of the hovered link's id, or 0 when the pointer is over none.
        uint64_t Hovered() { return HudComponent()->m_HoverTextObject.m_TagId; }

        // A point over the link `id` of the text node `node` (searched across
        // the node's box as the scene places it); the scan's messages are forgotten.
        bool FindLink(const char* node, const char* id, float* out_x, float* out_y)
        {
            qeGui::HScene scene = HudComponent()->m_Scene;
            qeGui::HNode handle = qeGui::GetNodeById(scene, node);
            qeVMath::Matrix4 m = qeGui::GetNodeWorldTransform(scene, handle);
            qeVMath::Vector3 size = qeGui::GetNodeSize(scene, handle);
            // Takes the scale from the diagonal of the world transform, so the node must not be
            // rotated. The translation is the centre of the box, and half the size is taken off to
            // get to its lower left corner.
            float w = size.x * m.m_Col[0].x, h = size.y * m.m_Col[1].y;
            float x0 = m.m_Col[3].x - w / 2, y0 = m.m_Col[3].y - h / 2;
            // About 200 steps across the box, but no step below 1: a width of 200 gives 1 and a
            // width of 640 gives 3.2. The loops start half a step inside, so the edge itself is
            // not tried.
            float step = w / 200.0f > 1.0f ? w / 200.0f : 1.0f;
            uint64_t hash = qeHashString64(id);
            for (float y = y0 + step / 2; y < y0 + h; y += step)
                for (float x = x0 + step / 2; x < x0 + w; x += step)
                {
                    Pointer(x, y);
                    if (Hovered() == hash)
                    {
                        *out_x = x;
                        *out_y = y;
                        // A point far outside ends the hover, so the caller starts without a
                        // hovered link. The events of the scan are cleared after that move,
                        // because the move itself sends one.
                        Pointer(-10000, -10000);
                        RunLua("events = {}");
                        return true;
                    }
                }
            Pointer(-10000, -10000);
            RunLua("events = {}");
            return false;
        }

        qeFont::HFont      m_Font = 0;
        qeRender::HFontMap m_Map = 0;
    };

    // From one link to another: unhovered for the first, then hovered for
    // the second. Pressed and released on a link: clicked with its id, kind
    // and "src", and it stays hovered; released elsewhere: no click.
    TEST_F(GuiTextObjectTest, LinksFollowThePointer)
    {
        // The box is centred on its position, so it spans 10 to 210 in x and 20 to 60 in y before
        // the scene's adjustment. One link has a "src" and the other does not.
        Load("nodes { id: \"t\" type: TYPE_TEXT font: \"f\" position { x: 110 y: 40 } size { x: 200 y: 40 } "
             "text: \"<link id=one src=first>AAAA</link> <link id=two>BBBB</link>\" }");
        float ax = 0, ay = 0, bx = 0, by = 0;
        ASSERT_TRUE(FindLink("t", "one", &ax, &ay)) << "no point of the box picks link one";
        ASSERT_TRUE(FindLink("t", "two", &bx, &by));
        // The component keeps one layout per text node under the node's handle. The pointer is
        // taken after the scan, when the layout has been made, and its tag values are read through
        // it after each move.
        qeFont::TextLayout* layout = HudComponent()->m_TextLayouts.Get(qeGui::GetNodeById(HudComponent()->m_Scene, "t"))
                                         ? (qeFont::TextLayout*)HudComponent()->m_TextLayouts.Get(
                                               qeGui::GetNodeById(HudComponent()->m_Scene, "t"))->m_Layout
                                         : 0;
        ASSERT_NE(nullptr, layout);

        Pointer(ax, ay);
        Pointer(bx, by);
        // The first move comes from outside and gives one event. The second leaves one link for
        // another and gives two, with the leaving reported before the arriving.
        EXPECT_EQ("", RunLua("assert(#events == 3, #events)\n"
                             "assert(events[1].id == hash('text_object_hovered') and events[1].link == hash('one'))\n"
                             "assert(events[2].id == hash('text_object_unhovered') and events[2].link == hash('one'))\n"
                             "assert(events[3].id == hash('text_object_hovered') and events[3].link == hash('two'))\n"
                             "assert(inputs and inputs > 0)\n"
                             "events = {}"));
        EXPECT_EQ(TEXT_LINK_HOVER, LinkState(layout, "two"));
        EXPECT_EQ(0ull, LinkState(layout, "one"));

        // Press on one, release on two: no click, both end normal or hovered.
        Pointer(ax, ay, qeGameObject::INPUT_ACTION_PRESSED);
        // A press makes the link active instead of hovered. Moving off it puts it back to 0 at the
        // next move, while the button is still down, so no release is needed for that.
        EXPECT_EQ(TEXT_LINK_ACTIVE, LinkState(layout, "one"));
        Pointer(bx, by);
        EXPECT_EQ(0ull, LinkState(layout, "one"));
        // The release comes down on a link other than the pressed one. The loop looks at all
        // events and not at the last one, so a click reported at any point would be found.
        Pointer(bx, by, qeGameObject::INPUT_ACTION_RELEASED);
        EXPECT_EQ("", RunLua("for _, e in ipairs(events) do assert(e.id ~= hash('text_object_clicked')) end\n"
                             "events = {}"));

        Pointer(ax, ay);
        Pointer(ax, ay, qeGameObject::INPUT_ACTION_PRESSED);
        Pointer(ax, ay, qeGameObject::INPUT_ACTION_RELEASED);
        // The click is the last event of the release, with no hover reported after it. The link
        // was hovered before the press and goes back to that state.
        EXPECT_EQ("", RunLua("local clicked = events[#events]\n"
                             "assert(clicked.id == hash('text_object_clicked'), tostring(clicked.id))\n"
                             "assert(clicked.link == hash('one') and clicked.type == hash('link') and clicked.src == 'first')"));
        EXPECT_EQ(TEXT_LINK_HOVER, LinkState(layout, "one"));

        // Keys change nothing; "disable" puts the link back to normal.
        ASSERT_EQ(qeGameObject::RESULT_OK, Input("jump"));
        // An action without the pointer flag carries no position, so it must not count as a
        // pointer that has left the link.
        EXPECT_EQ(qeHashString64("one"), Hovered());
        // The message waits for the frame. There is no pointer action after it, so the link's
        // state has to be reset by the disabling itself.
        Send("disable");
        Frame();
        EXPECT_EQ(0ull, LinkState(layout, "one"));
        EXPECT_EQ(0u, Hovered());
        EXPECT_TRUE(qeGameObject::Final(m_Collection));
    }

    // Overlapping text nodes: the later one in tree order wins, unless the
    // other stands in a higher layer; a disabled parent hides its subtree.
    TEST_F(GuiTextObjectTest, HigherLayerThenLaterNodeWins)
    {
        // Both nodes get the same place, size and letters, so their links cover each other
        // completely and the choice depends on the order of the nodes alone.
        const std::string text = " type: TYPE_TEXT font: \"f\" position { x: 110 y: 40 } size { x: 200 y: 40 } ";
        Load("nodes { id: \"first\"" + text + "text: \"<link id=under>WWWWWWWW</link>\" }\n"
             "nodes { id: \"second\"" + text + "text: \"<link id=over>WWWWWWWW</link>\" }");
        float x = 0, y = 0;
        ASSERT_TRUE(FindLink("second", "over", &x, &y));
        float ux = 0, uy = 0;
        // The scan tries the whole box and finds no point for the lower link, as "second" lies
        // over all of it.
        EXPECT_FALSE(FindLink("first", "under", &ux, &uy));
        qeGui::HScene scene = HudComponent()->m_Scene;
        // "second" is in no named layer, so "top" puts "first" above it although it comes earlier
        // in the scene.
        ASSERT_EQ(qeGui::RESULT_OK, qeGui::SetNodeLayer(scene, qeGui::GetNodeById(scene, "first"), "top"));
        Pointer(x, y);
        EXPECT_EQ(qeHashString64("under"), Hovered());
        // The node that would win is switched off, and the point found for "over" answers for
        // "second" again. The same x and y can be used throughout because neither node moves.
        qeGui::SetNodeEnabled(scene, qeGui::GetNodeById(scene, "first"), false);
        Pointer(x, y);
        EXPECT_EQ(qeHashString64("over"), Hovered());
        EXPECT_TRUE(qeGameObject::Final(m_Collection));
    }
}
