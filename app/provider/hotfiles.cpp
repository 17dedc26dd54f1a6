// Hot-file rule validators and the agent identity.

#include "app/provider/hotfiles.h"

#include <cstdlib>
#include <cstring>

#include "app/provider/pathhelpers.h"
#include "lib/map/viewmap.h"
#include "lib/support/error.h"
#include "lib/support/msgs/msgcmd.h"
#include "lib/support/msgs/msgcmd2.h"
#include "lib/support/strbuf.h"
#include "lib/support/strutil.h"

namespace {

// GetAgentProgram joins these four constants with slashes, giving "Vessix/2026.1/RID64/3073909".
constexpr char kAgentProgramName[] = "Vessix";
constexpr char kAgentRelease[] = "2026.1";
constexpr char kAgentPlatform[] = "RID64";
constexpr char kAgentChange[] = "3073909";

// ValidateFileType compares the text before the '+' with each of these whole and by exact case, so
// "text" passes while "Text" and "tex" do not.
const char *const kBaseFileTypes[] = {
    "text",   "binary",  "symlink", "unicode",  "resource", "submodule", "apple",    "utf8",
    "utf16",  "ltext",   "ctext",   "ktext",    "ttext",    "xtext",     "cxtext",   "xltext",
    "kxtext", "ubinary", "tbinary", "uxbinary", "xbinary",  "xunicode",  "uresource", "tempobj",
    "xtempobj", "ctempobj", "xutf8", "xutf16",  "auto",
};

// Case matters here: 'S' takes a version count and 'X' is a storage letter, while 'x' is neither.
// A storage letter must stand in both strings, because the check against this one comes first and
// ends the validation.
constexpr char kModifierLetters[] = "CDFTXkolSmwx";
constexpr char kStorageModifiers[] = "CDFTX";

// Accepts 1 to 10 and the powers of two from 16 to 512, so 11, 100 and 1024 are refused.
bool AllowedVersionCount(int count)
{
    return (count >= 1 && count <= 10) || count == 16 || count == 32 || count == 64 || count == 128 ||
           count == 256 || count == 512;
}

StrPtr HotfileText(const std::string &text) { return StrPtr(text.data(), static_cast<int>(text.size())); }

}  // namespace

// Runs from the cheapest check to the strictest and stops at the first that fails, leaving its
// message in e. The caller must pass e without an error in it, because an older one would make the
// Test calls below refuse a good path.
bool ValidateHotfilePath(const std::u16string &widePath, const std::u16string &clientName, Error *e)
{
    std::u16string rest = widePath;
    // One marker is removed at most: "-//depot/a" goes on as "//depot/a", while "--//depot/a"
    // keeps a '-' and fails the "//" test.
    if (!rest.empty() && (rest[0] == u'-' || rest[0] == u'+' || rest[0] == u'&'))
        rest.erase(0, 1);
    const std::string path = WideToUtf8(rest);
    if (rest.size() < 2 || rest.compare(0, 2, u"//") != 0 || clientName.empty()) {
        e->Set(MsgCmd::NotLocalDepotSyntax) << path.c_str();
        return false;
    }
    // The size test above guarantees at least two characters, so a start position of 2 is in range
    // even for a bare "//".
    if (rest.compare(2, clientName.size(), clientName) == 0) {
        e->Set(MsgCmd::NotLocalDepotSyntax) << path.c_str();
        return false;
    }
    ViewMap::ValidatePath(HotfileText(path), e);
    if (e->Test())
        return false;
    StrUtil::CheckIdentifier(HotfileText(path), StrUtil::ID_DASH_AND_NUMERIC_OK | StrUtil::ID_WILDCARDS_OK |
                                                    StrUtil::ID_SLASH_OK,
                             e);
    return !e->Test();
}

// Reports through e alone and returns nothing. In "text+S16w", "text" is the base, 'S' takes the
// count 16 and 'w' is checked as the next letter.
void ValidateFileType(const std::string &type, Error *e)
{
    const size_t plus = type.find('+');
    // Without a '+', plus is npos and substr returns the whole text. A '+' with nothing after it
    // leaves no letters to check and passes.
    const std::string base = type.substr(0, plus);
    bool known = false;
    for (const char *candidate : kBaseFileTypes)
        known = known || base == candidate;
    if (!known) {
        e->Set(MsgCmd::InvalidFileType) << type.c_str();
        return;
    }
    const bool symlink = base == "symlink";
    const bool resource = base == "resource" || base == "uresource";
    if (plus == std::string::npos)
        return;
    const std::string modifiers = type.substr(plus + 1);
    bool storageSeen = false;
    for (size_t i = 0; i < modifiers.size(); ++i) {
        const char letter = modifiers[i];
        // strchr also finds the terminating zero of its string, so a zero character inside the
        // type has to be refused separately.
        if (letter == '\0' || !std::strchr(kModifierLetters, letter)) {
            e->Set(MsgCmd::InvalidTypeModifier) << type.c_str();
            return;
        }
        if (std::strchr(kStorageModifiers, letter)) {
            // The second storage letter fails even when it repeats the first: both "text+CF" and
            // "text+CC" are refused.
            if (storageSeen) {
                e->Set(MsgCmd::OneStorageModifier) << type.c_str();
                return;
            }
            storageSeen = true;
        }
        if (letter == 'S') {
            // atoi stops at the first non-digit, so "S16w" gives 16 and the loop below moves i
            // past the digits. "Sw" gives 0 and passes, but in "S0" the '0' is next read as a
            // letter and refused.
            const int count = std::atoi(modifiers.c_str() + i + 1);
            if (count != 0 && !AllowedVersionCount(count)) {
                e->Set(MsgCmd::BadVersionCount) << count;
                return;
            }
            // A count of 0 (or none) is not skipped: what follows is read as
            // further modifier letters.
            if (count != 0)
                while (i + 1 < modifiers.size() && modifiers[i + 1] >= '0' && modifiers[i + 1] <= '9')
                    ++i;
        } else if (letter == 'x' && symlink) {
            e->Set(MsgCmd::DisallowedModifier) << "executable symlinks" << type.c_str();
        } else if (letter == 'x' && resource) {
            e->Set(MsgCmd::DisallowedModifier) << "executable resource forks" << type.c_str();
        }
    }
}

bool ValidateHotfilePattern(const std::u16string &wideType, const std::u16string &wideSizeBound, Error *e)
{
    // Returns false with no error set, so callers must look at the result and not only at e.
    if (wideType.empty())
        return false;
    const std::string type = WideToUtf8(wideType);
    std::string sizeBound = WideToUtf8(wideSizeBound);
    ValidateFileType(type, e);
    if (e->Test()) {
        // The failed reading as a type is not final, since the text may be a size bound. Without
        // this Clear a valid bound would return true with an error still in e.
        e->Clear();
        if (!wideSizeBound.empty()) {
            e->Set(MsgCmd2::InvalidHotfilePattern) << type.c_str();
            return false;
        }
        // For a rule of ">10M" with no separate bound, the type check fails, ">10M" becomes the
        // bound, strtoll reads 10 and the closing 'M' is an accepted unit.
        sizeBound = type;
    } else if (wideSizeBound.empty()) {
        return true;
    }
    bool valid = false;
    if (!sizeBound.empty() && (sizeBound[0] == '<' || sizeBound[0] == '>')) {
        char *end = nullptr;
        // Base 0 lets the prefix choose the base: "<0x10" is 16 and "<010" is 8. A bound without
        // digits, such as "<", gives 0 and is refused below.
        const long long number = std::strtoll(sizeBound.c_str() + 1, &end, 0);
        if (number > 0)
            valid = *end == '\0' || std::strchr("GKMTgkmt", sizeBound.back()) != nullptr;
    }
    if (!valid) {
        e->Set(MsgCmd2::InvalidHotfilePattern) << sizeBound.c_str();
        return false;
    }
    return true;
}

std::string GetAgentProgram()
{
    return std::string(kAgentProgramName) + "/" + kAgentRelease + "/" + kAgentPlatform + "/" + kAgentChange;
}
