#pragma once
// A settings file in a folder of the test's own, and the proxy key file (Linux) beside it.

#include "pathloader/protect.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace quillor::test {

class PathLoaderSettings : public ::testing::Test {
protected:
    void SetUp() override { SetProtectKeyPath(m_dir.Path() / "key" / "proxy.key"); }
    void TearDown() override { SetProtectKeyPath({}); }
    std::filesystem::path Ini() const { return m_dir.Path() / "quillor.ini"; }
    TTempDir m_dir;
};

} // namespace quillor::test
