#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "support/debug_form.hpp"
#include "support/scoped_fd_posix.hpp"
#include "support/write_all.hpp"

namespace viduvorori {
namespace {

// More than a pipe holds: the writes return part of the buffer while the reader catches up.
TEST(WriteAll, EveryByteArrivesThroughAPipe) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ScopedFd reader(ends[0]);
  ScopedFd writer(ends[1]);
  std::string bytes(4 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);

  std::string received;
  std::thread reading([&] {
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::read(reader.get(), buffer, sizeof buffer);
      if (got <= 0) return;
      received.append(buffer, static_cast<std::size_t>(got));
    }
  });
  const auto written = write_all(writer, bytes);
  writer.reset();
  reading.join();
  ASSERT_TRUE(written.has_value()) << debug_form(written.error());
  EXPECT_EQ(received, bytes);
}

TEST(WriteAll, AFullDeviceIsTheSystemsError) {
  ScopedFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.is_valid());
  const auto written = write_all(full, "a line\n");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().os_code(), ENOSPC);
  EXPECT_EQ(written.error().kind(), ErrorKind::StorageFull);
}

TEST(ScopedFd, ClosesOnceAndReportsAFailedClose) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ScopedFd reader(ends[0]);
  ScopedFd writer(ends[1]);
  ScopedFd moved(std::move(writer));
  EXPECT_FALSE(writer.is_valid());
  EXPECT_TRUE(moved.close());
  EXPECT_FALSE(moved.is_valid());
  EXPECT_TRUE(moved.close());  // nothing to close
  // The descriptor is closed: the reader sees the end at once.
  char byte = 0;
  EXPECT_EQ(::read(reader.get(), &byte, 1), 0);
  // A descriptor closed behind the owner's back: its close fails with EBADF.
  ScopedFd stale(::dup(reader.get()));
  ASSERT_EQ(::close(stale.get()), 0);
  EXPECT_FALSE(stale.close());
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace viduvorori
