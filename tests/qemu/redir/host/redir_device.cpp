/*
 * Plays the USB host end of a usbredir connection over a Unix socket, with an adapter model behind
 * it. receive lets the parser read and call ParserCallbacks, which pass requests to the device;
 * replies queue in the parser until flush writes them. Bulk IN requests wait in waitingIn_ for a
 * packet from the model, while frames from bulk OUT packets go to the bus. The model is powered up
 * only by configuration 1, and disconnect brings everything back to the state from which plug can
 * start again.
 */
#include "redir_device.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <usbredirparser.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "common/numbered_frames.h"

namespace canalusb::qemu::redir {
namespace {

constexpr uint8_t OUT_ENDPOINT = 0x01;
constexpr uint8_t IN_ENDPOINT = 0x81;
constexpr uint16_t BULK_PACKET_BYTES = 64;
constexpr uint8_t TYPE_MASK = 0x60;
constexpr uint8_t TYPE_STANDARD = 0x00;
constexpr uint8_t TYPE_CLASS = 0x20;
constexpr uint8_t TYPE_VENDOR = 0x40;
constexpr uint8_t DIRECTION_IN = 0x80;
constexpr uint8_t GET_STATUS = 0x00;
constexpr uint8_t CLEAR_FEATURE = 0x01;
constexpr uint8_t SET_FEATURE = 0x03;
constexpr uint8_t GET_DESCRIPTOR = 0x06;
constexpr uint16_t MS_OS_20_DESCRIPTOR_INDEX = 7;
constexpr int STALL = -1;

// usbredir numbers endpoints 0-15 OUT, 16-31 IN.
constexpr int endpointIndex(uint8_t address) {
  // Bit 7, the direction, moves down to bit 4: 0x81 becomes 16 + 1 = 17, and 0x01 stays 1.
  return ((address & 0x80) >> 3) | (address & 0x0F);
}

// Cuts the answer to what was asked for, as USB expects: an 18-byte descriptor requested with
// length 8 yields 8 bytes. A missing answer becomes STALL, which is distinct from a successful
// answer of 0 bytes.
int copyReply(const std::optional<Bytes> &bytes, uint8_t *buffer, uint16_t length) {
  if (!bytes) {
    return STALL;
  }
  const size_t count = std::min<size_t>(bytes->size(), length);
  std::memcpy(buffer, bytes->data(), count);
  return static_cast<int>(count);
}

} // namespace

// libusbredirparser's callbacks, each handing over to the device in priv.
struct ParserCallbacks {
  static RedirDevice &device(void *priv) { return *static_cast<RedirDevice *>(priv); }

  static void log(void *priv, int level, const char *message) {
    // More severe levels have lower numbers, so this lets errors and warnings through and drops
    // the chatter.
    if (level <= usbredirparser_warning) {
      std::fprintf(stderr, "canalusb_redir: %s: usbredir: %s\n", device(priv).serialText_.c_str(),
                   message);
    }
  }
  // The parser takes 0 as "nothing now, try later" and a negative value as failure. MSG_DONTWAIT
  // keeps one silent connection from holding up the caller.
  static int read(void *priv, uint8_t *data, int count) {
    RedirDevice &d = device(priv);
    const ssize_t got = ::recv(d.fd_, data, static_cast<size_t>(count), MSG_DONTWAIT);
    if (got > 0) {
      return static_cast<int>(got);
    }
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
      return 0;
    }
    // Reached both when the peer has closed (recv gives 0) and on a real error. The flag lets
    // receive do the disconnecting, because the parser is still running here and must not be
    // destroyed under its own call.
    d.ended_ = true;
    return -1;
  }
  static int write(void *priv, uint8_t *data, int count) {
    RedirDevice &d = device(priv);
    // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE, which by default
    // ends the process. A short count is fine: the parser keeps the rest.
    const ssize_t sent =
        ::send(d.fd_, data, static_cast<size_t>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) {
      return static_cast<int>(sent);
    }
    return errno == EAGAIN || errno == EINTR ? 0 : -1;
  }
  static void hello(void *priv, usb_redir_hello_header *) { device(priv).announce(); }
  static void reset(void *priv) {
    // After a bus reset the device is unconfigured, so the model stays off until the next
    // set-configuration request.
    device(priv).model_.unplug();
    device(priv).configuration_ = 0;
  }
  static void setConfiguration(void *priv, uint64_t id, usb_redir_set_configuration_header *h) {
    RedirDevice &d = device(priv);
    d.configure(h->configuration);
    // Built after configure has run, so the reply tells which configuration is in force and not
    // just the one requested.
    usb_redir_configuration_status_header status{usb_redir_success, d.configuration_};
    usbredirparser_send_configuration_status(d.parser_, id, &status);
  }
  static void getConfiguration(void *priv, uint64_t id) {
    RedirDevice &d = device(priv);
    usb_redir_configuration_status_header status{usb_redir_success, d.configuration_};
    usbredirparser_send_configuration_status(d.parser_, id, &status);
  }
  static void setAltSetting(void *priv, uint64_t id, usb_redir_set_alt_setting_header *h) {
    // Interface 0 with alternate setting 0 is the only combination there is; selecting another is
    // stalled.
    const bool known = h->interface == 0 && h->alt == 0;
    usb_redir_alt_setting_status_header status{
        static_cast<uint8_t>(known ? usb_redir_success : usb_redir_stall), h->interface, 0};
    usbredirparser_send_alt_setting_status(device(priv).parser_, id, &status);
  }
  static void getAltSetting(void *priv, uint64_t id, usb_redir_get_alt_setting_header *h) {
    const bool known = h->interface == 0;
    usb_redir_alt_setting_status_header status{
        static_cast<uint8_t>(known ? usb_redir_success : usb_redir_inval), h->interface, 0};
    usbredirparser_send_alt_setting_status(device(priv).parser_, id, &status);
  }
  static void cancel(void *priv, uint64_t id) { device(priv).cancel(id); }
  static void control(void *priv, uint64_t id, usb_redir_control_packet_header *h, uint8_t *data,
                      int length) {
    device(priv).answerControl(id, *h, data, length);
  }
  static void bulk(void *priv, uint64_t id, usb_redir_bulk_packet_header *h, uint8_t *data,
                   int length) {
    device(priv).answerBulk(id, *h, data, length);
  }
};

// serialText_ must be initialised before model_, because config is moved into the model; the order
// of the member declarations decides that.
RedirDevice::RedirDevice(sim::AdapterConfig config, Presentation presentation,
                         std::string socketPath, const AdapterBus &bus)
    : serialText_(config.serialText), presentation_(std::move(presentation)),
      socketPath_(std::move(socketPath)), bus_(bus), model_(std::move(config)) {
  model_.unplug(); // until the guest configures the device
}

RedirDevice::~RedirDevice() {
  disconnect();
}

// Connects and prepares the parser; true at once if already plugged in. A failed attempt leaves no
// socket or parser behind, so it can be repeated.
bool RedirDevice::plug() {
  if (plugged()) {
    return true;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Equal size is refused too, since the terminating zero needs a place: a 108-byte sun_path holds
  // at most 107 characters.
  if (socketPath_.size() >= sizeof address.sun_path) {
    return false;
  }
  std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = -1;
    return false;
  }
  parser_ = usbredirparser_create();
  if (parser_ == nullptr) {
    disconnect();
    return false;
  }
  // Each callback gets this pointer back as priv, so the device must stay at the same address
  // while it is plugged in.
  parser_->priv = this;
  parser_->log_func = &ParserCallbacks::log;
  parser_->read_func = &ParserCallbacks::read;
  parser_->write_func = &ParserCallbacks::write;
  parser_->hello_func = &ParserCallbacks::hello;
  parser_->reset_func = &ParserCallbacks::reset;
  parser_->set_configuration_func = &ParserCallbacks::setConfiguration;
  parser_->get_configuration_func = &ParserCallbacks::getConfiguration;
  parser_->set_alt_setting_func = &ParserCallbacks::setAltSetting;
  parser_->get_alt_setting_func = &ParserCallbacks::getAltSetting;
  parser_->cancel_data_packet_func = &ParserCallbacks::cancel;
  parser_->control_packet_func = &ParserCallbacks::control;
  parser_->bulk_packet_func = &ParserCallbacks::bulk;
  uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
  // The code relies on these: the connect message carries a device version, the endpoint info
  // carries packet sizes, and bulk lengths use length_high.
  for (int cap : {usb_redir_cap_connect_device_version, usb_redir_cap_ep_info_max_packet_size,
                  usb_redir_cap_64bits_ids, usb_redir_cap_32bits_bulk_length}) {
    usbredirparser_caps_set_cap(caps, cap);
  }
  // disconnect does not clear this flag, and a leftover true would make the first receive after a
  // replug hang up again.
  ended_ = false;
  configuration_ = 0;
  usbredirparser_init(parser_, "canalusb_redir", caps, USB_REDIR_CAPS_SIZE,
                      usbredirparser_fl_usb_host);
  return true;
}

// Copes with a half-open state, so plug can use it to clean up and the destructor can call it at
// any time. Waiting requests are dropped because their ids mean nothing on a later connection.
void RedirDevice::disconnect() {
  if (parser_ != nullptr) {
    usbredirparser_destroy(parser_);
    parser_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  waitingIn_.clear();
  configuration_ = 0;
  model_.unplug();
}

// Gives nullptr on success and otherwise the reason as text, as replug does.
const char *RedirDevice::unplug() {
  if (!plugged()) {
    return "not plugged in";
  }
  disconnect();
  return nullptr;
}

const char *RedirDevice::replug() {
  if (plugged()) {
    return "not unplugged";
  }
  return plug() ? nullptr : "QEMU does not listen for it";
}

bool RedirDevice::hasOutput() const {
  return parser_ != nullptr && usbredirparser_has_data_to_write(parser_) > 0;
}

bool RedirDevice::receive() {
  if (!plugged()) {
    return false;
  }
  // The callbacks run inside this call, so requests may already have been answered or put in
  // waitingIn_ when it returns.
  const int result = usbredirparser_do_read(parser_);
  // A parse error alone does not count as the end of the connection; only a failed or finished
  // read does.
  if (ended_ || result == usbredirparser_read_io_error) {
    std::fprintf(stderr, "canalusb_redir: %s: the guest's side closed the connection\n",
                 serialText_.c_str());
    disconnect();
    return false;
  }
  return true;
}

void RedirDevice::flush() {
  if (!plugged()) {
    return;
  }
  // Pairs the oldest waiting request with the next packet until either side runs out. Packets
  // without a request stay in the model, which is why hasInPacket is asked only when a request is
  // there to take one.
  while (!waitingIn_.empty() && model_.hasInPacket()) {
    uint8_t packet[sim::MAX_PACKET_BYTES];
    uint32_t length = 0;
    (void)model_.nextInPacket(packet, &length);
    const WaitingIn waiting = waitingIn_.front();
    waitingIn_.pop_front();
    usb_redir_bulk_packet_header header{};
    header.endpoint = IN_ENDPOINT;
    header.status = usb_redir_success;
    // Never more than the guest asked for: a request of 20 bytes gets 20 of a 64-byte packet.
    header.length = static_cast<uint16_t>(std::min(length, waiting.length));
    usbredirparser_send_bulk_packet(parser_, waiting.id, &header, packet, header.length);
  }
  // One attempt only. What the socket does not take stays queued, and hasOutput keeps reporting
  // it.
  if (usbredirparser_has_data_to_write(parser_) > 0) {
    (void)usbredirparser_do_write(parser_);
  }
}

// What the guest learns when the device connects: its identity and speed, interface 0 and
// the endpoints of the configuration descriptor.
void RedirDevice::announce() {
  const umockdev_test::DeviceShape &shape = presentation_.shape;
  usb_redir_interface_info_header interfaces{};
  interfaces.interface_count = 1;
  interfaces.interface_class[0] = shape.interfaceClass;
  usbredirparser_send_interface_info(parser_, &interfaces);

  usb_redir_ep_info_header endpoints{};
  // Slots not filled in below must read as absent. Those in use are 0 and 16 for control, 1 and 17
  // for bulk.
  std::fill(std::begin(endpoints.type), std::end(endpoints.type), usb_redir_type_invalid);
  endpoints.type[endpointIndex(0x00)] = usb_redir_type_control;
  endpoints.type[endpointIndex(0x80)] = usb_redir_type_control;
  endpoints.max_packet_size[endpointIndex(0x00)] = BULK_PACKET_BYTES;
  endpoints.max_packet_size[endpointIndex(0x80)] = BULK_PACKET_BYTES;
  for (uint8_t address : {OUT_ENDPOINT, IN_ENDPOINT}) {
    endpoints.type[endpointIndex(address)] = usb_redir_type_bulk;
    endpoints.max_packet_size[endpointIndex(address)] = BULK_PACKET_BYTES;
  }
  usbredirparser_send_ep_info(parser_, &endpoints);

  // Sent last, so that the guest's side already knows the interface and the endpoints when it
  // learns of the device.
  usb_redir_device_connect_header connect{};
  connect.speed = usb_redir_speed_full;
  connect.vendor_id = shape.vendorId;
  connect.product_id = shape.productId;
  connect.device_version_bcd = 0x0100;
  usbredirparser_send_device_connect(parser_, &connect);
  std::fprintf(stderr, "canalusb_redir: %s: connected\n", serialText_.c_str());
}

void RedirDevice::configure(uint8_t configuration) {
  // There is one configuration, number 1; a request for 2, say, leaves the device unconfigured
  // just as 0 does.
  configuration_ = configuration == 1 ? 1 : 0;
  if (configuration_ == 1) {
    model_.powerUp();
  } else {
    model_.unplug();
  }
}

void RedirDevice::answerControl(uint64_t id, const usb_redir_control_packet_header &header,
                                uint8_t *data, int dataLength) {
  const bool in = (header.requesttype & DIRECTION_IN) != 0;
  // For IN requests the answer is written here, and no handler may write more than header.length
  // bytes. For OUT requests it is empty and the payload is in data.
  std::vector<uint8_t> buffer(in ? header.length : 0);
  int moved = STALL;
  switch (header.requesttype & TYPE_MASK) {
  case TYPE_STANDARD:
    moved = standardRequest(header, buffer.data());
    break;
  case TYPE_VENDOR:
    moved = vendorRequest(header, buffer.data());
    break;
  case TYPE_CLASS: {
    // Counted before the model decides, so stalled requests are included in the number.
    ++classRequests_;
    sim::ControlSetup setup{header.requesttype, header.request, header.value, header.index,
                            header.length};
    const sim::ControlOutcome outcome =
        in ? model_.handleControl(setup, buffer.data(), header.length)
           : model_.handleControl(setup, data, static_cast<uint32_t>(dataLength));
    moved = outcome.stalled ? STALL : static_cast<int>(outcome.transferred);
    break;
  }
  default:
    break;
  }
  if (data != nullptr) {
    // The parser leaves the payload to the callback to free, and this has to wait until the
    // handlers above have read it.
    usbredirparser_free_packet_data(parser_, data);
  }
  // Copying the request keeps endpoint, request, value and index as the guest sent them; only
  // status and length are the device's.
  usb_redir_control_packet_header reply = header;
  reply.status = moved == STALL ? usb_redir_stall : usb_redir_success;
  reply.length = static_cast<uint16_t>(moved == STALL ? 0 : moved);
  // Bytes travel back only for IN. A successful OUT request reports its count in the length and
  // carries no payload.
  usbredirparser_send_control_packet(parser_, id, &reply, in && moved > 0 ? buffer.data() : nullptr,
                                     in && moved > 0 ? moved : 0);
}

int RedirDevice::standardRequest(const usb_redir_control_packet_header &header, uint8_t *buffer) {
  if ((header.requesttype & DIRECTION_IN) == 0) {
    // Clearing a halt or setting a feature: nothing here keeps that state.
    return header.request == CLEAR_FEATURE || header.request == SET_FEATURE ? 0 : STALL;
  }
  // Two zero bytes: no status bit is set, whichever recipient is asked about.
  if (header.request == GET_STATUS) {
    return copyReply(Bytes{0, 0}, buffer, header.length);
  }
  if (header.request == GET_DESCRIPTOR) {
    // The descriptor type is in the high byte and the index in the low one: 0x0302 asks for string
    // descriptor 2.
    const auto type = static_cast<uint8_t>(header.value >> 8);
    const auto index = static_cast<uint8_t>(header.value);
    return copyReply(descriptorFor(presentation_, type, index), buffer, header.length);
  }
  // Configuration and alternate settings are not handled here because usbredir has separate
  // packets for them, which arrive in ParserCallbacks.
  return STALL;
}

int RedirDevice::vendorRequest(const usb_redir_control_packet_header &header, uint8_t *buffer) {
  // 0xC0 is an IN vendor request to the device. Insisting on IN also ensures that buffer has room
  // for header.length bytes.
  if (header.requesttype != 0xC0 || header.request != umockdev_test::MS_OS_20_VENDOR_CODE ||
      header.index != MS_OS_20_DESCRIPTOR_INDEX) {
    return STALL;
  }
  return copyReply(descriptorSetFor(presentation_), buffer, header.length);
}

void RedirDevice::answerBulk(uint64_t id, const usb_redir_bulk_packet_header &header, uint8_t *data,
                             int dataLength) {
  usb_redir_bulk_packet_header reply = header;
  if (header.endpoint == IN_ENDPOINT) {
    // The length is split into two 16-bit halves: length 0 with length_high 1 means 65536 bytes.
    waitingIn_.push_back({id, header.length | uint32_t{header.length_high} << 16});
    return; // answered by flush once the model has a packet
  }
  if (header.endpoint == OUT_ENDPOINT) {
    sim::BusFrame frames[sim::MAX_FRAMES_PER_PACKET];
    const uint32_t count = model_.takeOutPacket(data, static_cast<uint32_t>(dataLength), frames);
    const uint32_t bitKey = model_.busBitKey();
    // A key of 0 matches no bus, so the frames go no further, but the guest still sees its packet
    // accepted.
    if (count != 0 && bitKey != 0) {
      bus_.carry(*this, bitKey, frames, count);
    }
    reply.status = usb_redir_success;
  } else {
    reply.status = usb_redir_stall;
    reply.length = 0;
    reply.length_high = 0;
  }
  if (data != nullptr) {
    usbredirparser_free_packet_data(parser_, data);
  }
  // The length copied from the request stays in a successful reply, acknowledging the whole packet
  // without sending data back.
  usbredirparser_send_bulk_packet(parser_, id, &reply, nullptr, 0);
}

bool RedirDevice::feed(uint32_t count) {
  return feedNumberedFrames(model_, count);
}

// Compares once and returns at once; the limit plays no part, so false means "not yet".
bool RedirDevice::awaitTransmitted(uint32_t target, std::chrono::milliseconds /*limit*/) {
  return transmittedFrames() >= target;
}

void RedirDevice::cancel(uint64_t id) {
  const auto waiting = std::find_if(waitingIn_.begin(), waitingIn_.end(),
                                    [id](const WaitingIn &w) { return w.id == id; });
  // Only bulk IN requests ever wait; the others are answered within their callback. An id not
  // found here has had its reply, and a second one must not follow.
  if (waiting == waitingIn_.end()) {
    return;
  }
  waitingIn_.erase(waiting);
  usb_redir_bulk_packet_header reply{};
  reply.endpoint = IN_ENDPOINT;
  reply.status = usb_redir_cancelled;
  usbredirparser_send_bulk_packet(parser_, id, &reply, nullptr, 0);
}

void RedirDevice::deliverFromBus(uint32_t bitKey, const sim::BusFrame *frames, uint32_t count) {
  // answerBulk passes on nonzero keys only, so a device whose own key is 0 receives nothing.
  if (model_.busBitKey() != bitKey) {
    return;
  }
  // The result of each delivery is ignored, so a frame the model does not take does not hold back
  // those after it.
  for (uint32_t k = 0; k < count; ++k) {
    (void)model_.deliverFrame(frames[k]);
  }
}

// The packet joins the model's queue, so it reaches the guest only when flush finds a bulk IN
// request waiting.
sim::InjectResult RedirDevice::inject(const uint8_t *bytes, uint32_t length) {
  return model_.injectPacket(bytes, length);
}

} // namespace canalusb::qemu::redir
