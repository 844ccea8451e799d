// A raw HTTP request through the listener's parsing rules, the Host/Origin guard and the command
// handler, in process: request line, headers, content type, body and query as any client may
// send them.

#include "app/commands.h"
#include "app/http_server.h"
#include "app/log.h"
#include "app/origin_gate.h"
#include "app/request_guard.h"
#include "app/request_handler.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdint>

namespace {

using namespace quillor;
namespace beast = boost::beast;
namespace http = beast::http;

// Every command answers with the values it was given, so that the JSON writer sees them.
TCommandBodies& EchoBodies()
{
    static TCommandBodies bodies = [] {
        TCommandBodies result;
        for (const char* name : {"SIGNSTRING", "SIGNSTRINGARRAY", "SIGNFILEARRAY",
                 "SIGNSTRINGIDCARD", "SIGNSTRINGARRAYIDCARD", "SIGNFILEARRAYIDCARD", "GENERATEKEYS",
                 "LOADATTRCERTIFICATE", "CHECKCRYPTOSERVICE", "GETCERTS"}) {
            result.Add(name, [](TCommandContext& context) {
                context.Answer["Data"] = context.Values.DataText;
                context.Answer["IdCert"] = context.Values.CertificateId;
                context.Answer["Time"] = context.Values.SigningTime;
            });
        }
        return result;
    }();
    return bodies;
}

// Alternates between an empty list and one container, so both sides of the list step run.
class TFlipSource final : public ICertificateSource {
public:
    std::unique_ptr<TContainerListBase> GetContainerList(const std::string&) override
    {
        struct TOne final : TContainerListBase {
            std::size_t Count() const override { return 1; }
        };
        m_flip = !m_flip;
        return m_flip ? std::make_unique<TOne>() : nullptr;
    }

private:
    bool m_flip = false;
};

// Log lines are dropped: writing each to standard error would slow the fuzzer tenfold.
class TNullLog final : public ILogSink {
public:
    void ProcessMessageWriteLog(unsigned, const std::string&) override { }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static TNullLog log;
    static const bool kLogInstalled = (SetLogSink(&log), SetDebugMode(true), true);
    (void)kLogInstalled;
    static TFlipSource source;
    static TRequestHandler handler([] {
        TRequestEnvironment environment;
        environment.CheckUpdate = false;
        environment.CertificateSource = &source;
        environment.Bodies = &EchoBodies();
        environment.Clock = [] { return 45640.5; };
        return environment;
    }());
    static const std::vector<std::string> kHosts = ParseOriginList("agent.example:7756");
    // No one to ask and no file: listed origins pass, every other is refused at once.
    static TOriginGate origins(ParseOriginList("https://trade.example"), {}, {});

    http::request_parser<http::string_body> parser;
    parser.eager(true);
    parser.body_limit(1024 * 1024);
    parser.header_limit(64 * 1024);
    beast::error_code ec;
    parser.put(boost::asio::buffer(data, size), ec);
    if (!ec && !parser.is_done()) {
        parser.put_eof(ec);
    }
    if (ec || !parser.is_done()) {
        return 0;
    }
    const auto& request = parser.get();
    const auto host = request[http::field::host];
    const auto origin = request[http::field::origin];
    CheckRequestHost(kHosts, std::string_view(host.data(), host.size()));
    CheckRequestHost({}, std::nullopt);
    if (!origins.Decide(std::string_view(origin.data(), origin.size()), [](TOriginDecision) {
            __builtin_trap(); // nobody is asked here: the gate must answer at once
        })) {
        __builtin_trap();
    }

    THttpRequest in;
    const auto method = request.method_string();
    const auto target = request.target();
    const auto contentType = request[http::field::content_type];
    FillRequestEnvelope(std::string_view(method.data(), method.size()),
        std::string_view(target.data(), target.size()),
        std::string_view(contentType.data(), contentType.size()), request.body(), in);
    in.LocalPort = size % 2 == 0 ? 7756 : 7755;
    THttpResponse out;
    handler.HTTPServerCommandGet(std::move(in), out);
    if (out.Status != 200 && out.Status != 404 && out.Status != 500) {
        __builtin_trap(); // the handler answers nothing else
    }
    return 0;
}
