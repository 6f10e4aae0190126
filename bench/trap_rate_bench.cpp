// Intake rate of the trap receiver.
//
//   trap_rate_bench [rate] [seconds] [burst]     (default 2000, 3 and 5000)
//
// Runs the real receiver on a free UDP port of 127.0.0.1 with 500 trap
// slots. A stand-in for the worker frees every slot as soon as it is filled
// (it walks the slots every millisecond). One phase sends traps paced at
// `rate` per second for `seconds`; a second phase sends `burst` traps as fast
// as the sender can. Each trap carries its sequence number as specific-trap
// code, so every lost trap is counted. Prints traps/s and losses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/trap_datagram.h"
#include "monitor/main_thread.h"
#include "monitor/worker_hooks.h"
#include "snmp/trap_receiver.h"

using namespace veltrane;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kMac("\x00\xA0\x1B\x2C\x3D\x4E", 6);

uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  socklen_t len = sizeof sa;
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

struct TConsumer {
  std::vector<std::atomic<uint8_t>> seen;
  std::atomic<long> taken{0};
  std::atomic<bool> stop{false};
  std::atomic<Clock::rep> last{0};  // time of the latest taken trap
  explicit TConsumer(size_t n) : seen(n) {}

  void Run() {
    while (!stop.load(std::memory_order_acquire)) {
      for (int32_t i = 1; i <= kTrapSlotsMax; ++i) {
        TSnmpThread* s = TrapSlot(i);
        if (!s->InUse.load(std::memory_order_acquire)) continue;
        int32_t seq = s->TrapSpecific;
        if (seq >= 0 && static_cast<size_t>(seq) < seen.size()) seen[seq].store(1);
        taken.fetch_add(1, std::memory_order_relaxed);
        last.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        s->Release();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

struct TPhase {
  long sent = 0;
  long received = 0;
  double seconds = 0;
};

// Sends traps first..first+count-1, `rate` per second (0: unpaced), then
// waits until the consumer has seen them or 2 s pass without progress.
TPhase RunPhase(int fd, const sockaddr_in& to, TConsumer& c, int32_t first, long count,
                double rate) {
  std::vector<std::string> grams;
  grams.reserve(static_cast<size_t>(count));
  for (long i = 0; i < count; ++i) grams.push_back(bench::TrapDatagram(first + static_cast<int32_t>(i), kMac));
  long before = c.taken.load();
  auto t0 = Clock::now();
  for (long i = 0; i < count; ++i) {
    if (rate > 0) {
      auto due = t0 + std::chrono::duration_cast<Clock::duration>(
                          std::chrono::duration<double>(static_cast<double>(i) / rate));
      if (Clock::now() < due) std::this_thread::sleep_until(due);
    }
    const std::string& g = grams[static_cast<size_t>(i)];
    sendto(fd, g.data(), g.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  long got = c.taken.load();
  auto progress = Clock::now();
  while (got - before < count && Clock::now() - progress < std::chrono::seconds(2)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    long now = c.taken.load();
    if (now != got) progress = Clock::now();
    got = now;
  }
  TPhase p;
  p.sent = count;
  for (long i = 0; i < count; ++i) p.received += c.seen[static_cast<size_t>(first + i)].load();
  p.seconds = std::chrono::duration<double>(Clock::time_point(Clock::duration(c.last.load())) - t0).count();
  return p;
}

void Print(const char* name, const TPhase& p) {
  std::printf("%-22s sent %6ld  taken %6ld  lost %5ld  in %.3f s = %.0f traps/s\n", name, p.sent,
              p.received, p.sent - p.received, p.seconds,
              p.seconds > 0 ? static_cast<double>(p.received) / p.seconds : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  double rate = argc > 1 ? std::atof(argv[1]) : 2000;
  double seconds = argc > 2 ? std::atof(argv[2]) : 3;
  long burst = argc > 3 ? std::atol(argv[3]) : 5000;
  long paced = static_cast<long>(rate * seconds);

  std::string root = "/tmp/quorvel-bench-" + std::to_string(getpid());  // logs go nowhere
  setenv("QUORVEL_ROOT", root.c_str(), 1);
  uint16_t port = FreePort();
  setenv("QUORVEL_TRAP_PORT", std::to_string(port).c_str(), 1);

  TrapSlotCount.store(500);
  CreateTrapSlots();
  CreateTrapThread();
  if (!TrapThread->Bound()) {
    std::fprintf(stderr, "cannot bind the trap port %u\n", port);
    return 1;
  }
  TConsumer consumer(static_cast<size_t>(paced + burst) + 1);
  std::thread worker([&] { consumer.Run(); });

  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);

  std::printf("trap receiver on 127.0.0.1:%u, %d slots freed as they fill\n", port, kTrapSlotsMax);
  TPhase a = RunPhase(fd, to, consumer, 0, paced, rate);
  char name[64];
  std::snprintf(name, sizeof name, "paced %.0f/s:", rate);
  Print(name, a);
  TPhase b = RunPhase(fd, to, consumer, static_cast<int32_t>(paced), burst, 0);
  Print("unpaced burst:", b);
  std::printf("target: at least 2000 traps/s without a loss\n");

  close(fd);
  FreeTrapThread();
  consumer.stop.store(true);
  worker.join();
  FreeTrapSlots();
  return 0;
}
