// Job records: the file's text and its refusals, the journal's write, read, list, remove and
// set-aside rules below a real directory, and what a recorder writes when; base64 for the bytes.
#include "jobs/job_record.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "common/fs.h"
#include "common/text.h"
#include "support/matchers.h"
#include "support/process_probes.h"
#include "support/temp_dir.h"

using namespace vantorel;
using namespace vantorel::testing;

// Checks encoding and decoding against fixed pairs first, so that an error made the same way in
// both directions cannot cancel out, as it could in the round trip at the end.
TEST(Base64, EncodesAndRefusesByTheStandardAlphabet) {
  struct Case {
    std::string bytes, text;
  };
  // The "foobar" prefixes run through each remainder modulo three: one byte left over gives two
  // characters and "==", two give three characters and "=", none gives no padding. The bytes 00 ff
  // fe split into the six-bit values 0, 15, 63 and 62, which are A, P, / and +, so both symbols of
  // the standard alphabet are covered. That string needs its explicit length, since a plain
  // literal would end at the leading zero byte.
  const Case cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\0\xff\xfe", 3), "AP/+"}, {"\xc3\x28 invalid UTF-8", "wyggaW52YWxpZCBVVEYtOA=="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64Encode(c.bytes), c.text);
    EXPECT_EQ(base64Decode(c.text), c.bytes) << c.text;
  }
  // All 256 byte values in one string; 256 is 85 * 3 + 1, so this round trip also ends in a padded
  // group.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(base64Decode(base64Encode(all)), all);
  // A wrong length, a character outside the alphabet, padding out of place, bits past the end.
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zm9v=", "Zm 9", "Zm9-", "Zg==Zg==", "=Zm9", "Zh==", "Zm9="}) {
    // The last two have correct length and padding but leftover bits that are not zero: "h" is 33
    // (100001), of which "Zh==" uses only the top two bits, while "g" is 32 (100000). Accepting
    // them would give one byte string several encodings.
    EXPECT_EQ(base64Decode(bad), std::nullopt) << bad;
  }
}

TEST(JobRecordText, KeepsEveryFieldExactly) {
  // The length 15 keeps the final zero byte: 13 characters of text, then ff and 00. Neither a cut
  // at the zero byte nor a repair of the invalid UTF-8 may happen on the way through JSON.
  JobRecord install{"job-7", "install_app", "shop \xe2\x9c\x93", std::string("services: {}\n\xff\x00", 15), {}, std::nullopt};
  install.sites = {{"shop.example.com.caddy", "shop.example.com {\n}\n"}, {"new.example.com.caddy", std::nullopt}};
  JobRecord first{"j", "install_app", "app", std::nullopt, {}, R"({"result":null,"success":true})"};
  // An empty previous content here, against the nullopt of "new.example.com.caddy" above: the text
  // has to keep "the file was empty" apart from "there was no file".
  JobRecord website{"w", "apply_website", std::nullopt, std::nullopt, {{"a.example.com.caddy", ""}}, std::nullopt};
  JobRecord waiting = first;
  waiting.rollbackUnfinished = true;
  waiting.resultAnswered = true;
  for (const JobRecord& r : {install, first, website, waiting}) {
    auto back = decodeJobRecord(encodeJobRecord(r));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, r);
  }
  // Pins the key order and the final newline. A missing previous Compose file is written as null,
  // while an empty site list and unset marks are left out. The result is stored as a string
  // holding JSON, so its own text comes back unchanged.
  EXPECT_EQ(encodeJobRecord(first),
            R"({"format":1,"jobId":"j","jobType":"install_app","appInstanceId":"app","previousCompose":null,)"
            R"("result":"{\"result\":null,\"success\":true}"})"
            "\n");
  // A rollback that waits for the Engine adds its two marks; a record without them reads as before.
  EXPECT_TRUE(encodeJobRecord(waiting).ends_with(R"(,"rollbackUnfinished":true,"resultAnswered":true})"
                                                 "\n"));
}

TEST(JobRecordText, RefusesWhatItCannotTrust) {
  struct Case {
    const char* text;
    const char* want;
  };
  // A missing format counts as unknown, just like a wrong one. "%%%%" has a valid base64 length,
  // so it is the alphabet that refuses it. A site name must be a plain file name, because joined
  // to a directory "../config.json" or ".." would lead out of it.
  const Case cases[] = {
      {"", "job record: unexpected end of JSON input"},
      {R"({"format":1,"jobId":"j","jobType":"t")", "job record: unexpected end of JSON input"},
      {"[]", "job record: not an object"},
      {R"({"jobId":"j","jobType":"t"})", "job record: unknown format"},
      {R"({"format":2,"jobId":"j","jobType":"t"})", "job record: unknown format"},
      {R"({"format":1,"jobType":"t"})", "job record: missing \"jobId\""},
      {R"({"format":1,"jobId":1,"jobType":"t"})", "job record: \"jobId\" is not a string"},
      {R"({"format":1,"jobId":"j","jobType":"t","appInstanceId":"a","previousCompose":"%%%%"})",
       "job record: \"previousCompose\" is not base64"},
      {R"({"format":1,"jobId":"j","jobType":"t","sites":{}})", "job record: \"sites\" is not a list"},
      {R"({"format":1,"jobId":"j","jobType":"t","rollbackUnfinished":"yes"})",
       "job record: \"rollbackUnfinished\" is not a boolean"},
      {R"({"format":1,"jobId":"j","jobType":"t","sites":[{"name":"../config.json","previous":null}]})",
       "job record: invalid site file name \"../config.json\""},
      {R"({"format":1,"jobId":"j","jobType":"t","sites":[{"name":"..","previous":null}]})",
       "job record: invalid site file name \"..\""},
      {R"({"format":1,"jobId":"j","jobType":"t","result":false})", "job record: \"result\" is not a string"},
  };
  for (const Case& c : cases) EXPECT_THAT(decodeJobRecord(c.text), FailsWith(c.want)) << c.text;
}

TEST(JobJournal, WritesPrivatelyListsInOrderAndRemoves) {
  TempDir tmp;
  const std::string state = tmp / "state";
  const JobJournal journal(state);
  auto none = journal.list();
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty()) << "no directory is no record";

  const std::string a = JobJournal::newName(), b = JobJournal::newName();
  // Names made later sort later as text, and the order of the list rests on this.
  EXPECT_LT(a, b);
  const JobRecord ra{"a", "install_app", "shop", "v1", {}, std::nullopt};
  const JobRecord rb{"b", "apply_website", std::nullopt, std::nullopt, {{"x.caddy", std::nullopt}}, std::nullopt};
  // The later name is written first, so the order a, b in the list below must come from the names
  // and not from the order of writing.
  ASSERT_TRUE(journal.write(b, rb));
  ASSERT_TRUE(journal.write(a, ra));
  EXPECT_EQ(modeOf(state + "/jobs"), 0700u);
  EXPECT_EQ(modeOf(journal.path(a)), 0600u);
  EXPECT_EQ(journal.path(a), state + "/jobs/" + a);
  // A replace leaves no temporary file behind, and other files in the directory are not records.
  TempDir::read(journal.path(a));
  // A directory with a leading dot in its name: neither this nor the text file beside it may turn
  // up in the list.
  std::filesystem::create_directories(state + "/jobs/.hidden.json");
  (void)tmp.write("state/jobs/notes.txt", "x");
  EXPECT_EQ(journal.list(), (std::vector<std::string>{a, b}));
  EXPECT_EQ(journal.read(a), ra);

  ASSERT_TRUE(journal.remove(a));
  ASSERT_TRUE(journal.remove(a)) << "a record already gone is removed";
  EXPECT_EQ(journal.list(), std::vector<std::string>{b});

  // A record that cannot be read is renamed out of the way, for the operator, and never listed.
  (void)tmp.write("state/jobs/" + b, "{\"format\":1,");
  EXPECT_FALSE(journal.read(b));
  // The bytes stay as they were under the new name, and that name must be one the list skips, or
  // the same broken record would come up again.
  ASSERT_TRUE(journal.setAside(b));
  EXPECT_EQ(journal.list(), std::vector<std::string>{});
  EXPECT_EQ(TempDir::read(journal.path(b) + ".unreadable"), "{\"format\":1,");
}

TEST(JobJournal, ALinkOrAFileInPlaceOfTheDirectoryIsRefused) {
  TempDir tmp;
  TempDir::plantLink(tmp / "state", "jobs", tmp.path());
  const JobJournal journal(tmp / "state");
  EXPECT_FALSE(journal.write(JobJournal::newName(), JobRecord{"a", "t", {}, {}, {}, {}}));
  // Unlike a missing directory, which lists as empty, a link in its place is an error, so existing
  // records cannot be mistaken for none.
  EXPECT_FALSE(journal.list());
  EXPECT_FALSE(std::filesystem::exists(tmp / "state/jobs/../a")) << "written through the link";
}

TEST(JobRecorder, WritesOnlyOnceTheJobRecordsAChangeAndRemovesItsOwnRecord) {
  TempDir tmp;
  const JobJournal journal(tmp / "state");
  JobRecorder idle(&journal, "j0", "install_app");
  // Succeeds without writing, because only recording a change starts a record.
  EXPECT_TRUE(idle.recordResult("{}"));
  EXPECT_FALSE(idle.started());
  EXPECT_TRUE(journal.list()->empty()) << "a job that changed nothing leaves no record";

  JobRecorder rec(&journal, "j1", "install_app");
  // The record is on disk when this returns, so a caller can record first and change the
  // application afterwards.
  ASSERT_TRUE(rec.recordCompose("shop", std::nullopt));
  ASSERT_EQ(journal.list(), std::vector<std::string>{rec.name()});
  EXPECT_EQ(journal.read(rec.name()), (JobRecord{"j1", "install_app", "shop", std::nullopt, {}, std::nullopt}));

  TempDir sites;
  // The descriptor passes to the shared handle, which both backups below use.
  const SharedDir dir = shareDir(UniqueFd(open(sites.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  const FileBackup files[] = {FileBackup(dir, "a.caddy", sites / "a.caddy", "old"),
                              FileBackup(dir, "b.caddy", sites / "b.caddy", std::nullopt)};
  ASSERT_TRUE(rec.recordSites(files));
  ASSERT_TRUE(rec.recordResult("{\"success\":true}"));
  // Each call adds to the same record: the application from the first is still there beside the
  // sites and the result.
  EXPECT_EQ(journal.read(rec.name()),
            (JobRecord{"j1", "install_app", "shop", std::nullopt, {{"a.caddy", "old"}, {"b.caddy", std::nullopt}},
                       "{\"success\":true}"}));
  ASSERT_TRUE(rec.remove());
  EXPECT_TRUE(journal.list()->empty());

  // Without a journal nothing touches the disk, and the job still counts as begun.
  JobRecorder memory(nullptr, "j2", "install_app");
  ASSERT_TRUE(memory.recordCompose("shop", "v1"));
  EXPECT_TRUE(memory.started());
  // The name is empty because there is no record file for it to refer to.
  EXPECT_EQ(memory.name(), "");
}
