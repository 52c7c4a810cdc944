/* output_set_test.cpp - output directories that change whole or not at all:
 * the swap, the stale rule, failures part way (a full disk), planted links,
 * the lock between two sets, and the refusal to replace foreign directories.
 */
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "formats/formats_io.h"
#include "output/output_set.h"

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using gauge_output::OutputOptions;
using gauge_output::OutputSet;
using ::testing::HasSubstr;

namespace {

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file is there. Binary mode keeps line ends as they are on disk.
std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void Write(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

/* Every file under dir by name, with its contents. */
std::map<std::string, std::string> Contents(const fs::path& dir) {
  std::map<std::string, std::string> files;
  std::error_code code;
  // A missing directory gives an empty map instead of an exception, so a before-and-after
  // comparison also notices a target that vanished.
  if (!fs::is_directory(dir, code)) return files;
  for (const auto& entry : fs::directory_iterator(dir)) files[entry.path().filename().string()] = Read(entry.path());
  return files;
}

// Lists subdirectories and dot files too, which is how a staging directory left beside the target
// shows up. Throws if dir does not exist.
std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// Passed to each set as isOutputName. An entry it rejects, such as notes.doc or golden, makes a
// directory foreign, and the set must then refuse to replace it.
bool IsOurs(const std::string& name) { return name.ends_with(".txt") || name.ends_with(".jsonl"); }

// Gives each test its own root_ with the target one level below it. Whatever a set puts beside its
// target therefore lands in root_, where ExpectNoLeftovers can see it and TearDown removes it.
class OutputSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(_WIN32)
    const long pid = _getpid();
#else
    const long pid = getpid();
#endif
    // The process id keeps parallel runs of the test program apart, the test name keeps tests
    // within one run apart.
    root_ = fs::temp_directory_path() /
            ("gauge_output_" + std::to_string(pid) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A dead process with the same id may have left this directory. The throwing overload is used
    // so that a test does not start on old files.
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Only the path is set. The directory is not created, so a test's first Open normally meets a
    // missing target.
    target_ = root_ / "out";
    options_.isOutputName = IsOurs;
  }
  void TearDown() override {
    // With an error code, a failed cleanup neither throws nor fails a test that has already
    // passed.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  std::unique_ptr<OutputSet> Open(const OutputOptions& options) {
    std::string error;
    auto set = OutputSet::Open(target_.string(), options, &error);
    // ASSERT_TRUE needs a function returning void, so this only records the failure. Callers have
    // to check for null themselves before using the set.
    EXPECT_TRUE(set) << error;
    return set;
  }
  std::unique_ptr<OutputSet> Open() { return Open(options_); }

  /* A whole set of three files, committed. */
  void Commit(const std::string& tag) {
    auto set = Open();
    ASSERT_TRUE(set);
    set->Stream("trace.jsonl").Write("trace of " + tag + "\n");
    set->WriteFile("summary.txt", "summary of " + tag);
    // The tag is part of the name, so a later Commit with another tag does not write this file
    // again. That makes it the probe for stale files.
    set->WriteFile(tag + ".txt", "only in " + tag);
    std::string error;
    // The set is destroyed on return, which releases the lock; without that the next Open in the
    // same test would have to wait.
    ASSERT_TRUE(set->Commit(&error)) << error;
  }

  /* Nothing but the target and its lock remains beside it. */
  void ExpectNoLeftovers() {
    // Compares the exact set of names, so a missing target or lock file fails as well as an extra
    // entry.
    EXPECT_EQ(Names(root_), (std::set<std::string>{"out", ".out.lock"}));
  }

  fs::path root_, target_;
  OutputOptions options_;
};

TEST_F(OutputSetTest, ACommittedSetReplacesTheEarlierOneWholeStaleFilesIncluded) {
  Commit("first");
  EXPECT_EQ(Contents(target_), (std::map<std::string, std::string>{{"trace.jsonl", "trace of first\n"},
                                                                   {"summary.txt", "summary of first"},
                                                                   {"first.txt", "only in first"}}));
  Commit("second");
  /* first.txt described the first run; it does not survive into the second's set. */
  EXPECT_EQ(Contents(target_), (std::map<std::string, std::string>{{"trace.jsonl", "trace of second\n"},
                                                                   {"summary.txt", "summary of second"},
                                                                   {"second.txt", "only in second"}}));
  ExpectNoLeftovers();
}

TEST_F(OutputSetTest, NothingIsVisibleBeforeTheCommit) {
  Commit("first");
  auto set = Open();
  ASSERT_TRUE(set);
  set->WriteFile("summary.txt", "summary of second");
  set->Stream("trace.jsonl").Write("trace of second\n");
  // Both files of the second set are written by now, yet a reader of the target still gets the
  // first set.
  EXPECT_EQ(Read(target_ / "summary.txt"), "summary of first");
  EXPECT_TRUE(fs::exists(set->staging() / "summary.txt"));
  EXPECT_EQ(set->staging().parent_path(), target_.parent_path()) << "staged beside the target, on its file system";
}

TEST_F(OutputSetTest, AStreamedFileReachesItsStagingFileAsItGoesAndArrivesWhole) {
  auto set = Open();
  ASSERT_TRUE(set);
  // The set owns the stream. The test never closes it, since Commit writes out what is still
  // buffered.
  gauge_output::StreamedFile& trace = set->Stream("trace.jsonl");
  std::string expected;
  for (int i = 0; i < 20000; ++i) {
    const std::string line = "{\"seq\":" + std::to_string(i) + "}\n";
    ASSERT_TRUE(trace.Write(line));
    expected += line;
  }
  /* Far more than one buffer was written: most of it is on disk already, not in memory. */
  EXPECT_GT(fs::file_size(set->staging() / "trace.jsonl"), expected.size() / 2);
  const std::string large(300000, 'x'); /* larger than the buffer, in one write */
  ASSERT_TRUE(trace.Write(large));
  // Buffered lines must go out ahead of the large write; if it overtook them, the final comparison
  // would fail.
  expected += large;
  std::string error;
  ASSERT_TRUE(set->Commit(&error)) << error;
  EXPECT_EQ(Read(target_ / "trace.jsonl"), expected);
}

/* A disk that fills up part way: wherever it happens, the earlier set stays exactly as it was. */
TEST_F(OutputSetTest, AWriteFailureLeavesTheEarlierSetAndNoStagingDirectory) {
  // failAfter counts bytes over the whole set. The summary takes 5000, so 20000 falls 15000 bytes
  // into the trace. The last case allows 104990 of the 105000 bytes of summary and trace; even if
  // the 5 bytes of late.txt go out before the trace's tail, the limit is still reached within the
  // trace.
  const struct {
    const char* where;
    uint64_t failAfter;
    const char* file;
  } cases[] = {{"at the first byte", 1, "summary.txt"},
               {"inside the streamed trace", 20000, "trace.jsonl"},
               /* the trace's last bytes go out as the set is committed */
               {"as the streamed trace is closed", 5000 + 100000 - 10, "trace.jsonl"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    Commit("first");
    const auto before = Contents(target_);
    OutputOptions options = options_;
    options.failAfterBytes = c.failAfter;
    auto set = Open(options);
    ASSERT_TRUE(set);
    // The results of these writes are ignored on purpose: the set has to remember the first
    // failure and report it from Commit. In the first two cases late.txt comes after the failure,
    // and the error must still name the earlier file.
    set->WriteFile("summary.txt", std::string(5000, 's'));
    gauge_output::StreamedFile& trace = set->Stream("trace.jsonl");
    for (int i = 0; i < 10000; ++i) trace.Write("0123456789");
    set->WriteFile("late.txt", "never");
    std::string error;
    EXPECT_FALSE(set->Commit(&error));
    EXPECT_THAT(error, HasSubstr(target_.string() + ": cannot write " + c.file + ": "));
    EXPECT_THAT(error, HasSubstr(std::strerror(ENOSPC)));
    EXPECT_EQ(error.find('\n'), std::string::npos);
    // The set has to be gone before the directory is listed, because a live set may still have its
    // staging directory.
    set.reset();
    EXPECT_EQ(Contents(target_), before);
    ExpectNoLeftovers();
  }
}

TEST_F(OutputSetTest, BadOrRepeatedNamesFailTheSet) {
  Commit("first");
  const auto before = Contents(target_);
  // The last name is valid in itself and fails only because the loop body has already written it.
  // The others are empty or would lead out of the staging directory or below it; c:x.txt is
  // relative to a drive on Windows.
  for (const std::string name : {"../escape.txt", "sub/dir.txt", "..", "", "c:x.txt", "summary.txt"}) {
    SCOPED_TRACE(name);
    auto set = Open();
    ASSERT_TRUE(set);
    // A good file goes in first, so the failing Commit shows that one bad name spoils the whole
    // set.
    ASSERT_TRUE(set->WriteFile("summary.txt", "new"));
    EXPECT_FALSE(set->WriteFile(name, "bad"));
    std::string error;
    EXPECT_FALSE(set->Commit(&error));
    EXPECT_FALSE(error.empty());
    set.reset();
    EXPECT_EQ(Contents(target_), before);
  }
  // The staging directory lies directly in root_, so this is where ../escape.txt would have
  // landed.
  EXPECT_FALSE(fs::exists(root_ / "escape.txt"));
}

TEST_F(OutputSetTest, ForeignDirectoriesAreNeverReplaced) {
  fs::create_directories(target_);
  Write(target_ / "notes.doc", "someone's work");
  std::string error;
  EXPECT_EQ(OutputSet::Open(target_.string(), options_, &error), nullptr);
  EXPECT_THAT(error, HasSubstr("holds notes.doc, which is not an output of gauge-host"));
  // Removed so that golden is the only foreign entry left. It is empty, and a subdirectory is
  // still enough for a refusal.
  fs::remove(target_ / "notes.doc");
  fs::create_directories(target_ / "golden");
  EXPECT_EQ(OutputSet::Open(target_.string(), options_, &error), nullptr);
  EXPECT_THAT(error, HasSubstr("holds golden"));
  EXPECT_TRUE(fs::is_directory(target_ / "golden"));

  Write(root_ / "file", "x");
  EXPECT_EQ(OutputSet::Open((root_ / "file").string(), options_, &error), nullptr);
  EXPECT_THAT(error, HasSubstr("exists and is not a directory"));
  EXPECT_EQ(Read(root_ / "file"), "x");
}

TEST_F(OutputSetTest, WorkAddedToTheTargetDuringTheRunIsNotSwappedAway) {
  Commit("first");
  auto set = Open();
  ASSERT_TRUE(set);
  set->WriteFile("summary.txt", "second");
  // Open has already accepted the target at this point, so only a second look during Commit can
  // find this file.
  Write(target_ / "notes.doc", "written while the run went");
  std::string error;
  EXPECT_FALSE(set->Commit(&error));
  EXPECT_THAT(error, HasSubstr("holds notes.doc"));
  EXPECT_EQ(Read(target_ / "notes.doc"), "written while the run went");
  EXPECT_EQ(Read(target_ / "summary.txt"), "summary of first");
}

TEST_F(OutputSetTest, AMissingTargetIsMadeWithItsParents) {
  // Changed before Open, which reads target_. Neither a nor b exists, as SetUp creates only root_.
  target_ = root_ / "a" / "b" / "out";
  auto set = Open();
  ASSERT_TRUE(set);
  set->WriteFile("summary.txt", "s");
  std::string error;
  ASSERT_TRUE(set->Commit(&error)) << error;
  EXPECT_EQ(Read(target_ / "summary.txt"), "s");
}

TEST_F(OutputSetTest, LeftoversOfARunThatDiedAreCleared) {
  // Both names are built from the target's name, out, as a set's own directories are. One holds a
  // file and the other is empty, and both must go.
  fs::create_directories(root_ / ".out.new-deadbeef00");
  Write(root_ / ".out.new-deadbeef00" / "summary.txt", "half");
  fs::create_directories(root_ / ".out.old-deadbeef00");
  Commit("first");
  ExpectNoLeftovers();
}

/* Links planted where the host writes are never followed. */
TEST_F(OutputSetTest, PlantedLinksAreNotFollowed) {
  fs::create_directories(root_ / "victim");
  Write(root_ / "victim" / "precious", "keep me");
  std::error_code code;
  /* A link with a staging directory's name, as if left by a dead run. */
  fs::create_directory_symlink(root_ / "victim", root_ / ".out.new-planted000", code);
  // Some systems or accounts may not create links; the test then has nothing to check.
  if (code) GTEST_SKIP() << "no symbolic links here: " << code.message();
  auto set = Open();
  ASSERT_TRUE(set);
  /* A link inside the staging directory under the name about to be written. */
  fs::create_symlink(root_ / "victim" / "precious", set->staging() / "summary.txt");
  // The file must be created new: an entry already under that name, even a link, is an error and
  // is not opened.
  EXPECT_FALSE(set->WriteFile("summary.txt", "overwritten"));
  EXPECT_THAT(set->error(), HasSubstr("cannot create summary.txt"));
  set.reset();
  // Open has run beside the first link and the set's cleanup over the second. Neither may have
  // reached the file behind them.
  EXPECT_EQ(Read(root_ / "victim" / "precious"), "keep me");
  EXPECT_TRUE(fs::exists(root_ / "victim" / "precious"));

}

/* An atomic write's temporary names are predictable (path, process, counter):
 * whatever already has one - a file, or a link to a file elsewhere - is
 * passed over, never truncated or written through. */
TEST_F(OutputSetTest, AtomicWritesPassOverWhateverHasTheirTemporaryName) {
  Write(root_ / "precious", "keep me");
#if defined(_WIN32)
  const long pid = _getpid();
#else
  const long pid = getpid();
#endif
  const fs::path golden = root_ / "golden.png";
  bool links = true; /* until the system refuses one (Wine) */
  std::map<fs::path, std::string> plantedFiles;
  // The counter may have moved on if this process made atomic writes before, so a whole range of
  // names is taken. Even numbers become links and odd ones files. If a link is refused, that
  // number and all later ones become files.
  for (int i = 0; i < 64; ++i) {
    const fs::path planted = root_ / ("golden.png.tmp-" + std::to_string(pid) + "-" + std::to_string(i));
    std::error_code code;
    if (i % 2 == 0 && links) fs::create_symlink(root_ / "precious", planted, code);
    if (i % 2 == 1 || !links || code) {
      links = links && !code;
      // The assignment records the text and yields it for writing, so the map and the file agree.
      // Links are not recorded; they all point at precious, and one read of it checks them
      // together.
      Write(planted, plantedFiles[planted] = "planted " + std::to_string(i));
    }
  }
  const std::string bytes = "new golden";
  std::string error;
  ASSERT_TRUE(gauge_formats::WriteFileAtomic(
      golden.string(), std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), &error))
      << error;
  EXPECT_EQ(Read(golden), bytes);
  EXPECT_EQ(Read(root_ / "precious"), "keep me");
  for (const auto& [planted, text] : plantedFiles) EXPECT_EQ(Read(planted), text) << planted;
}

TEST_F(OutputSetTest, ALinkToADirectoryHasThatDirectoryReplacedAndStays) {
  fs::create_directories(root_ / "real");
  std::error_code code;
  fs::create_directory_symlink(root_ / "real", target_, code);
  if (code) GTEST_SKIP() << "no symbolic links here: " << code.message();
  Commit("first");
  // is_symlink looks at the link itself. Together with the read through real it shows that the
  // content was replaced behind the link, not the link by a directory.
  EXPECT_TRUE(fs::is_symlink(target_));
  EXPECT_EQ(Read(root_ / "real" / "summary.txt"), "summary of first");
}

TEST_F(OutputSetTest, ASecondSetRefusesOrWaitsWhileTheFirstHoldsTheLock) {
  auto first = Open();
  ASSERT_TRUE(first);
  OutputOptions refuse = options_;
  refuse.wait = false;
  std::string error;
  EXPECT_EQ(OutputSet::Open(target_.string(), refuse, &error), nullptr);
  EXPECT_THAT(error, HasSubstr("another gauge-host run is writing this output directory"));

  /* A waiting set goes on only once the first has committed. */
  std::atomic<int> step{0};
  std::atomic<bool> waited{false};
  std::atomic<int> secondOpenedAt{-1};
  OutputOptions wait = options_;
  // Called on the second thread. Until it has run, the first set must not commit, or the second
  // might find the lock free and never wait.
  wait.onWait = [&] { waited = true; };
  std::thread second([&] {
    std::string secondError;
    auto set = OutputSet::Open(target_.string(), wait, &secondError);
    // Taken as soon as Open returns: 0 would mean that the lock was passed over, -1 that Open
    // never came back.
    secondOpenedAt = step.load();
    if (!set) return;
    set->WriteFile("summary.txt", "second");
    set->Commit(&secondError);
  });
  while (!waited) std::this_thread::yield();
  first->WriteFile("summary.txt", "first");
  // Set before the commit and the release, so an Open that gets the lock afterwards is bound to
  // read 1.
  step = 1;
  ASSERT_TRUE(first->Commit(&error)) << error;
  first.reset(); /* releases the lock */
  // After the join the second set is committed and destroyed, so the target and its neighbours can
  // be examined without a race.
  second.join();
  EXPECT_EQ(secondOpenedAt, 1);
  EXPECT_EQ(Read(target_ / "summary.txt"), "second");
  ExpectNoLeftovers();
}

TEST_F(OutputSetTest, AnAbandonedSetChangesNothing) {
  Commit("first");
  const auto before = Contents(target_);
  {
    auto set = Open();
    ASSERT_TRUE(set);
    set->WriteFile("summary.txt", "half a run");
    // The scope ends without a Commit, so the destructor alone has to discard both the finished
    // file and the open stream.
    set->Stream("trace.jsonl").Write("half a trace");
  }
  EXPECT_EQ(Contents(target_), before);
  ExpectNoLeftovers();
}

}  // namespace
