// Small placeholders printed together (see prefetch.h): the batch's print
// into memory and the content it holds for the fetches.

#include "app/provider/prefetch.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "app/provider/hotfiles.h"
#include "app/provider/printtofile.h"
#include "app/provider/providercollection.h"
#include "app/provider/providerlog.h"
#include "app/provider/updategate.h"
#include "app/provider/bufferedclientuser.h"
#include "app/provider/clientapiworker.h"
#include "lib/client/clientuser.h"
#include "lib/support/digest.h"
#include "lib/support/error.h"
#include "lib/sys/filesys.h"
#include "net/keepalive.h"
#include "platform/find.h"
#include "platform/path.h"
#include "platform/text.h"
#include "platform/threadpool.h"

namespace prefetch {

// A batch's print, shared by the batch and the thread that runs it.
struct Batch::Print {
    // A placeholder of the batch: what its print needs.
    struct Member {
        std::string port, user, spec, digest;
        uint64_t size = 0;
    };
    std::vector<Member> members;
    uint64_t total = 0;
    std::vector<std::string> awaited;  // keys of the placeholders' digests
    std::vector<std::string> keys;     // keys of the content held
    bool done = false;
};

namespace {

const char kPrefetchLabel[] = "PrintAhead";

const ErrorId kNoPromptAhead = {ErrorId::MakeCode(E_FAILED, EV_CLIENT, 0, 2, 0), "A print ahead asks for no login."};
const ErrorId kMoreThanAnnounced = {ErrorId::MakeCode(E_FAILED, EV_CLIENT, 0, 3, 0),
                                    "A print ahead brought more than its files hold."};

std::string Key(const std::string &port, const std::string &digest, uint64_t size)
{
    std::string key = port + '\n' + std::to_string(size) + '\n';
    for (char c : digest)
        key += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return key;
}

// The content held, each with the number of batches that brought it, and
// the prints under way that are to bring it.
struct HeldContent {
    std::shared_ptr<const std::string> bytes;
    int batches = 0;
    int printing = 0;
};

std::atomic<int64_t> stallTimeoutMs{kDefaultStallTimeout.count()};

std::mutex heldMutex;
std::condition_variable printed;  // a batch's print ended
std::unordered_map<std::string, HeldContent> heldContent;

class PrintAheadUser;

// Takes the bytes of one printed file.
class CaptureSink : public FileSysBuffer {
public:
    explicit CaptureSink(PrintAheadUser *user) : user_(user) {}
    void Detach() override { delete this; }
    void Open(const StrPtr *, int, Error *) override { bytes_.clear(); }
    void Write(const char *data, int length, Error *e) override;
    int Read(char *, int, Error *) override { return 0; }
    void Close(Error *) override;

private:
    PrintAheadUser *user_;
    std::string bytes_;
};

// The user of the batch's print: every file it prints is kept in memory,
// and nothing is shown or asked. A print that needs a login fails here;
// the fetches then print on their own, and ask for it. A print that
// receives nothing for the stall timeout is given up.
class PrintAheadUser : public ClientUser, public KeepAlive, public PooledClientUser {
public:
    explicit PrintAheadUser(uint64_t limit) : limit_(limit) { Progress(); }

    void SetClientApi(ClientApi *) override {}
    KeepAlive *GetCommandKeepAlive() override { return this; }
    int IsAlive() override
    {
        const int64_t quiet = NowMs() - lastProgressMs_.load();
        return quiet < stallTimeoutMs.load() ? 1 : 0;
    }
    int PollInterval() override { return static_cast<int>(std::min<int64_t>(500, stallTimeoutMs.load() / 4 + 1)); }
    void Progress() { lastProgressMs_.store(NowMs()); }

    FileSys *File(int type) override
    {
        // As a fetch's stream writes it: text keeps the line ends it has.
        auto *sink = new CaptureSink(this);
        FileSys *file = FileSys::Create(StoredLineEnds(type), sink);
        if (!file)
            delete sink;
        return file;
    }
    void Message(Error *e) override
    {
        if (e->GetSeverity() > E_INFO)
            provider_log::Write(provider_log::kDebug, kPrefetchLabel, "Print ahead: " + FormatError(*e, 0));
    }
    void HandleError(Error *e) override { Message(e); }
    void OutputError(const char *) override {}
    void OutputInfo(char, const char *) override {}
    void OutputText(const char *, int) override {}
    void OutputBinary(const char *, int) override {}
    void Prompt(const StrPtr &, StrBuf &answer, int, int, Error *e) override { Refuse(answer, e); }
    void Prompt(const StrPtr &, StrBuf &answer, int, Error *e) override { Refuse(answer, e); }
    void Prompt(const Error &, StrBuf &answer, int, int, Error *e) override { Refuse(answer, e); }
    void Prompt(const Error &, StrBuf &answer, int, Error *e) override { Refuse(answer, e); }

    // Room for length more bytes within the batch's limit.
    bool Room(uint64_t length)
    {
        if (length > limit_ - used_)
            return false;
        used_ += length;
        return true;
    }
    void Add(std::string bytes) { files.push_back(std::move(bytes)); }

    std::vector<std::string> files;  // in the order they came

private:
    static void Refuse(StrBuf &answer, Error *e)
    {
        answer.Clear();
        e->Set(kNoPromptAhead);
    }

    static int64_t NowMs() { return SteadyNowNs() / 1'000'000; }

    uint64_t limit_;
    uint64_t used_ = 0;
    std::atomic<int64_t> lastProgressMs_{0};
};

void CaptureSink::Write(const char *data, int length, Error *e)
{
    if (length <= 0)
        return;
    // More than the files announced: the print is not what was asked.
    if (!user_->Room(static_cast<uint64_t>(length))) {
        e->Set(kMoreThanAnnounced);
        return;
    }
    bytes_.append(data, static_cast<size_t>(length));
    user_->Progress();
}

void CaptureSink::Close(Error *) { user_->Add(std::move(bytes_)); }

using Member = Batch::Print::Member;

// The placeholder at path when it may be printed ahead: not wholly on disk,
// small, its identity whole with its digest, and its bytes land as the
// server stores them.
bool Eligible(const std::u16string &path, Member &out)
{
    std::string utf8;
    if (!plat::Utf16ToUtf8(path, utf8))
        return false;
    plat::FindData data;
    if (!plat::FindFileData(plat::WinPath(path), data) ||
        !(data.attributes & plat::FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS) || data.size == 0 || data.size > kFileBytes)
        return false;
    PlaceholderAttributes attributes;
    Error e;
    ReadPlaceholderAttributes(utf8, attributes, &e, nullptr);
    if (e.Test() || !LandsAsStored(attributes))
        return false;
    for (const char *name : {"USER.ZQ.DEPOTFILE", "USER.ZQ.REV", "USER.ZQ.PORT", "USER.ZQ.USER", "USER.ZQ.DIGEST"}) {
        auto it = attributes.find(name);
        if (it == attributes.end() || it->second.empty())
            return false;
    }
    out.port = attributes["USER.ZQ.PORT"];
    out.user = attributes["USER.ZQ.USER"];
    out.spec = attributes["USER.ZQ.DEPOTFILE"] + "#" + attributes["USER.ZQ.REV"];
    out.digest = attributes["USER.ZQ.DIGEST"];
    out.size = data.size;
    return true;
}

}  // namespace

void SetStallTimeout(std::chrono::milliseconds timeout)
{
    stallTimeoutMs = timeout.count() > 0 ? timeout.count() : kDefaultStallTimeout.count();
}

namespace {

// Runs a batch's print: the content it brought is held by what the bytes
// are (a fetch takes them only for a placeholder whose recorded digest and
// size they have, whichever spec brought them), and the fetches that waited
// for it look again.
void RunBatchPrint(const std::shared_ptr<Batch::Print> &print)
{
    const std::vector<Member> &members = print->members;
    // As a fetch of a whole file prints it (the stored bytes, keywords as
    // stored), the files one after another.
    std::vector<std::string> args{"-o-", "-K"};
    for (const Member &m : members)
        args.push_back(m.spec);
    PrintAheadUser user(print->total);
    Error error;
    {
        PooledConnection connection(members[0].port, "print ahead");
        if (connection.Valid())
            connection.Run("print", GetAgentProgram(), members[0].user, "", args, &user, &error);
    }
    if (error.Test())
        provider_log::Write(provider_log::kDebug, kPrefetchLabel,
                            "A print ahead of " + std::to_string(members.size()) + " file(s) ended with an error");
    std::vector<std::string> keys;
    for (const std::string &bytes : user.files) {
        MD5 md5;
        md5.Update(bytes.data(), static_cast<int64_t>(bytes.size()));
        StrBuf digest;
        keys.push_back(md5.Final(digest) ? Key(members[0].port,
                                               std::string(digest.Text(), static_cast<size_t>(digest.Length())),
                                               bytes.size())
                                         : std::string());
    }
    std::lock_guard<std::mutex> lock(heldMutex);
    for (size_t i = 0; i < keys.size(); ++i) {
        if (keys[i].empty())
            continue;
        HeldContent &h = heldContent[keys[i]];
        if (!h.bytes)
            h.bytes = std::make_shared<const std::string>(std::move(user.files[i]));
        ++h.batches;
        print->keys.push_back(keys[i]);
    }
    for (const std::string &key : print->awaited) {
        auto it = heldContent.find(key);
        if (it != heldContent.end() && --it->second.printing == 0 && it->second.batches == 0)
            heldContent.erase(it);
    }
    print->done = true;
    printed.notify_all();
}

}  // namespace

Batch::Batch(const std::vector<std::u16string> &paths)
{
    if (paths.size() < 2)
        return;
    auto print = std::make_shared<Print>();
    for (const std::u16string &path : paths) {
        Member m;
        if (!Eligible(path, m) || m.size > kBatchBytes - print->total)
            continue;
        if (!print->members.empty() && (m.port != print->members[0].port || m.user != print->members[0].user))
            continue;
        print->total += m.size;
        print->members.push_back(std::move(m));
    }
    if (print->members.size() < 2)
        return;
    {
        // From now on a fetch of one of them waits for the print.
        std::lock_guard<std::mutex> lock(heldMutex);
        for (const Member &m : print->members) {
            print->awaited.push_back(Key(m.port, m.digest, m.size));
            ++heldContent[print->awaited.back()].printing;
        }
    }
    print_ = print;
    if (!plat::TrySubmitThreadpoolCallback([print] { RunBatchPrint(print); }))
        RunBatchPrint(print);
}

Batch::~Batch()
{
    if (!print_)
        return;
    std::unique_lock<std::mutex> lock(heldMutex);
    printed.wait(lock, [this] { return print_->done; });
    for (const std::string &key : print_->keys) {
        auto it = heldContent.find(key);
        if (it != heldContent.end() && --it->second.batches == 0 && it->second.printing == 0)
            heldContent.erase(it);
    }
}

size_t Batch::Held() const
{
    if (!print_)
        return 0;
    std::unique_lock<std::mutex> lock(heldMutex);
    printed.wait(lock, [this] { return print_->done; });
    return print_->keys.size();
}

std::shared_ptr<const std::string> Find(const std::string &port, const std::string &digest, uint64_t size)
{
    const std::string key = Key(port, digest, size);
    // A print that has these bytes on the way is waited for, at most for
    // twice its stall timeout; the fetch prints on its own after that.
    const auto deadline = std::chrono::steady_clock::now() + 2 * std::chrono::milliseconds(stallTimeoutMs.load());
    std::unique_lock<std::mutex> lock(heldMutex);
    for (;;) {
        auto it = heldContent.find(key);
        if (it == heldContent.end())
            return nullptr;
        if (it->second.bytes)
            return it->second.bytes;
        if (it->second.printing == 0 || printed.wait_until(lock, deadline) == std::cv_status::timeout)
            return nullptr;
    }
}

}  // namespace prefetch
