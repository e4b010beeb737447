/*
 * Finds and shuts down this process's sockets to an X server. ParseXDisplayName reads a display
 * name as Xlib does, PlaceOfDisplay turns it into a Unix socket path or the resolved TCP
 * addresses, once per call before any socket is looked at. ShutDownConnectionsToDisplay then walks
 * /proc/self/fd, pins each descriptor with a duplicate and shuts it down when IsPlace finds its
 * peer address to be that place.
 */
#include "platform/x_connections.h"

#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
namespace {

// Where the X server of a display name listens, as Xlib reaches it.
struct XServerPlace {
  std::string unix_path;              // a local server: the path (also its abstract name)
  std::vector<sockaddr_storage> tcp;  // a remote one: its host's addresses, port 6000 + number
};

// A failed name lookup gives nothing, so no socket is shut; otherwise every returned address is
// kept.
std::optional<XServerPlace> PlaceOfDisplay(std::string_view name) {
  const std::optional<XServerName> server = ParseXDisplayName(name);
  if (!server) return std::nullopt;
  XServerPlace place;
  if (server->local) {
    place.unix_path = server->unix_path;
    return place;
  }
  addrinfo hints{};
  // Asking for stream sockets only keeps one entry per address instead of one per socket type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = server->family;
  addrinfo* found = nullptr;
  if (::getaddrinfo(server->host.c_str(), server->tcp_port.c_str(), &hints, &found) != 0) return std::nullopt;
  for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
    if (at->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage address{};
    std::memcpy(&address, at->ai_addr, at->ai_addrlen);
    place.tcp.push_back(address);
  }
  ::freeaddrinfo(found);
  return place;
}

// Whether `peer` (`length` bytes, as getpeername gave it) is where `place`
// listens.
bool IsPlace(const XServerPlace& place, const sockaddr_storage& peer, socklen_t length) {
  if (peer.ss_family == AF_UNIX) {
    // A local peer can only match a local place.
    if (place.unix_path.empty()) return false;
    const auto& address = reinterpret_cast<const sockaddr_un&>(peer);
    const size_t path_offset = offsetof(sockaddr_un, sun_path);
    // An unnamed peer, whose length covers only the family, never matches.
    if (length <= path_offset) return false;
    std::string_view path(address.sun_path, length - path_offset);
    // An abstract name is its bytes after a leading NUL; a file's path ends
    // at its terminator.
    if (!path.empty() && path.front() == '\0') {
      path.remove_prefix(1);
    } else if (const size_t end = path.find('\0'); end != std::string_view::npos) {
      path = path.substr(0, end);
    }
    // "\0/tmp/.X11-unix/X0" of an abstract socket and "/tmp/.X11-unix/X0" of a file both match the
    // place of ":0".
    return path == place.unix_path;
  }
  for (const sockaddr_storage& server : place.tcp) {
    // Family, port and address must all match; ports in both come in network byte order, and IPv6
    // scope and flow fields are not compared.
    if (server.ss_family != peer.ss_family) continue;
    if (peer.ss_family == AF_INET) {
      const auto& a = reinterpret_cast<const sockaddr_in&>(peer);
      const auto& b = reinterpret_cast<const sockaddr_in&>(server);
      if (a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr) return true;
    } else if (peer.ss_family == AF_INET6) {
      const auto& a = reinterpret_cast<const sockaddr_in6&>(peer);
      const auto& b = reinterpret_cast<const sockaddr_in6&>(server);
      if (a.sin6_port == b.sin6_port && std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) == 0) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<XServerName> ParseXDisplayName(std::string_view name) {
  std::string_view protocol;
  // The protocol is what precedes the first slash.
  if (const size_t slash = name.find('/'); slash != std::string_view::npos) {
    protocol = name.substr(0, slash);
    name.remove_prefix(slash + 1);
  }
  const size_t colon = name.rfind(':');
  // The last colon ends the host, so "::1:0" gives host "::1" and number 0, while "host::0" is
  // DECnet and gives nothing.
  if (colon == std::string_view::npos || (colon > 0 && name[colon - 1] == ':')) return std::nullopt;  // DECnet
  XServerName server;
  server.host = std::string(name.substr(0, colon));
  std::string_view rest = name.substr(colon + 1);
  // The screen after a dot is dropped: ":0.1" means display 0.
  if (const size_t dot = rest.find('.'); dot != std::string_view::npos) rest = rest.substr(0, dot);
  // One to five digits, which atoi turns into an int without overflow.
  if (rest.empty() || rest.size() > 5 || rest.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const int number = std::atoi(std::string(rest).c_str());
  // ":1" and "unix:1" are local (/tmp/.X11-unix/X1); "localhost:1" or "tcp/:1" go to TCP port
  // 6001.
  server.local = protocol != "tcp" && protocol != "inet" && protocol != "inet6" &&
                 (server.host.empty() || server.host == "unix" || protocol == "unix" || protocol == "local");
  if (server.local) {
    server.unix_path = "/tmp/.X11-unix/X" + std::to_string(number);
    return server;
  }
  constexpr int kFirstXTcpPort = 6000;
  server.family = protocol == "inet" ? AF_INET : protocol == "inet6" ? AF_INET6 : AF_UNSPEC;
  server.tcp_port = std::to_string(kFirstXTcpPort + number);
  return server;
}

std::size_t ShutDownConnectionsToDisplay(std::string_view name) {
  const std::optional<XServerPlace> place = PlaceOfDisplay(name);
  if (!place) return 0;
  // Each entry names one open descriptor; "." and ".." fail the number check, and the listing's
  // own descriptor is skipped.
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return 0;
  const int listing_fd = ::dirfd(listing);
  std::size_t shut = 0;
  while (const dirent* entry = ::readdir(listing)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd < 0 || fd == listing_fd) continue;
    // A copy pins the socket looked at: another thread may close the
    // number meanwhile and open something else under it.
    const int pinned = ::fcntl(static_cast<int>(fd), F_DUPFD_CLOEXEC, 0);
    // A descriptor closed since the listing was read cannot be duplicated and is skipped.
    if (pinned < 0) continue;
    struct stat status {};
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    // Only sockets with a peer count; a length above the storage means a truncated address and is
    // rejected. shutdown rather than close leaves the original descriptor with its owner, and only
    // successful shutdowns are counted.
    if (::fstat(pinned, &status) == 0 && S_ISSOCK(status.st_mode) &&
        ::getpeername(pinned, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && length <= sizeof peer &&
        IsPlace(*place, peer, length) && ::shutdown(pinned, SHUT_RDWR) == 0) {
      ++shut;
    }
    ::close(pinned);
  }
  ::closedir(listing);
  return shut;
}

}  // namespace platform
