#pragma once
// The command seam. The envelope (request_handler) recognises the command, checks its values and
// runs the certificate-list step; a command body then does the work and adds members to the JSON
// answer. Bodies live in src/app/commands/ and are registered in commands/registry.cpp.

#include "app/log.h"
#include "common/datetime.h"

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quillor {

enum TCommandClass {
    ccCertificateList, // GETCERTS: no parameters, the container list
    ccCertificate, // container commands: parameters and the container list
    ccIdCard, // ID-card commands: STRING only, no engine lock, no list
    ccService, // CHECKCRYPTOSERVICE, GENERATEKEYS: no list
};

struct TCommandInfo {
    std::string_view Name;
    TCommandClass Class;
    // The parameter whose value the command signs as one text: its SHA-256 is worked out while a
    // large body arrives, so that the signature need not read the value again. Empty for none.
    std::string_view DigestedParameter = {};
};

// The command table; nullptr when the upper-cased document is not "/" + a command's name.
const TCommandInfo* FindCommand(std::string_view upperDocument);
// The digested parameter of the command a document (the percent-decoded path) names; empty when
// it names none or its command digests nothing.
std::string_view DigestedParameterOf(std::string_view document);

// The container list the certificate-list step produced. Its concrete type belongs to the signing
// engine; bodies that need it cast to that type.
class TContainerListBase {
public:
    virtual ~TContainerListBase() = default;
    virtual std::size_t Count() const = 0;
};

// The certificate-list step: every container that holds a personal certificate. Called under
// csCrypto. Failures are exceptions with the Russian message for the user.
class ICertificateSource {
public:
    virtual ~ICertificateSource() = default;
    virtual std::unique_ptr<TContainerListBase> GetContainerList(const std::string& requestId) = 0;
};

// The values taken from the request's parameters.
struct TCommandValues {
    std::string CertificateId; // IDCERT
    std::string Password; // PASSWORD (UTF-8)
    std::string Data; // STRING in the 8-bit code page (AnsiCodePage())
    std::string DataText; // STRING as received (UTF-8) where it differs from Data, else empty
    std::string DataSha256; // SHA-256 of Data when worked out as it arrived, else empty
    std::string AttrCertificate; // ATTRCERTIFICATE
    TDateTime SigningTime = 0; // TIMESTAMP, or now

    // STRING as received (UTF-8).
    std::string_view ReceivedText() const { return DataText.empty() ? Data : DataText; }
    // DataText is kept exactly when STRING is not ASCII: such text always differs between UTF-8
    // and the code page.
    bool DataIsAscii() const { return DataText.empty(); }
};

// csCrypto: every call into the signing engine made by a command body holds it.
std::mutex& CryptoLock();

class TCommandContext {
public:
    TCommandContext(std::string command, std::string requestId, TCommandValues values,
        TContainerListBase* containers, nlohmann::ordered_json& answer)
        : Command(std::move(command))
        , RequestId(std::move(requestId))
        , Values(std::move(values))
        , Containers(containers)
        , Answer(answer)
    {
    }

    const std::string Command; // "SIGNSTRING", ...
    const std::string RequestId; // "#S1804289383"
    const TCommandValues Values;
    TContainerListBase* const Containers; // nullptr for ID-card and service commands
    nlohmann::ordered_json& Answer; // members are written in the order they are added

    // RequestId + " " + text.
    void Log(unsigned kind, const std::string& text) const
    {
        WriteLog(kind, RequestId + " " + text);
    }
    void Debug(unsigned kind, const std::string& text) const
    {
        WriteRequestDebugLog(kind, RequestId, text);
    }
};

// A command body; throws std::exception with a Russian UTF-8 message on failure.
using TCommandBody = std::function<void(TCommandContext&)>;

class TCommandBodies {
public:
    void Add(std::string name, TCommandBody body) { m_bodies[std::move(name)] = std::move(body); }
    const TCommandBody* Find(const std::string& name) const
    {
        const auto it = m_bodies.find(name);
        return it == m_bodies.end() ? nullptr : &it->second;
    }

private:
    std::map<std::string, TCommandBody> m_bodies;
};

struct TAppComponents;
// Registers every command body that exists (commands/registry.cpp).
void RegisterCommandBodies(TCommandBodies& bodies, TAppComponents& components);

} // namespace quillor
