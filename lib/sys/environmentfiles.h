// EnvironmentFiles: the file sources of the environment store. Config files
// are found by walking up from a working directory, looking in each directory
// for a file named by ZQCONFIG; the environment file is named by ZQENVIRO (or
// set on the store). Both are text files of name=value lines; a line whose
// first character is '#' is a comment, and a line whose name is a tunable sets
// that tunable. Set writes variables (never ZQPASSWD) into the environment
// file, rewriting it beside itself and renaming the new file over the old.
//
// The store uses the process's one instance unless another source is
// registered with EnvironmentStore::SetFileSource.
#pragma once

#include "lib/sys/environmentstore.h"

class FileSys;

class EnvironmentFiles : public EnvironmentFileSource {
public:
    static EnvironmentFiles &Instance();

    void LoadEnviroFile(EnvironmentStore &store) override;
    bool WriteEnviroFile(EnvironmentStore &store, const char *name, const char *value,
                         Error *e) override;
    void LoadConfig(EnvironmentStore &store, const StrPtr &directory, bool checkNames) override;
    const StrPtr *GetEnviroFile(EnvironmentStore &store) override;
    void SetEnviroFile(EnvironmentStore &store, const StrPtr *path) override;

    // Loads the lines of one file into the store's cache with fileSource as
    // their source. A line is taken when the cached entry's source ranks below
    // fileSource, or equals it while no file supplied the entry yet. False when
    // the file does not open for reading (no error).
    static bool LoadFile(EnvironmentStore &store, const StrPtr &file, bool checkNames, int fileSource);
    // name, '=', value and a newline.
    static void WriteVariableLine(FileSys *file, const StrPtr &name, const char *value, Error *e);

    // The file type both kinds of file are read with: text, CR LF or LF.
    static constexpr int ReadType = 0x3001;
};
