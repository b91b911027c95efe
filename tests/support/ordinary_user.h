#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <functional>
#include <string>

namespace brel::test {

// How a child process ended, with what it wrote to its standard output and error.
struct Child_Outcome {
  int status = -1;  // as waitpid gives it
  std::string output;
};

// Runs `work` in a child process as the user `user`, whose one group is `group` (any ids will do,
// named by the system or not), when the test runs as root; as_ordinary_user tells the rest.
inline Child_Outcome as_user(uid_t user, gid_t group, const std::function<int()>& work) {
  Child_Outcome outcome;
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) {
    return outcome;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    ::dup2(pipe_ends[1], STDOUT_FILENO);
    ::dup2(pipe_ends[1], STDERR_FILENO);
    ::close(pipe_ends[1]);
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(group) != 0 || ::setuid(user) != 0)) {
      ::dprintf(STDERR_FILENO, "the test cannot give up root's rights\n");
      ::_exit(125);
    }
    ::_exit(work());
  }
  ::close(pipe_ends[1]);
  if (child < 0) {
    ::close(pipe_ends[0]);
    return outcome;
  }
  std::array<char, 4096> buffer{};
  for (ssize_t got = 0; (got = ::read(pipe_ends[0], buffer.data(), buffer.size())) > 0;) {
    outcome.output.append(buffer.data(), static_cast<size_t>(got));
  }
  ::close(pipe_ends[0]);
  ::waitpid(child, &outcome.status, 0);
  return outcome;
}

// Runs `work` in a child process as an ordinary user, to see a file's permissions as a user
// does: a test running as root, whose rights override them (as in CI), has the child become
// "nobody" first (uid and gid 65534 where the system names no such user); any other user stays
// itself. `work`'s result is the child's exit code; a child that cannot give up root's rights
// says so and exits with 125, so the test fails rather than passes unseen. The child is a copy
// of the test as fork leaves it: `work` reports through its output and exit code, not gtest.
inline Child_Outcome as_ordinary_user(const std::function<int()>& work) {
  const passwd* nobody = ::getpwnam("nobody");
  return as_user(nobody != nullptr ? nobody->pw_uid : 65534,
                 nobody != nullptr ? nobody->pw_gid : 65534, work);
}

}  // namespace brel::test
