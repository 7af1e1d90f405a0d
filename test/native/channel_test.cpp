#include "runtime/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime/oneshot.h"
#include "runtime/runtime.h"

namespace morvex::runtime {
namespace {

TEST(ChannelTest, FullChannelRefusesUntilTheReceiverTakesAnItem) {
  auto [tx, rx] = make_channel<int>(2);
  int a = 1, b = 2, c = 3;
  EXPECT_EQ(tx.try_send(a), SendResult::Sent);
  EXPECT_EQ(tx.try_send(b), SendResult::Sent);
  bool woke = false;
  EXPECT_EQ(tx.try_send(c, [&] { woke = true; }), SendResult::Full);
  EXPECT_EQ(c, 3);  // the item stays with the sender
  EXPECT_FALSE(woke);

  std::optional<int> out;
  EXPECT_EQ(rx.try_receive(out), Receiver<int>::Poll::Item);
  EXPECT_EQ(out, 1);
  EXPECT_TRUE(woke);
  EXPECT_EQ(tx.try_send(c), SendResult::Sent);
}

TEST(ChannelTest, ItemsThenEndAfterTheSenderCloses) {
  auto [tx, rx] = make_channel<int>(10);
  for (int i = 0; i < 3; ++i) {
    int v = i;
    ASSERT_EQ(tx.try_send(v), SendResult::Sent);
  }
  tx.close();
  std::vector<int> seen;
  bool ended = false;
  for (int i = 0; i < 4; ++i) {
    rx.receive([&](std::optional<int> v) {
      if (v) seen.push_back(*v);
      else ended = true;
    });
  }
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(ended);
}

TEST(ChannelTest, ItemsTakenAheadKeepTheirPlacesUntilReleased) {
  auto [tx, rx] = make_channel<int>(3);
  for (int i = 0; i < 3; ++i) {
    int v = i;
    ASSERT_EQ(tx.try_send(v), SendResult::Sent);
  }
  int wakes = 0;
  int extra = 3;
  ASSERT_EQ(tx.try_send(extra, [&] { ++wakes; }), SendResult::Full);

  std::vector<int> out{-1};  // appended to, not replaced
  EXPECT_EQ(rx.take_ahead(out, 2, 1), Receiver<int>::Poll::Item);
  EXPECT_EQ(out, (std::vector<int>{-1, 0, 1}));
  EXPECT_EQ(wakes, 1);  // the first item's place is free
  EXPECT_EQ(tx.try_send(extra), SendResult::Sent);
  int more = 4;
  EXPECT_EQ(tx.try_send(more, [&] { ++wakes; }), SendResult::Full);  // 1 held, 2 queued
  rx.release_place();
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(tx.try_send(more), SendResult::Sent);
  rx.release_place();  // nothing held any more: no effect
  int full = 5;
  EXPECT_EQ(tx.try_send(full), SendResult::Full);

  EXPECT_EQ(rx.take_ahead(out, 10, 0), Receiver<int>::Poll::Item);  // every place kept
  EXPECT_EQ(out, (std::vector<int>{-1, 0, 1, 2, 3, 4}));
  EXPECT_EQ(tx.try_send(full), SendResult::Full);
  rx.release_place();
  EXPECT_EQ(tx.try_send(full), SendResult::Sent);
  EXPECT_EQ(rx.take_ahead(out, 10, 1), Receiver<int>::Poll::Item);
  EXPECT_EQ(rx.take_ahead(out, 10, 1), Receiver<int>::Poll::Pending);
  tx.close();
  EXPECT_EQ(rx.take_ahead(out, 10, 1), Receiver<int>::Poll::End);
}

TEST(ChannelTest, WaitingReceiverGetsTheNextItemOrTheEnd) {
  auto [tx, rx] = make_channel<int>(1);
  std::optional<int> got;
  int calls = 0;
  rx.receive([&](std::optional<int> v) {
    got = v;
    ++calls;
  });
  EXPECT_EQ(calls, 0);
  int v = 7;
  EXPECT_EQ(tx.try_send(v), SendResult::Sent);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(got, 7);

  rx.receive([&](std::optional<int> v2) {
    got = v2;
    ++calls;
  });
  tx.close();
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(got.has_value());
}

TEST(ChannelTest, ReleasedReceiverFailsSendsAndWakesAWaitingSender) {
  auto [tx, rx] = make_channel<std::unique_ptr<int>>(1);
  auto first = std::make_unique<int>(1);
  ASSERT_EQ(tx.try_send(first), SendResult::Sent);
  auto second = std::make_unique<int>(2);
  bool woke = false;
  ASSERT_EQ(tx.try_send(second, [&] { woke = true; }), SendResult::Full);
  rx.close();
  EXPECT_TRUE(woke);
  EXPECT_EQ(tx.try_send(second), SendResult::Closed);
  EXPECT_TRUE(tx.receiver_gone());
  ASSERT_NE(second, nullptr);
}

TEST(ChannelTest, ReceiverGoneHookRunsOnReleaseOrAtOnce) {
  auto [tx, rx] = make_channel<int>(4);
  int calls = 0;
  tx.on_receiver_gone([&] { ++calls; });
  EXPECT_EQ(calls, 0);
  rx.close();
  EXPECT_EQ(calls, 1);
  tx.on_receiver_gone([&] { ++calls; });
  EXPECT_EQ(calls, 2);

  auto [tx2, rx2] = make_channel<int>(4);
  tx2.on_receiver_gone([&] { ++calls; });
  tx2.close();  // the hook goes with the sender
  rx2.close();
  EXPECT_EQ(calls, 2);
}

TEST(ChannelTest, ProducerThreadAndConsumerKeepOrderUnderBackPressure) {
  constexpr int kItems = 20000;
  auto [tx, rx] = make_channel<int>(100);
  std::atomic<int> next_to_send{0};
  Oneshot<bool> done;
  // The producer sends until full, then resumes from on_space (on the consumer's thread).
  struct Producer {
    Sender<int>* tx;
    std::atomic<int>* next;
    Oneshot<bool>* done;
    void pump() {
      while (*next < kItems) {
        int v = *next;
        SendResult r = tx->try_send(v, [this] { pump(); });
        if (r == SendResult::Full) return;
        ++*next;
      }
      tx->close();
      done->set(true);
    }
  } producer{&tx, &next_to_send, &done};
  std::thread t([&] { producer.pump(); });
  int expected = 0;
  for (;;) {
    std::optional<int> v;
    auto poll = rx.try_receive(v);
    if (poll == Receiver<int>::Poll::End) break;
    if (poll == Receiver<int>::Poll::Item) {
      ASSERT_EQ(*v, expected);
      ++expected;
    } else {
      std::this_thread::yield();
    }
  }
  t.join();
  EXPECT_EQ(expected, kItems);
}

TEST(RuntimeTest, BlockingJobsJoinInOrderAndBlockOnReturnsTheResult) {
  Runtime::acquire();
  auto rt = Runtime::current();
  ASSERT_TRUE(rt);
  std::vector<JoinHandle<int>> handles;
  for (int i = 0; i < 16; ++i) handles.push_back(rt->spawn_blocking([i] { return i * i; }));
  for (int i = 0; i < 16; ++i) {
    auto r = handles[i].join();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, i * i);
  }
  auto failed = rt->spawn_blocking([]() -> int { throw std::runtime_error("x"); });
  auto r = failed.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), JoinError::Failed);

  int answer = block_on<int>([&](UniqueFunction<void(int)> complete) {
    rt->spawn([complete = std::move(complete)]() mutable { complete(42); });
  });
  EXPECT_EQ(answer, 42);
  rt.reset();
  Runtime::release();
  EXPECT_FALSE(Runtime::current());
}

}  // namespace
}  // namespace morvex::runtime
