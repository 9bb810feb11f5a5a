#pragma once
// A read-only byte stream over another one that reads in blocks and, while asked to, keeps what
// was read so that a reader can go back and read the same bytes again.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <vector>

namespace xmldom {

enum TSeekOrigin { soBeginning, soCurrent, soEnd };

class TOBufferedReadStream {
 public:
  // Takes the source's current position and size. The source is not owned; it must stay alive.
  // A source that cannot seek is read whole into memory first.
  TOBufferedReadStream(std::istream* aStream, uint32_t aBufferSize);
  ~TOBufferedReadStream();
  TOBufferedReadStream(const TOBufferedReadStream&) = delete;
  TOBufferedReadStream& operator=(const TOBufferedReadStream&) = delete;

  // Copies up to `Count` bytes; returns the number copied.
  int64_t Read(void* Buffer, int64_t Count);
  // Always fails: the stream is read-only.
  int64_t Write(const void* Buffer, int64_t Count);
  int64_t Seek(int64_t Offset, TSeekOrigin Origin);
  int64_t Position() const {
    return fStreamPosition - static_cast<int64_t>(fTempBuffer.size()) + fTempBufferPosition;
  }
  int64_t Size() const { return fStreamSize; }

  void BlockFlushTempStream() { ++fBlockFlushTempStream; }
  void UnblockFlushTempStream() {
    if (fBlockFlushTempStream > 0) --fBlockFlushTempStream;
  }

  uint32_t BufferSize() const { return fBufferSize; }
  void SetBufferSize(uint32_t aBufferSize) { fBufferSize = aBufferSize ? aBufferSize : 1; }

 private:
  std::istream* fStream;
  std::unique_ptr<std::istream> fOwnedCopy;  // the content of a source that cannot seek
  int64_t fStreamPosition = 0;
  int64_t fStreamSize = 0;
  std::vector<uint8_t> fTempBuffer;
  uint32_t fTempBufferPosition = 0;
  int32_t fBlockFlushTempStream = 0;
  uint32_t fBufferSize;
};

}  // namespace xmldom
