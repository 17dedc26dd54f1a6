/*
 * Shows the application log live in a window. An appender registered with the logger passes each
 * record to write(), which may run on a logging thread and puts it in a pending queue under a
 * mutex. A single queued call to OnRecords then moves the whole batch into the model on the
 * viewer's own thread, and the view shows it through the severity filter.
 */
#include "app/ui/logviewer.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QHeaderView>
#include <QScrollBar>
#include <QTreeView>
#include <QVBoxLayout>

#include <mutex>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include "app/host/log/applogger.h"
#include "app/host/log/logformatter.h"
#include "app/ui/framelesshelper.h"

namespace {

// Hands each record to the viewer, whose hand-off to the GUI thread takes its
// own lock, so the appender needs none.
class LogViewerAppender final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
public:
    explicit LogViewerAppender(LogViewer *viewer) : viewer_(viewer) {}

protected:
    // The cast is unchecked, so this sink may only be fed messages that were created as
    // AppLogRecord. The payload is merely viewed here; write() makes its own copy.
    void sink_it_(const spdlog::details::log_msg &msg) override
    {
        const auto &record = static_cast<const AppLogRecord &>(msg);
        viewer_->write(record.severity, msg.time, std::string_view(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

private:
    LogViewer *viewer_;
};

} // namespace

LogViewer::LogViewer(QWidget *parent) : QMainWindow(parent)
{
    static const int metaType = qRegisterMetaType<plogRecord>("plogRecord");
    (void)metaType;

    setObjectName(QStringLiteral("LogViewer"));
    setWindowTitle(QCoreApplication::translate("LogViewer", "Log"));
    resize(800, 600);

    auto *central = new QWidget(this);
    central->setObjectName(QStringLiteral("centralwidget"));
    auto *layout = new QVBoxLayout(central);
    layout->setObjectName(QStringLiteral("verticalLayout"));
    layout->setContentsMargins(16, 12, 16, 12);
    maxServerity_ = new QComboBox(central);
    maxServerity_->setObjectName(QStringLiteral("maxServerity"));
    maxServerity_->addItems({QStringLiteral("FATAL"), QStringLiteral("ERROR"), QStringLiteral("WARNING"),
                             QStringLiteral("INFO"), QStringLiteral("DEBUG"), QStringLiteral("VERBOSE")});
    logView_ = new QTreeView(central);
    logView_->setObjectName(QStringLiteral("logView"));
    logView_->setRootIsDecorated(false);
    logView_->setItemsExpandable(false);
    // Spares the view from measuring every row, which requires rows of equal height; the model's
    // escaping keeps each message on one line.
    logView_->setUniformRowHeights(true);
    layout->addWidget(maxServerity_);
    layout->addWidget(logView_);
    setCentralWidget(central);
    InstallTitleBar(this, CAPTION_MINIMIZE | CAPTION_MAXIMIZE | CAPTION_CLOSE);

    proxy_.setSourceModel(&model_);
    logView_->setModel(&proxy_);
    logView_->header()->resizeSection(0, 70);
    logView_->header()->resizeSection(1, 190);

    appender_ = std::make_shared<LogViewerAppender>(this);
    // From here on write() can be called, so the queue must be ready. OnRecords still waits for
    // the event loop and cannot run inside this constructor.
    AppLog().AddAppender(appender_);

    connect(maxServerity_, &QComboBox::currentTextChanged, &proxy_, &LogFilterProxyModel::setMaxSeverity);
    // The box starts at its first entry, FATAL, so this is a change and emits the signal. It
    // follows the connect so that the filter receives the same level the box shows.
    maxServerity_->setCurrentText(QStringLiteral("WARNING"));
}

// The appender holds a plain pointer to this viewer, so it is taken out of the logger before the
// members it writes to are destroyed.
LogViewer::~LogViewer()
{
    AppLog().RemoveAppender(appender_.get());
}

void LogViewer::write(int severity, std::chrono::system_clock::time_point time, std::string_view message)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    plogRecord record;
    record.severity = severity;
    record.time = QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime);
    record.message = QString::fromUtf8(message.data(), static_cast<qsizetype>(message.size()));
    {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        // The queue is bounded in case the GUI thread stalls: of 6000 records arriving meanwhile,
        // the oldest 500 are dropped. If a delivery is already queued, it will take this record
        // too, so a burst posts one event instead of thousands.
        pending_.push_back(std::move(record));
        if (pending_.size() > static_cast<size_t>(LogModel::kMaxRecords))
            pending_.pop_front();
        if (deliveryQueued_)
            return;
        deliveryQueued_ = true;
    }
    QMetaObject::invokeMethod(this, &LogViewer::OnRecords, Qt::QueuedConnection);
}

void LogViewer::OnRecords()
{
    std::deque<plogRecord> records;
    {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        // Emptying the queue and clearing the flag belong under one lock; otherwise a record
        // pushed in between would see a delivery still queued and stay unseen until another
        // arrives. The model is filled after unlocking, so logging threads do not wait for the
        // view.
        records.swap(pending_);
        deliveryQueued_ = false;
    }
    const QScrollBar *bar = logView_->verticalScrollBar();
    // Read before the rows are added, since they move the maximum. The view follows new records
    // only if it stood at the end or had no visible scroll bar; a user who scrolled up is not
    // pulled down.
    const bool atBottom = !bar || !bar->isVisible() || bar->value() == bar->maximum();
    for (const plogRecord &record : records)
        model_.AddRecord(record);
    if (atBottom)
        logView_->scrollToBottom();
}
