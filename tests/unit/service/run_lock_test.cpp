// The run lock, driven by coroutines on two threads.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "service/server.hpp"

namespace kivosh {
namespace {

namespace asio = boost::asio;

// Two threads run one io_context, so coroutines on different strands can really run at the same
// time.
class RunLockTest : public ::testing::Test {
 protected:
  void run() {
    std::thread t([this] { ctx_.run(); });
    ctx_.run();
    t.join();
  }
  asio::io_context ctx_;
  run_lock mu_;
};

TEST_F(RunLockTest, HoldersNeverOverlap) {
  std::atomic<int> inside = 0, most = 0, done = 0;
  for (int i = 0; i < 8; ++i) {
    asio::co_spawn(
        asio::make_strand(ctx_),
        [&]() -> asio::awaitable<void> {
          co_await mu_.lock();
          // Counted up after lock() and down before unlock(), so now reaches 2 if two coroutines
          // ever hold the lock together.
          int now = ++inside;
          most = std::max(most.load(), now);
          asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(2));
          // Suspending with the lock held frees the thread, which gives the other coroutines a
          // chance to try for it.
          co_await t.async_wait(asio::use_awaitable);
          --inside;
          ++done;
          mu_.unlock();
        },
        asio::detached);
  }
  // Nothing runs before this call, and the coroutines refer to this test's locals, so they have to
  // finish inside it.
  run();
  EXPECT_EQ(done, 8);
  EXPECT_EQ(most, 1);
}

TEST_F(RunLockTest, WaiterProceedsOnlyAfterUnlockAndIgnoresCancellation) {
  std::atomic<bool> firstHolds = false, secondWaits = false, secondHolds = false;
  auto strand = asio::make_strand(ctx_);
  asio::cancellation_signal cancelSecond;  // touched on `strand` only

  asio::co_spawn(
      ctx_,
      [&]() -> asio::awaitable<void> {
        co_await mu_.lock();
        firstHolds = true;
        asio::co_spawn(
            strand,
            [&]() -> asio::awaitable<void> {
              secondWaits = true;
              co_await mu_.lock();
              EXPECT_FALSE(firstHolds);
              secondHolds = true;
              mu_.unlock();
            },
            asio::bind_cancellation_slot(cancelSecond.slot(), asio::detached));
        asio::steady_timer t(co_await asio::this_coro::executor);
        // Polls with a timer instead of blocking, so the thread stays free to run the second
        // coroutine.
        while (!secondWaits) {
          t.expires_after(std::chrono::milliseconds(1));
          co_await t.async_wait(asio::use_awaitable);
        }
        // Runs on the strand, so only once the second task is parked in lock().
        asio::post(strand, [&] { cancelSecond.emit(asio::cancellation_type::all); });
        // Leaves time for the cancellation to arrive; a waiter that it woke would set secondHolds
        // within this span.
        t.expires_after(std::chrono::milliseconds(30));
        co_await t.async_wait(asio::use_awaitable);
        EXPECT_FALSE(secondHolds);
        // Cleared before unlock(), because the second coroutine may check it on the other thread
        // as soon as it gets the lock.
        firstHolds = false;
        mu_.unlock();
      },
      asio::detached);
  run();
  // The cancelled waiter still got its turn.
  EXPECT_TRUE(secondHolds);
}

}  // namespace
}  // namespace kivosh
