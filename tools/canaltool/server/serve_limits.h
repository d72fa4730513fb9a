// What serve lets its clients hold, each alone and all together, and how long it waits for
// them. Every per-client structure of the server is bounded by one of these.
#pragma once

#include <chrono>
#include <cstddef>

namespace canaltool {

struct ServeLimits {
  size_t clients = 64;
  // Below clients, so that one host cannot take every place.
  size_t clientsPerAddress = 16;
  // Subscriptions and content filters, of one client and of all.
  size_t subscriptionsPerClient = 4096;
  size_t subscriptions = 65536;
  // Cyclic transmissions, of one client and of all.
  size_t jobsPerClient = 4096;
  size_t jobs = 65536;
  // A client that has not opened a bus by then is told so and closed.
  std::chrono::milliseconds openTimeout{10000};
  // TCP keepalive: an idle connection is probed after this long (0: never).
  std::chrono::seconds keepaliveIdle{60};
  // After a client's half-close: how long its owed output may take to go out.
  std::chrono::milliseconds drainTimeout{10000};
};

// The subscriptions and jobs of every client together, against their total limits.
class ServeQuota {
public:
  explicit ServeQuota(const ServeLimits &limits) : limits_(limits) {}

  const ServeLimits &limits() const { return limits_; }
  bool takeSubscription() { return take(subscriptions_, limits_.subscriptions); }
  void giveSubscriptions(size_t count) { subscriptions_ -= count; }
  bool takeJob() { return take(jobs_, limits_.jobs); }
  void giveJobs(size_t count) { jobs_ -= count; }
  size_t subscriptions() const { return subscriptions_; }
  size_t jobs() const { return jobs_; }

private:
  static bool take(size_t &count, size_t limit) {
    if (count >= limit) {
      return false;
    }
    ++count;
    return true;
  }

  ServeLimits limits_;
  size_t subscriptions_ = 0;
  size_t jobs_ = 0;
};

} // namespace canaltool
