// A stand-in for an installed copy of the program, for the host tests: the
// tests stage it into a temporary package store and start it from there, so
// that it runs with that package's identity.
//
//   host_stagedcopy serve   takes the single-instance guard and serves the pipe
//                           until a shutdown request ends its event loop
//   host_stagedcopy start   runs the start-up decision, agreeing to remove a
//                           previous copy and closing any other message box
//
// Progress goes to standard output, one "word:detail" line per step.
#include <QApplication>
#include <QAbstractButton>
#include <QMessageBox>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "app/host/instanceguard.h"
#include "app/host/vessixapplication.h"
#include "app/provider/namedpipeserver.h"
#include "platform/pipe.h"

namespace {

void StagedSay(const char *line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

int StagedServe(VessixApplication &app)
{
    auto guard = std::make_unique<InstanceGuard>();
    if (!guard->TryToRun()) {
        StagedSay("serve:not-owner");
        return 3;
    }
    NamedPipeServer server(nullptr);
    std::thread serving([&server] { server.WatchAndWait(); });
    if (plat::WaitNamedPipe(NamedPipeServer::kPipeName, 10000))
        StagedSay("serve:ready");
    const int rc = app.exec();
    server.Stop();
    serving.join();
    ReleaseInstanceGuard(guard);
    StagedSay("serve:bye");
    return rc;
}

int StagedStart()
{
    QTimer answering;
    answering.setInterval(20);
    QObject::connect(&answering, &QTimer::timeout, [] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        std::printf("box:%s\n", box->windowTitle().toUtf8().constData());
        std::fflush(stdout);
        for (QAbstractButton *button : box->buttons()) {
            if (button->text().startsWith(QLatin1String("Remove previous copy"))) {
                button->click();
                return;
            }
        }
        box->reject();
    });
    answering.start();
    // The boxes are answered above, though nobody sees them offscreen.
    ForceStartupBoxesVisible(true);
    std::unique_ptr<InstanceGuard> guard;
    const bool started = DecideStartup(guard, false);
    answering.stop();
    StagedSay(started && guard && guard->IsOwner() ? "start:owner" : "start:exit");
    ReleaseInstanceGuard(guard);
    return started ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    if (argc < 2)
        return 2;
    VessixApplication app(argc, argv);
    if (!std::strcmp(argv[1], "serve"))
        return StagedServe(app);
    if (!std::strcmp(argv[1], "start"))
        return StagedStart();
    return 2;
}
