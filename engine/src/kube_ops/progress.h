#pragma once

// The items of a progress stream (node drains, helm runs): output lines, then one outcome.

#include <string>
#include <utility>

#include "wire/messages.h"

namespace tolvane::kube_ops {

namespace pb = ::tolvane::kubernetes::v1;

// One line of output; `is_stderr` marks a line the run wrote to its error stream.
inline pb::ProgressEvent progress_line(std::string text, bool is_stderr = false) {
  pb::ProgressEvent event;
  pb::ProgressLine* line = event.mutable_line();
  line->set_text(std::move(text));
  line->set_stderr(is_stderr);
  return event;
}

// The outcome that ends the stream.
inline pb::ProgressEvent progress_done(bool ok, std::string message) {
  pb::ProgressEvent event;
  pb::ProgressDone* done = event.mutable_done();
  done->set_ok(ok);
  done->set_message(std::move(message));
  return event;
}

}  // namespace tolvane::kube_ops
