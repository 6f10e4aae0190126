// The mail client's addresses of its relay between mails, driven by a
// settable clock and lookups that answer what each step says.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "notify/relay_addresses.h"

namespace {

using common::ELookupStatus;
using common::TLookupResult;
using notify::TRelayAddresses;
using Clock = TRelayAddresses::Clock;

// Builds a successful lookup: status Ok with the given addresses and an empty reason.
TLookupResult Found(std::vector<std::string> addresses) {
  TLookupResult r;
  r.Status = ELookupStatus::Ok;
  r.Addresses = std::move(addresses);
  return r;
}

// Builds a failed lookup with only a status and a reason; its address list stays empty, so any
// address a step expects after it must be one that TRelayAddresses kept from an earlier successful
// lookup.
TLookupResult Failing(ELookupStatus status, std::string reason) {
  TLookupResult r;
  r.Status = status;
  r.Reason = std::move(reason);
  return r;
}

// One mail's request for a route: the clock advances by pauseMs, then Route runs, and the last
// four fields are what the returned route must hold.
struct TStep {
  const char* what;
  int pauseMs;                         // since the previous mail's route
  // nullopt means the kept addresses must still be fresh; if Route looks the relay up anyway, the
  // lookup counter shows it.
  std::optional<TLookupResult> lookup;  // nullopt: no lookup may happen
  // Added to the clock inside the lookup itself, so the keep period starts when the lookup ends:
  // 5000 ms of lookup plus a 59000 ms pause is still within the minute.
  int lookupMs;                        // how long the lookup takes
  bool usable;
  std::vector<std::string> addresses;
  std::string note;
  std::string failure;
};

struct TScenario {
  const char* name;
  std::vector<TStep> steps;
};

// Used both as the reason a failing lookup gives and as the text the route must repeat, in its
// Failure or at the start of its Note.
const std::string kTimedOut = "name lookup timed out after 15 s";
const std::string kTemporary = "name lookup failed (Temporary failure in name resolution)";

// In the second scenario a 15000 ms timed-out lookup starts at 60000 and ends at 75000; the mail
// at 134000 triggers no lookup, and the one at 135000 does, so a failure also holds off lookups
// for the keep period, counted from its end.
std::vector<TScenario> Scenarios() {
  const std::vector<std::string> a = {"192.0.2.1"};
  const std::vector<std::string> b = {"192.0.2.7", "2001:db8::7"};
  return {
      {"a found address serves its minute, then the relay is looked up again",
       {
           {"first mail", 0, Found(a), 5000, true, a, "", ""},
           {"same minute, counted from the lookup's end", 59000, std::nullopt, 0, true, a, "", ""},
           {"past the minute: a new answer replaces it", 1000, Found(b), 0, true, b, "", ""},
       }},
      {"failed lookups fall back on the last known address and hold off the next lookup",
       {
           {"found", 0, Found(a), 0, true, a, "", ""},
           {"silent name servers", 60000, Failing(ELookupStatus::TimedOut, kTimedOut), 15000, true, a,
            kTimedOut + "; the last known address is used: 192.0.2.1", ""},
           {"next mail goes at once", 59000, std::nullopt, 0, true, a, "", ""},
           {"temporary failure", 1000, Failing(ELookupStatus::Failed, kTemporary), 0, true, a,
            kTemporary + "; the last known address is used: 192.0.2.1", ""},
           {"too many lookups", 60000,
            Failing(ELookupStatus::TooManyLookups, "name lookup not started: 8 lookups still running"), 0,
            true, a, "name lookup not started: 8 lookups still running; the last known address is used: 192.0.2.1",
            ""},
           {"answers again", 60000, Found(b), 0, true, b, "", ""},
           {"several addresses stand in together", 60000, Failing(ELookupStatus::TimedOut, kTimedOut), 0,
            true, b, kTimedOut + "; the last known address is used: 192.0.2.7, 2001:db8::7", ""},
       }},
      {"no such host drops what was known",
       {
           {"found", 0, Found(a), 0, true, a, "", ""},
           {"gone", 60000, Failing(ELookupStatus::NotFound, "no such host (Name or service not known)"), 0,
            false, {}, "", "no such host (Name or service not known)"},
           {"nothing left to fall back on", 0, Failing(ELookupStatus::TimedOut, kTimedOut), 0, false, {}, "",
            kTimedOut},
       }},
      {"a lookup abandoned at the stop sends nothing, and forgets nothing",
       {
           {"found", 0, Found(a), 0, true, a, "", ""},
           {"stop", 60000, Failing(ELookupStatus::Aborted, "name lookup abandoned at the stop"), 0, false,
            {}, "", "name lookup abandoned at the stop"},
           {"after the stop", 0, Failing(ELookupStatus::TimedOut, kTimedOut), 0, true, a,
            kTimedOut + "; the last known address is used: 192.0.2.1", ""},
       }},
      {"never found: every failure fails the mail",
       {
           {"silent", 0, Failing(ELookupStatus::TimedOut, kTimedOut), 15000, false, {}, "", kTimedOut},
           {"silent again at once", 0, Failing(ELookupStatus::Failed, kTemporary), 0, false, {}, "",
            kTemporary},
       }},
  };
}

TEST(RelayAddresses, LookupsFallBacksAndTheKeepPeriod) {
  for (const TScenario& sc : Scenarios()) {
    SCOPED_TRACE(sc.name);
    // Each scenario starts with its own clock at zero and its own TRelayAddresses; the clock
    // lambda reads now by reference, so every later change to now is seen.
    Clock::time_point now{};
    TRelayAddresses relays([&] { return now; });
    for (const TStep& step : sc.steps) {
      SCOPED_TRACE(step.what);
      now += std::chrono::milliseconds(step.pauseMs);
      int lookups = 0;
      notify::TRelayRoute r = relays.Route("relay.example.org", [&] {
        ++lookups;
        now += std::chrono::milliseconds(step.lookupMs);
        // An unexpected lookup returns a failure instead of throwing, so the test can go on and
        // report it through the lookup count.
        return step.lookup.value_or(Failing(ELookupStatus::TimedOut, "unexpected lookup"));
      });
      EXPECT_EQ(lookups, step.lookup ? 1 : 0);
      EXPECT_EQ(r.Usable, step.usable);
      EXPECT_EQ(r.Addresses, step.addresses);
      EXPECT_EQ(r.Note, step.note);
      EXPECT_EQ(r.Failure, step.failure);
    }
  }
}

// Each relay has its own addresses; a shortened keep period is honoured.
TEST(RelayAddresses, RelaysAreKeptApartAndTheKeepPeriodCanBeShortened) {
  Clock::time_point now{};
  TRelayAddresses relays([&] { return now; });
  // A 500 ms keep period for this test instead of the minute.
  relays.SetKeepMs(500);
  int lookups = 0;
  // Each lookup copies its address into the closure, because the argument string is gone once
  // answer returns, and it shares the one counter.
  auto answer = [&](std::string addr) {
    return [&lookups, addr] {
      ++lookups;
      return Found({addr});
    };
  };
  EXPECT_EQ(relays.Route("one.example.org", answer("192.0.2.1")).Addresses,
            std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(relays.Route("two.example.org", answer("192.0.2.2")).Addresses,
            std::vector<std::string>{"192.0.2.2"});
  // At 499 ms the first relay's address is still kept, so the new answer is never asked for: only
  // the two first lookups have run.
  now += std::chrono::milliseconds(499);
  EXPECT_EQ(relays.Route("one.example.org", answer("192.0.2.9")).Addresses,
            std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(lookups, 2);
  // At exactly 500 ms the kept address has expired and a new lookup replaces it.
  now += std::chrono::milliseconds(1);
  EXPECT_EQ(relays.Route("one.example.org", answer("192.0.2.9")).Addresses,
            std::vector<std::string>{"192.0.2.9"});
  EXPECT_EQ(lookups, 3);
}

}  // namespace
