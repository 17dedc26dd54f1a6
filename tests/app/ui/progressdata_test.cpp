/*
 * Tests the progress list from its data to its pixels. Rows built by the Row helper go into
 * ProgressDataModel, whose lookup by file is compared with a plain search under random changes.
 * ProgressData is both the record of a row and the delegate that paints the progress column, so
 * its copy behaviour and its painting are tested too, the latter by rendering a cell into an image
 * and sampling pixels. The remaining tests take the speed graph from samples through points and
 * hover index to the widget, with the arithmetic checked apart from the drawing.
 */
#include "app/ui/progressdata.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionViewItem>

#include <random>
#include <string>

#include "qtapp.h"

namespace progressdata_test {

// Builds a row with a single sample. The default speed of -1 stands for no speed, which the model
// shows as an empty cell.
ProgressData Row(const QString &file, int percent, const QString &error = {}, float speed = -1)
{
    ProgressData row;
    row.file = file;
    row.percent = percent;
    row.error = error;
    row.speedMbps = speed;
    row.samples = {{1000, 0}};
    return row;
}

TEST(ProgressDataModel, AnswersDisplayAndEditRolesOnly)
{
    uitest::App();
    ProgressDataModel model;
    model.AppendRow(Row("C:\\ws\\a.bin", 42, {}, 12.34f));
    model.AppendRow(Row("C:\\ws\\b.bin", 7));
    EXPECT_EQ(model.rowCount(), 2);
    EXPECT_EQ(model.columnCount(), 3);
    EXPECT_EQ(model.data(model.index(0, 0)).toString(), "C:\\ws\\a.bin");
    // 12.34 is shown with one decimal; row 1 has the default speed and so an empty text.
    EXPECT_EQ(model.data(model.index(0, 1)).toString(), "12.3 Mbps");
    // The progress column hands out the bare number, which the delegate turns into text and a bar.
    EXPECT_EQ(model.data(model.index(0, 2), Qt::EditRole).toInt(), 42);
    EXPECT_EQ(model.data(model.index(1, 1)).toString(), "");
    EXPECT_FALSE(model.data(model.index(0, 0), Qt::ToolTipRole).isValid());
    EXPECT_FALSE(model.data(QModelIndex()).isValid());
    EXPECT_FALSE(model.data(model.index(5, 0)).isValid());
    EXPECT_EQ(model.FindRow("C:\\ws\\b.bin"), 1);
    // The lookup is case-sensitive, and -1 means that no row has this file.
    EXPECT_EQ(model.FindRow("c:\\ws\\b.bin"), -1);
    model.RemoveRowAt(0);
    // An index past the end is ignored, so only the removal of row 0 counts.
    model.RemoveRowAt(9);
    EXPECT_EQ(model.rowCount(), 1);
    EXPECT_EQ(model.Rows().at(0).file, "C:\\ws\\b.bin");
}

// Rows are found by their file through an index: after any mix of appends,
// single removals and removals of runs (rows of one file may repeat), it
// names the same row as a walk over the list would, and views hear of every
// removed row.
TEST(ProgressDataModel, FindRowAgreesWithTheListAfterAppendsAndRemovals)
{
    uitest::App();
    ProgressDataModel model;
    int announced = 0;
    QObject::connect(&model, &QAbstractItemModel::rowsRemoved, [&](const QModelIndex &, int first, int last) {
        // One signal can cover a run of rows, so the length of the run is added and not 1.
        announced += last - first + 1;
    });
    // The reference answer: the topmost row with this file, or -1. When a file is listed more than
    // once, FindRow must name that same first row.
    const auto walk = [&](const QString &file) {
        for (int i = 0; i < model.rowCount(); ++i)
            if (model.Rows().at(i).file == file)
                return i;
        return -1;
    };
    // The fixed seed repeats the same sequence in each run, so the step number in a failure
    // message is enough to reproduce it.
    std::mt19937 random(11);
    int removedRows = 0;
    for (int step = 0; step < 3000; ++step) {
        // Only twelve names over 3000 steps, so repeated files are common and removals often hit
        // one of several equal entries.
        const QString file = QStringLiteral("C:\\ws\\f%1").arg(random() % 12);
        switch (random() % 4) {
        case 0:
        case 1: model.AppendRow(Row(file, static_cast<int>(random() % 100))); break;
        case 2:
            // An empty model would make the modulo below divide by zero.
            if (model.rowCount() > 0) {
                model.RemoveRowAt(static_cast<int>(random() % static_cast<unsigned>(model.rowCount())));
                ++removedRows;
            }
            break;
        default: {
            const int cut = static_cast<int>(random() % 100);
            // Removes scattered rows in one call and returns how many went. A cut of 50 gives 12,
            // so rows with 0 to 11 percent go; a cut below 4 gives 0 and removes nothing.
            removedRows += model.RemoveRowsIf([&](const ProgressData &row) { return row.percent < cut / 4; });
        }
        }
        // Asks for all the names after each step, including those no longer listed, so a stale
        // index entry is caught at the step that caused it.
        for (int f = 0; f < 12; ++f) {
            const QString name = QStringLiteral("C:\\ws\\f%1").arg(f);
            ASSERT_EQ(model.FindRow(name), walk(name)) << "step " << step << " file " << f;
        }
    }
    EXPECT_EQ(announced, removedRows);
}

TEST(ProgressData, CopiesAreValuesWithAFreshDelegateBase)
{
    // Declared first and so destroyed last: a parent destroyed earlier would delete its child,
    // which lives on the stack here.
    QObject parent;
    ProgressData original(&parent);
    original.file = "f";
    original.samples = {{1, 2}, {3, 4}};
    original.speedMbps = 1.5f;
    ProgressData copy(original);
    // Only the row data is copied; the copy does not join the original's parent.
    EXPECT_EQ(copy.parent(), nullptr);
    EXPECT_EQ(copy.samples, original.samples);
    EXPECT_EQ(copy.speedMbps, 1.5f);
    ProgressData moved;
    // Assignment into an existing object must carry the data over as well, and leave that object's
    // own parent alone.
    moved = std::move(copy);
    EXPECT_EQ(moved.file, "f");
    EXPECT_EQ(moved.samples.size(), 2u);
    EXPECT_EQ(moved.parent(), nullptr);
}

// --- the progress column -------------------------------------------------------------

struct LookCase {
    const char *name;
    int percent;
    // An empty string means no error; any other text makes the row a failed one.
    const char *error;
    const char *text;
    QRgb colour;  // start colour of the bar
    // The expected ProgressLook::percent, which may differ from the input: a failure gives 100,
    // while a negative value is passed on unclamped.
    int filled;
};

void PrintTo(const LookCase &c, std::ostream *os)
{
    *os << c.name;
}

class ProgressLookTest : public ::testing::TestWithParam<LookCase> {};

TEST_P(ProgressLookTest, TextAndColours)
{
    const LookCase &c = GetParam();
    const ProgressLook look = ProgressLookOf(Row("f", c.percent, QString::fromUtf8(c.error)));
    EXPECT_EQ(look.text, QString::fromUtf8(c.text));
    EXPECT_EQ(look.start.rgb(), c.colour);
    EXPECT_EQ(look.percent, c.filled);
}

// An error outranks the percentage, so 100 with an error reads "Failed" and not "Done". For -5 the
// text is held at "0%" although the percent stays -5, which leaves the empty bar to the painting
// code.
INSTANTIATE_TEST_SUITE_P(Table, ProgressLookTest,
                         ::testing::Values(LookCase{"Done", 100, "", "Done", qRgb(46, 204, 113), 100},
                                           LookCase{"NinetyNine", 99, "", "99%", qRgb(76, 0, 255), 99},
                                           LookCase{"Negative", -5, "", "0%", qRgb(76, 0, 255), -5},
                                           LookCase{"FailedAtTen", 10, "reset", "Failed", qRgb(229, 72, 77), 100},
                                           LookCase{"FailedAtHundred", 100, "reset", "Failed", qRgb(229, 72, 77),
                                                    100}),
                         [](const ::testing::TestParamInfo<LookCase> &info) { return std::string(info.param.name); });

class ProgressPaintTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        uitest::App();
        palette_ = QApplication::palette();
        // Fixed colours for the empty track and the dark text, so that the pixel checks do not
        // depend on the theme of the machine.
        palette_.setColor(QPalette::Button, QColor(200, 200, 200));
        palette_.setColor(QPalette::Text, QColor(0, 0, 0));
    }

    // The progress cell of a row painted 200 x 24 on white.
    QImage Paint(const ProgressData &row)
    {
        ProgressDataModel model;
        model.AppendRow(row);
        // A second, empty ProgressData acts as the delegate: what it paints has to come from the
        // model index and not from its own members.
        ProgressData delegate;
        QImage image(200, 24, QImage::Format_ARGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        QStyleOptionViewItem option;
        option.rect = QRect(0, 0, 200, 24);
        option.palette = palette_;
        option.font = QApplication::font();
        option.state = QStyle::State_Enabled;
        delegate.paint(&painter, option, model.index(0, 2));
        // Ends painting before the image is handed out, so no painter is active on it any more.
        painter.end();
        return image;
    }

    // Compares red, green and blue separately and ignores alpha. The tolerance allows for small
    // rounding and blending differences; 0 asks for an exact match.
    static bool Near(QRgb pixel, QColor colour, int tolerance = 6)
    {
        return std::abs(qRed(pixel) - colour.red()) <= tolerance && std::abs(qGreen(pixel) - colour.green()) <= tolerance &&
               std::abs(qBlue(pixel) - colour.blue()) <= tolerance;
    }
    // Whether the centre of the cell, where the text stands, holds a pixel
    // the test accepts.
    template <typename Pred>
    static bool AnyInTextArea(const QImage &image, Pred pred)
    {
        // A block of 30 x 12 px around the centre (100, 12). It has to stay inside the track,
        // because the cell around it is white and would pass for white text.
        for (int y = 6; y < 18; ++y)
            for (int x = 85; x < 115; ++x)
                if (pred(image.pixel(x, y)))
                    return true;
        return false;
    }

    QPalette palette_;
};

TEST_F(ProgressPaintTest, DoneIsGreenWithWhiteText)
{
    const QImage image = Paint(Row("f", 100));
    // x = 30 and x = 170 lie near the two ends and clear of the text, so together they show that
    // the bar spans the cell.
    EXPECT_TRUE(Near(image.pixel(30, 12), QColor(46, 204, 113)));
    EXPECT_TRUE(Near(image.pixel(170, 12), QColor(46, 204, 113)));
    EXPECT_TRUE(AnyInTextArea(image, [](QRgb p) { return qRed(p) > 240 && qGreen(p) > 240 && qBlue(p) > 240; }));
    // Outside the track the cell stays as it was.
    EXPECT_TRUE(Near(image.pixel(1, 1), Qt::white, 0));
}

TEST_F(ProgressPaintTest, FailedIsAFullRedBar)
{
    // Only 3 percent done, yet x = 170 must be red too: a failure fills the bar regardless of
    // progress.
    const QImage image = Paint(Row("f", 3, "connection reset"));
    EXPECT_TRUE(Near(image.pixel(30, 12), QColor(229, 72, 77)));
    EXPECT_TRUE(Near(image.pixel(170, 12), QColor(229, 72, 77)));
}

TEST_F(ProgressPaintTest, NegativeValueIsAnEmptyBarWithDarkText)
{
    const QImage image = Paint(Row("f", -20));
    EXPECT_TRUE(Near(image.pixel(30, 12), QColor(200, 200, 200)));
    EXPECT_TRUE(Near(image.pixel(170, 12), QColor(200, 200, 200)));
    // The track's 200 grey passes neither this test nor the one for white below, so only the text
    // can decide them.
    EXPECT_TRUE(AnyInTextArea(image, [](QRgb p) { return qRed(p) < 60 && qGreen(p) < 60 && qBlue(p) < 60; }));
    EXPECT_FALSE(AnyInTextArea(image, [](QRgb p) { return qRed(p) > 240 && qGreen(p) > 240 && qBlue(p) > 240; }));
}

TEST_F(ProgressPaintTest, OnePercentIsARoundDotNotASliver)
{
    // One percent of a 200 px cell is 2 px, narrower than the track is high, so a minimum width
    // has to apply.
    const QImage image = Paint(Row("f", 1));
    // The track is 14 px high: the fill reaches to x = 4 + 14.
    EXPECT_FALSE(Near(image.pixel(11, 12), QColor(200, 200, 200), 20));
    EXPECT_TRUE(Near(image.pixel(30, 12), QColor(200, 200, 200)));
}

TEST_F(ProgressPaintTest, HalfWayFillsHalfTheTrack)
{
    const QImage image = Paint(Row("f", 50));
    // The fill is checked as clearly unlike the track and not by its exact colour, since only the
    // bar's start colour is fixed by the tests.
    EXPECT_FALSE(Near(image.pixel(60, 12), QColor(200, 200, 200), 20));
    EXPECT_TRUE(Near(image.pixel(150, 12), QColor(200, 200, 200)));
}

TEST(ProgressToolTip, MarkupIsShownAsText)
{
    // Text without special characters comes back unchanged, with nothing wrapped around it.
    EXPECT_EQ(PlainToolTipText("Error: disk full"), "Error: disk full");
    const QString tip = PlainToolTipText("Error: <b>bad</b> & worse");
    // Qt tooltips treat text that looks like markup as rich text, so it must be escaped. Searching
    // for the escaped part leaves room for text around it.
    EXPECT_TRUE(tip.contains("&lt;b&gt;bad&lt;/b&gt; &amp; worse")) << tip.toStdString();
}

// --- the speed graph ----------------------------------------------------------------

TEST(SpeedSparkline, PointsFromConsecutiveSamples)
{
    // A speed needs two samples, so a single one yields no points and a peak of 0.
    const SparklinePoints none = MakeSparklinePoints({{5, 100}});
    EXPECT_TRUE(none.speeds.empty());
    EXPECT_EQ(none.peak, 0);

    // Samples are milliseconds and bytes, and each pair gives bytes * 8 / (ms * 1000) Mbps:
    // 1000000 bytes in 1000 ms is 8.0, no bytes in 1500 ms is 0.0, and 125 bytes in 1 ms is 1.0. A
    // point carries the time of the later sample.
    const SparklinePoints p =
        MakeSparklinePoints({{0, 0}, {1000, 1000000}, {1500, 1500000}, {3000, 1500000}, {3001, 1500125}});
    EXPECT_EQ(p.speeds, (std::vector<double>{8.0, 8.0, 0.0, 1.0}));
    EXPECT_EQ(p.times, (std::vector<int64_t>{1000, 1500, 3000, 3001}));
    EXPECT_EQ(p.peak, 8.0);

    // Samples without progress still give points, so a peak of 0 does not mean that the graph is
    // empty.
    const SparklinePoints flat = MakeSparklinePoints({{0, 7}, {10, 7}, {20, 7}});
    EXPECT_EQ(flat.speeds.size(), 2u);
    EXPECT_EQ(flat.peak, 0);
}

// A mouse position, the number of points in the plot and the index expected for them, where -1
// means no point.
struct HoverCase {
    const char *name;
    int x;
    int count;
    int expected;
};

void PrintTo(const HoverCase &c, std::ostream *os)
{
    *os << c.name;
}

class SparklineHoverTest : public ::testing::TestWithParam<HoverCase> {};

TEST_P(SparklineHoverTest, NearestPointInsideThePlot)
{
    // A plot from 8.5 to 208.5 px: five points 50 px apart.
    const HoverCase &c = GetParam();
    // The spacing is 200 / (5 - 1) = 50 px and the nearest point wins: x = 33 is 24.5 px in and
    // gives 0, x = 34 is 25.5 px in and gives 1. Positions outside the plot give -1.
    EXPECT_EQ(SparklineHoverIndex(c.x, 8.5, 208.5, c.count), c.expected);
}

// With one point there is no spacing to divide by, so the answer is -1 even inside the plot.
INSTANTIATE_TEST_SUITE_P(Table, SparklineHoverTest,
                         ::testing::Values(HoverCase{"LeftOfThePlot", 8, 5, -1}, HoverCase{"FirstPoint", 9, 5, 0},
                                           HoverCase{"BelowHalfWay", 33, 5, 0}, HoverCase{"PastHalfWay", 34, 5, 1},
                                           HoverCase{"LastPoint", 208, 5, 4}, HoverCase{"RightOfThePlot", 209, 5, -1},
                                           HoverCase{"OnePoint", 50, 1, -1}, HoverCase{"NoPoints", 50, 0, -1}),
                         [](const ::testing::TestParamInfo<HoverCase> &info) { return std::string(info.param.name); });

TEST(SpeedSparkline, MouseSetsAndLeavingClearsTheHoveredPoint)
{
    uitest::App();
    SpeedSparkline line;
    // This width leaves a plot from 8.5 to 208.5 px, the same as in SparklineHoverTest.
    line.resize(217, 72);
    // Qt does not pass a move without a pressed button to a widget that has no mouse tracking.
    line.setMouseTracking(true);
    line.show();
    // Six samples make five points of 8, 16, 4, 0 and 4 Mbps, hence the peak of 16.
    line.SetSamples({{0, 0}, {1000, 1000000}, {2000, 3000000}, {3000, 3500000}, {4000, 3500000}, {5000, 4000000}});
    ASSERT_EQ(line.Speeds().size(), 5u);
    EXPECT_EQ(line.Peak(), 16.0);
    const QRectF plot = line.PlotRect();
    EXPECT_DOUBLE_EQ(plot.left(), 8.5);
    EXPECT_DOUBLE_EQ(plot.right(), 208.5);

    const auto move = [&](int x) {
        QMouseEvent event(QEvent::MouseMove, QPointF(x, 40), line.mapToGlobal(QPointF(x, 40)), Qt::NoButton,
                          Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&line, &event);
    };
    // (60 - 8.5) / 50 is about 1.03, so point 1 is nearest.
    move(60);
    EXPECT_EQ(line.Hovered(), 1);
    move(300);
    EXPECT_EQ(line.Hovered(), -1);
    // (200 - 8.5) / 50 is about 3.83, which rounds to the last point, 4.
    move(200);
    EXPECT_EQ(line.Hovered(), 4);
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(&line, &leave);
    EXPECT_EQ(line.Hovered(), -1);

    // Fewer points than the hovered index: the mark goes.
    move(200);
    // Three samples leave two points, so index 4 would point past the end if the mark were kept.
    line.SetSamples({{0, 0}, {1000, 10}, {2000, 20}});
    EXPECT_EQ(line.Hovered(), -1);
    line.Clear();
    EXPECT_TRUE(line.Speeds().empty());
    EXPECT_EQ(line.Peak(), 0);
}

TEST(SpeedSparkline, GraphIsDrawnFromTwoPointsOn)
{
    uitest::App();
    SpeedSparkline line;
    line.resize(300, 72);
    QPalette palette = line.palette();
    // A known background keeps the colour count below independent of the theme.
    palette.setColor(QPalette::Base, Qt::white);
    line.setPalette(palette);
    const auto violetPixels = [&] {
        // grab() renders the widget into a pixmap, so it need not be shown.
        const QImage image = line.grab().toImage();
        int count = 0;
        for (int y = 22; y < image.height() - 6; ++y)
            for (int x = 9; x < image.width() - 9; ++x) {
                const QRgb p = image.pixel(x, y);
                // The comparison adds 1 for each matching pixel. A colour such as (76, 0, 255)
                // passes, while white fails on red and green.
                count += qBlue(p) > 200 && qRed(p) < 130 && qGreen(p) < 80;
            }
        return count;
    };
    // Two samples make only one point, which is not enough for a line.
    line.SetSamples({{0, 0}, {1000, 100}});
    EXPECT_EQ(violetPixels(), 0);
    // Four samples make three points; the wide margin over 0 avoids tying the test to exact line
    // drawing.
    line.SetSamples({{0, 0}, {1000, 1000000}, {2000, 1500000}, {3000, 3000000}});
    EXPECT_GT(violetPixels(), 100);
}

} // namespace progressdata_test
