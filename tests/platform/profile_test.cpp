#include "platform/profile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>

#include "platform/file.h"
#include "platform/gbk.h"
#include "support/descriptors.h"
#include "support/temp_dir.h"

namespace dudivizo::platform {
namespace {

using dudivizo::testing::TempDir;

TEST(Profile, MissingFileGivesTrimmedDefault) {
  TempDir dir;
  EXPECT_EQ(ReadProfileText(dir.File("none.ini"), "s", "k", "  fallback "), "fallback");
  EXPECT_EQ(ReadProfileText(dir.File("none.ini"), "s", "k"), "");
}

TEST(Profile, WriteCreatesFileAndSectionInGbkWithCrLf) {
  TempDir dir;
  ASSERT_TRUE(WriteProfileText(dir.File("pz.ini"), "软件设置", "协议", "1"));
  ASSERT_TRUE(WriteProfileText(dir.File("pz.ini"), "软件设置", "ZiDong", "0"));
  ASSERT_TRUE(WriteProfileText(dir.File("pz.ini"), "other", "k", "值"));
  EXPECT_EQ(dir.Read("pz.ini"),
            Utf8ToGbk("[软件设置]\r\n协议=1\r\nZiDong=0\r\n[other]\r\nk=值\r\n"));
}

TEST(Profile, ReadsLikeThePrivateProfileFunctions) {
  TempDir dir;
  dir.Write("a.ini",
            Utf8ToGbk("junk line\r\n[ Main ]\r\n  Key  =  spaced value  \r\nquoted=\"q v\"\r\n"
                      "key=second\r\nnoequals\r\n[main]\r\nkey=other section\r\n"
                      "[账号 甲]\r\nMiMi=密码\n"));
  const struct {
    const char* section;
    const char* key;
    const char* expected;
  } cases[] = {
      {"main", "KEY", "spaced value"},  // names ignore letter case; first key wins
      {"MAIN", "quoted", "q v"},        // one pair of quotes is removed
      {"main", "noequals", "dflt"},     // a line without "=" holds no key
      {"账号 甲", "mimi", "密码"},      // GBK section names, LF-only line ends
      {"账号甲", "MiMi", "dflt"},       // inner blanks are part of the name
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadProfileText(dir.File("a.ini"), c.section, c.key, "dflt"), c.expected)
        << c.section << "/" << c.key;
  }
}

TEST(Profile, WriteReplacesInPlaceOrAppendsToItsSection) {
  TempDir dir;
  dir.Write("a.ini", "; comment\r\n[One]\r\nA=1\r\nB=2\r\n\r\n[Two]\r\nC=3\r\n");
  ASSERT_TRUE(WriteProfileText(dir.File("a.ini"), "one", "b", "20"));
  ASSERT_TRUE(WriteProfileText(dir.File("a.ini"), "ONE", "D", "4"));
  ASSERT_TRUE(WriteProfileText(dir.File("a.ini"), "Two", "E", "line\r\nbreak"));
  EXPECT_EQ(dir.Read("a.ini"),
            "; comment\r\n[One]\r\nA=1\r\nb=20\r\nD=4\r\n\r\n[Two]\r\nC=3\r\nE=line  break\r\n");
}

TEST(Profile, ManyKeysInOneSave) {
  TempDir dir;
  ProfileFile profile = ProfileFile::Load(dir.File("set.ini"));
  for (int i = 0; i < 6; ++i) profile.Set("软件设置", "k" + std::to_string(i), std::to_string(i));
  ASSERT_TRUE(profile.Save());
  ProfileFile again = ProfileFile::Load(dir.File("set.ini"));
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(again.Get("软件设置", "K" + std::to_string(i)), std::to_string(i));
}

TEST(Profile, BinaryGarbageNeverBreaksReadOrWrite) {
  TempDir dir;
  std::string garbage;
  for (int i = 0; i < 70000; ++i) garbage.push_back(static_cast<char>((i * 7919) % 256));
  dir.Write("g.ini", garbage);
  EXPECT_EQ(ReadProfileText(dir.File("g.ini"), "DangQian", "YongHu", "x"), "x");
  ASSERT_TRUE(WriteProfileText(dir.File("g.ini"), "DangQian", "YongHu", "demo"));
  EXPECT_EQ(ReadProfileText(dir.File("g.ini"), "DangQian", "YongHu"), "demo");
}

TEST(Profile, OversizedFileIsNeitherReadNorReplaced) {
  TempDir dir;
  std::string path = dir.File("huge.ini");
  dir.Write("huge.ini", "[s]\r\nk=v\r\n");
  ASSERT_EQ(::truncate(path.c_str(), ProfileFile::kMaxBytes + 1), 0);
  EXPECT_EQ(ReadProfileText(path, "s", "k", "dflt"), "dflt");
  EXPECT_FALSE(WriteProfileText(path, "s", "k", "new"));
  EXPECT_EQ(std::filesystem::file_size(path), ProfileFile::kMaxBytes + 1);
}

// Out of descriptors the file is not known, so a save would put the one
// changed key in place of all the others (a remembered password among them).
TEST(Profile, AFileThatCannotBeOpenedIsNeitherReadNorReplaced) {
  TempDir dir;
  const std::string path = dir.File("APP.INI");
  const std::string before = "[YongHu]\r\nDangQian=demo\r\n[demo]\r\nMiMi=secret\r\n";
  dir.Write("APP.INI", before);
  {
    dudivizo::testing::NoFreeDescriptors full;
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(ReadProfileText(path, "demo", "MiMi", "dflt"), "dflt");
    EXPECT_FALSE(WriteProfileText(path, "demo", "JiZu", "1"));
  }
  EXPECT_EQ(dir.Read("APP.INI"), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  EXPECT_TRUE(WriteProfileText(path, "demo", "JiZu", "1"));
  EXPECT_EQ(ReadProfileText(path, "demo", "MiMi"), "secret");
}

// A FIFO in a file's place (pz.ini, the node list file) reads as unreadable
// at once, instead of waiting for a writer.
TEST(Profile, AFifoReadsAsUnreadableAtOnce) {
  TempDir dir;
  const std::string path = dir.File("pz.ini");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto read = std::async(std::launch::async, [&] { return ReadFileBytes(path, 1 << 20); });
  const bool atOnce = read.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  if (!atOnce) ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK));  // lets it go
  ASSERT_TRUE(atOnce);
  EXPECT_EQ(read.get().status, ReadStatus::Failed);
  EXPECT_EQ(ReadProfileText(path, "软件设置", "自启动", "0"), "0");
}

// Lines a write does not touch go back byte for byte: bytes that are no
// GBK stay, and so does everything after a NUL.
TEST(Profile, UntouchedLinesStayByteForByte) {
  TempDir dir;
  const std::string before = std::string("[s]\r\nk=v\r\njunk=\x81\x20\xff\xfe\r\nnul=a") + '\0' +
                             "b\xff\r\n[t]\r\nx=1\r\n";
  dir.Write("p.ini", before);
  ASSERT_TRUE(WriteProfileText(dir.File("p.ini"), "t", "x", "2"));
  std::string after = before;
  after.replace(after.find("x=1"), 3, "x=2");
  EXPECT_EQ(dir.Read("p.ini"), after);
}

// A file of more lines than any of ours holds (megabytes of empty lines) is
// treated as unreadable: not parsed, not replaced.
TEST(Profile, AFileOfTooManyLinesIsNeitherReadNorReplaced) {
  TempDir dir;
  const std::string lines = "[s]\r\nk=v\r\n" + std::string(ProfileFile::kMaxLines, '\n');
  dir.Write("many.ini", lines);
  EXPECT_EQ(ReadProfileText(dir.File("many.ini"), "s", "k", "dflt"), "dflt");
  EXPECT_FALSE(WriteProfileText(dir.File("many.ini"), "s", "k", "new"));
  EXPECT_EQ(dir.Read("many.ini"), lines);
}

// Any section name reads back as itself: one a "[name]" line could not give
// back is written encoded; plain names are written as they are.
TEST(Profile, EverySectionNameReadsBackAsItself) {
  TempDir dir;
  const std::string path = dir.File("n.ini");
  const std::vector<std::string> names = {"demo", "张三", "a]b", "x\r\ny", "%41", "tab\there"};
  for (size_t i = 0; i < names.size(); ++i)
    ASSERT_TRUE(WriteProfileText(path, names[i], "k", std::to_string(i)));
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    EXPECT_EQ(ReadProfileText(path, name, "k"), std::to_string(i)) << name;
    ASSERT_TRUE(WriteProfileText(path, name, "k", "again"));  // replaces, adds nothing
  }
  const std::string bytes = dir.Read("n.ini");
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '['), static_cast<long>(names.size()));
  EXPECT_NE(bytes.find("[demo]\r\nk=again\r\n"), std::string::npos);
  EXPECT_NE(bytes.find(Utf8ToGbk("[张三]\r\n")), std::string::npos);
  EXPECT_EQ(bytes.find("[a]b]"), std::string::npos);
}

TEST(Profile, NewFileModeAndExistingModeAreKept) {
  TempDir dir;
  ASSERT_TRUE(WriteProfileText(dir.File("APP.INI"), "s", "k", "v", 0600));
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("APP.INI").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::chmod(dir.File("APP.INI").c_str(), 0640), 0);
  ASSERT_TRUE(WriteProfileText(dir.File("APP.INI"), "s", "k", "w", 0600));
  ASSERT_EQ(::stat(dir.File("APP.INI").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(Profile, WriteIntoMissingFolderFails) {
  TempDir dir;
  EXPECT_FALSE(WriteProfileText(dir.File("no/such/dir/a.ini"), "s", "k", "v"));
}

// Reads the events of `watch` (a folder) until one of the kind `step` comes
// after at least `renames` files were renamed into the folder; whether it
// came within 20 s.
bool AwaitStep(int watch, uint32_t step, int renames) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int renamed = 0;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{watch, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    ssize_t n = ::read(watch, buffer, sizeof buffer);
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) return true;  // far behind: the writer is mid-work anyway
      if (renamed >= renames && (event->mask & step)) return true;
      if (event->mask & IN_MOVED_TO) ++renamed;
    }
  }
}

TEST(FileAtomic, KilledWriterNeverLeavesATornFile) {
  TempDir dir;
  const std::string path = dir.File("state.bin");
  const std::string a(1 << 20, 'a');
  const std::string b((1 << 20) + 7, 'b');
  ASSERT_TRUE(WriteFileAtomic(path, a));
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(),
                                IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_TO),
            0);
  // Each round the kill follows a different step of a write: the temporary
  // file made, its data written, its mode set, it closed, it renamed into
  // place; after one, then two, whole writes, so the file has been replaced.
  const uint32_t steps[] = {IN_CREATE, IN_MODIFY, IN_ATTRIB, IN_CLOSE_WRITE, IN_MOVED_TO};
  for (int round = 0; round < 10; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) WriteFileAtomic(path, i % 2 ? a : b);
    }
    EXPECT_TRUE(AwaitStep(watch, steps[round % 5], round / 5 + 1)) << "the writer stalled";
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    char rest[4096];
    while (::read(watch, rest, sizeof rest) > 0) {
      // the dead writer's last events, not the next one's
    }
    FileContents contents = ReadFileBytes(path, 1 << 24);
    ASSERT_EQ(contents.status, ReadStatus::Ok);
    EXPECT_TRUE(contents.bytes == a || contents.bytes == b)
        << "torn file of " << contents.bytes.size() << " bytes";
  }
  ::close(watch);
}

}  // namespace
}  // namespace dudivizo::platform
