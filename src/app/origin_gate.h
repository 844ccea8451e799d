#pragma once
// Which web pages may use the keys, by the Origin their browser sends. Origins listed by the
// operator pass; in a desktop session the person is asked once for any other origin and the answer
// is remembered in a small file of the user's; without anyone to ask (headless) they are refused.
// While the person is asked, further requests of the same origin wait for that one answer.

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillor {

enum class TOriginDecision { odAllow, odDeny, odUnavailable };

class TOriginGate {
public:
    // Answers true (allow) or false (deny); nullopt when no answer can be had (the program ends).
    using TAnswer = std::function<void(std::optional<bool> allowed)>;
    // Puts the question to the person without waiting and calls the answer later, on any thread.
    using TAsk = std::function<void(const std::string& origin, TAnswer answer)>;
    using TDone = std::function<void(TOriginDecision)>;

    // listed: the operator's origins (lower case, as ParseOriginList gives them; "*" admits every
    // origin). rememberedFile: where the person's answers live (empty: kept for this run only).
    // ask: empty when no one can be asked.
    TOriginGate(std::vector<std::string> listed, std::filesystem::path rememberedFile, TAsk ask);
    TOriginGate(const TOriginGate&) = delete;
    TOriginGate& operator=(const TOriginGate&) = delete;

    // The decision for a request with this Origin, at once; or nullopt when the person is being
    // asked, and then done is called once with the decision (on whatever thread answers).
    std::optional<TOriginDecision> Decide(std::string_view origin, TDone done);

    // True when the operator admits every origin ("*"): answers then say "*".
    bool AnyOrigin() const { return m_any; }
    // The person's remembered answers (origin, allowed), for showing.
    std::vector<std::pair<std::string, bool>> Remembered() const;
    // Forgets every remembered answer (here and in the file): those pages are asked again.
    void Forget();
    // How many requests wait for the person's answer (the log's figures, tests).
    std::size_t Waiting() const;
    // Why the file of answers could not be read or written; empty when it could.
    std::string StoreError() const;

private:
    void OnAnswer(const std::string& origin, std::optional<bool> allowed);
    void LoadLocked();
    void SaveLocked();

    std::vector<std::string> m_listed;
    bool m_any = false;
    std::filesystem::path m_file;
    TAsk m_ask;
    mutable std::mutex m_mutex;
    std::map<std::string, bool> m_remembered;
    std::map<std::string, std::vector<TDone>> m_waiting; // origins being asked about
    std::string m_storeError;
};

} // namespace quillor
