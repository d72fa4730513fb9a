// info: what the driver and the adapter report about themselves, as a table.
#include <cstdio>

#include "cli/commands.h"
#include "common/bus_load.h"
#include "common/interrupt_flag.h"
#include "common/option_parser.h"
#include "common/result_names.h"
#include "driver/channel_session.h"

namespace canaltool {
namespace {

// How long info watches the bus to tell its load, by default and at most.
constexpr unsigned DEFAULT_LOAD_WINDOW_MS = 500;
// One minute. The lower end is 0, which leaves the bus section out.
constexpr unsigned MAX_LOAD_WINDOW_MS = 60'000;

// Prints rows as they come and remembers the first failed call, so that one failing query does not
// keep the rest of the table from being shown.
class InfoTable {
public:
  void row(const char *label, const std::string &value) {
    std::printf("  %-22s %s\n", label, value.c_str());
  }
  // Headings start at the margin, rows are indented by two spaces.
  void heading(const char *title) { std::printf("%s\n", title); }
  // A row for a failed call; the first failure decides the exit code.
  void failure(const char *label, const char *call, int32_t code) {
    row(label, std::string("(") + call + " failed: " + describeResult(code) + ")");
    // Later failures still get their row but leave the stored call and code alone. The pointer is
    // kept, not the text, so callers must pass a string that outlives the table, such as a
    // literal.
    if (firstFailedCall_ == nullptr) {
      firstFailedCall_ = call;
      firstFailure_ = code;
    }
  }
  // Call it last: its result is the exit code of the command.
  int finish() {
    // Pushes the buffered table out before the failure is reported, so that the two do not appear
    // in the wrong order.
    std::fflush(stdout);
    if (firstFailedCall_ != nullptr) {
      printCallFailure(firstFailedCall_, firstFailure_);
      return EXIT_RUNTIME_FAILURE;
    }
    return EXIT_OK;
  }

private:
  const char *firstFailedCall_ = nullptr;
  int32_t firstFailure_ = 0;
};

std::string hex32(uint32_t value) {
  char buffer[16];
  // Ten characters and the terminator fit in the buffer; 42 gives 0x0000002A.
  std::snprintf(buffer, sizeof buffer, "0x%08X", static_cast<unsigned>(value));
  return buffer;
}

// The adapter's versions: major, minor and patch in the top three bytes.
std::string version(uint32_t value) {
  char buffer[48];
  // For 0x01020304 this gives "1.2.3 (0x01020304)": the lowest byte shows only in the hexadecimal
  // form.
  std::snprintf(buffer, sizeof buffer, "%u.%u.%u (0x%08X)", (value >> 24) & 0xFFu,
                (value >> 16) & 0xFFu, (value >> 8) & 0xFFu, static_cast<unsigned>(value));
  return buffer;
}

// VID in the high half, PID in the low half.
std::string vidPid(uint32_t value) {
  char buffer[32];
  // For 0x12345678 this gives "1234:5678".
  std::snprintf(buffer, sizeof buffer, "%04X:%04X", (value >> 16) & 0xFFFFu, value & 0xFFFFu);
  return buffer;
}

// Shows both notations, so 42 reads "0x0000002A (42)".
std::string serialNumber(uint32_t value) {
  return hex32(value) + " (" + std::to_string(value) + ")";
}

using ValueQuery = int32_t(CANAL_CALL *)(canalHandle, uint32_t *);

// Runs one query that fills a 32-bit value and prints it through the given format function. A
// failure becomes a row too, and the caller goes on with the next query.
void valueRow(InfoTable &table, canalHandle handle, const char *label, const char *call,
              ValueQuery query, std::string (*format)(uint32_t)) {
  uint32_t value = 0;
  const int32_t rc = query(handle, &value);
  if (rc == CANAL_ERROR_SUCCESS) {
    table.row(label, format(value));
  } else {
    table.failure(label, call, rc);
  }
}

// Reads the value as signed, so 0xFFFFFFFF prints as -1.
std::string decimal(uint32_t value) {
  return std::to_string(static_cast<int32_t>(value));
}

void statisticsRows(InfoTable &table, CanalDriver &driver, canalHandle handle) {
  canalStatistics stats{};
  const int32_t rc = driver.getStatistics(handle, &stats);
  // The heading is printed before the result is looked at, so that a failure row also stands under
  // it.
  table.heading("Statistics");
  if (rc != CANAL_ERROR_SUCCESS) {
    table.failure("counters", "CanalGetStatistics", rc);
    return;
  }
  table.row("received frames", std::to_string(stats.cntReceiveFrames));
  table.row("transmitted frames", std::to_string(stats.cntTransmitFrames));
  table.row("received data bytes", std::to_string(stats.cntReceiveData));
  table.row("transmitted data bytes", std::to_string(stats.cntTransmitData));
  table.row("overruns", std::to_string(stats.cntOverruns));
  table.row("bus warnings", std::to_string(stats.cntBusWarnings));
  table.row("bus off", std::to_string(stats.cntBusOff));
}

// The bus load over a window of the channel's counters, and its error counters at its end.
void busRows(InfoTable &table, CanalDriver &driver, canalHandle handle, const std::string &params,
             unsigned windowMs) {
  table.heading("Bus");
  // 0 means that the open string gives no bit rate. The section is still printed then, with a note
  // in place of the rate and the load.
  const std::uint32_t bitRate = openStringBitRate(params);
  // Whole kbit/s: the division drops the remainder, so 83333 shows as 83.
  table.row("bit rate", bitRate != 0 ? std::to_string(bitRate / 1000) + " kbit/s"
                                     : "(not given by the open string)");
  CounterLoadMeter meter(bitRate);
  canalStatistics first{};
  canalStatistics last{};
  int32_t rc = driver.getStatistics(handle, &first);
  if (rc == CANAL_ERROR_SUCCESS) {
    // The first sample is only the starting point, hence no elapsed time; the load comes from the
    // second one.
    meter.sample(first, 0);
    sleepUnlessInterrupted(windowMs);
    // Reuses rc, so that the check below covers a failure of either reading.
    rc = driver.getStatistics(handle, &last);
  }
  if (rc != CANAL_ERROR_SUCCESS) {
    table.failure("bus load", "CanalGetStatistics", rc);
    return;
  }
  char load[96];
  // The meter takes seconds: dividing by 1000.0 turns 500 into 0.5, where an integer division
  // would give 0. The frame counts are differences between the two readings, not totals since the
  // channel was opened.
  std::snprintf(load, sizeof load, "%.1f %% over %u ms (%u frames in, %u out)",
                meter.sample(last, windowMs / 1000.0), windowMs,
                static_cast<unsigned>(last.cntReceiveFrames - first.cntReceiveFrames),
                static_cast<unsigned>(last.cntTransmitFrames - first.cntTransmitFrames));
  // The text above is composed in either case and dropped when there was no bit rate.
  table.row("bus load", bitRate != 0 ? load : "(no bit rate to compare with)");
  // These are the totals from the second reading, not the change over the window.
  table.row("error counters", "overruns " + std::to_string(last.cntOverruns) + ", bus warnings " +
                                  std::to_string(last.cntBusWarnings) + ", bus off " +
                                  std::to_string(last.cntBusOff));
}

} // namespace

// Checks the options before opening the channel, so a usage error does not touch the adapter.
// After that, failed queries show up as rows, and the exit code is settled at the end by the
// table.
int infoCommand(ToolContext &context, const Arguments &args) {
  OptionParser parser(args, {{'m', "measure", true}});
  int option = 0;
  std::string value;
  unsigned windowMs = DEFAULT_LOAD_WINDOW_MS;
  while (parser.next(option, value)) {
    // There is only one option, so its id need not be looked at.
    windowMs = parseUnsigned(value, MAX_LOAD_WINDOW_MS, "-m");
  }
  if (!parser.positionals().empty()) {
    throw UsageError("info takes no argument '" + parser.positionals().front() + "'");
  }
  // Owns the channel for the rest of the function; the session, driver and handle taken from it
  // below must not be used beyond that.
  const std::unique_ptr<ChannelSession> channel = context.openChannel();
  if (!channel) {
    return EXIT_RUNTIME_FAILURE;
  }
  ChannelSession &session = *channel;
  CanalDriver *driver = &session.driver();
  const canalHandle handle = session.handle();
  InfoTable table;
  table.heading("Driver");
  table.row("library", driver->path + (driver->isSimulator() ? " (simulated adapters)" : ""));
  // This call and the two version calls below return their value directly, with no result code, so
  // they have no failure row.
  table.row("level", std::to_string(driver->getLevel(handle)));
  table.row("interface version", hex32(driver->getVersion()));
  table.row("driver version", hex32(driver->getDllVersion()));
  table.heading("Adapter");
  table.row("open string", context.options().params);
  valueRow(table, handle, "device id", "CanalGetDeviceId", driver->getDeviceId, decimal);
  valueRow(table, handle, "serial number", "CanalGetSerialNumber", driver->getSerialNumber,
           serialNumber);
  valueRow(table, handle, "hardware version", "CanalGetHardwareVersion", driver->getHardwareVersion,
           version);
  valueRow(table, handle, "firmware version", "CanalGetFirmwareVersion", driver->getFirmwareVersion,
           version);
  valueRow(table, handle, "bootloader version", "CanalGetBootloaderVersion",
           driver->getBootloaderVersion, version);
  valueRow(table, handle, "VID:PID", "CanalGetVidPid", driver->getVidPid, vidPid);
  // The call gets the size of the buffer along with it, and the zeroed contents leave an empty
  // text if nothing is written.
  char vendor[64] = {};
  const int32_t vendorRc = driver->getVendor(handle, sizeof vendor, vendor);
  if (vendorRc == CANAL_ERROR_SUCCESS) {
    table.row("vendor text", vendor);
  } else {
    table.failure("vendor text", "CanalGetVendor", vendorRc);
  }
  // The driver composes the vendor string for the channel with the first handle (1681),
  // which is this one unless the process holds others.
  const char *vendorString = driver->getVendorString();
  // A null pointer must not reach the string parameter of row, so it is replaced by a note.
  table.row("vendor string", vendorString != nullptr ? vendorString : "(none)");
  canalStatus status{};
  const int32_t statusRc = driver->getStatus(handle, &status);
  if (statusRc == CANAL_ERROR_SUCCESS) {
    table.row("channel status", hex32(status.channel_status));
  } else {
    table.failure("channel status", "CanalGetStatus", statusRc);
  }
  statisticsRows(table, *driver, handle);
  // "-m 0" skips the wait as well as the section.
  if (windowMs != 0) {
    busRows(table, *driver, handle, context.options().params, windowMs);
  }
  return table.finish();
}

} // namespace canaltool
