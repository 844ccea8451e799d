/*
 * Turns the operations of the update service into SOAP calls. The public methods build their own
 * parameters and pass them to Call, which adds the two error parameters, sends the request and
 * copies their new values back to the caller. The methods then take their result from the "return"
 * element, and integers pass a range check on the way.
 */
#include "update/update_srv.h"

#include <limits>

namespace quillor {

namespace {

// A plain cast would silently turn a too large number into another one. With a 32-bit int,
// 2147483647 passes and 2147483648 throws.
int ToInt(long long value)
{
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
        throw ESOAPInvalidAnswer("'" + std::to_string(value) + "' is not a valid integer value");
    }
    return static_cast<int>(value);
}

} // namespace

// The suffix brings its own leading slash and nothing is put between the parts, so serverPath
// should come without a trailing one.
TSoapTransportSettings UpdateSrvTransport(const std::string& serverPath, const std::string& AProxy,
    const std::string& proxyUser, const std::string& proxyPass)
{
    TSoapTransportSettings transport;
    transport.Url = serverPath + kUpdateSrvSoapSuffix;
    transport.Proxy = AProxy;
    transport.ProxyUserName = proxyUser;
    transport.ProxyPassword = proxyPass;
    return transport;
}

// params is taken by value, so the error parameters can be appended after the operation's own
// without changing anything of the caller's.
TSoapResponse IUpdateSrv::Call(const std::string& AOperation, std::vector<TSoapValue> params,
    std::string& strErrMsg, int& iErrCode)
{
    params.push_back({"strErrMsg", TSoapType::stString, strErrMsg});
    params.push_back({"iErrCode", TSoapType::stInt, SoapInt(iErrCode)});
    TSoapResponse answer = m_client.Call(kUpdateSrvNamespace, AOperation, params);
    // An element the answer leaves out keeps the caller's value.
    if (answer.Has("strErrMsg")) {
        strErrMsg = answer.Text("strErrMsg");
    }
    if (answer.Has("iErrCode")) {
        // If this value is out of range the call throws, with strErrMsg already overwritten.
        iErrCode = ToInt(answer.Integer("iErrCode"));
    }
    return answer;
}

int IUpdateSrv::CheckVersion(const std::string& strModuleName, const std::string& strVersion,
    int iBaseType, int iSection, std::string& strErrMsg, int& iErrCode)
{
    const TSoapResponse answer = Call("CheckVersion",
        {{"strModuleName", TSoapType::stString, strModuleName},
            {"strVersion", TSoapType::stString, strVersion},
            {"iBaseType", TSoapType::stInt, SoapInt(iBaseType)},
            {"iSection", TSoapType::stInt, SoapInt(iSection)}},
        strErrMsg, iErrCode);
    // By now strErrMsg and iErrCode hold the service's values, even if this conversion throws.
    return ToInt(answer.Integer("return"));
}

int IUpdateSrv::CheckVersionNew(const std::string& strSoftwareID, const std::string& strVersion,
    std::string& strErrMsg, int& iErrCode)
{
    const TSoapResponse answer = Call("CheckVersionNew",
        {{"strSoftwareID", TSoapType::stString, strSoftwareID},
            {"strVersion", TSoapType::stString, strVersion}},
        strErrMsg, iErrCode);
    return ToInt(answer.Integer("return"));
}

std::string IUpdateSrv::GetDownloadLink(
    const std::string& strModuleName, int iSection, std::string& strErrMsg, int& iErrCode)
{
    // The answer is a temporary that ends with this statement, so the link is handed out by value.
    return Call("GetDownloadLink",
        {{"strModuleName", TSoapType::stString, strModuleName},
            {"iSection", TSoapType::stInt, SoapInt(iSection)}},
        strErrMsg, iErrCode)
        .Text("return");
}

std::string IUpdateSrv::GetDownloadLinkNew(
    const std::string& strSoftwareID, std::string& strErrMsg, int& iErrCode)
{
    return Call("GetDownloadLinkNew", {{"strSoftwareID", TSoapType::stString, strSoftwareID}},
        strErrMsg, iErrCode)
        .Text("return");
}

std::string IUpdateSrv::GetLastSSLPackage(
    double dtControlDate, std::string& strErrMsg, int& iErrCode)
{
    // The date travels as a floating-point number, so a time of day in its fraction would be sent
    // along; the caller cuts it off if only the day should count.
    return Call("GetLastSSLPackage",
        {{"dtControlDate", TSoapType::stDouble, SoapDouble(dtControlDate)}}, strErrMsg, iErrCode)
        .Text("return");
}

} // namespace quillor
