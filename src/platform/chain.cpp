/*
 * Builds and verifies a certificate chain with OpenSSL and reports the outcome as CERT_TRUST bits.
 * GetCertificateChain gathers trusted roots, intermediates and revocation lists from files, then
 * runs the verification with a callback that records failures and lets it continue. The recorded
 * bits are completed by checks on the finished chain: time nesting, how the issuer was matched and
 * whether the top is self-signed. The location of the system roots is shared by all threads under
 * a mutex, and the rest of a chain's data belongs to a single call.
 */
#include "platform/chain.h"

#include "common/files.h"
#include "common/folders.h"
#include "platform/certstore.h"
#include "platform/lasterror.h"

#include <iterator>
#include <mutex>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace quillor::platform {

namespace {

using TStorePtr = TOsslPtr<X509_STORE, X509_STORE_free>;
using TStoreCtxPtr = TOsslPtr<X509_STORE_CTX, X509_STORE_CTX_free>;
using TCrlPtr = TOsslPtr<X509_CRL, X509_CRL_free>;

// Drops one reference per element, so whoever pushes a certificate onto such a stack must give it
// a reference of its own.
void FreeCertStack(STACK_OF(X509) * stack)
{
    sk_X509_pop_free(stack, X509_free);
}
using TCertStackPtr = TOsslPtr<STACK_OF(X509), FreeCertStack>;

// Guards g_systemRoots, which one thread may replace while another builds a chain.
std::mutex g_rootsMutex;
std::filesystem::path g_systemRoots;

// Returns a copy, so the lock is not held while certificates are read from disk.
std::filesystem::path SystemRoots()
{
    std::lock_guard lock(g_rootsMutex);
    return g_systemRoots;
}

// An unreadable file becomes an empty string, which the parsers below treat as a file without
// certificates or lists.
std::string ReadFile(const std::filesystem::path& path)
{
    return ReadWholeFile(path).value_or(std::string());
}

// Every certificate of a file: one DER certificate or any number of PEM ones.
std::vector<TX509Ptr> LoadCertificates(const std::filesystem::path& path)
{
    std::vector<TX509Ptr> result;
    const auto bytes = ReadFile(path);
    if (auto der = X509FromDer(bytes)) {
        result.push_back(std::move(der));
        return result;
    }
    TBioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    // PEM_read_bio_X509 hands over a new certificate on each pass and null when it finds no
    // further one, so certificates read before that point are kept.
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        result.emplace_back(cert);
    }
    ERR_clear_error(); // the end of the PEM blocks; a file of neither form gives no certificates
    return result;
}

TCrlPtr LoadCrl(const std::filesystem::path& path)
{
    const auto bytes = ReadFile(path);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    TCrlPtr crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(bytes.size())));
    if (!crl) {
        // The DER attempt may have moved p, so the PEM attempt starts again from the beginning of
        // the bytes.
        TBioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
        crl.reset(PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr));
    }
    ERR_clear_error(); // DER, then PEM: a probe; a file of neither form is passed over
    return crl;
}

// Fills one of two targets: the trusted store if it is given, otherwise the untrusted stack, which
// must then not be null.
void AddFolderCertificates(
    const std::filesystem::path& folder, X509_STORE* trusted, STACK_OF(X509) * untrusted)
{
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (!it->is_regular_file(ec)) {
            continue;
        }
        for (auto& cert : LoadCertificates(it->path())) {
            if (trusted != nullptr) {
                X509_STORE_add_cert(trusted, cert.get());
            } else {
                // X509_STORE_add_cert takes its own reference but sk_X509_push does not. Without
                // this one the stack would hold a certificate that cert frees at the end of the
                // pass.
                X509_up_ref(cert.get());
                sk_X509_push(untrusted, cert.get());
            }
        }
    }
    ERR_clear_error(); // a store file that does not load (or is there twice) is passed over
}

// Certificates do not parse as revocation lists and are skipped, so one folder can hold both
// kinds; the system roots folder is read this way.
void AddFolderCrls(const std::filesystem::path& folder, X509_STORE* store)
{
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (it->is_regular_file(ec)) {
            if (auto crl = LoadCrl(it->path())) {
                X509_STORE_add_crl(store, crl.get());
            }
        }
    }
    ERR_clear_error(); // likewise for revocation lists
}

// Gathers the error bits of every failure the verification meets instead of stopping at the
// first, so that an expired certificate under an untrusted root reports both.
struct TVerifyState {
    // Zero means the callback has recorded no failure.
    std::uint32_t ErrorBits = 0;
};
// The slot under which the callback finds its TVerifyState. It is reserved once per process
// because every reservation takes a new index.
int g_stateIndex = -1;
std::once_flag g_stateIndexOnce;

// Returning 1 tells OpenSSL to carry on after a failure. X509_verify_cert can therefore report
// success for a bad chain, and the verdict has to come from the recorded bits.
int VerifyCallback(int ok, X509_STORE_CTX* ctx)
{
    if (ok) {
        return 1;
    }
    auto* state = static_cast<TVerifyState*>(X509_STORE_CTX_get_ex_data(ctx, g_stateIndex));
    const int error = X509_STORE_CTX_get_error(ctx);
    // A self-signed root has no revocation list of its own to consult.
    if (error == X509_V_ERR_UNABLE_TO_GET_CRL) {
        X509* current = X509_STORE_CTX_get_current_cert(ctx);
        if (current != nullptr && (X509_get_extension_flags(current) & EXFLAG_SS) != 0) {
            return 1;
        }
    }
    if (state != nullptr) {
        state->ErrorBits |= TrustErrorBitsOf(error);
    }
    return 1;
}

// Each certificate's validity must lie within its issuer's.
bool TimeNested(STACK_OF(X509) * chain)
{
    // The chain runs from the end certificate at 0 upwards, and a chain of one has no pair to
    // compare. Equal bounds pass; a child valid until 2031 under an issuer valid until 2030 does
    // not.
    for (int i = 0; i + 1 < sk_X509_num(chain); ++i) {
        const X509* child = sk_X509_value(chain, i);
        const X509* issuer = sk_X509_value(chain, i + 1);
        if (ASN1_TIME_compare(X509_get0_notBefore(child), X509_get0_notBefore(issuer)) < 0
            || ASN1_TIME_compare(X509_get0_notAfter(child), X509_get0_notAfter(issuer)) > 0) {
            return false;
        }
    }
    return true;
}

// Reports a single kind of match, trying self-signed first, then key identifier, then serial
// number, and falling back to the name. Zero means that no issuer was found for a certificate that
// is not self-signed. The casts are there because these OpenSSL functions take non-const pointers.
std::uint32_t IssuerMatchBits(const X509* cert, const X509* issuer)
{
    if ((X509_get_extension_flags(const_cast<X509*>(cert)) & EXFLAG_SS) != 0) {
        return CERT_TRUST_IS_SELF_SIGNED | CERT_TRUST_HAS_NAME_MATCH_ISSUER;
    }
    if (issuer == nullptr) {
        return 0;
    }
    const ASN1_OCTET_STRING* akid = X509_get0_authority_key_id(const_cast<X509*>(cert));
    const ASN1_OCTET_STRING* skid = X509_get0_subject_key_id(const_cast<X509*>(issuer));
    if (akid != nullptr && skid != nullptr && ASN1_OCTET_STRING_cmp(akid, skid) == 0) {
        return CERT_TRUST_HAS_KEY_MATCH_ISSUER;
    }
    const ASN1_INTEGER* akidSerial = X509_get0_authority_serial(const_cast<X509*>(cert));
    if (akidSerial != nullptr
        && ASN1_INTEGER_cmp(akidSerial, X509_get0_serialNumber(issuer)) == 0) {
        return CERT_TRUST_HAS_EXACT_MATCH_ISSUER;
    }
    return CERT_TRUST_HAS_NAME_MATCH_ISSUER;
}

} // namespace

// Affects chains built afterwards. The location may be a folder or a single file, and an empty
// path selects OpenSSL's default locations.
void SetSystemTrustedRoots(std::filesystem::path location)
{
    std::lock_guard lock(g_rootsMutex);
    g_systemRoots = std::move(location);
}

// Sits beside the ROOT and CA stores and is read only for the CurrentUser engine.
std::filesystem::path UserCrlCacheFolder()
{
    return UserDataDir() / "store" / "CRL";
}

// Folds many OpenSSL codes into fewer trust bits. A code that is not listed becomes
// CERT_TRUST_OTHER_ERROR, so an unfamiliar failure is still reported as one.
std::uint32_t TrustErrorBitsOf(int error)
{
    switch (error) {
    case X509_V_OK:
        return 0;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        return CERT_TRUST_IS_NOT_TIME_VALID;
    case X509_V_ERR_CERT_REVOKED:
        return CERT_TRUST_IS_REVOKED;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
        return CERT_TRUST_IS_NOT_SIGNATURE_VALID;
    case X509_V_ERR_INVALID_PURPOSE:
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
    case X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE:
        return CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
        return CERT_TRUST_IS_UNTRUSTED_ROOT;
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
    case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
    case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
    case X509_V_ERR_KEYUSAGE_NO_CRL_SIGN:
    case X509_V_ERR_DIFFERENT_CRL_SCOPE:
        // Covers a missing list as well as one that is out of date or cannot be verified: in these
        // cases revocation was not established, which differs from being revoked.
        return CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
    case X509_V_ERR_INVALID_EXTENSION:
        return CERT_TRUST_INVALID_EXTENSION;
    case X509_V_ERR_INVALID_POLICY_EXTENSION:
        return CERT_TRUST_INVALID_POLICY_CONSTRAINTS;
    case X509_V_ERR_NO_EXPLICIT_POLICY:
        return CERT_TRUST_NO_ISSUANCE_CHAIN_POLICY;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
    case X509_V_ERR_PROXY_PATH_LENGTH_EXCEEDED:
        return CERT_TRUST_INVALID_BASIC_CONSTRAINTS;
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_SYNTAX:
    case X509_V_ERR_UNSUPPORTED_NAME_SYNTAX:
        return CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT;
    case X509_V_ERR_SUBTREE_MINMAX:
        return CERT_TRUST_INVALID_NAME_CONSTRAINTS;
    case X509_V_ERR_PERMITTED_VIOLATION:
        return CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT;
    case X509_V_ERR_EXCLUDED_VIOLATION:
        return CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT;
    case X509_V_ERR_CERT_REJECTED:
        return CERT_TRUST_IS_EXPLICIT_DISTRUST;
    case X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION:
    case X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION:
        return CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_CHAIN_TOO_LONG:
        return CERT_TRUST_IS_PARTIAL_CHAIN;
    default:
        return CERT_TRUST_OTHER_ERROR;
    }
}

// True means that the chain was evaluated, not that it is good; callers must look at
// status.ErrorStatus. False is kept for a null certificate or a failed setup, and status is then
// all defaults.
bool GetCertificateChain(TChainEngineKind engine, const X509* cert,
    const std::vector<const X509*>& extra, std::time_t validationTime, std::uint32_t flags,
    TChainTrustStatus& status)
{
    status = {};
    if (cert == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    std::call_once(g_stateIndexOnce, [] {
        g_stateIndex = X509_STORE_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    });

    TStorePtr store(X509_STORE_new());
    TCertStackPtr untrusted(sk_X509_new_null());
    if (!store || !untrusted) {
        return Fail(NTE_FAIL);
    }
    const auto roots = SystemRoots();
    std::error_code ec;
    if (roots.empty()) {
        X509_STORE_set_default_paths(store.get());
    } else if (std::filesystem::is_directory(roots, ec)) {
        AddFolderCertificates(roots, store.get(), nullptr);
        AddFolderCrls(roots, store.get());
    } else {
        for (auto& root : LoadCertificates(roots)) {
            X509_STORE_add_cert(store.get(), root.get());
        }
    }
    // The user's own stores come on top of the system roots. ROOT certificates become trust
    // anchors, while those from CA only help to build the path.
    if (engine == TChainEngineKind::CurrentUser) {
        const auto storeRoot = UserDataDir() / "store";
        AddFolderCertificates(storeRoot / "ROOT", store.get(), nullptr);
        AddFolderCertificates(storeRoot / "CA", nullptr, untrusted.get());
        AddFolderCrls(UserCrlCacheFolder(), store.get());
    }
    for (const X509* other : extra) {
        // The stack releases a reference per element when it is freed, so the caller's
        // certificates need an extra one to survive that.
        X509_up_ref(const_cast<X509*>(other));
        sk_X509_push(untrusted.get(), const_cast<X509*>(other));
    }
    ERR_clear_error(); // what gathering passed over is no failure of this chain

    TStoreCtxPtr ctx(X509_STORE_CTX_new());
    // The context borrows the store, the certificate and the stack. Both owners are declared
    // before ctx and so are destroyed after it; keep that order.
    if (!ctx
        || X509_STORE_CTX_init(ctx.get(), store.get(), const_cast<X509*>(cert), untrusted.get())
            != 1) {
        return FailOpenSsl(NTE_FAIL, "X509_STORE_CTX_init");
    }
    TVerifyState state;
    X509_STORE_CTX_set_ex_data(ctx.get(), g_stateIndex, &state);
    X509_STORE_CTX_set_verify_cb(ctx.get(), VerifyCallback);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    // A validationTime of 0 means now.
    X509_VERIFY_PARAM_set_time(param, validationTime != 0 ? validationTime : std::time(nullptr));
    if ((flags & CERT_CHAIN_REVOCATION_CHECK_CHAIN) != 0) {
        // CRL_CHECK alone covers only the end certificate; CRL_CHECK_ALL extends it to the whole
        // chain and has no effect without the first flag.
        X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    }
    const int verified = X509_verify_cert(ctx.get());
    ERR_clear_error(); // the verification's findings are the error bits the callback gathered

    // Borrowed from ctx, so it must not be freed here or used after ctx is gone.
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
    std::uint32_t errorBits = state.ErrorBits;
    // Verification can fail without the callback having recorded anything. The context's error
    // code is used then, and if that maps to 0 a general error bit keeps the failure from looking
    // like success.
    if (verified != 1 && errorBits == 0) {
        errorBits = TrustErrorBitsOf(X509_STORE_CTX_get_error(ctx.get()));
        if (errorBits == 0) {
            errorBits = CERT_TRUST_OTHER_ERROR;
        }
    }
    std::uint32_t infoBits = 0;
    if (chain != nullptr && sk_X509_num(chain) > 0) {
        if (!TimeNested(chain)) {
            errorBits |= CERT_TRUST_IS_NOT_TIME_NESTED;
        }
        // Element 0 is the end certificate and element 1 its issuer; with a chain of one there is
        // no issuer to compare.
        const X509* issuer = sk_X509_num(chain) > 1 ? sk_X509_value(chain, 1) : nullptr;
        // The issuer-match and self-signed bits belong to the elements, not to the chain; only
        // the end certificate's are reported, as the chain's own texts are about it.
        infoBits |= IssuerMatchBits(cert, issuer);
        const X509* top = sk_X509_value(chain, sk_X509_num(chain) - 1);
        // Complete means that the path reaches a self-signed certificate, trusted or not, so this
        // bit can appear together with CERT_TRUST_IS_UNTRUSTED_ROOT.
        if ((X509_get_extension_flags(const_cast<X509*>(top)) & EXFLAG_SS) != 0
            && (errorBits & CERT_TRUST_IS_PARTIAL_CHAIN) == 0) {
            infoBits |= CERT_TRUST_IS_COMPLETE_CHAIN;
        }
    }
    // Comes after the nesting check, so a chain whose only fault is its nesting does not get this
    // bit.
    if (errorBits == 0) {
        infoBits |= CERT_TRUST_HAS_PREFERRED_ISSUER;
    }
    status.ErrorStatus = errorBits;
    status.InfoStatus = infoBits;
    return true;
}

} // namespace quillor::platform
