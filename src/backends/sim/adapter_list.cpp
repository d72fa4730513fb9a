/*
 * Turns a comma-separated text into adapter configurations, all or nothing. The list parser cuts
 * the text at each comma and hands the piece to parseEntry, and the first piece that fails
 * discards the whole result. Pieces stay views into the text until a serial is copied for its
 * configuration.
 */
#include "backends/sim/adapter_list.h"

namespace canalusb::sim {
namespace {

constexpr uint32_t MAX_DEVICE_ID = 65535;
constexpr size_t MAX_DEVICE_ID_DIGITS = 5;

bool isSerialChar(char c) {
  return c > 0x20 && c < 0x7F && c != '#' && c != ',' && c != ':';
}

std::optional<AdapterConfig> parseEntry(std::string_view entry) {
  const size_t colon = entry.find(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view serial = entry.substr(0, colon);
  const std::string_view id = entry.substr(colon + 1);
  if (serial.empty() || serial.size() > MAX_SERIAL_TEXT_CHARS) {
    return std::nullopt;
  }
  for (const char c : serial) {
    if (!isSerialChar(c)) {
      return std::nullopt;
    }
  }
  if (id.empty() || id.size() > MAX_DEVICE_ID_DIGITS) {
    return std::nullopt;
  }
  uint32_t deviceId = 0;
  for (const char c : id) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    // Cannot wrap: at most five digits get here, so the largest value is 99999, which the range
    // check below refuses.
    deviceId = deviceId * 10 + static_cast<uint32_t>(c - '0');
  }
  if (deviceId > MAX_DEVICE_ID) {
    return std::nullopt;
  }
  return makeAdapterConfig(std::string(serial), deviceId);
}

} // namespace

std::optional<std::vector<AdapterConfig>> parseAdapterList(std::string_view text) {
  if (text.empty()) {
    text = DEFAULT_ADAPTER_LIST;
  }
  std::vector<AdapterConfig> adapters;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    // After a trailing comma start equals the text's size, which substr accepts; the entry is then
    // empty and parseEntry refuses it, so "A:1," yields nothing.
    const std::string_view entry = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    std::optional<AdapterConfig> config = parseEntry(entry);
    if (!config) {
      return std::nullopt;
    }
    adapters.push_back(std::move(*config));
    if (comma == std::string_view::npos) {
      return adapters;
    }
    start = comma + 1;
  }
}

} // namespace canalusb::sim
