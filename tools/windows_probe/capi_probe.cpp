// Probe: does a key in a Wine CryptoAPI container list and sign? Creates (or opens) a container
// of the Microsoft enhanced RSA and AES provider (SHA-2), makes a signature key, a self-signed
// certificate for it in the user's "MY" store linked to the container, lists "MY", and signs a
// message with CryptSignMessage through that certificate (detached PKCS #7), then verifies it.
//
//   x86_64-w64-mingw32-g++-posix -std=c++20 -O1 -static capi_probe.cpp -o capi_probe.exe \
//       -ladvapi32 -lcrypt32
//   WINEPREFIX=... WINEDEBUG=-all wine64 capi_probe.exe

#include <cstdio>
#include <string>
#include <vector>
#include <windows.h>

#include <wincrypt.h>

namespace {

// The key's kind: AT_SIGNATURE, or AT_KEYEXCHANGE with the argument "exchange".
DWORD g_keySpec = AT_SIGNATURE;
const wchar_t* kContainer = L"QuillorProbeAes";

const BYTE* parts0()
{
    static const BYTE text[] = "probe";
    return text;
}

bool Check(bool ok, const char* what)
{
    std::printf("%-44s %s", what, ok ? "ok" : "FAILED");
    if (!ok) {
        std::printf(" (0x%08lx)", static_cast<unsigned long>(GetLastError()));
    }
    std::printf("\n");
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[1]) == "exchange") {
        g_keySpec = AT_KEYEXCHANGE;
        kContainer = L"QuillorProbeAesExchange";
    }
    HCRYPTPROV provider = 0;
    if (!CryptAcquireContextW(&provider, kContainer, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, 0)) {
        if (!Check(CryptAcquireContextW(
                       &provider, kContainer, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, CRYPT_NEWKEYSET),
                "CryptAcquireContext(CRYPT_NEWKEYSET)")) {
            return 1;
        }
    } else {
        Check(true, "CryptAcquireContext(existing container)");
    }
    HCRYPTKEY key = 0;
    if (!CryptGetUserKey(provider, g_keySpec, &key)) {
        if (!Check(CryptGenKey(provider, g_keySpec, (2048u << 16) | CRYPT_EXPORTABLE, &key),
                "CryptGenKey(2048 bits)")) {
            return 1;
        }
    }
    CryptDestroyKey(key);
    // Wine's provider writes a container's keys to the registry when its handle is released; a
    // second handle opened meanwhile (as CryptSignMessage opens one) would not see a new key.
    CryptReleaseContext(provider, 0);
    if (!Check(CryptAcquireContextW(&provider, kContainer, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, 0),
            "CryptAcquireContext(reopened)")) {
        return 1;
    }

    // The containers the provider lists.
    DWORD flags = CRYPT_FIRST;
    char name[1024];
    DWORD size = sizeof name;
    std::printf("containers of the provider:\n");
    while (CryptGetProvParam(
        provider, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &size, flags)) {
        std::printf("  %s\n", name);
        flags = 0;
        size = sizeof name;
    }

    // A self-signed certificate for the key, linked to the container, into "MY".
    CERT_NAME_BLOB subject {};
    const wchar_t* x500 = L"CN=Quillor probe";
    DWORD encodedSize = 0;
    CertStrToNameW(
        X509_ASN_ENCODING, x500, CERT_X500_NAME_STR, nullptr, nullptr, &encodedSize, nullptr);
    std::vector<BYTE> encoded(encodedSize);
    CertStrToNameW(X509_ASN_ENCODING, x500, CERT_X500_NAME_STR, nullptr, encoded.data(),
        &encodedSize, nullptr);
    subject.cbData = encodedSize;
    subject.pbData = encoded.data();
    CRYPT_KEY_PROV_INFO keyInfo {};
    keyInfo.pwszContainerName = const_cast<wchar_t*>(kContainer);
    keyInfo.pwszProvName = const_cast<wchar_t*>(MS_ENH_RSA_AES_PROV_W);
    keyInfo.dwProvType = PROV_RSA_AES;
    keyInfo.dwKeySpec = g_keySpec;
    CRYPT_ALGORITHM_IDENTIFIER algorithm {const_cast<char*>(szOID_RSA_SHA256RSA), {0, nullptr}};
    PCCERT_CONTEXT cert = CertCreateSelfSignCertificate(
        provider, &subject, 0, &keyInfo, &algorithm, nullptr, nullptr, nullptr);
    if (!Check(cert != nullptr, "CertCreateSelfSignCertificate")) {
        return 1;
    }
    HCERTSTORE my = CertOpenSystemStoreW(0, L"MY");
    if (!Check(my != nullptr, "CertOpenSystemStore(\"MY\")")) {
        return 1;
    }
    Check(CertAddCertificateContextToStore(my, cert, CERT_STORE_ADD_REPLACE_EXISTING, nullptr),
        "CertAddCertificateContextToStore(MY)");
    CertFreeCertificateContext(cert);

    // List "MY" with each certificate's container.
    std::printf("certificates in MY:\n");
    PCCERT_CONTEXT found = nullptr;
    PCCERT_CONTEXT signer = nullptr;
    while ((found = CertEnumCertificatesInStore(my, found)) != nullptr) {
        wchar_t subjectText[256];
        CertGetNameStringW(found, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, subjectText, 256);
        DWORD infoSize = 0;
        std::wstring container = L"(no key)";
        if (CertGetCertificateContextProperty(
                found, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &infoSize)) {
            std::vector<BYTE> info(infoSize);
            CertGetCertificateContextProperty(
                found, CERT_KEY_PROV_INFO_PROP_ID, info.data(), &infoSize);
            container = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(info.data())->pwszContainerName;
        }
        std::printf("  %ls -> container %ls\n", subjectText, container.c_str());
        if (signer == nullptr && container == kContainer) {
            signer = CertDuplicateCertificateContext(found);
        }
    }
    if (!Check(signer != nullptr, "certificate of the container found in MY")) {
        return 1;
    }

    // The certificate's key as CryptSignMessage finds it.
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE certKey = 0;
    DWORD certKeySpec = 0;
    BOOL freeKey = FALSE;
    if (Check(
            CryptAcquireCertificatePrivateKey(signer, 0, nullptr, &certKey, &certKeySpec, &freeKey),
            "CryptAcquireCertificatePrivateKey")) {
        std::printf("  key spec %lu\n", static_cast<unsigned long>(certKeySpec));
        HCRYPTHASH hash = 0;
        BYTE raw[512];
        DWORD rawSize = sizeof raw;
        Check(CryptCreateHash(certKey, CALG_SHA_256, 0, 0, &hash)
                && CryptHashData(hash, parts0(), 5, 0)
                && CryptSignHashW(hash, certKeySpec, nullptr, 0, raw, &rawSize),
            "CryptSignHash(SHA-256) with that key");
        CryptDestroyHash(hash);
        if (freeKey) {
            CryptReleaseContext(certKey, 0);
        }
    }

    // A detached PKCS #7 signature through the certificate's key.
    const BYTE message[] = "Quillor probe message";
    const BYTE* parts[] = {message};
    DWORD partSizes[] = {sizeof message - 1};
    CRYPT_SIGN_MESSAGE_PARA sign {};
    sign.cbSize = sizeof sign;
    sign.dwMsgEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    sign.pSigningCert = signer;
    sign.HashAlgorithm.pszObjId = const_cast<char*>(szOID_NIST_sha256);
    sign.cMsgCert = 1;
    sign.rgpMsgCert = &signer;
    DWORD signatureSize = 0;
    bool ok = CryptSignMessage(&sign, TRUE, 1, parts, partSizes, nullptr, &signatureSize);
    std::vector<BYTE> signature(signatureSize);
    ok = ok && CryptSignMessage(&sign, TRUE, 1, parts, partSizes, signature.data(), &signatureSize);
    if (!Check(ok, "CryptSignMessage(detached, SHA-256)")) {
        sign.HashAlgorithm.pszObjId = const_cast<char*>(szOID_OIWSEC_sha1);
        signatureSize = 0;
        ok = CryptSignMessage(&sign, TRUE, 1, parts, partSizes, nullptr, &signatureSize);
        signature.resize(signatureSize);
        ok = ok
            && CryptSignMessage(&sign, TRUE, 1, parts, partSizes, signature.data(), &signatureSize);
        if (!Check(ok, "CryptSignMessage(detached, SHA-1)")) {
            return 1;
        }
    }
    std::printf("signature: %lu bytes of PKCS #7\n", static_cast<unsigned long>(signatureSize));

    CRYPT_VERIFY_MESSAGE_PARA verify {};
    verify.cbSize = sizeof verify;
    verify.dwMsgAndCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    PCCERT_CONTEXT signedBy = nullptr;
    Check(CryptVerifyDetachedMessageSignature(
              &verify, 0, signature.data(), signatureSize, 1, parts, partSizes, &signedBy),
        "CryptVerifyDetachedMessageSignature");
    if (signedBy != nullptr) {
        CertFreeCertificateContext(signedBy);
    }
    CertFreeCertificateContext(signer);
    CertCloseStore(my, 0);
    CryptReleaseContext(provider, 0);
    return 0;
}
