// ClientMerge: a merge the server streams to the client (client-OpenMerge2 or
// client-OpenMerge3, client-WriteMerge pieces, client-CloseMerge). The pieces
// go into temporary files beside the workspace file; the kinds of change are
// counted, a result is proposed, the user chooses through ClientUser prompts
// (or a rule decides), and the chosen file takes the workspace file's place.
//
//   ClientMerge2   two-way merge of non-text files, their file against yours
//   ClientMerge3   three-way merge with conflict markers in the result
//   ClientMerge32  three-way merge without a common base
//
// The object lives under a named handle of the client from the open to the
// close handler; its temporary files are removed when it is deleted.
#pragma once

#include "lib/support/digest.h"
#include "lib/support/handle.h"
#include "lib/support/strbuf.h"

class CharSetCvt;
class ClientUser;
class Error;
class FileSys;
struct ErrorId;

// Results of a resolve.
enum ClientMergeStatus {
    CMS_QUIT = 0,    // the prompt failed: stop
    CMS_SKIP = 1,    // leave the file unresolved
    CMS_MERGED = 2,  // take the merged result
    CMS_EDIT = 3,    // take the result as edited
    CMS_THEIRS = 4,  // take their file
    CMS_YOURS = 5,   // keep your file
};

// Modes of AutoResolve (the server's "mergeAuto").
enum ClientMergeForce {
    CMF_AUTO = 0,
    CMF_SAFE = 1,
    CMF_FORCE = 2,
};

class ClientMerge : public LastChance {
public:
    // kind 0: ClientMerge2, 1: ClientMerge3, 2: ClientMerge32. The types are
    // the FileSys types of your file, the result, their file and the base.
    static ClientMerge *Create(ClientUser *ui, int yourType, int resultType, int theirType, int baseType, int kind);

    explicit ClientMerge(ClientUser *ui) : ui(ui) {}
    ~ClientMerge() override;

    virtual int AutoResolve(int mode) = 0;
    virtual int Resolve(Error *e) = 0;
    virtual int DetectResolve() = 0;
    virtual int IsAcceptable() = 0;

    virtual FileSys *GetBaseFile() = 0;
    virtual FileSys *GetYourFile() = 0;
    virtual FileSys *GetTheirFile() = 0;
    virtual FileSys *GetResultFile() = 0;

    virtual int GetYourChunks() = 0;
    virtual int GetTheirChunks() = 0;
    virtual int GetBothChunks() = 0;
    virtual int GetConflictChunks() = 0;

    // Null when there is none.
    virtual const StrPtr *GetMergeDigest() = 0;
    virtual const StrPtr *GetYourDigest() = 0;
    virtual const StrPtr *GetTheirDigest() = 0;

    // Absent names count as empty.
    virtual void SetNames(const StrPtr *base, const StrPtr *theirs, const StrPtr *yours) {}
    virtual void SetBaseDigest(const StrPtr &digest) {}
    virtual void SetShowAll() {}
    virtual void SetDiffFlags(const StrPtr &flags) {}

    // Starts receiving for the workspace file at path; cvt (kept by the
    // caller, may be null) translates the received text, charset (when not 0)
    // is the content character set of the files.
    virtual void Open(const StrPtr &path, Error *e, CharSetCvt *cvt, int charset) = 0;
    // One piece; bits (null: 0) tell where its text belongs.
    virtual void Write(const StrPtr &data, const StrPtr *bits, Error *e) = 0;
    virtual void Close(Error *e) = 0;
    // Puts the chosen file in place of your file.
    virtual void Select(int result, Error *e) = 0;

    // "rw" or anything else (read-only) for your file; Chmod returns 0.
    virtual int Chmod(const char *perms, Error *e);
    virtual void ChmodYours(const char *perms, Error *e);
    // Decimal seconds, applied to their file when it is closed.
    virtual void SetTheirModTime(const StrPtr &seconds);

protected:
    // Shows a catalogue message through the user.
    void Report(const Error &message);
    // Answers of a prompt, compared on their first two characters; false when
    // the prompt failed.
    bool Ask(const Error &question, const char *suggestion, StrBuf &answer, Error *e);
    // Shows e through the user and clears it.
    void ShowAndClear(Error *e);

    ClientUser *ui;
    int64_t theirTime = 0;
};

class ClientMerge2 : public ClientMerge {
public:
    ClientMerge2(ClientUser *ui, int yourType, int theirType);
    ~ClientMerge2() override;

    int AutoResolve(int mode) override;
    int Resolve(Error *e) override;
    int DetectResolve() override { return CMS_SKIP; }
    int IsAcceptable() override { return 1; }

    FileSys *GetBaseFile() override { return nullptr; }
    FileSys *GetYourFile() override { return yours; }
    FileSys *GetTheirFile() override { return theirs; }
    FileSys *GetResultFile() override { return nullptr; }

    int GetYourChunks() override { return yoursChanged; }
    int GetTheirChunks() override { return theirsChanged; }
    int GetBothChunks() override { return bothChanged; }
    int GetConflictChunks() override { return conflicting; }

    const StrPtr *GetMergeDigest() override { return nullptr; }
    const StrPtr *GetYourDigest() override { return yourDigest.Length() ? &yourDigest : nullptr; }
    const StrPtr *GetTheirDigest() override { return theirDigest.Length() ? &theirDigest : nullptr; }

    void SetBaseDigest(const StrPtr &digest) override;

    void Open(const StrPtr &path, Error *e, CharSetCvt *cvt, int charset) override;
    void Write(const StrPtr &data, const StrPtr *bits, Error *e) override;
    void Close(Error *e) override;
    void Select(int result, Error *e) override;

private:
    FileSys *yours;
    FileSys *theirs;
    MD5 digest;
    StrBuf baseDigest;
    StrBuf yourDigest;
    StrBuf theirDigest;
    bool digestMode = false;
    int yoursChanged = 0;
    int theirsChanged = 0;
    int conflicting = 0;
    int bothChanged = 0;
};

class ClientMerge3 : public ClientMerge {
public:
    ClientMerge3(ClientUser *ui, int yourType, int resultType, int theirType, int baseType);
    ~ClientMerge3() override;

    int AutoResolve(int mode) override;
    int Resolve(Error *e) override;
    int DetectResolve() override;
    int IsAcceptable() override;

    FileSys *GetBaseFile() override { return base; }
    FileSys *GetYourFile() override { return yours; }
    FileSys *GetTheirFile() override { return theirs; }
    FileSys *GetResultFile() override { return result; }

    int GetYourChunks() override { return chunksYours; }
    int GetTheirChunks() override { return chunksTheirs; }
    int GetBothChunks() override { return chunksBoth; }
    int GetConflictChunks() override { return chunksConflict; }

    const StrPtr *GetMergeDigest() override;
    const StrPtr *GetYourDigest() override { return &yourDigest; }
    const StrPtr *GetTheirDigest() override { return &theirDigest; }

    void SetNames(const StrPtr *base, const StrPtr *theirs, const StrPtr *yours) override;
    void SetShowAll() override { showAll = 1; }
    void SetDiffFlags(const StrPtr &flags) override { diffFlags.Set(flags); }

    void Open(const StrPtr &path, Error *e, CharSetCvt *cvt, int charset) override;
    void Write(const StrPtr &data, const StrPtr *bits, Error *e) override;
    void Close(Error *e) override;
    void Select(int result, Error *e) override;

    // A yes/no question: true for an answer starting with y or Y; an answer
    // that is neither yes nor no asks again; a failed prompt is no.
    bool Confirm(const Error &question, Error *e);

    int MarkersWritten() const { return markers; }

protected:
    // Whether marker lines remain in the result file.
    bool MarkersRemain();
    void EnterPiece(int bits, Error *e);

    // The bits of text common to all three files. The stream starts and
    // ends in common text: a change at either end is counted and marked.
    static constexpr int kCommonBits = 15;

    FileSys *yours;
    FileSys *result;
    FileSys *theirs;
    FileSys *base;
    MD5 yoursMd5, theirsMd5, mergedMd5;
    StrBuf yourDigest, theirDigest, mergedDigest;
    CharSetCvt *theirCvt = nullptr;
    CharSetCvt *resultCvt = nullptr;
    StrBuf markerOriginal, markerTheirs, markerYours, markerBoth, markerEnd;
    bool namesSet = false;
    StrBuf diffFlags;
    int showAll = 0;
    int chunksYours = 0;
    int chunksTheirs = 0;
    int chunksBoth = 0;
    int chunksConflict = 0;
    int lastBits = kCommonBits;
    int markers = 0;
    bool needNewline = false;
};

class ClientMerge32 : public ClientMerge3 {
public:
    using ClientMerge3::ClientMerge3;
    int AutoResolve(int mode) override;
};
