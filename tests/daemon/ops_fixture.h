// Shared by the in-process operation tests: a store in a private directory
// behind a DaemonContext with the built-in model and a clock the test sets,
// requests built key by key, and vectors that are easy to reason about.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/harness.h"
#include "daemon/ops.h"
#include "embedding/embedder.h"
#include "store/store.h"

namespace vantrel::testing {

inline constexpr int64_t kT0 = 1'760'000'000;
inline constexpr int64_t kMinute = 60;
inline constexpr int64_t kHour = 3'600;
inline constexpr int64_t kDay = 86'400;

inline int64_t g_clock = kT0;
inline int64_t testClock() { return g_clock; }

/// The built-in model, loaded once for the whole test binary.
inline const Embedder& builtinEmbedder() {
  static const Embedder e = *loadEmbedder(std::nullopt);
  return e;
}

/// The i-th unit basis vector.
inline std::vector<float> basis(size_t i) {
  std::vector<float> v(kDim, 0.0f);
  v[i % kDim] = 1.0f;
  return v;
}

/// cos * e_i + sin * e_j: its dot product with e_i is cos.
inline std::vector<float> blend(size_t i, size_t j, float cos) {
  std::vector<float> v(kDim, 0.0f);
  v[i] = cos;
  v[j] = std::sqrt(1.0f - cos * cos);
  return v;
}

inline protocol::DaemonRequest request(std::string op) {
  protocol::DaemonRequest r;
  r.op = std::move(op);
  return r;
}

inline void writeFileText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

/// A store behind a DaemonContext; requests go through handleRequest.
class OpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_clock = kT0;
    store = std::move(*store::init(dir.file("state.json"), fingerprint(builtinEmbedder())));
    store.clock = testClock;
    ctx.config.socket_path = dir.file("d.sock");
    ctx.config.store_path = store.state_path;
    ctx.embedder = &builtinEmbedder();
    ctx.store = &store;
  }

  /// The reply as the daemon would write it (an error result as its reply).
  protocol::DaemonResponse call(const protocol::DaemonRequest& req) {
    Result<protocol::DaemonResponse> r = daemon::handleRequest(ctx, req);
    return r ? std::move(*r) : protocol::errorResponse(errorName(r.error()));
  }

  /// Records an entry through the operation and returns its id (0 on failure).
  uint64_t record(EntryKind kind, std::string body, std::vector<float> vector, std::string scope = "repo:/w") {
    protocol::DaemonRequest req = request("record");
    req.kind = std::string(kindName(kind));
    req.body = std::move(body);
    req.scope = std::move(scope);
    req.embedding = std::move(vector);
    protocol::DaemonResponse r = call(req);
    EXPECT_TRUE(r.ok) << r.error.value_or("");
    return r.id.value_or(0);
  }

  TempDir dir;
  store::Store store;
  daemon::DaemonContext ctx;
};

}  // namespace vantrel::testing
