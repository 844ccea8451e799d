#include "common/ini.h"

#include "common/files.h"
#include "common/private_files.h"
#include "common/text.h"

#include <charconv>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace quillor {

namespace {

constexpr std::size_t kNpos = std::string::npos;

bool SectionName(const std::string& line, std::string& name)
{
    const std::string t = Trim(line);
    if (t.size() < 2 || t.front() != '[') {
        return false;
    }
    const std::size_t close = t.find(']');
    if (close == kNpos) {
        return false;
    }
    name = Trim(std::string_view(t).substr(1, close - 1));
    return true;
}

bool KeyOf(const std::string& line, std::string& key, std::string& value)
{
    const std::string t = Trim(line);
    if (t.empty() || t.front() == ';' || t.front() == '#' || t.front() == '[') {
        return false;
    }
    const std::size_t eq = t.find('=');
    if (eq == kNpos) {
        return false;
    }
    key = Trim(std::string_view(t).substr(0, eq));
    value = Trim(std::string_view(t).substr(eq + 1));
    return true;
}

std::string Unquote(std::string value)
{
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')
        && value.back() == value.front()) {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

} // namespace

bool ParseInteger(std::string_view text, int& value)
{
    std::string t = Trim(text);
    bool negative = false;
    std::size_t pos = 0;
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
        negative = t[0] == '-';
        pos = 1;
    }
    int base = 10;
    if (t.compare(pos, 1, "$") == 0) {
        base = 16;
        pos += 1;
    } else if (t.compare(pos, 2, "0x") == 0 || t.compare(pos, 2, "0X") == 0) {
        base = 16;
        pos += 2;
    }
    if (pos >= t.size()) {
        return false;
    }
    long long v = 0;
    const auto [ptr, ec] = std::from_chars(t.data() + pos, t.data() + t.size(), v, base);
    if (ec != std::errc() || ptr != t.data() + t.size()) {
        return false;
    }
    v = negative ? -v : v;
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
        return false;
    }
    value = static_cast<int>(v);
    return true;
}

TIniFile::TIniFile(std::filesystem::path path)
    : m_path(std::move(path))
{
    std::istringstream in(ReadWholeFile(m_path).value_or(std::string()));
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        m_lines.push_back(std::move(line));
    }
    // Every leading byte-order mark: a save writes none, so a file that had two must not read
    // differently before and after one.
    while (!m_lines.empty() && m_lines.front().compare(0, 3, "\xEF\xBB\xBF") == 0) {
        m_lines.front().erase(0, 3);
    }
}

std::size_t TIniFile::FindSection(std::string_view section) const
{
    std::string name;
    for (std::size_t i = 0; i < m_lines.size(); ++i) {
        if (SectionName(m_lines[i], name) && EqualsIgnoreCase(name, section)) {
            return i;
        }
    }
    return kNpos;
}

std::size_t TIniFile::FindKey(std::size_t sectionLine, std::string_view key) const
{
    std::string name;
    std::string value;
    for (std::size_t i = sectionLine + 1; i < m_lines.size(); ++i) {
        if (SectionName(m_lines[i], name)) {
            break;
        }
        if (KeyOf(m_lines[i], name, value) && EqualsIgnoreCase(name, key)) {
            return i;
        }
    }
    return kNpos;
}

bool TIniFile::HasKey(std::string_view section, std::string_view key) const
{
    const std::size_t s = FindSection(section);
    return s != kNpos && FindKey(s, key) != kNpos;
}

std::string TIniFile::ReadString(
    std::string_view section, std::string_view key, std::string_view defaultValue) const
{
    const std::size_t s = FindSection(section);
    const std::size_t k = s == kNpos ? kNpos : FindKey(s, key);
    if (k == kNpos) {
        return std::string(defaultValue);
    }
    std::string name;
    std::string value;
    KeyOf(m_lines[k], name, value);
    return Unquote(value);
}

int TIniFile::ReadInteger(std::string_view section, std::string_view key, int defaultValue) const
{
    int value = 0;
    return ParseInteger(ReadString(section, key, ""), value) ? value : defaultValue;
}

bool TIniFile::ReadBool(std::string_view section, std::string_view key, bool defaultValue) const
{
    return ReadInteger(section, key, defaultValue ? 1 : 0) != 0;
}

void TIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value)
{
    const std::string line = std::string(key) + "=" + std::string(value);
    std::size_t s = FindSection(section);
    if (s == kNpos) {
        if (!m_lines.empty() && !Trim(m_lines.back()).empty()) {
            m_lines.emplace_back();
        }
        // Appended piece by piece: GCC 12 warns (-Wrestrict, release builds) about the inlined
        // copies of a string addition that begins with a literal.
        std::string header(1, '[');
        header.append(section).append(1, ']');
        m_lines.push_back(std::move(header));
        m_lines.push_back(line);
        return;
    }
    if (const std::size_t k = FindKey(s, key); k != kNpos) {
        m_lines[k] = line;
        return;
    }
    // Append after the last non-blank line of the section.
    std::size_t insertAt = s + 1;
    std::string name;
    for (std::size_t i = s + 1; i < m_lines.size() && !SectionName(m_lines[i], name); ++i) {
        if (!Trim(m_lines[i]).empty()) {
            insertAt = i + 1;
        }
    }
    m_lines.insert(m_lines.begin() + static_cast<std::ptrdiff_t>(insertAt), line);
}

void TIniFile::WriteInteger(std::string_view section, std::string_view key, int value)
{
    WriteString(section, key, std::to_string(value));
}

void TIniFile::EraseKey(std::string_view section, std::string_view key)
{
    const std::size_t s = FindSection(section);
    if (const std::size_t k = s == kNpos ? kNpos : FindKey(s, key); k != kNpos) {
        m_lines.erase(m_lines.begin() + static_cast<std::ptrdiff_t>(k));
    }
}

void TIniFile::Save() const
{
    std::ostringstream text;
    for (const auto& line : m_lines) {
        text << line << "\r\n";
    }
    // Settings may hold a protected password: the file is the user's alone.
    std::error_code ec;
    if (!ReplacePrivateFile(m_path, text.str(), ec)) {
        throw std::runtime_error("cannot replace " + m_path.string() + ": " + ec.message());
    }
}

} // namespace quillor
