// One frame of a scene (script update, flipbook refresh, animations, deferred
// deletions, custom nodes, particle clean-up) and the teardown after the
// script's final callback.
#include "gui_private.h"

#include <qesdk/particle/particle.h>
#include <qesdk/ylib/ylib.h>

namespace qeGui
{
    static const int NO_SCRIPT_REFERENCE = -2;

    // Deletes the marked nodes. Deleting may shrink the node array, so its
    // size is read again at every slot.
    static void DeleteMarkedNodes(HScene scene, bool immediately, float dt, bool serve_nodes)
    {
        for (uint32_t i = 0; i < scene->m_Nodes.Size(); ++i)
        {
            Node* n = &scene->m_Nodes[i];
            if (n->m_Index == INVALID_INDEX)
                continue;
            if (n->m_Deleted)
            {
                n->m_Deleted = 0;
                DeleteNode(scene, GetNodeHandle(n), immediately);
                continue;
            }
            if (serve_nodes && n->m_CustomType != 0 && scene->m_Callbacks.m_UpdateCustomNodeCallback)
                scene->m_Callbacks.m_UpdateCustomNodeCallback(scene->m_Callbacks.m_CustomNodeContext, scene,
                                                               GetNodeHandle(n), n->m_CustomType, n->m_CustomData, dt);
        }
    }

    Result UpdateScene(HScene scene, float dt)
    {
        Result result = RunScript(scene, SCRIPT_FUNCTION_UPDATE, NO_SCRIPT_REFERENCE, &dt, 0);
        if (qeYlib::GetDebugFlag())
        {
            // A reloaded texture set takes effect without replaying its animations.
            for (uint32_t i = 0; i < scene->m_Nodes.Size(); ++i)
            {
                Node* n = &scene->m_Nodes[i];
                if (n->m_Index != INVALID_INDEX && !n->m_Deleted)
                    RefreshNodeFlipbook(scene, n);
            }
        }
        UpdateAnimations(scene, dt);
        DeleteMarkedNodes(scene, false, dt, true);
        UpdateParticlefx(scene);
        return result;
    }

    static void DeleteDynamicTextureEntry(HScene scene, const uint64_t* name, TextureInfo* info)
    {
        if (scene->m_Callbacks.m_DeleteTextureResourceCallback)
            scene->m_Callbacks.m_DeleteTextureResourceCallback(scene, *name, info->m_Texture);
    }

    Result FinalScene(HScene scene)
    {
        Result result = RunScript(scene, SCRIPT_FUNCTION_FINAL, NO_SCRIPT_REFERENCE, 0, 0);
        TearDownScene(scene);
        return result;
    }

    void TearDownScene(HScene scene)
    {
        DeleteMarkedNodes(scene, true, 0.0f, false);
        for (ParticleInstance& entry : scene->m_AliveParticleInstances)
            qeParticle::DestroyInstance(scene->m_ParticlefxContext, entry.m_Instance);
        scene->m_AliveParticleInstances.SetSize(0);
        if (scene->m_DynamicTextures.Capacity())
        {
            scene->m_DynamicTextures.Iterate(DeleteDynamicTextureEntry, scene);
            scene->m_DynamicTextures.Clear();
        }
        ClearLayouts(scene);
    }
}
