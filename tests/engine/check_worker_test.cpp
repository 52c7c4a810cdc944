/* check_worker_test.cpp - a check's worker, started and watched by the
 * engine: what the check tells arrives in order, its result comes back and
 * stands whatever the worker does after it, and a worker that crashes,
 * exits, refuses its job or falls silent ends without one, told apart. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/check_worker.h"

using gauge_engine::CheckOutcome;
using gauge_engine::Verdict;

namespace {

/* Every call, as one line, in order. */
class Told : public gauge_engine::CheckListener {
 public:
  void Progress(const std::string& text) override { lines.push_back("progress " + text); }
  void Guarded(const gauge_engine::GuardedSurface& s) override {
    lines.push_back("guarded " + std::to_string(s.first) + " " + std::to_string(s.end) + " " + std::to_string(s.page));
  }
  void FuzzPanel(const std::string& text) override { lines.push_back("panel " + text); }
  void FuzzFrame(const std::string& entry) override { lines.push_back("frame " + entry); }
  std::vector<std::string> lines;
};

CheckOutcome Supervise(const std::string& job, Told* told, int silenceMs = 60000) {
  gauge_engine::CheckWorkerOptions options;
  options.program = CHECK_WORKER_FIXTURE_PATH;
  options.silenceMs = silenceMs;
  return gauge_engine::SuperviseCheck(options, std::vector<uint8_t>(job.begin(), job.end()), told);
}

std::string Text(const std::optional<std::vector<uint8_t>>& bytes) {
  return bytes ? std::string(bytes->begin(), bytes->end()) : "(none)";
}

TEST(CheckWorker, WhatTheCheckTellsArrivesInOrderAndItsResultComesBack) {
  Told told;
  const CheckOutcome outcome = Supervise("tell", &told);
  EXPECT_TRUE(outcome.startError.empty()) << outcome.startError;
  EXPECT_EQ(Text(outcome.result), "llet");
  EXPECT_EQ(outcome.verdict.kind, Verdict::Kind::kFinished) << outcome.verdict.text;
  EXPECT_FALSE(outcome.faulted);
  EXPECT_EQ(outcome.exit.kind, gauge_process::ExitStatus::Kind::kExited);
  EXPECT_EQ(outcome.exit.code, 0u);
  const std::vector<std::string> expected = {"progress tell begins", "guarded 4096 8192 4096", "panel panel 10 10\n",
                                             "frame {\"frame\":1}",   "frame {\"frame\":2}",     "progress tell ends"};
  EXPECT_EQ(told.lines, expected);
}

/* Each ends in an event the supervisor waits on, none on the silence limit. */
TEST(CheckWorker, AWorkerThatEndsWithoutAResultIsToldApart) {
  struct Case {
    const char* job;
    Verdict::Kind kind;
    bool faulted;
    int exitCode; /* -1: not an exit (a fault) */
    std::vector<std::string> told;
  };
  const Case cases[] = {
      {"crash", Verdict::Kind::kCrashed, true, -1, {"progress crash begins"}},
      {"exit", Verdict::Kind::kExited, false, 7, {"progress exit begins"}},
      {"refuse", Verdict::Kind::kExited, false, 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job);
    Told told;
    const CheckOutcome outcome = Supervise(c.job, &told);
    EXPECT_EQ(Text(outcome.result), "(none)");
    EXPECT_EQ(outcome.verdict.kind, c.kind) << outcome.verdict.text;
    EXPECT_EQ(outcome.faulted, c.faulted);
    EXPECT_EQ(outcome.fault.has_value(), c.faulted) << "a fault the crash guard sent is read";
    if (c.exitCode >= 0) {
      EXPECT_EQ(outcome.exit.kind, gauge_process::ExitStatus::Kind::kExited) << outcome.exit.Text();
      EXPECT_EQ(outcome.exit.code, uint32_t(c.exitCode));
    } else {
      EXPECT_NE(outcome.exit.kind, gauge_process::ExitStatus::Kind::kExited) << outcome.exit.Text();
    }
    EXPECT_EQ(told.lines, c.told);
  }
}

TEST(CheckWorker, AResultStandsWhenTheWorkerCrashesAfterIt) {
  Told told;
  const CheckOutcome outcome = Supervise("late-crash", &told);
  EXPECT_EQ(Text(outcome.result), "hsarc-etal");
  EXPECT_EQ(outcome.verdict.kind, Verdict::Kind::kCrashed) << outcome.verdict.text;
  EXPECT_TRUE(outcome.faulted);
}

/* The worker never speaks again, so the limit is what ends it, whenever it started. */
TEST(CheckWorker, ASilentWorkerIsEndedAtItsLimit) {
  Told told;
  const CheckOutcome outcome = Supervise("silent", &told, 300);
  EXPECT_EQ(Text(outcome.result), "(none)");
  EXPECT_EQ(outcome.verdict.kind, Verdict::Kind::kTimeout) << outcome.verdict.text;
  EXPECT_FALSE(outcome.faulted);
  EXPECT_EQ(outcome.exit.kind, gauge_process::ExitStatus::Kind::kKilled) << outcome.exit.Text();
}

/* One worker runs job after job while it has results; one that ended without
 * a result is gone, and the next job gets a new worker. */
TEST(CheckWorker, OneWorkerRunsJobAfterJobUntilOneEndsItOrItIsToldToEnd) {
  gauge_engine::CheckWorkerOptions options;
  options.program = CHECK_WORKER_FIXTURE_PATH;
  options.silenceMs = 60000;
  gauge_engine::CheckSupervisor checks(options);
  const auto run = [&](const std::string& job, Told* told) {
    return checks.Run(std::vector<uint8_t>(job.begin(), job.end()), told);
  };
  Told first, second, third;
  const CheckOutcome a = run("process", &first);
  const CheckOutcome b = run("tell", &second);
  const CheckOutcome c = run("process", &third);
  EXPECT_EQ(a.verdict.kind, Verdict::Kind::kFinished) << a.verdict.text;
  EXPECT_EQ(Text(b.result), "llet");
  EXPECT_EQ(second.lines.front(), "progress tell begins");
  EXPECT_TRUE(first.lines.empty() && third.lines.empty()) << "what a job tells reaches only its own listener";
  EXPECT_EQ(Text(a.result), Text(c.result)) << "the same process ran all three";
  EXPECT_EQ(Text(run("count", &first).result), "4");
  EXPECT_TRUE(checks.running());

  Told crashed;
  const CheckOutcome d = run("crash", &crashed);
  EXPECT_EQ(d.verdict.kind, Verdict::Kind::kCrashed) << d.verdict.text;
  EXPECT_TRUE(d.faulted);
  EXPECT_FALSE(checks.running());
  /* A new worker after the crash: its count starts again (process ids may repeat under Wine). */
  EXPECT_EQ(Text(run("process", &first).result).empty(), false);
  EXPECT_EQ(Text(run("count", &first).result), "2");

  const std::optional<CheckOutcome> ending = checks.End();
  ASSERT_TRUE(ending.has_value());
  const CheckOutcome& ended = *ending;
  EXPECT_TRUE(ended.ended) << "the worker's own end message vouches for the results it sent";
  EXPECT_FALSE(checks.running());
  EXPECT_EQ(ended.verdict.kind, Verdict::Kind::kFinished) << ended.verdict.text;
  EXPECT_EQ(ended.exit.kind, gauge_process::ExitStatus::Kind::kExited) << ended.exit.Text();
  EXPECT_EQ(ended.exit.code, 0u);
}

TEST(CheckWorker, AProgramThatCannotStartIsSaidSo) {
  Told told;
  gauge_engine::CheckWorkerOptions options;
  options.program = std::string(CHECK_WORKER_FIXTURE_PATH) + ".missing";
  const CheckOutcome outcome = gauge_engine::SuperviseCheck(options, {}, &told);
  EXPECT_NE(outcome.startError.find(".missing"), std::string::npos) << outcome.startError;
  EXPECT_FALSE(outcome.result.has_value());
  EXPECT_TRUE(told.lines.empty());
}

}  // namespace
