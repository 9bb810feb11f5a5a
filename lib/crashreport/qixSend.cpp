/*
 * Delivers a bug report by the first configured route that succeeds: HTTP upload, then SMTP, then
 * a mail program. DeliverBugReport drives it all; it may first hand the job to a thread, which
 * calls it again with copies of the arguments. It copies the report file under a lock, gathers
 * attachments in a temp folder and turns them into parallel lists that the upload and SMTP steps
 * share. After a successful send it cuts from the report file exactly the bytes it had copied, so
 * reports appended in the meantime survive. The progress box, once created, stays with the
 * delivery until the fallbacks start.
 */
#include "lib/crashreport/qixSend.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>

#include "lib/crashreport/qixHttp.h"
#include "lib/crashreport/qixMailto.h"
#include "lib/crashreport/qixNVBitmap.h"
#include "lib/crashreport/qixProgressAlert.h"
#include "lib/crashreport/qixReport.h"
#include "lib/crashreport/qixSmtp.h"
#include "lib/crashreport/qixStrings.h"
#include "lib/crashreport/qixTools.h"
#include "lib/crashreport/qixZip.h"
#include "platform/Files.h"

namespace qix {

namespace fs = std::filesystem;

namespace {

// Reads from offset 0 with pread, so the descriptor's file position neither matters nor moves.
// Returns false only if fstat fails.
bool ReadAllAt(int fd, std::string& out) {
  struct stat st{};
  if (fstat(fd, &st) != 0) return false;
  out.resize(size_t(st.st_size));
  size_t done = 0;
  // One pread may return fewer bytes than asked, so the loop continues from `done`. An interrupted
  // call is repeated; end of file or another error ends the loop.
  while (done < out.size()) {
    const ssize_t n = pread(fd, out.data() + done, out.size() - done, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  // Cuts the buffer to what was read. If fstat said 500 bytes but the file shrank to 300, the
  // caller gets 300 and no trailing zeros.
  out.resize(done);
  return true;
}

// Replaces the content of `path`. Mode 0600 keeps a newly created file private to the user; an
// existing file would keep its old mode. The result of close counts too, because some file systems
// report a write error only there.
bool WriteFileBytes(const std::string& path, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = WriteAllToFd(fd, bytes.data(), bytes.size());
  return close(fd) == 0 && written;
}

std::string Utf8(const WideString& s) { return WideToUtf8(s); }

// The first address of a mail list.
std::string FirstAddress(std::string list) {
  NormalizeMailList(list);
  // Without a comma, find gives npos and substr returns the whole list, so a single address needs
  // no special case.
  return list.substr(0, list.find(','));
}

// A setting's text with the report variables and the exception's values expanded.
std::string ExpandedSetting(IQESettings& settings, std::string_view key, const std::string& bugReport) {
  // The raw text is needed here, since the variables in it are filled from this report: its class
  // and message from the header, its details from the "error details" section.
  WideString text = settings.GetPropStrRaw(key);
  const WideString report = Utf8ToWide(bugReport);
  ExpandReportVariables(settings.Module(), text, Utf8ToWide(ReportHeaderValue(bugReport, "exception class")),
                        Utf8ToWide(ReportSectionText(bugReport, "error details")), report,
                        Utf8ToWide(ReportHeaderValue(bugReport, "exception message")));
  return Utf8(text);
}

}  // namespace

// Takes the in-process mutex first and the file lock second, the same order as RemoveSentReports,
// so the two cannot block each other. The mutex holds off other threads, flock other processes
// that use it too. Both waits are bounded, so a stuck writer makes this return false. `bytes` must
// be kept unchanged if RemoveSentReports is to be called later.
bool CopyReportFileLocked(const std::string& reportFile, std::string& bytes) {
  std::unique_lock process(ReportFileWriterMutex(), std::defer_lock);
  if (!TryLockWithin(process, std::chrono::seconds(10))) return false;
  const int fd = open(reportFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = LockReportFileBounded(fd);
  if (ok) {
    ok = ReadAllAt(fd, bytes);
    flock(fd, LOCK_UN);
  }
  close(fd);
  return ok;
}

// Removes `sent` from the front of the report file. `sent` must be the bytes CopyReportFileLocked
// delivered, because the locks were released in between and the file may have grown.
bool RemoveSentReports(const std::string& reportFile, const std::string& sent) {
  std::unique_lock process(ReportFileWriterMutex(), std::defer_lock);
  if (!TryLockWithin(process, std::chrono::seconds(10))) return false;
  const int fd = open(reportFile.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  if (!LockReportFileBounded(fd)) {
    close(fd);
    return false;
  }
  std::string now;
  // The file must still begin with the sent bytes. If it was replaced, shortened or rewritten
  // meanwhile, nothing is removed and the result is false.
  bool ok = ReadAllAt(fd, now) && now.compare(0, sent.size(), sent) == 0;
  if (ok) {
    // Nothing was appended since the copy, so the whole file can go.
    if (now.size() == sent.size()) {
      ok = unlink(reportFile.c_str()) == 0;
    } else {
      // Keep what other writers appended after our copy was taken.
      const std::string rest = now.substr(sent.size());
      size_t done = 0;
      // Moves the remainder to the front. With 300 bytes sent and 420 in the file, the last 120
      // are written at offset 0 and the file is then cut to 120. Overlap does no harm, as `rest`
      // is a copy in memory.
      while (ok && done < rest.size()) {
        const ssize_t n = pwrite(fd, rest.data() + done, rest.size() - done, off_t(done));
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += size_t(n);
      }
      ok = ok && ftruncate(fd, off_t(rest.size())) == 0;
    }
  }
  flock(fd, LOCK_UN);
  close(fd);
  return ok;
}

// Turns the attachment list into three parallel lists; index n in each describes the same file.
// Items naming the same zip share one archive, which takes the place of the first of them whose
// file exists. For A in x.zip, B unzipped and C in x.zip, the result is x.zip (A and C), then B.
// `tempFolder` must end with a slash, because the archive name is appended directly.
TReportAttachmentLists PrepareReportAttachments(IQEAttachments& attachments, const std::string& tempFolder) {
  struct Item {
    std::string file, sendAs, zip, field;
  };
  std::vector<Item> items;
  // The items are copied out under the lock, so that the slow file checks and zipping below run
  // without holding it.
  attachments.Lock();
  for (int i = 0; i < attachments.GetItemCount(); ++i) {
    WideString file, sendAs, zip, field;
    if (attachments.GetItem(i, file, sendAs, zip, field))
      items.push_back({Utf8(MakeAbsolutePath(file)), Utf8(sendAs), Utf8(zip), Utf8(field)});
  }
  attachments.Unlock();
  TReportAttachmentLists lists;
  std::vector<std::string> zipsMet;
  for (size_t i = 0; i < items.size(); ++i) {
    const Item& item = items[i];
    std::error_code ec;
    // A missing file is skipped before its zip is marked as met, so a later item of the same zip
    // can still start the archive.
    if (!fs::exists(item.file, ec)) continue;
    if (item.zip.empty()) {
      lists.files.push_back(item.file);
      lists.sendAs.push_back(item.sendAs.empty() ? fs::path(item.file).filename().string() : item.sendAs);
      lists.fieldNames.push_back(item.field);
      continue;
    }
    bool met = false;
    for (const std::string& z : zipsMet) met = met || EqualText(Utf8ToWide(z), Utf8ToWide(item.zip));
    if (met) continue;
    zipsMet.push_back(item.zip);
    std::vector<std::u16string> files, names;
    // Starting at `i` is enough: an earlier item of this zip would have started the archive
    // already, unless its file was missing.
    for (size_t j = i; j < items.size(); ++j)
      if (EqualText(Utf8ToWide(items[j].zip), Utf8ToWide(item.zip))) {
        files.push_back(Utf8ToWide(items[j].file));
        names.push_back(Utf8ToWide(items[j].sendAs));
      }
    const std::string archive = tempFolder + item.zip;
    // A failed archive adds nothing to the lists, so its members are left out and the other
    // attachments still go.
    if (WriteZipArchive(Utf8ToWide(archive), files, names)) {
      lists.files.push_back(archive);
      lists.sendAs.push_back(item.zip);
      lists.fieldNames.push_back(item.zip);
    }
  }
  return lists;
}

// Creates the send box and then builds the lists. `pa` is set before any zipping, so the caller
// can close the box however this ends; it may be null, which means sending without a box.
TReportAttachmentLists PrepareReportAttachments(IQESettings& settings, IQEAttachments& attachments,
                                                const std::string& tempFolder, std::shared_ptr<IProgressAlert>& pa,
                                                bool background, bool hidden, uintptr_t parentWindow) {
  // The program carries no "QEISEND32": the box shows without an icon.
  pa = WindowSide().CreateProgressAlert(settings.GetPropStrRaw("SendBoxTitle"), settings.Module(), u"QEISEND32");
  if (pa) {
    const bool server = settings.GetMailAsSmtpServer(), client = settings.GetMailAsSmtpClient();
    const bool any = server || client || settings.GetUploadToCustomScript() || settings.GetUploadToFogBugz() ||
                     settings.GetUploadToBugZilla() || settings.GetUploadToMantis();
    // One area per phase, in the order the phases run. SMTP client with attachments gives five:
    // prepare, connect, mail, attachments, final. Server mode adds the exchanger lookup as a
    // sixth. With none of the HTTP or SMTP routes enabled only the first is added.
    pa->AddArea(100, settings.GetPropStrRaw("PrepAttMsg"));
    if (any) {
      if (server) pa->AddArea(100, settings.GetPropStrRaw("MxLookMsg"));
      pa->AddArea(100, settings.GetPropStrRaw("ConnMsg"));
      if (server || client) pa->AddArea(100, settings.GetPropStrRaw("SendMailMsg"));
      if (attachments.GetItemCount() > 0) pa->AddArea(100, settings.GetPropStrRaw("SendAttMsg"));
      pa->AddArea(100, settings.GetPropStrRaw("SendFinalMsg"));
    }
    // A hidden send shows the box only if the settings ask for it. On a background thread it gets
    // no parent window.
    if (!hidden || settings.GetAutoSendPrgrBox()) pa->Show(background ? 0 : parentWindow, !background);
  }
  return PrepareReportAttachments(attachments, tempFolder);
}

// Passing true for `isSendThread` keeps DeliverBugReport from starting yet another thread. The
// record owns the report text and shares the settings and bitmap, so they outlive the caller.
void SendThreadProc(std::unique_ptr<TSendBugReportExRec> record) {
  DeliverBugReport(record->bugReport, record->screenShot, 0, record->hidden, true, record->settings, true, nullptr);
  record.reset();
}

// Returns kSent or what the last route tried gave. After a hand-over kSent means only that the
// thread was started; the real outcome shows up in the sent mark. Null settings give kNotSent.
int DeliverBugReport(const std::string& bugReport, const std::shared_ptr<INVBitmap>& screenShot,
                     uintptr_t parentWindow, bool hidden, bool mayUseSendThread,
                     const std::shared_ptr<IQESettings>& settingsPtr, bool isSendThread, std::thread* sendThread) {
  if (!settingsPtr) return kNotSent;
  // 1. Hand-over to a thread of its own.
  if (mayUseSendThread && !isSendThread && !ProcessLocksHeld(250)) {
    auto record = std::make_unique<TSendBugReportExRec>();
    record->bugReport = bugReport;
    record->screenShot = screenShot;
    record->hidden = hidden;
    record->settings = settingsPtr;
    try {
      std::thread thread(SendThreadProc, std::move(record));
      // A caller that passes `sendThread` must join or detach it, and it must not already hold a
      // running thread, since assigning over a joinable std::thread ends the program.
      if (sendThread) {
        *sendThread = std::move(thread);
      } else {
        thread.detach();
      }
      return kSent;
    } catch (const std::system_error&) {
      // No thread: send on this one.
    }
  }
  IQESettings& settings = *settingsPtr;

  // 2. Texts.
  const std::string subject = ExpandedSetting(settings, "MailSubj", bugReport);
  const std::string body = ExpandedSetting(settings, "MailBody", bugReport);
  const std::string mailAddr = Utf8(settings.GetMailAddr());
  std::string sender = Utf8(settings.GetMailFrom());
  if (sender.empty() && !mailAddr.empty()) sender = "qixExcept " + MailAddressText(FirstAddress(mailAddr), false);

  const bool smtpServer = settings.GetMailAsSmtpServer(), smtpClient = settings.GetMailAsSmtpClient();
  // The mailto route is absent here because it is given no files. With mailto alone, the temp
  // folder, lists and send box are never made.
  const bool anyAttaching = smtpServer || smtpClient || settings.GetUploadToCustomScript() ||
                            settings.GetUploadToFogBugz() || settings.GetUploadToBugZilla() ||
                            settings.GetUploadToMantis() || settings.GetMailViaMapi();

  // 3. Attachments. The send box goes away however the send ends.
  std::shared_ptr<IProgressAlert> pa;
  // Declared after `pa`, so it is destroyed first and still finds the pointer alive, also when an
  // exception leaves the function. On the normal path step 7 has closed the box already and this
  // closes it again.
  struct CloseBox {
    std::shared_ptr<IProgressAlert>& pa;
    ~CloseBox() {
      if (pa) pa->Close();
    }
  } closeBox{pa};
  std::string reportFile, sentBytes;
  bool deleteReportFile = false;
  TReportAttachmentLists lists;
  std::string tempFolder, screenShotFile;
  if (anyAttaching) {
    tempFolder = Utf8(GetReportTempFolder());
    auto attachments = CreateAttachmentList();
    if (settings.GetAttachBugReport() && !tempFolder.empty()) {
      const WideString setting = settings.GetBugReportFile();
      reportFile = Utf8(MakeAbsolutePath(setting));
      std::error_code ec;
      // Only a bare file name falls back to the user's data folder. A setting with a slash names a
      // definite place and is kept even if the file does not exist.
      if (!fs::exists(reportFile, ec) && setting.find(u'/') == WideString::npos) {
        WideString fallback = u"%userappdata%/" + RemoveFileExt(PathFileName(Utf8ToWide(plat::ProgramFile().string()))) + u"/" + setting;
        ExpandReportVariables(settings.Module(), fallback, {}, {}, {}, {});
        reportFile = Utf8(fallback);
      }
      std::string copy = tempFolder + fs::path(reportFile).filename().string();
      auto* exception = dynamic_cast<IQEException*>(&settings);
      // If this report was already saved, it is part of the report file, and appending it to the
      // copy would send it twice.
      const bool wasSaved = exception && exception->GetMailWasSaved();
      bool appendReport = true;
      fs::remove(copy, ec);
      if (settings.GetAttachBugReportFile() && CopyReportFileLocked(reportFile, sentBytes) &&
          WriteFileBytes(copy, sentBytes)) {
        // Deleting is considered only once the file's content has reached the copy; otherwise
        // reports that were never sent would be lost.
        deleteReportFile = settings.GetDeleteBugReportFile();
        appendReport = !wasSaved;
      } else {
        sentBytes.clear();
        fs::remove(copy, ec);
      }
      // If appending fails, a second try uses a new name with the tick count in front and rewrites
      // the copied bytes first. `sentBytes` is empty if the report file could not be copied, and
      // the attachment then holds just the current report.
      if (appendReport && !SaveBugReportFile(copy, bugReport, parentWindow, &settings, true)) {
        fs::remove(copy, ec);
        copy = tempFolder + std::to_string(TickCount64()) + fs::path(reportFile).filename().string();
        if (!WriteFileBytes(copy, sentBytes) || !SaveBugReportFile(copy, bugReport, parentWindow, &settings, true))
          fs::remove(copy, ec);
      }
      // Saving into the temp copy must not count as saving into the real report file, so the flag
      // returns to its earlier value.
      if (exception && !wasSaved) exception->SetMailWasSaved(false);
      if (fs::exists(copy, ec)) {
        attachments->Add(Utf8ToWide(copy), settings.GetBugReportSendAs(), settings.GetBugReportZip(), u"BugReport");
      } else {
        // With no copy to attach, the report file has to stay whole even if the send succeeds.
        deleteReportFile = false;
      }
    }
    // The screenshot as a PNG in the format its depth setting asks for; a bitmap that cannot be
    // written is left out without a word, the report still goes.
    if (screenShot && !tempFolder.empty()) {
      const std::string png = tempFolder + "screenShot.png";
      std::error_code ec;
      fs::remove(png, ec);
      if (screenShot->SavePng(png, PngFormatOfDepth(settings.GetScreenShotDepth()))) {
        screenShotFile = png;
        attachments->Add(Utf8ToWide(png), settings.GetScreenShotSendAs(), settings.GetScreenShotZip(), u"ScreenShot");
      }
    }
    auto additional = settings.GetAdditionalAttachments();
    if (additional) {
      additional->Lock();
      for (int i = 0; i < additional->GetItemCount(); ++i) {
        WideString file, sendAs, zip, field;
        if (additional->GetItem(i, file, sendAs, zip, field)) attachments->Add(file, sendAs, zip, field);
      }
      additional->Unlock();
    }
    lists = PrepareReportAttachments(settings, *attachments, tempFolder, pa, isSendThread, hidden, parentWindow);
  }

  // 4. Fields.
  std::shared_ptr<IQEFields> fields;
  // Works on a clone, so the mail fields set below do not end up in the settings' own list. Empty
  // values are not set and leave a field of that name as it was.
  if (auto additional = settings.GetAdditionalFields()) fields = additional->Clone();
  if (fields) {
    if (!sender.empty()) fields->SetContent(u"MailFrom", Utf8ToWide(sender));
    if (!subject.empty()) fields->SetContent(u"MailSubject", Utf8ToWide(subject));
    if (!body.empty()) fields->SetContent(u"MailBody", Utf8ToWide(body));
    if (!mailAddr.empty()) fields->SetContent(u"MailAddr", Utf8ToWide(mailAddr));
  }

  // 5. HTTP upload to a tracker or a form script.
  int result = kNotSent;
  const bool fogBugz = settings.GetUploadToFogBugz(), bugZilla = settings.GetUploadToBugZilla();
  const bool mantis = settings.GetUploadToMantis(), script = settings.GetUploadToCustomScript();
  std::string address = settings.GetHttpServer();
  // One HTTP target is used even if several are enabled: FogBugz, then BugZilla, Mantis, and the
  // script last.
  if ((fogBugz || bugZilla || mantis || script) && !address.empty() && IsOnline(!hidden)) {
    // A tracker address loses one trailing slash, so "host/bugs/" becomes "host/bugs"; a script
    // address is used exactly as set.
    if (!script && address.back() == '/') address.pop_back();
    // A port outside 1 to 65535 is passed as 0.
    const int httpPort = settings.GetHttpPort();
    TWinHttp http(address, settings.GetHttpSsl(), uint16_t(httpPort > 0 && httpPort < 65536 ? httpPort : 0), false,
                  Utf8(settings.GetHttpAccount()), Utf8(settings.GetHttpPassword()),
                  Utf8(settings.GetBugTrackerAccount()), Utf8(settings.GetBugTrackerPassword()), {}, {}, {}, {},
                  &settings, pa);
    const std::string computer = ReportHeaderValue(bugReport, "computer name");
    const std::string os = ReportHeaderValue(bugReport, "operating system");
    const std::string version = ReportHeaderValue(bugReport, "version");
    const std::string crc = ReportHeaderValue(bugReport, "callstack crc");
    const std::string title = Utf8(settings.GetBugTrackerTitle()), descr = Utf8(settings.GetBugTrackerDescription());
    const std::string project = Utf8(settings.GetBugTrackerProject()), area = Utf8(settings.GetBugTrackerArea());
    const std::string assignTo = Utf8(settings.GetBugTrackerAssignTo());
    bool sent = false;
    if (fogBugz)
      sent = http.UploadBugToFogBugz(title, descr, project, area, assignTo, version, computer, sender, crc,
                                     fields.get(), lists.files, lists.sendAs, lists.fieldNames);
    else if (bugZilla)
      sent = http.UploadBugToBugZilla(title, descr, project, area, assignTo, version, os, crc, lists.files,
                                      lists.sendAs, lists.fieldNames);
    else if (mantis)
      sent = http.UploadBugToMantis(title, descr, project, area, assignTo, version, os, crc, lists.files,
                                    lists.sendAs, lists.fieldNames);
    else
      sent = http.Post(sender, fields.get(), lists.files, lists.sendAs, lists.fieldNames);
    if (sent) result = kSent;
  }

  // 6. SMTP.
  std::string error;
  // Runs only if no upload succeeded, so a report is not delivered twice. Server mode wins if both
  // modes are enabled.
  if (result == kNotSent && (smtpServer || smtpClient)) {
    TMailTransfer transfer;
    transfer.sender = sender;
    transfer.subject = subject;
    transfer.body = body;
    transfer.files = lists.files;
    transfer.sendAs = lists.sendAs;
    transfer.progress = pa.get();
    transfer.settings = &settings;
    if (smtpServer) {
      // Straight to the recipient's mail exchanger: port 25 unless the settings name another.
      const int port = settings.GetSmtpPort();
      transfer.port = uint16_t(port > 0 && port < 65536 ? port : 25);
      if (!mailAddr.empty() && IsOnline() && SendViaSmtp(mailAddr, transfer, &error)) result = kSent;
    } else {
      transfer.server = settings.GetSmtpServer();
      transfer.port = uint16_t(settings.GetSmtpPort());
      transfer.ssl = settings.GetSmtpSsl();
      transfer.tls = settings.GetSmtpTls();
      transfer.account = Utf8(settings.GetSmtpAccount());
      transfer.password = Utf8(settings.GetSmtpPassword());
      if (!mailAddr.empty() && !transfer.server.empty() && IsOnline() && SendViaSmtp(mailAddr, transfer, &error))
        result = kSent;
    }
  }

  // 7. The box closes before the mail program or the failure message comes up.
  if (pa) pa->Close();
  // The screenshot file goes unless the mail program still has to attach it.
  if (!screenShotFile.empty() && (result == kSent || !settings.GetMailViaMapi())) {
    std::error_code ec;
    fs::remove(screenShotFile, ec);
  }

  // 8. The mail program.
  if (result == kNotSent) {
    if (settings.GetMailViaMapi()) result = SendViaMapi();
    if (result == kNotSent && settings.GetMailViaMailto() && !hidden && SendViaMailto(mailAddr, subject, bugReport))
      result = kSent;
    if (result == kNotSent && !hidden)
      WindowSide().MessageBox(settings.GetSendFailureMsg(), u"Error", plat::TMsgDlgType::mtError, plat::mbOK);
  }

  // 9. The sent mark; the report file loses what went out.
  if (result == kSent) {
    // The settings may or may not belong to an exception object; plain settings have no mark to
    // set.
    if (auto* exception = dynamic_cast<IQEException*>(&settings)) exception->SetMailWasSent(true);
    // Only the bytes copied in step 3 are removed. A failure here does not change the result, as
    // the report has already gone out.
    if (deleteReportFile && !reportFile.empty()) RemoveSentReports(reportFile, sentBytes);
  }
  std::error_code ec;
  if (!tempFolder.empty()) fs::remove_all(tempFolder, ec);
  return result;
}

}  // namespace qix
