// Cost of an idle pool of poll threads.
//
//   poll_threads_idle_bench [threads] [seconds]     (default 500 and 5)
//
// Creates the pool as the worker does, lets it wait for jobs and prints the
// CPU time the whole process used meanwhile as a share of one core, the
// memory the threads added, and how fast a job handed to an idle thread is
// picked up (the job has no address, so it ends without network traffic).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "monitor/main_thread.h"
#include "monitor/worker_hooks.h"
#include "snmp/poll_threads.h"

using namespace veltrane;
using Clock = std::chrono::steady_clock;

namespace {

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A field of /proc/self/status in KiB.
long StatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  size_t n = std::char_traits<char>::length(key);
  while (std::getline(in, line))
    if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n + 1);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  int threads = argc > 1 ? std::atoi(argv[1]) : 500;
  double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
  threads = std::clamp(threads, 1, static_cast<int>(kPollSlotsMax));
  // A root that does not exist: any log line of the empty jobs goes nowhere.
  std::string root = "/tmp/quorvel-bench-" + std::to_string(getpid());
  setenv("QUORVEL_ROOT", root.c_str(), 1);

  long rssBefore = StatusKb("VmRSS:");
  auto t0 = Clock::now();
  CreatePollThreads(threads);
  PollSlotCount.store(threads);
  double createMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let every thread reach its wait
  long rssAfter = StatusKb("VmRSS:");

  double cpu0 = CpuSeconds();
  auto w0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  double wall = std::chrono::duration<double>(Clock::now() - w0).count();
  double cpu = CpuSeconds() - cpu0;

  // Hand-off latency: a job to an idle thread until its Busy is cleared.
  std::vector<double> lat;
  for (int i = 1; i <= std::min(threads, 200); ++i) {
    TSnmpThread* s = PollSlot(i);
    s->SimIp1.clear();
    s->SimIndex = 0;
    s->Items = {"3"};
    auto j0 = Clock::now();
    s->StartJob();
    s->Busy.wait(true, std::memory_order_acquire);
    lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - j0).count());
    s->Release();
  }
  std::sort(lat.begin(), lat.end());

  StopRequested.store(true);
  auto f0 = Clock::now();
  ReleasePollSlots();
  FreePollThreads();
  double freeMs = std::chrono::duration<double, std::milli>(Clock::now() - f0).count();

  std::printf("idle poll threads:      %d\n", threads);
  std::printf("created in:             %.1f ms\n", createMs);
  std::printf("idle for:               %.2f s\n", wall);
  std::printf("process CPU while idle: %.4f s = %.3f %% of one core (target < 1 %%)\n", cpu,
              100.0 * cpu / wall);
  std::printf("memory added (RSS):     %ld KiB (%.1f KiB per thread, stack size %zu KiB)\n",
              rssAfter - rssBefore, static_cast<double>(rssAfter - rssBefore) / threads,
              TSnmpThread::kStackBytes / 1024);
  if (!lat.empty())
    std::printf("job hand-off latency:   median %.0f us, max %.0f us (%zu jobs)\n",
                lat[lat.size() / 2], lat.back(), lat.size());
  std::printf("stop and join all:      %.1f ms\n", freeMs);
  return 0;
}
