#pragma once
// Shared by the "http" module's Lua side and its worker-side helpers.
#include <qesdk/gamesys/script_http.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/http_request.h>
#include <qesdk/ylib/message.h>

#include <http_ydf.h>

extern "C"
{
#include <lua.h>
}

namespace qeGameSystem
{
    // Where a response goes: the requesting instance and its callback.
    struct ReplyTarget
    {
        qeMessage::URL m_URL;
        uint32_t       m_FunctionRef;   // the reference in the instance's context table, plus 2
    };

    // One running request, owned by the worker after submission.
    struct ScriptHttpRequest
    {
        ReplyTarget             m_ReplyTarget;
        qeHttpRequest::HRequest m_Request;
        uint32_t                m_Id;
        qeArray<uint8_t>        m_Headers;   // "name:value\n" lines
        qeArray<uint8_t>        m_Body;
    };

    int32_t ScriptHttpRequestCallback(qeHttpRequest::HRequest request, void* user_data, const qeHttpRequest::Event* event);
    int     DecodeHttpResponse(lua_State* L, const qeYDF::MessageDescriptor* descriptor, const char* data);
}
