/*
 * Passes message texts to one process-wide, mutex-guarded sink or to standard error.
 */
#include "platform/com/message_box.h"

#include <cstdio>
#include <mutex>

namespace {

std::mutex g_mutex;
MessageBoxSink g_sink;

}  // namespace

int MessageBox(HWND, const char* text, const char* title, UINT) {
  const std::string t = text ? text : "";
  const std::string caption = title ? title : "";
  // The sink is copied under the lock but called after its release, so a sink may itself call
  // MessageBox or set_message_box_sink without deadlock.
  MessageBoxSink sink;
  {
    std::lock_guard lk(g_mutex);
    sink = g_sink;
  }
  if (sink)
    sink(t, caption);
  else
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), t.c_str());
  return IDOK;
}

MessageBoxSink set_message_box_sink(MessageBoxSink sink) {
  std::lock_guard lk(g_mutex);
  MessageBoxSink old = std::move(g_sink);
  g_sink = std::move(sink);
  return old;
}
