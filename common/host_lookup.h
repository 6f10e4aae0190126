#pragma once
// Host name lookups with a bound of their own, shared by the modem
// connection and the mail relay.
//
// The C library's resolver has no time-out a caller can set: it waits 5 s
// (by default) for each name server that does not answer before it asks the
// next one, two rounds over all of them. So a lookup runs on a thread of its
// own and the caller waits for it at most a given time, by default long
// enough for the resolver to give up on a first name server that is down and
// get its answer from the second. A caller that gives up leaves the lookup
// running until the resolver ends it:
//   - a caller asking for a name whose lookup is still running waits for
//     that lookup instead of starting another;
//   - an address found after every caller gave up is kept for a while and
//     serves the next lookup of that name, once (a failure is not kept: the
//     next caller asks again, and may find a name added meanwhile);
//   - at most kMaxNameLookups lookup threads run at once, abandoned ones
//     included; a lookup of another name then fails at once, saying so.
// A numeric address is never looked up.
#include <atomic>
#include <string>
#include <vector>

namespace common {

// Long enough for the resolver to fail over to its next name server (it
// waits 5 s for one that does not answer), with room to spare.
inline constexpr int kNameLookupTimeoutMs = 15000;
inline constexpr int kMaxNameLookups = 8;
// How long an address found after its callers gave up stays for the next caller.
inline constexpr int kLateAnswerKeepMs = 60000;
// Tests shorten the keep period (ms <= 0 restores kLateAnswerKeepMs).
void SetLateAnswerKeepMsForTest(int ms);

enum class ELookupFamily {
  IPv4,  // A records only (the modem connection is IPv4)
  Any,   // IPv4 and IPv6
};

enum class ELookupStatus {
  Ok,
  TimedOut,        // no answer within the caller's time-out
  NotFound,        // the resolver answered: no such host
  Failed,          // the resolver could not tell: temporary failure, no name server answered
  TooManyLookups,  // kMaxNameLookups lookups are still running
  Aborted,         // the caller's abort flag was raised while it waited
};

struct TLookupResult {
  ELookupStatus Status = ELookupStatus::NotFound;
  // Numeric addresses, in the resolver's order, without repeats (Ok only).
  std::vector<std::string> Addresses;
  // Why it failed, for a log line: "name lookup timed out after 15 s", "no
  // such host (Name or service not known)", … Empty on success. Never holds
  // the host name, so the caller decides how the name reaches a log.
  std::string Reason;

  bool Ok() const { return Status == ELookupStatus::Ok; }
};

// True when host is a numeric address of the family (for Any an IPv4 or an
// IPv6 address): it needs no lookup.
bool IsNumericHost(const std::string& host, ELookupFamily family);

// The addresses of host, waited for at most timeoutMs. A numeric host comes
// back as it is, at once. While abort is given, it is checked at least every
// 100 ms; once it is true the wait ends with Aborted. A caller whose abort
// is raised already starts no lookup (and joins none).
TLookupResult LookupHost(const std::string& host, ELookupFamily family,
                         int timeoutMs = kNameLookupTimeoutMs,
                         const std::atomic<bool>* abort = nullptr);

// Lookup threads still running, abandoned ones included.
int NameLookupsRunning();

// "15 s" for whole seconds, else "1500 ms".
std::string DurationText(int ms);

}  // namespace common
