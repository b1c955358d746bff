// The notification command against a recording osascript on the search path,
// and the install record.
#include "main/notify.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "assets/embedded.hpp"
#include "context/context.hpp"
#include "desktop/fake_app.hpp"
#include "main/commands.hpp"
#include "main/install_record.hpp"
#include "test_support.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// The arguments every recorded run begins with: each -e and its script line are separate
// arguments, so after NULs become newlines each sits on its own line, and the title and body
// follow as the last two.
const std::string script_args =
    "-e\non run argv\n-e\ndisplay notification (item 2 of argv) with title (item 1 of argv)\n"
    "-e\nend run\n";

// osascript as a shell script that writes each argument followed by a NUL
// and ends as $OSASCRIPT_END says ("exit N" or "kill").
class Notify : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake writes all its arguments into `record` before it decides how to end, so a recording
    // exists even in the failing and hanging cases; an empty OSASCRIPT_END exits 0, "kill" sends
    // SIGKILL to the script itself, and any other value is run as a command.
    write_file(tmp / "osascript",
               "#!/bin/sh\n"
               "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"" +
                   record.string() +
                   "\"\n"
                   "case \"$OSASCRIPT_END\" in kill) kill -9 $$;; '') exit 0;; *) $OSASCRIPT_END;; "
                   "esac\n");
    // owner_all includes the execute bit, which the fake needs to be started from the search path.
    fs::permissions(tmp / "osascript", fs::perms::owner_all);
    // The temporary directory comes first so its osascript is found before any other; /usr/bin and
    // /bin stay for printf, kill and sleep, which the fake itself runs.
    env.set("PATH", tmp.path().string() + ":/usr/bin:/bin");
    // Cleared so a value inherited from outside cannot change how the fake ends; ScopedEnv puts
    // the old value back afterwards.
    env.unset("OSASCRIPT_END");
  }

  // The recorded arguments, NULs shown as newlines.
  std::string recorded() {
    std::string text = read_file(record);
    // An argument that itself holds a newline, like the two-line title below, reads the same here
    // as two arguments; the exact comparisons still pin the whole sequence.
    std::replace(text.begin(), text.end(), '\0', '\n');
    return text;
  }

  TempDir tmp;
  ScopedEnv env;
  fs::path record = tmp / "args";
};

TEST_F(Notify, RunsOsascriptWithTheScriptAndTheTextsAsArguments) {
  // Quotes, a backslash, a command substitution, backticks and a newline arriving unchanged show
  // that the texts travel as argv items and are not spliced into the script or into a shell
  // command.
  const std::string title = "Вопрос \"агента\" \\ $(rm -rf /) `x`\nвторая строка";
  ASSERT_TRUE(notify_question(title, "тело"));
  EXPECT_EQ(recorded(), script_args + title + "\nтело\n");

  // Empty texts still arrive as two empty arguments, which gives the two trailing newlines.
  ASSERT_TRUE(notify_question("", ""));
  EXPECT_EQ(recorded(), script_args + "\n\n");
}

TEST_F(Notify, FailuresAreMessages) {
  env.set("OSASCRIPT_END", "exit 1");
  // A nonzero exit is reported with its status, and death by a signal with its number and name.
  EXPECT_EQ(notify_question("t", "b").error(), "osascript: exit status: 1");
  env.set("OSASCRIPT_END", "kill");
  EXPECT_EQ(notify_question("t", "b").error(), "osascript: signal: 9 (SIGKILL)");
  // A PATH whose only entry does not exist leaves no osascript to find, so the start fails with
  // the OS error text and nothing is recorded.
  env.set("PATH", (tmp / "nowhere").string());
  EXPECT_EQ(notify_question("t", "b").error(), "No such file or directory (os error 2)");
}

// A helper that hangs keeps its caller waiting only until the shell exits:
// from then it gets its few seconds and is killed, and once the exit was
// requested no helper is started.
TEST_F(Notify, AnExitStopsAHangingHelperAndStartsNoOther) {
  // exec replaces the fake's shell with sleep, so the process the call waits on is the sleeper
  // itself, and killing it ends the call.
  env.set("OSASCRIPT_END", "exec sleep 600");
  ChildrenInHand in_hand;
  Status shown;
  std::thread call([&] { shown = notify_question("t", "b", &in_hand); });
  // Once the record exists the helper is running, so the exit request below arrives while the call
  // is still blocked.
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(record); }));
  // A zero timeout only checks: the running helper is counted in `in_hand`.
  EXPECT_FALSE(in_hand.wait_until_none(std::chrono::milliseconds(0)));
  // After this the hanging helper gets its grace period and is then killed, which is what lets the
  // thread be joined.
  in_hand.request_exit();
  call.join();
  EXPECT_EQ(shown.error(), "osascript: signal: 9 (SIGKILL)");
  EXPECT_TRUE(in_hand.wait_until_none(std::chrono::milliseconds(0)));

  fs::remove(record);
  // After an exit request a new call is refused with a message and no process starts, which the
  // missing record confirms.
  EXPECT_EQ(notify_question("t", "b", &in_hand).error(), "osascript: the shell is exiting");
  EXPECT_FALSE(fs::exists(record));
}

TEST_F(Notify, CommandTableTakesOnlyNotifyQuestionFromTheWindowsTheRuleAdmits) {
  // A fake app built from the real command table and with `handle_command` as its handler, so
  // admission, argument checks and the call itself all run as in the shell.
  desktop::Builder builder;
  auto context = context::build(assets::table());
  ASSERT_TRUE(context) << context.error();
  builder.context = std::move(*context);
  builder.commands = handle_command;
  desktop::FakeApp app(std::move(builder));
  // Two windows, the main one and a pop-out, called with the same origin, so only the window label
  // differs between the admitted and the refused call.
  for (const char* label : {"main", "workspace-popout-0"}) {
    desktop::WindowConfig config;
    config.label = label;
    ASSERT_TRUE(app.create_window(std::move(config)));
  }
  const std::string origin = "http://127.0.0.1:5000";

  auto answer =
      app.invoke("main", origin, "notify_question", json::Object{{"title", "T"}, {"body", "B"}});
  ASSERT_TRUE(answer) << answer.error();
  // A successful call answers with JSON null.
  EXPECT_TRUE(answer->is_null());
  EXPECT_EQ(recorded(), script_args + "T\nB\n");
  fs::remove(record);

  // Argument errors are the framework's; osascript does not run.
  auto missing = app.invoke("main", origin, "notify_question", json::Object{{"title", "T"}});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("body"), std::string::npos) << missing.error();
  // A numeric title and a null body are both wrong; the message is only required to name `title`.
  auto both = app.invoke("main", origin, "notify_question",
                         json::Object{{"title", 1}, {"body", json::Value()}});
  ASSERT_FALSE(both);
  EXPECT_NE(both.error().find("title"), std::string::npos) << both.error();
  EXPECT_FALSE(fs::exists(record));

  env.set("OSASCRIPT_END", "exit 1");
  auto failed =
      app.invoke("main", origin, "notify_question", json::Object{{"title", "T"}, {"body", "B"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "osascript: exit status: 1");
  fs::remove(record);

  // The pop-out's call fails and, as the missing record shows, never reaches osascript.
  EXPECT_FALSE(app.invoke("workspace-popout-0", origin, "notify_question",
                          json::Object{{"title", "T"}, {"body", "B"}}));
  EXPECT_FALSE(fs::exists(record));
  // Names outside the table give no result, including one that merely starts with
  // "notify_question", so command names are matched whole.
  desktop::Call other{"notify_everyone", json::Object{}, "main", "main", origin, false};
  EXPECT_FALSE(handle_command(app, other).has_value());
  desktop::Call prefixed{"notify_question2", json::Object{}, "main", "main", origin, false};
  EXPECT_FALSE(handle_command(app, prefixed).has_value());
}

TEST(InstallRecord, NamesAnAbsoluteInstallerOrNothing) {
  struct Case {
    const char* line;
    std::optional<std::string> path;
  };
  // Only a JSON object whose "type" is exactly "install" and whose "path" is a non-empty absolute
  // string yields a path; key order and extra keys do not matter, and for a repeated key the last
  // value wins.
  const Case cases[] = {
      {R"({"type":"install","path":"/opt/qor/setup"})", "/opt/qor/setup"},
      {R"({"path":"/a","type":"install","extra":[1,2]})", "/a"},
      {R"({"type":"install","path":"/first","path":"/last"})", "/last"},
      {R"({"type":"install","path":"relative/setup"})", std::nullopt},
      {R"({"type":"install","path":""})", std::nullopt},
      {R"({"type":"install"})", std::nullopt},
      {R"({"type":"install","path":7})", std::nullopt},
      {R"({"type":"ready","url":"http://127.0.0.1:5000/","path":"/a"})", std::nullopt},
      {R"({"type":"INSTALL","path":"/a"})", std::nullopt},
      {R"(["install","/a"])", std::nullopt},
      {"install /a", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_install_record(c.line), c.path);
  }
}

TEST(Installer, StartsWithTheThreeArgumentsOrSaysWhyNot) {
  TempDir tmp;
  const fs::path installer = tmp / "setup";
  // The script writes to a temporary file and renames it, so the polling below never reads a
  // half-written list.
  write_file(installer,
             "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$(dirname \"$0\")/args.tmp\"\n"
             "mv \"$(dirname \"$0\")/args.tmp\" \"$(dirname \"$0\")/args\"\n");
  fs::permissions(installer, fs::perms::owner_all);
  ASSERT_TRUE(start_installer(installer.string()));
  // The arguments are polled for, since the installer may not have finished when start_installer
  // returns.
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(tmp / "args"); }));
  // The installer's own path comes first as $0, then the three fixed arguments.
  EXPECT_EQ(read_file(tmp / "args"), installer.string() + "\n/P\n/R\n/UPDATE\n");

  EXPECT_EQ(start_installer((tmp / "missing").string()).error(),
            "No such file or directory (os error 2)");
  write_file(tmp / "plain", "not a program");
  // A file without the execute bit fails with EACCES.
  EXPECT_EQ(start_installer((tmp / "plain").string()).error(), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace launcher
