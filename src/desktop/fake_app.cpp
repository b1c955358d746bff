/*
 * Stands in for the windowed App in tests, keeping windows as records in a map guarded by one
 * mutex and changing them at once from any thread. Work the real loop would do later (posted
 * tasks, close handling, exit requests) goes into a task deque that only run_posted or run_until
 * drains, on the caller's thread. Command calls and event fetches go through a real Router whose
 * runtime runs jobs and main-thread tasks inline, so a call is normally answered before it
 * returns. Run events and window hooks are called outside the mutex, so they may call back into
 * the app.
 */
#include "desktop/fake_app.hpp"

#include <memory>

#include "desktop/names.hpp"

namespace desktop {

namespace {

// The router's answer as a call's result.
Result<json::Value> result_of(const Answer& answer) {
  // A 200 answer's body is the value; any other status fails with the body's string, or with the
  // body written as JSON when it is not a string, so a body {"x":1} gives the message {"x":1}.
  if (answer.status == 200) return answer.body;
  const json::String* message = answer.body.as_string();
  return fail(message ? std::string(*message) : json::write(answer.body));
}

}  // namespace

// builder_ is declared before router_, so it is filled before the router is handed its access and
// commands.
FakeApp::FakeApp(Builder builder)
    : builder_(std::move(builder)),
      // The handler runs on the calling thread, as the test's page would
      // wait for it there.
      router_(*this, builder_.context.access, builder_.commands,
              Router::Runtime{[](std::function<void()> job) {
                                // The job runs to its end before the router's submit returns, and
                                // true reports it as taken, as a pool with room would.
                                job();
                                return true;
                              },
                              [](std::function<void()> task) { task(); }}) {
  // Loaded at construction so create_window's restores_on_create check sees the stored settings;
  // request_exit saves them.
  if (builder_.window_state) {
    window_state_ = std::make_unique<WindowStateStore>(*builder_.window_state);
    window_state_->load();
  }
}

FakeApp::~FakeApp() = default;

Status FakeApp::start(RunEventHandler handler) {
  // Stored before setup runs, so run events the setup causes already reach the handler.
  handler_ = std::move(handler);
  if (builder_.setup) return builder_.setup(*this);
  return {};
}

// The caller must hold mutex_; the std::less<> map finds a string_view key without building a
// string.
FakeApp::Window* FakeApp::find_locked(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

static Status missing(std::string_view label) {
  return fail("no window labelled \"" + std::string(label) + "\"");
}

Status FakeApp::create_window(WindowConfig config) {
  std::lock_guard lock(mutex_);
  // One-shot: the message is moved out and reset, so only the next create fails, and it is checked
  // first, so it fails even for a bad or duplicate label.
  if (fail_create_) {
    std::string message = std::move(*fail_create_);
    fail_create_.reset();
    return fail(message);
  }
  // Once exit_code_ is set the loop counts as ended, and no window can be made.
  if (exit_code_) return fail("the event loop is not running");
  if (!valid_name(config.label)) return fail("invalid window label \"" + config.label + "\"");
  if (windows_.contains(config.label))
    return fail("a window labelled \"" + config.label + "\" already exists");
  Window w;
  w.url = config.url.kind == PageUrl::Kind::app ? "qor://localhost/" + config.url.value
                                                : config.url.value;
  w.title = config.title;
  w.visible = config.visible;
  // Copied now because config is moved into the record on the next lines.
  std::string label = config.label;
  w.config = std::move(config);
  // A window the settings restore on creation counts one restore request, as a later
  // restore_window_state call would.
  if (window_state_ && window_state_->settings().restores_on_create(label)) ++w.restore_requests;
  created_.push_back(label);
  windows_.emplace(label, std::move(w));
  return {};
}

bool FakeApp::has_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  return find_locked(label) != nullptr;
}

std::vector<std::string> FakeApp::window_labels() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [label, w] : windows_) out.push_back(label);
  return out;
}

Status FakeApp::show_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  Window* w = find_locked(label);
  if (w == nullptr) return missing(label);
  w->visible = true;
  ++w->show_calls;
  return {};
}

Status FakeApp::close_window(std::string_view label) {
  {
    std::lock_guard lock(mutex_);
    Window* w = find_locked(label);
    if (w == nullptr) return missing(label);
    // Only the request is counted now; the window stays until the queued task runs.
    ++w->close_requests;
  }
  // Close handling happens on the event loop, as with a real window.
  queue([this, name = std::string(label)] { destroy_now(name); });
  return {};
}

Status FakeApp::destroy_window(std::string_view label) {
  // Unlike close_window this destroys at once, without queueing or counting a close request.
  if (!has_window(label)) return missing(label);
  destroy_now(std::string(label));
  return {};
}

// Erased under the lock, then events and the handler run unlocked; removing the last window asks
// to exit with no code, which ends with 0 unless the handler holds it back.
void FakeApp::destroy_now(const std::string& label) {
  bool last = false;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    windows_.erase(it);
    destroyed_.push_back(label);
    last = windows_.empty();
  }
  router_.events().forget(label);
  RunEvent event = WindowDestroyed{label};
  fire(event);
  if (last) request_exit(std::nullopt);
}

Status FakeApp::navigate(std::string_view label, std::string_view url) {
  {
    std::lock_guard lock(mutex_);
    // Unlike fail_create_, this stays set until fail_navigate is called with no message.
    if (fail_navigate_) return fail(*fail_navigate_);
    Window* w = find_locked(label);
    if (w == nullptr) return missing(label);
    w->navigations.emplace_back(url);
    w->url = url;
  }
  // The new page replaces the old one, whose listeners go with it.
  router_.events().forget(std::string(label));
  return {};
}

Status FakeApp::eval(std::string_view label, std::string_view script) {
  std::lock_guard lock(mutex_);
  if (fail_eval_) return fail(*fail_eval_);
  Window* w = find_locked(label);
  if (w == nullptr) return missing(label);
  w->scripts.emplace_back(script);
  return {};
}

Status FakeApp::set_title(std::string_view label, std::string_view title) {
  std::lock_guard lock(mutex_);
  Window* w = find_locked(label);
  if (w == nullptr) return missing(label);
  w->title = title;
  return {};
}

Status FakeApp::restore_window_state(std::string_view label) {
  std::lock_guard lock(mutex_);
  Window* w = find_locked(label);
  if (w == nullptr) return missing(label);
  if (!window_state_) return fail("window state persistence is not set up");
  ++w->restore_requests;
  return {};
}

// Only post checks the standing failure and the ended loop; close_window and exit queue through
// queue() regardless.
Status FakeApp::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (fail_post_) return fail(*fail_post_);
    if (exit_code_) return fail("the event loop is not running");
  }
  queue(std::move(task));
  return {};
}

void FakeApp::queue(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  // Wakes a run_until waiting for tasks; notified after the lock is dropped.
  queued_.notify_all();
}

void FakeApp::exit(int code) {
  // Nothing ends yet: the request runs when the test drains the queue.
  queue([this, code] { request_exit(code); });
}

Result<std::filesystem::path> FakeApp::resource_dir() {
  if (builder_.resource_dir.empty()) return fail("no resource directory");
  return builder_.resource_dir;
}

std::optional<FakeApp::Window> FakeApp::window(std::string_view label) {
  std::lock_guard lock(mutex_);
  Window* w = find_locked(label);
  if (w == nullptr) return std::nullopt;
  return *w;
}

std::vector<std::string> FakeApp::created_labels() {
  std::lock_guard lock(mutex_);
  return created_;
}

std::vector<std::string> FakeApp::destroyed_labels() {
  std::lock_guard lock(mutex_);
  return destroyed_;
}

std::vector<std::optional<int>> FakeApp::exit_requests() {
  std::lock_guard lock(mutex_);
  return exit_requests_;
}

std::optional<int> FakeApp::exit_code() {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

void FakeApp::fail_next_create(std::string message) {
  std::lock_guard lock(mutex_);
  fail_create_ = std::move(message);
}
void FakeApp::fail_navigate(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  fail_navigate_ = std::move(message);
}
void FakeApp::fail_eval(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  fail_eval_ = std::move(message);
}
void FakeApp::fail_post(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  fail_post_ = std::move(message);
}

// Each task is popped under the lock and run without it, so a task may queue more, which this same
// call runs; a task that posts one more gives 2.
std::size_t FakeApp::run_posted() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return ran;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
    ++ran;
  }
}

// Drains, tests done, then waits for new tasks until the deadline; on timeout done gets one last
// test after the lock is released.
bool FakeApp::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    run_posted();
    if (done()) return true;
    std::unique_lock lock(mutex_);
    if (!queued_.wait_until(lock, deadline, [&] { return !tasks_.empty(); })) {
      lock.unlock();
      return done();
    }
  }
}

void FakeApp::fire(RunEvent& event) {
  if (handler_) handler_(*this, event);
}

// An ended loop answers true without recording; a held-back request returns false and leaves
// exit_code_ unset, so a later request is recorded and fired again.
bool FakeApp::request_exit(std::optional<int> code) {
  {
    std::lock_guard lock(mutex_);
    if (exit_code_) return true;
    exit_requests_.push_back(code);
  }
  RunEvent event = ExitRequested{code};
  fire(event);
  if (std::get<ExitRequested>(event).held_back) return false;
  // No code ends with 0; save's result is ignored.
  int final_code = code.value_or(0);
  {
    std::lock_guard lock(mutex_);
    exit_code_ = final_code;
  }
  if (window_state_) (void)window_state_->save();
  RunEvent last = Exit{final_code};
  fire(last);
  return true;
}

// Destroys at once, with no close request counted, as a user closing the window would.
void FakeApp::user_closes(std::string_view label) {
  if (has_window(label)) destroy_now(std::string(label));
}

// The hook is copied under the lock and called without it; no window or no hook allows the new
// window.
NewWindowAnswer FakeApp::fire_new_window(std::string_view label, const NewWindowRequest& request) {
  std::function<NewWindowAnswer(App&, const NewWindowRequest&)> hook;
  {
    std::lock_guard lock(mutex_);
    if (Window* w = find_locked(label)) hook = w->config.hooks.new_window;
  }
  return hook ? hook(*this, request) : NewWindowAnswer::allow();
}

bool FakeApp::fire_navigation(std::string_view label, const std::string& url) {
  std::function<bool(App&, const std::string&)> hook;
  {
    std::lock_guard lock(mutex_);
    if (Window* w = find_locked(label)) hook = w->config.hooks.navigation;
  }
  return hook ? hook(*this, url) : true;
}

// The hook gets the window's current url, the last one create_window or navigate stored.
void FakeApp::fire_page_load(std::string_view label, PageLoad event) {
  decltype(WindowHooks::page_load) hook;
  std::string url;
  {
    std::lock_guard lock(mutex_);
    if (Window* w = find_locked(label)) {
      hook = w->config.hooks.page_load;
      url = w->url;
    }
  }
  if (hook) hook(*this, std::string(label), event, url);
}

void FakeApp::fire_title(std::string_view label, const std::string& title) {
  decltype(WindowHooks::title_changed) hook;
  {
    std::lock_guard lock(mutex_);
    if (Window* w = find_locked(label)) hook = w->config.hooks.title_changed;
  }
  if (hook) hook(*this, std::string(label), title);
}

Result<json::Value> FakeApp::invoke(std::string_view label, std::string_view origin,
                                    const std::string& command, json::Value args) {
  return invoke_raw(label, origin, command, json::write(args));
}

Result<json::Value> FakeApp::invoke_raw(std::string_view label, std::string_view origin,
                                        const std::string& command, std::string body) {
  std::optional<std::string> window;
  // A label naming no window reaches the router with no window at all.
  if (has_window(label)) window = std::string(label);
  Request request{command, std::move(body), std::move(window), std::string(origin)};
  // Shared so the callback can fill it; with the inline runtime it is filled before call returns.
  auto answer = std::make_shared<std::optional<Answer>>();
  router_.call(std::move(request), [answer](Answer a) { *answer = std::move(a); });
  // The handler runs on this thread, so every call is answered by now.
  return result_of(answer->value());
}

// First fetch with nothing waiting parks its slot in held_ and gives an empty list; a later fetch
// for that frame gives an empty list while the slot is empty, or the answer that arrived since,
// removing the slot.
Result<json::Value> FakeApp::fetch_events(std::string_view label, std::string_view origin,
                                          const std::string& frame) {
  std::shared_ptr<std::optional<Answer>> slot;
  {
    std::lock_guard lock(mutex_);
    if (auto it = held_.find(frame); it != held_.end()) {
      // The frame's earlier fetch is still held, or was answered since.
      if (!*it->second) return json::Value(json::Array{});
      slot = it->second;
      held_.erase(it);
    }
  }
  if (slot) return result_of(**slot);
  std::optional<std::string> window;
  if (has_window(label)) window = std::string(label);
  slot = std::make_shared<std::optional<Answer>>();
  // The callback locks mutex_ since it may run later from another call's event; the lock is not
  // held across next_events, so an inline answer does not deadlock.
  router_.next_events(frame, window, std::string(origin), [this, slot](Answer answer) {
    std::lock_guard lock(mutex_);
    *slot = std::move(answer);
  });
  std::lock_guard lock(mutex_);
  // Checked under the lock so an answer that came during next_events is returned rather than
  // parked.
  if (*slot) return result_of(**slot);
  // Held, as a page's fetch is, until an event comes for the frame.
  held_.emplace(frame, slot);
  return json::Value(json::Array{});
}

}  // namespace desktop
