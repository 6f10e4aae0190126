#include "notify/relay_addresses.h"

namespace notify {

namespace {

// {"a","b"} gives "a, b"; an empty list gives "".
std::string AddressList(const std::vector<std::string>& addresses) {
  std::string out;
  for (const std::string& a : addresses) {
    if (!out.empty()) out += ", ";
    out += a;
  }
  return out;
}

}  // namespace

TRelayRoute TRelayAddresses::Route(const std::string& host, const LookupFn& lookup) {
  TRelayRoute route;
  auto it = known_.find(host);
  // Strict "<": with a 60000 ms keep, an entry 59999 ms old is used, one 60000 ms old is looked up
  // again.
  if (it != known_.end() && now_() - it->second.since < std::chrono::milliseconds(keepMs_)) {
    route.Usable = true;
    route.Addresses = it->second.addresses;
    return route;
  }

  common::TLookupResult found = lookup();
  const Clock::time_point now = now_();
  switch (found.Status) {
    case common::ELookupStatus::Ok:
      known_[host] = TKnown{found.Addresses, now};
      route.Usable = true;
      route.Addresses = std::move(found.Addresses);
      return route;
    case common::ELookupStatus::NotFound:
      known_.erase(host);
      break;
    case common::ELookupStatus::Aborted:
      break;
    case common::ELookupStatus::TimedOut:
    case common::ELookupStatus::Failed:
    case common::ELookupStatus::TooManyLookups:
      // The iterator is still valid here, since no branch before this one changed known_.
      if (it != known_.end()) {
        // Asking again for every mail while the name servers are silent
        // would cost each mail the whole lookup bound.
        it->second.since = now;
        route.Usable = true;
        route.Addresses = it->second.addresses;
        route.Note = found.Reason + "; the last known address is used: " + AddressList(route.Addresses);
        return route;
      }
      break;
  }
  // Usable stays false.
  route.Failure = std::move(found.Reason);
  return route;
}

}  // namespace notify
