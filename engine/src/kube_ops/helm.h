// Helm releases: the release rows read from Helm's own records (Secrets of the cluster), and
// the runs of the `helm` tool that install, upgrade and uninstall them, streamed line by line.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kube/client.h"
#include "util/asio.h"
#include "util/item_stream.h"
#include "util/result.h"
#include "wire/messages.h"

namespace tolvane::kube_ops::helm {

namespace json = boost::json;
namespace pb = ::tolvane::kubernetes::v1;

using ProgressStream = std::unique_ptr<util::ItemStream<pb::ProgressEvent>>;

// The cluster a run of `helm` acts on: a kubeconfig context, and the imported kubeconfig
// file that defines it (nothing when the user's own kubeconfig does, which `helm` reads
// from the same KUBECONFIG or default file as the engine).
struct HelmTarget {
  std::string context;
  std::optional<std::string> kubeconfig;
};

// ---- Release records ----

// The row of one release record: `data` is the Secret's "data" map as the API sends it (each
// entry base64). Its "release" entry holds standard base64 of a gzip stream of the release
// document (JSON). Nothing when the entry is missing or any of the three layers does not
// decode; any JSON document gives a row (one that is not an object, an empty row).
std::optional<pb::ReleaseRow> decode_release_secret(const json::value& data);

// Namespace ascending, then name ascending (bytewise), then revision descending.
bool helm_release_order(const pb::ReleaseRow& a, const pb::ReleaseRow& b);

// One row per release: the rows sorted stably by helm_release_order, then of each
// namespace and name only the first (the highest revision) kept.
std::vector<pb::ReleaseRow> latest_revisions(std::vector<pb::ReleaseRow> rows);

// The releases of one namespace, or of all when `ns` is empty or `all_namespaces` is set:
// the Secrets labelled owner=helm of type helm.sh/release.v1 that decode, latest revision
// of each release. Fails with "list helm secrets: {}".
Task<Result<std::vector<pb::ReleaseRow>>> list_releases(kube::Client client, std::string ns,
                                                        bool all_namespaces);

// ---- Runs of the tool ----

// True when a directory of PATH holds a regular file (links followed) named "helm"; an
// empty entry stands for the working directory. Whether it may be executed is not tested.
bool helm_on_path();

// A release or chart name that `helm` would read as an option (it begins with "-") is
// refused: fails with a text naming `what` and the value.
Outcome check_operand(std::string_view what, std::string_view value);

// "install" (or "upgrade", "--install"), release, chart; then "--namespace", ns,
// "--create-namespace" when ns is not empty; "--version", version when not empty;
// "--values", path when a values file is given.
std::vector<std::string> install_args(bool upgrade, std::string_view ns, std::string_view release,
                                      std::string_view chart, std::string_view version,
                                      std::optional<std::string_view> values_path);

// "uninstall", release; "--namespace", ns when not empty; "--keep-history" when asked.
std::vector<std::string> uninstall_args(std::string_view ns, std::string_view release, bool keep_history);

// "--kube-context", context, then "--kubeconfig", file when the target names one.
std::vector<std::string> target_args(const HelmTarget& target);

// A values file in the temporary directory ("tolvane-helm-{uuid}.yaml"), created anew with
// mode 0600; it may hold passwords, so it is removed when its owner lets go of it.
class ValuesFile {
 public:
  // Writes `text` exactly; fails with "write helm values: {}" (nothing is left behind).
  static Result<ValuesFile> create(std::string_view text);

  ValuesFile(ValuesFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ValuesFile& operator=(ValuesFile&& other) noexcept;
  ValuesFile(const ValuesFile&) = delete;
  ValuesFile& operator=(const ValuesFile&) = delete;
  ~ValuesFile();

  const std::string& path() const { return path_; }

 private:
  explicit ValuesFile(std::string path) : path_(std::move(path)) {}
  void remove();

  std::string path_;
};

// Starts `helm` (found on PATH) with `args` on `ex` and returns its progress: one `line`
// item per line of its output (stderr set for its error stream; invalid UTF-8 replaced by
// U+FFFD), then exactly one `done` item, last: {true, "helm completed"} for exit code 0,
// else {false, "helm binary not found on PATH" | "spawn helm: {}" | "helm wait: {}" |
// "helm exited with {}"}. The run goes on to its end when the stream is dropped: both
// pipes are drained, so the child never blocks on them. `values` is removed once the run
// has ended (at once when `helm` is missing).
ProgressStream run_helm(const asio::any_io_executor& ex, std::vector<std::string> args,
                        std::optional<ValuesFile> values = std::nullopt);

// HelmInstall and HelmUpgrade: writes the values file when the request's values are not
// blank, then runs install_args plus target_args. Fails with "write helm values: {}"
// before any run.
Result<ProgressStream> install_release(const asio::any_io_executor& ex, const pb::HelmInstallRequest& request,
                                       bool upgrade, const HelmTarget& target);

// HelmUninstall: runs uninstall_args plus target_args to the end, dropping the output.
// {false, "helm binary not found on PATH"} without a run when `helm` is missing; otherwise
// ok and error from the run's `done` item ({true, "helm completed"} on success).
Task<pb::AckReply> uninstall_release(pb::HelmUninstallRequest request, HelmTarget target);

}  // namespace tolvane::kube_ops::helm
