#include "net/uFolderNames.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

// Changes that can alter what a name resolves to: entries made, removed or renamed, the folder
// itself removed or renamed. Any of them drops every listing, since a listed folder may be reached
// through a link in another listed folder.
constexpr uint32_t kWatchMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Folders listed at once; more drops them all (the program looks in a handful).
constexpr size_t kMaxFolders = 32;
// A listing is read again after this long even without a change seen: the watches cannot see a
// link above the listed folder turn to another place.
constexpr auto kMaxAge = std::chrono::seconds(2);

struct TEntry {
  std::string name;
  bool link = false;  // a symbolic link (or unknown kind): whether it leads anywhere is asked anew
};

std::string FoldAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

struct TListing {
  int watch = -1;
  std::chrono::steady_clock::time_point listed;
  std::vector<TEntry> entries;  // directory order
  std::unordered_map<std::string, size_t> byName;
  // The first entry in directory order of each name with its ASCII letters in lower case: a name
  // that is not there in its own case is found without comparing it with every entry (a web
  // server's folder may hold thousands of data files, looked through at every request).
  std::unordered_map<std::string, size_t> byFolded;
};

}  // namespace

struct TFolderNames::TState {
  // Lookups share the lock (server threads look names up at once); listing and dropping take it
  // alone.
  std::shared_mutex lock;
  // Set by the lookup that read a change, until the listings are dropped: a lookup that read
  // nothing meanwhile does not answer from them.
  std::atomic<bool> stale{false};
  int fd = -1;
  std::unordered_map<std::string, TListing> listings;  // by folder path
  std::unordered_set<int> watches;

  void DropAll() {
    for (int w : watches) inotify_rm_watch(fd, w);
    watches.clear();
    listings.clear();
  }

  // Reads the pending changes (under the lock, shared or not); true when one concerns a watched
  // folder.
  bool Drain() {
    alignas(struct inotify_event) char buffer[4096];
    bool changed = false;
    for (;;) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;  // EAGAIN: nothing pending
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const struct inotify_event*>(buffer + at);
        // Events of watches already dropped (their removal notice among them) change nothing.
        if ((e->mask & IN_Q_OVERFLOW) || watches.count(e->wd)) changed = true;
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
      }
    }
    return changed;
  }

  // Watches and lists the folder; null when it cannot (not a folder, no rights, no watches left).
  TListing* List(const std::string& folder) {
    if (listings.size() >= kMaxFolders) DropAll();
    // The watch comes first: a change during the listing is then seen at the next lookup.
    const int watch = inotify_add_watch(fd, folder.c_str(), kWatchMask);
    if (watch < 0) return nullptr;
    watches.insert(watch);
    DIR* dir = opendir(folder.c_str());
    if (!dir) return nullptr;  // the watch stays until the next drop
    TListing listing;
    listing.watch = watch;
    listing.listed = std::chrono::steady_clock::now();
    while (const dirent* d = readdir(dir)) {
      const std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      listing.byName.emplace(name, listing.entries.size());
      listing.byFolded.emplace(FoldAscii(name), listing.entries.size());
      listing.entries.push_back({std::string(name), d->d_type == DT_LNK || d->d_type == DT_UNKNOWN});
    }
    closedir(dir);
    return &listings.insert_or_assign(folder, std::move(listing)).first->second;
  }
};

TFolderNames& TFolderNames::Instance() {
  // Never freed: a server thread may still look a name up while the program ends.
  static TFolderNames* const names = new TFolderNames;
  return *names;
}

TFolderNames::TFolderNames() : fState(new TState) { fState->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC); }

TFolderNames::~TFolderNames() {
  if (fState->fd >= 0) close(fState->fd);
  delete fState;
}

std::optional<std::filesystem::path> TFolderNames::Find(const std::filesystem::path& aFolder,
                                                        std::string_view aName) {
  TState& s = *fState;
  if (s.fd < 0) return std::nullopt;
  const std::string& folder = aFolder.native();
  auto fresh = [](const TListing& l) { return std::chrono::steady_clock::now() - l.listed < kMaxAge; };
  auto answer = [&](const TListing& listing) -> std::filesystem::path {
    if (auto exact = listing.byName.find(std::string(aName)); exact != listing.byName.end()) {
      const TEntry& e = listing.entries[exact->second];
      std::error_code ec;
      if (!e.link || std::filesystem::exists(aFolder / e.name, ec)) return aFolder / e.name;
    }
    if (auto folded = listing.byFolded.find(FoldAscii(aName)); folded != listing.byFolded.end())
      return aFolder / listing.entries[folded->second].name;
    return {};
  };
  {
    std::shared_lock shared(s.lock);
    if (s.Drain()) s.stale = true;
    if (!s.stale) {
      auto it = s.listings.find(folder);
      if (it != s.listings.end() && fresh(it->second)) return answer(it->second);
    }
  }
  std::unique_lock alone(s.lock);
  if (s.Drain() || s.stale) {
    s.DropAll();
    s.stale = false;
  }
  auto it = s.listings.find(folder);
  const TListing* listing = it != s.listings.end() && fresh(it->second) ? &it->second : s.List(folder);
  if (!listing) return std::nullopt;
  return answer(*listing);
}
