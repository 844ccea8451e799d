/*
 * Computes SHA-256 by feeding pieces of data to one OpenSSL digest context, and reports failure by
 * throwing std::runtime_error instead of setting a last error.
 */
#include "platform/digest.h"

#include <stdexcept>

namespace quillor::platform {

TSha256::TSha256()
    : m_context(EVP_MD_CTX_new())
{
    if (!m_context || EVP_DigestInit_ex(m_context.get(), EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 is not available");
    }
}

std::string TSha256::Of(std::string_view data)
{
    TSha256 hash;
    hash.Update(data);
    return hash.finish();
}

void TSha256::Update(std::string_view piece)
{
    // An empty piece is skipped: its view may hold a null pointer, and it would not change the
    // digest.
    if (!piece.empty() && EVP_DigestUpdate(m_context.get(), piece.data(), piece.size()) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
}

std::string TSha256::finish()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(m_context.get(), digest, &size) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    return std::string(reinterpret_cast<const char*>(digest), size);
}

} // namespace quillor::platform
