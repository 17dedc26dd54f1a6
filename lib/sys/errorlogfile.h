// The error log's log file: a file of the file layer that each text is
// appended to, opened for the text and closed again, so that the file is held
// only while it is written.
//
//   FileSys *file = FileSys::Create(FST_ATEXT);
//   file->SetPath(StrPtr("vessix-errors.txt"));
//   ErrorLogFile logFile(file);
//   ErrorLog::Instance().SetLog(&logFile);
#pragma once

#include "lib/support/errorlog.h"

class FileSys;

class ErrorLogFile : public ErrorLogSink {
public:
    // The file is not owned; it must be of a type that appends.
    explicit ErrorLogFile(FileSys *file) : file(file) {}

    void Write(const StrPtr &text, Error *e) override;
    FileSys *File() const { return file; }

private:
    FileSys *file;
};
