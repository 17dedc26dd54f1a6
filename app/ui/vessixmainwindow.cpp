/*
 * Builds the settings window and keeps its controls, the stored settings and the running program
 * in step. The constructor creates the widgets, fills them from the settings and then connects the
 * change signals, so that this first filling does not count as a user's edit. Showing the window
 * rebuilds the workspace list, and the entry that becomes current loads its own rules and flag.
 * The change handlers store new values at once, while hotfile rules wait for the Save button. News
 * from other threads, such as a registered workspace or a finished removal, arrives through queued
 * calls.
 */
#include "app/ui/vessixmainwindow.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QShowEvent>
#include <QSpacerItem>
#include <QSpinBox>
#include <QStyle>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <mutex>
#include <string>

#include "app/host/log/applogger.h"
#include "app/host/log/logsetup.h"
#include "app/provider/hotfiles.h"
#include "app/provider/providercollection.h"
#include "app/service/registrysettings.h"
#include "app/ui/framelesshelper.h"
#include "app/ui/theme.h"
#include "lib/support/error.h"
#include "platform/process.h"

namespace {

QString MainWindowText(const char *text) { return QCoreApplication::translate("VessixMainWindowClass", text); }

// Stands in when no level is saved, when the saved text is not a number, or when the number lies
// outside LOG_NONE to LOG_VERBOSE.
constexpr int kDefaultLogLevel = LOG_WARNING;
// Levels from this one on slow the creation of placeholders down: raising
// the level to it from below asks first.
constexpr int kSlowLogLevel = LOG_INFO;
constexpr int kHotfilesFromServerVersion = 59;
constexpr int kHydratedFlagFromServerVersion = 60;
// Assumed for a workspace without a readable serverVersion. 56 is below both levels above, so such
// a workspace offers neither the rules nor the flag.
constexpr int kDefaultServerVersion = 56;
constexpr int kHotfileStatusClearMs = 4000;
constexpr int kMainWindowMinimumWidth = 520;

// The index of a name is its level, and the constructor uses it as both position and data of the
// list entry. The order must therefore stay that of the LOG_ values, and the constructor's loop
// count must match the number of names.
const char *const kLogLevelNames[] = {"0 = None",    "1 = Fatal", "2 = Error",  "3 = Warning",
                                      "4 = Info",    "5 = Debug", "6 = Verbose"};
// In the order of ThemeKind: the index is the value stored under "selectedTheme".
const char *const kThemeNames[] = {"System", "Light", "Dark"};

// The role is a dynamic property that a style sheet can select on; null leaves it unset, as for
// the plain row labels.
QLabel *MainWindowLabel(const QString &name, const QString &text, const char *role, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(name);
    if (role)
        label->setProperty("role", QString::fromLatin1(role));
    return label;
}

// A combo box that takes the free width of its row.
QComboBox *MainWindowCombo(const QString &name, const QString &accessible, QWidget *parent)
{
    auto *combo = new QComboBox(parent);
    combo->setObjectName(name);
    combo->setAccessibleName(accessible);
    combo->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    return combo;
}

// The range also clamps values set by code: 250 put into a box of 1 to 100 becomes 100.
QSpinBox *MainWindowSpin(const QString &name, const QString &accessible, int min, int max, QWidget *parent)
{
    auto *spin = new QSpinBox(parent);
    spin->setObjectName(name);
    spin->setAccessibleName(accessible);
    spin->setRange(min, max);
    return spin;
}

// A card of one section: a group box without title.
QGroupBox *MainWindowCard(const QString &name, QWidget *parent)
{
    auto *card = new QGroupBox(parent);
    card->setObjectName(name);
    card->setTitle(QString());
    return card;
}

// Column 0 keeps the width of its labels and column 1 takes the rest. The grid has no parent yet:
// the caller must put it into a layout or a card.
QGridLayout *MainWindowGrid(const QString &name)
{
    auto *grid = new QGridLayout();
    grid->setObjectName(name);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(8);
    grid->setColumnStretch(1, 1);
    return grid;
}

// Returns the fallback for a missing key and for a value that does not parse as a number. A number
// is returned as stored, even a negative one, so checking the range is up to the caller.
int ReadSettingsInt(QSettings &settings, const QString &key, int fallback)
{
    if (!settings.contains(key))
        return fallback;
    bool ok = false;
    const int value = settings.value(key).toInt(&ok);
    return ok ? value : fallback;
}

// The HTML of one checked part of a rule: green when it passed, red when not.
QString RulePartHtml(const QString &text, bool passed, bool blankAfterTag)
{
    QString html = passed ? QStringLiteral("<span style = \"color:green\">") : QStringLiteral("<span style = \"color:red\">");
    // The blank separates the pattern from the path before it. It has to survive in the editor,
    // because the next save splits the line at blanks again.
    if (blankAfterTag)
        html += u' ';
    // Escaping makes a rule containing "<" or "&" appear as typed instead of being read as markup.
    return html + text.toHtmlEscaped() + QStringLiteral("</span>");
}

} // namespace

// The window as the collection's reload handler sees it: null once the window
// is being destroyed. The handler posts under the lock, so no request is
// posted to a window that is going away (a posted one is discarded with it).
struct VessixMainWindow::ReloadTarget {
    std::mutex mutex;
    VessixMainWindow *window = nullptr;
};

// The collection is not owned and may be null: then no reload handler is set, removing a workspace
// destroys nothing, and the connection limit falls back to the default. When given, it must
// outlive the window, whose destructor still calls it.
VessixMainWindow::VessixMainWindow(ProviderCollection *collection, QWidget *parent)
    : QMainWindow(parent),
      collection(collection),
      aboutWindow(QString::fromStdString(GetAgentProgram())),
      quitBox(QMessageBox::Warning, MainWindowText("Quit Vessix?"),
              MainWindowText("Are you sure you want to Quit?\nIn-progress download operations will be stopped."),
              QMessageBox::Yes | QMessageBox::Cancel)
{
    BuildForm();
    InstallTitleBar(this, CAPTION_MINIMIZE | CAPTION_CLOSE);
    hide();

    auto settings = AppSettings();

    // Log level: the saved one limits the running log from here on.
    for (int level = 0; level < 7; ++level)
        logLevelList->addItem(MainWindowText(kLogLevelNames[level]), level);
    int level = ReadSettingsInt(*settings, QStringLiteral("selectedLogLevel"), kDefaultLogLevel);
    // The level is used as a list index below, so a number outside the list is replaced before it
    // gets there.
    if (level < LOG_NONE || level > LOG_VERBOSE)
        level = kDefaultLogLevel;
    currentLogLevel = level;
    // Set before onLogLevelChanged is connected; otherwise restoring a high level could ask the
    // user to confirm it at every start.
    logLevelList->setCurrentIndex(level);
    if (AppLog().MaxSeverity() != level)
        AppLog().SetMaxSeverity(level);

    // Retention: the values in force since start; changes apply at the next.
    startMaxLogFiles = ReadSettingsInt(*settings, QStringLiteral("maxLogFiles"), LogRetention::kDefaultMaxFiles);
    startMaxLogFileSizeMB =
        ReadSettingsInt(*settings, QStringLiteral("maxLogFileSizeMB"), LogRetention::kDefaultMaxFileSizeMB);
    {
        const QSignalBlocker blockFiles(maxLogFilesSpinBox);
        const QSignalBlocker blockSize(maxLogFileSizeSpinBox);
        maxLogFilesSpinBox->setValue(startMaxLogFiles);
        maxLogFileSizeSpinBox->setValue(startMaxLogFileSizeMB);
    }
    const QString retentionTip = MainWindowText("Changes take effect on next application start");
    for (QWidget *widget : {static_cast<QWidget *>(labelLogRetention), static_cast<QWidget *>(maxLogFilesSpinBox),
                            static_cast<QWidget *>(maxLogFileSizeSpinBox)})
        widget->setToolTip(retentionTip);
    retentionNotice = new QLabel(this);
    retentionNotice->setObjectName(QStringLiteral("retentionNotice"));
    // The label takes its 16 by 16 pixels even while empty, so the row does not shift when the
    // warning icon appears or goes.
    retentionNotice->setFixedSize(16, 16);
    horizontalLayoutLogRetentionControls->insertWidget(0, retentionNotice);

    // Theme.
    for (int kind = 0; kind < 3; ++kind)
        themeList->addItem(MainWindowText(kThemeNames[kind]), kind);
    const int theme = ReadSettingsInt(*settings, QStringLiteral("selectedTheme"), THEME_SYSTEM);
    // A saved number outside the list, such as 7, leaves the first entry, System, selected;
    // ApplyAppTheme then logs it and changes nothing.
    if (theme >= 0 && theme < themeList->count())
        themeList->setCurrentIndex(theme);
    Utilities::ApplyAppTheme(theme);

    BuildTray();

    // Connected only now, after the lists and boxes have their first values. The workspace list is
    // still empty here: it is filled at each show, when its signal is wanted.
    connect(providersList, &QComboBox::currentTextChanged, this, &VessixMainWindow::onProviderSelected);
    connect(logLevelList, &QComboBox::currentTextChanged, this, &VessixMainWindow::onLogLevelChanged);
    connect(maxLogFilesSpinBox, &QSpinBox::valueChanged, this, &VessixMainWindow::onLogRetentionChanged);
    connect(maxLogFileSizeSpinBox, &QSpinBox::valueChanged, this, &VessixMainWindow::onLogRetentionChanged);
    connect(themeList, &QComboBox::currentTextChanged, this, &VessixMainWindow::onThemeChanged);
    connect(deleteProvider, &QPushButton::clicked, this, &VessixMainWindow::onDeleteProvider);
    connect(openLogLocation, &QPushButton::clicked, this, &VessixMainWindow::onOpenLogLocation);
    connect(maxConnectionsLineEdit, &QSpinBox::valueChanged, this, &VessixMainWindow::onMaxConnectionsChanged);
    connect(hotfileAddRuleLabel, &QPushButton::clicked, this, &VessixMainWindow::ValidateHotFileTextAndSave);
    connect(hydratedAreHotfiles, &QCheckBox::toggled, this, &VessixMainWindow::HydratedAreHotfilesToggle);
    ConnectApplication();

    // A key an earlier release wrote with a typo.
    settings->remove(QStringLiteral("provderToSelect"));

    {
        const QSignalBlocker block(hotfileLabel);
        hotfileLabel->setChecked(settings->value(QStringLiteral("hotfilesExpanded"), true).toBool());
    }
    // Remembers the folded or unfolded state for the next start and lays the section out again.
    connect(hotfileLabel, &QToolButton::toggled, this, [this](bool expanded) {
        AppSettings()->setValue(QStringLiteral("hotfilesExpanded"), expanded);
        updateHotfileSection();
    });
    settings.reset();

    // Workspaces registered while the program runs become the selection.
    reloadTarget = std::make_shared<ReloadTarget>();
    reloadTarget->window = this;
    if (collection) {
        // The handler holds only a weak reference: once the window has released the target, lock()
        // gives null and the call ends without effect.
        std::weak_ptr<ReloadTarget> target = reloadTarget;
        collection->SetWorkspacesChangedHandler([target](const std::u16string &clientName) {
            const std::shared_ptr<ReloadTarget> held = target.lock();
            if (!held)
                return;
            std::lock_guard<std::mutex> lock(held->mutex);
            if (held->window)
                QMetaObject::invokeMethod(held->window, "loadProviders", Qt::QueuedConnection,
                                          Q_ARG(QString, QString::fromStdU16String(clientName)));
        });
    }

    updateHotfileSection();
    // Keeps the minimum sizes of the form and the card at what their contents need, so that rows
    // are not squeezed when the hotfile section unfolds.
    verticalLayout->setSizeConstraint(QLayout::SetMinimumSize);
    workspaceCardLayout->setSizeConstraint(QLayout::SetMinimumSize);
    FitToContents();
}

// Closes the ways back into the window before its members go: first the reload target, then the
// handler, then the removal thread. Each of them could otherwise still use the window during its
// destruction.
VessixMainWindow::~VessixMainWindow()
{
    {
        // Waits for a handler that is posting at this moment; a later call finds null and posts
        // nothing.
        std::lock_guard<std::mutex> lock(reloadTarget->mutex);
        reloadTarget->window = nullptr;
    }
    if (collection)
        collection->SetWorkspacesChangedHandler(nullptr);
    // The thread uses this object and the collection, so it must end first, even if that means
    // waiting for a long removal. Destroying a std::thread that is still joinable would end the
    // program.
    if (deleteThread.joinable())
        deleteThread.join();
    // Deleting the menu also takes it out of the window's children, so it is not deleted a second
    // time with them.
    delete trayMenu;
    trayMenu = nullptr;
    // The quit box, the windows and the tray icon go with the members and the
    // window's children.
}

// Creates the widgets of the Workspace, Logging and Application cards from top to bottom. It reads
// no setting and connects no signal; the constructor does both afterwards and relies on the member
// pointers set here. The widgets belong to their parents, so these pointers stay valid as long as
// the form does.
void VessixMainWindow::BuildForm()
{
    setObjectName(QStringLiteral("VessixMainWindowClass"));
    setWindowTitle(MainWindowText("Settings"));
    resize(kMainWindowMinimumWidth, 640);
    setMinimumWidth(kMainWindowMinimumWidth);

    auto *central = new QWidget(this);
    central->setObjectName(QStringLiteral("centralwidget"));
    verticalLayout = new QVBoxLayout(central);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->setSpacing(6);
    verticalLayout->setContentsMargins(20, 12, 20, 16);

    // Appends a heading and a wrapping caption to the main layout. The layout stacks in the order
    // of the calls, so this has to run before the section's card is added.
    const auto section = [&](const char *headingName, const char *heading, const char *captionName,
                             const char *caption) {
        verticalLayout->addWidget(
            MainWindowLabel(QLatin1String(headingName), MainWindowText(heading), "SettingsHeading", central));
        QLabel *text = MainWindowLabel(QLatin1String(captionName), MainWindowText(caption), "SettingsCaption", central);
        text->setWordWrap(true);
        verticalLayout->addWidget(text);
    };

    // Workspace.
    section("headingWorkspace", "Workspace", "captionWorkspace", "The linked DevEdoz workspace and its hotfile rules");
    workspaceCard = MainWindowCard(QStringLiteral("workspaceCard"), central);
    workspaceCardLayout = new QVBoxLayout(workspaceCard);
    workspaceCardLayout->setObjectName(QStringLiteral("workspaceCardLayout"));
    workspaceCardLayout->setSpacing(8);
    workspaceCardLayout->setContentsMargins(6, 6, 6, 6);
    auto *workspaceGrid = MainWindowGrid(QStringLiteral("workspaceGrid"));
    workspaceGrid->addWidget(
        MainWindowLabel(QStringLiteral("labelWorkspace"), MainWindowText("Linked workspace"), nullptr, workspaceCard), 0,
        0);
    providersList = MainWindowCombo(QStringLiteral("providersList"), MainWindowText("Workspace"), workspaceCard);
    workspaceGrid->addWidget(providersList, 0, 1);
    deleteProvider = new QPushButton(MainWindowText("Remove"), workspaceCard);
    deleteProvider->setObjectName(QStringLiteral("deleteProvider"));
    deleteProvider->setAccessibleName(MainWindowText("Remove Provider"));
    workspaceGrid->addWidget(deleteProvider, 0, 2);
    workspaceCardLayout->addLayout(workspaceGrid);

    hydratedAreHotfiles = new QCheckBox(MainWindowText("Don't free downloaded files on sync/revert"), workspaceCard);
    hydratedAreHotfiles->setObjectName(QStringLiteral("hydratedAreHotfiles"));
    hydratedAreHotfiles->setAccessibleName(MainWindowText("Don't Free Downloaded Files"));
    workspaceCardLayout->addWidget(hydratedAreHotfiles);

    hotfileLabel = new QToolButton(workspaceCard);
    hotfileLabel->setObjectName(QStringLiteral("hotfileLabel"));
    hotfileLabel->setText(MainWindowText("Hotfile mappings"));
    hotfileLabel->setAccessibleName(MainWindowText("Hotfile mappings"));
    hotfileLabel->setToolButtonStyle(Qt::ToolButtonTextOnly);
    // The button serves as a fold switch: checked means unfolded, which updateHotfileSection reads
    // back.
    hotfileLabel->setCheckable(true);
    hotfileLabel->setChecked(true);
    hotfileLabel->setProperty("role", QStringLiteral("SettingsSubheading"));
    workspaceCardLayout->addWidget(hotfileLabel);
    hotfileCaption = MainWindowLabel(QStringLiteral("hotfileCaption"),
                                     MainWindowText("One mapping per line. Rules are validated when saved."),
                                     "SettingsCaption", workspaceCard);
    workspaceCardLayout->addWidget(hotfileCaption);
    hotfileTextEdit = new QTextEdit(workspaceCard);
    hotfileTextEdit->setObjectName(QStringLiteral("hotfileTextEdit"));
    hotfileTextEdit->setAccessibleName(MainWindowText("Hotfile Rules"));
    hotfileTextEdit->setMinimumHeight(110);
    workspaceCardLayout->addWidget(hotfileTextEdit);
    auto *hotfileSaveRow = new QHBoxLayout();
    hotfileSaveRow->setObjectName(QStringLiteral("hotfileSaveRow"));
    // The expanding spacer takes the free width and pushes the status text and the Save button to
    // the right edge.
    hotfileSaveRow->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    hotfileSaveStatus = new QLabel(workspaceCard);
    hotfileSaveStatus->setObjectName(QStringLiteral("hotfileSaveStatus"));
    hotfileSaveStatus->setAccessibleName(MainWindowText("Hotfile save status"));
    hotfileSaveStatus->setAlignment(Qt::AlignVCenter);
    hotfileSaveRow->addWidget(hotfileSaveStatus, 0, Qt::AlignVCenter);
    hotfileAddRuleLabel = new QPushButton(MainWindowText("Save"), workspaceCard);
    hotfileAddRuleLabel->setObjectName(QStringLiteral("hotfileAddRuleLabel"));
    hotfileAddRuleLabel->setAccessibleName(MainWindowText("Save Hotfile Rules"));
    hotfileSaveRow->addWidget(hotfileAddRuleLabel);
    workspaceCardLayout->addLayout(hotfileSaveRow);
    verticalLayout->addWidget(workspaceCard);
    verticalLayout->addItem(new QSpacerItem(20, 10, QSizePolicy::Minimum, QSizePolicy::Fixed));

    // Logging.
    section("headingLogging", "Logging", "captionLogging", "Diagnostic log detail, retention, and location");
    QGroupBox *loggingCard = MainWindowCard(QStringLiteral("loggingCard"), central);
    auto *loggingGrid = MainWindowGrid(QStringLiteral("loggingGrid"));
    loggingGrid->setContentsMargins(6, 6, 6, 6);
    loggingCard->setLayout(loggingGrid);
    loggingGrid->addWidget(
        MainWindowLabel(QStringLiteral("labelLogLevel"), MainWindowText("Maximum log level"), nullptr, loggingCard), 0,
        0);
    logLevelList = MainWindowCombo(QStringLiteral("logLevelList"), MainWindowText("Log Level"), loggingCard);
    loggingGrid->addWidget(logLevelList, 0, 1);
    labelLogRetention =
        MainWindowLabel(QStringLiteral("labelLogRetention"), MainWindowText("Log retention"), nullptr, loggingCard);
    loggingGrid->addWidget(labelLogRetention, 1, 0);
    horizontalLayoutLogRetentionControls = new QHBoxLayout();
    horizontalLayoutLogRetentionControls->setObjectName(QStringLiteral("horizontalLayoutLogRetentionControls"));
    horizontalLayoutLogRetentionControls->setSpacing(6);
    maxLogFilesSpinBox =
        MainWindowSpin(QStringLiteral("maxLogFilesSpinBox"), MainWindowText("Max Log Files"), 1, 100, loggingCard);
    // Only a first value: the constructor replaces it with the saved one.
    maxLogFilesSpinBox->setValue(LogRetention::kDefaultMaxFiles);
    maxLogFilesSpinBox->setSuffix(MainWindowText(" files"));
    horizontalLayoutLogRetentionControls->addWidget(maxLogFilesSpinBox);
    horizontalLayoutLogRetentionControls->addWidget(
        MainWindowLabel(QStringLiteral("labelLogFileSizeAt"), MainWindowText("at"), nullptr, loggingCard));
    maxLogFileSizeSpinBox = MainWindowSpin(QStringLiteral("maxLogFileSizeSpinBox"), MainWindowText("Max Log File Size"),
                                           1, 100, loggingCard);
    maxLogFileSizeSpinBox->setValue(LogRetention::kDefaultMaxFileSizeMB);
    maxLogFileSizeSpinBox->setSuffix(MainWindowText(" MB per file"));
    horizontalLayoutLogRetentionControls->addWidget(maxLogFileSizeSpinBox);
    horizontalLayoutLogRetentionControls->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    loggingGrid->addLayout(horizontalLayoutLogRetentionControls, 1, 1);
    loggingGrid->addWidget(
        MainWindowLabel(QStringLiteral("labelLogLocation"), MainWindowText("Log files"), nullptr, loggingCard), 2, 0);
    openLogLocation = new QPushButton(MainWindowText("Open Log Location"), loggingCard);
    openLogLocation->setObjectName(QStringLiteral("openLogLocation"));
    openLogLocation->setAccessibleName(MainWindowText("Open Log Location"));
    loggingGrid->addWidget(openLogLocation, 2, 1, Qt::AlignLeft);
    verticalLayout->addWidget(loggingCard);
    verticalLayout->addItem(new QSpacerItem(20, 10, QSizePolicy::Minimum, QSizePolicy::Fixed));

    // Application.
    section("headingApplication", "Application", "captionApplication", "Options that apply to all workspaces");
    QGroupBox *applicationCard = MainWindowCard(QStringLiteral("applicationCard"), central);
    auto *applicationGrid = MainWindowGrid(QStringLiteral("applicationGrid"));
    applicationGrid->setContentsMargins(6, 6, 6, 6);
    applicationCard->setLayout(applicationGrid);
    applicationGrid->addWidget(MainWindowLabel(QStringLiteral("labelMaxConnections"),
                                               MainWindowText("Max connections (per server)"), nullptr, applicationCard),
                               0, 0);
    // Gets its value in loadProviders, at each show of the window.
    maxConnectionsLineEdit = MainWindowSpin(QStringLiteral("maxConnectionsLineEdit"), MainWindowText("Max Connections"),
                                            1, 99, applicationCard);
    maxConnectionsLineEdit->setMinimumWidth(90);
    applicationGrid->addWidget(maxConnectionsLineEdit, 0, 1, Qt::AlignLeft);
    applicationGrid->addWidget(
        MainWindowLabel(QStringLiteral("labelTheme"), MainWindowText("Theme"), nullptr, applicationCard), 1, 0);
    themeList = MainWindowCombo(QStringLiteral("themeList"), MainWindowText("Theme"), applicationCard);
    applicationGrid->addWidget(themeList, 1, 1);
    verticalLayout->addWidget(applicationCard);

    setCentralWidget(central);
}

void VessixMainWindow::ConnectApplication()
{
    // The application object's class lives in the host, which builds on this
    // library; the connections go by the signals' names. The host's signals
    // come from worker threads: both connections are queued.
    QObject *app = QCoreApplication::instance();
    // Without an application object there is nothing to connect to, and the window works without
    // notifications and download progress.
    if (!app)
        return;
    // Looking a signal up first avoids a failed connection, and its warning, under an application
    // class that lacks it. The lookup needs the normalised signature, without blanks after the
    // commas.
    const QMetaObject *meta = app->metaObject();
    if (meta->indexOfSignal("RaiseError(QString,QString)") >= 0)
        connect(app, SIGNAL(RaiseError(QString, QString)), this, SLOT(showMessage(QString, QString)),
                Qt::QueuedConnection);
    if (meta->indexOfSignal("Hydration(QString,int64_t,int64_t,int64_t,bool,QString)") >= 0)
        connect(app, SIGNAL(Hydration(QString, int64_t, int64_t, int64_t, bool, QString)), &activityViewer,
                SLOT(Hydration(QString, int64_t, int64_t, int64_t, bool, QString)), Qt::QueuedConnection);
}

void VessixMainWindow::FitToContents()
{
    // The window's own layout caches the central widget's hint: both are
    // recomputed before the size is fixed to what the content needs.
    verticalLayout->invalidate();
    verticalLayout->activate();
    layout()->invalidate();
    layout()->activate();
    // The fixed size keeps the user from resizing the window, while each later call may grow or
    // shrink it. The width is at least 520 and the height is the hint's own: a hint of 480 by 600
    // gives 520 by 600.
    setFixedSize(sizeHint().expandedTo(QSize(kMainWindowMinimumWidth, 0)));
}

// The empty name stands for the stored selection.
void VessixMainWindow::loadProviders() { loadProviders(QString()); }

// Rebuilds the list and selects the given workspace, or the stored one if the name is empty. The
// wanted name must be read before the loop, because filling the list changes the stored one. With
// "a" and "b" listed and "b" stored, adding "a" makes it current and onProviderSelected stores
// "a"; adding "b" then selects and stores "b" again. If the wanted name is not found, the first
// entry stays selected and stored.
void VessixMainWindow::loadProviders(QString selection)
{
    // Clearing may report an empty text to onProviderSelected, which ignores it, so the stored
    // selection survives until it is read.
    providersList->clear();
    auto settings = AppSettings();
    if (selection.isEmpty())
        selection = settings->value(QStringLiteral("providerToSelect")).toString();

    settings->beginGroup(QStringLiteral("providers"));
    for (const QString &name : settings->childGroups()) {
        // A group without a client root is no usable workspace and stays off the list.
        if (settings->value(name + QStringLiteral("/clientPath")).toString().isEmpty())
            continue;
        providersList->addItem(name);
        if (name == selection)
            providersList->setCurrentIndex(providersList->count() - 1);
    }
    settings->endGroup();

    // Nothing listed (no workspace, or only groups without a client root):
    // no hot-file section either.
    if (providersList->count() == 0) {
        // An empty list gives onProviderSelected no name to work on, so the rules of the last
        // workspace have to be cleared here.
        hotfileTextEdit->clear();
        hotfileSectionAvailable = false;
        updateHotfileSection();
    }

    settings->beginGroup(QStringLiteral("global"));
    bool ok = false;
    int limit = settings->value(QStringLiteral("clientApiMaxConnections")).toInt(&ok);
    settings->endGroup();
    // A missing key ends up here too, because an absent value does not convert to a number.
    if (!ok)
        limit = collection ? collection->GetMaxConnections() : ProviderCollection::kDefaultMaxConnections;
    // Without the blocker, showing the limit would run onMaxConnectionsChanged as if the user had
    // edited it.
    const QSignalBlocker block(maxConnectionsLineEdit);
    maxConnectionsLineEdit->setValue(limit);
}

// Loads what belongs to the workspace that just became current, whether the user chose it or
// loadProviders did, and stores it as the selection for the next load. The server level decides
// what is offered: 56 neither rules nor flag, 59 the rules, 60 both.
void VessixMainWindow::onProviderSelected(QString name)
{
    // An emptied list reports an empty name, which must not overwrite the stored selection.
    if (name.isEmpty())
        return;
    hotfileTextEdit->clear();

    auto settings = AppSettings();
    settings->setValue(QStringLiteral("providerToSelect"), name);
    settings->beginGroup(QStringLiteral("providers"));
    settings->beginGroup(name);
    const bool usable = !settings->value(QStringLiteral("clientPath")).toString().isEmpty();
    // Without a client root the level counts as 0, which hides both the rules and the flag.
    const int version =
        usable ? ReadSettingsInt(*settings, QStringLiteral("serverVersion"), kDefaultServerVersion) : 0;
    QStringList rules;
    if (version >= kHotfilesFromServerVersion) {
        const int count = settings->beginReadArray(QStringLiteral("hotfiles"));
        for (int i = 0; i < count; ++i) {
            settings->setArrayIndex(i);
            rules.append(settings->value(QStringLiteral("value")).toString());
        }
        settings->endArray();
    }
    // A workspace that never stored the flag counts as having it on.
    const bool hydrated = settings->value(QStringLiteral("hydratedAreHotfiles"), true).toBool();
    settings->endGroup();
    settings->endGroup();
    settings.reset();

    // Hot-file rules need a server of level 59 or later.
    hotfileSectionAvailable = version >= kHotfilesFromServerVersion;
    for (const QString &rule : rules) {
        // Text goes in at the cursor, so the cursor is moved to the end each time to keep the
        // rules in their stored order. The newline after the last rule does no harm, as saving
        // skips empty lines.
        hotfileTextEdit->moveCursor(QTextCursor::End);
        hotfileTextEdit->insertPlainText(rule + u'\n');
    }
    updateHotfileSection();

    // The flag needs level 60. Not blocked: the toggle writes the value back,
    // as a change by the user would.
    const bool flagAvailable = version >= kHydratedFlagFromServerVersion;
    // By now the list's current text is this workspace, so the value that the toggle writes back
    // goes under the right key.
    if (flagAvailable)
        hydratedAreHotfiles->setChecked(hydrated);
    hydratedAreHotfiles->setVisible(flagAvailable);
    FitToContents();
}

// Two conditions work together: the workspace's server must support rules for the fold switch to
// show at all, and the switch must also be checked for the editor, its caption, the status and the
// Save button to show.
void VessixMainWindow::updateHotfileSection()
{
    const bool expanded = hotfileLabel->isChecked();
    const bool visible = hotfileSectionAvailable && expanded;
    hotfileLabel->setVisible(hotfileSectionAvailable);
    // The arrow points down when unfolded and to the right when folded.
    hotfileLabel->setText((expanded ? QStringLiteral(u"\u25BE") : QStringLiteral(u"\u25B8")) + QStringLiteral("  ") +
                          MainWindowText("Hotfile mappings"));
    hotfileCaption->setVisible(visible);
    hotfileTextEdit->setVisible(visible);
    hotfileAddRuleLabel->setVisible(visible);
    hotfileSaveStatus->setVisible(visible);

    // The card is laid out first, so that the window is measured with the card's new height and
    // not the one before the change.
    workspaceCardLayout->activate();
    FitToContents();
    verticalLayout->activate();
    adjustSize();
}

void VessixMainWindow::setHotfileSaveStatus(const QString &text, bool isError)
{
    hotfileSaveStatus->setProperty("state", isError ? QStringLiteral("error") : QStringLiteral("ok"));
    // A style sheet does not notice a changed property by itself. Removing and applying the style
    // again makes rules that depend on "state" take effect.
    hotfileSaveStatus->style()->unpolish(hotfileSaveStatus);
    hotfileSaveStatus->style()->polish(hotfileSaveStatus);
    hotfileSaveStatus->setText(text);
    // Only a success goes away by itself, unless another text replaced it.
    if (isError)
        return;
    QLabel *label = hotfileSaveStatus;
    // The label is the timer's context: if it is destroyed within the four seconds, the call is
    // dropped. Comparing the text protects a newer message, for example an error shown two seconds
    // after a success.
    QTimer::singleShot(kHotfileStatusClearMs, label, [label, text] {
        if (label->text() == text)
            label->clear();
    });
}

// Checks every line before saving any. A line is split at blanks into a path, an optional pattern
// and an optional size bound; each checked part is coloured by its result, and the coloured text
// replaces the editor's content whether or not the check passes. One failed part is enough to
// leave the stored rules untouched.
void VessixMainWindow::ValidateHotFileTextAndSave()
{
    // Without a workspace there is nowhere to save: the editor and the status
    // stay as they are.
    const QString workspace = providersList->currentText();
    if (workspace.isEmpty())
        return;
    const QStringList rules = hotfileTextEdit->toPlainText().split(u'\n', Qt::SkipEmptyParts);

    QString html;
    bool failed = false;
    for (const QString &line : rules) {
        const QStringList parts = line.split(u' ', Qt::SkipEmptyParts);
        if (parts.isEmpty())
            continue;

        Error e;
        // A part passes only if the check returns true and reports less than a warning: a mere
        // warning also turns it red and stops the save.
        const bool pathPassed = ValidateHotfilePath(parts[0].toStdU16String(), workspace.toStdU16String(), &e) &&
                                e.GetSeverity() < E_WARN;
        html += RulePartHtml(parts[0], pathPassed, false);
        failed = failed || !pathPassed;

        if (parts.size() > 1) {
            const QString sizeBound = parts.size() > 2 ? parts[2] : QString();
            // A rule has at most a path, a type and a size bound: a line with
            // more parts fails as a whole, its extra parts shown with the rest.
            const QString pattern = parts.mid(1).join(u' ');
            // The same object served the path check, whose result must not count against the
            // pattern.
            e.Clear();
            bool patternPassed =
                ValidateHotfilePattern(parts[1].toStdU16String(), sizeBound.toStdU16String(), &e) &&
                e.GetSeverity() < E_WARN;
            // For the line "a b c d" the path "a" is judged by itself, while "b c d" turns red
            // even if "b" and "c" would pass.
            if (parts.size() > 3)
                patternPassed = false;
            html += RulePartHtml(pattern, patternPassed, true);
            failed = failed || !patternPassed;
        }
        html += QStringLiteral("<br>");
    }
    // Each line ends in a break, which the editor gives back as a newline, so the coloured text
    // can be split into lines again at the next save.
    hotfileTextEdit->setHtml(html);
    if (failed) {
        // Stays until the next save attempt.
        setHotfileSaveStatus(MainWindowText("Fix the highlighted rules"), true);
        return;
    }

    auto settings = AppSettings();
    settings->beginGroup(QStringLiteral("providers"));
    settings->beginGroup(workspace);
    // The old array goes first: if five rules are replaced by two, entries three to five would
    // otherwise stay in the store.
    settings->remove(QStringLiteral("hotfiles"));
    settings->beginWriteArray(QStringLiteral("hotfiles"), static_cast<int>(rules.size()));
    for (int i = 0; i < rules.size(); ++i) {
        settings->setArrayIndex(i);
        settings->setValue(QStringLiteral("value"), rules[i]);
    }
    settings->endArray();
    settings->endGroup();
    settings->endGroup();
    // Writes the rules out at once, before success is reported, instead of leaving that to a later
    // moment.
    settings->sync();
    settings.reset();
    setHotfileSaveStatus(MainWindowText("Hotfile mappings saved"), false);
}

// Runs for a click by the user and also when onProviderSelected loads a differing value, which
// then writes back what was just read.
void VessixMainWindow::HydratedAreHotfilesToggle()
{
    const QString workspace = providersList->currentText();
    if (workspace.isEmpty())
        return;
    auto settings = AppSettings();
    settings->setValue(QStringLiteral("providers/") + workspace + QStringLiteral("/hydratedAreHotfiles"),
                       hydratedAreHotfiles->isChecked());
}

// Removes the selected workspace after a confirmation. The GUI part clears the stored selection
// and reads the client root, a thread does the slow removal, and a queued call then enables the
// button and reloads the list.
void VessixMainWindow::onDeleteProvider()
{
    const QString workspace = providersList->currentText();
    if (workspace.isEmpty())
        return;
    QMessageBox ask(QMessageBox::Warning, MainWindowText("Delete Provider?"), MainWindowText("Are you sure?"),
                    QMessageBox::Yes | QMessageBox::Cancel, this);
    ask.setDefaultButton(QMessageBox::Cancel);
    InstallTitleBar(&ask, CAPTION_CLOSE);
    if (ask.exec() != QMessageBox::Yes)
        return;

    auto settings = AppSettings();
    // With the stored selection empty, the reload does not look for the removed workspace, and the
    // first one left becomes current.
    settings->setValue(QStringLiteral("providerToSelect"), QString());
    const QString clientPath =
        settings->value(QStringLiteral("providers/") + workspace + QStringLiteral("/clientPath")).toString();
    settings.reset();
    // Without a client root there is nothing for the collection to destroy; the reload alone drops
    // the entry, as loadProviders skips such groups.
    if (clientPath.isEmpty()) {
        loadProviders();
        return;
    }

    // Stays disabled until the queued call below, so a second removal cannot be started while one
    // is running.
    deleteProvider->setEnabled(false);
    // An earlier removal has done its work but its thread is still joinable, and assigning to a
    // joinable std::thread would end the program.
    if (deleteThread.joinable())
        deleteThread.join();
    // Stopping a provider and unregistering its sync root can take long: it
    // runs apart from the GUI, which it reaches again by a queued call.
    deleteThread = std::thread([this, target = collection, path = clientPath.toStdU16String(),
                                name = workspace.toStdU16String()] {
        // An exception that left the thread's function would end the whole program.
        try {
            if (target)
                target->Destroy(path, name);
        } catch (...) {
            // The collection logs what it can; the list is reloaded anyway.
        }
        // The window is still there at this point because its destructor joins this thread. If the
        // window goes before the call is delivered, Qt discards the call.
        QMetaObject::invokeMethod(
            this,
            [this] {
                deleteProvider->setEnabled(true);
                // The list is read anew from the settings, so a workspace whose removal failed and
                // left its group in place shows up again.
                loadProviders();
            },
            Qt::QueuedConnection);
    });
}

// Applies and stores the chosen level. Crossing into the slow levels needs a confirmation: from
// Warning to Info asks, while from Info to Debug or from Debug to Error does not.
void VessixMainWindow::onLogLevelChanged(QString)
{
    if (logLevelList->currentIndex() < 0)
        return;
    const int newLevel = logLevelList->currentData().toInt();
    const int oldLevel = currentLogLevel;
    // Also ends the nested call that comes from setting the list back after a refusal.
    if (newLevel == oldLevel)
        return;
    if (newLevel >= kSlowLogLevel && oldLevel < kSlowLogLevel) {
        QMessageBox ask(QMessageBox::Warning, MainWindowText("Set Log Level?"),
                        MainWindowText("Performance of placeholder-creation can be impacted at this log level or "
                                       "higher.\nDo you want to continue?"),
                        QMessageBox::Yes | QMessageBox::Cancel, this);
        ask.setDefaultButton(QMessageBox::Cancel);
        InstallTitleBar(&ask, CAPTION_CLOSE);
        if (ask.exec() != QMessageBox::Yes) {
            // Back to the level in force; that selection changes nothing.
            logLevelList->setCurrentIndex(currentLogLevel);
            return;
        }
    }
    // Reached only once the choice is settled, so a refused level is neither applied nor stored.
    AppLog().SetMaxSeverity(newLevel);
    currentLogLevel = newLevel;
    AppSettings()->setValue(QStringLiteral("selectedLogLevel"), newLevel);
}

// Handles both boxes and stores both values at each change. The running log keeps its limits; the
// icon tells whether the stored values differ from those at start. Starting with 10 files, a
// change to 12 shows it and going back to 10 removes it.
void VessixMainWindow::onLogRetentionChanged()
{
    const int files = maxLogFilesSpinBox->value();
    const int sizeMB = maxLogFileSizeSpinBox->value();
    {
        auto settings = AppSettings();
        settings->setValue(QStringLiteral("maxLogFiles"), files);
        settings->setValue(QStringLiteral("maxLogFileSizeMB"), sizeMB);
    }
    const bool changed = files != startMaxLogFiles || sizeMB != startMaxLogFileSizeMB;
    if (changed) {
        retentionNotice->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(16, 16));
        retentionNotice->setToolTip(MainWindowText("Restart required for changes to take effect"));
    } else {
        retentionNotice->setPixmap(QPixmap());
        retentionNotice->setToolTip(QString());
    }
}

void VessixMainWindow::onThemeChanged(QString)
{
    // The entry's data is the kind to store, so translated names do not matter.
    const int kind = themeList->currentData().toInt();
    // Stored as well as applied, because showEvent applies the saved theme again at each show.
    AppSettings()->setValue(QStringLiteral("selectedTheme"), kind);
    Utilities::ApplyAppTheme(kind);
}

// Serves both the form's button and the tray menu, so the window may be hidden when it runs.
void VessixMainWindow::onOpenLogLocation()
{
    std::string failure;
    const plat::WinPath file = LogFilePath(failure);
    plat::ShellShowInFolder(file.Text());
}

// Hands an edited limit to the collection. Filling the box in loadProviders does not come here, as
// the signal is blocked there.
void VessixMainWindow::onMaxConnectionsChanged(int value)
{
    // The spin box offers 1, but only limits of 2 or more are applied: a 1
    // leaves the running and the saved limit as they are.
    if (!collection || value < 2 || value == collection->GetMaxConnections())
        return;
    collection->SetMaxConnections(value);
}

// Brings the window up to date at each show: workspaces and the connection limit may have changed
// while it was hidden, and so may the apps mode that the System theme follows.
void VessixMainWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    loadProviders();
    ApplySavedTheme();
    // The theme's fonts and margins change what the content needs.
    FitToContents();
}

// Closing only hides the window, which the tray's Settings action can show again. Ignoring the
// event keeps Qt from closing it, so the tray icon and running downloads go on; ending the program
// is left to the Quit action.
void VessixMainWindow::closeEvent(QCloseEvent *event)
{
    hide();
    event->ignore();
}
