// Extended attributes of file objects, checked from outside with Python's
// os.getxattr on the attribute that holds the list.

#include "lib/sys/fileio.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "fileiotesthelp.h"
#include "lib/support/error.h"
#include "lib/support/msgs/msgos.h"
#include "lib/support/msgs/msgsupp.h"
#include "lib/support/strdict.h"
#include "lib/support/tunables.h"
#include "platform/file.h"

namespace fileioea_test {

using fileiotest::Str;
using fileiotest::Text;

// Looks at the stored attribute list from two sides: through the file objects under test, and
// directly through the user.vx.ea attribute that holds the list. PythonView decodes the entries,
// while Raw compares the bytes as they are.
class FileIOEaTest : public fileiotest::FileIOFixture {
protected:
    // Python's reading of the list: one "NAME=hex(value)" per entry, walking
    // the entry layout by its next-entry offsets.
    static std::string PythonView(const std::string &path)
    {
        // An entry is a 4-byte offset to the next one, a flags byte, a name length byte and a
        // 2-byte value length, then the name, a NUL and the value. For the 11-byte name
        // USER.ZQ.REV the value starts at 8 + 11 + 1 = 20. Offsets count from the current entry,
        // and 0 marks the last.
        const std::string script =
            "import os,struct,sys\n"
            "p=sys.argv[1]\n"
            "try:\n"
            "    raw=os.getxattr(p,'user.vx.ea')\n"
            "except OSError:\n"
            "    print('<none>');sys.exit(0)\n"
            "off=0\n"
            "while True:\n"
            "    nxt,flags,n,v=struct.unpack_from('<IBBH',raw,off)\n"
            "    name=raw[off+8:off+8+n].decode()\n"
            "    assert raw[off+8+n]==0\n"
            "    val=raw[off+9+n:off+9+n+v]\n"
            "    print(name+'='+val.hex())\n"
            "    if nxt==0: break\n"
            "    off+=nxt\n";
        // The script travels in an environment variable, so its own quotes need no escaping for
        // the shell. The path sits in single quotes and must not contain one.
        std::string cmd = "python3 -c \"$VX_EA_SCRIPT\" '" + path + "'";
        // Has to be set before popen, because the child takes its environment from this process
        // when it starts.
        setenv("VX_EA_SCRIPT", script.c_str(), 1);
        std::string out;
        if (FILE *p = popen(cmd.c_str(), "r")) {
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, p)) > 0)
                out.append(buf, n);
            pclose(p);
        }
        unsetenv("VX_EA_SCRIPT");
        return out;
    }
    // The stored list's bytes, for checks that nothing changed.
    static std::string Raw(const std::string &path)
    {
        // Larger than the 64 KB Linux allows for one attribute value, so a list is never cut
        // short.
        std::string buf(70000, '\0');
        ssize_t n = getxattr(path.c_str(), "user.vx.ea", buf.data(), buf.size());
        return n < 0 ? "<none>" : buf.substr(0, static_cast<size_t>(n));
    }
    // Two lower-case digits per byte, the form Python's bytes.hex() prints, so "v" becomes 76.
    static std::string Hex(const std::string &bytes)
    {
        static const char digits[] = "0123456789abcdef";
        std::string out;
        // Taken as unsigned, since a negative char would give an index outside the digits.
        for (unsigned char c : bytes) {
            out += digits[c >> 4];
            out += digits[c & 15];
        }
        return out;
    }
};

TEST_F(FileIOEaTest, AFileWithoutAttributesReadsEmpty)
{
    Make(P("f"), "x");
    StrBufDict d;
    Error e;
    // Having no list at all is a normal state: the dictionary stays empty and no error is set.
    File(P("f"))->GetExtendedAttributes(&d, &e);
    EXPECT_FALSE(e.Test()) << Text(e);
    EXPECT_EQ(d.GetCount(), 0);
}

TEST_F(FileIOEaTest, ListsRoundTripWithNulBytesInValues)
{
    Make(P("f"), "x");
    // The explicit length of 9 takes in the NUL and "bob"; without it the string would end after
    // "alice".
    const std::string user("alice\0bob", 9);
    const std::string digest("\x00\xff\x10\x00", 4);
    StrBufDict in;
    // Passed with pointer and length for the same reason: a value is counted bytes, not a C
    // string.
    in.SetVar(StrPtr("USER.ZQ.USER"), StrPtr(user.data(), static_cast<int>(user.size())));
    in.SetVar(StrPtr("USER.ZQ.PORT"), StrPtr("ssl:server:1666"));
    in.SetVar(StrPtr("USER.ZQ.DIGEST"), StrPtr(digest.data(), static_cast<int>(digest.size())));
    auto f = File(P("f"), FST_BINARY, true);
    Error e;
    f->SetExtendedAttributes(&in, &e);
    ASSERT_FALSE(e.Test()) << Text(e);

    StrBufDict out;
    f->GetExtendedAttributes(&out, &e);
    ASSERT_FALSE(e.Test()) << Text(e);
    ASSERT_EQ(out.GetCount(), 3);
    ASSERT_NE(out.GetVar("USER.ZQ.USER"), nullptr);
    EXPECT_EQ(Str(*out.GetVar("USER.ZQ.USER")), user);
    EXPECT_EQ(Str(*out.GetVar("USER.ZQ.DIGEST")), digest);

    // The entries are stored in the order in which they were put into the dictionary, so the whole
    // output can be compared at once.
    EXPECT_EQ(PythonView(P("f")), "USER.ZQ.USER=" + Hex(user) + "\nUSER.ZQ.PORT=" +
                                       Hex("ssl:server:1666") + "\nUSER.ZQ.DIGEST=" + Hex(digest) + "\n");

    StrBuf one;
    f->GetExtendedAttribute(StrPtr("USER.ZQ.PORT"), one, &e);
    EXPECT_EQ(Str(one), "ssl:server:1666");
}

TEST_F(FileIOEaTest, NamesAreStoredUpperCase)
{
    Make(P("f"), "x");
    auto f = File(P("f"));
    Error e;
    StrPtr value("v");
    f->SetExtendedAttribute(StrPtr("user.zq.rev"), &value, &e);
    ASSERT_FALSE(e.Test()) << Text(e);
    // The name was given in lower case; 76 is the hex form of the value "v".
    EXPECT_EQ(PythonView(P("f")), "USER.ZQ.REV=76\n");
}

TEST_F(FileIOEaTest, AnEmptyValueRemoves)
{
    Make(P("f"), "x");
    auto f = File(P("f"));
    StrBufDict in;
    in.SetVar("USER.ZQ.A", "1");
    in.SetVar("USER.ZQ.B", "2");
    Error e;
    f->SetExtendedAttributes(&in, &e);
    // A null value removes the attribute, just like the empty one used further down, and leaves
    // the others in the list.
    f->SetExtendedAttribute(StrPtr("USER.ZQ.A"), nullptr, &e);
    ASSERT_FALSE(e.Test()) << Text(e);
    StrBufDict out;
    f->GetExtendedAttributes(&out, &e);
    EXPECT_EQ(out.GetCount(), 1);
    EXPECT_EQ(out.GetVar("USER.ZQ.A"), nullptr);
    EXPECT_EQ(PythonView(P("f")), "USER.ZQ.B=32\n");
    StrPtr empty;
    f->SetExtendedAttribute(StrPtr("USER.ZQ.B"), &empty, &e);
    // Removing the last entry takes the whole attribute off the file instead of leaving an empty
    // list.
    EXPECT_EQ(PythonView(P("f")), "<none>\n");
}

TEST_F(FileIOEaTest, AMissingNameIsARequiredParameter)
{
    Make(P("f"), "x");
    auto f = File(P("f"));
    // Starts with old text to show that a failed lookup clears the result, so that a caller cannot
    // mistake it for the value.
    StrBuf value("stale");
    Error e;
    f->GetExtendedAttribute(StrPtr("USER.ZQ.NONE"), value, &e);
    EXPECT_EQ(value.Length(), 0);
    EXPECT_TRUE(e.CheckId(MsgSupp::NoParm));
    EXPECT_EQ(Text(e), "Required parameter 'USER.ZQ.NONE' not set!");
}

// The file does not exist, so any attempt to open it would fail. The absence of an error shows
// that an empty or null dictionary returns before that point.
TEST_F(FileIOEaTest, NothingToWriteOpensNothing)
{
    StrBufDict none;
    Error e;
    File(P("missing"))->SetExtendedAttributes(&none, &e);
    EXPECT_FALSE(e.Test());
    File(P("missing"))->SetExtendedAttributes(nullptr, &e);
    EXPECT_FALSE(e.Test());
}

// The label in each message is the name of the operation called, singular or plural, and every
// call gets its own Error so that no text mixes with an earlier one.
TEST_F(FileIOEaTest, FailuresCarryTheirLabels)
{
    StrBufDict in;
    in.SetVar("USER.ZQ.A", "1");
    Error e;
    File(P("missing"))->SetExtendedAttributes(&in, &e);
    EXPECT_EQ(Text(e), "SetExtendedAttributes: " + P("missing") + ": The system cannot find the file specified.");
    Error one;
    StrPtr v("1");
    File(P("missing"))->SetExtendedAttribute(StrPtr("USER.ZQ.A"), &v, &one);
    EXPECT_EQ(Text(one), "SetExtendedAttribute: " + P("missing") + ": The system cannot find the file specified.");
    Error get;
    StrBufDict out;
    File(P("missing"))->GetExtendedAttributes(&out, &get);
    EXPECT_EQ(Text(get), "GetExtendedAttributes: " + P("missing") + ": The system cannot find the file specified.");
    Error single;
    StrBuf value;
    File(P("missing"))->GetExtendedAttribute(StrPtr("USER.ZQ.A"), value, &single);
    // A single lookup must not add "parameter not set" on top when the list could not be read in
    // the first place.
    EXPECT_EQ(single.GetErrorCount(), 1);  // only the read's failure
}

TEST_F(FileIOEaTest, UnrepresentableNamesAndValuesAreRefusedBeforeWriting)
{
    Make(P("f"), "x");
    auto f = File(P("f"));
    StrBufDict keep;
    keep.SetVar("USER.ZQ.KEEP", "me");
    Error e;
    f->SetExtendedAttributes(&keep, &e);
    ASSERT_FALSE(e.Test());
    // Taken once a valid list is stored, so a refused write has something it could damage.
    const std::string before = Raw(P("f"));

    // The prefix USER.ZQ. has 8 bytes, so 248 more make 256, one above what the one-byte length
    // field can hold.
    const std::string longName = "USER.ZQ." + std::string(248, 'N');  // 256 bytes
    // Likewise one byte above the 65535 of the two-byte value length.
    const std::string longValue(65536, 'v');
    struct Case {
        const char *what;
        std::string name;
        std::string value;
        const ErrorId *id;
    };
    const Case cases[] = {
        {"name of 256 bytes", longName, "v", &MsgOs::EaNameInvalid},
        {"control character", "USER.ZQ.\x01", "v", &MsgOs::EaNameInvalid},
        {"newline", "USER.ZQ.A\nB", "v", &MsgOs::EaNameInvalid},
        {"value of 65536 bytes", "USER.ZQ.BIG", longValue, &MsgOs::EaValueTooLong},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        StrBufDict in;
        // A valid entry goes ahead of the refused one: if entries were written one by one, this
        // one would reach the file before the error.
        in.SetVar("USER.ZQ.FIRST", "would be written first");
        in.SetVar(StrPtr(c.name.data(), static_cast<int>(c.name.size())),
                  StrPtr(c.value.data(), static_cast<int>(c.value.size())));
        Error r;
        f->SetExtendedAttributes(&in, &r);
        ASSERT_TRUE(r.Test());
        EXPECT_TRUE(r.CheckId(*c.id));
        // Compared as raw bytes, so a list rewritten in another order or form would show as well.
        EXPECT_EQ(Raw(P("f")), before);
    }
    Error r;
    StrPtr v("v");
    // The single form applies the same limits; here the full text is checked, with the file, the
    // limit and the actual length.
    f->SetExtendedAttribute(StrPtr(longName.c_str()), &v, &r);
    EXPECT_EQ(Text(r), "Cannot set extended attribute '" + longName + "' on " + P("f") +
                           ": a name must be 1 to 255 bytes without control characters, this one has 256.");
    Error big;
    StrPtr bigValue(longValue.data(), static_cast<int>(longValue.size()));
    f->SetExtendedAttribute(StrPtr("USER.ZQ.BIG"), &bigValue, &big);
    EXPECT_EQ(Text(big), "Cannot set extended attribute 'USER.ZQ.BIG' on " + P("f") +
                             ": its value of 65536 bytes is longer than the limit of 65535.");
    EXPECT_EQ(Raw(P("f")), before);

    // 255 bytes and 65,535 are within the fields (the file system may still
    // have no room for them, which is a different error).
    StrBufDict edge;
    // 8 + 247 = 255 bytes, the longest name that still fits its field.
    const std::string name255 = "USER.ZQ." + std::string(247, 'N');
    edge.SetVar(StrPtr(name255.c_str()), StrPtr("v"));
    Error ok;
    f->SetExtendedAttributes(&edge, &ok);
    EXPECT_FALSE(ok.Test()) << Text(ok);
}

TEST_F(FileIOEaTest, AListTheFileSystemCannotHoldFailsClearlyAndKeepsTheOld)
{
    Make(P("f"), "x");
    auto f = File(P("f"));
    StrBufDict keep;
    keep.SetVar("USER.ZQ.KEEP", "me");
    Error e;
    f->SetExtendedAttributes(&keep, &e);
    const std::string before = Raw(P("f"));
    // Each value alone would fit into the roughly 4 KB, but two of them need more than 6000 bytes,
    // so it is the list as a whole that is too long.
    const std::string chunk(3000, 'c');
    StrBufDict big;
    big.SetVar(StrPtr("USER.ZQ.A"), StrPtr(chunk.c_str()));
    big.SetVar(StrPtr("USER.ZQ.B"), StrPtr(chunk.c_str()));
    Error full;
    f->SetExtendedAttributes(&big, &full);  // ext4: about 4 KB per file
    EXPECT_EQ(Text(full), "SetExtendedAttributes: " + P("f") + ": The extended attribute table file is full.");
    // The list is one attribute that is replaced as a whole, so a failed write has to leave the
    // former list untouched.
    EXPECT_EQ(Raw(P("f")), before);
}

TEST_F(FileIOEaTest, ListsLongerThanOneQueryPageAreReadWhole)
{
    // Works in shared memory because the usual temporary directory may sit on a file system with
    // room for only about 4 KB of attributes.
    std::string shm = MakeTempDir("/dev/shm");
    if (shm.empty())
        GTEST_SKIP() << "no /dev/shm";
    const std::string path = shm + "/f";
    Make(path, "x");
    // Tries out whether the file system takes a value of this size, and skips the test if not. The
    // file has to exist first.
    if (setxattr(path.c_str(), "user.probe", std::string(8000, 'p').data(), 8000, 0) != 0)
        GTEST_SKIP() << "no large user attributes on /dev/shm";
    // The probe is removed so that it takes no room from the list written next.
    removexattr(path.c_str(), "user.probe");

    auto f = File(path);
    StrBufDict in;
    // Two pages of 4096 bytes and more, and one attribute larger than a page.
    for (char c : std::string("ABCD")) {
        // Four values of 1500 bytes make 6000 together, which is past one page of 4096, so the
        // list cannot come back in a single page.
        std::string value(1500, c);
        in.SetVar(StrPtr(("USER.ZQ." + std::string(1, c)).c_str()), StrPtr(value.c_str()));
    }
    // Larger than a page on its own, so this entry needs a bigger buffer and not just another
    // round.
    const std::string huge(10000, 'h');
    in.SetVar(StrPtr("USER.ZQ.HUGE"), StrPtr(huge.c_str()));
    Error e;
    f->SetExtendedAttributes(&in, &e);
    ASSERT_FALSE(e.Test()) << Text(e);
    // Reading twice through the same object shows that the first pass leaves no position behind:
    // the second has to find all five entries again.
    for (int round = 0; round < 2; ++round) {  // and again: nothing sticks
        StrBufDict out;
        f->GetExtendedAttributes(&out, &e);
        ASSERT_FALSE(e.Test()) << Text(e);
        EXPECT_EQ(out.GetCount(), 5);
        ASSERT_NE(out.GetVar("USER.ZQ.HUGE"), nullptr);
        EXPECT_EQ(out.GetVar("USER.ZQ.HUGE")->Length(), 10000);
        EXPECT_EQ(Str(*out.GetVar("USER.ZQ.D")), std::string(1500, 'D'));
    }
}

TEST_F(FileIOEaTest, PathsOverTheShortLimitInLongPathMode)
{
    std::string dir = root_;
    // One name may not exceed 255 bytes, so the length comes from nested directories, each adding
    // 61 bytes until 280 is reached.
    while (dir.size() < 280) {
        dir += "/" + std::string(60, 'e');
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    }
    const std::string path = dir + "/placeholder";
    Make(path, "x");
    ASSERT_GT(path.size(), 260u);
    auto f = File(path, FST_BINARY, true);
    // Makes sure long path mode is really on; otherwise a failure below could come from the path
    // length alone.
    ASSERT_TRUE(f->GetPathFlags() & LFN_ENABLED);
    StrBufDict in;
    in.SetVar("USER.ZQ.DEPOTFILE", "//depot/deep/file");
    Error e;
    f->SetExtendedAttributes(&in, &e);
    ASSERT_FALSE(e.Test()) << Text(e);
    StrBuf value;
    f->GetExtendedAttribute(StrPtr("USER.ZQ.DEPOTFILE"), value, &e);
    EXPECT_EQ(Str(value), "//depot/deep/file");
    EXPECT_EQ(PythonView(path), "USER.ZQ.DEPOTFILE=" + Hex("//depot/deep/file") + "\n");
}

TEST_F(FileIOEaTest, CloudFilesStateIsNeverShown)
{
    Make(P("f"), "x");
    // Stored directly on the file, beside the attribute that holds the list and under a name of
    // its own.
    ASSERT_EQ(setxattr(P("f").c_str(), "user.vx.cf", "state", 5, 0), 0);
    auto f = File(P("f"));
    StrBufDict out;
    Error e;
    f->GetExtendedAttributes(&out, &e);
    EXPECT_EQ(out.GetCount(), 0);
    StrBufDict in;
    // An empty value for a name that is not there asks for a removal with nothing to remove, which
    // still goes through the writing path.
    in.SetVar("USER.ZQ.A", "");
    f->SetExtendedAttributes(&in, &e);
    char buf[8];
    // The 5 bytes of "state" are still there, so neither listing nor writing has touched this
    // attribute.
    EXPECT_EQ(getxattr(P("f").c_str(), "user.vx.cf", buf, sizeof buf), 5);
}

} // namespace fileioea_test
