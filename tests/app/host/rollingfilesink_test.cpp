/*
 * Tests a log sink that writes CSV records to a file and rolls it by size. Records go through a
 * logger to the sink attached to it and land in a temporary folder, from where the tests read the
 * files back as raw bytes, parsed rows or record numbers. The newest records are in the unnumbered
 * file, and a higher number in the name means older ones. The tests of refused and failing writers
 * use loggers of their own, and ask whether a sink is open after a record has been logged to it.
 */
#include "app/host/log/rollingfilesink.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <sys/wait.h>
#include <unistd.h>

#include "app/host/log/applogger.h"
#include "logtestfiles.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "childwait.h"

namespace {

using logtest::Exists;
using logtest::ReadAll;

// The UTF-8 byte order mark comes before the column names. The tests use this text as the expected
// start of a file and subtract its length when they work out the size of one record.
constexpr char kCsvHeader[] = "\xEF\xBB\xBF"
                              "Date;Time;Severity;TID;This;Function;Message\r\n";

class RollingFileSinkTest : public ::testing::Test {
protected:
    // The returned pointer lets a test query the sink or let go of it while the logger writes to
    // it.
    std::shared_ptr<RollingFileSink> MakeSink(uint64_t maxSize, int maxFiles)
    {
        auto sink = std::make_shared<RollingFileSink>(plat::WinPath(plat::Utf8ToUtf16Lenient(CsvPath())),
                                                      maxSize, maxFiles);
        logger_.AddAppender(sink);
        return sink;
    }
    std::string CsvPath(int n = 0) const
    {
        return n == 0 ? dir_ / "vessix.csv" : dir_ / ("vessix." + std::to_string(n) + ".csv");
    }
    // Record i of a numbered run; every record's line has the same length.
    void WriteNumbered(int i)
    {
        // Seven characters of "record ", six digits and the terminator take 14 bytes. The zero
        // padding keeps the length equal for numbers up to 999999, which the size arithmetic of
        // the roll test relies on.
        char text[32];
        std::snprintf(text, sizeof text, "record %06d", i);
        VXLOG_TO(logger_, LOG_INFO, nullptr) << text << std::string(60, '.');
    }
    // The numbers of the records in a file, in order.
    static std::vector<int> Numbers(const std::string &path)
    {
        std::vector<int> numbers;
        const std::string text = ReadAll(path);
        // The number starts 7 characters after the match and is 6 digits long: "record 000042"
        // gives 42.
        for (size_t at = text.find("record "); at != std::string::npos; at = text.find("record ", at + 1))
            numbers.push_back(std::stoi(text.substr(at + 7, 6)));
        return numbers;
    }

    // Members are destroyed in reverse order, so logger_ goes before the folder its sinks write
    // to.
    logtest::TempDir dir_;
    AppLogger logger_;
};

TEST_F(RollingFileSinkTest, WritesCsvThatAParserReadsBack)
{
    MakeSink(1 << 20, 3);
    // One of the records below is verbose and is expected in the file, so the threshold has to
    // admit it.
    logger_.SetMaxSeverity(LOG_VERBOSE);
    const int object = 0;
    VXLOG_TO(logger_, LOG_ERROR, nullptr) << "say \"hi\" now";
    VXLOG_TO(logger_, LOG_VERBOSE, &object) << "two\nlines; and a separator";
    VXLOG_TO(logger_, LOG_WARNING, nullptr) << std::string(32010, 'x');
    // 4-byte characters count two units each: the cut never splits one.
    std::string wide;
    // 16001 characters of two units make 32002, just over the 32000 that are kept. The cut leaves
    // 16000 whole characters, followed by "...".
    for (int i = 0; i < 16001; ++i)
        wide += "\xF0\x9F\x98\x80";
    VXLOG_TO(logger_, LOG_NONE, nullptr) << wide;
    logger_.Flush();

    const std::string raw = ReadAll(CsvPath());
    // Searching backwards from position 0 can match only there, so this checks how the file
    // starts.
    ASSERT_EQ(raw.rfind(kCsvHeader, 0), 0u);
    EXPECT_NE(raw.find(";\"say \"\"hi\"\" now\"\r\n"), std::string::npos);
    size_t lf = 0, crlf = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\n') {
            ++lf;
            crlf += i > 0 && raw[i - 1] == '\r';
        }
    }
    EXPECT_EQ(lf, crlf) << "every line feed is preceded by CR";

    const auto rows = logtest::ParseCsv(CsvPath());
    // The header and four records. The assertion stops the test before a missing row is indexed.
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"Date", "Time", "Severity", "TID", "This", "Function", "Message"}));
    for (size_t r = 1; r < rows.size(); ++r) {
        ASSERT_EQ(rows[r].size(), 7u) << r;
        EXPECT_TRUE(std::regex_match(rows[r][0], std::regex(R"(\d{4}/\d\d/\d\d)"))) << rows[r][0];
        EXPECT_TRUE(std::regex_match(rows[r][1], std::regex(R"(\d\d:\d\d:\d\d\.\d{3})"))) << rows[r][1];
        EXPECT_EQ(rows[r][3], std::to_string(plat::CurrentThreadId()));
        // The class name in this pattern is the one the test macro builds from fixture and test
        // name, so renaming either means changing the pattern. The number after @ is left open.
        EXPECT_TRUE(std::regex_match(rows[r][5],
                                     std::regex(R"(\{anonymous\}::RollingFileSinkTest_WritesCsvThatAParserReadsBack_Test::TestBody@\d+)")))
            << rows[r][5];
    }
    EXPECT_EQ(rows[1][2], "ERROR");
    EXPECT_EQ(rows[1][4], "0000000000000000");
    EXPECT_EQ(rows[1][6], "say \"hi\" now");

    char self[32];
    // The This column holds the object's address as 16 upper-case hex digits; a null object gives
    // 16 zeros.
    std::snprintf(self, sizeof self, "%016llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&object)));
    EXPECT_EQ(rows[2][2], "VERB");
    EXPECT_EQ(rows[2][4], self);
    // The line feed has become a backslash and an n, while the semicolon stays in the field
    // because the message is quoted.
    EXPECT_EQ(rows[2][6], "two\\nlines; and a separator");

    EXPECT_EQ(rows[3][2], "WARN");
    EXPECT_EQ(rows[3][6], std::string(32000, 'x') + "...");

    EXPECT_EQ(rows[4][2], "NONE");
    std::string kept;
    for (int i = 0; i < 16000; ++i)
        kept += "\xF0\x9F\x98\x80";
    EXPECT_EQ(rows[4][6], kept + "...");
}

// What a server names (a file name, an error text) can hold any character:
// the log writes control characters out, so each record stays one line of
// the file and no terminal escape reaches whoever reads the log raw. A
// backslash stays as it is (Windows paths).
TEST_F(RollingFileSinkTest, ControlCharactersAreWrittenOutAndARecordIsOneLine)
{
    MakeSink(1 << 20, 3);
    // The explicit length of 23 keeps the text with the NUL from ending at it. The literal is
    // split after \x9B because the 2 that follows would otherwise be read as part of the hex
    // escape.
    const struct {
        std::string message;
        std::string written;  // the message field as the parser reads it
    } cases[] = {
        {"name\nforged;record", "name\\nforged;record"},
        {"cr lf\r\n2026/01/01;00:00:00.000;ERROR;1;0;f@1;\"forged\"",
         "cr lf\\r\\n2026/01/01;00:00:00.000;ERROR;1;0;f@1;\"forged\""},
        {"\x1b]0;title\x07\x1b[31mred\x1b[0m", "\\x1B]0;title\\x07\\x1B[31mred\\x1B[0m"},
        {std::string("nul \0 soh \x01 del \x7f tab \t", 23), "nul \\x00 soh \\x01 del \\x7F tab \\t"},
        {"csi \xC2\x9B" "2J nel \xC2\x85 kept \xC2\xA0 \xC3\xA9", "csi \\u009B2J nel \\u0085 kept \xC2\xA0 \xC3\xA9"},
        {"x:\\ws\\new\\t.txt", "x:\\ws\\new\\t.txt"},
    };
    for (const auto &c : cases)
        VXLOG_TO(logger_, LOG_WARNING, nullptr) << c.message;
    logger_.Flush();

    const std::string raw = ReadAll(CsvPath());
    size_t lines = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
        const unsigned char byte = static_cast<unsigned char>(raw[i]);
        if (byte == '\n') {
            ++lines;
            EXPECT_TRUE(i > 0 && raw[i - 1] == '\r') << "at " << i;
        } else if (byte == '\r') {
            EXPECT_TRUE(i + 1 < raw.size() && raw[i + 1] == '\n') << "a lone CR at " << i;
        } else {
            EXPECT_FALSE(byte < 0x20 || byte == 0x7F) << "control byte " << int(byte) << " at " << i;
            // In UTF-8, U+0080 to U+009F are C2 followed by 80 to 9F. C2 A0 is the no-break space,
            // which is kept, so the check stops below A0.
            EXPECT_FALSE(byte == 0xC2 && i + 1 < raw.size() && static_cast<unsigned char>(raw[i + 1]) < 0xA0)
                << "C1 control at " << i;
        }
    }
    EXPECT_EQ(lines, std::size(cases) + 1) << "the header and one line per record";

    const auto rows = logtest::ParseCsv(CsvPath());
    ASSERT_EQ(rows.size(), std::size(cases) + 1);
    for (size_t r = 0; r < std::size(cases); ++r) {
        ASSERT_EQ(rows[r + 1].size(), 7u) << r;
        EXPECT_EQ(rows[r + 1][2], "WARN") << r;
        EXPECT_EQ(rows[r + 1][6], cases[r].written) << r;
    }
}

struct RollCase {
    const char *name;
    int maxFiles;
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in its messages, so
// it has to stay in the namespace of RollCase.
void PrintTo(const RollCase &c, std::ostream *os)
{
    *os << c.name;
}

class RollingFileSinkRollTest : public RollingFileSinkTest, public ::testing::WithParamInterface<RollCase> {};

// Writes far more than the files can hold, then joins what is left, oldest file first. With three
// files the order is vessix.2.csv, vessix.1.csv, vessix.csv; with one it is vessix.csv alone.
TEST_P(RollingFileSinkRollTest, RollsAtTheSizeLimitKeepingItsFiles)
{
    const int maxFiles = GetParam().maxFiles;
    constexpr uint64_t kMax = 2000;
    MakeSink(kMax, maxFiles);
    constexpr int kRecords = 200;
    for (int i = 0; i < kRecords; ++i)
        WriteNumbered(i);

    std::vector<int> all;
    size_t line = 0;
    for (int n = maxFiles - 1; n >= 0; --n) {
        const std::string path = CsvPath(n);
        ASSERT_TRUE(Exists(path)) << path;
        const std::string text = ReadAll(path);
        EXPECT_EQ(text.rfind(kCsvHeader, 0), 0u) << path;
        const std::vector<int> numbers = Numbers(path);
        ASSERT_FALSE(numbers.empty());
        // Bytes per record, line end included, taken from the first file read. It holds for the
        // other files because the records are equally long.
        if (line == 0)
            line = (text.size() - std::strlen(kCsvHeader)) / numbers.size();
        // A rolled file grew beyond the limit by at most one record.
        if (n > 0) {
            EXPECT_GT(text.size(), kMax) << path;
            EXPECT_LE(text.size(), kMax + line) << path;
        } else {
            EXPECT_LE(text.size(), kMax + line) << path;
        }
        all.insert(all.end(), numbers.begin(), numbers.end());
    }
    // Numbers run from 0 to maxFiles - 1, so with three files vessix.3.csv must not appear.
    EXPECT_FALSE(Exists(CsvPath(maxFiles)));
    ASSERT_FALSE(all.empty());
    // The oldest records may have been dropped with their file, so the first number is not
    // checked, just that the run ends at 199 without a gap.
    EXPECT_EQ(all.back(), kRecords - 1);
    for (size_t i = 1; i < all.size(); ++i)
        ASSERT_EQ(all[i], all[i - 1] + 1) << "records are kept in order, none missing";
}

INSTANTIATE_TEST_SUITE_P(Files, RollingFileSinkRollTest,
                         ::testing::Values(RollCase{"ThreeKept", 3}, RollCase{"OneKept", 1}),
                         [](const ::testing::TestParamInfo<RollCase> &info) { return std::string(info.param.name); });

TEST_F(RollingFileSinkTest, OneMebibyteLimitRollsOnceExceeded)
{
    MakeSink(1 * 1048576ull, 20);
    const std::string chunk(1000, 'm');
    int written = 0;
    // Each record takes over 1000 bytes, so about 1049 of them pass the limit. The bound of 2000
    // ends the loop if the sink never rolls.
    while (!Exists(CsvPath(1)) && written < 2000) {
        VXLOG_TO(logger_, LOG_DEBUG, nullptr) << chunk;
        ++written;
    }
    ASSERT_TRUE(Exists(CsvPath(1)));
    const size_t rolled = ReadAll(CsvPath(1)).size();
    EXPECT_GT(rolled, 1048576u);
    // One record is the 1000-character message plus its other columns, so 1200 bytes leaves room
    // for a single record beyond the limit.
    EXPECT_LT(rolled, 1048576u + 1200u);
    EXPECT_FALSE(Exists(CsvPath(2)));
}

TEST_F(RollingFileSinkTest, FileOverTheLimitAtStartIsContinuedThenRolled)
{
    {
        // The inner scope closes the stream, so the old content is on disk before the sink opens
        // the file. Binary mode keeps the line ends as written.
        std::ofstream old(CsvPath(), std::ios::binary);
        old << kCsvHeader << std::string(5000, 'o') << "\r\n";
    }
    MakeSink(1000, 5);
    VXLOG_TO(logger_, LOG_INFO, nullptr) << "first";
    EXPECT_FALSE(Exists(CsvPath(1)));
    const std::string continued = ReadAll(CsvPath());
    // Starting at 1 skips the header at position 0, so a match would be one written again in the
    // middle of the file.
    EXPECT_EQ(continued.find(kCsvHeader, 1), std::string::npos) << "no second header";
    EXPECT_NE(continued.find("\"first\""), std::string::npos);

    // The file was already over 1000 bytes at the start, yet the first record was appended to it.
    // The roll comes with this one, which opens the new file.
    VXLOG_TO(logger_, LOG_INFO, nullptr) << "second";
    ASSERT_TRUE(Exists(CsvPath(1)));
    EXPECT_NE(ReadAll(CsvPath(1)).find("\"first\""), std::string::npos);
    const std::string fresh = ReadAll(CsvPath());
    EXPECT_EQ(fresh.rfind(kCsvHeader, 0), 0u);
    EXPECT_NE(fresh.find("\"second\""), std::string::npos);
}

TEST_F(RollingFileSinkTest, SecondWriterIsRefusedAndDropsItsRecords)
{
    auto first = MakeSink(1 << 20, 3);
    VXLOG_TO(logger_, LOG_INFO, nullptr) << "from the first";
    ASSERT_TRUE(first->IsOpen());

    // A real second process is needed to show that the refusal also works across processes. The
    // child reports through its exit status: 0 when its sink did not open.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        AppLogger other;
        auto sink = std::make_shared<RollingFileSink>(plat::WinPath(plat::Utf8ToUtf16Lenient(CsvPath())), 1 << 20, 3);
        other.AddAppender(sink);
        for (int i = 0; i < 3; ++i)
            VXLOG_TO(other, LOG_ERROR, nullptr) << "already running";
        // _exit skips destructors and exit handlers, so the child does not tear down its copies of
        // the parent's logger, sink and temporary folder.
        _exit(sink->IsOpen() ? 1 : 0);
    }
    int status = 0;
    ASSERT_TRUE(vxchild::WaitChild(child, &status)) << "the second writer did not end";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the second process opened the file";

    // A second sink of this process is refused the same way.
    AppLogger local;
    auto second = std::make_shared<RollingFileSink>(plat::WinPath(plat::Utf8ToUtf16Lenient(CsvPath())), 1 << 20, 3);
    local.AddAppender(second);
    VXLOG_TO(local, LOG_ERROR, nullptr) << "second sink";
    EXPECT_FALSE(second->IsOpen());

    VXLOG_TO(logger_, LOG_INFO, nullptr) << "still the first";
    const std::string text = ReadAll(CsvPath());
    EXPECT_NE(text.find("from the first"), std::string::npos);
    EXPECT_NE(text.find("still the first"), std::string::npos);
    EXPECT_EQ(text.find("already running"), std::string::npos);
    EXPECT_EQ(text.find("second sink"), std::string::npos);

    // Once the first writer has gone, the file can be opened again.
    logger_.RemoveAppender(first.get());
    // The removal above needs the raw pointer, so it has to come before this reset, which gives up
    // the test's own reference.
    first.reset();
    AppLogger later;
    auto third = std::make_shared<RollingFileSink>(plat::WinPath(plat::Utf8ToUtf16Lenient(CsvPath())), 1 << 20, 3);
    later.AddAppender(third);
    VXLOG_TO(later, LOG_INFO, nullptr) << "after the first";
    EXPECT_TRUE(third->IsOpen());
    EXPECT_NE(ReadAll(CsvPath()).find("after the first"), std::string::npos);
}

// The sink does not create the folder it is missing, and logging to it repeatedly neither fails
// the caller nor opens a file.
TEST_F(RollingFileSinkTest, MissingFolderDropsRecords)
{
    AppLogger local;
    auto sink = std::make_shared<RollingFileSink>(
        plat::WinPath(plat::Utf8ToUtf16Lenient(dir_ / "missing/vessix.csv")), 1000, 3);
    local.AddAppender(sink);
    for (int i = 0; i < 3; ++i)
        VXLOG_TO(local, LOG_INFO, nullptr) << "lost";
    EXPECT_FALSE(sink->IsOpen());
    EXPECT_FALSE(Exists(dir_ / "missing"));
}

TEST(RollingFileSinkNames, NumberGoesBeforeTheExtension)
{
    RollingFileSink sink(plat::WinPath(u"C:\\home\\u\\.vessix\\vessix.csv"), 1, 3);
    EXPECT_EQ(sink.FileName(0).Text(), u"C:\\home\\u\\.vessix\\vessix.csv");
    EXPECT_EQ(sink.FileName(2).Text(), u"C:\\home\\u\\.vessix\\vessix.2.csv");
    // The dot in the folder a.b must not be taken for the start of an extension. The name log has
    // none, so the number goes at the end.
    RollingFileSink bare(plat::WinPath(u"\\tmp\\a.b\\log"), 1, 3);
    EXPECT_EQ(bare.FileName(1).Text(), u"\\tmp\\a.b\\log.1");
}

} // namespace
