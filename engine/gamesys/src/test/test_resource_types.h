#pragma once
// Registers a table of resource types on a factory, so that a fixture lists
// the types its game needs instead of spelling out every AddType call.
#include <stddef.h>
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include <qesdk/gamesys/material.h>
#include <qesdk/gamesys/texture.h>
#include <qesdk/resource/resource.h>

namespace qeGameSystemTest
{
    struct ResourceType
    {
        const char*                     m_Extension;
        void*                           m_Context;
        qeResource::FResourcePreload    m_Preload;
        qeResource::FResourceCreate     m_Create;
        qeResource::FResourcePostCreate m_PostCreate;
        qeResource::FResourceDestroy    m_Destroy;
        qeResource::FResourceRecreate   m_Recreate;
    };

    // Fails on the first type the factory refuses, naming its extension.
    template <size_t N>
    inline ::testing::AssertionResult AddResourceTypes(qeResource::HFactory factory, const ResourceType (&types)[N])
    {
        for (const ResourceType& t : types)
        {
            qeResource::Result r = qeResource::AddType(factory, t.m_Extension, t.m_Context, t.m_Preload, t.m_Create,
                                                       t.m_PostCreate, t.m_Destroy, t.m_Recreate);
            if (r != qeResource::RESULT_OK)
                return ::testing::AssertionFailure() << "AddType(\"" << t.m_Extension << "\") returned " << (int)r;
        }
        return ::testing::AssertionSuccess();
    }

    // Stand-ins of "texturec" (a 64 x 64 texture without graphics object)
    // and "materialc" (no render material), for tests of resources and
    // components that only carry them; their files' contents are ignored.
    inline qeResource::Result StandInTextureCreate(const qeResource::CreateParams* params)
    {
        qeGameSystem::TextureResource* texture = (qeGameSystem::TextureResource*)calloc(1, sizeof(qeGameSystem::TextureResource));
        texture->m_OriginalWidth = 64;
        texture->m_OriginalHeight = 64;
        params->m_Resource->m_Resource = texture;
        return qeResource::RESULT_OK;
    }

    inline qeResource::Result StandInMaterialCreate(const qeResource::CreateParams* params)
    {
        params->m_Resource->m_Resource = calloc(1, sizeof(qeGameSystem::MaterialResource));
        return qeResource::RESULT_OK;
    }

    inline qeResource::Result StandInDestroy(const qeResource::DestroyParams* params)
    {
        free(params->m_Resource->m_Resource);
        return qeResource::RESULT_OK;
    }

    // The types every drawing test needs: textures and shader programs over
    // the graphics context, materials over the render context.
    inline ::testing::AssertionResult AddMaterialResourceTypes(qeResource::HFactory factory, void* graphics_context, void* render_context)
    {
        using namespace qeGameSystem;
        const ResourceType types[] = {
            {"texturec", graphics_context, ResTexturePreload, ResTextureCreate, ResTexturePostCreate, ResTextureDestroy, ResTextureRecreate},
            {"spc", graphics_context, ResShaderProgramPreload, ResShaderProgramCreate, 0, ResShaderProgramDestroy, ResShaderProgramRecreate},
            {"materialc", render_context, ResMaterialPreload, ResMaterialCreate, 0, ResMaterialDestroy, ResMaterialRecreate},
        };
        return AddResourceTypes(factory, types);
    }

    // A factory over a copy of the game at `source` made in `dir`, so that
    // tests may write files into it; null, with a test failure, when either
    // step fails. Without `reload_support` it keeps no reload callbacks, as
    // in a release engine.
    inline qeResource::HFactory NewFactoryOverCopy(const char* source, const std::string& dir, bool reload_support = true)
    {
        std::string copy = std::string("cp -r '") + source + "/.' '" + dir + "'";
        if (system(copy.c_str()) != 0)
        {
            ADD_FAILURE() << copy;
            return 0;
        }
        qeResource::NewFactoryParams params;
        qeResource::SetDefaultFactoryParams(&params);
        if (reload_support)
            params.m_Flags |= qeResource::RESOURCE_FACTORY_FLAGS_RELOAD_SUPPORT;
        else
            params.m_Flags &= ~qeResource::RESOURCE_FACTORY_FLAGS_RELOAD_SUPPORT;
        qeResource::HFactory factory = qeResource::NewFactory(&params, ("file:" + dir).c_str());
        EXPECT_NE(nullptr, factory) << dir;
        return factory;
    }
}
