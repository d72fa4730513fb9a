/*
 * Turns classic CAN frames into BLF bytes and BLF bytes back into frames. On the way out BlfLog
 * hands frames to BlfLogWriter, which lays them out as objects in pending_; once 84 are waiting,
 * or at a flush or the finish, takeContainer() wraps them in an uncompressed container. On the way
 * in next() reads the file header once, then alternates between parseObject(), which consumes
 * data_ from pos_, and readContainer(), which appends to it when the objects run out. A non-empty
 * error_ ends reading for good, while input that merely stops early sets cutShort_ and leaves
 * error_ empty.
 */
#include "formats/blf_log.h"

#include <algorithm>
#include <cstring>

#include "formats/frame_printer.h"
#include "formats/local_time.h"
#include "formats/output_file.h"

#ifdef CANALTOOL_HAVE_ZLIB
#include <zlib.h>
#endif

namespace canaltool {
namespace {

constexpr char FILE_SIGNATURE[] = "LOGG";
constexpr char OBJECT_SIGNATURE[] = "LOBJ";
constexpr std::size_t SIGNATURE_SIZE = 4;
constexpr std::size_t FILE_HEADER_READ = 72; // up to the stop time; the rest is padding
constexpr std::size_t START_TIME_OFFSET = 40;
constexpr std::size_t MAX_FILE_HEADER = 4096;
constexpr std::size_t OBJECT_HEADER_BASE = 16;
constexpr std::size_t OBJECT_HEADER_V1 = 16;
constexpr std::size_t OBJECT_HEADER_V2 = 24;
constexpr std::size_t CONTAINER_HEADER = 16;
constexpr std::size_t CAN_MESSAGE_BODY = 16;
constexpr std::uint32_t LOG_CONTAINER = 10;
constexpr std::uint32_t CAN_MESSAGE = 1;
constexpr std::uint32_t CAN_MESSAGE2 = 86;
constexpr std::uint32_t CAN_ERROR_EXT = 73;
constexpr std::uint32_t CAN_FD_MESSAGE = 100;
constexpr std::uint32_t CAN_FD_MESSAGE_64 = 101;
constexpr std::uint16_t NO_COMPRESSION = 0;
constexpr std::uint16_t ZLIB_DEFLATE = 2;
constexpr std::uint32_t TIME_TEN_MICROS = 1;
constexpr std::uint32_t TIME_ONE_NANOS = 2;
// Kept in the identifier's top bit: extended 0x123 is stored as 0x80000123, which tells it from
// standard 0x123.
constexpr std::uint32_t EXTENDED_FLAG = 0x80000000u;
constexpr std::uint8_t REMOTE_FLAG = 0x80;
constexpr std::uint32_t EXTENDED_ID_MASK = 0x1FFFFFFFu;
constexpr std::uint32_t STANDARD_ID_MASK = 0x7FFu;
constexpr unsigned MAX_CLASSIC_LENGTH = 8;
// Bounds on what a damaged file may make the reader hold: far beyond what writers produce
// (python-can's containers hold 128 KiB, a CAN object under 100 bytes).
constexpr std::uint32_t MAX_CONTAINER = 16u << 20;
constexpr std::uint32_t MAX_INNER_OBJECT = 1u << 20;
constexpr std::int64_t MICROS_PER_MILLI = 1000;

// Writes sizeof(T) bytes, lowest first, whatever the host's byte order: a uint16_t 0x1234 becomes
// 34 12. The argument's type fixes the field's width, hence the casts at the calls.
template <typename T> void put(std::vector<std::uint8_t> &bytes, T value) {
  for (std::size_t i = 0; i < sizeof value; ++i) {
    bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i)));
  }
}

template <typename T> T get(const std::uint8_t *bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    value |= std::uint64_t{bytes[i]} << (8 * i);
  }
  return static_cast<T>(value);
}

void putSignature(std::vector<std::uint8_t> &bytes, const char *signature) {
  for (std::size_t i = 0; i < SIGNATURE_SIZE; ++i) {
    bytes.push_back(static_cast<std::uint8_t>(signature[i]));
  }
}

void putSystemTime(std::vector<std::uint8_t> &bytes, std::int64_t micros) {
  const LocalTime time = toLocalTime(micros);
  for (const int field : {time.year, time.month, time.weekday, time.day, time.hour, time.minute,
                          time.second, time.millisecond}) {
    put(bytes, static_cast<std::uint16_t>(field));
  }
}

// 0 for the all-zero time of a file that names none, or fields that name no time.
std::int64_t getSystemTime(const std::uint8_t *bytes) {
  LocalTime time;
  time.year = get<std::uint16_t>(bytes);
  time.month = get<std::uint16_t>(bytes + 2);
  time.day = get<std::uint16_t>(bytes + 6);
  time.hour = get<std::uint16_t>(bytes + 8);
  time.minute = get<std::uint16_t>(bytes + 10);
  time.second = get<std::uint16_t>(bytes + 12);
  time.millisecond = get<std::uint16_t>(bytes + 14);
  std::int64_t micros = 0;
  return fromLocalTime(time, micros) ? micros : 0;
}

// Clamps instead of overflowing, since the file chooses the values. With a negative b the sum can
// only overflow downward, so b's sign tells which limit applies.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? (b < 0 ? INT64_MIN : INT64_MAX) : sum;
}

} // namespace

bool isBlfLog(const std::uint8_t *head, std::size_t size) {
  return size >= SIGNATURE_SIZE && std::memcmp(head, FILE_SIGNATURE, SIGNATURE_SIZE) == 0;
}

std::unique_ptr<CaptureReader> openBlfLogReader(FILE *in) {
  return std::make_unique<BlfLogReader>(in);
}

// The file header keeps the start to the millisecond, and readers add the stamps to that, so
// stamps must count from the same rounded value. A start of 1700000000123456 becomes
// 1700000000123000; counting from the unrounded one would shift frames by 456 us on reading.
BlfLogWriter::BlfLogWriter(std::int64_t startMicros)
    : start_(startMicros / MICROS_PER_MILLI * MICROS_PER_MILLI), stop_(start_) {}

// The sizes grow in takeContainer() but the object count already in frame(), so they agree only
// when no frames are pending. The fields up to the stop time fill 72 bytes, with the start at
// offset 40, where readHeader() looks for it.
std::vector<std::uint8_t> BlfLogWriter::header() const {
  std::vector<std::uint8_t> bytes;
  putSignature(bytes, FILE_SIGNATURE);
  put(bytes, static_cast<std::uint32_t>(FILE_HEADER_SIZE));
  // Application 0 (none of the known ones) 0.0.0; format version 2.6.8.1.
  for (const std::uint8_t field : {0, 0, 0, 0, 2, 6, 8, 1}) {
    put(bytes, field);
  }
  put(bytes, fileSize_);
  put(bytes, uncompressedSize_);
  put(bytes, objects_);
  put(bytes, std::uint32_t{0}); // objects read
  putSystemTime(bytes, start_);
  putSystemTime(bytes, stop_);
  bytes.resize(FILE_HEADER_SIZE, 0);
  return bytes;
}

// Appends one object of 48 bytes: 16 of base header, 16 of version 1 header and 16 of message. A
// frame 1500 us after the start is stamped 1500000.
bool BlfLogWriter::frame(std::uint32_t channel, std::int64_t hostMicros, const canalMsg &message) {
  // A frame of another channel may be stamped before the start: it goes at 0.
  const auto nanos =
      static_cast<std::uint64_t>(std::max<std::int64_t>(hostMicros - start_, 0)) * 1000u;
  stop_ = std::max(stop_, hostMicros);
  const bool extended = (message.flags & CANAL_IDFLAG_EXTENDED) != 0;
  const bool remote = (message.flags & CANAL_IDFLAG_RTR) != 0;
  const std::size_t objectSize = OBJECT_HEADER_BASE + OBJECT_HEADER_V1 + CAN_MESSAGE_BODY;
  putSignature(pending_, OBJECT_SIGNATURE);
  put(pending_, static_cast<std::uint16_t>(OBJECT_HEADER_BASE + OBJECT_HEADER_V1));
  put(pending_, std::uint16_t{1}); // header version
  put(pending_, static_cast<std::uint32_t>(objectSize));
  put(pending_, CAN_MESSAGE);
  put(pending_, TIME_ONE_NANOS);
  put(pending_, std::uint16_t{0}); // client index
  put(pending_, std::uint16_t{0}); // object version
  put(pending_, nanos);
  put(pending_, static_cast<std::uint16_t>(channel + 1));
  put(pending_, static_cast<std::uint8_t>(remote ? REMOTE_FLAG : 0)); // received
  put(pending_,
      static_cast<std::uint8_t>(std::min<unsigned>(message.sizeData, MAX_CLASSIC_LENGTH)));
  // The mask keeps stray high bits of a standard identifier from being read back as the extended
  // mark.
  put(pending_, (message.id & (extended ? EXTENDED_ID_MASK : STANDARD_ID_MASK)) |
                    (extended ? EXTENDED_FLAG : 0));
  // All eight bytes go out even for a shorter frame, which keeps the object at 48 bytes.
  for (std::size_t i = 0; i < MAX_CLASSIC_LENGTH; ++i) {
    put(pending_, remote ? std::uint8_t{0} : message.data[i]);
  }
  ++objects_;
  // True at exactly 84, so the caller must take the container then: the count would otherwise run
  // past and not report full again. 84 objects of 48 bytes plus 32 bytes of headers make 4064,
  // within the 4096 that Linux writes to a pipe atomically.
  return ++pendingFrames_ == FRAMES_PER_CONTAINER;
}

std::vector<std::uint8_t> BlfLogWriter::takeContainer() {
  std::vector<std::uint8_t> bytes;
  if (pending_.empty()) {
    return bytes;
  }
  // Every object is a multiple of four bytes long: no padding follows the container.
  const std::size_t objectSize = OBJECT_HEADER_BASE + CONTAINER_HEADER + pending_.size();
  putSignature(bytes, OBJECT_SIGNATURE);
  put(bytes, static_cast<std::uint16_t>(OBJECT_HEADER_BASE));
  put(bytes, std::uint16_t{1});
  put(bytes, static_cast<std::uint32_t>(objectSize));
  put(bytes, LOG_CONTAINER);
  put(bytes, NO_COMPRESSION);
  bytes.resize(bytes.size() + 6, 0);
  put(bytes, static_cast<std::uint32_t>(pending_.size()));
  bytes.resize(bytes.size() + 4, 0);
  bytes.insert(bytes.end(), pending_.begin(), pending_.end());
  fileSize_ += bytes.size();
  uncompressedSize_ += bytes.size();
  pending_.clear();
  pendingFrames_ = 0;
  return bytes;
}

bool BlfLogReader::fail(const std::string &text) {
  error_ = text;
  return false;
}

bool BlfLogReader::readHeader() {
  std::uint8_t header[FILE_HEADER_READ];
  const std::size_t got = std::fread(header, 1, sizeof header, in_);
  if (got != sizeof header) {
    // No byte at all is an empty recording, not a cut one; part of a header is a cut.
    cutShort_ = got != 0;
    return false;
  }
  if (std::memcmp(header, FILE_SIGNATURE, SIGNATURE_SIZE) != 0) {
    return fail("not a BLF file (no LOGG signature)");
  }
  const std::uint32_t size = get<std::uint32_t>(header + 4);
  if (size < FILE_HEADER_READ || size > MAX_FILE_HEADER) {
    return fail("damaged BLF file: a header of " + std::to_string(size) + " bytes");
  }
  std::vector<std::uint8_t> rest(size - FILE_HEADER_READ);
  if (!rest.empty() && std::fread(rest.data(), 1, rest.size(), in_) != rest.size()) {
    cutShort_ = true;
    return false;
  }
  start_ = getSystemTime(header + START_TIME_OFFSET);
  started_ = true;
  return true;
}

// The next log container's data appended to data_; false at the end of the file.
bool BlfLogReader::readContainer() {
  for (;;) {
    std::uint8_t base[OBJECT_HEADER_BASE];
    const std::size_t got = std::fread(base, 1, sizeof base, in_);
    if (got != sizeof base) {
      cutShort_ = cutShort_ || got != 0;
      return false;
    }
    if (std::memcmp(base, OBJECT_SIGNATURE, SIGNATURE_SIZE) != 0) {
      return fail("damaged BLF file: no object where one should start");
    }
    const std::uint32_t size = get<std::uint32_t>(base + 8);
    const std::uint32_t type = get<std::uint32_t>(base + 12);
    if (size < OBJECT_HEADER_BASE || size - OBJECT_HEADER_BASE > MAX_CONTAINER) {
      return fail("damaged BLF file: an object of " + std::to_string(size) + " bytes");
    }
    std::vector<std::uint8_t> body(size - OBJECT_HEADER_BASE);
    const std::size_t read = body.empty() ? 0 : std::fread(body.data(), 1, body.size(), in_);
    const bool whole = read == body.size();
    body.resize(read);
    // Padding after the object, as the common writers count it.
    std::uint8_t padding[4];
    // The count is size % 4, not the distance to the next multiple of four: 49 bytes are followed
    // by 1 byte, not 3. Reading another count would miss the next object's signature.
    if (whole && size % 4 != 0) {
      (void)std::fread(padding, 1, size % 4, in_);
    }
    if (!whole) {
      cutShort_ = true;
    }
    if (type != LOG_CONTAINER || body.size() < CONTAINER_HEADER) {
      if (!whole) {
        return false;
      }
      continue; // not a container, or one cut before its data
    }
    const auto method = get<std::uint16_t>(body.data());
    const auto uncompressed = get<std::uint32_t>(body.data() + 8);
    // Drops what is parsed but keeps the tail, since an object may begin in one container and end
    // in the next: with pos_ at 4000 of 4032 bytes, 32 stay ahead of the new data. pos_ must
    // return to 0 along with this.
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
    if (method == NO_COMPRESSION) {
      // A container cut short still holds the whole objects before the cut.
      data_.insert(data_.end(), body.begin() + CONTAINER_HEADER, body.end());
      return true;
    }
    if (method != ZLIB_DEFLATE) {
      ++skipped_;
      continue;
    }
    if (!whole) {
      return false; // a cut deflated container holds nothing that can be trusted
    }
    if (uncompressed > MAX_CONTAINER) {
      return fail("damaged BLF file: a container of " + std::to_string(uncompressed) +
                  " bytes uncompressed");
    }
#ifdef CANALTOOL_HAVE_ZLIB
    const std::size_t before = data_.size();
    data_.resize(before + uncompressed);
    // Going in, this is the room available; coming out, the bytes produced. uncompress() fails
    // when the data needs more room than announced, and the resize below trims the buffer when it
    // yields less.
    uLongf length = uncompressed;
    if (uncompress(data_.data() + before, &length, body.data() + CONTAINER_HEADER,
                   static_cast<uLong>(body.size() - CONTAINER_HEADER)) != Z_OK) {
      return fail("damaged BLF file: a container that does not inflate");
    }
    data_.resize(before + length);
    return true;
#else
    return fail("this build of canaltool reads no deflated BLF containers");
#endif
  }
}

// False with error_ empty asks for more data, false with error_ set reports damage; true means one
// object was consumed, and taken tells whether it became a frame. pos_ moves only once the whole
// object is there, so the call repeated after readContainer() finds the same object again.
bool BlfLogReader::parseObject(RecordedFrame &frame, bool &taken) {
  taken = false;
  // Objects inside containers may be followed by padding: the next one starts within 4 bytes.
  std::size_t at = pos_;
  while (at + SIGNATURE_SIZE <= data_.size() && at < pos_ + 4 &&
         std::memcmp(data_.data() + at, OBJECT_SIGNATURE, SIGNATURE_SIZE) != 0) {
    ++at;
  }
  // Comes before the signature test, so that a few padding bytes at the end of the data ask for
  // more instead of counting as damage.
  if (at + OBJECT_HEADER_BASE > data_.size()) {
    return false;
  }
  if (std::memcmp(data_.data() + at, OBJECT_SIGNATURE, SIGNATURE_SIZE) != 0) {
    return fail("damaged BLF file: no object where one should start");
  }
  const std::uint8_t *object = data_.data() + at;
  const auto version = get<std::uint16_t>(object + 6);
  const auto size = get<std::uint32_t>(object + 8);
  const auto type = get<std::uint32_t>(object + 12);
  if (size < OBJECT_HEADER_BASE || size > MAX_INNER_OBJECT) {
    return fail("damaged BLF file: an object of " + std::to_string(size) + " bytes");
  }
  if (at + size > data_.size()) {
    return false; // it goes on in the next container
  }
  pos_ = at + size;
  // The message starts at offset 32 under version 1 and at 40 under version 2. Other versions also
  // get 32 here, but return before it is used.
  const std::size_t header =
      OBJECT_HEADER_BASE + (version == 2 ? OBJECT_HEADER_V2 : OBJECT_HEADER_V1);
  if (type == CAN_ERROR_EXT || type == CAN_FD_MESSAGE || type == CAN_FD_MESSAGE_64) {
    ++skipped_;
    return true;
  }
  if ((type != CAN_MESSAGE && type != CAN_MESSAGE2) || (version != 1 && version != 2)) {
    return true; // markers, statistics and the like
  }
  if (size < header + CAN_MESSAGE_BODY) {
    return fail("damaged BLF file: a CAN message object of " + std::to_string(size) + " bytes");
  }
  const auto flags = get<std::uint32_t>(object + OBJECT_HEADER_BASE);
  const auto stamp = get<std::uint64_t>(object + OBJECT_HEADER_BASE + 8);
  const std::uint8_t *body = object + header;
  const auto length = body[3];
  // More than eight bytes would not fit the message's data field, so such a frame is counted as
  // skipped, not clipped.
  if (length > MAX_CLASSIC_LENGTH) {
    ++skipped_;
    return true;
  }
  const auto id = get<std::uint32_t>(body + 4);
  const bool extended = (id & EXTENDED_FLAG) != 0;
  const bool remote = (body[2] & REMOTE_FLAG) != 0;
  canalMsg &message = frame.message;
  message = canalMsg{};
  message.id = id & (extended ? EXTENDED_ID_MASK : STANDARD_ID_MASK);
  message.flags = (extended ? CANAL_IDFLAG_EXTENDED : 0) | (remote ? CANAL_IDFLAG_RTR : 0);
  message.sizeData = length;
  // A remote frame keeps its length, while its data stays zero.
  if (!remote) {
    std::copy_n(body + 8, length, message.data);
  }
  // Tens of microseconds are scaled up, nanoseconds down: 125 in the first unit and 1250000 in the
  // second both give 1250 us. The multiplication stops at the maximum rather than wrapping, and
  // the minimum below keeps the cast from turning negative.
  const std::uint64_t micros = flags == TIME_TEN_MICROS
                                   ? (stamp > UINT64_MAX / 10 ? UINT64_MAX : stamp * 10)
                                   : stamp / 1000; // TIME_ONE_NANOS, as the others read it
  frame.hostMicros =
      saturatingAdd(start_, static_cast<std::int64_t>(std::min<std::uint64_t>(micros, INT64_MAX)));
  frame.interfaceName = std::to_string(get<std::uint16_t>(body));
  taken = true;
  return true;
}

bool BlfLogReader::next(RecordedFrame &frame) {
  if (!error_.empty() || (!started_ && !readHeader())) {
    return false;
  }
  for (;;) {
    bool taken = false;
    while (parseObject(frame, taken)) {
      if (taken) {
        return true;
      }
    }
    // parseObject() returns false both for damage and for lack of data; only the second may go on
    // to read.
    if (!error_.empty()) {
      return false;
    }
    if (!readContainer()) {
      // Up to four leftover bytes may be padding and do not mark a cut.
      if (data_.size() - pos_ > 4) {
        cutShort_ = true; // more than padding: an object begun and never finished
      }
      return false;
    }
  }
}

// Writing: a container for each batch of frames, or sooner when one fills up.

namespace {

class BlfLog : public HeldOutputWriter {
public:
  bool open(const std::string &path, std::string &error) {
    const std::vector<std::uint8_t> header = writer_.header();
    return openWithHeader(path, header.data(), header.size(), error);
  }
  bool addChannel(const std::string &, std::uint32_t &index) override {
    index = channels_++;
    return true;
  }
  // Returns true whatever happens to the output; flush() and finish() are the calls that pass on
  // its result.
  bool write(std::uint32_t channel, std::int64_t hostMicros, const canalMsg &message) override {
    if (writer_.frame(channel, hostMicros, message)) {
      takeContainer();
    }
    return true;
  }
  bool flush() override {
    takeContainer();
    return output_.flush();
  }
  // The header again, now with the counts and the stop time, where the file allows it.
  bool finish() override {
    // Must precede header(), because the last frames enter the file size only when their container
    // is taken.
    takeContainer();
    const std::vector<std::uint8_t> header = writer_.header();
    return output_.overwriteStart(header.data(), header.size());
  }

private:
  void takeContainer() {
    const std::vector<std::uint8_t> container = writer_.takeContainer();
    if (!container.empty()) {
      output_.add(container.data(), container.size());
    }
  }

  // The clock is read when the object is built, before open() writes the header, so the first
  // header already carries the start time. Frames stamped earlier than this land at 0.
  BlfLogWriter writer_{static_cast<std::int64_t>(wallClockMicros())};
  std::uint32_t channels_ = 0;
};

} // namespace

std::unique_ptr<CaptureWriter> openBlfLog(const std::string &path, std::string &error) {
  return openWriter<BlfLog>(path, error);
}

} // namespace canaltool
