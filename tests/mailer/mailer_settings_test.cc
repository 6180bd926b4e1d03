// Where the mailer keeps its settings, and how they are written and read.
#include "mailer/mailer_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/scoped_variable.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(MailerSettingsTest, PathFollowsTheOverrideThenXdgThenHome) {
  struct Case {
    const char* name;
    const char* override_path;
    const char* xdg;
    const char* home;
    const char* expected;
  };
  // Null stands for a variable that is not set. The override is the whole file path;
  // XDG_CONFIG_HOME gets /tabloom/blat.conf added, and HOME gets /.config before that. An empty
  // override and a relative XDG_CONFIG_HOME are passed over and the next source is tried.
  const Case kCases[] = {
      {"the override wins", "/tmp/x/blat.conf", "/xdg", "/home/u", "/tmp/x/blat.conf"},
      {"an empty override does not count", "", "/xdg", "/home/u", "/xdg/tabloom/blat.conf"},
      {"XDG_CONFIG_HOME", nullptr, "/xdg", "/home/u", "/xdg/tabloom/blat.conf"},
      {"a relative XDG_CONFIG_HOME is ignored", nullptr, "rel", "/home/u",
       "/home/u/.config/tabloom/blat.conf"},
      {"HOME", nullptr, nullptr, "/home/u", "/home/u/.config/tabloom/blat.conf"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // All three are set for each case, or the environment of the test run could decide the result.
    const CScopedVariable override_path("TABLOOM_BLAT_CONFIG", c.override_path);
    const CScopedVariable xdg("XDG_CONFIG_HOME", c.xdg);
    const CScopedVariable home("HOME", c.home);
    const CResult<CString> path = MailerSettingsPath();
    ASSERT_TRUE(path.IsOk()) << path.Status().Message();
    EXPECT_EQ(path.Value(), c.expected);
  }
  // No usable HOME: the user database's home.
  const CScopedVariable override_path("TABLOOM_BLAT_CONFIG", nullptr);
  const CScopedVariable xdg("XDG_CONFIG_HOME", nullptr);
  const CScopedVariable home("HOME", "relative");
  const CResult<CString> path = MailerSettingsPath();
  ASSERT_TRUE(path.IsOk()) << path.Status().Message();
  // The home directory depends on the user who runs the test, so only the absolute start and the
  // fixed end can be checked.
  EXPECT_EQ(path.Value().view().front(), '/');
  EXPECT_TRUE(path.Value().view().ends_with("/.config/tabloom/blat.conf"));
}

TEST(MailerSettingsTest, TextRoundTripsAndNeedsBothValues) {
  // The server holds colons and the sender an equals sign, so a line has to be split at its first
  // = and the rest taken whole.
  const CMailerSettings settings{"[::1]:2525", "Shop = Bot <bot@test>"};
  const CResult<CMailerSettings> back = ParseMailerSettings(FormatMailerSettings(settings).view());
  ASSERT_TRUE(back.IsOk()) << back.Status().Message();
  EXPECT_EQ(back.Value().server, settings.server);
  EXPECT_EQ(back.Value().sender, settings.sender);

  // Comments, unknown keys, CRLF line ends and another order of the keys are all accepted. A CR
  // just before the LF belongs to the line end; only one inside a value is refused, as the texts
  // below show.
  const CResult<CMailerSettings> edited =
      ParseMailerSettings("# by hand\r\nsender=a@test\r\nother=1\r\nserver=h:25\r\n");
  ASSERT_TRUE(edited.IsOk());
  EXPECT_EQ(edited.Value().server, "h:25");
  EXPECT_EQ(edited.Value().sender, "a@test");

  // A carriage return inside a value would be a line break in the From header of a send.
  for (const char* text :
       {"", "server=h\n", "sender=a@test\n", "server=\nsender=a@test\n",
        "server=h\nsender=a@test\rBcc: c@test\n", "server=h\r:25\nsender=a@test\n"}) {
    SCOPED_TRACE(text);
    // An empty value counts as a missing one: server= followed by a good sender is still refused.
    EXPECT_FALSE(ParseMailerSettings(text).IsOk());
  }
}

TEST(MailerSettingsTest, WritingMakesPrivateFoldersAndReplacesTheFileWhole) {
  CScratchDir scratch;
  // The test makes neither of the two folders itself, so the first write has to create both.
  const std::string folder = scratch.File("config/tabloom");
  const CString path(folder + "/blat.conf");
  ASSERT_TRUE(WriteMailerSettings(path, {"one.test", "a@test"}).IsOk());
  // The mask keeps just the permission bits. Both folders have to come out as 0700 and the file as
  // 0600, closed to group and others.
  EXPECT_EQ(fs::status(scratch.File("config")).permissions() & fs::perms::all,
            fs::perms::owner_all);
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(path.str()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The word struct is needed because stat is also the name of a function.
  struct stat before {};
  struct stat after {};
  ::stat(path.c_str(), &before);
  // The same settings again: the file is left as it is.
  ASSERT_TRUE(WriteMailerSettings(path, {"one.test", "a@test"}).IsOk());
  ::stat(path.c_str(), &after);
  // An unchanged inode number shows that the file was not replaced.
  EXPECT_EQ(after.st_ino, before.st_ino);
  // New settings: a new file in its place, and nothing else left in the folder.
  ASSERT_TRUE(WriteMailerSettings(path, {"two.test:2525", "b@test"}).IsOk());
  ::stat(path.c_str(), &after);
  // The old file must still exist while the new one is made, or its inode number could be given
  // out again and this check would mean nothing.
  EXPECT_NE(after.st_ino, before.st_ino);
  const CResult<CMailerSettings> read = ReadMailerSettings(path);
  ASSERT_TRUE(read.IsOk()) << read.Status().Message();
  EXPECT_EQ(read.Value().server, "two.test:2525");
  EXPECT_EQ(read.Value().sender, "b@test");
  // A temporary file left behind would make this 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

  // A missing file has to report its own status code, not just some failure.
  const CResult<CMailerSettings> missing = ReadMailerSettings(CString(scratch.File("none.conf")));
  ASSERT_FALSE(missing.IsOk());
  EXPECT_EQ(missing.Status().Code(), StatusCode::kNotFound);
}

}  // namespace
