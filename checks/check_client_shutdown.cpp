// kiv_shutdown ends the client library's use but leaves the library loaded: the program reaches
// the client only through the bootstrap library's entry points, runs two full cycles against an
// address where nobody listens, and then asks the loader and the client's own handle numbering
// whether the library is still the one it was. No server runs: a connection is lazy and fails
// only when used. Where the bootstrap looks for the client is checked with copies of the
// libraries in a folder of their own.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kiv/kiv.h"
#include "log_capture.h"

namespace {

constexpr char kNoServer[] = "unix:/nonexistent/kiv_client_tests.sock";
constexpr char kClientName[] = "libkiv_client.so";
// What the bootstrap's line says of a refused candidate the loader keeps.
constexpr char kStayedLoaded[] =
    "the refused library stayed loaded, and the search by name finds it again and cannot pass it";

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

// A fresh folder in the build tree (where code may be mapped, unlike some temporary folders)
// whose subfolder lib takes copies of files; removed with everything the case put in it.
// Copies, not links: the loader knows a file it has already mapped by its identity, whatever
// the path.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string folder = KIV_SCRATCH_DIR "/kiv_bootstrap_XXXXXX";
    if (mkdtemp(&folder[0]) == nullptr) return;
    root_ = folder;
    if (mkdir((root_ + "/lib").c_str(), 0755) == 0) lib_made_ = true;
  }
  ~ScratchFolder() {
    for (const std::string& file : files_) unlink(file.c_str());
    if (lib_made_) rmdir((root_ + "/lib").c_str());
    if (!root_.empty()) rmdir(root_.c_str());
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::string& root() const { return root_; }
  std::string lib(const char* name) const { return root_ + "/lib/" + name; }

  // Copies `from` into lib as `name`.
  bool copy(const char* from, const char* name) {
    if (!lib_made_) return false;
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(lib(name), std::ios::binary);
    files_.push_back(lib(name));
    return in && out && (out << in.rdbuf()) && out.flush();
  }

  // The decoy's marker in this folder, removed with it; the decoy leaves it when it is loaded.
  std::string decoy_marker() {
    files_.push_back(root_ + "/decoy_loaded");
    setenv("KIV_DECOY_MARKER", files_.back().c_str(), 1);
    return files_.back();
  }

 private:
  std::string root_;
  bool lib_made_ = false;
  std::vector<std::string> files_;
};

bool exists(const std::string& file) { return access(file.c_str(), F_OK) == 0; }

// What lies beside a bootstrap copy under the client's file name: a decoy that the loader lets
// go again, or one linked to stay loaded under the client's soname.
enum class Beside { kNothing, kClient, kDecoy, kStickyDecoy };

// A copy of the bootstrap library in a scratch folder's lib, with what `beside` asks for beside
// it, opened on its own beside the bootstrap the program links: by its full path, or, like a
// program started in the scratch folder with a relative library path, as lib/ and its name.
class BootstrapCopy {
 public:
  // kFromRemovedFolder: by a relative path from a working folder that is removed by then.
  enum Open { kByFullPath, kByRelativePath, kFromRemovedFolder };

  explicit BootstrapCopy(Beside beside, Open open = kByFullPath) {
    const char* client = beside == Beside::kClient         ? KIV_CLIENT_FILE
                         : beside == Beside::kDecoy        ? KIV_DECOY_FILE
                         : beside == Beside::kStickyDecoy ? KIV_STICKY_DECOY_FILE
                                                           : nullptr;
    if (!folder_.copy(KIV_BOOTSTRAP_FILE, kBootstrapName) ||
        (client != nullptr && !folder_.copy(client, kClientName))) {
      return;
    }
    if (open != kByFullPath) {
      // A folder removed while it is the working folder leaves the process's working folder
      // without a path; its parent is still reached by "..".
      const std::string gone = folder_.root() + "/gone";
      const bool removed = open == kFromRemovedFolder;
      char* was = getcwd(nullptr, 0);
      if (was == nullptr || (removed && mkdir(gone.c_str(), 0755) != 0) ||
          chdir(removed ? gone.c_str() : folder_.root().c_str()) != 0) {
        free(was);
        return;
      }
      if (!removed || rmdir(gone.c_str()) == 0) {
        const std::string path = removed ? "../lib/" : "lib/";
        library_ = dlopen((path + kBootstrapName).c_str(), RTLD_NOW | RTLD_LOCAL);
      }
      if (chdir(was) != 0) std::perror("chdir");
      free(was);
    } else {
      library_ = dlopen(folder_.lib(kBootstrapName).c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    if (library_ == nullptr) return;
    init_ = reinterpret_cast<kiv_status_t (*)(uint64_t)>(dlsym(library_, "kiv_init"));
    shutdown_ = reinterpret_cast<kiv_status_t (*)()>(dlsym(library_, "kiv_shutdown"));
  }

  ~BootstrapCopy() {
    if (library_ != nullptr) dlclose(library_);
  }

  bool opened() const { return init_ != nullptr && shutdown_ != nullptr; }
  kiv_status_t init() { return init_(0); }
  kiv_status_t shutdown() { return shutdown_(); }
  ScratchFolder& folder() { return folder_; }

  // Whether the loader holds the library copied beside this bootstrap under the client's name.
  bool holds_own_client() const {
    void* probe = dlopen(folder_.lib(kClientName).c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (probe != nullptr) dlclose(probe);
    return probe != nullptr;
  }

 private:
  static constexpr char kBootstrapName[] = "libkiv_bootstrap.so";

  ScratchFolder folder_;  // first, so it goes last
  void* library_ = nullptr;
  kiv_status_t (*init_)(uint64_t) = nullptr;
  kiv_status_t (*shutdown_)() = nullptr;
};

constexpr char BootstrapCopy::kBootstrapName[];

// The child's whole life: nothing has loaded a client before, so the copy's must be the one the
// bootstrap found beside itself. (A second client in one process would register its schema
// twice.)
[[noreturn]] void load_client_beside_copy() {
  bool ok = false;
  {
    BootstrapCopy copy(Beside::kClient);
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

// With nothing beside the bootstrap, or only a library under the client's name that bears no
// entry table (refused and let go again), the search goes on to the loader's search by name.
TEST(KivClientShutdown, FallsBackToTheLoadersSearchByName) {
  struct Row {
    const char* name;
    Beside beside;
  };
  const Row rows[] = {{"nothing beside the bootstrap", Beside::kNothing},
                      {"a library without an entry table beside it", Beside::kDecoy}};
  // The program's bootstrap loads the client, so the loader knows it by name.
  ASSERT_EQ(KIV_ST_OK, kiv_init(0));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BootstrapCopy copy(row.beside);
    ASSERT_TRUE(copy.opened());
    const std::string marker = copy.folder().decoy_marker();
    EXPECT_EQ(KIV_ST_OK, copy.init());
    if (row.beside == Beside::kDecoy) {
      EXPECT_TRUE(exists(marker)) << "the bootstrap did not look beside itself";
    }
    EXPECT_FALSE(copy.holds_own_client()) << "the refused library stays loaded";
    EXPECT_EQ(KIV_ST_OK, copy.shutdown());
  }
  EXPECT_EQ(KIV_ST_OK, kiv_shutdown());
}

// The descriptors open in this process.
std::set<int> open_descriptors() {
  std::set<int> open;
  for (int fd = 0; fd < 1024; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) open.insert(fd);
  }
  return open;
}

// Covers /proc with an empty folder in a mount namespace of this process's own, as on a system
// without /proc. Needs a single thread; false, with the reason in *why, where it cannot be done.
bool hide_proc(std::string* why) {
  // As root, or else in a user namespace of its own, where unprivileged ones are allowed.
  if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    *why = std::string("cannot make a mount namespace: ") + std::strerror(errno);
    return false;
  }
  // Nothing mounted below may reach the mounts of the rest of the machine.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    *why = std::string("cannot make the mounts private: ") + std::strerror(errno);
    return false;
  }
  if (mount("none", "/proc", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=16k") != 0) {
    *why = std::string("cannot cover /proc: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// Whether hide_proc() can be done here, tried in a child of its own.
bool can_hide_proc(std::string* why) {
  const pid_t child = fork();
  if (child < 0) {
    *why = std::string("cannot fork: ") + std::strerror(errno);
    return false;
  }
  if (child == 0) {
    std::string ignored;
    _exit(hide_proc(&ignored) ? 0 : 1);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *why = "this process may not make a mount namespace of its own (neither as root nor in a user "
           "namespace)";
    return false;
  }
  return true;
}

// What happens between the bootstrap's loading and kiv_init.
enum class Then {
  kNothing,
  // The program closes the descriptor that holds the bootstrap's folder and gets its number for
  // a folder of its own, whose lib holds a decoy.
  kNumberTakenByAnotherFolder,
  // The system has no /proc (hidden before the bootstrap is loaded).
  kNoProc,
};

// The child's whole life: a bootstrap opened by a relative path, beside its client, from a working
// folder that is changed since to one whose lib holds a decoy under the client's name, or that is
// removed before the bootstrap settles where it lies. The child starts with the relative library
// path "lib", so the loader's search by name, too, reads the working folder. The bootstrap must
// take its own client, the one the relative path meant when it was opened, or, where it can no
// longer reach the folder that path meant, load no client at all and say so.
[[noreturn]] void init_after_the_working_folder_changed(BootstrapCopy::Open open, Then then,
                                                        bool loads) {
  bool ok = false;
  {
    std::string why;
    if (then == Then::kNoProc && !hide_proc(&why)) {
      std::fprintf(stderr, "%s\n", why.c_str());
      std::fflush(stderr);
      _exit(1);
    }
    LogCapture log;
    ScratchFolder elsewhere;
    const bool decoy_placed = elsewhere.copy(KIV_DECOY_FILE, kClientName);
    const std::string marker = elsewhere.decoy_marker();
    const std::set<int> before = open_descriptors();
    BootstrapCopy copy(Beside::kClient, open);
    bool set_up = decoy_placed && copy.opened();
    if (then == Then::kNumberTakenByAnotherFolder) {
      // The one descriptor the bootstrap opened: its folder's.
      std::set<int> taken = open_descriptors();
      for (int fd : before) taken.erase(fd);
      const int other = ::open((elsewhere.root() + "/lib").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      set_up = set_up && taken.size() == 1 && other >= 0 &&
               dup2(other, *taken.begin()) == *taken.begin();
      if (other >= 0) close(other);
    }
    char* was = getcwd(nullptr, 0);
    kiv_status_t status = KIV_ST_UNKNOWN_ERROR;
    if (set_up && was != nullptr && chdir(elsewhere.root().c_str()) == 0) {
      status = copy.init();
      if (chdir(was) != 0) std::perror("chdir");
    }
    free(was);
    const bool decoy = exists(marker);
    const bool beside = copy.holds_own_client();
    if (loads) {
      ok = status == KIV_ST_OK && !decoy && beside && copy.shutdown() == KIV_ST_OK;
    } else {
      ok = status == KIV_ST_FAIL_LOAD_MODULE && !decoy && !beside &&
           log.has_at("ERROR", "no client is opened by a path relative to the working folder");
    }
    if (!ok) {
      std::fprintf(stderr, "kiv_init %d, decoy %s, client beside the bootstrap %s\n", status,
                   decoy ? "loaded" : "not loaded", beside ? "loaded" : "not loaded");
    }
  }
  std::fflush(stderr);
  _exit(ok ? 0 : 1);
}

// Where the bootstrap lies is settled while it is loaded: a relative path it was found by is
// never read again against a working folder that has changed since, nor, when the working
// folder had no path left to settle it against, against any other. The descriptor that then holds
// its folder is used only while it still holds that folder and its path leads there; otherwise no
// client is loaded.
TEST(KivClientShutdown, NeverOpensAClientByARelativePath) {
  struct Row {
    const char* name;
    BootstrapCopy::Open open;
    Then then;
    bool loads;  // its own client; otherwise none
  };
  const Row rows[] = {
      {"the working folder changed", BootstrapCopy::kByRelativePath, Then::kNothing, true},
      {"the working folder removed before loading", BootstrapCopy::kFromRemovedFolder,
       Then::kNothing, true},
      {"the working folder removed, its holder's number taken by another folder",
       BootstrapCopy::kFromRemovedFolder, Then::kNumberTakenByAnotherFolder, false},
      // Last, as it may be skipped.
      {"the working folder removed, on a system without /proc", BootstrapCopy::kFromRemovedFolder,
       Then::kNoProc, false},
  };
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  const char* library_path = getenv("LD_LIBRARY_PATH");
  const std::string kept = library_path != nullptr ? library_path : "";
  // Read by the child's loader when it starts; the running program's loader read its own.
  setenv("LD_LIBRARY_PATH", "lib", 1);
  std::string skipped;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.then == Then::kNoProc && !can_hide_proc(&skipped)) break;
    EXPECT_EXIT(init_after_the_working_folder_changed(row.open, row.then, row.loads),
                ::testing::ExitedWithCode(0), "");
  }
  if (library_path != nullptr) {
    setenv("LD_LIBRARY_PATH", kept.c_str(), 1);
  } else {
    unsetenv("LD_LIBRARY_PATH");
  }
  if (!skipped.empty()) GTEST_SKIP() << "the row without /proc: " << skipped;
}

// The child's whole life: beside the bootstrap copy lies a library under the client's name and
// soname, without an entry table, linked to stay loaded. Refused, it stays, and the loader's
// search by name finds it again by its soname: kiv_init cannot load a client, and its line says
// why, naming the refusal once.
[[noreturn]] void init_beside_a_refused_library_that_stays() {
  bool ok = false;
  {
    LogCapture log;
    BootstrapCopy copy(Beside::kStickyDecoy);
    const kiv_status_t status = copy.opened() ? copy.init() : KIV_ST_OK;
    const std::string line = log.line_at("ERROR", "Cannot load the client library");
    size_t refusals = 0;
    for (size_t at = line.find("no entry table"); at != std::string::npos;
         at = line.find("no entry table", at + 1)) {
      ++refusals;
    }
    const bool said = line.find(kStayedLoaded) != std::string::npos;
    ok = copy.opened() && status == KIV_ST_FAIL_LOAD_MODULE && refusals == 1 && said;
    if (!ok) {
      std::fprintf(stderr, "kiv_init %d, the refusal named %zu times, %s: %s\n", status, refusals,
                   said ? "saying it stayed loaded" : "not saying it stayed loaded",
                   line.c_str());
    }
  }
  std::fflush(stderr);
  _exit(ok ? 0 : 1);
}

TEST(KivClientShutdown, SaysARefusedLibraryStayedLoaded) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(init_beside_a_refused_library_that_stays(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
