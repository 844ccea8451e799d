/*
 * Reaches keys held by the CryptoService program. Each operation sends its request to the program,
 * and signing and verifying turn the reported error text into an exception and hand the returned
 * certificate record to the engine to fill TCertInfo. Listing saves a record's certificate
 * identifier as the container's FQCN, and signing sends that FQCN back to name the key, so both
 * must keep using the same field. Listing and signing take the address from the engine and convert
 * the server name to ANSI; verification takes its address from the options as it stands.
 */
#include "engine/cryptoservice_store.h"

#include "common/text.h"
#include "cryptoservice/cryptoservice.h"
#include "engine/batch_sign.h"
#include "engine/simplesignverify.h"

#include <stdexcept>

namespace quillor {

bool TCryptoServiceKeyStore::Serves(const TKeyProvider& provider) const
{
    return provider.Type == CRYPTOSERVICE_PROVIDER_TYPE;
}

void TCryptoServiceKeyStore::ListServiceKeys(TContainerList& list)
{
    TArrayCertificateInfo records;
    std::string errorMessage;
    if (!GetCertificateListFromCS(records, errorMessage, Utf8ToAnsi(m_engine.CryptoServer),
            m_engine.CryptoPort, m_engine.CryptoSendTimeOut, m_engine.CryptoReciveTimeOut)) {
        return; // CryptoService that does not answer adds no keys
    }
    for (const auto& record : records) {
        auto info = std::make_unique<TContainerInfo>();
        const auto subjectName = record.CertSubjectName();
        info->SetContainerName(subjectName);
        // This type is what brings a listed key back here for signing: StoreFor asks Serves, which
        // looks at the type and not at the provider name.
        info->SetProviderType(CRYPTOSERVICE_PROVIDER_TYPE);
        info->SetProviderName("Contact");
        info->SetIsPasswordSet(true);
        info->SetFQCN(record.IDCertificate);
        list.Add(subjectName, std::move(info));
    }
}

void TCryptoServiceKeyStore::SignOne(const TContainerInfo& key, const std::string& password,
    const std::string& text, std::string& signature, TCertInfo* certificateInfo,
    TDateTime signingTime, std::string_view /*textSha256*/)
{
    TCertificateInfo record;
    std::string errorMessage;
    // Cleared before the call, so a failed signing does not leave the caller with the signature of
    // an earlier text.
    signature.clear();
    if (!SignStreamWithCS(key.FQCN(), password, text, signingTime, signature, record, errorMessage,
            Utf8ToAnsi(m_engine.CryptoServer), m_engine.CryptoPort, m_engine.CryptoSendTimeOut,
            m_engine.CryptoReciveTimeOut)) {
        throw std::runtime_error(errorMessage);
    }
    // The null check is SignByCont's: this store keeps the default NeedsCertificateInfo(), so a
    // call without certificateInfo is refused before it gets here.
    m_engine.GetCertificateInfoFromCryptoService(*certificateInfo, record, nullptr);
}

void TCryptoServiceKeyStore::SignBatch(const TContainerInfo& key, const std::string& password,
    const TSignListBytes& texts, std::string& encodedSignaturesList, TCertInfo& certificateInfo,
    TDateTime signingTime)
{
    // One record serves every element; the certificate information comes from the first.
    TCertificateInfo record;
    // One buffer for all elements that need their raw bytes; the Base64 branch leaves it alone.
    std::string bytes;
    const std::string server = Utf8ToAnsi(m_engine.CryptoServer);
    for (std::size_t i = 0; i < texts.Count(); ++i) {
        std::string signature;
        std::string errorMessage;
        bool signedOk = false;
        // CryptoService takes the content in Base64: a file that came as such goes on unchanged.
        if (const auto base64 = texts.CanonicalBase64(i)) {
            signedOk = SignBase64WithCS(key.FQCN(), password, *base64, signingTime, signature,
                record, errorMessage, server, m_engine.CryptoPort, m_engine.CryptoSendTimeOut,
                m_engine.CryptoReciveTimeOut);
        } else {
            texts.Bytes(i, bytes);
            signedOk = SignStreamWithCS(key.FQCN(), password, bytes, signingTime, signature, record,
                errorMessage, server, m_engine.CryptoPort, m_engine.CryptoSendTimeOut,
                m_engine.CryptoReciveTimeOut);
        }
        // The first failure ends the batch. If the second of three texts fails, the list already
        // holds the first signature and the third text is not sent.
        if (!signedOk) {
            throw std::runtime_error(errorMessage);
        }
        // The type in front tells which kind of key made the signature: an item reads
        // "99999!!!<Base64>".
        AppendSignListItem(
            encodedSignaturesList, TaggedBase64(signature, CRYPTOSERVICE_PROVIDER_TYPE));
        // With an empty list the loop does not run, so certificateInfo stays as the caller passed
        // it.
        if (i == 0) {
            m_engine.GetCertificateInfoFromCryptoService(certificateInfo, record, nullptr);
        }
    }
}

void TCryptoServiceKeyStore::Verify(const std::string& text, const std::string& signature,
    TEDInfo& info, TCertInfo& certificateInfo, const TVerifyOptions& options)
{
    TVerifyInfo verification;
    TCertificateInfo record;
    std::string errorMessage;
    if (VerifySignatureWithCS(text, signature, verification, record, errorMessage,
            options.CryptoServer, options.CryptoPort, options.CryptoSendTimeOut,
            options.CryptoReciveTimeOut)) {
        m_engine.GetCertificateInfoFromCryptoService(certificateInfo, record, &verification);
    }
    // The message, not the returned bool, decides whether to raise, so this test also covers a
    // call that succeeded but left a message.
    if (!errorMessage.empty()) {
        throw std::runtime_error(errorMessage);
    }
    info.SignValid = verification.SignatureValid;
    info.CertValid = verification.CertificateValid;
    if (!info.SignValid) {
        info.CertTrustStatusErrorDescription = verification.SignatureValidDescription;
    }
    // Both descriptions share one field and this test runs second: when signature and certificate
    // are both invalid, the certificate's text is the one that remains.
    if (!info.CertValid) {
        info.CertTrustStatusErrorDescription = verification.CertificateValidDescription;
    }
    info.Valid = info.SignValid && info.CertValid;
    if (info.Valid) {
        info.CertTrustStatusInfoDescription = kVerifiedPreferredIssuerText;
    }
}

} // namespace quillor
