#pragma once
// Every fixed path and port of the system comes from here.
//
// Production uses the built-in defaults. Tests and the demo move them without
// touching /etc or /var/log:
//   QUORVEL_ROOT=/some/dir   puts /etc, /var/log/quorvel and /usr/bin under it
//   QUORVEL_CONTROL_PORT, QUORVEL_TRAP_PORT, QUORVEL_SNMP_PORT  move the ports
#include <string>

namespace common {

std::string GetIniFileName();     // "/etc/quorvel.ini"
std::string GetIniBakFileName();  // "/etc/quorvel_ini.bak"
std::string LogDir();             // "/var/log/quorvel/" (trailing slash)
std::string ExeDir();             // folder of the running program, trailing slash
std::string DaemonPath();         // "/usr/bin/veltrane"

int ControlPortNumber();  // 65031
int TrapPortNumber();     // 162
int SnmpPortNumber();     // 161

}  // namespace common
