/*
 * Draws the progress column and the speed graph and keeps the rows behind them. ProgressDataModel
 * brackets each insertion and removal with Qt's begin and end calls and keeps a file-to-row index
 * in step with its list; edits made through Row announce nothing, so AnnounceAllChanged has to
 * follow them. For column 2 the delegate reads its row from the model's list instead of through
 * data(), lets ProgressLookOf choose text, colours and fill, and then draws. The graph keeps
 * points, not samples: SetSamples converts them once, and painting and hovering both work on those
 * points within the same PlotRect.
 */
#include "app/ui/progressdata.h"

#include <QApplication>
#include <QCoreApplication>
#include <QCursor>
#include <QDateTime>
#include <QFontMetricsF>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPolygonF>
#include <QTextDocument>
#include <QTime>
#include <QToolTip>

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/host/log/applogger.h"
#include "platform/process.h"

namespace {

// Fixed colours of the bar and the graph, the same in both themes.
const QColor kProgressStartColour(76, 0, 255);
// Ends the bar's gradient and also fills the hover dot of the graph, so that the dot stands out
// from the line, which has the start colour.
const QColor kProgressEndColour(0, 207, 255);
const QColor kProgressDoneColour(46, 204, 113);
const QColor kProgressFailedColour(229, 72, 77);

// How long the error tool tip of a failed row stays, in ms.
constexpr int kProgressErrorToolTipMs = 600000000;

// The result is in local time, which is what QDateTime assumes when no zone is given; the date is
// dropped.
QString ProgressTimeOfDay(int64_t msSinceEpoch)
{
    return QDateTime::fromMSecsSinceEpoch(msSinceEpoch).time().toString();
}

} // namespace

// ---- ProgressData -------------------------------------------------------

ProgressData::ProgressData(QObject *parent) : QStyledItemDelegate(parent) {}

// A QObject cannot be copied, so the base is built anew and the fields are carried over by hand. A
// field added to the class must also be added to CopyRowFields, or it falls back to its default
// whenever a row is copied or moved.
ProgressData::ProgressData(const ProgressData &other) : QStyledItemDelegate(nullptr)
{
    CopyRowFields(other);
    samples = other.samples;
}

// Swapping the maps takes constant time however many samples there are. The strings are merely
// copied, which is cheap because QString shares its data, so the source keeps every field except
// its samples.
ProgressData::ProgressData(ProgressData &&other) noexcept : QStyledItemDelegate(nullptr)
{
    CopyRowFields(other);
    samples.swap(other.samples);
}

ProgressData &ProgressData::operator=(const ProgressData &other)
{
    if (this != &other) {
        CopyRowFields(other);
        samples = other.samples;
    }
    return *this;
}

// Afterwards the source holds the samples this row had before, not an empty map.
ProgressData &ProgressData::operator=(ProgressData &&other) noexcept
{
    if (this != &other) {
        CopyRowFields(other);
        samples.swap(other.samples);
    }
    return *this;
}

ProgressData::~ProgressData() = default;

// The samples are left out on purpose: copying has to duplicate them while moving swaps them, so
// each caller handles them itself.
void ProgressData::CopyRowFields(const ProgressData &other)
{
    file = other.file;
    percent = other.percent;
    done = other.done;
    totalBytes = other.totalBytes;
    error = other.error;
    lastUpdate = other.lastUpdate;
    speedMbps = other.speedMbps;
}

// An error outranks the percentage: a row at 100 with an error text is shown as failed. The done
// flag plays no part, so a finished row at 99 still reads 99%. A percentage of -3 reads 0% but
// stays -3 in the look, and paint then draws no fill.
ProgressLook ProgressLookOf(const ProgressData &row)
{
    ProgressLook look;
    look.start = kProgressStartColour;
    look.end = kProgressEndColour;
    look.percent = row.percent;
    if (row.error.isEmpty()) {
        if (row.percent == 100) {
            look.start = look.end = kProgressDoneColour;
            look.text = QCoreApplication::translate("ProgressData", "Done");
        } else {
            look.text = QString::number(std::max(row.percent, 0)) + u'%';
        }
    } else {
        look.start = look.end = kProgressFailedColour;
        look.text = QCoreApplication::translate("ProgressData", "Failed");
        // Fills the whole bar with the failure colour, however far the download got.
        look.percent = 100;
        look.failed = true;
    }
    return look;
}

// A tool tip uses this same test to decide whether a text is rich, so a text that fails it can be
// passed on unchanged. Otherwise the text is escaped and wrapped in a paragraph that preserves
// white space; without that, runs of spaces and line breaks would collapse.
QString PlainToolTipText(const QString &text)
{
    if (!Qt::mightBeRichText(text))
        return text;
    return QStringLiteral("<p style='white-space:pre'>") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

void ProgressData::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    if (!index.isValid() || index.column() != 2) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    // An index of another model, a proxy for example, fails the cast. The default row is painted
    // then: an empty track with 0%.
    const auto *model = qobject_cast<const ProgressDataModel *>(index.model());
    const ProgressData row = model && index.row() >= 0 && index.row() < model->rowCount()
                                 ? model->Rows().at(index.row())
                                 : ProgressData();
    const ProgressLook look = ProgressLookOf(row);
    // This runs on each repaint under the mouse, so the tip comes back when the cell is redrawn.
    if (look.failed && (option.state & QStyle::State_MouseOver)) {
        QToolTip::showText(QCursor::pos(),
                           PlainToolTipText(QCoreApplication::translate("ProgressData", "Error: ") + row.error),
                           nullptr, QRect(), kProgressErrorToolTipMs);
    }

    // The cell's own background first, so that a selected row is marked
    // across all its columns.
    {
        // The option arrives const, and initStyleOption has to write the index's data into it,
        // hence the copy.
        QStyleOptionViewItem panel = option;
        initStyleOption(&panel, index);
        const QWidget *widget = option.widget;
        QStyle *style = widget ? widget->style() : QApplication::style();
        style->drawPrimitive(QStyle::PE_PanelItemViewItem, &panel, painter, widget);
    }

    // The view goes on painting other cells with this painter, so the pen, brush, font and render
    // hint set below must not outlive this cell.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    painter->setPen(Qt::NoPen);

    const QRectF track = QRectF(option.rect).adjusted(4, 5, -4, -5);
    const qreal radius = track.height() / 2;
    painter->setBrush(option.palette.color(QPalette::Button));
    painter->drawRoundedRect(track, radius, radius);

    if (look.percent > 0) {
        // The fill is never narrower than the track is high, so its round ends keep their shape.
        // In a cell of 200 by 30 the track is 192 by 20: 1% would be 1.92 wide and is drawn 20
        // wide, while 50% is drawn 96 wide.
        const qreal width = std::max(look.percent * track.width() / 100.0, track.height());
        const QRectF fill(track.left(), track.top(), width, track.height());
        QLinearGradient gradient(fill.topLeft(), fill.topRight());
        gradient.setColorAt(0, look.start);
        gradient.setColorAt(1, look.end);
        painter->setBrush(gradient);
        painter->drawRoundedRect(fill, radius, radius);
    }

    // The text turns white over the part of it that the fill lies under.
    const QFontMetricsF metrics(option.font);
    // The lower bound keeps the division below away from zero.
    const qreal textWidth = std::max<qreal>(metrics.horizontalAdvance(look.text), 1.0);
    const qreal textLeft = option.rect.center().x() - textWidth / 2;
    const qreal fillRight = track.left() + track.width() * look.percent / 100.0;
    // The share of the text's width left of the fill's edge. In a cell 200 wide starting at 0, the
    // centre is 99 and a text 32 wide starts at 83; at 50% the fill ends at 4 + 96 = 100, so the
    // share is 17 / 32, about 0.53.
    const qreal share = std::clamp((fillRight - textLeft) / textWidth, 0.0, 1.0);
    const QColor base = option.palette.color(QPalette::Text);
    // Moves each channel towards 255 by the share, giving one blended colour for the whole text:
    // at 0.53 a black text becomes a mid grey of 135.
    const auto lift = [share](int c) { return c + static_cast<int>((255 - c) * share); };
    painter->setPen(QColor(lift(base.red()), lift(base.green()), lift(base.blue()), 255));
    painter->setFont(option.font);
    painter->drawText(option.rect, Qt::AlignCenter, look.text);
    painter->restore();
}

// ---- ProgressDataModel --------------------------------------------------

ProgressDataModel::ProgressDataModel(QObject *parent) : QAbstractTableModel(parent) {}

int ProgressDataModel::rowCount(const QModelIndex &) const
{
    return static_cast<int>(rows_.size());
}

int ProgressDataModel::columnCount(const QModelIndex &) const
{
    return 3;
}

// The edit role gets the same values as the display role. Column 2 yields the bare number; its
// text and colours come from the delegate. A negative speed means that there is no figure and
// leaves the cell empty.
QVariant ProgressDataModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::EditRole) || index.row() < 0 ||
        index.row() >= rowCount())
        return {};
    const ProgressData &row = rows_.at(index.row());
    switch (index.column()) {
    case 0: return row.file;
    case 1:
        return row.speedMbps >= 0 ? QString::number(row.speedMbps, 'f', 1) + QStringLiteral(" Mbps") : QString();
    case 2: return row.percent;
    default: return {};
    }
}

// The translation context is part of the lookup key, so these texts are found only under
// ActivityViewer.
QVariant ProgressDataModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case 0: return QCoreApplication::translate("ActivityViewer", "File");
    case 1: return QCoreApplication::translate("ActivityViewer", "Download Speed");
    case 2: return QCoreApplication::translate("ActivityViewer", "Progress");
    default: return {};
    }
}

int ProgressDataModel::FindRow(const QString &file) const
{
    return firstRow_.value(file, -1);
}

void ProgressDataModel::AppendRow(ProgressData row)
{
    const int at = static_cast<int>(rows_.size());
    // Qt requires this call before the list changes, with the positions the new rows will have;
    // first and last are the same for a single row.
    beginInsertRows(QModelIndex(), at, at);
    if (!firstRow_.contains(row.file))  // an earlier row of the file stays its first
        firstRow_.insert(row.file, at);
    rows_.append(std::move(row));
    endInsertRows();
}

void ProgressDataModel::RemoveRowAt(int row)
{
    if (row < 0 || row >= rows_.size())
        return;
    // Copied, not referenced, because the name is still needed after the row has been removed.
    const QString gone = rows_.at(row).file;
    const bool wasFirst = firstRow_.value(gone, -1) == row;
    beginRemoveRows(QModelIndex(), row, row);
    rows_.removeAt(row);
    if (wasFirst)
        firstRow_.remove(gone);
    // The rows behind it move up by one; a later row of the same file
    // becomes its first.
    for (int i = row; i < rows_.size(); ++i) {
        // With files a, b, a and row 0 removed, a has left the index. Then b, recorded at 1, is
        // found at 0 and corrected, and the second a, now at 1, is entered as the first. A
        // duplicate whose first row lies further up matches neither case and changes nothing.
        const QString &file = rows_.at(i).file;
        auto it = firstRow_.find(file);
        if (it == firstRow_.end())
            firstRow_.insert(file, i);
        else if (it.value() == i + 1)
            it.value() = i;
    }
    endRemoveRows();
}

// The predicate is called once per row, in order. For rows keep, go, go, keep, go the first run is
// rows 1 to 2; the row that ended it has already been tested and is skipped, and the last row
// forms a second run, so 3 is returned. The predicate must not rely on FindRow, whose index is
// renewed only after the last run.
int ProgressDataModel::RemoveRowsIf(const std::function<bool(const ProgressData &)> &goes)
{
    int removed = 0;
    for (int i = 0; i < rows_.size();) {
        if (!goes(rows_.at(i))) {
            ++i;
            continue;
        }
        int end = i + 1;
        while (end < rows_.size() && goes(rows_.at(end)))
            ++end;
        // Qt expects the last removed row itself, whereas end is one past it.
        beginRemoveRows(QModelIndex(), i, end - 1);
        rows_.remove(i, end - i);
        endRemoveRows();
        removed += end - i;
        ++i;  // the row now here is the one that stays
    }
    if (removed)
        RebuildIndex();
    return removed;
}

// Walking from the front and skipping known files leaves each file with its lowest row, the same
// rule AppendRow and RemoveRowAt keep.
void ProgressDataModel::RebuildIndex()
{
    firstRow_.clear();
    for (int i = 0; i < rows_.size(); ++i)
        if (!firstRow_.contains(rows_.at(i).file))
            firstRow_.insert(rows_.at(i).file, i);
}

void ProgressDataModel::AnnounceAllChanged()
{
    emit dataChanged(QModelIndex(), QModelIndex(), {Qt::DisplayRole});
}

void ProgressDataModel::SetFolderOpener(FolderOpener opener)
{
    opener_ = std::move(opener);
}

void ProgressDataModel::openContainingFolder(const QModelIndex &index)
{
    // An index of another model is turned away too, since its row number would pick an unrelated
    // file here.
    if (rows_.isEmpty() || !index.isValid() || index.model() != this || index.row() < 0 ||
        index.row() >= rows_.size())
        return;
    // A copy, so the path stays valid even if the opener changes the rows.
    const QString path = rows_.at(index.row()).file;
    try {
        // The opener's result is not looked at; only an exception, from the opener or from the
        // platform call, leads to the log line.
        if (opener_) {
            opener_(path);
            return;
        }
        plat::ShellShowInFolder(path.toStdU16String());
    } catch (const std::exception &) {
        VXLOG_THIS(LOG_WARNING) << "Could not open file directory: " << path.toStdString();
    }
}

// ---- SpeedSparkline -----------------------------------------------------

SparklinePoints MakeSparklinePoints(const ProgressSamples &samples)
{
    SparklinePoints out;
    // Speed needs two samples, and this also keeps the iterator below from starting on an empty
    // map.
    if (samples.size() < 2)
        return out;
    out.speeds.reserve(samples.size() - 1);
    out.times.reserve(samples.size() - 1);
    auto previous = samples.begin();
    for (auto current = std::next(previous); current != samples.end(); previous = current++) {
        const int64_t dt = current->first - previous->first;
        if (dt <= 0)
            continue;
        // Bytes times 8 are bits, and milliseconds times 1000 turn bits per millisecond into
        // megabits per second: 1,250,000 bytes in 1000 ms give 10,000,000 / 1,000,000 = 10.
        const double speed = static_cast<double>(current->second - previous->second) * 8.0 / (dt * 1000.0);
        out.speeds.push_back(speed);
        out.times.push_back(current->first);
        out.peak = std::max(out.peak, speed);
    }
    return out;
}

// Between 10 and 110 with 5 points the step is 25: x = 24 gives 0.56 and rounds to point 1, while
// x = 5 gives -1.
int SparklineHoverIndex(int x, double left, double right, int count)
{
    if (count < 2 || x < left || x > right)
        return -1;
    const double step = (right - left) / (count - 1);
    // Happens when the plot has no width; the division below would fail.
    if (step <= 0)
        return 0;
    const long index = std::lround((x - left) / step);
    return static_cast<int>(std::clamp<long>(index, 0, count - 1));
}

SpeedSparkline::SpeedSparkline(QWidget *parent) : QWidget(parent) {}

void SpeedSparkline::SetSamples(const ProgressSamples &samples)
{
    points_ = MakeSparklinePoints(samples);
    // An index that still exists is kept, so the marker does not vanish each time new samples
    // arrive under a resting mouse.
    if (hovered_ >= static_cast<int>(points_.speeds.size()))
        hovered_ = -1;
    update();
}

void SpeedSparkline::Clear()
{
    points_ = SparklinePoints();
    hovered_ = -1;
    update();
}

// Leaves a strip of 20 at the top for the captions. For a widget of 200 by 100 the plot runs from
// 8.5 to 191.5 across and from 20.5 to 93.5 down.
QRectF SpeedSparkline::PlotRect() const
{
    return QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5).adjusted(8, 20, -8, -6);
}

void SpeedSparkline::paintEvent(QPaintEvent *)
{
    const auto tr = [](const char *text) { return QCoreApplication::translate("QWidget", text); };
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);

    const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(Qt::NoPen);
    painter.setBrush(palette().color(QPalette::Base));
    painter.drawRoundedRect(frame, 6, 6);

    const QRectF caption = frame.adjusted(8, 4, -8, -4);
    const QColor muted = palette().color(QPalette::PlaceholderText);
    painter.setPen(muted);
    painter.drawText(caption, Qt::AlignLeft | Qt::AlignTop, tr("Speed (Mbps)"));

    const auto &speeds = points_.speeds;
    const int count = static_cast<int>(speeds.size());
    if (count >= 1) {
        qreal right = caption.right();
        if (points_.peak > 0) {
            const QString peak = tr("peak %1").arg(QString::number(points_.peak, 'f', 0));
            painter.setPen(muted);
            painter.drawText(caption, Qt::AlignRight | Qt::AlignTop, peak);
            const QFontMetricsF metrics(painter.font());
            right -= metrics.horizontalAdvance(QStringLiteral("   ")) + metrics.horizontalAdvance(peak);
        }
        // The current speed is right-aligned too, so its area ends three spaces before the peak
        // text; with no peak it takes the full width.
        QRectF nowArea = caption;
        nowArea.setRight(right);
        painter.setPen(kProgressStartColour);
        painter.drawText(nowArea, Qt::AlignRight | Qt::AlignTop,
                         tr("now %1 Mbps").arg(QString::number(speeds.back(), 'f', 1)));
    }

    // A single point has a current speed but no line, so the captions above are drawn and the hint
    // takes the place of the graph.
    if (count < 2) {
        painter.setPen(muted);
        painter.drawText(frame, Qt::AlignCenter, tr("Select an active hydration"));
        return;
    }

    const QRectF plot = PlotRect();
    const qreal step = plot.width() / (count - 1);
    // The peak touches the top of the plot: with a height of 73 and a peak of 50, a speed of 25
    // lies 36.5 above the bottom. Without a peak the scale is 0 and the line runs flat along the
    // bottom.
    const qreal scale = points_.peak > 0 ? plot.height() / points_.peak : 0;
    QPolygonF line;
    line.reserve(count);
    for (int i = 0; i < count; ++i)
        line << QPointF(plot.left() + i * step, plot.bottom() - scale * speeds[static_cast<size_t>(i)]);

    QPolygonF area = line;
    // The two bottom corners close the line into an area, right corner first so that the outline
    // does not cross itself.
    area << plot.bottomRight() << plot.bottomLeft();
    QLinearGradient shade(QPointF(0, plot.top()), QPointF(0, plot.bottom()));
    QColor top = kProgressStartColour;
    top.setAlpha(90);
    QColor bottom = kProgressStartColour;
    bottom.setAlpha(0);
    shade.setColorAt(0, top);
    shade.setColorAt(1, bottom);
    painter.setPen(Qt::NoPen);
    painter.setBrush(shade);
    painter.drawPolygon(area);

    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(kProgressStartColour, 2, Qt::SolidLine));
    painter.drawPolyline(line);

    // Drawn last, so that the marker lies on top of the line and the shade.
    if (hovered_ >= 0 && hovered_ < count && points_.peak > 0) {
        const qreal x = plot.left() + hovered_ * step;
        painter.setPen(QPen(muted, 1, Qt::DashLine));
        painter.drawLine(QPointF(x, plot.top()), QPointF(x, plot.bottom()));
        painter.setPen(Qt::NoPen);
        painter.setBrush(kProgressEndColour);
        painter.drawEllipse(line.at(hovered_), 3.5, 3.5);
    }
}

void SpeedSparkline::mouseMoveEvent(QMouseEvent *event)
{
    const QRectF plot = PlotRect();
    const int count = static_cast<int>(points_.speeds.size());
    const int x = static_cast<int>(event->position().x());
    const int index = SparklineHoverIndex(x, plot.left(), plot.right(), count);
    // Repaints only when another point is reached; the tip below is renewed on each move, so that
    // it follows the mouse.
    if (index != hovered_) {
        hovered_ = index;
        update();
    }
    if (index >= 0) {
        // speeds and times are filled in pairs, so an index checked against one is valid for the
        // other.
        const QString text = QCoreApplication::translate("QWidget", "%1 Mbps at %2")
                                 .arg(QString::number(points_.speeds[static_cast<size_t>(index)], 'f', 1),
                                      ProgressTimeOfDay(points_.times[static_cast<size_t>(index)]));
        QToolTip::showText(event->globalPosition().toPoint(), text, this);
    }
    QWidget::mouseMoveEvent(event);
}

void SpeedSparkline::leaveEvent(QEvent *event)
{
    hovered_ = -1;
    update();
    QWidget::leaveEvent(event);
}
