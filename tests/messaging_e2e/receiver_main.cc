// The receiving device of the crash-safety test, as a process of its own:
//
//   messaging_e2e_receiver <database> <delivery log> <generation>
//
// Opens a device that was signed up earlier from its database and runs its messaging engine
// until it is killed or its standard input closes. Every message handed to it is archived in
// the database's history (which ignores a redelivery, as the application's does), then noted
// as "g<generation> <text>" in the delivery log (appended before the engine hears that the
// message was taken; a killed process loses nothing it wrote) and printed as
// "delivered <text>" on standard output.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/format.h"
#include "client/messaging/messaging.h"
#include "client/messaging/testing/device.h"
#include "client/payload/payload.h"

namespace {

using namespace vostrel;

bool WriteAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = write(fd, s.data() + done, s.size() - done);
    if (n < 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A predecessor killed in the middle of a line leaves it unfinished; end it so that the next
// line starts on its own.
bool FinishLastLine(int fd, const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || st.st_size == 0) return true;
  int rfd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (rfd < 0) return false;
  char last = '\n';
  bool ok = pread(rfd, &last, 1, st.st_size - 1) == 1;
  close(rfd);
  if (!ok) return false;
  return last == '\n' || WriteAll(fd, "\n");
}

int Run(const std::string& db_path, const std::string& log_path, const std::string& generation) {
  const Context ctx = Context::Background();
  auto device = messaging::msgtest::Device::Open(ctx, db_path);
  if (!device) {
    std::fprintf(stderr, "receiver: %s\n", device.error().Text().c_str());
    return 1;
  }
  int log = open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (log < 0 || !FinishLastLine(log, log_path)) {
    std::fprintf(stderr, "receiver: cannot open %s\n", log_path.c_str());
    return 1;
  }
  store::DB& db = (*device)->DB();

  auto on_message = [&](const Context& c, const messaging::Message& m) -> Result<> {
    store::StoredMessage archived{
        .ID = Uuid::New().String(),
        .ChannelID = m.ChannelID.String(),
        .Author = m.From,
        .ServerMsgID = m.ServerMsgID,
        .Body = m.Body,
        .SentAt = m.SentAt,
    };
    auto added = db.Messages().Append(c, archived);
    if (!added) return std::move(added).error();
    std::string text = payload::Decode(m.Body).Text;
    if (!WriteAll(log, "g" + generation + " " + text + "\n")) {
      return Error("receiver: delivery log write failed");
    }
    std::printf("delivered %s\n", text.c_str());
    std::fflush(stdout);
    return Ok();
  };

  messaging::Config cfg = (*device)->MessagingConfig(on_message);
  cfg.OnUndecryptable = [](const Context&, const messaging::UndecryptableError& e) {
    std::printf("undecryptable %s\n", e.Text().c_str());
    std::fflush(stdout);
  };
  auto engine = messaging::Client::New(std::move(cfg));
  if (!engine) {
    std::fprintf(stderr, "receiver: %s\n", engine.error().Text().c_str());
    return 1;
  }

  auto [run_ctx, stop] = WithCancel(ctx);
  // The test holds the other end of standard input; when it goes away, so does this process.
  std::thread watch([stop = stop] {
    char buf[64];
    while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
    stop();
  });
  (void)(*engine)->Run(run_ctx);
  watch.join();
  close(log);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <database> <delivery log> <generation>\n", argv[0]);
    return 2;
  }
  return Run(argv[1], argv[2], argv[3]);
}
