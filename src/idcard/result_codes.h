#pragma once
// Result codes of the card-reader service and their Russian messages.

#include <array>
#include <cstddef>
#include <span>
#include <string>

namespace quillor {

// The service's code for a finished signature (hexadecimal 9000).
inline constexpr int kIdCardSuccess = 36864;
// The code taken when the answer carries no usable "error" member.
inline constexpr int kIdCardNoResultCode = -99;

struct TIdCardCodeRange {
    int First; // inclusive
    int Last; // inclusive
};

// One row of the table: up to three codes or ranges of codes sharing one message.
struct TIdCardResultRow {
    std::array<TIdCardCodeRange, 3> Ranges;
    std::size_t Count;
    const char* message;

    constexpr bool Holds(int aCode) const
    {
        for (std::size_t i = 0; i < Count; ++i) {
            if (aCode >= Ranges[i].First && aCode <= Ranges[i].Last) {
                return true;
            }
        }
        return false;
    }
};

// The rows in table order.
std::span<const TIdCardResultRow> IdCardResultTable();

// The message for a failure code; codes outside the table give "Неизвестная ошибка, код <code>".
std::string IdCardResultMessage(int aCode);

} // namespace quillor
