/*
 * Runs each host name lookup on a detached thread of its own and lets callers wait for it with a
 * deadline, all sharing one registry guarded by a single mutex. LookupHost answers a numeric host
 * at once. Otherwise it hands out an address kept for that name, joins a running job for the same
 * name and family, or starts one within the thread limit. RunLookup resolves the name, unregisters
 * its job, keeps a successful result when no caller still waits, marks the job done and wakes the
 * waiters. Each TJob is shared by the registry, its thread and its callers, so whichever lets go
 * last frees it.
 */
#include "common/host_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace common {

namespace {

using Clock = std::chrono::steady_clock;

// How often a waiting caller looks at its abort flag: a stop is not held
// for the whole lookup bound, and nobody spins.
constexpr int kAbortCheckMs = 100;
constexpr const char* kAbandonedText = "name lookup abandoned at the stop";

// The keep period for late answers, read by each lookup thread as it finishes; tests change it
// through SetLateAnswerKeepMsForTest.
std::atomic<int> g_lateAnswerKeepMs{kLateAnswerKeepMs};

// One lookup, read and written only under the registry lock: the lookup thread sets done and
// result once, and doneCv wakes the callers waiting in LookupHost.
struct TJob {
  std::condition_variable doneCv;
  bool done = false;
  int waiters = 0;  // callers waiting for this lookup now
  TLookupResult result;
};

// A successful result whose callers all gave up, usable until the time in until; LookupHost drops
// expired entries and hands each kept one out once.
struct TLateAnswer {
  TLookupResult result;
  Clock::time_point until;
};

using TKey = std::pair<std::string, ELookupFamily>;

// Keys pair the host with the family, so an IPv4 and an Any lookup of one name run apart; threads
// counts lookup threads not yet finished and is held to kMaxNameLookups.
struct TRegistry {
  std::mutex lock;
  std::map<TKey, std::shared_ptr<TJob>> running;
  std::map<TKey, TLateAnswer> late;
  int threads = 0;
};

// Never freed: a lookup abandoned when the process ends still reaches it.
TRegistry& Registry() {
  static TRegistry* registry = new TRegistry;
  return *registry;
}

TLookupResult Failure(ELookupStatus status, std::string reason) {
  TLookupResult r;
  r.Status = status;
  r.Reason = std::move(reason);
  return r;
}

// The blocking lookup itself, on the lookup's own thread.
TLookupResult Resolve(const std::string& host, ELookupFamily family) {
  addrinfo hints{};
  // IPv4 asks for AF_INET addresses only; Any leaves the family open so IPv4 and IPv6 results both
  // come back.
  hints.ai_family = family == ELookupFamily::IPv4 ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // With EAI_SYSTEM the cause is in errno, not in the resolver's code.
    std::string why = rc == EAI_SYSTEM ? std::generic_category().message(errno) : ::gai_strerror(rc);
    bool noSuchHost = rc == EAI_NONAME;
#ifdef EAI_NODATA
    // EAI_NODATA is not defined on every system; where it is, it also counts as no such host.
    noSuchHost = noSuchHost || rc == EAI_NODATA;
#endif
    if (noSuchHost) return Failure(ELookupStatus::NotFound, "no such host (" + why + ")");
    return Failure(ELookupStatus::Failed, "name lookup failed (" + why + ")");
  }
  TLookupResult r;
  for (const addrinfo* p = res; p; p = p->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* addr = nullptr;
    if (p->ai_family == AF_INET)
      addr = &reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr;
    else if (p->ai_family == AF_INET6)
      addr = &reinterpret_cast<const sockaddr_in6*>(p->ai_addr)->sin6_addr;
    if (!addr || !::inet_ntop(p->ai_family, addr, buf, sizeof buf)) continue;
    // The resolver may list an address more than once; each text form is kept once, in first-seen
    // order.
    if (std::find(r.Addresses.begin(), r.Addresses.end(), buf) == r.Addresses.end())
      r.Addresses.emplace_back(buf);
  }
  ::freeaddrinfo(res);
  // An answer with no IPv4 or IPv6 entry counts as not found rather than success.
  if (r.Addresses.empty()) return Failure(ELookupStatus::NotFound, "no such host (no address)");
  r.Status = ELookupStatus::Ok;
  return r;
}

void RunLookup(TKey key, std::shared_ptr<TJob> job) {
  TLookupResult result = Resolve(key.first, key.second);
  TRegistry& reg = Registry();
  {
    std::lock_guard<std::mutex> g(reg.lock);
    auto it = reg.running.find(key);
    if (it != reg.running.end() && it->second == job) reg.running.erase(it);
    // Every caller gave up: the address waits for the next connect to the
    // name, which would otherwise start the same slow lookup again. A
    // failure is not kept: the next caller asks again.
    if (job->waiters == 0 && result.Ok())
      reg.late[key] = TLateAnswer{
          result, Clock::now() + std::chrono::milliseconds(g_lateAnswerKeepMs.load(std::memory_order_relaxed))};
    // done and result are set under the lock, so a woken caller that sees done also sees the
    // result.
    job->result = std::move(result);
    job->done = true;
    // The slot is freed before the wake, so a caller woken next already sees the lower count.
    --reg.threads;
  }
  // Notifying after the lock is released lets woken callers take it at once.
  job->doneCv.notify_all();
}

}  // namespace

bool IsNumericHost(const std::string& host, ELookupFamily family) {
  in_addr a4{};
  in6_addr a6{};
  if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) return true;
  return family == ELookupFamily::Any && ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

std::string DurationText(int ms) {
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

void SetLateAnswerKeepMsForTest(int ms) {
  g_lateAnswerKeepMs.store(ms > 0 ? ms : kLateAnswerKeepMs, std::memory_order_relaxed);
}

int NameLookupsRunning() {
  TRegistry& reg = Registry();
  std::lock_guard<std::mutex> g(reg.lock);
  return reg.threads;
}

TLookupResult LookupHost(const std::string& host, ELookupFamily family, int timeoutMs,
                         const std::atomic<bool>* abort) {
  // For IPv4, an IPv6 literal is not numeric and goes to the resolver like a name.
  if (IsNumericHost(host, family)) {
    TLookupResult r;
    r.Status = ELookupStatus::Ok;
    r.Addresses.push_back(host);
    return r;
  }
  if (host.empty()) return Failure(ELookupStatus::NotFound, "no host name");
  // A stopping caller would only leave the lookup behind, holding one of
  // the places and sending queries nobody waits for.
  if (abort && abort->load(std::memory_order_acquire))
    return Failure(ELookupStatus::Aborted, kAbandonedText);
  // With a time-out of 0 a lookup is still started or joined, but the caller gets TimedOut unless
  // it has already ended.
  if (timeoutMs < 0) timeoutMs = 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  const TKey key{host, family};

  TRegistry& reg = Registry();
  std::unique_lock<std::mutex> lk(reg.lock);
  const auto now = Clock::now();
  // Expired late answers are dropped on every call, under the lock, so the map holds only names
  // asked for recently.
  for (auto it = reg.late.begin(); it != reg.late.end();)
    it = it->second.until <= now ? reg.late.erase(it) : std::next(it);
  if (auto it = reg.late.find(key); it != reg.late.end()) {
    TLookupResult r = std::move(it->second.result);
    reg.late.erase(it);
    return r;
  }

  std::shared_ptr<TJob> job;
  // A caller of a name already being looked up waits on that job; the thread limit only stops
  // starting a new one.
  if (auto it = reg.running.find(key); it != reg.running.end()) {
    job = it->second;
  } else {
    if (reg.threads >= kMaxNameLookups)
      return Failure(ELookupStatus::TooManyLookups,
                     "name lookup not started: " + std::to_string(kMaxNameLookups) +
                         " lookups still running");
    job = std::make_shared<TJob>();
    try {
      // The thread takes the lock only after this caller has registered it.
      std::thread(RunLookup, key, job).detach();
    } catch (const std::system_error&) {
      return Failure(ELookupStatus::TooManyLookups, "name lookup not started: no thread");
    }
    // Counted and registered only once the thread exists, so a failed start leaves nothing behind;
    // the thread cannot finish first, as it needs the lock this caller holds.
    ++reg.threads;
    reg.running[key] = job;
  }

  // RunLookup reads waiters to decide whether to keep the result; it is raised before the first
  // wait and lowered after the last.
  ++job->waiters;
  bool aborted = false;
  while (!job->done) {
    if (abort && abort->load(std::memory_order_acquire)) {
      aborted = true;
      break;
    }
    const auto t = Clock::now();
    if (t >= deadline) break;
    // With an abort flag the wait is cut into slices of at most 100 ms so the flag gets looked at;
    // a wake before the time just loops and checks done again.
    const auto until = abort ? std::min(deadline, t + std::chrono::milliseconds(kAbortCheckMs)) : deadline;
    job->doneCv.wait_until(lk, until);
  }
  --job->waiters;
  // A result that arrived as the deadline passed is still returned.
  if (job->done) return job->result;
  if (aborted) return Failure(ELookupStatus::Aborted, kAbandonedText);
  // The job keeps running; if no caller waits when it ends, its address serves the next caller.
  return Failure(ELookupStatus::TimedOut, "name lookup timed out after " + DurationText(timeoutMs));
}

}  // namespace common
