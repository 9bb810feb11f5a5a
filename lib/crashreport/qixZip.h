#pragma once
// The crash reporter's own compression: raw deflate (RFC 1951) from memory to memory and its
// inflater, CRC-32 as zip uses it, byte strings packed with their length and checksum, and a
// writer of zip archives. The debug information, the PNG writer, the stack tracer and the send
// routine use these; the reporter links nothing else for it.
//
// Every routine works on memory or files its caller owns and keeps no state between calls (the
// constant tables are built at compile time), so any thread may call it; no lock is taken. None
// raises: failures are a 0 result, an empty string or false.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qix {

// Compresses `sourceLen` bytes into `dest` (raw deflate, greedy matching tuned for speed). Returns
// the bytes written, or 0 when the destination could not keep at least one byte free. A
// destination of sourceLen * 11 / 10 + 12 bytes is always enough.
int64_t DeflateBuffer(const void* source, void* dest, int32_t sourceLen, int32_t destCapacity);

// Inflates a raw deflate stream into exactly `destLen` bytes. Returns destLen, or 0 when the
// stream is damaged, does not fill the destination exactly, or leaves source bytes unused.
int64_t InflateBuffer(const void* source, void* dest, int32_t sourceLen, int32_t destLen);

// Updates a running CRC-32 (reflected polynomial 0xEDB88320) without pre- or post-inversion:
// callers start with 0xFFFFFFFF and complement the result.
uint32_t AccumulateCrc32(uint32_t crc, const void* buffer, int64_t length);
// The complete CRC-32 of a block.
uint32_t Crc32Of(std::string_view data);

// Packed string: 8-byte length (signed, little-endian), 4-byte CRC-32 of the data, raw deflate.
// Empty when compression failed, or, with onlyIfSmaller, when packing does not save space.
std::string PackString(std::string_view data, bool onlyIfSmaller);
// The data of a packed string; empty when it is 12 bytes or shorter, claims a length that its
// bytes cannot hold (negative, above 2^31 - 1, or more than deflate can expand them to), does
// not inflate to exactly that length, or fails the CRC check.
std::string UnpackString(std::string_view packed);

// Writes a new zip archive (deflate, UTF-8 names) of the listed files. The entry name of file i is
// sendAsNames[i] where that exists and is not empty, else the file's name without folder. Files
// that cannot be read, and files of 2 GiB or more, are skipped. True when the archive was written
// completely with at least one entry; otherwise no archive file is left behind.
bool WriteZipArchive(const std::u16string& archive, const std::vector<std::u16string>& files,
                     const std::vector<std::u16string>& sendAsNames);

}  // namespace qix
