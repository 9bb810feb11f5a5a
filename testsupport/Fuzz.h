#pragma once
// Seeded random edits for the round-trip fuzz tests of file readers: a fixed sequence by default,
// another one when QM_FUZZ_SEED is set (for longer runs by hand), so a failure can be replayed.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "testsupport/TestSupport.h"

namespace qmtest {

// Round-trip fuzz tests write many small files, each flushed to disk by the atomic rewrite; while
// this object lives, temporary folders are made in memory (/dev/shm) where the machine has it.
class FuzzTempFolders {
 public:
  FuzzTempFolders() : env_("TMPDIR", Choose()) {}

 private:
  static std::optional<std::string> Choose() {
    if (access("/dev/shm", W_OK | X_OK) == 0) return std::string("/dev/shm");
    const char* old = std::getenv("TMPDIR");
    return old ? std::optional<std::string>(old) : std::nullopt;
  }
  ScopedEnv env_;
};

inline uint32_t FuzzSeed(uint32_t base) {
  const char* s = std::getenv("QM_FUZZ_SEED");
  return s ? base ^ static_cast<uint32_t>(std::strtoul(s, nullptr, 10)) : base;
}

// One to four random edits: a flipped bit, a replaced, inserted or removed byte, a cut, a repeated
// piece, or one of `specials` (the characters that matter to the format) put in.
inline std::string Mutate(const std::string& in, std::mt19937& rng, std::string_view specials = {}) {
  std::string s = in;
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    const size_t at = s.empty() ? 0 : rng() % s.size();
    switch (rng() % 8) {
      case 0:
        if (!s.empty()) s[at] = static_cast<char>(s[at] ^ (1 << (rng() % 8)));
        break;
      case 1:
        if (!s.empty()) s[at] = static_cast<char>(rng());
        break;
      case 2: s.resize(at + (s.size() - at) / 2); break;
      case 3: s.insert(at, 1, static_cast<char>(rng())); break;
      case 4:
        if (!s.empty()) s.erase(at, 1 + rng() % 4);
        break;
      case 5:
        if (!s.empty()) s.insert(at, s.substr(at, 1 + rng() % 8));
        break;
      default:
        if (!specials.empty()) s.insert(at, 1, specials[rng() % specials.size()]);
        break;
    }
  }
  return s;
}

// A random text of up to `maxLength` characters drawn from `alphabet`.
inline std::string RandomText(std::mt19937& rng, std::string_view alphabet, size_t maxLength) {
  std::string s(rng() % (maxLength + 1), ' ');
  for (char& c : s) c = alphabet[rng() % alphabet.size()];
  return s;
}

}  // namespace qmtest
