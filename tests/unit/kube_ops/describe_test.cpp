// Describe texts of objects of any kind.
#include "kube_ops/describe.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

namespace tolvane::kube_ops::resources {
namespace {

// Labels go in as tier, app and come out as app, tier, so they are listed by key, while data keeps
// the object's own order of port before mode. The string 8080 keeps its quotes because bare YAML
// would read it back as a number.
TEST(RenderDescribe, ANamespacedObject) {
  const json::value object = json::parse(R"({
    "apiVersion": "v1", "kind": "ConfigMap",
    "metadata": {"name": "settings", "namespace": "demo", "creationTimestamp": "2024-05-06T07:08:09Z",
                 "labels": {"tier": "web", "app": "shop"},
                 "annotations": {"note": "two\nlines", "a.example/x": "1"}},
    "data": {"port": "8080", "mode": "fast"},
    "immutable": true})");
  // The name, kind and other head fields are not repeated below the spec/status line; the
  // remaining top-level members follow there. The line break inside the note annotation is written
  // raw, so its second line starts at column 0.
  EXPECT_EQ(render_describe(describe_kind("", "v1", "ConfigMap"), object),
            "Name:         settings\n"
            "Namespace:    demo\n"
            "Kind:         ConfigMap\n"
            "API Version:  v1\n"
            "Created:      2024-05-06T07:08:09+00:00\n"
            "Labels:\n"
            "              app=shop\n"
            "              tier=web\n"
            "Annotations:\n"
            "              a.example/x=1\n"
            "              note=two\nlines\n"
            "\n--- spec/status ---\n"
            "data:\n"
            "  port: \"8080\"\n"
            "  mode: fast\n"
            "immutable: true\n");
}

TEST(RenderDescribe, WhatIsAbsentLeavesItsLineOut) {
  struct Case {
    std::string name;
    std::string object;
    std::string text;
  };
  // An empty labels map counts as absent, but an empty namespace still prints its line.
  // generateName stands in when there is no name, and with neither the Name line stays with
  // nothing after it.
  const Case cases[] = {
      {"cluster-scoped, no labels, nothing but metadata", R"({"metadata": {"name": "n1", "labels": {}}})",
       "Name:         n1\nKind:         Node\nAPI Version:  v1\n\n--- spec/status ---\n{}\n"},
      {"an empty namespace is shown", R"({"metadata": {"generateName": "n-", "namespace": ""}, "spec": {}})",
       "Name:         n-\nNamespace:    \nKind:         Node\nAPI Version:  v1\n\n--- spec/status ---\nspec: {}\n"},
      {"no metadata at all", R"({"status": {"phase": "Ready"}})",
       "Name:         \nKind:         Node\nAPI Version:  v1\n\n--- spec/status ---\nstatus:\n  phase: Ready\n"},
      {"a creation time that does not read stays as it is", R"({"metadata": {"creationTimestamp": "soon"}})",
       "Name:         \nKind:         Node\nAPI Version:  v1\nCreated:      soon\n\n--- spec/status ---\n{}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These objects carry no kind or apiVersion, so Node and v1 in the expected texts come from
    // the describe_kind argument.
    EXPECT_EQ(render_describe(describe_kind("", "v1", "Node"), json::parse(c.object)), c.text);
  }
}

}  // namespace
}  // namespace tolvane::kube_ops::resources
