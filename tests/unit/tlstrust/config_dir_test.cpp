// The configuration directory: where it is, what is made, and how paths are shown.
#include "tlstrust/config_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "scoped_env.hpp"
#include "support/pki.hpp"
#include "support/process.hpp"

namespace tlstrust {
namespace {

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Drops the file type bits and keeps the permissions with the setuid, setgid and sticky bits.
  return st.st_mode & 07777;
}

TEST(Dir, EnvironmentErrors) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::string error;
  };
  // Empty values count as unset. A relative XDG_CONFIG_HOME fails even with a good HOME, and ~ is
  // not expanded, so "~/config" is relative too.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "neither $XDG_CONFIG_HOME nor $HOME are defined"},
      {"", "", "neither $XDG_CONFIG_HOME nor $HOME are defined"},
      {"relative/dir", "/tmp", "path in $XDG_CONFIG_HOME is relative"},
      {"~/config", std::nullopt, "path in $XDG_CONFIG_HOME is relative"},
  };
  for (const Case& c : cases) {
    ScopedEnv env{{"XDG_CONFIG_HOME", c.xdg}, {"HOME", c.home}};
    const auto dir = Dir();
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error().Message(), c.error);
  }
}

TEST(Dir, CreatesTheDirectoryWithParentsPrivately) {
  testsupport::TempDir tmp;
  // With no umask, the 0700 seen below must come from the code itself and not from the mask of
  // whoever runs the tests.
  const mode_t old_mask = ::umask(0);
  {
    ScopedEnv env{{"XDG_CONFIG_HOME", std::nullopt}, {"HOME", tmp.Path()}};
    const auto dir = Dir();
    ASSERT_TRUE(dir.has_value()) << dir.error().Message();
    EXPECT_EQ(*dir, tmp.Path() + "/.config/murmurino");
    EXPECT_EQ(modeOf(tmp.Path() + "/.config"), 0700u);
    EXPECT_EQ(modeOf(*dir), 0700u);
  }
  {
    // An empty XDG_CONFIG_HOME counts as unset; the path is cleaned.
    ScopedEnv env{{"XDG_CONFIG_HOME", tmp.Path() + "//x/./y/../"}, {"HOME", "/nonexistent"}};
    const auto dir = Dir();
    ASSERT_TRUE(dir.has_value()) << dir.error().Message();
    // "//x/./y/../" reduces to "/x": the dot goes and ".." cancels y. HOME points nowhere, which
    // shows it is not used when XDG_CONFIG_HOME is set.
    EXPECT_EQ(*dir, tmp.Path() + "/x/murmurino");
  }
  ::umask(old_mask);
}

TEST(Dir, ExistingDirectoryKeepsItsMode) {
  testsupport::TempDir tmp;
  ASSERT_EQ(::mkdir((tmp.Path() + "/murmurino").c_str(), 0755), 0);
  // mkdir's mode is cut by the umask, chmod's is not, so this makes 0755 certain.
  ASSERT_EQ(::chmod((tmp.Path() + "/murmurino").c_str(), 0755), 0);
  ScopedEnv env{{"XDG_CONFIG_HOME", tmp.Path()}};
  const auto dir = Dir();
  ASSERT_TRUE(dir.has_value()) << dir.error().Message();
  EXPECT_EQ(modeOf(*dir), 0755u);
}

TEST(Dir, FileInTheWayIsTheFileSystemError) {
  testsupport::TempDir tmp;
  testsupport::WriteFile(tmp.Path() + "/murmurino", "");
  ScopedEnv env{{"XDG_CONFIG_HOME", tmp.Path()}};
  const auto dir = Dir();
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().Message(), "mkdir " + tmp.Path() + "/murmurino: Not a directory");
}

TEST(Tilde, ShortensOnlyPathsUnderHome) {
  struct Case {
    std::optional<std::string> home;
    std::string path, shown;
  };
  // Only the prefix HOME plus a slash matches, which keeps /home/anna apart from /home/ann and
  // leaves HOME itself as it is. An empty HOME needs its own rule, since its prefix would be "/",
  // the start of every absolute path.
  const Case cases[] = {
      {"/home/ann", "/home/ann/.config/murmurino/known_servers",
       "~/.config/murmurino/known_servers"},
      {"/home/ann", "/home/anna/known_servers", "/home/anna/known_servers"},
      {"/home/ann", "/srv/known_servers", "/srv/known_servers"},
      {"/home/ann", "/home/ann", "/home/ann"},
      {"/home/ann/", "/home/ann/x", "/home/ann/x"},  // home used as set: prefix "/home/ann//"
      {"", "/home/ann/x", "/home/ann/x"},
      {std::nullopt, "/home/ann/x", "/home/ann/x"},
  };
  for (const Case& c : cases) {
    ScopedEnv env{{"HOME", c.home}};
    EXPECT_EQ(tilde(c.path), c.shown) << c.path;
  }
}

TEST(CleanPath, Lexical) {
  // Works on the text alone; none of these paths need exist. Above the root ".." is dropped, but
  // in a relative path it stays: in "a/../../b" the first cancels a and the second remains, giving
  // "../b".
  const std::pair<std::string, std::string> cases[] = {
      {"/a//b/", "/a/b"}, {"/a/./b/.", "/a/b"},  {"/a/b/../c", "/a/c"},
      {"/../a", "/a"},    {"a/../../b", "../b"}, {"", "."},
      {"/", "/"},         {"./", "."},           {"/a/b/../../..", "/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cleanPath(in), out) << in;
}

}  // namespace
}  // namespace tlstrust
