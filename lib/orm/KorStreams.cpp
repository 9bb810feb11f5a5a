/*
 * Moves bytes between callers and either a block of memory or a file descriptor, behind one stream
 * interface. The base class builds size queries, all-or-nothing transfers and stream-to-stream
 * copies from the virtual Read, Write and Seek, so they work over both kinds of storage. A growing
 * memory stream sends its capacity changes through Realloc, which may adjust the requested figure
 * before it is recorded. File streams reuse the descriptor code and add opening and closing.
 */
#include "lib/orm/KorStreams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kor {

// ---- TStream -------------------------------------------------------------------------------------

TStream::~TStream() = default;

int64_t TStream::Size() {
  int64_t pos = Seek(0, soFromCurrent);
  int64_t size = Seek(0, soFromEnd);
  Seek(pos, soFromBeginning);
  return size;
}

void TStream::SetSize(int64_t) { throw EStreamError("Stream size cannot be changed"); }

void TStream::ReadBuffer(void* Buffer, int64_t Count) {
  if (Count > 0 && Read(Buffer, Count) != Count) throw EStreamError("Stream read error");
}

void TStream::WriteBuffer(const void* Buffer, int64_t Count) {
  if (Count > 0 && Write(Buffer, Count) != Count) throw EStreamError("Stream write error");
}

// A source that ends early raises through ReadBuffer, and blocks copied before that stay written.
// 150000 bytes travel as 65536, 65536 and 18928.
int64_t TStream::CopyFrom(TStream& Source, int64_t Count) {
  if (Count == 0) {
    Source.SetPosition(0);
    Count = Source.Size();
  }
  int64_t done = 0;
  char buf[65536];
  while (done < Count) {
    int64_t n = std::min<int64_t>(Count - done, sizeof buf);
    Source.ReadBuffer(buf, n);
    WriteBuffer(buf, n);
    done += n;
  }
  return done;
}

// ---- memory streams ------------------------------------------------------------------------------

int64_t TCustomMemoryStream::Read(void* Buffer, int64_t Count) {
  // Seek lets the position pass the end, so this test also keeps the subtraction below from going
  // negative.
  if (Count <= 0 || fPosition >= fSize) return 0;
  int64_t n = std::min(Count, fSize - fPosition);
  std::memcpy(Buffer, static_cast<const char*>(fMemory) + fPosition, size_t(n));
  fPosition += n;
  return n;
}

int64_t TCustomMemoryStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  switch (Origin) {
    case soFromBeginning: fPosition = Offset; break;
    case soFromCurrent: fPosition += Offset; break;
    case soFromEnd: fPosition = fSize + Offset; break;
  }
  if (fPosition < 0) fPosition = 0;
  return fPosition;
}

TMemoryStream::~TMemoryStream() { std::free(fMemory); }

void* TMemoryStream::Realloc(int64_t& NewCapacity) {
  constexpr int64_t kDelta = 8192;
  // The mask works because kDelta is a power of two: 8193 becomes 16384. A request equal to the
  // current size is left exact, which lets a caller trim the block to its contents.
  if (NewCapacity > 0 && NewCapacity != fSize) NewCapacity = (NewCapacity + kDelta - 1) & ~(kDelta - 1);
  if (NewCapacity == fCapacity) return fMemory;
  if (NewCapacity == 0) {
    std::free(fMemory);
    return nullptr;
  }
  void* p = std::realloc(fMemory, size_t(NewCapacity));
  // A failed realloc leaves the old block allocated, and fMemory still points to it because
  // SetCapacity assigns only after a normal return.
  if (!p) throw EStreamError("Out of memory while expanding memory stream");
  return p;
}

void TMemoryStream::SetCapacity(int64_t NewCapacity) {
  // Realloc takes NewCapacity by reference, so the next line stores the rounded figure, not the
  // requested one.
  fMemory = Realloc(NewCapacity);
  fCapacity = NewCapacity;
}

void TMemoryStream::SetSize(int64_t NewSize) {
  if (NewSize < 0) NewSize = 0;
  int64_t old = fPosition;
  if (NewSize > fCapacity) SetCapacity(NewSize);
  fSize = NewSize;
  if (old > NewSize) fPosition = NewSize;
}

void TMemoryStream::Clear() {
  SetCapacity(0);
  fSize = 0;
  fPosition = 0;
}

int64_t TMemoryStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0 || fPosition < 0) return 0;
  int64_t end = fPosition + Count;
  if (end > fSize) {
    // Grow before fSize changes: Realloc compares the request with the old size, and an exception
    // here leaves size and position as they were.
    if (end > fCapacity) SetCapacity(end);
    fSize = end;
  }
  std::memcpy(static_cast<char*>(fMemory) + fPosition, Buffer, size_t(Count));
  fPosition = end;
  return Count;
}

// ---- handle and file streams ----------------------------------------------------------------------

int64_t THandleStream::Read(void* Buffer, int64_t Count) {
  int64_t done = 0;
  while (done < Count) {
    ssize_t n = ::read(fHandle, static_cast<char*>(Buffer) + done, size_t(Count - done));
    // A signal that interrupts the call before any byte moves is no failure, so the read is
    // retried; end of file or another error ends the loop with the partial count.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

int64_t THandleStream::Write(const void* Buffer, int64_t Count) {
  int64_t done = 0;
  while (done < Count) {
    ssize_t n = ::write(fHandle, static_cast<const char*>(Buffer) + done, size_t(Count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

int64_t THandleStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int whence = Origin == soFromBeginning ? SEEK_SET : Origin == soFromCurrent ? SEEK_CUR : SEEK_END;
  off_t r = ::lseek(fHandle, static_cast<off_t>(Offset), whence);
  return r < 0 ? -1 : static_cast<int64_t>(r);
}

void THandleStream::SetSize(int64_t NewSize) {
  if (::ftruncate(fHandle, static_cast<off_t>(NewSize)) != 0) throw EStreamError("Stream size cannot be changed");
  // ftruncate leaves the file offset alone, so a position beyond the new end is pulled back here.
  if (Position() > NewSize) Seek(NewSize, soFromBeginning);
}

namespace {
int OpenFor(const std::string& name, TFileStream::TMode mode) {
  switch (mode) {
    case TFileStream::fmOpenRead: return ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    case TFileStream::fmOpenReadWrite: return ::open(name.c_str(), O_RDWR | O_CLOEXEC);
    case TFileStream::fmCreate: return ::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }
  return -1;
}
}  // namespace

TFileStream::TFileStream(const std::string& FileName, TMode Mode)
    : THandleStream(OpenFor(FileName, Mode)), fFileName(FileName) {
  // The base is built with the descriptor first, so a failed open shows up here as -1; throwing
  // from the constructor skips this class's destructor.
  if (fHandle < 0) {
    if (Mode == fmCreate) throw EStreamError("Cannot create file \"" + FileName + "\"");
    throw EStreamError("Cannot open file \"" + FileName + "\"");
  }
}

TFileStream::~TFileStream() {
  if (fHandle >= 0) ::close(fHandle);
}

}  // namespace kor
