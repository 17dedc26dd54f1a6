// The application's log file: CSV records (CsvLogFormatter) in a file that
// rolls over at a size limit, keeping a fixed number of files.
//
// The file is opened at the first record, not before: for writing at its end,
// created when missing, not inherited by child processes, and held against
// other writers (another process's log, or a second sink on the same file,
// cannot open it while it is open; readers can). A new, empty file starts with
// the byte-order mark and the header line. When the file cannot be opened its
// records are dropped, silently, for the rest of the sink's life.
//
// Before each record but the first, when the current file has grown beyond the
// maximum size, the sink rolls: it closes the file, deletes the oldest kept
// file (number maxFiles - 1), renames each numbered file K to K + 1 from the
// highest down, renames the current file to number 1 ("vessix.csv" ->
// "vessix.1.csv") and opens a new current file. With one file kept, the
// current file is deleted and started anew. A file can exceed the maximum by
// one record; a file already over it at start is continued and rolled at the
// second record.
#pragma once

#include <cstdint>
#include <mutex>

#include <spdlog/sinks/base_sink.h>

#include "platform/file.h"
#include "platform/path.h"

class RollingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    RollingFileSink(plat::WinPath path, uint64_t maxFileSize, int maxFiles);
    ~RollingFileSink() override;

    // The path of the file numbered n (0: the current file).
    plat::WinPath FileName(int n) const;
    // Whether the file is open now (false before the first record and after a
    // failed open).
    bool IsOpen();

protected:
    void sink_it_(const spdlog::details::log_msg &msg) override;
    void flush_() override;

private:
    void OpenFile();
    void CloseFile();
    void RollFiles();

    plat::WinPath path_;
    uint64_t maxFileSize_;
    int maxFiles_;
    plat::FileHandle file_ = plat::INVALID_FILE_HANDLE;
    uint64_t fileSize_ = 0;
    bool firstWrite_ = true;
    spdlog::memory_buf_t line_;
};
