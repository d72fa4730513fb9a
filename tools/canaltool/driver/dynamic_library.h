// A shared library loaded at run time by path, with symbol look-up.
#pragma once

#include <string>

namespace canaltool {

// A loaded library stays loaded until the process ends: a CANAL driver may keep objects
// and threads for the life of the process, which must not outlive its code.
class DynamicLibrary {
public:
  DynamicLibrary() = default;
  DynamicLibrary(const DynamicLibrary &) = delete;
  DynamicLibrary &operator=(const DynamicLibrary &) = delete;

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

// The file the system's loader takes for a bare library name (its soname, searched through
// LD_LIBRARY_PATH, the loader's cache and the default directories), or "" when it finds none
// or the platform has no such search.
std::string loaderPath(const char *name);

// True when a regular file exists at path.
bool fileExists(const std::string &path);

} // namespace canaltool
