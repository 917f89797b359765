// A process killed with SIGKILL in the middle of enqueues, claims and
// acknowledgements leaves a database that opens with every committed item
// in place and none lost between states.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/storage/outbox.h"
#include "internal/storage/test_util.h"

namespace parvel::storage {
namespace {

using testing::Bg;
using testing::QueryText;

// What the children reported, line by line (see crash_child/main.cpp).
struct Journal {
  std::set<std::string> enqueued;        // committed
  std::set<std::string> maybe_enqueued;  // begun when the child died
  std::set<std::string> acked;           // committed
  std::set<std::string> maybe_acked;     // begun when the child died
};

// Runs one child on path, kills it after `enqueues` committed enqueues, and
// adds its lines to journal.
void RunAndKill(const std::string& path, const std::string& prefix, int enqueues, Journal& journal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execl(PARVEL_STORAGE_CRASH_CHILD, PARVEL_STORAGE_CRASH_CHILD, path.c_str(), prefix.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  FILE* in = ::fdopen(fds[0], "r");
  ASSERT_NE(in, nullptr);
  std::string pending_enqueue;
  std::vector<std::string> pending_ack;
  int committed = 0;
  bool killed = false;
  char* line = nullptr;
  size_t cap = 0;
  while (::getline(&line, &cap, in) > 0) {
    std::istringstream words(line);
    std::string op;
    words >> op;
    if (op == "e") {
      words >> pending_enqueue;
    } else if (op == "E") {
      std::string id;
      words >> id;
      journal.enqueued.insert(id);
      pending_enqueue.clear();
      if (++committed == enqueues && !killed) {
        ::kill(pid, SIGKILL);  // lines already in the pipe are still read
        killed = true;
      }
    } else if (op == "a") {
      pending_ack.clear();
      for (std::string id; words >> id;) pending_ack.push_back(id);
    } else if (op == "A") {
      journal.acked.insert(pending_ack.begin(), pending_ack.end());
      pending_ack.clear();
    }
  }
  std::free(line);
  std::fclose(in);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(killed) << "child ended on its own, status " << status;
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  if (!pending_enqueue.empty()) journal.maybe_enqueued.insert(pending_enqueue);
  journal.maybe_acked.insert(pending_ack.begin(), pending_ack.end());
}

TEST(OutboxCrash, KilledProcessLosesNothingCommitted) {
  testing::TempDir dir;
  const std::string path = dir.File("state.db");
  Journal journal;
  const int kills[] = {120, 157, 93};
  for (size_t round = 0; round < std::size(kills); ++round) {
    RunAndKill(path, "r" + std::to_string(round), kills[round], journal);
  }

  auto db = Open(path);
  ASSERT_TRUE(db) << db.error().Text();
  EXPECT_EQ(QueryText(**db, "PRAGMA integrity_check"), "ok");
  std::set<std::string> present;
  std::set<int64_t> batch_seqs;
  {
    auto conn = (*db)->DB(Bg());
    ASSERT_TRUE(conn);
    auto rows = conn->Query("SELECT event_id, batch_seq FROM outbox");
    ASSERT_TRUE(rows);
    while (rows->Step().value_or(false)) {
      present.insert(rows->Text(0));
      EXPECT_TRUE(batch_seqs.insert(rows->Int64(1)).second) << "batch number handed out twice";
    }
  }
  std::set<std::string> enqueued = journal.enqueued, acked = journal.acked;
  for (const auto& id : journal.maybe_enqueued) {
    if (present.contains(id) || acked.contains(id) || journal.maybe_acked.contains(id)) enqueued.insert(id);
  }
  for (const auto& id : journal.maybe_acked) {
    if (!present.contains(id)) acked.insert(id);
  }
  for (const auto& id : journal.enqueued) {
    EXPECT_TRUE(present.contains(id) || acked.contains(id)) << id << " was committed and is gone";
  }
  for (const auto& id : journal.acked) EXPECT_FALSE(present.contains(id)) << id << " was acknowledged";
  for (const auto& id : present) EXPECT_TRUE(enqueued.contains(id)) << id << " was never enqueued";

  auto stats = Outbox(*db, DefaultLimits()).Stats(Bg());
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->in_flight, 0);  // claimed items are pending again
  EXPECT_EQ(stats->pending + stats->in_flight + stats->quarantined + static_cast<int64_t>(acked.size()),
            static_cast<int64_t>(enqueued.size()));
  EXPECT_GE(enqueued.size(), 120u + 157u + 93u);
}

}  // namespace
}  // namespace parvel::storage
