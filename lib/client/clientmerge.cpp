// Two- and three-way merges received from the server, their automatic
// resolution and the resolve dialogues.
#include "lib/client/clientmerge.h"

#include <cstring>
#include <memory>

#include "lib/client/clientuser.h"
#include "lib/i18n/charsetcvt.h"
#include "lib/support/error.h"
#include "lib/support/msgs/msgclient.h"
#include "lib/sys/filesys.h"
#include "lib/sys/linereader.h"

namespace {

// Text types: text, unicode, utf16 and utf8 in the low four bits.
bool IsTextLike(const FileSys *f)
{
    // Bits above the low four are masked off, so flags stored there do not affect the test.
    const int code = f->GetType() & 0xF;
    return code == 0x1 || code == 0xC || code == 0xE || code == 0xF;
}

// Answers are matched on their first two characters.
bool AnswerIs(const StrBuf &answer, const char *word)
{
    // The answer is cut to two characters and must then equal the whole word. "ayes" matches "ay"
    // and a lone "a" matches "a" but not "ay", while "help" is cut to "he" and so does not match
    // "h". An empty answer gives n = 0 and matches none of the commands.
    const int n = answer.Length() < 2 ? answer.Length() : 2;
    return static_cast<int>(std::strlen(word)) == n && std::strncmp(answer.Text(), word, static_cast<size_t>(n)) == 0;
}

// Renames from over to (which takes from's place as your file); from keeps
// to's name.
void ReplaceWith(FileSys *from, FileSys *to, Error *e)
{
    // If the mode cannot be changed nothing is renamed, so your file stays in place. On success
    // the file that takes over is left read/write until a later Chmod says otherwise.
    from->Chmod(FPM_RW, e);
    if (e->Test())
        return;
    from->Rename(to, e);
}

// The closing nullptr marks the end: Help receives the bare array without a count, so new lines
// must go before it.
const char *const kHelp2[] = {
    "Two-way merge options:",
    "",
    "    Accept:",
    "            at              Keep only changes to their file.",
    "            ay              Keep only changes to your file.",
    "",
    "    Diff:",
    "            d               Diff their file against yours->",
    "",
    "    Edit:",
    "            et              Edit their file (read/write).",
    "            ey              Edit your file (read/write).",
    "",
    "    Misc:",
    "            s               Skip this file.",
    "            h               Print this help message.",
    "            ^C              Quit the resolve operation.",
    "",
    nullptr,
};

const char *const kHelp3[] = {
    "Three-way merge options:",
    "",
    "    Accept:",
    "            at              Keep only changes to their file.",
    "            ay              Keep only changes to your file.",
    "            am              Keep merged file.",
    "            ae              Keep merged and edited file.",
    "            a               Keep autoselected file.",
    "",
    "    Diff:",
    "            dt              See their changes alone.",
    "            dy              See your changes alone.",
    "            dm              See merged changes.",
    "            d               Diff your file against merged file.",
    "",
    "    Edit:",
    "            et              Edit their file (read only).",
    "            ey              Edit your file (read/write).",
    "            e               Edit merged file (read/write).",
    "",
    "    Misc:",
    "            m               Run '$ZQMERGE base theirs yours merged'.",
    "            s               Skip this file.",
    "            h               Print this help message.",
    "            ^C              Quit the resolve operation.",
    "",
    "The autoselected 'accept' option is shown in []'s on the prompt.",
    "",
    nullptr,
};

} // namespace

// --- ClientMerge ----------------------------------------------------------------------------

ClientMerge *ClientMerge::Create(ClientUser *ui, int yourType, int resultType, int theirType, int baseType, int kind)
{
    // A two-way merge has no result or base file, so those two types are dropped. Any kind other
    // than 0 and 2 gives the plain three-way merge.
    switch (kind) {
    case 0:
        return new ClientMerge2(ui, yourType, theirType);
    case 2:
        return new ClientMerge32(ui, yourType, resultType, theirType, baseType);
    default:
        return new ClientMerge3(ui, yourType, resultType, theirType, baseType);
    }
}

ClientMerge::~ClientMerge() = default;

int ClientMerge::Chmod(const char *perms, Error *e)
{
    // The return value says nothing about success; a failure is found in e.
    ChmodYours(perms, e);
    return 0;
}

void ClientMerge::ChmodYours(const char *perms, Error *e)
{
    // Works on whatever GetYourFile returns at that moment, which after a successful Select is the
    // file that was moved into place. Null perms count as read-only, and without a file the call
    // does nothing.
    if (FileSys *f = GetYourFile())
        f->Chmod(perms && std::strcmp(perms, "rw") == 0 ? FPM_RW : FPM_RO, e);
}

void ClientMerge::SetTheirModTime(const StrPtr &seconds)
{
    // Zero doubles as "not set": Close leaves the file's time alone for it.
    theirTime = seconds.Atoi64();
}

void ClientMerge::Report(const Error &message)
{
    // Message takes a pointer to a modifiable Error, so the caller's const message is copied
    // first.
    Error shown = message;
    ui->Message(&shown);
}

bool ClientMerge::Ask(const Error &question, const char *suggestion, StrBuf &answer, Error *e)
{
    ui->Prompt(question, answer, 0, e);
    if (e->Test())
        return false;
    // Just pressing Enter takes the suggestion. When the suggestion is itself empty the answer
    // stays empty, matches no command, and the resolve loop reports a bad flag and asks again.
    if (!answer.Length())
        answer.Set(suggestion);
    return true;
}

void ClientMerge::ShowAndClear(Error *e)
{
    if (!e->Test())
        return;
    // The error must be cleared after it is shown: the resolve loops pass the same e to the next
    // Ask, which would take a leftover failure of a diff or an edit for a failed prompt and quit.
    ui->Message(e);
    e->Clear();
}

// --- ClientMerge2 ---------------------------------------------------------------------------

ClientMerge2::ClientMerge2(ClientUser *ui, int yourType, int theirType)
    : ClientMerge(ui), yours(ui->File(yourType)), theirs(ui->File(theirType))
{
    // Marked for their file alone, since yours is the workspace file and has to outlive this
    // object.
    if (theirs)
        theirs->SetDeleteOnClose();
}

ClientMerge2::~ClientMerge2()
{
    delete yours;
    delete theirs;
}

void ClientMerge2::SetBaseDigest(const StrPtr &d)
{
    // Call this before Open, which hashes your file only when digestMode is already set; Write and
    // Close depend on the same flag to hash and compare their side.
    baseDigest.Set(d);
    digestMode = true;
}

void ClientMerge2::Open(const StrPtr &path, Error *e, CharSetCvt *cvt, int charset)
{
    // The user interface may decline to make a file.
    if (!yours || !theirs) {
        e->Set(MsgClient::ErrorOpeningFile);
        return;
    }
    yours->SetPath(path);
    if (charset) {
        yours->contentCharSet = charset;
        theirs->contentCharSet = charset;
    }
    if (digestMode) {
        // A failure to read your file stays in this local error, so it does not stop their file
        // from being received.
        Error reading;
        yours->Digest(1, yourDigest, &reading);
    }
    // The temporary file sits beside the target because Select later renames it onto that path.
    theirs->MakeTempBeside(path.Text());
    theirs->SetTranslator(cvt);
    theirs->Open(FOM_WRITE, e);
}

void ClientMerge2::Write(const StrPtr &data, const StrPtr *, Error *e)
{
    // The file gets the text through its translator, while the digest is taken from the data as
    // received.
    theirs->Write(data.Text(), data.Length(), e);
    if (digestMode)
        digest.Update(data);
}

void ClientMerge2::Close(Error *e)
{
    // Has to be set before the file is closed, which is when the time is applied.
    if (theirTime)
        theirs->modTime = theirTime;
    theirs->Close(e);
    if (!digestMode)
        return;
    // At most one of the four flags ends up set. With base A, yours B and theirs A it is
    // yoursChanged; A, B, B gives bothChanged; A, B, C gives conflicting; three equal digests
    // leave all four at 0.
    digest.Final(theirDigest);
    const bool yoursChangedFromBase = yourDigest != baseDigest;
    const bool theirsChangedFromBase = theirDigest != baseDigest;
    yoursChanged = yoursChangedFromBase && !theirsChangedFromBase;
    theirsChanged = theirsChangedFromBase && !yoursChangedFromBase;
    bothChanged = yoursChangedFromBase && theirsChangedFromBase && yourDigest == theirDigest;
    conflicting = yoursChangedFromBase && theirsChangedFromBase && yourDigest != theirDigest;
}

int ClientMerge2::AutoResolve(int mode)
{
    // With digests the mode plays no part: a conflict is skipped even under CMF_FORCE. If only
    // yours changed, yours is kept; the remaining cases (theirs changed, both changed alike,
    // nothing changed) take theirs.
    if (digestMode) {
        Error report;
        report.Set(MsgClient::NonTextDiff) << yoursChanged << theirsChanged << bothChanged << conflicting;
        Report(report);
        if (conflicting)
            return CMS_SKIP;
        return yoursChanged ? CMS_YOURS : CMS_THEIRS;
    }
    Error comparing;
    // Without a base digest it cannot be told who changed the file, only whether the two differ.
    // If they do the user must choose, and mode merely picks the message. Equal files are reported
    // as one change made on both sides, and theirs is taken.
    if (yours->CompareContent(theirs, &comparing)) {
        Error report;
        report.Set(mode == CMF_FORCE ? MsgClient::NonTextFileMerge : MsgClient::MustResolve);
        Report(report);
        return CMS_SKIP;
    }
    Error report;
    report.Set(MsgClient::NonTextDiff) << 0 << 0 << 1 << 0;
    Report(report);
    return CMS_THEIRS;
}

int ClientMerge2::Resolve(Error *e)
{
    // A skip leaves the suggestion empty, so for a real conflict the user has to type a choice.
    const int autoResult = AutoResolve(CMF_FORCE);
    const char *suggestion = autoResult == CMS_THEIRS ? "at" : autoResult == CMS_YOURS ? "ay" : "";
    // Affects the wording of the prompt only; "et" and "ey" are accepted below for other types as
    // well.
    const bool text = IsTextLike(yours) && IsTextLike(theirs);
    for (;;) {
        Error question;
        question.Set(text ? MsgClient::MergePrompt2Edit : MsgClient::MergePrompt2) << suggestion;
        StrBuf answer;
        if (!Ask(question, suggestion, answer, e))
            return CMS_QUIT;
        if (AnswerIs(answer, "?") || AnswerIs(answer, "h")) {
            ui->Help(kHelp2);
        } else if (AnswerIs(answer, "at")) {
            return CMS_THEIRS;
        } else if (AnswerIs(answer, "ay")) {
            return CMS_YOURS;
        } else if (AnswerIs(answer, "s")) {
            return CMS_SKIP;
        } else if (AnswerIs(answer, "d")) {
            ui->Diff(theirs, yours, 1, nullptr, e);
        } else if (AnswerIs(answer, "et")) {
            ui->Edit(theirs, e);
        } else if (AnswerIs(answer, "ey")) {
            ui->Edit(yours, e);
        } else {
            Error unknown;
            unknown.Set(MsgClient::MergeBadFlag);
            Report(unknown);
        }
        ShowAndClear(e);
    }
}

void ClientMerge2::Select(int chosen, Error *e)
{
    // Yours, skip and quit all leave the workspace file untouched.
    if (chosen != CMS_THEIRS)
        return;
    ReplaceWith(theirs, yours, e);
    if (e->Test())
        return;
    // Their file now is your file: it keeps the path and is no longer
    // temporary.
    theirs->SetPath(*yours->Path());
    // Without this, closing or deleting the object would remove the file that has just become the
    // workspace file. It comes after the rename, so that a failed rename still leaves a temporary
    // file that gets cleaned up.
    theirs->ClearDeleteOnClose();
    // From here GetYourFile returns the file now in the workspace, and the destructor still
    // deletes each object once.
    std::swap(yours, theirs);
}

// --- ClientMerge3 ---------------------------------------------------------------------------

ClientMerge3::ClientMerge3(ClientUser *ui, int yourType, int resultType, int theirType, int baseType)
    : ClientMerge(ui), yours(ui->File(yourType)), result(ui->File(resultType)), theirs(ui->File(theirType)),
      base(ui->File(baseType))
{
    // A file the user interface did not make is passed over here; Open reports it.
    for (FileSys *f : {result, theirs, base})
        if (f)
            f->SetDeleteOnClose();
}

ClientMerge3::~ClientMerge3()
{
    // The files go before the converters, because theirs and result hold pointers to the two
    // clones. The converter given to base belongs to the caller and is not deleted.
    delete yours;
    delete result;
    delete theirs;
    delete base;
    delete theirCvt;
    delete resultCvt;
}

// Builds the exact lines that EnterPiece writes and MarkersRemain later looks for, without a line
// end. They must not change between the two, or markers left in the result would no longer be
// recognised. With absent names the original marker is ">>>> ORIGINAL " including the trailing
// space.
void ClientMerge3::SetNames(const StrPtr *baseName, const StrPtr *theirName, const StrPtr *yourName)
{
    const StrPtr none;
    const StrPtr &b = baseName ? *baseName : none;
    const StrPtr &t = theirName ? *theirName : none;
    const StrPtr &y = yourName ? *yourName : none;
    markerOriginal.Clear();
    markerOriginal << ">>>> ORIGINAL " << b;
    markerTheirs.Clear();
    markerTheirs << "==== THEIRS " << t;
    markerYours.Clear();
    markerYours << "==== YOURS " << y;
    markerBoth.Clear();
    markerBoth << "==== BOTH " << t << " " << y;
    markerEnd.Set("<<<<");
    namesSet = true;
}

void ClientMerge3::Open(const StrPtr &path, Error *e, CharSetCvt *cvt, int charset)
{
    // Gives the markers their fixed words even when no names were sent.
    if (!namesSet)
        SetNames(nullptr, nullptr, nullptr);
    // The user interface may decline to make a file.
    if (!yours || !result || !theirs || !base) {
        e->Set(MsgClient::ErrorOpeningFile);
        return;
    }
    yours->SetPath(path);
    if (charset) {
        for (FileSys *f : {yours, result, theirs, base})
            f->contentCharSet = charset;
    }
    base->MakeTempBeside(path.Text());
    theirs->MakeTempBeside(path.Text());
    result->MakeTempBeside(path.Text());
    // Pieces for the three files arrive interleaved, so each file gets a converter of its own and
    // no conversion state is shared between them.
    if (cvt) {
        theirCvt = cvt->Clone();
        resultCvt = cvt->Clone();
        base->SetTranslator(cvt);
        theirs->SetTranslator(theirCvt);
        result->SetTranslator(resultCvt);
    }
    base->Open(FOM_WRITE, e);
    if (e->Test())
        return;
    theirs->Open(FOM_WRITE, e);
    if (!e->Test())
        result->Open(FOM_WRITE, e);
    chunksYours = chunksTheirs = chunksBoth = chunksConflict = 0;
    // Starting from common text means a stream that opens with common text enters nothing, while
    // one that opens with a change is counted at once.
    lastBits = kCommonBits;
    markers = 0;
    needNewline = false;
}

// Counts the change the stream enters with bits and writes its marker line
// when the change is to be shown.
void ClientMerge3::EnterPiece(int bits, Error *e)
{
    const StrBuf *marker = &markerOriginal;
    // The values are sums of 1 (base), 2 (theirs), 4 (yours), 8 (result) and 16 (conflict). So 10
    // = 8 + 2 is their change taken into the result, and 26 = 16 + 8 + 2 is their side of a
    // conflict. A conflict is counted at its original text, 17 = 16 + 1, and not again at 26 or
    // 28.
    switch (bits) {
    case 10:
        ++chunksTheirs;
        marker = &markerTheirs;
        break;
    case 26:
        marker = &markerTheirs;
        break;
    case 12:
        ++chunksYours;
        marker = &markerYours;
        break;
    case 28:
        marker = &markerYours;
        break;
    case 14:
        ++chunksBoth;
        marker = &markerBoth;
        break;
    case 15:
        marker = &markerEnd;
        break;
    case 17:
        ++chunksConflict;
        break;
    default:
        break;
    }
    // Conflict pieces are marked in any case, other changes only with showAll, and the end marker
    // follows a conflict. The sequence 15, 17, 26, 28, 15 writes four markers and counts one
    // conflict; 15, 10, 15 without showAll writes none and counts one change of theirs.
    if (showAll || (bits & 0x10) || (bits == 15 && (lastBits & 0x10))) {
        // Text that stopped without a line end would otherwise run into the marker, which must
        // stand on a line of its own to be found again. This extra newline does not enter the
        // merged digest.
        if (needNewline)
            result->Write("\n", 1, e);
        result->Write(marker->Text(), marker->Length(), e);
        result->Write("\n", 1, e);
        ++markers;
        needNewline = false;
    }
    lastBits = bits;
}

void ClientMerge3::Write(const StrPtr &data, const StrPtr *bitsText, Error *e)
{
    const int bits = bitsText ? bitsText->Atoi() : 0;
    // Comes before the test for empty data, so that an empty piece, such as a conflict with no
    // original text, still gets its marker and its count.
    if (bits != lastBits)
        EnterPiece(bits, e);
    if (!data.Length())
        return;
    if (bits & 0x01)
        base->Write(data.Text(), data.Length(), e);
    if (bits & 0x02) {
        theirs->Write(data.Text(), data.Length(), e);
        theirsMd5.Update(data);
    }
    // Your text is only hashed, since your file is already on disk.
    if (bits & 0x04)
        yoursMd5.Update(data);
    // The merged digest covers just the text meant for the result. Original text of a conflict, or
    // shown because of showAll, is written without being hashed, as are the markers; with those
    // present the digest does not describe the file on disk.
    if (bits & 0x08) {
        mergedMd5.Update(data);
        result->Write(data.Text(), data.Length(), e);
    } else if (showAll || bits == 17) {
        result->Write(data.Text(), data.Length(), e);
    }
    // The index is valid because empty data has returned above.
    needNewline = data.Text()[data.Length() - 1] != '\n';
}

void ClientMerge3::Close(Error *e)
{
    // A stream that ends inside a change ends as if common text followed, so
    // that a conflict at the end gets its end marker.
    if (lastBits != kCommonBits)
        EnterPiece(kCommonBits, e);
    base->Close(e);
    if (theirTime)
        theirs->modTime = theirTime;
    theirs->Close(e);
    result->Close(e);
    // The digests are complete only from here on, so DetectResolve and the digest getters are of
    // use after Close.
    yoursMd5.Final(yourDigest);
    theirsMd5.Final(theirDigest);
    mergedMd5.Final(mergedDigest);
}

const StrPtr *ClientMerge3::GetMergeDigest()
{
    // With markers or a conflict the result file holds more than the hashed text, so no digest is
    // offered.
    return markers || chunksConflict ? nullptr : &mergedDigest;
}

int ClientMerge3::AutoResolve(int mode)
{
    Error report;
    report.Set(MsgClient::MergeChunks) << chunksYours << chunksTheirs << chunksBoth << chunksConflict;
    Report(report);
    // With showAll the result may carry markers around plain changes too, so a forced resolve
    // hands it over for editing.
    if (showAll && mode == CMF_FORCE)
        return CMS_EDIT;
    if (chunksConflict)
        return mode == CMF_FORCE ? CMS_EDIT : CMS_SKIP;
    // The order of these tests matters. No change of yours means their file already holds
    // everything, also when neither side changed; the mirror case keeps yours. Past both tests
    // each side has changes of its own.
    if (!chunksYours)
        return CMS_THEIRS;
    if (!chunksTheirs)
        return CMS_YOURS;
    if (markers)
        return mode == CMF_FORCE ? CMS_EDIT : CMS_SKIP;
    // For example, 2 changes of yours, 3 of theirs and no conflict give CMS_MERGED under CMF_AUTO
    // and CMF_FORCE, but CMF_SAFE skips because it does not combine changes from both sides.
    return mode == CMF_SAFE ? CMS_SKIP : CMS_MERGED;
}

int ClientMerge32::AutoResolve(int mode)
{
    Error report;
    report.Set(MsgClient::MergeChunksNoBase) << chunksTheirs;
    Report(report);
    if (showAll && mode == CMF_FORCE)
        return CMS_EDIT;
    // Without a common base only the pieces counted as theirs decide. If there are some, theirs is
    // taken only under CMF_FORCE; if there are none, theirs is taken in every mode but the showAll
    // case above.
    if (chunksTheirs)
        return mode == CMF_FORCE ? CMS_THEIRS : CMS_SKIP;
    return CMS_THEIRS;
}

int ClientMerge3::DetectResolve()
{
    // The result as it is on disk now, read as its type reads it.
    MD5 now;
    Error reading;
    std::unique_ptr<FileSys> f(ui->File(result->GetType()));
    if (!f)
        return CMS_EDIT;  // cannot be read back: taken as edited by hand
    f->SetPath(*result->Path());
    f->contentCharSet = result->contentCharSet;
    // The digests were made from the text as received, before resultCvt translated it, so the file
    // has to be translated back while reading or they could not match.
    std::unique_ptr<CharSetCvt> reverse(resultCvt ? resultCvt->Reverse() : nullptr);
    if (reverse)
        f->SetTranslator(reverse.get());
    f->Open(FOM_READ, &reading);
    char buffer[8192];
    for (int n; !reading.Test() && (n = f->Read(buffer, sizeof buffer, &reading)) > 0;)
        now.Update(buffer, n);
    // Closed explicitly, because reverse is destroyed before f and f still points to it.
    f->Close(&reading);
    StrBuf digest;
    now.Final(digest);
    // Theirs is tested first, so when several digests are equal the answer is theirs, then yours,
    // then merged.
    if (digest == theirDigest)
        return CMS_THEIRS;
    if (digest == yourDigest)
        return CMS_YOURS;
    if (digest == mergedDigest)
        return CMS_MERGED;
    return CMS_EDIT;
}

bool ClientMerge3::MarkersRemain()
{
    std::unique_ptr<FileSys> f(ui->File(result->GetType()));
    if (!f)
        return true;  // cannot be read back: not known to be free of markers
    f->SetPath(*result->Path());
    Error reading;
    f->Open(FOM_READ, &reading);
    StrBuf line;
    bool found = false;
    while (!found && !reading.Test() && LineReader::Next(f.get(), line, &reading)) {
        // A quick filter, as the markers start with one of these three characters. Only a line
        // equal to a whole marker counts, so a row of "====" in the user's own text does not.
        if (line.Length() && (line[0] == '<' || line[0] == '>' || line[0] == '=')) {
            for (const StrBuf *m : {&markerOriginal, &markerTheirs, &markerYours, &markerBoth, &markerEnd})
                found = found || line == *m;
        }
    }
    f->Close(&reading);
    return found;
}

int ClientMerge3::IsAcceptable()
{
    return !MarkersRemain();
}

bool ClientMerge3::Confirm(const Error &question, Error *e)
{
    for (;;) {
        StrBuf answer;
        // The failure stays local and counts as no, which leads Resolve back to its own prompt; if
        // that fails too, the resolve quits.
        Error asking;
        ui->Prompt(question, answer, 0, &asking);
        if (asking.Test())
            return false;
        if (answer.Length() && (answer[0] == 'y' || answer[0] == 'Y'))
            return true;
        if (answer.Length() && (answer[0] == 'n' || answer[0] == 'N'))
            return false;
    }
}

int ClientMerge3::Resolve(Error *e)
{
    int autoResult = AutoResolve(CMF_FORCE);
    for (;;) {
        // An edited result that still has markers suggests "e", so Enter opens the editor; once
        // the markers are gone the suggestion becomes "ae".
        const char *suggestion = autoResult == CMS_MERGED ? "am"
                                 : autoResult == CMS_EDIT ? (markers ? "e" : "ae")
                                 : autoResult == CMS_THEIRS ? "at"
                                 : autoResult == CMS_YOURS ? "ay"
                                                           : "s";
        Error question;
        question.Set(MsgClient::MergePrompt) << suggestion;
        StrBuf answer;
        if (!Ask(question, suggestion, answer, e))
            return CMS_QUIT;

        bool reevaluate = false;
        if (AnswerIs(answer, "?") || AnswerIs(answer, "h")) {
            // Plain "a" returns the proposal directly, except for CMS_EDIT, which falls to the
            // next branch so that remaining markers are confirmed first.
            ui->Help(kHelp3);
        } else if (AnswerIs(answer, "a") && autoResult != CMS_EDIT) {
            return autoResult;
        } else if (AnswerIs(answer, "ae") || AnswerIs(answer, "a")) {
            Error confirm;
            confirm.Set(MsgClient::ConfirmMarkers);
            // Declining returns to the prompt with nothing chosen.
            if (!markers || Confirm(confirm, e))
                return CMS_EDIT;
        } else if (AnswerIs(answer, "am")) {
            Error confirm;
            confirm.Set(MsgClient::ConfirmEdit);
            if (autoResult != CMS_EDIT || Confirm(confirm, e))
                return CMS_MERGED;
        } else if (AnswerIs(answer, "at")) {
            Error confirm;
            confirm.Set(MsgClient::ConfirmTheirs);
            // Asks only when taking their file would drop changes of yours or a conflict.
            if (!(chunksConflict || chunksYours) || Confirm(confirm, e))
                return CMS_THEIRS;
        } else if (AnswerIs(answer, "ay")) {
            return CMS_YOURS;
        } else if (AnswerIs(answer, "d")) {
            ui->Diff(yours, result, 1, diffFlags.Text(), e);
        } else if (AnswerIs(answer, "dm")) {
            ui->Diff(base, result, 1, diffFlags.Text(), e);
        } else if (AnswerIs(answer, "dt")) {
            ui->Diff(base, theirs, 1, diffFlags.Text(), e);
        } else if (AnswerIs(answer, "dy")) {
            ui->Diff(base, yours, 1, diffFlags.Text(), e);
        } else if (AnswerIs(answer, "e")) {
            ui->Edit(result, e);
            // Set for the commands that can alter the result, "e" and "m". Editing theirs or yours
            // leaves the proposal as it was.
            reevaluate = true;
        } else if (AnswerIs(answer, "et")) {
            ui->Edit(theirs, e);
        } else if (AnswerIs(answer, "ey")) {
            ui->Edit(yours, e);
        } else if (AnswerIs(answer, "m")) {
            ui->Merge(base, theirs, yours, result, e);
            reevaluate = true;
        } else if (AnswerIs(answer, "s")) {
            return CMS_SKIP;
        } else {
            Error unknown;
            unknown.Set(MsgClient::MergeBadFlag);
            Report(unknown);
        }
        // After a failed edit or merge the former proposal and marker state are kept.
        if (reevaluate && !e->Test()) {
            autoResult = DetectResolve();
            // A result edited back to your text is still treated as an edit, so it is offered with
            // "ae" and not "ay".
            if (autoResult == CMS_YOURS)
                autoResult = CMS_EDIT;
            // From here markers is a flag, not a count: four markers become 1 while any remain.
            // Once 0 it stays 0, and a result that matches a known digest is not scanned.
            markers = markers && autoResult == CMS_EDIT && MarkersRemain() ? 1 : 0;
        }
        ShowAndClear(e);
    }
}

void ClientMerge3::Select(int chosen, Error *e)
{
    FileSys *chosenFile = nullptr;
    // Merged and edited both take the result file; the two values differ only in what they tell
    // the caller.
    if (chosen == CMS_MERGED || chosen == CMS_EDIT)
        chosenFile = result;
    else if (chosen == CMS_THEIRS)
        chosenFile = theirs;
    else
        return;
    ReplaceWith(chosenFile, yours, e);
    if (e->Test())
        return;
    // Done only after the rename succeeded, so a failure leaves the chosen file temporary and your
    // file in place.
    chosenFile->SetPath(*yours->Path());
    chosenFile->ClearDeleteOnClose();
    // The swap must be with the member that was chosen, so that yours names the workspace file and
    // the destructor deletes no object twice.
    if (chosenFile == result)
        std::swap(yours, result);
    else
        std::swap(yours, theirs);
}
