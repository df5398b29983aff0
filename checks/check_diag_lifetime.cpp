// Checks of the runtime diagnostics module's object lifetimes and outcomes, and of the timer set
// every check object holds. The program defines every HSA runtime function the module calls
// through the fake runtime of fake_hsa_runtime.h, which counts references and live objects.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <hsa/hsa.h>
#include <hsa/hsa_ext_jov.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kiv/kiv.h"
#include "kiv_lib/KivPerfTimer.h"
#include "kiv_modules/kiv_nulb/KivDiagnosticLib.h"
#include "kiv_modules/kiv_nulb/KivNulbBase.h"
#include "kiv_modules/kiv_nulb/MemoryAccessTest.h"
#include "kiv_modules/kiv_nulb/MemoryTest.h"
#include "kiv_modules/kiv_nulb/TestBase.h"
#include "kiv_modules/kiv_nulb/base_nulb_utils.h"
#include "kiv_modules/kiv_nulb/common.h"
#include "fake_hsa_runtime.h"
#include "finish_within.h"
#include "log_capture.h"

namespace {

// Drives the NULb diagnostics module's C entry points and its check classes against the fake HSA
// runtime. After each run it compares the outcome, the texts, and the fake's counts of references,
// loads and live objects. Replacements for open, openat and fopen let a test act at the moment the
// module opens a code object (OpenHook), or record whether each descriptor is close-on-exec
// (OpenedDescriptors). KernelFiles builds placeholder code-object folders from a Placement row and
// makes them the working directory. The NulbDiagLifetime fixture reads the shared fake only
// through Locked, and Restart destroys the module before each table row. The TimerSet suite shares
// one timer set, built once for all its tests.
constexpr char kInterruptVariable[] = "HSA_ENABLE_INTERRUPT";

// Stands in for another user who acts at the very moment the module opens a code object: once
// armed, the first open of a path whose last part is the armed name runs the action just before
// the real open. The program's open and openat below replace the C library's, so this happens
// in whichever of them the module calls, at that call. The hook's mutex guards its two fields.
class OpenHook {
 public:
  // Replaces any earlier arming. armed() and before_open both test whether the action is set, so
  // disarm's null action leaves the hook unarmed whatever name it stores.
  static void arm(const std::string& name, std::function<void()> action) {
    std::lock_guard<std::mutex> lock(mutex());
    name_() = name;
    action_() = std::move(action);
  }
  // Before_open empties the action when it fires. So a hook still armed after a run means the
  // module never opened a path whose last part is the armed name.
  static bool armed() {
    std::lock_guard<std::mutex> lock(mutex());
    return static_cast<bool>(action_());
  }
  static void disarm() { arm("", nullptr); }
  // Only the text after the last slash is compared, so "./x.hsaco", "/a/b/x.hsaco" and "x.hsaco"
  // all match an armed "x.hsaco". A null path or an unarmed hook returns at once and leaves the
  // open untouched.
  static void before_open(const char* path) {
    if (path == nullptr) return;
    std::function<void()> action;
    {
      std::lock_guard<std::mutex> lock(mutex());
      if (!action_()) return;
      const char* slash = std::strrchr(path, '/');
      if (name_() != (slash != nullptr ? slash + 1 : path)) return;
      // The action is swapped out under the lock, so it fires at most once. A second open of the
      // same name finds the stored action empty and returns.
      std::swap(action, action_());
    }
    // The action runs after the lock is released. An action that itself opens a file, such as
    // rename's own lookups, can therefore reach before_open again without blocking on the hook's
    // mutex.
    action();
  }

 private:
  // Function-local statics are built on their first use. The hook therefore works for any open,
  // whenever the replaced open is first called.
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::string& name_() {
    static std::string name;
    return name;
  }
  static std::function<void()>& action_() {
    static std::function<void()> action;
    return action;
  }
};

// Records, while on, each path the program opens through open, openat or fopen and whether the
// descriptor it got is closed on exec. The recorder's mutex guards its two fields.
class OpenedDescriptors {
 public:
  // One recorded open: the path exactly as the caller passed it, and whether FD_CLOEXEC was set on
  // the descriptor right after the open.
  struct Opened {
    std::string path;
    bool close_on_exec;
  };
  // Clears whatever an earlier recording left, so stop returns only the opens made between this
  // start and that stop.
  static void start() {
    std::lock_guard<std::mutex> lock(mutex());
    on() = true;
    opened().clear();
  }
  // Turns recording off and hands over the list. The exchange leaves an empty list behind for the
  // next start.
  static std::vector<Opened> stop() {
    std::lock_guard<std::mutex> lock(mutex());
    on() = false;
    return std::exchange(opened(), {});
  }
  // Leaves errno as the open left it: callers read it after a failed open.
  static void record(const char* path, int fd) {
    // A failed open (negative descriptor) or a null path is not recorded. Only descriptors that
    // exist can be asked for their flags.
    if (path == nullptr || fd < 0) return;
    // Saved before the lock and fcntl, either of which may set errno, so the caller of open still
    // sees the errno its own open produced.
    const int saved_errno = errno;
    {
      std::lock_guard<std::mutex> lock(mutex());
      if (on()) {
        // The flags are read immediately after the open. A failing fcntl counts as not
        // close-on-exec, and the close-on-exec test then fails for that path.
        const int flags = fcntl(fd, F_GETFD);
        opened().push_back({path, flags >= 0 && (flags & FD_CLOEXEC) != 0});
      }
    }
    errno = saved_errno;
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static bool& on() {
    static bool value = false;
    return value;
  }
  static std::vector<Opened>& opened() {
    static std::vector<Opened> list;
    return list;
  }
};

// The mode argument exists only when the flags create a file.
mode_t open_mode(int flags, va_list args) {
  // O_TMPFILE is compared as a whole mask because its value includes O_DIRECTORY's bit. A bare bit
  // test would also match a plain O_DIRECTORY open and read a mode argument that was never passed.
  // The mode is read as int because variadic arguments are promoted.
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE
             ? static_cast<mode_t>(va_arg(args, int))
             : 0;
}

// RTLD_NEXT finds the next definition after this program's in the lookup order. The replacements
// below therefore reach the real function instead of calling themselves.
template <typename Fn>
Fn next_definition(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// The program's open, openat and fopen: each calls the definition it stands in front of (the C
// library's, or a sanitizer's in front of that) and records what it opened; open and openat
// run the hook first.
extern "C" {

// The optional mode is read before the hook runs and is always passed on as a third argument; the
// callee ignores it when the flags create nothing. The hook fires before the real open, so a
// rename it makes decides which file this very open gets.
int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = open_mode(flags, args);
  va_end(args);
  OpenHook::before_open(path);
  // The lookup runs once, on the first call, and the static pointer is reused by every later open.
  static const auto next = next_definition<int (*)(const char*, int, ...)>("open");
  const int fd = next(path, flags, mode);
  // Recording after the real open sees the descriptor actually returned, including one for a file
  // the hook has just renamed into place.
  OpenedDescriptors::record(path, fd);
  return fd;
}

// Follows the same steps as open, passing the directory descriptor through. The hook still matches
// on the path's last part, whatever directory the path is relative to.
int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = open_mode(flags, args);
  va_end(args);
  OpenHook::before_open(path);
  static const auto next = next_definition<int (*)(int, const char*, int, ...)>("openat");
  const int fd = next(dir, path, flags, mode);
  OpenedDescriptors::record(path, fd);
  return fd;
}

// fopen runs no hook and only records. The stream's descriptor is taken through fileno, and only
// when the open succeeded.
FILE* fopen(const char* path, const char* mode) {
  static const auto next = next_definition<FILE* (*)(const char*, const char*)>("fopen");
  FILE* file = next(path, mode);
  if (file != nullptr) OpenedDescriptors::record(path, fileno(file));
  return file;
}

}  // extern "C"

namespace {

// A uid of -1 makes chown leave the owner as it is. Placement's defaults use it to keep the
// creating user as owner.
constexpr uid_t kKeepOwner = static_cast<uid_t>(-1);
// The uid that refusal texts expect as "owned by user 4321". Giving a file to it needs root, which
// is why the rows that use it skip otherwise.
constexpr uid_t kOtherUser = 4321;

// Modes and owners of the placeholder folders and files; an owner of -1 leaves the creator's.
struct Placement {
  // Positional rows such as {0700, 0600, kKeep, kKeep, 0, kKeep, 0700, true} fill these fields in
  // declaration order. Reordering the fields changes what every table below means.
  mode_t folder_mode = 0700;
  mode_t file_mode = 0600;
  uid_t folder_owner = kKeepOwner;
  uid_t file_owner = kKeepOwner;
  // Not 0: the working folder lies inside a fresh folder of this mode and owner.
  mode_t above_mode = 0;
  uid_t above_owner = kKeepOwner;
  // Not 0: each file name is a link to the file of that name in a folder of this mode beside
  // the working folder.
  mode_t link_folder_mode = 0;
  // With link_folder_mode: the links lead nowhere, their files are never made.
  bool dangling_links = false;
};

// Empty code-object files in a fresh folder that becomes the working directory for the scope:
// they are found there first, and nowhere else once the scope ends.
class KernelFiles {
 public:
  // With the default Placement, the mkdtemp folder itself is the working folder and holds both
  // files, at modes 0700 and 0600. With link_folder_mode 0777, the files go into top/targets,
  // top/work/<name> links to each of them, and top/work becomes the working folder.
  explicit KernelFiles(const Placement& placement = Placement()) {
    // mkdtemp rewrites the X's in place, so the template must be a writable array. On failure top_
    // stays empty, and every later step fails with its own expectation.
    char templ[] = "/tmp/kiv_nulb_lifetime_XXXXXX";
    const char* made = mkdtemp(templ);
    EXPECT_NE(made, nullptr);
    if (made != nullptr) top_ = made;
    // top_ is the first entry in dirs_. The destructor's reverse walk therefore removes it last,
    // after the folders inside it.
    dirs_.push_back(top_);
    char* cwd = getcwd(nullptr, 0);
    EXPECT_NE(cwd, nullptr);
    if (cwd != nullptr) {
      old_cwd_ = cwd;
      free(cwd);
    }
    // A separate working folder is needed only when the folder above must get its own mode and
    // owner, or when a link folder must sit beside it.
    const bool nested = placement.above_mode != 0 || placement.link_folder_mode != 0;
    work_ = nested ? make_dir("work") : top_;
    const std::string files_dir =
        placement.link_folder_mode != 0 ? make_dir("targets") : work_;
    for (const char* name : kFiles) {
      const std::string file = files_dir + "/" + name;
      // With dangling_links the target is never created, so the link made below points to a path
      // that does not exist.
      if (!placement.dangling_links) create(file, placement.file_mode, placement.file_owner);
      // Only with a link folder do files_dir and work_ differ. In that case each name in the
      // working folder becomes a link, and the link is recorded for removal (create has already
      // recorded its target).
      if (files_dir != work_) {
        EXPECT_EQ(symlink(file.c_str(), path(name).c_str()), 0) << path(name);
        files_.push_back(path(name));
      }
    }
    // The link folder gets its mode only after its files and links exist, so the row's mode
    // describes the finished folder.
    if (files_dir != work_) {
      EXPECT_EQ(chmod(files_dir.c_str(), placement.link_folder_mode), 0);
    }
    // Modes and owners are applied after the files are created, so a restrictive or foreign-owned
    // working folder does not stop its own set-up.
    EXPECT_EQ(chmod(work_.c_str(), placement.folder_mode), 0);
    EXPECT_EQ(chown(work_.c_str(), placement.folder_owner, static_cast<gid_t>(-1)), 0);
    // Only a nested working folder has a top folder distinct from it. Otherwise top_ is the
    // working folder and already carries folder_mode.
    if (placement.above_mode != 0) {
      EXPECT_EQ(chmod(top_.c_str(), placement.above_mode), 0);
      EXPECT_EQ(chown(top_.c_str(), placement.above_owner, static_cast<gid_t>(-1)), 0);
    }
    // Entering the working folder is what makes "./<name>" the first place the module finds the
    // file.
    EXPECT_EQ(chdir(work_.c_str()), 0);
  }

  // Leaves the folder before removing it. Files are removed first, then folders innermost first,
  // because rmdir only removes empty folders. Failures are ignored here.
  ~KernelFiles() {
    EXPECT_EQ(chdir(old_cwd_.c_str()), 0);
    for (const std::string& file : files_) unlink(file.c_str());
    for (auto dir = dirs_.rbegin(); dir != dirs_.rend(); ++dir) rmdir(dir->c_str());
  }

  KernelFiles(const KernelFiles&) = delete;
  KernelFiles& operator=(const KernelFiles&) = delete;

  // A file in a folder of the scope, removed with it.
  void create(const std::string& file, mode_t mode, uid_t owner) {
    // O_EXCL makes a name that already exists fail the expectation instead of being reused. The
    // file is created at 0600 and only then given the row's mode and owner.
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    EXPECT_GE(fd, 0) << file;
    if (fd >= 0) close(fd);
    EXPECT_EQ(chmod(file.c_str(), mode), 0);
    EXPECT_EQ(chown(file.c_str(), owner, static_cast<gid_t>(-1)), 0);
    files_.push_back(file);
  }

  const std::string& top() const { return top_; }
  const std::string& work() const { return work_; }
  std::string path(const char* name) const { return work_ + "/" + name; }

 private:
  static constexpr const char* kFiles[] = {"binary_search_kernels.hsaco",
                                           "gpuReadWrite_kernels.hsaco"};

  // Each folder is made at 0700 directly under top_ and recorded in creation order, which the
  // destructor walks in reverse.
  std::string make_dir(const char* name) {
    const std::string dir = top_ + "/" + name;
    EXPECT_EQ(mkdir(dir.c_str(), 0700), 0) << dir;
    dirs_.push_back(dir);
    return dir;
  }

  std::string top_;
  std::string work_;
  std::string old_cwd_;
  std::vector<std::string> files_;
  std::vector<std::string> dirs_;
};

// Replaces "<work>" and "<top>" in a row's text by the folders of a KernelFiles scope.
std::string with_folders(std::string text, const KernelFiles& files) {
  // Every occurrence of each token is replaced. For example, with a working folder of
  // "/tmp/kiv_nulb_lifetime_ab12cd", "folder <work> is writable" becomes "folder
  // /tmp/kiv_nulb_lifetime_ab12cd is writable".
  for (const auto& token : {std::make_pair(std::string("<work>"), files.work()),
                            std::make_pair(std::string("<top>"), files.top())}) {
    for (size_t at = text.find(token.first); at != std::string::npos;
         at = text.find(token.first, at)) {
      text.replace(at, token.first.size(), token.second);
      // The search resumes after the inserted folder, so text just put in is not scanned again for
      // the same token.
      at += token.second.size();
    }
  }
  return text;
}

// Puts HSA_ENABLE_INTERRUPT in a given state for a scope and restores what was there.
class InterruptVariable {
 public:
  // The current value is saved before the new one is set. The destructor then restores an unset
  // variable as unset, and a set one with its text.
  explicit InterruptVariable(const std::optional<std::string>& value) {
    const char* current = getenv(kInterruptVariable);
    if (current != nullptr) saved_ = current;
    set(value);
  }
  ~InterruptVariable() { set(saved_); }
  // std::nullopt removes the variable; any string sets it, replacing an earlier value.
  static void set(const std::optional<std::string>& value) {
    if (value) {
      setenv(kInterruptVariable, value->c_str(), 1);
    } else {
      unsetenv(kInterruptVariable);
    }
  }
  // Read back as an optional, so tests can tell an unset variable from a variable set to some
  // text.
  static std::optional<std::string> get() {
    const char* current = getenv(kInterruptVariable);
    return current != nullptr ? std::optional<std::string>(current) : std::nullopt;
  }

 private:
  std::optional<std::string> saved_;
};

// Each test starts with the fake at zero references and freshly reset, and ends with the module
// destroyed. The counts a test reads are therefore its own.
class NulbDiagLifetime : public ::testing::Test {
 protected:
  // The zero-reference check comes before the reset: resetting first would hide a module that an
  // earlier test left loaded.
  void SetUp() override {
    auto lock = hold();
    ASSERT_EQ(fake().refs, 0) << "an earlier test left NULb loaded";
    fake().reset();
  }

  // TearDown runs even after a failed assertion. It gives back any runtime reference and queue the
  // module kept, so the next SetUp finds zero references.
  void TearDown() override { kiv_diag_destroy(); }

  // For a table's next row: the module released and the fake as new, then set by knobs.
  template <typename Knobs>
  static void Restart(Knobs knobs) {
    // The module is destroyed before the fake is reset. Each row therefore starts with no module
    // reference, and the counters describe that row alone; the knobs then set the row's behaviour
    // on a clean fake.
    kiv_diag_destroy();
    Locked([&](FakeHsa& f) {
      f.reset();
      knobs(f);
      // Locked returns whatever fn returns, so this lambda returns a value that Restart discards.
      return 0;
    });
  }

  // A GPU count of 1 makes the run check only the first entry of the zeroed vector, GPU 0. No
  // callback is passed.
  static kiv_diag_result_t Run(kiv_diag_test_cases_t test_case, std::string* info = nullptr) {
    std::vector<uint32_t> gpus(128, 0);
    kiv_diag_test_result_t result;
    // The record is zeroed so info and status start known, whatever the run leaves unwritten.
    std::memset(&result, 0, sizeof(result));
    // A run whose checks fail still returns KIV_ST_OK. The outcome is carried by result.status and
    // result.info, which Run hands back.
    EXPECT_EQ(kiv_diag_test_case_run(test_case, gpus.data(), 1, nullptr, 0, &result, nullptr),
              KIV_ST_OK);
    if (info != nullptr) *info = result.info;
    return result.status;
  }

  template <typename Fn>
  static auto Locked(Fn fn) {
    auto lock = hold();
    return fn(fake());
  }
  static int refs() { return Locked([](FakeHsa& f) { return f.refs; }); }
  static int loads() { return Locked([](FakeHsa& f) { return f.loads; }); }
  static int unloads() { return Locked([](FakeHsa& f) { return f.unloads; }); }
  static int shut_downs() { return Locked([](FakeHsa& f) { return f.shut_downs; }); }
  static int queue_creates() { return Locked([](FakeHsa& f) { return f.queue_creates; }); }
  static size_t queues() { return Locked([](FakeHsa& f) { return f.queues.size(); }); }
  // Counts every kind of object the fake tracks. After a run on one GPU, a module that keeps only
  // that GPU's queue shows live() == queues() == 1.
  static size_t live() {
    return Locked([](FakeHsa& f) {
      return f.buffers.size() + f.queues.size() + f.signals.size() + f.executables.size() +
             f.readers.size();
    });
  }
};

// Without code-object files both checks skip. Over two passes the module still shows one load, one
// reference and one queue, so it holds the runtime and queue across runs until destroy.
TEST_F(NulbDiagLifetime, SkippedChecksKeepNulbLoadedAndReleaseTheirObjects) {
  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE("run " + std::to_string(pass));
    std::string info;
    EXPECT_EQ(Run(KIV_DIAG_COMPUTE_QUEUE, &info), KIV_DIAG_RESULT_SKIP) << info;
    EXPECT_NE(info.find("fail to open binary_search_kernels.hsaco"), std::string::npos) << info;
    EXPECT_EQ(queues(), 1u) << "the GPU has no queue, or more than one";
    EXPECT_EQ(live(), 1u) << "the Compute Queue check left objects behind";
    EXPECT_EQ(Run(KIV_DIAG_SYS_MEM_CHECK, &info), KIV_DIAG_RESULT_SKIP) << info;
    EXPECT_NE(info.find("fail to open gpuReadWrite_kernels.hsaco"), std::string::npos) << info;
    EXPECT_EQ(queues(), 1u) << "the GPU has no queue, or more than one";
    EXPECT_EQ(live(), 1u) << "the System memory check left objects behind";
    EXPECT_EQ(refs(), 1) << "the module does not keep NULb loaded between runs";
  }
  // Four check runs over two passes created a single queue, so every check used the module's
  // queue.
  EXPECT_EQ(queue_creates(), 1) << "the checks do not share the GPU's queue";
  EXPECT_EQ(loads(), 1);
  EXPECT_EQ(unloads(), 0);
  // Only destroy gives the reference back: loads stays 1, unloads becomes 1, and no object is left
  // alive.
  kiv_diag_destroy();
  EXPECT_EQ(live(), 0u) << "the module did not destroy the GPU's queue";
  EXPECT_EQ(refs(), 0);
  EXPECT_EQ(unloads(), 1);
}

// With empty placeholder files the compute check passes and the memory check fails on its result
// comparison. Both still release everything except the shared queue.
TEST_F(NulbDiagLifetime, DispatchingChecksReleaseTheirObjects) {
  KernelFiles files;
  std::string info;
  EXPECT_EQ(Run(KIV_DIAG_COMPUTE_QUEUE, &info), KIV_DIAG_RESULT_PASS) << info;
  EXPECT_EQ(queues(), 1u);
  EXPECT_EQ(live(), 1u) << "the Compute Queue check left objects behind";
  EXPECT_EQ(Run(KIV_DIAG_SYS_MEM_CHECK, &info), KIV_DIAG_RESULT_FAIL) << info;
  EXPECT_NE(info.find("gpuResult does not match"), std::string::npos) << info;
  EXPECT_EQ(queues(), 1u);
  EXPECT_EQ(live(), 1u) << "the System memory check left objects behind";
  EXPECT_EQ(queue_creates(), 1);
  EXPECT_EQ(refs(), 1);
  EXPECT_EQ(loads(), 1);
}

TEST_F(NulbDiagLifetime, FailedInitIsRetriedOnTheNextRun) {
  // One failing hsa_init is set on the fake. The first run must report it without loading NULb,
  // calling hsa_shut_down, or holding a reference.
  Locked([](FakeHsa& f) { return f.failing_inits = 1; });
  std::string info;
  EXPECT_EQ(Run(KIV_DIAG_COMPUTE_QUEUE, &info), KIV_DIAG_RESULT_FAIL) << info;
  EXPECT_NE(info.find("NULb initialization failed"), std::string::npos) << info;
  EXPECT_EQ(loads(), 0) << "a check loaded NULb after the module's hsa_init() failed";
  EXPECT_EQ(unloads(), 0);
  EXPECT_EQ(shut_downs(), 0) << "hsa_shut_down() was called after hsa_init() failed";
  EXPECT_EQ(refs(), 0) << "a reference was kept after hsa_init() failed";
  EXPECT_EQ(live(), 0u);
  // The retry starts the runtime again and loads NULb. It then skips at the code-object search
  // because this test makes no files.
  EXPECT_EQ(Run(KIV_DIAG_COMPUTE_QUEUE), KIV_DIAG_RESULT_SKIP);
  EXPECT_EQ(loads(), 1);
  EXPECT_EQ(unloads(), 0);
  EXPECT_EQ(refs(), 1);
  EXPECT_EQ(queues(), 1u);
  EXPECT_EQ(live(), 1u);
}

TEST_F(NulbDiagLifetime, FailedCopyReleasesItsSignal) {
  KernelFiles files;
  // failing_copies falling from 1 to 0 shows the check attempted a copy. A live count of only the
  // queue shows the failed copy's signal was destroyed.
  Locked([](FakeHsa& f) { return f.failing_copies = 1; });
  std::string info;
  EXPECT_EQ(Run(KIV_DIAG_COMPUTE_QUEUE, &info), KIV_DIAG_RESULT_FAIL) << info;
  EXPECT_NE(info.find("Compute Queue test returns with error"), std::string::npos) << info;
  EXPECT_EQ(Locked([](FakeHsa& f) { return f.failing_copies; }), 0) << "the check made no copy";
  EXPECT_EQ(queues(), 1u);
  EXPECT_EQ(live(), 1u) << "the failed copy's signal, or another object, was left behind";
}

TEST_F(NulbDiagLifetime, DestroyWithoutRunReleasesNothing) {
  // Destroy before any run, even repeated, must not call hsa_shut_down, since no hsa_init was
  // made.
  kiv_diag_destroy();
  EXPECT_EQ(shut_downs(), 0);
  EXPECT_EQ(refs(), 0);
  kiv_diag_destroy();
  EXPECT_EQ(shut_downs(), 0);
}

TEST_F(NulbDiagLifetime, CloseThenDestructionGivesBackOneReference) {
  // The module holds its own reference, as in the service.
  EXPECT_EQ(Run(KIV_DIAG_COMPUTE_QUEUE), KIV_DIAG_RESULT_SKIP);
  // The module's run has left one reference and one shut-down count. The check below must add
  // exactly one reference and give exactly one back.
  const int shut_downs_before = shut_downs();
  {
    jov::kiv::MemoryTest check(0);
    // A check built directly takes a second reference on top of the module's.
    EXPECT_EQ(refs(), 2);
    check.Close();
    EXPECT_EQ(refs(), 1);
  }
  EXPECT_EQ(refs(), 1) << "the check gave back the module's reference";
  // Exactly one more shut-down shows that Close released the check's reference and that destroying
  // the check afterwards released nothing further.
  EXPECT_EQ(shut_downs(), shut_downs_before + 1) << "one reference, one hsa_shut_down()";
  // Captures output to show that the module's own shut-down in destroy still succeeds after the
  // check's.
  testing::internal::CaptureStdout();
  kiv_diag_destroy();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(logged_at_level0(out, "hsa_shut_down() failed")) << out;
  EXPECT_EQ(refs(), 0);
}

TEST_F(NulbDiagLifetime, CodeObjectSwappedAtItsOpenIsNotLoaded) {
  // Each row renames another user's file over the target at the moment the module opens it. The
  // module must refuse with the row's reason and never hand that file to a code-object reader.
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  struct Row {
    const char* name;
    kiv_diag_test_cases_t test_case;
    const char* file;
    bool through_link;  // the name links to the file in a folder others can write
    const char* why;
  };
  const Row rows[] = {
      {"compute queue, name links into a folder others can write", KIV_DIAG_COMPUTE_QUEUE,
       "binary_search_kernels.hsaco", true, "the file is a link"},
      {"GPU access, name links into a folder others can write", KIV_DIAG_SYS_MEM_CHECK,
       "gpuReadWrite_kernels.hsaco", true, "the file is a link"},
      {"compute queue, file replaced in a closed folder", KIV_DIAG_COMPUTE_QUEUE,
       "binary_search_kernels.hsaco", false, "the file is owned by user 4321"},
      {"GPU access, file replaced in a closed folder", KIV_DIAG_SYS_MEM_CHECK,
       "gpuReadWrite_kernels.hsaco", false, "the file is owned by user 4321"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Restart([](FakeHsa&) {});
    Placement placement;
    if (row.through_link) placement.link_folder_mode = 0777;
    KernelFiles files(placement);
    // With a link, the rename replaces the link's target inside the world-writable targets folder.
    // Otherwise it replaces the file itself inside the closed working folder.
    const std::string target =
        row.through_link ? files.top() + "/targets/" + row.file : files.path(row.file);
    // The other user's own file, renamed over the checked one when the module opens it.
    const std::string theirs = target + ".theirs";
    // Owned by kOtherUser at 0644, so the file can be read if the module were to take it.
    files.create(theirs, 0644, kOtherUser);
    // The action captures theirs and target by reference. It fires inside Run and is disarmed
    // right after, while both strings still exist.
    OpenHook::arm(row.file, [&] { EXPECT_EQ(rename(theirs.c_str(), target.c_str()), 0); });
    std::string info;
    const kiv_diag_result_t status = Run(row.test_case, &info);
    // The action fires at most once, so an unarmed hook proves the module opened the armed name.
    EXPECT_FALSE(OpenHook::armed()) << "the module never opened the code object";
    OpenHook::disarm();
    // Every owner in the fake's reader_file_owners list must differ from the other user's id.
    for (uid_t owner : Locked([](FakeHsa& f) { return f.reader_file_owners; })) {
      EXPECT_NE(owner, kOtherUser) << "the module loaded the file another user put in its place";
    }
    EXPECT_EQ(status, KIV_DIAG_RESULT_SKIP) << info;
    // The expected reason depends on the row: a name that is a link is refused as a link, and a
    // swapped file as the other user's file.
    EXPECT_NE(info.find(std::string("(refused ./") + row.file + ": " + row.why + ")"),
              std::string::npos)
        << info;
    // After a refused run, only the GPU's queue may remain alive.
    EXPECT_EQ(live(), queues()) << "the checks left objects behind";
  }
}

TEST_F(NulbDiagLifetime, FailuresAreReportedAsWhatTheyAre) {
  struct Row {
    const char* name;
    kiv_diag_test_cases_t test_case;
    Placement placement;
    std::function<void(FakeHsa&)> knobs;
    kiv_diag_result_t status;
    const char* info;       // with "<work>" for the working folder
    const char* logged;     // a level-0 line holds it
    const char* never_logged;
  };
  // Each row sets the placement and knobs that cause one failure, the exact text the run's info
  // must hold, a text a level-0 log line must hold, and a text that must not appear in the output.
  // For a refusal, "errno" must not appear; for the failing kernel, "Timed out" must not.
  const Row rows[] = {
      {"refused compute-queue code object", KIV_DIAG_COMPUTE_QUEUE, {0777, 0600},
       [](FakeHsa&) {}, KIV_DIAG_RESULT_SKIP,
       "GPU 0 Compute Queue test is skipped: fail to open binary_search_kernels.hsaco (refused "
       "./binary_search_kernels.hsaco: folder <work> is writable by group or others).",
       "failed to find binary_search_kernels.hsaco", "errno"},
      {"refused GPU-access code object", KIV_DIAG_SYS_MEM_CHECK, {0700, 0602},
       [](FakeHsa&) {}, KIV_DIAG_RESULT_SKIP,
       "GPU 0 Memory Access is skipped: fail to open gpuReadWrite_kernels.hsaco (refused "
       "./gpuReadWrite_kernels.hsaco: the file is writable by group or others).",
       "failed to find gpuReadWrite_kernels.hsaco", "errno"},
      {"kernel's name is a link that leads nowhere", KIV_DIAG_COMPUTE_QUEUE,
       {0700, 0600, kKeepOwner, kKeepOwner, 0, kKeepOwner, 0700, true}, [](FakeHsa&) {},
       KIV_DIAG_RESULT_SKIP,
       "GPU 0 Compute Queue test is skipped: fail to open binary_search_kernels.hsaco (refused "
       "./binary_search_kernels.hsaco: the file is a link).",
       "failed to find binary_search_kernels.hsaco", "errno"},
      {"negative completion signal of the search kernel", KIV_DIAG_COMPUTE_QUEUE, {},
       [](FakeHsa& f) { f.failing_kernels = 1; }, KIV_DIAG_RESULT_FAIL,
       "GPU 0 Compute Queue test returns with error",
       "Completion signal of the binarySearch kernel went negative: -1", "Timed out"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from a destroyed module and a reset fake, so the row's knobs alone decide
    // the failure.
    Restart(row.knobs);
    KernelFiles files(row.placement);
    std::string info;
    testing::internal::CaptureStdout();
    const kiv_diag_result_t status = Run(row.test_case, &info);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, row.status) << info;
    // Each row gets a fresh mkdtemp folder, so with_folders puts this row's path in place of
    // "<work>" before searching.
    EXPECT_NE(info.find(with_folders(row.info, files)), std::string::npos) << info;
    EXPECT_TRUE(logged_at_level0(out, row.logged)) << out;
    EXPECT_EQ(out.find(row.never_logged), std::string::npos) << out;
  }
}

// A run's text is cut at 4096 bytes: the reasons for refusing a code object are said there once,
// and later GPUs name the GPU they were said for, so that every GPU still gets its line, while
// each GPU's own entry keeps them in full.
TEST_F(NulbDiagLifetime, RefusalsAreGivenOnceInTheRunsTextAndInEveryGpusEntry) {
  // With 32 GPUs each refused for the same reason, the reason appears once in the run's text. GPUs
  // 1 to 31 carry "(refused, as GPU 0)" there, while each GPU entry keeps the full reason.
  constexpr uint32_t kGpus = 32;
  Locked([](FakeHsa& f) { return f.gpus = kGpus; });
  KernelFiles files({0777, 0600});
  std::vector<uint32_t> gpus;
  for (uint32_t g = 0; g < kGpus; ++g) gpus.push_back(g);
  kiv_diag_test_result_t result;
  std::memset(&result, 0, sizeof(result));
  ASSERT_EQ(kiv_diag_test_case_run(KIV_DIAG_COMPUTE_QUEUE, gpus.data(), kGpus, nullptr, 0, &result,
                                   nullptr),
            KIV_ST_OK);
  const std::string info = result.info;
  EXPECT_EQ(result.status, KIV_DIAG_RESULT_SKIP) << info;
  const std::string skipped =
      "Compute Queue test is skipped: fail to open binary_search_kernels.hsaco";
  const std::string why = with_folders(
      "refused ./binary_search_kernels.hsaco: folder <work> is writable by group or others", files);
  size_t said = 0;
  // Each search restarts one character past the last match, so every occurrence is counted;
  // exactly one is expected.
  for (size_t at = info.find(why); at != std::string::npos; at = info.find(why, at + 1)) ++said;
  EXPECT_EQ(said, 1u) << info;
  std::vector<uint32_t> unseen;  // GPUs without their line, a repeat's mark included
  for (uint32_t g = 0; g < kGpus; ++g) {
    const std::string line = "GPU " + std::to_string(g) + " " + skipped +
                             (g == 0 ? " (" + why + ")." : " (refused, as GPU 0).");
    if (info.find(line) == std::string::npos) unseen.push_back(g);
    // The entry's message holds the reason in parentheses but no closing period, unlike the run's
    // text.
    EXPECT_EQ(std::string(result.gpu_results[g].gpu_result.msg), skipped + " (" + why + ")")
        << "GPU entry " << g;
  }
  EXPECT_EQ(unseen, std::vector<uint32_t>()) << info;
  // Each GPU got its own queue: 32 queues and no other live objects.
  EXPECT_EQ(queues(), kGpus);
  EXPECT_EQ(live(), queues()) << "the checks left objects behind";
}

// A GPU whose refusal the run's text gave for an earlier GPU says so there, and does not read
// like a GPU whose file is simply missing.
TEST_F(NulbDiagLifetime, RepeatedRefusalsReadApartFromMissingFiles) {
  Locked([](FakeHsa& f) { return f.gpus = 3; });
  KernelFiles files({0777, 0600});
  // The files go before the list's third GPU: its file is missing, not refused.
  kiv_diag_callback_t callback{[](void* cookie, const char* text) {
                                 // Callback texts number list positions, not GPU indexes. "NULB
                                 // test on GPU 2" therefore fires before the third list entry, GPU
                                 // 1, and removes both files at that moment.
                                 if (std::string(text) != "NULB test on GPU 2") return;
                                 const auto* scope = static_cast<const KernelFiles*>(cookie);
                                 for (const char* name : {"binary_search_kernels.hsaco",
                                                          "gpuReadWrite_kernels.hsaco"}) {
                                   EXPECT_EQ(unlink(scope->path(name).c_str()), 0) << name;
                                 }
                               },
                               &files};
  // GPU 2 is checked first, so later refusals point back with "as GPU 2", not "as GPU 0".
  uint32_t gpus[] = {2, 0, 1};
  kiv_diag_test_result_t result;
  std::memset(&result, 0, sizeof(result));
  ASSERT_EQ(kiv_diag_test_case_run(KIV_DIAG_COMPUTE_QUEUE, gpus, 3, nullptr, 0, &result, &callback),
            KIV_ST_OK);
  EXPECT_EQ(result.status, KIV_DIAG_RESULT_SKIP) << result.info;
  const std::string skipped =
      "Compute Queue test is skipped: fail to open binary_search_kernels.hsaco";
  const std::string why = with_folders(
      " (refused ./binary_search_kernels.hsaco: folder <work> is writable by group or others)",
      files);
  // Entries are joined with no blank after each period. GPU 1 ends with a bare "." because its
  // file was missing, not refused.
  EXPECT_EQ(std::string(result.info), "GPU 2 " + skipped + why + ".GPU 0 " + skipped +
                                          " (refused, as GPU 2).GPU 1 " + skipped + ".");
  EXPECT_EQ(std::string(result.gpu_results[2].gpu_result.msg), skipped + why);
  EXPECT_EQ(std::string(result.gpu_results[0].gpu_result.msg), skipped + why);
  // GPU 1's entry carries no reason at all, unlike the two refused GPUs.
  EXPECT_EQ(std::string(result.gpu_results[1].gpu_result.msg), skipped);
  EXPECT_EQ(live(), queues()) << "the checks left objects behind";
}

// A run's record with room behind it, to show that nothing is written past the record.
struct GuardedResult {
  // The record is placed at the start of three records' worth of fill bytes. Any change after the
  // first record shows the run wrote past it.
  static constexpr unsigned char kFill = 0xA5;
  std::vector<unsigned char> bytes = std::vector<unsigned char>(3 * sizeof(kiv_diag_test_result_t), kFill);
  // The record is the buffer's first sizeof(kiv_diag_test_result_t) bytes, which also start as
  // fill bytes rather than zeros.
  kiv_diag_test_result_t* record() { return reinterpret_cast<kiv_diag_test_result_t*>(bytes.data()); }
  // Only the tail is checked; the record's own bytes are the run's to write.
  bool tail_untouched() const {
    return std::all_of(bytes.begin() + sizeof(kiv_diag_test_result_t), bytes.end(),
                       [](unsigned char b) { return b == kFill; });
  }
};

// files decides whether placeholder code objects exist for the row. per_gpu, when given, pins
// every entry of the record, naming the ones that must hold text.
struct OutcomeRow {
  const char* name;
  kiv_diag_test_cases_t test_case;
  std::vector<uint32_t> gpus;
  bool files;
  std::function<void(FakeHsa&)> knobs;
  kiv_diag_result_t status;
  std::vector<const char*> info;  // texts the run's info must hold
  // When not empty: each GPU entry's exact text; every other entry stays empty.
  std::map<uint32_t, std::string> per_gpu = {};
};

TEST_F(NulbDiagLifetime, RunOutcomesAndTheirReleases) {
  // The index rows bound the record: GPU 127 writes the last entry, while 128 and 200 are refused
  // in the text, write no entry, and leave the tail untouched. Subdivision 64 of 64 keys is one
  // index past the last key. An alignment of 3 or 8192, or a size of 0xFFFFFFFF, is refused, while
  // a size of exactly 65536 passes.
  const OutcomeRow rows[] = {
      {"a later skip keeps an earlier failure", KIV_DIAG_COMPUTE_QUEUE, {1, 0}, false,
       [](FakeHsa&) {}, KIV_DIAG_RESULT_FAIL,
       {"GPU 1 Compute Queue test returns with error GPU index is too large.",
        "GPU 0 Compute Queue test is skipped: fail to open binary_search_kernels.hsaco."}},
      {"a GPU index of 128 or more fails without a write past the record",
       KIV_DIAG_COMPUTE_QUEUE, {200, 0}, false, [](FakeHsa&) {}, KIV_DIAG_RESULT_FAIL,
       {"GPU 200 cannot be checked: GPU indexes must be below 128.", "GPU 0 Compute Queue"}},
      {"no CPU agent fails the compute-queue check", KIV_DIAG_COMPUTE_QUEUE, {0}, false,
       [](FakeHsa& f) { f.hide_cpu = true; }, KIV_DIAG_RESULT_FAIL, {"No CPU agent found."}},
      {"no CPU agent fails the memory-access check", KIV_DIAG_SYS_MEM_CHECK, {0}, false,
       [](FakeHsa& f) { f.hide_cpu = true; }, KIV_DIAG_RESULT_FAIL,
       {"GPU 0 Memory Access returns with error No CPU agent found."}},
      {"a subdivision index past the keys fails the search", KIV_DIAG_COMPUTE_QUEUE, {0}, true,
       [](FakeHsa& f) { f.kernel_subdivision = 64; }, KIV_DIAG_RESULT_FAIL,
       {"Binary search kernel returned subdivision 64 of 64."}},
      {"a negative completion signal ends the wait", KIV_DIAG_SYS_MEM_CHECK, {0}, true,
       [](FakeHsa& f) { f.negative_waits = 1; }, KIV_DIAG_RESULT_FAIL,
       {"Completion signal went negative."}},
      {"a GPU without a global pool skips the GPU-access check", KIV_DIAG_SYS_MEM_CHECK, {0},
       true, [](FakeHsa& f) { f.hide_gpu_pools = true; }, KIV_DIAG_RESULT_SKIP,
       {"GPU 0 Memory Access is skipped: no global memory pool on the GPU."}},
      {"an exception from hsa_init fails the run", KIV_DIAG_COMPUTE_QUEUE, {0}, false,
       [](FakeHsa& f) { f.throwing_inits = 1; }, KIV_DIAG_RESULT_FAIL,
       {"NULb initialization failed. fake hsa_init threw"}},
      {"GPU index 127 lands in the record's last entry", KIV_DIAG_COMPUTE_QUEUE, {127}, false,
       [](FakeHsa&) {}, KIV_DIAG_RESULT_FAIL,
       {"GPU 127 Compute Queue test returns with error GPU index is too large."},
       {{127, "Compute Queue test returns with error GPU index is too large."}}},
      {"GPU index 128 has no entry and takes no other", KIV_DIAG_COMPUTE_QUEUE, {128, 0}, false,
       [](FakeHsa&) {}, KIV_DIAG_RESULT_FAIL,
       {"GPU 128 cannot be checked: GPU indexes must be below 128.GPU 0 Compute Queue"},
       {{0, "Compute Queue test is skipped: fail to open binary_search_kernels.hsaco"}}},
      {"a wait that returns before its signal is done is waited out", KIV_DIAG_COMPUTE_QUEUE,
       {0}, true, [](FakeHsa& f) { f.early_wakes = true; }, KIV_DIAG_RESULT_PASS,
       {"Run binary search task on GPU 0 Pass."}},
      {"a failing device query inside an agent iteration", KIV_DIAG_COMPUTE_QUEUE, {0}, false,
       [](FakeHsa& f) { f.failing_device_queries = 1; }, KIV_DIAG_RESULT_FAIL,
       {"GPU 0 Compute Queue test returns with error  hsa error code: 4100 fake HSA status."}},
      {"a failing flag query inside a pool iteration", KIV_DIAG_COMPUTE_QUEUE, {0}, false,
       [](FakeHsa& f) { f.failing_flag_queries = 1; }, KIV_DIAG_RESULT_FAIL,
       {"GPU 0 Compute Queue test returns with error  hsa error code: 4101 fake HSA status."}},
      {"a kernel-argument alignment of 2^31 is refused", KIV_DIAG_COMPUTE_QUEUE, {0}, true,
       [](FakeHsa& f) { f.kernarg_align = 0x80000000u; }, KIV_DIAG_RESULT_FAIL,
       {"Kernel argument alignment 2147483648 is not a power of two of at most 4096."}},
      {"a kernel-argument alignment of 3 is refused", KIV_DIAG_COMPUTE_QUEUE, {0}, true,
       [](FakeHsa& f) { f.kernarg_align = 3; }, KIV_DIAG_RESULT_FAIL,
       {"Kernel argument alignment 3 is not a power of two of at most 4096."}},
      {"a kernel-argument alignment above a page is refused", KIV_DIAG_SYS_MEM_CHECK, {0}, true,
       [](FakeHsa& f) { f.kernarg_align = 8192; }, KIV_DIAG_RESULT_FAIL,
       {"Kernel argument alignment 8192 is not a power of two of at most 4096."}},
      {"a kernel-argument size of 4 GiB is refused by the GPU-access check",
       KIV_DIAG_SYS_MEM_CHECK, {0}, true, [](FakeHsa& f) { f.kernarg_size = 0xFFFFFFFFu; },
       KIV_DIAG_RESULT_FAIL,
       {"GPU 0 Memory Access returns with error Kernel argument size 4294967295 is above the "
        "limit of 65536 bytes."}},
      {"a kernel-argument size of 4 GiB is refused by the compute-queue check",
       KIV_DIAG_COMPUTE_QUEUE, {0}, true, [](FakeHsa& f) { f.kernarg_size = 0xFFFFFFFFu; },
       KIV_DIAG_RESULT_FAIL,
       {"GPU 0 Compute Queue test returns with error Kernel argument size 4294967295 is above "
        "the limit of 65536 bytes."}},
      {"a kernel-argument size at the limit is taken", KIV_DIAG_COMPUTE_QUEUE, {0}, true,
       [](FakeHsa& f) { f.kernarg_size = 65536; }, KIV_DIAG_RESULT_PASS,
       {"Run binary search task on GPU 0 Pass."}},
  };
  for (const OutcomeRow& row : rows) {
    SCOPED_TRACE(row.name);
    Restart(row.knobs);
    // A row's files exist only when the row asks for them, and are removed at the end of that
    // row's iteration, before the next Restart.
    std::optional<KernelFiles> files;
    if (row.files) files.emplace();
    GuardedResult result;
    // A copy, because the run takes a non-const pointer to the GPU list.
    std::vector<uint32_t> gpus = row.gpus;
    EXPECT_EQ(kiv_diag_test_case_run(row.test_case, gpus.data(), static_cast<uint32_t>(gpus.size()),
                                     nullptr, 0, result.record(), nullptr),
              KIV_ST_OK);
    const std::string info = result.record()->info;
    EXPECT_EQ(result.record()->status, row.status) << info;
    for (const char* text : row.info) EXPECT_NE(info.find(text), std::string::npos) << info;
    EXPECT_TRUE(result.tail_untouched()) << "the run wrote past its record";
    if (!row.per_gpu.empty()) {
      // All KIV_MAX_NUM_DEVICES entries are walked, so a message written to an entry the row does
      // not name also fails.
      for (uint32_t g = 0; g < KIV_MAX_NUM_DEVICES; ++g) {
        const auto expected = row.per_gpu.find(g);
        EXPECT_EQ(std::string(result.record()->gpu_results[g].gpu_result.msg),
                  expected != row.per_gpu.end() ? expected->second : std::string())
            << "GPU entry " << g;
      }
    }
    // Must stay 0: errors found inside iteration callbacks reach the run as HSA status codes, as
    // the device-query and flag-query rows expect, and not as exceptions through the runtime.
    EXPECT_EQ(Locked([](FakeHsa& f) { return f.exceptions_through_iterations; }), 0)
        << "an exception passed through the runtime's iteration";
    EXPECT_EQ(live(), queues()) << "the checks left objects behind";
    // At most one reference may remain, the module's own; a check must give back the reference it
    // took.
    EXPECT_LE(refs(), 1) << "a check kept its runtime reference";
  }
}

TEST_F(NulbDiagLifetime, SystemMemoryRunPassesWithAKernelThatReadsAndWrites) {
  KernelFiles files;
  // With an allocatable GPU pool and kernels that actually run, all three memory tests pass on GPU
  // 0.
  Locked([](FakeHsa& f) {
    f.gpu_pool_allocatable = true;
    f.run_kernels = true;
    return 0;
  });
  uint32_t gpu = 0;
  kiv_diag_test_result_t result;
  ASSERT_EQ(kiv_diag_test_case_run(KIV_DIAG_SYS_MEM_CHECK, &gpu, 1, nullptr, 0, &result, nullptr),
            KIV_ST_OK);
  EXPECT_EQ(result.status, KIV_DIAG_RESULT_PASS) << result.info;
  // The run's text ends each part with ". " and keeps a trailing blank, while the GPU entry joins
  // its parts differently. Both are compared byte for byte.
  EXPECT_STREQ(result.info,
               "Max Single Allocation Memory Test for GPU 0 Pass. CPUAccessToGPUMemoryTest for "
               "GPU 0 Pass. GPUAccessToCPUMemoryTest for GPU 0 Pass. ");
  EXPECT_STREQ(result.gpu_results[0].gpu_result.msg,
               "Max Single Allocation Memory Test Pool 1 test pass. CPUAccessToGPUMemoryTest "
               "Pass.GPUAccessToCPUMemoryTest Pass.");
  // Above the maximum, then half of it; the CPU-access buffer; the GPU's result buffer.
  EXPECT_EQ(Locked([](FakeHsa& f) { return f.gpu_pool_requests; }),
            (std::vector<size_t>{kPoolSize + kGranule, kPoolSize / 2, 128, 4096}));
  EXPECT_EQ(live(), queues()) << "the checks left objects behind";
}

TEST_F(NulbDiagLifetime, DispatchedPacketsAreWholeAndAligned) {
  // Each row sets the symbol's argument alignment and size, where the fake places argument blocks,
  // and how many slots another producer reserves first. The one packet the fake saw is then
  // checked field by field.
  struct Row {
    const char* name;
    kiv_diag_test_cases_t test_case;
    uint32_t kernarg_align;  // as the symbol reports it
    uint32_t kernarg_size;
    size_t kernarg_offset;   // of kernel-argument blocks past a granule
    int foreign;             // slots another producer reserves first
    uint32_t header_word;
    uint16_t workgroup;
    uint32_t grid;
    uint64_t kernel_object;
    size_t align;            // of the argument address
  };
  const Row rows[] = {
      {"compute queue", KIV_DIAG_COMPUTE_QUEUE, 16, 80, 8, 0, 0x11402, 64, 64,
       kBinarySearchObject, 16},
      {"compute queue, alignment 0 taken as 16", KIV_DIAG_COMPUTE_QUEUE, 0, 80, 8, 0, 0x11402,
       64, 64, kBinarySearchObject, 16},
      {"compute queue, alignment 64", KIV_DIAG_COMPUTE_QUEUE, 64, 80, 8, 0, 0x11402, 64, 64,
       kBinarySearchObject, 64},
      {"compute queue behind another producer's slot", KIV_DIAG_COMPUTE_QUEUE, 16, 80, 0, 1,
       0x11402, 64, 64, kBinarySearchObject, 16},
      {"GPU access", KIV_DIAG_SYS_MEM_CHECK, 16, 80, 0, 0, 0x11502, 256, 1024, kReadWriteObject,
       16},
      {"GPU access, kernel with hidden arguments", KIV_DIAG_SYS_MEM_CHECK, 16, 256, 0, 0, 0x11502,
       256, 1024, kReadWriteObject, 16},
      {"GPU access behind another producer's slot", KIV_DIAG_SYS_MEM_CHECK, 16, 80, 0, 1, 0x11502,
       256, 1024, kReadWriteObject, 16},
      {"compute queue, kernel with hidden arguments", KIV_DIAG_COMPUTE_QUEUE, 16, 256, 8, 0,
       0x11402, 64, 64, kBinarySearchObject, 16},
      {"GPU access, alignment 64, blocks past a granule", KIV_DIAG_SYS_MEM_CHECK, 64, 80, 8, 0,
       0x11502, 256, 1024, kReadWriteObject, 64},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Captures row by reference. Restart calls the lambda before it returns, so the reference is
    // never used beyond the row.
    Restart([&](FakeHsa& f) {
      f.run_kernels = true;
      f.kernarg_align = row.kernarg_align;
      f.kernarg_size = row.kernarg_size;
      f.kernarg_offset = row.kernarg_offset;
      f.foreign_reservations = row.foreign;
    });
    KernelFiles files;
    std::string info;
    EXPECT_EQ(Run(row.test_case, &info), KIV_DIAG_RESULT_PASS) << info;
    const std::vector<Dispatch> dispatches = Locked([](FakeHsa& f) { return f.dispatches; });
    ASSERT_EQ(dispatches.size(), 1u);
    const Dispatch& d = dispatches[0];
    const hsa_kernel_dispatch_packet_t& p = d.packet;
    // With one foreign reservation the module's packet must use slot 1, and the doorbell must name
    // that slot.
    EXPECT_EQ(d.index, static_cast<uint64_t>(row.foreign)) << "the doorbell named another slot";
    EXPECT_EQ(d.header_word, row.header_word);
    EXPECT_EQ(p.workgroup_size_x, row.workgroup);
    EXPECT_EQ(p.workgroup_size_y, 1);
    EXPECT_EQ(p.workgroup_size_z, 1);
    EXPECT_EQ(p.grid_size_x, row.grid);
    EXPECT_EQ(p.grid_size_y, 1u);
    EXPECT_EQ(p.grid_size_z, 1u);
    EXPECT_EQ(p.kernel_object, row.kernel_object);
    EXPECT_NE(p.completion_signal.handle, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p.kernarg_address) % row.align, 0u);
    // The check writes 80 bytes of its own arguments for the search kernel and 24 for the
    // read-write kernel. Every byte past these, up to what was reserved, must be zero.
    const bool compute = row.test_case == KIV_DIAG_COMPUTE_QUEUE;
    // The kernel reads as many argument bytes as it reports, at least the check's own.
    const size_t own = compute ? 80 : 24;
    // The room needed is the larger of the check's block (80 or 32) and the size the kernel
    // reports. With a reported 256, at least 256 bytes must be reserved.
    const size_t block = std::max<size_t>(compute ? 80 : 32, row.kernarg_size);
    EXPECT_GE(d.kernarg_room, block) << "the kernel reads past its argument block";
    EXPECT_TRUE(std::all_of(d.kernargs.begin() + static_cast<std::ptrdiff_t>(
                                                     std::min(own, d.kernargs.size())),
                            d.kernargs.end(), [](unsigned char b) { return b == 0; }))
        << "the kernel reads arguments nobody cleared";
    // Bytes 16 to 19 of the search kernel's arguments hold the value the kernel looks for, which
    // this check sets to 108.
    if (compute && d.kernargs.size() >= 20) {
      uint32_t find_me = 0;
      std::memcpy(&find_me, d.kernargs.data() + 16, sizeof(find_me));
      EXPECT_EQ(find_me, 108u);
    }
    // Slot 0 belongs to the other producer, so its header must still read invalid after the
    // module's dispatch.
    if (row.foreign != 0) {
      const uint16_t header = Locked([](FakeHsa& f) {
        return static_cast<const hsa_kernel_dispatch_packet_t*>(
                   f.queues.begin()->first->base_address)[0].header;
      });
      EXPECT_EQ(header, HSA_PACKET_TYPE_INVALID) << "the other producer's slot was written";
    }
  }
}

TEST_F(NulbDiagLifetime, NestedGpuAccessChecksKeepTheirOwnArguments) {
  // A first run leaves the module holding the runtime and the GPU's queue.
  EXPECT_EQ(Run(KIV_DIAG_COMPUTE_QUEUE), KIV_DIAG_RESULT_SKIP);
  // The files are made after the first run, so that run skipped while the checks below find their
  // code object.
  KernelFiles files;
  {
    jov::kiv::MemoryAccessTest outer(0);
    Locked([](FakeHsa& f) {
      f.run_kernels = true;
      // A second caller's check runs while the first one's kernel is in flight.
      f.on_dispatch = [] {
        jov::kiv::MemoryAccessTest inner(0);
        inner.GPUAccessToCPUMemoryTest(hsa_agent_t{kCpuAgent}, hsa_agent_t{kGpuAgent});
      };
      return 0;
    });
    EXPECT_NO_THROW(outer.GPUAccessToCPUMemoryTest(hsa_agent_t{kCpuAgent}, hsa_agent_t{kGpuAgent}));
  }
  EXPECT_EQ(Locked([](FakeHsa& f) { return f.dispatches.size(); }), 2u);
  EXPECT_EQ(live(), queues()) << "a kernel-argument block was left behind";
}

TEST_F(NulbDiagLifetime, CallbackCannotReenterTheModule) {
  struct Seen {
    kiv_status_t destroy = KIV_ST_OK;
    kiv_status_t run = KIV_ST_OK;
  } seen;
  // From inside a run's callback, both destroy and a new run must be refused with KIV_ST_CONFLICT
  // rather than wait for the run to end. finish_within_30s turns such a wait into a failure.
  kiv_diag_callback_t callback{[](void* cookie, const char*) {
                                 auto* s = static_cast<Seen*>(cookie);
                                 s->destroy = kiv_diag_destroy();
                                 uint32_t gpu = 0;
                                 kiv_diag_test_result_t inner;
                                 s->run = kiv_diag_test_case_run(KIV_DIAG_COMPUTE_QUEUE, &gpu, 1,
                                                                 nullptr, 0, &inner, nullptr);
                               },
                               &seen};
  kiv_diag_test_result_t result;
  finish_within_30s(
      [&] {
        uint32_t gpu = 0;
        EXPECT_EQ(kiv_diag_test_case_run(KIV_DIAG_COMPUTE_QUEUE, &gpu, 1, nullptr, 0, &result,
                                         &callback),
                  KIV_ST_OK);
      },
      "a run whose callback re-entered the module deadlocked");
  EXPECT_EQ(seen.destroy, KIV_ST_CONFLICT);
  EXPECT_EQ(seen.run, KIV_ST_CONFLICT);
  EXPECT_EQ(result.status, KIV_DIAG_RESULT_SKIP) << result.info;
  // The refused destroy left the module's reference in place, and the later run on the same thread
  // shows the refusal lasts only while the callback runs.
  EXPECT_EQ(refs(), 1) << "the refused destroy released the runtime";
  // Outside a callback the same thread may run again.
  EXPECT_EQ(Run(KIV_DIAG_COMPUTE_QUEUE), KIV_DIAG_RESULT_SKIP);
}

TEST_F(NulbDiagLifetime, QueryAndRefusedRunsTouchNothing) {
  // Filled with KIV_DIAG_TEST_LAST, so a slot the query leaves unwritten fails the comparisons
  // below.
  kiv_diag_test_cases_t cases[2] = {KIV_DIAG_TEST_LAST, KIV_DIAG_TEST_LAST};
  uint32_t count = 0;
  EXPECT_EQ(kiv_diag_init(), KIV_ST_OK);
  ASSERT_EQ(kiv_diag_test_cases_query(cases, &count), KIV_ST_OK);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(cases[0], KIV_DIAG_COMPUTE_QUEUE);
  EXPECT_EQ(cases[1], KIV_DIAG_SYS_MEM_CHECK);
  EXPECT_EQ(kiv_diag_test_cases_query(cases, nullptr), KIV_ST_BAD_PARAMETER);
  EXPECT_EQ(kiv_diag_test_cases_query(nullptr, &count), KIV_ST_BAD_PARAMETER);

  kiv_diag_test_result_t result;
  // Filled with 0xFF, so any byte the run writes shows up. A case that belongs to another module
  // must leave every byte as it was.
  std::memset(&result, 0xFF, sizeof(result));
  uint32_t gpu = 0;
  EXPECT_EQ(kiv_diag_test_case_run(KIV_DIAG_NODE_TOPOLOGY, &gpu, 1, nullptr, 0, &result, nullptr),
            KIV_ST_OK);
  const auto* bytes = reinterpret_cast<const unsigned char*>(&result);
  EXPECT_TRUE(std::all_of(bytes, bytes + sizeof(result), [](unsigned char b) { return b == 0xFF; }))
      << "a test case of another module touched the record";
  // Zero GPUs, a null GPU list and a null record are each refused with KIV_ST_BAD_PARAMETER. A
  // load count of 0 shows none of them reached the runtime.
  EXPECT_EQ(kiv_diag_test_case_run(KIV_DIAG_COMPUTE_QUEUE, &gpu, 0, nullptr, 0, &result, nullptr),
            KIV_ST_BAD_PARAMETER);
  EXPECT_EQ(kiv_diag_test_case_run(KIV_DIAG_COMPUTE_QUEUE, nullptr, 1, nullptr, 0, &result, nullptr),
            KIV_ST_BAD_PARAMETER);
  EXPECT_EQ(kiv_diag_test_case_run(KIV_DIAG_COMPUTE_QUEUE, &gpu, 1, nullptr, 0, nullptr, nullptr),
            KIV_ST_BAD_PARAMETER);
  EXPECT_EQ(loads(), 0) << "a refused run reached the runtime";
  EXPECT_EQ(shut_downs(), 0);
}

TEST_F(NulbDiagLifetime, CallbackNamesListPositionsAndMayThrow) {
  struct Seen {
    std::vector<std::string> texts;
  } seen;
  kiv_diag_callback_t callback{[](void* cookie, const char* text) {
                                 static_cast<Seen*>(cookie)->texts.push_back(text);
                               },
                               &seen};
  uint32_t gpus[] = {5, 7};
  kiv_diag_test_result_t result;
  ASSERT_EQ(kiv_diag_test_case_run(KIV_DIAG_COMPUTE_QUEUE, gpus, 2, nullptr, 0, &result, &callback),
            KIV_ST_OK);
  // GPUs 5 and 7 appear as list positions 0 and 1 in the callback's texts.
  EXPECT_EQ(seen.texts, (std::vector<std::string>{"NULB test on GPU 0", "NULB test on GPU 1"}));
  EXPECT_EQ(result.status, KIV_DIAG_RESULT_FAIL) << result.info;
  // GPU 5 is beyond the fake's GPUs, so the entry at index 5 holds the too-large error and the run
  // fails.
  EXPECT_EQ(std::string(result.gpu_results[5].gpu_result.msg),
            "Compute Queue test returns with error GPU index is too large.");

  // Nothing leaves the C entry point, not even what a caller's callback throws.
  kiv_diag_callback_t throwing{[](void*, const char*) { throw std::runtime_error("callback threw"); },
                               &seen};
  // One GPU this time. The callback's exception becomes a failed run whose text includes the
  // exception's message, instead of leaving the C entry point.
  EXPECT_EQ(kiv_diag_test_case_run(KIV_DIAG_COMPUTE_QUEUE, gpus, 1, nullptr, 0, &result, &throwing),
            KIV_ST_OK);
  EXPECT_EQ(result.status, KIV_DIAG_RESULT_FAIL);
  EXPECT_NE(std::string(result.info).find("Diagnostics run failed: callback threw."),
            std::string::npos)
      << result.info;
}

TEST_F(NulbDiagLifetime, DestroyGoesOnPastAThrowingQueueDestroy) {
  EXPECT_EQ(Run(KIV_DIAG_COMPUTE_QUEUE), KIV_DIAG_RESULT_SKIP);
  // Makes the queue's destroy throw. Destroy must still return OK, shut the runtime down once, and
  // clear its state, so that a second destroy reaches nothing.
  Locked([](FakeHsa& f) { return f.throwing_queue_destroys = true; });
  const int checks_shut_down = shut_downs();
  EXPECT_EQ(kiv_diag_destroy(), KIV_ST_OK);
  EXPECT_EQ(shut_downs(), checks_shut_down + 1) << "the release stopped at the queue";
  EXPECT_EQ(refs(), 0);
  EXPECT_EQ(kiv_diag_destroy(), KIV_ST_OK);
  EXPECT_EQ(shut_downs(), checks_shut_down + 1) << "a second destroy reached the runtime";
}

TEST_F(NulbDiagLifetime, OverMaximumAllocationSizes) {
  struct Row {
    uint64_t alloc_max;
    std::vector<size_t> requests;
  };
  // With maximum M the check first asks for M + kGranule, then M / 2. At UINT64_MAX, and at
  // UINT64_MAX - kGranule + 1 where M + kGranule wraps to exactly 0, no larger size exists, so no
  // request is made at all.
  const Row rows[] = {
      {kPoolSize, {kPoolSize + kGranule, kPoolSize / 2}},
      {2 * kPoolSize, {2 * kPoolSize + kGranule, kPoolSize}},
      // Past the largest size there is, no larger request can be made (nor a wrapped one).
      {UINT64_MAX, {}},
      {UINT64_MAX - kGranule + 1, {}},
  };
  // One check serves every row; between rows only the fake's maximum and its request list change.
  jov::kiv::MemoryTest check(0);
  for (const Row& row : rows) {
    SCOPED_TRACE("maximum " + std::to_string(row.alloc_max));
    Locked([&](FakeHsa& f) {
      f.gpu_pool_allocatable = true;
      f.alloc_max = row.alloc_max;
      f.gpu_pool_requests.clear();
      return 0;
    });
    EXPECT_EQ(check.MaxSingleAllocationTest(hsa_agent_t{kGpuAgent}, hsa_jov_memory_pool_t{kGpuPool}),
              HSA_STATUS_SUCCESS);
    EXPECT_EQ(Locked([](FakeHsa& f) { return f.gpu_pool_requests; }), row.requests);
  }
  // Every buffer the test allocated was freed by the end.
  EXPECT_EQ(Locked([](FakeHsa& f) { return f.buffers.size(); }), 0u);
}

TEST_F(NulbDiagLifetime, CleanUpAttemptsEveryStepAndRestoresTheVariable) {
  struct Row {
    const char* name;
    std::optional<std::string> before;
    bool failing_releases;
  };
  // Both rows set up with interrupts enabled, which must set the variable to "1" and take one
  // reference. Clean-up must then restore the earlier value and give the reference back, whether
  // or not the releases fail.
  const Row rows[] = {
      {"unset variable, two failing releases", std::nullopt, true},
      {"variable \"0\", clean release", std::string("0"), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    InterruptVariable variable(row.before);
    jov::kiv::KivNulbBase base;
    base.set_enable_interrupt(true);
    ASSERT_EQ(jov::kiv::InitAndSetupHSA(&base), HSA_STATUS_SUCCESS);
    EXPECT_EQ(InterruptVariable::get(), std::optional<std::string>("1"));
    EXPECT_EQ(refs(), 1);
    int not_a_buffer = 0;
    if (row.failing_releases) {
      // A pointer the fake never allocated, and a signal handle it never created, make both
      // releases fail. Clean-up must still try every step and throw the first failure.
      base.set_kernarg_buffer(&not_a_buffer);
      base.aql().completion_signal.handle = 987654321;
      try {
        jov::kiv::CommonCleanUp(&base);
        ADD_FAILURE() << "a failing release was not reported";
      } catch (const std::runtime_error& e) {
        // The first failure: the buffer's invalid argument, not the signal's invalid signal.
        EXPECT_EQ(std::string(e.what()), " hsa error code: 4097 fake HSA status");
      }
    } else {
      EXPECT_EQ(jov::kiv::CommonCleanUp(&base), HSA_STATUS_SUCCESS);
    }
    EXPECT_EQ(refs(), 0) << "the runtime reference was lost";
    EXPECT_EQ(InterruptVariable::get(), row.before);
  }

  // A set-up whose runtime start fails gives the variable back and holds nothing.
  InterruptVariable variable(std::nullopt);
  // hsa_init fails during set-up, which must throw, leave the variable unset as before, and call
  // hsa_shut_down no more times.
  Locked([](FakeHsa& f) { return f.failing_inits = 1; });
  const int shut_downs_before = shut_downs();
  jov::kiv::KivNulbBase base;
  base.set_enable_interrupt(true);
  try {
    jov::kiv::InitAndSetupHSA(&base);
    ADD_FAILURE() << "a failed hsa_init() was not reported";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), " hsa error code: 4104 fake HSA status");
  }
  EXPECT_EQ(InterruptVariable::get(), std::nullopt);
  EXPECT_EQ(refs(), 0);
  EXPECT_EQ(shut_downs(), shut_downs_before);
}

TEST_F(NulbDiagLifetime, CheckBaseAgentsPoolsDescriptionAndQueueSlots) {
  jov::kiv::MemoryTest check(0);
  EXPECT_EQ(refs(), 1);
  hsa_agent_t agent{0};
  EXPECT_EQ(check.get_agent_by_gpu_index(0, &agent), HSA_STATUS_SUCCESS);
  EXPECT_EQ(agent.handle, kGpuAgent);
  try {
    // With the fake's single GPU, index 1 is past the end and throws rather than returning a
    // status.
    check.get_agent_by_gpu_index(1, &agent);
    ADD_FAILURE() << "GPU index 1 of one GPU was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "GPU index is too large.");
  }

  // The check took its runtime reference when it was built; setting it up again takes none.
  EXPECT_EQ(check.SetUp(), HSA_STATUS_SUCCESS);
  EXPECT_EQ(refs(), 1) << "SetUp() took a second runtime reference";
  EXPECT_EQ(check.cpu_device()->handle, kCpuAgent);
  EXPECT_EQ(check.gpu_device1()->handle, kGpuAgent);
  EXPECT_EQ(check.cpu_pool().handle, kCpuPool);
  EXPECT_EQ(check.device_pool().handle, kGpuPool);
  EXPECT_EQ(check.kern_arg_pool().handle, kCpuKernArgPool);
  hsa_jov_memory_pool_t pool{0};
  // SUCCESS means FindGlobalPool let the iteration run to its end without taking any of the CPU's
  // pools.
  EXPECT_EQ(hsa_jov_agent_iterate_memory_pools(hsa_agent_t{kCpuAgent}, jov::kiv::FindGlobalPool, &pool),
            HSA_STATUS_SUCCESS)
      << "a pool not accessible by all agents was taken";
  // FindAPUStandardPool stops the iteration with INFO_BREAK at the kernel-argument pool and stores
  // that pool.
  EXPECT_EQ(hsa_jov_agent_iterate_memory_pools(hsa_agent_t{kCpuAgent},
                                               jov::kiv::FindAPUStandardPool, &pool),
            HSA_STATUS_INFO_BREAK);
  EXPECT_EQ(pool.handle, kCpuKernArgPool);

  struct Row {
    std::string in;
    std::string out;
  };
  const std::string blank40 = std::string(40, 'a') + " " + std::string(36, 'b');
  // 76 characters is the longest description taken. A line without a blank stays whole; the blank
  // after 40 characters becomes a line break; 77 characters throws out_of_range.
  const Row rows[] = {
      {std::string(76, 'a'), std::string(76, 'a')},
      {blank40, std::string(40, 'a') + "\n" + std::string(36, 'b')},
  };
  for (const Row& row : rows) {
    check.set_description(row.in);
    EXPECT_EQ(check.description(), row.out);
  }
  EXPECT_THROW(check.set_description(std::string(77, 'a')), std::out_of_range);

  // The check owns this queue; its clean-up destroys it.
  hsa_queue_t* queue = nullptr;
  // A 128-slot queue whose write index is then set to 130. The next packet therefore goes to slot
  // 130 % 128 = 2.
  ASSERT_EQ(hsa_queue_create(hsa_agent_t{kGpuAgent}, 128, HSA_QUEUE_TYPE_MULTI, nullptr, nullptr,
                             UINT32_MAX, UINT32_MAX, &queue),
            HSA_STATUS_SUCCESS);
  check.set_main_queue(queue);
  hsa_queue_store_write_index_relaxed(queue, 130);
  check.aql().grid_size_x = 1024;
  check.aql().kernel_object = 0x1234;
  uint64_t index = 0;
  hsa_kernel_dispatch_packet_t* slot = jov::kiv::WriteAQLToQueue(&check, &index);
  EXPECT_EQ(index, 130u);
  EXPECT_EQ(slot, static_cast<hsa_kernel_dispatch_packet_t*>(queue->base_address) + 2);
  EXPECT_EQ(slot->grid_size_x, 1024u);
  EXPECT_EQ(slot->kernel_object, 0x1234u);
  EXPECT_EQ(slot->header, HSA_PACKET_TYPE_INVALID)
      << "the header is published last, not with the body";
  // Header 0x1502 goes in the low 16 bits and setup 1 in the high 16, so the packet's first 32
  // bits read 0x1502 | (1 << 16) = 0x11502.
  jov::kiv::AtomicSetPacketHeader(0x1502, 1, slot);
  uint32_t word = 0;
  std::memcpy(&word, slot, sizeof(word));
  EXPECT_EQ(word, 0x11502u);
  // Creating and using the queue took no further runtime reference.
  EXPECT_EQ(refs(), 1) << "the check holds more than its one runtime reference";
}

TEST(NulbHelpers, NamesOfRuntimeValuesStayInsideTheirTables) {
  struct Row {
    const char* (*name)(int64_t);
    int64_t value;
    const char* text;
  };
  // Each name function gives its table's text for values inside the table and a fixed text for
  // values outside it, negative ones included.
  const Row rows[] = {
      {jov::kiv::ProfileName, 0, "HSA_PROFILE_BASE"},
      {jov::kiv::ProfileName, 1, "HSA_PROFILE_FULL"},
      {jov::kiv::ProfileName, 2, "unknown profile"},
      {jov::kiv::ProfileName, -1, "unknown profile"},
      {jov::kiv::PointerTypeName, 4, "HSA_EXT_POINTER_TYPE_IPC"},
      {jov::kiv::PointerTypeName, 5, "unknown pointer type"},
      {jov::kiv::DeviceTypeName, 2, "DSP"},
      {jov::kiv::DeviceTypeName, 3, ""},
  };
  for (const Row& row : rows) {
    EXPECT_STREQ(row.name(row.value), row.text) << row.value;
  }
}

TEST(NulbHelpers, CpuReadBackMismatchFailsTheCheck) {
  const int expected[] = {0, 1, 2, 3};
  const int same[] = {0, 1, 2, 3};
  // Equal arrays pass without output or exception.
  EXPECT_NO_THROW(jov::kiv::MemoryAccessTest::VerifyCpuReadBack(expected, same, 4));
  const int wrong[] = {0, 1, 7, 3};
  testing::internal::CaptureStdout();
  try {
    jov::kiv::MemoryAccessTest::VerifyCpuReadBack(expected, wrong, 4);
    ADD_FAILURE() << "a mismatch passed";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("CPU read back 1 wrong values from GPU memory."),
              std::string::npos)
        << e.what();
  }
  // Each mismatch prints the expected value in brackets after sys_data, its index after the colon,
  // and the value read in brackets after gpu_data. Here that is expected 2 at index 2, read as 7.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Values not matching !! sys_data[2]:2 ,gpu_data[7]\n");

  // A large pool that reads back wrong everywhere: the first few values and a count.
  const std::vector<int> written(100000, 1);
  const std::vector<int> read(written.size(), 0);
  testing::internal::CaptureStdout();
  EXPECT_THROW(jov::kiv::MemoryAccessTest::VerifyCpuReadBack(written.data(), read.data(),
                                                            written.size()),
               std::runtime_error);
  const std::string out = testing::internal::GetCapturedStdout();
  // 100000 mismatches print eight value lines, indexes 0 to 7 (index 7 reading "sys_data[1]:7
  // ,gpu_data[0]"), then one summary line for the other 100000 - 8 = 99992. That makes 9 lines.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 9) << out.substr(0, 2000);
  EXPECT_NE(out.find("Values not matching !! sys_data[1]:7 ,gpu_data[0]\n"
                     "... and 99992 more values not matching\n"),
            std::string::npos)
      << out.substr(0, 2000);
}

TEST(NulbHelpers, LibraryFolderOfAMappingLine) {
  struct Row {
    const char* line;
    std::optional<std::string> folder;
  };
  const Row rows[] = {
      // The folder comes without the slash that ends it.
      {"7f10a000-7f10b000 r-xp 00000000 08:01 1234   /opt/x/lib/libkiv_nulb.so\n", "/opt/x/lib"},
      {"7f10a000-7f10b000 r-xp 00000000 08:01 1234\t/opt/y/libkiv_nulb.so", "/opt/y"},
      {"/opt/x/lib/libkiv_nulb.so", "/opt/x/lib"},  // no white space: from the line's start
      // Only a path whose last part is the library's name: not another file beside it, nor a
      // folder whose name holds the library's.
      {"7f10a000-7f10b000 r-xp 00000000 08:01 1234 /opt/x/lib/libkiv_nulb.so.1", std::nullopt},
      {"7f10a000-7f10b000 r-xp 00000000 08:01 1234 /opt/libkiv_nulb.so.d/lib/libkiv_nulb.so",
       "/opt/libkiv_nulb.so.d/lib"},
      {"7f10a000-7f10b000 r-xp 00000000 08:01 1234 /opt/libkiv_nulb.so/lib/libkiv_nulb.so",
       "/opt/libkiv_nulb.so/lib"},
      {"7f10a000-7f10b000 r-xp 00000000 08:01 1234 /opt/libkiv_nulb.so/lib/libother.so",
       std::nullopt},
      {"7f10a000-7f10b000 r-xp 00000000 08:01 1234 /opt/libkiv_nulb.so (deleted)/libother.so",
       std::nullopt},
      {"7f10a000-7f10b000 r-xp 00000000 08:01 1234 /opt/x/lib/libkiv_nulb.so (deleted)",
       "/opt/x/lib"},
      {"7f10a000-7f10b000 r-xp 00000000 08:01 1234 /libkiv_nulb.so", ""},  // at the root
      // The path runs from the sixth field to the line's end, blanks and all.
      {"7f10a000-7f10b000 r-xp 00000000 08:01 1234   /opt/kiv tools/lib/libkiv_nulb.so\n",
       "/opt/kiv tools/lib"},
      {"7f10a000-7f10b000 r-xp 00000000 08:01 1234 /opt/a b/c d/libkiv_nulb.so (deleted)\n",
       "/opt/a b/c d"},
      {"tools/lib/libkiv_nulb.so", "tools/lib"},  // fewer than six fields: as before
      {"7f10a000-7f10b000 r-xp 00000000 08:01 1234 /opt/x/lib/libother.so", std::nullopt},
      {"7f10a000-7f10b000 r-xp 00000000 08:01 1234 /opt/x/lib/xlibkiv_nulb.so", std::nullopt},
      {"7f10a000-7f10b000 rw-p 00000000 00:00 0 ", std::nullopt},
      {"", std::nullopt},
  };
  // The path starts at the sixth white-space-separated field, or at the line's start when there
  // are fewer. A trailing " (deleted)" is dropped before the last part is compared with the
  // library's name.
  for (const Row& row : rows) {
    EXPECT_EQ(jov::kiv::LibDirOfMapsLine(row.line, "libkiv_nulb.so"), row.folder) << row.line;
  }
}

TEST(NulbHelpers, CodeObjectCandidatesLieInAbsoluteFolders) {
  struct Row {
    const char* app;
    const char* lib;
    std::vector<std::string> candidates;
  };
  const Row rows[] = {
      {"/opt/app", "/opt/kiv tools/lib",
       {"./f.hsaco", "/opt/app/f.hsaco", "/opt/kiv tools/lib/f.hsaco",
        "/opt/kiv tools/lib/kiv/hsaco/gfx/f.hsaco", "/opt/kiv tools/lib/hsaco/gfx/f.hsaco",
        "/opt/kiv tools/lib/../../kiv_libs/kiv_modules/kernels/hsaco/gfx/f.hsaco"}},
      // A module folder read wrong would be looked up under the working folder.
      {"/opt/app", "tools/lib", {"./f.hsaco", "/opt/app/f.hsaco"}},
      // Unknown folders: no candidate at the file-system root in their place.
      {"", "", {"./f.hsaco"}},
  };
  for (const Row& row : rows) {
    // Candidates come in order: the working folder first, then the application folder, then four
    // places under the library folder. A relative or unknown folder adds no candidate of its own.
    EXPECT_EQ(jov::kiv::CodeObjectCandidates("f.hsaco", "gfx", row.app, row.lib), row.candidates)
        << row.lib;
  }
}

// A module library mapped from a folder whose name holds a blank is searched in that folder,
// not in the part of its name after the blank taken as a folder under the working folder.
TEST(NulbHelpers, ModuleFolderWithABlankIsSearchedWhereItIs) {
  // With a library folder "/tmp/kiv tools_XXXXXX/lib", the part after the blank,
  // "tools_XXXXXX/lib", exists under the working folder as a decoy that also holds the file. Only
  // a search in the true folder gives lib + "/" + kName.
  constexpr char kName[] = "gpuReadWrite_kernels.hsaco";
  constexpr size_t kMapped = 4096;
  char lib_templ[] = "/tmp/kiv tools_XXXXXX";
  ASSERT_NE(mkdtemp(lib_templ), nullptr);
  char cwd_templ[] = "/tmp/kiv_nulb_cwd_XXXXXX";
  if (mkdtemp(cwd_templ) == nullptr) {
    rmdir(lib_templ);
    FAIL() << "no working folder";
  }
  const std::string top = lib_templ;
  const std::string lib = top + "/lib";
  // Where the folder's name after its blank leads when taken as a folder under the working one.
  const std::string decoy = std::string(cwd_templ) + "/" + top.substr(top.find(' ') + 1);
  // Listed outer to inner, so the clean-up's reverse walk removes inner folders first. top and
  // cwd_templ come from mkdtemp; the rest are made below.
  const std::vector<std::string> dirs = {top, lib, cwd_templ, decoy, decoy + "/lib"};
  const std::string module = lib + "/libkiv_nulb.so";
  const std::vector<std::string> files = {module, lib + "/" + kName, decoy + "/lib/" + kName};
  char* old_cwd = getcwd(nullptr, 0);
  void* mapped = MAP_FAILED;
  // Runs on every exit, including a failed ASSERT's early return, so the mapping, files and
  // folders go away and the old working folder comes back.
  auto clean_up = jov::kiv::MakeScopeExit([&] {
    if (old_cwd != nullptr) {
      EXPECT_EQ(chdir(old_cwd), 0);
    }
    free(old_cwd);
    if (mapped != MAP_FAILED) munmap(mapped, kMapped);
    for (const std::string& file : files) unlink(file.c_str());
    for (auto dir = dirs.rbegin(); dir != dirs.rend(); ++dir) rmdir(dir->c_str());
  });
  ASSERT_NE(old_cwd, nullptr);
  for (const std::string& dir : {lib, decoy, decoy + "/lib"}) {
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0) << dir;
  }
  for (const std::string& file : files) {
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << file;
    EXPECT_EQ(ftruncate(fd, kMapped), 0);
    close(fd);
  }
  // The module library as the process's mapping list shows it: a path with a blank.
  const int module_fd = open(module.c_str(), O_RDONLY);
  ASSERT_GE(module_fd, 0);
  // Mapping the file is what puts its path into /proc/self/maps, which get_lib_dir reads. The
  // descriptor can be closed once the mapping exists.
  mapped = mmap(nullptr, kMapped, PROT_READ, MAP_PRIVATE, module_fd, 0);
  close(module_fd);
  ASSERT_NE(mapped, MAP_FAILED);
  // The working folder holds the decoy, so a lookup relative to it would find the decoy's file.
  ASSERT_EQ(chdir(cwd_templ), 0);

  EXPECT_EQ(jov::kiv::get_lib_dir("libkiv_nulb.so"), lib);
  EXPECT_EQ(jov::kiv::search_hsaco_full_path(kName, kGpuName), lib + "/" + kName);
}

// The module's mapping line is read whole however long it is: a path of more than 8 KiB gives
// the module's own folder. Read in pieces of 8 KiB, the line's tail came as a line of its own
// and gave a relative piece of the path, which the candidate list drops, so the module's folder
// went unsearched.
TEST(NulbHelpers, ModuleFolderOfAMappingLineLongerThanEightKiB) {
  constexpr size_t kMapped = 4096;
  // Each part adds 201 characters, 200 plus a slash. From the 25-character top, 42 parts reach
  // 8467 characters, and "/tmp/decoy" brings the path to 8477, past 8 KiB.
  constexpr size_t kDepth = 8300;
  char top_templ[] = "/tmp/kiv_nulb_deep_XXXXXX";
  ASSERT_NE(mkdtemp(top_templ), nullptr);
  // A path this long is too long for a call that takes it whole: each folder is made and
  // opened from the one above it.
  // Folder i + 1 is made in folder i and opened as dirs[i + 1]; dirs[0] is the top.
  std::vector<std::string> made;
  // O_PATH descriptors only anchor the *at calls. dirs[i] is the folder in which made[i] was
  // created.
  std::vector<int> dirs = {open(top_templ, O_PATH | O_DIRECTORY | O_CLOEXEC)};
  std::string folder = top_templ;
  void* mapped = MAP_FAILED;
  bool file_made = false;
  auto clean_up = jov::kiv::MakeScopeExit([&] {
    if (mapped != MAP_FAILED) munmap(mapped, kMapped);
    // Removal goes innermost first: the file, then each made folder through its parent's
    // descriptor, after closing the folder's own descriptor. A -1 left by a failed openat is
    // skipped rather than closed.
    if (file_made) unlinkat(dirs.back(), "libkiv_nulb.so", 0);
    for (size_t i = made.size(); i > 0; --i) {
      if (i < dirs.size() && dirs[i] >= 0) close(dirs[i]);
      unlinkat(dirs[i - 1], made[i - 1].c_str(), AT_REMOVEDIR);
    }
    if (dirs[0] >= 0) close(dirs[0]);
    rmdir(top_templ);
  });
  ASSERT_GE(dirs[0], 0);
  std::vector<std::string> parts;
  for (size_t length = folder.size(); length < kDepth; length += 201) {
    parts.push_back(std::string(200, 'd'));
  }
  // The last folders, "tmp/decoy", mark the path's end in the message of a failure.
  parts.push_back("tmp");
  parts.push_back("decoy");
  for (const std::string& part : parts) {
    ASSERT_EQ(mkdirat(dirs.back(), part.c_str(), 0700), 0) << folder;
    made.push_back(part);
    folder += "/" + part;
    dirs.push_back(openat(dirs.back(), part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(dirs.back(), 0) << folder;
  }
  const int fd = openat(dirs.back(), "libkiv_nulb.so", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  file_made = true;
  EXPECT_EQ(ftruncate(fd, kMapped), 0);
  mapped = mmap(nullptr, kMapped, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  ASSERT_NE(mapped, MAP_FAILED);

  const std::string found = jov::kiv::get_lib_dir("libkiv_nulb.so");
  // Compared with == under EXPECT_TRUE, so a failure prints only lengths and the last 40
  // characters instead of two paths of 8 KiB.
  EXPECT_TRUE(found == folder) << "took the folder of " << found.size() << " characters ending in "
                               << found.substr(found.size() - std::min<size_t>(found.size(), 40))
                               << " for the module's folder of " << folder.size() << " characters";
}

// A program the process starts while the search runs inherits none of the search's
// descriptors: each one, the memory map's included, is opened close-on-exec.
TEST(NulbHelpers, CodeObjectSearchOpensEveryDescriptorCloseOnExec) {
  constexpr char kName[] = "gpuReadWrite_kernels.hsaco";
  KernelFiles files;
  // Recording covers only the search, so the descriptors listed are the ones the search itself
  // opened.
  OpenedDescriptors::start();
  const std::string found = jov::kiv::search_hsaco_full_path(kName, kGpuName);
  const std::vector<OpenedDescriptors::Opened> opened = OpenedDescriptors::stop();
  EXPECT_EQ(found, std::string("./") + kName);
  const auto opened_as = [&](const std::string& path) {
    return std::any_of(opened.begin(), opened.end(),
                       [&](const OpenedDescriptors::Opened& o) { return o.path == path; });
  };
  EXPECT_TRUE(opened_as("/proc/self/maps")) << "the module's folder was not read";
  // The recorder keeps the path as passed, so the file must have been opened by its bare name.
  EXPECT_TRUE(opened_as(kName)) << "the file was not opened";
  // Every recorded descriptor, the memory map's included, must carry FD_CLOEXEC.
  for (const OpenedDescriptors::Opened& o : opened) {
    EXPECT_TRUE(o.close_on_exec) << o.path << " was opened without close-on-exec";
  }
}

// Where a code-object file lies and who owns it on the way, and why the search refuses it.
struct SearchRow {
  const char* name;
  Placement placement;
  const char* why;  // null: the file is taken
};

// Builds the row's placement and runs the search with its output captured. A taken file must come
// back as "./<name>"; a refused one must give an empty result and a WARN line carrying the row's
// reason, with this row's folders filled in.
void ExpectSearchOutcome(const SearchRow& row) {
  constexpr char kName[] = "gpuReadWrite_kernels.hsaco";
  SCOPED_TRACE(row.name);
  KernelFiles files(row.placement);
  testing::internal::CaptureStdout();
  const std::string found = jov::kiv::search_hsaco_full_path(kName, kGpuName);
  const std::string out = testing::internal::GetCapturedStdout();
  if (row.why == nullptr) {
    EXPECT_EQ(found, std::string("./") + kName) << out;
    return;
  }
  EXPECT_EQ(found, "") << "a file others could have planted was taken";
  EXPECT_TRUE(logged_at(out, "WARN",
                        std::string("Refuse the file ./") + kName + ": " +
                            with_folders(row.why, files)))
      << out;
}

TEST(NulbHelpers, CodeObjectsComeOnlyFromPlacesOthersCannotWrite) {
  constexpr uid_t kKeep = kKeepOwner;
  // The sticky rows pass even though the folders are writable by all, because others cannot rename
  // or remove the user's own entries there. Group write on the working folder, the file or the
  // folder above is refused the same as write by others.
  const SearchRow rows[] = {
      {"folder and file closed to others", {0700, 0600, kKeep, kKeep}, nullptr},
      {"readable by all", {0755, 0644, kKeep, kKeep}, nullptr},
      {"folder writable by others", {0777, 0600, kKeep, kKeep},
       "folder <work> is writable by group or others"},
      {"folder writable by the group", {0770, 0600, kKeep, kKeep},
       "folder <work> is writable by group or others"},
      {"file writable by others", {0700, 0602, kKeep, kKeep},
       "the file is writable by group or others"},
      {"file writable by the group", {0700, 0620, kKeep, kKeep},
       "the file is writable by group or others"},
      // Whoever can write the folder a link leads into picks the file the name stands for.
      {"name links to a root file in a folder others can write",
       {0700, 0600, kKeep, kKeep, 0, kKeep, 0777}, "the file is a link"},
      {"name links into a closed folder", {0700, 0600, kKeep, kKeep, 0, kKeep, 0700},
       "the file is a link"},
      // A link is refused as one whether or not its file is there yet.
      {"name links to no file", {0700, 0600, kKeep, kKeep, 0, kKeep, 0700, true},
       "the file is a link"},
      // Whoever can write a folder higher up can move the checked folder away.
      {"folder above writable by others", {0700, 0600, kKeep, kKeep, 0777, kKeep},
       "folder <top> is writable by group or others"},
      {"folder above writable by the group", {0700, 0600, kKeep, kKeep, 0770, kKeep},
       "folder <top> is writable by group or others"},
      // Others can neither rename nor remove what they do not own in a sticky folder.
      {"sticky folder above writable by others", {0700, 0600, kKeep, kKeep, 01777, kKeep},
       nullptr},
      {"sticky folder writable by others holds the file", {01777, 0600, kKeep, kKeep}, nullptr},
  };
  for (const SearchRow& row : rows) ExpectSearchOutcome(row);

  // A file that is not there is missing, not refused for the folder it would be in.
  {
    // The folder is writable by all, yet an absent name only gives an empty result and no refusal
    // warning.
    KernelFiles files({0777, 0600});
    testing::internal::CaptureStdout();
    EXPECT_EQ(jov::kiv::search_hsaco_full_path("absent_kernels.hsaco", kGpuName), "");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(logged_at(out, "WARN", "Refuse the file")) << out;
  }

  // This program maps no module library: the module's folder is unknown.
  EXPECT_EQ(jov::kiv::get_lib_dir("libkiv_nulb.so"), "");
}

TEST(NulbHelpers, CodeObjectsOfAnotherUserAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file or folder to another user needs root";
  constexpr uid_t kKeep = kKeepOwner;
  constexpr uid_t kOther = kOtherUser;
  // Ownership by another user is refused at each level, the file, the working folder and the
  // folder above. This holds even inside a sticky folder, where the owner of an entry can still
  // change it.
  const SearchRow rows[] = {
      {"file of another user", {0700, 0600, kKeep, kOther}, "the file is owned by user 4321"},
      {"folder of another user", {0700, 0600, kOther, kKeep},
       "folder <work> is owned by user 4321"},
      {"folder above of another user", {0700, 0600, kKeep, kKeep, 0700, kOther},
       "folder <top> is owned by user 4321"},
      {"folder of another user in a sticky folder", {0700, 0600, kOther, kKeep, 01777, kKeep},
       "folder <work> is owned by user 4321"},
  };
  for (const SearchRow& row : rows) ExpectSearchOutcome(row);
}

TEST(NulbHelpers, AlignmentAndSearchPath) {
  // 0x1001 rounds up to the next 0x1000 boundary, 0x2000; an address already aligned stays as it
  // is.
  EXPECT_EQ(jov::kiv::AlignUp(reinterpret_cast<void*>(0x1001), 0x1000),
            reinterpret_cast<void*>(0x2000));
  EXPECT_EQ(jov::kiv::AlignUp(reinterpret_cast<void*>(0x2000), 0x1000),
            reinterpret_cast<void*>(0x2000));
  EXPECT_EQ(jov::kiv::AlignDown(0x1fff, 0x1000), 0x1000);

  // Before the scope, after it, and inside it, the file is found only while the placeholder folder
  // is the working directory.
  EXPECT_EQ(jov::kiv::search_hsaco_full_path("gpuReadWrite_kernels.hsaco", kGpuName), "");
  {
    KernelFiles files;
    EXPECT_EQ(jov::kiv::search_hsaco_full_path("gpuReadWrite_kernels.hsaco", kGpuName),
              "./gpuReadWrite_kernels.hsaco")
        << "the working directory is not searched first";
  }
  EXPECT_EQ(jov::kiv::search_hsaco_full_path("gpuReadWrite_kernels.hsaco", kGpuName), "")
      << "a placeholder outlived its scope";
}

// One timer set for the suite.
class TimerSet : public ::testing::Test {
 protected:
  // Built once per suite. Building a set measures the counter rate, which later sets reuse.
  static void SetUpTestSuite() { timers_ = new jov::kiv::KivPerfTimer(); }
  static void TearDownTestSuite() {
    delete timers_;
    timers_ = nullptr;
  }
  static jov::kiv::KivPerfTimer* timers_;
};
jov::kiv::KivPerfTimer* TimerSet::timers_ = nullptr;

TEST_F(TimerSet, IntervalsAddUpAndResetClears) {
  // Handles are given out consecutively. Readings are in seconds: 2 ms reads at least 0.002, and a
  // further 3 ms interval brings the total to at least 0.005.
  const int first = timers_->CreateTimer();
  EXPECT_EQ(timers_->CreateTimer(), first + 1);
  EXPECT_EQ(timers_->StartTimer(first), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(timers_->StopTimer(first), 0);
  const double two = timers_->ReadTimer(first);
  EXPECT_GE(two, 0.002);
  EXPECT_LT(two, 0.5);
  timers_->StartTimer(first);
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  timers_->StopTimer(first);
  EXPECT_GE(timers_->ReadTimer(first), 0.005);
  EXPECT_LT(timers_->ReadTimer(first), 1.0);
  // Reset returns 0 and clears the accumulated total to exactly 0.0.
  EXPECT_EQ(timers_->ResetTimer(first), 0);
  EXPECT_EQ(timers_->ReadTimer(first), 0.0);

  // Stopping an idle timer adds no interval (not the clock's absolute time).
  EXPECT_EQ(timers_->StopTimer(first), 0);
  EXPECT_EQ(timers_->ReadTimer(first), 0.0);
}

TEST_F(TimerSet, InvalidHandlesAreRefusedWithoutEndingTheProcess) {
  const int timer = timers_->CreateTimer();
  timers_->StartTimer(timer);
  timers_->StopTimer(timer);
  const double before = timers_->ReadTimer(timer);
  // Both -1 and one past the last created handle are invalid. Each call returns 1 (1.0 for a read)
  // and prints a message, and the valid timer's reading stays unchanged.
  for (int handle : {-1, timer + 1}) {
    SCOPED_TRACE("handle " + std::to_string(handle));
    testing::internal::CaptureStdout();
    EXPECT_EQ(timers_->StartTimer(handle), 1);
    EXPECT_EQ(timers_->StopTimer(handle), 1);
    EXPECT_EQ(timers_->ReadTimer(handle), 1.0);
    EXPECT_EQ(timers_->ResetTimer(handle), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Cannot read timer. Invalid handle.\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Invalid index value\n"), std::string::npos) << out;
  }
  EXPECT_EQ(timers_->ReadTimer(timer), before);
}

// The suite's set measured the counter rate when it was built; later sets take that rate, while
// an explicit measurement still busy-waits.
TEST_F(TimerSet, LaterSetsReuseTheMeasuredCounterRate) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point measure_start = Clock::now();
  EXPECT_GT(timers_->MeasureTSCFreqHz(), 0u);
  const Clock::duration measured = Clock::now() - measure_start;
  const Clock::time_point build_start = Clock::now();
  {
    jov::kiv::KivPerfTimer second;
    jov::kiv::KivPerfTimer third;
  }
  const Clock::duration built = Clock::now() - build_start;
  // Building two sets must take less than a quarter of one explicit measurement, which busy-waits.
  // A set that measured again would exceed that.
  EXPECT_LT(built * 4, measured) << "building two sets took "
                                 << std::chrono::duration<double>(built).count()
                                 << " s: a later set measured the counter rate again";
}

TEST_F(TimerSet, CounterRateAndTimeStamps) {
  struct Row {
    uint64_t ticks;
    uint64_t elapsed_ns;
    uint64_t rate;
  };
  // The rate is ticks per second in units of 100 MHz, rounded to nearest. 2.5e9 ticks in 1 s give
  // 25; 2549999999 ticks give 25.49 and round to 25; 2.55e9 give 25.5 and round up to 26. 1e9
  // ticks in 0.4 s are also 2.5 GHz, giving 25.
  const Row rows[] = {
      {2500000000ULL, 1000000000ULL, 25},
      {2549999999ULL, 1000000000ULL, 25},
      {2550000000ULL, 1000000000ULL, 26},
      {1000000000ULL, 400000000ULL, 25},
      {1000000000ULL, 0, 0},  // no time elapsed: no rate, and no division by zero
  };
  for (const Row& row : rows) {
    EXPECT_EQ(jov::kiv::KivPerfTimer::TscRateIn100MHz(row.ticks, row.elapsed_ns), row.rate)
        << row.ticks << " ticks in " << row.elapsed_ns << " ns";
  }
  // Over 1000 reads, the coarse microsecond stamps must never go backwards.
  uint64_t last = timers_->CoarseTimestampUs();
  for (int i = 0; i < 1000; ++i) {
    const uint64_t now = timers_->CoarseTimestampUs();
    EXPECT_GE(now, last);
    last = now;
  }
}

}  // namespace
