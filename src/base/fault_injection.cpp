/*
 * Keeps one process-wide plan that counts the operations passing through fault_point() and decides
 * which of them fail, end the process or are merely recorded. A FaultPlan object stores only its
 * chosen position: constructing one fills the shared state and arms it, destroying it disarms it,
 * and its queries read the shared state under the mutex. While nothing is armed, fault_point()
 * returns before it touches that mutex.
 */
#include "base/fault_injection.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <fmt/format.h>

namespace kestrine {

namespace {

struct PlanState {
  std::atomic<bool> armed{false};
  std::mutex mutex;
  bool crash = false;
  std::optional<int> exit_code;
  // Position counted from 1. Observing plans set UINT64_MAX, so their count never gets there in
  // practice.
  uint64_t at = 0;
  uint64_t count = 0;
  std::string stopped_at;
  std::vector<std::string> steps;
  std::function<void(std::string_view, FaultTarget)> at_each;
  FaultOrder order = FaultOrder::Fixed;
};

PlanState& plan_state() {
  static PlanState state;
  return state;
}

}  // namespace

Status fault_point(std::string_view what, FaultTarget target) {
  PlanState& state = plan_state();
  if (!state.armed.load(std::memory_order_acquire)) return {};
  std::function<void(std::string_view, FaultTarget)> at_each;
  {
    std::lock_guard lock(state.mutex);
    at_each = state.at_each;
  }
  // Outside the lock: the test's change may itself go through the seam.
  if (at_each) at_each(what, target);
  // Counting comes after the callback, so operations the callback itself sends through the seam
  // are counted and recorded ahead of this one.
  std::lock_guard lock(state.mutex);
  ++state.count;
  state.steps.emplace_back(what);
  // Equality, not >=, keeps the first stop: with crash_at(3) the fourth operation fails too but
  // leaves this name alone.
  if (state.count == state.at) state.stopped_at = what;
  if (state.exit_code && state.count >= state.at) ::_exit(*state.exit_code);
  if (state.crash && state.count >= state.at) {
    return fail(fmt::format("Interrupted at {}", what), ErrorKind::Interrupted);
  }
  if (!state.crash && state.count == state.at) return fail(fmt::format("Injected failure at {}", what));
  return {};
}

bool fault_plan_keeps_order() {
  PlanState& state = plan_state();
  if (!state.armed.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(state.mutex);
  return state.order == FaultOrder::Fixed;
}

FaultPlan::FaultPlan(Mode mode, uint64_t at, std::function<void(std::string_view, FaultTarget)> at_each,
                     int exit_code, FaultOrder order)
    : at_(at) {
  PlanState& state = plan_state();
  std::lock_guard lock(state.mutex);
  // A relaxed load is enough because `armed` is only changed with the mutex held.
  if (state.armed.load(std::memory_order_relaxed)) {
    // Two plans would count each other's operations; this is a fault in the test itself.
    std::abort();
  }
  state.crash = mode == Mode::Crash;
  state.exit_code = mode == Mode::Exit ? std::optional(exit_code) : std::nullopt;
  state.at = at;
  state.count = 0;
  state.stopped_at.clear();
  state.steps.clear();
  state.at_each = std::move(at_each);
  state.order = order;
  // Armed last: the release store pairs with the acquire load in fault_point(), so a thread that
  // sees true also sees the filled plan.
  state.armed.store(true, std::memory_order_release);
}

FaultPlan::~FaultPlan() {
  PlanState& state = plan_state();
  std::lock_guard lock(state.mutex);
  state.armed.store(false, std::memory_order_release);
  state.at_each = nullptr;
}

FaultPlan FaultPlan::fail_at(uint64_t n) { return FaultPlan(Mode::Fail, n); }

FaultPlan FaultPlan::crash_at(uint64_t n) { return FaultPlan(Mode::Crash, n); }

FaultPlan FaultPlan::exit_at(uint64_t n, int exit_code, FaultOrder order) {
  return FaultPlan(Mode::Exit, n, {}, exit_code, order);
}

FaultPlan FaultPlan::observe(std::function<void(std::string_view)> at_each) {
  std::function<void(std::string_view, FaultTarget)> each;
  // An empty callback must stay empty; wrapped, it would look callable and throw
  // std::bad_function_call at the first operation.
  if (at_each) each = [at_each = std::move(at_each)](std::string_view what, FaultTarget) { at_each(what); };
  return FaultPlan(Mode::Observe, UINT64_MAX, std::move(each));
}

FaultPlan FaultPlan::observe_targets(std::function<void(std::string_view what, FaultTarget target)> at_each) {
  return FaultPlan(Mode::Observe, UINT64_MAX, std::move(at_each));
}

uint64_t FaultPlan::operations() const {
  PlanState& state = plan_state();
  std::lock_guard lock(state.mutex);
  return state.count;
}

std::vector<std::string> FaultPlan::steps() const {
  PlanState& state = plan_state();
  std::lock_guard lock(state.mutex);
  return state.steps;
}

std::string FaultPlan::stopped_at() const {
  PlanState& state = plan_state();
  std::lock_guard lock(state.mutex);
  return state.stopped_at;
}

}  // namespace kestrine
