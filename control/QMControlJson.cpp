// The controller's plain fields for the reflection layer, and its JSON form built from them.

#include "control/QMControl_type.h"
#include "lib/json/JsonRtti.h"
#include "platform/typeinfo/Describe.h"

// The scan and settings enumerations (the JSON mapping writes their ordinals).
BOOST_DESCRIBE_ENUM(TProcessState, psStopped, psStartRequested, psRunning, psStopRequested)
BOOST_DESCRIBE_ENUM(TStartupScanState, ssStartPending, ssJustStarted, ssVoltagePending, ssVoltageComplete,
                    ssOhmicPending, ssOhmicAborted, ssOhmicComplete)
BOOST_DESCRIBE_ENUM(TUserScanType, rtNone, rtSystem, rtString)
BOOST_DESCRIBE_ENUM(TOhmicScanPattern, ssSequential, ssNonSequential)
BOOST_DESCRIBE_ENUM(TAlarmResetState, arNotRequested, arRequested)
BOOST_DESCRIBE_ENUM(TRS485Mode, rsHalfDuplex, rsFullDuplex)
QM_DECLARE_TYPEINFO(TProcessState);
QM_DECLARE_TYPEINFO(TStartupScanState);
QM_DECLARE_TYPEINFO(TUserScanType);
QM_DECLARE_TYPEINFO(TOhmicScanPattern);
QM_DECLARE_TYPEINFO(TAlarmResetState);
QM_DECLARE_TYPEINFO(TRS485Mode);
// BOOST_DESCRIBE_ENUM knows just the enumerators listed by hand, so a value added to one of these
// enums must be added to its list above as well.
QM_TYPEINFO_ENUM(TProcessState)
QM_TYPEINFO_ENUM(TStartupScanState)
QM_TYPEINFO_ENUM(TUserScanType)
QM_TYPEINFO_ENUM(TOhmicScanPattern)
QM_TYPEINFO_ENUM(TAlarmResetState)
QM_TYPEINFO_ENUM(TRS485Mode)

// Members in the order of the controller's fields; fields polled across threads are read through
// their getters.
struct TQMControlDescription {
  // Works with whatever builder type B it is given: the member pointer is a template argument,
  // checked by the compiler, while the name is a plain string that nothing checks. Because B is a
  // template parameter, the calls need the word "template" before Property and Field.
  template <class B>
  static void Describe(B& b) {
    using C = TQMControl;
    b.template Property<&C::AtexDcmFound>("fAtexDcmFound");
    b.template Property<&C::AlarmResetState>("fAlarmResetState");
    b.template Property<&C::InitializedLoop>("fInitializedLoop");
    // The four Field entries name the data member itself, with no getter in between. If one of
    // them comes to be polled from another thread, it needs a getter and a Property entry instead.
    b.template Field<&C::fInitialized>("fInitialized");
    b.template Field<&C::fInitializationCount>("fInitializationCount");
    b.template Field<&C::fDemoMode>("fDemoMode");
    b.template Field<&C::fRecordingFilename>("fRecordingFilename");
    // The string need not match the getter: VoltageScanSpan goes out as FVoltageScanInterval,
    // while VScanInterval below is a separate entry, fVScanInterval. Renaming a getter therefore
    // leaves the output name alone.
    b.template Property<&C::VoltageScanSpan>("FVoltageScanInterval");
    b.template Property<&C::ImpedanceScanSpan>("FImpedanceScanInterval");
    b.template Property<&C::VScanInterval>("fVScanInterval");
    b.template Property<&C::ZScanInterval>("fZScanInterval");
    b.template Property<&C::V_sensitivitySetting>("fV_sensitivity");
    b.template Property<&C::auto_start>("FAuto_start");
    // FLastFullColumn is -1 once the rollover has emptied the grid, until StoreReadings puts the
    // result of SaveToGrid there.
    b.template Property<&C::LastFullColumn>("FLastFullColumn");
    b.template Property<&C::Last_V_scan>("FLast_V_scan");
    b.template Property<&C::Last_Z_Scan>("FLast_Z_Scan");
    // The rollover takes the day of the grid's readings from Last_save: with 31 December here, the
    // daily file carries that date and the history label reads 1/1 of the next year.
    b.template Property<&C::Last_save>("FLast_save");
    b.template Property<&C::OhmicScanDelay>("fOhmicScanDelay");
    b.template Property<&C::ScanType>("FScanType");
    b.template Property<&C::ini_filename>("Finifilename");
    b.template Property<&C::working_directory>("FWorking_directory");
    b.template Property<&C::full_config_filename>("FConfig_filename");
    b.template Property<&C::audibleAlarm>("fAudibleAlarm");
    b.template Property<&C::ScanStyle>("fScanStyle");
    b.template Property<&C::alarmedVoltageCheckInterval>("FAlarmedVoltageCheckInterval");
    b.template Property<&C::alarmedVoltageCheckLimit>("FAlarmedVoltageCheckLimit");
    b.template Property<&C::numberOfTemperaturesToAverage>("FNumberOfTemperaturesToAverage");
    b.template Property<&C::IsModbusEnabled>("FIsModbusEnabled");
    b.template Property<&C::ModbusBaseUnitId>("FModbusBaseUnitId");
    b.template Property<&C::IsHTTPEnabled>("FIsHTTPEnabled");
    b.template Property<&C::IsHTTPAuthorizationRequired>("FIsHTTPAuthorizationRequired");
    b.template Property<&C::HTTPSystemRefreshPeriod>("FHTTPSystemRefreshPeriod");
    b.template Property<&C::HTTPBatteryRefreshPeriod>("FHTTPBatteryRefreshPeriod");
    b.template Property<&C::HTTPStringRefreshPeriod>("FHTTPStringRefreshPeriod");
    b.template Property<&C::HTTPInfoRefreshPeriod>("FHTTPInfoRefreshPeriod");
    b.template Property<&C::HTTPMaxLogFileCount>("FHTTPMaxLogFileCount");
    b.template Property<&C::HTTPMaxDischargeFileCount>("FHTTPMaxDischargeFileCount");
    b.template Property<&C::HTTPPort>("fHTTPPort");
    b.template Property<&C::LastDischargeDurationField>("FLastDischargeDuration");
    b.template Property<&C::LastDischargeSaveDays>("FLastDischargeSaveTime");
    b.template Property<&C::LastDischargeFileNameField>("FLastDischargeFileName");
    b.template Property<&C::StartTime>("FStartTime");
    // OnBeforeScanningStarts stores an empty moment as the stop, so a new run does not show the
    // stop of the run before.
    b.template Property<&C::ScanStopTime>("FStopTime");
    b.template Property<&C::RS485Mode>("fRS485Mode");
    b.template Property<&C::MinRecordingPeriod>("fMinRecordingPeriod");
    b.template Property<&C::VerboseErrorLog>("fVerboseErrorLog");
    b.template Property<&C::DischargeStartTime>("fDischargeStartTime");
    b.template Property<&C::DischargeEndTime>("fDischargeEndTime");
    b.template Property<&C::ScanState>("fScanState");
    // A completed start-up goes from ssVoltagePending to ssVoltageComplete and from ssOhmicPending
    // to ssOhmicComplete; a rollover puts it back to ssStartPending.
    b.template Property<&C::StartupScanState>("fStartupScanState");
    // Falls back to rtNone at the end of an ohmic pass, so a request is visible just until its
    // pass is over.
    b.template Property<&C::UserZScanRequest>("fUserZScanRequest");
  }
};

QM_DECLARE_TYPEINFO(TQMControl);
// The generic lambda leaves the builder's type open and hands it on to Describe.
QM_TYPEINFO_CLASS_WITH(TQMControl, "QMControl_type", [](auto& b) { TQMControlDescription::Describe(b); })

qmjson::IJsonObject TQMControl::ToJson(qmjson::TJsonRttiContext* aContext) const {
  // Keeps no field list of its own: a new field reaches the JSON through an entry in Describe.
  return qmjson::ObjectToJson(this, aContext);
}
