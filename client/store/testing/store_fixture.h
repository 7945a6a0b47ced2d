#pragma once
// Test helpers for the store: a temporary directory and a fixture that opens an account
// database in it on a FakeClock.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/testing/temp_dir.h"
#include "client/store/store.h"

namespace vostrel::store::storetest {

using testkit::TempDir;

inline constexpr std::string_view kPassphrase = "correct horse battery staple";

// The bytes of a file and of its WAL beside it, if any.
inline std::string ReadDatabaseFiles(const std::string& path) {
  std::string all;
  for (const std::string& p : {path, path + "-wal"}) {
    std::ifstream in(p, std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

// Opens <tmp>/account.db with kPassphrase on clock_ before each test.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Path("account.db");
    auto db = DB::Open(ctx_, path_, AsBytes(kPassphrase), Options{.clock = &clock_});
    ASSERT_TRUE(db.has_value()) << db.error();
    db_ = std::move(*db);
  }

  FakeClock clock_;
  Context ctx_ = Context::Background(&clock_);
  TempDir dir_;
  std::string path_;
  std::unique_ptr<DB> db_;
};

}  // namespace vostrel::store::storetest
