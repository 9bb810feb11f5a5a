#pragma once
// A read-only byte stream over another one that reads in blocks and, while asked to, keeps what
// was read so that a reader can go back and read the same bytes again.

#include <algorithm>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <streambuf>
#include <vector>

namespace xmldom {

enum TSeekOrigin { soBeginning, soCurrent, soEnd };

// A seekable read-only stream buffer over bytes in memory, without copying them. A buffered
// stream over one reads the bytes where they lie.
class TMemoryStreamBuf : public std::streambuf {
 public:
  TMemoryStreamBuf(const char* data, size_t size) {
    char* p = const_cast<char*>(data);
    setg(p, p, p + size);
  }
  const char* Data() const { return eback(); }
  size_t Size() const { return static_cast<size_t>(egptr() - eback()); }

 protected:
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
    off_type base = dir == std::ios_base::beg ? 0
                    : dir == std::ios_base::cur ? gptr() - eback()
                                                : egptr() - eback();
    return seekpos(pos_type(base + off), std::ios_base::in);
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode) override {
    off_type p = pos;
    if (p < 0 || p > egptr() - eback()) return pos_type(off_type(-1));
    setg(eback(), eback() + p, egptr());
    return pos;
  }
};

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
  // Over a TMemoryStreamBuf: the bytes that Read would copy, where they lie. `Data` points at
  // them; returns their number.
  bool InMemory() const { return fMemory != nullptr; }
  int64_t ReadInPlace(const char*& Data, int64_t Count) {
    const int64_t n = Count <= 0 ? 0 : std::min(Count, fStreamSize - fStreamPosition);
    Data = fMemory + fStreamPosition;
    fStreamPosition += n;
    return n;
  }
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
  // The bytes of a TMemoryStreamBuf source, read in place (the buffer below stays empty); the
  // source's own position is left alone, as nobody reads it but this stream.
  const char* fMemory = nullptr;
  int64_t fStreamPosition = 0;
  int64_t fStreamSize = 0;
  std::vector<uint8_t> fTempBuffer;
  uint32_t fTempBufferPosition = 0;
  int32_t fBlockFlushTempStream = 0;
  uint32_t fBufferSize;
};

}  // namespace xmldom
