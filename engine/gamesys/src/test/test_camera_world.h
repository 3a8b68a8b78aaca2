#pragma once
// The world of the game-system tests that run camera components: a resource
// factory that knows game object prototypes and cameras, and the camera
// component type over a render context.
#include "../../../gameobject/src/test/test_gameobject.h"

#include <string.h>

#include <qesdk/gamesys/camera.h>
#include <qesdk/render/render.h>
#include <qesdk/resource/resource.h>

namespace qeGameObjectTest
{
    // A factory over `root` with reload support that knows game object
    // prototypes ("goc", made in `reg` through `prototypes`) and cameras
    // ("camerac"). Null, with a test failure, when it cannot be made.
    inline qeResource::HFactory NewCameraFactory(const char* root, PrototypeTypeContext* prototypes, HRegister reg)
    {
        qeResource::NewFactoryParams params;
        qeResource::SetDefaultFactoryParams(&params);
        params.m_Flags |= qeResource::RESOURCE_FACTORY_FLAGS_RELOAD_SUPPORT;
        qeResource::HFactory factory = qeResource::NewFactory(&params, root);
        if (!factory)
        {
            ADD_FAILURE() << "no factory over " << root;
            return 0;
        }
        prototypes->m_Register = reg;
        if (qeResource::AddType(factory, "goc", prototypes, 0, PrototypeCreate, 0, PrototypeDestroy, 0) != qeResource::RESULT_OK ||
            qeResource::AddType(factory, "camerac", 0, 0, qeGameSystem::ResCameraCreate, 0, qeGameSystem::ResCameraDestroy,
                                qeGameSystem::ResCameraRecreate) != qeResource::RESULT_OK)
        {
            ADD_FAILURE() << "the factory over " << root << " refused the prototype or camera type";
            qeResource::DeleteFactory(factory);
            return 0;
        }
        return factory;
    }

    // Registers the camera component type "camerac" over `render`; its
    // resources are the factory's cameras.
    inline Result RegisterCameraComponent(HRegister reg, qeResource::HFactory factory, qeRender::HRenderContext render)
    {
        ComponentType type;
        memset((void*)&type, 0, sizeof(type));
        type.m_Name = "camerac";
        type.m_ResourceType = qeResource::FindTypeByExtension(factory, "camerac");
        qeGameSystem::SetupCameraComponentType(&type, render);
        return RegisterComponentType(reg, &type);
    }
}
