#pragma once
// Complete CryptoService operations: request, exchange, answer; and the Base64 conversions of the
// data the documents carry.

#include "cryptoservice/cryptoservice.h"
#include "cryptoservice/requests.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace quillor {

// A wide (UTF-16) character array ending in one zero character.
using DynamicArrayChar = std::u16string;

class TBase64Converter {
public:
    // RFC 4648 text of dwLength bytes followed by one zero character.
    bool EncodePointerToBase64(const void* Input, std::uint32_t dwLength,
        DynamicArrayChar& szBase64StringZ, std::string& AErrorMessage) const;
    // False with "Ошибка при считывании потока" for an empty stream.
    bool EncodeMemoryStreamToBase64(const ByteArray& InputMemoryStream,
        std::string& szOutBase64String, std::string& AErrorMessage) const;
    // False with "Файл <path> не найден" when the file is missing; an empty file gives "".
    bool EncodeFileToBase64(const std::string& strInPathToFie, std::string& szOutBase64String,
        std::string& AErrorMessage) const;
    // Lenient decoding: characters outside the alphabet (padding and line breaks included) are
    // skipped. The bytes are appended to OutputMemoryStream.
    bool DecodeMemoryStreamFromBase64(const ByteArray& InputMemoryStream,
        ByteArray& OutputMemoryStream, std::string& AErrorMessage) const;
};

// One operation against CryptoService: a builder serves a single request, so every operation
// needs a fresh object.
class TCryptoOperation {
public:
    TCryptoOperation(
        std::string hostCriptoservise, int portCryptoservise, int sendTimeout, int reciveTimeout);
    TCryptoOperation(const TCryptoOperation&) = delete;
    TCryptoOperation& operator=(const TCryptoOperation&) = delete;

    bool GetCertificateList(TArrayCertificateInfo& ACetificateList, std::string& AErrorMessage);
    bool SignStream(const std::string& AIDCertificate, const std::string& APassword, TDateTime ANow,
        const ByteArray& AContent, ByteArray& ASignature, TCertificateInfo& ACertificateInfo,
        std::string& AErrorMessage);
    // The content given as its Base64 text, sent as it is.
    bool SignString(const std::string& AIDCertificate, const std::string& APassword, TDateTime ANow,
        std::string_view strForSigned, ByteArray& ASignature, TCertificateInfo& ACertificateInfo,
        std::string& AErrorMessage);
    bool SignFile(const std::string& AIDCertificate, const std::string& APassword, TDateTime ANow,
        const std::string& AFileName, ByteArray& ASignature, TCertificateInfo& ACertificateInfo,
        std::string& AErrorMessage);
    bool VerifySignature(const ByteArray& AContent, const ByteArray& ASignature,
        TVerifyInfo& AVerifyInfo, TCertificateInfo& ACertificateInfo, std::string& AErrorMessage);
    bool EnvelopSubscriberStream(const std::string& AIDCertificate, const std::string& APassword,
        TDateTime ANow, const ByteArray& ASubscriber, ByteArray& ASoap, std::string& AErrorMessage);
    bool EnvelopSubscriberFile(const std::string& AIDCertificate, const std::string& APassword,
        TDateTime ANow, const std::string& ASubscriberFileName, ByteArray& ASoap,
        std::string& AErrorMessage);
    bool CreateIAPFromStream(const ByteArray& ASoap, ByteArray& AIap, std::string& ASignPublicKey,
        std::string& ACrptPublicKey, std::string& AErrorMessage);
    bool CreateIAPFromFile(const std::string& ASoapFileName, ByteArray& AIap,
        std::string& ASignPublicKey, std::string& ACrptPublicKey, std::string& AErrorMessage);

private:
    bool EnvelopSubscriberString(const std::string& AIDCertificate, const std::string& APassword,
        TDateTime ANow, const std::string& strForSigned, ByteArray& ASoap,
        std::string& AErrorMessage);
    bool CreateIapString(const std::string& strForSoap, ByteArray& AIap,
        std::string& ASignPublicKey, std::string& ACrptPublicKey, std::string& AErrorMessage);
    bool EnvelopSubscriber(const std::string& AIDCertificate, const std::string& APassword,
        TDateTime ANow, const std::string& base64, ByteArray& ASoap, std::string& AErrorMessage);
    bool CreateIap(const std::string& base64, ByteArray& AIap, std::string& ASignPublicKey,
        std::string& ACrptPublicKey, std::string& AErrorMessage);

    // Sends the built package and returns the answer document; false with the transport message.
    bool Exchange(std::uint8_t packageType, ByteArray& answer, std::int32_t& answerSize,
        std::string& AErrorMessage);

    int m_portCS;
    std::string m_hostCS;
    int m_reciveTimeout;
    int m_sendTimeout;
    TRequestsCreatorForCS m_requestCreator;
};

// "Тип ошибки <type>: <message>" for an error caught by the converters.
std::string DescribeError(const std::exception& error);

} // namespace quillor
