#pragma once
// The availability conversion: fills stats.availability of the rows that
// have none, in batches of 1000, on a thread with its own connection and
// its own log (AvailKPX.log).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/database.h"

namespace maintenance {

// The running state of one device during a conversion.
struct TRouterAvail {
  int32_t DeviceId = 0;
  double LastTime = 0;    // days since 1899-12-30 of the device's last row
  uint32_t Downtime = 0;  // seconds of downtime on the day of LastTime
  uint32_t Connect = 0;
  uint32_t Disconnect = 0;
};

// Seconds of the day of "YYYY-MM-DD HH:MM:SS" (each piece 0 when unreadable).
uint32_t SecondsOfDay(std::string_view t);
// The date-time of that text in days since 1899-12-30; 0 and a log line
// "ERR EncodeDate " + t when it is no valid date and time.
double ParseDbDateTime(std::string_view t, const std::function<void(std::string_view)>& log);

// One row of a batch.
struct TAvailRow {
  int32_t DeviceId = 0;
  std::string_view Time;
  uint32_t Uptime = 0, Connect = 0, Disconnect = 0;
};

// The devices met so far, found through a hash map.
class TAvailRouters {
 public:
  // Folds one row into its device's state and gives the row's availability
  // in percent (single precision, never below 0).
  float Apply(const TAvailRow& row, const std::function<void(std::string_view)>& log);
  size_t Size() const { return routers_.size(); }
  const TRouterAvail* Find(int32_t deviceId) const;

 private:
  std::vector<TRouterAvail> routers_;
  std::unordered_map<int32_t, size_t> index_;
};

// "update stats set availability=" + "%4.1f" of a (halves away from zero) +
// " where stat_id=" + id.
std::string AvailUpdateSql(float a, std::string_view statId);

// The options of the conversion's own session: only [Database] of the
// configuration file, nothing written back, no repair, no mail, 60 s read
// and write time-outs, every line to AvailKPX.log.
common::TDbOptions AvailDbOptions();

// The whole conversion on session s: batches of 1000 NULL rows in stat_id
// order until none is left, a batch fails or stop() says so (asked between
// rows). Logs "Start converting", "Converted :" lines and "End converting".
void ConvertAvailability(common::TDbSession& s, const std::function<bool()>& stop);

// The conversion thread. It waits for the second change of the wall clock
// after its start, converts, and then idles until it is stopped. busy is
// cleared (release) as the thread's last step.
class TAvailThread {
 public:
  explicit TAvailThread(std::atomic<bool>& busy);
  ~TAvailThread();  // stops and joins
  TAvailThread(const TAvailThread&) = delete;
  TAvailThread& operator=(const TAvailThread&) = delete;

  // Asks the thread to end: a running conversion stops after its current row.
  void Terminate();
  // Waits up to timeoutMs for the thread body to return; true when it has
  // (the thread is then joined).
  bool WaitFor(uint32_t timeoutMs);

  std::atomic<int32_t> State{0};  // 0 waiting, 1 starting, 100 done
  common::TDbSession Db;          // used by the thread until it has finished

 private:
  void Execute();

  std::atomic<bool>& busy_;
  std::atomic<bool> terminated_{false};
  std::mutex m_;
  std::condition_variable cv_;
  bool finished_ = false;
  std::thread thread_;
};

}  // namespace maintenance
