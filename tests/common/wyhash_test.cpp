/*
 * Checks wyhash against fixed expected 64-bit values for seven inputs, each hashed under its own
 * seed.
 */
#include "common/wyhash.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel {
namespace {

TEST(Wyhash, ReferenceVectors) {
  std::string digits;
  // Eight copies of ten digits make an 80-byte input, the longest case in the table.
  for (int i = 0; i < 8; ++i) digits += "1234567890";
  struct Case {
    uint64_t seed;
    std::string input;
    uint64_t hash;
  } cases[] = {
      {0, "", 0x0409638ee2bde459ull},
      {1, "a", 0xa8412d091b5fe0a9ull},
      {2, "abc", 0x32dd92e4b2915153ull},
      {3, "message digest", 0x8619124089a3a16bull},
      {4, "abcdefghijklmnopqrstuvwxyz", 0x7a43afb61d7f5f40ull},
      {5, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 0xff42329b90e50d58ull},
      {6, digits, 0xc39cab13b115aad3ull},
  };
  // A mismatch prints the input that failed.
  for (const auto& c : cases) EXPECT_EQ(wyhash(c.input, c.seed), c.hash) << c.input;
}

}  // namespace
}  // namespace vantrel
