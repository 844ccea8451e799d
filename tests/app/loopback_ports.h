#pragma once
// Ports for the servers under test. A port found free can be taken by another test's connection
// before the server binds it, so servers start through StartOnFreePorts, which tries other ports
// when a bind fails.

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <list>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillor::test {

// Distinct ports free on 127.0.0.1 at the moment of the call.
inline std::vector<std::uint16_t> FreePorts(std::size_t count)
{
    namespace asio = boost::asio;
    asio::io_context ioc;
    std::list<asio::ip::tcp::acceptor> held; // held open together, so no port comes twice
    std::vector<std::uint16_t> ports;
    for (std::size_t i = 0; i < count; ++i) {
        held.emplace_back(ioc, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        ports.push_back(held.back().local_endpoint().port());
    }
    return ports;
}

// Calls start(ports) with fresh free ports until it does not fail on binding (five tries).
template <class Start> void StartOnFreePorts(std::size_t count, Start&& start)
{
    for (int attempt = 1;; ++attempt) {
        try {
            start(FreePorts(count));
            return;
        } catch (const std::runtime_error& e) {
            if (attempt == 5 || std::string(e.what()).find("Could not bind") == std::string::npos) {
                throw;
            }
        }
    }
}

} // namespace quillor::test
