// One socketcand client: its socket, the mode it is in, its cyclic transmissions and
// subscriptions, and its output buffer.
//
// The output buffer is bounded. A frame that finds it full (the client reads more slowly
// than the bus delivers) is dropped for this client alone, and once the buffer has drained
// to half the client is told how many were dropped, in an error element. While the buffer is
// full the client's commands are not read either, so a client that writes without reading is
// held back by TCP instead of growing the buffer. Nothing a client sends or fails to read
// touches the channel or the other clients.
//
// What a client may hold is bounded (ServeLimits): its subscriptions and cyclic
// transmissions, alone and together with every other client's; a command past a limit is
// refused and the session goes on. A client that opens no bus in time is told so and closed.
// After a client's half-close nothing more is read: what it is owed goes out (for at most
// the drain time), then the connection ends.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "server/bcm_timer_list.h"
#include "server/serve_limits.h"
#include "server/served_channel.h"
#include "server/socket_layer.h"
#include "server/socketcand_command.h"
#include "server/socketcand_element_reader.h"
#include "server/timer_heap.h"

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
  // The totals of every client, and the server's heap that every session's timers are
  // kept in.
  virtual ServeQuota &quota() = 0;
  virtual TimerHeap &timerHeap() = 0;

protected:
  ~SessionHost() = default;
};

class ClientSession {
public:
  using Clock = BcmTimerList::Clock;
  // About five seconds of a saturated 1 Mbit/s bus in frame elements.
  static constexpr size_t OUTPUT_LIMIT = 2 * 1024 * 1024;
  // Read at a time: with the output limit, bounds what one read's replies can add.
  static constexpr size_t READ_CHUNK = 16 * 1024;
  // What the output buffer can ever hold: the limit, the replies to one read past it (an
  // echo, the most output per input byte, is 6 bytes in and 9 out) and one refusal.
  static constexpr size_t OUTPUT_CAPACITY = OUTPUT_LIMIT + 2 * READ_CHUNK;

  // Takes the connected socket (non-blocking), queues the greeting and keeps its timers in
  // the host's heap under timerId.
  ClientSession(SocketHandle socket, std::string peerHost, uint32_t timerId, SessionHost &host,
                Clock::time_point now);
  ClientSession(const ClientSession &) = delete;
  ClientSession &operator=(const ClientSession &) = delete;
  ~ClientSession();

  SocketHandle socket() const { return socket_; }
  uint32_t timerId() const { return timerId_; }
  const std::string &peerHost() const { return peerHost_; }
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
  // Runs at most limit of the timers due; returns how many ran.
  size_t runTimers(Clock::time_point now, size_t limit);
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
  void endJobs();
  void close(Clock::time_point now);
  void transmit(const canalMsg &message);
  void queueFrame(const ReceivedFrame &frame);
  void deliverSubscribed(Subscription &subscription, uint32_t key, const ReceivedFrame &frame,
                         Clock::time_point now);
  void refuse(std::string_view why);
  void fail();

  SocketHandle socket_;
  std::string peerHost_;
  uint32_t timerId_;
  SessionHost &host_;
  ServedChannel *channel_ = nullptr;
  Mode mode_ = Mode::NoBus;
  ElementReader reader_;
  std::string out_;
  size_t written_ = 0;
  uint64_t dropped_ = 0;
  bool closing_ = false; // the last output goes out, then the connection ends
  bool peerClosed_ = false;
  bool finished_ = false; // to be removed
  BcmTimerList timers_;
  std::map<uint32_t, canalMsg> cyclic_;            // by frame key
  std::map<uint32_t, Subscription> subscriptions_; // by frame key
  uint64_t statisticsMicros_ = 0;
};

} // namespace canaltool
