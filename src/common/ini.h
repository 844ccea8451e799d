#pragma once
// An .ini file as the classic profile functions read and write it: sections and keys compared
// without regard to case, values trimmed and stripped of one pair of enclosing quotes, and writing
// that keeps every other section, key and comment of the file in place.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillor {

class TIniFile {
public:
    // Reads the file if it exists; a missing or unreadable file reads as empty.
    explicit TIniFile(std::filesystem::path path);

    const std::filesystem::path& Path() const { return m_path; }

    bool HasKey(std::string_view section, std::string_view key) const;
    std::string ReadString(
        std::string_view section, std::string_view key, std::string_view defaultValue) const;
    // A value that is not an integer (decimal, or hexadecimal with "$" or "0x") gives the default.
    int ReadInteger(std::string_view section, std::string_view key, int defaultValue) const;
    // Integer read as Boolean: non-zero is true; a non-integer gives the default.
    bool ReadBool(std::string_view section, std::string_view key, bool defaultValue) const;

    void WriteString(std::string_view section, std::string_view key, std::string_view value);
    void WriteInteger(std::string_view section, std::string_view key, int value);
    void EraseKey(std::string_view section, std::string_view key);
    // Writes the file back (atomically, via a temporary file); throws std::runtime_error on
    // failure.
    void Save() const;

private:
    std::filesystem::path m_path;
    std::vector<std::string> m_lines;

    // Index of the section header line, or npos.
    std::size_t FindSection(std::string_view section) const;
    // Index of the key's line within the section starting at sectionLine, or npos.
    std::size_t FindKey(std::size_t sectionLine, std::string_view key) const;
};

// Strict integer parsing as the settings reader uses it.
bool ParseInteger(std::string_view text, int& value);

} // namespace quillor
