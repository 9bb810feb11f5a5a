/*
 * Turns sections of Key=Value text into a SimInstallation, then reads and changes single values in
 * it by the same names. Load, Set and Get share ParseSection, which maps a section name to a kind
 * and its numbers. Load and Set split each assignment and hand it to ApplyLoop, ApplyDcm or
 * ApplyCu, which check the value before accepting it. Load gathers the assignments first and
 * applies them in passes, because control units copy the DCM defaults and a DCM section needs its
 * control unit. Set and Get work only on control units and DCMs that already exist.
 */
#include "tools/qmsim/SimInstallation.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace qmsim {
namespace {

// The casts matter: std::isspace is undefined for a negative char. Text made of blanks alone gives
// an empty string, since e stops at b.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The whole text must be a number: "2.1V" fails because parsing stops before the end.
// std::from_chars takes no leading '+', so that is skipped first, and it ignores the locale, so
// the decimal sign is a point on every machine.
bool ParseDouble(std::string_view s, double& out) {
  std::string t = Trim(s);
  if (t.empty()) return false;
  const char* b = t.data();
  const char* e = b + t.size();
  if (*b == '+') ++b;
  auto r = std::from_chars(b, e, out);
  return r.ec == std::errc() && r.ptr == e;
}

// Accepts decimal digits with an optional minus sign; "1.5", "+5" and empty text fail, and so does
// a number too large for long. ApplyDcm uses the failure to tell Options letters from a number.
bool ParseLong(std::string_view s, long& out) {
  std::string t = Trim(s);
  if (t.empty()) return false;
  auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  return r.ec == std::errc() && r.ptr == t.data() + t.size();
}

// One number goes to every place, otherwise exactly N are needed: for N = 4, "2.1" gives four
// times 2.1, while "2.1,2.2" is refused. The values collect in v first, so out is untouched when a
// later item is wrong.
template <size_t N>
bool ParseList(std::string_view s, std::array<double, N>& out, std::string& err) {
  std::vector<double> v;
  std::string text(s);
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    double d;
    if (!ParseDouble(item, d)) {
      err = "not a number: '" + Trim(item) + "'";
      return false;
    }
    v.push_back(d);
  }
  if (v.size() == 1) {
    out.fill(v[0]);
    return true;
  }
  // Empty text produces no items at all, so it is refused here and not by ParseDouble.
  if (v.size() != N) {
    err = "expected 1 or " + std::to_string(N) + " values";
    return false;
  }
  std::copy(v.begin(), v.end(), out.begin());
  return true;
}

bool HexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The length is tested first, which keeps the indexes that follow inside the string.
bool ValidFirmware(const std::string& s) {
  return s.size() == 5 && HexDigit(s[0]) && HexDigit(s[1]) && s[2] == '.' && HexDigit(s[3]) && HexDigit(s[4]);
}

// %g keeps six significant digits and drops trailing zeros: 2.10 reads "2.1" and 2.1234567 reads
// "2.12346", so a value read back through Get may be rounded.
std::string Num(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

template <size_t N>
std::string JoinNums(const std::array<double, N>& a) {
  std::string s;
  for (size_t i = 0; i < N; ++i) s += (i ? "," : "") + Num(a[i]);
  return s;
}

// An unknown word leaves out as it was.
bool ParseFlag(std::string_view s, bool& out) {
  std::string t = Lower(Trim(s));
  if (t == "1" || t == "yes" || t == "true" || t == "on") out = true;
  else if (t == "0" || t == "no" || t == "false" || t == "off") out = false;
  else return false;
  return true;
}

// cu and dcm count from 1 and stay 0 for the kinds that do not use them.
struct SectionRef {
  enum Kind { Loop, DcmDefaults, Cu, CuDcm } kind = Loop;
  int cu = 0, dcm = 0;
};

// Case does not matter. "CU1.DCM3" becomes "cu1.dcm3": rest is "1.dcm3", the text before the dot
// gives cu 1, and "dcm3" after it gives dcm 3. Without a dot the whole rest is the control unit's
// number. This checks the form and range of the name, not whether such a unit exists.
bool ParseSection(const std::string& aName, SectionRef& ref, std::string& err) {
  std::string n = Lower(Trim(aName));
  if (n == "loop") {
    ref.kind = SectionRef::Loop;
    return true;
  }
  if (n == "dcm") {
    ref.kind = SectionRef::DcmDefaults;
    return true;
  }
  if (n.rfind("cu", 0) == 0) {
    std::string rest = n.substr(2);
    size_t dot = rest.find('.');
    long cu = 0;
    if (!ParseLong(rest.substr(0, dot), cu) || cu < 1 || cu > 127) {
      err = "unknown section '" + aName + "' (control units are CU1 to CU127)";
      return false;
    }
    ref.cu = static_cast<int>(cu);
    if (dot == std::string::npos) {
      ref.kind = SectionRef::Cu;
      return true;
    }
    std::string d = rest.substr(dot + 1);
    long dcm = 0;
    if (d.rfind("dcm", 0) != 0 || !ParseLong(d.substr(3), dcm) || dcm < 1 || dcm > 254) {
      err = "unknown section '" + aName + "' (DCMs are CU<n>.DCM1 to CU<n>.DCM254)";
      return false;
    }
    ref.kind = SectionRef::CuDcm;
    ref.dcm = static_cast<int>(dcm);
    return true;
  }
  err = "unknown section '" + aName + "'";
  return false;
}

// Splits at the first '=', so a value may hold further ones. The key is lowered for the
// comparisons in the Apply functions; the value keeps its case. An empty value passes here and is
// left to the key's own check.
bool SplitAssignment(const std::string& a, std::string& key, std::string& value, std::string& err) {
  size_t eq = a.find('=');
  if (eq == std::string::npos) {
    err = "expected Key=Value";
    return false;
  }
  key = Lower(Trim(a.substr(0, eq)));
  value = Trim(a.substr(eq + 1));
  if (key.empty()) {
    err = "expected Key=Value";
    return false;
  }
  return true;
}

// The key must arrive in lower case, as SplitAssignment leaves it. The failing returns use the
// comma operator: err is assigned, then false is returned.
bool ApplyLoop(SimLoop& l, const std::string& key, const std::string& value, std::string& err) {
  long n = 0;
  if (key == "baud") {
    if (!ParseLong(value, n) || n < 50 || n > 4000000) return err = "Baud must be 50 to 4000000", false;
    l.baud = static_cast<uint32_t>(n);
  } else if (key == "duplex") {
    std::string v = Lower(value);
    if (v != "half" && v != "full") return err = "Duplex must be half or full", false;
    l.fullDuplex = v == "full";
  } else if (key == "ilarest" || key == "suarest") {
    if (!ParseLong(value, n) || n < 0 || n > 600000) return err = "rests are 0 to 600000 ms", false;
    (key == "ilarest" ? l.ilaRest : l.suaRest) = static_cast<int>(n);
  } else if (key == "strictgaps") {
    if (!ParseFlag(value, l.strictGaps)) return err = "StrictGaps must be 0 or 1", false;
  } else {
    return err = "unknown key '" + key + "' in [Loop]", false;
  }
  return true;
}

// Serves both the [DCM] defaults and a single DCM. A key added here also needs a branch in Get's
// dcmValue to be readable.
bool ApplyDcm(SimDcm& d, const std::string& key, const std::string& value, std::string& err) {
  if (key == "model") {
    std::string v = Lower(value);
    if (v == "dcm2") d.model = DcmModel::dcm2;
    else if (v == "dcm3") d.model = DcmModel::dcm3;
    else if (v == "dcm3s") d.model = DcmModel::dcm3s;
    else if (v == "dcm5") d.model = DcmModel::DCM5;
    else return err = "Model must be dcm2, dcm3, dcm3s or DCM5", false;
  } else if (key == "firmware") {
    if (!ValidFirmware(value)) return err = "Firmware must be two hexadecimal digits, '.', two digits", false;
    d.firmware = value;
  } else if (key == "type") {
    // An empty Type is accepted and leaves the choice to TypeText.
    if (value.size() > 2) return err = "Type is at most a digit and a letter", false;
    d.type = value;
  } else if (key == "voltage") {
    return ParseList(value, d.voltage, err);
  } else if (key == "ohmic") {
    return ParseList(value, d.ohmic, err);
  } else if (key == "temperature") {
    return ParseList(value, d.temperature, err);
  } else if (key == "ripple") {
    if (!ParseDouble(value, d.ripple)) return err = "Ripple must be a number", false;
  } else if (key == "options") {
    // A number is tried first, letters second. "ZV" gives 1 | 2 = 3, the same as "3"; order, case
    // and repeats of the letters make no difference, and an empty value gives 0. The letters
    // collect in bits, so a wrong one leaves d.options unchanged.
    long n = 0;
    if (ParseLong(value, n)) {
      if (n < 0 || n > 0xFFFF) return err = "Options must be 0 to 65535", false;
      d.options = static_cast<uint16_t>(n);
    } else {
      uint16_t bits = 0;
      for (char c : value) {
        switch (std::toupper(static_cast<unsigned char>(c))) {
          case 'Z': bits |= 1; break;
          case 'V': bits |= 2; break;
          case 'T': bits |= 4; break;
          case 'R': bits |= 8; break;
          case 'A': bits |= 16; break;
          default: return err = "Options are the letters Z V T R A or a number", false;
        }
      }
      d.options = bits;
    }
  } else if (key == "ohmicfrequency") {
    long n = 0;
    if (!ParseLong(value, n) || n < 0 || n > 0xFFFF) return err = "OhmicFrequency must be 0 to 65535", false;
    d.ohmicFrequency = static_cast<uint16_t>(n);
  } else {
    return err = "unknown DCM key '" + key + "'", false;
  }
  return true;
}

bool ApplyCu(SimCu& c, const SimDcm& defaults, const std::string& key, const std::string& value, std::string& err) {
  if (key == "firmware") {
    if (!ValidFirmware(value)) return err = "Firmware must be two hexadecimal digits, '.', two digits", false;
    c.firmware = value;
  } else if (key == "type") {
    std::string v = Lower(value);
    if (v != "c" && v != "t") return err = "Type must be C or T", false;
    c.type = static_cast<char>(std::toupper(static_cast<unsigned char>(v[0])));
  } else if (key == "dcms") {
    long n = 0;
    if (!ParseLong(value, n) || n < 0 || n > 254) return err = "DCMs must be 0 to 254", false;
    // Growing appends copies of the defaults as they are now; shrinking drops the highest numbers.
    // DCMs that remain keep their values, but pointers from an earlier FindDcm may no longer be
    // valid.
    c.dcms.resize(static_cast<size_t>(n), defaults);
  } else if (key == "current") {
    return ParseList(value, c.current, err);
  } else if (key == "temperature") {
    return ParseList(value, c.temperature, err);
  } else if (key == "errors") {
    // The counters go through the list parser as doubles, so one value sets all seven and a
    // fraction is cut off: 3.7 is stored as 3. The range test must precede the cast, which is
    // undefined for a value that uint8_t cannot hold.
    std::array<double, 7> e{};
    if (!ParseList(value, e, err)) return false;
    for (size_t i = 0; i < 7; ++i) {
      if (e[i] < 0 || e[i] > 255) return err = "error counters are 0 to 255", false;
      c.errors[i] = static_cast<uint8_t>(e[i]);
    }
  } else {
    return err = "unknown control-unit key '" + key + "'", false;
  }
  return true;
}

// The line number travels with the assignment because most values are checked only after the whole
// text has been read.
struct Entry {
  int line;
  std::string section, key, value;
};

}  // namespace

// An explicit type wins. Otherwise dcm3s and DCM5 have fixed texts, and the other models go by
// option bit 1: the default options 3 give "Z", options 2 give "V".
std::string SimDcm::TypeText() const {
  if (!type.empty()) return type;
  switch (model) {
    case DcmModel::dcm3s: return "3Z";
    case DcmModel::DCM5: return "4Z";
    default: return (options & 1) ? "Z" : "V";
  }
}

// Three codes belong to dcm3s alone and six to DCM5 alone. Any other code counts as understood by
// every model, including codes that no list here names.
bool SimDcm::Understands(uint8_t aCommand) const {
  switch (aCommand) {
    case 0x8C: case 0x8E: case 0x94:
      return model == DcmModel::dcm3s;
    case 0xB0: case 0xB2: case 0xB8: case 0xBA: case 0xBC: case 0xC2:
      return model == DcmModel::DCM5;
    default:
      return true;
  }
}

bool SimInstallation::Load(const std::string& aText, std::string& aError) {
  std::vector<Entry> entries;
  std::vector<std::pair<int, std::string>> sections;
  std::string section;
  std::istringstream in(aText);
  std::string raw;
  int lineNo = 0;
  while (std::getline(in, raw)) {
    ++lineNo;
    std::string line = raw;
    // The cut comes before any parsing, so neither a name nor a value can contain '#' or ';'.
    size_t cut = line.find_first_of("#;");
    if (cut != std::string::npos) line.resize(cut);
    line = Trim(line);
    if (line.empty()) continue;
    if (line.front() == '[') {
      if (line.back() != ']') return aError = "line " + std::to_string(lineNo) + ": ']' missing", false;
      section = Trim(line.substr(1, line.size() - 2));
      SectionRef ref;
      std::string err;
      // The name is checked here with its line at hand; the later passes can therefore ignore
      // ParseSection's result. "[]" is refused here too, so an empty section means that no header
      // has been read yet.
      if (!ParseSection(section, ref, err)) return aError = "line " + std::to_string(lineNo) + ": " + err, false;
      sections.emplace_back(lineNo, section);
      continue;
    }
    if (section.empty()) return aError = "line " + std::to_string(lineNo) + ": key outside a section", false;
    Entry e{lineNo, section, {}, {}};
    std::string err;
    if (!SplitAssignment(line, e.key, e.value, err)) return aError = "line " + std::to_string(lineNo) + ": " + err, false;
    entries.push_back(std::move(e));
  }

  // Everything is built in next and moved into this object only at the very end, so a failure on
  // the way leaves the current installation as it was.
  SimInstallation next;
  auto fail = [&](int line, const std::string& err) {
    aError = "line " + std::to_string(line) + ": " + err;
    return false;
  };
  // Loop and DCM defaults first, so that control units create their DCMs from the defaults
  // wherever the sections stand in the file.
  for (int pass = 0; pass < 3; ++pass) {
    if (pass == 2) {
      // A [CU2] header without keys has no entry, so its control unit is created here with default
      // values and no DCMs. try_emplace leaves those already made in pass 1 alone. This must
      // precede the DCM sections below.
      for (const auto& [line, name] : sections) {
        SectionRef ref;
        std::string err;
        ParseSection(name, ref, err);
        if (ref.kind == SectionRef::Cu) next.cus.try_emplace(ref.cu);
      }
    }
    // Each pass walks all entries in file order and picks its own kinds, so the later of two equal
    // keys wins. An error in an early pass is reported before one in a later pass, even if its
    // line stands further down.
    for (const Entry& e : entries) {
      SectionRef ref;
      std::string err;
      ParseSection(e.section, ref, err);
      bool ok = true;
      if (pass == 0 && ref.kind == SectionRef::Loop) ok = ApplyLoop(next.loop, e.key, e.value, err);
      if (pass == 0 && ref.kind == SectionRef::DcmDefaults) ok = ApplyDcm(next.dcmDefaults, e.key, e.value, err);
      // Indexing the map creates the control unit at its first key. Its DCMs copy dcmDefaults,
      // which pass 0 has completed.
      if (pass == 1 && ref.kind == SectionRef::Cu)
        ok = ApplyCu(next.cus[ref.cu], next.dcmDefaults, e.key, e.value, err);
      if (pass == 2 && ref.kind == SectionRef::CuDcm) {
        SimDcm* d = next.FindDcm(ref.cu, ref.dcm);
        if (!d) return fail(e.line, "[" + e.section + "] names a DCM its control unit does not have");
        ok = ApplyDcm(*d, e.key, e.value, err);
      }
      if (!ok) return fail(e.line, err);
    }
  }
  // Catches DCM sections without any keys, which the passes never see: an empty [CU1.DCM9] fails
  // if CU1 has eight DCMs.
  for (const auto& [line, name] : sections) {
    SectionRef ref;
    std::string err;
    ParseSection(name, ref, err);
    if (ref.kind == SectionRef::CuDcm && !next.FindDcm(ref.cu, ref.dcm))
      return fail(line, "[" + name + "] names a DCM its control unit does not have");
  }
  *this = std::move(next);
  return true;
}

// The file is read unconverted; the '\r' of a Windows line end goes with Load's trimming. An empty
// file loads as a default loop without control units. Errors read "path: line N: reason".
bool SimInstallation::LoadFile(const std::string& aPath, std::string& aError) {
  std::ifstream f(aPath, std::ios::binary);
  if (!f) {
    aError = aPath + ": cannot be read";
    return false;
  }
  std::stringstream ss;
  ss << f.rdbuf();
  if (!Load(ss.str(), aError)) {
    aError = aPath + ": " + aError;
    return false;
  }
  return true;
}

SimCu* SimInstallation::FindCu(int aNumber) {
  auto it = cus.find(aNumber);
  return it == cus.end() ? nullptr : &it->second;
}

// DCM numbers start at 1 and the vector at 0. The pointer holds only until the control unit's DCM
// count changes or the installation is replaced.
SimDcm* SimInstallation::FindDcm(int aCu, int aDcm) {
  SimCu* c = FindCu(aCu);
  if (!c || aDcm < 1 || static_cast<size_t>(aDcm) > c->dcms.size()) return nullptr;
  return &c->dcms[static_cast<size_t>(aDcm) - 1];
}

// Unlike Load, this never creates a control unit. Changing [DCM] here leaves existing DCMs alone
// and affects only those that a later DCMs value adds.
bool SimInstallation::Set(const std::string& aSection, const std::string& aAssignment, std::string& aError) {
  SectionRef ref;
  std::string key, value;
  if (!ParseSection(aSection, ref, aError) || !SplitAssignment(aAssignment, key, value, aError)) return false;
  switch (ref.kind) {
    case SectionRef::Loop: return ApplyLoop(loop, key, value, aError);
    case SectionRef::DcmDefaults: return ApplyDcm(dcmDefaults, key, value, aError);
    case SectionRef::Cu: {
      SimCu* c = FindCu(ref.cu);
      if (!c) return aError = "no control unit " + std::to_string(ref.cu), false;
      return ApplyCu(*c, dcmDefaults, key, value, aError);
    }
    case SectionRef::CuDcm: {
      SimDcm* d = FindDcm(ref.cu, ref.dcm);
      if (!d) return aError = "no DCM " + std::to_string(ref.dcm) + " on control unit " + std::to_string(ref.cu), false;
      return ApplyDcm(*d, key, value, aError);
    }
  }
  return false;
}

// Being const, this looks units up in cus itself, as FindCu and FindDcm return pointers for
// changing them. For a DCM, Type gives TypeText's result, so an unset type still reads as text
// such as "Z".
bool SimInstallation::Get(const std::string& aSection, const std::string& aKey, std::string& aValue,
                          std::string& aError) const {
  SectionRef ref;
  if (!ParseSection(aSection, ref, aError)) return false;
  const std::string key = Lower(Trim(aKey));
  auto dcmValue = [&](const SimDcm& d) {
    // Indexed by the enum's value, so the order must match DcmModel.
    static const char* kModels[] = {"dcm2", "dcm3", "dcm3s", "DCM5"};
    if (key == "model") aValue = kModels[static_cast<int>(d.model)];
    else if (key == "firmware") aValue = d.firmware;
    else if (key == "type") aValue = d.TypeText();
    else if (key == "voltage") aValue = JoinNums(d.voltage);
    else if (key == "ohmic") aValue = JoinNums(d.ohmic);
    else if (key == "temperature") aValue = JoinNums(d.temperature);
    else if (key == "ripple") aValue = Num(d.ripple);
    else if (key == "options") aValue = std::to_string(d.options);
    else if (key == "ohmicfrequency") aValue = std::to_string(d.ohmicFrequency);
    else return aError = "unknown DCM key '" + aKey + "'", false;
    return true;
  };
  switch (ref.kind) {
    case SectionRef::Loop:
      if (key == "baud") aValue = std::to_string(loop.baud);
      else if (key == "duplex") aValue = loop.fullDuplex ? "full" : "half";
      else if (key == "ilarest") aValue = std::to_string(loop.ilaRest);
      else if (key == "suarest") aValue = std::to_string(loop.suaRest);
      else if (key == "strictgaps") aValue = loop.strictGaps ? "1" : "0";
      else return aError = "unknown key '" + aKey + "' in [Loop]", false;
      return true;
    case SectionRef::DcmDefaults:
      return dcmValue(dcmDefaults);
    case SectionRef::CuDcm: {
      auto it = cus.find(ref.cu);
      if (it == cus.end() || ref.dcm < 1 || static_cast<size_t>(ref.dcm) > it->second.dcms.size())
        return aError = "no such DCM", false;
      return dcmValue(it->second.dcms[static_cast<size_t>(ref.dcm) - 1]);
    }
    case SectionRef::Cu: {
      auto it = cus.find(ref.cu);
      if (it == cus.end()) return aError = "no control unit " + std::to_string(ref.cu), false;
      const SimCu& c = it->second;
      if (key == "firmware") aValue = c.firmware;
      else if (key == "type") aValue = std::string(1, c.type);
      else if (key == "dcms") aValue = std::to_string(c.dcms.size());
      else if (key == "current") aValue = JoinNums(c.current);
      else if (key == "temperature") aValue = JoinNums(c.temperature);
      else if (key == "errors") {
        aValue.clear();
        for (size_t i = 0; i < 7; ++i) aValue += (i ? "," : "") + std::to_string(c.errors[i]);
      } else if (key == "contacts") {
        aValue.clear();
        for (const auto& [at, contact] : c.contacts) {
          if (contact.closed)
            aValue += (aValue.empty() ? "" : ",") + std::to_string(at.first) + "/" + std::to_string(at.second);
        }
      } else if (key == "switches") {
        // The text is built by appending, so the caller's old value has to go first. The map's
        // order sorts the contacts by unit, then relay; a closed relay 3 of unit 1 with two SDC,
        // one CDC and three changes reads "1/3=closed:2/1/3".
        aValue.clear();
        for (const auto& [at, k] : c.contacts) {
          aValue += (aValue.empty() ? "" : " ") + std::to_string(at.first) + "/" + std::to_string(at.second) + "=" +
                    (k.closed ? "closed:" : "open:") + std::to_string(k.sdc) + "/" + std::to_string(k.cdc) + "/" +
                    std::to_string(k.changes);
        }
      } else if (key == "led") {
        // A negative ledUnit, the starting value, reads as an empty text and still counts as
        // success.
        aValue = c.ledUnit < 0 ? "" : std::to_string(c.ledUnit) + "/" + std::to_string(c.ledCode);
      } else if (key == "buzzer") {
        aValue = c.buzzer ? "1" : "0";
      } else {
        return aError = "unknown control-unit key '" + aKey + "'", false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace qmsim
