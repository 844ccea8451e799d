#pragma once
// Splits one fuzz input into fields: the bytes up to each 0xFF byte form one field; missing
// fields are empty. Lets one input drive several parameters of a call.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quillor::fuzz {

inline std::vector<std::string> SplitFields(
    const std::uint8_t* data, std::size_t size, std::size_t count)
{
    std::vector<std::string> fields(count);
    std::size_t field = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0xFF && field + 1 < count) {
            ++field;
            continue;
        }
        fields[field] += static_cast<char>(data[i]);
    }
    return fields;
}

} // namespace quillor::fuzz
