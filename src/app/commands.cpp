#include "app/commands.h"

#include "common/text.h"

#include <array>

namespace quillor {

namespace {

constexpr std::array<TCommandInfo, 10> kCommands = {{
    {"GETCERTS", ccCertificateList},
    {"SIGNSTRING", ccCertificate, "STRING"},
    {"SIGNSTRINGARRAY", ccCertificate},
    {"SIGNFILEARRAY", ccCertificate},
    {"SIGNSTRINGIDCARD", ccIdCard},
    {"SIGNSTRINGARRAYIDCARD", ccIdCard},
    {"SIGNFILEARRAYIDCARD", ccIdCard},
    {"CHECKCRYPTOSERVICE", ccService},
    {"LOADATTRCERTIFICATE", ccCertificate},
    {"GENERATEKEYS", ccService},
}};

} // namespace

const TCommandInfo* FindCommand(std::string_view upperDocument)
{
    if (upperDocument.empty() || upperDocument.front() != '/') {
        return nullptr;
    }
    upperDocument.remove_prefix(1);
    for (const auto& command : kCommands) {
        if (command.Name == upperDocument) {
            return &command;
        }
    }
    return nullptr;
}

std::string_view DigestedParameterOf(std::string_view document)
{
    const TCommandInfo* command = FindCommand(ToUpperUtf8(SanitizeUtf8(document)));
    return command == nullptr ? std::string_view() : command->DigestedParameter;
}

} // namespace quillor
