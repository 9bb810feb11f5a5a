// The parser: a lenient, non-validating reader that builds the node tree from the whole text,
// reading its code units where they lie (UTF-8 bytes or UTF-16 units, see TXMLSource). What it
// reads is what reading the text decoded to UTF-16 character by character gives: the same tree,
// the same errors, the same source text of an error. Markup is ASCII in both widths, so tokens are
// found by scanning for the few characters that end them, many units at a time; a token becomes
// UTF-16 only where the tree keeps it (names and values in the string table, texts in nodes).
//
// This file holds the grammar (the Read functions) and the making of the parsers; the parser's
// class and its reading below the grammar are in XmlDomParser.h, the units and token rooms in
// XmlDomParserUnits.h, and the XML declaration's encoding in XmlDomSource.cpp.

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/XmlDom/XmlDomParser.h"

namespace xmldom {
namespace {

// Deeper nesting is refused rather than risking the stack.
constexpr size_t kMaxNesting = 1024;
// Character references saturate here: anything at or above is no character.
constexpr uint32_t kRefLimit = 0x110000;
// As a view of known length: compared with a literal, every attribute's name would first have the
// literal's length counted.
constexpr std::u16string_view kXmlSpace = u"xml:space";

}  // namespace

template <class Unit>
void TXMLParser<Unit>::ReadContent(TXMLNode& parent) {
  while (fP < fEnd) {
    if (*fP != '<') {
      ReadText(parent);
      continue;
    }
    do {
      if (++fP >= fEnd) return;
    } while (IsWhite(*fP));
    const Unit c = *fP;
    if (c == '!') {
      ++fP;
      ReadMarkupDeclaration(parent);
    } else if (c == '/') {
      ++fP;
      ReadEndTag(parent);
      return;
    } else if (c == '?') {
      ++fP;
      ReadProcessingInstruction(parent);
      if (fSwitched) return;
    } else {
      fElementSeen = true;
      if (!IsElementNameStart(At(fP).unit)) Fail(9);
      ReadElement(parent);
    }
  }
}

// Text up to the next '<' or the end of the text; CR LF and a lone CR become LF.
template <class Unit>
void TXMLParser<Unit>::ReadText(TXMLNode& parent) {
  const Unit* const start = fP;
  // White space only: in this mode it makes no node, whatever its line ends.
  if (IsWhite(*fP) && fCore->WhiteSpaceHandling == wsPreserveInTextOnly) {
    bool cr = false;
    const Unit* q = SkipWhite(fP, fEnd, cr);
    if (q == fEnd || *q == '<') {
      fP = q;
      TakeRaw(start, q, cr ? kRawFoldingCR : kRaw);
      return;
    }
  }
  // Mostly plain characters up to the next tag: taken as they lie.
  const Unit* q = FindAny<'<', '&', '\r'>(fP, fEnd);
  if (q == fEnd || *q == '<') {
    fP = q;
    TakeRaw(start, q);
    TakeText(parent, Widen(start, q));
    return;
  }
  fOut.Clear();
  AppendWide(fOut, fP, q);
  fP = q;
  while (fP < fEnd) {
    const Unit c = *fP;
    if (c == '<') break;
    ++fP;
    if (c == '&') {
      size_t length = 0;
      if (const char16_t code = PredefinedReferenceAt(fP, fEnd, length)) {
        fOut.Put(code);
        fP += length;
      } else {
        ReadReference(fOut);
      }
    } else {  // a CR: an LF right after it belongs to it
      fOut.Put(u'\n');
      if (fP < fEnd && *fP == '\n') ++fP;
    }
    q = FindAny<'<', '&', '\r'>(fP, fEnd);
    AppendWide(fOut, fP, q);
    fP = q;
  }
  if (fOut.Length() == 0) return;
  TakeText(parent, TakeBuilt());
}

template <class Unit>
void TXMLParser<Unit>::ReadEndTag(TXMLNode& parent) {
  const Unit* const start = fP;
  const Unit* const close = FindAny<'>', '>', '>'>(fP, fEnd);
  if (close == fEnd) {  // cut off: the unclosed elements are reported at the end
    fP = fEnd;
    return;
  }
  fP = close + 1;
  TakeRaw(start, close);
  // White space before ">" belongs to the syntax, not to the name.
  const Unit* end = close;
  while (end > start && IsWhite(end[-1])) --end;
  auto& unclosed = fDocument.UnclosedElementList;
  // The parent is mostly the innermost open element itself, whose start tag this parser read:
  // the names are compared as the units of the text (a name is valid, so equal units are equal
  // characters and the other way round).
  if (!unclosed.empty() && unclosed.back() == &parent && !fOpenNames.empty()) {
    const auto [name, length] = fOpenNames.back();
    if (static_cast<size_t>(end - start) == length && std::equal(start, end, name)) {
      unclosed.pop_back();
      fOpenNames.pop_back();
      return;
    }
  }
  const std::u16string_view parentName = parent.NodeNameView();
  if (!unclosed.empty() && Equals(start, end, parentName) &&
      (unclosed.back() == &parent || unclosed.back()->NodeNameView() == parentName)) {
    unclosed.pop_back();
    if (!fOpenNames.empty()) fOpenNames.pop_back();
    return;
  }
  Fail(67, {ToU8(Widen(start, end)), ToU8(parentName)}, 3);
}

template <class Unit>
void TXMLParser<Unit>::ReadMarkupDeclaration(TXMLNode& parent) {
  if (fP >= fEnd) return;
  const Unit c = *fP++;
  // The six units after "<!D" or "<!["; fewer at the end of the text.
  auto word = [&] {
    std::u16string units;
    while (units.size() < 6 && fP < fEnd) {
      const TChar ch = At(fP);
      fP += ch.length;
      units += ch.unit;
      if (ch.low && units.size() < 6) units += ch.low;
    }
    return units;
  };
  if (c == '-') {
    if (fP >= fEnd) InvalidNode(u"<!-");
    if (*fP != '-') InvalidNode(std::u16string(u"<!-") + At(fP).unit);
    ++fP;
    ReadComment(parent);
  } else if (c == 'D') {
    const std::u16string w = word();
    if (w != u"OCTYPE") InvalidNode(u"<!D" + w);
    ReadDocumentType(parent);
  } else if (c == '[') {
    const std::u16string w = word();
    if (w != u"CDATA[") InvalidNode(u"<![" + w);
    ReadCDATASection(parent);
  } else {
    // Declarations of a document type definition (<!ELEMENT ...>) and anything else are not read.
    InvalidNode(std::u16string(u"<!") + At(fP - 1).unit);
  }
}

template <class Unit>
void TXMLParser<Unit>::ReadElement(TXMLNode& parent) {
  // The name: name characters up to white space, '/' or '>'.
  const Unit* const start = fP;
  SkipName();
  const Unit* const nameEnd = fP;
  const bool more = fP < fEnd;
  if (more && !IsWhite(*fP) && *fP != '/' && *fP != '>') Fail(10);
  TakeRaw(start, fP);
  // As TXMLDocument::NewElement, made here where the string table's lookup is inlined.
  TXMLElement* const element = fTree.New<TXMLElement>(NameId(WidenKeyed(start, fP, fWide)));
  Attach(parent, element);
  if (!more) Fail(52);

  Unit c = *fP++;
  if (IsWhite(c)) {
    for (;;) {
      if (fP >= fEnd) Fail(52);
      c = *fP;
      if (IsWhite(c)) {
        ++fP;
        continue;
      }
      if (c == '/' || c == '>') {
        ++fP;
        break;
      }
      if (!IsElementNameStart(At(fP).unit)) Fail(9);
      // Mostly read at once; anything else the long way from its name on.
      const Unit* const name = fP;
      SkipName();
      if (ReadPlainAttribute(*element, name)) continue;
      fP = name;
      ReadAttribute(*element);
    }
  }
  if (c == '/') {
    if (fP >= fEnd) Fail(52);
    c = *fP++;
    if (c == '>') return;
    Fail(IsWhite(c) ? 24 : 15);
  }
  if (c != '>') Fail(52);
  auto& unclosed = fDocument.UnclosedElementList;
  if (unclosed.size() >= kMaxNesting)
    Fail(0, {"Elements are nested deeper than " + std::to_string(kMaxNesting) + " levels."});
  unclosed.push_back(element);
  fOpenNames.push_back({start, static_cast<size_t>(nameEnd - start)});
  ReadContent(*element);
}

// An attribute whose name (from `name` to fP), '=', quotes and value without a reference lie as
// they should, read at once: the string table's lines for the name and the value are asked for
// together. False, having read nothing more, for any other.
template <class Unit>
[[gnu::always_inline]] inline bool TXMLParser<Unit>::ReadPlainAttribute(TXMLElement& element, const Unit* name) {
  const Unit* const nameEnd = fP;
  const Unit* p = nameEnd;
  while (p < fEnd && IsWhite(*p)) ++p;
  if (p >= fEnd || *p != '=') return false;
  do {
    ++p;
  } while (p < fEnd && IsWhite(*p));
  if (p >= fEnd || (*p != '"' && *p != '\'')) return false;
  const char quote = static_cast<char>(*p);
  const Unit* const value = p + 1;
  const Unit* const close = quote == '"' ? FindAny<'"', '&', '<'>(value, fEnd) : FindAny<'\'', '&', '<'>(value, fEnd);
  if (close >= fEnd || *close != quote) return false;
  const TToken name16 = WidenKeyed(name, nameEnd, fWide);
  const TToken value16 = WidenKeyed(value, close, fWideValue);
  TDictionary& dictionary = fCore->Dictionary;
  dictionary.Prefetch(value16.key, value16.units.size());
  // As ReadAttribute: the name, then the value into the string table; xml:space is no attribute.
  const uint32_t nameId = NameId(name16);
  element.AppendReadAttr(nameId, dictionary.Add(value16.units, value16.key));
  if (name16.units == kXmlSpace) {
    element.RemoveLastReadAttr();
    if (value16.units == u"preserve")
      element.FPreserveWhiteSpace = true;
    else if (value16.units == u"default")
      element.FPreserveWhiteSpace = false;
  }
  TakeRaw(value, close);
  fP = close + 1;
  return true;
}

// One attribute, up to its closing quote; fP is at the first character of its name.
template <class Unit>
void TXMLParser<Unit>::ReadAttribute(TXMLElement& element) {
  const Unit* const start = fP;
  SkipName();
  const bool more = fP < fEnd;
  if (more && !IsWhite(*fP) && *fP != '=') Fail(10);
  TakeRaw(start, fP);
  const std::u16string_view name = Widen(start, fP);
  const bool xmlSpace = name == kXmlSpace;
  // Kept as ids until a node of the list is asked for; without a value until it is read.
  element.AppendReadAttr(fCore->Dictionary.Add(name), kNoValueId);
  if (!more) Fail(52);
  Unit c = *fP++;
  while (IsWhite(c)) {
    if (fP >= fEnd) Fail(52);
    c = *fP++;
  }
  if (c != '=') Fail(4);
  do {
    if (fP >= fEnd) Fail(52);
    c = *fP++;
  } while (IsWhite(c));
  if (c != '"' && c != '\'') Fail(7);
  const char quote = static_cast<char>(c);
  const Unit* const valueStart = fP;
  const Unit* q = FindValueEnd(quote);
  std::u16string_view value;
  if (q < fEnd && *q == quote) {
    // Mostly a plain value: taken as it lies.
    fP = q + 1;
    TakeRaw(valueStart, q);
    value = Widen(valueStart, q);
  } else {
    fOut.Clear();
    for (;;) {
      AppendWide(fOut, fP, q);
      fP = q;
      if (fP >= fEnd) {
        // The value runs to the end of the text: the start tag is not closed.
        fOut.Clear();
        Fail(52);
      }
      c = *fP++;
      if (c == quote) break;
      if (c != '&') Fail(11);
      ReadReference(fOut);
      q = FindValueEnd(quote);
    }
    value = TakeBuilt();
  }
  element.SetLastReadValueId(fCore->Dictionary.Add(value));
  if (xmlSpace) {
    element.RemoveLastReadAttr();
    if (value == u"preserve")
      element.FPreserveWhiteSpace = true;
    else if (value == u"default")
      element.FPreserveWhiteSpace = false;
  }
}

template <class Unit>
void TXMLParser<Unit>::PutCharacter(TBuilt& to, uint32_t code, bool decimal) {
  if (code >= 0x10000 && code < kRefLimit) {
    code -= 0x10000;
    to.Put(static_cast<char16_t>(0xD800 + (code >> 10)));
    to.Put(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
  } else if (code < 0x10000 && (!decimal || IsValidChar(static_cast<char16_t>(code)))) {
    to.Put(static_cast<char16_t>(code));
  } else {
    to.Put(u'\uFFFD');  // a decimal reference to no character
  }
}

// A reference, after its '&'; its character goes to `to`.
template <class Unit>
void TXMLParser<Unit>::ReadReference(TBuilt& to) {
  // The next character; the end of the text is XML code 47.
  auto next = [&] { return Next(47).unit; };
  char16_t c = next();
  if (IsXmlWhiteSpace(c)) Fail(24);
  if (c == u'#') {
    c = next();
    if (IsXmlWhiteSpace(c)) Fail(24);
    uint32_t value = 0;
    if (c >= u'0' && c <= u'9') {
      value = c - u'0';
      for (;;) {
        c = next();
        if (c == u';') break;
        if (IsXmlWhiteSpace(c)) Fail(24);
        if (c < u'0' || c > u'9') Fail(34);
        value = std::min<uint32_t>(value * 10 + (c - u'0'), kRefLimit);
      }
      PutCharacter(to, value, true);
    } else if (c == u'x') {
      for (;;) {
        c = next();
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
      PutCharacter(to, value, false);
    } else {
      Fail(19);
    }
    return;
  }
  if (!IsReferenceNameStart(c)) Fail(9);
  std::u16string name(1, c);
  for (;;) {
    c = next();
    if (c == u';') break;
    if (!IsNameChar(c)) Fail(18);
    name += c;
  }
  const int code = FindCharRef(name);
  if (code < 0) Fail(92, {ToU8(name)});
  to.Put(static_cast<char16_t>(code));
}

template <class Unit>
void TXMLParser<Unit>::TakeText(TXMLNode& parent, std::u16string_view text) {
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
  if (element) {
    // Mostly a short text that the element just read holds in its own room.
    if (!element->FChildNodes && !element->fSoleChild && !element->fHeldTextLength &&
        text.size() <= TXMLElement::kInlineText) {
      CopyUnits(element->fInlineText, text.data(), text.size());
      element->fHeldTextLength = static_cast<uint32_t>(text.size());
      return;
    }
    if (element->HoldText(text)) return;
  }
  Attach(parent, fTree.New<TXMLText>(text));
}

template <class Unit>
void TXMLParser<Unit>::ReadProcessingInstruction(TXMLNode& parent) {
  // A processing instruction cut off by the end of the text is truncated markup: its node could
  // only be written as one that no load accepts.
  auto next = [&] { return Next(51); };
  const Unit* const start = fP;
  TChar c = next();
  if (!IsReferenceNameStart(c.unit)) Fail(9);
  const Unit* end;
  for (;;) {
    end = fP;
    c = next();
    if (IsXmlWhiteSpace(c.unit)) break;
    if (!IsNameChar(c.unit)) Fail(10);  // also a target directly followed by "?>"
  }
  TakeRaw(start, end);
  const std::u16string target(Widen(start, end));
  if (IsXmlDeclarationTarget(target) && &parent != &fDocument) Fail(45, {}, 3);

  fOut.Clear();
  int state = 2;
  for (;;) {
    c = next();
    if (state == 2) {
      if (IsXmlWhiteSpace(c.unit)) continue;
      if (c.unit == u'?') {
        state = 4;
      } else {
        fOut.Put(c);
        state = 3;
      }
    } else if (state == 3) {
      if (c.unit == u'?')
        state = 4;
      else if (IsValidChar(c.unit) || (c.unit >= 0xD800 && c.unit <= 0xDFFF))  // surrogates form characters
        fOut.Put(c);
      else
        Fail(10);
    } else {  // after "?"
      if (c.unit == u'>') break;
      fOut.Put(u'?');
      if (c.unit != u'?') {  // "??>" ends the instruction at the second "?"
        fOut.Put(c);
        state = 3;
      }
    }
  }
  auto pi = MakeNode<TXMLProcessingInstruction>(fCore, target, std::u16string(TakeBuilt()));
  parent.AppendNewChild(pi);
  if (fDocument.FTextStreamForceEncoding == 0 && !fElementSeen) {
    if (const uint16_t codePage = DeclaredCodePage(pi->NodeNameView(), pi->DataW()))
      fSwitched = fSource.Switch(TEncoding::GetEncoding(codePage)->CodePage(), static_cast<size_t>(fP - fBegin));
  }
}

template <class Unit>
void TXMLParser<Unit>::ReadCDATASection(TXMLNode& parent) {
  // Up to "]]>"; in a run of three or more ']' before '>' all but the last two belong to the text.
  const Unit* q = fP;
  for (;;) {
    q = FindAny<']', ']', ']'>(q, fEnd);
    if (fEnd - q < 3) {
      // Not closed: the node keeps an empty value.
      fP = fEnd;
      Attach(parent, fTree.New<TXMLCDATASection>(std::u16string_view()));
      return;
    }
    if (q[1] == ']' && q[2] == '>') break;
    ++q;
  }
  const Unit* const start = fP;
  fP = q + 3;
  TakeRaw(start, q);
  Attach(parent, fTree.New<TXMLCDATASection>(Widen(start, q)));
}

template <class Unit>
void TXMLParser<Unit>::ReadComment(TXMLNode& parent) {
  // Up to "--"; everything after it up to the next ">" is dropped. CR LF and a lone CR become LF.
  fOut.Clear();
  bool closed = false;
  for (;;) {
    const Unit* q = FindAny<'-', '\r', '\r'>(fP, fEnd);
    AppendWide(fOut, fP, q);
    fP = q;
    if (fP >= fEnd) break;
    if (*fP == '\r') {
      fOut.Put(u'\n');
      if (++fP < fEnd && *fP == '\n') ++fP;
      continue;
    }
    if (++fP >= fEnd) break;  // a '-' at the end of the text
    if (*fP == '-') {
      const Unit* gt = FindAny<'>', '>', '>'>(fP + 1, fEnd);
      fP = gt < fEnd ? gt + 1 : fEnd;
      closed = true;
      break;
    }
    fOut.Put(u'-');
  }
  std::u16string_view value;
  if (closed)
    value = TakeBuilt();
  else
    fOut.Clear();
  Attach(parent, fTree.New<TXMLComment>(value));
}

template <class Unit>
void TXMLParser<Unit>::ReadDocumentType(TXMLNode& parent) {
  while (fP < fEnd && IsWhite(*fP)) ++fP;
  // Up to a '>' outside quotes and square brackets; a quoted run is copied as it is.
  fOut.Clear();
  int depth = 0;
  Unit quote = 0;
  bool closed = false;
  while (fP < fEnd) {
    const Unit c = *fP;
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      ++depth;
    } else if (c == ']') {
      --depth;
    } else if (c == '>' && depth <= 0) {
      ++fP;
      closed = true;
      break;
    }
    const TChar ch = At(fP);
    fOut.Put(ch);
    fP += ch.length;
  }
  std::u16string value;
  if (closed)
    value = TakeBuilt();
  else
    fOut.Clear();
  auto docType = MakeNode<TXMLDocumentType>(fCore, std::move(value));
  parent.AppendNewChild(docType);
  fDocument.SetDocTypeNode(docType);
}

// ---------------------------------------------------------------------------------------------

namespace {

// Reads with a parser of the source's width; true when a declaration switched the encoding.
template <class Unit>
bool ReadWith(TXMLDocument& document, TXMLTreeMemory& tree, TXMLSource& source, std::u16string& previous) {
  std::basic_string_view<Unit> text;
  size_t tail;
  if constexpr (sizeof(Unit) == 1) {
    text = source.Utf8();
    tail = source.Utf8Tail();
  } else {
    text = source.Utf16();
    tail = text.size();
  }
  TXMLParser<Unit> parser(document, tree, source, text, tail);
  try {
    const bool switched = parser.ReadDocument(previous);
    previous = parser.PreviousText();
    return switched;
  } catch (...) {
    previous = parser.PreviousText();
    throw;
  }
}

}  // namespace

void ParseInto(TXMLDocument& document, TXMLSource& source, std::u16string& previous) {
  // The tree goes into memory of its own, kept by the references to its nodes (the document's
  // first of all).
  const std::shared_ptr<TXMLTreeMemory> tree = TXMLTreeMemory::Make(*document.Core());
  previous.clear();
  try {
    // An XML declaration may switch the text to another encoding: the rest is read again from
    // after it, in the new encoding's units.
    while (source.IsUtf8() ? ReadWith<char>(document, *tree, source, previous)
                           : ReadWith<char16_t>(document, *tree, source, previous)) {
    }
    auto& unclosed = document.UnclosedElementList;
    if (!unclosed.empty()) {
      std::string names;
      for (const auto& element : unclosed) {
        if (!names.empty()) names += ", ";
        names += element->TagName();
      }
      throw EXMLException::CreateParseError(3, {names}, 41);
    }
  } catch (...) {
    tree->DoneBuilding();  // the nodes read so far stay
    throw;
  }
  tree->DoneBuilding();
}

}  // namespace xmldom
