/*
 * Checks the log model and the filter proxy on top of it with records built by hand, without a
 * logger or a view. Records go in through AddRecord and are read back by row and column, which
 * covers cell text, escaping of control characters and the trimming of old rows. Trimming is
 * tested through exact counts, through the removal signals and under Qt's own model tester. The
 * filter tests put one record of each severity into the model and compare the rows the proxy lets
 * through.
 */
#include "app/ui/logmodel.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include "qtapp.h"

namespace {

plogRecord MakeLogModelRecord(int severity, const QString &message)
{
    plogRecord r;
    r.severity = severity;
    // A fixed local time with milliseconds gives a predictable text in the time column, down to
    // ".589".
    r.time = QDateTime(QDate(2026, 3, 14), QTime(9, 26, 53, 589), Qt::LocalTime);
    r.message = message;
    return r;
}

TEST(LogModelTest, ColumnsAndHeaders)
{
    uitest::App();
    LogModel model;
    model.AddRecord(MakeLogModelRecord(3, "careful"));
    model.AddRecord(MakeLogModelRecord(6, "chatty"));
    EXPECT_EQ(model.columnCount(), 3);
    // The level cell uses a shorter word than the filter choice for the same severity: "WARN"
    // here, "WARNING" in LogFilterTest.
    EXPECT_EQ(model.data(model.index(0, 0)).toString(), "WARN");
    EXPECT_EQ(model.data(model.index(1, 0)).toString(), "VERB");
    EXPECT_EQ(model.data(model.index(0, 1)).toString(), "2026-03-14T09:26:53.589");
    EXPECT_EQ(model.data(model.index(0, 2)).toString(), "careful");
    EXPECT_EQ(model.data(model.index(0, 2), Qt::EditRole).toString(), "careful");
    EXPECT_FALSE(model.data(model.index(0, 2), Qt::ToolTipRole).isValid());
    // Column 3 is out of range, so index() returns an invalid index and data() must answer it with
    // an invalid QVariant.
    EXPECT_FALSE(model.data(model.index(0, 3)).isValid());
    EXPECT_EQ(model.headerData(0, Qt::Horizontal).toString(), "Level");
    EXPECT_EQ(model.headerData(1, Qt::Horizontal).toString(), "Time");
    EXPECT_EQ(model.headerData(2, Qt::Horizontal).toString(), "Message");
    EXPECT_FALSE(model.headerData(0, Qt::Vertical).isValid());
    EXPECT_FALSE(model.headerData(0, Qt::Horizontal, Qt::ToolTipRole).isValid());
    EXPECT_EQ(model.rowCount(model.index(0, 0)), 0) << "rows have no children";
}

// A message holding control characters (a name a server chose) shows them
// written out as the log file does: one line, no escape sequence run.
TEST(LogModelTest, ControlCharactersAreShownEscaped)
{
    uitest::App();
    LogModel model;
    const struct {
        QString message;
        QString shown;
    } cases[] = {
        {QStringLiteral("plain x:\\ws\\a.txt"), QStringLiteral("plain x:\\ws\\a.txt")},
        {QStringLiteral("two\nlines\r\n"), QStringLiteral("two\\nlines\\r\\n")},
        {QStringLiteral("\x1b[31mred\x01"), QStringLiteral("\\x1B[31mred\\x01")},
        {QString(QChar(0x9B)) + QStringLiteral("2J caf") + QChar(0xE9), QStringLiteral("\\u009B2J caf") + QChar(0xE9)},
    };
    // One row per case in the same order, so the row number below also selects the case.
    for (const auto &c : cases)
        model.AddRecord(MakeLogModelRecord(3, c.message));
    for (int row = 0; row < static_cast<int>(std::size(cases)); ++row)
        EXPECT_EQ(model.data(model.index(row, 2)).toString(), cases[row].shown) << row;
}

TEST(LogModelTest, CutsBackToTheNewest5000AtRecord5501)
{
    uitest::App();
    LogModel model;
    // Records the arguments of each removal: the parent at position 0, then the first and last
    // row.
    QSignalSpy removed(&model, &QAbstractItemModel::rowsAboutToBeRemoved);
    for (int i = 0; i < 5500; ++i)
        model.AddRecord(MakeLogModelRecord(4, QString::number(i)));
    EXPECT_EQ(model.rowCount(), 5500);
    EXPECT_EQ(removed.count(), 0);

    // This record makes 5501 rows. Removing rows 0 to 500 takes away 501 and leaves 5000, so the
    // oldest message left is "501".
    model.AddRecord(MakeLogModelRecord(4, "5500"));
    ASSERT_EQ(removed.count(), 1);
    EXPECT_EQ(removed[0][1].toInt(), 0);
    EXPECT_EQ(removed[0][2].toInt(), 500);
    EXPECT_EQ(model.rowCount(), 5000);
    EXPECT_EQ(model.data(model.index(0, 2)).toString(), "501");
    EXPECT_EQ(model.data(model.index(4999, 2)).toString(), "5500");

    // The next cut comes 501 records later.
    for (int i = 5501; i < 6001; ++i)
        model.AddRecord(MakeLogModelRecord(4, QString::number(i)));
    EXPECT_EQ(removed.count(), 1);
    EXPECT_EQ(model.rowCount(), 5500);
    // After 500 more records the model is at 5500 again, and this one triggers a second cut of 501
    // rows: the first message moves from 501 to 1002.
    model.AddRecord(MakeLogModelRecord(4, "6001"));
    EXPECT_EQ(removed.count(), 2);
    EXPECT_EQ(model.rowCount(), 5000);
    EXPECT_EQ(model.data(model.index(0, 2)).toString(), "1002");
}

TEST(LogModelTest, KeepsTheItemModelContractThroughACut)
{
    uitest::App();
    LogModel model;
    int i = 0;
    for (; i < LogModel::kMaxRecords - 1; ++i)
        model.AddRecord(MakeLogModelRecord(i % 7, QString::number(i)));
    // The tester checks the whole model at every change: it watches the
    // records around the cut only.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    // Adds three records: the first fills the model to kMaxRecords, the second triggers the cut
    // down to kKeptRecords, and the third is an ordinary append after it.
    for (; i < LogModel::kMaxRecords + 2; ++i)
        model.AddRecord(MakeLogModelRecord(i % 7, QString::number(i)));
    EXPECT_EQ(model.rowCount(), LogModel::kKeptRecords + 1);
}

struct LogFilterCase {
    const char *choice;
    std::vector<int> shown;  // severities of the rows shown
};

// GoogleTest finds this by argument type and uses it in failure messages in place of a dump of the
// struct's bytes.
void PrintTo(const LogFilterCase &c, std::ostream *os)
{
    *os << (*c.choice ? c.choice : "(empty)");
}

class LogFilterTest : public ::testing::TestWithParam<LogFilterCase> {};

TEST_P(LogFilterTest, ShowsRecordsUpToTheChosenSeverity)
{
    uitest::App();
    LogModel model;
    LogFilterProxyModel proxy;
    proxy.setSourceModel(&model);
    EXPECT_EQ(proxy.MaxSeverity(), 3) << "warning at start";
    // Each message is its own severity as a digit, so column 2 of the proxy reads back which
    // severities passed. The choice is made only after the records are in, so it has to filter
    // existing rows again.
    for (int s = 0; s <= 6; ++s)
        model.AddRecord(MakeLogModelRecord(s, QString::number(s)));
    proxy.setMaxSeverity(QString::fromLatin1(GetParam().choice));
    std::vector<int> shown;
    for (int row = 0; row < proxy.rowCount(); ++row)
        shown.push_back(proxy.data(proxy.index(row, 2)).toInt());
    EXPECT_EQ(shown, GetParam().shown);
}

// "FATAL" lets through severity 0 as well as 1, while an empty choice leaves only 0.
INSTANTIATE_TEST_SUITE_P(
    Choices, LogFilterTest,
    ::testing::Values(LogFilterCase{"FATAL", {0, 1}}, LogFilterCase{"ERROR", {0, 1, 2}},
                      LogFilterCase{"WARNING", {0, 1, 2, 3}}, LogFilterCase{"INFO", {0, 1, 2, 3, 4}},
                      LogFilterCase{"DEBUG", {0, 1, 2, 3, 4, 5}}, LogFilterCase{"VERBOSE", {0, 1, 2, 3, 4, 5, 6}},
                      LogFilterCase{"", {0}}),
    [](const ::testing::TestParamInfo<LogFilterCase> &info) {
        // GoogleTest does not accept an empty parameter name, so the empty choice needs a word of
        // its own.
        return std::string(*info.param.choice ? info.param.choice : "Empty");
    });

} // namespace
