/*
 * Wraps Linux sockets for TCP streams, UDP datagrams and IPv4 addresses. TInet4Address keeps
 * address and port in host order, and the helpers convert them at each system call. Every
 * descriptor is made close-on-exec, blocking calls retry on EINTR, and sends use MSG_NOSIGNAL so
 * that a closed peer gives EPIPE instead of a signal. TCP sockets from TcpAccept and TcpConnect
 * get TCP_NODELAY. The UDP socket reports each datagram's local address and can choose the source
 * address on send.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace revurov::platform {

bool CreateSocketPair(int (&aFds)[2]) noexcept {
  return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, aFds) == 0;
}

// Returns the byte count, 0 at an orderly end of stream, or -1 with errno.
int64_t SocketRead(int aFd, void* aBuffer, size_t aCount) noexcept {
  ssize_t n;
  while ((n = recv(aFd, aBuffer, aCount, 0)) < 0 && errno == EINTR) {
  }
  return n;
}

// May send fewer than aCount bytes; SocketWriteAll loops until everything has gone out.
int64_t SocketWrite(int aFd, const void* aBuffer, size_t aCount) noexcept {
  ssize_t n;
  while ((n = send(aFd, aBuffer, aCount, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  return n;
}

// The peer reads end of stream; the descriptor stays open until CloseSocket.
bool ShutdownSocket(int aFd) noexcept { return shutdown(aFd, SHUT_RDWR) == 0; }

// Negative values are ignored, so the -1 from a failed creation can be passed in.
void CloseSocket(int aFd) noexcept {
  if (aFd >= 0) close(aFd);
}

namespace {

sockaddr_in ToSockAddr(const TInet4Address& aAddress) noexcept {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(aAddress.port);
  addr.sin_addr.s_addr = htonl(aAddress.address);
  return addr;
}

TInet4Address FromSockAddr(const sockaddr_in& aAddr) noexcept {
  return {ntohl(aAddr.sin_addr.s_addr), ntohs(aAddr.sin_port)};
}

// Closes on every failure path with errno kept for the caller.
// Every message leaves in one write: holding a small one back for the
// peer's acknowledgement (Nagle) only adds a round of waiting to a reply.
void NoDelay(int aFd) noexcept {
  const int on = 1;
  setsockopt(aFd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// close can change errno, so errno is saved and restored. The -1 return lets callers write return
// SocketFailed(fd).
int SocketFailed(int aFd) noexcept {
  const int saved = errno;
  close(aFd);
  errno = saved;
  return -1;
}

}  // namespace

// SO_REUSEADDR allows a port to be bound again while old connections linger in TIME_WAIT; a
// failure to set it is ignored.
int TcpListen(const TInet4Address& aAddress, int aBacklog) noexcept {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in addr = ToSockAddr(aAddress);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return SocketFailed(fd);
  if (listen(fd, aBacklog) != 0) return SocketFailed(fd);
  return fd;
}

int TcpAccept(int aFd, TInet4Address& aRemote) noexcept {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  int fd;
  while ((fd = accept4(aFd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (fd >= 0) {
    aRemote = FromSockAddr(addr);
    NoDelay(fd);
  }
  return fd;
}

// A non-blocking connect lets poll bound the wait. poll takes an int, so the timeout is capped at
// 2147483647 ms. An immediate connect skips the poll.
int TcpConnect(const TInet4Address& aAddress, uint32_t aTimeoutMs) noexcept {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  const sockaddr_in addr = ToSockAddr(aAddress);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return SocketFailed(fd);
    pollfd p{fd, POLLOUT, 0};
    int n;
    while ((n = poll(&p, 1, static_cast<int>(aTimeoutMs > 0x7FFFFFFF ? 0x7FFFFFFF : aTimeoutMs))) < 0 &&
           errno == EINTR) {
    }
    if (n < 0) return SocketFailed(fd);
    if (n == 0) {
      errno = ETIMEDOUT;
      return SocketFailed(fd);
    }
    // Being writable only means the attempt has ended; SO_ERROR holds its result.
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return SocketFailed(fd);
    if (error != 0) {
      errno = error;
      return SocketFailed(fd);
    }
  }
  // Blocking mode is restored, so later reads and writes on the returned socket block.
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return SocketFailed(fd);
  NoDelay(fd);
  return fd;
}

// Useful after binding port 0, to learn which port the system chose.
bool SocketLocalAddress(int aFd, TInet4Address& aAddress) noexcept {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(aFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
  aAddress = FromSockAddr(addr);
  return true;
}

// A value of 2500 ms becomes 2 s and 500000 µs; 0 means no timeout.
bool SetSocketSendTimeout(int aFd, uint32_t aTimeoutMs) noexcept {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(aTimeoutMs / 1000);
  tv.tv_usec = static_cast<suseconds_t>((aTimeoutMs % 1000) * 1000);
  return setsockopt(aFd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

bool SetSocketReceiveTimeout(int aFd, uint32_t aTimeoutMs) noexcept {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(aTimeoutMs / 1000);
  tv.tv_usec = static_cast<suseconds_t>((aTimeoutMs % 1000) * 1000);
  return setsockopt(aFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

// Empty buffers are skipped, and at most the first eight non-empty ones are gathered. After a
// short write, fully sent buffers are stepped over and the next one is trimmed: with buffers of 10
// and 20 bytes and 15 sent, the second resumes at offset 5 with 15 left.
bool SocketWriteAll(int aFd, const TSocketBuffer* aBuffers, size_t aCount) noexcept {
  constexpr size_t kMaxBuffers = 8;
  iovec iov[kMaxBuffers];
  size_t count = 0;
  for (size_t i = 0; i < aCount && count < kMaxBuffers; ++i) {
    if (aBuffers[i].size == 0) continue;
    iov[count].iov_base = const_cast<void*>(aBuffers[i].data);
    iov[count].iov_len = aBuffers[i].size;
    ++count;
  }
  size_t first = 0;
  while (first < count) {
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = count - first;
    const ssize_t n = sendmsg(aFd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A short write: go on behind what went out.
    auto left = static_cast<size_t>(n);
    while (first < count && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (first < count) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return true;
}

// Never blocks; if nothing is queued it returns -1 with EAGAIN.
int64_t SocketReadNow(int aFd, void* aBuffer, size_t aCount) noexcept {
  ssize_t n;
  while ((n = recv(aFd, aBuffer, aCount, MSG_DONTWAIT)) < 0 && errno == EINTR) {
  }
  return n;
}

// Blocks for all aCount bytes, but it can return fewer at end of stream, on a timeout or on an
// error, so callers compare the result with aCount.
int64_t SocketReadAll(int aFd, void* aBuffer, size_t aCount) noexcept {
  ssize_t n;
  while ((n = recv(aFd, aBuffer, aCount, MSG_WAITALL)) < 0 && errno == EINTR) {
  }
  return n;
}

// poll also reports a hangup or an error as ready. A timeout above INT_MAX wraps to a negative
// int, which poll treats as no limit: 0xFFFFFFFF becomes -1.
bool WaitReadable(int aFd, uint32_t aTimeoutMs) noexcept {
  pollfd p{aFd, POLLIN, 0};
  int n;
  while ((n = poll(&p, 1, static_cast<int>(aTimeoutMs))) < 0 && errno == EINTR) {
  }
  return n > 0;
}

bool ParseInet4(const std::string& aText, uint32_t& aAddress) noexcept {
  in_addr addr{};
  if (inet_pton(AF_INET, aText.c_str(), &addr) != 1) return false;
  aAddress = ntohl(addr.s_addr);
  return true;
}

// Literal addresses skip the lookup, and an empty host is refused. Otherwise the first IPv4 result
// of getaddrinfo is used, and that lookup may block.
bool ResolveInet4(const std::string& aHost, uint32_t& aAddress) {
  if (ParseInet4(aHost, aAddress)) return true;
  if (aHost.empty()) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(aHost.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(found, &freeaddrinfo);
  aAddress = ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
  return true;
}

// Returns an empty string if formatting fails.
std::string Inet4Text(uint32_t aAddress) {
  char text[INET_ADDRSTRLEN];
  in_addr addr{};
  addr.s_addr = htonl(aAddress);
  return inet_ntop(AF_INET, &addr, text, sizeof text) ? std::string(text) : std::string();
}

std::string Inet4Text(const TInet4Address& aAddress) {
  return Inet4Text(aAddress.address) + ":" + std::to_string(aAddress.port);
}

// Lists one entry per IPv4 address on an interface that is up, so an interface with several
// addresses appears several times.
std::vector<std::string> UpInet4Addresses(bool aLoopbackOnly) {
  std::vector<std::string> result;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return result;
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> guard(list, &freeifaddrs);
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
    if (aLoopbackOnly && !(i->ifa_flags & IFF_LOOPBACK)) continue;
    result.push_back(Inet4Text(ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr)));
  }
  return result;
}

// Raises only the soft limit and never lowers it. The result is false when the hard limit is below
// aAtLeast.
bool RaiseDescriptorLimit(uint64_t aAtLeast) noexcept {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= aAtLeast) return true;
  if (limit.rlim_max < aAtLeast) return false;
  limit.rlim_cur = aAtLeast;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// IP_PKTINFO lets UdpReceive report the local address of each datagram and UdpSend pick the source
// address. Both buffers are set to 65535 bytes, and any failed option closes the socket.
int UdpOpen(const TInet4Address& aAddress, bool aBroadcast) noexcept {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return -1;
  const int on = 1;
  const int size = 65535;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0 ||
      (aBroadcast && setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) ||
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0)
    return SocketFailed(fd);
  const sockaddr_in addr = ToSockAddr(aAddress);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return SocketFailed(fd);
  return fd;
}

// aArrival is the local address from ipi_spec_dst, or 0 when no packet info came. A datagram
// longer than aCount is cut, and the rest is lost.
int64_t UdpReceive(int aFd, void* aBuffer, size_t aCount, TInet4Address& aFrom, uint32_t& aArrival) noexcept {
  sockaddr_in from{};
  iovec iov{aBuffer, aCount};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  while ((n = recvmsg(aFd, &msg, 0)) < 0 && errno == EINTR) {
  }
  if (n < 0) return -1;
  aFrom = FromSockAddr(from);
  aArrival = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
    in_pktinfo info{};
    std::memcpy(&info, CMSG_DATA(c), sizeof info);
    aArrival = ntohl(info.ipi_spec_dst.s_addr);
  }
  // MSG_TRUNC is not asked for: n is already cut to aCount.
  return n;
}

// A nonzero aFrom sets the source address through packet info; 0 leaves the choice to the kernel.
// The result is true only if the whole datagram was sent.
bool UdpSend(int aFd, const void* aData, size_t aCount, const TInet4Address& aTo, uint32_t aFrom) noexcept {
  sockaddr_in to = ToSockAddr(aTo);
  iovec iov{const_cast<void*>(aData), aCount};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr msg{};
  msg.msg_name = &to;
  msg.msg_namelen = sizeof to;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (aFrom != 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = htonl(aFrom);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
  }
  ssize_t n;
  while ((n = sendmsg(aFd, &msg, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  return n == static_cast<ssize_t>(aCount);
}

}  // namespace revurov::platform
