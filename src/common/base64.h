#pragma once
// Base64 (RFC 4648 alphabet, "=" padding, no line breaks) and the stream helpers of the command
// server. Byte buffers ("streams") are std::string.

#include <optional>
#include <string>
#include <string_view>

namespace quillor {

std::string Base64Encode(std::string_view bytes);
// Strict decoding; white space (CR, LF, blank, tab) between groups is skipped as MIME decoders do.
std::optional<std::string> Base64Decode(std::string_view text);
// The same into bytes (replacing what it held, reusing its room); false, with bytes empty, when the
// text is not Base64.
bool Base64DecodeTo(std::string_view text, std::string& bytes);
// Whether Base64Decode accepts the text (checked without making the bytes).
bool IsBase64(std::string_view text);
// Whether the text is exactly what Base64Encode makes of its bytes: no white space, whole groups,
// zero bits behind the last byte. Such a text can be passed on instead of being decoded and
// encoded again.
bool IsCanonicalBase64(std::string_view text);

// Encodes the whole stream; true on success, false (with an empty text) otherwise.
bool StreamToBase64(std::string_view stream, std::string& text);
// Decodes the text and appends the bytes to the stream; false if the text is not Base64.
bool Base64ToStream(std::string_view text, std::string& stream);
// The text's UTF-16LE code units, no terminator, no byte-order mark.
std::string StringToStream(std::string_view utf8);

} // namespace quillor
