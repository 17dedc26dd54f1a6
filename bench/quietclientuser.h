// A client user for benchmarks that runs a command quietly: nothing is shown,
// and every error or message worse than information is counted.
#pragma once

#include "lib/client/clientuser.h"
#include "lib/support/error.h"

namespace benchfigures {

class QuietClientUser : public ClientUser {
public:
    void HandleError(Error *) override { ++errors; }
    void Message(Error *err) override
    {
        if (err->GetSeverity() > E_INFO)
            ++errors;
    }
    void OutputInfo(char, const char *) override {}
    int errors = 0;
};

}  // namespace benchfigures
