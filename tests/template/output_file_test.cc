/*
 * Checks that a page reaches its output name whole or leaves the old file as it was.
 * WriteOutputFile is given a name and a writer, a function that puts the page on a stdio stream
 * and returns 0 or an errno value; the tests then look at the status, the contents, the modes and
 * the folder's entries. Regular files are replaced through a temporary file in the same folder,
 * while devices and pipes are written directly. The later tests cover symbolic links, where the
 * owner of the link and the mode and owner of its folder decide whether it is followed. Those that
 * need a second user are skipped unless run as root.
 */
#include "template/output_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "support/scratch_dir.h"

namespace {

// A writer that writes `text` in pieces, as the page's elements are written.
COutputWriter TextWriter(const std::string& text) {
  // The text is copied into the function, which may be called after the caller's string is gone.
  return [text](std::FILE* stream) {
    constexpr std::size_t kPieceBytes = 1000;
    for (std::size_t at = 0; at < text.size(); at += kPieceBytes) {
      // The last piece is what is left: 2500 bytes go out as 1000, 1000 and 500.
      const std::size_t n = std::min(kPieceBytes, text.size() - at);
      // A short count need not come with a new errno. Clearing it first keeps an older error from
      // being reported; EIO is returned when the write sets none, so a failure cannot come back as
      // 0.
      errno = 0;
      if (std::fwrite(text.data() + at, 1, n, stream) != n) return errno != 0 ? errno : EIO;
    }
    return 0;
  };
}

// Names in the folder itself, without those in subfolders; a temporary file left behind shows up
// here.
std::set<std::string> Entries(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

mode_t ModeOf(const std::string& path) {
  // lstat looks at the name itself, so a link is reported as a link and not as its target. When it
  // fails, the check fails and the zeroed mode is returned.
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode;
}

std::string LinkTarget(const std::string& link) {
  // With an error code the call does not throw: a name that is no link gives an empty string,
  // which then fails the caller's comparison.
  std::error_code error;
  return std::filesystem::read_symlink(link, error).string();
}

std::string Reason(int error) { return std::strerror(error); }

// GoogleTest builds a new fixture for each test, so each one has a scratch folder of its own.
class OutputFileTest : public ::testing::Test {
 protected:
  CStatus Write(const std::string& name, const std::string& text) {
    return WriteOutputFile(CString(name), TextWriter(text));
  }

  CScratchDir scratch_;
};

TEST_F(OutputFileTest, ReplacesTheFileOnlyOnceThePageIsWhole) {
  const std::string old = scratch_.Write("out.html", "old page");
  // A mode other than the 0644 a new file gets, so that a kept mode can be told from a fresh one.
  ASSERT_EQ(::chmod(old.c_str(), 0640), 0);
  const std::string page(300000, 'n');
  std::string seen_while_writing;
  std::set<std::string> entries_while_writing;
  // Looks at the folder from inside the write, when the page is on its stream but WriteOutputFile
  // has not yet put it in place. The flush comes first, so that the new bytes have left the stdio
  // buffer when the old file is read.
  const COutputWriter writer = [&](std::FILE* stream) {
    const int error = TextWriter(page)(stream);
    std::fflush(stream);
    seen_while_writing = scratch_.Read("out.html");
    entries_while_writing = Entries(scratch_.Path());
    return error;
  };
  const CStatus status = WriteOutputFile(CString(old), writer);
  ASSERT_TRUE(status.IsOk()) << status.Message();
  EXPECT_EQ(seen_while_writing, "old page") << "the old file is whole until the new one is";
  EXPECT_EQ(entries_while_writing.size(), 2u) << "a temporary file beside it";
  EXPECT_EQ(scratch_.Read("out.html"), page);
  EXPECT_EQ(ModeOf(old) & 07777, 0640u) << "an existing file keeps its mode";
  // The temporary file has taken the old name, so one entry is left.
  EXPECT_EQ(Entries(scratch_.Path()), std::set<std::string>{"out.html"});
}

TEST_F(OutputFileTest, NewFileIs0644WhateverTheUmask) {
  // Under this mask a plain creation with 0644 would end as 0600. The mask belongs to the whole
  // process and is put back before the first ASSERT, which would leave the test early.
  const mode_t saved = ::umask(077);
  const CStatus status = Write(scratch_.File("new.html"), "<p>new</p>");
  ::umask(saved);
  ASSERT_TRUE(status.IsOk()) << status.Message();
  EXPECT_EQ(scratch_.Read("new.html"), "<p>new</p>");
  EXPECT_EQ(ModeOf(scratch_.File("new.html")) & 07777, 0644u);
}

TEST_F(OutputFileTest, FailedWriteRemovesTheTemporaryFileAndKeepsTheOldOne) {
  const std::string old = scratch_.Write("old.html", "old page");
  ASSERT_EQ(::chmod(old.c_str(), 0600), 0);
  // Once over an existing file and once for a name not yet there. After both, old.html must be the
  // sole entry: the second run may leave neither new.html nor a temporary file.
  for (const std::string& name : {old, scratch_.File("new.html")}) {
    SCOPED_TRACE(name);
    const COutputWriter fails_midway = [](std::FILE* stream) {
      std::fputs("half a page", stream);
      // Sends the half page on to the file, so the failure comes when there is something to clean
      // up.
      std::fflush(stream);
      return EIO;
    };
    const CStatus status = WriteOutputFile(CString(name), fails_midway);
    ASSERT_FALSE(status.IsOk());
    EXPECT_EQ(status.Message().str(), "cannot write the page to " + name + ": " + Reason(EIO));
    EXPECT_EQ(scratch_.Read("old.html"), "old page");
    EXPECT_EQ(ModeOf(old) & 07777, 0600u);
    EXPECT_EQ(Entries(scratch_.Path()), std::set<std::string>{"old.html"});
  }
}

// The limit is set in a child process: it would also stop the test's own log files.
TEST_F(OutputFileTest, WriteBeyondTheFileSizeLimitKeepsTheOldFile) {
  const std::string old = scratch_.Write("out.html", "old page");
  ASSERT_EQ(::chmod(old.c_str(), 0604), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit status alone. _exit ends it without running the test's
  // destructors or writing out stdio buffers copied from the parent, and keeps it from going on
  // with the remaining tests.
  if (child == 0) {
    // The page of 100000 bytes passes this limit of 16384 part of the way through.
    const struct rlimit limit = {16384, 16384};
    ::signal(SIGXFSZ, SIG_IGN);  // as the program does: EFBIG instead of death
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    const CStatus status = Write(old, std::string(100000, 'n'));
    const std::string expected = "cannot write the page to " + old + ": " + Reason(EFBIG);
    ::_exit(status.IsOk() ? 1 : status.Message().str() == expected ? 0 : 2);
  }
  int wait_status = 0;
  ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
  ASSERT_TRUE(WIFEXITED(wait_status));
  // 3 means that the limit could not be set.
  EXPECT_EQ(WEXITSTATUS(wait_status), 0) << "1: reported success, 2: another message";
  EXPECT_EQ(scratch_.Read("out.html"), "old page");
  EXPECT_EQ(ModeOf(old) & 07777, 0604u);
  EXPECT_EQ(Entries(scratch_.Path()), std::set<std::string>{"out.html"});
}

TEST_F(OutputFileTest, NamesThatAreNoRegularFile) {
  scratch_.Write("file.html", "x");
  std::filesystem::create_directories(scratch_.File("folder"));
  struct Case {
    const char* name;
    std::string output;
    int error;  // 0: written
  };
  // Each expected errno becomes part of the message after the name as it was given, trailing slash
  // included. The errors come from different stages: /dev/full can be opened and refuses the data,
  // while a missing folder or the empty name fails before anything is written.
  const Case kCases[] = {
      {"/dev/null is written directly", "/dev/null", 0},
      {"/dev/full: the device's own error", "/dev/full", ENOSPC},
      {"a missing folder", scratch_.File("no/such/out.html"), ENOENT},
      {"a folder", scratch_.File("folder"), EISDIR},
      {"a folder, named with a slash", scratch_.File("folder/"), EISDIR},
      {"a new name with a trailing slash", scratch_.File("new/"), ENOENT},
      {"a file taken for a folder", scratch_.File("file.html/out.html"), ENOTDIR},
      {"the root", "/", EISDIR},
      {"the empty name", "", ENOENT},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const CStatus status = Write(c.output, std::string(20000, 'p'));
    if (c.error == 0) {
      EXPECT_TRUE(status.IsOk()) << status.Message();
    } else {
      ASSERT_FALSE(status.IsOk());
      EXPECT_EQ(status.Message().str(),
                "cannot write the page to " + c.output + ": " + Reason(c.error));
    }
  }
  // No temporary file is left, and neither "new" nor "no/such" was created for the names that
  // failed.
  EXPECT_EQ(Entries(scratch_.Path()), (std::set<std::string>{"file.html", "folder"}));
  // Replacing the name by a regular file, which root could do, would have destroyed the device for
  // the whole system.
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
}

TEST_F(OutputFileTest, PipeIsWrittenDirectlyAndStaysAPipe) {
  const std::string fifo = scratch_.File("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // More than a Linux pipe holds by default (65536 bytes), so the write can finish only while the
  // reader drains it.
  const std::string page(200000, 'f');
  std::string received;
  // The reader needs a thread of its own: opening a FIFO for writing normally waits until someone
  // opens it for reading, and the reverse holds too.
  std::thread reader([&] { received = ReadWholeFile(fifo); });
  const CStatus status = Write(fifo, page);
  // The join must come before `received` is read, since the thread writes it without a lock.
  reader.join();
  EXPECT_TRUE(status.IsOk()) << status.Message();
  EXPECT_EQ(received, page);
  EXPECT_TRUE(S_ISFIFO(ModeOf(fifo)));
}

// Links of this process's own user: followed wherever they are, and the link stays a link.
TEST_F(OutputFileTest, OwnLinksAreFollowedToWhatTheyLeadTo) {
  struct Case {
    const char* name;
    std::function<std::string(const CScratchDir&)> make;  // returns the output name
    std::string written;                                  // the file that receives the page
  };
  // Each function builds its links in the folder it is given and returns the name to write to. The
  // field after it is the file that must receive the page, relative to that folder.
  const Case kCases[] = {
      {"an absolute link to a file",
       [](const CScratchDir& s) {
         ::symlink(s.File("target.html").c_str(), s.File("link").c_str());
         return s.File("link");
       },
       "target.html"},
      {"a relative link is read from its own folder",
       [](const CScratchDir& s) {
         // Read from sub, "../target.html" is the target in the scratch folder; read from the
         // process's working folder it would lead elsewhere.
         std::filesystem::create_directories(s.File("sub"));
         ::symlink("../target.html", s.File("sub/link").c_str());
         return s.File("sub/link");
       },
       "target.html"},
      {"a chain of links",
       [](const CScratchDir& s) {
         ::symlink("target.html", s.File("second").c_str());
         ::symlink("second", s.File("first").c_str());
         return s.File("first");
       },
       "target.html"},
      {"a link to a folder on the way",
       [](const CScratchDir& s) {
         // Here the link is not the last part of the name: dirlink/new.html must be created as
         // real/new.html.
         std::filesystem::create_directories(s.File("real"));
         ::symlink("real", s.File("dirlink").c_str());
         return s.File("dirlink/new.html");
       },
       "real/new.html"},
      {"a link in a sticky folder everyone may write",
       [](const CScratchDir& s) {
         // The mode is set by a separate chmod because the umask would take bits from a new
         // folder's mode. The folder has the strictest mode, but the link belongs to this
         // process's user, so it is followed.
         std::filesystem::create_directories(s.File("shared"));
         ::chmod(s.File("shared").c_str(), 01777);
         ::symlink(s.File("target.html").c_str(), s.File("shared/link").c_str());
         return s.File("shared/link");
       },
       "target.html"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A folder for each case, because the cases use the same names, such as "link".
    const CScratchDir scratch;
    const std::string target = scratch.Write("target.html", "old");
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    const std::string name = c.make(scratch);
    const CStatus status = Write(name, "<p>new</p>");
    ASSERT_TRUE(status.IsOk()) << status.Message();
    EXPECT_EQ(scratch.Read(c.written), "<p>new</p>");
    // The mode can be kept just where a file was there before; real/new.html is new.
    if (c.written == "target.html") {
      EXPECT_EQ(ModeOf(target) & 07777, 0640u);
    }
    // For the folder case the output name is a regular file reached through the link, so dirlink
    // itself is checked instead.
    EXPECT_TRUE(S_ISLNK(ModeOf(c.written == "target.html" ? name : scratch.File("dirlink"))));
  }
}

TEST_F(OutputFileTest, LinkToADeviceWritesTheDevice) {
  const std::string link = scratch_.File("null");
  ASSERT_EQ(::symlink("/dev/null", link.c_str()), 0);
  const CStatus status = Write(link, "<p>x</p>");
  EXPECT_TRUE(status.IsOk()) << status.Message();
  // Had the page been put in place of the link, the name would be a regular file and LinkTarget
  // would return an empty string.
  EXPECT_EQ(LinkTarget(link), "/dev/null");
}

TEST_F(OutputFileTest, LinksThatLeadNowhereAreRefused) {
  const std::string dangling = scratch_.File("dangling");
  ASSERT_EQ(::symlink(scratch_.File("missing.html").c_str(), dangling.c_str()), 0);
  // The two links name each other, so following them never arrives at a file and ends in ELOOP.
  ASSERT_EQ(::symlink("loop-b", scratch_.File("loop-a").c_str()), 0);
  ASSERT_EQ(::symlink("loop-a", scratch_.File("loop-b").c_str()), 0);
  struct Case {
    const char* name;
    std::string output;
    std::string message_tail;
  };
  const Case kCases[] = {
      {"to a file yet to be written", dangling,
       Reason(ENOENT) + " (the symbolic link leads to nothing)"},
      {"a loop", scratch_.File("loop-a"), Reason(ELOOP)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const CStatus status = Write(c.output, "<p>x</p>");
    ASSERT_FALSE(status.IsOk());
    EXPECT_EQ(status.Message().str(),
              "cannot write the page to " + c.output + ": " + c.message_tail);
  }
  // The refused writes created neither missing.html nor a temporary file, and the links are still
  // there.
  EXPECT_EQ(Entries(scratch_.Path()), (std::set<std::string>{"dangling", "loop-a", "loop-b"}));
  EXPECT_EQ(LinkTarget(dangling), scratch_.File("missing.html"));
}

// Another user's links in a sticky folder that everyone may write are what an attacker plants
// in /tmp; this machine's protected-symlinks setting must not matter.
TEST_F(OutputFileTest, LinksOfAnotherUserInASharedFolderAreNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give links to another user";
  // Any id but the process's own, which is 0 here, would do.
  constexpr uid_t kOther = 65534;
  struct Case {
    const char* name;
    mode_t folder_mode;
    bool folder_of_other;  // the folder belongs to the link's owner
    const char* output;    // under the folder; "link" is the other user's
    bool followed;
  };
  // A link is refused when three things hold together: the folder is sticky, others may write to
  // it, and its owner is not the link's owner. The last three cases each undo one of them and are
  // followed: the folder is given to the other user, 0777 drops the sticky bit, and 01775 takes
  // away the others' right to write.
  const Case kCases[] = {
      {"sticky and everyone may write: refused", 01777, false, "link", false},
      {"a link to a folder there: refused", 01777, false, "link/new.html", false},
      {"the folder's owner owns the link: followed", 01777, true, "link", true},
      {"not sticky: followed", 0777, false, "link", true},
      {"sticky, others may not write: followed", 01775, false, "link", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const CScratchDir scratch;
    const std::string target = scratch.Write("real/target.html", "old");
    const std::string folder = scratch.File("shared");
    std::filesystem::create_directories(folder);
    // Set after creation, since the umask would otherwise remove write permission from the mode.
    ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
    if (c.folder_of_other) {
      ASSERT_EQ(::chown(folder.c_str(), kOther, kOther), 0);
    }
    // With "link/new.html" the link has to lead to the folder, otherwise to the file in it.
    const bool to_folder = std::string(c.output) != "link";
    const std::string link = folder + "/link";
    ASSERT_EQ(::symlink(to_folder ? scratch.File("real").c_str() : target.c_str(), link.c_str()),
              0);
    // lchown changes the link itself; chown would follow it and give away the target.
    ASSERT_EQ(::lchown(link.c_str(), kOther, kOther), 0);

    const std::string output = folder + "/" + c.output;
    const CStatus status = Write(output, "<p>new</p>");
    const std::string written = to_folder ? "real/new.html" : "real/target.html";
    if (c.followed) {
      EXPECT_TRUE(status.IsOk()) << status.Message();
      EXPECT_EQ(scratch.Read(written), "<p>new</p>");
    } else {
      ASSERT_FALSE(status.IsOk());
      EXPECT_EQ(status.Message().str(),
                "cannot write the page to " + output + ": " + Reason(EACCES) +
                    " (a symbolic link of another user in a shared folder is not followed)");
      // Both places the page could have reached are checked, whichever of them this case's link
      // leads to.
      EXPECT_EQ(scratch.Read("real/target.html"), "old");
      EXPECT_FALSE(std::filesystem::exists(scratch.File("real/new.html")));
    }
    EXPECT_TRUE(S_ISLNK(ModeOf(link)));
  }
}

// Only the first link of the chain is the process's own; the second is the planted one.
TEST_F(OutputFileTest, EveryLinkOfAChainIsChecked) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give a link to another user";
  const std::string target = scratch_.Write("target.html", "old");
  std::filesystem::create_directories(scratch_.File("shared"));
  ASSERT_EQ(::chmod(scratch_.File("shared").c_str(), 01777), 0);
  // The chain is mine, then shared/planted, then target.html. A check of the first link alone
  // would pass, as it belongs to this user and lies outside the shared folder.
  ASSERT_EQ(::symlink(target.c_str(), scratch_.File("shared/planted").c_str()), 0);
  ASSERT_EQ(::lchown(scratch_.File("shared/planted").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::symlink("shared/planted", scratch_.File("mine").c_str()), 0);
  const CStatus status = Write(scratch_.File("mine"), "<p>new</p>");
  EXPECT_FALSE(status.IsOk());
  EXPECT_EQ(scratch_.Read("target.html"), "old");
}

TEST_F(OutputFileTest, ReplacedFileKeepsItsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to own a file for another user";
  const std::string old = scratch_.Write("out.html", "old");
  // The process is root, so a file it creates would belong to root. The ids read at the end show
  // that the owner and group were carried over to the new file along with the mode.
  ASSERT_EQ(::chown(old.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(old.c_str(), 0640), 0);
  const CStatus status = Write(old, "<p>new</p>");
  ASSERT_TRUE(status.IsOk()) << status.Message();
  struct stat info {};
  ASSERT_EQ(::stat(old.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 65534u);
  EXPECT_EQ(info.st_gid, 65534u);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(scratch_.Read("out.html"), "<p>new</p>");
}

}  // namespace
