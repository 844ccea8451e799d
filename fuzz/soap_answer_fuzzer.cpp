// SOAP answers of the address and update services: envelope, faults and result values.

#include "pathloader/soap.h"

#include <cstdint>
#include <exception>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    try {
        const quillor::TSoapResponse response
            = quillor::ParseSoapResponse(std::string(reinterpret_cast<const char*>(data), size));
        (void)response;
    } catch (const std::exception&) {
        // Faults and invalid answers are exceptions by design.
    }
    return 0;
}
