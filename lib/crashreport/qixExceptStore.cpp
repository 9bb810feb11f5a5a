// The settings store: reading a module's settings resource into its property table, and the
// process-wide list of those tables.

#include <cstring>
#include <memory>
#include <new>

#include "lib/crashreport/qixCrypt.h"
#include "lib/crashreport/qixExcept.h"
#include "lib/crashreport/qixWindowSide.h"

namespace qix {
namespace {

// Turns a module's binary settings resource into a table of named, typed properties and shares one
// such table per module across the process. Acquiring a module's settings takes a reference on the
// process-wide buffer, then either finds the module's block or parses the resource into a new one
// and decodes its stored passwords in place. Releasing undoes this in reverse, so acquires and
// releases must pair up. The buffer's count has its own mutex, while the blocks are handled under
// SettingsLock().
constexpr int kInitialCap = 147, kCapStep = 20;
constexpr char kHeader[] = "TPF0\x0ATQixExcept\x09qixExcept";
// 4 signature bytes, then two length-prefixed names: 4 + (1 + 10) + (1 + 9) = 25. The literal's
// closing NUL is not counted.
constexpr size_t kHeaderLen = 25;

void ShowInternalError(const WideString& text) {
  WindowSide().MessageBox(text, u"qixExcept", plat::TMsgDlgType::mtError, plat::mbOK);
}

// A cursor over the resource that never reads past its end.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool Take(size_t n, std::string_view& out) {
    // Compares with what is left instead of computing pos_ + n, which could wrap for a huge n.
    // pos_ never exceeds the size, so the subtraction cannot underflow.
    if (data_.size() - pos_ < n) return false;
    out = data_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  // Reads a little-endian signed integer; n must be 1 to 8, as 0 would shift by 64 bits below.
  bool Int(size_t n, int64_t& out) {
    std::string_view b;
    if (!Take(n, b)) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint64_t(uint8_t(b[i])) << (8 * i);
    // Sign-extend from n bytes.
    const unsigned shift = unsigned(64 - 8 * n);
    // One byte 0xFE gives v = 254 and shift = 56; shifting up and arithmetically back down yields
    // -2.
    out = int64_t(v << shift) >> shift;
    return true;
  }
  bool AtEnd() const { return pos_ >= data_.size(); }
  // Valid only while AtEnd() is false.
  uint8_t Peek() const { return uint8_t(data_[pos_]); }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// Reads the value of one entry into `prop`; false when the resource ends inside it.
bool ReadValue(Reader& r, uint8_t type, TQEProperty& prop) {
  int64_t n = 0;
  std::string_view bytes;
  switch (type) {
    case 2:
    case 3:
    case 4:
      if (!r.Int(type == 2 ? 1 : type == 3 ? 2 : 4, n)) return false;
      prop.typ = ptInteger;
      prop.vInt = int32_t(n);
      return true;
    case 8:
    case 9:
      prop.typ = ptBoolean;
      // Booleans carry no value bytes; the type code itself is the value.
      prop.vBool = type == 9;
      return true;
    case 6:
    case 7:
    case 12:
    case 20: {
      const bool shortLength = type == 6 || type == 7;
      if (!r.Int(shortLength ? 1 : 4, n)) return false;
      // Int() sign-extends, so a length byte of 0xC8 arrives as -56; the mask restores 200.
      if (shortLength) n &= 0xFF;
      if (n < 0 || !r.Take(size_t(n), bytes)) return false;
      prop.typ = ptString;
      prop.vStr = (type == 6 || type == 12) ? AnsiToWide(bytes) : Utf8ToWide(bytes);
      return true;
    }
    case 18: {
      // n counts 16-bit units, hence the doubled byte count. Take() succeeds before the resize, so
      // a false length cannot cause an allocation larger than the resource justifies.
      if (!r.Int(4, n) || n < 0 || n > (int64_t(1) << 30) || !r.Take(size_t(n) * 2, bytes)) return false;
      prop.typ = ptString;
      prop.vStr.resize(size_t(n));
      for (size_t i = 0; i < size_t(n); ++i)
        prop.vStr[i] = char16_t(uint8_t(bytes[2 * i]) | (uint8_t(bytes[2 * i + 1]) << 8));
      return true;
    }
    default:
      return false;
  }
}

// Must list the same codes as the switch in ReadValue(); the parser uses it to tell an unknown
// type, which is reported, from a truncated value, which ends parsing silently.
bool KnownType(uint8_t type) {
  switch (type) {
    case 2: case 3: case 4: case 6: case 7: case 8: case 9: case 12: case 18: case 20:
      return true;
    default:
      return false;
  }
}

// The process-wide record: its reference count under its own mutex; the blocks under
// SettingsLock().
struct TQESettingsBuffer {
  int32_t refCount = 0;
  // Held by pointer so that blocks handed out to callers keep their address when the vector grows
  // or loses another entry.
  std::vector<std::unique_ptr<TQESettingsModule>> modules;
};
std::mutex g_bufferMutex;
TQESettingsBuffer* g_buffer = nullptr;

TModuleHandle Normalised(TModuleHandle module) { return module ? module : ProgramModule(); }

}  // namespace

// Recursive, so a thread already holding it can still call the acquire, release and refill
// functions, which lock it again.
std::recursive_mutex& SettingsLock() {
  static std::recursive_mutex lock;
  return lock;
}

std::string FindSettingsResource(TModuleHandle module) {
  return ResourceToString(Normalised(module), "RCDATA", "TQIXEXCEPT");
}

// Appends without looking for duplicates and returns the new index. Capacity goes from 147 to 167
// and so on; growth moves the entries, so references into props do not survive it.
int AddSettingProp(TQESettingsModule& block, TQEProperty prop) {
  if (block.propCap == 0) block.propCap = kInitialCap;
  if (int32_t(block.props.size()) == block.propCap) block.propCap += kCapStep;
  block.props.reserve(size_t(block.propCap));
  block.props.push_back(std::move(prop));
  return int(block.props.size()) - 1;
}

// Exact, case-sensitive match; with duplicate names the first entry wins.
int FindSettingIndex(const TQESettingsModule& block, std::string_view name) {
  for (size_t i = 0; i < block.props.size(); ++i)
    if (block.props[i].name == name) return int(i);
  return -1;
}

// False means only that the header did not match, and the block is then left empty. A truncated or
// unknown entry ends the loop but still returns true, keeping the entries read before it.
bool ParseSettingsResource(std::string_view resource, TQESettingsModule& block) {
  block.props.clear();
  block.propCap = 0;
  if (resource.size() < kHeaderLen || std::memcmp(resource.data(), kHeader, kHeaderLen) != 0) return false;
  block.propCap = kInitialCap;
  block.props.reserve(kInitialCap);
  Reader r(resource.substr(kHeaderLen));
  // A zero where a name length is expected ends the list. For example, 03 'A' 'b' 'c' 02 05 00
  // yields one integer entry "Abc" = 5, then stops.
  while (!r.AtEnd() && r.Peek() != 0) {
    std::string_view nameLen, name, type;
    if (!r.Take(1, nameLen) || !r.Take(uint8_t(nameLen[0]), name) || !r.Take(1, type)) break;
    if (!KnownType(uint8_t(type[0]))) {
      ShowInternalError(u"Internal error: Invalid settings resource (" + FormatCardHexW(uint8_t(type[0])) + u").");
      break;
    }
    TQEProperty prop;
    prop.name = std::string(name);
    if (!ReadValue(r, uint8_t(type[0]), prop)) break;
    AddSettingProp(block, std::move(prop));
  }
  return true;
}

bool AcquireSettingsBuffer() {
  std::lock_guard lock(g_bufferMutex);
  if (!g_buffer) {
    g_buffer = new (std::nothrow) TQESettingsBuffer;
    if (!g_buffer) {
      ShowInternalError(u"internal error (opening settings buffer)");
      return false;
    }
  }
  ++g_buffer->refCount;
  return true;
}

void ReleaseSettingsBuffer() {
  std::lock_guard lock(g_bufferMutex);
  if (!g_buffer) return;
  // The last release also destroys any blocks still in the list.
  if (g_buffer->refCount <= 1) {
    delete g_buffer;
    g_buffer = nullptr;
  } else {
    --g_buffer->refCount;
  }
}

int SettingsBufferReferences() {
  std::lock_guard lock(g_bufferMutex);
  return g_buffer ? g_buffer->refCount : 0;
}

// Returns null, with no reference held, if the module has no resource or the buffer cannot be
// created. Otherwise the caller owns one block reference and one buffer reference, both given back
// by ReleaseModuleSettings().
TQESettingsModule* AcquireModuleSettings(TModuleHandle module) {
  module = Normalised(module);
  if (FindSettingsResource(module).empty() || !AcquireSettingsBuffer()) return nullptr;
  // The buffer exists while we hold our reference, so it may be used outside its mutex.
  std::lock_guard lock(SettingsLock());
  for (auto& m : g_buffer->modules)
    if (m->module == module) {
      // An existing block is shared as it stands, including values changed since it was filled;
      // the resource is not parsed again.
      ++m->refCount;
      return m.get();
    }
  auto block = std::make_unique<TQESettingsModule>();
  block->module = module;
  FillModuleSettings(module, *block);
  block->refCount = 1;
  g_buffer->modules.push_back(std::move(block));
  return g_buffer->modules.back().get();
}

void ReleaseModuleSettings(TQESettingsModule* block) {
  if (!block) return;
  {
    std::lock_guard lock(SettingsLock());
    if (block->refCount <= 1) {
      std::erase_if(g_buffer->modules, [&](const auto& m) { return m.get() == block; });
    } else {
      --block->refCount;
    }
  }
  // Must come last: dropping the final reference deletes g_buffer, which the code above still
  // uses.
  ReleaseSettingsBuffer();
}

// Parses again in place: the block's address and reference count stay, but values written since
// the last fill are lost.
void RefillModuleSettings(TModuleHandle module, TQESettingsModule* block) {
  if (!block) return;
  std::lock_guard lock(SettingsLock());
  FillModuleSettings(Normalised(module), *block);
}

void FillModuleSettings(TModuleHandle module, TQESettingsModule& block) {
  ParseSettingsResource(FindSettingsResource(module), block);
  // Each row names the password, the server and the account, the last two serving as keys. The
  // third row shares HttpServer with the second.
  static const char* const kPasswords[][3] = {{"SmtpPassword", "SmtpServer", "SmtpAccount"},
                                              {"HttpPassword", "HttpServer", "HttpAccount"},
                                              {"BugTrPassword", "HttpServer", "BugTrAccount"}};
  for (const auto& p : kPasswords) {
    const WideString stored = ReadSettingStr(block, p[0]);
    if (stored.empty()) continue;
    // Overwrites the encoded text, so this may run only once per parse; a second pass would try to
    // decode plain text.
    WriteSettingStr(block, p[0],
                    DecodeStoredPassword(WideToAnsi(stored), ReadSettingStr(block, p[2]),
                                         WideToAnsi(ReadSettingStr(block, p[1]))));
  }
}

// A missing entry and an empty one look the same to the caller.
WideString ReadSettingStr(const TQESettingsModule& block, std::string_view name) {
  int i = FindSettingIndex(block, name);
  return i < 0 ? WideString() : block.props[size_t(i)].vStr;
}

// Changes existing entries only; an unknown name is ignored, not added.
void WriteSettingStr(TQESettingsModule& block, std::string_view name, std::u16string_view value) {
  int i = FindSettingIndex(block, name);
  if (i >= 0) block.props[size_t(i)].vStr = WideString(value);
}

// Undoes Base64, then the layer keyed by the server, then the one keyed by the account. The order
// matters, since each step works on the previous one's output.
WideString DecodeStoredPassword(std::string_view stored, std::u16string_view account, std::string_view server) {
  std::string bytes = Base64DecodeStr(stored);
  BlowfishDecryptPadded(bytes, server, kPasswordCounter1);
  BlowfishDecryptPadded(bytes, WideToUtf8(account), kPasswordCounter2);
  return Utf8ToWide(bytes);
}

}  // namespace qix
