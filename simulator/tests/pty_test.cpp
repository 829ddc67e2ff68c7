// End to end: the reader library's exports over a real pseudo-terminal to
// the simulator with a tag in its field, and the rfreader-sim program with
// its tag file and control socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "rfsim.h"
#include "zarvel.h"

using namespace rfsim;
namespace fs = std::filesystem;

// Passed to posix_spawn so the program inherits the test's environment.
extern char** environ;

namespace {

const Bytes4 kSerial = {0x1A, 0x2B, 0x3C, 0x4D};
const Bytes4 kPassword = {0x12, 0x34, 0x56, 0x00};

// A temporary folder, removed with everything in it.
class TempDir {
  public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "rfsim-pty-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Opens the reader library on a server's pseudo-terminal as COM1.
class Link {
  public:
    // setenv overwrites any earlier value, so each Link points COM1 at its own port before
    // auto_init opens it. Only a positive handle counts as open, and the destructor closes only
    // that. Copying is deleted so closecomm runs once.
    explicit Link(const PtyServer& server) {
        setenv("ZARVEL_COM1", server.slave_path().c_str(), 1);
        handle_ = auto_init(0, 9600);
    }
    explicit Link(const std::string& port) {
        setenv("ZARVEL_COM1", port.c_str(), 1);
        handle_ = auto_init(0, 9600);
    }
    ~Link() {
        if (handle_ > 0) closecomm(handle_);
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    int32_t handle() const { return handle_; }

  private:
    int32_t handle_ = -1;
};

} // namespace

// What one server wrote to the tag file, a fresh server on the same file
// reads back.
TEST(EndToEnd, WrittenWordsSurviveIntoTheNextRun) {
    // The first server and its link end with the inner block. The second server then sees the
    // words only if the first run saved them to the file.
    TempDir dir;
    const fs::path file = dir.path() / "key.json";
    save_tag_file(file, Em4150(kSerial, kPassword));
    std::uint8_t record[24];
    for (int i = 0; i < 24; ++i)
        record[i] = static_cast<std::uint8_t>(0x40 + i);
    {
        PtyServer server;
        server.field().load(file);
        Link link(server);
        ASSERT_GT(link.handle(), 0);
        ASSERT_EQ(csc_4150(link.handle(), kPassword.data()), 0);
        ASSERT_EQ(wr_4150(link.handle(), 3, 24, record), 0);
    }
    PtyServer server;
    server.field().load(file);
    Link link(server);
    ASSERT_GT(link.handle(), 0);
    std::uint8_t id[4] = {};
    EXPECT_EQ(rdid_4150(link.handle(), id), 0);
    EXPECT_EQ(0, std::memcmp(id, kSerial.data(), 4));
    std::uint8_t back[24] = {};
    EXPECT_EQ(rd_4150(link.handle(), 3, 24, back), 0);
    EXPECT_EQ(0, std::memcmp(back, record, 24));
}

// turn_off drops the login, so the same write that passed before it is refused after.
TEST(EndToEnd, TurnOffDropsTheLogin) {
    PtyServer server;
    server.field().insert(Em4150(kSerial, kPassword));
    Link link(server);
    ASSERT_GT(link.handle(), 0);
    const std::uint8_t word[4] = {1, 2, 3, 4};
    ASSERT_EQ(csc_4150(link.handle(), kPassword.data()), 0);
    EXPECT_EQ(wr_4150(link.handle(), 3, 4, word), 0);
    EXPECT_EQ(turn_off(link.handle()), 0);
    EXPECT_EQ(wr_4150(link.handle(), 3, 4, word), ZARVEL_STATUS_WRITE_REFUSED);
}

// Tags swapped from the test thread while the server answers: every reply
// is whole and belongs to one of the tags or to the empty field.
TEST(EndToEnd, SwappingTagsWhileServing) {
    // The swapper cycles through insert 1, insert 2 and remove until done. Each rdid must then be
    // NO_TAG or four equal bytes of 1 or 2. The 0xEE prefill makes an ID left unwritten fail the
    // check.
    PtyServer server;
    Link link(server);
    ASSERT_GT(link.handle(), 0);
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        for (int i = 0; !done; ++i) {
            if (i % 3 == 0) server.field().insert(Em4150({1, 1, 1, 1}));
            if (i % 3 == 1) server.field().insert(Em4150({2, 2, 2, 2}));
            if (i % 3 == 2) server.field().remove();
        }
    });
    int seen[3] = {};
    for (int i = 0; i < 200; ++i) {
        std::uint8_t id[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        const int32_t result = rdid_4150(link.handle(), id);
        if (result == ZARVEL_STATUS_NO_TAG) {
            ++seen[2];
            continue;
        }
        ASSERT_EQ(result, 0);
        ASSERT_TRUE(id[0] == 1 || id[0] == 2) << int(id[0]);
        EXPECT_EQ(std::memcmp(id, id + 1, 3), 0);
        ++seen[id[0] - 1];
    }
    done = true;
    swapper.join();
    EXPECT_EQ(seen[0] + seen[1] + seen[2], 200);
}

// ---- The program ----------------------------------------------------------

namespace {

// Runs rfreader-sim with these arguments; its standard error goes to a file.
class Program {
  public:
    // argv[0] is the program path. Standard output goes to a pipe, and standard error truncates
    // `err` on each start, so read_file(err) shows only the latest program's messages.
    Program(std::vector<std::string> args, const fs::path& err) {
        args.insert(args.begin(), RFREADER_SIM);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        // O_CLOEXEC keeps the pipe's original ends out of the program; dup2 onto 1 clears the flag
        // on the copy. The parent closes its write end so that fgets sees end of file once the
        // program closes its output.
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        const int r = posix_spawn(&pid_, RFREADER_SIM, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (r != 0) throw std::runtime_error("posix_spawn");
        out_ = ::fdopen(out[0], "r");
    }
    // A program still running is sent SIGTERM and reaped, so no child outlives the test.
    ~Program() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            wait();
        }
        if (out_ != nullptr) std::fclose(out_);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // The first line of standard output, without its newline.
    std::string first_line() {
        char line[256] = {};
        // Reads at most 255 characters. An empty string means the output ended with nothing
        // written.
        if (std::fgets(line, sizeof line, out_) == nullptr) return {};
        std::string s = line;
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    // Waits for the program to end; its exit status.
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        // -1 when the program did not exit normally, as after a signal.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t pid_ = -1;
    std::FILE* out_ = nullptr;
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

TEST(Program, NewTagServeSwapAndRemove) {
    TempDir dir;
    const fs::path tag = dir.path() / "tag.json";
    const fs::path other = dir.path() / "other.json";
    const fs::path broken = dir.path() / "broken.json";
    const fs::path socket = dir.path() / "control";
    const fs::path err = dir.path() / "err";
    {
        // Without --force the second --new-tag on an existing file fails with exit status 1 and
        // says why.
        Program make({"--new-tag", "em4150", "--serial", "1A2B3C4D", "--tag", tag}, err);
        ASSERT_EQ(make.wait(), 0) << read_file(err);
        Program again({"--new-tag", "em4150", "--tag", tag}, err);
        EXPECT_EQ(again.wait(), 1);
        EXPECT_NE(read_file(err).find("exists; --force replaces it"), std::string::npos);
    }
    save_tag_file(other, T5557({5, 6, 7, 8}));
    std::ofstream(broken) << "{";

    Program sim({"--tag", tag, "--control", socket}, err);
    // The program's first output line is the port to open as COM1.
    const std::string port = sim.first_line();
    ASSERT_FALSE(port.empty()) << read_file(err);
    Link link(port);
    ASSERT_GT(link.handle(), 0);
    std::uint8_t id[8] = {};
    EXPECT_EQ(rdid_4150(link.handle(), id), 0);
    EXPECT_EQ(std::memcmp(id, kSerial.data(), 4), 0);

    // A control command answers "ok" plus the field's description. A file that fails to load
    // answers "error: …" and leaves the field empty.
    EXPECT_EQ(send_control_command(socket, "load " + other.string()), "ok t5557 serial 05060708");
    EXPECT_EQ(rdid_4150(link.handle(), id), ZARVEL_STATUS_NO_TAG);
    EXPECT_EQ(rdid_t5557(link.handle(), id), 0);
    EXPECT_EQ(id[7], 8);

    const std::string answer = send_control_command(socket, "load " + broken.string());
    EXPECT_EQ(answer.rfind("error: " + broken.string() + ": not valid JSON", 0), 0u) << answer;
    EXPECT_EQ(rdid_t5557(link.handle(), id), ZARVEL_STATUS_NO_TAG)
        << "a broken file empties the field";
    EXPECT_EQ(send_control_command(socket, "show"), "ok empty");
    EXPECT_EQ(send_control_command(socket, "load " + tag.string()).rfind("ok em4150", 0), 0u);
    EXPECT_EQ(send_control_command(socket, "remove"), "ok empty");
    EXPECT_EQ(rdid_4150(link.handle(), id), ZARVEL_STATUS_NO_TAG);
    EXPECT_EQ(send_control_command(socket, "eject").rfind("error: unknown command", 0), 0u);

    EXPECT_NE(read_file(err).find("; the field is empty"), std::string::npos)
        << "the broken file is logged";
}

// A tag file that loads badly at start gives no port line, exit status 1, and exactly one line of
// reason on standard error.
TEST(Program, BrokenTagFileAtStartEndsWithItsReason) {
    TempDir dir;
    const fs::path tag = dir.path() / "tag.json";
    const fs::path err = dir.path() / "err";
    std::ofstream(tag) << R"({"type":"em4150","serial":"1A2B"})";
    Program sim({"--tag", tag}, err);
    EXPECT_EQ(sim.first_line(), "");
    EXPECT_EQ(sim.wait(), 1);
    EXPECT_EQ(read_file(err),
              "rfreader-sim: " + tag.string() + ": \"serial\" must be 8 hex digits\n");
}
