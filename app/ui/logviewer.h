// The "Log" window: a live list of the application's log records.
//
// The viewer is an appender of the application logger for as long as it
// exists. Each record reaches it on the thread that logs, waits among the
// records not yet shown and crosses to the GUI thread with them (one queued
// hand-off for all that wait), to be appended to the bounded LogModel; a
// combo box chooses the most verbose severity the list shows. Closing the
// window hides it; records keep arriving while it is hidden.
#pragma once

#include <QMainWindow>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>

#include "app/ui/logmodel.h"

class QComboBox;
class QTreeView;

namespace spdlog::sinks {
class sink;
}

class LogViewer : public QMainWindow {
    Q_OBJECT

public:
    explicit LogViewer(QWidget *parent = nullptr);
    // Leaves the logger first, under the logger's lock, so that no thread that
    // still logs can reach a viewer being destroyed.
    ~LogViewer() override;

    // The appender operation: called by the logger on the thread that logs.
    void write(int severity, std::chrono::system_clock::time_point time, std::string_view message);

    LogModel &Model() { return model_; }
    LogFilterProxyModel &Proxy() { return proxy_; }

private:
    // Appends the records that wait to the model (GUI thread).
    void OnRecords();

    // Records logged and not yet in the model. However fast threads log and
    // however busy the GUI thread is, no more wait than the model keeps: an
    // older one would fall out of the model at once.
    std::mutex pendingMutex_;
    std::deque<plogRecord> pending_;
    bool deliveryQueued_ = false;

    LogFilterProxyModel proxy_;
    LogModel model_;
    QComboBox *maxServerity_ = nullptr;
    QTreeView *logView_ = nullptr;
    std::shared_ptr<spdlog::sinks::sink> appender_;
};
