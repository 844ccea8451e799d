/*
 * Cuts a joined list text into elements, has each one signed and joins the answers again in the
 * same order. The list is checked as a whole before the first signature, so a bad element costs no
 * partly signed batch. Two paths lead from there: the ID-card functions send Base64 to the
 * card-reader service and tag the results themselves, while the key-based method hands a
 * TSignListBytes to the key store that serves the container. TSignListBytes keeps views into the
 * caller's list text, which therefore has to outlive it unchanged.
 */
#include "engine/batch_sign.h"

#include "common/base64.h"
#include "common/text.h"
#include "engine/simplesignverify.h"
#include "idcard/idcard_client.h"

#include <algorithm>
#include <stdexcept>

namespace quillor {

// Scans left to right and resumes after the whole separator, so "a@!@!@!b" gives "a" and "b", and
// a text without a separator gives one element.
std::vector<std::string_view> SplitSignListViews(std::string_view aList)
{
    if (aList.empty()) {
        throw std::runtime_error(kNothingToSignMessage);
    }
    const std::string_view separator = kSignListSeparator;
    std::vector<std::string_view> items;
    std::size_t start = 0;
    for (std::size_t at = aList.find(separator); at != std::string_view::npos;
         at = aList.find(separator, start)) {
        items.push_back(aList.substr(start, at - start));
        start = at + separator.size();
    }
    // The tail is added even when it is empty, which is how the check below catches a trailing
    // separator.
    items.push_back(aList.substr(start));
    // Every element is checked before anything is signed.
    for (const auto& item : items) {
        if (item.empty()) {
            throw std::runtime_error(kEmptyFileMessage);
        }
    }
    return items;
}

std::vector<std::string> SplitSignList(const std::string& aList)
{
    const auto views = SplitSignListViews(aList);
    return std::vector<std::string>(views.begin(), views.end());
}

void AppendSignListItem(std::string& aList, const std::string& aItem)
{
    // An empty list text stands for "no element yet", so the elements appended must not be empty.
    // The tagged signatures appended below begin with at least "424!!!".
    if (!aList.empty()) {
        aList += kSignListSeparator;
    }
    aList += aItem;
}

void PrefixProviderType(std::string& aText, int aProviderType)
{
    aText = std::to_string(aProviderType) + "!!!" + aText;
}

namespace {

// A file that does not decode is refused: signing the part that happened to decode would report a
// signature over bytes the page never meant.
std::string NotBase64Message(std::size_t aIndex)
{
    // Indexes count from 0 and the message from 1: index 0 is reported as № 1.
    return "Элемент списка № " + std::to_string(aIndex + 1)
        + " не является текстом в кодировке Base64";
}

} // namespace

TSignListBytes::TSignListBytes(std::string_view aList, bool aIsBase64)
    : m_items(SplitSignListViews(aList))
    , m_isBase64(aIsBase64)
{
    // For plain texts the loop makes no pass and m_canonical stays empty; for Base64 it gets one
    // flag per element, at the same index as in m_items.
    for (std::size_t i = 0; m_isBase64 && i < m_items.size(); ++i) {
        const bool canonical = IsCanonicalBase64(m_items[i]);
        // Base64 that is not in canonical form is still accepted here. Its flag is false, so it
        // can be had through Bytes but not through CanonicalBase64.
        if (!canonical && !IsBase64(m_items[i])) {
            throw std::runtime_error(NotBase64Message(i));
        }
        m_canonical.push_back(canonical);
    }
}

std::optional<std::string_view> TSignListBytes::CanonicalBase64(std::size_t aIndex) const
{
    // The mode is tested first because m_canonical is empty for plain texts and at() would throw.
    // That at() also guards the unchecked m_items[aIndex] after it.
    if (!m_isBase64 || !m_canonical.at(aIndex) || m_items[aIndex].empty()) {
        return std::nullopt;
    }
    return m_items[aIndex];
}

void TSignListBytes::Bytes(std::size_t aIndex, std::string& aBytes) const
{
    if (!m_isBase64) {
        aBytes = Utf8ToAnsi(m_items.at(aIndex));
    } else if (!Base64DecodeTo(m_items.at(aIndex), aBytes)) {
        throw std::runtime_error(NotBase64Message(aIndex));
    }
}

std::vector<std::string> SignListBytes(const std::vector<std::string>& aItems, bool aIsBase64)
{
    // The explicit copy leaves the caller's elements intact and selects the rvalue overload;
    // passing aItems itself would call this function again without end.
    return SignListBytes(std::vector<std::string>(aItems), aIsBase64);
}

std::vector<std::string> SignListBytes(std::vector<std::string>&& aItems, bool aIsBase64)
{
    std::vector<std::string> result;
    result.reserve(aItems.size());
    for (std::size_t i = 0; i < aItems.size(); ++i) {
        if (!aIsBase64) {
            result.push_back(Utf8ToAnsi(aItems[i]));
        } else {
            std::string bytes;
            if (!Base64ToStream(aItems[i], bytes)) {
                throw std::runtime_error(NotBase64Message(i));
            }
            result.push_back(std::move(bytes));
        }
        // The temporary takes over the element's storage and frees it at the end of the statement;
        // clear() need not give it back.
        std::string().swap(aItems[i]); // the text is done with: a large list is not held twice
    }
    return result;
}

void SignStringArrayWithIdCard(const std::string& aList, std::string& aSignatures, bool aIsBase64,
    const std::string& aIdCardReaderUrl)
{
    // Cleared before the list is split, so a refused list leaves no old signatures behind. aList
    // must be a different string, or it would be emptied here.
    aSignatures.clear();
    std::vector<std::string> items = SplitSignList(aList);
    // The service gets Base64 in both modes; plain texts are turned into ANSI bytes first, and
    // those bytes are what gets signed.
    if (!aIsBase64) {
        for (auto& item : items) {
            item = Base64Encode(Utf8ToAnsi(item));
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
    // No provider type is put before this signature; the caller gets it separately in
    // aProviderType.
    SignStringWithIdCard(Base64Encode(aBytes), aSignature, aIdCardReaderUrl);
}

std::string TaggedBase64(const std::string& aSignature, std::uint32_t aProviderType)
{
    std::string text;
    TSimpleSignVerify::EncodeMIME(aSignature, text);
    PrefixProviderType(text, static_cast<int>(aProviderType));
    return text;
}

void TSimpleSignVerify::SignStringArrayByCont(const TContainerInfo* containerInfo,
    const std::string& password, const std::string& encodedFilesList,
    std::string& encodedSignaturesList, TCertInfo& certificateInfo, TDateTime signingTime,
    bool isStringInBase64)
{
    if (containerInfo == nullptr) {
        throw std::invalid_argument("SignStringArrayByCont: AContainerInfo is not given");
    }
    encodedSignaturesList.clear();
    if (encodedFilesList.empty()) {
        throw std::runtime_error(kNothingToSignMessage);
    }
    // The provider check has to come before StoreFor below chooses a store for the container.
    if (!FIsAvestChecked) {
        GetCryptoProvidersType();
    }
    // Built outside InStore, so an empty or undecodable element is refused before a store is
    // involved.
    const TSignListBytes texts(encodedFilesList, isStringInBase64);
    signingTime = SigningTimeOrNow(signingTime); // 0 means now, as for one text

    // Stores that sign one text at a time refuse with the batch message.
    InStore([&] {
        m_fKeyStores.StoreFor(*containerInfo)
            .SignBatch(*containerInfo, password, texts, encodedSignaturesList, certificateInfo,
                signingTime);
    });
}

void TSimpleSignVerify::SignStringArrayByIDCRD(
    const std::string& encodedFilesList, std::string& encodedSignaturesList, bool isStringInBase64)
{
    SignStringArrayWithIdCard(
        encodedFilesList, encodedSignaturesList, isStringInBase64, IdCardReaderURL);
}

void TSimpleSignVerify::SignByIDCard(const std::string& textStream, std::string& encodedSignature,
    std::int32_t& providerType, TDateTime /*signingTime*/)
{
    // The type goes through a local, so providerType changes only once signing has succeeded.
    int type = 0;
    SignBytesWithIdCard(textStream, encodedSignature, type, IdCardReaderURL);
    providerType = type;
}

} // namespace quillor
