// The world of a hydration test: a server holding one binary file,
// //depot/big#1, for user ann (password "pw") and workspace ws1, and the add
// request a sync sends for it. Shared by the provider and host tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "app/provider/vessixprovider.h"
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

}  // namespace bigplaceholder
