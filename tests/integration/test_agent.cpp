// The agent with test doubles in place of the engine, the command bodies and the update checks, so
// that the envelope can be driven from the integration tests. Behaviour is chosen by environment
// variables:
//   QUILLOR_TEST_APP_RESULTS  results of the program check, comma-separated; the last one repeats
//   QUILLOR_TEST_CLOCK_FILE   a file holding the gate's clock as a TDateTime ("45640.5"); now if
//   absent QUILLOR_TEST_CONTAINERS   how many containers the certificate-list step finds (default
//   1)
//   QUILLOR_TEST_ORIGIN_ANSWER "allow" or "deny": a person in a desktop session answers the
//   question about an unlisted origin so (after logging "test: asked <origin>"); unset: headless,
//   nobody is asked QUILLOR_TEST_ORIGIN_RELEASE   a file the person waits for before answering
// Every command body echoes the values it received as JSON; STRING "FAIL:text" makes it fail with
// text, "ESCAPES" adds a string with every character the JSON writer escapes, "SLOW" waits until
// the file named by the rest of STRING after "SLOW:" exists.

#include "app/agent.h"
#include "app/form_main.h"
#include "app/log.h"
#include "common/mainthread.h"
#include "common/program_arguments.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace quillor;

namespace {

std::string Env(const char* name, const std::string& fallback = {})
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : fallback;
}

class TTestUpdateChecks final : public IUpdateChecks {
public:
    TTestUpdateChecks()
    {
        std::stringstream list(Env("QUILLOR_TEST_APP_RESULTS", "0"));
        for (std::string item; std::getline(list, item, ',');) {
            m_results.push_back(std::stoi(item));
        }
    }
    int CheckProgramUpdate(const std::string& requestId) override
    {
        const int result = m_calls < m_results.size() ? m_results[m_calls] : m_results.back();
        ++m_calls;
        WriteLog(lkInfo,
            "test: CheckProgramUpdate " + requestId + " main="
                + (TMainThread::IsMainThread() ? "1" : "0") + " result=" + std::to_string(result));
        return result;
    }
    void CheckSecurityPackage(const std::string& requestId) override
    {
        WriteLog(lkInfo,
            "test: CheckSecurityPackage " + requestId
                + " main=" + (TMainThread::IsMainThread() ? "1" : "0"));
    }

private:
    std::vector<int> m_results;
    std::size_t m_calls = 0;
};

class TTestList final : public TContainerListBase {
public:
    explicit TTestList(std::size_t count)
        : m_count(count)
    {
    }
    std::size_t Count() const override { return m_count; }

private:
    std::size_t m_count;
};

class TTestCertificateSource final : public ICertificateSource {
public:
    std::unique_ptr<TContainerListBase> GetContainerList(const std::string&) override
    {
        return std::make_unique<TTestList>(std::stoul(Env("QUILLOR_TEST_CONTAINERS", "1")));
    }
};

std::string Hex(const std::string& bytes)
{
    static const char* const kDigits = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

void EchoBody(TCommandContext& context)
{
    const TCommandValues& v = context.Values;
    if (v.ReceivedText().rfind("FAIL:", 0) == 0) {
        throw std::runtime_error(std::string(v.ReceivedText().substr(5)));
    }
    if (v.ReceivedText().rfind("SLOW:", 0) == 0) {
        const std::filesystem::path release = v.ReceivedText().substr(5);
        while (!std::filesystem::exists(release)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    context.Debug(lkInfo, "test: body " + context.Command);
    auto& a = context.Answer;
    a["Command"] = context.Command;
    a["RequestId"] = context.RequestId;
    a["IDCERT"] = v.CertificateId;
    a["PASSWORD"] = v.Password;
    a["DataHex"] = v.Data.size() <= 64 ? Hex(v.Data) : std::string();
    a["DataSize"] = v.Data.size();
    a["TIMESTAMP"] = v.SigningTime;
    a["ATTRCERTIFICATE"] = v.AttrCertificate;
    a["Containers"]
        = context.Containers != nullptr ? static_cast<long>(context.Containers->Count()) : -1L;
    if (v.ReceivedText() == "ESCAPES") {
        a["Text"] = std::string("q\"b\\s/b\bt\tn\nf\fr\r\x01\x1f") + "é";
        a["Flag"] = true;
        a["Inner"] = nlohmann::ordered_json::object({{"z", "1"}, {"a", "2"}});
    }
}

// Answers like a person at a modal dialog: the main thread's queue keeps running meanwhile.
class TTestOriginPrompt final : public IOriginPrompt {
public:
    TTestOriginPrompt(TQueueDispatcher* queue, bool allow, std::filesystem::path release)
        : m_queue(queue)
        , m_allow(allow)
        , m_release(std::move(release))
    {
    }
    bool AskOriginAccess(const std::string& origin) override
    {
        WriteLog(
            lkInfo, "test: asked " + origin + " main=" + (TMainThread::IsMainThread() ? "1" : "0"));
        while (!m_release.empty() && !std::filesystem::exists(m_release)) {
            if (m_queue != nullptr) {
                m_queue->ProcessPending();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return m_allow;
    }

private:
    TQueueDispatcher* m_queue;
    bool m_allow;
    std::filesystem::path m_release;
};

} // namespace

int main(int argc, char** argv)
{
    TProgramArguments arguments(argc, argv);
    TAgentHooks hooks;
    hooks.Configure = [](TFormMain& form) {
        form.Components.UpdateChecks = std::make_shared<TTestUpdateChecks>();
        form.Components.CertificateSource = std::make_shared<TTestCertificateSource>();
        for (const char* name : {"GETCERTS", "SIGNSTRING", "SIGNSTRINGARRAY", "SIGNFILEARRAY",
                 "SIGNSTRINGIDCARD", "SIGNSTRINGARRAYIDCARD", "SIGNFILEARRAYIDCARD",
                 "CHECKCRYPTOSERVICE", "LOADATTRCERTIFICATE", "GENERATEKEYS"}) {
            form.CommandBodies.Add(name, EchoBody);
        }
        if (const std::string answer = Env("QUILLOR_TEST_ORIGIN_ANSWER"); !answer.empty()) {
            form.OriginPrompt = std::make_shared<TTestOriginPrompt>(
                dynamic_cast<TQueueDispatcher*>(&form.Shell().Dispatcher()), answer == "allow",
                Env("QUILLOR_TEST_ORIGIN_RELEASE"));
        }
        const std::string clockFile = Env("QUILLOR_TEST_CLOCK_FILE");
        if (!clockFile.empty()) {
            form.Clock = [clockFile] {
                std::ifstream in(clockFile);
                double value = 0;
                if (in >> value) {
                    return value;
                }
                return NowLocal();
            };
        }
    };
    return RunAgent(arguments.Count(), arguments.Values(), hooks);
}
