#pragma once
// The signing engine behind the command server: the certificate-list step over the engine's
// container list, the choice of the signing key, and the bodies of GETCERTS and SIGNSTRING.
#include "app/commands.h"
#include "engine/containerinfo.h"

#include <functional>
#include <memory>

namespace quillor {

class TPasswordThrottle;
class TSimpleSignVerify;

// The engine's container list as the envelope holds it.
class TEngineContainerList final : public TContainerListBase {
public:
    std::size_t Count() const override { return List.Count(); }
    TContainerList List;
};

// Every container with a personal certificate (coListWithCert); runs under csCrypto.
class TEngineCertificateSource final : public ICertificateSource {
public:
    explicit TEngineCertificateSource(std::shared_ptr<TSimpleSignVerify> engine)
        : m_engine(std::move(engine))
    {
    }
    std::unique_ptr<TContainerListBase> GetContainerList(const std::string& requestId) override;

private:
    std::shared_ptr<TSimpleSignVerify> m_engine;
};

// The engine with the main window's values, then the overrides of the settings file's
// [SimpleSignVerify] section (CryptoServer, CryptoPort, CryptoSendTimeOut, CryptoReciveTimeOut,
// IdCardReaderURL, AvestLibrary, ProvidersFile).
std::shared_ptr<TSimpleSignVerify> CreateSimpleSignVerify();

// The container whose FQCN is the request's IDCERT (the first in list order); fails with the
// not-found text, the identifier quoted as a person can read it (app/quoted_value.h).
const TContainerInfo& ChooseContainer(const TCommandContext& context);

// Runs the signing step with the chosen key under csCrypto, once the key's turn has come after
// wrong passwords (app/password_throttle.h); the waits and wrong passwords are logged as warnings.
void SignWithKey(const TCommandContext& context, TPasswordThrottle& throttle,
    const TContainerInfo& key, const std::function<void()>& sign);

TCommandBody MakeGetCertsCommand();
TCommandBody MakeSignStringCommand(
    std::shared_ptr<TSimpleSignVerify> engine, std::shared_ptr<TPasswordThrottle> throttle);

} // namespace quillor
