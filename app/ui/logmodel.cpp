/*
 * Stores log records for a table view and filters them by severity. AddRecord appends a row and
 * trims the front of the list, data() turns a stored record into cell texts, and the proxy judges
 * a row by the level text it reads back from the model. The list mutex is held only while the list
 * is touched, not while views are notified.
 */
#include "app/ui/logmodel.h"

#include <QCoreApplication>

#include "app/host/log/applogger.h"
#include "app/host/log/logformatter.h"

namespace {

// The message as the log file has it: control characters escaped, so a row
// is one line and shows what a name really holds.
QString LogShownMessage(const QString &message)
{
    // A message without control characters is returned unchanged, sparing the conversion to UTF-8
    // and back. One newline (0x0A) is enough to send the whole message through the escaping.
    for (const QChar c : message) {
        const char16_t unit = c.unicode();
        if (unit < 0x20 || (unit >= 0x7F && unit <= 0x9F))
            return QString::fromStdString(EscapeLogControls(message.toStdString()));
    }
    return message;
}

} // namespace

LogModel::LogModel(QObject *parent) : QAbstractTableModel(parent) {}

int LogModel::rowCount(const QModelIndex &parent) const
{
    if (parent.isValid())
        return 0;  // a flat list: rows have no children
    QMutexLocker lock(&mutex_);
    return static_cast<int>(records_.size());
}

int LogModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : 3;
}

QVariant LogModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::EditRole))
        return {};
    // The record is copied under the lock and formatted after it. The range check shares that
    // lock, so the row cannot vanish between check and copy.
    plogRecord record;
    {
        QMutexLocker lock(&mutex_);
        if (index.row() < 0 || static_cast<size_t>(index.row()) >= records_.size())
            return {};
        record = records_[static_cast<size_t>(index.row())];
    }
    switch (index.column()) {
    case 0: return QString::fromLatin1(LogSeverityName(record.severity));
    case 1: return record.time.toString(Qt::ISODateWithMs);
    case 2: return record.message;
    default: return {};
    }
}

QVariant LogModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case 0: return QCoreApplication::translate("LogViewer", "Level");
    case 1: return QCoreApplication::translate("LogViewer", "Time");
    case 2: return QCoreApplication::translate("LogViewer", "Message");
    default: return {};
    }
}

void LogModel::AddRecord(const plogRecord &record)
{
    const int row = rowCount();
    beginInsertRows(QModelIndex(), row, row);
    {
        // The lock must end before endInsertRows(): views and the proxy answer that signal by
        // calling rowCount() and data(), which take the same non-recursive mutex and would
        // deadlock.
        QMutexLocker lock(&mutex_);
        records_.push_back(record);
        records_.back().message = LogShownMessage(record.message);
    }
    endInsertRows();

    const int count = row + 1;
    if (count > kMaxRecords) {
        // With 5500 rows stored, the next append makes 5501: drop is 501, rows 0 to 500 go and
        // 5000 stay, so the next cut comes 501 appends later.
        const int drop = count - kKeptRecords;
        beginRemoveRows(QModelIndex(), 0, drop - 1);
        {
            QMutexLocker lock(&mutex_);
            records_.erase(records_.begin(), records_.begin() + drop);
        }
        endRemoveRows();
    }
}

LogFilterProxyModel::LogFilterProxyModel(QObject *parent) : QSortFilterProxyModel(parent) {}

void LogFilterProxyModel::setMaxSeverity(const QString &text)
{
    maxSeverity_ = LogSeverityFromText(text.toLocal8Bit().toStdString());
    invalidateFilter();
}

// Higher numbers are more detailed: at a limit of 3 an error (2) passes and an info record (4)
// does not. Column 0 must keep a level text that LogSeverityFromText can read.
bool LogFilterProxyModel::filterAcceptsRow(int sourceRow, const QModelIndex &sourceParent) const
{
    const QModelIndex level = sourceModel()->index(sourceRow, 0, sourceParent);
    const QString text = sourceModel()->data(level, Qt::DisplayRole).toString();
    return LogSeverityFromText(text.toLocal8Bit().toStdString()) <= maxSeverity_;
}
