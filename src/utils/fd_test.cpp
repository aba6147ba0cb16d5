/*
 * Runs the descriptor owner and the read and write helpers against real kernel pipes. Ownership is
 * checked by asking the kernel whether a saved descriptor number is still open. The transfer tests
 * close the write end to make the reader see the end of input, and the error tests use the wrong
 * end of a pipe to get a predictable errno.
 */
#include "utils/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <thread>

namespace orvane::utils {
namespace {

struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    rd.reset(fds[0]);
    wr.reset(fds[1]);
  }
  UniqueFd rd, wr;
};

// F_GETFD changes nothing and fails for a number that is not open. Numbers are reused, so check
// before opening anything else.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnDestructionAndReset) {
  Pipe p;
  const int rd = p.rd.get(), wr = p.wr.get();
  { UniqueFd owner(p.rd.release()); }
  EXPECT_FALSE(IsOpen(rd));
  EXPECT_EQ(p.rd.get(), -1);
  p.wr.reset();
  EXPECT_FALSE(IsOpen(wr));
  EXPECT_FALSE(p.wr);
}

TEST(UniqueFd, MoveHandsOverOwnership) {
  Pipe p;
  const int rd = p.rd.get(), wr = p.wr.get();
  UniqueFd moved(std::move(p.rd));
  EXPECT_EQ(p.rd.get(), -1);
  EXPECT_EQ(moved.get(), rd);
  // Assigning over a held descriptor closes it.
  moved = std::move(p.wr);
  EXPECT_FALSE(IsOpen(rd));
  EXPECT_EQ(moved.get(), wr);
  EXPECT_TRUE(IsOpen(wr));
  const int released = moved.release();
  EXPECT_EQ(released, wr);
  EXPECT_TRUE(IsOpen(wr));
  ::close(released);
}

// More than a pipe's buffer: the writer blocks and is resumed with short writes.
TEST(WriteAll, WritesEverythingThroughAPipe) {
  Pipe p;
  // The kernel may round the size up and returns what it set, hence GE 0. At 4096 bytes, the 1 MiB
  // below is 256 times the capacity.
  ASSERT_GE(::fcntl(p.wr.get(), F_SETPIPE_SZ, 4096), 0);
  std::string data(1 << 20, '\0');
  // The pattern repeats every 251 bytes (index 36 gives 252 % 251 = 1), so a lost or repeated
  // block of 1000 or 4096 bytes shows up as a mismatch.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
  std::string got;
  std::thread reader([&] {
    char buf[1000];  // small reads keep the writer's writes short
    while (true) {
      Result<size_t> n = ReadSome(p.rd.get(), buf, sizeof buf);
      ASSERT_TRUE(n) << n.error().text();
      if (*n == 0) break;
      got.append(buf, *n);
    }
  });
  Result<void> w = WriteAll(p.wr.get(), data);
  // Without this close the reader never gets 0 and join() hangs.
  p.wr.reset();
  reader.join();
  // Checked only after the join: an ASSERT returning earlier would destroy a joinable thread,
  // which terminates the program.
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ(got, data);
}

TEST(ReadFull, StopsAtTheEndOfInput) {
  Pipe p;
  ASSERT_TRUE(WriteAll(p.wr.get(), "abc"));
  ASSERT_TRUE(WriteAll(p.wr.get(), "de"));
  char buf[4];
  // A pipe keeps no boundary between the two writes, so 4 of the 5 bytes arrive and "e" stays
  // behind.
  Result<size_t> n = ReadFull(p.rd.get(), buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "abcd");
  // With the write end open, the next ReadFull would block waiting for three more bytes.
  p.wr.reset();
  n = ReadFull(p.rd.get(), buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "e");
}

TEST(FdErrors, NameTheOperationAndTheCause) {
  Pipe p;
  char c;
  struct Case {
    std::string name;
    Result<void> got;
    std::string text;
  };
  // Kept outside the table, whose rows hold Result<void>: only the Error is carried over, through
  // Fail.
  Result<size_t> read_error = ReadSome(p.wr.get(), &c, 1);
  Result<size_t> full_error = ReadFull(p.wr.get(), &c, 1, "problem.lp");
  ASSERT_FALSE(read_error);
  ASSERT_FALSE(full_error);
  const Case cases[] = {
      {"write", WriteAll(p.rd.get(), "x"), "write: Bad file descriptor"},
      {"own words", WriteAll(p.rd.get(), "x", "Failed to write file 'a'"),
       "Failed to write file 'a': Bad file descriptor"},
      {"read", Fail(read_error.error()), "read: Bad file descriptor"},
      {"read full", Fail(full_error.error()), "problem.lp: Bad file descriptor"},
      {"no words", Fail(ErrnoError("", ENOSPC)), "No space left on device"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_EQ(c.got.error().text(), c.text) << c.name;
  }
}

}  // namespace
}  // namespace orvane::utils
