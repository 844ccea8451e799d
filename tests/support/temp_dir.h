#pragma once
// A fresh folder of a test's own, removed with everything in it; whole text files in and out.

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

namespace quillor::test {

class TTempDir {
public:
    TTempDir()
    {
        std::random_device device;
        const std::filesystem::path base = std::filesystem::temp_directory_path();
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::ostringstream name;
            name << "quillor-test-" << std::hex << device() << device();
            std::error_code ec;
            // Made by us alone: create_directory says false for a name that already exists.
            if (std::filesystem::create_directory(base / name.str(), ec)) {
                m_path = base / name.str();
                std::filesystem::permissions(m_path, std::filesystem::perms::owner_all,
                    std::filesystem::perm_options::replace, ec);
                return;
            }
        }
        throw std::runtime_error("cannot make a temporary folder");
    }
    ~TTempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;
    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

inline void WriteText(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string ReadText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

} // namespace quillor::test
