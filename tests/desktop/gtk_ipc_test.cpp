// Command calls from real pages: which window and which frame's origin may
// call, and what a page gets for bad calls.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "gtk_harness.hpp"

namespace {

using harness::text;
namespace fs = std::filesystem;

// Calls `command` from the page in `label` and gives "ok <json>" or
// "error <message>".
std::string call(desktop::GtkApp& app, const std::string& label, const std::string& command,
                 const std::string& args = "{}") {
  // The command name and the args text are spliced into the script source as they are, so args
  // must be a JavaScript expression such as "{title: 't'}" rather than strict JSON. A resolved
  // call becomes "ok " plus JSON.stringify of the value, so a null result reads "ok null". A
  // rejection becomes "error " plus the rejection turned into a string.
  return text(app.eval_json(
      label, "try { return 'ok ' + JSON.stringify(await window.__QOR_IPC__.invoke('" + command +
                 "', " + args + ")); } catch (e) { return 'error ' + e; }"));
}

// Only the label, URL and a 400x300 inner size are set; every other field keeps its default. The
// later window.inner_size checks expect exactly these numbers.
desktop::WindowConfig external_window(const std::string& label, const std::string& url) {
  desktop::WindowConfig c;
  c.label = label;
  c.url = desktop::PageUrl::external(url);
  c.inner_size = desktop::Size{400, 300};
  return c;
}

// Each test gets its own app, whose command handler records every call that reaches it and answers
// only notify_question. The mutex guards the record and the release flag, because the flood test
// blocks handlers while the test thread reads the record and releases them.
class Ipc : public testing::Test {
 protected:
  void SetUp() override {
    auto b = harness::builder();
    // Each call is recorded as "command window origin" before any check on the command. reached()
    // therefore shows every call the shell let through, not only the ones this handler answers.
    b.commands = [this](desktop::App&,
                        const desktop::Call& c) -> std::optional<Result<json::Value>> {
      {
        std::lock_guard lock(mutex_);
        reached_.push_back(c.command + " " + c.window + " " + c.origin);
      }
      // std::nullopt means this handler gives no answer. Built-in commands such as app.version are
      // still answered in these tests without reaching this handler, because reached() never lists
      // them.
      if (c.command != "notify_question") return std::nullopt;
      // A missing or non-string title is rejected here with "missing title". The bad-calls test
      // relies on this exact text for "{}".
      const json::Value* title = c.args.find("title");
      if (title == nullptr || !title->is_string())
        return Result<json::Value>(fail("missing title"));
      // A "slow" title parks the handler until release() sets release_. The predicate form keeps
      // spurious wakeups from ending the wait, and it also returns at once if release() already
      // ran. unique_lock is needed because the wait unlocks the mutex while blocked, which lets
      // reached() and release() run in the meantime.
      if (*title->as_string() == "slow") {
        std::unique_lock lock(mutex_);
        released_.wait(lock, [this] { return release_; });
      }
      // A default json::Value reaches the page as null, giving "ok null".
      return Result<json::Value>(json::Value());
    };
    // If the build fails, the ASSERT ends SetUp with a fatal failure, app_ stays empty and gtest
    // skips the test body.
    auto app = desktop::GtkApp::build(std::move(b));
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);
  }
  // Returns a copy taken under the lock, so callers can compare it while handlers may still be
  // appending.
  std::vector<std::string> reached() {
    std::lock_guard lock(mutex_);
    return reached_;
  }
  // The flag is set under the same mutex the waiters use before notify_all. A handler that had not
  // started waiting yet sees release_ true and never blocks, and all blocked handlers wake at
  // once.
  void release() {
    std::lock_guard lock(mutex_);
    release_ = true;
    released_.notify_all();
  }

  harness::PageServer server_;
  std::unique_ptr<desktop::GtkApp> app_;
  // Guards reached_ and release_.
  std::mutex mutex_;
  // Signalled once by release(); the "slow" handlers wait on it.
  std::condition_variable released_;
  bool release_ = false;
  std::vector<std::string> reached_;
};

TEST_F(Ipc, OnlyTheLoopbackBackendInTheShellsWindowsIsAnswered) {
  // The origin the handler must see holds scheme, host and port only. The page's path "/app/page"
  // and query "?x=1" are dropped.
  std::string origin = "http://127.0.0.1:" + std::to_string(server_.port());
  harness::run(
      *app_,
      [&](desktop::GtkApp& a) {
        // The query string in the page URL shows that admission does not depend on path or query.
        ASSERT_TRUE(
            a.create_window(external_window("main", server_.url("127.0.0.1", "/app/page?x=1"))));
        ASSERT_TRUE(harness::wait_loaded(a, "main", "/app/page"));
        // Built-in answers, which never reach the fixture handler; the final reached() check holds
        // only the notify_question call.
        EXPECT_EQ(call(a, "main", "app.version"), "ok \"0.5.19\"");
        EXPECT_EQ(call(a, "main", "app.name"), "ok \"Vestrel AI\"");
        EXPECT_EQ(call(a, "main", "app.identifier"), "ok \"ai.vestrel.agent.desktop\"");
        // A non-ASCII title shows that arguments pass through intact. This is the only call the
        // fixture handler records in this test.
        EXPECT_EQ(call(a, "main", "notify_question", "{title: 'Вопрос', body: 'b'}"), "ok null");
        // The title is empty because external_window sets none.
        EXPECT_EQ(call(a, "main", "window.title", "{label: 'main'}"), "ok \"\"");

        // Each refused case differs from the admitted page in exactly one way: host name, scheme,
        // site, or window label. The plain http PageServer cannot serve https URLs, so those cases
        // are shown with load_html instead.
        struct {
          const char* label;
          std::string url;
          bool html;  // shown with load_html under this URL, no server needed
        } refused[] = {
            {"main", server_.url("localhost", "/app/page"), false},
            {"main", "https://127.0.0.1:" + std::to_string(server_.port()) + "/app/page", true},
            {"main", "https://oauth.yandex.ru/authorize", true},
            {"workspace-popout-0", server_.url("127.0.0.1", "/app/page"), false},
            {"other", server_.url("127.0.0.1", "/app/page"), false},
        };
        // Labels repeat across cases and main still exists from the admitted part, so any window
        // with the label is destroyed before it is created again.
        for (const auto& r : refused) {
          SCOPED_TRACE(std::string(r.label) + " " + r.url);
          if (a.has_window(r.label)) {
            ASSERT_TRUE(a.destroy_window(r.label));
          }
          if (r.html) {
            // load_html needs an existing window, so one is opened at about:blank and allowed to
            // finish loading first.
            ASSERT_TRUE(a.create_window(external_window(r.label, "about:blank")));
            ASSERT_TRUE(harness::wait_loaded(a, r.label, "about:blank"));
            ASSERT_TRUE(a.load_html(r.label, "<!doctype html><title>t</title>", r.url));
          } else {
            ASSERT_TRUE(a.create_window(external_window(r.label, r.url)));
          }
          ASSERT_TRUE(harness::wait_loaded(a, r.label, r.url.substr(0, r.url.find('/', 8))));
          // A handler command and a built-in one are refused with the same wording the bad-calls
          // test gets for an unknown command. A refused page therefore cannot tell which commands
          // exist.
          EXPECT_EQ(call(a, r.label, "notify_question", "{title: 't', body: 'b'}"),
                    "error command notify_question not allowed");
          EXPECT_EQ(call(a, r.label, "app.version"), "error command app.version not allowed");
        }
      },
      harness::keep_without_windows);
  // Only the admitted call reached the handler, with the frame's own origin.
  EXPECT_EQ(reached(), std::vector<std::string>{"notify_question main " + origin});
}

// The built-in pages are local pages: admitted in the shell's two windows,
// refused in any other.
TEST_F(Ipc, BuiltInPagesAreLocalPagesOfTheTwoWindows) {
  harness::run(*app_, [&](desktop::GtkApp& a) {
    // The main and startup-error windows admit app.version from a built-in page; the popout window
    // refuses it even for the same splash page.
    struct {
      const char* label;
      const char* page;
      const char* answer;
    } cases[] = {
        {"main", "splash.html", "ok \"0.5.19\""},
        {"startup-error", "startup-error.html", "ok \"0.5.19\""},
        {"workspace-popout-0", "splash.html", "error command app.version not allowed"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      desktop::WindowConfig config;
      config.label = c.label;
      config.url = desktop::PageUrl::app(c.page);
      config.inner_size = desktop::Size{400, 300};
      // The windows are never destroyed, so the labels must stay distinct. The later event check
      // still finds startup-error open.
      ASSERT_TRUE(a.create_window(config));
      ASSERT_TRUE(harness::wait_loaded(a, c.label, std::string("qor://localhost/") + c.page));
      EXPECT_EQ(call(a, c.label, "app.version"), c.answer);
      // window_state.filename is refused even for admitted pages; the bad-calls test refuses it on
      // the loopback page too.
      EXPECT_EQ(call(a, c.label, "window_state.filename"),
                "error command window_state.filename not allowed");
    }
    // Events come back to a local page under its own origin.
    EXPECT_EQ(text(a.eval_json(
                  "startup-error",
                  "window.got = [];"
                  "await window.__QOR_IPC__.listen('ping', m => got.push(m.payload));"
                  "await window.__QOR_IPC__.invoke('event.emit', {event: 'ping', payload: 7});"
                  "return 'ok';")),
              "ok");
    // Listener callbacks run after the emit resolves, so the array kept on window is polled until
    // it reads [7].
    EXPECT_TRUE(harness::wait_for([&] {
      return text(a.eval_json("startup-error", "return JSON.stringify(got);")) == "[7]";
    }));
  });
  // Nothing in this test reaches the fixture handler: app.version and event.emit are answered by
  // the shell, and no notify_question is made.
  EXPECT_TRUE(reached().empty());
}

// A cross-origin sub-frame gets nothing from its top page; a same-origin one
// is as good as its parent.
TEST_F(Ipc, SubFramesAreJudgedByTheirOwnOrigin) {
  // The frame reports its outcome to the page above it with target '*', because that page may have
  // another origin.
  server_.page("/frame-call",
               "<!doctype html><script>"
               "window.__QOR_IPC__.invoke('app.version').then("
               "  v => parent.postMessage('ok ' + JSON.stringify(v), '*'),"
               "  e => parent.postMessage('error ' + e, '*'));"
               "</script>");
  std::string parent =
      "<!doctype html><title>outer</title><script>window.results = [];"
      "addEventListener('message', e => results.push(e.data));</script>"
      "<iframe src='" +
      server_.url("localhost", "/frame-call") +
      "'></iframe>"
      "<iframe src='" +
      server_.url("127.0.0.1", "/frame-call") + "'></iframe>";
  server_.page("/outer", parent);
  harness::run(*app_, [&](desktop::GtkApp& a) {
    ASSERT_TRUE(a.create_window(external_window("main", server_.url("127.0.0.1", "/outer"))));
    ASSERT_TRUE(harness::wait_loaded(a, "main", "/outer"));
    // The wait lasts until both frames have reported, whichever order they came in.
    ASSERT_TRUE(harness::wait_for(
        [&] { return text(a.eval_json("main", "return results.length;")) == "2"; }));
    // After sorting, the "error" line always comes before the "ok" line, so one fixed string can
    // be compared.
    EXPECT_EQ(text(a.eval_json("main", "return results.sort().join(' | ');")),
              "error command app.version not allowed | ok \"0.5.19\"");
  });
}

// Events that an admitted sub-frame listens for are never handed to a top
// page of another origin, even one that set up a handler under the same
// number before its own call was refused.
TEST_F(Ipc, EventsOfASubFrameDoNotReachATopPageOfAnotherOrigin) {
  // The frame listens, then emits to its own listener, then reports "emitted". If either call is
  // rejected it posts the error instead, so the wait at the top never matches and the message it
  // prints shows why.
  server_.page(
      "/listener",
      "<!doctype html><script>"
      "window.__QOR_IPC__.listen('secret', m => {})"
      "  .then(() => window.__QOR_IPC__.invoke('event.emit', {event: 'secret', payload: 'p'}))"
      "  .then(() => parent.postMessage('emitted', '*'), e => parent.postMessage('error ' + e, "
      "'*'));"
      "</script>");
  server_.page("/foreign",
               "<!doctype html><title>foreign</title><script>"
               "window.stolen = []; window.frameSaid = [];"
               "window.__QOR_IPC__.listen('secret', m => stolen.push(m.payload)).catch(() => {});"
               "addEventListener('message', e => frameSaid.push(e.data));"
               "</script><iframe src='" +
                   server_.url("127.0.0.1", "/listener") + "'></iframe>");
  harness::run(*app_, [&](desktop::GtkApp& a) {
    ASSERT_TRUE(a.create_window(external_window("main", server_.url("localhost", "/foreign"))));
    ASSERT_TRUE(harness::wait_loaded(a, "main", "/foreign"));
    // On timeout the message prints what the frame actually posted.
    ASSERT_TRUE(harness::wait_for([&] {
      return text(a.eval_json("main", "return frameSaid.join();")) == "emitted";
    })) << text(a.eval_json("main", "return frameSaid.join();"));
    // The dispatch, had there been one, was sent to the page before the
    // emit was answered, so it has run by the time this script runs.
    EXPECT_EQ(text(a.eval_json("main", "return JSON.stringify(stolen);")), "[]");
  });
}

// Listener numbers are counted in each frame, so the top page and its
// frames all have a listener 1: an event goes to the frame whose listener it
// is, a same-origin frame's as much as one on another loopback port.
TEST_F(Ipc, EventsReachTheFrameWhoseListenerTheyAre) {
  harness::PageServer other;
  // Every message starts with the frame's port, so the top page can tell its two frames apart.
  const std::string frame =
      "<!doctype html><script>"
      "window.__QOR_IPC__.listen('to-frame', m => parent.postMessage(location.port + ' got ' + "
      "m.payload, '*'))"
      "  .then(() => parent.postMessage(location.port + ' listening', '*'),"
      "        e => parent.postMessage(location.port + ' error ' + e, '*'));"
      "</script>";
  server_.page("/frame", frame);
  other.page("/frame", frame);
  // ready keeps the top page's listen promise so the test can await the registration before
  // emitting.
  server_.page("/top",
               "<!doctype html><title>top</title><script>"
               "window.said = []; window.got = [];"
               "addEventListener('message', e => said.push(e.data));"
               "window.ready = window.__QOR_IPC__.listen('to-top', m => got.push(m.payload));"
               "</script><iframe src='" +
                   server_.url("127.0.0.1", "/frame") +
                   "'></iframe>"
                   "<iframe src='" +
                   other.url("127.0.0.1", "/frame") + "'></iframe>");
  // Ports as strings, matching what location.port gives inside the frames.
  const std::string same = std::to_string(server_.port()), another = std::to_string(other.port());
  // slice() sorts a copy, so arrival order does not matter and the page's own array keeps its
  // order.
  auto said = [&](desktop::GtkApp& a) {
    return text(a.eval_json("main", "return said.slice().sort().join(' | ');"));
  };
  // Sorts the same way as said() before joining. For example, {"5001 listening", "5000 listening"}
  // becomes "5000 listening | 5001 listening".
  auto lines = [](std::vector<std::string> all) {
    std::ranges::sort(all);
    std::string out;
    for (const auto& l : all) out += (out.empty() ? "" : " | ") + l;
    return out;
  };
  harness::run(*app_, [&](desktop::GtkApp& a) {
    ASSERT_TRUE(a.create_window(external_window("main", server_.url("127.0.0.1", "/top"))));
    ASSERT_TRUE(harness::wait_loaded(a, "main", "/top"));
    // Registration of to-top must finish before it is emitted, or the event could be missed.
    ASSERT_EQ(text(a.eval_json("main", "await ready; return 'ok';")), "ok");
    // Both frames must be listening before any emit, so a missing "got f" means a delivery
    // failure, not an event that came too early.
    ASSERT_TRUE(harness::wait_for([&] {
      return said(a) == lines({same + " listening", another + " listening"});
    })) << said(a);
    // Each frame holds a to-frame listener, so each must report "got f" once, whatever its port.
    EXPECT_EQ(call(a, "main", "event.emit", "{event: 'to-frame', payload: 'f'}"), "ok null");
    EXPECT_EQ(call(a, "main", "event.emit", "{event: 'to-top', payload: 't'}"), "ok null");
    EXPECT_TRUE(harness::wait_for([&] {
      return said(a) == lines({same + " listening", another + " listening", same + " got f",
                               another + " got f"});
    })) << said(a);
    // Each frame hears its events in the order they were sent, so the top
    // page has seen all it will once it has the later one.
    ASSERT_TRUE(
        harness::wait_for([&] { return text(a.eval_json("main", "return got.length;")) != "0"; }));
    // Exactly one "t" arrives: the to-frame events did not reach the top page, even though it
    // holds a listener with the same number.
    EXPECT_EQ(text(a.eval_json("main", "return JSON.stringify(got);")), "[\"t\"]");
  });
}

// Back brings a page out of the page cache with its scripts as they were:
// its listeners hear events again.
TEST_F(Ipc, ListenersOfAPageRestoredByBackHearEventsAgain) {
  // pageshow fires with persisted false on the first load and true when the page comes back from
  // the page cache, so shown ends as [false, true] only when the page is restored rather than
  // reloaded.
  server_.page("/first",
               "<!doctype html><title>first</title><script>"
               "window.shown = []; window.got = [];"
               "addEventListener('pageshow', e => shown.push(e.persisted));"
               "window.ready = window.__QOR_IPC__.listen('ping', m => got.push(m.payload));"
               "</script>");
  harness::run(*app_, [&](desktop::GtkApp& a) {
    ASSERT_TRUE(a.create_window(external_window("main", server_.url("127.0.0.1", "/first"))));
    ASSERT_TRUE(harness::wait_loaded(a, "main", "/first"));
    ASSERT_EQ(text(a.eval_json("main", "await ready; return 'ok';")), "ok");
    EXPECT_EQ(call(a, "main", "event.emit", "{event: 'ping', payload: 1}"), "ok null");
    ASSERT_TRUE(harness::wait_for(
        [&] { return text(a.eval_json("main", "return JSON.stringify(got);")) == "[1]"; }));
    ASSERT_TRUE(a.eval("main", "location.href = '/second';"));
    ASSERT_TRUE(harness::wait_loaded(a, "main", "/second"));
    ASSERT_TRUE(a.eval("main", "history.back();"));
    ASSERT_TRUE(harness::wait_loaded(a, "main", "/first"));
    // A reload would restart the script and leave shown as [false].
    ASSERT_TRUE(harness::wait_for([&] {
      return text(a.eval_json("main", "return JSON.stringify(shown);")) == "[false,true]";
    })) << "not restored from the page cache: "
        << text(a.eval_json("main", "return JSON.stringify(shown);"));
    // The page may emit before its listeners are known again; it asks until
    // one of its events comes back.
    EXPECT_TRUE(harness::wait_for([&] {
      // The script emits again only while got holds just the first payload. slice(0, 2) ignores
      // any extra 2s from emits answered late, so [1,2,2] still reads "[1,2]".
      return text(a.eval_json(
                 "main",
                 "if (got.length === 1)"
                 "  await window.__QOR_IPC__.invoke('event.emit', {event: 'ping', payload: 2});"
                 "return JSON.stringify(got.slice(0, 2));")) == "[1,2]";
    }));
  });
}

// Every failure here is produced by the shell before any handler runs, except notify_question with
// "{}". That call is admitted and reaches the fixture handler, which itself answers "missing
// title"; it is the one entry reached() holds at the end.
TEST_F(Ipc, BadCallsGetErrorsAndNeverReachTheHandler) {
  harness::run(*app_, [&](desktop::GtkApp& a) {
    ASSERT_TRUE(a.create_window(external_window("main", server_.url("127.0.0.1", "/"))));
    ASSERT_TRUE(harness::wait_loaded(a, "main", "127.0.0.1"));
    EXPECT_EQ(call(a, "main", "no_such_command"), "error command no_such_command not allowed");
    EXPECT_EQ(call(a, "main", "window_state.filename"),
              "error command window_state.filename not allowed");
    EXPECT_EQ(call(a, "main", "window_state.save_window_state"),
              "error command window_state.save_window_state not allowed");
    // With no arguments the message is the same as for a wrong element type.
    EXPECT_EQ(call(a, "main", "path.join"),
              "error invalid arguments for command path.join: `paths` must be an array of strings");
    EXPECT_EQ(call(a, "main", "path.join", "{paths: ['a', 5]}"),
              "error invalid arguments for command path.join: `paths` must be an array of strings");
    EXPECT_EQ(call(a, "main", "window.title", "{label: 5}"),
              "error invalid arguments for command window.title: `label` must be a string");
    EXPECT_EQ(call(a, "main", "window.title", "{label: 'nobody'}"),
              "error no window labelled \"nobody\"");
    EXPECT_EQ(call(a, "main", "notify_question", "{}"), "error missing title");
    EXPECT_EQ(call(a, "main", "menu.new"), "error menus are not supported");
    EXPECT_EQ(call(a, "main", "tray.new"), "error tray icons are not supported");
    // Arguments that are not an object are rejected before the command runs, even for a command
    // that takes none.
    EXPECT_EQ(call(a, "main", "app.version", "[1, 2]"),
              "error invalid arguments for command app.version: expected a JSON object");
    // Raw requests the bridge would never make.
    EXPECT_EQ(text(a.eval_json("main",
                               "const r = await fetch('ipc://localhost/app.version', "
                               "{method: 'POST', body: '{nonsense'}); return r.status;")),
              "400");
    // A GET is answered 405. The try/catch turns a network failure into 'failed', so a status code
    // is distinguished from a rejected request.
    EXPECT_EQ(text(a.eval_json("main",
                               "try { const r = await fetch('ipc://localhost/app.version');"
                               " return r.status; } catch (e) { return 'failed'; }")),
              "405");
    // After all the errors the bridge still answers. '/a' joined with 'b/../c' resolves the '..'
    // and gives '/a/c'.
    EXPECT_EQ(call(a, "main", "path.join", "{paths: ['/a', 'b/../c']}"), "ok \"/a/c\"");
  });
  EXPECT_EQ(reached(), std::vector<std::string>{"notify_question main http://127.0.0.1:" +
                                                std::to_string(server_.port())});
}

// A flood of calls: each gets an answer (some a refusal for being too
// many), and the main thread keeps answering while handlers are busy.
TEST_F(Ipc, FloodsAreAnsweredAndTheShellStaysResponsive) {
  // Four hundred "slow" calls are made, each of which would block in the handler until release().
  harness::run(*app_, [&](desktop::GtkApp& a) {
    ASSERT_TRUE(a.create_window(external_window("main", server_.url("127.0.0.1", "/"))));
    ASSERT_TRUE(harness::wait_loaded(a, "main", "127.0.0.1"));
    // settled counts how each call ended. busy counts only rejections with the exact overload
    // text, so other must stay 0 for the test to pass.
    ASSERT_TRUE(a.eval("main",
                       "window.settled = {ok: 0, busy: 0, other: 0};"
                       "for (let i = 0; i < 400; i++)"
                       "  window.__QOR_IPC__.invoke('notify_question', {title: 'slow', body: ''})"
                       "    .then(() => settled.ok++, e => e === 'too many pending command calls'"
                       "          ? settled.busy++ : settled.other++);"));
    // While every worker is blocked, the shell still answers.
    ASSERT_TRUE(harness::wait_for(
        [&] { return text(a.eval_json("main", "return settled.busy;")) != "0"; }));
    // Answered while the slow handlers are still blocked, which shows the main thread is not
    // waiting on them.
    EXPECT_EQ(call(a, "main", "app.version"), "ok \"0.5.19\"");
    // Wakes every blocked handler so the remaining calls can finish.
    release();
    // All 400 calls must settle one way or another.
    ASSERT_TRUE(harness::wait_for([&] {
      return text(a.eval_json("main", "return settled.ok + settled.busy + settled.other;")) ==
             "400";
    }));
    EXPECT_EQ(text(a.eval_json("main", "return settled.other;")), "0");
    // Only lower bounds are checked, so the test does not depend on exactly how many calls are
    // admitted at once.
    EXPECT_EQ(text(a.eval_json("main", "return settled.ok >= 4 && settled.busy >= 1;")), "true");
  });
}

// Delivery to windows and pages is held to the fake's in the shared suite;
// here what only a real page shows: a listener stopped by its page, and
// callback numbers a new page reuses.
TEST_F(Ipc, StoppedListenersAndANewPagesOwnNumbers) {
  harness::run(*app_, [&](desktop::GtkApp& a) {
    ASSERT_TRUE(a.create_window(external_window("main", server_.url("127.0.0.1", "/"))));
    // A loopback page in the startup-error window, the shell's other admitted window.
    ASSERT_TRUE(a.create_window(external_window("startup-error", server_.url("127.0.0.1", "/e"))));
    ASSERT_TRUE(harness::wait_loaded(a, "main", "127.0.0.1"));
    ASSERT_TRUE(harness::wait_loaded(a, "startup-error", "/e"));
    // The same ping listener is set up in both windows; listen resolves to the function that stops
    // it, kept as window.stop.
    for (const char* label : {"main", "startup-error"}) {
      EXPECT_EQ(text(a.eval_json(label,
                                 "window.got = [];"
                                 "window.stop = await window.__QOR_IPC__.listen('ping', "
                                 "  m => got.push(m.payload)); return 'ok';")),
                "ok");
    }
    // Only main's listener is stopped; startup-error's stays active.
    EXPECT_EQ(text(a.eval_json("main", "await stop(); return 'ok';")), "ok");
    // Emitted from startup-error, which still hears it, while main must not.
    EXPECT_EQ(call(a, "startup-error", "event.emit", "{event: 'ping', payload: 3}"), "ok null");
    ASSERT_TRUE(harness::wait_for(
        [&] { return text(a.eval_json("startup-error", "return got.length;")) == "1"; }));
    EXPECT_EQ(text(a.eval_json("main", "return got.length;")), "0");
    // A new page in the window starts without the old page's listeners,
    // though its own callbacks reuse their numbers.
    EXPECT_EQ(
        text(a.eval_json("main", "await window.__QOR_IPC__.listen('ping', m => {}); return 'ok';")),
        "ok");
    // Navigation starts a new page in main, and the ping listener it had just registered must not
    // carry over to it.
    ASSERT_TRUE(a.navigate("main", server_.url("127.0.0.1", "/again")));
    ASSERT_TRUE(harness::wait_loaded(a, "main", "/again"));
    // Two pong listeners on the new page, whose callback numbers the old page had also used.
    EXPECT_EQ(
        text(a.eval_json("main",
                         "window.other = [];"
                         "for (let i = 0; i < 2; i++)"
                         "  await window.__QOR_IPC__.listen('pong', m => other.push(m.event));"
                         "return 'ok';")),
        "ok");
    // If the old page's ping listener had survived under a reused number, this emit would add
    // "ping" to other.
    EXPECT_EQ(call(a, "startup-error", "event.emit", "{event: 'ping', payload: 4}"), "ok null");
    EXPECT_EQ(call(a, "main", "event.emit", "{event: 'pong', payload: 5}"), "ok null");
    ASSERT_TRUE(harness::wait_for(
        [&] { return text(a.eval_json("main", "return other.length;")) == "2"; }));
    // Exactly two pongs and no ping shows the new page's listeners are its own.
    EXPECT_EQ(text(a.eval_json("main", "return JSON.stringify(other);")), "[\"pong\",\"pong\"]");
  });
}

TEST_F(Ipc, WindowPathImageAndAppQueries) {
  harness::run(*app_, [&](desktop::GtkApp& a) {
    auto config = external_window("main", server_.url("127.0.0.1", "/"));
    // A non-ASCII title checks that window.title returns it unchanged.
    config.title = "Заголовок";
    // visible is set so that window.is_visible answers true.
    config.visible = true;
    ASSERT_TRUE(a.create_window(config));
    ASSERT_TRUE(harness::wait_loaded(a, "main", "127.0.0.1"));
    EXPECT_EQ(call(a, "main", "window.title"), "ok \"Заголовок\"");
    EXPECT_EQ(call(a, "main", "window.get_all_windows"), "ok [\"main\"]");
    EXPECT_EQ(call(a, "main", "window.is_visible"), "ok true");
    EXPECT_EQ(call(a, "main", "window.is_resizable"), "ok true");
    // Polled rather than read once, so the check does not depend on the window having reached its
    // size by load time.
    ASSERT_TRUE(harness::wait_for([&] {
      return call(a, "main", "window.inner_size") == "ok {\"height\":300,\"width\":400}";
    })) << call(a, "main", "window.inner_size");
    EXPECT_EQ(call(a, "main", "webview.webview_size"), "ok {\"height\":300,\"width\":400}");
    EXPECT_EQ(call(a, "main", "window.scale_factor"), "ok 1");
    EXPECT_NE(call(a, "main", "window.primary_monitor").find("\"size\""), std::string::npos);
    EXPECT_EQ(call(a, "main", "window.activity_name"),
              "error window.activity_name is not supported on this platform");
    EXPECT_EQ(call(a, "main", "path.basename", "{path: '/a/b/c.tar.gz'}"), "ok \"c.tar.gz\"");
    EXPECT_EQ(call(a, "main", "path.extname", "{path: '/a/b/c.txt'}"), "ok \"txt\"");
    EXPECT_EQ(call(a, "main", "path.dirname", "{path: '/a/b/c.txt'}"), "ok \"/a/b\"");
    EXPECT_EQ(call(a, "main", "path.is_absolute", "{path: 'a/b'}"), "ok false");
    EXPECT_EQ(call(a, "main", "path.normalize", "{path: '/a/./b/../c'}"), "ok \"/a/c\"");
    // A 2x1 image needs 2 * 1 * 4 = 8 bytes. As the first resource in this app, it gets id 1.
    EXPECT_EQ(call(a, "main", "image.new", "{rgba: [1,2,3,4,5,6,7,8], width: 2, height: 1}"),
              "ok 1");
    EXPECT_EQ(call(a, "main", "image.size", "{rid: 1}"), "ok {\"height\":1,\"width\":2}");
    EXPECT_EQ(call(a, "main", "image.rgba", "{rid: 1}"), "ok [1,2,3,4,5,6,7,8]");
    // Three bytes against the eight that 2 * 1 * 4 needs is refused before any image is made.
    EXPECT_EQ(
        call(a, "main", "image.new", "{rgba: [1,2,3], width: 2, height: 1}"),
        "error invalid arguments for command image.new: `rgba` must hold width * height * 4 bytes");
    // Closing frees id 1, so the next lookup fails.
    EXPECT_EQ(call(a, "main", "resources.close", "{rid: 1}"), "ok null");
    EXPECT_EQ(call(a, "main", "image.size", "{rid: 1}"), "error no resource with id 1");
    EXPECT_EQ(call(a, "main", "app.supports_multiple_windows"), "ok true");
  });
}

// The resource directory a page resolves is the one the App gives: the
// builder's when it names one, else the executable's.
TEST(ResourceDirectory, PagesAndTheAppAgree) {
  // /proc/self/exe links to the running test binary, so its parent is the executable's directory.
  const fs::path exe_dir = fs::read_symlink("/proc/self/exe").parent_path();
  const struct {
    fs::path configured;
    fs::path expected;
  } cases[] = {{{}, exe_dir}, {"/opt/qor/resources", "/opt/qor/resources"}};
  harness::PageServer server;
  // A fresh app per case, because the resource directory is set in the builder before build.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured.string());
    auto b = harness::builder();
    b.resource_dir = c.configured;
    auto app = desktop::GtkApp::build(std::move(b));
    ASSERT_TRUE(app) << app.error();
    harness::run(**app, [&](desktop::GtkApp& a) {
      ASSERT_TRUE(a.create_window(external_window("main", server.url("127.0.0.1", "/"))));
      ASSERT_TRUE(harness::wait_loaded(a, "main", "127.0.0.1"));
      auto dir = a.resource_dir();
      ASSERT_TRUE(dir) << dir.error();
      EXPECT_EQ(*dir, c.expected);
      // 'a/../b' resolves to 'b' under the resource directory. The expected text goes through
      // json::write so its quoting and escaping match the reply.
      EXPECT_EQ(
          call(a, "main", "path.resolve_directory", "{directory: 'resource', path: 'a/../b'}"),
          "ok " + json::write(json::Value((c.expected / "b").string())));
    });
  }
}

// Images from a page's bytes or a path it names: a small file that decodes
// to a huge picture, or a path that is no file, gets an error rather than
// exhausting memory or stalling the main thread.
TEST_F(Ipc, ImagesFromBytesAndPathsAreBounded) {
  // The process id in the name keeps parallel test runs apart. The directory is cleared before use
  // and removed at the end.
  fs::path dir = fs::temp_directory_path() / ("desktop-images-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Writes an 8-bit RGBA PNG of one colour at the given size and returns its path.
  auto save_png = [&](const std::string& name, int w, int h) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, w, h);
    gdk_pixbuf_fill(pixbuf, 0x336699ff);
    std::string path = (dir / name).string();
    EXPECT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr));
    g_object_unref(pixbuf);
    return path;
  };
  // Builds a JavaScript array literal of the file's bytes, swapping the last comma for ']'. The
  // cast makes bytes above 127 positive, so 0x89 becomes 137 rather than -119.
  auto js_bytes = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string out = "[";
    for (char c; in.get(c);) out += std::to_string(static_cast<unsigned char>(c)) + ",";
    out.back() = ']';
    return out;
  };
  // big holds 2048 * 1024 = 2,097,152 pixels, above the 1,048,576 limit in too_large; small holds
  // 3 * 2 = 6.
  std::string small = save_png("small.png", 3, 2), big = save_png("big.png", 2048, 1024);
  std::string fifo = (dir / "fifo").string();
  // A named pipe is a path that exists but is not a regular file, and reading it would wait for a
  // writer. It must be refused by the type check.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string too_large = "error cannot read the image: it has more than 1048576 pixels";
  harness::run(*app_, [&](desktop::GtkApp& a) {
    ASSERT_TRUE(a.create_window(external_window("main", server_.url("127.0.0.1", "/"))));
    ASSERT_TRUE(harness::wait_loaded(a, "main", "127.0.0.1"));
    // Resource ids count from 1 in this fresh app, so from_bytes gives 1 and the following
    // from_path gives 2.
    EXPECT_EQ(call(a, "main", "image.from_bytes", "{bytes: " + js_bytes(small) + "}"), "ok 1");
    EXPECT_EQ(call(a, "main", "image.size", "{rid: 1}"), "ok {\"height\":2,\"width\":3}");
    EXPECT_EQ(call(a, "main", "image.from_path", "{path: '" + small + "'}"), "ok 2");
    // The size limit holds whether the big picture arrives as bytes or by path.
    EXPECT_EQ(call(a, "main", "image.from_bytes", "{bytes: " + js_bytes(big) + "}"), too_large);
    EXPECT_EQ(call(a, "main", "image.from_path", "{path: '" + big + "'}"), too_large);
    EXPECT_EQ(call(a, "main", "image.from_path", "{path: '" + fifo + "'}"),
              "error cannot read the image: " + fifo + " is not a regular file");
    // 300 is not a byte value, so the arguments are rejected before any decoding.
    EXPECT_EQ(
        call(a, "main", "image.from_bytes", "{bytes: [1, 2, 300]}"),
        "error invalid arguments for command image.from_bytes: `bytes` must be an array of bytes");
    // Three bytes are not an image. Only the prefix is compared, since rfind(..., 0) == 0 is a
    // starts-with test and the decoder's own words may vary.
    EXPECT_EQ(call(a, "main", "image.from_bytes", "{bytes: [1, 2, 3]}")
                  .rfind("error cannot read the image: ", 0),
              0u);
    EXPECT_EQ(call(a, "main", "image.from_path", "{path: 5}"),
              "error invalid arguments for command image.from_path: `path` must be a string");
  });
  fs::remove_all(dir);
}

}  // namespace
