// Keeps the driver library loaded while an adapter is open. An application that unloads the
// library with channels still open leaves their workers running in its code until the process
// ends; so every open adapter holds a reference to the library, dropped when it is closed.
// Linked into a program rather than a library, both do nothing that matters: a program is
// never unloaded.
#pragma once

namespace canalusb::backends {

// One more reference to the library this code is part of.
void holdLibrary();
// Drops a reference that holdLibrary took. The caller is an application's call into the
// library, so the application's own reference keeps the code mapped until it returns.
void releaseLibrary();

} // namespace canalusb::backends
