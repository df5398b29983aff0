// A bound on a call that may hang, for the check programs that start threads of their own.
#ifndef CHECKS_FINISH_WITHIN_H_
#define CHECKS_FINISH_WITHIN_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <thread>

// Runs `call` on a thread of its own. A call that has not returned within 30 s can never be
// joined, so the program ends there with status 1 and `message` on standard error.
inline void finish_within_30s(const std::function<void()>& call, const char* message) {
  std::promise<void> done;
  std::future<void> returned = done.get_future();
  std::thread caller([&call, &done] {
    call();
    done.set_value();
  });
  if (returned.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << message;
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", message);
    _exit(1);
  }
  caller.join();
}

#endif  // CHECKS_FINISH_WITHIN_H_
