#pragma once
// The tag-replacing page producer under the web server's status pages: a template is HTML text in
// which "<#Name param=value param=\"quoted value\" ...>" stands for a value; the producer scans the
// template and asks its tag event for each tag's replacement. Tags of the predefined names (Link,
// Image, Table, ImageMap, Object, Embed; any letter case) are reported with their own kind, every
// other name as tgCustom. Replacements are not scanned again.
// Scanning rules: a tag needs a name right after "<#" (up to a blank, a control character or ">");
// parameters are separated by blanks; a value in double quotes keeps blanks and ">" and loses its
// quotes; a tag that is not closed by ">" before the end of the text (also inside an open quote)
// stays as it is, text and all.
// Threads: a producer belongs to the thread that uses it; nothing is shared. No locks.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

enum class TTag { tgCustom, tgLink, tgImage, tgTable, tgImageMap, tgObject, tgEmbed };

// The parameters of one tag, in their order, as "name=value" entries (a bare word stays alone).
// Names are looked up without regard to case, as a string list's Values are.
class TTagParams {
 public:
  const std::vector<std::string>& Strings() const { return items_; }
  size_t Count() const { return items_.size(); }
  void Add(std::string entry) { items_.push_back(std::move(entry)); }
  // The value of the first entry named `name`; empty when there is none.
  std::string Value(std::string_view name) const;
  bool Has(std::string_view name) const { return IndexOfName(name) >= 0; }
  // Replaces the value of the first entry named `name`, or appends "name=value".
  void SetValue(std::string_view name, std::string_view value);
  int IndexOfName(std::string_view name) const;

 private:
  std::vector<std::string> items_;
};

// Tag event: the kind, the tag's name as written, its parameters (the handler may change them) and
// the replacement text to fill (empty on entry).
using THTMLTagEvent =
    std::function<void(TTag tag, const std::string& tagString, TTagParams& tagParams,
                       std::string& replaceText)>;

// The kind of a tag name.
TTag TagKindOf(std::string_view name);

// Scans `text` and returns it with every tag replaced by what `onTag` gives (nothing without
// a handler).
std::string ReplaceTags(std::string_view text, const THTMLTagEvent& onTag);

class TPageProducer {
 public:
  virtual ~TPageProducer() = default;

  // The template's lines; Content joins them with CR LF after each line.
  std::vector<std::string>& HTMLDoc() { return htmlDoc_; }
  const std::vector<std::string>& HTMLDoc() const { return htmlDoc_; }
  // A template file, read again at every Content; when set it takes the place of HTMLDoc.
  const std::string& HTMLFile() const { return htmlFile_; }
  void SetHTMLFile(std::string file) { htmlFile_ = std::move(file); }

  THTMLTagEvent OnHTMLTag;

  // The template with its tags replaced. A template file that cannot be read gives an empty page.
  std::string Content();
  // `text` as a template, tags replaced.
  std::string ContentFromString(std::string_view text);

 protected:
  // Fills the replacement of one tag; calls OnHTMLTag when set.
  virtual void DoTagEvent(TTag tag, const std::string& tagString, TTagParams& tagParams,
                          std::string& replaceText);

 private:
  std::vector<std::string> htmlDoc_;
  std::string htmlFile_;
};

}  // namespace plat
