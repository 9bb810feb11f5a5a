#pragma once
// KorLZ: the framework's own byte-oriented LZ compressor. Its buffers are what in-memory table files
// and compact symbol files store, so the format is fixed byte for byte. Pure functions on caller
// buffers: any thread, no lock, no allocation (the hash tables live on the functions' own stack).
//
// Compressed buffer:
// - plain size: below 0x8000 one little-endian 16-bit word; otherwise (size & 0x7FFF) | 0x8000 and
//   then size >> 15, both 16-bit little-endian. Size 0 is the single word 0 and nothing follows.
// - groups of a 32-bit little-endian control word and up to 32 tokens; bit k (least significant
//   first) is 0 for a literal, 1 for a match. A new control word follows the 32nd token of a group
//   even when no token comes after it.
// - literal: one byte. match: a 16-bit little-endian word, the high 12 bits a hash slot and the low
//   4 bits a length code: 1..15 gives code + 2 bytes (3..17), 0 is followed by a byte b giving
//   b + 18 bytes (18..273). The slot names the most recent token start (compressor) or decoded
//   position (decompressor) whose first three bytes hash to it: v = the 32-bit little-endian value
//   there, slot = (v ^ (v >> 12)) & 0xFFF.

#include <cstdint>

namespace kor {

// The largest plain size the format can carry.
inline constexpr int64_t KorLZMaxPlainLen = 0x7FFFFFFF;

// Upper bound of the compressed size of PlainLen bytes: PlainLen + PlainLen / 8 + 16.
inline int64_t KorLZCompressDestLen(int64_t PlainLen) { return PlainLen + PlainLen / 8 + 16; }

// Writes the compressed buffer of Size bytes (0 .. KorLZMaxPlainLen) into Dest, which holds
// KorLZCompressDestLen(Size) bytes, and returns the compressed size (2 for nothing). A size out of
// range raises EKorException.
int KorLZCompress(const void* Src, int64_t Size, void* Dest);

// The plain size read from the size header of a compressed buffer of CompLen bytes; -1 when the
// header does not fit.
int KorLZDecompressDestLen(const void* Comp, int64_t CompLen);

// The most plain bytes a compressed buffer of CompLen bytes can produce (a 3-byte match token
// gives at most 273 bytes), used to refuse a size header before allocating for it.
inline int64_t KorLZDecompressMaxLen(int64_t CompLen) { return CompLen <= 0 ? 0 : CompLen * 91; }

// Decodes a compressed buffer of CompLen bytes into Dest of DestLen bytes and returns the plain
// size (0, writing nothing, for an empty buffer). Returns -1 for a damaged buffer without reading
// or writing outside either buffer: a header or token cut short, a plain size above DestLen, a
// match that refers to an empty slot or runs past the plain size, or a produced length that
// differs from the size header.
int KorLZDecompress(const void* Comp, int64_t CompLen, void* Dest, int64_t DestLen);

}  // namespace kor
