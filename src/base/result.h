// Result<T>: a value, or the sentence the user sees when the operation failed.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace kestrine {

// What a caller may branch on. Most failures are only shown, so they are Plain.
enum class ErrorKind {
  Plain,
  NotFound,           // the entry does not exist (ENOENT, ENOTDIR on the way)
  AlreadyExists,      // an exclusive create or a move without replacing met an existing entry
  SharingViolation,   // a lock is held elsewhere; the caller may retry
  AccessDenied,       // EACCES or EPERM: a file another program holds open may clear it soon
  Interrupted,        // the fault-injection seam stopped the operation as if the process died
  NotFlushed,         // a move is in place, but flushing its folder failed: a power cut may undo it
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::Plain;

  Error() = default;
  Error(std::string text, ErrorKind k = ErrorKind::Plain) : message(std::move(text)), kind(k) {}
};

template <class T>
using Result = tl::expected<T, Error>;

using Status = Result<void>;

inline tl::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::Plain) {
  return tl::unexpected<Error>(Error(std::move(message), kind));
}

inline tl::unexpected<Error> fail(Error error) { return tl::unexpected<Error>(std::move(error)); }

// Runs `work` and answers its result. Anything it throws becomes the failure `prefix` followed by
// the exception's text, so a command whose work ends abnormally still answers with its own
// sentence ("Could not read …: ").
template <class F>
auto catch_work_failure(std::string_view prefix, F&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const std::exception& error) {
    return fail(std::string(prefix) + error.what());
  } catch (...) {
    return fail(std::string(prefix) + "the work ended unexpectedly");
  }
}

}  // namespace kestrine

// Propagates a failure out of the enclosing function returning Result<...>.
#define KS_TRY(expr)                                          \
  do {                                                        \
    auto&& ks_try_result_ = (expr);                           \
    if (!ks_try_result_) return ::kestrine::fail(std::move(ks_try_result_).error()); \
  } while (false)

// Binds the value of a Result to `var`, or propagates its failure.
#define KS_TRY_ASSIGN(var, expr)                              \
  auto var##_ks_result_ = (expr);                             \
  if (!var##_ks_result_) return ::kestrine::fail(std::move(var##_ks_result_).error()); \
  auto var = std::move(*var##_ks_result_)
