// formats/: the files canaltool records into and replays from, one file per format (pcapng.h,
// pcap.h, candump_log.h, asc_log.h, blf_log.h, each with its reader and its writer if it has
// one), and the table below that names them; and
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
  // True when a file that starts with these bytes (up to FORMAT_HEAD_SIZE of them) is in
  // this format: its magic, or for a text format its syntax.
  bool (*recognizes)(const std::uint8_t *head, std::size_t size);
  // in is open at the start of the file and stays the caller's.
  std::unique_ptr<CaptureReader> (*openReader)(FILE *in);
  // A file at path ("-": stdout) ready for channels; null with the reason in error. Null for
  // a format canaltool only reads.
  std::unique_ptr<CaptureWriter> (*openWriter)(const std::string &path, std::string &error);
};

// Every format, in the order their first bytes are tried.
std::span<const CaptureFormat> captureFormats();

// The format of a file that starts with head; null when none recognizes it.
const CaptureFormat *formatOfFile(const std::uint8_t *head, std::size_t size);

// What a file no format recognizes seems to be, for the message that refuses it:
// "gzip-compressed data", "binary data", ...
std::string guessUnreadableFormat(const std::uint8_t *head, std::size_t size);

// The format of that name; it must be in the table.
const CaptureFormat &captureFormat(const std::string &name);

// How many first bytes formatOfFile looks at: text formats are told by their first lines.
constexpr std::size_t FORMAT_HEAD_SIZE = 4096;

} // namespace canaltool
