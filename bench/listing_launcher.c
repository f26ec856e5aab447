// SPDX-License-Identifier: Apache-2.0
// The demo listing's reference in bench/run.sh: the least a program can do
// to get the listing, in C. It starts the listing run through the SDK's
// entry program, reads its output, waits for it and writes the output out.
//
//   listing_launcher <psdkPath>

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  char program[PATH_MAX];
  if (snprintf(program, sizeof program, "%s/sdk-chroot", argv[1]) >= (int)sizeof program) return 2;
  char* arguments[] = {program, "bash", "-c", "echo @@@@@ && sb2-config -l", NULL};
  int out[2];
  if (pipe(out) != 0) return 1;
  const pid_t child = vfork();
  if (child < 0) return 1;
  if (child == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execv(program, arguments);
    _exit(127);
  }
  close(out[1]);
  static char buffer[1 << 16];
  size_t size = 0;
  ssize_t got = 0;
  while (size < sizeof buffer && (got = read(out[0], buffer + size, sizeof buffer - size)) > 0) {
    size += (size_t)got;
  }
  // A listing that fills the buffer is not the demo's: the child then ends
  // on SIGPIPE, and so does this run, with status 1.
  close(out[0]);
  int status;
  if (got < 0 || size == sizeof buffer || waitpid(child, &status, 0) != child) return 1;
  if (fwrite(buffer, 1, size, stdout) != size) return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
