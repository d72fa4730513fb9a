// formats/: the files canaltool records into and replays from, one file per format (pcapng.h,
// candump_log.h, each with its reader and writer), and the table below that names them; and
// the layouts they share: the captured SocketCAN frame, a recorded frame, candump's text
// lines, the printer of frames on the terminal, and the mapping of adapter timestamps to host
// time. A new format is one new file and one entry in the table. It uses common/ and the
// public CANAL header only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>

#include "formats/capture_reader.h"
#include "formats/capture_writer.h"

namespace canaltool {

struct CaptureFormat {
  const char *name;      // what dump's options and messages call it
  const char *extension; // the usual ending of its file names
  // True when a file that starts with these bytes is in this format; null for the format of
  // files that no other format claims, which comes last.
  bool (*recognizes)(const std::uint8_t *head, std::size_t size);
  // in is open at the start of the file and stays the caller's.
  std::unique_ptr<CaptureReader> (*openReader)(FILE *in);
  // A file at path ("-": stdout) ready for channels; null with the reason in error.
  std::unique_ptr<CaptureWriter> (*openWriter)(const std::string &path, std::string &error);
};

// Every format, in the order their first bytes are tried.
std::span<const CaptureFormat> captureFormats();

// The format of a file that starts with head.
const CaptureFormat &formatOfFile(const std::uint8_t *head, std::size_t size);

// The format of that name; it must be in the table.
const CaptureFormat &captureFormat(const std::string &name);

// How many first bytes formatOfFile needs at most.
constexpr std::size_t FORMAT_HEAD_SIZE = 4;

} // namespace canaltool
