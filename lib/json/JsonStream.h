#pragma once
// Byte streams that the JSON parser reads and the writers write: memory and file. Write failures
// show in the count that Write returns (short count), never silently.

#include <cstdint>
#include <string>

namespace qmjson {

class TStream {
 public:
  virtual ~TStream() = default;
  // Bytes read (0 at the end).
  virtual int64_t Read(void* buf, int64_t count) = 0;
  // Bytes written; fewer than asked on failure.
  virtual int64_t Write(const void* buf, int64_t count) = 0;
  virtual int64_t Seek(int64_t position) = 0;  // absolute; returns the new position
  virtual int64_t Position() const = 0;
  virtual int64_t Size() const = 0;
  // Truncates or extends; false on failure.
  virtual bool SetSize(int64_t size) = 0;
};

class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::string bytes) : data_(std::move(bytes)) {}
  int64_t Read(void* buf, int64_t count) override;
  int64_t Write(const void* buf, int64_t count) override;
  int64_t Seek(int64_t position) override;
  int64_t Position() const override { return pos_; }
  int64_t Size() const override { return static_cast<int64_t>(data_.size()); }
  bool SetSize(int64_t size) override;
  const std::string& Bytes() const { return data_; }

 private:
  std::string data_;
  int64_t pos_ = 0;
};

class TFileStream : public TStream {
 public:
  enum Mode { fmOpenRead, fmCreate };
  // Check IsOpen (or Error) after construction.
  TFileStream(const std::string& fileName, Mode mode);
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;
  bool IsOpen() const { return fd_ >= 0; }
  int Error() const { return error_; }
  int64_t Read(void* buf, int64_t count) override;
  int64_t Write(const void* buf, int64_t count) override;
  int64_t Seek(int64_t position) override;
  int64_t Position() const override;
  int64_t Size() const override;
  bool SetSize(int64_t size) override;

 private:
  int fd_ = -1;
  int error_ = 0;
};

}  // namespace qmjson
