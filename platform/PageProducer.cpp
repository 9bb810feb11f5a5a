#include "platform/PageProducer.h"

#include <array>

#include "platform/CodePage.h"
#include "platform/Files.h"

namespace plat {

namespace {

bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Reads the tag that starts at text[start] ("<#"). On success fills name and params and returns
// the index after its ">"; returns npos when it is no tag or is not closed.
size_t ScanTag(std::string_view text, size_t start, std::string& name, TTagParams& params) {
  size_t i = start + 2;
  size_t nameStart = i;
  while (i < text.size() && !IsBlank(text[i]) && text[i] != '>') ++i;
  if (i == nameStart) return std::string_view::npos;
  name.assign(text.substr(nameStart, i - nameStart));
  for (;;) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    if (i >= text.size()) return std::string_view::npos;
    if (text[i] == '>') return i + 1;
    // One parameter: a run up to a blank or ">", where a double quote opens a part that runs to
    // the next double quote; the quotes themselves are dropped.
    std::string entry;
    while (i < text.size() && !IsBlank(text[i]) && text[i] != '>') {
      if (text[i] == '"') {
        size_t close = text.find('"', i + 1);
        if (close == std::string_view::npos) return std::string_view::npos;
        entry.append(text.substr(i + 1, close - i - 1));
        i = close + 1;
      } else {
        entry += text[i++];
      }
    }
    params.Add(std::move(entry));
  }
}

}  // namespace

int TTagParams::IndexOfName(std::string_view name) const {
  for (size_t i = 0; i < items_.size(); ++i) {
    std::string_view item = items_[i];
    size_t eq = item.find('=');
    if (eq != std::string_view::npos && SameText(item.substr(0, eq), name))
      return static_cast<int>(i);
  }
  return -1;
}

std::string TTagParams::Value(std::string_view name) const {
  int i = IndexOfName(name);
  if (i < 0) return {};
  const std::string& item = items_[static_cast<size_t>(i)];
  return item.substr(item.find('=') + 1);
}

void TTagParams::SetValue(std::string_view name, std::string_view value) {
  std::string entry(name);
  entry += '=';
  entry += value;
  int i = IndexOfName(name);
  if (i < 0) items_.push_back(std::move(entry));
  else items_[static_cast<size_t>(i)] = std::move(entry);
}

TTag TagKindOf(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, TTag>, 6> kPredefined{{
      {"Link", TTag::tgLink},
      {"Image", TTag::tgImage},
      {"Table", TTag::tgTable},
      {"ImageMap", TTag::tgImageMap},
      {"Object", TTag::tgObject},
      {"Embed", TTag::tgEmbed},
  }};
  for (const auto& [text, kind] : kPredefined)
    if (SameText(name, text)) return kind;
  return TTag::tgCustom;
}

std::string ReplaceTags(std::string_view text, const THTMLTagEvent& onTag) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    size_t open = text.find("<#", pos);
    if (open == std::string_view::npos) break;
    std::string name;
    TTagParams params;
    size_t end = ScanTag(text, open, name, params);
    if (end == std::string_view::npos) {
      // Not a tag: keep "<#" and look for the next one after it.
      out.append(text.substr(pos, open + 2 - pos));
      pos = open + 2;
      continue;
    }
    out.append(text.substr(pos, open - pos));
    std::string replacement;
    if (onTag) onTag(TagKindOf(name), name, params, replacement);
    out += replacement;
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

std::string TPageProducer::Content() {
  if (htmlFile_.empty()) {
    std::string text;
    for (const auto& line : htmlDoc_) {
      text += line;
      text += "\r\n";
    }
    return ContentFromString(text);
  }
  auto bytes = ReadFileBytes(htmlFile_);
  if (!bytes) return {};
  std::string_view body = *bytes;
  // Template files are UTF-8 (a byte-order mark is dropped); older files in the ANSI code page
  // are converted so that the page stays valid UTF-8.
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  if (IsValidUtf8(body)) return ContentFromString(body);
  return ContentFromString(AnsiToUtf8(body));
}

std::string TPageProducer::ContentFromString(std::string_view text) {
  return ReplaceTags(text, [this](TTag tag, const std::string& tagString, TTagParams& params,
                                  std::string& replaceText) {
    DoTagEvent(tag, tagString, params, replaceText);
  });
}

void TPageProducer::DoTagEvent(TTag tag, const std::string& tagString, TTagParams& tagParams,
                               std::string& replaceText) {
  if (OnHTMLTag) OnHTMLTag(tag, tagString, tagParams, replaceText);
}

}  // namespace plat
