/*
 * Setters store a value and set its bit in a shared change set. Of them only Position and
 * Increment go on to the interval check and DoReport, so a new description alone triggers no
 * report. Bits gather across held-back updates.
 */
#include "lib/support/progress.h"

#include <climits>
#include <cstdint>

ProgressReport::ProgressReport()
    : changes(PRC_NEW), units(0), total(-1), position(0)
{
    timer.Start();
}

ProgressReport::~ProgressReport() = default;

void ProgressReport::Description(const StrPtr &text)
{
    description.Set(text);
    changes |= PRC_DESCRIPTION;
}

void ProgressReport::Units(int newUnits)
{
    units = newUnits;
    changes |= PRC_UNITS;
}

void ProgressReport::Total(int newTotal)
{
    total = newTotal;
    changes |= PRC_TOTAL;
}

void ProgressReport::Position(int newPosition, int kind)
{
    if (newPosition != position) {
        position = newPosition;
        changes |= PRC_POSITION;
    }
    // Runs even for an unchanged position, so a closing PRK_DONE is still reported at the same
    // value.
    ConsiderReport(kind);
}

void ProgressReport::Increment(int amount, int kind)
{
    if (amount) {
        // Saturates rather than overflowing on a very long run.
        int64_t sum = static_cast<int64_t>(position) + amount;
        position = sum > INT_MAX ? INT_MAX : sum < INT_MIN ? INT_MIN : static_cast<int>(sum);
        changes |= PRC_POSITION;
    }
    ConsiderReport(kind);
}

void ProgressReport::ConsiderReport(int kind)
{
    if (kind == PRK_NORMAL) {
        if (timer.Time() < ReportIntervalMs)
            return;
        timer.Mark();
    }
    DoReport(kind);
}
