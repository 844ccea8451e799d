#pragma once
// Which failures of a signing attempt mean that the password or PIN was wrong, so that further
// attempts on that key are slowed down.

#include <exception>

namespace quillor {

class TContainerInfo;

// A provider reports a wrong password or PIN with the smart-card codes SCARD_E_INVALID_CHV,
// SCARD_W_WRONG_CHV or SCARD_W_CHV_BLOCKED. CryptoService answers with a text of its own: for a
// CryptoService key, a failure whose text speaks of the password or PIN counts. The Avest library
// asks the person for the password in a dialog of its own; the request carries none, so nothing
// the Avest way counts.
bool IsWrongPassword(const TContainerInfo& key, const std::exception& failure);

} // namespace quillor
