/*
 * Checks how installation text becomes control units and DCMs, and how single values are read and
 * changed afterwards. The tests go through Load or LoadFile first, then look at the resulting
 * structure directly or use Set and Get with the section and key names of the file. Refused input
 * matters as much as accepted input: an error has to name its line, and a failed load must leave
 * the object as it was.
 */
#include "tools/qmsim/SimInstallation.h"

#include <gtest/gtest.h>

#include "testsupport/TestSupport.h"

using qmsim::SimInstallation;

TEST(SimInstallation, SectionsDefaultsAndOverrides) {
  SimInstallation inst;
  std::string err;
  ASSERT_TRUE(inst.Load(R"(
# two control units; the DCM defaults may follow the units that use them
[Loop]
Baud=19200
Duplex=full
IlaRest=20   ; ms
[CU1]
DCMs=3
Current=-12.5, 4
Temperature=21
[CU2]
Type=T
Firmware=01.01
DCMs=1
[DCM]
Model=DCM5
Voltage=2.2
[CU1.DCM2]
Model=dcm3s
Voltage=2.0,2.1,2.2,2.3
Options=ZVTA
)",
                        err))
      << err;
  EXPECT_EQ(inst.loop.baud, 19200u);
  EXPECT_TRUE(inst.loop.fullDuplex);
  EXPECT_EQ(inst.loop.ilaRest, 20);
  EXPECT_EQ(inst.loop.suaRest, 2000);
  ASSERT_EQ(inst.cus.size(), 2u);
  // `cus` is looked up by unit number, here 1 and 2, while `dcms` counts from 0, so DCM1 is
  // dcms[0].
  ASSERT_EQ(inst.cus[1].dcms.size(), 3u);
  EXPECT_EQ(inst.cus[1].current, (std::array<double, 2>{-12.5, 4}));
  // A single value fills both places of the pair.
  EXPECT_EQ(inst.cus[1].temperature, (std::array<double, 2>{21, 21}));
  EXPECT_EQ(inst.cus[2].type, 'T');
  EXPECT_EQ(inst.cus[2].firmware, "01.01");
  const auto& d1 = inst.cus[1].dcms[0];
  // [DCM] stands after [CU1] in the text, yet DCM1 has its values: defaults reach units declared
  // earlier. DCM2 below keeps what its own section says.
  EXPECT_EQ(d1.model, qmsim::DcmModel::DCM5);
  EXPECT_EQ(d1.voltage, (std::array<double, 4>{2.2, 2.2, 2.2, 2.2}));
  EXPECT_EQ(d1.TypeText(), "4Z");
  const auto& d2 = inst.cus[1].dcms[1];
  EXPECT_EQ(d2.model, qmsim::DcmModel::dcm3s);
  EXPECT_EQ(d2.voltage, (std::array<double, 4>{2.0, 2.1, 2.2, 2.3}));
  // The four letters of ZVTA each add one bit, 23 in all.
  EXPECT_EQ(d2.options, 1 + 2 + 4 + 16);
  EXPECT_EQ(d2.TypeText(), "3Z");
  EXPECT_EQ(inst.cus[2].dcms[0].model, qmsim::DcmModel::DCM5);
}

TEST(SimInstallation, BadFilesNameTheLineAndChangeNothing) {
  // The two [CU1.DCM2] cases differ in the line they expect: with a key in the section the error
  // names the key's line, 4, and with an empty section the header's line, 3.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"Baud=9600\n", "line 1: key outside a section"},
      {"[Loop\n", "line 1: ']' missing"},
      {"[Rack]\n", "line 1: unknown section 'Rack'"},
      {"[CU0]\n", "line 1: unknown section 'CU0'"},
      {"[CU128]\n", "line 1: unknown section"},
      {"[Loop]\nBaud=fast\n", "line 2: Baud must be"},
      {"[Loop]\nDuplex=both\n", "line 2: Duplex must be half or full"},
      {"[CU1]\nDCMs=300\n", "line 2: DCMs must be 0 to 254"},
      {"[CU1]\nDCMs=2\nCurrent=1,2,3\n", "line 3: expected 1 or 2 values"},
      {"[CU1]\nDCMs=1\n[CU1.DCM2]\nVoltage=2\n", "line 4: [CU1.DCM2] names a DCM"},
      {"[CU1]\nDCMs=1\n[CU1.DCM2]\n", "line 3: [CU1.DCM2] names a DCM"},
      {"[DCM]\nFirmware=2.03\n", "line 2: Firmware must be"},
      {"[DCM]\nModel=dcm4\n", "line 2: Model must be"},
      {"[DCM]\nVoltage=2.1,x\n", "line 2: not a number: 'x'"},
      {"[DCM]\nOptions=ZQ\n", "line 2: Options are"},
      {"[DCM]\nColour=blue\n", "line 2: unknown DCM key 'colour'"},
      {"[CU1]\nnovalue\n", "line 2: expected Key=Value"},
  };
  for (const auto& c : cases) {
    SimInstallation inst;
    // A marker value: it would be lost if a failing Load wrote what it had read so far, or
    // defaults, into the object.
    inst.loop.baud = 1234;
    std::string err;
    EXPECT_FALSE(inst.Load(c.text, err)) << c.text;
    // The expected text may be just a part of the message, so some cases leave out its end.
    EXPECT_NE(err.find(c.error), std::string::npos) << c.text << " gave: " << err;
    EXPECT_EQ(inst.loop.baud, 1234u);
  }
}

TEST(SimInstallation, ValuesChangeWhileRunning) {
  SimInstallation inst;
  std::string err, value;
  ASSERT_TRUE(inst.Load("[CU1]\nDCMs=2\n", err)) << err;
  // Spaces around '=' are accepted, and the Get below finds the same section and key in lower
  // case. One voltage spreads to all four channels.
  EXPECT_TRUE(inst.Set("CU1.DCM2", "Voltage = 1.9", err)) << err;
  EXPECT_TRUE(inst.Get("cu1.dcm2", "voltage", value, err));
  EXPECT_EQ(value, "1.9,1.9,1.9,1.9");
  EXPECT_TRUE(inst.Set("CU1", "Current=-30,2.5", err));
  EXPECT_TRUE(inst.Get("CU1", "Current", value, err));
  EXPECT_EQ(value, "-30,2.5");
  // Raising the count from 2 to 4 creates the new DCMs at once, with the default model.
  EXPECT_TRUE(inst.Set("CU1", "DCMs=4", err));
  EXPECT_TRUE(inst.Get("CU1.DCM4", "Model", value, err));
  EXPECT_EQ(value, "dcm3");
  EXPECT_TRUE(inst.Get("Loop", "Duplex", value, err));
  EXPECT_EQ(value, "half");

  // In turn: a DCM beyond the count of 4, a unit that does not exist, text without '=', and an
  // unknown key.
  EXPECT_FALSE(inst.Set("CU1.DCM5", "Voltage=2", err));
  EXPECT_FALSE(inst.Set("CU3", "Current=1", err));
  EXPECT_FALSE(inst.Set("CU1", "Voltage", err));
  EXPECT_FALSE(inst.Get("CU1", "Colour", value, err));
}

TEST(SimInstallation, TheShippedInstallationLoads) {
  SimInstallation inst;
  std::string err;
  ASSERT_TRUE(inst.LoadFile((qmtest::SourceDir() / "tools" / "qmsim" / "installation.ini").string(), err)) << err;
  // Asserted, not merely expected, because the next line dereferences the pointer.
  ASSERT_NE(inst.FindCu(1), nullptr);
  EXPECT_EQ(inst.FindCu(1)->dcms.size(), 4u);
  EXPECT_EQ(inst.FindDcm(1, 4)->model, qmsim::DcmModel::DCM5);
  EXPECT_EQ(inst.FindDcm(1, 1)->voltage[0], 12.8);
}
