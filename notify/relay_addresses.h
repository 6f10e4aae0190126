#pragma once
// What the mail client knows of its relays' addresses between two mails.
//
// libcurl, left to look the relay up itself, kept an address it found for
// 60 s and an open connection to the relay, so a name server going silent
// cost no mail. The client now looks the relay up itself (with a bound long
// enough for the resolver's fail-over) and keeps the same promise here:
//   - addresses found by a lookup serve the relay's mails for the keep
//     period without a new lookup;
//   - when a later lookup fails without saying the name is gone (it timed
//     out, the resolver failed for now, too many lookups were running), the
//     last known addresses stand in for it, and say so; they then serve for
//     another keep period, so that while the name servers stay silent only
//     one mail a period waits for the lookup;
//   - a new answer replaces the addresses; "no such host" drops them;
//   - a lookup abandoned at the stop sends nothing.
// The clock and the lookup are handed in, so tests drive the rules without
// waiting and without a resolver.
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/host_lookup.h"

namespace notify {

inline constexpr int kRelayAddressKeepMs = 60000;

struct TRelayRoute {
  bool Usable = false;
  // Numeric addresses, in the resolver's order (Usable only).
  std::vector<std::string> Addresses;
  // Why there is no address: the lookup's reason (not Usable only).
  std::string Failure;
  // Set when the last known addresses stand in for a failed lookup: the
  // lookup's reason and the addresses used, for the log. Never holds the
  // host name.
  std::string Note;
};

class TRelayAddresses {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;
  using LookupFn = std::function<common::TLookupResult()>;

  explicit TRelayAddresses(NowFn now = Clock::now) : now_(std::move(now)) {}
  // Tests shorten the keep period.
  void SetKeepMs(int ms) { keepMs_ = ms; }

  // The addresses for a mail to host now; lookup is called only when the
  // addresses known for host are older than the keep period, or none are.
  // A keep period counts from when the lookup ended.
  TRelayRoute Route(const std::string& host, const LookupFn& lookup);

 private:
  struct TKnown {
    std::vector<std::string> addresses;
    Clock::time_point since;
  };
  NowFn now_;
  int keepMs_ = kRelayAddressKeepMs;
  std::map<std::string, TKnown> known_;
};

}  // namespace notify
