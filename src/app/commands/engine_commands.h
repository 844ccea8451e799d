#pragma once
// The signing engine behind the command server: the certificate-list step over the engine's
// container list, the choice of the signing key, and the bodies of GETCERTS and SIGNSTRING.
#include "app/commands.h"
#include "engine/containerinfo.h"

#include <memory>

namespace quillor {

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

TCommandBody MakeGetCertsCommand();
TCommandBody MakeSignStringCommand(std::shared_ptr<TSimpleSignVerify> engine);

} // namespace quillor
