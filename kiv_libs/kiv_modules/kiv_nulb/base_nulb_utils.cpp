#include "kiv_modules/kiv_nulb/base_nulb_utils.h"

#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv_lib/KivLogger.h"
#include "kiv_modules/kiv_nulb/common.h"

namespace jov {
namespace kiv {

namespace {

constexpr char kInterruptVariable[] = "HSA_ENABLE_INTERRUPT";
constexpr size_t kPathBufferSize = 8192;
constexpr uint32_t kDefaultKernargAlign = 16;
constexpr uint64_t kPageSize = 4096;
// Fields of a /proc/self/maps line before the path: address, mode, offset, device, inode.
constexpr int kMapsPathField = 6;
constexpr std::string_view kDeletedSuffix = " (deleted)";

// An iteration that looks for one item: found is success, an iteration that ended without a
// match is an error, any other status stays.
void throw_unless_found(hsa_status_t status) {
  if (status == HSA_STATUS_INFO_BREAK) return;
  throw_if_error(status == HSA_STATUS_SUCCESS ? HSA_STATUS_ERROR : status, "");
}

void find_pool(hsa_agent_t agent, hsa_status_t (*callback)(hsa_jov_memory_pool_t, void*),
               hsa_jov_memory_pool_t* pool) {
  throw_unless_found(IteratePools(agent, callback, pool));
}

// Gives HSA_ENABLE_INTERRUPT back the value recorded before the set-up; unset stays unset.
void restore_interrupt_variable(KivNulbBase* test) {
  const auto& orig = test->orig_hsa_enable_interrupt();
  if (orig) {
    SetEnv(kInterruptVariable, orig->c_str());
  } else if (unsetenv(kInterruptVariable) != 0) {
    KIV_LOG(0, "Set environment variable failed!");
    throw_if_error(HSA_STATUS_ERROR, "Set environment variable failed");
  }
  test->set_interrupt_env_set(false);
}

// A descriptor that closes when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  void reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::string error_text(int error) { return std::strerror(error); }

bool ends_with(const std::string& text, std::string_view end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool trusted_owner(uid_t uid) { return uid == 0 || uid == geteuid(); }

// Who could have put or changed an entry of a folder. The rule: the folder belongs to root or
// the effective user and neither its group nor others can write it. A sticky folder that the
// group or others can write (such as /tmp) still counts as safe, since there they can neither
// rename nor remove an entry they do not own: the entry taken from it, like every entry on the
// way, must itself belong to root or the effective user.
std::string folder_distrust(const struct stat& st, const std::string& path) {
  if (!trusted_owner(st.st_uid)) {
    return "folder " + path + " is owned by user " + std::to_string(st.st_uid);
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return "folder " + path + " is writable by group or others";
  }
  return std::string();
}

std::string file_distrust(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "the file is not a regular file";
  if (!trusted_owner(st.st_uid)) return "the file is owned by user " + std::to_string(st.st_uid);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "the file is writable by group or others";
  return std::string();
}

// Whether anything, a link included, lies at parts[from..] below the folder open at dir. Only
// decides how a refusal is reported: nothing is opened or taken from it.
bool exists_below(int dir, const std::vector<std::string>& parts, size_t from) {
  std::string rest;
  for (size_t k = from; k < parts.size(); ++k) rest += (k == from ? "" : "/") + parts[k];
  struct stat st;
  if (fstatat(dir, rest.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

// Opens a candidate for reading through descriptors only, from the root down: every folder it
// passes through and then the file are checked on what was opened, and no link is followed on
// the way or at the end, so the file checked is the file handed to the reader. A relative
// candidate is taken from the working folder's path. Returns the descriptor; else -1 with *why
// saying why it was refused, or empty when there is no such file (any more). A link under the
// file's name is refused as a link, whether or not it leads anywhere.
int open_checked(const std::string& candidate, std::string* why) {
  std::string path = candidate;
  if (path.empty() || path[0] != '/') {
    std::vector<char> cwd(kPathBufferSize);
    if (getcwd(cwd.data(), cwd.size()) == nullptr || cwd[0] != '/') {
      *why = "the working folder cannot be read";
      return -1;
    }
    path = std::string(cwd.data()) + "/" + path;
  }
  std::vector<std::string> parts;
  for (size_t at = 0; at < path.size();) {
    const size_t slash = path.find('/', at);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    const std::string part = path.substr(at, end - at);
    if (!part.empty() && part != ".") parts.push_back(part);
    at = end + 1;
  }
  if (parts.empty()) return -1;

  Descriptor dir(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::string walked = "/";
  if (dir.get() < 0) {
    *why = "folder / cannot be opened: " + error_text(errno);
    return -1;
  }
  struct stat st;
  for (size_t i = 0;; ++i) {
    if (fstat(dir.get(), &st) != 0) {
      *why = "folder " + walked + " cannot be read: " + error_text(errno);
      return -1;
    }
    if (S_ISLNK(st.st_mode)) {
      *why = "folder " + walked + " is a link";
      return -1;
    }
    if (!S_ISDIR(st.st_mode)) return -1;
    *why = folder_distrust(st, walked);
    if (!why->empty()) {
      // A file that is not there is reported as missing, not as refused for its folder.
      if (!exists_below(dir.get(), parts, i)) why->clear();
      return -1;
    }
    if (i + 1 == parts.size()) break;
    walked = (i == 0 ? "" : walked) + "/" + parts[i];
    const int next = openat(dir.get(), parts[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      const int error = errno;
      if (error == ENOENT || error == ENOTDIR) return -1;
      *why = "folder " + walked + " cannot be opened: " + error_text(error);
      return -1;
    }
    dir.reset(next);
  }
  // Not blocking: a pipe or device put under the name must not hold the open up; it is then
  // refused as not a regular file.
  Descriptor file(openat(dir.get(), parts.back().c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) {
    const int error = errno;
    if (error == ENOENT) return -1;
    *why = error == ELOOP ? "the file is a link" : "the file cannot be opened: " + error_text(error);
    return -1;
  }
  if (fstat(file.get(), &st) != 0) {
    *why = "the file cannot be read: " + error_text(errno);
    return -1;
  }
  *why = file_distrust(st);
  if (!why->empty()) return -1;
  return file.release();
}

// Runs one clean-up step and keeps the first failure, so that the later steps still run.
class FirstFailure {
 public:
  template <typename Step>
  void attempt(Step step) {
    try {
      keep(step());
    } catch (...) {
      if (!first_) first_ = std::current_exception();
    }
  }
  void keep(hsa_status_t status) {
    if (status == HSA_STATUS_SUCCESS || first_) return;
    try {
      throw_if_error(status, "");
    } catch (...) {
      first_ = std::current_exception();
    }
  }
  void rethrow() const {
    if (first_) std::rethrow_exception(first_);
  }

 private:
  std::exception_ptr first_;
};

}  // namespace

hsa_status_t InitAndSetupHSA(KivNulbBase* test) {
  // The clean-up gives back one reference per object: a second set-up takes none.
  if (test->runtime_held()) return HSA_STATUS_SUCCESS;
  if (test->enable_interrupt()) {
    const char* current = getenv(kInterruptVariable);
    test->orig_hsa_enable_interrupt() =
        current != nullptr ? std::optional<std::string>(current) : std::nullopt;
    SetEnv(kInterruptVariable, "1");
    test->set_interrupt_env_set(true);
  }
  hsa_status_t status = HSA_STATUS_ERROR;
  try {
    status = hsa_init();
    throw_if_error(status, "");
  } catch (...) {
    // No clean-up runs for a set-up that fails, so the variable is given back here.
    if (test->interrupt_env_set()) {
      try {
        restore_interrupt_variable(test);
      } catch (...) {
      }
    }
    throw;
  }
  test->set_runtime_held(true);
  return HSA_STATUS_SUCCESS;
}

bool CheckProfile(const KivNulbBase* test) {
  return test->requires_profile() == -1 || test->requires_profile() == test->profile();
}

bool CheckProfileAndInform(KivNulbBase* test) {
  if (test->verbosity() != 0) KIV_LOG(2, "Target HW Profile is " << ProfileName(test->profile()));
  if (test->requires_profile() == -1) {
    if (test->verbosity() != 0) KIV_LOG(2, "Test can run on any profile. OK.");
    return true;
  }
  const bool ok = test->requires_profile() == test->profile();
  KIV_LOG(2, "Test requires " << ProfileName(test->requires_profile()) << ". "
                              << (ok ? "OK." : "Not Running."));
  return ok;
}

hsa_status_t SetDefaultAgents(KivNulbBase* test) {
  hsa_agent_t gpu{0};
  throw_unless_found(IterateAgents(FindGPUDevice, &gpu));
  test->set_gpu_device1(gpu);
  hsa_agent_t cpu{0};
  throw_unless_found(IterateAgents(FindCPUDevice, &cpu));
  test->set_cpu_device(cpu);
  if (gpu.handle == 0) {
    KIV_LOG(0, "GPU Device is not Created properly!");
    throw_if_error(HSA_STATUS_ERROR, "GPU Device is not Created properly!");
  }
  if (cpu.handle == 0) {
    KIV_LOG(0, "CPU Device is not Created properly!");
    throw_if_error(HSA_STATUS_ERROR, "CPU Device is not Created properly!");
  }
  if (test->verbosity() != 0) {
    char name[64] = {0};
    throw_if_error(hsa_agent_get_info(gpu, HSA_AGENT_INFO_NAME, name), "");
    name[sizeof(name) - 1] = '\0';
    KIV_LOG(2, "The gpu device name is " << name);
  }
  hsa_profile_t profile;
  throw_if_error(hsa_agent_get_info(gpu, HSA_AGENT_INFO_PROFILE, &profile), "");
  test->set_profile(profile);
  return CheckProfileAndInform(test) ? HSA_STATUS_SUCCESS : HSA_STATUS_ERROR;
}

hsa_status_t SetPoolsTypical(KivNulbBase* test) {
  const hsa_agent_t cpu = *test->cpu_device();
  if (test->profile() == HSA_PROFILE_FULL) {
    find_pool(cpu, FindAPUStandardPool, &test->cpu_pool());
    find_pool(cpu, FindAPUStandardPool, &test->device_pool());
    find_pool(cpu, FindAPUStandardPool, &test->kern_arg_pool());
  } else {
    find_pool(cpu, FindStandardPool, &test->cpu_pool());
    find_pool(*test->gpu_device1(), FindStandardPool, &test->device_pool());
    find_pool(cpu, FindKernArgPool, &test->kern_arg_pool());
  }
  return HSA_STATUS_SUCCESS;
}

void ReleaseKernel(KivNulbBase* test) {
  hsa_executable_t& executable = test->executable();
  if (executable.handle != 0) {
    hsa_status_t status = HSA_STATUS_ERROR;
    try {
      status = hsa_executable_destroy(executable);
    } catch (...) {
    }
    if (status != HSA_STATUS_SUCCESS) {
      KIV_LOG(0, "hsa_executable_destroy() failed with status " << static_cast<int32_t>(status));
    }
    executable.handle = 0;
  }
  hsa_code_object_reader_t& reader = test->code_obj_rdr();
  if (reader.handle != 0) {
    hsa_status_t status = HSA_STATUS_ERROR;
    try {
      status = hsa_code_object_reader_destroy(reader);
    } catch (...) {
    }
    if (status != HSA_STATUS_SUCCESS) {
      KIV_LOG(0, "hsa_code_object_reader_destroy() failed with status "
                     << static_cast<int32_t>(status));
    }
    reader.handle = 0;
  }
}

hsa_status_t CommonCleanUp(KivNulbBase* test) {
  FirstFailure failure;
  if (test->kernarg_buffer() != nullptr) {
    failure.attempt([&] { return hsa_jov_memory_pool_free(test->kernarg_buffer()); });
    test->set_kernarg_buffer(nullptr);
  }
  if (test->main_queue() != nullptr) {
    failure.attempt([&] { return hsa_queue_destroy(test->main_queue()); });
    test->set_main_queue(nullptr);
  }
  hsa_signal_t& signal = test->aql().completion_signal;
  if (signal.handle != 0) {
    failure.attempt([&] { return hsa_signal_destroy(signal); });
    signal.handle = 0;
  }
  ReleaseKernel(test);
  // Only the object's own reference: after a Close() the destructor's clean-up has none left,
  // and a second shut-down would give back a reference someone else holds.
  hsa_status_t shut_down = HSA_STATUS_SUCCESS;
  if (test->runtime_held()) {
    shut_down = HSA_STATUS_ERROR;
    failure.attempt([&] { return shut_down = hsa_shut_down(); });
    if (shut_down == HSA_STATUS_SUCCESS) test->set_runtime_held(false);
  }
  if (test->interrupt_env_set()) {
    failure.attempt([&] {
      restore_interrupt_variable(test);
      return HSA_STATUS_SUCCESS;
    });
  }
  failure.rethrow();
  return shut_down;
}

std::optional<std::string> LibDirOfMapsLine(const std::string& line, const std::string& lib_name) {
  // The path is the sixth field and runs to the line's end, blanks included; a file removed
  // since it was mapped is marked by a suffix after it.
  size_t field_start = std::string::npos;
  size_t at = 0;
  for (int field = 0; field < kMapsPathField; ++field) {
    at = line.find_first_not_of(" \t", at);
    if (at == std::string::npos) break;
    field_start = at;
    if (field + 1 < kMapsPathField) at = line.find_first_of(" \t", at);
  }
  const bool whole_fields = at != std::string::npos && field_start != std::string::npos;
  std::string path = line.substr(whole_fields ? field_start : 0);
  const size_t end = path.find_last_not_of("\r\n");
  path.erase(end == std::string::npos ? 0 : end + 1);
  if (ends_with(path, kDeletedSuffix)) path.erase(path.size() - kDeletedSuffix.size());
  // Only the library itself: the name must be the path's last part, not a folder on the way
  // or the start of another file's name.
  const std::string pattern = "/" + lib_name;
  if (!ends_with(path, pattern)) return std::nullopt;
  path.erase(path.size() - pattern.size());
  // A line of fewer fields: from after the last white space before the name.
  if (!whole_fields) {
    const size_t blank = path.find_last_of(" \t");
    if (blank != std::string::npos) path.erase(0, blank + 1);
  }
  return path;
}

std::string get_lib_dir(const char* lib_name) {
  // Closed on exec like every other descriptor of the search: a program started meanwhile
  // inherits none.
  FILE* maps = fopen("/proc/self/maps", "re");
  if (maps == nullptr) return std::string();
  std::optional<std::string> dir;
  // Whole lines, however long: a piece of a long path read as a line of its own would name a
  // folder that is not the module's.
  char* line = nullptr;
  size_t capacity = 0;
  while (!dir && getline(&line, &capacity, maps) != -1) {
    dir = LibDirOfMapsLine(line, lib_name);
  }
  free(line);
  fclose(maps);
  return dir.value_or(std::string());
}

std::string get_app_dir() {
  std::vector<char> path(kPathBufferSize);
  const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
  if (length < 0 || static_cast<size_t>(length) >= path.size() - 1) return std::string();
  path[static_cast<size_t>(length)] = '\0';
  return std::string(dirname(path.data()));
}

std::vector<std::string> CodeObjectCandidates(const std::string& file, const std::string& agent,
                                              const std::string& app, const std::string& lib) {
  // An unknown folder has no candidates: they would be paths at the file-system root. A
  // module folder that is not absolute was misread and would be looked up under the working
  // folder.
  std::vector<std::string> candidates = {"./" + file};
  if (!app.empty()) candidates.push_back(app + "/" + file);
  if (!lib.empty() && lib[0] == '/') {
    candidates.push_back(lib + "/" + file);
    candidates.push_back(lib + "/kiv/hsaco/" + agent + "/" + file);
    candidates.push_back(lib + "/hsaco/" + agent + "/" + file);
    candidates.push_back(lib + "/../../kiv_libs/kiv_modules/kernels/hsaco/" + agent + "/" + file);
  }
  return candidates;
}

CodeObjectFile::~CodeObjectFile() {
  if (fd_ >= 0) close(fd_);
}

CodeObjectFile::CodeObjectFile(CodeObjectFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      refusals_(std::move(other.refusals_)) {}

int CodeObjectFile::release() { return std::exchange(fd_, -1); }

CodeObjectFile OpenCodeObject(const std::string& file, const std::string& agent) {
  CodeObjectFile found;
  for (const std::string& candidate :
       CodeObjectCandidates(file, agent, get_app_dir(), get_lib_dir("libkiv_nulb.so"))) {
    // The safe open alone tells a missing file from a refused one: a look by name would follow
    // a link, and one that leads nowhere would pass for a missing file.
    std::string why;
    const int fd = open_checked(candidate, &why);
    if (fd >= 0) {
      KIV_LOG(2, "Use the file " << candidate);
      found.fd_ = fd;
      found.path_ = candidate;
      return found;
    }
    if (why.empty()) {
      KIV_LOG(2, "Skip not exists file " << candidate);
      continue;
    }
    // The loaded code runs on every GPU: a file someone else could have put or changed there
    // (the working directory first of all) is not taken.
    KIV_LOG(1, "Refuse the file " << candidate << ": " << why);
    if (!found.refusals_.empty()) found.refusals_ += "; ";
    found.refusals_ += "refused " + candidate + ": " + why;
  }
  return found;
}

CodeObjectFile OpenCodeObjectOrSkip(const std::string& file, const std::string& agent) {
  CodeObjectFile found = OpenCodeObject(file, agent);
  if (found.fd() >= 0) return found;
  const std::string refusals =
      found.refusals().empty() ? std::string() : " (" + found.refusals() + ")";
  KIV_LOG(0, "failed to find " << file << " at line " << __LINE__ << refusals);
  throw_if_skip("fail to open " + file, found.refusals());
}

std::string search_hsaco_full_path(const char* hsaco_file_name, const char* agent_name) {
  return OpenCodeObject(hsaco_file_name, agent_name).path();
}

void CheckKernargAlign(uint64_t align) {
  if (align != 0 && (align & (align - 1)) == 0 && align <= kPageSize) return;
  throw_if_error(HSA_STATUS_ERROR, "Kernel argument alignment " + std::to_string(align) +
                                       " is not a power of two of at most " +
                                       std::to_string(kPageSize) + ".");
}

void CheckKernargSize(uint64_t size) {
  if (size <= kMaxKernargSize) return;
  throw_if_error(HSA_STATUS_ERROR, "Kernel argument size " + std::to_string(size) +
                                       " is above the limit of " +
                                       std::to_string(kMaxKernargSize) + " bytes.");
}

void* AllocKernargBlock(hsa_jov_memory_pool_t pool, const void* args, size_t arg_size,
                        uint32_t kernarg_size, uint32_t align, void** buffer) {
  CheckKernargSize(kernarg_size);
  const size_t block = std::max<size_t>(arg_size, kernarg_size);
  throw_if_error(hsa_jov_memory_pool_allocate(pool, KernargAllocationSize(block, align), 0, buffer),
                 "");
  void* address = AlignUp(*buffer, align);
  std::memset(address, 0, block);
  std::memcpy(address, args, arg_size);
  return address;
}

size_t KernargAllocationSize(size_t arg_size, uint64_t align) {
  CheckKernargAlign(align);
  const size_t padding = 2 * static_cast<size_t>(align);
  if (arg_size > SIZE_MAX - padding) {
    throw_if_error(HSA_STATUS_ERROR, "Kernel argument size " + std::to_string(arg_size) +
                                         " is too large.");
  }
  return arg_size + padding;
}

void LoadCodeObject(int fd, hsa_agent_t agent, const std::string& symbol_name,
                    hsa_code_object_reader_t* reader, hsa_executable_t* executable,
                    KernelProperties* kernel) {
  hsa_status_t status = HSA_STATUS_ERROR;
  try {
    status = hsa_code_object_reader_create_from_file(fd, reader);
  } catch (...) {
    close(fd);
    throw;
  }
  close(fd);
  throw_if_error(status, "");
  throw_if_error(hsa_executable_create_alt(HSA_PROFILE_FULL, HSA_DEFAULT_FLOAT_ROUNDING_MODE_DEFAULT,
                                           nullptr, executable),
                 "");
  throw_if_error(
      hsa_executable_load_agent_code_object(*executable, agent, *reader, nullptr, nullptr), "");
  throw_if_error(hsa_executable_freeze(*executable, nullptr), "");
  hsa_executable_symbol_t symbol;
  throw_if_error(
      hsa_executable_get_symbol(*executable, nullptr, symbol_name.c_str(), agent, 0, &symbol), "");
  const std::pair<hsa_executable_symbol_info_t, uint32_t*> sizes[] = {
      {HSA_EXECUTABLE_SYMBOL_INFO_KERNEL_PRIVATE_SEGMENT_SIZE, &kernel->private_segment_size},
      {HSA_EXECUTABLE_SYMBOL_INFO_KERNEL_GROUP_SEGMENT_SIZE, &kernel->group_segment_size},
      {HSA_EXECUTABLE_SYMBOL_INFO_KERNEL_KERNARG_SEGMENT_SIZE, &kernel->kernarg_size},
      {HSA_EXECUTABLE_SYMBOL_INFO_KERNEL_KERNARG_SEGMENT_ALIGNMENT, &kernel->kernarg_align},
  };
  throw_if_error(hsa_executable_symbol_get_info(symbol, HSA_EXECUTABLE_SYMBOL_INFO_KERNEL_OBJECT,
                                                &kernel->kernel_object),
                 "");
  for (const auto& size : sizes) {
    throw_if_error(hsa_executable_symbol_get_info(symbol, size.first, size.second), "");
  }
  if (kernel->kernarg_align == 0) kernel->kernarg_align = kDefaultKernargAlign;
  CheckKernargAlign(kernel->kernarg_align);
  CheckKernargSize(kernel->kernarg_size);
}

hsa_status_t LoadKernelFromObjFile(KivNulbBase* test, hsa_agent_t* agent) {
  const hsa_agent_t target = agent != nullptr ? *agent : *test->gpu_device1();
  if (test->get_agent_name().empty()) {
    char name[64] = {0};
    throw_if_error(hsa_agent_get_info(target, HSA_AGENT_INFO_NAME, name), "");
    name[sizeof(name) - 1] = '\0';
    test->set_agent_name(name);
  }
  CodeObjectFile file = OpenCodeObjectOrSkip(test->kernel_file_name(), test->get_agent_name());
  ReleaseKernel(test);
  KernelProperties kernel;
  LoadCodeObject(file.release(), target, test->kernel_name() + ".kd", &test->code_obj_rdr(),
                 &test->executable(), &kernel);
  test->set_kernel_object(kernel.kernel_object);
  test->set_private_segment_size(kernel.private_segment_size);
  test->set_group_segment_size(kernel.group_segment_size);
  test->set_kernarg_size(kernel.kernarg_size);
  test->set_kernarg_align(kernel.kernarg_align);
  return HSA_STATUS_SUCCESS;
}

hsa_status_t InitializeAQLPacket(const KivNulbBase* test, hsa_kernel_dispatch_packet_t* aql) {
  if (aql == nullptr) return HSA_STATUS_ERROR;
  aql->header = HSA_PACKET_TYPE_INVALID;
  aql->setup = 1;
  aql->workgroup_size_x = 256;
  aql->workgroup_size_y = 1;
  aql->workgroup_size_z = 1;
  aql->grid_size_x = 256;
  aql->grid_size_y = 1;
  aql->grid_size_z = 1;
  aql->private_segment_size = test->private_segment_size();
  aql->group_segment_size = test->group_segment_size();
  aql->kernel_object = test->kernel_object();
  return hsa_signal_create(1, 0, nullptr, &aql->completion_signal);
}

void CopyPacketBody(const hsa_kernel_dispatch_packet_t* from, hsa_kernel_dispatch_packet_t* to) {
  to->workgroup_size_x = from->workgroup_size_x;
  to->workgroup_size_y = from->workgroup_size_y;
  to->workgroup_size_z = from->workgroup_size_z;
  to->grid_size_x = from->grid_size_x;
  to->grid_size_y = from->grid_size_y;
  to->grid_size_z = from->grid_size_z;
  to->private_segment_size = from->private_segment_size;
  to->group_segment_size = from->group_segment_size;
  to->kernel_object = from->kernel_object;
  to->kernarg_address = from->kernarg_address;
  to->completion_signal = from->completion_signal;
}

hsa_kernel_dispatch_packet_t* WriteAQLToQueue(KivNulbBase* test, uint64_t* ind) {
  hsa_queue_t* queue = test->main_queue();
  const uint64_t idx = hsa_queue_add_write_index_relaxed(queue, 1);
  *ind = idx;
  hsa_kernel_dispatch_packet_t* slot = QueueSlot(queue, idx);
  CopyPacketBody(&test->aql(), slot);
  return slot;
}

hsa_signal_value_t WaitForCompletion(hsa_signal_t signal, hsa_wait_state_t wait_state) {
  hsa_signal_value_t value;
  while ((value = hsa_signal_wait_scacquire(signal, HSA_SIGNAL_CONDITION_LT, 1, UINT64_MAX,
                                            wait_state)) > 0) {
  }
  return value;
}

hsa_signal_value_t DispatchAndWait(hsa_queue_t* queue, const hsa_kernel_dispatch_packet_t& packet,
                                   uint16_t header, uint16_t setup, hsa_wait_state_t wait_state) {
  // One index for the slot, the header and the doorbell: the one this reservation returned.
  const uint64_t index = hsa_queue_add_write_index_relaxed(queue, 1);
  hsa_kernel_dispatch_packet_t* slot = QueueSlot(queue, index);
  CopyPacketBody(&packet, slot);
  AtomicSetPacketHeader(header, setup, slot);
  hsa_signal_store_relaxed(queue->doorbell_signal, static_cast<hsa_signal_value_t>(index));
  return WaitForCompletion(packet.completion_signal, wait_state);
}

void WriteAQLToQueueLoc(hsa_queue_t* queue, uint64_t indx, hsa_kernel_dispatch_packet_t* aql_pkt) {
  CopyPacketBody(aql_pkt, QueueSlot(queue, indx));
}

hsa_status_t AllocAndSetKernArgs(KivNulbBase* test, void* args, size_t arg_size) {
  const uint32_t align = test->kernarg_align() != 0 ? test->kernarg_align() : kDefaultKernargAlign;
  void* buffer = nullptr;
  throw_if_error(hsa_jov_memory_pool_allocate(test->kern_arg_pool(),
                                              KernargAllocationSize(arg_size, align), 0, &buffer),
                 "");
  test->set_kernarg_buffer(buffer);
  void* adjusted = AlignUp(buffer, align);
  const hsa_agent_t agents[2] = {*test->gpu_device1(), *test->cpu_device()};
  throw_if_error(hsa_jov_agents_allow_access(2, agents, nullptr, buffer), "");
  throw_if_error(hsa_memory_copy(adjusted, args, arg_size), "");
  test->aql().kernarg_address = adjusted;
  return HSA_STATUS_SUCCESS;
}

}  // namespace kiv
}  // namespace jov
