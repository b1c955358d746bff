#pragma once

// The access rule: which pages, in which windows, may call which commands.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace desktop {

// A permission the application defines for its own commands.
struct Permission {
  std::string identifier;
  std::vector<std::string> allow;  // command names
  std::vector<std::string> deny;
};

// One grant of a command: where the calling page may come from and which
// windows (or web views) may call.
struct Grant {
  enum class Source { local, remote };
  Source source = Source::local;
  // For remote grants: the URL pattern's text and its compiled matcher,
  // which answers for the calling page's URL (or origin).
  std::string remote_pattern;
  std::function<bool(std::string_view url)> remote_matches;
  std::vector<std::string> windows;   // label patterns, literal here
  std::vector<std::string> webviews;  // label patterns, literal here
};

// Who makes a call: the window and web view it came from, and the origin of
// the frame that actually made it (never the top page's, for a sub-frame).
struct CallSource {
  std::string_view window;
  std::string_view webview;
  std::string_view url;  // the calling frame's URL or origin
  bool local = false;    // that frame was served from the asset table
};

// The resolved rule: command name -> grants. Immutable once built, so calls
// from several windows are decided without locking.
struct AccessRule {
  std::vector<Permission> permissions;
  bool app_defines_permissions = false;
  std::map<std::string, std::vector<Grant>, std::less<>> commands;
  std::vector<std::string> denied;

  bool admits(std::string_view command, const CallSource& source) const;
};

}  // namespace desktop
