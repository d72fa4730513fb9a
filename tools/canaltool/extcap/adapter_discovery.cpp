#include "extcap/adapter_discovery.h"

#include <cstdint>
#include <cstdlib>
#include <optional>

#include "driver/canal_driver.h"
#include "driver/dynamic_library.h"

namespace canaltool {
namespace {

using ListAdapters = std::int32_t (*)(char *buffer, std::uint32_t capacity);

// An interface path's pieces: \\?\usb#vid_VVVV&pid_PPPP#SERIAL#{CLASS}.
constexpr size_t SERIAL_PIECE = 2;
// Far more than any machine's adapters take; a longer answer is not believed.
constexpr std::int32_t MAX_LISTING = 1 << 20;

std::string simulatedList() {
  const char *list = std::getenv("CANALUSB_SIM");
  return list != nullptr ? list : "";
}

std::string serialOfPath(const std::string &path) {
  size_t start = 0;
  for (size_t piece = 0; piece < SERIAL_PIECE; ++piece) {
    start = path.find('#', start);
    if (start == std::string::npos) {
      return "";
    }
    ++start;
  }
  return path.substr(start, path.find('#', start) - start);
}

// The serials the listing library (libcanalusb-list, canalusb-list.dll on Windows) reports,
// beside the driver or where the loader finds it. The library stays loaded, as every library
// this tool loads does.
// Empty when the library is not there.
std::optional<std::vector<std::string>> listedSerials(const std::string &driverPath) {
  static DynamicLibrary library;
  std::string error;
#if defined(_WIN32)
  const std::string name = "canalusb-list.dll";
  const std::string beside = driverPath.substr(0, driverPath.find_last_of("/\\") + 1) + name;
#else
  const std::string name = "libcanalusb-list.so.1";
  const std::string beside = driverPath.substr(0, driverPath.find_last_of('/') + 1) + name;
#endif
  if (!library.loaded() && !(fileExists(beside) && library.load(beside, error)) &&
      !library.load(name, error)) {
    return std::nullopt;
  }
  const auto list = reinterpret_cast<ListAdapters>(library.symbol("canalusbListAdapters"));
  if (list == nullptr) {
    return std::nullopt;
  }
  std::string text;
  for (std::int32_t length = list(nullptr, 0); length >= 0 && length < MAX_LISTING;) {
    text.assign(static_cast<size_t>(length) + 1, '\0');
    const std::int32_t again = list(text.data(), static_cast<std::uint32_t>(text.size()));
    if (again >= 0 && again < static_cast<std::int32_t>(text.size())) {
      text.resize(static_cast<size_t>(again));
      break;
    }
    length = again; // the list grew since it was measured
    text.clear();
  }
  std::vector<std::string> serials;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    serials.push_back(serialOfPath(text.substr(start, end - start)));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return serials;
}

} // namespace

std::string adapterDriverPath(AdapterDriver driver) {
  return driverLibraryPath(driver == AdapterDriver::Simulated);
}

std::vector<ExtcapAdapter> discoverAdapters() {
  std::vector<ExtcapAdapter> adapters;
  const std::string nativePath = adapterDriverPath(AdapterDriver::Native);
  if (!nativePath.empty()) {
    const auto serials = listedSerials(nativePath);
    if (!serials) {
      // Without the listing library, one interface opens the first adapter present.
      adapters.push_back({AdapterDriver::Native, FIRST_ADAPTER_SERIAL, "*"});
    }
    for (const std::string &serial : serials.value_or(std::vector<std::string>{})) {
      adapters.push_back({AdapterDriver::Native, serial, "*"});
    }
  }
  if (!adapterDriverPath(AdapterDriver::Simulated).empty()) {
    for (const ExtcapAdapter &adapter : simulatedAdapters(simulatedList())) {
      adapters.push_back(adapter);
    }
  }
  return adapters;
}

std::string defaultDeviceId(const ExtcapAdapter &adapter) {
  if (adapter.driver == AdapterDriver::Simulated) {
    for (const ExtcapAdapter &listed : simulatedAdapters(simulatedList())) {
      if (listed.serial == adapter.serial) {
        return listed.deviceId;
      }
    }
  }
  return "*";
}

} // namespace canaltool
