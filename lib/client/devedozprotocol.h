// The protocol of Vessix's devEdoz pipe, described once for both its ends:
// the pipe server that answers it and the programs that ask it something
// (vessix-attrib among them). It holds the
// pipe's name, the requests and their members, the members of a reply, the
// encoding of a request and the reading of a reply.
//
// A request is one JSON object without white space whose "devEdoz" member
// names the request; the reply is one JSON object, a line feed and a NUL,
// whose boolean "result" says whether the request succeeded and whose
// "error" gives the reason when it did not.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class DevEdozProtocol {
public:
    // The pipe every part of the program uses.
    static constexpr char kPipeName[] = "\\\\.\\pipe\\local\\Vessix";

    // The member that names the request.
    static constexpr char kCommand[] = "devEdoz";
    // The requests.
    static constexpr char kCheck[] = "check";
    static constexpr char kAdd[] = "add";
    static constexpr char kRevert[] = "revert";
    static constexpr char kAdded[] = "added";
    static constexpr char kCheckFile[] = "checkFile";
    static constexpr char kFree[] = "free";
    static constexpr char kChmod[] = "chmod";
    static constexpr char kMove[] = "move";
    static constexpr char kDelete[] = "delete";
    static constexpr char kUnregister[] = "unregister";
    static constexpr char kShutdown[] = "shutdown";
    static constexpr char kQuit[] = "quit";

    // Members of a request.
    static constexpr char kPath[] = "path";
    static constexpr char kPath2[] = "path2";
    static constexpr char kClientRoot[] = "clientRoot";
    static constexpr char kClient[] = "client";
    static constexpr char kFileSize[] = "fileSize";
    static constexpr char kServer[] = "server";

    // Members of a reply. A free's answer is the member named after the
    // request (kFree), a checkFile's likewise, a pass of a chmod, move or
    // delete too ("pass").
    static constexpr char kResult[] = "result";
    static constexpr char kError[] = "error";
    static constexpr char kPass[] = "pass";

    // The reason of a failure whose path lies in no workspace the server
    // serves.
    static constexpr char kNoWorkspace[] = "No matching provider found!";

    // What came of a free, the attribute command's unpin.
    enum class FreeAnswer {
        Freed,           // freed now, or it was already
        Empty,           // a file of no bytes: nothing to free
        InUse,           // a program has it open; it stays on disk
        NotInSync,       // changed since its sync: its bytes are kept
        NotUnpinned,     // its unpinned mark is gone
        NotPlaceholder,  // an ordinary file
    };
    // A free of a folder frees every unpinned placeholder below it (links are
    // not followed) and answers once for the folder: "free" is kFolder,
    // kFreedCount the number of files freed, and kNotFreed one line for each
    // file that was not, "<answer word> <path below the folder, '\'
    // separated>" (kFailed where the free failed otherwise).
    static constexpr char kFolder[] = "folder";
    static constexpr char kFreedCount[] = "freed";
    static constexpr char kNotFreed[] = "notFreed";
    static constexpr char kFailed[] = "failed";
    // The answer's word on the wire ("freed", "inUse", ...).
    static const char *FreeAnswerName(FreeAnswer answer);
    // The answer a word names; false for a word that names none.
    static bool FreeAnswerOf(std::string_view name, FreeAnswer &answer);

    // The members of a request besides the command, as name and text.
    using Members = std::vector<std::pair<std::string, std::string>>;
    // The request's compact JSON text, without line end: every value a
    // string, members in ascending byte order of their names (a later
    // member of a name given twice wins), text that is not UTF-8 with each
    // bad byte as U+FFFD, as the server reads it.
    static std::string EncodeRequest(std::string_view command, const Members &members = {});

    struct Reply {
        bool result = false;
        // The reason of a failure.
        std::string error;
        // Every member that is a string, a number or a boolean, by its text
        // ("true", "12"), the result and the error included.
        std::map<std::string, std::string> members;

        // The text of a member, or empty when the reply has none.
        std::string Member(const std::string &name) const;
        bool Has(const std::string &name) const { return members.count(name) != 0; }
    };
    // Reads one reply: the bytes up to the first NUL (or all of them), less
    // one trailing line feed. False, with the reason in why, when they are
    // not a reply: not JSON, not an object, without a boolean result, or a
    // failure without a text saying why.
    static bool ParseReply(std::string_view text, Reply &reply, std::string &why);
};
