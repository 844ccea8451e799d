#pragma once
// The bodies of the list-signing commands (SIGNSTRINGARRAY, SIGNFILEARRAY), the ID-card commands
// (SIGNSTRINGIDCARD, SIGNSTRINGARRAYIDCARD, SIGNFILEARRAYIDCARD) and the service commands
// (CHECKCRYPTOSERVICE, LOADATTRCERTIFICATE, GENERATEKEYS).
#include "app/commands.h"

#include <memory>

namespace quillor {

class TPasswordThrottle;
class TSimpleSignVerify;

// SIGNSTRINGARRAY (aFiles false) and SIGNFILEARRAY (aFiles true): a list signed with the chosen
// container, under csCrypto once the key's turn has come after wrong passwords.
TCommandBody MakeSignArrayCommand(std::shared_ptr<TSimpleSignVerify> engine,
    std::shared_ptr<TPasswordThrottle> throttle, bool aFiles);

// The ID-card commands; they run without csCrypto, so they overlap each other and container
// requests. aList: the answer is a list (SignaturesBase64List); aFiles: the items are Base64.
TCommandBody MakeIdCardCommand(std::shared_ptr<TSimpleSignVerify> engine, bool aList, bool aFiles);

TCommandBody MakeCheckCryptoServiceCommand(std::shared_ptr<TSimpleSignVerify> engine);
TCommandBody MakeLoadAttrCertificateCommand(std::shared_ptr<TSimpleSignVerify> engine);
TCommandBody MakeGenerateKeysCommand(std::shared_ptr<TSimpleSignVerify> engine);

} // namespace quillor
