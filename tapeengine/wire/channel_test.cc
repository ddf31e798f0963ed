// The channel's waiting: a side that went to sleep is rung awake, a client that polls through
// the daemon's finishing work still sleeps when that work does not end, no wake-up is lost
// when the two sides pass each other thousands of times, and the end of the socket ends a
// wait.
#include "tapeengine/wire/channel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

namespace tapeengine::wire {
namespace {

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_), 0);
    fd_ = CreateChannel(&ch_);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    UnmapChannel(ch_);
    ::close(fd_);
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  int fds_[2] = {-1, -1};  // [0]: the daemon's end, [1]: the client's
  int fd_ = -1;
  Channel* ch_ = nullptr;
};

TEST_F(ChannelTest, ASleepingSideIsRungAwake) {
  auto waiter = std::async(std::launch::async,
                           [&] { return WaitFor(fds_[0], ch_->head, 0, &ch_->daemonSleeps); });
  // Long after any polling has given up.
  while (ch_->daemonSleeps.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  ch_->head.store(1);
  Doorbell(&ch_->head, &ch_->daemonSleeps);
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waiter.get(), 0);
  EXPECT_EQ(ch_->daemonSleeps.load(), 0u);
}

TEST_F(ChannelTest, AWaiterStopsPollingThroughWorkThatDoesNotEnd) {
  // The daemon says it is finishing the request before and never says it is done (stuck on
  // a slow disk, say): the client still goes to sleep after its longer poll, and a bell
  // wakes it.
  ch_->finishing.store(1);
  auto waiter = std::async(std::launch::async, [&] {
    return WaitFor(fds_[1], ch_->replied, 0, &ch_->clientSleeps, &ch_->finishing);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ch_->clientSleeps.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const bool slept = ch_->clientSleeps.load() == 1;
  ch_->replied.store(1);  // also ends a poll that would not end by itself
  Doorbell(&ch_->replied, &ch_->clientSleeps);
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waiter.get(), 0);
  EXPECT_TRUE(slept) << "the client polled on for 10 s";
}

TEST_F(ChannelTest, NoWakeUpIsLostWhenTheSidesPassEachOther) {
  constexpr uint32_t kRounds = 20000;
  auto daemon = std::async(std::launch::async, [&] {
    for (uint32_t i = 0; i < kRounds; ++i) {
      if (WaitFor(fds_[0], ch_->head, i, &ch_->daemonSleeps) != 0) return false;
      ch_->replied.store(i + 1, std::memory_order_seq_cst);
      Doorbell(&ch_->replied, &ch_->clientSleeps);
    }
    return true;
  });
  auto client = std::async(std::launch::async, [&] {
    for (uint32_t i = 0; i < kRounds; ++i) {
      ch_->head.store(i + 1, std::memory_order_seq_cst);
      Doorbell(&ch_->head, &ch_->daemonSleeps);
      if (WaitFor(fds_[1], ch_->replied, i, &ch_->clientSleeps) != 0) return false;
    }
    return true;
  });
  if (client.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    ADD_FAILURE() << "a wake-up was lost: both sides sleep";
    std::abort();  // the two threads never end
  }
  EXPECT_TRUE(client.get());
  EXPECT_TRUE(daemon.get());
}

TEST_F(ChannelTest, TheEndOfTheSocketEndsAWait) {
  auto waiter = std::async(std::launch::async,
                           [&] { return WaitFor(fds_[1], ch_->replied, 0, &ch_->clientSleeps); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ::close(fds_[0]);
  fds_[0] = -1;
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waiter.get(), ECONNRESET);
}

}  // namespace
}  // namespace tapeengine::wire
