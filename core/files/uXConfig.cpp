#include "core/files/uXConfig.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <sstream>

#include "core/base/Log.h"
#include "core/base/QMConfig.h"
#include "core/files/ConfigFiles.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Format.h"

namespace {

constexpr std::string_view kFileName = "batconfig.xcfg";
constexpr std::string_view kRootName = "system";
constexpr uint16_t kUTF8 = 65001;
// The parser's code for elements still open at the end of the text.
constexpr int kUnclosedElements = 41;

std::recursive_mutex& FileLock() {
  static std::recursive_mutex lock;
  return lock;
}

// How one load of the bytes ended.
struct TLoadOutcome {
  bool parsed = false;
  bool raised = false;  // the reader failed (not a parse error)
  int code = 0;
  std::string reason, token;
  bool operator==(const TLoadOutcome&) const = default;
};

TLoadOutcome LoadBytes(const xmldom::IXMLDocumentPtr& aDoc, std::string_view aBytes) {
  TLoadOutcome r;
  std::istringstream in{std::string(aBytes)};
  try {
    r.parsed = aDoc->LoadFromStream(in, kUTF8);
  } catch (const std::exception& e) {
    // The reader's own failures (not parse errors) leave the load unfinished.
    r.raised = true;
    r.reason = e.what();
    return r;
  }
  if (!r.parsed) {
    const auto error = aDoc->ParseError();
    r.code = error->ErrorCode();
    r.reason = error->Reason();
    r.token = error->SrcText();
  }
  return r;
}

// The parser does not count lines, so the line of a parse error is found by parsing the lines
// before it: the first k lines fail the same way once they reach the fault, and end cleanly or
// fail otherwise (cut off) before it. Elements left open are noticed at the end of the text.
int ErrorLine(std::string_view aBytes, const TLoadOutcome& aFailure) {
  std::vector<size_t> ends;  // the end of every line, after its LF
  for (size_t at = aBytes.find('\n'); at != std::string_view::npos; at = aBytes.find('\n', at + 1))
    ends.push_back(at + 1);
  if (ends.empty() || ends.back() < aBytes.size()) ends.push_back(aBytes.size());
  const int lines = static_cast<int>(ends.size());
  if (aFailure.code == kUnclosedElements) return lines;
  int lo = 1, hi = lines;
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    const auto doc = xmldom::CreateEmptyXmlDocument();
    if (LoadBytes(doc, aBytes.substr(0, ends[static_cast<size_t>(mid - 1)])) == aFailure) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

// The elements of the file: each with the attributes it takes and the elements it holds (the
// single ones at most once in their place; batteries and strings may repeat).
struct TElementKind {
  std::string_view name;
  std::vector<std::string_view> attributes;
  std::vector<std::string_view> children;
  bool single;
};

const std::vector<TElementKind>& ElementKinds() {
  static const std::vector<TElementKind> kinds{
      {"system", {}, {"battery"}, true},
      {"battery", {"number"}, {"string"}, false},
      {"string", {"number", "rechargeLimit"}, {"stringVoltage", "rippleVoltage", "thermal"}, false},
      {"stringVoltage", {"lowLimit", "highLimit"}, {}, true},
      {"rippleVoltage", {"highLimit"}, {}, true},
      {"thermal", {"enabled"}, {"limits"}, true},
      {"limits", {"voltage", "temperature"}, {}, true},
  };
  return kinds;
}

const TElementKind* KindNamed(std::string_view aName) {
  for (const TElementKind& k : ElementKinds())
    if (plat::SameNameNoCase(k.name, aName)) return &k;
  return nullptr;
}

// The names an element takes, as the notes list them ("number, rechargeLimit, stringVoltage").
std::string Listed(const TElementKind& aKind) {
  std::string text;
  for (const auto* names : {&aKind.attributes, &aKind.children})
    for (std::string_view name : *names) text += (text.empty() ? "" : ", ") + std::string(name);
  return text;
}

// A battery's or string's number as the notes name it: as written, quoted when it is no number.
std::string NumberNamed(const xmldom::IXMLNodePtr& aElement) {
  const std::string text(TrimSetting(TXConfig::AttributeNamed(aElement, "number")));
  int32_t n;
  return !text.empty() && plat::TryStrToInt(text, n) ? plat::IntToStr(n) : "\"" + text + "\"";
}

// Where a name stands: its path inside its string, of the battery and string it belongs to.
struct TPlace {
  xmldom::IXMLNodePtr battery, string;
  std::string path;  // "thermal." inside thermal, "" in a battery or a string, "system." in the document element
  TOperatorText Of(const std::string& aName) const {
    if (string) return Said("strXcfgOfString", {AsIs(path + aName), AsIs(NumberNamed(battery)), AsIs(NumberNamed(string))});
    if (battery) return Said("strXcfgOfBattery", {AsIs(path + aName), AsIs(NumberNamed(battery))});
    return AsIs(path + aName);
  }
};

// The notes of one element of kind aKind and what it holds.
void CheckNames(const xmldom::IXMLNodePtr& aElement, const TElementKind& aKind, const TPlace& aPlace,
                const std::string& aSelf, std::vector<TXConfig::TNote>& aNotes) {
  const TOperatorText kind = AsIs(std::string(aKind.name)), takes = AsIs(Listed(aKind));
  const auto unknown = [&](const std::string& aName) {
    aNotes.push_back({Said("strXcfgUnknownName", {aPlace.Of(aName), kind, takes}), false, aPlace.battery, aPlace.string});
  };
  const auto twice = [&](const std::string& aKnown, const std::string& aFirst, const std::string& aSecond) {
    aNotes.push_back({Said("strXcfgNamedTwice", {aPlace.Of(aKnown), AsIs(aFirst), AsIs(aSecond)}), true, aPlace.battery,
                      aPlace.string});
  };
  // Attributes: known, and each once.
  std::vector<std::string> seen;
  if (const xmldom::IXMLAttrListPtr attributes = aElement->Attributes()) {
    for (int i = 0; i < attributes->Length(); ++i) {
      const std::string name = attributes->Item(i)->NodeName();
      const auto known = std::find_if(aKind.attributes.begin(), aKind.attributes.end(),
                                      [&](std::string_view k) { return plat::SameNameNoCase(k, name); });
      if (known == aKind.attributes.end()) {
        unknown(name);
        continue;
      }
      const auto again =
          std::find_if(seen.begin(), seen.end(), [&](const std::string& n) { return plat::SameNameNoCase(n, name); });
      if (again != seen.end()) twice(std::string(*known), *again, name);
      seen.push_back(name);
    }
  }
  // What it holds: known elements, the single ones once; text is said.
  seen.clear();
  const xmldom::IXMLNodeListPtr children = aElement->ChildNodes();
  for (const xmldom::IXMLNodePtr& child : *children) {
    const xmldom::TNodeType type = child->NodeType();
    if (type == xmldom::TNodeType::TEXT || type == xmldom::TNodeType::CDATA_SECTION) {
      const std::string text = child->NodeValue();
      if (!TrimSetting(text).empty()) {
        // The element named by its own path ("thermal.limits of battery 1 string 2").
        TPlace self = aPlace;
        std::string own = aSelf;
        if (!self.path.empty()) {
          own = self.path.substr(0, self.path.size() - 1);
          self.path.clear();
        }
        aNotes.push_back({Said("strXcfgText", {self.Of(own), AsIs(std::string(TrimSetting(text))), kind, takes}), false,
                          aPlace.battery, aPlace.string});
      }
      continue;
    }
    if (type != xmldom::TNodeType::ELEMENT) continue;  // comments and processing instructions say nothing
    const std::string name = child->NodeName();
    const auto known = std::find_if(aKind.children.begin(), aKind.children.end(),
                                    [&](std::string_view k) { return plat::SameNameNoCase(k, name); });
    if (known == aKind.children.end()) {
      unknown(name);
      continue;
    }
    const TElementKind& childKind = *KindNamed(*known);
    if (childKind.single) {
      const auto again =
          std::find_if(seen.begin(), seen.end(), [&](const std::string& n) { return plat::SameNameNoCase(n, name); });
      if (again != seen.end()) twice(std::string(childKind.name), *again, name);
      seen.push_back(name);
    }
    // A battery and a string are named by their numbers; what a string holds by its path in it.
    TPlace place = aPlace;
    if (childKind.name == "battery") {
      place = TPlace{child, nullptr, ""};
    } else if (childKind.name == "string") {
      place = TPlace{aPlace.battery, child, ""};
    } else {
      place.path = aPlace.path + std::string(childKind.name) + ".";
    }
    CheckNames(child, childKind, place, std::string(childKind.name), aNotes);
  }
}

// A name beside the file that no file has yet.
std::filesystem::path AsideName(const std::filesystem::path& aFile) {
  const std::string stamp = plat::FormatDateTime("yyyymmdd-hhnnss", plat::Now());
  std::filesystem::path name = aFile.string() + "." + stamp + ".bad";
  std::error_code ec;  // a name the file system refuses fails the rename, not this search
  for (int n = 2; plat::FileExists(name) || std::filesystem::is_symlink(name, ec); ++n)
    name = aFile.string() + "." + stamp + "-" + plat::IntToStr(n) + ".bad";
  return name;
}

}  // namespace

// -----------------------------------------------------------------------------------------------
// TXStringNode

xmldom::IXMLNodePtr TXStringNode::Child(const xmldom::IXMLNodePtr& aParent, std::string_view aName) {
  if (auto child = TXConfig::ChildNamed(aParent, aName)) return child;
  return aParent->AddChild(aName);
}

xmldom::IXMLNodePtr TXStringNode::Thermal() {
  xmldom::IXMLNodePtr thermal = Child(fNode, "thermal");
  Child(thermal, "limits");
  return thermal;
}

void TXStringNode::SetValue(TXStringAttribute aAttribute, double aValue) {
  switch (aAttribute) {
    case saLowStringVAlarm:
      TXConfig::SetAttributeNamed(Child(fNode, "stringVoltage"), "lowLimit", TXConfig::ToStr(aValue));
      return;
    case saHighStringVAlarm:
      TXConfig::SetAttributeNamed(Child(fNode, "stringVoltage"), "highLimit", TXConfig::ToStr(aValue));
      return;
    case saRechargeLimit:
      TXConfig::SetAttributeNamed(fNode, "rechargeLimit", plat::Format("%.0f", aValue));
      return;
    case saRippleHighLimit:
      TXConfig::SetAttributeNamed(Child(fNode, "rippleVoltage"), "highLimit", plat::FloatToStr(aValue));
      return;
    case saThermalVoltage:
      TXConfig::SetAttributeNamed(Child(Thermal(), "limits"), "voltage", TXConfig::ToStr(aValue));
      return;
    case saThermalTemperature:
      TXConfig::SetAttributeNamed(Child(Thermal(), "limits"), "temperature", TXConfig::ToStr(aValue));
      return;
    default:
      throw EXConfig("Cannot set TXStringAttribute of type: " + plat::IntToStr(aAttribute));
  }
}

void TXStringNode::SetValue(TXStringAttribute aAttribute, bool aValue) {
  if (aAttribute != saThermalEnabled)
    throw EXConfig("Cannot set TXStringAttribute of type: " + plat::IntToStr(aAttribute));
  TXConfig::SetAttributeNamed(Thermal(), "enabled", TXConfig::ToStr(aValue));
}

// -----------------------------------------------------------------------------------------------
// TXConfig

TXConfig::TXConfig(std::filesystem::path aFilename, TOnDamage aOnDamage) : fLock(FileLock()), fOnDamage(aOnDamage) {
  StartEmpty();
  // A change of alarm levels left half written goes back before the file is read: it may have moved
  // the file aside, and a file that must be there is never read as none. The program's file is
  // named once it is back (whatever the letter case of its name).
  std::string unsettled;
  try {
    if (aFilename.empty()) SettleConfigFiles(plat::ProgramFolder());
    else SettleConfigFilesFor(aFilename);
  } catch (const EConfigFiles& e) {
    unsettled = e.what();
  }
  fFilename = aFilename.empty() ? GetFilename() : std::move(aFilename);
  if (!unsettled.empty()) {
    fSaveRefused = unsettled;
    fDamage = "cannot be read (" + unsettled + ")";
    LogErrorFmt("Per-string settings %s are not read: they are not applied and not saved", fFilename.string());
    return;
  }
  Load();
}

TXConfig::~TXConfig() = default;

void TXConfig::StartEmpty() { fDoc = xmldom::CreateXmlDocument(kRootName, true); }

void TXConfig::Load() {
  if (!plat::FileExists(fFilename)) return;
  std::string error;
  const std::optional<std::string> bytes = plat::ReadFileBytes(fFilename, &error);
  if (!bytes) {
    // Not readable now: nothing to apply, and nothing may replace it.
    fSaveRefused = error;
    fDamage = "cannot be read (" + error + ")";
    LogErrorFmt("Per-string settings %s cannot be read (%s); they are not applied and not saved",
                fFilename.string(), error);
    return;
  }
  const TLoadOutcome outcome = LoadBytes(fDoc, *bytes);
  const xmldom::IXMLElementPtr root = fDoc->DocumentElement();
  if (outcome.raised) {
    SetAside("cannot be read as XML (" + outcome.reason + ")");
  } else if (!outcome.parsed && !outcome.reason.empty()) {
    SetAside(plat::Format("does not parse at line %d (%s)", ErrorLine(*bytes, outcome), outcome.reason));
  } else if (!root) {
    SetAside("holds no document element");
  } else if (!plat::SameNameNoCase(root->NodeName(), kRootName)) {
    SetAside(plat::Format("has the document element \"%s\" instead of \"%s\"", root->NodeName(), kRootName));
  }
}

void TXConfig::SetAside(const std::string& aWhy) {
  StartEmpty();
  fDamage = aWhy;
  if (fOnDamage == xcKeep) {
    fSaveRefused = "it " + aWhy;
    return;
  }
  const std::filesystem::path aside = AsideName(fFilename);
  if (plat::RenameFile(fFilename, aside)) {
    LogErrorFmt("Per-string settings %s %s; the file was kept as %s and the settings start empty",
                fFilename.string(), aWhy, aside.string());
    return;
  }
  fSaveRefused = plat::Format("it %s and could not be moved aside to %s (%s)", aWhy, aside.string(),
                              std::strerror(errno));
  LogErrorFmt("Per-string settings %s: %s; they are not applied and not saved", fFilename.string(), fSaveRefused);
}

std::filesystem::path TXConfig::GetFilename() {
  const std::filesystem::path folder = plat::ProgramFolder();
  if (auto found = plat::FindFileNoCase(folder, kFileName)) return *found;
  return folder / kFileName;
}

std::filesystem::path TXConfig::GetBackupFilename() { return GetFilename().string() + ".bak"; }

TBackupResult TXConfig::Backup() {
  std::lock_guard lock(FileLock());
  try {
    SettleConfigFiles(plat::ProgramFolder());
  } catch (const EConfigFiles&) {
    // Logged; the files stand half written, and nothing of them moves.
    return brError;
  }
  const std::filesystem::path file = GetFilename();
  if (!plat::FileExists(file)) return brNotNeeded;
  const std::filesystem::path backup = GetBackupFilename();
  if (plat::FileExists(backup) && !plat::DeleteFile(backup)) return brError;
  return plat::RenameFile(file, backup) ? brSuccess : brError;
}

std::vector<xmldom::IXMLNodePtr> TXConfig::Batteries() const {
  const xmldom::IXMLElementPtr root = fDoc->DocumentElement();
  if (!root) return {};
  return ChildrenNamed(root, "battery");
}

std::vector<TXConfig::TNote> TXConfig::NameNotes() const {
  std::vector<TNote> notes;
  const xmldom::IXMLElementPtr root = fDoc->DocumentElement();
  if (root) CheckNames(root, *KindNamed(kRootName), TPlace{nullptr, nullptr, std::string(kRootName) + "."},
                       std::string(kRootName), notes);
  return notes;
}

xmldom::IXMLNodePtr TXConfig::ChildNamed(const xmldom::IXMLNodePtr& aParent, std::string_view aName) {
  if (!aParent) return nullptr;
  const xmldom::IXMLNodeListPtr children = aParent->ChildNodes();
  for (const xmldom::IXMLNodePtr& child : *children)
    if (child->NodeType() == xmldom::TNodeType::ELEMENT && plat::SameNameNoCase(child->NodeName(), aName)) return child;
  return nullptr;
}

std::vector<xmldom::IXMLNodePtr> TXConfig::ChildrenNamed(const xmldom::IXMLNodePtr& aParent, std::string_view aName) {
  std::vector<xmldom::IXMLNodePtr> found;
  if (!aParent) return found;
  const xmldom::IXMLNodeListPtr children = aParent->ChildNodes();
  for (const xmldom::IXMLNodePtr& child : *children)
    if (child->NodeType() == xmldom::TNodeType::ELEMENT && plat::SameNameNoCase(child->NodeName(), aName))
      found.push_back(child);
  return found;
}

std::string TXConfig::AttributeNamed(const xmldom::IXMLNodePtr& aNode, std::string_view aName) {
  const xmldom::IXMLAttrListPtr attributes = aNode ? aNode->Attributes() : nullptr;
  if (!attributes) return {};
  for (int i = 0; i < attributes->Length(); ++i) {
    const xmldom::IXMLNodePtr attribute = attributes->Item(i);
    if (plat::SameNameNoCase(attribute->NodeName(), aName)) return attribute->NodeValue();
  }
  return {};
}

void TXConfig::SetAttributeNamed(const xmldom::IXMLNodePtr& aNode, std::string_view aName, std::string_view aValue) {
  std::vector<std::string> others;
  if (const xmldom::IXMLAttrListPtr attributes = aNode->Attributes()) {
    for (int i = 0; i < attributes->Length(); ++i) {
      const std::string name = attributes->Item(i)->NodeName();
      if (name != aName && plat::SameNameNoCase(name, aName)) others.push_back(name);
    }
  }
  for (const std::string& name : others) aNode->RemoveAttribute(name);
  aNode->SetAttribute(aName, aValue);
}

xmldom::IXMLNodePtr TXConfig::FindStringNode(int aBattNo, int aStrNo, bool aCreate) {
  const xmldom::IXMLElementPtr root = fDoc->DocumentElement();
  if (!root) return nullptr;
  for (const xmldom::IXMLNodePtr& battery : ChildrenNamed(root, "battery")) {
    if (AsInt(AttributeNamed(battery, "number"), -1) != aBattNo) continue;
    for (const xmldom::IXMLNodePtr& string : ChildrenNamed(battery, "string"))
      if (AsInt(AttributeNamed(string, "number"), -1) == aStrNo) return string;
    // The first battery element of the number takes a new string.
    if (aCreate) {
      xmldom::IXMLNodePtr string = battery->AddChild("string");
      string->SetAttribute("number", plat::IntToStr(aStrNo));
      return string;
    }
  }
  if (!aCreate) return nullptr;
  xmldom::IXMLNodePtr battery = root->AddChild("battery");
  battery->SetAttribute("number", plat::IntToStr(aBattNo));
  xmldom::IXMLNodePtr string = battery->AddChild("string");
  string->SetAttribute("number", plat::IntToStr(aStrNo));
  return string;
}

TXStringNode* TXConfig::GetStringNode(int aBattNo, int aStrNo) {
  xmldom::IXMLNodePtr node = FindStringNode(aBattNo, aStrNo, true);
  if (!node) return nullptr;
  fNodes.push_back(std::make_unique<TXStringNode>(std::move(node)));
  return static_cast<TXStringNode*>(fNodes.back().get());
}

void TXConfig::Save() { SaveTo(fFilename); }

void TXConfig::SaveTo(const std::filesystem::path& aFilename) {
  if (!fSaveRefused.empty())
    throw EXConfig(plat::Format("The per-string settings are not saved to %s: %s", fFilename.string(), fSaveRefused));
  fDoc->SaveToFile(aFilename.string(), xmldom::ofIndent);
}

std::optional<bool> TXConfig::AsBool(std::string_view aStr) { return ReadSwitch(aStr); }

double TXConfig::AsFloat(std::string_view aStr, double aDefault) {
  double v;
  return !aStr.empty() && plat::TryStrToFloat(aStr, v) ? v : aDefault;
}

int TXConfig::AsInt(std::string_view aStr, int aDefault) {
  int32_t v;
  return !aStr.empty() && plat::TryStrToInt(aStr, v) ? v : aDefault;
}

std::string TXConfig::ToStr(double aValue) { return plat::Format("%.3f", aValue); }

std::string TXConfig::ToStr(bool aValue) { return aValue ? "true" : "false"; }
