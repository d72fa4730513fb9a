/*
 * Finds a network interface by name, or creates it as vcan, and brings it up through blocking
 * rtnetlink exchanges. acquire looks the name up, has createVcan make the interface when the
 * lookup gives 0, and calls bringUp unless isUp finds it up already. Requests are built in a
 * LinkRequest and go through transact, whose errno acquire turns into text with failureHint.
 * index_ and created_ hold the outcome: release deletes the interface only if created_ is set, so
 * one that existed before stays.
 */
#include "bridge/vcan_link.h"

// Before the kernel headers, which then leave its definitions alone.
#include <net/if.h>

#include <cerrno>
#include <cstring>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace canaltool {
namespace {

// One RTM_NEWLINK or RTM_DELLINK request with its attributes, built in place.
class LinkRequest {
public:
  LinkRequest(uint16_t type, uint16_t flags) {
    header_.nlmsg_type = type;
    // NLM_F_ACK makes the kernel answer a successful request too; without it transact would block
    // in recv after a success.
    header_.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
    header_.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    info().ifi_family = AF_UNSPEC;
  }
  ifinfomsg &info() { return *reinterpret_cast<ifinfomsg *>(NLMSG_DATA(&header_)); }

  // Appends an attribute; returns its offset so that a nested one can be closed.
  size_t add(uint16_t type, const void *data, size_t length) {
    const size_t offset = NLMSG_ALIGN(header_.nlmsg_len);
    auto *attribute = reinterpret_cast<rtattr *>(buffer() + offset);
    attribute->rta_type = type;
    attribute->rta_len = static_cast<uint16_t>(RTA_LENGTH(length));
    if (length != 0) {
      std::memcpy(RTA_DATA(attribute), data, length);
    }
    // The message grows by the padded size, while rta_len keeps the unpadded one. For "vcan0" the
    // request is 32 bytes long before the call; the attribute takes 4 + 6 = 10 bytes, so rta_len
    // is 10 and the message length becomes 44, where the next attribute starts.
    header_.nlmsg_len = static_cast<uint32_t>(offset + RTA_ALIGN(attribute->rta_len));
    return offset;
  }
  void closeNest(size_t offset) {
    auto *attribute = reinterpret_cast<rtattr *>(buffer() + offset);
    // Stretches the outer attribute over what was added since. In createVcan with "vcan0" the nest
    // opens at 44 and the kind ends at 60, so its length becomes 16: its own 4-byte header and the
    // padded 12 bytes of the kind.
    attribute->rta_len = static_cast<uint16_t>(header_.nlmsg_len - offset);
  }
  const nlmsghdr &message() const { return header_; }

private:
  char *buffer() { return reinterpret_cast<char *>(&header_); }

  // The header first, then room for the interface record and a few short attributes.
  union {
    nlmsghdr header_{};
    char storage_[512];
  };
};

// Sends the request and waits for the kernel's acknowledgement: 0, or the errno it answered.
int transact(const LinkRequest &request) {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) {
    return errno;
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  int result = 0;
  if (sendto(fd, &request.message(), request.message().nlmsg_len, 0,
             reinterpret_cast<const sockaddr *>(&kernel), sizeof kernel) < 0) {
    result = errno;
  } else {
    alignas(nlmsghdr) char reply[1024];
    const ssize_t length = recv(fd, reply, sizeof reply, 0);
    const auto *header = reinterpret_cast<const nlmsghdr *>(reply);
    if (length < 0) {
      result = errno;
    } else if (!NLMSG_OK(header, static_cast<size_t>(length)) ||
               header->nlmsg_type != NLMSG_ERROR) {
      result = EPROTO;
    } else {
      // An acknowledgement is an error message with code 0, and a refusal carries a negative
      // errno: -EEXIST comes back from here as EEXIST.
      result = -static_cast<const nlmsgerr *>(NLMSG_DATA(header))->error;
    }
  }
  close(fd);
  return result;
}

int createVcan(const std::string &name) {
  LinkRequest request(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
  request.add(IFLA_IFNAME, name.c_str(), name.size() + 1);
  const size_t linkInfo = request.add(IFLA_LINKINFO, nullptr, 0);
  static constexpr char KIND[] = "vcan";
  request.add(IFLA_INFO_KIND, KIND, sizeof KIND);
  request.closeNest(linkInfo);
  return transact(request);
}

int bringUp(unsigned index) {
  LinkRequest request(RTM_NEWLINK, 0);
  request.info().ifi_index = static_cast<int>(index);
  request.info().ifi_flags = IFF_UP;
  // The mask of flags to change: with IFF_UP alone in it, the interface's other flags stay as they
  // are.
  request.info().ifi_change = IFF_UP;
  return transact(request);
}

int deleteLink(unsigned index) {
  LinkRequest request(RTM_DELLINK, 0);
  request.info().ifi_index = static_cast<int>(index);
  return transact(request);
}

// Whether the interface is up already: then bringing it up, which needs rights, is skipped.
bool isUp(const std::string &name) {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) {
    return false;
  }
  ifreq request{};
  // Fits with its terminating zero because acquire has already refused names of IFNAMSIZ
  // characters or more.
  std::memcpy(request.ifr_name, name.c_str(), name.size() + 1);
  const bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_UP) != 0;
  close(fd);
  return up;
}

std::string failureHint(int code, const std::string &name) {
  if (code == EOPNOTSUPP) {
    return " (this kernel has no vcan: modprobe vcan)";
  }
  if (code != EPERM) {
    return "";
  }
  return " (needs CAP_NET_ADMIN: run as root, or create it first: ip link add dev " + name +
         " type vcan && ip link set " + name + " up)";
}

} // namespace

bool VcanLink::acquire(const std::string &name, std::string &error) {
  // Lets go of an interface from an earlier acquire first; otherwise its index would be
  // overwritten and a created one never deleted.
  release();
  if (name.empty() || name.size() >= IFNAMSIZ) {
    error = "'" + name + "' is not an interface name (1 to " + std::to_string(IFNAMSIZ - 1) +
            " characters)";
    return false;
  }
  index_ = if_nametoindex(name.c_str());
  if (index_ == 0) {
    const int code = createVcan(name);
    // EEXIST: another program created it meanwhile.
    index_ = code == EEXIST ? if_nametoindex(name.c_str()) : 0;
    if (code != 0 && index_ == 0) {
      error = "interface " + name +
              " does not exist and creating it as vcan failed: " + std::strerror(code) +
              failureHint(code, name);
      return false;
    }
    // After EEXIST the interface belongs to another program, so created_ stays false and release
    // leaves it in place.
    created_ = code == 0;
    if (created_) {
      index_ = if_nametoindex(name.c_str());
    }
    if (index_ == 0) {
      error = "interface " + name + " vanished right after it was created";
      created_ = false;
      return false;
    }
  }
  const int code = isUp(name) ? 0 : bringUp(index_);
  if (code != 0) {
    error =
        "cannot bring interface " + name + " up: " + std::strerror(code) + failureHint(code, name);
    // Removes the interface again if it was created a moment ago, so a failed acquire leaves none
    // behind.
    release();
    return false;
  }
  return true;
}

void VcanLink::release() {
  if (created_) {
    (void)deleteLink(index_);
  }
  created_ = false;
  index_ = 0;
}

} // namespace canaltool
