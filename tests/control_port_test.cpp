// The control port over real loopback connections: peers, line ends, the
// reply log, shutdown, the bind retry and the line cap.
#include "monitor/control_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/paths.h"

namespace {

using veltrane::TControlPort;
using veltrane::TControlPortTiming;
using veltrane::TLineSplitter;

namespace fs = std::filesystem;

sockaddr_in Addr(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// Binds to port 0 so the kernel picks an unused port, reads the choice back with getsockname and
// closes the socket; nothing holds the number afterwards, so the TControlPort built in SetUp is
// the first to bind it.
int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Addr("127.0.0.1", 0);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// A blocking test client; `from` binds its own end to that address first.
class Client {
 public:
  explicit Client(int port, const char* from = nullptr, const char* to = "127.0.0.1") {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (from) {
      sockaddr_in f = Addr(from, 0);
      EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&f), sizeof f), 0);
    }
    // The 2 s receive timeout makes ReadLine return "<timeout>" instead of hanging a test whose
    // reply never comes.
    timeval tv{2, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    // TCP_NODELAY sends each small Send at once rather than holding it back for merging, so the
    // split-packet test really delivers separate pieces.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a = Addr(to, port);
    // The constructor never fails outright; callers check Connected(), which is false when the
    // port is not listening.
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { Close(); }
  bool Connected() const { return connected_; }
  // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
  // would end the test process.
  void Send(const std::string& s) { send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // One line without its CR LF; "<eof>" or "<timeout>" otherwise.
  std::string ReadLine() {
    // Bytes after the first CR LF stay in buf_ for the next call; a bare LF or CR never ends a
    // line here, because the port's replies always end in CR LF.
    for (;;) {
      auto p = buf_.find("\r\n");
      if (p != std::string::npos) {
        std::string line = buf_.substr(0, p);
        buf_.erase(0, p + 2);
        return line;
      }
      char b[512];
      ssize_t n = recv(fd_, b, sizeof b, 0);
      if (n == 0) return "<eof>";
      // A negative result covers both the SO_RCVTIMEO expiry and any other receive failure.
      if (n < 0) return "<timeout>";
      buf_.append(b, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// Strips the leading date stamp, with or without its time part, so "14-11-23 22:13:00 Accept OK"
// compares as "Accept OK".
std::vector<std::string> TcpLog() {
  static const std::regex stamp(R"(^\d{1,2}-\d{1,2}-\d{2}( \d{2}:\d{2}:\d{2})? )");
  std::vector<std::string> out;
  std::ifstream f(common::LogDir() + "quorveltcp.log");
  for (std::string l; std::getline(f, l);) out.push_back(std::regex_replace(l, stamp, ""));
  return out;
}

// Counts whole-line matches only, so a longer message that merely contains `msg` is not counted.
size_t CountLog(const std::string& msg) {
  size_t n = 0;
  for (const auto& l : TcpLog()) n += l == msg;
  return n;
}

class ControlPortTest : public ::testing::Test {
 protected:
  // Short waits keep each Step under about 300 ms. A bind retry pause of 0 means only the fake
  // wall clock paces bind retries. The 500 ms send wait bounds how long a reply can block on a
  // client that never reads.
  void SetUp() override {
    char tmpl[] = "/tmp/control_port_test.XXXXXX";
    root_ = mkdtemp(tmpl);
    fs::create_directories(root_ / "var/log/quorvel");
    setenv("QUORVEL_ROOT", root_.c_str(), 1);
    port_ = FreePort();
    timing_.acceptWaitMs = 300;
    timing_.receiveWaitMs = 300;
    timing_.bindRetryPauseMs = 0;
    timing_.sendWaitMs = 500;
    cp_ = std::make_unique<TControlPort>(stop_, port_, timing_);
  }
  void TearDown() override {
    // The port is destroyed before the temporary root is removed, and the clock override is
    // cleared so later tests run on real time.
    cp_.reset();
    common::SetWallClockForTest({});
    unsetenv("QUORVEL_ROOT");
    fs::remove_all(root_);
  }

  // Opening leaves the port in csBind; the first step does the bind and moves it to csAccept, the
  // state every socket test starts from.
  void OpenAndBind() {
    ASSERT_TRUE(cp_->OpenControlPort());
    EXPECT_EQ(cp_->ControlState, veltrane::csBind);
    Step();
    ASSERT_EQ(cp_->ControlState, veltrane::csAccept);
  }
  std::string Step() {
    // Seeding "stale" proves that a step reporting "" cleared the line rather than leaving it
    // untouched.
    std::string line = "stale";
    cp_->ControlPortStep(line);
    return line;
  }
  // Connects a local client and lets the port take it up.
  std::unique_ptr<Client> Served() {
    // One step accepts the waiting connection and greets it; no line has been sent yet, so the
    // step gives "".
    auto c = std::make_unique<Client>(port_);
    EXPECT_TRUE(c->Connected());
    EXPECT_EQ(Step(), "");
    EXPECT_EQ(cp_->ControlState, veltrane::csConnected);
    EXPECT_EQ(c->ReadLine(), "Veltrane connect");
    return c;
  }

  fs::path root_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  TControlPortTiming timing_;
  std::unique_ptr<TControlPort> cp_;
};

// --- line cutting -----------------------------------------------------------

TEST(LineSplitterTest, LineEndsPairsAcrossChunksEmptyLinesAndCap) {
  // Chunks are fed byte by byte; `overlong` counts the lsOverlong results, not the dropped bytes.
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;  // the non-empty lines given
    int overlong;
  };
  // `cap` is the longest line still given and `over` is one byte longer; the last case cuts `over`
  // at 3000, so it needs the cap to be at least 2999.
  const std::string cap(veltrane::kMaxControlLine, 'x');
  const std::string over(veltrane::kMaxControlLine + 1, 'y');
  const std::vector<Case> cases = {
      {{"a\r\nb\nc\rd\n\re\n"}, {"a", "b", "c", "d", "e"}, 0},
      {{"a\r", "\nb\n", "\rc\r"}, {"a", "b", "c"}, 0},   // pairs split over chunks
      {{"\r\n\n\r\r\n\n", "x\n"}, {"x"}, 0},             // only empty lines before x
      {{"a\r\rb\n\nc"}, {"a", "b"}, 0},                   // CR CR / LF LF are two ends; c unended
      {{"se", "t x", " 1\r\n"}, {"set x 1"}, 0},          // a line over three chunks
      {{cap + "\n"}, {cap}, 0},                           // exactly at the cap
      {{over.substr(0, 3000), over.substr(3000) + "tail\r\nok\n"}, {"ok"}, 1},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    TLineSplitter s;
    std::vector<std::string> got;
    int overlong = 0;
    std::string line;
    for (const auto& chunk : cases[i].chunks)
      for (char c : chunk) {
        auto r = s.Push(c, line);
        // Empty lines that come back as lsLine are skipped here, which is why each case lists only
        // the non-empty lines.
        if (r == TLineSplitter::lsLine && !line.empty()) got.push_back(line);
        if (r == TLineSplitter::lsOverlong) ++overlong;
      }
    EXPECT_EQ(got, cases[i].lines) << "case " << i;
    EXPECT_EQ(overlong, cases[i].overlong) << "case " << i;
  }
  // A fresh splitter holding "abc" with no line end hands it over once through TakePartial; a
  // second call finds nothing left.
  TLineSplitter s;
  std::string line;
  for (char c : std::string("abc")) s.Push(c, line);
  ASSERT_TRUE(s.TakePartial(line));
  EXPECT_EQ(line, "abc");
  EXPECT_FALSE(s.TakePartial(line));
}

// --- over the socket --------------------------------------------------------

TEST_F(ControlPortTest, GreetsLocalClientAndReceivesEveryLineEndKindInSplitPackets) {
  OpenAndBind();
  auto c = Served();
  const std::vector<std::string> packets = {"one\r",       "\ntwo\n", "\rthree\r\n", "fo",
                                            "ur\n\n\r\n",  "five\n\r", "six\r"};
  // The 20 ms pauses make each packet arrive on its own, so CR LF pairs and words really are split
  // across reads.
  std::thread sender([&] {
    for (const auto& p : packets) {
      c->Send(p);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::vector<std::string> lines;
  // Six steps match six non-empty lines; the empty lines after "four" give no step a line of their
  // own.
  for (int i = 0; i < 6; ++i) lines.push_back(Step());
  sender.join();
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three", "four", "five", "six"}));

  const auto log = TcpLog();
  const std::vector<std::string> head = {"Bind to port " + std::to_string(port_) + " OK",
                                         "Try Accept to 127.0.0.1", "Accept OK",
                                         "SEND: Veltrane connect"};
  ASSERT_GE(log.size(), head.size());
  // The first four log entries appear in this order: the bind, the accept attempt naming the peer,
  // the accept and the greeting.
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 4), head);
}

TEST_F(ControlPortTest, TextWithoutLineEndIsTheLineWhenTheReceiveWaitEnds) {
  OpenAndBind();
  auto c = Served();
  c->Send("get stat_mon");
  // With no line end, the text received when the 300 ms receive wait ends is given as the line.
  EXPECT_EQ(Step(), "get stat_mon");
  c->Send("a\n");
  EXPECT_EQ(Step(), "a");
}

TEST_F(ControlPortTest, ShutdownAnswersClosesBothSocketsAndStillGivesTheLine) {
  OpenAndBind();
  auto c = Served();
  c->Send("set shutdown 1\r\n");
  // The port answers the shutdown line itself and closes the client and the listener, yet still
  // gives the line to the caller.
  EXPECT_EQ(Step(), "set shutdown 1");
  EXPECT_EQ(c->ReadLine(), "Veltrane stop");
  EXPECT_EQ(c->ReadLine(), "<eof>");
  EXPECT_FALSE(Client(port_).Connected());  // nothing listens any more
  EXPECT_EQ(Step(), "");                     // and later steps do nothing
  // With every socket closed, a reply is only written to the log.
  cp_->SendControlLine("error");              // the worker's late reply: logged only
  const auto log = TcpLog();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], "SEND: Veltrane stop");
  EXPECT_EQ(log.back(), "SEND: error");
}

TEST_F(ControlPortTest, ForeignPeerIsRefusedAndLoggedOnceLocalAddressOtherThanLoopbackIsServed) {
  OpenAndBind();
  for (int i = 0; i < 2; ++i) {
    Client outsider(port_, "127.0.0.2");  // local end 127.0.0.1, remote 127.0.0.2
    ASSERT_TRUE(outsider.Connected());
    EXPECT_EQ(Step(), "");
    EXPECT_EQ(cp_->ControlState, veltrane::csAccept);
    EXPECT_EQ(outsider.ReadLine(), "<eof>");  // closed without a greeting
  }
  // Two refusals from the same address give one log line; DeniedAddress keeps the last refused
  // address.
  EXPECT_EQ(CountLog("Access denied IP: 127.0.0.2"), 1u);
  EXPECT_EQ(cp_->DeniedAddress, "127.0.0.2");

  // The host reaching itself through another of its addresses is local.
  Client self(port_, "127.0.0.2", "127.0.0.2");
  ASSERT_TRUE(self.Connected());
  EXPECT_EQ(Step(), "");
  EXPECT_EQ(cp_->ControlState, veltrane::csConnected);
  EXPECT_EQ(self.ReadLine(), "Veltrane connect");
}

TEST_F(ControlPortTest, ForeignPeerDoesNotCutOffTheServedClient) {
  OpenAndBind();
  auto c = Served();
  Client outsider(port_, "127.0.0.2");
  ASSERT_TRUE(outsider.Connected());
  c->Send("hello\n");
  // The outsider is refused during the step that reads the served client's line, and the served
  // client stays connected.
  EXPECT_EQ(Step(), "hello");
  EXPECT_EQ(cp_->ControlState, veltrane::csConnected);
  EXPECT_EQ(outsider.ReadLine(), "<eof>");
  EXPECT_EQ(CountLog("Access denied IP: 127.0.0.2"), 1u);
  cp_->SendControlLine("still here");
  EXPECT_EQ(c->ReadLine(), "still here");
}

TEST_F(ControlPortTest, SecondLocalClientReplacesTheFirst) {
  OpenAndBind();
  auto first = Served();
  Client second(port_);
  ASSERT_TRUE(second.Connected());
  EXPECT_EQ(Step(), "");
  EXPECT_EQ(cp_->ControlState, veltrane::csConnected);
  EXPECT_EQ(second.ReadLine(), "Veltrane connect");
  // Taking up the second client closes the first.
  EXPECT_EQ(first->ReadLine(), "<eof>");
  second.Send("from second\r\n");
  EXPECT_EQ(Step(), "from second");
  cp_->SendControlLine("reply");
  EXPECT_EQ(second.ReadLine(), "reply");
}

TEST_F(ControlPortTest, PeerCloseEndsTheConnectionAndLaterRepliesAreHarmless) {
  OpenAndBind();
  auto c = Served();
  c->Close();
  // The peer's close is noticed in one step, logged as "Tcp END", and the port goes back to
  // csAccept.
  EXPECT_EQ(Step(), "");
  EXPECT_EQ(cp_->ControlState, veltrane::csAccept);
  EXPECT_EQ(CountLog("Tcp END"), 1u);
  // A reply with no client is still logged.
  cp_->SendControlLine("lost");
  EXPECT_EQ(CountLog("SEND: lost"), 1u);

  // A reply racing the peer's close: the writes after the peer's reset must
  // not raise SIGPIPE (this process would die).
  auto d = Served();
  d->Close();
  for (int i = 0; i < 5; ++i) {
    cp_->SendControlLine("late " + std::to_string(i));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // All five late replies are logged, so none of them killed the process.
  EXPECT_EQ(CountLog("SEND: late 4"), 1u);
}

TEST_F(ControlPortTest, ClientThatNeverReadsIsDroppedAndTheNextOneIsGreetedAtOnce) {
  OpenAndBind();
  auto lazy = Served();
  // Replies pile up unread until the send buffers are full; the reply that
  // no longer fits gives the client up instead of stalling every reply.
  const std::string big(64 * 1024, 'x');
  int sent = 0;
  // 64 KiB replies go out until one fails within the 500 ms send wait; at most 200 of them (12.8
  // MiB) are tried.
  for (; sent < 200 && CountLog("ERR send, connection closed") == 0; ++sent)
    cp_->SendControlLine(big);
  ASSERT_EQ(CountLog("ERR send, connection closed"), 1u);
  // Later replies do not wait on it again.
  const auto t0 = std::chrono::steady_clock::now();
  cp_->SendControlLine("after");
  // The bound of 400 ms sits below the 500 ms send wait, so a second wait on the given-up client
  // would fail this check.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));
  EXPECT_EQ(Step(), "");
  EXPECT_EQ(cp_->ControlState, veltrane::csAccept);
  EXPECT_EQ(CountLog("Tcp END"), 1u);

  // Closing the given-up client with megabytes unsent does not linger: the
  // next client is greeted in the next step.
  auto next = Served();
  next->Send("hello\r\n");
  EXPECT_EQ(Step(), "hello");
}

TEST_F(ControlPortTest, ReplacedClientWithUnreadRepliesDoesNotDelayTheNewOne) {
  OpenAndBind();
  auto lazy = Served();
  const std::string chunk(16 * 1024, 'y');
  // Eight replies of 16 KiB (128 KiB in all) stay unread without any send failing.
  for (int i = 0; i < 8; ++i) cp_->SendControlLine(chunk);  // fits the buffers, never read
  ASSERT_EQ(CountLog("ERR send, connection closed"), 0u);
  Client second(port_);
  ASSERT_TRUE(second.Connected());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Step(), "");
  // With the listening socket's 10 s linger inherited, closing the first
  // client blocked here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(second.ReadLine(), "Veltrane connect");
}

TEST_F(ControlPortTest, FailingAcceptIsLoggedOnceAndPausesInsteadOfSpinning) {
  timing_.acceptFailPauseMs = 200;
  // The port is built again so that it is constructed with the 200 ms accept-failure pause.
  cp_ = std::make_unique<TControlPort>(stop_, port_, timing_);
  OpenAndBind();
  Client c(port_);
  ASSERT_TRUE(c.Connected());
  // No descriptor left for the accepted socket.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  int maxFd = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd"))
    maxFd = std::max(maxFd, std::atoi(e.path().filename().c_str()));
  rlimit low = old;
  // Eight descriptors above the highest one open; the /dev/null fillers below then take every free
  // one, so the accept has no descriptor left.
  low.rlim_cur = static_cast<rlim_t>(maxFd + 8);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;  // every descriptor left, holes included
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
  const auto t0 = std::chrono::steady_clock::now();
  int steps = 0;
  // Over 600 ms, with 200 ms paused after each failed accept, only about three steps fit; five is
  // the allowed bound.
  while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(600)) {
    Step();
    ++steps;
  }
  // Limits and descriptors are restored before the remaining checks so the log writer and the next
  // accept can work.
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  // The log writer needs a descriptor too, so the one line may be lost;
  // there is never one per try.
  EXPECT_LE(CountLog("ERR Accept"), 1u);
  EXPECT_LE(steps, 5);  // each failed step pauses 200 ms
  // Descriptors back: the waiting client is served.
  EXPECT_EQ(Step(), "");
  EXPECT_EQ(cp_->ControlState, veltrane::csConnected);
  EXPECT_EQ(c.ReadLine(), "Veltrane connect");
}

TEST_F(ControlPortTest, SendLinesFromTwoThreadsKeepTheirOrderOnTheWireAndInTheLog) {
  OpenAndBind();
  auto c = Served();
  auto sendMany = [&](const char* who) {
    for (int i = 0; i < 100; ++i) cp_->SendControlLine(std::string(who) + std::to_string(i));
  };
  std::thread worker(sendMany, "w");
  sendMany("m");
  worker.join();

  std::vector<std::string> wire;
  // Both threads together send 200 lines; whatever their interleaving, the order on the wire must
  // match the order in the log.
  for (int i = 0; i < 200; ++i) wire.push_back(c->ReadLine());
  std::vector<std::string> logged;
  for (const auto& l : TcpLog())
    if (l.rfind("SEND: ", 0) == 0 && l != "SEND: Veltrane connect") logged.push_back(l.substr(6));
  EXPECT_EQ(wire, logged);
}

TEST_F(ControlPortTest, TakenPortIsRetriedOnceInEachTenSecondSlot) {
  // A minute boundary in every time zone with whole-minute offsets.
  const std::time_t base = 1699999980;
  std::atomic<int> sec{5};
  // `base` is a multiple of 60, so base + sec falls at second `sec` of a minute.
  common::SetWallClockForTest([&] { return base + sec.load(); });

  int blocker = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Addr("0.0.0.0", port_);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The blocker holds the port on every address, so the port's bind fails until the blocker is
  // closed.
  ASSERT_EQ(listen(blocker, 1), 0);

  ASSERT_TRUE(cp_->OpenControlPort());
  Step();
  EXPECT_EQ(cp_->ControlState, veltrane::csBindRetry);
  // After the first failure LastBindSecond reads 99.
  EXPECT_EQ(cp_->LastBindSecond, 99);
  EXPECT_EQ(CountLog("Error Bind"), 1u);

  struct Slot {
    int second;
    size_t errors;  // "Error Bind" lines after the step
  };
  // A retry happens only on entering a new ten-second slot. Second 7 shares the slot of 5, the
  // first 10 retries, the repeated 10 and 19 do not, and 20 retries, which brings the error count
  // to 3.
  for (Slot s : {Slot{7, 1}, Slot{10, 2}, Slot{10, 2}, Slot{19, 2}, Slot{20, 3}}) {
    sec = s.second;
    Step();
    EXPECT_EQ(CountLog("Error Bind"), s.errors) << "second " << s.second;
    EXPECT_EQ(cp_->ControlState, veltrane::csBindRetry);
  }
  EXPECT_EQ(cp_->LastBindSecond, 20);

  close(blocker);
  // 25 is still in the slot of 20, so nothing is tried; 30 opens a new slot and the bind succeeds.
  sec = 25;
  Step();
  EXPECT_EQ(cp_->ControlState, veltrane::csBindRetry);
  sec = 30;
  Step();
  EXPECT_EQ(cp_->ControlState, veltrane::csAccept);
  EXPECT_EQ(CountLog("Bind to port " + std::to_string(port_) + " OK"), 1u);
  EXPECT_EQ(CountLog("Error Bind"), 3u);
  Served();
}

TEST_F(ControlPortTest, OverlongLineIsDroppedAndTheNextLineStillArrives) {
  OpenAndBind();
  auto c = Served();
  const std::string cap(veltrane::kMaxControlLine, 'x');
  c->Send(cap + "\n");
  EXPECT_EQ(Step(), cap);
  // The 20000-byte line is dropped whole with a single log line, and the "ok" after it still
  // arrives; this needs the cap to be below 20000.
  c->Send(std::string(20000, 'y') + "\nok\n");
  EXPECT_EQ(Step(), "ok");
  EXPECT_EQ(CountLog("Line too long, dropped"), 1u);
}

TEST_F(ControlPortTest, StopFlagEndsTheWaitForALine) {
  OpenAndBind();
  auto c = Served();
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The flag is set 100 ms into a step that is waiting for a line that never comes.
    stop_.store(true, std::memory_order_release);
  });
  // No line ever comes: only the flag can end this step.
  EXPECT_EQ(Step(), "");
  stopper.join();
  // Stopping ends the wait but does not drop the connected client.
  EXPECT_EQ(cp_->ControlState, veltrane::csConnected);
}

}  // namespace
