/*
 * Brings the application log to life at start: works out the file path, reads the retention values
 * and gives the logger its two appenders. Unusable retention values fall back to defaults, and a
 * folder failure travels as text from LogFilePath to SetUpAppLog, which logs it. LogFilePath runs
 * first because it creates the folder that the file sink needs when it opens its file on the first
 * record.
 */
#include "app/host/log/logsetup.h"

#include <memory>

#include <spdlog/sinks/ansicolor_sink.h>

#include "app/host/log/applogger.h"
#include "app/host/log/logformatter.h"
#include "app/host/log/rollingfilesink.h"
#include "platform/dirs.h"
#include "platform/environment.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/registry.h"

namespace {

constexpr size_t kLogMaxPath = 260;  // the classic path buffer, terminator included

int ReadLogRetentionValue(const plat::RegKey &key, std::u16string_view name, int fallback)
{
    plat::RegValue value;
    if (plat::RegQueryValue(key, name, value) != 0 || value.type != plat::REG_DWORD ||
        value.data.size() != 4)
        return fallback;
    uint32_t v = 0;
    // The value is stored low byte first, so assembling runs from the last byte to the first: hex
    // 14 00 00 00 gives 20.
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(value.data[static_cast<size_t>(i)]);
    return v >= 1 && v <= 1000 ? static_cast<int>(v) : fallback;
}

} // namespace

LogRetention ReadLogRetention()
{
    LogRetention retention;
    plat::RegKey key;
    if (plat::RegOpenKey(plat::RegistryHive::CurrentUser, u"Software\\Vantorix Software\\Vessix",
                         plat::KEY_READ, key) != 0)
        return retention;
    retention.maxLogFiles = ReadLogRetentionValue(key, u"maxLogFiles", LogRetention::kDefaultMaxFiles);
    retention.maxLogFileSizeMB =
        ReadLogRetentionValue(key, u"maxLogFileSizeMB", LogRetention::kDefaultMaxFileSizeMB);
    return retention;
}

plat::WinPath LogFilePath(std::string &failure)
{
    failure.clear();
    const plat::WinPath bare(u"vessix.csv");
    plat::WinPath profile;
    if (!plat::GetProfileDirectory(profile))
        return bare;
    std::u16string folder = profile.Text();
    if (!folder.empty() && folder.back() != u'\\' && folder.back() != u'/')
        folder += u'\\';
    folder += u".vessix";
    std::u16string file = folder + u"\\vessix.csv";
    // size() leaves out the terminator, so a path of 259 units still fits and one of 260 does not.
    if (file.size() >= kLogMaxPath)
        return bare;
    if (!CreateLogFolder(plat::WinPath(folder))) {
        // Read at once, before another platform call can replace it.
        const uint32_t code = plat::GetLastError();
        std::string text;
        plat::WinPath(folder).ToUtf8(text);
        failure = "Failed to create log folder " + text + " with " + plat::CodeBytes(code);
    }
    // Returned even when the folder could not be created; only failure tells the difference.
    return plat::WinPath(std::move(file));
}

bool CreateLogFolder(const plat::WinPath &folder)
{
    plat::PosixPath posix;
    return plat::MapPath(folder, posix) && plat::EnsurePrivateDirectory(posix);
}

void SetUpAppLog(AppLogger &logger, FILE *console)
{
    std::string failure;
    const plat::WinPath path = LogFilePath(failure);
    const LogRetention retention = ReadLogRetention();
    auto file = std::make_shared<RollingFileSink>(path, retention.MaxFileSize(), retention.maxLogFiles);
    auto text = std::make_shared<spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>>(
        console, spdlog::color_mode::automatic);
    text->set_formatter(std::make_unique<TxtLogFormatter>());
    logger.SetMaxSeverity(LOG_DEBUG);
    logger.AddAppender(std::move(file));
    logger.AddAppender(std::move(text));
    // Written last so that both appenders receive it.
    if (!failure.empty())
        VXLOG_TO(logger, LOG_ERROR, nullptr) << failure;
}
