#pragma once
// Tables of the Windows single-byte code pages: the characters of bytes 0x80 to 0xFF.

namespace plat::detail {

struct SingleByteTable {
  int codePage;
  const char16_t* high;  // 128 entries
};

extern const SingleByteTable kSingleByteTables[];
extern const int kSingleByteTableCount;

}  // namespace plat::detail
