// The known-servers file as the user sees it: what is appended, what is refused, what is shown.
#include "tlstrust/known_servers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "scoped_env.hpp"
#include "support/pki.hpp"
#include "support/process.hpp"

namespace tlstrust {
namespace {

const std::string kAddr = "localhost:7347";
// Stands for the identity recorded earlier in the tests of a changed server; kNew is what the
// server presents unless a test passes something else.
const std::string kOld = "SHA256:" + std::string(43, 'A');
const std::string kNew = "SHA256:" + std::string(43, 'B');
// Handed to every check(), but expected in the notices just when a new server is recorded, after
// the announcement.
const std::string kWarning = "* warning: something\n";

// Each test gets an empty home directory of its own and HOME pointing at it, so the file under
// test is ~/known_servers and the messages can shorten its path.
class KnownServers : public ::testing::Test {
 protected:
  KnownServers() : env_{{"HOME", home_.Path()}} {}
  std::string path() const { return home_.Path() + "/known_servers"; }
  // Does not reset notices_, so a test that compares the notices after several checks has to clear
  // them in between, as HandEditedFiles does.
  std::optional<common::Error> check(std::string_view fingerprint = kNew) {
    return checkKnown(kAddr, fingerprint, path(), notices_, kWarning);
  }
  std::string notice(std::string_view fingerprint = kNew) const {
    return "* trusting new server localhost:7347 (fingerprint " + std::string(fingerprint) +
           "), saved in ~/known_servers\n";
  }

  // Must stay above env_: members are built in this order, and env_ needs the directory's path.
  // Destruction runs the other way, so HOME is put back before the directory object goes.
  testsupport::TempDir home_;
  ScopedEnv env_;
  std::string notices_;
};

TEST_F(KnownServers, FirstContactCreatesThePrivateFileAndAnnounces) {
  // With a mask of 0 the system strips no permission bits, so the 0600 checked below must come
  // from the code that creates the file. The mask belongs to the whole process and is therefore
  // restored right after the call.
  const mode_t old_mask = ::umask(0);
  EXPECT_FALSE(check().has_value());
  ::umask(old_mask);
  EXPECT_EQ(ReadFile(path()), kAddr + " " + kNew + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  // The mask 07777 drops the file type bits from st_mode and keeps the permissions with the set-id
  // and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(notices_, notice() + kWarning);
}

TEST_F(KnownServers, SameFingerprintIsSilentAndDropsTheWarning) {
  testsupport::WriteFile(path(), kAddr + " " + kNew + "\n", 0644);
  EXPECT_FALSE(check().has_value());
  EXPECT_EQ(notices_, "");
  EXPECT_EQ(ReadFile(path()), kAddr + " " + kNew + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  // An existing file keeps the mode its owner gave it; 0600 applies when the file is created.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(KnownServers, ChangedIdentityIsRefusedWithFiveLines) {
  // The foreign line in front shows that the search goes past other addresses before it finds the
  // recorded identity.
  const std::string content = "other:1 x\n" + kAddr + " " + kOld + "\n";
  testsupport::WriteFile(path(), content);
  const auto err = check();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(
      err->Message(),
      "the identity of server localhost:7347 has changed\n"
      "  expected " +
          kOld +
          "\n"
          "  got      " +
          kNew +
          "\n"
          "Someone may be intercepting the connection, or the server's certificate was "
          "regenerated.\n"
          "If you trust the change, delete the line for localhost:7347 in ~/known_servers and "
          "connect again");
  EXPECT_EQ(notices_, "");
  // A refusal leaves the file byte for byte as it was: the user, not the program, has to delete
  // the old line.
  EXPECT_EQ(ReadFile(path()), content);
}

// Hand-edited files: which lines count, and what happens to the file.
TEST_F(KnownServers, HandEditedFiles) {
  struct Case {
    const char* name;
    std::string content;
    // Refused when the first line for the address holds any value but the presented fingerprint.
    // Such cases have an empty appended, since a refusal records nothing.
    bool refused;
    std::string appended;  // what an accepted first contact adds
  };
  const std::string line = kAddr + " " + kNew + "\n";
  // The value is compared as a whole: a second blank or a trailing remark makes it differ from the
  // fingerprint and refuses the server. A line whose address does not match exactly counts as no
  // record, so a new line is appended. After "other:1 x" without a line feed, one is written
  // first, or the record would run into that line.
  const Case cases[] = {
      {"first of two lines wins (refuses)", kAddr + " " + kOld + "\n" + line, true, ""},
      {"first of two lines wins (accepts)", line + kAddr + " " + kOld + "\n", false, ""},
      {"two blanks", kAddr + "  " + kNew + "\n", true, ""},
      {"a remark after the fingerprint", kAddr + " " + kNew + " # laptop\n", true, ""},
      {"tab instead of blank: a new line", kAddr + "\t" + kOld + "\n", false, line},
      {"capital letters: a new line", "LOCALHOST:7347 " + kOld + "\n", false, line},
      {"white space and CRLF", "  " + kAddr + " " + kNew + " \r\n", false, ""},
      {"commented out: a new line", "# " + kAddr + " " + kOld + "\n", false, line},
      {"no final line feed: the record gets its own line", "other:1 x", false, "\n" + line},
      {"empty file", "", false, line},
  };
  for (const Case& c : cases) {
    testsupport::WriteFile(path(), c.content);
    notices_.clear();
    const auto err = check();
    EXPECT_EQ(err.has_value(), c.refused) << c.name;
    // Comparing with the old content plus the addition also proves that no existing line was
    // rewritten, not even one that is commented out or has odd white space.
    EXPECT_EQ(ReadFile(path()), c.content + c.appended) << c.name;
    // Announcement and warning appear exactly when a line was added; an accepted known server
    // stays silent.
    EXPECT_EQ(notices_, c.appended.empty() ? "" : notice() + kWarning) << c.name;
  }
}

TEST_F(KnownServers, LineTooLongBeforeTheMatchRefuses) {
  // 70000 bytes exceed the reader's limit of 65535, so the good line behind them is never reached.
  // Treating this as "no record" would accept any fingerprint as a first contact.
  testsupport::WriteFile(path(), std::string(70000, 'x') + "\n" + kAddr + " " + kNew + "\n");
  const auto err = check();
  ASSERT_TRUE(err.has_value());
  // The error gives the full path, even though the file lies in the home directory, where the
  // announcement would write ~.
  EXPECT_NE(err->Message().find(path()), std::string::npos) << err->Message();
  EXPECT_NE(err->Message().find("line too long"), std::string::npos) << err->Message();
  EXPECT_EQ(notices_, "");

  // The same two lines swapped: the match settles the check before the long line matters.
  testsupport::WriteFile(path(), kAddr + " " + kNew + "\n" + std::string(70000, 'x') + "\n");
  EXPECT_FALSE(check().has_value());
}

TEST_F(KnownServers, FileErrorsRefuseUnchangedAndAnnounceNothing) {
  struct Case {
    const char* name;
    std::string path;
    std::string error;
  };
  // A directory takes the place of the file. Opening it for reading succeeds and the read fails,
  // hence the "read" in the expected message.
  ASSERT_EQ(::mkdir(path().c_str(), 0700), 0);
  // A missing file alone is an ordinary first contact, but without its directory it cannot be
  // created, and the server is refused rather than accepted unrecorded.
  const Case cases[] = {
      {"a directory in place of the file", path(), "read " + path() + ": Is a directory"},
      {"missing directory", home_.Path() + "/missing/known_servers",
       "open " + home_.Path() + "/missing/known_servers: No such file or directory"},
  };
  for (const Case& c : cases) {
    const auto err = checkKnown(kAddr, kNew, c.path, notices_, kWarning);
    ASSERT_TRUE(err.has_value()) << c.name;
    EXPECT_EQ(err->Message(), c.error) << c.name;
    EXPECT_EQ(notices_, "") << c.name;
  }
}

TEST_F(KnownServers, FullPathWhenOutsideHomeOrNoHome) {
  // A second temporary directory, so that the file is not below HOME and its path cannot be
  // shortened to ~.
  testsupport::TempDir elsewhere;
  const std::string file = elsewhere.Path() + "/ks";
  EXPECT_FALSE(checkKnown(kAddr, kOld, file, notices_, "").has_value());
  EXPECT_EQ(notices_, "* trusting new server localhost:7347 (fingerprint " + kOld + "), saved in " +
                          file + "\n");
  // Removes HOME for the rest of the test. It is destroyed before the fixture's env_, so the two
  // restore their values in the right order.
  ScopedEnv no_home{{"HOME", std::nullopt}};
  // The call above recorded kOld in this file, so presenting kNew now gives the refusal, whose
  // advice must show the full path when there is no home.
  const auto err = checkKnown(kAddr, kNew, file, notices_, "");
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Message().ends_with("delete the line for localhost:7347 in " + file +
                                       " and connect again"));
}

TEST_F(KnownServers, LookupNoFileNoLine) {
  // The fallback "error" tells a failed lookup from the empty string, which means that no line was
  // found.
  EXPECT_EQ(lookup(kAddr, path()).value_or("error"), "");
  // A missing directory is no error for a mere lookup, unlike for checkKnown, which has to write
  // there.
  EXPECT_EQ(lookup(kAddr, home_.Path() + "/no/such/dir/file").value_or("error"), "");
  testsupport::WriteFile(path(), "a:1 x\n");
  EXPECT_EQ(lookup(kAddr, path()).value_or("error"), "");
  EXPECT_EQ(lookup("a:1", path()).value_or("error"), "x");
}

}  // namespace
}  // namespace tlstrust
