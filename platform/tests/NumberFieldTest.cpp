// What the windows accept in a whole-number field: a table of careless entries, and a seeded fuzz run
// against an independent reading of the same rule (std::from_chars on the trimmed text).

#include <gtest/gtest.h>

#include <charconv>
#include <optional>
#include <random>
#include <string>

#include "platform/Format.h"
#include "testsupport/Fuzz.h"

namespace {

using plat::DigitsNumberIn;
using plat::WholeNumberIn;

// The rule written another way: blanks and TABs trimmed, an optional sign, decimal digits only,
// the value within the range.
std::optional<int> Reference(std::string s, int aMin, int aMax) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.erase(0, 1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.erase(0, 1);
  }
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  unsigned long long v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v > 1ull << 40) return std::nullopt;
  const long long signedValue = negative ? -static_cast<long long>(v) : static_cast<long long>(v);
  if (signedValue < aMin || signedValue > aMax) return std::nullopt;
  return static_cast<int>(signedValue);
}

}  // namespace

TEST(WholeNumberIn, CarelessEntries) {
  const struct {
    const char* text;
    std::optional<int> value;
  } cases[] = {
      {"1", 1},        {" 31 ", 31},   {"\t7", 7},      {"+3", 3},      {"0", std::nullopt},
      {"32", std::nullopt}, {"-1", std::nullopt}, {"", std::nullopt}, {"   ", std::nullopt},
      {"abc", std::nullopt}, {"3x", std::nullopt}, {"2.5", std::nullopt}, {"1e1", std::nullopt},
      {"$1F", std::nullopt}, {"0x1F", std::nullopt}, {"99999999999", std::nullopt}, {"+", std::nullopt},
      {"-", std::nullopt}, {"1 2", std::nullopt}, {"\xEF\xBC\x91", std::nullopt},  // a full-width 1
  };
  for (const auto& c : cases) EXPECT_EQ(WholeNumberIn(c.text, 1, 31), c.value) << '"' << c.text << '"';
  EXPECT_EQ(WholeNumberIn("-5", -10, 10), -5);
  EXPECT_EQ(WholeNumberIn("2147483647", 0, INT32_MAX), INT32_MAX);
  EXPECT_EQ(WholeNumberIn("-2147483648", INT32_MIN, 0), INT32_MIN);
  EXPECT_EQ(WholeNumberIn("2147483648", 0, INT32_MAX), std::nullopt);
}

// A field of digits alone (a port, a percentage) takes neither a sign nor blanks.
TEST(DigitsNumberIn, TakesDigitsAlone) {
  const struct {
    const char* text;
    std::optional<int> value;
  } cases[] = {{"80", 80}, {"0", 0}, {"100", 100}, {"101", std::nullopt}, {"+80", std::nullopt},
               {"-0", std::nullopt}, {" 80", std::nullopt}, {"80 ", std::nullopt}, {"", std::nullopt},
               {"0x10", std::nullopt}, {"8e1", std::nullopt}, {"99999999999", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(DigitsNumberIn(c.text, 0, 100), c.value) << '"' << c.text << '"';
  EXPECT_EQ(DigitsNumberIn("2147483647", 0, INT32_MAX), INT32_MAX);
}

TEST(WholeNumberIn, AgreesWithAnIndependentReadingOnMutatedEntries) {
  std::mt19937 rng(qmtest::FuzzSeed(0x80A1u));
  const char* seeds[] = {"1", " 16 ", "255", "-3", "65535", "+4", "2147483647"};
  for (int i = 0; i < 20000; ++i) {
    const std::string text =
        qmtest::Mutate(seeds[static_cast<size_t>(i) % std::size(seeds)], rng, "+- \t0123456789.e$x");
    for (const auto& [lo, hi] : {std::pair{1, 32}, std::pair{0, 255}, std::pair{INT32_MIN, INT32_MAX}})
      ASSERT_EQ(WholeNumberIn(text, lo, hi), Reference(text, lo, hi)) << '"' << text << "\" in " << lo << ".." << hi;
  }
}
