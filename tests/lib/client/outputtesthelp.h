// Pieces shared by the output handler tests: a progress indicator and a client
// user that record every call they get.
#pragma once

#include "lib/client/clientprogress.h"
#include "lib/client/clientuser.h"
#include "lib/support/error.h"
#include "lib/support/strbuf.h"
#include "lib/support/strdict.h"

#include <memory>
#include <string>
#include <vector>

namespace outputtest {

// Every call as one line: "desc <text> <units>", "total <n>", "update <n>",
// "done <how>", "deleted". Lines go to a shared log so they outlive the object.
class RecordingProgress : public ClientProgress {
public:
    explicit RecordingProgress(std::shared_ptr<std::vector<std::string>> log) : log(std::move(log)) {}
    ~RecordingProgress() override { log->push_back("deleted"); }

    void Description(const StrPtr &description, int units) override
    {
        log->push_back("desc " + std::string(description.Text(), description.ULength()) + " " +
                       std::to_string(units));
    }
    void Total(long long total) override { log->push_back("total " + std::to_string(total)); }
    int Update(long long position) override
    {
        log->push_back("update " + std::to_string(position));
        return 0;
    }
    void Done(int how) override { log->push_back("done " + std::to_string(how)); }

private:
    std::shared_ptr<std::vector<std::string>> log;
};

} // namespace outputtest
