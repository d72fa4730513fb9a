// The interface handles of the simulated platform. A handle is a number, never a pointer:
// its low 16 bits name a slot and the rest a generation, so a stale or made-up handle is
// recognised and refused without touching freed memory. Looking a handle up takes no lock,
// which keeps the bulk transfers of different adapters independent of each other.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace canalusb::sim {

class SimAdapter;

inline constexpr uint32_t MAX_INTERFACES = 256;
inline constexpr uint32_t DEFAULT_PIPE_TIMEOUT_MS = 500;

class InterfaceTable {
public:
  struct Slot {
    std::atomic<uintptr_t> token{0}; // the handle while open, 0 when free
    std::atomic<SimAdapter *> adapter{nullptr};
    std::atomic<uint32_t> inFlight{0}; // transfers currently using the slot
    std::atomic<uint32_t> readTimeoutMs{DEFAULT_PIPE_TIMEOUT_MS};
    std::atomic<uint32_t> writeTimeoutMs{DEFAULT_PIPE_TIMEOUT_MS};
    std::atomic<uint32_t> generation{0}; // the adapter's plug generation at open
  };

  // Holds a slot for the duration of one transfer. adapter() is null when the handle names
  // no open interface.
  class Use {
  public:
    Use(InterfaceTable &table, void *handle);
    ~Use();
    Use(const Use &) = delete;
    Use &operator=(const Use &) = delete;
    SimAdapter *adapter() const { return adapter_; }
    Slot &slot() const { return *slot_; }
    uintptr_t token() const { return token_; }

  private:
    Slot *slot_ = nullptr;
    SimAdapter *adapter_ = nullptr;
    uintptr_t token_ = 0;
  };

  // open and close are serialised by the caller (the platform's mutex).
  // A new handle on adapter in its plug generation, or null when every slot is taken.
  void *open(SimAdapter *adapter, uint32_t generation);
  // Frees the handle; returns its adapter, or null for a handle that names none.
  SimAdapter *close(void *handle);
  // True while some transfer is still inside a slot (even one on a stale handle).
  bool anyInFlight() const;

private:
  Slot *slotOf(uintptr_t token);

  std::array<Slot, MAX_INTERFACES> slots_;
  uintptr_t generation_ = 0;
  uint32_t nextSlot_ = 0;
};

} // namespace canalusb::sim
