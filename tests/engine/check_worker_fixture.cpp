/* check_worker_fixture.cpp - a check worker for the engine tests: it runs
 * RunCheckWorker, and its job (a word) says what the check does: tell
 * everything and return, crash, exit, fall silent, or refuse the job; and
 * "late-crash" returns and then crashes once its result has gone. */
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "engine/check_worker.h"

int main(int argc, char** argv) {
  std::string word;
  const int code = gauge_engine::RunCheckWorker(argc, argv, [&](const std::vector<uint8_t>& job,
                                                                gauge_engine::CheckListener* told, std::vector<uint8_t>* result) {
    word.assign(job.begin(), job.end());
    if (word == "refuse") return false;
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
