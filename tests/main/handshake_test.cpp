/*
 * Tests the startup handshake between the shell and its backend. It covers the start token written
 * to the child's input, the bounded reading of its startup lines, the channel that carries those
 * lines between threads, the standard-error tail kept for messages, and the parsing of the ready
 * record and its URL. Helpers build pipes, write whole buffers, and collect every LineItem a
 * reader yields for a given output, ending with the item that reports the closed pipe. Several
 * cases check that a vanished reader turns into an EPIPE error value and leaves no SIGPIPE
 * pending, so a broken peer cannot end the test process.
 */
#include "main/handshake.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include "main/backend_url.hpp"
#include "main/buffered_reader.hpp"
#include "main/line_channel.hpp"
#include "main/start_token.hpp"
#include "main/stderr_tail.hpp"
#include "main/text.hpp"
#include "support/diagnostic.hpp"
#include "test_support.hpp"

namespace launcher {
namespace {

using namespace std::chrono_literals;

// Turns a failed make_pipe into an exception, so a test stops instead of going on with invalid
// ends.
Pipe pipe_or_die() {
  auto p = make_pipe();
  if (!p) throw std::runtime_error(p.error());
  return std::move(*p);
}

// Loops until every byte is written, since a pipe write may be partial. A zero or negative count
// throws rather than spinning.
void write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) throw std::runtime_error("write failed");
    done += static_cast<std::size_t>(n);
  }
}

// Every item the reader hands on for `output`, up to the closed channel.
std::vector<LineItem> read_all_items(const std::string& output) {
  Pipe p = pipe_or_die();
  LineReceiver receiver = line_reader(std::move(p.read));
  // A separate writer is needed because output larger than the pipe buffer would block a single
  // thread before the reader drained it. Resetting the write end is what lets the reader hand on
  // its final closed item.
  std::thread writer([&] {
    write_all(p.write.get(), output);
    p.write.reset();
  });
  std::vector<LineItem> items;
  while (auto item = receiver.recv()) items.push_back(std::move(*item));
  writer.join();
  return items;
}

LineItem line(std::string text) { return {LineItem::Kind::line, std::move(text)}; }
LineItem failure(std::string text) { return {LineItem::Kind::failure, std::move(text)}; }
// Every clean end of input produces this item, so it is listed last in the expected sequences.
const LineItem closed = failure("backend closed its startup pipe before becoming ready");

TEST(StartRecord, IsOneCompactLineWithAFreshToken) {
  timespec before{}, after{};
  // The real-time clock is read on both sides of the call to bound the token's second number. The
  // first number must be this process's id.
  clock_gettime(CLOCK_REALTIME, &before);
  const std::string token = desktop_start_token();
  clock_gettime(CLOCK_REALTIME, &after);

  std::smatch m;
  ASSERT_TRUE(std::regex_match(token, m, std::regex("desktop-([0-9]+)-([0-9]+)"))) << token;
  EXPECT_EQ(m[1].str(), std::to_string(::getpid()));
  const auto nanos = std::stoull(m[2].str());
  EXPECT_GE(nanos,
            static_cast<unsigned long long>(before.tv_sec) * 1'000'000'000ull + before.tv_nsec);
  EXPECT_LE(nanos,
            static_cast<unsigned long long>(after.tv_sec) * 1'000'000'000ull + after.tv_nsec);

  // The token is wrapped in a compact JSON object, with the keys in this order and a trailing
  // newline.
  EXPECT_EQ(start_record("desktop-1-2"), "{\"token\":\"desktop-1-2\",\"type\":\"start\"}\n");
}

TEST(StartRecord, SendingNeedsAnOpenInput) {
  // An empty UniqueFd stands for a child that exposed no input pipe.
  EXPECT_EQ(send_desktop_start_token(support::UniqueFd()).error(),
            "Node backend did not expose a startup stdin pipe");

  // A child that closed its input: EPIPE as a message, and no SIGPIPE that
  // would end this process.
  Pipe p = pipe_or_die();
  // Closing the read end first is what makes the write fail.
  p.read.reset();
  EXPECT_EQ(send_desktop_start_token(p.write).error(),
            "failed to send desktop start token: Broken pipe (os error 32)");
  // Checking the pending set also catches a SIGPIPE raised while blocked, which would otherwise be
  // delivered later.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);

  Pipe q = pipe_or_die();
  // A working pipe carries exactly one line, the start record without its newline, followed by end
  // of input.
  ASSERT_TRUE(send_desktop_start_token(q.write));
  q.write.reset();
  BufferedReader reader(q.read.get());
  auto sent = bounded_line(reader, 1000);
  ASSERT_TRUE(sent && *sent);
  EXPECT_TRUE(std::regex_match(
      **sent, std::regex(R"(\{"token":"desktop-[0-9]+-[0-9]+","type":"start"\})")));
  EXPECT_EQ(bounded_line(reader, 1000).value(), std::nullopt);
}

TEST(BoundedLine, SplitsLinesAndEnforcesTheLimit) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;  // then end of input, unless failed
    bool fails;
  };
  // The limit used here is 16. A 16-byte line passes; 17 bytes fail, even when a good line comes
  // first. A last line without a newline is still returned.
  const Case cases[] = {
      {"", {}, false},
      {"abc\ndef\n", {"abc", "def"}, false},
      {"abc\r\n", {"abc\r"}, false},  // carriage returns are left to the caller
      {"no newline", {"no newline"}, false},
      {"\n\n", {"", ""}, false},
      {std::string(16, 'a') + "\n", {std::string(16, 'a')}, false},  // exactly the limit
      {std::string(17, 'a') + "\n", {}, true},
      {"ok\n" + std::string(17, 'b'), {"ok"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Pipe p = pipe_or_die();
    write_all(p.write.get(), c.input);
    p.write.reset();
    // A small buffer makes lines span several refills.
    BufferedReader reader(p.read.get(), 5);
    for (const std::string& expected : c.lines) {
      auto got = bounded_line(reader, 16);
      ASSERT_TRUE(got && *got);
      EXPECT_EQ(**got, expected);
    }
    // After the expected lines, the next call gives either the limit error or end of input, shown
    // as an empty optional inside a success.
    auto last = bounded_line(reader, 16);
    if (c.fails) {
      ASSERT_FALSE(last);
      EXPECT_EQ(last.error(), "line exceeds bounded reader limit");
    } else {
      ASSERT_TRUE(last);
      EXPECT_EQ(*last, std::nullopt);
    }
  }
}

TEST(LineReader, DeliversTrimmedNonEmptyLinesThenTheEnd) {
  // Blank and white-space-only lines are dropped, and each line is trimmed, including a trailing
  // carriage return. The unterminated last line is still delivered before the closed item.
  EXPECT_EQ(
      read_all_items("\n   \n{\"type\":\"ready\"}\r\nsecond  \nlast"),
      (std::vector<LineItem>{line("{\"type\":\"ready\"}"), line("second"), line("last"), closed}));
  // Invalid bytes are replaced, so the line is still delivered rather than failing.
  EXPECT_EQ(read_all_items("bad \xFF\xC3 byte\n"),
            (std::vector<LineItem>{line("bad \xEF\xBF\xBD\xEF\xBF\xBD byte"), closed}));
  EXPECT_EQ(read_all_items(""), (std::vector<LineItem>{closed}));
}

TEST(LineReader, AcceptsExactlyTheLimit) {
  // A line of exactly startup_line_limit bytes is accepted. One byte more makes the reader yield a
  // single failure item and nothing after it, not even the closed item.
  const std::string exact(startup_line_limit, 'x');
  EXPECT_EQ(read_all_items(exact + "\n" + "after\n"),
            (std::vector<LineItem>{line(exact), line("after"), closed}));
  EXPECT_EQ(
      read_all_items(exact + "x\nafter\n"),
      (std::vector<LineItem>{failure(
          "failed to read bounded backend startup pipe: line exceeds bounded reader limit")}));
}

TEST(LineReader, FailsAnEndlessLineWithoutWaitingForItsEnd) {
  Pipe p = pipe_or_die();
  LineReceiver receiver = line_reader(std::move(p.read));
  // The writer stays open: only the byte count can end the reader.
  std::thread writer([&] { write_all(p.write.get(), std::string(70000, 'y')); });
  // Seventy thousand bytes with no newline exceed the limit. The 20 s deadline bounds the test if
  // the reader waited for an end instead.
  auto first = receiver.recv_until(std::chrono::steady_clock::now() + 20s);
  ASSERT_EQ(first.status, LineReceiver::Status::item);
  EXPECT_EQ(
      first.item,
      failure("failed to read bounded backend startup pipe: line exceeds bounded reader limit"));
  // After the failure the channel is closed, so recv gives nothing.
  EXPECT_EQ(receiver.recv(), std::nullopt);
  writer.join();
}

TEST(LineReader, StopsAndClosesThePipeWhenTheReceiverIsGone) {
  Pipe p = pipe_or_die();
  {
    // The receiver lives only in this block. Its destruction is what lets the reader thread find
    // nobody to hand the next line to.
    LineReceiver receiver = line_reader(std::move(p.read));
    write_all(p.write.get(), "first\n");
    auto item = receiver.recv();
    ASSERT_TRUE(item);
    EXPECT_EQ(*item, line("first"));
  }
  // The next line finds nobody to take it; the reader ends and closes its
  // end, which the writer sees as a broken pipe.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  // SIGPIPE is blocked so that the broken pipe shows up here as EPIPE instead of ending the
  // process. The write is retried because the reader only notices the missing receiver when it
  // tries to hand on a line.
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  EXPECT_TRUE(testing::eventually(
      [&] { return ::write(p.write.get(), "more\n", 5) < 0 && errno == EPIPE; }));
  const timespec zero{};
  // Any SIGPIPE raised while blocked is consumed with a zero timeout before the mask is restored,
  // so none is delivered afterwards.
  while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {}
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(LineChannel, TimesOutAndReportsClosing) {
  auto [sender, receiver] = line_channel();
  // With nothing sent, recv_until returns timeout once the deadline passes.
  auto none = receiver.recv_until(std::chrono::steady_clock::now() + 10ms);
  EXPECT_EQ(none.status, LineReceiver::Status::timeout);
  EXPECT_TRUE(sender.send(line("a")));
  { LineSender gone = std::move(sender); }
  // Dropping the only sender closes the channel, but an item already sent is still delivered
  // before closed is reported.
  auto a = receiver.recv_until(std::chrono::steady_clock::now() + 10s);
  ASSERT_EQ(a.status, LineReceiver::Status::item);
  EXPECT_EQ(a.item, line("a"));
  EXPECT_EQ(receiver.recv_until(std::chrono::steady_clock::now() + 10s).status,
            LineReceiver::Status::closed);
}

TEST(LineChannel, ReplacingAReceiverLetsItsSenderGo) {
  auto [old_sender, receiver] = line_channel();
  auto [new_sender, other] = line_channel();
  EXPECT_TRUE(old_sender.send(line("taken")));
  // Move-assigning drops the old receiver, so its sender's next send returns false, while the new
  // pair works normally.
  receiver = std::move(other);
  EXPECT_FALSE(old_sender.send(line("nobody reads this")));
  EXPECT_TRUE(new_sender.send(line("fresh")));
  EXPECT_EQ(receiver.recv(), line("fresh"));
}

TEST(StderrDrain, KeepsTheLast16KiB) {
  Pipe p = pipe_or_die();
  auto tail = std::make_shared<StderrTail>();
  drain_stderr(std::move(p.read), tail);
  std::string written;
  // Counting text makes each position distinct. Comparing with the last 16384 bytes therefore
  // checks both how much is kept and that it is the newest part.
  for (int i = 0; written.size() < 20000; ++i) written += std::to_string(i) + ",";
  written.resize(20000);
  std::thread writer([&] {
    write_all(p.write.get(), written);
    p.write.reset();
  });
  writer.join();
  // The drain runs on its own, so the test waits for it to report done before reading the tail.
  ASSERT_TRUE(tail->wait_drained(std::chrono::steady_clock::now() + 20s));
  auto bytes = tail->bytes.lock();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(**bytes, written.substr(20000 - 16384));
}

// Fills a fresh tail directly, without a drain, so that only the message formatting is tested.
std::string with_tail(const std::string& message, const std::string& tail_bytes) {
  StderrTail tail;
  **tail.bytes.lock() = tail_bytes;
  return startup_error_with_stderr(message, tail);
}

// A white-space-only tail adds nothing. Otherwise the trimmed tail follows a newline and a Backend
// diagnostic prefix.
TEST(StartupErrorWithStderr, AppendsTheTrimmedTail) {
  EXPECT_EQ(with_tail("M", ""), "M");
  EXPECT_EQ(with_tail("M", " \n\t \n"), "M");
  EXPECT_EQ(with_tail("M", "\n\n  the line \n\n"), "M\nBackend diagnostic: the line");
  // A tail cut inside a character shows the replacement character.
  EXPECT_EQ(with_tail("M", "\x9F\x98\x80 rest"),
            "M\nBackend diagnostic: \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD rest");

  StderrTail poisoned;
  **poisoned.bytes.lock() = "never shown";
  // Leaving the locked scope through an exception makes the tail unusable. The message then comes
  // back bare instead of showing the stored text.
  try {
    auto guard = poisoned.bytes.lock();
    throw std::runtime_error("a drain that died");
  } catch (const std::runtime_error&) {}
  EXPECT_EQ(startup_error_with_stderr("M", poisoned), "M");
}

TEST(ParseStartupRecord, Outcomes) {
  struct Case {
    std::string line;
    Result<std::string> outcome;
  };
  // Traced: the second row has surrounding spaces, an upper-case scheme and no trailing slash, yet
  // yields the normalised URL. In the third row the later of two type keys, ready, wins. An error
  // record's message is returned untrimmed when it has non-blank text; a blank, missing or
  // non-string message gives the generic failure.
  const Case cases[] = {
      {R"({"type":"ready","url":"http://127.0.0.1:5000/"})", "http://127.0.0.1:5000/"},
      {R"(  {"type":"ready","url":"HTTP://127.0.0.1:5000","extra":[1,2]}  )",
       "http://127.0.0.1:5000/"},
      {R"({"type":"error","url":"http://127.0.0.1:5000/","type":"ready"})",
       "http://127.0.0.1:5000/"},
      {R"({"type":"ready"})", fail("backend ready record did not contain a URL")},
      {R"({"type":"ready","url":5000})", fail("backend ready record did not contain a URL")},
      {R"({"type":"Ready","url":"http://127.0.0.1:5000/"})",
       fail("unexpected backend startup record type: Ready")},
      {R"({"type":"error","message":"  port taken  "})", fail("  port taken  ")},
      {R"({"type":"error","message":" \t "})", fail("backend startup failed")},
      {R"({"type":"error"})", fail("backend startup failed")},
      {R"({"type":"error","message":7})", fail("backend startup failed")},
      {R"({"type":1})", fail("backend startup record did not contain a type")},
      {R"({"url":"http://127.0.0.1:5000/"})",
       fail("backend startup record did not contain a type")},
      {R"(["ready"])", fail("backend startup record must be a JSON object")},
      {R"("ready")", fail("backend startup record must be a JSON object")},
      {R"({"type":"ready","url":"http://localhost:5000/"})",
       fail("backend startup URL must be an unauthenticated http://127.0.0.1:<ephemeral-port>/ "
            "URL")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_startup_record(c.line), c.outcome) << c.line;
  }
}

TEST(ParseStartupRecord, RefusesWhatIsNotOneJsonValue) {
  for (const std::string line : {"hello from a backend", "{\"type\":\"ready\"} trailing", "{"}) {
    auto outcome = parse_startup_record(line);
    ASSERT_FALSE(outcome) << line;
    EXPECT_TRUE(outcome.error().starts_with("backend startup record was not valid JSON: "))
        << outcome.error();
    // Each of the three inputs must fail as invalid JSON with the parser's own explanation after
    // the prefix; this size check requires that explanation to be non-empty.
    EXPECT_GT(outcome.error().size(),
              std::string("backend startup record was not valid JSON: ").size());
  }
  // A line one byte over startup_line_limit is refused for its length alone, even though it holds
  // only spaces.
  EXPECT_EQ(parse_startup_record(std::string(startup_line_limit + 1, ' ')).error(),
            "backend startup record exceeded the 64 KiB limit");
}

TEST(ValidateBackendUrl, AcceptsOnlyTheLoopbackRoot) {
  const std::string unauthenticated =
      "backend startup URL must be an unauthenticated http://127.0.0.1:<ephemeral-port>/ URL";
  const std::string port_and_root =
      "backend startup URL must use a non-zero ephemeral port and root path";
  struct Case {
    std::string url;
    Result<std::string> outcome;
  };
  // A missing port and port 80 fail the general pattern, while a zero port or any path beyond the
  // root gets its own message. A hexadecimal host that parses to the loopback address is accepted
  // and written in dotted form. Empty query or fragment markers are refused as well.
  const Case cases[] = {
      {"http://127.0.0.1:5000/", "http://127.0.0.1:5000/"},
      {"http://127.0.0.1:5000", "http://127.0.0.1:5000/"},
      {"HTTP://127.0.0.1:65535/", "http://127.0.0.1:65535/"},
      {"http://0x7f.0.0.1:5000/", "http://127.0.0.1:5000/"},
      {"http://localhost:5000/", fail(unauthenticated)},
      {"https://127.0.0.1:5000/", fail(unauthenticated)},
      {"http://127.0.0.1/", fail(unauthenticated)},
      {"http://127.0.0.1:80/", fail(unauthenticated)},
      {"http://user@127.0.0.1:5000/", fail(unauthenticated)},
      {"http://:secret@127.0.0.1:5000/", fail(unauthenticated)},
      {"http://127.0.0.1:5000/?", fail(unauthenticated)},
      {"http://127.0.0.1:5000/#", fail(unauthenticated)},
      {"http://127.0.0.1:5000/#top", fail(unauthenticated)},
      {"http://[::1]:5000/", fail(unauthenticated)},
      {"http://127.0.0.1:0/", fail(port_and_root)},
      {"http://127.0.0.1:5000/app", fail(port_and_root)},
      {"http://127.0.0.1:5000//", fail(port_and_root)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validate_backend_url(c.url), c.outcome) << c.url;
  }
  // Inputs the URL parser rejects, including a port above 65535, get the invalid-URL prefix
  // instead of one of the two fixed messages.
  for (const std::string bad : {"", "not a url", "http://127.0.0.1:99999/"}) {
    auto outcome = validate_backend_url(bad);
    ASSERT_FALSE(outcome) << bad;
    EXPECT_TRUE(outcome.error().starts_with("backend returned an invalid startup URL: "))
        << outcome.error();
  }
}

TEST(Diagnostic, SurvivesAStandardErrorWhoseReaderIsGone) {
  // As when the shell's output was piped into a program that has ended.
  Pipe p = pipe_or_die();
  p.read.reset();
  // Standard error is saved, pointed at a pipe with no reader, and then restored. This way
  // diagnostic meets EPIPE without affecting the test's later output.
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(p.write.get(), STDERR_FILENO), STDERR_FILENO);
  support::diagnostic("#1205: backend port 1 did not start, taking a free one: test");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  // Still here, and no SIGPIPE left waiting to end the process later.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(Text, ReplacesEachIllFormedSequenceOnce) {
  EXPECT_EQ(utf8_lossy("plain"), "plain");
  EXPECT_EQ(utf8_lossy("\xE2\x82\xAC"), "\xE2\x82\xAC");
  // A truncated three-byte sequence is one replacement, a lone continuation
  // byte another, a surrogate's encoding one per byte.
  EXPECT_EQ(utf8_lossy("\xE2\x82"
                       "a\x80"),
            "\xEF\xBF\xBD"
            "a\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x98"), "\xEF\xBF\xBD");
  // White space beyond ASCII is trimmed at both ends, while the space inside the text stays.
  EXPECT_EQ(trim_white_space("\xE3\x80\x80 x y\t\xC2\x85"), "x y");
}

}  // namespace
}  // namespace launcher
