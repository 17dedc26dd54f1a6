/*
 * Shows running and finished downloads in a list, with details for the selected one. Progress
 * reports enter through Hydration, which updates or replaces a row of model_. From there three
 * timers do the work: one recomputes speeds and the detail labels, one removes old finished rows,
 * one refreshes the pool counters. The model is used without a lock, so reports must arrive in the
 * window's own thread. The arithmetic for speeds, column widths and texts sits in free functions
 * that take their input as arguments. Layout and column widths are restored at the end of the
 * constructor and saved in the destructor.
 */
#include "app/ui/activityviewer.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDateTime>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPersistentModelIndex>
#include <QPushButton>
#include <QScrollBar>
#include <QSpacerItem>
#include <QStandardPaths>
#include <QTime>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "app/provider/providercollection.h"
#include "app/service/registrysettings.h"
#include "app/ui/downloadexport.h"
#include "app/ui/framelesshelper.h"
#include "app/ui/theme.h"

namespace {

// RestoreState and SaveState share this group; under another name, a layout saved earlier would no
// longer be found.
constexpr char kMonitorSettingsGroup[] = "DownloadMonitor";
constexpr char kMonitorNoTime[] = "--:--:--";
// Tool tip durations of the list and the clean-up label, in ms.
constexpr int kMonitorListToolTipMs = 200000;
constexpr int kMonitorRemovedToolTipMs = 10000000;
// Bytes per second in one megabit per second.
constexpr double kMonitorBytesPerMbps = 125000.0;

// The free functions here have no tr() of their own, so the translation context is named
// explicitly and is the same for the whole window.
QString MonitorText(const char *text)
{
    return QCoreApplication::translate("ActivityViewer", text);
}

// Used when the constructor is given no clock. This is wall-clock time, because the samples' times
// are also shown as times of day; if the system clock is set, row ages and speeds shift with it.
int64_t MonitorSystemNow()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Local time in the form "14:05:09", which matches the placeholder for an unknown time.
QString MonitorTimeOfDay(int64_t msSinceEpoch)
{
    return QDateTime::fromMSecsSinceEpoch(msSinceEpoch).time().toString();
}

// The parent widget owns the label and deletes it.
QLabel *MonitorLabel(const char *name, const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(QLatin1String(name));
    // File names and error texts are shown as they are, never as markup.
    label->setTextFormat(Qt::PlainText);
    return label;
}

} // namespace

// ---- pure parts ---------------------------------------------------------

float RowSpeedFigure(const ProgressSamples &samples, bool done, float current, int64_t now, int64_t windowMs)
{
    // -1 means that there is no speed to show: the row is finished, or a single sample gives no
    // span to measure.
    if (samples.size() == 1 || done)
        return -1;
    if (samples.empty())
        return current;
    const auto oldest = samples.begin();
    // Until the oldest sample is a full window old, the figure the row already has is kept.
    if (now - oldest->first < windowMs)
        return current;
    // From the newest sample back to the first one older than the window; the
    // oldest sample is never taken.
    const auto newest = std::prev(samples.end());
    auto start = samples.end();
    // Samples are ordered by time, so the first hit going backwards is the latest sample outside
    // the window. With a 5000 ms window, now at 7000 and samples at 0, 1000, 4000, 6000 and 6900,
    // the one at 1000 is taken: it is 6000 ms old, while the one at 4000 is just 3000 ms old.
    for (auto it = newest; it != oldest; --it) {
        if (now - it->first > windowMs) {
            start = it;
            break;
        }
    }
    // Either no sample but the oldest lies outside the window, or even the newest one does,
    // meaning that no report came for a whole window. Both keep the current figure.
    if (start == samples.end() || start == newest)
        return current;
    // The span ends at the sample before the newest one. In the example above it runs from 1000 to
    // 6000.
    const auto last = std::prev(newest);
    // Without this test a span of zero length would be divided by below.
    if (start == last || start->first == last->first)
        return current;
    // 10,000,000 bytes in 5 seconds are 80,000,000 bits, or 16.0 megabits per second. The result
    // is rounded to one decimal.
    const float seconds = static_cast<float>(last->first - start->first) / 1000.0f;
    const float mbps = static_cast<float>(last->second - start->second) * 8.0f / seconds / 1000000.0f;
    return std::round(mbps * 10.0f) / 10.0f;
}

// Expects the widths of the columns without the last one, which the view stretches. First the
// columns follow the change of the list's width, then they are shrunk if they would leave the last
// column too little room. Example: {500, 200} going from width 1000 to 500 becomes {250, 100}. The
// reserve is 180, which leaves 320 for a sum of 350, so the result is {229, 91}.
std::vector<int> FitColumnWidths(const std::vector<int> &widths, int width, int lastWidth)
{
    std::vector<int> out = widths;
    if (width <= 0)
        return out;
    // The lower bound of 0 matters in a list narrower than the reserve, where the available width
    // is negative.
    const auto scaled = [](int size, int num, int den) {
        return std::max(0, static_cast<int>(std::lround(static_cast<float>(size) * static_cast<float>(num) /
                                                        static_cast<float>(den))));
    };
    // A last width of 0 means that there was no earlier fit, so the widths are taken as they
    // stand, for example as restored from the settings.
    if (lastWidth != 0 && lastWidth != width) {
        for (int &size : out)
            size = scaled(size, width, lastWidth);
    }
    long sum = 0;
    for (int size : out)
        sum += size;
    // A fifth of the width is kept for the last column, and at least 180 pixels; the minimum
    // governs below a width of 900.
    const int reserve = std::max(width / 5, 180);
    const int available = width - reserve;
    if (available < sum && sum > 0) {
        for (int &size : out)
            size = scaled(size, available, static_cast<int>(sum));
    }
    return out;
}

QString PoolStatsText(int working, int idle, int inactive, int total)
{
    // Pads to two digits so that the text changes its length less often: 7 becomes "07", while 123
    // stays "123".
    const auto two = [](int n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); };
    return MonitorText("Working: %1    Idle: %2    Inactive: %3    Total: %4")
        .arg(two(working), two(idle), two(inactive), two(total));
}

QString RemovedRowsText(int removed)
{
    // An empty text clears the label after a pass that removed nothing.
    if (removed <= 0)
        return QString();
    return QString::number(removed) + (removed == 1 ? MonitorText(" Row Cleared") : MonitorText(" Rows Cleared"));
}

// ---- the window ---------------------------------------------------------

ActivityViewer::ActivityViewer(QWidget *parent, Clock clock)
    : QMainWindow(parent), clock_(clock ? std::move(clock) : Clock(MonitorSystemNow))
{
    // The order of the steps below matters. The model is attached before the selection signal is
    // connected and before the column widths are restored, since both need what setModel creates.
    setObjectName(QStringLiteral("ActivityViewer"));
    setWindowTitle(MonitorText("Download Monitor"));
    resize(1048, 640);
    setIconSize(QSize(16, 16));

    auto *central = new QWidget(this);
    central->setObjectName(QStringLiteral("centralwidget"));
    auto *vertical = new QVBoxLayout(central);
    vertical->setObjectName(QStringLiteral("verticalLayout"));

    progressList_ = new QTreeView(central);
    progressList_->setObjectName(QStringLiteral("progressList"));
    progressList_->setAccessibleName(MonitorText("Download Progress"));
    progressList_->setIndentation(1);
    progressList_->setToolTipDuration(kMonitorListToolTipMs);
    progressList_->setRootIsDecorated(false);
    progressList_->setUniformRowHeights(true);
    vertical->addWidget(progressList_);

    statsWidget_ = new QWidget(central);
    statsWidget_->setObjectName(QStringLiteral("statsWidget"));
    statsWidget_->setMinimumHeight(100);
    auto *layoutWidget = new QWidget(statsWidget_);
    layoutWidget->setObjectName(QStringLiteral("layoutWidget"));
    auto *statsBox = new QHBoxLayout(layoutWidget);
    statsBox->setObjectName(QStringLiteral("StatsBox"));
    statsBox->setSpacing(6);
    statsBox->setContentsMargins(0, 0, 0, 0);

    auto *leftBox = new QWidget(layoutWidget);
    leftBox->setObjectName(QStringLiteral("LeftBox"));
    auto *statsLayout = new QVBoxLayout(leftBox);
    statsLayout->setObjectName(QStringLiteral("statsLayout"));
    statsLayout->setContentsMargins(0, 0, 0, 0);
    auto *fileDetails = new QHBoxLayout();
    fileDetails->setObjectName(QStringLiteral("fileDetailsLayout"));
    auto *leftPanel = new QVBoxLayout();
    leftPanel->setObjectName(QStringLiteral("leftPanel"));
    auto *rightPanel = new QVBoxLayout();
    rightPanel->setObjectName(QStringLiteral("rightPanel"));
    leftPanel->addWidget(MonitorLabel("lblFile", MonitorText("Selected File"), leftBox));
    leftPanel->addWidget(MonitorLabel("lblDownloaded", MonitorText("Progress"), leftBox));
    QLabel *lblSpeed = MonitorLabel("lblSpeed", MonitorText("Hydration Speed"), leftBox);
    lblSpeed->setToolTip(MonitorText("Decompressed bytes written to disk per second; can exceed link speed "
                                     "because Vantorix compresses file data in transit"));
    leftPanel->addWidget(lblSpeed);
    // An empty fourth row here and in the right panel matches the four time rows beside them, so
    // the lines of both halves stay level.
    leftPanel->addWidget(MonitorLabel("lblEmpty", QString(), leftBox));
    filename_ = MonitorLabel("filename", QString(), leftBox);
    downloaded_ = MonitorLabel("downloaded", QString(), leftBox);
    speed_ = MonitorLabel("speed", QString(), leftBox);
    rightPanel->addWidget(filename_);
    rightPanel->addWidget(downloaded_);
    rightPanel->addWidget(speed_);
    rightPanel->addWidget(MonitorLabel("label", QString(), leftBox));
    fileDetails->addLayout(leftPanel);
    fileDetails->addItem(new QSpacerItem(5, 20));
    fileDetails->addLayout(rightPanel, 1);
    statsLayout->addLayout(fileDetails);
    statsBox->addWidget(leftBox, 1);

    auto *rightBox = new QHBoxLayout();
    rightBox->setObjectName(QStringLiteral("RightBox"));
    rightBox->setContentsMargins(0, 0, 0, 0);
    auto *rightLabels = new QVBoxLayout();
    rightLabels->setObjectName(QStringLiteral("RightBoxLabels"));
    auto *rightDetails = new QVBoxLayout();
    rightDetails->setObjectName(QStringLiteral("RightBoxDetails"));
    rightLabels->addWidget(MonitorLabel("lblStarttime", MonitorText("Start"), layoutWidget));
    rightLabels->addWidget(MonitorLabel("lblEndtime", MonitorText("End"), layoutWidget));
    rightLabels->addWidget(MonitorLabel("lblDuration", MonitorText("Total"), layoutWidget));
    rightLabels->addWidget(MonitorLabel("lblRemaining", MonitorText("Remaining"), layoutWidget));
    const QString noTime = QString::fromLatin1(kMonitorNoTime);
    starttime_ = MonitorLabel("starttime", noTime, layoutWidget);
    endtime_ = MonitorLabel("endtime", noTime, layoutWidget);
    duration_ = MonitorLabel("duration", noTime, layoutWidget);
    timeRemaining_ = MonitorLabel("timeRemaining", noTime, layoutWidget);
    rightDetails->addWidget(starttime_);
    rightDetails->addWidget(endtime_);
    rightDetails->addWidget(duration_);
    rightDetails->addWidget(timeRemaining_);
    rightBox->addLayout(rightLabels);
    rightBox->addItem(new QSpacerItem(30, 20));
    rightBox->addLayout(rightDetails);
    rightBox->addItem(new QSpacerItem(150, 20));
    statsBox->addLayout(rightBox);
    vertical->addWidget(statsWidget_);

    statsCheckbox_ = new QCheckBox(MonitorText("Show Detailed Stats"), central);
    statsCheckbox_->setObjectName(QStringLiteral("statsCheckbox"));
    statsCheckbox_->setAccessibleName(MonitorText("Show Detailed Stats"));
    vertical->addWidget(statsCheckbox_);

    auto *bottom = new QHBoxLayout();
    bottom->setObjectName(QStringLiteral("horizontalLayout"));
    clearCompletedButton_ = new QPushButton(MonitorText("Clear Completed"), central);
    clearCompletedButton_->setObjectName(QStringLiteral("clearCompletedButton"));
    clearCompletedButton_->setAccessibleName(MonitorText("Clear Completed"));
    bottom->addWidget(clearCompletedButton_);
    bottom->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    lblRemovedRows_ = MonitorLabel("lblRemovedRows", QString(), central);
    lblRemovedRows_->setMouseTracking(true);
    bottom->addWidget(lblRemovedRows_);
    bottom->addItem(new QSpacerItem(10, 20, QSizePolicy::Fixed, QSizePolicy::Minimum));
    // Shows zeros until the pool timer fires for the first time.
    clientApiStats_ = MonitorLabel("clientApiStats", PoolStatsText(0, 0, 0, 0), central);
    clientApiStats_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    bottom->addWidget(clientApiStats_);
    vertical->addLayout(bottom);
    setCentralWidget(central);

    InstallTitleBar(this, CAPTION_MINIMIZE | CAPTION_MAXIMIZE | CAPTION_CLOSE);
    vertical->setContentsMargins(16, 12, 16, 12);
    clearCompletedButton_->setMaximumWidth(160);

    // ProgressData serves here as the delegate that the list draws with; Hydration uses the same
    // type for rows. The view does not take ownership of a delegate, so the window is its parent.
    delegate_ = new ProgressData(this);
    progressList_->setItemDelegate(delegate_);
    // The view does not own the model, which is a member of the window.
    progressList_->setModel(&model_);
    progressList_->setAlternatingRowColors(true);
    progressList_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The last column takes whatever width is left. That is why FitColumns and SaveState leave it
    // out.
    progressList_->header()->setStretchLastSection(true);

    sparkline_ = new SpeedSparkline(statsWidget_);
    sparkline_->setObjectName(QStringLiteral("sparkline"));
    sparkline_->setMinimumHeight(72);
    sparkline_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    sparkline_->setMouseTracking(true);
    auto *statsVertical = new QVBoxLayout(statsWidget_);
    statsVertical->setContentsMargins(0, 0, 0, 0);
    statsVertical->setSpacing(6);
    statsVertical->addWidget(layoutWidget);
    statsVertical->addWidget(sparkline_);

    // The button removes finished rows whatever their age, while the timer goes through
    // clearOldData and spares recent ones.
    connect(clearCompletedButton_, &QPushButton::clicked, this, [this] { ClearFinished(true); });
    exportButton_ = new QPushButton(MonitorText("Export..."), central);
    exportButton_->setObjectName(QStringLiteral("exportButton"));
    bottom->insertWidget(bottom->indexOf(clearCompletedButton_) + 1, exportButton_);
    connect(exportButton_, &QPushButton::clicked, this, &ActivityViewer::exportDownloads);
    // The double click is handled after the event that caused it. The row is
    // held by a persistent index meanwhile, so a row removed or replaced in
    // between is never opened.
    connect(progressList_, &QTreeView::doubleClicked, this, [this](const QModelIndex &index) {
        QMetaObject::invokeMethod(
            this,
            [this, held = QPersistentModelIndex(index)] {
                if (held.isValid())
                    doubleClicked(held);
            },
            Qt::QueuedConnection);
    });
    // Must follow setModel, which gives the view a new selection model; a connection to an earlier
    // one would not report selections in this list.
    connect(progressList_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &ActivityViewer::handleSelectionChanged);
    connect(statsCheckbox_, &QCheckBox::toggled, this, &ActivityViewer::setStatsVisible);

    statsWidget_->hide();
    connect(&cleanupTimer_, &QTimer::timeout, this, &ActivityViewer::clearOldData);
    cleanupTimer_.start(kCleanupIntervalMs);
    filename_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    downloaded_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The 5 is written out here, while the clean-up works with kRowRetentionMs, so a change to one
    // needs a change to the other.
    lblRemovedRows_->setToolTip(MonitorText("Rows are removed %1 minutes after downloads complete").arg(5));
    lblRemovedRows_->setToolTipDuration(kMonitorRemovedToolTipMs);
    connect(&statsTimer_, &QTimer::timeout, this, &ActivityViewer::updateStats);
    statsTimer_.start(kStatsIntervalMs);
    progressList_->setMouseTracking(true);
    connect(&poolTimer_, &QTimer::timeout, this, &ActivityViewer::updatePoolStats);
    poolTimer_.start(kPoolIntervalMs);

    // Column widths can be set only for sections that exist, so this comes after the model is
    // attached.
    RestoreState();
    ApplySavedTheme();
}

ActivityViewer::~ActivityViewer()
{
    cleanupTimer_.stop();
    statsTimer_.stop();
    poolTimer_.stop();
    // Has to run while the model is still attached: the widths are read from the header, which has
    // no sections without a model.
    SaveState();
    // The list goes before the model it shows: detach it first.
    progressList_->setModel(nullptr);
}

// An empty source switches back to the counters of ProviderCollection.
void ActivityViewer::SetPoolCounterSource(PoolCounterSource source)
{
    poolCounters_ = std::move(source);
}

// A list without a visible scroll bar counts as being at the bottom, so a short list starts to
// follow new rows once it outgrows the view. The same holds while the window is hidden.
bool ActivityViewer::ListAtBottom() const
{
    const QScrollBar *bar = progressList_->verticalScrollBar();
    return !bar || !bar->isVisible() || bar->value() == bar->maximum();
}

// Keeps one row per file name. An unfinished row is updated in place; a report for a finished one
// starts a new row at the end of the list. The percentage is cut, not rounded: 1999 of 2000 bytes
// give 99, so 100 is not shown before the last byte.
void ActivityViewer::Hydration(QString file, int64_t fullFileSize, int64_t, int64_t bytes, bool done,
                               QString error)
{
    // Asked before the model changes, because a new row moves the end of the scroll range.
    const bool atBottom = ListAtBottom();
    // A file of size 0 has no share to compute: it is complete once reported done.
    const int percent = fullFileSize > 0 ? static_cast<int>(bytes * 100 / fullFileSize) : (done ? 100 : 0);
    // Read once, so that the row's last update and its sample carry the same time.
    const int64_t now = Now();

    int at = model_.FindRow(file);
    if (at >= 0 && !model_.Rows().at(at).done) {
        ProgressData &row = model_.Row(at);
        row.percent = percent;
        row.totalBytes = fullFileSize;
        row.done = done ? 1 : 0;
        row.error = error;
        row.lastUpdate = now;
        row.samples.emplace(now, bytes);  // an earlier sample at this millisecond stays
        // Writing the fields in place tells the view nothing by itself, so the change is announced
        // after the last of them.
        model_.AnnounceAllChanged();
    } else {
        // A row found here is finished. Its samples go with it, so the new download's speed and
        // start time do not mix with the old ones.
        if (at >= 0)
            model_.RemoveRowAt(at);
        ProgressData row;
        row.file = file;
        row.percent = percent;
        row.done = done ? 1 : 0;
        row.totalBytes = fullFileSize;
        row.error = error;
        row.lastUpdate = now;
        row.samples.emplace(now, bytes);
        // Stays -1 until updateStats finds samples that reach back beyond the speed window.
        row.speedMbps = -1;
        model_.AppendRow(std::move(row));
    }
    // Once for all the reports the GUI thread takes in one pass: each scroll
    // lays out the whole list anew.
    if (atBottom && !scrollQueued_) {
        scrollQueued_ = true;
        QTimer::singleShot(0, this, [this] {
            scrollQueued_ = false;
            progressList_->scrollToBottom();
        });
    }
}

void ActivityViewer::doubleClicked(const QModelIndex &index)
{
    model_.openContainingFolder(index);
}

// Sets just the file name and the start and end times; speed, progress and durations follow at the
// next run of updateStats.
void ActivityViewer::handleSelectionChanged()
{
    const QModelIndexList selected = progressList_->selectionModel()->selectedIndexes();
    // An empty selection leaves the labels alone. ClearFinished resets them itself when the
    // current row is removed.
    if (selected.isEmpty())
        return;
    const int at = selected.first().row();
    if (at < 0 || at >= model_.rowCount())
        return;
    const ProgressData &row = model_.Rows().at(at);
    filename_->setText(row.file);
    // The first report of a download stands for its start.
    if (!row.samples.empty())
        starttime_->setText(MonitorTimeOfDay(row.samples.begin()->first));
    // Clears the end time of the row selected before; updateStats fills it in if this row is
    // finished.
    endtime_->setText(QString::fromLatin1(kMonitorNoTime));
}

void ActivityViewer::setStatsVisible(bool visible)
{
    statsWidget_->setVisible(visible);
}

void ActivityViewer::clearOldData()
{
    ClearFinished(false);
}

void ActivityViewer::ClearFinished(bool all)
{
    // With no rows at all, the label keeps the count from the last clean-up.
    if (model_.rowCount() == 0)
        return;
    const bool atBottom = ListAtBottom();
    // The current row is remembered by its file name, since row numbers shift as rows are removed.
    const QModelIndex current = progressList_->selectionModel()->currentIndex();
    const QString currentFile =
        current.isValid() && current.row() < model_.rowCount() ? model_.Rows().at(current.row()).file : QString();
    const int64_t now = Now();

    bool removedCurrent = false;
    const int removed = model_.RemoveRowsIf([&](const ProgressData &row) {
        // Unfinished rows stay however old they are. For a finished row, lastUpdate is the time of
        // its final report, because Hydration replaces such a row instead of updating it. The row
        // goes as soon as its age reaches kRowRetentionMs.
        const bool goes = row.done && (all || row.lastUpdate + kRowRetentionMs <= now);
        if (goes && !currentFile.isEmpty() && row.file == currentFile)
            removedCurrent = true;
        return goes;
    });
    if (atBottom)
        progressList_->scrollToBottom();
    // Clearing the selection calls handleSelectionChanged, which returns early on an empty
    // selection, so the labels need this separate reset.
    if (removedCurrent) {
        progressList_->selectionModel()->clearSelection();
        ResetDetailLabels();
    }
    lblRemovedRows_->setText(RemovedRowsText(removed));
}

// The sparkline is not touched here; updateStats clears it on its next run, when it finds nothing
// selected.
void ActivityViewer::ResetDetailLabels()
{
    filename_->clear();
    speed_->clear();
    downloaded_->clear();
    const QString noTime = QString::fromLatin1(kMonitorNoTime);
    starttime_->setText(noTime);
    endtime_->setText(noTime);
    duration_->setText(noTime);
    timeRemaining_->setText(noTime);
}

// First refreshes the speed of each row, then the details of the selected one. A row's present
// speed goes in as the fallback, so it stays when no new figure can be computed.
void ActivityViewer::updateStats()
{
    const int64_t now = Now();
    for (int i = 0; i < model_.rowCount(); ++i) {
        ProgressData &row = model_.Row(i);
        row.speedMbps = RowSpeedFigure(row.samples, row.done != 0, row.speedMbps, now, kSpeedWindowMs);
    }

    const QModelIndexList selected = progressList_->selectionModel()->selectedIndexes();
    const int at = selected.isEmpty() ? -1 : selected.first().row();
    if (at < 0 || at >= model_.rowCount()) {
        // Clears the sparkline once and not again on later runs while nothing is selected.
        if (!sparkline_->Speeds().empty())
            sparkline_->Clear();
        return;
    }
    const ProgressData &row = model_.Rows().at(at);
    if (row.speedMbps >= 0)
        speed_->setText(QString::number(row.speedMbps, 'f', 1) + QStringLiteral(" Mbps"));
    else
        speed_->setText(MonitorText("Completed"));

    const int64_t newestBytes = row.samples.empty() ? 0 : row.samples.rbegin()->second;
    // A fixed locale gives the same digit grouping on any system, for example "45% - 1,234,567 /
    // 2,743,482 bytes".
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    downloaded_->setText(QString::number(row.percent) + QStringLiteral("% - ") + english.toString(qlonglong(newestBytes)) +
                         QStringLiteral(" / ") + english.toString(qlonglong(row.totalBytes)) +
                         QStringLiteral(" bytes"));

    if (!row.samples.empty()) {
        const int64_t oldest = row.samples.begin()->first;
        const int64_t newest = row.samples.rbegin()->first;
        if (row.done)
            endtime_->setText(MonitorTimeOfDay(newest));
        // The label can show less than a day, so whole days are dropped: 90,061,000 ms, a day and
        // 3661 seconds, appear as "01:01:01". The remainder also fits an int.
        duration_->setText(QTime(0, 0).addMSecs(static_cast<int>((newest - oldest) % 86400000)).toString());
        const int64_t remaining = row.totalBytes - newestBytes;
        if (remaining > 0) {
            // At 16.0 Mbps the rate is 2,000,000 bytes per second, so 25,000,000 remaining bytes
            // take 12.5 seconds and are shown as "00:00:12".
            const double rate = static_cast<double>(row.speedMbps) * kMonitorBytesPerMbps;
            QTime left(0, 0);
            // Without a positive speed the time stays at "00:00:00", which also avoids dividing by
            // zero. The remainder keeps the seconds below one day and within an int.
            if (rate > 0)
                left = left.addSecs(static_cast<int>(std::fmod(std::trunc(remaining / rate), 86400.0)));
            timeRemaining_->setText(left.toString());
        }
    }
    sparkline_->SetSamples(row.samples);
}

void ActivityViewer::updatePoolStats()
{
    PoolCounters counters;
    // A source that has been set takes the place of the shared counters completely.
    if (poolCounters_) {
        counters = poolCounters_();
    } else {
        // Plain loads one after another: the four need not agree at one instant.
        const ClientApiCounters &pool = ProviderCollection::Instance()->Counters();
        counters.working = pool.Working.load(std::memory_order_relaxed);
        counters.idle = pool.Idle.load(std::memory_order_relaxed);
        counters.inactive = pool.Inactive.load(std::memory_order_relaxed);
        counters.total = pool.Total.load(std::memory_order_relaxed);
    }
    clientApiStats_->setText(PoolStatsText(counters.working, counters.idle, counters.inactive, counters.total));
}

void ActivityViewer::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);
    // After the event, so that the viewport already has its new size.
    QTimer::singleShot(0, this, &ActivityViewer::FitColumns);
}

// Reads the widths from the header on each call, so columns the user has dragged in the meantime
// are scaled from their new size.
void ActivityViewer::FitColumns()
{
    // The viewport is narrower than the list when a vertical scroll bar is shown, and just this
    // part holds the columns.
    const int width = progressList_->viewport()->width();
    // Returns without storing the width, so the last usable one remains the base for the next
    // scaling.
    if (width <= 0)
        return;
    QHeaderView *header = progressList_->header();
    const int sections = header->count();
    std::vector<int> widths;
    // Stops before the stretched last column; with no columns the loop does not run.
    for (int i = 0; i + 1 < sections; ++i)
        widths.push_back(header->sectionSize(i));
    const std::vector<int> fitted = FitColumnWidths(widths, width, lastViewportWidth_);
    for (int i = 0; i < static_cast<int>(fitted.size()); ++i) {
        if (fitted[static_cast<size_t>(i)] != widths[static_cast<size_t>(i)])
            header->resizeSection(i, fitted[static_cast<size_t>(i)]);
    }
    // Becomes the base for the next call: going from 1000 to 500 halves the columns before the
    // limit is applied.
    lastViewportWidth_ = width;
}

void ActivityViewer::closeEvent(QCloseEvent *event)
{
    // The window is only hidden, so reports and timers go on and the list is current when it is
    // shown again. The layout is saved in the destructor, not here.
    event->ignore();
    hide();
}

void ActivityViewer::RestoreState()
{
    auto settings = AppSettings();
    settings->beginGroup(QLatin1String(kMonitorSettingsGroup));
    const QByteArray geometry = settings->value(QStringLiteral("geometry")).toByteArray();
    const QByteArray state = settings->value(QStringLiteral("windowState")).toByteArray();
    if (!geometry.isEmpty() || !state.isEmpty()) {
        restoreGeometry(geometry);
        // The version number must equal the one SaveState passes to saveState, or Qt refuses the
        // stored state.
        restoreState(state, 0);
    }
    QHeaderView *header = progressList_->header();
    header->setMinimumSectionSize(60);
    const QVariant stored = settings->value(QStringLiteral("columnWidths"));
    QList<int> widths;
    if (stored.canConvert<QList<int>>())
        widths = stored.value<QList<int>>();
    // A settings store may hand the list back as separate values instead of a QList<int>; they are
    // then converted one by one. If nothing was stored, the list stays empty and the defaults
    // below apply.
    if (widths.isEmpty()) {
        for (const QVariant &v : stored.toList())
            widths << v.toInt();
    }
    if (!widths.isEmpty()) {
        progressList_->setMinimumWidth(250);
        for (int i = 0; i < widths.size(); ++i)
            header->resizeSection(i, widths.at(i));
    } else {
        // Without saved widths the first column gets half of the window and the second a fifth:
        // 524 and 209 in a window 1048 wide.
        header->resizeSection(0, width() / 2);
        header->resizeSection(1, width() / 5);
    }
    settings->endGroup();
}

void ActivityViewer::SaveState()
{
    auto settings = AppSettings();
    settings->beginGroup(QLatin1String(kMonitorSettingsGroup));
    settings->setValue(QStringLiteral("geometry"), saveGeometry());
    settings->setValue(QStringLiteral("windowState"), saveState(0));
    QList<int> widths;
    const QHeaderView *header = progressList_->header();
    // The last column is left out because its width follows from the others.
    for (int i = 0; i + 1 < header->count(); ++i)
        widths << header->sectionSize(i);
    settings->setValue(QStringLiteral("columnWidths"), QVariant::fromValue(widths));
    settings->endGroup();
    // Writes the values out now and does not wait for the settings object to be destroyed.
    settings->sync();
}

// ---- export -------------------------------------------------------------

void ActivityViewer::ShowExportMessage(bool warning, const QString &text)
{
    QMessageBox box(warning ? QMessageBox::Warning : QMessageBox::Information, MonitorText("Export"), text,
                    QMessageBox::Ok, this);
    // The text can contain a path or a system message, which must not be read as markup.
    box.setTextFormat(Qt::PlainText);
    InstallTitleBar(&box, CAPTION_CLOSE);
    // Blocks the caller until the box is closed, but events are still handled, so rows can change
    // meanwhile.
    box.exec();
}

void ActivityViewer::exportDownloads()
{
    // Checked just before the dialog opens. The clean-up timer keeps running behind it, so by the
    // time of the export some rows may be gone.
    if (model_.rowCount() == 0) {
        ShowExportMessage(false, MonitorText("No download data to export."));
        return;
    }
    QFileDialog dialog(this, MonitorText("Export Download Data"),
                       QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation),
                       MonitorText("CSV (*.csv);;JSON (*.json)"));
    dialog.setObjectName(QStringLiteral("exportDialog"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.selectFile(QStringLiteral("vessix-downloads.csv"));
    InstallTitleBar(&dialog, CAPTION_CLOSE);
    if (dialog.exec() != QDialog::Accepted)
        return;
    const QStringList files = dialog.selectedFiles();
    // Leaves without a message if the dialog was accepted with no usable name.
    if (files.isEmpty() || files.first().isEmpty())
        return;
    ExportTo(files.first(), dialog.selectedNameFilter());
}

// Returns the path that was written, or an empty string after telling the user of a failure. The
// format is settled first, because both the final path and the content depend on it.
QString ActivityViewer::ExportTo(const QString &chosen, const QString &selectedFilter)
{
    const bool json = DownloadExportIsJson(chosen, selectedFilter);
    const QString path = DownloadExportPath(chosen, json);
    // The rows present now: reports kept arriving while the dialog was open.
    const QByteArray content = json ? DownloadExportJson(model_.Rows()) : DownloadExportCsv(model_.Rows());
    QString error;
    if (!WriteDownloadExport(path, content, &error)) {
        // The path and the reason are inserted in one step, so a "%2" in the
        // path stays as it is.
        ShowExportMessage(true, MonitorText("Could not write %1:\n%2").arg(path, error));
        return QString();
    }
    return path;
}
