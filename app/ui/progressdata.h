// The download monitor's rows: one ProgressData value per hydrated file, the
// table model that holds them, the painting of the progress column, and the
// small speed graph of the selected row.
//
// ProgressData serves two roles. Each row of the model is a ProgressData value
// (copies get a fresh delegate base without a parent), and one more instance,
// made by the window, is the list's item delegate that paints column 2 as a
// rounded bar whose text turns white as the fill passes under it.
//
// Everything here lives on the GUI thread; the window is the only writer.
#pragma once

#include <QAbstractTableModel>
#include <QColor>
#include <QHash>
#include <QList>
#include <QRectF>
#include <QString>
#include <QStyledItemDelegate>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

// Delivered offsets by report time: milliseconds since the epoch -> bytes.
using ProgressSamples = std::map<int64_t, int64_t>;

class ProgressData : public QStyledItemDelegate {
    Q_OBJECT

public:
    explicit ProgressData(QObject *parent = nullptr);
    ProgressData(const ProgressData &other);
    ProgressData(ProgressData &&other) noexcept;
    ProgressData &operator=(const ProgressData &other);
    ProgressData &operator=(ProgressData &&other) noexcept;
    ~ProgressData() override;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    // The placeholder's full path as the report gave it; reports find their
    // row by it.
    QString file;
    // Delivered offset x 100 / file size of the last report.
    int percent = 0;
    // Non-zero once a report with its done flag arrived (failures set it too).
    int done = 0;
    int64_t totalBytes = 0;
    // The error text of the last report; non-empty means the hydration failed.
    QString error;
    // When the last report arrived (ms since the epoch).
    int64_t lastUpdate = 0;
    // At least one sample while the row exists.
    ProgressSamples samples;
    // Megabits per second over the speed window; -1: no figure.
    float speedMbps = -1;

private:
    void CopyRowFields(const ProgressData &other);
};

// What the progress column of a row shows: the text, the gradient's two
// colours and the share of the bar that is filled (0 to 100).
struct ProgressLook {
    QString text;
    QColor start;
    QColor end;
    int percent = 0;
    bool failed = false;
};
ProgressLook ProgressLookOf(const ProgressData &row);

// A text shown as a tool tip exactly as it is: a file name or an error text
// that looks like markup is not rendered as rich text.
QString PlainToolTipText(const QString &text);

class ProgressDataModel : public QAbstractTableModel {
    Q_OBJECT

public:
    // Opens the file manager at the folder of a file with the file selected;
    // false when the file cannot be shown.
    using FolderOpener = std::function<bool(const QString &file)>;

    explicit ProgressDataModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // The rows in the order they were appended, and the changes the window
    // makes to them, each announced to the attached views.
    const QList<ProgressData> &Rows() const { return rows_; }
    // A row to change in place; its file stays as it is (rows are found by it).
    ProgressData &Row(int row) { return rows_[row]; }
    // The first row whose file is `file` (exact comparison), or -1. Reports
    // find their row by it, so it looks the file up instead of walking the
    // list.
    int FindRow(const QString &file) const;
    void AppendRow(ProgressData row);
    void RemoveRowAt(int row);
    // Removes every row for which `goes` is true, announcing each run of
    // adjacent rows as one removal; the number removed.
    int RemoveRowsIf(const std::function<bool(const ProgressData &)> &goes);
    // A model-wide change of the display role: views repaint every row.
    void AnnounceAllChanged();

    // Shows the file of the index's row in the file manager; an index whose
    // row is gone is ignored.
    void openContainingFolder(const QModelIndex &index);
    // Replaces how a folder is opened (tests); null restores the platform's.
    void SetFolderOpener(FolderOpener opener);

private:
    void RebuildIndex();

    QList<ProgressData> rows_;
    // File -> the first row with that file.
    QHash<QString, int> firstRow_;
    FolderOpener opener_;
};

// The points of the speed graph: one per pair of consecutive samples, the
// speed in megabits per second and the time of the later sample.
struct SparklinePoints {
    std::vector<double> speeds;
    std::vector<int64_t> times;
    double peak = 0;
};
SparklinePoints MakeSparklinePoints(const ProgressSamples &samples);

// The point under x in a plot between left and right holding `count` points:
// the nearest one, or -1 with fewer than two points or when x lies outside.
int SparklineHoverIndex(int x, double left, double right, int count);

class SpeedSparkline : public QWidget {
public:
    explicit SpeedSparkline(QWidget *parent = nullptr);

    void SetSamples(const ProgressSamples &samples);
    void Clear();

    const std::vector<double> &Speeds() const { return points_.speeds; }
    const std::vector<int64_t> &Times() const { return points_.times; }
    double Peak() const { return points_.peak; }
    int Hovered() const { return hovered_; }
    // The area the graph is drawn in, in widget coordinates.
    QRectF PlotRect() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    SparklinePoints points_;
    int hovered_ = -1;
};
