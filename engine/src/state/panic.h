// Unexpected internal failures: the record appended to "engine.log" in the runtime
// directory, and the completion handler that keeps a failing detached task from going further.
#pragma once

#include <boost/assert/source_location.hpp>
#include <exception>
#include <string>
#include <string_view>

namespace tolvane::panic {

// "panicked at file:line:column", or "panicked at <unknown>" when `where` names no file, then
// ":\n" and the message when there is one.
std::string panic_description(std::string_view message, const boost::source_location& where);

// The description of a failure carried by an exception: its what() text, and the place it was
// thrown from when the exception recorded one (Boost's throw_exception does).
std::string describe_exception(const std::exception_ptr& failure);

// Appends "[panic] <description>\n" to "engine.log" in the runtime directory, creating the
// directory and the file when missing. Every failure of its own is ignored; safe on any
// thread, at any time.
void record_panic(std::string_view description) noexcept;

// The completion handler of every detached task: an exception that ended the task is
// recorded and goes no further, so the engine keeps serving.
struct PanicBarrier {
  void operator()(std::exception_ptr failure) const {
    if (failure) record_panic(describe_exception(failure));
  }
};

// Records a task's failure unless it is an I/O error (a peer that went away, a cancelled
// wait): those end only their task and are nobody's fault.
void record_unexpected(const std::exception_ptr& failure) noexcept;

}  // namespace tolvane::panic
