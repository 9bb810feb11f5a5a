// The compression extensions: offers and answers, the RFC 7692 vectors, history as dictionary,
// large restorations and the message cap, each payload checked against zlib itself.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "lib/websocket/wskWebSocket_Extensions.h"

using namespace wsk;

namespace {

// Checks the compression extensions from both directions, using zlib as an independent judge. The
// helpers build raw byte strings, inflate or deflate a single message with zlib, and set up a
// client that has already taken in a server's answer. Tests then send messages through
// WriteStream, or call DecodeHeader followed by ReadStream, which replace the stream's content in
// place. An extension set carries history from message to message, so the order of calls on one
// object matters.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

// zlib's own raw inflate of a permessage-deflate payload, with an optional dictionary.
std::string ZlibRestore(const std::string& payload, const std::string& dictionary = {}) {
  // A sender cuts the four bytes 00 00 FF FF that end a sync flush; zlib needs them back to flush
  // out the whole message.
  std::string in = payload + Bytes({0, 0, 0xFF, 0xFF});
  z_stream z{};
  // Negative window bits select raw deflate without a zlib header; 15 means a 32 KiB window.
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  // Raw inflate takes a dictionary right after initialisation, and it must be in place before any
  // input refers to it.
  if (!dictionary.empty())
    inflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dictionary.data()), static_cast<uInt>(dictionary.size()));
  // Deflate expands by at most about 1032 to 1, so this buffer holds the whole result in one
  // inflate call; the added 1024 covers tiny payloads.
  std::string out(payload.size() * 1100 + 1024, '\0');
  z.next_in = reinterpret_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int r = inflate(&z, Z_SYNC_FLUSH);
  // Z_STREAM_END is accepted too, for a payload whose last block is marked final.
  EXPECT_TRUE(r == Z_OK || r == Z_STREAM_END) << r;
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  return out;
}

// zlib's own raw deflate of one message, sync-flushed, marker cut off.
std::string ZlibCompress(const std::string& plain) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(plain.size())) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_SYNC_FLUSH);
  // avail_out is what is left of the buffer, so the difference is the compressed size; 4 more
  // bytes drop the marker that ZlibRestore appends again.
  out.resize(out.size() - z.avail_out - 4);
  deflateEnd(&z);
  return out;
}

TwskWSExtensions ClientSet(std::string_view answer) {
  TwskWSExtensions set;
  set.SetMode(appClient);
  set.PerMessage_Deflate().SetEnabled(true);
  // Mode and enabling come first, because an answer naming an extension that is not enabled does
  // not negotiate it.
  set.DecodeExtensions(answer);
  return set;
}

}  // namespace

TEST(WsExtensions, OffersOfAClient) {
  TwskWSExtensions set;
  set.SetMode(appClient);
  std::vector<std::string> lines;
  set.WriteHeader(lines);
  EXPECT_TRUE(lines.empty());  // both extensions are off by default

  set.PerMessage_Deflate().SetEnabled(true);
  set.WriteHeader(lines);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Sec-WebSocket-Extensions: permessage-deflate");

  lines.clear();
  set.PerMessage_Deflate().SetClientMaxWindowBits(10);
  set.PerMessage_Deflate().SetClientNoContextTakeOver(true);
  set.DeflateFrame().SetEnabled(true);
  set.WriteHeader(lines);
  ASSERT_EQ(lines.size(), 2u);
  // Just the settings changed from their defaults are offered, joined by a semicolon without a
  // space.
  EXPECT_EQ(lines[0],
            "Sec-WebSocket-Extensions: permessage-deflate;client_max_window_bits=10;client_no_context_takeover");
  EXPECT_EQ(lines[1], "Sec-WebSocket-Extensions: x-webkit-deflate-frame");
}

TEST(WsExtensions, AnswersOfAServer) {
  struct Case {
    const char* answer;
    bool negotiated;
    bool serverNoTakeover;
    int serverBits;
  };
  const Case cases[] = {
      {"permessage-deflate", true, false, 15},
      {"permessage-deflate; server_no_context_takeover", true, true, 15},
      {"permessage-deflate; server_max_window_bits=10", true, false, 10},
      {"x-webkit-deflate-frame", false, false, 15},  // not enabled here
      {"", false, false, 15},
  };
  for (const Case& c : cases) {
    // A fresh set for each case keeps one answer's parameters from leaking into the next.
    TwskWSExtensions set = ClientSet(c.answer);
    EXPECT_EQ(set.ExtensionNegotiated(), c.negotiated) << c.answer;
    EXPECT_EQ(set.Compression(), c.negotiated) << c.answer;
    EXPECT_EQ(set.PerMessage_Deflate().ServerNoContextTakeOver(), c.serverNoTakeover) << c.answer;
    EXPECT_EQ(set.PerMessage_Deflate().ServerMaxWindowBits(), c.serverBits) << c.answer;
  }
  // Caught by hand rather than with EXPECT_THROW so that the message text can be checked as well.
  try {
    ClientSet("permessage-deflate; client_max_window_bits=16");
    FAIL() << "a window of 16 bits was accepted";
  } catch (const TwskWSException& e) {
    EXPECT_STREQ(e.what(), "Invalid Value for WindowBits 16");
  }
  EXPECT_THROW(ClientSet("permessage-deflate; client_max_window_bits=x"), EConvertError);
  TwskWSExtensions set = ClientSet("permessage-deflate");
  EXPECT_EQ(set.List(), std::vector<std::string>{"permessage-deflate"});
}

TEST(WsExtensions, HelloVectorsOfRfc7692) {
  TwskWSExtensions sender = ClientSet("permessage-deflate");
  TMemoryStream first(std::string("Hello"));
  sender.WriteStream(first);
  EXPECT_EQ(first.Bytes(), Bytes({0xF2, 0x48, 0xCD, 0xC9, 0xC9, 0x07, 0x00}));
  TMemoryStream second(std::string("Hello"));
  sender.WriteStream(second);
  // Shorter than the first because it leans on history: 'H' is a literal, then four bytes are
  // copied from five back, which lies in the previous "Hello".
  EXPECT_EQ(second.Bytes(), Bytes({0xF2, 0x00, 0x11, 0x00, 0x00}));
  // zlib restores both, the second with the first as dictionary.
  EXPECT_EQ(ZlibRestore(first.Bytes()), "Hello");
  EXPECT_EQ(ZlibRestore(second.Bytes(), "Hello"), "Hello");

  // Our reader restores them the same way, keeping the history.
  TwskWSExtensions reader = ClientSet("permessage-deflate");
  for (const TMemoryStream* m : {&first, &second}) {
    // ReadStream overwrites its stream, so it works on a copy and leaves the originals for the
    // later checks.
    TMemoryStream s(m->Bytes());
    // 0xC1 is FIN (0x80), RSV1 (0x40) and the text opcode (1). RSV1 marks the message as
    // compressed, so the header has to be decoded before the payload is read.
    reader.DecodeHeader(0xC1);
    reader.ReadStream(s);
    EXPECT_EQ(s.Bytes(), "Hello");
  }

  // Without context takeover every message stands alone; a message that needs the history fails.
  TwskWSExtensions alone = ClientSet("permessage-deflate; server_no_context_takeover");
  for (int i = 0; i < 2; ++i) {
    TMemoryStream s(first.Bytes());
    alone.DecodeHeader(0xC1);
    alone.ReadStream(s);
    EXPECT_EQ(s.Bytes(), "Hello");
  }
  // Its copy reaches five bytes back, but this reader has dropped its history, so there is nothing
  // to copy from.
  TMemoryStream needsHistory(second.Bytes());
  alone.DecodeHeader(0xC1);
  try {
    alone.ReadStream(needsHistory);
    FAIL() << "restored without its dictionary";
  } catch (const TwskWSException& e) {
    EXPECT_STREQ(e.what(), "Error Deflating Frame.");
  }

  // Our own side without takeover never uses the history.
  TwskWSExtensions noTakeover;
  // ClientSet does not fit here: the client's own no-takeover setting has to be made before the
  // answer is decoded.
  noTakeover.SetMode(appClient);
  noTakeover.PerMessage_Deflate().SetEnabled(true);
  noTakeover.PerMessage_Deflate().SetClientNoContextTakeOver(true);
  noTakeover.DecodeExtensions("permessage-deflate; client_no_context_takeover");
  for (int i = 0; i < 2; ++i) {
    TMemoryStream s(std::string("Hello"));
    noTakeover.WriteStream(s);
    // The second pass must give the full seven bytes again, not the five-byte form that refers
    // back.
    EXPECT_EQ(s.Bytes(), Bytes({0xF2, 0x48, 0xCD, 0xC9, 0xC9, 0x07, 0x00}));
  }
}

TEST(WsExtensions, UncompressedMessageIsLeftAlone) {
  TwskWSExtensions reader = ClientSet("permessage-deflate");
  TMemoryStream s(std::string("plain"));
  reader.DecodeHeader(0x81);  // RSV1 clear
  reader.ReadStream(s);
  EXPECT_EQ(s.Bytes(), "plain");
}

TEST(WsExtensions, SmallPieceRestoresToMoreThanHalfAMebibyte) {
  std::string plain(700 * 1024, 'a');
  // Every 1000th byte varies, for example index 1000 gives 1000 % 26 = 12, an 'm', so misplaced
  // output would show up.
  for (size_t i = 0; i < plain.size(); i += 1000) plain[i] = static_cast<char>('a' + i % 26);
  const std::string compressed = ZlibCompress(plain);
  // Under 4 KiB of input must grow to 716,800 bytes, so the reader has to keep producing output
  // from one small piece.
  ASSERT_LT(compressed.size(), 4096u);
  TwskWSExtensions reader = ClientSet("permessage-deflate");
  TMemoryStream s(compressed);
  reader.DecodeHeader(0xC1);
  reader.ReadStream(s);
  EXPECT_EQ(s.Size(), plain.size());
  // Compared inside EXPECT_TRUE so that a failure does not print both strings.
  EXPECT_TRUE(s.Bytes() == plain);
}

TEST(WsExtensions, HistoryKeepsTheLastHalfMebibyte) {
  TwskWSExtensions sender = ClientSet("permessage-deflate");
  std::mt19937 rng(7);
  std::string all;
  // Six messages of 102,400 bytes make 614,400, more than the 524,288 the history keeps, so the
  // oldest 90,112 bytes must have gone by the end.
  for (int i = 0; i < 6; ++i) {
    std::string msg(100 * 1024, '\0');
    for (char& c : msg) c = static_cast<char>('a' + rng() % 26);
    all += msg;
    TMemoryStream s(msg);
    sender.WriteStream(s);
    // zlib restores each message with the plain text sent before as dictionary.
    const std::string dictionary = all.substr(0, all.size() - msg.size());
    // A 32 KiB window cannot reach further back, so the last 32,768 bytes of earlier text are
    // enough. The first message has an empty dictionary.
    EXPECT_TRUE(ZlibRestore(s.Bytes(), dictionary.size() > 32768 ? dictionary.substr(dictionary.size() - 32768)
                                                                   : dictionary) == msg)
        << i;
  }
  const TwskStringStream& history = sender.PerMessage_Deflate().InfStream();
  EXPECT_EQ(history.Size(), 524288u);
  EXPECT_TRUE(history.Bytes() == all.substr(all.size() - 524288));
}

TEST(WsExtensions, RestoringStopsAtTheMessageCap) {
  // Zeros shrink to a small payload that would restore to 1 MiB over the cap, so the limit has to
  // act on the restored size.
  const std::string bomb = ZlibCompress(std::string(kMaxMessageSize + 1024 * 1024, '\0'));
  TwskWSExtensions reader = ClientSet("permessage-deflate");
  TMemoryStream s(bomb);
  reader.DecodeHeader(0xC1);
  EXPECT_THROW(reader.ReadStream(s), TwskWSMessageTooBig);
}

TEST(WsExtensions, DeflateFrameRoundTrip) {
  TwskWSExtensions a, b;
  for (TwskWSExtensions* set : {&a, &b}) {
    set->SetMode(appClient);
    set->DeflateFrame().SetEnabled(true);
    set->DecodeExtensions("x-webkit-deflate-frame");
    EXPECT_EQ(set->List(), std::vector<std::string>{"x-webkit-deflate-frame"});
  }
  // Both sets live through the whole loop, so any history they keep must stay in step; the texts
  // include a repeated beginning and an empty message.
  for (const char* text : {"one message", "one message again", ""}) {
    // The braces matter: with parentheses this line would declare a function taking a parameter
    // named text.
    TMemoryStream s{std::string(text)};
    a.WriteStream(s);
    uint8_t first = 0x81;
    // Adds RSV1 to the first header byte, 0x81 | 0x40 = 0xC1, which tells b to restore the
    // payload. The empty message gets it too.
    a.EncodeHeader(first);
    EXPECT_EQ(first, 0xC1);
    b.DecodeHeader(first);
    b.ReadStream(s);
    EXPECT_EQ(s.Bytes(), text);
  }
}
