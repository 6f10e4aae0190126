#pragma once
// net-snmp's snmptrap as the peer of the trap tests.
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// Runs snmptrap (no shell, no MIB files) with `args` after "-M /dev/null";
// true when it exited with 0.
bool RunSnmpTrap(const std::vector<std::string>& args);

// snmptrap -v1 -c community host:port enterprise agent 6 specific '' bindings...
bool SendTrapV1(const std::string& host, uint16_t port, const std::string& community,
                const std::string& enterprise, const std::string& agent,
                const std::string& specific, const std::vector<std::string>& bindings);

// snmptrap -v2c -c community host:port '' trapOid bindings...
bool SendTrapV2c(const std::string& host, uint16_t port, const std::string& community,
                 const std::string& trapOid, const std::vector<std::string>& bindings);

}  // namespace testsupport
