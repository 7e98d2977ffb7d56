// What a streaming method hands back and the reply body pulls: items, error items
// and the end, one at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "util/asio.h"
#include "util/channel.h"
#include "util/result.h"

namespace tolvane::util {

// The stream has nothing more.
struct End {};

// The bound of what a reply stream queues for a client that does not read, in bytes of
// payload (item_bytes). A pump that finds it reached stops reading its source until the
// client has taken half of it.
inline constexpr std::size_t kReplyQueueBytes = 256 * 1024;

// What holding one queued item costs beside its payload (the queue's entry, the objects).
inline constexpr std::size_t kQueuedItemOverhead = 64;

// What a message counts for in a queue bounded by bytes.
template <class M>
std::size_t item_bytes(const M& message) {
  return message.ByteSizeLong() + kQueuedItemOverhead;
}

// One pull: an item, an error item (a status that ends the call), or the end.
template <class T>
using Next = std::variant<T, Status, End>;

// What producers put on a channel behind a stream: an item or an error item.
template <class T>
using StreamItem = std::variant<T, Status>;

// A stream of items with a single owner. The owner pulls from one task and may
// destroy the stream at any moment; destroying it stops the producer's work (a
// channel closes for its senders, a watch ends). A source that works only while
// pulled derives from this directly.
template <class T>
class ItemStream {
 public:
  virtual ~ItemStream() = default;

  // What is ready now, without waiting; nullopt when nothing is ready yet. Callers
  // group what this returns into one chunk, so it must not report an item that is
  // still on its way.
  virtual std::optional<Next<T>> try_next() = 0;

  // Waits for the next pull's answer. Cancellable (operation_aborted is thrown),
  // leaving the stream usable.
  virtual Task<Next<T>> next() = 0;
};

// The receiving end of a channel as a stream: the end comes when every sender is
// gone and the queue is drained.
template <class T>
class ChannelStream : public ItemStream<T> {
 public:
  explicit ChannelStream(Receiver<StreamItem<T>> receiver) : receiver_(std::move(receiver)) {}

  std::optional<Next<T>> try_next() override {
    auto r = receiver_.try_recv();
    if (std::holds_alternative<ChannelEmpty>(r)) return std::nullopt;
    if (std::holds_alternative<ChannelClosed>(r)) return Next<T>(End{});
    return to_next(std::get<0>(std::move(r)));
  }

  Task<Next<T>> next() override {
    std::optional<StreamItem<T>> item = co_await receiver_.recv();
    if (!item) co_return Next<T>(End{});
    co_return to_next(std::move(*item));
  }

 private:
  static Next<T> to_next(StreamItem<T> item) {
    if (item.index() == 0) return Next<T>(std::in_place_index<0>, std::get<0>(std::move(item)));
    return Next<T>(std::in_place_index<1>, std::get<1>(std::move(item)));
  }

  Receiver<StreamItem<T>> receiver_;
};

template <class T>
struct ItemChannel {
  Sender<StreamItem<T>> sender;
  std::unique_ptr<ItemStream<T>> stream;
};

// A channel whose receiving end is already a stream, for methods fed by pump tasks.
// `capacity` as for make_channel: bytes when the pumps send with item_bytes as the cost.
template <class T>
ItemChannel<T> make_item_channel(std::size_t capacity = kUnbounded) {
  auto [sender, receiver] = make_channel<StreamItem<T>>(capacity);
  return ItemChannel<T>{std::move(sender), std::make_unique<ChannelStream<T>>(std::move(receiver))};
}

}  // namespace tolvane::util
