#include "app/param_scan.h"

#include "app/params.h"
#include "common/text.h"

#include <algorithm>
#include <stdexcept>

namespace quillor {

TParamScan::TParamScan(std::string_view digestedName)
    : m_digestedName(digestedName)
{
}

void TParamScan::Read(std::string_view text, bool last)
{
    if (m_whole || text.size() < m_size) {
        throw std::logic_error("the parameter text was read whole already, or has shrunk");
    }
    if (m_ascii) {
        m_ascii = IsAscii(text.substr(m_size));
    }
    m_size = text.size();
    for (;;) {
        const auto separator = text.find(kParamSeparator, m_separatorFrom);
        const std::size_t lineEnd = separator == std::string_view::npos ? text.size() : separator;
        if (!m_named) {
            // "=" is no character of the separator: one seen here belongs to this line.
            const auto equals = text.substr(0, lineEnd).find('=', m_equalsFrom);
            if (equals == std::string_view::npos) {
                m_equalsFrom = lineEnd;
            } else {
                m_named = true;
                OnName(text.substr(m_lineStart, equals - m_lineStart), equals + 1);
            }
        }
        if (separator == std::string_view::npos) {
            break;
        }
        CloseLine(text, separator);
        m_lineStart = separator + kParamSeparator.size();
        m_separatorFrom = m_equalsFrom = m_lineStart;
        m_named = false;
    }
    if (last) {
        if (m_lineStart < text.size()) {
            CloseLine(text, text.size());
        }
        m_whole = true;
        return;
    }
    // A separator may begin in the last few bytes; they are looked at again with the next piece.
    const std::size_t tail = kParamSeparator.size() - 1;
    m_separatorFrom = std::max(m_separatorFrom, text.size() > tail ? text.size() - tail : 0);
    HashUpTo(text, m_separatorFrom);
}

void TParamScan::Lines(std::string_view text, std::vector<std::string_view>& lines) const
{
    lines.clear();
    lines.reserve(m_lines.size());
    for (const auto& [offset, size] : m_lines) {
        lines.push_back(text.substr(offset, size));
    }
}

void TParamScan::OnName(std::string_view name, std::size_t valueStart)
{
    // The first line of that name is the one ParamValue takes: once it is being hashed, or has
    // been, later ones are passed by.
    if (m_digestedName.empty() || m_hash || m_digest || !EqualsIgnoreCase(name, m_digestedName)) {
        return;
    }
    m_hash.emplace();
    m_valueStart = m_hashedTo = valueStart;
}

void TParamScan::HashUpTo(std::string_view text, std::size_t end)
{
    if (m_hash && end > m_hashedTo) {
        const auto piece = text.substr(m_hashedTo, end - m_hashedTo);
        m_hash->Update(piece);
        // The text read so far is ASCII throughout, or the value is looked at on its own.
        m_valueAscii = m_valueAscii && (m_ascii || IsAscii(piece));
        m_hashedTo = end;
    }
}

void TParamScan::CloseLine(std::string_view text, std::size_t end)
{
    ++m_lineCount;
    if (m_named) {
        m_lines.emplace_back(m_lineStart, end - m_lineStart);
    }
    if (m_hash) {
        HashUpTo(text, end);
        m_digest = TValueDigest {m_valueStart, end - m_valueStart, m_hash->finish(), m_valueAscii};
        m_hash.reset();
    }
}

} // namespace quillor
