/*
 * Stores the first application handle it is given and returns it by value, with one mutex guarding
 * the write and the reads.
 */
#include "app/app_handle_cell.h"

#include <mutex>

namespace kestrine::app {

namespace {

std::mutex cell_mutex;
std::optional<shell::AppHandle> cell;

}  // namespace

void remember_app_handle(const shell::AppHandle& app) {
  std::lock_guard lock(cell_mutex);
  if (!cell) cell = app;
}

std::optional<shell::AppHandle> remembered_app_handle() {
  std::lock_guard lock(cell_mutex);
  return cell;
}

}  // namespace kestrine::app
