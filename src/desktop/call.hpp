#pragma once

// One command call from a page as the application's handler sees it.

#include <functional>
#include <optional>
#include <string>

#include "support/json.hpp"
#include "support/result.hpp"

namespace desktop {

class App;

// One command call from a page, after the access rule admitted it.
struct Call {
  std::string command;
  json::Value args;  // always an object
  std::string window;
  std::string webview;
  std::string origin;
  bool local = false;  // served from the asset table
};

// Runs on the command threads, several calls at a time, never on the main
// thread; it may use the App (window operations then wait for the main
// thread). nullopt: the handler does not know the command.
using CommandHandler = std::function<std::optional<Result<json::Value>>(App&, const Call&)>;

}  // namespace desktop
