#pragma once
// One poll job, from the first GET request to the last, and the GET exchange
// over a list of item codes. Everything here runs on the poll thread that
// owns the slot (or on a test's thread); commun.log is the debug log.
#include <string>
#include <vector>

#include "snmp/snmp_client.h"
#include "snmp/snmp_thread.h"

namespace veltrane {

// One GET of the item codes in `items` (decimal texts) to address:port
// common::SnmpPortNumber(), SNMPv1 with `community` or SNMPv3 with `v3`,
// answer timeout SnmpRequestTimeout. A noSuchName answer drops the item it
// names from `items` and asks again, so `items` and `values` always line up.
// True when the last request was answered. Throws std::invalid_argument for
// an entry of `items` that is not an item code with an OID.
bool SnmpGetItems(std::vector<std::string>& items, const std::string& community,
                  const std::string& address, bool useV3, const TV3par& v3,
                  std::vector<std::string>& values);

// The security level, algorithms and passwords of a device's credentials.
snmp::TV3Credentials V3Credentials(const TV3par& v3);
// The name of the password that the chosen security level needs but that is
// empty ("authentication" or "privacy"); empty when nothing is missing.
std::string MissingV3Password(const TV3par& v3);

// The address of the slot's SimIndex.
const std::string& JobAddress(const TSnmpThread& slot);

// After the first answer has been stored: decides the product kind when the
// answer carried no MAC, and fills Items with the second request's codes
// (traffic counters, 18, and 30 when the device reports its SIM).
void BuildSecondRequest(TSnmpThread& slot, const std::string& address);

// Runs the slot's job: up to three first requests over the SIM addresses,
// the second request (timed: ResponseTime) and, when asked for, the third
// one for the serial numbers. Sets Failed when the device did not answer.
// Leaves Busy alone: the caller clears it last.
void RunPollJob(TSnmpThread& slot);

}  // namespace veltrane
