#include "timing_folder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "options.h"
#include "support/temporary_folder.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t nobody = 65534;

// Sets TMPDIR while it lives.
class Tmpdir {
 public:
  explicit Tmpdir(const std::string& value) {
    if (const char* old = std::getenv("TMPDIR")) {
      old_ = old;
    }
    ::setenv("TMPDIR", value.c_str(), 1);
  }
  ~Tmpdir() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> old_;
};

class Timing_Folders : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return folder_.path() + "/" + name; }
  void make_folder(const std::string& name, fs::perms permissions, uid_t owner = 0) const {
    fs::create_directory(path(name));
    fs::permissions(path(name), permissions);
    ASSERT_EQ(::chown(path(name).c_str(), owner, owner), 0);
  }

  brel::test::Temporary_Folder folder_;
};

// The plug-in's log is opened by its path, so the folder it lies in, and every folder above,
// must be out of other users' reach: none of theirs, none they may write but a sticky one. A
// TMPDIR that is not is refused in one line, through a link too, and nothing is made in it.
TEST_F(Timing_Folders, ATmpdirAnotherUserCouldChangeIsRefused) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can give a folder to a second user";
  }
  const fs::perms sticky = fs::perms::all | fs::perms::sticky_bit;
  make_folder("theirs", fs::perms::owner_all, nobody);
  make_folder("open", fs::perms::all);
  make_folder("sticky", sticky);
  make_folder("theirs-above", fs::perms::all | fs::perms::sticky_bit, nobody);
  make_folder("theirs-above/mine", fs::perms::owner_all);
  fs::create_symlink(path("theirs"), path("link"));
  const struct {
    const char* tmpdir;
    std::string reason;  // empty: the folder is made there
  } cases[] = {
      {"theirs", "the folder " + path("theirs") + " is nobody's"},
      {"link", "the folder " + path("theirs") + " is nobody's"},
      {"open", "others may write the folder " + path("open") + ", which is not sticky"},
      {"theirs-above/mine", "the folder " + path("theirs-above") + " is nobody's"},
      {"sticky", ""},
  };
  for (const auto& c : cases) {
    const Tmpdir tmpdir(path(c.tmpdir));
    std::string said;
    try {
      const lumbrix::Timing_Folder timing;
      EXPECT_EQ(timing.path().rfind(path(c.tmpdir) + "/lumbrix-render-", 0), 0u) << timing.path();
      EXPECT_TRUE(fs::is_regular_file(timing.path() + "/tarvolen/lumbrix_ae.log"));
    } catch (const lumbrix::Usage_Error& e) {
      said = e.what();
    }
    EXPECT_EQ(said, c.reason.empty() ? ""
                                     : "--timing cannot keep its log safe in " + path(c.tmpdir) +
                                           " (TMPDIR): " + c.reason);
    EXPECT_TRUE(fs::is_empty(path(c.tmpdir))) << c.tmpdir;
  }
}

// A folder put under the timing folder's name meanwhile is not the renderer's to remove.
TEST_F(Timing_Folders, OnlyTheFolderTheRendererMadeIsRemoved) {
  const Tmpdir tmpdir(folder_.path());
  std::string made;
  {
    const lumbrix::Timing_Folder timing;
    made = timing.path();
    fs::rename(made, path("aside"));
    fs::create_directory(made);
    folder_.write_file(fs::path(made).filename().string() + "/kept", "someone else's");
  }
  EXPECT_EQ(folder_.read_file(fs::path(made).filename().string() + "/kept"), "someone else's");
  EXPECT_TRUE(fs::is_regular_file(path("aside/tarvolen/lumbrix_ae.log")));

  {
    const lumbrix::Timing_Folder timing;
    made = timing.path();
  }
  EXPECT_FALSE(fs::exists(made));
}

}  // namespace
