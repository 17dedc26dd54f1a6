// Fetch cancellation: which registered prints a cancel picks (as a table),
// and what the cancel does to them: the cancelled flags, the counts and the
// way of selection in its log line, and the acknowledgement of its own range
// when it matched nothing.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "app/provider/bufferedclientuser.h"
#include "app/provider/transferregistry.h"
#include "app/provider/vessixprovider.h"
#include "platform/cloudfiles.h"
#include "providerfixture.h"

namespace cancelprinttest {

using providertest::ProviderWorld;

// Checks a fetch cancel in two layers. SelectCancelledTransfers gets plain candidate lists from a
// table and returns the indexes it picked and how; CancelPrint then runs against users registered
// under one transfer key, with the cancelled flags and the log as evidence. The registry behind
// Transfers() is shared by the whole process, so the fixture owns the registrations and clears
// what a cancel leaves there.
constexpr uint64_t kAll = ~0ull;

struct SelectCase {
    const char *name;
    // A candidate reads: request key matches, offset, length, already cancelled.
    std::vector<CancelCandidate> candidates;
    uint64_t offset, length;
    // Indexes into candidates, in ascending order.
    std::vector<size_t> selected;
    // byExactWindow can be true beside byRequestKey: in the first row the second candidate has the
    // cancel's very window, yet the pick goes by key.
    bool byRequestKey, byExactWindow;
};

// Found by GoogleTest through argument-dependent lookup, so a failure shows the row's name instead
// of raw bytes.
void PrintTo(const SelectCase &c, std::ostream *os) { *os << c.name; }

// Key matches come first, then an equal window, then overlap. An equal window that is already
// cancelled still blocks the overlap step, so that row selects nothing. Overlap ranges exclude
// their end: a cancel at 4095 of length 4097 ends at 8192, so it shares byte 4095 with the first
// print and misses the one starting at 8192. In the saturation row kAll - 10 + 100 would wrap to
// 89 and miss the print at the top, so the end has to stop at kAll.
const SelectCase kSelectCases[] = {
    {"RequestKeyWinsOverWindows",
     {{true, 0, 4096, false}, {false, 0, 8192, false}, {true, 8192, 4096, false}},
     0, 8192, {0, 2}, true, true},
    {"RequestKeySelectsAlreadyCancelledToo", {{true, 0, 4096, true}}, 0, 4096, {0}, true, true},
    {"ExactWindowFirstNotCancelled",
     {{false, 4096, 4096, false}, {false, 4096, 4096, false}},
     4096, 4096, {0}, false, true},
    {"ExactWindowSkipsCancelled",
     {{false, 4096, 4096, true}, {false, 0, 8192, false}, {false, 4096, 4096, false}},
     4096, 4096, {2}, false, true},
    {"ExactWindowAllCancelledSelectsNone",
     {{false, 4096, 4096, true}, {false, 0, 65536, false}},
     4096, 4096, {}, false, true},
    {"ZeroLengthReachesTheEnd",
     {{false, 0, 4096, false}, {false, 0, 12288, false}, {false, 65536, 4096, false}, {false, 4096, 4096, false}},
     8192, 0, {1, 2}, false, false},
    {"OverlapIsHalfOpen",
     {{false, 0, 4096, false}, {false, 4096, 4096, false}, {false, 8192, 4096, false}},
     4095, 4097, {0, 1}, false, false},
    {"OverlapSaturatesAtTheTop",
     {{false, kAll - 4096, 4096, false}, {false, 0, 4096, false}},
     kAll - 10, 100, {0}, false, false},
    {"NoCandidates", {}, 0, 4096, {}, false, false},
};

class SelectCancelledTable : public ::testing::TestWithParam<SelectCase> {};

TEST_P(SelectCancelledTable, PicksTheRightPrints)
{
    const SelectCase &c = GetParam();
    CancelSelection s = SelectCancelledTransfers(c.candidates, c.offset, c.length);
    EXPECT_EQ(s.selected, c.selected);
    EXPECT_EQ(s.byRequestKey, c.byRequestKey);
    EXPECT_EQ(s.byExactWindow, c.byExactWindow);
}

// GoogleTest takes just letters, digits and underscores in these names and wants them unique,
// which binds the name of a new row.
INSTANTIATE_TEST_SUITE_P(Cases, SelectCancelledTable, ::testing::ValuesIn(kSelectCases),
                         [](const ::testing::TestParamInfo<SelectCase> &info) { return info.param.name; });

// Prints registered under one transfer key as a running hydration registers
// them; their connection key names no connection, so every acknowledgement
// is refused and logged.
class CancelPrintTest : public ProviderWorld {
protected:
    // Shared by Register and Cancel; it is how a cancel finds the prints.
    static constexpr int64_t kTransfer = 0x5151;

    // registration is the last member, so it is destroyed first, while the user it was given a
    // pointer to still exists.
    struct Print {
        plat::CfCallbackInfo info;
        BufferedClientUser user;
        std::unique_ptr<TransferRegistration> registration;
    };

    Print &Register(int64_t requestKey, uint64_t offset, uint64_t length, bool withInfo = true,
                    const std::u16string &path = u"X:\\ws\\a.bin")
    {
        // On the heap, so the pointers to info and user handed out below, and the returned
        // reference, hold while prints_ grows.
        auto p = std::make_unique<Print>();
        p->info.connectionKey = 0x7777777;
        p->info.transferKey = kTransfer;
        p->info.requestKey = requestKey;
        p->info.fileSize = 1 << 20;
        // Without info the request key set above never reaches the user.
        p->user.BindTransfer(nullptr, path, withInfo ? &p->info : nullptr, offset, length);
        p->registration = std::make_unique<TransferRegistration>(kTransfer, &p->user);
        prints_.push_back(std::move(p));
        return *prints_.back();
    }

    void Cancel(int64_t requestKey, uint64_t offset, uint64_t length)
    {
        plat::CfCallbackInfo info;
        info.connectionKey = 0x7777777;
        info.transferKey = kTransfer;
        info.requestKey = requestKey;
        info.fileSize = 1 << 20;
        // Volume and path together make X:\ws\a.bin, the default path in Register; the log line
        // shows the part without the volume.
        info.volumeDosName = u"X:";
        info.normalizedPath = u"\\ws\\a.bin";
        plat::CfCallbackParameters params;
        params.cancel.fileOffset = static_cast<int64_t>(offset);
        params.cancel.length = static_cast<int64_t>(length);
        VessixProvider::CancelPrint(&info, &params);
    }

    std::vector<std::string> InfoLines()
    {
        std::vector<std::string> out;
        for (auto &l : LinesWith("CancelPrint selected"))
            out.push_back(l.text);
        return out;
    }

    size_t AckFailures() { return LinesWith("CancelPrint: CfExecute ack failed for \\ws\\a.bin (0x").size(); }

    void TearDown() override
    {
        prints_.clear();
        {
            std::lock_guard<std::mutex> lock(Transfers().mutex);
            // A cancel can leave a path here, which would otherwise carry over into the next test.
            Transfers().deferredFinalStatePaths.clear();
        }
        ProviderWorld::TearDown();
    }

    std::vector<std::unique_ptr<Print>> prints_;
};

// The third print has exactly the cancel's window but another key and must survive; b has the key
// but another window and must go.
TEST_F(CancelPrintTest, RequestKeyMatchCancelsBothPrintsOfTheRequest)
{
    Print &a = Register(0x0102030405060708, 0, 4096);
    Print &b = Register(0x0102030405060708, 8192, 4096);
    Print &other = Register(99, 0, 4096);
    Cancel(0x0102030405060708, 0, 4096);
    EXPECT_TRUE(a.user.Cancelled());
    EXPECT_TRUE(b.user.Cancelled());
    EXPECT_FALSE(other.user.Cancelled());
    ASSERT_EQ(InfoLines().size(), 1u);
    // The key is printed byte by byte, lowest first. The acked figure counts attempts: it says 2
    // although both were refused.
    EXPECT_EQ(InfoLines()[0], "CancelPrint selected 2 transfer(s) (2 acked) by RequestKey (RequestKey 0x08 07 06 05 "
                              "04 03 02 01) for \\ws\\a.bin");
    // Both acknowledgements were tried although the first failed.
    EXPECT_EQ(AckFailures(), 2u);
}

TEST_F(CancelPrintTest, SameExactWindowIsCancelledOneAtATime)
{
    Print &a = Register(5, 4096, 4096);
    Print &b = Register(6, 4096, 4096);
    // Key 0 matches neither 5 nor 6, so the window decides. The second cancel passes over a, still
    // registered but flagged, and reaches b.
    Cancel(0, 4096, 4096);
    EXPECT_TRUE(a.user.Cancelled());
    EXPECT_FALSE(b.user.Cancelled());
    Cancel(0, 4096, 4096);
    EXPECT_TRUE(b.user.Cancelled());
    auto lines = InfoLines();
    ASSERT_EQ(lines.size(), 2u);
    for (auto &l : lines)
        EXPECT_NE(l.find("selected 1 transfer(s) (1 acked) by exact window"), std::string::npos) << l;
    // The final state is deferred while the other print of the file runs.
    std::lock_guard<std::mutex> lock(Transfers().mutex);
    EXPECT_EQ(Transfers().deferredFinalStatePaths.count(u"X:\\ws\\a.bin"), 1u);
}

// The first print ends at 8192, exactly the offset, so it has nothing past it; the second runs
// from 4096 to 12288 and does.
TEST_F(CancelPrintTest, ZeroLengthCancelTakesEveryPrintPastItsOffset)
{
    Print &before = Register(1, 0, 8192);
    Print &across = Register(2, 4096, 8192);
    Print &after = Register(3, 65536, 4096);
    Cancel(0, 8192, 0);
    EXPECT_FALSE(before.user.Cancelled());
    EXPECT_TRUE(across.user.Cancelled());
    EXPECT_TRUE(after.user.Cancelled());
    ASSERT_EQ(InfoLines().size(), 1u);
    EXPECT_NE(InfoLines()[0].find("selected 2 transfer(s) (2 acked) by range overlap"), std::string::npos);
}

TEST_F(CancelPrintTest, NothingRegisteredStillAnswersTheCancelledRange)
{
    Cancel(0x10, 0, 4096);
    ASSERT_EQ(InfoLines().size(), 1u);
    // With nothing selected the line has no "by" part.
    EXPECT_EQ(InfoLines()[0],
              "CancelPrint selected 0 transfer(s) (0 acked) (RequestKey 0x10 00 00 00 00 00 00 00) for \\ws\\a.bin");
    EXPECT_EQ(AckFailures(), 1u);
}

TEST_F(CancelPrintTest, PrintWithoutCallbackInfoIsCancelledButTheCancelRangeIsAcknowledged)
{
    Print &bare = Register(0, 0, 4096, false);
    // The print's window 0 to 4096 differs from the cancel's 0 to 8192, so it is picked by
    // overlap. The one acknowledgement tried is for the cancel's own range and does not count as
    // acked.
    Cancel(0, 0, 8192);
    EXPECT_TRUE(bare.user.Cancelled());
    ASSERT_EQ(InfoLines().size(), 1u);
    EXPECT_NE(InfoLines()[0].find("selected 1 transfer(s) (0 acked) by range overlap"), std::string::npos);
    EXPECT_EQ(AckFailures(), 1u);
}

}  // namespace cancelprinttest
