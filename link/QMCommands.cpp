// The command senders: one routine per command of the control units and DCMs.
#include <algorithm>
#include <cctype>
#include <functional>
#include <stdexcept>

#include "core/base/ControlUnit.h"
#include "core/base/Log.h"
#include "link/QMComms.h"
#include "link/QMCommsInternal.h"
#include "link/QM_Calculator.h"
#include "platform/Clock.h"
#include "platform/Format.h"

using namespace linkdetail;

namespace {

// Zero or a negative number of attempts still sends the command once.
int AttemptCount(int aAttempts) { return aAttempts <= 0 ? 1 : aAttempts; }

uint8_t Byte(int v) { return static_cast<uint8_t>(v & 0xFF); }

// A unit answers under its own address plus 0x80: unit 3 replies as 0x83.
int ReplyAddress(int aCUNo) { return (aCUNo + 0x80) & 0xFF; }

// The byte that addresses a channel, relay or LED: (n - 1) << 4.
uint8_t ChannelByte(int aChannel) { return Byte((aChannel - 1) << 4); }

// No byte can equal -1, so it marks a position whose content is not fixed, such as byte 2 of an
// SUA reply, which carries the unit count.
std::array<int, 4> AckPattern(TDCMCommand aCommand, int aCUNo) {
  return {aCommand, -1, -1, ReplyAddress(aCUNo)};
}

// Describes the first two groups of four bytes only. aSecondByte0 is what group 1 must start with:
// 0 for the voltage and ohmic reads, a character for the type and version reads.
std::array<int, 8> DataPattern(TDCMCommand aCommand, int aSecondByte0, int aCUNo) {
  const int a = ReplyAddress(aCUNo);
  return {aCommand, -1, -1, a, aSecondByte0, -1, -1, a};
}

// One attempt: port check, exchange and reply check. The caller holds the link's lock.
int Attempt(int aPortNo, TDCMCommand aCommand, uint8_t aParam1, uint8_t aParam2, int aCUNo, int aTimeout,
            int aExpected, std::span<const int> aPattern) {
  // Repeated for each attempt, because most senders give up the lock between attempts and another
  // one may have used the link meanwhile.
  EnsurePort(aPortNo);
  int code = lrOK;
  const int count = SendCommand(aCommand, aParam1, aParam2, aTimeout, code, aExpected, Byte(aCUNo));
  if (code == lrOK) CheckReply(aPattern, code);
  // The pattern of RVD, RSD and RZD stops after group 1; the values behind it must still have
  // arrived before they are decoded.
  if (code == lrOK && count < aExpected) code = lrDCMDataIncorrect;
  return code;
}

// A 4-byte acknowledged command with attempts; returns the last result code.
int AckCommand(int aPortNo, TDCMCommand aCommand, uint8_t aParam1, uint8_t aParam2, int aCUNo, int aAttempts) {
  const auto pattern = AckPattern(aCommand, aCUNo);
  int code = lrOK;
  for (int i = 0, n = AttemptCount(aAttempts); i < n; ++i) {
    // Taken anew for each attempt and released at the end of the pass, so a unit that does not
    // answer cannot keep other senders off the link through all its retries.
    auto lock = LockLink();
    code = Attempt(aPortNo, aCommand, aParam1, aParam2, aCUNo, -1, 4, pattern);
    if (code == lrOK) break;
  }
  return code;
}

// Channel voltages from four taps: channel i is tap i minus tap i + 1, channel 4 is tap 4.
template <class T>
void TapsToChannels(const std::array<T, 4>& aTaps, TLinkValues& aValues) {
  // Taps of 51.2, 38.4, 25.6 and 12.8 give 12.8 on each channel. The inner cast drops any excess
  // precision, so float taps give differences rounded to single precision.
  for (size_t i = 0; i < 3; ++i) aValues[i] = static_cast<double>(static_cast<T>(aTaps[i] - aTaps[i + 1]));
  aValues[3] = static_cast<double>(aTaps[3]);
}

// Two upper-case hexadecimal digits.
std::string Hex2(uint8_t b) { return plat::IntToHex(b, 2); }

// A hexadecimal byte whose digits are both decimal ("02" -> 2); false for a byte with a letter.
bool DecimalDigits(uint8_t b, int& aValue) {
  // Each half-byte is one decimal digit: 0x27 gives 27, while 0x2A is refused and leaves aValue as
  // it was.
  if ((b >> 4) > 9 || (b & 0x0F) > 9) return false;
  aValue = (b >> 4) * 10 + (b & 0x0F);
  return true;
}

// The voltage read of RVD and RSD: the DCM's taps in single (RVD) or double (RSD) precision, or for
// the control unit itself (RVD only) its analogue block.
void DecodeVoltageReply(bool aSingle, int aDCMNo, const std::string& aFirmware, TLinkValues& aValues) {
  std::array<uint16_t, 4> x{};
  for (int i = 0; i < 4; ++i) x[static_cast<size_t>(i)] = ReplyValue12(i + 1);
  // Only RVD with DCM number 0 or below goes on to the control unit's block; RSD takes the tap
  // path for every number.
  if (aDCMNo > 0 || !aSingle) {
    if (aSingle) {
      const float m = TDCM::GetVoltageMultiplier(aFirmware);
      std::array<float, 4> taps{};
      for (size_t i = 0; i < 4; ++i) taps[i] = static_cast<float>(x[i]) / m;
      TapsToChannels(taps, aValues);
    } else {
      const double m = TDCM::GetVoltageMultiplier(aFirmware);
      std::array<double, 4> taps{};
      for (size_t i = 0; i < 4; ++i) taps[i] = static_cast<double>(x[i]) / m;
      TapsToChannels(taps, aValues);
    }
    return;
  }
  for (size_t i = 0; i < 2; ++i) {
    const double v = x[i];
    // 2048 counts stand for zero, which lets a current be negative. 2148 counts give about 244.14
    // with firmware 01.01 and 50 with any other.
    aValues[i] = aFirmware == "01.01" ? (v - 2048) / 4096 * 5 * 2 / 0.001 : (v - 2048) / 2;
  }
  // Other firmware leaves the temperatures as they were: the unit reports none we can convert.
  for (size_t i = 2; i < 4; ++i) {
    const double v = x[i];
    // 2425 counts give about 23.02 here; with 02.20 the same temperature is about 1151 counts.
    if (aFirmware == "01.01") aValues[i] = v * 0.12207034 - 273;
    else if (aFirmware == "02.20") aValues[i] = v * 0.02;
  }
}

// aAttempts goes in as the number of attempts and comes out as the result code, so a caller has to
// set it again before each call. When every attempt fails, aValues keeps what it held. The other
// senders that take aAttempts by reference use it the same way.
void VoltageRead(TDCMCommand aCommand, int aPortNo, int aCUNo, int aDCMNo, int& aAttempts, TLinkValues& aValues,
                 const std::string& aFirmware) {
  const auto pattern = DataPattern(aCommand, 0, aCUNo);
  int code = lrOK;
  for (int i = 0, n = AttemptCount(aAttempts); i < n; ++i) {
    auto lock = LockLink();
    // A negative DCM number is sent as 0; without the max, Byte would turn -1 into 255. The 24
    // bytes are six groups of four, the values being decoded from the reply afterwards.
    code = Attempt(aPortNo, aCommand, 1, Byte(std::max(aDCMNo, 0)), aCUNo, -1, 24, pattern);
    if (code == lrOK) {
      DecodeVoltageReply(aCommand == dcmcmd::RVD, aDCMNo, aFirmware, aValues);
      break;
    }
  }
  aAttempts = code;
}

// The extended read with a check of the decoded values: a reply whose values cannot be taken is a
// failed attempt (7).
void ExtendedRead(int aPortNo, int aCUNo, int aDCMNo, TExtendedValues& aValues, int aTimeout, int aAttempts,
                  int aValueCount, TDCMCommand aCommand, int aChannel,
                  const std::function<bool(const TExtendedValues&)>& aAccept) {
  const int type = TDCM().GetResponseType(aCommand);
  const int n = std::clamp(aValueCount, 0, kReplyBufferSize / 4);
  // Response types 0 and 2 carry two groups besides the values, the others one: four values make
  // 24 or 20 bytes.
  const int expected = (type == 0 || type == 2) ? (n + 2) * 4 : (n + 1) * 4;
  // A time-out of -1 stands for the command's own.
  if (aTimeout == -1) aTimeout = CommandTimeout(aCommand);
  // Cleared before the first attempt, so a read that ends in the exception leaves zeros and not
  // the values of an earlier read.
  aValues.fill(0);
  const uint8_t byte1 = aChannel > 0 ? ChannelByte(aChannel) : 0;
  int code = lrOK;
  for (int i = 0, attempts = AttemptCount(aAttempts); i < attempts; ++i) {
    auto lock = LockLink();
    EnsurePort(aPortNo);
    code = lrOK;
    SendCommand(aCommand, byte1, Byte(aDCMNo), aTimeout, code, expected, Byte(aCUNo));
    if (code == lrOK) code = CheckExtendedReply(aCommand, Byte(aCUNo), n);
    if (code == lrOK) {
      TExtendedValues values{};
      // At most four values are decoded, however many were asked for; places beyond the count stay
      // 0.
      for (int v = 0; v < std::min(n, 4); ++v) values[static_cast<size_t>(v)] = ReplyValue16(v + 1);
      // The reply is decoded into a local copy and handed over only when accepted, so a refused
      // one never shows in aValues and simply uses up an attempt.
      if (!aAccept || aAccept(values)) {
        aValues = values;
        return;
      }
      code = lrDCMDataIncorrect;
    }
  }
  // Reached once the attempts are used up; the exception carries the code of the last one.
  throw EQMCommsException(code);
}

void TapVoltages(TDCMCommand aCommand, int aPortNo, int aCUNo, int aDCMNo, TLinkValues& aValues, int aAttempts) {
  TExtendedValues raw;
  // Throws when all attempts fail, in which case aValues is not touched.
  ReadExtendedValues(aPortNo, aCUNo, aDCMNo, raw, -1, aAttempts, 4, aCommand, 0);
  std::array<double, 4> taps{};
  // A raw value of 25600 is 51.2 V at the tap; the channel voltages come from the differences
  // afterwards.
  for (size_t i = 0; i < 4; ++i) taps[i] = raw[i] * 0.002;
  TapsToChannels(taps, aValues);
}

void SetLed(TDCMCommand aCommand, int aPortNo, int aCUNo, int aUnit, int& aAttempts, int aChannel) {
  // A DCM numbers its LEDs in the opposite order to the control unit.
  const int code = aUnit == 0 ? aChannel - 1 : 4 - aChannel;
  // Channel 1 goes out as 0x00 to the control unit and as 0x30 to a DCM, channel 4 the other way
  // round.
  aAttempts = AckCommand(aPortNo, aCommand, Byte(code << 4), Byte(aUnit), aCUNo, aAttempts);
}

}  // namespace

void InitialiseLoopAddress(int aPortNo, int& aResult) {
  auto lock = LockLink();
  EnsurePort(aPortNo);
  int code = lrOK;
  SendCommand(dcmcmd::ILA, 1, 0, -1, code, 0, 0);
  // lrNoLoopBack counts as success here; every other code reaches the caller unchanged.
  aResult = code == lrNoLoopBack ? lrOK : code;
}

void ResetControlUnits(int aPortNo) {
  auto lock = LockLink();
  EnsurePort(aPortNo);
  int code = lrOK;
  // Asks for no reply bytes and drops the result code, so a caller learns nothing about the
  // outcome from this call.
  SendCommand(dcmcmd::RST, 0x55, 0xAA, -1, code, 0, 0);
}

void SetUnitAddress(int aPortNo, int aCUNo, int& aUnitCount, int& aAttempts) {
  const auto pattern = AckPattern(dcmcmd::SUA, aCUNo);
  const int n = AttemptCount(aAttempts);
  int code = lrOK;
  for (int i = 1; i <= n; ++i) {
    LogDebugFmt("Sending SUA (CU %d) attempt %d of %d", aCUNo, i, n);
    auto lock = LockLink();
    code = Attempt(aPortNo, dcmcmd::SUA, 1, 0, aCUNo, -1, 4, pattern);
    if (code == lrOK) {
      // The reply holds one more than the count: a byte of 4 means 3 units. If every attempt
      // fails, aUnitCount keeps its old value, so check aAttempts first.
      aUnitCount = ReplyByte(2) - 1;
      break;
    }
  }
  aAttempts = code;
}

void SnapshotVoltageData(int aPortNo, int aCUNo, int& aAttempts) {
  const auto pattern = AckPattern(dcmcmd::SVD, aCUNo);
  const int n = AttemptCount(aAttempts);
  int code = lrOK;
  for (int i = 1; i <= n; ++i) {
    // The pause comes before the lock is taken, so other senders can use the link while this one
    // waits to retry.
    if (i > 1) plat::Sleep(200);
    auto lock = LockLink();
    EnsurePort(aPortNo);
    code = lrOK;
    SendCommand(dcmcmd::SVD, 1, 0, -1, code, 4, Byte(aCUNo));
    // A failed exchange goes straight to the next attempt; only a reply that CheckReply refuses
    // gets the error line below.
    if (code != lrOK) continue;
    CheckReply(pattern, code);
    if (code == lrOK) {
      LogDebugFmt("COMMS: Cmd $50 (SVD) attempt %d sent OK", i);
      break;
    }
    LogDebugFmt("COMMS: Cmd $50 (SVD) attempt %d retuned error code: %d", i, code);
  }
  aAttempts = code;
}

void RequestVoltageData(int aPortNo, int aCUNo, int aDCMNo, int& aAttempts, TLinkValues& aValues,
                        const std::string& aFirmware) {
  // The command also picks the decoding: RVD works in single precision and RSD in double.
  VoltageRead(dcmcmd::RVD, aPortNo, aCUNo, aDCMNo, aAttempts, aValues, aFirmware);
}

void ReadSnapshotData(int aPortNo, int aCUNo, int aDCMNo, int& aAttempts, TLinkValues& aValues,
                      const std::string& aFirmware) {
  VoltageRead(dcmcmd::RSD, aPortNo, aCUNo, aDCMNo, aAttempts, aValues, aFirmware);
}

// Returns 0 when every attempt fails, so the code left in aAttempts is what tells a failure from a
// reading.
double RequestOhmicData(int aPortNo, int aCUNo, int aDCMNo, int aTimeout, int& aAttempts,
                        const std::string& aFirmware, int aChannel) {
  const auto pattern = DataPattern(dcmcmd::RZD, 0, aCUNo);
  // The channel travels in the upper half of the byte: channel 1 is 0x00 and channel 3 is 0x20.
  const uint8_t byte1 = ChannelByte(aChannel);
  int code = lrOK;
  double result = 0;
  for (int i = 0, n = AttemptCount(aAttempts); i < n; ++i) {
    auto lock = LockLink();
    code = Attempt(aPortNo, dcmcmd::RZD, byte1, Byte(aDCMNo), aCUNo, aTimeout, 24, pattern);
    if (code != lrOK) continue;
    TDcm_reading reading;
    reading.address = {Byte(aPortNo), Byte(aCUNo), Byte(aDCMNo), Byte(aChannel)};
    reading.reading_type = z_reading;
    reading.hardware_version = aFirmware;
    for (int c = 0; c < 4; ++c) reading.chan_cts[static_cast<size_t>(c)] = ReplyValue12(c + 1);
    // The calculator is reached by reference and keeps the reading between the next two calls. The
    // link's lock is still held, so no other sender can put its own reading in between.
    TQM_Calculator& calc = LinkCalculator();
    calc.Setdcm_reading(reading);
    result = calc.Z_value();
    break;
  }
  aAttempts = code;
  return result;
}

bool RequestExtraData(int aPortNo, int aCUNo, TLinkValues& aValues, int& aAttempts) {
  {
    auto lock = LockLink();
    EnsurePort(aPortNo);
  }
  int code = lrOK;
  for (int i = 0, n = AttemptCount(aAttempts); i < n; ++i) {
    auto lock = LockLink();
    code = lrOK;
    int count = SendCommand(dcmcmd::XTR, 1, 0, -1, code, 24, Byte(aCUNo));
    // The byte count decides, not the code: a full 24 bytes is a success whatever code SendCommand
    // set.
    if (count == 24) {
      code = lrOK;
      // The first two values are centred on 2048, so 2148 gives 50 and 1948 gives -50. The next
      // two are plain multiples: 1150 gives 23.
      for (size_t v = 0; v < 2; ++v) aValues[v] = (ReplyValue12(static_cast<int>(v) + 1) - 2048.0) / 2;
      for (size_t v = 2; v < 4; ++v) aValues[v] = ReplyValue12(static_cast<int>(v) + 1) * 0.02;
      aAttempts = code;
      return true;
    }
    // A port that took nothing keeps its own code; a short reply is the XTR failure.
    code = code == lrNotSent ? lrNotSent : lrIncompleteXTR;
  }
  aAttempts = code;
  return false;
}

bool RequestErrorCounters(int aPortNo, int aCUNo, TErrorCounters& aWords) {
  auto lock = LockLink();
  EnsurePort(aPortNo);
  int code = lrOK;
  // Anything but the full 32 bytes returns false before aWords is written.
  if (SendCommand(dcmcmd::MSG, 0, 0, -1, code, 32, Byte(aCUNo)) != 32) return false;
  aWords[0] = static_cast<uint16_t>(aCUNo);
  // Takes the third byte of groups 1 to 7, that is bytes 6, 10 and so on up to 30. Word 0 was
  // filled with the unit number and not from the reply.
  for (int g = 1; g <= 7; ++g) aWords[static_cast<size_t>(g)] = ReplyByte(g * 4 + 2);
  return true;
}

// A result of 0 means either an unknown letter or a failed read; aAttempts tells them apart. aType
// is emptied first, so a failure leaves no older type in it.
int RequestUnitType(int aPortNo, int aCUNo, int aDCMNo, int& aAttempts, std::string& aType) {
  const auto pattern = DataPattern(dcmcmd::RTU, '$', aCUNo);
  aType.clear();
  int code = lrOK;
  int type = 0;
  for (int i = 0, n = AttemptCount(aAttempts); i < n; ++i) {
    auto lock = LockLink();
    code = Attempt(aPortNo, dcmcmd::RTU, 1, Byte(aDCMNo), aCUNo, -1, 8, pattern);
    if (code != lrOK) continue;
    const char letter = static_cast<char>(ReplyByte(6));
    const uint8_t digit = ReplyByte(5);
    switch (letter) {
      case 'C': type = 1; break;
      case 'T': type = 2; break;
      case 'V': type = 3; break;
      case 'Z': type = 4; break;
      default: type = 0; break;
    }
    // The reply holds the digit as a number, not a character: 2 with the letter T gives "2T", and
    // 0 gives "T" alone. An unknown letter is still added to the text.
    if (digit != 0) aType += static_cast<char>(digit + '0');
    aType += letter;
    break;
  }
  aAttempts = code;
  return type;
}

// Returns -1 and leaves aVersion alone when no attempt brings a usable version.
double RequestUnitVersion(int aPortNo, int aCUNo, int aDCMNo, int& aAttempts, std::string& aVersion) {
  const auto pattern = DataPattern(dcmcmd::RVU, '"', aCUNo);
  int code = lrOK;
  for (int i = 0, n = AttemptCount(aAttempts); i < n; ++i) {
    auto lock = LockLink();
    code = Attempt(aPortNo, dcmcmd::RVU, 1, Byte(aDCMNo), aCUNo, -1, 8, pattern);
    if (code != lrOK) continue;
    // Each half-byte of the version bytes is a decimal digit; a reply with a letter in it is a
    // corrupted reply, not a version.
    int major = 0, minor = 0;
    const uint8_t b5 = ReplyByte(5), b6 = ReplyByte(6);
    if (!DecimalDigits(b5, major) || !DecimalDigits(b6, minor)) {
      code = lrDCMDataIncorrect;
      continue;
    }
    // Bytes 0x02 and 0x20 give the text "02.20" and the value 2.2. The leading zeros matter,
    // because DecodeVoltageReply compares whole texts such as "02.20" and "01.01".
    const std::string text = Hex2(b5) + "." + Hex2(b6);
    double value = -1;
    if (!plat::TryStrToFloat(text, value)) {
      code = lrDCMDataIncorrect;
      continue;
    }
    aVersion = text;
    aAttempts = lrOK;
    return value;
  }
  aAttempts = code;
  return -1;
}

void RequestFirmwareVersion(int aPortNo, int aCUNo, int aDCMNo, std::string& aFirmware) {
  const auto pattern = DataPattern(dcmcmd::SFU, dcmcmd::SFU, aCUNo);
  auto lock = LockLink();
  // Makes a single attempt and reports a failure by exception, unlike RequestUnitVersion, which
  // retries and returns a code.
  int code = Attempt(aPortNo, dcmcmd::SFU, 1, Byte(aDCMNo), aCUNo, -1, 8, pattern);
  if (code != lrOK) throw EQMCommsException(code);
  // Only the lower half of the first version byte is kept, so 0x31 followed by 0x20 reads "01.20".
  aFirmware = Hex2(ReplyByte(5) & 0x0F) + "." + Hex2(ReplyByte(6));
}

void SetLedOnly(int aPortNo, int aCUNo, int aUnit, int& aAttempts, int aChannel) {
  SetLed(dcmcmd::LED, aPortNo, aCUNo, aUnit, aAttempts, aChannel);
}

void SetLedAndBuzzer(int aPortNo, int aCUNo, int aUnit, int& aAttempts, int aChannel) {
  SetLed(0x46, aPortNo, aCUNo, aUnit, aAttempts, aChannel);
}

namespace {

// The frame carries the relay in a nibble: a number outside 1 to 16 would switch another relay
// (17 would be 1, 0 would be 16), so it is not sent at all.
int SwitchContact(TDCMCommand aCommand, int aPortNo, int aCUNo, int aUnit, int aAttempts, int aRelay) {
  if (aRelay < 1 || aRelay > 16) return lrNotSent;
  // With the relay between 1 and 16 the shifted number fits the byte: relay 1 is 0x00 and relay 16
  // is 0xF0.
  return AckCommand(aPortNo, aCommand, ChannelByte(aRelay), Byte(aUnit), aCUNo, aAttempts);
}

}  // namespace

int SetVoltFreeContact(int aPortNo, int aCUNo, int aUnit, int aAttempts, int aRelay) {
  return SwitchContact(dcmcmd::SDC, aPortNo, aCUNo, aUnit, aAttempts, aRelay);
}

int ClearVoltFreeContact(int aPortNo, int aCUNo, int aUnit, int aAttempts, int aRelay) {
  return SwitchContact(dcmcmd::CDC, aPortNo, aCUNo, aUnit, aAttempts, aRelay);
}

void CheckPowerFail(int aPortNo, int aCUNo, int aUnit, int& aAttempts, int aChannel) {
  aAttempts = AckCommand(aPortNo, 0x4A, Byte(aChannel), Byte(aUnit), aCUNo, aAttempts);
}

void ReadExtendedValues(int aPortNo, int aCUNo, int aDCMNo, TExtendedValues& aValues, int aTimeout,
                        int aAttempts, int aValueCount, TDCMCommand aCommand, int aChannel) {
  // Passing no acceptance test means that any reply which passes the frame check is taken,
  // whatever its values.
  ExtendedRead(aPortNo, aCUNo, aDCMNo, aValues, aTimeout, aAttempts, aValueCount, aCommand, aChannel, nullptr);
}

void GetFirmwareVersion(int aPortNo, int aCUNo, int aDCMNo, int& aMajor, int& aMinor, int aAttempts) {
  TExtendedValues values;
  int major = 0, minor = 0;
  // The test also fills major and minor, so after the call they hold the digits of the accepted
  // reply: 0x0220 gives 2 and 20. A byte with a letter digit costs an attempt. The caller's
  // variables are set only afterwards, so an exception leaves them unchanged.
  ExtendedRead(aPortNo, aCUNo, aDCMNo, values, -1, aAttempts, 1, dcmcmd::GFU, 0, [&](const TExtendedValues& v) {
    return DecimalDigits(static_cast<uint8_t>(v[0] >> 8), major) &&
           DecimalDigits(static_cast<uint8_t>(v[0] & 0xFF), minor);
  });
  aMajor = major;
  aMinor = minor;
}

double ReadOhmicValueGZH(int aPortNo, int aCUNo, int aDCMNo, int aTimeout, int aAttempts, int aChannel) {
  TExtendedValues values;
  ReadExtendedValues(aPortNo, aCUNo, aDCMNo, values, aTimeout, aAttempts, 1, dcmcmd::GZH, aChannel);
  // The raw value is in thousandths: 3800 gives 3.8. A failed read throws and never arrives here
  // as 0.
  return values[0] / 1000.0;
}

double RequestOhmicValueRZN(int aPortNo, int aCUNo, int aDCMNo, int aTimeout, int aAttempts, int aChannel) {
  TExtendedValues values;
  ReadExtendedValues(aPortNo, aCUNo, aDCMNo, values, aTimeout, aAttempts, 1, dcmcmd::RZN, aChannel);
  return values[0] / 1000.0;
}

void RequestVoltagesRVN(int aPortNo, int aCUNo, int aDCMNo, TLinkValues& aValues, int aAttempts) {
  TapVoltages(dcmcmd::RVN, aPortNo, aCUNo, aDCMNo, aValues, aAttempts);
}

// Shares its decoding with RequestVoltagesRVN; the two differ only in the command sent.
void ReadVoltagesGVH(int aPortNo, int aCUNo, int aDCMNo, TLinkValues& aValues, int aAttempts) {
  TapVoltages(dcmcmd::GVH, aPortNo, aCUNo, aDCMNo, aValues, aAttempts);
}

// The number of attempts is not used: the command is sent once, and a failure throws at once.
TDCMOptionSet GetUnitOptions(int aPortNo, int aCUNo, int aDCMNo, int /*aAttempts*/) {
  auto lock = LockLink();
  EnsurePort(aPortNo);
  int code = lrOK;
  SendCommand(dcmcmd::GTU, 1, Byte(aDCMNo), -1, code, 12, Byte(aCUNo));
  if (code == lrOK) code = CheckExtendedReply(dcmcmd::GTU, Byte(aCUNo), 1);
  if (code != lrOK) throw EQMCommsException(code);
  const uint16_t value = ReplyValue16(1);
  TDCMOptionSet options;
  // Tests only these five bits; any other bit set in the reply is ignored.
  for (uint8_t bit : {dcmOptOhmic, dcmOptVoltage, dcmOptTemperature, dcmOptRipple, dcmOptAtex}) {
    if (value & bit) options.Include(bit);
  }
  return options;
}

void ReadSnapshotBlock(int aPortNo, int aCUNo, int aDCMNo, TSnapshotResult& aResult, int aAttempts, int aBlock) {
  // The number of values in each block, indexed by aBlock. Block 3 joins the other three, 4 + 1 +
  // 4 = 9 values, so its reply is (9 + 2) * 4 = 44 bytes.
  static constexpr int kCounts[] = {4, 1, 4, 9};
  // Must come before kCounts is indexed; nothing has been sent at this point.
  if (aBlock < 0 || aBlock > 3) throw std::invalid_argument(plat::Format("GSD block %d outside 0 to 3", aBlock));
  const int n = kCounts[aBlock];
  int code = lrOK;
  for (int i = 0, attempts = AttemptCount(aAttempts); i < attempts; ++i) {
    auto lock = LockLink();
    EnsurePort(aPortNo);
    code = lrOK;
    SendCommand(dcmcmd::GSD, Byte(aBlock), Byte(aDCMNo), -1, code, (n + 2) * 4, Byte(aCUNo));
    if (code == lrOK) code = CheckExtendedReply(dcmcmd::GSD, Byte(aCUNo), n);
    if (code != lrOK) continue;
    // first is the number, counted from 1, of the reply value that holds the first tap, so the
    // same code serves block 0 and block 3.
    auto voltages = [&](int first) {
      std::array<double, 4> taps{};
      for (size_t t = 0; t < 4; ++t) taps[t] = ReplyValue16(first + static_cast<int>(t)) * 0.002;
      TLinkValues channels{};
      TapsToChannels(taps, channels);
      for (size_t c = 0; c < 4; ++c) aResult.Voltage[c] = channels[c];
    };
    auto temperatures = [&](int first) {
      // The raw value is in hundredths: 2300 gives 23.
      for (size_t t = 0; t < 4; ++t) aResult.Temp[t] = ReplyValue16(first + static_cast<int>(t)) * 0.01;
    };
    // Each block writes only its own fields of aResult, so blocks 0, 1 and 2 can be read one after
    // another into the same result.
    switch (aBlock) {
      case 0: voltages(1); break;
      case 1: aResult.Ripple = ReplyValue16(1) / 1000.0; break;
      case 2: temperatures(1); break;
      case 3:
        voltages(1);
        // In block 3 values 1 to 4 are the taps, 5 the ripple and 6 to 9 the temperatures.
        aResult.Ripple = ReplyValue16(5) / 1000.0;
        temperatures(6);
        break;
    }
    return;
  }
  throw EQMCommsException(code);
}

void SetOhmicFrequency(int aPortNo, int aCUNo, int aDCMNo, int aAttempts, uint16_t aValue, int& aResult) {
  // The payload belongs to the SSF before it: no other command may reach the unit in between.
  auto lock = LockLink();
  const int n = AttemptCount(aAttempts);
  const auto ssf = AckPattern(dcmcmd::SSF, aCUNo);
  int code = lrOK;
  for (int i = 0; i < n; ++i) {
    code = Attempt(aPortNo, dcmcmd::SSF, 0, Byte(aDCMNo), aCUNo, -1, 4, ssf);
    if (code == lrOK) break;
  }
  // The payload goes out only after the unit has acknowledged SSF; otherwise aResult gets the code
  // of the last SSF attempt.
  if (code == lrOK) {
    // The lock stays held through this pause, so the wait holds up every other sender too.
    plat::Sleep(10);
    LogDebug("SSF OK, sending payload...");
    const auto data = AckPattern(dcmcmd::DATA, aCUNo);
    for (int i = 0; i < n; ++i) {
      // The value is sent high byte first: 1000 is 0x03E8 and goes out as 0x03, then 0xE8. A retry
      // repeats the payload alone, not the SSF before it.
      code = Attempt(aPortNo, dcmcmd::DATA, Byte(aValue >> 8), Byte(aValue), aCUNo, -1, 4, data);
      if (code == lrOK) {
        LogDebug("SSF Payload OK");
        break;
      }
      LogDebug("SSF Payload error");
    }
  }
  aResult = code;
}

int GetOhmicFrequency(int aPortNo, int aCUNo, int aDCMNo, int aAttempts, int& aResult) {
  TExtendedValues values;
  try {
    // ReadExtendedValues reports failure by exception; it is turned into a code here. The 0
    // returned then is no reading, so check aResult before using the value.
    ReadExtendedValues(aPortNo, aCUNo, aDCMNo, values, -1, aAttempts, 1, dcmcmd::GSF, 0);
  } catch (const EQMCommsException& e) {
    aResult = e.ErrorNo;
    return 0;
  }
  aResult = lrOK;
  return values[0];
}
