// Who may read what a security package writes, as Linux modes say it (on Windows the folder's
// owner-only DACL decides, tests/windows/user_files_test.cpp).
#include "update/security_package.h"

#include "update/package_fixture.h"

#include "support/file_modes.h"

#include <gtest/gtest.h>

using namespace quillor;
using namespace quillor::test;

namespace {

TEST(SecurityPackage, EveryFileWrittenIsTheUsersAloneWhateverTheUmask)
{
    TTempDir dir;
    const test::TScopedUmask open(0);
    const auto replaced = UnpackSecurityPackage(
        Base64Encode(MakeZip({{"hostcert.cer", "cert"}, {"hostkey.pem", "key"}})), dir.Path());
    EXPECT_EQ(test::ModeOf(dir.Path() / "hostcert.cer"), 0600u);
    EXPECT_EQ(test::ModeOf(dir.Path() / "hostkey.pem"), 0600u);
}

} // namespace
