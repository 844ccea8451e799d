// The parameter text: splitting on the separator, name lookup, and the value conversions the
// handler applies (UTF-8 check, 8-bit code page, TIMESTAMP, lower-casing of messages). The scan of
// an arriving body is the one splitter; it is checked against the rule written out plainly here,
// read whole and in pieces, and its digest against the value the lookup takes.

#include "app/param_scan.h"
#include "app/params.h"
#include "common/datetime.h"
#include "common/text.h"

#include <cstdint>
#include <openssl/evp.h>

namespace {

// The splitting rule as the envelope states it: while text remains, cut at the next separator, or
// take the rest as the last line.
std::vector<std::string_view> SplitByTheRule(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto at = text.find(quillor::kParamSeparator);
        if (at == std::string_view::npos) {
            lines.push_back(text);
            break;
        }
        lines.push_back(text.substr(0, at));
        text.remove_prefix(at + quillor::kParamSeparator.size());
    }
    return lines;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace quillor;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> lines;
    SplitParams(text, lines);
    std::size_t total = 0;
    for (const auto& line : lines) {
        total += line.size();
    }
    // Every byte is either in a line or part of a separator.
    if (total > text.size()) {
        __builtin_trap();
    }
    // Read as a body arrives, in pieces whose ends the bytes themselves pick, the text must give
    // what reading it whole gives.
    TParamScan scan("STRING");
    for (std::size_t at = 0; at < size; at += 1 + data[at] % 13) {
        scan.Read(std::string_view(text).substr(0, at), false);
    }
    scan.Read(text, true);
    std::vector<std::string_view> views;
    std::vector<std::string_view> scanned;
    SplitParams(text, views);
    scan.Lines(text, scanned);
    std::vector<std::string_view> named;
    for (const auto line : views) {
        if (line.find('=') != std::string_view::npos) {
            named.push_back(line);
        }
    }
    if (scanned != named || scan.LineCount() != views.size() || views != SplitByTheRule(text)
        || scan.Ascii() != IsAscii(text)) {
        __builtin_trap();
    }
    const auto value = FindParamValue(views, "STRING");
    const auto& digest = scan.ValueDigest();
    if (value.has_value() != digest.has_value()) {
        __builtin_trap();
    }
    if (value) {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int mdSize = 0;
        EVP_Digest(value->data(), value->size(), md, &mdSize, EVP_sha256(), nullptr);
        if (digest->Offset != static_cast<std::size_t>(value->data() - text.data())
            || digest->Size != value->size() || digest->Ascii != IsAscii(*value)
            || digest->Sha256 != std::string_view(reinterpret_cast<const char*>(md), mdSize)) {
            __builtin_trap();
        }
    }

    for (const char* name : {"IDCERT", "PASSWORD", "STRING", "TIMESTAMP", "ATTRCERTIFICATE"}) {
        const std::string value = ParamValue(lines, name);
        if (IsValidUtf8(value)) {
            const std::string ansi = Utf8ToAnsi(value);
            AnsiToUtf8(ansi);
            ToLowerUtf8(value);
            ToUpperUtf8(value);
        }
        if (const auto number = ParseFloat(value, ',')) {
            (void)*number;
        } else {
            InvalidFloatMessage(SanitizeUtf8(value));
        }
    }
    return 0;
}
