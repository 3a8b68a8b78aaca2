#pragma once
// The "gui" Lua module: what every one of its functions stands on. GUI
// scripts run with their scene as the current script instance (a userdata
// of the "GuiScriptInstance" type); nodes reach Lua as "NodeProxy" values
// (scene and handle, checked at every use, holding no reference).
#include <stdint.h>

#include <qesdk/gui/gui.h>

struct lua_State;
namespace qeScript { struct Context; }
namespace qeFont   { struct TextLayout; }

namespace qeGui
{
    // Registers the three script types, the "gui" table with its functions
    // and constants in the script context's state; the stack is left as it
    // was. Registering twice leaves one working module.
    lua_State* InitializeScript(qeScript::Context* script_context);
    void       FinalizeScript(lua_State* L);                          // nothing to undo

    // Stores a light userdata under `name` in the "GuiScriptInstance" metatable.
    void SetInstanceMetaField(qeScript::Context* script_context, const char* name, void* pointer);

    // The calling scene: GetScene answers null outside a GUI script,
    // CheckScene raises instead.
    HScene GetScene(lua_State* L);
    HScene CheckScene(lua_State* L);
    // The live node of the calling scene that the proxy at `index` names;
    // raises "Node used in the wrong scene" or "Deleted node" otherwise.
    Node*  CheckNode(lua_State* L, int index, HNode* out_node);
    void   PushNode(lua_State* L, HScene scene, HNode node);

    // Pushes the array of "link" and "sprite" tags of a laid-out text that
    // gui.get_layout_objects and label.get_layout_objects return: type, id,
    // text_offset, text_length, width, height, x and y (the tag's first
    // character in a box of `width` with the pivot fractions of
    // qeFont::GetTextLayoutTagPosition) and attributes. A null layout gives
    // an empty table.
    void PushTextLayoutObjects(lua_State* L, qeFont::TextLayout* layout, float width, float pivot_x, float pivot_y);

    uint32_t GetGuiScriptTypeHash();
    uint32_t GetGuiScriptInstanceTypeHash();
    uint32_t GetNodeProxyTypeHash();

    // Completion functions of node operations (animations, flipbooks). The
    // Lua function at `function_index` is bound to the calling scene and the
    // proxy at `node_index` kept in the scene's context table; the two words
    // go to the scene operation with NodeCompletion and NodeCompletionDropped.
    // False (nothing kept) when no callback could be made.
    bool PrepareNodeCompletion(lua_State* L, int function_index, int node_index, void** out_userdata1, void** out_userdata2);
    void NodeCompletion(HScene scene, HNode node, bool finished, void* userdata1, void* userdata2); // calls Lua only when finished
    void NodeCompletionDropped(HScene scene, HNode node, void* userdata1, void* userdata2);         // releases, never calls
}
