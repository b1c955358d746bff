// The update control record, the health record and the health script run
// with real Node.js child scripts; apply_and_restart's refusals that happen
// before the engine is reached, on the in-process desktop layer.
#include "main/update_bridge.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <thread>

#include "desktop/fake_app.hpp"
#include "main/launcher.hpp"
#include "test_support.hpp"
#include "update/context.hpp"
#include "update/strict_json.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

const std::string tx = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string digest(64, 'a');

// Success maps to an empty string, so each case compares one string and an empty expectation means
// the call succeeded.
std::string message(const Status& st) { return st ? std::string() : st.error(); }

// Expected refusals for malformed lines come from the strict reader itself, so these cases do not
// hard-code its wording; "(parsed)" marks a line the reader accepts, which would never match a
// refusal.
std::string strict_message(std::string_view line) {
  auto parsed = update::strict_json(line, update_record_limit);
  return parsed ? std::string("(parsed)") : parsed.error();
}

// The cases show the order of checks. The shape comes first: an object of three keys, as the
// two-key and four-key lines show, with type "apply". Then tx id and digest must be present as
// strings. Their format comes last: lowercase hyphenated id, exactly 64 lowercase hex characters.
TEST(ControlRecord, EveryRefusalAndTheAcceptedPair) {
  struct Case {
    std::string line;
    std::string refusal;  // empty: accepted
  };
  // Key-value fragments of a valid record, reused so each case changes only the part it tests.
  const std::string d = "\"digest\":\"" + digest + "\"";
  const std::string t = "\"txId\":\"" + tx + "\"";
  // A repeated "type" key is refused by the strict reader before any field is looked at, so the
  // expected text is the reader's own.
  const std::string duplicated = "{\"type\":\"apply\",\"type\":\"apply\"," + t + "," + d + "}";
  // The padding alone is 65536 bytes, so the line exceeds update_record_limit and the reader
  // refuses it on size before parsing anything.
  const std::string oversized =
      "{\"type\":\"apply\"," + t + "," + d + ",\"pad\":\"" + std::string(65536, 'x') + "\"}";
  const std::vector<Case> cases = {
      {"{\"type\":\"apply\"," + t + "," + d + "}", ""},
      {"{" + d + "," + t + ",\"type\":\"apply\"}", ""},
      {"[\"apply\"]", "Update control record must be an object"},
      {"\"apply\"", "Update control record must be an object"},
      {"{\"type\":\"apply\"," + t + "," + d + ",\"more\":1}", "Unsupported update control record"},
      {"{\"type\":\"install\"," + t + "," + d + "}", "Unsupported update control record"},
      {"{\"kind\":\"apply\"," + t + "," + d + "}", "Unsupported update control record"},
      {"{\"type\":\"apply\"," + t + "}", "Unsupported update control record"},
      {"{\"type\":\"apply\",\"tx\":\"" + tx + "\"," + d + "}", "Missing update tx id"},
      {"{\"type\":\"apply\",\"txId\":7," + d + "}", "Missing update tx id"},
      {"{\"type\":\"apply\"," + t + ",\"digest\":7}", "Missing update digest"},
      {"{\"type\":\"apply\"," + t + ",\"sha\":\"" + digest + "\"}", "Missing update digest"},
      {"{\"type\":\"apply\",\"txId\":\"0F8FAD5B-D9CB-469F-A165-70867728950E\"," + d + "}",
       "Invalid update control record"},
      {"{\"type\":\"apply\"," + t + ",\"digest\":\"" + std::string(63, 'a') + "\"}",
       "Invalid update control record"},
      {"{\"type\":\"apply\"," + t + ",\"digest\":\"" + std::string(64, 'A') + "\"}",
       "Invalid update control record"},
      {"{\"type\":\"apply\"," + t + ",\"digest\":\"" + std::string(63, 'a') + "g\"}",
       "Invalid update control record"},
      {duplicated, strict_message(duplicated)},
      {"{\"type\":", strict_message("{\"type\":")},
      {oversized, "JSON size limit"},
  };
  for (const Case& c : cases) {
    // Only the first 120 characters are traced, which keeps the oversized line out of failure
    // output.
    SCOPED_TRACE(c.line.substr(0, 120));
    auto outcome = parse_apply_record(c.line);
    if (c.refusal.empty()) {
      // If a valid line is refused, the refusal text is printed.
      ASSERT_TRUE(outcome.has_value()) << outcome.error();
      // Both fields must come back exactly as given, so a reordered record still yields this pair.
      EXPECT_EQ(*outcome, (ApplyRequest{tx, digest}));
    } else {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error(), c.refusal);
    }
  }
  // The duplicated case derives its expectation from strict_message, so this pins that refusal to
  // the duplicate-key one rather than a syntax or size refusal.
  EXPECT_TRUE(strict_message(duplicated).starts_with("Duplicate JSON key"));
}

// Dereferences without checking, so every text passed here must be valid JSON.
json::Value value(std::string_view text) { return *json::read(text); }

TEST(HealthRecord, VerdictThenBothIdentitiesInOrder) {
  // The extra "app" key shows that fields beyond the two identities in the expected document are
  // ignored.
  const json::Value expected = value(R"({"appReleaseId":"app-1","skillSetId":"set-1","app":{}})");
  struct Case {
    std::string record;
    std::string expected;  // empty: the default identities above
    std::string outcome;
  };
  // The verdict is checked before any identity. If ok is not boolean true or type is not "health",
  // the record's error is reported when it is a string, otherwise "incomplete checks". Then
  // appReleaseId and then skillSetId are compared. A missing or non-string value counts as a
  // mismatch, and when both differ only appReleaseId is named.
  const std::vector<Case> cases = {
      {R"({"type":"health","ok":true,"appReleaseId":"app-1","skillSetId":"set-1","extra":[1]})", "",
       ""},
      {R"({"type":"health","ok":false,"error":"store damaged","appReleaseId":"app-1","skillSetId":"set-1"})",
       "", "Health refused: store damaged"},
      {R"({"type":"health","ok":false,"error":7})", "", "Health refused: incomplete checks"},
      {R"({"type":"health","ok":"true","appReleaseId":"app-1","skillSetId":"set-1"})", "",
       "Health refused: incomplete checks"},
      {R"({"type":"status","ok":true,"error":"wrong kind","appReleaseId":"app-1","skillSetId":"set-1"})",
       "", "Health refused: wrong kind"},
      {R"({"ok":true,"appReleaseId":"app-1","skillSetId":"set-1"})", "",
       "Health refused: incomplete checks"},
      {R"({"type":"health","ok":true,"appReleaseId":"app-1","skillSetId":"set-2"})", "",
       "Health target identity mismatch: skillSetId"},
      {R"({"type":"health","ok":true,"appReleaseId":"app-2","skillSetId":"set-2"})", "",
       "Health target identity mismatch: appReleaseId"},
      {R"({"type":"health","ok":true,"skillSetId":"set-1"})", "",
       "Health target identity mismatch: appReleaseId"},
      {R"({"type":"health","ok":true,"appReleaseId":"app-1","skillSetId":1})", "",
       "Health target identity mismatch: skillSetId"},
      {R"({"type":"health","ok":true,"appReleaseId":"app-1","skillSetId":"set-1"})",
       R"({"skillSetId":"set-1"})", "Missing expected health appReleaseId"},
      {R"({"type":"health","ok":true,"appReleaseId":"app-1","skillSetId":"set-1"})",
       R"({"appReleaseId":"app-1","skillSetId":null})", "Missing expected health skillSetId"},
      // A refusal is reported before any identity is looked at.
      {R"({"type":"health","ok":false,"error":"late"})", R"({})", "Health refused: late"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    // An empty expectation in a case falls back to the shared identities.
    const json::Value wanted = c.expected.empty() ? expected : value(c.expected);
    EXPECT_EQ(message(health_record::validate(value(c.record), wanted)), c.outcome);
  }
}

// A candidate installation holding only what the health run needs: the
// runtime (a link is enough here, nothing verifies the tree) and the script.
class HealthScript : public ::testing::Test {
 protected:
  // The script reads its identities from work/expected.json, which the argv test shows is its
  // second argument.
  void SetUp() override {
    fs::create_directories(root / "resources/node");
    fs::create_directories(root / "resources/app/backend");
    fs::create_directories(work);
    // The runtime is linked in under the fixed node.exe name that the health run starts from.
    fs::create_symlink(testing::node_runtime(), root / "resources/node/node.exe");
    write_file(work / "expected.json", json::write(expected));
  }

  // The script is rewritten with the prelude on every call, so one fixture can run several scripts
  // in turn. in_hand is passed through for the test that requests the shell's exit.
  Status run(const std::string& script, HealthBounds bounds = {},
             ChildrenInHand* in_hand = nullptr) {
    write_file(root / "resources/app/backend/update-health.js", prelude + script);
    return run_update_health(root, work, expected, bounds, in_hand);
  }

  // What every script may use: the expected identities, the start record
  // from the shell, and a healthy record.
  const std::string prelude = R"JS(
const fs = require('fs');
const expected = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const healthy = JSON.stringify({type: 'health', ok: true, appReleaseId: expected.appReleaseId,
                                skillSetId: expected.skillSetId});
let input = '';
process.stdin.on('data', (chunk) => { input += chunk; });
const firstLine = () => new Promise((resolve) => {
  const check = () => input.includes('\n') ? resolve(JSON.parse(input.split('\n')[0])) : setTimeout(check, 5);
  check();
});
)JS";

  // root and work both live under tmp, so every file a script writes is removed with it.
  TempDir tmp;
  fs::path root = tmp / "candidate";
  fs::path work = tmp / "health/tx";
  // baseUrl is not an identity; the healthy record the prelude builds carries only appReleaseId
  // and skillSetId.
  json::Value expected =
      value(R"({"appReleaseId":"app-1","skillSetId":"set-1","baseUrl":"https://u.test/"})");
};

TEST_F(HealthScript, OutcomesOfRealScripts) {
  struct Case {
    std::string name;
    std::string script;
    std::string outcome;
    HealthBounds bounds = {};
  };
  // The first script exits 9 unless the start record has a token and a type, and it prints blank
  // lines before its record to show they are skipped. Stderr output is appended as "Backend
  // diagnostic:". A non-zero exit outranks a valid record. A line that is not JSON gets the strict
  // reader's refusal. A script still running after its input closed fails even with a healthy
  // record.
  const std::vector<Case> cases = {
      {"healthy after the start record, leaving when its input closes",
       "firstLine().then((r) => { if (!r.token || r.type === undefined) process.exit(9);\n"
       "  console.log('\\n  \\n' + healthy); });\n",
       ""},
      {"refusal with exit 0 carries the diagnostic tail",
       "console.error('checked 3 files');\n"
       "console.log(JSON.stringify({type:'health',ok:false,error:'store damaged'}));\n",
       "Health refused: store damaged\nBackend diagnostic: checked 3 files"},
      {"valid record but exit status 3, with the tail",
       "console.error('late failure');\n"
       "process.stdout.write(healthy + '\\n', () => process.exit(3));\n",
       "Health exited with exit status: 3\nBackend diagnostic: late failure"},
      {"valid record but exit status 3, nothing on stderr",
       "process.stdout.write(healthy + '\\n', () => process.exit(3));\n",
       "Health exited with exit status: 3"},
      {"a line that is not JSON", "console.log('all good');\n", strict_message("all good")},
      {"identity of another release",
       "console.log(JSON.stringify({type:'health',ok:true,appReleaseId:'app-1',skillSetId:'set-9'})"
       ");\n",
       "Health target identity mismatch: skillSetId"},
      {"output closed before any line", "fs.closeSync(1);\n",
       "Complete-set health did not finish: Ok(Err(\"backend closed its startup pipe before "
       "becoming ready\"))"},
      {"silent for the whole wait", "// waits for its input to close\n",
       "Complete-set health did not finish: Err(Timeout)", HealthBounds{300ms, 5s}},
      {"a record, then no exit after its input closed",
       "console.log(healthy);\nsetInterval(() => {}, 1000);\n", "Health did not exit normally"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The default bounds apply except in the silent case, whose short first bound ends the wait
    // quickly.
    EXPECT_EQ(message(run(c.script, c.bounds)), c.outcome);
  }
}

// The shell's exit ends the wait for the record at once; the script is then
// asked to finish (its input closed) like any child the shell stops. After
// the exit was requested, no script is started at all.
TEST_F(HealthScript, AnExitEndsTheWaitAndStopsTheScriptInOrder) {
  // The script works in the work directory, so its marker files appear there. It exits only when
  // its input ends, which proves the input was closed.
  const std::string script =
      "fs.writeFileSync('started', '');\n"
      "process.stdin.on('end', () => { fs.writeFileSync('input-ended', ''); process.exit(0); });\n";
  const std::string exiting = "Complete-set health did not finish: the shell is exiting";
  ChildrenInHand in_hand;
  Status outcome;
  // run blocks until a record, a failure or an exit request, so it runs on its own thread while
  // this thread requests the exit.
  std::thread road([&] { outcome = run(script, HealthBounds{60s, 5s}, &in_hand); });
  // Waiting for the marker makes the exit request land while the record wait is in progress, not
  // before the script starts.
  ASSERT_TRUE(eventually([&] { return fs::exists(work / "started"); }, 30s));
  in_hand.request_exit();
  road.join();
  EXPECT_EQ(message(outcome), exiting);
  EXPECT_TRUE(fs::exists(work / "input-ended"));
  // A zero wait checks that no child is still held by in_hand at the moment run returned.
  EXPECT_TRUE(in_hand.wait_until_none(0ms)) << "its hold outlived the script";

  // The old marker is removed so the next check can tell whether a second script was started.
  fs::remove(work / "started");
  EXPECT_EQ(message(run(script, {}, &in_hand)), exiting);
  EXPECT_FALSE(fs::exists(work / "started"));
}

TEST_F(HealthScript, MissingRuntimeCannotStart) {
  // Without the runtime link, starting fails and the OS error text is passed through.
  fs::remove(root / "resources/node/node.exe");
  EXPECT_EQ(message(run("console.log(healthy);\n")),
            "Cannot start complete-set health: No such file or directory (os error 2)");
}

TEST_F(HealthScript, SeesExactlyItsCommandLineAndEnvironment) {
  // ScopedEnv restores the variables afterwards. The values chosen show that set Windows system
  // variables pass even when empty, unset ones do not appear, and PATH and TARVENIK_DATA_DIR are
  // dropped.
  ScopedEnv env;
  env.set("SystemRoot", "C:\\Windows");
  env.set("WINDIR", "");
  env.set("NUMBER_OF_PROCESSORS", "8");
  for (const char* name : {"ComSpec", "PATHEXT", "SystemDrive", "PROCESSOR_ARCHITECTURE"})
    env.unset(name);
  env.set("PATH", "/usr/bin:/bin");
  env.set("TARVENIK_DATA_DIR", "/somewhere");
  ASSERT_EQ(
      message(run(
          "fs.writeFileSync('seen.json', JSON.stringify({env: process.env, argv0: process.argv0,\n"
          "  argv: process.argv.slice(1), cwd: process.cwd()}));\n"
          "console.log(healthy);\n")),
      "");
  const json::Value seen = value(read_file(work / "seen.json"));
  const std::string w = work.string();
  // Besides the passed system variables, every home and temp variable points at the work
  // directory, and three flags are set to "1".
  const json::Value wanted_env = json::Object{{"SystemRoot", json::Value("C:\\Windows")},
                                              {"WINDIR", json::Value("")},
                                              {"NUMBER_OF_PROCESSORS", json::Value("8")},
                                              {"HOME", json::Value(w)},
                                              {"USERPROFILE", json::Value(w)},
                                              {"APPDATA", json::Value(w)},
                                              {"LOCALAPPDATA", json::Value(w)},
                                              {"TEMP", json::Value(w)},
                                              {"TMP", json::Value(w)},
                                              {"TARVENIK_UPDATE_HEALTH", json::Value("1")},
                                              {"TARVENIK_DESKTOP", json::Value("1")},
                                              {"PYTHONDONTWRITEBYTECODE", json::Value("1")}};
  EXPECT_EQ(json::write(*seen.find("env")), json::write(wanted_env));
  // argv0 is the link path as given, not the runtime it points to.
  EXPECT_EQ(*seen.find("argv0")->as_string(), (root / "resources/node/node.exe").string());
  EXPECT_EQ(json::write(*seen.find("argv")),
            json::write(json::Value(
                json::Array{json::Value((root / "resources/app/backend/update-health.js").string()),
                            json::Value((work / "expected.json").string())})));
  // process.cwd() reports the directory with links resolved, so the work path is canonicalised
  // before comparing.
  EXPECT_EQ(*seen.find("cwd")->as_string(), fs::canonical(work).string());
}

// apply_and_restart before the engine is reached: an empty backend slot
// ends the road in the error window; the road never runs twice.
TEST(ApplyAndRestart, EmptyBackendSlotShowsTheInstallingScreenThenTheErrorAndAppliesNothing) {
  TempDir tmp;
  ScopedEnv env;
  env.set("TARVENIK_DATA_DIR", (tmp / "data").string());
  // Outlives the test, as in launcher_test; a list never freed keeps it
  // reachable for the leak checker.
  static auto* kept = new std::vector<std::unique_ptr<desktop::FakeApp>>;
  auto* app = kept->emplace_back(std::make_unique<desktop::FakeApp>()).get();
  desktop::WindowConfig main_window;
  main_window.label = "main";
  ASSERT_TRUE(app->create_window(main_window).has_value());
  auto state = std::make_shared<LauncherState>(true);
  auto context = std::make_shared<update::Context>();
  // Nothing exists at install_root, so the check below shows the road never created it.
  context->install_root = tmp / "install";  // missing: any engine call would fail loudly
  context->data_root = tmp / "data";
  app->manage(state);

  // The installing screen script is queued on the main window at once; the rest of the road is
  // posted and runs only in run_posted.
  apply_and_restart(*app, state, context, ApplyRequest{tx, digest});
  ASSERT_EQ(app->window("main")->scripts.size(), 1u);
  EXPECT_EQ(app->window("main")->scripts[0], installing_screen_script());
  // With no backend in the slot, the posted work replaces the main window with the startup-error
  // window.
  app->run_posted();
  ASSERT_TRUE(app->window("startup-error"));
  EXPECT_FALSE(app->has_window("main"));
  // The error text is read from the first script the window receives after its page load finishes.
  app->fire_page_load("startup-error", desktop::PageLoad::finished);
  const std::string shown = app->window("startup-error")->scripts.at(0);
  EXPECT_NE(shown.find("Backend is not running"), std::string::npos) << shown;
  EXPECT_FALSE(fs::exists(tmp / "install"));
  // restarting stays set after the road, and the second call below is then ignored.
  EXPECT_TRUE(state->restarting.load());

  // After a road that ended without a backend, a later record is ignored
  // without a word: no installing screen in a new main window.
  ASSERT_TRUE(app->create_window(main_window).has_value());
  apply_and_restart(*app, state, context, ApplyRequest{tx, digest});
  // No script at all reaches the fresh main window, not even the installing screen.
  EXPECT_TRUE(app->window("main")->scripts.empty());
}

}  // namespace
}  // namespace launcher
