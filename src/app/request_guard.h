#pragma once
// Who may talk to the agent: any web page can reach the loopback ports, so requests are checked
// before they reach a command. The Host header must name the loopback interface or a name the
// operator lists (a page whose own name has been rebound to 127.0.0.1 sends its own name there);
// the Origin header is decided by TOriginGate (app/origin_gate.h).

#include "common/text.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillor {

namespace guard_detail {

inline bool IsDigits(std::string_view text)
{
    return !text.empty() && text.size() <= 5
        && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

inline std::string LowerAscii(std::string_view text)
{
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
        [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return result;
}

} // namespace guard_detail

namespace guard_detail {

// Splits "name[:port]" or "[v6][:port]"; false when the port is not a number.
inline bool SplitHost(std::string_view host, std::string_view& name, std::string_view& port)
{
    name = host;
    port = {};
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        name = host.substr(0, close + 1);
        const std::string_view rest = host.substr(close + 1);
        if (rest.empty()) {
            return true;
        }
        port = rest.substr(1);
        return rest.front() == ':' && IsDigits(port);
    }
    if (const auto colon = host.find(':'); colon != std::string_view::npos) {
        name = host.substr(0, colon);
        port = host.substr(colon + 1);
        return IsDigits(port);
    }
    return true;
}

} // namespace guard_detail

// True for 127.0.0.1, localhost and [::1], each with or without a port (any case), and for the
// names of extraHosts (as ParseOriginList gives them: lower case; an entry with a port admits that
// port only, one without admits any).
inline bool IsLoopbackHost(std::string_view host, const std::vector<std::string>& extraHosts = {})
{
    host = TrimSpacesAndTabs(host);
    std::string_view name;
    std::string_view port;
    if (host.empty() || !guard_detail::SplitHost(host, name, port)) {
        return false;
    }
    const std::string lower = guard_detail::LowerAscii(name);
    if (lower == "127.0.0.1" || lower == "localhost" || lower == "[::1]") {
        return true;
    }
    const std::string withPort = port.empty() ? lower : lower + ":" + std::string(port);
    return std::any_of(extraHosts.begin(), extraHosts.end(),
        [&](const std::string& extra) { return extra == lower || extra == withPort; });
}

// The origins of the setting: separated by commas, semicolons or white space; a trailing "/" is
// dropped; lower case. Also the syntax of the list of extra host names.
inline std::vector<std::string> ParseOriginList(std::string_view text)
{
    std::vector<std::string> origins;
    std::string current;
    const auto flush = [&] {
        while (!current.empty() && current.back() == '/') {
            current.pop_back();
        }
        if (!current.empty()) {
            origins.push_back(guard_detail::LowerAscii(current));
        }
        current.clear();
    };
    for (const char c : text) {
        if (c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            flush();
        } else {
            current += c;
        }
    }
    flush();
    return origins;
}

// True when the origin equals one of the list (scheme and host compared without regard to case).
inline bool IsOriginAllowed(const std::vector<std::string>& allowedOrigins, std::string_view origin)
{
    const std::string lower = guard_detail::LowerAscii(TrimSpacesAndTabs(origin));
    if (lower.empty()) {
        return false;
    }
    return std::find(allowedOrigins.begin(), allowedOrigins.end(), lower) != allowedOrigins.end();
}

// The Host decision for one request; host is an empty optional when the header is absent. A
// request without Host (HTTP/1.0 clients) is served: browsers always send it, so its absence is
// no sign of a rebound name.
struct TGuardVerdict {
    bool Allowed = true;
    std::string Reason; // for the log when refused
};
inline TGuardVerdict CheckRequestHost(
    const std::vector<std::string>& allowedHosts, std::optional<std::string_view> host)
{
    if (host && !IsLoopbackHost(*host, allowedHosts)) {
        return {false,
            "запрос отклонён: недопустимый заголовок Host " + SanitizeUtf8(host->substr(0, 100))};
    }
    return {};
}

} // namespace quillor
