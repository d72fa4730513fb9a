// BLF logs: what the writer writes reads back frame for frame, and files as other writers
// lay them out (deflated containers, objects across containers, other header versions and
// time units, other objects) read as far as they hold classic frames.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/blf_log.h"
#include "recording_test_support.h"

#ifdef CANALTOOL_HAVE_ZLIB
#include <zlib.h>
#endif

namespace canaltool {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends the low size bytes of value, lowest first, as BLF stores its numbers: 0x1234 in 2 bytes
// becomes 34 12. The size may be at most 8, as a shift by 64 bits is undefined.
void put(Bytes &bytes, std::uint64_t value, int size) {
  for (int i = 0; i < size; ++i) {
    bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
}

// An object: base header, then the version's header, then the body.
Bytes object(std::uint32_t type, const Bytes &body, std::uint16_t version = 1,
             std::uint32_t timeFlags = 2, std::uint64_t stamp = 0) {
  // The stamp lies at the same offset in both versions, but version 1 has 16 bytes here and the
  // other 24, so the body begins at byte 32 or 40. A reader must go by the header size stored in
  // the object. Time flag 2 means nanoseconds and 1 means units of 10 microseconds.
  Bytes header;
  if (version == 1) {
    put(header, timeFlags, 4);
    put(header, 0, 4);
    put(header, stamp, 8);
  } else {
    put(header, timeFlags, 4);
    put(header, 0, 4);
    put(header, stamp, 8);
    put(header, 0, 8);
  }
  Bytes bytes = {'L', 'O', 'B', 'J'};
  put(bytes, 16 + header.size(), 2);
  put(bytes, version, 2);
  put(bytes, 16 + header.size() + body.size(), 4);
  put(bytes, type, 4);
  bytes.insert(bytes.end(), header.begin(), header.end());
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

// The body is 16 bytes whatever the DLC, because the data is filled up to 8; a version 1 object
// around it is therefore 48 bytes long.
Bytes canMessage(std::uint16_t channel, std::uint8_t flags, std::uint8_t dlc, std::uint32_t id,
                 Bytes data = Bytes(8, 0)) {
  Bytes body;
  put(body, channel, 2);
  body.push_back(flags);
  body.push_back(dlc);
  put(body, id, 4);
  data.resize(8, 0);
  body.insert(body.end(), data.begin(), data.end());
  return body;
}

// A log container of inner bytes, plain or deflated (marked so, and left as they are, in a
// build without zlib).
Bytes container(const Bytes &inner, bool deflate = false) {
  Bytes data = inner;
  const std::uint16_t method = deflate ? 2 : 0;
#ifdef CANALTOOL_HAVE_ZLIB
  if (deflate) {
    // compressBound gives the largest size the result can have. compress then replaces size with
    // the real one, to which the buffer is cut.
    uLongf size = compressBound(static_cast<uLong>(inner.size()));
    data.resize(size);
    compress(data.data(), &size, inner.data(), static_cast<uLong>(inner.size()));
    data.resize(size);
  }
#endif
  Bytes bytes = {'L', 'O', 'B', 'J'};
  put(bytes, 16, 2);
  put(bytes, 1, 2);
  // The container's own header takes 32 bytes: 16 of base header, then the method, 6 unused bytes,
  // the uncompressed size at offset 24 and 4 more unused bytes. The size stored leaves out the
  // padding.
  const std::size_t size = 32 + data.size();
  put(bytes, size, 4);
  put(bytes, 10, 4);
  put(bytes, method, 2);
  put(bytes, 0, 6);
  put(bytes, inner.size(), 4);
  put(bytes, 0, 4);
  bytes.insert(bytes.end(), data.begin(), data.end());
  // A size of 49 is followed by 1 byte and not by the 3 that would reach a multiple of 4, so a
  // reader must skip size % 4 bytes to find the next container.
  bytes.resize(bytes.size() + size % 4, 0); // padding as the common writers count it
  return bytes;
}

class BlfLog : public InUtc {
protected:
  static ReadResult read(const Bytes &bytes) { return readAll<BlfLogReader>(bytes); }

  // The header of a file started at 2023-11-14 22:13:20.250 UTC.
  static Bytes fileHeader() { return BlfLogWriter(START).header(); }
  static constexpr std::int64_t START = 1'700'000'000'250'000;
};

TEST_F(BlfLog, WrittenFramesReadBackOnTheirChannelsAtTheirMicroseconds) {
  const struct {
    std::uint32_t channel;
    std::int64_t micros;
    canalMsg message;
  } frames[] = {
      {0, START + 1, message(0x123, 0, {0xDE, 0xAD, 0xBE, 0xEF})},
      {1, START + 2, message(0x1ABCDEF0, CANAL_IDFLAG_EXTENDED, {0x11})},
      {0, START + 2'000'000, message(0x321, CANAL_IDFLAG_RTR, {}, 3)},
      {2, START + 3'600'000'000, message(0x7FF, 0, {1, 2, 3, 4, 5, 6, 7, 8})},
  };
  // The first frame, at START + 1, is earlier than the time passed here. Only because the start is
  // cut back to START does its offset stay positive, at 1 microsecond.
  BlfLogWriter writer(START + 999); // the start is kept to the millisecond
  Bytes file = writer.header();
  // More frames than one container holds, so that the file has several.
  std::size_t written = 0;
  for (std::size_t round = 0; round < 30; ++round) {
    for (const auto &frame : frames) {
      // A true result says that a container is full and has to be taken and appended before more
      // frames go in.
      if (writer.frame(frame.channel, frame.micros, frame.message)) {
        const Bytes taken = writer.takeContainer();
        file.insert(file.end(), taken.begin(), taken.end());
      }
      ++written;
    }
  }
  // The frames since the last full container are still in the writer and would be missing from the
  // file without this.
  const Bytes last = writer.takeContainer();
  file.insert(file.end(), last.begin(), last.end());
  // The header is asked for again because its object count is known only now. It has the same
  // length as the first one, so it can be copied over it in place.
  const Bytes header = writer.header();
  std::copy(header.begin(), header.end(), file.begin());
  EXPECT_EQ(header[32], written % 256) << "the object count";
  const ReadResult back = read(file);
  EXPECT_EQ(back.error, "");
  EXPECT_FALSE(back.cutShort);
  ASSERT_EQ(back.frames.size(), written);
  for (std::size_t i = 0; i < written; ++i) {
    const auto &sent = frames[i % std::size(frames)];
    const RecordedFrame &got = back.frames[i];
    EXPECT_EQ(got.hostMicros, sent.micros) << i;
    EXPECT_EQ(got.interfaceName, std::to_string(sent.channel + 1)) << i;
    EXPECT_EQ(got.message.id, sent.message.id) << i;
    EXPECT_EQ(got.message.flags, sent.message.flags) << i;
    EXPECT_EQ(got.message.sizeData, sent.message.sizeData) << i;
    EXPECT_EQ(Bytes(got.message.data, got.message.data + 8),
              Bytes(sent.message.data, sent.message.data + 8))
        << i;
  }
}

TEST_F(BlfLog, LayoutsOfOtherWritersRead) {
  // In nanoseconds, 1'000'000 is 1000 microseconds after the start. The second message differs in
  // all it can: another type, header version 2, 150 units of 10 microseconds, 0x80 in its flags
  // for a remote frame and the top id bit for an extended one.
  const Bytes first = object(1, canMessage(1, 0, 2, 0x100, {0xAA, 0xBB}), 1, 2, 1'000'000);
  const Bytes second = object(86, canMessage(2, 0x81, 3, 0x80000000u | 0x1234), 2, 1, 150);
  const Bytes skipped = object(73, Bytes(32, 0));
  const Bytes fd = object(100, Bytes(84, 0));
  const Bytes marker = object(96, Bytes(40, 0));
  Bytes inner = first;
  // Three objects that hold no classic frame lie between the two messages, and only two of them
  // count as skipped.
  for (const Bytes *part : {&skipped, &fd, &marker, &second}) {
    inner.insert(inner.end(), part->begin(), part->end());
  }
  // The objects split at every place between two containers, plain and deflated.
  for (const bool deflate : {false, true}) {
    // Steps of 7 bytes put the cut inside signatures, headers and bodies alike, and vary the
    // padding; split 0 makes the first container empty. At 49, for example, it falls one byte into
    // the second object.
    for (std::size_t split = 0; split <= inner.size(); split += 7) {
      Bytes file = fileHeader();
      const Bytes a = container(Bytes(inner.begin(), inner.begin() + split), deflate);
      const Bytes b = container(Bytes(inner.begin() + split, inner.end()), deflate);
      file.insert(file.end(), a.begin(), a.end());
      file.insert(file.end(), b.begin(), b.end());
      const ReadResult back = read(file);
#ifndef CANALTOOL_HAVE_ZLIB
      if (deflate) {
        EXPECT_NE(back.error, "");
        continue;
      }
#endif
      EXPECT_EQ(back.error, "") << split;
      EXPECT_EQ(back.skipped, 2u) << split;
      ASSERT_EQ(back.frames.size(), 2u) << split;
      EXPECT_EQ(back.frames[0].hostMicros, START + 1000);
      EXPECT_EQ(back.frames[0].message.data[1], 0xBB);
      EXPECT_EQ(back.frames[1].hostMicros, START + 1500) << "10-microsecond units";
      EXPECT_EQ(back.frames[1].interfaceName, "2");
      EXPECT_EQ(back.frames[1].message.id, 0x1234u);
      EXPECT_EQ(back.frames[1].message.flags, CANAL_IDFLAG_EXTENDED | CANAL_IDFLAG_RTR);
    }
  }
}

TEST_F(BlfLog, CutShortEndsAtTheLastWholeFrame) {
  Bytes inner;
  for (std::uint32_t id = 0; id < 3; ++id) {
    const Bytes one = object(1, canMessage(1, 0, 1, id, {static_cast<std::uint8_t>(id)}));
    inner.insert(inner.end(), one.begin(), one.end());
  }
  Bytes file = fileHeader();
  const Bytes c = container(inner);
  file.insert(file.end(), c.begin(), c.end());
  // Each object is 48 bytes and the container of 176 needs no padding, so every cut reaches into
  // the last object. A cut of 48 removes it whole, yet the file still counts as cut short because
  // the container's size promises more.
  for (const std::size_t cut : {std::size_t{1}, std::size_t{20}, std::size_t{48}}) {
    const ReadResult back =
        read(Bytes(file.begin(), file.end() - static_cast<std::ptrdiff_t>(cut)));
    EXPECT_EQ(back.error, "") << cut;
    EXPECT_TRUE(back.cutShort) << cut;
    EXPECT_EQ(back.frames.size(), 2u) << cut;
  }
}

TEST_F(BlfLog, DamagedFilesAreRefusedWithAReasonNotAllocated) {
  Bytes badHeader = fileHeader();
  badHeader[4] = 0xFF;
  badHeader[5] = 0xFF;
  badHeader[6] = 0xFF;
  Bytes hugeContainer = fileHeader();
  put(hugeContainer, 0x4A424F4C, 4); // "LOBJ"
  put(hugeContainer, 16, 2);
  put(hugeContainer, 1, 2);
  put(hugeContainer, 0xFFFFFFF0u, 4);
  put(hugeContainer, 10, 4);
  Bytes noSignature = fileHeader();
  noSignature.insert(noSignature.end(), 16, 'x');
  Bytes hugeInflated = fileHeader();
  // The container is sound except for the uncompressed size it claims, which must not be used as
  // it stands to allocate memory.
  Bytes deflated = container(Bytes(48, 0), true);
  deflated[24] = 0xFF; // the uncompressed size: 4 GiB
  deflated[25] = 0xFF;
  deflated[26] = 0xFF;
  deflated[27] = 0xFF;
  hugeInflated.insert(hugeInflated.end(), deflated.begin(), deflated.end());
  Bytes hugeInner = fileHeader();
  Bytes inner = object(1, canMessage(1, 0, 0, 1));
  // Bytes 8 to 11 hold the object's size, which becomes 0xFF0000FF. The container around it is
  // intact, so the error can only be found once its contents are read.
  inner[8] = 0xFF; // its size: 4 GiB
  inner[11] = 0xFF;
  const Bytes c = container(inner);
  hugeInner.insert(hugeInner.end(), c.begin(), c.end());
  for (const Bytes *file : {&badHeader, &hugeContainer, &noSignature, &hugeInner}) {
    const ReadResult back = read(*file);
    EXPECT_NE(back.error.find("damaged BLF file"), std::string::npos) << back.error;
    EXPECT_TRUE(back.frames.empty());
  }
  // Only the presence of an error is checked, because a build without zlib already refuses the
  // deflated container as such.
  EXPECT_NE(read(hugeInflated).error, "");
  EXPECT_NE(read(Bytes(144, 'x')).error.find("not a BLF file"), std::string::npos);
}

} // namespace
} // namespace canaltool
