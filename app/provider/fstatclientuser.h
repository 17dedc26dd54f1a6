// The client user of the fstat that fetches a placeholder's thumbnail: it
// keeps the file's "attr-thumb" value and sends the server's messages to the
// log only.
#pragma once

#include <map>
#include <string>

#include "lib/client/clientuser.h"
#include "lib/support/strbuf.h"

class FstatClientUser : public ClientUser {
public:
    using Result = std::map<std::string, std::string>;

    // result (not owned) receives "thumb"; utf8Path names the file in messages.
    FstatClientUser(Result *result, const std::string &utf8Path);
    ~FstatClientUser() override;

    void Message(Error *e) override;
    void OutputStat(StrDict *record) override;

private:
    Result *result;
    StrBuf utf8Path;
};
