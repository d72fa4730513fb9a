// A shared library loaded at run time by path, with symbol look-up.
#pragma once

#include <string>

namespace canaltool {

class DynamicLibrary {
public:
  DynamicLibrary() = default;
  DynamicLibrary(const DynamicLibrary &) = delete;
  DynamicLibrary &operator=(const DynamicLibrary &) = delete;
  ~DynamicLibrary();

  // Loads the library at path; on failure returns false and describes why in error.
  bool load(const std::string &path, std::string &error);
  // The address of an exported symbol, or null when the library has none of that name.
  void *symbol(const char *name) const;
  bool loaded() const { return handle_ != nullptr; }

private:
  void *handle_ = nullptr;
};

// The directory that holds the running executable (with a trailing separator), or "".
std::string executableDirectory();

// True when a regular file exists at path.
bool fileExists(const std::string &path);

} // namespace canaltool
