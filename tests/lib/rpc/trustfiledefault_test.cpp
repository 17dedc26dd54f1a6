/*
 * Takes the process's default trust file through a full round on disk: a lookup in a file that
 * does not exist yet, a write, then lookups of the written address and of a neighbouring one. It
 * works in a fresh temporary directory and also checks the permissions of the file created.
 */
#include "lib/rpc/rpctrustfile.h"
#include "lib/support/error.h"
#include "lib/support/strbuf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace trustfiledefault_test {

// Without a trust file set by the process, the server trust check reads and
// writes the real trust file on disk.
TEST(TrustFileDefault, TicketFileOnDiskRoundTrips)
{
    // A writable array is needed because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/vx-trustXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/trust.txt";

    // Clears any default set earlier in the process, so that GetDefault returns the built-in one.
    RpcTrustFile::SetDefault(nullptr);
    RpcTrustFile *file = RpcTrustFile::GetDefault();
    ASSERT_NE(file, nullptr);

    StrBuf value;
    EXPECT_FALSE(file->GetValue(StrPtr(path.c_str()), StrPtr("ssl:127.0.0.1:1666"),
                                StrPtr(RpcTrustFile::TrustedUser), value));

    Error e;
    StrPtr fingerprint("AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD");
    file->ReplaceValue(StrPtr(path.c_str()), StrPtr("ssl:127.0.0.1:1666"),
                       StrPtr(RpcTrustFile::TrustedUser), fingerprint, false, &e);
    ASSERT_FALSE(e.Test());
    ASSERT_TRUE(file->GetValue(StrPtr(path.c_str()), StrPtr("ssl:127.0.0.1:1666"),
                               StrPtr(RpcTrustFile::TrustedUser), value));
    EXPECT_STREQ(value.Text(), fingerprint.Text());
    // Another address has no entry.
    EXPECT_FALSE(file->GetValue(StrPtr(path.c_str()), StrPtr("ssl:127.0.0.1:1667"),
                                StrPtr(RpcTrustFile::TrustedUser), value));

    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask 077 covers group and others: mode 0600 gives 0, while 0644 would give 044 and fail.
    EXPECT_EQ(st.st_mode & 077, 0u);

    unlink(path.c_str());
    std::string cmd = std::string("rm -rf ") + dir;
    (void)std::system(cmd.c_str());
}

} // namespace trustfiledefault_test
