// The URI source: content addresses of local files, and the files of the
// sample folder that content addresses name, never a file outside it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "app/shell/urisource.h"
#include "platform/storageprovider.h"
#include "shellworld.h"

namespace urisource_test {

using shelltest::ShellWorld;
using winrt::Vessix::implementation::UriSource;

// Has to stand above kPathCases: globals of one source file are initialised in the order they are
// written, and that table joins this string and kId into its addresses.
const std::u16string kUri = UriSource::kContentUriPrefix;
const std::u16string kId = UriSource::kContentIdPrefix;

struct InfoCase {
    const char *name;
    std::u16string path;
    std::u16string fileName;
};

// Makes a failing case print its name instead of the raw bytes of the struct.
void PrintTo(const InfoCase &c, std::ostream *os) { *os << c.name; }

// The expected name is what follows the last backslash, slash or drive colon. C:report.txt has no
// separator at all, yet the drive is cut off and report.txt remains.
const InfoCase kInfoCases[] = {
    {"DrivePath", u"X:\\ws\\docs\\report.txt", u"report.txt"},
    {"ForwardSlashes", u"/home/u/ws/report.txt", u"report.txt"},
    {"BareName", u"report.txt", u"report.txt"},
    {"DriveRelative", u"C:report.txt", u"report.txt"},
};

class ContentInfo : public ::testing::TestWithParam<InfoCase> {};

TEST_P(ContentInfo, NamesTheFileOnTheSampleHost)
{
    auto source = plat::MakeComObject<UriSource>();
    plat::StorageProviderGetContentInfoForPathResult result;
    // Preset to a value the call has to overwrite, so the Success expected below cannot be a
    // leftover.
    result.status = plat::StorageProviderUriSourceStatus_NoSyncRoot;
    ASSERT_EQ(source->GetContentInfoForPath(GetParam().path, &result), plat::S_OK);
    EXPECT_EQ(result.status, plat::StorageProviderUriSourceStatus_Success);
    // Written out instead of built from kId and kUri, so a changed prefix constant fails here. For
    // X:\ws\docs\report.txt both addresses hold only report.txt; the folders do not show in them.
    EXPECT_EQ(result.contentId, u"http://vessix.example/contentId/" + GetParam().fileName);
    EXPECT_EQ(result.contentUri,
              u"http://vessix.example/contentUri/" + GetParam().fileName + u"?StorageProviderId=TestStorageProvider");
}

INSTANTIATE_TEST_SUITE_P(Paths, ContentInfo, ::testing::ValuesIn(kInfoCases),
                         [](const ::testing::TestParamInfo<InfoCase> &info) { return std::string(info.param.name); });

struct PathCase {
    const char *name;
    std::u16string uri;
    std::u16string path;  // empty: FileNotFound
};

void PrintTo(const PathCase &c, std::ostream *os) { *os << c.name; }

// Scheme, host and prefix must all match. The query is cut at the question mark, and separators
// inside the address stay as they are, so sub/deep.txt gives samples\sub/deep.txt. Dot components
// are refused even where they would stay inside the folder, as in ./report.txt.
const PathCase kPathCases[] = {
    {"FileOfTheSampleFolder", kUri + u"report.txt", u"samples\\report.txt"},
    {"QueryIsDropped", kUri + u"report.txt?StorageProviderId=TestStorageProvider", u"samples\\report.txt"},
    {"FileOfASubfolder", kUri + u"sub/deep.txt", u"samples\\sub/deep.txt"},
    {"MissingFile", kUri + u"missing.txt", u""},
    {"OtherHost", u"http://other.example/contentUri/report.txt", u""},
    {"OtherScheme", u"https://vessix.example/contentUri/report.txt", u""},
    {"ContentIdIsNoContentUri", kId + u"report.txt", u""},
    {"NothingAfterThePrefix", kUri, u""},
    // A content address never leaves the sample folder, although each of
    // these would name the existing file next to it.
    {"ParentWithBackslash", kUri + u"..\\secret.txt", u""},
    {"ParentWithSlash", kUri + u"../secret.txt", u""},
    {"ParentBehindASubfolder", kUri + u"sub/../../secret.txt", u""},
    {"ParentBeforeTheQuery", kUri + u"..?x=1/secret.txt", u""},
    {"DotComponent", kUri + u"./report.txt", u""},
    {"RootedPath", kUri + u"\\secret.txt", u""},
    {"DrivePath", kUri + u"X:\\secret.txt", u""},
    {"DriveRelative", kUri + u"X:secret.txt", u""},
};

// The sample folder in a temporary current folder, with a file beside it
// that no content address may reach.
class PathForUri : public ShellWorld, public ::testing::WithParamInterface<PathCase> {
protected:
    // The base class goes first because Posix and base_ belong to its world. The old current
    // folder is saved before anything is changed, so TearDown can return to it.
    void SetUp() override
    {
        ShellWorld::SetUp();
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        savedCwd_ = cwd;
        ASSERT_EQ(mkdir(Posix("samples").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(Posix("samples/sub").c_str(), 0755), 0);
        std::ofstream(Posix("samples/report.txt")) << "report";
        std::ofstream(Posix("samples/sub/deep.txt")) << "deep";
        std::ofstream(Posix("secret.txt")) << "secret";
        // The expected paths start with a relative samples folder, so they are found through the
        // current folder.
        ASSERT_EQ(chdir(base_.c_str()), 0);
    }
    // The current folder belongs to the whole process, so later tests would inherit it if it were
    // not put back. savedCwd_ is empty when SetUp stopped before reading it, and then there is
    // nothing to return to.
    void TearDown() override
    {
        if (!savedCwd_.empty()) {
            EXPECT_EQ(chdir(savedCwd_.c_str()), 0);
        }
        ShellWorld::TearDown();
    }

    std::string savedCwd_;
};

// A refused address also returns S_OK; only the status and the empty path tell it from a resolved
// one.
TEST_P(PathForUri, ResolvesInsideTheSampleFolderOnly)
{
    ASSERT_NO_FATAL_FAILURE(StartServer());
    plat::ComPtr<plat::IStorageProviderUriSource> source = Activate<plat::IStorageProviderUriSource>(UriSource::kClsid);
    ASSERT_TRUE(source);
    plat::StorageProviderGetPathForContentUriResult result;
    // Neither expected outcome, so a call that leaves the status alone fails both branches.
    result.status = plat::StorageProviderUriSourceStatus_NoSyncRoot;
    OnServer(UriSource::kClsid, [&] { EXPECT_EQ(source->GetPathForContentUri(GetParam().uri, &result), plat::S_OK); });
    if (GetParam().path.empty()) {
        EXPECT_EQ(result.status, plat::StorageProviderUriSourceStatus_FileNotFound);
        EXPECT_EQ(result.path, u"");
    } else {
        EXPECT_EQ(result.status, plat::StorageProviderUriSourceStatus_Success);
        EXPECT_EQ(result.path, GetParam().path);
    }
}

INSTANTIATE_TEST_SUITE_P(Uris, PathForUri, ::testing::ValuesIn(kPathCases),
                         [](const ::testing::TestParamInfo<PathCase> &info) { return std::string(info.param.name); });

}  // namespace urisource_test
