// The client-state map and the cache.
#include "handlers/server.h"

namespace tolvane::handlers {

// A miss leaves `found` false and `value` empty. A caller has to read `found`, because a key
// stored with an empty string gives the same empty value but with `found` true.
Unary<pb::GetClientStateReply> KubernetesServer::get_client_state(
    Request<pb::GetClientStateRequest> request) {
  pb::GetClientStateReply reply;
  if (std::optional<std::string> value = client_state_->get(request.message.key())) {
    reply.set_value(std::move(*value));
    reply.set_found(true);
  }
  co_return reply;
}

Unary<pb::SetClientStateReply> KubernetesServer::set_client_state(
    Request<pb::SetClientStateRequest> request) {
  pb::SetClientStateReply reply;
  // Key and value are moved out of the request, so nothing may read them from it after this line.
  reply.set_ok(client_state_->set(std::move(*request.message.mutable_key()),
                                  std::move(*request.message.mutable_value())));
  co_return reply;
}

Unary<pb::CacheGetReply> KubernetesServer::cache_get(Request<pb::CacheGetRequest> request) {
  pb::CacheGetReply reply;
  // On a miss none of the three fields is set, so `refreshed_at` means something only when `found`
  // is true.
  if (std::optional<cache::Entry> entry = cache_->get(request.message.key())) {
    reply.set_value(std::move(entry->value));
    reply.set_found(true);
    reply.set_refreshed_at(entry->refreshed_at);
  }
  co_return reply;
}

Unary<pb::CacheSetReply> KubernetesServer::cache_set(Request<pb::CacheSetRequest> request) {
  const cache::SetResult result = cache_->set(request.message.key(), request.message.value());
  pb::CacheSetReply reply;
  // ok tells the client whether the entry is really stored, so it never trusts a value
  // that a later CacheGet cannot give back.
  reply.set_ok(result.written);
  // Sent even when nothing was written, so `ok` has to be checked before this time is used.
  reply.set_refreshed_at(result.refreshed_at);
  co_return reply;
}

Unary<pb::AckReply> KubernetesServer::cache_delete(Request<pb::CacheDeleteRequest> request) {
  pb::AckReply reply;
  reply.set_ok(cache_->remove(request.message.key()));
  co_return reply;
}

}  // namespace tolvane::handlers
