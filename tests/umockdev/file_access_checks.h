// Makes file permissions apply to the calling thread even when it runs as root, by dropping
// the capabilities that override them from its effective set for the scope's duration.
// (A denied device node is what a user without a udev rule meets.)
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace canalusb::umockdev_test {

class ScopedFileAccessChecks {
public:
  ScopedFileAccessChecks() {
    if (syscall(SYS_capget, &header_, saved_) != 0) {
      return;
    }
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &=
        ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
    active_ = syscall(SYS_capset, &header_, reduced) == 0;
  }
  ScopedFileAccessChecks(const ScopedFileAccessChecks &) = delete;
  ScopedFileAccessChecks &operator=(const ScopedFileAccessChecks &) = delete;
  ~ScopedFileAccessChecks() {
    if (active_) {
      (void)syscall(SYS_capset, &header_, saved_);
    }
  }

private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
  bool active_ = false;
};

} // namespace canalusb::umockdev_test
