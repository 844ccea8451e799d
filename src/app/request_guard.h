#pragma once
// Who may talk to the agent: any web page can reach the loopback ports, so requests are checked
// before they reach a command. The Host header must name the loopback interface (a page whose own
// name has been rebound to 127.0.0.1 sends its own name there), and, when the operator has listed
// origins, the Origin header must be one of them.

#include "common/text.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillor {

namespace guard_detail {

inline bool isDigits(std::string_view text)
{
    return !text.empty() && text.size() <= 5
        && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

inline std::string lowerAscii(std::string_view text)
{
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
        [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return result;
}

inline std::string_view trimView(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

} // namespace guard_detail

// True for 127.0.0.1, localhost and [::1], each with or without a port (any case).
inline bool IsLoopbackHost(std::string_view host)
{
    host = guard_detail::trimView(host);
    std::string_view name = host;
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        name = host.substr(0, close + 1);
        const std::string_view rest = host.substr(close + 1);
        if (!rest.empty() && !(rest.front() == ':' && guard_detail::isDigits(rest.substr(1)))) {
            return false;
        }
    } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
        name = host.substr(0, colon);
        if (!guard_detail::isDigits(host.substr(colon + 1))) {
            return false;
        }
    }
    const std::string lower = guard_detail::lowerAscii(name);
    return lower == "127.0.0.1" || lower == "localhost" || lower == "[::1]";
}

// The origins of the setting: separated by commas, semicolons or white space; a trailing "/" is
// dropped. Empty text gives an empty list (any origin is served).
inline std::vector<std::string> ParseOriginList(std::string_view text)
{
    std::vector<std::string> origins;
    std::string current;
    const auto flush = [&] {
        while (!current.empty() && current.back() == '/') {
            current.pop_back();
        }
        if (!current.empty()) {
            origins.push_back(guard_detail::lowerAscii(current));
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
    const std::string lower = guard_detail::lowerAscii(guard_detail::trimView(origin));
    if (lower.empty()) {
        return false;
    }
    return std::find(allowedOrigins.begin(), allowedOrigins.end(), lower) != allowedOrigins.end();
}

// The decision for one request. Host and Origin are empty optionals when the header is absent. A
// request without Host (HTTP/1.0 clients) is served: browsers always send it, so its absence is
// no sign of a rebound name.
struct TGuardVerdict {
    bool Allowed = true;
    std::string Reason; // for the log when refused
};
inline TGuardVerdict CheckRequestOrigin(const std::vector<std::string>& allowedOrigins,
    std::optional<std::string_view> host, std::optional<std::string_view> origin)
{
    if (host && !IsLoopbackHost(*host)) {
        return {false,
            "запрос отклонён: недопустимый заголовок Host " + sanitizeUtf8(host->substr(0, 100))};
    }
    if (allowedOrigins.empty()) {
        return {};
    }
    if (!origin || !IsOriginAllowed(allowedOrigins, *origin)) {
        return {false,
            "запрос отклонён: источник не входит в список разрешённых "
                + (origin ? sanitizeUtf8(origin->substr(0, 100)) : std::string("(нет)"))};
    }
    return {};
}

} // namespace quillor
