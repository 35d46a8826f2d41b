// A seam for crash-consistency tests: every mutating file operation calls fault_point() first, and
// a test can make the Nth such operation fail, or make it and everything after it stop as if the
// process had died there, or watch the operations go by and change files at one of them as
// another writer would. Disarmed, fault_point() costs one atomic load.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kestrine {

// What a flush makes durable, for tests that rebuild what a power cut would leave: the file or
// folder `path` names relative to the folder open as `dir` (AT_FDCWD for a plain path; an empty
// path for `dir` itself, which may be an open file). None for other operations.
struct FaultTarget {
  int dir = -1;
  const char* path = nullptr;
  bool known() const { return path != nullptr; }
};

// Called before each mutating file operation (create, write, sync, move, remove, create folder,
// copy). `what` names the operation in the injected message. Succeeds unless a FaultPlan is armed
// and chooses this operation. Each flush ("sync file", "sync folder") names its target.
Status fault_point(std::string_view what, FaultTarget target = {});

// How an armed plan counts the operations of work that could run beside other work: in a fixed
// order (that work then runs in its turn instead, so the Nth operation is the same on every run),
// or in whatever order the threads reach them (for sweeps that check every stop recovers).
enum class FaultOrder { Fixed, Any };

// Whether a FaultPlan is armed with FaultOrder::Fixed.
bool fault_plan_keeps_order();

// Arms the seam for as long as the object lives; one plan at a time per process.
//
//   for (uint64_t n = 1;; ++n) {
//     auto plan = FaultPlan::crash_at(n);
//     auto result = operation();
//     if (!plan.reached()) break;  // the operation completed in fewer than n steps
//     ... check that the state on disk is the before or the after state ...
//   }
class FaultPlan {
 public:
  // The Nth mutating operation (counting from 1) fails with "Injected failure at {what}"; the
  // ones after it run normally.
  static FaultPlan fail_at(uint64_t n);
  // The Nth mutating operation and every later one fail with ErrorKind::Interrupted and do
  // nothing, cleanup included.
  static FaultPlan crash_at(uint64_t n);
  // The process ends with _exit(`exit_code`) at the Nth mutating operation, before it runs, as if
  // it had died there: nothing after it runs, no cleanup and no other thread's. For a forked child.
  static FaultPlan exit_at(uint64_t n, int exit_code, FaultOrder order = FaultOrder::Fixed);
  // No operation fails. `at_each`, when given, is called with each operation's `what` just before
  // the operation runs, outside the seam's lock.
  static FaultPlan observe(std::function<void(std::string_view what)> at_each = {});
  // The same, with each operation's target too.
  static FaultPlan observe_targets(std::function<void(std::string_view what, FaultTarget target)> at_each);

  ~FaultPlan();
  FaultPlan(const FaultPlan&) = delete;
  FaultPlan& operator=(const FaultPlan&) = delete;

  // Mutating operations seen since the plan was armed, the stopped ones included.
  uint64_t operations() const;
  // Whether the chosen operation was reached.
  bool reached() const { return operations() >= at_; }
  // The `what` of the operation the plan stopped first; empty until it is reached.
  std::string stopped_at() const;
  // The `what` of every operation seen since the plan was armed, in order.
  std::vector<std::string> steps() const;

 private:
  enum class Mode { Fail, Crash, Exit, Observe };
  FaultPlan(Mode mode, uint64_t at, std::function<void(std::string_view, FaultTarget)> at_each = {},
            int exit_code = 0, FaultOrder order = FaultOrder::Fixed);

  uint64_t at_;
};

}  // namespace kestrine
