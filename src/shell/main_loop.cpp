#include "shell/main_loop.h"

#include <glib.h>

#include <atomic>
#include <thread>

namespace kestrine::shell::detail {

namespace {

std::atomic<std::thread::id> main_thread{};

gboolean run_task(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void remember_main_thread() { main_thread = std::this_thread::get_id(); }

bool on_main_thread() { return std::this_thread::get_id() == main_thread.load(); }

void post_to_main(std::function<void()> task) {
  // An idle source always runs from the loop; g_main_context_invoke could run it on a worker that
  // happens to acquire the idle context.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)), delete_task);
}

}  // namespace kestrine::shell::detail
