#pragma once
// The plain objects that the REST API and the central-server events send: summaries of the system,
// its batteries, strings, cells and temperature probes, with their charge episodes and cell
// statistics. The model fills them on the thread that serves one request or event; each is private
// to that thread and freed after use. Fields are named as the members of their JSON form.
//
// They sit below the model, which fills them, and the event store, which pages its alarm records
// with TPagingResult; the network interfaces above send them. The records are complete in this
// header; their JSON form is core/api/uQmJSONSerializer.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/rtl/Classes.h"

// A running or last charge episode.
struct TSimpleChargeData {
  bool active = false;        // the episode is qualified
  int64_t duration = 0;       // milliseconds: stop time (or now while running) minus start time
  double totalAmpHours = 0;
  double totalWattHours = 0;
};

// Cell statistics of a battery or string.
struct TSimpleStats {
  double minCellVoltage = 0;
  double maxCellVoltage = 0;
  double avgCellVoltage = 0;
  int32_t cellCount = 0;
  double stdDevVoltage = 0;
  double stdDevOhmic = 0;

  // The five figures to 0; cellCount stays.
  void Reset() {
    minCellVoltage = maxCellVoltage = avgCellVoltage = 0;
    stdDevVoltage = stdDevOhmic = 0;
  }
};

// A temperature probe of a string.
class TSimpleProbe {
 public:
  double value = 0;
  double highLimit = 0;
  double lowLimit = 0;
  std::string alarmed;  // "high", "low" or empty
  std::string name;     // the probe's user label
};

// One cell.
class TSimpleCell {
 public:
  int32_t cellId = 0;  // position in the string, from 0
  int32_t blkFr = 0;
  int32_t blkTo = 0;  // blkFr when the cell has no last block
  bool disabled = false;
  std::string name;
  double voltage = 0;
  double ohmic = 0;
  double temperature = 0;
  std::string vAlarm, tAlarm, zAlarm;  // "low", "high" or empty
  double vHighLimit = 0, vLowLimit = 0;
  double zHighLimit = 0, zLowLimit = 0;
  double tHighLimit = 0, tLowLimit = 0;
};

// A page of cells of one string.
class TCellsPagingResult {
 public:
  int32_t total = 0;  // cells of the string
  std::vector<TSimpleCell> records;
};

// One alarmed cell in a battery summary; a cell in voltage and ohmic alarm gives two entries.
class TAlarmedCell {
 public:
  TAlarmedCell() = default;
  TAlarmedCell(std::string aStringName, std::string aUnits, int32_t aPrecision, double aLowLimit,
               double aHighLimit, double aValue, std::string aDesc, std::string aCellName)
      : stringName(std::move(aStringName)),
        cellName(std::move(aCellName)),
        description(std::move(aDesc)),
        value(aValue),
        highLimit(aHighLimit),
        lowLimit(aLowLimit),
        precision(aPrecision),
        units(std::move(aUnits)) {}

  std::string stringName;
  std::string cellName;
  std::string description;
  double value = 0;
  double highLimit = 0;
  double lowLimit = 0;
  int32_t precision = 0;
  std::string units;  // "V" or "mOhms"
};

// The common part of a battery and a string summary (never sent by itself).
class TSimpleNode {
 public:
  int32_t id = 0;  // battery number - 1, or string number - 1 within its battery
  std::string name;
  double voltage = 0;
  double current = 0;
  double power = 0;
  bool alarmed = false;
  bool currentAlarm = false;
  bool voltageAlarm = false;
  bool tempAlarm = false;
  bool ohmicAlarm = false;
  bool stringVoltageAlarm = false;
  TSimpleChargeData discharge;
  TSimpleChargeData recharge;
  TSimpleStats stats;
};

class TSimpleStringFeatures {
 public:
  bool rippleVoltage = false;    // every cell with a DCM can measure ripple
  bool cellTemperature = false;  // some cell with a DCM can measure its temperature
};

class TSimpleString : public TSimpleNode {
 public:
  int32_t batteryId = 0;  // battery number - 1
  double rippleVoltage = 0;
  bool rippleVoltageAlarm = false;
  std::string status;  // "ok", "alarmed", "disabled", "noData"
  std::vector<TSimpleProbe> temperatures;
  TSimpleStringFeatures features;
};

class TSimpleBattery : public TSimpleNode {
 public:
  std::vector<TAlarmedCell> alarmedCells;  // full summary only
  std::string status;
  std::vector<TSimpleString> strings;  // full summary only
};

class TSimpleSystemConfig {
 public:
  int32_t httpPort = 0;
  bool httpEnabled = false;
  bool httpAuthRequired = false;
  bool httpRemoteControl = false;
  bool reverseCurrent = false;
  std::string language;  // "en", "fr", "zh", "ko", "ja"
};

class TSimpleSystem {
 public:
  int32_t channelCount = 0;
  std::string version;
  bool scanning = false;
  std::string scanType;  // "current", "voltage", "ohmic" or empty
  int64_t time = 0;      // seconds from 1970 to the controller's local time
  std::vector<TSimpleBattery> batteries;
  bool alarmed = false;
  TSimpleSystemConfig config;
  // The program's disk is full (a writer met "no space left" and has not written since): rows and
  // files wait in memory until it has room.
  bool diskFull = false;
  // Whether alarms are being recorded in the event database now, as the window says it: "recorded",
  // "locked" (another program holds the database), "diskFull" or "cannotWrite"; the rows that are
  // not wait and are written once the database takes them.
  std::string eventStore;
  // The last thing that happened to the event database's file while the program ran, with its time
  // (another program put its own database in its place, and what the store did then); empty when
  // nothing did.
  std::string eventStoreNews;
  // The values of the settings file "quellmark.ini" that the start refused, each with the default
  // the program monitors with in its place ("[Modbus] Enabled=ja is not a switch: ... Its default is
  // used: off."), then what the start said of the per-string settings file (a name it does not know,
  // a string whose settings it refuses); empty when there was nothing.
  std::vector<std::string> refusedSettings;
};

// One page of a list the web interface shows (the alarm history): the number of rows that match
// the filter and the records of the page, which the result owns and frees with itself.
class TPagingResult : public plat::TObject {
 public:
  TPagingResult() = default;
  ~TPagingResult() override { delete Records; }
  TPagingResult(const TPagingResult&) = delete;
  TPagingResult& operator=(const TPagingResult&) = delete;

  int32_t Total = 0;
  plat::TObjectList* Records = new plat::TObjectList(true);
};
QM_DECLARE_TYPEINFO(TPagingResult);

// The envelope of a REST answer. `data` is the JSON text of the answer's object, filled by the
// handler; empty gives null.
class TSimpleResponse {
 public:
  virtual ~TSimpleResponse() = default;
  bool success = false;
  std::string msg;
  std::string data;
};

// An envelope whose data object belongs to it.
class TResponseObjOwned : public TSimpleResponse {};

// The answer to a remote command: the command's id; its data stays null.
class TResponseObject : public TSimpleResponse {
 public:
  int32_t id = 0;
};

// One file of a file listing.
class TSimpleFile {
 public:
  int32_t id = 0;  // index in the listing
  std::string name;
  int64_t size = 0;
  int64_t modified = 0;  // seconds since 1970-01-01 00:00 UTC
};

// The answer of the file API: the listing's files.
class TResponseListOwned {
 public:
  bool success = false;
  std::string msg;
  std::vector<TSimpleFile> data;
};

// The answer to a request relayed by the central server.
class TWSResponse {
 public:
  int32_t id = 0;
  int32_t code = 0;
  std::string content;  // the body, Base64 (of the deflated bytes when contentEncoding says so)
  std::string contentType;
  int32_t contentLength = -1;
  std::string contentEncoding;
  std::string contentTransferEncoding;
  std::string contentDisposition;
};
