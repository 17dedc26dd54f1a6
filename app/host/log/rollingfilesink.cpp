/*
 * Writes records as CSV rows to one file and rolls it into numbered older files when it has grown
 * too large. The first record opens the file; each later one checks the size, rolls if needed, and
 * is then formatted and written in one call. If the file cannot be opened, or another writer holds
 * its lock, records are dropped and the open is not tried again. The base class calls sink_it_
 * under mutex_, which guards the handle and the size.
 */
#include "app/host/log/rollingfilesink.h"

#include <string>

#include "app/host/log/logformatter.h"
#include "platform/fileinfo.h"
#include "platform/text.h"

namespace {

// Taking this lock is how the file is held against other writers: every log
// sink locks the file's last possible byte (never content) when it opens it.
constexpr uint64_t kLogWriterLockOffset = 0xFFFFFFFFFFFFFFFFull;

} // namespace

RollingFileSink::RollingFileSink(plat::WinPath path, uint64_t maxFileSize, int maxFiles)
    : base_sink(std::make_unique<CsvLogFormatter>()), path_(std::move(path)),
      maxFileSize_(maxFileSize), maxFiles_(maxFiles < 1 ? 1 : maxFiles)
{
}

RollingFileSink::~RollingFileSink()
{
    CloseFile();
}

// The number goes before the extension: vessix.csv becomes vessix.2.csv. A dot in a folder name or
// at the start of the file name is no extension, so ".vessix\log" becomes ".vessix\log.2".
plat::WinPath RollingFileSink::FileName(int n) const
{
    if (n == 0)
        return path_;
    const std::u16string &text = path_.Text();
    const size_t slash = text.find_last_of(u"\\/");
    const size_t dot = text.rfind(u'.');
    const std::u16string number = u"." + plat::Utf8ToUtf16Lenient(std::to_string(n));
    if (dot == std::u16string::npos || (slash != std::u16string::npos && dot < slash) ||
        dot == (slash == std::u16string::npos ? 0 : slash + 1))
        return plat::WinPath(text + number);
    return plat::WinPath(text.substr(0, dot) + number + text.substr(dot));
}

bool RollingFileSink::IsOpen()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return file_ != plat::INVALID_FILE_HANDLE;
}

void RollingFileSink::sink_it_(const spdlog::details::log_msg &msg)
{
    if (firstWrite_) {
        firstWrite_ = false;
        OpenFile();
    } else if (file_ != plat::INVALID_FILE_HANDLE && fileSize_ > maxFileSize_) {
        // The size is checked before the write, so a file may pass the limit by its last record.
        RollFiles();
    }
    if (file_ == plat::INVALID_FILE_HANDLE)
        return;
    line_.clear();
    formatter_->format(msg, line_);
    uint32_t written = 0;
    plat::WriteFile(file_, line_.data(), static_cast<uint32_t>(line_.size()), &written);
    fileSize_ += written;
}

void RollingFileSink::flush_()
{
    // Records are written as they come; there is no buffer to flush.
}

void RollingFileSink::OpenFile()
{
    // Readable by the user alone: the log records other programs' command
    // lines.
    plat::FileHandle file = plat::CreateFile(path_, plat::GENERIC_WRITE, plat::FILE_SHARE_READ,
                                             plat::OPEN_ALWAYS, plat::FILE_ATTRIBUTE_NORMAL, 0600);
    if (file == plat::INVALID_FILE_HANDLE)
        return;
    if (!plat::LockFileEx(file, plat::LOCKFILE_EXCLUSIVE_LOCK | plat::LOCKFILE_FAIL_IMMEDIATELY,
                          kLogWriterLockOffset, 1)) {
        plat::CloseHandle(file);  // another writer has it
        return;
    }
    int64_t end = 0;
    // OPEN_ALWAYS keeps existing rows; moving to the end appends after them and yields the current
    // size.
    if (!plat::SetFilePointerEx(file, 0, &end, plat::FILE_END)) {
        plat::CloseHandle(file);
        return;
    }
    file_ = file;
    fileSize_ = static_cast<uint64_t>(end);
    if (fileSize_ == 0) {
        const std::string_view header = CsvLogFormatter::FileHeader();
        uint32_t written = 0;
        plat::WriteFile(file_, header.data(), static_cast<uint32_t>(header.size()), &written);
        fileSize_ += written;
    }
}

void RollingFileSink::CloseFile()
{
    if (file_ != plat::INVALID_FILE_HANDLE) {
        plat::CloseHandle(file_);  // closing releases the writer lock
        file_ = plat::INVALID_FILE_HANDLE;
    }
    fileSize_ = 0;
}

void RollingFileSink::RollFiles()
{
    CloseFile();
    // With maxFiles_ 3, file 2 is deleted, 1 moves to 2 and 0 to 1; running downward frees each
    // target before it is needed. With 1, the current file itself is deleted and the loop does not
    // run.
    plat::DeleteFile(FileName(maxFiles_ - 1));
    for (int n = maxFiles_ - 2; n >= 0; --n)
        plat::MoveFileEx(FileName(n), FileName(n + 1), plat::MOVEFILE_REPLACE_EXISTING);
    OpenFile();
}
