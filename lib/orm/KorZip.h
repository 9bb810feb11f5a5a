#pragma once
// CRC-32 and Adler-32 checksums and a write-only stream that deflates what is written to it into a
// destination stream as raw deflate, zlib or gzip data (through the system's zlib).

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>

#include "lib/orm/KorStreams.h"
#include "lib/orm/KorTypes.h"

namespace kor {

// The standard CRC-32 (IEEE 802.3, as zip and gzip use it), continued from a previous value (0 to
// start); a null buffer returns the previous value. Runs of 64 bytes and more fold with the
// carry-less multiply where the processor has it; the rest goes through tables (slice-by-16).
uint32_t UpdateCrc32(uint32_t PreviousCrc, const void* Buffer, size_t Len);
// The same checksum through the tables alone: what UpdateCrc32 does on processors without the
// carry-less multiply.
uint32_t UpdateCrc32Portable(uint32_t PreviousCrc, const void* Buffer, size_t Len);
// 0 for an empty text.
uint32_t Crc32String(std::string_view Text);
// Adler-32 continued from a previous value (1 to start); a null buffer returns 1.
uint32_t UpdateAdler32(uint32_t Previous, const void* Buffer, size_t Len);
// The first 8 x 256 entries of the slice-by-16 tables; table 0 is the byte-wise table.
const uint32_t (&Crc32Tables())[8][256];

enum class TKorZipCompressorFormat : uint8_t {
  szcfRaw,  // raw deflate
  szcfZip,  // zlib: 2-byte header, Adler-32 trailer
  szcfGZ    // gzip file (RFC 1952): a 10-byte header and a CRC-32 and size trailer around raw deflate
};

// zlib's stream record, kept out of this header.
struct TZStreamRec;

// Initialises deflate on the record with the level, method 8, 15 window bits (-15 for raw data
// without the zlib header), memory level 8 and the default strategy; true on success.
bool DeflateInitChecked(TZStreamRec& Stream, int Level, bool ZlibHeader);
// -4 (out of memory) raises std::bad_alloc; a code among Accepted is returned; any other code is
// shown in an error message box ("KorZip", the code in decimal) and returned.
int ZlibCheck(int Code, std::initializer_list<int> Accepted);

class TKorZipCompressor : public TStream {
 public:
  // For gzip the header is written to the destination once deflate is set up. A compressor whose
  // set-up failed (Initialized() false) writes nothing at all: Write returns 0, Flush and the
  // destructor do nothing.
  TKorZipCompressor(TStream* outStream, int CompressionLevel,
                    TKorZipCompressorFormat Format = TKorZipCompressorFormat::szcfRaw);
  // Finishes the data and, for gzip, writes the trailer (CRC-32 and size, little-endian). A
  // destination that fails raises here only through Finish; the destructor swallows its errors.
  ~TKorZipCompressor() override;
  TKorZipCompressor(const TKorZipCompressor&) = delete;
  TKorZipCompressor& operator=(const TKorZipCompressor&) = delete;

  // 0 when not initialised or Count <= 0; otherwise compresses every byte and returns Count.
  // Raises EKorException "ZCompress" on a deflate error.
  int64_t Write(const void* Buffer, int64_t Count) override;
  // Not supported: EAssertionFailed.
  int64_t Read(void* Buffer, int64_t Count) override;
  // Only queries: offset 0 from the current position gives the bytes written so far; offset 0 from
  // the start before any write gives 0; 0 when not initialised; anything else EAssertionFailed.
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  // Ends the deflate data and writes all pending output; nothing can be written afterwards.
  void Flush();
  // Flush, then the gzip trailer: what the destructor does, with errors raised to the caller.
  void Finish();

  bool Initialized() const { return fInitialized; }
  uint64_t SizeIn() const;
  uint64_t SizeOut() const;
  uint32_t CRC() const { return fCRC; }

 private:
  void WriteOut(size_t Bytes);

  bool fInitialized = false;
  bool fFinished = false;
  bool fFlushed = false;
  TStream* fDestStream;
  std::unique_ptr<TZStreamRec> fStrm;
  uint32_t fCRC = 0;
  bool fGZFormat = false;
  std::unique_ptr<uint8_t[]> fBufferOut;
};

}  // namespace kor
