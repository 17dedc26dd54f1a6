/*
 * Collects what a command sends back and answers what it asks, for a script that reads the results
 * afterwards. Output callbacks turn text, records and diffs into Lua values held as registry
 * references in CommandResults, while errors and warnings are kept as C++ strings. Input is queued
 * by SetInput before the run, taken from the front by InputData, and dropped in Finished. The run
 * has to call SetState first, since output that arrives without a Lua state is discarded, and
 * Reset to clear old results and mark the connection as wanted. Parallel transfers run on child
 * connections that report to the same ClientUser, so their output lands in the same results.
 */
#include "lib/script/ext/clientuserzqlua.h"

#include "lib/client/clientapi.h"
#include "lib/diff/diffflags.h"
#include "lib/diff/filediff.h"
#include "lib/script/ext/speccatalog.h"
#include "lib/script/ext/zqlua.h"
#include "lib/script/luabind.h"
#include "lib/script/luaerror.h"
#include "lib/support/error.h"
#include "lib/support/msgs/msgclient.h"
#include "lib/support/msgs/msgscript.h"
#include "lib/support/spec.h"
#include "lib/support/specdata.h"
#include "lib/support/strdict.h"
#include "lib/support/vararray.h"
#include "lib/sys/filesys.h"

#include <lua.hpp>

#include <cstdio>
#include <cstring>

namespace ZQLua {

namespace {

// Set when a command asks for input and the queue has nothing usable. E_FAILED ranks above a
// warning, so the command sees a real error and not an empty answer.
const ErrorId NoUserInput = {ErrorId::MakeCode(E_FAILED, 0, 0, 0, 0), "No user-input supplied."};

// Runs make(L), which pushes one value, in protected mode, so that a Lua
// memory error while values are made cannot jump over the client library's
// frames; make must not throw. The value is left in the registry: its
// reference, LUA_REFNIL for nil, or LUA_NOREF with the Lua message in failure.
template <class F>
int ZQUserMakeRef(lua_State *L, F &make, std::string &failure)
{
    struct Call {
        F *make;
        int ref;
    } call{&make, LUA_NOREF};
    // A lambda used as a Lua C function cannot capture, so make and the resulting reference travel
    // through the pointer to call.
    int status = luab::Protected(
        L,
        [](lua_State *S) -> int {
            Call *c = static_cast<Call *>(lua_touserdata(S, 1));
            // The pointer has been read, so the stack can be emptied and make starts from a clean
            // one.
            lua_settop(S, 0);
            (*c->make)(S);
            // luaL_ref pops the value and returns LUA_REFNIL for nil, which callers must tell
            // apart from the LUA_NOREF of a failure.
            c->ref = luaL_ref(S, LUA_REGISTRYINDEX);
            return 0;
        },
        &call);
    if (status == LUA_OK)
        return call.ref;
    // An error value need not be a string; the status name stands in when it is not. The text is
    // copied before the pop, after which Lua may collect the string.
    failure = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : luab::StatusName(status);
    lua_pop(L, 1);
    return LUA_NOREF;
}

// References are released long after they were made, when the coroutine that ran the command may
// be gone. The main thread lives as long as the Lua state, so it is the one to remember.
lua_State *ZQUserMainThread(lua_State *L)
{
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_MAINTHREAD);
    lua_State *main = lua_tothread(L, -1);
    lua_pop(L, 1);
    return main;
}

// A failure to make a Lua value becomes an error of the command.
void ZQUserValueFailed(CommandResults &results, const char *what, const std::string &failure, lua_State *L)
{
    Error e;
    // For example, what "OutputStat" and failure "not enough memory" give
    // "ClientUserZQLua::OutputStat: not enough memory".
    std::string label = std::string("ClientUserZQLua::") + what + ": " + failure;
    e.Set(MsgScript::ScriptRuntimeError) << "Lua" << label.c_str();
    results.AddError(e, L);
}

}  // namespace

// --- CommandResults ------------------------------------------------------------

CommandResults::~CommandResults()
{
    // Releases registry references, so the Lua state must still be open when results that hold
    // output are destroyed.
    Clear();
}

// The formatted text goes to one of three lists by severity, and the Error itself to messages.
// With a null L an information message adds no output entry but is still kept as a message.
void CommandResults::AddError(const Error &e, lua_State *L)
{
    StrBuf text;
    e.Fmt(&text, 0);
    int severity = e.GetSeverity();
    if (severity < E_WARN)
        AddOutput(text.Text(), text.Length(), L);
    else if (severity == E_WARN)
        warnings.emplace_back(text.Text(), text.Length());
    else
        errors.emplace_back(text.Text(), text.Length());
    messages.push_back(std::make_shared<ZQError>(e));
}

void CommandResults::AddOutput(const char *data, int length, lua_State *L)
{
    if (!L)
        return;
    // The length must not be negative, as the cast would turn it into a huge size. The lambda
    // makes only Lua calls, so it meets the rule that make must not throw.
    auto make = [data, length](lua_State *S) { lua_pushlstring(S, data, static_cast<size_t>(length)); };
    std::string failure;
    int ref = ZQUserMakeRef(L, make, failure);
    if (ref == LUA_NOREF)
        ZQUserValueFailed(*this, "OutputText", failure, L);
    else
        AddOutputRef(ref, L);
}

// Takes over the reference, which Clear later releases. The caller must not release it too.
void CommandResults::AddOutputRef(int ref, lua_State *L)
{
    if (ref == LUA_REFNIL || ref == LUA_NOREF)
        return;
    // Set with the first reference and kept through Clear, so one object must serve a single Lua
    // state.
    if (!refState)
        refState = ZQUserMainThread(L);
    output.push_back(ref);
}

namespace {

void ZQResultsPushTexts(lua_State *L, const std::vector<std::string> &texts)
{
    lua_createtable(L, static_cast<int>(texts.size()), 0);
    for (size_t i = 0; i < texts.size(); ++i) {
        // The explicit size keeps NUL bytes inside a text. The text with index 0 is stored at 1,
        // as Lua arrays start there.
        lua_pushlstring(L, texts[i].data(), texts[i].size());
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
}

}  // namespace

void CommandResults::PushErrors(lua_State *L) const
{
    ZQResultsPushTexts(L, errors);
}

void CommandResults::PushWarnings(lua_State *L) const
{
    ZQResultsPushTexts(L, warnings);
}

void CommandResults::PushMessages(lua_State *L) const
{
    lua_createtable(L, static_cast<int>(messages.size()), 0);
    for (size_t i = 0; i < messages.size(); ++i) {
        // The array is new on each call, but its entries are made from the shared messages stored
        // here.
        PushMessage(L, messages[i]);
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
}

void CommandResults::PushOutput(lua_State *L) const
{
    lua_createtable(L, static_cast<int>(output.size()), 0);
    for (size_t i = 0; i < output.size(); ++i) {
        // Pushes the stored value itself: two calls give two arrays, yet a table entry is the same
        // table in both.
        lua_rawgeti(L, LUA_REGISTRYINDEX, output[i]);
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
}

void CommandResults::Clear()
{
    // References go back to the registry before the list is emptied; otherwise their values could
    // never be collected. Emptying the list then prevents a second release, which could free a
    // number already given to another value.
    if (refState) {
        for (int ref : output)
            luaL_unref(refState, LUA_REGISTRYINDEX, ref);
    }
    output.clear();
    warnings.clear();
    errors.clear();
    messages.clear();
    tracking.clear();
}

// --- ClientTransferZQLua ----------------------------------------------------------

int ClientTransferZQLua::Transfer(ClientApi *client, ClientUser *ui, const char *command, StrArray &args,
                                  StrDict &protocolVars, int threads, Error *)
{
    // The server splits the files among the connections it was told of; they
    // run here one after another, each a fresh connection, on this thread.
    if (threads < 1)
        threads = 1;
    // A request for 0 runs one connection and a request for 250 runs 100.
    if (threads > MaxConnections)
        threads = MaxConnections;
    int result = 0;
    // A failed connection does not stop the following ones. Results of 0, 2 and 1 add up to 3, and
    // 0 means that no connection had errors.
    for (int i = 0; i < threads; ++i)
        result += TransferOnce(client, ui, command, args, protocolVars);
    return result;
}

int ClientTransferZQLua::TransferOnce(ClientApi *client, ClientUser *ui, const char *command, StrArray &args,
                                      StrDict &protocolVars)
{
    ClientApi child;
    StrPtr var, val;
    // The temporary StrBuf copies give terminated strings that live until SetProtocol returns.
    for (int i = 0; protocolVars.GetVar(i, var, val); ++i)
        child.SetProtocol(StrBuf(var).Text(), StrBuf(val).Text());
    child.SetProtocol("api", "99999");
    child.SetProtocol("enableStreams");
    child.SetProtocol("enableGraph");
    child.SetProtocol("expandAndmaps");
    child.SetPort(client->GetPort());
    child.SetUser(client->GetUser());
    child.SetClient(client->GetClient());
    if (client->GetPassword().Length())
        child.SetPassword(client->GetPassword());
    child.SetProtocolNameValue("tag");
    child.SetProg(client->GetProg());

    Error e;
    child.Init(&e);
    child.SetVersion(client->GetVersion());
    // Lets the child ask the same object as the parent command whether to go on. A ClientUser that
    // is not a KeepAlive leaves the child without one.
    if (auto *alive = dynamic_cast<KeepAlive *>(ui))
        child.SetKeepAlive(alive);

    int result = 0;
    if (!e.Test()) {
        // The pointers borrow the texts in args, so args must not change until Run has finished.
        std::vector<const char *> argv;
        for (int i = 0; i < args.Count(); ++i)
            argv.push_back(args.Get(i)->Text());
        child.SetArgv(static_cast<int>(argv.size()), argv.data());
        child.Run(command, ui);
        child.Final(&e);
        // The count is read after Final, and only when closing went well; otherwise the block
        // below sets the result.
        if (!e.Test())
            result = child.GetErrors();
    }
    // Errors from Init and from Final both end here. They are reported through the command's
    // ClientUser and count as one error.
    if (e.Test()) {
        ui->HandleError(&e);
        result = 1;
    }
    return result;
}

// --- ClientUserZQLua ---------------------------------------------------------------

ClientUserZQLua::ClientUserZQLua(SpecCatalog *catalog, ZQLua *owner)
    : ClientUser(0, -1), catalog(catalog), owner(owner)
{
    // The base class is handed the object; this class keeps no pointer to it and does not delete
    // it.
    SetTransfer(new ClientTransferZQLua);
}

ClientUserZQLua::~ClientUserZQLua()
{
    // Input still queued holds registry references, so this too needs an open Lua state. The
    // results release theirs in their own destructor.
    ClearInput();
}

void ClientUserZQLua::Trace(const char *text) const
{
    // Tracing starts at debug level 2; level 1 prints nothing here.
    if (debug > 1)
        std::fputs(text, stderr);
}

void ClientUserZQLua::ClearInput()
{
    if (inputState) {
        for (int ref : input)
            luaL_unref(inputState, LUA_REGISTRYINDEX, ref);
    }
    input.clear();
}

// The alive flag starts at 0, so IsAlive denies the connection until the first call. Queued input
// is untouched, which allows SetInput to come before Reset.
void ClientUserZQLua::Reset()
{
    results.Clear();
    alive = 1;
}

void ClientUserZQLua::SetInput(lua_State *L, int index)
{
    Trace("[ZQ] SetInput()\n");
    index = lua_absindex(L, index);
    if (!inputState)
        inputState = ZQUserMainThread(L);
    if (lua_type(L, index) != LUA_TSTRING) {
        // luaL_ref pops what it stores, so a copy is pushed and the caller's stack stays as it
        // was.
        lua_pushvalue(L, index);
        input.push_back(luaL_ref(L, LUA_REGISTRYINDEX));
        return;
    }
    size_t length = 0;
    const char *text = lua_tolstring(L, index, &length);
    size_t start = 0;
    // Splits at line feeds without keeping them. "a\n\nb\n" queues "a", "" and "b": the last line
    // feed leaves start equal to the length, so no empty entry follows. An empty string queues
    // nothing.
    while (start < length) {
        const void *lf = std::memchr(text + start, '\n', length - start);
        size_t end = lf ? static_cast<size_t>(static_cast<const char *>(lf) - text) : length;
        lua_pushlstring(L, text + start, end - start);
        input.push_back(luaL_ref(L, LUA_REGISTRYINDEX));
        start = end + 1;
    }
}

// Takes one usable entry per call. A string is the answer as it stands, a table is written out as
// a form, and an entry of another type is dropped and the next one tried: with nil and "yes"
// queued, the answer is "yes".
void ClientUserZQLua::InputData(StrBuf *data, Error *e)
{
    Trace("[ZQ] InputData(). Using supplied input\n");
    data->Clear();
    lua_State *L = state ? state : inputState;
    while (!input.empty() && L) {
        int ref = input.front();
        input.pop_front();
        int top = lua_gettop(L);
        int type = lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
        // The entry is given up before it is used, so it is consumed even if the conversion fails.
        // The copy on the stack keeps the value alive meanwhile.
        luaL_unref(L, LUA_REGISTRYINDEX, ref);
        if (type == LUA_TTABLE) {
            // A form request carries the form's specdef: it replaces what the
            // catalogue holds for this command.
            if (StrDict *vars = MessageVars()) {
                if (StrPtr *specdef = vars->GetVar("specdef"))
                    catalog->Add(command.Text(), std::string(specdef->Text(), specdef->ULength()));
            }
            // The table sits at top + 1, just above what was on the stack before. TableToForm
            // reports its problems in e, and no further entry is tried.
            catalog->TableToForm(command.Text(), top + 1, *data, e, L);
            lua_settop(L, top);
            return;
        }
        if (type == LUA_TSTRING) {
            size_t length = 0;
            const char *text = lua_tolstring(L, -1, &length);
            data->Set(text, static_cast<int>(length));
            lua_settop(L, top);
            return;
        }
        lua_settop(L, top);
    }
    e->Set(NoUserInput);
}

void ClientUserZQLua::HandleError(Error *err)
{
    // The error is recorded first, so it is among the results before the owner hears that the
    // connection is lost. The owner may be null.
    results.AddError(*err, state);
    if (err->CheckIds(MsgClient::Fatal) && owner)
        owner->ConnectionLost(err);
}

void ClientUserZQLua::Message(Error *err)
{
    results.AddError(*err, state);
}

void ClientUserZQLua::OutputBinary(const char *data, int length)
{
    results.AddOutput(data, length, state);
}

void ClientUserZQLua::OutputText(const char *data, int length)
{
    // Text is looked at for tracking lines only when tracking is on and it starts with the prefix
    // and has more behind it.
    if (!track || length <= 4 || std::memcmp(data, "--- ", 4) != 0) {
        results.AddOutput(data, length, state);
        return;
    }
    // Performance-tracking output: lines of "--- " and a text. Anything else
    // in it makes the whole text ordinary output.
    int lineStart = 4;
    for (int i = 4; i < length; ++i) {
        if (data[i] != '\n')
            continue;
        // A line shorter than its prefix shows here. In "--- a\nb\n" the first line sets lineStart
        // to 10, and the next line feed is at 7, so the whole text becomes output and the tracking
        // lines are emptied.
        if (lineStart >= i) {
            results.AddOutput(data, length, state);
            results.ClearTracking();
            return;
        }
        results.AddTrackingLine(std::string(data + lineStart, static_cast<size_t>(i - lineStart)));
        // Skips the line feed and the four prefix characters of the next line. In "--- a\n--- b\n"
        // the line feed at 5 gives 10, where "b" stands.
        lineStart = i + 5;
    }
}

void ClientUserZQLua::OutputStat(StrDict *record)
{
    if (!state)
        return;
    StrPtr *specdef = record->GetVar("specdef");
    StrPtr *formData = record->GetVar("data");
    StrPtr *formatted = record->GetVar("specFormatted");
    std::string definition;
    // The definition is remembered under the command's name, so a later form given as a table can
    // be written out with it.
    if (specdef) {
        definition.assign(specdef->Text(), specdef->ULength());
        catalog->Add(command.Text(), definition);
    }

    // A form delivered as text is parsed into a dictionary first.
    std::unique_ptr<SpecDataTable> parsed;
    // May point into parsed, which therefore has to live until the value has been made below.
    StrDict *source = record;
    if (specdef && formData) {
        Error e;
        parsed = std::make_unique<SpecDataTable>();
        Spec spec(definition.c_str(), nullptr, &e);
        if (!e.Test()) {
            const StrBuf text(*formData);
            spec.Parse(text.Text(), parsed.get(), &e, 0);
        }
        // A bad definition or a form that does not parse is reported as an error, and the record
        // adds no output entry.
        if (e.Test()) {
            HandleError(&e);
            return;
        }
        source = parsed->Dict();
    }
    // With specFormatted the fields are already in the record, so it is converted as a form
    // without parsing. A specdef with neither variable gives a plain table.
    const bool asSpec = specdef && (formData || formatted);

    SpecCatalog *forms = catalog;
    // Capturing definition by reference works because make runs before this method returns.
    auto make = [forms, source, asSpec, &definition](lua_State *S) {
        if (asSpec)
            forms->SpecToTable(source, definition.c_str(), S);
        else
            forms->DictToTable(source, S);
    };
    std::string failure;
    int ref = ZQUserMakeRef(state, make, failure);
    if (ref == LUA_NOREF)
        ZQUserValueFailed(results, "OutputStat", failure, state);
    else
        results.AddOutputRef(ref, state);
}

void ClientUserZQLua::Prompt(const StrPtr &message, StrBuf &answer, int, Error *e)
{
    if (debug > 1)
        std::fprintf(stderr, "[ZQ] Prompt(): %s\n", message.Text());
    // A prompt uses up the next queued entry, just as a request for input does. The message goes
    // to the trace output alone, and noEcho is ignored.
    InputData(&answer, e);
}

void ClientUserZQLua::Diff(FileSys *left, FileSys *right, int, const char *flags, Error *e)
{
    auto textual = [](FileSys *f) {
        // The low four bits hold the base type; masking lets text files with further flags set
        // count as text too.
        int kind = f->GetType() & 0xF;
        return kind == FST_TEXT || kind == FST_UNICODE || kind == FST_UTF16 || kind == FST_UTF8;
    };
    if (!textual(left) || !textual(right)) {
        Error compare;
        if (left->CompareContent(right, &compare))
            results.AddOutput("(... files differ ...)", 23, state);
        return;
    }

    // Both files are opened again as binary, so the diff compares the bytes on disk without
    // line-ending or character set conversion.
    std::unique_ptr<FileSys> first(FileSys::Create(FST_BINARY));
    std::unique_ptr<FileSys> second(FileSys::Create(FST_BINARY));
    first->SetPath(*left->Path());
    second->SetPath(*right->Path());
    std::unique_ptr<FileSys> out(FileSys::Create(left->GetType()));
    out->MakeTempNameInTempDir();
    out->SetDeleteOnClose();

    const char *diffFlags = flags ? flags : "";
    {
        // The diff reads the two files until it ends: it goes first.
        DiffFlags parsed(diffFlags);
        FileDiff diff;
        diff.Open(first.get(), second.get(), &parsed, e);
        if (!e->Test())
            diff.OpenOutput(out->Path()->Text(), e);
        if (!e->Test()) {
            DiffFlags again(diffFlags);
            diff.Write(&again);
        }
        // Runs even when an earlier step has failed, so the output is closed before it is read or
        // removed.
        diff.CloseOutput(e);
    }

    if (!e->Test()) {
        out->Open(FOM_READ, e);
        StrBuf line;
        // Each line of the diff becomes its own output entry.
        while (!e->Test() && out->ReadLine(&line, e) != 0)
            results.AddOutput(line.Text(), line.Length(), state);
        // A separate Error keeps a problem with closing out of e, which decides below whether the
        // diff is reported as failed.
        Error closing;
        out->Close(&closing);
    }
    // The output file goes also when reading never started.
    Error removing;
    out->Unlink(&removing);
    first.reset();
    second.reset();
    out.reset();
    if (e->Test())
        HandleError(e);
}

int ClientUserZQLua::Resolve(ActionResolvePrompt *, int, Error *)
{
    Trace("[ZQ] Resolve(Action)\n");
    // Returns the same value for every prompt without asking the script or touching the queued
    // input.
    return 0;
}

int ClientUserZQLua::Resolve(ClientMerge *, Error *)
{
    Trace("[ZQ] Resolve()\n");
    return 0;
}

ClientProgress *ClientUserZQLua::CreateProgress(int)
{
    Trace("[ZQ] CreateProgress()\n");
    // Without a progress object there is nothing for the library to update; the zero from
    // ProgressIndicator goes with this.
    return nullptr;
}

int ClientUserZQLua::ProgressIndicator()
{
    Trace("[ZQ] ProgressIndicator()\n");
    return 0;
}

// Input the command did not use is dropped, so it cannot answer a prompt of the next command. With
// three entries queued and one used, the other two are released here.
void ClientUserZQLua::Finished()
{
    ClearInput();
}

}  // namespace ZQLua
