// The process environment and the facts about the host and the user that the
// system's environment, version, user and computer-name calls report.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace plat {

class WinPath;

// Environment variables. The environment is bytes here; its wide view decodes
// them as UTF-8, each byte that does not start a valid sequence becoming
// U+FFFD (the system's own environment is UTF-16 and cannot hold such bytes).
// The narrow view is the wide one in the ANSI code page. Names match exactly
// first, then ASCII case-insensitively, as the system's names do.
//
// A variable that is set, even to the empty text, is present (true); an unset
// one gives false with the last error ERROR_ENVVAR_NOT_FOUND (203).
bool GetEnvironmentVariableW(std::u16string_view name, std::u16string &out);
bool GetEnvironmentVariableA(std::string_view name, std::string &out);
// Sets (value given) or removes (null) a variable of this process.
bool SetEnvironmentVariableW(std::u16string_view name, const std::u16string *value);

// The name of the user the process runs as (the effective user).
bool GetUserNameW(std::u16string &out);
bool GetUserNameA(std::string &out);

// The effective user's security identifier in its string form: the
// identifier space of Unix users, "S-1-22-1-" followed by the uid. The same
// user always gets the same text.
std::u16string GetUserSidString();

// The host's name; false with the last error set when it cannot be read.
bool GetComputerName(std::string &out);

// The version the system reports: 10.0, build 19045, no service pack, as a
// current system does to a program that declares it supports it.
struct OsVersion {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t build = 0;
    std::string servicePack;  // "" when none
};
bool GetOsVersion(OsVersion &out);

// The user's profile directory in Windows form ("C:\home\u"): $HOME when it is
// absolute, else the home directory of the user's account entry.
bool GetProfileDirectory(WinPath &out);

}  // namespace plat
