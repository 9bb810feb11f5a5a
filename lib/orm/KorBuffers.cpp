/*
 * Reads and writes a compact binary format over files, streams and memory. A TFileBufferWriter
 * gathers bytes in one fixed buffer, hands it to its stream when room runs short, and needs a last
 * Flush before it is destroyed. TMemoryMap maps a file read-only for TFileBufferReader and the
 * mapped stream, so pointers into the data hold only until the map is released. Arrays start with
 * a count and layout details, and mostly go on in chunks: a 4-byte length, then values that never
 * straddle two chunks. The array writers and readers mirror each other byte for byte, so a change
 * to one needs the same change in the other.
 */
#include "lib/orm/KorBuffers.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "lib/orm/KorCase.h"
#include "lib/orm/KorRawUTF8List.h"
#include "lib/orm/KorTypeLayout.h"

namespace kor {

// ---- memory maps ---------------------------------------------------------------------------------

bool TMemoryMap::Map(int aFile) {
  // An empty file counts as a failure, since mmap refuses a zero length, and so does one above
  // 2147483647 bytes. The descriptor stays the caller's: fFileLocal is not set here, so UnMap will
  // not close it.
  struct stat st;
  if (aFile < 0 || ::fstat(aFile, &st) != 0) return false;
  fFileSize = st.st_size;
  if (fFileSize == 0 || fFileSize > 2147483647) return false;
  void* p = ::mmap(nullptr, static_cast<size_t>(fFileSize), PROT_READ, MAP_SHARED, aFile, 0);
  if (p == MAP_FAILED) return false;
  fBuf = static_cast<const uint8_t*>(p);
  fBufSize = static_cast<uint32_t>(fFileSize);
  fFile = aFile;
  fMap = true;
  return true;
}

// Opens the file itself and then marks the descriptor as its own through fFileLocal, which makes
// UnMap close it.
bool TMemoryMap::Map(const std::string& aFileName) {
  int fd = ::open(aFileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  if (!Map(fd)) {
    ::close(fd);
    // fFile was not set by the failed call, so UnMap could not have closed this descriptor later.
    return false;
  }
  fFileLocal = true;
  return true;
}

// Assigning a fresh TMemoryMap at the end clears fMap, so a second call does nothing, and memory
// that was only lent (fMap false) is forgotten without being unmapped.
void TMemoryMap::UnMap() {
  if (fMap) {
    ::munmap(const_cast<uint8_t*>(fBuf), fBufSize);
    // Only a descriptor opened by name is closed; one passed in by number is left open.
    if (fFileLocal && fFile >= 0) ::close(fFile);
  }
  *this = TMemoryMap();
}

// Any origin other than the first two is taken as the end of the file. The result is the new
// position from the start, or -1 when the seek fails, for example on a pipe.
int64_t SeekFile64(int aHandle, int64_t Offset, TSeekOrigin Origin) {
  int whence = Origin == soFromBeginning ? SEEK_SET : Origin == soFromCurrent ? SEEK_CUR : SEEK_END;
  off_t r = ::lseek(aHandle, static_cast<off_t>(Offset), whence);
  return r < 0 ? -1 : static_cast<int64_t>(r);
}

// ---- read-only streams -------------------------------------------------------------------------------

TKorMemoryStream::TKorMemoryStream(const std::string& aText) {
  SetPointer(const_cast<char*>(aText.data()), static_cast<int64_t>(aText.size()));
}

// A null Data gives an empty stream whatever DataLen says.
TKorMemoryStream::TKorMemoryStream(const void* Data, int64_t DataLen) {
  SetPointer(const_cast<void*>(Data), Data ? DataLen : 0);
}

// The stream is read-only, so each write raises instead of returning a short count. The const_cast
// in the constructors relies on this.
int64_t TKorMemoryStream::Write(const void*, int64_t) { throw EStreamError("TKorMemoryStream.Write"); }

// fFileStream owns the descriptor and stays alive with the object, while the map only borrows it.
TKorMemoryStreamMapped::TKorMemoryStreamMapped(const std::string& aFileName) {
  fFileStream = std::make_unique<TFileStream>(aFileName, TFileStream::fmOpenRead);
  MapAll(fFileStream->Handle());
}

// The caller keeps the descriptor and closes it.
TKorMemoryStreamMapped::TKorMemoryStreamMapped(int aFile) { MapAll(aFile); }

// Shared end of both constructors. Because Map refuses a size of 0, an empty file raises here
// instead of giving an empty stream.
void TKorMemoryStreamMapped::MapAll(int aFile) {
  if (!fMap.Map(aFile)) throw EKorException("%s mapping error", std::string("TKorMemoryStreamMapped"));
  SetPointer(const_cast<uint8_t*>(fMap.fBuf), fMap.fBufSize);
}

// The destructor body runs before the members are destroyed, so the pages are released before
// fFileStream goes.
TKorMemoryStreamMapped::~TKorMemoryStreamMapped() { fMap.UnMap(); }

// ---- buffered writer -----------------------------------------------------------------------------

namespace {
// Every array keeps a margin at the end of the buffer (8 bytes for texts, 32 for integers).
constexpr int32_t kMinBufLen = 64;
// 4 MiB. It also keeps positions inside the buffer far from the limit of int32_t.
constexpr int32_t kMaxBufLen = 4194304;
// The lower bound guarantees progress: in an empty 64-byte buffer an integer chunk runs from byte
// 4 to the margin at byte 32, so at least one value fits.
int32_t ClampBufLen(int32_t n) { return std::clamp(n, kMinBufLen, kMaxBufLen); }
}  // namespace

// Members are initialised in the order of their declaration, so fBufLen must stay declared before
// fBuf, whose size it gives. The stream belongs to the caller unless fInternalStream is set
// afterwards.
TFileBufferWriter::TFileBufferWriter(TStream* aStream, int32_t BufLen)
    : fBufLen(ClampBufLen(BufLen)), fStream(aStream), fBuf(static_cast<size_t>(fBufLen), '\0') {}

TFileBufferWriter::TFileBufferWriter(int aFile, int32_t BufLen)
    : TFileBufferWriter(new THandleStream(aFile), BufLen) {
  // Marks the stream wrapper created above for deletion by the destructor.
  fInternalStream = true;
}

TFileBufferWriter::TFileBufferWriter(const std::string& aFileName, int32_t BufLen)
    : TFileBufferWriter(new TFileStream(aFileName, TFileStream::fmCreate), BufLen) {
  fInternalStream = true;
}

std::unique_ptr<TFileBufferWriter> TFileBufferWriter::CreateInMemoryStream() {
  auto w = std::make_unique<TFileBufferWriter>(new THeapMemoryStream, 4096);
  w->fInternalStream = true;
  return w;
}

// Does not flush: bytes still in the buffer are dropped, so Flush must be called first.
TFileBufferWriter::~TFileBufferWriter() {
  if (fInternalStream) delete fStream;
}

void TFileBufferWriter::FlushBuffer() {
  if (fPos > 0) {
    // On failure the stream raises and the buffer keeps its bytes.
    fStream->WriteBuffer(fBuf.data(), fPos);
    // Reset only after the write succeeded, so that a later call can try the same bytes again.
    fPos = 0;
  }
}

// Returns the bytes written since the previous Flush, counting both buffered data and data sent
// straight to the stream, and starts a new count.
int64_t TFileBufferWriter::Flush() {
  FlushBuffer();
  int64_t r = fTotalWritten;
  fTotalWritten = 0;
  return r;
}

void TFileBufferWriter::Write(const void* Data, int64_t DataLen) {
  if (DataLen <= 0 || !Data) return;
  // The sum is computed in 64 bits because DataLen is int64_t.
  if (fPos + DataLen > fBufLen) {
    // The older bytes must reach the stream first, or a large block sent directly below would
    // overtake them.
    FlushBuffer();
    // A block of exactly fBufLen bytes still goes through the now empty buffer; only a larger one
    // bypasses it.
    if (DataLen > fBufLen) {
      fStream->WriteBuffer(Data, DataLen);
      fTotalWritten += DataLen;
      return;
    }
  }
  std::memcpy(Buf() + fPos, Data, static_cast<size_t>(DataLen));
  fPos += static_cast<int32_t>(DataLen);
  fTotalWritten += DataLen;
}

void TFileBufferWriter::WriteVarUInt32(uint32_t Value) {
  // A 32-bit value takes at most 5 bytes and a 64-bit one at most 10, so 16 free bytes are enough
  // for either, and the encoder can write without checks.
  if (fBufLen - fPos < 16) FlushBuffer();
  int32_t p = static_cast<int32_t>(ToVarUInt32(Value, Buf() + fPos) - Buf());
  fTotalWritten += p - fPos;
  fPos = p;
}

// ZigZag maps small negative numbers to small unsigned ones (0, -1, 1, -2 become 0, 1, 2, 3), so
// that they also take one byte.
void TFileBufferWriter::WriteVarInt32(int32_t Value) { WriteVarUInt32(ZigZag32(Value)); }

void TFileBufferWriter::WriteVarUInt64(uint64_t Value) {
  if (fBufLen - fPos < 16) FlushBuffer();
  int32_t p = static_cast<int32_t>(ToVarUInt64(Value, Buf() + fPos) - Buf());
  fTotalWritten += p - fPos;
  fPos = p;
}

// The length in bytes comes first, as ReadRawUTF8 expects; an empty text is the single byte 0.
void TFileBufferWriter::Write(const RawUTF8& Text) {
  WriteVarUInt32(static_cast<uint32_t>(Text.size()));
  Write(Text.data(), static_cast<int64_t>(Text.size()));
}

// Writes from the start of the stream's memory, not from its current position. A negative or too
// large size means the whole stream, and a null stream is written as length 0.
void TFileBufferWriter::WriteStream(TCustomMemoryStream* aStream, int64_t aStreamSize) {
  int64_t available = aStream ? aStream->Size() : 0;
  if (aStreamSize < 0 || aStreamSize > available) aStreamSize = available;
  WriteVarUInt32(static_cast<uint32_t>(aStreamSize));
  if (aStreamSize > 0) Write(aStream->Memory(), aStreamSize);
}

// Closes a chunk that the caller has built directly in the buffer: fills in the length left open
// at LengthAt, which excludes its own 4 bytes, and only now moves fPos and the total past it.
// Until then the chunk's bytes do not count as written.
void TFileBufferWriter::EndChunk(int32_t LengthAt, int32_t End) {
  int32_t len = End - LengthAt - 4;
  std::memcpy(Buf() + LengthAt, &len, 4);
  fTotalWritten += End - LengthAt;
  fPos = End;
}

// Layout: count, common size, then chunks. A common size above 0 means that the texts follow one
// another without lengths; 0 means that each has its own length in front.
void TFileBufferWriter::WriteRawUTF8DynArray(const RawUTF8* Values, int32_t ValuesCount) {
  if (ValuesCount < 0 || (!Values && ValuesCount)) ValuesCount = 0;
  WriteVarUInt32(static_cast<uint32_t>(ValuesCount));
  if (!ValuesCount) return;
  size_t fixed = Values[0].size();
  // Stops at the first different size. Empty texts also give 0, so each of them still takes one
  // length byte and a chunk can never hold texts in no bytes.
  for (int32_t i = 1; i < ValuesCount && fixed; ++i)
    if (Values[i].size() != fixed) fixed = 0;
  WriteVarUInt32(static_cast<uint32_t>(fixed));
  int32_t n = 0;
  while (n < ValuesCount) {
    if (fBufLen - fPos < 8) FlushBuffer();
    int32_t lenAt = fPos;
    uint8_t* P = Buf() + fPos + 4;
    // With a 4096-byte buffer that is empty, a chunk can take 4096 - 8 - 4 = 4084 bytes of texts.
    uint8_t* PEnd = Buf() + fBufLen - 8;
    while (n < ValuesCount) {
      const RawUTF8& s = Values[n];
      size_t need = fixed ? s.size() : VarUInt32Length(static_cast<uint32_t>(s.size())) + s.size();
      // P may already lie past PEnd when little room was left, and the subtraction would then be
      // negative and turn into a huge size_t, so this is tested first.
      if (P > PEnd || static_cast<size_t>(PEnd - P) < need) break;
      if (!fixed) P = ToVarUInt32(static_cast<uint32_t>(s.size()), P);
      std::memcpy(P, s.data(), s.size());
      P += s.size();
      ++n;
    }
    int32_t end = static_cast<int32_t>(P - Buf());
    // Nothing fitted. If the buffer held older bytes, emptying it may be enough; at position 0 the
    // text is too long for any chunk in this buffer.
    if (end == lenAt + 4) {
      if (lenAt > 0) {
        FlushBuffer();  // retry in an empty buffer
        continue;
      }
      // A text too long for the buffer makes a chunk of its own, written straight through.
      const RawUTF8& s = Values[n++];
      // 4 bytes of chunk length and at most 5 of text length.
      uint8_t head[9];
      int32_t len = static_cast<int32_t>(fixed ? s.size() : VarUInt32Length(static_cast<uint32_t>(s.size())) + s.size());
      std::memcpy(head, &len, 4);
      uint8_t* h = head + 4;
      if (!fixed) h = ToVarUInt32(static_cast<uint32_t>(s.size()), h);
      Write(head, h - head);
      Write(s.data(), static_cast<int64_t>(s.size()));
      continue;
    }
    EndChunk(lenAt, end);
    if (n < ValuesCount) FlushBuffer();
  }
}

void TFileBufferWriter::WriteRawUTF8List(const TRawUTF8List* List, bool StoreObjectsAsVarUInt32) {
  if (!List) {
    WriteVarUInt32(0);
    return;
  }
  WriteRawUTF8DynArray(List->ListPtr().data(), List->Count());
  // The objects are stored as plain numbers: only the low 32 bits of each pointer value are kept.
  // The byte written next tells whether they follow.
  bool objects = StoreObjectsAsVarUInt32 && !List->ObjectPtr().empty();
  WriteByte(objects ? 1 : 0);
  if (objects)
    for (int32_t i = 0; i < List->Count(); ++i)
      WriteVarUInt32(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(List->ObjectPtr()[size_t(i)])));
}

void TFileBufferWriter::WriteVarUInt32Array(const int32_t* Values, int32_t ValuesCount,
                                            TFileBufferWriterKind DataLayout) {
  if (ValuesCount < 0 || (!Values && ValuesCount)) ValuesCount = 0;
  WriteVarUInt32(static_cast<uint32_t>(ValuesCount));
  if (!ValuesCount) return;
  WriteByte(static_cast<uint8_t>(DataLayout));
  // All arithmetic is unsigned, so differences wrap modulo 2^32 instead of overflowing, and the
  // reader's additions wrap back to the same values.
  auto U = [Values](int32_t i) { return static_cast<uint32_t>(Values[i]); };
  int32_t i = 0;
  if (DataLayout == wkOffsetU || DataLayout == wkOffsetI) {
    WriteVarUInt32(U(0));
    if (ValuesCount == 1) return;
    uint32_t step = U(1) - U(0);
    // Only a positive step qualifies, because 0 is the marker for "no constant step". The values
    // 10, 20, 30 are stored as 10 and step 10 with no chunks; 10, 20, 25 as 10, the marker 0, and
    // chunks with the differences 10 and 5.
    bool constant = static_cast<int32_t>(step) > 0;
    for (int32_t j = 2; j < ValuesCount && constant; ++j) constant = U(j) - U(j - 1) == step;
    if (constant) {
      WriteVarUInt32(step);
      return;
    }
    WriteVarUInt32(0);
    // The first value is already out, and the loops below need a predecessor for U(i - 1).
    i = 1;
  }
  // This layout has no chunk lengths: the values follow as plain 4-byte integers, and the count
  // alone tells where they end.
  if (DataLayout == wkUInt32) {
    while (i < ValuesCount) {
      if (fBufLen - fPos < 32) FlushBuffer();
      int32_t m = std::min<int32_t>(ValuesCount - i, (fBufLen - fPos) / 4);
      for (int32_t j = 0; j < m; ++j) {
        uint32_t v = U(i + j);
        std::memcpy(Buf() + fPos + 4 * j, &v, 4);
      }
      fPos += 4 * m;
      fTotalWritten += 4 * m;
      i += m;
    }
    return;
  }
  // With 32 to 36 bytes left, P is not below PEnd and the layouts other than wkSorted make a chunk
  // of length 0. The reader accepts it, and the shrinking room soon forces a flush.
  while (i < ValuesCount) {
    if (fBufLen - fPos < 32) FlushBuffer();
    int32_t lenAt = fPos;
    uint8_t* P = Buf() + fPos + 4;
    // P is tested before a value and not after, so the last one may run into the 32-byte margin.
    uint8_t* PEnd = Buf() + fBufLen - 32;
    switch (DataLayout) {
      case wkVarUInt32:
        for (; i < ValuesCount && P < PEnd; ++i) P = ToVarUInt32(U(i), P);
        break;
      case wkVarInt32:
        for (; i < ValuesCount && P < PEnd; ++i) P = ToVarInt32(Values[i], P);
        break;
      case wkOffsetU:
        for (; i < ValuesCount && P < PEnd; ++i) P = ToVarUInt32(U(i) - U(i - 1), P);
        break;
      case wkOffsetI:
        for (; i < ValuesCount && P < PEnd; ++i) P = ToVarInt32(static_cast<int32_t>(U(i) - U(i - 1)), P);
        break;
      case wkSorted: {
        // Order is judged on unsigned values, so a negative integer sorts above 2147483647. This
        // test covers the border between two chunks; the one in the loop covers the rest.
        if (i > 0 && U(i) < U(i - 1)) throw EKorException("WriteVarUInt32Array: data not sorted");
        // Each chunk starts with a raw 4-byte value, so it can be decoded without the chunk before
        // it.
        uint32_t prev = U(i);
        std::memcpy(P, &prev, 4);
        P += 4;
        ++i;
        while (i < ValuesCount && P < PEnd) {
          uint32_t v = U(i);
          if (v < prev) throw EKorException("WriteVarUInt32Array: data not sorted");
          uint32_t d = v - prev;
          if (d == 1) {
            // Counts how many values from i on each rise by 1. The test against 0 ends the run at
            // 4294967295, where adding 1 would wrap. For 10, 11, 12, 13 the chunk holds 10 raw and
            // then FF 03.
            int32_t n = 1;
            while (i + n < ValuesCount && U(i + n) == U(i + n - 1) + 1 && U(i + n) != 0) ++n;
            // A run above 65535 is cut into FE pieces, and the flag keeps FE for a short last
            // piece too: 65537 becomes FE FF FF, FE 02 00.
            bool longRun = n > 65535;
            // When the chunk fills up first, the rest of the run moves to the next chunk, which
            // opens with its own raw value.
            while (n > 0 && P < PEnd) {
              int32_t m = std::min<int32_t>(n, 65535);
              if (longRun || m > 255) {
                *P++ = 0xFE;
                *P++ = static_cast<uint8_t>(m);
                *P++ = static_cast<uint8_t>(m >> 8);
              } else if (m > 2) {
                *P++ = 0xFF;
                *P++ = static_cast<uint8_t>(m);
              } else {
                *P++ = 1;
                // A run of 1 or 2 is cheaper, or as cheap, as plain differences of 1.
                if (m == 2) *P++ = 1;
              }
              i += m;
              n -= m;
            }
            // The run moved i, so prev must follow to the last value written, or the next
            // difference would be too large.
            prev = U(i - 1);
            continue;
          }
          if (d > 65535) break;  // the value starts the next chunk with its own raw value
          // 0, FE and FF are markers, so a difference of 0, 254 or more takes 3 bytes: 300 becomes
          // 00 2C 01, and a duplicate 00 00 00.
          if (d >= 2 && d <= 253) {
            *P++ = static_cast<uint8_t>(d);
          } else {
            *P++ = 0;
            *P++ = static_cast<uint8_t>(d);
            *P++ = static_cast<uint8_t>(d >> 8);
          }
          prev = v;
          ++i;
        }
        break;
      }
      default: throw EKorException("WriteVarUInt32Array: unknown layout");
    }
    EndChunk(lenAt, static_cast<int32_t>(P - Buf()));
  }
}

// The 64-bit counterpart, with just two layouts: plain values, or differences that wrap modulo
// 2^64. It uses the same constant-step shortcut.
void TFileBufferWriter::WriteVarUInt64DynArray(const int64_t* Values, int32_t ValuesCount, bool Offset) {
  if (ValuesCount < 0 || (!Values && ValuesCount)) ValuesCount = 0;
  WriteVarUInt32(static_cast<uint32_t>(ValuesCount));
  if (!ValuesCount) return;
  WriteByte(Offset ? 1 : 0);
  auto U = [Values](int32_t i) { return static_cast<uint64_t>(Values[i]); };
  int32_t i = 0;
  if (Offset) {
    WriteVarUInt64(U(0));
    if (ValuesCount == 1) return;
    uint64_t step = U(1) - U(0);
    bool constant = static_cast<int64_t>(step) > 0;
    for (int32_t j = 2; j < ValuesCount && constant; ++j) constant = U(j) - U(j - 1) == step;
    if (constant) {
      WriteVarUInt64(step);
      return;
    }
    // A zero is the same single byte in 32-bit and 64-bit form, so the reader may take it with
    // ReadVarUInt64.
    WriteVarUInt32(0);
    i = 1;
  }
  while (i < ValuesCount) {
    if (fBufLen - fPos < 32) FlushBuffer();
    int32_t lenAt = fPos;
    uint8_t* P = Buf() + fPos + 4;
    uint8_t* PEnd = Buf() + fBufLen - 32;
    for (; i < ValuesCount && P < PEnd; ++i) P = ToVarUInt64(Offset ? U(i) - U(i - 1) : U(i), P);
    EndChunk(lenAt, static_cast<int32_t>(P - Buf()));
  }
}

// ---- reader --------------------------------------------------------------------------------------

void TFileBufferReader::Invalid() { throw EKorException("TFileBufferReader: invalid content"); }

// Lends the caller's memory without copying; it must stay valid until Close. fMap.fMap stays
// false, so Close will not unmap it.
void TFileBufferReader::OpenFrom(const void* aBuffer, uint32_t aBufferSize) {
  Close();
  fMap.fBuf = static_cast<const uint8_t*>(aBuffer);
  fMap.fBufSize = aBuffer ? aBufferSize : 0;
}

// False for a file that is missing, empty or too large to map.
bool TFileBufferReader::Open(const std::string& aFileName) {
  Close();
  return fMap.Map(aFileName);
}

void TFileBufferReader::Close() {
  if (fMap.fMap)
    fMap.UnMap();
  else
    fMap = TMemoryMap();
  fCurrentPos = 0;
}

// Copies what is left when fewer than Count bytes remain, so the caller must check the result.
int32_t TFileBufferReader::Read(void* Buffer, int32_t Count) {
  if (Count <= 0) return 0;
  uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(Count), Left());
  if (n) std::memcpy(Buffer, fMap.fBuf + fCurrentPos, n);
  fCurrentPos += n;
  return static_cast<int32_t>(n);
}

// Seven bits per byte, lowest first, with the high bit set when more follow: AC 02 gives 44 + 2 x
// 128 = 300. It stops after 5 bytes. Past the end a zero byte is assumed, so a cut number gives a
// partial value without an error.
uint32_t TFileBufferReader::ReadVarUInt32() {
  uint32_t v = 0;
  for (int shift = 0; shift <= 28; shift += 7) {
    uint8_t b = fCurrentPos < fMap.fBufSize ? fMap.fBuf[fCurrentPos++] : 0;
    v |= static_cast<uint32_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) break;
  }
  return v;
}

// As ReadVarUInt32, but with up to 10 bytes; of the tenth only the lowest bit still fits.
uint64_t TFileBufferReader::ReadVarUInt64() {
  uint64_t v = 0;
  for (int shift = 0; shift <= 63; shift += 7) {
    uint8_t b = fCurrentPos < fMap.fBufSize ? fMap.fBuf[fCurrentPos++] : 0;
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) break;
  }
  return v;
}

uint32_t TFileBufferReader::ReadRawUTF8(RawUTF8& Text) {
  uint32_t len = ReadVarUInt32();
  if (!len) {
    Text.clear();
    return 0;
  }
  // Tested before the assignment, so a corrupt length can neither read past the data nor allocate
  // memory for it.
  if (len > Left()) Invalid();
  Text.assign(reinterpret_cast<const char*>(fMap.fBuf + fCurrentPos), len);
  fCurrentPos += len;
  return len;
}

// The result points into the buffer itself and is valid until Close. When too little is left it is
// null and the position does not move.
const uint8_t* TFileBufferReader::ReadPointer(uint32_t DataLen) {
  if (DataLen > Left()) return nullptr;
  const uint8_t* p = fMap.fBuf + fCurrentPos;
  fCurrentPos += DataLen;
  return p;
}

// Moves the position past the whole chunk at once, so the caller must decode everything between
// Start and End.
void TFileBufferReader::ReadChunk(const uint8_t*& Start, const uint8_t*& End) {
  // Must come first: otherwise Left() - 4 below would wrap to a huge number.
  if (Left() < 4) Invalid();
  int32_t len;
  // memcpy, because a chunk may start at an unaligned address.
  std::memcpy(&len, fMap.fBuf + fCurrentPos, 4);
  if (len < 0 || static_cast<uint32_t>(len) > Left() - 4) Invalid();
  Start = fMap.fBuf + fCurrentPos + 4;
  End = Start + len;
  fCurrentPos += 4 + static_cast<uint32_t>(len);
}

const uint8_t* TFileBufferReader::CurrentMemory() const {
  return fCurrentPos < fMap.fBufSize ? fMap.fBuf + fCurrentPos : nullptr;
}

namespace {
// A count whose array would exceed the largest dynamic array is corrupt.
bool CountFits(uint64_t count, size_t elemSize) { return count * elemSize + 8 <= kMaxDynArrayBytes; }

// Unlike the reader's own ReadVarUInt32, this raises when the number is cut off by the end of the
// chunk.
uint32_t ChunkVarUInt32(const uint8_t*& s, const uint8_t* e) {
  uint32_t v;
  if (!ReadVarUInt32(s, e, v)) throw EKorException("TFileBufferReader: invalid content");
  return v;
}
uint64_t ChunkVarUInt64(const uint8_t*& s, const uint8_t* e) {
  uint64_t v;
  if (!ReadVarUInt64(s, e, v)) throw EKorException("TFileBufferReader: invalid content");
  return v;
}
uint32_t ChunkU16(const uint8_t*& s, const uint8_t* e) {
  if (e - s < 2) throw EKorException("TFileBufferReader: invalid content");
  uint32_t v = static_cast<uint32_t>(s[0] | s[1] << 8);
  s += 2;
  return v;
}
}  // namespace

// Values only grows and is not touched when the count is 0, so entries past the returned count
// keep older data and callers must use the result, not the size.
int32_t TFileBufferReader::ReadVarUInt32Array(TIntegerDynArray& Values) {
  uint32_t count = ReadVarUInt32();
  if (!count) return 0;
  if (count > INT32_MAX || !CountFits(count, 4) || Left() < 1) Invalid();
  uint8_t layout = fMap.fBuf[fCurrentPos++];
  switch (layout) {
    case wkUInt32:
      // This single check lets the copy loop below run without testing each value.
      if (static_cast<uint64_t>(count) * 4 > Left()) Invalid();
      break;
    case wkVarUInt32:
    case wkVarInt32:
      if (count > Left()) Invalid();  // a byte at least per value
      break;
    // A constant step or a run can describe many values in a few bytes, so the bytes left say
    // nothing about the count here; only CountFits limits it.
    case wkSorted:
    case wkOffsetU:
    case wkOffsetI: break;
    default: Invalid();
  }
  if (Values.size() < count) Values.resize(count);
  auto set = [&Values](uint32_t i, uint32_t v) { Values[i] = static_cast<int32_t>(v); };
  auto get = [&Values](uint32_t i) { return static_cast<uint32_t>(Values[i]); };
  uint32_t i = 0;
  if (layout == wkOffsetU || layout == wkOffsetI) {
    set(0, ReadVarUInt32());
    if (count == 1) return 1;
    uint32_t step = ReadVarUInt32();
    if (step) {
      // Step 10 from 10 gives 10, 20, 30; the product wraps modulo 2^32 just as the writer's
      // differences did.
      for (uint32_t j = 1; j < count; ++j) set(j, get(0) + j * step);
      return static_cast<int32_t>(count);
    }
    i = 1;
  }
  if (layout == wkUInt32) {
    for (; i < count; ++i, fCurrentPos += 4) {
      uint32_t v;
      std::memcpy(&v, fMap.fBuf + fCurrentPos, 4);
      set(i, v);
    }
    return static_cast<int32_t>(count);
  }
  // A chunk of length 0 still uses up its 4 bytes, so corrupt data cannot keep this loop going for
  // ever.
  while (i < count) {
    const uint8_t *s, *e;
    ReadChunk(s, e);
    if (layout == wkSorted) {
      if (e - s < 4) Invalid();
      uint32_t v;
      std::memcpy(&v, s, 4);
      s += 4;
      if (i >= count) Invalid();
      set(i++, v);
      while (s < e) {
        uint8_t b = *s++;
        uint32_t n = 1;
        if (b == 0) {
          v += ChunkU16(s, e);
        } else if (b == 0xFE || b == 0xFF) {
          if (b == 0xFE) {
            n = ChunkU16(s, e);
          } else {
            if (s >= e) Invalid();
            n = *s++;
          }
          // Written as a subtraction because i never exceeds count, while i + n could wrap.
          if (n > count - i) Invalid();
          // v is raised before it is stored, since the value already in v was stored in the
          // previous step.
          for (uint32_t k = 0; k < n; ++k) set(i++, ++v);
          continue;
        } else {
          v += b;
        }
        if (i >= count) Invalid();
        set(i++, v);
      }
      continue;
    }
    while (s < e) {
      if (i >= count) Invalid();
      uint32_t u = ChunkVarUInt32(s, e);
      switch (layout) {
        case wkVarUInt32: set(i, u); break;
        case wkVarInt32: set(i, static_cast<uint32_t>(UnZigZag32(u))); break;
        // The previous element serves as the running sum, also across chunks; i is at least 1 here
        // because the first value was read before the chunks.
        case wkOffsetU: set(i, get(i - 1) + u); break;
        default: set(i, get(i - 1) + static_cast<uint32_t>(UnZigZag32(u))); break;
      }
      ++i;
    }
  }
  if (i != count) Invalid();
  return static_cast<int32_t>(count);
}

// As with the integers, Values only grows and the result is the number of valid entries.
int32_t TFileBufferReader::ReadRawUTF8DynArray(TRawUTF8DynArray& Values) {
  uint32_t count = ReadVarUInt32();
  if (!count) return 0;
  uint32_t fixed = ReadVarUInt32();
  // Each text takes a byte at least (its length, or its common size).
  if (count > INT32_MAX || count > Left() || !CountFits(count, sizeof(RawUTF8)) ||
      (fixed && static_cast<uint64_t>(count) * fixed > Left()))
    Invalid();
  if (Values.size() < count) Values.resize(count);
  uint32_t i = 0;
  while (i < count) {
    const uint8_t *s, *e;
    ReadChunk(s, e);
    while (s < e) {
      if (i >= count) Invalid();
      uint32_t len = fixed;
      if (!fixed) len = ChunkVarUInt32(s, e);
      // A text must end inside its own chunk, even when more data follows.
      if (len > static_cast<size_t>(e - s)) Invalid();
      Values[i++].assign(reinterpret_cast<const char*>(s), len);
      s += len;
    }
  }
  return static_cast<int32_t>(count);
}

int32_t TFileBufferReader::ReadVarUInt64DynArray(TInt64DynArray& Values) {
  uint32_t count = ReadVarUInt32();
  if (!count) return 0;
  if (count > INT32_MAX || !CountFits(count, 8) || Left() < 1) Invalid();
  uint8_t offset = fMap.fBuf[fCurrentPos++];
  // Plain values take a byte at least, which bounds the count; with differences a constant step
  // may stand for any number of values.
  if (offset > 1 || (!offset && count > Left())) Invalid();
  if (Values.size() < count) Values.resize(count);
  auto get = [&Values](uint32_t i) { return static_cast<uint64_t>(Values[i]); };
  auto set = [&Values](uint32_t i, uint64_t v) { Values[i] = static_cast<int64_t>(v); };
  uint32_t i = 0;
  if (offset) {
    set(0, ReadVarUInt64());
    if (count == 1) return 1;
    uint64_t step = ReadVarUInt64();
    if (step) {
      for (uint32_t j = 1; j < count; ++j) set(j, get(0) + j * step);
      return static_cast<int32_t>(count);
    }
    i = 1;
  }
  while (i < count) {
    const uint8_t *s, *e;
    ReadChunk(s, e);
    while (s < e) {
      if (i >= count) Invalid();
      uint64_t u = ChunkVarUInt64(s, e);
      set(i, offset ? get(i - 1) + u : u);
      ++i;
    }
  }
  return static_cast<int32_t>(count);
}

// ---- other routines ------------------------------------------------------------------------------

int CompareTextLen(const char* P1, const char* P2, size_t Len, int Equal) {
  // The table only decides whether two bytes differ; the result is then the difference of the
  // bytes as they stand, so "a" against "b" gives 97 - 98 = -1.
  for (size_t i = 0; i < Len; ++i) {
    uint8_t a = static_cast<uint8_t>(P1[i]), b = static_cast<uint8_t>(P2[i]);
    if (UpperAnsi7Table[a] != UpperAnsi7Table[b]) return static_cast<int>(a) - static_cast<int>(b);
  }
  // The caller chooses the result for equal texts, for instance a difference of lengths; it is
  // also the result for a Len of 0.
  return Equal;
}

// Each call creates and keeps a new instance, even for a class registered before. The registry
// owns it until the program ends, so the caller must not delete the returned pointer.
plat::TObject* RegisterCustomVariantType(const plat::TClassInfo* aClass) {
  if (!aClass || !aClass->Create) return nullptr;
  struct Registry {
    std::mutex lock;
    std::vector<std::unique_ptr<plat::TObject>> types;
  };
  static Registry registry;
  // Created before the lock is taken, so the class's own code does not run while the mutex is
  // held.
  std::unique_ptr<plat::TObject> instance(aClass->Create());
  // Taken before the move below, which leaves instance empty.
  plat::TObject* p = instance.get();
  std::lock_guard<std::mutex> lock(registry.lock);
  registry.types.push_back(std::move(instance));
  return p;
}

}  // namespace kor
