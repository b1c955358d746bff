#pragma once

// An owning pointer to a GObject, so that every reference the desktop layer
// takes is dropped exactly once, on every path.

#include <glib-object.h>

#include <utility>

namespace desktop {

template <class T>
class GPtr {
 public:
  GPtr() = default;
  // Takes over a reference the caller already owns (what a *_new function
  // or a full-transfer getter gives).
  static GPtr adopt(T* object) {
    GPtr p;
    p.object_ = object;
    return p;
  }
  // Takes a reference of its own; a floating reference is sunk, so the
  // pointer owns the object whether or not anyone else does yet.
  static GPtr ref(T* object) {
    GPtr p;
    if (object != nullptr) p.object_ = static_cast<T*>(g_object_ref_sink(object));
    return p;
  }

  GPtr(const GPtr& other) : object_(other.object_) {
    if (object_ != nullptr) g_object_ref(object_);
  }
  GPtr(GPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GPtr& operator=(GPtr other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~GPtr() {
    if (object_ != nullptr) g_object_unref(object_);
  }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Gives the reference up to the caller.
  T* release() { return std::exchange(object_, nullptr); }
  void reset() { GPtr().swap(*this); }
  void swap(GPtr& other) noexcept { std::swap(object_, other.object_); }

 private:
  T* object_ = nullptr;
};

}  // namespace desktop
