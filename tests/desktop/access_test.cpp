// The access rule as the application context builds it, decided call by call.

#include <gtest/gtest.h>

#include "assets/embedded.hpp"
#include "context/context.hpp"

namespace {

// Builds the context from the embedded asset table once, on first use, and shares it across every
// test; a failed build throws its error text, failing the test that asked.
const desktop::Context& ctx() {
  static const desktop::Context c = [] {
    auto built = context::build(assets::table());
    if (!built) throw std::runtime_error(built.error());
    return std::move(*built);
  }();
  return c;
}

// One call to decide: the command, the calling window's label, the page's origin text, whether the
// page is local, and whether the rule should admit the call.
struct Case {
  const char* name;
  const char* command;
  const char* window;
  const char* url;
  bool local;
  bool admitted;
};

class Decision : public testing::TestWithParam<Case> {};

TEST_P(Decision, FollowsTheRule) {
  const Case& c = GetParam();
  // The window label fills both of the first two fields of the source.
  desktop::CallSource source{c.window, c.window, c.url, c.local};
  EXPECT_EQ(ctx().access.admits(c.command, source), c.admitted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Decision,
    testing::Values(
        // The backend's pages on the loopback address, any port, any path.
        Case{"backend_notify", "notify_question", "main", "http://127.0.0.1:5000", false, true},
        Case{"backend_other_port", "notify_question", "main", "http://127.0.0.1:41234/x/y?q#f",
             false, true},
        Case{"backend_default_port", "app.version", "main", "http://127.0.0.1", false, true},
        Case{"backend_root_slash", "window.title", "main", "http://127.0.0.1:8080/", false, true},
        Case{"backend_error_window", "path.join", "startup-error", "http://127.0.0.1:9", false,
             true},
        // Only the literal host and scheme of the pattern.
        Case{"localhost_refused", "notify_question", "main", "http://localhost:5000", false, false},
        Case{"https_refused", "notify_question", "main", "https://127.0.0.1:5000", false, false},
        Case{"other_loopback_refused", "notify_question", "main", "http://127.0.0.2:5000", false,
             false},
        Case{"ipv6_loopback_refused", "notify_question", "main", "http://[::1]:5000", false, false},
        Case{"foreign_page_refused", "notify_question", "main", "https://oauth.yandex.ru", false,
             false},
        Case{"opaque_origin_refused", "notify_question", "main", "null", false, false},
        Case{"empty_origin_refused", "notify_question", "main", "", false, false},
        // Same host written another way is the same host once parsed.
        Case{"short_ipv4_form", "notify_question", "main", "http://127.1:5000", false, true},
        // Local pages, in the two windows only.
        Case{"splash_local", "app.name", "main", "qor://localhost", true, true},
        Case{"error_page_local", "event.listen", "startup-error", "qor://localhost", true, true},
        Case{"local_origin_not_remote", "app.name", "main", "qor://localhost", false, false},
        // Pop-outs and any other label.
        Case{"popout_refused", "notify_question", "workspace-popout-0", "http://127.0.0.1:5000",
             false, false},
        Case{"popout_local_refused", "app.name", "workspace-popout-3", "qor://localhost", true,
             false},
        Case{"label_prefix_refused", "app.name", "main2", "http://127.0.0.1:5000", false, false},
        Case{"label_case_refused", "app.name", "Main", "http://127.0.0.1:5000", false, false},
        // Commands outside the rule.
        Case{"window_state_refused", "window_state.save_window_state", "main",
             "http://127.0.0.1:5000", false, false},
        Case{"window_state_local_refused", "window_state.restore_state", "main", "qor://localhost",
             true, false},
        Case{"window_state_filename_refused", "window_state.filename", "startup-error",
             "qor://localhost", true, false},
        Case{"close_refused", "window.close", "main", "http://127.0.0.1:5000", false, false},
        Case{"resize_refused", "window.set_size", "main", "http://127.0.0.1:5000", false, false},
        Case{"unknown_refused", "no_such_command", "main", "http://127.0.0.1:5000", false, false},
        Case{"deny_permission_is_not_a_command", "deny-notify-question", "main",
             "http://127.0.0.1:5000", false, false}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Each of the 93 granted commands carries exactly two grants, local first and remote second, both
// limited to the two windows and to no webview; with nothing denied, the refusals above come only
// from missing grants.
TEST(Rule, EveryGrantedCommandHasOneLocalAndOneRemoteGrantForTheTwoWindows) {
  const auto& commands = ctx().access.commands;
  EXPECT_EQ(commands.size(), 93u);
  for (const auto& [name, grants] : commands) {
    SCOPED_TRACE(name);
    ASSERT_EQ(grants.size(), 2u);
    EXPECT_EQ(grants[0].source, desktop::Grant::Source::local);
    EXPECT_EQ(grants[1].source, desktop::Grant::Source::remote);
    EXPECT_EQ(grants[1].remote_pattern, "http://127.0.0.1:*");
    for (const auto& g : grants) {
      EXPECT_EQ(g.windows, (std::vector<std::string>{"main", "startup-error"}));
      EXPECT_TRUE(g.webviews.empty());
    }
  }
  EXPECT_TRUE(ctx().access.denied.empty());
}

TEST(Rule, FamiliesHaveTheirSizes) {
  // Groups commands by the text before the first dot, a name without a dot forming its own family:
  // the expected counts add up to 1+28+4+4+8+22+12+5+1+8 = 93, the total checked above.
  std::map<std::string, int> families;
  for (const auto& [name, grants] : ctx().access.commands) {
    auto dot = name.find('.');
    families[dot == std::string::npos ? name : name.substr(0, dot)]++;
  }
  std::map<std::string, int> expected{
      {"notify_question", 1}, {"window", 28}, {"webview", 4}, {"event", 4},     {"path", 8},
      {"menu", 22},           {"tray", 12},   {"image", 5},   {"resources", 1}, {"app", 8}};
  EXPECT_EQ(families, expected);
}

// The application defines two permissions, allowing and then denying notify_question; their
// identifiers name permissions, not commands, which is why "deny-notify-question" is refused as a
// call.
TEST(Rule, ApplicationPermissions) {
  const auto& rule = ctx().access;
  EXPECT_TRUE(rule.app_defines_permissions);
  ASSERT_EQ(rule.permissions.size(), 2u);
  EXPECT_EQ(rule.permissions[0].identifier, "allow-notify-question");
  EXPECT_EQ(rule.permissions[0].allow, std::vector<std::string>{"notify_question"});
  EXPECT_EQ(rule.permissions[1].identifier, "deny-notify-question");
  EXPECT_EQ(rule.permissions[1].deny, std::vector<std::string>{"notify_question"});
}

}  // namespace
