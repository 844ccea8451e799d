#include "engine/simplesignverify.h"

#include "common/base64.h"
#include "common/file_trust.h"
#include "common/files.h"
#include "common/finally.h"
#include "common/ini.h"
#include "common/text.h"
#include "cryptoservice/cryptoservice.h"
#include "platform/certdecode.h"
#include "platform/certstore.h"
#include "platform/cmssign.h"
#include "platform/decoders.h"
#include "platform/keycontainer.h"
#include "platform/lasterror.h"
#include "platform/providers.h"
#include "platform/shared_library.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <openssl/objects.h>
#include <stdexcept>

namespace quillor {

namespace {

constexpr std::uint32_t kMaxPlatformProviderType = 24;
constexpr std::uint32_t kAvestBelProType = 423;
constexpr std::uint32_t kAvestSkippedType = 422;

std::string upperLatin(std::string_view text)
{
    std::string result(text);
    for (auto& c : result) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return result;
}

bool isAvestProviderName(std::string_view name)
{
    return upperLatin(name).find("AVEST CSP") != std::string::npos;
}

platform::SigningTimeFields signingTimeFields(TDateTime value)
{
    const auto parts = decodeDateTime(value);
    return {parts.year, parts.month, parts.day, parts.hour, parts.minute, parts.second};
}

} // namespace

TDateTime SigningTimeOrNow(TDateTime signingTime)
{
    return signingTime == 0 ? nowLocal() : signingTime;
}

TAvCmEntryPoints& AvCm()
{
    static TAvCmEntryPoints table;
    return table;
}

TSimpleSignVerify::TSimpleSignVerify() = default;

TSimpleSignVerify::~TSimpleSignVerify()
{
    if (FAvestDLLHandle != nullptr) {
        if (AvCm().AvCmInit != nullptr) {
            AvCm().AvCmInit(2);
        }
        UnbindAvestApi();
    }
}

void TSimpleSignVerify::LoadSettings(const IniFile& ini, std::string_view section)
{
    CryptoServer = ini.readString(section, "CryptoServer", CryptoServer);
    CryptoPort = ini.readInteger(section, "CryptoPort", CryptoPort);
    CryptoSendTimeOut = ini.readInteger(section, "CryptoSendTimeOut", CryptoSendTimeOut);
    CryptoReciveTimeOut = ini.readInteger(section, "CryptoReciveTimeOut", CryptoReciveTimeOut);
    IdCardReaderURL = ini.readString(section, "IdCardReaderURL", IdCardReaderURL);
    AvestLibraryName = ini.readString(section, "AvestLibrary", AvestLibraryName);
    if (const auto providers = ini.readString(section, "ProvidersFile", ""); !providers.empty()) {
        platform::setProvidersFile(providers);
    }
}

// ---- Provider discovery and the Avest binding ------------------------------------------------

ArrayofProvidersType TSimpleSignVerify::GetCryptoProvidersType()
{
    ArrayofProvidersType result;
    for (std::uint8_t index = 0;; ++index) {
        std::uint32_t type = 0;
        std::string name;
        if (!platform::CryptEnumProviders(index, type, name)) {
            break;
        }
        if (type > kMaxPlatformProviderType) {
            if (!FIsAvestExists && isAvestProviderName(name)) {
                FIsAvestExists = true;
            }
            if (type == kAvestBelProType) {
                FIsAvestBelProExists = true;
            }
            result.push_back(type);
        }
        if (index == 255) {
            break;
        }
    }
    FIsAvestChecked = true;
    if (FIsAvestExists && FAvestDLLHandle == nullptr) {
        BindAvestApi();
    }
    return result;
}

void TSimpleSignVerify::BindAvestApi()
{
    // A library named by its path is loaded only if no other user could have put it there; a bare
    // name is looked up by the system's loader in the system's folders.
    if (platform::LibraryNameHasFolder(AvestLibraryName) && !MayUseFile(AvestLibraryName)) {
        return;
    }
    const platform::TLibraryOpen opened = platform::OpenSharedLibrary(AvestLibraryName);
    void* handle = opened.Handle;
    if (handle == nullptr) {
        if (opened.Missing) {
            return; // no library: go on without the message API
        }
        throw std::runtime_error("сбой при обращении к AvestCSP : код ошибки "
            + std::to_string(platform::ERROR_BAD_EXE_FORMAT));
    }
    FAvestDLLHandle = handle;
    auto& api = AvCm();
    bool complete = true;
    const auto bind = [&](auto& entry, const char* name) {
        void* symbol = platform::SharedLibrarySymbol(handle, name);
        if (symbol == nullptr) {
            complete = false;
        }
        entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(symbol);
    };
    bind(api.AvCmGetErrorInfo, "AvCmGetErrorInfo");
    bind(api.AvCmCloseHandle, "AvCmCloseHandle");
    bind(api.AvCmInit, "AvCmInit");
    bind(api.AvCmLogin, "AvCmLogin");
    bind(api.AvCmLogout, "AvCmLogout");
    bind(api.AvCmOpenMsg, "AvCmOpenMsg");
    bind(api.AvCmMsgSetAttribute, "AvCmMsgSetAttribute");
    bind(api.AvCmMsgSign, "AvCmMsgSign");
    bind(api.AvCmGetMsg, "AvCmGetMsg");
    bind(api.AvCmOpenCertEnum, "AvCmOpenCertEnum");
    bind(api.AvCmGetCertAttr, "AvCmGetCertAttr");
    bind(api.AvCmVerifyCertStatus, "AvCmVerifyCertStatus");
    bind(api.AvCmEnumGet, "AvCmEnumGet");
    bind(api.AvCmGetMsgParam, "AvCmGetMsgParam");
    bind(api.AvCmGetMsgSign, "AvCmGetMsgSign");
    bind(api.AvCmFindCertBySign, "AvCmFindCertBySign");
    bind(api.AvCmMsgVerifySign, "AvCmMsgVerifySign");
    bind(api.AvCmGetSignAttr, "AvCmGetSignAttr");
    bind(api.AvCmSetMsgContent, "AvCmSetMsgContent");
    bind(api.AvCmImport, "AvCmImport");
    try {
        if (!complete) {
            throw std::runtime_error("missing entry point");
        }
        CheckAvCmResult("AvCmInit", api.AvCmInit(1), 0);
    } catch (const std::exception&) {
        UnbindAvestApi();
    }
}

void TSimpleSignVerify::UnbindAvestApi()
{
    if (FAvestDLLHandle != nullptr) {
        platform::CloseSharedLibrary(FAvestDLLHandle);
    }
    FAvestDLLHandle = nullptr;
    AvCm() = TAvCmEntryPoints {};
}

void TSimpleSignVerify::CheckAvCmResult(
    std::string_view operation, AvCmResult result, AvCmHandle session)
{
    if (result == 0) {
        return;
    }
    std::string text;
    if (const auto getErrorInfo = AvCm().AvCmGetErrorInfo; getErrorInfo != nullptr) {
        std::uint32_t length = 0;
        if (getErrorInfo(session, result, 1, nullptr, &length, 8) == 0 && length > 1
            && length < (1u << 20)) {
            std::string buffer(length, '\0');
            if (getErrorInfo(session, result, 1, buffer.data(), &length, 8) == 0) {
                buffer.resize(std::strlen(buffer.c_str()));
                text = ansiToUtf8(buffer);
            }
        }
    }
    throw std::runtime_error(text + " (" + std::string(operation) + ") "
        + std::to_string(static_cast<std::uint32_t>(result - AVCM_E_BASE)));
}

// ---- Key containers --------------------------------------------------------------------------

void TSimpleSignVerify::GetContainerInfo(const std::string& sContainerNameUnique,
    TContainerInfo& containerInfo, std::uint32_t providerType)
{
    using namespace platform;
    containerInfo.SetFQCN(sContainerNameUnique);
    containerInfo.SetProviderType(providerType);
    auto context = CryptContext::acquire(
        sContainerNameUnique, "", providerType, CRYPT_SILENT | CRYPT_MACHINE_KEYSET);
    CheckCryptoResult(context != nullptr);
    DescribeContainer(*context, sContainerNameUnique, containerInfo, providerType);
}

void TSimpleSignVerify::DescribeContainer(const platform::CryptContext& context,
    const std::string& sContainerNameUnique, TContainerInfo& containerInfo,
    std::uint32_t providerType)
{
    using namespace platform;
    containerInfo.SetFQCN(sContainerNameUnique);
    containerInfo.SetProviderType(providerType);
    containerInfo.SetContainerName(context.containerName());
    containerInfo.SetProviderName(context.provider().name);
    containerInfo.SetIsPasswordSet(true);
    std::uint32_t keySpec = AT_SIGNATURE;
    if (context.hasUserKey(AT_SIGNATURE)) {
        containerInfo.SetKeySpecification(AT_SIGNATURE);
    } else {
        keySpec = AT_KEYEXCHANGE;
        containerInfo.SetKeySpecification(AT_KEYEXCHANGE);
        CheckCryptoResult(context.hasUserKey(AT_KEYEXCHANGE));
    }
    try {
        std::string der;
        if (context.keyCertificate(keySpec, der) && !der.empty()) {
            TCertInfo certInfo;
            GetCertificateInfoFromStream(der, certInfo);
            containerInfo.LoadCertAsCertCont(der.data(), static_cast<std::uint32_t>(der.size()));
            containerInfo.SetCertContName(certInfo.CertName());
        }
    } catch (const std::exception&) {
        // No readable certificate in the container.
    }
}

void TSimpleSignVerify::GetContainerList(TContainerList& containerList, TSignContainerList signCont)
{
    using namespace platform;
    containerList.Clear();
    // Every provider of each type lists its own containers once: a type names a provider only
    // when it is the only one of its type.
    const ArrayofProvidersType types = GetCryptoProvidersType();
    for (const auto& provider : installedProviders()) {
        if (std::find(types.begin(), types.end(), provider.type) == types.end()
            || (provider.type == kAvestSkippedType && FIsAvestBelProExists)) {
            continue;
        }
        auto verify = CryptContext::acquire("", provider, CRYPT_VERIFYCONTEXT);
        CheckCryptoResult(verify != nullptr);
        std::string name;
        std::uint32_t flags = CRYPT_FIRST | CRYPT_FQCN;
        while (verify->enumContainers(flags, name)) {
            flags = CRYPT_NEXT | CRYPT_FQCN;
            auto info = std::make_unique<TContainerInfo>();
            try {
                // The provider the enumeration was made with: the registry is read once per list.
                auto context = CryptContext::acquire(
                    name, verify->provider(), CRYPT_SILENT | CRYPT_MACHINE_KEYSET);
                CheckCryptoResult(context != nullptr);
                DescribeContainer(*context, name, *info, provider.type);
            } catch (const std::exception& e) {
                // A folder without a key (an import at work, a stray folder) hides no other.
                if (OnDebug) {
                    OnDebug("контейнер " + name + " пропущен: " + e.what());
                }
                continue;
            }
            containerList.Add(name, std::move(info));
        }
    }

    if (containerList.Count() > 0 && signCont != coListOnlyContainerCert) {
        auto store = CertStore::openSystemStore("MY");
        CheckCryptoResult(store != nullptr);
        for (const auto& id : store->certificates()) {
            try {
                KeyProvInfo provInfo;
                CheckCryptoResult(store->keyProvInfo(id, provInfo));
                if (!CryptContext::acquire(provInfo.containerName, provInfo.providerName,
                        provInfo.providerType, CRYPT_SILENT)) {
                    continue;
                }
                const auto index = containerList.IndexOfNameIgnoreCase(provInfo.containerName);
                if (index < 0) {
                    continue;
                }
                auto* info = containerList.Object(static_cast<std::size_t>(index));
                if (info->ProviderType() != provInfo.providerType) {
                    continue;
                }
                std::string der;
                CheckCryptoResult(store->certificate(id, der));
                TCertInfo certInfo;
                GetCertificateInfoFromStream(der, certInfo);
                info->LoadCertAsCertStor(der.data(), static_cast<std::uint32_t>(der.size()));
                info->SetCertStorName(certInfo.CertName());
            } catch (const std::exception&) {
                // This store certificate is skipped.
            }
        }
    }

    for (std::size_t i = containerList.Count(); i-- > 0;) {
        const auto* info = containerList.Object(i);
        const bool available = info->CertData().IsAvailable;
        bool remove = false;
        switch (signCont) {
        case coListWithCert:
        case coListOnlyContainerCert:
            remove = !available;
            break;
        case coListWithoutCert:
            remove = available && info->IsCertInCont();
            break;
        case coListAll:
            break;
        }
        if (remove) {
            containerList.Delete(i);
        }
    }

    TArrayCertificateInfo records;
    std::string errorMessage;
    if (GetCertificateListFromCS(records, errorMessage, utf8ToAnsi(CryptoServer), CryptoPort,
            CryptoSendTimeOut, CryptoReciveTimeOut)) {
        for (const auto& record : records) {
            auto info = std::make_unique<TContainerInfo>();
            const auto subjectName = record.CertSubjectName();
            info->SetContainerName(subjectName);
            info->SetProviderType(CRYPTOSERVICE_PROVIDER_TYPE);
            info->SetProviderName("Contact");
            info->SetIsPasswordSet(true);
            info->SetFQCN(record.IDCertificate);
            containerList.Add(subjectName, std::move(info));
        }
    }
}

void TSimpleSignVerify::CheckIsCryptoServiceLive(
    bool& isCryptoServiceLive, std::string& checkMessage)
{
    TArrayCertificateInfo records;
    checkMessage.clear();
    isCryptoServiceLive = GetCertificateListFromCS(records, checkMessage, utf8ToAnsi(CryptoServer),
        CryptoPort, CryptoSendTimeOut, CryptoReciveTimeOut);
    if (isCryptoServiceLive) {
        checkMessage.clear();
    }
}

void TSimpleSignVerify::GetCertificateList(std::vector<std::string>& certificateList)
{
    using namespace platform;
    certificateList.clear();
    auto store = CertStore::openSystemStore("MY");
    CheckCryptoResult(store != nullptr);
    for (const auto& id : store->certificates()) {
        std::string der;
        CheckCryptoResult(store->certificate(id, der));
        auto cert = x509FieldsFromDer(der);
        if (!cert) {
            continue;
        }
        std::string text;
        CheckCryptoResult(
            certNameToStr(X509_get_subject_name(cert.get()), CERT_SIMPLE_NAME_STR, text));
        certificateList.push_back(text);
    }
}

// ---- Signing ---------------------------------------------------------------------------------

void TSimpleSignVerify::SignByCont(const TContainerInfo* containerInfo, const std::string& password,
    const std::string& textStream, std::string& signatureStream, TCertInfo* certificateInfo,
    TDateTime signingTime, std::string_view textSha256)
{
    if (containerInfo == nullptr) {
        throw std::invalid_argument("SignByCont: AContainerInfo is not given");
    }
    if (textStream.empty()) {
        throw std::runtime_error("Нельзя подписывать пустые файлы");
    }
    if (!FIsAvestChecked) {
        GetCryptoProvidersType();
    }
    // 0 means now, whichever path signs: CryptoService would otherwise write its earliest time.
    signingTime = SigningTimeOrNow(signingTime);
    if (containerInfo->ProviderType() == CRYPTOSERVICE_PROVIDER_TYPE) {
        if (certificateInfo == nullptr) {
            throw std::invalid_argument("SignByCont: ACertificateInfo is not given");
        }
        SignByContCryptoService(
            *containerInfo, password, textStream, signatureStream, *certificateInfo, signingTime);
    } else if (isAvestProviderName(containerInfo->ProviderName()) && IsAvestBound()) {
        if (certificateInfo == nullptr) {
            throw std::invalid_argument("SignByCont: ACertificateInfo is not given");
        }
        SignByContAvest(*containerInfo, textStream, signatureStream, *certificateInfo);
    } else {
        SignByContCryptoApi(*containerInfo, password, textStream, signatureStream, certificateInfo,
            signingTime, textSha256);
    }
}

void TSimpleSignVerify::SignByContCryptoService(const TContainerInfo& containerInfo,
    const std::string& password, const std::string& text, std::string& signature,
    TCertInfo& certificateInfo, TDateTime signingTime)
{
    TCertificateInfo record;
    std::string errorMessage;
    signature.clear();
    if (!SignStreamWithCS(containerInfo.FQCN(), password, text, signingTime, signature, record,
            errorMessage, utf8ToAnsi(CryptoServer), CryptoPort, CryptoSendTimeOut,
            CryptoReciveTimeOut)) {
        throw std::runtime_error(errorMessage);
    }
    GetCertificateInfoFromCryptoService(certificateInfo, record, nullptr);
}

void TSimpleSignVerify::SignByContAvest(const TContainerInfo& containerInfo,
    const std::string& text, std::string& signature, TCertInfo& certificateInfo)
{
    {
        const auto certData = containerInfo.CertData();
        auto cert = certData.IsAvailable
            ? platform::x509FieldsFromDer(std::string_view(
                reinterpret_cast<const char*>(certData.CertEncodedData), certData.CertEncodedSize))
            : nullptr;
        if (!cert) {
            platform::setLastError(
                certData.IsAvailable ? platform::CRYPT_E_ASN1_BADTAG : platform::CRYPT_E_NOT_FOUND);
        }
        CheckCryptoResult(cert != nullptr);
        GetCertificateInfoFromContext(cert.get(), &certificateInfo);
        certificateInfo.SetProviderType(containerInfo.ProviderType());
    }
    auto& api = AvCm();
    AvCmHandle session = 0;
    CheckAvCmResult("AvCmLogin", api.AvCmLogin(0, 0, &session, 1), session);
    Finally logout([&] { api.AvCmLogout(session, 0); });

    AvCmHandle message = 0;
    CheckAvCmResult("AvCmOpenMsg",
        api.AvCmOpenMsg(
            session, text.data(), static_cast<std::uint32_t>(text.size()), &message, 0x100),
        session);
    Finally closeMessage([&] { api.AvCmCloseHandle(message, 0); });

    AttachAvestAttrCerts(session, message, certificateInfo);

    CheckAvCmResult("AvCmMsgSign", api.AvCmMsgSign(message, 0x2100000), session);
    signature.clear();
    std::uint32_t length = 0;
    CheckAvCmResult("AvCmGetMsg1", api.AvCmGetMsg(message, nullptr, &length, 0x2000), session);
    signature.resize(length);
    CheckAvCmResult(
        "AvCmGetMsg2", api.AvCmGetMsg(message, signature.data(), &length, 0x2000), session);
    signature.resize(std::min<std::size_t>(length, signature.size()));
}

void TSimpleSignVerify::SignByContCryptoApi(const TContainerInfo& containerInfo,
    const std::string& password, const std::string& text, std::string& signature,
    TCertInfo* certificateInfo, TDateTime signingTime, std::string_view textSha256)
{
    using namespace platform;
    if (certificateInfo != nullptr) {
        certificateInfo->SetProviderType(containerInfo.ProviderType());
    }
    auto context = CryptContext::acquire(
        containerInfo.FQCN(), "", containerInfo.ProviderType(), CRYPT_SILENT);
    CheckCryptoResult(context != nullptr);
    CheckCryptoResult(context->setSignaturePin(utf8ToAnsi(password)));

    const auto certData = containerInfo.CertData();
    auto cert = certData.IsAvailable
        ? x509FromDer(std::string_view(
            reinterpret_cast<const char*>(certData.CertEncodedData), certData.CertEncodedSize))
        : nullptr;
    if (!cert) {
        setLastError(certData.IsAvailable ? CRYPT_E_ASN1_BADTAG : CRYPT_E_NOT_FOUND);
    }
    CheckCryptoResult(cert != nullptr);

    EVP_PKEY* key = context->privateKey(containerInfo.KeySpecification());
    CheckCryptoResult(key != nullptr);

    const EVP_MD* md = hashOfSignatureAlgorithm(cert.get());
    CheckCryptoResult(md != nullptr);
    std::string der;
    CheckCryptoResult(
        signDetached(key, cert.get(), md, text, signingTimeFields(signingTime), der, textSha256));
    signature = std::move(der);

    if (certificateInfo != nullptr) {
        GetCertificateInfoFromContext(cert.get(), certificateInfo);
    }
}

void TSimpleSignVerify::SignByCert(const std::string& signerNameAsCertId,
    const std::string& password, const std::string& text, std::string& signature,
    TCertInfo* certificateInfo)
{
    using namespace platform;
    auto store = CertStore::openSystemStore("MY");
    CheckCryptoResult(store != nullptr);
    X509Ptr found;
    std::string foundId;
    for (const auto& id : store->certificates()) {
        std::string der;
        if (!store->certificate(id, der)) {
            continue;
        }
        auto cert = x509FromDer(der);
        std::string subject;
        if (cert && certNameToStr(X509_get_subject_name(cert.get()), CERT_SIMPLE_NAME_STR, subject)
            && toLowerUtf8(subject).find(toLowerUtf8(signerNameAsCertId)) != std::string::npos) {
            found = std::move(cert);
            foundId = id;
            break;
        }
    }
    if (!found) {
        setLastError(CRYPT_E_NOT_FOUND);
    }
    CheckCryptoResult(found != nullptr);
    KeyProvInfo provInfo;
    CheckCryptoResult(store->keyProvInfo(foundId, provInfo));
    auto context = CryptContext::acquire(
        provInfo.containerName, provInfo.providerName, provInfo.providerType, CRYPT_SILENT);
    CheckCryptoResult(context != nullptr);
    CheckCryptoResult(context->setSignaturePin(utf8ToAnsi(password)));
    EVP_PKEY* key = context->privateKey(provInfo.keySpec);
    CheckCryptoResult(key != nullptr);
    // This operation always hashes with the national algorithm.
    OsslPtr<ASN1_OBJECT, ASN1_OBJECT_free> hashOid(OBJ_txt2obj("1.3.6.1.4.1.12656.1.42", 1));
    const EVP_MD* md = hashOid ? EVP_get_digestbyobj(hashOid.get()) : nullptr;
    if (md == nullptr) {
        setLastError(CRYPT_E_UNKNOWN_ALGO);
    }
    CheckCryptoResult(md != nullptr);
    std::string der;
    CheckCryptoResult(signDetached(key, found.get(), md, text, signingTimeFields(nowLocal()), der));
    signature = std::move(der);
    if (certificateInfo != nullptr) {
        GetCertificateInfoFromContext(found.get(), certificateInfo);
    }
}

// ---- Stream helpers --------------------------------------------------------------------------

bool TSimpleSignVerify::EncodeMIME(const std::string& inStream, std::string& str64)
{
    return StreamToBase64(inStream, str64);
}

bool TSimpleSignVerify::DecodeMIME(const std::string& str64, std::string& outStream)
{
    return Base64ToStream(str64, outStream);
}

void TSimpleSignVerify::AnsiStringToMemoryStream(std::string_view inStr, std::string& outStream)
{
    outStream.append(inStr);
}

void TSimpleSignVerify::LoadMemoryStreamFromFile(std::string& stream, const std::string& fileName)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (auto bytes = ReadWholeFile(fileName)) {
            stream = std::move(*bytes);
            return;
        }
    }
    throw std::runtime_error("Cannot open file \"" + fileName + "\". " + std::strerror(errno));
}

void TSimpleSignVerify::AttachAvestAttrCerts(
    AvCmHandle session, AvCmHandle message, TCertInfo& info)
{
    auto& api = AvCm();
    const AvCmCertSelector selector {AVCM_ATTR_CERT, 0, nullptr};
    AvCmHandle enumeration = 0;
    const auto opened = api.AvCmOpenCertEnum(session, 1, &selector, &enumeration, 0x8000);
    if (opened != AVCM_E_NOTHING_TO_ENUM) {
        CheckAvCmResult("AvCmOpenCertEnumAttr", opened, session);
        Finally closeEnumeration([&] { api.AvCmCloseHandle(enumeration, 0); });
        std::uint32_t flags = 0x80;
        for (;;) {
            AvCmHandle attrCert = 0;
            const auto got = api.AvCmEnumGet(enumeration, &attrCert, flags);
            flags = 0x40;
            if (got == AVCM_E_ENUM_END) {
                break;
            }
            CheckAvCmResult("AvCmEnumGetAttr", got, session);
            Finally closeCert([&] { api.AvCmCloseHandle(attrCert, 0); });
            CheckAvCmResult("AvCmMsgSetAttribute",
                api.AvCmMsgSetAttribute(message, AVCM_ATTR_CERT, &attrCert, 0, 0, 0), session);
            MergeAvestAttrCertInfo(session, attrCert, info);
        }
    }
}

} // namespace quillor
