/* check_worker_fixture.cpp - a check worker for the engine tests: it runs
 * RunCheckWorker, and its job (a word) says what the check does: tell
 * everything and return, crash, exit, fall silent, or refuse the job; and
 * "late-crash" returns and then crashes once its result has gone; "process"
 * answers with its process id, and "count" with how many jobs it has run. */
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "engine/check_worker.h"

#if defined(_WIN32)
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

int main(int argc, char** argv) {
  std::string word;
  int jobs = 0;
  const int code = gauge_engine::RunCheckWorker(argc, argv, [&](const std::vector<uint8_t>& job,
                                                                gauge_engine::CheckListener* told, std::vector<uint8_t>* result) {
    word.assign(job.begin(), job.end());
    ++jobs;
    if (word == "refuse") return false;
    if (word == "process" || word == "count") {
      const std::string text = std::to_string(word == "process" ? long(getpid()) : long(jobs));
      result->assign(text.begin(), text.end());
      return true;
    }
    told->Progress(word + " begins");
    if (word == "tell") {
      told->Guarded({0x1000, 0x2000, 4096});
      told->FuzzPanel("panel 10 10\n");
      told->FuzzFrame("{\"frame\":1}");
      told->FuzzFrame("{\"frame\":2}");
      told->Progress("tell ends");
    } else if (word == "crash") {
      *static_cast<volatile int*>(nullptr) = 1;
    } else if (word == "exit") {
      std::exit(7);
    } else if (word == "silent") {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    result->assign(job.rbegin(), job.rend());
    return true;
  });
  if (word == "late-crash") *static_cast<volatile int*>(nullptr) = 1;
  return code;
}
