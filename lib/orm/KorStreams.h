#pragma once
// The byte streams the framework reads and writes through: an abstract stream, memory streams (an
// owned growing block, or foreign memory the caller keeps alive) and streams over file handles.
//
// Counts and positions are 64-bit. Read and Write return the number of bytes moved (fewer at the
// end of the data or when the device fails); ReadBuffer and WriteBuffer raise EStreamError unless
// every byte was moved, so that a failed write is never taken for success.

#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/orm/KorTypes.h"

namespace kor {

enum TSeekOrigin : int { soFromBeginning = 0, soFromCurrent = 1, soFromEnd = 2 };

class TStream {
 public:
  virtual ~TStream();
  virtual int64_t Read(void* Buffer, int64_t Count) = 0;
  virtual int64_t Write(const void* Buffer, int64_t Count) = 0;
  // Returns the new position.
  virtual int64_t Seek(int64_t Offset, TSeekOrigin Origin) = 0;
  int64_t Position() { return Seek(0, soFromCurrent); }
  void SetPosition(int64_t Pos) { Seek(Pos, soFromBeginning); }
  // The size by seeking to the end and back.
  virtual int64_t Size();
  // Streams that cannot change their size raise EStreamError.
  virtual void SetSize(int64_t NewSize);
  // All or an exception: "Stream read error" / "Stream write error".
  void ReadBuffer(void* Buffer, int64_t Count);
  void WriteBuffer(const void* Buffer, int64_t Count);
  // Copies Count bytes from Source at its position (0: all of Source from its start); returns them.
  int64_t CopyFrom(TStream& Source, int64_t Count);
};

// A stream over one block of memory; the block is set by the descendants.
class TCustomMemoryStream : public TStream {
 public:
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override { return fSize; }
  void* Memory() const { return fMemory; }

 protected:
  void SetPointer(void* Ptr, int64_t Size) {
    fMemory = Ptr;
    fSize = Size;
  }
  void* fMemory = nullptr;
  int64_t fSize = 0;
  int64_t fPosition = 0;
};

// A growing block owned by the stream. The block grows through the virtual Realloc, which
// descendants change to set the growth policy (this one rounds capacities up to 8 KiB).
class TMemoryStream : public TCustomMemoryStream {
 public:
  TMemoryStream() = default;
  ~TMemoryStream() override;
  TMemoryStream(const TMemoryStream&) = delete;
  TMemoryStream& operator=(const TMemoryStream&) = delete;

  int64_t Write(const void* Buffer, int64_t Count) override;
  void SetSize(int64_t NewSize) override;
  void Clear();
  int64_t Capacity() const { return fCapacity; }
  void SetCapacity(int64_t NewCapacity);
  // The bytes written so far.
  std::string DataString() const { return std::string(static_cast<const char*>(fMemory), size_t(fSize)); }

 protected:
  // Returns the block for NewCapacity bytes (the current block when it stays); may change
  // NewCapacity. Raises EStreamError when memory runs out.
  virtual void* Realloc(int64_t& NewCapacity);
  int64_t fCapacity = 0;
};

// A stream over an open file descriptor, which it does not close.
class THandleStream : public TStream {
 public:
  explicit THandleStream(int aHandle) : fHandle(aHandle) {}
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  void SetSize(int64_t NewSize) override;
  int Handle() const { return fHandle; }

 protected:
  int fHandle;
};

// A stream over a file it opens and closes. fmCreate creates or truncates the file for writing;
// fmOpenRead opens it for reading and lets others read and write it too. A file that cannot be
// opened raises EStreamError "Cannot open file "%s"" / "Cannot create file "%s"".
class TFileStream : public THandleStream {
 public:
  enum TMode { fmOpenRead, fmOpenReadWrite, fmCreate };
  TFileStream(const std::string& FileName, TMode Mode);
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;
  const std::string& FileName() const { return fFileName; }

 private:
  std::string fFileName;
};

}  // namespace kor
