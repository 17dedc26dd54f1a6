/*
 * Turns the monitor's rows into CSV or JSON text and writes that text to disk so that the target
 * is replaced whole or not at all. Both formats go through MakeDownloadExportRow, which derives
 * status, times, duration and average rate from a row's samples, so the two exports agree on the
 * figures and differ only in form. The builders return UTF-8 bytes held in memory and touch no
 * file. The format and path helpers are independent of them: the caller settles the format, then
 * the path, then builds the content and hands it to WriteDownloadExport.
 */
#include "app/ui/downloadexport.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <cmath>

namespace {

QString ExportTimeText(int64_t msSinceEpoch)
{
    return QDateTime::fromMSecsSinceEpoch(msSinceEpoch).toString(Qt::ISODateWithMs);
}

// Quotes double inside the field and the whole field is wrapped, so commas and line breaks in the
// text stay within one field: a"b becomes "a""b".
QString ExportCsvQuoted(const QString &text)
{
    QString out = text;
    out.replace(u'"', QStringLiteral("\"\""));
    return u'"' + out + u'"';
}

} // namespace

DownloadExportRow MakeDownloadExportRow(const ProgressData &row)
{
    DownloadExportRow out;
    out.file = row.file;
    // An error outranks the done flag, so a row that has both is exported as failed.
    out.status = !row.error.isEmpty() ? QStringLiteral("failed")
                 : row.done           ? QStringLiteral("done")
                                      : QStringLiteral("in-progress");
    out.percent = row.percent;
    out.totalBytes = row.totalBytes;
    out.error = row.error;
    // Without samples the byte count, duration and rate stay 0 and both times stay empty, even for
    // a failed row.
    if (row.samples.empty())
        return out;
    const auto &oldest = *row.samples.begin();
    const auto &newest = *row.samples.rbegin();
    out.downloadedBytes = newest.second;
    out.startTime = ExportTimeText(oldest.first);
    // A failed row counts as ended too; its end is the time of its last sample.
    if (row.done || !row.error.isEmpty())
        out.endTime = ExportTimeText(newest.first);
    out.durationMs = newest.first - oldest.first;
    // A single sample gives a duration of 0, which would divide by zero below; the rate then stays
    // 0.
    if (out.durationMs >= 1) {
        // Only bytes gained between the two samples count, not those already present at the first.
        // 1,000,000 bytes in 1500 ms are 8,000,000 bits in 1.5 s, or 5.33 Mbit/s, which is rounded
        // to 5.3.
        const float mbps = static_cast<float>(newest.second - oldest.second) * 8.0f /
                           (static_cast<float>(out.durationMs) / 1000.0f) / 1000000.0f;
        out.avgMbps = std::round(mbps * 10.0f) / 10.0f;
    }
    return out;
}

// The field order below must match kDownloadExportCsvHeader, as nothing else ties a value to its
// column. Only the file name and the error are free text and need quoting.
QByteArray DownloadExportCsv(const QList<ProgressData> &rows)
{
    QString text = QString::fromLatin1(kDownloadExportCsvHeader) + u'\n';
    for (const ProgressData &data : rows) {
        const DownloadExportRow row = MakeDownloadExportRow(data);
        // Each field is joined as it is: nothing in a name or an error text is
        // read as a placeholder.
        const QStringList fields = {
            ExportCsvQuoted(row.file),
            row.status,
            QString::number(row.percent),
            QString::number(row.downloadedBytes),
            QString::number(row.totalBytes),
            row.startTime,
            row.endTime,
            QString::number(row.durationMs),
            QString::number(row.avgMbps, 'f', 1),
            ExportCsvQuoted(row.error),
        };
        text += fields.join(u',') + u'\n';
    }
    return text.toUtf8();
}

QByteArray DownloadExportJson(const QList<ProgressData> &rows)
{
    QJsonArray array;
    for (const ProgressData &data : rows) {
        const DownloadExportRow row = MakeDownloadExportRow(data);
        QJsonObject object;
        object.insert(QStringLiteral("file"), row.file);
        object.insert(QStringLiteral("status"), row.status);
        object.insert(QStringLiteral("percent"), row.percent);
        // The casts pick QJsonValue's qint64 constructor; where int64_t is long, the plain value
        // would be ambiguous between its numeric overloads.
        object.insert(QStringLiteral("downloadedBytes"), static_cast<qint64>(row.downloadedBytes));
        object.insert(QStringLiteral("totalBytes"), static_cast<qint64>(row.totalBytes));
        object.insert(QStringLiteral("startTime"), row.startTime);
        object.insert(QStringLiteral("endTime"), row.endTime);
        object.insert(QStringLiteral("durationMs"), static_cast<qint64>(row.durationMs));
        // The one-decimal text read back, so 12.3 is written 12.3 and 12.0 is 12.
        object.insert(QStringLiteral("avgMbps"), QString::number(row.avgMbps, 'f', 1).toDouble());
        object.insert(QStringLiteral("error"), row.error);
        array.append(object);
    }
    return QJsonDocument(array).toJson(QJsonDocument::Indented);
}

// The extension outranks the filter: "a.json" is JSON under a CSV filter and "a.csv" is CSV under
// a JSON filter. The filter decides for other paths, such as "a" or "a.txt".
bool DownloadExportIsJson(const QString &path, const QString &selectedFilter)
{
    if (path.endsWith(QStringLiteral(".json"), Qt::CaseInsensitive))
        return true;
    return selectedFilter.contains(QStringLiteral("JSON")) &&
           !path.endsWith(QStringLiteral(".csv"), Qt::CaseInsensitive);
}

QString DownloadExportPath(const QString &path, bool json)
{
    if (path.contains(u'.'))
        return path;
    return path + (json ? QStringLiteral(".json") : QStringLiteral(".csv"));
}

bool WriteDownloadExport(const QString &path, const QByteArray &content, QString *errorText)
{
    QSaveFile file(path);
    // Only ever through a temporary file and a rename: a failed export must
    // not leave a previous file short.
    file.setDirectWriteFallback(false);
    // Unbuffered, so that a short write (a full disk, a file size limit) is
    // seen here: a buffered device drops the rest at its final flush and
    // still reports the commit as a success.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        if (errorText)
            *errorText = file.errorString();
        return false;
    }
    // write returns -1 on failure or a smaller count when only part was taken, so one comparison
    // catches both. The error text is read before the write is cancelled.
    if (file.write(content) != content.size()) {
        if (errorText)
            *errorText = file.error() != QFileDevice::NoError ? file.errorString()
                                                               : QStringLiteral("The file was written only in part.");
        file.cancelWriting();
        return false;
    }
    // The rename happens here; until then the target still has its old content.
    if (!file.commit()) {
        if (errorText)
            *errorText = file.errorString();
        return false;
    }
    return true;
}
