#include "signal_cleanup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "support/sanitizers.h"
#include "support/temporary_folder.h"

namespace {

// Runs `work` in a child process with its errors into `errors` and no core file dumped; the
// child's wait status. The child exits with 0 if `work` returns.
int status_of_child(const std::string& errors, const std::function<void()>& work) {
  const pid_t child = ::fork();
  if (child == 0) {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::dup2(::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDERR_FILENO);
    work();
    ::_exit(0);
  }
  int status = -1;
  ::waitpid(child, &status, 0);
  return status;
}

// A fault the processor raises, not a signal another process sends, and an abort both remove
// the files and still end the process as they would have without the handler: the process dies
// of the signal, or a sanitizer that handles the fault reports it at the address it happened.
TEST(Signal_Cleanup, AFaultAndAnAbortRemoveTheFilesAndStillEndTheProcess) {
  const brel::test::Temporary_Folder folder;
  const std::string file = folder.path() + "/.out.png.partial";
  const std::string errors = folder.path() + "/errors";

  folder.write_file(".out.png.partial", "half an image");
  const int faulted = status_of_child(errors, [&] {
    const lumbrix::Removed_On_Signal removal(file);
    int* volatile address = reinterpret_cast<int*>(0x10);
    *address = 1;
  });
  EXPECT_FALSE(folder.has_file(".out.png.partial"));
  if (const char* sanitizer = brel::test::fault_reporting_sanitizer()) {
    EXPECT_FALSE(WIFEXITED(faulted) && WEXITSTATUS(faulted) == 0);
    EXPECT_NE(folder.read_file("errors").find(std::string(sanitizer) +
                                              ": SEGV on unknown address 0x000000000010"),
              std::string::npos)
        << folder.read_file("errors");
  } else {
    ASSERT_TRUE(WIFSIGNALED(faulted)) << folder.read_file("errors");
    EXPECT_EQ(WTERMSIG(faulted), SIGSEGV);
  }

  // A registration let go, its file renamed away, leaves alone what later takes its name.
  folder.write_file(".out.png.partial", "half an image");
  const int aborted = status_of_child(errors, [&] {
    { const lumbrix::Removed_On_Signal renamed(folder.path() + "/.other.partial"); }
    const lumbrix::Removed_On_Signal removal(file);
    folder.write_file(".other.partial", "someone else's");
    std::abort();
  });
  EXPECT_FALSE(folder.has_file(".out.png.partial"));
  EXPECT_EQ(folder.read_file(".other.partial"), "someone else's");
  ASSERT_TRUE(WIFSIGNALED(aborted)) << folder.read_file("errors");
  EXPECT_EQ(WTERMSIG(aborted), SIGABRT);
}

// A signal the process already handles (as a profiler handles SIGPROF) does not end it, so the
// files it is writing stay.
volatile sig_atomic_t handled = 0;

TEST(Signal_Cleanup, ASignalTheProcessHandlesLeavesTheFiles) {
  const brel::test::Temporary_Folder folder;
  folder.write_file(".out.png.partial", "half an image");
  const int status = status_of_child(folder.path() + "/errors", [&] {
    struct sigaction count {};
    count.sa_handler = [](int) { handled = handled + 1; };
    ::sigaction(SIGPROF, &count, nullptr);
    const lumbrix::Removed_On_Signal removal(folder.path() + "/.out.png.partial");
    ::raise(SIGPROF);
    if (handled != 1) {
      ::_exit(3);
    }
  });
  ASSERT_TRUE(WIFEXITED(status)) << folder.read_file("errors");
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(folder.has_file(".out.png.partial"));
}

// A signal sent while a file is made and before it is registered waits for the registration,
// then removes the file and ends the process; one whose name another process has put its own
// file under by then leaves that file alone.
TEST(Signal_Cleanup, ASignalBetweenMakingAFileAndRegisteringItWaitsForTheRegistration) {
  const brel::test::Temporary_Folder folder;
  const std::string errors = folder.path() + "/errors";
  const int status = status_of_child(errors, [&] {
    const lumbrix::Signals_Held held;
    folder.write_file(".out.png.partial", "half an image");
    ::raise(SIGTERM);
    folder.write_file("after the signal");
    struct stat made {};
    ::stat((folder.path() + "/.out.png.partial").c_str(), &made);
    static std::optional<lumbrix::Removed_On_Signal> removal;
    removal.emplace(folder.path() + "/.out.png.partial", AT_FDCWD, made);
    folder.write_file("swapped.partial", "someone else's");
    static std::optional<lumbrix::Removed_On_Signal> other;
    other.emplace(folder.path() + "/swapped.partial", AT_FDCWD, made);  // not its file
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << folder.read_file("errors");
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_TRUE(folder.has_file("after the signal"));
  EXPECT_FALSE(folder.has_file(".out.png.partial"));
  EXPECT_EQ(folder.read_file("swapped.partial"), "someone else's");
}

}  // namespace
