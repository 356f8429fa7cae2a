// The two queues between the I/O thread and the bus's threads: the inbox that brings what
// arrives to the I/O thread in batches, and the worker that takes what goes out. Both are
// bounded, and what they drop is counted.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "server/cluster/inbox.hpp"
#include "server/cluster/worker.hpp"

namespace server::cluster {
namespace {

using namespace std::chrono_literals;

// The I/O thread's queue of posted functions, run when the test says.
struct Posts {
  std::mutex mu;
  std::deque<std::function<void()>> queue;
  Post post() {
    return [this](std::function<void()> f) {
      std::lock_guard lock(mu);
      queue.push_back(std::move(f));
    };
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return queue.size();
  }
  // Runs one posted function; false when there was none.
  bool runOne() {
    std::function<void()> f;
    {
      std::lock_guard lock(mu);
      if (queue.empty()) return false;
      f = std::move(queue.front());
      queue.pop_front();
    }
    f();
    return true;
  }
};

struct Received {
  std::vector<std::string> payloads;
  std::vector<std::uint64_t> missed;
  Inbox::Sink sink() {
    return {[this](Inbox::Message& m) { payloads.push_back(m.payload); },
            [this](std::uint64_t total) { missed.push_back(total); }};
  }
};

Inbox::Message say(std::string payload) {
  return {false, "dev", std::move(payload)};
}

TEST(Inbox, HoldsUpToItsBoundAndHandsOverInBatchesOnePostEach) {
  Posts posts;
  Received got;
  Inbox inbox({10, 1 << 20, 4, 1 << 20}, posts.post(), got.sink());
  int accepted = 0;
  for (int i = 0; i < 25; ++i) accepted += inbox.Push(say(std::to_string(i))) ? 1 : 0;
  EXPECT_EQ(accepted, 10);
  EXPECT_EQ(inbox.Dropped(), 15u);
  EXPECT_EQ(posts.size(), 1u) << "one post for all that waits, not one per message";

  std::vector<std::size_t> batches;
  while (posts.runOne()) batches.push_back(got.payloads.size());
  EXPECT_EQ(batches, (std::vector<std::size_t>{4, 8, 10}));
  EXPECT_EQ(got.payloads.front(), "0");
  EXPECT_EQ(got.payloads.back(), "9") << "the first ten, in order";
  EXPECT_EQ(got.missed, (std::vector<std::uint64_t>{15})) << "told once, with the count";

  // Drained, it takes messages again; the count of drops goes on.
  EXPECT_TRUE(inbox.Push(say("again")));
  inbox.Lost(5);
  EXPECT_EQ(posts.size(), 1u);
  EXPECT_TRUE(posts.runOne());
  EXPECT_EQ(got.payloads.back(), "again");
  EXPECT_EQ(got.missed.back(), 20u);
  EXPECT_FALSE(posts.runOne());
}

TEST(Inbox, CountsBytesAndKeepsBatchesSmall) {
  Posts posts;
  Received got;
  // Room for three 1000-byte messages with their overhead; batches of 1500 bytes.
  Inbox inbox({100, 3 * 1200, 100, 1500}, posts.post(), got.sink());
  for (int i = 0; i < 5; ++i) inbox.Push(say(std::string(1000, 'a' + static_cast<char>(i))));
  EXPECT_EQ(inbox.Dropped(), 2u);
  std::vector<std::size_t> batches;
  while (posts.runOne()) batches.push_back(got.payloads.size());
  EXPECT_EQ(batches, (std::vector<std::size_t>{1, 2, 3})) << "one message per batch at least";
  // A message larger than a batch still passes, alone.
  Inbox big({100, 1 << 20, 100, 1500}, posts.post(), got.sink());
  big.Push(say(std::string(5000, 'x')));
  big.Push(say("small"));
  EXPECT_TRUE(posts.runOne());
  EXPECT_EQ(got.payloads.back().size(), 5000u);
  EXPECT_TRUE(posts.runOne());
  EXPECT_EQ(got.payloads.back(), "small");
}

TEST(Inbox, DeliversNothingOnceGone) {
  Posts posts;
  Received got;
  {
    Inbox inbox({10, 1 << 20, 4, 1 << 20}, posts.post(), got.sink());
    inbox.Push(say("late"));
  }
  EXPECT_TRUE(posts.runOne());
  EXPECT_TRUE(got.payloads.empty());
}

TEST(Inbox, APusherOnAnotherThreadLosesNothingItWasNotToldOf) {
  Posts posts;
  Received got;
  Inbox inbox({64, 1 << 20, 16, 1 << 20}, posts.post(), got.sink());
  constexpr int kSent = 50000;
  std::atomic<bool> done{false};
  int refused = 0;
  std::thread pusher([&] {
    for (int i = 0; i < kSent; ++i) refused += inbox.Push(say(std::to_string(i))) ? 0 : 1;
    done = true;
  });
  while (!done || posts.size() != 0) {
    if (!posts.runOne()) std::this_thread::yield();
  }
  pusher.join();
  while (posts.runOne()) {
  }
  EXPECT_EQ(got.payloads.size() + static_cast<std::size_t>(refused), std::size_t{kSent});
  EXPECT_EQ(inbox.Dropped(), static_cast<std::uint64_t>(refused));
  for (std::size_t i = 1; i < got.payloads.size(); ++i)
    ASSERT_LT(std::stoi(got.payloads[i - 1]), std::stoi(got.payloads[i])) << "in order";
}

TEST(Worker, RefusesWorkPastItsBoundsWithoutWaiting) {
  Worker w({3, 10});
  std::promise<void> release;
  std::promise<void> started;
  std::vector<int> ran;
  w.Push([&] {
    started.set_value();
    release.get_future().wait();
  });
  started.get_future().wait();
  // The queue is empty now; the first task runs and holds the thread.
  EXPECT_TRUE(w.Push([&] { ran.push_back(1); }, 6));
  EXPECT_FALSE(w.Push([&] { ran.push_back(2); }, 6)) << "over the bytes";
  EXPECT_TRUE(w.Push([&] { ran.push_back(3); }, 4));
  EXPECT_TRUE(w.Push([&] { ran.push_back(4); }));
  EXPECT_FALSE(w.Push([&] { ran.push_back(5); })) << "over the count";
  w.PushAlways([&] { ran.push_back(6); });
  EXPECT_EQ(w.Dropped(), 2u);
  release.set_value();
  w.Stop(std::chrono::steady_clock::now() + 10s);
  EXPECT_EQ(ran, (std::vector<int>{1, 3, 4, 6}));
  EXPECT_FALSE(w.Push([] {})) << "stopped";
}

TEST(Worker, StoppingGivesUpWhatItCannotDoInTime) {
  Worker w({100, 1000});
  std::atomic<int> ran{0};
  w.Push([] { std::this_thread::sleep_for(200ms); });
  for (int i = 0; i < 5; ++i) w.Push([&] { ++ran; });
  const auto t0 = std::chrono::steady_clock::now();
  w.Stop(t0);
  EXPECT_EQ(ran, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

}  // namespace
}  // namespace server::cluster
