// Game-system resources over arbitrary bytes, through the resource factory as
// a game's files reach them: "camerac", "factoryc" and "collectionfactoryc"
// files, and "reload" payloads posted to the factory's "@resource" socket.
// The first input byte picks which; the rest is the file or the payload.
//
// A file is created, reloaded over itself with its bytes reversed, reloaded
// with its own bytes again and released. A payload is posted while one
// resource of each type is loaded from in-memory files (a collection of two
// instances, a game-object prototype of a stand-in type), so that the paths
// it names may reload them.
#include <stdint.h>
#include <string.h>

#include <string>

#include <qesdk/gamesys/camera.h>
#include <qesdk/gamesys/collection_factory.h>
#include <qesdk/gamesys/factory.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/message.h>
#include <resource_ydf.h>

#include "fuzz_resource.h"
#include "quiet_log.h"

namespace
{
    // Protobuf wire format: a length-delimited field and a fixed 32-bit one.
    std::string Field(int number, const std::string& bytes)
    {
        return std::string(1, (char)(number << 3 | 2)) + std::string(1, (char)bytes.size()) + bytes;
    }

    std::string Float(int number, float value)
    {
        std::string bytes(1, (char)(number << 3 | 5));
        bytes.append((const char*)&value, 4);
        return bytes;
    }

    // The in-memory files the resources under test name.
    const std::string PROTOTYPE = "g";
    const std::string COLLECTION = Field(1, "level") +
                                   Field(2, Field(1, "/a") + Field(2, "/main/a.goc")) +
                                   Field(2, Field(1, "/b") + Field(2, "/main/a.goc"));
    const std::string CAMERA = Float(1, 1.5f) + Float(2, 0.8f) + Float(3, 0.1f) + Float(4, 100.0f);
    const std::string FACTORY = Field(1, "/main/a.goc");
    const std::string COLLECTION_FACTORY = Field(1, "/main/level.collectionc");

    struct Type
    {
        const char*                   m_Extension;
        qeResource::FResourcePreload  m_Preload;
        qeResource::FResourceCreate   m_Create;
        qeResource::FResourceDestroy  m_Destroy;
        qeResource::FResourceRecreate m_Recreate;
        const char*                   m_Path;      // what the fuzz input is loaded as
        const char*                   m_Fixture;   // a valid file, loaded while a "reload" payload runs
        const std::string*            m_Bytes;
    };

    const Type TYPES[] = {
        {"camerac", 0, qeGameSystem::ResCameraCreate, qeGameSystem::ResCameraDestroy, qeGameSystem::ResCameraRecreate,
         "/fuzz.camerac", "/main/main.camerac", &CAMERA},
        {"factoryc", qeGameSystem::ResFactoryPreload, qeGameSystem::ResFactoryCreate, qeGameSystem::ResFactoryDestroy,
         qeGameSystem::ResFactoryRecreate, "/fuzz.factoryc", "/main/main.factoryc", &FACTORY},
        {"collectionfactoryc", qeGameSystem::ResCollectionFactoryPreload, qeGameSystem::ResCollectionFactoryCreate,
         qeGameSystem::ResCollectionFactoryDestroy, qeGameSystem::ResCollectionFactoryRecreate, "/fuzz.collectionfactoryc",
         "/main/main.collectionfactoryc", &COLLECTION_FACTORY},
    };
    const uint32_t TYPE_COUNT = sizeof(TYPES) / sizeof(TYPES[0]);

    qeResource::HFactory g_Factory = 0;
    int                  g_Prototype;

    qeResource::Result PrototypeCreate(const qeResource::CreateParams* params)
    {
        params->m_Resource->m_Resource = &g_Prototype;
        return qeResource::RESULT_OK;
    }

    qeResource::Result PrototypeDestroy(const qeResource::DestroyParams*)
    {
        return qeResource::RESULT_OK;
    }

    void LoadFile(const Type& type, const uint8_t* data, size_t size)
    {
        void* resource = 0;
        if (qeResource::CreateResource(g_Factory, type.m_Path, data, (uint32_t)size, &resource) != qeResource::RESULT_OK)
            return;
        std::string reversed((const char*)data, size);
        reversed.assign(reversed.rbegin(), reversed.rend());
        uint64_t path_hash = qeHashString64(type.m_Path);
        qeResource::SetResource(g_Factory, path_hash, reversed.data(), (uint32_t)reversed.size());
        qeResource::SetResource(g_Factory, path_hash, data, (uint32_t)size);
        qeResource::Release(g_Factory, resource);
    }

    void PostReload(const uint8_t* data, size_t size)
    {
        void* loaded[TYPE_COUNT] = {};
        for (uint32_t i = 0; i < TYPE_COUNT; ++i)
            qeResource::Get(g_Factory, TYPES[i].m_Fixture, &loaded[i]);
        qeMessage::URL receiver;
        qeMessage::ClearURL(&receiver);
        if (qeMessage::GetSocket("@resource", &receiver.m_Socket) == qeMessage::RESULT_OK)
        {
            const qeYDF::MessageDescriptor* descriptor = qeResourceYDF::Reload::m_YDFDescriptor;
            qeMessage::Post(0, &receiver, descriptor->m_NameHash, 0, 0, descriptor, data, (uint32_t)size, 0);
            qeResource::UpdateFactory(g_Factory);
        }
        for (uint32_t i = 0; i < TYPE_COUNT; ++i)
        {
            if (loaded[i])
                qeResource::Release(g_Factory, loaded[i]);
        }
    }
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    (void)argc;
    (void)argv;
    qeFuzz::SilenceLog();
    g_Factory = qeFuzz::NewMemoryFactory();
    if (qeResource::AddType(g_Factory, "goc", 0, 0, PrototypeCreate, 0, PrototypeDestroy, 0) != qeResource::RESULT_OK)
        abort();
    for (const Type& type : TYPES)
    {
        if (qeResource::AddType(g_Factory, type.m_Extension, 0, type.m_Preload, type.m_Create, 0, type.m_Destroy, type.m_Recreate) !=
                qeResource::RESULT_OK ||
            qeResource::AddFile(g_Factory, type.m_Fixture, (uint32_t)type.m_Bytes->size(), type.m_Bytes->data()) != qeResource::RESULT_OK)
            abort();
    }
    if (qeResource::AddFile(g_Factory, "/main/a.goc", (uint32_t)PROTOTYPE.size(), PROTOTYPE.data()) != qeResource::RESULT_OK ||
        qeResource::AddFile(g_Factory, "/main/level.collectionc", (uint32_t)COLLECTION.size(), COLLECTION.data()) != qeResource::RESULT_OK)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 65536)
        return 0;
    uint32_t choice = data[0] % (TYPE_COUNT + 1);
    if (choice < TYPE_COUNT)
        LoadFile(TYPES[choice], data + 1, size - 1);
    else
        PostReload(data + 1, size - 1);
    return 0;
}
