/* The file watcher's wake-ups: a change to a watched file calls the wake
 * function from the watcher's thread, once per arrival until Poll reads it,
 * and MillisToSettle says how long the change has left to settle. Every wait
 * here is on the wake-up itself (with a bound far beyond any machine's
 * delay, that only turns a missing wake-up into a failure). */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include <unistd.h>

#include "app/workbench/watcher.h"

namespace fs = std::filesystem;

namespace {

class Wakes {
 public:
  void Wake() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  /* Waits until at least n wake-ups were seen; false if none came in a minute. */
  bool WaitFor(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return count_ >= n; });
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

void WriteFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class WatcherWake : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("gauge-watcher-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = (dir_ / "plugin.so").string();
    WriteFile(file_, "first");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  std::string file_;
};

/* A settle time no loaded machine reaches between the write and the checks. */
constexpr int kLongSettleMillis = 600000;

TEST_F(WatcherWake, AChangeWakesOnceUntilPolledAndSettlesInTheSettleTime) {
  Wakes wakes;
  gauge_workbench::FileWatcher watcher(kLongSettleMillis);
  ASSERT_TRUE(watcher.Watch({file_}));
  EXPECT_EQ(watcher.MillisToSettle(), -1) << "nothing changed yet";
  ASSERT_TRUE(watcher.WakeOnChange([&] { wakes.Wake(); }));
  EXPECT_FALSE(watcher.WakeOnChange([&] { wakes.Wake(); })) << "one waking thread per watcher";

  WriteFile(file_, "second build");
  ASSERT_TRUE(wakes.WaitFor(1));
  /* Another write before the poll is read by the same poll. */
  WriteFile(file_, "second build, relinked");
  EXPECT_TRUE(watcher.Poll().empty()) << "not settled yet";
  EXPECT_TRUE(watcher.Settling());
  const int left = watcher.MillisToSettle();
  EXPECT_GT(left, 0);
  EXPECT_LE(left, kLongSettleMillis + 1);

  /* Once read, the next change wakes again. */
  const int before = wakes.count();
  WriteFile(file_, "third build");
  ASSERT_TRUE(wakes.WaitFor(before + 1));
  watcher.Poll();
  EXPECT_GT(watcher.MillisToSettle(), 0);
}

TEST_F(WatcherWake, ASettledChangeIsDueAtOnceAndReportedOnce) {
  Wakes wakes;
  gauge_workbench::FileWatcher watcher(0);
  ASSERT_TRUE(watcher.Watch({file_}));
  ASSERT_TRUE(watcher.WakeOnChange([&] { wakes.Wake(); }));
  WriteFile(file_, "rebuilt");
  ASSERT_TRUE(wakes.WaitFor(1));
  const std::vector<std::string> settled = watcher.Poll();
  ASSERT_EQ(settled, std::vector<std::string>{file_});
  EXPECT_EQ(watcher.MillisToSettle(), -1);
  EXPECT_TRUE(watcher.Poll().empty());
}

TEST_F(WatcherWake, OtherFilesOfTheDirectoryWakeButAreNoChange) {
  Wakes wakes;
  gauge_workbench::FileWatcher watcher(kLongSettleMillis);
  ASSERT_TRUE(watcher.Watch({file_}));
  ASSERT_TRUE(watcher.WakeOnChange([&] { wakes.Wake(); }));
  /* The directory's descriptor sees the other files, so a wake comes; the
   * watcher must not count them as a change of the watched one. */
  WriteFile((dir_ / "other.txt").string(), "unrelated");
  WriteFile(file_ + ".tmp", "unrelated too");
  std::rename((file_ + ".tmp").c_str(), (dir_ / "another").string().c_str());
  ASSERT_TRUE(wakes.WaitFor(1));
  EXPECT_TRUE(watcher.Poll().empty());
  EXPECT_FALSE(watcher.Settling());
  EXPECT_EQ(watcher.MillisToSettle(), -1);
}

/* The window watches its files again after every reload. A build written
 * while the reload ran, or still settling, must survive that. */
TEST_F(WatcherWake, WatchingTheSameFilesAgainKeepsWhatWasSeenOfThem) {
  gauge_workbench::FileWatcher watcher(0);
  ASSERT_TRUE(watcher.Watch({file_}));
  WriteFile(file_, "build 2");
  ASSERT_EQ(watcher.Poll(), std::vector<std::string>{file_}) << "the reload of build 2 starts";
  WriteFile(file_, "build 3, linked while build 2 was loading");
  ASSERT_TRUE(watcher.Watch({file_})) << "the reload of build 2 ends";
  EXPECT_EQ(watcher.Poll(), std::vector<std::string>{file_}) << "build 3 was lost with the watch";

  gauge_workbench::FileWatcher slow(kLongSettleMillis);
  ASSERT_TRUE(slow.Watch({file_}));
  WriteFile(file_, "build 4");
  EXPECT_TRUE(slow.Poll().empty());
  ASSERT_TRUE(slow.Watch({file_, (dir_ / "panel.txt").string()}));
  EXPECT_TRUE(slow.Settling()) << "a change still settling was forgotten";
  ASSERT_TRUE(slow.Watch({(dir_ / "panel.txt").string()}));
  EXPECT_FALSE(slow.Settling()) << "a file no longer watched keeps its change";
}

}  // namespace
