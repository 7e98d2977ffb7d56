// Reply encoding at realistic sizes, beside libprotobuf's own serializer for scale.
#include <benchmark/benchmark.h>

#include <string>

#include "wire/messages.h"

namespace {

namespace pb = tolvane::messages::pb;

// Appends the arguments in order to one string. Each must be something std::string::append takes
// alone, such as a string or a literal, so numbers go through std::to_string first.
template <class... T>
std::string cat(const T&... parts) {
  std::string s;
  (s.append(parts), ...);
  return s;
}

pb::ListPodsReply pods(int n) {
  pb::ListPodsReply reply;
  for (int i = 0; i < n; ++i) {
    pb::PodRow* row = reply.add_pods();
    row->set_name(cat("web-7d4b9c8f6d-", std::to_string(100000 + i)));
    row->set_namespace_("production");
    row->set_status("Running");
    row->set_node(cat("ip-10-0-", std::to_string(i % 250), "-17.ec2.internal"));
    row->set_ip(cat("10.0.", std::to_string(i % 250), ".", std::to_string(i % 200)));
    row->set_restarts(static_cast<std::uint32_t>(i % 4));
    row->set_ready(2);
    row->set_total(2);
    row->set_age(cat(std::to_string(i % 90), "d"));
    row->add_containers("app");
    row->add_containers("istio-proxy");
  }
  return reply;
}

// Adds what the pod rows lack: a nested message and a keyed column table in each row.
pb::ListResourcesReply resources(int n) {
  pb::ListResourcesReply reply;
  for (int i = 0; i < n; ++i) {
    pb::ResourceRow* row = reply.add_items();
    row->mutable_ref()->set_kind("Deployment");
    row->mutable_ref()->set_api_version("apps/v1");
    row->mutable_ref()->set_name(cat("service-", std::to_string(i)));
    row->mutable_ref()->set_namespace_("default");
    row->set_status("Available");
    row->set_age("3d");
    row->set_created("2024-05-01T10:00:00+00:00");
    auto& columns = *row->mutable_columns();
    columns["ready"] = std::string("3/3");
    columns["up-to-date"] = std::string("3");
    columns["available"] = std::string("3");
  }
  return reply;
}

// The buffer lives outside the loop and clear() keeps its capacity, so after the first pass the
// time is encoding rather than growing the string.
template <class M>
void encode_ours(benchmark::State& state, const M& message) {
  std::string buf;
  for (auto _ : state) {
    buf.clear();
    tolvane::messages::encode_message(message, buf);
    benchmark::DoNotOptimize(buf.data());
  }
  // Every pass encodes the same message, so the size left by the last one, times the passes, is
  // the total.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(buf.size()));
}

template <class M>
void encode_libprotobuf(benchmark::State& state, const M& message) {
  std::string buf;
  for (auto _ : state) {
    // AppendToString adds to what is there; without the clear the buffer would grow with each pass
    // and inflate the byte count.
    buf.clear();
    message.AppendToString(&buf);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(buf.size()));
}

// The rows are built as an argument, before the state loop starts the timer, so building them is
// not measured.
void BM_ListPods10k_Ours(benchmark::State& state) { encode_ours(state, pods(10000)); }
void BM_ListPods10k_Libprotobuf(benchmark::State& state) { encode_libprotobuf(state, pods(10000)); }
void BM_ListResources10k_Ours(benchmark::State& state) { encode_ours(state, resources(10000)); }
void BM_ListResources10k_Libprotobuf(benchmark::State& state) { encode_libprotobuf(state, resources(10000)); }

void BM_LogChunk_Ours(benchmark::State& state) {
  pb::LogChunk chunk;
  chunk.mutable_line()->set_text("2024-05-01T10:00:00Z INFO request served in 12ms path=/healthz");
  encode_ours(state, chunk);
}

void BM_DecodeLogsRequest(benchmark::State& state) {
  pb::LogsRequest req;
  req.set_session_id("ses_0f8e4c1a-9d2b-4e55-8a61-3b7c2d9e0f11");
  req.set_context("kind-dev");
  req.set_namespace_("default");
  req.set_pod("web-7d4b9c8f6d-x2x9k");
  req.set_container("app");
  req.set_follow(true);
  req.set_tail_lines(500);
  // Serialized once, ahead of the loop, so only decoding is timed.
  std::string payload = req.SerializeAsString();
  for (auto _ : state) {
    auto r = tolvane::messages::decode_request<pb::LogsRequest>(payload);
    benchmark::DoNotOptimize(r.ok());
  }
}

BENCHMARK(BM_ListPods10k_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListPods10k_Libprotobuf)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListResources10k_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListResources10k_Libprotobuf)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LogChunk_Ours);
BENCHMARK(BM_DecodeLogsRequest);

}  // namespace
