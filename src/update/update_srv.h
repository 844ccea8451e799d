#pragma once
// IUpdateSrv: the update service's SOAP interface. `var` parameters are sent with their current
// values and read back from the answer.

#include "pathloader/soap.h"

#include <string>

namespace quillor {

constexpr const char* UpdateSrvNamespace = "urn:UpdateSrvIntf-IUpdateSrv";
constexpr const char* UpdateSrvSoapSuffix = "/soap/IUpdateSrv";

class IUpdateSrv {
public:
    explicit IUpdateSrv(SoapTransportSettings ATransport)
        : m_client {std::move(ATransport)}
    {
    }
    const SoapTransportSettings& transport() const { return m_client.settings; }

    int CheckVersion(const std::string& strModuleName, const std::string& strVersion, int iBaseType,
        int iSection, std::string& strErrMsg, int& iErrCode);
    int CheckVersionNew(const std::string& strSoftwareID, const std::string& strVersion,
        std::string& strErrMsg, int& iErrCode);
    std::string GetDownloadLink(
        const std::string& strModuleName, int iSection, std::string& strErrMsg, int& iErrCode);
    std::string GetDownloadLinkNew(
        const std::string& strSoftwareID, std::string& strErrMsg, int& iErrCode);
    std::string GetLastSSLPackage(double dtControlDate, std::string& strErrMsg, int& iErrCode);

private:
    SoapResponse call(const std::string& AOperation, std::vector<SoapValue> AParams,
        std::string& strErrMsg, int& iErrCode);
    SoapClient m_client;
};

// The transport for a service base address: the base followed by "/soap/IUpdateSrv".
SoapTransportSettings UpdateSrvTransport(const std::string& AServerPath, const std::string& AProxy,
    const std::string& AProxyUser, const std::string& AProxyPass);

} // namespace quillor
