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

// Runs `work` in a child process, with its standard output and error taken: `work`'s result is
// the child's exit code. The child is a copy of the test as fork leaves it: `work` reports
// through its output and exit code, not gtest. As an ordinary user, to see a file's permissions
// as a user does, a test running as root, whose rights override them (as in CI), has the child
// become "nobody" first (uid and gid 65534 where the system names no such user); any other user
// stays itself. A child that cannot give up root's rights says so and exits with 125, so the
// test fails rather than passes unseen.
inline Child_Outcome in_child(const std::function<int()>& work, bool ordinary) {
  Child_Outcome outcome;
  const passwd* nobody = ::getpwnam("nobody");
  const uid_t user = nobody != nullptr ? nobody->pw_uid : 65534;
  const gid_t group = nobody != nullptr ? nobody->pw_gid : 65534;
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
    if (ordinary && ::geteuid() == 0 &&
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

inline Child_Outcome as_ordinary_user(const std::function<int()>& work) {
  return in_child(work, true);
}

}  // namespace brel::test
