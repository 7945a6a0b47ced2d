#include "desktop/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.h"
#include "desktop/internal/shell/json.h"

namespace vostrel::desktop {
namespace {

namespace fs = std::filesystem;
using webshell::Json;

class Picking : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, std::string_view content) {
    std::string path = dir_.Path(name);
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // A file of `size` bytes that takes no room on disk.
  std::string Sparse(const std::string& name, int64_t size) {
    std::string path = dir_.Path(name);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return path;
  }
  Result<std::vector<shell::OutgoingFile>> Pick(std::vector<std::string> paths) {
    dialog_.SetNext(std::move(paths));
    return PickFiles(Context::Background(), dialog_);
  }

  testkit::TempDir dir_{"pick"};
  webshell::ScriptedFileDialog dialog_;
};

TEST_F(Picking, FoldersAreSkippedAndFilesKeepTheDialogsOrder) {
  fs::create_directories(dir_.Path("photos.d"));
  std::string notes = Write("notes", "meeting at ten\n");
  std::string png = Write("Shot.PNG", std::string("\x89PNG\r\n\x1A\n", 8));
  auto files = Pick({notes, dir_.Path("photos.d"), png});
  ASSERT_TRUE(files) << files.error();
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].Name, "notes");
  EXPECT_EQ((*files)[0].Mime, "text/plain; charset=utf-8");
  EXPECT_EQ((*files)[0].Data,
            Bytes({'m', 'e', 'e', 't', 'i', 'n', 'g', ' ', 'a', 't', ' ', 't', 'e', 'n', '\n'}));
  EXPECT_EQ((*files)[1].Name, "Shot.PNG");
  EXPECT_EQ((*files)[1].Mime, "image/png");
  EXPECT_EQ((*files)[1].Width, 0);
  EXPECT_TRUE((*files)[1].Preview.empty());

  // The dialog was asked for several files, no folders, no filter.
  auto options = dialog_.LastOptions();
  ASSERT_TRUE(options);
  EXPECT_EQ(options->title, "Attach files");
  EXPECT_TRUE(options->multiple);
  EXPECT_FALSE(options->folders);
  EXPECT_TRUE(options->create_folders);
  EXPECT_FALSE(options->resolve_aliases);
}

TEST_F(Picking, CancelGivesAnEmptyListAndADialogFailureComesBackAsItIs) {
  auto none = Pick({});
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());

  const Error broken("portal: no file chooser");
  dialog_.SetNext(broken);
  auto failed = PickFiles(Context::Background(), dialog_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "portal: no file chooser");
}

TEST_F(Picking, TheLimitIsExactAndOneByteMoreDropsEveryFile) {
  std::string first = Write("first.txt", "kept? no");
  auto at_limit = Pick({Sparse("fits.bin", kMaxPickBytes)});
  ASSERT_TRUE(at_limit) << at_limit.error();
  ASSERT_EQ(at_limit->size(), 1u);
  EXPECT_EQ((*at_limit)[0].Data.size(), static_cast<size_t>(kMaxPickBytes));
  EXPECT_EQ((*at_limit)[0].Mime, "application/octet-stream");

  auto over = Pick({first, Sparse("big.bin", kMaxPickBytes + 1), dir_.Path("never-read")});
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), ErrFileTooLarge)) << over.error();
  EXPECT_EQ(over.error().Text(), "big.bin is larger than the 99 MB limit");
}

TEST_F(Picking, UnreadableFilesGiveTheirNameAndTheCause) {
  std::string ok = Write("ok.txt", "fine");
  fs::create_symlink(dir_.Path("loop-b"), dir_.Path("loop-a"));
  fs::create_symlink(dir_.Path("loop-a"), dir_.Path("loop-b"));
  struct Case {
    std::string path;
    std::string want;
  };
  std::vector<Case> cases = {
      {dir_.Path("gone.txt"), "gone.txt: No such file or directory"},
      {dir_.Path("loop-a"), "loop-a: Too many levels of symbolic links"},
  };
  if (geteuid() != 0) {  // root reads every file
    std::string locked = Write("locked.txt", "secret");
    ::chmod(locked.c_str(), 0);
    cases.push_back({locked, "locked.txt: Permission denied"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = Pick({ok, c.path});
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrUnreadableFile)) << r.error();
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST_F(Picking, PipesSocketsAndDevicesAreRefusedWithoutBlocking) {
  std::string fifo = dir_.Path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);  // no writer: a plain open would wait for one
  std::string sock = dir_.Path("sock");
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(s, 1), 0);

  const std::pair<std::string, std::string> cases[] = {
      {fifo, "pipe: not a regular file"},
      {sock, "sock: not a regular file"},
      {"/dev/zero", "zero: not a regular file"},  // would never end
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    auto r = Pick({path});
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrNotRegularFile)) << r.error();
    EXPECT_EQ(r.error().Text(), want);
  }
  ::close(s);
}

// A file that says it is smaller than it is (it grew after the check, or is generated as it is
// read, as /proc files are): reading stops one byte past the limit and refuses it.
TEST_F(Picking, AFileLargerThanItsSizeSaysIsCutOffAtTheLimit) {
  struct stat st {};
  ASSERT_EQ(::stat("/proc/self/maps", &st), 0);
  ASSERT_EQ(st.st_size, 0);  // what the check sees
  auto r = ReadPicked({"/proc/self/maps"}, 64);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrFileTooLarge)) << r.error();
  EXPECT_EQ(r.error().Text(), "maps is larger than the 0 MB limit");

  // Within the limit its real length is read, not the size it claimed.
  auto whole = ReadPicked({"/proc/self/maps"}, 1 << 20);
  ASSERT_TRUE(whole) << whole.error();
  ASSERT_EQ(whole->size(), 1u);
  EXPECT_GT((*whole)[0].Data.size(), 64u);
}

// The answer goes back unchanged as the files of a message: it must read as the same records.
TEST(EncodePicked, AnswersWhatSendReadsBack) {
  std::vector<shell::OutgoingFile> files = {
      {.Name = "a.txt", .Mime = "text/plain; charset=utf-8", .Data = {'h', 'i'}},
      {.Name = "empty", .Mime = "application/octet-stream", .Data = {}},
  };
  Json answer = EncodePicked(files);
  EXPECT_EQ(answer,
            Json::parse(R"([{"name":"a.txt","mime":"text/plain; charset=utf-8","data":"aGk="},
                                    {"name":"empty","mime":"application/octet-stream","data":""}])"));
  ASSERT_EQ(answer.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].Name);
    auto back = shell::OutgoingFileFromJson(answer[i]);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, files[i]);
  }
}

TEST(PickHook, SetsTheScriptedDialogsNextAnswer) {
  auto d = webshell::Dispatcher::New();
  webshell::ScriptedFileDialog dialog;
  ASSERT_TRUE(BindPickHook(*d, dialog));
  auto call = [&](Json arg) {
    return d->Call(Context::Background(), "Testing.SetNextPick", Json::array({arg}));
  };
  ASSERT_TRUE(call(Json::array({"/a", "/b"})));
  EXPECT_EQ(*dialog.OpenFiles(Context::Background(), {}), (std::vector<std::string>{"/a", "/b"}));
  ASSERT_TRUE(call(Json{{"error", "dialog: broken"}}));
  auto failed = dialog.OpenFiles(Context::Background(), {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "dialog: broken");
  ASSERT_TRUE(call(nullptr));
  EXPECT_TRUE(dialog.OpenFiles(Context::Background(), {})->empty());
  for (Json bad : {Json("/a"), Json::array({1}), Json{{"error", 3}}}) {
    SCOPED_TRACE(bad.dump());
    auto r = call(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), webshell::ErrBadArguments)) << r.error();
  }
  d->Close();
}

}  // namespace
}  // namespace vostrel::desktop
