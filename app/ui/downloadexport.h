// The download monitor's export: its rows written as CSV or as a JSON array.
//
// Both forms are built whole in memory and written in one piece through a
// save file, so a file is either replaced by the complete export or, when
// anything fails, left as it was.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>

#include "app/ui/progressdata.h"

// One exported row, derived from a monitor row.
struct DownloadExportRow {
    QString file;
    QString status;          // "failed", "done" or "in-progress"
    int percent = 0;
    int64_t downloadedBytes = 0;
    int64_t totalBytes = 0;
    QString startTime;       // local ISO 8601 with milliseconds, no zone
    QString endTime;         // empty while the row is in progress
    int64_t durationMs = 0;
    float avgMbps = 0;       // one decimal
    QString error;
};

DownloadExportRow MakeDownloadExportRow(const ProgressData &row);

// The CSV header line, without its line feed.
inline constexpr char kDownloadExportCsvHeader[] =
    "file,status,percent,downloaded_bytes,total_bytes,start_time,end_time,duration_ms,avg_mbps,error";

QByteArray DownloadExportCsv(const QList<ProgressData> &rows);
QByteArray DownloadExportJson(const QList<ProgressData> &rows);

// Whether the export of `path`, chosen with the dialog's name filter, is
// JSON: a path ending in ".json" (any case), or the JSON filter with a path
// that does not end in ".csv" (any case).
bool DownloadExportIsJson(const QString &path, const QString &selectedFilter);
// The path with ".json" or ".csv" appended when it holds no dot at all.
QString DownloadExportPath(const QString &path, bool json);

// Replaces the file at `path` with `content` atomically. False with the file
// layer's error text when the file cannot be written; the old file is then
// left untouched.
bool WriteDownloadExport(const QString &path, const QByteArray &content, QString *errorText);
