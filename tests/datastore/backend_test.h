// A datastore test run once per backend, "sqlite" and "postgresql"; skipped
// on the latter where no PostgreSQL server can be started.
#pragma once

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "datastore/harness.h"

namespace dstest {

class BackendTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (postgres()) {
      std::string why;
      pg_ = Postgres::Shared(why);
      if (!pg_) GTEST_SKIP() << "PostgreSQL: " << why;
    }
  }

  bool postgres() const { return GetParam() == "postgresql"; }

  // A new, empty database of the parameter's kind.
  std::string NewDatabase() {
    if (pg_) return pg_->NewDatabase();
    return fmt::format("{}/t{}.db", tmp_.path(), ++databases_);
  }

  TempDir tmp_;

 private:
  Postgres* pg_ = nullptr;
  int databases_ = 0;
};

}  // namespace dstest
