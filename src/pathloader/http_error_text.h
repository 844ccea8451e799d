#pragma once
// The text a user is shown when an HTTP transport to the address or update service failed. Both
// components translate the same statuses and phrases; they differ in a few words only.

#include <string>

namespace quillor {

// How one component words an HTTP failure: the path loader and the update check word 400 and 502
// differently, and only the path loader names a connection that the server reset.
struct THttpErrorWording {
    const char* BadRequest;
    const char* BadGateway;
    bool NamesReset;
};

// A fixed text for the common statuses, a Russian text for the English phrases of a connection
// that failed (matched in any case), else the message unchanged.
std::string HttpErrorText(int code, const std::string& message, const THttpErrorWording& wording);

} // namespace quillor
