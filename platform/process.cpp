/*
 * Reads a process's state and start time from its /proc stat entry and wraps the POSIX calls for
 * fork, kill and wait. ProcessIsAlive pairs a pid with the start time recorded earlier. It rereads
 * the entry and treats a different start time as a reused pid. Every failed read gives a start
 * time of 0, which is never counted as alive.
 */
#include "platform/process.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace revurov::platform {

namespace {

struct TProcessStat {
  char State = 0;
  uint64_t StartTime = 0;
};

// /proc/<pid>/stat: the fields after the command name, which may itself
// hold spaces and parentheses; the state is field 3, the start time 22.
bool ReadProcessStat(const char* aPath, TProcessStat& aStat) noexcept {
  // The e flag, a glibc extension, opens the file close-on-exec.
  FILE* f = std::fopen(aPath, "re");
  if (!f) return false;
  char buf[1024];
  // At most 1023 bytes are read, which leaves room for the terminator. If field 22 lies past the
  // cut, the loop meets the terminator and the read fails.
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  // The last ')' ends the command name whatever the name contains, so p lands just before field 3.
  const char* p = std::strrchr(buf, ')');
  if (!p) return false;
  ++p;
  for (int field = 3; field <= 22 && *p; ++field) {
    while (*p == ' ') ++p;
    if (field == 3) aStat.State = *p;
    if (field == 22) {
      aStat.StartTime = std::strtoull(p, nullptr, 10);
      return true;
    }
    while (*p && *p != ' ') ++p;
  }
  return false;
}

bool ReadProcessStat(uint32_t aPid, TProcessStat& aStat) noexcept {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/stat", aPid);
  return ReadProcessStat(path, aStat);
}

}  // namespace

uint32_t CurrentProcessId() noexcept { return static_cast<uint32_t>(getpid()); }

uint64_t ProcessStartTime(uint32_t aPid) noexcept {
  TProcessStat stat;
  return ReadProcessStat(aPid, stat) ? stat.StartTime : 0;
}

uint64_t CurrentPidNamespace() noexcept {
  struct stat st {};
  return stat("/proc/self/ns/pid", &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

TProcessIdentity CurrentProcessIdentity() noexcept {
  TProcessStat stat;
  return {CurrentProcessId(), ReadProcessStat("/proc/self/stat", stat) ? stat.StartTime : 0};
}

bool ProcessIsAlive(const TProcessIdentity& aProcess) noexcept {
  if (aProcess.Pid == 0 || aProcess.StartTime == 0) return false;
  TProcessStat stat;
  if (!ReadProcessStat(aProcess.Pid, stat) || stat.StartTime != aProcess.StartTime) return false;
  // A zombie has ended; only its exit status waits to be collected.
  return stat.State != 'Z' && stat.State != 'X';
}

bool RegisterForkHandlers(void (*before)(), void (*inParent)(), void (*inChild)()) noexcept {
  return pthread_atfork(before, inParent, inChild) == 0;
}

int32_t ForkProcess() noexcept { return static_cast<int32_t>(fork()); }

void ExitProcessNow(int aCode) noexcept { _exit(aCode); }

// Pid 0 is refused because kill with 0 would signal the whole process group.
bool KillProcess(uint32_t aPid) noexcept { return aPid != 0 && kill(static_cast<pid_t>(aPid), SIGKILL) == 0; }

bool WaitProcess(uint32_t aPid) noexcept {
  int status = 0;
  for (;;) {
    if (waitpid(static_cast<pid_t>(aPid), &status, 0) == static_cast<pid_t>(aPid)) return true;
    // The wait is retried only when a signal interrupted it; any other error, such as no such
    // child, answers false.
    if (errno != EINTR) return false;
  }
}

}  // namespace revurov::platform
