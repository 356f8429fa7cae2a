// Runs a command under the parts of the unit's [Service] section that the descriptor limit
// concerns, as systemd would apply them:
//   as_unit --nofile SOFT:HARD [--no-raise] -- PROGRAM ARGS...
// --nofile sets RLIMIT_NOFILE (LimitNOFILE=; a hard limit above ours, which only a privileged
// caller may set, is lowered to ours and said on standard error). --no-raise kills the
// process on setrlimit, as SystemCallFilter=~@resources does, and also on prlimit64 setting
// the descriptor limit, which that filter lets through (the sanitizers' runtime sets
// RLIMIT_CORE with it, and may).
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int usage() {
  std::fputs("usage: as_unit --nofile SOFT:HARD [--no-raise] -- PROGRAM ARGS...\n", stderr);
  return 2;
}

bool forbidRaising() {
#if defined(__x86_64__)
  constexpr unsigned kArgs2 = offsetof(seccomp_data, args) + 2 * sizeof(__u64);
  constexpr unsigned kArgs1 = offsetof(seccomp_data, args) + sizeof(__u64);
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_setrlimit, 8, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_prlimit64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      // prlimit64(pid, resource, new_limit, old_limit): the descriptor limit, and a new one.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArgs1),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, RLIMIT_NOFILE, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArgs2),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 2),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArgs2 + 4),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };

  sock_fprog prog{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
#else
  return false;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  rlimit want{};
  bool no_raise = false;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "--no-raise") == 0) {
      no_raise = true;
    } else if (std::strcmp(argv[i], "--nofile") == 0 && i + 1 < argc) {
      char* end = nullptr;
      want.rlim_cur = std::strtoul(argv[++i], &end, 10);
      if (*end != ':') return usage();
      want.rlim_max = std::strtoul(end + 1, nullptr, 10);
    } else {
      return usage();
    }
  }
  if (i + 1 >= argc || want.rlim_max == 0) return usage();
  if (setrlimit(RLIMIT_NOFILE, &want) != 0) {
    rlimit have{};
    getrlimit(RLIMIT_NOFILE, &have);
    std::fprintf(stderr, "as_unit: hard limit %lu lowered to %lu\n",
                 static_cast<unsigned long>(want.rlim_max),
                 static_cast<unsigned long>(have.rlim_max));
    want.rlim_max = have.rlim_max;
    if (want.rlim_cur > want.rlim_max) want.rlim_cur = want.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &want) != 0) return 1;
  }
  if (no_raise && !forbidRaising()) {
    std::perror("as_unit: seccomp");
    return 1;
  }
  execv(argv[i + 1], argv + i + 1);
  std::perror(argv[i + 1]);
  return 127;
}
