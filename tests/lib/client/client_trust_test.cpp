// The trust check of a TLS connection: Init tolerates an unknown server key
// (discovery says nothing), the first command reports it with the trust
// command as the remedy and is not sent; a trusted key lets commands run.
#include "trusttesthelp.h"

using clienttest::RecordingUser;
using clienttest::Text;

namespace client_trust_test {

using ClientTrustTest = clienttest::TlsServerTest;

TEST_F(ClientTrustTest, UnknownKeyStopsTheFirstCommandNotInit)
{
    ClientApi api;
    Error e;
    api.Init(&e);
    EXPECT_FALSE(e.Test()) << Text(e);
    EXPECT_EQ(api.GetErrors(), 0);

    RecordingUser ui;
    api.Run("help", &ui);
    ASSERT_EQ(ui.reports.size(), 1u) << ui.All();
    EXPECT_EQ(ui.reports[0].kind, "message");
    EXPECT_NE(ui.reports[0].text.find("The authenticity of"), std::string::npos) << ui.reports[0].text;
    EXPECT_NE(ui.reports[0].text.find("To allow connection use the 'zq trust' command."), std::string::npos)
        << ui.reports[0].text;
    EXPECT_EQ(api.GetErrors(), 1);
    EXPECT_EQ(api.Final(&e), 1);
    ASSERT_TRUE(server.WaitIdle(5000));
    for (const auto &c : server.Commands())
        EXPECT_NE(c.command, "help");
}

TEST_F(ClientTrustTest, TrustedKeyLetsCommandsRun)
{
    std::string fingerprint = Fingerprint();
    ASSERT_FALSE(fingerprint.empty());
    WriteFile(root + "/trust.txt", AddressKey() + "=**++**:" + fingerprint + "\n");

    ClientApi api;
    Error e;
    api.Init(&e);
    ASSERT_FALSE(e.Test()) << Text(e);
    RecordingUser ui;
    api.Run("help", &ui);
    EXPECT_NE(ui.All().find("Vessix test server"), std::string::npos) << ui.All();
    EXPECT_EQ(api.Final(&e), 0) << Text(e);
}

} // namespace client_trust_test