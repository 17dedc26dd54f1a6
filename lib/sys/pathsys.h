// PathSys: path arithmetic on 8-bit paths (UTF-8 or the client's charset),
// and PathNT, its Windows form. The path is the object's own text. '/' and
// '\' are both separators; texts built here use '\', except the root-relative
// form of GetRelative, which uses '/'. Paths are walked by whole characters
// of the charset, so a multi-byte character whose second byte is '\' (as in
// Shift-JIS) is never taken for a separator. Comparisons fold ASCII letters.
//
// The root text "null" stands for no root. Cutting back never removes a drive
// ("C:") or, for a path that starts with two separators, the server and share.
#pragma once

#include <memory>

#include "lib/support/strbuf.h"

class PathSys : public StrBuf {
public:
    PathSys() : charSet(0) {}
    virtual ~PathSys();

    PathSys &operator=(const StrPtr &text) { Set(text); return *this; }
    PathSys &operator=(const char *text) { Set(text); return *this; }

    // root, a separator unless it ends in one, then path with '/' as '\'.
    virtual void SetFromRoot(const StrPtr &root, const StrPtr &path) = 0;
    // path taken relative to root: leading "." and ".." components are
    // applied to root; a drive comes from whichever has one; an absolute path
    // keeps only root's drive, a UNC path replaces everything.
    virtual void Join(const StrPtr &root, const StrPtr &path) = 0;
    // Appends "/" and the part under root (with '/' separators) to out; false,
    // out untouched, when the path does not lie under root.
    virtual bool GetRelative(const StrPtr &root, StrBuf &out) = 0;
    // Cuts the last component off; out (when given) receives it. False when
    // nothing is left to remove.
    virtual bool ToParent(StrBuf *out = nullptr) = 0;
    // The path is root or lies below it.
    virtual bool IsUnder(const StrPtr &root) = 0;
    virtual void SetCharSet(int id);

    int GetCharSet() const { return charSet; }

    static PathSys *Create();
    static std::unique_ptr<PathSys> CreateUnique();

protected:
    int charSet;
};

class PathNT : public PathSys {
public:
    // Takes the charset of GlobalCharSet.
    PathNT();

    using PathSys::operator=;

    void SetFromRoot(const StrPtr &root, const StrPtr &path) override;
    void Join(const StrPtr &root, const StrPtr &path) override;
    bool GetRelative(const StrPtr &root, StrBuf &out) override;
    bool ToParent(StrBuf *out = nullptr) override;
    bool IsUnder(const StrPtr &root) override;
    void SetCharSet(int id) override;

private:
    // Where the part of the path under root begins, or null.
    const char *UnderRoot(const StrPtr &root) const;
    // Whether text points into this path's own text, which building a new
    // path overwrites: such an input is copied first.
    bool OwnsText(const StrPtr &text) const;
};

// "NT".
const char *GetOsName();
// The path in the form the platform's own programs (and scripts) take it:
// the file layer's mapping of it, or the path itself when it does not map.
StrBuf PlatformPathForm(const StrPtr &path);
// True for the empty text and for any text that neither begins with a
// separator nor has ':' as its second byte.
bool IsRelativePath(const StrPtr &path);
// Both paths are on the same drive; a path without one is on the working
// directory's drive. Paths that start with two equal separators (UNC) never
// are. Drive letters compare without regard to case.
bool OnSameDrive(const StrPtr &a, const StrPtr &b);
// The path lies under the directory; a directory starting with '.' is taken
// relative to the working directory.
bool IsPathUnder(const char *path, const char *directory, int length);
// The path lies under one of the ';'-separated directories of list (an empty
// list allows everything). A path with a ".." component never does; a
// relative one is taken relative to the working directory.
bool IsWithinPathList(const StrPtr &path, const StrPtr &list);
// Where the path's first ".." component begins, or -1 when it has none.
int ParentComponentAt(const StrPtr &path);
// The path made absolute (a relative one in the working directory) with its
// "." and ".." components applied and empty components dropped; components
// are joined by the path's own first separator. dotted (when given) tells
// whether such a component was there. False when a ".." would climb above the
// top (the drive, the UNC share or the root).
bool NormalizePath(const StrPtr &path, StrBuf &out, bool *dotted = nullptr);
// The normalised path lies strictly inside one of the ';'-separated
// directories of list, each normalised the same way (an empty list holds
// nothing); with mayBeDirectory the directory itself counts too. The
// directory found, normalised, goes to dir.
bool IsInsidePathList(const StrPtr &path, const StrPtr &list, bool mayBeDirectory, StrBuf *dir = nullptr);

// Whether every byte of [start, end) is below 0x80. Such text has one
// character per byte in every charset a path may be in (the lead and trail
// bytes of their multi-byte characters are all 0x80 or above), so it can be
// handled byte by byte.
bool PathBytesAreAscii(const char *start, const char *end);
