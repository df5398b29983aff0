// A library that bears the client library's file name but is no client: it has no entry table.
// Loading it leaves a marker file, named by KIV_DECOY_MARKER, so a check can tell that it was
// opened even when it is let go again.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

__attribute__((constructor)) void leave_marker() {
  const char* marker = getenv("KIV_DECOY_MARKER");
  if (marker == nullptr) return;
  const int fd = open(marker, O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
}

}  // namespace
