// The revocation check against revocation list files found in the DirectoryCRL folder.
#include "common/files.h"
#include "common/text.h"
#include "engine/simplesignverify.h"
#include "engine/verify.h"
#include "platform/certdecode.h"
#include "platform/cmsverify.h"
#include "platform/ossl.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <stdexcept>

namespace quillor {

namespace {

namespace fs = std::filesystem;
using TCrlPtr = platform::TOsslPtr<X509_CRL, X509_CRL_free>;

bool HasCrlExtension(const fs::path& path)
{
    return EqualsIgnoreCase(path.extension().string(), ".crl");
}

// Files named "*.crl" in the folder and, recursively, in its sub-folders whose names also end
// in ".crl", in name order within each folder.
void CollectCrlFiles(const fs::path& folder, std::vector<fs::path>& files, int depth)
{
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (HasCrlExtension(it->path())) {
            entries.push_back(*it);
        }
    }
    std::sort(entries.begin(), entries.end(),
        [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    for (const auto& entry : entries) {
        std::error_code typeError;
        if (entry.is_directory(typeError)) {
            if (depth < 32 && !entry.is_symlink(typeError)) {
                CollectCrlFiles(entry.path(), files, depth + 1);
            }
        } else {
            files.push_back(entry.path());
        }
    }
}

TCrlPtr LoadCrl(const fs::path& path)
{
    const auto read = ReadWholeFile(path);
    if (!read) {
        return nullptr;
    }
    const std::string& bytes = *read;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    TCrlPtr crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(bytes.size())));
    ERR_clear_error(); // a file that is no list is passed over, as a missing one is
    return crl;
}

TDateTime ToDateTime(const ASN1_TIME* time, bool& ok)
{
    platform::TUtcFields f {};
    TDateTime value = 0;
    ok = platform::Asn1TimeFields(time, f)
        && TryEncodeDateTime({f.Year, f.Month, f.Day, f.Hour, f.Minute, f.Second}, value);
    return value;
}

// The reason code of a revocation entry. An entry without one is revoked for an unspecified
// reason (code 0).
int ReasonCode(X509_REVOKED* entry)
{
    int critical = 0;
    const platform::TOsslPtr<ASN1_ENUMERATED, ASN1_ENUMERATED_free> reason(
        static_cast<ASN1_ENUMERATED*>(
            X509_REVOKED_get_ext_d2i(entry, NID_crl_reason, &critical, nullptr)));
    if (!reason) {
        ERR_clear_error(); // no reason extension is a reason of its own: unspecified
        return 0;
    }
    return static_cast<int>(ASN1_ENUMERATED_get(reason.get()));
}

} // namespace

void TSimpleSignVerify::CheckRevocationListFiles(const x509_st* signer, TEDInfo& info)
{
    info.CertTrustStatusErrorDescription.clear();
    info.CertTrustStatusInfoDescription.clear();
    info.SignatureValue.clear();

    // A folder that is not there would make the check vacuous and the certificate look fine.
    std::error_code ec;
    if (!fs::is_directory(fs::path(DirectoryCRL), ec)) {
        throw std::runtime_error(Name + ": папка DirectoryCRL не найдена: " + DirectoryCRL);
    }
    std::vector<fs::path> files;
    CollectCrlFiles(fs::path(DirectoryCRL), files, 0);

    const auto now = std::time(nullptr);
    for (const auto& file : files) {
        TCrlPtr crl = LoadCrl(file);
        if (!crl) {
            continue; // not a revocation list
        }
        // A list of another issuer says nothing about this certificate.
        if (X509_NAME_cmp(X509_CRL_get_issuer(crl.get()), X509_get_issuer_name(signer)) != 0) {
            continue;
        }
        const ASN1_TIME* thisUpdate = X509_CRL_get0_lastUpdate(crl.get());
        const ASN1_TIME* nextUpdate = X509_CRL_get0_nextUpdate(crl.get());
        if (thisUpdate == nullptr || X509_cmp_time(thisUpdate, const_cast<std::time_t*>(&now)) > 0
            || (nextUpdate != nullptr
                && X509_cmp_time(nextUpdate, const_cast<std::time_t*>(&now)) < 0)) {
            continue; // not current
        }
        X509_REVOKED* entry = nullptr;
        if (X509_CRL_get0_by_serial(
                crl.get(), &entry, X509_get0_serialNumber(const_cast<X509*>(signer)))
                == 0
            || entry == nullptr) {
            ERR_clear_error(); // not listed: the expected answer
            continue;
        }
        const ASN1_TIME* revoked = X509_REVOKED_get0_revocationDate(entry);
        if (revoked == nullptr || X509_cmp_time(revoked, const_cast<std::time_t*>(&now)) > 0) {
            continue;
        }
        bool ok = false;
        const TDateTime revokedAt = ToDateTime(revoked, ok);
        info.CertValid = false;
        info.CertTrustStatusInfoDescription += "\r\n" + RevocationReasonText(ReasonCode(entry))
            + "\r\nВремя : " + FormatUserDateTime(revokedAt) + " (UTC)";
    }
    ERR_clear_error(); // a revocation date that did not convert shows as it does; nothing failed
}

std::string TSimpleSignVerify::FormatUserDateTime(TDateTime value) const
{
    const bool wholeDay = value == static_cast<double>(static_cast<long long>(value));
    return FormatDateTime(wholeDay ? ShortDateFormat : ShortDateFormat + " hh:nn:ss", value);
}

} // namespace quillor
