// Shared pieces of the view map tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "lib/support/strbuf.h"
#include "lib/support/tunables.h"

// Every test starts case-sensitive with default tunables and leaves the
// process-wide state as it found it.
class MapTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedCaseMode = StrPtr::caseMode;
        StrPtr::caseMode = StrPtr::CaseSensitive;
        Tunables::ResetAll();
    }
    void TearDown() override
    {
        StrPtr::caseMode = savedCaseMode;
        Tunables::ResetAll();
    }

    int savedCaseMode = 0;
};

inline std::string Str(const StrPtr &s)
{
    return std::string(s.Text(), static_cast<size_t>(s.Length()));
}
