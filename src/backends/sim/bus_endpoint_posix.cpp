// The shared bus on POSIX systems: each member binds a Unix datagram socket in the
// rendezvous directory $XDG_RUNTIME_DIR/canalusb-sim/NAME (or /tmp/canalusb-sim-UID/NAME)
// and sends to the sockets it finds there. A connected datagram socket blocks its sender
// while the receiver's queue is full, so a busy reader slows the bus instead of losing
// frames. A socket nobody has bound any more is the leftover of a process that died: it
// refuses connections and is removed.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>

#include "backends/sim/bus_endpoint.h"

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0
#endif

namespace canalusb::sim {
namespace {

constexpr const char *SOCKET_SUFFIX = ".sock";
// How long a sender waits for a member whose queue is full before it skips that member.
constexpr int STALL_WAIT_MS = 1000;
// A rescan of the directory at least this often, whatever its modification time says.
constexpr auto RESCAN_INTERVAL = std::chrono::milliseconds(250);

std::atomic<uint32_t> nextInstance{0};

// The directory's modification time: it changes whenever a member joins or leaves.
timespec modificationTime(const struct stat &info) {
#if defined(__APPLE__)
  return info.st_mtimespec;
#else
  return info.st_mtim;
#endif
}

bool endsWith(const std::string &text, const char *suffix) {
  const size_t n = std::strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// A directory of ours: made if missing, then checked to be a real directory owned by this
// user and closed to others.
bool ensurePrivateDirectory(const std::string &path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return false;
  }
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid() &&
         (info.st_mode & 077) == 0;
}

std::string rendezvousDirectory(const std::string &name) {
  std::string base;
  const char *runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    base = std::string(runtime) + "/canalusb-sim";
  } else {
    base = "/tmp/canalusb-sim-" + std::to_string(geteuid());
  }
  if (!ensurePrivateDirectory(base)) {
    return {};
  }
  const std::string dir = base + "/" + busDirectoryName(name);
  return ensurePrivateDirectory(dir) ? dir : std::string();
}

bool makeAddress(const std::string &path, sockaddr_un &address) {
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

int datagramSocket() {
  const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  if (fd >= 0) {
    (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  return fd;
}

// A socket connected to path; -1 with errno set when that fails.
int connectTo(const std::string &path) {
  sockaddr_un address;
  if (!makeAddress(path, address)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int fd = datagramSocket();
  if (fd < 0) {
    return -1;
  }
  if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

class UnixDatagramEndpoint final : public BusEndpoint {
public:
  UnixDatagramEndpoint(std::string dir, std::string ownName, int fd, int wakeFd)
      : dir_(std::move(dir)), ownName_(std::move(ownName)), fd_(fd), wakeFd_(wakeFd) {}

  ~UnixDatagramEndpoint() override {
    for (auto &entry : peers_) {
      close(entry.second.fd);
    }
    close(wakeFd_);
    close(fd_);
    (void)unlink((dir_ + "/" + ownName_).c_str());
  }

  void broadcast(const uint8_t *bytes, uint32_t length) override {
    refreshPeers();
    for (auto it = peers_.begin(); it != peers_.end();) {
      if (sendTo(it->second, bytes, length)) {
        ++it;
      } else {
        close(it->second.fd);
        (void)unlink((dir_ + "/" + it->first).c_str());
        it = peers_.erase(it);
      }
    }
  }

  uint32_t receive(uint8_t *buffer, uint32_t capacity, uint32_t timeoutMs) override {
    pollfd waiting{fd_, POLLIN, 0};
    if (poll(&waiting, 1, static_cast<int>(timeoutMs)) <= 0) {
      return 0;
    }
    const ssize_t n = recv(fd_, buffer, capacity, MSG_DONTWAIT);
    return n > 0 ? static_cast<uint32_t>(n) : 0;
  }

  void wake() override { (void)send(wakeFd_, "", 0, MSG_DONTWAIT | MSG_NOSIGNAL); }

private:
  struct Peer {
    int fd;
    bool stalled;
  };

  // False when the member is gone for good.
  bool sendTo(Peer &peer, const uint8_t *bytes, uint32_t length) {
    for (int attempt = 0;; ++attempt) {
      if (send(peer.fd, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
        peer.stalled = false;
        return true;
      }
      if (errno == EINTR) {
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) {
        return false;
      }
      // Its queue is full: wait for room once, unless it already kept us waiting before.
      if (peer.stalled || attempt > 0) {
        peer.stalled = true;
        return true;
      }
      pollfd waiting{peer.fd, POLLOUT, 0};
      (void)poll(&waiting, 1, STALL_WAIT_MS);
    }
  }

  void refreshPeers() {
    struct stat info {};
    const auto now = std::chrono::steady_clock::now();
    const bool known = stat(dir_.c_str(), &info) == 0;
    const timespec changed = known ? modificationTime(info) : timespec{};
    if (known && changed.tv_sec == scanned_.tv_sec && changed.tv_nsec == scanned_.tv_nsec &&
        now - lastScan_ < RESCAN_INTERVAL) {
      return;
    }
    scanned_ = changed;
    lastScan_ = now;
    DIR *dir = opendir(dir_.c_str());
    if (dir == nullptr) {
      return;
    }
    std::map<std::string, Peer> found;
    while (const dirent *entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == ownName_ || !endsWith(name, SOCKET_SUFFIX)) {
        continue;
      }
      auto known = peers_.find(name);
      if (known != peers_.end()) {
        found.emplace(name, known->second);
        peers_.erase(known);
        continue;
      }
      const std::string path = dir_ + "/" + name;
      const int fd = connectTo(path);
      if (fd >= 0) {
        found.emplace(name, Peer{fd, false});
      } else if (errno == ECONNREFUSED) {
        (void)unlink(path.c_str());
      }
    }
    closedir(dir);
    for (auto &gone : peers_) {
      close(gone.second.fd);
    }
    peers_ = std::move(found);
  }

  const std::string dir_;
  const std::string ownName_;
  const int fd_;
  const int wakeFd_;
  std::map<std::string, Peer> peers_;
  timespec scanned_{};
  std::chrono::steady_clock::time_point lastScan_{};
};

} // namespace

std::unique_ptr<BusEndpoint> joinProcessBus(const std::string &name) {
  const std::string dir = rendezvousDirectory(name);
  if (dir.empty()) {
    return nullptr;
  }
  const std::string ownName =
      std::to_string(getpid()) + "-" + std::to_string(nextInstance.fetch_add(1)) + SOCKET_SUFFIX;
  const std::string path = dir + "/" + ownName;
  sockaddr_un address;
  if (!makeAddress(path, address)) {
    return nullptr;
  }
  const int fd = datagramSocket();
  if (fd < 0) {
    return nullptr;
  }
  // A file of this name can only be left over from a dead process that had our pid.
  (void)unlink(path.c_str());
  if (bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
    close(fd);
    return nullptr;
  }
  const int wakeFd = connectTo(path);
  if (wakeFd < 0) {
    close(fd);
    (void)unlink(path.c_str());
    return nullptr;
  }
  return std::make_unique<UnixDatagramEndpoint>(dir, ownName, fd, wakeFd);
}

} // namespace canalusb::sim
