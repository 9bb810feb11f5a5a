// The parser: a lenient, non-validating reader that builds the node tree character by character.

#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "lib/XmlDom/XmlDomNodes.h"
#include "lib/XmlDom/XmlDomStreams.h"
#include "lib/XmlDom/XmlDom_LookupTables.h"

namespace xmldom {
namespace {

// Deeper nesting is refused rather than risking the stack.
constexpr size_t kMaxNesting = 1024;
// Character references saturate here: anything at or above is no character.
constexpr uint32_t kRefLimit = 0x110000;
// As a view of known length: compared with a literal, every attribute's name would first have the
// literal's length counted.
constexpr std::u16string_view kXmlSpace = u"xml:space";

// The index of the first of p[i], ..., p[n - 1] that is no XML white space, n when all are;
// `cr` is set when a CR comes before it. The indentation between tags is read eight units at a
// time.
size_t SkipXmlWhiteSpace(const char16_t* p, size_t i, size_t n, bool& cr) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi16(u' '), tab = _mm_set1_epi16(u'\t');
  const __m128i lf = _mm_set1_epi16(u'\n'), cret = _mm_set1_epi16(u'\r');
  for (; i + 8 <= n; i += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i isCR = _mm_cmpeq_epi16(v, cret);
    const __m128i white = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(v, space), _mm_cmpeq_epi16(v, tab)),
                                       _mm_or_si128(_mm_cmpeq_epi16(v, lf), isCR));
    const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(white)) & 0xFFFFu;
    const unsigned crs = static_cast<unsigned>(_mm_movemask_epi8(isCR));
    if (other) {
      cr |= (crs & ((other & (0u - other)) - 1)) != 0;  // the CRs before the first other unit
      return i + static_cast<size_t>(__builtin_ctz(other) / 2);
    }
    cr |= crs != 0;
  }
#endif
  for (; i < n && IsXmlWhiteSpace(p[i]); ++i) cr |= p[i] == u'\r';
  return i;
}

// The character of one of the five references of XML itself at v[at] ('&'), with the length of
// the reference; 0 for anything else.
char16_t PredefinedReferenceAt(std::u16string_view v, size_t at, size_t& length) {
  const char16_t* p = v.data() + at;
  const size_t left = v.size() - at;
  if (left < 4) return 0;
  switch (p[1]) {
    case u'a':
      if (left >= 5 && p[2] == u'm' && p[3] == u'p' && p[4] == u';') return length = 5, u'&';
      if (left >= 6 && p[2] == u'p' && p[3] == u'o' && p[4] == u's' && p[5] == u';') return length = 6, u'\'';
      return 0;
    case u'l': return p[2] == u't' && p[3] == u';' ? (length = 4, u'<') : 0;
    case u'g': return p[2] == u't' && p[3] == u';' ? (length = 4, u'>') : 0;
    case u'q':
      if (left >= 6 && p[2] == u'u' && p[3] == u'o' && p[4] == u't' && p[5] == u';') return length = 6, u'"';
      return 0;
    default: return 0;
  }
}

bool EqualsIgnoringCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
    if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y - u'A' + u'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool IsXmlDeclarationTarget(std::u16string_view target) { return EqualsIgnoringCase(target, u"xml"); }

uint16_t DeclaredCodePage(std::u16string_view target, std::u16string_view data) {
  if (!IsXmlDeclarationTarget(target)) return 0;
  size_t at = data.find(u"encoding=");
  if (at == std::u16string_view::npos) return 0;
  size_t open = at + 9;
  if (open >= data.size() || (data[open] != u'"' && data[open] != u'\'')) return 0;
  size_t close = data.find(data[open], open + 1);
  if (close == std::u16string_view::npos) return 0;
  return FindCodePage(data.substr(open + 1, close - open - 1));
}

// ---------------------------------------------------------------------------------------------
// TXMLReadStream

TXMLReadStream::TXMLReadStream(std::istream& stream) : fReader(stream, nullptr, 10240) {
  fReader.SetBeforeChange(&TXMLReadStream::KeepPrevious, this);
}

void TXMLReadStream::KeepPrevious(void* self) {
  auto& stream = *static_cast<TXMLReadStream*>(self);
  if (!stream.fPrevious) return;
  if (stream.fPreviousOutBuffer.size() < stream.fPreviousLength)
    stream.fPreviousOutBuffer.resize(stream.fPreviousLength * 2);
  CopyUnits(stream.fPreviousOutBuffer.data(), stream.fPrevious, stream.fPreviousLength);
  stream.fPrevious = nullptr;
}

bool TXMLReadStream::GetNextString(std::u16string& aReadString, int aLength) {
  aReadString.clear();
  char16_t c;
  for (int i = 0; i < aLength; ++i) {
    if (!fReader.ReadNextChar(c)) return false;
    aReadString += c;
  }
  return true;
}

std::u16string TXMLReadStream::GetOutputBuffer() {
  TakeOutputBuffer();
  return std::u16string(GetPreviousOutputBuffer());
}

void TXMLReadStream::SwitchEncoding(TEncodingPtr encoding) {
  std::u16string_view done;
  if (!encoding || encoding->CodePage() == fReader.Encoding()->CodePage()) return;
  // "utf-16" names both byte orders; the byte-order mark has told which one.
  if (encoding->CodePage() == TEncoding::Unicode()->CodePage() &&
      fReader.Encoding()->CodePage() == TEncoding::BigEndianUnicode()->CodePage())
    return;
  if (!fReader.HandedOutSinceStart(done)) return;
  // The characters read so far came from these bytes; decoded with the new encoding they give
  // this many characters, which are skipped after the switch.
  std::string bytes = fReader.Encoding()->GetBytes(done);
  size_t skip = encoding->GetString(bytes).size();
  fReader.SetEncoding(std::move(encoding));
  char16_t c;
  for (size_t i = 0; i < skip && fReader.ReadNextChar(c); ++i) {
  }
}

// ---------------------------------------------------------------------------------------------
// TXMLParser

class TXMLParser {
 public:
  TXMLParser(TXMLDocument& document, TXMLReadStream& stream, TXMLTreeMemory& tree)
      : fDocument(document), fCore(document.Core()), fTree(tree), fStream(stream), fClasses(CharClassTable()) {}

  void ParseDocument() {
    ReadContent(fDocument);
    auto& unclosed = fDocument.UnclosedElementList;
    if (!unclosed.empty()) {
      std::string names;
      for (const auto& element : unclosed) {
        if (!names.empty()) names += ", ";
        names += element->TagName();
      }
      throw EXMLException::CreateParseError(3, {names}, 41);
    }
  }

 private:
  bool Next(char16_t& c) { return fStream.ReadChar(c); }
  void Put(char16_t c) { fStream.WriteOutputChar(c); }
  bool IsElementNameStart(char16_t c) const {
    return (fClasses[c] & (ccLetter | ccDigit)) || c == u'_';
  }
  bool IsReferenceNameStart(char16_t c) const {
    return (fClasses[c] & ccLetter) || c == u'_' || c == u':';
  }
  bool IsNameChar(char16_t c) const { return fClasses[c] & ccNameChar; }
  bool IsValidChar(char16_t c) const { return fClasses[c] & ccChar; }

  // Appends a node the parser made to `parent`: by a link within the tree, counted on the tree
  // from the document (a slot's reference, see TXMLTreeMemory).
  static void Attach(TXMLNode& parent, TXMLNode* child, TXMLTreeMemory& tree) {
    if (parent.InTree())
      parent.AppendParsedChild(child);
    else
      parent.AppendNewChild(tree.Own(child));
  }
  void Attach(TXMLNode& parent, TXMLNode* child) { Attach(parent, child, fTree); }

  [[noreturn]] static void Fail(int xmlCode, std::initializer_list<std::string_view> args = {},
                                int domCode = 5) {
    throw EXMLException::CreateParseError(domCode, args, xmlCode);
  }
  [[noreturn]] static void InvalidNode(std::u16string_view text) {
    throw EXMLException::CreateParseError(5, {"Invalid node " + ToU8(text)}, 0);
  }

  // A literal character of text or a comment: CR LF and a lone CR become LF.
  void PutLiteral(char16_t c, bool& afterCR) {
    if (c == u'\n' && afterCR) {
      afterCR = false;
      return;
    }
    afterCR = c == u'\r';
    Put(afterCR ? u'\n' : c);
  }

  void ReadContent(TXMLNode& parent);
  void ReadEndTag(TXMLNode& parent);
  // An attribute whose name, '=', quotes and plain value (no reference) lie in the decoded
  // characters at hand, read at once; false, having read nothing, for any other.
  bool ReadPlainAttribute(TXMLElement& element);
  // Text of white space only up to a '<' among the decoded characters at hand, which ReadText
  // would drop (it keeps no white-space-only text in this mode), skipped at once; false, having
  // read nothing, for any other text. The first character has been read.
  bool SkipWhiteText();
  void ReadMarkupDeclaration(TXMLNode& parent);
  void ReadElement(TXMLNode& parent);
  void ReadAttribute(TXMLElement& element);
  void ReadReference();
  // One of the five references of XML itself when it lies whole in the decoded characters at
  // hand, read at once (as ReadReference would); false, having read nothing, for any other.
  bool ReadPredefinedReference();
  void PutCharacter(uint32_t code, bool decimal);
  void ReadText(TXMLNode& parent);
  // Text up to a '<' among the decoded characters at hand, without a CR and with no reference
  // but the five of XML itself, read at once as ReadText would; false, having read nothing, for
  // any other text. The first character has been read.
  bool ReadPlainText(TXMLNode& parent);
  // What ReadText does with the text it read: the white-space policy, then the element's held
  // text or a text node.
  void TakeText(TXMLNode& parent, std::u16string_view text);
  void ReadProcessingInstruction(TXMLNode& parent);
  void ReadCDATASection(TXMLNode& parent);
  void ReadComment(TXMLNode& parent);
  void ReadDocumentType(TXMLNode& parent);

  TXMLDocument& fDocument;
  TXMLDocumentCore* fCore;
  TXMLTreeMemory& fTree;  // where the nodes are made
  TXMLReadStream& fStream;
  const uint8_t* fClasses;
  bool fElementSeen = false;
};

void TXMLParser::ReadContent(TXMLNode& parent) {
  char16_t c;
  while (Next(c)) {
    if (c != u'<') {
      if (IsXmlWhiteSpace(c) ? fCore->WhiteSpaceHandling == wsPreserveInTextOnly && SkipWhiteText()
                             : ReadPlainText(parent))
        continue;
      fStream.UndoRead();
      ReadText(parent);
      continue;
    }
    do {
      if (!Next(c)) return;
    } while (IsXmlWhiteSpace(c));
    if (c == u'!') {
      ReadMarkupDeclaration(parent);
    } else if (c == u'/') {
      ReadEndTag(parent);
      return;
    } else if (c == u'?') {
      ReadProcessingInstruction(parent);
    } else {
      // The first element ends the part of the text that an encoding declaration may decode
      // again; later ones have nothing left to unblock.
      if (!fElementSeen) fStream.UnblockFlushTempStream();
      fElementSeen = true;
      if (!IsElementNameStart(c)) Fail(9);
      fStream.ClearOutputBuffer();
      Put(c);
      ReadElement(parent);
    }
  }
}

void TXMLParser::ReadEndTag(TXMLNode& parent) {
  fStream.ClearOutputBuffer();
  std::u16string_view name;
  // Mostly the whole tag is in the decoded characters at hand (after the '/' read last).
  const std::u16string_view ahead = fStream.Lookahead();
  const size_t close = FindAnyOf3(ahead.data(), 0, ahead.size(), u'>', u'>', u'>');
  if (close != ahead.size()) {
    fStream.SkipAsTaken(close, ahead.substr(1, close - 1));
    name = fStream.GetPreviousOutputBuffer();
  } else {
    char16_t c;
    const bool closed = fStream.ReadUntil(TStopAtAnyOf3{u'>', u'>', u'>'}, c);
    if (!closed) return;  // cut off: the unclosed elements are reported at the end
    fStream.TakeOutputBuffer();
    name = fStream.GetPreviousOutputBuffer();
  }
  // White space before ">" belongs to the syntax, not to the name.
  while (!name.empty() && IsXmlWhiteSpace(name.back())) name.remove_suffix(1);
  auto& unclosed = fDocument.UnclosedElementList;
  // The parent is mostly the innermost open element itself: its name is compared once.
  if (!unclosed.empty() && parent.NodeNameView() == name &&
      (unclosed.back() == &parent || unclosed.back()->NodeNameView() == name)) {
    unclosed.pop_back();
    return;
  }
  Fail(67, {ToU8(name), ToU8(parent.NodeNameView())}, 3);
}

void TXMLParser::ReadMarkupDeclaration(TXMLNode& parent) {
  char16_t c;
  if (!Next(c)) return;
  std::u16string word;
  if (c == u'-') {
    if (!Next(c)) InvalidNode(u"<!-");
    if (c != u'-') InvalidNode(std::u16string(u"<!-") + c);
    ReadComment(parent);
  } else if (c == u'D') {
    bool complete = fStream.GetNextString(word, 6);
    if (!complete || word != u"OCTYPE") InvalidNode(u"<!D" + word);
    fStream.ClearOutputBuffer();
    ReadDocumentType(parent);
  } else if (c == u'[') {
    bool complete = fStream.GetNextString(word, 6);
    if (!complete || word != u"CDATA[") InvalidNode(u"<![" + word);
    fStream.ClearOutputBuffer();
    ReadCDATASection(parent);
  } else {
    // Declarations of a document type definition (<!ELEMENT ...>) and anything else are not read.
    InvalidNode(std::u16string(u"<!") + c);
  }
}

void TXMLParser::ReadElement(TXMLNode& parent) {
  char16_t c = 0;
  bool more = true;
  // The name at once: from the decoded characters at hand when its end is among them, else
  // through the output buffer up to the first character that is no name character.
  const std::u16string_view ahead = fStream.Lookahead();
  size_t end = 1;
  while (end < ahead.size() && IsNameChar(ahead[end])) ++end;
  if (end < ahead.size() && (IsXmlWhiteSpace(ahead[end]) || ahead[end] == u'/' || ahead[end] == u'>')) {
    c = ahead[end];
    fStream.SkipAsTaken(end, ahead.substr(0, end));
  } else {
    more = fStream.ReadUntil([this](char16_t ch) { return !IsNameChar(ch); }, c);
    if (more && !IsXmlWhiteSpace(c) && c != u'/' && c != u'>') Fail(10);
    fStream.TakeOutputBuffer();
  }
  // As TXMLDocument::NewElement, made here where the string table's lookup is inlined.
  TXMLElement* const element = fTree.New<TXMLElement>(fCore->Dictionary.Add(fStream.GetPreviousOutputBuffer()));
  Attach(parent, element);
  if (!more) Fail(52);

  // Attributes.
  if (IsXmlWhiteSpace(c)) {
    for (;;) {
      if (!Next(c)) Fail(52);
      if (IsXmlWhiteSpace(c)) continue;
      if (c == u'/' || c == u'>') break;
      if (!IsElementNameStart(c)) Fail(9);
      // Read at once, the attribute leaves the output buffer empty, as if it had started there.
      if (ReadPlainAttribute(*element)) continue;
      fStream.ClearOutputBuffer();
      Put(c);
      ReadAttribute(*element);
    }
  }
  if (c == u'/') {
    if (!Next(c)) Fail(52);
    if (c == u'>') return;
    Fail(IsXmlWhiteSpace(c) ? 24 : 15);
  }
  if (c != u'>') Fail(52);
  auto& unclosed = fDocument.UnclosedElementList;
  if (unclosed.size() >= kMaxNesting)
    Fail(0, {"Elements are nested deeper than " + std::to_string(kMaxNesting) + " levels."});
  unclosed.push_back(element);
  ReadContent(*element);
}

bool TXMLParser::SkipWhiteText() {
  const std::u16string_view v = fStream.Lookahead();  // v[0]: the character read
  bool laterCR = false;  // a CR after the first character
  const size_t i = SkipXmlWhiteSpace(v.data(), 1, v.size(), laterCR);
  if (i >= v.size() || v[i] != u'<') return false;
  if (!laterCR && v[0] != u'\r') {
    fStream.SkipAsTaken(i - 1, v.substr(0, i));
    return true;
  }
  // As ReadText takes it: CR LF and a lone CR as LF. Mostly a line break and an indentation.
  char16_t* out = fStream.PreviousRoom(i);
  if (!laterCR && i >= 2 && v[1] == u'\n') {
    out[0] = u'\n';
    CopyUnits(out + 1, v.data() + 2, i - 2);
    fStream.SkipAsTakenInRoom(i - 1, i - 1);
    return true;
  }
  size_t m = 0;
  for (size_t k = 0; k < i; ++k) {
    if (v[k] == u'\r') {
      out[m++] = u'\n';
      if (k + 1 < i && v[k + 1] == u'\n') ++k;
    } else {
      out[m++] = v[k];
    }
  }
  fStream.SkipAsTakenInRoom(i - 1, m);
  return true;
}

[[gnu::always_inline]] inline bool TXMLParser::ReadPlainAttribute(TXMLElement& element) {
  const std::u16string_view v = fStream.Lookahead();  // v[0]: the name's first character
  size_t i = 1;
  while (i < v.size() && IsNameChar(v[i])) ++i;
  const size_t nameEnd = i;
  while (i < v.size() && IsXmlWhiteSpace(v[i])) ++i;
  if (i >= v.size() || v[i] != u'=') return false;
  ++i;
  while (i < v.size() && IsXmlWhiteSpace(v[i])) ++i;
  if (i >= v.size() || (v[i] != u'"' && v[i] != u'\'')) return false;
  const char16_t quote = v[i++];
  const size_t valueStart = i;
  i = FindAnyOf3(v.data(), i, v.size(), quote, u'&', u'<');
  if (i >= v.size() || v[i] != quote) return false;
  const std::u16string_view name = v.substr(0, nameEnd), value = v.substr(valueStart, i - valueStart);
  // As ReadAttribute: the name, then the value into the string table; xml:space is no attribute.
  const uint32_t nameId = fCore->Dictionary.Add(name);
  element.AppendReadAttr(nameId, fCore->Dictionary.Add(value));
  if (name == kXmlSpace) {
    element.RemoveLastReadAttr();
    if (value == u"preserve")
      element.FPreserveWhiteSpace = true;
    else if (value == u"default")
      element.FPreserveWhiteSpace = false;
  }
  fStream.SkipAsTaken(i, value);
  return true;
}

// Reads one attribute, up to its closing quote; the first character of its name is in the output
// buffer.
void TXMLParser::ReadAttribute(TXMLElement& element) {
  char16_t c = 0;
  const bool more = fStream.ReadUntil([this](char16_t ch) { return !IsNameChar(ch); }, c);
  if (more && !IsXmlWhiteSpace(c) && c != u'=') Fail(10);
  fStream.TakeOutputBuffer();
  const std::u16string_view name = fStream.GetPreviousOutputBuffer();
  const bool xmlSpace = name == kXmlSpace;
  // Kept as ids until a node of the list is asked for; without a value until it is read.
  element.AppendReadAttr(fCore->Dictionary.Add(name), kNoValueId);
  if (!more) Fail(52);
  while (IsXmlWhiteSpace(c))
    if (!Next(c)) Fail(52);
  if (c != u'=') Fail(4);
  do {
    if (!Next(c)) Fail(52);
  } while (IsXmlWhiteSpace(c));
  if (c != u'"' && c != u'\'') Fail(7);
  const char16_t quote = c;
  bool closed = false;
  const TStopAtAnyOf3 special{quote, u'&', u'<'};
  while (fStream.ReadUntil(special, c)) {
    if (c == quote) {
      closed = true;
      break;
    }
    if (c == u'&')
      ReadReference();
    else
      Fail(11);
  }
  if (!closed) {
    fStream.ClearOutputBuffer();
    Fail(52);  // the value runs to the end of the text: the start tag is not closed
  }
  fStream.TakeOutputBuffer();
  const std::u16string_view value = fStream.GetPreviousOutputBuffer();
  element.SetLastReadValueId(fCore->Dictionary.Add(value));
  if (xmlSpace) {
    element.RemoveLastReadAttr();
    if (value == u"preserve")
      element.FPreserveWhiteSpace = true;
    else if (value == u"default")
      element.FPreserveWhiteSpace = false;
  }
}

void TXMLParser::PutCharacter(uint32_t code, bool decimal) {
  if (code >= 0x10000 && code < kRefLimit) {
    code -= 0x10000;
    Put(static_cast<char16_t>(0xD800 + (code >> 10)));
    Put(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
  } else if (code < 0x10000 && (!decimal || IsValidChar(static_cast<char16_t>(code)))) {
    Put(static_cast<char16_t>(code));
  } else {
    Put(u'\uFFFD');  // a decimal reference to no character
  }
}

bool TXMLParser::ReadPredefinedReference() {
  const std::u16string_view v = fStream.Lookahead();  // v[0]: the '&' read
  size_t length = 0;
  const char16_t code = v.empty() || v[0] != u'&' ? 0 : PredefinedReferenceAt(v, 0, length);
  if (!code) return false;
  fStream.Skip(length - 1);
  Put(code);
  return true;
}

void TXMLParser::ReadReference() {
  char16_t c;
  if (!Next(c)) Fail(47);
  if (IsXmlWhiteSpace(c)) Fail(24);
  if (c == u'#') {
    if (!Next(c)) Fail(47);
    if (IsXmlWhiteSpace(c)) Fail(24);
    uint32_t value = 0;
    if (c >= u'0' && c <= u'9') {
      value = c - u'0';
      for (;;) {
        if (!Next(c)) Fail(47);
        if (c == u';') break;
        if (IsXmlWhiteSpace(c)) Fail(24);
        if (c < u'0' || c > u'9') Fail(34);
        value = std::min<uint32_t>(value * 10 + (c - u'0'), kRefLimit);
      }
      PutCharacter(value, true);
    } else if (c == u'x') {
      for (;;) {
        if (!Next(c)) Fail(47);
        if (c == u';') break;
        if (IsXmlWhiteSpace(c)) Fail(24);
        uint32_t digit;
        if (c >= u'0' && c <= u'9')
          digit = c - u'0';
        else if (c >= u'A' && c <= u'F')
          digit = c - u'A' + 10;
        else if (c >= u'a' && c <= u'f')
          digit = c - u'a' + 10;
        else
          Fail(35);
        value = value * 16 + digit;
        if (value >= kRefLimit) Fail(36);
      }
      // Characters above the 16-bit range are characters of their own (written as surrogate
      // pairs); below it the character classes decide.
      if (value < 0x10000 && !IsValidChar(static_cast<char16_t>(value))) Fail(36);
      PutCharacter(value, false);
    } else {
      Fail(19);
    }
    return;
  }
  if (!IsReferenceNameStart(c)) Fail(9);
  std::u16string name(1, c);
  for (;;) {
    if (!Next(c)) Fail(47);
    if (c == u';') break;
    if (!IsNameChar(c)) Fail(18);
    name += c;
  }
  int code = FindCharRef(name);
  if (code < 0) Fail(92, {ToU8(name)});
  Put(static_cast<char16_t>(code));
}

void TXMLParser::ReadText(TXMLNode& parent) {
  fStream.ClearOutputBuffer();
  char16_t c;
  bool afterCR = false;
  // Plain characters are copied in runs; the run stops at markup, references and line ends.
  const TStopAtAnyOf3 special{u'<', u'&', u'\r'};
  for (;;) {
    // Right after a CR the next character is looked at alone (an LF there is dropped).
    if (!(afterCR ? Next(c) : fStream.ReadUntil(special, c))) break;
    if (c == u'<') {
      fStream.UndoRead();
      break;
    }
    if (c == u'&') {
      afterCR = false;
      if (!ReadPredefinedReference()) ReadReference();
    } else {
      PutLiteral(c, afterCR);
    }
  }
  if (fStream.OutputBufferLen() == 0) return;
  fStream.TakeOutputBuffer();
  TakeText(parent, fStream.GetPreviousOutputBuffer());
}

bool TXMLParser::ReadPlainText(TXMLNode& parent) {
  const std::u16string_view v = fStream.Lookahead();  // v[0]: the character read
  // Collected in the output buffer, which ReadText empties first when this gives up half way.
  fStream.ClearOutputBuffer();
  size_t i = 0, length = 0;
  for (;;) {
    const size_t at = FindAnyOf3(v.data(), i, v.size(), u'<', u'&', u'\r');
    if (at >= v.size() || v[at] == u'\r') return false;
    fStream.WriteOutputChars(v.data() + i, at - i);
    if (v[at] == u'<') {
      i = at;
      break;
    }
    const char16_t code = PredefinedReferenceAt(v, at, length);
    if (!code) return false;
    fStream.WriteOutputChar(code);
    i = at + length;
  }
  if (i == 0) return false;
  fStream.Skip(i - 1);
  fStream.TakeOutputBuffer();
  TakeText(parent, fStream.GetPreviousOutputBuffer());
  return true;
}

void TXMLParser::TakeText(TXMLNode& parent, std::u16string_view text) {
  TXMLElement* element =
      parent.NodeType() == TNodeType::ELEMENT ? static_cast<TXMLElement*>(&parent) : nullptr;
  auto strip = [&] {
    while (!text.empty() && IsXmlWhiteSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsXmlWhiteSpace(text.back())) text.remove_suffix(1);
    if (element) element->FPreserveWhiteSpace = false;
  };
  bool kept = true;
  switch (fCore->WhiteSpaceHandling) {
    case wsPreserveAll: break;
    case wsPreserveInTextOnly: {
      bool allWhite = true;
      for (char16_t ch : text)
        if (!IsXmlWhiteSpace(ch)) {
          allWhite = false;
          break;
        }
      if (allWhite) {
        text = {};
        kept = false;
      }
      break;
    }
    case wsTrim:
      strip();
      kept = false;
      break;
    case wsAutoTag:
      if (!element || !element->FPreserveWhiteSpace) {
        strip();
        kept = false;
      }
      break;
  }
  if (kept && element && !text.empty() &&
      (IsXmlWhiteSpace(text.front()) || IsXmlWhiteSpace(text.back())))
    element->FPreserveWhiteSpace = true;
  if (text.empty()) return;
  if (element && element->HoldText(text)) return;
  Attach(parent, fTree.New<TXMLText>(text));
}

void TXMLParser::ReadProcessingInstruction(TXMLNode& parent) {
  fStream.ClearOutputBuffer();
  std::u16string target;
  char16_t c;
  // A processing instruction cut off by the end of the text is truncated markup: its node could
  // only be written as one that no load accepts.
  auto cutOff = [] { Fail(51); };
  if (!Next(c)) cutOff();
  if (!IsReferenceNameStart(c)) Fail(9);
  Put(c);
  for (;;) {
    if (!Next(c)) cutOff();
    if (IsXmlWhiteSpace(c)) break;
    if (!IsNameChar(c)) Fail(10);  // also a target directly followed by "?>"
    Put(c);
  }
  target = fStream.GetOutputBuffer();
  if (IsXmlDeclarationTarget(target) && &parent != &fDocument) Fail(45, {}, 3);

  int state = 2;
  for (;;) {
    if (!Next(c)) cutOff();
    if (state == 2) {
      if (IsXmlWhiteSpace(c)) continue;
      if (c == u'?') {
        state = 4;
      } else {
        Put(c);
        state = 3;
      }
    } else if (state == 3) {
      if (c == u'?')
        state = 4;
      else if (IsValidChar(c) || (c >= 0xD800 && c <= 0xDFFF))  // surrogates form characters
        Put(c);
      else
        Fail(10);
    } else {  // after "?"
      if (c == u'>') break;
      Put(u'?');
      if (c != u'?') {  // "??>" ends the instruction at the second "?"
        Put(c);
        state = 3;
      }
    }
  }
  std::u16string data = fStream.GetOutputBuffer();
  auto pi = MakeNode<TXMLProcessingInstruction>(fCore, target, std::move(data));
  parent.AppendNewChild(pi);
  if (fDocument.FTextStreamForceEncoding == 0 && !fElementSeen) {
    if (uint16_t codePage = DeclaredCodePage(pi->NodeNameView(), pi->DataW()))
      fStream.SwitchEncoding(TEncoding::GetEncoding(codePage));
  }
}

void TXMLParser::ReadCDATASection(TXMLNode& parent) {
  // Mostly the whole section is in the decoded characters at hand (after the '[' read last):
  // taken at once, as reading it character by character would.
  static constexpr std::u16string_view kEnd = u"]]>";
  const std::u16string_view ahead = fStream.Lookahead();
  const size_t end = ahead.size() > 1 ? ahead.find(kEnd, 1) : std::u16string_view::npos;
  if (end != std::u16string_view::npos) {
    const std::u16string_view text = ahead.substr(1, end - 1);
    fStream.SkipAsTaken(end + 2, text);
    Attach(parent, fTree.New<TXMLCDATASection>(text));
    return;
  }
  char16_t c;
  bool closed = false;
  while (Next(c)) {
    if (c == u'>') {
      std::u16string_view text = fStream.PeekOutputBuffer();
      if (text.size() >= 2 && text[text.size() - 1] == u']' && text[text.size() - 2] == u']') {
        fStream.RemoveLastChars(2);
        closed = true;
        break;
      }
    }
    Put(c);
  }
  std::u16string value = closed ? fStream.GetOutputBuffer() : std::u16string();
  if (!closed) fStream.ClearOutputBuffer();
  Attach(parent, fTree.New<TXMLCDATASection>(value));
}

void TXMLParser::ReadComment(TXMLNode& parent) {
  fStream.ClearOutputBuffer();
  char16_t c;
  bool afterCR = false;
  bool closed = false;
  while (Next(c)) {
    if (c == u'-') {
      if (!Next(c)) break;
      if (c == u'-') {
        // Everything after "--" up to ">" is dropped.
        while (Next(c) && c != u'>') {
        }
        closed = true;
        break;
      }
      PutLiteral(u'-', afterCR);
    }
    PutLiteral(c, afterCR);
  }
  std::u16string value = closed ? fStream.GetOutputBuffer() : std::u16string();
  if (!closed) fStream.ClearOutputBuffer();
  Attach(parent, fTree.New<TXMLComment>(value));
}

void TXMLParser::ReadDocumentType(TXMLNode& parent) {
  char16_t c;
  bool any = Next(c);
  while (any && IsXmlWhiteSpace(c)) any = Next(c);
  int depth = 0;
  char16_t quote = 0;
  bool closed = false;
  for (; any; any = Next(c)) {
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == u'"' || c == u'\'') {
      quote = c;
    } else if (c == u'[') {
      ++depth;
    } else if (c == u']') {
      --depth;
    } else if (c == u'>' && depth <= 0) {
      closed = true;
      break;
    }
    Put(c);
  }
  std::u16string value = closed ? fStream.GetOutputBuffer() : std::u16string();
  if (!closed) fStream.ClearOutputBuffer();
  auto docType = MakeNode<TXMLDocumentType>(fCore, std::move(value));
  parent.AppendNewChild(docType);
  fDocument.SetDocTypeNode(docType);
}

// ---------------------------------------------------------------------------------------------

void ParseInto(TXMLDocument& document, TXMLReadStream& stream) {
  // The tree goes into memory of its own, kept by the references to its nodes (the document's
  // first of all).
  const std::shared_ptr<TXMLTreeMemory> tree = TXMLTreeMemory::Make(*document.Core());
  TXMLParser parser(document, stream, *tree);
  try {
    parser.ParseDocument();
  } catch (...) {
    tree->DoneBuilding();  // the nodes read so far stay
    throw;
  }
  tree->DoneBuilding();
}

}  // namespace xmldom
