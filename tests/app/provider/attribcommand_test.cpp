// The attribute command on a placeholder whose pin state cannot be stored:
// it says so, shows the state the file kept, and fails.

#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/cloudfiles.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/text.h"
#include "testkeeper.h"

namespace attribcommandtest {

// Runs a shell command; its exit status, with standard output in out and
// standard error in err.
int RunShell(const std::string &command, std::string &out, std::string &err, const std::string &dir)
{
    const std::string errPath = dir + "/stderr";
    out.clear();
    FILE *p = popen((command + " 2>'" + errPath + "'").c_str(), "r");
    if (!p)
        return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    const int status = pclose(p);
    err.clear();
    if (FILE *e = fopen(errPath.c_str(), "r")) {
        while ((n = fread(buf, 1, sizeof buf, e)) > 0)
            err.append(buf, n);
        fclose(e);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Sh(const std::string &command)
{
    if (system(command.c_str()) != 0)
        ADD_FAILURE() << "failed: " << command;
}

TEST(AttribCommandTest, APinThatCannotBeStoredIsReportedAndFails)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a file immutable (the non-root pass covers read-only files)";
    std::string dir = "/tmp/vx-attrib-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir.data()));
    plat::CfPlaceholderCreateInfo e;
    e.relativeFileName = u"held.bin";
    e.fsMetadata.fileSize = 5000;
    e.fsMetadata.attributes = plat::FILE_ATTRIBUTE_READONLY;
    e.posixMode = 0644;
    ASSERT_EQ(plat::CfCreatePlaceholders(plat::WinPath(plat::Utf8ToUtf16Lenient(dir)), &e, 1,
                                         plat::CF_CREATE_FLAG_NONE, nullptr),
              plat::S_OK);
    const std::string path = dir + "/held.bin";
    // An immutable file takes no attribute change, not even root's.
    if (system(("chattr +i '" + path + "' 2>/dev/null").c_str()) != 0) {
        Sh("rm -rf '" + dir + "'");
        GTEST_SKIP() << "this file system cannot make a file immutable";
    }
    std::string out, err;
    for (const char *change : {"+p", "+u"}) {
        SCOPED_TRACE(change);
        EXPECT_EQ(RunShell(std::string(VX_ATTRIB_EXE) + " " + change + " '" + path + "'", out, err, dir), 1);
        EXPECT_NE(err.find("vessix-attrib: " + path + ": "), std::string::npos) << err;
        EXPECT_EQ(out, "") << "nothing changed, so nothing is shown as changed";
    }
    EXPECT_EQ(plat::CloudAttributesOfPath(path.c_str()) & (plat::FILE_ATTRIBUTE_PINNED | plat::FILE_ATTRIBUTE_UNPINNED),
              0u);
    Sh("chattr -i '" + path + "'");
    Sh("rm -rf '" + dir + "'");
}

}  // namespace attribcommandtest
