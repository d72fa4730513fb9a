#include "backends/sim/interface_table.h"

namespace canalusb::sim {
namespace {

constexpr uintptr_t SLOT_BITS = 16;
constexpr uintptr_t SLOT_MASK = (uintptr_t{1} << SLOT_BITS) - 1;

} // namespace

InterfaceTable::Slot *InterfaceTable::slotOf(uintptr_t token) {
  const uintptr_t index = (token & SLOT_MASK) - 1; // slot numbers in handles start at 1
  return index < MAX_INTERFACES ? &slots_[index] : nullptr;
}

// The in-flight count is raised before the token is checked: whoever frees the slot and
// then sees no transfer in flight knows that every later lookup finds the token cleared.
InterfaceTable::Use::Use(InterfaceTable &table, void *handle) {
  const auto token = reinterpret_cast<uintptr_t>(handle);
  slot_ = table.slotOf(token);
  if (slot_ == nullptr) {
    return;
  }
  slot_->inFlight.fetch_add(1);
  if (slot_->token.load() != token) {
    return;
  }
  SimAdapter *adapter = slot_->adapter.load();
  if (slot_->token.load() == token) { // not freed and reused while the adapter was read
    adapter_ = adapter;
    token_ = token;
  }
}

InterfaceTable::Use::~Use() {
  if (slot_ != nullptr) {
    slot_->inFlight.fetch_sub(1);
  }
}

void *InterfaceTable::open(SimAdapter *adapter, uint32_t generation) {
  for (uint32_t tried = 0; tried < MAX_INTERFACES; ++tried) {
    const uint32_t index = nextSlot_;
    nextSlot_ = (nextSlot_ + 1) % MAX_INTERFACES;
    Slot &slot = slots_[index];
    if (slot.token.load() != 0) {
      continue;
    }
    ++generation_;
    const uintptr_t token = (generation_ << SLOT_BITS) | (index + 1);
    slot.adapter.store(adapter);
    slot.generation.store(generation);
    slot.readTimeoutMs.store(DEFAULT_PIPE_TIMEOUT_MS);
    slot.writeTimeoutMs.store(DEFAULT_PIPE_TIMEOUT_MS);
    slot.token.store(token);
    return reinterpret_cast<void *>(token);
  }
  return nullptr;
}

SimAdapter *InterfaceTable::close(void *handle) {
  const auto token = reinterpret_cast<uintptr_t>(handle);
  Slot *slot = token == 0 ? nullptr : slotOf(token);
  if (slot == nullptr || slot->token.load() != token) {
    return nullptr;
  }
  slot->token.store(0);
  return slot->adapter.load();
}

bool InterfaceTable::anyInFlight() const {
  for (const Slot &slot : slots_) {
    if (slot.inFlight.load() != 0) {
      return true;
    }
  }
  return false;
}

} // namespace canalusb::sim
