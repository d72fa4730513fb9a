// The shared bus on Windows: each member binds a UDP socket on the loopback address only
// and registers in the rendezvous directory %TEMP%\canalusb-sim\NAME with a file named
// PID-INSTANCE-PORT.port. The file is opened without delete sharing and deleted on close,
// so it vanishes with its process, crash included; a leftover (after a power loss) can be
// deleted, a live one cannot, and that is how stale entries are told apart and removed.
// Datagrams go only to 127.0.0.1.
// winsock2.h must come before windows.h.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>

#include "backends/sim/bus_endpoint.h"

// Not declared by every toolchain's headers: the switch for the reports of ports that
// refused a datagram.
#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace canalusb::sim {
namespace {

constexpr const char *REGISTRATION_SUFFIX = ".port";
constexpr auto RESCAN_INTERVAL = std::chrono::milliseconds(250);
// Loopback UDP has no flow control: a deep receive buffer absorbs bursts.
constexpr int RECEIVE_BUFFER_BYTES = 8 * 1024 * 1024;

std::atomic<uint32_t> nextInstance{0};

std::string rendezvousDirectory(const std::string &name) {
  char temp[MAX_PATH + 1] = {};
  const DWORD length = GetTempPathA(MAX_PATH, temp);
  if (length == 0 || length > MAX_PATH) {
    return {};
  }
  std::string base = std::string(temp, length) + "canalusb-sim";
  (void)CreateDirectoryA(base.c_str(), nullptr);
  std::string dir = base + "\\" + busDirectoryName(name);
  (void)CreateDirectoryA(dir.c_str(), nullptr);
  const DWORD attributes = GetFileAttributesA(dir.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return {};
  }
  return dir;
}

// The port in "PID-INSTANCE-PORT.port", or 0.
uint16_t portOf(const std::string &fileName) {
  const size_t dash = fileName.rfind('-');
  const size_t dot = fileName.rfind('.');
  if (dash == std::string::npos || dot == std::string::npos || dot <= dash + 1) {
    return 0;
  }
  const unsigned long port =
      std::strtoul(fileName.substr(dash + 1, dot - dash - 1).c_str(), nullptr, 10);
  return port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : 0;
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

class UdpLoopbackEndpoint final : public BusEndpoint {
public:
  UdpLoopbackEndpoint(std::string dir, std::string ownName, SOCKET socket, uint16_t port,
                      HANDLE registration)
      : dir_(std::move(dir)), ownName_(std::move(ownName)), socket_(socket), port_(port),
        registration_(registration) {}

  ~UdpLoopbackEndpoint() override {
    CloseHandle(registration_); // deletes the registration file
    closesocket(socket_);
    WSACleanup();
  }

  void broadcast(const uint8_t *bytes, uint32_t length) override {
    refreshPeers();
    for (uint16_t port : peers_) {
      const sockaddr_in address = loopback(port);
      (void)sendto(socket_, reinterpret_cast<const char *>(bytes), static_cast<int>(length), 0,
                   reinterpret_cast<const sockaddr *>(&address), sizeof address);
    }
  }

  uint32_t receive(uint8_t *buffer, uint32_t capacity, uint32_t timeoutMs) override {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket_, &readable);
    timeval timeout{static_cast<long>(timeoutMs / 1000),
                    static_cast<long>(timeoutMs % 1000) * 1000};
    if (select(0, &readable, nullptr, nullptr, &timeout) <= 0) {
      return 0;
    }
    const int n = recv(socket_, reinterpret_cast<char *>(buffer), static_cast<int>(capacity), 0);
    return n > 0 ? static_cast<uint32_t>(n) : 0;
  }

  void wake() override {
    const sockaddr_in self = loopback(port_);
    (void)sendto(socket_, "", 0, 0, reinterpret_cast<const sockaddr *>(&self), sizeof self);
  }

private:
  void refreshPeers() {
    const auto now = std::chrono::steady_clock::now();
    if (scannedOnce_ && now - lastScan_ < RESCAN_INTERVAL) {
      return;
    }
    scannedOnce_ = true;
    lastScan_ = now;
    std::set<uint16_t> found;
    WIN32_FIND_DATAA entry;
    HANDLE search = FindFirstFileA((dir_ + "\\*" + REGISTRATION_SUFFIX).c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) {
      peers_.clear();
      return;
    }
    do {
      const std::string name = entry.cFileName;
      const uint16_t port = portOf(name);
      if (name == ownName_ || port == 0) {
        continue;
      }
      // A live member holds its file open without delete sharing: only leftovers go.
      if (DeleteFileA((dir_ + "\\" + name).c_str())) {
        continue;
      }
      found.insert(port);
    } while (FindNextFileA(search, &entry));
    FindClose(search);
    peers_ = std::move(found);
  }

  const std::string dir_;
  const std::string ownName_;
  const SOCKET socket_;
  const uint16_t port_;
  const HANDLE registration_;
  std::set<uint16_t> peers_;
  bool scannedOnce_ = false;
  std::chrono::steady_clock::time_point lastScan_{};
};

} // namespace

std::unique_ptr<BusEndpoint> joinProcessBus(const std::string &name) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    return nullptr;
  }
  const std::string dir = rendezvousDirectory(name);
  SOCKET sock = dir.empty() ? INVALID_SOCKET : socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (sock == INVALID_SOCKET) {
    WSACleanup();
    return nullptr;
  }
  sockaddr_in address = loopback(0);
  int addressLength = sizeof address;
  if (bind(sock, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
      getsockname(sock, reinterpret_cast<sockaddr *>(&address), &addressLength) != 0) {
    closesocket(sock);
    WSACleanup();
    return nullptr;
  }
  const int bufferBytes = RECEIVE_BUFFER_BYTES;
  (void)setsockopt(sock, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&bufferBytes),
                   sizeof bufferBytes);
  // A datagram to a port nobody holds any more must not make the next receive fail.
  BOOL reportResets = FALSE;
  DWORD returned = 0;
  (void)WSAIoctl(sock, SIO_UDP_CONNRESET, &reportResets, sizeof reportResets, nullptr, 0, &returned,
                 nullptr, nullptr);
  const uint16_t port = ntohs(address.sin_port);
  const std::string ownName = std::to_string(GetCurrentProcessId()) + "-" +
                              std::to_string(nextInstance.fetch_add(1)) + "-" +
                              std::to_string(port) + REGISTRATION_SUFFIX;
  HANDLE registration =
      CreateFileA((dir + "\\" + ownName).c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                  CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (registration == INVALID_HANDLE_VALUE) {
    closesocket(sock);
    WSACleanup();
    return nullptr;
  }
  return std::make_unique<UdpLoopbackEndpoint>(dir, ownName, sock, port, registration);
}

} // namespace canalusb::sim
