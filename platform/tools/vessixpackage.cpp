// vessix-package: the command-line front end of the per-user package store,
// for developers and scripts (the run script installs the freshly built
// program with it and starts it from the store).
//
//   vessix-package list
//   vessix-package install [--replace] [--bundle] --name NAME --publisher TEXT
//                  --version A.B.C.D --exe RELATIVE-PATH [--family NAME]
//                  [--full-name NAME] SOURCE-DIR
//   vessix-package remove FULL-NAME
//   vessix-package activate FULL-NAME [ARGUMENT...]
//   vessix-package identity PID
//
// install copies SOURCE-DIR into the store and prints the full name; activate
// prints the process id of the started program. Exit code 0 on success, 1 on
// failure (the reason on standard error), 2 for a usage error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/package.h"
#include "platform/text.h"

namespace {

// Maps one subcommand to one call into the package store. main picks the branch by command name
// and, except for install, by argument count; PackageToolInstall parses its own options. Results
// go to standard output, while usage and errors go to standard error, so a script can capture the
// output alone. Failures of list, install, activate and identity pass through PackageToolFailure,
// which reads the platform's last error and so has to run directly after the failed call. remove
// is asynchronous and reports from its own result object.
int PackageToolUsage()
{
    std::fputs("usage: vessix-package list | install [--replace] [--bundle] --name NAME --publisher TEXT "
               "--version A.B.C.D --exe PATH [--family NAME] [--full-name NAME] SOURCE-DIR | remove FULL-NAME | "
               "activate FULL-NAME [ARG...] | identity PID\n",
               stderr);
    return 2;
}

int PackageToolFailure(const char *what)
{
    std::string text;
    // Taken first, so that nothing done while formatting the message can replace the code being
    // reported.
    const uint32_t code = plat::GetLastError();
    plat::FormatSystemMessage(code, true, text);
    std::fprintf(stderr, "vessix-package: %s failed: %s(%u)\n", what, text.c_str(), code);
    return 1;
}

std::string PackageToolVersion(const plat::PackageVersion &v)
{
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.build) + "." +
           std::to_string(v.revision);
}

// Options and the source folder may come in any order, and a repeated option overwrites its
// earlier value. Text for the store is converted to UTF-16, but the executable path stays as it
// was given.
int PackageToolInstall(const std::vector<std::string> &args)
{
    plat::Package package;
    bool replace = false;
    std::string source;
    // Records that a version was parsed, so the check after the loop need not read a meaning into
    // the version's numbers.
    bool haveVersion = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        // Takes the following argument as the option's value and moves i past it. With nothing
        // left it returns false, the && fails, and the option drops through the remaining branches
        // to the usage error: for args {"--name"}, i + 1 is 1 and the size is 1. The value may
        // itself begin with a dash.
        auto value = [&](std::string &out) {
            if (i + 1 >= args.size())
                return false;
            out = args[++i];
            return true;
        };
        std::string text;
        if (a == "--replace") {
            replace = true;
        } else if (a == "--bundle") {
            package.isBundle = true;
        } else if (a == "--name" && value(text)) {
            package.name = plat::Utf8ToUtf16Lenient(text);
        } else if (a == "--publisher" && value(text)) {
            package.publisher = plat::Utf8ToUtf16Lenient(text);
        } else if (a == "--version" && value(text)) {
            haveVersion = plat::ParsePackageVersion(text, package.version);
            if (!haveVersion)
                return PackageToolUsage();
        } else if (a == "--exe" && value(text)) {
            package.executable = text;
        } else if (a == "--family" && value(text)) {
            package.familyName = plat::Utf8ToUtf16Lenient(text);
        } else if (a == "--full-name" && value(text)) {
            package.fullName = plat::Utf8ToUtf16Lenient(text);
        } else if (!a.empty() && a[0] != '-' && source.empty()) {
            // Only one source is accepted: with source already set, a second plain argument falls
            // to the usage error, as does an empty one.
            source = a;
        } else {
            return PackageToolUsage();
        }
    }
    if (package.name.empty() || !haveVersion || package.executable.empty() || source.empty())
        return PackageToolUsage();
    // Derived only after the loop, when name, version and publisher are final whatever their
    // order. A name given with --full-name is kept.
    if (package.fullName.empty())
        package.fullName = plat::MakePackageFullName(package.name, package.version, package.publisher);
    if (!plat::InstallPackage(package, source, replace))
        return PackageToolFailure("install");
    std::printf("%s\n", plat::Utf16ToUtf8Lenient(package.fullName).c_str());
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return PackageToolUsage();
    const std::string command = argv[1];
    // Empty when only the command was given, since argv + 2 then equals argv + argc.
    std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "list" && args.empty()) {
        std::vector<plat::Package> packages;
        // Both types are requested so that packages installed with --bundle are listed beside the
        // plain ones.
        if (!plat::FindPackagesForUser(plat::PACKAGE_TYPES_MAIN | plat::PACKAGE_TYPES_BUNDLE, packages))
            return PackageToolFailure("list");
        for (const plat::Package &p : packages) {
            // Six columns separated by tabs: full name, family, version, publisher, kind and
            // program path. The executable is stored relative to the install folder, so the two
            // are joined here.
            std::printf("%s\t%s\t%s\t%s\t%s\t%s\n", plat::Utf16ToUtf8Lenient(p.fullName).c_str(),
                        plat::Utf16ToUtf8Lenient(p.familyName).c_str(), PackageToolVersion(p.version).c_str(),
                        plat::Utf16ToUtf8Lenient(p.publisher).c_str(), p.isBundle ? "bundle" : "main",
                        (p.installDir + "/" + p.executable).c_str());
        }
        return 0;
    }
    if (command == "install")
        return PackageToolInstall(args);
    if (command == "remove" && args.size() == 1) {
        auto removal = plat::RemovePackageAsync(plat::Utf8ToUtf16Lenient(args[0]));
        // Polls every 20 ms (20 * 1000 * 1000 ns) with no time limit. The result is read only
        // after the status has left Started.
        while (removal->Status() == plat::AsyncStatus::Started) {
            struct timespec pause = {0, 20 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
        const plat::DeploymentResult result = removal->Result();
        // Both are checked because a completed operation can still carry a failure code. Such
        // codes have the top bit set and are negative as signed numbers: 0x80070005 is
        // -2147024891.
        if (removal->Status() != plat::AsyncStatus::Completed || result.extendedErrorCode < 0) {
            std::fprintf(stderr, "vessix-package: remove failed: %s (0x%08X)\n",
                         plat::Utf16ToUtf8Lenient(result.errorText).c_str(),
                         static_cast<uint32_t>(result.extendedErrorCode));
            return 1;
        }
        return 0;
    }
    if (command == "activate" && !args.empty()) {
        int pid = 0;
        // Everything after the full name goes to the program unchanged, dashes included; the
        // vector is empty when there is nothing more.
        const std::vector<std::string> rest(args.begin() + 1, args.end());
        if (!plat::ActivatePackage(plat::Utf8ToUtf16Lenient(args[0]), rest, &pid))
            return PackageToolFailure("activate");
        std::printf("%d\n", pid);
        return 0;
    }
    if (command == "identity" && args.size() == 1) {
        std::u16string family;
        if (!plat::GetPackageFamilyNameOfProcess(std::atoi(args[0].c_str()), family))
            return PackageToolFailure("identity");
        std::printf("%s\n", plat::Utf16ToUtf8Lenient(family).c_str());
        return 0;
    }
    // Reached by unknown commands and by known ones with the wrong number of arguments, such as
    // "list x" or "remove" with two names.
    return PackageToolUsage();
}
