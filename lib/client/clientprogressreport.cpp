/*
 * Hands the changes gathered since the last report to the indicator it owns, the description
 * before the numbers, and ends with Done once the transfer is over.
 */
#include "lib/client/clientprogressreport.h"

#include "lib/client/clientprogress.h"

ClientProgressReport::ClientProgressReport(ClientProgress *progress)
    : progress(progress)
{
}

ClientProgressReport::~ClientProgressReport()
{
    delete progress;
}

void ClientProgressReport::DoReport(int kind)
{
    if (!progress) {
        changes = 0;
        return;
    }
    // Description carries both values, so a change of units alone sends the text again.
    if (changes & (PRC_DESCRIPTION | PRC_UNITS))
        progress->Description(description, units);
    if (changes & PRC_TOTAL)
        progress->Total(total);
    if (changes & PRC_POSITION)
        progress->Update(position);
    changes = 0;
    if (kind == PRK_DONE || kind == PRK_FAILDONE)
        progress->Done(kind == PRK_FAILDONE ? ClientProgress::CPD_FAILED : ClientProgress::CPD_SUCCESS);
}
