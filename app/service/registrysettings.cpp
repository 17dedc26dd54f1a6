/*
 * Gives out QSettings objects whose values live in the current user's registry, while the file
 * QSettings believes it reads and writes is only a marker holding a fixed text. RegistrySettings
 * creates or touches that marker, and QSettings then calls the read and write functions registered
 * here, which derive the registry key from the marker's path. Reading walks the key tree into a
 * flat map and remembers it as a snapshot; writing compares the new map with that snapshot and
 * stores or deletes only the differences. The snapshots are shared by the whole process and
 * guarded by one mutex.
 */
#include "app/service/registrysettings.h"

#include <QBuffer>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileDevice>
#include <QFileInfo>
#include <QHash>
#include <QList>
#include <QMetaType>
#include <QMutex>
#include <QStringList>

#include <cstring>
#include <set>
#include <vector>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/registry.h"

namespace {

// Serialised variants of types the registry has no form for carry this prefix
// in their REG_BINARY data, so they are read back with their type.
constexpr char kRegistryVariantPrefix[] = "@Variant(";
// Serves both as the extension QSettings gives files of this format and as the one
// RegistrySettings builds the marker name with; the two must stay equal or QSettings looks for
// another file.
constexpr char kRegistryMarkerSuffix[] = "qreg";
constexpr char kRegistryMarkerText[] =
    "The settings of this application are kept in the registry store beside this folder.\n";

// What each marker file's key held after the last read or write, as QSettings
// has it cached: writing compares against it, so only values changed through
// QSettings reach the store and values others changed meanwhile are kept.
QMutex g_registryKnownMutex;
// Keyed by the marker's path, so settings objects on the same marker share one entry. Access it
// only with the mutex held.
QHash<QString, QSettings::SettingsMap> g_registryKnown;

// The marker "<dir>/<organisation>/<application>.qreg" names the key
// "Software\<organisation>\<application>".
std::u16string RegistryKeyOfMarker(const QString &markerPath)
{
    const QFileInfo info(markerPath);
    // For "/x/settings/Org/App.qreg" this gives "Software\Org\App". completeBaseName cuts at the
    // last dot only, so an application called "a.b" keeps its full name.
    const QString key =
        QStringLiteral("Software\\") + info.dir().dirName() + u'\\' + info.completeBaseName();
    return key.toStdU16String();
}

// An empty result means that the device is not a file; the read and write functions then fail,
// since no key can be derived.
QString RegistryMarkerPathOf(QIODevice &device)
{
    if (auto *file = qobject_cast<QFileDevice *>(&device))
        return file->fileName();
    return {};
}

std::u16string RegistryUtf16(const std::string &data)
{
    // Two bytes make one unit and an odd last byte is dropped: 5 bytes give 2 units, and 4 bytes
    // are copied.
    std::u16string text(data.size() / 2, u'\0');
    if (!text.empty())
        std::memcpy(text.data(), data.data(), text.size() * 2);
    return text;
}

// The type that comes back is the registry's, not always the one stored: a bool or a date returns
// as a string, which QVariant converts when asked. A number whose data has the wrong size leaves
// the switch and is returned as raw bytes.
QVariant RegistryValueToVariant(const plat::RegValue &value)
{
    switch (value.type) {
    case plat::REG_DWORD:
        if (value.data.size() == 4) {
            int32_t v;
            std::memcpy(&v, value.data.data(), 4);
            // Read as signed, so FFFFFFFF comes back as -1.
            return QVariant(int(v));
        }
        break;
    case plat::REG_QWORD:
        if (value.data.size() == 8) {
            int64_t v;
            std::memcpy(&v, value.data.data(), 8);
            return QVariant(qlonglong(v));
        }
        break;
    case plat::REG_SZ:
    case plat::REG_EXPAND_SZ: {
        std::u16string text = RegistryUtf16(value.data);
        // Stored strings normally carry their terminator in the data; without this cut it would
        // become part of the QString.
        if (auto nul = text.find(u'\0'); nul != std::u16string::npos)
            text.resize(nul);
        return QVariant(QString::fromStdU16String(text));
    }
    case plat::REG_MULTI_SZ: {
        const std::u16string text = RegistryUtf16(value.data);
        QStringList list;
        size_t start = 0;
        // For "a\0bc\0\0" the entries are taken at 0 to 1 and 2 to 4; at 5 an empty string is
        // found and the loop ends. A last entry without its terminator is still kept.
        while (start < text.size()) {
            size_t end = text.find(u'\0', start);
            if (end == std::u16string::npos)
                end = text.size();
            if (end == start)
                break;  // the empty string that ends the list
            list << QString::fromStdU16String(text.substr(start, end - start));
            start = end + 1;
        }
        return QVariant(list);
    }
    default:
        break;
    }
    QByteArray bytes(value.data.data(), qsizetype(value.data.size()));
    // The closing bracket is tested as well as the prefix, so chop below removes exactly that
    // byte. If the inside does not decode, as with "@Variant()", the whole data is returned
    // unchanged as a byte array.
    if (value.type == plat::REG_BINARY && bytes.startsWith(kRegistryVariantPrefix) &&
        bytes.endsWith(')')) {
        QByteArray blob = bytes.mid(qsizetype(std::strlen(kRegistryVariantPrefix)));
        blob.chop(1);
        QDataStream in(blob);
        // Must be the stream version that RegistryValueFromVariant writes with, or stored variants
        // no longer decode.
        in.setVersion(QDataStream::Qt_6_0);
        QVariant v;
        in >> v;
        if (in.status() == QDataStream::Ok)
            return v;
    }
    return QVariant(bytes);
}

// Counterpart of RegistryValueToVariant: a change of form here needs the same change there, and
// values already stored must still be readable.
plat::RegValue RegistryValueFromVariant(const QVariant &v)
{
    plat::RegValue out;
    switch (v.metaType().id()) {
    case QMetaType::Bool:
        out.type = plat::REG_SZ;
        out.data = plat::RegStringData(v.toBool() ? u"true" : u"false");
        break;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
        out.type = plat::REG_DWORD;
        // Going through a signed 64-bit value keeps the low 32 bits of a negative number: -1 is
        // stored as FFFFFFFF and read back as -1.
        out.data = plat::RegDwordData(static_cast<uint32_t>(v.toLongLong()));
        break;
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
        out.type = plat::REG_QWORD;
        out.data = plat::RegQwordData(static_cast<uint64_t>(v.toULongLong()));
        break;
    case QMetaType::QString:
    case QMetaType::QChar:
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::QDate:
    case QMetaType::QTime:
    case QMetaType::QDateTime:
    case QMetaType::QUrl:
        out.type = plat::REG_SZ;
        out.data = plat::RegStringData(v.toString().toStdU16String());
        break;
    case QMetaType::QStringList: {
        std::vector<std::u16string> texts;
        for (const QString &s : v.toStringList())
            texts.push_back(s.toStdU16String());
        out.type = plat::REG_MULTI_SZ;
        out.data = plat::RegMultiStringData(texts);
        break;
    }
    case QMetaType::QByteArray: {
        const QByteArray bytes = v.toByteArray();
        out.type = plat::REG_BINARY;
        out.data.assign(bytes.constData(), size_t(bytes.size()));
        break;
    }
    default: {
        // Reached for types such as QList<int>. The stream holds the type's name beside the value,
        // which is why RegistrySettingsFormat registers that type before any read.
        QByteArray blob;
        {
            QDataStream s(&blob, QIODevice::WriteOnly);
            s.setVersion(QDataStream::Qt_6_0);
            s << v;
        }
        const QByteArray bytes = kRegistryVariantPrefix + blob + ')';
        out.type = plat::REG_BINARY;
        out.data.assign(bytes.constData(), size_t(bytes.size()));
        break;
    }
    }
    return out;
}

// Goes down recursively, adding each sub-key's name and a slash to the prefix: value "Width" in
// sub-key "Main" becomes "Main/Width". A key that cannot be opened adds nothing, so an application
// without stored settings simply has an empty map.
void ReadRegistryKey(const std::u16string &path, const QString &prefix, QSettings::SettingsMap &map)
{
    plat::RegKey key;
    if (plat::RegOpenKey(plat::RegistryHive::CurrentUser, path, plat::KEY_READ, key) != 0)
        return;
    std::vector<std::u16string> names;
    if (plat::RegEnumValues(key, names) == 0) {
        for (const auto &name : names) {
            plat::RegValue value;
            // The key's unnamed default value has no settings name and is left out, as is a value
            // that can no longer be queried after the listing.
            if (name.empty() || plat::RegQueryValue(key, name, value) != 0)
                continue;
            map.insert(prefix + QString::fromStdU16String(name), RegistryValueToVariant(value));
        }
    }
    names.clear();
    if (plat::RegEnumKeys(key, names) == 0) {
        for (const auto &sub : names)
            ReadRegistryKey(path + u'\\' + sub, prefix + QString::fromStdU16String(sub) + u'/', map);
    }
}

// "group/sub/name" -> key path below root and value name.
void SplitRegistrySettingsKey(const std::u16string &root, const QString &settingsKey,
                              std::u16string &keyPath, std::u16string &name)
{
    // "a/b/c" splits at 3 into the key root\a\b and the name "c". Without a slash the index is -1,
    // so the key is root itself and mid(0) takes the whole text as the name.
    const qsizetype slash = settingsKey.lastIndexOf(u'/');
    keyPath = root;
    if (slash >= 0) {
        QString group = settingsKey.left(slash);
        group.replace(u'/', u'\\');
        keyPath += u'\\' + group.toStdU16String();
    }
    name = settingsKey.mid(slash + 1).toStdU16String();
}

// Deletes keyPath when it holds neither values nor sub-keys, then its
// parents the same way, up to (not including) root.
void PruneEmptyRegistryKeys(const std::u16string &root, std::u16string keyPath)
{
    // The length test stops the climb at root and the prefix test keeps it from touching a key
    // outside root.
    while (keyPath.size() > root.size() && keyPath.compare(0, root.size(), root) == 0) {
        plat::RegKey key;
        if (plat::RegOpenKey(plat::RegistryHive::CurrentUser, keyPath, plat::KEY_READ, key) != 0)
            return;
        std::vector<std::u16string> names;
        if (plat::RegEnumValues(key, names) != 0 || !names.empty())
            return;
        if (plat::RegEnumKeys(key, names) != 0 || !names.empty())
            return;
        // Lets go of the handle on this key before the key is deleted. RegDeleteTree would take
        // sub-keys along too, so both listings above had to be empty.
        key = plat::RegKey();
        if (plat::RegDeleteTree(plat::RegistryHive::CurrentUser, keyPath) != 0)
            return;
        keyPath.erase(keyPath.rfind(u'\\'));
    }
}

bool ReadRegistrySettings(QIODevice &device, QSettings::SettingsMap &map)
{
    const QString marker = RegistryMarkerPathOf(device);
    if (marker.isEmpty())
        return false;
    ReadRegistryKey(RegistryKeyOfMarker(marker), QString(), map);
    QMutexLocker lock(&g_registryKnownMutex);
    // Replaces the earlier snapshot as a whole; from here on, a value counts as changed only if it
    // differs from what was just read.
    g_registryKnown.insert(marker, map);
    return true;
}

bool SameRegistrySetting(const QVariant &a, const QVariant &b)
{
    // QVariant calls numbers of different types equal, such as int 1 and qlonglong 1, but they are
    // stored as REG_DWORD and REG_QWORD. The type test makes such a change reach the store.
    return a.metaType() == b.metaType() && a == b;
}

// With a snapshot of A=1, B=2 and a new map of A=1, C=3, A is skipped, C is written and B is
// deleted. A value D that another program added since the read is in neither map and stays
// untouched.
bool WriteRegistrySettings(QIODevice &device, const QSettings::SettingsMap &map)
{
    const QString marker = RegistryMarkerPathOf(device);
    if (marker.isEmpty())
        return false;
    const std::u16string root = RegistryKeyOfMarker(marker);
    QSettings::SettingsMap known;
    {
        // Works on a copy, so the mutex is not held during the registry calls. Without a snapshot
        // the copy is empty: every value is written and nothing is deleted.
        QMutexLocker lock(&g_registryKnownMutex);
        known = g_registryKnown.value(marker);
    }
    bool ok = true;
    std::set<std::u16string> emptied;
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        auto was = known.constFind(it.key());
        if (was != known.cend() && SameRegistrySetting(*was, it.value()))
            continue;
        std::u16string keyPath, name;
        SplitRegistrySettingsKey(root, it.key(), keyPath, name);
        plat::RegKey key;
        const plat::RegValue value = RegistryValueFromVariant(it.value());
        // A failure is noted but does not end the loop, so the remaining values still get their
        // chance to be stored.
        if (plat::RegCreateKey(plat::RegistryHive::CurrentUser, keyPath, plat::KEY_ALL_ACCESS, key) != 0 ||
            plat::RegSetValue(key, name, value.type, value.data) != 0)
            ok = false;
    }
    for (auto it = known.cbegin(); it != known.cend(); ++it) {
        if (map.contains(it.key()))
            continue;
        std::u16string keyPath, name;
        SplitRegistrySettingsKey(root, it.key(), keyPath, name);
        plat::RegKey key;
        if (plat::RegOpenKey(plat::RegistryHive::CurrentUser, keyPath, plat::KEY_ALL_ACCESS, key) != 0)
            continue;
        const uint32_t rc = plat::RegDeleteValue(key, name);
        // A value that is already gone counts as deleted.
        if (rc != 0 && rc != plat::ERROR_FILE_NOT_FOUND)
            ok = false;
        // Holds each group that lost a value once, even if other values remain in it;
        // PruneEmptyRegistryKeys checks what is left before deleting.
        emptied.insert(keyPath);
    }
    // A group whose last value went is removed with its key, as a removed
    // group is on the system's own registry.
    for (auto it = emptied.rbegin(); it != emptied.rend(); ++it)
        PruneEmptyRegistryKeys(root, *it);
    // The old snapshot is kept after a failure, so the next write still sees the differences and
    // tries them again.
    if (!ok)
        return false;
    {
        QMutexLocker lock(&g_registryKnownMutex);
        g_registryKnown.insert(marker, map);
    }
    // The marker must not be empty, because QSettings does not call the read function for a file
    // of size 0.
    return device.write(kRegistryMarkerText) > 0;
}

QString RegistrySettingsRoot()
{
    plat::PosixPath dir;
    if (!plat::RegistryDirectory(dir))
        return QDir::homePath() + QStringLiteral("/.config/vessix/registry/settings");
    return QString::fromStdString(dir.Text()) + QStringLiteral("/settings");
}

// Moves the marker's modification time forward, so that QSettings reads the
// store again instead of answering from what it read before.
void TouchRegistryMarker(const QString &path)
{
    plat::WinPath win;
    if (!plat::ToWinPath(plat::PosixPath(QFile::encodeName(path).toStdString()), plat::DefaultStyle(), win))
        return;
    plat::FileHandle h = plat::CreateFile(win, plat::FILE_WRITE_ATTRIBUTES,
                                          plat::FILE_SHARE_READ | plat::FILE_SHARE_WRITE | plat::FILE_SHARE_DELETE,
                                          plat::OPEN_EXISTING, plat::FILE_FLAG_POSIX_SEMANTICS);
    if (!h)
        return;
    uint64_t written = 0;
    // The new time is the later of the clock and the old time plus one millisecond. If both the
    // file and the clock say 12:00:00.500, the file gets 12:00:00.501, so even two touches within
    // one millisecond are noticed.
    if (plat::GetFileTime(h, nullptr, nullptr, &written)) {
        int64_t seconds = 0;
        int milliseconds = 0;
        plat::SystemTimeNow(&seconds, &milliseconds);
        const uint64_t now = plat::FileTimeFromUnix(seconds, int64_t(milliseconds) * 1000000);
        // QSettings compares times to the millisecond (10,000 FILETIME units).
        uint64_t next = written + 10000;
        if (now > next)
            next = now;
        plat::SetFileTime(h, nullptr, nullptr, &next);
    }
    plat::CloseHandle(h);
}

} // namespace

QSettings::Format RegistrySettingsFormat()
{
    // A value of another type is stored with its type's name and read back
    // only when that name is known to the process: the list types the
    // program stores are made known before anything is read, not only once
    // some code happened to use them (the download monitor's column widths
    // were otherwise lost at every start).
    static const bool typesKnown = [] {
        qRegisterMetaType<QList<int>>();
        return true;
    }();
    (void)typesKnown;
    // registerFormat hands out a new format on each call and has few to give, so the static keeps
    // it to one registration per process.
    static const QSettings::Format format =
        QSettings::registerFormat(QString::fromLatin1(kRegistryMarkerSuffix), ReadRegistrySettings,
                                  WriteRegistrySettings);
    return format;
}

std::unique_ptr<QSettings> RegistrySettings(const QString &organization, const QString &application)
{
    const QSettings::Format format = RegistrySettingsFormat();
    const QString root = RegistrySettingsRoot();
    // Has to come before the QSettings object is made, since setPath does not affect existing
    // ones. QSettings adds organisation and application to this root itself, giving the same path
    // as marker below.
    QSettings::setPath(format, QSettings::UserScope, root);
    const QString dir = root + u'/' + organization;
    const QString marker = dir + u'/' + application + u'.' + QLatin1String(kRegistryMarkerSuffix);
    if (QDir().mkpath(dir)) {
        QFile file(marker);
        // A new marker needs its text but no touch. An existing one is touched because QSettings
        // caches file contents across objects in the process.
        if (!file.exists() && file.open(QIODevice::WriteOnly))
            file.write(kRegistryMarkerText);
        else
            TouchRegistryMarker(marker);
    }
    // Returned even when the directory could not be made; the caller owns the object.
    return std::make_unique<QSettings>(format, QSettings::UserScope, organization, application);
}

// Each call makes a new object on the same marker, so all of them share one snapshot and each call
// has the store read afresh.
std::unique_ptr<QSettings> AppSettings()
{
    return RegistrySettings(QStringLiteral("Vantorix Software"), QStringLiteral("Vessix"));
}
