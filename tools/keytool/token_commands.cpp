/*
 * Lists PKCS #11 modules with their tokens and keys, and writes a key with its certificate onto
 * the token that bears a given label. Both commands walk the configured modules, load each through
 * a local module set and ask it for its tokens. The listing reports an unusable module and goes
 * on; the import skips it and throws std::runtime_error when no token fits or the write fails.
 */
#include "token_commands.h"

#include "cert_name.h"
#include "engine/cryptoerror.h"
#include "platform/keycontainer.h"
#include "platform/lasterror.h"
#include "token/token_error.h"
#include "token/token_import.h"
#include "token/token_modules.h"
#include "token/token_session.h"

#include <iostream>
#include <stdexcept>

namespace quillor::keytool {

namespace {

// Both halves are read from last-error state, not passed in, so call it before another platform or
// token call can replace them.
std::string FailureText()
{
    return CryptoErrorText(platform::LastErrorCode()) + " (" + token::LastTokenReason() + ")";
}

} // namespace

int ListTokens()
{
    token::TModuleSet loaded;
    const auto modules = token::TokenModules();
    if (modules.empty()) {
        std::cout << "No PKCS #11 module: register one with p11-kit or name it with Module= in "
                  << platform::ProvidersFile().string() << "\n";
    }
    for (const auto& module : modules) {
        std::cout << "Module \"" << module.Name << "\" (type " << module.Type << ", "
                  << module.Path.string() << ", "
                  << (module.FromP11Kit ? "registered with p11-kit" : "from the providers file")
                  << "):\n";
        auto* handle = loaded.Get(module.Path);
        std::vector<token::TTokenInfo> tokens;
        if (handle == nullptr || !token::ListTokens(*handle, tokens)) {
            std::cout << "  not usable: " << FailureText() << "\n";
            continue;
        }
        if (tokens.empty()) {
            std::cout << "  no token present\n";
        }
        for (const auto& token : tokens) {
            std::cout << "  Token \"" << token.Label << "\" (" << token.Manufacturer << " "
                      << token.Model << ", serial " << token.Serial << ", "
                      << (token.NeedsLogin ? "PIN needed" : "no PIN") << ")\n";
            // The module name stands in the provider's place and token label, backslash and key
            // name in the container's; ImportToToken prints the same form.
            for (const auto& key : token.Keys) {
                std::cout << "    "
                          << platform::MakeFqcn(module.Name, token.Label + "\\" + key.Name)
                          << " (CKA_ID " << key.IdHex << ")\n      "
                          << CertificateDisplayName(key.CertificateDer) << "\n";
            }
        }
    }
    return 0;
}

// The first token with the label wins, in module order, and a failed write throws without a try at
// another. readPin runs only once that token is found, so a missing token causes no PIN prompt.
void ImportToToken(EVP_PKEY* key, X509* cert, const std::string& name, const std::string& token,
    const std::optional<std::string>& module, const std::function<std::string()>& readPin)
{
    token::TModuleSet loaded;
    std::vector<std::string> seen;
    for (const auto& candidate : token::TokenModules()) {
        // An exact match, unlike the case-blind provider names of ChooseProvider.
        if (module && candidate.Name != *module) {
            continue;
        }
        auto* handle = loaded.Get(candidate.Path);
        std::vector<token::TTokenInfo> tokens;
        if (handle == nullptr || !token::ListTokens(*handle, tokens)) {
            continue;
        }
        for (const auto& present : tokens) {
            seen.push_back("\"" + present.Label + "\" of \"" + candidate.Name + "\"");
            if (present.Label != token) {
                continue;
            }
            const auto pin = readPin();
            std::string idHex;
            if (!token::ImportToToken(*handle, token, pin, key, cert, name, idHex)) {
                throw std::runtime_error(
                    "the key cannot be written onto \"" + token + "\": " + FailureText());
            }
            std::cout << "Imported into " << platform::MakeFqcn(candidate.Name, token + "\\" + name)
                      << " (CKA_ID " << idHex << ")\n";
            return;
        }
    }
    std::string known;
    for (const auto& text : seen) {
        known += "\n  " + text;
    }
    // seen covers only usable modules that passed the filter, so with --module the message lists
    // that module's tokens alone.
    throw std::runtime_error("no token \"" + token + "\" is present"
        + (seen.empty() ? std::string(" (no token at all)") : "; present tokens:" + known));
}

} // namespace quillor::keytool
