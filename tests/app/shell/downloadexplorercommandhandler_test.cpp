// The "Download file(s)" command as the shell uses it: its state for
// selections in and outside workspaces, its fixed answers and its site, and
// an invoke that returns at once and hydrates the selected placeholders from
// the test server on a pool thread.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/shell/downloadexplorercommandhandler.h"
#include "platform/cloudfiles.h"
#include "platform/file.h"
#include "platform/fileinfo.h"
#include "shellworld.h"

namespace downloadcommand_test {

using shelltest::ShellWorld;

// A selection that claims more items than it holds: asking for a missing
// one fails with E_INVALIDARG.
class ShortSelection final : public plat::ComObject<plat::IShellItemArray> {
public:
    // The two arguments are not compared, so the claim can exceed what is held. The tests here
    // hold one item and claim 2 or 3.
    ShortSelection(std::vector<plat::ComPtr<plat::IShellItem>> items, uint32_t claimed)
        : items_(std::move(items)), claimed_(claimed)
    {
    }
    plat::HRESULT GetCount(uint32_t *count) override
    {
        *count = claimed_;
        return plat::S_OK;
    }
    // Index 0 of a one-item selection succeeds and index 1 fails with the out pointer already
    // null. The copied pointer is detached, so the caller gets a reference of its own to release
    // while items_ keeps the original.
    plat::HRESULT GetItemAt(uint32_t index, plat::IShellItem **item) override
    {
        *item = nullptr;
        if (index >= items_.size())
            return plat::E_INVALIDARG;
        *item = plat::ComPtr<plat::IShellItem>(items_[index]).Detach();
        return plat::S_OK;
    }

private:
    std::vector<plat::ComPtr<plat::IShellItem>> items_;
    uint32_t claimed_;
};

// A failed lookup is recorded with its path in readable form, but the test goes on, because an
// EXPECT does not leave the function.
plat::ComPtr<plat::IShellItem> Item(const std::u16string &path)
{
    plat::ComPtr<plat::IShellItem> item;
    EXPECT_EQ(plat::SHCreateItemFromParsingName(path, nullptr, plat::IShellItem::kIid, item.PutVoid()), plat::S_OK)
        << plat::Utf16ToUtf8Lenient(path);
    return item;
}

plat::ComPtr<plat::IShellItemArray> Selection(const std::vector<std::u16string> &paths)
{
    // The array call takes raw pointers, so held must own the items until that call has returned.
    // Growth of held does no harm: items points at the COM objects, not at the vector's elements.
    std::vector<plat::ComPtr<plat::IShellItem>> held;
    std::vector<plat::IShellItem *> items;
    for (const auto &p : paths) {
        held.push_back(Item(p));
        items.push_back(held.back().Get());
    }
    plat::ComPtr<plat::IShellItemArray> selection;
    EXPECT_EQ(plat::SHCreateShellItemArrayFromItems(items, selection.Put()), plat::S_OK);
    return selection;
}

void WriteFile(const std::string &path, const std::string &content)
{
    // Binary mode keeps the bytes as given. The stream closes when the function returns, so the
    // next step already finds the content on disk.
    std::ofstream out(path, std::ios::binary);
    out << content;
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A bare workspace X:\ws with a present file, a dehydrated placeholder and a
// folder, a file outside every workspace, and the server serving the command.
class DownloadCommandWorld : public ShellWorld {
protected:
    void SetUp() override
    {
        ShellWorld::SetUp();
        // This also creates the folder ws on disk, so it has to come before the files, the folder
        // and the placeholder put into it.
        ASSERT_TRUE(BareWorkspace("ws", u"ws1"));
        WriteFile(Posix("ws/present.txt"), "present");
        ASSERT_EQ(mkdir(Posix("ws/folder").c_str(), 0755), 0);
        plat::CfPlaceholderCreateInfo cloud;
        cloud.relativeFileName = u"cloud.bin";
        // Only the metadata says 10000 bytes; no content is supplied. The check below makes sure
        // the file really starts offline, since the enabled cases rest on it.
        cloud.fsMetadata.fileSize = 10000;
        cloud.fileIdentity = "cloud";
        ASSERT_EQ(plat::CfCreatePlaceholders(plat::WinPath(u"X:\\ws"), &cloud, 1, 0, nullptr), plat::S_OK);
        ASSERT_NE(plat::GetFileAttributes(plat::WinPath(u"X:\\ws\\cloud.bin")) & plat::FILE_ATTRIBUTE_OFFLINE, 0u);
        ASSERT_EQ(mkdir(Posix("out").c_str(), 0755), 0);
        WriteFile(Posix("out/plain.txt"), "outside");
        // An ASSERT inside StartServer leaves only that function; the wrapper makes SetUp stop as
        // well.
        ASSERT_NO_FATAL_FAILURE(StartServer());
        command_ = Activate<plat::IExplorerCommand>(DownloadExplorerCommandHandler::kClsid);
        ASSERT_TRUE(command_);
    }
    void TearDown() override
    {
        // The command is an object of the COM server, so it is released before the base class ends
        // that server.
        command_.Reset();
        ShellWorld::TearDown();
    }

    // Runs on the apartment that serves the command. The tests read their captured locals right
    // afterwards, so the call has to be finished when this returns.
    void OnCommand(const std::function<void()> &call) { OnServer(DownloadExplorerCommandHandler::kClsid, call); }

    plat::ComPtr<plat::IExplorerCommand> command_;
};

struct StateCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits or underscores.
    const char *name;
    std::vector<std::u16string> items;
    uint32_t expected;
};

// Lets googletest show the case by name instead of dumping the bytes of the struct.
void PrintTo(const StateCase &c, std::ostream *os) { *os << c.name; }

// In a mixed selection enabled wins over disabled and disabled over hidden: present.txt with
// plain.txt is disabled in either order, while present.txt with cloud.bin is enabled. A folder in
// a workspace is enabled without a look at its content, as X:\ws\folder is empty.
const StateCase kStateCases[] = {
    {"PresentFileIsDisabled", {u"X:\\ws\\present.txt"}, plat::ECS_DISABLED},
    {"FolderIsEnabled", {u"X:\\ws\\folder"}, plat::ECS_ENABLED},
    {"DehydratedFileIsEnabled", {u"X:\\ws\\cloud.bin"}, plat::ECS_ENABLED},
    {"FileOutsideIsHidden", {u"X:\\out\\plain.txt"}, plat::ECS_HIDDEN},
    {"PresentThenDehydratedIsEnabled", {u"X:\\ws\\present.txt", u"X:\\ws\\cloud.bin"}, plat::ECS_ENABLED},
    {"DehydratedThenOutsideIsEnabled", {u"X:\\ws\\cloud.bin", u"X:\\out\\plain.txt"}, plat::ECS_ENABLED},
    {"PresentThenOutsideIsDisabled", {u"X:\\ws\\present.txt", u"X:\\out\\plain.txt"}, plat::ECS_DISABLED},
    {"OutsideThenPresentIsDisabled", {u"X:\\out\\plain.txt", u"X:\\ws\\present.txt"}, plat::ECS_DISABLED},
    {"WorkspaceRootIsEnabled", {u"X:\\ws"}, plat::ECS_ENABLED},
    {"OutsideFolderIsHidden", {u"X:\\out"}, plat::ECS_HIDDEN},
};

class DownloadCommandState : public DownloadCommandWorld, public ::testing::WithParamInterface<StateCase> {};

TEST_P(DownloadCommandState, FollowsTheSelection)
{
    plat::ComPtr<plat::IShellItemArray> selection = Selection(GetParam().items);
    // The start value is none of the expected states, so a call that answers S_OK without writing
    // the state is noticed.
    uint32_t state = 99;
    OnCommand([&] { EXPECT_EQ(command_->GetState(selection.Get(), false, &state), plat::S_OK); });
    EXPECT_EQ(state, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Selections, DownloadCommandState, ::testing::ValuesIn(kStateCases),
                         [](const ::testing::TestParamInfo<StateCase> &info) { return std::string(info.param.name); });

TEST_F(DownloadCommandWorld, WithoutASelectionTheCommandIsHidden)
{
    // A null selection is not an error: the call succeeds and the answer is the hidden state.
    uint32_t state = 99;
    OnCommand([&] { EXPECT_EQ(command_->GetState(nullptr, true, &state), plat::S_OK); });
    EXPECT_EQ(state, plat::ECS_HIDDEN);
}

// A selection that cannot give an item fails the whole call with its code.
TEST_F(DownloadCommandWorld, AnItemThatCannotBeReadFailsTheState)
{
    // The item held lies outside the workspaces, which does not settle the state by itself, so the
    // handler goes on to index 1 and gets the failure there. The state is left unchecked, as only
    // the code counts.
    std::vector<plat::ComPtr<plat::IShellItem>> items{Item(u"X:\\out\\plain.txt")};
    auto selection = plat::MakeComObject<ShortSelection>(items, 2);
    uint32_t state = 99;
    OnCommand([&] { EXPECT_EQ(command_->GetState(selection.Get(), false, &state), plat::E_INVALIDARG); });
}

TEST_F(DownloadCommandWorld, FixedAnswersAndTheSite)
{
    OnCommand([&] {
        // Each out value starts as something other than the expected answer. That shows that the
        // unsupported calls clear their output too: before GetToolTip, text still holds the icon
        // path.
        std::u16string text = u"x";
        EXPECT_EQ(command_->GetTitle(nullptr, &text), plat::S_OK);
        EXPECT_EQ(text, u"Download file(s)");
        EXPECT_EQ(command_->GetIcon(nullptr, &text), plat::S_OK);
        EXPECT_EQ(text, u"X:\\pkg\\vessix\\vessix.exe,0");
        EXPECT_EQ(command_->GetToolTip(nullptr, &text), plat::E_NOTIMPL);
        EXPECT_EQ(text, u"");
        plat::Guid name = plat::IUnknown::kIid;
        EXPECT_EQ(command_->GetCanonicalName(&name), plat::E_NOTIMPL);
        EXPECT_EQ(name, plat::GUID_NULL);
        uint32_t flags = 7;
        EXPECT_EQ(command_->GetFlags(&flags), plat::S_OK);
        EXPECT_EQ(flags, plat::ECF_DEFAULT);
        plat::IUnknown *sub = command_.Get();
        EXPECT_EQ(command_->EnumSubCommands(&sub), plat::E_NOTIMPL);
        EXPECT_EQ(sub, nullptr);

        // The site: none at first, then the one given, held until replaced.
        plat::ComPtr<plat::IObjectWithSite> withSite = command_.As<plat::IObjectWithSite>();
        ASSERT_TRUE(withSite);
        // A made-up non-null pointer that is never followed; the failing GetSite has to replace it
        // with null.
        void *out = reinterpret_cast<void *>(0x1);
        EXPECT_TRUE(plat::Failed(withSite->GetSite(plat::IUnknown::kIid, &out)));
        EXPECT_EQ(out, nullptr);
        plat::ComPtr<plat::IShellItem> site = Item(u"X:\\out\\plain.txt");
        // Counted while the site item already exists, so alive includes it. Once site and back are
        // reset, only the handler's reference can keep the count at alive. The site is set twice
        // on purpose: a reference left over from the first call would keep the item after
        // SetSite(nullptr), and the count would not fall to alive - 1.
        const int64_t alive = plat::LiveComObjects();
        EXPECT_EQ(withSite->SetSite(site.Get()), plat::S_OK);
        EXPECT_EQ(withSite->SetSite(site.Get()), plat::S_OK);
        plat::ComPtr<plat::IShellItem> back;
        EXPECT_EQ(withSite->GetSite(plat::IShellItem::kIid, back.PutVoid()), plat::S_OK);
        EXPECT_EQ(back.Get(), site.Get());
        back.Reset();
        site.Reset();
        EXPECT_EQ(plat::LiveComObjects(), alive);  // the handler keeps it
        EXPECT_EQ(withSite->SetSite(nullptr), plat::S_OK);
        EXPECT_EQ(plat::LiveComObjects(), alive - 1);
    });
}

TEST_F(DownloadCommandWorld, WithoutAPackageTheIconFails)
{
    // Replaces the location set by ShellWorld's SetUp; its TearDown clears the source again, so
    // the empty answer does not reach other tests.
    VessixProvider::SetInstalledLocationSource([] { return std::u16string(); });
    OnCommand([&] {
        std::u16string icon;
        // Compared as unsigned because the code has its top bit set.
        EXPECT_EQ(static_cast<uint32_t>(command_->GetIcon(nullptr, &icon)), 0x80073D54u);
    });
}

// A failure on the pool thread is logged with its code bytes; the items
// before it were handled, the rest are not.
TEST_F(DownloadCommandWorld, AFailureWhileDownloadingIsLoggedWithItsCode)
{
    std::vector<plat::ComPtr<plat::IShellItem>> items{Item(u"X:\\out\\plain.txt")};
    auto selection = plat::MakeComObject<ShortSelection>(items, 3);
    // Invoke still answers S_OK, because the missing item at index 1 is met only later on the pool
    // thread. The log is the one place where this test can see the failure.
    OnCommand([&] { EXPECT_EQ(command_->Invoke(selection.Get(), nullptr), plat::S_OK); });
    ASSERT_TRUE(shelltest::WaitUntil([&] { return !sink_->With("selected with").empty(); }));
    const auto records = sink_->With("selected with");
    ASSERT_EQ(records.size(), 1u);
    // The bytes are E_INVALIDARG, 0x80070057, written lowest byte first: 57 00 07 80.
    EXPECT_EQ(records[0].message, "Download files context menu selected with 57 00 07 80");
    EXPECT_EQ(records[0].severity, LOG_ERROR);
    EXPECT_EQ(records[0].function, "DownloadExplorerCommandHandler::InvokeAsync");
}

// Invoke returns before anything is fetched; the pool thread then hydrates
// the placeholders of the selection (a folder's whole), skipping what no
// workspace holds, and lets the handler go when done.
TEST_F(ShellWorld, InvokeHydratesTheSelectedPlaceholdersFromTheServer)
{
    // This test builds on ShellWorld directly, because ServeWorkspace gives up when the folder ws
    // already exists. The content is 512 KiB, or 8 pieces of 65536 bytes, and the delay leaves
    // time to see the file still offline after Invoke.
    vxtest::FaultKnobs slow;
    slow.writePieces = {65536};
    slow.delayPerChunkMs = 20;
    if (!ServeWorkspace(512 * 1024, 56, {}, &slow)) {
        // A reason is set only where placeholder reads cannot be intercepted, and then the test is
        // skipped. Any other false is a real failure.
        if (!skipReason_.empty())
            GTEST_SKIP() << skipReason_;
        FAIL() << "the workspace could not be served";
    }
    ASSERT_TRUE(AddPlaceholder(u"X:\\ws\\big.bin"));
    ASSERT_TRUE(AddPlaceholder(u"X:\\ws\\sub\\copy.bin"));
    ASSERT_EQ(mkdir(Posix("out").c_str(), 0755), 0);
    WriteFile(Posix("out/plain.txt"), "outside");
    auto offline = [](const char16_t *path) {
        return (plat::GetFileAttributes(plat::WinPath(path)) & plat::FILE_ATTRIBUTE_OFFLINE) != 0;
    };
    ASSERT_TRUE(offline(u"X:\\ws\\big.bin"));
    ASSERT_TRUE(offline(u"X:\\ws\\sub\\copy.bin"));
    ASSERT_NO_FATAL_FAILURE(StartServer());

    // Taken after the server has started and before the command exists, so the command, the
    // selection and its items all count as extra until they are released.
    const int64_t before = plat::LiveComObjects();
    {
        plat::ComPtr<plat::IExplorerCommand> command =
            Activate<plat::IExplorerCommand>(DownloadExplorerCommandHandler::kClsid);
        ASSERT_TRUE(command);
        // The outside file stands between the folder and big.bin, so a handler that stopped at it
        // would leave big.bin offline and the wait below would run out.
        plat::ComPtr<plat::IShellItemArray> selection =
            Selection({u"X:\\ws\\sub", u"X:\\out\\plain.txt", u"X:\\ws\\big.bin"});
        uint32_t state = 99;
        OnServer(DownloadExplorerCommandHandler::kClsid, [&] {
            EXPECT_EQ(command->GetState(selection.Get(), false, &state), plat::S_OK);
            EXPECT_EQ(command->Invoke(selection.Get(), nullptr), plat::S_OK);
        });
        EXPECT_EQ(state, plat::ECS_ENABLED);
        // The server sends slowly: nothing has arrived yet.
        EXPECT_TRUE(offline(u"X:\\ws\\big.bin"));
        // The shell lets go at once; the download keeps what it needs.
    }
    ASSERT_TRUE(shelltest::WaitUntil(
        [&] { return !offline(u"X:\\ws\\big.bin") && !offline(u"X:\\ws\\sub\\copy.bin"); }, 30000));
    // Compared inside EXPECT_TRUE so that a mismatch does not print half a megabyte of random
    // bytes.
    EXPECT_TRUE(ReadFile(Posix("ws/big.bin")) == content_);
    EXPECT_TRUE(ReadFile(Posix("ws/sub/copy.bin")) == content_);
    EXPECT_EQ(ReadFile(Posix("out/plain.txt")), "outside");

    // The search matches part of a message, so it would also find a failure record, which
    // continues with code bytes. One record with exactly this text means the run ended without
    // one.
    const auto selected = sink_->With("Download files context menu selected");
    ASSERT_EQ(selected.size(), 1u);
    EXPECT_EQ(selected[0].message, "Download files context menu selected");
    EXPECT_EQ(selected[0].severity, LOG_INFO);
    EXPECT_EQ(selected[0].function, "DownloadExplorerCommandHandler::InvokeAsync");
    // Neither the server's thread nor the test's own wrote the record, which leaves the work on a
    // third thread.
    EXPECT_NE(selected[0].thread, serverThreadId_.load());
    EXPECT_NE(selected[0].thread, plat::CurrentThreadId());
    EXPECT_TRUE(sink_->With("X:\\out").empty());
    // The handler and the selection are released once the download ends.
    EXPECT_TRUE(shelltest::WaitUntil([&] { return plat::LiveComObjects() <= before; }));
}

}  // namespace downloadcommand_test
