/*
 * Carries an apply request from the running backend through the update context to a fresh backend.
 * A record line is parsed into an ApplyRequest. apply_and_restart then stops the current backend
 * and lets the context apply the update, with a health probe that runs the candidate's own script.
 * It then reinitializes the context, starts and stores a new backend, and points the main window
 * at it. The restarting flag lets one road run at a time, ChildrenInHand holds keep each child
 * visible to an orderly exit, and mark reports named points to an optional observer.
 */
#include "main/update_bridge.hpp"

#include <atomic>
#include <cstdlib>
#include <optional>
#include <utility>

#include "main/backend.hpp"
#include "main/child_process.hpp"
#include "main/data_directory.hpp"
#include "main/handshake.hpp"
#include "main/app_handle.hpp"
#include "main/start_token.hpp"
#include "main/stderr_tail.hpp"
#include "main/windows.hpp"
#include "support/diagnostic.hpp"
#include "update/context.hpp"
#include "update/engine/start_once.hpp"
#include "update/strict_json.hpp"
#include "update/validate.hpp"

namespace launcher {

namespace fs = std::filesystem;

namespace {

const json::Value* member(const json::Value& object, std::string_view key) {
  return object.find(key);
}

// The text must be exactly 64 characters, each a digit or a lowercase a through f; an uppercase
// letter fails the record.
bool lowercase_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Rust-like debug quoting, which the health messages have always carried:
// every quotation mark and backslash gets a backslash in front.
std::string debug_quoted(std::string_view text) {
  // Example: the text a"b\c becomes "a\"b\\c". Every other character, a newline included, passes
  // unchanged.
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The health messages name a signal by its number alone, unlike
// exit_status_text, which adds the signal's name.
std::string health_exit_text(const ExitStatus& status) {
  if (auto code = status.code()) return "exit status: " + std::to_string(*code);
  // Without an exit code the child ended by a signal, so a child killed by signal 9 reads "signal:
  // 9".
  return "signal: " + std::to_string(WTERMSIG(status.raw));
}

// Null means nobody watches. The release store pairs with the acquire load in mark, so a receiver
// set on one thread is seen whole by marks on others.
std::atomic<UpdateRoadMark> road_marks{nullptr};

void mark(std::string_view point) {
  if (UpdateRoadMark receiver = road_marks.load(std::memory_order_acquire)) receiver(point);
}

// How long a finished script's error output may take to arrive completely.
// Reached only when a grandchild still holds the stream open.
constexpr std::chrono::seconds diagnostic_drain_grace{1};

// The script builds a new head and body and swaps them in for the current ones, appending them
// where the page has none. It therefore works on whatever page the main window shows.
constexpr const char* installing_screen = R"JS((function () {
  var css = '*,*::before,*::after{box-sizing:border-box}' +
    'body{margin:0;min-height:100vh;display:grid;place-items:center;padding:32px;' +
    'background:#f8fbfb;color:#102b5f;font-size:16px;line-height:1.6;' +
    'font-family:Roboto,"Segoe UI",system-ui,sans-serif}' +
    'main{max-width:480px;text-align:center}' +
    '.tile{width:80px;height:80px;margin:0 auto 24px;border:1px solid #dfe7e7;border-radius:24px;' +
    'background:#fff;display:grid;place-items:center}' +
    '.spinner{width:40px;height:40px;border-radius:50%;border:3px solid #e4f6f4;' +
    'border-top-color:#079b98;animation:qor-update-spin .9s linear infinite}' +
    '@keyframes qor-update-spin{to{transform:rotate(360deg)}}' +
    '@media (prefers-reduced-motion:reduce){.spinner{animation:none;border-right-color:#079b98}}' +
    'h1{margin:0 0 8px;font-size:24px;font-weight:600;line-height:1.35}' +
    'p{margin:0;color:#6683a9}';
  var d = document;
  var head = d.createElement('head');
  var meta = d.createElement('meta');
  meta.setAttribute('charset', 'utf-8');
  head.appendChild(meta);
  var style = d.createElement('style');
  style.textContent = css;
  head.appendChild(style);
  var body = d.createElement('body');
  var main = d.createElement('main');
  main.setAttribute('role', 'status');
  main.setAttribute('aria-live', 'polite');
  main.setAttribute('aria-busy', 'true');
  var tile = d.createElement('div');
  tile.className = 'tile';
  var spinner = d.createElement('div');
  spinner.className = 'spinner';
  spinner.setAttribute('role', 'progressbar');
  spinner.setAttribute('aria-label', 'Установка обновления');
  tile.appendChild(spinner);
  var h1 = d.createElement('h1');
  h1.textContent = 'Устанавливаем обновление';
  var p = d.createElement('p');
  p.textContent = 'Приложение перезапустится автоматически';
  main.appendChild(tile);
  main.appendChild(h1);
  main.appendChild(p);
  body.appendChild(main);
  var root = d.documentElement;
  if (d.head) root.replaceChild(head, d.head); else root.insertBefore(head, root.firstChild);
  if (d.body) root.replaceChild(body, d.body); else root.appendChild(body);
})();)JS";

}  // namespace

Result<ApplyRequest> parse_apply_record(std::string_view line) {
  auto parsed = update::strict_json(line, update_record_limit);
  if (!parsed) return fail(std::move(parsed.error()));
  const json::Object* object = parsed->as_object();
  if (object == nullptr) return fail("Update control record must be an object");
  const json::Value* type = member(*parsed, "type");
  // A type of apply plus the two members required below fill all three places, so any extra key
  // fails here as unsupported before a field is checked.
  if (object->size() != 3 || type == nullptr || !type->is_string() ||
      *type->as_string() != "apply") {
    return fail("Unsupported update control record");
  }
  const json::Value* tx = member(*parsed, "txId");
  if (tx == nullptr || !tx->is_string()) return fail("Missing update tx id");
  const json::Value* digest = member(*parsed, "digest");
  if (digest == nullptr || !digest->is_string()) return fail("Missing update digest");
  if (!update::tx_id(*tx->as_string()) || !lowercase_hex_digest(*digest->as_string())) {
    return fail("Invalid update control record");
  }
  return ApplyRequest{*tx->as_string(), *digest->as_string()};
}

std::string_view installing_screen_script() { return installing_screen; }

void set_update_road_marks(UpdateRoadMark receiver) {
  road_marks.store(receiver, std::memory_order_release);
}

// The list holds only what is built here: the Windows system variables copied when set, all six
// home and temporary-directory variables naming work_dir, and three flags set to 1.
std::vector<std::string> health_environment(const fs::path& work_dir) {
  std::vector<std::string> env;
  for (const char* name : {"SystemRoot", "WINDIR", "ComSpec", "PATHEXT", "SystemDrive",
                           "NUMBER_OF_PROCESSORS", "PROCESSOR_ARCHITECTURE"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  for (const char* name : {"HOME", "USERPROFILE", "APPDATA", "LOCALAPPDATA", "TEMP", "TMP"}) {
    env.push_back(std::string(name) + "=" + work_dir.native());
  }
  for (const char* name :
       {"TARVENIK_UPDATE_HEALTH", "TARVENIK_DESKTOP", "PYTHONDONTWRITEBYTECODE"}) {
    env.push_back(std::string(name) + "=1");
  }
  return env;
}

namespace health_record {

// The record passes only with type "health" and ok true; otherwise its error string is quoted, or
// "incomplete checks" when it has none. Then appReleaseId and skillSetId, in that order, must be
// strings in `expected` and equal strings in the record. The first miss is reported.
Status validate(const json::Value& record, const json::Value& expected) {
  const json::Value* type = record.find("type");
  const json::Value* ok = record.find("ok");
  const bool passed = type != nullptr && type->is_string() && *type->as_string() == "health" &&
                      ok != nullptr && ok->is_bool() && *ok->as_bool();
  if (!passed) {
    const json::Value* error = record.find("error");
    return fail("Health refused: " + (error != nullptr && error->is_string()
                                          ? *error->as_string()
                                          : std::string("incomplete checks")));
  }
  for (const char* name : {"appReleaseId", "skillSetId"}) {
    const json::Value* wanted = expected.find(name);
    if (wanted == nullptr || !wanted->is_string())
      return fail(std::string("Missing expected health ") + name);
    const json::Value* found = record.find(name);
    if (found == nullptr || !found->is_string() || *found->as_string() != *wanted->as_string()) {
      return fail(std::string("Health target identity mismatch: ") + name);
    }
  }
  return {};
}

}  // namespace health_record

Status run_update_health(const fs::path& candidate_root, const fs::path& work_dir,
                         const json::Value& expected, const HealthBounds& bounds,
                         ChildrenInHand* in_hand) {
  const std::string unfinished = "Complete-set health did not finish: ";
  const std::string exiting = unfinished + "the shell is exiting";
  std::optional<ChildrenInHand::Hold> hold;
  // The hold is taken before the spawn, so an orderly exit waits for the script. Once the exit was
  // requested, the script is not started.
  if (in_hand != nullptr && !(hold = in_hand->hold_unless_exiting())) return fail(exiting);
  SpawnRequest request;
  // The candidate's own node and script run, with the script path and work_dir's expected.json as
  // arguments.
  request.program = candidate_root / "resources/node/node.exe";
  request.args = {(candidate_root / "resources/app/backend/update-health.js").native(),
                  (work_dir / "expected.json").native()};
  request.working_directory = work_dir;
  request.environment = health_environment(work_dir);
  mark("health-spawn");
  auto started = spawn_piped(request);
  if (!started) return fail("Cannot start complete-set health: " + started.error());
  ChildProcess child = std::move(started->child);
  support::UniqueFd stdin_fd = std::move(started->stdin_fd);

  auto tail = std::make_shared<StderrTail>();
  // Standard error drains on its own thread so the script cannot block on it, and its tail feeds
  // the failure messages below.
  drain_stderr(std::move(started->stderr_fd), tail);
  LineReceiver receiver = line_reader(std::move(started->stdout_fd));
  // An exit ends the wait for the record; the script is then asked to
  // finish and given its time, like any child the shell stops.
  ChildrenInHand::Wake wake;
  // Registering the interrupter lets an exit end the record wait below with Status::interrupted.
  if (in_hand != nullptr) wake = in_hand->on_exit(receiver.interrupter());

  Status outcome;
  // A failed start token skips the wait, but input is still closed and the script reaped below.
  if (auto sent = send_desktop_start_token(stdin_fd); !sent) {
    outcome = fail(std::move(sent.error()));
  } else {
    // Only the first line counts, and it must arrive within bounds.record.
    const auto first = receiver.recv_until(std::chrono::steady_clock::now() + bounds.record);
    mark("health-record");
    switch (first.status) {
      case LineReceiver::Status::timeout: outcome = fail(unfinished + "Err(Timeout)"); break;
      case LineReceiver::Status::closed: outcome = fail(unfinished + "Err(Disconnected)"); break;
      case LineReceiver::Status::interrupted: outcome = fail(exiting); break;
      case LineReceiver::Status::item:
        if (first.item.kind == LineItem::Kind::failure) {
          // The texts mirror Result debug forms: a reader failure with the text a"b reads
          // Ok(Err("a\"b")).
          outcome = fail(unfinished + "Ok(Err(" + debug_quoted(first.item.text) + "))");
        } else if (auto record = update::strict_json(first.item.text, update_record_limit);
                   !record) {
          outcome = fail(std::move(record.error()));
        } else {
          outcome = health_record::validate(*record, expected);
        }
        break;
    }
  }

  // The end of its input is the script's request to finish.
  mark("health-input-closed");
  stdin_fd.reset();
  // The script has bounds.exit to leave after its input closes; if it has not left by then, it is
  // killed.
  const bool exited = wait_for_exit(child, bounds.exit);
  // Ignored: a kill fails only for a script that ended meanwhile; the wait
  // below reaps it either way.
  if (!exited) (void)child.kill();
  // The wait reaps the script on each path. A failed wait is returned at once, without the tail.
  auto status = child.wait();
  if (!status) return fail(std::move(status.error()));
  // An overrun exit fails the check even when the record was accepted.
  if (!exited) return fail("Health did not exit normally");
  // Waits at most one second for the tail. The result is ignored, and the message uses whatever
  // has arrived.
  tail->wait_drained(std::chrono::steady_clock::now() + diagnostic_drain_grace);
  if (!outcome) return fail(startup_error_with_stderr(std::move(outcome.error()), *tail));
  // A signal leaves code() empty, which also differs from 0, so a killed script fails here as
  // "signal: N".
  if (status->code() != 0) {
    return fail(
        startup_error_with_stderr("Health exited with " + health_exit_text(*status), *tail));
  }
  return {};
}

void update_road(desktop::App& app, const std::shared_ptr<update::Context>& context,
                 const std::string& line) {
  auto state = app.state<LauncherState>();
  if (!state) return;
  // A parse failure is passed on too, so the road still stops the backend, records the refusal and
  // restarts it.
  apply_and_restart(app, state, context, parse_apply_record(line));
}

void apply_and_restart(desktop::App& app, const std::shared_ptr<LauncherState>& state,
                       const std::shared_ptr<update::Context>& context,
                       Result<ApplyRequest> outcome) {
  // Only the first caller proceeds. The flag is cleared only after a new backend is stored, so
  // each request while it stays set returns here.
  if (state->restarting.exchange(true, std::memory_order_acq_rel)) return;
  mark("record");
  const auto exiting = [&state] { return state->exiting.load(std::memory_order_acquire); };

  // Ignored: the installing screen only tells the user; the update goes on
  // without it.
  if (app.has_window(main_window_label))
    (void)app.eval(main_window_label, installing_screen_script());
  mark("screen");

  // The old backend is in hand from the slot until it is stopped; a road that
  // comes after the exit request leaves it in the slot for the exit.
  ChildrenInHand& in_hand = state->children_in_hand;
  auto hold = in_hand.hold_unless_exiting();
  if (!hold) return;
  std::optional<BackendProcess> old_backend;
  {
    // The backend is taken out under the slot lock, which is released before the slow stop. A
    // poisoned slot passes its message to show_startup_error.
    auto slot = state->backend.lock();
    if (!slot) {
      std::string message = std::move(slot.error());
      show_startup_error(app, message);
      return;
    }
    old_backend = std::exchange(**slot, std::nullopt);
  }
  if (!old_backend) {
    show_startup_error(app, "Backend is not running");
    return;
  }
  // The engine must find the installation unused: the backend runs from it.
  mark("stop");
  // The stop takes the backend's stdin with it. The hold is released only after the stop returns,
  // so an exit arriving meanwhile still waits for this child.
  terminate_child(old_backend->child, std::move(old_backend->stdin_fd));
  old_backend.reset();
  hold->release();
  mark("stopped");

  std::optional<std::string> refusal;
  // An unparsable record becomes the refusal. The backend is already stopped, so the road goes on
  // to restart it without applying anything.
  if (!outcome) {
    refusal = std::move(outcome.error());
  } else {
    // The same exit check serves both cancellation parameters of apply.
    const update::Context::CancelProbe cancelled = exiting;
    // The probe uses default bounds and the shared in_hand, so an exit also ends a running health
    // script.
    const update::Context::HealthProbe health =
        [&in_hand](const fs::path& root, const fs::path& work, const json::Value& expected) {
          mark("probe");
          Status healthy = run_update_health(root, work, expected, {}, &in_hand);
          mark("probe-end");
          return healthy;
        };
    mark("apply");
    if (auto applied =
            context->apply(outcome->tx_id, outcome->digest, cancelled, cancelled, health);
        !applied) {
      refusal = std::move(applied.error());
    }
    mark("applied");
  }
  if (refusal) {
    // A refusal is logged and noted in the context. A note that cannot be written is only logged.
    support::diagnostic("#3054 update: " + *refusal);
    if (auto noted = context->note_failure(*refusal); !noted) {
      support::diagnostic("#3054 cannot record update refusal: " + noted.error());
    }
  }

  mark("initialize");
  // Initialization runs after an apply and after a refusal alike. If it fails, the road ends with
  // the error window.
  if (auto initialized = context->initialize(); !initialized) {
    show_startup_error(app, initialized.error());
    return;
  }
  mark("initialized");
  if (exiting()) return;

  auto data_dir = resolve_data_directory();
  if (!data_dir) {
    show_startup_error(app, data_dir.error());
    return;
  }
  // The port the last backend used, or 0 when none is remembered.
  const std::uint16_t port = remembered_backend_port(*data_dir).value_or(0);
  // In hand from its start until it is stored or stopped.
  hold = in_hand.hold_unless_exiting();
  if (!hold) return;
  mark("spawn");
  // The new backend gets an app handle carrying update_road, so it can ask for the next update the
  // same way.
  auto backend = update::start_once<BackendProcess>(
      *data_dir / backend_port_file,
      backend_spawner(make_app_handle(app, state, update_road), *data_dir, port), start_abandoned);
  if (!backend) {
    // A start that the exit ended says nothing about the update.
    if (start_abandoned(backend.error())) return;
    // Ignored: the error window below says it, and a note that cannot be
    // written has no better place to go.
    (void)context->note_failure("Запуск после обновления: " + backend.error());
    // While exiting, the window stays as it is; the failure has been noted already.
    if (!exiting()) show_startup_error(app, backend.error());
    return;
  }

  mark("started");
  const std::string url = backend->url;
  // The url is copied before the backend moves into the slot. The hold is released whether or not
  // the store worked, and a refused store ends the road quietly.
  const bool stored = store_backend(*state, std::move(*backend));
  hold->release();
  if (!stored) return;
  remember_backend_port(*data_dir, url);
  // Clearing the flag here, after the store, reopens the road for the next request.
  state->restarting.store(false, std::memory_order_release);

  if (exiting()) return;
  // Passing a shown time one splash_minimum in the past lets the navigation go ahead at once.
  mark("navigate");
  // The user has watched the installing screen already: no splash minimum.
  if (auto navigated =
          navigate_main_window(app, url, std::chrono::steady_clock::now() - splash_minimum);
      !navigated) {
    show_startup_error(app, navigated.error());
    return;
  }
  mark("navigated");
}

}  // namespace launcher
