// kiv_shutdown ends the client library's use but leaves the library loaded: the program reaches
// the client only through the bootstrap library's entry points, runs two full cycles against an
// address where nobody listens, and then asks the loader whether the library is still there. No
// server runs: a connection is lazy and fails only when used.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "kiv/kiv.h"

namespace {

constexpr char kNoServer[] = "unix:/nonexistent/kiv_client_tests.sock";

TEST(KivClientShutdown, KeepsClientLibraryLoaded) {
  for (int r = 0; r < 2; ++r) {
    SCOPED_TRACE(r);
    ASSERT_EQ(KIV_ST_OK, kiv_init(0));
    kiv_handle_t handle = nullptr;
    ASSERT_EQ(KIV_ST_OK, kiv_connect(kNoServer, &handle, nullptr, nullptr, nullptr))
        << "libkiv_client.so is not on the library search path";
    ASSERT_NE(nullptr, handle);
    uint32_t list[KIV_MAX_NUM_DEVICES] = {};
    uint32_t count = 0;
    EXPECT_EQ(KIV_ST_CLIENT_ERROR, kiv_device_get_all(handle, list, &count));
    EXPECT_EQ(0u, count);
    ASSERT_EQ(KIV_ST_OK, kiv_disconnect(handle));
    ASSERT_EQ(KIV_ST_OK, kiv_shutdown());
    void* probe = dlopen("libkiv_client.so", RTLD_LAZY | RTLD_NOLOAD);
    EXPECT_NE(nullptr, probe) << "kiv_shutdown() unloaded libkiv_client.so";
    if (probe != nullptr) dlclose(probe);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
}

// A handle the client did not hand out, or has closed, is refused without being followed, and
// credentials it cannot use are refused rather than dropped for an unprotected channel.
TEST(KivClientShutdown, RefusesHandlesAndCredentialsItCannotUse) {
  ASSERT_EQ(KIV_ST_OK, kiv_init(0));
  uint32_t list[KIV_MAX_NUM_DEVICES] = {};
  uint32_t count = 0;
  EXPECT_EQ(KIV_ST_INVALID_HANDLER, kiv_device_get_all(nullptr, list, &count));
  EXPECT_EQ(KIV_ST_INVALID_HANDLER,
            kiv_device_get_all(reinterpret_cast<kiv_handle_t>(list), list, &count));
  kiv_handle_t handle = nullptr;
  EXPECT_EQ(KIV_ST_NOT_SUPPORTED, kiv_connect(kNoServer, &handle, "ca.pem", nullptr, nullptr));
  EXPECT_EQ(nullptr, handle);
  ASSERT_EQ(KIV_ST_OK, kiv_connect(kNoServer, &handle, nullptr, nullptr, nullptr));
  ASSERT_EQ(KIV_ST_OK, kiv_disconnect(handle));
  EXPECT_EQ(KIV_ST_INVALID_HANDLER, kiv_device_get_all(handle, list, &count));
  EXPECT_EQ(KIV_ST_INVALID_HANDLER, kiv_disconnect(handle));
  EXPECT_EQ(0u, count);
  EXPECT_EQ(KIV_ST_OK, kiv_shutdown());
}

}  // namespace
