#include "extcap/extcap_capture.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "common/interrupt_flag.h"
#include "common/status_line.h"
#include "driver/receive_loop.h"
#include "extcap/driver_log.h"
#include "formats/frame_printer.h"
#include "formats/pcapng.h"
#include "formats/timestamp_mapper.h"

#if !defined(_WIN32)
#include <poll.h>
#endif

namespace canaltool {
namespace {

// True once the reader of the pipe has gone, noticed without writing to it.
bool readerGone(FILE *pipe) {
#if defined(_WIN32)
  (void)pipe;
  return false; // noticed at the next write
#else
  pollfd poller{fileno(pipe), 0, 0};
  return ::poll(&poller, 1, 0) > 0 && (poller.revents & (POLLERR | POLLHUP)) != 0;
#endif
}

bool brokenPipe() {
#if defined(_WIN32)
  return errno == EPIPE || errno == EINVAL;
#else
  return errno == EPIPE;
#endif
}

void printDriverLog(DriverLog &log) {
  for (const std::string &line : log.lines()) {
    printError("driver: " + line);
  }
}

// The device id "*" stands for: the one the driver's refusal of id 0 names, else 0.
std::string resolveDeviceId(const ExtcapCapture &capture, CanalDriver &driver, DriverLog &log) {
  if (capture.adapter.deviceId != "*") {
    return capture.adapter.deviceId;
  }
  const canalHandle probe = driver.open(captureOpenString(capture, "0").c_str(), 0);
  if (probe > 0) {
    driver.close(probe);
    return "0";
  }
  const int reported = log.reportedDeviceId();
  log.clear();
  return std::to_string(reported < 0 ? 0 : reported);
}

// Opens the channel and writes its frames into the pipe until the reader goes away.
int captureInto(FILE *pipe, const ExtcapCapture &capture) {
  GlobalOptions options;
  options.driverPath = capture.driverPath;
  ToolContext context(options);
  CanalDriver *driver = context.driver();
  if (driver == nullptr) {
    return EXIT_RUNTIME_FAILURE;
  }
  DriverLog log(*driver);
  const std::string params = captureOpenString(capture, resolveDeviceId(capture, *driver, log));
  std::unique_ptr<ChannelSession> session = context.openChannel(params);
  if (!session) {
    printDriverLog(log);
    return EXIT_RUNTIME_FAILURE;
  }
  PcapngWriter writer(pipe);
  std::uint32_t interfaceIndex = 0;
  bool pipeClosed = false;
  bool pipeFailed = false;
  auto wrote = [&](bool ok) {
    if (!ok) {
      (brokenPipe() ? pipeClosed : pipeFailed) = true;
      if (pipeFailed) {
        printError("cannot write to the pipe " + capture.fifo + ": " + std::strerror(errno));
      }
    }
    return ok;
  };
  int result = EXIT_OK;
  if (wrote(writer.start("canaltool") && writer.addInterface(session->name(), interfaceIndex) &&
            writer.flush())) {
    TimestampMapper mapper;
    StatusLine status;
    FramePrinter unused(session->name(), TimestampMode::None, false, stdout);
    ReceiveLoop loop{*session, unused, status, capture.filters, 0, [&] { return readerGone(pipe); },
                     {}};
    loop.drawsStatus = false;
    loop.onFrame = [&](const canalMsg &message) {
      const auto readAt = static_cast<std::int64_t>(wallClockMicros());
      const std::int64_t at = mapper.toHostMicros(message.timestamp, readAt,
                                                  session->driver().clockOffset(session->handle()));
      return wrote(writer.write(interfaceIndex, at, message));
    };
    loop.onBatchEnd = [&] { return wrote(writer.flush()); };
    result = loop.run();
    if (pipeClosed) {
      result = EXIT_OK;
    } else if (result != EXIT_OK && !pipeFailed) {
      printDriverLog(log);
    }
  }
  return pipeFailed ? EXIT_RUNTIME_FAILURE : result;
}

} // namespace

std::string captureOpenString(const ExtcapCapture &capture, const std::string &deviceId) {
  std::string params = deviceId + ";" + capture.adapter.serial + ";";
  if (capture.timing.empty()) {
    return params + capture.bitRateKbps;
  }
  params += "0;";
  for (const char c : capture.timing) {
    params += c == ',' ? ';' : c;
  }
  return params;
}

int runExtcapCapture(const ExtcapCapture &capture) {
#if !defined(_WIN32)
  // A reader that went away shows as a failed write, not as a signal that ends the process.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  // The pipe first: Wireshark waits for it to be opened, and shows what this process wrote on
  // stderr once it is closed again.
  FILE *pipe = std::fopen(capture.fifo.c_str(), "wb");
  if (pipe == nullptr) {
    printError("cannot open the pipe " + capture.fifo + ": " + std::strerror(errno));
    return EXIT_RUNTIME_FAILURE;
  }
  const int result = captureInto(pipe, capture);
  std::fclose(pipe);
  return result;
}

} // namespace canaltool
