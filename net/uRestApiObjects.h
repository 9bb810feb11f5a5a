#pragma once
// The REST API's remaining objects: the central-server settings and state, alarm-level sets, and
// the remote commands that the web API and the central server queue for the main thread.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "control/LockedQueue.h"
#include "platform/rtl/Classes.h"

class TQMAlarmSettings;

// The central-server settings and the connection's state.
class TRemoteSettings {
 public:
  std::string host;
  int32_t port = 0;
  bool enabled = false;
  bool connected = false;
};

// One kind of alarm level of an element. *Valid: the element has one limit of this kind (its value
// in the limit); *Applies: this kind has such a limit at all.
class TAlarmLevel {
 public:
  double highLimit = 0;
  bool highLimitValid = false;
  bool highLimitApplies = false;
  double lowLimit = 0;
  bool lowLimitValid = false;
  bool lowLimitApplies = false;
};

// The alarm levels of an element, one per kind.
class TAlarmSettings {
 public:
  TAlarmLevel voltage;
  TAlarmLevel ohmic;
  TAlarmLevel temperature;
  TAlarmLevel current;
  TAlarmLevel stringVoltage;
  TAlarmLevel rippleVoltage;
  TAlarmLevel recharge;
};

enum TRemoteCommandType { cmdUnknown, cmdSetScanning, cmdSetAlarmLevels, cmdManualScan, cmdCancelZScan };

// The command's name as the API spells it; "UNKNOWN" for cmdUnknown and out-of-range values.
const char* RemoteCommandName(TRemoteCommandType aType);

// A command queued for the main thread.
class TRemoteCommand : public TRemoteCommandBase {
 public:
  // Unassigned, a Boolean or a text.
  using TArg = std::variant<std::monostate, bool, std::string>;

  int32_t CommandId = 0;
  TRemoteCommandType CommandType = cmdUnknown;
  std::string CommandEmail;
  plat::TStringList Args;  // carries nothing
  TArg Arg;

  std::string GetName() const { return RemoteCommandName(CommandType); }
};

// A command that sets alarm levels: it owns the levels.
class TAlarmSettingsCommand : public TRemoteCommand {
 public:
  TAlarmSettingsCommand();
  ~TAlarmSettingsCommand() override;
  TQMAlarmSettings& AlarmSettings() { return *fAlarmSettings; }

 private:
  std::unique_ptr<TQMAlarmSettings> fAlarmSettings;
};

// Compact JSON text of the objects above.
std::string RemoteSettingsToJson(const TRemoteSettings& aObject);
std::string AlarmLevelToJson(const TAlarmLevel& aObject);
std::string AlarmSettingsToJson(const TAlarmSettings& aObject);
