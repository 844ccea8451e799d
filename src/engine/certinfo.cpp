/*
 * Converts between line lists and CR LF text, looks up values in name=value lines, and fills or
 * empties the record of a certificate. Loading raw data leaves the decoded fields as they were, so
 * they have to be set separately.
 */
#include "engine/certinfo.h"

#include "common/text.h"

namespace quillor {

std::string ListToText(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& line : lines) {
        text += line;
        text += "\r\n";
    }
    return text;
}

// Empty lines inside the text are kept, but a final line break adds none: "a\r\n\nb" gives "a", ""
// and "b", while "a\r\n" gives just "a".
std::vector<std::string> TextToList(std::string_view text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '\r' || text[i] == '\n') {
            lines.emplace_back(text.substr(start, i - start));
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
            start = ++i;
        } else {
            ++i;
        }
    }
    if (start < text.size()) {
        lines.emplace_back(text.substr(start));
    }
    return lines;
}

std::string ListValueByName(const std::vector<std::string>& lines, std::string_view name)
{
    for (const auto& line : lines) {
        const auto eq = line.find('=');
        if (eq != std::string::npos
            && EqualsIgnoreCase(std::string_view(line).substr(0, eq), name)) {
            // Only the first '=' separates, so "CN=a=b" gives "a=b".
            return line.substr(eq + 1);
        }
    }
    // An empty result means either no such name or an empty value.
    return {};
}

TCertInfo::TCertInfo()
{
    // Inside a constructor the virtual call runs this class's own version.
    Clear();
}

TCertInfo::~TCertInfo() = default;

void TCertInfo::LoadCertFromStream(std::string_view stream)
{
    FCertRawData.assign(stream);
}

void TCertInfo::Clear()
{
    FCertRawData.clear();
    FSubjectOID.clear();
    FSubjectX500.clear();
    FIssuerOID.clear();
    FIssuerX500.clear();
    FExtensionsOID.clear();
    FCertName.clear();
    FSerialNumber.clear();
    FPublicKey.clear();
    FPublicKeySHA1.clear();
    FPublicKeyLength = 0;
    FValidFrom = 0;
    FValidTo = 0;
}

void TCertInfo::GetCertificateRawDataFromCertContext(const void* sourceBuffer, std::uint32_t size)
{
    if (sourceBuffer != nullptr && size != 0) {
        FCertRawData.assign(static_cast<const char*>(sourceBuffer), size);
    }
}

} // namespace quillor
