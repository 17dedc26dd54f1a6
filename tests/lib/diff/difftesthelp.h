// Fixture pieces of the diff tests: files in a temporary directory, the diff
// engine run on two texts, its output read back as text, and the snake list
// as a plain vector.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lib/diff/diffanalysis.h"
#include "lib/diff/diffflags.h"
#include "lib/diff/filediff.h"
#include "lib/diff/sequence.h"
#include "lib/sys/fileiotesthelp.h"

namespace difftest {

using fileiotest::Str;
using fileiotest::Text;

struct Run {
    int x0, x1, y0, y1;
    bool operator==(const Run &o) const { return x0 == o.x0 && x1 == o.x1 && y0 == o.y0 && y1 == o.y1; }
};

inline void PrintTo(const Run &r, std::ostream *os)
{
    *os << "[" << r.x0 << "," << r.x1 << ")=[" << r.y0 << "," << r.y1 << ")";
}

inline std::vector<Run> Runs(const DiffAnalysis &analysis)
{
    std::vector<Run> runs;
    for (const Snake *s = analysis.GetSnake(); s; s = s->next)
        runs.push_back({s->x0, s->x1, s->y0, s->y1});
    return runs;
}

// Everything written to a temporary stream.
inline std::string ReadBack(FILE *f)
{
    std::fflush(f);
    std::rewind(f);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    return out;
}

class DiffFixture : public fileiotest::FileIOFixture {
protected:
    // Writes a and b as files named a and b in the test's directory.
    void Files(const std::string &a, const std::string &b)
    {
        Make(P("a"), a);
        Make(P("b"), b);
    }

    // The diff of two texts as written to a stream of the caller (line ends
    // as standard output gets them).
    std::string Diff(const std::string &a, const std::string &b, const char *flags)
    {
        Files(a, b);
        return DiffFiles(P("a"), P("b"), flags);
    }

    std::string DiffFiles(const std::string &a, const std::string &b, const char *flags)
    {
        DiffFlags f(flags);
        auto fa = File(a);
        auto fb = File(b);
        FileDiff diff;
        Error e;
        diff.Open(fa.get(), fb.get(), &f, &e);
        EXPECT_FALSE(e.Test()) << Text(e);
        FILE *out = std::tmpfile();
        diff.SetOutput(out);
        diff.Write(&f);
        diff.CloseOutput(&e);
        std::string text = ReadBack(out);
        std::fclose(out);
        return text;
    }

    // The same diff written to a file that the diff opens itself.
    std::string DiffToFile(const std::string &a, const std::string &b, const char *flags)
    {
        Files(a, b);
        DiffFlags f(flags);
        auto fa = File(P("a"));
        auto fb = File(P("b"));
        FileDiff diff;
        Error e;
        diff.Open(fa.get(), fb.get(), &f, &e);
        diff.OpenOutput(P("out").c_str(), &e);
        EXPECT_FALSE(e.Test()) << Text(e);
        diff.Write(&f);
        diff.CloseOutput(&e);
        EXPECT_FALSE(e.Test()) << Text(e);
        return Content(P("out"));
    }
};

} // namespace difftest
