// A simulated fleet of SNMPv1 routers for the recording benchmark.
//
//   fleet_responder PORT DEVICES [FIRST-ADDRESS] [COMMUNITY]
//       defaults: FIRST-ADDRESS 127.1.0.1, COMMUNITY public
//
// Device i (0 .. DEVICES-1) lives at FIRST-ADDRESS + i. One UDP socket bound
// to 0.0.0.0:PORT receives the GETs of every device; IP_PKTINFO tells which
// address a datagram was sent to, and the answer leaves from that address,
// as the daemon's connected client socket expects. Datagrams to other
// addresses, with another community or that do not decode get no answer,
// like a device that is not there.
//
// Every device serves the item codes the daemon polls (identity, radio
// values, traffic counters, position, signal quality, temperature,
// voltage); the counters and the uptime grow with time and the cell changes
// every few minutes. Unknown OIDs are answered with noSuchName. Nothing is
// kept per device: every value is computed from the index and the clock.
//
// One thread, epoll on the socket, datagrams read and answered in batches.
// SIGTERM or SIGINT ends it; it then prints its counters on stdout.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/fleet_values.h"
#include "snmp/item_codes.h"
#include "snmp/snmp_message.h"

using namespace veltrane;
using Clock = std::chrono::steady_clock;

namespace {

volatile sig_atomic_t gStop = 0;
void OnSignal(int) { gStop = 1; }

struct TCounters {
  uint64_t Datagrams = 0;
  uint64_t Answers = 0;
  uint64_t NoSuchName = 0;
  uint64_t NotOurs = 0;      // sent to an address outside the fleet
  uint64_t Undecodable = 0;  // not an SNMPv1 GetRequest with our community
  uint64_t SendErrors = 0;
  uint64_t Varbinds = 0;
};

class TFleet {
 public:
  TFleet(uint32_t first, uint32_t count, std::string community)
      : first_(first), count_(count), community_(std::move(community)), start_(Clock::now()) {}

  // Index of the device at `addr` (host order), or -1.
  int64_t DeviceAt(uint32_t addr) const {
    if (addr < first_ || addr - first_ >= count_) return -1;
    return static_cast<int64_t>(addr - first_);
  }
  const std::string& Community() const { return community_; }

  // The value of item `code` of device i now; false for an item the device
  // does not have (answered with noSuchName).
  bool Value(ItemCode code, uint32_t i, snmp::TVarBind& vb) const {
    return fleet::FleetValue(code, i, std::chrono::duration<double>(Clock::now() - start_).count(), vb);
  }

 private:
  uint32_t first_, count_;
  std::string community_;
  Clock::time_point start_;
};

// The answer to one datagram; false when it gets none.
bool Answer(const TFleet& fleet, uint32_t device, std::string_view datagram, std::string& out,
            TCounters& c) {
  snmp::TCommunityMessage msg;
  std::string error;
  if (!snmp::DecodeCommunityMessage(datagram, msg, error) || msg.Version != snmp::TVersion::V1 ||
      msg.Community != fleet.Community() || msg.Pdu.Type != snmp::tag::GetRequest) {
    ++c.Undecodable;
    return false;
  }
  snmp::TCommunityMessage resp;
  resp.Version = snmp::TVersion::V1;
  resp.Community = msg.Community;
  resp.Pdu.Type = snmp::tag::GetResponse;
  resp.Pdu.RequestId = msg.Pdu.RequestId;
  resp.Pdu.VarBinds.reserve(msg.Pdu.VarBinds.size());
  c.Varbinds += msg.Pdu.VarBinds.size();
  for (size_t k = 0; k < msg.Pdu.VarBinds.size(); ++k) {
    snmp::TVarBind vb;
    vb.Oid = msg.Pdu.VarBinds[k].Oid;
    if (!fleet.Value(ItemCodeOfOid(vb.Oid), device, vb)) {
      // SNMPv1: the whole request fails and names the first unknown OID.
      resp.Pdu.ErrorStatus = snmp::errstat::NoSuchName;
      resp.Pdu.ErrorIndex = static_cast<int32_t>(k + 1);
      resp.Pdu.VarBinds = msg.Pdu.VarBinds;
      ++c.NoSuchName;
      break;
    }
    resp.Pdu.VarBinds.push_back(std::move(vb));
  }
  return snmp::EncodeCommunityMessage(resp, out, error);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PORT DEVICES [FIRST-ADDRESS] [COMMUNITY]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const long devices = std::atol(argv[2]);
  in_addr firstAddr{};
  if (inet_pton(AF_INET, argc > 3 ? argv[3] : "127.1.0.1", &firstAddr) != 1 || port <= 0 ||
      port > 65535 || devices <= 0) {
    std::fprintf(stderr, "fleet_responder: bad arguments\n");
    return 2;
  }
  const uint32_t first = ntohl(firstAddr.s_addr);
  // The fleet stays inside 127.0.0.0/8: nothing leaves the host.
  if ((first >> 24) != 127 || (first & 0x00ffffffu) + static_cast<uint64_t>(devices) > 0x00ffffffu) {
    std::fprintf(stderr, "fleet_responder: the fleet must fit in 127.0.0.0/8\n");
    return 2;
  }
  TFleet fleet(first, static_cast<uint32_t>(devices), argc > 4 ? argv[4] : "public");

  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  int buf = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    std::fprintf(stderr, "fleet_responder: bind port %d: %s\n", port, std::strerror(errno));
    return 1;
  }
  int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  std::printf("fleet_responder: %ld devices from %s on UDP port %d\n", devices,
              argc > 3 ? argv[3] : "127.1.0.1", port);
  std::fflush(stdout);

  constexpr int kBatch = 64;
  constexpr size_t kDatagram = 8192;  // a GET of the daemon is far below 1500
  std::vector<char> inBuf(kBatch * kDatagram);
  std::array<mmsghdr, kBatch> in{};
  std::array<iovec, kBatch> inIov{};
  std::array<sockaddr_in, kBatch> from{};
  std::array<std::array<char, 64>, kBatch> inCtl{};
  std::array<mmsghdr, kBatch> out{};
  std::array<iovec, kBatch> outIov{};
  std::array<std::array<char, CMSG_SPACE(sizeof(in_pktinfo))>, kBatch> outCtl{};
  std::array<std::string, kBatch> answers;
  TCounters c;
  const auto t0 = Clock::now();

  while (!gStop) {
    epoll_event got{};
    int n = epoll_wait(ep, &got, 1, 200);
    if (n <= 0) continue;
    for (;;) {
      for (int k = 0; k < kBatch; ++k) {
        inIov[k] = {inBuf.data() + k * kDatagram, kDatagram};
        in[k].msg_hdr = {};
        in[k].msg_hdr.msg_name = &from[k];
        in[k].msg_hdr.msg_namelen = sizeof from[k];
        in[k].msg_hdr.msg_iov = &inIov[k];
        in[k].msg_hdr.msg_iovlen = 1;
        in[k].msg_hdr.msg_control = inCtl[k].data();
        in[k].msg_hdr.msg_controllen = inCtl[k].size();
      }
      int got_n = recvmmsg(fd, in.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (got_n <= 0) break;
      int outN = 0;
      for (int k = 0; k < got_n; ++k) {
        ++c.Datagrams;
        in_addr dst{};
        bool haveDst = false;
        for (cmsghdr* cm = CMSG_FIRSTHDR(&in[k].msg_hdr); cm; cm = CMSG_NXTHDR(&in[k].msg_hdr, cm))
          if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO) {
            in_pktinfo pi;
            std::memcpy(&pi, CMSG_DATA(cm), sizeof pi);
            dst = pi.ipi_addr;
            haveDst = true;
          }
        int64_t device = haveDst ? fleet.DeviceAt(ntohl(dst.s_addr)) : -1;
        if (device < 0) {
          ++c.NotOurs;
          continue;
        }
        std::string& a = answers[outN];
        if (!Answer(fleet, static_cast<uint32_t>(device), {inBuf.data() + k * kDatagram, in[k].msg_len},
                    a, c))
          continue;
        outIov[outN] = {a.data(), a.size()};
        mmsghdr& m = out[outN];
        m.msg_hdr = {};
        m.msg_hdr.msg_name = &from[k];
        m.msg_hdr.msg_namelen = sizeof from[k];
        m.msg_hdr.msg_iov = &outIov[outN];
        m.msg_hdr.msg_iovlen = 1;
        m.msg_hdr.msg_control = outCtl[outN].data();
        m.msg_hdr.msg_controllen = outCtl[outN].size();
        cmsghdr* cm = CMSG_FIRSTHDR(&m.msg_hdr);
        cm->cmsg_level = IPPROTO_IP;
        cm->cmsg_type = IP_PKTINFO;
        cm->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo pi{};
        pi.ipi_spec_dst = dst;  // answer from the device's own address
        std::memcpy(CMSG_DATA(cm), &pi, sizeof pi);
        ++outN;
      }
      for (int sent = 0; sent < outN;) {
        int r = sendmmsg(fd, out.data() + sent, static_cast<unsigned>(outN - sent), 0);
        if (r <= 0) {
          if (r < 0 && errno == EINTR) continue;
          c.SendErrors += static_cast<uint64_t>(outN - sent);
          break;
        }
        sent += r;
        c.Answers += static_cast<uint64_t>(r);
      }
      if (got_n < kBatch) break;
    }
  }

  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("fleet_responder: %.1f s, %llu datagrams, %llu answers (%.0f/s), %llu noSuchName, "
              "%llu to other addresses, %llu undecodable, %llu send errors, %.1f OIDs per request\n",
              secs, static_cast<unsigned long long>(c.Datagrams),
              static_cast<unsigned long long>(c.Answers), secs > 0 ? c.Answers / secs : 0.0,
              static_cast<unsigned long long>(c.NoSuchName), static_cast<unsigned long long>(c.NotOurs),
              static_cast<unsigned long long>(c.Undecodable),
              static_cast<unsigned long long>(c.SendErrors),
              c.Datagrams ? static_cast<double>(c.Varbinds) / static_cast<double>(c.Datagrams) : 0.0);
  close(ep);
  close(fd);
  return 0;
}
