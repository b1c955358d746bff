// The framework's own commands against the access rule: every command the
// rule grants is answered by a family or refused as not supported on
// purpose, and no family answers a command that no page may call.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "desktop/fake_app.hpp"
#include "gtk_harness.hpp"

namespace {

std::set<std::string> framework_grants(const desktop::Context& ctx) {
  std::set<std::string> out;
  for (const auto& [name, grants] : ctx.access.commands)
    if (name != "notify_question") out.insert(name);
  return out;
}

TEST(BuiltinCommands, EveryGrantedCommandHasAnEntryAndEveryEntryIsGranted) {
  auto b = harness::builder();
  const auto granted = framework_grants(b.context);
  ASSERT_EQ(granted.size(), 92u);
  auto app = desktop::GtkApp::build(std::move(b));
  ASSERT_TRUE(app) << app.error();
  const desktop::CommandTable& table = (*app)->builtin_commands();
  const auto names = table.names();
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), granted);

  // Not supported on purpose: menus, tray icons and the two identifiers
  // that other platforms have; everything else is carried out.
  std::set<std::string> expected_unsupported{"window.activity_name", "window.scene_identifier"};
  for (const auto& name : granted)
    if (name.starts_with("menu.") || name.starts_with("tray.")) expected_unsupported.insert(name);
  const auto unsupported = table.unsupported_names();
  EXPECT_EQ(std::set<std::string>(unsupported.begin(), unsupported.end()), expected_unsupported);
}

// The fake answers the router's own family, events, and leaves the others
// to the command handler; what it answers, the rule grants.
TEST(BuiltinCommands, TheFakeAnswersEventsOnly) {
  desktop::FakeApp app(harness::builder());
  const auto granted = framework_grants(app.builder().context);
  const auto names = app.builtin_commands().names();
  EXPECT_EQ(names, (std::vector<std::string>{"event.emit", "event.emit_to", "event.listen",
                                             "event.unlisten"}));
  for (const auto& name : names) EXPECT_TRUE(granted.contains(name)) << name;
}

}  // namespace
