// Report plugins: named texts a report carries as a header field or a section of their own. The
// built-in ones list the hardware (sysfs), the processes (/proc) and the loaded modules.

#include <dirent.h>
#include <link.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

#include "lib/crashreport/qixReport.h"

namespace qix {

namespace {

// Written at start-up and shut-down; read by reports.
std::mutex gPluginLock;
// Never deleted, so the list outlives static objects that may still ask for a plugin at exit.
std::vector<TReportPlugin>& Plugins() {
  static auto* list = new std::vector<TReportPlugin>;
  return *list;
}

// Gives the first line without blanks and control characters at its ends; a file that cannot be
// read gives an empty string. The cast to unsigned char keeps bytes of UTF-8 characters, which may
// be negative as char, from counting as blanks.
std::string ReadLine(const std::string& path) {
  std::ifstream f(path);
  std::string s;
  std::getline(f, s);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 32) s.pop_back();
  size_t b = 0;
  while (b < s.size() && static_cast<unsigned char>(s[b]) <= 32) ++b;
  return s.substr(b);
}

// readdir promises no order, so the names are sorted to make the output repeatable. Names that
// begin with a dot are left out, and a directory that cannot be opened gives an empty list.
std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> out;
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.emplace_back(e->d_name);
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\r\n";
    out += lines[i];
  }
  return out;
}

// The width counts bytes, not characters; longer text stays uncut.
std::string Pad(std::string s, size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

int CompareFoldedUtf8(const std::string& a, const std::string& b) {
  return CompareFolded(Utf8ToWide(a), Utf8ToWide(b));
}

}  // namespace

void AddReportPlugin(std::u16string_view name, std::u16string_view description, TBugReportPluginW proc,
                     bool ownSection) {
  std::lock_guard lock(gPluginLock);
  Plugins().push_back({WideString(name), WideString(description), std::move(proc), ownSection});
}

// Removes the first plugin with exactly this name; a second one of the same name stays.
void RemoveReportPlugin(std::u16string_view name) {
  std::lock_guard lock(gPluginLock);
  auto& list = Plugins();
  auto it = std::find_if(list.begin(), list.end(), [&](const TReportPlugin& p) { return p.name == name; });
  if (it != list.end()) list.erase(it);
}

// Hands out a copy made under the lock, so the caller can run the plugin's function without
// holding the lock. On false, plugin is left untouched.
bool FindReportPlugin(std::u16string_view name, TReportPlugin& plugin) {
  std::lock_guard lock(gPluginLock);
  for (const auto& p : Plugins())
    if (EqualText(p.name, name)) {
      plugin = p;
      return true;
    }
  return false;
}

void RegisterBuiltInPlugins() {
  static std::once_flag once;
  std::call_once(once, [] {
    AddReportPlugin(u"hardware", u"list of installed hardware", HardwarePluginText, true);
    AddReportPlugin(u"processes", u"list of running processes", ProcessesPluginText, true);
    AddReportPlugin(u"modules", u"list of loaded modules", ModulesPluginText, true);
  });
}

// ---- hardware ----------------------------------------------------------------------------------

namespace {

struct THardwareClass {
  std::string name;
  std::vector<std::pair<std::string, std::string>> devices;  // (name, driver version)
};

// Keeps classes and devices sorted by folded name while inserting. With devices a and c present, b
// goes in front of c, the first entry not below it. Equal devices are all kept, so two identical
// cards give two lines.
void AddHardwareItem(std::vector<THardwareClass>& classes, const std::string& cls, const std::string& device,
                     const std::string& driverVersion) {
  auto it = std::find_if(classes.begin(), classes.end(),
                         [&](const THardwareClass& c) { return CompareFoldedUtf8(c.name, cls) >= 0; });
  // The insert may move the vector's elements, so the iterator it returns replaces the old one.
  if (it == classes.end() || it->name != cls) it = classes.insert(it, THardwareClass{cls, {}});
  auto& devs = it->devices;
  auto d = std::find_if(devs.begin(), devs.end(),
                        [&](const auto& e) { return CompareFoldedUtf8(e.first, device) >= 0; });
  devs.insert(d, {device, driverVersion});
}

// The device's name: its product, model or name attribute (or its parent device's).
std::string DeviceName(const std::string& dir) {
  // The first attribute with text wins, which puts the device's own entries before those of its
  // parent.
  for (const char* attr : {"product", "model", "name", "device/product", "device/model", "device/name"}) {
    std::string v = ReadLine(dir + "/" + attr);
    if (!v.empty()) return v;
  }
  return {};
}

std::string DriverVersion(const std::string& dir) {
  char buf[4096];
  // The link leads to the driver's module directory, and the last part of its target is the
  // module's name: a target ending in /module/e1000e gives e1000e. A device without such a link,
  // or a module without a version file, gives an empty version.
  ssize_t n = readlink((dir + "/device/driver/module").c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string module(buf, size_t(n));
  module = module.substr(module.rfind('/') + 1);
  return ReadLine("/sys/module/" + module + "/version");
}

}  // namespace

std::string HardwarePluginTextOf(const std::string& sysClassRoot) {
  std::vector<THardwareClass> classes;
  for (const std::string& cls : ListDir(sysClassRoot)) {
    for (const std::string& dev : ListDir(sysClassRoot + "/" + cls)) {
      std::string dir = sysClassRoot + "/" + cls + "/" + dev;
      char buf[4096];
      // Entries of a class directory are links into the device tree. A target such as
      // ../../devices/virtual/net/lo marks a virtual device. readlink writes no terminating zero,
      // so the string is built from the returned length.
      ssize_t n = readlink(dir.c_str(), buf, sizeof buf - 1);
      // Virtual devices are no hardware.
      if (n > 0 && std::string(buf, size_t(n)).find("/devices/virtual/") != std::string::npos) continue;
      std::string name = DeviceName(dir);
      if (name.empty()) continue;
      AddHardwareItem(classes, cls, name, DriverVersion(dir));
    }
  }
  std::vector<std::string> lines;
  for (const auto& c : classes) {
    // A class is created with its first named device, so no class line stands without a device
    // below it.
    lines.push_back("+ " + c.name);
    for (const auto& [dev, version] : c.devices)
      lines.push_back("  - " + dev + (version.empty() ? "" : " (driver " + version + ")"));
  }
  return Join(lines);
}

std::string HardwarePluginText() { return HardwarePluginTextOf("/sys/class"); }

// ---- processes ---------------------------------------------------------------------------------

std::string PriorityClassText(int nice, int policy) {
  // The scheduling policy goes before the nice value. For other policies, 15 and more is idle, 1
  // to 14 below normal, 0 normal, -10 to -1 above normal, and anything lower high.
  if (policy == SCHED_FIFO || policy == SCHED_RR) return "realtime";
  if (policy == SCHED_IDLE) return "idle";
  if (nice >= 15) return "idle";
  if (nice > 0) return "below normal";
  if (nice == 0) return "normal";
  if (nice >= -10) return "above normal";
  return "high";
}

// Collects the processes first and formats them afterwards, because the column widths depend on
// the longest entry. The fixed columns are also what FindBoundaries in the report view looks for
// when it splits this text.
std::string ProcessesPluginText() {
  struct TProc {
    long pid;
    std::string name, folder, priority;
  };
  std::vector<TProc> procs;
  std::vector<long> pids;
  // At most nine digits pass, which keeps std::stol within its range.
  for (const std::string& entry : ListDir("/proc"))
    if (!entry.empty() && entry.size() < 10 && entry.find_first_not_of("0123456789") == std::string::npos)
      pids.push_back(std::stol(entry));
  // ListDir sorts as text, where 10 comes before 9; this puts the ids in numeric order.
  std::sort(pids.begin(), pids.end());
  for (long pid : pids) {
    std::string entry = std::to_string(pid);
    std::string base = "/proc/" + entry;
    TProc p{pid, {}, {}, {}};
    char buf[4096];
    ssize_t n = readlink((base + "/exe").c_str(), buf, sizeof buf - 1);
    std::string path = n > 0 ? std::string(buf, size_t(n)) : std::string();
    if (!path.empty()) {
      size_t slash = path.rfind('/');
      p.name = path.substr(slash + 1);
      p.folder = path.substr(0, slash);
    } else {
      // A kernel thread or a process of another user: its name only.
      p.name = ReadLine(base + "/comm");
      if (p.name.empty()) continue;  // the process ended meanwhile
    }
    // Fields 19 (nice) and 41 (policy) of stat, after the parenthesised command.
    std::string stat = ReadLine(base + "/stat");
    // The command may itself contain blanks and parentheses, so counting starts after the last
    // closing one.
    size_t close = stat.rfind(')');
    if (close != std::string::npos) {
      std::istringstream in(stat.substr(close + 2));
      std::vector<std::string> f;
      std::string w;
      while (in >> w) f.push_back(w);
      // f[0] is field 3 (state).
      if (f.size() > 38) p.priority = PriorityClassText(std::atoi(f[16].c_str()), std::atoi(f[38].c_str()));
    }
    procs.push_back(std::move(p));
  }
  size_t idw = 1, namew = 0, prw = 0;
  for (const auto& p : procs) {
    idw = std::max(idw, LowerText(CardToHexW(uint32_t(p.pid))).size());
    namew = std::max(namew, p.name.size());
    prw = std::max(prw, p.priority.size());
  }
  std::vector<std::string> lines;
  for (const auto& p : procs) {
    std::string id = WideToUtf8(LowerText(CardToHexW(uint32_t(p.pid))));
    // Ids are filled with zeros up to the widest one: next to 1a2b, the id 1 becomes 0001. The
    // subtraction cannot wrap, since idw is the maximum over the same ids.
    id.insert(0, idw - id.size(), '0');
    std::string line = id + " " + Pad(p.name, namew + 1) + Pad(p.priority, prw + 1) + p.folder;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(line);
  }
  return Join(lines);
}

// ---- modules -----------------------------------------------------------------------------------

std::string ModulesPluginText() {
  struct TMod {
    uintptr_t base;
    std::string name, version, folder;
  };
  std::vector<TMod> mods;
  // The callback runs once per loaded object and returns 0 each time, because another value would
  // end the walk.
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* list = static_cast<std::vector<TMod>*>(data);
        // The base is the lowest loaded segment. For a program linked at a fixed address dlpi_addr
        // is 0 and the segment's own address counts, for example 0x400000.
        uintptr_t lo = UINTPTR_MAX;
        for (int i = 0; i < info->dlpi_phnum; ++i)
          if (info->dlpi_phdr[i].p_type == PT_LOAD)
            lo = std::min<uintptr_t>(lo, info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
        std::string path = info->dlpi_name ? info->dlpi_name : "";
        if (path.empty()) {
          char buf[4096];
          ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
          // The program itself is reported without a name. It is recognised by a load offset of 0
          // or by being the first entry, and its path then comes from /proc/self/exe.
          if (n > 0 && info->dlpi_addr == 0) path.assign(buf, size_t(n));
          else if (n > 0 && list->empty()) path.assign(buf, size_t(n));
        }
        // Objects without an absolute path, such as the kernel's vdso, have no file to show and
        // are left out.
        if (path.empty() || path[0] != '/' || lo == UINTPTR_MAX) return 0;
        size_t slash = path.rfind('/');
        list->push_back({lo, path.substr(slash + 1), WideToUtf8(FileVersionText(Utf8ToWide(path))),
                         path.substr(0, slash)});
        return 0;
      },
      &mods);
  std::sort(mods.begin(), mods.end(), [](const TMod& a, const TMod& b) { return a.base < b.base; });
  size_t namew = 0, verw = 0;
  for (const auto& m : mods) {
    namew = std::max(namew, m.name.size());
    verw = std::max(verw, m.version.size());
  }
  std::vector<std::string> lines;
  for (const auto& m : mods) {
    std::string addr = WideToUtf8(LowerText(CardToHexW(uint64_t(m.base))));
    // Addresses get at least 16 digits, so they line up; the test keeps the subtraction from
    // wrapping.
    addr.insert(0, addr.size() < 16 ? 16 - addr.size() : 0, '0');
    lines.push_back(addr + " " + Pad(m.name, namew + 1) + Pad(m.version, verw + 1) + m.folder);
  }
  return Join(lines);
}

}  // namespace qix
