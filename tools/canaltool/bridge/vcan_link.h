// The SocketCAN interface a bridge uses: found by name, or created as a virtual CAN (vcan)
// interface through rtnetlink when it does not exist (this needs CAP_NET_ADMIN). The
// interface is brought up; one the bridge created is deleted again when it is released.
#pragma once

#include <string>

namespace canaltool {

class VcanLink {
public:
  VcanLink() = default;
  VcanLink(const VcanLink &) = delete;
  VcanLink &operator=(const VcanLink &) = delete;
  ~VcanLink() { release(); }

  // Finds or creates the interface and brings it up; false with a one-line reason in error.
  bool acquire(const std::string &name, std::string &error);
  // Deletes the interface if acquire created it.
  void release();

  unsigned index() const { return index_; }
  bool created() const { return created_; }

private:
  unsigned index_ = 0;
  bool created_ = false;
};

} // namespace canaltool
