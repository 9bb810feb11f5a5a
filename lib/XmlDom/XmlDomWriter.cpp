// Writing nodes as XML text: escaping, line ends, and the layout of the three output formats.

#include <algorithm>
#include <array>
#include <cstdint>

#include "lib/XmlDom/XmlDomNodes.h"
#include "lib/XmlDom/XmlDomStreams.h"
#include "lib/XmlDom/XmlDom_LookupTables.h"

namespace xmldom {
namespace {

constexpr int32_t kAfterTopLevelContent = INT32_MAX;

// Characters that escaping replaces: 1 in attribute values and text, 2 in text only.
constexpr auto kEscapes = [] {
  std::array<uint8_t, 128> t{};
  for (char c : {'&', '<', '>', '"', '\''}) t[static_cast<size_t>(c)] = 1;
  t['\n'] = 2;
  t['\r'] = 2;
  return t;
}();

// Writes `value` escaped. In text (not in attribute values) an LF is written as CR LF, and a CR,
// which a reader would take for a line end, as a character reference.
template <class Out>
void WriteEscaped(Out& out, std::u16string_view value, bool text) {
  const uint8_t hit = text ? 3 : 1;
  size_t start = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    const char16_t c = value[i];
    if (c >= 128 || !(kEscapes[c] & hit)) continue;
    std::u16string_view replacement;
    switch (c) {
      case u'&': replacement = u"&amp;"; break;
      case u'<': replacement = u"&lt;"; break;
      case u'>': replacement = u"&gt;"; break;
      case u'"': replacement = u"&quot;"; break;
      case u'\'': replacement = u"&apos;"; break;
      case u'\n': replacement = u"\r\n"; break;
      default: replacement = u"&#13;"; break;  // CR in text
    }
    if (i > start) out.WriteString(value.substr(start, i - start));
    out.WriteString(replacement);
    start = i + 1;
  }
  if (start < value.size()) out.WriteString(value.substr(start));
}

// Comment text: LF as CR LF, nothing escaped.
template <class Out>
void WriteWithLineEnds(Out& out, std::u16string_view value) {
  size_t start = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != u'\n') continue;
    if (i > start) out.WriteString(value.substr(start, i - start));
    out.WriteString(u"\r\n");
    start = i + 1;
  }
  if (start < value.size()) out.WriteString(value.substr(start));
}

// An attribute: name="value".
template <class Out>
void WriteAttributeSyntax(Out& out, std::u16string_view name, std::u16string_view value) {
  if (name.empty()) throw EXMLException::CreateParseError(12, {}, 59);
  out.WriteString(u" ");
  out.WriteString(name);
  out.WriteString(u"=\"");
  WriteEscaped(out, value, false);
  out.WriteString(u"\"");
}

// A child written through the same kind of stream as its parent.
inline void WriteNode(const TXMLNode& node, IUnicodeWriteStream& out) { node.Write(out); }
inline void WriteNode(const TXMLNode& node, TXMLWriteStream& out) { node.WriteXml(out); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// TXMLWriteStream

TXMLWriteStream::TXMLWriteStream(std::ostream& stream) : fWriter(stream, 10240) {}

void TXMLWriteStream::SetEncoding(TEncodingPtr value) {
  bool bom = !value->IsSingleByte() && value->CodePage() != TEncoding::UTF8()->CodePage();
  fWriter.SetEncoding(std::move(value));
  fWriter.SetWriteBOM(bom);
}

void TXMLWriteStream::IncreaseIndent() {
  if (fIndent == kAfterTopLevelContent) fIndent = 0;
  ++fIndent;
}

void TXMLWriteStream::DecreaseIndent() {
  if (fIndent == 1)
    fIndent = kAfterTopLevelContent;
  else
    --fIndent;
}

void TXMLWriteStream::WriteLineBreakAndIndent(bool aForceLineBreak) {
  if (fOutputFormat == ofNone) return;
  if (aForceLineBreak || fIndent > 0) fWriter.WriteString(u"\r\n");
  if (fOutputFormat == ofIndent && fIndent >= 1 && fIndent <= 1073741823) {
    static const std::u16string blanks(64, u' ');
    size_t n = static_cast<size_t>(fIndent) * 2;
    while (n > 0) {
      size_t chunk = std::min(n, blanks.size());
      fWriter.WriteString(std::u16string_view(blanks).substr(0, chunk));
      n -= chunk;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Write operations of the node kinds

void TXMLNode::WriteToStream(IUnicodeWriteStream& outputStream) const {
  if (auto* own = dynamic_cast<TXMLWriteStream*>(&outputStream))
    WriteXml(*own);
  else
    Write(outputStream);
}

template <class Out>
void TXMLNode::WriteChildren(Out& out) const {
  for (size_t i = 0; i < ChildCount(); ++i) WriteNode(*ChildAt(i), out);
}

template <class Out>
void TXMLNode::WriteSyntax(Out& out) const {
  if (!ChildCount()) return;
  out.IncreaseIndent();
  WriteChildren(out);
  out.DecreaseIndent();
}

template <class Out>
void TXMLDocument::WriteSyntax(Out& out) const {
  if (!ChildCount()) return;
  out.IncreaseIndent();
  for (size_t i = 0; i < ChildCount(); ++i) {
    if (i > 0) out.WriteLineBreakAndIndent(true);
    WriteNode(*ChildAt(i), out);
  }
  out.DecreaseIndent();
}

template <class Out>
void TXMLElement::WriteSyntax(Out& out) const {
  out.WriteLineBreakAndIndent(false);
  out.WriteString(u"<");
  out.WriteString(NodeNameView());
  if (HoldsReadAttrs()) {
    // Attributes the element holds as read, written from their ids without making a list.
    const TDictionary& table = fCore->Dictionary;
    // The bounds taken once: the writes between could change them as far as the compiler knows.
    for (const TReadAttr *a = ReadAttrsBegin(), *end = ReadAttrsEnd(); a != end; ++a)
      WriteAttributeSyntax(out, table.Get(a->nameId),
                           a->valueId == kNoValueId ? std::u16string_view() : std::u16string_view(table.Get(a->valueId)));
  } else if (FAttributes) {
    if (FAttributes->HoldsRead()) {
      // Attributes as the parser read them, written from their ids without making their nodes.
      const TDictionary& table = fCore->Dictionary;
      for (const TXMLAttrList::TReadAttr& a : FAttributes->ReadAttrs())
        WriteAttributeSyntax(out, table.Get(a.nameId),
                             a.valueId == kNoValueId ? std::u16string_view() : std::u16string_view(table.Get(a.valueId)));
    } else {
      for (size_t i = 0; i < FAttributes->Count(); ++i) WriteNode(*FAttributes->At(i), out);
    }
  }
  const TXMLNode* parent = Parent();
  if (fCore->WhiteSpaceHandling == wsAutoTag && parent) {
    if (parent->NodeType() == TNodeType::DOCUMENT) {
      if (FPreserveWhiteSpace) out.WriteString(u" xml:space=\"preserve\"");
    } else if (parent->NodeType() == TNodeType::ELEMENT &&
               static_cast<const TXMLElement*>(parent)->FPreserveWhiteSpace != FPreserveWhiteSpace) {
      out.WriteString(FPreserveWhiteSpace ? u" xml:space=\"preserve\"" : u" xml:space=\"default\"");
    }
  }
  if (!ChildCount()) {
    out.WriteString(out.OutputFormat() == ofIndent ? u" />" : u"/>");
    return;
  }
  out.WriteString(u">");
  out.IncreaseIndent();
  if (HoldsText())
    WriteEscaped(out, HeldText(), true);  // as its text node would be written
  else
    WriteChildren(out);
  out.DecreaseIndent();
  if (!(HoldsText() || (ChildCount() == 1 && ChildAt(0)->IsTextElement()))) out.WriteLineBreakAndIndent(false);
  out.WriteString(u"</");
  out.WriteString(NodeNameView());
  out.WriteString(u">");
}

template <class Out>
void TXMLAttr::WriteSyntax(Out& out) const {
  WriteAttributeSyntax(out, NodeNameView(), ValueView());
}

template <class Out>
void TXMLText::WriteSyntax(Out& out) const {
  WriteEscaped(out, FNodeValue, true);
}

template <class Out>
void TXMLCDATASection::WriteSyntax(Out& out) const {
  out.WriteLineBreakAndIndent(true);
  out.WriteString(u"<![CDATA[");
  out.WriteString(FNodeValue);
  out.WriteString(u"]]>");
}

template <class Out>
void TXMLComment::WriteSyntax(Out& out) const {
  // "--" inside a comment, or a "-" before its end, would end it early or make it malformed.
  if (FNodeValue.find(u"--") != std::u16string::npos ||
      (!FNodeValue.empty() && FNodeValue.back() == u'-'))
    throw EXMLException::CreateParseError(5, {}, 8);
  out.WriteLineBreakAndIndent(true);
  out.WriteString(u"<!--");
  WriteWithLineEnds(out, FNodeValue);
  out.WriteString(u"-->");
}

template <class Out>
void TXMLProcessingInstruction::WriteSyntax(Out& out) const {
  // "?>" inside the data would end the instruction early.
  if (FData.find(u"?>") != std::u16string::npos) throw EXMLException::CreateParseError(5, {}, 31);
  out.WriteLineBreakAndIndent(false);
  out.WriteString(u"<?");
  out.WriteString(FTarget);
  out.WriteString(u" ");
  out.WriteString(FData);
  out.WriteString(u"?>");
}

template <class Out>
void TXMLDocumentType::WriteSyntax(Out& out) const {
  out.WriteLineBreakAndIndent(false);
  out.WriteString(u"<!DOCTYPE ");
  out.WriteString(FNodeValue);
  out.WriteString(u">");
}

// Each kind writes through either stream with the same code.
#define QM_XML_WRITE_BOTH(Class)                                                        \
  void Class::Write(IUnicodeWriteStream& out) const { WriteSyntax(out); }              \
  void Class::WriteXml(TXMLWriteStream& out) const { WriteSyntax(out); }

QM_XML_WRITE_BOTH(TXMLNode)
QM_XML_WRITE_BOTH(TXMLDocument)
QM_XML_WRITE_BOTH(TXMLElement)
QM_XML_WRITE_BOTH(TXMLAttr)
QM_XML_WRITE_BOTH(TXMLText)
QM_XML_WRITE_BOTH(TXMLCDATASection)
QM_XML_WRITE_BOTH(TXMLComment)
QM_XML_WRITE_BOTH(TXMLProcessingInstruction)
QM_XML_WRITE_BOTH(TXMLDocumentType)

#undef QM_XML_WRITE_BOTH

}  // namespace xmldom
