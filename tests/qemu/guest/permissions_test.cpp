// Opening as a user without access to the adapter's device node: CanalOpen answers 0 and the
// diagnostic log says why (Win32 error 5); once the node's group grants access, as the udev
// rule in docs/linux.md does, the same user opens it. Runs as root in the guest; the user is a
// child that drops to nobody and then runs this program again (the driver opens nothing in a
// child made by fork alone, which shares its parent's adapters).
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "canalusb/canal.h"
#include "canalusb/canalusb_log.h"
#include "guest_adapters.h"

namespace canalusb::qemu {
namespace {

constexpr uid_t NOBODY = 65534;
constexpr gid_t NOGROUP = 65534;
constexpr gid_t PLUGDEV = 46;

std::string readLine(const std::string &path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

// The usbfs node of the adapter with the serial, whichever bus and port it is on (from
// sysfs); empty when it is not there.
std::string deviceNode(const std::string &serial) {
  std::error_code error;
  for (const auto &entry : std::filesystem::directory_iterator("/sys/bus/usb/devices", error)) {
    const std::string device = entry.path().string();
    if (readLine(device + "/serial") == serial) {
      char node[64];
      std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d",
                    std::stoi(readLine(device + "/busnum")),
                    std::stoi(readLine(device + "/devnum")));
      return node;
    }
  }
  return "";
}

enum ChildAnswer {
  OPENED = 10,
  REFUSED_AND_LOGGED = 11,
  REFUSED_SILENTLY = 12,
  NO_USER = 13,
  NOT_RUN = 14
};

// Set for the run of this program that opens the adapter as the user.
constexpr const char *OPENING_AS_USER = "CANALUSB_PERMISSIONS_OPEN";

void collect(int, const char *line, void *context) {
  static_cast<std::string *>(context)->append(line).append("\n");
}

// The run as the user: opens the adapter and ends with its answer, before any test runs.
[[maybe_unused]] const bool openingAsUser = [] {
  if (std::getenv(OPENING_AS_USER) == nullptr) {
    return false;
  }
  std::string log;
  canalusbSetLogHandler(collect, &log, CANALUSB_LOG_ERROR);
  const canalHandle handle = CanalOpen(OPEN_FIRST_ADAPTER, 0);
  if (handle != 0) {
    ::_exit(CanalClose(handle) == CANAL_ERROR_SUCCESS ? OPENED : 1);
  }
  std::fputs(log.c_str(), stderr);
  ::_exit(log.find("Win32 error 5") != std::string::npos ? REFUSED_AND_LOGGED : REFUSED_SILENTLY);
}();

// Opens the adapter as nobody (in plugdev too) in a process of its own; its answer.
int openAsUser() {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    const gid_t groups[] = {PLUGDEV};
    if (::setgroups(1, groups) != 0 || ::setgid(NOGROUP) != 0 || ::setuid(NOBODY) != 0 ||
        ::setenv(OPENING_AS_USER, "1", 1) != 0) {
      ::_exit(NO_USER);
    }
    ::execl("/proc/self/exe", "/proc/self/exe", static_cast<char *>(nullptr));
    ::_exit(NOT_RUN);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

TEST(Permissions, UserWithoutAccessIsToldWhyAndOpensOnceTheGroupGrantsIt) {
  const std::string node = deviceNode(FIRST_SERIAL);
  ASSERT_FALSE(node.empty()) << "no device with serial " << FIRST_SERIAL;
  struct stat original {};
  ASSERT_EQ(::stat(node.c_str(), &original), 0);
  ASSERT_EQ(::chown(node.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(node.c_str(), 0644), 0);
  EXPECT_EQ(openAsUser(), REFUSED_AND_LOGGED) << node << " root:root 0644";

  ASSERT_EQ(::chown(node.c_str(), 0, PLUGDEV), 0); // MODE="0660", GROUP="plugdev"
  ASSERT_EQ(::chmod(node.c_str(), 0660), 0);
  EXPECT_EQ(openAsUser(), OPENED) << node << " root:plugdev 0660";

  EXPECT_EQ(::chown(node.c_str(), original.st_uid, original.st_gid), 0);
  EXPECT_EQ(::chmod(node.c_str(), original.st_mode & 07777), 0);
}

} // namespace
} // namespace canalusb::qemu
