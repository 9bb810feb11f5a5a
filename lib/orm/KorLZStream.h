#pragma once
// Self-checking LZ blocks inside a stream: what in-memory table files and compact symbol files are
// made of. Called on the thread that owns the streams; no lock of its own.
//
// Block layout, every integer 32-bit little-endian:
//   0 magic (the caller's) | 4 compressed size C | 8 Hash32 of the compressed buffer |
//   12 plain size | 16 Hash32 of the plain data | 20 the compressed buffer (KorLZ.h) of C bytes |
//   20 + C block size C + 28 | 24 + C magic again
// The trailer lets a reader that does not stand at the block find it from the end of the stream.

#include <cstdint>
#include <memory>

#include "lib/orm/KorRuntime.h"
#include "lib/orm/KorStreams.h"

namespace kor {

// Compresses the whole memory of Source (an empty buffer when Source is null) into one block
// written at Dest's position and returns its size C + 28; 0, writing nothing, when Dest is null.
// Raises EKorException for a source above 2 GiB - 1 and EStreamError when Dest fails.
int StreamKorLZ(TCustomMemoryStream* Source, TStream* Dest, uint32_t Magic);

// Reads the block at Source's position, or, when the magic is not there, the block that ends the
// stream. Returns the plain data in a new stream at position 0, with Source's position after the
// block's trailer; null for a missing, truncated or damaged block (never raises for bad data).
// The compressed buffer of a memory stream is decoded in place, without a copy.
std::unique_ptr<THeapMemoryStream> StreamUnKorLZ(TStream* Source, uint32_t Magic);

}  // namespace kor
