// The "http" Lua module and the "ScriptHttp" extension that owns the
// process's HTTP service.
#include "script_http_private.h"

#include <qesdk/extension/extension.h>
#include <qesdk/script/script.h>
#include <qesdk/script/script_ydf.h>
#include <qesdk/ylib/configfile.h>
#include <qesdk/ylib/http_service.h>
#include <qesdk/ylib/log.h>
#include "ylib/uri.h"

#include <float.h>
#include <math.h>
#include <new>
#include <stdlib.h>
#include <string.h>

namespace qeGameSystem
{
    // Checks a script's request call, turns its Lua arguments into an HTTP request and submits it
    // to one process-wide service. The app-level callbacks start and stop that service, while the
    // callback that receives a Lua state registers the module and reads the default timeout.
    // Http_Request does its raising checks first, then takes the callback reference, fills a
    // ScriptHttpRequest and submits it; results arrive later through ScriptHttpRequestCallback.
    // g_Service and g_DefaultTimeout are the shared state. While g_Service is 0, a well-formed
    // request ends in a logged error instead of a Lua error.
    static qeHttpService::HService g_Service = 0;
    static uint64_t                g_DefaultTimeout = 0;   // microseconds, 0 none

    static const uint32_t HEADERS_FIRST_CAPACITY = 4096;
    static const uint32_t HEADERS_STEP = 1024;

    // Registered as the decoder for progress messages, so it uses the push that bypasses decoders;
    // looking the decoder up again would lead straight back here.
    static int PushProgress(lua_State* L, const qeYDF::MessageDescriptor* descriptor, const char* data)
    {
        qeScript::PushYDFNoDecoder(L, descriptor, data, false);
        return 0;
    }

    // Must not be called while a service exists, because g_Service holds a single handle. Returns
    // false with g_Service at 0 if the service cannot be created, and the decoders are registered
    // only once it has been.
    bool StartHttpService(qeConfigFile::HConfig config, qeHttpCache::Cache* cache)
    {
        QE_ASSERT(g_Service == 0);
        // The service holds at most 15 workers; 0 workers would leave nothing to run requests.
        int32_t count = qeConfigFile::GetIntInRange(config, "network.http_thread_count", 4, 1,
                                                    (int32_t)qeHttpService::MAX_THREAD_COUNT, true);
        if (qeHttpService::New((uint32_t)count, cache, &g_Service) != qeHttpClient::RESULT_OK)
        {
            g_Service = 0;
            return false;
        }
        qeScript::RegisterYDFDecoder(qeHttpYDF::HttpResponse::m_YDFDescriptor, DecodeHttpResponse);
        qeScript::RegisterYDFDecoder(qeHttpYDF::HttpRequestProgress::m_YDFDescriptor, PushProgress);
        return true;
    }

    void StopHttpService()
    {
        qeHttpService::Delete(g_Service);
        g_Service = 0;
    }

    // Returns 0 before StartHttpService has succeeded and again after StopHttpService.
    qeHttpService::HService GetHttpService()
    {
        return g_Service;
    }

    // Converts to whole microseconds, for example 2.5 becomes 2500000. Zero and negative values
    // give 0, which means no timeout.
    static uint64_t SecondsToMicros(double seconds)
    {
        // Written as a negated comparison so that NaN, which compares false with everything, also
        // ends up as 0.
        if (!(seconds > 0))
            return 0;
        double micros = seconds * 1000000.0;
        // 2^64 is about 1.845e19, and converting a double outside the range of uint64_t is
        // undefined, so huge values such as a configured FLT_MAX saturate before the cast.
        return micros >= 1.8e19 ? UINT64_MAX : (uint64_t)micros;
    }

    // The sixth argument of http.request in checked form. The two string pointers belong to Lua
    // and are 0 when the option is absent.
    struct RequestOptions
    {
        uint64_t    m_Timeout;
        const char* m_Path;
        const char* m_Proxy;
        bool        m_IgnoreCache;
        bool        m_ChunkedTransfer;
        bool        m_ReportProgress;
    };

    // An absent key gives default_value. Other types raise instead of being converted, since
    // lua_toboolean would turn 0 or the string "false" into true.
    static bool ReadBooleanOption(lua_State* L, int table, const char* key, bool default_value)
    {
        lua_getfield(L, table, key);
        bool value = default_value;
        if (!lua_isnil(L, -1))
        {
            if (!lua_isboolean(L, -1))
                qeScript::RaiseError(L, "http.request option '%s' must be a boolean", key);
            value = lua_toboolean(L, -1) != 0;
        }
        lua_pop(L, 1);
        return value;
    }

    // Strings stay valid while the options table is on the stack.
    static const char* ReadStringOption(lua_State* L, int table, const char* key)
    {
        lua_getfield(L, table, key);
        const char* value = 0;
        if (!lua_isnil(L, -1))
        {
            // lua_isstring would let numbers through, and lua_tostring would then create a string
            // held only by the stack slot popped below. A real string is still referenced by the
            // options table, so its pointer outlives the pop.
            if (lua_type(L, -1) != LUA_TSTRING)
                qeScript::RaiseError(L, "http.request option '%s' must be a string", key);
            value = lua_tostring(L, -1);
        }
        lua_pop(L, 1);
        return value;
    }

    // Every field gets its default first, so a missing or nil table still leaves a complete set. A
    // timeout of 0 or less in the table overrides the configured default and turns the timeout off
    // for this request.
    static void ReadOptions(lua_State* L, int table, RequestOptions* options)
    {
        options->m_Timeout = g_DefaultTimeout;
        options->m_Path = 0;
        options->m_Proxy = 0;
        options->m_IgnoreCache = false;
        options->m_ChunkedTransfer = true;
        options->m_ReportProgress = false;
        if (lua_isnoneornil(L, table))
            return;
        luaL_checktype(L, table, LUA_TTABLE);
        lua_getfield(L, table, "timeout");
        if (!lua_isnil(L, -1))
        {
            if (lua_type(L, -1) != LUA_TNUMBER)
                qeScript::RaiseError(L, "http.request option '%s' must be a number", "timeout");
            options->m_Timeout = SecondsToMicros(lua_tonumber(L, -1));
        }
        lua_pop(L, 1);
        options->m_Path = ReadStringOption(L, table, "path");
        options->m_Proxy = ReadStringOption(L, table, "proxy");
        options->m_IgnoreCache = ReadBooleanOption(L, table, "ignore_cache", false);
        options->m_ChunkedTransfer = ReadBooleanOption(L, table, "chunked_transfer", true);
        options->m_ReportProgress = ReadBooleanOption(L, table, "report_progress", false);
    }

    // Growing byte buffer without a terminating NUL. m_Size never exceeds m_Capacity, and
    // PushHeadersText, which creates it, must free m_Data.
    struct TextBuffer
    {
        char*    m_Data;
        uint32_t m_Size;
        uint32_t m_Capacity;
    };

    // Grows in steps: the first append allocates 4096 bytes, and adding 10 bytes at size 4090
    // needs 4 more, which is rounded up to 1024 and gives 5120. On failure the buffer keeps its
    // old block and contents, so the caller can still free it.
    static bool AppendText(TextBuffer* buffer, const char* text, size_t length)
    {
        // Keeping the total below 2 GiB also keeps the 32-bit capacity sums below from wrapping.
        if ((uint64_t)buffer->m_Size + length > 0x7FFFFFFFull)
            return false;
        if (buffer->m_Size + length > buffer->m_Capacity)
        {
            uint32_t grow = (uint32_t)(buffer->m_Size + length - buffer->m_Capacity);
            if (grow < HEADERS_STEP)
                grow = HEADERS_STEP;
            uint32_t capacity = buffer->m_Capacity ? buffer->m_Capacity + grow : HEADERS_FIRST_CAPACITY;
            // The first allocation ignores grow, so a first piece of 5000 bytes would not fit in
            // 4096; the capacity is then raised to exactly 5000.
            if (capacity < buffer->m_Size + length)
                capacity = (uint32_t)(buffer->m_Size + length);
            char* data = (char*)realloc(buffer->m_Data, capacity);
            if (!data)
                return false;
            buffer->m_Data = data;
            buffer->m_Capacity = capacity;
        }
        memcpy(buffer->m_Data + buffer->m_Size, text, length);
        buffer->m_Size += (uint32_t)length;
        return true;
    }

    // A CR, LF or NUL would end the header line early: whatever follows would
    // go out as headers (or a request) of its own.
    static bool BreaksHeaderLine(const char* text, size_t length)
    {
        // memchr with an explicit length is needed because Lua strings can contain NUL, where
        // strchr would stop looking. Empty text passes.
        return memchr(text, '\r', length) || memchr(text, '\n', length) || memchr(text, 0, length);
    }

    // Pushes the "key:value\n" lines of the headers table (at table) as one
    // Lua string. Entries whose key or value is not a string or number are
    // skipped with a warning; a key or value holding a line break or NUL
    // raises an error.
    static void PushHeadersText(lua_State* L, int table)
    {
        if (lua_isnoneornil(L, table))
        {
            lua_pushliteral(L, "");
            return;
        }
        luaL_checktype(L, table, LUA_TTABLE);
        TextBuffer buffer = {0, 0, 0};
        bool ok = true;
        bool broken = false;
        // A nil key starts the traversal. table has to be an absolute index, as the pushes here
        // would shift a relative one.
        lua_pushnil(L);
        while (!broken && lua_next(L, table) != 0)
        {
            int key_type = lua_type(L, -2);
            int value_type = lua_type(L, -1);
            if ((key_type == LUA_TSTRING || key_type == LUA_TNUMBER) && (value_type == LUA_TSTRING || value_type == LUA_TNUMBER))
            {
                // A copy of the key: converting the key itself would break lua_next.
                lua_pushvalue(L, -2);
                size_t key_length, value_length;
                const char* key = lua_tolstring(L, -1, &key_length);
                const char* value = lua_tolstring(L, -2, &value_length);
                broken = BreaksHeaderLine(key, key_length) || BreaksHeaderLine(value, value_length);
                // After a failed append the short circuit stops further copying, but the traversal
                // goes on until lua_next has popped the last key, which leaves the stack balanced.
                ok = ok && !broken && AppendText(&buffer, key, key_length) && AppendText(&buffer, ":", 1) &&
                     AppendText(&buffer, value, value_length) && AppendText(&buffer, "\n", 1);
                // Normally the key copy and the value go, and the original key stays for lua_next.
                // When broken, the loop ends without another lua_next, so the original key must be
                // popped too.
                lua_pop(L, broken ? 3 : 2);
            }
            else
            {
                qeLogWarning("Ignoring non-string data passed as http request header data");
                lua_pop(L, 1);
            }
        }
        if (ok)
            lua_pushlstring(L, buffer.m_Data ? buffer.m_Data : "", buffer.m_Size);
        // Raising an error jumps out of this function, so the buffer has to be freed before either
        // RaiseError below.
        free(buffer.m_Data);
        if (broken)
            qeScript::RaiseError(L, "http.request header names and values must not contain line breaks or NUL characters");
        if (!ok)
            qeScript::RaiseError(L, "Failed to create HTTP request headers");
    }

    // For records that were not submitted. The request goes first, since its callback data points
    // at the record. The record came from calloc and placement new, hence the explicit destructor,
    // which releases the arrays, followed by free.
    static void DeleteScriptRequest(ScriptHttpRequest* record)
    {
        if (record->m_Request)
            qeHttpRequest::DeleteRequest(record->m_Request);
        record->~ScriptHttpRequest();
        free(record);
    }

    // Lua arguments are url, method, callback, then optional headers, body and options. Bad
    // arguments raise a Lua error; failures after the checks are only logged, and the function
    // returns no values in either outcome, so the script learns nothing from the call itself.
    static int Http_Request(lua_State* L)
    {
        int top = lua_gettop(L);
        qeMessage::URL sender;
        if (!qeScript::GetURL(L, &sender))
            return qeScript::RaiseError(L, "http.request is not available from this script-type.");

        size_t url_length;
        const char* url = luaL_checklstring(L, 1, &url_length);
        if (url_length > HTTP_MAX_URL_LENGTH)
            return qeScript::RaiseError(L, "http.request does not support URIs longer than %d characters.", (int)HTTP_MAX_URL_LENGTH);
        // A host or path cut to fit would send the request somewhere else.
        qeURI::Parts parts;
        // The length comparison catches a NUL inside the Lua string, because the C string
        // functions would see only the part before it.
        if (strlen(url) != url_length || qeURI::Parse(url, &parts) != qeURI::RESULT_OK)
            return qeScript::RaiseError(L, "http.request does not support URIs with a host name longer than 63 characters or a "
                                           "path longer than 2047 characters.");
        size_t method_length;
        const char* method = luaL_checklstring(L, 2, &method_length);
        if (method_length > HTTP_MAX_METHOD_LENGTH)
            return qeScript::RaiseError(L, "http.request does not support request methods longer than %d characters.",
                                        (int)HTTP_MAX_METHOD_LENGTH);
        luaL_checktype(L, 3, LUA_TFUNCTION);

        size_t body_length = 0;
        const char* body = 0;
        if (!lua_isnoneornil(L, 5))
        {
            body = luaL_checklstring(L, 5, &body_length);
            // SetBody takes a 32-bit size, so a longer body would be truncated by the cast further
            // down.
            if ((uint64_t)body_length > 0xFFFFFFFFull)
                return qeScript::RaiseError(L, "http.request does not support request data larger than 4 GiB.");
        }
        RequestOptions options;
        ReadOptions(L, 6, &options);
        // The string stays on the stack until lua_settop, which keeps the headers pointer valid
        // while the request is being filled.
        PushHeadersText(L, 4);   // at top + 1
        size_t headers_length;
        const char* headers = lua_tolstring(L, -1, &headers_length);

        // Nothing raises from here on: the callback reference and the records
        // are released on every failure path below.
        lua_pushvalue(L, 3);
        // Takes the copy of the callback pushed just above. From here the reference must either
        // travel with a submitted record or be released in the failure branch.
        int reference = qeScript::RefMessageCallbackInInstance(L);
        if (reference == LUA_NOREF || reference == LUA_REFNIL)
        {
            lua_settop(L, top);
            qeLogError("Failed to create HTTP request");
            return 0;
        }

        ScriptHttpRequest* record = (ScriptHttpRequest*)calloc(1, sizeof(ScriptHttpRequest));
        bool ok = record != 0;
        if (ok)
        {
            new (record) ScriptHttpRequest();
            record->m_ReplyTarget.m_URL = sender;
            // LUA_NOREF is -2, so the offset maps it to 0 and keeps real references apart from it;
            // reference 1 is stored as 3.
            record->m_ReplyTarget.m_FunctionRef = (uint32_t)(reference + 2);
            ok = qeHttpRequest::NewRequest(&record->m_Request) == qeHttpClient::RESULT_OK;
        }
        if (ok)
        {
            qeHttpRequest::HRequest request = record->m_Request;
            ok = qeHttpRequest::SetCallback(request, ScriptHttpRequestCallback, record) == qeHttpClient::RESULT_OK &&
                 qeHttpRequest::SetMethod(request, method) == qeHttpClient::RESULT_OK &&
                 qeHttpRequest::SetURL(request, url) == qeHttpClient::RESULT_OK;
            // One header per "\n"-separated line.
            size_t start = 0;
            // For "A:1\nB:22\n" the first line has length 3 and moves start to 4, the second has
            // length 4 and moves it to 9, the total length, which ends the loop. PushHeadersText
            // rejects line breaks inside names and values, so each line is exactly one header.
            while (ok && start < headers_length)
            {
                const char* line = headers + start;
                const char* end = (const char*)memchr(line, '\n', headers_length - start);
                size_t length = end ? (size_t)(end - line) : headers_length - start;
                // AddHeader receives no length, so each line needs its own NUL-terminated copy.
                char* header = (char*)malloc(length + 1);
                ok = header != 0;
                if (ok)
                {
                    memcpy(header, line, length);
                    header[length] = 0;
                    ok = qeHttpRequest::AddHeader(request, header) == qeHttpClient::RESULT_OK;
                    free(header);
                }
                start += length + 1;
            }
            if (ok && body_length > 0)
                ok = qeHttpRequest::SetBody(request, body, (uint32_t)body_length) == qeHttpClient::RESULT_OK;
            ok = ok && qeHttpRequest::SetTimeout(request, options.m_Timeout) == qeHttpClient::RESULT_OK;
            if (ok && options.m_Path)
                ok = qeHttpRequest::SetPath(request, options.m_Path) == qeHttpClient::RESULT_OK;
            if (ok && options.m_Proxy)
                ok = qeHttpRequest::SetProxy(request, options.m_Proxy) == qeHttpClient::RESULT_OK;
            ok = ok && qeHttpRequest::SetIgnoreCache(request, options.m_IgnoreCache) == qeHttpClient::RESULT_OK &&
                 qeHttpRequest::SetChunkedTransfer(request, options.m_ChunkedTransfer) == qeHttpClient::RESULT_OK &&
                 qeHttpRequest::SetReportProgress(request, options.m_ReportProgress) == qeHttpClient::RESULT_OK;
            // After a successful Submit the worker owns the record.
            ok = ok && g_Service && qeHttpRequest::Submit(g_Service, request, &record->m_Id) == qeHttpClient::RESULT_OK;
        }
        // Reached with ok false also when calloc failed, so record may be 0. The reference is
        // released here because no reply will use it.
        if (!ok)
        {
            if (record)
                DeleteScriptRequest(record);
            qeScript::UnrefMessageCallbackInInstance(L, reference);
            qeLogError("Failed to create HTTP request");
        }
        lua_settop(L, top);
        return 0;
    }

    static const luaL_Reg HTTP_FUNCTIONS[] = {
        {"request", Http_Request},
        {0, 0},
    };

    // Runs once for each Lua state that is initialized, and each run overwrites the process-wide
    // default timeout from that state's config. Without the setting the default is 0.
    void ScriptHttpRegister(lua_State* L, qeConfigFile::HConfig config)
    {
        int top = lua_gettop(L);
        float timeout = qeConfigFile::GetFloatInRange(config, "network.http_timeout", 0.0f, 0.0f, FLT_MAX, false);
        g_DefaultTimeout = SecondsToMicros(timeout);
        luaL_register(L, "http", HTTP_FUNCTIONS);
        // luaL_register leaves the module table on the stack; popping it restores the height the
        // assert checks.
        lua_pop(L, 1);
        QE_ASSERT(top == lua_gettop(L));
    }

    // ------------------------------------------------------------ the extension

    static int32_t AppInitializeHttp(qeExtension::AppInitParams* params)
    {
        qeConfigFile::HConfig config_file = params->m_Config;
        QE_ASSERT(config_file != 0);
        // The cache has to be in the context before this runs, since it is handed over only when
        // the service is created.
        qeHttpCache::Cache* cache = (qeHttpCache::Cache*)params->GetContext("http_cache");
        if (!StartHttpService(config_file, cache))
            return -1;
        params->SetContext("http_service", g_Service);
        return 0;
    }

    static int32_t AppFinalizeHttp(qeExtension::AppInitParams* params)
    {
        // The handle is withdrawn from the context before the service is deleted, so a lookup
        // cannot return a dead one.
        params->SetContext("http_service", 0);
        StopHttpService();
        return 0;
    }

    static int32_t InitializeHttp(qeExtension::InitParams* params)
    {
        lua_State* L = params->m_L;
        QE_ASSERT(L != 0);
        qeConfigFile::HConfig config_file = params->m_Config;
        QE_ASSERT(config_file != 0);
        ScriptHttpRegister(L, config_file);
        return 0;
    }

    // Nothing to undo per Lua state: the service belongs to the app-level pair of callbacks.
    static int32_t FinalizeHttp(qeExtension::InitParams*)
    {
        return 0;
    }

    // Static because the extension system is given its address at registration and uses the
    // descriptor after that call returns.
    static qeExtension::DescriptorStorage g_ScriptHttpExtension;

    void RegisterScriptHttpExtension()
    {
        qeExtension::AddExtensionDescriptor(&g_ScriptHttpExtension.m_Descriptor, sizeof(g_ScriptHttpExtension), "ScriptHttp",
                                            AppInitializeHttp, AppFinalizeHttp, InitializeHttp, FinalizeHttp, 0, 0);
    }
}
