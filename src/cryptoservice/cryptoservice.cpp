/*
 * Offers the CryptoService operations as plain functions that report failure by a bool and a
 * message. Each one clears the error message and passes a lambda to RunOperation, which creates a
 * TCryptoOperation for that call and runs the lambda on it. A failure the operation handles itself
 * returns its own result and message, while an exception gives false and the fixed text chosen by
 * the caller. The only state kept between calls is the date pattern for certificate names, guarded
 * by a mutex.
 */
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
bool RunOperation(const std::string& server, int port, int sendTimeOut, int reciveTimeOut,
    const char* unexpectedMessage, std::string& AErrorMessage, Operation&& operation)
{
    // Construction is inside the try as well, so a failure there is reported the same way as one
    // in the operation.
    try {
        TCryptoOperation cryptoOperation(server, port, sendTimeOut, reciveTimeOut);
        return operation(cryptoOperation);
    } catch (...) {
        // Assigning the message may allocate and throw in turn; then the message is given up, but
        // the caller still gets false.
        try {
            AErrorMessage = unexpectedMessage;
        } catch (...) {
        }
        return false;
    }
}

} // namespace

// Returns a copy taken under the lock, so a later change of the pattern does not affect a caller
// already using it.
std::string CertSubjectNameDateFormat()
{
    std::lock_guard lock(g_dateFormatLock);
    return g_dateFormat;
}

void SetCertSubjectNameDateFormat(std::string pattern)
{
    std::lock_guard lock(g_dateFormatLock);
    g_dateFormat = std::move(pattern);
}

std::string TCertificateInfo::CertSubjectName() const
{
    // Read once, so both dates use the same pattern even if another thread changes it meanwhile.
    const std::string format = CertSubjectNameDateFormat();
    std::string name = SubjectCommonName;
    // The organization appears in parentheses only when there is one; without it the common name
    // is followed directly by the validity period.
    if (!SubjectOrganizationName.empty()) {
        name += " (" + SubjectOrganizationName + ")";
    }
    name += " на период с " + FormatDateTime(format, ValidFrom) + " по "
        + FormatDateTime(format, ValidTo) + " " + IssuerCommonName;
    return name;
}

bool GetCertificateListFromCS(TArrayCertificateInfo& certificateList, std::string& AErrorMessage,
    const std::string& server, int port, int sendTimeOut, int reciveTimeOut)
{
    certificateList.clear();
    AErrorMessage.clear();
    const bool ok = RunOperation(server, port, sendTimeOut, reciveTimeOut, kMsgListUnexpected,
        AErrorMessage, [&](TCryptoOperation& operation) {
            return operation.GetCertificateList(certificateList, AErrorMessage);
        });
    // A failure may come after some certificates were added, so the list is emptied again: false
    // always goes with an empty list.
    if (!ok) {
        certificateList.clear();
    }
    return ok;
}

// ASignature and ACertificateInfo are not cleared here, unlike the message, so use them only after
// true.
bool SignStreamWithCS(const std::string& AIDCertificate, const std::string& APassword,
    const ByteArray& AContent, TDateTime ANow, ByteArray& ASignature,
    TCertificateInfo& ACertificateInfo, std::string& AErrorMessage, const std::string& server,
    int port, int sendTimeOut, int reciveTimeOut)
{
    AErrorMessage.clear();
    return RunOperation(server, port, sendTimeOut, reciveTimeOut, kMsgSignUnexpected, AErrorMessage,
        [&](TCryptoOperation& operation) {
            // The operation takes the time before the content, the reverse of this function's own
            // order.
            return operation.SignStream(AIDCertificate, APassword, ANow, AContent, ASignature,
                ACertificateInfo, AErrorMessage);
        });
}

// Hands the Base64 text on as it is, without decoding it here. The view must stay valid until the
// call returns.
bool SignBase64WithCS(const std::string& AIDCertificate, const std::string& APassword,
    std::string_view contentBase64, TDateTime ANow, ByteArray& ASignature,
    TCertificateInfo& ACertificateInfo, std::string& AErrorMessage, const std::string& server,
    int port, int sendTimeOut, int reciveTimeOut)
{
    AErrorMessage.clear();
    return RunOperation(server, port, sendTimeOut, reciveTimeOut, kMsgSignUnexpected, AErrorMessage,
        [&](TCryptoOperation& operation) {
            return operation.SignString(AIDCertificate, APassword, ANow, contentBase64, ASignature,
                ACertificateInfo, AErrorMessage);
        });
}

// The result is the operation's own bool; details go to AVerifyInfo and ACertificateInfo, which
// are not reset here and may hold earlier values after false.
bool VerifySignatureWithCS(const ByteArray& AContent, const ByteArray& ASignature,
    TVerifyInfo& AVerifyInfo, TCertificateInfo& ACertificateInfo, std::string& AErrorMessage,
    const std::string& server, int port, int sendTimeOut, int reciveTimeOut)
{
    AErrorMessage.clear();
    return RunOperation(server, port, sendTimeOut, reciveTimeOut, kMsgVerifyUnexpected,
        AErrorMessage, [&](TCryptoOperation& operation) {
            return operation.VerifySignature(
                AContent, ASignature, AVerifyInfo, ACertificateInfo, AErrorMessage);
        });
}

bool CreateIAPWithCS(const ByteArray& ASoap, ByteArray& AIap, std::string& ASignPublicKey,
    std::string& ACrptPublicKey, std::string& AErrorMessage, const std::string& server, int port,
    int sendTimeOut, int reciveTimeOut)
{
    // Both keys are emptied up front, so values from an earlier call cannot be taken for this
    // one's. AIap is left to the operation.
    ASignPublicKey.clear();
    ACrptPublicKey.clear();
    AErrorMessage.clear();
    return RunOperation(server, port, sendTimeOut, reciveTimeOut, kMsgIapUnexpected, AErrorMessage,
        [&](TCryptoOperation& operation) {
            return operation.CreateIAPFromStream(
                ASoap, AIap, ASignPublicKey, ACrptPublicKey, AErrorMessage);
        });
}

} // namespace quillor
