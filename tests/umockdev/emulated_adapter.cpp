/*
 * Plays the device side of an emulated USB adapter. The constructor publishes the descriptors and
 * the usbfs handler through the testbed, after which host traffic arrives at control(), bulkOut()
 * and bulkIn(). These share one mutex with the test-facing accessors, keep records, and pass class
 * requests and bulk data to the simulated model; descriptor and vendor requests are answered from
 * the shape instead. Unplugging goes from model to usbfs to testbed, and the destructor finishes
 * by detaching the device number.
 */
#include "emulated_adapter.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace canalusb::umockdev_test {
namespace {

constexpr uint8_t GET_DESCRIPTOR = 0x06;
constexpr uint8_t STANDARD_IN = 0x80;
constexpr uint8_t VENDOR_IN = 0xC0;
constexpr uint8_t TYPE_MASK = 0x60;
constexpr uint8_t TYPE_CLASS = 0x20;
constexpr uint16_t MS_OS_20_DESCRIPTOR_INDEX = 7;

// Keeps the low byte of each unit, so the text must be ASCII to survive unchanged.
std::string narrow(const std::u16string &text) {
  return {text.begin(), text.end()};
}

uint16_t le16(const uint8_t *p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// Cuts the answer to what the host asked for: a request for 8 bytes of the 18-byte device
// descriptor returns 8.
int reply(const Bytes &bytes, uint8_t *data, uint16_t length) {
  const size_t count = std::min<size_t>(bytes.size(), length);
  std::memcpy(data, bytes.data(), count);
  return static_cast<int>(count);
}

sim::AdapterConfig configFor(const AdapterOptions &options) {
  const std::string serial = options.shape.serial ? narrow(*options.shape.serial) : "";
  sim::AdapterConfig config = sim::makeAdapterConfig(serial, options.deviceId);
  config.vendorId = options.shape.vendorId;
  config.productId = options.shape.productId;
  return config;
}

} // namespace

// The model is configured from options_, not from the moved-from parameter, so options_ must stay
// declared before model_.
EmulatedAdapter::EmulatedAdapter(Testbed &testbed, AdapterOptions options)
    : testbed_(testbed), options_(std::move(options)), model_(configFor(options_)), usbfs_(*this),
      deviceNumber_(testbed.nextDeviceNumber()) {
  DeviceRecord record{deviceNumber_, deviceDescriptor(options_.shape), std::nullopt, std::nullopt};
  const Bytes config = configurationDescriptor(options_.shape);
  record.descriptors.insert(record.descriptors.end(), config.begin(), config.end());
  if (options_.shape.serial) {
    record.serial = narrow(*options_.shape.serial);
  }
  if (options_.bosInSysfs) {
    record.bos = bosDescriptor(options_.shape);
  }
  // Bound before the device is added, so it appears with the driver already in place.
  if (options_.kernelDriver) {
    usbfs_.bindKernelDriver();
  }
  sysfsPath_ = testbed_.add(record, usbfs_.handler());
  // An empty path means the device was not added, so there is no node to restrict.
  if (!sysfsPath_.empty() && options_.accessDenied) {
    setAccessDenied(true);
  }
}

void EmulatedAdapter::setAccessDenied(bool denied) {
  const std::string node = testbed_.rootDir() + Testbed::devnode(deviceNumber_);
  ::chmod(node.c_str(), denied ? 0 : 0666);
}

EmulatedAdapter::~EmulatedAdapter() {
  const bool added = plugged() || unplugged_;
  unplug();
  if (added) {
    testbed_.detach(deviceNumber_);
  }
}

void EmulatedAdapter::unplug() {
  if (sysfsPath_.empty()) {
    return;
  }
  // withModel() releases the mutex before disconnect() runs; holding it across would block a
  // callback that needs it.
  withModel([](sim::AdapterModel &model) { model.unplug(); });
  usbfs_.disconnect();
  testbed_.remove(sysfsPath_, deviceNumber_);
  sysfsPath_.clear();
  unplugged_ = true;
}

std::vector<Bytes> EmulatedAdapter::outPackets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return outPackets_;
}

std::vector<uint32_t> EmulatedAdapter::inPacketLengths() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return inPacketLengths_;
}

std::vector<ControlRecord> EmulatedAdapter::controlRequests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return controlRequests_;
}

// One-shot: the next bulkIn() on 0x81 consumes it, even with no packet waiting.
void EmulatedAdapter::stallNextIn() {
  std::lock_guard<std::mutex> lock(mutex_);
  stallIn_ = true;
}

void EmulatedAdapter::stallNextOut() {
  std::lock_guard<std::mutex> lock(mutex_);
  stallOut_ = true;
}

void EmulatedAdapter::holdOut(bool hold) {
  std::lock_guard<std::mutex> lock(mutex_);
  holdOut_ = hold;
}

// Runs with mutex_ already held by control(), so it must not lock again. Returns the byte count,
// or -1 to refuse. The descriptor type is the high byte of wValue and the index the low one:
// 0x0302 asks for string 2, the product.
int EmulatedAdapter::standardRequest(const uint8_t *setup, uint8_t *data, uint16_t length) {
  const DeviceShape &shape = options_.shape;
  if (setup[0] == STANDARD_IN && setup[1] == GET_DESCRIPTOR) {
    const uint8_t type = setup[3];
    const uint8_t index = setup[2];
    std::optional<Bytes> descriptor;
    switch (type) {
    case 0x01:
      descriptor = deviceDescriptor(shape);
      break;
    case 0x02:
      descriptor = configurationDescriptor(shape);
      break;
    case 0x03:
      descriptor = stringDescriptor(shape, index);
      break;
    case 0x0F:
      descriptor = bosDescriptor(shape);
      break;
    default:
      break;
    }
    return descriptor ? reply(*descriptor, data, length) : -1;
  }
  if (setup[0] == VENDOR_IN && setup[1] == MS_OS_20_VENDOR_CODE &&
      le16(setup + 4) == MS_OS_20_DESCRIPTOR_INDEX && !shape.guidProperty.empty()) {
    return reply(msOs20DescriptorSet(shape), data, length);
  }
  return -1;
}

int EmulatedAdapter::control(const uint8_t *setup, uint8_t *data, uint16_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  ControlRecord record{};
  std::memcpy(record.setup, setup, sizeof record.setup);
  if ((setup[0] & 0x80) == 0) {
    record.data.assign(data, data + length);
  }
  // Recorded before the answer is known, so refused requests are listed too.
  controlRequests_.push_back(std::move(record));
  // Bits 5 and 6 select the type: 0x21 & 0x60 is 0x20, a class request for the model, while 0xC0
  // gives 0x40 and goes to standardRequest().
  if ((setup[0] & TYPE_MASK) != TYPE_CLASS) {
    return model_.unplugged() ? -1 : standardRequest(setup, data, length);
  }
  sim::ControlSetup request;
  request.requestType = setup[0];
  request.request = setup[1];
  request.value = le16(setup + 2);
  request.index = le16(setup + 4);
  request.length = le16(setup + 6);
  const sim::ControlOutcome outcome = model_.handleControl(request, data, length);
  return outcome.stalled ? -1 : static_cast<int>(outcome.transferred);
}

UsbDeviceBehaviour::OutAnswer EmulatedAdapter::bulkOut(uint8_t endpoint, const uint8_t *data,
                                                       uint32_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A wrong endpoint short-circuits the exchange and leaves an armed stall pending. A stall also
  // wins over a hold.
  if (endpoint != 0x01 || std::exchange(stallOut_, false)) {
    return OutAnswer::Stall;
  }
  if (holdOut_) {
    return OutAnswer::Hold;
  }
  outPackets_.emplace_back(data, data + length);
  sim::BusFrame frames[3];
  (void)model_.takeOutPacket(data, length, frames);
  return OutAnswer::Accept;
}

UsbDeviceBehaviour::InAnswer EmulatedAdapter::bulkIn(uint8_t endpoint, uint8_t *buffer,
                                                     uint32_t capacity, uint32_t *length) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (endpoint != 0x81 || std::exchange(stallIn_, false)) {
    return InAnswer::Stall;
  }
  uint8_t packet[sim::MAX_PACKET_BYTES];
  uint32_t packetLength = 0;
  // The capacity is tested first, so a buffer that is too small does not take a packet from the
  // model and lose it.
  if (capacity < sim::MAX_PACKET_BYTES || !model_.nextInPacket(packet, &packetLength)) {
    return InAnswer::Nothing;
  }
  std::memcpy(buffer, packet, packetLength);
  *length = packetLength;
  inPacketLengths_.push_back(packetLength);
  return InAnswer::Packet;
}

} // namespace canalusb::umockdev_test
