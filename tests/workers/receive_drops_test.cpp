// Frames dropped at the receive queue's limit show in the channel's overrun count, on top of
// the adapter's own overruns.
#include <gtest/gtest.h>

#include <vector>

#include "channel/channel.h"
#include "fake_adapter_channel.h"
#include "fake_usb_platform.h"
#include "usb/adapter_requests.h"

namespace canalusb {
namespace {

using testing::FakeUsbPlatform;
using testing::RequestScript;

// The adapter's statistics reply: seven big-endian counters, overruns the fifth.
std::vector<uint8_t> statisticsReply(uint32_t overruns) {
  std::vector<uint8_t> reply(28, 0);
  for (int i = 0; i < 4; ++i) {
    reply[16 + i] = static_cast<uint8_t>(overruns >> (24 - 8 * i));
  }
  return reply;
}

class ReceiveDropsTest : public ::testing::Test {
protected:
  ReceiveDropsTest() : channel(fake) { testing::attachToFakeAdapter(fake, channel); }

  uint32_t overruns() {
    canalStatistics statistics{};
    EXPECT_EQ(channel.getStatistics(&statistics), CANAL_ERROR_SUCCESS);
    return statistics.cntOverruns;
  }

  FakeUsbPlatform fake;
  Channel channel;
};

TEST_F(ReceiveDropsTest, FramesDroppedAtTheLimitAddToTheAdaptersOverruns) {
  fake.script(REQUEST_GET_STATISTICS, RequestScript().answer(statisticsReply(7)));
  const canalMsg frames[3] = {};
  EXPECT_EQ(channel.rxQueue.appendReceived(frames, 3), 3u);
  EXPECT_EQ(overruns(), 7u) << "frames that were queued are no loss";

  testing::fillReceiveQueue(channel, QUEUE_LIMIT);
  EXPECT_EQ(channel.rxQueue.appendReceived(frames, 3), 0u);
  EXPECT_EQ(channel.rxQueue.appendReceived(frames, 2), 0u);
  EXPECT_EQ(channel.rxQueue.dropped(), 5u);
  EXPECT_EQ(overruns(), 12u);

  canalMsg taken;
  ASSERT_TRUE(channel.rxQueue.takeHead(&taken));
  EXPECT_EQ(channel.rxQueue.appendReceived(frames, 3), 1u) << "room for one, two dropped";
  EXPECT_EQ(overruns(), 14u);
}

} // namespace
} // namespace canalusb
