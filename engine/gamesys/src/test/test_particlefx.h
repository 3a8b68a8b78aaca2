#pragma once
// Shared by the particle-effect component tests: the component type made and
// registered as the engine's registration does, and messages posted to one
// component of a game object.
#include <gtest/gtest.h>

#include <string.h>

#include <qesdk/gameobject/component.h>
#include <qesdk/gameobject/gameobject.h>
#include <qesdk/gamesys/particlefx.h>
#include <qesdk/render/render.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/message.h>

namespace qeGameSystemTest
{
    // The "particlefxc" type over `factory` (with the render context
    // `render`, or none), registered in `reg`; its index there. The caller
    // keeps `context` and `type` and destroys the type after the register.
    inline ::testing::AssertionResult RegisterParticleFxType(qeResource::HFactory factory, qeGameObject::HRegister reg,
                                                             qeRender::HRenderContext render,
                                                             qeGameObject::ComponentTypeCreateContext* context,
                                                             qeGameObject::ComponentType* type, uint32_t* out_index)
    {
        context->m_Factory = factory;
        context->m_Register = reg;
        context->m_Contexts.SetCapacity(4, 4);
        if (render)
            context->m_Contexts.Put(qeHashString64("render"), (void*)render);
        memset((void*)type, 0, sizeof(*type));
        type->m_Name = "particlefxc";
        type->m_ResourceType = qeResource::FindTypeByExtension(factory, "particlefxc");
        if (qeGameSystem::CreateParticleFxComponentType(context, type) != qeGameObject::RESULT_OK)
            return ::testing::AssertionFailure() << "the particle-effect type was not created";
        *out_index = qeGameObject::GetComponentTypeCount(reg);
        if (qeGameObject::RegisterComponentType(reg, type) != qeGameObject::RESULT_OK)
            return ::testing::AssertionFailure() << "the particle-effect type was not registered";
        return ::testing::AssertionSuccess();
    }

    // Posts a message to component `fragment` of the object `path`.
    inline ::testing::AssertionResult PostToComponent(qeGameObject::HCollection collection, const char* path, const char* fragment,
                                                      const qeYDF::MessageDescriptor* descriptor, const void* data, uint32_t size)
    {
        qeMessage::URL url;
        qeMessage::ClearURL(&url);
        url.m_Socket = qeGameObject::GetCollectionSocket(collection);
        url.m_Path = qeHashString64(path);
        url.m_Fragment = qeHashString64(fragment);
        if (qeMessage::Post(0, &url, descriptor->m_NameHash, 0, 0, descriptor, data, size, 0) != qeMessage::RESULT_OK)
            return ::testing::AssertionFailure() << "could not post to " << path << "#" << fragment;
        return ::testing::AssertionSuccess();
    }
}
