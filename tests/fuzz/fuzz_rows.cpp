// The row builders over whatever JSON an API server or a connector sends: pods, nodes, events,
// resources of each summarised kind, metrics, and Helm release records. The first byte picks
// the JSON path, or the gzip stream of a release record, or its document inside a valid stream.
#include <zlib.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>

#include "fuzz_support.h"
#include "kube_ops/helm.h"
#include "kube_ops/metrics.h"
#include "kube_ops/nodes.h"
#include "kube_ops/pods.h"
#include "kube_ops/resources.h"
#include "util/base64.h"

namespace json = boost::json;
namespace ops = tolvane::kube_ops;

namespace {

const std::chrono::system_clock::time_point kNow{std::chrono::seconds(1'800'000'000)};

void rows_of(const json::value& value) {
  (void)ops::pods::pod_row(value, kNow);
  (void)ops::pods::pod_row_from_json(value, kNow);
  (void)ops::nodes::node_row(value, kNow);
  (void)ops::nodes::node_row_from_json(value, kNow);
  (void)ops::pods::event_row(value);
  (void)ops::metrics::node_metric_row(value);
  (void)ops::metrics::pod_metric_row(value);
  (void)ops::metrics::metric_row_from_json(value);
  (void)ops::resources::resource_row_from_json("Deployment", "apps/v1", value, kNow);
  for (const char* kind : {"Pod", "Node", "Service", "Deployment", "ReplicaSet", "StatefulSet", "ConfigMap"}) {
    const std::string_view group = std::string_view(kind).ends_with("Set") || kind == std::string_view("Deployment")
                                       ? "apps"
                                       : "";
    (void)ops::resources::to_row(ops::resources::summarize(ops::resources::describe_kind(group, "v1", kind), value, kNow));
  }
  if (const json::array* items = value.if_array()) {
    (void)ops::pods::pod_rows_from_json(*items, kNow);
    (void)ops::resources::namespace_names(*items);
  }
  (void)ops::helm::decode_release_secret(value);
}

std::string gzip(std::string_view data) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A Secret's data map whose "release" entry holds `stream` as the API and Helm encode it.
json::value release_secret(std::string_view stream) {
  using tolvane::util::base64_encode;
  json::object data;
  data["release"] = base64_encode(base64_encode(stream));
  return data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input = fuzz::text_of(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      boost::system::error_code ec;
      json::parse_options options;
      options.max_depth = 1000;
      const json::value value = json::parse(input, ec, json::storage_ptr(), options);
      if (!ec) rows_of(value);
      return 0;
    }
    case 1:
      (void)ops::helm::decode_release_secret(release_secret(input));
      return 0;
    default: {
      auto row = ops::helm::decode_release_secret(release_secret(gzip(input)));
      boost::system::error_code ec;
      (void)json::parse(input, ec);
      fuzz::expect(row.has_value() == !ec, "a record's row does not follow whether its document is JSON");
      return 0;
    }
  }
}
