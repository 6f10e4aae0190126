/*
 * Fills the availability of stats rows that have none. ConvertAvailability reads such rows in
 * stat_id order, 1000 per query, feeds each one to TAvailRouters::Apply, which keeps a running
 * downtime per device from its uptime, connect and disconnect counters, and writes the resulting
 * percentage back with one update per row. Times are turned into day numbers with the time of day
 * as the fraction, so equal whole parts mean the same day. TAvailThread runs the conversion on its
 * own thread and database session after a short wait on the wall clock, and stops between rows
 * once Terminate has set its flag.
 */
#include "maintenance/avail_conversion.h"

#include <chrono>
#include <cmath>
#include <ctime>
#include <exception>

#include "common/clock.h"
#include "common/data_db.h"
#include "common/log_safe.h"
#include "common/log_writer.h"
#include "common/numbers.h"

namespace maintenance {
namespace {

constexpr unsigned kAvailReadWriteTimeoutSeconds = 60;
// ConvertAvailability reads the results by position, batch[0] to batch[5], so this order must not
// change.
const std::vector<std::string> kBatchColumns = {"stat_id", "device_id", "time",
                                                "uptime",  "connect",   "disconnect"};

// A whole number from characters [pos, pos+len) of t (1-based pos), 0 when
// it is not one.
int32_t Piece(std::string_view t, size_t pos, size_t len) {
  // Positions are 1-based: for the layout YYYY-MM-DD HH:MM:SS, the hour is Piece(t, 12, 2). Text
  // too short for the piece gives 0.
  if (t.size() < pos - 1 + len) return 0;
  int32_t v = 0;
  return common::ParseInt32(t.substr(pos - 1, len), v) ? v : 0;
}

// A 64-bit whole number kept as its low 32 bits (0 when unreadable).
uint32_t Low32(std::string_view text) {
  int64_t v = 0;
  if (!common::ParseInt64(text, v)) return 0;
  // E.g. 4294967297 keeps only its low bits and becomes 1.
  return static_cast<uint32_t>(static_cast<uint64_t>(v));
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days from 1899-12-30 to y-m-d (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counting years from March puts any leap day at the end of the year, so the day-of-year formula
  // below needs no leap test.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468 + 25569;  // 1970-01-01 is day 25569
}

}  // namespace

uint32_t SecondsOfDay(std::string_view t) {
  // E.g. a time of day 01:02:03 gives 3723; an unreadable piece counts as 0.
  return static_cast<uint32_t>(Piece(t, 12, 2)) * 3600u +
         static_cast<uint32_t>(Piece(t, 15, 2)) * 60u + static_cast<uint32_t>(Piece(t, 18, 2));
}

double ParseDbDateTime(std::string_view t, const std::function<void(std::string_view)>& log) {
  const int y = Piece(t, 1, 4), mo = Piece(t, 6, 2), d = Piece(t, 9, 2);
  const int h = Piece(t, 12, 2), mi = Piece(t, 15, 2), s = Piece(t, 18, 2);
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // February gets its 29th day only in leap years; year 0 and out-of-range fields fail.
  const bool valid = y >= 1 && y <= 9999 && mo >= 1 && mo <= 12 && d >= 1 &&
                     d <= kDays[mo - 1] + (mo == 2 && IsLeap(y) ? 1 : 0) && h >= 0 && h < 24 &&
                     mi >= 0 && mi < 60 && s >= 0 && s < 60;
  if (!valid) {
    if (log) log("ERR EncodeDate " + common::LogSafe(t));
    // An invalid time is logged and comes back as day 0.
    return 0;
  }
  // E.g. 12:00:00 gives 0.5.
  const double frac = (h * 3600.0 + mi * 60.0 + s) / 86400.0;
  return static_cast<double>(DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d))) +
         frac;
}

const TRouterAvail* TAvailRouters::Find(int32_t deviceId) const {
  auto it = index_.find(deviceId);
  // The pointer is into routers_ and no longer valid once an Apply adds a new device and the
  // vector grows.
  return it == index_.end() ? nullptr : &routers_[it->second];
}

float TAvailRouters::Apply(const TAvailRow& row,
                           const std::function<void(std::string_view)>& log) {
  const uint32_t s = SecondsOfDay(row.Time);
  const uint32_t u = row.Uptime, c = row.Connect, d = row.Disconnect;
  const double t = ParseDbDateTime(row.Time, log);
  TRouterAvail* r;
  auto it = index_.find(row.DeviceId);
  if (it == index_.end()) {
    // The index keeps a position rather than a pointer, because emplace_back may move the
    // elements.
    index_.emplace(row.DeviceId, routers_.size());
    r = &routers_.emplace_back();
    r->DeviceId = row.DeviceId;
    // Downtime is the part of the day not covered by uptime: at 10:00:00 (s 36000) with uptime
    // 30000 it is 6000.
    r->Downtime = u < s ? s - u : 0;
  } else {
    r = &routers_[it->second];
    // A row on a new day starts the day's downtime at zero before the cases below.
    if (std::trunc(r->LastTime) != std::trunc(t)) r->Downtime = 0;
    if (r->Connect == c) {
      r->Downtime = u < s ? s - u : 0;
    } else if (d != 0) {
      // E.g. connect 500 and disconnect 200 add 300 seconds.
      r->Downtime = r->Downtime + c - d;  // wraps modulo 2^32
    } else if (u >= s) {
      r->Downtime = 0;
    } else {
      // Seconds since the previous row; only the part of that gap not covered by uptime is added,
      // e.g. a gap of 600 with uptime 100 adds 500.
      const double gap = std::nearbyint((t - r->LastTime) * 86400.0);
      const uint32_t g = static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(gap)));
      if (u < g) r->Downtime = r->Downtime + (g - u);
    }
  }
  r->Connect = c;
  r->Disconnect = d;
  r->LastTime = t;

  // At second 0 of the day there is nothing to divide by, so the device counts as fully available.
  if (s == 0) return 100.0f;
  // E.g. downtime 6000 at s 36000 gives about 83.3; downtime beyond s is clamped to 0.
  float a = 100.0f - (static_cast<float>(r->Downtime) * 100.0f) / static_cast<float>(s);
  return a < 0.0f ? 0.0f : a;
}

std::string AvailUpdateSql(float a, std::string_view statId) {
  return "update stats set availability=" + common::FormatTenths(a) +
         " where stat_id=" + std::string(statId);
}

common::TDbOptions AvailDbOptions() {
  common::TDbOptions o;
  o.LogConnectOk = false;
  o.LogClose = false;
  o.RepairTables = false;
  o.MaintainIniBackup = false;
  o.TryBackupFile = false;
  o.ReadWriteTimeoutSeconds = kAvailReadWriteTimeoutSeconds;
  o.Log = [](std::string_view line) { common::WriteAvailLog(line); };
  return o;
}

void ConvertAvailability(common::TDbSession& s, const std::function<bool()>& stop) {
  auto log = [&s](std::string_view line) { common::SessionLog(s, line); };
  log("Start converting");
  TAvailRouters routers;
  common::TDataDb batch;
  int64_t last = 0;
  uint64_t total = 0;
  bool stopped = false;
  while (!stopped) {
    // Each query starts after the last stat_id handled, so rows already seen are not selected
    // again.
    std::string tail = "stats where stat_id>" + std::to_string(last) +
                       " AND availability IS NULL ORDER BY stat_id limit 1000";
    if (!common::SelectColumns(s, tail, kBatchColumns, batch)) break;
    // The batch is column-major, batch[column][row], so the row count is the length of the first
    // column.
    const size_t n = batch.empty() ? 0 : batch[0].size();
    size_t done = 0;
    for (size_t i = 0; i < n; ++i) {
      if (stop && stop()) {
        stopped = true;
        break;
      }
      int32_t dev = 0;
      // Rows whose device id cannot be read all share device 0.
      if (!common::ParseInt32(batch[1][i], dev)) dev = 0;
      TAvailRow row{dev, batch[2][i], Low32(batch[3][i]), Low32(batch[4][i]),
                    Low32(batch[5][i])};
      float a = routers.Apply(row, log);
      // Each row is written right after Apply, so a stop mid-batch keeps the rows already done.
      common::ExecSql(s, AvailUpdateSql(a, batch[0][i]));
      ++done;
    }
    total += done;
    if (n == 0 || done == 0) break;
    int64_t next = 0;
    // The next query starts from the last row handled; an unreadable or non-increasing stat_id
    // ends the loop rather than repeat the same rows.
    if (!common::ParseInt64(batch[0][done - 1], next) || next <= last) break;
    last = next;
    log("Converted :" + std::to_string(done) + " record  (total:" + std::to_string(total) + ")");
  }
  common::FreeDataDb(batch);
  log("End converting");
}

TAvailThread::TAvailThread(std::atomic<bool>& busy) : busy_(busy) {
  // The options are set before the thread exists, since Execute opens the connection with them.
  Db.DbOptions = AvailDbOptions();
  // The thread starts last, after every member is set up.
  thread_ = std::thread([this] { Execute(); });
}

TAvailThread::~TAvailThread() {
  Terminate();
  if (thread_.joinable()) thread_.join();
}

void TAvailThread::Terminate() {
  {
    // Setting the flag under the mutex means Execute cannot miss it between checking it and going
    // to sleep on cv_.
    std::lock_guard<std::mutex> g(m_);
    terminated_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

// True only once Execute has finished, and then the thread is joined; on a time-out the thread
// keeps running.
bool TAvailThread::WaitFor(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> l(m_);
  if (!cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), [this] { return finished_; }))
    return false;
  l.unlock();
  if (thread_.joinable()) thread_.join();
  return true;
}

void TAvailThread::Execute() {
  // ConvertAvailability calls this between rows, so a stop takes effect after the current row.
  auto stop = [this] { return terminated_.load(std::memory_order_acquire); };
  try {
    common::WriteAvailLogBlank();
    // Wait for the second change of the wall clock after the start (one to
    // two seconds), waking at once on a stop.
    int lastSecond = 99;
    int countdown = 1;
    {
      std::unique_lock<std::mutex> l(m_);
      while (State.load(std::memory_order_relaxed) == 0 && !stop()) {
        // Short waits to watch the clock, while notify_all from Terminate ends a wait at once.
        cv_.wait_for(l, std::chrono::milliseconds(5));
        const int sec = static_cast<int>(common::NowTime() % 60);
        if (sec == lastSecond) continue;
        lastSecond = sec;
        if (countdown != 0)
          --countdown;
        else
          State.store(1, std::memory_order_relaxed);
      }
    }
    // Conversion runs only when the wait ended by the clock, not by a stop or by another value of
    // State.
    if (State.load(std::memory_order_relaxed) == 1) {
      State.store(100, std::memory_order_relaxed);
      ConvertAvailability(Db, stop);
    }
  } catch (const std::exception& e) {
    // Errors are logged, and the thread still closes the database and reports that it has
    // finished.
    common::WriteAvailLog(std::string("ERR conversion: ") + e.what());
  } catch (...) {
    common::WriteAvailLog("ERR conversion");
  }
  // The connection is the thread's own until here.
  try {
    // A failure while closing is swallowed, so finished_ and busy_ are still set.
    common::CloseDatabase(Db);
  } catch (...) {
  }
  {
    std::lock_guard<std::mutex> g(m_);
    // Set under the mutex, which WaitFor's predicate reads.
    finished_ = true;
  }
  cv_.notify_all();
  // Cleared last, after the connection is closed and waiters are woken.
  busy_.store(false, std::memory_order_release);
}

}  // namespace maintenance
