#pragma once
// What the listener hands to the request envelope and gets back: the request as the envelope reads
// it, the answer as the listener writes it, and the contract between the two threads that take part
// in one request (the connection's loop thread, which must never wait, and a worker thread, which
// may).

#include "app/param_scan.h"
#include "app/unique_function.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillor {

struct THttpRequest {
    std::string Method; // as sent, case kept
    std::string Document; // the path, percent-decoded, without the query
    std::string ParamText; // form body (bytes) + "&" + query, or the query alone
    std::optional<TParamScan> Scan; // of the whole ParamText, for a large form body
    std::uint16_t LocalPort = 0; // the listening port that accepted the connection
    bool Tls = false;
};

struct THttpResponse {
    unsigned Status = 200;
    std::string Body; // sent as it is (UTF-8)
    std::vector<std::pair<std::string, std::string>> Headers; // written in this order, verbatim
};

// The part of a request that may wait (for a lock, the main thread, a peer): runs on a worker
// thread, fills the answer, must not throw.
using THttpWork = TUniqueFunction<void(THttpResponse&)>;

// Called on the connection's loop thread, which must not wait for anything: answers at once
// (returns an empty work) or returns the work that finishes the answer on a worker thread. The
// request is the handler's to take apart (a body of a gigabyte is better not copied).
using THttpHandler = std::function<THttpWork(THttpRequest&& request, THttpResponse& response)>;

// A handler that does everything on a worker thread (tests, simple servers).
template <typename F> THttpHandler OnWorker(F blocking)
{
    return [blocking = std::move(blocking)](THttpRequest&& request, THttpResponse&) -> THttpWork {
        return [&blocking, request = std::move(request)](
                   THttpResponse& response) mutable { blocking(std::move(request), response); };
    };
}

} // namespace quillor
