/*
 * Keeps the certificate bytes of a key description, picks which of the two copies to hand out, and
 * finds list names in any letter case.
 */
#include "engine/containerinfo.h"

#include "common/text.h"

namespace quillor {

TCertEncodedData TContainerInfo::CertData() const
{
    const auto make = [](const std::string& name, const std::string& data) {
        // The name is copied, but the pointer leads into this object's string and is valid only
        // until that string changes or the object goes.
        return TCertEncodedData {true, name, reinterpret_cast<const unsigned char*>(data.data()),
            static_cast<std::uint32_t>(data.size())};
    };
    if (!FCertContData.empty()) {
        return make(FCertContName, FCertContData);
    }
    if (!FCertStorData.empty()) {
        return make(FCertStorName, FCertStorData);
    }
    return {};
}

void TContainerInfo::LoadCertAsCertCont(const void* buffer, std::uint32_t size)
{
    // Null or empty input keeps the bytes loaded earlier.
    if (buffer != nullptr && size != 0) {
        FCertContData.assign(static_cast<const char*>(buffer), size);
    }
}

void TContainerInfo::LoadCertAsCertStor(const void* buffer, std::uint32_t size)
{
    if (buffer != nullptr && size != 0) {
        FCertStorData.assign(static_cast<const char*>(buffer), size);
    }
}

std::ptrdiff_t TContainerList::IndexOfNameIgnoreCase(std::string_view name) const
{
    for (std::size_t i = 0; i < m_items.size(); ++i) {
        if (EqualsIgnoreCase(m_items[i].first, name)) {
            return static_cast<std::ptrdiff_t>(i);
        }
    }
    // The signed return type makes room for -1.
    return -1;
}

} // namespace quillor
