// Keeps the driver library loaded once it has opened an adapter. An application that unloads
// the library with channels still open leaves their workers running in its code, and may
// still close them through the pointers it kept; the close of the last one cannot drop the
// library's last reference, since its own code would be unmapped under it. So the first open
// adapter makes the library permanent: it stays loaded until the process ends, and a later
// load finds it, with everything it made, again. Linked into a program rather than a
// library, this does nothing that matters: a program is never unloaded.
#pragma once

namespace canalusb::backends {

// Makes the library this code is part of permanent (once; later calls do nothing).
void holdLibrary();

} // namespace canalusb::backends
