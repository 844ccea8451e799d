#pragma once
// The JSON text of an answer: compact, members in the order added, strings with the escapes
// \" \\ \/ \b \t \n \f \r, other control characters as \uXXXX, everything else as it is.

#include <nlohmann/json.hpp>
#include <string>

namespace quillor {

std::string JsonText(const nlohmann::ordered_json& value);

} // namespace quillor
