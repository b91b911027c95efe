#include "output_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "image_io.h"
#include "support/image_files.h"
#include "support/ordinary_user.h"

namespace {

namespace fs = std::filesystem;
using brel::test::Image_Files;
using brel::test::names_in;

TEST_F(Image_Files, AnOutputThatCannotBeWrittenIsToldBeforeAnyWork) {
  const auto reason = [](const std::string& file) -> std::string {
    try {
      lumbrix::check_writable(file);
    } catch (const lumbrix::Image_Error& e) {
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(reason(path("out.png")), "");
  EXPECT_EQ(reason(path("missing/out.png")), "cannot write " + path("missing/out.png") +
                                                 ": the folder " + path("missing") +
                                                 " does not exist");
  fs::create_directory(path("folder.exr"));
  EXPECT_EQ(reason(path("folder.exr")), "cannot write " + path("folder.exr") + ": it is a folder");
  EXPECT_EQ(reason(path("out.tif")),
            "unknown image format of " + path("out.tif") + " (use .png or .exr)");
  // A link that leads back to itself names no file to write.
  fs::create_symlink("loop.png", path("loop.png"));
  EXPECT_EQ(reason(path("loop.png")),
            "cannot write " + path("loop.png") + ": Too many levels of symbolic links");
  // The check leaves nothing behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_.path()), fs::directory_iterator()), 2);
}

TEST_F(Image_Files, AFileTheUserMayNotWriteIsRefusedAndLeftAsItIs) {
  // Read-only to everyone, in a folder where anyone may make files: only the file's own
  // permissions forbid the write. It is named directly and through a link.
  fs::permissions(folder_.path(), fs::perms::all);
  folder_.write_file("locked.png", "an earlier render");
  fs::permissions(path("locked.png"),
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::create_symlink("locked.png", path("link.png"));
  struct stat before {};
  ASSERT_EQ(::stat(path("locked.png").c_str(), &before), 0);
  const lumbrix::Image image = ramp(8, 255.0f);
  const brel::test::Child_Outcome outcome = brel::test::as_ordinary_user([&] {
    std::string said;
    for (const char* name : {"locked.png", "link.png"}) {
      try {
        lumbrix::check_writable(path(name));
        said += std::string(name) + " passed the check\n";
      } catch (const lumbrix::Image_Error& e) {
        said += e.what() + std::string("\n");
      }
      try {
        lumbrix::write_image(path(name), image);
        said += std::string(name) + " was written\n";
      } catch (const lumbrix::Image_Error& e) {
        said += e.what() + std::string("\n");
      }
    }
    return ::write(STDOUT_FILENO, said.data(), said.size()) == ssize_t(said.size()) ? 0 : 1;
  });
  ASSERT_TRUE(WIFEXITED(outcome.status)) << outcome.output;
  ASSERT_EQ(WEXITSTATUS(outcome.status), 0) << outcome.output;
  // Refused before any work and again at the write, in the user's words.
  const std::string locked = "cannot write " + path("locked.png") + ": Permission denied\n";
  const std::string link = "cannot write " + path("link.png") + ": Permission denied\n";
  EXPECT_EQ(outcome.output, locked + locked + link + link);
  EXPECT_EQ(folder_.read_file("locked.png"), "an earlier render");
  struct stat after {};
  ASSERT_EQ(::stat(path("locked.png").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_TRUE(fs::is_symlink(path("link.png")));
  EXPECT_EQ(names_in(folder_.path()), (std::vector<std::string>{"link.png", "locked.png"}));
}

// A replaced file stays the user's file, as writing it in place would leave it: a private one
// stays private, even while the new pixels are written, and keeps its owner and group where
// the process may give them (root may; these tests run as root in CI).
TEST_F(Image_Files, AReplacedFileKeepsItsPermissionsAndItsOwner) {
  const bool root = ::geteuid() == 0;
  const uid_t owner = root ? 65534 : ::geteuid();
  const gid_t group = root ? 65534 : ::getegid();
  const lumbrix::Image image = ramp(16, 65535.0f);
  for (const char* name : {"private.png", "private.exr"}) {
    folder_.write_file(name, "an earlier render");
    fs::permissions(path(name), fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_EQ(::chown(path(name).c_str(), owner, group), 0);
    const std::string temporary = lumbrix::temporary_path_of(path(name));
    struct stat during {};
    lumbrix::write_image(path(name), image, [&](int64_t y, float* rgba) {
      if (y == 0) {
        EXPECT_EQ(::stat(temporary.c_str(), &during), 0) << name;
      }
      std::copy_n(image.pixel(0, y), image.width * 4, rgba);
    });
    struct stat after {};
    ASSERT_EQ(::stat(path(name).c_str(), &after), 0);
    for (const struct stat& file : {during, after}) {
      EXPECT_EQ(file.st_mode & 07777, 0600u) << name;
      EXPECT_EQ(file.st_uid, owner) << name;
      EXPECT_EQ(file.st_gid, group) << name;
    }
    EXPECT_EQ(lumbrix::read_image(path(name)).width, image.width) << name;
  }
}

TEST_F(Image_Files, ALinkIsWrittenThroughToItsTargetAndStays) {
  // out.png -> links/middle.png -> ../real/out.png: a relative link counts from the folder
  // that holds it.
  fs::create_directory(path("links"));
  fs::create_directory(path("real"));
  fs::create_symlink("links/middle.png", path("out.png"));
  fs::create_symlink("../real/out.png", path("links/middle.png"));
  folder_.write_file("real/out.png", "an earlier render");
  const lumbrix::Image image = ramp(8, 255.0f);
  EXPECT_NO_THROW(lumbrix::check_writable(path("out.png")));
  // The temporary lies beside the file it replaces, on its file system.
  const std::string temporary = path("real/.out.png." + std::to_string(::getpid()) + ".partial");
  EXPECT_EQ(fs::path(lumbrix::temporary_path_of(path("out.png"))).lexically_normal(), temporary);
  bool beside = false;
  lumbrix::write_image(path("out.png"), image, [&](int64_t y, float* rgba) {
    beside = beside || fs::exists(temporary);
    std::copy_n(image.pixel(0, y), image.width * 4, rgba);
  });
  EXPECT_TRUE(beside);
  EXPECT_TRUE(fs::is_symlink(path("out.png")));
  EXPECT_TRUE(fs::is_symlink(path("links/middle.png")));
  EXPECT_EQ(lumbrix::read_image(path("real/out.png")).rgba, image.rgba);

  // A link whose target does not exist yet makes it, as opening it for writing would.
  fs::create_symlink(path("real/new.exr"), path("new.exr"));
  EXPECT_NO_THROW(lumbrix::check_writable(path("new.exr")));
  lumbrix::write_image(path("new.exr"), ramp(32, 1000.0f));
  EXPECT_TRUE(fs::is_symlink(path("new.exr")));
  EXPECT_EQ(lumbrix::read_image(path("real/new.exr")).rgba, ramp(32, 1000.0f).rgba);

  EXPECT_EQ(names_in(folder_.path()),
            (std::vector<std::string>{"links", "new.exr", "out.png", "real"}));
  EXPECT_EQ(names_in(path("real")), (std::vector<std::string>{"new.exr", "out.png"}));
}

}  // namespace
