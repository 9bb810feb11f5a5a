#pragma once
// Compact binary persistence: a read-only memory map of a whole file, read-only streams over foreign
// memory or a mapped file, and a buffered writer of raw bytes, varints, texts, text arrays, text
// lists and integer arrays in several layouts, with the reader of a memory block that reads them
// back.
//
// Layouts of the writer (the reader reads the same):
// - varint: see KorRuntime.h; signed varint: v > 0 as 2v - 1, v < 0 as -2v, 0 as 00;
// - text: varint byte length and the bytes;
// - chunk: a signed 32-bit little-endian byte length and that many bytes; arrays that do not fit
//   into the buffer are split into several chunks, read until all announced values are there;
// - text array: varint count; when above 0, varint common size (the byte length shared by every
//   text, 0 when they differ or one is empty) and chunks of texts (the bytes alone with a common
//   size, else each as a text);
// - integer array: varint count; when above 0, a layout byte (TFileBufferWriterKind) and
//   wkUInt32: raw 32-bit little-endian values; wkVarUInt32 / wkVarInt32: chunks of (signed) varints;
//   wkSorted: chunks of sorted runs (below); wkOffsetU / wkOffsetI: the first value as varint, then a
//   varint step when every difference is the same positive value (and nothing more), else varint 0
//   and chunks of the differences as (signed) varints;
// - sorted runs (one chunk): the chunk's first value as raw 32-bit; then per following value its
//   difference d from the previous one: a run of n differences of 1 as 01 (n = 1), 01 01 (n = 2),
//   FF n (3..255), FE n16 (256..65535, longer runs in FE FF FF groups); d of 2..253 as that byte;
//   d of 0 or 254..65535 as 00 d16. A difference above 65535 starts a new chunk.
// - 64-bit array: varint count; when above 0, a byte 1 (offsets) or 0; without offsets chunks of
//   64-bit varints; with offsets the first value as 64-bit varint, then a 64-bit varint step when
//   every difference is the same positive value, else varint 0 and chunks of the 64-bit varint
//   differences (modulo 2^64).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "lib/orm/KorRuntime.h"
#include "lib/orm/KorStreams.h"
#include "lib/orm/KorTypes.h"

namespace kor {

class TRawUTF8List;

// ---- memory maps ---------------------------------------------------------------------------------

struct TMemoryMap {
  const uint8_t* fBuf = nullptr;
  uint32_t fBufSize = 0;
  int fFile = -1;
  bool fMap = false;
  int64_t fFileSize = 0;
  bool fFileLocal = false;

  // Maps an open file whole and read-only; false for an empty file, one of 2 GiB or more, or when
  // mapping fails.
  bool Map(int aFile);
  // Opens the file for reading (others may read and write it) and maps it; false when it cannot be
  // opened or mapped.
  bool Map(const std::string& aFileName);
  void UnMap();
  const uint8_t* Buffer() const { return fBuf; }
  uint32_t Size() const { return fBufSize; }
};

// The platform's 64-bit seek; -1 on failure.
int64_t SeekFile64(int aHandle, int64_t Offset, TSeekOrigin Origin);

// ---- read-only streams -------------------------------------------------------------------------------

// Over memory the caller keeps alive; Write raises EStreamError "TKorMemoryStream.Write".
class TKorMemoryStream : public TCustomMemoryStream {
 public:
  TKorMemoryStream() = default;
  explicit TKorMemoryStream(const std::string& aText);
  TKorMemoryStream(const void* Data, int64_t DataLen);
  int64_t Write(const void* Buffer, int64_t Count) override;
};

// Over a whole mapped file; raises EKorException "TKorMemoryStreamMapped mapping error" when the
// file cannot be opened or mapped (an empty file included).
class TKorMemoryStreamMapped : public TKorMemoryStream {
 public:
  explicit TKorMemoryStreamMapped(const std::string& aFileName);
  explicit TKorMemoryStreamMapped(int aFile);
  ~TKorMemoryStreamMapped() override;
  TKorMemoryStreamMapped(const TKorMemoryStreamMapped&) = delete;
  TKorMemoryStreamMapped& operator=(const TKorMemoryStreamMapped&) = delete;

 private:
  void MapAll(int aFile);
  TMemoryMap fMap;
  std::unique_ptr<TFileStream> fFileStream;
};

// ---- buffered writer -----------------------------------------------------------------------------

enum TFileBufferWriterKind : uint8_t {
  wkUInt32 = 0, wkVarUInt32 = 1, wkVarInt32 = 2, wkSorted = 3, wkOffsetU = 4, wkOffsetI = 5
};

class TFileBufferWriter {
 public:
  // Over a stream it does not own; BufLen at most 4 MiB and at least 64 bytes.
  TFileBufferWriter(TStream* aStream, int32_t BufLen = 65536);
  // Over an open file handle (a handle stream it owns).
  TFileBufferWriter(int aFile, int32_t BufLen);
  // Over a new file (replacing one), which it owns; raises EStreamError when it cannot be created.
  TFileBufferWriter(const std::string& aFileName, int32_t BufLen);
  // Over an owned THeapMemoryStream with a 4096-byte buffer.
  static std::unique_ptr<TFileBufferWriter> CreateInMemoryStream();
  // Frees an owned stream; does not flush.
  ~TFileBufferWriter();
  TFileBufferWriter(const TFileBufferWriter&) = delete;
  TFileBufferWriter& operator=(const TFileBufferWriter&) = delete;

  // Writes the buffered bytes; returns the bytes written since the last Flush and resets the count.
  int64_t Flush();
  void Write(const void* Data, int64_t DataLen);
  // The text as varint length and bytes.
  void Write(const RawUTF8& Text);
  void WriteVarUInt32(uint32_t Value);
  void WriteVarInt32(int32_t Value);
  // A varint size (-1: the whole memory stream) and that many bytes of its memory.
  void WriteStream(TCustomMemoryStream* aStream, int64_t aStreamSize = -1);
  void WriteRawUTF8DynArray(const RawUTF8* Values, int32_t ValuesCount);
  void WriteRawUTF8DynArray(const TRawUTF8DynArray& Values) {
    WriteRawUTF8DynArray(Values.data(), static_cast<int32_t>(Values.size()));
  }
  // The texts, then a byte 1 and each object's 32-bit value as varint when objects are stored, else
  // a byte 0. A null list is the varint 0.
  void WriteRawUTF8List(const TRawUTF8List* List, bool StoreObjectsAsVarUInt32 = false);
  // wkSorted raises EKorException "WriteVarUInt32Array: data not sorted" for a value below its
  // predecessor (unsigned order).
  void WriteVarUInt32Array(const int32_t* Values, int32_t ValuesCount, TFileBufferWriterKind DataLayout);
  void WriteVarUInt32Array(const TIntegerDynArray& Values, TFileBufferWriterKind DataLayout) {
    WriteVarUInt32Array(Values.data(), static_cast<int32_t>(Values.size()), DataLayout);
  }
  void WriteVarUInt64DynArray(const int64_t* Values, int32_t ValuesCount, bool Offset);
  void WriteVarUInt64DynArray(const TInt64DynArray& Values, bool Offset) {
    WriteVarUInt64DynArray(Values.data(), static_cast<int32_t>(Values.size()), Offset);
  }

  TStream* Stream() const { return fStream; }
  int64_t TotalWritten() const { return fTotalWritten; }

 private:
  void FlushBuffer();
  void WriteVarUInt64(uint64_t Value);
  uint8_t* Buf() { return reinterpret_cast<uint8_t*>(fBuf.data()); }
  void WriteByte(uint8_t Value) { Write(&Value, 1); }
  // Stores the chunk that starts at LengthAt and ends at End in the buffer.
  void EndChunk(int32_t LengthAt, int32_t End);

  int32_t fPos = 0;
  int32_t fBufLen = 0;
  TStream* fStream = nullptr;
  int64_t fTotalWritten = 0;
  bool fInternalStream = false;
  std::string fBuf;
};

// ---- reader --------------------------------------------------------------------------------------

// Reads what TFileBufferWriter wrote from a memory block (or a mapped file). Short or inconsistent
// data raise EKorException "TFileBufferReader: invalid content"; counts are checked against the
// bytes left before anything is allocated.
struct TFileBufferReader {
  uint32_t fCurrentPos = 0;
  TMemoryMap fMap;

  void OpenFrom(const void* aBuffer, uint32_t aBufferSize);
  // Maps a file to read; false when it cannot be mapped.
  bool Open(const std::string& aFileName);
  void Close();
  // Copies up to Count bytes; the number copied.
  int32_t Read(void* Buffer, int32_t Count);
  // Past the end every missing byte counts as 0.
  uint32_t ReadVarUInt32();
  int32_t ReadVarInt32() { return UnZigZag32(ReadVarUInt32()); }
  uint64_t ReadVarUInt64();
  // Returns the length.
  uint32_t ReadRawUTF8(RawUTF8& Text);
  // The next DataLen bytes in the block, null when they are not all there.
  const uint8_t* ReadPointer(uint32_t DataLen);
  // The data of the next chunk, between Start and End.
  void ReadChunk(const uint8_t*& Start, const uint8_t*& End);
  // Null once the block is exhausted.
  const uint8_t* CurrentMemory() const;

  // Read what the matching writers wrote into Values, which is enlarged when shorter than the count
  // (never shrunk); return the count.
  int32_t ReadVarUInt32Array(TIntegerDynArray& Values);
  int32_t ReadRawUTF8DynArray(TRawUTF8DynArray& Values);
  int32_t ReadVarUInt64DynArray(TInt64DynArray& Values);

 private:
  [[noreturn]] static void Invalid();
  uint32_t Left() const { return fCurrentPos < fMap.fBufSize ? fMap.fBufSize - fCurrentPos : 0; }
};

// ---- other routines ------------------------------------------------------------------------------

// Compares Len bytes through the ASCII upper-case table; at the first pair that differs there, the
// difference of the bytes themselves; Equal when all agree.
int CompareTextLen(const char* P1, const char* P2, size_t Len, int Equal = 0);
// Creates one instance of a registered variant-type class, keeps it in a process-wide list that
// owns it until the program ends, and returns it; null for a class that cannot be created.
plat::TObject* RegisterCustomVariantType(const plat::TClassInfo* aClass);

}  // namespace kor
