// Strands for tasks on the runtime.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <utility>

#include "util/asio.h"

namespace tolvane::util {

// A strand for tasks on `executor`. Over an io_context (the runtime's) it is a strand of the
// io_context's own executor, which fits inside an any_io_executor; a strand over an
// any_io_executor does not, and then every copy of the executor costs a heap block.
inline asio::any_io_executor make_strand(const asio::any_io_executor& executor) {
  using Io = asio::io_context::executor_type;
  using TrackedIo = decltype(asio::prefer(std::declval<Io>(), asio::execution::outstanding_work.tracked));
  if (const Io* io = executor.target<Io>()) return asio::make_strand(*io);
  if (const TrackedIo* io = executor.target<TrackedIo>()) return asio::make_strand(*io);
  return asio::make_strand(executor);
}

}  // namespace tolvane::util
