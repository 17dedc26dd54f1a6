// The program's entry and the application's start-up and shut-down.
//
// One executable serves three roles, chosen by the first argument: "client"
// (the stdin bridge of the devEdoz pipe), "watchdog" (the watchdog process)
// and, for anything else, the application. As the application it sets up the
// log, refuses to run without a package identity, builds the Qt application,
// decides whether this copy may run, then brings the services up in a fixed
// order, runs the event loop and takes the services down again in a fixed
// order (ApplicationHost).
#pragma once

#include <QObject>
#include <QPointer>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

class InstanceGuard;
class NamedPipeServer;
class ProviderCollection;
class QTimer;
class QWidget;
class VessixApplication;

// --- Argument modes --------------------------------------------------------------------------

enum class HostRole {
    Client,             // "client": the devEdoz stdin bridge
    Watchdog,           // "watchdog" with at least three further arguments
    WatchdogTooShort,   // "watchdog" with fewer: exit code 1, nothing else
    Application,        // anything else, or no argument
};

struct HostArguments {
    HostRole role = HostRole::Application;
    // A start marker ("-Embedding", "/Embedding", "watchdog-restart", any
    // case) stands among the arguments: started by the system (COM
    // activation or the watchdog's relaunch).
    bool startedBySystem = false;
};

HostArguments ParseHostArguments(int argc, const char *const *argv);

// The whole program: the argument modes, then the application role.
int VessixMain(int argc, char **argv);

// --- Services ---------------------------------------------------------------------------------

// Starts the services in order, runs the event loop and stops the services
// again; every step is a virtual function, so that tests can record the order
// and make any step fail.
class ApplicationHost : public QObject {
    Q_OBJECT

public:
    static constexpr int kDormantScanDelayMs = 60000;
    // How long the stop waits for the thread pool's running work to return.
    static constexpr uint32_t kPoolStopWaitMs = 1000;

    // guard: the single-instance guard the start-up decision took, released
    // at exit (may be null).
    explicit ApplicationHost(VessixApplication *app, std::unique_ptr<InstanceGuard> *guard = nullptr);
    ~ApplicationHost() override;

    // Client library, watchdog, theme, provider collection and callbacks,
    // main window, dormant-scan timer, then in the guarded block the COM
    // server, the providers, the health monitor, the pipe server and the
    // event loop; then the exit sequence. Returns the exit code: 1 when the
    // client library cannot start or a failure was caught, else the event
    // loop's result.
    int Run();

    // "Error enountered " and the failure's HRESULT as four bytes: the record
    // of a failure caught in the guarded block.
    static std::string FailureRecord(int32_t hresult);
    // The HRESULT of the exception being handled (call inside a catch).
    static int32_t CurrentFailureCode();

protected:
    // Start steps.
    virtual bool InitClientLibrary();
    virtual void SpawnWatchdog();
    virtual void ApplyTheme();
    virtual ProviderCollection *Collection();
    virtual void InstallGuiCallbacks(ProviderCollection *collection);
    // What every provider made from here on uses besides the callbacks: the
    // hydration of reads and the watcher of its folder.
    virtual void InstallProviderServices();
    virtual std::unique_ptr<QWidget> CreateMainWindow(ProviderCollection *collection);
    virtual void StartComServerThread();
    virtual void LoadProviders(ProviderCollection *collection);
    virtual void StartHealthMonitor();
    virtual void StartPipeServer(ProviderCollection *collection);
    virtual int RunEventLoop();
    // The dormant package-conflict scan (on its own thread).
    virtual void RunDormantScan();
    // Exit steps.
    virtual void StopPipeServer();
    virtual void StopHealthMonitor();
    virtual void SignalCleanShutdown();
    // The cloud-files engine and the thread pool: waiting readers fail, the
    // connections end, and the pool's threads are joined once their running
    // callbacks return (a callback held up longer, say by a server that does
    // not answer, is left to the end of the process).
    virtual void StopCloudFiles();
    virtual void ShutdownClientLibrary();
    virtual void DestroyMainWindow();
    virtual void ReleaseGuard();

    VessixApplication *app;
    std::unique_ptr<InstanceGuard> *guard;
    std::unique_ptr<QWidget> mainWindow;
    std::unique_ptr<NamedPipeServer> pipeServer;
    std::thread pipeThread;
    std::thread dormantThread;
    QPointer<QTimer> dormantTimer;
    // Set once the exit sequence has begun: a pipe server that ends before
    // then (Ctrl-C reaches it as a console event) ends the application too.
    std::atomic<bool> stopping{false};

private:
    void StartDormantScanTimer();
    void RunExitSequence();
};
