#include "app/host/vessixapplication.h"

#include <QMetaObject>
#include <QStyleFactory>
#include <QThread>

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "app/host/log/applogger.h"

VessixApplication::VessixApplication(int &argc, char **argv) : QApplication(argc, argv)
{
    qRegisterMetaType<int64_t>("int64_t");
}

VessixApplication::~VessixApplication()
{
    SetMainWindow(nullptr);
}

void VessixApplication::SetMainWindow(QObject *window)
{
    disconnect(mainWindowDestroyed_);
    mainWindow_.store(window, std::memory_order_release);
    if (window) {
        mainWindowDestroyed_ = connect(window, &QObject::destroyed, this,
                                       [this] { mainWindow_.store(nullptr, std::memory_order_release); },
                                       Qt::DirectConnection);
    }
}

VessixApplication *VessixApplication::Instance()
{
    return qobject_cast<VessixApplication *>(QCoreApplication::instance());
}

namespace {

// Hydration reports waiting for the GUI thread. Workers report every piece
// they write, far more often than anyone can watch, and a GUI thread that
// falls behind must not collect them without bound (nor make a request to
// quit wait behind them): a report replaces the waiting one of the same file,
// so at most one delivery is queued and it carries the latest state of each
// file. A finished report is only replaced by another finished one; a new
// hydration of that file waits behind it, so the finished state is shown
// before the file's next row starts.
struct PendingHydration {
    std::u16string file;
    int64_t fullFileSize = 0;
    int64_t totalRemaining = 0;
    int64_t bytes = 0;
    bool done = false;
    std::u16string error;
};

std::mutex pendingHydrationMutex;
std::vector<PendingHydration> pendingHydrations;                       // in order of arrival
std::unordered_map<std::u16string, size_t> pendingHydrationLast;     // file -> its last entry
bool hydrationDeliveryQueued = false;

void DeliverPendingHydrations()
{
    std::vector<PendingHydration> batch;
    {
        std::lock_guard<std::mutex> lock(pendingHydrationMutex);
        batch.swap(pendingHydrations);
        pendingHydrationLast.clear();
        hydrationDeliveryQueued = false;
    }
    VessixApplication *app = VessixApplication::Instance();
    if (!app)
        return;
    for (PendingHydration &r : batch)
        emit app->Hydration(QString::fromStdU16String(r.file), r.fullFileSize, r.totalRemaining, r.bytes, r.done,
                            QString::fromStdU16String(r.error));
}

}  // namespace

void OnHydrationProgress(std::u16string file, int64_t fullFileSize, int64_t totalRemaining, int64_t bytes,
                         bool done, std::u16string error)
{
    VessixApplication *app = VessixApplication::Instance();
    if (!app)
        return;
    {
        std::lock_guard<std::mutex> lock(pendingHydrationMutex);
        auto last = pendingHydrationLast.find(file);
        if (last != pendingHydrationLast.end()) {
            PendingHydration &waiting = pendingHydrations[last->second];
            if (!waiting.done || done) {
                waiting.fullFileSize = fullFileSize;
                waiting.totalRemaining = totalRemaining;
                waiting.bytes = bytes;
                waiting.done = done;
                waiting.error = std::move(error);
                return;
            }
        }
        pendingHydrationLast[file] = pendingHydrations.size();
        pendingHydrations.push_back({std::move(file), fullFileSize, totalRemaining, bytes, done, std::move(error)});
        if (hydrationDeliveryQueued)
            return;
        hydrationDeliveryQueued = true;
    }
    QMetaObject::invokeMethod(app, &DeliverPendingHydrations, Qt::QueuedConnection);
}

namespace {

// Notifications raised from worker threads and not yet handed on by the GUI
// thread. A fault that every read repeats (a server that refuses
// connections) raises them faster than the tray shows them, and a request to
// quit would wait behind them all: past a few, new ones are dropped (the log
// has each of them).
constexpr int kMaxQueuedRaiseErrors = 8;
std::atomic<int> queuedRaiseErrors{0};

}  // namespace

void EmitRaiseError(VessixApplication *app, std::u16string severity, std::u16string message)
{
    // A caller may hold the pointer past the application's end (the package
    // scan thread runs until exit): emit only while it is still the application.
    if (!app || app != VessixApplication::Instance())
        return;
    const QString qseverity = QString::fromStdU16String(severity);
    const QString qmessage = QString::fromStdU16String(message);
    if (QThread::currentThread() == app->thread()) {
        emit app->RaiseError(qseverity, qmessage);
        return;
    }
    if (queuedRaiseErrors.fetch_add(1) >= kMaxQueuedRaiseErrors) {
        --queuedRaiseErrors;
        return;
    }
    QMetaObject::invokeMethod(
        app,
        [app, qseverity, qmessage] {
            --queuedRaiseErrors;
            emit app->RaiseError(qseverity, qmessage);
        },
        Qt::QueuedConnection);
}

void OnProviderError(std::u16string severity, std::u16string message)
{
    EmitRaiseError(VessixApplication::Instance(), std::move(severity), std::move(message));
}

std::u16string OnLoginPrompt(std::u16string port, std::u16string user, std::u16string error)
{
    const QString qport = QString::fromStdU16String(port);
    const QString quser = QString::fromStdU16String(user);
    const QString qerror = QString::fromStdU16String(error);
    VessixApplication *app = VessixApplication::Instance();
    QObject *window = app ? app->MainWindow() : nullptr;
    if (!window) {
        VXLOG(LOG_WARNING) << "Login requested while there is no window to ask in";
        return {};
    }
    if (QThread::currentThread() == window->thread()) {
        VXLOG(LOG_WARNING) << "Login requested on the GUI thread; not asking";
        return {};
    }
    QString password;
    const bool invoked = QMetaObject::invokeMethod(window, "loginPrompt", Qt::BlockingQueuedConnection,
                                                   Q_RETURN_ARG(QString, password), Q_ARG(QString, qport),
                                                   Q_ARG(QString, quser), Q_ARG(QString, qerror));
    if (!invoked)
        return {};
    return password.toStdU16String();
}

WideSpinButtonStyle::WideSpinButtonStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

WideSpinButtonStyle::~WideSpinButtonStyle() = default;

QRect WideSpinButtonStyle::subControlRect(ComplexControl control, const QStyleOptionComplex *option,
                                          SubControl subControl, const QWidget *widget) const
{
    QRect rect = QProxyStyle::subControlRect(control, option, subControl, widget);
    if (control != CC_SpinBox)
        return rect;
    switch (subControl) {
    case SC_SpinBoxUp:
    case SC_SpinBoxDown: rect.setLeft(rect.left() - 10); break;
    case SC_SpinBoxEditField: rect.setRight(rect.right() - 10); break;
    default: break;
    }
    return rect;
}
