// Folder read-ahead against the test server, with real placeholders and
// reader processes: a program that reads small placeholders of one folder
// one after another finds the next ones on disk with the depot's bytes;
// a single read, reads by different programs, large files, unpinned files
// and other folders are never read ahead. The files a worker takes are
// printed with one print, and only bytes with a placeholder's recorded
// digest are taken from it.

#include "app/provider/readahead.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "app/provider/bigplaceholder.h"
#include "app/provider/prefetch.h"
#include "app/provider/providercollection.h"
#include "app/provider/vessixprovider.h"
#include "childwait.h"
#include "platform/cloudfiles.h"
#include "providerfixture.h"
#include "server/testserver.h"

namespace readahead_test {

using providertest::ProviderWorld;

constexpr size_t kSmall = 4096;

// The i-th small file of the folder d.
std::string Small(int i)
{
    char name[32];
    std::snprintf(name, sizeof name, "d/f%02d.bin", i);
    return name;
}

class ReadAheadTest : public ProviderWorld {
protected:
    void SetUp() override
    {
        ProviderWorld::SetUp();
        bigplaceholder::IsolateClient(env_, base_);
        ASSERT_EQ(mkdir((base_ + "/ws").c_str(), 0755), 0);
        std::string reason;
        if (!bigplaceholder::StartHydration(reason))
            GTEST_SKIP() << "real reads are not intercepted: " << reason;
        ReadAhead::Shared().SetEnabled(true);
    }
    void TearDown() override
    {
        bigplaceholder::EndHydration(provider_, server_);
        ReadAhead::Shared().SetEnabled(true);
        prefetch::SetStallTimeout(prefetch::kDefaultStallTimeout);
        ProviderWorld::TearDown();
    }

    // A server holding //depot/<folder>/<name> for each file (of that size,
    // bytes of its own), a provider of X:\ws and a placeholder of each file
    // at ws/<folder>/<name>. fields changes members of a placeholder's request.
    void Serve(const std::map<std::string, size_t> &files,
               const std::map<std::string, VessixProvider::RequestFields> &fields = {})
    {
        vxtest::TestFixture fixture = bigplaceholder::Fixture("x", 56, base_ + "/ws");
        uint64_t seed = 1;
        for (const auto &[path, size] : files) {
            vxtest::DepotFile f;
            f.path = "//depot/" + path;
            f.type = "binary";
            f.content = bigplaceholder::RandomBytes(size, seed++);
            contents_[path] = f.content;
            fixture.AddFile(f);
        }
        server_ = std::make_unique<vxtest::TestServer>(fixture);
        ASSERT_TRUE(server_->Start());
        ProviderCollection *collection = ProviderCollection::ResetInstanceForTests(ProviderCollection::Options());
        std::string startError;
        provider_ = collection->GetOrCreateProvider(u"X:\\ws", u"ws1", 56, &startError);
        ASSERT_TRUE(provider_) << startError;
        for (const auto &[path, content] : contents_) {
            const size_t slash = path.find('/');
            mkdir((base_ + "/ws/" + path.substr(0, slash)).c_str(), 0755);
            VessixProvider::RequestFields request = bigplaceholder::AddFields(content, server_->Address());
            request["depotFile"] = "//depot/" + path;
            if (auto changed = fields.find(path); changed != fields.end()) {
                for (const auto &[name, value] : changed->second)
                    request[name] = value;
            }
            std::string error;
            ASSERT_TRUE(provider_->CreatePlaceholder(error, Win(path), static_cast<int64_t>(content.size()), request,
                                                     false, false))
                << error;
        }
    }

    // n small files of the folder d (Small(0) on), served as Serve does;
    // their paths in order.
    std::vector<std::string> ServeSmall(int n)
    {
        std::map<std::string, size_t> files;
        std::vector<std::string> paths;
        for (int i = 0; i < n; ++i) {
            files[Small(i)] = kSmall;
            paths.push_back(Small(i));
        }
        Serve(files);
        return paths;
    }

    std::u16string Win(const std::string &path)
    {
        std::u16string out = u"X:\\ws\\";
        for (char c : path)
            out += c == '/' ? u'\\' : static_cast<char16_t>(c);
        return out;
    }
    std::string Posix(const std::string &path) { return base_ + "/ws/" + path; }

    // Runs cat of the files in a process of its own; true when it read
    // each file's depot bytes.
    bool Cat(const std::vector<std::string> &paths)
    {
        const std::string outPath = base_ + "/cat.out";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> argv{"cat"};
        std::string expected;
        for (const std::string &p : paths) {
            argv.push_back(Posix(p));
            expected += contents_[p];
        }
        std::vector<char *> args;
        for (std::string &a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        pid_t pid;
        const int rc = posix_spawnp(&pid, "cat", &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        if (rc != 0 || !vxchild::WaitChild(pid, &status) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return false;
        return vxtemp::ReadFile(outPath) == expected;
    }

    bool Resident(const std::string &path)
    {
        return bigplaceholder::ResidentBytes(Win(path)) == static_cast<int64_t>(contents_[path].size());
    }

    // The files wholly on disk; each must hold its depot bytes (read here
    // only once on disk: a read of this process is never held).
    std::vector<std::string> ResidentFiles()
    {
        std::vector<std::string> out;
        for (const auto &[path, content] : contents_) {
            if (!Resident(path))
                continue;
            out.push_back(path);
            EXPECT_TRUE(vxtemp::ReadFile(Posix(path)) == content) << path << " was read ahead with other bytes";
        }
        return out;
    }

    // Frees a placeholder again; a fetch that just ended may still hold it
    // for a moment.
    bool Free(const std::string &path)
    {
        for (int attempt = 0; attempt < 200; ++attempt) {
            plat::FileHandle h = plat::CreateFile(plat::WinPath(Win(path)), 0, plat::FILE_SHARE_READ,
                                                  plat::OPEN_EXISTING, 0);
            if (!h)
                return false;
            const plat::HRESULT hr = plat::CfDehydratePlaceholder(h, 0, -1, plat::CF_DEHYDRATE_FLAG_NONE);
            plat::CloseHandle(h);
            if (plat::Succeeded(hr))
                return true;
            if (hr != plat::CF_E_IN_USE)
                return false;
            usleep(10000);
        }
        return false;
    }

    bool WaitIdle() { return ReadAhead::Shared().WaitIdle(std::chrono::seconds(30)); }

    std::map<std::string, std::string> contents_;
    std::unique_ptr<vxtest::TestServer> server_;
    std::shared_ptr<VessixProvider> provider_;
};

// Two files of a folder read by one cat: the first window of the files
// after them is fetched in the background with the depot's bytes, and a cat
// of the whole folder then reads every file right. The folder is listed in
// several parts (the first window's worth, then the rest while the window is
// fetched): what the later parts bring begins no window by itself, and the
// scan's run ends.
TEST_F(ReadAheadTest, AScanFindsTheNextFilesOnDisk)
{
    constexpr int kFiles = 200;
    const std::vector<std::string> all = ServeSmall(kFiles);
    const uint64_t before = ReadAhead::Shared().Hydrated();
    ASSERT_TRUE(Cat({Small(0), Small(1)}));
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(ReadAhead::Shared().Hydrated() - before, ReadAhead::kFirstWindow);
    EXPECT_EQ(ResidentFiles().size(), 2 + ReadAhead::kFirstWindow);

    EXPECT_TRUE(Cat(all));
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(ResidentFiles().size(), static_cast<size_t>(kFiles));
}

// The window follows the order the program reads in: after two files of a
// folder read in the order the file system lists it (as grep -r reads), the
// next ones of that listing; after two files read by name where the listing
// puts something else between them (as `cat *` reads), the next names.
TEST_F(ReadAheadTest, TheWindowFollowsTheProgramsOrder)
{
    constexpr int kFiles = 40;
    std::map<std::string, size_t> files;
    for (const char *folder : {"l", "n"})
        for (int i = 0; i < kFiles; ++i)
            files[std::string(folder) + Small(i).substr(1)] = kSmall;
    Serve(files);
    auto listing = [&](const std::string &folder) {
        std::vector<std::string> names;
        DIR *dir = opendir(Posix(folder).c_str());
        while (dirent *e = dir ? readdir(dir) : nullptr)
            if (e->d_name[0] != '.')
                names.push_back(folder + "/" + e->d_name);
        if (dir)
            closedir(dir);
        return names;
    };
    struct Case {
        const char *what;
        std::vector<std::string> read;      // by the program, in its order
        std::vector<std::string> expected;  // read and read ahead
    };
    std::vector<Case> cases;
    const std::vector<std::string> listed = listing("l");
    ASSERT_EQ(listed.size(), static_cast<size_t>(kFiles));
    cases.push_back({"listing order", {listed[0], listed[1]},
                     std::vector<std::string>(listed.begin(), listed.begin() + 2 + ReadAhead::kFirstWindow)});
    // Two names in a row that the listing does not put side by side.
    const std::vector<std::string> byListing = listing("n");
    auto place = [&](const std::string &name) { return std::find(byListing.begin(), byListing.end(), name); };
    int first = 0;
    while (place("n" + Small(first + 1).substr(1)) == place("n" + Small(first).substr(1)) + 1)
        ++first;
    ASSERT_LT(first + 2 + static_cast<int>(ReadAhead::kFirstWindow), kFiles);
    Case byName{"name order", {"n" + Small(first).substr(1), "n" + Small(first + 1).substr(1)}, {}};
    for (int i = first; i < first + 2 + static_cast<int>(ReadAhead::kFirstWindow); ++i)
        byName.expected.push_back("n" + Small(i).substr(1));
    cases.push_back(byName);

    for (Case &c : cases) {
        ASSERT_TRUE(Cat(c.read)) << c.what;
        ASSERT_TRUE(WaitIdle()) << c.what;
        std::vector<std::string> resident;
        for (const std::string &path : ResidentFiles())
            if (path[0] == c.expected[0][0])
                resident.push_back(path);
        std::sort(c.expected.begin(), c.expected.end());
        EXPECT_EQ(resident, c.expected) << c.what;
    }
}

// What a scan never reads ahead: a file over the size bound, an unpinned
// file (to stay free), a file of another folder; the one small sibling left
// is the whole window.
TEST_F(ReadAheadTest, LargeUnpinnedAndOtherFoldersStayFree)
{
    Serve({{Small(0), kSmall},
           {Small(1), kSmall},
           {Small(2), kSmall},
           {"d/large.bin", ReadAhead::kMaxFileSize + 4096},
           {"d/unpinned.bin", kSmall},
           {"e/other.bin", kSmall}});
    ASSERT_TRUE(plat::ApplyCloudPinAttributes(Posix("d/unpinned.bin").c_str(), plat::FILE_ATTRIBUTE_UNPINNED));
    const uint64_t before = ReadAhead::Shared().Hydrated();
    ASSERT_TRUE(Cat({Small(0), Small(1)}));
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(ReadAhead::Shared().Hydrated() - before, 1u);
    EXPECT_EQ(ResidentFiles(), (std::vector<std::string>{Small(0), Small(1), Small(2)}));
}

// Reads that are no scan of one program read nothing ahead.
TEST_F(ReadAheadTest, ReadsThatAreNoScanReadNothingAhead)
{
    struct Case {
        const char *what;
        std::vector<std::vector<int>> cats;  // the files of each cat, in turn
        bool enabled;
    };
    const std::vector<Case> cases = {
        {"one file read", {{0}}, true},
        {"two files read by two programs", {{0}, {1}}, true},
        {"a scan with reading ahead switched off", {{0, 1, 2}}, false},
    };
    ServeSmall(20);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto &[path, content] : contents_) {
            if (Resident(path)) {
                ASSERT_TRUE(Free(path)) << path;
            }
        }
        ReadAhead::Shared().SetEnabled(c.enabled);
        const uint64_t before = ReadAhead::Shared().Hydrated();
        size_t read = 0;
        for (const auto &cat : c.cats) {
            std::vector<std::string> paths;
            for (int i : cat)
                paths.push_back(Small(i));
            read += paths.size();
            ASSERT_TRUE(Cat(paths));
        }
        ASSERT_TRUE(WaitIdle());
        EXPECT_EQ(ReadAhead::Shared().Hydrated(), before);
        EXPECT_EQ(ResidentFiles().size(), read);
    }
}

// The files of a scan read ahead are printed a share at a time, and the
// fetches take what their worker printed ahead instead of printing it again:
// a file is printed twice only when the program's own fetch of it came
// before its worker's print had ended.
TEST_F(ReadAheadTest, FilesReadAheadArePrintedTogetherAndOnce)
{
    constexpr int kFiles = 150;
    const std::vector<std::string> all = ServeSmall(kFiles);
    ASSERT_TRUE(Cat(all));
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(ResidentFiles().size(), static_cast<size_t>(kFiles));

    size_t prints = 0, together = 0;
    for (const vxtest::CommandRecord &c : server_->Commands()) {
        if (c.command != "print")
            continue;
        ++prints;
        size_t specs = 0;
        for (const std::string &a : c.args)
            specs += a.rfind("//", 0) == 0 ? 1 : 0;
        together += specs > 1 ? 1 : 0;
    }
    EXPECT_GT(together, 0u) << "no print of several files";
    EXPECT_LT(prints, static_cast<size_t>(kFiles));
    std::map<std::string, int> printed;  // depot file: times printed
    for (const vxtest::PrintRecord &p : server_->Prints())
        ++printed[p.depotFile];
    EXPECT_EQ(printed.size(), static_cast<size_t>(kFiles));
    for (const auto &[depotFile, times] : printed)
        EXPECT_LE(times, 2) << depotFile;
}

// What a batch holds: the bytes of the placeholders that land as the server
// stores them, of one server, found by that digest
// and size alone, and only while the batch lasts. A file whose depot bytes
// are not those its sync recorded is printed, but its placeholder's digest
// finds nothing.
TEST_F(ReadAheadTest, APrintAheadHoldsOnlyBytesWithAPlaceholdersDigest)
{
    const std::string otherBytes = bigplaceholder::RandomBytes(kSmall, 99);
    Serve({{"p/a.bin", kSmall},
           {"p/b.bin", kSmall},
           {"p/changed.bin", kSmall},
           {"p/lineend.txt", kSmall},
           {"p/utf16.txt", kSmall},
           {"p/keywords.txt", kSmall},
           {"p/large.bin", prefetch::kFileBytes + 1}},
          {{"p/changed.bin", {{"digest", vxtest::TestFixture::Md5Hex(otherBytes)}}},
           {"p/lineend.txt", {{"lineEnd", "unix"}, {"type", "text"}}},
           {"p/utf16.txt", {{"type", "utf16"}}},
           {"p/keywords.txt", {{"keywords", "1"}, {"type", "ktext"}}}});
    const std::string port = server_->Address();
    auto held = [&](const std::string &path) {
        const std::string &content = contents_[path];
        std::shared_ptr<const std::string> bytes =
            prefetch::Find(port, vxtest::TestFixture::Md5Hex(content), content.size());
        return bytes && *bytes == content;
    };
    std::vector<std::u16string> paths;
    for (const auto &[path, content] : contents_)
        paths.push_back(Win(path));
    {
        const prefetch::Batch batch(paths);
        EXPECT_EQ(batch.Held(), 3u);
        EXPECT_TRUE(held("p/a.bin"));
        EXPECT_TRUE(held("p/b.bin"));
        EXPECT_TRUE(held("p/changed.bin")) << "printed, held under the digest of what came";
        EXPECT_FALSE(prefetch::Find(port, vxtest::TestFixture::Md5Hex(otherBytes), kSmall))
            << "the changed file's recorded digest must find nothing";
        for (const char *path : {"p/lineend.txt", "p/utf16.txt", "p/keywords.txt", "p/large.bin"})
            EXPECT_FALSE(held(path)) << path;
        EXPECT_FALSE(prefetch::Find("other:1666", vxtest::TestFixture::Md5Hex(contents_["p/a.bin"]), kSmall));
    }
    EXPECT_FALSE(held("p/a.bin")) << "held after its batch ended";

    // One file is no batch: nothing is printed ahead.
    const size_t printsBefore = server_->Prints().size();
    const prefetch::Batch single({Win("p/a.bin")});
    EXPECT_EQ(single.Held(), 0u);
    EXPECT_EQ(server_->Prints().size(), printsBefore);
}

// A batch whose print stalls is given up after the stall timeout, holding
// nothing; a program's read of the files then fetches them on its own.
TEST_F(ReadAheadTest, APrintAheadThatStallsIsGivenUp)
{
    Serve({{"s/a.bin", kSmall}, {"s/b.bin", kSmall}});
    prefetch::SetStallTimeout(std::chrono::milliseconds(300));
    vxtest::FaultKnobs stall;
    stall.stallOnFunction = "user-print";
    server_->SetKnobs(stall);
    const auto start = std::chrono::steady_clock::now();
    {
        const prefetch::Batch batch({Win("s/a.bin"), Win("s/b.bin")});
        EXPECT_EQ(batch.Held(), 0u);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    server_->SetKnobs(vxtest::FaultKnobs());
    EXPECT_TRUE(Cat({"s/a.bin", "s/b.bin"}));
}

// A fetch of a file whose print ahead is under way waits for that print and
// takes its bytes: the file is printed once.
TEST_F(ReadAheadTest, AFetchWaitsForThePrintAheadUnderWay)
{
    Serve({{"w/a.bin", kSmall}, {"w/b.bin", kSmall}});
    vxtest::FaultKnobs slow;
    slow.delayPerChunkMs = 50;  // the batch's print takes a while
    server_->SetKnobs(slow);
    const prefetch::Batch batch({Win("w/a.bin"), Win("w/b.bin")});
    EXPECT_TRUE(Cat({"w/b.bin"}));
    EXPECT_EQ(batch.Held(), 2u);
    server_->SetKnobs(vxtest::FaultKnobs());
    size_t printsOfB = 0;
    for (const vxtest::PrintRecord &p : server_->Prints())
        printsOfB += p.depotFile == "//depot/w/b.bin" ? 1 : 0;
    EXPECT_EQ(printsOfB, 1u);
}

}  // namespace readahead_test
