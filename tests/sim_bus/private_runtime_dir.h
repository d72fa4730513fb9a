// A fixture whose tests meet on shared buses in a rendezvous directory of their own.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace canalusb::sim::testing {

class PrivateRuntimeDirTest : public ::testing::Test {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/canalusb-bus-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    runtimeDir_ = pattern;
    ASSERT_EQ(setenv("XDG_RUNTIME_DIR", runtimeDir_.c_str(), 1), 0);
  }
  void TearDown() override {
    unsetenv("XDG_RUNTIME_DIR");
    std::filesystem::remove_all(runtimeDir_);
  }

  std::string runtimeDir_;
};

} // namespace canalusb::sim::testing
