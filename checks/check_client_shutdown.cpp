// kiv_shutdown ends the client library's use but leaves the library loaded: the program reaches
// the client only through the bootstrap library's entry points, runs two full cycles against an
// address where nobody listens, and then asks the loader and the client's own handle numbering
// whether the library is still the one it was. No server runs: a connection is lazy and fails
// only when used. Where the bootstrap looks for the client is checked with copies of the
// libraries in a folder of their own.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kiv/kiv.h"

namespace {

constexpr char kNoServer[] = "unix:/nonexistent/kiv_client_tests.sock";
constexpr char kClientName[] = "libkiv_client.so";

// A query to an address where nobody listens fails at once; one that waited for a server would
// run into the client's call deadline, several seconds later.
constexpr std::chrono::milliseconds kDeadAddressBound(3000);

uintptr_t number_of(kiv_handle_t handle) { return reinterpret_cast<uintptr_t>(handle); }

TEST(KivClientShutdown, KeepsClientLibraryLoaded) {
  // The client numbers its handles upwards and never reuses one; a client unloaded and loaded
  // again would number afresh from the start.
  uintptr_t first_handle = 0;
  for (int r = 0; r < 2; ++r) {
    SCOPED_TRACE(r);
    ASSERT_EQ(KIV_ST_OK, kiv_init(0));
    kiv_handle_t handle = nullptr;
    ASSERT_EQ(KIV_ST_OK, kiv_connect(kNoServer, &handle, nullptr, nullptr, nullptr))
        << "libkiv_client.so is not on the library search path";
    ASSERT_NE(nullptr, handle);
    if (r == 0) {
      first_handle = number_of(handle);
    } else {
      EXPECT_GT(number_of(handle), first_handle)
          << "kiv_shutdown() unloaded libkiv_client.so: its handle numbering started afresh";
    }
    uint32_t list[KIV_MAX_NUM_DEVICES] = {};
    uint32_t count = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(KIV_ST_CLIENT_ERROR, kiv_device_get_all(handle, list, &count));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    EXPECT_LT(took.count(), kDeadAddressBound.count())
        << "ms: the query waited for a server at an address where nobody listens";
    EXPECT_EQ(0u, count);
    ASSERT_EQ(KIV_ST_OK, kiv_disconnect(handle));
    ASSERT_EQ(KIV_ST_OK, kiv_shutdown());
    void* probe = dlopen(kClientName, RTLD_LAZY | RTLD_NOLOAD);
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

// A copy of the bootstrap library, with or without a copy of the client beside it, in a fresh
// folder of the build tree (where code may be mapped, unlike some temporary folders), opened on
// its own beside the bootstrap the program links. Copies, not links: the loader knows a file it
// has already mapped by its identity, whatever the path.
class BootstrapCopy {
 public:
  explicit BootstrapCopy(bool with_client) {
    std::string folder = KIV_SCRATCH_DIR "/kiv_bootstrap_XXXXXX";
    if (mkdtemp(&folder[0]) == nullptr) return;
    folder_ = folder;
    if (!copy(KIV_BOOTSTRAP_FILE, "libkiv_bootstrap.so") ||
        (with_client && !copy(KIV_CLIENT_FILE, kClientName))) {
      return;
    }
    library_ = dlopen(path("libkiv_bootstrap.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library_ == nullptr) return;
    init_ = reinterpret_cast<kiv_status_t (*)(uint64_t)>(dlsym(library_, "kiv_init"));
    shutdown_ = reinterpret_cast<kiv_status_t (*)()>(dlsym(library_, "kiv_shutdown"));
  }

  ~BootstrapCopy() {
    if (library_ != nullptr) dlclose(library_);
    for (const std::string& file : files_) unlink(file.c_str());
    if (!folder_.empty()) rmdir(folder_.c_str());
  }

  bool opened() const { return init_ != nullptr && shutdown_ != nullptr; }
  kiv_status_t init() { return init_(0); }
  kiv_status_t shutdown() { return shutdown_(); }

  // Whether the loader holds the client copied beside this bootstrap.
  bool holds_own_client() const {
    void* probe = dlopen(path(kClientName).c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (probe != nullptr) dlclose(probe);
    return probe != nullptr;
  }

 private:
  std::string path(const char* name) const { return folder_ + "/" + name; }

  bool copy(const char* from, const char* name) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(path(name), std::ios::binary);
    files_.push_back(path(name));
    return in && out && (out << in.rdbuf()) && out.flush();
  }

  std::string folder_;
  std::vector<std::string> files_;
  void* library_ = nullptr;
  kiv_status_t (*init_)(uint64_t) = nullptr;
  kiv_status_t (*shutdown_)() = nullptr;
};

// The child's whole life: nothing has loaded a client before, so the copy's must be the one the
// bootstrap found beside itself. (A second client in one process would register its schema
// twice.)
[[noreturn]] void load_client_beside_copy() {
  bool ok = false;
  {
    BootstrapCopy copy(true);
    const kiv_status_t status = copy.opened() ? copy.init() : KIV_ST_FAIL_LOAD_MODULE;
    const bool beside = copy.holds_own_client();
    ok = status == KIV_ST_OK && beside && copy.shutdown() == KIV_ST_OK;
    if (!ok) {
      std::fprintf(stderr, "kiv_init %d, client beside the bootstrap %s\n", status,
                   beside ? "loaded" : "not loaded");
    }
  }
  std::fflush(stderr);
  _exit(ok ? 0 : 1);
}

// The bootstrap looks for the client in its own folder first. In the copy, an exported name
// binds to the definition in the bootstrap the program links, which was loaded first; only a
// symbol that nothing else can take over tells the copy where it lies.
TEST(KivClientShutdown, FindsTheClientBesideItself) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(load_client_beside_copy(), ::testing::ExitedWithCode(0), "");
}

TEST(KivClientShutdown, FallsBackToTheLoadersSearchByName) {
  // The program's bootstrap loads the client, so the loader knows it by name.
  ASSERT_EQ(KIV_ST_OK, kiv_init(0));
  {
    BootstrapCopy copy(false);
    ASSERT_TRUE(copy.opened());
    EXPECT_EQ(KIV_ST_OK, copy.init());
    EXPECT_EQ(KIV_ST_OK, copy.shutdown());
  }
  EXPECT_EQ(KIV_ST_OK, kiv_shutdown());
}

}  // namespace
