/*
 * Performs one SNMP GET exchange. SnmpGet creates a TExchange, which owns the connected UDP
 * socket, the single deadline and the result it writes. It then runs one of two paths. The
 * community path encodes, sends and waits for the matching GetResponse. The SNMPv3 path checks the
 * credentials, discovers the engine, localises keys and sends, and it may resend once after a
 * notInTimeWindows report. Failures go through Fail, and ignored datagrams go through Discard so a
 * later timeout can name them. Finish runs last on every path.
 */
#include "snmp/snmp_client.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>

#include "snmp/v3_message.h"

namespace snmp {

namespace {

using Clock = std::chrono::steady_clock;

// The largest datagram read at once; recv on a datagram socket cuts a longer one to this size.
constexpr size_t kReceiveBuffer = 65536;

// The receive buffer of the calling thread, made once and never zeroed:
// recv writes every byte that is read from it. A datagram read into it is
// only looked at before the same thread's next receive.
char* ReceiveBuffer() {
  thread_local std::unique_ptr<char[]> buf(new char[kReceiveBuffer]);
  return buf.get();
}

std::string ErrnoText(int err) {
  char buf[128];
  // strerror_r may return buf or static text; the std::string copy is made before buf goes out of
  // scope.
  return ::strerror_r(err, buf, sizeof buf);  // GNU form: thread-safe text
}

int32_t RandomId() {
  // Masking keeps the id positive, and 0 is replaced by 1, so ids lie in 1 to 2^31-1.
  int32_t v = static_cast<int32_t>(MessageRandomU64() & 0x7FFFFFFF);
  return v == 0 ? 1 : v;
}

// Error means Fail has already recorded the reason.
enum class TWait { Got, TimedOut, Refused, Error };

// One exchange: the socket, the deadline and what was discarded so far.
class TExchange {
 public:
  // The deadline is fixed here, once; every later wait in the exchange measures against it.
  TExchange(const TGetRequest& req, TGetResult& res)
      : req_(req), res_(res), start_(Clock::now()),
        deadline_(start_ + std::chrono::milliseconds(req.TimeoutMs)),
        buf_(ReceiveBuffer()) {}
  ~TExchange() {
    // Closing here releases the socket on every early return of GetCommunity and GetV3.
    if (fd_ >= 0) ::close(fd_);
  }
  TExchange(const TExchange&) = delete;
  TExchange& operator=(const TExchange&) = delete;

  bool Open();
  bool Send(const std::string& datagram);
  TWait Receive(std::string_view& datagram);

  void Fail(TFailure f, std::string reason) {
    // Each call overwrites the previous failure: the last one wins.
    res_.Failed = true;
    res_.Failure = f;
    res_.Reason = std::move(reason);
  }
  // A datagram that is not the answer; remembered for the timeout text.
  void Discard(TFailure f, const std::string& reason) {
    lastDiscard_ = f;
    lastReason_ = reason;
  }
  // The wait ended without an answer.
  void FailWait(TWait w) {
    if (w == TWait::Refused) {
      Fail(TFailure::Refused, "connection refused (port unreachable)");
    } else if (w == TWait::TimedOut) {
      // Example: a datagram that did not decode, then the deadline passes, gives Failure Decode
      // and the text "no valid answer within 10000 ms; last answer discarded: " plus the decode
      // error.
      if (lastDiscard_ != TFailure::None)
        Fail(lastDiscard_, "no valid answer within " +
                               std::to_string(req_.TimeoutMs) +
                               " ms; last answer discarded: " + lastReason_);
      else
        Fail(TFailure::Timeout,
             "no answer within " + std::to_string(req_.TimeoutMs) + " ms");
    }  // TWait::Error has set its own reason
  }
  void Finish() {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                  Clock::now() - start_)
                  .count();
    // Rounds to nearest: 1499 µs gives 1 ms, 1500 µs gives 2 ms; the result is clamped to the
    // uint32 range.
    long long ms = (us + 500) / 1000;
    res_.ElapsedMs = ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms);
  }
  void Succeed(const TPdu& pdu) {
    res_.Failed = false;
    res_.Failure = TFailure::None;
    res_.Reason.clear();
    res_.ErrorStatus = pdu.ErrorStatus;
    res_.ErrorIndex = pdu.ErrorIndex;
    res_.VarBinds = pdu.VarBinds;
  }

 private:
  const TGetRequest& req_;
  TGetResult& res_;
  Clock::time_point start_;
  Clock::time_point deadline_;
  char* buf_;  // ReceiveBuffer() of this thread
  int fd_ = -1;
  TFailure lastDiscard_ = TFailure::None;
  std::string lastReason_;
};

bool TExchange::Open() {
  addrinfo hints{};
  // Any address family is accepted, and the port is passed as a decimal text, so AI_NUMERICSERV
  // skips service lookup.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::string port = std::to_string(req_.Port);
  int rc = ::getaddrinfo(req_.Host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0 || list == nullptr) {
    Fail(TFailure::Network, "cannot resolve host '" + req_.Host +
                                "': " + ::gai_strerror(rc));
    return false;
  }
  // The first IPv4 entry is preferred; without one, the first entry of any family is used.
  const addrinfo* pick = list;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next)
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  fd_ = ::socket(pick->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // A connected UDP socket receives only from that peer and reports ICMP port unreachable as
  // ECONNREFUSED on later send or recv.
  bool ok = fd_ >= 0 && ::connect(fd_, pick->ai_addr, pick->ai_addrlen) == 0;
  // errno is saved before freeaddrinfo, which may change it.
  int err = errno;
  ::freeaddrinfo(list);
  if (!ok) {
    Fail(TFailure::Network, "socket: " + ErrnoText(err));
    return false;
  }
  return true;
}

bool TExchange::Send(const std::string& datagram) {
  while (true) {
    ssize_t n = ::send(fd_, datagram.data(), datagram.size(), 0);
    if (n >= 0) return true;
    // An interrupted send is retried; ECONNREFUSED left by an earlier ICMP error ends the call as
    // Refused.
    if (errno == EINTR) continue;
    if (errno == ECONNREFUSED)
      FailWait(TWait::Refused);
    else
      Fail(TFailure::Network, "send: " + ErrnoText(errno));
    return false;
  }
}

TWait TExchange::Receive(std::string_view& datagram) {
  while (true) {
    auto now = Clock::now();
    if (now >= deadline_) return TWait::TimedOut;
    // The remaining time is recomputed on every pass, so interrupts and empty wakeups never extend
    // the deadline.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline_ -
                                                                   now)
                  .count();
    timespec ts{static_cast<time_t>(ns / 1000000000),
                static_cast<long>(ns % 1000000000)};
    pollfd p{fd_, POLLIN, 0};
    int r = ::ppoll(&p, 1, &ts, nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;
      Fail(TFailure::Network, "poll: " + ErrnoText(errno));
      return TWait::Error;
    }
    if (r == 0) continue;  // the deadline check above ends the wait
    // MSG_DONTWAIT keeps recv from blocking past the deadline if the datagram that woke ppoll is
    // gone; EAGAIN then loops back to waiting.
    ssize_t n = ::recv(fd_, buf_, kReceiveBuffer, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      if (errno == ECONNREFUSED) return TWait::Refused;
      Fail(TFailure::Network, "receive: " + ErrnoText(errno));
      return TWait::Error;
    }
    // The view points into the thread's buffer and is only good until this thread's next Receive.
    datagram = std::string_view(buf_, static_cast<size_t>(n));
    return TWait::Got;
  }
}

// Seconds since `since`, for the engine time estimate.
int32_t SecondsSince(Clock::time_point since) {
  // Whole seconds, truncated.
  return static_cast<int32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - since)
          .count());
}

int32_t AddTime(int32_t t, int32_t d) {
  // Saturates instead of wrapping: 2147483000 plus 1000 gives 2147483647.
  int64_t s = static_cast<int64_t>(t) + d;
  return s > INT32_MAX ? INT32_MAX : static_cast<int32_t>(s);
}

bool BuildVarBinds(const TGetRequest& req, TPdu& pdu, TExchange& ex) {
  for (const std::string& oid : req.Oids) {
    std::string bytes, error;
    // Each OID is only checked here; its encoded bytes are dropped, and the binding carries a NULL
    // value.
    if (!BerOid(oid, bytes, error)) {
      ex.Fail(TFailure::BadRequest, "invalid OID '" + oid + "': " + error);
      return false;
    }
    pdu.VarBinds.push_back(TVarBind{oid, tag::Null, {}});
  }
  return true;
}

void GetCommunity(const TGetRequest& req, TExchange& ex) {
  TCommunityMessage msg;
  msg.Version = req.Version;
  msg.Community = req.Community;
  msg.Pdu.Type = tag::GetRequest;
  msg.Pdu.RequestId = RandomId();
  // The first invalid OID fails the call with BadRequest before any socket is opened.
  if (!BuildVarBinds(req, msg.Pdu, ex)) return;
  std::string out, error;
  if (!EncodeCommunityMessage(msg, out, error)) {
    ex.Fail(TFailure::BadRequest, error);
    return;
  }
  if (!ex.Open() || !ex.Send(out)) return;
  while (true) {
    std::string_view dgram;
    TWait w = ex.Receive(dgram);
    if (w != TWait::Got) {
      ex.FailWait(w);
      return;
    }
    TCommunityMessage answer;
    if (!DecodeCommunityMessage(dgram, answer, error)) {
      ex.Discard(TFailure::Decode, error);
      continue;
    }
    // Mismatches are skipped without Discard, so a late answer never changes the timeout reason.
    if (answer.Version != req.Version ||
        answer.Pdu.Type != tag::GetResponse ||
        answer.Pdu.RequestId != msg.Pdu.RequestId)
      continue;  // not the answer to this request (a late one, for instance)
    ex.Succeed(answer.Pdu);
    return;
  }
}

// Texts for the usmStats counters an agent reports.
bool ReportReason(const std::string& oid, TFailure& kind,
                  std::string& reason) {
  struct TEntry {
    const char* Oid;
    const char* Text;
  };
  static const TEntry kTable[] = {
      {usmstats::UnsupportedSecLevels, "unsupported security level"},
      {usmstats::NotInTimeWindows, "not in time window"},
      {usmstats::UnknownUserNames, "unknown user name"},
      {usmstats::UnknownEngineIds, "unknown engine ID"},
      {usmstats::WrongDigests,
       "wrong digest (authentication password or protocol)"},
      {usmstats::DecryptionErrors,
       "decryption error (privacy password or protocol)"},
  };
  // The six known usmStats OIDs give Auth with a readable text; any other report, also one without
  // varbind, gives Report.
  for (const TEntry& e : kTable)
    if (oid == e.Oid) {
      kind = TFailure::Auth;
      reason = std::string("SNMPv3 report: ") + e.Text;
      return true;
    }
  kind = TFailure::Report;
  reason = "SNMPv3 report " + (oid.empty() ? std::string("without varbind")
                                           : oid);
  return false;
}

bool CheckCredentials(const TV3Credentials& v3, TExchange& ex) {
  // Checks run in this order: user name, authentication password, privacy password, then DES
  // setup, all before a socket is opened.
  bool auth = v3.Level != TSecurityLevel::NoAuthNoPriv;
  bool priv = v3.Level == TSecurityLevel::AuthPriv;
  if (auth && v3.UserName.empty()) {
    ex.Fail(TFailure::BadRequest, "SNMPv3 user name is empty");
    return false;
  }
  if (auth && v3.AuthPassword.empty()) {
    ex.Fail(TFailure::BadRequest, "SNMPv3 authentication password is empty");
    return false;
  }
  if (priv && v3.PrivPassword.empty()) {
    ex.Fail(TFailure::BadRequest, "SNMPv3 privacy password is empty");
    return false;
  }
  std::string why;
  if (priv && v3.Priv == TPrivProtocol::Des && !InitCrypto(&why)) {
    ex.Fail(TFailure::BadRequest, why);
    return false;
  }
  return true;
}

// Engine discovery: an empty, unauthenticated, reportable GET that the agent
// answers with a report carrying its engine ID, boots and time.
bool Discover(TExchange& ex, TUsmSecurity& engine) {
  TScopedPdu probe;
  probe.Pdu.Type = tag::GetRequest;
  probe.Pdu.RequestId = RandomId();
  int32_t msgId = RandomId();
  std::string out, error;
  // The empty TUsmSecurity and null keys send no user, no engine and no digest.
  if (!EncodeV3Message(msgId, msgflag::Reportable, TUsmSecurity{}, probe,
                       nullptr, 0, out, error)) {
    ex.Fail(TFailure::BadRequest, error);
    return false;
  }
  if (!ex.Send(out)) return false;
  while (true) {
    std::string_view dgram;
    TWait w = ex.Receive(dgram);
    if (w != TWait::Got) {
      ex.FailWait(w);
      return false;
    }
    TV3Message msg;
    if (!DecodeV3Message(dgram, msg, error)) {
      ex.Discard(TFailure::Decode, error);
      continue;
    }
    if (msg.MsgId != msgId) continue;
    TScopedPdu scoped;
    // A discovery answer flagged private cannot be read without keys, so it is discarded.
    if ((msg.Flags & msgflag::Priv) ||
        !DecodeScopedPdu(msg.Data, false, scoped, error)) {
      ex.Discard(TFailure::Decode, "discovery answer: " + error);
      continue;
    }
    if (msg.Usm.EngineId.empty()) {
      ex.Discard(TFailure::Decode, "discovery answer without engine ID");
      continue;
    }
    // Keeps the engine ID, boots and time from the report for the real request.
    engine = msg.Usm;
    return true;
  }
}

void GetV3(const TGetRequest& req, TExchange& ex) {
  const TV3Credentials& v3 = req.V3;
  const bool auth = v3.Level != TSecurityLevel::NoAuthNoPriv;
  const bool priv = v3.Level == TSecurityLevel::AuthPriv;
  if (!CheckCredentials(v3, ex)) return;
  TScopedPdu scoped;
  scoped.Pdu.Type = tag::GetRequest;
  if (!BuildVarBinds(req, scoped.Pdu, ex)) return;
  if (!ex.Open()) return;

  TUsmSecurity engine;
  if (!Discover(ex, engine)) return;
  // Outgoing EngineTime is the reported time plus the seconds since this point: reported 5000 and
  // sent 3 s later gives 5003.
  Clock::time_point timeBase = Clock::now();

  TUsmKeys keys;
  std::string error;
  keys.Auth = v3.Auth;
  keys.Priv = v3.Priv;
  if (auth && !LocalizedKey(v3.Auth, v3.AuthPassword, engine.EngineId,
                            keys.AuthKey, error)) {
    ex.Fail(TFailure::BadRequest, "authentication key: " + error);
    return;
  }
  // The privacy key is localised with the authentication algorithm, v3.Auth.
  if (priv && !LocalizedKey(v3.Auth, v3.PrivPassword, engine.EngineId,
                            keys.PrivKey, error)) {
    ex.Fail(TFailure::BadRequest, "privacy key: " + error);
    return;
  }
  const uint8_t flags = msgflag::Reportable | (auth ? msgflag::Auth : 0) |
                        (priv ? msgflag::Priv : 0);
  scoped.ContextEngineId = engine.EngineId;

  bool resent = false;
  while (true) {  // at most twice: once more after notInTimeWindows
    // Both ids are new for each send, so answers to the first send are ignored after a resend.
    int32_t msgId = RandomId();
    scoped.Pdu.RequestId = RandomId();
    TUsmSecurity usm;
    usm.EngineId = engine.EngineId;
    usm.EngineBoots = engine.EngineBoots;
    usm.EngineTime = AddTime(engine.EngineTime, SecondsSince(timeBase));
    usm.UserName = v3.UserName;
    std::string out;
    if (!EncodeV3Message(msgId, flags, usm, scoped, &keys, NextPrivacySalt(), out,
                         error)) {
      ex.Fail(TFailure::BadRequest, error);
      return;
    }
    if (!ex.Send(out)) return;
    bool resend = false;
    while (!resend) {
      std::string_view dgram;
      TWait w = ex.Receive(dgram);
      if (w != TWait::Got) {
        ex.FailWait(w);
        return;
      }
      TV3Message msg;
      if (!DecodeV3Message(dgram, msg, error)) {
        ex.Discard(TFailure::Decode, error);
        continue;
      }
      if (msg.MsgId != msgId) continue;  // answer to an earlier message
      TScopedPdu answer;
      const bool signedMsg = msg.Flags & msgflag::Auth;
      if (signedMsg) {
        if (!auth) {
          ex.Discard(TFailure::Auth,
                     "authenticated answer to an unauthenticated request");
          continue;
        }
        // The digest is checked only after user and engine match the request.
        if (msg.Usm.UserName != v3.UserName ||
            msg.Usm.EngineId != engine.EngineId) {
          ex.Discard(TFailure::Auth, "answer for another user or engine");
          continue;
        }
        bool authFailed = false;
        if (!OpenV3Message(dgram, msg, keys, answer, authFailed, error)) {
          ex.Discard(authFailed ? TFailure::Auth : TFailure::Decode, error);
          continue;
        }
      } else if (!DecodeScopedPdu(msg.Data, false, answer, error)) {
        ex.Discard(TFailure::Decode, error);
        continue;
      }
      if (answer.Pdu.Type == tag::Report) {
        std::string oid =
            answer.Pdu.VarBinds.empty() ? "" : answer.Pdu.VarBinds[0].Oid;
        // Only the first notInTimeWindows report resends; a second one ends the call through
        // ReportReason as Auth.
        if (oid == usmstats::NotInTimeWindows && !resent) {
          // The report carries the agent's clock; send once more with it.
          engine.EngineBoots = msg.Usm.EngineBoots;
          engine.EngineTime = msg.Usm.EngineTime;
          timeBase = Clock::now();
          resent = true;
          // The continue leaves the inner loop, and the outer loop encodes a new message with the
          // updated clock.
          resend = true;
          continue;
        }
        TFailure kind;
        std::string reason;
        ReportReason(oid, kind, reason);
        ex.Fail(kind, reason);
        return;
      }
      if (answer.Pdu.Type != tag::GetResponse ||
          answer.Pdu.RequestId != scoped.Pdu.RequestId)
        continue;
      // An answer below the requested level is discarded, so the wait goes on until a matching
      // answer arrives or the deadline passes.
      if ((auth && !signedMsg) || (priv && !(msg.Flags & msgflag::Priv))) {
        ex.Discard(TFailure::Auth, "answer below the requested security level");
        continue;
      }
      ex.Succeed(answer.Pdu);
      return;
    }
  }
}

}  // namespace

const char* FailureName(TFailure f) {
  switch (f) {
    case TFailure::None: return "none";
    case TFailure::Timeout: return "timeout";
    case TFailure::Refused: return "refused";
    case TFailure::Network: return "network";
    case TFailure::Decode: return "decode";
    case TFailure::Auth: return "auth";
    case TFailure::Report: return "report";
    case TFailure::BadRequest: return "bad request";
  }
  // A value outside the enum reaches this line.
  return "unknown";
}

const TVarBind* TGetResult::Find(std::string_view oid) const {
  // Linear search; the first binding with that OID wins.
  for (const TVarBind& vb : VarBinds)
    if (vb.Oid == oid) return &vb;
  return nullptr;
}

std::string TGetResult::ValueOf(std::string_view oid) const {
  const TVarBind* vb = Find(oid);
  return vb != nullptr ? vb->Value : std::string();
}

TGetResult SnmpGet(const TGetRequest& request) {
  TGetResult res;
  TExchange ex(request, res);
  if (request.Version == TVersion::V3)
    GetV3(request, ex);
  else if (request.Version == TVersion::V1 || request.Version == TVersion::V2c)
    GetCommunity(request, ex);
  else
    ex.Fail(TFailure::BadRequest, "unknown SNMP version");
  // Runs after every path, so ElapsedMs is set on failure too; the socket closes when ex goes out
  // of scope.
  ex.Finish();
  return res;
}

}  // namespace snmp
