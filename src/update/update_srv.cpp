#include "update/update_srv.h"

#include <limits>

namespace quillor {

namespace {

int toInt(long long value)
{
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
        throw ESOAPInvalidAnswer("'" + std::to_string(value) + "' is not a valid integer value");
    }
    return static_cast<int>(value);
}

} // namespace

SoapTransportSettings UpdateSrvTransport(const std::string& AServerPath, const std::string& AProxy,
    const std::string& AProxyUser, const std::string& AProxyPass)
{
    SoapTransportSettings transport;
    transport.url = AServerPath + UpdateSrvSoapSuffix;
    transport.proxy = AProxy;
    transport.proxyUserName = AProxyUser;
    transport.proxyPassword = AProxyPass;
    return transport;
}

SoapResponse IUpdateSrv::call(const std::string& AOperation, std::vector<SoapValue> AParams,
    std::string& strErrMsg, int& iErrCode)
{
    AParams.push_back({"strErrMsg", SoapType::stString, strErrMsg});
    AParams.push_back({"iErrCode", SoapType::stInt, soapInt(iErrCode)});
    SoapResponse answer = m_client.call(UpdateSrvNamespace, AOperation, AParams);
    if (answer.has("strErrMsg")) {
        strErrMsg = answer.text("strErrMsg");
    }
    if (answer.has("iErrCode")) {
        iErrCode = toInt(answer.integer("iErrCode"));
    }
    return answer;
}

int IUpdateSrv::CheckVersion(const std::string& strModuleName, const std::string& strVersion,
    int iBaseType, int iSection, std::string& strErrMsg, int& iErrCode)
{
    const SoapResponse answer = call("CheckVersion",
        {{"strModuleName", SoapType::stString, strModuleName},
            {"strVersion", SoapType::stString, strVersion},
            {"iBaseType", SoapType::stInt, soapInt(iBaseType)},
            {"iSection", SoapType::stInt, soapInt(iSection)}},
        strErrMsg, iErrCode);
    return toInt(answer.integer("return"));
}

int IUpdateSrv::CheckVersionNew(const std::string& strSoftwareID, const std::string& strVersion,
    std::string& strErrMsg, int& iErrCode)
{
    const SoapResponse answer = call("CheckVersionNew",
        {{"strSoftwareID", SoapType::stString, strSoftwareID},
            {"strVersion", SoapType::stString, strVersion}},
        strErrMsg, iErrCode);
    return toInt(answer.integer("return"));
}

std::string IUpdateSrv::GetDownloadLink(
    const std::string& strModuleName, int iSection, std::string& strErrMsg, int& iErrCode)
{
    return call("GetDownloadLink",
        {{"strModuleName", SoapType::stString, strModuleName},
            {"iSection", SoapType::stInt, soapInt(iSection)}},
        strErrMsg, iErrCode)
        .text("return");
}

std::string IUpdateSrv::GetDownloadLinkNew(
    const std::string& strSoftwareID, std::string& strErrMsg, int& iErrCode)
{
    return call("GetDownloadLinkNew", {{"strSoftwareID", SoapType::stString, strSoftwareID}},
        strErrMsg, iErrCode)
        .text("return");
}

std::string IUpdateSrv::GetLastSSLPackage(
    double dtControlDate, std::string& strErrMsg, int& iErrCode)
{
    return call("GetLastSSLPackage",
        {{"dtControlDate", SoapType::stDouble, soapDouble(dtControlDate)}}, strErrMsg, iErrCode)
        .text("return");
}

} // namespace quillor
