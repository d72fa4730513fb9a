// An adapter as the tests' control commands reach it (control_commands.h), whichever firmware
// presents it to the guest: the FunctionFS gadget in the guest or canalusb_redir on the host.
// Every firmware unplugs, replugs, injects, refuses and counts frames; the other controls only
// some have.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "backends/sim/adapter_model.h"

namespace canalusb::qemu {

// Frames by count, which the benchmarks use: every firmware has them.
class FrameControls {
public:
  virtual ~FrameControls() = default;
  // count numbered frames from the bus, queued in the IN FIFO at once; false (nothing
  // queued) when they do not fit.
  virtual bool feed(uint32_t count) = 0;
  // Frames the adapter has transmitted since power-up.
  virtual uint32_t transmittedFrames() = 0;
  // Waits until that count reaches target; false when limit passed first. A firmware that
  // serves everything on one thread answers at once, and its loop asks again (see
  // canalusb_redir).
  virtual bool awaitTransmitted(uint32_t target, std::chrono::milliseconds limit) = 0;
};

// The FunctionFS firmware's own controls: its endpoints failing, and its answering.
class PipeControls : public FrameControls {
public:
  // The request (any code, the read-back too) is stalled before the model sees it, until
  // released: a transfer failure, not a refusal.
  virtual void stallRequest(uint8_t request, bool stalled) = 0;
  // Stopped, the firmware writes nothing to bulk IN (frames wait in the IN FIFO) or reads
  // nothing from bulk OUT (the host's transfers wait); served again when resumed.
  virtual void setBulkIn(bool serving) = 0;
  virtual void setBulkOut(bool serving) = 0;
  // Answering, every frame transmitted is delivered back from the bus at once.
  virtual void setAnswering(bool answering) = 0;
};

class ControlledAdapter {
public:
  virtual ~ControlledAdapter() = default;
  virtual const std::string &serialText() const = 0;
  // The device leaves the host, or comes back and enumerates anew, powered up: nullptr when
  // done, else why not.
  virtual const char *unplug() = 0;
  virtual const char *replug() = 0;
  // Raw bytes leave as one bulk IN packet.
  virtual sim::InjectResult inject(const uint8_t *bytes, uint32_t length) = 0;
  // The request is refused with code (0 answers it again).
  virtual void forceResult(uint8_t request, uint8_t code) = 0;

  // What only some firmware can do: nullptr / nullopt where this one cannot.
  virtual PipeControls *pipeControls() { return nullptr; }
  virtual FrameControls *frameControls() { return pipeControls(); }
  // Class requests received since the firmware started.
  virtual std::optional<uint32_t> classRequests() const { return std::nullopt; }
};

} // namespace canalusb::qemu
