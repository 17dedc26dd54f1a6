// Fixture pieces of the file-object tests: a temporary directory per test,
// files made and read with plain POSIX calls, errors as text, and tunables
// reset afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/support/error.h"
#include "lib/support/strbuf.h"
#include "lib/support/tunables.h"
#include "lib/sys/filesys.h"
#include "platform/file.h"

namespace fileiotest {

// Taking the length from the StrPtr keeps NUL bytes inside the text.
inline std::string Str(const StrPtr &s)
{
    return std::string(s.Text(), static_cast<size_t>(s.Length()));
}

// The error's messages as one text, without the final line end.
inline std::string Text(const Error &e)
{
    StrBuf out;
    e.Fmt(&out);
    std::string text = Str(out);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

class FileIOFixture : public ::testing::Test {
protected:
    void SetUp() override { root_ = MakeTempDir("/tmp"); }
    // Every directory MakeTempDir recorded is removed, not just root_. Write permission is
    // restored first, since rm cannot delete entries from a directory a test left read-only.
    void TearDown() override
    {
        plat::ClearFaults();
        Tunables::ResetAll();
        for (const auto &dir : dirs_)
            std::system(("chmod -R u+w '" + dir + "' 2>/dev/null; rm -rf '" + dir + "'").c_str());
    }

    std::string MakeTempDir(const std::string &parent)
    {
        // mkdtemp replaces the six X characters in place, so templ holds the real name afterwards.
        // On failure the result is "" and nothing is recorded for removal.
        std::string templ = parent + "/vx-fileio-XXXXXX";
        if (!mkdtemp(templ.data()))
            return "";
        dirs_.push_back(templ);
        return templ;
    }

    std::string P(const std::string &rel) const { return root_ + "/" + rel; }

    // The ASSERT macros need a function returning void, and a failure leaves only Make, not the
    // calling test. The mode is applied by chmod at the end because the umask would trim a mode
    // given to open.
    void Make(const std::string &path, const std::string &content, mode_t mode = 0644)
    {
        int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        close(fd);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    }
    static std::string Content(const std::string &path)
    {
        int fd = open(path.c_str(), O_RDONLY);
        // The marker text keeps a file that cannot be opened apart from an empty one, which gives
        // "".
        if (fd < 0)
            return "<missing>";
        std::string out;
        char buf[65536];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        close(fd);
        return out;
    }
    static bool Exists(const std::string &path)
    {
        struct stat st;
        // lstat does not follow links, so a link whose target is gone still counts as existing.
        return lstat(path.c_str(), &st) == 0;
    }
    static mode_t Mode(const std::string &path)
    {
        struct stat st;
        // The mask keeps the permission bits together with setuid, setgid and sticky, and drops
        // the file type. A path that cannot be examined gives 0.
        return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
    static int64_t Size(const std::string &path)
    {
        struct stat st;
        // -1 stands for failure, because 0 is the size of an empty file.
        return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
    }

    // A binary file object for a path; utf8 makes its path charset UTF-8.
    static std::unique_ptr<FileSys> File(const std::string &path, int type = FST_BINARY,
                                         bool utf8 = false)
    {
        std::unique_ptr<FileSys> f(FileSys::Create(type));
        // The charset goes in before SetPath, so the path is already set under it.
        if (utf8)
            f->pathCharSet = 1;
        f->SetPath(StrPtr(path.c_str()));
        return f;
    }

    std::string root_;
    std::vector<std::string> dirs_;
};

}  // namespace fileiotest
