/* process_test.cpp - the worker-process layer, through a real worker
 * program (worker_fixture) that faults on command. */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fixture_commands.h"
#include "process/fault_wire.h"
#include "process/worker_process.h"

namespace {

using gauge_process::Channel;
using gauge_process::ExitStatus;
using gauge_process::Fault;
using gauge_process::StackFrame;
using gauge_process::Worker;

#if defined(_WIN32)
// An ordinary constant instead of #if at the places of use, so both sides of a test on kWindows
// are compiled on whichever platform builds this.
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// Starts the worker and takes its ready message off the channel, so the first frame a test
// receives belongs to the command it sent. Null comes back when the start failed, and callers must
// check for it. The checks are EXPECT because gtest's fatal ASSERT cannot be used in a function
// that returns a value; a wrong or late ready message therefore marks the test failed but still
// returns the worker.
std::unique_ptr<Worker> StartFixture(std::vector<std::string> args = {}) {
  std::string error;
  auto worker = Worker::Start(WORKER_FIXTURE_PATH, args, &error);
  EXPECT_NE(worker, nullptr) << error;
  if (!worker) return nullptr;
  uint32_t type = 0;
  std::vector<uint8_t> payload;
  EXPECT_EQ(worker->channel().Receive(&type, &payload, 30000), Channel::Status::kMessage);
  EXPECT_EQ(type, uint32_t(kFixtureReady));
  return worker;
}

// The text goes without a terminating null, so an empty one is a frame with no payload. A failed
// ASSERT here returns from this helper and not from the test, which runs on to its next receive.
void Command(Worker* worker, uint32_t type, const std::string& text = "") {
  ASSERT_TRUE(worker->channel().Send(type, text.data(), text.size()));
}

/* What arrives until the channel closes: the fault, if one was sent. */
bool ReadUntilClosed(Worker* worker, Fault* fault) {
  bool faulted = false;
  uint32_t type = 0;
  std::vector<uint8_t> payload;
  for (;;) {
    // The 30 seconds are for one message, not for the whole reading; a worker that keeps sending
    // can hold the loop longer.
    const Channel::Status status = worker->channel().Receive(&type, &payload, 30000);
    if (status == Channel::Status::kClosed) return faulted;
    EXPECT_EQ(status, Channel::Status::kMessage) << "the worker neither died nor spoke";
    // The EXPECT above does not leave the loop. Without this return a silent worker would make the
    // loop time out again and again without end.
    if (status != Channel::Status::kMessage) return faulted;
    // Frames of other types are dropped, and reading goes on after a fault, since the caller also
    // wants to know that the channel closed.
    if (type == gauge_process::kFaultMessage) {
      EXPECT_TRUE(gauge_process::DecodeFault(payload, fault));
      faulted = true;
    }
  }
}

TEST(WorkerProcess, EchoesFramesOfEverySize) {
  auto worker = StartFixture();
  ASSERT_TRUE(worker);
  // Each echo is read back before the next text goes out, so one frame at a time is under way. The
  // sizes run from no payload at all to 70000 bytes, more than a 16-bit length could count
  // (65535).
  for (const std::string& text : {std::string(), std::string("x"), std::string(4096, 'a'), std::string(70000, 'b')}) {
    Command(worker.get(), kFixtureEcho, text);
    uint32_t type = 0;
    std::vector<uint8_t> payload;
    ASSERT_EQ(worker->channel().Receive(&type, &payload, 30000), Channel::Status::kMessage);
    EXPECT_EQ(type, uint32_t(kFixtureEcho));
    EXPECT_EQ(std::string(payload.begin(), payload.end()), text);
  }
  // Numbers travel to the fixture as decimal text; this one asks for a single frame of 5000000
  // bytes.
  Command(worker.get(), kFixtureBig, "5000000");
  uint32_t type = 0;
  std::vector<uint8_t> big;
  ASSERT_EQ(worker->channel().Receive(&type, &big, 30000), Channel::Status::kMessage);
  ASSERT_EQ(big.size(), 5000000u);
  // A sample is enough: steps of 9973 give 502 checks, the last at 4996473. The pattern repeats
  // after 256 bytes and the step is odd, so the samples meet all its phases. At i = 9973, for
  // example, 69811 cut to a byte is 179.
  for (size_t i = 0; i < big.size(); i += 9973) ASSERT_EQ(big[i], uint8_t(i * 7)) << i;
}

/* More than the receive queue holds: the sender is held back, nothing is lost or reordered. */
TEST(WorkerProcess, FloodArrivesWholeAndInOrder) {
  auto worker = StartFixture();
  ASSERT_TRUE(worker);
  Command(worker.get(), kFixtureFlood, "1300"); /* 20.8 MB */
  std::this_thread::sleep_for(std::chrono::milliseconds(300)); /* let the queue fill */
  for (int i = 0; i < 1300; ++i) {
    uint32_t type = 0;
    std::vector<uint8_t> payload;
    ASSERT_EQ(worker->channel().Receive(&type, &payload, 30000), Channel::Status::kMessage) << i;
    ASSERT_EQ(type, uint32_t(kFixtureFlood));
    // Starts at a value no frame carries. The number is copied out with memcpy because a byte
    // buffer is not an int to be read through a cast pointer; both ends run on one machine, so the
    // byte order agrees.
    int number = -1;
    std::memcpy(&number, payload.data(), sizeof number);
    ASSERT_EQ(number, i);
  }
}

/* What was batched when the worker crashed arrives whole, in order, before
 * the fault: here more than the channel holds while nobody reads, so the
 * crash guard itself must wait for room. */
TEST(WorkerProcess, ACrashDeliversTheBatchedFramesBeforeTheFault) {
  auto worker = StartFixture();
  ASSERT_TRUE(worker);
  Command(worker.get(), kFixtureCrashWithBacklog, "200"); /* 3.2 MB */
  // Nobody reads during this pause, which gives the worker time to run into its crash with the
  // backlog still unsent.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  uint32_t type = 0;
  std::vector<uint8_t> payload;
  // Takes exactly the 200 batched frames and leaves what follows to ReadUntilClosed below. A fault
  // that overtook the batch would show here as a wrong type, with the index where it came.
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(worker->channel().Receive(&type, &payload, 30000), Channel::Status::kMessage) << i;
    ASSERT_EQ(type, uint32_t(kFixtureFlood)) << i;
    // Checked before the copy below, which reads the first bytes of the payload.
    ASSERT_EQ(payload.size(), 16000u);
    int number = -1;
    std::memcpy(&number, payload.data(), sizeof number);
    ASSERT_EQ(number, i);
  }
  Fault fault;
  ASSERT_TRUE(ReadUntilClosed(worker.get(), &fault)) << "no fault message after the batch";
  EXPECT_EQ(fault.kind, kWindows ? Fault::Kind::kException : Fault::Kind::kSignal);
}

// One way to die and the two separate accounts of it: what the worker says about itself in its
// last message, and what the supervisor learns from the ended process. They are kept apart because
// they can differ.
struct FaultCase {
  const char* name;
  uint32_t command;
  Fault::Kind kind;      /* of the fault message */
  uint32_t code;         /* of the fault message */
  ExitStatus::Kind exit; /* how the process ended */
  uint32_t exitCode;
  const char* words;     /* in DescribeFault */
};

// On Windows an abort is where the two accounts part: the message says SIGABRT, while the process
// ends as an ordinary exit with status 3. Elsewhere the signal in the message is also the one that
// ends the process. An uncaught exception ends in abort on both, so its rows carry the abort's
// values.
std::vector<FaultCase> FaultCases() {
  if (kWindows) {
    return {
        {"null write", kFixtureNullWrite, Fault::Kind::kException, 0xC0000005u, ExitStatus::Kind::kException, 0xC0000005u,
         "exception 0xC0000005 (access violation)"},
        {"stack overflow", kFixtureStackOverflow, Fault::Kind::kException, 0xC00000FDu, ExitStatus::Kind::kException,
         0xC00000FDu, "stack overflow"},
        {"abort", kFixtureAbort, Fault::Kind::kAbort, SIGABRT, ExitStatus::Kind::kExited, 3, "SIGABRT (abort)"},
        {"uncaught exception", kFixtureThrow, Fault::Kind::kAbort, SIGABRT, ExitStatus::Kind::kExited, 3, "SIGABRT (abort)"},
    };
  }
  return {
      {"null write", kFixtureNullWrite, Fault::Kind::kSignal, SIGSEGV, ExitStatus::Kind::kSignal, SIGSEGV, "SIGSEGV at "},
      {"stack overflow", kFixtureStackOverflow, Fault::Kind::kSignal, SIGSEGV, ExitStatus::Kind::kSignal, SIGSEGV, "SIGSEGV"},
      {"abort", kFixtureAbort, Fault::Kind::kSignal, SIGABRT, ExitStatus::Kind::kSignal, SIGABRT, "SIGABRT (abort)"},
      {"uncaught exception", kFixtureThrow, Fault::Kind::kSignal, SIGABRT, ExitStatus::Kind::kSignal, SIGABRT, "SIGABRT"},
  };
}

TEST(WorkerProcess, EveryFaultIsReportedThenSeenInTheExitStatus) {
  for (const FaultCase& test : FaultCases()) {
    SCOPED_TRACE(test.name);
    // A fresh worker for each case, since the fault ends the one it happens in.
    auto worker = StartFixture();
    ASSERT_TRUE(worker);
    Command(worker.get(), test.command);
    Fault fault;
    ASSERT_TRUE(ReadUntilClosed(worker.get(), &fault)) << "no fault message";
    EXPECT_EQ(fault.kind, test.kind);
    EXPECT_EQ(fault.code, test.code);
    EXPECT_NE(gauge_process::DescribeFault(fault).find(test.words), std::string::npos) << gauge_process::DescribeFault(fault);
    // Asked after the channel has closed, so the fault message has been read in full before the
    // exit status is compared with it.
    const ExitStatus status = worker->Wait();
    EXPECT_EQ(status.kind, test.exit) << status.Text();
    EXPECT_EQ(status.code, test.exitCode) << status.Text();
  }
}

TEST(WorkerProcess, AFaultIsBlamedOnTheModuleItHappenedIn) {
  auto worker = StartFixture();
  ASSERT_TRUE(worker);
  Command(worker.get(), kFixtureFaultInLibrary, FAULT_LIBRARY_PATH);
  Fault fault;
  ASSERT_TRUE(ReadUntilClosed(worker.get(), &fault));
  // The module is given by file name alone, although the library was loaded by its path.
  EXPECT_EQ(fault.module, std::string("process_fault_library") + FAULT_LIBRARY_SUFFIX);
  EXPECT_GT(fault.moduleOffset, 0u);
  // Under 1 MiB: a small offset into the library, where an absolute address mistaken for one would
  // as a rule be far larger.
  EXPECT_LT(fault.moduleOffset, 1u << 20);
  EXPECT_EQ(fault.address, 0u); /* the null it wrote to */
  const std::string text = gauge_process::DescribeFault(fault);
  EXPECT_NE(text.find(" at process_fault_library" + std::string(FAULT_LIBRARY_SUFFIX) + "+0x"), std::string::npos) << text;
}

TEST(WorkerProcess, WithoutTheGuardTheExitStatusStillTellsTheFault) {
  auto worker = StartFixture({"--no-guard"});
  ASSERT_TRUE(worker);
  Command(worker.get(), kFixtureNullWrite);
  Fault fault;
  // No message may come from an unguarded worker: the channel just closes, and the exit status is
  // the one account left.
  EXPECT_FALSE(ReadUntilClosed(worker.get(), &fault));
  const ExitStatus status = worker->Wait();
  if (kWindows) {
    EXPECT_EQ(status.kind, ExitStatus::Kind::kException) << status.Text();
  } else {
    EXPECT_EQ(status.kind, ExitStatus::Kind::kSignal) << status.Text();
    EXPECT_EQ(status.Text(), "SIGSEGV");
  }
}

TEST(WorkerProcess, AnUnexpectedExitClosesTheChannelWithItsStatus) {
  // Status 0 is tested as well as 3: a worker that leaves cleanly without being told to must look
  // like an exit too, and not like a channel that merely fell silent.
  for (const char* code : {"0", "3"}) {
    auto worker = StartFixture();
    ASSERT_TRUE(worker);
    Command(worker.get(), kFixtureExit, code);
    Fault fault;
    EXPECT_FALSE(ReadUntilClosed(worker.get(), &fault));
    const ExitStatus status = worker->Wait();
    EXPECT_EQ(status.kind, ExitStatus::Kind::kExited);
    EXPECT_EQ(status.Text(), std::string("exit status ") + code);
  }
}

TEST(WorkerProcess, AHangIsATimeoutAndTheWorkerCanBeKilled) {
  auto worker = StartFixture();
  ASSERT_TRUE(worker);
  Command(worker.get(), kFixtureHang);
  uint32_t type = 0;
  std::vector<uint8_t> payload;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(worker->channel().Receive(&type, &payload, 200), Channel::Status::kTimeout);
  // Less than the 200 ms asked for, to allow for coarse timers, yet long enough to show that
  // Receive waited and did not return at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  worker->Kill();
  // Killing twice must do no harm and leave the outcome as it was.
  worker->Kill();
  const ExitStatus status = worker->Wait();
  EXPECT_EQ(status.kind, ExitStatus::Kind::kKilled);
  EXPECT_EQ(status.Text(), "killed by the supervisor");
  // The process can be reaped once, so a second Wait has to give the status kept from the first.
  EXPECT_EQ(worker->Wait().kind, ExitStatus::Kind::kKilled);
  // With the worker gone the answer is closed and no longer a timeout; callers can tell a dead
  // worker from a slow one.
  EXPECT_EQ(worker->channel().Receive(&type, &payload, 5000), Channel::Status::kClosed);
}

/* A hung worker is asked where it stands and answers without ending; once
 * reaped it is never asked again, since its process number may by then be
 * another program's, which the request's signal would end. */
TEST(WorkerProcess, AHungWorkerGivesItsStackAndAReapedOneIsNotAsked) {
  auto worker = StartFixture();
  ASSERT_TRUE(worker);
  Command(worker.get(), kFixtureHang);
  ASSERT_TRUE(worker->RequestStack());
  uint32_t type = 0;
  std::vector<uint8_t> payload;
  ASSERT_EQ(worker->channel().Receive(&type, &payload, 30000), Channel::Status::kMessage);
  ASSERT_EQ(type, uint32_t(gauge_process::kFaultMessage));
  Fault stack;
  ASSERT_TRUE(gauge_process::DecodeFault(payload, &stack));
  EXPECT_EQ(stack.kind, Fault::Kind::kStack);
  EXPECT_FALSE(stack.stack.empty());
  worker->Kill();
  // The status tells the two endings apart: had the stack request ended the worker, its own signal
  // or exit would stand here instead of the kill.
  EXPECT_EQ(worker->Wait().kind, ExitStatus::Kind::kKilled) << "the request ended the worker";
  EXPECT_FALSE(worker->RequestStack());
}

/* Stack requests that come while the worker is in the middle of its own
 * sends are answered once each send has ended, never inside one: every
 * frame of a flood arrives whole and in order among the answers. */
TEST(WorkerProcess, AStackAskedDuringItsOwnSendIsAnsweredAfterIt) {
  if (kWindows) GTEST_SKIP() << "a Windows worker answers from a thread of its own, which waits for a send under way as any sender does";
  auto worker = StartFixture();
  ASSERT_TRUE(worker);
  constexpr int kFrames = 2000; /* 32 MB: the worker spends its time sending */
  Command(worker.get(), kFixtureFlood, std::to_string(kFrames));
  int next = 0, stacks = 0, asked = 0;
  for (bool ended = false; !ended;) {
    // Requests are spread over the flood, at every fourth frame and at most 300 in all. If each
    // were accepted at its first try, the last would go out at frame 1196, well before the flood
    // ends. An answer read in between leaves next unchanged, so the same frame number may be asked
    // at twice. A refused request is not counted.
    if (next < kFrames && asked < 300 && next % 4 == 0) asked += worker->RequestStack() ? 1 : 0;
    uint32_t type = 0;
    std::vector<uint8_t> payload;
    ASSERT_EQ(worker->channel().Receive(&type, &payload, 30000), Channel::Status::kMessage)
        << "after " << next << " frames and " << stacks << " stacks";
    if (type == uint32_t(kFixtureFlood)) {
      int number = -1;
      ASSERT_EQ(payload.size(), 16000u);
      std::memcpy(&number, payload.data(), sizeof number);
      // Counts up only here, so stack answers in between do not disturb the numbering; a lost,
      // doubled or torn frame breaks it.
      ASSERT_EQ(number, next++);
    } else if (type == uint32_t(gauge_process::kFaultMessage)) {
      Fault stack;
      ASSERT_TRUE(gauge_process::DecodeFault(payload, &stack));
      EXPECT_EQ(stack.kind, Fault::Kind::kStack);
      ++stacks;
    } else {
      // An echo frame closes the flood. Anything else that is neither frame nor stack fails here.
      ASSERT_EQ(type, uint32_t(kFixtureEcho)) << "after " << next << " frames";
      ended = true;
    }
  }
  EXPECT_EQ(next, kFrames);
  EXPECT_GT(asked, 0);
  // One answer is enough; the test does not ask for as many answers as requests, and the loop ends
  // at the echo even if some are still to come.
  EXPECT_GT(stacks, 0) << "none of " << asked << " stack requests was answered";
  worker->Kill();
  worker->Wait();
}

TEST(WorkerProcess, AProgramThatCannotStartIsAnErrorNamingIt) {
  std::string error;
  auto worker = Worker::Start(std::string(WORKER_FIXTURE_PATH) + ".missing", {}, &error);
  EXPECT_EQ(worker, nullptr);
  EXPECT_NE(error.find(".missing"), std::string::npos) << error;
  EXPECT_NE(error.find("cannot start the worker"), std::string::npos) << error;
}

// The second start has the right option with a value that names no channel. It must not pass for a
// worker start, and connecting with it must fail with an error that quotes the option.
TEST(WorkerProcess, OnlyAWorkerStartCarriesAChannel) {
  char program[] = "gauge-host";
  char other[] = "--worker-channel=x";
  char* plain[] = {program, nullptr};
  char* bad[] = {program, other, nullptr};
  EXPECT_FALSE(gauge_process::IsWorkerStart(1, plain));
  EXPECT_FALSE(gauge_process::IsWorkerStart(2, bad));
  std::string error;
  EXPECT_EQ(gauge_process::ConnectToSupervisor(2, bad, &error), nullptr);
  EXPECT_NE(error.find("--worker-channel="), std::string::npos) << error;
}

Fault MakeFault(Fault::Kind kind, uint32_t code, uint64_t instruction, const char* module, uint64_t offset) {
  Fault fault;
  fault.kind = kind;
  fault.code = code;
  fault.instruction = instruction;
  fault.module = module;
  fault.moduleOffset = offset;
  return fault;
}

// Frames without function, file and line stand for code whose symbols were not found. The module
// is the path after its last slash: in "/g/flap.so" that slash is at 2, so the name starts at 3.
// With no slash, find_last_of gives npos, which wraps to 0 on adding 1 and keeps the whole path.
StackFrame MakeFrame(const char* path, uint64_t offset, bool host, const char* function = "", const char* file = "",
                     int line = 0) {
  StackFrame frame;
  frame.modulePath = path;
  frame.module = std::string(path).substr(std::string(path).find_last_of('/') + 1);
  frame.offset = offset;
  frame.host = host;
  frame.function = function;
  frame.file = file;
  frame.line = line;
  return frame;
}

// The place is module and offset when the module is known, else the bare instruction address
// (0x1234), else left out. The first case has both, and the module wins over 0x401a2f. Each fault
// is also sent through the wire form and back, and must read the same.
TEST(FaultText, DescribesEachKind) {
  struct Case {
    Fault fault;
    const char* text;
  } cases[] = {
      {MakeFault(Fault::Kind::kSignal, SIGSEGV, 0x401a2f, "autobrake.so", 0x1a2f), "SIGSEGV at autobrake.so+0x1a2f"},
      {MakeFault(Fault::Kind::kException, 0xC0000005u, 0x6d401a2f, "autobrake.dll", 0x1a2f),
       "exception 0xC0000005 (access violation) at autobrake.dll+0x1a2f"},
      {MakeFault(Fault::Kind::kAbort, SIGABRT, 0, "", 0), "SIGABRT (abort)"},
      {MakeFault(Fault::Kind::kSignal, SIGFPE, 0x1234, "", 0), "SIGFPE at 0x1234"},
      {MakeFault(Fault::Kind::kException, 0xE0000001u, 0, "", 0), "exception 0xE0000001"},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(gauge_process::DescribeFault(test.fault), test.text);
    Fault back;
    ASSERT_TRUE(gauge_process::DecodeFault(gauge_process::EncodeFault(test.fault), &back));
    EXPECT_EQ(gauge_process::DescribeFault(back), test.text);
  }
  // Five bytes are too few for a fault and must be refused. The table's first entry serves as the
  // output, which is harmless now that the loop is done with it.
  EXPECT_FALSE(gauge_process::DecodeFault(std::vector<uint8_t>(5), &cases[0].fault));
  EXPECT_EQ((ExitStatus{ExitStatus::Kind::kException, 0xC00000FDu}.Text()), "exception 0xC00000FD (stack overflow)");
}

/* The site is the plug-in's innermost frame, wherever the instruction was;
 * the host's frames fold, a recursion counts. */
TEST(FaultText, NamesThePluginsFrameAndFoldsTheHosts) {
  Fault inPlugin = MakeFault(Fault::Kind::kSignal, SIGSEGV, 0, "flap.so", 0x148e);
  // Two host frames in a row become one line that names both modules.
  inPlugin.stack = {MakeFrame("/g/flap.so", 0x148e, false, "DrawGauge", "flap.cpp", 99),
                    MakeFrame("/bin/gauge-host-worker", 0x10, true), MakeFrame("/lib/x86_64-linux-gnu/libc.so.6", 0x20, true)};
  // The instruction lies in libc, but the place reported is the plug-in's innermost frame,
  // flap.so+0x200. Of the three Fail frames the last two are the same and fold into "x 2"; the
  // first stands at another line and keeps its own.
  Fault inHost = MakeFault(Fault::Kind::kSignal, SIGABRT, 0, "libc.so.6", 0x9478f);
  inHost.stack = {MakeFrame("/lib/x86_64-linux-gnu/libc.so.6", 0x9478f, true), MakeFrame("/g/flap.so", 0x200, false, "Fail", "flap.cpp", 12),
                  MakeFrame("/g/flap.so", 0x210, false, "Fail", "flap.cpp", 14), MakeFrame("/g/flap.so", 0x210, false, "Fail", "flap.cpp", 14)};
  Fault bare = MakeFault(Fault::Kind::kSignal, SIGSEGV, 0, "flap.so", 0x148e);
  // Without symbols both the place and the stack line fall back to module and offset.
  bare.stack = {MakeFrame("/g/flap.so", 0x148e, false), MakeFrame("/bin/gauge-host-worker", 0x10, true)};
  struct Case {
    const Fault* fault;
    const char* text;
    std::vector<std::string> lines;
  } cases[] = {
      {&inPlugin, "SIGSEGV at flap.so+0x148e in DrawGauge at flap.cpp:99",
       {"DrawGauge at flap.cpp:99  (flap.so)", "... host frames (gauge-host-worker, libc.so.6)"}},
      {&inHost, "SIGABRT (abort) in Fail at flap.cpp:12 (flap.so+0x200)",
       {"... host frames (libc.so.6)", "Fail at flap.cpp:12  (flap.so)", "Fail at flap.cpp:14  (flap.so) x 2"}},
      {&bare, "SIGSEGV at flap.so+0x148e", {"flap.so+0x148e", "... host frames (gauge-host-worker)"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gauge_process::DescribeFault(*c.fault), c.text);
    EXPECT_EQ(gauge_process::StackLines(*c.fault), c.lines);
    /* The wire keeps the frames and which are the host's; names and lines are the supervisor's to find again. */
    Fault back;
    ASSERT_TRUE(gauge_process::DecodeFault(gauge_process::EncodeFault(*c.fault), &back));
    // Fatal, because the loop below indexes both stacks by the length of one.
    ASSERT_EQ(back.stack.size(), c.fault->stack.size());
    for (size_t i = 0; i < back.stack.size(); ++i) {
      EXPECT_EQ(back.stack[i].modulePath, c.fault->stack[i].modulePath);
      EXPECT_EQ(back.stack[i].offset, c.fault->stack[i].offset);
      EXPECT_EQ(back.stack[i].host, c.fault->stack[i].host);
    }
  }
}

TEST(FaultText, AGuardPageFaultNamesTheBlockItMissed) {
  alignas(64) static uint8_t block[64];
  // Registers bytes 16 to 47 of the buffer as the block, with 16 guarded bytes on either side: 0
  // to 15 before it and 48 to 63 after it. Distances count from the nearer edge: 60 is 12 past the
  // end at 48, and 8 is 8 before the start at 16. Byte 64 lies beyond the guard and byte 30 inside
  // the block, so neither is named.
  const int slot = gauge_process::RegisterGuardedBlock(block + 16, 32, 16, "surface of gauge 'flap'");
  ASSERT_GE(slot, 0);
  struct Case {
    uint64_t address;
    Fault::GuardSide side;
    uint64_t distance;
  } cases[] = {
      {uint64_t(uintptr_t(block + 48)), Fault::GuardSide::kPastEnd, 0},
      {uint64_t(uintptr_t(block + 60)), Fault::GuardSide::kPastEnd, 12},
      {uint64_t(uintptr_t(block + 64)), Fault::GuardSide::kNone, 0},
      {uint64_t(uintptr_t(block + 8)), Fault::GuardSide::kBeforeStart, 8},
      {uint64_t(uintptr_t(block + 30)), Fault::GuardSide::kNone, 0},
  };
  for (const Case& c : cases) {
    // Zeroed anew for each address, so an owner found for one case cannot show up in the next.
    gauge_process::FaultWire wire{};
    gauge_process::FindGuardedBlock(&wire, c.address);
    EXPECT_EQ(wire.guardSide, uint32_t(c.side)) << c.address - uintptr_t(block);
    EXPECT_EQ(wire.guardDistance, c.distance);
    // The owner is read by its length, not up to a null; a length of 0 gives the empty string
    // expected of a miss.
    EXPECT_EQ(std::string(wire.guardOwner, wire.guardOwnerLength), c.side == Fault::GuardSide::kNone ? "" : "surface of gauge 'flap'");
  }
  gauge_process::UnregisterGuardedBlock(slot);
  gauge_process::FaultWire wire{};
  // The same address that was named at distance 0 while the block was registered.
  gauge_process::FindGuardedBlock(&wire, uint64_t(uintptr_t(block + 48)));
  EXPECT_EQ(wire.guardSide, 0u) << "an unregistered block is no longer named";
}

}  // namespace
