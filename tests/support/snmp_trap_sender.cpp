/*
 * Runs net-snmp's snmptrap as a child process, without a shell, to send the traps the tests expect
 * to receive, and reports only whether it exited with status 0. The two senders build the
 * version-specific operands and pass them through RunSnmpTrap, which adds the program name and an
 * empty MIB path, silences output and waits for the child to finish.
 */
#include "support/snmp_trap_sender.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace testsupport {

bool RunSnmpTrap(const std::vector<std::string>& args) {
  // "snmptrap" becomes argv[0]; "-M /dev/null" leaves snmptrap no MIB folder to read, so names
  // cannot be resolved and numeric OIDs are needed.
  std::vector<std::string> all = {"snmptrap", "-M", "/dev/null"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Options end at the first operand, so a value such as -5 stays a value.
  std::vector<std::string> env = {"POSIXLY_CORRECT=1"};
  // The copied environment follows POSIXLY_CORRECT, so a variable of that name already set in the
  // environment comes second in the list.
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp looks snmptrap up in PATH; a failure to start gives false with no child to wait
  // for.
  int rc = ::posix_spawnp(&pid, "snmptrap", &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal fails WIFEXITED, so it counts as failure just as a nonzero exit
  // does.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool SendTrapV1(const std::string& host, uint16_t port, const std::string& community,
                const std::string& enterprise, const std::string& agent,
                const std::string& specific, const std::vector<std::string>& bindings) {
  // Generic trap 6 is the enterprise-specific type, so `specific` carries the code; the empty
  // operand fills the uptime position.
  std::vector<std::string> args = {"-v1", "-c", community, host + ":" + std::to_string(port),
                                   enterprise, agent, "6", specific, ""};
  args.insert(args.end(), bindings.begin(), bindings.end());
  return RunSnmpTrap(args);
}

bool SendTrapV2c(const std::string& host, uint16_t port, const std::string& community,
                 const std::string& trapOid, const std::vector<std::string>& bindings) {
  // The empty operand fills the uptime position, ahead of the trap OID.
  std::vector<std::string> args = {"-v2c", "-c", community, host + ":" + std::to_string(port),
                                   "", trapOid};
  args.insert(args.end(), bindings.begin(), bindings.end());
  return RunSnmpTrap(args);
}

}  // namespace testsupport
