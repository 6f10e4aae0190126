/*
 * Each path is rebuilt from QUORVEL_ROOT at every call, and each port from its own variable, so
 * the environment is read anew each time.
 */
#include "common/paths.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace common {
namespace {

std::string Root() {
  const char* r = std::getenv("QUORVEL_ROOT");
  if (!r || !*r) return {};
  std::string s(r);
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

int PortFromEnv(const char* name, int def) {
  const char* v = std::getenv(name);
  if (!v || !*v) return def;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  // Trailing text, zero, negatives and values above 65535 all give def, for example "80a" or
  // "70000".
  if (*end != '\0' || n <= 0 || n > 65535) return def;
  return static_cast<int>(n);
}

}  // namespace

std::string GetIniFileName() { return Root() + "/etc/quorvel.ini"; }
std::string GetIniBakFileName() { return Root() + "/etc/quorvel_ini.bak"; }
std::string LogDir() { return Root() + "/var/log/quorvel/"; }
std::string DaemonPath() { return Root() + "/usr/bin/veltrane"; }

std::string ExeDir() {
  std::string root = Root();
  if (!root.empty()) return root + "/usr/bin/";
  char buf[PATH_MAX];
  // readlink does not terminate the text, so its length comes from n.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "./";
  std::string p(buf, static_cast<size_t>(n));
  auto slash = p.rfind('/');
  return slash == std::string::npos ? "./" : p.substr(0, slash + 1);
}

int ControlPortNumber() { return PortFromEnv("QUORVEL_CONTROL_PORT", 65031); }
int TrapPortNumber() { return PortFromEnv("QUORVEL_TRAP_PORT", 162); }
int SnmpPortNumber() { return PortFromEnv("QUORVEL_SNMP_PORT", 161); }

}  // namespace common
