// Progress indicators: ProgressReport collects what changed (description, units,
// total, position) and hands it to its subclass at most about twice a second, or
// at once for a report of another kind than an ordinary update.
#pragma once

#include "lib/support/strbuf.h"
#include "lib/support/timer.h"

class ProgressReport {
public:
    // Bits of the change set.
    enum Changes {
        PRC_DESCRIPTION = 1,
        PRC_UNITS = 2,
        PRC_TOTAL = 4,
        PRC_POSITION = 8,
        PRC_NEW = 16,  // nothing reported yet
    };
    // Kinds of report.
    enum Kind {
        PRK_NORMAL = 0,    // an ordinary update, rate-limited
        PRK_DONE = 1,      // finished
        PRK_FAILDONE = 2,  // finished with a failure
    };
    // Ordinary updates closer together than this are not reported.
    static constexpr int ReportIntervalMs = 500;

    ProgressReport();
    virtual ~ProgressReport();
    ProgressReport(const ProgressReport &) = delete;
    ProgressReport &operator=(const ProgressReport &) = delete;

    virtual void Description(const StrPtr &text);
    virtual void Units(int units);
    virtual void Total(int total);
    virtual void Position(int position, int kind = PRK_NORMAL);
    virtual void Increment(int amount = 1, int kind = PRK_NORMAL);
    virtual void ConsiderReport(int kind);

    int GetChanges() const { return changes; }
    const StrBuf &GetDescription() const { return description; }
    int GetUnits() const { return units; }
    int GetTotal() const { return total; }
    int GetPosition() const { return position; }

protected:
    // Reports the changed parts and clears the change set.
    virtual void DoReport(int kind) = 0;

    int changes;
    StrBuf description;
    int units;
    int total;  // -1: no total yet
    int position;
    Timer timer;
};
