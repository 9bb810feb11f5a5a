#include "lib/orm/KorJSONWriter.h"

#include <cstring>

#include "lib/orm/KorJSONParse.h"

namespace kor {

TJSONWriter::TJSONWriter(TStream* aStream, bool Expand, bool withID, TSQLFieldBits Fields)
    : TTextWriter(aStream, aStream ? 8192 : 4096), fExpand(Expand), fWithID(withID), fFields(Fields) {
  if (!aStream) UseOwnedStream();
}

TJSONWriter::TJSONWriter(TStream* aStream, bool Expand, bool withID, TSQLFieldBits Fields, int32_t aBufSize)
    : TTextWriter(aStream, aBufSize), fExpand(Expand), fWithID(withID), fFields(Fields) {
  if (!aStream) UseOwnedStream();
}

void TJSONWriter::AddColumns(int32_t aKnownRowsCount) {
  if (fExpand) {
    // The prefix of each value, escaped once here rather than at every row.
    auto prefix = TTextWriter::CreateOwnedStream();
    for (RawUTF8& name : ColNames) {
      prefix->CancelAll();
      prefix->Add('"');
      prefix->AddJSONEscape(name);
      prefix->Add('"', ':');
      name = prefix->Text();
    }
    return;
  }
  AddShort("{\"fieldCount\":");
  Add(static_cast<int32_t>(ColNames.size()));
  if (aKnownRowsCount > 0) {
    AddShort(",\"rowCount\":");
    Add(aKnownRowsCount);
  }
  AddShort(",\"values\":[");
  for (const RawUTF8& name : ColNames) {
    Add('"');
    AddJSONEscape(name);
    Add('"', ',');
  }
  fStartDataPosition = (fStream ? fStream->Position() : 0) + PendingBytes() - 1;
}

void TJSONWriter::CancelAllVoid() {
  CancelAll();
  if (!fStream) throw EStreamError("TTextWriter has no stream to write to");
  if (fExpand)
    fStream->WriteBuffer("[]\n", 3);
  else
    fStream->WriteBuffer("{\"FieldCount\":0}", 16);
}

void TJSONWriter::TrimFirstRow() {
  auto* m = dynamic_cast<TMemoryStream*>(fStream);
  if (!m || fExpand || fStartDataPosition <= 0) return;
  Flush();
  int64_t end = m->Position();
  // Only the stream's end can be cut: a writer in the middle of other data leaves it alone.
  if (end <= fStartDataPosition || m->Size() != end) return;
  // A zero byte after the written data (kept beyond the size) ends the text that the skip reads.
  m->WriteBuffer("", 1);
  m->SetSize(end);
  char* base = static_cast<char*>(m->Memory());
  char* rowStart = base + fStartDataPosition + 1;
  const char* next = JSONSkipArrayItems(rowStart, static_cast<int32_t>(ColNames.size()));
  if (!next || ColNames.empty()) return;
  int64_t skipped = next - rowStart;
  std::memmove(rowStart, next, static_cast<size_t>(base + end - next));
  m->SetSize(end - skipped);
}

}  // namespace kor
