// The card-reader service's JSON answer ("error" and "sig").

#include "idcard/idcard_client.h"

#include <cstdint>
#include <exception>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    try {
        quillor::ParseIdCardAnswer(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const std::exception&) {
        // A refused answer is an ordinary outcome.
    }
    return 0;
}
