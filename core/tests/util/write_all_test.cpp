#include "util/write_all.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace zelt {
namespace {

// 1 MiB of bytes that differ from their neighbours, so a lost, repeated or reordered chunk shows.
std::string patterned_bytes() {
  std::string text(std::size_t{1} << 20, '\0');
  std::uint32_t x = 12345;
  for (char& c : text) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return text;
}

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_end = fds[0];
    write_end = fds[1];
    // The smallest pipe buffer, so the writer meets a full pipe many times over.
    ::fcntl(write_end, F_SETPIPE_SZ, 4096);
  }
  ~Pipe() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
};

// Reads everything until end of file in small pieces with pauses: a slow but live reader.
std::string read_slowly(int fd) {
  std::string got;
  char buffer[1024];
  for (int round = 0;; ++round) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
    if (round % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return got;
}

TEST(WriteAll, FullNonBlockingPipeIsWaitedForAndEveryByteArrivesInOrder) {
  Pipe pipe;
  ASSERT_EQ(::fcntl(pipe.write_end, F_SETFL, ::fcntl(pipe.write_end, F_GETFL) | O_NONBLOCK), 0);
  const std::string text = patterned_bytes();
  std::string got;
  std::thread reader([&] { got = read_slowly(pipe.read_end); });
  const int error = write_all(pipe.write_end, text);
  ::close(pipe.write_end);
  pipe.write_end = -1;
  reader.join();
  EXPECT_EQ(error, 0);
  EXPECT_TRUE(got == text) << "received " << got.size() << " of " << text.size() << " bytes";
}

extern "C" void ignore_signal(int) {}

TEST(WriteAll, InterruptedWritesAreRetried) {
  Pipe pipe;
  // A handler without SA_RESTART: a write blocked on the full pipe returns EINTR (or a partial
  // count) at every tick.
  struct sigaction action {};
  action.sa_handler = ignore_signal;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGALRM, &action, &previous), 0);
  const itimerval every_ms{{0, 1000}, {0, 1000}};
  ASSERT_EQ(::setitimer(ITIMER_REAL, &every_ms, nullptr), 0);

  const std::string text = patterned_bytes();
  std::string got;
  std::thread reader([&] {
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm_only, nullptr);  // the writer takes the interruptions
    got = read_slowly(pipe.read_end);
  });
  const int error = write_all(pipe.write_end, text);
  const itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::close(pipe.write_end);
  pipe.write_end = -1;
  reader.join();
  ::sigaction(SIGALRM, &previous, nullptr);
  EXPECT_EQ(error, 0);
  EXPECT_TRUE(got == text) << "received " << got.size() << " of " << text.size() << " bytes";
}

struct FailureCase {
  const char* name;
  int expected_errno;
  // Returns a descriptor on which every write fails (and whatever must be closed afterwards).
  int (*open_target)(int* also_close);
};

int closed_descriptor(int* also_close) {
  *also_close = -1;
  const int fd = ::open("/dev/null", O_WRONLY);
  ::close(fd);
  return fd;
}

int pipe_without_reader(int* also_close) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  ::close(fds[0]);
  *also_close = fds[1];
  return fds[1];
}

int full_device(int* also_close) {
  const int fd = ::open("/dev/full", O_WRONLY);
  *also_close = fd;
  return fd;
}

class WriteAllFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(WriteAllFailure, ReportsTheErrnoOfTheFailedWrite) {
  ::signal(SIGPIPE, SIG_IGN);  // EPIPE instead of the signal
  int also_close = -1;
  const int fd = GetParam().open_target(&also_close);
  EXPECT_EQ(write_all(fd, "a line\n"), GetParam().expected_errno);
  if (also_close >= 0) ::close(also_close);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, WriteAllFailure,
    ::testing::Values(FailureCase{"ClosedDescriptor", EBADF, closed_descriptor},
                      FailureCase{"PipeWithoutReader", EPIPE, pipe_without_reader},
                      FailureCase{"FullDevice", ENOSPC, full_device}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST(WriteAll, NothingToWriteSucceedsWithoutWriting) {
  int also_close = -1;
  EXPECT_EQ(write_all(closed_descriptor(&also_close), ""), 0);
}

}  // namespace
}  // namespace zelt
