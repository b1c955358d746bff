#pragma once

// Helpers for tests that open real windows: the event loop turns on the
// test's thread while a driver thread acts like the launcher's workers.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "assets/embedded.hpp"
#include "context/context.hpp"
#include "desktop/gtk_app.hpp"

namespace harness {

inline desktop::Builder builder() {
  desktop::Builder b;
  auto ctx = context::build(assets::table());
  if (!ctx) throw std::runtime_error(ctx.error());
  b.context = std::move(*ctx);
  return b;
}

// A window of the test's own on `url`, 400 x 300, titled by its label.
inline desktop::WindowConfig window(const std::string& label,
                                    const std::string& url = "about:blank", bool visible = true) {
  desktop::WindowConfig c;
  c.label = label;
  c.url = desktop::PageUrl::external(url);
  c.title = label;
  c.inner_size = desktop::Size{400, 300};
  c.visible = visible;
  return c;
}

// Runs the loop until the driver is done; the driver's end asks for exit 0.
inline int run(desktop::GtkApp& app, const std::function<void(desktop::GtkApp&)>& driver,
               desktop::RunEventHandler handler = {}) {
  std::thread worker([&] {
    driver(app);
    app.exit(0);
  });
  int code = app.run(std::move(handler));
  worker.join();
  return code;
}

// A run-event handler that keeps the loop when the last window closes, so a
// driver can replace windows; an exit with a code still goes ahead.
inline void keep_without_windows(desktop::App&, desktop::RunEvent& event) {
  if (auto* r = std::get_if<desktop::ExitRequested>(&event); r && !r->code) r->hold_back();
}

// Polls an observable condition with a generous bound.
inline bool wait_for(const std::function<bool()>& done,
                     std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// Waits until the page in `label` has loaded `url_part` completely.
inline bool wait_loaded(desktop::GtkApp& app, const std::string& label,
                        const std::string& url_part) {
  return wait_for([&] {
    auto r = app.eval_json(label, "return [document.readyState, location.href];");
    if (!r || !r->is_array()) return false;
    const auto& a = *r->as_array();
    return a.size() == 2 && a[0] == json::Value("complete") && a[1].as_string() &&
           a[1].as_string()->find(url_part) != std::string::npos;
  });
}

inline std::string text(const Result<json::Value>& r) {
  if (!r) return "error: " + r.error();
  if (const json::String* s = r->as_string()) return s->str();
  return json::write(*r);
}

// A small HTTP server on 127.0.0.1 standing in for the backend: every path
// answers with the page registered for it (or a plain one).
class PageServer {
 public:
  PageServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0)
      throw std::runtime_error("cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~PageServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::string url(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }
  void page(const std::string& path, std::string html) {
    std::lock_guard lock(mutex_);
    pages_[path] = std::move(html);
  }

 private:
  void serve() {
    while (!stop_) {
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      std::string path = "/";
      if (auto sp = request.find(' '); sp != std::string::npos)
        path = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
      std::string body =
          "<!doctype html><meta charset=utf-8><title>backend</title><p>backend page</p>";
      {
        std::lock_guard lock(mutex_);
        auto q = path.find('?');
        if (auto it = pages_.find(path.substr(0, q)); it != pages_.end()) body = it->second;
      }
      std::string response =
          "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
          "Cache-Control: no-store\r\nConnection: close\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body;
      (void)!::write(client, response.data(), response.size());
      ::close(client);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<std::string, std::string> pages_;
  std::thread thread_;
};

}  // namespace harness
