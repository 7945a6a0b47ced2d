#include "base/random.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <set>
#include <thread>
#include <vector>

namespace vostrel {
namespace {

using Nonce = std::array<uint8_t, 12>;

Nonce Draw(SecureRandom& r) {
  Nonce n{};
  r.Fill(n);
  return n;
}

std::vector<Nonce> DrawMany(SecureRandom& r, size_t count) {
  std::vector<Nonce> out(count);
  for (auto& n : out) r.Fill(n);
  return out;
}

// Many more draws than one buffer holds, from several threads at once: no two alike. Equal
// bytes here mean a buffer handed out a piece twice or two threads shared one.
TEST(BufferedSystemRandomTest, NoDrawRepeatsAcrossRefillsAndThreads) {
  constexpr size_t kThreads = 4;
  constexpr size_t kPerThread = 5000;  // about 15 refills each
  std::vector<std::vector<Nonce>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] { drawn[t] = DrawMany(BufferedSystemRandom(), kPerThread); });
  }
  for (auto& t : threads) t.join();
  std::set<Nonce> seen;
  for (const auto& list : drawn) seen.insert(list.begin(), list.end());
  EXPECT_EQ(seen.size(), kThreads * kPerThread);
}

// Draws of other sizes: empty, odd, exactly a quarter of the buffer, and larger ones that go
// to the generator directly; all filled, none equal.
TEST(BufferedSystemRandomTest, DrawsOfEverySizeAreFilledAndDistinct) {
  std::set<std::vector<uint8_t>> seen;
  for (size_t size : {size_t{0}, size_t{1}, size_t{7}, size_t{32}, size_t{1024}, size_t{1025},
                      size_t{4096}, size_t{10000}, size_t{32}}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> a(size, 0), b(size, 0);
    BufferedSystemRandom().Fill(a);
    BufferedSystemRandom().Fill(b);
    if (size < 16) continue;  // short draws may agree by chance; long ones never do
    EXPECT_NE(a, b);
    EXPECT_NE(a, std::vector<uint8_t>(size, 0));
    EXPECT_TRUE(seen.insert(a).second);
  }
}

bool WriteAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A child starts with a copy of its parent's half-used buffer. Parent and child each go on
// drawing after the fork (the parent first filled its buffer, so both hold the same unused
// bytes); no draw of one may appear among the other's.
TEST(BufferedSystemRandomTest, ForkedChildNeverDrawsTheParentsBytes) {
  constexpr size_t kDraws = 200;  // fewer than a buffer holds: the parent never refills
  Draw(BufferedSystemRandom());   // this thread's buffer is full and in use
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fds[0]);
    const std::vector<Nonce> mine = DrawMany(BufferedSystemRandom(), kDraws);
    const bool ok = WriteAll(pipe_fds[1], mine.data(), mine.size() * sizeof(Nonce));
    close(pipe_fds[1]);
    _exit(ok ? 0 : 1);
  }
  close(pipe_fds[1]);
  const std::vector<Nonce> parent = DrawMany(BufferedSystemRandom(), kDraws);
  std::vector<Nonce> from_child(kDraws);
  size_t got = 0;
  auto* dst = reinterpret_cast<uint8_t*>(from_child.data());
  const size_t want = kDraws * sizeof(Nonce);
  while (got < want) {
    ssize_t n = read(pipe_fds[0], dst + got, want - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, want);
  std::set<Nonce> seen(parent.begin(), parent.end());
  for (const auto& n : from_child) EXPECT_TRUE(seen.insert(n).second) << "child repeated a draw";
  EXPECT_EQ(seen.size(), 2 * kDraws);
}

}  // namespace
}  // namespace vostrel
