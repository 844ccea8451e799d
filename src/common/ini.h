#pragma once
// An .ini file as the classic profile functions read and write it: sections and keys compared
// without regard to case, values trimmed and stripped of one pair of enclosing quotes, and writing
// that keeps every other section, key and comment of the file in place.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillor {

class IniFile {
public:
    // Reads the file if it exists; a missing or unreadable file reads as empty.
    explicit IniFile(std::filesystem::path path);

    const std::filesystem::path& path() const { return m_path; }

    bool hasKey(std::string_view section, std::string_view key) const;
    std::string readString(
        std::string_view section, std::string_view key, std::string_view defaultValue) const;
    // A value that is not an integer (decimal, or hexadecimal with "$" or "0x") gives the default.
    int readInteger(std::string_view section, std::string_view key, int defaultValue) const;
    // Integer read as Boolean: non-zero is true; a non-integer gives the default.
    bool readBool(std::string_view section, std::string_view key, bool defaultValue) const;

    void writeString(std::string_view section, std::string_view key, std::string_view value);
    void writeInteger(std::string_view section, std::string_view key, int value);
    void eraseKey(std::string_view section, std::string_view key);
    // Writes the file back (atomically, via a temporary file); throws std::runtime_error on
    // failure.
    void save() const;

private:
    std::filesystem::path m_path;
    std::vector<std::string> m_lines;

    // Index of the section header line, or npos.
    std::size_t findSection(std::string_view section) const;
    // Index of the key's line within the section starting at sectionLine, or npos.
    std::size_t findKey(std::size_t sectionLine, std::string_view key) const;
};

// Strict integer parsing as the settings reader uses it.
bool parseInteger(std::string_view text, int& value);

} // namespace quillor
