/*
 * Checks how a message code packs its fields, and that the catalogue agrees with the messages it
 * lists. One test reads the fields out of raw codes and builds the codes again; two more compare
 * chosen messages with their expected fields and look them up by unique code. The last walks the
 * whole table and records what it has seen in maps, so a clash shows up at the later of the two
 * entries.
 */
#include "lib/support/errorid.h"
#include "lib/support/msgcatalogue.h"
#include "lib/support/msgs/msgdb.h"
#include "lib/support/msgs/msgsupp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

namespace errorid_test {

struct CodeCase {
    uint32_t code;
    int severity, argCount, generic, subsystem, subCode, uniqueCode;
};

TEST(ErrorIdTest, CodeFields)
{
    // The low 16 bits are the unique code, a subsystem above a ten-bit number: 0x4401 is 17 << 10
    // | 1. Above them come eight bits of generic class, four of argument count and four of
    // severity, so a top byte of 0x42 means severity 4 with 2 arguments.
    const CodeCase cases[] = {
        { 0x42214401u, 4, 2, 33, 17, 1, 0x4401 },
        { 0x33210001u, 3, 3, 33, 0, 1, 1 },
        { 0x3326001Au, 3, 3, 38, 0, 26, 26 },
        { 0x30000000u, 3, 0, 0, 0, 0, 0 },
        { 0x00000000u, 0, 0, 0, 0, 0, 0 },
        // Every field at its maximum; the code is negative as a signed integer.
        { 0xFFFFFFFFu, 15, 15, 255, 63, 1023, 0xFFFF },
        { 0x80000000u, 8, 0, 0, 0, 0, 0 },
    };
    for (const CodeCase &c : cases) {
        ErrorId id = { static_cast<int>(c.code), nullptr };
        SCOPED_TRACE(testing::Message() << std::hex << c.code);
        EXPECT_EQ(id.Severity(), c.severity);
        EXPECT_EQ(id.ArgCount(), c.argCount);
        EXPECT_EQ(id.Generic(), c.generic);
        EXPECT_EQ(id.SubSystem(), c.subsystem);
        EXPECT_EQ(id.SubCode(), c.subCode);
        EXPECT_EQ(id.UniqueCode(), c.uniqueCode);
        // Severity 7 is the highest that stays clear of the sign bit; 8 << 28 is already
        // 0x80000000. Larger values are therefore read but not built.
        if (c.severity <= 7) {
            EXPECT_EQ(ErrorId::MakeCode(c.severity, c.generic, c.subsystem, c.subCode, c.argCount),
                      static_cast<int>(c.code));
        }
    }
}

TEST(MsgCatalogueTest, QuotedMessages)
{
    EXPECT_STREQ(MsgSupp::NoParm.fmt, "Required parameter '%arg%' not set!");
    EXPECT_EQ(MsgSupp::NoParm.SubSystem(), 1);
    EXPECT_EQ(MsgSupp::NoParm.SubCode(), 9);
    EXPECT_EQ(MsgSupp::NoParm.Generic(), 33);
    EXPECT_EQ(MsgSupp::NoParm.Severity(), E_FATAL);
    EXPECT_EQ(MsgSupp::NoParm.ArgCount(), 1);

    EXPECT_STREQ(MsgDb::RequestTooLarge.fmt, "Request too large for server memory (try later?).");
    EXPECT_EQ(MsgDb::RequestTooLarge.SubSystem(), 4);
    EXPECT_EQ(MsgDb::RequestTooLarge.SubCode(), 33);
    EXPECT_EQ(MsgDb::RequestTooLarge.Generic(), 39);
    EXPECT_EQ(MsgDb::RequestTooLarge.Severity(), E_FATAL);
    EXPECT_EQ(MsgDb::RequestTooLarge.ArgCount(), 0);
}

TEST(MsgCatalogueTest, FindByUniqueCode)
{
    EXPECT_EQ(MsgCatalogue::Find(1 << 10 | 9), &MsgSupp::NoParm);
    EXPECT_EQ(MsgCatalogue::Find(4 << 10 | 33), &MsgDb::RequestTooLarge);
    // This is 0xFFFF, the largest unique code the fields allow, and no message has it.
    EXPECT_EQ(MsgCatalogue::Find(63 << 10 | 1023), nullptr);
    // Indexes run from 0 to Count() - 1; the neighbours on both sides must give null.
    EXPECT_EQ(MsgCatalogue::Entry(-1), nullptr);
    EXPECT_EQ(MsgCatalogue::Entry(MsgCatalogue::Count()), nullptr);
}

// Guards the data files as later messages are added: one subsystem per class,
// no two messages with the same subsystem and number, a format for each.
TEST(MsgCatalogueTest, TableIsConsistent)
{
    // An empty table would skip the loop below and pass without checking anything.
    ASSERT_GT(MsgCatalogue::Count(), 0);
    std::map<std::string, int> subsystemOfGroup;
    std::map<int, std::string> groupOfSubsystem;
    std::map<int, std::string> nameOfCode;
    for (int i = 0; i < MsgCatalogue::Count(); ++i) {
        const MsgCatalogueEntry *e = MsgCatalogue::Entry(i);
        ASSERT_NE(e, nullptr);
        std::string name = std::string(e->group) + "::" + e->name;
        SCOPED_TRACE(name);
        ASSERT_NE(e->id->fmt, nullptr);
        EXPECT_GT(std::strlen(e->id->fmt), 0u);
        EXPECT_LE(e->id->Severity(), E_FATAL);

        int sys = e->id->SubSystem();
        // If the key is already there, emplace changes nothing and returns the older entry, so the
        // value compared is the one the first message of the class recorded.
        auto g = subsystemOfGroup.emplace(e->group, sys);
        EXPECT_EQ(g.first->second, sys) << "class holds messages of two subsystems";
        auto s = groupOfSubsystem.emplace(sys, e->group);
        EXPECT_EQ(s.first->second, e->group) << "subsystem shared by two classes";
        auto c = nameOfCode.emplace(e->id->UniqueCode(), name);
        EXPECT_TRUE(c.second) << "same subsystem and number as " << c.first->second;
    }
}

} // namespace errorid_test
