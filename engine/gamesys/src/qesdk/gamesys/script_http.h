#pragma once
// The "http" Lua module: http.request(url, method, callback [, headers
// [, post_data [, options]]]) starts an asynchronous HTTP or HTTPS request on
// the process's HTTP service; the response (and, with "report_progress",
// progress) reaches the callback of the calling script instance as the
// "http_response" and "http_request_progress" messages.
//
// Registered as the native extension "ScriptHttp": its application
// initialiser starts the service (StartHttpService) and its engine-level
// initialiser registers the module in the script context.
#include <stdint.h>

struct lua_State;

namespace qeConfigFile
{
    struct Config;
    typedef Config* HConfig;
}

namespace qeHttpCache
{
    struct Cache;
}

namespace qeHttpService
{
    struct Service;
    typedef Service* HService;
}

namespace qeGameSystem
{
    // The fixed message id of "http_response" messages.
    static const uint64_t HTTP_RESPONSE_MESSAGE_ID = 0xe49e6bf6007ab844ull;
    static const uint32_t HTTP_MAX_URL_LENGTH = 2124;
    static const uint32_t HTTP_MAX_METHOD_LENGTH = 16;

    void RegisterScriptHttpExtension();                                   // links the "ScriptHttp" descriptor (before start-up)

    // The service (application level)
    bool                    StartHttpService(qeConfigFile::HConfig config, qeHttpCache::Cache* cache); // workers from "network.http_thread_count"; decoders registered; false on failure
    void                    StopHttpService();                            // deletes the service (requests in flight end without a response)
    qeHttpService::HService GetHttpService();                             // null while stopped

    // The module (per script context)
    void ScriptHttpRegister(lua_State* L, qeConfigFile::HConfig config);  // the global table "http"; default timeout from "network.http_timeout"
}
