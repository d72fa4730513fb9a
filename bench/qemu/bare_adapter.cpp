/*
 * Drives one adapter over libusb: control transfers configure, start and stop it, and bulk
 * transfers carry its 18-byte frames. A handle is opened and claimed first, then started, and
 * frames move until it is stopped and closed. Writer and reader both count frames from 0 and
 * derive each identifier with benchFrameId, so the reader can check order without any state shared
 * between them. The one asynchronous transfer is the read kept pending while frames are written.
 */
#include "bare_adapter.h"

#include <cstdio>
#include <cstring>

// The adapter's identity and request codes, as the firmware has them (constants alone).
#include "backends/sim/adapter_config.h"
#include "usb/adapter_requests.h"

namespace canalusb::qemu {
namespace {

// The last request's result, read back after each.
constexpr uint8_t REQUEST_READ_BACK = REQUEST_GET_LAST_ERROR_CODE;
// Bit 7 of an endpoint address gives the direction, so both constants mean endpoint 1, OUT and IN.
constexpr uint8_t OUT_ENDPOINT = 0x01;
constexpr uint8_t IN_ENDPOINT = 0x81;
constexpr unsigned TIMEOUT_MS = 5000;
constexpr uint32_t FRAME_BYTES = 18;
// Three frames take 54 bytes; a fourth would make 72, more than a 64-byte read holds.
constexpr uint32_t FRAMES_PER_PACKET = 3;
constexpr int IN_PACKET_BYTES = 64;

// The configuration block of a bit rate: tseg1, tseg2, sjw, prescaler (big-endian), then four
// bytes of flags (none). The firmware's bus joins adapters whose prescaler x (1 + tseg1 +
// tseg2) is the same, and each of these rates has a product of its own.
struct RateTiming {
  int kbps;
  uint8_t block[9];
};
// In each row kbps times the product is 50000: 500 kbit/s has 5 x (1 + 14 + 5) = 100, and 1000 has
// 5 x (1 + 7 + 2) = 50. The four bytes left out of each block are zero-initialized.
constexpr RateTiming RATE_TIMINGS[] = {
    {10, {14, 5, 4, 0, 250}}, {20, {14, 5, 4, 0, 125}}, {50, {14, 5, 4, 0, 50}},
    {100, {14, 5, 4, 0, 25}}, {125, {14, 5, 4, 0, 20}}, {250, {14, 5, 4, 0, 10}},
    {500, {14, 5, 4, 0, 5}},  {1000, {7, 2, 2, 0, 5}},
};

// A class request and its result read-back; true when the adapter accepted it.
bool request(const char *program, libusb_device_handle *handle, uint8_t code, const uint8_t *data,
             uint16_t length) {
  // libusb takes a non-const buffer, hence the copy; 16 bytes are enough for the 9-byte timing
  // block.
  uint8_t copy[16] = {};
  if (length > sizeof copy) {
    return bareFailed(program, "class request", LIBUSB_ERROR_INVALID_PARAM);
  }
  // Requests without data pass a null pointer, which must not reach memcpy.
  if (length != 0) {
    std::memcpy(copy, data, length);
  }
  const int sent =
      libusb_control_transfer(handle, REQUEST_TYPE_OUT, code, 0, 0, copy, length, TIMEOUT_MS);
  // libusb returns the byte count or a negative error; a short count has no error code of its own,
  // so it is reported as an I/O error.
  if (sent != length) {
    return bareFailed(program, "class request", sent < 0 ? sent : LIBUSB_ERROR_IO);
  }
  uint8_t result = 0xFF;
  const int read = libusb_control_transfer(handle, REQUEST_TYPE_IN, REQUEST_READ_BACK, 0, 0,
                                           &result, 1, TIMEOUT_MS);
  // The number printed is the adapter's own code when one byte was read, otherwise libusb's return
  // value.
  if (read != 1 || result != 0) {
    std::fprintf(stderr, "%s: class request 0x%02x refused (result %d)\n", program, code,
                 read == 1 ? result : read);
    return false;
  }
  return true;
}

// A device with no serial string has index 0, for which libusb returns an error, so it does not
// match. The comparison is exact, and text longer than the buffer arrives cut short.
bool hasSerial(libusb_device_handle *handle, uint8_t index, const char *serial) {
  unsigned char text[64] = {};
  return libusb_get_string_descriptor_ascii(handle, index, text, sizeof text) > 0 &&
         std::strcmp(reinterpret_cast<char *>(text), serial) == 0;
}

// The frame numbered number in the adapter's 18-byte form, and the identifier of one.
void encodeFrame(uint32_t number, uint8_t *out) {
  // The identifier goes out most significant byte first: 0x12345678 would become 12 34 56 78.
  // decodeId reads the same order.
  const uint32_t id = benchFrameId(number);
  out[0] = 1; // extended
  out[1] = static_cast<uint8_t>(id >> 24);
  out[2] = static_cast<uint8_t>(id >> 16);
  out[3] = static_cast<uint8_t>(id >> 8);
  out[4] = static_cast<uint8_t>(id);
  out[5] = 8;
  std::memset(out + 6, 0, 12);
  // Stored in host byte order. readBareFrames compares identifiers alone, so these bytes are not
  // checked there.
  std::memcpy(out + 6, &number, sizeof number);
}

// Keeps the 29 bits of an extended identifier, so benchFrameId must stay within them for the
// comparison to match. Widening before the shift keeps a high first byte out of a signed int's
// sign bit.
uint32_t decodeId(const uint8_t *frame) {
  return ((uint32_t{frame[1]} << 24) | (uint32_t{frame[2]} << 16) | (uint32_t{frame[3]} << 8) |
          frame[4]) &
         0x1FFFFFFF;
}

// One read of bulk IN kept submitted: whatever it reads is dropped and it is submitted again,
// until stop() cancels it and handles the context's events until its callback has run.
class ListeningRead {
public:
  ListeningRead(libusb_context *context, libusb_device_handle *handle)
      : context_(context), transfer_(libusb_alloc_transfer(0)) {
    if (transfer_ != nullptr) {
      // The zero timeout lets the read stay pending however long the bus is idle.
      libusb_fill_bulk_transfer(transfer_, handle, IN_ENDPOINT, buffer_, sizeof buffer_, completed,
                                this, 0);
    }
  }
  // The transfer holds the addresses of this object and its buffer, so a copy would leave it
  // pointing at the wrong one.
  ListeningRead(const ListeningRead &) = delete;
  ListeningRead &operator=(const ListeningRead &) = delete;
  // A transfer still in flight must not be freed: after a successful start(), stop() has to run
  // first.
  ~ListeningRead() { libusb_free_transfer(transfer_); }

  int start() {
    if (transfer_ == nullptr) {
      return LIBUSB_ERROR_NO_MEM;
    }
    const int result = libusb_submit_transfer(transfer_);
    // Written after the submit, which is sound as long as this thread alone handles the context's
    // events, since the callback runs from there.
    ended_ = result != 0;
    return result;
  }

  void stop() {
    // Set before the cancel, so that a read completing in the meantime is not submitted again.
    stopping_ = true;
    if (ended_ == 0) {
      (void)libusb_cancel_transfer(transfer_);
    }
    // Cancelling only asks; the transfer stays in use until its callback has set ended_. After a
    // failed start() the loop is skipped.
    while (ended_ == 0) {
      (void)libusb_handle_events_completed(context_, &ended_);
    }
  }

private:
  // Runs inside libusb's event handling, which includes the waits of the synchronous bulk writes,
  // so the read is renewed while writeBareFrames is busy.
  static void LIBUSB_CALL completed(libusb_transfer *transfer) {
    auto *read = static_cast<ListeningRead *>(transfer->user_data);
    if (read->stopping_ || transfer->status != LIBUSB_TRANSFER_COMPLETED ||
        libusb_submit_transfer(transfer) != 0) {
      read->ended_ = 1;
    }
  }

  libusb_context *context_;
  libusb_transfer *transfer_;
  unsigned char buffer_[IN_PACKET_BYTES] = {};
  bool stopping_ = false;
  // 1 while nothing is in flight; an int because libusb_handle_events_completed takes a pointer to
  // one.
  int ended_ = 1;
};

} // namespace

bool bareFailed(const char *program, const char *what, int result) {
  std::fprintf(stderr, "%s: %s: %s\n", program, what, libusb_error_name(result));
  return false;
}

libusb_device_handle *openBareAdapter(const char *program, libusb_context *context,
                                      const char *serial) {
  libusb_device **devices = nullptr;
  const ssize_t count = libusb_get_device_list(context, &devices);
  libusb_device_handle *found = nullptr;
  // A negative count, libusb's error, skips the loop and ends in the "no adapter" message.
  for (ssize_t i = 0; i < count && found == nullptr; ++i) {
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(devices[i], &descriptor) != 0 ||
        descriptor.idVendor != sim::DEFAULT_VENDOR_ID ||
        descriptor.idProduct != sim::DEFAULT_PRODUCT_ID) {
      continue;
    }
    libusb_device_handle *handle = nullptr;
    // An adapter that cannot be opened, for lack of permission for instance, is passed over and so
    // reported as not found.
    if (libusb_open(devices[i], &handle) != 0) {
      continue;
    }
    if (hasSerial(handle, descriptor.iSerialNumber, serial)) {
      found = handle;
    } else {
      libusb_close(handle);
    }
  }
  if (count > 0) {
    // Drops the list's device references; the open handle holds its own.
    libusb_free_device_list(devices, 1);
  }
  if (found == nullptr) {
    std::fprintf(stderr, "%s: no adapter %s\n", program, serial);
  } else if (const int claimed = libusb_claim_interface(found, 0); claimed != 0) {
    bareFailed(program, "claim interface 0", claimed);
    // Closed here so that a caller gets either a claimed handle or null.
    libusb_close(found);
    found = nullptr;
  }
  return found;
}

void closeBareAdapter(libusb_device_handle *handle) {
  libusb_release_interface(handle, 0);
  libusb_close(handle);
}

bool startBareAdapter(const char *program, libusb_device_handle *handle, int bitRateKbps) {
  for (const RateTiming &rate : RATE_TIMINGS) {
    if (rate.kbps == bitRateKbps) {
      // The start request is sent only once the configuration was accepted. A rate missing from
      // the table sends nothing.
      if (request(program, handle, REQUEST_CONFIGURE, rate.block, sizeof rate.block) &&
          request(program, handle, REQUEST_START, nullptr, 0)) {
        return true;
      }
      std::fprintf(stderr, "%s: the adapter refused to start\n", program);
      return false;
    }
  }
  std::fprintf(stderr, "%s: no bit timing for %d kbit/s\n", program, bitRateKbps);
  return false;
}

bool stopBareAdapter(const char *program, libusb_device_handle *handle) {
  return request(program, handle, REQUEST_STOP, nullptr, 0) &&
         request(program, handle, REQUEST_DECONFIGURE, nullptr, 0);
}

// For 8 frames the packets hold 3, 3 and 2, that is 54, 54 and 36 bytes. Zero frames send nothing
// and succeed.
bool writeBareFrames(const char *program, libusb_device_handle *handle, uint32_t frames) {
  uint8_t packet[FRAMES_PER_PACKET * FRAME_BYTES];
  for (uint32_t number = 0; number < frames;) {
    uint32_t inPacket = 0;
    for (; inPacket < FRAMES_PER_PACKET && number < frames; ++inPacket, ++number) {
      encodeFrame(number, packet + inPacket * FRAME_BYTES);
    }
    const int length = static_cast<int>(inPacket * FRAME_BYTES);
    int written = 0;
    const int result =
        libusb_bulk_transfer(handle, OUT_ENDPOINT, packet, length, &written, TIMEOUT_MS);
    if (result != 0 || written != length) {
      return bareFailed(program, "bulk OUT", result != 0 ? result : LIBUSB_ERROR_IO);
    }
  }
  return true;
}

bool writeBareFramesListening(const char *program, libusb_context *context,
                              libusb_device_handle *handle, uint32_t frames) {
  ListeningRead listening(context, handle);
  if (const int started = listening.start(); started != 0) {
    return bareFailed(program, "bulk IN submit", started);
  }
  const bool written = writeBareFrames(program, handle, frames);
  // Runs even when writing failed, because the destructor frees the transfer next.
  listening.stop();
  return written;
}

bool readBareFrames(const char *program, libusb_device_handle *handle, uint32_t frames) {
  uint8_t packet[IN_PACKET_BYTES];
  for (uint32_t number = 0; number < frames;) {
    int got = 0;
    const int result =
        libusb_bulk_transfer(handle, IN_ENDPOINT, packet, sizeof packet, &got, TIMEOUT_MS);
    if (result != 0) {
      return bareFailed(program, "bulk IN", result);
    }
    // Takes whole frames: 54 bytes give offsets 0, 18 and 36, and an empty packet just leads to
    // another read.
    for (int at = 0; at + static_cast<int>(FRAME_BYTES) <= got; at += FRAME_BYTES, ++number) {
      // A surplus frame fails too: asked for 4 and given packets of 3 and 3, the check stops at
      // number 4.
      if (number >= frames || decodeId(packet + at) != benchFrameId(number)) {
        std::fprintf(stderr, "%s: frame %u has id %u\n", program, number, decodeId(packet + at));
        return false;
      }
    }
  }
  return true;
}

} // namespace canalusb::qemu
