#include "app/origin_gate.h"

#include "app/request_guard.h"
#include "common/files.h"
#include "common/private_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

namespace quillor {

namespace {

// "scheme://host[:port]" in the characters a browser's serialised origin holds. Anything else
// ("null" from a sandboxed frame or a file, odd bytes) is never put to the person.
bool IsAskableOrigin(std::string_view origin)
{
    const auto separator = origin.find("://");
    if (separator == std::string_view::npos || separator == 0 || separator + 3 >= origin.size()
        || origin.size() > 253) {
        return false;
    }
    return std::all_of(origin.begin(), origin.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':'
            || c == '/' || c == '[' || c == ']' || c == '+';
    });
}

std::string ErrnoText(const std::string& what, const std::filesystem::path& path)
{
    return what + " " + path.string() + ": " + std::strerror(errno);
}

} // namespace

TOriginGate::TOriginGate(
    std::vector<std::string> listed, std::filesystem::path rememberedFile, TAsk ask)
    : m_listed(std::move(listed))
    , m_any(std::find(m_listed.begin(), m_listed.end(), "*") != m_listed.end())
    , m_file(std::move(rememberedFile))
    , m_ask(std::move(ask))
{
    std::lock_guard lock(m_mutex);
    LoadLocked();
}

std::optional<TOriginDecision> TOriginGate::Decide(std::string_view origin, TDone done)
{
    if (m_any || IsOriginAllowed(m_listed, origin)) {
        return TOriginDecision::odAllow;
    }
    const std::string key = guard_detail::LowerAscii(TrimSpacesAndTabs(origin));
    if (!m_ask || !IsAskableOrigin(key)) {
        return TOriginDecision::odDeny;
    }
    {
        std::lock_guard lock(m_mutex);
        if (const auto known = m_remembered.find(key); known != m_remembered.end()) {
            return known->second ? TOriginDecision::odAllow : TOriginDecision::odDeny;
        }
        auto& waiting = m_waiting[key];
        waiting.push_back(std::move(done));
        if (waiting.size() > 1) {
            return std::nullopt; // the question is out already
        }
    }
    m_ask(key, [this, key](std::optional<bool> allowed) { OnAnswer(key, allowed); });
    return std::nullopt;
}

void TOriginGate::OnAnswer(const std::string& origin, std::optional<bool> allowed)
{
    std::vector<TDone> waiting;
    {
        std::lock_guard lock(m_mutex);
        if (allowed) {
            m_remembered[origin] = *allowed;
            SaveLocked();
        }
        if (const auto it = m_waiting.find(origin); it != m_waiting.end()) {
            waiting = std::move(it->second);
            m_waiting.erase(it);
        }
    }
    const TOriginDecision decision = !allowed ? TOriginDecision::odUnavailable
        : *allowed                            ? TOriginDecision::odAllow
                                              : TOriginDecision::odDeny;
    for (auto& done : waiting) {
        done(decision);
    }
}

std::vector<std::pair<std::string, bool>> TOriginGate::Remembered() const
{
    std::lock_guard lock(m_mutex);
    return {m_remembered.begin(), m_remembered.end()};
}

void TOriginGate::Forget()
{
    std::lock_guard lock(m_mutex);
    m_remembered.clear();
    SaveLocked();
}

std::size_t TOriginGate::Waiting() const
{
    std::lock_guard lock(m_mutex);
    std::size_t count = 0;
    for (const auto& [origin, waiting] : m_waiting) {
        count += waiting.size();
    }
    return count;
}

std::string TOriginGate::StoreError() const
{
    std::lock_guard lock(m_mutex);
    return m_storeError;
}

// The file holds one answer a line: "allow <origin>" or "deny <origin>".
void TOriginGate::LoadLocked()
{
    if (m_file.empty()) {
        return;
    }
    const auto content = ReadWholeFile(m_file);
    if (!content) {
        std::error_code ec;
        if (std::filesystem::exists(m_file, ec)) {
            m_storeError = ErrnoText("не удалось прочитать", m_file);
        }
        return;
    }
    std::istringstream in(*content);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string verdict;
        std::string origin;
        if (!(fields >> verdict >> origin) || !IsAskableOrigin(origin)) {
            continue;
        }
        if (verdict == "allow" || verdict == "deny") {
            m_remembered[origin] = verdict == "allow";
        }
    }
}

// Written whole to a file of the user's alone, then put in place in one step: a crash leaves the
// old answers or the new ones, never half of them.
void TOriginGate::SaveLocked()
{
    if (m_file.empty()) {
        return;
    }
    std::string text;
    for (const auto& [origin, allowed] : m_remembered) {
        text += (allowed ? "allow " : "deny ") + origin + "\n";
    }
    std::error_code ec;
    const auto folder = m_file.parent_path();
    if ((!folder.empty() && !CreatePrivateFolders(folder, ec))
        || !ReplacePrivateFile(m_file, text, ec)) {
        m_storeError = "не удалось записать " + m_file.string() + ": " + ec.message();
        return;
    }
    m_storeError.clear();
}

} // namespace quillor
