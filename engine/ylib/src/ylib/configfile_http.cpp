// Loading the project settings from an "http" or "https" address.
#include <qesdk/ylib/configfile.h>

#include <qesdk/ylib/array.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/http_client.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/ssl_socket.h>
#include "ylib/uri.h"

#include <string.h>

namespace qeConfigFile
{
    // Only a 200 body is kept: the call without data that starts every
    // response (again on a retry) empties what an earlier try collected.
    static void HttpContent(qeHttpClient::Response*, void* user_data, int32_t status, const void* data, uint32_t data_size,
                            int32_t, int32_t, int32_t, int32_t, const char*)
    {
        qeArray<char>* content_data = (qeArray<char>*)user_data;
        QE_ASSERT(content_data);
        if (status != 200)
            return;
        if (!data && data_size == 0)
        {
            content_data->SetSize(0);
            return;
        }
        // Settings files past 2 GiB are refused by the parser anyway.
        if (!content_data->GrowFor(data_size, 4096, 0x7FFFFFFF))
            return;
        content_data->PushArray((const char*)data, data_size);
    }

    static int32_t HttpHeader(qeHttpClient::Response*, void*, int32_t, const char*, const char*)
    {
        return 0;
    }

    Result LoadFromHttp(const char* url, const qeURI::Parts* uri, int argc, const char* const* argv,
                        HConfig* config, ParseFunction parse)
    {
        *config = 0;
        // A secure fetch verifies the server against the trusted chain, so
        // the chain must be there first; without one the settings are
        // refused rather than fetched unchecked.
        if (strcmp(uri->m_Scheme, "https") == 0)
        {
            qeSSLSocket::Initialize();
            if (!qeSSLSocket::HasCaCertificates())
            {
                qeLogError("No trusted certificates are loaded to verify '%s'", url);
                return RESULT_NO_FILE;
            }
        }

        qeArray<char> content_data;
        qeHttpClient::NewParams params;
        qeHttpClient::InitNewParams(&params);
        params.m_Userdata = &content_data;
        params.m_HttpContent = HttpContent;
        params.m_HttpHeader = HttpHeader;
        qeHttpClient::HClient client = qeHttpClient::New(&params, uri);
        if (!client)
            return RESULT_NO_FILE;
        qeHttpClient::Result r = qeHttpClient::Get(client, uri->m_Path);
        qeHttpClient::Delete(client);
        if (r != qeHttpClient::RESULT_OK)
            return RESULT_NO_FILE;
        const char* text = content_data.Size() > 0 ? content_data.Begin() : "";
        return parse(url, text, content_data.Size(), argc, argv, config);
    }
}
