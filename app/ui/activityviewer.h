// The "Download Monitor" window: one row per file the virtual file service
// hydrates during the run, details and a speed graph for the selected row, the
// counters of the connection pool, clean-up of finished rows, export of the
// list as CSV or JSON, and the file manager at a listed file.
//
// Hydration reports reach the Hydration slot through the application's queued
// signal, so the rows are touched by the GUI thread alone. Closing the window
// only hides it: rows, timers and statistics keep running. The window's
// geometry, state and column widths are restored at construction and saved
// when it is destroyed.
#pragma once

#include <QMainWindow>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <vector>

#include "app/ui/progressdata.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QTreeView;
class QWidget;

// The rate of a row over its speed window in megabits per second, or the
// figure it keeps. -1 for a row with one sample or a finished row. The figure
// is measured from the newest sample older than `windowMs` (never the oldest
// sample) up to the sample before the newest one; while no such window exists
// the current figure stays.
float RowSpeedFigure(const ProgressSamples &samples, bool done, float current, int64_t now, int64_t windowMs);

// The widths of all columns but the last after the list's viewport became
// `width` pixels wide (was `lastWidth`; 0 before the first fitting): scaled
// with the viewport, then shrunk in proportion so that the last column keeps
// at least a fifth of the viewport and never less than 180 pixels.
std::vector<int> FitColumnWidths(const std::vector<int> &widths, int width, int lastWidth);

// The pool line for the four counters, each at least two digits.
QString PoolStatsText(int working, int idle, int inactive, int total);

// The clean-up label after a pass that removed `removed` rows.
QString RemovedRowsText(int removed);

// The counters of the connection pool, in the pool line's order.
struct PoolCounters {
    int working = 0;
    int idle = 0;
    int inactive = 0;
    int total = 0;
};

class ActivityViewer : public QMainWindow {
    Q_OBJECT

public:
    // Milliseconds since the epoch; tests inject their own clock.
    using Clock = std::function<int64_t()>;
    using PoolCounterSource = std::function<PoolCounters()>;

    static constexpr int kStatsIntervalMs = 200;
    static constexpr int kSpeedWindowMs = 2000;
    static constexpr int kCleanupIntervalMs = 60000;
    static constexpr int kPoolIntervalMs = 1000;
    static constexpr int64_t kRowRetentionMs = 300000;

    explicit ActivityViewer(QWidget *parent = nullptr, Clock clock = nullptr);
    // Stops the timers and saves the geometry, state and column widths.
    ~ActivityViewer() override;

    ProgressDataModel &Model() { return model_; }
    QTreeView *List() const { return progressList_; }
    SpeedSparkline *Sparkline() const { return sparkline_; }
    QPushButton *ExportButton() const { return exportButton_; }
    // Reads the pool counters from elsewhere than the process's provider
    // collection (tests); null restores the collection's.
    void SetPoolCounterSource(PoolCounterSource source);

    // Clean-up of finished rows: aged (only rows whose last report is at
    // least five minutes old) or all.
    void ClearFinished(bool all);
    // Writes the rows to `path` as the export does after its dialog, with the
    // dialog's name filter; shows a warning when the file cannot be written.
    // The path actually written (an extension may have been added), or an
    // empty text when nothing was written.
    QString ExportTo(const QString &path, const QString &selectedFilter);

public slots:
    void Hydration(QString file, int64_t fullFileSize, int64_t totalRemaining, int64_t bytes, bool done,
                   QString error);
    void doubleClicked(const QModelIndex &index);
    void handleSelectionChanged();
    void setStatsVisible(bool visible);
    void clearOldData();
    void updateStats();
    void updatePoolStats();
    // The export button: the file dialog, then the file.
    void exportDownloads();

protected:
    void resizeEvent(QResizeEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    int64_t Now() const { return clock_(); }
    bool ListAtBottom() const;
    void FitColumns();
    void RestoreState();
    void SaveState();
    void ResetDetailLabels();
    void ShowExportMessage(bool warning, const QString &text);

    Clock clock_;
    PoolCounterSource poolCounters_;
    ProgressDataModel model_;
    ProgressData *delegate_ = nullptr;
    SpeedSparkline *sparkline_ = nullptr;
    QTimer cleanupTimer_;
    QTimer statsTimer_;
    QTimer poolTimer_;
    int lastViewportWidth_ = 0;
    // A scroll to the bottom is queued for the reports of this pass.
    bool scrollQueued_ = false;

    QTreeView *progressList_ = nullptr;
    QWidget *statsWidget_ = nullptr;
    QCheckBox *statsCheckbox_ = nullptr;
    QLabel *filename_ = nullptr;
    QLabel *downloaded_ = nullptr;
    QLabel *speed_ = nullptr;
    QLabel *starttime_ = nullptr;
    QLabel *endtime_ = nullptr;
    QLabel *duration_ = nullptr;
    QLabel *timeRemaining_ = nullptr;
    QLabel *lblRemovedRows_ = nullptr;
    QLabel *clientApiStats_ = nullptr;
    QPushButton *clearCompletedButton_ = nullptr;
    QPushButton *exportButton_ = nullptr;
};
