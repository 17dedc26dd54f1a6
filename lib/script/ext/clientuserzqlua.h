// What a command run by a ZQ object gives back to its script, and the
// ClientUser that collects it.
//
// CommandResults holds the last command's output entries (Lua strings and
// tables, as registry references), its error and warning texts, a shared copy
// of every message it reported (Message values) and the performance-tracking
// lines of its text output.
//
// ClientUserZQLua is the ClientUser of every command of one ZQ object: it
// turns output into result entries (tagged records and forms into tables
// through the form catalogue), answers prompts and form requests from input
// the script queued beforehand, runs the client side of diff itself, declines
// interactive resolves, and hands parallel file transfers to
// ClientTransferZQLua, which runs them over one extra connection on the
// calling thread.
//
// Lua values are made only while a run is in progress, in the Lua state the
// run handed over; the object is used by that state's thread alone.
#pragma once

#include "lib/client/clientuser.h"
#include "lib/support/strbuf.h"
#include "net/keepalive.h"

#include <deque>
#include <memory>
#include <string>
#include <vector>

struct lua_State;

namespace ZQLua {

class SpecCatalog;
class ZQError;
class ZQLua;

class CommandResults {
public:
    CommandResults() = default;
    ~CommandResults();
    CommandResults(const CommandResults &) = delete;
    CommandResults &operator=(const CommandResults &) = delete;

    // An information message (or an empty Error) becomes an output entry, a
    // warning a warning text, anything worse an error text; every Error is
    // also kept as a message.
    void AddError(const Error &e, lua_State *L);
    // A Lua string of exactly these bytes becomes an output entry.
    void AddOutput(const char *data, int length, lua_State *L);
    // A value already in the registry (its reference, now owned here) becomes
    // an output entry; LUA_REFNIL adds nothing.
    void AddOutputRef(int ref, lua_State *L);
    void AddTrackingLine(const std::string &line) { tracking.push_back(line); }
    void ClearTracking() { tracking.clear(); }

    int ErrorCount() const { return static_cast<int>(errors.size()); }
    int WarningCount() const { return static_cast<int>(warnings.size()); }
    int OutputCount() const { return static_cast<int>(output.size()); }
    const std::vector<std::string> &Errors() const { return errors; }
    const std::vector<std::string> &Warnings() const { return warnings; }
    const std::vector<std::string> &TrackingLines() const { return tracking; }

    // Each pushes a new array (1..n) in stored order.
    void PushErrors(lua_State *L) const;
    void PushWarnings(lua_State *L) const;
    void PushMessages(lua_State *L) const;
    void PushOutput(lua_State *L) const;

    // Releases every output reference and empties everything.
    void Clear();

private:
    lua_State *refState = nullptr;  // the main thread the references belong to
    std::vector<int> output;
    std::vector<std::string> warnings;
    std::vector<std::string> errors;
    std::vector<std::shared_ptr<ZQError>> messages;
    std::vector<std::string> tracking;
};

// Runs the parallel transfer of a ZQ command on the calling thread, with the
// command's own ClientUser: one extra connection at a time, as many as the
// server asked for (its share of the files each).
class ClientTransferZQLua : public ClientTransfer {
public:
    // The most connections one transfer makes.
    static constexpr int MaxConnections = 100;

    int Transfer(ClientApi *client, ClientUser *ui, const char *command, StrArray &args, StrDict &protocolVars,
                 int threads, Error *e) override;

private:
    int TransferOnce(ClientApi *client, ClientUser *ui, const char *command, StrArray &args,
                     StrDict &protocolVars);
};

class ClientUserZQLua : public ClientUser, public KeepAlive {
public:
    ClientUserZQLua(SpecCatalog *catalog, ZQLua *owner);
    ~ClientUserZQLua() override;

    void InputData(StrBuf *data, Error *e) override;
    void HandleError(Error *err) override;
    void Message(Error *err) override;
    void OutputBinary(const char *data, int length) override;
    void OutputText(const char *data, int length) override;
    void OutputStat(StrDict *record) override;
    void Prompt(const StrPtr &message, StrBuf &answer, int noEcho, Error *e) override;
    using ClientUser::Prompt;
    void Diff(FileSys *left, FileSys *right, int page, const char *flags, Error *e) override;
    using ClientUser::Diff;
    int Resolve(ActionResolvePrompt *prompt, int preview, Error *e) override;
    int Resolve(ClientMerge *merge, Error *e) override;
    ClientProgress *CreateProgress(int type) override;
    using ClientUser::CreateProgress;
    int ProgressIndicator() override;
    void Finished() override;

    int IsAlive() override { return alive; }

    // Queues input for the next command's prompts and form requests: a string
    // is queued line by line, any other value as it is. L is the caller's
    // state, the value at index.
    void SetInput(lua_State *L, int index);
    // Empties the results; the connection counts as wanted from now on.
    void Reset();

    void SetCommand(const char *name) { command.Set(name); }
    void SetState(lua_State *L) { state = L; }
    void SetDebug(int level) { debug = level; }
    void SetTrack(bool on) { track = on; }
    CommandResults &Results() { return results; }
    size_t QueuedInput() const { return input.size(); }

private:
    void Trace(const char *text) const;
    // Drops every queued reference.
    void ClearInput();

    StrBuf command;
    SpecCatalog *catalog;
    CommandResults results;
    std::deque<int> input;  // registry references
    int debug = 0;
    int alive = 0;
    bool track = false;
    ZQLua *owner;
    lua_State *state = nullptr;
    lua_State *inputState = nullptr;  // the main thread the input references belong to
};

}  // namespace ZQLua
