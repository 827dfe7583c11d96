#include "corvaned/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace corvaned {
namespace {

// Points standard output at a file while it lives.
class StdoutToFile {
 public:
  explicit StdoutToFile(const std::string& path) {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDOUT_FILENO);
    close(fd);
  }
  ~StdoutToFile() {
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
  StdoutToFile(const StdoutToFile&) = delete;
  StdoutToFile& operator=(const StdoutToFile&) = delete;

 private:
  int saved_ = -1;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(LogLineTest, LineIsOnStdoutBeforeTheCallReturns) {
  corvane_test::ScopedTempDir dir;
  const std::string path = dir.file("stdout");
  StdoutToFile redirect(path);
  log_line("INFO: first");
  // Read through the file, not the stream: only a flushed line is there.
  EXPECT_EQ(read_file(path), "INFO: first\n");
  log_line("DEBUG second");
  EXPECT_EQ(read_file(path), "INFO: first\nDEBUG second\n");
}

TEST(LogLineTest, LinesOfManyThreadsNeverInterleave) {
  constexpr int THREADS = 8;
  constexpr int LINES = 300;
  corvane_test::ScopedTempDir dir;
  const std::string path = dir.file("stdout");
  // Lines longer than the stream's buffer, where a split write would show.
  std::vector<std::string> texts;
  for (int t = 0; t < THREADS; ++t) {
    texts.push_back("INFO: " + std::string(9000, static_cast<char>('a' + t)));
  }
  {
    StdoutToFile redirect(path);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < LINES; ++i) log_line(texts[t]);
      });
    }
    for (auto& thread : threads) thread.join();
  }
  const std::set<std::string> allowed(texts.begin(), texts.end());
  std::istringstream out(read_file(path));
  std::string line;
  int lines = 0;
  while (std::getline(out, line)) {
    ASSERT_TRUE(allowed.count(line)) << "torn line of " << line.size();
    ++lines;
  }
  EXPECT_EQ(lines, THREADS * LINES);
}

}  // namespace
}  // namespace corvaned
