// Throughput of the two senders with their production timing: mails to a
// local aiosmtpd, SMS to the simulated modem (scripts/modem_sim.py).
//
//   notify_senders_bench [mails=200] [sms=30]
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "notify/mail_thread.h"
#include "notify/sms_thread.h"

// Handed to posix_spawn so each peer script inherits this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A file that does not exist yet gives an empty string, which Start's atoi turns into 0 and so
// keeps polling.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A peer script run with /usr/bin/python3 in a folder of its own; it writes
// its port to DIR/port once it listens.
struct Peer {
  std::string dir;
  int pid = -1;
  int port = 0;

  // Makes a fresh temporary folder, runs python3 with the script and that folder as its only
  // argument, with stderr sent to /dev/null, then polls DIR/port every 20 ms up to 750 times
  // (about 15 s); true only once a positive port has been read.
  bool Start(const std::string& script) {
    char tmpl[] = "/tmp/quorvel-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return false;
    dir = tmpl;
    std::vector<std::string> args = {"/usr/bin/python3", script, dir};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t p = -1;
    int rc = posix_spawn(&p, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    pid = p;
    for (int i = 0; i < 750 && port == 0; ++i) {
      port = std::atoi(ReadAll(dir + "/port").c_str());
      if (!port) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return port > 0;
  }
  // Stops and reaps the script, then removes its folder; the folder is removed even when Start
  // failed after mkdtemp.
  ~Peer() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int st = 0;
      ::waitpid(pid, &st, 0);
    }
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

// ext must carry the leading dot, as extension() returns ".env"; an unreadable folder counts as 0
// instead of throwing.
size_t CountFiles(const std::string& dir, const std::string& ext) {
  size_t n = 0;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ext) ++n;
  return n;
}

// Counts newline characters, so a last line without one is not yet counted.
size_t CountLines(const std::string& path) {
  std::string s = ReadAll(path);
  size_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

// Polls count every 2 ms; false once the deadline passes before count reaches want.
bool WaitCount(const std::function<size_t()>& count, size_t want, int timeoutS) {
  auto end = Clock::now() + std::chrono::seconds(timeoutS);
  while (count() < want) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Timing starts before queueing, so waits on a full ring (Push false, retried after 5 ms) count in
// the rate; a mail counts as delivered once the recorder has written its .env file.
int BenchMail(int n) {
  Peer smtp;
  if (!smtp.Start(std::string(QUORVEL_SOURCE_DIR) + "/tests/support/smtp_recorder.py")) {
    std::printf("mail: cannot start aiosmtpd\n");
    return 1;
  }
  veltrane::TMessageRing<veltrane::TDefVyslZpravaMail> ring;
  veltrane::TMailThread t(ring);
  auto start = Clock::now();
  int queued = 0;
  while (queued < n) {
    veltrane::TDefVyslZpravaMail m;
    m.Body = "Device " + std::to_string(queued) + " status off\\nsince 12:00";
    m.MailTo = "ops@example.org";
    m.Host = "127.0.0.1";
    m.Port = static_cast<uint16_t>(smtp.port);
    m.MailFrom = "veltrane@example.org";
    m.Subject = "Alert";
    if (ring.Push(std::move(m))) ++queued;
    else std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Up to 120 s for all n files; the time is taken before Stop, so shutting the thread down is not
  // measured.
  bool ok = WaitCount([&] { return CountFiles(smtp.dir, ".env"); }, static_cast<size_t>(n), 120);
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  t.Stop();
  std::printf("mails to aiosmtpd: %d in %.2f s = %.1f mails/s (target >= 20)%s\n", n, s, n / s,
              ok ? "" : "  INCOMPLETE");
  return ok ? 0 : 1;
}

// Measures two rates: from the first push, including the modem's initialisation, and from the
// first line in sms.log onward.
int BenchSms(int n) {
  Peer modem;
  if (!modem.Start(std::string(QUORVEL_SOURCE_DIR) + "/scripts/modem_sim.py")) {
    std::printf("sms: cannot start the modem simulator\n");
    return 1;
  }
  veltrane::TMessageRing<veltrane::TDefVyslZprava> ring;
  veltrane::TSmsMailThread t(ring);  // production timing: 100 ms turns
  auto start = Clock::now();
  for (int i = 0; i < n; ++i)
    ring.Push(veltrane::TDefVyslZprava{"Device " + std::to_string(i) + " status off", "+420600000001",
                                       "127.0.0.1", std::to_string(modem.port)});
  std::string smsLog = modem.dir + "/sms.log";
  bool ok = WaitCount([&] { return CountLines(smsLog); }, 1, 30);
  auto first = Clock::now();
  // Steady rate is (n - 1) / (end - first), as the first SMS was already logged at first; e.g. 30
  // SMS with 11.6 s after the first give 29 / 11.6 = 2.5 SMS/s.
  ok = ok && WaitCount([&] { return CountLines(smsLog); }, static_cast<size_t>(n), 120);
  auto end = Clock::now();
  t.Stop();
  double all = std::chrono::duration<double>(end - start).count();
  double steady = std::chrono::duration<double>(end - first).count();
  std::printf("SMS to the simulated modem: %d in %.2f s = %.2f SMS/s with the initialisation; "
              "%.2f SMS/s after the first (target >= 2.5)%s\n",
              n, all, n / all, (n - 1) / steady, ok ? "" : "  INCOMPLETE");
  return ok ? 0 : 1;
}

}  // namespace

// A count of zero or less skips that benchmark; rc ORs both results, so 1 if either failed.
int main(int argc, char** argv) {
  int mails = argc > 1 ? std::atoi(argv[1]) : 200;
  int sms = argc > 2 ? std::atoi(argv[2]) : 30;
  int rc = 0;
  if (mails > 0) rc |= BenchMail(mails);
  if (sms > 0) rc |= BenchSms(sms);
  return rc;
}
