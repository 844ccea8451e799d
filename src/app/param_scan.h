#pragma once
// What is learnt of a large parameter text while it arrives, while each piece is still in the
// cache: whether it is plain ASCII, where its lines lie, and (for a signature of one text) the
// SHA-256 of the value of the parameter the command names. Reading tens of megabytes again once the
// body is complete costs about as much as receiving them.
//
// This is the one definition of how parameter text splits into lines: SplitParams reads a whole
// text through it. Only the lines that hold a name (an "=") are kept, since no other can give a
// value: the table grows with what the text says, not with its separators (a body of nothing but
// separators would otherwise cost more than three times its size in line entries).

#include "platform/digest.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillor {

class TParamScan {
public:
    struct TValueDigest {
        std::size_t Offset = 0; // where the value begins in the text
        std::size_t Size = 0;
        std::string Sha256;
        bool Ascii = true; // the value alone
    };

    // digestedName: also work out the SHA-256 of the value that ParamValue(lines, digestedName)
    // would give; empty for none.
    explicit TParamScan(std::string_view digestedName = {});

    // Reads what text holds beyond what earlier calls read; text must begin with the bytes given
    // before, unchanged. last: the text is whole; nothing may be read after it.
    void Read(std::string_view text, bool last);

    // True once the whole of a text of this size has been read.
    bool Covers(std::string_view text) const { return m_whole && m_size == text.size(); }
    bool Ascii() const { return m_ascii; }
    // The lines that SplitParams would give and that hold an "=", in order, as views into text.
    void Lines(std::string_view text, std::vector<std::string_view>& lines) const;
    // How many lines SplitParams would give, those without a name included.
    std::size_t LineCount() const { return m_lineCount; }
    // Room taken by the table of lines (entries), for checks of its growth.
    std::size_t TableCapacity() const { return m_lines.capacity(); }
    // Known once the text is whole and has a line of the digested name.
    const std::optional<TValueDigest>& ValueDigest() const { return m_digest; }
    const std::string& DigestedName() const { return m_digestedName; }

private:
    void OnName(std::string_view name, std::size_t valueStart);
    void HashUpTo(std::string_view text, std::size_t end);
    void CloseLine(std::string_view text, std::size_t end);

    std::string m_digestedName;
    bool m_ascii = true;
    bool m_whole = false;
    std::size_t m_size = 0; // read so far
    std::vector<std::pair<std::size_t, std::size_t>> m_lines; // offset, size: named lines
    std::size_t m_lineCount = 0;

    // The line being read.
    std::size_t m_lineStart = 0;
    std::size_t m_separatorFrom = 0; // no separator begins before this
    std::size_t m_equalsFrom = 0; // no "=" of the line before this
    bool m_named = false; // its "=" has been seen

    std::optional<platform::TSha256> m_hash; // while the STRING value is read
    std::size_t m_valueStart = 0;
    std::size_t m_hashedTo = 0;
    bool m_valueAscii = true;
    std::optional<TValueDigest> m_digest;
};

} // namespace quillor
