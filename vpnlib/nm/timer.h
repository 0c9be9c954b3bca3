#pragma once
// A one-shot timeout on a given GMainContext (never the global default
// one), cancelled when the Timer is destroyed before it fires.

#include <glib.h>

#include <chrono>
#include <functional>

namespace dudivizo::vpnnm {

class Timer {
 public:
  // `fire` runs once on `context`'s thread after `delay`; it may destroy
  // the Timer itself.
  Timer(GMainContext* context, std::chrono::milliseconds delay, std::function<void()> fire);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

 private:
  static gboolean Fire(gpointer self);

  GSource* source_ = nullptr;
  std::function<void()> fire_;
};

}  // namespace dudivizo::vpnnm
