/*
 * Serves one client's connection. readInput turns bytes into elements, handle parses them and
 * execute acts on them according to the mode, while frames arrive through onFrame and timed work
 * through runTimers. Replies and frames gather in out_ until writeOutput finds the socket ready
 * for them. Cyclic transmissions and subscriptions each hold a unit of the host's quota, which has
 * to be given back when they end. Ending has two steps: closing_ stops new work while owed output
 * drains, and finished_ lets the server remove the session.
 */
#include "server/socketcand_session.h"

#include <cstdio>
#include <vector>

#include "formats/frame_printer.h"
#include "server/socketcand_format.h"

namespace canaltool {
namespace {

enum TimerTag : uint64_t {
  CYCLIC = 1,
  SUBSCRIPTION = 2,
  STATISTICS = 3,
  OPEN_DEADLINE = 4,
  DRAIN = 5
};

// The tag takes the upper 32 bits, so timers of different kinds never collide on one frame key:
// CYCLIC with 0x123 gives 0x100000123. runTimers takes the two halves apart again.
uint64_t timerKey(TimerTag tag, uint32_t frameKey) {
  return (static_cast<uint64_t>(tag) << 32) | frameKey;
}

// An id and its extended flag: 29 bits and one.
uint32_t frameKey(const canalMsg &message) {
  // The flag sits just above the id, so standard 123 gives 0x123 and extended 123 gives
  // 0x20000123. The remote flag is left out: remote and data frames of one id share a key.
  const bool extended = (message.flags & CANAL_IDFLAG_EXTENDED) != 0;
  return (message.id & 0x1FFFFFFF) | (extended ? 1u << 29 : 0u);
}

std::chrono::microseconds micros(uint64_t count) {
  return std::chrono::microseconds(static_cast<int64_t>(count));
}

// "10 s", "2.5 s"
std::string secondsText(std::chrono::milliseconds time) {
  const auto ms = time.count();
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03lld", static_cast<long long>(ms % 1000));
    text += fraction;
    // 2500 ms gives "2.500" and then "2.5". The remainder is not zero here, so the loop stops at a
    // digit before it reaches the point.
    while (text.back() == '0') {
      text.pop_back();
    }
  }
  return text + " s";
}

// A change of length counts whatever the mask says. Otherwise only bits set in the mask matter:
// under mask F0, going from 10 to 12 is no change (the difference 02 is masked out), but 10 to 20
// is.
bool maskedChange(const canalMsg &mask, const canalMsg &before, const canalMsg &now) {
  if (before.sizeData != now.sizeData) {
    return true;
  }
  for (unsigned i = 0; i < mask.sizeData; ++i) {
    if (((before.data[i] ^ now.data[i]) & mask.data[i]) != 0) {
      return true;
    }
  }
  return false;
}

const char *modeName(SessionMode mode) {
  switch (mode) {
  case SessionMode::NoBus:
    return "no-bus";
  case SessionMode::Bcm:
    return "BCM";
  case SessionMode::Raw:
    return "raw";
  case SessionMode::Control:
    return "control";
  }
  return "?";
}

// Modes other than NoBus are reached only once open has set channel_. The commands that transmit
// are refused before that, so transmit can use channel_ without a test.
bool takenIn(SessionMode mode, CommandKind kind) {
  switch (kind) {
  case CommandKind::Open:
  case CommandKind::Echo:
    return true; // open refuses a second bus itself
  case CommandKind::RawMode:
  case CommandKind::BcmMode:
  case CommandKind::ControlMode:
    return mode != SessionMode::NoBus;
  case CommandKind::Send:
  case CommandKind::SendRtr:
    return mode == SessionMode::Bcm || mode == SessionMode::Raw;
  case CommandKind::Add:
  case CommandKind::Update:
  case CommandKind::Delete:
  case CommandKind::Filter:
  case CommandKind::Subscribe:
  case CommandKind::Unsubscribe:
    return mode == SessionMode::Bcm;
  case CommandKind::Statistics:
    return mode == SessionMode::Control;
  }
  return false;
}

} // namespace

ClientSession::ClientSession(SocketHandle socket, std::string peerHost, uint32_t timerId,
                             SessionHost &host, Clock::time_point now)
    : socket_(socket), peerHost_(std::move(peerHost)), timerId_(timerId), host_(host) {
  // Taken once: pages are only touched as output waits, and the buffer never moves.
  out_.reserve(OUTPUT_CAPACITY);
  out_.append(GREETING);
  timers_.attach(host_.timerHeap(), timerId_);
  // Runs from the moment of acceptance, until open removes it; a client that opens no bus in time
  // is told so and closed.
  timers_.set(timerKey(OPEN_DEADLINE, 0), now + host_.quota().limits().openTimeout,
              Clock::duration::zero());
}

ClientSession::~ClientSession() {
  endJobs();
  closeSocket(socket_);
}

// The sizes go back to the quota before the maps are cleared, or the units would be lost. A second
// call finds empty maps and gives back nothing, so close, fail and the destructor may follow each
// other. All timers go, the deadlines included.
void ClientSession::endJobs() {
  timers_.clear();
  host_.quota().giveJobs(cyclic_.size());
  host_.quota().giveSubscriptions(subscriptions_.size());
  cyclic_.clear();
  subscriptions_.clear();
  statisticsMicros_ = 0;
}

// Ends the session once its queued output is written. The drain timer has to be set after endJobs,
// which clears every timer; it limits how long a client that does not read can hold the
// connection.
void ClientSession::close(Clock::time_point now) {
  endJobs();
  closing_ = true;
  if (pendingOutput() == 0) {
    finished_ = true;
    return;
  }
  timers_.set(timerKey(DRAIN, 0), now + host_.quota().limits().drainTimeout,
              Clock::duration::zero());
}

// Ends the session without draining, for a socket that can no longer be used. The object itself
// stays until the server removes it, so callers may still return through it.
void ClientSession::fail() {
  endJobs();
  finished_ = true;
  closing_ = true;
}

void ClientSession::refuse(std::string_view why) {
  // A client that reads nothing loses its replies rather than growing the buffer.
  if (pendingOutput() < OUTPUT_LIMIT) {
    appendErrorElement(out_, why);
  }
}

void ClientSession::readInput(Clock::time_point now) {
  if (peerClosed_) {
    fail(); // asked for output alone, so the socket reports a reset or a full close
    return;
  }
  char buffer[READ_CHUNK];
  // One read per call, so that a client sending without pause cannot keep the others from their
  // turn.
  const IoResult got = receiveSome(socket_, buffer, sizeof buffer);
  if (got.status == IoStatus::Closed) {
    // A half-close: the client sends no more but may still read what it is owed.
    peerClosed_ = true;
    close(now);
    return;
  }
  if (got.status != IoStatus::Done) {
    if (got.status == IoStatus::Failed) {
      fail();
    }
    return;
  }
  std::vector<ClientElement> elements;
  reader_.feed(std::string_view(buffer, got.bytes), elements);
  for (const ClientElement &element : elements) {
    // A command may have closed the session; what the client sent after it is dropped.
    if (closing_) {
      break;
    }
    handle(element, now);
  }
}

void ClientSession::writeOutput() {
  while (pendingOutput() != 0) {
    const IoResult put = sendSome(socket_, out_.data() + written_, pendingOutput());
    if (put.status != IoStatus::Done) {
      if (put.status == IoStatus::Failed || put.status == IoStatus::Closed) {
        fail();
      }
      break;
    }
    written_ += put.bytes;
  }
  if (written_ == out_.size()) {
    out_.clear();
    written_ = 0;
    if (closing_) {
      finished_ = true;
    }
  } else if (written_ > out_.size() / 2) {
    // Moving the rest only when more than half is written keeps the copying small: of 1000 bytes,
    // 600 written moves 400, while 400 written moves nothing yet.
    out_.erase(0, written_);
    written_ = 0;
  }
  // The notice waits for half the limit, well under the point where refuse discards its text, so
  // the count is not reset without the client being told.
  if (dropped_ != 0 && pendingOutput() < OUTPUT_LIMIT / 2) {
    refuse(std::to_string(dropped_) + " frames dropped: the client reads too slowly");
    dropped_ = 0;
  }
}

void ClientSession::handle(const ClientElement &element, Clock::time_point now) {
  switch (element.kind) {
  case ClientElement::Kind::Stray:
    refuse("text outside a command");
    return;
  case ClientElement::Kind::Unfinished:
    refuse("unfinished command: a newline or the next command came before its end");
    return;
  case ClientElement::Kind::TooLong:
    refuse("command longer than " + std::to_string(ElementReader::MAX_ELEMENT_BYTES) + " bytes");
    return;
  case ClientElement::Kind::Complete:
    break;
  }
  const CommandParse parse = parseCommand(element.text);
  if (!parse.ok) {
    refuse(parse.error);
    return;
  }
  execute(parse.command, now);
}

void ClientSession::execute(const Command &command, Clock::time_point now) {
  if (!takenIn(mode_, command.kind)) {
    refuse(mode_ == Mode::NoBus ? std::string("open a bus first")
                                : std::string("not taken in ") + modeName(mode_) + " mode");
    return;
  }
  switch (command.kind) {
  case CommandKind::Open:
    if (channel_ != nullptr) {
      refuse("a bus is open already");
      return;
    }
    channel_ = host_.findChannel(command.busName);
    if (channel_ == nullptr) {
      // The error is queued before close, which then finds pending output and lets it drain.
      refuse("no bus " + command.busName);
      close(now); // as socketcand does: the connection ends
      return;
    }
    timers_.remove(timerKey(OPEN_DEADLINE, 0));
    mode_ = Mode::Bcm;
    out_.append(OK_REPLY);
    return;
  case CommandKind::RawMode:
    enterMode(Mode::Raw);
    return;
  case CommandKind::BcmMode:
    enterMode(Mode::Bcm);
    return;
  case CommandKind::ControlMode:
    enterMode(Mode::Control);
    return;
  case CommandKind::Echo:
    appendEchoElement(out_);
    return;
  case CommandKind::Send:
  case CommandKind::SendRtr:
    transmit(command.frame);
    return;
  case CommandKind::Statistics:
    statisticsMicros_ = command.intervalMicros;
    // The old period always ends first, so 0 only stops the reports. Otherwise the first one comes
    // a full period from now.
    timers_.remove(timerKey(STATISTICS, 0));
    if (statisticsMicros_ != 0) {
      timers_.set(timerKey(STATISTICS, 0), now + micros(statisticsMicros_),
                  micros(statisticsMicros_));
    }
    return;
  default:
    executeBcm(command, now);
    return;
  }
}

void ClientSession::executeBcm(const Command &command, Clock::time_point now) {
  const uint32_t key = frameKey(command.frame);
  switch (command.kind) {
  case CommandKind::Add: {
    const auto job = cyclic_.find(key);
    if (job != cyclic_.end()) {
      // Adding an identifier again replaces its frame and takes no further unit of the quota.
      job->second = command.frame;
    } else if (cyclic_.size() >= host_.quota().limits().jobsPerClient) {
      refuse("add: this client has " + std::to_string(cyclic_.size()) +
             " cyclic transmissions, the most it may have");
      return;
    } else if (!host_.quota().takeJob()) {
      // The client's own limit is tested first, so a refusal there takes nothing from the server's
      // count.
      refuse("add: the server has " + std::to_string(host_.quota().jobs()) +
             " cyclic transmissions, the most it takes");
      return;
    } else {
      cyclic_.emplace(key, command.frame);
    }
    // The first frame goes out at once and the timer covers the rest: with "add 1 500000 ..." the
    // next is due 1.5 s from now.
    transmit(command.frame);
    timers_.set(timerKey(CYCLIC, key), now + micros(command.intervalMicros),
                micros(command.intervalMicros));
    return;
  }
  case CommandKind::Update: {
    const auto job = cyclic_.find(key);
    if (job == cyclic_.end()) {
      refuse("update: no cyclic transmission of that identifier");
      return;
    }
    // The timer is left alone, so the new data first goes out at the time already set.
    job->second = command.frame;
    return;
  }
  case CommandKind::Delete:
    if (cyclic_.erase(key) == 0) {
      refuse("delete: no cyclic transmission of that identifier");
      return;
    }
    host_.quota().giveJobs(1);
    timers_.remove(timerKey(CYCLIC, key));
    return;
  case CommandKind::Subscribe:
  case CommandKind::Filter: {
    if (subscriptions_.count(key) == 0) {
      if (subscriptions_.size() >= host_.quota().limits().subscriptionsPerClient) {
        refuse(std::string(command.kind == CommandKind::Filter ? "filter" : "subscribe") +
               ": this client has " + std::to_string(subscriptions_.size()) +
               " subscriptions and filters, the most it may have");
        return;
      }
      if (!host_.quota().takeSubscription()) {
        refuse(std::string(command.kind == CommandKind::Filter ? "filter" : "subscribe") +
               ": the server has " + std::to_string(host_.quota().subscriptions()) +
               " subscriptions and filters, the most it takes");
        return;
      }
    }
    Subscription subscription;
    subscription.intervalMicros = command.intervalMicros;
    // A filter without mask bytes has nothing to compare and acts as a plain subscription.
    subscription.changesOnly = command.kind == CommandKind::Filter && command.frame.sizeData != 0;
    subscription.mask = command.frame;
    // Subscribing again to an identifier starts afresh: the record is overwritten, along with any
    // frame it held, and no second quota unit is taken.
    subscriptions_[key] = subscription;
    timers_.remove(timerKey(SUBSCRIPTION, key));
    return;
  }
  case CommandKind::Unsubscribe:
    if (subscriptions_.erase(key) == 0) {
      refuse("unsubscribe: no subscription of that identifier");
      return;
    }
    host_.quota().giveSubscriptions(1);
    timers_.remove(timerKey(SUBSCRIPTION, key));
    return;
  default:
    return;
  }
}

void ClientSession::enterMode(Mode mode) {
  // What a mode set up ends with it, as a socketcand client's sockets of that mode would.
  endJobs();
  mode_ = mode;
  out_.append(OK_REPLY);
}

// The host passes the frame on to the channel's other clients; *this tells it whom to leave out.
// Cyclic sends come through here too, so each one that fails queues its own error.
void ClientSession::transmit(const canalMsg &message) {
  std::string error;
  if (!host_.transmit(*channel_, message, *this, error)) {
    refuse(error);
  }
}

void ClientSession::queueFrame(const ReceivedFrame &frame) {
  // Room is tested for the longest element, so a frame is queued whole or counted as dropped,
  // never cut.
  if (pendingOutput() + MAX_FRAME_ELEMENT_BYTES > OUTPUT_LIMIT) {
    ++dropped_;
    return;
  }
  appendFrameElement(out_, frame.message, frame.epochMicros);
}

void ClientSession::onFrame(const ReceivedFrame &frame, Clock::time_point now) {
  if (closing_) {
    return;
  }
  if (mode_ == Mode::Raw) {
    queueFrame(frame);
    return;
  }
  if (mode_ != Mode::Bcm) {
    return;
  }
  const uint32_t key = frameKey(frame.message);
  const auto found = subscriptions_.find(key);
  if (found == subscriptions_.end()) {
    return;
  }
  Subscription &subscription = found->second;
  if (subscription.changesOnly) {
    const bool changed =
        !subscription.seen || maskedChange(subscription.mask, subscription.last, frame.message);
    // Stored even when nothing changed, so each frame is compared with the one before it and not
    // with the last one delivered. Under mask FF the values 10, 20, 20, 10 pass as 10, 20, 10.
    subscription.seen = true;
    subscription.last = frame.message;
    if (!changed) {
      return;
    }
  }
  deliverSubscribed(subscription, key, frame, now);
}

// Limits the rate without losing the latest state. With an interval of 1 s, a frame at 0 s is
// queued at once; those at 0.3 s and 0.7 s overwrite each other in held, and the timer queues the
// later one at 1 s, which starts a new quiet time.
void ClientSession::deliverSubscribed(Subscription &subscription, uint32_t key,
                                      const ReceivedFrame &frame, Clock::time_point now) {
  if (subscription.intervalMicros == 0) {
    queueFrame(frame);
    return;
  }
  if (now < subscription.quietUntil) {
    subscription.holding = true;
    subscription.held = frame;
    timers_.set(timerKey(SUBSCRIPTION, key), subscription.quietUntil, Clock::duration::zero());
    return;
  }
  queueFrame(frame);
  subscription.quietUntil = now + micros(subscription.intervalMicros);
}

size_t ClientSession::runTimers(Clock::time_point now, size_t limit) {
  return timers_.runDue(
      now,
      [&](uint64_t timer) {
        const auto tag = static_cast<TimerTag>(timer >> 32);
        // The cast keeps the lower 32 bits, the frame key; it is 0 for the timers that belong to
        // no frame.
        const auto key = static_cast<uint32_t>(timer);
        if (tag == CYCLIC) {
          const auto job = cyclic_.find(key);
          if (job != cyclic_.end()) {
            transmit(job->second);
          }
        } else if (tag == SUBSCRIPTION) {
          const auto found = subscriptions_.find(key);
          if (found != subscriptions_.end() && found->second.holding) {
            found->second.holding = false;
            queueFrame(found->second.held);
            found->second.quietUntil = now + micros(found->second.intervalMicros);
          }
        } else if (tag == STATISTICS && channel_ != nullptr && pendingOutput() < OUTPUT_LIMIT) {
          // A report that falls due while the output is full is left out and not counted in
          // dropped_.
          const ServedChannel::Counters counts = channel_->counters();
          appendStatElement(out_, counts.receivedBytes, counts.receivedFrames, counts.sentBytes,
                            counts.sentFrames, channel_->busFigures());
        } else if (tag == OPEN_DEADLINE) {
          refuse("no bus opened within " + secondsText(host_.quota().limits().openTimeout) +
                 ": the connection ends");
          close(now);
        } else if (tag == DRAIN) {
          finished_ = true; // the client does not read what it is owed
        }
      },
      limit);
}

} // namespace canaltool
