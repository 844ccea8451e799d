/*
 * Signs and verifies through the Avest message library, using the entry points and result checks
 * of the engine that owns it. Each operation logs in, opens a message in that session, works on it
 * and copies the results out. Handles are released by scope guards in reverse order of opening, so
 * the message is closed before the session ends, also when an exception passes through. Single and
 * batch signing share SignMessage, and signing and verification share ForEachAttrCert for walking
 * attribute certificates. Certificate details are collected in a TCertInfo, first from the
 * signer's certificate and then from the attribute certificates.
 */
#include "engine/avest_store.h"

#include "common/finally.h"
#include "engine/avest_library.h"
#include "engine/batch_sign.h"
#include "engine/simplesignverify.h"
#include "platform/decoders.h"
#include "platform/lasterror.h"
#include "platform/ossl.h"

#include <algorithm>
#include <stdexcept>

namespace quillor {

namespace {

constexpr std::uint32_t kAvestVerifyRevocation = 0x8000000;
constexpr std::uint32_t kAvestAttrSignatureValue = 18;
constexpr std::uint32_t kAvestAttrCertEncoded = 45;

} // namespace

// Both conditions are needed: an Avest provider is not served here while the engine has no bound
// library.
bool TAvestKeyStore::Serves(const TKeyProvider& provider) const
{
    return m_engine.IsAvestBound() && IsAvestProvider(provider.Name, provider.Type);
}

void TAvestKeyStore::ListContainers(const TKeyProvider& provider, TContainerList& list)
{
    m_containers.ListContainers(provider, list);
}

// Turns an absent library into an exception, so callers can use the returned table without a null
// test. The reference points into the library object and must not outlive it.
const TAvCmEntryPoints& TAvestKeyStore::Api() const
{
    const auto* library = m_engine.AvestLibrary();
    if (library == nullptr) {
        throw std::logic_error("Avest: the message library is not loaded");
    }
    return library->Api();
}

// Fills info from the certificate kept with the key container. A key without a certificate, or
// with one that cannot be parsed, fails here.
void TAvestKeyStore::DescribeSigner(const TContainerInfo& key, TCertInfo& info)
{
    const auto certData = key.CertData();
    auto cert = certData.IsAvailable
        ? platform::X509FieldsFromDer(std::string_view(
            reinterpret_cast<const char*>(certData.CertEncodedData), certData.CertEncodedSize))
        : nullptr;
    // CheckCryptoResult receives only a bool, so the reason is put in the last-error code first:
    // not found when there is no certificate, bad tag when its bytes do not parse.
    if (!cert) {
        platform::SetLastErrorCode(
            certData.IsAvailable ? platform::CRYPT_E_ASN1_BADTAG : platform::CRYPT_E_NOT_FOUND);
    }
    CheckCryptoResult(cert != nullptr);
    m_engine.GetCertificateInfoFromContext(cert.get(), &info);
}

// certificateInfo is dereferenced without a test, so callers must pass a real object. The signer
// is described before the login, so a key without a usable certificate fails before a session is
// opened.
void TAvestKeyStore::SignOne(const TContainerInfo& key, const std::string& /*password*/,
    const std::string& text, std::string& signature, TCertInfo* certificateInfo,
    TDateTime /*signingTime*/, std::string_view /*textSha256*/)
{
    // The library asks for its own password.
    TCertInfo& info = *certificateInfo;
    DescribeSigner(key, info);
    info.SetProviderType(key.ProviderType());

    const auto& api = Api();
    AvCmHandle session = 0;
    m_engine.CheckAvCmResult("AvCmLogin", api.AvCmLogin(0, 0, &session, 1), session);
    // The guard comes after the login check, so only a checked session is logged out.
    TFinally logout([&] { api.AvCmLogout(session, 0); });
    SignMessage(session, text, &info, signature);
}

// Appends one tagged item per text, in input order. The list is not cleared first, and an
// exception part-way leaves the items already appended in it.
void TAvestKeyStore::SignBatch(const TContainerInfo& key, const std::string& /*password*/,
    const TSignListBytes& texts, std::string& encodedSignaturesList, TCertInfo& certificateInfo,
    TDateTime /*signingTime*/)
{
    DescribeSigner(key, certificateInfo); // the provider type is not set here
    const auto& api = Api();
    // One session for the whole list.
    AvCmHandle session = 0;
    m_engine.CheckAvCmResult("AvCmLogin", api.AvCmLogin(0, 0, &session, 1), session);
    TFinally logout([&] { api.AvCmLogout(session, 0); });

    std::string text;
    std::string signature;
    // With three texts, message 0 gets &certificateInfo and messages 1 and 2 get null, so the
    // attribute details are merged into certificateInfo once, not three times.
    for (std::size_t i = 0; i < texts.Count(); ++i) {
        texts.Bytes(i, text);
        // Only the first message of a batch carries the attribute certificates.
        SignMessage(session, text, i == 0 ? &certificateInfo : nullptr, signature);
        AppendSignListItem(encodedSignaturesList, TaggedBase64(signature, key.ProviderType()));
    }
}

// Signs one text within a session the caller opened and will close. A null attachTo leaves the
// attribute certificates out; otherwise they go into the message and their details into attachTo.
void TAvestKeyStore::SignMessage(
    AvCmHandle session, const std::string& text, TCertInfo* attachTo, std::string& signature)
{
    const auto& api = Api();
    AvCmHandle message = 0;
    m_engine.CheckAvCmResult("AvCmOpenMsg",
        api.AvCmOpenMsg(
            session, text.data(), static_cast<std::uint32_t>(text.size()), &message, 0x100),
        session);
    TFinally closeMessage([&] { api.AvCmCloseHandle(message, 0); });

    // Attributes are set before AvCmMsgSign, while the message is still unsigned.
    if (attachTo != nullptr) {
        AttachAttrCerts(session, message, *attachTo);
    }

    m_engine.CheckAvCmResult("AvCmMsgSign", api.AvCmMsgSign(message, 0x2100000), session);
    signature.clear();
    std::uint32_t length = 0;
    // The usual pair of calls: a null buffer asks for the length, then the second call fills a
    // buffer of that size.
    m_engine.CheckAvCmResult(
        "AvCmGetMsg1", api.AvCmGetMsg(message, nullptr, &length, 0x2000), session);
    signature.resize(length);
    m_engine.CheckAvCmResult(
        "AvCmGetMsg2", api.AvCmGetMsg(message, signature.data(), &length, 0x2000), session);
    // The second call may report fewer bytes than the first: 1000 announced and 900 written gives
    // 900. Taking the minimum keeps a larger number from padding the signature with zero bytes.
    signature.resize(std::min<std::size_t>(length, signature.size()));
}

// Calls visit once for each attribute certificate the selector yields. The handle is closed as
// soon as visit returns, so visit must not keep it.
void TAvestKeyStore::ForEachAttrCert(AvCmHandle session, const AvCmCertSelector& selector,
    std::uint32_t openFlags, const std::function<void(AvCmHandle)>& visit)
{
    const auto& api = Api();
    AvCmHandle enumeration = 0;
    const auto opened = api.AvCmOpenCertEnum(session, 1, &selector, &enumeration, openFlags);
    // An empty set is a normal outcome, not an error. It returns before the guard exists, as there
    // is no enumeration to close.
    if (opened == AVCM_E_NOTHING_TO_ENUM) {
        return;
    }
    m_engine.CheckAvCmResult("AvCmOpenCertEnumAttr", opened, session);
    TFinally closeEnumeration([&] { api.AvCmCloseHandle(enumeration, 0); });
    std::uint32_t flags = 0x80; // the first element, then the next ones
    for (;;) {
        AvCmHandle attrCert = 0;
        const auto got = api.AvCmEnumGet(enumeration, &attrCert, flags);
        // Changed before the result is looked at, so only the first request uses 0x80. Two
        // certificates take three calls: 0x80, 0x40, and 0x40 again, which reports the end.
        flags = 0x40;
        if (got == AVCM_E_ENUM_END) {
            break;
        }
        m_engine.CheckAvCmResult("AvCmEnumGetAttr", got, session);
        // Created inside the loop, so each certificate is closed before the next one is requested.
        TFinally closeCert([&] { api.AvCmCloseHandle(attrCert, 0); });
        visit(attrCert);
    }
}

void TAvestKeyStore::AttachAttrCerts(AvCmHandle session, AvCmHandle message, TCertInfo& info)
{
    // The null message address ties this enumeration to no message, unlike the one in Verify,
    // which lists the certificates of the message being checked.
    const AvCmCertSelector selector {AVCM_ATTR_CERT, 0, nullptr};
    ForEachAttrCert(session, selector, 0x8000, [&](AvCmHandle attrCert) {
        // The attribute's value is the handle itself, passed by its address, and not the encoded
        // certificate.
        m_engine.CheckAvCmResult("AvCmMsgSetAttribute",
            Api().AvCmMsgSetAttribute(message, AVCM_ATTR_CERT, &attrCert, 0, 0, 0), session);
        m_engine.MergeAvestAttrCertInfo(session, attrCert, info);
    });
}

// Checks a signature kept apart from its text, then fills info with the outcome and
// certificateInfo with the signer's details. A revocation time above 0 both asks the library for
// its revocation flag and becomes the signing time in certificateInfo.
void TAvestKeyStore::Verify(const std::string& text, const std::string& signatureBytes,
    TEDInfo& info, TCertInfo& certificateInfo, const TVerifyOptions& options)
{
    const auto& api = Api();
    const TDateTime revocationCheckingTime = options.RevocationCheckingTime;
    AvCmHandle session = 0;
    m_engine.CheckAvCmResult("AvCmLogin", api.AvCmLogin(0, 0, &session, 4), session);
    TFinally logout([&] { api.AvCmLogout(session, 0); });

    AvCmHandle message = 0;
    m_engine.CheckAvCmResult("AvCmOpenMsg",
        api.AvCmOpenMsg(session, signatureBytes.data(),
            static_cast<std::uint32_t>(signatureBytes.size()), &message, 0x200),
        session);
    TFinally closeMessage([&] { api.AvCmCloseHandle(message, 0); });

    // The message was opened from the signature bytes alone, so the signed text has to be supplied
    // before the signature is verified.
    m_engine.CheckAvCmResult("AvCmSetMsgContent",
        api.AvCmSetMsgContent(message, text.data(), static_cast<std::uint32_t>(text.size()), 0),
        session);

    AvCmHandle signature = 0;
    // Index 0 is the one signature examined; the result says nothing about others in the same
    // message.
    m_engine.CheckAvCmResult(
        "AvCmGetMsgSign", api.AvCmGetMsgSign(message, 0, &signature, 0), session);
    TFinally closeSignature([&] { api.AvCmCloseHandle(signature, 0); });

    AvCmHandle certificate = 0;
    // The certificate is looked up from the signature, so the caller does not pass one in.
    m_engine.CheckAvCmResult(
        "AvCmFindCertBySign", api.AvCmFindCertBySign(signature, &certificate, 0), session);
    TFinally closeCertificate([&] { api.AvCmCloseHandle(certificate, 0); });

    m_engine.CheckAvCmResult("AvCmMsgVerifySign",
        api.AvCmMsgVerifySign(
            message, certificate, revocationCheckingTime > 0 ? kAvestVerifyRevocation : 0),
        session);
    // Set only once AvCmMsgVerifySign has passed its check; one library call settles both flags.
    info.SignValid = true;
    info.CertValid = true;

    {
        std::uint32_t length = 0;
        m_engine.CheckAvCmResult("AvCmGetSignAttr1",
            api.AvCmGetSignAttr(signature, kAvestAttrSignatureValue, 0, nullptr, &length, 0),
            session);
        std::string value(length, '\0');
        m_engine.CheckAvCmResult("AvCmGetSignAttr2",
            api.AvCmGetSignAttr(signature, kAvestAttrSignatureValue, 0, value.data(), &length, 0),
            session);
        value.resize(std::min<std::size_t>(length, value.size()));
        TSimpleSignVerify::EncodeMIME(value, info.SignatureValue);
    }

    {
        // The encoding is no list attribute: the call takes no index (a null address).
        std::uint32_t length = 0;
        m_engine.CheckAvCmResult("AvCmGetCertAttr1",
            api.AvCmGetCertAttr(certificate, kAvestAttrCertEncoded, nullptr, nullptr, &length, 0),
            session);
        std::string der(length, '\0');
        m_engine.CheckAvCmResult("AvCmGetCertAttr2",
            api.AvCmGetCertAttr(
                certificate, kAvestAttrCertEncoded, nullptr, der.data(), &length, 0),
            session);
        der.resize(std::min<std::size_t>(length, der.size()));
        // The certificate is parsed again from its encoding because GetCertificateInfoFromContext
        // works on a parsed certificate, not on an Avest handle.
        auto cert = platform::X509FromDer(der);
        if (!cert) {
            platform::SetLastErrorCode(platform::CRYPT_E_ASN1_BADTAG);
        }
        CheckCryptoResult(cert != nullptr);
        m_engine.GetCertificateInfoFromContext(cert.get(), &certificateInfo);
        if (revocationCheckingTime > 0) {
            // Comes after the certificate's fields are filled in, so the requested time is the
            // value that stays.
            certificateInfo.SetSigningTime(revocationCheckingTime);
        }
    }

    if (m_engine.IsAvestBelProExists()) {
        // The selector holds the address of message, so that variable must stay alive and
        // unchanged during the walk.
        const AvCmCertSelector selector {AVCM_ATTR_CERT, 0, &message};
        ForEachAttrCert(session, selector, 0, [&](AvCmHandle element) {
            // A named variable is needed because param stores its address, not the number.
            const std::uint32_t second = 1026;
            const AvCmStatusParam param {1025, &second};
            std::uint32_t status = 0;
            std::uint32_t status2 = 0;
            m_engine.CheckAvCmResult("AvCmVerifyCertStatus",
                Api().AvCmVerifyCertStatus(element, 1, &param, &status, &status2, 0), session);
            // A call that succeeds can still report status 0; such a certificate is passed over
            // and adds nothing to certificateInfo.
            if (status != 0) {
                m_engine.MergeAvestAttrCertInfo(session, element, certificateInfo);
            }
        });
    }

    // The overall verdict is written last, so an exception in an earlier step leaves Valid and the
    // description as the caller passed them.
    info.Valid = info.SignValid && info.CertValid;
    if (info.Valid) {
        info.CertTrustStatusInfoDescription = kVerifiedPreferredIssuerText;
    }
}

} // namespace quillor
