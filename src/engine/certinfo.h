#pragma once
// TCertInfo: the textual description of one certificate (raw encoding, names in two notations,
// extensions, serial number, public key, validity, display name, provider type). It only stores
// what the engine's decoding puts into it.
#include "common/datetime.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillor {

// A list presented as text: every line followed by CR LF; written from text split at CR LF, LF
// or CR.
std::string ListToText(const std::vector<std::string>& lines);
std::vector<std::string> TextToList(std::string_view text);
// The value of the first line "name=value" whose name equals the given one (any letter case).
std::string ListValueByName(const std::vector<std::string>& lines, std::string_view name);

class TCertInfo {
public:
    TCertInfo();
    virtual ~TCertInfo();
    TCertInfo(const TCertInfo&) = default;
    TCertInfo& operator=(const TCertInfo&) = default;

    // Replaces the raw data by the whole stream; decodes nothing.
    virtual void LoadCertFromStream(std::string_view stream);
    // Empties the raw data, the five lists, CertName, SerialNumber, PublicKey, PublicKeySHA1 and
    // zeroes PublicKeyLength, ValidFrom, ValidTo. SubjectString, IssuerString, SigningTime and
    // ProviderType stay.
    virtual void Clear();
    // Replaces the raw data when the buffer is given and not empty.
    void GetCertificateRawDataFromCertContext(const void* sourceBuffer, std::uint32_t size);

    const std::string& CertRawData() const { return FCertRawData; }
    std::string& CertRawData() { return FCertRawData; }

    const std::string& CertName() const { return FCertName; }
    void SetCertName(std::string value) { FCertName = std::move(value); }
    const std::string& SerialNumber() const { return FSerialNumber; }
    void SetSerialNumber(std::string value) { FSerialNumber = std::move(value); }
    TDateTime ValidFrom() const { return FValidFrom; }
    void SetValidFrom(TDateTime value) { FValidFrom = value; }
    TDateTime ValidTo() const { return FValidTo; }
    void SetValidTo(TDateTime value) { FValidTo = value; }
    TDateTime SigningTime() const { return FSigningTime; }
    void SetSigningTime(TDateTime value) { FSigningTime = value; }
    std::uint32_t ProviderType() const { return FProviderType; }
    void SetProviderType(std::uint32_t value) { FProviderType = value; }
    std::int32_t PublicKeyLength() const { return FPublicKeyLength; }
    void SetPublicKeyLength(std::int32_t value) { FPublicKeyLength = value; }
    const std::string& PublicKey() const { return FPublicKey; }
    void SetPublicKey(std::string value) { FPublicKey = std::move(value); }
    const std::string& PublicKeySHA1() const { return FPublicKeySHA1; }
    void SetPublicKeySHA1(std::string value) { FPublicKeySHA1 = std::move(value); }
    const std::string& SubjectString() const { return FSubjectString; }
    void SetSubjectString(std::string value) { FSubjectString = std::move(value); }
    const std::string& IssuerString() const { return FIssuerString; }
    void SetIssuerString(std::string value) { FIssuerString = std::move(value); }

    std::string SubjectOIDString() const { return ListToText(FSubjectOID); }
    void SetSubjectOIDString(std::string_view text) { FSubjectOID = TextToList(text); }
    std::string SubjectX500String() const { return ListToText(FSubjectX500); }
    void SetSubjectX500String(std::string_view text) { FSubjectX500 = TextToList(text); }
    std::string IssuerOIDString() const { return ListToText(FIssuerOID); }
    void SetIssuerOIDString(std::string_view text) { FIssuerOID = TextToList(text); }
    std::string IssuerX500String() const { return ListToText(FIssuerX500); }
    void SetIssuerX500String(std::string_view text) { FIssuerX500 = TextToList(text); }
    std::string ExtensionsOIDString() const { return ListToText(FExtensionsOID); }
    void SetExtensionsOIDString(std::string_view text) { FExtensionsOID = TextToList(text); }

    std::string GetSubjectFieldByOIDName(std::string_view name) const
    {
        return ListValueByName(FSubjectOID, name);
    }
    std::string GetSubjectFieldByX500Name(std::string_view name) const
    {
        return ListValueByName(FSubjectX500, name);
    }
    std::string GetIssuerFieldByOIDName(std::string_view name) const
    {
        return ListValueByName(FIssuerOID, name);
    }
    std::string GetIssuerFieldByX500Name(std::string_view name) const
    {
        return ListValueByName(FIssuerX500, name);
    }
    std::string GetExtensionFieldByOIDName(std::string_view name) const
    {
        return ListValueByName(FExtensionsOID, name);
    }

private:
    std::string FCertRawData;
    std::string FSubjectString;
    std::vector<std::string> FSubjectOID;
    std::vector<std::string> FSubjectX500;
    std::string FIssuerString;
    std::vector<std::string> FIssuerOID;
    std::vector<std::string> FIssuerX500;
    std::vector<std::string> FExtensionsOID;
    std::string FCertName;
    std::string FSerialNumber;
    std::string FPublicKey;
    std::int32_t FPublicKeyLength = 0;
    std::string FPublicKeySHA1;
    TDateTime FSigningTime = 0;
    TDateTime FValidFrom = 0;
    TDateTime FValidTo = 0;
    std::uint32_t FProviderType = 0;
};

// The certificate a key container description hands out; the bytes are borrowed from it.
struct TCertEncodedData {
    bool IsAvailable = false;
    std::string CertName;
    const unsigned char* CertEncodedData = nullptr;
    std::uint32_t CertEncodedSize = 0;
};

} // namespace quillor
