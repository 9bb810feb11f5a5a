/*
 * Reads an istream through a look-ahead buffer, or straight from memory when the source is a
 * TMemoryStreamBuf with data. The constructor measures the source by seeking and first copies one
 * that can't seek into memory. In buffered use fStreamPosition is where the source stands, at the
 * end of the buffered bytes, so the caller's own position lies behind it by the unread rest. Read
 * appends to the buffer and drops used bytes in bulk; Seek moves inside the buffer where it can
 * and otherwise empties it. Writing throws.
 */
#include "lib/XmlDom/OBufferedStreams.h"

#include <algorithm>
#include <cstring>
#include <istream>
#include <sstream>
#include <stdexcept>

namespace xmldom {

// A buffer size of 0 becomes 1. The source is not owned, so unless it was copied it must outlive
// this reader.
TOBufferedReadStream::TOBufferedReadStream(std::istream* aStream, uint32_t aBufferSize)
    : fStream(aStream), fBufferSize(aBufferSize ? aBufferSize : 1) {
  if (!aStream) throw std::runtime_error("TOBufferedReadStream.Create: nil aStream parameter!");
  std::streambuf* buf = fStream->rdbuf();
  std::streamoff here = -1, end = -1;
  if (buf) {
    here = buf->pubseekoff(0, std::ios_base::cur, std::ios_base::in);
    if (here >= 0) end = buf->pubseekoff(0, std::ios_base::end, std::ios_base::in);
    // Measuring moved the source to its end, so it goes back to where the caller left it.
    if (end >= 0) buf->pubseekpos(here, std::ios_base::in);
  }
  if (here < 0 || end < 0) {
    // A pipe or similar: the rest of it is read into memory, where it can be seeked.
    auto copy = std::make_unique<std::stringstream>();
    if (buf) *copy << buf;
    copy->seekg(0);
    fOwnedCopy = std::move(copy);
    fStream = fOwnedCopy.get();
    buf = fStream->rdbuf();
    // Positions in the copy count from the first byte copied, not from the start of the original
    // source.
    here = 0;
    end = buf->pubseekoff(0, std::ios_base::end, std::ios_base::in);
    buf->pubseekpos(0, std::ios_base::in);
    if (end < 0) end = 0;
  }
  fStreamPosition = here;
  fStreamSize = end;
  if (auto* memory = dynamic_cast<TMemoryStreamBuf*>(buf); memory && memory->Data() && fStream == aStream)
    fMemory = memory->Data();
}

TOBufferedReadStream::~TOBufferedReadStream() = default;

int64_t TOBufferedReadStream::Read(void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  if (fMemory) {
    const char* data;
    const int64_t n = ReadInPlace(data, Count);
    if (n > 0) std::memcpy(Buffer, data, static_cast<size_t>(n));
    return n;
  }
  int64_t available = static_cast<int64_t>(fTempBuffer.size()) - fTempBufferPosition;
  // Waits until more than a full buffer has been used, so the remaining bytes are not moved on
  // every read. A nonzero fBlockFlushTempStream keeps the used bytes, which Seek can then still
  // reach. available stays right, because size and position shrink by the same amount.
  if (available < Count && fBlockFlushTempStream == 0 && fTempBufferPosition > fBufferSize) {
    // Drop the bytes already handed out, in bulk.
    fTempBuffer.erase(fTempBuffer.begin(), fTempBuffer.begin() + fTempBufferPosition);
    fTempBufferPosition = 0;
  }
  if (available < Count && fStreamPosition < fStreamSize) {
    int64_t missing = Count - available;
    // With a buffer size of 4096, Count 10 and 4 bytes available, 6 are missing but 4096 are asked
    // for, or 1000 if the source has just 1000 left.
    int64_t want = std::max<int64_t>(fBufferSize, missing);
    want = std::min<int64_t>(want, fStreamSize - fStreamPosition);
    size_t old = fTempBuffer.size();
    fTempBuffer.resize(old + static_cast<size_t>(want));
    std::streamsize got =
        fStream->rdbuf()->sgetn(reinterpret_cast<char*>(fTempBuffer.data() + old), want);
    if (got < 0) got = 0;
    fTempBuffer.resize(old + static_cast<size_t>(got));
    fStreamPosition += got;
    if (got < want) fStreamSize = fStreamPosition;  // the source ended early
    available = static_cast<int64_t>(fTempBuffer.size()) - fTempBufferPosition;
  }
  // Near the end this can be less than Count, and at the end it is 0.
  int64_t n = std::min(Count, available);
  if (n > 0) {
    std::memcpy(Buffer, fTempBuffer.data() + fTempBufferPosition, static_cast<size_t>(n));
    fTempBufferPosition += static_cast<uint32_t>(n);
  }
  return n;
}

int64_t TOBufferedReadStream::Write(const void*, int64_t) {
  throw std::runtime_error("TOBufferedReadStream.Write: You can't write to TOBufferedReadStream!");
}

int64_t TOBufferedReadStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int64_t current = Position();
  // Asking for the position leaves the buffer alone.
  if (Origin == soCurrent && Offset == 0) return current;
  int64_t target = Origin == soBeginning ? Offset
                   : Origin == soCurrent ? current + Offset
                                         : fStreamSize + Offset;
  if (fMemory) {
    // As the source would seek: a position past the end is refused, and the stream then starts over.
    fStreamPosition = target > fStreamSize ? 0 : std::max<int64_t>(target, 0);
    return fStreamPosition;
  }
  // With the source at 5000 and 4096 bytes buffered, the buffer starts at 904, so target 1000
  // becomes buffer position 96. An empty buffer makes the range below empty, and the source itself
  // is moved.
  int64_t bufferStart = fStreamPosition - static_cast<int64_t>(fTempBuffer.size());
  if (target > bufferStart && target <= fStreamPosition) {
    fTempBufferPosition = static_cast<uint32_t>(target - bufferStart);
    return target;
  }
  std::streamoff pos = fStream->rdbuf()->pubseekpos(std::max<int64_t>(target, 0), std::ios_base::in);
  fStreamPosition = pos < 0 ? 0 : static_cast<int64_t>(pos);
  // The old bytes no longer end at fStreamPosition, which the sum above relies on, so they have to
  // go.
  fTempBuffer.clear();
  fTempBufferPosition = 0;
  return fStreamPosition;
}

}  // namespace xmldom
