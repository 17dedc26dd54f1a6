// Two- and three-way merges: the result file byte for byte, the automatic
// choice over a table of streams and modes, the dialogues as transcripts of a
// scripted user; and the merge handlers driven by the test server.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <dirent.h>
#include <sys/stat.h>
#include <functional>
#include <string>
#include <vector>

#include "filestesthelp.h"
#include "lib/client/clientmerge.h"
#include "lib/client/clientuser.h"
#include "lib/support/digest.h"
#include "lib/support/error.h"
#include "lib/support/msgs/msgclient.h"
#include "lib/sys/filesys.h"

namespace {

// Formats the error with flags 0 and builds the string from the buffer's length, so the
// transcripts can be compared with literals such as "Unknown flag.  Try ? for help.".
std::string MergePlain(const Error &e)
{
    StrBuf text;
    e.Fmt(&text, 0);
    return std::string(text.Text(), static_cast<size_t>(text.Length()));
}

// Digest in the text form that the merge's digest getters return, so that expected contents can be
// spelled out in a test and compared through their hash.
std::string Md5Of(const std::string &bytes)
{
    MD5 md5;
    md5.Update(bytes.data(), static_cast<int64_t>(bytes.size()));
    StrBuf out;
    md5.Final(out);
    return std::string(out.Text(), static_cast<size_t>(out.Length()));
}

// Temporary names are made in the library's Windows form.
std::string Native(std::string path)
{
    // Works on its own copy of the path, so the caller keeps the Windows form. A name that already
    // uses forward slashes comes back unchanged.
    for (char &c : path)
        if (c == '\\')
            c = '/';
    return path;
}

// Reads in binary mode, since these tests compare line ends too. A file that cannot be opened
// yields the text "<missing>", which keeps an absent file apart from an empty one in a failed
// comparison.
std::string Slurp(const std::string &path)
{
    FILE *f = std::fopen(Native(path).c_str(), "rb");
    if (!f)
        return "<missing>";
    std::string out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        out.append(buf, n);
    std::fclose(f);
    return out;
}

// Uses lstat, so a symbolic link counts as present even when its target is gone. The path may be
// in the library's Windows form.
bool MergeFileExists(const std::string &path)
{
    struct stat st;
    return lstat(Native(path).c_str(), &st) == 0;
}

// Entries are sorted because readdir promises no order. A directory that cannot be opened gives an
// empty list, the same as an empty directory.
std::vector<std::string> MergeListDir(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *entry = readdir(d)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Answers from a queue (a failed prompt once it runs dry); a transcript of
// what was shown, asked and run. An edit runs onEdit on the file's path.
class MergeUser : public filestest::Recorder {
public:
    using ClientUser::Diff;
    using ClientUser::Prompt;
    // The question is recorded before the queue is looked at, so a prompt that fails still leaves
    // its "? " line in the transcript, with no "> " line after it. The using declarations above
    // keep the base's other Prompt and Diff overloads visible, which the overrides in this class
    // would otherwise hide.
    void Prompt(const StrPtr &message, StrBuf &answer, int, int, Error *e) override
    {
        transcript.push_back("? " + std::string(message.Text(), static_cast<size_t>(message.Length())));
        if (answers.empty()) {
            // This error is what ends a dialogue in CMS_QUIT when a case supplies too few answers,
            // instead of leaving the test to wait for input.
            e->Set(MsgClient::EofReading);
            return;
        }
        answer.Set(answers.front().c_str());
        transcript.push_back("> " + answers.front());
        answers.pop_front();
    }
    void Message(Error *err) override { transcript.push_back(MergePlain(*err)); }
    // Keeps just the first line of the help text, so a transcript does not depend on the rest of
    // it.
    void Help(const char *const *help) override { transcript.push_back(std::string("help: ") + help[0]); }
    // Leaves the file alone unless onEdit is set. The callback gets the path as the library holds
    // it, so it has to pass it through Native before opening it.
    void Edit(FileSys *file, Error *e) override
    {
        transcript.push_back("edit");
        if (onEdit)
            onEdit(file->Path()->Text());
    }
    // Records the flags but not which two files were compared, so the answers "d" and "dt" give
    // the same transcript line.
    void Diff(FileSys *left, FileSys *right, int page, const char *flags, Error *e) override
    {
        transcript.push_back(std::string("diff ") + (flags ? flags : ""));
    }

    // Consumed from the front, one entry for each prompt; an empty string stands for the user just
    // pressing Enter.
    std::deque<std::string> answers;
    std::vector<std::string> transcript;
    std::function<void(const std::string &)> onEdit;
};

// Text with LF line ends, so that the files hold what was received.
constexpr int kLfText = FST_TEXT | FST_L_LF;

// One piece of a merge stream.
struct Piece {
    // Mask of where the data belongs: 1 base, 2 theirs, 4 yours, 8 result, and 16 for a piece of a
    // conflict. So 15 is common text, 10 goes to theirs and the result (2 + 8), and 28 is your
    // side of a conflict (16 + 8 + 4).
    int bits;
    std::string data;
};

// Feeds a stream by hand into a ClientMerge, with no server involved. The returned merge was
// created with a pointer to the ui, so the ui must outlive it; the tests declare the ui first for
// that reason.
class ClientMergeTest : public filestest::FilesTest {
protected:
    // A three-way merge (kind 1, or 2 without a base) of the stream into a
    // workspace file holding yours.
    std::unique_ptr<ClientMerge> Merge3(MergeUser &ui, const std::vector<Piece> &stream, const std::string &yours,
                                        bool showAll = false, int kind = 1)
    {
        // The workspace file is written before Open. Its text need not agree with the stream: the
        // digests and chunk counts checked below follow the pieces, not this file.
        Write("f.txt", yours);
        std::unique_ptr<ClientMerge> m(ClientMerge::Create(&ui, kLfText, kLfText, kLfText, kLfText, kind));
        if (showAll)
            m->SetShowAll();
        // These names end up in the conflict markers, and Diff3Merged writes the same three
        // literally. Change them in both places or the byte comparisons fail.
        StrPtr b("//depot/f.txt#1"), t("//depot/f.txt#3"), y("f.txt");
        m->SetNames(&b, &t, &y);
        Error e;
        m->Open(StrPtr(P("f.txt").c_str()), &e, nullptr, 0);
        EXPECT_FALSE(e.Test());
        for (const Piece &p : stream) {
            const std::string bits = std::to_string(p.bits);
            // The mask travels as decimal text, the way a message variable carries it: 17 becomes
            // "17". The StrPtr refers to the string above it, which therefore has to live until
            // Write returns.
            StrPtr bitsText(bits.c_str());
            // Passes an explicit length, so an empty piece is sent as such, as happens for the
            // base side of an insertion.
            m->Write(StrPtr(p.data.data(), static_cast<int>(p.data.size())), &bitsText, &e);
        }
        // Result, digests and counts are read after Close, once the whole stream has been taken
        // in.
        m->Close(&e);
        EXPECT_FALSE(e.Test());
        return m;
    }
};

// Common text, their change of line b, your change of line d.
const std::vector<Piece> kBothSides = {{15, "a\n"}, {5, "b\n"}, {10, "B\n"}, {15, "c\n"},
                                       {3, "d\n"},  {12, "D\n"}, {15, "e\n"}};
// The old line has mask 5 (base and yours still hold it) and the new one mask 10 (theirs and the
// result). The base thus becomes a, b, c and the merged text a, B, c.
const std::vector<Piece> kTheirsOnly = {{15, "a\n"}, {5, "b\n"}, {10, "B\n"}, {15, "c\n"}};
// Mirror image of the stream above: theirs still has the old line (1 + 2), while the new one goes
// to yours and the result (4 + 8).
const std::vector<Piece> kYoursOnly = {{15, "a\n"}, {3, "b\n"}, {12, "Y\n"}, {15, "c\n"}};
// Mask 1 puts the old line in the base alone; mask 14 (2 + 4 + 8) gives the new line to both sides
// and the result, so this counts as "both" and not as a conflict.
const std::vector<Piece> kAlike = {{15, "a\n"}, {1, "b\n"}, {14, "X\n"}, {15, "c\n"}};
// A conflict whose texts lack their final LF.
const std::vector<Piece> kConflict = {{15, "a\n"}, {17, "base"}, {26, "theirs"}, {28, "yours"}, {15, "z\n"}};

// Three merges reuse the name f.txt: one with a conflict, one that merges without markers, and one
// where show-all forces markers. The expected digests are taken from the texts the pieces add up
// to.
TEST_F(ClientMergeTest, ConflictFileByteForByte)
{
    MergeUser ui;
    auto m = Merge3(ui, kConflict, "a\nyours\nz\n");
    // A marker has to start on a line of its own, so a line end is put after "base", "theirs" and
    // "yours", which arrive without one.
    EXPECT_EQ(Slurp(m->GetResultFile()->Path()->Text()),
              "a\n>>>> ORIGINAL //depot/f.txt#1\nbase\n==== THEIRS //depot/f.txt#3\ntheirs\n==== YOURS f.txt\n"
              "yours\n<<<<\nz\n");
    // The leg files get no such line end: "base" is followed directly by the next common piece,
    // giving "basez". Adding one would change the contents and so the digests below.
    EXPECT_EQ(Slurp(m->GetBaseFile()->Path()->Text()), "a\nbasez\n");
    EXPECT_EQ(Slurp(m->GetTheirFile()->Path()->Text()), "a\ntheirsz\n");
    EXPECT_EQ(m->GetConflictChunks(), 1);
    // With a conflict in the result there is no merged text to vouch for, so the digest is a null
    // pointer and must be tested before it is used.
    EXPECT_EQ(m->GetMergeDigest(), nullptr);
    EXPECT_EQ(m->GetTheirDigest()->Text(), Md5Of("a\ntheirsz\n"));
    // Computed from the pieces with bit 4, "a\n" + "yours" + "z\n", although the workspace file
    // has a line end after "yours".
    EXPECT_EQ(m->GetYourDigest()->Text(), Md5Of("a\nyoursz\n"));
    EXPECT_FALSE(m->IsAcceptable());

    // Without markers the result is the merged text.
    auto clean = Merge3(ui, kBothSides, "a\nb\nc\nD\ne\n");
    EXPECT_EQ(Slurp(clean->GetResultFile()->Path()->Text()), "a\nB\nc\nD\ne\n");
    EXPECT_EQ(clean->GetMergeDigest()->Text(), Md5Of("a\nB\nc\nD\ne\n"));
    EXPECT_TRUE(clean->IsAcceptable());

    // Show-all marks every change.
    auto all = Merge3(ui, kTheirsOnly, "a\nb\nc\n", true);
    // Their change alone would merge without markers (see the stream kTheirsOnly). Show-all puts
    // it between markers, but with no YOURS section, because your side did not change.
    EXPECT_EQ(Slurp(all->GetResultFile()->Path()->Text()),
              "a\n>>>> ORIGINAL //depot/f.txt#1\nb\n==== THEIRS //depot/f.txt#3\nB\n<<<<\nc\n");
}

// Runs each stream through the three automatic modes and checks both the choice and the one-line
// report. The workspace text "x\n" matches no stream, which shows that the choice rests on the
// stream's counts.
TEST_F(ClientMergeTest, AutoResolveTable)
{
    const struct {
        const char *name;
        const std::vector<Piece> *stream;
        bool showAll;
        int kind;
        // Indexed directly by the mode in the loop below, so the order here must follow the values
        // of the CMF constants. For changes on both sides auto and force give CMS_MERGED but safe
        // skips; for a conflict only force goes on, and its CMS_EDIT tells that markers remain.
        int results[3];  // CMF_AUTO, CMF_SAFE, CMF_FORCE
        // One report for all three modes. Kind 2 has no base to tell the sides apart and reports a
        // single count, 1 for the theirs-only stream and 0 for the yours-only one; at 0 theirs is
        // taken in all modes.
        const char *report;
    } cases[] = {
        {"theirs only", &kTheirsOnly, false, 1, {CMS_THEIRS, CMS_THEIRS, CMS_THEIRS},
         "Diff chunks: 0 yours + 1 theirs + 0 both + 0 conflicting"},
        {"yours only", &kYoursOnly, false, 1, {CMS_YOURS, CMS_YOURS, CMS_YOURS},
         "Diff chunks: 1 yours + 0 theirs + 0 both + 0 conflicting"},
        {"changed alike", &kAlike, false, 1, {CMS_THEIRS, CMS_THEIRS, CMS_THEIRS},
         "Diff chunks: 0 yours + 0 theirs + 1 both + 0 conflicting"},
        {"both sides", &kBothSides, false, 1, {CMS_MERGED, CMS_SKIP, CMS_MERGED},
         "Diff chunks: 1 yours + 1 theirs + 0 both + 0 conflicting"},
        {"conflict", &kConflict, false, 1, {CMS_SKIP, CMS_SKIP, CMS_EDIT},
         "Diff chunks: 0 yours + 0 theirs + 0 both + 1 conflicting"},
        {"both sides, show-all markers", &kBothSides, true, 1, {CMS_SKIP, CMS_SKIP, CMS_EDIT},
         "Diff chunks: 1 yours + 1 theirs + 0 both + 0 conflicting"},
        {"no base, theirs differ", &kTheirsOnly, false, 2, {CMS_SKIP, CMS_SKIP, CMS_THEIRS},
         "Diff chunks: 1 between yours and theirs (no common base)"},
        {"no base, nothing differs", &kYoursOnly, false, 2, {CMS_THEIRS, CMS_THEIRS, CMS_THEIRS},
         "Diff chunks: 0 between yours and theirs (no common base)"},
        {"no base, show-all", &kTheirsOnly, true, 2, {CMS_SKIP, CMS_SKIP, CMS_EDIT},
         "Diff chunks: 1 between yours and theirs (no common base)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        MergeUser ui;
        auto m = Merge3(ui, *c.stream, "x\n", c.showAll, c.kind);
        // The same merge is asked three times, so AutoResolve must not use up or alter its state.
        // The transcript is cleared for each mode because each call writes its report again.
        for (int mode = CMF_AUTO; mode <= CMF_FORCE; ++mode) {
            SCOPED_TRACE(mode);
            ui.transcript.clear();
            EXPECT_EQ(m->AutoResolve(mode), c.results[mode]);
            EXPECT_EQ(ui.transcript, std::vector<std::string>{c.report});
        }
    }
}

// One scripted dialogue: the stream decides the suggested answer, the queue plays the user, and
// the transcript fixes the exact order of questions, answers and messages.
struct MergeDialogueCase {
    const char *name;
    const std::vector<Piece> *stream;
    std::vector<std::string> answers;
    int result;
    std::vector<std::string> transcript;  // after the chunk report
};

// The text in brackets is the suggestion, taken when the answer is empty: "at" when only theirs
// changed, "e" when there is a conflict, "am" when both sides changed without one. The leading "?
// " comes from MergeUser::Prompt and is not part of the message.
const char kPromptAt[] = "? Accept(a) Edit(e) Diff(d) Merge (m) Skip(s) Help(?) [at]: ";
const char kPromptE[] = "? Accept(a) Edit(e) Diff(d) Merge (m) Skip(s) Help(?) [e]: ";
const char kPromptAm[] = "? Accept(a) Edit(e) Diff(d) Merge (m) Skip(s) Help(?) [am]: ";

TEST_F(ClientMergeTest, ThreeWayDialogues)
{
    // A confirmation accepts "y" or "Y". "maybe" makes it ask the same question again, while "n"
    // leads back to the main prompt. Plain "a" stands for the suggestion's kind of accept: on a
    // conflict it acts as "ae" and asks about the markers still in the file.
    const MergeDialogueCase cases[] = {
        {"empty answer takes at", &kTheirsOnly, {""}, CMS_THEIRS, {kPromptAt, "> "}},
        {"at with only theirs changed needs no confirmation", &kTheirsOnly, {"at"}, CMS_THEIRS, {kPromptAt, "> at"}},
        {"at over your changes asks first", &kBothSides, {"at", "maybe", "y"}, CMS_THEIRS,
         {kPromptAm, "> at", "? This overrides your changes: confirm accept (y/n)? ", "> maybe",
          "? This overrides your changes: confirm accept (y/n)? ", "> y"}},
        {"am on a conflict asks; no repeats the prompt", &kConflict, {"am", "n", "s"}, CMS_SKIP,
         {kPromptE, "> am", "? Use 'ae' to indicate original edits: confirm accept merge (y/n)? ", "> n", kPromptE,
          "> s"}},
        {"unknown answer", &kTheirsOnly, {"zz", "ay"}, CMS_YOURS,
         {kPromptAt, "> zz", "Unknown flag.  Try ? for help.", kPromptAt, "> ay"}},
        {"a on a conflict is ae and asks about markers", &kConflict, {"a", "Y"}, CMS_EDIT,
         {kPromptE, "> a", "? There are still change markers: confirm accept (y/n)? ", "> Y"}},
        {"help, diffs, then merged", &kBothSides, {"?", "d", "dt", "am"}, CMS_MERGED,
         {kPromptAm, "> ?", "help: Three-way merge options:", kPromptAm, "> d", "diff wb", kPromptAm, "> dt",
          "diff wb", kPromptAm, "> am"}},
        {"failed prompt quits", &kTheirsOnly, {}, CMS_QUIT, {kPromptAt}},
    };
    for (const MergeDialogueCase &c : cases) {
        SCOPED_TRACE(c.name);
        MergeUser ui;
        auto m = Merge3(ui, *c.stream, "a\nb\nc\n");
        // The flags set here have to come back in the "diff wb" lines of the transcript, which
        // shows that they reach the user interface's Diff.
        m->SetDiffFlags(StrPtr("wb"));
        ui.answers.assign(c.answers.begin(), c.answers.end());
        ui.transcript.clear();
        Error e;
        EXPECT_EQ(ui.Resolve(m.get(), &e), c.result);
        // The error is set when the prompt failed and at no other time; a skip is an ordinary
        // outcome and leaves it clear.
        EXPECT_EQ(e.Test(), c.result == CMS_QUIT);
        // Stops the case here if nothing was recorded, since the next line steps past the first
        // entry, the chunk report.
        ASSERT_FALSE(ui.transcript.empty());
        std::vector<std::string> after(ui.transcript.begin() + 1, ui.transcript.end());
        EXPECT_EQ(after, c.transcript);
    }
}

// An edit that removes the markers and leaves their text turns the
// suggestion into "at".
TEST_F(ClientMergeTest, EditThenReevaluate)
{
    MergeUser ui;
    auto m = Merge3(ui, kConflict, "a\nyours\nz\n");
    // ASSERT_NE returns from the function it stands in, which must return void; in this lambda it
    // ends just the edit, not the whole test.
    ui.onEdit = [](const std::string &path) {
        FILE *f = std::fopen(Native(path).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // Byte for byte the content of their file: the piece "theirs" has no line end, so "z"
        // follows it at once. That equality is what moves the suggestion from "e" to "at".
        std::fputs("a\ntheirsz\n", f);
        std::fclose(f);
    };
    // "e" opens the editor, the empty answer takes the new suggestion, and "y" confirms it.
    ui.answers = {"e", "", "y"};
    ui.transcript.clear();
    Error e;
    EXPECT_EQ(m->Resolve(&e), CMS_THEIRS);
    // The conflict still counts as your change: taking theirs is confirmed.
    EXPECT_EQ(ui.transcript, (std::vector<std::string>{"Diff chunks: 0 yours + 0 theirs + 0 both + 1 conflicting",
                                                        kPromptE, "> e", "edit", kPromptAt, "> ",
                                                        "? This overrides your changes: confirm accept (y/n)? ",
                                                        "> y"}));
}

// Each choice starts from a fresh merge of the same stream. The file must end up with the chosen
// text, and the merge's own files must be gone afterwards.
TEST_F(ClientMergeTest, SelectPutsTheChoiceInPlace)
{
    for (int choice : {CMS_THEIRS, CMS_MERGED, CMS_YOURS, CMS_SKIP}) {
        SCOPED_TRACE(choice);
        MergeUser ui;
        std::string result, theirs, base;
        {
            auto m = Merge3(ui, kBothSides, "a\nb\nc\nD\ne\n");
            // The paths are copied out as strings because the merge is destroyed at the end of
            // this block, before the checks below look for the files.
            result = m->GetResultFile()->Path()->Text();
            theirs = m->GetTheirFile()->Path()->Text();
            base = m->GetBaseFile()->Path()->Text();
            Error e;
            m->Select(choice, &e);
            EXPECT_FALSE(e.Test());
        }
        // The last branch serves both CMS_YOURS and CMS_SKIP: the two leave the workspace file as
        // it was.
        const char *expected = choice == CMS_THEIRS   ? "a\nB\nc\nd\ne\n"
                               : choice == CMS_MERGED ? "a\nB\nc\nD\ne\n"
                                                      : "a\nb\nc\nD\ne\n";
        EXPECT_EQ(Slurp(P("f.txt")), expected);
        // Nothing temporary is left.
        EXPECT_FALSE(MergeFileExists(result));
        EXPECT_FALSE(MergeFileExists(theirs));
        EXPECT_FALSE(MergeFileExists(base));
    }
}

TEST_F(ClientMergeTest, TwoWayMerges)
{
    // Opens a whole-file merge (kind 0): their content comes in one Write with a null mask, since
    // there are no pieces to assign to sides. With a base digest the merge can tell which side
    // changed, though it never sees the base itself.
    auto twoWay = [this](MergeUser &ui, const std::string &yours, const std::string &theirs, const char *baseDigest) {
        Write("bin", yours);
        std::unique_ptr<ClientMerge> m(ClientMerge::Create(&ui, FST_BINARY, FST_BINARY, FST_BINARY, FST_BINARY, 0));
        // Set before Open, so that the digest is known before any content is handled.
        if (baseDigest)
            m->SetBaseDigest(StrPtr(baseDigest));
        Error e;
        m->Open(StrPtr(P("bin").c_str()), &e, nullptr, 0);
        m->Write(StrPtr(theirs.data(), static_cast<int>(theirs.size())), nullptr, &e);
        m->Close(&e);
        EXPECT_FALSE(e.Test());
        return m;
    };
    {
        SCOPED_TRACE("equal files");
        MergeUser ui;
        auto m = twoWay(ui, "same", "same", nullptr);
        EXPECT_EQ(m->AutoResolve(CMF_SAFE), CMS_THEIRS);
        EXPECT_EQ(ui.transcript, std::vector<std::string>{"Non-text diff: 0 yours + 0 theirs + 1 both + 0 conflicting"});
    }
    {
        SCOPED_TRACE("different files without a base digest");
        MergeUser ui;
        auto m = twoWay(ui, "mine", "theirs", nullptr);
        EXPECT_EQ(m->AutoResolve(CMF_SAFE), CMS_SKIP);
        // Force does not help here either: without a base nothing says which side changed, and
        // there is no merged text to fall back on. The two calls together leave the two lines
        // below.
        EXPECT_EQ(m->AutoResolve(CMF_FORCE), CMS_SKIP);
        EXPECT_EQ(ui.transcript, (std::vector<std::string>{"Must resolve manually.", "Non-text file merge."}));
    }
    {
        SCOPED_TRACE("digest mode: only theirs changed, then the dialogue takes theirs");
        MergeUser ui;
        const std::string base = Md5Of("base");
        // Your file holds exactly the text the digest was made from, so it counts as unchanged and
        // theirs as the only change.
        auto m = twoWay(ui, "base", "theirs", base.c_str());
        EXPECT_EQ(m->AutoResolve(CMF_AUTO), CMS_THEIRS);
        EXPECT_EQ(m->GetTheirChunks(), 1);
        EXPECT_EQ(m->GetTheirDigest()->Text(), Md5Of("theirs"));
        // "x" is refused and the prompt repeated; the empty answer then takes [at]. This prompt
        // offers no edit, diff or merge, and no confirmation follows because yours is unchanged.
        ui.answers = {"x", ""};
        ui.transcript.clear();
        Error e;
        EXPECT_EQ(m->Resolve(&e), CMS_THEIRS);
        EXPECT_EQ(ui.transcript,
                  (std::vector<std::string>{"Non-text diff: 0 yours + 1 theirs + 0 both + 0 conflicting",
                                            "? Accept (at/ay) Skip (s) Help (?) [at]: ", "> x",
                                            "Unknown flag.  Try ? for help.",
                                            "? Accept (at/ay) Skip (s) Help (?) [at]: ", "> "}));
        m->Select(CMS_THEIRS, &e);
        EXPECT_FALSE(e.Test());
        EXPECT_EQ(Slurp(P("bin")), "theirs");
    }
    {
        SCOPED_TRACE("digest mode: a conflict is skipped");
        MergeUser ui;
        // Neither "mine" nor "theirs" matches the digest of "base", so both sides changed and
        // differently: one conflict, skipped even under force.
        auto m = twoWay(ui, "mine", "theirs", Md5Of("base").c_str());
        EXPECT_EQ(m->AutoResolve(CMF_FORCE), CMS_SKIP);
        EXPECT_EQ(m->GetConflictChunks(), 1);
    }
}

// --- Streams built from diff3's hunks ---------------------------------------------------------

std::vector<std::string> MergeLines(const std::string &text)
{
    // Keeps the line end with its line, so joining the parts gives the text back: "a\nb" becomes
    // "a\n" and "b". An empty text has no lines.
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(at, end - at));
        at = end;
    }
    return lines;
}

// Collects the command's standard output and ignores its exit status, because diff3 exits with 1
// for mere conflicts. If the command cannot be started the result is an empty string.
std::string MergeRun(const std::string &command)
{
    std::string out;
    if (FILE *p = popen(command.c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

// The lines a diff3 range ("3", "3,5", or "3a": none after line 3) names.
std::pair<size_t, size_t> MergeRange(const std::string &spec)
{
    const size_t comma = spec.find(',');
    // The text still carries diff3's letter, as in "3,5c"; stoul stops at the first character that
    // is not a digit, so the letter does no harm.
    const size_t first = std::stoul(spec);
    if (spec.back() == 'a')
        return {first, first};
    const size_t last = comma == std::string::npos ? first : std::stoul(spec.substr(comma + 1));
    // Turns 1-based inclusive numbers into a 0-based half-open range: "3,5c" gives {2, 5}, the
    // lines at indexes 2, 3 and 4, and "3c" gives {2, 3}.
    return {first - 1, last};
}

// The counts are what the merge's own chunk counters are compared with, so the test needs no
// hand-written numbers.
struct Diff3Stream {
    std::vector<Piece> pieces;
    int yours = 0, theirs = 0, both = 0, conflicting = 0;  // hunks by kind
};

// The server's stream for a merge, built from diff3's hunks of their file
// (1), the base (2) and your file (3): common text between the hunks, and
// in each hunk the pieces of its kind.
Diff3Stream StreamFromDiff3(const std::string &dir, const std::string texts[3])
{
    // Indexes follow diff3's file numbers less one: 0 theirs, 1 base, 2 yours. The texts, the
    // ranges and the order of the command's arguments all depend on it.
    std::vector<std::string> lines[3];
    for (int i = 0; i < 3; ++i)
        lines[i] = MergeLines(texts[i]);
    auto text = [&](int file, std::pair<size_t, size_t> range) {
        std::string out;
        for (size_t i = range.first; i < range.second; ++i)
            out += lines[file][i];
        return out;
    };
    Diff3Stream stream;
    // First base line not yet sent. Hunks arrive in file order, so it only moves forward, and the
    // lines between it and the next hunk are common text.
    size_t baseAt = 0;
    auto hunk = [&](const std::string &kind, const std::pair<size_t, size_t> ranges[3]) {
        if (ranges[1].first > baseAt)
            stream.pieces.push_back({15, text(1, {baseAt, ranges[1].first})});
        baseAt = ranges[1].second;
        if (kind == "====") {
            ++stream.conflicting;
            // For two insertions at the same place the base range is empty and this piece carries
            // no text, but it is still sent, so the conflict keeps its three parts.
            stream.pieces.push_back({17, text(1, ranges[1])});
            stream.pieces.push_back({26, text(0, ranges[0])});
            stream.pieces.push_back({28, text(2, ranges[2])});
        } else if (kind == "====1") {
            ++stream.theirs;
            stream.pieces.push_back({5, text(1, ranges[1])});
            stream.pieces.push_back({10, text(0, ranges[0])});
        } else if (kind == "====3") {
            ++stream.yours;
            stream.pieces.push_back({3, text(1, ranges[1])});
            stream.pieces.push_back({12, text(2, ranges[2])});
        } else {
            // What remains is "====2", where the base is the odd one out: both sides made the same
            // change, and the new text can be read from either of them.
            ++stream.both;
            stream.pieces.push_back({1, text(1, ranges[1])});
            stream.pieces.push_back({14, text(0, ranges[0])});
        }
    };
    const std::string out =
        MergeRun("diff3 '" + dir + "/theirs' '" + dir + "/base' '" + dir + "/yours'");
    std::string kind;
    std::pair<size_t, size_t> ranges[3];
    int seen = 0;
    for (const std::string &line : MergeLines(out)) {
        if (line.rfind("====", 0) == 0) {
            // Drops the line end, leaving "====" for a conflict or "====1", "====2" or "====3" for
            // the file that differs from the other two.
            kind = line.substr(0, line.size() - 1);
            seen = 0;
        } else if (line.size() > 2 && line[1] == ':') {
            // Range lines look like "1:3,5c". The lines of text that diff3 lists are indented by
            // two blanks, so they have no colon in second place and are passed over. The substring
            // removes "1:" and the line end.
            const int file = line[0] - '1';
            ranges[file] = MergeRange(line.substr(2, line.size() - 3));
            // A hunk is complete after three ranges. Counting them, instead of waiting for file 3,
            // lets the ranges come in any order.
            if (++seen == 3)
                hunk(kind, ranges);
        }
    }
    // Common text after the last hunk; there is none when a change reaches the end of the file.
    if (baseAt < lines[1].size())
        stream.pieces.push_back({15, text(1, {baseAt, lines[1].size()})});
    return stream;
}

// diff3's merge with its conflicts written with this client's markers.
std::string Diff3Merged(const std::string &dir)
{
    const std::string out =
        MergeRun("diff3 -m '" + dir + "/theirs' '" + dir + "/base' '" + dir + "/yours'");
    std::string merged, theirs, base, yours;
    // Points at the text now being collected: the merged output outside a conflict, or one of the
    // three sides inside it.
    std::string *into = &merged;
    for (const std::string &line : MergeLines(out)) {
        if (line.rfind("<<<<<<< ", 0) == 0) {
            // A file can have several conflicts, so the texts of the one before must not leak into
            // this one.
            theirs.clear(), base.clear(), yours.clear();
            into = &theirs;
        } else if (line.rfind("||||||| ", 0) == 0) {
            into = &base;
        } else if (line == "=======\n") {
            into = &yours;
        } else if (line.rfind(">>>>>>> ", 0) == 0) {
            // diff3 lists theirs, base, yours, while the client writes original, theirs, yours.
            // That is why the sides are gathered first and written out when the closing marker is
            // reached.
            merged += ">>>> ORIGINAL //depot/f.txt#1\n" + base + "==== THEIRS //depot/f.txt#3\n" + theirs +
                      "==== YOURS f.txt\n" + yours + "<<<<\n";
            into = &merged;
        } else {
            *into += line;
        }
    }
    return merged;
}

// Changes at the very start or end of the file give streams that start or
// end inside a change: each is counted and marked like one in the middle,
// and a safe resolve never takes theirs over a conflict.
TEST_F(ClientMergeTest, StreamsFromDiff3AtTheEnds)
{
    const struct {
        const char *name;
        std::string theirs, base, yours;
    } cases[] = {
        {"conflict first", "T\nb\nc\n", "a\nb\nc\n", "Y\nb\nc\n"},
        {"conflict last", "a\nb\nT\n", "a\nb\nc\n", "a\nb\nY\n"},
        {"conflicts at both ends", "T\nb\nc\nT\n", "a\nb\nc\nd\n", "Y\nb\nc\nY\n"},
        {"conflicting insertions at the end", "a\nb\nT\n", "a\nb\n", "a\nb\nY\n"},
        {"conflicting insertions at the start", "T\na\n", "a\n", "Y\na\n"},
        {"conflict first, your change last", "T\nb\nc\n", "a\nb\nc\n", "Y\nb\nC\n"},
        {"their insertion first, conflict last", "new\na\nb\nT\n", "a\nb\nc\n", "a\nb\nY\n"},
        {"whole file in conflict", "T\n", "a\n", "Y\n"},
        {"your change first, theirs last", "a\nb\nT\n", "a\nb\nc\n", "Y\nb\nc\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string texts[3] = {c.theirs, c.base, c.yours};
        const char *names[3] = {"theirs", "base", "yours"};
        // diff3 reads its input from disk, so the three texts are written under the names its
        // command lines use.
        for (int i = 0; i < 3; ++i)
            Write(names[i], texts[i]);
        const Diff3Stream stream = StreamFromDiff3(ws, texts);
        // Without pieces the comparisons below would say nothing about the merge, so the case ends
        // here.
        ASSERT_FALSE(stream.pieces.empty());
        MergeUser ui;
        auto m = Merge3(ui, stream.pieces, c.yours);
        // The expected result comes from diff3 -m, while the stream came from its plain hunk
        // listing, so neither is copied from the merge under test.
        EXPECT_EQ(Slurp(m->GetResultFile()->Path()->Text()), Diff3Merged(ws));
        EXPECT_EQ(Slurp(m->GetTheirFile()->Path()->Text()), c.theirs);
        EXPECT_EQ(Slurp(m->GetBaseFile()->Path()->Text()), c.base);
        EXPECT_EQ(m->GetYourDigest()->Text(), Md5Of(c.yours));
        EXPECT_EQ(m->GetTheirChunks(), stream.theirs);
        EXPECT_EQ(m->GetYourChunks(), stream.yours);
        EXPECT_EQ(m->GetBothChunks(), stream.both);
        EXPECT_EQ(m->GetConflictChunks(), stream.conflicting);
        // Safe mode takes no side of a conflict.
        const int safe = m->AutoResolve(CMF_SAFE);
        // Cases without a conflict pass whatever was chosen; with one, the choice has to be
        // CMS_SKIP and is printed if it is not.
        EXPECT_TRUE(!stream.conflicting || safe == CMS_SKIP) << safe;
        EXPECT_EQ(m->IsAcceptable(), stream.conflicting == 0);
    }
}

// A user interface that makes no file: the merge fails to open and the
// server is told to decline.
TEST_F(ClientMergeTest, NoFilesFromTheUserInterface)
{
    class NoFiles : public MergeUser {
    public:
        FileSys *File(int) override { return nullptr; }
    } ui;
    // Covers the two-way merge (0), the three-way merge (1) and the one without a base (2): each
    // has to report the null file as an error from Open instead of using it.
    for (int kind : {0, 1, 2}) {
        SCOPED_TRACE(kind);
        std::unique_ptr<ClientMerge> m(ClientMerge::Create(&ui, kLfText, kLfText, kLfText, kLfText, kind));
        Error e;
        m->Open(StrPtr(P("f.txt").c_str()), &e, nullptr, 0);
        EXPECT_EQ(MergePlain(e), "Error opening file.");
    }
}

// --- The handlers against the test server ----------------------------------------------------

class MergeHandlerTest : public ClientMergeTest {
protected:
    // Builds the message sequence of one merge: open, one write for each piece, close. The shared
    // handle value ties the calls together, and the pieces keep their order because the files are
    // built up from them in turn.
    std::vector<filestest::Call> Stream(const std::string &path, const std::vector<Piece> &stream,
                                        filestest::VarList close)
    {
        std::vector<filestest::Call> calls;
        calls.push_back({"client-OpenMerge3",
                         {{"path", path}, {"handle", "merge"}, {"func", "client-OpenMerge3"}, {"type", "9"},
                          {"baseName", "//depot/f.txt#1"}, {"theirName", "//depot/f.txt#3"}, {"yourName", "f.txt"}}});
        for (const Piece &p : stream)
            calls.push_back({"client-WriteMerge", {{"handle", "merge"}, {"data", p.data}, {"bits", std::to_string(p.bits)}}});
        // Works on its own copy of the list, so a caller gives only the variables that differ,
        // such as mergeAuto and the names of the two answers.
        close.insert(close.begin(), {"handle", "merge"});
        calls.push_back({"client-CloseMerge", close});
        return calls;
    }
};

// Checks the whole path from messages to answer: the confirm or decline function that was called,
// the variables sent with it, and the content left in the workspace.
TEST_F(MergeHandlerTest, AutomaticAndInteractiveResolves)
{
    const struct {
        const char *name;
        const std::vector<Piece> *stream;
        const char *mergeAuto;  // null: interactive
        std::vector<std::string> answers;
        const char *function;
        const char *how;
        // Digest of the content that was put in place; empty for a declined merge, which leaves
        // the file as it was.
        std::string digest;
        const char *force;
        std::string content;
    } cases[] = {
        {"safe, theirs only", &kTheirsOnly, "safe", {}, "dm-Merged", "theirs", Md5Of("a\nB\nc\n"), "theirs",
         "a\nB\nc\n"},
        {"auto, both sides", &kBothSides, "auto", {}, "dm-Merged", "merged", Md5Of("a\nB\nc\nD\ne\n"), "",
         "a\nB\nc\nD\ne\n"},
        {"safe, conflict declines", &kConflict, "safe", {}, "dm-NotMerged", "", "", "", "a\nyours\nz\n"},
        {"interactive theirs over your changes", &kBothSides, nullptr, {"at", "y"}, "dm-Merged", "theirs",
         Md5Of("a\nB\nc\nd\ne\n"), "yes", "a\nB\nc\nd\ne\n"},
        {"interactive yours", &kBothSides, nullptr, {"ay"}, "dm-Merged", "yours", Md5Of("a\nb\nc\nD\ne\n"), "",
         "a\nb\nc\nD\ne\n"},
        {"interactive skip", &kBothSides, nullptr, {"s"}, "dm-NotMerged", "", "", "", "a\nb\nc\nD\ne\n"},
        {"failed prompt", &kBothSides, nullptr, {}, "dm-NotMerged", "", "", "", "a\nb\nc\nD\ne\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Need not match the stream: in the first case the file has five lines, yet ends up with
        // the three lines of their text, taken from the pieces.
        const std::string yours = c.stream == &kConflict ? "a\nyours\nz\n" : "a\nb\nc\nD\ne\n";
        Write("f.txt", yours);
        MergeUser ui;
        ui.answers.assign(c.answers.begin(), c.answers.end());
        filestest::VarList close = {{"mergeConfirm", "dm-Merged"}, {"mergeDecline", "dm-NotMerged"}};
        if (c.mergeAuto)
            close.push_back({"mergeAuto", c.mergeAuto});
        // Answers pile up over the cases, so the count is taken first and exactly one more is
        // expected after the calls.
        const size_t before = Answers(c.function).size();
        Serve(Stream(P("f.txt"), *c.stream, close), ui);
        auto answers = Answers(c.function);
        ASSERT_EQ(answers.size(), before + 1);
        EXPECT_EQ(answers.back().Get("mergeHow"), c.how);
        EXPECT_EQ(answers.back().Get("digest"), c.digest);
        EXPECT_EQ(answers.back().Get("force"), c.force);
        EXPECT_EQ(Slurp(P("f.txt")), c.content);
        if (c.mergeAuto) {
            EXPECT_EQ(ui.answers.size(), 0u);
        }
    }
    // Nothing temporary is left beside the file.
    EXPECT_EQ(MergeListDir(ws), std::vector<std::string>{"f.txt"});
}

TEST_F(MergeHandlerTest, UnwritableResultIsDeclined)
{
    MergeUser ui;
    // The file's directory does not exist: the temporary files cannot be
    // made, the merge fails and is declined.
    Serve(Stream(P("missing/f.txt"), kTheirsOnly,
                 {{"mergeConfirm", "dm-Merged"}, {"mergeDecline", "dm-NotMerged"}, {"mergeAuto", "safe"}}),
          ui);
    // The server must hear exactly one answer, a decline, or it would either wait or record a
    // merge that never reached the disk. At least one error is reported, and the missing directory
    // is not created along the way.
    EXPECT_TRUE(Answers("dm-Merged").empty());
    EXPECT_EQ(Answers("dm-NotMerged").size(), 1u);
    EXPECT_GE(errors, 1);
    EXPECT_FALSE(Exists("missing"));
}

} // namespace
