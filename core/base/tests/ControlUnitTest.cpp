/*
 * Checks what a DCM answers for its model (commands, ohmic command, response types), how readings
 * become display text, and that a control unit holds its DCMs. The model tests reuse one TDCM and
 * change only its Model. The format tests depend on the global DisplayInCelsius, which has to be
 * set before each group of expectations.
 */
#include <gtest/gtest.h>

#include "core/base/ControlUnit.h"
#include "core/base/QMUtils.h"

TEST(DCM, CommandMatrixByModel) {
  using namespace dcmcmd;
  struct Row {
    TDCMCommand code;
    bool dcm2, dcm3, dcm3s, dcm5;
  } rows[] = {
      {RVN, false, false, true, false}, {RZN, false, false, true, false},
      {GFU, false, false, false, true}, {GTU, false, false, false, true},
      {0xB6, false, false, false, true}, {GVH, false, false, false, true},
      {GZH, false, false, false, true}, {GSD, false, false, false, true},
      {GSF, false, false, false, true}, {0xC4, false, false, false, true},
      {RVD, true, true, true, true},    {RZD, true, true, true, true},
      {SSF, true, true, true, true},    {DATA, true, true, true, true},
  };
  TDCM d;
  for (const auto& r : rows) {
    // The columns must stand in the numeric order of TDCMModel, since the index m is cast straight
    // to the model.
    const bool expected[] = {r.dcm2, r.dcm3, r.dcm3s, r.dcm5};
    for (int m = 0; m < 4; ++m) {
      d.Model = static_cast<TDCMModel>(m);
      EXPECT_EQ(d.HasCommand(r.code), expected[m]) << DcmCommandName(r.code) << " model " << m;
    }
  }
}

TEST(DCM, OhmicCommandResponseTypeAndMultiplier) {
  TDCM d;
  // Indexed by model number like the matrix above, where RZN belongs to model 2 alone and GZH to
  // model 3 alone.
  const TDCMCommand z[] = {dcmcmd::RZD, dcmcmd::RZD, dcmcmd::RZN, dcmcmd::GZH};
  for (int m = 0; m < 4; ++m) {
    d.Model = static_cast<TDCMModel>(m);
    EXPECT_EQ(d.GetZCmd(), z[m]) << m;
  }
  EXPECT_EQ(d.GetResponseType(0x8C), 2);
  EXPECT_EQ(d.GetResponseType(0x8E), 3);
  EXPECT_EQ(d.GetResponseType(0xBC), 0);
  EXPECT_EQ(d.GetResponseType(0x64), 1);
  EXPECT_FLOAT_EQ(TDCM::GetVoltageMultiplier("02.03"), 62.83636f);
  // The version text is matched exactly: a missing leading zero or a trailing blank already gives
  // the other multiplier.
  for (const char* v : {"2.03", "02.03 ", "02.20"}) EXPECT_FLOAT_EQ(TDCM::GetVoltageMultiplier(v), 68.21282f);
}

TEST(DCM, OptionLettersAndValueFormats) {
  EXPECT_EQ(TDCM::GetOptionStr(1), "Z");
  EXPECT_EQ(TDCM::GetOptionStr(8), "R");
  EXPECT_EQ(TDCM::GetOptionStr(16), "");
  TDCMOptionSet s{1, 2, 16};
  EXPECT_TRUE(s.Contains(16));
  EXPECT_FALSE(s.Contains(4));

  DisplayInCelsius = true;
  EXPECT_EQ(TDCM::FormatVoltage(2.2345), "2.235");  // halves on the stored value go up here
  EXPECT_EQ(TDCM::FormatStringVoltage(54.26), "54.3");
  EXPECT_EQ(TDCM::FormatRippleForDisplay(true, 0.1), "0.100V");
  EXPECT_EQ(TDCM::FormatTemperature(true, true, 25), "25.0 C");
  EXPECT_EQ(TControlUnit::FormatCurrent(-12.34), "-12.3");
  DisplayInCelsius = false;
  // With both flags true, 25 becomes 25 * 9 / 5 + 32 = 77. A false first flag keeps 25.0 C
  // whatever the display setting; a false second flag only drops the letter.
  EXPECT_EQ(TDCM::FormatTemperature(true, true, 25), "77.0 F");
  EXPECT_EQ(TDCM::FormatTemperature(false, true, 25), "25.0 C");
  EXPECT_EQ(TDCM::FormatTemperature(true, false, 25), "77.0");
  EXPECT_EQ(TDCM::FormatTemperatureWithUnits(25), "25.0 F");  // no conversion, display letter
  EXPECT_EQ(TDCM::GetTemperatureFormatter(true), "%.1f F");
  DisplayInCelsius = true;
  EXPECT_EQ(TDCM::GetTemperatureFormatter(false), "%.1f");
}

TEST(DCM, CommsExceptionCarriesTheCode) {
  EQMCommsException e(11);
  EXPECT_EQ(e.ErrorNo, 11);
  EXPECT_STREQ(e.what(), "Error no #11");
}

TEST(ControlUnit, OwnsItsDCMs) {
  TControlUnit cu;
  cu.DCMs.push_back(std::make_unique<TDCM>());
  cu.DCMs.back()->Number = 1;
  EXPECT_EQ(cu.DCMs.size(), 1u);
  // Nothing here assigns UnitType, so a new control unit must already carry it.
  EXPECT_EQ(cu.UnitType, htControlUnit);
}
