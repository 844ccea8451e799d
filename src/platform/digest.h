#pragma once
// SHA-256 of data that arrives in pieces.
#include "platform/ossl.h"

#include <string>
#include <string_view>

namespace quillor::platform {

class TSha256 {
public:
    TSha256();
    // The digest of data that is all at hand.
    static std::string Of(std::string_view data);

    void Update(std::string_view piece);
    // The 32-byte digest; the object is then spent.
    std::string finish();

private:
    TOsslPtr<EVP_MD_CTX, EVP_MD_CTX_free> m_context;
};

} // namespace quillor::platform
