// A ClientUser that shows nothing: output is discarded, and every error it is
// given replaces the content of a caller's Error (when one is given), so the
// last error of a command ends up there.
#pragma once

#include "lib/client/clientuser.h"

class ClientUserNULL : public ClientUser {
public:
    // target may be null: errors are then dropped too.
    explicit ClientUserNULL(Error *target = nullptr);

    void HandleError(Error *err) override;
    void OutputError(const char *text) override;
    void OutputInfo(char level, const char *text) override;
    void OutputText(const char *data, int length) override;

    Error *GetTarget() const { return target; }

private:
    Error *target;
};
