#pragma once
// Render scripts: the Lua program that decides how each frame is drawn.
//
// A render script (the "render_scriptc" resource) is loaded into the render
// context's script context as a "RenderScript" userdata holding references
// to the script's four functions. One render script instance (the "renderc"
// resource) runs it: it receives the messages of the "@render" socket, runs
// "init", "update", "on_message" and "on_reload" with itself as self, owns
// the command buffer the "render" module fills and the named render
// resources (materials, render targets, compute programs) the module looks
// names up in.
//
// Each frame the engine calls DispatchRenderScriptInstance, then
// UpdateRenderScriptInstance; the commands queued by "update" run right after
// it returns, also when it raised an error. Main thread only.
#include <stdint.h>

#include <qesdk/render/render.h>

namespace qeScriptYDF
{
    struct LuaSource;
}

namespace qeRender
{
    struct RenderScript;
    typedef RenderScript* HRenderScript;
    struct RenderScriptInstance;
    typedef RenderScriptInstance* HRenderScriptInstance;

    // Result of running a script function.
    enum RenderScriptResult : int32_t
    {
        RENDER_SCRIPT_RESULT_FAILED = -1,      // the protected call raised an error (or a text message was dropped)
        RENDER_SCRIPT_RESULT_OK     = 1,       // the function ran, or the script does not define it
    };

    // The script functions, in the order of the script's references.
    enum RenderScriptFunction : uint32_t
    {
        RENDER_SCRIPT_FUNCTION_INIT       = 0, // "init"
        RENDER_SCRIPT_FUNCTION_UPDATE     = 1, // "update"
        RENDER_SCRIPT_FUNCTION_ON_MESSAGE = 2, // "on_message"
        RENDER_SCRIPT_FUNCTION_ON_RELOAD  = 3, // "on_reload"
        MAX_RENDER_SCRIPT_FUNCTION_COUNT  = 4,
    };

    // Kinds of named render resources, and what their u64 value holds.
    enum RenderResourceType : uint32_t
    {
        RENDER_RESOURCE_TYPE_INVALID       = 0,
        RENDER_RESOURCE_TYPE_MATERIAL      = 1, // a qeRender::Material pointer
        RENDER_RESOURCE_TYPE_RENDER_TARGET = 2, // a qeGraphics::HRenderTarget handle
        RENDER_RESOURCE_TYPE_COMPUTE       = 3, // a qeRender::ComputeProgram pointer
    };

    const char* RenderScriptResultToString(RenderScriptResult result);      // "RENDER_SCRIPT_RESULT_OK", ...; "RENDER_SCRIPT_RESULT_UNKNOWN" outside
    const char* RenderScriptFunctionToString(RenderScriptFunction function); // "init", ...; null outside the enumeration
    const char* RenderResourceTypeToString(RenderResourceType type);        // "RENDER_RESOURCE_TYPE_MATERIAL", ...; "RENDER_RESOURCE_TYPE_UNKNOWN" outside

    // ------------------------------------------------------------------
    // Render scripts ("render_scriptc")

    // Loads and runs the source's chunk, keeps its four functions and clears
    // their globals; null (logged) when it fails to load or run.
    HRenderScript NewRenderScript(HRenderContext render_context, const qeScriptYDF::LuaSource* source);
    // New code for the same object (its instances keep using it). False
    // (logged) on failure; the script then keeps the functions it had.
    bool          ReloadRenderScript(HRenderContext render_context, HRenderScript render_script, const qeScriptYDF::LuaSource* source);
    // Releases every reference of the script; Lua collects the userdata.
    void          DeleteRenderScript(HRenderContext render_context, HRenderScript render_script);
    bool          HasRenderScriptFunction(HRenderScript render_script, RenderScriptFunction function); // the script defines it
    const char*   GetRenderScriptFileName(HRenderScript render_script);  // the source's file name; null when not loaded

    // ------------------------------------------------------------------
    // Render script instances ("renderc", the engine)

    HRenderScriptInstance NewRenderScriptInstance(HRenderContext render_context, HRenderScript render_script); // never null
    void   ClearRenderScriptInstance(HRenderScriptInstance instance);    // tears the instance down; Lua collects the userdata
    void   DeleteRenderScriptInstance(HRenderScriptInstance instance);   // the same as ClearRenderScriptInstance
    void   SetRenderScriptInstanceRenderScript(HRenderScriptInstance instance, HRenderScript render_script); // run another script object (prototype reload)
    HRenderScript GetRenderScriptInstanceRenderScript(HRenderScriptInstance instance);

    // Named render resources, by the 64-bit hash of the name; a name stored
    // again replaces its entry.
    void   AddRenderScriptInstanceRenderResource(HRenderScriptInstance instance, const char* name, uint64_t resource, RenderResourceType type);
    // As AddRenderScriptInstanceRenderResource, by the name's hash: the owner of
    // the resources stores a reloaded resource's new value under its old name.
    void   SetRenderScriptInstanceRenderResource(HRenderScriptInstance instance, uint64_t name_hash, uint64_t resource, RenderResourceType type);
    void   ClearRenderScriptInstanceRenderResources(HRenderScriptInstance instance); // keeps the capacity
    // The resource of a name hash; RENDER_RESOURCE_TYPE_INVALID (and 0) when absent.
    RenderResourceType GetRenderScriptInstanceRenderResource(HRenderScriptInstance instance, uint64_t name_hash, uint64_t* out_resource);

    // Running the script
    RenderScriptResult InitRenderScriptInstance(HRenderScriptInstance instance);     // "init"
    RenderScriptResult OnReloadRenderScriptInstance(HRenderScriptInstance instance); // "on_reload"
    // Handles every message queued on "@render": draw_text, draw_debug_text,
    // draw_line and resize here, everything else through "on_message". The
    // last "on_message" result or FAILED for a dropped text, whichever came
    // last; OK when neither happened.
    RenderScriptResult DispatchRenderScriptInstance(HRenderScriptInstance instance);
    // For a frame that is not drawn (rendering disabled, a hidden window), so
    // that "@render" does not grow while nothing renders (cameras post to it
    // every frame): as DispatchRenderScriptInstance, but draw_text,
    // draw_debug_text and draw_line are dropped, there being no frame to draw
    // them in. Without an instance (0) the messages "on_message" would get
    // are dropped as well.
    RenderScriptResult DispatchRenderScriptInstanceWithoutDrawing(HRenderContext render_context, HRenderScriptInstance instance);
    // Drops the commands queued since the last update, updates the script
    // world, runs "update" and then executes the commands it queued.
    RenderScriptResult UpdateRenderScriptInstance(HRenderScriptInstance instance, float dt);
}
