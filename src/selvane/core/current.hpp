// The one object of a kind that is current in a thread: the bar source of a
// fan-out, the publication run's read, a calendar builder's span.  A reader
// deep inside a worker finds it without its being passed through the
// Python-facing calls in between, and without any attribute on the caller's
// objects.
#pragma once

namespace quorvel::selvane {

// A scope makes `value` current in this thread and, when it ends, brings back
// the object it stood in front of, so scopes nest.  set() makes an object
// current for the rest of the thread (a pool worker's initializer).
template <typename T>
class Current {
 public:
  explicit Current(T *value) : previous_(set(value)) {}
  ~Current() { set(previous_); }
  Current(const Current &) = delete;
  Current &operator=(const Current &) = delete;

  // The object current in this thread, or null.
  static T *get() { return slot(); }
  // Makes `value` current in this thread; returns the one it replaces.
  static T *set(T *value) {
    T *previous = slot();
    slot() = value;
    return previous;
  }

 private:
  static T *&slot() {
    static thread_local T *value = nullptr;
    return value;
  }

  T *previous_;
};

}  // namespace quorvel::selvane
