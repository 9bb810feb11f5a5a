/*
 * Packs the memory of one stream into a framed, hashed LZ block and unpacks it again. The writer
 * compresses first, because the header carries the size and hash of the result, and then sends
 * header, data and trailer in that order. The reader locates a header, bounds its sizes by the
 * stream, and compares hash and size of the compressed data before it allocates the plain stream.
 * The plain hash comes last, as the check on the decoding itself.
 */
#include "lib/orm/KorLZStream.h"

#include <memory>
#include <string>

#include "lib/orm/KorLZ.h"
#include "lib/orm/KorParse.h"
#include "lib/orm/KorTypes.h"

namespace kor {

namespace {

constexpr int kHeaderLen = 20;
constexpr int kTrailerLen = 8;

uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// The fields stand in the order of the block's bytes, because ReadHeader fills them by position;
// moving one would silently swap values.
struct TBlockHeader {
  uint32_t Magic, CompSize, CompHash, PlainSize, PlainHash;
};

bool ReadHeader(TStream& S, TBlockHeader& H) {
  uint8_t b[kHeaderLen];
  if (S.Read(b, kHeaderLen) != kHeaderLen) return false;
  H = {Get32(b), Get32(b + 4), Get32(b + 8), Get32(b + 12), Get32(b + 16)};
  return true;
}

}  // namespace

int StreamKorLZ(TCustomMemoryStream* Source, TStream* Dest, uint32_t Magic) {
  if (!Dest) return 0;
  const uint8_t* plain = Source ? static_cast<const uint8_t*>(Source->Memory()) : nullptr;
  // A null or empty source still makes a block: the compressed buffer is then 2 bytes long, so the
  // block takes 30.
  const int64_t plainLen = Source ? Source->Size() : 0;
  if (plainLen > KorLZMaxPlainLen)
    throw EKorException("StreamKorLZ: %d bytes are too many for one block", plainLen);
  // The worst case is reserved up front because the compressor does not check its output size: 800
  // plain bytes reserve 800 + 100 + 16 = 916.
  std::unique_ptr<uint8_t[]> comp(new uint8_t[size_t(KorLZCompressDestLen(plainLen))]);
  const uint32_t c = uint32_t(KorLZCompress(plain, plainLen, comp.get()));
  uint8_t header[kHeaderLen];
  Put32(header, Magic);
  Put32(header + 4, c);
  Put32(header + 8, Hash32(comp.get(), c));
  Put32(header + 12, uint32_t(plainLen));
  Put32(header + 16, Hash32(plain, size_t(plainLen)));
  uint8_t trailer[kTrailerLen];
  // Counts the whole block, header and trailer included, so that a reader at the end can step back
  // to the magic: 100 compressed bytes give 128.
  Put32(trailer, c + kHeaderLen + kTrailerLen);
  Put32(trailer + 4, Magic);
  Dest->WriteBuffer(header, kHeaderLen);
  Dest->WriteBuffer(comp.get(), c);
  Dest->WriteBuffer(trailer, kTrailerLen);
  return int(c + kHeaderLen + kTrailerLen);
}

std::unique_ptr<THeapMemoryStream> StreamUnKorLZ(TStream* Source, uint32_t Magic) {
  if (!Source) return nullptr;
  const int64_t size = Source->Size();
  if (size - Source->Position() < kHeaderLen) return nullptr;
  TBlockHeader h;
  if (!ReadHeader(*Source, h)) return nullptr;
  if (h.Magic != Magic) {
    // Not at the block: look for one that ends the stream.
    uint8_t t[kTrailerLen];
    // The check above leaves at least 20 bytes in the stream, so this offset cannot fall before
    // its start.
    if (Source->Seek(-kTrailerLen, soFromEnd) != size - kTrailerLen || Source->Read(t, kTrailerLen) != kTrailerLen)
      return nullptr;
    const int64_t blockSize = Get32(t);
    // A damaged size must not send the reader before the stream or into the trailer itself.
    if (Get32(t + 4) != Magic || blockSize < kHeaderLen + kTrailerLen || blockSize > size) return nullptr;
    if (Source->Seek(size - blockSize, soFromBeginning) != size - blockSize || !ReadHeader(*Source, h) ||
        h.Magic != Magic)
      return nullptr;
  }

  const int64_t bufferAt = Source->Position();
  const int64_t compLen = h.CompSize;
  // Compared before any copy is sized, so a damaged length cannot request more memory than the
  // stream has bytes.
  if (compLen > size - bufferAt) return nullptr;
  const uint8_t* comp;
  std::string copy;
  if (auto* mem = dynamic_cast<TCustomMemoryStream*>(Source)) {
    comp = static_cast<const uint8_t*>(mem->Memory()) + bufferAt;
    // Nothing was read here, so the position is moved by hand; the trailer check below expects to
    // start right after the compressed data.
    mem->Seek(compLen, soFromCurrent);
  } else {
    copy.resize(size_t(compLen));
    if (Source->Read(copy.data(), compLen) != compLen) return nullptr;
    comp = reinterpret_cast<const uint8_t*>(copy.data());
  }

  // A missing trailer is accepted; one that is there must belong to this block.
  uint8_t t[kTrailerLen];
  if (Source->Read(t, kTrailerLen) == kTrailerLen &&
      (Get32(t + 4) != Magic || Get32(t) != h.CompSize + kHeaderLen + kTrailerLen))
    return nullptr;

  // The plain size is stored twice, in the block header and in the compressed buffer, and both
  // must agree. The -1 of an unreadable header matches no block, since PlainSize is widened
  // without a sign.
  if (KorLZDecompressDestLen(comp, compLen) != int64_t(h.PlainSize) || Hash32(comp, size_t(compLen)) != h.CompHash)
    return nullptr;
  // The size header passed the hash, but a forged block could still ask for more memory than its
  // tokens can fill.
  if (h.PlainSize > KorLZDecompressMaxLen(compLen)) return nullptr;

  auto result = std::make_unique<THeapMemoryStream>();
  result->SetSize(h.PlainSize);
  auto* plain = static_cast<uint8_t*>(result->Memory());
  if (KorLZDecompress(comp, compLen, plain, h.PlainSize) != int64_t(h.PlainSize) ||
      Hash32(plain, h.PlainSize) != h.PlainHash)
    return nullptr;
  return result;
}

}  // namespace kor
