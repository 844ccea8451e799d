#pragma once
// IUpdateSrv: the update service's SOAP interface. `var` parameters are sent with their current
// values and read back from the answer.

#include "pathloader/soap.h"

#include <string>

namespace quillor {

constexpr const char* kUpdateSrvNamespace = "urn:UpdateSrvIntf-IUpdateSrv";
constexpr const char* kUpdateSrvSoapSuffix = "/soap/IUpdateSrv";

class IUpdateSrv {
public:
    explicit IUpdateSrv(TSoapTransportSettings transport)
        : m_client {std::move(transport)}
    {
    }
    const TSoapTransportSettings& Transport() const { return m_client.Settings; }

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
    TSoapResponse Call(const std::string& AOperation, std::vector<TSoapValue> params,
        std::string& strErrMsg, int& iErrCode);
    TSoapClient m_client;
};

// The transport for a service base address: the base followed by "/soap/IUpdateSrv".
TSoapTransportSettings UpdateSrvTransport(const std::string& serverPath, const std::string& AProxy,
    const std::string& proxyUser, const std::string& proxyPass);

} // namespace quillor
