// qor-window: looks at and closes the top-level windows of an X display, as
// a person would, for the run script and the end-to-end tests (a virtual
// screen has no window manager to do it).
//
//   qor-window list           one line per mapped top-level window:
//                             "<id> <x> <y> <width> <height> <title>"
//   qor-window close <title>  asks every window with that title to close
//                             (WM_DELETE_WINDOW); fails when there is none
//   qor-window move <title> <x> <y> <width> <height>
//                             moves and resizes those windows
//   qor-window pixel <x> <y>  the colour on screen there, as "#rrggbb"
//   qor-window click <x> <y>  a click of the first mouse button there

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct TopLevel {
  Window id;
  int x, y;
  unsigned width, height;
  std::string title;
};

std::string title_of(Display* display, Window window) {
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, net_name, 0, 4096, False, utf8, &type, &format, &count,
                         &after, &data) == Success &&
      data != nullptr) {
    std::string title(reinterpret_cast<char*>(data), count);
    XFree(data);
    return title;
  }
  char* name = nullptr;
  if (XFetchName(display, window, &name) && name != nullptr) {
    std::string title(name);
    XFree(name);
    return title;
  }
  return {};
}

std::vector<TopLevel> top_level_windows(Display* display) {
  std::vector<TopLevel> out;
  Window root = DefaultRootWindow(display), parent, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return out;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, children[i], &attributes)) continue;
    if (attributes.map_state != IsViewable || attributes.override_redirect) continue;
    std::string title = title_of(display, children[i]);
    if (title.empty()) continue;
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(display, children[i], root, 0, 0, &x, &y, &child);
    out.push_back({children[i], x, y, static_cast<unsigned>(attributes.width),
                   static_cast<unsigned>(attributes.height), std::move(title)});
  }
  if (children != nullptr) XFree(children);
  return out;
}

}  // namespace

int usage() {
  std::fprintf(stderr,
               "usage: qor-window list | close <title> | move <title> <x> <y> <width> <height> "
               "| pixel <x> <y> | click <x> <y>\n");
  return 2;
}

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  const bool known = (command == "list" && argc == 2) || (command == "close" && argc == 3) ||
                     (command == "move" && argc == 7) || (command == "pixel" && argc == 4) ||
                     (command == "click" && argc == 4);
  if (!known) return usage();
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "qor-window: cannot open the display\n");
    return 1;
  }
  int status = 0;
  if (command == "list") {
    for (const TopLevel& w : top_level_windows(display)) {
      std::printf("0x%lx %d %d %u %u %s\n", w.id, w.x, w.y, w.width, w.height, w.title.c_str());
    }
  } else if (command == "click") {
    // A real input event: pages treat it as the user's gesture.
    XTestFakeMotionEvent(display, -1, std::atoi(argv[2]), std::atoi(argv[3]), CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
  } else if (command == "pixel") {
    Window root = DefaultRootWindow(display);
    XImage* image =
        XGetImage(display, root, std::atoi(argv[2]), std::atoi(argv[3]), 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) {
      std::fprintf(stderr, "qor-window: no pixel there\n");
      status = 1;
    } else {
      const unsigned long p = XGetPixel(image, 0, 0);
      std::printf("#%02lx%02lx%02lx\n", (p & image->red_mask) >> 16, (p & image->green_mask) >> 8,
                  p & image->blue_mask);
      XDestroyImage(image);
    }
  } else {
    Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
    int matched = 0;
    for (const TopLevel& w : top_level_windows(display)) {
      if (w.title != argv[2]) continue;
      ++matched;
      if (command == "move") {
        XMoveResizeWindow(display, w.id, std::atoi(argv[3]), std::atoi(argv[4]),
                          static_cast<unsigned>(std::atoi(argv[5])),
                          static_cast<unsigned>(std::atoi(argv[6])));
        continue;
      }
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = w.id;
      event.xclient.message_type = protocols;
      event.xclient.format = 32;
      event.xclient.data.l[0] = static_cast<long>(delete_window);
      event.xclient.data.l[1] = CurrentTime;
      XSendEvent(display, w.id, False, NoEventMask, &event);
    }
    XSync(display, False);
    if (matched == 0) {
      std::fprintf(stderr, "qor-window: no window titled \"%s\"\n", argv[2]);
      status = 1;
    }
  }
  XCloseDisplay(display);
  return status;
}
