// The world of a hydration test: a server holding one binary file,
// //depot/big#1, for user ann (password "pw") and workspace ws1, and the add
// request a sync sends for it. Shared by the provider and host tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/provider/providercollection.h"
#include "app/provider/vessixprovider.h"
#include "envguard.h"
#include "platform/cloudfiles.h"
#include "platform/file.h"
#include "platform/path.h"
#include "server/testserver.h"

namespace bigplaceholder {

// n bytes from a seeded generator: the same every run.
inline std::string RandomBytes(size_t n, uint64_t seed)
{
    std::mt19937_64 gen(seed);
    std::string out(n, '\0');
    for (size_t i = 0; i + 8 <= n; i += 8) {
        uint64_t v = gen();
        std::memcpy(&out[i], &v, 8);
    }
    return out;
}

// A server at the level holding content as //depot/big#1 of the type with the
// attributes; ws1's root is root.
inline vxtest::TestFixture Fixture(const std::string &content, int level, const std::string &root,
                                   const vxtest::VarList &attrs = {}, const std::string &type = "binary")
{
    vxtest::TestFixture fixture;
    fixture.serverLevel = level;
    vxtest::DepotFile f;
    f.path = "//depot/big";
    f.rev = 1;
    f.type = type;
    f.content = content;
    f.attrs = attrs;
    fixture.AddFile(f);
    vxtest::FixtureUser u;
    u.name = "ann";
    u.password = "pw";
    u.loggedIn = true;
    fixture.users["ann"] = u;
    vxtest::FixtureClient c;
    c.name = "ws1";
    c.root = root;
    c.user = "ann";
    fixture.clients["ws1"] = c;
    return fixture;
}

// The fields of the add request a sync sends for //depot/big#1 from port.
inline VessixProvider::RequestFields AddFields(const std::string &content, const std::string &port)
{
    return {{"client", "ws1"},
            {"depotFile", "//depot/big"},
            {"devEdoz", "add"},
            {"digest", vxtest::TestFixture::Md5Hex(content)},
            {"fileSize", std::to_string(content.size())},
            {"port", port},
            {"rev", "1"},
            {"time", "1700000001"},
            {"type", "binary"},
            {"user", "ann"},
            {"writable", "false"}};
}

// Points drive X:, the registry store, the home folder and the client's
// tickets, trust and enviro files below base, and clears the server and user
// settings the environment may carry, so a test's client talks only to its
// own server and leaves nothing behind outside base.
inline void IsolateClient(vxtest::EnvGuard &env, const std::string &base)
{
    env.Set("VESSIX_DRIVE_X", base);
    env.Set("VESSIX_REGISTRY_DIR", base + "/registry");
    env.Set("HOME", base);
    env.Set("ZQTICKETS", base + "/tickets.txt");
    env.Set("ZQTRUST", base + "/trust.txt");
    env.Set("ZQENVIRO", base + "/enviro.txt");
    for (const char *name : {"ZQPORT", "ZQUSER", "ZQCLIENT", "ZQPASSWD", "ZQCONFIG", "ZQCHARSET"})
        env.Unset(name);
}

// Readies the hydration of the workspace X:\ws: true, or false with why
// when reads of placeholders are not intercepted there (the test is then
// skipped).
inline bool StartHydration(std::string &why)
{
    plat::WinPath root(u"X:\\ws");
    if (!plat::CfReadsIntercepted(&why, &root))
        return false;
    VessixProvider::SetRegistrationSettleDelay(std::chrono::milliseconds(0));
    VessixProvider::InstallHydration();
    return true;
}

// Ends what StartHydration and the test started: the workspace is dropped
// and its pooled connections closed, then the server stops.
inline void EndHydration(std::shared_ptr<VessixProvider> &provider, std::unique_ptr<vxtest::TestServer> &server)
{
    provider.reset();
    ProviderCollection::ResetInstanceForTests(ProviderCollection::Options());
    if (server)
        server->Stop();
    VessixProvider::SetCallbackHandlers(nullptr, nullptr);
}

// The resident bytes of the placeholder at the path; -1 when unreadable.
inline int64_t ResidentBytes(const std::u16string &path)
{
    plat::FileHandle h = plat::CreateFile(plat::WinPath(path), plat::FILE_READ_ATTRIBUTES, plat::FILE_SHARE_READ,
                                          plat::OPEN_EXISTING, 0);
    if (!h)
        return -1;
    std::vector<uint64_t> buffer(8192 / 8, 0);
    int64_t resident = -1;
    if (!plat::Failed(plat::CfGetPlaceholderInfo(h, plat::CF_PLACEHOLDER_INFO_STANDARD, buffer.data(), 8192, nullptr)))
        resident = reinterpret_cast<plat::CfPlaceholderStandardInfo *>(buffer.data())->onDiskDataSize;
    plat::CloseHandle(h);
    return resident;
}

// The commands of that name the server has recorded, in order.
inline std::vector<vxtest::CommandRecord> CommandsNamed(vxtest::TestServer &server, const std::string &name)
{
    std::vector<vxtest::CommandRecord> out;
    for (auto &c : server.Commands())
        if (c.command == name)
            out.push_back(c);
    return out;
}

}  // namespace bigplaceholder
