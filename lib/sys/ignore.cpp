// Ignore files and the rules they hold: reading them once, building the rule
// list in force for a directory (with shortcuts for repeated tests in one tree)
// and matching paths against it.
#include "lib/sys/ignore.h"

#include <cstring>
#include <memory>

#include "lib/map/maptable.h"
#include "lib/support/error.h"
#include "lib/support/tunables.h"
#include "lib/sys/filesys.h"
#include "lib/sys/pathsys.h"

namespace {

// Markers stand in the rule lists among the patterns and tell Match where the rules after them
// come from. Both have the same length, markerLength, which is also the offset of the text behind
// them.
const char fileMarker[] = "#FILE ";
const char lineMarker[] = "#LINE ";
const int markerLength = 6;
// Put in front of a pattern that AddRule finds senseless. The rule stays visible in the list, but
// its text no longer starts like a path, and a '!' behind the prefix is not read as a negation.
const char senselessPrefix[] = "### SENSELESS JUXTAPOSITION ";

bool IsIgnoreSep(char c)
{
    return c == '\\' || c == '/';
}

bool Holds(const StrPtr &text, const char *what)
{
    return std::strstr(text.Text(), what) != nullptr;
}

bool Holds(const StrPtr &text, char c)
{
    return std::memchr(text.Text(), c, text.ULength()) != nullptr;
}

void Replace(StrBuf &text, char from, char to)
{
    for (char *p = text.Text(); p < text.End(); ++p) {
        if (*p == from)
            *p = to;
    }
}

// Every "**" becomes "...", left to right.
void StarsToDots(StrBuf &text)
{
    if (!Holds(text, "**"))
        return;
    // Pairs are taken from the left, so an odd star stays behind: "***" becomes "...*".
    StrBuf out;
    for (const char *p = text.Text(); p < text.End(); ++p) {
        if (p[0] == '*' && p + 1 < text.End() && p[1] == '*') {
            out.Append("...", 3);
            ++p;
        } else {
            out.Append(p, 1);
        }
    }
    text.Set(out);
}

// path is dir, or lies below it (whole components only), by the case mode.
bool IsUnderDir(const StrPtr &path, const StrPtr &dir)
{
    // An equal prefix is not enough. Against "c:\a", the path "c:\ab" has 'b' at index 4 and
    // fails, while "c:\a\b" has a separator there and passes. An empty dir, or one that ends in a
    // separator such as "c:\", needs no further test.
    if (dir.Length() > path.Length() || dir.CaseCompareN(path))
        return false;
    if (dir.Length() == path.Length() || dir.IsEmpty() || IsIgnoreSep(dir[dir.Length() - 1]))
        return true;
    return IsIgnoreSep(path[dir.Length()]);
}

bool SameDir(const StrPtr &a, const StrPtr &b)
{
    return a.Length() == b.Length() && !StrPtr::CaseCompare(a.Text(), b.Text());
}

bool IsMarker(const StrPtr &text)
{
    return text.StartsWith(fileMarker, markerLength) || text.StartsWith(lineMarker, markerLength);
}

// Turns generated entries into rules: last first, '\' as '/', a leading '!'
// as the negation flag.
void AppendReversed(const StrArray &generated, IgnoreArray *rules)
{
    // Match stops at the first rule that fits, so turning the order round lets a later line of an
    // ignore file win over an earlier one. It also puts each marker, generated after its patterns,
    // in front of them.
    for (int i = generated.Count() - 1; i >= 0; --i) {
        StrBuf text(*generated.Get(i));
        Replace(text, '\\', '/');
        IgnoreRule *rule = rules->New();
        if (text.Length() && text[0] == '!') {
            rule->negate = true;
            rule->Set(StrPtr(text.Text() + 1, text.Length() - 1));
        } else {
            rule->Set(text);
        }
    }
}

}  // namespace

// --- Rule lists --------------------------------------------------------------------

IgnorePtrArray::~IgnorePtrArray() = default;

int IgnorePtrArray::Compare(const void *a, const void *b) const
{
    return static_cast<const IgnoreRule *>(a)->Compare(*static_cast<const IgnoreRule *>(b), 0);
}

// Stores the bare pointer. The rules belong to the table's entries or to defaults, which must
// outlive any list that refers to them.
void IgnorePtrArray::Put(IgnoreRule *rule)
{
    VarArray::Put(rule);
}

IgnoreArray::~IgnoreArray()
{
    // Unlike IgnorePtrArray, this array owns its rules and deletes each one.
    for (int i = 0; i < Count(); ++i)
        Destroy(VarArray::Get(i));
}

void IgnoreArray::Destroy(void *rule) const
{
    delete static_cast<IgnoreRule *>(rule);
}

void IgnoreArray::Put(IgnoreRule *rule)
{
    // Stores a copy, so the caller keeps its own rule.
    VarArray::Put(new IgnoreRule(*rule));
}

IgnoreRule *IgnoreArray::New()
{
    // The array owns the new rule; the caller only fills it in through the pointer returned.
    IgnoreRule *rule = new IgnoreRule;
    VarArray::Put(rule);
    return rule;
}

// --- The table of ignore files -----------------------------------------------------

IgnoreTable::~IgnoreTable()
{
    Clear();
}

int IgnoreTable::Compare(const void *a, const void *b) const
{
    return StrPtr::CaseCompare(static_cast<const IgnoreFileEntry *>(a)->path.Text(),
                               static_cast<const IgnoreFileEntry *>(b)->path.Text());
}

void *IgnoreTable::Copy(void *value)
{
    const IgnoreFileEntry *from = static_cast<const IgnoreFileEntry *>(value);
    IgnoreFileEntry *entry = new IgnoreFileEntry;
    entry->path = from->path;
    // The copy gets rules of its own, so that the two entries never delete the same array. A null
    // rules pointer stays null.
    if (from->rules) {
        entry->rules = new IgnoreArray;
        for (int i = 0; i < from->rules->Count(); ++i)
            entry->rules->Put(from->rules->Get(i));
    }
    return entry;
}

void IgnoreTable::Delete(void *value)
{
    delete static_cast<IgnoreFileEntry *>(value);
}

void IgnoreTable::Dump(const void *value, StrBuf &out) const
{
    out.Append(&static_cast<const IgnoreFileEntry *>(value)->path);
}

IgnoreFileEntry *IgnoreTable::Find(const StrPtr &path) const
{
    // Compare looks only at path, so a key without rules is enough for the lookup.
    IgnoreFileEntry key;
    key.path = path;
    return static_cast<IgnoreFileEntry *>(Get(&key));
}

// --- Ignore ------------------------------------------------------------------------

Ignore::Ignore()
    : table(new IgnoreTable), list(nullptr), defaults(nullptr), names(new StrArray), perDirCount(0)
{
}

Ignore::~Ignore()
{
    delete list;
    delete table;
    delete names;
    delete defaults;
}

bool Ignore::IsIgnored(const StrPtr &path, const StrPtr &setting, const StrPtr *config, StrBuf *why)
{
    // The list must be fitted to the path's directory before Match reads it. BuildList returns
    // early when the present list still holds.
    BuildList(path, setting, config);
    return Match(path, false, why);
}

bool Ignore::IsIgnoredDir(const StrPtr &path, const StrPtr &setting, const StrPtr *config, StrBuf *why)
{
    BuildList(path, setting, config);
    return Match(path, true, why);
}

bool Ignore::ParseIgnoreSetting(const StrPtr &setting)
{
    // The result tells BuildList whether the names changed; when it is false, names and
    // perDirCount are still those of this setting.
    if (setting == settingText)
        return false;
    names->Clear();
    perDirCount = 0;

    // '/' is a separator like '\' in one name as in a list, so that a full
    // path written with '/' names one file.
    StrBuf text(setting);
    Replace(text, '/', '\\');
    const char *p = text.Text();
    const char *end = text.End();
    while (p < end) {
        const char *semi = static_cast<const char *>(std::memchr(p, ';', static_cast<size_t>(end - p)));
        const char *stop = semi ? semi : end;
        // Empty names, as in "a;;b", are skipped.
        if (stop > p) {
            StrBuf *name = names->Put();
            name->Set(p, static_cast<int>(stop - p));
            // A name without a separator is looked for in the directory of the path and in every
            // one above it. ".ig;c:/x/.ig" gives one such name and one full path.
            if (!Holds(*name, '\\'))
                ++perDirCount;
        }
        p = stop + 1;
    }
    // Keeps the text as given, not the converted one, because later calls compare it with the
    // setting as they receive it.
    settingText.Set(setting);
    return true;
}

void Ignore::AddRule(const StrPtr &ruleIn, const StrPtr &dir, int line, StrArray &out)
{
    StrBuf rule(ruleIn);
    const bool negated = rule.Length() && rule[0] == '!';
    const bool senseless = Holds(rule, "*****") || Holds(rule, "...");
    const bool dirRule = rule.Length() && rule[rule.Length() - 1] == '\\';
    const bool starred = Holds(rule, '*');

    StrBuf prefix;
    if (senseless)
        prefix << senselessPrefix;
    if (negated) {
        // The '!' has to stand in front of the directory, since AppendReversed looks for it in the
        // first character of the whole pattern.
        prefix << "!";
        rule.Set(StrPtr(ruleIn.Text() + 1, ruleIn.Length() - 1));
    }
    prefix << dir;
    if (dir.Length() && dir[dir.Length() - 1] != '\\')
        prefix << "\\";

    // A leading separator ties the rule to dir itself: only the first pattern is emitted, and the
    // one for any depth is left out.
    const bool anchored = rule.Length() && rule[0] == '\\';
    if (anchored) {
        StrBuf rest(StrPtr(rule.Text() + 1, rule.Length() - 1));
        rule.Set(rest);
    }

    // P1 names the path directly under dir, P2 at any depth below it.
    StrBuf p1, p2;
    p1 << prefix << rule;
    p2 << prefix << "...";
    StrBuf shortened(rule);
    if (anchored || !rule.Length() || rule[0] != '*') {
        p2 << "\\" << rule;
    } else {
        const char *r = rule.Text();
        while (*r == '*')
            ++r;
        shortened.Set(r);
        p2 << shortened;
    }
    // "build\" names a directory, so its patterns take only what lies below it: c:\w\build\... and
    // c:\w\...\build\...
    if (dirRule) {
        p1 << "...";
        p2 << "...";
    }

    auto emit = [&](const StrBuf &a, const StrBuf &b) {
        auto put = [&](const StrBuf &pattern) {
            StrBuf *s = out.Put();
            s->Set(pattern);
            StarsToDots(*s);
        };
        // When the only stars were leading ones, the second pattern also covers files directly in
        // dir, and the first would be redundant. "*.o" thus emits one pattern, while "foo*" and
        // "foo" emit both.
        if (anchored) {
            put(a);
        } else if (starred && !Holds(shortened, '*')) {
            put(b);
        } else {
            put(a);
            put(b);
        }
    };
    emit(p1, p2);

    // A rule that does not end in '/' also takes what lies below what it names.
    if (!dirRule && !p1.EndsWith("**", 2)) {
        p1 << "\\...";
        p2 << "\\...";
        emit(p1, p2);
    }

    // Comes after the patterns because AppendReversed turns the order round, which puts the marker
    // in front of them.
    StrBuf *marker = out.Put();
    *marker << lineMarker << line << ":" << ruleIn;
}

bool Ignore::ReadIgnoreFile(const StrPtr &file, const StrPtr &dir, IgnoreArray *rules)
{
    std::unique_ptr<FileSys> f(FileSys::Create(FST_TEXT | FST_L_CRLF));
    f->SetPath(file);
    Error e;
    f->Open(FOM_READ, &e);
    // A file that cannot be opened leaves rules empty, without even a file marker.
    if (e.Test())
        return false;

    StrArray generated;
    StrBuf line;
    int number = 0;
    for (;;) {
        if (f->ReadLine(&line, &e) == 0)
            break;
        // Comment lines and blank lines count too, so that the number in a marker is the line's
        // place in the file.
        ++number;
        // No rule holds a NUL; what follows one is not text.
        if (const char *nul = static_cast<const char *>(std::memchr(line.Text(), 0, line.ULength()))) {
            line.SetEnd(const_cast<char *>(nul));
            line.Terminate();
        }
        // An editor's UTF-8 byte-order mark is not part of the first rule.
        if (number == 1 && line.StartsWith("\xEF\xBB\xBF", 3)) {
            StrBuf rest(StrPtr(line.Text() + 3, line.Length() - 3));
            line.Set(rest);
        }
        line.TrimBlanks();
        if (line.Length() && line[0] != '#') {
            // "\#name" stands for a name that starts with '#'. This is tested before '/' is
            // converted, so that "/#name" keeps its meaning as an anchored rule.
            if (line.StartsWith("\\#", 2)) {
                StrBuf rest(StrPtr(line.Text() + 1, line.Length() - 1));
                line.Set(rest);
            }
            Replace(line, '/', '\\');
            AddRule(line, dir, number, generated);
        }
        // After a read error the lines read so far still become rules.
        if (e.Test())
            break;
    }
    f->Close(&e);

    StrBuf marker;
    marker << fileMarker << f->Path();
    // Goes straight into rules ahead of the reversed entries, so that it precedes all rules of the
    // file.
    rules->New()->Set(marker);
    AppendReversed(generated, rules);
    return true;
}

void Ignore::AddDefaults(IgnorePtrArray *to)
{
    // Generated once and kept until BuildList sees another configuration file name, which is part
    // of these rules.
    if (!defaults) {
        StrArray generated;
        int line = 1;
        if (configName.Length()) {
            // The configuration file itself, at any depth; what a directory of
            // that name holds is not left out.
            StrArray config;
            StrBuf rule;
            rule << "**/" << configName;
            AddRule(rule, StrPtr(), line++, config);
            for (int i = 0; i < config.Count(); ++i) {
                // For a name "cfg", AddRule gives ".../cfg", the same with "\..." behind it, and a
                // marker. Only the second is dropped here.
                const StrBuf *s = config.Get(i);
                if (!IsMarker(*s) && s->EndsWith("\\...", 4))
                    continue;
                generated.Put()->Set(*s);
            }
        }
        AddRule(StrPtr("**/.zqroot"), StrPtr(), line, generated);
        // Last in generated, and so first once AppendReversed has turned the order round.
        generated.Put()->Set("#FILE - defaults");
        defaults = new IgnoreArray;
        AppendReversed(generated, defaults);
    }
    // Adds pointers to the rules in defaults, not copies. BuildList calls this before it adds any
    // file's rules, so a negated rule in an ignore file cannot bring back what a default rejects.
    for (int i = 0; i < defaults->Count(); ++i)
        to->Put(defaults->Get(i));
}

IgnoreFileEntry *Ignore::Load(const StrPtr &file, const StrPtr &dir)
{
    // A known path is not read again, whether its file had rules or was missing. A change on disk
    // is therefore not seen during the life of this object.
    if (IgnoreFileEntry *known = table->Find(file))
        return known;
    IgnoreFileEntry key;
    key.path = file;
    Error e;
    IgnoreFileEntry *entry = static_cast<IgnoreFileEntry *>(table->Put(&key, &e, VVarTree::VT_ADD));
    if (!entry)
        return nullptr;
    // The entry stays in the table even when the file cannot be read; its empty rules record that
    // there is nothing to find.
    entry->rules = new IgnoreArray;
    ReadIgnoreFile(file, dir, entry->rules);
    return entry;
}

void Ignore::BuildList(const StrPtr &path, const StrPtr &setting, const StrPtr *config)
{
    const bool trace = DebugOn(DT_MAP, 5);

    // The defaults depend on the configuration file name.
    const StrPtr givenConfig = config ? *config : StrPtr();
    if (givenConfig != configName) {
        // The list points into defaults, so both are dropped together. With list null, none of the
        // shortcuts below applies and the list is built anew.
        delete list;
        list = nullptr;
        delete defaults;
        defaults = nullptr;
        configName.Set(givenConfig);
    }

    if (setting == "unset") {
        if (list)
            list->Clear();
        else
            list = new IgnorePtrArray;
        AddDefaults(list);
        // This list belongs to no directory and to the empty setting: the next
        // test under another setting builds afresh.
        lastDir.Clear();
        foundDir.Clear();
        settingText.Clear();
        names->Clear();
        perDirCount = 0;
        return;
    }

    PathNT dir;
    dir.Set(path);
    // The search starts in the directory that holds the path. An ignore file inside a tested
    // directory has no say about the directory itself.
    dir.ToParent();

    // The shortcuts hold only while the setting is the one the list was built for.
    const bool sameSetting = setting == settingText;

    if (list && sameSetting && lastDir.Length()) {
        if (SameDir(lastDir, dir)) {
            if (trace)
                DebugLog::Printf("Ignore optimization - same directory: %s\n", dir.Text());
            return;
        }
        // Above the last directory but not above the deepest ignore file in the
        // list: no directory between them held one.
        if (IsUnderDir(lastDir, dir) && foundDir.Length() && IsUnderDir(dir, foundDir)) {
            if (trace)
                DebugLog::Printf("Ignore optimization - higher directory, higher than last found ignorefile: %s vs %s\n",
                                 dir.Text(), foundDir.Text());
            lastDir.Set(dir);
            return;
        }
    }

    const bool changed = ParseIgnoreSetting(setting);
    const bool hadList = list != nullptr;
    lastDir.Set(dir);

    // Another directory: the list still holds when no directory between this one
    // and the deepest ignore file in the list has an ignore file. Candidates
    // not seen before are looked for on disk once and remembered as missing.
    if (list && !changed && perDirCount) {
        PathNT walk;
        walk.Set(dir);
        PathNT candidate;
        bool rebuild = false;
        for (;;) {
            if (foundDir.Length()) {
                // Outside the tree of the deepest ignore file, other files may apply. Inside it,
                // the walk climbs until it meets foundDir: from c:\a\b\c with foundDir c:\a it
                // looks in c:\a\b\c and c:\a\b. With foundDir empty it goes on to the top.
                if (!IsUnderDir(walk, foundDir)) {
                    rebuild = true;
                    break;
                }
                if (SameDir(walk, foundDir))
                    break;
            }
            for (int i = 0; i < names->Count() && !rebuild; ++i) {
                const StrBuf *name = names->Get(i);
                // Full paths do not depend on the directory, so their rules are in the list
                // already.
                if (Holds(*name, '\\'))
                    continue;
                candidate.SetFromRoot(walk, *name);
                if (IgnoreFileEntry *entry = table->Find(candidate)) {
                    rebuild = entry->HasRules();
                } else if (FileSys::PathExists(candidate.Text())) {
                    rebuild = true;
                } else {
                    // An entry without rules marks the file as missing, which spares the disk test
                    // the next time.
                    IgnoreFileEntry key;
                    key.path = candidate;
                    Error e;
                    table->Put(&key, &e, VVarTree::VT_ADD);
                }
            }
            if (rebuild || !walk.ToParent())
                break;
        }
        if (!rebuild) {
            if (trace)
                DebugLog::Printf("Ignore optimization - lower directory, no additional ignorefiles: %s\n",
                                 dir.Text());
            return;
        }
    }

    // Full build: the defaults, then each name in setting order; for a name
    // looked for in every directory, the deepest directory's file first.
    IgnorePtrArray *built = new IgnorePtrArray;
    AddDefaults(built);
    int files = 0;
    bool foundPerDir = false;
    StrBuf foundHere;
    PathNT candidate;
    for (int i = 0; i < names->Count(); ++i) {
        const StrBuf *name = names->Get(i);
        if (Holds(*name, '\\')) {
            // The empty directory leaves the patterns without a prefix, so rules from such a file
            // are not bound to the place where the file lies.
            IgnoreFileEntry *entry = Load(*name, StrPtr());
            if (entry && entry->HasRules()) {
                for (int r = 0; r < entry->rules->Count(); ++r)
                    built->Put(entry->rules->Get(r));
                ++files;
            }
            continue;
        }
        PathNT walk;
        walk.Set(dir);
        for (;;) {
            candidate.SetFromRoot(walk, *name);
            IgnoreFileEntry *entry = Load(candidate, walk);
            if (entry && entry->HasRules()) {
                for (int r = 0; r < entry->rules->Count(); ++r)
                    built->Put(entry->rules->Get(r));
                ++files;
                foundPerDir = true;
                // All walked directories are ancestors of one another, so the longest path is the
                // deepest. foundHere becomes foundDir, on which the shortcuts rest.
                if (foundHere.Length() < walk.Length())
                    foundHere.Set(walk);
            }
            if (!walk.ToParent())
                break;
        }
    }

    // Otherwise the old list stays, along with its foundDir. It still answers correctly in a tree
    // without ignore files, because patterns from a per-directory file begin with that file's own
    // directory and match nothing elsewhere.
    if (foundPerDir || !hadList || changed) {
        delete list;
        list = built;
        foundDir.Set(foundHere);
        if (trace)
            DebugLog::Printf("Ignore %sbuilt - %d new files, %d lines: %s\n", hadList ? "re" : "", files,
                             list->Count(), dir.Text());
    } else {
        // Frees only the array of pointers; the rules stay with the table and defaults.
        delete built;
        if (trace)
            DebugLog::Printf("Ignore not rebuilt - no new files found: %s\n", dir.Text());
    }

    if (DebugOn(DT_MAP, 4))
        DumpList();
}

void Ignore::DumpList() const
{
    DebugLog::Printf("\n\tIgnore list:\n\n");
    for (int i = 0; i < list->Count(); ++i) {
        const IgnoreRule *rule = list->Get(i);
        DebugLog::Printf("\t%s%s\n", rule->negate ? "!" : "", rule->Text().Text());
    }
    DebugLog::Printf("\n");
}

bool Ignore::Match(const StrPtr &pathIn, bool directory, StrBuf *why)
{
    const bool trace = DebugOn(DT_MAP, 3);
    const char *kind = directory ? "dir" : "file";
    if (why)
        why->Clear();

    StrBuf path(pathIn);
    // The rules were stored with '/', so the path must use it too.
    Replace(path, '\\', '/');
    // A directory is kept when a negated rule could keep something inside it.
    std::unique_ptr<MapTable> inside;
    if (directory) {
        // With the separator, the directory c:/w/build fits a pattern such as "c:/w/build/...",
        // which is made for what lies below it.
        if (!path.EndsWith("/", 1))
            path << "/";
        StrBuf contents;
        contents << path << "...";
        inside = std::make_unique<MapTable>();
        inside->Insert(contents, StrPtr(), MT_INCLUDE);
    }

    // Hold the markers passed last, which describe the rules that follow them.
    StrPtr file, line;
    bool haveFile = false, haveLine = false;
    MapParams params;
    for (int i = 0; list && i < list->Count(); ++i) {
        const IgnoreRule *rule = list->Get(i);
        const StrBuf &text = rule->Text();
        if (text.StartsWith(fileMarker, markerLength)) {
            file.Set(text.Text() + markerLength, text.Length() - markerLength);
            haveFile = true;
            continue;
        }
        if (text.StartsWith(lineMarker, markerLength)) {
            line.Set(text.Text() + markerLength, text.Length() - markerLength);
            haveLine = true;
            continue;
        }
        int pos = 0;
        bool matched = !rule->MatchHead(path, pos) && rule->Match(path, params);
        // A rule that keeps c:/a/b/x.txt does not match the directory c:/a/b/ itself, but it
        // overlaps "c:/a/b/...". The directory is then kept, unless a rule earlier in the list has
        // already decided.
        if (!matched && directory && rule->negate)
            matched = inside->JoinTest(MapTable::LHS, text) != 0;
        if (!matched)
            continue;

        if (trace)
            DebugLog::Printf("\n\t%s[%s]\n\tmatch[%s%s]%s\n\tignore[%s]\n\n", kind, StrBuf(pathIn).Text(),
                             rule->negate ? "+" : "-", text.Text(), rule->negate ? "KEEP" : "REJECT",
                             haveFile ? file.Text() : "");
        // The line marker's text already holds the number and the rule, so the result reads like
        // "c:\w\.ig:3:*.o". Without a match, why stays empty.
        if (why && haveFile && haveLine)
            *why << file << ":" << line;
        // The first match decides, and later rules are not looked at. A path that no rule matches
        // is not ignored.
        return !rule->negate;
    }

    if (trace)
        DebugLog::Printf("\n\t%s[%s]\n\tmatch[+NONE]KEEP\n\tignore[NONE]\n\n", kind, StrBuf(pathIn).Text());
    return false;
}
