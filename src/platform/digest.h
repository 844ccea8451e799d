#pragma once
// SHA-256 of data that arrives in pieces.
#include "platform/ossl.h"

#include <string>
#include <string_view>

namespace quillor::platform {

class Sha256 {
public:
    Sha256();
    // The digest of data that is all at hand.
    static std::string of(std::string_view data);

    void update(std::string_view piece);
    // The 32-byte digest; the object is then spent.
    std::string finish();

private:
    OsslPtr<EVP_MD_CTX, EVP_MD_CTX_free> m_context;
};

} // namespace quillor::platform
