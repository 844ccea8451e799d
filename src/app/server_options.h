#pragma once
// What the owner of the listener sets: ports, limits, time-outs, the checks made before a request
// reaches the envelope, and the hooks through which the listener reports.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quillor {

class TOriginGate;

struct TServerOptions {
    std::vector<std::uint16_t> Ports; // bound on 127.0.0.1
    std::uint16_t DefaultPort = 7756; // the TLS port
    std::string ServerSoftware; // the Server header
    bool KeepAlive = true;
    std::chrono::seconds ReadTimeout {30}; // silence allowed inside a request or while writing
    std::chrono::seconds IdleTimeout {120}; // silence allowed between requests
    // The whole header of a request, from its first byte: a client that sends it a byte at a time
    // cannot hold the connection longer.
    std::chrono::milliseconds HeaderTimeout {30000};
    // A body must arrive at this rate on average (bytes per second), counted from its start, once
    // the grace has passed; a slower one is dropped. 0: no minimum.
    std::uint64_t MinBodyRate = 1024;
    std::chrono::milliseconds BodyRateGrace {10000};
    // Larger bodies get 413 without being read (room for 1 GiB of files in Base64).
    std::uint64_t BodyLimit = 2048ull * 1024 * 1024;
    // Bytes that the bodies of all requests in flight may take together; beyond it a request gets
    // 503. 0: sized from the machine's memory (DefaultBodyMemory).
    std::uint64_t BodyMemory = 0;
    // Connections served at once. At the limit the connection idle the longest (waiting for its
    // next request) is closed to make room; when none is idle, new ones wait in the listen queue.
    std::size_t MaxConnections = 256;
    // Worker threads for the work that may wait; beyond them work waits in arrival order.
    std::size_t MaxWorkers = 64;
    // How long stopping lets requests in flight finish before it abandons them.
    std::chrono::milliseconds StopGrace {2000};
    // Decides on requests that carry an Origin; null: every such request is refused (requests
    // without Origin come from local programs and are served).
    std::shared_ptr<TOriginGate> Origins;
    // Host names accepted besides 127.0.0.1, localhost and [::1] (as ParseOriginList gives them).
    std::vector<std::string> AllowedHosts;
    // Told why a request was refused with 403 (Host or Origin not acceptable). Called on a loop
    // thread: it must not wait (log lines are handed over without waiting there).
    std::function<void(const std::string&)> OnRefused;
    // Told once when accepting keeps failing for want of a resource (no descriptors left); the
    // listener then retries with growing pauses. Called on a loop thread.
    std::function<void(const std::string&)> OnAcceptError;
    // Asked for every accepted connection before anything is read from it (the descriptor of the
    // accepted socket); false closes it. Called on a loop thread: it must not wait.
    std::function<bool(int socket)> AdmitPeer;
    // The parameter whose value is hashed while a large form body for this document (the
    // percent-decoded path) arrives; empty for none.
    std::function<std::string_view(std::string_view document)> DigestedParameter;
};

} // namespace quillor
