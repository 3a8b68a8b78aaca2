// Factories: the "factoryc" resource and component, the "create" message and
// the "factory" Lua module, over a resource factory in a temporary folder
// with text prototypes ("id path" lines) and Lua scripts.
#include "../../../gameobject/src/test/test_script.h"

#include <sys/stat.h>

#include <fstream>
#include <map>

#include <factory_ydf.h>
#include <sprite_ydf.h>

#include <qesdk/gameobject/gameobject_spawn.h>
#include <qesdk/gamesys/factory.h>
#include <qesdk/gamesys/script_window.h>
#include <qesdk/gamesys/gamesys_register.h>
#include <qesdk/gamesys/sprite.h>
#include <qesdk/script/script_hash.h>
#include <qesdk/script/script_url.h>

namespace qeGameObjectTest
{
    using namespace qeGameSystem;

    // A "factory_desc" in its wire form.
    static std::string FactoryDescBytes(const std::string& prototype, bool load_dynamically, bool dynamic_prototype)
    {
        // Protobuf fields written by hand: a tag byte of field number times 8 plus wire type, then
        // the value. The tag 0x0A is field 1 with a length, 0x10 and 0x18 are fields 2 and 3 as
        // varints.
        std::string bytes;
        bytes += (char)0x0A;
        // The length is a varint written as one byte, so the path must be shorter than 128
        // characters; "/spawned.goc" gives 12.
        bytes += (char)prototype.size();
        bytes += prototype;
        // A false flag is left out altogether, which a protobuf reader takes as the default.
        if (load_dynamically)
            bytes += std::string("\x10\x01", 2);
        if (dynamic_prototype)
            bytes += std::string("\x18\x01", 2);
        return bytes;
    }

    // Script resources: the file is Lua source.
    struct ScriptResource
    {
        TestModule* m_Module;
        Script*     m_Script;
    };

    // The "scriptc" type is registered without a context and before the Lua state is at hand, so
    // its create callback finds the state here. SetUp fills it before the first prototype loads.
    static lua_State* g_FactoryTestLuaState = 0;

    // The module records behind the loaded scripts (they live as long as the script).
    static std::map<Script*, TestModule*>& ScriptModules()
    {
        // Shared by the tests of one run; ScriptResDestroy erases its entry, so nothing carries
        // over once a test's resource factory is deleted.
        static std::map<Script*, TestModule*> modules;
        return modules;
    }

    // Every test script declares the number property "speed" (default 1).
    static void DeclareSpeed(qeGameObjectYDF::PropertyDeclarations* decls)
    {
        // Static, because the declarations keep pointers to the entry and to its default. The
        // scripts share them, and each call writes the same contents again.
        static qeGameObjectYDF::PropertyDeclarationEntry entry;
        static float defaults[1] = {1.0f};
        memset((void*)&entry, 0, sizeof(entry));
        entry.m_Key = "speed";
        entry.m_Id = qeHashString64("speed");
        // Position in the float values below, so the property's default is defaults[0], 1.
        entry.m_Index = 0;
        decls->m_NumberEntries.m_Elements = &entry;
        decls->m_NumberEntries.m_Count = 1;
        decls->m_FloatValues.m_Elements = defaults;
        decls->m_FloatValues.m_Count = 1;
    }

    // Builds the module record, then the script on top of it, and files the record under the
    // script so that ScriptResDestroy can find it again.
    static qeResource::Result ScriptResCreate(const qeResource::CreateParams* params)
    {
        // The length is passed along because the file's bytes are not a terminated string.
        TestModule* module = new TestModule(std::string((const char*)params->m_Buffer, params->m_BufferSize), params->m_Filename);
        // Has to come before NewScript, so that the script is made from a module that already
        // declares "speed".
        DeclareSpeed(&module->m_Module.m_Properties);
        Script* script = NewScript(g_FactoryTestLuaState, &module->m_Module);
        if (!script)
        {
            // No script took the record, so it is freed here; nothing was entered in the map yet.
            delete module;
            return qeResource::RESULT_FORMAT_ERROR;
        }
        params->m_Resource->m_Resource = script;
        ScriptModules()[script] = module;
        return qeResource::RESULT_OK;
    }

    // Deletes the script before its module record, since the script was made from that record, and
    // drops the map entry last because the lookup of the record needs it.
    static qeResource::Result ScriptResDestroy(const qeResource::DestroyParams* params)
    {
        Script* script = (Script*)params->m_Resource->m_Resource;
        DeleteScript(script);
        delete ScriptModules()[script];
        ScriptModules().erase(script);
        return qeResource::RESULT_OK;
    }

    // PostFactoryCreateMessage raises: it runs inside a protected call.
    static PropertyContainer* g_PostedProperties = 0;
    static qeMessage::URL     g_PostReceiver;

    // A Lua C function receives nothing but the state, so the receiver and the properties come
    // through the two statics above.
    static int PostCreate(lua_State* L)
    {
        PostFactoryCreateMessage(L, &g_PostReceiver, 0, g_PostedProperties, qeVMath::Vector3(), qeVMath::Quat(), qeVMath::Vector3(1.0f));
        return 0;
    }

    // Runs Lua as the script of a "/caller" instance in a collection of 16, whose prototype
    // carries a script and three factories. The prototypes, scripts and factory resources are
    // files in a temporary folder, loaded through a real resource factory, so loading, reference
    // counts and failures are exercised too.
    class FactoryModuleTest : public ScriptTest
    {
    protected:
        std::string          m_Dir;
        qeResource::HFactory m_Factory = 0;
        PrototypeTypeContext m_PrototypeContext;
        // The component type is registered with this object's address, so later changes to its
        // fields reach the registered type: SetUp adds the script context afterwards, and one test
        // lowers the limit.
        FactoryContext       m_FactoryContext;
        uint32_t             m_FactoryType = 0;
        HInstance            m_Caller = 0;

        // Binary mode keeps the factory bytes as they are, and the stream closes the file on
        // return, before anything loads it.
        void Write(const std::string& name, const std::string& bytes)
        {
            std::ofstream file(m_Dir + "/" + name, std::ios::binary);
            file << bytes;
        }

        void SetUp() override
        {
            // Calls the grandparent's set-up and not ScriptTest's, because the "factoryc" type
            // must be registered in between; SetUpAfterRegister further down does the rest.
            GameObjectTest::SetUp();
            // A writable array, as mkdtemp replaces the X characters in place.
            char pattern[] = "/tmp/qe_factory_XXXXXX";
            ASSERT_TRUE(mkdtemp(pattern) != 0);
            m_Dir = pattern;
            // Counts inits and finals in Lua globals and publishes the speed it started with, so a
            // test can see from outside what happened to spawned instances.
            Write("spawned.scriptc", "function init(self) spawned_inits = (spawned_inits or 0) + 1 spawned_speed = self.speed end\n"
                                     "function final(self) spawned_finals = (spawned_finals or 0) + 1 end\n");
            Write("spawned.goc", "script /spawned.scriptc\n");
            Write("other.goc", "script /spawned.scriptc\n");
            Write("caller.scriptc", "function update(self) end\n");
            Write("caller.goc", "script /caller.scriptc\nfactory /f.factoryc\ndyn /dyn.factoryc\nbad /bad.factoryc\n");
            Write("solo.goc", "script /caller.scriptc\n");
            Write("f.factoryc", FactoryDescBytes("/spawned.goc", false, false));
            Write("dyn.factoryc", FactoryDescBytes("/spawned.goc", true, true));
            // Names a file that does not exist. It is loaded on demand, so the caller's prototype
            // can still be created and the failure appears when something is spawned from it.
            Write("bad.factoryc", FactoryDescBytes("/missing.goc", true, false));

            qeResource::NewFactoryParams params;
            qeResource::SetDefaultFactoryParams(&params);
            m_Factory = qeResource::NewFactory(&params, ("file:" + m_Dir).c_str());
            ASSERT_TRUE(m_Factory != 0);
            // The register must be set before the first ".goc" loads, because creating a prototype
            // looks up component types in it.
            m_PrototypeContext.m_Register = m_Register;
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "goc", &m_PrototypeContext, 0, PrototypeCreate, 0,
                                                                 PrototypeDestroy, PrototypeRecreate));
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "scriptc", 0, 0, ScriptResCreate, 0, ScriptResDestroy, 0));
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "factoryc", 0, ResFactoryPreload, ResFactoryCreate, 0,
                                                                 ResFactoryDestroy, ResFactoryRecreate));

            m_FactoryContext.m_Factory = m_Factory;
            // Not known yet at this point; it is filled in after SetUpAfterRegister, through the
            // same object the type was registered with.
            m_FactoryContext.m_ScriptContext = 0;
            m_FactoryContext.m_MaxFactoryCount = DEFAULT_FACTORY_MAX_COUNT;
            ComponentType type;
            memset((void*)&type, 0, sizeof(type));
            type.m_Name = "factoryc";
            // Finds the extension only because AddType ran above.
            type.m_ResourceType = qeResource::FindTypeByExtension(m_Factory, "factoryc");
            SetupFactoryComponentType(&type, &m_FactoryContext);
            m_FactoryType = GetComponentTypeCount(m_Register);
            ASSERT_EQ(RESULT_OK, RegisterComponentType(m_Register, &type));

            SetUpAfterRegister();
            g_FactoryTestLuaState = L;
            m_FactoryContext.m_ScriptContext = m_Context;
            // The script component type comes from the base fixture, so it is tied to this
            // resource factory's "scriptc" type here, before a prototype with a script is loaded.
            GetComponentTypeAt(m_Register, m_ScriptType)->m_ResourceType = qeResource::FindTypeByExtension(m_Factory, "scriptc");
            ScriptModuleContext modules;
            modules.m_LuaState = L;
            modules.m_Factory = m_Factory;
            InitializeScriptModules(modules);
            // Stack height to return to; Posts compares against it after each chunk.
            m_Top = lua_gettop(L);

            // The base fixture's collection gives way to one that loads through m_Factory. Its
            // size of 16 is what the full-collection test counts on.
            DeleteCollection(m_Collection);
            m_Collection = NewCollection("main", m_Factory, m_Register, 16, 0, 0);
            ASSERT_NE(0u, m_Collection);
            m_Caller = CreateInstance(m_Collection, "/caller.goc");
            ASSERT_NE(0u, m_Caller) << AllLines();
            ASSERT_EQ(RESULT_OK, SetIdentifier(m_Collection, m_Caller, "/caller"));
            // Position and scale differ from the defaults, so a spawned instance that takes them
            // from its caller can be told from one that does not.
            SetInstancePosition(m_Caller, qeVMath::Vector3(1.0f, 2.0f, 3.0f));
            SetInstanceScale(m_Caller, 0.5f);
            ASSERT_TRUE(Init(m_Collection));
            // The module functions act for the current script instance and resolve "#factory"
            // against it, so the caller is set before a test runs any Lua.
            MakeCurrent(m_Caller);
        }

        void TearDown() override
        {
            // Clears the current instance first, so that Lua is not left holding one that goes
            // away with the collection.
            lua_pushnil(L);
            qeScript::SetInstance(L);
            if (m_Collection)
                DeleteCollection(m_Collection);
            // The base teardown works on the same member, so it must not find the deleted
            // collection there.
            m_Collection = 0;
            // Scripts go with the factory, while their Lua state still exists.
            if (m_Factory)
                qeResource::DeleteFactory(m_Factory);
            // Finalized while the Lua state still exists; ScriptTest's teardown comes after it.
            ScriptModuleContext modules;
            modules.m_LuaState = L;
            FinalizeScriptModules(modules);
            ScriptTest::TearDown();
            std::string command = "rm -rf '" + m_Dir + "'";
            if (system(command.c_str()) != 0)
                ADD_FAILURE() << command;
        }

        // Pushes the instance's Lua object from the registry, and SetInstance takes it off again,
        // which leaves the stack level.
        void MakeCurrent(HInstance instance)
        {
            lua_rawgeti(L, LUA_REGISTRYINDEX, InstanceOf(instance)->m_InstanceReference);
            qeScript::SetInstance(L);
        }

        // One engine step: load completions run in the update and deletions take effect in the
        // post update. Running scripts changes the current instance, so the caller is made current
        // again at the end.
        void Frame()
        {
            UpdateContext context;
            context.m_DT = 0.016f;
            EXPECT_TRUE(Update(m_Collection, &context));
            EXPECT_TRUE(PostUpdate(m_Collection));
            MakeCurrent(m_Caller);
        }

        uint32_t PrototypeRefs(const char* path)
        {
            return qeResource::GetRefCountByHash(m_Factory, qeHashString64(path));
        }

    };

    TEST_F(FactoryModuleTest, CreateUsesCallerTransformScaleAndProperties)
    {
        // The first call gives no position, rotation or scale and so takes the caller's 1 2 3 and
        // 0.5; the second passes 2, and the number applies to each axis.
        EXPECT_EQ("", Run("id1 = factory.create('#factory') id2 = factory.create('#factory', nil, nil, nil, 2)"));
        lua_getglobal(L, "id1");
        uint64_t id1 = qeScript::CheckHash(L, -1);
        lua_pop(L, 1);
        lua_getglobal(L, "id2");
        uint64_t id2 = qeScript::CheckHash(L, -1);
        lua_pop(L, 1);
        // Generated ids count up: "/instance<n>" then "/instance<n+1>".
        std::string text1 = qeHashReverseSafe64(id1);
        ASSERT_EQ(0u, text1.find("/instance")) << text1;
        // Skips the nine characters of "/instance". If the first id ends in 4, the second must be
        // the hash of "/instance5".
        int n = atoi(text1.c_str() + 9);
        EXPECT_EQ(qeHashString64(("/instance" + std::to_string(n + 1)).c_str()), id2);

        HInstance first = FindInstanceById(m_Collection, id1);
        HInstance second = FindInstanceById(m_Collection, id2);
        ASSERT_TRUE(first && second);
        EXPECT_FLOAT_EQ(1.0f, GetInstancePosition(first).x);
        EXPECT_FLOAT_EQ(3.0f, GetInstancePosition(first).z);
        EXPECT_FLOAT_EQ(0.5f, GetInstanceScale(first).y);
        EXPECT_FLOAT_EQ(2.0f, GetInstanceScale(second).x);
        EXPECT_FLOAT_EQ(2.0f, GetInstanceScale(second).z);
        // No frame has run yet, so both inits happened inside factory.create.
        EXPECT_DOUBLE_EQ(2, GlobalNumber("spawned_inits"));

        // The property table replaces the script's default speed of 1 with 7 before its init runs.
        EXPECT_EQ("", Run("local id = factory.create('#factory', vmath.vector3(5, 0, 0), nil, {speed = 7})"
                          "assert(go.get_position(id).x == 5)"));
        EXPECT_DOUBLE_EQ(7, GlobalNumber("spawned_speed"));
        // The caller and three spawned instances.
        EXPECT_EQ(4u, GetInstanceCount(m_Collection));

        // Bad arguments raise; nothing is spawned.
        EXPECT_NE(std::string::npos, Run("factory.create('#factory', nil, nil, nil, 'big')").find("number expected"));
        EXPECT_NE(std::string::npos, Run("factory.create('#nothing')").find("The component could not be found"));
        // This component exists but is no factory, which gives a different error from the missing
        // one above.
        EXPECT_NE(std::string::npos, Run("factory.create('#script')").find("Component expected to be of type 'factoryc'"));
        EXPECT_EQ(4u, GetInstanceCount(m_Collection));

        // Spawned instances join the update and go with their deletion.
        Frame();
        // Takes effect in the post update of the next frame, not here; the instance spawned second
        // stays, so just one final is counted.
        Delete(m_Collection, first, false);
        Frame();
        EXPECT_FALSE(IsInstanceAlive(first));
        EXPECT_DOUBLE_EQ(1, GlobalNumber("spawned_finals"));
    }

    TEST_F(FactoryModuleTest, FullCollectionAndMissingPrototypeReturnNil)
    {
        // The caller takes one of the 16 instances.
        EXPECT_EQ("", Run("ids = {} for i = 1, 15 do ids[i] = factory.create('#factory') assert(ids[i]) end"));
        // A full collection answers nil and raises no error. Trying twice shows that the first
        // failure left nothing behind that changes the second.
        EXPECT_EQ("", Run("assert(factory.create('#factory') == nil) assert(factory.create('#factory') == nil)"));
        EXPECT_TRUE(LoggedAnywhere("Could not spawn an instance of prototype /spawned.goc."));
        EXPECT_EQ(16u, GetInstanceCount(m_Collection));
        // Failed creates gave their reserved index back: after a deletion one fits again.
        EXPECT_EQ("", Run("go.delete(ids[1])"));
        // The deletion frees the slot in this frame's post update; without it the create below
        // would still find 16 instances.
        Frame();
        EXPECT_EQ("", Run("assert(factory.create('#factory'))"));
        EXPECT_EQ(16u, GetInstanceCount(m_Collection));
        // The collection is full again, but the two messages checked next show that this nil comes
        // from the missing prototype.
        EXPECT_EQ("", Run("assert(factory.create('#bad') == nil)"));
        EXPECT_TRUE(LoggedAnywhere("Failed to get factory prototype resource: /missing.goc"));
        EXPECT_TRUE(LoggedAnywhere("Unable to find the prototype specified in the factory component."));
    }

    TEST_F(FactoryModuleTest, CreateMessagesAndLyingPayloads)
    {
        qeMessage::URL receiver;
        memset(&receiver, 0, sizeof(receiver));
        receiver.m_Socket = GetCollectionSocket(m_Collection);
        receiver.m_Path = qeHashString64("/caller");
        receiver.m_Fragment = qeHashString64("factory");
        const qeYDF::MessageDescriptor* descriptor = qeGameSystemYDF::Create::m_YDFDescriptor;
        uint64_t socket = receiver.m_Socket;

        // Larger than the biggest size posted, 513, so that each post reads inside the array.
        uint8_t payload[600];
        memset(payload, 0, sizeof(payload));
        // The same bytes seen as the message's struct; properties, when there are any, follow it
        // from byte 64 on.
        qeGameSystemYDF::Create* create = (qeGameSystemYDF::Create*)payload;
        // With x, y and z at zero this makes the identity rotation.
        create->m_Rotation.m_W = 1.0f;
        create->m_Position.m_X = 4.0f;
        create->m_Id = qeHashString64("/made");
        create->m_Scale = 3.0f;
        // A lying container (garbage after the 64 bytes), then sizes out of range.
        memset(payload + 64, 0x7f, 100);
        // 164 reaches the property reader and fails there on the garbage. 513 is one over the 64
        // bytes of the struct plus the 448 allowed for properties, and 10 is less than the struct.
        const uint32_t sizes[] = {64 + 100, 64 + 449, 10};
        for (uint32_t size : sizes)
        {
            ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::Post(0, &receiver, descriptor->m_NameHash, 0, 0, descriptor, payload, size, 0));
        }
        EXPECT_TRUE(DispatchCollectionMessages(m_Collection, &socket, 1));
        // Still just the caller: none of the three messages spawned anything.
        EXPECT_EQ(1u, GetInstanceCount(m_Collection));
        EXPECT_TRUE(LoggedAnywhere("The properties of the factory create message could not be read."));
        EXPECT_TRUE(LoggedAnywhere("The factory create message has an invalid size of 513 bytes."));
        EXPECT_TRUE(LoggedAnywhere("The factory create message has an invalid size of 10 bytes."));

        // scale3 all zero: the uniform scale; into the factory's own collection.
        ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::Post(0, &receiver, descriptor->m_NameHash, 0, 0, descriptor, payload, 64, 0));
        // The first message is already posted with its own copy of the payload, so clearing the id
        // affects the next one alone. That message spawns too, which is why three instances are
        // counted below.
        create->m_Id = 0;
        ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::Post(0, &receiver, descriptor->m_NameHash, 0, 0, descriptor, payload, 64, 0));
        EXPECT_TRUE(DispatchCollectionMessages(m_Collection, &socket, 1));
        HInstance made = FindInstanceById(m_Collection, qeHashString64("/made"));
        ASSERT_NE(0u, made);
        EXPECT_FLOAT_EQ(3.0f, GetInstanceScale(made).y);
        EXPECT_FLOAT_EQ(4.0f, GetInstancePosition(made).x);
        EXPECT_EQ(3u, GetInstanceCount(m_Collection));

        // Posted from a script with properties: they reach the spawned script.
        PropertyContainerParameters params;
        memset(&params, 0, sizeof(params));
        params.m_NumberCount = 1;
        // Sized up front from the counts in params: one number here and 64 further down, matched
        // by as many pushes.
        PropertyContainerBuilder* builder = CreatePropertyContainerBuilder(params);
        PushNumber(builder, qeHashString64("speed"), 9.0f);
        PropertyContainer* properties = CreatePropertyContainer(builder);
        PostFactoryCreateMessage(L, &receiver, qeHashString64("/posted"), properties, qeVMath::Vector3(), qeVMath::Quat(),
                                 qeVMath::Vector3(1.0f));
        // Can go before the dispatch because the posted message carries a copy; the speed of 9
        // still arrives.
        DestroyPropertyContainer((uintptr_t)properties);
        EXPECT_TRUE(DispatchCollectionMessages(m_Collection, &socket, 1));
        EXPECT_NE(0u, FindInstanceById(m_Collection, qeHashString64("/posted")));
        EXPECT_DOUBLE_EQ(9, GlobalNumber("spawned_speed"));

        // A container that does not fit the payload is a Lua error, and nothing is posted.
        params.m_NumberCount = 64;
        builder = CreatePropertyContainerBuilder(params);
        for (uint32_t i = 0; i < 64; ++i)
            PushNumber(builder, i + 1, 1.0f);
        g_PostedProperties = CreatePropertyContainer(builder);
        // Guards the premise of the case: a container that did fit would be posted and the
        // expected error would not come.
        ASSERT_GT(GetPropertyContainerMemSize(g_PostedProperties), FACTORY_MAX_PROPERTIES_SIZE);
        g_PostReceiver = receiver;
        lua_pushcfunction(L, PostCreate);
        // Must fail and leave the error text on top of the stack, where it is read and then
        // popped.
        ASSERT_NE(0, lua_pcall(L, 0, 0, 0));
        EXPECT_NE(std::string::npos, std::string(lua_tostring(L, -1)).find("won't fit in the buffer of size 448"));
        lua_pop(L, 1);
        // The raised error did not release the container, so it remains the test's to destroy.
        DestroyPropertyContainer((uintptr_t)g_PostedProperties);
        g_PostedProperties = 0;
        uint32_t before = GetInstanceCount(m_Collection);
        // Dispatches once more, since a message posted by mistake would show up only now as an
        // extra instance.
        EXPECT_TRUE(DispatchCollectionMessages(m_Collection, &socket, 1));
        EXPECT_EQ(before, GetInstanceCount(m_Collection));
    }

    TEST_F(FactoryModuleTest, LoadUnloadStatusAndSetPrototype)
    {
        // The prototype came in with the factory resource, so it is loaded from the start. An
        // explicit load still reports loading until the next frame delivers its completion.
        EXPECT_EQ("", Run("assert(factory.get_status('#factory') == factory.STATUS_LOADED)"
                          "factory.load('#factory', function(self, url, result) loaded = result end)"));
        EXPECT_EQ("", Run("assert(factory.get_status('#factory') == factory.STATUS_LOADING)"));
        // A second load during the first raises an error and must not disturb it: the frame below
        // still completes the first one with true.
        EXPECT_NE(std::string::npos, Run("factory.load('#factory', function() end)").find("Error loading factory resources"));
        EXPECT_TRUE(LoggedAnywhere("Trying to load factory prototype resource when already loading."));
        EXPECT_NE(std::string::npos, Run("factory.load('#factory')").find("Argument #2 is expected to be completion function."));
        Frame();
        EXPECT_EQ("", Run("assert(loaded == true) assert(factory.get_status('#factory') == factory.STATUS_LOADED)"));

        // A dynamically loaded prototype: unloaded, loading, loaded, unloaded.
        EXPECT_EQ("", Run("assert(factory.get_status('#dyn') == factory.STATUS_UNLOADED)"
                          "factory.load('#dyn', function(self, url, result) dyn_loaded = result dyn_url = url end)"));
        // The load may take several frames, so this polls with 1 ms pauses and gives up after 500
        // rounds. The boolean result is turned into the number dyn_done because GlobalNumber reads
        // numbers, with 0 for an unset global.
        for (int i = 0; i < 500 && GlobalNumber("dyn_done") == 0; ++i)
        {
            Frame();
            Run("if dyn_loaded ~= nil then dyn_done = 1 end");
            usleep(1000);
        }
        EXPECT_EQ("", Run("assert(dyn_loaded == true) assert(dyn_url.fragment == hash('dyn'))"
                          "assert(factory.get_status('#dyn') == factory.STATUS_LOADED)"
                          "dyn_id = factory.create('#dyn') factory.unload('#dyn')"
                          "assert(factory.get_status('#dyn') == factory.STATUS_UNLOADED)"));
        // The instance keeps its own reference to the prototype.
        lua_getglobal(L, "dyn_id");
        uint64_t dyn_id = qeScript::CheckHash(L, -1);
        lua_pop(L, 1);
        // Looked up after factory.unload dropped the factory's hold on the prototype.
        EXPECT_NE(0u, FindInstanceById(m_Collection, dyn_id));

        // set_prototype
        EXPECT_NE(std::string::npos, Run("factory.set_prototype('#factory', '/other.goc')").find("doesn't have dynamic prototype set"));
        EXPECT_NE(std::string::npos, Run("factory.set_prototype('#dyn', '/x.collectionc')").find("Only .goc resources are allowed"));
        // A new prototype starts unloaded and create loads it on demand; passing nil goes back to
        // the path in the resource, "/spawned.goc".
        EXPECT_EQ("", Run("factory.set_prototype('#dyn', '/other.goc') assert(go.get('#dyn', 'prototype') == hash('/other.goc'))"
                          "assert(factory.get_status('#dyn') == factory.STATUS_UNLOADED)"
                          "local id = factory.create('#dyn') assert(id) assert(go.exists(id))"
                          "factory.set_prototype('#dyn', nil) assert(go.get('#dyn', 'prototype') == hash('/spawned.goc'))"));
    }

    // The instance that called factory.load is gone when the load completes:
    // logged, dropped, and its references are still released.
    TEST_F(FactoryModuleTest, LoadCompletionOfDeletedCaller)
    {
        // Taken before anything is loaded, so that a function or instance reference kept by the
        // dropped completion shows as a difference at the end.
        int32_t references = qeScript::GetLuaRefCount();
        HInstance solo = CreateInstance(m_Collection, "/solo.goc");
        ASSERT_NE(0u, solo);
        ASSERT_EQ(RESULT_OK, SetIdentifier(m_Collection, solo, "/solo"));
        ASSERT_TRUE(Init(m_Collection));
        Frame();
        // Frame left the caller current, and the load has to be requested by the instance that
        // will be deleted.
        MakeCurrent(solo);
        EXPECT_EQ("", Run("factory.load('/caller#factory', function() solo_called = 1 end)"));
        MakeCurrent(m_Caller);
        Delete(m_Collection, solo, false);
        // Just the post update: a full frame would run the completion in its update, while the
        // instance still exists.
        EXPECT_TRUE(PostUpdate(m_Collection));
        EXPECT_FALSE(IsInstanceAlive(solo));
        Frame();
        EXPECT_TRUE(LoggedAnywhere("Could not run factory.load complete callback because the instance has been deleted."));
        EXPECT_DOUBLE_EQ(0, GlobalNumber("solo_called"));
        EXPECT_EQ(references, qeScript::GetLuaRefCount());
        // Although the callback was dropped, the factory must leave the loading state, or later
        // loads would be refused.
        EXPECT_EQ("", Run("assert(factory.get_status('#factory') == factory.STATUS_LOADED)"));
    }

    // factory.load called inside its own completion function: the nested
    // load keeps its function and references (the outer completion must not
    // release them) and runs its function once, without a false error; for
    // a factory that loads on demand, after an unload, also its preloader.
    TEST_F(FactoryModuleTest, LoadAgainInsideItsCompletion)
    {
        int32_t references = qeScript::GetLuaRefCount();
        // "#factory" has its prototype loaded with the resource and "#dyn" loads it on request, so
        // the nested load goes through both ways of completing.
        for (const char* factory : {"#factory", "#dyn"})
        {
            // The log checks at the end of the round must not see messages of the previous
            // factory.
            ClearLog();
            std::string url = std::string("'") + factory + "'";
            ASSERT_EQ("", Run("first, second, calls = nil, nil, 0\n"
                              "factory.load(" + url + ", function(self, url, result)\n"
                              "    first = result calls = calls + 1\n"
                              "    factory.unload(" + url + ")\n"
                              "    factory.load(" + url + ", function(self, url, result)\n"
                              "        second = result calls = calls + 1\n"
                              "        second_status = factory.get_status(" + url + ")\n"
                              "    end)\n"
                              "end)"));
            // Runs until both completions were counted, or 500 rounds have passed in case the
            // nested one does not come.
            for (int i = 0; i < 500 && GlobalNumber("calls") < 2; ++i)
            {
                Frame();
                usleep(1000);
            }
            // One frame more, in which a completion that ran twice would raise calls to 3 and fail
            // the check.
            Frame();
            EXPECT_EQ("", Run("assert(first == true and second == true and calls == 2)"
                              "assert(second_status == factory.STATUS_LOADED)"
                              "assert(factory.get_status(" + url + ") == factory.STATUS_LOADED)")) << factory << AllLines();
            EXPECT_FALSE(LoggedAnywhere("No callback set")) << factory;
            EXPECT_FALSE(LoggedAnywhere("because the instance has been deleted")) << factory;
            EXPECT_EQ(references, qeScript::GetLuaRefCount()) << factory;
        }
    }

    TEST_F(FactoryModuleTest, MaxCountLimitsFactoriesPerCollection)
    {
        // Lowered before "small" is created, as its limit is taken from this context. The caller's
        // prototype has three factories, so the third one meets a full buffer.
        m_FactoryContext.m_MaxFactoryCount = 2;
        HCollection small = NewCollection("small", m_Factory, m_Register, 16, 0, 0);
        ASSERT_NE(0u, small);
        // One failing component fails the whole instance; the checks below make sure that the
        // parts already built are gone and that the prototype reference was given back.
        EXPECT_EQ(0u, CreateInstance(small, "/caller.goc"));
        EXPECT_TRUE(LoggedAnywhere("Factory could not be created since the buffer is full (2). Increase the 'factory.max_count' value"));
        EXPECT_EQ(0u, GetInstanceCount(small));
        EXPECT_EQ(1u, PrototypeRefs("/caller.goc"));   // only the caller of the main collection
        // Deleted here because TearDown knows just the main collection and then deletes the
        // resource factory this one uses.
        DeleteCollection(small);
    }

    // The "sprite" module needs only a calling script: its functions post,
    // so the test reads what reaches the collection's socket.
    class SpriteModuleTest : public FactoryModuleTest
    {
    protected:
        // A copy of the message parts the tests look at, so that nothing points into a message
        // after its dispatch.
        struct Posted
        {
            uint64_t             m_Id;
            uint64_t             m_UserData2;
            qeMessage::URL       m_Receiver;
            std::vector<uint8_t> m_Data;
        };

        // The test reads the requests in place of their components, and
        // keeps their callbacks as a component would.
        static void Collect(qeMessage::Message* message, void* user_ptr)
        {
            qeGameObject::TakeRequestCallback(message);
            Posted posted = {message->m_Id, message->m_UserData2, message->m_Receiver,
                             std::vector<uint8_t>(message->m_Data, message->m_Data + message->m_DataSize)};
            ((std::vector<Posted>*)user_ptr)->push_back(posted);
        }

        // Runs the chunk in the caller's script and returns what it posted.
        std::vector<Posted> Posts(const std::string& code, std::string* out_error = 0)
        {
            // With out_error the caller expects a failure and gets the text, empty on success;
            // without it an error in the chunk fails the test.
            std::string error = RunLua(code);
            if (out_error)
                *out_error = error;
            else
                EXPECT_EQ("", error) << code;
            EXPECT_EQ(m_Top, lua_gettop(L));
            std::vector<Posted> posted;
            // Empties the socket, so the next call sees only what its own chunk posts.
            qeMessage::Dispatch(GetCollectionSocket(m_Collection), Collect, &posted);
            return posted;
        }

        std::string RunLua(const std::string& code)
        {
            int top = lua_gettop(L);
            std::string error;
            // A chunk that does not compile is not called. Either failure leaves its error on the
            // stack, and one without a text form becomes "?", because a null pointer can't be made
            // into a string.
            if (luaL_loadstring(L, code.c_str()) != 0 || lua_pcall(L, 0, 0, 0) != 0)
                error = lua_tostring(L, -1) ? lua_tostring(L, -1) : "?";
            lua_settop(L, top);
            return error;
        }

        // Reads a posted message as T after checking its id and size. The checks let the test go
        // on, so the copy takes the smaller of the two sizes and the rest of the payload stays
        // zero.
        template <typename T>
        static T Payload(const Posted& posted)
        {
            T payload;
            memset((void*)&payload, 0, sizeof(payload));
            EXPECT_EQ(T::m_YDFDescriptor->m_NameHash, posted.m_Id);
            EXPECT_EQ(sizeof(T), posted.m_Data.size());
            memcpy((void*)&payload, posted.m_Data.data(), std::min(sizeof(T), posted.m_Data.size()));
            return payload;
        }
    };

    TEST_F(SpriteModuleTest, FlipsTakeLuaTruth)
    {
        struct Case
        {
            const char* m_Value;
            uint32_t    m_Flip;
        };
        // In Lua only false and nil count as false, so 0 and the string 'no' flip as well.
        const Case cases[] = {{"0", 1}, {"true", 1}, {"'no'", 1}, {"false", 0}, {"nil", 0}};
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Value);
            std::vector<Posted> posted = Posts(std::string("sprite.set_hflip('/caller#sprite', ") + c.m_Value + ")\n" +
                                               "sprite.set_vflip('/caller#sprite', " + c.m_Value + ")\n");
            // Stops the test on a wrong count, as the lines below index both messages.
            ASSERT_EQ(2u, posted.size());
            EXPECT_EQ(c.m_Flip, Payload<qeGameSystemYDF::SetFlipHorizontal>(posted[0]).m_Flip);
            EXPECT_EQ(c.m_Flip, Payload<qeGameSystemYDF::SetFlipVertical>(posted[1]).m_Flip);
            EXPECT_EQ(qeHashString64("/caller"), posted[0].m_Receiver.m_Path);
            EXPECT_EQ(qeHashString64("sprite"), posted[0].m_Receiver.m_Fragment);
        }
    }

    TEST_F(SpriteModuleTest, PlayFlipbookArguments)
    {
        struct Case
        {
            const char* m_Arguments;
            float       m_Offset;
            float       m_Rate;
            bool        m_Callback;
        };
        // Each text starts with its own comma because it is appended after 'walk'. The string '2'
        // is converted to a number, and a 5 in place of the function is ignored and not refused.
        const Case cases[] = {
            {"", 0.0f, 1.0f, false},
            {", function() end", 0.0f, 1.0f, true},
            {", nil, {offset = 0.5}", 0.5f, 1.0f, false},
            {", nil, {playback_rate = '2'}", 0.0f, 2.0f, false},
            {", 5", 0.0f, 1.0f, false},
            {", function() end, {offset = 0.25, playback_rate = -1}", 0.25f, -1.0f, true},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Arguments);
            std::vector<Posted> posted = Posts(std::string("sprite.play_flipbook('/caller#sprite', 'walk'") + c.m_Arguments + ")\n");
            ASSERT_EQ(1u, posted.size());
            qeGameSystemYDF::PlayAnimation play = Payload<qeGameSystemYDF::PlayAnimation>(posted[0]);
            EXPECT_EQ(qeHashString64("walk"), play.m_Id);
            EXPECT_FLOAT_EQ(c.m_Offset, play.m_Offset);
            EXPECT_FLOAT_EQ(c.m_Rate, play.m_PlaybackRate);
            // A stored callback's reference is carried plus 2, so 0 means none.
            if (c.m_Callback)
                EXPECT_GT(posted[0].m_UserData2, 2u);
            else
                EXPECT_EQ(0u, posted[0].m_UserData2);
        }
    }

    TEST_F(SpriteModuleTest, ConstantsScaleAndBadArguments)
    {
        // A constant may be named by a string or by its hash; the first two messages must carry
        // the same name hash.
        std::vector<Posted> posted = Posts("sprite.reset_constant('/caller#sprite', 'tint')\n"
                                           "sprite.reset_constant('/caller#sprite', hash('tint'))\n"
                                           "sprite.set_scale('/caller#sprite', vmath.vector3(2, 3, 4))\n");
        ASSERT_EQ(3u, posted.size());
        EXPECT_EQ(qeHashString64("tint"), Payload<qeGameSystemYDF::ResetConstant>(posted[0]).m_NameHash);
        EXPECT_EQ(qeHashString64("tint"), Payload<qeGameSystemYDF::ResetConstant>(posted[1]).m_NameHash);
        qeGameSystemYDF::SetScale scale = Payload<qeGameSystemYDF::SetScale>(posted[2]);
        EXPECT_EQ(2.0f, scale.m_Scale.m_X);
        EXPECT_EQ(3.0f, scale.m_Scale.m_Y);
        EXPECT_EQ(4.0f, scale.m_Scale.m_Z);

        // Every bad argument raises before anything is posted.
        const char* bad[] = {
            "sprite.play_flipbook('/caller#sprite', 'walk', nil, {offset = 'middle'})",
            "sprite.play_flipbook('/caller#sprite', 'walk', nil, 7)",
            "sprite.play_flipbook('/caller#sprite', {})",
            "sprite.set_scale('/caller#sprite', 2)",
            "sprite.reset_constant('/caller#sprite', 3)",
            "sprite.set_hflip({}, true)",
        };
        for (const char* code : bad)
        {
            SCOPED_TRACE(code);
            std::string error;
            // An empty list matters as much as the error: arguments have to be checked before the
            // post, or a component would receive half-valid requests.
            EXPECT_TRUE(Posts(code, &error).empty());
            EXPECT_NE("", error);
        }

        // Without a calling script.
        lua_pushnil(L);
        qeScript::SetInstance(L);
        std::string error;
        // The same kind of call posted normally in the flip test, so the cleared instance is what
        // makes it fail here.
        EXPECT_TRUE(Posts("sprite.set_hflip('/caller#sprite', true)", &error).empty());
        EXPECT_NE(std::string::npos, error.find("no instance could be found")) << error;
    }
}
