// Runs enqueues, claims, acknowledgements and retries against a database
// until killed, reporting each step on standard output: "e <id>" before an
// enqueue and "E <id>" once it committed, "a <ids...>" before an
// acknowledgement and "A" once it committed. The crash test kills it with
// SIGKILL and checks what the database kept against these lines.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/base/context.h"
#include "internal/storage/outbox.h"

namespace {

void Say(const std::string& line) {
  std::string out = line + "\n";
  // One write per line: the reader never sees half a line.
  if (::write(STDOUT_FILENO, out.data(), out.size()) != static_cast<ssize_t>(out.size())) _exit(3);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace parvel;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <database> <id prefix>\n", argv[0]);
    return 2;
  }
  auto db = storage::Open(argv[1]);
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().Text().c_str());
    return 1;
  }
  storage::Outbox outbox(*db, storage::DefaultLimits());
  auto ctx = base::Context::Background();
  const std::string prefix = argv[2];
  const std::string payload = fmt::format("{{\"data\":\"{}\"}}", std::string(1500, 'x'));
  for (int i = 0;; ++i) {
    std::string id = fmt::format("{}-{}", prefix, i);
    storage::OutboxItem item{.event_id = id,
                             .sequence_key = "device-1",
                             .kind = "otel.logs",
                             .destination = "ingest/install-1",
                             .payload = payload};
    Say("e " + id);
    if (auto st = outbox.Enqueue(ctx, item); !st) {
      std::fprintf(stderr, "enqueue: %s\n", st.error().Text().c_str());
      return 1;
    }
    Say("E " + id);
    if (i % 3 != 2) continue;
    auto claimed = outbox.Claim(ctx, base::Now(), 2, 1 << 20);
    if (!claimed) return 1;
    std::vector<std::string> ack;
    for (size_t k = 0; k < claimed->size(); ++k) {
      if (k == 0) {
        ack.push_back((*claimed)[k].event_id);
      } else if (!outbox.Retry(ctx, (*claimed)[k].event_id, base::Now())) {
        return 1;
      }
    }
    std::string line = "a";
    for (const auto& a : ack) line += " " + a;
    Say(line);
    if (!outbox.Ack(ctx, ack)) return 1;
    Say("A");
  }
}
