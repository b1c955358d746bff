#pragma once

// How a window is built: its page, its looks and the hooks its web view
// calls back into the shell.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/geometry.hpp"

namespace desktop {

class App;

// What a window's web view loads first: a page of the asset table, named by
// its path relative to the application's origin ("splash.html"), or any
// other URL.
struct PageUrl {
  enum class Kind { app, external };
  Kind kind = Kind::app;
  std::string value;

  static PageUrl app(std::string path) { return {Kind::app, std::move(path)}; }
  static PageUrl external(std::string url) { return {Kind::external, std::move(url)}; }
  friend bool operator==(const PageUrl&, const PageUrl&) = default;
};

enum class PageLoad { started, finished };

// A page asked for a new window (window.open and the like). `opener` is the
// request's web-view configuration: a window created with it becomes the
// window that the page's request opened.
struct NewWindowRequest {
  std::string url;
  std::optional<Position> position;
  std::optional<Size> size;
  std::shared_ptr<void> opener;
};

struct NewWindowAnswer {
  enum class Kind { allow, deny, create };
  Kind kind = Kind::allow;
  std::string label;  // for create: the window built from the request

  static NewWindowAnswer allow() { return {Kind::allow, {}}; }
  static NewWindowAnswer deny() { return {Kind::deny, {}}; }
  static NewWindowAnswer create(std::string label) { return {Kind::create, std::move(label)}; }
};

// Hooks run on the main thread while the event loop dispatches; they must not
// block.
struct WindowHooks {
  std::function<NewWindowAnswer(App&, const NewWindowRequest&)> new_window;
  // true lets the navigation go ahead.
  std::function<bool(App&, const std::string& url)> navigation;
  std::function<void(App&, const std::string& label, PageLoad, const std::string& url)> page_load;
  std::function<void(App&, const std::string& label, const std::string& title)> title_changed;
};

struct WindowConfig {
  std::string label;
  PageUrl url;
  std::string title;
  std::optional<Size> inner_size;
  std::optional<Position> position;
  bool resizable = true;
  bool visible = true;
  // The web view's own handling of dropped files and links: loading what
  // the page leaves alone in its place. Off, such a drop does nothing; the
  // page's own drag-and-drop works either way.
  bool drag_drop = true;
  // From NewWindowRequest::opener; the page's own request then decides what
  // the new view loads.
  std::shared_ptr<void> opener;
  WindowHooks hooks;
};

}  // namespace desktop
