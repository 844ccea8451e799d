// A stand-in for the Avest message library: the 20 entry points the agent binds, working over
// OpenSSL with a key, a certificate and attribute certificates kept in a folder.
//
// The entry points are declared here from Avest's call list, not taken from the agent's own
// declarations, so that a wrong signature, handle width or structure layout in the agent is not
// mirrored but refused: every call checks the numbers the call list fixes and answers
// "Invalid parameter" otherwise.
//
// The folder is named by the environment variable QUILLOR_AVEST_STUB_DIR:
//   key.pem     the signing key (PEM, unencrypted: the real library asks for its own password)
//   cert.pem    the signer's certificate (PEM)
//   attr/*.attr attribute certificates, one per file, as lines "identifier=value" in the 8-bit
//               code page the agent uses; read in file-name order
//   attr/imported-<n>.attr  what AvCmImport is given (the same line format), so that later
//               signatures carry it; n is one more than the highest number already there, so that
//               no import ever replaces an earlier one, also after a restart
// AvCmMsgSign adds every attribute certificate attached to the message to the signature as an
// unsigned attribute kAttachedAttrCertOid whose value (an OCTET STRING) holds its lines.
// QUILLOR_AVEST_STUB_INIT_FAIL=1 makes AvCmInit(1) fail; QUILLOR_AVEST_STUB_LOG names a file to
// which every call is appended as one line: its name and the arguments the call list fixes
// (numbers in hexadecimal where the call list gives them so, "-" for a null address).

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <string>
#include <unistd.h>
#include <variant>
#include <vector>

// The entry points have C linkage and default visibility, so they can be looked up by their plain
// names, even in a build that hides other symbols.
#define QUILLOR_AVCM_EXPORT extern "C" __attribute__((visibility("default")))

// Handles are 32-bit values; every entry point returns a 32-bit result code, 0 for success.
using AvCmHandle = std::uint32_t;
using AvCmResult = std::uint32_t;

// AvCmOpenCertEnum's selector: three words, 803, 0, and then 0 (signing) or the address of the
// message handle (verifying). An address takes a pointer-sized word on this platform.
struct AvCmCertSelector {
    // With 64-bit addresses the two words fill the first 8 bytes and the address follows at offset
    // 8, 16 bytes in all. A caller with another layout puts other values in these fields and is
    // refused by AvCmOpenCertEnum.
    std::uint32_t kind;
    std::uint32_t reserved;
    const AvCmHandle* message;
};

// AvCmVerifyCertStatus's pair: 1025 and the address of a word holding 1026.
struct AvCmStatusPair {
    // With 64-bit addresses 4 bytes of padding follow this word, so the address lies at offset 8.
    std::uint32_t param;
    const std::uint32_t* value;
};

namespace {

namespace fs = std::filesystem;

// Result codes of this library (0xE82A0100 + n).
constexpr AvCmResult kOk = 0;
constexpr AvCmResult kErrGeneral = 0xE82A0101;
// Also the answer for a handle that exists but names another kind of object, since Find checks the
// kind.
constexpr AvCmResult kErrBadHandle = 0xE82A0102;
constexpr AvCmResult kErrBadParam = 0xE82A0103;
constexpr AvCmResult kErrNoKey = 0xE82A0104;
constexpr AvCmResult kErrBufferTooSmall = 0xE82A0108;
constexpr AvCmResult kErrSign = 0xE82A0110;
constexpr AvCmResult kErrBadSignature = 0xE82A0130;
constexpr AvCmResult kErrNotInitialised = 0xE82A0140;
// AvCmEnumGet answers this once an enumeration is used up; kNothingToEnum comes from
// AvCmOpenCertEnum when there isn't a single item, and then no enumeration is opened.
constexpr AvCmResult kEnumEnd = 0xE82A0125;
constexpr AvCmResult kNothingToEnum = 0xE82A0126;

// A private object identifier (UUID arc) for the attribute certificates a signature carries.
constexpr const char* kAttachedAttrCertOid = "2.25.52706011203041106669687877133349396724";

const char* ErrorText(AvCmResult code)
{
    switch (code) {
    case kErrGeneral:
        return "General failure";
    case kErrBadHandle:
        return "Invalid handle";
    case kErrBadParam:
        return "Invalid parameter";
    case kErrNoKey:
        return "Personal key is not available";
    case kErrBufferTooSmall:
        return "Buffer is too small";
    case kErrSign:
        return "Signing failed";
    case kErrBadSignature:
        return "Signature is not valid";
    case kErrNotInitialised:
        return "Library is not initialised";
    case kEnumEnd:
        return "No more elements";
    case kNothingToEnum:
        return "Nothing to enumerate";
    default:
        return "Unknown error";
    }
}

// Both pointers stay empty in a session opened with flag 4. OpenSSL's own free functions are their
// deleters, so closing the session releases the key and the certificate.
struct TSession {
    std::shared_ptr<EVP_PKEY> Key;
    std::shared_ptr<X509> Cert;
};

// Pairs of identifier and value in the order of their lines. AvCmGetCertAttr addresses them by
// position, and an identifier may occur more than once.
struct TAttrCert {
    std::vector<std::pair<std::string, std::string>> Attributes;
};

// One type serves both directions. Signing is fixed when the message is opened, and the entry
// points for one direction refuse a message of the other as a bad handle. A message to sign goes
// through AvCmMsgSetAttribute, AvCmMsgSign and AvCmGetMsg; one to verify goes through
// AvCmSetMsgContent, AvCmGetMsgSign, AvCmFindCertBySign and AvCmMsgVerifySign.
struct TMessage {
    // Kept as a handle and looked up again when signing, so the session has to be open still at
    // that moment.
    AvCmHandle session = 0;
    bool Signing = true;
    std::string Data; // content to sign, or the signed message
    std::string Content; // detached content for verification
    std::vector<AvCmHandle> Attributes;
    std::vector<TAttrCert> Attached; // copies: the caller may close its handles before signing
    // Empty until AvCmMsgSign succeeds; AvCmGetMsg takes empty to mean that nothing was signed
    // yet.
    std::string Encoded; // the signed message
};

// A snapshot taken when the enumeration is opened: files imported later don't appear in it. Next
// is the position of the item to hand out next and equals the number of items at the end.
struct TEnumeration {
    std::vector<TAttrCert> Items;
    std::size_t Next = 0;
};

// Holds the message's handle, not its data. Once the message is closed, the lookup through this
// handle fails and the signature is refused as a bad handle.
struct Signature {
    AvCmHandle message = 0;
};

// Owns its own reference to the certificate, so it remains usable after the message it was taken
// from is closed.
struct TCertRef {
    std::shared_ptr<X509> Cert;
};

using TObject = std::variant<TSession, TAttrCert, TMessage, TEnumeration, Signature, TCertRef>;

// Guards the objects, the handle counter and the initialised flag. The entry points that use them
// hold it until they return, so a pointer from Find can't be invalidated by another thread's close
// in the meantime.
std::mutex g_mutex;
std::map<AvCmHandle, TObject> g_objects;
// Counted up before use, so the first handle is 0x1001. AvCmInit(2) doesn't reset it, so handles
// from before a restart of the library aren't handed out again right after it but are refused as
// unknown.
AvCmHandle g_nextHandle = 0x1000;
bool g_initialised = false;

// Opens, appends and closes the file for each line, so the lines written so far can be read while
// the process is still running. Without the variable, or with an empty one, nothing is logged.
void record(const std::string& line)
{
    const char* path = std::getenv("QUILLOR_AVEST_STUB_LOG");
    if (path != nullptr && *path != '\0') {
        std::ofstream(path, std::ios::app) << line << "\n";
    }
}

// Upper case without a prefix: the flags 0x2100000 appear in the log as "2100000". Eight digits
// and the terminator fit well within the 16 bytes.
std::string Hex(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%X", value);
    return text;
}

// Takes the object over and returns its new handle. The caller must hold g_mutex. Pointers
// obtained from Find before stay valid, because inserting into a std::map doesn't move its other
// elements.
AvCmHandle AddObject(TObject object)
{
    const AvCmHandle handle = ++g_nextHandle;
    g_objects.emplace(handle, std::move(object));
    return handle;
}

// Null both for an unknown handle and for an object of another kind. The caller must hold g_mutex,
// and the pointer is good until that object is erased.
template <typename T> T* Find(AvCmHandle handle)
{
    const auto it = g_objects.find(handle);
    return it == g_objects.end() ? nullptr : std::get_if<T>(&it->second);
}

fs::path Folder()
{
    const char* dir = std::getenv("QUILLOR_AVEST_STUB_DIR");
    return dir != nullptr ? fs::path(dir) : fs::path();
}

std::vector<TAttrCert> ReadAttrCerts()
{
    std::vector<fs::path> files;
    std::error_code ec;
    // A missing folder sets the error code and ends the loop at once, so the result is an empty
    // list and not an exception.
    for (fs::directory_iterator it(Folder() / "attr", ec), end; !ec && it != end;
         it.increment(ec)) {
        if (it->path().extension() == ".attr") {
            files.push_back(it->path());
        }
    }
    // The order in which a directory is listed is unspecified; sorting makes the sequence
    // repeatable and puts imports in the order of their numbers.
    std::sort(files.begin(), files.end());
    std::vector<TAttrCert> result;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        TAttrCert cert;
        std::string line;
        while (std::getline(in, line)) {
            // The file is read in binary mode, so a line ending of CR LF leaves the CR on the
            // line, where it would become part of the value.
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            // Splits at the first "=", so "id=a=b" gives the identifier "id" and the value "a=b".
            // Lines without "=" are skipped.
            const auto eq = line.find('=');
            if (eq != std::string::npos) {
                cert.Attributes.emplace_back(line.substr(0, eq), line.substr(eq + 1));
            }
        }
        // Added even if no line had a pair, so a file without attributes still counts as a
        // certificate with none.
        result.push_back(std::move(cert));
    }
    return result;
}

// The attribute certificates carried in a signed message (see AvCmMsgSign).
std::vector<TAttrCert> CarriedAttrCerts(const std::string& messageDer)
{
    std::vector<TAttrCert> result;
    // d2i moves the pointer it is given past what it has read, so it gets a copy and not the
    // address of the text itself.
    const auto* p = reinterpret_cast<const unsigned char*>(messageDer.data());
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(messageDer.size()));
    STACK_OF(CMS_SignerInfo)* signers = cms != nullptr ? CMS_get0_SignerInfos(cms) : nullptr;
    if (signers != nullptr && sk_CMS_SignerInfo_num(signers) > 0) {
        CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(signers, 0);
        ASN1_OBJECT* oid = OBJ_txt2obj(kAttachedAttrCertOid, 1);
        // AvCmMsgSign adds one attribute per attached certificate under the same identifier, so
        // the loop goes through them all instead of stopping at the first match. Just the first
        // signer is looked at.
        for (int i = 0; i < CMS_unsigned_get_attr_count(signer); ++i) {
            X509_ATTRIBUTE* attr = CMS_unsigned_get_attr(signer, i);
            if (OBJ_cmp(X509_ATTRIBUTE_get0_object(attr), oid) != 0) {
                continue;
            }
            const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attr, 0);
            // The type is checked before the union is read: octet_string is meaningful for an
            // OCTET STRING alone.
            if (value == nullptr || value->type != V_ASN1_OCTET_STRING) {
                continue;
            }
            const std::string lines(
                reinterpret_cast<const char*>(ASN1_STRING_get0_data(value->value.octet_string)),
                static_cast<std::size_t>(ASN1_STRING_length(value->value.octet_string)));
            TAttrCert cert;
            std::size_t start = 0;
            // For "a=1\nb=2\n" the first line ends at 3 and the next starts at 4; that one ends at
            // 7, start becomes 8, the size, and the loop stops. A last line without a newline is
            // taken up to the end of the text.
            while (start < lines.size()) {
                auto end = lines.find('\n', start);
                if (end == std::string::npos) {
                    end = lines.size();
                }
                const auto line = lines.substr(start, end - start);
                if (const auto eq = line.find('='); eq != std::string::npos) {
                    cert.Attributes.emplace_back(line.substr(0, eq), line.substr(eq + 1));
                }
                start = end + 1;
            }
            result.push_back(std::move(cert));
        }
        ASN1_OBJECT_free(oid);
    }
    // Frees the signer, attributes and values too, which were only borrowed from the message; the
    // result holds copies of their text.
    CMS_ContentInfo_free(cms);
    // OpenSSL keeps errors per thread. Clearing them keeps a failed parse here from turning up in
    // a later error check by the calling program.
    ERR_clear_error();
    return result;
}

// Copies a zero-terminated text into the caller's buffer; the length counts the terminator.
AvCmResult PutText(const std::string& text, void* buffer, std::uint32_t* length)
{
    if (length == nullptr) {
        return kErrBadParam;
    }
    // One more than the text: "abc" needs 4 bytes, and the length reported back is 4.
    const auto needed = static_cast<std::uint32_t>(text.size() + 1);
    // A null buffer is a question for the size. The usual course is two calls, the first for the
    // length and the second with a buffer of that length.
    if (buffer == nullptr) {
        *length = needed;
        return kOk;
    }
    if (*length < needed) {
        *length = needed;
        // Nothing is copied, not even a part, but the length now tells the caller what to allocate
        // for another try.
        return kErrBufferTooSmall;
    }
    std::memcpy(buffer, text.c_str(), needed);
    *length = needed;
    return kOk;
}

// The same exchange of sizes as PutText but without a terminator: three bytes need a length of
// exactly 3. Used for DER and for numbers, where a zero byte is ordinary data.
AvCmResult PutBytes(const std::string& bytes, void* buffer, std::uint32_t* length)
{
    if (length == nullptr) {
        return kErrBadParam;
    }
    const auto needed = static_cast<std::uint32_t>(bytes.size());
    if (buffer == nullptr) {
        *length = needed;
        return kOk;
    }
    if (*length < needed) {
        *length = needed;
        return kErrBufferTooSmall;
    }
    std::memcpy(buffer, bytes.data(), needed);
    *length = needed;
    return kOk;
}

} // namespace

// Works without a session and without the lock, since the text depends on the result code alone.
// It can therefore explain a failed AvCmInit or AvCmLogin, when there is no session yet.
QUILLOR_AVCM_EXPORT AvCmResult AvCmGetErrorInfo(AvCmHandle /*session*/, AvCmResult result,
    std::uint32_t kind, char* buffer, std::uint32_t* length, std::uint32_t flags)
{
    if (kind != 1 || flags != 8) {
        return kErrBadParam;
    }
    return PutText(ErrorText(result), buffer, length);
}

// Closes an object of any kind, a session included. Objects made from it are not closed along with
// it: messages stay in the map when their session goes, and need closing on their own.
QUILLOR_AVCM_EXPORT AvCmResult AvCmCloseHandle(AvCmHandle handle, std::uint32_t flags)
{
    record("AvCmCloseHandle");
    std::lock_guard lock(g_mutex);
    if (flags != 0) {
        return kErrBadParam;
    }
    return g_objects.erase(handle) ? kOk : kErrBadHandle;
}

// Mode 1 starts the library and mode 2 stops it; other modes are refused. Starting again without a
// stop keeps the objects that are open.
QUILLOR_AVCM_EXPORT AvCmResult AvCmInit(std::uint32_t mode)
{
    record("AvCmInit " + std::to_string(mode));
    std::lock_guard lock(g_mutex);
    if (mode == 1) {
        const char* fail = std::getenv("QUILLOR_AVEST_STUB_INIT_FAIL");
        // Only the exact value "1" makes the start fail, and the flag then keeps the value it had
        // before.
        if (fail != nullptr && std::strcmp(fail, "1") == 0) {
            return kErrGeneral;
        }
        g_initialised = true;
        return kOk;
    }
    if (mode == 2) {
        g_initialised = false;
        // Drops what callers left open, so after a stop their old handles are refused even though
        // the entry points other than AvCmLogin don't look at the flag.
        g_objects.clear();
        return kOk;
    }
    return kErrBadParam;
}

// Flag 1 opens a session with the key and certificate from the folder, flag 4 one without them.
// The second kind can open and verify messages, but AvCmMsgSign answers kErrNoKey for it.
QUILLOR_AVCM_EXPORT AvCmResult AvCmLogin(
    std::uint32_t p1, std::uint32_t p2, AvCmHandle* session, std::uint32_t flags)
{
    record("AvCmLogin " + Hex(flags));
    std::lock_guard lock(g_mutex);
    if (!g_initialised) {
        return kErrNotInitialised;
    }
    if (p1 != 0 || p2 != 0 || session == nullptr || (flags != 1 && flags != 4)) {
        return kErrBadParam;
    }
    TSession s;
    if (flags == 1) {
        // Read afresh at each login, so files exchanged between two logins take effect at the
        // second.
        FILE* keyFile = std::fopen((Folder() / "key.pem").c_str(), "rb");
        FILE* certFile = std::fopen((Folder() / "cert.pem").c_str(), "rb");
        if (keyFile != nullptr) {
            s.Key.reset(PEM_read_PrivateKey(keyFile, nullptr, nullptr, nullptr), EVP_PKEY_free);
            std::fclose(keyFile);
        }
        if (certFile != nullptr) {
            s.Cert.reset(PEM_read_X509(certFile, nullptr, nullptr, nullptr), X509_free);
            std::fclose(certFile);
        }
        ERR_clear_error();
        // A missing file and one that can't be parsed end the same way. Whether key and
        // certificate belong together isn't checked here; CMS_sign refuses a pair that doesn't
        // match.
        if (!s.Key || !s.Cert) {
            return kErrNoKey;
        }
    }
    *session = AddObject(std::move(s));
    return kOk;
}

QUILLOR_AVCM_EXPORT AvCmResult AvCmLogout(AvCmHandle session, std::uint32_t flags)
{
    record("AvCmLogout");
    std::lock_guard lock(g_mutex);
    if (flags != 0) {
        return kErrBadParam;
    }
    // The kind is checked first, so a handle of, say, a message is refused and stays open;
    // AvCmCloseHandle would have closed it.
    return Find<TSession>(session) && g_objects.erase(session) ? kOk : kErrBadHandle;
}

QUILLOR_AVCM_EXPORT AvCmResult AvCmOpenMsg(AvCmHandle session, const void* data,
    std::uint32_t length, AvCmHandle* message, std::uint32_t flags)
{
    record("AvCmOpenMsg " + Hex(flags) + " " + std::to_string(length));
    std::lock_guard lock(g_mutex);
    if (!Find<TSession>(session)) {
        return kErrBadHandle;
    }
    // A null address is accepted together with length 0, as an empty message.
    if (message == nullptr || (data == nullptr && length != 0)
        || (flags != 0x100 && flags != 0x200)) {
        return kErrBadParam;
    }
    TMessage m;
    m.session = session;
    // 0x100 opens a message to sign and 0x200 a signed one to verify. For the latter the data
    // isn't parsed here, so malformed bytes are noticed by the later calls that decode them.
    m.Signing = flags == 0x100;
    m.Data.assign(static_cast<const char*>(data), length);
    *message = AddObject(std::move(m));
    return kOk;
}

// Attaches one attribute certificate per call, and calls add up: two calls before AvCmMsgSign give
// a signature with two. Calls after signing don't change the message already encoded.
QUILLOR_AVCM_EXPORT AvCmResult AvCmMsgSetAttribute(AvCmHandle message, std::uint32_t attribute,
    const AvCmHandle* value, std::uint32_t p4, std::uint32_t p5, std::uint32_t flags)
{
    record("AvCmMsgSetAttribute " + std::to_string(attribute));
    std::lock_guard lock(g_mutex);
    auto* m = Find<TMessage>(message);
    if (m == nullptr) {
        return kErrBadHandle;
    }
    if (attribute != 803 || value == nullptr || p4 != 0 || p5 != 0 || flags != 0) {
        return kErrBadParam;
    }
    // The value is the address of a handle, not the handle itself.
    const AvCmHandle handle = *value;
    if (!Find<TAttrCert>(handle)) {
        return kErrBadHandle;
    }
    m->Attributes.push_back(handle);
    m->Attached.push_back(*Find<TAttrCert>(handle));
    return kOk;
}

// Signs the data, adds the attached certificates and keeps the DER encoding in the message for
// AvCmGetMsg. Signing again replaces the earlier encoding.
QUILLOR_AVCM_EXPORT AvCmResult AvCmMsgSign(AvCmHandle message, std::uint32_t flags)
{
    record("AvCmMsgSign " + Hex(flags));
    std::lock_guard lock(g_mutex);
    auto* m = Find<TMessage>(message);
    if (m == nullptr || !m->Signing) {
        return kErrBadHandle;
    }
    if (flags != 0x2100000) {
        return kErrBadParam;
    }
    auto* s = Find<TSession>(m->session);
    // Covers both a session closed since the message was opened and one opened without a key.
    if (s == nullptr || !s->Key) {
        return kErrNoKey;
    }
    BIO* in = BIO_new_mem_buf(m->Data.data(), static_cast<int>(m->Data.size()));
    CMS_ContentInfo* cms
        = CMS_sign(s->Cert.get(), s->Key.get(), nullptr, in, CMS_DETACHED | CMS_BINARY);
    BIO_free(in);
    if (cms == nullptr) {
        ERR_clear_error();
        return kErrSign;
    }
    CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
    ASN1_OBJECT* oid = OBJ_txt2obj(kAttachedAttrCertOid, 1);
    // The signature doesn't cover unsigned attributes, so adding them after CMS_sign leaves it
    // valid.
    for (const TAttrCert& attr : m->Attached) {
        std::string lines;
        for (const auto& [id, value] : attr.Attributes) {
            // The same line format as in the files, ended by a bare newline, which is what
            // CarriedAttrCerts splits on.
            lines += id + "=" + value + "\n";
        }
        CMS_unsigned_add1_attr_by_OBJ(
            signer, oid, V_ASN1_OCTET_STRING, lines.data(), static_cast<int>(lines.size()));
    }
    ASN1_OBJECT_free(oid);
    unsigned char* der = nullptr;
    // Given a null pointer, the call allocates the output itself, hence OPENSSL_free once the
    // bytes are copied.
    const int n = i2d_CMS_ContentInfo(cms, &der);
    CMS_ContentInfo_free(cms);
    if (n <= 0) {
        ERR_clear_error();
        return kErrSign;
    }
    m->Encoded.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    return kOk;
}

// Hands out the result of AvCmMsgSign; before that call there is nothing to give and the answer is
// kErrGeneral. The log tells the size query from the call that fetches the data.
QUILLOR_AVCM_EXPORT AvCmResult AvCmGetMsg(
    AvCmHandle message, void* buffer, std::uint32_t* length, std::uint32_t flags)
{
    record("AvCmGetMsg " + Hex(flags) + (buffer == nullptr ? " size" : " data"));
    std::lock_guard lock(g_mutex);
    auto* m = Find<TMessage>(message);
    if (m == nullptr) {
        return kErrBadHandle;
    }
    if (flags != 0x2000) {
        return kErrBadParam;
    }
    if (m->Encoded.empty()) {
        return kErrGeneral;
    }
    return PutBytes(m->Encoded, buffer, length);
}

// The selector decides the source: without a message address the certificates come from the
// folder, with one from that signed message. An empty source is answered with kNothingToEnum and
// leaves the caller's handle untouched.
QUILLOR_AVCM_EXPORT AvCmResult AvCmOpenCertEnum(AvCmHandle session, std::uint32_t kind,
    const AvCmCertSelector* selector, AvCmHandle* enumeration, std::uint32_t flags)
{
    // The selector is logged before it is checked, so a null one needs its own branch. A call for
    // signing gives "AvCmOpenCertEnum 1 803 0 0 8000", one for verifying "AvCmOpenCertEnum 1 803 0
    // message 0".
    record("AvCmOpenCertEnum " + std::to_string(kind)
        + (selector == nullptr ? std::string(" -")
                               : " " + std::to_string(selector->kind) + " "
                    + std::to_string(selector->reserved) + (selector->message ? " message" : " 0"))
        + " " + Hex(flags));
    std::lock_guard lock(g_mutex);
    if (!Find<TSession>(session)) {
        return kErrBadHandle;
    }
    // The null test has to stand before the selector's fields are read. The flags must agree with
    // the selector: 0x8000 without a message address, 0 with one.
    if (kind != 1 || selector == nullptr || enumeration == nullptr || selector->kind != 803
        || selector->reserved != 0 || flags != (selector->message == nullptr ? 0x8000u : 0u)) {
        return kErrBadParam;
    }
    TEnumeration e;
    if (selector->message != nullptr) {
        // The attribute certificates a signed message carries.
        auto* m = Find<TMessage>(*selector->message);
        if (m == nullptr || m->Signing) {
            return kErrBadHandle;
        }
        e.Items = CarriedAttrCerts(m->Data);
    } else {
        e.Items = ReadAttrCerts();
    }
    if (e.Items.empty()) {
        return kNothingToEnum;
    }
    *enumeration = AddObject(std::move(e));
    return kOk;
}

// Flag 0x80 goes back to the first item and 0x40 continues. With two items, 0x80 gives the first,
// 0x40 the second and another 0x40 kEnumEnd. Each success opens a new handle to a copy, which the
// caller closes separately and may use after closing the enumeration.
QUILLOR_AVCM_EXPORT AvCmResult AvCmEnumGet(
    AvCmHandle enumeration, AvCmHandle* certificate, std::uint32_t flags)
{
    record("AvCmEnumGet " + Hex(flags));
    std::lock_guard lock(g_mutex);
    auto* e = Find<TEnumeration>(enumeration);
    if (e == nullptr) {
        return kErrBadHandle;
    }
    if (certificate == nullptr || (flags != 0x80 && flags != 0x40)) {
        return kErrBadParam;
    }
    if (flags == 0x80) {
        e->Next = 0;
    }
    if (e->Next >= e->Items.size()) {
        return kEnumEnd;
    }
    TAttrCert cert = e->Items[e->Next++];
    *certificate = AddObject(std::move(cert));
    return kOk;
}

// The index is an address for the attributes of the list (4162, 4163) and null for the others.
QUILLOR_AVCM_EXPORT AvCmResult AvCmGetCertAttr(AvCmHandle certificate, std::uint32_t attribute,
    const std::uint32_t* index, void* buffer, std::uint32_t* length, std::uint32_t flags)
{
    record("AvCmGetCertAttr " + std::to_string(attribute) + " "
        + (index != nullptr ? std::to_string(*index) : std::string("-"))
        + (buffer == nullptr ? " size" : " data"));
    std::lock_guard lock(g_mutex);
    const bool listed = attribute == 4162 || attribute == 4163;
    // An index must be given for the two listed attributes and must be null for the others, so a
    // mismatch either way is refused. After this check the index can be read whenever listed is
    // true.
    if (flags != 0 || (index != nullptr) != listed) {
        return kErrBadParam;
    }
    // Attribute 45 of a signer's certificate: its DER bytes.
    if (auto* ref = Find<TCertRef>(certificate); ref != nullptr && ref->Cert) {
        if (attribute != 45) {
            return kErrBadParam;
        }
        unsigned char* der = nullptr;
        const int n = i2d_X509(ref->Cert.get(), &der);
        if (n <= 0) {
            ERR_clear_error();
            return kErrGeneral;
        }
        const std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
        OPENSSL_free(der);
        return PutBytes(bytes, buffer, length);
    }
    auto* c = Find<TAttrCert>(certificate);
    if (c == nullptr) {
        return kErrBadHandle;
    }
    // The number of attributes, as the four bytes of a 32-bit word in the machine's own order.
    // With 3 attributes the valid indexes for 4162 and 4163 are 0 to 2.
    if (attribute == 804) {
        const auto count = static_cast<std::uint32_t>(c->Attributes.size());
        return PutBytes(
            std::string(reinterpret_cast<const char*>(&count), sizeof count), buffer, length);
    }
    if (!listed || *index >= c->Attributes.size()) {
        return kErrBadParam;
    }
    const auto& pair = c->Attributes[*index];
    // 4162 gives the identifier and 4163 the value at the same index, both as zero-terminated
    // text.
    return PutText(attribute == 4162 ? pair.first : pair.second, buffer, length);
}

// Doesn't examine the certificate: any open attribute or signer's certificate gets the same
// result, 1 and 0. What it does check is the form of the call. Both result addresses may be null.
QUILLOR_AVCM_EXPORT AvCmResult AvCmVerifyCertStatus(AvCmHandle certificate, std::uint32_t kind,
    const AvCmStatusPair* pair, std::uint32_t* status, std::uint32_t* status2, std::uint32_t flags)
{
    record("AvCmVerifyCertStatus");
    std::lock_guard lock(g_mutex);
    if (!Find<TAttrCert>(certificate) && !Find<TCertRef>(certificate)) {
        return kErrBadHandle;
    }
    // The order matters: the pair and its value address are tested for null before they are read.
    if (kind != 1 || pair == nullptr || pair->param != 1025 || pair->value == nullptr
        || *pair->value != 1026 || flags != 0) {
        return kErrBadParam;
    }
    if (status != nullptr) {
        *status = 1;
    }
    if (status2 != nullptr) {
        *status2 = 0;
    }
    return kOk;
}

#ifndef AVEST_STUB_OMIT_GETMSGPARAM
// Defining AVEST_STUB_OMIT_GETMSGPARAM leaves this symbol out of the library, so that looking it
// up fails. The parameter number is ignored, and the answer is the same four-byte word for each of
// them.
QUILLOR_AVCM_EXPORT AvCmResult AvCmGetMsgParam(
    AvCmHandle message, std::uint32_t /*param*/, void* buffer, std::uint32_t* length, std::uint32_t)
{
    record("AvCmGetMsgParam"); // bound by the agent, never called by it
    std::lock_guard lock(g_mutex);
    if (!Find<TMessage>(message)) {
        return kErrBadHandle;
    }
    const std::uint32_t type = 2; // signed data
    return PutBytes(std::string(reinterpret_cast<const char*>(&type), sizeof type), buffer, length);
}
#endif

// Index 0 is the one accepted, in line with the other calls here, which read the first signer. The
// message isn't decoded yet, so a handle is returned even for data that isn't a signed message.
QUILLOR_AVCM_EXPORT AvCmResult AvCmGetMsgSign(
    AvCmHandle message, std::uint32_t index, AvCmHandle* signature, std::uint32_t flags)
{
    record("AvCmGetMsgSign");
    std::lock_guard lock(g_mutex);
    auto* m = Find<TMessage>(message);
    if (m == nullptr || m->Signing) {
        return kErrBadHandle;
    }
    if (index != 0 || signature == nullptr || flags != 0) {
        return kErrBadParam;
    }
    *signature = AddObject(Signature {message});
    return kOk;
}

// Goes from the signature's handle to its message, decodes that and hands out the first
// certificate it carries. A message without certificates is answered with kErrBadSignature.
QUILLOR_AVCM_EXPORT AvCmResult AvCmFindCertBySign(
    AvCmHandle signature, AvCmHandle* certificate, std::uint32_t flags)
{
    record("AvCmFindCertBySign");
    std::lock_guard lock(g_mutex);
    auto* s = Find<Signature>(signature);
    auto* m = s != nullptr ? Find<TMessage>(s->message) : nullptr;
    if (m == nullptr || certificate == nullptr) {
        return kErrBadHandle;
    }
    if (flags != 0) {
        return kErrBadParam;
    }
    BIO* in = BIO_new_mem_buf(m->Data.data(), static_cast<int>(m->Data.size()));
    CMS_ContentInfo* cms = d2i_CMS_bio(in, nullptr);
    BIO_free(in);
    if (cms == nullptr) {
        ERR_clear_error();
        return kErrBadSignature;
    }
    STACK_OF(X509)* certs = CMS_get1_certs(cms);
    CMS_ContentInfo_free(cms);
    if (certs == nullptr || sk_X509_num(certs) == 0) {
        sk_X509_pop_free(certs, X509_free);
        return kErrBadSignature;
    }
    X509* cert = sk_X509_value(certs, 0);
    // Freeing the list below drops its reference to each certificate, so this one takes another
    // first, which the new object then owns.
    X509_up_ref(cert);
    sk_X509_pop_free(certs, X509_free);
    *certificate = AddObject(TCertRef {std::shared_ptr<X509>(cert, X509_free)});
    return kOk;
}

// Needs the detached content from AvCmSetMsgContent beforehand; without it the signature is
// checked against empty content and fails for data that wasn't empty.
QUILLOR_AVCM_EXPORT AvCmResult AvCmMsgVerifySign(
    AvCmHandle message, AvCmHandle certificate, std::uint32_t flags)
{
    record("AvCmMsgVerifySign " + Hex(flags));
    std::lock_guard lock(g_mutex);
    auto* m = Find<TMessage>(message);
    if (m == nullptr || m->Signing || Find<TCertRef>(certificate) == nullptr) {
        return kErrBadHandle;
    }
    if (flags != 0 && flags != 0x8000000) {
        return kErrBadParam;
    }
    BIO* in = BIO_new_mem_buf(m->Data.data(), static_cast<int>(m->Data.size()));
    CMS_ContentInfo* cms = d2i_CMS_bio(in, nullptr);
    BIO_free(in);
    if (cms == nullptr) {
        ERR_clear_error();
        return kErrBadSignature;
    }
    BIO* content = BIO_new_mem_buf(m->Content.data(), static_cast<int>(m->Content.size()));
    // No certificates or store are passed: the signer's certificate is taken from the message, and
    // its chain isn't checked. What is established is that the signature fits the content and that
    // certificate.
    const int ok = CMS_verify(
        cms, nullptr, nullptr, content, nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY);
    BIO_free(content);
    CMS_ContentInfo_free(cms);
    ERR_clear_error();
    return ok == 1 ? kOk : kErrBadSignature;
}

// Attribute 18: the signature value of the message's first signer.
QUILLOR_AVCM_EXPORT AvCmResult AvCmGetSignAttr(AvCmHandle signature, std::uint32_t attribute,
    std::uint32_t p3, void* buffer, std::uint32_t* length, std::uint32_t flags)
{
    record(std::string("AvCmGetSignAttr ") + std::to_string(attribute)
        + (buffer == nullptr ? " size" : " data"));
    std::lock_guard lock(g_mutex);
    auto* s = Find<Signature>(signature);
    auto* m = s != nullptr ? Find<TMessage>(s->message) : nullptr;
    if (m == nullptr) {
        return kErrBadHandle;
    }
    if (attribute != 18 || p3 != 0 || flags != 0) {
        return kErrBadParam;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(m->Data.data());
    // The message is decoded anew at each call, so the size query and the fetch after it both
    // parse the same data.
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(m->Data.size()));
    STACK_OF(CMS_SignerInfo)* signers = cms != nullptr ? CMS_get0_SignerInfos(cms) : nullptr;
    if (signers == nullptr || sk_CMS_SignerInfo_num(signers) < 1) {
        CMS_ContentInfo_free(cms);
        ERR_clear_error();
        return kErrBadSignature;
    }
    const ASN1_OCTET_STRING* value
        = CMS_SignerInfo_get0_signature(sk_CMS_SignerInfo_value(signers, 0));
    // Copied before the message is freed, because the signature value is borrowed from inside it.
    const std::string bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
        static_cast<std::size_t>(ASN1_STRING_length(value)));
    CMS_ContentInfo_free(cms);
    return PutBytes(bytes, buffer, length);
}

// Stores a copy, so the caller may release its buffer at once. A further call replaces the content
// rather than appending to it.
QUILLOR_AVCM_EXPORT AvCmResult AvCmSetMsgContent(
    AvCmHandle message, const void* content, std::uint32_t length, std::uint32_t flags)
{
    record("AvCmSetMsgContent " + std::to_string(length));
    std::lock_guard lock(g_mutex);
    auto* m = Find<TMessage>(message);
    if (m == nullptr || m->Signing) {
        return kErrBadHandle;
    }
    if ((content == nullptr && length != 0) || flags != 0) {
        return kErrBadParam;
    }
    m->Content.assign(static_cast<const char*>(content), length);
    return kOk;
}

// Writes the given bytes unchanged to a new file in the folder. The certificate is seen by
// enumerations opened for signing from then on; an enumeration already open keeps its earlier
// list.
QUILLOR_AVCM_EXPORT AvCmResult AvCmImport(AvCmHandle session, std::uint32_t kind, const void* data,
    std::uint32_t length, std::uint32_t p5, std::uint32_t p6, std::uint32_t flags)
{
    record("AvCmImport " + std::to_string(kind));
    std::lock_guard lock(g_mutex);
    if (!Find<TSession>(session)) {
        return kErrBadHandle;
    }
    if (kind != 9 || data == nullptr || length == 0 || p5 != 0 || p6 != 0 || flags != 0) {
        return kErrBadParam;
    }
    std::error_code ec;
    const fs::path attrFolder = Folder() / "attr";
    fs::create_directories(attrFolder, ec);
    // The next number after every import already there (another process's included); the file
    // is created exclusively, so that even two imports at once never share a name.
    unsigned long next = 1;
    for (fs::directory_iterator it(attrFolder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        unsigned long number = 0;
        // Leading zeros are read as decimal, so "imported-000007.attr" gives 7. With files 1 and 7
        // present the next number is 8; the gap isn't filled, since that would break the order of
        // import.
        if (std::sscanf(name.c_str(), "imported-%lu.attr", &number) == 1) {
            next = std::max(next, number + 1);
        }
    }
    for (;; ++next) {
        // Room for the 20 digits of the largest 64-bit number: 9 + 20 + 5 characters and the
        // terminator make 35.
        char name[48];
        // Zero-padded: file-name order is import order.
        std::snprintf(name, sizeof name, "imported-%06lu.attr", next);
        const fs::path path = attrFolder / name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // Another import took the name between the listing and this call, so the next number is
        // tried. Other failures, such as a folder that couldn't be created, end the call.
        if (fd < 0 && errno == EEXIST) {
            continue;
        }
        if (fd < 0) {
            return kErrGeneral;
        }
        const auto* bytes = static_cast<const char*>(data);
        std::size_t done = 0;
        while (done < length) {
            // A write may take fewer bytes than asked, so the loop goes on from where the last one
            // stopped.
            const ssize_t n = ::write(fd, bytes + done, length - done);
            if (n <= 0) {
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        // An error may be reported as late as on close, so success needs both a clean close and
        // the full length written.
        const bool written = ::close(fd) == 0 && done == length;
        return written ? kOk : kErrGeneral;
    }
}
