// The settings window on the offscreen platform, its settings in a temporary
// registry store and its workspaces in a provider collection whose providers
// start without a shell: the workspace list and its version gates, hot-file
// rules checked by the real validators, the log level, the retention, the
// connection limit, removal of a workspace, and the tray pieces.
#include "app/ui/vessixmainwindow.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "app/host/log/applogger.h"
#include "app/host/log/logsetup.h"
#include "app/provider/providercollection.h"
#include "app/service/registrysettings.h"
#include "app/ui/framelesshelper.h"
#include "app/ui/logindialog.h"
#include "app/ui/theme.h"
#include "app/ui/trayicon.h"
#include "envguard.h"
#include "qtapp.h"

namespace vessixmainwindowtest {

// What a message box showed and which button the test chose.
struct AskedBox {
    // Grows by one for each answered box, so one AskedBox can serve several boxes in a row; title
    // and text hold the latest.
    int count = 0;
    QString title;
    QString text;
    // Stays NoButton when the box has no default button.
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
};

// Answers the next modal message box with `button` (or closes it when it has
// no such button), recording what it asked. The poll ends itself once it
// answered; the caller may delete it before.
QTimer *AnswerNextMessageBox(QMessageBox::StandardButton button, AskedBox *asked)
{
    // A modal box runs an event loop of its own inside the call that opens it, and this timer
    // fires in that loop. It must therefore be started before the action that opens the box,
    // because control does not come back until the box is answered.
    auto *poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [poll, button, asked] {
        // Null while no modal widget is up, and null for a modal widget of another kind; the timer
        // then tries again at its next tick.
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        // Stopped before the click, so that events handled during the click cannot answer a second
        // time. deleteLater is needed because this code runs inside the timer's own signal.
        poll->stop();
        poll->deleteLater();
        ++asked->count;
        // Read before the click, which closes the box and may end its life.
        asked->title = box->windowTitle();
        asked->text = box->text();
        if (QAbstractButton *def = box->defaultButton())
            asked->defaultButton = box->standardButton(def);
        if (QAbstractButton *answer = box->button(button))
            answer->click();
        else
            box->reject();
    });
    poll->start(10);
    // The pointer dangles once the box was answered and the timer deleted. A caller that wants to
    // delete the timer should hold it in a QPointer.
    return poll;
}

// What Seed writes for one workspace. Empty or zero fields leave their value out of the store, so
// tests can check how a missing value reads.
struct Workspace {
    QString name;
    QString clientPath;  // empty: no clientPath value
    int serverVersion = 0;  // 0: no serverVersion value
    QStringList hotfiles;
    // A QVariant rather than a bool because there are three states: true, false, and invalid for
    // no saved value.
    QVariant hydratedAreHotfiles;
};

// Gives each test its own settings store, a provider collection and a window that is built on
// first use. The usual order is to seed the settings, call Window() or Shown(), act on child
// widgets found by object name, and then read the settings or the collection back.
class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        uitest::App();
        ASSERT_TRUE(dir_.isValid());
        const std::string root = dir_.path().toStdString();
        env_.Set("VESSIX_REGISTRY_DIR", root + "/registry");
        env_.Set("VESSIX_SYNCROOT_DIR", root + "/store");
        // The log folder is expected under the home directory, so the log test can create it
        // inside the temporary one.
        env_.Set("HOME", root);
        // The level belongs to the process-wide log and building the window changes it, so it is
        // kept here and put back in TearDown.
        savedLevel_ = AppLog().MaxSeverity();
        ProviderCollection::Options options;
        // Reports success without starting anything, so the collection treats the provider as
        // running.
        options.startProvider = [](VessixProvider &) { return true; };
        collection_ = std::make_unique<ProviderCollection>(options);
    }
    void TearDown() override
    {
        // The window was given a plain pointer to the collection, so it has to go first.
        window_.reset();
        collection_.reset();
        AppLog().SetMaxSeverity(savedLevel_);
        Utilities::ApplyAppTheme(THEME_LIGHT);
    }

    static void Seed(const Workspace &w)
    {
        auto s = AppSettings();
        s->beginGroup(QStringLiteral("providers/") + w.name);
        // A settings group exists only through the keys in it. A workspace without a client path
        // gets an unrelated key, or it would not be in the store at all and the test of the list
        // would prove nothing.
        if (!w.clientPath.isEmpty())
            s->setValue(QStringLiteral("clientPath"), w.clientPath);
        else
            s->setValue(QStringLiteral("somethingElse"), 1);
        if (w.serverVersion)
            s->setValue(QStringLiteral("serverVersion"), w.serverVersion);
        if (!w.hotfiles.isEmpty()) {
            // QSettings keeps an array as a group with a size and numbered entries. With no rules
            // given, no array is written, which is a different state from an empty one.
            s->beginWriteArray(QStringLiteral("hotfiles"), static_cast<int>(w.hotfiles.size()));
            for (int i = 0; i < w.hotfiles.size(); ++i) {
                s->setArrayIndex(i);
                s->setValue(QStringLiteral("value"), w.hotfiles[i]);
            }
            s->endArray();
        }
        if (w.hydratedAreHotfiles.isValid())
            s->setValue(QStringLiteral("hydratedAreHotfiles"), w.hydratedAreHotfiles);
        s->endGroup();
    }
    static void SetValue(const QString &key, const QVariant &value) { AppSettings()->setValue(key, value); }
    static QVariant Value(const QString &key) { return AppSettings()->value(key); }
    // The saved rules of a workspace, or nothing when no array is saved.
    static std::optional<QStringList> SavedRules(const QString &workspace)
    {
        auto s = AppSettings();
        s->beginGroup(QStringLiteral("providers/") + workspace);
        // This check separates "no array saved" from "an empty array saved", since beginReadArray
        // returns 0 for both.
        if (!s->childGroups().contains(QStringLiteral("hotfiles")))
            return std::nullopt;
        QStringList rules;
        const int count = s->beginReadArray(QStringLiteral("hotfiles"));
        for (int i = 0; i < count; ++i) {
            s->setArrayIndex(i);
            rules.append(s->value(QStringLiteral("value")).toString());
        }
        s->endArray();
        return rules;
    }

    // Builds the window at the first call and returns the same one afterwards. Settings that are
    // to be read at construction must be written before that call; Child and Shown come through
    // here too.
    VessixMainWindow &Window()
    {
        if (!window_)
            window_ = std::make_unique<VessixMainWindow>(collection_.get());
        return *window_;
    }
    // The window shown, as the tray's Settings action shows it.
    VessixMainWindow &Shown()
    {
        Window().show();
        // Lets pending layout and queued calls run, so that sizes and visibility are settled
        // before the test looks.
        QCoreApplication::processEvents();
        return *window_;
    }
    template <class T>
    T *Child(const char *name)
    {
        // Searches the whole widget tree, so the object names are part of what these tests rely
        // on. A missing child is reported here by name, since a fatal assertion cannot be used in
        // a function that returns a value.
        T *child = Window().findChild<T *>(QLatin1String(name));
        EXPECT_NE(child, nullptr) << name;
        return child;
    }
    QStringList Listed()
    {
        QStringList names;
        auto *list = Child<QComboBox>("providersList");
        for (int i = 0; i < list->count(); ++i)
            names.append(list->itemText(i));
        return names;
    }
    // Uses isHidden and not isVisible: isVisible is also false for a child whose window is not
    // shown, while this asks about the widget's own state.
    bool Shows(const char *name) { return !Child<QWidget>(name)->isHidden(); }
    void SaveRules(const QString &text)
    {
        Child<QTextEdit>("hotfileTextEdit")->setPlainText(text);
        // click() runs the connected slots before it returns, so the status and the store can be
        // checked right away.
        Child<QPushButton>("hotfileAddRuleLabel")->click();
    }
    QString Status() { return Child<QLabel>("hotfileSaveStatus")->text(); }
    // The tests expect "ok" after a save and "error" after a refused one.
    QString StatusState() { return Child<QLabel>("hotfileSaveStatus")->property("state").toString(); }

    // Declared first and so destroyed last: the directory outlives the members that may still use
    // it.
    QTemporaryDir dir_;
    vxtest::EnvGuard env_;
    int savedLevel_ = LOG_WARNING;
    std::unique_ptr<ProviderCollection> collection_;
    std::unique_ptr<VessixMainWindow> window_;
};

// --- The workspace list -----------------------------------------------------------------------

TEST_F(MainWindowTest, ListsWorkspacesWithAClientPathAndSelectsTheSavedOne)
{
    Seed({QStringLiteral("alpha"), QStringLiteral("c:\\alpha"), 59, {}, {}});
    // Has no client path, so it must stay out of the list although its server version is the
    // highest level used here.
    Seed({QStringLiteral("beta"), QString(), 60, {}, {}});
    Seed({QStringLiteral("gamma"), QStringLiteral("c:\\gamma"), 60, {}, {}});
    SetValue(QStringLiteral("providerToSelect"), QStringLiteral("gamma"));
    Shown();
    EXPECT_EQ(Listed(), (QStringList{QStringLiteral("alpha"), QStringLiteral("gamma")}));
    EXPECT_EQ(Child<QComboBox>("providersList")->currentText(), QStringLiteral("gamma"));

    // Choosing another is remembered, and showing the window again re-reads
    // the list and keeps that choice.
    Child<QComboBox>("providersList")->setCurrentIndex(0);
    // The choice is stored as soon as the index changes, without a save button.
    EXPECT_EQ(Value(QStringLiteral("providerToSelect")).toString(), QStringLiteral("alpha"));
    Window().close();
    EXPECT_TRUE(Window().isHidden());
    // Written while the window is hidden. The list grows to alpha, gamma and delta only if showing
    // the window reads the store again.
    Seed({QStringLiteral("delta"), QStringLiteral("c:\\delta"), 56, {}, {}});
    Shown();
    EXPECT_EQ(Listed().size(), 3);
    EXPECT_EQ(Child<QComboBox>("providersList")->currentText(), QStringLiteral("alpha"));
}

// One server version and the parts of the window expected with it: header stands for the hot-file
// label, editor and save button together, flag for the check box.
struct GateCase {
    const char *name;
    int serverVersion;  // 0: none saved (reads as 56)
    bool header;
    bool flag;
};

// Lets googletest name the case in a failure instead of printing the bytes of the struct. It is
// found by argument lookup, so it has to stay in the namespace of the struct.
void PrintTo(const GateCase &c, std::ostream *os) { *os << c.name; }

// The fixture is already a test class, so only the parameter interface is added to it.
class VersionGateTest : public MainWindowTest, public ::testing::WithParamInterface<GateCase> {};

TEST_P(VersionGateTest, ShowsWhatTheServerSupports)
{
    const GateCase &c = GetParam();
    // Rules and flag are saved for each version, so a part that is not shown is hidden because of
    // the version and not for want of data.
    Seed({QStringLiteral("ws1"), QStringLiteral("c:\\ws1"), c.serverVersion,
          {QStringLiteral("//depot/art/...  binary"), QStringLiteral("//depot/big/... >2M")}, false});
    Shown();
    auto *editor = Child<QTextEdit>("hotfileTextEdit");
    EXPECT_EQ(Shows("hotfileLabel"), c.header);
    EXPECT_EQ(Shows("hotfileTextEdit"), c.header);
    EXPECT_EQ(Shows("hotfileAddRuleLabel"), c.header);
    EXPECT_EQ(Shows("hydratedAreHotfiles"), c.flag);
    if (c.header) {
        // The two blanks before "binary" are kept: loading shows the lines as they were saved,
        // each ended by a line break.
        EXPECT_EQ(editor->toPlainText(), QStringLiteral("//depot/art/...  binary\n//depot/big/... >2M\n"));
    } else {
        EXPECT_TRUE(editor->toPlainText().isEmpty());
    }
    if (c.flag) {
        // A missing flag reads as true, so an unchecked box proves that the saved false was read.
        EXPECT_FALSE(Child<QCheckBox>("hydratedAreHotfiles")->isChecked());
    }
    // The window fits what it shows.
    EXPECT_EQ(Window().height(), Window().sizeHint().height());
    // The width has a floor of 520: a hint of 480 gives 520, a hint of 600 gives 600.
    EXPECT_EQ(Window().width(), std::max(520, Window().sizeHint().width()));
}

// The cases sit on both sides of each limit: 58 shows neither part, 59 adds the rules, 60 adds the
// flag. With nothing saved the version reads as 56, below both.
INSTANTIATE_TEST_SUITE_P(Table, VersionGateTest,
                         ::testing::Values(GateCase{"NoneSaved", 0, false, false},
                                           GateCase{"Level58", 58, false, false},
                                           GateCase{"Level59", 59, true, false},
                                           GateCase{"Level60", 60, true, true}),
                         [](const ::testing::TestParamInfo<GateCase> &info) { return std::string(info.param.name); });

TEST_F(MainWindowTest, CollapsedHeaderHidesTheRulesAndIsRemembered)
{
    Seed({QStringLiteral("ws1"), QStringLiteral("c:\\ws1"), 59, {}, {}});
    Shown();
    auto *header = Child<QToolButton>("hotfileLabel");
    // The header's first character is the arrow: U+25BE points down when open, U+25B8 points right
    // when collapsed.
    EXPECT_TRUE(header->text().startsWith(QChar(0x25BE)));
    const int expandedHeight = Window().height();
    header->click();
    // The header itself must stay, or the rules could not be opened again.
    EXPECT_TRUE(Shows("hotfileLabel"));
    EXPECT_FALSE(Shows("hotfileTextEdit"));
    EXPECT_TRUE(header->text().startsWith(QChar(0x25B8)));
    EXPECT_LT(Window().height(), expandedHeight);
    EXPECT_FALSE(Value(QStringLiteral("hotfilesExpanded")).toBool());
}

TEST_F(MainWindowTest, NoWorkspaceHidesTheRulesAndTheFlagWritesNothing)
{
    Shown();
    EXPECT_TRUE(Listed().isEmpty());
    EXPECT_FALSE(Shows("hotfileLabel"));
    EXPECT_FALSE(Shows("hotfileTextEdit"));
    // toggle() works on a hidden check box too and emits its signal, so the handler runs with no
    // workspace selected. It must not create a providers group for an empty name.
    Child<QCheckBox>("hydratedAreHotfiles")->toggle();
    auto s = AppSettings();
    EXPECT_TRUE(s->childGroups().isEmpty() || !s->childGroups().contains(QStringLiteral("providers")));
}

TEST_F(MainWindowTest, FlagOfALevel60WorkspaceIsSaved)
{
    // No flag is seeded, which leaves the default to be seen first.
    Seed({QStringLiteral("ws1"), QStringLiteral("c:\\ws1"), 60, {}, {}});
    Shown();
    auto *flag = Child<QCheckBox>("hydratedAreHotfiles");
    EXPECT_TRUE(flag->isChecked());  // absent reads as true
    flag->setChecked(false);
    EXPECT_EQ(Value(QStringLiteral("providers/ws1/hydratedAreHotfiles")), QVariant(false));
}

// --- Hot-file rules ----------------------------------------------------------------------------

TEST_F(MainWindowTest, ValidRulesAreSavedAsTypedAndShownEscaped)
{
    // The old rule must be gone afterwards: a save replaces the list and does not append to it.
    Seed({QStringLiteral("ws1"), QStringLiteral("c:\\ws1"), 59, {QStringLiteral("//depot/old/...")}, {}});
    Shown();
    // Mixes the awkward inputs: runs of blanks, a line of three blanks, an empty line and an
    // excluding rule with a leading minus.
    SaveRules(QStringLiteral("//depot/art/...   binary+l   <10M\n   \n\n-//depot/art/tmp/...\n//depot/big/... >2M\n"));
    // Four entries come out of the five typed lines: the empty line is dropped, while the line of
    // three blanks is kept as typed.
    EXPECT_EQ(SavedRules(QStringLiteral("ws1")),
              (QStringList{QStringLiteral("//depot/art/...   binary+l   <10M"), QStringLiteral("   "),
                           QStringLiteral("-//depot/art/tmp/..."), QStringLiteral("//depot/big/... >2M")}));
    EXPECT_EQ(Status(), QStringLiteral("Hotfile mappings saved"));
    EXPECT_EQ(StatusState(), QStringLiteral("ok"));

    // Re-rendered with one blank between the parts, coloured, the size
    // bound's bracket escaped; the blank line is gone from the editor.
    auto *editor = Child<QTextEdit>("hotfileTextEdit");
    EXPECT_EQ(editor->toPlainText(),
              QStringLiteral("//depot/art/... binary+l <10M\n-//depot/art/tmp/...\n//depot/big/... >2M\n"));
    const QString html = editor->toHtml();
    EXPECT_FALSE(html.contains(QStringLiteral("color:#ff0000")));
    // Unescaped, "<10M" would be read as the start of a tag and vanish from the editor.
    EXPECT_TRUE(html.contains(QStringLiteral("&lt;10M")));
    EXPECT_TRUE(html.contains(QStringLiteral("#008000")));  // green

    // Selecting the workspace again shows the saved lines as typed.
    Window().loadProviders(QStringLiteral("ws1"));
    EXPECT_EQ(editor->toPlainText(), QStringLiteral("//depot/art/...   binary+l   <10M\n   \n-//depot/art/tmp/...\n"
                                                    "//depot/big/... >2M\n"));
}

// One faulty rule and the text that must appear in red for it.
struct BadRuleCase {
    const char *name;
    const char *line;
    const char *shownRed;  // the escaped text of the failing part
};

void PrintTo(const BadRuleCase &c, std::ostream *os) { *os << c.name; }

class BadRuleTest : public MainWindowTest, public ::testing::WithParamInterface<BadRuleCase> {};

TEST_P(BadRuleTest, BlocksTheSaveOfEveryRule)
{
    // A saved rule to compare against: any write, even of the good line alone, would replace it.
    Seed({QStringLiteral("ws1"), QStringLiteral("c:\\ws1"), 59, {QStringLiteral("//depot/kept/...")}, {}});
    Shown();
    // The good line comes first, so that code saving line by line would be caught.
    SaveRules(QStringLiteral("//depot/good/... binary\n") + QString::fromUtf8(GetParam().line) + u'\n');
    EXPECT_EQ(SavedRules(QStringLiteral("ws1")), QStringList{QStringLiteral("//depot/kept/...")});
    EXPECT_EQ(Status(), QStringLiteral("Fix the highlighted rules"));
    EXPECT_EQ(StatusState(), QStringLiteral("error"));
    const QString html = Child<QTextEdit>("hotfileTextEdit")->toHtml();
    // The good line stays green, the bad part turns red.
    EXPECT_TRUE(html.contains(QStringLiteral("#008000")));
    const qsizetype red = html.indexOf(QStringLiteral("#ff0000"));
    // Without a match the index is -1 and mid() would return the whole text, which would make the
    // next check meaningless.
    ASSERT_GE(red, 0) << html.toStdString();
    // Searches from the first red mark onwards, so the same text shown earlier in another colour
    // does not count.
    EXPECT_TRUE(html.mid(red).contains(QString::fromUtf8(GetParam().shownRed))) << html.toStdString();
    // Typed angle brackets must not get into the markup as a tag. The case with four parts is the
    // one that contains "<x>".
    EXPECT_FALSE(html.contains(QStringLiteral("<x>")));
}

// The expected red text starts at the first part that fails. A bad path is looked for by itself;
// with a good path it is the rest of the line, so "nosuchtype <1M" is expected in one piece with
// its size.
INSTANTIATE_TEST_SUITE_P(
    Table, BadRuleTest,
    ::testing::Values(BadRuleCase{"ClientSyntax", "//ws1/art/... binary", "//ws1/art/..."},
                      BadRuleCase{"LocalPath", "c:/ws1/art binary", "c:/ws1/art"},
                      BadRuleCase{"UnknownType", "//depot/a/... nosuchtype <1M", "nosuchtype &lt;1M"},
                      BadRuleCase{"ZeroSize", "//depot/a/... binary <0", "binary &lt;0"},
                      BadRuleCase{"SizeWithoutBracket", "//depot/a/... 10M", "10M"},
                      BadRuleCase{"MoreThanThreeParts", "//depot/a/... binary <1M <x>", "binary &lt;1M &lt;x&gt;"}),
    [](const ::testing::TestParamInfo<BadRuleCase> &info) { return std::string(info.param.name); });

TEST_F(MainWindowTest, AnEmptyEditorSavesAnEmptyList)
{
    Seed({QStringLiteral("ws1"), QStringLiteral("c:\\ws1"), 59, {QStringLiteral("//depot/old/...")}, {}});
    Shown();
    SaveRules(QString());
    // An empty list and not nullopt: the array is still saved, with no entries, and the old rule
    // is gone.
    EXPECT_EQ(SavedRules(QStringLiteral("ws1")), QStringList());
    EXPECT_EQ(Status(), QStringLiteral("Hotfile mappings saved"));
}

TEST_F(MainWindowTest, SaveWithoutAWorkspaceDoesNothing)
{
    Shown();
    SaveRules(QStringLiteral("//depot/art/... binary\n"));
    EXPECT_FALSE(AppSettings()->childGroups().contains(QStringLiteral("providers")));
    // The typed text stays in the editor and no status appears, neither success nor error.
    EXPECT_EQ(Child<QTextEdit>("hotfileTextEdit")->toPlainText(), QStringLiteral("//depot/art/... binary\n"));
    EXPECT_TRUE(Status().isEmpty());
}

// --- Log level and retention --------------------------------------------------------------------

TEST_F(MainWindowTest, AnUnknownSavedLevelReadsAsWarningAndLimitsTheLog)
{
    SetValue(QStringLiteral("selectedLogLevel"), 9);
    // Set away from warning first, so that the level found below must come from building the
    // window.
    AppLog().SetMaxSeverity(LOG_VERBOSE);
    Window();
    EXPECT_EQ(Child<QComboBox>("logLevelList")->currentText(), QStringLiteral("3 = Warning"));
    EXPECT_EQ(AppLog().MaxSeverity(), LOG_WARNING);
    EXPECT_EQ(Window().CurrentLogLevel(), LOG_WARNING);
}

// A change of the log level list. The numbers are list indexes and severities at once, which the
// test relies on when it compares the same value with both.
struct LevelCase {
    const char *name;
    int from;
    int to;
    bool asks;
    QMessageBox::StandardButton answer;
    int after;  // the level in force afterwards
};

void PrintTo(const LevelCase &c, std::ostream *os) { *os << c.name; }

class LogLevelTest : public MainWindowTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(LogLevelTest, AsksOnlyWhenRaisingIntoTheSlowLevels)
{
    const LevelCase &c = GetParam();
    // Written before the first Child call, because that call builds the window and reads the
    // starting level.
    SetValue(QStringLiteral("selectedLogLevel"), c.from);
    auto *list = Child<QComboBox>("logLevelList");
    AskedBox asked;
    // A box that should not come is answered too (and counted), so that the
    // case fails instead of waiting for ever.
    QPointer<QTimer> answerer = AnswerNextMessageBox(c.asks ? c.answer : QMessageBox::Cancel, &asked);
    // When a box comes up, this call returns only after the timer has answered it.
    list->setCurrentIndex(c.to);
    // If the timer has answered and is already deleted, the QPointer is null and deleting it does
    // nothing. Otherwise the timer is removed here, before it can answer a box of a later test or
    // write to asked after it is gone.
    delete answerer.data();
    // A count of exactly one also shows that setting the list back after Cancel does not ask
    // again.
    EXPECT_EQ(asked.count, c.asks ? 1 : 0);
    if (c.asks) {
        EXPECT_EQ(asked.title, QStringLiteral("Set Log Level?"));
        EXPECT_EQ(asked.text, QStringLiteral("Performance of placeholder-creation can be impacted at this log level or "
                                             "higher.\nDo you want to continue?"));
        EXPECT_EQ(asked.defaultButton, QMessageBox::Cancel);
    }
    // List, window, log and store must agree, after a cancelled change as well: with 3 to 5
    // cancelled, each of them is at 3.
    EXPECT_EQ(list->currentIndex(), c.after);
    EXPECT_EQ(Window().CurrentLogLevel(), c.after);
    EXPECT_EQ(AppLog().MaxSeverity(), c.after);
    EXPECT_EQ(Value(QStringLiteral("selectedLogLevel")).toInt(), c.after);
}

// The question belongs to the step from below 4 to 4 or higher. 3 to 5 and 0 to 4 cross that line
// and ask; 4 to 6 starts above it, 1 to 3 stays below it and 5 to 2 goes down, so none of these
// asks.
INSTANTIATE_TEST_SUITE_P(
    Table, LogLevelTest,
    ::testing::Values(LevelCase{"RaiseToDebugCancelled", 3, 5, true, QMessageBox::Cancel, 3},
                      LevelCase{"RaiseToDebugConfirmed", 3, 5, true, QMessageBox::Yes, 5},
                      LevelCase{"RaiseToInfoCancelled", 0, 4, true, QMessageBox::Cancel, 0},
                      LevelCase{"LowerFromDebug", 5, 2, false, QMessageBox::NoButton, 2},
                      LevelCase{"RaiseWithinSlowLevels", 4, 6, false, QMessageBox::NoButton, 6},
                      LevelCase{"RaiseBelowSlowLevels", 1, 3, false, QMessageBox::NoButton, 3}),
    [](const ::testing::TestParamInfo<LevelCase> &info) { return std::string(info.param.name); });

TEST_F(MainWindowTest, RetentionIsSavedAsTheStartUpReadsItWithARestartNotice)
{
    auto *files = Child<QSpinBox>("maxLogFilesSpinBox");
    auto *size = Child<QSpinBox>("maxLogFileSizeSpinBox");
    auto *notice = Child<QLabel>("retentionNotice");
    EXPECT_EQ(files->value(), 20);
    EXPECT_EQ(size->value(), 10);
    // A null pixmap on the label stands for "no notice".
    EXPECT_TRUE(notice->pixmap().isNull());

    size->setValue(25);
    // What the next start reads: both values as DWORDs.
    LogRetention next = ReadLogRetention();
    EXPECT_EQ(next.maxLogFiles, 20);
    EXPECT_EQ(next.maxLogFileSizeMB, 25);
    EXPECT_FALSE(notice->pixmap().isNull());
    EXPECT_EQ(notice->toolTip(), QStringLiteral("Restart required for changes to take effect"));

    // Back at the value the window started with, the notice goes away: it depends on the
    // difference from the start and not on whether something was edited.
    size->setValue(10);
    EXPECT_TRUE(notice->pixmap().isNull());
    EXPECT_TRUE(notice->toolTip().isEmpty());
    next = ReadLogRetention();
    EXPECT_EQ(next.maxLogFileSizeMB, 10);
}

TEST_F(MainWindowTest, AStoredRetentionBeyondTheRangeShowsAndSavesTheBound)
{
    // Above the spin box's maximum, which is 100, so the box cannot show it.
    SetValue(QStringLiteral("maxLogFiles"), 500);
    auto *files = Child<QSpinBox>("maxLogFilesSpinBox");
    EXPECT_EQ(files->value(), 100);
    // Changing one value saves both, so the 500 in the store is replaced by the 100 on display
    // although that box was not touched.
    Child<QSpinBox>("maxLogFileSizeSpinBox")->setValue(11);
    EXPECT_EQ(ReadLogRetention().maxLogFiles, 100);
    EXPECT_FALSE(Child<QLabel>("retentionNotice")->pixmap().isNull());
}

// --- Connection limit, theme ---------------------------------------------------------------------

TEST_F(MainWindowTest, ConnectionLimitGoesToThePoolAndTheSettings)
{
    Shown();
    auto *limit = Child<QSpinBox>("maxConnectionsLineEdit");
    EXPECT_EQ(limit->value(), ProviderCollection::kDefaultMaxConnections);

    // Takes effect at once in the collection as well as in the store.
    limit->setValue(4);
    EXPECT_EQ(collection_->GetMaxConnections(), 4);
    EXPECT_EQ(Value(QStringLiteral("global/clientApiMaxConnections")).toInt(), 4);

    // One is offered but not applied.
    limit->setValue(1);
    EXPECT_EQ(collection_->GetMaxConnections(), 4);
    EXPECT_EQ(Value(QStringLiteral("global/clientApiMaxConnections")).toInt(), 4);

    // The saved limit is what the window shows next time.
    SetValue(QStringLiteral("global/clientApiMaxConnections"), 7);
    // Hidden and shown again, because showing is what makes the window read the stored limit.
    Window().hide();
    Shown();
    EXPECT_EQ(limit->value(), 7);
    EXPECT_EQ(collection_->GetMaxConnections(), 4);  // shown, not applied
}

TEST_F(MainWindowTest, ThemeChoiceIsSavedAndApplied)
{
    auto *themes = Child<QComboBox>("themeList");
    // Nothing is saved yet, so this is the default.
    EXPECT_EQ(themes->currentIndex(), THEME_SYSTEM);
    themes->setCurrentIndex(THEME_DARK);
    EXPECT_EQ(Value(QStringLiteral("selectedTheme")).toInt(), THEME_DARK);
    // The frame helper's flag stands for the applied theme: it has to follow the choice without a
    // restart.
    EXPECT_TRUE(FramelessHelper::Instance()->Dark());
    themes->setCurrentIndex(THEME_LIGHT);
    EXPECT_FALSE(FramelessHelper::Instance()->Dark());
}

// --- Workspaces registered and removed through the collection --------------------------------

TEST_F(MainWindowTest, RegisteredWorkspaceIsSelectedAndRemovalGoesThroughTheCollection)
{
    Seed({QStringLiteral("other"), QStringLiteral("c:\\other"), 59, {}, {}});
    Shown();
    // Registered with capitals in the path and looked up below as "c:\\ws1\\a.txt", so the lookup
    // has to ignore case.
    ASSERT_TRUE(collection_->GetOrCreateProvider(u"C:\\Ws1", u"ws1", 60));
    // The collection asks the window to reload; the request is queued.
    auto *list = Child<QComboBox>("providersList");
    // The reload arrives through the event loop, so the list is not yet up to date when the call
    // above returns.
    ASSERT_TRUE(uitest::ProcessUntil([&] { return list->currentText() == QStringLiteral("ws1"); }));
    EXPECT_EQ(Listed().size(), 2);

    // Cancel keeps everything.
    AskedBox asked;
    // Has to be armed before the click, which does not return while the box is open.
    AnswerNextMessageBox(QMessageBox::Cancel, &asked);
    Child<QPushButton>("deleteProvider")->click();
    EXPECT_EQ(asked.count, 1);
    EXPECT_EQ(asked.title, QStringLiteral("Delete Provider?"));
    EXPECT_EQ(asked.text, QStringLiteral("Are you sure?"));
    // After Cancel no removal may be under way, and the provider must still be found by path.
    EXPECT_FALSE(Window().RemovalPending());
    EXPECT_TRUE(collection_->GetProviderByFilepath(u"c:\\ws1\\a.txt"));

    AnswerNextMessageBox(QMessageBox::Yes, &asked);
    Child<QPushButton>("deleteProvider")->click();
    // The same record is used for both boxes, so the second answer brings the count to 2.
    EXPECT_EQ(asked.count, 2);
    auto *remove = Child<QPushButton>("deleteProvider");
    // The removal ends in the event loop. Waiting for the button to be enabled as well as for the
    // shorter list means waiting for the end and not for a state in between.
    ASSERT_TRUE(uitest::ProcessUntil([&] { return remove->isEnabled() && Listed().size() == 1; }));
    EXPECT_EQ(Listed(), QStringList{QStringLiteral("other")});
    EXPECT_FALSE(collection_->GetProviderByFilepath(u"c:\\ws1\\a.txt"));
    EXPECT_TRUE(collection_->GetProviders().empty());
    EXPECT_FALSE(AppSettings()->childGroups().isEmpty());
    auto s = AppSettings();
    s->beginGroup(QStringLiteral("providers"));
    // The settings of the removed workspace must be gone from the store, and those of the other
    // one untouched.
    EXPECT_EQ(s->childGroups(), QStringList{QStringLiteral("other")});
    s->endGroup();
    // After a removal the first workspace is shown, not a remembered one.
    EXPECT_EQ(list->currentText(), QStringLiteral("other"));
}

TEST_F(MainWindowTest, RemovingTheOnlyWorkspaceEmptiesTheListAndTheSelection)
{
    // Registered before the window exists, so the first load already lists it and no queued reload
    // has to be awaited.
    ASSERT_TRUE(collection_->GetOrCreateProvider(u"c:\\ws1", u"ws1", 59));
    Shown();
    ASSERT_EQ(Listed(), QStringList{QStringLiteral("ws1")});
    EXPECT_TRUE(Shows("hotfileLabel"));
    AskedBox asked;
    AnswerNextMessageBox(QMessageBox::Yes, &asked);
    Child<QPushButton>("deleteProvider")->click();
    ASSERT_TRUE(uitest::ProcessUntil([&] { return Listed().isEmpty() && Child<QPushButton>("deleteProvider")->isEnabled(); }));
    // Passes for an empty value and for a missing one; what matters is that the removed name is
    // not remembered.
    EXPECT_EQ(Value(QStringLiteral("providerToSelect")).toString(), QString());
    EXPECT_FALSE(Shows("hotfileLabel"));
    EXPECT_TRUE(collection_->GetProviders().empty());
}

// --- The tray -----------------------------------------------------------------------------------

struct SeverityCase {
    const char *name;
    const char *severity;
    QSystemTrayIcon::MessageIcon icon;
};

void PrintTo(const SeverityCase &c, std::ostream *os) { *os << c.name; }

// Calls free functions only, so it does without the window fixture.
class TrayMessageIconTest : public ::testing::TestWithParam<SeverityCase> {};

TEST_P(TrayMessageIconTest, ComparesTheSeverityExactly)
{
    const QString severity = QString::fromUtf8(GetParam().severity);
    EXPECT_EQ(TrayMessageIcon(severity), GetParam().icon);
    // The severity goes into the title unchanged, so an empty one gives just "Vessix - ".
    EXPECT_EQ(TrayMessageTitle(severity), QStringLiteral("Vessix - ") + severity);
}

// The comparison is case-sensitive: "error" gives the critical icon, while "Error" gives none, as
// does a severity without an icon of its own.
INSTANTIATE_TEST_SUITE_P(Table, TrayMessageIconTest,
                         ::testing::Values(SeverityCase{"Warning", "warning", QSystemTrayIcon::Warning},
                                           SeverityCase{"Error", "error", QSystemTrayIcon::Critical},
                                           SeverityCase{"Fatal", "fatal", QSystemTrayIcon::Critical},
                                           SeverityCase{"CapitalError", "Error", QSystemTrayIcon::NoIcon},
                                           SeverityCase{"Info", "info", QSystemTrayIcon::NoIcon},
                                           SeverityCase{"Empty", "", QSystemTrayIcon::NoIcon}),
                         [](const ::testing::TestParamInfo<SeverityCase> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(MainWindowTest, TrayMenuHoldsTheFiveActionsInOrder)
{
    QMenu *menu = Window().TrayMenu();
    ASSERT_NE(menu, nullptr);
    QStringList shown;
    // Turns the menu into a list of "name=text" entries with "-" for a separator, so one
    // comparison covers order, object names and shortcut letters.
    for (QAction *action : menu->actions())
        shown.append(action->isSeparator() ? QStringLiteral("-") : action->objectName() + u'=' + action->text());
    EXPECT_EQ(shown, (QStringList{QStringLiteral("activityMonitorAction=&Download Monitor"),
                                  QStringLiteral("logAction=Show &Log"), QStringLiteral("configAction=&Settings"),
                                  QStringLiteral("aboutAction=&About"), QStringLiteral("-"),
                                  QStringLiteral("quitAction=&Quit")}));
    QSystemTrayIcon *tray = Window().TrayIcon();
    EXPECT_TRUE(tray->isVisible());
    EXPECT_EQ(tray->toolTip(), QStringLiteral("Vessix"));
    EXPECT_EQ(tray->contextMenu(), menu);
    EXPECT_FALSE(tray->icon().isNull());
    // Building the window puts the icon in the tray but must not open the window itself.
    EXPECT_TRUE(Window().isHidden());
}

TEST_F(MainWindowTest, TrayActionsOpenTheirWindows)
{
    const auto trigger = [&](const char *name) { Window().findChild<QAction *>(QLatin1String(name))->trigger(); };
    trigger("activityMonitorAction");
    EXPECT_TRUE(Window().DownloadMonitor().isVisible());
    trigger("aboutAction");
    EXPECT_TRUE(Window().About().isVisible());
    trigger("configAction");
    EXPECT_TRUE(Window().isVisible());
    // None of the three actions may open the log window along the way.
    EXPECT_FALSE(Window().Logs().isVisible());
}

// A kind of click on the tray icon, and whether the download monitor and the log window are open
// afterwards.
struct ActivationCase {
    const char *name;
    QSystemTrayIcon::ActivationReason reason;
    bool monitor;
    bool log;
};

void PrintTo(const ActivationCase &c, std::ostream *os) { *os << c.name; }

class TrayActivationTest : public MainWindowTest, public ::testing::WithParamInterface<ActivationCase> {};

TEST_P(TrayActivationTest, OpensTheWindowOfTheClick)
{
    // The slot is called directly, since no real tray icon can be clicked here.
    Window().onTrayActivated(GetParam().reason);
    EXPECT_EQ(Window().DownloadMonitor().isVisible(), GetParam().monitor);
    EXPECT_EQ(Window().Logs().isVisible(), GetParam().log);
    EXPECT_FALSE(Window().isVisible());
    EXPECT_FALSE(Window().About().isVisible());
}

INSTANTIATE_TEST_SUITE_P(
    Table, TrayActivationTest,
    ::testing::Values(ActivationCase{"SingleClick", QSystemTrayIcon::Trigger, false, false},
                      ActivationCase{"DoubleClick", QSystemTrayIcon::DoubleClick, true, false},
                      ActivationCase{"MiddleClick", QSystemTrayIcon::MiddleClick, false, true},
                      ActivationCase{"ContextMenu", QSystemTrayIcon::Context, false, false},
                      ActivationCase{"Unknown", QSystemTrayIcon::Unknown, false, false}),
    [](const ::testing::TestParamInfo<ActivationCase> &info) { return std::string(info.param.name); });

// Records what reaches the application log: severity name, function, text.
class MainWindowLogSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> records;

protected:
    void sink_it_(const spdlog::details::log_msg &msg) override
    {
        // The function name is null for a record without a source location, and a std::string must
        // not be built from null.
        records.push_back(std::string(msg.source.funcname ? msg.source.funcname : "") + " | " +
                          std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}
};

TEST_F(MainWindowTest, ClickedNotificationIsLoggedAtInfo)
{
    auto sink = std::make_shared<MainWindowLogSink>();
    // Built before the sink is attached, so records from its construction are not counted.
    // Construction also sets the log level, which is why the level is set after it.
    Window();
    AppLog().AddAppender(sink);
    AppLog().SetMaxSeverity(LOG_WARNING);
    Window().messageClicked();
    // At warning level the info record is filtered out before it reaches the sink.
    EXPECT_TRUE(sink->records.empty());
    AppLog().SetMaxSeverity(LOG_INFO);
    Window().messageClicked();
    // Detached before the assertion below, which would otherwise leave the test with the sink
    // still attached to the shared log.
    AppLog().RemoveAppender(sink.get());
    ASSERT_EQ(sink->records.size(), 1u);
    EXPECT_NE(sink->records[0].find("VessixMainWindow::messageClicked"), std::string::npos) << sink->records[0];
    // Compares the text letter by letter as it is logged, so a change of the message has to be
    // made here too.
    EXPECT_NE(sink->records[0].find("| Sysytay message clicked"), std::string::npos) << sink->records[0];
}

// Counts the message boxes on screen. Hidden ones are skipped, since a closed box may live on as
// an object.
int VisibleQuitBoxes()
{
    int count = 0;
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (qobject_cast<QMessageBox *>(widget) && widget->isVisible())
            ++count;
    return count;
}

TEST_F(MainWindowTest, QuitAsksInOneBoxAndCancelKeepsRunning)
{
    auto *quit = Window().findChild<QAction *>(QStringLiteral("quitAction"));
    Window().DownloadMonitor().show();
    bool quitting = false;
    // The window is the context object, so the connection ends with it.
    QObject::connect(&uitest::App(), &QCoreApplication::aboutToQuit, &Window(), [&] { quitting = true; });
    quit->trigger();
    // Triggered again while the first box is open. That this line is reached shows that the box
    // does not block, and the count below that no second one is made.
    quit->trigger();
    QMessageBox &box = Window().QuitBox();
    EXPECT_TRUE(box.isVisible());
    EXPECT_EQ(VisibleQuitBoxes(), 1);
    EXPECT_EQ(box.windowTitle(), QStringLiteral("Quit Vessix?"));
    EXPECT_EQ(box.text(), QStringLiteral("Are you sure you want to Quit?\nIn-progress download operations will be stopped."));
    EXPECT_EQ(box.icon(), QMessageBox::Warning);
    // With Cancel as default, pressing Enter by mistake does not quit.
    EXPECT_EQ(box.defaultButton(), box.button(QMessageBox::Cancel));
    EXPECT_NE(box.button(QMessageBox::Yes), nullptr);

    box.button(QMessageBox::Cancel)->click();
    EXPECT_FALSE(box.isVisible());
    // Gives a queued quit the chance to arrive, so that the check after it means something.
    QCoreApplication::processEvents();
    EXPECT_FALSE(quitting);
    EXPECT_TRUE(Window().DownloadMonitor().isVisible());
    Window().DownloadMonitor().hide();
}

TEST_F(MainWindowTest, QuitConfirmedEndsTheEventLoop)
{
    // An event loop that ended on a quit does not run again in this process
    // (modal dialogs return at once afterwards): the scenario runs in a child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // exec() returns 0 after a quit, and the child then exits with 0. If Yes did not quit, the
    // fallback would end the loop with 7, the child would exit with 1 and the test would fail
    // instead of hanging.
    EXPECT_EXIT(
        {
            auto *quit = Window().findChild<QAction *>(QStringLiteral("quitAction"));
            QTimer::singleShot(0, &Window(), [&] {
                quit->trigger();
                // The click comes from a second timer, when the loop has had time to show the box.
                QTimer::singleShot(20, &Window(), [&] { Window().QuitBox().button(QMessageBox::Yes)->click(); });
            });
            // A Yes that does not quit would leave the loop to this.
            QTimer::singleShot(5000, &Window(), [] { QCoreApplication::exit(7); });
            const int code = QCoreApplication::exec() == 0 ? 0 : 1;
            // The child ends without destructors: its own folder goes first.
            dir_.remove();
            std::_Exit(code);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(MainWindowTest, ShowLogOpensTheFileManagerAtTheLogFileWithoutTheWindow)
{
    // The log file as the running program has it, and a file manager that
    // records what it was asked to open.
    const QString logFolder = dir_.path() + QStringLiteral("/.vessix");
    // The home directory is the temporary one, so this is the ".vessix" folder in the user's home.
    ASSERT_TRUE(QDir().mkpath(logFolder));
    QFile log(logFolder + QStringLiteral("/vessix.csv"));
    ASSERT_TRUE(log.open(QIODevice::WriteOnly));
    log.close();
    const QString opened = dir_.path() + QStringLiteral("/opened.txt");
    const QString opener = dir_.path() + QStringLiteral("/opener.sh");
    QFile script(opener);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    // Writes to a temporary name and then renames it. The file the test waits for thus appears
    // with its full content and is not read half written.
    script.write(("#!/bin/sh\nprintf '%s' \"$1\" > '" + opened + ".tmp' && mv '" + opened + ".tmp' '" + opened +
                  "'\n")
                     .toUtf8());
    // Closed before use, so that the text is on disk and the system does not refuse to run a file
    // still open for writing.
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    env_.Set("VESSIX_SHELL_OPEN", opener.toStdString());

    Window().findChild<QAction *>(QStringLiteral("logAction"))->trigger();
    ASSERT_TRUE(uitest::ProcessUntil([&] { return QFile::exists(opened); }));
    QFile result(opened);
    ASSERT_TRUE(result.open(QIODevice::ReadOnly));
    // The folder is handed over, not the path of the log file in it. The script prints no line
    // break, so the text can be compared whole.
    EXPECT_EQ(QString::fromUtf8(result.readAll()), logFolder);
    EXPECT_TRUE(Window().isHidden());
}

TEST_F(MainWindowTest, LoginPromptAskedFromAWorkerReturnsWhatTheDialogGives)
{
    // Built here on the test's thread. Left to the worker's first Window() call, the widgets would
    // be created on the wrong thread.
    Window();
    const auto ask = [&] {
        return std::async(std::launch::async, [&] {
            QString password;
            // The worker waits while the slot runs on the window's thread, so that thread must
            // keep handling events. Called from the window's own thread, this connection type
            // would deadlock.
            QMetaObject::invokeMethod(&Window(), "loginPrompt", Qt::BlockingQueuedConnection,
                                      Q_RETURN_ARG(QString, password), Q_ARG(QString, QStringLiteral("ssl:vcs:1666")),
                                      Q_ARG(QString, QStringLiteral("ada")), Q_ARG(QString, QString()));
            return password;
        });
    };
    const auto answer = [](bool accept) {
        auto *poll = new QTimer;
        QObject::connect(poll, &QTimer::timeout, [poll, accept] {
            auto *dialog = qobject_cast<LoginDialog *>(QApplication::activeModalWidget());
            // The dialog may not be up yet; the next tick tries again.
            if (!dialog)
                return;
            poll->stop();
            poll->deleteLater();
            EXPECT_TRUE(dialog->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
            // Typed for Cancel as well, so the empty result then shows that the text was discarded
            // and not that there was none.
            QTest::keyClicks(dialog->Password(), QStringLiteral("s3cret pw"));
            (accept ? dialog->OkButton() : dialog->CancelButton())->click();
        });
        poll->start(10);
    };
    for (const bool accept : {true, false}) {
        // Armed before the question is asked, since the dialog opens and waits inside the event
        // processing below.
        answer(accept);
        auto result = ask();
        // Polls the result without blocking while events are handled. Calling get() right away
        // would stop the very thread that has to show the dialog, and neither side would go on.
        ASSERT_TRUE(uitest::ProcessUntil(
            [&] { return result.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }));
        EXPECT_EQ(result.get(), accept ? QStringLiteral("s3cret pw") : QString());
    }
}

} // namespace vessixmainwindowtest
