// Ignore: decides whether a local file or directory is left out when files are
// added or reconciled. Ignore files (named by the client's ignore setting, a
// ';'-separated list) hold one rule per line; each rule becomes a few wildcard
// map paths anchored at the directory of its file, and a path is tested
// against the rules in force for its directory.
//
//   Ignore ignore;
//   StrBuf why;
//   if (ignore.IsIgnored(localPath, setting, &configName, &why)) ...
//
// A setting name without '\' is looked for in the tested path's directory and
// in every directory above it; a name with '\' names one file; the setting
// "unset" leaves only the default rules. Every ignore file is read at most once
// per Ignore object, so later changes to it are not seen.
#pragma once

#include "lib/map/mappath.h"
#include "lib/support/strbuf.h"
#include "lib/support/vararray.h"
#include "lib/support/vvartree.h"

// One rule: a map path and whether it keeps (negate) or leaves out what it
// matches. Entries whose text begins "#FILE " or "#LINE " are markers naming
// the file and line of the rules after them; they are never matched.
class IgnoreRule : public MapPath {
public:
    bool negate = false;
};

// A list of borrowed rules.
class IgnorePtrArray : public VVarArray {
public:
    ~IgnorePtrArray() override;
    // Map-path order (never used to sort a rule list: order is precedence).
    int Compare(const void *a, const void *b) const override;
    void Destroy(void *) const override {}
    // Appends the rule itself.
    virtual void Put(IgnoreRule *rule);
    IgnoreRule *Get(int i) const { return static_cast<IgnoreRule *>(VarArray::Get(i)); }
};

// A list that owns its rules.
class IgnoreArray : public IgnorePtrArray {
public:
    ~IgnoreArray() override;
    void Destroy(void *rule) const override;
    // Appends an independent copy of the rule.
    void Put(IgnoreRule *rule) override;
    // Appends a new empty rule and returns it.
    IgnoreRule *New();
};

// An ignore file looked at: its path and its rules (null or empty when the
// file is missing or could not be read).
struct IgnoreFileEntry {
    StrBuf path;
    IgnoreArray *rules = nullptr;

    IgnoreFileEntry() = default;
    IgnoreFileEntry(const IgnoreFileEntry &) = delete;
    IgnoreFileEntry &operator=(const IgnoreFileEntry &) = delete;
    ~IgnoreFileEntry() { delete rules; }
    bool HasRules() const { return rules && rules->Count() > 0; }
};

// Every ignore file looked at, by path (case-aware under StrPtr::caseMode).
class IgnoreTable : public VVarTree {
public:
    ~IgnoreTable() override;
    int Compare(const void *a, const void *b) const override;
    void *Copy(void *value) override;
    void Delete(void *value) override;
    void Dump(const void *value, StrBuf &out) const override;

    IgnoreFileEntry *Find(const StrPtr &path) const;
};

class StrArray;

class Ignore {
public:
    Ignore();
    ~Ignore();
    Ignore(const Ignore &) = delete;
    Ignore &operator=(const Ignore &) = delete;

    // True when the file at path is to be left out under the ignore setting.
    // configName is the ZQCONFIG value (null or empty: none); a file of that
    // name is always left out. When a rule decided and why is given, why
    // receives "<ignore file>:<line number>:<rule as written>"; otherwise it is
    // emptied. No failure reaches the caller: unreadable ignore files count as
    // absent.
    bool IsIgnored(const StrPtr &path, const StrPtr &setting,
                   const StrPtr *configName = nullptr, StrBuf *why = nullptr);
    // The same for a directory: it is also kept when a negated rule could keep
    // something inside it.
    bool IsIgnoredDir(const StrPtr &path, const StrPtr &setting,
                      const StrPtr *configName = nullptr, StrBuf *why = nullptr);

    // The ignore files looked at so far (also those found missing).
    const IgnoreTable &Files() const { return *table; }

    // The patterns one rule line of a file in dir becomes, in emission order,
    // followed by the line's "#LINE " marker (with '\' separators; rule holds
    // '\' for '/').
    static void AddRule(const StrPtr &rule, const StrPtr &dir, int line, StrArray &out);

private:
    void BuildList(const StrPtr &path, const StrPtr &setting, const StrPtr *configName);
    bool Match(const StrPtr &path, bool directory, StrBuf *why);
    // Splits the setting into names; false when it equals the setting last split.
    bool ParseIgnoreSetting(const StrPtr &setting);
    // Reads one ignore file into rules; false when it cannot be opened.
    bool ReadIgnoreFile(const StrPtr &file, const StrPtr &dir, IgnoreArray *rules);
    void AddDefaults(IgnorePtrArray *list);
    // The table entry of a file, read (with rules anchored at dir) when new.
    IgnoreFileEntry *Load(const StrPtr &file, const StrPtr &dir);
    void DumpList() const;

    IgnoreTable *table;
    IgnorePtrArray *list;      // the rules in force for lastDir
    IgnoreArray *defaults;     // made on first need for configName
    StrBuf lastDir;            // directory the list was last built or confirmed for
    StrBuf foundDir;           // deepest directory whose ignore file went into the list
    StrBuf configName;
    StrArray *names;           // the setting split into names
    StrBuf settingText;        // the setting last split
    int perDirCount;           // names without '\': looked for in every directory
};
