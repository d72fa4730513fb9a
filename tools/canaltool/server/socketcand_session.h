// One socketcand client: its socket, the mode it is in, its cyclic transmissions and
// subscriptions, and its output buffer.
//
// The output buffer is bounded. A frame that finds it full (the client reads more slowly
// than the bus delivers) is dropped for this client alone, and once the buffer has drained
// to half the client is told how many were dropped, in an error element. While the buffer is
// full the client's commands are not read either, so a client that writes without reading is
// held back by TCP instead of growing the buffer. Nothing a client sends or fails to read
// touches the channel or the other clients.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "server/bcm_timer_list.h"
#include "server/served_channel.h"
#include "server/socketcand_command.h"
#include "server/socketcand_element_reader.h"

namespace canaltool {

class ClientSession;

// No bus open yet, then the mode the client chose; BCM is where open leaves it.
enum class SessionMode { NoBus, Bcm, Raw, Control };

// What a session needs from the server around it.
class SessionHost {
public:
  virtual ServedChannel *findChannel(std::string_view busName) = 0;
  // Sends on the channel; once the driver has taken the frame the channel's other clients
  // receive it too, as they would on a SocketCAN interface.
  virtual bool transmit(ServedChannel &channel, const canalMsg &message,
                        const ClientSession &origin, std::string &error) = 0;

protected:
  ~SessionHost() = default;
};

class ClientSession {
public:
  using Clock = BcmTimerList::Clock;
  // About five seconds of a saturated 1 Mbit/s bus in frame elements.
  static constexpr size_t OUTPUT_LIMIT = 2 * 1024 * 1024;

  // Takes the connected socket (non-blocking) and queues the greeting.
  ClientSession(int fd, SessionHost &host);
  ClientSession(const ClientSession &) = delete;
  ClientSession &operator=(const ClientSession &) = delete;
  ~ClientSession();

  int fd() const { return fd_; }
  ServedChannel *channel() const { return channel_; }
  bool finished() const { return finished_; }
  bool wantsInput() const { return !closing_ && pendingOutput() < OUTPUT_LIMIT; }
  bool wantsOutput() const { return pendingOutput() != 0; }

  // Reads and executes what the client has sent (its socket is readable).
  void readInput(Clock::time_point now);
  // Writes what the socket takes of the output.
  void writeOutput();
  // A frame on the session's channel, received or sent by another client.
  void onFrame(const ReceivedFrame &frame, Clock::time_point now);
  void runTimers(Clock::time_point now);
  std::optional<Clock::time_point> nextTimer() const { return timers_.nextDue(); }

private:
  using Mode = SessionMode;
  // A subscription (every frame of an id) or content filter (frames whose masked data or
  // length changed), at most one frame per interval: one that comes sooner waits, replaced
  // by any later one, until the interval ends.
  struct Subscription {
    uint64_t intervalMicros = 0;
    bool changesOnly = false;
    canalMsg mask{};
    bool seen = false;
    canalMsg last{};
    Clock::time_point quietUntil{};
    bool holding = false;
    ReceivedFrame held{};
  };

  size_t pendingOutput() const { return out_.size() - written_; }
  void handle(const ClientElement &element, Clock::time_point now);
  void execute(const Command &command, Clock::time_point now);
  void executeBcm(const Command &command, Clock::time_point now);
  void enterMode(Mode mode);
  void transmit(const canalMsg &message);
  void queueFrame(const ReceivedFrame &frame);
  void deliverSubscribed(Subscription &subscription, uint32_t key, const ReceivedFrame &frame,
                         Clock::time_point now);
  void refuse(std::string_view why);
  void fail();

  int fd_;
  SessionHost &host_;
  ServedChannel *channel_ = nullptr;
  Mode mode_ = Mode::NoBus;
  ElementReader reader_;
  std::string out_;
  size_t written_ = 0;
  uint64_t dropped_ = 0;
  bool closing_ = false;  // the last output goes out, then the connection ends
  bool finished_ = false; // to be removed
  BcmTimerList timers_;
  std::map<uint32_t, canalMsg> cyclic_;            // by frame key
  std::map<uint32_t, Subscription> subscriptions_; // by frame key
  uint64_t statisticsMicros_ = 0;
};

} // namespace canaltool
