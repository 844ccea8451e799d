#include "engine/batch_sign.h"

#include "common/base64.h"
#include "common/text.h"
#include "idcard/idcard_client.h"

#include <stdexcept>

namespace quillor {

std::vector<std::string> SplitSignList(const std::string& aList)
{
    if (aList.empty()) {
        throw std::runtime_error(kNothingToSignMessage);
    }
    const std::string separator = kSignListSeparator;
    std::vector<std::string> items;
    std::size_t start = 0;
    for (std::size_t at = aList.find(separator); at != std::string::npos;
         at = aList.find(separator, start)) {
        items.push_back(aList.substr(start, at - start));
        start = at + separator.size();
    }
    items.push_back(aList.substr(start));
    // Every element is checked before anything is signed.
    for (const auto& item : items) {
        if (item.empty()) {
            throw std::runtime_error(kEmptyFileMessage);
        }
    }
    return items;
}

void AppendSignListItem(std::string& aList, const std::string& aItem)
{
    if (!aList.empty()) {
        aList += kSignListSeparator;
    }
    aList += aItem;
}

void PrefixProviderType(std::string& aText, int aProviderType)
{
    aText = std::to_string(aProviderType) + "!!!" + aText;
}

std::vector<std::string> SignListBytes(const std::vector<std::string>& aItems, bool aIsBase64)
{
    std::vector<std::string> result;
    result.reserve(aItems.size());
    for (std::size_t i = 0; i < aItems.size(); ++i) {
        if (!aIsBase64) {
            result.push_back(utf8ToAnsi(aItems[i]));
            continue;
        }
        // A file that does not decode is refused: signing the part that happened to decode would
        // report a signature over bytes the page never meant.
        std::string bytes;
        if (!Base64ToStream(aItems[i], bytes)) {
            throw std::runtime_error("Элемент списка № " + std::to_string(i + 1)
                + " не является текстом в кодировке Base64");
        }
        result.push_back(std::move(bytes));
    }
    return result;
}

void SignStringArrayWithIdCard(const std::string& aList, std::string& aSignatures, bool aIsBase64,
    const std::string& aIdCardReaderUrl)
{
    aSignatures.clear();
    std::vector<std::string> items = SplitSignList(aList);
    if (!aIsBase64) {
        for (auto& item : items) {
            item = base64Encode(utf8ToAnsi(item));
        }
    }
    for (const auto& item : items) {
        std::string signature;
        SignStringWithIdCard(item, signature, aIdCardReaderUrl);
        PrefixProviderType(signature, kIdCardProviderType);
        AppendSignListItem(aSignatures, signature);
    }
}

void SignBytesWithIdCard(const std::string& aBytes, std::string& aSignature, int& aProviderType,
    const std::string& aIdCardReaderUrl)
{
    if (aBytes.empty()) {
        throw std::runtime_error(kEmptyFileMessage);
    }
    aProviderType = kIdCardProviderType;
    SignStringWithIdCard(base64Encode(aBytes), aSignature, aIdCardReaderUrl);
}

} // namespace quillor
