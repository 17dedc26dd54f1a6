// The collection of workspaces: the normalised key, creation (once per root,
// also when many threads ask at once), lookups, removal, loading at start,
// and the workspaces' settings as the registry store holds them.

#include "app/provider/providercollection.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>

#include <QSettings>

#include "app/service/registrysettings.h"
#include "platform/registry.h"
#include "providerfixture.h"

namespace providercollectiontest {

using namespace std::chrono_literals;
using providertest::ProviderWorld;

// Path below the current user's hive; each workspace has a subkey here named after its client,
// which Group() builds.
constexpr char16_t kProvidersKey[] = u"Software\\Vantorix Software\\Vessix\\providers";
// Holds the settings that belong to no single workspace; the tests below use it for
// clientApiMaxConnections.
constexpr char16_t kGlobalKey[] = u"Software\\Vantorix Software\\Vessix\\global";

// --- The normalised key ----------------------------------------------------------------------

struct NormalizeCase {
    // Doubles as the suffix of the generated test name, so it must be unique within the table and
    // made of letters and digits only.
    const char *name;
    std::u16string in;
    std::u16string out;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the short name for a
// failing case instead of the raw bytes of the struct.
void PrintTo(const NormalizeCase &c, std::ostream *os) { *os << c.name; }

class NormalizeClientPathTest : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizeClientPathTest, GivesTheKey)
{
    EXPECT_EQ(ProviderCollection::NormalizeClientPath(GetParam().in), GetParam().out);
}

// Traced example: //?/C:/Ws/ gets backslashes, loses the long-path prefix and the trailing
// separator, and is lowered to c:\ws. A drive root keeps one separator because on Windows a bare
// c: means the current directory of that drive. Dot segments and repeated separators inside the
// path are left as they are, and so are non-ASCII capitals, so two paths that differ only in those
// give different keys.
INSTANTIATE_TEST_SUITE_P(
    Table, NormalizeClientPathTest,
    ::testing::Values(NormalizeCase{"UpperWithTrailingSeparator", u"C:\\WS\\", u"c:\\ws"},
                      NormalizeCase{"ForwardSlashes", u"c:/ws", u"c:\\ws"},
                      NormalizeCase{"LongPrefix", u"\\\\?\\c:\\ws", u"c:\\ws"},
                      NormalizeCase{"LongPrefixWithSlashes", u"//?/C:/Ws/", u"c:\\ws"},
                      NormalizeCase{"DriveRootKeepsItsSeparator", u"C:\\", u"c:\\"},
                      NormalizeCase{"DriveRootRepeatedSeparators", u"c:\\\\\\", u"c:\\"},
                      NormalizeCase{"ManyTrailingSeparators", u"c:\\ws\\\\\\", u"c:\\ws"},
                      NormalizeCase{"DotsAndRepeatsStay", u"C:\\A\\..\\b\\\\.\\c", u"c:\\a\\..\\b\\\\.\\c"},
                      NormalizeCase{"PrefixOnlyAtTheStart", u"c:\\x\\\\?\\Y", u"c:\\x\\\\?\\y"},
                      NormalizeCase{"RelativeStaysRelative", u"Ws\\Sub\\", u"ws\\sub"},
                      NormalizeCase{"OnlyAsciiIsLowered", u"C:\\\u00DCber\\\u0100\u0410", u"c:\\\u00DCber\\\u0100\u0410"},
                      NormalizeCase{"Empty", u"", u""}),
    [](const ::testing::TestParamInfo<NormalizeCase> &info) { return std::string(info.param.name); });

// --- The collection ----------------------------------------------------------------------------

// Provider starts as the tests want them: counted, held (one root) until
// released, and failing (the next failNext starts) with an exception.
struct StartProbe {
    // Counts attempts, including those that go on to throw, and is atomic because it is raised
    // before the mutex is taken.
    std::atomic<int> starts{0};
    std::mutex mutex;
    std::condition_variable changed;
    // Compared with the provider's own client path, so it has to be given in normalised form, such
    // as c:\conc.
    std::u16string holdPath;
    bool holding = false;
    // Set by the first held start and not cleared again, so one probe serves one hold; after a
    // second Hold(), WaitEntered() would return at once.
    bool entered = false;
    int failNext = 0;

    // Runs in place of the real provider start. It either returns true or throws; it never returns
    // false, so the failing tests exercise the exception path.
    bool Start(VessixProvider &provider)
    {
        ++starts;
        std::unique_lock<std::mutex> lock(mutex);
        // The failure is claimed on entry, before any waiting. With failNext at 1 and a held
        // start, it is therefore the held start that throws after the release, and a later start
        // succeeds.
        const bool fail = failNext > 0;
        if (fail)
            --failNext;
        if (holding && provider.GetClientPath() == holdPath) {
            entered = true;
            changed.notify_all();
            // Waiting gives up the mutex, so starts of other roots can pass through the probe
            // meanwhile. The predicate covers spurious wakeups.
            changed.wait(lock, [this] { return !holding; });
        }
        if (fail)
            throw std::runtime_error("the shell refused the sync root");
        return true;
    }
    // Call it before the creation that should be held; a start that has already passed the check
    // is not stopped.
    void Hold(const std::u16string &path)
    {
        std::lock_guard<std::mutex> lock(mutex);
        holdPath = path;
        holding = true;
    }
    void Release()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            holding = false;
        }
        // Both the held start and WaitEntered() sleep on this one condition variable, so all
        // waiters are woken and each checks its own predicate.
        changed.notify_all();
    }
    // Returns once the held start is really inside the probe, which lets a test look at the
    // half-created state without guessing at timing. There is no timeout: if no held start
    // arrives, the test hangs.
    void WaitEntered()
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return entered; });
    }
};

class ProviderCollectionTest : public ProviderWorld {
protected:
    void SetUp() override
    {
        ProviderWorld::SetUp();
        // Set before the collection is built, so that registry access sees it from the constructor
        // onwards.
        env_.Set("VESSIX_REGISTRY_DIR", base_ + "/registry");
        ProviderCollection::Options options;
        options.startProvider = [this](VessixProvider &p) { return probe_.Start(p); };
        collection_ = std::make_unique<ProviderCollection>(options);
        // Some tests create providers from several threads, so the list of names is guarded by its
        // own mutex.
        collection_->SetWorkspacesChangedHandler([this](const std::u16string &name) {
            std::lock_guard<std::mutex> lock(namesMutex_);
            changedNames_.push_back(name);
        });
    }
    void TearDown() override
    {
        // The callbacks refer to members of this fixture, and namesMutex_ and changedNames_ are
        // declared after collection_, so implicit destruction would end them first. Resetting here
        // ends the collection while all of them, and the base fixture's world, still exist.
        collection_.reset();
        ProviderWorld::TearDown();
    }

    // Creates the key if it is absent, so it cannot be used to test for absence; KeyExists() does
    // that. The check is an EXPECT because a fatal assertion cannot be used in a function that
    // returns a value.
    plat::RegKey Key(const std::u16string &path)
    {
        plat::RegKey key;
        EXPECT_EQ(plat::RegCreateKey(plat::RegistryHive::CurrentUser, path, plat::KEY_ALL_ACCESS, key), 0u);
        return key;
    }
    // Opens without creating, so asking leaves the registry unchanged.
    bool KeyExists(const std::u16string &path)
    {
        plat::RegKey key;
        return plat::RegOpenKey(plat::RegistryHive::CurrentUser, path, plat::KEY_READ, key) == 0u;
    }
    std::u16string Group(const std::u16string &name) { return std::u16string(kProvidersKey) + u"\\" + name; }

    StartProbe probe_;
    std::unique_ptr<ProviderCollection> collection_;
    std::mutex namesMutex_;
    std::vector<std::u16string> changedNames_;
};

TEST_F(ProviderCollectionTest, OneRootWrittenThreeWaysIsOneProviderStoredUnderItsKey)
{
    auto first = collection_->GetOrCreateProvider(u"C:\\WS\\", u"ws1", 56);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->GetClientPath(), u"c:\\ws");
    EXPECT_EQ(collection_->GetOrCreateProvider(u"c:/ws", u"ws1", 56), first);
    // Another client name for a registered root gets the registered provider
    // and no settings group of its own.
    EXPECT_EQ(collection_->GetOrCreateProvider(u"\\\\?\\c:\\ws", u"other", 60), first);
    // The first creation decides name and version: the later request with "other" and 60 changed
    // neither.
    EXPECT_EQ(first->GetClientName(), u"ws1");
    EXPECT_EQ(first->GetServerVersion(), 56);
    EXPECT_EQ(probe_.starts.load(), 1);
    EXPECT_FALSE(KeyExists(Group(u"other")));

    std::u16string path;
    uint32_t type = 0;
    EXPECT_EQ(plat::RegGetString(Key(Group(u"ws1")), u"clientPath", path, &type), 0u);
    EXPECT_EQ(type, plat::REG_SZ);
    EXPECT_EQ(path, u"c:\\ws");
    uint32_t version = 0;
    EXPECT_EQ(plat::RegGetDword(Key(Group(u"ws1")), u"serverVersion", version), 0u);
    EXPECT_EQ(version, 56u);
    // The window was asked to show the workspace each time.
    std::lock_guard<std::mutex> lock(namesMutex_);
    // The third entry is ws1 although that call asked for "other": the handler is given the
    // registered provider's name.
    EXPECT_EQ(changedNames_, (std::vector<std::u16string>{u"ws1", u"ws1", u"ws1"}));
}

TEST_F(ProviderCollectionTest, EmptyRootGivesNothing)
{
    std::string error;
    // An empty root is refused before any start: the result is null, the caller's error text is
    // filled and one line is logged.
    EXPECT_FALSE(collection_->GetOrCreateProvider(u"", u"ws1", 59, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(LinesWith("Failed to get or create a provider, as the Client Path was empty for Client: ws1").size(), 1u);
    EXPECT_EQ(probe_.starts.load(), 0);
}

TEST_F(ProviderCollectionTest, ConcurrentCreationsOfOneRootMakeOneProviderStartedOnce)
{
    probe_.Hold(u"c:\\conc");
    // Four spellings of the same key. Eight callers take them by i % 4, so each spelling is used
    // twice.
    const std::vector<std::u16string> spellings = {u"C:\\Conc", u"c:/conc/", u"\\\\?\\c:\\CONC", u"c:\\conc"};
    std::vector<std::future<std::shared_ptr<VessixProvider>>> callers;
    for (int i = 0; i < 8; ++i)
        callers.push_back(std::async(std::launch::async, [&, i] {
            return collection_->GetOrCreateProvider(spellings[i % spellings.size()], u"conc", 59);
        }));
    // Until Release() is called the checks must not return early: futures from std::async block in
    // their destructors until the task ends, and no task can end while the start is held. That is
    // why they are EXPECTs rather than ASSERTs.
    probe_.WaitEntered();
    // Still starting: not listed, and the other callers wait.
    EXPECT_TRUE(collection_->GetProviders().empty());
    // Each caller must still be blocked, both the one inside the probe and the seven waiting for
    // it. A slow machine cannot break this check, since a thread that has not run yet times out as
    // well.
    for (auto &c : callers)
        EXPECT_EQ(c.wait_for(20ms), std::future_status::timeout);
    probe_.Release();
    std::shared_ptr<VessixProvider> first = callers[0].get();
    ASSERT_TRUE(first);
    for (size_t i = 1; i < callers.size(); ++i)
        EXPECT_EQ(callers[i].get(), first);
    EXPECT_EQ(probe_.starts.load(), 1);
    EXPECT_EQ(collection_->GetProviders(), (std::vector<std::shared_ptr<VessixProvider>>{first}));
}

TEST_F(ProviderCollectionTest, CreationsOfDifferentRootsDoNotWaitForEachOther)
{
    probe_.Hold(u"c:\\slow");
    auto slow = std::async(std::launch::async, [&] { return collection_->GetOrCreateProvider(u"c:\\slow", u"slow", 59); });
    probe_.WaitEntered();
    // Runs on the test's own thread while c:\slow is held. If creations of different roots waited
    // for each other, this call would not return, because the release comes only after it.
    EXPECT_TRUE(collection_->GetOrCreateProvider(u"c:\\fast", u"fast", 59));
    // Only the fast provider is listed; the slow one appears once its start has finished.
    EXPECT_EQ(collection_->GetProviders().size(), 1u);
    probe_.Release();
    EXPECT_TRUE(slow.get());
    EXPECT_EQ(probe_.starts.load(), 2);
    EXPECT_EQ(collection_->GetProviders().size(), 2u);
}

TEST_F(ProviderCollectionTest, FailingStartBecomesAnErrorAndLeavesNothingBehind)
{
    // One failure only, so the retry at the end of the test meets a start that succeeds.
    probe_.failNext = 1;
    std::string error;
    // On a thread of its own, as the pipe server calls it: nothing may
    // escape the thread.
    std::shared_ptr<VessixProvider> got;
    // An exception leaving a std::thread function ends the process through std::terminate, so a
    // leak here would abort the whole test run and not just fail one check.
    std::thread caller([&] { got = collection_->GetOrCreateProvider(u"c:\\bad", u"bad", 59, &error); });
    // The join also orders the thread's writes to got and error before the reads that follow.
    caller.join();
    EXPECT_FALSE(got);
    // The caller receives the exception's own what() text; the log line adds the normalised root
    // in front of it.
    EXPECT_EQ(error, "the shell refused the sync root");
    EXPECT_FALSE(collection_->GetProviderByFilepath(u"c:\\bad\\f"));
    EXPECT_EQ(LinesWith("Failed to create or start the provider for c:\\bad: the shell refused").size(), 1u);

    // The next request tries again.
    auto retried = collection_->GetOrCreateProvider(u"c:\\bad", u"bad", 59, &error);
    EXPECT_TRUE(retried);
    EXPECT_EQ(probe_.starts.load(), 2);
}

TEST_F(ProviderCollectionTest, WaitersOfAFailedCreationAreReleased)
{
    probe_.Hold(u"c:\\w");
    // Claimed by the first caller's start as it enters the probe, so the second caller's later
    // start finds the counter at 0.
    probe_.failNext = 1;
    auto first = std::async(std::launch::async, [&] { return collection_->GetOrCreateProvider(u"c:\\w", u"w", 59); });
    probe_.WaitEntered();
    auto second = std::async(std::launch::async, [&] { return collection_->GetOrCreateProvider(u"c:\\w", u"w", 59); });
    EXPECT_EQ(second.wait_for(20ms), std::future_status::timeout);
    probe_.Release();
    EXPECT_FALSE(first.get());
    // The waiter made the provider anew, and its start succeeded.
    auto made = second.get();
    EXPECT_TRUE(made);
    // One start that failed and one made by the former waiter. A waiter that simply shared the
    // first result would have left this at 1 and returned null.
    EXPECT_EQ(probe_.starts.load(), 2);
    EXPECT_EQ(collection_->GetProviders(), (std::vector<std::shared_ptr<VessixProvider>>{made}));
}

TEST_F(ProviderCollectionTest, SavedServerVersionWinsAndTheRootIsRewritten)
{
    // A group left from an earlier run, with a version and a different root, exists before the
    // provider is asked for.
    plat::RegKey group = Key(Group(u"ws60"));
    ASSERT_EQ(plat::RegSetDword(group, u"serverVersion", 60), 0u);
    ASSERT_EQ(plat::RegSetString(group, u"clientPath", u"d:\\old"), 0u);

    auto provider = collection_->GetOrCreateProvider(u"D:\\New", u"ws60", 57);
    ASSERT_TRUE(provider);
    // The caller passed 57, but the saved 60 is kept; clientPath goes the other way, and the
    // requested root replaces the saved d:\old.
    EXPECT_EQ(provider->GetServerVersion(), 60);
    std::u16string path;
    EXPECT_EQ(plat::RegGetString(group, u"clientPath", path), 0u);
    EXPECT_EQ(path, u"d:\\new");
}

struct FilepathCase {
    const char *name;
    std::u16string path;
    std::u16string owner;  // client name, empty for none
};

void PrintTo(const FilepathCase &c, std::ostream *os) { *os << c.name; }

// WithParamInterface only adds the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one the fixture already has.
class GetProviderByFilepathTest : public ProviderCollectionTest,
                                  public ::testing::WithParamInterface<FilepathCase> {};

TEST_P(GetProviderByFilepathTest, FindsTheOuterWorkspaceHoldingThePath)
{
    ASSERT_TRUE(collection_->GetOrCreateProvider(u"c:\\ws", u"outer", 59));
    // Lies inside the outer workspace, so a path below it matches two roots and the lookup has to
    // choose.
    ASSERT_TRUE(collection_->GetOrCreateProvider(u"c:\\ws\\inner", u"inner", 59));
    ASSERT_TRUE(collection_->GetOrCreateProvider(u"d:\\", u"drive", 59));
    auto found = collection_->GetProviderByFilepath(GetParam().path);
    if (GetParam().owner.empty())
        EXPECT_FALSE(found);
    else
        ASSERT_TRUE(found) << GetParam().name;
    // Also entered when a provider was found though none was expected; the name comparison then
    // shows which one it was.
    if (found) {
        EXPECT_EQ(found->GetClientName(), GetParam().owner);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, GetProviderByFilepathTest,
    ::testing::Values(FilepathCase{"FileInRoot", u"c:\\ws\\f.txt", u"outer"},
                      FilepathCase{"TheRootItself", u"C:\\WS\\", u"outer"},
                      FilepathCase{"NestedGoesToOuter", u"c:/ws/inner/f", u"outer"},
                      FilepathCase{"LongPrefix", u"\\\\?\\C:\\Ws\\a\\b", u"outer"},
                      FilepathCase{"SiblingWithCommonPrefix", u"c:\\ws2\\f", u""},
                      FilepathCase{"ParentOfRoot", u"c:\\", u""},
                      FilepathCase{"UnderDriveRoot", u"D:\\any\\file", u"drive"},
                      FilepathCase{"OtherDrive", u"e:\\ws\\f", u""}),
    [](const ::testing::TestParamInfo<FilepathCase> &info) { return std::string(info.param.name); });

TEST_F(ProviderCollectionTest, EmptyFilepathIsLogged)
{
    EXPECT_FALSE(collection_->GetProviderByFilepath(u""));
    EXPECT_EQ(LinesWith("Failed to get a provider as the File Path was empty").size(), 1u);
}

TEST_F(ProviderCollectionTest, FindsBySyncRootId)
{
    auto a = collection_->GetOrCreateProvider(u"c:\\a", u"alpha", 59);
    auto b = collection_->GetOrCreateProvider(u"c:\\b", u"beta", 59);
    EXPECT_EQ(collection_->GetProviderBySyncRootId(b->GetSyncRootId()), b);
    EXPECT_EQ(collection_->GetProviderBySyncRootId(a->GetSyncRootId()), a);
    // The id must match in full; a known id with one character appended finds nothing.
    EXPECT_FALSE(collection_->GetProviderBySyncRootId(a->GetSyncRootId() + u"x"));
}

TEST_F(ProviderCollectionTest, DestroyRemovesGroupAndProviderAndAllowsANewOne)
{
    auto first = collection_->GetOrCreateProvider(u"c:\\gone", u"gone", 59);
    ASSERT_TRUE(first);
    ASSERT_TRUE(KeyExists(Group(u"gone")));
    // Spelled differently from the creation on purpose: the root is normalised here too, so
    // C:/Gone/ removes c:\gone.
    collection_->Destroy(u"C:/Gone/", u"gone");
    EXPECT_FALSE(KeyExists(Group(u"gone")));
    EXPECT_FALSE(collection_->GetProviderByFilepath(u"c:\\gone\\f"));
    // The holder of the old provider still has it.
    EXPECT_EQ(first->GetClientName(), u"gone");

    auto again = collection_->GetOrCreateProvider(u"c:\\gone", u"gone", 59);
    EXPECT_TRUE(again);
    EXPECT_NE(again, first);
    EXPECT_EQ(probe_.starts.load(), 2);

    // An empty root is refused even though the client name is known. The second provider stays
    // registered, as the lookup after it shows.
    collection_->Destroy(u"", u"gone");
    EXPECT_EQ(LinesWith("Failed to destroy a provider, the Client Path was empty for Client: gone").size(), 1u);
    EXPECT_TRUE(collection_->GetProviderByFilepath(u"c:\\gone"));
}

TEST_F(ProviderCollectionTest, LoadProvidersCreatesTheSavedWorkspaces)
{
    ASSERT_EQ(plat::RegSetString(Key(Group(u"a")), u"clientPath", u"w:\\one"), 0u);
    ASSERT_EQ(plat::RegSetDword(Key(Group(u"a")), u"serverVersion", 60), 0u);
    ASSERT_EQ(plat::RegSetString(Key(Group(u"b")), u"clientPath", u""), 0u);
    // Normalises to w:\one, the root group a already holds, so no second provider is made for it.
    ASSERT_EQ(plat::RegSetString(Key(Group(u"c")), u"clientPath", u"W:\\ONE\\"), 0u);
    ASSERT_EQ(plat::RegSetString(Key(Group(u"d")), u"clientPath", u"w:\\two"), 0u);
    ASSERT_EQ(plat::RegSetDword(Key(kGlobalKey), u"clientApiMaxConnections", 4), 0u);

    collection_->LoadProviders();
    auto all = collection_->GetProviders();
    // Four groups give two providers: b has no path and c repeats the root of a. The check is
    // fatal because the lines after it index the list.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]->GetClientName(), u"a");
    EXPECT_EQ(all[0]->GetServerVersion(), 60);
    EXPECT_EQ(all[1]->GetClientName(), u"d");
    // Group d has no saved version, which loads as 0.
    EXPECT_EQ(all[1]->GetServerVersion(), 0);
    // The group without a path and the second group of one root stay.
    EXPECT_TRUE(KeyExists(Group(u"b")));
    std::u16string path;
    EXPECT_EQ(plat::RegGetString(Key(Group(u"c")), u"clientPath", path), 0u);
    // Still the original spelling, so a skipped group is not rewritten with the normalised key.
    EXPECT_EQ(path, u"W:\\ONE\\");
    EXPECT_EQ(probe_.starts.load(), 2);
    EXPECT_EQ(collection_->GetMaxConnections(), 4);
}

struct LimitCase {
    const char *name;
    // Kept as raw type and data, so that a case can store a value of a type other than the usual
    // dword.
    plat::RegValue stored;
    int32_t expected;
};

void PrintTo(const LimitCase &c, std::ostream *os) { *os << c.name; }

class StoredLimitTest : public ProviderCollectionTest, public ::testing::WithParamInterface<LimitCase> {};

// Values below 1 and text that is not a number fall back to 10, the limit that also applies when
// nothing was stored.
TEST_P(StoredLimitTest, LoadsUsableLimitsOnly)
{
    const plat::RegValue &v = GetParam().stored;
    ASSERT_EQ(plat::RegSetValue(Key(kGlobalKey), u"clientApiMaxConnections", v.type, v.data), 0u);
    collection_->LoadProviders();
    EXPECT_EQ(collection_->GetMaxConnections(), GetParam().expected);
}

plat::RegValue StoredDword(uint32_t v) { return plat::RegValue{plat::REG_DWORD, plat::RegDwordData(v)}; }
plat::RegValue StoredText(const std::u16string &t) { return plat::RegValue{plat::REG_SZ, plat::RegStringData(t)}; }

// The cast stores -3 as the dword 4294967293; it must be taken as negative and refused, not
// accepted as a huge limit. Text is accepted when it holds a number, so "12" gives 12.
INSTANTIATE_TEST_SUITE_P(
    Table, StoredLimitTest,
    ::testing::Values(LimitCase{"Seven", StoredDword(7), 7}, LimitCase{"One", StoredDword(1), 1},
                      LimitCase{"Zero", StoredDword(0), 10},
                      LimitCase{"Negative", StoredDword(static_cast<uint32_t>(-3)), 10},
                      LimitCase{"NumberAsText", StoredText(u"12"), 12},
                      LimitCase{"NotANumber", StoredText(u"many"), 10}),
    [](const ::testing::TestParamInfo<LimitCase> &info) { return std::string(info.param.name); });

TEST_F(ProviderCollectionTest, LimitChangeIsSavedWithItsType)
{
    // A refused value returns false and leaves the current limit in place.
    EXPECT_FALSE(collection_->SetMaxConnections(0));
    EXPECT_EQ(collection_->GetMaxConnections(), 10);
    EXPECT_TRUE(collection_->SetMaxConnections(5));
    uint32_t stored = 0;
    EXPECT_EQ(plat::RegGetDword(Key(kGlobalKey), u"clientApiMaxConnections", stored), 0u);
    EXPECT_EQ(stored, 5u);
    // And read back through the application's settings.
    EXPECT_EQ(AppSettings()->value("global/clientApiMaxConnections").toInt(), 5);
}

// --- The provider's settings accessors --------------------------------------------------------

TEST_F(ProviderCollectionTest, HotfileRulesWrittenThroughTheRegistryAreReadInOrder)
{
    auto provider = collection_->GetOrCreateProvider(u"c:\\hot", u"hot", 59);
    ASSERT_TRUE(provider);
    // An array as the settings window writes it: a size and numbered
    // entries, here written through the raw registry calls.
    plat::RegKey array = Key(Group(u"hot") + u"\\hotfiles");
    ASSERT_EQ(plat::RegSetDword(array, u"size", 2), 0u);
    ASSERT_EQ(plat::RegSetString(Key(Group(u"hot") + u"\\hotfiles\\1"), u"value", u"//depot/a/... binary >10M"), 0u);
    ASSERT_EQ(plat::RegSetString(Key(Group(u"hot") + u"\\hotfiles\\2"), u"value", u"-//depot/a/x.bin"), 0u);
    EXPECT_EQ(provider->GetHotfiles(),
              (std::vector<std::u16string>{u"//depot/a/... binary >10M", u"-//depot/a/x.bin"}));

    // The rules are still in the registry, but at version 58 the provider reports none, while at
    // 59 it returned both. The setter also writes the new version to the workspace's group.
    provider->SetServerVersion(58);
    EXPECT_TRUE(provider->GetHotfiles().empty());
    uint32_t version = 0;
    EXPECT_EQ(plat::RegGetDword(Key(Group(u"hot")), u"serverVersion", version), 0u);
    EXPECT_EQ(version, 58u);
}

TEST_F(ProviderCollectionTest, HotfileRulesWrittenThroughSettingsAreRegistryValues)
{
    auto provider = collection_->GetOrCreateProvider(u"c:\\hot2", u"hot2", 60);
    {
        // The inner block ends the use of s before the raw registry reads below.
        auto s = AppSettings();
        s->beginGroup("providers/hot2");
        s->beginWriteArray("hotfiles");
        // QSettings counts from 0 in its interface but from 1 in storage, so this entry lands in
        // the subkey hotfiles\1.
        s->setArrayIndex(0);
        s->setValue("value", "//depot/one");
        // Writes the array's size and returns to the group providers/hot2, so the flag set next
        // lands beside hotfiles and not inside it.
        s->endArray();
        s->setValue("hydratedAreHotfiles", false);
        s->endGroup();
    }
    std::u16string rule;
    uint32_t type = 0;
    EXPECT_EQ(plat::RegGetString(Key(Group(u"hot2") + u"\\hotfiles\\1"), u"value", rule, &type), 0u);
    EXPECT_EQ(type, plat::REG_SZ);
    EXPECT_EQ(rule, u"//depot/one");
    std::u16string flag;
    EXPECT_EQ(plat::RegGetString(Key(Group(u"hot2")), u"hydratedAreHotfiles", flag), 0u);
    // QSettings stores a bool as text, so the flag is the string "false" and the accessor has to
    // understand that form.
    EXPECT_EQ(flag, u"false");
    EXPECT_EQ(provider->GetHotfiles(), (std::vector<std::u16string>{u"//depot/one"}));
    EXPECT_FALSE(provider->GetHydratedAreHotfiles());
}

TEST_F(ProviderCollectionTest, AGroupTakenOverByAnotherRootIsNotThisProvidersOwn)
{
    auto provider = collection_->GetOrCreateProvider(u"c:\\mine", u"shared", 60);
    ASSERT_TRUE(provider);
    EXPECT_TRUE(provider->GetHydratedAreHotfiles());  // absent: true

    plat::RegKey group = Key(Group(u"shared"));
    // From here the group names another root, while the provider for c:\mine is still alive and
    // still called "shared".
    ASSERT_EQ(plat::RegSetString(group, u"clientPath", u"c:\\theirs"), 0u);
    // The array is well formed and version 60 allows rules, so the empty list below can only come
    // from the mismatch of roots.
    ASSERT_EQ(plat::RegSetDword(Key(Group(u"shared") + u"\\hotfiles"), u"size", 1), 0u);
    ASSERT_EQ(plat::RegSetString(Key(Group(u"shared") + u"\\hotfiles\\1"), u"value", u"//depot/x"), 0u);
    // Absent gave true while the group was the provider's own; for a group that belongs to another
    // root the answer is false.
    EXPECT_FALSE(provider->GetHydratedAreHotfiles());
    EXPECT_TRUE(provider->GetHotfiles().empty());
    provider->SetServerVersion(61);
    // The change still takes effect in memory; only the write to the registry is left out.
    EXPECT_EQ(provider->GetServerVersion(), 61);
    uint32_t version = 0;
    EXPECT_EQ(plat::RegGetDword(group, u"serverVersion", version), 0u);
    EXPECT_EQ(version, 60u);  // not written into the other root's group
}

// --- The process's collection ------------------------------------------------------------------

TEST_F(ProviderCollectionTest, InstanceIsOneObjectUntilReplacedForTests)
{
    ProviderCollection *a = ProviderCollection::Instance();
    EXPECT_EQ(ProviderCollection::Instance(), a);
    // Four threads ask at once, and each must get the same object that the test's own thread saw.
    std::vector<std::future<ProviderCollection *>> callers;
    for (int i = 0; i < 4; ++i)
        callers.push_back(std::async(std::launch::async, [] { return ProviderCollection::Instance(); }));
    for (auto &c : callers)
        EXPECT_EQ(c.get(), a);
    ProviderCollection::Options options;
    // Captures this fixture, so the instance must not keep these options after the test ends.
    options.startProvider = [this](VessixProvider &p) { return probe_.Start(p); };
    ProviderCollection *b = ProviderCollection::ResetInstanceForTests(options);
    EXPECT_EQ(ProviderCollection::Instance(), b);
    EXPECT_TRUE(b->GetOrCreateProvider(u"c:\\single", u"single", 59));
    // The count comes from the shared probe, which shows that the replaced instance uses the
    // options it was given. The fixture's own collection_ is a separate object and starts nothing
    // here.
    EXPECT_EQ(probe_.starts.load(), 1);
    // Replaces the instance whose start callback points at probe_, before the fixture and its
    // probe are destroyed.
    ProviderCollection::ResetInstanceForTests(ProviderCollection::Options());
}

}  // namespace providercollectiontest
