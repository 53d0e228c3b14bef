// Runs a child process with pipes for its standard streams and an
// environment built from the test's own plus the overrides. A test helper:
// every test that runs the binary exercises it, and it has no test of its
// own.
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

// POSIX leaves this declaration to the program. The tests' own environment is only read through
// it; overrides go into a copy made for each child.
extern char** environ;

namespace tarn_testing {

namespace {

// The strings of an argument or environment vector and the pointers to
// them that posix_spawn takes.
struct StringVector {
  std::vector<std::string> strings;
  std::vector<char*> pointers;
  // Rebuilds the pointers on each call and ends them with the null that posix_spawn needs. They
  // point into `strings`, so they hold only while those are unchanged.
  char** get() {
    pointers.clear();
    for (auto& text : strings) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers.data();
  }
};

// The test's environment with the overrides of `options`.
StringVector environment_for(const ProcessOptions& options) {
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    std::string text = *entry;
    // Splits at the first equals sign, so "A=b=c" gives the name A and the value "b=c". An entry
    // without one is dropped.
    size_t equals = text.find('=');
    if (equals != std::string::npos) env[text.substr(0, equals)] = text.substr(equals + 1);
  }
  // Applied after the inherited variables, so an override wins. An empty string leaves the
  // variable set but empty; only nullopt removes it.
  for (const auto& [name, value] : options.env) {
    if (value)
      env[name] = *value;
    else
      env.erase(name);
  }
  StringVector result;
  for (const auto& [name, value] : env) result.strings.push_back(name + "=" + value);
  return result;
}

}  // namespace

int start_process(const std::vector<std::string>& argv, const ProcessOptions& options,
                  const std::filesystem::path& out, const std::filesystem::path& err) {
  StringVector env = environment_for(options);
  StringVector args{argv, {}};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order they were added, so relative `out` and `err` paths are opened
  // from the test's directory before the child changes to its own.
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  pid_t pid;
  // posix_spawn returns its error number instead of setting errno, so `rc` is what strerror gets
  // below.
  int rc = posix_spawn(&pid, argv.at(0).c_str(), &actions, nullptr, args.get(), env.get());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

int wait_process(int pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by signal 9 gives 137, as in a shell.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Spawns the child, drops the parent's copies of the child's pipe ends, feeds standard input,
// collects both outputs until they end, and only then reaps the child.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  StringVector env = environment_for(options);
  StringVector args{argv, {}};

  int out_pipe[2], err_pipe[2], in_pipe[2];
  // Close-on-exec keeps the six original descriptors out of the child; the copies dup2 makes on 0,
  // 1 and 2 do not carry the flag. A child that inherited the write end of its own input would
  // never see that input end.
  if (pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC) || pipe2(in_pipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  pid_t pid;
  char** arg_pointers = args.get();
  int rc = posix_spawn(&pid, arg_pointers[0], &actions, nullptr, arg_pointers, env.get());
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held a write end, its reads would never report end of file and the loop below
  // would not finish.
  close(out_pipe[1]);
  close(err_pipe[1]);
  close(in_pipe[0]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    close(in_pipe[1]);
    throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " + std::strerror(rc));
  }
  if (!options.stdin_text.empty()) {
    ssize_t ignored = write(in_pipe[1], options.stdin_text.data(), options.stdin_text.size());
    (void)ignored;
  }
  // Gives the child end of input, at once when `stdin_text` is empty.
  close(in_pipe[1]);

  ProcessResult result;
  // Both streams are watched together, because a child blocked on a full error pipe would never
  // finish the output being read, and the other way round.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up may arrive without POLLIN, and it still needs the read that returns 0 to count
      // the stream as ended.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[65536];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        // poll skips negative descriptors, so the finished stream is ignored while the other one
        // goes on.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  // Waiting comes after draining, since a child stuck writing to a full pipe could not exit.
  result.status = wait_process(pid);
  return result;
}

std::string cli_binary() {
  // A variable that is set but empty counts as unset.
  if (const char* path = std::getenv("TARN_CLI_BINARY"); path && *path) return path;
#ifdef TARN_CLI_BINARY
  return TARN_CLI_BINARY;
#else
  return "tarn-cli";
#endif
}

ProcessResult run_cli(const std::vector<std::string>& args, ProcessOptions options) {
  std::vector<std::string> argv{cli_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  // A NO_COLOR entry holding nullopt also counts as present, so a caller can have the variable
  // removed. `options` is a copy, so the caller's map stays as it was.
  if (!options.env.contains("NO_COLOR")) options.env["NO_COLOR"] = "1";
  return run_process(argv, options);
}

ScratchDir::ScratchDir() {
  std::random_device device;
  auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / ("tarn-test-" + std::to_string(device()));
    // Returns false when the name is already taken, so true means this object made the directory
    // and may delete it later. Other failures throw.
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a scratch directory");
}

ScratchDir::~ScratchDir() {
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream buffer;
  // An empty file inserts nothing and sets failbit on `buffer`, yet str() still returns the empty
  // string.
  buffer << in.rdbuf();
  return buffer.str();
}

// A final newline adds no empty line: "a\nb\n" gives two lines, while "a\n\nb" gives three.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::string strip_timestamps(const std::string& text) {
  // "YYYY-MM-DDTHH:MM:SS.ffffffZ" at the start of a line: 27 characters.
  auto is_stamp = [&](size_t at) {
    // Each d stands for one digit; every other character must match exactly.
    static constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
    if (at + shape.size() > text.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
      char c = text[at + i];
      if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != shape[i]) return false;
    }
    return true;
  };
  std::string out;
  for (size_t at = 0; at < text.size();) {
    // 27 is the length of `shape`. Only a stamp at the start of a line is skipped, so one inside a
    // message stays.
    if ((at == 0 || text[at - 1] == '\n') && is_stamp(at)) at += 27;
    size_t end = text.find('\n', at);
    // Moves past the newline so that it is copied with its line; a last line without one ends at
    // the end of the text.
    end = end == std::string::npos ? text.size() : end + 1;
    out.append(text, at, end - at);
    at = end;
  }
  return out;
}

}  // namespace tarn_testing
