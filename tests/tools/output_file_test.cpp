#include "output_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>
#include <vector>

#include "image_io.h"
#include "support/image_files.h"
#include "support/ordinary_user.h"

namespace {

namespace fs = std::filesystem;
using brel::test::Image_Files;
using brel::test::names_in;

// The hidden temporary files in `folder`, by path.
std::vector<std::string> temporaries_in(const std::string& folder) {
  std::vector<std::string> found;
  for (const std::string& name : names_in(folder)) {
    if (name.rfind(".lumbrix-", 0) == 0 && name.size() == 29 && name.find(".partial") == 21) {
      found.push_back(folder + "/" + name);
    }
  }
  return found;
}

// What the check before any work says of `file`: empty when it passes.
std::string check_says(const std::string& file) {
  try {
    lumbrix::check_writable(file);
  } catch (const lumbrix::Image_Error& e) {
    return e.what();
  }
  return "";
}

// What writing an image to `file` says: empty when it is written.
std::string write_says(const std::string& file) {
  try {
    lumbrix::write_image(file, lumbrix::Image(4, 2, 8));
  } catch (const lumbrix::Image_Error& e) {
    return e.what();
  }
  return "";
}

// What a write whose rows fail midway says, as the write of a failed render would.
std::string failing_write_says(const std::string& file) {
  try {
    lumbrix::write_image(file, lumbrix::Image(4, 2, 16), [](int64_t y, float* rgba) {
      if (y == 1) {
        throw lumbrix::Image_Error("the render failed");
      }
      std::fill_n(rgba, 16, 0.0f);
    });
  } catch (const lumbrix::Image_Error& e) {
    return e.what();
  }
  return "";
}

// A child process's report: `said` on its output, and 0 where all of it was written.
int report(const std::string& said) {
  return ::write(STDOUT_FILENO, said.data(), said.size()) == ssize_t(said.size()) ? 0 : 1;
}

constexpr uid_t nobody = 65534;

TEST_F(Image_Files, AnOutputThatCannotBeWrittenIsToldBeforeAnyWork) {
  const auto reason = check_says;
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

// What the write would refuse, the check before any work refuses too, with the same words: a
// file the user may not write, named directly and through a link; a file the user may write in
// a folder the user may not; and another user's file in a sticky folder (as /tmp is), which
// its open permissions do not let anyone else replace. Each is left as it was.
TEST_F(Image_Files, AnOutputTheWriteWouldRefuseIsRefusedBeforeAnyWorkAndLeftAsItIs) {
  const bool root = ::geteuid() == 0;  // only root can play a second user, for the sticky case
  fs::permissions(folder_.path(), fs::perms::all);
  fs::create_directory(path("closed"));
  fs::create_directory(path("sticky"));
  fs::permissions(path("sticky"), fs::perms::all | fs::perms::sticky_bit);
  const fs::perms read_only =
      fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  const struct {
    const char* name;
    fs::perms permissions;
    std::string reason;
  } cases[] = {
      {"locked.png", read_only, "Permission denied"},
      {"closed/open.png", fs::perms::all,
       "the folder " + path("closed") + " cannot be written (Permission denied)"},
      {"sticky/theirs.png", fs::perms::all,
       "Operation not permitted (" + path("sticky/theirs.png") +
           " is root's, and in the sticky folder " + path("sticky") +
           " only the file's owner may replace it)"},
  };
  for (const auto& c : cases) {
    folder_.write_file(c.name, "an earlier render");
    fs::permissions(path(c.name), c.permissions);
  }
  fs::permissions(path("closed"), fs::perms::owner_all | fs::perms::group_exec |
                                      fs::perms::others_exec | fs::perms::others_read);
  fs::create_symlink("locked.png", path("link.png"));
  struct stat before {};
  ASSERT_EQ(::stat(path("locked.png").c_str(), &before), 0);
  std::vector<std::pair<std::string, std::string>> outputs;  // name, reason
  for (const auto& c : cases) {
    if (root || c.name != std::string("sticky/theirs.png")) {
      outputs.emplace_back(c.name, c.reason);
    }
  }
  outputs.emplace_back("link.png", "Permission denied");
  const lumbrix::Image image = ramp(8, 255.0f);
  const brel::test::Child_Outcome outcome = brel::test::as_ordinary_user([&] {
    std::string said;
    for (const auto& [name, reason] : outputs) {
      try {
        lumbrix::check_writable(path(name));
        said += name + " passed the check\n";
      } catch (const lumbrix::Image_Error& e) {
        said += e.what() + std::string("\n");
      }
      try {
        lumbrix::write_image(path(name), image);
        said += name + " was written\n";
      } catch (const lumbrix::Image_Error& e) {
        said += e.what() + std::string("\n");
      }
    }
    return report(said);
  });
  ASSERT_TRUE(WIFEXITED(outcome.status)) << outcome.output;
  ASSERT_EQ(WEXITSTATUS(outcome.status), 0) << outcome.output;
  std::string expected;
  for (const auto& [name, reason] : outputs) {
    const std::string line = "cannot write " + path(name) + ": " + reason + "\n";
    expected += line + line;
  }
  EXPECT_EQ(outcome.output, expected);
  for (const auto& c : cases) {
    EXPECT_EQ(folder_.read_file(c.name), "an earlier render") << c.name;
  }
  struct stat after {};
  ASSERT_EQ(::stat(path("locked.png").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_TRUE(fs::is_symlink(path("link.png")));
  EXPECT_EQ(names_in(folder_.path()),
            (std::vector<std::string>{"closed", "link.png", "locked.png", "sticky"}));
  EXPECT_EQ(names_in(path("sticky")), std::vector<std::string>{"theirs.png"});
}

// A replaced file stays the user's file, as writing it in place would leave it: a private one
// stays private, even while the new pixels are written, and keeps its owner and group where
// the process may give them (root may; these tests run as root in CI), and its attributes.
TEST_F(Image_Files, AReplacedFileKeepsItsPermissionsAndItsOwner) {
  const bool root = ::geteuid() == 0;
  const uid_t owner = root ? 65534 : ::geteuid();
  const gid_t group = root ? 65534 : ::getegid();
  const lumbrix::Image image = ramp(16, 65535.0f);
  for (const char* name : {"private.png", "private.exr"}) {
    folder_.write_file(name, "an earlier render");
    fs::permissions(path(name), fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_EQ(::chown(path(name).c_str(), owner, group), 0);
    const std::string note = "kept with the file";
    const bool noted =
        ::setxattr(path(name).c_str(), "user.note", note.data(), note.size(), 0) == 0;
    struct stat during {};
    lumbrix::write_image(path(name), image, [&](int64_t y, float* rgba) {
      if (y == 0) {
        const std::vector<std::string> temporaries = temporaries_in(folder_.path());
        ASSERT_EQ(temporaries.size(), 1u) << name;
        EXPECT_EQ(::stat(temporaries[0].c_str(), &during), 0) << name;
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
    std::array<char, 64> kept{};
    EXPECT_TRUE(!noted || ::getxattr(path(name).c_str(), "user.note", kept.data(), kept.size()) ==
                              ssize_t(note.size()))
        << name;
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
  bool beside = false;
  lumbrix::write_image(path("out.png"), image, [&](int64_t y, float* rgba) {
    beside = beside || temporaries_in(path("real")).size() == 1;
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

// In a folder others may write, the names the temporary file may take can be taken first, by a
// link to a file only root may write above all: whatever is there is never opened, followed or
// removed, and the output is written under a name still free. The name is short, so an output
// name as long as a file system allows is written too.
TEST_F(Image_Files, ATemporaryNameSomeoneTookFirstIsLeftAlone) {
  fs::permissions(folder_.path(), fs::perms::all);
  folder_.write_file("secret", "root's own");
  fs::permissions(path("secret"), fs::perms::owner_read | fs::perms::owner_write);
  const std::vector<std::string> taken = {".planted-1", ".planted-2",
                                          ".out.png." + std::to_string(::getpid()) + ".partial"};
  for (const std::string& name : taken) {
    fs::create_symlink(path("secret"), path(name));
    ::lchown(path(name).c_str(), 65534, 65534);  // nobody's, where the test may give it away
  }
  folder_.write_file(".planted-3", "someone else's");
  size_t offered = 0;
  const std::vector<std::string> names = {".planted-1", ".planted-2", ".planted-3", ".free"};
  lumbrix::Output_File out(path("out.png"), [&] { return names.at(offered++); });
  EXPECT_EQ(out.temporary(), path(".free"));
  std::fputs("a new image", out.stream());
  out.commit();
  EXPECT_EQ(folder_.read_file("out.png"), "a new image");
  // As the renderer writes it, under a random name.
  lumbrix::write_image(path("out.png"), ramp(8, 255.0f));
  EXPECT_EQ(lumbrix::read_image(path("out.png")).rgba, ramp(8, 255.0f).rgba);
  for (const std::string& name : taken) {
    EXPECT_TRUE(fs::is_symlink(path(name))) << name;
  }
  EXPECT_EQ(folder_.read_file("secret"), "root's own");
  EXPECT_EQ(folder_.read_file(".planted-3"), "someone else's");
  EXPECT_EQ(names_in(folder_.path()).size(), taken.size() + 3);

  const std::string longest = path(std::string(251, 'n') + ".exr");  // 255 characters
  EXPECT_NO_THROW(lumbrix::check_writable(longest));
  lumbrix::write_image(longest, ramp(32, 1000.0f));
  EXPECT_EQ(lumbrix::read_image(longest).rgba, ramp(32, 1000.0f).rgba);
}

// A device or a FIFO is written into, never replaced by a regular file, whether named directly
// or through a link: a device node of the test's own (the system's null and full devices' numbers,
// where the test may make one), and a FIFO whose reader must get the whole image.
TEST_F(Image_Files, ADeviceOrAFifoIsWrittenInPlace) {
  const lumbrix::Image image = ramp(16, 65535.0f);
  // Each through a link: FIFOs, and a pipe reached through /proc, as a link to /dev/stdout
  // reaches one, whose path names no file once the links are read one by one.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  fs::create_symlink("/proc/self/fd/" + std::to_string(ends[1]), path("link-pipe.png"));
  for (const std::string name : {"fifo.png", "fifo.exr", "pipe.png"}) {
    const bool fifo = name != "pipe.png";
    if (fifo) {
      ASSERT_EQ(::mkfifo(path(name).c_str(), 0644), 0);
      fs::create_symlink(name, path("link-" + name));
    }
    std::string received;
    std::thread reader([&] {
      const int in = fifo ? ::open(path(name).c_str(), O_RDONLY) : ends[0];
      std::array<char, 4096> buffer;
      for (ssize_t got = 0; (got = ::read(in, buffer.data(), buffer.size())) > 0;) {
        received.append(buffer.data(), static_cast<size_t>(got));
      }
      ::close(in);
    });
    EXPECT_NO_THROW(lumbrix::check_writable(path("link-" + name)));
    EXPECT_NO_THROW(lumbrix::write_image(path("link-" + name), image));
    if (!fifo) {
      ::close(ends[1]);
    }
    reader.join();
    EXPECT_TRUE(!fifo || fs::is_fifo(path(name))) << name;
    folder_.write_file("copy-" + name, received);
    const lumbrix::Image copy = lumbrix::read_image(path("copy-" + name));
    EXPECT_EQ(copy.rgba.size(), image.rgba.size()) << name;
    if (name.ends_with(".png")) {
      EXPECT_EQ(copy.rgba, image.rgba) << name;  // a 16-bit PNG keeps every level
    }
  }

  if (::mknod(path("null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0 &&
      ::mknod(path("full").c_str(), S_IFCHR | 0666, ::makedev(1, 7)) == 0) {
    fs::create_symlink("null", path("null.png"));
    fs::create_symlink("full", path("full.exr"));
    lumbrix::write_image(path("null.png"), image);
    try {
      lumbrix::write_image(path("full.exr"), image);
      ADD_FAILURE() << "a full device took an image";
    } catch (const lumbrix::Image_Error& e) {
      EXPECT_EQ(std::string(e.what()),
                "cannot write " + path("full.exr") + ": No space left on device");
    }
    for (const char* device : {"null", "full"}) {
      struct stat status {};
      ASSERT_EQ(::stat(path(device).c_str(), &status), 0);
      EXPECT_TRUE(S_ISCHR(status.st_mode)) << device;
    }
  } else {
    std::cout << "no device node could be made here: devices untested\n";
  }
  EXPECT_TRUE(temporaries_in(folder_.path()).empty());
}

// In a sticky folder others may write (as /tmp), another user's link may lead anywhere and its
// FIFO to a reader of its own: root follows and writes there only its own names and the folder
// owner's, as the kernel's protections would, and says whose the name is. Outside such a folder,
// and through the user's own links, links are followed as ever.
TEST_F(Image_Files, AnotherUsersNamesInAStickyFolderAreNeitherFollowedNorWritten) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can play a second user";
  }
  folder_.write_file("secret", "root's own");
  const auto make_folder = [&](const std::string& name, fs::perms permissions, uid_t owner) {
    fs::create_directory(path(name));
    fs::permissions(path(name), permissions);
    ASSERT_EQ(::chown(path(name).c_str(), owner, owner), 0);
  };
  make_folder("shared", fs::perms::all | fs::perms::sticky_bit, 0);
  make_folder("theirs", fs::perms::all | fs::perms::sticky_bit, nobody);
  make_folder("open", fs::perms::all, 0);
  const auto nobodys_link = [&](const std::string& name, const std::string& target) {
    fs::create_symlink(target, path(name));
    ASSERT_EQ(::lchown(path(name).c_str(), nobody, nobody), 0);
  };
  nobodys_link("shared/link.png", "../secret");
  nobodys_link("theirs/link.png", "../theirs-target.png");
  nobodys_link("open/link.png", "../open-target.png");
  fs::create_symlink("../own-target.png", path("shared/own.png"));
  fs::create_symlink("shared/link.png", path("chain.png"));  // root's link to nobody's
  ASSERT_EQ(::mkfifo(path("shared/fifo.png").c_str(), 0666), 0);
  folder_.write_file("shared/file.png", "nobody's render");
  for (const char* name : {"shared/fifo.png", "shared/file.png"}) {
    ASSERT_EQ(::chown(path(name).c_str(), nobody, nobody), 0);
  }
  const std::string in_shared = " is nobody's, and in the sticky folder " + path("shared") + " ";
  const std::string refused_link = "the link " + path("shared/link.png") + in_shared +
                                   "only the user's links and the folder owner's are followed";
  const struct {
    const char* name;
    std::string reason;  // empty: written
  } cases[] = {
      {"shared/link.png", refused_link},
      {"chain.png", refused_link},
      {"shared/fifo.png", "the FIFO " + path("shared/fifo.png") + in_shared +
                              "only the user's FIFOs and the folder owner's are written into"},
      {"shared/file.png", "Operation not permitted (" + path("shared/file.png") + in_shared +
                              "only the file's owner may replace it)"},
      {"theirs/link.png", ""},
      {"open/link.png", ""},
      {"shared/own.png", ""},
  };
  for (const auto& c : cases) {
    const std::string said =
        c.reason.empty() ? "" : "cannot write " + path(c.name) + ": " + c.reason;
    EXPECT_EQ(check_says(path(c.name)), said) << c.name;
    EXPECT_EQ(write_says(path(c.name)), said) << c.name;
  }
  EXPECT_EQ(folder_.read_file("secret"), "root's own");
  EXPECT_EQ(folder_.read_file("shared/file.png"), "nobody's render");
  EXPECT_TRUE(fs::is_fifo(path("shared/fifo.png")));
  for (const char* written : {"theirs-target.png", "open-target.png", "own-target.png"}) {
    EXPECT_EQ(lumbrix::read_image(path(written)).width, 4) << written;
  }
}

// A link of /proc's that leads to a folder (a process's working folder or root, a descriptor of
// a folder) is followed as the kernel follows it, and the walk goes on by the same rules:
// another user's link in a sticky folder is refused as through the folder's own path, a new file
// is made, and a file is replaced, its old image kept by a write that fails.
TEST_F(Image_Files, AFolderALinkInProcLeadsToIsWalkedByTheSameRules) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can play a second user";
  }
  folder_.write_file("secret", "root's own");
  fs::create_directory(path("shared"));
  fs::permissions(path("shared"), fs::perms::all | fs::perms::sticky_bit);
  fs::create_symlink("../secret", path("shared/p.png"));
  ASSERT_EQ(::lchown(path("shared/p.png").c_str(), nobody, nobody), 0);
  folder_.write_file("shared/old.png", "an earlier render");
  fs::create_symlink("/proc/self/cwd", path("cwd.png"));
  const int shared = ::open(path("shared").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  const std::string refused = "the link " + path("shared/p.png") + " is nobody's, and in the " +
                              "sticky folder " + path("shared") +
                              " only the user's links and the folder owner's are followed";
  const std::pair<std::string, std::string> cases[] = {
      // an output, and why it is refused
      {"/proc/self/cwd/p.png", refused},
      {"/proc/self/root" + path("shared/p.png"), refused},
      {"/dev/fd/" + std::to_string(shared) + "/p.png", refused},
      {"/proc/self/cwd/new.png", ""},
      {path("cwd.png"), "it is a folder"},
  };
  const brel::test::Child_Outcome outcome = brel::test::in_child([&] {
    std::string said = ::chdir(path("shared").c_str()) != 0
                           ? "no working folder\n"
                           : failing_write_says("/proc/self/cwd/old.png") + "\n";
    for (const auto& [output, reason] : cases) {
      said += check_says(output) + "\n";
      said += write_says(output) + "\n";
    }
    return report(said);
  });
  ::close(shared);
  std::string expected = "the render failed\n";
  for (const auto& [output, reason] : cases) {
    const std::string line = (reason.empty() ? "" : "cannot write " + output + ": " + reason);
    expected += line + "\n" + line + "\n";
  }
  EXPECT_EQ(outcome.output, expected);
  EXPECT_EQ(folder_.read_file("secret"), "root's own");
  EXPECT_EQ(folder_.read_file("shared/old.png"), "an earlier render");
  EXPECT_EQ(lumbrix::read_image(path("shared/new.png")).width, 4);
  EXPECT_EQ(names_in(path("shared")), (std::vector<std::string>{"new.png", "old.png", "p.png"}));
}

// A temporary file that another process renamed aside during the render, with or without a
// file of its own put in its place, is never renamed over the output nor removed: the write
// fails and says so, the output keeps its earlier image, and the other file stays.
TEST_F(Image_Files, ATemporaryAnotherProcessSwappedIsNeverTakenForTheRendersOwn) {
  folder_.write_file("out.png", "an earlier render");
  for (const bool put_in_place : {true, false}) {
    std::string temporary;
    {
      lumbrix::Output_File out(path("out.png"));
      std::fputs("a new image", out.stream());
      temporary = out.temporary();
      fs::rename(temporary, path("aside"));
      if (put_in_place) {
        folder_.write_file(fs::path(temporary).filename(), "someone else's");
      }
      try {
        out.commit();
        ADD_FAILURE() << "a swapped temporary was committed";
      } catch (const lumbrix::Image_Error& e) {
        EXPECT_EQ(std::string(e.what()), "cannot write " + path("out.png") +
                                             ": its temporary file " + temporary +
                                             " was removed or replaced by another process");
      }
    }
    EXPECT_EQ(folder_.read_file("out.png"), "an earlier render");
    EXPECT_EQ(fs::exists(temporary), put_in_place);
    fs::remove(temporary);
    fs::remove(path("aside"));
  }
}

// /dev/stdout, /dev/fd/N and /proc/self/fd/N lead to a descriptor, not to a path: whatever it
// is on (a file in a folder the user may not write, a deleted file) is written in place
// through the kernel's own open, as a tool writes to its standard output.
TEST_F(Image_Files, ALinkIntoProcIsWrittenThroughItsDescriptor) {
  fs::permissions(folder_.path(), fs::perms::all);
  fs::create_directory(path("closed"));
  folder_.write_file("closed/stdout.png", "an earlier render, longer than nothing at all");
  fs::permissions(path("closed/stdout.png"), fs::perms::all);
  folder_.write_file("gone.png");
  fs::permissions(path("gone.png"), fs::perms::all);
  const int kept = ::open(path("closed/stdout.png").c_str(), O_WRONLY | O_CLOEXEC);
  const int deleted = ::open(path("gone.png").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(kept, 0);
  ASSERT_GE(deleted, 0);
  ASSERT_EQ(::unlink(path("gone.png").c_str()), 0);
  fs::create_symlink("/proc/self/fd/" + std::to_string(kept), path("s.png"));
  fs::create_symlink("/dev/fd/" + std::to_string(deleted), path("d.png"));
  const brel::test::Child_Outcome outcome = brel::test::as_ordinary_user([&] {
    ::prctl(PR_SET_DUMPABLE, 1);  // the user's own /proc/self again, as a shell's child has it
    const std::string said = check_says(path("s.png")) + write_says(path("s.png")) +
                             check_says(path("d.png")) + write_says(path("d.png"));
    return report(said);
  });
  ASSERT_TRUE(WIFEXITED(outcome.status)) << outcome.output;
  EXPECT_EQ(WEXITSTATUS(outcome.status), 0) << outcome.output;
  EXPECT_EQ(outcome.output, "");
  EXPECT_EQ(lumbrix::read_image(path("closed/stdout.png")).width, 4);
  std::array<char, 8> signature{};
  EXPECT_EQ(::pread(deleted, signature.data(), signature.size(), 0), 8);
  EXPECT_EQ(std::string(signature.data(), 4), "\x89PNG");
  EXPECT_EQ(names_in(folder_.path()), (std::vector<std::string>{"closed", "d.png", "s.png"}));
  EXPECT_EQ(names_in(path("closed")), std::vector<std::string>{"stdout.png"});
  ::close(kept);
  ::close(deleted);
}

// A regular file no rename may replace is written in place, as image tools write it, and only
// once its image is whole, so a write that fails leaves the old image: a file a descriptor's
// link leads to (/dev/fd/N), whose holder then reads the new image through it; a file mounted
// on its name, as a container binds one (where the test may mount, in a namespace of its own);
// and the user's own file in a folder the user may not write, which the write notes.
TEST_F(Image_Files, AFileNoRenameMayReplaceIsWrittenInPlaceOnceWhole) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can mount a file and play a second user";
  }
  fs::permissions(folder_.path(), fs::perms::all);
  fs::create_directory(path("closed"));
  const std::string earlier(4096, 'x');  // longer than the new image: its end must go
  const struct {
    const char* output;
    const char* file;  // where the image lands
    bool mounted;
    std::string note;  // and so written by nobody
  } cases[] = {
      {"fd.exr", "held.exr", false, ""},
      {"bound.png", "outside.png", true, ""},
      {"closed/mine.png", "closed/mine.png", false,
       path("closed/mine.png") + " was written in place, as the folder " + path("closed") +
           " cannot be written (Permission denied)\n"},
  };
  for (const auto& c : cases) {
    folder_.write_file(c.file, earlier);
  }
  folder_.write_file("bound.png");
  ASSERT_EQ(::chown(path("closed/mine.png").c_str(), nobody, nobody), 0);
  const int held = ::open(path("held.exr").c_str(), O_RDWR | O_CLOEXEC);
  fs::create_symlink("/dev/fd/" + std::to_string(held), path("fd.exr"));
  const lumbrix::Image image = ramp(16, 65535.0f);
  constexpr int cannot_mount = 77;
  for (const auto& c : cases) {
    struct stat before {};
    ASSERT_EQ(::stat(path(c.file).c_str(), &before), 0);
    const brel::test::Child_Outcome outcome = brel::test::in_child(
        [&] {
          if (c.mounted && (::unshare(CLONE_NEWNS) != 0 ||
                            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                            ::mount(path(c.file).c_str(), path(c.output).c_str(), nullptr, MS_BIND,
                                    nullptr) != 0)) {
            return cannot_mount;
          }
          std::string said = check_says(path(c.output)) + "\n";
          said += failing_write_says(path(c.output)) + "\n";
          said += folder_.read_file(c.file) == earlier ? "" : "the old image was lost\n";
          try {
            for (const std::string& note : lumbrix::write_image(path(c.output), image)) {
              said += note + "\n";
            }
          } catch (const lumbrix::Image_Error& e) {
            said += e.what() + std::string("\n");
          }
          return report(said);
        },
        c.note.empty() ? std::nullopt : std::optional(brel::test::ordinary_ids()));
    if (WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == cannot_mount) {
      std::cout << "no file can be mounted here: " << c.output << " untested\n";
      continue;
    }
    EXPECT_EQ(outcome.output, "\nthe render failed\n" + c.note) << c.output;
    const std::string direct = "direct-" + fs::path(c.output).filename().string();
    lumbrix::write_image(path(direct), image);
    EXPECT_EQ(folder_.read_file(c.file), folder_.read_file(direct)) << c.output;
    struct stat after {};
    ASSERT_EQ(::stat(path(c.file).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << c.output;
  }
  ::close(held);
  EXPECT_TRUE(temporaries_in(folder_.path()).empty());
  EXPECT_EQ(names_in(path("closed")), std::vector<std::string>{"mine.png"});
}

// Sets or clears the file system's `flag` on `path`; false where the file system or the user
// may not.
bool set_file_flag(const std::string& path, int flag, bool on) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  int flags = 0;
  const bool set = descriptor >= 0 && ::ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0 &&
                   (flags = on ? flags | flag : flags & ~flag,
                    ::ioctl(descriptor, FS_IOC_SETFLAGS, &flags) == 0);
  if (descriptor >= 0) {
    ::close(descriptor);
  }
  return set;
}

// What the rename after the render would meet is met before it: a socket, which cannot be
// opened as a file; a folder marked append-only, where nothing can be renamed over nor a
// temporary file removed; an output marked immutable or append-only, named or held by a
// descriptor a link in /proc leads to (as a shell's 3>>log.png holds it).
TEST_F(Image_Files, OutputsNoRenderCouldBeWrittenToAreRefusedBeforeAnyWork) {
  const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path("socket.png").copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  fs::create_symlink("socket.png", path("to-socket.png"));
  for (const char* name : {"socket.png", "to-socket.png"}) {
    EXPECT_EQ(check_says(path(name)),
              "cannot write " + path(name) + ": a socket cannot be written as a file");
  }
  ::close(socket);

  fs::create_directory(path("append"));
  folder_.write_file("append/out.png", "an earlier render");
  folder_.write_file("immutable.png", "an earlier render");
  folder_.write_file("append-only.png", "an earlier render");
  folder_.write_file("held-immutable.png", "an earlier render");
  folder_.write_file("held-append-only.png", "an earlier render");
  const int held[] = {
      ::open(path("held-immutable.png").c_str(), O_RDONLY | O_CLOEXEC),
      ::open(path("held-append-only.png").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)};
  fs::create_symlink("/proc/self/fd/" + std::to_string(held[0]), path("fd-immutable.png"));
  fs::create_symlink("/dev/fd/" + std::to_string(held[1]), path("fd-append-only.png"));
  const struct {
    const char* file;  // flagged
    int flag;
    const char* output;
    std::string reason;
  } cases[] = {
      {"append", FS_APPEND_FL, "append/out.png",
       "the folder " + path("append") +
           " is append-only: no file in it can be replaced, nor a temporary one removed"},
      {"immutable.png", FS_IMMUTABLE_FL, "immutable.png", "it is immutable"},
      {"append-only.png", FS_APPEND_FL, "append-only.png",
       "it is append-only: it may be added to, never replaced"},
      {"held-immutable.png", FS_IMMUTABLE_FL, "fd-immutable.png", "it is immutable"},
      {"held-append-only.png", FS_APPEND_FL, "fd-append-only.png",
       "it is append-only: it may be added to, never replaced"},
  };
  for (const auto& c : cases) {
    if (!set_file_flag(path(c.file), c.flag, true)) {
      std::cout << "no " << c.file << " flag could be set here: untested\n";
      continue;
    }
    const std::string said = "cannot write " + path(c.output) + ": " + c.reason;
    EXPECT_EQ(check_says(path(c.output)), said);
    EXPECT_EQ(write_says(path(c.output)), said);
    EXPECT_TRUE(set_file_flag(path(c.file), c.flag, false));
    EXPECT_EQ(folder_.read_file(c.output), "an earlier render");
  }
  EXPECT_EQ(names_in(path("append")), std::vector<std::string>{"out.png"});
  ::close(held[0]);
  ::close(held[1]);
}

// Makes this process's opens of files without a name (O_TMPFILE) fail as on file systems that
// cannot make them (FUSE); false where the system does not let it.
bool refuse_files_without_names() {
  constexpr uint32_t flags = offsetof(seccomp_data, args) + 2 * sizeof(uint64_t) +
                             (std::endian::native == std::endian::big ? 4 : 0);  // their low half
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, flags),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_TMPFILE & ~O_DIRECTORY, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// A signal that comes while a temporary file is being made waits until the file is registered
// for removal, and then removes it: the file is seen made and removed, and the process still
// ends by the signal. So it goes for the file the image is written to, and for the one by which
// the check before any work proves a file can be made beside the output, which has a name only
// on file systems that cannot make one without (FUSE).
TEST_F(Image_Files, ASignalWhileTheTemporaryIsMadeStillRemovesIt) {
  const auto raising = [] {
    ::raise(SIGTERM);  // delivered once the name it gives is made and registered
    return lumbrix::random_temporary_name();
  };
  constexpr int untested = 77;
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"the write", [&] { const lumbrix::Output_File out(path("out.png"), raising); }},
      {"the check",
       [&] {
         if (!refuse_files_without_names()) {
           ::_exit(untested);
         }
         lumbrix::check_writable(path("out.png"), raising);
       }},
  };
  for (const auto& [made_by, work] : cases) {
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, folder_.path().c_str(), IN_CREATE | IN_DELETE), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      work();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (WIFEXITED(status) && WEXITSTATUS(status) == untested) {
      std::cout << "files without a name cannot be refused here: " << made_by << " untested\n";
      ::close(watch);
      continue;
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << made_by;
    std::array<char, 4096> events{};
    const ssize_t got = ::read(watch, events.data(), events.size());
    std::vector<uint32_t> seen;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events.data() + at);
      seen.push_back(event->mask & (IN_CREATE | IN_DELETE));
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    ::close(watch);
    EXPECT_EQ(seen, (std::vector<uint32_t>{IN_CREATE, IN_DELETE})) << made_by;
    EXPECT_TRUE(temporaries_in(folder_.path()).empty()) << made_by;
  }
}

}  // namespace
