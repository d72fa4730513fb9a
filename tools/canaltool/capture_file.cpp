/*
 * Opens a capture or log, picks a reader by the file's content and passes its frames on.
 * startReading examines the first HEAD_SIZE bytes, returns to the start and creates the matching
 * reader; open and rewind both go through it, and next, error and notes then ask that reader. They
 * dereference reader_ unchecked, so they may be called only after open or rewind has succeeded.
 * Paths and reasons are escaped before they are put into messages.
 */
#include "capture_file.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "candump_log_reader.h"
#include "formats/asc_log.h"
#include "formats/blf_log.h"
#include "formats/pcap_reader.h"
#include "pcapng_format.h"
#include "pcapng_reader.h"

namespace canaltool {
namespace {

// How much of the start of a file tells its format.
constexpr std::size_t HEAD_SIZE = 4096;

bool startsWith(const std::string &head, const char *prefix, std::size_t size) {
  return head.size() >= size && head.compare(0, size, prefix, size) == 0;
}

// Text files hold no zero bytes; control characters they may (and are escaped when quoted).
bool isText(const std::string &head) {
  return head.find('\0') == std::string::npos;
}

// A line that starts (after blanks) with '(', as candump's log lines do.
bool hasLogLine(const std::string &head) {
  // Looks at line starts within the head alone: a first log line that begins beyond it is not
  // found, and the file is refused.
  for (std::size_t start = 0; start < head.size();) {
    const std::size_t first = head.find_first_not_of(" \t", start);
    if (first != std::string::npos && head[first] == '(') {
      return true;
    }
    const std::size_t end = head.find('\n', start);
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  return false;
}

// What a file canaltool does not read seems to be, for the message that refuses it.
std::string guessFormat(const std::string &head) {
  // The split literals matter: a hex escape takes in every hex digit after it, so "\xFD7" or
  // "\x7FE" in one piece would be read as a single, too large character.
  const struct {
    const char *magic;
    std::size_t size;
    const char *name;
  } known[] = {
      {"\x1F\x8B", 2, "gzip-compressed data"},
      {"BZh", 3, "bzip2-compressed data"},
      {"\xFD"
       "7zXZ",
       5, "xz-compressed data"},
      {"\x28\xB5\x2F\xFD", 4, "zstd-compressed data"},
      {"PK\x03\x04", 4, "a zip archive"},
      {"\x7F"
       "ELF",
       4, "an executable"},
  };
  for (const auto &format : known) {
    if (startsWith(head, format.magic, format.size)) {
      return format.name;
    }
  }
  return isText(head) ? "text that is neither a candump log nor an ASC log" : "binary data";
}

} // namespace

std::string escapeControls(const std::string &text) {
  std::string escaped;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x7F up are escaped as well, so non-ASCII text shows as its bytes: 0xC3 becomes
    // \xc3. A backslash already in the text is left as it is.
    if (byte < 0x20 || byte >= 0x7F) {
      static const char HEX[] = "0123456789abcdef";
      escaped += "\\x";
      escaped += HEX[byte >> 4];
      escaped += HEX[byte & 0xF];
    } else {
      escaped += c;
    }
  }
  return escaped;
}

CaptureFile::~CaptureFile() {
  if (file_ != nullptr) {
    std::fclose(file_);
  }
}

bool CaptureFile::open(const std::string &path, std::string &error) {
  path_ = path;
  file_ = std::fopen(path.c_str(), "rb");
  if (file_ == nullptr) {
    error = "cannot open " + escapeControls(path) + ": " + std::strerror(errno);
    return false;
  }
  return startReading(error);
}

bool CaptureFile::startReading(std::string &error) {
  std::string head(HEAD_SIZE, '\0');
  const auto toStart = [&] {
    if (std::fseek(file_, 0, SEEK_SET) == 0) {
      return true;
    }
    error = "cannot seek in " + escapeControls(path_) + ": " + std::strerror(errno);
    return false;
  };
  // Needed by rewind, which comes here with the file position wherever the last reader left it.
  // Input that cannot seek, such as a pipe, is refused here.
  if (!toStart()) {
    return false;
  }
  head.resize(std::fread(head.data(), 1, head.size(), file_));
  if (std::ferror(file_) != 0) {
    error = "cannot read " + escapeControls(path_) + ": " + std::strerror(errno);
    return false;
  }
  // The new reader must see the file from its first byte, including the part just examined.
  if (!toStart()) {
    return false;
  }
  reader_.reset();
  readError_.clear();
  std::uint32_t magic = 0;
  // A file shorter than four bytes keeps magic at 0 and is judged by the tests on head. The copy
  // avoids a misaligned read.
  if (head.size() >= sizeof magic) {
    std::memcpy(&magic, head.data(), sizeof magic);
  }
  if (head.empty()) {
    error = escapeControls(path_) + " is empty: no frames to play";
  } else if (magic == pcapng::SECTION_HEADER_BLOCK) {
    reader_ = std::make_unique<PcapngReader>(file_);
  } else if (pcap::isMagic(magic)) {
    reader_ = std::make_unique<PcapReader>(file_);
  } else if (isBlfMagic(head)) {
    // The binary signatures are tested before the text formats, and ASC before candump, whose test
    // is satisfied by any line starting with '('.
    reader_ = std::make_unique<BlfLogReader>(file_);
  } else if (isText(head) && looksLikeAscLog(head)) {
    reader_ = std::make_unique<AscLogReader>(file_);
  } else if (isText(head) && hasLogLine(head)) {
    reader_ = std::make_unique<CandumpLogReader>(file_);
  } else {
    error = escapeControls(path_) + ": not a capture or log canaltool can read (it looks like " +
            guessFormat(head) + ")";
  }
  return reader_ != nullptr;
}

bool CaptureFile::next(RecordedFrame &frame) {
  if (reader_->next(frame)) {
    ++framesRead_;
    return true;
  }
  // A reader that stops without an error of its own may have met a failed read; unless the
  // stream's error flag is checked, that would pass for a normal end of file.
  if (reader_->error().empty() && std::ferror(file_) != 0) {
    readError_ = std::string("cannot read: ") + std::strerror(errno);
  }
  return false;
}

bool CaptureFile::rewind(std::string &error) {
  // The format is detected anew and a fresh reader made, but framesRead_ is not reset: it counts
  // on over repeated passes.
  return startReading(error);
}

std::string CaptureFile::error() const {
  const std::string &reason = readError_.empty() ? reader_->error() : readError_;
  // The reader's reason is escaped along with the path, since it can quote text from the file, as
  // the candump reader does with a bad stamp.
  return reason.empty() ? "" : escapeControls(path_ + ": " + reason);
}

std::string CaptureFile::notes() const {
  std::string text;
  const std::string path = escapeControls(path_);
  if (reader_->cutShort()) {
    text = path + " ends inside a block (cut short?): replayed up to its last whole frame";
  }
  if (reader_->skipped() > 0) {
    text += (text.empty() ? path + ": " : "; ") + std::to_string(reader_->skipped()) +
            " packets skipped (not classic CAN data or remote frames)";
  }
  return text;
}

} // namespace canaltool
