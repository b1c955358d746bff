/*
 * Checks that the descriptors a Context holds in each guard (its handle, its named handles and its
 * handle list) stay open while any shared pointer to the Context lives and all close once the last
 * one goes. It also checks that moving a Handle hands over the descriptor so that only the final
 * owner closes it.
 */
#include "update/context.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

int open_null() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }
// F_GETFD returns -1 once the descriptor is closed.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(Guard, HandlesCloseOnceWhenTheLastContextHolderLetsGo) {
  std::vector<int> fds;
  auto context = std::make_shared<update::Context>();
  for (auto& guard : context->guards) {
    guard.handle = update::Handle(open_null());
    fds.push_back(guard.handle.get());
    guard.text = "held";
    guard.named.emplace_back("/some/dir", update::Handle(open_null()));
    fds.push_back(guard.named.back().second.get());
    guard.handles.emplace_back(open_null());
    fds.push_back(guard.handles.back().get());
  }
  for (int fd : fds) ASSERT_TRUE(is_open(fd));

  // This const pointer alone keeps the Context alive after the original owner resets.
  std::shared_ptr<const update::Context> reader = context;
  context.reset();
  for (int fd : fds) EXPECT_TRUE(is_open(fd)) << fd;
  reader.reset();
  for (int fd : fds) EXPECT_FALSE(is_open(fd)) << fd;
}

TEST(Handle, MovesOwnershipWithoutClosingTwice) {
  int fd = open_null();
  update::Handle a(fd);
  update::Handle b(std::move(a));
  EXPECT_FALSE(a.valid());
  EXPECT_EQ(b.get(), fd);
  update::Handle c;
  c = std::move(b);
  EXPECT_TRUE(is_open(fd));
  // A new descriptor may take the number once it is closed; the moved-from
  // handles must not close that one.
  c.reset();
  EXPECT_FALSE(is_open(fd));
  int reused = open_null();
  { update::Handle stale(std::move(a)); }
  // Destroying the handle built from the moved-from handle must leave this descriptor open.
  EXPECT_TRUE(is_open(reused));
  ::close(reused);
}

}  // namespace
