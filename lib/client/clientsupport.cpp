// Shared helpers of the client's service handlers, and the Client's access to
// the objects it keeps under fixed handle names.
#include "lib/client/clientsupport.h"

#include "lib/client/client.h"
#include "lib/client/clienthandles.h"
#include "lib/i18n/charsetapi.h"
#include "lib/i18n/charsetcvtcache.h"
#include "lib/i18n/transdict.h"
#include "lib/support/error.h"
#include "lib/support/strdict.h"
#include "lib/support/strutil.h"
#include "lib/sys/childprocess.h"
#include "lib/sys/filesys.h"
#include "platform/process.h"

#include <memory>
#include <string>
#include <vector>

namespace {

// A received message seen by the error rebuilt from it: every lookup reaches
// the message, but a walk over the view (which is what makes the error
// self-contained) yields only the variables noted while recording.
class ReceivedErrorArguments : public StrDict {
public:
    explicit ReceivedErrorArguments(StrDict *message) : message(message) {}

    void Record() { recording = true; }

    StrPtr *DoGetVar(const StrPtr &var) override
    {
        StrPtr *value = message->GetVar(var);
        if (value && recording) {
            std::string name(var.Text(), var.ULength());
            bool known = false;
            for (const std::string &n : names)
                known = known || n == name;
            if (!known)
                names.push_back(std::move(name));
        }
        return value;
    }

    bool DoGetVarAt(int i, StrPtr &var, StrPtr &val) override
    {
        if (i < 0 || i >= static_cast<int>(names.size()))
            return false;
        const std::string &name = names[static_cast<size_t>(i)];
        StrPtr *value = message->GetVar(StrPtr(name.data(), static_cast<int>(name.size())));
        if (!value)
            return false;
        var = StrPtr(name.data(), static_cast<int>(name.size()));
        val = *value;
        return true;
    }

    int DoGetCount() override { return static_cast<int>(names.size()); }

private:
    StrDict *message;
    bool recording = false;
    std::vector<std::string> names;
};

// The object held under a fixed name when it is of type T. Looks without
// touching the slot's failure count, which only the handle's own
// acknowledgement reads.
template <class T>
T *Held(HandleTable *handles, const char *name)
{
    Handle *slot = handles->Find(StrPtr(name), nullptr);
    return slot ? dynamic_cast<T *>(slot->object) : nullptr;
}

// Stores a new object under a fixed name; null (and the object deleted) when
// the table is full.
template <class T>
T *Install(HandleTable *handles, const char *name, Error *e)
{
    T *made = new T;
    Error local;
    Error *target = e ? e : &local;
    handles->Install(StrPtr(name), made, target);
    if (target->Test()) {
        delete made;
        return nullptr;
    }
    return made;
}

} // namespace

int DigestKindFromName(const StrPtr &name)
{
    static const struct {
        const char *name;
        int kind;
    } kinds[] = {
        { "md5", CDK_MD5 },
        { "GitText", CDK_GITTEXT },
        { "GitBinary", CDK_GITBINARY },
        { "sha256", CDK_SHA256 },
    };
    for (const auto &k : kinds)
        if (name.SEqual(StrPtr(k.name)))
            return k.kind;
    return CDK_NONE;
}

bool StoredSizeIsContentSize(int type, const CharSetCvt *cvt)
{
    if (type & 0x200)  // Apple file: stored with its resource fork
        return false;
    switch (type & 0xF) {
    case FST_RESOURCE:
    case FST_UNICODE:
    case FST_UTF16:
    case FST_UTF8:
        return false;
    case FST_TEXT:
        return !cvt && (type & FST_L_MASK) == FST_L_LF;
    default:
        return true;
    }
}

CharSetCvt *Client::ContentTranslator(int direction)
{
    const int content = ContentCharset();
    // Content already in UTF-8 is read and written as it is.
    if (content == CharSetApi::CS_NONE || content == CharSetApi::CS_UTF8 ||
        content == CharSetApi::CS_UTF8UNCHECKED)
        return nullptr;
    switch (direction) {
    case 0:
        return cvtCache->Get(CharSetApi::CS_UTF8, content);
    case 1:
        return cvtCache->Get(content, CharSetApi::CS_UTF8);
    default:
        return nullptr;
    }
}

CDCStats *Client::GetCDCStats(Error *e)
{
    if (CDCStats *stats = Held<CDCStats>(&handles, CDCStats::HandleName))
        return stats;
    return Install<CDCStats>(&handles, CDCStats::HandleName, e);
}

ClientTempFiles *Client::GetTempFiles(Error *e, bool create)
{
    if (ClientTempFiles *temps = Held<ClientTempFiles>(&handles, ClientTempFiles::HandleName))
        return temps;
    if (!create)
        return nullptr;
    return Install<ClientTempFiles>(&handles, ClientTempFiles::HandleName, e);
}

void ReceivedError(Client *client, Error &out)
{
    // Texts for people: what does not translate is dropped rather than
    // failing the message.
    std::unique_ptr<TransDictQues> prompts;
    StrDict *source = client;
    if (TransDict *trans = client->GetOutputTransDict()) {
        prompts = std::make_unique<TransDictQues>(*trans);
        source = prompts.get();
    }

    ReceivedErrorArguments view(source);
    out.UnmarshalFromDict(&view);

    // The arguments are the names the formats (and the localized formats
    // sent beside them) look up when they are expanded.
    view.Record();
    StrBuf scratch;
    StrVarName localizedName;
    for (int i = 0; i < out.GetErrorCount(); ++i) {
        StrUtil::Expand(scratch, out.GetId(i)->fmt, &view);
        if (StrPtr *localized = view.GetVar(localizedName.Make(StrPtr("lfmt"), i))) {
            const StrBuf format(*localized);
            StrUtil::Expand(scratch, format, &view);
        }
    }
    out.Snap();
}

void ExpandCommandWords(const StrPtr &command, StrDict *vars, ArgumentList &args)
{
    for (const std::string &word :
         plat::SplitCommandLine(std::string_view(command.Text(), static_cast<size_t>(command.Length())))) {
        StrBuf expanded;
        StrUtil::ExpandKeep(expanded, StrPtr(word.data(), static_cast<int>(word.size())), vars);
        args.AddArg(expanded.Text());
    }
}
