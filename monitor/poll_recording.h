#pragma once
// Recording a finished poll or trap result: the device's run-time and day
// state, its threshold events, the MAC check, and the statements for tables
// stats, devices, day and fails with the order in which they run.
//
// RecordPollResult is the worker's entry; RecordNoAnswer is its failure path.
// The statement texts are pure functions of their inputs, so that they can be
// checked without a server.
#include <cstdint>
#include <ctime>
#include <string>

namespace veltrane {

class TMainThread;
class TSnmpThread;
struct THist;
struct TMainDbRec;

// Records the slot's result when the poll thread has finished with it
// (Busy clear, InUse set) and hands the slot back (InUse cleared). year,
// month and day are the local date of now. Does nothing for any other slot.
void RecordPollResult(TMainThread& w, uint16_t year, uint16_t month, uint16_t day,
                      TSnmpThread& slot, std::time_t now);

// Local date and time of the result being recorded.
struct TRecordTime {
  uint16_t Year = 0;
  uint16_t Month = 0;
  uint16_t Day = 0;
  int Hour = 0;
  int Minute = 0;
  int Second = 0;
};

// The statements one recorded result leaves for the statement step, in the
// order they run. An empty text is a statement that was not built.
struct TRecordStatements {
  std::string First;  // the answer's stats insert or the failure's fails insert
  std::string Devices;
  // The answer's day row: the insert (only while the day row is missing)
  // and the update that follows it.
  std::string AnswerDayInsert;
  std::string AnswerDayUpdate;
  // The answer's insert writes the polled device's own row (not the row of
  // another device found by the MAC check), so its outcome tells whether
  // the device's row exists.
  bool AnswerDayInsertIsOwn = false;
  // The failure's day row, when it is written now.
  std::string FailDayInsert;
  std::string FailDayUpdate;
  // Devices is the failure's health update: the values it writes become
  // the saved ones once the server has taken it.
  bool HealthUpdate = false;
  uint8_t Health = 0;
  uint8_t HealthAlt = 0;
  uint8_t HealthAlt2 = 0;
  int32_t NumFailsMsg = 0;
  int32_t NumSendAvail = 0;
};

// The failure path: counts the failure of the device of Hist entry h (which
// must be loaded), builds its statements into out, and either leaves them for
// the statement step or stores them in the entry for a repeat poll.
void RecordNoAnswer(TMainThread& w, int32_t h, const TRecordTime& t, TRecordStatements& out);

// The statement step: runs what out holds against the worker's connection.
// h is the Hist entry whose day-row and health state the outcome updates.
void RunRecordStatements(TMainThread& w, int32_t h, const TRecordStatements& st);

// --- statement texts of an answer ---

// What the answer path has worked out by the time the statements are built.
struct TAnswerFacts {
  int32_t TargetDevice = 0;  // device_id the rows are written for
  bool RowsWanted = true;    // false: the answer's MAC is unknown
  TRecordTime Time;
  int32_t ReportedSim = 0;  // the address the device says it uses
  uint32_t Rx = 0;          // the answer's counters
  uint32_t Tx = 0;
  uint32_t RxDiff = 0;  // traffic since the previous answer on that address
  uint32_t TxDiff = 0;
  uint32_t Uptime = 0;        // seconds
  float Availability = 0;     // percent
  float Loss = 0;             // percent
  std::string CellLiteral = "null";
  bool HasQuality = false;  // a signal-quality sample (-31..-1)
  int32_t Quality = 0;
  bool TempPresent = false;  // the answer carried a temperature
};

// The day row's figures derived from the entry's day state.
struct TDayFigures {
  int32_t LevelAver = 0;
  int32_t Latency = 0;
  std::string TopCell = "null";
  float AltShare = 0;  // percent of answers through the second address
  int32_t TempAver = 0;
  double VoltAver = 0;  // whole volts
  int32_t QualAver = 0;
};

// The stats row; empty without rx counters or when rows are not wanted.
std::string StatsInsertSql(const TAnswerFacts& f, const TSnmpThread& slot);
// The devices update of a polled device. Takes the serial numbers and the
// identity off the device's to-do (ReadSerialsPending, ProductUni) as it
// writes them; empty when rows are not wanted.
std::string PolledDevicesSql(const TAnswerFacts& f, const TSnmpThread& slot, TMainDbRec& dev,
                             THist& e);
// The devices update of a trap-mode device, always built. dev may be null
// when the device is not loaded.
std::string TrapDevicesSql(const TAnswerFacts& f, const TSnmpThread& slot, const TMainDbRec* dev,
                           const THist& e);
TDayFigures DayFiguresOf(const THist& e);
// The day row's insert and update; empty without rx counters or when rows are
// not wanted.
std::string AnswerDayInsertSql(const TAnswerFacts& f, const TDayFigures& g, const THist& e,
                               bool rxPresent);
std::string AnswerDayUpdateSql(const TAnswerFacts& f, const TDayFigures& g, const THist& e,
                               bool rxPresent);

// --- statement texts of a failure ---
std::string FailsInsertSql(int32_t deviceId, const TRecordTime& t);
std::string HealthUpdateSql(const THist& e);
std::string FailDayInsertSql(int32_t deviceId, const TRecordTime& t, float availability,
                             float loss);
std::string FailDayUpdateSql(int32_t deviceId, const TRecordTime& t, float availability,
                             float loss);

// Percent as the day and stats rows hold it: "%4.1f" with a point.
std::string PercentText(float value);

}  // namespace veltrane
