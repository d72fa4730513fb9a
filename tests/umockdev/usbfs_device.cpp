/*
 * Emulates the usbfs side of one USB device: umockdev passes each ioctl to handle(), which answers
 * it under one mutex. A submitted URB goes to the behaviour and ends up in completed_ at once, or
 * first in waitingIn_ or heldOut_ while it is pending. finish() is the way into completed_, and
 * reap() takes URBs from its front. Each queued URB owns references to its data blocks, from
 * submit() until reap() or the destructor. Disconnecting moves the pending URBs to completed_, so
 * the client can still collect them.
 */
#include "usbfs_device.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <utility>

namespace canalusb::umockdev_test {
namespace {

// The reap-after-disconnect flag agrees with handle(), which answers reaps even when disconnected_
// is set.
constexpr uint32_t CAPABILITIES = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                  USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                  USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
constexpr size_t SETUP_LENGTH = 8;

usbdevfs_urb *urbOf(UMockdevIoctlData *data) {
  return reinterpret_cast<usbdevfs_urb *>(data->data);
}

// The value an ioctl argument carries, as an integer.
gulong argumentValue(UMockdevIoctlData *arg) {
  // Starting from zero and copying at most sizeof value bytes, a shorter argument leaves the other
  // bytes zero and a longer one cannot overrun the variable.
  gulong value = 0;
  std::memcpy(&value, arg->data,
              std::min<size_t>(sizeof value, static_cast<size_t>(arg->data_len)));
  return value;
}

} // namespace

UsbfsDevice::UsbfsDevice(UsbDeviceBehaviour &behaviour)
    : behaviour_(behaviour), handler_(umockdev_ioctl_base_new()) {
  // Both signals carry this as their user data, so the object must stay at its address while they
  // are connected.
  g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(onIoctl), this);
  g_signal_connect(handler_, "client-vanished", G_CALLBACK(onClientVanished), this);
}

UsbfsDevice::~UsbfsDevice() {
  // Comes first, so that later signals do not reach an object whose queues are being released.
  g_signal_handlers_disconnect_by_data(handler_, this);
  std::lock_guard<std::mutex> lock(mutex_);
  // URBs completed but never reaped still hold their references, so completed_ is emptied along
  // with the two pending lists.
  for (auto *list : {&completed_, &waitingIn_, &heldOut_}) {
    for (const Urb &urb : *list) {
      g_object_unref(urb.urbData);
      if (urb.bufferData != nullptr) {
        g_object_unref(urb.bufferData);
      }
    }
    list->clear();
  }
  g_object_unref(handler_);
}

gboolean UsbfsDevice::onIoctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self) {
  // TRUE tells umockdev that the ioctl has been dealt with; by then handle() has completed the
  // client. FALSE leaves it unhandled.
  return static_cast<UsbfsDevice *>(self)->handle(client) ? TRUE : FALSE;
}

void UsbfsDevice::onClientVanished(UMockdevIoctlBase *, UMockdevIoctlClient *client,
                                   gpointer self) {
  auto *device = static_cast<UsbfsDevice *>(self);
  std::lock_guard<std::mutex> lock(device->mutex_);
  // A client may go away without releasing its interface. Its claim would otherwise stay in the
  // map and give EBUSY to every later client.
  std::erase_if(device->claims_, [client](const auto &claim) { return claim.second == client; });
}

void UsbfsDevice::disconnect() {
  std::lock_guard<std::mutex> lock(mutex_);
  disconnected_ = true;
  // The URBs join the back of completed_, so results that were ready earlier are reaped first.
  // finish() copies the entry and the references pass to the copy, hence no unref here.
  for (auto *list : {&waitingIn_, &heldOut_}) {
    while (!list->empty()) {
      finish(list->front(), -ENODEV, 0);
      list->pop_front();
    }
  }
}

// Counts URBs since construction, including those finished with an error, but not those whose
// blocks could not be resolved.
size_t UsbfsDevice::submittedUrbs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return submitted_;
}

size_t UsbfsDevice::waitingInUrbs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waitingIn_.size();
}

// Returns a copy made under the lock, so a test can examine it while further ioctls add to the
// original.
std::vector<uint8_t> UsbfsDevice::clearedHalts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return clearedHalts_;
}

void UsbfsDevice::bindKernelDriver() {
  std::lock_guard<std::mutex> lock(mutex_);
  driverBound_ = true;
}

bool UsbfsDevice::kernelDriverBound() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return driverBound_;
}

// Writes the result into the URB's data block and queues the URB for reaping. The caller holds the
// mutex and removes the URB from its pending list itself. The status is zero or a negative errno.
void UsbfsDevice::finish(const Urb &urb, int status, int actualLength) {
  usbdevfs_urb *u = urbOf(urb.urbData);
  u->status = status;
  u->actual_length = actualLength;
  completed_.push_back(urb);
}

bool UsbfsDevice::handle(UMockdevIoctlClient *client) {
  const gulong request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
  // Held for the whole ioctl, calls to the behaviour included. A behaviour must therefore not call
  // this object's locking methods, such as disconnect(): the mutex is not recursive and the thread
  // would block itself.
  std::lock_guard<std::mutex> lock(mutex_);
  // Reaping and discarding are answered ahead of the disconnected check, so URBs finished by
  // disconnect() can still be collected.
  switch (request) {
  case USBDEVFS_REAPURB:
  case USBDEVFS_REAPURBNDELAY:
    // Lets the behaviour fill waiting IN URBs first, so a packet that has just become available
    // can be returned by this same reap.
    pumpIn();
    reap(client, arg);
    return true;
  case USBDEVFS_DISCARDURB:
    discard(client, arg);
    return true;
  default:
    break;
  }
  if (disconnected_) {
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return true;
  }
  switch (request) {
  case USBDEVFS_GET_CAPABILITIES: {
    UMockdevIoctlData *caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
    if (caps == nullptr) {
      umockdev_ioctl_client_complete(client, -1, EFAULT);
      return true;
    }
    const uint32_t value = CAPABILITIES;
    std::memcpy(caps->data, &value, sizeof value);
    g_object_unref(caps);
    umockdev_ioctl_client_complete(client, 0, 0);
    return true;
  }
  case USBDEVFS_CLAIMINTERFACE:
    if (driverBound_) {
      umockdev_ioctl_client_complete(client, -1, EBUSY); // the kernel driver has it
      return true;
    }
    claim(client, arg, false);
    return true;
  case USBDEVFS_DISCONNECT_CLAIM:
    // Takes the interface from whatever driver has it (libusb keeps usbfs claims apart).
    if (claims_.count(0) == 0) {
      // Reached when no client holds interface 0. If another client does, claim() answers EBUSY
      // and the driver flag stays as it was.
      driverBound_ = false;
    }
    claim(client, arg, false);
    return true;
  case USBDEVFS_RELEASEINTERFACE:
    claim(client, arg, true);
    return true;
  case USBDEVFS_GETDRIVER:
    umockdev_ioctl_client_complete(client, -1, ENODATA); // names are not emulated
    return true;
  case USBDEVFS_IOCTL:
    driverControl(client, arg);
    return true;
  // Accepted without effect: claims and pending URBs survive even a reset.
  case USBDEVFS_SETINTERFACE:
  case USBDEVFS_SETCONFIGURATION:
  case USBDEVFS_RESETEP:
  case USBDEVFS_RESET:
    umockdev_ioctl_client_complete(client, 0, 0);
    return true;
  case USBDEVFS_CLEAR_HALT: {
    UMockdevIoctlData *endpoint = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), nullptr);
    if (endpoint != nullptr) {
      unsigned value = 0;
      std::memcpy(&value, endpoint->data, sizeof value);
      // An endpoint address fits in one byte, so the argument is narrowed before it is recorded.
      // Repeated clears add repeated entries, in order.
      clearedHalts_.push_back(static_cast<uint8_t>(value));
      g_object_unref(endpoint);
    }
    umockdev_ioctl_client_complete(client, 0, 0);
    return true;
  }
  case USBDEVFS_SUBMITURB:
    submit(client, arg);
    // A packet may be ready already, so the URB just queued can complete without waiting for the
    // next reap.
    pumpIn();
    return true;
  default:
    std::fprintf(stderr, "emulated usbfs: unhandled ioctl 0x%lx\n", request);
    return false;
  }
}

// Interface 0 is the one that can be claimed; other numbers give ENOENT. A client may claim again
// what it already holds, while another client gets EBUSY. Releasing an interface the client does
// not hold succeeds and leaves the map alone.
void UsbfsDevice::claim(UMockdevIoctlClient *client, UMockdevIoctlData *arg, bool release) {
  UMockdevIoctlData *number = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), nullptr);
  if (number == nullptr) {
    umockdev_ioctl_client_complete(client, -1, EFAULT);
    return;
  }
  unsigned interface = 0;
  std::memcpy(&interface, number->data, sizeof interface);
  g_object_unref(number);
  const auto owner = claims_.find(interface);
  if (release) {
    if (owner != claims_.end() && owner->second == client) {
      claims_.erase(owner);
    }
    umockdev_ioctl_client_complete(client, 0, 0);
    return;
  }
  if (interface != 0) {
    umockdev_ioctl_client_complete(client, -1, ENOENT);
  } else if (owner != claims_.end() && owner->second != client) {
    umockdev_ioctl_client_complete(client, -1, EBUSY);
  } else {
    claims_[interface] = client;
    umockdev_ioctl_client_complete(client, 0, 0);
  }
}

// Serves the driver requests wrapped in USBDEVFS_IOCTL. Disconnecting gives ENODATA when no driver
// was bound, connecting gives EBUSY while interface 0 is claimed, and other codes give ENOTTY.
void UsbfsDevice::driverControl(UMockdevIoctlClient *client, UMockdevIoctlData *arg) {
  UMockdevIoctlData *command = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ioctl), nullptr);
  if (command == nullptr) {
    umockdev_ioctl_client_complete(client, -1, EFAULT);
    return;
  }
  // Copied by value, because the reference to the block is given up on the next line.
  const usbdevfs_ioctl request = *reinterpret_cast<usbdevfs_ioctl *>(command->data);
  g_object_unref(command);
  if (request.ifno != 0) {
    umockdev_ioctl_client_complete(client, -1, EINVAL);
  } else if (request.ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
    const bool wasBound = std::exchange(driverBound_, false);
    umockdev_ioctl_client_complete(client, wasBound ? 0 : -1, wasBound ? 0 : ENODATA);
  } else if (request.ioctl_code == static_cast<int>(USBDEVFS_CONNECT)) {
    if (claims_.count(0) != 0) {
      umockdev_ioctl_client_complete(client, -1, EBUSY);
    } else {
      driverBound_ = true;
      umockdev_ioctl_client_complete(client, 0, 0);
    }
  } else {
    umockdev_ioctl_client_complete(client, -1, ENOTTY);
  }
}

// Completes the ioctl with success even when the transfer fails: a transfer's error travels in the
// URB's status and is seen at the reap. The ioctl itself fails only when a block cannot be
// resolved, and then nothing is queued or counted.
void UsbfsDevice::submit(UMockdevIoctlClient *client, UMockdevIoctlData *arg) {
  UMockdevIoctlData *urbData = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
  if (urbData == nullptr) {
    umockdev_ioctl_client_complete(client, -1, EFAULT);
    return;
  }
  usbdevfs_urb *u = urbOf(urbData);
  Urb urb{urbData, nullptr};
  if (u->buffer_length > 0) {
    // The buffer is reached through the URB's pointer member, so resolving starts at that member's
    // offset.
    urb.bufferData = umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer),
                                                 static_cast<gsize>(u->buffer_length), nullptr);
    if (urb.bufferData == nullptr) {
      // The URB is in no list yet, so nothing else would release this reference.
      g_object_unref(urbData);
      umockdev_ioctl_client_complete(client, -1, EFAULT);
      return;
    }
  }
  ++submitted_;
  uint8_t *buffer = urb.bufferData != nullptr ? urb.bufferData->data : nullptr;
  const uint32_t length = static_cast<uint32_t>(u->buffer_length > 0 ? u->buffer_length : 0);

  if (u->type == USBDEVFS_URB_TYPE_CONTROL) {
    if (length < SETUP_LENGTH) {
      finish(urb, -EINVAL, 0);
    } else {
      // wLength is little-endian in bytes 6 and 7: 0x40, 0x01 give 0x0140, or 320. The behaviour
      // gets the smaller of that and the bytes after the setup packet, so a 72-byte buffer leaves
      // it 64.
      const uint16_t wLength = static_cast<uint16_t>(buffer[6] | buffer[7] << 8);
      const uint16_t room = static_cast<uint16_t>(std::min<uint32_t>(wLength, length - 8));
      const int moved = behaviour_.control(buffer, buffer + SETUP_LENGTH, room);
      // Like the kernel, usbfs counts the data stage only.
      finish(urb, moved < 0 ? -EPIPE : 0, moved < 0 ? 0 : moved);
    }
  } else if (u->type == USBDEVFS_URB_TYPE_BULK && (u->endpoint & 0x80) != 0) {
    // Bit 7 of the endpoint address marks the IN direction. The URB stays unfinished until
    // pumpIn() gets an answer for it.
    waitingIn_.push_back(urb);
  } else if (u->type == USBDEVFS_URB_TYPE_BULK) {
    switch (behaviour_.bulkOut(u->endpoint, buffer, length)) {
    case UsbDeviceBehaviour::OutAnswer::Accept:
      finish(urb, 0, static_cast<int>(length));
      break;
    case UsbDeviceBehaviour::OutAnswer::Stall:
      finish(urb, -EPIPE, 0);
      break;
    case UsbDeviceBehaviour::OutAnswer::Hold:
      // The behaviour is not asked about this URB again; a discard or a disconnect moves it to
      // completed_.
      heldOut_.push_back(urb);
      break;
    }
  } else {
    finish(urb, -EINVAL, 0);
  }
  umockdev_ioctl_client_complete(client, 0, 0);
}

// Serves the URBs strictly from the front: when the behaviour has nothing for the first, those
// behind it wait too, whatever their endpoint. A stall finishes one URB and the loop goes on.
void UsbfsDevice::pumpIn() {
  while (!waitingIn_.empty() && !disconnected_) {
    const Urb &urb = waitingIn_.front();
    usbdevfs_urb *u = urbOf(urb.urbData);
    uint32_t length = 0;
    const uint32_t capacity = static_cast<uint32_t>(u->buffer_length > 0 ? u->buffer_length : 0);
    const auto answer = behaviour_.bulkIn(
        u->endpoint, urb.bufferData != nullptr ? urb.bufferData->data : nullptr, capacity, &length);
    if (answer == UsbDeviceBehaviour::InAnswer::Nothing) {
      return;
    }
    finish(urb, answer == UsbDeviceBehaviour::InAnswer::Stall ? -EPIPE : 0,
           answer == UsbDeviceBehaviour::InAnswer::Stall ? 0 : static_cast<int>(length));
    // Must follow finish(), as urb refers to the front element itself.
    waitingIn_.pop_front();
  }
}

void UsbfsDevice::reap(UMockdevIoctlClient *client, UMockdevIoctlData *arg) {
  // Both reap requests end here and neither blocks: an empty queue gives EAGAIN, or ENODEV once
  // the device is disconnected.
  if (completed_.empty()) {
    umockdev_ioctl_client_complete(client, -1, disconnected_ ? ENODEV : EAGAIN);
    return;
  }
  // The argument points at the caller's URB pointer, which is set to the reaped URB.
  UMockdevIoctlData *target = umockdev_ioctl_data_resolve(arg, 0, sizeof(void *), nullptr);
  if (target == nullptr) {
    umockdev_ioctl_client_complete(client, -1, EFAULT);
    return;
  }
  // Taken off only after the target has resolved, so a reap that fails with EFAULT leaves the URB
  // for the next one.
  const Urb urb = completed_.front();
  completed_.pop_front();
  umockdev_ioctl_data_set_ptr(target, 0, urb.urbData);
  umockdev_ioctl_client_complete(client, 0, 0);
  g_object_unref(target);
  // Gives up the references that submit() took.
  g_object_unref(urb.urbData);
  if (urb.bufferData != nullptr) {
    g_object_unref(urb.bufferData);
  }
}

void UsbfsDevice::discard(UMockdevIoctlClient *client, UMockdevIoctlData *arg) {
  // The argument is the client's address of the URB itself, so its value is compared with the
  // address each block was resolved from.
  const gulong address = argumentValue(arg);
  for (auto *list : {&waitingIn_, &heldOut_}) {
    const auto found = std::find_if(list->begin(), list->end(), [address](const Urb &urb) {
      return urb.urbData->client_addr == address;
    });
    if (found != list->end()) {
      // Copies the entry before erase() destroys it. A discarded URB is still reaped, with -ENOENT
      // as its status.
      finish(*found, -ENOENT, 0);
      list->erase(found);
      umockdev_ioctl_client_complete(client, 0, 0);
      return;
    }
  }
  // A URB that has already completed is in neither pending list: discarding it gives EINVAL and
  // its result stays to be reaped.
  umockdev_ioctl_client_complete(client, -1, EINVAL);
}

} // namespace canalusb::umockdev_test
