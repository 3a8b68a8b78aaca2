#pragma once
// What the light tests share: "lightc" files made from protobuf text, the
// "lightc" resource type over a render context and the light component type.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include <qesdk/gameobject/component.h>
#include <qesdk/gamesys/light.h>
#include <qesdk/resource/resource.h>
#include <qetest/protoc.h>

namespace qeLightTest
{
    // The wire bytes of a "lightc" file written as protobuf text.
    inline std::string LightFile(const std::string& text)
    {
        return qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, "data_ydf.proto", "script.data", text);
    }

    inline qeResource::Result AddLightResourceType(qeResource::HFactory factory, qeRender::HRenderContext render)
    {
        using namespace qeGameSystem;
        return qeResource::AddType(factory, "lightc", render, ResLightPreload, ResLightCreate, 0, ResLightDestroy, ResLightRecreate);
    }

    // Registers "lightc" over `context` (render context and maximum set);
    // its resources are the factory's lights.
    inline qeGameObject::Result RegisterLightComponent(qeGameObject::HRegister reg, qeResource::HFactory factory,
                                                       qeGameSystem::LightContext* context)
    {
        qeGameObject::ComponentType type;
        memset((void*)&type, 0, sizeof(type));
        type.m_Name = "lightc";
        type.m_ResourceType = qeResource::FindTypeByExtension(factory, "lightc");
        qeGameSystem::SetupLightComponentType(&type, context);
        return qeGameObject::RegisterComponentType(reg, &type);
    }
}
