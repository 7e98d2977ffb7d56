// The readers of what the API server streams: the lines of a watch and the messages of a
// channel stream. Pure functions of their input, so that every byte the server may send can
// be tried on them alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kube/client.h"

namespace tolvane::kube {

// What one line of a watch stream says.
struct WatchLine {
  enum class Kind {
    event,     // `event` is an apply or a remove, with its object
    bookmark,  // only the position moves on
    gone,      // the position is no longer kept: list again
    failure,   // `message` says what is wrong; the watch is dropped
  };
  Kind kind = Kind::failure;
  WatchEvent event;
  std::string resource_version;  // event, bookmark: the object's position; may be empty
  std::string message;
};

// Reads one (non-blank) line of a watch stream: a JSON object with a "type" of ADDED, MODIFIED,
// DELETED or BOOKMARK and an object, or an ERROR with a Status.
WatchLine read_watch_line(std::string_view text);

// A WebSocket message of the channel protocol: its first byte is the channel, the rest the
// payload; nothing for an empty message, which carries no channel.
std::optional<ChannelMessage> decode_channel_message(std::string_view message);

}  // namespace tolvane::kube
