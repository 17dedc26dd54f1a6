// The log viewer's models: the bounded list of records received from the
// application logger, and the filter that shows records up to a severity.
#pragma once

#include <QAbstractTableModel>
#include <QDateTime>
#include <QMetaType>
#include <QMutex>
#include <QSortFilterProxyModel>
#include <QString>

#include <deque>

// A record as the logger hands it to the viewer: it crosses from the logging
// thread to the GUI thread through a queued signal.
struct plogRecord {
    int severity = 0;  // 0 none, 1 fatal, 2 error, 3 warning, 4 info, 5 debug, 6 verbose
    QDateTime time;    // local time
    QString message;
};
Q_DECLARE_METATYPE(plogRecord)

// The records, oldest first, in three columns: level, time, message (its
// control characters escaped as the log file writes them). The model
// is changed on the GUI thread only; its mutex guards the list against readers
// all the same. It holds at most kMaxRecords records: an append that goes
// beyond cuts it back to the newest kKeptRecords, so old rows leave in batches.
class LogModel : public QAbstractTableModel {
    Q_OBJECT

public:
    static constexpr int kMaxRecords = 5500;
    static constexpr int kKeptRecords = 5000;

    explicit LogModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

public slots:
    void AddRecord(const plogRecord &record);

private:
    mutable QMutex mutex_;
    std::deque<plogRecord> records_;
};

// Shows the rows whose level is at most the chosen severity (records of
// severity none always); keeps the order of arrival.
class LogFilterProxyModel : public QSortFilterProxyModel {
    Q_OBJECT

public:
    explicit LogFilterProxyModel(QObject *parent = nullptr);
    int MaxSeverity() const { return maxSeverity_; }

public slots:
    // The severity a text names by its first letter ("WARNING", "VERB", ...).
    void setMaxSeverity(const QString &text);

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex &sourceParent) const override;

private:
    int maxSeverity_ = 3;
};
