// Chunk maps: the format checks, the chunker's bounds and its independence of
// read sizes, chunk digests against b3sum, map files, comparison of maps and
// the delta-transfer test.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lib/client/chunker.h"
#include "lib/client/chunkmap.h"
#include "lib/support/blake3digest.h"
#include "lib/support/digest.h"
#include "lib/support/error.h"
#include "lib/support/msgs/msgcmd2.h"
#include "lib/support/tunables.h"
#include "lib/sys/filesys.h"

namespace {

// Copies by length and not up to the first zero byte, so the exact comparisons of error texts
// below see the whole message.
std::string ChunkMapText(const Error &e)
{
    StrBuf out;
    e.Fmt(&out);
    return std::string(out.Text(), out.ULength());
}

// Bytes without repeats at any scale that matters here.
std::string ChunkMapNoise(size_t n, unsigned seed)
{
    std::string out(n, '\0');
    // Start value of a xorshift generator. Zero would give nothing but zeros, so 1 is added to
    // keep seed 0 usable. The same size and seed give the same bytes on every run, which keeps the
    // cut points repeatable.
    uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out[i] = static_cast<char>(x >> 24);
    }
    return out;
}

// The bytes of a valid map of the given chunk lengths, every chunk's digest
// taken of the chunk number's text.
std::string ChunkMapBytes(const std::vector<uint32_t> &lengths, int version = 0)
{
    // Layout of a map: one version byte, then 36 bytes per chunk (a 4-byte length and a 32-byte
    // digest), then a 32-byte trailer. Three chunks make 1 + 3 * 36 + 32 = 141 bytes.
    std::string map(1, static_cast<char>(version));
    for (size_t i = 0; i < lengths.size(); ++i) {
        // Lowest byte first: 1000 is 0x3E8 and is written as E8 03 00 00.
        for (int b = 0; b < 4; ++b)
            map.push_back(static_cast<char>(lengths[i] >> (8 * b)));
        const std::string name = std::to_string(i);
        unsigned char digest[32];
        Blake3Digest::Hash(name.data(), static_cast<uint32_t>(name.size()), digest);
        map.append(reinterpret_cast<const char *>(digest), 32);
    }
    unsigned char trailer[32];
    // The trailer covers the version byte and all entries, so it has to be computed last. A map
    // built here with another version therefore has a matching trailer and can be refused only for
    // its version.
    Blake3Digest::Hash(map.data(), static_cast<uint32_t>(map.size()), trailer);
    map.append(reinterpret_cast<const char *>(trailer), 32);
    return map;
}

std::vector<ChunkEntry> ChunkMapEntries(ChunkMap &map)
{
    std::vector<ChunkEntry> out;
    // The map keeps its own read position. Rewinding first makes the result independent of earlier
    // reads, and rewinding again at the end leaves the map at its first entry for the caller.
    map.Rewind();
    ChunkEntry entry;
    while (map.Next(entry))
        out.push_back(entry);
    map.Rewind();
    return out;
}

// Chunk lengths of a byte stream fed to the chunker in pieces of the given
// sizes, used in turn.
class ChunkLengthRecorder : public ChunkerTmpl<uint64_t, gear64> {
public:
    std::vector<size_t> lengths;

protected:
    void ChunkFound(const unsigned char *, size_t length) override { lengths.push_back(length); }
};

// The piece sizes repeat until the data is used up: 10 bytes with pieces 4 and 1 are fed as 4, 1,
// 4, 1. The list must not be empty, and if all its sizes were 0 the loop would not end.
std::vector<size_t> ChunkLengths(const std::string &data, const std::vector<size_t> &pieces)
{
    ChunkLengthRecorder chunker;
    size_t at = 0;
    for (size_t i = 0; at < data.size(); ++i) {
        const size_t n = std::min(pieces[i % pieces.size()], data.size() - at);
        chunker.Add(data.data() + at, n);
        at += n;
    }
    // Add cannot know that the data has ended, so the last chunk is handed out only here. Without
    // this call its length would be lacking from the result.
    chunker.Finish();
    return chunker.lengths;
}

// Gives each test its own directory under /tmp and removes it afterwards, so file names can be
// reused between tests and Listing shows only what the running test left.
class ChunkMapTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so the template has to be a
        // writable array.
        char templ[] = "/tmp/vx-chunkmap-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
    }
    void TearDown() override
    {
        // Tunables are set through static calls and outlive the fixture object; without the reset,
        // a threshold or rename wait would carry over into the next test.
        Tunables::ResetAll();
        // Write permission is restored first because rm cannot empty a directory that lacks it.
        std::system(("chmod -R u+w '" + dir + "'; rm -rf '" + dir + "'").c_str());
    }

    std::string Put(const std::string &name, const std::string &data)
    {
        const std::string path = dir + "/" + name;
        // The stream is a temporary and is closed at the end of this statement, so the data is in
        // the file before the path is returned.
        std::ofstream(path, std::ios::binary) << data;
        return path;
    }
    std::string Get(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::vector<std::string> Listing()
    {
        std::vector<std::string> names;
        // -A also lists names that start with a dot, so a hidden temporary file would be noticed.
        // ls sorts the names, which lets the tests compare with a fixed list.
        std::string cmd = "ls -A '" + dir + "'";
        FILE *ls = popen(cmd.c_str(), "r");
        char line[512];
        while (ls && fgets(line, sizeof line, ls)) {
            std::string name(line);
            // fgets keeps the newline, which is not part of the name.
            name.pop_back();
            names.push_back(name);
        }
        if (ls)
            pclose(ls);
        return names;
    }
    void MapOf(ChunkMap &map, const std::string &data)
    {
        Error e;
        // Each call overwrites the same file "data", so a test that makes several maps leaves only
        // the last content on disk. A failing assertion here returns from this helper only, and
        // the calling test goes on.
        map.CreateFromPath(StrPtr(Put("data", data).c_str()), &e);
        ASSERT_FALSE(e.Test()) << ChunkMapText(e);
    }

    std::string dir;
};

TEST_F(ChunkMapTest, ChunkerConstants)
{
    using Chunker = ChunkerTmpl<uint64_t, gear64>;
    // The threshold and the gear table decide where chunks end. Changing either would move the
    // cuts, and maps made before the change would share hardly any chunks with new ones.
    EXPECT_EQ(Chunker::Threshold, 0x83122b7bd129ull);
    EXPECT_EQ(gear64[0], 0x651748f5a15f8222ull);
    EXPECT_EQ(gear64[1], 0xd6eda276c877d8eaull);
    EXPECT_EQ(gear64[2], 0x66896ef9591b326bull);
    // One entry for each of the 256 byte values. The set drops duplicates, so its size shows that
    // no two are equal.
    std::set<uint64_t> distinct(std::begin(gear64), std::end(gear64));
    EXPECT_EQ(distinct.size(), 256u);
}

TEST_F(ChunkMapTest, EmptyFileHasNoChunks)
{
    ChunkMap map;
    MapOf(map, "");
    // Version byte and 32-byte trailer, with no entries between them.
    EXPECT_EQ(map.Bytes().Length(), 33);
    EXPECT_EQ(map.EntryCount(), 0);
    EXPECT_EQ(map.TotalLength(), 0);
    ChunkEntry entry;
    EXPECT_FALSE(map.Next(entry));
    unsigned char versionOnly[32];
    const char zero = 0;
    Blake3Digest::Hash(&zero, 1, versionOnly);
    // With no entries the trailer is the digest of the version byte alone; the + 1 steps over that
    // byte.
    EXPECT_EQ(std::string(map.Bytes().Text() + 1, 32), std::string(reinterpret_cast<char *>(versionOnly), 32));
}

TEST_F(ChunkMapTest, SmallFilesAreOneChunk)
{
    // 128000 is the minimum chunk length, so up to and including it no cut can fall inside the
    // data. One entry adds 36 bytes to the 33 of an empty map.
    for (size_t size : { size_t(1), size_t(1000), size_t(127999), size_t(128000) }) {
        SCOPED_TRACE(size);
        ChunkMap map;
        MapOf(map, ChunkMapNoise(size, 1));
        ASSERT_EQ(map.EntryCount(), 1);
        auto entries = ChunkMapEntries(map);
        EXPECT_EQ(entries[0].length, size);
        EXPECT_EQ(entries[0].offset, 0);
        EXPECT_EQ(map.Bytes().Length(), 33 + 36);
    }
}

TEST_F(ChunkMapTest, ChunksStayWithinTheirBounds)
{
    // Noise gives boundaries of every kind; a long run of one byte value
    // never reaches the threshold and is cut at the maximum.
    const std::string inputs[] = { ChunkMapNoise(6000000, 2), std::string(3000000, 'z') + ChunkMapNoise(500000, 3) };
    for (const std::string &data : inputs) {
        ChunkMap map;
        MapOf(map, data);
        auto entries = ChunkMapEntries(map);
        ASSERT_GT(entries.size(), 2u);
        // Carries the sum of the lengths so far. Comparing it with each offset shows that the
        // chunks follow one another without gap or overlap, and at the end that they cover the
        // whole input.
        int64_t offset = 0;
        for (size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(entries[i].offset, offset);
            EXPECT_LE(entries[i].length, 1024000u);
            // The last chunk takes whatever is left and may be shorter than the minimum.
            if (i + 1 < entries.size()) {
                EXPECT_GE(entries[i].length, 128000u) << i;
            }
            offset += entries[i].length;
        }
        EXPECT_EQ(offset, static_cast<int64_t>(data.size()));
        EXPECT_EQ(map.TotalLength(), static_cast<int64_t>(data.size()));
    }
    ChunkMap runs;
    MapOf(runs, std::string(3000000, 'z'));
    // With no cut before the maximum, 3000000 bytes split into 1024000, 1024000 and a rest of
    // 952000.
    EXPECT_EQ(ChunkMapEntries(runs)[0].length, 1024000u);
}

TEST_F(ChunkMapTest, CutPointsDoNotDependOnReadSizes)
{
    const std::string data = ChunkMapNoise(4500000, 4);
    ChunkMap map;
    MapOf(map, data);
    std::vector<size_t> fromMap;
    for (const ChunkEntry &entry : ChunkMapEntries(map))
        fromMap.push_back(entry.length);
    // The sizes include a single byte, pieces far below the minimum chunk, one equal to the
    // maximum chunk, and the whole input at once, so cuts fall inside pieces, across them and at
    // their ends.
    const std::vector<std::vector<size_t>> pieces = {
        { 1 << 20 }, { 4093, 1, 65536, 8191 }, { 1024000 }, { 3000000 }, { 4500000 }, { 777 },
    };
    for (const auto &p : pieces)
        EXPECT_EQ(ChunkLengths(data, p), fromMap) << "pieces starting " << p[0];
}

TEST_F(ChunkMapTest, ChunkDigestsAreTheBlake3OfEachChunk)
{
    const std::string data = ChunkMapNoise(2500000, 5);
    ChunkMap map;
    MapOf(map, data);
    auto entries = ChunkMapEntries(map);
    // With a single chunk the offsets would go untested, since the first one is 0 in any case.
    ASSERT_GT(entries.size(), 1u);
    std::string cmd = "cd '" + dir + "' && b3sum --no-names";
    for (size_t i = 0; i < entries.size(); ++i) {
        const std::string name = "chunk" + std::to_string(i);
        Put(name, data.substr(static_cast<size_t>(entries[i].offset), entries[i].length));
        cmd += " " + name;
    }
    FILE *b3 = popen(cmd.c_str(), "r");
    ASSERT_NE(b3, nullptr);
    char line[256];
    // b3sum prints one line per file in the order of its arguments, so line i belongs to chunk i.
    for (size_t i = 0; i < entries.size(); ++i) {
        ASSERT_NE(fgets(line, sizeof line, b3), nullptr) << "b3sum";
        std::string hex(line, 64);
        // b3sum prints lower-case hex while the digests in the map are upper-case.
        for (char &c : hex)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(std::string(entries[i].digest.Text()), hex) << "chunk " << i;
    }
    // A non-zero exit status would mean that b3sum was not found or could not read one of the
    // chunk files.
    EXPECT_EQ(pclose(b3), 0);
}

TEST_F(ChunkMapTest, CreateIgnoresAndKeepsTheReadPosition)
{
    const std::string data = ChunkMapNoise(400000, 6);
    ChunkMap fresh;
    MapOf(fresh, data);

    std::unique_ptr<FileSys> file(FileSys::Create(FST_BINARY));
    file->SetPath(StrPtr(Put("moved", data).c_str()));
    Error e;
    file->Open(FOM_READ, &e);
    char skip[1000];
    // Moves the read position away from the start, so that Create has to go back for the first
    // 1000 bytes and then return to this place.
    ASSERT_EQ(file->Read(skip, sizeof skip, &e), 1000);
    MD5 md5;
    ChunkMap map;
    map.Create(file.get(), &e, &md5);
    ASSERT_FALSE(e.Test()) << ChunkMapText(e);
    EXPECT_EQ(file->Tell(), 1000);
    // Equal bytes to a map made from the path show that the skipped 1000 bytes were included.
    EXPECT_EQ(std::string(map.Bytes().Text(), map.Bytes().ULength()),
              std::string(fresh.Bytes().Text(), fresh.Bytes().ULength()));
    // The MD5 saw every byte of the file, from its start.
    MD5 whole;
    whole.Update(data.data(), static_cast<int64_t>(data.size()));
    StrBuf a, b;
    md5.Final(a);
    whole.Final(b);
    EXPECT_STREQ(a.Text(), b.Text());
    file->Close(&e);
}

TEST_F(ChunkMapTest, MalformedMapsAreRefused)
{
    const std::string valid = ChunkMapBytes({ 10, 20, 30 });
    std::string badVersion = ChunkMapBytes({ 10, 20, 30 }, 1);
    std::string badTrailer = valid;
    // A single changed bit in the trailer, with the entries left intact.
    badTrailer[badTrailer.size() - 1] ^= 1;
    std::string badEntry = valid;
    // Byte 0 is the version and bytes 1 to 4 are the first length, so this turns length 10 into
    // 4194314. The map still has a proper size, and only the trailer gives the change away.
    badEntry[3] ^= 0x40;
    struct Case {
        const char *name;
        std::string bytes;
        const char *reason;
    } cases[] = {
        { "empty", "", "minimum size" },
        { "32 bytes", valid.substr(0, 32), "minimum size" },
        { "34 bytes", valid.substr(0, 34), "bad chunk space" },
        { "a partial entry", valid.substr(0, valid.size() - 1), "bad chunk space" },
        { "version 1", badVersion, "unsupported version!" },
        { "trailer changed", badTrailer, "digest mismatch!" },
        { "entry changed", badEntry, "digest mismatch!" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Error e;
        ChunkMap map(StrPtr(c.bytes.data(), static_cast<int>(c.bytes.size())), &e);
        EXPECT_TRUE(e.IsFatal());
        EXPECT_TRUE(e.CheckId(MsgCmd2::ChunkMapFormat));
        // The middle field is empty because this map came from memory; a map read from a file has
        // its path there.
        EXPECT_EQ(ChunkMapText(e), std::string("Chunk map format error: 'CopyBuf', '', '") + c.reason + "'");
        EXPECT_EQ(map.EntryCount(), 0);
    }
    Error e;
    ChunkMap map(StrPtr(valid.data(), static_cast<int>(valid.size())), &e);
    EXPECT_FALSE(e.Test()) << ChunkMapText(e);
    ASSERT_EQ(map.EntryCount(), 3);
    auto entries = ChunkMapEntries(map);
    EXPECT_EQ(entries[2].length, 30u);
    // Offsets are not stored in the map. They are the sum of the lengths before, here 10 + 20.
    EXPECT_EQ(entries[2].offset, 30);
    EXPECT_EQ(map.TotalLength(), 60);
}

TEST_F(ChunkMapTest, WriteAndReadAMapFile)
{
    ChunkMap map;
    MapOf(map, ChunkMapNoise(700000, 7));
    const std::string path = dir + "/map";
    Error e;
    map.Write(StrPtr(path.c_str()), &e);
    ASSERT_FALSE(e.Test()) << ChunkMapText(e);
    EXPECT_EQ(Get(path), std::string(map.Bytes().Text(), map.Bytes().ULength()));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // 0222 covers the write bits of owner, group and others, and none may be set.
    EXPECT_EQ(st.st_mode & 0222, 0u) << "read-only";
    EXPECT_EQ(Listing(), (std::vector<std::string>{ "data", "map" })) << "no temporary file left";

    ChunkMap back;
    back.Read(StrPtr(path.c_str()), &e);
    ASSERT_FALSE(e.Test()) << ChunkMapText(e);
    EXPECT_EQ(back.EntryCount(), map.EntryCount());
    StrBuf d1, d2;
    map.DigestHex(d1);
    back.DigestHex(d2);
    EXPECT_STREQ(d1.Text(), d2.Text());
    EXPECT_EQ(d1.Length(), 64);

    // A damaged file names itself.
    const std::string damaged = Put("damaged", std::string(map.Bytes().Text(), 40));
    // The damaged file holds the first 40 bytes of the map. 40 - 33 leaves 7, no multiple of 36,
    // so the size is refused before the trailer matters.
    ChunkMap bad;
    bad.Read(StrPtr(damaged.c_str()), &e);
    EXPECT_EQ(ChunkMapText(e), "Chunk map format error: 'disk', '" + damaged + "', 'bad chunk space'");
}

TEST_F(ChunkMapTest, AFailedWriteIsReportedAndLeavesNothing)
{
    ChunkMap map;
    MapOf(map, "some content");
    // A directory that is not empty cannot be renamed over; the rename is
    // retried at the shortest interval the tunables allow.
    Tunables::Set("sys.rename.wait=50");
    const std::string path = dir + "/taken";
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    Put("taken/inside", "x");
    Error e;
    map.Write(StrPtr(path.c_str()), &e);
    EXPECT_TRUE(e.Test());
    // Neither a partial map nor a temporary file may remain; "data" is the input written by MapOf.
    EXPECT_EQ(Listing(), (std::vector<std::string>{ "data", "taken" }));
}

TEST_F(ChunkMapTest, MissingChunks)
{
    // Three versions of a file: the original, one with a few bytes changed in
    // the middle, and one with a block inserted near the start.
    const std::string original = ChunkMapNoise(5000000, 8);
    std::string edited = original;
    for (size_t i = 2500000; i < 2500010; ++i)
        edited[i] = static_cast<char>(~edited[i]);
    std::string inserted = original;
    // Everything after the insertion moves by 5000 bytes. As cuts depend on content and not on
    // position, they fall into step again soon after it, and the later chunks keep their digests.
    inserted.insert(300000, ChunkMapNoise(5000, 9));

    ChunkMap a, b, c, empty;
    MapOf(a, original);
    MapOf(b, edited);
    MapOf(c, inserted);
    MapOf(empty, "");
    Error e;

    // The caller owns the returned array, hence the unique_ptr. Compared with itself, a map lacks
    // nothing.
    std::unique_ptr<ChunkVArray> none(a.MissingChunks(a, &e));
    EXPECT_EQ(none->Count(), 0);

    for (ChunkMap *changed : { &b, &c }) {
        std::unique_ptr<ChunkVArray> need(changed->MissingChunks(a, &e));
        ASSERT_FALSE(e.Test()) << ChunkMapText(e);
        EXPECT_GE(need->Count(), 1);
        // The changed bytes lie in one place, but they may also move a cut, so the chunks beside
        // them can differ too.
        EXPECT_LE(need->Count(), 3) << "a small edit costs few chunks of " << changed->EntryCount();
        EXPECT_TRUE(changed->DeltaWorthwhile(static_cast<uint64_t>(need->Count()), nullptr));
    }

    // Against an empty map: every distinct digest once, in first-occurrence
    // order (a repeated block repeats its chunks).
    const std::string block = ChunkMapNoise(1024000, 10);
    ChunkMap repeated;
    MapOf(repeated, block + block + block);
    auto entries = ChunkMapEntries(repeated);
    std::unique_ptr<ChunkVArray> all(repeated.MissingChunks(empty, &e));
    std::vector<std::string> expected;
    std::set<std::string> seen;
    // insert reports true only the first time a digest is seen, which builds the expected list in
    // order and without repeats.
    for (const ChunkEntry &entry : entries)
        if (seen.insert(entry.digest.Text()).second)
            expected.push_back(entry.digest.Text());
    // Makes sure that the input does contain repeated chunks; otherwise the comparison below would
    // say nothing about duplicates.
    EXPECT_LT(expected.size(), entries.size()) << "the repeats share chunks";
    ASSERT_EQ(all->Count(), static_cast<int>(expected.size()));
    for (int i = 0; i < all->Count(); ++i)
        EXPECT_EQ(std::string(all->Entry(i)->digest.Text()), expected[static_cast<size_t>(i)]);
}

TEST_F(ChunkMapTest, DeltaWorthwhileFollowsTheThreshold)
{
    // Ten chunks make each missing one count for 10 percent. Lengths of 1000 are below what the
    // chunker would cut, but a map given as bytes is accepted with them.
    const std::string bytes = ChunkMapBytes(std::vector<uint32_t>(10, 1000));
    Error e;
    ChunkMap map(StrPtr(bytes.data(), static_cast<int>(bytes.size())), &e);
    ASSERT_EQ(map.EntryCount(), 10);
    // Reaching the threshold exactly is still worthwhile: 9 of 10 is 90 against 90, while 10 of 10
    // is 100 and too much. A threshold of 0 refuses with a text of its own that names no actual
    // share.
    struct Case {
        int threshold;
        uint64_t count;
        bool worthwhile;
        const char *reason;
    } cases[] = {
        { 90, 9, true, "" },
        { 90, 10, false, "net.delta.transfer.threshold set/actual 90/100" },
        { 90, 0, true, "" },
        { 50, 6, false, "net.delta.transfer.threshold set/actual 50/60" },
        { 100, 10, true, "" },
        { 0, 1, false, "net.delta.transfer.threshold=0" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.threshold);
        SCOPED_TRACE(c.count);
        Tunables::Set(("net.delta.transfer.threshold=" + std::to_string(c.threshold)).c_str());
        // A new buffer for each row, so the empty reason expected for a worthwhile delta cannot be
        // confused with a text left from the row before.
        StrBuf reason;
        EXPECT_EQ(map.DeltaWorthwhile(c.count, &reason), c.worthwhile);
        EXPECT_STREQ(reason.Text(), c.reason);
    }
}

} // namespace
