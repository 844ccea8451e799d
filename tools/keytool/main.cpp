// quillor-keys: puts keys where the agent looks for them. Imports a PKCS #12 file into a key
// container of an installed provider (and its certificate into the container, the personal store,
// or both), lists providers, containers and store certificates, and removes containers; makes the
// browsers trust the agent's loopback CA.
#include "common/c_handle.h"
#include "common/files.h"
#include "common/program_arguments.h"
#include "common/text.h"
#include "common/version.h"
#include "engine/simplesignverify.h"
#include "platform/certstore.h"
#include "platform/cmsverify.h"
#include "platform/keycontainer.h"
#include "platform/lasterror.h"
#include "platform/providers.h"
#ifdef QUILLOR_PKCS11_TOKENS
#include "token_commands.h"
#endif
#include "cert_name.h"
#include "console.h"
#include "trust_commands.h"

#include <algorithm>
#include <iostream>
#include <iterator>
#include <memory>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace quillor;

// Goes to standard output for --help or a missing command; otherwise it travels in an EFailure, so
// main prints it to standard error and returns 2.
constexpr const char* kUsage = R"(Usage:
  quillor-keys providers
      List the installed providers (type and name).
  quillor-keys list
      List the key containers of every provider and the certificates of the personal store.
  quillor-keys import FILE.p12 CONTAINER [--provider NAME] [--cert container|store|both]
                      [--p12-pass-env VAR] [--container-pass-env VAR]
      Import the key and certificate of a PKCS #12 file into a new container. The certificate goes
      into the container (default), into the personal store instead, or into both. Passwords are
      read from the named environment variables, or asked for on the terminal; an empty container
      password stores the key unencrypted.
  quillor-keys import FILE.p12 NAME --token LABEL [--module NAME] [--p12-pass-env VAR]
                      [--pin-env VAR]
      Write the key and certificate of a PKCS #12 file onto the token with that label (of the
      named PKCS #11 module, else of the first that has it) as one key labelled NAME. The
      token's PIN is read from the named environment variable, or asked for on the terminal.
  quillor-keys tokens
      List the PKCS #11 modules (registered with p11-kit, or named by a Module= line of the
      providers file), their present tokens and the keys on them, named as the agent names them.
  quillor-keys remove CONTAINER [--provider NAME]
      Remove a key container (and the store certificates that point to it).
  quillor-keys verify DATA SIGNATURE [--crl-dir DIR] [--machine] [--provider-type N]
                      [--avest-library PATH] [--cryptoservice HOST:PORT]
      Check a detached signature over the bytes of DATA (the 8-bit text that was signed). The
      SIGNATURE file holds DER or Base64, optionally with the agent's "<type>!!!" prefix, which
      then chooses the way (99999: CryptoService, 420-424: the Avest library). The signer's
      chain is built with the current user's trusted roots, or only the system's with
      --machine; revocation is checked with the cached lists, or with the revocation list files
      found in DIR. Exit status 0: valid; 1: not valid or not checked.
      The current user's trusted roots are the certificate files in <data>/store/ROOT,
      intermediate certificates those in <data>/store/CA, cached revocation lists the files in
      <data>/store/CRL (DER or PEM).
  quillor-keys trust [--tls-dir DIR]
      Make the browsers trust the agent's HTTPS port: add the agent's CA (hostcertinter.cer in
      <data>, made together with the loopback certificate when <data> has no TLS files yet) to
      the NSS databases of Chromium and Chrome (~/.pki/nssdb, created when missing) and of every
      Firefox profile (~/.mozilla/firefox and the snap and flatpak profile folders), and say what
      changed. Only a CA limited to 127.0.0.1 and localhost is trusted. --tls-dir names the
      folder of the TLS files instead (an agent that keeps them beside itself). Needs certutil
      (Debian package libnss3-tools).
  quillor-keys untrust
      Remove the agent's CA, and any earlier one, from those databases again.
  quillor-keys --version
      Print the version.

The providers are read from <data>/providers.ini (default: one software provider); <data> is
$XDG_DATA_HOME/Zarvel/Quillor. QUILLOR_PROVIDERS_FILE names another providers file.
)";

// Ends a command from any depth: main prints Message to standard error and returns Code, 1 for a
// failed operation and 2 for a wrong call. It does not derive from std::exception, so a handler
// for that type lets it pass.
struct EFailure {
    std::string Message;
    int Code = 1;
};

std::string ReadFileOrFail(const std::string& path)
{
    auto bytes = ReadWholeFile(PathFromUtf8(path));
    if (!bytes) {
        throw EFailure {"cannot read " + path};
    }
    return std::move(*bytes);
}

// A named variable replaces the prompt altogether: when it is not set, the command ends with
// status 2 instead of asking. A variable set to nothing yields an empty password.
std::string ReadPassword(const std::string& prompt, const std::optional<std::string>& envName)
{
    if (envName) {
        auto value = keytool::EnvironmentValue(*envName);
        if (!value) {
            throw EFailure {"environment variable " + *envName + " is not set", 2};
        }
        return std::move(*value);
    }
    return keytool::ReadSecretLine(prompt);
}

// Without a name the first installed provider is taken, so the order of InstalledProviders
// matters. A given name is compared without regard to case, and an unknown one fails with the list
// of known providers. The result is a copy, since the list is local.
platform::TProviderInfo ChooseProvider(const std::optional<std::string>& name)
{
    const auto providers = platform::InstalledProviders();
    if (providers.empty()) {
        throw EFailure {
            "no provider is installed (see " + platform::ProvidersFile().string() + ")"};
    }
    if (!name) {
        return providers.front();
    }
    for (const auto& provider : providers) {
        if (EqualsIgnoreCase(provider.name, *name)) {
            return provider;
        }
    }
    std::string known;
    for (const auto& provider : providers) {
        known += "\n  " + std::to_string(provider.Type) + "\t" + provider.name;
    }
    throw EFailure {"unknown provider \"" + *name + "\"; installed providers:" + known};
}

int ListProviders()
{
    for (const auto& provider : platform::InstalledProviders()) {
        std::cout << provider.Type << "\t" << provider.name << "\t" << provider.Folder.string()
                  << "\n";
    }
    return 0;
}

int ListAll()
{
    for (const auto& provider : platform::InstalledProviders()) {
        std::cout << "Provider " << provider.Type << " \"" << provider.name << "\":\n";
        for (const auto& name : platform::ContainerNames(provider)) {
            // CRYPT_SILENT asks for no user interface while the container is opened. A container
            // that cannot be opened is still listed, with the same text as one without a
            // certificate.
            auto context = platform::TCryptContext::Acquire(
                name, provider.name, provider.Type, platform::CRYPT_SILENT);
            std::string der;
            std::string certText = "no certificate in the container";
            if (context && context->KeyCertificate(platform::AT_SIGNATURE, der)) {
                certText = keytool::CertificateDisplayName(der);
            }
            std::cout << "  " << platform::MakeFqcn(provider.name, name) << "\n    " << certText
                      << "\n";
        }
    }
    auto store = platform::TCertStore::OpenSystemStore("MY");
    if (!store) {
        throw EFailure {"the personal store cannot be opened"};
    }
    std::cout << "Personal store (" << store->Folder().string() << "):\n";
    for (const auto& id : store->Certificates()) {
        std::string der;
        store->certificate(id, der);
        platform::TKeyProvInfo info;
        std::cout << "  " << id << "\n    " << keytool::CertificateDisplayName(der) << "\n    key: "
                  << (store->KeyProvInfo(id, info) ? info.ContainerName + " (type "
                                 + std::to_string(info.ProviderType) + ")"
                                                   : std::string("none"))
                  << "\n";
    }
    return 0;
}

// Works in stages, with the checks ahead of the first write: arguments, the PKCS #12 file and its
// password, the key against its certificate, then either the token or a provider's container. An
// early failure therefore leaves token, store and containers as they were.
int Import(const std::vector<std::string>& args)
{
    std::vector<std::string> positional;
    std::optional<std::string> providerName;
    std::optional<std::string> p12PassEnv;
    std::optional<std::string> containerPassEnv;
    std::optional<std::string> tokenLabel;
    std::optional<std::string> moduleName;
    std::optional<std::string> pinEnv;
    std::string certPlace = "container";
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto& arg = args[i];
        // Takes the next argument and moves i onto it, so the loop does not read it again as an
        // option. For FILE NAME --cert both, i is 2 at --cert; the call returns args[3] and the
        // loop goes on at 4. The value is not inspected, so one that begins with -- is accepted
        // too.
        const auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) {
                throw EFailure {arg + " needs a value", 2};
            }
            return args[++i];
        };
        if (arg == "--provider") {
            providerName = value();
        } else if (arg == "--cert") {
            certPlace = value();
        } else if (arg == "--p12-pass-env") {
            p12PassEnv = value();
        } else if (arg == "--container-pass-env") {
            containerPassEnv = value();
        } else if (arg == "--token") {
            tokenLabel = value();
        } else if (arg == "--module") {
            moduleName = value();
        } else if (arg == "--pin-env") {
            pinEnv = value();
        } else if (arg.rfind("--", 0) == 0) {
            throw EFailure {"unknown option " + arg, 2};
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 2
        || (certPlace != "container" && certPlace != "store" && certPlace != "both")) {
        throw EFailure {kUsage, 2};
    }
    const auto& file = positional[0];
    const auto& containerName = positional[1];
    // The same name becomes the key's label with --token, so this rule holds there too. It is
    // checked before the file is read and a password asked for.
    if (!platform::IsValidObjectName(containerName)) {
        throw EFailure {
            "\"" + containerName + "\" cannot be a container name (no slashes, not empty)"};
    }

    const std::string bytes = ReadFileOrFail(file);
    // d2i_PKCS12 moves the pointer it is given past what it has read, so it gets a separate one.
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    platform::TOsslPtr<PKCS12, PKCS12_free> p12(
        d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size())));
    if (!p12) {
        throw EFailure {file + " is not a PKCS #12 file"};
    }
    const auto p12Password = ReadPassword("PKCS #12 password: ", p12PassEnv);
    EVP_PKEY* rawKey = nullptr;
    X509* rawCert = nullptr;
    STACK_OF(X509)* chain = nullptr;
    // The MAC depends on the password, so a wrong one shows here before anything is decrypted.
    // PKCS12_parse runs only when the MAC matches, and a failure of either gives the same message.
    if (PKCS12_verify_mac(p12.get(), p12Password.c_str(), static_cast<int>(p12Password.size())) != 1
        || PKCS12_parse(p12.get(), p12Password.c_str(), &rawKey, &rawCert, &chain) != 1) {
        ERR_clear_error();
        throw EFailure {"wrong PKCS #12 password for " + file};
    }
    // Owners take the raw pointers before a check can throw. Further certificates in the file are
    // dropped, as only the key's own is imported; sk_X509_pop_free accepts a null chain.
    platform::TEvpPkeyPtr key(rawKey);
    platform::TX509Ptr cert(rawCert);
    sk_X509_pop_free(chain, X509_free);
    // Parsing also succeeds for a file that lacks a key or a certificate, and leaves that pointer
    // null.
    if (!key || !cert) {
        throw EFailure {file + " holds no key with its certificate"};
    }
    // Compares the public halves; with a mismatched pair the certificate could not confirm the
    // key's signatures.
    if (X509_check_private_key(cert.get(), key.get()) != 1) {
        ERR_clear_error();
        throw EFailure {"the certificate in " + file + " does not belong to its key"};
    }
    if (tokenLabel) {
#ifndef QUILLOR_PKCS11_TOKENS
        throw EFailure {"this build has no PKCS #11 tokens"};
#else
        // ImportToToken reports its own failures as std::runtime_error, turned here into status 1.
        // The PIN callback throws EFailure when its variable is not set; that is no runtime_error,
        // so it passes this handler and keeps status 2.
        try {
            keytool::ImportToToken(key.get(), cert.get(), containerName, *tokenLabel, moduleName,
                [&] { return ReadPassword("PIN of \"" + *tokenLabel + "\": ", pinEnv); });
        } catch (const std::runtime_error& e) {
            throw EFailure {e.what()};
        }
        return 0;
#endif
    }
    // The provider is settled before the container password is asked for, so an unknown name fails
    // without that prompt.
    const auto provider = ChooseProvider(providerName);
    const auto containerPassword
        = ReadPassword("Container password (empty: none): ", containerPassEnv);
    const auto der = platform::X509ToDer(cert.get());
    const bool inContainer = certPlace != "store";
    const auto fqcn = platform::MakeFqcn(provider.name, containerName);
    const auto taken = [&] {
        return "a container named \"" + containerName + "\" already exists in \"" + provider.name
            + "\"";
    };
    const auto names = platform::ContainerNames(provider);
    // An exact, case-sensitive match, made before the store is touched. A container created by
    // another process after this look is caught by NTE_EXISTS further down.
    if (std::find(names.begin(), names.end(), containerName) != names.end()) {
        throw EFailure {taken()};
    }
    // The store's certificate is written before the container appears: an import that ends
    // half-way leaves at most a store certificate whose key does not exist (listed by no one,
    // replaced by the next import), never a container that blocks its name.
    std::unique_ptr<platform::TCertStore> store;
    std::string storeId;
    // Becomes true when Add returns an id that was listed before the call; the clean-up after a
    // failed CreateContainer then leaves that certificate alone.
    bool storeHadIt = false;
    if (certPlace != "container") {
        store = platform::TCertStore::OpenSystemStore("MY");
        const auto before = store ? store->Certificates() : std::vector<std::string>();
        // Links the certificate to its future key. The container name is the full one from
        // MakeFqcn, the form Remove compares with to find this entry again.
        platform::TKeyProvInfo info {fqcn, provider.name, provider.Type, 0, platform::AT_SIGNATURE};
        // An empty id from Add means failure. The null test comes first, so Add is not called
        // without a store.
        if (!store || (storeId = store->Add(der, &info)).empty()) {
            throw EFailure {"the certificate cannot be written to the personal store"};
        }
        storeHadIt = std::find(before.begin(), before.end(), storeId) != before.end();
    }
    // With --cert store the last argument is nullopt, and the container is created from the key
    // alone.
    if (!platform::CreateContainer(provider, containerName, key.get(),
            Utf8ToAnsi(containerPassword),
            inContainer ? std::optional<std::string>(der) : std::nullopt)) {
        // Read before store->Remove, which may set a last error of its own.
        const bool exists = platform::LastErrorCode() == platform::NTE_EXISTS;
        if (store && !storeHadIt) {
            store->Remove(storeId);
        }
        if (exists) {
            throw EFailure {taken()};
        }
        throw EFailure {"the container cannot be created in " + provider.Folder.string()};
    }
    std::cout << "Imported into " << fqcn << " (certificate: " << certPlace << ")\n  "
              << keytool::CertificateDisplayName(der) << "\n";
    return 0;
}

// Deletes the container first and touches the store only when that worked, so a wrong name leaves
// the certificates in place.
int Remove(const std::vector<std::string>& args)
{
    std::optional<std::string> providerName;
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--provider" && i + 1 < args.size()) {
            providerName = args[++i];
        } else {
            positional.push_back(args[i]);
        }
    }
    if (positional.size() != 1) {
        throw EFailure {kUsage, 2};
    }
    const auto provider = ChooseProvider(providerName);
    if (!platform::DeleteContainer(provider, positional[0])) {
        throw EFailure {"no container \"" + positional[0] + "\" in \"" + provider.name + "\""};
    }
    const auto fqcn = platform::MakeFqcn(provider.name, positional[0]);
    if (auto store = platform::TCertStore::OpenSystemStore("MY")) {
        for (const auto& id : store->Certificates()) {
            platform::TKeyProvInfo info;
            // Full container name and provider type both have to match, so certificates linked to
            // other containers stay. One without a key link is passed over, as KeyProvInfo returns
            // false.
            if (store->KeyProvInfo(id, info) && EqualsIgnoreCase(info.ContainerName, fqcn)
                && info.ProviderType == provider.Type) {
                store->Remove(id);
            }
        }
    }
    std::cout << "Removed " << fqcn << "\n";
    return 0;
}

// Brings the engine's status texts to plain line feeds and trims these at both ends. A text of
// line breaks alone comes out empty, which lets Verify leave it out.
std::string WithLineFeeds(std::string text)
{
    // Erasing one character drops the \r and leaves pos on the \n; the step past it starts the
    // next search behind. In "a\r\nb" pos is 1, the text becomes "a\nb" and the search goes on at
    // 2.
    for (std::size_t pos = 0; (pos = text.find("\r\n", pos)) != std::string::npos;) {
        text.erase(pos, 1);
        ++pos;
    }
    while (!text.empty() && (text.front() == '\n')) {
        text.erase(0, 1);
    }
    while (!text.empty() && (text.back() == '\n')) {
        text.pop_back();
    }
    return text;
}

// Fills the engine from the options, brings the signature into the form the provider type calls
// for, and lets the engine judge it. The type is settled in this order: --provider-type, the
// prefix in the signature file, the first installed provider, the built-in default.
int Verify(const std::vector<std::string>& args)
{
    std::vector<std::string> files;
    std::optional<std::string> crlDir;
    std::optional<std::uint32_t> providerType;
    bool machine = false;
    TSimpleSignVerify engine;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto& arg = args[i];
        // An option that lacks its value fails its own branch and falls through to the "unknown or
        // incomplete option" failure.
        const bool hasValue = i + 1 < args.size();
        if (arg == "--crl-dir" && hasValue) {
            crlDir = args[++i];
        } else if (arg == "--machine") {
            machine = true;
        } else if (arg == "--provider-type" && hasValue) {
            try {
                providerType = static_cast<std::uint32_t>(std::stoul(args[++i]));
            } catch (const std::exception&) {
                throw EFailure {"--provider-type needs a number", 2};
            }
        } else if (arg == "--avest-library" && hasValue) {
            engine.AvestLibraryName = args[++i];
        } else if (arg == "--cryptoservice" && hasValue) {
            const auto& value = args[++i];
            // The last colon splits host from port: in host:8080 it is at 4, which gives "host"
            // and 8080. Without a colon, substr(0, npos) is the whole value and CryptoPort keeps
            // its setting.
            const auto colon = value.rfind(':');
            try {
                engine.CryptoServer = value.substr(0, colon);
                if (colon != std::string::npos) {
                    engine.CryptoPort = std::stoi(value.substr(colon + 1));
                }
            } catch (const std::exception&) {
                throw EFailure {"--cryptoservice needs HOST:PORT", 2};
            }
        } else if (arg.rfind("--", 0) == 0) {
            throw EFailure {"unknown or incomplete option " + arg + "\n" + kUsage, 2};
        } else {
            files.push_back(arg);
        }
    }
    if (files.size() != 2) {
        throw EFailure {kUsage, 2};
    }
    const auto data = ReadFileOrFail(files[0]);
    std::string signature = ReadFileOrFail(files[1]);

    // The agent hands out "<provider type>!!!<Base64>".
    if (const auto mark = signature.find("!!!"); mark != std::string::npos && mark > 0 && mark <= 10
        && signature.find_first_not_of("0123456789") == mark) {
        // For 420!!!AbC= the mark is at 3, where the digits end too, so the type is 420 and 3 + 3
        // characters are cut off below. One to ten digits are accepted. In a DER signature a byte
        // that is no digit comes before any chance !!!, so it is left whole. An explicit
        // --provider-type wins, but the prefix is still removed.
        if (!providerType) {
            providerType = static_cast<std::uint32_t>(std::stoul(signature.substr(0, mark)));
        }
        signature.erase(0, mark + 3);
    }
    if (!providerType) {
        const auto providers = platform::InstalledProviders();
        providerType = providers.empty() ? platform::kDefaultProviderType : providers[0].Type;
    }
    // CryptoService takes the Base64 text; every other way the DER bytes.
    if (*providerType != CRYPTOSERVICE_PROVIDER_TYPE
        && platform::MessageSignerCount(signature) < 0) {
        // A negative MessageSignerCount means the bytes do not read as a signed message, so DER is
        // kept as it is and the rest is decoded. For CryptoService this block is skipped and the
        // text goes on undecoded.
        std::string der;
        std::string text = signature;
        std::erase_if(text, [](char c) { return c == '\r' || c == '\n' || c == ' ' || c == '\t'; });
        if (!TSimpleSignVerify::DecodeMIME(text, der) || der.empty()) {
            throw EFailure {files[1] + " holds neither DER nor Base64"};
        }
        signature = std::move(der);
    }

    engine.ChainEngine = machine ? ceLocalMachine : ceCurrentUser;
    if (crlDir) {
        engine.SiteCRL = scFile;
        engine.DirectoryCRL = *crlDir;
    }
    TEDInfo info;
    TCertInfo certificate;
    // The outcome comes back through info and certificate; the report below and the exit status
    // are drawn from these.
    engine.Verify(data, signature, info, certificate, static_cast<std::int32_t>(*providerType), 0);

    std::cout << "Result: " << (info.Valid ? "valid" : "NOT valid") << "\n";
    std::cout << "Signature: " << (info.SignValid ? "matches the data" : "does not match") << "\n";
    std::cout << "Certificate: " << (info.CertValid ? "valid" : "not valid") << "\n";
    std::cout << "Signer: " << certificate.CertName() << "\n";
    if (certificate.SigningTime() != 0) {
        std::cout << "Signing time: "
                  << FormatDateTime("dd.mm.yyyy hh:nn:ss", certificate.SigningTime()) << "\n";
    }
    if (const auto text = WithLineFeeds(info.CertTrustStatusErrorDescription); !text.empty()) {
        std::cout << text << "\n";
    }
    if (const auto text = WithLineFeeds(info.CertTrustStatusInfoDescription); !text.empty()) {
        std::cout << text << "\n";
    }
    // The overall verdict alone sets the exit status; the lines on signature and certificate only
    // explain it.
    return info.Valid ? 0 : 1;
}

} // namespace

// Sets up OpenSSL and the providers file, then passes the arguments after the command word to one
// command, whose return value is the exit status. The legacy provider is held until main returns,
// so it is still loaded when Import parses its file.
int main(int argc, char** argv)
{
    // Older PKCS #12 files use algorithms that OpenSSL keeps in its legacy provider.
    const TCHandle<OSSL_PROVIDER, OSSL_PROVIDER_unload> legacy(
        OSSL_PROVIDER_try_load(nullptr, "legacy", 1));
    // Has to happen before a command asks for the installed providers. An empty variable counts as
    // not set.
    if (const auto providers = keytool::EnvironmentValue("QUILLOR_PROVIDERS_FILE");
        providers && !providers->empty()) {
        platform::SetProvidersFile(PathFromUtf8(*providers));
    }
    TProgramArguments programArguments(argc, argv);
    const std::vector<std::string> args(
        programArguments.Values() + 1, programArguments.Values() + programArguments.Count());
    try {
        // A call without a command prints the same help but returns 2, so a script can tell it
        // from --help.
        if (args.empty() || args[0] == "--help" || args[0] == "-h") {
            std::cout << kUsage;
            return args.empty() ? 2 : 0;
        }
        if (args[0] == "--version") {
            std::cout << "quillor-keys " << FileVersion() << "\n";
            return 0;
        }
        const std::vector<std::string> rest(args.begin() + 1, args.end());
        if (args[0] == "providers") {
            return ListProviders();
        }
        if (args[0] == "list") {
            return ListAll();
        }
#ifdef QUILLOR_PKCS11_TOKENS
        if (args[0] == "tokens") {
            return keytool::ListTokens();
        }
#endif
        if (args[0] == "import") {
            return Import(rest);
        }
        if (args[0] == "remove") {
            return Remove(rest);
        }
        if (args[0] == "verify") {
            return Verify(rest);
        }
        if (args[0] == "trust" || args[0] == "untrust") {
            try {
                // An std::invalid_argument from these two is treated as a wrong call, status 2;
                // without this handler it would reach the one for std::exception below and end in
                // 1.
                return args[0] == "trust" ? keytool::Trust(rest) : keytool::Untrust(rest);
            } catch (const std::invalid_argument& e) {
                throw EFailure {e.what(), 2};
            }
        }
        throw EFailure {"unknown command " + args[0] + "\n" + kUsage, 2};
    } catch (const EFailure& failure) {
        std::cerr << "quillor-keys: " << failure.Message << "\n";
        return failure.Code;
    } catch (const std::exception& e) {
        std::cerr << "quillor-keys: " << e.what() << "\n";
        return 1;
    }
}
