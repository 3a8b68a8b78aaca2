#pragma once
// Shared by the GUI core tests: a script context, a GUI context over it with
// a 960 x 640 project shown in a window of the same size, and scenes made
// with the default parameters unless a test changes them.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include <qesdk/gui/gui.h>
#include <qesdk/script/script.h>
#include <qesdk/ylib/hash.h>

#include "gui/gui_private.h"

namespace qeGuiTest
{
    inline qeVMath::Vector3 V3(float x, float y, float z = 0.0f) { return qeVMath::Vector3(x, y, z); }

    class GuiTest : public ::testing::Test
    {
    protected:
        qeScript::HContext         m_ScriptContext = 0;
        qeGui::HContext            m_Context = 0;
        qeGui::HScene              m_Scene = 0;
        std::vector<qeGui::HScene> m_Scenes;

        void SetUp() override
        {
            qeHashEnableReverseHash(true);   // log lines name what they hash
            qeScript::ContextParams script_params = {};
            m_ScriptContext = qeScript::NewContext(script_params);
            qeScript::InitializeContext(m_ScriptContext);
            qeGui::NewContextParams params;
            qeGui::InitNewContextParams(&params);
            params.m_ScriptContext = m_ScriptContext;
            params.m_PhysicalWidth = 960;
            params.m_PhysicalHeight = 640;
            params.m_DefaultProjectWidth = 960;
            params.m_DefaultProjectHeight = 640;
            m_Context = qeGui::NewContext(&params);
            ASSERT_NE(nullptr, m_Context);
            m_Scene = NewScene();
            ASSERT_NE(nullptr, m_Scene);
        }

        void TearDown() override
        {
            for (qeGui::HScene scene : m_Scenes)
                qeGui::DeleteScene(scene);
            qeGui::DeleteContext(m_Context, m_ScriptContext);
            qeScript::FinalizeContext(m_ScriptContext);
            qeScript::DeleteContext(m_ScriptContext);
        }

        qeGui::HScene NewScene(const std::function<void(qeGui::NewSceneParams*)>& change = {})
        {
            qeGui::NewSceneParams params;
            qeGui::InitNewSceneParams(&params);
            if (change)
                change(&params);
            qeGui::HScene scene = qeGui::NewScene(m_Context, &params);
            if (scene)
                m_Scenes.push_back(scene);
            return scene;
        }

        qeGui::HNode Box(float x = 0.0f, float y = 0.0f, float w = 10.0f, float h = 10.0f)
        {
            return qeGui::NewNode(m_Scene, V3(x, y), V3(w, h), qeGui::NODE_TYPE_BOX, 0);
        }

        // A box that is the last child of parent.
        qeGui::HNode ChildOf(qeGui::HNode parent, float x = 0.0f, float y = 0.0f)
        {
            qeGui::HNode node = Box(x, y);
            EXPECT_EQ(qeGui::RESULT_OK, qeGui::SetNodeParent(m_Scene, node, parent, false));
            return node;
        }

        qeGui::Node* N(qeGui::HNode node) { return qeGui::GetNode(m_Scene, node); }

        // The handles of a list of siblings, head first (parent 0: the root).
        std::vector<qeGui::HNode> Children(qeGui::HNode parent)
        {
            uint16_t index = parent ? N(parent)->m_FirstChild : m_Scene->m_FirstRoot;
            std::vector<qeGui::HNode> out;
            while (index != qeGui::INVALID_INDEX)
            {
                out.push_back(qeGui::GetNodeHandle(&m_Scene->m_Nodes[index]));
                index = m_Scene->m_Nodes[index].m_NextIndex;
            }
            return out;
        }
    };
}
