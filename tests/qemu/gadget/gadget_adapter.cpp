/*
 * Connects the adapter model to the FunctionFS files: ep0 events power the model up or down and
 * carry its control requests, bulk OUT packets become frames for the bus, and packets queued in
 * the model go out on bulk IN. The three serving threads and the control calls share the model and
 * its flags under mutex_, which is released around bulk transfers and calls to the bus. Condition
 * variables wake the bulk IN thread, park the bulk OUT thread and report transmit counts. start
 * must succeed before setBulkOut can stop reading, because that signals the running thread.
 */
#include "gadget_adapter.h"

#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "common/numbered_frames.h"
#include "ffs_descriptors.h"

namespace canalusb::qemu {
namespace {

// Between a failed endpoint transfer (the host not connected) and the next try.
constexpr auto RETRY_PAUSE = std::chrono::milliseconds(10);
constexpr uint32_t BULK_BUFFER_BYTES = 512;
// Caps a control data stage, whose 16-bit length could ask for up to 65535 bytes.
constexpr uint32_t CONTROL_BUFFER_BYTES = 4096;
// Sent to the bulk OUT thread to interrupt a pending read: FunctionFS then takes its request
// back from the controller, so the host's next packet waits.
constexpr int INTERRUPT_SIGNAL = SIGUSR1;
constexpr auto INTERRUPT_RETRY = std::chrono::milliseconds(10);

// Does nothing, but must be installed: the default action of SIGUSR1 would end the process instead
// of interrupting the read.
void ignoreInterrupt(int) {}

// Without SA_RESTART, so that a blocking read returns EINTR.
void installInterruptHandler() {
  struct sigaction action {};
  action.sa_handler = ignoreInterrupt;
  sigemptyset(&action.sa_mask);
  ::sigaction(INTERRUPT_SIGNAL, &action, nullptr);
}

// One write for the whole block; a short write counts as a failure and is not continued.
bool writeAll(int fd, const std::vector<uint8_t> &bytes) {
  return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

int openFile(const std::string &dir, const char *name) {
  const std::string path = dir + "/" + name;
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "canalusb_gadget: %s: %s\n", path.c_str(), std::strerror(errno));
  }
  return fd;
}

// FunctionFS stalls ep0 when the function moves data against the data stage's direction.
void stall(int ep0, const usb_ctrlrequest &request) {
  if ((request.bRequestType & USB_DIR_IN) != 0) {
    (void)!::read(ep0, nullptr, 0);
  } else {
    (void)!::write(ep0, nullptr, 0);
  }
}

// The UDC file of a configfs gadget names the controller it is bound to; empty when unbound.
std::string readUdc(const std::string &gadgetDir) {
  std::string name;
  if (FILE *file = std::fopen((gadgetDir + "/UDC").c_str(), "r")) {
    char buffer[128] = {};
    if (std::fgets(buffer, sizeof buffer, file) != nullptr) {
      name = buffer;
    }
    std::fclose(file);
  }
  // The name is written back on replug, so the line end read with it has to go.
  while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) {
    name.pop_back();
  }
  return name;
}

bool writeUdc(const std::string &gadgetDir, const std::string &name) {
  const int fd = ::open((gadgetDir + "/UDC").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  // An empty name gives a lone newline, which unbinds the gadget.
  const std::string line = name + "\n";
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return written;
}

void complain(const char *what) {
  // Both errors belong to normal running: the endpoint is shut down while the host is away, and a
  // read is interrupted to park its thread. Call this before anything else can change errno.
  if (errno != ESHUTDOWN && errno != EINTR) {
    std::fprintf(stderr, "canalusb_gadget: %s: %s\n", what, std::strerror(errno));
  }
}

} // namespace

// serialText_ is copied from config before model_ takes it by move; this holds because members are
// initialised in declaration order and serialText_ is declared first.
GadgetAdapter::GadgetAdapter(sim::AdapterConfig config, std::string functionDir,
                             std::string gadgetDir, const AdapterBus &bus)
    : serialText_(config.serialText), functionDir_(std::move(functionDir)),
      gadgetDir_(std::move(gadgetDir)), bus_(bus), model_(std::move(config)) {
  model_.unplug(); // until the host configures the device
}

bool GadgetAdapter::start() {
  endpointZero_ = openFile(functionDir_, "ep0");
  if (endpointZero_ < 0) {
    return false;
  }
  // Descriptors go before strings, and the endpoint files opened below exist only once FunctionFS
  // has accepted both.
  if (!writeAll(endpointZero_, functionfsDescriptors()) ||
      !writeAll(endpointZero_, functionfsStrings())) {
    std::fprintf(stderr, "canalusb_gadget: %s: descriptors refused: %s\n", functionDir_.c_str(),
                 std::strerror(errno));
    return false;
  }
  bulkOut_ = openFile(functionDir_, OUT_ENDPOINT_FILE);
  bulkIn_ = openFile(functionDir_, IN_ENDPOINT_FILE);
  if (bulkOut_ < 0 || bulkIn_ < 0) {
    return false;
  }
  // Before the threads start, so that no interrupt signal can meet the default action.
  installInterruptHandler();
  endpointZeroThread_ = std::thread([this] { serveEndpointZero(); });
  bulkOutThread_ = std::thread([this] { serveBulkOut(); });
  bulkInThread_ = std::thread([this] { serveBulkIn(); });
  return true;
}

void GadgetAdapter::serveEndpointZero() {
  for (;;) {
    usb_functionfs_event events[4];
    const ssize_t got = ::read(endpointZero_, events, sizeof events);
    if (got < 0) {
      // EIDRM: the host gave up on a request before it was answered; FunctionFS dropped it.
      if (errno == EINTR || errno == EIDRM) {
        continue;
      }
      complain("ep0 events");
      return;
    }
    // One read can return several whole events: 24 bytes are two events of 12 bytes.
    for (size_t k = 0; k < static_cast<size_t>(got) / sizeof events[0]; ++k) {
      switch (events[k].type) {
      case FUNCTIONFS_SETUP:
        answerSetup(events[k].u.setup);
        break;
      case FUNCTIONFS_ENABLE: {
        std::fprintf(stderr, "canalusb_gadget: %s: configured by the host\n", serialText_.c_str());
        std::lock_guard<std::mutex> lock(mutex_);
        // Only the model starts afresh. Stalled requests, paused pipes and answering_ are kept
        // across a reconnect until the control channel changes them.
        model_.powerUp();
        break;
      }
      case FUNCTIONFS_DISABLE:
      case FUNCTIONFS_UNBIND: {
        std::fprintf(stderr, "canalusb_gadget: %s: %s\n", serialText_.c_str(),
                     events[k].type == FUNCTIONFS_DISABLE ? "disabled" : "unbound");
        std::lock_guard<std::mutex> lock(mutex_);
        model_.unplug();
        break;
      }
      default:
        break;
      }
    }
  }
}

void GadgetAdapter::answerSetup(const usb_ctrlrequest &request) {
  sim::ControlSetup setup;
  setup.requestType = request.bRequestType;
  setup.request = request.bRequest;
  setup.value = le16toh(request.wValue);
  setup.index = le16toh(request.wIndex);
  setup.length = le16toh(request.wLength);
  // Only class requests can be stalled on demand. The request byte indexes 256 entries, so every
  // code has one.
  if ((setup.requestType & USB_TYPE_MASK) == USB_TYPE_CLASS) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stalledRequests_[setup.request]) {
      stall(endpointZero_, request);
      return;
    }
  }
  uint8_t data[CONTROL_BUFFER_BYTES] = {};
  // A length of 8 gives a stage of 8; a length of 65535 is cut to 4096.
  const uint32_t stage = setup.length < sizeof data ? setup.length : sizeof data;
  if ((setup.requestType & USB_DIR_IN) != 0) {
    sim::ControlOutcome outcome{};
    {
      // Locked for the model call only, so a host slow to take the reply does not hold up the bulk
      // threads.
      std::lock_guard<std::mutex> lock(mutex_);
      outcome = model_.handleControl(setup, data, stage);
    }
    if (outcome.stalled) {
      stall(endpointZero_, request);
    } else if (::write(endpointZero_, data, outcome.transferred) < 0) {
      complain("ep0 reply");
    }
    return;
  }
  // An OUT request is refused before its data stage, as a device does; once the data has
  // moved the status stage follows by itself.
  bool refused = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    refused = model_.stalls(setup);
    if (refused) {
      (void)model_.handleControl(setup, nullptr, 0); // sets the read-back as a stall does
    }
  }
  if (refused) {
    stall(endpointZero_, request);
    return;
  }
  // Without a data stage, this zero-length read is what acknowledges the request.
  const ssize_t got = ::read(endpointZero_, stage != 0 ? data : nullptr, stage);
  if (got < 0) {
    complain("ep0 data");
    return;
  }
  // The lock was free during the read, so it is taken again. The model gets the byte count that
  // arrived, which can be less than stage.
  std::lock_guard<std::mutex> lock(mutex_);
  (void)model_.handleControl(setup, data, static_cast<uint32_t>(got));
}

void GadgetAdapter::serveBulkOut() {
  uint8_t packet[BULK_BUFFER_BYTES];
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      waitUntilBulkOutServed(lock);
    }
    // Blocks without the mutex. An interrupted read goes through the error branch back to the top
    // of the loop, where the thread parks if OUT was stopped.
    const ssize_t got = ::read(bulkOut_, packet, sizeof packet);
    if (got < 0) {
      complain("bulk OUT");
      std::this_thread::sleep_for(RETRY_PAUSE);
      continue;
    }
    sim::BusFrame frames[sim::MAX_FRAMES_PER_PACKET];
    uint32_t count = 0;
    uint32_t bitKey = 0;
    bool answered = false;
    bool reached = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      count = model_.takeOutPacket(packet, static_cast<uint32_t>(got), frames);
      bitKey = model_.busBitKey();
      answered = answering_ && count != 0;
      for (uint32_t k = 0; answered && k < count; ++k) {
        (void)model_.deliverFrame(frames[k]);
      }
      // With 100 awaited, a packet that takes the count from 98 to 101 wakes the waiters, although
      // 100 itself was never seen.
      reached = count != 0 && model_.statistics().transmitFrames >= nearestAwaited_;
      if (reached) {
        nearestAwaited_ = UINT32_MAX; // the waiters still short of theirs set it again
      }
    }
    if (answered) {
      inReady_.notify_one();
    }
    if (reached) {
      transmitReached_.notify_all();
    }
    // The key was read under the same lock as the frames, so it belongs to them. The lock is
    // released by now because carry locks the other adapters: two adapters sending to each other
    // while holding their own mutex would deadlock.
    if (count != 0 && bitKey != 0) {
      bus_.carry(*this, bitKey, frames, count);
    }
  }
}

void GadgetAdapter::serveBulkIn() {
  for (;;) {
    uint8_t packet[sim::MAX_PACKET_BYTES];
    uint32_t length = 0;
    {
      // Sleeps until IN is served and the model has a packet, then takes it out under the lock.
      // The write that follows runs unlocked, so frames can still be queued while the host is not
      // reading.
      std::unique_lock<std::mutex> lock(mutex_);
      inReady_.wait(lock, [this] { return servingIn_ && model_.hasInPacket(); });
      (void)model_.nextInPacket(packet, &length);
    }
    // A packet the host never takes (it went away) is lost, as it would be on the wire.
    if (::write(bulkIn_, packet, length) < 0) {
      complain("bulk IN");
      std::this_thread::sleep_for(RETRY_PAUSE);
    }
  }
}

// Called with the lock held. The wait releases it, which lets setBulkOut see outParked_ and
// return.
void GadgetAdapter::waitUntilBulkOutServed(std::unique_lock<std::mutex> &lock) {
  if (servingOut_) {
    return;
  }
  outParked_ = true;
  outChanged_.notify_all();
  outChanged_.wait(lock, [this] { return servingOut_; });
  outParked_ = false;
}

void GadgetAdapter::deliverFromBus(uint32_t bitKey, const sim::BusFrame *frames, uint32_t count) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Compared under the receiver's own lock, as its bit rate may differ from the sender's or have
    // changed since. The batch is then delivered whole or not at all.
    if (model_.busBitKey() != bitKey) {
      return;
    }
    for (uint32_t k = 0; k < count; ++k) {
      (void)model_.deliverFrame(frames[k]);
    }
  }
  inReady_.notify_one();
}

sim::InjectResult GadgetAdapter::inject(const uint8_t *bytes, uint32_t length) {
  sim::InjectResult result;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    result = model_.injectPacket(bytes, length);
  }
  inReady_.notify_one();
  return result;
}

void GadgetAdapter::forceResult(uint8_t request, uint8_t code) {
  std::lock_guard<std::mutex> lock(mutex_);
  model_.forceResult(request, code);
}

void GadgetAdapter::stallRequest(uint8_t request, bool stalled) {
  std::lock_guard<std::mutex> lock(mutex_);
  stalledRequests_[request] = stalled;
}

// Pausing does not recall a packet the thread has already taken from the model; it holds back the
// next one.
void GadgetAdapter::setBulkIn(bool serving) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    servingIn_ = serving;
  }
  inReady_.notify_one();
}

void GadgetAdapter::setBulkOut(bool serving) {
  std::unique_lock<std::mutex> lock(mutex_);
  servingOut_ = serving;
  outChanged_.notify_all();
  // The signal can come just before the thread enters its read: it is sent until the thread
  // has parked.
  while (!servingOut_ && !outParked_) {
    ::pthread_kill(bulkOutThread_.native_handle(), INTERRUPT_SIGNAL);
    outChanged_.wait_for(lock, INTERRUPT_RETRY);
  }
}

bool GadgetAdapter::feed(uint32_t count) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The frames are queued under one lock, so none from the bus can come between them.
    if (!feedNumberedFrames(model_, count)) {
      return false;
    }
  }
  inReady_.notify_one();
  return true;
}

void GadgetAdapter::setAnswering(bool answering) {
  std::lock_guard<std::mutex> lock(mutex_);
  answering_ = answering;
}

uint32_t GadgetAdapter::transmittedFrames() {
  std::lock_guard<std::mutex> lock(mutex_);
  return model_.statistics().transmitFrames;
}

// A target already reached returns true at once, whatever the limit. The deadline is fixed on
// entry, so early wake-ups do not extend the wait.
bool GadgetAdapter::awaitTransmitted(uint32_t target, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (model_.statistics().transmitFrames < target) {
    // With waiters for 50 and 200, the value is 50. Reaching it resets the value and wakes both,
    // and the second then registers 200 here.
    nearestAwaited_ = std::min(nearestAwaited_, target);
    if (transmitReached_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // The count may have arrived together with the time-out, so it decides the answer.
      return model_.statistics().transmitFrames >= target;
    }
  }
  return true;
}

// Returns null on success, otherwise the reason. The controller's name is read first because
// unbinding empties the file.
const char *GadgetAdapter::unplug() {
  const std::string udc = readUdc(gadgetDir_);
  if (udc.empty() || !writeUdc(gadgetDir_, "")) {
    return "not plugged in";
  }
  unboundUdc_ = udc;
  return nullptr;
}

const char *GadgetAdapter::replug() {
  if (unboundUdc_.empty() || !writeUdc(gadgetDir_, unboundUdc_)) {
    return "not unplugged";
  }
  // Forgotten only after a successful bind, so a failed replug can be tried again.
  unboundUdc_.clear();
  return nullptr;
}

} // namespace canalusb::qemu
