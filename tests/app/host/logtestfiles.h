// Temporary directories, file reads and a CSV oracle for the log tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "app/host/log/applogger.h"
#include "app/host/log/logformatter.h"

#include <spdlog/sinks/base_sink.h>

namespace logtest {

// Owns a new folder and deletes it with its contents on destruction. If mkdtemp fails the path
// stays empty and the destructor runs no command.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp replaces the X characters in place, so this has to be a writable array.
        char tmpl[] = "/tmp/vx-logtest-XXXXXX";
        const char *made = mkdtemp(tmpl);
        path_ = made ? made : "";
    }
    ~TempDir()
    {
        if (!path_.empty())
            std::system(("rm -rf '" + path_ + "'").c_str());
    }
    const std::string &Path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Returns the bytes unchanged; a file that cannot be opened reads as empty.
inline std::string ReadAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool Exists(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The rows of a CSV file as Python's csv module reads them (";" separated,
// the byte-order mark dropped), or an empty list when it cannot.
inline std::vector<std::vector<std::string>> ParseCsv(const std::string &path)
{
    // Python prints the rows as one JSON document, so separators and line breaks inside a field
    // survive the pipe.
    const std::string cmd =
        "python3 -c 'import csv, json, sys\n"
        "with open(sys.argv[1], newline=\"\", encoding=\"utf-8-sig\") as f:\n"
        "    print(json.dumps(list(csv.reader(f, delimiter=\";\"))))' '" +
        path + "'";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return {};
    std::string out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    // A missing file makes the script exit with an error, and its output is then not parsed.
    if (pclose(p) != 0)
        return {};
    return nlohmann::json::parse(out).get<std::vector<std::vector<std::string>>>();
}

// Keeps what reaches it.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    struct Entry {
        int severity;
        std::string message;
        const void *object;
    };
    std::vector<Entry> Entries()
    {
        // base_sink holds this mutex while it calls sink_it_, so the copy is consistent even if
        // other threads are logging.
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg &msg) override
    {
        // The cast is valid only for records made by the application's logger, so do not attach
        // this sink to a plain spdlog logger. The payload is a view, hence the copy.
        const auto &record = static_cast<const AppLogRecord &>(msg);
        entries_.push_back({record.severity, std::string(msg.payload.data(), msg.payload.size()), record.object});
    }
    void flush_() override {}

private:
    std::vector<Entry> entries_;
};

} // namespace logtest
