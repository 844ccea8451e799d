#include "cryptoservice/cryptoservice.h"

#include "cryptoservice/operation.h"

#include <mutex>

namespace quillor {

namespace {

constexpr const char* kMsgListUnexpected = "Ошибка при получении списка сертификатов";
constexpr const char* kMsgSignUnexpected = "Ошибка при подписи потока";
constexpr const char* kMsgVerifyUnexpected = "Ошибка при проверки подписи";
constexpr const char* kMsgIapUnexpected = "Ошибка CreateIAP потока";

std::mutex g_dateFormatLock;
std::string g_dateFormat = "dd.mm.yyyy";

// Runs one operation on a fresh TCryptoOperation; nothing thrown gets past this point.
template <typename Operation>
bool runOperation(const std::string& AServer, int APort, int ASendTimeOut, int AReciveTimeOut,
    const char* unexpectedMessage, std::string& AErrorMessage, Operation&& operation)
{
    try {
        TCryptoOperation cryptoOperation(AServer, APort, ASendTimeOut, AReciveTimeOut);
        return operation(cryptoOperation);
    } catch (...) {
        try {
            AErrorMessage = unexpectedMessage;
        } catch (...) {
        }
        return false;
    }
}

} // namespace

std::string certSubjectNameDateFormat()
{
    std::lock_guard lock(g_dateFormatLock);
    return g_dateFormat;
}

void setCertSubjectNameDateFormat(std::string pattern)
{
    std::lock_guard lock(g_dateFormatLock);
    g_dateFormat = std::move(pattern);
}

std::string TCertificateInfo::CertSubjectName() const
{
    const std::string format = certSubjectNameDateFormat();
    std::string name = SubjectCommonName;
    if (!SubjectOrganizationName.empty()) {
        name += " (" + SubjectOrganizationName + ")";
    }
    name += " на период с " + formatDateTime(format, ValidFrom) + " по "
        + formatDateTime(format, ValidTo) + " " + IssuerCommonName;
    return name;
}

bool GetCertificateListFromCS(TArrayCertificateInfo& ACertificateList, std::string& AErrorMessage,
    const std::string& AServer, int APort, int ASendTimeOut, int AReciveTimeOut)
{
    ACertificateList.clear();
    AErrorMessage.clear();
    const bool ok = runOperation(AServer, APort, ASendTimeOut, AReciveTimeOut, kMsgListUnexpected,
        AErrorMessage, [&](TCryptoOperation& operation) {
            return operation.GetCertificateList(ACertificateList, AErrorMessage);
        });
    if (!ok) {
        ACertificateList.clear();
    }
    return ok;
}

bool SignStreamWithCS(const std::string& AIDCertificate, const std::string& APassword,
    const ByteArray& AContent, TDateTime ANow, ByteArray& ASignature,
    TCertificateInfo& ACertificateInfo, std::string& AErrorMessage, const std::string& AServer,
    int APort, int ASendTimeOut, int AReciveTimeOut)
{
    AErrorMessage.clear();
    return runOperation(AServer, APort, ASendTimeOut, AReciveTimeOut, kMsgSignUnexpected,
        AErrorMessage, [&](TCryptoOperation& operation) {
            return operation.SignStream(AIDCertificate, APassword, ANow, AContent, ASignature,
                ACertificateInfo, AErrorMessage);
        });
}

bool SignBase64WithCS(const std::string& AIDCertificate, const std::string& APassword,
    std::string_view AContentBase64, TDateTime ANow, ByteArray& ASignature,
    TCertificateInfo& ACertificateInfo, std::string& AErrorMessage, const std::string& AServer,
    int APort, int ASendTimeOut, int AReciveTimeOut)
{
    AErrorMessage.clear();
    return runOperation(AServer, APort, ASendTimeOut, AReciveTimeOut, kMsgSignUnexpected,
        AErrorMessage, [&](TCryptoOperation& operation) {
            return operation.SignString(AIDCertificate, APassword, ANow, AContentBase64, ASignature,
                ACertificateInfo, AErrorMessage);
        });
}

bool VerifySignatureWithCS(const ByteArray& AContent, const ByteArray& ASignature,
    TVerifyInfo& AVerifyInfo, TCertificateInfo& ACertificateInfo, std::string& AErrorMessage,
    const std::string& AServer, int APort, int ASendTimeOut, int AReciveTimeOut)
{
    AErrorMessage.clear();
    return runOperation(AServer, APort, ASendTimeOut, AReciveTimeOut, kMsgVerifyUnexpected,
        AErrorMessage, [&](TCryptoOperation& operation) {
            return operation.VerifySignature(
                AContent, ASignature, AVerifyInfo, ACertificateInfo, AErrorMessage);
        });
}

bool CreateIAPWithCS(const ByteArray& ASoap, ByteArray& AIap, std::string& ASignPublicKey,
    std::string& ACrptPublicKey, std::string& AErrorMessage, const std::string& AServer, int APort,
    int ASendTimeOut, int AReciveTimeOut)
{
    ASignPublicKey.clear();
    ACrptPublicKey.clear();
    AErrorMessage.clear();
    return runOperation(AServer, APort, ASendTimeOut, AReciveTimeOut, kMsgIapUnexpected,
        AErrorMessage, [&](TCryptoOperation& operation) {
            return operation.CreateIAPFromStream(
                ASoap, AIap, ASignPublicKey, ACrptPublicKey, AErrorMessage);
        });
}

} // namespace quillor
