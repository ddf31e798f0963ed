/*
 * Exercises the views on real shared memory objects: where each view lands, whether it sees later
 * stores, and what happens with a short or absent object. The fixture plays the writer and builds
 * its path with SharedMemoryPath as the reader does, so both reach the same object under any
 * namespace. The address checks need the base and the step above it to be free in the test
 * process.
 */
#include "platform/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace platform {
namespace {

// An object of `size` bytes under a name of this test process, removed afterwards.
class TestObject {
 public:
  explicit TestObject(size_t size) : name_("trt-shm-test-" + std::to_string(::getpid())) {
    // O_EXCL makes the test fail on a leftover object of the same name instead of reusing its
    // contents.
    int fd = ::shm_open(SharedMemoryPath(name_).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    EXPECT_GE(fd, 0) << errno;
    // A new object has length zero, so it must be sized before the mapping is touched.
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    data_ =
        static_cast<uint32_t*>(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    size_ = size;
    ::close(fd);
  }
  ~TestObject() {
    ::munmap(data_, size_);
    ::shm_unlink(SharedMemoryPath(name_).c_str());
  }
  const std::string& name() const { return name_; }
  uint32_t* data() { return data_; }

 private:
  std::string name_;
  uint32_t* data_ = nullptr;
  size_t size_ = 0;
};

constexpr uintptr_t kBase = 0x30000000;
// The 8204-byte views are far smaller than a step, so views on neighbouring steps cannot overlap.
constexpr uintptr_t kStep = 0x100000;

TEST(SharedMemoryTest, ViewsTakeThePreferredBaseThenTheNextFreeStep) {
  TestObject object(8204);
  Result<UniqueFd> fd = OpenSharedMemoryReadOnly(object.name());
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  Result<SharedMemoryView> first = MapSharedMemoryReadOnly(*fd, 8204, kBase, 101, kStep);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(reinterpret_cast<uintptr_t>(first->data()), kBase);
  // The base is taken now: the next view goes one step higher.
  Result<SharedMemoryView> second = MapSharedMemoryReadOnly(*fd, 8204, kBase, 101, kStep);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(second->data()), kBase + kStep);
  // Both steps of a two-step range are taken: anywhere else.
  Result<SharedMemoryView> third = MapSharedMemoryReadOnly(*fd, 8204, kBase, 2, kStep);
  ASSERT_TRUE(third.ok());
  EXPECT_NE(reinterpret_cast<uintptr_t>(third->data()), kBase);
  EXPECT_NE(reinterpret_cast<uintptr_t>(third->data()), kBase + kStep);

  // Every view sees what the writer stores.
  object.data()[4120 / 4] = 7;
  // Word 1030 was stored, and 1030 * 4 = 4120 is the byte offset that Load32 takes.
  EXPECT_EQ(first->Load32(4120), 7u);
  EXPECT_EQ(third->Load32(4120), 7u);

  // A view given away leaves its address free for the next one.
  { SharedMemoryView gone = std::move(*first); }
  // The move left `first` empty, so the end of `gone` alone unmapped the base.
  Result<SharedMemoryView> again = MapSharedMemoryReadOnly(*fd, 8204, kBase, 101, kStep);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(again->data()), kBase);
}

TEST(SharedMemoryTest, AnObjectSmallerThanTheViewIsRefused) {
  TestObject object(4096);
  Result<UniqueFd> fd = OpenSharedMemoryReadOnly(object.name());
  ASSERT_TRUE(fd.ok());
  // 4096 bytes are fewer than 8204, so the size check returns before any address is tried.
  Result<SharedMemoryView> view = MapSharedMemoryReadOnly(*fd, 8204, kBase, 101, kStep);
  ASSERT_FALSE(view.ok());
  EXPECT_EQ(view.error().code(), ErrorCode::kInvalidArgument);
}

TEST(SharedMemoryTest, AMissingObjectIsNotCreated) {
  const std::string name = "trt-shm-missing-" + std::to_string(::getpid());
  Result<UniqueFd> fd = OpenSharedMemoryReadOnly(name);
  ASSERT_FALSE(fd.ok());
  EXPECT_EQ(fd.error().sys_errno(), ENOENT);
  EXPECT_LT(::shm_open(("/" + name).c_str(), O_RDONLY, 0), 0);
}

TEST(SharedMemoryTest, TheNamespaceGoesBeforeTheName) {
  const char* old = std::getenv("TRT_SHM_NAMESPACE");
  // Copied because the setenv and unsetenv calls below may invalidate the text getenv returned;
  // afterwards `old` only tells set from unset.
  const std::string saved = old != nullptr ? old : "";
  unsetenv("TRT_SHM_NAMESPACE");
  EXPECT_EQ(SharedMemoryPath("ZEP_RAID_DATA_3"), "/ZEP_RAID_DATA_3");
  setenv("TRT_SHM_NAMESPACE", "t42.", 1);
  EXPECT_EQ(SharedMemoryPath("ZEP_RAID_DATA_3"), "/t42.ZEP_RAID_DATA_3");
  if (old != nullptr) {
    setenv("TRT_SHM_NAMESPACE", saved.c_str(), 1);
  } else {
    unsetenv("TRT_SHM_NAMESPACE");
  }
}

}  // namespace
}  // namespace platform
