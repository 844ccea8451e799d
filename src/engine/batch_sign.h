#pragma once
// Batch signing: a list of texts or Base64-encoded files joined by "@!@!@!" is signed element by
// element and answered as a list of tagged signatures ("<provider type>!!!<Base64>") in the same
// order. The key-based batch is a method of TSimpleSignVerify; the list format and the ID-card
// batch, which touch no engine state, are here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillor {

inline constexpr const char* kSignListSeparator = "@!@!@!";
// Provider type that tags signatures made with the national ID card.
inline constexpr int kIdCardProviderType = 424;

inline constexpr const char* kNothingToSignMessage = "Не передан объект для подписания";
inline constexpr const char* kEmptyFileMessage = "Нельзя подписывать пустые файлы";

// Splits a list text into its elements; fails with kNothingToSignMessage for an empty text and
// with kEmptyFileMessage when any element is empty (a trailing separator makes one).
std::vector<std::string> SplitSignList(const std::string& aList);

// The same elements as views into the list text (which must outlive them), with the same checks.
std::vector<std::string_view> SplitSignListViews(std::string_view aList);

// Appends one element, with the separator before every element but the first.
void AppendSignListItem(std::string& aList, const std::string& aItem);

// "<provider type>!!!" + text.
void PrefixProviderType(std::string& aText, int aProviderType);

// "<provider type>!!!" + the Base64 of a signature: one element of a signature list.
std::string TaggedBase64(const std::string& aSignature, std::uint32_t aProviderType);

// The bytes every element stands for: the decoded Base64 text when aIsBase64, else the text in the
// ANSI code page. An element that is not Base64 fails before anything is signed.
std::vector<std::string> SignListBytes(const std::vector<std::string>& aItems, bool aIsBase64);
// The same, releasing each element's text as soon as its bytes are made.
std::vector<std::string> SignListBytes(std::vector<std::string>&& aItems, bool aIsBase64);

// The bytes of one element at a time, made only when that element is signed: a large list is
// never held a second time as bytes. Every element is checked when the list is taken, so that one
// that is not Base64 still fails before anything is signed.
class TSignListBytes {
public:
    TSignListBytes(std::string_view aList, bool aIsBase64);
    std::size_t Count() const { return m_items.size(); }
    // Into aBytes, whose room is used again: one buffer serves the whole list.
    void Bytes(std::size_t aIndex, std::string& aBytes) const;
    // The element's text when it is Base64 exactly as Base64Encode would make it of its bytes
    // (and not empty): a peer that takes Base64 can have it as it is.
    std::optional<std::string_view> CanonicalBase64(std::size_t aIndex) const;

private:
    std::vector<std::string_view> m_items;
    std::vector<bool> m_canonical;
    bool m_isBase64;
};

// Signs every element with the ID card through the card-reader service at aIdCardReaderUrl.
// Elements are UTF-8 texts (signed as their ANSI code page bytes) or, with aIsBase64, Base64 texts
// passed to the service as they are. On a failure aSignatures holds the signatures made so far.
void SignStringArrayWithIdCard(const std::string& aList, std::string& aSignatures, bool aIsBase64,
    const std::string& aIdCardReaderUrl);

// Signs the bytes with the ID card; aProviderType becomes 424.
void SignBytesWithIdCard(const std::string& aBytes, std::string& aSignature, int& aProviderType,
    const std::string& aIdCardReaderUrl);

} // namespace quillor
