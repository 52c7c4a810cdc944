/* host_test_support.h - what the host core tests share: where the built
 * plug-ins and assets are, temporary directories, and small trace queries. */
#ifndef GAUGE_TESTS_HOST_TEST_SUPPORT_H
#define GAUGE_TESTS_HOST_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <fstream>
#include <string>
#include <vector>

#include "core/host.h"

namespace host_test {

inline std::string SamplePath(const std::string& name) {
  return std::string(GAUGE_TEST_PLUGIN_DIR) + "/" + name + GAUGE_TEST_PLUGIN_SUFFIX;
}
inline std::string TestPluginPath(const std::string& name) {
  return std::string(H5_TEST_PLUGIN_DIR) + "/" + name + GAUGE_TEST_PLUGIN_SUFFIX;
}
inline std::string AssetDir() { return std::string(GAUGE_TEST_PLUGIN_DIR) + "/../assets"; }

inline gauge_host::HostOptions Options() {
  gauge_host::HostOptions options;
  options.pluginDirs = {GAUGE_TEST_PLUGIN_DIR, H5_TEST_PLUGIN_DIR};
  options.assetDirs = {AssetDir()};
  return options;
}

/* A fresh empty directory, removed with its contents when the object goes. */
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    path_ = (std::filesystem::temp_directory_path() /
             ("h5-host-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
              std::to_string(counter++) + "-" + std::to_string(reinterpret_cast<uintptr_t>(this) & 0xFFFFFF)))
                .generic_string();
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  std::string Write(const std::string& name, const std::string& bytes) const {
    std::ofstream out(File(name), std::ios::binary);
    out << bytes;
    return File(name);
  }

 private:
  std::string path_;
};

inline size_t CountReports(const gauge_host::Host& host, gauge_host::ReportCode code) {
  return host.trace().ReportsWith(code).size();
}

/* A host with the panel text loaded (named "p.txt"); a panel that does not
 * load fails the test, and the host is returned without it. */
inline std::unique_ptr<gauge_host::Host> HostWithPanel(const std::string& text) {
  auto host = std::make_unique<gauge_host::Host>(Options());
  std::string error;
  EXPECT_TRUE(host->LoadPanelText(text, "p.txt", ".", &error)) << error;
  return host;
}

/* The names of the host's calls into plug-in code, in order. */
inline std::vector<std::string> CallNames(const gauge_host::Host& host) {
  std::vector<std::string> names;
  for (const auto& e : host.trace().events())
    if (e.kind == gauge_host::TraceEvent::Kind::kCall) names.push_back(e.name);
  return names;
}

inline FourCC Code(const char (&text)[5]) { return MakeFourCC(text); }

/* 0x-prefixed upper-case hex with the given number of digits, as the host writes numbers. */
inline std::string Hex(uint64_t value, int digits) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "0x%0*llX", digits, static_cast<unsigned long long>(value));
  return buffer;
}

}  // namespace host_test

#endif
