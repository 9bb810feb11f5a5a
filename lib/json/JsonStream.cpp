/*
 * Both streams move bytes at a single position that reading and writing share, so a caller seeks
 * back before reading what it wrote. The memory stream keeps that position itself and grows its
 * string on demand; the file stream leaves it to the kernel's descriptor and keeps the errno of a
 * failed open, read or write.
 */
#include "lib/json/JsonStream.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qmjson {

int64_t TMemoryStream::Read(void* buf, int64_t count) {
  if (count <= 0 || pos_ >= Size()) return 0;
  int64_t n = std::min(count, Size() - pos_);
  std::memcpy(buf, data_.data() + pos_, static_cast<size_t>(n));
  pos_ += n;
  return n;
}

int64_t TMemoryStream::Write(const void* buf, int64_t count) {
  if (count <= 0) return 0;
  // After a seek past the end, the gap is filled with zeros: size 3, position 5 and count 2 resize
  // to 7, with bytes 3 and 4 zero.
  if (pos_ + count > Size()) data_.resize(static_cast<size_t>(pos_ + count));
  std::memcpy(data_.data() + pos_, buf, static_cast<size_t>(count));
  pos_ += count;
  return count;
}

int64_t TMemoryStream::Seek(int64_t position) {
  pos_ = position < 0 ? 0 : position;
  return pos_;
}

bool TMemoryStream::SetSize(int64_t size) {
  if (size < 0) return false;
  data_.resize(static_cast<size_t>(size));
  if (pos_ > size) pos_ = size;
  return true;
}

TFileStream::TFileStream(const std::string& fileName, Mode mode) {
  if (mode == fmOpenRead)
    fd_ = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  else
    fd_ = ::open(fileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) error_ = errno;
}

TFileStream::~TFileStream() {
  if (fd_ >= 0) ::close(fd_);
}

int64_t TFileStream::Read(void* buf, int64_t count) {
  if (fd_ < 0 || count <= 0) return 0;
  for (;;) {
    ssize_t n = ::read(fd_, buf, static_cast<size_t>(count));
    if (n >= 0) return n;
    // A signal may interrupt the call before any data arrives, so only other errors end the read.
    if (errno != EINTR) {
      error_ = errno;
      return 0;
    }
  }
}

int64_t TFileStream::Write(const void* buf, int64_t count) {
  if (fd_ < 0 || count <= 0) return 0;
  const char* p = static_cast<const char*>(buf);
  int64_t done = 0;
  while (done < count) {
    // The kernel may take fewer bytes than asked: after 4 of 10, the next call offers the
    // remaining 6.
    ssize_t n = ::write(fd_, p + done, static_cast<size_t>(count - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      break;
    }
    done += n;
  }
  return done;
}

int64_t TFileStream::Seek(int64_t position) {
  if (fd_ < 0) return -1;
  return ::lseek(fd_, position, SEEK_SET);
}

int64_t TFileStream::Position() const {
  if (fd_ < 0) return -1;
  return ::lseek(fd_, 0, SEEK_CUR);
}

int64_t TFileStream::Size() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return 0;
  return st.st_size;
}

bool TFileStream::SetSize(int64_t size) {
  if (fd_ < 0 || ::ftruncate(fd_, size) != 0) return false;
  // ftruncate leaves the offset alone; without this, a later write would start beyond the new end
  // and leave a hole.
  if (Position() > size) Seek(size);
  return true;
}

}  // namespace qmjson
