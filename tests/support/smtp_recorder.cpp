/*
 * Starts the recording SMTP script under /usr/bin/python3 as a child process and learns everything
 * from it through files in a private temporary folder: the script writes its port to "port", each
 * message to msg-N.env and msg-N.eml, and refused recipients, AUTH attempts and STARTTLS commands
 * to one text file each. Ok() holds only once the port file has appeared, and every query rereads
 * the folder, so results show up as soon as the script writes them and waiting means polling.
 * SilentTcpServer has nothing to do with the child: it is a bare listening socket from which
 * nothing is ever accepted.
 */
#include "support/smtp_recorder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// posix_spawn needs an explicit environment; passing this one lets the script inherit the test's
// variables.
extern char** environ;

namespace testsupport {

namespace fs = std::filesystem;

namespace {

// A missing or unreadable file gives an empty string, which the port loop and the line readers
// below treat as "nothing yet".
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

SmtpRecorder::SmtpRecorder(const std::vector<std::string>& extraArgs) {
  // mkdtemp overwrites the X's in place, so the buffer must be writable and becomes the folder's
  // name.
  char tmpl[] = "/tmp/quorvel-smtp-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  // The script sits next to this file.
  std::string script = fs::path(__FILE__).parent_path() / "smtp_recorder.py";
  // The argument strings must outlive the spawn, because argv below holds pointers into them.
  std::vector<std::string> args = {"/usr/bin/python3", script, dir_};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  std::string errPath = dir_ + "/stderr.txt";
  // stdout is discarded, while stderr goes to a file so that a failed start can be reported with
  // the script's own message.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    error_ = "cannot start /usr/bin/python3";
    return;
  }
  pid_ = pid;
  // Checks every 20 ms for up to 15 s whether the port file has been written, whether the child
  // has already exited, or whether time has run out.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string p = ReadAll(dir_ + "/port");
    if (!p.empty()) {
      // atoi gives 0 for text that is not a number, which leaves Ok() false.
      port_ = std::atoi(p.c_str());
      ok_ = port_ > 0;
      return;
    }
    int status = 0;
    // A child that exits before writing its port is reaped here, and pid_ is cleared so that the
    // destructor sends no signal to a reused pid.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = "smtp_recorder.py ended: " + ReadAll(errPath);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  error_ = "smtp_recorder.py did not start: " + ReadAll(errPath);
}

SmtpRecorder::~SmtpRecorder() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (!dir_.empty()) {
    std::error_code ec;
    // The error code form keeps a failed removal from throwing out of a destructor.
    fs::remove_all(dir_, ec);
  }
}

std::vector<SmtpRecord> SmtpRecorder::Messages() const {
  std::vector<SmtpRecord> out;
  // Message files are numbered from 1 with no gaps; the first missing msg-N.env ends the list, so
  // n messages are read as msg-1 to msg-n.
  for (int n = 1;; ++n) {
    std::string base = dir_ + "/msg-" + std::to_string(n);
    if (!fs::exists(base + ".env")) break;
    SmtpRecord r;
    std::istringstream env(ReadAll(base + ".env"));
    std::string line;
    while (std::getline(env, line)) {
      // The envelope file holds one entry per line: "FROM x" gives the sender, each "RCPT x" adds
      // a recipient, and a bare "TLS" line marks the message as having arrived over STARTTLS.
      if (line.rfind("FROM ", 0) == 0) r.MailFrom = line.substr(5);
      if (line.rfind("RCPT ", 0) == 0) r.Rcpts.push_back(line.substr(5));
      if (line == "TLS") r.Tls = true;
    }
    r.Data = ReadAll(base + ".eml");
    out.push_back(std::move(r));
  }
  return out;
}

namespace {

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(ReadAll(path));
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

}  // namespace

std::vector<std::string> SmtpRecorder::RefusedRcpts() const { return Lines(dir_ + "/refused.txt"); }

std::vector<std::string> SmtpRecorder::AuthAttempts() const { return Lines(dir_ + "/auth.txt"); }
// The file holds one line per STARTTLS command, so the line count is the number of commands; a
// missing file counts as 0.
size_t SmtpRecorder::StartTlsCount() const { return Lines(dir_ + "/starttls.txt").size(); }

// Each round rereads every message file in full, at most once every 20 ms, until n messages exist
// or the deadline has passed.
bool SmtpRecorder::WaitForMessages(size_t n, int timeoutMs) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (Messages().size() >= n) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

SilentTcpServer::SilentTcpServer() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Binding to port 0 makes the kernel choose a free port, which getsockname then reports.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // On any failure port_ stays 0 and fd_ may remain open; the destructor closes it either way.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return;
  port_ = ntohs(a.sin_port);
}

SilentTcpServer::~SilentTcpServer() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace testsupport

namespace testsupport {

// A listening socket that is never accepted from reports POLLIN while a connection waits in its
// backlog; the zero timeout turns this into a check that returns at once.
bool SilentTcpServer::HasPendingConnection() const {
  pollfd p{fd_, POLLIN, 0};
  return fd_ >= 0 && ::poll(&p, 1, 0) > 0;
}

}  // namespace testsupport
