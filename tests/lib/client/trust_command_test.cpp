// The trust command against the test server listening with TLS (a
// self-signed certificate): recording, listing, confirming and removing the
// server's fingerprint in the trust file, a changed key refused without -f,
// the answers to its prompt, and the option rules with their messages.
#include "trusttesthelp.h"

#include "lib/support/msgs/msgtrust.h"
#include "recvtesthelp.h"

#include <ostream>
#include <sys/stat.h>

namespace {

using clienttest::Text;
using recvtest::SinkUser;

// Runs the client's trust command in-process against a live test server and checks three results:
// the error count, the text, messages and prompts a SinkUser collected, and the bytes left in
// trust.txt. Trust() opens a new connection for each run, so the trust file is the state that
// carries over from one run to the next within a test. The small text builders assemble expected
// output from the running server's port and fingerprint, which differ between runs. Option errors
// are table-driven through TrustOptions, which reuses this fixture, and the help text's layout is
// checked without a server.
class TrustCommand : public clienttest::TlsServerTest {
protected:
    // Runs "trust" with args on a fresh connection to port (the server when
    // empty); returns the connection's error count.
    int Trust(std::vector<std::string> args, ClientUser *ui, const std::string &port = "")
    {
        ClientApi api;
        api.SetCharset("none");
        if (!port.empty())
            api.SetPort(port.c_str());
        // The checks in this helper are EXPECT, since a googletest ASSERT needs a function
        // returning void and this one returns the count.
        Error e;
        api.Init(&e);
        EXPECT_FALSE(e.Test()) << Text(e);
        // The pointers refer to the strings in args, a by-value parameter that outlives the Run
        // call; args must not be changed once they are taken.
        std::vector<const char *> argv;
        for (const std::string &a : args)
            argv.push_back(a.c_str());
        api.SetArgv(static_cast<int>(argv.size()), argv.data());
        api.Run("trust", ui);
        // Read before Final ends the connection. Final's own result must agree with it: nonzero
        // exactly when the command counted errors.
        int errors = api.GetErrors();
        int failed = api.Final(&e);
        EXPECT_EQ(failed != 0, errors != 0) << Text(e);
        return errors;
    }

    // The trust file's lines (it is written with CR LF line ends).
    std::string TrustFile()
    {
        std::string text = ReadFile(root + "/trust.txt");
        std::string out;
        // Drops a CR only when an LF follows, so "a\r\n" becomes "a\n" while a stray CR stays and
        // makes the comparison fail.
        for (size_t i = 0; i < text.size(); ++i)
            if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
                out += text[i];
        return out;
    }
    // Tells a file that was never created from one that was emptied: a refused command must leave
    // no file, whereas deleting the last entry leaves empty contents.
    bool TrustFileExists()
    {
        struct stat st {};
        return stat((root + "/trust.txt").c_str(), &st) == 0;
    }

    std::string Display() { return "'" + server.Address() + "' (" + AddressKey() + ")"; }
    // The wording for an address without an in-use entry. A changed key gets a different message,
    // so tests for that case don't use this text.
    std::string UnknownText(const std::string &fp)
    {
        return "The fingerprint of the server of your ZQPORT setting\n" + Display() +
               " is not known.\nThat fingerprint is " + fp + "\n";
    }
    std::string Added() { return "Added trust for ZQPORT " + Display() + "\n"; }
    std::string Removed() { return "Removed trust for ZQPORT " + Display() + "\n"; }
};

TEST_F(TrustCommand, YesRecordsListsConfirmsAndDeleteRemoves)
{
    const std::string fp = Fingerprint();
    // Stops here on an unusable fingerprint, because expected texts below are built from it.
    ASSERT_EQ(fp.size(), 59u) << fp;

    SinkUser first;
    EXPECT_EQ(Trust({ "-y" }, &first), 0) << first.All();
    EXPECT_TRUE(first.prompts.empty());
    // Each text already ends in LF and the collected output has one more after it, hence the
    // additional "\n" after both parts.
    EXPECT_EQ(first.All("text"), UnknownText(fp) + "\n" + Added() + "\n");
    EXPECT_EQ(TrustFile(), AddressKey() + "=**++**:" + fp + "\n");

    SinkUser list;
    EXPECT_EQ(Trust({ "-l" }, &list), 0);
    EXPECT_EQ(list.All("text"), AddressKey() + " " + fp + "\n\n");

    // No -y and no prepared answer: with a matching entry on file the command finishes without
    // needing either.
    SinkUser again;
    EXPECT_EQ(Trust({}, &again), 0);
    EXPECT_EQ(again.All("text"), "Trust already established.\n\n");

    // A trusted server now runs commands.
    {
        ClientApi api;
        api.SetCharset("none");
        Error e;
        api.Init(&e);
        clienttest::RecordingUser ui;
        api.Run("help", &ui);
        EXPECT_NE(ui.All().find("Vessix test server"), std::string::npos) << ui.All();
        EXPECT_EQ(api.Final(&e), 0) << Text(e);
    }

    SinkUser removal;
    EXPECT_EQ(Trust({ "--delete" }, &removal), 0);
    EXPECT_EQ(removal.All("text"), Removed() + "\n");
    EXPECT_EQ(TrustFile(), "");

    SinkUser empty;
    EXPECT_EQ(Trust({ "-l" }, &empty), 0);
    EXPECT_EQ(empty.All("text"), "");
}

TEST_F(TrustCommand, ChangedKeyIsRefusedWithoutForce)
{
    const std::string fp = Fingerprint();
    std::string other = fp;
    // Guarantees a different fingerprint of the same length: a leading 'A' becomes 'B', anything
    // else becomes 'A', so "3F:..." turns into "AF:...".
    other[0] = other[0] == 'A' ? 'B' : 'A';
    const std::string recorded = AddressKey() + "=**++**:" + other + "\n";
    WriteFile(root + "/trust.txt", recorded);

    SinkUser refused;
    // -y answers the question about an unknown server, but does not override a recorded
    // fingerprint that differs.
    EXPECT_EQ(Trust({ "-y" }, &refused), 1);
    ASSERT_TRUE(refused.Saw(MsgRpc::HostKeyMismatch)) << refused.All();
    EXPECT_NE(refused.All("message").find("IDENTIFICATION HAS CHANGED"), std::string::npos);
    // The message quotes the fingerprint the server presents now, not the recorded one.
    EXPECT_NE(refused.All("message").find(fp), std::string::npos);
    EXPECT_EQ(refused.All("text"), "Can't trust mismatched ZQPORT key without the '-f' force option.\n\n");
    EXPECT_EQ(TrustFile(), recorded);

    // Listing shows what is recorded, not what the server presents.
    SinkUser list;
    EXPECT_EQ(Trust({ "-l" }, &list), 0);
    EXPECT_EQ(list.All("text"), AddressKey() + " " + other + "\n\n");

    SinkUser forced;
    EXPECT_EQ(Trust({ "-f", "-y" }, &forced), 0) << forced.All();
    EXPECT_EQ(forced.All("text"), Added() + "\n");
    // The forced entry replaces the old line; a second line for the same address would fail this
    // comparison.
    EXPECT_EQ(TrustFile(), AddressKey() + "=**++**:" + fp + "\n");
}

TEST_F(TrustCommand, NoRefusesAndWritesNothing)
{
    const std::string fp = Fingerprint();
    SinkUser ui;
    // Declining counts as an error even though the user asked for it, so a script can see that no
    // trust was established.
    EXPECT_EQ(Trust({ "-n" }, &ui), 1);
    EXPECT_EQ(ui.All("text"), UnknownText(fp) + "\n");
    EXPECT_TRUE(ui.prompts.empty());
    EXPECT_FALSE(TrustFileExists());
}

// Only "y" and "yes" accept the prompt.
TEST_F(TrustCommand, PromptAnswers)
{
    const std::string fp = Fingerprint();
    // The match is exact: "Yes" fails on case, "yess" shows that a correct beginning is not
    // enough, and an empty answer is a refusal.
    const struct {
        const char *answer;
        bool accepts;
    } cases[] = { { "Yes", false }, { "no", false }, { "", false }, { "yess", false }, { "y", true }, { "yes", true } };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("answer '") + c.answer + "'");
        // Each case must start with an unknown server. Without this, the entry accepted by "y"
        // would still be there for "yes", which would then see no prompt. A missing file on the
        // first pass does no harm.
        std::remove((root + "/trust.txt").c_str());
        SinkUser ui;
        ui.answers = { c.answer };
        EXPECT_EQ(Trust({}, &ui), c.accepts ? 0 : 1);
        // An ASSERT, because the next lines index the first element.
        ASSERT_EQ(ui.prompts.size(), 1u);
        EXPECT_EQ(ui.prompts[0], "Are you sure you want to establish trust (yes/no)? ");
        EXPECT_TRUE(ui.echo[0]);
        if (c.accepts) {
            EXPECT_EQ(ui.All("text"), UnknownText(fp) + "\n" + Added() + "\n");
            EXPECT_EQ(TrustFile(), AddressKey() + "=**++**:" + fp + "\n");
        } else {
            EXPECT_EQ(ui.All("text"), UnknownText(fp) + "\n");
            EXPECT_FALSE(TrustFileExists());
        }
    }
}

TEST_F(TrustCommand, ReplacementFingerprintsAreKeptApart)
{
    const std::string fp = Fingerprint();
    SinkUser install;
    // The given value is stored as it is, without having to match the server's fingerprint, and no
    // -y is needed.
    EXPECT_EQ(Trust({ "-r", "-i", "AA:BB:CC" }, &install), 0) << install.All();
    // The server is not in the trust file yet: its own fingerprint is shown.
    EXPECT_EQ(install.All("text"), UnknownText(fp) + "\n" + Added() + "\n");
    // The two kinds of entry share the address and differ in the middle part: "++++++" for a
    // replacement, "**++**" for the fingerprint in use. Only the replacement is written here,
    // although the output showed the server's own.
    EXPECT_EQ(TrustFile(), AddressKey() + "=++++++:AA:BB:CC\n");

    SinkUser inUse;
    EXPECT_EQ(Trust({ "-y" }, &inUse), 0);

    SinkUser replacements;
    // With -r the listing holds replacements only, and without it only fingerprints in use;
    // neither shows both.
    EXPECT_EQ(Trust({ "-l", "-r" }, &replacements), 0);
    EXPECT_EQ(replacements.All("text"), AddressKey() + " AA:BB:CC\n\n");
    SinkUser trusted;
    EXPECT_EQ(Trust({ "-l" }, &trusted), 0);
    EXPECT_EQ(trusted.All("text"), AddressKey() + " " + fp + "\n\n");

    // A value that would break the file's lines is refused.
    SinkUser bad;
    // Written unchanged, the LF would end this entry and leave "evil=**++**:BB" as an in-use entry
    // of its own.
    EXPECT_EQ(Trust({ "-i", "AA\nevil=**++**:BB" }, &bad), 1);
    EXPECT_EQ(TrustFile().find("evil"), std::string::npos);

    SinkUser removal;
    EXPECT_EQ(Trust({ "-d", "-r" }, &removal), 0);
    EXPECT_EQ(removal.All("text"), Removed() + "\n");
    // -d with -r removes the replacement and leaves the in-use entry for the same address.
    EXPECT_EQ(TrustFile(), AddressKey() + "=**++**:" + fp + "\n");
}

TEST_F(TrustCommand, HostNameOnlyRefusesSelfSignedCertificate)
{
    // Set after SetUp, which resets the tunables; TearDown resets them again, so the level does
    // not reach other tests.
    Tunables::SetLevel("ssl.client.trust.name=2");
    SinkUser ui;
    EXPECT_EQ(Trust({ "-y" }, &ui), 1);
    EXPECT_EQ(ui.All("message"), "Cannot trust self-signed certificate by hostname!\n");
    EXPECT_FALSE(TrustFileExists());
}

TEST_F(TrustCommand, PlainConnectionNeedsNoTrust)
{
    // A second server beside the fixture's TLS one. Its address is passed to Trust explicitly
    // because ZQPORT still names the other, and TearDown does not stop it, so the test does.
    vxtest::TestServer plain;
    ASSERT_TRUE(plain.Start("tcp:127.0.0.1:0"));
    SinkUser ui;
    EXPECT_EQ(Trust({ "-y" }, &ui, plain.Address()), 0);
    EXPECT_EQ(ui.All(), "Only SSL connections require trust\n");
    EXPECT_FALSE(TrustFileExists());
    plain.Stop();
}

// A certificate signed by a CA that names the host of the port setting: the
// host name is recorded beside the numeric address, and it is what the
// command shows.
TEST_F(TrustCommand, SignedCertificateRecordsTheHostNameToo)
{
    // Static, so the RSA keys are made once per process. The CA comes first because the leaf is
    // signed through a pointer to it.
    static const sslcerts::Identity ca =
        sslcerts::Identity::Make(sslcerts::KeyKind::Rsa, sslcerts::CertSpec("Test CA", true));
    static const sslcerts::Identity leaf = [] {
        sslcerts::CertSpec spec("localhost", false, 2);
        spec.dns = { "localhost" };
        spec.ips = { "127.0.0.1" };
        return sslcerts::Identity::Make(sslcerts::KeyKind::Rsa, spec, &ca);
    }();
    vxtest::TestServer signedServer;
    // Replaces the self-signed files from SetUp and must happen before Start. The certificate file
    // holds the leaf first, then its CA, the order in which TLS presents a chain.
    sslcerts::WriteFile(root + "/ssl/privatekey.txt", sslcerts::PemKey(leaf.key.get()));
    sslcerts::WriteFile(root + "/ssl/certificate.txt",
                        sslcerts::PemCert(leaf.cert.get()) + sslcerts::PemCert(ca.cert.get()));
    ASSERT_TRUE(signedServer.Start("ssl:127.0.0.1:0"));
    const std::string port = "ssl:localhost:" + std::to_string(signedServer.Port());
    const std::string address = "127.0.0.1:" + std::to_string(signedServer.Port());
    const std::string name = "localhost:" + std::to_string(signedServer.Port());

    SinkUser ui;
    EXPECT_EQ(Trust({ "-y" }, &ui, port), 0) << ui.All();
    EXPECT_NE(ui.All("text").find("Added trust for ZQPORT '" + port + "' (" + name + ")\n"), std::string::npos)
        << ui.All();
    std::string file = TrustFile();
    EXPECT_NE(file.find(address + "=**++**:"), std::string::npos) << file;
    EXPECT_NE(file.find(name + "=**++**:"), std::string::npos) << file;

    SinkUser removal;
    EXPECT_EQ(Trust({ "-d" }, &removal, port), 0) << removal.All();
    // One -d takes away both the numeric and the name entry. The next part relies on it: a
    // leftover numeric line would fail the check that the address is absent.
    EXPECT_EQ(TrustFile(), "");

    // Only the name: the numeric address is left out.
    Tunables::SetLevel("ssl.client.trust.name=2");
    SinkUser byName;
    EXPECT_EQ(Trust({ "-y" }, &byName, port), 0) << byName.All();
    file = TrustFile();
    EXPECT_EQ(file.find(address), std::string::npos) << file;
    EXPECT_NE(file.find(name + "=**++**:"), std::string::npos) << file;
    signedServer.Stop();
}

// --- Options ---------------------------------------------------------------------

struct OptionCase {
    const char *name;
    std::vector<std::string> args;
    // Compared as a whole, so a row must spell out the complete text; empty means no message may
    // arrive.
    std::string message;   // what reaches ClientUser::Message
    int errors;
};

// Test listings show a case by its name.
void PrintTo(const OptionCase &c, std::ostream *os)
{
    *os << c.name;
}

const char usageText[] = "zq [ -p port ] trust [ -y -n -d -l -f -r -i <fingerprint> ]\n"
                         "\tOnly one of -y -n -d -l -i is allowed.\n"
                         "\tUse zq trust -h for detailed help.\n";

// The usage text ends in LF, so the leading "\n" here makes an empty line between it and the
// error.
std::string TooMany()
{
    return std::string(usageText) + "\nToo many options on command!\n";
}

// Taken from the message catalog, so the -h row follows changes in wording; the last test in the
// file checks the layout.
std::string HelpText()
{
    Error e;
    e.Set(MsgTrust::TrustHelp);
    return Text(e) + "\n";
}

// Each row is a test with its own SetUp, so it starts without a trust file.
class TrustOptions : public TrustCommand, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(TrustOptions, MessageAndNothingWritten)
{
    const OptionCase &c = GetParam();
    SinkUser ui;
    EXPECT_EQ(Trust(c.args, &ui), c.errors);
    EXPECT_EQ(ui.All("message"), c.message);
    EXPECT_EQ(ui.All("text"), "");
    EXPECT_TRUE(ui.prompts.empty());
    EXPECT_FALSE(TrustFileExists());
}

// The rows show that -h also counts among the exclusive options and that long and short forms are
// treated alike, while -f and -r are modifiers that may join -l. The case name becomes part of the
// test name, so it may hold only letters, digits and underscores and must be unique.
INSTANTIATE_TEST_SUITE_P(
    Table, TrustOptions,
    ::testing::Values(
        OptionCase{ "Help", { "-h" }, HelpText(), 0 },
        OptionCase{ "DeleteWithYes", { "-d", "-y" }, TooMany(), 1 },
        OptionCase{ "ListWithNo", { "-l", "-n" }, TooMany(), 1 },
        OptionCase{ "HelpWithList", { "-h", "-l" }, TooMany(), 1 },
        OptionCase{ "LongYesWithLongNo", { "--yes", "--no" }, TooMany(), 1 },
        OptionCase{ "ValueWithYes", { "-y", "-i", "AA:BB" }, TooMany(), 1 },
        OptionCase{ "ValueWithDelete", { "--delete", "--value=AA:BB" }, TooMany(), 1 },
        OptionCase{ "ForceAndReplacementGoWithList", { "-l", "-f", "-r" }, "", 0 },
        OptionCase{ "UnknownOption", { "-x" }, std::string(usageText) + "\nInvalid option: -x.\n", 1 },
        OptionCase{ "ValueMissing", { "-i" }, std::string(usageText) + "\nOption: -i needs argument.\n", 1 },
        OptionCase{ "PlainArgument", { "-y", "server" }, std::string(usageText) + "\nUnexpected arguments.\n", 1 }),
    [](const ::testing::TestParamInfo<OptionCase> &info) { return std::string(info.param.name); });

TEST(TrustHelpText, StartsWithAnEmptyLineAndIndentsEveryOtherLine)
{
    std::string text = HelpText();
    ASSERT_EQ(text.compare(0, 48, "\n\ttrust -- Establish trust of an SSL connection\n"), 0) << text;
    // Skips the leading LF, so the first line examined is the title.
    size_t start = 1;
    int lines = 0;
    // HelpText() ends in LF, so find succeeds for each line; without a final LF, end + 1 would
    // wrap to 0 and the loop would start over. First pass: start 1, LF at 47, next start 48.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        EXPECT_TRUE(line.empty() || line[0] == '\t') << line;
        lines += !line.empty();
        start = end + 1;
    }
    // Counts non-empty lines only; adding or removing a help line means changing this number.
    EXPECT_EQ(lines, 29);
    EXPECT_NE(text.find("\tor -d.\n"), std::string::npos);
}

} // namespace
