// Loading the project settings from an "http" or "https" address.
#include <qesdk/ylib/configfile.h>

#include <qesdk/ylib/log.h>
#include "ylib/uri.h"

namespace qeConfigFile
{
    // The fetch is a GET of the URI's path on its host through a temporary
    // client; the body of a 200 response (an empty text for any other status)
    // is handed to `parse` under the location's name, which also applies the
    // command-line overrides. A client that cannot be created or a failed
    // request gives RESULT_NO_FILE with *config left null.
    //
    // This build has no HTTP client yet, so every fetch fails that way; the
    // client calls go here:
    //     client = qeHttpClient::New(params with a content callback that
    //              appends status-200 bodies to a byte array grown by at least
    //              4096 bytes, uri);
    //     result = qeHttpClient::Request(client, "GET", uri->m_Path);
    //     qeHttpClient::Delete(client);
    //     return parse(url, body or "", body size, argc, argv, config);
    Result LoadFromHttp(const char* url, const qeURI::Parts* uri, int argc, const char* const* argv,
                        HConfig* config, ParseFunction parse)
    {
        *config = 0;
        qeLogError("Unable to load config file '%s': this build has no HTTP client", url);
        return RESULT_NO_FILE;
    }
}
