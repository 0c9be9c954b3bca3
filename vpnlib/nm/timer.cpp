#include "timer.h"

#include <utility>

#include "safely.h"

namespace dudivizo::vpnnm {

Timer::Timer(GMainContext* context, std::chrono::milliseconds delay, std::function<void()> fire)
    : fire_(std::move(fire)) {
  source_ = g_timeout_source_new(static_cast<guint>(delay.count()));
  g_source_set_callback(source_, &Timer::Fire, this, nullptr);
  g_source_attach(source_, context);
  // The context keeps the source alive until it fires or is destroyed.
  g_source_unref(source_);
}

Timer::~Timer() {
  if (source_ != nullptr) g_source_destroy(source_);
}

gboolean Timer::Fire(gpointer self) {
  auto* timer = static_cast<Timer*>(self);
  timer->source_ = nullptr;
  // A copy, because the handler may destroy the Timer and with it fire_.
  Safely([timer] {
    std::function<void()> fire = timer->fire_;
    fire();
  });
  return G_SOURCE_REMOVE;
}

}  // namespace dudivizo::vpnnm
