#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace brel::test {

// How a child process ended, with what it wrote to its standard output and error.
struct Child_Outcome {
  int status = -1;  // as waitpid gives it
  std::string output;
};

// Runs `work` in a child process, with its standard output and error taken: `work`'s result is
// the child's exit code. The child is a copy of the test as fork leaves it: `work` reports
// through its output and exit code, not gtest. With `as`, a test running as root has the child
// become that user, whose one group is the second id (any ids will do, named by the system or
// not); a child that cannot give up root's rights says so and exits with 125, so the test fails
// rather than passes unseen.
inline Child_Outcome in_child(const std::function<int()>& work,
                              std::optional<std::pair<uid_t, gid_t>> as = std::nullopt) {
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
    if (as && ::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(as->second) != 0 || ::setuid(as->first) != 0)) {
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

// Runs `work` in a child process as the user `user`, whose one group is `group`, when the test
// runs as root.
inline Child_Outcome as_user(uid_t user, gid_t group, const std::function<int()>& work) {
  return in_child(work, std::pair{user, group});
}

// The ordinary user a test running as root becomes: "nobody", uid and gid 65534 where the
// system names no such user.
inline std::pair<uid_t, gid_t> ordinary_ids() {
  const passwd* nobody = ::getpwnam("nobody");
  return {nobody != nullptr ? nobody->pw_uid : 65534, nobody != nullptr ? nobody->pw_gid : 65534};
}

// Runs `work` in a child process as an ordinary user, to see a file's permissions as a user
// does: a test running as root, whose rights override them (as in CI), has the child become
// ordinary_ids(); any other user stays itself.
inline Child_Outcome as_ordinary_user(const std::function<int()>& work) {
  return in_child(work, ordinary_ids());
}

}  // namespace brel::test
