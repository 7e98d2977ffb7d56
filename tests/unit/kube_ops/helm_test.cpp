// Helm: release rows from release records, the argument lists, the values file, and runs of
// a stand-in `helm` (a shell script first on PATH) with their streamed output.
#include "kube_ops/helm.h"

#include <sys/stat.h>
#include <zlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "kube_double.h"
#include "support.h"
#include "util/base64.h"

namespace tolvane::kube_ops::helm {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

using Args = std::vector<std::string>;

// ---- Release records ----

std::string gzip(std::string_view data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own
  // format.
  EXPECT_EQ(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives the worst-case size, so one deflate call with Z_FINISH can complete and the
  // Z_STREAM_END check below can hold.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  // zlib declares its input pointer without const, but deflate only reads from it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // The buffer was sized for the worst case. Without this cut the zero bytes left at its end would
  // count as data after the gzip stream, which the decoder refuses.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A Secret's data map holding `payload` as Helm stores a release: base64 of the gzip, and
// the Secret's own base64 around that.
json::value secret_data(std::string_view compressed) {
  // The inner call is Helm's own encoding and the outer one is that of the Secret. Taking the
  // compressed bytes as the argument lets tests pass damaged gzip through otherwise correct
  // layers.
  return json::object{{"release", util::base64_encode(util::base64_encode(compressed))}};
}

json::value record(std::string_view document) { return secret_data(gzip(document)); }

TEST(DecodeReleaseSecret, FillsEveryColumn) {
  // The config member has no column and must not disturb the others. The chart column joins the
  // chart's name and version with a dash, giving web-1.5.0.
  std::optional<pb::ReleaseRow> row = decode_release_secret(record(R"({
    "name": "web", "namespace": "demo", "version": 7,
    "info": {"status": "deployed", "last_deployed": "2024-05-30T12:00:00.5+02:00"},
    "chart": {"metadata": {"name": "web", "version": "1.5.0", "appVersion": "1.27.3"}},
    "config": {"replicaCount": 3}})"));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->name(), "web");
  EXPECT_EQ(row->namespace_(), "demo");
  EXPECT_EQ(row->revision(), 7u);
  EXPECT_EQ(row->status(), "deployed");
  EXPECT_EQ(row->updated(), "2024-05-30T12:00:00.5+02:00");  // copied as it is
  EXPECT_EQ(row->chart(), "web-1.5.0");
  EXPECT_EQ(row->app_version(), "1.27.3");
}

TEST(DecodeReleaseSecret, ColumnsOfOddDocuments) {
  struct Case {
    std::string document;
    std::string chart;
    std::uint32_t revision;
    std::string name;
  };
  // A member that is missing or of the wrong type leaves its column empty, and the record still
  // gives a row. Without a usable version string the chart column is the bare name, with no
  // trailing dash. Revisions are cut to 32 bits: 4294967298 is 2^32 + 2 and gives 2, and the
  // largest 64-bit value gives 0xffffffff. Negative numbers, fractions and strings give 0.
  const Case cases[] = {
      {R"({"chart": {"metadata": {"name": "web"}}})", "web", 0, ""},
      {R"({"chart": {"metadata": {"name": "web", "version": ""}}})", "web", 0, ""},
      {R"({"chart": {"metadata": {"name": "web", "version": 1}}})", "web", 0, ""},
      {R"({"chart": {"metadata": {"name": "web", "version": "1.0.0"}}})", "web-1.0.0", 0, ""},
      {R"({"chart": {}, "version": 3})", "", 3, ""},
      {R"({"chart": null, "version": -1})", "", 0, ""},
      {R"({"version": "3"})", "", 0, ""},
      {R"({"version": 1.5})", "", 0, ""},
      {R"({"version": 4294967298})", "", 2, ""},  // the low 32 bits
      {R"({"version": 18446744073709551615})", "", 0xffffffffu, ""},
      {R"({"name": 5, "info": "deployed"})", "", 0, ""},
      {R"([{"name": "web"}])", "", 0, ""},  // valid JSON that is not an object: an empty row
      {R"("web")", "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    std::optional<pb::ReleaseRow> row = decode_release_secret(record(c.document));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->chart(), c.chart);
    EXPECT_EQ(row->revision(), c.revision);
    EXPECT_EQ(row->name(), c.name);
    // Holds for the case where info is the string deployed as well: status is read only from
    // inside an info object.
    EXPECT_EQ(row->status(), "");
    EXPECT_EQ(row->app_version(), "");
  }
}

TEST(DecodeReleaseSecret, RecordsThatDoNotDecodeGiveNothing) {
  const std::string good = gzip(R"({"name": "web"})");
  std::string cut = good;
  // A gzip stream ends in eight bytes of checksum and length. Taking six away leaves the
  // compressed data whole and only the trailer short, so the decoder has to insist on the complete
  // trailer.
  cut.resize(cut.size() - 6);
  std::string trailing = good + "garbage";
  struct Case {
    std::string what;
    json::value data;
  };
  // The cases follow the layers from the outside in: the data map, the Secret's base64, the inner
  // base64, gzip and at last JSON. A failure at any of them gives no row, unlike the valid but odd
  // documents above, which give an empty one.
  const Case cases[] = {
      {"no release entry", json::object{{"other", util::base64_encode("x")}}},
      {"no data map", nullptr},
      {"release not a string", json::object{{"release", 5}}},
      {"Secret base64 broken", json::object{{"release", "not base64!"}}},
      {"inner text not base64",
       json::object{{"release", util::base64_encode("H4sI not base64")}}},
      {"inner base64 without padding",
       json::object{{"release", util::base64_encode(util::base64_encode(good).substr(0, 10) + "\n")}}},
      {"not gzip", secret_data(R"({"name": "web"})")},
      {"gzip cut short", secret_data(cut)},
      {"bytes after the gzip stream", secret_data(trailing)},
      {"empty", secret_data("")},
      {"gzip of something that is not JSON", record("{\"name\": ")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decode_release_secret(c.data), std::nullopt);
  }
}

TEST(DecodeReleaseSecret, ARecordThatInflatesWithoutEndIsNotRead) {
  // A valid document, padded out past what any release holds: a few kilobytes of gzip.
  const std::string padded = R"({"name": "web"})" + std::string(65 * 1024 * 1024, ' ');
  EXPECT_EQ(decode_release_secret(record(padded)), std::nullopt);
  // The same text cut to 1 MiB still reads, which shows that trailing blanks alone are accepted
  // and that the limit lies somewhere between the two sizes.
  EXPECT_TRUE(decode_release_secret(record(padded.substr(0, 1024 * 1024))).has_value());
}

TEST(DecodeReleaseSecret, ReadsGzipMembersInTurn) {
  // The gzip format lets several members stand one after another. Neither half is JSON by itself,
  // so the row can only come from both outputs joined.
  std::optional<pb::ReleaseRow> row = decode_release_secret(secret_data(gzip(R"({"name":)") + gzip(R"("web"})")));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->name(), "web");
}

// The status doubles as a tag in the sorting test, where it tells two rows with the same name and
// revision apart.
pb::ReleaseRow row_of(std::string ns, std::string name, std::uint32_t revision, std::string status = {}) {
  pb::ReleaseRow row;
  row.set_namespace_(std::move(ns));
  row.set_name(std::move(name));
  row.set_revision(revision);
  row.set_status(std::move(status));
  return row;
}

// Writes a row as namespace/name@revision with the status right behind it, as in
// demo/web@2deployed, so that whole lists compare as plain strings.
std::vector<std::string> keys(const std::vector<pb::ReleaseRow>& rows) {
  std::vector<std::string> out;
  for (const pb::ReleaseRow& r : rows)
    out.push_back(r.namespace_() + "/" + r.name() + "@" + std::to_string(r.revision()) + r.status());
  return out;
}

TEST(LatestRevisions, OneRowPerReleaseSortedByNamespaceThenName) {
  // The revisions of b/web come in as 1, 3, 2, so neither the first nor the last row seen is the
  // right one. For a/api, 10 has to beat 9 as a number, since as text it would lose. Of the two
  // dup rows at revision 4 the first listed is kept.
  std::vector<pb::ReleaseRow> rows = {
      row_of("b", "web", 1),          row_of("b", "web", 3),   row_of("a", "zeta", 1), row_of("b", "web", 2),
      row_of("a", "Zeta", 1),         row_of("a", "api", 10),  row_of("a", "api", 9),  row_of("", "bare", 1),
      row_of("a", "dup", 4, "first"), row_of("a", "dup", 4, "second"),
  };
  // Byte order: "Zeta" before "api"; equal revisions keep their listing order.
  EXPECT_THAT(keys(latest_revisions(rows)),
              ElementsAre("/bare@1", "a/Zeta@1", "a/api@10", "a/dup@4first", "a/zeta@1", "b/web@3"));
}

// ---- Listing against the Kubernetes API double ----

TEST(ListReleases, LatestRevisionOfEachReleaseInScope) {
  // The sample cluster holds web (revisions 1 and 2) in demo and monitoring in kube-system.
  test::KubeDouble api;
  const kube::Client client = api.client();
  struct Case {
    std::string ns;
    bool all;
    std::vector<std::string> want;
  };
  const std::vector<std::string> everything = {"demo/web@2deployed", "kube-system/monitoring@1deployed"};
  // An empty namespace and the all flag both mean the whole cluster, and the flag wins over a
  // namespace given with it. A namespace without releases gives an empty list, not a failure.
  const Case cases[] = {
      {"", false, everything},
      {"demo", false, {"demo/web@2deployed"}},
      {"demo", true, everything},
      {"default", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ns + (c.all ? " (all)" : ""));
    Result<std::vector<pb::ReleaseRow>> rows = test::run(list_releases(client, c.ns, c.all));
    ASSERT_TRUE(rows.ok()) << rows.error().message;
    EXPECT_THAT(keys(*rows), ElementsAreArray(c.want));
  }
  Result<std::vector<pb::ReleaseRow>> rows = test::run(list_releases(client, "demo", false));
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  // Both columns come from the kept row, so a listing that picked the right revision but decoded
  // the wrong chart data would show up here.
  EXPECT_EQ((*rows)[0].chart(), "web-1.5.0");
  EXPECT_EQ((*rows)[0].app_version(), "1.27.3");
}

TEST(ListReleases, FailureNamesTheListing) {
  // The fault is set on the cluster-wide path, which is the one asked for when the namespace is
  // empty.
  test::KubeDouble api({"--fault", R"({"path": "/api/v1/secrets", "status": 503, "message": "secrets are away"})"});
  Result<std::vector<pb::ReleaseRow>> rows = test::run(list_releases(api.client(), "", false));
  ASSERT_FALSE(rows.ok());
  // The prefix says which step failed, and the API's own message must still follow it.
  EXPECT_THAT(rows.error().message, StartsWith("list helm secrets: "));
  EXPECT_THAT(rows.error().message, HasSubstr("secrets are away"));
}

// ---- Argument lists ----

TEST(InstallArgs, OptionsOnlyWhenGiven) {
  struct Case {
    bool upgrade;
    std::string ns, release, chart, version;
    std::optional<std::string> values;
    Args want;
  };
  // --create-namespace appears only together with --namespace, and an upgrade is always written as
  // upgrade --install so that it also works for a first install. Empty release and chart names
  // still take up their places, which keeps later arguments from moving into them.
  const Case cases[] = {
      {false, "", "web", "repo/web", "", std::nullopt, {"install", "web", "repo/web"}},
      {true,
       "team",
       "web",
       "repo/web",
       "1.2.3",
       "/tmp/v.yaml",
       {"upgrade", "--install", "web", "repo/web", "--namespace", "team", "--create-namespace", "--version", "1.2.3",
        "--values", "/tmp/v.yaml"}},
      {false, "", "", "", "", std::nullopt, {"install", "", ""}},
      {true, "", "web", "./chart", "2.0.0", std::nullopt, {"upgrade", "--install", "web", "./chart", "--version", "2.0.0"}},
      {false, "ops", "web", "oci://r/web", "", "/v", {"install", "web", "oci://r/web", "--namespace", "ops",
                                                       "--create-namespace", "--values", "/v"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.want));
    // The view points into the case's own string, which outlives the call. Assigning only when
    // there is a value keeps no file distinct from an empty path.
    std::optional<std::string_view> values;
    if (c.values) values = *c.values;
    EXPECT_EQ(install_args(c.upgrade, c.ns, c.release, c.chart, c.version, values), c.want);
  }
}

TEST(UninstallArgs, OptionsOnlyWhenGiven) {
  EXPECT_EQ(uninstall_args("", "web", false), (Args{"uninstall", "web"}));
  EXPECT_EQ(uninstall_args("demo", "web", false), (Args{"uninstall", "web", "--namespace", "demo"}));
  EXPECT_EQ(uninstall_args("demo", "web", true),
            (Args{"uninstall", "web", "--namespace", "demo", "--keep-history"}));
  EXPECT_EQ(uninstall_args("", "web", true), (Args{"uninstall", "web", "--keep-history"}));
}

TEST(TargetArgs, ContextAndImportedKubeconfig) {
  // --kubeconfig is added only for a target that brings its own file; the context is passed in
  // both cases.
  EXPECT_EQ(target_args({"kind-a", std::nullopt}), (Args{"--kube-context", "kind-a"}));
  EXPECT_EQ(target_args({"imported", "/home/u/k.yaml"}),
            (Args{"--kube-context", "imported", "--kubeconfig", "/home/u/k.yaml"}));
}

TEST(CheckOperand, NamesThatWouldBeReadAsOptionsAreRefused) {
  // Helm would take a leading dash as the start of an option, so such a name could change what the
  // command does. A single dash is refused too.
  for (const char* refused : {"-n", "--dry-run", "--kubeconfig=/etc/x", "-"}) {
    Outcome checked = check_operand("release name", refused);
    ASSERT_FALSE(checked.ok()) << refused;
    EXPECT_EQ(checked.error().message, std::string("release name must not begin with \"-\": ") + refused);
  }
  // Only the first character decides. Dashes later in the name pass, a path prefix such as ./
  // makes a dashed chart name acceptable, and an empty name is not refused here.
  for (const char* fine : {"web-", "repo/-web", "", "web", "./-chart"}) EXPECT_TRUE(check_operand("chart", fine).ok()) << fine;
}

// ---- Finding the tool ----

TEST(HelmOnPath, OnlyARegularFileNamedHelmCounts) {
  test::TempDir dir;
  const fs::path file_dir = dir.path / "file", link_dir = dir.path / "link", dangling = dir.path / "dangling",
                 sub_dir = dir.path / "sub", empty_dir = dir.path / "empty";
  for (const fs::path& d : {file_dir, link_dir, dangling, sub_dir, empty_dir}) fs::create_directory(d);
  // The file has no execute permission and must still count: the search asks only whether it is
  // there, and a file that cannot be run shows up later as a spawn failure.
  test::write_file(file_dir / "helm", "not even executable");
  fs::create_symlink(file_dir / "helm", link_dir / "helm");
  // The link exists but its target does not, so a check that does not follow links would wrongly
  // count it.
  fs::create_symlink(dir.path / "nowhere", dangling / "helm");
  fs::create_directory(sub_dir / "helm");

  struct Case {
    std::optional<std::string> path;
    bool found;
  };
  // Directories are tried in turn, so an entry with no helm, or with a directory of that name,
  // does not end the search. The third from last case has to reach its final entry to succeed.
  const Case cases[] = {
      {file_dir.string(), true},
      {link_dir.string(), true},
      {dangling.string(), false},
      {sub_dir.string(), false},
      {empty_dir.string() + ":" + sub_dir.string() + ":" + file_dir.string(), true},
      {empty_dir.string() + "::" + sub_dir.string(), false},  // the working directory holds no helm
      {std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.value_or("(unset)"));
    test::Env env;
    if (c.path) {
      env.set("PATH", *c.path);
    } else {
      env.unset("PATH");
    }
    EXPECT_EQ(helm_on_path(), c.found);
  }
}

// ---- The values file ----

TEST(ValuesFile, NewPrivateFileRemovedWithItsOwner) {
  test::TempDir tmp;
  test::Env env;
  env.set("TMPDIR", tmp.path.string());
  // With a mask of 0 nothing is taken off the requested mode. A file created with 0666 would show
  // exactly that below, so 0600 can only come from the creating code itself.
  const mode_t old_mask = ::umask(0);  // the mode must not depend on the umask
  Result<ValuesFile> file = ValuesFile::create("password: hunter2\n  \n");
  ::umask(old_mask);
  ASSERT_TRUE(file.ok()) << file.error().message;
  const std::string path = file->path();
  // The name ends in a random UUID of version 4: the fixed 4 and the [89ab] mark its version and
  // variant. Concurrent runs therefore do not meet on one name.
  EXPECT_THAT(path, MatchesRegex(tmp.path.string() +
                                 "/tolvane-helm-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.yaml"));
  // The text is written byte for byte, including the line that holds only blanks.
  EXPECT_EQ(test::read_file(path), "password: hunter2\n  \n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  {
    // Ownership moves along with the object. The file must outlive the move itself and go when the
    // new owner leaves the block, although the moved-from object is still around.
    ValuesFile moved = std::move(file).value();
    EXPECT_TRUE(fs::exists(path));
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(ValuesFile, FailureNamesTheWrite) {
  test::TempDir tmp;
  test::Env env;
  // A temporary directory that does not exist makes the creation fail. The error is returned in
  // the Result instead of being thrown.
  env.set("TMPDIR", (tmp.path / "missing").string());
  Result<ValuesFile> file = ValuesFile::create("a: 1\n");
  ASSERT_FALSE(file.ok());
  EXPECT_THAT(file.error().message, StartsWith("write helm values: "));
}

// ---- Runs of a stand-in helm ----

// A directory holding an executable "helm" shell script, put first on PATH for the test;
// TMPDIR points at a directory of its own.
struct FakeHelm {
  // Inside the script $0 is its own path, so tests can have it leave marker files beside itself,
  // such as helm.finished. Fewer permissions than the default give a tool that is found but cannot
  // be started.
  explicit FakeHelm(const std::string& body, fs::perms perms = fs::perms::owner_all) {
    fs::create_directory(bin.path / "bin");
    test::write_file(bin.path / "bin" / "helm", "#!/bin/sh\n" + body + "\n");
    fs::permissions(bin.path / "bin" / "helm", perms);
    fs::create_directory(bin.path / "tmp");
    env.set("PATH", (bin.path / "bin").string() + ":/usr/bin:/bin");
    env.set("TMPDIR", (bin.path / "tmp").string());
  }
  fs::path file(const std::string& name) const { return bin.path / name; }
  // The run's values files go to this directory, so it is empty exactly when none has been left
  // behind.
  bool tmp_empty() const { return fs::is_empty(bin.path / "tmp"); }

  // Declared before env, so it is destroyed after it: the directory still exists while env is
  // being taken down.
  test::TempDir bin;
  test::Env env;
};

// What one run sent, both sorted by kind and as the raw sequence. The count of done events and the
// flag for the last one together let a test show that the outcome came exactly once and after all
// the lines.
struct Progress {
  std::vector<std::string> out, err;
  std::vector<pb::ProgressEvent> events;
  int dones = 0;
  bool done_last = false;
  pb::ProgressDone done;
};

Task<Progress> collect(ProgressStream stream) {
  Progress run;
  for (;;) {
    util::Next<pb::ProgressEvent> next = co_await stream->next();
    // Index 0 holds an event and index 2 is the normal end of the stream. The remaining
    // alternative is a failure, which a run is not expected to send, so it fails the test and
    // stops the loop as well.
    if (next.index() != 0) {
      EXPECT_EQ(next.index(), 2u) << "a status item";
      break;
    }
    pb::ProgressEvent& event = std::get<0>(next);
    // Overwritten with each event, so after the loop it tells whether the final one was the
    // outcome.
    run.done_last = event.has_done();
    if (event.has_done()) {
      ++run.dones;
      run.done = event.done();
    } else {
      (event.line().stderr() ? run.err : run.out).push_back(event.line().text());
    }
    // The event is moved only after its fields have been read, because the reference above points
    // at this same object.
    run.events.push_back(std::move(event));
  }
  co_return run;
}

// The run needs an executor, and taking it from the running coroutine puts the work on the pool
// that run_pooled waits for.
Task<Progress> run_to_end(Args args) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  Task<Progress> all = collect(run_helm(ex, std::move(args)));
  co_return co_await std::move(all);
}

Progress run_args(Args args = {}) { return test::run_pooled(run_to_end(std::move(args)), std::chrono::seconds(60)); }

TEST(RunHelm, LinesOfBothStreamsThenTheOutcomeLast) {
  struct Case {
    std::string script;
    std::vector<std::string> out, err;
    bool ok;
    std::string message;
  };
  // One \r before the newline belongs to the line ending and is dropped, so b\r\r\n leaves b\r.
  // Empty lines are kept, and a last line without a newline still arrives. Bytes that are not
  // UTF-8 become replacement characters: two for \377\376, one for a \303 cut off by the newline,
  // and three for \340\200\200, since \200 may not follow \340. A tool killed by a signal is
  // reported by that signal and not by an exit status.
  const Case cases[] = {
      {"printf 'one\\ntwo\\n'", {"one", "two"}, {}, true, "helm completed"},
      {"printf 'a\\r\\nb\\r\\r\\n\\nlast'; printf 'e1\\ne2' >&2", {"a", "b\r", "", "last"}, {"e1", "e2"}, true,
       "helm completed"},
      {"echo failing >&2; exit 1", {}, {"failing"}, false, "helm exited with exit status: 1"},
      {"echo bye; kill -9 $$", {"bye"}, {}, false, "helm exited with signal: 9 (SIGKILL)"},
      {"printf 'ok \\377\\376 x\\nc\\303\\n\\340\\200\\200\\n'; printf 'next\\n'",
       {"ok \xef\xbf\xbd\xef\xbf\xbd x", "c\xef\xbf\xbd", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", "next"}, {},
       true, "helm completed"},
      {"", {}, {}, true, "helm completed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    FakeHelm helm(c.script);
    Progress run = run_args();
    // The streams are compared separately, because the order between a line on one and a line on
    // the other is not fixed.
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.dones, 1);
    EXPECT_TRUE(run.done_last);
    EXPECT_EQ(run.done.ok(), c.ok);
    EXPECT_EQ(run.done.message(), c.message);
  }
}

TEST(RunHelm, ArgumentsReachTheToolUnchanged) {
  // Each argument is printed with a bar behind it, so the empty one shows as two bars in a row.
  // Had a shell seen the arguments, $(id) and the semicolon would have been acted on and a b split
  // in two.
  FakeHelm helm("for a in \"$@\"; do printf '%s|' \"$a\"; done; echo");
  Progress run = run_args({"install", "web; rm -rf /", "$(id)", "a b", "", "--namespace", "team"});
  EXPECT_THAT(run.out, ElementsAre("install|web; rm -rf /|$(id)|a b||--namespace|team|"));
}

TEST(RunHelm, AFloodOnBothStreamsArrivesComplete) {
  // Each stream carries about 229,000 bytes, more than a Linux pipe holds by default, and both are
  // written at once. Reading one to its end before turning to the other would leave the script
  // stuck in a write.
  FakeHelm helm("seq 1 40000 & seq 1 40000 >&2; wait");
  Progress run = run_args();
  ASSERT_EQ(run.out.size(), 40000u);
  ASSERT_EQ(run.err.size(), 40000u);
  // Comparing line by line catches lines that were torn or joined where two reads met, which the
  // counts alone could miss.
  for (std::size_t i = 0; i < 40000; ++i) {
    ASSERT_EQ(run.out[i], std::to_string(i + 1));
    ASSERT_EQ(run.err[i], std::to_string(i + 1));
  }
  EXPECT_TRUE(run.done_last);
  EXPECT_TRUE(run.done.ok());
}

TEST(RunHelm, MissingOrUnstartableTool) {
  {
    test::TempDir empty;
    test::Env env;
    env.set("PATH", empty.path.string());
    Progress run = run_args();
    // The outcome is the only event: a run that cannot start has no lines, but its stream still
    // ends with a done like any other.
    ASSERT_EQ(run.events.size(), 1u);
    EXPECT_FALSE(run.done.ok());
    EXPECT_EQ(run.done.message(), "helm binary not found on PATH");
  }
  {
    // Readable but not executable, so the search on PATH succeeds and the failure comes from
    // starting it, with the system's own reason in the message.
    FakeHelm helm("echo never", fs::perms::owner_read | fs::perms::owner_write);
    Progress run = run_args();
    ASSERT_EQ(run.events.size(), 1u);
    EXPECT_FALSE(run.done.ok());
    EXPECT_EQ(run.done.message(), "spawn helm: Permission denied");
  }
}

// The stream is dropped at once, as when the client goes away: the run still drains both
// pipes to the end (the script could not finish otherwise) and removes the values file.
TEST(RunHelm, ADroppedStreamDoesNotStopTheRun) {
  // The two floods of about 589,000 bytes each overflow the pipes, so the marker file is touched
  // only if someone keeps reading after the stream is gone. The lone \377 adds a line that is not
  // valid text.
  FakeHelm helm("seq 1 100000; seq 1 100000 >&2; printf '\\377\\n'; touch \"$0.finished\"");
  Result<ValuesFile> values = ValuesFile::create("secret: x\n");
  ASSERT_TRUE(values.ok());
  const std::string values_path = values->path();
  auto start = [&]() -> Task<bool> {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    // The local stream is destroyed as the coroutine returns, before any of it has been read. The
    // values file has moved into the run and no longer depends on this scope.
    ProgressStream dropped = run_helm(ex, {}, std::move(values).value());
    co_return true;
  };
  // run_pooled waits for every task the run started.
  test::run_pooled(start(), std::chrono::seconds(60));
  EXPECT_TRUE(fs::exists(helm.bin.path / "bin" / "helm.finished"));
  // The file outlives the dropped stream but not the run that owns it.
  EXPECT_FALSE(fs::exists(values_path));
}

TEST(RunHelm, ValuesFileRemovedAfterEveryKindOfRun) {
  struct Case {
    std::string what;
    std::optional<std::string> script;  // none: helm missing
    fs::perms perms = fs::perms::owner_all;
  };
  // Between them the cases end after a good run, after a failing one, at the attempt to start, and
  // at the search for the tool, so each way out has to release the file.
  const Case cases[] = {
      {"success", "cat \"$2\"", fs::perms::owner_all},
      {"failure", "exit 3", fs::perms::owner_all},
      {"not executable", "exit 0", fs::perms::owner_read},
      {"missing", std::nullopt, fs::perms::owner_all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHelm helm(c.script.value_or(""), c.perms);
    // FakeHelm always writes a script, so the missing case takes it away again.
    if (!c.script) fs::remove(helm.bin.path / "bin" / "helm");
    Result<ValuesFile> values = ValuesFile::create("k: v\n");
    ASSERT_TRUE(values.ok());
    // Shows that the file is really there before the run; otherwise finding the directory empty
    // afterwards would prove nothing.
    ASSERT_FALSE(helm.tmp_empty());
    auto body = [&]() -> Task<Progress> {
      const asio::any_io_executor ex = co_await asio::this_coro::executor;
      // Copied out first because the order in which call arguments are evaluated is not fixed, and
      // values may already have been moved from by the time the list is built.
      const std::string path = values->path();
      Task<Progress> all = collect(run_helm(ex, {"--values", path}, std::move(values).value()));
      co_return co_await std::move(all);
    };
    Progress run = test::run_pooled(body(), std::chrono::seconds(60));
    EXPECT_TRUE(run.done_last);
    EXPECT_TRUE(helm.tmp_empty());
    if (c.what == "success") {
      EXPECT_THAT(run.out, ElementsAre("k: v"));  // there while the tool ran
    }
  }
}

// ---- Install and uninstall ----

pb::HelmInstallRequest install_request(std::string values) {
  pb::HelmInstallRequest request;
  request.set_namespace_("team");
  request.set_release("web");
  request.set_chart("repo/web");
  request.set_values(std::move(values));
  return request;
}

// The inner coroutine captures the request and target by reference. That holds because run_pooled
// does not return before it has finished.
Progress install(const pb::HelmInstallRequest& request, bool upgrade, const HelmTarget& target) {
  auto body = [&]() -> Task<Progress> {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    Result<ProgressStream> stream = install_release(ex, request, upgrade, target);
    EXPECT_TRUE(stream.ok());
    // An empty Progress lets the test carry on to its own checks, which then fail on the missing
    // output.
    if (!stream.ok()) co_return Progress{};
    Task<Progress> all = collect(std::move(stream).value());
    co_return co_await std::move(all);
  };
  return test::run_pooled(body(), std::chrono::seconds(60));
}

TEST(InstallRelease, ValuesFileOnlyForValuesThatAreNotBlank) {
  // The tool prints its arguments, then the values file it was given.
  const std::string script =
      "for a in \"$@\"; do echo \"$a\"; done\n"
      "while [ $# -gt 0 ]; do if [ \"$1\" = --values ]; then echo ---; cat \"$2\"; fi; shift; done";
  {
    FakeHelm helm(script);
    // The values are a space, a newline, a tab and the wide space U+3000, so blank covers more
    // than ASCII. The output has neither --values nor the --- line.
    Progress run = install(install_request(" \n\t\u3000"), false, {"kind-a", std::nullopt});
    EXPECT_THAT(run.out, ElementsAre("install", "web", "repo/web", "--namespace", "team", "--create-namespace",
                                     "--kube-context", "kind-a"));
  }
  {
    FakeHelm helm(script);
    Progress run = install(install_request("  replicas: 3\n"), true, {"imported", "/k/imported.yaml"});
    // Eight arguments up to --values, then the file's path, four for the target, the --- line and
    // the one line of values: 8 + 1 + 4 + 2 = 15. The size is asserted first because the indexing
    // below depends on it.
    ASSERT_EQ(run.out.size(), 15u) << ::testing::PrintToString(run.out);
    EXPECT_THAT(std::vector<std::string>(run.out.begin(), run.out.begin() + 8),
                ElementsAre("upgrade", "--install", "web", "repo/web", "--namespace", "team", "--create-namespace",
                            "--values"));
    EXPECT_THAT(run.out[8], MatchesRegex(".*/tmp/tolvane-helm-[-0-9a-f]{36}\\.yaml"));
    // The target's arguments come after the install ones. The leading blanks of the values
    // survive, as trimming them could change the meaning of YAML.
    EXPECT_THAT(std::vector<std::string>(run.out.begin() + 9, run.out.end()),
                ElementsAre("--kube-context", "imported", "--kubeconfig", "/k/imported.yaml", "---",
                            "  replicas: 3"));
    EXPECT_TRUE(helm.tmp_empty());
  }
}

TEST(InstallRelease, AValuesFileThatCannotBeWrittenStopsBeforeTheRun) {
  FakeHelm helm("touch \"$0.ran\"");
  // Replaces the directory that FakeHelm has just set with one that does not exist, so writing the
  // values fails while the tool itself could be run.
  helm.env.set("TMPDIR", helm.file("missing").string());
  // No coroutine is needed to supply an executor here, since the call is expected to fail before
  // anything is started on it.
  const asio::any_io_executor ex = asio::system_executor();
  Result<ProgressStream> stream = install_release(ex, install_request("a: 1"), false, {"kind-a", std::nullopt});
  ASSERT_FALSE(stream.ok());
  EXPECT_THAT(stream.error().message, StartsWith("write helm values: "));
  // The script would leave this marker beside itself, so its absence shows that helm was not
  // started without its values.
  EXPECT_FALSE(fs::exists(helm.bin.path / "bin" / "helm.ran"));
}

pb::AckReply uninstall(bool keep_history) {
  pb::HelmUninstallRequest request;
  request.set_namespace_("demo");
  request.set_release("web");
  request.set_keep_history(keep_history);
  return test::run_pooled(uninstall_release(request, {"kind-a", std::nullopt}), std::chrono::seconds(60));
}

TEST(UninstallRelease, AnswersWithTheOutcomeOnly) {
  {
    // The reply carries no output of the tool, so the script saves its arguments to a file that
    // the test can read.
    FakeHelm helm("printf '%s ' \"$@\" > \"$0.args\"; echo 'release \"web\" uninstalled'");
    pb::AckReply reply = uninstall(true);
    EXPECT_TRUE(reply.ok());
    // The error field holds the outcome message on success as well, so callers have to look at ok
    // to tell the two apart.
    EXPECT_EQ(reply.error(), "helm completed");
    // The trailing blank comes from the script's format, which prints one after each argument.
    EXPECT_EQ(test::read_file(helm.bin.path / "bin" / "helm.args"),
              "uninstall web --namespace demo --keep-history --kube-context kind-a ");
  }
  {
    FakeHelm helm("echo 'Error: uninstall: Release not loaded: web: release: not found' >&2; exit 1");
    pb::AckReply reply = uninstall(false);
    EXPECT_FALSE(reply.ok());
    // What the tool wrote to stderr is left out of the reply; only the exit status is reported.
    EXPECT_EQ(reply.error(), "helm exited with exit status: 1");
  }
  {
    // Output that is no text and fills both pipes many times over still lets it finish.
    FakeHelm helm("seq 1 100000 | sed 's/$/ \\xff/' & seq 1 100000 >&2; wait");
    // The reply can only come once the tool has exited, so the output has to be drained here even
    // though none of it is used.
    pb::AckReply reply = uninstall(false);
    EXPECT_TRUE(reply.ok());
  }
  {
    test::TempDir empty;
    test::Env env;
    env.set("PATH", empty.path.string());
    pb::AckReply reply = uninstall(false);
    EXPECT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "helm binary not found on PATH");
  }
}

}  // namespace
}  // namespace tolvane::kube_ops::helm
