/*
 * Runs one SNMP poll job for a slot. A first GET goes to the slot's current SIM address and moves
 * on to other addresses while it goes unanswered. A second GET follows, and its item list depends
 * on what the first answer stored. A third GET for serial numbers runs only when asked for.
 * SnmpGetItems turns item codes into OIDs, sends them through snmp::SnmpGet and writes the answer
 * texts into Values in the order of Items; StoreValues then files them into slot.Data by item
 * code. Items and Values are slot state that each request rewrites, so one request's values are
 * stored before Items is rebuilt for the next.
 */
#include "snmp/poll_job.h"

#include <cctype>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "common/clock.h"
#include "common/events_cfg.h"
#include "common/log_safe.h"
#include "common/log_writer.h"
#include "common/paths.h"
#include "common/daemon_flags.h"
#include "snmp/value_decoding.h"

namespace veltrane {

using common::WriteCommunLog;

namespace {

// Relaxed load: the flag only decides whether debug lines are written, so a slightly stale value
// costs at most one line more or less.
bool ThreadLogOn() { return common::LogThreadEnabled.load(std::memory_order_relaxed); }

// True when the daemon-wide stop is set or this slot's thread was asked to end; with a null slot
// only the global flag counts.
bool StopNow(const TSnmpThread* slot) {
  return StopRequested.load(std::memory_order_acquire) || (slot != nullptr && slot->Terminated());
}

std::string Upper(std::string s) {
  // The cast to unsigned char keeps std::toupper defined for bytes above 127.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string OidOfItem(const std::string& item) {
  ItemCode code = ItemCodeOfText(item);
  std::string_view oid = ItemOid(code);
  // Throwing here ends the whole SnmpGetItems call before anything is sent; RunPollJob's catch
  // turns that into a failed job.
  if (oid.empty()) throw std::invalid_argument("item code '" + item + "' has no OID");
  return std::string(oid);
}

const char* SimName(int32_t simIndex) {
  // Every index other than 0 and 1 is named SIM 3, matching JobAddress, which picks SimIp3 for
  // them.
  return simIndex == 0 ? "SIM 1" : simIndex == 1 ? "SIM 2" : "SIM 3";
}

// Stores Values line by line under the codes of Items.
void StoreValues(TSnmpThread& slot) {
  // Only pairs that have both halves are stored, so items beyond the shorter list keep their
  // cleared Data fields.
  size_t n = std::min(slot.Items.size(), slot.Values.size());
  for (size_t i = 0; i < n; ++i)
    StoreItemValue(ItemCodeOfText(slot.Items[i]), slot.Values[i], slot);
  // An empty MAC value is no MAC: the worker must never take it for one.
  if (slot.Data.mac.empty()) slot.Present.mac = false;
}

// Moves SimIndex to the next address after an unanswered first request.
void RotateAddress(TSnmpThread& slot) {
  // Order is 0, 1, 2, 0, skipping an empty next address: SimIndex 0 with SimIp2 empty and SimIp3
  // set goes to 2. RunPollJob rotates only when OtherAddressesEmpty is false, so the address it
  // lands on is not empty.
  switch (slot.SimIndex) {
    case 0: slot.SimIndex = slot.SimIp2.empty() ? 2 : 1; break;
    case 1: slot.SimIndex = slot.SimIp3.empty() ? 0 : 2; break;
    default: slot.SimIndex = slot.SimIp1.empty() ? 1 : 0; break;
  }
}

// Only the two other addresses are looked at; the current one may itself be empty.
bool OtherAddressesEmpty(const TSnmpThread& slot) {
  switch (slot.SimIndex) {
    case 0: return slot.SimIp2.empty() && slot.SimIp3.empty();
    case 1: return slot.SimIp1.empty() && slot.SimIp3.empty();
    default: return slot.SimIp1.empty() && slot.SimIp2.empty();
  }
}

bool Request(TSnmpThread& slot, const std::string& address) {
  // Items may come back shorter, without the codes the device answered as unknown.
  return SnmpGetItems(slot.Items, slot.Community, address, slot.UseV3, slot.V3, slot.Values);
}

// Third request: sn, imei and esn, for firmware above 3.0.4 or the
// alternative family. A failure changes nothing else.
void ReadSerialNumbers(TSnmpThread& slot, const std::string& address) {
  // The description was stored by the first request; its firmware part decides whether the serials
  // are asked for at all.
  TModelVersion mv = SplitModelVersion(slot.Data.description);
  if (!(FirmwareNumber(mv.version) > 304 || slot.Product == prodAlt)) return;
  // Items is replaced, so the second request's list is gone after this.
  slot.Items = {"25", "26", "27"};
  slot.Data.sn.clear();
  slot.Data.imei.clear();
  slot.Data.esn.clear();
  // SerialsRead records that the read was tried, even if the request then fails; the three fields
  // are cleared first, so a failed read leaves them empty.
  slot.SerialsRead = true;
  bool ok = Request(slot, address);
  // A failed or stopped third request stores nothing and does not fail the job.
  if (ok && !StopNow(&slot)) StoreValues(slot);
}

// The rest of a job once the first request was answered; false when the
// job failed or was cut short.
bool AfterFirstAnswer(TSnmpThread& slot, const std::string& address) {
  Toid& d = slot.Data;
  // Cleared right before storing, so a field whose item got no value stays empty.
  d.signalq.clear();
  d.temp.clear();
  d.voltage.clear();
  d.description.clear();
  d.location.clear();
  d.uni_oid.clear();
  slot.Present.latitude = false;
  StoreValues(slot);

  // BuildSecondRequest reads the MAC, uni_oid and description stored just above, so it must come
  // after StoreValues.
  BuildSecondRequest(slot, address);
  common::TStopwatch watch;
  bool ok = Request(slot, address);
  double seconds = watch.ElapsedSeconds();
  // A stop wins over the result: even an answered request counts as cut short.
  if (StopNow(&slot)) return false;
  if (!ok) return false;
  // Only the second request is timed; seconds become whole milliseconds, rounded to nearest:
  // 0.2346 s gives 235.
  slot.ResponseTime = static_cast<int32_t>(std::lround(seconds * 1000.0));
  d.rx.clear();
  d.tx.clear();
  d.num_sim.clear();
  StoreValues(slot);

  if (slot.ReadSerials) ReadSerialNumbers(slot, address);
  return true;
}

}  // namespace

snmp::TV3Credentials V3Credentials(const TV3par& v3) {
  snmp::TV3Credentials c;
  c.UserName = v3.UserName;
  c.AuthPassword = v3.AuthPassword;
  c.PrivPassword = v3.PrivPassword;
  // A privacy kind gives AuthPriv only with a user name and a privacy password, otherwise
  // NoAuthNoPriv. Example: PrivKind 2, user "u", empty privacy password gives NoAuthNoPriv. Kinds
  // other than 1 and 2 keep the Md5 and Des defaults.
  if (v3.PrivKind != 0) {
    c.Level = (!v3.UserName.empty() && !v3.PrivPassword.empty())
                  ? snmp::TSecurityLevel::AuthPriv
                  : snmp::TSecurityLevel::NoAuthNoPriv;
  } else if (v3.AuthKind != 0 && !v3.UserName.empty()) {
    c.Level = snmp::TSecurityLevel::AuthNoPriv;
  } else {
    c.Level = snmp::TSecurityLevel::NoAuthNoPriv;
  }
  if (v3.AuthKind == 1) c.Auth = snmp::TAuthProtocol::Md5;
  if (v3.AuthKind == 2) c.Auth = snmp::TAuthProtocol::Sha1;
  if (v3.PrivKind == 1) c.Priv = snmp::TPrivProtocol::Des;
  if (v3.PrivKind == 2) c.Priv = snmp::TPrivProtocol::Aes128;
  return c;
}

std::string MissingV3Password(const TV3par& v3) {
  snmp::TV3Credentials c = V3Credentials(v3);
  // The first test covers both authenticated levels, so AuthPriv with both passwords empty reports
  // "authentication".
  if (c.Level != snmp::TSecurityLevel::NoAuthNoPriv && c.AuthPassword.empty())
    return "authentication";
  if (c.Level == snmp::TSecurityLevel::AuthPriv && c.PrivPassword.empty()) return "privacy";
  return {};
}

const std::string& JobAddress(const TSnmpThread& slot) {
  // Returns a reference into the slot; RunPollJob copies it before any rotation.
  return slot.SimIndex == 0 ? slot.SimIp1 : slot.SimIndex == 1 ? slot.SimIp2 : slot.SimIp3;
}

bool SnmpGetItems(std::vector<std::string>& items, const std::string& community,
                  const std::string& address, bool useV3, const TV3par& v3,
                  std::vector<std::string>& values) {
  const bool log = ThreadLogOn();
  bool answered = false;
  // The loop repeats only after a noSuchName answer removed an item; each pass rebuilds the
  // request from the shorter list and rereads the port and timeout.
  for (;;) {
    snmp::TGetRequest req;
    req.Host = address;
    req.Port = static_cast<uint16_t>(common::SnmpPortNumber());
    int32_t timeout = SnmpRequestTimeout.load(std::memory_order_relaxed);
    // A non-positive setting gives 0 ms, so the exchange's deadline is its start and it fails
    // without waiting for an answer.
    req.TimeoutMs = timeout > 0 ? static_cast<uint32_t>(timeout) : 0;
    req.Version = useV3 ? snmp::TVersion::V3 : snmp::TVersion::V1;
    req.Community = community;
    if (useV3) req.V3 = V3Credentials(v3);
    req.Oids.reserve(items.size());
    for (const std::string& item : items) req.Oids.push_back(OidOfItem(item));

    if (log) {
      WriteCommunLog("Polling: " + common::LogSafe(address));
      std::string line;
      for (const std::string& oid : req.Oids) line += oid + " ";
      WriteCommunLog(line);
    }
    snmp::TGetResult res;
    // A default TGetResult is Failed, so an empty address counts as unanswered.
    if (!address.empty()) res = snmp::SnmpGet(req);  // no address: nobody to ask
    answered = !res.Failed;
    if (log) WriteCommunLog(answered ? "Result=ok" : "Resul=ERR");

    int32_t errorIndex = 0;
    // While a stop is pending, values is left as it was and no item is dropped; RunPollJob checks
    // StopNow right after and discards the job.
    if (!StopRequested.load(std::memory_order_acquire)) {
      values.clear();
      if (answered) {
        if (res.ErrorStatus == snmp::errstat::NoSuchName) {
          errorIndex = res.ErrorIndex;
          if (log && errorIndex >= 1 && static_cast<size_t>(errorIndex) <= items.size())
            WriteCommunLog("Unknown OID (" + common::LogSafe(address) + ") : " + req.Oids[errorIndex - 1]);
        }
        // Values follow req.Oids, not the answer's order, and a missing binding gives the empty
        // text, so an answered call leaves values as long as items.
        for (const std::string& oid : req.Oids) values.push_back(res.ValueOf(oid));
      }
    }
    // Example: items {A, B, C} answered with noSuchName at index 2 removes B, and {A, C} is sent
    // again. An index of 0 or beyond the list returns the answer as it is.
    if (answered && errorIndex > 0 && static_cast<size_t>(errorIndex) <= items.size()) {
      items.erase(items.begin() + (errorIndex - 1));
      continue;
    }
    return answered;
  }
}

void BuildSecondRequest(TSnmpThread& slot, const std::string& address) {
  slot.Items.clear();
  // Without a MAC the product comes from uni_oid: empty gives prodUnknown, AltFamilyOid gives
  // prodAlt, anything else prodNormal. With a MAC, Product keeps the slot's earlier value.
  if (!slot.Present.mac) {
    WriteCommunLog("1.msg not MAC");
    if (slot.Data.uni_oid.empty()) {
      slot.Product = prodUnknown;
      WriteCommunLog("data_rec.uni_oid ERR");
    } else {
      WriteCommunLog("data_rec.uni_oid OK");
      slot.Items.push_back("22");
      slot.Product = slot.Data.uni_oid == AltFamilyOid ? prodAlt : prodNormal;
    }
  }
  switch (slot.Product) {
    case prodNormal:
      slot.Items.push_back("1");
      slot.Items.push_back("2");
      WriteCommunLog("prodNormal, IP:" + common::LogSafe(address));
      break;
    case prodAlt:
      slot.Items.push_back("45");
      slot.Items.push_back("46");
      WriteCommunLog("prodALt, IP:" + common::LogSafe(address));
      break;
    default:
      WriteCommunLog("prodUnknown, IP:" + common::LogSafe(address));
      break;
  }
  slot.Items.push_back("18");
  // This code only ever sets NumSimSupported. The model is compared in upper case, so case in the
  // description does not matter.
  if (!slot.NumSimSupported && !slot.Data.description.empty()) {
    TModelVersion mv = SplitModelVersion(slot.Data.description);
    if ((FirmwareNumber(mv.version) >= 306 && Upper(mv.model) != ModelWithoutSimIndex) ||
        slot.Product == prodAlt)
      slot.NumSimSupported = true;
  }
  if (slot.NumSimSupported) slot.Items.push_back("30");
}

void RunPollJob(TSnmpThread& slot) {
  // Counts first requests: rotating only while attempts is at most 2 allows three sends in all.
  int attempts = 1;
  slot.Failed = false;
  slot.SerialsRead = false;
  // Present is cleared so that flags from the slot's previous job cannot survive into this one.
  slot.Present.Clear();
  // Values of the slot's previous device must never reach this device's rows.
  slot.Data.Clear();
  bool done = false;
  while (!done && !slot.Failed) {
    try {
      const std::string address = JobAddress(slot);
      if (ThreadLogOn()) WriteCommunLog("Send snmp polling : " + common::LogSafe(address));
      if (slot.UseV3) {
        // Checked before sending, so a missing password fails the job with one log line and no
        // network traffic.
        std::string missing = MissingV3Password(slot.V3);
        if (!missing.empty()) {
          WriteCommunLog("ERR SNMPv3 " + missing + " password is empty, user " +
                         common::LogSafe(slot.V3.UserName) + " IP:" + common::LogSafe(address));
          slot.Failed = true;
          break;
        }
      }
      bool ok = Request(slot, address);
      if (StopNow(&slot)) {
        slot.Failed = true;
        break;
      }
      if (!ok) {
        if (ThreadLogOn())
          WriteCommunLog(std::string("Timeout(1.msg, ") + SimName(slot.SimIndex) + ") : " + common::LogSafe(address));
        // On rotation the loop goes round again and JobAddress then yields the new address.
        if (OtherAddressesEmpty(slot) || attempts > 2) {
          slot.Failed = true;
        } else {
          RotateAddress(slot);
          ++attempts;
        }
        continue;
      }
      if (!AfterFirstAnswer(slot, address)) {
        slot.Failed = true;
        break;
      }
      done = true;
    } catch (const std::exception&) {
      slot.Failed = true;
    } catch (...) {
      slot.Failed = true;
    }
  }
}

}  // namespace veltrane
