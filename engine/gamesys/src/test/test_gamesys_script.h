/*
 * Builds a small game-object world around each test. SetUp makes a register, a Lua context and a
 * resource factory, adds resource types to the factory, then registers component types that look
 * those resource types up. A test calls LoadAndInit, which sets m_Main and m_Collection;
 * SendToCaller, FramesUntil and Find work on that collection and need it loaded. Run executes code
 * in the Lua state the scripts use, so a test can send a message, step frames until a Lua
 * condition holds and then read the outcome. TearDown takes the world apart, starting with the
 * loaded collection.
 */
#pragma once
// Shared by the game-system tests that run real game-object scripts: a
// resource factory over the fixture folder with the prototype, collection,
// script, collection factory and collection proxy types; the script
// component, collection factory, collection proxy and a do-nothing "tcomp"
// component type; the script context with the "collectionfactory" and
// "collectionproxy" modules. The fixture collection /cf_main.collectionc
// holds the caller, whose script (fixtures/caller.scriptc.txt) does the Lua
// side of the tests.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include <qesdk/gameobject/component.h>
#include <qesdk/gameobject/gameobject.h>
#include <qesdk/gameobject/gameobject_script.h>
#include <qesdk/gameobject/gameobject_update.h>
#include <qesdk/gamesys/collection_factory.h>
#include <qesdk/gamesys/collection_proxy.h>
#include <qesdk/resource/resource.h>
#include <qesdk/script/script.h>
#include <qesdk/script/script_instance.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/message.h>

#include <qetest/log_capture.h>

#include "test_lua_run.h"

#include "gameobject/comp_script.h"
#include "gameobject/res_gameobject.h"

namespace qeGameObject
{
    // Defined outside this header; the namespace and signature must match that definition or the
    // tests do not link.
    qeResource::Result RegisterScriptResourceType(qeResource::TypeRegisterContext* context, qeResource::HResourceType type);
}

namespace qeGameSystemTest
{
    using namespace qeGameObject;
    using namespace qeGameSystem;

    // The spawned objects' component: does nothing.
    inline Result NopNewWorld(const CreateWorldParams* params)
    {
        // Gives every world the same non-null address. Sharing one int works because none of the
        // Nop callbacks reads or writes it.
        static int world;
        *params->m_World = &world;
        return RESULT_OK;
    }
    inline Result NopDeleteWorld(const DeleteWorldParams*) { return RESULT_OK; }
    inline Result NopCreate(const CreateComponentParams*) { return RESULT_OK; }
    inline Result NopDestroy(const DestroyComponentParams*) { return RESULT_OK; }

    inline qeResource::Result BytesCreate(const qeResource::CreateParams* params)
    {
        // A non-null marker in place of data: the file's bytes are ignored, nothing is allocated,
        // and so BytesDestroy has nothing to free. It must not be dereferenced.
        params->m_Resource->m_Resource = (void*)1;
        return qeResource::RESULT_OK;
    }
    inline qeResource::Result BytesDestroy(const qeResource::DestroyParams*) { return qeResource::RESULT_OK; }
    // Create callback that "scriptc" starts out with. Until RegisterScriptResourceType has filled
    // in the type, creating such a resource would end in RESULT_INVAL.
    inline qeResource::Result Placeholder(const qeResource::CreateParams*) { return qeResource::RESULT_INVAL; }

    class GameSystemScriptTest : public ::testing::Test
    {
    protected:
        // The handles start at 0 because gtest calls TearDown even when an ASSERT ends SetUp
        // early; TearDown tests m_Main, m_Register and m_Factory to see how far things got.
        qeResource::HFactory     m_Factory = 0;
        HRegister                m_Register = 0;
        qeScript::HContext       m_Script = 0;
        lua_State*               L = 0;
        // This context and the proxy one are passed by address when their component types are set
        // up; as members they stay alive until after TearDown.
        CollectionFactoryContext m_Context;
        CollectionProxyContext   m_ProxyContext;
        // Holds the one reference that LoadAndInit takes and TearDown releases. A test loads one
        // collection: a second call would overwrite this pointer, and the first reference would
        // never be given back.
        void*                    m_Main = 0;
        // Borrowed from m_Main through GetResourceCollection, so it is valid only while m_Main is
        // held and is not deleted on its own.
        HCollection              m_Collection = 0;
        std::string              m_Root = "file:" QE_GAMESYS_FIXTURE_DIR;   // where the factory reads

        // The order matters: each component type finds its resource type by extension, so the
        // AddType calls come before the component registrations, and both need the register,
        // script context and factory made first.
        void SetUp() override
        {
            // Switched on before the names below are hashed and switched off as TearDown's last
            // step, so the setting does not carry over into other tests.
            qeHashEnableReverseHash(true);
            // The name table of message types, as the engine builds it at start-up:
            // the script component finds the replies' payload types in it.
            qeYDF::RegisterAllTypes();
            m_Register = NewRegister();
            ASSERT_TRUE(m_Register != 0);
            qeScript::ContextParams script_params = {};
            m_Script = qeScript::NewContext(script_params);
            qeScript::InitializeContext(m_Script);
            L = qeScript::GetLuaState(m_Script);
            InitializeScriptModule(m_Script);
            ScriptCollectionFactoryRegister(L);
            ScriptCollectionProxyRegister(L);

            qeResource::NewFactoryParams params;
            qeResource::SetDefaultFactoryParams(&params);
            m_Factory = qeResource::NewFactory(&params, m_Root.c_str());
            ASSERT_TRUE(m_Factory != 0);
            // The third argument is the context handed to the type's callbacks. Prototypes and
            // collections get the register, since they build objects from its component types; the
            // other types here get 0.
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "goc", m_Register, ResPrototypePreload, ResPrototypeCreate, 0,
                                                                 ResPrototypeDestroy, ResPrototypeRecreate));
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "collectionc", m_Register, ResCollectionPreload,
                                                                 ResCollectionCreate, 0, ResCollectionDestroy, ResCollectionRecreate));
            ASSERT_EQ(qeResource::RESULT_OK,
                      qeResource::AddType(m_Factory, "collectionfactoryc", 0, ResCollectionFactoryPreload, ResCollectionFactoryCreate, 0,
                                          ResCollectionFactoryDestroy, ResCollectionFactoryRecreate));
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "collectionproxyc", 0, 0, ResCollectionProxyCreate, 0,
                                                                 ResCollectionProxyDestroy, ResCollectionProxyRecreate));
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "tcomp", 0, 0, BytesCreate, 0, BytesDestroy, 0));
            // The script resource type fills itself in from its context.
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "scriptc", 0, 0, Placeholder, 0, BytesDestroy, 0));
            // Sized for the single Put below; a second context needs the capacity raised along
            // with it. The key is the hash of the extension, under which the script type looks up
            // its context.
            qeHashTable<uint64_t, void*> contexts;
            contexts.SetCapacity(1, 1);
            contexts.Put(qeHashString64("scriptc"), m_Script);
            qeResource::TypeRegisterContext register_context = {m_Factory, &contexts};
            ASSERT_EQ(qeResource::RESULT_OK,
                      RegisterScriptResourceType(&register_context, qeResource::FindTypeByExtension(m_Factory, "scriptc")));

            ComponentTypeCreateContext create_context;
            // Zeroed so that fields not set below are null instead of stack garbage. The component
            // types further down are cleared for the same reason.
            memset((void*)&create_context, 0, sizeof(create_context));
            create_context.m_Script = m_Script;
            create_context.m_Register = m_Register;
            create_context.m_Factory = m_Factory;
            ComponentType script_type;
            memset((void*)&script_type, 0, sizeof(script_type));
            script_type.m_Name = "scriptc";
            script_type.m_ResourceType = qeResource::FindTypeByExtension(m_Factory, "scriptc");
            // Completes script_type with the script component's callbacks, so it has to run before
            // the type is registered.
            ASSERT_EQ(RESULT_OK, CompScriptCreateType(&create_context, &script_type));
            ASSERT_EQ(RESULT_OK, RegisterComponentType(m_Register, &script_type));

            m_Context.m_Factory = m_Factory;
            m_Context.m_ScriptContext = m_Script;
            m_Context.m_MaxCollectionFactoryCount = DEFAULT_COLLECTION_FACTORY_MAX_COUNT;
            ComponentType factory_type;
            memset((void*)&factory_type, 0, sizeof(factory_type));
            factory_type.m_Name = "collectionfactoryc";
            factory_type.m_ResourceType = qeResource::FindTypeByExtension(m_Factory, "collectionfactoryc");
            SetupCollectionFactoryComponentType(&factory_type, &m_Context);
            ASSERT_EQ(RESULT_OK, RegisterComponentType(m_Register, &factory_type));

            m_ProxyContext.m_Factory = m_Factory;
            m_ProxyContext.m_MaxCollectionProxyCount = DEFAULT_COLLECTION_PROXY_MAX_COUNT;
            ComponentType proxy_type;
            memset((void*)&proxy_type, 0, sizeof(proxy_type));
            proxy_type.m_Name = "collectionproxyc";
            proxy_type.m_ResourceType = qeResource::FindTypeByExtension(m_Factory, "collectionproxyc");
            SetupCollectionProxyComponentType(&proxy_type, &m_ProxyContext);
            ASSERT_EQ(RESULT_OK, RegisterComponentType(m_Register, &proxy_type));

            ComponentType nop_type;
            memset((void*)&nop_type, 0, sizeof(nop_type));
            nop_type.m_Name = "tcomp";
            nop_type.m_ResourceType = qeResource::FindTypeByExtension(m_Factory, "tcomp");
            // Only the world and component creation and destruction callbacks are set; the others
            // stay zero from the memset.
            nop_type.SetNewWorldFunction(NopNewWorld);
            nop_type.SetDeleteWorldFunction(NopDeleteWorld);
            nop_type.SetCreateFunction(NopCreate);
            nop_type.SetDestroyFunction(NopDestroy);
            ASSERT_EQ(RESULT_OK, RegisterComponentType(m_Register, &nop_type));
        }

        // The collection goes first, while the register, factory and script context it was built
        // from still exist. The script context goes last because script resources and components
        // were made with it.
        void TearDown() override
        {
            if (m_Main)
                qeResource::Release(m_Factory, m_Main);
            if (m_Register)
            {
                // Gives the register one more post-update after the release above, the same call
                // that ends each frame in FramesUntil, before it is deleted.
                PostUpdateRegister(m_Register);
                DeleteRegister(m_Register);
            }
            if (m_Factory)
                qeResource::DeleteFactory(m_Factory);
            qeScript::FinalizeContext(m_Script);
            qeScript::DeleteContext(m_Script);
            qeHashEnableReverseHash(false);
        }

        // Sends a message without payload to the caller's script.
        void SendToCaller(const char* message_id)
        {
            // The address amounts to "/caller#script" in the loaded collection's socket. The
            // ASSERT below leaves only this helper, so the test body carries on after a failed
            // post.
            qeMessage::URL caller;
            qeMessage::ClearURL(&caller);
            caller.m_Socket = GetCollectionSocket(m_Collection);
            caller.m_Path = qeHashString64("/caller");
            caller.m_Fragment = qeHashString64("script");
            ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::Post(0, &caller, qeHashString64(message_id), 0, 0, 0, 0, 0, 0));
        }

        // Runs frames of the caller's collection until the Lua condition holds (at most 200).
        void FramesUntil(const std::string& condition)
        {
            // The condition is checked before each frame, so one that already holds runs no frame:
            // "done" becomes the chunk "assert(done)", and an empty string from Run means it
            // passed. Reaching the limit is not reported as a failure, so the caller must check
            // the outcome itself.
            for (int frame = 0; frame < 200 && Run("assert(" + condition + ")") != ""; ++frame)
            {
                UpdateContext context;
                // A fixed step keeps the runs repeatable: the full 200 frames come to 200 / 60, or
                // about 3.3 seconds of game time.
                context.m_DT = 1.0f / 60.0f;
                Update(m_Collection, &context);
                PostUpdate(m_Collection);
                PostUpdateRegister(m_Register);
            }
        }

        // Loads the caller's collection (or another fixture collection) and
        // runs its init (the script's tests).
        void LoadAndInit(const char* path = "/cf_main.collectionc")
        {
            // Each ASSERT here ends this helper but not the test. After a failed load the test
            // body still runs, with m_Collection left at 0.
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, path, &m_Main));
            m_Collection = GetResourceCollection(m_Main);
            ASSERT_NE(0u, m_Collection);
            ASSERT_TRUE(Init(m_Collection));
        }

        // Returns an empty string when the code ran without an error; FramesUntil depends on this.
        std::string Run(const std::string& code)
        {
            return qeGameSystemTest::RunLua(L, code);
        }

        HInstance Find(const char* id)
        {
            // Ids are hashed exactly as given, so they need the leading slash, as in "/caller".
            return FindInstanceById(m_Collection, qeHashString64(id));
        }
    };

}
