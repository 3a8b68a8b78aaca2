#pragma once
// The "resource" Lua module: game-object scripts create textures, atlases,
// buffer resources and sound data at run time, replace the data of loaded
// resources, read back texture, render target, atlas and buffer state, and
// release what their collection made.
//
// Created resources are ordinary factory resources registered under the
// path the script chose and tracked by the calling script's collection,
// which releases them when it is deleted. Asynchronous texture requests are
// finished by ScriptResourceUpdate, once per frame, after the device has
// taken their data. Everything runs on the main thread.
#include <stdint.h>

struct lua_State;

namespace qeGameSystem
{
    struct ScriptModuleContext;

    // Registers the table "resource" (the Lua stack is left as found) and
    // keeps the context's factory and graphics context.
    void ScriptResourceRegister(const ScriptModuleContext& context);
    // Finishes the asynchronous texture requests whose upload completed:
    // swaps in the uploaded texture and calls the script's callback.
    void ScriptResourceUpdate(const ScriptModuleContext& context);
    // Frees the requests still pending (their callbacks are not called) and
    // forgets the factory and graphics context. Must run before the Lua
    // state is closed.
    void ScriptResourceFinalize(const ScriptModuleContext& context);

    // Pending asynchronous texture requests (for tests and diagnostics).
    uint32_t GetTextureAsyncRequestCount();

    // Path rule of created resources: the extension of `path` must be one
    // of `extensions` (case ignored) and no resource may be registered at its
    // canonical path. Raises the matching Lua error; returns the hash of the
    // canonical path.
    uint64_t CheckCreatePath(lua_State* L, void* factory, const char* path, const char* const* extensions, uint32_t extension_count);
}
