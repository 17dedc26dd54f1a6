#include "app/host/applicationhost.h"

#include <QCoreApplication>
#include <QLocale>
#include <QStyleFactory>
#include <QTimer>
#include <QTranslator>
#include <QWidget>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>

#include "app/host/instanceguard.h"
#include "app/host/log/applogger.h"
#include "app/host/log/logsetup.h"
#include "app/host/packageconflict.h"
#include "app/host/vessixapplication.h"
#include "app/host/watchdog.h"
#include "app/provider/devedozclient.h"
#include "app/provider/directorywatcher.h"
#include "app/provider/namedpipeserver.h"
#include "app/provider/providercollection.h"
#include "app/provider/providerlog.h"
#include "app/provider/readahead.h"
#include "app/provider/syncroothealthmonitor.h"
#include "app/provider/transferregistry.h"
#include "app/provider/vessixprovider.h"
#include "app/shell/comserver.h"
#include "app/ui/theme.h"
#include "app/ui/vessixmainwindow.h"
#include "platform/cloudfiles.h"
#include "platform/com.h"
#include "platform/environment.h"
#include "platform/error.h"
#include "platform/package.h"
#include "platform/process.h"
#include "platform/signal.h"
#include "platform/threadpool.h"

namespace {

// Ends the application in order for a console control event (queued onto
// the GUI thread, as the shutdown request does).
bool HostConsoleQuit(plat::ConsoleEvent)
{
    if (QCoreApplication *instance = QCoreApplication::instance())
        QMetaObject::invokeMethod(instance, "quit", Qt::QueuedConnection);
    return true;
}

bool HostArgumentIsMarker(const char *argument)
{
    static const char *const kMarkers[] = {"-Embedding", "/Embedding", "watchdog-restart"};
    for (const char *marker : kMarkers)
        if (argument && strcasecmp(argument, marker) == 0)
            return true;
    return false;
}

// The virtual file service's log lines go to the application log.
void HostProviderLogSink(int severity, const std::string &label, const std::string &text)
{
    // The operation's label stands where a record names its function.
    if (AppLog().Passes(severity))
        LogStream(AppLog(), severity, nullptr, label.c_str(), 0) << text;
}

// Without a display the user interface draws offscreen, so that the program
// runs on a machine without a desktop (a server, a container, CI).
void HostChooseOffscreenWithoutDisplay()
{
    const char *platform = std::getenv("QT_QPA_PLATFORM");
    const char *x11 = std::getenv("DISPLAY");
    const char *wayland = std::getenv("WAYLAND_DISPLAY");
    if ((!platform || !*platform) && (!x11 || !*x11) && (!wayland || !*wayland))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

// Messages of the toolkit that tell of a platform's missing feature the
// program does without (the offscreen platform has no window size hints and
// no tray window to follow): nothing a user could act on, printed at every
// start. They are dropped; every other message goes on as before.
bool HostQtMessageIsNoise(const QString &message)
{
    static const char *const kNoise[] = {
        "This plugin does not support propagateSizeHints()",
        "QObject::connect: No such signal QPlatformNativeInterface::systemTrayWindowChanged(QScreen*)",
    };
    for (const char *noise : kNoise)
        if (message == QLatin1String(noise))
            return true;
    return false;
}

QtMessageHandler hostPreviousQtMessageHandler = nullptr;

void HostQtMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg && HostQtMessageIsNoise(message))
        return;
    if (hostPreviousQtMessageHandler)
        hostPreviousQtMessageHandler(type, context, message);
}

}  // namespace

HostArguments ParseHostArguments(int argc, const char *const *argv)
{
    HostArguments out;
    if (argc > 1 && argv[1]) {
        if (std::strcmp(argv[1], "client") == 0)
            out.role = HostRole::Client;
        else if (std::strcmp(argv[1], "watchdog") == 0)
            out.role = argc >= 5 ? HostRole::Watchdog : HostRole::WatchdogTooShort;
    }
    for (int i = 1; i < argc; ++i)
        if (HostArgumentIsMarker(argv[i]))
            out.startedBySystem = true;
    return out;
}

int VessixMain(int argc, char **argv)
{
    const HostArguments arguments = ParseHostArguments(argc, argv);
    switch (arguments.role) {
    case HostRole::Client:
        return DevEdozClientMain();
    case HostRole::Watchdog:
        return Watchdog::RunWatchdogProcess(argv[2], argv[3], argv[4]);
    case HostRole::WatchdogTooShort:
        return 1;
    case HostRole::Application:
        break;
    }

    SetUpAppLog(AppLog());
    provider_log::SetSink(&HostProviderLogSink);

    // Every read of a placeholder the program serves holds descriptors until
    // its fetch ends: a few hundred readers at once would exhaust the usual
    // soft limit, and their fetches would fail.
    const uint64_t openFiles = plat::RaiseOpenFileLimit();
    if (openFiles == 0)
        VXLOG(LOG_WARNING) << "Could not raise the limit of open files: error " << plat::GetLastError();

    // Started from outside its package, the program has no identity: the
    // shell objects, the relaunch and the conflict checks all need one.
    plat::Package current;
    if (!plat::GetCurrentPackage(current)) {
        VXLOG(LOG_ERROR) << "This program must be launched from the Start menu.";
        AppLog().Flush();
        return 1;
    }

    // The fanotify group that holds reads of placeholders comes from the
    // keeper installed beside the program (the only piece with
    // CAP_SYS_ADMIN), which keeps it while this program is not running.
    std::string program;
    if (plat::GetModuleFileName(program))
        plat::SetCfGroupKeeper(program.substr(0, program.rfind('/') + 1) + "vessix-guard");

    HostChooseOffscreenWithoutDisplay();
    hostPreviousQtMessageHandler = qInstallMessageHandler(&HostQtMessage);
    Q_INIT_RESOURCE(vessix_resources);
    Q_INIT_RESOURCE(vessix_fonts);
    int exitCode = 1;
    {
        VessixApplication app(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        QApplication::setStyle(new WideSpinButtonStyle());

        // The GUI thread lives in the multithreaded apartment: leave the one
        // the toolkit may have entered, then enter that one.
        plat::CoUninitialize();
        plat::CoInitializeEx(nullptr, plat::COINIT_MULTITHREADED);

        // The first user-interface language whose translation loads; the
        // program carries none, so its text stays as written.
        auto translator = std::make_unique<QTranslator>();
        bool translated = false;
        for (const QString &tag : QLocale::system().uiLanguages()) {
            if (translator->load(QStringLiteral(":/i18n/vessix_") + QLocale(tag).name())) {
                QCoreApplication::installTranslator(translator.get());
                translated = true;
                break;
            }
        }

        QCoreApplication::setOrganizationName(QStringLiteral("Vantorix Software"));
        QCoreApplication::setOrganizationDomain(QStringLiteral("vantorix.example"));
        QCoreApplication::setApplicationName(QStringLiteral("Vessix"));
        QGuiApplication::setApplicationDisplayName(QStringLiteral("Vessix"));

        std::unique_ptr<InstanceGuard> guard;
        if (!DecideStartup(guard, arguments.startedBySystem)) {
            ReleaseInstanceGuard(guard);
            AppLog().Flush();
            return 1;
        }

        {
            ApplicationHost host(&app, &guard);
            exitCode = host.Run();
        }
        if (translated)
            QCoreApplication::removeTranslator(translator.get());
        translator.reset();
    }
    AppLog().Flush();
    return exitCode;
}

// --- ApplicationHost ----------------------------------------------------------------------------

ApplicationHost::ApplicationHost(VessixApplication *app, std::unique_ptr<InstanceGuard> *guard)
    : app(app), guard(guard)
{
}

ApplicationHost::~ApplicationHost()
{
    if (dormantTimer)
        delete dormantTimer.data();
    // Run joins every thread it started; these only hold when Run never ran
    // its exit sequence.
    if (pipeThread.joinable())
        pipeThread.join();
    if (dormantThread.joinable())
        dormantThread.join();
}

std::string ApplicationHost::FailureRecord(int32_t hresult)
{
    return "Error enountered " + plat::CodeBytes(static_cast<plat::HRESULT>(hresult));
}

int32_t ApplicationHost::CurrentFailureCode()
{
    return CaughtHResult();
}

int ApplicationHost::Run()
{
    if (!InitClientLibrary()) {
        ReleaseGuard();
        return 1;
    }
    SpawnWatchdog();
    ApplyTheme();

    ProviderCollection *collection = Collection();
    InstallGuiCallbacks(collection);
    InstallProviderServices();

    mainWindow = CreateMainWindow(collection);
    if (mainWindow && app)
        app->SetMainWindow(mainWindow.get());

    StartDormantScanTimer();

    int exitCode = 1;
    try {
        StartComServerThread();
        // The pipe answers before the saved workspaces are loaded: a sync's
        // check loads its own workspace at once, whatever number of others
        // are still being registered.
        StartPipeServer(collection);
        LoadProviders(collection);
        StartHealthMonitor();
        exitCode = RunEventLoop();
        stopping = true;
        StopPipeServer();
        if (pipeThread.joinable())
            pipeThread.join();
    } catch (...) {
        const int32_t hr = CurrentFailureCode();
        VXLOG(LOG_ERROR) << FailureRecord(hr);
        stopping = true;
        StopPipeServer();
        exitCode = 1;
    }
    RunExitSequence();
    return exitCode;
}

void ApplicationHost::RunExitSequence()
{
    stopping = true;
    plat::RemoveConsoleControlHandler(&HostConsoleQuit);
    // The pipe server: stopped already; joined here when that failed.
    if (pipeThread.joinable())
        pipeThread.join();
    StopHealthMonitor();
    if (dormantTimer)
        dormantTimer->stop();
    if (dormantThread.joinable())
        dormantThread.join();
    SignalCleanShutdown();
    StopCloudFiles();
    ShutdownClientLibrary();
    DestroyMainWindow();
    ReleaseGuard();
}

void ApplicationHost::StartDormantScanTimer()
{
    auto *timer = new QTimer();
    timer->setSingleShot(true);
    timer->setInterval(kDormantScanDelayMs);
    connect(timer, &QTimer::timeout, this, [this] {
        if (stopping || dormantThread.joinable())
            return;
        dormantThread = std::thread([this] { RunDormantScan(); });
    });
    dormantTimer = timer;
    timer->start();
}

bool ApplicationHost::InitClientLibrary()
{
    return VessixProvider::InitZQ();
}

void ApplicationHost::SpawnWatchdog()
{
    Watchdog::SpawnWatchdogProcess();
}

void ApplicationHost::ApplyTheme()
{
    ApplySavedTheme();
}

ProviderCollection *ApplicationHost::Collection()
{
    return ProviderCollection::Instance();
}

void ApplicationHost::InstallGuiCallbacks(ProviderCollection *collection)
{
    collection->SetHydrationProgressCallback(&OnHydrationProgress);
    collection->SetErrorCallback(&OnProviderError);
    collection->SetLoginPromptCallback(&OnLoginPrompt);
}

void ApplicationHost::InstallProviderServices()
{
    // Reads of placeholders are answered by printing from the server.
    VessixProvider::InstallHydration();
    VessixProvider::SetWatcherFactory([] { return std::make_unique<DirectoryWatcher>(); });
    std::string why;
    if (plat::CfReadsIntercepted(&why))
        VXLOG(LOG_INFO) << "Reads of placeholders are intercepted (fanotify): a read fetches the missing content";
    else
        VXLOG(LOG_INFO) << "Reads of placeholders are not intercepted (" << why
                        << "); only explicit hydration works (pinning, the download command)";
}

std::unique_ptr<QWidget> ApplicationHost::CreateMainWindow(ProviderCollection *collection)
{
    return std::make_unique<VessixMainWindow>(collection);
}

void ApplicationHost::StartComServerThread()
{
    // Never joined: it serves the shell until the process ends.
    std::thread(&RunComServer).detach();
}

void ApplicationHost::LoadProviders(ProviderCollection *collection)
{
    collection->LoadProviders();
    // Every workspace this start serves is connected: a read of a registered
    // root it does not serve fails at once from now on, rather than wait for
    // the rest of a start's bound.
    plat::CfStartIsOver();
}

void ApplicationHost::StartHealthMonitor()
{
    SyncRootHealthMonitor::SetWatchdogHooks(&Watchdog::IsEnabled, &Watchdog::EnsureWatchdogAlive);
    SyncRootHealthMonitor::EnsureStarted();
}

void ApplicationHost::StartPipeServer(ProviderCollection *collection)
{
    pipeServer = std::make_unique<NamedPipeServer>(collection);
    NamedPipeServer *server = pipeServer.get();
    // Ctrl-C and the other console control events end the application in
    // order: while the server runs its own handler takes them first and its
    // end quits; once it has ended (or if it never served) this one does.
    plat::AddConsoleControlHandler(&HostConsoleQuit);
    pipeThread = std::thread([this, server] {
        server->WatchAndWait();
        // A server that failed leaves the application running without an
        // devEdoz agent; one that a console control event stopped ends it.
        if (!stopping.load() && server->StoppedByConsoleEvent())
            HostConsoleQuit(plat::ConsoleEvent::Interrupt);
    });
}

int ApplicationHost::RunEventLoop()
{
    return QApplication::exec();
}

void ApplicationHost::RunDormantScan()
{
    RunDormantPackageScan(app);
}

void ApplicationHost::StopPipeServer()
{
    if (pipeServer)
        pipeServer->Stop();
}

void ApplicationHost::StopHealthMonitor()
{
    SyncRootHealthMonitor::Stop();
}

void ApplicationHost::SignalCleanShutdown()
{
    Watchdog::SignalCleanShutdown();
}

void ApplicationHost::StopCloudFiles()
{
    // No window read ahead is begun while the engine stops.
    ReadAhead::Shared().SetEnabled(false);
    plat::CfShutdownEngine();
    plat::ShutdownThreadpool(kPoolStopWaitMs);
}

void ApplicationHost::ShutdownClientLibrary()
{
    VessixProvider::ShutdownZQ();
}

void ApplicationHost::DestroyMainWindow()
{
    if (app)
        app->SetMainWindow(nullptr);
    mainWindow.reset();
}

void ApplicationHost::ReleaseGuard()
{
    if (guard)
        ReleaseInstanceGuard(*guard);
}
