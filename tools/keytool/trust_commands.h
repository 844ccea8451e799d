#pragma once
// quillor-keys trust / untrust: the agent's loopback CA in the person's browsers.

#include <string>
#include <vector>

namespace quillor::keytool {

// trust [--tls-dir DIR]: makes the TLS files when the folder has none, checks that the CA is
// limited to 127.0.0.1 and localhost, and trusts it in every NSS database found. Prints what
// changed; the exit status is 0 when nothing failed.
int Trust(const std::vector<std::string>& args);
// untrust: removes every Quillor CA from the databases; same output and status.
int Untrust(const std::vector<std::string>& args);

} // namespace quillor::keytool
