#pragma once
// Sending a bug report: the report as "bugreport.txt" (a copy of the report file with the current
// report appended), further attachments and zip archives of them, handed to the transports in
// order until one succeeds: SMTP as the recipient domain's own client, SMTP through a configured
// server, the mail program. Normally on a thread of its own.

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/crashreport/qixExcept.h"
#include "lib/crashreport/qixWindowSide.h"

namespace qix {

class IProgressAlert;

// Results of DeliverBugReport.
inline constexpr int kNotSent = 0;
inline constexpr int kSent = 1;  // or handed to the send thread
inline constexpr int kSendCancelled = 2;

// The record handed to the send thread, owned and freed by it.
struct TSendBugReportExRec {
  std::string bugReport;
  std::shared_ptr<INVBitmap> screenShot;
  bool hidden = false;
  std::shared_ptr<IQESettings> settings;
};

// `settings` is kept alive by the send thread. With `sendThread`, the thread's handle goes to the
// caller (who joins it); without, the thread runs detached.
int DeliverBugReport(const std::string& bugReport, const std::shared_ptr<INVBitmap>& screenShot,
                     uintptr_t parentWindow, bool hidden, bool mayUseSendThread,
                     const std::shared_ptr<IQESettings>& settings, bool isSendThread, std::thread* sendThread);
void SendThreadProc(std::unique_ptr<TSendBugReportExRec> record);

struct TReportAttachmentLists {
  std::vector<std::string> files, sendAs, fieldNames;
};
// Resolves the attachments (absolute paths, missing files dropped) and packs those with a zip name
// into one archive per name (case ignored) in `tempFolder`.
TReportAttachmentLists PrepareReportAttachments(IQEAttachments& attachments, const std::string& tempFolder);
// The same after opening the send box in `pa`: its areas for the transports the settings turn on,
// shown unless hidden (or when the settings always want it): in its corner without an owner on
// the send thread (`background`), else over the parent window and activated. `pa` stays empty
// without windows; the caller closes it.
TReportAttachmentLists PrepareReportAttachments(IQESettings& settings, IQEAttachments& attachments,
                                                const std::string& tempFolder, std::shared_ptr<IProgressAlert>& pa,
                                                bool background, bool hidden, uintptr_t parentWindow);

// The report file's bytes (under the writers' locks); false when it cannot be read.
bool CopyReportFileLocked(const std::string& reportFile, std::string& bytes);
// After a send: under the writers' locks, removes `sent` from the start of the report file when
// the file still begins with it (reports appended meanwhile stay); the file goes when nothing is
// left. False when the file did not begin with the sent bytes or could not be changed.
bool RemoveSentReports(const std::string& reportFile, const std::string& sent);

}  // namespace qix
