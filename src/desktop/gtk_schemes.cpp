// The app and ipc URI schemes, and the bridge script through which pages call commands.

#include "desktop/gtk_app_impl.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/assets.hpp"

namespace desktop {

namespace {

// The bridge every frame gets before its own scripts run: command calls
// become POSTs to the ipc scheme, so the shell learns which frame's origin
// is calling. The shell can run scripts in a window's top page only, so a
// frame that listens fetches its own events under a name it makes up; its
// handler numbers are its own, and mean nothing in any other frame.
constexpr const char* bridge_script = R"JS((function () {
  if (window.__QOR_IPC__) return;
  var fetch = window.fetch.bind(window);
  var handlers = new Map();
  var nextHandler = 1;
  var frame = Array.from(crypto.getRandomValues(new Uint8Array(16)), function (b) {
    return (b < 16 ? "0" : "") + b.toString(16);
  }).join("");
  var asked = 0, asking = 0;  // asking: the fetch now held for this frame
  var waitingForLoad = false;
  function invoke(command, args) {
    return fetch("ipc://localhost/" + encodeURIComponent(command), {
      method: "POST",
      body: JSON.stringify(args === undefined ? {} : args)
    }).then(function (response) {
      return response.text().then(function (text) {
        var value = text ? JSON.parse(text) : null;
        if (!response.ok) throw value;
        return value;
      });
    });
  }
  function register(handler, entry) {
    return invoke("event.listen", { event: entry.event, handler: handler, frame: frame })
        .then(function (id) {
          entry.id = id;
          poll();
        });
  }
  function listen(event, callback) {
    var handler = nextHandler++;
    var entry = { event: event, callback: callback, id: null };
    handlers.set(handler, entry);
    return register(handler, entry).then(function () {
      return function () {
        handlers.delete(handler);
        return invoke("event.unlisten", { event: event, eventId: entry.id });
      };
    }, function (error) {
      handlers.delete(handler);
      throw error;
    });
  }
  // A fetch held open while the document loads would keep it loading.
  function poll() {
    if (asking !== 0 || handlers.size === 0) return;
    if (document.readyState !== "complete") {
      if (!waitingForLoad) {
        waitingForLoad = true;
        window.addEventListener("load", function () {
          waitingForLoad = false;
          poll();
        }, { once: true });
      }
      return;
    }
    var mine = ++asked;
    asking = mine;
    fetch("ipc://events/" + frame, { method: "POST" }).then(function (response) {
      return response.ok ? response.json() : null;
    }).then(function (messages) {
      (messages || []).forEach(function (m) {
        var entry = handlers.get(m.handler);
        if (!entry) return;
        try {
          entry.callback(m.message);
        } catch (error) {
          console.error(error);
        }
      });
      if (asking !== mine) return;
      asking = 0;
      // null: the shell knows no listener of this frame any more.
      if (messages !== null) poll();
    }, function () {
      // The page was put away or is going; a page that comes back asks anew.
      if (asking === mine) asking = 0;
    });
  }
  // The shell forgets a page's listeners once another page replaces it; a
  // page restored from the page cache tells them again. Its fetch from
  // before was cut off when it was put away, however late it says so.
  window.addEventListener("pageshow", function (event) {
    if (!event.persisted) return;
    asking = 0;
    handlers.forEach(function (entry, handler) {
      register(handler, entry).catch(function () {});
    });
  });
  Object.defineProperty(window, "__QOR_IPC__", {
    value: Object.freeze({ invoke: invoke, listen: listen }),
    enumerable: false, configurable: false, writable: false
  });
})();)JS";

// An event fetch goes to the ipc scheme with host "events"; everything after this prefix is the
// frame name the bridge made up for itself.
constexpr std::string_view events_prefix = "ipc://events/";

// A response whose body is `body`; the caller sets what else it carries.
GPtr<WebKitURISchemeResponse> response_of(std::string_view body, int status) {
  // The body is copied, and the stream frees the copy with g_free, so the caller's string need not
  // outlive the response.
  auto stream = GPtr<GInputStream>::adopt(g_memory_input_stream_new_from_data(
      g_memdup2(body.data(), body.size()), static_cast<gssize>(body.size()), g_free));
  auto response = GPtr<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
  return response;
}

// The content type goes both on the response and into the header map that replaces its HTTP
// headers. With an allow_origin, the Access-Control header lets that frame read the body, and
// Vary: Origin marks the answer as depending on the caller.
void respond(WebKitURISchemeRequest* request, int status, std::string_view content_type,
             std::string body, const char* allow_origin) {
  auto response = response_of(body, status);
  std::string type(content_type);
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  // set_http_headers takes over the header map, so it is not freed here.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", type.c_str());
  if (allow_origin != nullptr) {
    soup_message_headers_replace(headers, "Access-Control-Allow-Origin", allow_origin);
    soup_message_headers_replace(headers, "Vary", "Origin");
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Answers a page's call or event fetch: the router's answer as JSON, visible
// to the calling frame's origin.
Reply reply_to(WebKitURISchemeRequest* request, std::string origin) {
  // The reply keeps its own reference to the request, so the router may answer after this handler
  // has returned. An empty origin (no Origin header was sent) sends no CORS headers.
  return [request = GPtr<WebKitURISchemeRequest>::ref(request),
          origin = std::move(origin)](Answer answer) {
    respond(request.get(), answer.status, "application/json", json::write(answer.body),
            origin.empty() ? nullptr : origin.c_str());
  };
}

// Only URIs that start with app_origin and a slash are looked up, by path, in the builder's asset
// store. Anything else, or a path the store lacks, finishes with a not-found GIO error instead of
// a response.
void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<GtkApp::Impl*>(data);
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::string prefix = std::string(app_origin) + "/";
  if (!uri.starts_with(prefix)) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A request without a path asks for the root, key "/".
  std::string key = path ? path : "/";
  auto content = impl->builder.context.assets.get(key);
  if (!content) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", key.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The type is chosen from the key, and the asset's bytes are moved into the body.
  respond(request, 200, content_type(key), std::move(*content), nullptr);
}

// The arguments' text; reading stops once it is longer than any call may
// carry, which the router refuses.
std::string read_body(WebKitURISchemeRequest* request) {
  // Reads in 64 KiB chunks until the end of the stream or a read error (n <= 0). Reading stops
  // once the text passes max_args_bytes, so the result is at most one chunk beyond the limit. For
  // example, a limit of 100000 stops after the second chunk, at 131072 bytes, leaving the refusal
  // to the router.
  std::string body;
  auto stream = GPtr<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(request));
  // A request without a body gives empty text.
  if (!stream) return body;
  char buffer[65536];
  for (;;) {
    gssize n = g_input_stream_read(stream.get(), buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0) break;
    body.append(buffer, static_cast<std::size_t>(n));
    if (body.size() > max_args_bytes) break;
  }
  return body;
}

// Answers a CORS preflight with 204 and no body, allowing POST and a Content-Type header. It
// echoes the caller's origin when one was sent, so a cross-origin frame may go on to make its
// call.
void allow_post(WebKitURISchemeRequest* request, const std::string& origin) {
  auto response = response_of({}, 204);
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!origin.empty())
    soup_message_headers_replace(h, "Access-Control-Allow-Origin", origin.c_str());
  soup_message_headers_replace(h, "Access-Control-Allow-Methods", "POST");
  soup_message_headers_replace(h, "Access-Control-Allow-Headers", "Content-Type");
  webkit_uri_scheme_response_set_http_headers(response.get(), h);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Turns a page's request into a call of the router, and its answer into the
// response.
void on_ipc_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<GtkApp::Impl*>(data);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  // The Origin header names the calling frame's origin; without it the origin stays empty and no
  // reply carries an allow-origin header.
  const char* origin_header = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  std::string origin = origin_header ? origin_header : "";
  std::string method_text = method ? method : "";

  // Preflights are answered before any Reply is made, since they never reach the router.
  if (method_text == "OPTIONS") return allow_post(request, origin);
  Reply reply = reply_to(request, origin);
  // Any other method gets 405 through the same reply, so the caller still receives a JSON body.
  if (method_text != "POST")
    return reply(Answer{405, json::Value("command calls are POST requests")});
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  std::optional<std::string> window;
  // A view the shell has no record of, or no view at all, leaves window as nullopt for the router.
  if (WindowRec* rec = view ? impl->find_by_view(view) : nullptr) window = rec->label;

  if (const char* uri = webkit_uri_scheme_request_get_uri(request);
      uri != nullptr && std::string_view(uri).starts_with(events_prefix)) {
    return impl->router->next_events(std::string(uri + events_prefix.size()), window, origin,
                                     std::move(reply));
  }
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  char* decoded = raw_path ? g_uri_unescape_string(raw_path, nullptr) : nullptr;
  std::string command = decoded ? decoded : "";
  g_free(decoded);
  if (command.starts_with("/")) command.erase(0, 1);
  // The body is read only here, once the method and the event fetch have been ruled out.
  impl->router->call(Request{std::move(command), read_body(request), std::move(window), origin},
                     std::move(reply));
}

}  // namespace

// Both schemes are registered with this Impl as the handlers' data, so it must outlive the
// requests the context delivers. Each is marked secure and CORS-enabled, so that fetches to them
// from a page's frames go through CORS, which respond and allow_post answer.
void GtkApp::Impl::set_up_schemes() {
  WebKitWebContext* context = web_context.get();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // The scheme names are copied into strings for their c_str.
  std::string app(app_scheme), ipc(ipc_scheme);
  webkit_web_context_register_uri_scheme(context, app.c_str(), on_app_scheme, this, nullptr);
  webkit_web_context_register_uri_scheme(context, ipc.c_str(), on_ipc_scheme, this, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, app.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, app.c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, ipc.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, ipc.c_str());

  // Views the shell creates without an opener are given this manager. The bridge is then injected
  // into every frame at document start, before the page's own scripts.
  content = GPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  WebKitUserScript* script =
      webkit_user_script_new(bridge_script, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content.get(), script);
  // The manager holds the script once it is added, so the reference from webkit_user_script_new is
  // dropped here.
  webkit_user_script_unref(script);
}

}  // namespace desktop
