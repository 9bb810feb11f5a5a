// The behaviour of this program's contact and screenshot forms: the contact form checks the
// e-mail address while it is typed, remembers name and address when asked and makes them the
// sender of the report's mails; the screenshot form shows the exception's screenshot, opens it in
// the desktop's image editor on a click, picks the edited file up while the form is open and
// stores whether to attach it. Both run on the thread that shows the form.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <thread>

#include "lib/crashreport/qixExcept.h"
#include "lib/crashreport/qixNVAssistant.h"
#include "lib/crashreport/qixReport.h"
#include "lib/crashreport/qixStrings.h"
#include "lib/crashreport/qixTools.h"

extern char** environ;

namespace qix {

// ---- Contact form -----------------------------------------------------------------------------

bool IsPlausibleMailAddress(const std::u16string& text) {
  if (text.empty()) return false;
  WideString trimmed = text;
  TrimText(trimmed);
  if (trimmed != text) return false;
  // The last at sign from the second position on; one in the first position is an ordinary
  // character here.
  const size_t firstAt = text.find(u'@', 1);
  if (firstAt == std::u16string::npos || text.find(u'.', firstAt + 1) == std::u16string::npos) return false;
  const size_t p = text.rfind(u'@');
  if (text.front() == u'.' || text.back() == u'.' || (p + 1 < text.size() && text[p + 1] == u'.')) return false;
  WideString rest = text;
  if (!KillChars(rest, CharSetOf("'+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz"))) return false;
  if (!KillChar(rest, u'.')) return false;
  return rest == u"@";
}

namespace {

plat::RootKey kUser = plat::RootKey::HKEY_CURRENT_USER;

std::u16string TextOf(const std::shared_ptr<INVEdit>& edit) { return edit ? edit->Text() : std::u16string(); }

}  // namespace

void HandleContactForm(const std::shared_ptr<INVForm>& form, TNVAction action, const std::shared_ptr<INVItem>& item,
                       const std::shared_ptr<IQEException>& exception) {
  if (!form) return;
  switch (action) {
    case nvaFormCreate: {
      const WideString name = ReadRegistryString(kUser, kContactRegistryKey, "RememberName");
      const WideString email = ReadRegistryString(kUser, kContactRegistryKey, "RememberEmail");
      if (name.empty() && email.empty()) return;
      if (auto edit = form->EditNamed(u"NameEdit")) edit->PutText(name);
      if (auto edit = form->EditNamed(u"EmailEdit")) edit->PutText(email);
      if (auto box = form->CheckBoxNamed(u"MemCheck")) box->PutChecked(true);
      auto next = form->ContinueButton();
      if (next && next->Enabled()) form->PutActiveControl(next->Name());
      break;
    }
    case nvaItemEvent:
      if (item && item->Name() == u"EmailEdit")
        if (auto edit = std::dynamic_pointer_cast<INVEdit>(item)) edit->PutValid(IsPlausibleMailAddress(edit->Text()));
      break;
    case nvaFormClose: {
      if (form->ModalResult() != nvmOk) return;
      auto nameEdit = form->EditNamed(u"NameEdit");
      auto emailEdit = form->EditNamed(u"EmailEdit");
      if (auto box = form->CheckBoxNamed(u"MemCheck")) {
        if (box->Checked()) {
          WriteRegistryString(kUser, kContactRegistryKey, "RememberName", TextOf(nameEdit));
          WriteRegistryString(kUser, kContactRegistryKey, "RememberEmail", TextOf(emailEdit));
        } else {
          DeleteRegistryValue(kUser, kContactRegistryKey, "RememberName");
          DeleteRegistryValue(kUser, kContactRegistryKey, "RememberEmail");
        }
      }
      if (exception) {
        const std::u16string name = TextOf(nameEdit), email = TextOf(emailEdit);
        if (!name.empty()) exception->Settings().SetMailFrom(name + u" <" + email + u">");
      }
      break;
    }
    default:
      break;
  }
}

// ---- Screenshot form ----------------------------------------------------------------------------

namespace {

// What the screenshot form knows of the edit file between the first click and the form's close.
// A DOS time has a 2-second grain, so a save within the same two seconds as the last read would
// be missed: the change is seen by the full modification time and the size.
struct TScreenshotEditState {
  uint32_t fileTime = 0;
  struct timespec mtime {};
  off_t size = -1;
  pid_t editor = 0;
  // Each call of ScreenshotEditFile makes a new folder: the path is taken once per form.
  std::u16string path;
};

bool FileStamp(const std::u16string& path, struct timespec& mtime, off_t& size) {
  struct stat st {};
  if (::stat(WideToUtf8(path).c_str(), &st) != 0) return false;
  mtime = st.st_mtim;
  size = st.st_size;
  return true;
}

void Stamp(TScreenshotEditState& state, const std::u16string& path) {
  state.fileTime = FileDosTime(path);
  if (!FileStamp(path, state.mtime, state.size)) state.mtime = {}, state.size = -1;
}

bool Changed(const TScreenshotEditState& state, const std::u16string& path) {
  struct timespec mtime {};
  off_t size = -1;
  if (!FileStamp(path, mtime, size)) return state.size != -1;
  return FileDosTime(path) != state.fileTime || mtime.tv_sec != state.mtime.tv_sec ||
         mtime.tv_nsec != state.mtime.tv_nsec || size != state.size;
}

// The Exec line of the desktop's default handler of image/bmp, split into words with the file
// put in for its field code; empty when there is none.
std::vector<std::string> EditorCommand(const std::string& file) {
  std::vector<std::string> words;
  std::string desktop;
  {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return words;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"xdg-mime", "query", "default", "image/bmp", nullptr};
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "xdg-mime", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc == 0) {
      char buffer[512];
      ssize_t n;
      while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) desktop.append(buffer, size_t(n));
      int status;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    ::close(fds[0]);
  }
  while (!desktop.empty() && (desktop.back() == '\n' || desktop.back() == '\r' || desktop.back() == ' '))
    desktop.pop_back();
  if (desktop.empty() || desktop.find('/') != std::string::npos) return words;
  std::vector<std::string> dirs;
  const char* home = std::getenv("XDG_DATA_HOME");
  if (home && *home) dirs.push_back(home);
  else if (const char* h = std::getenv("HOME")) dirs.push_back(std::string(h) + "/.local/share");
  const char* system = std::getenv("XDG_DATA_DIRS");
  std::string list = system && *system ? system : "/usr/local/share:/usr/share";
  for (size_t start = 0; start <= list.size();) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) dirs.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  std::string exec;
  for (const auto& dir : dirs) {
    std::ifstream in(dir + "/applications/" + desktop);
    if (!in) continue;
    std::string line;
    bool inEntry = false;
    while (std::getline(in, line)) {
      if (!line.empty() && line[0] == '[') inEntry = line.rfind("[Desktop Entry]", 0) == 0;
      else if (inEntry && line.rfind("Exec=", 0) == 0) exec = line.substr(5);
    }
    if (!exec.empty()) break;
  }
  // Words, with double quotes and backslash escapes inside them; %f %F %u %U become the file,
  // %% a percent sign, the other field codes nothing.
  bool filePut = false;
  std::string word;
  bool inWord = false, quoted = false;
  auto flush = [&] {
    if (inWord) words.push_back(word);
    word.clear();
    inWord = false;
  };
  for (size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (quoted) {
      if (c == '"') quoted = false;
      else if (c == '\\' && i + 1 < exec.size()) word += exec[++i];
      else word += c;
    } else if (c == '"') {
      quoted = inWord = true;
    } else if (c == ' ' || c == '\t') {
      flush();
    } else if (c == '%' && i + 1 < exec.size()) {
      const char code = exec[++i];
      inWord = true;
      if (code == '%') word += '%';
      else if (code == 'f' || code == 'F' || code == 'u' || code == 'U') word += file, filePut = true;
    } else {
      word += c;
      inWord = true;
    }
  }
  flush();
  for (auto it = words.begin(); it != words.end();) it = it->empty() ? words.erase(it) : it + 1;
  if (!words.empty() && !filePut) words.push_back(file);
  return words;
}

pid_t StartEditor(const std::u16string& path) {
  std::vector<std::string> words = EditorCommand(WideToUtf8(path));
  if (words.empty()) return 0;
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return 0;
  return pid;
}

// The editor ended: reaped here.
bool EditorEnded(pid_t pid) {
  int status;
  pid_t r;
  while ((r = waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  return r != 0;
}

// An editor that outlives the form is still our child: someone must reap it when it ends.
void ReapLater(pid_t pid) {
  std::thread([pid] {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

void Beep(const std::shared_ptr<INVForm>& form) {
  auto f = std::dynamic_pointer_cast<TNVForm>(form);
  if (f && f->Window()) f->Window()->Beep();
}

}  // namespace

uint32_t FileDosTime(const std::u16string& path) {
  struct stat st {};
  if (path.empty() || ::stat(WideToUtf8(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  struct tm t {};
  const time_t secs = st.st_mtim.tv_sec;
  if (!localtime_r(&secs, &t) || t.tm_year < 80) return 0;
  const uint32_t date = uint32_t(((t.tm_year - 80) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday);
  const uint32_t time = uint32_t((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2));
  return (date << 16) | time;
}

std::u16string ScreenshotEditFile() {
  const WideString folder = GetReportTempFolder();
  return folder.empty() ? std::u16string() : folder + u"screenShot.bmp";
}

void HandleScreenshotForm(const std::shared_ptr<INVForm>& form, TNVAction action, const std::shared_ptr<INVItem>& item,
                          const std::shared_ptr<IQEException>& exception) {
  if (!form || !exception) return;
  auto* state = static_cast<TScreenshotEditState*>(form->Data());
  switch (action) {
    case nvaFormCreate:
      if (auto image = form->ImageNamed(u"ScrShotImg")) image->PutBitmap(exception->GetScreenShot());
      if (auto box = form->CheckBoxNamed(u"AttachCheck")) box->PutChecked(exception->GetAppendScreenShot());
      break;
    case nvaItemEvent: {
      if (item) {
        auto image = std::dynamic_pointer_cast<INVImage>(item);
        if (!image || !image->Bitmap()) return;
        if (!state) {
          const std::u16string path = ScreenshotEditFile();
          if (path.empty()) return;
          auto shot = exception->GetScreenShot();
          if (!shot || !shot->SaveBmp(WideToUtf8(path))) return;
          state = new TScreenshotEditState;
          state->path = path;
          Stamp(*state, path);
          form->PutData(state);
        }
        if (state->editor && EditorEnded(state->editor)) state->editor = 0;
        if (!state->editor) {
          state->editor = StartEditor(state->path);
          if (!state->editor) Beep(form);
        }
      } else if (state) {
        const std::u16string& path = state->path;
        auto image = form->ImageNamed(u"ScrShotImg");
        if (!image || !Changed(*state, path)) return;
        if (auto loaded = LoadBitmapFile(WideToUtf8(path))) {
          Stamp(*state, path);
          exception->SetScreenShot(loaded);
          image->PutBitmap(exception->GetScreenShot());
        }
      }
      break;
    }
    case nvaFormClose:
      if (state) {
        form->PutData(nullptr);
        if (state->editor && !EditorEnded(state->editor)) ReapLater(state->editor);
        const std::string path = WideToUtf8(state->path);
        delete state;
        ::unlink(path.c_str());
        ::rmdir(path.substr(0, path.rfind('/')).c_str());
      }
      if (auto box = form->CheckBoxNamed(u"AttachCheck")) exception->SetAppendScreenShot(box->Checked());
      break;
    default:
      break;
  }
}

}  // namespace qix
