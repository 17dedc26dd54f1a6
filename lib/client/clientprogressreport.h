// The progress of one file transfer, delivered to the progress indicator that
// the command's ClientUser made for it (ClientUser::CreateProgress). Ordinary
// updates reach the indicator at most once per ProgressReport::ReportIntervalMs;
// the end of the transfer always does.
//
//   ClientProgress *indicator = ui->CreateProgress(ClientProgress::CPT_RECVFILE, size);
//   if (indicator) {
//       report = new ClientProgressReport(indicator);
//       report->Description(path);
//       report->Units(ClientProgress::CPU_KBYTES);
//       report->Total(size / 1024);
//   }
//   ... report->Position(received / 1024); ...
//   report->ConsiderReport(ProgressReport::PRK_DONE);
#pragma once

#include "lib/support/progress.h"

class ClientProgress;

class ClientProgressReport : public ProgressReport {
public:
    // Takes ownership of the indicator, which is deleted with the report.
    explicit ClientProgressReport(ClientProgress *progress);
    ~ClientProgressReport() override;

    ClientProgress *GetProgress() const { return progress; }

protected:
    // Passes the pending changes to the indicator and, for PRK_DONE or
    // PRK_FAILDONE, tells it that the transfer ended (CPD_SUCCESS or
    // CPD_FAILED).
    void DoReport(int kind) override;

private:
    ClientProgress *progress;
};
