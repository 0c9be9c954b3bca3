// A process killed with SIGKILL at random moments while it writes the files
// of the program's end leaves each file whole: one of the versions written
// in full, never a torn or empty one.
//
// The killed process is a small writer that calls the program's own writing
// routines in the order of the program's end (exit_writer.cpp), not the
// program: a start of the program takes over a second (sign-in and the
// main window's one-second pause) before a few milliseconds of writing, so
// 200 kills would take minutes; the writer starts in milliseconds and
// spends its life writing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <thread>

#include "catalogue/current_state.h"
#include "catalogue/node_files.h"
#include "faults/exit_files.h"
#include "platform/file.h"
#include "platform/profile.h"
#include "support/temp_dir.h"

namespace dudivizo::faults {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kKills = 200;
constexpr int kFirstKilled = 3;  // versions 0 to 2 are written whole first

// A private folder in /dev/shm when there is one (no disk to wait for),
// else in the temporary folder; removed with its contents.
class MemoryFolder {
 public:
  MemoryFolder() {
    std::string pattern =
        std::filesystem::is_directory("/dev/shm")
            ? "/dev/shm/dudivizo-test-XXXXXX"
            : (std::filesystem::temp_directory_path() / "dudivizo-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern + "/";
  }
  ~MemoryFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct Writer {
  pid_t pid = 0;
  Clock::time_point writing;  // when it said it begins to write
};

// Starts the writer on version `version` and waits for its first write.
Writer StartWriter(const testing::TempDir& dir, int version) {
  Writer w;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return w;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  std::string program = DUDIVIZO_EXIT_WRITER, data = dir.File("data/"), v = std::to_string(version);
  std::string run = dir.path();
  char* argv[] = {program.data(), run.data(), data.data(), v.data(), nullptr};
  char* envp[] = {nullptr};
  if (::posix_spawn(&w.pid, argv[0], &actions, nullptr, argv, envp) != 0) w.pid = 0;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  char byte;
  pollfd p{fds[0], POLLIN, 0};
  if (w.pid != 0 && ::poll(&p, 1, 5000) == 1 && ::read(fds[0], &byte, 1) == 1) {
    w.writing = Clock::now();
  }
  ::close(fds[0]);
  return w;
}

// Whether the writer ended by itself (true) or was killed (false).
bool Reap(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string Read(const std::string& path) { return platform::ReadFileBytes(path, 64u << 20).bytes; }

// The four files of one version, as bytes.
struct Versions {
  std::vector<std::string> appIni, settings, nodeList, state;
};

void Remember(Versions& known, const std::string& run, const std::string& data) {
  known.appIni.push_back(Read(AppIniPath(run)));
  known.settings.push_back(Read(SettingsPath(data)));
  known.nodeList.push_back(Read(NodeListFilePath(data)));
  known.state.push_back(Read(StateFilePath(data)));
}

bool OneOf(const std::vector<std::string>& versions, const std::string& bytes) {
  return std::find(versions.begin(), versions.end(), bytes) != versions.end();
}

TEST(KilledWrites, EveryFileIsAWholeVersionWhereverTheKillLands) {
  // The whole versions, written by this process with the same routines
  // (in memory where it can, as only their bytes matter).
  MemoryFolder reference;
  Versions known;
  for (int v = 0; v < kFirstKilled + kKills; ++v) {
    WriteExitFiles(reference.path(), reference.path(), v);
    Remember(known, reference.path(), reference.path());
  }
  catalogue::NodeCatalogue parsed;
  catalogue::LoadNodeFile(parsed, NodeListFilePath(reference.path()));
  ASSERT_FALSE(parsed.groups.empty());  // the versions are node lists indeed

  testing::TempDir dir;
  std::filesystem::create_directories(dir.File("data"));
  // The writer's writing time, unkilled: the window the kills spread over.
  std::vector<Clock::duration> spans;
  for (int v = 0; v < kFirstKilled; ++v) {
    Writer w = StartWriter(dir, v);
    ASSERT_GT(w.pid, 0);
    ASSERT_TRUE(Reap(w.pid));
    spans.push_back(Clock::now() - w.writing);
  }
  std::sort(spans.begin(), spans.end());
  const auto window = std::chrono::duration_cast<std::chrono::microseconds>(spans[1]);

  const char* given = std::getenv("DUDIVIZO_KILL_SEED");
  const unsigned seed =
      given ? static_cast<unsigned>(std::strtoul(given, nullptr, 10)) : std::random_device{}();
  std::cout << "kill moments: seed " << seed << " (DUDIVIZO_KILL_SEED), spread over "
            << window.count() << " us of writing" << std::endl;
  std::mt19937 random(seed);
  std::uniform_int_distribution<int64_t> moment(0, window.count());

  int killedWriting = 0;
  for (int v = kFirstKilled; v < kFirstKilled + kKills; ++v) {
    Writer w = StartWriter(dir, v);
    ASSERT_GT(w.pid, 0);
    std::this_thread::sleep_until(w.writing + std::chrono::microseconds(moment(random)));
    ::kill(w.pid, SIGKILL);
    if (!Reap(w.pid)) ++killedWriting;
    const std::string run = dir.path(), data = dir.File("data/");
    SCOPED_TRACE("version " + std::to_string(v));
    ASSERT_TRUE(OneOf(known.appIni, Read(AppIniPath(run))));
    ASSERT_TRUE(OneOf(known.settings, Read(SettingsPath(data))));
    ASSERT_TRUE(OneOf(known.nodeList, Read(NodeListFilePath(data))));
    ASSERT_TRUE(OneOf(known.state, Read(StateFilePath(data))));
    catalogue::CurrentState state;
    ASSERT_EQ(catalogue::LoadStateFile(state, StateFilePath(data)), catalogue::FileLoad::Read);
    ASSERT_EQ(platform::ReadProfileText(AppIniPath(run), "YongHu", "DangQian"), "demo");
  }
  int leftovers = 0;
  for (const std::string& folder : {dir.path(), dir.File("data/")})
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      leftovers += entry.path().filename().string().find(".tmp.") != std::string::npos;
  std::cout << killedWriting << " of " << kKills << " kills landed before the writer ended; "
            << leftovers << " temporary files of killed writes were left" << std::endl;
  // Most kills must land inside the writing, or the test proves little.
  EXPECT_GT(killedWriting, kKills / 2);
  // Each write clears what killed writers of its file left, so at most the
  // last writer's four are there.
  EXPECT_LE(leftovers, 4);
}

}  // namespace
}  // namespace dudivizo::faults
