#pragma once
// The per-string settings file "batconfig.xcfg" in the program folder: for every string that has
// settings without a column in the configuration grid, one "string" element inside a "battery"
// element of the document element "system", holding the recharge limit, the string-voltage and
// ripple limits and the thermal-runaway supervision:
//
//   <system>
//     <battery number="1">
//       <string number="2" rechargeLimit="13">
//         <stringVoltage lowLimit="52.800" highLimit="57.600"/>
//         <rippleVoltage highLimit="0.5"/>
//         <thermal enabled="false"><limits voltage="2.300" temperature="45.000"/></thermal>
//
// A TXConfig is short-lived: created (which loads the file), read or changed, saved and freed
// within one operation, on any thread. Several threads load, change and save the file (alarm
// settings from the API, the operator's thermal settings), so every TXConfig holds one process-wide
// lock from its load to its end and no change is lost between a load and a save. That lock is
// taken after the model lock when a caller holds it, never while the grid's lock is held, and
// only the file set's lock (platform/Files.h, held for file calls alone) and the log's are taken
// inside it; the model never takes its own lock while a TXConfig is alive.
//
// Names are taken without regard to the case of their letters ("Thermal", "Enabled"), as a person who
// writes the file by hand means them; the program writes them as above. What the reader does not
// take is never passed over: NameNotes says it. A name it does not know (an attribute note="east
// rack", a namespace declaration) or text inside an element is said and the rest is read; a name
// given twice in one place leaves the strings it belongs to without the file's settings, since
// which one is meant cannot be told.
//
// A change of alarm levels writes this file together with "batconfig.cfg" (core/files/ConfigFiles.h);
// when such a change could not be put back, its record stands and this file may be moved aside.
// Every TXConfig and Backup settles that first, under the lock; when the files still cannot be put
// back, nothing is read (the settings apply nothing) and Save refuses: a file that must be there is
// never read as none.
//
// A file that cannot be read, does not parse, or holds no "system" document element is never
// overwritten: it is moved aside as "batconfig.xcfg.<yyyymmdd-hhnnss>.bad" (logged with where and
// why it failed) and the document starts from an empty "system" element. When it cannot be moved
// aside, Save refuses. A start looks at the file with xcKeep instead: the file stays where it is and
// Damage says why it cannot be used, for the start to refuse it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/OperatorText.h"
#include "lib/XmlDom/XmlDom.h"

// A settings file that cannot be saved, an attribute written with a value of the wrong kind.
class EXConfig : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum TBackupResult : uint8_t { brNotNeeded, brError, brSuccess };

enum TXStringAttribute : uint8_t {
  saNone,
  saLowStringVAlarm,
  saHighStringVAlarm,
  saRechargeLimit,
  saRippleHighLimit,
  saThermalEnabled,
  saThermalVoltage,
  saThermalTemperature
};

// The base of the element wrappers a TXConfig hands out.
class TXNode {
 public:
  virtual ~TXNode() = default;
};

// One "string" element, for writing its settings.
class TXStringNode : public TXNode {
 public:
  explicit TXStringNode(xmldom::IXMLNodePtr aBaseNode) : fNode(std::move(aBaseNode)) {}

  // saLowStringVAlarm, saHighStringVAlarm, saThermalVoltage, saThermalTemperature ("%.3f"),
  // saRechargeLimit (a whole number), saRippleHighLimit (the shortest form, "0.5"). Any other
  // attribute raises EXConfig "Cannot set TXStringAttribute of type: " and its ordinal.
  void SetValue(TXStringAttribute aAttribute, double aValue);
  // saThermalEnabled only ("true" or "false"); any other attribute raises as above.
  void SetValue(TXStringAttribute aAttribute, bool aValue);
  // No other kind of value (an integer would silently pick one of the two above).
  template <class T>
  void SetValue(TXStringAttribute, T) = delete;

  const xmldom::IXMLNodePtr& Node() const { return fNode; }

 private:
  // The child of that name, appended when missing.
  static xmldom::IXMLNodePtr Child(const xmldom::IXMLNodePtr& aParent, std::string_view aName);
  // The "thermal" element with its "limits" child (both created when missing); returns "thermal".
  xmldom::IXMLNodePtr Thermal();

  xmldom::IXMLNodePtr fNode;
};

class TXConfig {
 public:
  // What a load does with a damaged file: moves it aside, or keeps it in place (and Save refuses).
  enum TOnDamage : uint8_t { xcSetAside, xcKeep };
  // Takes the process-wide lock, then loads the file (GetFilename when none is given) as UTF-8.
  // No file: the document holds an empty "system" element. A damaged file: see above.
  explicit TXConfig(std::filesystem::path aFilename = {}, TOnDamage aOnDamage = xcSetAside);
  ~TXConfig();
  TXConfig(const TXConfig&) = delete;
  TXConfig& operator=(const TXConfig&) = delete;

  // The program folder's "batconfig.xcfg" (an existing file matched without regard to case).
  static std::filesystem::path GetFilename();
  // GetFilename followed by ".bak".
  static std::filesystem::path GetBackupFilename();
  // Renames the settings file to the backup name, replacing an older backup. brNotNeeded when
  // there is no settings file; brError when the old backup cannot be deleted or the rename fails.
  static TBackupResult Backup();

  // The string element of a battery and string number (see the .cpp for the search order); with
  // aCreate a missing one is appended. nullptr when none results.
  xmldom::IXMLNodePtr FindStringNode(int aBattNo, int aStrNo, bool aCreate);
  // FindStringNode with create, wrapped; the wrapper lives as long as this object. nullptr when no
  // element results.
  TXStringNode* GetStringNode(int aBattNo, int aStrNo);
  // Writes the document, indented, to the file (atomically). EXConfig when the file that was there
  // could not be read and could not be moved aside; the file error when the write fails.
  void Save();
  // The same document written to aFilename in place of the file (a copy that the caller puts in
  // the file's place), refused as Save is.
  void SaveTo(const std::filesystem::path& aFilename);

  // The "battery" elements of the document element.
  std::vector<xmldom::IXMLNodePtr> Batteries() const;
  // What the reader does not take of the document, in document order, each named with where it
  // stands ("thermal.enable of battery 1 string 1 in the per-string settings is not a name the
  // program knows ..."): an element or an attribute whose name it does not know and text inside an
  // element (said; the rest is read), a name given twice in one place, in any case (Refuses: the
  // battery's or the string's settings are not taken).
  struct TNote {
    TOperatorText Said;
    bool Refuses = false;
    xmldom::IXMLNodePtr Battery, String;  // the elements it belongs to (nullptr: none)
  };
  std::vector<TNote> NameNotes() const;
  const xmldom::IXMLDocumentPtr& Document() const { return fDoc; }
  const std::filesystem::path& Filename() const { return fFilename; }
  // Why the file that is there could not be loaded ("does not parse at line 3 (...)"); empty when it
  // loaded or there is none.
  const std::string& Damage() const { return fDamage; }

  // Names without regard to case. The first child element of that name (nullptr when none), every
  // one in document order, the text of an attribute (empty when there is none), and an attribute
  // set under the name as given (one of that name in another case is replaced by it).
  static xmldom::IXMLNodePtr ChildNamed(const xmldom::IXMLNodePtr& aParent, std::string_view aName);
  static std::vector<xmldom::IXMLNodePtr> ChildrenNamed(const xmldom::IXMLNodePtr& aParent, std::string_view aName);
  static std::string AttributeNamed(const xmldom::IXMLNodePtr& aNode, std::string_view aName);
  static void SetAttributeNamed(const xmldom::IXMLNodePtr& aNode, std::string_view aName, std::string_view aValue);

  // A switch's text: 1, yes, true or on; 0, no, false or off (any case, blanks around it aside).
  // nullopt for any other text, the empty one included: what is no switch is for the caller to
  // refuse aloud, never to read as one side.
  static std::optional<bool> AsBool(std::string_view aStr);
  // Conversions of number texts: an empty text gives the default, and so does a text the number
  // conversion does not accept.
  static double AsFloat(std::string_view aStr, double aDefault);
  static int AsInt(std::string_view aStr, int aDefault);
  // "%.3f" of a number, "true" or "false" of a flag.
  static std::string ToStr(double aValue);
  static std::string ToStr(bool aValue);
  template <class T>
  static std::string ToStr(T) = delete;

 private:
  void Load();
  // Moves a damaged file aside and starts from an empty document; aWhy says what is wrong.
  void SetAside(const std::string& aWhy);
  void StartEmpty();

  std::unique_lock<std::recursive_mutex> fLock;
  std::filesystem::path fFilename;
  xmldom::IXMLDocumentPtr fDoc;
  std::vector<std::unique_ptr<TXNode>> fNodes;
  std::string fSaveRefused;  // why Save must not replace the file; empty when it may
  TOnDamage fOnDamage;
  std::string fDamage;
};
