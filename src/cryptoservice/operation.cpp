/*
 * Runs one request against CryptoService from input to decoded output. The stream and file
 * variants turn their input into Base64 text and hand it to a shared string step, which has the
 * request builder fill its package, sends it through Exchange and lets a TResponseManager read the
 * answer. For the envelope and IAP operations the answer's text is Base64 too, so one more layer
 * decodes it before the caller's buffer is touched. The builder is a member that keeps what it has
 * been given, so a TCryptoOperation object is good for a single operation. Failures come back as
 * false with a text in AErrorMessage.
 */
#include "cryptoservice/operation.h"

#include "common/base64.h"
#include "common/files.h"
#include "cryptoservice/responses.h"
#include "cryptoservice/transport.h"

#include <cxxabi.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <memory>
#include <new>
#include <typeinfo>

namespace quillor {

namespace {

constexpr const char* kMsgReadStream = "Ошибка при считывании потока";

// The prefixes from here to kPrefixIap go in front of whatever AErrorMessage already holds when an
// exception is caught.
constexpr const char* kPrefixList = "Ошибка при выполнении криптооперации";
constexpr const char* kPrefixSign = "Ошибка подписи. ";
constexpr const char* kPrefixVerify = "Ошибка при проверке подписи. ";
constexpr const char* kPrefixEnvelop = "Ошибка envelop subscriber. ";
constexpr const char* kPrefixIap = "Ошибка iap. ";
// The stream and file prefixes go in front of the text of the caught exception itself, obtained
// through ErrorMessage.
constexpr const char* kPrefixEnvelopStream = "Ошибка EnvelopSubscriberStream. ";
constexpr const char* kPrefixEnvelopFile = "Ошибка EnvelopSubscriberFile. ";
constexpr const char* kPrefixIapStream = "Ошибка CreateIAPFromStream. ";
constexpr const char* kPrefixIapFile = "Ошибка CreateIAPFromFile. ";

// Rethrows the stored exception so that its type can be told apart again inside a catch (...)
// handler. Anything not derived from std::exception has no text to offer and gets a fixed one.
std::string ErrorMessage(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "неизвестная ошибка";
    }
}

// Time-outs come from settings; a negative value means no limit, as 0 does.
std::uint32_t TimeoutSeconds(int seconds)
{
    // The clamp must come before the cast: -5 becomes 0, whereas casting it directly would give
    // 4294967291 seconds.
    return static_cast<std::uint32_t>(std::max(seconds, 0));
}

} // namespace

std::string DescribeError(const std::exception& error)
{
    std::string type;
    // bad_alloc and the types derived from it are reported under one fixed name instead of their
    // C++ type name.
    if (dynamic_cast<const std::bad_alloc*>(&error)) {
        type = "EOutOfMemory";
    } else {
        int status = 0;
        // typeid on a reference to a polymorphic type gives the dynamic type, so a
        // std::runtime_error caught as std::exception is still named std::runtime_error.
        // __cxa_demangle allocates its result with malloc, hence std::free as the deleter. If
        // demangling fails, the raw type name is used.
        const std::unique_ptr<char, decltype(&std::free)> demangled(
            abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status), &std::free);
        type = status == 0 && demangled ? demangled.get() : typeid(error).name();
    }
    return "Тип ошибки " + type + ": " + error.what();
}

bool TBase64Converter::EncodePointerToBase64(const void* Input, std::uint32_t dwLength,
    DynamicArrayChar& szBase64StringZ, std::string& AErrorMessage) const
{
    AErrorMessage.clear();
    try {
        const std::string text
            = Base64Encode(std::string_view(static_cast<const char*>(Input), dwLength));
        // Base64 text is plain ASCII, so widening each char to a UTF-16 unit is exact. The
        // terminator added next counts in size(): three input bytes give four characters and a
        // size of 5.
        szBase64StringZ.assign(text.begin(), text.end());
        szBase64StringZ.push_back(u'\0');
        return true;
    } catch (const std::exception& e) {
        AErrorMessage = DescribeError(e);
        return false;
    }
}

bool TBase64Converter::EncodeMemoryStreamToBase64(const ByteArray& InputMemoryStream,
    std::string& szOutBase64String, std::string& AErrorMessage) const
{
    AErrorMessage.clear();
    szOutBase64String.clear();
    // Empty content is refused here, which makes SignStream, VerifySignature and the other stream
    // operations fail before anything is sent. EncodeFileToBase64 has no such check.
    if (InputMemoryStream.empty()) {
        AErrorMessage = kMsgReadStream;
        return false;
    }
    try {
        szOutBase64String = Base64Encode(InputMemoryStream);
        return true;
    } catch (const std::exception& e) {
        AErrorMessage = DescribeError(e);
        return false;
    }
}

bool TBase64Converter::EncodeFileToBase64(const std::string& strInPathToFie,
    std::string& szOutBase64String, std::string& AErrorMessage) const
{
    AErrorMessage.clear();
    szOutBase64String.clear();
    std::error_code error;
    // The error_code overload reports a failed lookup as false instead of throwing, and a
    // directory also counts as not found.
    if (!std::filesystem::is_regular_file(strInPathToFie, error)) {
        AErrorMessage = "Файл " + strInPathToFie + " не найден";
        return false;
    }
    try {
        const auto read = ReadWholeFile(strInPathToFie);
        if (!read) {
            // Thrown only to reach the handler below, so that a file that exists but cannot be
            // read gets the same "Тип ошибки" message form as other failures.
            throw std::ios_base::failure("cannot open " + strInPathToFie);
        }
        const std::string& bytes = *read;
        szOutBase64String = Base64Encode(bytes);
        return true;
    } catch (const std::exception& e) {
        AErrorMessage = DescribeError(e);
        return false;
    }
}

// Collects six bits per alphabet character and emits a byte whenever eight are available. For
// "TWFu" the values are 19, 22, 5 and 46: after 'W' there are 12 bits, the top eight give 77 ('M')
// and four stay; 'F' then completes 'a' and 'u' completes 'n'. Empty input succeeds and appends
// nothing.
bool TBase64Converter::DecodeMemoryStreamFromBase64(const ByteArray& InputMemoryStream,
    ByteArray& OutputMemoryStream, std::string& AErrorMessage) const
{
    AErrorMessage.clear();
    try {
        std::string bytes;
        // An upper bound, so the loop does not reallocate: 10 characters reserve 9 bytes and
        // decode to at most 7.
        bytes.reserve(InputMemoryStream.size() / 4 * 3 + 3);
        unsigned accumulator = 0;
        int bits = 0;
        for (const char c : InputMemoryStream) {
            int value = -1;
            if (c >= 'A' && c <= 'Z') {
                value = c - 'A';
            } else if (c >= 'a' && c <= 'z') {
                value = c - 'a' + 26;
            } else if (c >= '0' && c <= '9') {
                value = c - '0' + 52;
            } else if (c == '+') {
                value = 62;
            } else if (c == '/') {
                value = 63;
            }
            // Skipped characters leave the accumulator and the bit count alone, so a line break
            // inside a group of four does not disturb it.
            if (value < 0) {
                continue;
            }
            // Older bits are never cleared. They drift upwards and fall off the unsigned value,
            // which is well defined, and the 0xFF mask below picks out just the current byte.
            accumulator = (accumulator << 6) | static_cast<unsigned>(value);
            bits += 6;
            if (bits >= 8) {
                bits -= 8;
                bytes.push_back(static_cast<char>((accumulator >> bits) & 0xFF));
            }
        }
        // Bits left over at the end are dropped: "TQ==" yields 'M' and four unused bits. Appending
        // only now leaves the output as it was if decoding throws.
        OutputMemoryStream += bytes;
        return true;
    } catch (const std::exception& e) {
        AErrorMessage = DescribeError(e);
        return false;
    }
}

// Only keeps the connection values; Exchange hands them to a transport. Building the
// m_requestCreator member can throw std::runtime_error, and that happens outside the try blocks of
// the operations. Note that the send time-out comes before the receive time-out in the parameters,
// but after it in the members.
TCryptoOperation::TCryptoOperation(
    std::string hostCriptoservise, int portCryptoservise, int sendTimeout, int reciveTimeout)
    : m_portCS(portCryptoservise)
    , m_hostCS(std::move(hostCriptoservise))
    , m_reciveTimeout(reciveTimeout)
    , m_sendTimeout(sendTimeout)
{
}

// Expects one of the builder's CreateBuf calls to have run already, and packageType to be the type
// byte that call wrote into the frame. On failure answer and answerSize keep their values.
bool TCryptoOperation::Exchange(std::uint8_t packageType, ByteArray& answer,
    std::int32_t& answerSize, std::string& AErrorMessage)
{
    TWinsockNetworkManager transport(
        m_hostCS, m_portCS, TimeoutSeconds(m_sendTimeout), TimeoutSeconds(m_reciveTimeout));
    if (!transport.SendRequstAndReciveResponse(packageType, m_requestCreator.BufferForPackage(),
            m_requestCreator.SizeBufferForPackage(), AErrorMessage)) {
        return false;
    }
    // The transport is local to this call, so the answer has to be taken out before it is
    // destroyed.
    answer = transport.XmlBufferFromCS();
    answerSize = transport.SizeXmlBufferFromCS();
    return true;
}

bool TCryptoOperation::GetCertificateList(
    TArrayCertificateInfo& ACetificateList, std::string& AErrorMessage)
{
    AErrorMessage.clear();
    ACetificateList.clear();
    try {
        m_requestCreator.CreateBufForSignCertificateList();
        ByteArray answer;
        std::int32_t size = 0;
        if (!Exchange(kPackageCertificateList, answer, size, AErrorMessage)) {
            return false;
        }
        return TResponseManager().XmlBufWithCertificatesToCertificateList(
            answer, size, ACetificateList, AErrorMessage);
    } catch (...) {
        // Drops records added before the exception, so the caller does not get a partial list with
        // a failure.
        ACetificateList.clear();
        AErrorMessage = kPrefixList + AErrorMessage;
        return false;
    }
}

// The common signing step behind SignStream and SignFile. strForSigned goes into the request
// unchanged, so it must already be Base64.
bool TCryptoOperation::SignString(const std::string& AIDCertificate, const std::string& APassword,
    TDateTime ANow, std::string_view strForSigned, ByteArray& ASignature,
    TCertificateInfo& ACertificateInfo, std::string& AErrorMessage)
{
    AErrorMessage.clear();
    try {
        m_requestCreator.CreateBufForSignString(AIDCertificate, APassword, ANow, strForSigned);
        ByteArray answer;
        std::int32_t size = 0;
        if (!Exchange(kPackageSign, answer, size, AErrorMessage)) {
            return false;
        }
        return TResponseManager().GetSignatureAndCertificateInfoFromXmlBuff(
            answer, size, ASignature, ACertificateInfo, AErrorMessage);
    } catch (...) {
        // AErrorMessage was cleared on entry, so the prefix is followed only by what a step stored
        // there before the exception.
        AErrorMessage = kPrefixSign + AErrorMessage;
        return false;
    }
}

bool TCryptoOperation::SignStream(const std::string& AIDCertificate, const std::string& APassword,
    TDateTime ANow, const ByteArray& AContent, ByteArray& ASignature,
    TCertificateInfo& ACertificateInfo, std::string& AErrorMessage)
{
    std::string base64;
    if (!TBase64Converter().EncodeMemoryStreamToBase64(AContent, base64, AErrorMessage)) {
        return false;
    }
    return SignString(
        AIDCertificate, APassword, ANow, base64, ASignature, ACertificateInfo, AErrorMessage);
}

bool TCryptoOperation::SignFile(const std::string& AIDCertificate, const std::string& APassword,
    TDateTime ANow, const std::string& AFileName, ByteArray& ASignature,
    TCertificateInfo& ACertificateInfo, std::string& AErrorMessage)
{
    std::string base64;
    // Unlike an empty stream, an empty file passes this step and is sent with empty content.
    if (!TBase64Converter().EncodeFileToBase64(AFileName, base64, AErrorMessage)) {
        return false;
    }
    return SignString(
        AIDCertificate, APassword, ANow, base64, ASignature, ACertificateInfo, AErrorMessage);
}

bool TCryptoOperation::VerifySignature(const ByteArray& AContent, const ByteArray& ASignature,
    TVerifyInfo& AVerifyInfo, TCertificateInfo& ACertificateInfo, std::string& AErrorMessage)
{
    std::string base64;
    // The encoder also clears AErrorMessage, so no separate clear is needed before the exchange.
    if (!TBase64Converter().EncodeMemoryStreamToBase64(AContent, base64, AErrorMessage)) {
        return false;
    }
    try {
        m_requestCreator.CreateBufForVerifySignature(base64, ASignature);
        ByteArray answer;
        std::int32_t size = 0;
        if (!Exchange(kPackageVerify, answer, size, AErrorMessage)) {
            return false;
        }
        // The verdict is delivered through the two validity flags of AVerifyInfo, each with its
        // own description.
        return TResponseManager().GetVerifyInfoAndCertificateInfoFromXmlBuff(
            answer, size, AVerifyInfo, ACertificateInfo, AErrorMessage);
    } catch (...) {
        AErrorMessage = kPrefixVerify + AErrorMessage;
        return false;
    }
}

bool TCryptoOperation::EnvelopSubscriberString(const std::string& AIDCertificate,
    const std::string& APassword, TDateTime ANow, const std::string& strForSigned, ByteArray& ASoap,
    std::string& AErrorMessage)
{
    AErrorMessage.clear();
    try {
        m_requestCreator.CreateBufForEnvelopSubscriberString(
            AIDCertificate, APassword, ANow, strForSigned);
        ByteArray answer;
        std::int32_t size = 0;
        if (!Exchange(kPackageEnvelopSubscriber, answer, size, AErrorMessage)) {
            return false;
        }
        return TResponseManager().GetSoapFromXmlBuff(answer, size, ASoap, AErrorMessage);
    } catch (...) {
        AErrorMessage = kPrefixEnvelop + AErrorMessage;
        return false;
    }
}

// The answer carries the SOAP document as Base64 text, so it is received into an intermediate
// buffer and decoded from there. ASoap is appended to only once both steps have succeeded.
bool TCryptoOperation::EnvelopSubscriber(const std::string& AIDCertificate,
    const std::string& APassword, TDateTime ANow, const std::string& base64, ByteArray& ASoap,
    std::string& AErrorMessage)
{
    ByteArray intermediate;
    if (!EnvelopSubscriberString(
            AIDCertificate, APassword, ANow, base64, intermediate, AErrorMessage)) {
        return false;
    }
    return TBase64Converter().DecodeMemoryStreamFromBase64(intermediate, ASoap, AErrorMessage);
}

bool TCryptoOperation::EnvelopSubscriberStream(const std::string& AIDCertificate,
    const std::string& APassword, TDateTime ANow, const ByteArray& ASubscriber, ByteArray& ASoap,
    std::string& AErrorMessage)
{
    try {
        std::string base64;
        if (!TBase64Converter().EncodeMemoryStreamToBase64(ASubscriber, base64, AErrorMessage)) {
            return false;
        }
        return EnvelopSubscriber(AIDCertificate, APassword, ANow, base64, ASoap, AErrorMessage);
    } catch (...) {
        // The inner steps turn their own exceptions into a false result, so this handler sees only
        // what escapes them. It replaces AErrorMessage instead of extending it.
        AErrorMessage = kPrefixEnvelopStream + ErrorMessage(std::current_exception());
        return false;
    }
}

bool TCryptoOperation::EnvelopSubscriberFile(const std::string& AIDCertificate,
    const std::string& APassword, TDateTime ANow, const std::string& ASubscriberFileName,
    ByteArray& ASoap, std::string& AErrorMessage)
{
    try {
        std::string base64;
        if (!TBase64Converter().EncodeFileToBase64(ASubscriberFileName, base64, AErrorMessage)) {
            return false;
        }
        return EnvelopSubscriber(AIDCertificate, APassword, ANow, base64, ASoap, AErrorMessage);
    } catch (...) {
        AErrorMessage = kPrefixEnvelopFile + ErrorMessage(std::current_exception());
        return false;
    }
}

bool TCryptoOperation::CreateIapString(const std::string& strForSoap, ByteArray& AIap,
    std::string& ASignPublicKey, std::string& ACrptPublicKey, std::string& AErrorMessage)
{
    AErrorMessage.clear();
    try {
        m_requestCreator.CreateBufForCreateIapString(strForSoap);
        ByteArray answer;
        std::int32_t size = 0;
        if (!Exchange(kPackageCreateIap, answer, size, AErrorMessage)) {
            return false;
        }
        return TResponseManager().GetIapFromXmlBuff(
            answer, size, AIap, ASignPublicKey, ACrptPublicKey, AErrorMessage);
    } catch (...) {
        AErrorMessage = kPrefixIap + AErrorMessage;
        return false;
    }
}

// Only the IAP itself is decoded; the two public-key texts are passed on as the answer reader
// delivered them.
bool TCryptoOperation::CreateIap(const std::string& base64, ByteArray& AIap,
    std::string& ASignPublicKey, std::string& ACrptPublicKey, std::string& AErrorMessage)
{
    ByteArray intermediate;
    if (!CreateIapString(base64, intermediate, ASignPublicKey, ACrptPublicKey, AErrorMessage)) {
        return false;
    }
    return TBase64Converter().DecodeMemoryStreamFromBase64(intermediate, AIap, AErrorMessage);
}

bool TCryptoOperation::CreateIAPFromStream(const ByteArray& ASoap, ByteArray& AIap,
    std::string& ASignPublicKey, std::string& ACrptPublicKey, std::string& AErrorMessage)
{
    // Cleared before the first step that can fail, so a failure while encoding does not leave keys
    // from an earlier call. The inner steps do not clear them.
    ASignPublicKey.clear();
    ACrptPublicKey.clear();
    try {
        std::string base64;
        if (!TBase64Converter().EncodeMemoryStreamToBase64(ASoap, base64, AErrorMessage)) {
            return false;
        }
        return CreateIap(base64, AIap, ASignPublicKey, ACrptPublicKey, AErrorMessage);
    } catch (...) {
        AErrorMessage = kPrefixIapStream + ErrorMessage(std::current_exception());
        return false;
    }
}

bool TCryptoOperation::CreateIAPFromFile(const std::string& ASoapFileName, ByteArray& AIap,
    std::string& ASignPublicKey, std::string& ACrptPublicKey, std::string& AErrorMessage)
{
    // As in CreateIAPFromStream, old key texts must be gone before a missing file can end the
    // call.
    ASignPublicKey.clear();
    ACrptPublicKey.clear();
    try {
        std::string base64;
        if (!TBase64Converter().EncodeFileToBase64(ASoapFileName, base64, AErrorMessage)) {
            return false;
        }
        return CreateIap(base64, AIap, ASignPublicKey, ACrptPublicKey, AErrorMessage);
    } catch (...) {
        AErrorMessage = kPrefixIapFile + ErrorMessage(std::current_exception());
        return false;
    }
}

} // namespace quillor
