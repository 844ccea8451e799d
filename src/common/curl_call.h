#pragma once
// What every libcurl client here shares: the handle owners, sockets opened close-on-exec (a
// program started meanwhile, the updater, must not inherit a connection) and the one call of
// curl_easy_perform, which keeps libcurl's own reason for a failure. Header-only: only the
// subsystems that link libcurl include it.

#include "common/c_handle.h"
#include "common/private_socket.h"

#include <curl/curl.h>
#include <string>

namespace quillor {

using TCurlHandle = TCHandle<CURL, curl_easy_cleanup>;
using TCurlList = TCHandle<curl_slist, curl_slist_free_all>;

// For CURLOPT_OPENSOCKETFUNCTION.
inline curl_socket_t OpenCloseOnExecSocket(void*, curlsocktype, curl_sockaddr* address)
{
    return static_cast<curl_socket_t>(
        OpenPrivateSocket(address->family, address->socktype, address->protocol));
}

// Performs the transfer set up on handle. On failure reason gets libcurl's words for it: what it
// wrote into its error buffer during this call, else its text for the code.
inline CURLcode PerformCurl(CURL* handle, std::string& reason)
{
    char buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, buffer);
    const CURLcode code = curl_easy_perform(handle);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
    if (code != CURLE_OK) {
        reason = buffer[0] != '\0' ? buffer : curl_easy_strerror(code);
    }
    return code;
}

} // namespace quillor
