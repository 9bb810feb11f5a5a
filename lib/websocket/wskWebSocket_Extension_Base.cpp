/*
 * Compresses and restores payloads in place with zlib's raw deflate, carrying context between
 * messages by hand. Each call opens a fresh zlib stream, loads the plain bytes of earlier messages
 * as a dictionary if takeover is on, and on success appends its own plain bytes to that history.
 * Calls for one direction must therefore follow the order of the compressed messages on the wire,
 * or the dictionary no longer matches the peer's context.
 */
#include "lib/websocket/wskWebSocket_Extension_Base.h"

#include <fmt/format.h>
#include <zlib.h>

#include <memory>

namespace wsk {

std::string TwskWSExtension_Base::GetHeaderExtension() const {
  return "Sec-WebSocket-Extensions: " + FHeaderExtension;
}

void TwskWSExtension_Base::CheckWindowBits(int bits) {
  if (bits < 8 || bits > 15) throw TwskWSException(fmt::format("Invalid Value for WindowBits {}", bits));
}

TwskStringStream& FetchHistory(TwskStringStream& stream) {
  // The cut is made on fetching, not on appending, so between calls the history can be longer by
  // the last message.
  if (stream.Size() > kExtensionHistory) KeepStreamTail(stream, kExtensionHistory);
  return stream;
}

namespace {
// Ends the zlib stream on each way out, early returns included. The open flag is set only after a
// successful init, so a failed one is not ended.
struct DeflateStream {
  z_stream z{};
  bool open = false;
  ~DeflateStream() {
    if (open) deflateEnd(&z);
  }
};
struct InflateStream {
  z_stream z{};
  bool open = false;
  ~InflateStream() {
    if (open) inflateEnd(&z);
  }
};
}  // namespace

bool TwskWSExtension_Base::Compress(TMemoryStream& stream, TwskStringStream& history, bool takeover,
                                    int windowBits, int memLevel) {
  DeflateStream d;
  // Negative window bits ask zlib for raw deflate, without header or checksum.
  if (deflateInit2(&d.z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -windowBits, memLevel, Z_DEFAULT_STRATEGY) != Z_OK)
    return false;
  d.open = true;
  TwskStringStream& h = FetchHistory(history);
  if (takeover && h.Size() > 0) {
    if (deflateSetDictionary(&d.z, reinterpret_cast<const Bytef*>(h.Bytes().data()),
                             static_cast<uInt>(h.Size())) != Z_OK)
      return false;
  }
  const std::string& in = stream.Bytes();
  // Compression starts at the stream's position, yet the result replaces the whole stream.
  const size_t from = stream.Position();
  std::string out;
  out.resize(deflateBound(&d.z, static_cast<uLong>(in.size() - from)) + 16);
  d.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + from));
  d.z.avail_in = static_cast<uInt>(in.size() - from);
  size_t produced = 0;
  auto run = [&](int flush) -> int {
    while (true) {
      if (produced == out.size()) out.resize(out.size() + kExtensionHistory);
      // Set anew each round, since growing the string may move its buffer.
      d.z.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
      d.z.avail_out = static_cast<uInt>(out.size() - produced);
      const int r = deflate(&d.z, flush);
      produced = out.size() - d.z.avail_out;
      // Z_BUF_ERROR only means that no progress was possible, so it is not fatal. A sync flush is
      // complete once the input is used up and output room is left; a full buffer may mean more is
      // pending.
      if (r < 0 && r != Z_BUF_ERROR) return r;
      if (flush == Z_FINISH) {
        if (r == Z_STREAM_END) return r;
      } else if (d.z.avail_in == 0 && d.z.avail_out > 0) {
        return r;
      }
    }
  };
  if (run(Z_SYNC_FLUSH) < 0) return false;
  if (run(Z_FINISH) != Z_STREAM_END) return false;
  out.resize(produced);
  // An empty payload yields 00 00 00 FF FF 03 00, of which the single byte 00 remains. Restore
  // appends the same six bytes again.
  if (out.size() > 6) out.resize(out.size() - 6);
  // The history must be extended before Assign, because `in` refers to the bytes that Assign
  // replaces. It grows even with takeover off.
  history.SetPosition(history.Size());
  history.Write(std::string_view(in).substr(from));
  stream.Assign(std::move(out));
  return true;
}

bool TwskWSExtension_Base::Restore(TMemoryStream& stream, TwskStringStream& history, bool takeover,
                                   int windowBits) {
  static const char kTail[] = {0x00, 0x00, static_cast<char>(0xFF), static_cast<char>(0xFF), 0x03, 0x00};
  std::string in = stream.Bytes();
  in.append(kTail, sizeof kTail);
  InflateStream s;
  if (inflateInit2(&s.z, -windowBits) != Z_OK) return false;
  s.open = true;
  TwskStringStream& h = FetchHistory(history);
  if (takeover && h.Size() > 0) {
    if (inflateSetDictionary(&s.z, reinterpret_cast<const Bytef*>(h.Bytes().data()),
                             static_cast<uInt>(h.Size())) != Z_OK)
      return false;
  }
  std::string out;
  constexpr size_t kPiece = 4096;
  bool ended = false;
  // A payload of 10000 bytes plus the 6 of the tail is fed as 4096, 4096 and 1814. A final block
  // inside the peer's data ends the loop early.
  for (size_t at = 0; at < in.size() && !ended; at += kPiece) {
    s.z.next_in = reinterpret_cast<Bytef*>(in.data() + at);
    s.z.avail_in = static_cast<uInt>(std::min(kPiece, in.size() - at));
    while (s.z.avail_in > 0 && !ended) {
      const size_t before = out.size();
      out.resize(before + kExtensionHistory);
      s.z.next_out = reinterpret_cast<Bytef*>(out.data() + before);
      s.z.avail_out = static_cast<uInt>(kExtensionHistory);
      const int r = inflate(&s.z, Z_NO_FLUSH);
      out.resize(out.size() - s.z.avail_out);
      if (r == Z_STREAM_END) ended = true;
      else if (r != Z_OK) return false;  // data, stream, memory or buffer error, or a dictionary request
      // Tested after each output step, so `out` passes the limit by at most 524288 bytes. The
      // throw leaves the stream unchanged and adds nothing to the history.
      if (out.size() > kMaxMessageSize) throw TwskWSMessageTooBig();
    }
  }
  history.SetPosition(history.Size());
  history.Write(out);
  stream.Assign(std::move(out));
  return true;
}

}  // namespace wsk
