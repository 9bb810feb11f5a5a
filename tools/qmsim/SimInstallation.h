#pragma once
// The installation the hardware simulator stands in for: the loop's line and rests, the control
// units with their analogue values, and the DCMs behind each with model, firmware and channel
// values. Read from a small text file of sections and keys; the same "Section Key=Value" form
// changes values while the simulator runs.
//
//   [Loop]       Baud=9600  Duplex=half|full  IlaRest=500  SuaRest=2000  StrictGaps=0|1
//   [DCM]        defaults of every DCM (keys as below)
//   [CU<n>]      Firmware=02.20  Type=C|T  DCMs=<count>  Current=<A>,<A>  Temperature=<C>,<C>
//                Errors=<seven counters>
//   [CU<n>.DCM<m>]  Model=dcm2|dcm3|dcm3s|DCM5  Firmware=02.03  Type=<RTU text>
//                Voltage=<V>[,<V>,<V>,<V>]  Ohmic=<milliohm>[,...]  Temperature=<C>[,...]
//                Ripple=<V>  Options=<letters Z V T R A, or a number>  OhmicFrequency=<n>
//
// A list of one value sets every channel. '#' and ';' begin comments.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qmsim {

enum class DcmModel : uint8_t { dcm2, dcm3, dcm3s, DCM5 };

struct SimDcm {
  DcmModel model = DcmModel::dcm3;
  std::string firmware = "02.03";
  std::string type;  // RTU text; empty: by model ("Z", "3Z" for dcm3s, "4Z" for DCM5)
  std::array<double, 4> voltage{2.1, 2.1, 2.1, 2.1};
  std::array<double, 4> ohmic{3.8, 3.8, 3.8, 3.8};  // milliohms
  std::array<double, 4> temperature{23, 23, 23, 23};
  double ripple = 0.010;
  uint16_t options = 3;  // abilities: 1 Z, 2 V, 4 T, 8 R, 16 ATEX
  uint16_t ohmicFrequency = 225;
  // Voltages held by the last SVD to the unit (RSD reads them).
  std::array<double, 4> snapshot{};
  bool hasSnapshot = false;

  std::string TypeText() const;
  bool Understands(uint8_t aCommand) const;
};

// A relay output (volt-free contact) as the unit keeps it: open at start and after RST; every SDC
// and CDC it hears is counted, and so are the real changes of state they made.
struct SimContact {
  bool closed = false;
  uint64_t sdc = 0, cdc = 0, changes = 0;
};

struct SimCu {
  std::string firmware = "02.20";
  char type = 'C';  // 'C' control unit, 'T' thermal controller
  std::vector<SimDcm> dcms;
  std::array<double, 2> current{0, 0};
  std::array<double, 2> temperature{23, 23};
  // Stop-bit, start-bit, host, command, DCM command, DCM and reset errors.
  std::array<uint8_t, 7> errors{};
  // Every contact ever addressed, by (unit, relay 1-16: the high nibble of the frame's byte 1).
  std::map<std::pair<int, int>, SimContact> contacts;
  int ledUnit = -1, ledCode = -1;
  bool buzzer = false;
  int pendingSsfDcm = -1;  // the DCM whose SSF waits for its DATA payload
};

struct SimLoop {
  uint32_t baud = 9600;
  bool fullDuplex = false;
  int ilaRest = 500;  // ms every unit needs after an ILA
  int suaRest = 2000;  // ms a unit needs after its SUA
  bool strictGaps = false;  // a command that comes too early gets no answer
};

class SimInstallation {
 public:
  SimLoop loop;
  SimDcm dcmDefaults;
  std::map<int, SimCu> cus;

  // Reads a whole file text; false with "line N: reason" in aError (the installation is unchanged
  // then).
  bool Load(const std::string& aText, std::string& aError);
  bool LoadFile(const std::string& aPath, std::string& aError);
  // Sets one key of a section that exists ("CU1.DCM3", "Voltage=2.0,2.1,2.1,2.1").
  bool Set(const std::string& aSection, const std::string& aAssignment, std::string& aError);
  // The value of a key as text, also the state keys of a control unit: Contacts (the closed ones,
  // "<unit>/<relay>" comma-separated), Switches (every contact ever addressed,
  // "<unit>/<relay>=<open|closed>:<SDC count>/<CDC count>/<changes>" blank-separated), Led, Buzzer.
  bool Get(const std::string& aSection, const std::string& aKey, std::string& aValue, std::string& aError) const;

  SimCu* FindCu(int aNumber);
  SimDcm* FindDcm(int aCu, int aDcm);
};

}  // namespace qmsim
